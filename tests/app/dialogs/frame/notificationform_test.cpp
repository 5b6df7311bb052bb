// The notification pop-up: placement by the page's height, links turned into
// exactly one signal, the caption's close button.
#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

#include "frametestutil.h"
#include "notificationform.h"

namespace
{
// Gives the test pages one common body, so that a case only writes the paragraphs it is about.
QString Page(const QString& body)
{
    return "<html><body style=\"width: 400px;\">" + body + "</body></html>";
}

// Asks for the screen the widget itself is on, since the expected rectangles are in that screen's
// coordinates; the area is what the desktop leaves to windows.
QRect Available(QWidget* w)
{
    return w->screen()->availableGeometry();
}
}  // namespace

TEST(NotificationForm, FrameAndCaptionShowOnlyTheCloseButton)
{
    NotificationForm form(nullptr);
    EXPECT_TRUE(form.windowFlags() & Qt::FramelessWindowHint);
    EXPECT_TRUE(form.windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_TRUE(form.testAttribute(Qt::WA_ShowWithoutActivating));
    EXPECT_EQ(form.windowTitle(), "Drovana");
    // isVisibleTo() tells whether a button would show if the form did, so the form never has to be
    // shown here. isVisible() would be false for all four buttons.
    EXPECT_TRUE(form.Caption->CloseButton()->isVisibleTo(&form));
    EXPECT_FALSE(form.Caption->MaximizeButton()->isVisibleTo(&form));
    EXPECT_FALSE(form.Caption->RestoreButton()->isVisibleTo(&form));
    EXPECT_FALSE(form.Caption->MinimizeButton()->isVisibleTo(&form));
}

TEST(NotificationForm, ShortPageSizesToTheDocumentAtTheBottomRight)
{
    NotificationForm form(nullptr);
    // The rectangle below holds for this screen size only, so any other size stops the case here.
    ASSERT_EQ(Available(&form), QRect(0, 0, 1440, 878));
    // A page exactly 100 pixels high.
    form.NotificationsBrowser->document()->setDocumentMargin(0);
    // With no document margin and no paragraph margin, the picture's height of 100 alone gives the
    // document's height.
    form.NotificationsBrowser->setHtml(
        "<p style=\"margin:0\"><img src=\":/Common/Transp\" width=10 height=100></p>");
    form.ShowInPlace(QRect(5, 5, 10, 10));
    // Checked before the frame, so that a changed page layout is not mistaken for a wrong
    // placement: 162 is these 100 pixels plus 62 around the page.
    ASSERT_EQ(form.NotificationsBrowser->document()->size().height(), 100);
    // QRect built from two points includes both: 1438 - 1079 + 1 = 360 wide and 876 - 715 + 1 =
    // 162 high. Column 1439 and row 877 stay free, a gap of one pixel to the screen's edges.
    EXPECT_EQ(form.geometry(), QRect(QPoint(1079, 715), QPoint(1438, 876)));
    EXPECT_EQ(form.width(), 360);
    EXPECT_EQ(form.height(), 162);
}

TEST(NotificationForm, LongPageStopsAtAThirdOfTheAvailableHeight)
{
    NotificationForm form(nullptr);
    QString body;
    for (int i = 0; i < 80; ++i)
        body += QString("<p>Notice %1</p>").arg(i);
    form.NotificationsBrowser->setHtml(Page(body));
    form.ShowInPlace(QRect());
    // A third of 878 is 292 in whole numbers. The top is 877 - 292 = 585, and rows 585 to 876 are
    // 292 rows. The 80 paragraphs need far more, hence the scroll bar.
    EXPECT_EQ(form.geometry(), QRect(QPoint(1079, 877 - 292), QPoint(1438, 876)));
    EXPECT_TRUE(form.NotificationsBrowser->verticalScrollBar()->isVisible());
}

TEST(NotificationForm, LinksEmitOnlyNotificationActionsAndNeverNavigate)
{
    NotificationForm form(nullptr);
    const QString page =
        Page("<p><a href=\"12/Approve\">Approve</a> <a href=\"12/Reject\">Reject</a></p>"
             "<p><a href=\"7/Open Folder\">Open Folder</a> <a href=\"7/close\">x</a></p>"
             "<p><a href=\"http://example.invalid/x\">web</a> <a href=\"12/Format\">odd</a> "
             "<a href=\"abc/Approve\">bad id</a> <a href=\"file:///etc/passwd\">file</a></p>");
    form.NotificationsBrowser->setHtml(page);
    form.ShowInPlace(QRect());
    QSignalSpy spy(&form, &NotificationForm::LinkActivated);

    struct Case
    {
        QString href;
        QString emitted;  // empty: the link is dropped
    };
    const Case cases[] = {
        {"12/Approve", "12/Approve"},
        {"12/Reject", "12/Reject"},
        {"7/Open Folder", "7/Open Folder"},
        {"7/close", "7/close"},
        {"http://example.invalid/x", ""},
        {"12/Format", ""},
        {"abc/Approve", ""},
        {"file:///etc/passwd", ""},
    };
    for (const Case& c : cases) {
        // Emptied for each link, so that the count below belongs to this click alone.
        spy.clear();
        // ClickLink() fails when the page has no such link. Without this check a dropped link
        // would pass although nothing was clicked.
        ASSERT_TRUE(ClickLink(form.NotificationsBrowser, c.href)) << c.href.toStdString();
        QCoreApplication::processEvents();
        if (c.emitted.isEmpty()) {
            EXPECT_EQ(spy.count(), 0) << c.href.toStdString();
        } else {
            ASSERT_EQ(spy.count(), 1) << c.href.toStdString();
            EXPECT_EQ(spy.at(0).at(0).toString(), c.emitted);
        }
        // setHtml() leaves the source empty, while following a link would set it. This holds for
        // the accepted links too.
        EXPECT_TRUE(form.NotificationsBrowser->source().isEmpty()) << c.href.toStdString();
    }
    // After all the clicks the browser still holds the page it was given.
    EXPECT_TRUE(form.NotificationsBrowser->toHtml().contains("Open Folder"));
}

TEST(NotificationForm, CaptionCloseHidesAndEmitsClosedOnce)
{
    NotificationForm form(nullptr);
    form.NotificationsBrowser->setHtml(Page("<p>x</p>"));
    form.ShowInPlace(QRect());
    // Set up once the form is shown, so that only the click can be counted.
    QSignalSpy closed(&form, &NotificationForm::Closed);
    QTest::mouseClick(form.Caption->CloseButton(), Qt::LeftButton);
    EXPECT_EQ(closed.count(), 1);
    EXPECT_FALSE(form.isVisible());
}
