#pragma once

#include <QDialog>

#include "ui_transferswindow.h"

class CustomFramePlugin;

// The "Transfer Log" window: the uploads, downloads and history lists under
// three tabs, with a footer whose buttons belong to the current tab. A
// frameless window, created once by the main window and hidden when closed.
class TransfersWindow : public QDialog
{
    Q_OBJECT

public:
    explicit TransfersWindow(QWidget* parent = nullptr);
    ~TransfersWindow() override;

    void SwitchTab(int index);
    void UpdateVerticalScrollBarsPolicy();
    CustomFramePlugin* FramePlugin() const { return framePlugin; }

    Ui::TransfersWindow ui;

public slots:
    QString ValidateInput();
    void DoMaximizeRestore();
    void UpdateFrameButtonsVisibility();
    void done(int r) override;
    QRect NormalGeometry();

private slots:
    void on_Caption_CloseButtonClicked();
    void on_Caption_MaximizeButtonClicked();
    void on_Caption_RestoreButtonClicked();
    void on_Caption_MinimizeButtonClicked();
    void on_toolButtonTabUploads_clicked();
    void on_toolButtonTabDownloads_clicked();
    void on_toolButtonTabHistory_clicked();
    void on_toolButtonPauseUploadTransfers_clicked();
    void on_toolButtonResumeUploadTransfers_clicked();
    void on_toolButtonPauseDownloadTransfers_clicked();
    void on_toolButtonResumeDownloadTransfers_clicked();
    void on_toolButtonPauseAllTransfers_clicked();
    void on_toolButtonResumeAllTransfers_clicked();
    void on_toolButtonEmptyHistory_clicked();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    CustomFramePlugin* framePlugin = nullptr;
    QString savedStyleSheet;
};
