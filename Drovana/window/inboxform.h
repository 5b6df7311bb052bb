#pragma once

#include <QWidget>

#include "inboxentry.h"
#include "listpage.h"
#include "ui_inboxform.h"

// The inbox page: one row per received package, newest first unless the
// user sorts otherwise. The hovered row offers approve and reject while the
// package waits for approval, else open, remove, forward and open folder.
class InboxForm : public QWidget
{
    Q_OBJECT

public:
    explicit InboxForm(QWidget* parent = nullptr);
    ~InboxForm() override;

    void Init();
    void OpenEntryFile(InboxEntry* entry);
    void OpenEntryFolder(InboxEntry* entry);

    void ApplySort(int criterion, Qt::SortOrder order);
    void InitTreeWidget();
    void InitTreeWidgetItems(const QList<InboxEntry*>& entries, bool reversed);
    QTreeWidgetItem* GetInboxEntryItem(InboxEntry* entry);
    InboxEntry* GetItemInboxEntry(QTreeWidgetItem* item);
    InboxEntry* GetHoverItemInboxEntry();
    void UpdateActionsWidgetButtons();
    void UpdateActionsWidgetLocation();
    void UpdateInboxEntryItem(InboxEntry* entry);
    void UpdateInboxEntryItemColumn(InboxEntry* entry, int column);
    QRect GetInboxEntryVisualItemRect(InboxEntry* entry);

    int SortCriterion() const { return list.criterion; }
    Qt::SortOrder CurrentSortOrder() const { return list.order; }

    Ui_InboxForm ui;

private slots:
    void on_toolButtonApprove_clicked();
    void on_toolButtonReject_clicked();
    void on_toolButtonOpen_clicked();
    void on_toolButtonOpenFolder_clicked();
    void on_toolButtonReshare_clicked();
    void on_toolButtonRemove_clicked();
    void on_treeWidget_itemActivated(QTreeWidgetItem* item, int column);
    void on_treeWidget_PrepareToolTip(QTreeWidgetItem* item, int column);
    void on_treeWidget_HoverItemChanged(QTreeWidgetItem* current, QTreeWidgetItem* previous);
    void on_actionSortBy_Default_triggered();
    void on_actionSortBy_File_Name_triggered();
    void on_actionSortBy_File_Type_triggered();
    void on_actionSortBy_File_Size_triggered();
    void on_actionSortBy_User_Name_triggered();
    void on_actionSortBy_User_Email_triggered();
    void on_Manager_InboxEntryAdded(InboxEntry* entry);
    void on_Manager_InboxEntryRemoved(InboxEntry* entry);

private:
    // Shows where the entry's data waits when it is not in its folder yet.
    bool ShowWaitingFile(InboxEntry* entry);
    // Asks before an entry whose files wait in the incoming folder goes.
    bool ConfirmRemovalOfWaitingFiles(InboxEntry* entry);
    using Binding = ListBinding<InboxEntry, &InboxEntry::ListItem>;
    void SortAction(int criterion);
    // Asks to approve a package that waits for it; false when not approved.
    bool ConfirmApproval(InboxEntry* entry);
    // The main window records what an approval moved.
    void TellApproved(InboxEntry* entry);
    void RemoveCompletedNotices(InboxEntry* entry);
    ListPage list;
};
