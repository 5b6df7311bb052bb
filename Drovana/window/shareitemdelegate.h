#pragma once

#include <QBrush>
#include <QPixmap>
#include "rowdelegate.h"

class ShareLink;

// Paints the rows of the shares page: the share's picture, name and size, then its
// link and how many received it, under the hover actions of the page.
class ShareItemDelegate : public RowDelegate
{
    Q_OBJECT

public:
    explicit ShareItemDelegate(QObject* parent);
    ~ShareItemDelegate() override;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;


    void paintCustomItem(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index,
                         ShareLink* share) const;
    void paintCustomItemField(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index,
                              ShareLink* share) const;
    void paintShareMainField(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index,
                             ShareLink* share, const QRect& field) const;
    void paintShareActionsField(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index,
                                ShareLink* share, const QRect& field) const;

    // The link as a row shows it: the offline link once made, else the
    // share's link, without "www.".
    static QString LinkText(ShareLink* share);

private:
    QBrush normalBrush;
    QBrush focusBrush;
    QPixmap defaultFilePixmap;
    QPixmap packagePixmap;
};
