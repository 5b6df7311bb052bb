#pragma once

#include <QWidget>

#include "listpage.h"
#include "sv.h"
#include "transferslot.h"
#include "ui_transfersform.h"

class TransferSlotManager;

// The uploads or downloads list: one row per transfer slot of its manager,
// sorted by one of seven criteria, with pause, resume, cancel, approve and
// reject on the hovered row. The main window carries the actions out.
class TransfersForm : public QWidget
{
    Q_OBJECT

public:
    explicit TransfersForm(QWidget* parent = nullptr);
    ~TransfersForm() override;

    void Init(SV::TransferType type);

    QTreeWidgetItem* GetTransferSlotItem(TransferSlot* slot);
    TransferSlot* GetItemTransferSlot(QTreeWidgetItem* item);
    TransferSlot* GetHoverItemTransferSlot();
    QRect GetTransferSlotVisualItemRect(TransferSlot* slot);
    void UpdateTransferSlotItemColumn(TransferSlot* slot, int column);
    void UpdateTransferSlotItem(TransferSlot* slot);
    void InitTreeWidgetItems(const QList<TransferSlot*>& list, bool reversed);
    void InitTreeWidget();
    void ApplySort(int criterion, Qt::SortOrder order);
    void UpdateActionsWidgetLocation();
    void UpdateActionsWidgetButtons();

    // Slots added to or removed from the manager since construction.
    qint64 ChangeCounter() const { return changeCounter; }
    SV::TransferType Type() const { return type; }

    Ui::TransfersForm ui;

public slots:
    void on_Manager_TransferSlotAdded(TransferSlot* slot);
    void on_Manager_TransferSlotRemoved(TransferSlot* slot);
    void on_actionSortBy_Default_triggered();
    void on_actionSortBy_File_Name_triggered();
    void on_actionSortBy_File_Type_triggered();
    void on_actionSortBy_File_Size_triggered();
    void on_actionSortBy_User_Name_triggered();
    void on_actionSortBy_User_Email_triggered();
    void on_actionSortBy_Status_triggered();
    void on_toolButtonPause_clicked();
    void on_toolButtonResume_clicked();
    void on_toolButtonCancel_clicked();
    void on_toolButtonApprove_clicked();
    void on_toolButtonCancelA_clicked();
    void on_toolButtonOpenFolder_clicked();
    void on_toolButtonPauseAll_clicked();
    void on_toolButtonResumeAll_clicked();
    void on_treeWidget_HoverItemChanged(QTreeWidgetItem* current, QTreeWidgetItem* previous);
    void on_treeWidget_PrepareToolTip(QTreeWidgetItem* item, int column);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    using Binding = ListBinding<TransferSlot, &TransferSlot::TreeItem>;
    void SortAction(int criterion);

    TransferSlotManager* manager = nullptr;
    SV::TransferType type = SV::Upload;
    ListPage list;
    qint64 changeCounter = 0;
};
