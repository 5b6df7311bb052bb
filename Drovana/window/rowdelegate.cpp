/*
 * Gives rows one fixed size and sends both plain-row paint hooks to one shared routine that works
 * from parent(), so the parent chosen at construction decides how those rows look.
 */
#include "rowdelegate.h"

#include "itemdelegatekit.h"

RowDelegate::RowDelegate(QObject* parent, int rowSize)
    : QStyledItemDelegate(parent)
    , rowSize(rowSize)
{
}

QSize RowDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const
{
    // One number serves both sides: 55 gives a 55 by 55 hint, whatever the text length.
    return QSize(rowSize, rowSize);
}

void RowDelegate::paintNormalItem(QPainter* painter, const QStyleOptionViewItem& option,
                                  const QModelIndex& index) const
{
    ItemDelegateKit::PaintByParent(parent(), painter, option, index);
}

void RowDelegate::paintNormalItemField(QPainter* painter, const QStyleOptionViewItem& option,
                                       const QModelIndex& index) const
{
    ItemDelegateKit::PaintByParent(parent(), painter, option, index);
}

void RowDelegate::DrawStyledItemBackground(QPainter* painter, const QStyleOptionViewItem& option) const
{
    ItemDelegateKit::DrawStyledItemBackground(painter, option);
}

#include "moc_rowdelegate.cpp"
