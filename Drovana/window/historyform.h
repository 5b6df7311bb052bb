/*
 * Declares the widget that shows history entries as rows of a tree and takes the user's actions on
 * them. ListBinding ties entry and row together through HistoryEntry::TreeItem, and a ListPage
 * member belongs to the form for its list handling. Work arrives through the public slots, which
 * are named after a manager's signals, the sort actions, the tree and the tool buttons.
 */
#pragma once

#include <QWidget>

#include "historyentry.h"
#include "listpage.h"
#include "ui_historyform.h"

// The transfer log: one row per history entry, newest first unless the user
// sorts otherwise, with open file, open folder and remove on the hovered row.
class HistoryForm : public QWidget
{
    Q_OBJECT

public:
    explicit HistoryForm(QWidget* parent = nullptr);
    ~HistoryForm() override;

    void Init();

    QTreeWidgetItem* GetHistoryEntryItem(HistoryEntry* entry);
    HistoryEntry* GetItemHistoryEntry(QTreeWidgetItem* item);
    HistoryEntry* GetHoverItemHistoryEntry();
    QRect GetHistoryEntryVisualItemRect(HistoryEntry* entry);
    void UpdateHistoryEntryItemColumn(HistoryEntry* entry, int column);
    void UpdateHistoryEntryItem(HistoryEntry* entry);
    void InitTreeWidgetItems(const QList<HistoryEntry*>& list, bool reversed);
    void InitTreeWidget();
    void ApplySort(int criterion, Qt::SortOrder order);
    void UpdateActionsWidgetLocation();
    void UpdateActionsWidgetButtons();

    Ui::HistoryForm ui;

public slots:
    void on_Manager_HistoryEntryAdded(HistoryEntry* entry);
    void on_Manager_HistoryEntryRemoved(HistoryEntry* entry);
    void on_Manager_Reset();
    // From here on the slot names follow Qt's on_object_signal pattern, which setupUi connects by
    // name. Renaming a slot or its widget breaks the link without a compile error.
    void on_actionSortBy_Default_triggered();
    void on_actionSortBy_File_Name_triggered();
    void on_actionSortBy_File_Type_triggered();
    void on_actionSortBy_File_Size_triggered();
    void on_actionSortBy_User_Name_triggered();
    void on_actionSortBy_User_Email_triggered();
    void on_actionSortBy_Status_triggered();
    void on_treeWidget_HoverItemChanged(QTreeWidgetItem* current, QTreeWidgetItem* previous);
    void on_treeWidget_PrepareToolTip(QTreeWidgetItem* item, int column);
    void on_toolButtonOpen_clicked();
    void on_toolButtonOpenFolder_clicked();
    void on_toolButtonRemove_clicked();
    void on_toolButtonApprove_clicked();
    void on_toolButtonCancelA_clicked();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    using Binding = ListBinding<HistoryEntry, &HistoryEntry::TreeItem>;
    void SortAction(int criterion);

    // Held by value, so it lives as long as the form does.
    ListPage list;
};
