/*
 * Draws a history row in two parts, the transfer itself and the other party. paint hands the row
 * to Dispatch with HistoryEntry as its type, and paintCustomItem splits the area and passes each
 * part to its field painter. The main field is laid out from both ends: icon on the left, status
 * and date on the right, then name and size in the space between. Brushes and pixmaps are set up
 * once in the constructor and only read while painting.
 */
#include "historyitemdelegate.h"

#include <QPainter>
#include <QTextOption>

#include "appclock.h"
#include "historyentry.h"
#include "itemdelegatekit.h"
#include "sv.h"

using namespace ItemDelegateKit;

HistoryItemDelegate::HistoryItemDelegate(QObject* parent)
    : RowDelegate(parent, 55)
    , normalBrush(QColor(255, 255, 255, 190))
    , focusBrush(QColor(255, 255, 255, 255))
    , defaultUserPixmap(":/Common/DefaultUser")
    , defaultFilePixmap(":/Common/DefaultFile")
    , packagePixmap(":/Common/PackageIcon")
{
}

HistoryItemDelegate::~HistoryItemDelegate() = default;

void HistoryItemDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    Dispatch<HistoryEntry>(this, painter, option, index);
}

QColor HistoryItemDelegate::GetStatusColor(int status) const
{
    // Any status outside the three named ones, including an unknown number, gets the amber
    // default.
    switch (status) {
    case SV::HistoryCompleted:
        return QColor(5, 154, 7);
    case SV::HistoryTerminated:
        return QColor(26, 134, 239);
    case SV::HistoryError:
        return QColor(240, 57, 18);
    default:
        return QColor(215, 141, 8);
    }
}

void HistoryItemDelegate::paintCustomItem(QPainter* painter, const QStyleOptionViewItem& option,
                                          const QModelIndex& index, HistoryEntry* entry) const
{
    // The lambda captures by reference, so it may run only while this call lasts.
    PaintSplitRow(painter, option, RowBrush(option, normalBrush, focusBrush), 65, true,
                  [&](const QRect& main, const QRect& peer) {
                      paintTransferMainField(painter, option, index, entry, main);
                      paintTransferPeerField(painter, option, index, entry, peer);
                  });
}

void HistoryItemDelegate::paintCustomItemField(QPainter* painter, const QStyleOptionViewItem& option,
                                               const QModelIndex&, HistoryEntry*) const
{
    PaintRowBackground(painter, option.rect, RowBrush(option, normalBrush, focusBrush));
}

void HistoryItemDelegate::paintTransferMainField(QPainter* painter, const QStyleOptionViewItem& option,
                                                 const QModelIndex&, HistoryEntry* entry, const QRect& field) const
{
    // The save and restore pair keeps the separator's pen from reaching the text drawn later.
    painter->save();
    painter->setPen(SeparatorColor());
    painter->drawLine(field.right(), field.top(), field.right(), field.bottom());
    painter->restore();
    const QRect content = field.adjusted(14, 4, -12, -4);
    // The box covers 33 columns, since QRect counts both corners; the intersection trims it when
    // the field is narrower than that.
    const QRect box = QRect(QPoint(field.left() + 14, content.top()), QPoint(field.left() + 46, content.bottom()))
                          .intersected(content);
    DrawFileIcon(painter, option, box, entry->FileCount, entry->FilePixmap(), defaultFilePixmap, packagePixmap);
    QRect text(QPoint(box.right(), content.top()), content.bottomRight());

    const auto type = SV::TransferType(entry->TransferType);
    const QString status = SV::HistoryEntryStatusToString(SV::HistoryEntryStatus(entry->Status), type);
    const QString date =
        DateText(QDateTime::fromMSecsSinceEpoch(entry->CreatedDateTime), AppClock::Now(), text.width());
    // Both lines are measured as one block, so the reserved width fits the longer of the two.
    const QString block = status + "\n" + date;
    QRect bound = painter->boundingRect(QRectF(text), block, QTextOption(Qt::AlignRight | Qt::AlignVCenter)).toRect();
    // Leaves 11 pixels between name and block. With content ending at 487 and a longest line of 90
    // pixels, the block starts at 398, moves to 387, and the name must end there.
    bound.setLeft(bound.left() - 11);
    bound = bound.intersected(content);
    text.setRight(bound.left());
    if (bound.width() >= 2) {
        // Status sits on the bottom of the upper half and date on the top of the lower half, so
        // they meet at mid. A block from 10 to 39 gives mid 25.
        const int mid = bound.top() + (bound.bottom() - bound.top() + 1) / 2;
        painter->save();
        painter->setPen(GetStatusColor(entry->Status));
        painter->drawText(QRect(bound.topLeft(), QPoint(bound.right(), mid)), Qt::AlignRight | Qt::AlignBottom, status);
        painter->setPen(MutedColor());
        painter->drawText(QRect(QPoint(bound.left(), mid), bound.bottomRight()), Qt::AlignRight | Qt::AlignTop, date);
        painter->restore();
    }

    text.setLeft(text.left() + 8);
    text = text.intersected(content);
    // On a very narrow row the name and size are dropped, while the icon and separator are already
    // drawn.
    if (text.width() < 2)
        return;
    const int mid = text.top() + (text.bottom() - text.top() + 1) / 2;
    DrawElidedText(painter, option, QRect(text.topLeft(), QPoint(text.right(), mid)), Qt::AlignLeft | Qt::AlignBottom,
                   entry->TransferName);
    painter->save();
    painter->setPen(MutedColor());
    DrawElidedText(painter, option, QRect(QPoint(text.left(), mid), text.bottomRight()), Qt::AlignLeft | Qt::AlignTop,
                   SV::GetFileSizeFormated(quint64(entry->TransferSize)));
    painter->restore();
}

void HistoryItemDelegate::paintTransferPeerField(QPainter* painter, const QStyleOptionViewItem& option,
                                                 const QModelIndex&, HistoryEntry* entry, const QRect& field) const
{
    PaintPeerField(painter, option, field, entry->PeerPixmap.isNull() ? defaultUserPixmap : entry->PeerPixmap,
                   entry->PeerName, entry->PeerAddress, false);
}

#include "moc_historyitemdelegate.cpp"
