/*
 * Shows the contacts as a sortable tree and takes drops of rows, links and files on them. Init
 * must run before use: it fetches the main window and connects the contact manager, whose signals
 * then refill or update the list. Sorting runs from an action through ApplySort to InitTreeWidget,
 * which reads the criterion and order kept in list. During a drag the selected row is the target,
 * so the drop handlers take the receiving contact from the selection and pass the work to the main
 * window.
 */
#include "usersform.h"

#include <QDebug>
#include <QDir>
#include <QDragEnterEvent>
#include <QMimeData>
#include <QPushButton>

#include "contactdroptarget.h"
#include "ctreewidget.h"
#include "dmessagebox.h"
#include "guidetip.h"
#include "inboxentry.h"
#include "inboxentrymanager.h"
#include "mainwindow.h"
#include "richtext.h"
#include "settingsmanager.h"
#include "sharelink.h"
#include "sharelinkmanager.h"
#include "sv.h"
#include "usercontactmanager.h"
#include "useritemdelegate.h"

UsersForm::UsersForm(QWidget* parent)
    : QWidget(parent)
    , list(false, 1, Qt::DescendingOrder)
{
    // Also connects the on_<object>_<signal> slots by name, so a slot's name has to match its
    // widget or action.
    setupUi(this);
    list.Bind(treeWidget, toolButtonSort);
    treeWidget->SetHoverItemWidget(widgetActions);
    list.BuildSortMenu(this, {actionSortBy_Popularity, actionSortBy_LastContactTime, actionSortBy_Name},
                       {actionSortBy_LastContactTime, actionSortBy_Popularity, actionSortBy_Name});
    // A Qt view doesn't own its delegate, so the new one is made a child of the delegate already
    // in place and is deleted along with it.
    treeWidget->setItemDelegate(new UserItemDelegate(treeWidget->itemDelegate()));
    treeWidget->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
}

UsersForm::~UsersForm() = default;

// Call it once: a second call would connect the manager's signals again, and each change would be
// handled twice. The main window pointer is read only here, so it has to be in the PropBag by now;
// the methods that use it check for null.
void UsersForm::Init()
{
    mainWindow = SettingsManager::PropBag()->MainWnd;
    UserContactManager* manager = UserContactManager::Container();
    connect(manager, &UserContactManager::UserContactAdded, this, &UsersForm::on_Manager_UserContactAdded);
    connect(manager, &UserContactManager::UserContactRemoved, this, &UsersForm::on_Manager_UserContactRemoved);
    connect(manager, &UserContactManager::UserContactChanged, this, &UsersForm::on_Manager_UserContactChanged);
    ApplySort(list.criterion, list.order);
}

QTreeWidgetItem* UsersForm::GetUserContactItem(UserContact* contact)
{
    return Binding::Item(contact);
}

UserContact* UsersForm::GetItemUserContact(QTreeWidgetItem* item)
{
    return Binding::Object(item);
}

UserContact* UsersForm::GetHoverItemUserContact()
{
    return Binding::Object(treeWidget->GetHoverItem());
}

// Returns null when nothing is selected. With several rows selected, the first one counts.
UserContact* UsersForm::GetSelectedItemUserContact()
{
    const QList<QTreeWidgetItem*> selected = treeWidget->selectedItems();
    return selected.isEmpty() ? nullptr : GetItemUserContact(selected.first());
}

QRect UsersForm::GetUserContactVisualItemRect(UserContact* contact)
{
    return list.GlobalRect(GetUserContactItem(contact));
}

void UsersForm::UpdateUserContactItemColumn(UserContact* contact, int column)
{
    list.UpdateColumn(GetUserContactItem(contact), column);
}

void UsersForm::UpdateUserContactItem(UserContact* contact)
{
    list.UpdateRow(GetUserContactItem(contact));
}

void UsersForm::InitTreeWidgetItems(const QList<UserContact*>& contacts, bool reversed)
{
    list.Fill(Binding::Items(contacts), reversed);
}

// The manager's getters take no direction, so descending order is passed on as the reversed flag.
// For example, criterion 1 with Qt::DescendingOrder fetches the contacts by popularity and fills
// with reversed set to true. An unknown criterion also falls back to popularity.
void UsersForm::InitTreeWidget()
{
    UserContactManager* manager = UserContactManager::Container();
    QList<UserContact*> contacts;
    switch (list.criterion) {
    case 0:
        contacts = manager->GetSortedUserContactsByLastContactTime();
        break;
    case 2:
        contacts = manager->GetSortedUserContactsByUserName();
        break;
    case 3:
        contacts = manager->GetSortedUserContactsByStatus();
        break;
    default:
        contacts = manager->GetSortedUserContactsByPopularity();
        break;
    }
    InitTreeWidgetItems(contacts, list.order == Qt::DescendingOrder);
}

void UsersForm::ApplySort(int criterion, Qt::SortOrder order)
{
    // InitTreeWidget takes no arguments and reads list.criterion and list.order, so the new values
    // must be stored in list before the callback runs.
    list.ApplySort(criterion, order, [this] { InitTreeWidget(); });
}

// Each action applies its own fixed order; choosing it again changes nothing.
void UsersForm::on_actionSortBy_Name_triggered()
{
    ApplySort(2, Qt::AscendingOrder);
}

void UsersForm::on_actionSortBy_LastContactTime_triggered()
{
    ApplySort(0, Qt::DescendingOrder);
}

void UsersForm::on_actionSortBy_Popularity_triggered()
{
    ApplySort(1, Qt::DescendingOrder);
}

void UsersForm::on_actionSortBy_Status_triggered()
{
    ApplySort(3, Qt::DescendingOrder);
}

void UsersForm::UpdateActionsWidgetLocation()
{
    treeWidget->PlaceHoverItemWidget();
}

void UsersForm::UpdateActionsWidgetButtons()
{
}

void UsersForm::UpdateUsersStatus()
{
}

void UsersForm::on_UserStatusTimer_timeout()
{
}

// A status for an unknown contact is dropped. Online is set before the row update because the
// delegate reads it while painting.
void UsersForm::on_UserStatusRecieved(QUuid userUID, bool isOnline)
{
    if (UserContact* contact = UserContactManager::Container()->GetContact(userUID)) {
        contact->Online = isOnline;
        UpdateUserContactItem(contact);
    }
}

void UsersForm::on_Manager_UserContactAdded(UserContact* contact)
{
    // Under last contact time the new contact goes in as a single row. The other criteria need a
    // freshly sorted list from the manager to find its place.
    if (list.criterion != 0)
        InitTreeWidget();
    else
        list.Insert(GetUserContactItem(contact));
}

void UsersForm::on_Manager_UserContactRemoved(UserContact* contact)
{
    list.Remove(contact->TreeItem);
}

// Updates the row without refilling the list, so a contact whose name changed isn't sorted again
// here.
void UsersForm::on_Manager_UserContactChanged(UserContact* contact)
{
    UpdateUserContactItem(contact);
}

void UsersForm::ShowGotItTip(QTreeWidgetItem* item)
{
    ContactDropTarget::ShowGotItTip(treeWidget, item, "UsersForm");
}

void UsersForm::ShowGotItTip(UserContact* contact)
{
    ShowGotItTip(GetUserContactItem(contact));
}

// The result tells only whether there was a main window to hand the link to, not what became of
// the link. The other Enqueue methods work the same way.
bool UsersForm::EnqueueLinkForReceive(const QString& link)
{
    qDebug() << "<CompactForm::EnqueueLinkForReceive>";
    if (!mainWindow)
        return false;
    mainWindow->EnqueueLinkForReceive(link);
    return true;
}

bool UsersForm::EnqueueLinkForReceive(const QStringList& links)
{
    qDebug() << "<NormalForm::EnqueueLinkForReceive>";
    if (!mainWindow)
        return false;
    mainWindow->EnqueueLinkForReceive(links);
    return true;
}

bool UsersForm::EnqueueFileForShare(const QStringList& files)
{
    qDebug() << "<NormalForm::ProcessSendFileAction>";
    if (!mainWindow)
        return false;
    mainWindow->EnqueueFilesForShare(files);
    return true;
}

bool UsersForm::EnqueueFileForSend(const QStringList& files, UserContact* contact)
{
    qDebug() << "<NormalForm::ProcessSendFileAction>";
    if (!mainWindow)
        return false;
    mainWindow->EnqueueFileForSend(files, contact);
    return true;
}

void UsersForm::on_treeWidget_itemActivated(QTreeWidgetItem* item, int)
{
    UserContact* contact = GetItemUserContact(item);
    if (mainWindow && contact)
        mainWindow->ProcessShareFilesAction(contact);
}

void UsersForm::on_treeWidget_PrepareToolTip(QTreeWidgetItem* item, int)
{
    UserContact* contact = GetItemUserContact(item);
    if (!contact)
        return;
    QString tip = contact->UserEmail;
    if (SettingsManager::PropBag()->DebugMode)
        tip += "\n" + contact->UID.toString();
    // Qt shows tooltip text that looks like HTML as rich text, so the contact's data goes through
    // RichText::Plain first. The tip is stored on column 0 whichever column asked for it.
    item->setData(0, Qt::ToolTipRole, RichText::Plain(tip));
}

void UsersForm::on_toolButtonRemove_clicked()
{
    // Taken before the question is shown, so the answer applies to the contact whose button was
    // clicked even if the mouse is over another row by then. An answer of 0 leaves the contact
    // alone.
    UserContact* contact = GetHoverItemUserContact();
    if (!contact)
        return;
    const int answer = DMessageBox::question(window(), QString(), tr("Are you sure you want to delete this contact?"),
                                             DMessageBox::Yes | DMessageBox::No);
    if (answer != 0)
        UserContactManager::Container()->DeleteContact(contact);
}

void UsersForm::on_toolButtonShareContact_clicked()
{
    if (mainWindow)
        mainWindow->ShareContact();
}

void UsersForm::EndDropTarget()
{
    ContactDropTarget::End(treeWidget);
}

void UsersForm::dragEnterEvent(QDragEnterEvent* event)
{
    ContactDropTarget::Enter(treeWidget, event, "UsersForm");
}

void UsersForm::dragMoveEvent(QDragMoveEvent* event)
{
    ContactDropTarget::Move(this, treeWidget, event, "UsersForm");
}

void UsersForm::dragLeaveEvent(QDragLeaveEvent*)
{
    ContactDropTarget::Leave(treeWidget, "UsersForm");
}

void UsersForm::dropEvent(QDropEvent* event)
{
    qDebug() << "UsersForm::dropEvent";
    // The handlers run in this order and the first to return true ends the drop, so data offered
    // in several formats is handled once. Rows dropped with no contact selected fall through to
    // the link and URL handlers. The UTF-16 link format is tried before the narrow one.
    if (DropRows(event) || DropLinkText(event, ContactDropTarget::UrlWFormat, true) ||
        DropLinkText(event, ContactDropTarget::UrlFormat, false) || DropUrls(event))
        return;
    qDebug() << "No compatible MimeData type found";
    SV::DisplayMimeData(const_cast<QMimeData*>(event->mimeData()));
}

// Sends the first dragged row that can be resolved and then stops. With three share rows of which
// the first has an unknown id, the second is sent and the third isn't looked at. Returns false if
// no row could be used, which lets dropEvent try the other formats.
bool UsersForm::DropRows(QDropEvent* event)
{
    const QMimeData* data = event->mimeData();
    UserContact* contact = GetSelectedItemUserContact();
    if (!data->hasFormat(CTreeWidget::RowsMimeType) || !contact)
        return false;
    qDebug() << "hasFormat" << CTreeWidget::RowsMimeType;
    // Only rows of this process's own lists, each looked up by its id.
    for (const CTreeWidget::DraggedRow& row : CTreeWidget::DraggedRows(data)) {
        if (!mainWindow)
            continue;
        if (row.kind == "share") {
            ShareLink* share = ShareLinkManager::Container()->GetShareLinkByUID(row.id);
            if (!share)
                continue;
            mainWindow->SendToContact(share, contact->UID.toString(), QString());
            // The cast picks the overload: a bare nullptr would fit both the QTreeWidgetItem and
            // the UserContact version and not compile.
            ShowGotItTip(static_cast<QTreeWidgetItem*>(nullptr));
            EndDropTarget();
            event->acceptProposedAction();
            return true;
        }
        if (row.kind == "inbox") {
            InboxEntry* entry = InboxEntryManager::Container()->GetInboxEntryByTransferUID(row.id);
            if (!entry)
                continue;
            // Accepted before the approval question, so the drop counts as handled whatever the
            // answer is.
            event->acceptProposedAction();
            if (entry->PendingApproval) {
                DMessageBox box(DMessageBox::Information, QString(),
                                tr("You need to approve receiving this file before you can use it."),
                                DMessageBox::Ok | DMessageBox::Close, this);
                box.setButtonText(DMessageBox::Ok, tr("Approve"));
                // Declining sends nothing but still returns true, so the same data isn't offered
                // to the link and URL handlers.
                if (box.exec() == 0) {
                    EndDropTarget();
                    return true;
                }
                // Approval and the notice to the main window come before the folder is read and
                // its files are queued.
                entry->Approve();
                mainWindow->InboxEntryApproved(entry);
            }
            QStringList paths;
            // Lists the top level only: a subfolder is passed on as one path. Hidden entries don't
            // appear because QDir::Hidden isn't among the filters, and symbolic links are left out
            // below.
            const QFileInfoList entries = QDir(entry->EntryFolder)
                                              .entryInfoList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot,
                                                             QDir::Unsorted);
            for (const QFileInfo& info : entries)
                if (!info.isSymLink())
                    paths << info.absoluteFilePath();
            mainWindow->EnqueueFileForSend(paths, contact);
            qDebug() << "!!! DragDrop from Inbox Entry to Contact.";
            ShowGotItTip(static_cast<QTreeWidgetItem*>(nullptr));
            EndDropTarget();
            return true;
        }
    }
    return false;
}

bool UsersForm::DropLinkText(QDropEvent* event, const QString& format, bool utf16)
{
    const QString text = ContactDropTarget::LinkText(event->mimeData(), format, utf16);
    if (text.isEmpty())
        return false;
    EnqueueLinkForReceive(text);
    EndDropTarget();
    event->acceptProposedAction();
    return true;
}

// Links and files from one drop are both handled. Two web links and one file give one call with
// both links, then one call for the file, which goes to the selected contact or, with none
// selected, is queued for sharing.
bool UsersForm::DropUrls(QDropEvent* event)
{
    QStringList links;
    QStringList paths;
    if (!ContactDropTarget::SplitUrls(event->mimeData(), &links, &paths))
        return false;
    if (!links.isEmpty()) {
        EnqueueLinkForReceive(links);
        event->acceptProposedAction();
    }
    if (!paths.isEmpty()) {
        if (UserContact* contact = GetSelectedItemUserContact())
            EnqueueFileForSend(paths, contact);
        else
            EnqueueFileForShare(paths);
        event->acceptProposedAction();
    }
    // Comes after the contact has been read from the selection, which marks the drop target.
    EndDropTarget();
    return true;
}

#include "moc_usersform.cpp"
