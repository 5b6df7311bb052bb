/*
 * Paints the parts of list rows and works out their geometry and texts, in free functions that
 * keep no state of their own. PaintSplitRow sets the order for a row of two fields: fill and
 * separator, then the caller's callback, then the hover panel on top. PaintPeerField can serve as
 * one of those fields; its picture and its two-line text go to the style that StyleOf picks. Pen
 * and font changes sit between save() and restore(), so later painting does not inherit them.
 */
#include "itemdelegatekit.h"

#include <QAbstractItemDelegate>
#include <QAbstractScrollArea>
#include <QApplication>
#include <QLocale>
#include <QModelIndex>
#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QStyle>

#include "applicationlook.h"
#include "ctreewidget.h"

namespace ItemDelegateKit
{
namespace
{
QStyle* StyleOf(const QStyleOptionViewItem& option)
{
    return option.widget ? option.widget->style() : QApplication::style();
}
}  // namespace

QColor SeparatorColor()
{
    return QColor(210, 220, 226);
}

QColor MutedColor()
{
    return QColor(72, 94, 120, 160);
}

quint64 RowAddress(const QModelIndex& index)
{
    const QVariant value = index.data(Qt::UserRole);
    // Dispatch casts the result to a pointer, so a value of another type, say an int, counts as no
    // object instead of becoming an address.
    if (value.typeId() != QMetaType::ULongLong)
        return 0;
    return value.toULongLong();
}

bool IsDraggedRow(const QStyleOptionViewItem& option)
{
    const auto* tree = qobject_cast<const CTreeWidget*>(option.widget);
    return tree && tree->IsDragStarted() && (option.state & QStyle::State_Selected);
}

void PaintByParent(const QObject* parent, QPainter* painter, const QStyleOptionViewItem& option,
                   const QModelIndex& index)
{
    if (auto* delegate = qobject_cast<const QAbstractItemDelegate*>(parent))
        delegate->paint(painter, option, index);
}

void PaintRowBackground(QPainter* painter, const QRect& rect, const QBrush& brush)
{
    painter->fillRect(rect, brush);
    painter->save();
    painter->setPen(SeparatorColor());
    // QRect::bottom() is the last pixel row inside the rectangle: top 0 and height 40 put the line
    // at y = 39.
    painter->drawLine(rect.left(), rect.bottom(), rect.right(), rect.bottom());
    painter->restore();
}

QBrush RowBrush(const QStyleOptionViewItem& option, const QBrush& normal, const QBrush& focus, bool lifted)
{
    if (lifted && IsDraggedRow(option))
        return QColor(255, 255, 255, 128);
    return (option.state & QStyle::State_HasFocus) ? focus : normal;
}

void PaintSplitRow(QPainter* painter, const QStyleOptionViewItem& option, const QBrush& background, int percent,
                   bool reserve, const std::function<void(const QRect& main, const QRect& peer)>& fields)
{
    const QRect rect = option.rect;
    PaintRowBackground(painter, rect, background);
    QRect row = rect;
    if (reserve)
        row.setRight(ReservedRight(option, rect));
    row.setBottom(row.bottom() - 1);
    // Computed after the reserve is taken off. A row from 0 to 399 at 60 percent gives 240: main
    // covers 0 to 240 and peer 240 to 399.
    const int split = SplitColumn(row, percent);
    const QRect main(QPoint(row.left(), row.top()), QPoint(split, row.bottom()));
    // At 100 percent the split lies one past the row's right edge, and the intersection leaves the
    // peer field empty.
    const QRect peer = QRect(QPoint(split, row.top()), row.bottomRight()).intersected(row);
    painter->save();
    painter->setFont(option.font);
    fields(main, peer);
    painter->restore();
    if (option.state & QStyle::State_MouseOver)
        DrawStyledItemBackground(painter, option);
}

void DrawStyledItemBackground(QPainter* painter, const QStyleOptionViewItem& option)
{
    StyleOf(option)->drawPrimitive(QStyle::PE_PanelItemViewItem, &option, painter, option.widget);
}

int ReservedRight(const QStyleOptionViewItem& option, const QRect& row)
{
    const auto* view = qobject_cast<const QAbstractScrollArea*>(option.widget);
    // A row as wide as the contents means no bar takes room. With contents 600 wide and a 16 px
    // bar, the edge moves from 599 to 583, just where a 584 px row beside a shown bar ends.
    if (!view || row.width() != view->contentsRect().width())
        return row.right();
    return row.right() - view->verticalScrollBar()->sizeHint().width();
}

int SplitColumn(const QRect& row, int percent)
{
    // QRect::right() is inclusive, hence the + 1. Left 10 and right 342 span 333 columns; half is
    // 166.5, cut to 166, so the split is 176.
    return row.left() + int(double(row.right() - row.left() + 1) * percent / 100.0);
}

QString CountBadgeText(int count)
{
    return count >= 100 ? QStringLiteral("99+") : QString::number(count);
}

void DrawFileIcon(QPainter* painter, const QStyleOptionViewItem& option, const QRect& box, int count,
                  const QPixmap& fileIcon, const QPixmap& defaultFile, const QPixmap& package)
{
    if (box.width() < 2)
        return;
    if (count < 2) {
        DrawCenteredPixmap(painter, option, box, fileIcon.isNull() ? defaultFile : fileIcon);
        return;
    }
    DrawCenteredPixmap(painter, option, box, package);
    QFont font = option.font;
    font.setPixelSize(10);
    font.setWeight(QFont::Bold);
    DrawCountBadge(painter, box.adjusted(0, 0, 0, -2), font, CountBadgeText(count));
}

QString DateText(const QDateTime& when, const QDateTime& now, int width)
{
    // The default locale is the system's unless the application chose one.
    const QString time = ", " + QLocale().toString(when.time(), QLocale::ShortFormat);
    const bool wide = width >= 500;
    // Each date is read in its own value's time zone, so `when` and `now` must share one for
    // "Today" to be right.
    const QDate date = when.date();
    if (date.year() == now.date().year()) {
        if (date == now.date())
            return "Today" + time;
        // In Qt 6 a QDate format string gives English names whatever the locale, like the fixed
        // "Today".
        return date.toString(wide ? "dddd, MMMM d" : "MMMM d") + time;
    }
    return date.toString(wide ? "yyyy, MMMM d" : "MMMM d") + time;
}

// BarOutline picks corners by index, so their order must stay: start top, fill top, arrow tip,
// fill bottom, start bottom. A width of 216 at 50 percent leaves 200 after the arrow: the fill
// ends at 100 and the tip at 116. At 100 percent the arrow goes and the fill is a plain 216 px
// rectangle.
QPolygonF BarFillPolygon(const QRectF& area, double percent, bool fromRight)
{
    const double w = area.width(), h = area.height(), x = area.left(), y = area.top();
    const double arrow = percent < 100 ? 16 : 0;
    const double fill = percent > 0 ? (w - arrow) / 100.0 * percent : 0;
    if (!fromRight)
        return QPolygonF({{x, y}, {x + fill, y}, {x + fill + arrow, y + h / 2}, {x + fill, y + h}, {x, y + h}});
    const double e = x + w;
    return QPolygonF({{e, y}, {e - fill, y}, {e - fill - arrow, y + h / 2}, {e - fill, y + h}, {e, y + h}});
}

QPainterPath BarOutline(const QRectF& area, double percent, bool fromRight, bool outlineStart)
{
    const QPolygonF shape = BarFillPolygon(area, percent, fromRight);
    QPainterPath path;
    path.moveTo(shape[1]);
    path.lineTo(shape[2]);
    path.lineTo(shape[3]);
    if (outlineStart) {
        // A second moveTo starts a separate stroke, so the long top and bottom edges stay undrawn.
        path.moveTo(shape[4]);
        path.lineTo(shape[0]);
    }
    return path;
}

void DrawElidedText(QPainter* painter, const QStyleOptionViewItem& option, const QRect& rect, int alignment,
                    const QString& text)
{
    if (text.isEmpty() || rect.width() < 2)
        return;
    // Measured with the painter's current font, so callers set the font first.
    const QString elided = painter->fontMetrics().elidedText(text, option.textElideMode, rect.width());
    // NoRole keeps the painter's own pen; the muted colour of the e-mail line depends on it.
    StyleOf(option)->drawItemText(painter, rect, alignment, option.palette, true, elided, QPalette::NoRole);
}

void DrawCenteredPixmap(QPainter* painter, const QStyleOptionViewItem& option, const QRect& rect,
                        const QPixmap& pixmap, int alignment)
{
    if (pixmap.isNull() || rect.width() < 2)
        return;
    StyleOf(option)->drawItemPixmap(painter, rect, alignment, pixmap);
}

void PaintPeerField(QPainter* painter, const QStyleOptionViewItem& option, const QRect& field,
                    const QPixmap& picture, const QString& name, const QString& email, bool singleLineByPainter)
{
    const QRect inner = field.adjusted(11, 4, -11, -4);
    QRect text = inner;
    if (option.state & QStyle::State_MouseOver)
        text.setRight(field.right() - 123);
    // With the field starting at 0 the picture spans columns 11 to 43 and the text starts at 51;
    // the intersection trims the box in a narrow field.
    const QRect box = QRect(QPoint(field.left() + 11, inner.top()), QPoint(field.left() + 43, inner.bottom()))
                          .intersected(inner);
    DrawCenteredPixmap(painter, option, box, picture);
    text.setLeft(box.right() + 8);
    if (text.width() < 2)
        return;
    if (!name.isEmpty() && !email.isEmpty()) {
        // Bottom alignment above `mid` and top alignment below it make the two lines meet in the
        // middle.
        const int mid = text.top() + text.height() / 2;
        painter->save();
        painter->setFont(option.font);
        DrawElidedText(painter, option, QRect(QPoint(text.left(), text.top()), QPoint(text.right(), mid)),
                       Qt::AlignLeft | Qt::AlignBottom, name);
        painter->setPen(MutedColor());
        DrawElidedText(painter, option, QRect(QPoint(text.left(), mid), QPoint(text.right(), text.bottom())),
                       Qt::AlignLeft | Qt::AlignTop, email);
        painter->restore();
        return;
    }
    const QString single = name.isEmpty() ? email : name;
    if (single.isEmpty())
        return;
    if (singleLineByPainter) {
        const QString elided = painter->fontMetrics().elidedText(single, option.textElideMode, text.width());
        painter->drawText(text, Qt::AlignLeft | Qt::AlignVCenter, elided);
    } else {
        DrawElidedText(painter, option, text, Qt::AlignLeft | Qt::AlignVCenter, single);
    }
}
}  // namespace ItemDelegateKit
