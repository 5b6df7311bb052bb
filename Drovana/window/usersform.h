/*
 * Declares a Qt widget that shows UserContact objects as rows of a tree. The contact and status
 * slots take in changes from outside, the update methods work on the row or column of a contact,
 * and the Enqueue methods take links and files and answer with a bool. Sort criterion and
 * direction live in the ListPage member, which the sort accessors read.
 */
#pragma once

#include <QUuid>
#include <QWidget>

#include "listpage.h"
#include "ui_usersform.h"
#include "usercontact.h"

class MainWindow;

// The contacts list of the main window and its drop target: files dropped on
// a contact are sent to it, share and inbox rows dragged from the
// application's own lists are sent or passed on, links are received, and
// files dropped below the rows are shared.
class UsersForm : public QWidget, public Ui_UsersForm
{
    Q_OBJECT

public:
    explicit UsersForm(QWidget* parent = nullptr);
    ~UsersForm() override;

    void Init();

    // This lookup and GetItemUserContact are the two directions of one link between contact and
    // row; the Binding alias below names UserContact::TreeItem as the member it goes through.
    QTreeWidgetItem* GetUserContactItem(UserContact* contact);
    UserContact* GetItemUserContact(QTreeWidgetItem* item);
    UserContact* GetHoverItemUserContact();
    UserContact* GetSelectedItemUserContact();
    QRect GetUserContactVisualItemRect(UserContact* contact);
    void UpdateUserContactItemColumn(UserContact* contact, int column);
    void UpdateUserContactItem(UserContact* contact);
    void InitTreeWidgetItems(const QList<UserContact*>& list, bool reversed);
    void InitTreeWidget();
    void ApplySort(int criterion, Qt::SortOrder order);
    void UpdateActionsWidgetLocation();
    void UpdateActionsWidgetButtons();
    void UpdateUsersStatus();

    void ShowGotItTip(QTreeWidgetItem* item);
    void ShowGotItTip(UserContact* contact);

    bool EnqueueLinkForReceive(const QString& link);
    bool EnqueueLinkForReceive(const QStringList& links);
    bool EnqueueFileForShare(const QStringList& files);
    bool EnqueueFileForSend(const QStringList& files, UserContact* contact);

    int SortCriterion() const { return list.criterion; }
    Qt::SortOrder SortOrder() const { return list.order; }

public slots:
    // Qt's setupUi connects slots by name, in the form on_object_signal. Renaming such a slot, or
    // its widget or action in the form, still compiles but drops the connection.
    void on_treeWidget_itemActivated(QTreeWidgetItem* item, int column);
    void on_treeWidget_PrepareToolTip(QTreeWidgetItem* item, int column);
    void on_toolButtonRemove_clicked();
    void on_toolButtonShareContact_clicked();
    void on_actionSortBy_Name_triggered();
    void on_actionSortBy_LastContactTime_triggered();
    void on_actionSortBy_Popularity_triggered();
    void on_actionSortBy_Status_triggered();
    void on_Manager_UserContactAdded(UserContact* contact);
    void on_Manager_UserContactRemoved(UserContact* contact);
    void on_Manager_UserContactChanged(UserContact* contact);
    void on_UserStatusRecieved(QUuid userUID, bool isOnline);
    void on_UserStatusTimer_timeout();

protected:
    // Qt sends move and drop events only after the enter event was accepted, so this handler
    // decides whether the other drag handlers see the drag at all.
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    using Binding = ListBinding<UserContact, &UserContact::TreeItem>;
    void EndDropTarget();
    bool DropRows(QDropEvent* event);
    bool DropLinkText(QDropEvent* event, const QString& format, bool utf16);
    bool DropUrls(QDropEvent* event);

    ListPage list;
    MainWindow* mainWindow = nullptr;
};
