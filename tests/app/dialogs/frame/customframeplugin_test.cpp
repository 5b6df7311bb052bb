// The frame plug-in on a real frameless window (the dialog pattern, shadow
// margins 13, 9, 13, 17): hit zones, cursors, dragging with real mouse
// events, clamping, maximise and restore.
#include <QApplication>
#include <QLayout>
#include <QMouseEvent>
#include <QScreen>
#include <QTest>
#include <QToolButton>
#include <gtest/gtest.h>

#include "customframeplugin.h"
#include "dialogtemplate.h"
#include "frametestutil.h"

namespace
{
class FrameTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        qputenv("DROVANA_NO_SHADOW", "0");
        dialog = std::make_unique<DialogTemplate>();
        dialog->setMinimumSize(300, 200);
        dialog->setGeometry(100, 100, 400, 300);
        dialog->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog.get()));
        QCoreApplication::processEvents();
        plugin = dialog->FramePlugin();
    }
    void TearDown() override { qunsetenv("DROVANA_NO_SHADOW"); }

    // The visible frame inside the shadow, in host coordinates.
    static constexpr int L = 13, T = 9, R = 400 - 1 - 13, B = 300 - 1 - 17;

    std::unique_ptr<DialogTemplate> dialog;
    CustomFramePlugin* plugin = nullptr;
};
}  // namespace

TEST_F(FrameTest, HitZonesAndCursors)
{
    struct Case
    {
        QPoint pos;
        int zone;
        Qt::CursorShape cursor;
    };
    const Case cases[] = {
        {{L - 3, 150}, 1, Qt::SizeHorCursor},        // 3 px into the shadow: still the band
        {{L - 4, 150}, 0, Qt::ArrowCursor},          // 4 px: outside
        {{L + 3, 150}, 1, Qt::SizeHorCursor},
        {{R + 3, 150}, 5, Qt::SizeHorCursor},
        {{R + 4, 150}, 0, Qt::ArrowCursor},
        {{150, T}, 3, Qt::SizeVerCursor},
        {{150, T + 3}, 3, Qt::SizeVerCursor},
        {{150, T + 4}, 9, Qt::ArrowCursor},          // caption strip from T+4 ...
        {{150, T + 99}, 9, Qt::ArrowCursor},         // ... to T+99
        {{150, T + 100}, 0, Qt::ArrowCursor},
        {{L + 4, T + 4}, 9, Qt::ArrowCursor},
        {{L, T}, 2, Qt::SizeFDiagCursor},
        {{R, T}, 4, Qt::SizeBDiagCursor},
        {{L, B}, 8, Qt::SizeBDiagCursor},
        {{R, B}, 6, Qt::SizeFDiagCursor},
        {{150, B}, 7, Qt::SizeVerCursor},
        {{150, B + 3}, 7, Qt::SizeVerCursor},
        {{R - 16, B - 16}, 6, Qt::SizeFDiagCursor},  // the 16 x 16 grip, well inside the band
        {{R - 1, B - 16}, 6, Qt::SizeFDiagCursor},
        {{R - 17, B - 16}, 0, Qt::ArrowCursor},
        {{200, 150}, 0, Qt::ArrowCursor},
    };
    for (const Case& c : cases) {
        dialog->setCursor(Qt::WaitCursor);
        plugin->UpdateCursor(c.pos);
        EXPECT_EQ(plugin->HitZone(), c.zone) << c.pos.x() << "," << c.pos.y();
        EXPECT_EQ(dialog->cursor().shape(), c.cursor) << c.pos.x() << "," << c.pos.y();
    }

    // A caption button is never part of the frame, even inside the strip.
    QToolButton* close = dialog->Caption->CloseButton();
    const QPoint onButton = close->mapTo(dialog.get(), close->rect().center());
    ASSERT_GE(onButton.y(), T + 4);
    plugin->UpdateCursor(onButton);
    EXPECT_EQ(plugin->HitZone(), 0);
}

TEST_F(FrameTest, NoCursorChangeWhenNotResizableOrExpanded)
{
    plugin->SetResizable(false);
    dialog->setCursor(Qt::WaitCursor);
    plugin->UpdateCursor({L, 150});
    EXPECT_EQ(plugin->HitZone(), 1);  // computed all the same
    EXPECT_EQ(dialog->cursor().shape(), Qt::WaitCursor);

    plugin->SetResizable(true);
    dialog->DoMaximizeRestore();
    ASSERT_TRUE(plugin->IsExpanded());
    dialog->setCursor(Qt::WaitCursor);
    plugin->UpdateCursor({2, 150});  // expanded: the margins count as 0
    EXPECT_EQ(plugin->HitZone(), 1);
    EXPECT_EQ(dialog->cursor().shape(), Qt::WaitCursor);
}

TEST_F(FrameTest, CaptionDragMovesByExactlyThePointerTravel)
{
    RealMouse mouse(dialog.get());
    const QPoint start = dialog->mapToGlobal(QPoint(200, 20));
    mouse.Move(start);
    ASSERT_EQ(plugin->HitZone(), 9);
    mouse.Press(start);
    ASSERT_EQ(QApplication::mouseButtons(), Qt::LeftButton);
    mouse.Move(start + QPoint(20, 10));
    mouse.Move(start + QPoint(50, 30));
    EXPECT_EQ(dialog->pos(), QPoint(150, 130));
    mouse.Release(start + QPoint(50, 30));
    EXPECT_FALSE(plugin->IsDragging());
    EXPECT_EQ(dialog->geometry(), QRect(150, 130, 400, 300));
}

TEST_F(FrameTest, NotResizableStillMovesButDoesNotResize)
{
    plugin->SetResizable(false);
    RealMouse mouse(dialog.get());
    const QPoint edge = dialog->mapToGlobal(QPoint(L, 150));
    mouse.Move(edge);
    mouse.Press(edge);
    mouse.Move(edge + QPoint(-40, 0));
    mouse.Release(edge + QPoint(-40, 0));
    EXPECT_EQ(dialog->geometry(), QRect(100, 100, 400, 300));

    const QPoint caption = dialog->mapToGlobal(QPoint(200, 20));
    mouse.Move(caption);
    mouse.Press(caption);
    mouse.Move(caption + QPoint(-30, 15));
    mouse.Release(caption + QPoint(-30, 15));
    EXPECT_EQ(dialog->geometry(), QRect(70, 115, 400, 300));
}

TEST_F(FrameTest, LeftEdgePastMinimumWidthKeepsTheRightEdge)
{
    RealMouse mouse(dialog.get());
    const QPoint edge = dialog->mapToGlobal(QPoint(L, 150));
    mouse.Move(edge);
    ASSERT_EQ(plugin->HitZone(), 1);
    mouse.Press(edge);
    mouse.Move(edge + QPoint(60, 0));
    EXPECT_EQ(dialog->geometry(), QRect(160, 100, 340, 300));
    mouse.Move(edge + QPoint(250, 0));  // would leave 150 px, below the minimum 300
    EXPECT_EQ(dialog->width(), 300);
    EXPECT_EQ(dialog->geometry().right(), 499);
    mouse.Release(edge + QPoint(250, 0));
    EXPECT_EQ(dialog->geometry(), QRect(200, 100, 300, 300));
}

TEST_F(FrameTest, MoveWithNoButtonHeldEndsTheDrag)
{
    RealMouse mouse(dialog.get());
    const QPoint start = dialog->mapToGlobal(QPoint(200, 20));
    mouse.Move(start);
    // A press whose release then happened outside the application: the
    // application's button state says no button is held.
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(200, 20), QPointF(start), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QApplication::sendEvent(dialog.get(), &press);
    ASSERT_TRUE(plugin->IsDragging());
    ASSERT_EQ(QApplication::mouseButtons(), Qt::NoButton);
    mouse.MoveWithoutButton(start + QPoint(40, 40));
    EXPECT_FALSE(plugin->IsDragging());
    EXPECT_EQ(dialog->pos(), QPoint(100, 100));
    mouse.MoveWithoutButton(start + QPoint(80, 80));
    EXPECT_EQ(dialog->pos(), QPoint(100, 100));
}

TEST_F(FrameTest, ReleasedAboveTheAvailableAreaPutsTheVisibleTopAtItsTop)
{
    const QRect available = dialog->screen()->availableGeometry();
    RealMouse mouse(dialog.get());
    const QPoint start = dialog->mapToGlobal(QPoint(200, 20));
    mouse.Move(start);
    mouse.Press(start);
    // The pointer is held to the available area: the window stops where the
    // pointer meets its top edge.
    mouse.Move(QPoint(start.x(), available.top() - 50));
    EXPECT_EQ(dialog->y(), available.top() - 20);
    mouse.Release(QPoint(start.x(), available.top() - 50));
    EXPECT_EQ(dialog->y() + T, available.top());
    EXPECT_EQ(dialog->height(), 300);
}

TEST_F(FrameTest, ClampKeepsEveryEdgeOnTheDesktop)
{
    const QRect a = dialog->screen()->availableGeometry();
    // Far right: the left edge stops 4 px plus the right margin short of the
    // available area's right edge.
    dialog->setGeometry(a.right() - 10, 200, 400, 300);
    plugin->AdjustWidgetGeometry();
    EXPECT_EQ(dialog->geometry().left(), a.right() - 4 - 13);
    // Far left: the right edge stays 4 px plus the left margin inside.
    dialog->setGeometry(a.left() - 395, 200, 400, 300);
    plugin->AdjustWidgetGeometry();
    EXPECT_EQ(dialog->geometry().right(), a.left() + 4 + 13);
    // Far down: the top edge stops 4 px plus the bottom margin short.
    dialog->setGeometry(200, a.bottom() - 2, 400, 300);
    plugin->AdjustWidgetGeometry();
    EXPECT_EQ(dialog->geometry().top(), a.bottom() - 4 - 17);
}

TEST_F(FrameTest, MaximiseFillsTheAvailableAreaAndRestoreGivesItBack)
{
    const QString shadow = dialog->frameShadow->styleSheet();
    ASSERT_FALSE(shadow.isEmpty());
    dialog->DoMaximizeRestore();
    EXPECT_TRUE(plugin->IsExpanded());
    EXPECT_EQ(dialog->geometry(), dialog->screen()->availableGeometry());
    EXPECT_TRUE(dialog->frameShadow->styleSheet().isEmpty());
    EXPECT_FALSE(dialog->Caption->MaximizeButton()->isVisible());
    EXPECT_TRUE(dialog->Caption->RestoreButton()->isVisible());

    // Presses are refused while expanded.
    RealMouse mouse(dialog.get());
    const QPoint caption = dialog->mapToGlobal(QPoint(200, 20));
    mouse.Move(caption);
    mouse.Press(caption);
    EXPECT_FALSE(plugin->IsDragging());
    mouse.Release(caption);

    QTest::mouseClick(dialog->Caption->RestoreButton(), Qt::LeftButton);
    EXPECT_FALSE(plugin->IsExpanded());
    EXPECT_EQ(dialog->geometry(), QRect(100, 100, 400, 300));
    EXPECT_EQ(dialog->frameShadow->styleSheet(), shadow);
    EXPECT_TRUE(dialog->Caption->MaximizeButton()->isVisible());
    EXPECT_FALSE(dialog->Caption->RestoreButton()->isVisible());
}

TEST_F(FrameTest, DoubleClickOnTheStripTogglesButNotOnACaptionButton)
{
    auto* extra = new QToolButton(dialog->Caption->ContainerWidget());
    extra->setText("Extra");
    dialog->Caption->ContainerWidget()->layout()->addWidget(extra);
    extra->show();
    QCoreApplication::processEvents();

    RealMouse mouse(dialog.get());
    const QPoint onButton = extra->mapToGlobal(extra->rect().center());
    mouse.Move(onButton);
    mouse.DoubleClick(onButton);
    EXPECT_FALSE(plugin->IsExpanded());

    const QPoint strip = dialog->mapToGlobal(QPoint(60, 60));
    mouse.Move(strip);
    ASSERT_EQ(plugin->HitZone(), 9);
    mouse.DoubleClick(strip);
    EXPECT_TRUE(plugin->IsExpanded());
    const QPoint stripExpanded = dialog->mapToGlobal(QPoint(60, 60));
    mouse.Move(stripExpanded);
    mouse.DoubleClick(stripExpanded);
    EXPECT_FALSE(plugin->IsExpanded());
    EXPECT_EQ(dialog->geometry(), QRect(100, 100, 400, 300));
}

TEST(FramelessLook, NoShadowModeDropsTranslucencyShadowAndMargins)
{
    qputenv("DROVANA_NO_SHADOW", "1");
    DialogTemplate plain;
    qputenv("DROVANA_NO_SHADOW", "0");
    DialogTemplate shadowed;
    qunsetenv("DROVANA_NO_SHADOW");

    // Without the shadow the frame keeps only a one-pixel edge.
    const QString edge = plain.frameShadow->styleSheet();
    EXPECT_FALSE(plain.testAttribute(Qt::WA_TranslucentBackground));
    EXPECT_TRUE(edge.contains("border: 1px solid")) << edge.toStdString();
    EXPECT_FALSE(edge.contains("border-image")) << edge.toStdString();
    EXPECT_TRUE(shadowed.testAttribute(Qt::WA_TranslucentBackground));
    EXPECT_TRUE(shadowed.frameShadow->styleSheet().contains("border-image"));

    // Margins 0: the very edge of the window is the band.
    plain.resize(400, 300);
    plain.FramePlugin()->UpdateCursor({1, 150});
    EXPECT_EQ(plain.FramePlugin()->HitZone(), 1);
    shadowed.resize(400, 300);
    shadowed.FramePlugin()->UpdateCursor({1, 150});
    EXPECT_EQ(shadowed.FramePlugin()->HitZone(), 0);

    // The saved sheet is the edge: maximising drops it, restoring brings the
    // edge back and no shadow.
    plain.DoMaximizeRestore();
    EXPECT_TRUE(plain.frameShadow->styleSheet().isEmpty());
    plain.DoMaximizeRestore();
    EXPECT_EQ(plain.frameShadow->styleSheet(), edge);
}
