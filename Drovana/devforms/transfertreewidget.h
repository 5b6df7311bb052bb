#pragma once

#include <QTreeWidget>

// The developer test dialog's sample tree: logs the state of every row it
// draws, to see which states the style sheets get. GUI thread.
class TransferTreeWidget : public QTreeWidget
{
    Q_OBJECT

public:
    explicit TransferTreeWidget(QWidget* parent = nullptr);

protected:
    void drawRow(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};
