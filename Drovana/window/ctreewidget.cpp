/*
 * Viewport events and model changes feed one hover index. A change of it passes from index to item
 * to the placing of the floating widget, with a signal at each of the first two steps. Each
 * repaint places the widget again, so it keeps up with layout and scrolling. Drags carry kind and
 * id pairs behind a random token, and the reader gives back rows only when that token matches.
 */
#include "ctreewidget.h"

#include <QDataStream>
#include <QHelpEvent>
#include <QHoverEvent>
#include <QMimeData>
#include <QRandomGenerator>
#include <QWheelEvent>

const char* const CTreeWidget::RowsMimeType = "application/x-drovana-listrows";

CTreeWidget::CTreeWidget(QWidget* parent)
    : QTreeWidget(parent)
{
    setAttribute(Qt::WA_MacShowFocusRect, false);
    // Hover events drive the hover row; the style sheets use hover states too.
    viewport()->setAttribute(Qt::WA_Hover, true);
    viewport()->setMouseTracking(true);
    setMouseTracking(true);
}

CTreeWidget::~CTreeWidget() = default;

void CTreeWidget::SetHoverItemWidget(QWidget* widget)
{
    if (widget == hoverItemWidget)
        return;
    hoverItemWidget = widget;
    if (hoverItemWidget) {
        // As a child of the viewport it shares the viewport's coordinates, so row rectangles serve
        // as its geometry without conversion.
        hoverItemWidget->setParent(viewport());
        hoverItemWidget->hide();
    }
}

void CTreeWidget::SetHoverIndex(const QModelIndex& index)
{
    if (index == hoverIndex)
        return;
    const QModelIndex previous = hoverIndex;
    // Stored before the handlers run, so one that asks for the hover index already gets the new
    // value.
    hoverIndex = index;
    OnHoverIndexChanged(index, previous);
}

void CTreeWidget::OnHoverIndexChanged(const QModelIndex& current, const QModelIndex& previous)
{
    emit HoverIndexChanged(current, previous);
    QTreeWidgetItem* item = current.isValid() ? itemFromIndex(current) : nullptr;
    // Moving between two columns of one row changes the index but not the item; the item signal
    // and the placing are then skipped.
    if (item == hoverItem)
        return;
    QTreeWidgetItem* old = hoverItem;
    hoverItem = item;
    OnHoverItemChanged(item, old);
}

void CTreeWidget::OnHoverItemChanged(QTreeWidgetItem* current, QTreeWidgetItem* previous)
{
    emit HoverItemChanged(current, previous);
    PlaceHoverItemWidget();
}

void CTreeWidget::PlaceHoverItemWidget()
{
    if (!hoverItemWidget)
        return;
    if (!hoverItem) {
        hoverItemWidget->hide();
        return;
    }
    const QRect row = visualItemRect(hoverItem);
    const int width = hoverItemWidget->minimumWidth();
    QRect place;
    // For a row from x 0 to 299 and a minimum width of 80, left is 219 and right 298: 80 pixels,
    // ending one short of the row's last pixel.
    place.setLeft(row.right() - width);
    place.setRight(row.right() - 1);
    place.setTop(row.top());
    place.setBottom(row.bottom());
    hoverItemWidget->setGeometry(place);
    hoverItemWidget->show();
}

void CTreeWidget::paintEvent(QPaintEvent* event)
{
    QTreeWidget::paintEvent(event);
    PlaceHoverItemWidget();
}

bool CTreeWidget::viewportEvent(QEvent* event)
{
    if (event->type() == QEvent::ToolTip) {
        const QPoint pos = static_cast<QHelpEvent*>(event)->pos();
        const QModelIndex index = indexAt(pos);
        if (QTreeWidgetItem* item = itemFromIndex(index))
            emit PrepareToolTip(item, index.column());
    }
    // The base class goes first, so a wheel event has scrolled the rows before the row under the
    // pointer is looked up.
    const bool result = QTreeWidget::viewportEvent(event);
    switch (event->type()) {
    case QEvent::HoverEnter:
    case QEvent::HoverMove:
        SetHoverIndex(indexAt(static_cast<QHoverEvent*>(event)->position().toPoint()));
        break;
    case QEvent::HoverLeave:
        SetHoverIndex(QModelIndex());
        break;
    case QEvent::Wheel:
        // The rows scroll under a resting pointer: the hover row follows.
        SetHoverIndex(indexAt(static_cast<QWheelEvent*>(event)->position().toPoint()));
        break;
    default:
        break;
    }
    return result;
}

void CTreeWidget::reset()
{
    QTreeWidget::reset();
    // No index or item from before a reset is valid after it, so the hover row is dropped.
    SetHoverIndex(QModelIndex());
}

void CTreeWidget::rowsAboutToBeRemoved(const QModelIndex& parent, int start, int end)
{
    QTreeWidget::rowsAboutToBeRemoved(parent, start, end);
    const QModelIndex hover = hoverIndex;
    // Runs before the removal, while the item still exists. With rows 2 to 4 of a parent going, a
    // hover on its row 3 is cleared.
    if (hover.isValid() && hover.parent() == parent && hover.row() >= start && hover.row() <= end)
        SetHoverIndex(QModelIndex());
}

void CTreeWidget::startDrag(Qt::DropActions supportedActions)
{
    dragStarted = true;
    // Returns only when the drag has ended, so the flag is still set while a drop is handled in
    // this process.
    QAbstractItemView::startDrag(supportedActions);
    dragStarted = false;
}

QByteArray CTreeWidget::DragToken()
{
    // Filled on the first call and constant until the process ends; four 32-bit words make up the
    // 16 bytes.
    static const QByteArray token = [] {
        QByteArray bytes(16, '\0');
        QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(bytes.data()), 4);
        return bytes;
    }();
    return token;
}

QStringList CTreeWidget::mimeTypes() const
{
    return {QString::fromLatin1(RowsMimeType)};
}

QMimeData* CTreeWidget::mimeData(const QList<QTreeWidgetItem*>& items) const
{
    QByteArray bytes;
    QDataStream stream(&bytes, QIODevice::WriteOnly);
    // The reader sets the same version; both must change together or the fields may be read
    // differently.
    stream.setVersion(QDataStream::Qt_5_15);
    stream << DragToken();
    QList<DraggedRow> rows;
    for (QTreeWidgetItem* item : items) {
        const QString kind = item->data(0, DragKindRole).toString();
        const QUuid id = item->data(0, DragIdRole).toUuid();
        if (!kind.isEmpty() && !id.isNull())
            rows.append({kind, id});
    }
    // Counted after the filter: of five rows, two without a kind or id, three are written.
    stream << qint32(rows.size());
    for (const DraggedRow& row : rows)
        stream << row.kind << row.id;
    auto* data = new QMimeData;
    data->setData(QString::fromLatin1(RowsMimeType), bytes);
    return data;
}

QList<CTreeWidget::DraggedRow> CTreeWidget::DraggedRows(const QMimeData* data)
{
    QList<DraggedRow> rows;
    if (!data || !data->hasFormat(QString::fromLatin1(RowsMimeType)))
        return rows;
    QDataStream stream(data->data(QString::fromLatin1(RowsMimeType)));
    stream.setVersion(QDataStream::Qt_5_15);
    QByteArray token;
    qint32 count = 0;
    stream >> token >> count;
    if (stream.status() != QDataStream::Ok || token != DragToken() || count < 0)
        return rows;
    // The count is never trusted: reading stops at the data's end.
    for (qint32 i = 0; i < count; ++i) {
        DraggedRow row;
        stream >> row.kind >> row.id;
        // A row read only in part is dropped, and those before it are kept.
        if (stream.status() != QDataStream::Ok)
            break;
        rows.append(row);
    }
    return rows;
}

#include "moc_ctreewidget.cpp"
