#pragma once

#include <QWidget>

#include "ui_guidetip.h"

// The hint balloon of the product tour and of short hints: a rich-text label
// with a close button and an arrow pointing at a target rectangle or widget.
// It picks the side and alignment that keep it on the screen. A tip with id 0
// is a passing hint that hides when activation goes elsewhere; a non-zero id
// belongs to the tour and stays until closed. GUI thread only.
class GuideTip : public QWidget, public Ui::GuideTip
{
    Q_OBJECT

public:
    // family (0x100 below/above, 0x200 right/left) | side << 4 | alignment.
    using PopupDirection = int;

    explicit GuideTip(QWidget* parent = nullptr);
    ~GuideTip() override;

    void ShowTip(const QString& text, PopupDirection direction, const QRect& target, int id);
    void ShowTip(const QString& text, PopupDirection direction, QWidget* target, int id);
    void Configure(const QString& text, PopupDirection direction, const QRect& target);
    void Configure(const QString& text, PopupDirection direction, QWidget* target);
    static QRect CalculatePopupBounds(const QRect& target, const QSize& size, const QRect& bounds,
                                      PopupDirection& direction);
    void ConfigureArrow(QRect target, const QRect& tipRect, Qt::Orientation orientation);
    void Init();
    void AutoHideTriger();

    int Id() const { return id; }

signals:
    void Closed(int id);

private slots:
    void on_toolButton_clicked();

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void Present(int tipId);
    void UpdateShapeMask();

    int id = 0;
};
