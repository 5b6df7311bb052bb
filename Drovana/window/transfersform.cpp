/*
 * Shows the transfers of one direction in a sortable tree and offers actions for the row under the
 * mouse. Init picks the direction and its TransferSlotManager, whose signals then keep the tree up
 * to date. The sort choice lives in list: a menu action changes it through ApplySort, and
 * InitTreeWidget reads it back to fetch the rows in the right order. Button clicks look up the
 * hovered slot at that moment and hand it to the main window, which carries out the action.
 */
#include "transfersform.h"

#include <QDesktopServices>
#include <QDir>
#include <QResizeEvent>
#include <QUrl>

#include "dmessagebox.h"
#include "mainwindow.h"
#include "richtext.h"
#include "settingsmanager.h"
#include "transferitemdelegate.h"
#include "transferslotmanager.h"

TransfersForm::TransfersForm(QWidget* parent)
    : QWidget(parent)
    , list(true, 0, Qt::AscendingOrder)
{
    // Also connects the handlers named after an object and its signal, such as
    // on_toolButtonPause_clicked, so renaming one of them cuts its connection. The on_Manager
    // handlers are connected by hand in Init.
    ui.setupUi(this);
    list.Bind(ui.treeWidget, ui.toolButtonSort);
    ui.treeWidget->SetHoverItemWidget(ui.widgetActions);
    // The first list gives the menu's layout, the second the criterion numbers: an action's
    // position there, from 0 for Default to 6 for Status, has to match its triggered handler and
    // the switch in InitTreeWidget.
    list.BuildSortMenu(this,
                       {ui.actionSortBy_Default, nullptr, ui.actionSortBy_File_Name, ui.actionSortBy_File_Type,
                        ui.actionSortBy_File_Size, nullptr, ui.actionSortBy_User_Name, ui.actionSortBy_User_Email,
                        nullptr, ui.actionSortBy_Status},
                       {ui.actionSortBy_Default, ui.actionSortBy_File_Name, ui.actionSortBy_File_Type,
                        ui.actionSortBy_File_Size, ui.actionSortBy_User_Name, ui.actionSortBy_User_Email,
                        ui.actionSortBy_Status});
    // The view takes no ownership of a delegate. The previous one stays in use as the parent of
    // the new one, which also paints the rows that have no slot.
    ui.treeWidget->setItemDelegate(new TransferItemDelegate(ui.treeWidget->itemDelegate()));
    ui.toolButtonResumeAll->hide();
    ui.toolButtonOpenFolder->hide();
}

TransfersForm::~TransfersForm() = default;

// Call it once: a second call would connect the signals again, and each handler would then run
// twice per signal. The manager has to be set before ApplySort, whose callback InitTreeWidget
// fetches the rows from it. Any type other than Download is treated as sending.
void TransfersForm::Init(SV::TransferType transferType)
{
    type = transferType;
    ui.pushButtonTitle->setText(type == SV::Download ? tr("Receiving") : tr("Sending"));
    manager =
        type == SV::Download ? TransferSlotManager::DownloadsContainer() : TransferSlotManager::UploadsContainer();
    connect(manager, &TransferSlotManager::TransferSlotAdded, this, &TransfersForm::on_Manager_TransferSlotAdded);
    connect(manager, &TransferSlotManager::TransferSlotRemoved, this, &TransfersForm::on_Manager_TransferSlotRemoved);
    ApplySort(0, Qt::AscendingOrder);
}

QTreeWidgetItem* TransfersForm::GetTransferSlotItem(TransferSlot* slot)
{
    return Binding::Item(slot);
}

TransferSlot* TransfersForm::GetItemTransferSlot(QTreeWidgetItem* item)
{
    return Binding::Object(item);
}

TransferSlot* TransfersForm::GetHoverItemTransferSlot()
{
    return Binding::Object(ui.treeWidget->GetHoverItem());
}

QRect TransfersForm::GetTransferSlotVisualItemRect(TransferSlot* slot)
{
    return list.GlobalRect(GetTransferSlotItem(slot));
}

void TransfersForm::UpdateTransferSlotItemColumn(TransferSlot* slot, int column)
{
    list.UpdateColumn(GetTransferSlotItem(slot), column);
}

void TransfersForm::UpdateTransferSlotItem(TransferSlot* slot)
{
    list.UpdateRow(GetTransferSlotItem(slot));
}

void TransfersForm::InitTreeWidgetItems(const QList<TransferSlot*>& rows, bool reversed)
{
    list.Fill(Binding::Items(rows), reversed);
    UpdateActionsWidgetButtons();
}

// The manager supplies each sorted list in one direction, and a descending order is made by
// filling the tree in reverse. Criterion 3 with DescendingOrder, for example, takes the list by
// size and passes reversed as true. Unknown criteria fall back to the manager's own order.
void TransfersForm::InitTreeWidget()
{
    if (!manager)
        return;
    QList<TransferSlot*> rows;
    switch (list.criterion) {
    case 1:
        rows = manager->GetSortedTransferSlotsByTransferName();
        break;
    case 2:
        rows = manager->GetSortedTransferSlotsByTransferDataType();
        break;
    case 3:
        rows = manager->GetSortedTransferSlotsByTransferSize();
        break;
    case 4:
        rows = manager->GetSortedTransferSlotsByPeerName();
        break;
    case 5:
        rows = manager->GetSortedTransferSlotsByPeerAddress();
        break;
    case 6:
        rows = manager->GetSortedTransferSlotsByTransferStatus();
        break;
    default:
        rows = manager->TransferSlots;
        break;
    }
    InitTreeWidgetItems(rows, list.order == Qt::DescendingOrder);
}

void TransfersForm::ApplySort(int criterion, Qt::SortOrder order)
{
    list.ApplySort(criterion, order, [this] { InitTreeWidget(); });
}

void TransfersForm::SortAction(int criterion)
{
    ApplySort(criterion, list.ToggledOrder(criterion));
}

void TransfersForm::on_actionSortBy_Default_triggered()
{
    SortAction(0);
}

void TransfersForm::on_actionSortBy_File_Name_triggered()
{
    SortAction(1);
}

void TransfersForm::on_actionSortBy_File_Type_triggered()
{
    SortAction(2);
}

void TransfersForm::on_actionSortBy_File_Size_triggered()
{
    SortAction(3);
}

void TransfersForm::on_actionSortBy_User_Name_triggered()
{
    SortAction(4);
}

void TransfersForm::on_actionSortBy_User_Email_triggered()
{
    SortAction(5);
}

void TransfersForm::on_actionSortBy_Status_triggered()
{
    SortAction(6);
}

void TransfersForm::UpdateActionsWidgetLocation()
{
    ui.treeWidget->PlaceHoverItemWidget();
}

void TransfersForm::on_Manager_TransferSlotAdded(TransferSlot* slot)
{
    ++changeCounter;
    // Under a real sort criterion the new row's place depends on its values, so the tree is
    // refilled. In default order inserting the one item is enough.
    if (list.criterion != 0)
        InitTreeWidget();
    else
        list.Insert(GetTransferSlotItem(slot));
}

// Needs no refill in any sort order, since taking a row out leaves the others in sequence.
void TransfersForm::on_Manager_TransferSlotRemoved(TransferSlot* slot)
{
    ++changeCounter;
    list.Remove(slot->TreeItem);
}

void TransfersForm::UpdateActionsWidgetButtons()
{
    TransferSlot* slot = GetHoverItemTransferSlot();
    if (!slot)
        return;
    const int status = slot->DisplayedStatus;
    const bool ended = status == SV::CORRUPTED || status == SV::REMOVED;
    // A slot awaiting approval gets its own page of buttons. Once it has ended there is nothing
    // left to approve, so just Cancel remains, shrunk to its icon.
    if (slot->PendingApproval) {
        ui.widgetActions->setCurrentWidget(ui.pageApproval);
        ui.toolButtonCancelA->setToolButtonStyle(ended ? Qt::ToolButtonIconOnly : Qt::ToolButtonTextBesideIcon);
        ui.toolButtonApprove->setVisible(!ended);
        ui.frameApproveRejectSplit->setVisible(!ended);
        return;
    }
    ui.widgetActions->setCurrentWidget(ui.pageNormal);
    ui.toolButtonPause->setVisible(status != SV::PAUSED);
    ui.toolButtonResume->setVisible(status == SV::PAUSED);
    if (status == SV::COMPLETED) {
        ui.toolButtonPause->setEnabled(false);
        ui.toolButtonResume->setEnabled(false);
        ui.toolButtonOpenFolder->setEnabled(true);
        return;
    }
    // The same conditions under which the main window pauses or resumes.
    const bool controllable = !ended && slot->ActionsEnabled && slot->ShareUID != slot->TransferUID;
    ui.toolButtonPause->setEnabled(controllable);
    ui.toolButtonResume->setEnabled(controllable);
    // A COMPLETED slot has returned above with the button enabled, so a download can open its
    // folder just after completion, an upload at any stage.
    ui.toolButtonOpenFolder->setEnabled(type == SV::Upload);
}

void TransfersForm::on_treeWidget_HoverItemChanged(QTreeWidgetItem*, QTreeWidgetItem*)
{
    UpdateActionsWidgetButtons();
}

// Fills in the tooltip when it is about to be shown. File names appear from two files on; for a
// single file the empty string clears a text set earlier.
void TransfersForm::on_treeWidget_PrepareToolTip(QTreeWidgetItem* item, int)
{
    TransferSlot* slot = GetItemTransferSlot(item);
    if (!slot)
        return;
    const int count = qMax(int(slot->Files.size()), int(slot->FileCount));
    item->setData(0, Qt::ToolTipRole, count >= 2 ? RichText::Plain(slot->FileNamesToolTip) : QString());
}

void TransfersForm::on_toolButtonPause_clicked()
{
    if (MainWindow* main = TheMainWindow())
        main->PauseTransfer(GetHoverItemTransferSlot());
}

void TransfersForm::on_toolButtonResume_clicked()
{
    if (MainWindow* main = TheMainWindow())
        main->ResumeTransfer(GetHoverItemTransferSlot());
}

void TransfersForm::on_toolButtonCancel_clicked()
{
    if (MainWindow* main = TheMainWindow())
        main->CancelTransfer(GetHoverItemTransferSlot());
}

void TransfersForm::on_toolButtonCancelA_clicked()
{
    if (MainWindow* main = TheMainWindow())
        main->CancelTransfer(GetHoverItemTransferSlot());
}

void TransfersForm::on_toolButtonApprove_clicked()
{
    if (MainWindow* main = TheMainWindow())
        main->ApproveTransfer(GetHoverItemTransferSlot());
}

void TransfersForm::on_toolButtonPauseAll_clicked()
{
    MainWindow* main = TheMainWindow();
    if (!main)
        return;
    if (type == SV::Download)
        main->PauseDownloadTransfers();
    else
        main->PauseUploadTransfers();
}

void TransfersForm::on_toolButtonResumeAll_clicked()
{
    MainWindow* main = TheMainWindow();
    if (!main)
        return;
    if (type == SV::Download)
        main->ResumeDownloadTransfers();
    else
        main->ResumeUploadTransfers();
}

void TransfersForm::on_toolButtonOpenFolder_clicked()
{
    TransferSlot* slot = GetHoverItemTransferSlot();
    if (!slot)
        return;
    const QString folder = slot->Folder;
    // The empty test is needed because QDir takes an empty path as the current directory, which
    // would pass as existing.
    if (!folder.isEmpty() && QDir(folder).exists()) {
        QString path = folder;
        // File URLs use forward slashes, so C:\Data\In becomes C:/Data/In.
        path.replace('\\', '/');
        QDesktopServices::openUrl(QUrl::fromLocalFile(path));
    } else {
        DMessageBox::warning(this, QString(),
                             RichText::Plain(tr("The following folder does not exists:\n%1").arg(folder)));
    }
}

void TransfersForm::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    ui.toolButtonSort->setVisible(ui.treeWidget->height() > 1);
}

#include "moc_transfersform.cpp"
