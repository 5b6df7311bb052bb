// Every picture path the application's forms, painters and core name loads,
// with the sizes that their layouts and border images rely on; the fonts the
// forms name are mapped onto installed ones.
#include <QFontDatabase>
#include <QFontInfo>
#include <QPixmap>
#include <QStringList>
#include <gtest/gtest.h>

namespace
{
// Written from the forms' and painters' descriptions, not from the resource
// file: a path missing from the resources fails here.
QStringList NamedPaths()
{
    // Written out here are the names that follow no common pattern. The loops below add 95 more,
    // put together from a prefix and a list of endings, so a new state or status needs only one
    // more word in its loop.
    QStringList paths = {
        // Push buttons, frame and caption.
        ":/Common/ButtonNormal", ":/Common/ButtonHover", ":/Common/ButtonPressed", ":/Common/ButtonDisabled",
        ":/Common/ButtonDefaultNormal", ":/Common/ButtonDefaultHover", ":/Common/ButtonDefaultPressed",
        ":/Common/ButtonDefaultDisabled", ":/Common/Transp", ":/Common/Frame/Shadow", ":/Common/Frame/WindowHeader",
        ":/Common/Frame/WindowHeaderLight", ":/Common/Frame/WindowFooter", ":/Common/Frame/WindowFooterStatic",
        ":/Common/Frame/MainWindowHeaderTop", ":/Common/Frame/MainWindowHeaderBottom",
        ":/Common/Frame/MenuButtonLogo", ":/Common/MenuButton", ":/Common/MenuButtonHover",
        ":/Common/MenuButtonActive", ":/Main/MenuArrow",
        // Common pictures.
        ":/Common/DefaultFile", ":/Common/DefaultUser", ":/Common/WhiteMask", ":/Common/PackageIcon",
        ":/Common/Divider", ":/Common/DrovanaIcon", ":/Common/FrameTab", ":/Common/FrameTabHover",
        ":/Common/FrameTabSelected", ":/Common/HeaderButton", ":/Common/HeaderButtonHover", ":/Common/ListItem",
        ":/Common/ListItemAlt", ":/Common/ListItemHot", ":/Common/ListItemSelected", ":/Common/ListItemT",
        ":/Common/Tab", ":/Common/TabHover", ":/Common/TabSelected", ":/Common/ToolButtonHover",
        ":/Common/ToolButtonPressed",
        // Guide tip.
        ":/GuideTip/Frame", ":/GuideTip/Close",
        // Message box and notifications.
        ":/NotificationIcon/Information", ":/NotificationIcon/Warning", ":/NotificationIcon/Error",
        ":/NotificationIcon/Question", ":/NotificationIcon/Application", ":/NotificationIcon/Smiley",
        ":/NotificationIcon/ShareContact", ":/NotificationIcon/Moving", ":/NotificationIcon/Approve",
        ":/NotificationIcon/Completed", ":/NotificationIcon/Update", ":/NotificationIcon/V", ":/NotificationIcon/X",
        // Main window and pages.
        ":/Main/Badge9P", ":/Main/ActionFrame", ":/Main/ActionFrameDeviderH", ":/Main/ActionFrameDeviderV",
        ":/Main/ActionFrameDeviderVD", ":/Main/ActionFrameDeviderVU", ":/Main/Background", ":/Main/BranchCollapse",
        ":/Main/BranchExpand", ":/Main/CompletedIcon", ":/Main/CompletedNotApprovedIcon", ":/Main/ItemSelected",
        ":/Main/MessageRead", ":/Main/MessageReadHover", ":/Main/MessageUnread", ":/Main/MessageUnreadHover",
        ":/Main/PlusIcon", ":/Main/SendButton", ":/Main/SendButtonHover", ":/Main/SendButtonPressed",
        ":/Main/SortingBox", ":/Main/SortingBoxHover", ":/Main/SortingBoxPressed", ":/Main/StatusConnected",
        ":/Main/StatusConnectedActive", ":/Main/StatusConnecting", ":/Main/StatusDisconnected", ":/Main/TreeItem",
        ":/Main/UploadTexture", ":/Main/UserOnline", ":/MainIcon/History", ":/MainIcon/Pause", ":/MainIcon/Resume",
        ":/MainIcon/SortIcon", ":/MainIcon/SortUpArrow", ":/MainIcon/SortDownArrow", ":/HistoryAction/Empty",
        ":/TransferAction/Icons/DeleteContact", ":/TransferAction/Icons/Share",
        // Dialogs.
        ":/SettingsDialog/FacebookButton", ":/SettingsDialog/I", ":/SettingsDialog/V", ":/SendDialog/FieldYellow",
        ":/SendDialog/TreeItemHover", ":/SendDialog/WorkFrame", ":/Tabs/Tab", ":/Tabs/TabHover", ":/Tabs/TabFirst",
        ":/Tabs/TabFirstHover", ":/Tabs/TabLast", ":/Tabs/TabLastHover", ":/Tabs/TabSingle", ":/Other/GreenArrow1",
        ":/Other/GreenArrow2", ":/Other/InboxHint", ":/Other/ShareVia",
        // Core: tray, splash, share menu.
        ":/TrayIcon/Connected", ":/TrayIcon/ConnectedActive", ":/TrayIcon/Connecting", ":/TrayIcon/Disconnected",
        ":/SplashScreen/Normal", ":/TransferSlotPixmap/Default", ":/TransferSlotPixmap/Facebook",
        ":/TransferSlotPixmap/Gmail", ":/TransferSlotPixmap/Hotmail", ":/TransferSlotPixmap/Livemail",
        ":/TransferSlotPixmap/Outlook", ":/TransferSlotPixmap/OutlookExpress", ":/TransferSlotPixmap/Winmail",
        ":/TransferSlotPixmap/Yahoo",
    };
    // Seven buttons in three states give 21 paths, for example ":/Common/Frame/MacCloseHover".
    for (const char* state : {"", "Hover", "Pressed"}) {
        for (const char* button : {"MacClose", "MacMinimize", "MacZoom", "Close", "Minimize", "Maximize", "Restore"})
            paths << QString(":/Common/Frame/%1%2").arg(button, state);
    }
    // The numbered badges run from 1 to 9; the wider ":/Main/Badge9P" is in the list above.
    for (int i = 1; i <= 9; ++i)
        paths << QString(":/Main/Badge%1").arg(i);
    for (int i = 1; i <= 5; ++i)
        paths << QString(":/Main/Wait%1").arg(i);
    // Twelve arrows, three for each side of the tip. The first letter is the side, so "TL" and
    // "LT" are two different pictures.
    for (const char* arrow : {"T", "TL", "TR", "B", "BL", "BR", "L", "LT", "LB", "R", "RT", "RB"})
        paths << QString(":/GuideTip/Arrow%1").arg(arrow);
    // Each action has a second picture for its disabled state, so seven actions give 14 paths.
    for (const char* action : {"Approve", "Reject", "Cancel", "Forward", "Open", "Pause", "Resume"}) {
        paths << QString(":/TransferAction/Icons/%1").arg(action);
        paths << QString(":/TransferAction/Icons/%1Disabled").arg(action);
    }
    for (const char* page : {"General", "Plugins", "Traffic", "Profile", "Contacts", "About"})
        paths << QString(":/SettingsIcon/%1").arg(page);
    // The endings are spelled exactly as the resource paths are, underscores and capitals
    // included, because resource paths are case-sensitive.
    for (const char* status :
         {"CORRUPTED", "CONNECTING", "SENDING", "RECEIVING", "PAUSED", "PAUSED_LOW_DISK_SPACE", "PAUSED_DISK_FULL",
          "IN_QUEUE", "COMPLETED", "FILE_NOT_FOUND", "DONE", "CANCELED_BY_SENDER", "RECEIVER_OFFLINE",
          "SENDER_OFFLINE", "IN_RECEIVERS_QUEUE", "IN_SENDERS_QUEUE", "WAITING", "EMAIL_ERROR", "ERROR",
          "PAUSED_BY_RECEIVER_LOW_DISK_SPACE", "PAUSED_BY_RECEIVER_DISK_FULL", "PAUSED_BY_RECEIVER",
          "PAUSED_BY_SENDER", "FILE_READ_ERROR", "FILE_WRITE_ERROR", "DISCONNECTED", "PENDING_APPROVAL",
          "CONNECTION_FAILED"})
        paths << QString(":/Main/TransferStatus/%1").arg(status);
    return paths;
}
}  // namespace

TEST(Pictures, EveryNamedPathLoads)
{
    const QStringList paths = NamedPaths();
    // The list comes to 222 paths. The floor keeps the loop from passing on a list that has lost a
    // whole group by accident.
    EXPECT_GE(paths.size(), 220);
    // EXPECT instead of ASSERT, so one run names every path that does not load.
    for (const QString& path : paths)
        EXPECT_FALSE(QPixmap(path).isNull()) << path.toStdString();
    // Alias and extension-less loading is the point; a typo path must fail.
    EXPECT_TRUE(QPixmap(":/Common/Frame/Shadw").isNull());
}

TEST(Pictures, FixedSizesMatchTheirLayouts)
{
    // The path is kept beside its size and printed on failure, since the two sizes alone would not
    // tell which picture is wrong.
    struct Case
    {
        const char* path;
        QSize size;
    };
    // Arrows on the top and bottom sides are 55 wide and 57 high; those on the left and right
    // sides are the same turned round, 57 by 55. Swapping the two sizes for one arrow would fail
    // here.
    const Case cases[] = {
        {":/GuideTip/ArrowT", {55, 57}},   {":/GuideTip/ArrowTL", {55, 57}}, {":/GuideTip/ArrowBR", {55, 57}},
        {":/GuideTip/ArrowB", {55, 57}},   {":/GuideTip/ArrowL", {57, 55}},  {":/GuideTip/ArrowLT", {57, 55}},
        {":/GuideTip/ArrowRB", {57, 55}},  {":/GuideTip/ArrowR", {57, 55}},  {":/SettingsIcon/General", {26, 26}},
        {":/SettingsIcon/Contacts", {26, 26}}, {":/SettingsIcon/About", {25, 25}}, {":/Common/WhiteMask", {32, 32}},
        {":/Common/DefaultUser", {32, 32}},
    };
    // A picture that does not load has the size 0 x 0, so a missing path fails here as well as in
    // the test above.
    for (const Case& c : cases)
        EXPECT_EQ(QPixmap(c.path).size(), c.size) << c.path;
}

TEST(Pictures, NineSliceImagesFitTheirBorders)
{
    // Border widths of the style sheets: each image is wider and higher than
    // the two borders together, so the middle slice exists.
    struct Case
    {
        const char* path;
        int horizontal;  // left + right border
        int vertical;    // top + bottom border
    };
    const Case cases[] = {
        {":/Common/ButtonNormal", 8, 8},          {":/Common/ButtonDefaultDisabled", 8, 8},
        {":/Common/Frame/Shadow", 36, 36},        {":/Common/Frame/WindowHeader", 20, 11},
        {":/Common/Frame/WindowHeaderLight", 20, 11}, {":/Common/Frame/WindowFooter", 40, 0},
        {":/Common/Frame/WindowFooterStatic", 12, 7}, {":/Common/MenuButton", 14, 14},
        {":/GuideTip/Frame", 40, 40},             {":/Common/Tab", 10, 10},
        {":/Main/ActionFrame", 5, 10},            {":/Common/HeaderButton", 10, 10},
        {":/SendDialog/FieldYellow", 16, 16},
    };
    // The numbers are sums of two opposite borders. When a style sheet's border changes, its row
    // here has to change with it.
    for (const Case& c : cases) {
        const QSize size = QPixmap(c.path).size();
        // The width must be larger than its borders by at least one pixel, while the height may
        // equal them. WindowHeader therefore needs a width of 21 or more, but a height of 11 is
        // enough. As every horizontal sum is above 0, a picture that did not load fails on its
        // width.
        EXPECT_GT(size.width(), c.horizontal) << c.path;
        EXPECT_GE(size.height(), c.vertical) << c.path;
    }
    // The shadow lies in the outer 13, 9, 13, 17 pixels: the visible frame
    // starts there and is opaque, the outermost pixels are not.
    const QImage shadow = QPixmap(":/Common/Frame/Shadow").toImage();
    // Column 13 is the first one after the 13 shadow columns 0 to 12. Row 24 is well below the top
    // shadow, so only the left edge decides the result.
    EXPECT_EQ(qAlpha(shadow.pixel(13, 24)), 255);
    EXPECT_EQ(qAlpha(shadow.pixel(24, 9)), 255);
    // Counted from the far side: the last 13 columns start at width - 13, so width - 14 is the
    // last column of the visible frame.
    EXPECT_EQ(qAlpha(shadow.pixel(shadow.width() - 14, 24)), 255);
    // The lower shadow is 17 rows high and starts at height - 17, which makes height - 18 the last
    // visible row.
    EXPECT_EQ(qAlpha(shadow.pixel(24, shadow.height() - 18)), 255);
    // One pixel further out on each side the picture must no longer be opaque. Together with the
    // four checks above this fixes the edge to the exact pixel: a shadow one pixel wider or
    // narrower fails one of the two groups.
    EXPECT_LT(qAlpha(shadow.pixel(12, 24)), 255);
    EXPECT_LT(qAlpha(shadow.pixel(24, 8)), 255);
    EXPECT_LT(qAlpha(shadow.pixel(shadow.width() - 13, 24)), 255);
    EXPECT_LT(qAlpha(shadow.pixel(24, shadow.height() - 17)), 255);
    // At the corner the shadow has faded out completely, so a window's corner shows what lies
    // behind it.
    EXPECT_EQ(qAlpha(shadow.pixel(0, 0)), 0);
}

// QFontInfo gives the family that is really used, where QFont would only repeat the name it was
// asked for. The result depends on the substitutions made at start-up and on the fonts installed.
TEST(Pictures, FormFontsAreSubstituted)
{
    EXPECT_EQ(QFontInfo(QFont("Tahoma")).family(), "DejaVu Sans");
    const QString arial = QFontInfo(QFont("Arial")).family();
    // Arial has two accepted results: Liberation Sans where it is installed, otherwise DejaVu
    // Sans. Tahoma has just the one, so DejaVu Sans must be installed wherever this runs.
    if (QFontDatabase::families().contains("Liberation Sans"))
        EXPECT_EQ(arial, "Liberation Sans");
    else
        EXPECT_EQ(arial, "DejaVu Sans");
}
