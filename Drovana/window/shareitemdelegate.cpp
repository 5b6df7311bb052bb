/*
 * Paints a share's row as two fields split 240 pixels from the right edge: picture, name and size
 * on the left, link and receiver count on the right. Both field painters run inside one
 * save/restore pair of paintCustomItem, so they share the font set there, and the hover panel goes
 * over the finished fields. Painting may also update the share, which is aggregated on demand.
 */
#include "shareitemdelegate.h"

#include <QPainter>

#include "itemdelegatekit.h"
#include "sharelink.h"
#include "sv.h"

using namespace ItemDelegateKit;

ShareItemDelegate::ShareItemDelegate(QObject* parent)
    : RowDelegate(parent, 55)
    , normalBrush(QColor(255, 255, 255, 255))
    , focusBrush(QColor(255, 255, 255, 255))
    , defaultFilePixmap(":/Common/DefaultFile")
    , packagePixmap(":/Common/PackageIcon")
{
}

ShareItemDelegate::~ShareItemDelegate() = default;

void ShareItemDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    Dispatch<ShareLink>(this, painter, option, index);
}

void ShareItemDelegate::paintCustomItem(QPainter* painter, const QStyleOptionViewItem& option,
                                        const QModelIndex& index, ShareLink* share) const
{
    const QRect rect = option.rect;
    PaintRowBackground(painter, rect, RowBrush(option, normalBrush, focusBrush, true));
    QRect row = rect;
    // Keeps the fields off the last pixel line: a 55 pixel row at top 0 has bottom 54, and the
    // fields end at 53.
    row.setBottom(row.bottom() - 1);
    const QRect main(QPoint(row.left(), row.top()), QPoint(row.right() - 240, row.bottom()));
    // A narrow row would push the left edge out of the item: with right at 199 it lands on -41,
    // and the intersection brings it back to 0.
    const QRect actions = QRect(QPoint(row.right() - 240, row.top()), row.bottomRight()).intersected(rect);
    painter->save();
    painter->setFont(option.font);
    paintShareMainField(painter, option, index, share, main);
    paintShareActionsField(painter, option, index, share, actions);
    painter->restore();
    if (option.state & QStyle::State_MouseOver)
        DrawStyledItemBackground(painter, option);
}

void ShareItemDelegate::paintCustomItemField(QPainter* painter, const QStyleOptionViewItem& option,
                                             const QModelIndex&, ShareLink*) const
{
    PaintRowBackground(painter, option.rect, RowBrush(option, normalBrush, focusBrush));
}

void ShareItemDelegate::paintShareMainField(QPainter* painter, const QStyleOptionViewItem& option,
                                            const QModelIndex&, ShareLink* share, const QRect& field) const
{
    // Must come before the reads of Files, Icon, Name and TotalSize below, so the row shows what
    // Aggregate leaves in the share.
    if (share->NeedsAggregate)
        share->Aggregate();
    const QRect content = field.adjusted(14, 4, -11, -4);
    // QRect corners are inclusive, so offsets 14 to 46 make a box 33 pixels wide; the text then
    // starts at offset 54.
    const QRect box = QRect(QPoint(field.left() + 14, content.top()), QPoint(field.left() + 46, content.bottom()))
                          .intersected(content);
    DrawFileIcon(painter, option, box, int(share->Files.size()), share->Icon, defaultFilePixmap, packagePixmap);
    const QRect text =
        QRect(QPoint(box.right() + 8, content.top()), QPoint(content.right(), content.bottom())).intersected(content);
    if (text.width() < 2)
        return;
    // Name and size meet at this line, one aligned to the bottom and one to the top: content from
    // 4 to 49 gives mid 27.
    const int mid = text.top() + (text.bottom() - text.top() + 1) / 2;
    DrawElidedText(painter, option, QRect(text.topLeft(), QPoint(text.right(), mid)), Qt::AlignLeft | Qt::AlignBottom,
                   share->Name);
    painter->save();
    painter->setPen(MutedColor());
    DrawElidedText(painter, option, QRect(QPoint(text.left(), mid), text.bottomRight()), Qt::AlignLeft | Qt::AlignTop,
                   SV::GetFileSizeFormated(share->TotalSize));
    painter->restore();
}

QString ShareItemDelegate::LinkText(ShareLink* share)
{
    // This text is for display only; the copy button in SharesForm takes share->URL() unchanged.
    QString link = share->OfflineLink.isEmpty() ? share->URL() : share->OfflineLink;
    return link.remove("www.");
}

void ShareItemDelegate::paintShareActionsField(QPainter* painter, const QStyleOptionViewItem& option,
                                               const QModelIndex&, ShareLink* share, const QRect& field) const
{
    // Under the mouse both lines end 112 pixels before the right edge instead of 12, which leaves
    // room for the hover buttons.
    const int end = (option.state & QStyle::State_MouseOver) ? field.right() - 112 : field.right() - 12;
    // The 7 covers the margins and the step between the lines: for a field from 0 to 53 half is
    // 23, so the link takes 4 to 27 and the count 28 to 49.
    const int half = (field.bottom() - field.top() - 7) / 2;
    const QRect linkLine(QPoint(field.left(), field.top() + 4), QPoint(end, field.top() + 4 + half));
    const QRect receivedLine(QPoint(field.left(), field.top() + 5 + half), QPoint(end, field.bottom() - 4));
    if (linkLine.width() >= 2) {
        painter->save();
        painter->setPen(QColor(6, 133, 255));
        const QString link =
            painter->fontMetrics().elidedText(LinkText(share), option.textElideMode, linkLine.width());
        painter->drawText(linkLine, Qt::AlignLeft | Qt::AlignBottom, link);
        painter->restore();
    }
    if (!share->Recipients.isEmpty() && receivedLine.width() >= 2) {
        painter->save();
        painter->setPen(QColor(0, 170, 0));
        painter->drawText(receivedLine, Qt::AlignLeft | Qt::AlignTop,
                          QString("Received by: %1").arg(share->Recipients.size()));
        painter->restore();
    }
}

#include "moc_shareitemdelegate.cpp"
