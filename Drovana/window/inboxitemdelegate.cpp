/*
 * Draws an inbox row, with the package in the main field and the sender in the peer field. paint
 * goes through Dispatch with InboxEntry as the row type, and paintCustomItem splits the row
 * between the two field painters. The main field first brings the entry's summary up to date, then
 * places the icon on the left and either the approval mark or the arrival date on the right.
 * Whatever width is left goes to the name, with the size below it.
 */
#include "inboxitemdelegate.h"

#include <QPainter>

#include "appclock.h"
#include "inboxentry.h"
#include "itemdelegatekit.h"
#include "sv.h"

using namespace ItemDelegateKit;

// The pixmaps come from the program's resources and are loaded once here, so painting a row reads
// no images. QPixmap needs a running GUI application, so the delegate cannot be built before it.
InboxItemDelegate::InboxItemDelegate(QObject* parent)
    : RowDelegate(parent, 55)
    , NormalBrush(QColor(255, 255, 255, 255))
    , FocusBrush(QColor(255, 255, 255, 255))
    , DefaultUserPixmap(":/Common/DefaultUser")
    , DefaultFilePixmap(":/Common/DefaultFile")
    , PackagePixmap(":/Common/PackageIcon")
    , MessageReadPixmap(":/Main/MessageRead")
    , MessageReadHoverPixmap(":/Main/MessageReadHover")
    , MessageUnreadPixmap(":/Main/MessageUnread")
    , MessageUnreadHoverPixmap(":/Main/MessageUnreadHover")
    , PendingApprovalPixmap(":/Main/TransferStatus/PENDING_APPROVAL")
{
}

InboxItemDelegate::~InboxItemDelegate() = default;

void InboxItemDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    Dispatch<InboxEntry>(this, painter, option, index);
}

void InboxItemDelegate::paintCustomItem(QPainter* painter, const QStyleOptionViewItem& option,
                                        const QModelIndex& index, InboxEntry* entry) const
{
    PaintSplitRow(painter, option, RowBrush(option, NormalBrush, FocusBrush, true), 70, false,
                  [&](const QRect& main, const QRect& peer) {
                      paintTransferMainField(painter, option, index, entry, main);
                      paintTransferPeerField(painter, option, index, entry, peer);
                  });
}

void InboxItemDelegate::paintCustomItemField(QPainter* painter, const QStyleOptionViewItem& option,
                                             const QModelIndex&, InboxEntry*) const
{
    PaintRowBackground(painter, option.rect, RowBrush(option, NormalBrush, FocusBrush));
}

void InboxItemDelegate::paintTransferMainField(QPainter* painter, const QStyleOptionViewItem& option,
                                               const QModelIndex&, InboxEntry* entry, const QRect& field) const
{
    // Runs before any entry field is read, so the row shows values from after the aggregation.
    // Painting can therefore change the entry, although this method is const.
    if (entry->NeedsAggregate)
        entry->Aggregate();
    painter->save();
    painter->setPen(SeparatorColor());
    painter->drawLine(field.right(), field.top(), field.right(), field.bottom());
    painter->restore();
    const QRect content(QPoint(field.left() + 14, field.top() + 4), QPoint(field.right() - 12, field.bottom() - 4));
    // Cut to the content area, so a narrow field shrinks the icon's box instead of letting it run
    // into the peer field.
    const QRect box = QRect(QPoint(field.left() + 14, content.top()), QPoint(field.left() + 46, content.bottom()))
                          .intersected(content);
    DrawFileIcon(painter, option, box, int(entry->Files.size()), entry->Icon, DefaultFilePixmap, PackagePixmap);
    QRect text(QPoint(box.right(), content.top()), content.bottomRight());

    // Mark and date share the right end, so a pending package shows no arrival date. Either branch
    // moves text's right edge to where its own part begins.
    if (entry->PendingApproval) {
        // With content ending at 487 and a mark 24 pixels wide, the box runs from 463 to 487 and
        // the name may reach 463.
        const QRect mark =
            QRect(QPoint(content.right() - PendingApprovalPixmap.width(), content.top()), content.bottomRight())
                .intersected(content);
        DrawCenteredPixmap(painter, option, mark, PendingApprovalPixmap, Qt::AlignRight | Qt::AlignVCenter);
        text.setRight(mark.left());
    } else {
        // DateText gets the width before any of it is reserved for the date.
        const QString arrival =
            DateText(QDateTime::fromMSecsSinceEpoch(entry->CreatedDateTime), AppClock::Now(), text.width());
        QRect bound = painter->boundingRect(text, Qt::AlignRight | Qt::AlignVCenter, arrival);
        // Keeps 24 pixels clear before the date. A 60 pixel date ending at 487 starts at 428, so
        // its box begins at 404.
        bound.setLeft(bound.left() - 24);
        bound = bound.intersected(content);
        text.setRight(bound.left());
        if (bound.width() >= 2) {
            painter->save();
            painter->setPen(MutedColor());
            painter->drawText(bound, Qt::AlignRight | Qt::AlignVCenter, arrival);
            painter->restore();
        }
    }

    text.setLeft(text.left() + 8);
    // No room is left for text, so name and size are skipped; the icon and the right end are
    // already painted.
    if (text.width() < 2)
        return;
    // Splits the height between name and size: from 4 to 50 there are 47 rows, and 47 / 2 is 23,
    // so mid is 27. The name rests on that line and the size hangs from it.
    const int mid = text.top() + (text.bottom() - text.top() + 1) / 2;
    DrawElidedText(painter, option, QRect(text.topLeft(), QPoint(text.right(), mid)), Qt::AlignLeft | Qt::AlignBottom,
                   entry->Name);
    painter->save();
    painter->setPen(MutedColor());
    // Files that could not be put in the entry's folder are not shown as
    // received there.
    const QString size = SV::GetFileSizeFormated(entry->TotalSize);
    // One waiting file is enough to replace the bare size with the longer text, which is elided if
    // it does not fit.
    DrawElidedText(painter, option, QRect(QPoint(text.left(), mid), text.bottomRight()), Qt::AlignLeft | Qt::AlignTop,
                   entry->FilesWaiting > 0 ? tr("%1 - not in its folder yet, kept in Incoming").arg(size) : size);
    painter->restore();
}

void InboxItemDelegate::paintTransferPeerField(QPainter* painter, const QStyleOptionViewItem& option,
                                               const QModelIndex&, InboxEntry* entry, const QRect& field) const
{
    // A sender without a picture gets the default one.
    PaintPeerField(painter, option, field, entry->PeerPixmap.isNull() ? DefaultUserPixmap : entry->PeerPixmap,
                   entry->PeerName, entry->PeerAddress, true);
}

#include "moc_inboxitemdelegate.cpp"
