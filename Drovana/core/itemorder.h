#pragma once

// The orders of the lists' items (transfer slots, shares, inbox entries,
// history entries): texts ignoring case, sizes unsigned, equal keys by the
// item's created time. Sorted views are copies. No state.

#include <QList>
#include <QString>
#include <algorithm>

namespace ItemOrder {

template <typename T>
bool TextLess(const QString& x, const QString& y, T* a, T* b)
{
    const int order = QString::compare(x, y, Qt::CaseInsensitive);
    return order != 0 ? order < 0 : T::CreatedDateTimeLessThanComparer(a, b);
}

template <typename T>
bool SizeLess(quint64 x, quint64 y, T* a, T* b)
{
    return x != y ? x < y : T::CreatedDateTimeLessThanComparer(a, b);
}

// Derived fields are fresh before they are compared.
template <typename T>
void Aggregated(T* a, T* b)
{
    if (a->NeedsAggregate)
        a->Aggregate();
    if (b->NeedsAggregate)
        b->Aggregate();
}

template <typename T>
QList<T*> SortedCopy(QList<T*> items, bool (*lessThan)(T*, T*))
{
    std::sort(items.begin(), items.end(), lessThan);
    return items;
}

}  // namespace ItemOrder
