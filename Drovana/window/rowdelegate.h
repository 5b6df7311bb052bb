#pragma once

#include <QSize>
#include <QStyledItemDelegate>

// The common shape of the application's row painters: a fixed row size, rows
// without a model object handed to the parent delegate (the view's previous
// one), and the style's hover panel drawn over a finished row.
class RowDelegate : public QStyledItemDelegate
{
    Q_OBJECT

public:
    RowDelegate(QObject* parent, int rowSize);

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

    virtual void paintNormalItem(QPainter* painter, const QStyleOptionViewItem& option,
                                 const QModelIndex& index) const;
    virtual void paintNormalItemField(QPainter* painter, const QStyleOptionViewItem& option,
                                      const QModelIndex& index) const;
    void DrawStyledItemBackground(QPainter* painter, const QStyleOptionViewItem& option) const;

private:
    int rowSize;
};
