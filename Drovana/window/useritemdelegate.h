#pragma once

#include <QBrush>
#include <QPixmap>
#include "rowdelegate.h"

class UserContact;

// Paints the rows of the users page: picture, name and the online mark; no
// background of its own, and the drop target (selected) like a hovered row.
class UserItemDelegate : public RowDelegate
{
    Q_OBJECT

public:
    explicit UserItemDelegate(QObject* parent);
    ~UserItemDelegate() override;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;


    void paintCustomItem(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index,
                         UserContact* contact) const;
    void paintCustomItemField(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index,
                              UserContact* contact) const;
    void paintTransferMainField(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index,
                                UserContact* contact, const QRect& field) const;

private:
    QPixmap defaultUserPixmap;
    QPixmap onlinePixmap;
};
