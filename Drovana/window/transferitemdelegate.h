#pragma once

#include <QBrush>
#include <QHash>
#include <QPixmap>
#include "rowdelegate.h"

class TransferSlot;

// Paints the rows of a transfers list: a main field (what, how far, which
// state) and a peer field (who), read from the row's TransferSlot at paint
// time. Rows without a slot go to the parent delegate.
class TransferItemDelegate : public RowDelegate
{
    Q_OBJECT

public:
    // The progress bar's colour of a slot.
    enum BarKind
    {
        BarGreen,
        BarYellow,
        BarRed,
        BarGreyBlue,
        BarYellowApproval,
        BarTexture
    };

    explicit TransferItemDelegate(QObject* parent);
    ~TransferItemDelegate() override;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;


    void paintCustomItem(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index,
                         TransferSlot* slot) const;
    void paintCustomItemField(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index,
                              TransferSlot* slot) const;
    void paintTransferMainField(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index,
                                TransferSlot* slot, const QRect& field) const;
    void paintTransferPeerField(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index,
                                TransferSlot* slot, const QRect& field) const;

    void DrawProgressBar(QPainter* painter, const QRect& area, const QColor& outline, const QPixmap& texture,
                         double percent, bool fromRight, bool outlineStart) const;
    void DrawProgressBar(QPainter* painter, const QRect& area, const QColor& top, const QColor& middle,
                         const QColor& bottom, double percent, bool fromRight, bool outlineStart) const;

    QPixmap GetTransferStatusPixmap(TransferSlot* slot) const;

    // The name of a slot's status picture under ":/Main/TransferStatus/".
    static QString TransferStatusPixmapName(const TransferSlot* slot);
    // Every status picture the delegate loads.
    static QStringList StatusPixmapNames();
    // The bar's length in per cent (100 for a finished upload) and colour.
    static double BarValue(const TransferSlot* slot);
    static BarKind BarKindOf(const TransferSlot* slot);
    // Top, middle and bottom colour of a gradient bar; the bottom one is the
    // outline too.
    static void BarColors(BarKind kind, QColor& top, QColor& middle, QColor& bottom);

private:
    QBrush normalBrush;
    QBrush focusBrush;
    QPixmap packagePixmap;
    QPixmap defaultFilePixmap;
    QPixmap defaultUserPixmap;
    QPixmap branchExpandPixmap;
    QPixmap branchCollapsePixmap;
    QPixmap completedPixmap;
    QPixmap completedNotApprovedPixmap;
    QPixmap uploadTexture;
    QHash<QString, QPixmap> statusPixmaps;
};
