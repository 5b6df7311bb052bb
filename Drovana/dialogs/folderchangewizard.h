#pragma once

#include <QDialog>
#include <QStringList>

#include "ui_folderchangewizard.h"

class CustomFramePlugin;

// Goes with moving the incoming files after the download folder changed:
// asks, shows the progress while its driver moves the downloads (and cannot
// be closed then), and reports the end. GUI thread.
class FolderChangeWizard : public QDialog, public Ui::FolderChangeWizard
{
    Q_OBJECT

public:
    enum Stage
    {
        StageConfirm = 0,
        StageMoving = 1,
        StageDone = 2,
    };

    explicit FolderChangeWizard(QWidget* parent = nullptr);
    ~FolderChangeWizard() override;

    void SetStage(int stage);
    // The failure ending in place of StageDone: names the downloads that were
    // not moved; Close is enabled.
    void SetFailedDownloads(const QStringList& names);

    CustomFramePlugin* FramePlugin() const { return framePlugin; }

public slots:
    void reject() override;

private slots:
    void on_Caption_CloseButtonClicked();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void changeEvent(QEvent* event) override;

private:

    CustomFramePlugin* framePlugin = nullptr;
};
