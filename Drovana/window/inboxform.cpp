/*
 * Runs the inbox page: it keeps the tree's rows in step with InboxEntryManager and carries out the
 * actions on a package. The constructor builds the widgets; Init then connects the manager and
 * fills the list. Sort choices pass through SortAction and ApplySort to InitTreeWidget, which
 * fetches the entries by the criterion and order held in list. The hover buttons act on the entry
 * under the pointer, and opening a file or folder first passes the approval question and the check
 * for files still waiting to be moved.
 */
#include "inboxform.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>

#include "ctreewidget.h"
#include "dmessagebox.h"
#include "inboxentrymanager.h"
#include "inboxitemdelegate.h"
#include "mainwindow.h"
#include "notificationmanager.h"
#include "richtext.h"
#include "settingsmanager.h"
#include "sysutils.h"

InboxForm::InboxForm(QWidget* parent)
    : QWidget(parent)
    , list(true, 0, Qt::AscendingOrder)
{
    // Must come first: it creates the tree, buttons and actions used below, and connects the
    // on_object_signal slots by name.
    ui.setupUi(this);
    list.Bind(ui.treeWidget, ui.toolButtonSort);
    ui.treeWidget->SetHoverItemWidget(ui.widgetActions);
    // The first list is the menu's layout, with nullptr between the groups. The second holds the
    // actions in criterion order, 0 to 5, matching the numbers in the sort slots and in
    // InitTreeWidget; keep all three in step.
    list.BuildSortMenu(this,
                       {ui.actionSortBy_Default, nullptr, ui.actionSortBy_File_Name, ui.actionSortBy_File_Type,
                        ui.actionSortBy_File_Size, nullptr, ui.actionSortBy_User_Name, ui.actionSortBy_User_Email},
                       {ui.actionSortBy_Default, ui.actionSortBy_File_Name, ui.actionSortBy_File_Type,
                        ui.actionSortBy_File_Size, ui.actionSortBy_User_Name, ui.actionSortBy_User_Email});
    // setItemDelegate takes no ownership, so the tree's previous delegate is made the parent.
    // Deleting that one would delete this one too.
    ui.treeWidget->setItemDelegate(new InboxItemDelegate(ui.treeWidget->itemDelegate()));
}

InboxForm::~InboxForm() = default;

void InboxForm::Init()
{
    InboxEntryManager* manager = InboxEntryManager::Container();
    // Call Init once: a second call would connect these slots again, and each signal would then
    // arrive twice.
    connect(manager, &InboxEntryManager::InboxEntryAdded, this, &InboxForm::on_Manager_InboxEntryAdded);
    connect(manager, &InboxEntryManager::InboxEntryRemoved, this, &InboxForm::on_Manager_InboxEntryRemoved);
    // Criterion 0 is the manager's own order; descending turns it round, so the entry last in its
    // list comes first.
    ApplySort(0, Qt::DescendingOrder);
}

QTreeWidgetItem* InboxForm::GetInboxEntryItem(InboxEntry* entry)
{
    // A null DragKindRole marks a row not yet prepared for dragging. The roles are written once,
    // so a later change of TransferUID would not reach the row.
    QTreeWidgetItem* item = Binding::Item(entry);
    // Drags carry the package's transfer id, never its address.
    if (item && item->data(0, CTreeWidget::DragKindRole).isNull()) {
        item->setData(0, CTreeWidget::DragKindRole, "inbox");
        item->setData(0, CTreeWidget::DragIdRole, entry->TransferUID);
    }
    return item;
}

InboxEntry* InboxForm::GetItemInboxEntry(QTreeWidgetItem* item)
{
    return Binding::Object(item);
}

InboxEntry* InboxForm::GetHoverItemInboxEntry()
{
    return Binding::Object(ui.treeWidget->GetHoverItem());
}

QRect InboxForm::GetInboxEntryVisualItemRect(InboxEntry* entry)
{
    return list.GlobalRect(entry ? entry->ListItem : nullptr);
}

void InboxForm::UpdateInboxEntryItem(InboxEntry* entry)
{
    // Reads ListItem directly, so an entry without a row is skipped.
    if (entry && entry->ListItem)
        list.UpdateRow(entry->ListItem);
}

void InboxForm::UpdateInboxEntryItemColumn(InboxEntry* entry, int column)
{
    if (entry && entry->ListItem)
        list.UpdateColumn(entry->ListItem, column);
}

void InboxForm::InitTreeWidgetItems(const QList<InboxEntry*>& entries, bool reversed)
{
    QList<QTreeWidgetItem*> items;
    items.reserve(entries.size());
    for (InboxEntry* entry : entries)
        items.append(GetInboxEntryItem(entry));
    list.Fill(items, reversed);
    // The refill can put another entry under the pointer, so the buttons are set again afterwards.
    UpdateActionsWidgetButtons();
}

void InboxForm::InitTreeWidget()
{
    InboxEntryManager* manager = InboxEntryManager::Container();
    QList<InboxEntry*> entries;
    // The numbers are those sent by the sort slots; 0 and any other value take the manager's list
    // unsorted.
    switch (list.criterion) {
    case 1:
        entries = manager->GetSortedInboxEntrysByName();
        break;
    case 2:
        entries = manager->GetSortedInboxEntrysByType();
        break;
    case 3:
        entries = manager->GetSortedInboxEntrysBySize();
        break;
    case 4:
        entries = manager->GetSortedInboxEntrysByPeerName();
        break;
    case 5:
        entries = manager->GetSortedInboxEntrysByPeerAddress();
        break;
    default:
        entries = manager->InboxEntries;
        break;
    }
    // Descending order needs no sort of its own. Criterion 4 descending fetches the list by peer
    // name and asks for it reversed.
    InitTreeWidgetItems(entries, list.order == Qt::DescendingOrder);
}

void InboxForm::ApplySort(int criterion, Qt::SortOrder order)
{
    // The refill reads list.criterion and list.order, so it depends on both being stored before
    // the callback runs.
    list.ApplySort(criterion, order, [this] { InitTreeWidget(); });
}

void InboxForm::SortAction(int criterion)
{
    ApplySort(criterion, list.ToggledOrder(criterion));
}

void InboxForm::on_actionSortBy_Default_triggered() { SortAction(0); }
void InboxForm::on_actionSortBy_File_Name_triggered() { SortAction(1); }
void InboxForm::on_actionSortBy_File_Type_triggered() { SortAction(2); }
void InboxForm::on_actionSortBy_File_Size_triggered() { SortAction(3); }
void InboxForm::on_actionSortBy_User_Name_triggered() { SortAction(4); }
void InboxForm::on_actionSortBy_User_Email_triggered() { SortAction(5); }

void InboxForm::on_Manager_InboxEntryAdded(InboxEntry* entry)
{
    // With a sort in force the new row's place depends on the other entries, so the whole list is
    // rebuilt. In default order the single row can be inserted.
    if (list.criterion != 0)
        InitTreeWidget();
    else
        list.Insert(GetInboxEntryItem(entry));
}

void InboxForm::on_Manager_InboxEntryRemoved(InboxEntry* entry)
{
    if (entry->ListItem)
        list.Remove(entry->ListItem);
}

void InboxForm::UpdateActionsWidgetLocation()
{
    ui.treeWidget->PlaceHoverItemWidget();
}

void InboxForm::UpdateActionsWidgetButtons()
{
    InboxEntry* entry = GetHoverItemInboxEntry();
    // With no row hovered the buttons keep their last state.
    if (!entry)
        return;
    // Page 1 holds the buttons for a package awaiting approval, page 0 the usual ones.
    if (entry->PendingApproval) {
        ui.widgetActions->setCurrentIndex(1);
    } else {
        ui.widgetActions->setCurrentIndex(0);
        // Open needs exactly one file; a package with none or several leaves it disabled, and its
        // folder can be opened instead.
        ui.toolButtonOpen->setEnabled(entry->Files.size() == 1);
    }
}

void InboxForm::on_treeWidget_HoverItemChanged(QTreeWidgetItem*, QTreeWidgetItem*)
{
    UpdateActionsWidgetButtons();
}

void InboxForm::on_treeWidget_PrepareToolTip(QTreeWidgetItem* item, int)
{
    InboxEntry* entry = GetItemInboxEntry(item);
    if (!entry)
        return;
    // A package with fewer than two files gets no content tip. With one waiting file the note
    // stands alone; with three files, one of them waiting, it follows the content after a blank
    // line.
    QString tip = entry->Files.size() < 2 ? QString() : RichText::Plain(entry->GetToolTip());
    const QList<InboxEntryFile*> waiting = entry->FilesAwaitingMove();
    if (!waiting.isEmpty()) {
        const QString note =
            tr("Not yet in %1; kept in %2 until it can be moved there.")
                .arg(QDir::toNativeSeparators(QDir::cleanPath(entry->EntryFolder)),
                     QDir::toNativeSeparators(SV::GetFilePath(waiting.first()->GetIncomingFilePath(entry->EntryFolder))));
        tip = tip.isEmpty() ? note : tip + "\n\n" + note;
    }
    // Written even when empty, so that a note from an earlier hover goes away once the files have
    // been moved.
    item->setData(0, Qt::ToolTipRole, tip);
}

void InboxForm::on_treeWidget_itemActivated(QTreeWidgetItem* item, int)
{
    OpenEntryFile(GetItemInboxEntry(item));
}

void InboxForm::RemoveCompletedNotices(InboxEntry* entry)
{
    // The property bag is created on first use, since it may not exist yet when a button is
    // clicked.
    if (!NotificationManager::_PropBag)
        NotificationManager::CreatePropertyBagInstance();
    NotificationManager::_PropBag->RemoveNotifications(Notification::Completed, entry->TransferUID);
}

void InboxForm::on_toolButtonApprove_clicked()
{
    InboxEntry* entry = GetHoverItemInboxEntry();
    if (!entry)
        return;
    entry->Approve();
    TellApproved(entry);
    // Row and buttons are refreshed last, because both depend on PendingApproval.
    UpdateInboxEntryItem(entry);
    UpdateActionsWidgetButtons();
}

void InboxForm::on_toolButtonReject_clicked()
{
    InboxEntry* entry = GetHoverItemInboxEntry();
    if (!entry)
        return;
    entry->Reject();
    // Notices are found by the entry's TransferUID, so they must go before the entry is deleted;
    // the pointer is not used after that.
    RemoveCompletedNotices(entry);
    InboxEntryManager::Container()->DeleteInboxEntry(entry);
}

void InboxForm::on_toolButtonRemove_clicked()
{
    InboxEntry* entry = GetHoverItemInboxEntry();
    // Declining the question leaves the entry and its notices untouched.
    if (!entry || !ConfirmRemovalOfWaitingFiles(entry))
        return;
    RemoveCompletedNotices(entry);
    InboxEntryManager::Container()->DeleteInboxEntry(entry);
}

void InboxForm::on_toolButtonOpen_clicked()
{
    InboxEntry* entry = GetHoverItemInboxEntry();
    if (!entry)
        return;
    RemoveCompletedNotices(entry);
    OpenEntryFile(entry);
}

void InboxForm::on_toolButtonOpenFolder_clicked()
{
    InboxEntry* entry = GetHoverItemInboxEntry();
    if (!entry)
        return;
    RemoveCompletedNotices(entry);
    OpenEntryFolder(entry);
}

void InboxForm::on_toolButtonReshare_clicked()
{
    InboxEntry* entry = GetHoverItemInboxEntry();
    if (!entry)
        return;
    // The main window is reached through the settings, which are loaded here if nothing has done
    // so before.
    if (!SettingsManager::PropBag()->Loaded)
        SettingsManager::Load();
    MainWindow* main = SettingsManager::PropBag()->MainWnd;
    if (!main)
        return;
    QStringList paths;
    // Shares what lies in the folder now, not what entry->Files lists. Subfolders count as one
    // path each, and links at this level are left out, as their targets may lie elsewhere.
    const QFileInfoList infos = QDir(entry->EntryFolder).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot);
    for (const QFileInfo& info : infos)
        if (!info.isSymLink())
            paths << info.absoluteFilePath();
    main->ProcessShareFilesAction(paths, nullptr);
}

bool InboxForm::ConfirmApproval(InboxEntry* entry)
{
    // Returns true at once when nothing is pending, so callers can use it as a plain gate. After
    // consent it approves the entry itself, and the caller goes straight on.
    if (!entry->PendingApproval)
        return true;
    DMessageBox box(this);
    box.addButton(DMessageBox::Ok);
    box.addButton(DMessageBox::Close);
    box.setIcon(DMessageBox::Information);
    box.setText(tr("You need to approve receiving this file before you can open it."));
    box.setButtonText(DMessageBox::Ok, tr("Approve"));
    // A result of 0 counts as refusal and leaves the entry pending.
    if (box.exec() == 0)
        return false;
    entry->Approve();
    TellApproved(entry);
    UpdateInboxEntryItem(entry);
    return true;
}

void InboxForm::TellApproved(InboxEntry* entry)
{
    // Without a main window the approval still stands; only this report is skipped.
    if (MainWindow* main = SettingsManager::PropBag()->MainWnd)
        main->InboxEntryApproved(entry);
}

bool InboxForm::ConfirmRemovalOfWaitingFiles(InboxEntry* entry)
{
    // Without its entry nothing would move the data out of the incoming
    // folder any more: the user is told where it stays.
    entry->PlaceWaitingFiles({}, InboxEntry::Attempt::Now);
    // Asked after one more attempt to place the files, so those that have just been moved raise no
    // question.
    const QList<InboxEntryFile*> waiting = entry->FilesAwaitingMove();
    if (waiting.isEmpty())
        return true;
    QStringList kept;
    for (const InboxEntryFile* file : waiting)
        kept << QString("%1: %2").arg(file->FileName(),
                                      QDir::toNativeSeparators(file->GetIncomingFilePath(entry->EntryFolder)));
    DMessageBox box(this);
    box.addButton(DMessageBox::Ok);
    box.addButton(DMessageBox::Close);
    box.setIcon(DMessageBox::Warning);
    box.setText(RichText::Plain(tr("These files could not be put in %1 yet and stay where they are:\n%2\n"
                                   "Once the entry is removed they are no longer moved there.")
                                    .arg(QDir::toNativeSeparators(QDir::cleanPath(entry->EntryFolder)),
                                         kept.join("\n"))));
    box.setButtonText(DMessageBox::Ok, tr("Remove"));
    return box.exec() != 0;
}

bool InboxForm::ShowWaitingFile(InboxEntry* entry)
{
    // Data that could not be put in the entry's folder is shown where it is.
    const QList<InboxEntryFile*> waiting = entry->FilesAwaitingMove();
    // False lets the caller open the real destination; true means the first waiting file was shown
    // and the caller must stop.
    if (waiting.isEmpty())
        return false;
    SysUtils::OpenFolderAndSelectFile(waiting.first()->GetIncomingFilePath(entry->EntryFolder));
    return true;
}

void InboxForm::OpenEntryFile(InboxEntry* entry)
{
    if (!entry)
        return;
    // None or several files lead to the folder, where OpenEntryFolder asks for approval itself.
    if (entry->Files.size() != 1) {
        OpenEntryFolder(entry);
        return;
    }
    // Approval comes first: on refusal the || stops, and the place of a waiting file is not shown
    // either.
    if (!ConfirmApproval(entry) || ShowWaitingFile(entry))
        return;
    // The name as the sender gave it, made safe inside the entry folder.
    const QString path = entry->Files.first()->GetDestinationPath(entry->EntryFolder);
    if (path.isEmpty() || !QFileInfo::exists(path))
        return;
    // A received program or desktop entry is never started from here: its
    // folder opens instead.
    const QFileInfo info(path);
    // The suffix is tested apart from the executable flag, because a desktop entry can lack that
    // flag. The test ignores case, so "Setup.DESKTOP" is caught as well.
    if (info.isExecutable() || path.endsWith(".desktop", Qt::CaseInsensitive)) {
        SysUtils::OpenFolderAndSelectFile(path);
        return;
    }
    SysUtils::OpenFile(path, QString());
}

void InboxForm::OpenEntryFolder(InboxEntry* entry)
{
    if (!entry || !ConfirmApproval(entry) || ShowWaitingFile(entry))
        return;
    if (QDir(entry->EntryFolder).exists()) {
        if (entry->Files.size() == 1)
            SysUtils::OpenFolderAndSelectFile(entry->Files.first()->GetDestinationPath(entry->EntryFolder));
        else
            SysUtils::OpenFolder(entry->EntryFolder);
    } else {
        DMessageBox::warning(this, QString(),
                             RichText::Plain(tr("The following folder does not exists:\n%1")
                                                 .arg(entry->EntryFolder)));
    }
}

#include "moc_inboxform.cpp"
