/*
 * Turns a TransferSlot into a painted list row. paintCustomItem lays down the background and
 * splits the row; the main field is then built in layers, the bar first, then icon, progress text
 * and state picture, with name and details in whatever width is left. Static helpers translate the
 * slot's status, direction and pause reason into bar length, bar colour and picture name without
 * touching a painter. Pictures are loaded once in the constructor and looked up by name while
 * painting, so the name list and the name chooser have to agree.
 */
#include "transferitemdelegate.h"

#include <QPainter>

#include "itemdelegatekit.h"
#include "transferslot.h"

using namespace ItemDelegateKit;

TransferItemDelegate::TransferItemDelegate(QObject* parent)
    : RowDelegate(parent, 55)
    , normalBrush(QColor(255, 255, 255, 255))
    , focusBrush(QColor(255, 255, 255, 255))
    , packagePixmap(":/Common/PackageIcon")
    , defaultFilePixmap(":/Common/DefaultFile")
    , defaultUserPixmap(":/Common/DefaultUser")
    , branchExpandPixmap(":/Main/BranchExpand")
    , branchCollapsePixmap(":/Main/BranchCollapse")
    , completedPixmap(":/Main/CompletedIcon")
    , completedNotApprovedPixmap(":/Main/CompletedNotApprovedIcon")
    , uploadTexture(":/Main/UploadTexture")
{
    for (const QString& name : StatusPixmapNames())
        statusPixmaps.insert(name, QPixmap(":/Main/TransferStatus/" + name));
}

TransferItemDelegate::~TransferItemDelegate() = default;

// Has to contain each name TransferStatusPixmapName can return, plus PENDING_APPROVAL and
// CONNECTION_FAILED, which paintTransferMainField asks for itself. A name left out here is not
// loaded; QHash::value then hands back a null pixmap, and the row lacks its state picture without
// any error.
QStringList TransferItemDelegate::StatusPixmapNames()
{
    return {"CORRUPTED",
            "CONNECTING",
            "SENDING",
            "RECEIVING",
            "PAUSED",
            "PAUSED_LOW_DISK_SPACE",
            "PAUSED_DISK_FULL",
            "IN_QUEUE",
            "COMPLETED",
            "FILE_NOT_FOUND",
            "DONE",
            "CANCELED_BY_SENDER",
            "RECEIVER_OFFLINE",
            "SENDER_OFFLINE",
            "IN_RECEIVERS_QUEUE",
            "IN_SENDERS_QUEUE",
            "WAITING",
            "EMAIL_ERROR",
            "ERROR",
            "PAUSED_BY_RECEIVER_LOW_DISK_SPACE",
            "PAUSED_BY_RECEIVER_DISK_FULL",
            "PAUSED_BY_RECEIVER",
            "PAUSED_BY_SENDER",
            "FILE_READ_ERROR",
            "FILE_WRITE_ERROR",
            "DISCONNECTED",
            "PENDING_APPROVAL",
            "CONNECTION_FAILED"};
}

void TransferItemDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                 const QModelIndex& index) const
{
    Dispatch<TransferSlot>(this, painter, option, index);
}

void TransferItemDelegate::paintCustomItem(QPainter* painter, const QStyleOptionViewItem& option,
                                           const QModelIndex& index, TransferSlot* slot) const
{
    PaintSplitRow(painter, option, RowBrush(option, normalBrush, focusBrush), 65, true,
                  [&](const QRect& main, const QRect& peer) {
                      paintTransferMainField(painter, option, index, slot, main);
                      paintTransferPeerField(painter, option, index, slot, peer);
                  });
}

void TransferItemDelegate::paintCustomItemField(QPainter* painter, const QStyleOptionViewItem& option,
                                                const QModelIndex&, TransferSlot*) const
{
    PaintRowBackground(painter, option.rect, RowBrush(option, normalBrush, focusBrush));
}

// An upload with status REMOVED fills the bar whatever Progress says, matching its green colour in
// BarKindOf and its DONE picture. A removed download keeps its Progress: at 40 it stays a 40 per
// cent bar, in grey-blue.
double TransferItemDelegate::BarValue(const TransferSlot* slot)
{
    if (slot->DisplayedStatus == SV::REMOVED && slot->TransferType == SV::Upload)
        return 100;
    return slot->Progress;
}

// Pending approval is tested first and outranks the ordinary status colours: such a slot gets the
// texture until it is COMPLETED, then the approval yellow. Statuses without a case of their own
// end up yellow, so a new error status needs a case here to turn red.
TransferItemDelegate::BarKind TransferItemDelegate::BarKindOf(const TransferSlot* slot)
{
    if (slot->PendingApproval)
        return slot->DisplayedStatus == SV::COMPLETED ? BarYellowApproval : BarTexture;
    switch (slot->DisplayedStatus) {
    case SV::SENDING:
    case SV::RECEIVING:
    case SV::COMPLETED:
        return BarGreen;
    case SV::REMOVED:
        return slot->TransferType == SV::Upload ? BarGreen : BarGreyBlue;
    case SV::PEER_OFFLINE:
        return BarGreyBlue;
    case SV::PAUSED:
        // Relies on the numeric order of the pause reasons: values below DiskReason give yellow,
        // DiskReason and those above it red. Renumbering them changes the colour.
        return slot->PauseReason < SV::DiskReason ? BarYellow : BarRed;
    case SV::CORRUPTED:
    case SV::FILE_NOT_FOUND:
    case SV::EMAIL_ERROR:
    case SV::ERROR:
    case SV::FILE_READ_ERROR:
    case SV::FILE_WRITE_ERROR:
        return BarRed;
    default:
        return BarYellow;
    }
}

void TransferItemDelegate::BarColors(BarKind kind, QColor& top, QColor& middle, QColor& bottom)
{
    switch (kind) {
    case BarGreen:
        top = QColor(125, 223, 145), middle = QColor(149, 233, 136), bottom = QColor(187, 240, 150);
        break;
    case BarRed:
        top = QColor(255, 121, 116), middle = QColor(255, 141, 123), bottom = QColor(255, 180, 150);
        break;
    case BarGreyBlue:
        top = QColor(194, 206, 225), middle = QColor(211, 221, 230), bottom = QColor(220, 225, 230);
        break;
    // BarYellow and BarYellowApproval share these colours. BarTexture would land here too, but
    // paintTransferMainField draws the texture without asking for colours.
    default:
        top = QColor(251, 202, 103), middle = QColor(252, 221, 98), bottom = QColor(252, 240, 101);
        break;
    }
}

// Works from the outside in: content is the padded field, and text starts as content and is
// trimmed from both sides as other items claim room. For a field from 0 to 399 once the separator
// is cut off, content runs from 14 to 388, the icon box from 14 to 46, the progress text zone from
// 314 to 388 and text from 54 to 310. A state picture 24 pixels wide then moves the right end of
// text to 287.
void TransferItemDelegate::paintTransferMainField(QPainter* painter, const QStyleOptionViewItem& option,
                                                  const QModelIndex&, TransferSlot* slot, const QRect& field) const
{
    QRect f = field;
    painter->save();
    painter->setPen(SeparatorColor());
    painter->drawLine(f.right(), f.top(), f.right(), f.bottom());
    painter->restore();
    // Takes the separator's pixel column off the field, so the bar does not paint over the line.
    f.setRight(f.right() - 1);

    const double value = BarValue(slot);
    const bool fromRight = slot->TransferType == SV::Download;
    if (value > 0) {
        const BarKind kind = BarKindOf(slot);
        if (kind == BarTexture) {
            DrawProgressBar(painter, f, SeparatorColor(), uploadTexture, value, fromRight, false);
        } else {
            QColor top, middle, bottom;
            BarColors(kind, top, middle, bottom);
            DrawProgressBar(painter, f, top, middle, bottom, value, fromRight, false);
        }
    }

    if (option.state & QStyle::State_Children) {
        QRect branch = QRect(QPoint(f.left(), f.top()), QPoint(f.left() + 11, f.bottom())).intersected(f);
        branch.setBottom(branch.bottom() + 1);
        DrawCenteredPixmap(painter, option, branch,
                           (option.state & QStyle::State_Open) ? branchCollapsePixmap : branchExpandPixmap);
    }

    const QRect content = f.adjusted(14, 4, -11, -4);
    const QRect box =
        QRect(QPoint(f.left() + 14, content.top()), QPoint(f.left() + 46, content.bottom())).intersected(content);
    // The larger count wins: with one entry in Files and a FileCount of 5, the slot is treated as
    // five files and its own FilePixmap is not used.
    const int count = qMax(int(slot->Files.size()), int(slot->FileCount));
    DrawFileIcon(painter, option, box, count, count == 1 ? slot->FilePixmap : QPixmap(), defaultFilePixmap,
                 packagePixmap);
    QRect text = content;
    text.setLeft(box.right());

    const QRect zone = QRect(QPoint(content.right() - 74, content.top()), content.bottomRight()).intersected(content);
    // Progress text and completed icon share this zone and exclude each other: a COMPLETED slot
    // gets its icon just when no progress text is due.
    if (value > 0 && value < 100 && !slot->ProgressText.isEmpty()) {
        if (zone.width() >= 2) {
            painter->save();
            QFont font = option.font;
            font.setPixelSize(32);
            painter->setFont(font);
            painter->setPen(QColor(72, 94, 120, 127));
            painter->drawText(zone.translated(0, 1), Qt::AlignRight | Qt::AlignVCenter, slot->ProgressText);
            painter->restore();
        }
    } else if (slot->DisplayedStatus == SV::COMPLETED) {
        const QRect icon = QRect(QPoint(content.right() - 74, content.top()),
                                 QPoint(content.right() - 12, content.bottom()))
                               .intersected(content);
        DrawCenteredPixmap(painter, option, icon, slot->PendingApproval ? completedNotApprovedPixmap : completedPixmap);
    }
    text.setRight(content.right() - 78);

    if (slot->PendingApproval && slot->DisplayedStatus != SV::COMPLETED) {
        QString status = slot->StatusText;
        if (!(option.state & QStyle::State_Selected))
            status = status.section('\n', 0, 0);
        if (!status.isEmpty() && text.width() >= 2) {
            // Measured before drawing, because the width of the status decides where the name has
            // to end. Clipping to content keeps a long status inside the field; if that leaves
            // text too narrow, the width check further down drops name and details.
            QRect bound = painter->boundingRect(text, Qt::AlignRight | Qt::AlignVCenter, status);
            bound.setLeft(bound.left() - 4);
            bound = bound.intersected(content);
            text.setRight(bound.left());
            if (bound.width() >= 2) {
                painter->save();
                painter->setPen(MutedColor());
                painter->drawText(bound, Qt::AlignRight | Qt::AlignVCenter, status);
                painter->restore();
            }
        }
    } else {
        QPixmap picture;
        // PendingApproval can be set here just for a COMPLETED slot, as the branch above takes the
        // other pending ones. ReconnectReported outranks the picture for the status.
        if (slot->PendingApproval)
            picture = statusPixmaps.value("PENDING_APPROVAL");
        else if (slot->ReconnectReported)
            picture = statusPixmaps.value("CONNECTION_FAILED");
        else
            picture = GetTransferStatusPixmap(slot);
        const QRect place = QRect(QPoint(text.right() - picture.width() + 1, text.top()), text.bottomRight())
                                .intersected(content);
        DrawCenteredPixmap(painter, option, place, picture, Qt::AlignRight | Qt::AlignVCenter);
        text.setRight(place.left());
    }

    text.setLeft(text.left() + 8);
    if (text.width() < 2)
        return;
    // Name and details meet at this line, the name at the bottom of the upper half, the details at
    // the top of the lower one. With a top of 4 and a height of 47, mid is 27.
    const int mid = text.top() + text.height() / 2;
    DrawElidedText(painter, option, QRect(QPoint(text.left(), text.top()), QPoint(text.right(), mid)),
                   Qt::AlignLeft | Qt::AlignBottom, slot->TransferName);
    painter->save();
    // Over a bar the half-transparent grey cannot be read: the details go opaque.
    painter->setPen(value > 0 ? QColor(72, 94, 120) : MutedColor());
    DrawElidedText(painter, option, QRect(QPoint(text.left(), mid), QPoint(text.right(), text.bottom())),
                   Qt::AlignLeft | Qt::AlignTop, slot->DetailsText);
    painter->restore();
}

void TransferItemDelegate::paintTransferPeerField(QPainter* painter, const QStyleOptionViewItem& option,
                                                  const QModelIndex&, TransferSlot* slot, const QRect& field) const
{
    PaintPeerField(painter, option, field, slot->PeerPixmap.isNull() ? defaultUserPixmap : slot->PeerPixmap,
                   slot->PeerName, slot->PeerAddress, false);
}

void TransferItemDelegate::DrawProgressBar(QPainter* painter, const QRect& area, const QColor& outline,
                                           const QPixmap& texture, double percent, bool fromRight,
                                           bool outlineStart) const
{
    QBrush brush(texture);
    const QPoint origin = fromRight ? QPoint(area.left() + area.width(), area.top()) : area.topLeft();
    // A texture brush otherwise starts its tiles at the painter's origin. Moving it to the corner
    // the bar grows from ties the pattern to the bar, so it does not shift with the row's
    // position.
    brush.setTransform(QTransform::fromTranslate(origin.x(), origin.y()));
    const QRectF shape(area.left(), area.top(), area.width(), area.height());
    QPainterPath fill;
    fill.addPolygon(BarFillPolygon(shape, percent, fromRight));
    painter->save();
    painter->setPen(outline);
    painter->fillPath(fill, brush);
    painter->setRenderHint(QPainter::Antialiasing, true);
    painter->setBrush(Qt::NoBrush);
    // The half pixel puts a line one pixel wide on pixel centres, where antialiasing leaves it
    // sharp instead of smearing it over two columns.
    painter->drawPath(BarOutline(shape, percent, fromRight, outlineStart).translated(0.5, 0.5));
    painter->restore();
}

void TransferItemDelegate::DrawProgressBar(QPainter* painter, const QRect& area, const QColor& top,
                                           const QColor& middle, const QColor& bottom, double percent,
                                           bool fromRight, bool outlineStart) const
{
    QLinearGradient gradient(area.left(), area.top(), area.left(), area.top() + area.height());
    gradient.setColorAt(0, top);
    gradient.setColorAt(0.5, middle);
    gradient.setColorAt(1, bottom);
    const QRectF shape(area.left(), area.top(), area.width(), area.height());
    QPainterPath fill;
    fill.addPolygon(BarFillPolygon(shape, percent, fromRight));
    painter->save();
    painter->setPen(bottom);
    painter->fillPath(fill, gradient);
    painter->setRenderHint(QPainter::Antialiasing, true);
    painter->setBrush(Qt::NoBrush);
    painter->drawPath(BarOutline(shape, percent, fromRight, outlineStart).translated(0.5, 0.5));
    painter->restore();
}

// Chooses by direction as well as status, because one status reads differently at either end:
// PEER_OFFLINE becomes RECEIVER_OFFLINE for an upload and SENDER_OFFLINE for a download. Any type
// other than Download counts as an upload.
QString TransferItemDelegate::TransferStatusPixmapName(const TransferSlot* slot)
{
    const int status = slot->DisplayedStatus;
    const bool upload = slot->TransferType != SV::Download;
    // _Connected is shared by all slots. While it is false, statuses give way to DISCONNECTED,
    // except for these four, which keep their own picture.
    if (!TransferSlot::_Connected && status != SV::CORRUPTED && status != SV::PAUSED && status != SV::COMPLETED &&
        status != SV::REMOVED)
        return "DISCONNECTED";
    switch (status) {
    case SV::CORRUPTED:
        return "CORRUPTED";
    case 0:
    case 1:
    case 2:
        return "CONNECTING";
    case SV::SENDING:
        return "SENDING";
    case SV::RECEIVING:
        return "RECEIVING";
    case SV::PAUSED:
        // Disk reasons are named for the receiving side: LowDiskSpace gives a paused download
        // PAUSED_LOW_DISK_SPACE, while an upload with the same reason stays plain PAUSED.
        if (upload)
            return "PAUSED";
        if (slot->PauseReason == SV::LowDiskSpace)
            return "PAUSED_LOW_DISK_SPACE";
        return slot->PauseReason == SV::DiskFull ? "PAUSED_DISK_FULL" : "PAUSED";
    case SV::SUSPENDED:
        return "IN_QUEUE";
    case SV::COMPLETED:
        return "COMPLETED";
    case SV::FILE_NOT_FOUND:
        return "FILE_NOT_FOUND";
    case SV::REMOVED:
        return upload ? "DONE" : "CANCELED_BY_SENDER";
    case SV::PEER_OFFLINE:
        return upload ? "RECEIVER_OFFLINE" : "SENDER_OFFLINE";
    case SV::NO_FREE_SLOTS:
        return upload ? "IN_RECEIVERS_QUEUE" : "IN_SENDERS_QUEUE";
    case 12:
    case 13:
        return "WAITING";
    case SV::EMAIL_ERROR:
        return "EMAIL_ERROR";
    case SV::ERROR:
        return "ERROR";
    // The roles swap here: an upload's peer is the receiver, so its disk reasons are named, while
    // a download reports just PAUSED_BY_SENDER.
    case SV::PAUSED_BY_PEER:
        if (!upload)
            return "PAUSED_BY_SENDER";
        if (slot->PauseReason == SV::LowDiskSpace)
            return "PAUSED_BY_RECEIVER_LOW_DISK_SPACE";
        return slot->PauseReason == SV::DiskFull ? "PAUSED_BY_RECEIVER_DISK_FULL" : "PAUSED_BY_RECEIVER";
    case SV::FILE_READ_ERROR:
        return "FILE_READ_ERROR";
    case SV::FILE_WRITE_ERROR:
        return "FILE_WRITE_ERROR";
    default:
        if (upload && slot->TransferredSize == 0 && slot->PeerState == -1)
            return "WAITING";
        return "CONNECTING";
    }
}

QPixmap TransferItemDelegate::GetTransferStatusPixmap(TransferSlot* slot) const
{
    return statusPixmaps.value(TransferStatusPixmapName(slot));
}

#include "moc_transferitemdelegate.cpp"
