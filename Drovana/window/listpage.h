#pragma once

#include <QIcon>
#include <QList>
#include <QRect>
#include <QTreeWidgetItem>
#include <QUuid>
#include <QVariant>

#include <functional>

class CTreeWidget;
class QAction;
class QToolButton;
class QWidget;

// The list-page pattern shared by every list page: the row of each model
// object, the sort menu and its arrows, refills that take rows out without
// deleting them, and the added and removed model objects. The pages keep
// their own per-type names as thin wrappers around it.
class ListPage
{
public:
    ListPage(bool arrows, int criterion, Qt::SortOrder order);

    // The page's tree and sort button, once its form is set up.
    void Bind(CTreeWidget* tree, QToolButton* sortButton);

    // Puts the sort actions into a menu owned by `page` (null entries become
    // separators) and makes it the sort button's menu; `byCriterion` lists
    // the actions indexed by criterion.
    void BuildSortMenu(QWidget* page, const QList<QAction*>& menuOrder, const QList<QAction*>& byCriterion);

    // Clears the old criterion's icon, stores the new one, refills, then puts
    // the arrow (pages with arrows) and the action's text on the sort button.
    void ApplySort(int criterion, Qt::SortOrder order, const std::function<void()>& refill);
    // A sort action of a page with arrows: the current criterion while
    // ascending turns descending; anything else starts ascending.
    Qt::SortOrder ToggledOrder(int criterion) const;

    // Takes every row out (none deleted) and appends `items` in order, or
    // from the last to the first when `reverse`.
    void Fill(const QList<QTreeWidgetItem*>& items, bool reverse);
    // A new row without a refill: on top when descending, else at the end.
    void Insert(QTreeWidgetItem* item);
    // Takes the row out of the tree and deletes it; clears the pointer.
    void Remove(QTreeWidgetItem*& item);

    QRect GlobalRect(QTreeWidgetItem* item) const;
    void UpdateColumn(QTreeWidgetItem* item, int column) const;
    void UpdateRow(QTreeWidgetItem* item) const;

    // What a row's drag carries for its object: a kind ("share", "inbox")
    // and the object's id, never its address.
    static void SetDragIdentity(QTreeWidgetItem* item, const QString& kind, const QUuid& id);

    // The object address a row carries in column 0 under Qt::UserRole, or 0.
    static quint64 Address(const QTreeWidgetItem* item);
    static QTreeWidgetItem* MakeItem(const void* object);

    CTreeWidget* tree = nullptr;
    QToolButton* sortButton = nullptr;
    bool arrows;
    int criterion;
    Qt::SortOrder order;
    QList<QAction*> actions;
    QIcon upArrow;
    QIcon downArrow;
};

// The binding of one model class to its rows: the object keeps a pointer to
// its row (`Member`), the row keeps the object's address.
template <class T, QTreeWidgetItem* T::*Member>
struct ListBinding
{
    static QTreeWidgetItem* Item(T* object)
    {
        if (!object)
            return nullptr;
        if (!(object->*Member))
            object->*Member = ListPage::MakeItem(object);
        return object->*Member;
    }

    static T* Object(const QTreeWidgetItem* item) { return reinterpret_cast<T*>(ListPage::Address(item)); }

    static QList<QTreeWidgetItem*> Items(const QList<T*>& objects)
    {
        QList<QTreeWidgetItem*> items;
        items.reserve(objects.size());
        for (T* object : objects)
            items.append(Item(object));
        return items;
    }
};
