/*
 * Keeps the rows of a tree in the chosen order and shows that order on a sort button. Bind comes
 * first, as the menu, sort and row methods use both pointers unchecked. ApplySort stores the
 * choice and calls the page's refill, which can pass its rows to Fill; Insert places later rows by
 * the stored order. The static methods tie a row to its object through item data and need no
 * binding.
 */
#include "listpage.h"

#include <QAction>
#include <QMenu>
#include <QToolButton>

#include "ctreewidget.h"

ListPage::ListPage(bool arrows, int criterion, Qt::SortOrder order)
    : arrows(arrows)
    , criterion(criterion)
    , order(order)
{
    if (arrows) {
        upArrow = QIcon(":/MainIcon/SortUpArrow");
        downArrow = QIcon(":/MainIcon/SortDownArrow");
    }
}

void ListPage::Bind(CTreeWidget* pageTree, QToolButton* pageSortButton)
{
    tree = pageTree;
    sortButton = pageSortButton;
}

void ListPage::BuildSortMenu(QWidget* page, const QList<QAction*>& menuOrder, const QList<QAction*>& byCriterion)
{
    auto* menu = new QMenu(page);
    for (QAction* action : menuOrder) {
        if (action)
            menu->addAction(action);
        else
            menu->addSeparator();
    }
    actions = byCriterion;
    sortButton->setMenu(menu);
}

void ListPage::ApplySort(int newCriterion, Qt::SortOrder newOrder, const std::function<void()>& refill)
{
    // Done before `criterion` is overwritten; a criterion outside the list, as before
    // BuildSortMenu, has no icon to clear.
    if (criterion >= 0 && criterion < actions.size())
        actions[criterion]->setIcon(QIcon());
    criterion = newCriterion;
    order = newOrder;
    // Runs after both fields are stored, so a refill that reads them sees the new order.
    refill();
    if (criterion < 0 || criterion >= actions.size())
        return;
    QAction* action = actions[criterion];
    if (arrows)
        action->setIcon(order == Qt::AscendingOrder ? upArrow : downArrow);
    sortButton->setText(action->text());
    if (arrows)
        sortButton->setIcon(action->icon());
}

Qt::SortOrder ListPage::ToggledOrder(int newCriterion) const
{
    // With criterion 2 ascending, choosing 2 gives descending, and choosing 2 again gives
    // ascending.
    return newCriterion == criterion && order == Qt::AscendingOrder ? Qt::DescendingOrder : Qt::AscendingOrder;
}

void ListPage::Fill(const QList<QTreeWidgetItem*>& items, bool reverse)
{
    // clear() would delete the rows while their objects still point to them. Going from the end
    // keeps the remaining indexes valid.
    for (int i = tree->topLevelItemCount() - 1; i >= 0; --i)
        tree->takeTopLevelItem(i);
    QList<QTreeWidgetItem*> ordered = items;
    if (reverse)
        std::reverse(ordered.begin(), ordered.end());
    tree->addTopLevelItems(ordered);
}

void ListPage::Insert(QTreeWidgetItem* item)
{
    if (order == Qt::DescendingOrder)
        tree->insertTopLevelItem(0, item);
    else
        tree->addTopLevelItem(item);
}

void ListPage::Remove(QTreeWidgetItem*& item)
{
    if (!item)
        return;
    // The caller's pointer is cleared first, so code that runs during the removal does not reach a
    // dying row.
    QTreeWidgetItem* row = item;
    item = nullptr;
    const int index = tree->indexOfTopLevelItem(row);
    // A row that a refill left out has index -1; it is still deleted below.
    if (index >= 0)
        tree->takeTopLevelItem(index);
    delete row;
}

QRect ListPage::GlobalRect(QTreeWidgetItem* item) const
{
    if (!item || !item->treeWidget())
        return QRect();
    const QRect rect = tree->visualItemRect(item);
    return QRect(tree->viewport()->mapToGlobal(rect.topLeft()), tree->viewport()->mapToGlobal(rect.bottomRight()));
}

void ListPage::UpdateColumn(QTreeWidgetItem* item, int column) const
{
    // Rows outside the tree have no cell to repaint.
    if (item && item->treeWidget() == tree)
        tree->update(tree->indexFromItem(item, column));
}

void ListPage::UpdateRow(QTreeWidgetItem* item) const
{
    if (item && item->treeWidget() == tree)
        tree->viewport()->update(tree->visualItemRect(item));
}

void ListPage::SetDragIdentity(QTreeWidgetItem* item, const QString& kind, const QUuid& id)
{
    item->setData(0, CTreeWidget::DragKindRole, kind);
    item->setData(0, CTreeWidget::DragIdRole, id);
}

quint64 ListPage::Address(const QTreeWidgetItem* item)
{
    if (!item)
        return 0;
    const QVariant value = item->data(0, Qt::UserRole);
    if (value.typeId() != QMetaType::ULongLong)
        return 0;
    return value.toULongLong();
}

QTreeWidgetItem* ListPage::MakeItem(const void* object)
{
    auto* item = new QTreeWidgetItem(0);
    // Stored as qulonglong because Address accepts exactly that type.
    item->setData(0, Qt::UserRole, QVariant::fromValue<qulonglong>(reinterpret_cast<quintptr>(object)));
    return item;
}
