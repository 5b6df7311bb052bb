// The guide tip on a desktop of two monitors: the balloon keeps to the
// screen under its target's centre, whichever that is.
#include <QGuiApplication>
#include <QScreen>
#include <QStackedWidget>
#include <gtest/gtest.h>

#include "guidetip.h"

namespace
{
// The primary screen the test setup must provide; its last column is 1439 and its last row 877.
const QRect kScreen(0, 0, 1440, 878);
}  // namespace

// Needs two screens side by side and stops at once if the setup differs. The tips are shown for
// real, and their geometry is checked against the target's screen.
TEST(GuideTipTwoScreens, StaysOnTheScreenUnderTheTargetCentre)
{
    ASSERT_EQ(QGuiApplication::screens().size(), 2);
    const QRect primary = QGuiApplication::primaryScreen()->geometry();
    ASSERT_EQ(primary, kScreen);
    // x = 1440 is the first column past the primary screen. The second one spans columns 1440 to
    // 2719 and rows 0 to 1023.
    const QRect second = QGuiApplication::screenAt(QPoint(1440, 0))->geometry();
    ASSERT_EQ(second, QRect(1440, 0, 1280, 1024));
    struct Case
    {
        const char* name;
        QRect target;
        int direction;
        QRect screen;
        bool below;
    };
    // In the second case the target's bottom is 899, past the primary's last row 877 but with room
    // left above 1023, so the tip must stay below instead of flipping.
    const Case cases[] = {
        {"below, on the second screen", QRect(1700, 300, 120, 30), 0x110, second, true},
        {"below, low on the second screen where the primary has ended", QRect(2000, 880, 100, 20), 0x110, second,
         true},
        {"above at the second screen's right edge slides left", QRect(2690, 600, 20, 20), 0x121, second, false},
        {"above near the second screen's left edge", QRect(1445, 600, 20, 20), 0x121, second, false},
        {"the primary screen's right edge still bounds a tip there", QRect(1400, 300, 20, 20), 0x110, primary, true},
    };
    for (const Case& c : cases) {
        GuideTip tip(nullptr);
        tip.ShowTip("A hint that is <b>wide enough</b> to need room on either side", c.direction, c.target, 1);
        QCoreApplication::processEvents();
        ASSERT_TRUE(tip.isVisible()) << c.name;
        // The balloon without its 11-pixel shadow lies on the target's screen.
        const QRect body = tip.geometry().adjusted(11, 11, -11, -11);
        EXPECT_TRUE(c.screen.contains(body)) << c.name;
        if (c.below) {
            EXPECT_EQ(tip.geometry().top(), c.target.bottom() + 5 - 11) << c.name;
            EXPECT_TRUE(tip.stackedTopArrows->isVisible()) << c.name;
        } else {
            // For a target top of 600 the window's bottom is 600 - 5 + 11 = 606: a gap of 5, with
            // the shadow reaching back over the target.
            EXPECT_EQ(tip.geometry().bottom(), c.target.top() - 5 + 11) << c.name;
            EXPECT_TRUE(tip.stackedBottomArrows->isVisible()) << c.name;
        }
        // The arrow's tip points at the target's middle.
        QStackedWidget* arrows = c.below ? tip.stackedTopArrows : tip.stackedBottomArrows;
        const int page = arrows->currentIndex();
        const int arrowLeft = tip.geometry().left() + tip.frameHorizontalPos->minimumWidth();
        // The point sits at the start of the arrow on page 0, 27 pixels in on page 1 and 55 pixels
        // in on page 2.
        const int tipX = page == 0 ? arrowLeft : page == 2 ? arrowLeft + 55 : arrowLeft + 27;
        // One pixel of tolerance covers the rounding when widths are halved.
        EXPECT_NEAR(tipX, c.target.center().x(), 1) << c.name;
    }
}
