/*
 * Shows the transfer history as rows tied to the entries of a shared manager, in one of seven sort
 * orders. Init connects the manager's signals and asks for the first fill. After that a new entry
 * is inserted alone in the default order and causes a full refill in the others, while the removal
 * and reset signals take rows away. The hovered row decides which entry the action buttons work
 * on.
 */
#include "historyform.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QResizeEvent>

#include "dmessagebox.h"
#include "historyentrymanager.h"
#include "historyitemdelegate.h"
#include "richtext.h"
#include "sv.h"
#include "sysutils.h"

HistoryForm::HistoryForm(QWidget* parent)
    : QWidget(parent)
    , list(true, 0, Qt::AscendingOrder)
{
    ui.setupUi(this);
    list.Bind(ui.treeWidget, ui.toolButtonSort);
    // The tree takes the actions widget into its viewport and shows it only over a hovered row.
    ui.treeWidget->SetHoverItemWidget(ui.widgetActions);
    // The second list names the actions by criterion number, from 0 for default to 6 for status.
    // The slots pass the same numbers and InitTreeWidget switches on them, so a new criterion has
    // to be added in all three places.
    list.BuildSortMenu(this,
                       {ui.actionSortBy_Default, nullptr, ui.actionSortBy_File_Name, ui.actionSortBy_File_Type,
                        ui.actionSortBy_File_Size, nullptr, ui.actionSortBy_User_Name, ui.actionSortBy_User_Email,
                        nullptr, ui.actionSortBy_Status},
                       {ui.actionSortBy_Default, ui.actionSortBy_File_Name, ui.actionSortBy_File_Type,
                        ui.actionSortBy_File_Size, ui.actionSortBy_User_Name, ui.actionSortBy_User_Email,
                        ui.actionSortBy_Status});
    // The argument is evaluated first, so the new delegate receives the one the tree used until
    // now.
    ui.treeWidget->setItemDelegate(new HistoryItemDelegate(ui.treeWidget->itemDelegate()));
}

HistoryForm::~HistoryForm() = default;

void HistoryForm::Init()
{
    HistoryEntryManager* manager = HistoryEntryManager::Container();
    connect(manager, &HistoryEntryManager::HistoryEntryAdded, this, &HistoryForm::on_Manager_HistoryEntryAdded);
    connect(manager, &HistoryEntryManager::HistoryEntryRemoved, this, &HistoryForm::on_Manager_HistoryEntryRemoved);
    connect(manager, &HistoryEntryManager::Reset, this, &HistoryForm::on_Manager_Reset);
    // Descending makes InitTreeWidget ask for a reversed fill of the manager's own list.
    ApplySort(0, Qt::DescendingOrder);
}

QTreeWidgetItem* HistoryForm::GetHistoryEntryItem(HistoryEntry* entry)
{
    return Binding::Item(entry);
}

HistoryEntry* HistoryForm::GetItemHistoryEntry(QTreeWidgetItem* item)
{
    return Binding::Object(item);
}

HistoryEntry* HistoryForm::GetHoverItemHistoryEntry()
{
    return Binding::Object(ui.treeWidget->GetHoverItem());
}

QRect HistoryForm::GetHistoryEntryVisualItemRect(HistoryEntry* entry)
{
    return list.GlobalRect(GetHistoryEntryItem(entry));
}

void HistoryForm::UpdateHistoryEntryItemColumn(HistoryEntry* entry, int column)
{
    list.UpdateColumn(GetHistoryEntryItem(entry), column);
}

void HistoryForm::UpdateHistoryEntryItem(HistoryEntry* entry)
{
    list.UpdateRow(GetHistoryEntryItem(entry));
}

void HistoryForm::InitTreeWidgetItems(const QList<HistoryEntry*>& entries, bool reversed)
{
    list.Fill(Binding::Items(entries), reversed);
    UpdateActionsWidgetButtons();
}

void HistoryForm::InitTreeWidget()
{
    HistoryEntryManager* manager = HistoryEntryManager::Container();
    QList<HistoryEntry*> entries;
    switch (list.criterion) {
    case 1:
        entries = manager->GetSortedHistoryEntrysByTransferName();
        break;
    case 2:
        entries = manager->GetSortedHistoryEntrysByTransferDataType();
        break;
    case 3:
        entries = manager->GetSortedHistoryEntrysByTransferSize();
        break;
    case 4:
        entries = manager->GetSortedHistoryEntrysByPeerName();
        break;
    case 5:
        entries = manager->GetSortedHistoryEntrysByPeerAddress();
        break;
    case 6:
        entries = manager->GetSortedHistoryEntrysByStatus();
        break;
    default:
        // Criterion 0, like any number without a case, takes the manager's list in its present
        // order.
        entries = manager->HistoryEntries;
        break;
    }
    // The getters take no direction, so descending is left to the fill: criterion 3 descending is
    // the list sorted by size, filled in reverse.
    InitTreeWidgetItems(entries, list.order == Qt::DescendingOrder);
}

void HistoryForm::ApplySort(int criterion, Qt::SortOrder order)
{
    // InitTreeWidget reads criterion and order from the list rather than from arguments, so it is
    // handed over as a callback.
    list.ApplySort(criterion, order, [this] { InitTreeWidget(); });
}

void HistoryForm::SortAction(int criterion)
{
    // The order is worked out before ApplySort runs, while the list still holds the previous sort.
    ApplySort(criterion, list.ToggledOrder(criterion));
}

void HistoryForm::on_actionSortBy_Default_triggered()
{
    SortAction(0);
}

void HistoryForm::on_actionSortBy_File_Name_triggered()
{
    SortAction(1);
}

void HistoryForm::on_actionSortBy_File_Type_triggered()
{
    SortAction(2);
}

void HistoryForm::on_actionSortBy_File_Size_triggered()
{
    SortAction(3);
}

void HistoryForm::on_actionSortBy_User_Name_triggered()
{
    SortAction(4);
}

void HistoryForm::on_actionSortBy_User_Email_triggered()
{
    SortAction(5);
}

void HistoryForm::on_actionSortBy_Status_triggered()
{
    SortAction(6);
}

void HistoryForm::UpdateActionsWidgetLocation()
{
    ui.treeWidget->PlaceHoverItemWidget();
}

void HistoryForm::on_Manager_HistoryEntryAdded(HistoryEntry* entry)
{
    // Under another criterion the new row's place depends on the sorted list, so all rows are
    // built again.
    if (list.criterion != 0)
        InitTreeWidget();
    else
        list.Insert(GetHistoryEntryItem(entry));
}

void HistoryForm::on_Manager_HistoryEntryRemoved(HistoryEntry* entry)
{
    // Reads the item from the entry, which must therefore still exist when the signal arrives.
    list.Remove(entry->TreeItem);
}

void HistoryForm::on_Manager_Reset()
{
    // The manager has deleted every entry already.
    ui.treeWidget->clear();
}

void HistoryForm::UpdateActionsWidgetButtons()
{
    HistoryEntry* entry = GetHoverItemHistoryEntry();
    // Without a hovered row the buttons keep their last state; the tree hides the actions widget
    // then.
    if (!entry)
        return;
    // Status holds back downloads only; an entry of another type goes on to the file count in any
    // status.
    if (entry->TransferType == SV::Download && entry->Status != SV::HistoryCompleted) {
        ui.toolButtonOpen->setEnabled(false);
        ui.toolButtonOpenFolder->setEnabled(false);
        return;
    }
    ui.toolButtonOpenFolder->setEnabled(true);
    // Opening needs exactly one file: with a FileCount of 3 only the folder button is enabled.
    ui.toolButtonOpen->setEnabled(entry->FileCount == 1);
}

void HistoryForm::on_treeWidget_HoverItemChanged(QTreeWidgetItem*, QTreeWidgetItem*)
{
    UpdateActionsWidgetButtons();
}

void HistoryForm::on_treeWidget_PrepareToolTip(QTreeWidgetItem* item, int)
{
    // Set just before the tip shows, so it has the entry's current path; a path that looks like
    // markup is shown literally.
    if (HistoryEntry* entry = GetItemHistoryEntry(item))
        item->setData(0, Qt::ToolTipRole, RichText::Plain(entry->FilePath));
}

void HistoryForm::on_toolButtonOpen_clicked()
{
    HistoryEntry* entry = GetHoverItemHistoryEntry();
    // Checked at the click, as the file may have gone since the transfer; the click then does
    // nothing.
    if (entry && QFile::exists(entry->FilePath))
        SysUtils::OpenFile(entry->FilePath, QString());
}

void HistoryForm::on_toolButtonOpenFolder_clicked()
{
    HistoryEntry* entry = GetHoverItemHistoryEntry();
    if (!entry)
        return;
    const QString folder = SV::GetFilePath(entry->FilePath);
    // The empty test comes first because QDir takes an empty path as the current directory, which
    // would pass as existing.
    if (!folder.isEmpty() && QDir(folder).exists()) {
        // Only an entry of exactly one file has that file selected.
        if (entry->FileCount == 1)
            SysUtils::OpenFolderAndSelectFile(entry->FilePath);
        else
            SysUtils::OpenFolder(folder);
    } else {
        DMessageBox::warning(this, QString(),
                             RichText::Plain(tr("The following folder does not exists:\n%1").arg(folder)));
    }
}

void HistoryForm::on_toolButtonRemove_clicked()
{
    HistoryEntry* entry = GetHoverItemHistoryEntry();
    if (!entry)
        return;
    HistoryEntryManager* manager = HistoryEntryManager::Container();
    // Taken out of the manager before the delete, because the removal handler reads the entry's
    // TreeItem. Deleting first would leave it a dangling pointer.
    manager->RemoveHistoryEntry(entry);
    delete entry;
    // One record appended to the journal off this thread, as at the end of a
    // transfer: the whole file is not written again for one row. One that
    // cannot be written now goes first with the next change.
    manager->CommitChangesInBackground([](bool written) {
        // The callback captures nothing, so it does not need the form to exist when the write
        // ends.
        if (!written)
            qWarning() << "<HistoryForm::Remove> The removal waits for the next change to be written.";
    });
}

void HistoryForm::on_toolButtonApprove_clicked()
{
}

void HistoryForm::on_toolButtonCancelA_clicked()
{
}

void HistoryForm::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // The sort button goes when the tree is squeezed flat: hidden at a height of 0 or 1, shown
    // from 2.
    ui.toolButtonSort->setVisible(ui.treeWidget->height() > 1);
}

#include "moc_historyform.cpp"
