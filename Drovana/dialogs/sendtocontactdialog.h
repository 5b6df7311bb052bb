#pragma once

#include <QDialog>
#include <QIcon>
#include <QList>
#include <QUuid>

#include "ui_sendtocontactdialog.h"

class CustomFramePlugin;
class QTimer;
class ShareLink;

// Sends an existing share to contacts: the share's files on top, the address
// book as a list of check boxes (most recent contact first), an optional
// message and Send. Asks the library for every contact's online state at
// start and every minute. GUI thread.
class SendToContactDialog : public QDialog, public Ui::SendToContactDialog
{
    Q_OBJECT

public:
    explicit SendToContactDialog(QWidget* parent = nullptr);
    ~SendToContactDialog() override;

    void SetShareLink(ShareLink* link)
    {
        if (link == shareLink)
            return;
        shareLink = link;
        UpdatePackageInfo();
    }
    void UpdatePackageInfo();
    void InitContactList();
    // The checked contacts' ids in braces, in the order they were checked.
    QStringList GetCheckedContactUuids() const;
    QString GetContactListItemUuidString(QTreeWidgetItem* item) const;

    CustomFramePlugin* FramePlugin() const { return framePlugin; }
    QTimer* UserStatusTimer = nullptr;

public slots:
    QString ValidateInput();
    void done(int r) override;
    void DoMaximizeRestore();
    void UpdateFrameButtonsVisibility();

private slots:
    void on_Caption_MinimizeButtonClicked();
    void on_Caption_MaximizeButtonClicked();
    void on_Caption_RestoreButtonClicked();
    void on_Caption_CloseButtonClicked();
    void on_treeWidgetContacts_itemClicked(QTreeWidgetItem* item, int column);
    void on_treeWidgetContacts_itemChanged(QTreeWidgetItem* item, int column);
    void on_pushButtonShowShowMessage_pressed();
    void on_UserStatusTimer_timeout();
    void on_UserStatusRecieved(const QUuid& userUID, bool isOnline);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    CustomFramePlugin* framePlugin = nullptr;
    QString savedStyleSheet;
    ShareLink* shareLink = nullptr;
    QIcon defaultUserIcon;
    QIcon onlineIcon;
    QList<QTreeWidgetItem*> checkedItems;
    // The share's whole file-names text; the label shows it elided.
    QString fileNames;

    void ShowElidedFileNames();
    void PaintPackageCount();
};
