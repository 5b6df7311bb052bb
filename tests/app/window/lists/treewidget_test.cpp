// The hover tree: hover row and index signals, the actions widget's place,
// the wheel, removal and re-sorting, tool tips, drags and their data.
#include <QCursor>
#include <QKeyEvent>
#include <QMimeData>
#include <QScrollBar>
#include <QTimer>
#include <QToolTip>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

#include "ctabwidget.h"
#include "ctreewidget.h"
#include "itemdelegatekit.h"
#include "listkit.h"
#include "qtprinters.h"

namespace
{
// A tree that can start a drag from a test and notes what holds at the moment the drag asks for
// its data. That moment lies inside startDrag(), where the test itself has no control.
class TestTree : public CTreeWidget
{
public:
    using CTreeWidget::startDrag;
    // startDrag asks for the data before its drag runs.
    QMimeData* mimeData(const QList<QTreeWidgetItem*>& items) const override
    {
        // Overwritten by every request for data, also one outside a drag, so a test must read it
        // before it asks the model for data again.
        flagSeenByDrag = IsDragStarted();
        // What the share and inbox painters fill a selected row with now.
        QStyleOptionViewItem option;
        option.widget = this;
        option.state = QStyle::State_Selected;
        liftedAlpha = ItemDelegateKit::RowBrush(option, Qt::white, Qt::white, true).color().alpha();
        return CTreeWidget::mimeData(items);
    }
    // Both notes are mutable because mimeData() is const.
    mutable bool flagSeenByDrag = false;
    // -1 means that no data was asked for yet, as a real alpha lies between 0 and 255.
    mutable int liftedAlpha = -1;
};

// A shown tree with fixed measures, so tests can use plain pixel numbers: rows 40 high in a 300 by
// 100 window.
struct Tree
{
    Tree(int rows = 3, int columns = 1)
    {
        tree.setColumnCount(columns);
        tree.setHeaderHidden(true);
        tree.setFrameShape(QFrame::NoFrame);
        // Without header, frame, branch indent and scroll bars the rows span the full 300 pixels
        // and the first one starts at y 0.
        tree.setRootIsDecorated(false);
        tree.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        tree.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        for (int i = 0; i < rows; ++i) {
            auto* item = new QTreeWidgetItem(QStringList{QString("row %1").arg(i), "second"});
            // Three rows need 120 pixels and ten need 400, more than the 100 shown; two need 80
            // and leave free space below.
            item->setSizeHint(0, QSize(20, 40));
            tree.addTopLevelItem(item);
        }
        if (columns == 2) {
            // Puts the column border at x 150, so x 20 and x 200 lie in different columns.
            tree.setColumnWidth(0, 150);
        }
        actions = new QWidget;
        // Fixes the width that the position checks count on.
        actions->setMinimumWidth(45);
        tree.SetHoverItemWidget(actions);
        // Away from the pointer, so only the test's events hover.
        QCursor::setPos(0, 0);
        tree.setGeometry(500, 400, 300, 100);
        tree.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&tree));
        // Drops any hover that showing the window may have caused, so each test starts with none.
        HoverLeave(&tree);
    }
    TestTree tree;
    // Not deleted here: SetHoverItemWidget() puts it under the tree's viewport, which destroys it.
    QWidget* actions;
};

// Takes the item out of a recorded signal argument; a signal sent with no item gives null.
QTreeWidgetItem* Item(const QVariant& value)
{
    return value.value<QTreeWidgetItem*>();
}
}  // namespace

TEST(TreeWidget, RowChangeEmitsIndexThenItemOnceNewFirst)
{
    Tree t;
    QList<QString> order;
    // These two handlers record the order between the signals, which separate spies cannot show.
    QObject::connect(&t.tree, &CTreeWidget::HoverIndexChanged, [&] { order << "index"; });
    QObject::connect(&t.tree, &CTreeWidget::HoverItemChanged, [&] { order << "item"; });
    QSignalSpy items(&t.tree, &CTreeWidget::HoverItemChanged);
    QSignalSpy indexes(&t.tree, &CTreeWidget::HoverIndexChanged);

    HoverAt(&t.tree, RowCenter(&t.tree, 0));
    HoverAt(&t.tree, RowCenter(&t.tree, 0) + QPoint(3, 2));  // same cell: nothing
    HoverAt(&t.tree, RowCenter(&t.tree, 1));
    // Three moves give four entries, as the second stays in the same cell and adds none.
    EXPECT_EQ(order, QList<QString>({"index", "item", "index", "item"}));
    ASSERT_EQ(items.size(), 2);
    // Each signal carries the new value first and the previous one second.
    EXPECT_EQ(Item(items[1][0]), t.tree.topLevelItem(1));
    EXPECT_EQ(Item(items[1][1]), t.tree.topLevelItem(0));
    EXPECT_EQ(indexes[1][0].toModelIndex().row(), 1);
    EXPECT_EQ(indexes[1][1].toModelIndex().row(), 0);
    EXPECT_EQ(t.tree.GetHoverItem(), t.tree.topLevelItem(1));
}

TEST(TreeWidget, ColumnChangeEmitsOnlyTheIndexSignal)
{
    Tree t(2, 2);
    QSignalSpy items(&t.tree, &CTreeWidget::HoverItemChanged);
    QSignalSpy indexes(&t.tree, &CTreeWidget::HoverIndexChanged);
    const int y = RowCenter(&t.tree, 0).y();
    // Entering the row emits both signals. The move to x 200 changes only the column, so the
    // totals are two index signals and one item signal.
    HoverAt(&t.tree, QPoint(20, y));
    HoverAt(&t.tree, QPoint(200, y));
    EXPECT_EQ(indexes.size(), 2);
    EXPECT_EQ(items.size(), 1);
    EXPECT_EQ(t.tree.GetHoverIndex().column(), 1);
}

TEST(TreeWidget, ActionsWidgetSitsAtTheRowEndAndHidesOnLeave)
{
    Tree t;
    EXPECT_EQ(t.actions->parentWidget(), t.tree.viewport());
    EXPECT_FALSE(t.actions->isVisible());
    HoverAt(&t.tree, RowCenter(&t.tree, 1));
    const QRect row = t.tree.visualItemRect(t.tree.topLevelItem(1));
    ASSERT_EQ(row.right(), 299);
    EXPECT_TRUE(t.actions->isVisible());
    // The widget is 45 wide and leaves one pixel free before the row's right edge at 299, so it
    // covers 254 to 298.
    EXPECT_EQ(t.actions->geometry().left(), 254);
    EXPECT_EQ(t.actions->geometry().right(), 298);
    EXPECT_EQ(t.actions->geometry().top(), row.top());
    EXPECT_EQ(t.actions->geometry().bottom(), row.bottom());

    // Created after the hover, so it counts only what leaving emits.
    QSignalSpy items(&t.tree, &CTreeWidget::HoverItemChanged);
    HoverLeave(&t.tree);
    ASSERT_EQ(items.size(), 1);
    EXPECT_EQ(Item(items[0][0]), nullptr);
    EXPECT_EQ(Item(items[0][1]), t.tree.topLevelItem(1));
    EXPECT_FALSE(t.actions->isVisible());
    EXPECT_EQ(t.tree.GetHoverItem(), nullptr);
}

TEST(TreeWidget, WheelMovesTheHoverRowWithTheContent)
{
    // Ten rows overflow the window, otherwise the wheel could not scroll.
    Tree t(10);
    const QPoint rest = RowCenter(&t.tree, 0);
    HoverAt(&t.tree, rest);
    ASSERT_EQ(t.tree.GetHoverItem(), t.tree.topLevelItem(0));
    // One wheel step down. The pointer stays where it is, so the hovered row must change because
    // the content moves beneath it.
    WheelAt(&t.tree, rest, -120);
    ASSERT_GT(t.tree.verticalScrollBar()->value(), 0);
    QTreeWidgetItem* under = t.tree.itemAt(rest);
    EXPECT_NE(under, t.tree.topLevelItem(0));
    EXPECT_EQ(t.tree.GetHoverItem(), under);
    // The widget's place is checked only after pending events have run, while the hovered row is
    // right at once.
    QApplication::processEvents();
    EXPECT_EQ(t.actions->geometry().top(), t.tree.visualItemRect(under).top());
}

TEST(TreeWidget, RemovingOrTakingTheHoveredRowClearsHoverFirst)
{
    Tree t;
    HoverAt(&t.tree, RowCenter(&t.tree, 1));
    QTreeWidgetItem* hovered = t.tree.topLevelItem(1);
    // Another row goes: the hover stays.
    delete t.tree.takeTopLevelItem(2);
    EXPECT_EQ(t.tree.GetHoverItem(), hovered);

    QTreeWidgetItem* seenPrevious = nullptr;
    bool stillInTree = false;
    // Runs while the row is being taken out. Finding the previous item still in the tree proves
    // that receivers can use it before it goes.
    QObject::connect(&t.tree, &CTreeWidget::HoverItemChanged, [&](QTreeWidgetItem*, QTreeWidgetItem* previous) {
        seenPrevious = previous;
        stillInTree = t.tree.indexOfTopLevelItem(previous) >= 0;
    });
    QTreeWidgetItem* taken = t.tree.takeTopLevelItem(1);  // as a re-sort does
    EXPECT_EQ(seenPrevious, hovered);
    EXPECT_TRUE(stillInTree);
    EXPECT_EQ(t.tree.GetHoverItem(), nullptr);
    EXPECT_FALSE(t.tree.GetHoverIndex().isValid());
    EXPECT_FALSE(t.actions->isVisible());
    // A taken item no longer belongs to the tree, so the test deletes it.
    delete taken;

    // A new hover, so that clear() has one to drop. clear() deletes the items, and a kept pointer
    // would dangle.
    HoverAt(&t.tree, RowCenter(&t.tree, 0));
    t.tree.clear();  // a model reset
    EXPECT_EQ(t.tree.GetHoverItem(), nullptr);
}

TEST(TreeWidget, PrepareToolTipComesBeforeTheTip)
{
    Tree t(2);
    QSignalSpy spy(&t.tree, &CTreeWidget::PrepareToolTip);
    // Sets the text only when the signal arrives, so the tip can show it only if the signal comes
    // before the text is read.
    QObject::connect(&t.tree, &CTreeWidget::PrepareToolTip,
                     [](QTreeWidgetItem* item, int) { item->setData(0, Qt::ToolTipRole, "prepared tip"); });
    ToolTipAt(&t.tree, RowCenter(&t.tree, 1));
    ASSERT_EQ(spy.size(), 1);
    EXPECT_EQ(Item(spy[0][0]), t.tree.topLevelItem(1));
    EXPECT_EQ(spy[0][1].toInt(), 0);
    EXPECT_TRUE(WaitUntil([] { return QToolTip::isVisible(); }, 30000));
    EXPECT_EQ(QToolTip::text(), "prepared tip");
    // Below the rows: no item, no signal.
    ToolTipAt(&t.tree, QPoint(10, 99));
    // Two rows of 40 end at y 79, so y 99 hits none.
    EXPECT_EQ(spy.size(), 1);
}

TEST(TreeWidget, DragFlagOnlyInsideStartDragAndDataCarriesIdsOnly)
{
    Tree t;
    t.tree.setSelectionMode(QAbstractItemView::SingleSelection);
    t.tree.setDragEnabled(true);
    const QUuid id = QUuid::createUuid();
    // A known number under the role, so that its bytes can be searched for in the payload.
    t.tree.topLevelItem(0)->setData(0, Qt::UserRole, QVariant::fromValue<qulonglong>(0x1234));
    t.tree.topLevelItem(0)->setData(0, CTreeWidget::DragKindRole, "share");
    t.tree.topLevelItem(0)->setData(0, CTreeWidget::DragIdRole, id);
    // startDrag() takes the selected rows, so without a selection no data would be asked for.
    t.tree.topLevelItem(0)->setSelected(true);
    EXPECT_FALSE(t.tree.IsDragStarted());

    // The drag's own loop ends at once when the platform has no drag; an
    // Escape ends it where it has one. The timer goes with the tree, so that
    // it cannot fire into a later test.
    QTimer::singleShot(200, &t.tree, [&] {
        QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
        QApplication::sendEvent(&t.tree, &escape);
    });
    // Returns only once the drag is over, so the flag must be set inside the call and reset after
    // it.
    t.tree.startDrag(Qt::LinkAction);
    EXPECT_TRUE(t.tree.flagSeenByDrag);
    // While the flag is set a selected row is painted half transparent, 128 of 255.
    EXPECT_EQ(t.tree.liftedAlpha, 128);
    EXPECT_FALSE(t.tree.IsDragStarted());

    // The model creates this object for the caller. Payload and rows are copied out before it is
    // deleted.
    QMimeData* data = t.tree.model()->mimeData({t.tree.model()->index(0, 0)});
    const QByteArray payload = data->data(CTreeWidget::RowsMimeType);
    const QList<CTreeWidget::DraggedRow> rows = CTreeWidget::DraggedRows(data);
    EXPECT_EQ(data->formats(), QStringList{CTreeWidget::RowsMimeType});
    delete data;
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows[0].kind, "share");
    EXPECT_EQ(rows[0].id, id);
    // No address travels in the data.
    EXPECT_FALSE(payload.contains(QByteArray::fromHex("0000000000001234")));

    // Data with another token (another process) gives no rows.
    QByteArray forged = payload;
    // Byte 5 lies in the token, which takes the 16 bytes after the first 4. XOR with a nonzero
    // value is sure to change it, whatever the token is.
    forged[5] = char(forged[5] ^ 0x5a);
    QMimeData other;
    other.setData(CTreeWidget::RowsMimeType, forged);
    EXPECT_TRUE(CTreeWidget::DraggedRows(&other).isEmpty());
    // A count larger than the data holds stops at its end.
    QByteArray lying = payload;
    // The count follows the token at byte 20 with its high byte first, so byte 23 is its lowest.
    // 0x7f there claims 127 rows where the data has one.
    lying[4 + 16 + 3] = char(0x7f);
    other.setData(CTreeWidget::RowsMimeType, lying);
    EXPECT_LE(CTreeWidget::DraggedRows(&other).size(), 1);
}

TEST(TreeWidget, TabWidgetIsATabWidgetOfItsOwnClass)
{
    CTabWidget tabs;
    // The class needs its own meta object for this; without one the name of its Qt base class
    // would be reported.
    EXPECT_STREQ(tabs.metaObject()->className(), "CTabWidget");
    EXPECT_EQ(tabs.count(), 0);
}
