#pragma once

#include <QWidget>

#include "ui_windowcaptionform.h"

// The caption bar at the top of every frameless window: window buttons,
// title, an optional menu button and a container for the host's own widgets.
// It only turns button clicks into its four signals; hosts name it "Caption"
// so that their on_Caption_* slots connect by name. GUI thread only.
class WindowCaptionForm : public QWidget, public Ui::WindowCaptionForm
{
    Q_OBJECT

public:
    explicit WindowCaptionForm(QWidget* parent = nullptr);
    ~WindowCaptionForm() override;

    QLabel* Title() const { return labelTitle; }
    QToolButton* MenuButton() const { return MacMenuButton; }
    QToolButton* CloseButton() const { return MacCloseButton; }
    QToolButton* MaximizeButton() const { return MacMaximizeButton; }
    QToolButton* RestoreButton() const { return MacRestoreButton; }
    QToolButton* MinimizeButton() const { return MacMinimizeButton; }
    QWidget* ContainerWidget() const { return widgetContainer; }

    void SetTitleText(const QString& text);
    QString TitleText() const;
    void EnableMenuButtonPupupStyle();

signals:
    void MinimizeButtonClicked();
    void RestoreButtonClicked();
    void MaximizeButtonClicked();
    void CloseButtonClicked();

private slots:
    void on_MacMinimizeButton_clicked();
    void on_WinMinimizeButton_clicked();
    void on_MacRestoreButton_clicked();
    void on_WinRestoreButton_clicked();
    void on_MacMaximizeButton_clicked();
    void on_WinMaximizeButton_clicked();
    void on_MacCloseButton_clicked();
    void on_WinCloseButton_clicked();
};
