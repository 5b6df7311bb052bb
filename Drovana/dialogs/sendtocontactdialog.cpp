/*
 * Runs a frameless window in which contacts are ticked to receive an existing share.
 * InitContactList builds one row per contact and stores the id in it, which later links status
 * answers and GetCheckedContactUuids to that row. A click only flips the check state; the change
 * handler that follows keeps checkedItems and the Send button in step. UpdatePackageInfo fills the
 * file labels from the share, and eventFilter paints the count and refits the names. Window
 * handling goes to framePlugin, whose expanded state decides the caption buttons and the shadow.
 */
#include "sendtocontactdialog.h"

#include <QDebug>
#include <QMouseEvent>
#include <QPainter>
#include <QTimer>
#include <algorithm>

#include "SVService.h"
#include "applicationlook.h"
#include "customframeplugin.h"
#include "richtext.h"
#include "settingsmanager.h"
#include "sharelink.h"
#include "sv.h"
#include "usercontact.h"
#include "usercontactmanager.h"

namespace
{
void CheckUserStatus(const QUuid& uid)
{
    // The library takes the id's 16 bytes in memory order.
    unsigned char bytes[16];
    static_assert(sizeof(QUuid) == sizeof(bytes), "a QUuid is 16 bytes");
    memcpy(bytes, &uid, sizeof(bytes));
    SVSCheckUserStatus(bytes);
}
}  // namespace

SendToContactDialog::SendToContactDialog(QWidget* parent)
    : QDialog(parent)
{
    setupUi(this);
    setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
    Caption->SetTitleText(windowTitle());
    framePlugin = new CustomFramePlugin(this);
    framePlugin->SetResizable(true);
    ApplyFramelessShadow(this, frameShadow, framePlugin, QMargins(13, 9, 13, 17));
    connect(framePlugin, &CustomFramePlugin::ExpandedChanged, this,
            &SendToContactDialog::UpdateFrameButtonsVisibility);
    // Must be read before the first UpdateFrameButtonsVisibility: in the normal state that method
    // writes this text back, and an empty one would erase the frame's style.
    savedStyleSheet = frameShadow->styleSheet();
    UpdateFrameButtonsVisibility();

    UserStatusTimer = new QTimer(this);
    UserStatusTimer->setInterval(60000);
    UserStatusTimer->setSingleShot(false);
    connect(UserStatusTimer, &QTimer::timeout, this, &SendToContactDialog::on_UserStatusTimer_timeout);
    pushButtonShowShowMessage->show();
    plainTextEditMessage->hide();
    // Has to be set before InitContactList, which gives this icon to contacts without a picture.
    defaultUserIcon = QIcon(":/Common/DefaultUser");
    onlineIcon = QIcon(":/Main/UserOnline");
    shareLink = nullptr;
    // The label paints the count with a rim, and the file names follow its width.
    labelPackagePixmap->installEventFilter(this);
    labelFiles->installEventFilter(this);
    InitContactList();
    // Send waits for a first checked contact.
    pushButtonRecentsSend->setEnabled(false);
}

SendToContactDialog::~SendToContactDialog()
{
    delete framePlugin;
}

void SendToContactDialog::InitContactList()
{
    QList<UserContact*> contacts = UserContactManager::Container()->Contacts.values();
    std::stable_sort(contacts.begin(), contacts.end(), UserContact::LastContactTimeLessThanComparer);
    qDebug() << "-------------- Contacts Map ----------------- start";
    const bool debug = SettingsManager::PropBag()->DebugMode;
    treeWidgetContacts->clear();
    // The list holds bare pointers to rows that clear() has just deleted, so it must be emptied
    // along with the tree.
    checkedItems.clear();
    // The sorted list is walked from its end, which also reverses the order of contacts with equal
    // times.
    for (auto it = contacts.crbegin(); it != contacts.crend(); ++it) {
        UserContact* contact = *it;
        const QString id = contact->UID.toString();
        auto* row = new QTreeWidgetItem;
        row->setText(0, contact->UserName);
        const QString tip = debug ? QString("%1\n%2\n%3").arg(contact->UserName, contact->UserEmail, id)
                                  : QString("%1\n%2").arg(contact->UserName, contact->UserEmail);
        row->setToolTip(0, RichText::Plain(tip));
        // Without Qt::ItemIsUserCheckable the tree does not toggle the box itself. The click
        // handler does, and with both at work one click on the box would flip it twice.
        row->setFlags(Qt::ItemIsEnabled);
        row->setCheckState(0, Qt::Unchecked);
        const QPixmap picture = contact->UserPixmap();
        row->setIcon(0, picture.isNull() ? defaultUserIcon : QIcon(picture));
        row->setData(0, Qt::UserRole, id);
        treeWidgetContacts->addTopLevelItem(row);
        CheckUserStatus(contact->UID);
        qDebug() << "\"" + id + "\"" << "\"" + contact->UserName + "\"" << "\"" + contact->UserEmail + "\"";
    }
    qDebug() << "-------------- Contacts Map ------------------- end";
    // Starting a running timer resets it, so the next round comes a full interval after this one.
    UserStatusTimer->start();
}

// SetShareLink returns early for the same pointer, so when the files of the current share change,
// this has to be called directly. No share and a share without files look the same.
void SendToContactDialog::UpdatePackageInfo()
{
    const int count = shareLink != nullptr ? shareLink->Files.size() : 0;
    if (count == 0) {
        fileNames.clear();
        labelFiles->setToolTip(QString());
        labelFiles->setText(QString());
        labelFilesInfo->setText(QString());
        labelFilePixmap->setPixmap(QPixmap());
        labelFilePixmap->show();
        labelPackagePixmap->setText(QString());
        labelPackagePixmap->hide();
        return;
    }
    // Done before Name, TotalSize and Icon are read, so the labels are not filled from a share
    // that still needs aggregating.
    if (shareLink->NeedsAggregate)
        shareLink->Aggregate();
    fileNames = shareLink->Name;
    ShowElidedFileNames();
    labelFilesInfo->setText(SV::GetFileSizeFormated(shareLink->TotalSize));
    if (count == 1) {
        labelFilePixmap->setPixmap(shareLink->Icon);
        labelFilePixmap->show();
        labelPackagePixmap->hide();
    } else {
        labelFilePixmap->hide();
        // 99 files show as "99", 100 as "99+", which keeps the badge to three characters.
        labelPackagePixmap->setText(count >= 100 ? QString("99+") : QString("%1").arg(count));
        labelPackagePixmap->show();
    }
}

void SendToContactDialog::ShowElidedFileNames()
{
    // Applies the style sheet's font first; otherwise the text could be measured with another font
    // than the one it is drawn in.
    labelFiles->ensurePolished();
    // A hidden label may not have its layout width yet, so its maximum width stands in. A later
    // resize brings eventFilter back here with the real width.
    const int room = labelFiles->isVisible() ? qMin(labelFiles->contentsRect().width(), labelFiles->maximumWidth())
                                             : labelFiles->maximumWidth();
    const QString shown = labelFiles->fontMetrics().elidedText(fileNames, Qt::ElideRight, room);
    labelFiles->setText(RichText::Plain(shown));
    // The tool tip appears only when the names were cut short.
    labelFiles->setToolTip(shown == fileNames ? QString() : RichText::Plain(fileNames));
}

void SendToContactDialog::PaintPackageCount()
{
    QPainter painter(labelPackagePixmap);
    const QRect box = labelPackagePixmap->contentsRect();
    const QPixmap package(":/Common/PackageIcon");
    // Draws the package image unscaled, with its centre moved onto the centre of the label.
    painter.drawPixmap(QRect(QPoint(), package.size()).translated(box.center() - package.rect().center()), package);
    DrawCountBadge(&painter, box, labelPackagePixmap->font(), labelPackagePixmap->text());
}

bool SendToContactDialog::eventFilter(QObject* watched, QEvent* event)
{
    // Returning true keeps QLabel from painting as well. The label's text then only carries the
    // count from UpdatePackageInfo to PaintPackageCount.
    if (watched == labelPackagePixmap && event->type() == QEvent::Paint) {
        PaintPackageCount();
        return true;
    }
    if (watched == labelFiles && event->type() == QEvent::Resize && !fileNames.isEmpty())
        ShowElidedFileNames();
    return QDialog::eventFilter(watched, event);
}

QStringList SendToContactDialog::GetCheckedContactUuids() const
{
    QStringList ids;
    for (QTreeWidgetItem* row : checkedItems)
        ids << GetContactListItemUuidString(row);
    return ids;
}

QString SendToContactDialog::GetContactListItemUuidString(QTreeWidgetItem* item) const
{
    return item->data(0, Qt::UserRole).toString();
}

void SendToContactDialog::on_treeWidgetContacts_itemClicked(QTreeWidgetItem* item, int column)
{
    if (item == nullptr)
        return;
    // A click in either column toggles the box in column 0. Setting the state emits itemChanged,
    // which does the bookkeeping.
    item->setCheckState(0, item->checkState(0) == Qt::Checked ? Qt::Unchecked : Qt::Checked);
}

void SendToContactDialog::on_treeWidgetContacts_itemChanged(QTreeWidgetItem* item, int column)
{
    // itemChanged also arrives for font and icon changes. Reading the state afresh and testing
    // contains() keep such a call from adding a row twice.
    const bool checked = item->checkState(0) == Qt::Checked;
    if (checked && !checkedItems.contains(item))
        checkedItems.append(item);
    else if (!checked)
        checkedItems.removeOne(item);
    if (checkedItems.isEmpty()) {
        pushButtonRecentsSend->setEnabled(false);
    } else {
        pushButtonRecentsSend->setEnabled(true);
        // From now on Enter in the dialog can trigger Send.
        pushButtonRecentsSend->setDefault(true);
    }
}

void SendToContactDialog::on_pushButtonShowShowMessage_pressed()
{
    // One way only: the button gives its place to the message editor and is not shown again by
    // this class.
    pushButtonShowShowMessage->hide();
    plainTextEditMessage->show();
    plainTextEditMessage->setFocus(Qt::OtherFocusReason);
}

void SendToContactDialog::on_UserStatusTimer_timeout()
{
    // Goes through the address book, not the rows, so contacts added after the list was built are
    // asked about too.
    const QMap<QUuid, UserContact*>& contacts = UserContactManager::Container()->Contacts;
    for (auto it = contacts.cbegin(); it != contacts.cend(); ++it)
        CheckUserStatus(it.key());
}

// Compares ids as text because that is how the rows store them. The first match ends the search,
// and an id without a row changes nothing.
void SendToContactDialog::on_UserStatusRecieved(const QUuid& userUID, bool isOnline)
{
    qDebug() << "SendToContactDialog::on_UserStatusRecieved" << "\"" + userUID.toString() + "\""
             << (isOnline ? "true" : "false");
    const QString id = userUID.toString();
    for (int i = 0; i < treeWidgetContacts->topLevelItemCount(); ++i) {
        QTreeWidgetItem* row = treeWidgetContacts->topLevelItem(i);
        if (row->data(0, Qt::UserRole).toString() != id)
            continue;
        QFont font = row->font(0);
        font.setWeight(isOnline ? QFont::Bold : QFont::Normal);
        row->setFont(0, font);
        // A null icon clears column 1 when the contact goes offline.
        row->setIcon(1, isOnline ? onlineIcon : QIcon());
        return;
    }
}

QString SendToContactDialog::ValidateInput()
{
    return QString();
}

void SendToContactDialog::done(int r)
{
    qDebug() << "done " << r;
    QDialog::done(r);
}

void SendToContactDialog::DoMaximizeRestore()
{
    // Only flips the state; the buttons and the shadow follow through the ExpandedChanged
    // connection made in the constructor.
    framePlugin->SetExpanded(!framePlugin->IsExpanded());
}

void SendToContactDialog::UpdateFrameButtonsVisibility()
{
    const bool expanded = framePlugin->IsExpanded();
    Caption->MaximizeButton()->setVisible(!expanded);
    Caption->RestoreButton()->setVisible(expanded);
    // While expanded, the empty style sheet removes the frame's look; the saved text restores it.
    frameShadow->setStyleSheet(expanded ? QString() : savedStyleSheet);
}

void SendToContactDialog::on_Caption_MinimizeButtonClicked()
{
    showMinimized();
}

void SendToContactDialog::on_Caption_MaximizeButtonClicked()
{
    DoMaximizeRestore();
}

void SendToContactDialog::on_Caption_RestoreButtonClicked()
{
    DoMaximizeRestore();
}

void SendToContactDialog::on_Caption_CloseButtonClicked()
{
    close();
}

void SendToContactDialog::mouseDoubleClickEvent(QMouseEvent* event)
{
    // Other buttons and other zones do nothing, and the event is not passed on to QDialog.
    if (event->button() == Qt::LeftButton && framePlugin->HitZone() == CustomFramePlugin::ZoneCaption)
        DoMaximizeRestore();
}

void SendToContactDialog::mousePressEvent(QMouseEvent* event)
{
    // A frameless window has no system border to grab, so presses, moves, releases and leaves
    // reach the plugin first and QDialog afterwards.
    framePlugin->FrameProcessMousePressEvent(event);
    QDialog::mousePressEvent(event);
}

void SendToContactDialog::mouseMoveEvent(QMouseEvent* event)
{
    framePlugin->FrameProcessMouseMoveEvent(event);
    QDialog::mouseMoveEvent(event);
}

void SendToContactDialog::mouseReleaseEvent(QMouseEvent* event)
{
    framePlugin->FrameProcessMouseReseaseEvent(event);
    QDialog::mouseReleaseEvent(event);
}

void SendToContactDialog::leaveEvent(QEvent* event)
{
    framePlugin->FrameProcessLeaveEvent(event);
    QDialog::leaveEvent(event);
}

#include "moc_sendtocontactdialog.cpp"
