/*
 * Declares a page that shows ShareLink objects as rows of a tree widget. Lookups run both ways,
 * from row to share and from share to row, and the two Update methods for a share take the share,
 * not its row. Manager slots receive shares added or removed, while the sort actions and tool
 * buttons have a slot each.
 */
#pragma once

#include <QWidget>

#include "listpage.h"
#include "sharelink.h"
#include "ui_sharesform.h"

// The user's shares: one row per share, newest first unless the user sorts
// otherwise; the hovered row offers its link, its recipients, sharing again,
// cancelling the link and the containing folder.
class SharesForm : public QWidget
{
    Q_OBJECT

public:
    explicit SharesForm(QWidget* parent = nullptr);
    ~SharesForm() override;

    void Init();

    ShareLink* GetHoverItemShareLink();
    void ApplySort(int criterion, Qt::SortOrder order);
    void InitTreeWidget();
    // The const covers the list alone: the shares it points to can still be changed through it.
    void InitTreeWidgetItems(const QList<ShareLink*>& list, bool reversed);
    ShareLink* GetItemShareLink(QTreeWidgetItem* item);
    QTreeWidgetItem* GetShareLinkItem(ShareLink* share);
    void UpdateActionsWidgetButtons();
    void UpdateActionsWidgetLocation();
    QRect GetShareLinkVisualItemRect(ShareLink* share);
    void UpdateShareLinkItemColumn(ShareLink* share, int column);
    void UpdateShareLinkItem(ShareLink* share);

    Ui::SharesForm ui;

private slots:
    void on_Manager_ShareLinkAdded(ShareLink* share);
    void on_Manager_ShareLinkRemoved(ShareLink* share);
    // setupUi connects slots named on_object_signal by that name, so renaming a form object
    // without its slot breaks the link at run time, not at compile time.
    void on_actionSortBy_Default_triggered();
    void on_actionSortBy_File_Name_triggered();
    void on_actionSortBy_File_Type_triggered();
    void on_actionSortBy_File_Size_triggered();
    void on_treeWidget_HoverItemChanged(QTreeWidgetItem* current, QTreeWidgetItem* previous);
    void on_treeWidget_PrepareToolTip(QTreeWidgetItem* item, int column);
    void on_toolButtonCopyLink_clicked();
    void on_toolButtonReceivedBy_clicked();
    void on_toolButtonOpenFolder_clicked();
    void on_toolButtonRemove_clicked();

private:
    using Binding = ListBinding<ShareLink, &ShareLink::ListItem>;
    // The member pointer ShareLink::ListItem is a template argument, so the tie between share and
    // row is fixed at compile time.
    void SortAction(int criterion);

    ListPage list;
};
