// The guide tip: placement on the 1440 x 878 screen, the arrow's page and
// offset, hiding by activation for passing hints only, the close button.
#include <QApplication>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

#include "guidetip.h"

namespace
{
const QRect kScreen(0, 0, 1440, 878);

// Builds a rectangle from its inclusive edges, so the expected values read as the outermost
// pixels. Edges(550, 319, 750, 419) is 201 pixels wide by QRect's count.
QRect Edges(int left, int top, int right, int bottom)
{
    return QRect(QPoint(left, top), QPoint(right, bottom));
}
}  // namespace

// Checks the placement as pure arithmetic, with no window shown. In these cases 0x11x asks for
// below, 0x12x above, 0x21x right and 0x22x left. A last digit of 0 centres, 1 aligns the left or
// top edges and 2 the right edges. The function writes back the direction it really used, which
// the arrow must follow.
TEST(GuideTip, CalculatePopupBounds)
{
    struct Case
    {
        const char* name;
        QRect target;
        QSize size;
        QRect bounds;
        int direction;
        QRect expected;
        int written;
    };
    const QRect narrow(0, 0, 400, 878);
    // Two cases traced. Flip: the target's bottom is 859 and 859 + 100 passes the last row 877, so
    // the tip ends at the target's top, 840, and starts at 740. Pushed left: from 250 there are
    // 149 pixels to the right, from the target's right edge 279 to the left; 350 fits neither, so
    // the tip starts at 0 and the direction becomes 0x120.
    const Case cases[] = {
        {"below, centred, room enough", QRect(600, 300, 100, 20), {200, 100}, kScreen, 0x110,
         Edges(550, 319, 750, 419), 0x110},
        {"below near the bottom flips above", QRect(600, 840, 100, 20), {200, 100}, kScreen, 0x110,
         Edges(550, 740, 750, 840), 0x120},
        {"above, left-aligned, fits", QRect(100, 400, 50, 20), {300, 100}, kScreen, 0x121, Edges(100, 300, 400, 400),
         0x121},
        {"above, too wide to the right: right-aligned", QRect(1300, 400, 100, 20), {300, 100}, kScreen, 0x121,
         Edges(1099, 300, 1399, 400), 0x122},
        {"right-aligned room larger but too small: pushed left", QRect(250, 400, 30, 20), {350, 100}, narrow, 0x121,
         Edges(0, 300, 350, 400), 0x120},
        {"right-aligned room not larger: pushed right", QRect(50, 400, 30, 20), {370, 100}, narrow, 0x121,
         Edges(29, 300, 399, 400), 0x120},
        {"centred slides left at the right edge", QRect(1400, 100, 20, 20), {300, 100}, kScreen, 0x110,
         Edges(1139, 119, 1439, 219), 0x110},
        {"centred never passes the left edge", QRect(100, 100, 20, 20), {300, 100}, QRect(0, 0, 200, 878), 0x110,
         Edges(0, 119, 300, 219), 0x110},
        {"right of the target, centred on y", QRect(100, 400, 50, 50), {200, 100}, kScreen, 0x210,
         Edges(149, 375, 349, 475), 0x210},
        {"right near the edge flips left, top-aligned", QRect(1350, 400, 50, 50), {200, 100}, kScreen, 0x211,
         Edges(1150, 400, 1350, 500), 0x221},
        {"target partly off screen is clipped first", QRect(-50, 300, 100, 20), {100, 50}, kScreen, 0x111,
         Edges(0, 319, 100, 369), 0x111},
    };
    for (const Case& c : cases) {
        // A copy, because the function takes the direction by reference and overwrites it, while
        // the table is const.
        int direction = c.direction;
        const QRect r = GuideTip::CalculatePopupBounds(c.target, c.size, c.bounds, direction);
        EXPECT_EQ(r, c.expected) << c.name;
        EXPECT_EQ(direction, c.written) << c.name << std::hex << " 0x" << direction;
        // The size is the distance between the edges, so r.width() would be one more than the size
        // asked for.
        EXPECT_EQ(r.right() - r.left(), c.size.width()) << c.name;
        EXPECT_EQ(r.bottom() - r.top(), c.size.height()) << c.name;
    }
}

// Both stacks of an orientation get the same page, and the spacer before them gets the offset. The
// offset plus the page's point (0, 27 or 55) must reach the target's middle. Near the right: 380 -
// 100 - 55 = 225. Narrow: 150 - 100 - 27 = 23. Past the end: the shared part 395 to 399 has its
// middle at 397, which gives 242.
TEST(GuideTip, ConfigureArrowPagesAndOffsets)
{
    GuideTip tip(nullptr);
    struct Case
    {
        const char* name;
        QRect target;
        QRect tip;
        Qt::Orientation orientation;
        int page;
        int offset;
    };
    const QRect wide = Edges(100, 100, 399, 249);
    const QRect tall = Edges(100, 100, 249, 399);
    const Case cases[] = {
        {"target near the left: arrow starts there", Edges(140, 90, 160, 110), wide, Qt::Vertical, 0, 50},
        {"target near the right: arrow ends there", Edges(370, 90, 390, 110), wide, Qt::Vertical, 2, 225},
        {"narrow balloon: centred", Edges(140, 90, 160, 110), Edges(100, 100, 199, 249), Qt::Vertical, 1, 23},
        {"target at the top of a tall balloon", Edges(90, 140, 110, 160), tall, Qt::Horizontal, 0, 50},
        {"target low on a tall balloon", Edges(90, 370, 110, 390), tall, Qt::Horizontal, 2, 225},
        {"target past the balloon's end: the facing part counts", Edges(395, 90, 420, 110), wide, Qt::Vertical, 2, 242},
    };
    for (const Case& c : cases) {
        tip.ConfigureArrow(c.target, c.tip, c.orientation);
        if (c.orientation == Qt::Vertical) {
            EXPECT_EQ(tip.stackedTopArrows->currentIndex(), c.page) << c.name;
            EXPECT_EQ(tip.stackedBottomArrows->currentIndex(), c.page) << c.name;
            EXPECT_EQ(tip.frameHorizontalPos->minimumWidth(), c.offset) << c.name;
        } else {
            EXPECT_EQ(tip.stackedLeftArrows->currentIndex(), c.page) << c.name;
            EXPECT_EQ(tip.stackedRightArrows->currentIndex(), c.page) << c.name;
            EXPECT_EQ(tip.frameVerticalPos->minimumHeight(), c.offset) << c.name;
        }
    }
}

// Follows one tip from showing to automatic hiding. The arrow strip for the chosen side is made a
// child of the tip, the other one has no parent, and the layout's top margin makes room for the
// strip.
TEST(GuideTip, ShowTipBelowPlacesTheTopArrowAtTheTarget)
{
    GuideTip tip(nullptr);
    const QRect target(600, 300, 120, 30);
    tip.ShowTip("<b>Hint</b> text", 0x110, target, 1);
    QCoreApplication::processEvents();
    ASSERT_TRUE(tip.isVisible());
    EXPECT_EQ(tip.labelContent->text(), "<b>Hint</b> text");
    // Below the target: the balloon's top edge (with its arrow strip) starts
    // at the target's grown bottom less the 11-pixel shadow.
    EXPECT_EQ(tip.geometry().top(), target.bottom() + 5 - 11);
    EXPECT_EQ(tip.frameVerticalArrows->parentWidget(), &tip);
    EXPECT_TRUE(tip.stackedTopArrows->isVisible());
    EXPECT_FALSE(tip.stackedBottomArrows->isVisible());
    EXPECT_EQ(tip.frameHorizontalArrows->parentWidget(), nullptr);
    EXPECT_EQ(tip.verticalLayout->contentsMargins(), QMargins(0, 43, 0, 0));
    // The arrow's tip (middle of the page-1 image, or its start on page 0)
    // lies over the target's middle.
    const int page = tip.stackedTopArrows->currentIndex();
    const int arrowLeft = tip.geometry().left() + tip.frameHorizontalPos->minimumWidth();
    const int tipX = page == 0 ? arrowLeft : page == 2 ? arrowLeft + 55 : arrowLeft + 27;
    EXPECT_NEAR(tipX, target.center().x(), 1);

    QSignalSpy closed(&tip, &GuideTip::Closed);
    // Hiding this way is not the user's close: Closed is not emitted. The text is cleared and the
    // strip taken out again, so the next ShowTip() starts from an empty tip.
    tip.AutoHideTriger();
    EXPECT_FALSE(tip.isVisible());
    EXPECT_EQ(closed.count(), 0);
    EXPECT_TRUE(tip.labelContent->text().isEmpty());
    EXPECT_EQ(tip.frameVerticalArrows->parentWidget(), nullptr);
}

// The middle digit is 0, so no side is named: neither strip is attached and the margins stay 0.
TEST(GuideTip, DirectionWithoutASideShowsNoArrow)
{
    GuideTip tip(nullptr);
    tip.ShowTip("x", 0x100, QRect(600, 300, 100, 20), 1);
    EXPECT_EQ(tip.frameVerticalArrows->parentWidget(), nullptr);
    EXPECT_EQ(tip.frameHorizontalArrows->parentWidget(), nullptr);
    EXPECT_EQ(tip.verticalLayout->contentsMargins(), QMargins(0, 0, 0, 0));
}

// The id passed to ShowTip() decides: a tip with id 0 disappears when another window becomes
// active, those with 1 and 2 stay. Closed is not emitted in either case.
TEST(GuideTip, PassingHintHidesWhenAnotherWindowIsActivated)
{
    for (int id : {0, 1, 2}) {
        QWidget other;
        other.setGeometry(100, 100, 200, 100);
        GuideTip tip(nullptr);
        QSignalSpy closed(&tip, &GuideTip::Closed);
        tip.ShowTip("hint", 0x110, QRect(600, 300, 100, 20), id);
        QCoreApplication::processEvents();
        ASSERT_TRUE(tip.isVisible()) << id;
        other.show();
        other.activateWindow();
        // Sets the active window within Qt as well, so the test does not depend on a window
        // manager granting the request above.
        QApplication::setActiveWindow(&other);
        QCoreApplication::processEvents();
        EXPECT_EQ(tip.isVisible(), id != 0) << id;
        EXPECT_EQ(closed.count(), 0) << id;
    }
}

// The close button is the path that does emit Closed, once and with the id given to ShowTip(), so
// a receiver can tell which hint was dismissed.
TEST(GuideTip, CloseButtonEmitsClosedWithTheId)
{
    GuideTip tip(nullptr);
    QSignalSpy closed(&tip, &GuideTip::Closed);
    tip.ShowTip("tour step", 0x121, QRect(600, 500, 100, 20), 2);
    QCoreApplication::processEvents();
    QTest::mouseClick(tip.toolButton, Qt::LeftButton);
    ASSERT_EQ(closed.count(), 1);
    EXPECT_EQ(closed.at(0).at(0).toInt(), 2);
    EXPECT_FALSE(tip.isVisible());
}

// The overload taking a widget has to map the child's rectangle through its parent. The child's
// own y of 40 would put the tip 150 pixels too high; mapped, its top is 209 + 5 - 11 = 203.
TEST(GuideTip, WidgetTargetIsMappedToGlobalCoordinates)
{
    QWidget host;
    host.setGeometry(200, 150, 400, 300);
    QWidget child(&host);
    child.setGeometry(50, 40, 100, 20);
    host.show();
    // Lets the host settle at its position before the child is mapped to global coordinates.
    QCoreApplication::processEvents();
    GuideTip tip(nullptr);
    tip.ShowTip("x", 0x110, &child, 1);
    // Below the child, whose global bottom is 150 + 40 + 19.
    EXPECT_EQ(tip.geometry().top(), 150 + 40 + 19 + 5 - 11);
}
