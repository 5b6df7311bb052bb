#pragma once

#include <QColor>
#include <QPainterPath>
#include <QDateTime>
#include <QPixmap>
#include <QPolygonF>
#include <QRect>
#include <QString>
#include <QModelIndex>
#include <QStyleOptionViewItem>

#include <functional>

class QAbstractItemDelegate;
class QObject;
class QPainter;

// What the five row painters share: the common shape's dispatch and
// background, the file-count badge, the size and date texts, the progress
// bar's shapes, and the peer field of the transfer and history rows.
namespace ItemDelegateKit
{
// Separator lines of every row.
QColor SeparatorColor();
// Secondary texts in the rows: (72, 94, 120) at alpha 160.
QColor MutedColor();

// The object address of a row (column 0, Qt::UserRole), or 0.
quint64 RowAddress(const QModelIndex& index);
// The common shape's dispatch: a row with an object goes to the delegate's
// paintCustomItem (column 0) or paintCustomItemField, any other row to its
// paintNormalItem or paintNormalItemField.
template <class Object, class Delegate>
void Dispatch(const Delegate* delegate, QPainter* painter, const QStyleOptionViewItem& option,
              const QModelIndex& index)
{
    auto* object = reinterpret_cast<Object*>(RowAddress(index));
    const bool first = index.column() == 0;
    if (object && first)
        delegate->paintCustomItem(painter, option, index, object);
    else if (object)
        delegate->paintCustomItemField(painter, option, index, object);
    else if (first)
        delegate->paintNormalItem(painter, option, index);
    else
        delegate->paintNormalItemField(painter, option, index);
}

// Whether the row is dragged out of its list (selected while a drag that
// started in the view runs).
bool IsDraggedRow(const QStyleOptionViewItem& option);

// Hands a row without an object to the delegate's parent delegate.
void PaintByParent(const QObject* parent, QPainter* painter, const QStyleOptionViewItem& option,
                   const QModelIndex& index);

// Fill with `brush` and the one-pixel bottom separator.
void PaintRowBackground(QPainter* painter, const QRect& rect, const QBrush& brush);
// The row brush: the focus brush with focus, else the normal one; while the
// row is dragged out of its list (when `lifted`), half-transparent white.
QBrush RowBrush(const QStyleOptionViewItem& option, const QBrush& normal, const QBrush& focus, bool lifted = false);
// A row of a main and a peer field: the background, the row narrowed (by the
// scroll-bar reserve when asked, and the separator), the split at `percent`,
// the two fields in the option's font, and the hover panel last.
void PaintSplitRow(QPainter* painter, const QStyleOptionViewItem& option, const QBrush& background, int percent,
                   bool reserve, const std::function<void(const QRect& main, const QRect& peer)>& fields);

// The style's hover panel over the finished row.
void DrawStyledItemBackground(QPainter* painter, const QStyleOptionViewItem& option);

// The row's right edge after the reserve for a vertical scroll bar that is
// not shown, so the fields keep their places either way.
int ReservedRight(const QStyleOptionViewItem& option, const QRect& row);
// The split column: left + trunc(width * percent / 100).
int SplitColumn(const QRect& row, int percent);

// The badge text of a package: the count, or "99+" from 100 on.
QString CountBadgeText(int count);
// The package picture with its count badge, or a single file's picture.
void DrawFileIcon(QPainter* painter, const QStyleOptionViewItem& option, const QRect& box, int count,
                  const QPixmap& fileIcon, const QPixmap& defaultFile, const QPixmap& package);

// "Today", or the date ("MMMM d" narrow; "dddd, MMMM d" or "yyyy, MMMM d"
// from a width of 500), then ", " and the time in the short format of the
// user's locale (QLocale()).
QString DateText(const QDateTime& when, const QDateTime& now, int width);

// Shapes of the progress bar over `area` at `percent`: the fill polygon and
// the outline (the arrow's edges, and the start edge with outlineStart).
QPolygonF BarFillPolygon(const QRectF& area, double percent, bool fromRight);
QPainterPath BarOutline(const QRectF& area, double percent, bool fromRight, bool outlineStart);

// Draws an elided text through the style; skipped when narrower than 2 px.
void DrawElidedText(QPainter* painter, const QStyleOptionViewItem& option, const QRect& rect, int alignment,
                    const QString& text);
void DrawCenteredPixmap(QPainter* painter, const QStyleOptionViewItem& option, const QRect& rect,
                        const QPixmap& pixmap, int alignment = Qt::AlignCenter);

// The peer field of transfer and history rows: picture, then name above the
// e-mail address, or the one present centred. The text ends 123 px before
// the field's right edge while hovered, leaving the actions free.
void PaintPeerField(QPainter* painter, const QStyleOptionViewItem& option, const QRect& field,
                    const QPixmap& picture, const QString& name, const QString& email, bool singleLineByPainter);
}  // namespace ItemDelegateKit
