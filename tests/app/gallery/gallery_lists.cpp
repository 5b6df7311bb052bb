// Gallery of the lists: the Transfer Log window on each tab with a hovered
// row (sending, disk full, pending approval, today's history), the shares
// page with its tip, the users page under a drag with an online contact, and
// inbox rows.
#include <QApplication>
#include <QDragMoveEvent>
#include <QMimeData>
#include <QToolButton>
#include <QTest>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include "appclock.h"
#include "ctreewidget.h"
#include "fakemainwindow.h"
#include "gallery.h"
#include "gallery_rows.h"
#include "guidetip.h"
#include "historyentry.h"
#include "historyentrymanager.h"
#include "inboxentry.h"
#include "inboxitemdelegate.h"
#include "listkit.h"
#include "listpage.h"
#include "mainwindow.h"
#include "sharelink.h"
#include "sharelinkmanager.h"
#include "sharesform.h"
#include "transferslot.h"
#include "transferslotmanager.h"
#include "transferswindow.h"
#include "usercontactmanager.h"
#include "usersform.h"

using Gallery::HoverRow;

namespace
{
// The file count is set for every slot and is 1 unless given, so a row stands for a package only
// where the call says so.
TransferSlot* Slot(SV::TransferType type, const QString& name, SV::TransferStatus status, double progress,
                   int files = 1)
{
    TransferSlot* slot = MakeSlot(type, name, status, progress);
    slot->FileCount = files;
    return slot;
}
}  // namespace

namespace
{
// The cancel button's divider is a two-pixel line at its left edge; the rest
// of the button shows the block through it.
void ExpectThinDivider(QWidget* button)
{
    // The top row, above the icon: grabbed alone, the transparent part is light.
    const QImage image = button->grab().toImage();
    // Counts the pixels of the top row that are darker than 200. In this row the icon cannot add
    // to the count, so what remains is the divider.
    int line = 0;
    for (int x = 0; x < image.width(); ++x)
        line += qGray(image.pixel(x, 0)) < 200 ? 1 : 0;
    // None would mean that the divider is missing, three or more that it is too thick or that the
    // button's own background has turned dark.
    EXPECT_GE(line, 1);
    EXPECT_LE(line, 2);
}
}  // namespace

// A completed row shows the completion mark and the status picture beside
// it: two pictures that must not look the same.
TEST(Gallery, CompletedPicturesDiffer)
{
    // Both are brought to one format first, because images of different formats count as different
    // even when they look the same. If neither picture loads, two null images are equal and the
    // test fails.
    EXPECT_NE(QImage(":/Main/CompletedIcon").convertToFormat(QImage::Format_ARGB32),
              QImage(":/Main/TransferStatus/COMPLETED").convertToFormat(QImage::Format_ARGB32));
}

TEST(Gallery, TransferLog)
{
    Gallery::ListsMain();
    TransferSlot::_Connected = true;
    TransferSlotManager* uploads = TransferSlotManager::UploadsContainer();
    TransferSlotManager* downloads = TransferSlotManager::DownloadsContainer();
    // The lists are filled before the window is built. The indexes used below follow the order
    // written here: 1 is the completed report, 2 the removed recording.
    uploads->TransferSlots = {Slot(SV::Upload, "Holiday photos", SV::SENDING, 45, 12),
                              Slot(SV::Upload, "Quarterly report.pdf", SV::COMPLETED, 100),
                              Slot(SV::Upload, "Band rehearsal.mp3", SV::REMOVED, 30)};
    uploads->TransferSlots[1]->DetailsText = "14.2 MB";
    // A row without a peer name, next to two that keep the one MakeSlot gave them.
    uploads->TransferSlots[2]->PeerName = "";
    // Paused with DiskFull as the reason, which is what sets this row apart from one paused by the
    // user.
    TransferSlot* full = Slot(SV::Download, "Season finale.mkv", SV::PAUSED, 62);
    full->PauseReason = SV::DiskFull;
    full->DetailsText = "1.2 GB, received 760.0 MB of 1.2 GB";
    // A package of 150 files that waits for consent: the status and the flag are set together, and
    // the status text has two lines, so the row has to find room for both.
    TransferSlot* pending = Slot(SV::Download, "Wedding album", SV::PENDING, 0, 150);
    pending->PendingApproval = true;
    pending->StatusText = "PENDING APPROVAL\nAnn Berg wants to send you files";
    pending->DetailsText = "2.3 GB";
    downloads->TransferSlots = {full, pending, Slot(SV::Download, "Notes.txt", SV::RECEIVING, 12)};
    HistoryEntryManager* log = HistoryEntryManager::Container();
    // The ages are one hour, 40 days, 400 days and ten minutes, so the rows range from recent to
    // more than a year old. Type and status vary as well, to show different pictures and words.
    log->HistoryEntries = {MakeHistory("Contract.pdf", 1, 0, AppClock::NowMs() - 3600000),
                           MakeHistory("Slides.key", 0, 2, AppClock::NowMs() - 86400000LL * 40),
                           MakeHistory("Photos from 2019", 1, 3, AppClock::NowMs() - 86400000LL * 400),
                           MakeHistory("Demo.mov", 0, 4, AppClock::NowMs() - 600000)};
    log->HistoryEntries[2]->FileCount = 120;

    TransfersWindow window;
    ASSERT_TRUE(Gallery::ShowTransferLog(window));

    // The action buttons belong to the hovered row, so each picture is preceded by HoverRow on the
    // tab that is shown.
    HoverRow(window.ui.UploadsView->ui.treeWidget, 0);
    EXPECT_EQ(Gallery::Shot(&window, "transfers-window-sending",
                            {"Transfer Log", "Sending", "Receiving", "History", "Pause all"}),
              QStringList());
    // Done while the sending tab is shown and its row still hovered; the next line leaves that
    // tab.
    ExpectThinDivider(window.ui.UploadsView->ui.toolButtonCancel);
    window.SwitchTab(1);
    HoverRow(window.ui.DownloadsView->ui.treeWidget, 0);
    EXPECT_EQ(Gallery::Shot(&window, "transfers-window-disk-full", {"Receiving", "Pause all"}), QStringList());
    // The second download is the one awaiting approval. Its row must offer Approve and Reject,
    // which the row before it is not asked for.
    HoverRow(window.ui.DownloadsView->ui.treeWidget, 1);
    EXPECT_EQ(Gallery::Shot(&window, "transfers-window-approval", {"Approve", "Reject"}), QStringList());
    window.SwitchTab(2);
    HoverRow(window.ui.HistoryView->ui.treeWidget, 0);
    EXPECT_EQ(Gallery::Shot(&window, "transfers-window-history", {"History", "Clear History"}), QStringList());
}

namespace
{
// The hovered row's action block lies on its row, and every button with its
// icon lies inside the block's one-pixel outline: no icon runs over the
// block's edge or is cut by it.
void ExpectActionButtonsFit(SharesForm& page)
{
    QWidget* block = page.ui.widgetActionButtons;
    // Needs a hovered row, so HoverRow has to come before this function is called.
    const QRect row = page.ui.treeWidget->visualItemRect(page.ui.treeWidget->GetHoverItem());
    // The block's place is converted to the viewport's coordinates, because visualItemRect uses
    // those; otherwise the two rectangles could not be compared.
    const QRect placed(page.ui.widgetActions->mapTo(page.ui.treeWidget->viewport(), QPoint()),
                       page.ui.widgetActions->size());
    EXPECT_TRUE(row.contains(placed));
    // Takes one pixel off the top and one off the bottom. In a block 30 pixels high the buttons
    // may use y 1 to 28.
    const QRect inside = block->rect().adjusted(0, 1, 0, -1);
    // Starts as a null rectangle, which intersects nothing, so the first button passes the overlap
    // check.
    QRect previous;
    for (QToolButton* button : {page.ui.toolButtonRemove, page.ui.toolButtonOpenFolder, page.ui.toolButtonShare}) {
        const QRect area(button->mapTo(block, QPoint()), button->size());
        // The icon is limited to its button. An icon of 24 by 24 in a button 20 high becomes 20
        // high here, and the size comparison below then reports it as cut.
        QRect icon(QPoint(), button->iconSize().boundedTo(area.size()));
        icon.moveCenter(area.center());
        EXPECT_TRUE(inside.contains(area)) << button->objectName().toStdString() << " " << area.y() << "+"
                                           << area.height() << " in " << block->height();
        EXPECT_EQ(icon.size(), button->iconSize()) << button->objectName().toStdString();
        // Each button is compared with the one before it in the list, so the list has to follow
        // their order on the block.
        EXPECT_FALSE(area.intersects(previous)) << button->objectName().toStdString();
        previous = area;
    }
}
}  // namespace

TEST(Gallery, SharesWithTip)
{
    MainWindow* main = Gallery::ListsMain();
    main->setGeometry(60, 60, 660, 500);
    ShareLinkManager* manager = ShareLinkManager::Container();
    // Set before the page's Init, which has to find them. The last size is above 4,294,967,295 and
    // so tests a value that needs more than 32 bits.
    manager->ShareLinks = {MakeShare("Garden plans.pdf", 1, 4200000, 1), MakeShare("Holiday photos", 24, 380000000, 2),
                           MakeShare("Archive", 150, 5400000000ULL, 3)};
    // Three recipients for the second share, whose row is the one hovered and clicked below.
    manager->ShareLinks[1]->Recipients = {"<b>Ann Berg</b> (ann@example.org)", "<b>Bob Lund</b> (bob@example.org)",
                                          "<b>Cid Moe</b> (cid@example.org)"};
    SharesForm page(main);
    // Installing the layout on the main window and adding the page makes the page a child of that
    // window.
    auto* layout = new QVBoxLayout(main);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(&page);
    page.Init();
    main->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(main));
    HoverRow(page.ui.treeWidget, 1);
    // The button acts for the hovered row, so the hover has to come first. The wait after it lets
    // the tip appear.
    page.ui.toolButtonReceivedBy->click();
    QTest::qWait(100);
    EXPECT_EQ(Gallery::Shot(main, "shares-hovered", {}), QStringList());
    ExpectActionButtonsFit(page);
    // Taken from the whole screen, so that the tip is in the picture together with the window it
    // points into.
    EXPECT_TRUE(Gallery::ScreenShot("shares-with-tip"));
    // Removes the first tip, so the next picture shows only the one that follows the click on the
    // copy button.
    main->GuideTipWidget()->hide();
    page.ui.toolButtonCopyLink->click();
    EXPECT_TRUE(Gallery::ScreenShot("shares-link-copied"));
    main->GuideTipWidget()->hide();
    // The page is a local object while the main window outlives the test. The page is detached
    // first, then the layout is deleted, because a widget that still has a layout does not accept
    // another.
    page.setParent(nullptr);
    delete main->layout();
    main->hide();
}

TEST(Gallery, UsersUnderADrag)
{
    Gallery::ListsMain();
    UserContactManager* contacts = UserContactManager::Container();
    const char* names[][2] = {{"Ann Berg", "ann@example.org"}, {"Bob Lund", "bob@example.org"},
                              {"Cid Moe with a long name that does not fit", "cid@example.org"},
                              {"Dana Ek", "dana@example.org"}};
    // Counts down from 10, so the contacts get 10, 9, 8 and 7 in the order of the table and no two
    // are equally popular.
    int popularity = 10;
    for (const auto& name : names)
        contacts->AddContact(MakeContact(name[0], name[1], quint32(popularity--)));
    // By name: the map's first contact depends on the random ids.
    for (UserContact* contact : contacts->Contacts)
        if (contact->UserName == "Ann Berg" || contact->UserName == "Bob Lund")
            contact->Online = true;
    UsersForm page;
    page.setGeometry(300, 120, 250, 427);
    page.Init();
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    // Must outlive both events, since a drag event keeps only a pointer to its data.
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile("/tmp/report.pdf")});
    // The row's centre is relative to the tree's viewport, but the events are sent to the page, so
    // the point is converted to the page's coordinates.
    const QPoint target = page.treeWidget->viewport()->mapTo(&page, RowCenter(page.treeWidget, 1));
    // A drag begins with an enter event and goes on with moves, so both are sent in that order.
    // sendEvent delivers them at once, without a real drag.
    QDragEnterEvent enter(target, Qt::CopyAction | Qt::LinkAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&page, &enter);
    QDragMoveEvent move(target, Qt::CopyAction | Qt::LinkAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&page, &move);
    // The drag points at row 1 and the hover is at row 3, so one picture shows both kinds of
    // marking on different rows.
    HoverRow(page.treeWidget, 3);
    EXPECT_EQ(Gallery::Shot(&page, "users-drop-target", {"Add Contact", "Popular", "line directly on a contact"}),
              QStringList());
}

TEST(Gallery, InboxRows)
{
    Gallery::ListsMain();
    CTreeWidget tree;
    tree.setHeaderHidden(true);
    tree.setRootIsDecorated(false);
    tree.setFrameShape(QFrame::NoFrame);
    tree.setItemDelegate(new InboxItemDelegate(tree.itemDelegate()));
    // Read once, so that the ages of all rows are measured from the same moment: ten minutes,
    // three days, 500 days and none.
    const qint64 now = AppClock::NowMs();
    QList<InboxEntry*> entries = {MakeInbox("Minutes.docx", 1, now - 600000, false),
                                  MakeInbox("Team photos", 150, now - 86400000LL * 3, false),
                                  MakeInbox("Old letters", 3, now - 86400000LL * 500, false),
                                  MakeInbox("Unasked package", 2, now, true)};
    // Cleared before the items are made, so the package of 150 files is shown without a peer name
    // from the start.
    entries[1]->PeerName.clear();
    for (InboxEntry* entry : entries)
        tree.addTopLevelItem(ListPage::MakeItem(entry));
    tree.setGeometry(200, 200, 820, 260);
    tree.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&tree));
    HoverRow(&tree, 0);
    EXPECT_EQ(Gallery::Shot(&tree, "inbox-rows", {}), QStringList());
    // The same rows in 600 pixels instead of 820, which shows how the columns share the space when
    // there is less of it.
    tree.resize(600, 260);
    EXPECT_EQ(Gallery::Shot(&tree, "inbox-rows-narrow", {}), QStringList());
}
