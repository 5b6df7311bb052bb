#pragma once

#include <QBrush>
#include <QPixmap>
#include "rowdelegate.h"

class InboxEntry;

// Paints the rows of the inbox page: the package's picture, name, size and
// arrival (or its approval mark), then the sender.
class InboxItemDelegate : public RowDelegate
{
    Q_OBJECT

public:
    explicit InboxItemDelegate(QObject* parent);
    ~InboxItemDelegate() override;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;


    void paintCustomItem(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index,
                         InboxEntry* entry) const;
    void paintCustomItemField(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index,
                              InboxEntry* entry) const;
    void paintTransferMainField(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index,
                                InboxEntry* entry, const QRect& field) const;
    void paintTransferPeerField(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index,
                                InboxEntry* entry, const QRect& field) const;

private:
    QBrush NormalBrush;
    QBrush FocusBrush;
    QPixmap DefaultUserPixmap;
    QPixmap DefaultFilePixmap;
    QPixmap PackagePixmap;
    // Loaded for the read marks; no row paints them.
    QPixmap MessageReadPixmap;
    QPixmap MessageReadHoverPixmap;
    QPixmap MessageUnreadPixmap;
    QPixmap MessageUnreadHoverPixmap;
    QPixmap PendingApprovalPixmap;
};
