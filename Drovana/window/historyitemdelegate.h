/*
 * Declares the delegate for history rows. paint is the entry point Qt calls; the other paint
 * methods take the entry as a typed pointer, and the two field painters also take the rectangle
 * they must stay within. All of them are const and share the brushes and pixmaps below.
 */
#pragma once

#include <QBrush>
#include <QPixmap>
#include "rowdelegate.h"

// A forward declaration is enough here, because the header uses the entry only through pointers.
class HistoryEntry;

// Paints the rows of the transfer log: like a transfer row, with the coloured
// status and the date at the main field's end.
class HistoryItemDelegate : public RowDelegate
{
    Q_OBJECT

public:
    explicit HistoryItemDelegate(QObject* parent);
    ~HistoryItemDelegate() override;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;


    void paintCustomItem(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index,
                         HistoryEntry* entry) const;
    void paintCustomItemField(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index,
                              HistoryEntry* entry) const;
    void paintTransferMainField(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index,
                                HistoryEntry* entry, const QRect& field) const;
    void paintTransferPeerField(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index,
                                HistoryEntry* entry, const QRect& field) const;
    QColor GetStatusColor(int status) const;

private:
    QBrush normalBrush;
    QBrush focusBrush;
    // Stands in when an entry has no peer picture.
    QPixmap defaultUserPixmap;
    QPixmap defaultFilePixmap;
    QPixmap packagePixmap;
};
