// The receiving side of the main window: links the user opens become
// transfer requests and placeholder downloads, the senders' transfer links
// fill them, and contact links and cards feed the address book.
#include <QApplication>
#include <QClipboard>
#include <QDateTime>
#include <QDir>
#include <QDebug>
#include <QMultiHash>
#include <QNetworkReply>
#include <QSet>
#include <QStackedWidget>
#include <QTabWidget>
#include <QUrl>

#include "appclock.h"
#include "commandintake.h"
#include "crashpoint.h"
#include "dmessagebox.h"
#include "guidetip.h"
#include "heldlinks.h"
#include "historyentry.h"
#include "historyentrymanager.h"
#include "inboxentry.h"
#include "inboxentrymanager.h"
#include "mainwindow.h"
#include "nativemethods.h"
#include "notificationmanager.h"
#include "richtext.h"
#include "serviceutils.h"
#include "settingsmanager.h"
#include "sysutils.h"
#include "tranafermanager.h"
#include "transferlink.h"
#include "transfersform.h"
#include "transferslot.h"
#include "transferslotmanager.h"
#include "ui_mainwindow.h"
#include "usercontact.h"
#include "usercontactmanager.h"

namespace {

constexpr quint64 kSpareBytes = 104857600;  // 100 MiB kept free beside a download
constexpr qint64 kRecentMs = 30000;

// The owner of the notice that the link service did not answer about a
// link: one at a time, gone once no link waits for it.
const QUuid kLinkServiceNotice("{6f1d7d0e-3c52-4b8e-9a57-2d0c8e41b7a3}");

const char kNotValid[] = "The link you have <a href=''>clicked </a> on is not valid. Please have another link sent to "
                         "you in order to receive your digital media.\n";

// The free-space rule of a new download: its pause reason and the disk
// notice to raise afterwards (0 none, 1 low, 2 full).
struct SpaceVerdict {
    SV::PauseReasonState Reason = SV::NoPauseReason;
    int Notice = 0;
};

SpaceVerdict JudgeSpace(TransferLink* link)
{
    quint64 total = 0;
    quint64 free = 0;
    SysUtils::GetFreeTotalSpace(SettingsManager::DownloadFolder(), total, free);
    const quint64 needed = TLGetTotalFileSize(link->Handle) + kSpareBytes;
    SpaceVerdict verdict;
    if (free <= kSpareBytes) {
        verdict.Reason = SV::DiskFull;
        verdict.Notice = 2;
    } else if (needed < free) {
        verdict.Reason = SV::NoPauseReason;
    } else {
        verdict.Reason = SV::LowDiskSpace;
        verdict.Notice = 1;
    }
    return verdict;
}

// A link names its package ("pg") and its sender ("fg"); the library fills
// what a text leaves out with this user's own values, so a text without them
// must not reach it.
bool NamesPackageAndSender(const QString& linkString)
{
    bool package = false;
    bool sender = false;
    for (const QString& part : linkString.split('&')) {
        const int equals = part.indexOf('=');
        if (equals <= 0 || equals + 1 >= part.size())
            continue;
        const QString key = part.left(equals);
        package = package || key == "pg";
        sender = sender || key == "fg";
    }
    return package && sender;
}

// A download asked for that has no package of the sender's yet.
bool WaitsForItsSender(const TransferSlot* slot)
{
    return slot->NativeID == 0 && slot->TransferUID == slot->ShareUID && !slot->PendingApproval &&
           slot->DisplayedStatus != SV::REMOVED;
}

// The link as its request to the sender goes: published, its share the
// package, addressed to this user.
void AddressToMe(TransferLink* link)
{
    if (!link->Published) {
        link->Published = true;
        TLSetPublished(link->Handle, true);
        link->ShareUID = link->PackageGUID;
        TLSetShareUID(link->Handle, NativeMethods::Bytes(link->ShareUID));
    }
    link->ToUserUID = SettingsManager::MyGUID();
    TLSetToUserUID(link->Handle, NativeMethods::Bytes(link->ToUserUID));
    link->ToUserName = SettingsManager::MyName();
    NativeMethods::TLSetToUserName_(link->Handle, link->ToUserName);
    link->ToUserEmail = SettingsManager::MyEmail();
    NativeMethods::TLSetToUserEmail_(link->Handle, link->ToUserEmail);
}

// The "ID" of a contact string ("key=value&..."), without trusting anything
// else in it.
QUuid ContactStringId(const QString& contactString)
{
    for (const QString& part : contactString.split('&')) {
        const int equals = part.indexOf('=');
        if (equals > 0 && part.left(equals).compare("id", Qt::CaseInsensitive) == 0)
            return QUuid::fromString(part.mid(equals + 1).section('=', 0, 0));
    }
    return QUuid();
}

// Contact-link ids come with or without braces and dashes.
QUuid ContactLinkId(const QString& value)
{
    QString text = value;
    text.remove('{').remove('}');
    if (text.size() == 32 && !text.contains('-'))
        text = text.left(8) + '-' + text.mid(8, 4) + '-' + text.mid(12, 4) + '-' + text.mid(16, 4) + '-' + text.mid(20);
    return QUuid::fromString("{" + text + "}");
}

}  // namespace

void MainWindow::ShowInboxPage()
{
    if (ProductTourTip && ProductTourTip->isVisible())
        ProductTourTip->close();
    ResetInboxTabBadge();
    ui->stackedWidget->setCurrentIndex(1);
    ui->tabWidget->setCurrentIndex(1);
}

bool MainWindow::AddDownload(const QString& link, qint64 heldSinceMs, bool* unreached,
                             const ServiceUtils::LinkLookup* lookup)
{
    // A quit asked for: nothing more starts.
    if (SettingsManager::PropBag()->Quitting)
        return false;
    // Not now without a folder to receive in: the link waits, held, and the
    // user is asked without waiting for the answer; other work goes on.
    if (AwaitsUsableSettings(link, heldSinceMs))
        return false;
    QString linkString = link;
    if (lookup) {
        qDebug() << "<AddDownload> Link URL: " << link;
        if (!lookup->Reached) {
            // Nothing is known of the link: it is not called invalid, and a
            // pop-up, not a box, says so, as nothing waits for an answer.
            qWarning() << "<AddDownload> The link service could not be reached for" << link;
            TellLinkServiceUnreachable();
            if (unreached)
                *unreached = true;
            return false;
        }
        linkString = lookup->Text;
        LinkServiceAnswered();
    }
    qDebug() << "<AddDownload> Link STR: " << linkString;
    std::unique_ptr<TransferLink> parsed(NamesPackageAndSender(linkString) ? TransferLink::FromString(linkString)
                                                                           : nullptr);
    if (!parsed || parsed->PackageGUID.isNull() || parsed->FromUserUID.isNull()) {
        QString text = tr(kNotValid);
        if (SettingsManager::PropBag()->DebugMode)
            text += RichText::Escaped(linkString);
        TellAboutLink(text, DMessageBox::Ok);
        return false;
    }
    if (parsed->FromUserUID == SettingsManager::MyGUID()) {
        TellAboutLink(tr("You cannot send and receive the file with the same client."), DMessageBox::Ok);
        return false;
    }
    const QUuid share = parsed->ShareUID.isNull() ? parsed->PackageGUID : parsed->ShareUID;
    if (heldSinceMs != 0) {
        // Held by a run that ended before the link was worked off: a download
        // it stored was asked for at the start (AskForDownloadsOfHeldLinks),
        // and one there before it needs nothing, nor any box.
        if (TransferSlotManager::DownloadsContainer()->GetTransferSlotByShareUID(share))
            return false;
    }
    if (CheckDownloadTransferExistAndAlert(parsed.get(), linkString, link))
        return false;
    const SpaceVerdict space = JudgeSpace(parsed.get());
    AddressToMe(parsed.get());
    qDebug() << "SENDING TRANSFER REQUEST AND ADDING DUMY TRANSFER";
    // The download is on disk before its request goes out: the sender's
    // answer always finds it, also after a crash right after the request.
    auto* slot = new TransferSlot(parsed.get(), SV::Download, space.Reason, false);
    // The link it was opened with: a start after a crash finds by it the
    // download of a link still held (AskForDownloadsOfHeldLinks).
    slot->URL = ReceiveAgain.contains(share) ? ReceiveAgain.take(share) : link;
    if (!AddTransfer(slot)) {
        qWarning() << "<AddDownload> The download could not be saved; no request sent";
        TransferSlotManager::DownloadsContainer()->DeleteTransferSlot(slot);
        TellAboutLink(
            tr("The file cannot be received now: the download could not be saved in %1. Make room there, or "
               "make it writable, and open the link again.")
                .arg(RichText::Escaped(QDir::toNativeSeparators(TransferSlotManager::DownloadsContainer()->Directory))),
            DMessageBox::Ok);
        return false;
    }
    // A crash from here to the request leaves the link held (HeldLinks) when
    // the command port took it: the next start asks for it.
    CrashPointForTests("download-stored");
    SVSSendTransferRequest(NativeMethods::Bytes(parsed->FromUserUID), parsed->Handle);
    CrashPointForTests("download-requested");
    // A notice that this download did not arrive, left by an older version
    // under its id, is no longer true now that it is asked for again.
    if (NotificationManager::_PropBag)
        NotificationManager::_PropBag->RemoveNotifications(Notification::Warning, slot->TransferUID);
    UpdateAndSendSharesStatistics(1, parsed->FromUserUID);
    ShowInboxPage();
    if (space.Notice)
        RaiseDiskNotice(space.Notice);
    return true;
}

// A crash may end a run after a held link stored its download and before,
// or right after, the request went out; the link stays held. The library
// keeps every request it took, sends none before it signs in and keeps one
// per package: asked again here, right after it read them and before it
// can sign in, such a download is asked of its sender once either way. The
// link's work is then done; it goes, so no later start asks again.
void MainWindow::AskForDownloadsOfHeldLinks()
{
    QMultiHash<QString, TransferSlot*> waiting;
    for (TransferSlot* slot : TransferSlotManager::DownloadsContainer()->TransferSlots)
        if (!slot->URL.isEmpty() && WaitsForItsSender(slot))
            waiting.insert(slot->URL, slot);
    QSet<const TransferSlot*> asked;
    for (const HeldLinks::Held& held : HeldLinks::Left()) {
        // One made before the link was held is one this link found there.
        const TransferSlot* stored = nullptr;
        for (auto it = waiting.constFind(held.Link); it != waiting.cend() && it.key() == held.Link; ++it)
            if (it.value()->CreatedDateTime >= held.SinceMs)
                stored = it.value();
        if (!stored)
            continue;
        // The same link handed over twice made one download: asked once.
        if (!asked.contains(stored)) {
            qDebug() << "<AskForDownloadsOfHeldLinks> Asking for a download stored before the end:"
                     << stored->ShareUID.toString();
            TransferLink request(TLCreate());
            request.PackageGUID = stored->TransferUID;
            TLSetPackageGuid(request.Handle, NativeMethods::Bytes(request.PackageGUID));
            request.FromUserUID = stored->PeerUID;
            TLSetFromUserUID(request.Handle, NativeMethods::Bytes(request.FromUserUID));
            TLSetFromUserName(request.Handle, stored->PeerName.toUtf8().constData());
            TLSetFromUserEmail(request.Handle, stored->PeerAddress.toUtf8().constData());
            AddressToMe(&request);
            SVSSendTransferRequest(NativeMethods::Bytes(request.FromUserUID), request.Handle);
            asked.insert(stored);
        }
        HeldLinks::Release(held.Id);
    }
}

// A box that only tells what became of a link is not waited for: the links
// behind it are worked off meanwhile, and none waits for its click. A
// question about a link is asked in a box of its own, which the link waits for.
void MainWindow::TellAboutLink(const QString& text, int buttons)
{
    OpenBoxThatTells(new DMessageBox(DMessageBox::Information, QString(), text, buttons, this));
}

void MainWindow::OpenBoxThatTells(QDialog* box)
{
    box->setAttribute(Qt::WA_DeleteOnClose);
    if (!FolderBox) {
        box->open();
        return;
    }
    // Opened now, the box would block the question the links wait on (the
    // last box opened blocks the others) and take its keys: it opens once
    // that is answered. Nothing waits for it meanwhile.
    BoxesAfterFolderBox.append(box);
}

// Told once while links wait for the service: a link tried again, or
// another one it does not answer, adds no pop-up. It speaks of the links it
// did not answer about, as it may answer others.
void MainWindow::TellLinkServiceUnreachable()
{
    if (!NotificationManager::_PropBag)
        NotificationManager::CreatePropertyBagInstance();
    for (const Notification* notice : NotificationManager::_PropBag->Notifications)
        if (notice->Icon == Notification::Warning && notice->UID == kLinkServiceNotice)
            return;
    const QString text = tr("The link service did not answer about a link you opened, so it cannot be received "
                            "yet. It is kept, and tried again until the service answers.");
    NotificationManager::_PropBag->ShowNotification(TrayRect(), Notification::Warning, RichText::Escaped(text),
                                                    kLinkServiceNotice, QString(), -1);
}

// The notice goes once no link waits for the service any more.
void MainWindow::LinkServiceAnswered()
{
    if (!NotificationManager::_PropBag || (Intake && Intake->LinkRetryWaitMs() > 0))
        return;
    NotificationManager::_PropBag->RemoveNotifications(Notification::Warning, kLinkServiceNotice);
}

bool MainWindow::CheckDownloadTransferExistAndAlert(TransferLink* link, const QString& linkString,
                                                    const QString& heldAs)
{
    const qint64 now = AppClock::NowMs();
    // An unpublished link's share is its package (set when it is requested).
    const QUuid shareUid = link->ShareUID.isNull() ? link->PackageGUID : link->ShareUID;
    if (TransferSlot* slot = TransferSlotManager::DownloadsContainer()->GetTransferSlotByShareUID(shareUid)) {
        if (now - slot->CreatedDateTime > kRecentMs)
            TellAboutLink(tr("You are already receiving this."), DMessageBox::Close);
    } else if (InboxEntry* entry = InboxEntryManager::Container()->GetInboxEntryByShareUID(shareUid)) {
        if (now - entry->TransferCreatedDateTime > kRecentMs)
            return AskBeforeReceivingAgain(shareUid, linkString, heldAs, true);
    } else {
        HistoryEntry* history = HistoryEntryManager::Container()->GetEntryByShareUID(shareUid);
        if (!history || history->Status != SV::HistoryCompleted)
            return false;
        return AskBeforeReceivingAgain(shareUid, linkString, heldAs, false);
    }
    ShowInboxPage();
    return true;
}

// The question is opened, not waited in: the work behind it goes on. The
// link stays held until it is answered (a quit or a crash first leaves it
// for the next start, which asks again); a Yes hands it back to the intake,
// whose pass receives it without asking again.
bool MainWindow::AskBeforeReceivingAgain(const QUuid& shareUid, const QString& linkString, const QString& heldAs,
                                         bool inInbox)
{
    // Answered Yes: the download it makes takes the entry (AddDownload).
    if (ReceiveAgain.contains(shareUid))
        return false;
    const QString hold = Intake ? Intake->KeepHeldLink() : QString();
    auto* box = new DMessageBox(DMessageBox::Information, QString(),
                                tr("It was already received in the past. Continue anyway?"),
                                DMessageBox::Yes | DMessageBox::No, this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    connect(box, &QDialog::finished, this, [this, shareUid, linkString, heldAs, hold, inInbox](int answer) {
        if (SettingsManager::PropBag()->Quitting)
            return;
        if (answer == 0) {
            HeldLinks::Release(hold);
            if (inInbox)
                ShowInboxPage();
            return;
        }
        ReceiveAgain.insert(shareUid, heldAs);
        if (Intake)
            Intake->ReceiveAnsweredLink(linkString, hold);
        else
            AddDownload(linkString);
    });
    box->open();
    return true;
}

bool MainWindow::AddTransfer(TransferSlot* slot)
{
    const bool download = slot->TransferType == SV::Download;
    TransferSlotManager* container =
        download ? TransferSlotManager::DownloadsContainer() : TransferSlotManager::UploadsContainer();
    container->TransferSlots.append(slot);
    emit container->TransferSlotAdded(slot);
    if (download)
        CollectContact(slot);
    // On disk from the start: a crash right after finds the slot again at
    // the next start (a download the user asked for, which the sender's
    // answer fills; an upload whose end it records), which nothing else would.
    return container->CommitChanges();
}

TransferSlot* MainWindow::AddNewTransfer(TransferLink* link, SV::TransferType type, SV::PauseReasonState reason,
                                         bool pendingApproval)
{
    auto* slot = new TransferSlot(link, type, reason, pendingApproval);
    AddTransfer(slot);
    return slot;
}

void MainWindow::CollectContact(TransferSlot* slot)
{
    UserContactManager::Container()->CollectContact(slot->PeerUID, slot->PeerName, slot->PeerAddress, 0);
}

void MainWindow::on_TransferLinkReceived(QString linkString)
{
    qDebug() << "<MainWindow::on_TransferLinkReceived> Transfer Link:" << linkString;
    std::unique_ptr<TransferLink> link(TransferLink::FromString(linkString));
    if (!link) {
        qDebug() << "<MainWindow::on_TransferLinkReceived> " << kNotValid;
        return;
    }
    if (link->PackageGUID.isNull())
        return;
    if (link->FromUserUID == SettingsManager::MyGUID()) {
        qDebug() << "<MainWindow::on_TransferLinkReceived> FROM ME return";
        return;
    }
    TransferSlotManager* downloads = TransferSlotManager::DownloadsContainer();
    if (downloads->GetTransferSlotByTransferUID(link->PackageGUID)) {
        qDebug() << "<MainWindow::on_TransferLinkReceived> ALREADY EXIST return";
        return;
    }
    const SpaceVerdict space = JudgeSpace(link.get());
    if (link->Requested) {
        // Only a placeholder still waiting for its first link, asked of this
        // very sender, is filled; a running download is never refilled.
        QString firstName;
        if (link->ShareUID.isNull()) {
            qDebug() << "<MainWindow::on_TransferLinkReceived> SEARCHING DOWNLOAD TRANSFER TO UPDATE (Old Method)";
            char shortName[SVS_TEXT_BUFFER_SIZE] = {0};
            TLGetFileShortName(link->Handle, 0, shortName);
            firstName = QString::fromUtf8(shortName);
        } else {
            qDebug() << "<MainWindow::on_TransferLinkReceived> SEARCHING DOWNLOAD TRANSFER TO UPDATE"
                     << link->ShareUID.toString();
        }
        TransferSlot* placeholder = nullptr;
        for (TransferSlot* slot : downloads->TransferSlots) {
            if (slot->NativeID != 0 || slot->PeerUID.isNull() || slot->PeerUID != link->FromUserUID)
                continue;
            if (link->ShareUID.isNull() ? slot->TransferName.section(',', 0, 0) == firstName
                                        : slot->ShareUID == link->ShareUID) {
                placeholder = slot;
                break;
            }
        }
        if (!placeholder) {
            qDebug() << "<MainWindow::on_TransferLinkReceived> SLOT NOT FOUND";
            return;
        }
        qDebug() << "<MainWindow::on_TransferLinkReceived> SLOT FOUND";
        if (!TransferManager::InitiateDownload(link.get())) {
            qDebug() << "<MainWindow::on_TransferLinkReceived> " << kConnectionError;
            return;
        }
        qDebug() << "<MainWindow::on_TransferLinkReceived> UPDATING REQUESTED DOWNLOAD TRANSFER";
        // The stored file is named by the placeholder's id, which changes now.
        downloads->RemoveTransferSlotFile(placeholder);
        placeholder->FillFromTransferLink(link.get());
        placeholder->OnPeerOnline();
    } else {
        if (!TransferManager::InitiateDownload(link.get())) {
            qDebug() << "<MainWindow::on_TransferLinkReceived> " << kConnectionError;
            return;
        }
        qDebug() << "<MainWindow::on_TransferLinkReceived> ADDING NOT APPROVED DOWNLOAD TRANSFER";
        auto* slot = new TransferSlot(link.get(), SV::Download, space.Reason, true);
        AddTransfer(slot);
        slot->OnPeerOnline();
        ShowApproveRejectNotification(slot);
        UpdateAndSendSharesStatistics(1, link->FromUserUID);
    }
    SendContactInfo(link->FromUserUID, true);
    SVSRequestUserInfo(NativeMethods::Bytes(link->FromUserUID));
    downloads->CommitChanges();
    if (space.Notice)
        RaiseDiskNotice(space.Notice);
}

void MainWindow::on_TransferFileInfoRecieved(QUuid packageUID, QUuid fileUID, QString fileName, qulonglong fileSize)
{
    qDebug() << "!!!!!!!!! <on_TransferFileInfoRecieved> Transfer UID: " << packageUID.toString()
             << " fileName: " << fileName;
    TransferSlot* slot = TransferSlotManager::DownloadsContainer()->GetTransferSlotByTransferUID(packageUID);
    if (!slot) {
        qDebug() << "!!!!!!!! <on_TransferFileInfoRecieved> Slot not found";
        return;
    }
    // The library repeats a file's information when it reloads; one record
    // each. (A package tells of its thousands of files one by one.)
    for (const TransferSlotFile* file : std::as_const(slot->Files))
        if (file->FileGUID == fileUID)
            return;
    slot->Files.append(new TransferSlotFile(fileUID.toString(), fileName, fileSize));
    slot->NamesDirty = true;
    slot->NeedsRefresh = true;
    slot->Dirty = true;
}

void MainWindow::on_TransferUserStatusReceived(QString linkString, bool isOnline, bool isOnlineCheck)
{
    std::unique_ptr<TransferLink> link(TransferLink::FromString(linkString));
    if (!link) {
        qDebug() << "<on_UserOfflineTransferNotificationReceived> " << kNotValid;
        return;
    }
    qDebug() << "<on_UserOfflineTransferNotificationReceived> TransferLink UID:" << link->PackageGUID.toString()
             << " isOnline:" << (isOnline ? "true" : "false") << " isOnlineCheck:" << (isOnlineCheck ? "true" : "false");
    TransferSlot* slot = TransferSlotManager::UploadsContainer()->GetTransferSlotByTransferUID(link->PackageGUID);
    if (!slot)
        slot = TransferSlotManager::DownloadsContainer()->GetTransferSlotByTransferUID(link->PackageGUID);
    if (!slot) {
        qDebug() << "<on_UserOfflineTransferNotificationReceived> Slot NOT FOUND";
        return;
    }
    if (isOnline) {
        slot->OnPeerOnline();
        slot->SendPeerStatusRequest();
    } else {
        slot->OnPeerOffline();
        if (isOnlineCheck)
            slot->SendPeerStatusRequest();
    }
}

// A contact card or an old contact text counts only when it describes its
// sender: nobody may rewrite another user's entry.
void MainWindow::on_UserMessageRecieved(QUuid fromUserUID, QString message)
{
    qDebug() << "<on_UserMessageRecieved> From UID:" << fromUserUID.toString() << " Message:" << message;
    if (message.startsWith("EVENT")) {
        TransferManager::ProcessTransferEvent(fromUserUID, message);
        return;
    }
    UserContactManager* contacts = UserContactManager::Container();
    if (message.startsWith("CONTACT")) {
        const int bar = message.indexOf('|');
        const QString card = bar < 0 ? QString() : message.mid(bar + 1);
        if (card.isEmpty())
            return;
        if (ContactStringId(card) != fromUserUID) {
            qWarning() << "<on_UserMessageRecieved> contact card of another user ignored";
            return;
        }
        if (UserContact* contact = contacts->CollectContact(card)) {
            UpdateTransfersContactInfo(contact);
            if (!card.contains("Image=", Qt::CaseInsensitive))
                SVSRequestUserInfo(NativeMethods::Bytes(contact->UID));
        }
        return;
    }
    if (QUuid::fromString(message.section('|', 0, 0)) != fromUserUID) {
        qWarning() << "<on_UserMessageRecieved> contact text of another user ignored";
        return;
    }
    if (UserContact* contact = contacts->CollectContactOld(message))
        UpdateTransfersContactInfo(contact);
}

void MainWindow::on_UserInfoRequestRecieved(QUuid fromUserUID)
{
    SendContactInfo(fromUserUID, true);
}

void MainWindow::SendContactInfo(const QUuid& user, bool direct)
{
    const QString card = "CONTACT|" + SettingsManager::MyContactData(direct);
    if (direct)
        NativeMethods::SVSSendUserMessage_(user, card);
    else
        NativeMethods::SVSSendUserQueuedMessage_(user, card);
}

void MainWindow::AddContactFromLink(const QString& link, bool* unreached, const ServiceUtils::LinkLookup* lookup)
{
    qDebug() << "!! <MainWindow::AddContact> linkString:" << link;
    QString params;
    if (link.contains("Name=", Qt::CaseInsensitive)) {
        const int question = link.indexOf('?');
        params = question < 0 ? QString() : link.mid(question + 1);
    } else {
        if (!lookup || !lookup->Reached) {
            qWarning() << "<AddContactFromLink> The web service could not be reached for" << link;
            TellLinkServiceUnreachable();
            if (unreached)
                *unreached = true;
            return;
        }
        params = lookup->Text;
        LinkServiceAnswered();
    }
    params.replace("+", "%20");
    if (params.isEmpty())
        return;
    qDebug() << "!! <MainWindow::AddContact> params:" << params;
    QUuid id;
    QString name;
    QString email;
    int deviceType = 0;
    for (const QString& part : params.split('&', Qt::KeepEmptyParts)) {
        const QString key = part.section('=', 0, 0);
        const QString value = part.section('=', 1, 1);
        qDebug() << "!! <MainWindow::AddContact> prop:" << key << " value:" << value;
        if (value.isEmpty())
            continue;
        if (key == "ID")
            id = ContactLinkId(value);
        else if (key == "Name")
            name = QUrl::fromPercentEncoding(value.toLatin1());
        else if (key == "Email")
            email = QUrl::fromPercentEncoding(value.toLatin1());
        else if (key == "DeviceType")
            deviceType = QUrl::fromPercentEncoding(value.toLatin1()).toInt();
    }
    if (id == SettingsManager::MyGUID()) {
        TellAboutLink("You cannot add yourself as a contact! <br>Send this link to your friends to have them "
                      "added your address book.",
                      DMessageBox::Ok);
        return;
    }
    if (id.isNull())
        return;
    UserContactManager::Container()->CollectContact(id, name, email, deviceType);
    SVSRequestUserInfo(NativeMethods::Bytes(id));
    SendContactInfo(id, false);
    qDebug() << "!! <MainWindow::AddContact> CollectContact:" << id.toString() << name << email;
}

void MainWindow::AddContactFromShortInfo(const QString& text)
{
    qDebug() << "!! <MainWindow::AddContactFromShortInfo> value:" << text;
    const int bar = text.indexOf('|');
    const QString card = bar < 0 ? QString() : text.mid(bar + 1);
    if (card.isEmpty())
        return;
    std::unique_ptr<UserContact> parsed(UserContact::FromString(card));
    if (!parsed || parsed->UID.isNull() || parsed->UserName.isEmpty() || parsed->UserEmail.isEmpty())
        return;
    UserContactManager::Container()->CollectContact(parsed->UID, parsed->UserName, parsed->UserEmail, 0);
    SVSRequestUserInfo(NativeMethods::Bytes(parsed->UID));
}

QString MainWindow::ContactLink()
{
    return "http://" + ServiceUtils::Host(ServiceUtils::SiteHost) + "/Contact/?ID=" +
           SettingsManager::MyGUID().toString(QUuid::Id128);
}

void MainWindow::ShareContact()
{
    const QString link = ContactLink();
    QApplication::clipboard()->setText(link);
    DMessageBox box(QPixmap(":/NotificationIcon/ShareContact"), QString(),
                    QString("Send the link below to people you wish to add, <br>and once clicked they will be added "
                            "automatically:<br><span style='font-size: 14px; font-weight:600; text-decoration: "
                            "underline; color:#0685ff;'>%1</span><br><b>(It was copied to your clipboard.)</b>")
                        .arg(link),
                    DMessageBox::Close, this);
    box.exec();
}

void MainWindow::NotifyPeerOnline(const QUuid& peer)
{
    NotifyPeerOnline(peer, TransferSlotManager::UploadsContainer()->TransferSlots);
    NotifyPeerOnline(peer, TransferSlotManager::DownloadsContainer()->TransferSlots);
}

void MainWindow::NotifyPeerOnline(const QUuid& peer, const QList<TransferSlot*>& transfers)
{
    for (TransferSlot* slot : transfers) {
        if (slot->PeerUID == peer) {
            slot->OnPeerOnline();
            slot->SendPeerStatusRequest();
        }
    }
}

void MainWindow::NotifyPeerOffline(const QUuid& peer)
{
    NotifyPeerOffline(peer, TransferSlotManager::UploadsContainer()->TransferSlots);
    NotifyPeerOffline(peer, TransferSlotManager::DownloadsContainer()->TransferSlots);
}

void MainWindow::NotifyPeerOffline(const QUuid& peer, const QList<TransferSlot*>& transfers)
{
    for (TransferSlot* slot : transfers)
        if (slot->PeerUID == peer)
            slot->OnPeerOffline();
}

void MainWindow::UpdateTransfersContactInfo(const QList<TransferSlot*>& transfers, UserContact* contact)
{
    for (TransferSlot* slot : transfers) {
        if (!slot->UpdateContactInfo(contact))
            continue;
        if (TransfersForm* form = FormOf(slot))
            form->UpdateTransferSlotItem(slot);
    }
}

void MainWindow::UpdateTransfersContactInfo(UserContact* contact)
{
    UpdateTransfersContactInfo(TransferSlotManager::UploadsContainer()->TransferSlots, contact);
    UpdateTransfersContactInfo(TransferSlotManager::DownloadsContainer()->TransferSlots, contact);
}

namespace {

// The bridge's signal to the window's handler, with the receiver object as
// the connection's context: deleting it disconnects and drops what is queued.
template <class... SignalArgs, class... SlotArgs>
void Relay(void (TransferManager::*signal)(SignalArgs...), QObject* receiver, MainWindow* window,
           void (MainWindow::*handler)(SlotArgs...))
{
    QObject::connect(TransferManager::Instance(), signal, receiver,
                     [window, handler](SignalArgs... args) { (window->*handler)(args...); });
}

}  // namespace

// Before the library starts: its callbacks reach these handlers queued.
void MainWindow::ConnectBridgeEvents()
{
    delete BridgeEvents;
    BridgeEvents = new QObject(this);
    Relay(&TransferManager::UploadTransferCompleted, BridgeEvents, this, &MainWindow::on_UploadTransferCompleted);
    Relay(&TransferManager::UploadTransferFileCompleted, BridgeEvents, this,
          &MainWindow::on_UploadTransferFileCompleted);
    Relay(&TransferManager::DownloadTransferCompleted, BridgeEvents, this, &MainWindow::on_DownloadTransferCompleted);
    Relay(&TransferManager::DownloadTransferFileCompleted, BridgeEvents, this,
          &MainWindow::on_DownloadTransferFileCompleted);
    Relay(&TransferManager::TransferLinkRecieved, BridgeEvents, this, &MainWindow::on_TransferLinkReceived);
    Relay(&TransferManager::TransferFileInfoRecieved, BridgeEvents, this, &MainWindow::on_TransferFileInfoRecieved);
    Relay(&TransferManager::TransferUserStatusRecieved, BridgeEvents, this,
          &MainWindow::on_TransferUserStatusReceived);
    Relay(&TransferManager::UserMessageRecieved, BridgeEvents, this, &MainWindow::on_UserMessageRecieved);
    Relay(&TransferManager::UserInfoRequestRecieved, BridgeEvents, this, &MainWindow::on_UserInfoRequestRecieved);
    Relay(&TransferManager::TransferRequestRecieved, BridgeEvents, this, &MainWindow::on_TransferRequestRecieved);
}

void MainWindow::StopBridgeEvents()
{
    delete BridgeEvents;
    BridgeEvents = nullptr;
    // A peer-status answer still on its way would reach the library as well;
    // an aborted one ends without a status.
    for (TransferSlotManager* list : {TransferSlotManager::UploadsContainer(), TransferSlotManager::DownloadsContainer()})
        for (TransferSlot* slot : list->TransferSlots)
            if (slot->PeerStatusReply)
                slot->PeerStatusReply->abort();
}
