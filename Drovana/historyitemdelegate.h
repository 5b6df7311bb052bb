/*
 * Declares an item delegate whose painting is split by kind of row: the normal pair works from the
 * model index alone, while the custom pair also gets a HistoryEntry, with the field painters
 * taking the rectangle as well. The painting methods are const, so they share the brushes and
 * pixmaps held here but cannot replace them.
 */
#pragma once

#include <QBrush>
#include <QPixmap>
#include <QStyledItemDelegate>

class HistoryEntry;

// Paints the rows of the transfer log: like a transfer row, with the coloured
// status and the date at the main field's end.
class HistoryItemDelegate : public QStyledItemDelegate
{
    Q_OBJECT

public:
    // Item views do not take ownership of a delegate set on them; a non-null parent deletes it.
    explicit HistoryItemDelegate(QObject* parent);
    ~HistoryItemDelegate() override;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

    // Virtual, unlike the custom pair, so a subclass can override how normal rows are drawn.
    virtual void paintNormalItem(QPainter* painter, const QStyleOptionViewItem& option,
                                 const QModelIndex& index) const;
    virtual void paintNormalItemField(QPainter* painter, const QStyleOptionViewItem& option,
                                      const QModelIndex& index) const;

    void paintCustomItem(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index,
                         HistoryEntry* entry) const;
    void paintCustomItemField(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index,
                              HistoryEntry* entry) const;
    void paintTransferMainField(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index,
                                HistoryEntry* entry, const QRect& field) const;
    void paintTransferPeerField(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index,
                                HistoryEntry* entry, const QRect& field) const;
    void DrawStyledItemBackground(QPainter* painter, const QStyleOptionViewItem& option) const;
    QColor GetStatusColor(int status) const;

private:
    QBrush normalBrush;
    QBrush focusBrush;
    // QPixmap members need a live QGuiApplication, so construct the delegate after the application
    // object.
    QPixmap defaultUserPixmap;
    QPixmap defaultFilePixmap;
    QPixmap packagePixmap;
};
