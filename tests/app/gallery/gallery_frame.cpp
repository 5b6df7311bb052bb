// Gallery of the frameless window kit: message boxes, the dialog pattern with
// and without shadow, the guide tip in four placements, the notification
// pop-up, every picture, and the whole screen with them together.
#include <QApplication>
#include <QDirIterator>
#include <QGridLayout>
#include <QLabel>
#include <QRegularExpression>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QTextBlock>
#include <QTextBrowser>
#include <gtest/gtest.h>

#include "applicationlook.h"
#include "dialogtemplate.h"
#include "dmessagebox.h"
#include "gallery.h"
#include "guidetip.h"
#include "notificationform.h"
#include "sharewalkwindow.h"

namespace
{
// Builds the pop-up's page from two notices made with one template. Links have the form id/action:
// notice 12 offers 12/close, 12/Approve and 12/Reject, notice 11 offers 11/close and 11/Open File.
// The test looks up and compares these strings literally, so a changed id or action here must be
// changed there too.
QString TwoNotices()
{
    // %1 is the notice's id inside the close link, %2 its picture, %3 the time, %4 the message and
    // %5 the block of action links. All five go into one arg() call, which fills them in a single
    // pass, so a percent sign and digit inside a message would not be taken for a placeholder.
    const QString notice =
        "<div style=\"margin-left:10px; margin-right:10px;\">"
        "<div align=\"right\"><a href=\"%1/close\" ><img src=\":/Common/Frame/Close\" /></a></div>"
        "<table><tr><td rowspan = '2'><img src=\"%2\" /></td><td style=\"color:#7989A0\">%3</td></tr>"
        "<tr><td>%4</td></tr></table>%5</div><div style=\"font-size:8px;\"> </div>";
    // The id 12 is written out in both links, so this block fits only the first notice. Each link
    // holds a picture and a word, which become separate fragments with the same href in the
    // document.
    const QString actions =
        "<div align=\"right\"><a style=\"font-weight:bold; color:#009200\" href=\"12/Approve\">"
        "<img src=\":/NotificationIcon/V\" /> Approve</a>     <a style=\"font-weight:bold; color:#f94e47\" "
        "href=\"12/Reject\"><img src=\":/NotificationIcon/X\" /> Reject</a></div>";
    return "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.0//EN\" \"http://www.w3.org/TR/REC-html40/strict.dtd\">"
           "<html>\n<head><meta name=\"qrichtext\" content=\"1\" /><style type=\"text/css\">p, li { white-space: "
           "pre-wrap; }</style></head>\n<body style=\"width: 400px; text-overflow:clip; line-break:strict;\">"
           "<div style=\"font-size:6px;\"> </div>" +
           notice.arg("12", ":/NotificationIcon/Approve", "14:02:11",
                      "Anna Berg wants to send you \"Holiday photos\" (3 files, 42.5 MB).", actions) +
           "<hr/>" +
           notice.arg("11", ":/NotificationIcon/Completed", "13:58:40", "report.pdf received.",
                      "<div align=\"right\"><a style=\"font-weight:bold; color:#0080f0\" href=\"11/Open File\">Open "
                      "File</a></div>") +
           "</body></html>";
}

// Finds where to click for a link: the centre of the cursor rectangle in the middle of the first
// fragment that has this href and at least one word character. The point is in viewport
// coordinates and holds only for the present layout and scroll position. Without a match it is
// (-1, -1), which the caller must check before clicking.
QPoint LinkPoint(QTextBrowser* browser, const QString& href)
{
    QTextDocument* document = browser->document();
    // Walking block by block also reaches the text inside the table cells, since a document keeps
    // all its blocks in one sequence.
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            // The link's words, not its picture (an object character).
            const bool words = fragment.text().contains(QRegularExpression("\\w"));
            if (fragment.charFormat().anchorHref() != href || !words)
                continue;
            QTextCursor cursor(document);
            // A fragment's position counts from the start of the document, not of its block, so it
            // can be given to the cursor as it is. A fragment of 8 characters is hit 4 characters
            // in, well away from its ends.
            cursor.setPosition(fragment.position() + fragment.length() / 2);
            return browser->cursorRect(cursor).center();
        }
    }
    return QPoint(-1, -1);
}

// Puts a wrapping label into the dialog's main frame. The frame is the label's parent and deletes
// it; index 0 places it above whatever the layout already holds.
void AddContent(DialogTemplate& dialog, const QString& text)
{
    auto* label = new QLabel(text, dialog.frameMain);
    label->setWordWrap(true);
    label->setStyleSheet("font: 14px; color: rgb(0, 24, 56);");
    dialog.verticalLayout->insertWidget(0, label);
}
}  // namespace

TEST(Gallery, QuestionBox)
{
    DMessageBox box(DMessageBox::Question, "Delete Share",
                    "Do you really want to delete the share \"Holiday photos\"?",
                    DMessageBox::Yes | DMessageBox::No, nullptr);
    box.move(520, 300);
    EXPECT_EQ(Gallery::Shot(&box, "messagebox-question",
                            {"Delete Share", "Do you really want to delete the share", "Yes", "No"}),
              QStringList());
    EXPECT_GE(box.width(), 400);
}

// The box of a long walk of folders for a share: the count so far and Cancel.
TEST(Gallery, ShareWalkBox)
{
    // The calls follow the order of a real walk: WalkBegins, then WalkGoesOn with the count so
    // far, then WalkEnds. The box is fetched only after the count is reported.
    ShareWalkWindow window(0);
    window.WalkBegins();
    // The count is passed as a plain number; the box has to show it with its thousands separated,
    // 12345 as 12,345. A true result is required before going further.
    ASSERT_TRUE(window.WalkGoesOn(12345));
    DMessageBox* box = window.Box();
    ASSERT_NE(box, nullptr);
    box->move(520, 300);
    EXPECT_EQ(Gallery::Shot(box, "share-walk", {"Share", "Looking for the files to share: 12,345 found so far.", "Cancel"}),
              QStringList());
    window.WalkEnds();
    // After WalkEnds the window has no box any more, so the pointer taken above must not be used
    // from here on.
    EXPECT_EQ(window.Box(), nullptr);
}

TEST(Gallery, LongInformationBox)
{
    QString text = "<b>The download folder could not be used.</b><br><br>";
    // Eight copies of the sentence make well over 600 characters, far more than one line holds, so
    // the box has to choose a width and wrap.
    for (int i = 0; i < 8; ++i)
        text += "Drovana keeps incomplete downloads in the download folder until they are complete. ";
    text += "<br>See <a href=\"https://example.invalid/help\">the help pages</a> for more.";
    DMessageBox box(DMessageBox::Information, "Download Folder", text, DMessageBox::Ok, nullptr);
    box.move(300, 200);
    EXPECT_EQ(Gallery::Shot(&box, "messagebox-information-long",
                            {"Download Folder", "The download folder could not be used.", "OK"}),
              QStringList());
    // The limit comes from the screen the box is really on. With 1440 available pixels, for
    // example, the box may be 400 to 720 wide.
    const int half = box.screen()->availableGeometry().width() / 2;
    EXPECT_GE(box.width(), 400);
    EXPECT_LE(box.width(), half);
}

TEST(Gallery, PatternWindowWithAndWithoutShadow)
{
    // Xvfb runs no compositor: the kit finds that out by itself.
    EXPECT_FALSE(FramelessShadowsEnabled());
    // Built while shadows are off, so the window must stay opaque; the check of
    // WA_TranslucentBackground below relies on this.
    DialogTemplate plain;
    AddContent(plain, "A frameless window of the application's own design.");
    plain.setGeometry(100, 100, 420, 240);
    EXPECT_EQ(Gallery::Shot(&plain, "pattern-window-no-shadow",
                            {"Drovana - Dialog", "A frameless window of the application's own design."}),
              QStringList());
    EXPECT_FALSE(plain.testAttribute(Qt::WA_TranslucentBackground));

    // The variable says no shadow, so the value 0 asks for one even though there is no compositor.
    // It is set only while the constructor runs and removed straight after, so windows made later
    // are not affected. The checks below therefore expect the dialog to settle on its shadow when
    // it is built.
    qputenv("DROVANA_NO_SHADOW", "0");
    DialogTemplate shadowed;
    qunsetenv("DROVANA_NO_SHADOW");
    AddContent(shadowed, "The same window with its drop shadow.");
    shadowed.setGeometry(600, 100, 420, 240);
    EXPECT_EQ(Gallery::Shot(&shadowed, "pattern-window-shadow",
                            {"Drovana - Dialog", "The same window with its drop shadow."}),
              QStringList());
    // grab() paints the widget into a picture of its own with the alpha kept, so transparency can
    // be measured without a compositor. In a grab of 420 by 240 the second check reads the point
    // (210, 120), where the window's body must be fully opaque.
    const QImage image = shadowed.grab().toImage();
    EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0);  // the shadow fades out to nothing
    EXPECT_EQ(qAlpha(image.pixel(image.width() / 2, image.height() / 2)), 255);

    // The geometry is compared directly after the call, with no wait, so maximising has to take
    // effect at once. It must match the available area exactly, which means no room for a shadow
    // is left around the window.
    shadowed.DoMaximizeRestore();
    EXPECT_EQ(shadowed.geometry(), shadowed.screen()->availableGeometry());
    EXPECT_EQ(Gallery::Shot(&shadowed, "pattern-window-maximised", {"Drovana - Dialog"}), QStringList());
}

TEST(Gallery, GuideTipInFourPlacements)
{
    // direction is the placement asked for, written the one CalculatePopupBounds must leave behind
    // in its last argument. They are equal in all four rows because the target has room on each
    // side, so no placement has to give way to another.
    struct Case
    {
        const char* name;
        int direction;
        int written;
    };
    const Case cases[] = {
        {"guidetip-below", 0x110, 0x110},
        {"guidetip-above", 0x121, 0x121},
        {"guidetip-right", 0x211, 0x211},
        {"guidetip-left", 0x221, 0x221},
    };
    // The target covers x 620 to 739 and y 400 to 427, so its centre, used below, is (679, 413).
    const QRect target(620, 400, 120, 28);
    for (const Case& c : cases) {
        GuideTip tip(nullptr);
        tip.ShowTip("<b>Share Files</b><br>Drop files here to send them.", c.direction, target, 1);
        // A copy, because CalculatePopupBounds takes the direction by reference and may change it,
        // while the table is const.
        int direction = c.direction;
        // Only the direction is examined here: the returned bounds are dropped, and 100 by 50 is a
        // sample size, not that of the tip shown above.
        GuideTip::CalculatePopupBounds(target, QSize(100, 50), QGuiApplication::primaryScreen()->availableGeometry(),
                                       direction);
        EXPECT_EQ(direction, c.written) << c.name;
        EXPECT_EQ(Gallery::Shot(&tip, c.name, {"Share Files", "Drop files here to send them."}), QStringList())
            << c.name;
        // The balloon lies on the side it was asked for; only its arrow
        // reaches towards the target.
        const QRect g = tip.geometry();
        const QPoint middle = target.center();
        // Each side is measured from the target's centre and not from its edge, which leaves room
        // for an arrow that overlaps the target. For 0x110 the tip's top must be greater than 413,
        // although the target itself reaches down to 427.
        const bool onSide = c.direction == 0x110 ? g.top() > middle.y()
                            : c.direction == 0x121 ? g.bottom() < middle.y()
                            : c.direction == 0x211 ? g.left() > middle.x()
                                                   : g.right() < middle.x();
        EXPECT_TRUE(onSide) << c.name;
    }
}

TEST(Gallery, NotificationPopupWithTwoNotices)
{
    // A second window that holds the activation, so there is something the pop-up could wrongly
    // take it from. Exposure and activation arrive as events from the window system, hence the two
    // waits before the pop-up is made.
    QWidget work;
    work.setWindowTitle("Work");
    work.setGeometry(200, 200, 300, 200);
    work.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&work));
    work.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&work));

    NotificationForm popup(nullptr);
    popup.NotificationsBrowser->setHtml(TwoNotices());
    popup.ShowInPlace(QRect());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&popup));
    // Gives a late change of activation time to arrive; without the pause the next check could
    // pass too early.
    QTest::qWait(100);
    EXPECT_EQ(QApplication::activeWindow(), &work);  // showing it took no focus
    EXPECT_EQ(popup.width(), 360);
    // These numbers belong to the screen size the gallery runs with. QRect::right() is left +
    // width - 1, so a width of 360 ending at 1438 starts at 1079.
    EXPECT_EQ(popup.geometry().right(), 1438);
    EXPECT_EQ(popup.geometry().bottom(), 876);
    const int document = int(popup.NotificationsBrowser->document()->size().height());
    // The height follows the document plus 62 pixels, but stops at a third of 878, which is 292 in
    // whole numbers. A document of 100 gives 162; from 230 upwards the limit holds.
    EXPECT_EQ(popup.height(), qMin(878 / 3, document + 62));
    EXPECT_EQ(Gallery::Shot(&popup, "notification-popup",
                            {"Anna Berg wants to send you", "Approve", "Reject", "report.pdf received.", "Open File"}),
              QStringList());

    // The spy has to exist before the click, since it records only what is emitted after it is
    // connected.
    QSignalSpy links(&popup, &NotificationForm::LinkActivated);
    // Looked up after the page has been laid out and shown, because the point depends on both.
    const QPoint approve = LinkPoint(popup.NotificationsBrowser, "12/Approve");
    ASSERT_GE(approve.x(), 0);
    // The click goes to the viewport, not to the browser: the viewport is the widget that receives
    // the mouse, and LinkPoint's coordinates are relative to it.
    QTest::mouseClick(popup.NotificationsBrowser->viewport(), Qt::LeftButton, Qt::NoModifier, approve);
    ASSERT_EQ(links.count(), 1);
    EXPECT_EQ(links.at(0).at(0).toString(), "12/Approve");

    // A page of a hundred pixels, and a very long one.
    popup.NotificationsBrowser->document()->setDocumentMargin(0);
    // With the document margin and the paragraph margin at zero, the picture's 100 pixels alone
    // give the height. 100 + 62 is 162, below the limit of 292, so this is the case where the
    // content decides.
    popup.NotificationsBrowser->setHtml("<p style=\"margin:0\"><img src=\":/Common/Transp\" width=10 height=100></p>");
    popup.ShowInPlace(QRect());
    // Both corners are inclusive: 1438 - 1079 + 1 is the fixed width 360, and 876 - 715 + 1 is
    // 162. The bottom right corner is the same as for the first page, so the pop-up grows upwards.
    EXPECT_EQ(popup.geometry(), QRect(QPoint(1079, 715), QPoint(1438, 876)));
    QString longPage;
    // Sixty paragraphs are far taller than a third of the screen, so this is the case where the
    // limit of 292 decides.
    for (int i = 0; i < 60; ++i)
        longPage += QString("<p>Notice %1</p>").arg(i);
    popup.NotificationsBrowser->setHtml(longPage);
    popup.ShowInPlace(QRect());
    EXPECT_EQ(popup.height(), 292);
}

TEST(Gallery, Pictures)
{
    QWidget sheet;
    sheet.setStyleSheet("QWidget{ background: rgb(236, 242, 248); font: 9px \"Tahoma\"; }");
    auto* grid = new QGridLayout(&sheet);
    grid->setSpacing(4);
    QStringList paths;
    // Walks the whole resource tree of the running program, so a newly added picture appears on
    // the sheet without a change here.
    QDirIterator it(":/", QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        // The iterator also returns folders, and Qt's libraries register resources of their own in
        // the same tree; neither belongs on the sheet.
        if (!QFileInfo(path).isDir() && !path.startsWith(":/qt-project.org") && !path.startsWith(":/qpdf"))
            paths << path;
    }
    // Sorting makes the sheet's order independent of the order in which the iterator finds the
    // files.
    paths.sort();
    // A lower bound, so that new pictures do not break the test, while resources that are not
    // linked in do.
    EXPECT_GE(paths.size(), 220);
    const int columns = 16;
    for (int i = 0; i < paths.size(); ++i) {
        QPixmap pixmap(paths[i]);
        // Only shrinks, never enlarges: 192 by 64 becomes 96 by 32, while a small icon keeps its
        // own size. A file that is not a picture gives an empty pixmap and passes through
        // unscaled.
        if (pixmap.width() > 96 || pixmap.height() > 64)
            pixmap = pixmap.scaled(96, 64, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        auto* picture = new QLabel(&sheet);
        picture->setPixmap(pixmap);
        picture->setAlignment(Qt::AlignCenter);
        picture->setMinimumSize(80, 40);
        // Cuts off the leading colon and slash and keeps the last part, so :/Common/Frame/Close is
        // labelled Close.
        auto* name = new QLabel(paths[i].mid(2).section('/', -1), &sheet);
        name->setAlignment(Qt::AlignCenter);
        // Each entry takes two grid rows, the picture above its name. Entry 17 has column 1, with
        // its picture in row 2 and its name in row 3.
        grid->addWidget(picture, (i / columns) * 2, i % columns);
        grid->addWidget(name, (i / columns) * 2 + 1, i % columns);
    }
    EXPECT_EQ(Gallery::Shot(&sheet, "pictures", {"Shadow", "ArrowTL", "PENDING_APPROVAL"}), QStringList());
}

TEST(Gallery, WholeScreen)
{
    DialogTemplate window;
    AddContent(window, "Windows of the frameless kit together on one screen.");
    // The window ends at x 540 and y 360. The box starts at x 600 and the tip's target at y 420,
    // so they are placed clear of it.
    window.setGeometry(60, 60, 480, 300);
    window.show();

    DMessageBox box(DMessageBox::Warning, "Low Disk Space",
                    "There is not enough free space on the disk that holds the download folder.", DMessageBox::Ok,
                    nullptr);
    box.move(600, 120);
    box.show();

    GuideTip tip(nullptr);
    // The rectangle stands for a target in screen coordinates; no widget lies behind it. 0x110
    // puts the balloon below it.
    tip.ShowTip("Your transfers appear <b>here</b>.", 0x110, QRect(200, 420, 140, 30), 1);

    NotificationForm popup(nullptr);
    popup.NotificationsBrowser->setHtml(TwoNotices());
    popup.ShowInPlace(QRect());
    // The picture is taken from the screen itself, so windows must have been exposed first; one
    // that is not yet drawn would be missing from it.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&popup));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&box));
    EXPECT_TRUE(Gallery::ScreenShot("screen"));
}

// Without a compositor a frameless window has a one-pixel edge all round, so
// it stands out from the window behind it.
TEST(Gallery, FramelessEdgeWithoutShadow)
{
    // With shadows on, the outermost pixels would belong to the shadow and not to the edge, so the
    // rest of the test would have no meaning.
    ASSERT_FALSE(FramelessShadowsEnabled());
    DialogTemplate plain;
    AddContent(plain, "A frameless window without its shadow.");
    plain.setGeometry(100, 100, 420, 240);
    DMessageBox box(DMessageBox::Warning, "Low Disk Space", "There is not enough free space.", DMessageBox::Ok,
                    nullptr);
    box.move(600, 300);
    // The casts give both pointers one type, which the braced list needs for its element type to
    // be deduced.
    for (QWidget* window : {static_cast<QWidget*>(&plain), static_cast<QWidget*>(&box)}) {
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
        const QImage image = window->grab().toImage();
        const int w = image.width(), h = image.height();
        // The middle of each side, which avoids the corners. For 420 by 240 these are (0, 120),
        // (419, 120), (210, 0) and (210, 239).
        for (const QPoint& p : {QPoint(0, h / 2), QPoint(w - 1, h / 2), QPoint(w / 2, 0), QPoint(w / 2, h - 1)})
            EXPECT_EQ(QColor(image.pixel(p)), FramelessEdgeColor()) << p.x() << "," << p.y();
    }
    EXPECT_EQ(Gallery::Shot(&box, "messagebox-no-shadow-edge", {"Low Disk Space", "OK"}), QStringList());
}

// A one-line message opens as wide as its line needs (never narrower than
// the box's minimum): no empty right half, and the line is not wrapped.
TEST(Gallery, OneLineBoxFitsItsText)
{
    // Kept in a variable because the same string is used to find the label and to measure its
    // line.
    const QString text = "Do you really want to delete the share \"Holiday photos\"?";
    DMessageBox box(DMessageBox::Question, "Delete Share", text, DMessageBox::Yes | DMessageBox::No, nullptr);
    box.move(520, 300);
    box.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&box));
    QLabel* label = nullptr;
    // The label is recognised by its exact text, so the test needs no knowledge of the box's inner
    // names.
    for (QLabel* candidate : box.findChildren<QLabel*>())
        if (candidate->text() == text)
            label = candidate;
    ASSERT_NE(label, nullptr);
    // Measured after the box is exposed, when the label has the font it is really drawn with.
    const int line = label->fontMetrics().horizontalAdvance(text);
    EXPECT_GE(label->contentsRect().width(), line);
    // At four times its width the label surely needs only one line, so an equal height means that
    // it has one line now as well.
    EXPECT_EQ(label->heightForWidth(label->width()), label->heightForWidth(4 * label->width()));  // not wrapped
    // A box at its minimum width may have any amount of spare room. A wider one may have at most
    // 40 pixels: a line of 410 in a label of 450 passes, in one of 451 it fails.
    EXPECT_TRUE(box.width() == box.minimumWidth() || label->contentsRect().width() - line <= 40)
        << box.width() << " for a line of " << line;
    EXPECT_EQ(Gallery::Shot(&box, "messagebox-one-line", {"Delete Share", "Yes", "No"}), QStringList());
}

// The footer's resize grip shows while the window can be resized, and not
// while it is maximised; restoring brings it back.
TEST(Gallery, NoResizeGripWhileMaximised)
{
    DialogTemplate window;
    AddContent(window, "A window that fills the screen.");
    window.setGeometry(100, 100, 420, 240);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // The darkest pixel of the footer's bottom-right corner, where the grip is.
    const auto darkestInCorner = [&window] {
        const QImage footer = window.frameStatus->grab().toImage();
        int darkest = 255;
        for (int y = qMax(0, footer.height() - 16); y < footer.height(); ++y)
            for (int x = qMax(0, footer.width() - 16); x < footer.width(); ++x)
                darkest = qMin(darkest, qGray(footer.pixel(x, y)));
        return darkest;
    };
    // Taken before the first toggle, as the reference for both comparisons below.
    const int restored = darkestInCorner();
    window.DoMaximizeRestore();
    QTest::qWait(50);
    EXPECT_GE(darkestInCorner(), 205);
    // Proves that the first measurement really saw the grip. Without it the check above would also
    // pass for a window that never draws one.
    EXPECT_LT(restored, 205);
    EXPECT_EQ(Gallery::Shot(&window, "pattern-window-maximised-footer", {"Drovana - Dialog"}), QStringList());
    window.DoMaximizeRestore();
    QTest::qWait(50);
    // Equality, not just a value below 205: the second toggle has to bring back the same grip as
    // before.
    EXPECT_EQ(darkestInCorner(), restored);
}
