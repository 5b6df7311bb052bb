#pragma once

#include <QDialog>
#include <functional>

#include "ui_settingsdialog.h"

class CustomFramePlugin;

// The preferences: six pages (General, Plugins, Traffic, Profile, Contacts,
// About) beside a page list. Shows the settings when built, checks profile
// and download folder on acceptance and on a pressed page row, and writes
// everything back in StoreSettings, which the opener calls after acceptance
// (and which tells the user when the settings could not be saved).
// Frameless, moved by its caption, never resized. GUI thread.
class SettingsDialog : public QDialog, public Ui::SettingsDialog
{
    Q_OBJECT

public:
    explicit SettingsDialog(QWidget* parent = nullptr);
    ~SettingsDialog() override;

    void SetCurrentTab(int page, const QString& subTab);
    int CurrentTab() const;
    void StoreSettings();

    // Whether the download folder may be written; replaceable for tests that
    // run where every folder is writable.
    static std::function<bool(const QString&)> FolderIsWritable;

    CustomFramePlugin* FramePlugin() const { return framePlugin; }

public slots:
    QString ValidateInput();
    void done(int r) override;
    void DoMaximizeRestore();
    void UpdateFrameButtonsVisibility();

private slots:
    void on_Caption_CloseButtonClicked();
    void on_Caption_MinimizeButtonClicked();
    void on_Caption_MaximizeButtonClicked();
    void on_Caption_RestoreButtonClicked();
    void on_listWidgetTabs_currentRowChanged(int row);
    void on_listWidgetTabs_itemPressed(QListWidgetItem* item);
    void on_pushButtonCheckUpdates_clicked();
    void on_pushButtonDownloadFolder_clicked();
    void on_pushButtonMyPicture_clicked();
    void on_pushButtonResetMyPicture_clicked();
    void on_toolButtonMaxDownloadsMinus_clicked();
    void on_toolButtonMaxDownloadsPlus_clicked();
    void on_toolButtonMaxUploadsMinus_clicked();
    void on_toolButtonMaxUploadsPlus_clicked();
    void on_sliderFS_OutlookExpress_valueChanged(int value);
    void on_spinBoxFS_OutlookExpress_valueChanged(int value);
    void on_sliderFS_Outlook_valueChanged(int value);
    void on_spinBoxFS_Outlook_valueChanged(int value);
    void on_sliderFS_LiveMail_valueChanged(int value);
    void on_spinBoxFS_LiveMail_valueChanged(int value);
    void on_sliderFS_WinMail_valueChanged(int value);
    void on_spinBoxFS_WinMail_valueChanged(int value);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void Init();
    void UpdateDownloadFolderInfo();
    void UpdateMyPictureLabelStyle();
    void SelectRow(int row);

    CustomFramePlugin* framePlugin = nullptr;
};
