/*
 * Shows the user's contacts in a sortable list with their online state, and takes drops of shares,
 * links and files. InitContactList rebuilds the rows from UserContactManager, asks for each
 * contact's status and starts the poll timer; on_UserStatusRecieved later finds the row by the
 * contact's id and changes its look. The id stored in each row also ties a drop to its contact.
 * Dropped data passes through a chain of handlers that hand the work to mainWindow, and the drag
 * handling itself is left to ContactDropTarget.
 */
#include "contactsform.h"

#include <QDebug>
#include <QDragEnterEvent>
#include <QHeaderView>
#include <QMenu>
#include <QMimeData>
#include <QTimer>
#include <algorithm>

#include "SVService.h"
#include "contactdroptarget.h"
#include "ctreewidget.h"
#include "guidetip.h"
#include "mainwindow.h"
#include "nativemethods.h"
#include "richtext.h"
#include "settingsmanager.h"
#include "sharelinkmanager.h"
#include "sv.h"
#include "usercontact.h"
#include "usercontactmanager.h"

namespace
{
// One minute between two rounds of status requests.
constexpr int kStatusPollMs = 60000;
}  // namespace

ContactsForm::ContactsForm(QWidget* parent)
    : QWidget(parent)
    , defaultUserIcon(":/Common/DefaultUser")
    , onlineIcon(":/Main/UserOnline")
{
    setupUi(this);
    treeWidget->header()->setSectionResizeMode(0, QHeaderView::Stretch);
    treeWidget->header()->setSectionResizeMode(1, QHeaderView::ResizeToContents);

    auto* menu = new QMenu(this);
    menu->addAction(actionPopular_Contacts);
    menu->addAction(actionRecent_Contacts);
    menu->addAction(actionABC_Contacts);
    toolButtonSort->setMenu(menu);
    toolButtonSort->setArrowType(Qt::NoArrow);
    toolButtonSort->setDefaultAction(actionPopular_Contacts);
    // The default action takes over the button's text; the form's stays.
    toolButtonSort->setText(tr("Sort By:"));

    // The timer is only prepared here; InitContactList starts it once there are rows to update.
    statusTimer = new QTimer(this);
    statusTimer->setInterval(kStatusPollMs);
    // Connected by hand, because the timer is made after setupUi and has no object name by which
    // the slot could be matched.
    connect(statusTimer, &QTimer::timeout, this, &ContactsForm::on_UserStatusTimer_timeout);
}

ContactsForm::~ContactsForm() = default;

void ContactsForm::InvalidateContactList()
{
    InitContactList();
}

void ContactsForm::InitContactList()
{
    // values() gives a list of its own, so sorting it leaves the manager's container as it is.
    QList<UserContact*> contacts = UserContactManager::Container()->Contacts.values();
    // "Popular" and "Recent" both order by the last contact.
    const bool byName = toolButtonSort->defaultAction() == actionABC_Contacts;
    // A stable sort keeps contacts that compare equal in a fixed order, so they do not change
    // places from one rebuild to the next.
    std::stable_sort(contacts.begin(), contacts.end(),
                     byName ? &UserContact::UserNameLessThanComparer : &UserContact::LastContactTimeLessThanComparer);

    qDebug() << "-------------- Contacts Map ----------------- start";
    // This deletes the items, so no item pointer may be kept across a rebuild; rows are found
    // again by the id stored in them.
    treeWidget->clear();
    const bool debugMode = SettingsManager::PropBag()->DebugMode;
    // Rows are added from the end of the sorted list, so the contact that sorts last is shown at
    // the top.
    for (auto it = contacts.crbegin(); it != contacts.crend(); ++it) {
        UserContact* contact = *it;
        auto* item = new QTreeWidgetItem(treeWidget);
        item->setText(0, contact->UserName);
        const QPixmap picture = contact->UserPixmap();
        item->setIcon(0, picture.isNull() ? defaultUserIcon : QIcon(picture));
        // The key for the whole form: status updates and drops find the contact by this text, so
        // it must have the same format as the QUuid::toString() used for the comparison.
        item->setData(0, Qt::UserRole, contact->UID.toString());
        const QString tip = debugMode ? QString("%1\n%2\n%3").arg(contact->UserName, contact->UserEmail,
                                                                  contact->UID.toString())
                                      : QString("%1\n%2").arg(contact->UserName, contact->UserEmail);
        // Qt shows a tooltip as rich text when it looks like markup, and names and addresses are
        // free text, hence the pass through RichText.
        item->setToolTip(0, RichText::Plain(tip));
        // Each row starts as offline, as the rebuild has dropped the look the old one had.
        SetOnlineLook(item, false);
        SVSCheckUserStatus(NativeMethods::Bytes(contact->UID));
        qDebug() << contact->UID.toString() << contact->UserName << contact->UserEmail;
    }
    qDebug() << "-------------- Contacts Map ------------------- end";
    // Starting a running timer restarts its interval, so the next poll comes a full minute after
    // the requests just made above.
    statusTimer->start();
}

void ContactsForm::UpdateUsersStatus()
{
    // Without a connection no status is asked for, and the rows keep the look they had.
    if (SVSGetConnectionState() != SV::Connected)
        return;
    for (UserContact* contact : UserContactManager::Container()->Contacts)
        SVSCheckUserStatus(NativeMethods::Bytes(contact->UID));
}

void ContactsForm::on_UserStatusTimer_timeout()
{
    UpdateUsersStatus();
}

void ContactsForm::on_UserStatusRecieved(QUuid userUID, bool isOnline)
{
    const QString id = userUID.toString();
    // The rows are searched by id because sorting and rebuilding change their positions. An id
    // without a row, such as that of a contact no longer listed, changes nothing.
    for (int row = 0; row < treeWidget->topLevelItemCount(); ++row) {
        QTreeWidgetItem* item = treeWidget->topLevelItem(row);
        if (GetItemUuidString(item) == id) {
            SetOnlineLook(item, isOnline);
            return;
        }
    }
}

void ContactsForm::SetOnlineLook(QTreeWidgetItem* item, bool isOnline)
{
    // Works on a copy of the item's own font, so that only the weight changes and family and size
    // stay.
    QFont font = item->font(0);
    font.setWeight(isOnline ? QFont::Bold : QFont::Normal);
    item->setFont(0, font);
    // The empty icon removes the online mark from a row that had one.
    item->setIcon(1, isOnline ? onlineIcon : QIcon());
}

void ContactsForm::SortBy(QAction* action)
{
    // Must come before InitContactList, which reads the sort order from the button's default
    // action; there is no other record of it.
    toolButtonSort->setDefaultAction(action);
    toolButtonSort->setText(tr("Sort By:"));
    InitContactList();
}

void ContactsForm::on_actionPopular_Contacts_triggered()
{
    SortBy(actionPopular_Contacts);
}

void ContactsForm::on_actionRecent_Contacts_triggered()
{
    SortBy(actionRecent_Contacts);
}

void ContactsForm::on_actionABC_Contacts_triggered()
{
    SortBy(actionABC_Contacts);
}

void ContactsForm::on_treeWidget_itemActivated(QTreeWidgetItem*, int)
{
}

QString ContactsForm::GetItemUuidString(QTreeWidgetItem* item) const
{
    // Gives an empty string for a null item, which callers treat as "no contact".
    return item ? item->data(0, Qt::UserRole).toString() : QString();
}

QString ContactsForm::GetSelectedItemUuidString() const
{
    // During a drag the list allows one selected row at most, so the first is the row under the
    // pointer.
    const QList<QTreeWidgetItem*> selected = treeWidget->selectedItems();
    return selected.isEmpty() ? QString() : GetItemUuidString(selected.first());
}

void ContactsForm::ShowGotItTip(QTreeWidgetItem* item)
{
    ContactDropTarget::ShowGotItTip(treeWidget, item, "ContactsForm");
}

bool ContactsForm::EnqueueLinkForReceive(const QString& link)
{
    qDebug() << "<CompactForm::EnqueueLinkForReceive>";
    // False tells the caller that the link was not passed on, because no main window has been set.
    if (!mainWindow)
        return false;
    mainWindow->EnqueueLinkForReceive(link);
    return true;
}

bool ContactsForm::EnqueueLinkForReceive(const QStringList& links)
{
    qDebug() << "<NormalForm::EnqueueLinkForReceive>";
    if (!mainWindow)
        return false;
    mainWindow->EnqueueLinkForReceive(links);
    return true;
}

bool ContactsForm::EnqueueFileForShare(const QStringList& files)
{
    qDebug() << "<NormalForm::ProcessSendFileAction>";
    if (!mainWindow)
        return false;
    mainWindow->EnqueueFilesForShare(files);
    return true;
}

// This form never sent files to a contact: nothing is sent, and the caller is
// told so.
bool ContactsForm::EnqueueFileForSend(const QStringList&, const QString&)
{
    qDebug() << "<NormalForm::ProcessSendFileAction>";
    return false;
}

void ContactsForm::EndDropTarget()
{
    ContactDropTarget::End(treeWidget);
}

void ContactsForm::dragEnterEvent(QDragEnterEvent* event)
{
    ContactDropTarget::Enter(treeWidget, event, "ContactsForm");
}

void ContactsForm::dragMoveEvent(QDragMoveEvent* event)
{
    ContactDropTarget::Move(this, treeWidget, event, "ContactsForm");
}

void ContactsForm::dragLeaveEvent(QDragLeaveEvent*)
{
    ContactDropTarget::Leave(treeWidget, "ContactsForm");
}

void ContactsForm::dropEvent(QDropEvent* event)
{
    qDebug() << "ContactsForm::dropEvent";
    // The first handler that returns true ends the chain, so a drop offering several formats is
    // handled once. A browser link present as UTF-16, as UTF-8 and as a URL is taken as UTF-16
    // text, and the later handlers do not run.
    if (DropRows(event) || DropLinkText(event, ContactDropTarget::UrlWFormat, true) ||
        DropLinkText(event, ContactDropTarget::UrlFormat, false) || DropUrls(event))
        return;
    qDebug() << "No compatible MimeData type found";
    SV::DisplayMimeData(const_cast<QMimeData*>(event->mimeData()));
}

// Only share rows dragged from this process's own lists, looked up by id.
bool ContactsForm::DropRows(QDropEvent* event)
{
    const QMimeData* data = event->mimeData();
    // Read before anything else, since EndDropTarget clears the selection that holds the target.
    const QString target = GetSelectedItemUuidString();
    if (!data->hasFormat(CTreeWidget::RowsMimeType) || target.isEmpty() || !mainWindow)
        return false;
    qDebug() << "hasFormat" << CTreeWidget::RowsMimeType;
    // One drop sends one share: rows of another kind and ids that no longer have a share are
    // passed over, and the first one found ends the loop.
    for (const CTreeWidget::DraggedRow& row : CTreeWidget::DraggedRows(data)) {
        if (row.kind != "share")
            continue;
        ShareLink* share = ShareLinkManager::Container()->GetShareLinkByUID(row.id);
        if (!share)
            continue;
        mainWindow->SendToContact(share, target, QString());
        // Shown before EndDropTarget, because with a null item the tip is placed at the selected
        // row.
        ShowGotItTip(static_cast<QTreeWidgetItem*>(nullptr));
        EndDropTarget();
        event->acceptProposedAction();
        return true;
    }
    return false;
}

bool ContactsForm::DropLinkText(QDropEvent* event, const QString& format, bool utf16)
{
    const QString text = ContactDropTarget::LinkText(event->mimeData(), format, utf16);
    // Covers both a missing format and an empty text, and lets dropEvent go on to the next
    // handler.
    if (text.isEmpty())
        return false;
    // The contact under the pointer plays no part here: a link is queued for receiving wherever in
    // the list it falls.
    EnqueueLinkForReceive(text);
    EndDropTarget();
    event->acceptProposedAction();
    return true;
}

bool ContactsForm::DropUrls(QDropEvent* event)
{
    QStringList links;
    QStringList paths;
    if (!ContactDropTarget::SplitUrls(event->mimeData(), &links, &paths))
        return false;
    // Links and paths are handled separately, as one drop can hold both.
    if (!links.isEmpty()) {
        EnqueueLinkForReceive(links);
        event->acceptProposedAction();
    }
    if (!paths.isEmpty()) {
        // A selected row means the files were dropped on a contact; with no row, as over the empty
        // part of the list, they are queued for a new share.
        const QString target = GetSelectedItemUuidString();
        // No tip for a contact: the files are not sent, so nothing is "on it".
        if (!target.isEmpty())
            EnqueueFileForSend(paths, target);
        else
            EnqueueFileForShare(paths);
        event->acceptProposedAction();
    }
    // Comes last, because the target is read from the selection just above.
    EndDropTarget();
    return true;
}

#include "moc_contactsform.cpp"
