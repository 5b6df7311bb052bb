#pragma once

#include <QIcon>
#include <QUuid>
#include <QWidget>

#include "ui_contactsform.h"

class MainWindow;
class QTimer;

// The earlier contacts list: rows built from the address book on demand (it
// does not follow the book's signals), a drop target for links, files and
// shares, and a status poll that marks online contacts. Nothing in the
// application builds it. GUI thread.
class ContactsForm : public QWidget, public Ui_ContactsForm
{
    Q_OBJECT

public:
    explicit ContactsForm(QWidget* parent = nullptr);
    ~ContactsForm() override;

    void InitContactList();
    void InvalidateContactList();
    void UpdateUsersStatus();

    QString GetItemUuidString(QTreeWidgetItem* item) const;
    QString GetSelectedItemUuidString() const;
    void ShowGotItTip(QTreeWidgetItem* item);

    bool EnqueueLinkForReceive(const QString& link);
    bool EnqueueLinkForReceive(const QStringList& links);
    bool EnqueueFileForShare(const QStringList& files);
    bool EnqueueFileForSend(const QStringList& files, const QString& userId);

    // Set by the form's owner; actions that need it do nothing while null.
    MainWindow* mainWindow = nullptr;

public slots:
    void on_UserStatusTimer_timeout();
    void on_UserStatusRecieved(QUuid userUID, bool isOnline);
    void on_actionPopular_Contacts_triggered();
    void on_actionRecent_Contacts_triggered();
    void on_actionABC_Contacts_triggered();
    void on_treeWidget_itemActivated(QTreeWidgetItem* item, int column);

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void SortBy(QAction* action);
    void SetOnlineLook(QTreeWidgetItem* item, bool isOnline);
    void EndDropTarget();
    bool DropRows(QDropEvent* event);
    bool DropLinkText(QDropEvent* event, const QString& format, bool utf16);
    bool DropUrls(QDropEvent* event);

    QTimer* statusTimer = nullptr;
    QIcon defaultUserIcon;
    QIcon onlineIcon;
};
