#include "transfertreewidget.h"

#include <QCursor>
#include <QDebug>

TransferTreeWidget::TransferTreeWidget(QWidget* parent)
    : QTreeWidget(parent)
{
}

// The view adds the selection and the hover to a row's state only inside
// QTreeView::drawRow; they are added here the same way so that the line shows
// the state the row is painted with.
void TransferTreeWidget::drawRow(QPainter* painter, const QStyleOptionViewItem& option,
                                 const QModelIndex& index) const
{
    QStyle::State state = option.state;
    if (selectionModel() != nullptr && selectionModel()->isSelected(index))
        state |= QStyle::State_Selected;
    const QPoint pointer = viewport()->mapFromGlobal(QCursor::pos());
    if (viewport()->rect().contains(pointer)) {
        const QModelIndex hovered = indexAt(pointer);
        if (hovered.isValid() && hovered.row() == index.row() && hovered.parent() == index.parent())
            state |= QStyle::State_MouseOver;
    }
    qDebug() << "drawRow 777" << state << state.testFlag(QStyle::State_MouseOver)
             << state.testFlag(QStyle::State_Selected);
    QTreeView::drawRow(painter, option, index);
}

#include "moc_transfertreewidget.cpp"
