/*
 * Bridges the transfer library's C callbacks and the Qt application. Init registers static
 * functions that turn raw id bytes and UTF-8 text into Qt values and emit the matching signal on
 * the singleton. In the other direction, transfers are started by link handle, and a start the
 * library accepts is reported as a statistic. Peers also exchange event texts with fields
 * separated by "|": SendTransferEvent builds them, and ProcessTransferEvent checks them, finds the
 * slot and calls its handler.
 */
#include "tranafermanager.h"

#include <QDebug>
#include <QStringList>
#include <QMetaType>

#include "SVService.h"
#include "crashpoint.h"
#include "nativemethods.h"
#include "serviceutils.h"
#include "transferlink.h"
#include "transferslot.h"
#include "transferslotmanager.h"

TransferManager* TransferManager::_Instance = nullptr;

namespace {

// These share SendTransferStatusStatistics with the plain SV::TransferStatus numbers a slot
// reports, which end at 18, so the two ranges must stay apart.
constexpr int kUploadInitiated = 256;
constexpr int kDownloadInitiated = 257;

QUuid Id(const unsigned char* bytes)
{
    return NativeMethods::QUuidFromBytes(bytes);
}

QString Text(const char* text)
{
    // The length -1 makes fromUtf8 read up to the terminating zero; a null pointer becomes a null
    // string.
    return text != nullptr ? QString::fromUtf8(text, -1) : QString();
}

// One place for the registration order, so that Init and DeInit agree.
void RegisterAll(bool live)
{
    // A new callback needs its line here only once: the same list sets it on Init and clears it on
    // DeInit.
    SVSRegisterUploadPackageCompletedCallback(live ? &TransferManager::OnUploadTransferCompleted : nullptr);
    SVSRegisterUploadFileCompletedCallback(live ? &TransferManager::OnUploadTransferFileCompleted : nullptr);
    SVSRegisterDownloadPackageCompletedCallback(live ? &TransferManager::OnDownloadTransferCompleted : nullptr);
    SVSRegisterDownloadFileCompletedCallback(live ? &TransferManager::OnDownloadTransferFileCompleted : nullptr);
    SVSRegisterTransferFileInfoRecievedCallback(live ? &TransferManager::OnTransferFileInfoRecieved : nullptr);
    SVSRegisterTransferLinkRecievedCallback(live ? &TransferManager::OnTransferLinkRecieved : nullptr);
    SVSRegisterTransferRequestRecievedCallback(live ? &TransferManager::OnTransferRequestRecieved : nullptr);
    SVSRegisterTransferUserStatusRecievedCallback(live ? &TransferManager::OnTransferUserStatusRecieved : nullptr);
    SVSRegisterUserInfoRequestRecievedCallback(live ? &TransferManager::OnUserInfoRequestRecieved : nullptr);
    SVSRegisterUserMessageRecievedCallback(live ? &TransferManager::OnUserMessageRecieved : nullptr);
    SVSRegisterUserStatusRecievedCallback(live ? &TransferManager::OnUserStatusRecieved : nullptr);
}

// The reason a peer gives with its pause (empty or not a number: none). Only
// the defined reasons are taken; -1 (the answer to an online event) and any
// other value leave the slot's own reason as it is.
SV::PauseReasonState PeerPauseReason(const QString& argument, SV::PauseReasonState current)
{
    // toInt gives 0 for text that is no number, which is NoPauseReason. So "2" gives LowDiskSpace,
    // "" gives NoPauseReason, and "9" keeps the current reason.
    const int value = argument.toInt();
    switch (value) {
    case SV::NoPauseReason:
    case SV::FolderMoving:
    case SV::LowDiskSpace:
    case SV::DiskReason:
    case SV::DiskFull:
        return static_cast<SV::PauseReasonState>(value);
    default:
        return current;
    }
}

}  // namespace

TransferManager* TransferManager::Instance()
{
    // The creation takes no lock and the object belongs to the thread that creates it, so the GUI
    // thread must make the first call before library threads can call back.
    if (_Instance == nullptr) {
        _Instance = new TransferManager;
        // Queued signals from library threads carry QUuid arguments.
        qRegisterMetaType<QUuid>("QUuid");
    }
    return _Instance;
}

void TransferManager::Init()
{
    // The callbacks are in place before the library starts, so that events raised during its start
    // already find them.
    RegisterAll(true);
    SVSInit();
}

void TransferManager::DeInit()
{
    // The callbacks are cleared first, so that the library holds none of them while it shuts down.
    RegisterAll(false);
    SVSDeinit();
}

// The link must not be null. The result is the library's own answer, and a refused start sends no
// statistic.
bool TransferManager::InitiateUpload(TransferLink* link)
{
    const bool started = SVSInitiateUpload(link->Handle);
    if (started)
        ServiceUtils::SendTransferStatusStatistics(link->PackageGUID, kUploadInitiated);
    return started;
}

bool TransferManager::InitiateUploadToUser(TransferLink* link, const QUuid& user)
{
    const bool started = SVSInitiateUploadToUser(link->Handle, NativeMethods::Bytes(user));
    if (started)
        ServiceUtils::SendTransferStatusStatistics(link->PackageGUID, kUploadInitiated);
    return started;
}

bool TransferManager::InitiateDownload(TransferLink* link)
{
    const bool started = SVSInitiateDownload(link->Handle);
    if (started)
        ServiceUtils::SendTransferStatusStatistics(link->PackageGUID, kDownloadInitiated);
    return started;
}

void TransferManager::OnUploadTransferCompleted(unsigned char* transfer)
{
    // The id is converted to a value before the emit. Receivers on another thread get it queued by
    // Qt's automatic connection, so nothing queued points into the library's buffer.
    emit Instance()->UploadTransferCompleted(Id(transfer));
}

void TransferManager::OnUploadTransferFileCompleted(unsigned char* transfer, unsigned char* file)
{
    // On the library's thread, the file's last byte acknowledged, before
    // its session tells the receiver that no more bytes follow.
    CrashPointForTests("last-byte-acknowledged");
    emit Instance()->UploadTransferFileCompleted(Id(transfer), Id(file));
}

void TransferManager::OnDownloadTransferCompleted(unsigned char* transfer)
{
    // On the library's thread, before its session tells the sender.
    CrashPointForTests("completion-heard");
    emit Instance()->DownloadTransferCompleted(Id(transfer));
}

void TransferManager::OnDownloadTransferFileCompleted(unsigned char* transfer, unsigned char* file)
{
    emit Instance()->DownloadTransferFileCompleted(Id(transfer), Id(file));
}

void TransferManager::OnTransferFileInfoRecieved(const unsigned char* package, const unsigned char* file,
                                                 unsigned long long size, const char* name)
{
    // The signal takes the name before the size, the reverse of the callback's order.
    emit Instance()->TransferFileInfoRecieved(Id(package), Id(file), Text(name), size);
}

void TransferManager::OnTransferLinkRecieved(const char* link)
{
    qDebug() << "<OnTransferLinkRecieved>";
    emit Instance()->TransferLinkRecieved(Text(link));
}

void TransferManager::OnTransferRequestRecieved(unsigned char* user, const char* link)
{
    emit Instance()->TransferRequestRecieved(Id(user), Text(link));
}

void TransferManager::OnTransferUserStatusRecieved(const char* link, bool online, bool onlineCheck)
{
    emit Instance()->TransferUserStatusRecieved(Text(link), online, onlineCheck);
}

void TransferManager::OnUserInfoRequestRecieved(unsigned char* user)
{
    emit Instance()->UserInfoRequestRecieved(Id(user));
}

void TransferManager::OnUserMessageRecieved(unsigned char* user, const char* text)
{
    qDebug() << "<OnUserMessageRecieved>";
    emit Instance()->UserMessageRecieved(Id(user), Text(text));
}

void TransferManager::OnUserStatusRecieved(unsigned char* user, bool online)
{
    emit Instance()->UserStatusRecieved(Id(user), online);
}

bool TransferManager::SendTransferEvent(const QUuid& userUID, const QUuid& transferUID, int code,
                                        const QString& argument)
{
    // Code 1 with argument "2" gives "EVENT|1|{id}|1|2"; without an argument the fifth field is
    // missing altogether. An argument must not contain "|", since the receiver splits there and
    // reads only the fifth field.
    QStringList parts{"EVENT", "1", transferUID.toString(), QString::number(code)};
    if (!argument.isEmpty())
        parts.append(argument);
    return NativeMethods::SVSSendUserMessage_(userUID, parts.join("|"));
}

bool TransferManager::ProcessTransferEvent(const QUuid& fromUserUID, const QString& message)
{
    // Split untrimmed, empty parts kept: the fields are positional.
    const QStringList parts = message.split('|');
    if (!message.startsWith("EVENT") || parts.size() < 4 || parts[1] != "1")
        return false;
    // Exactly the braced or the bare form; anything else names no transfer.
    const QString idText = parts[2];
    // A QUuid as text has 38 characters with braces and 36 without. Other lengths give a null id,
    // which is refused below.
    const QUuid transferUID =
        idText.length() == 38 || idText.length() == 36 ? QUuid::fromString(idText) : QUuid();
    bool numeric = false;
    const int code = parts[3].toInt(&numeric);
    const QString argument = parts.size() >= 5 ? parts[4] : QString();
    // The range matches the cases of the switch below, so returning true means that a handler ran.
    // A new code must be added in both places.
    if (transferUID.isNull() || !numeric || code < 1 || code > 7)
        return false;
    // The event does not say which direction the transfer has on this side, so both containers are
    // searched.
    TransferSlot* slot = TransferSlotManager::UploadsContainer()->GetTransferSlotByTransferUID(transferUID);
    if (slot == nullptr)
        slot = TransferSlotManager::DownloadsContainer()->GetTransferSlotByTransferUID(transferUID);
    // Only the transfer's own peer may change it.
    if (slot == nullptr || slot->PeerUID.isNull() || slot->PeerUID != fromUserUID)
        return false;
    switch (code) {
    case 1:
        // The slot's own reason goes in as the fallback, so an undefined number changes nothing.
        slot->OnPausedByPeer(PeerPauseReason(argument, slot->PauseReason));
        break;
    case 2:
        slot->OnResumedByPeer();
        break;
    case 3:
        slot->OnCanceledByPeer();
        break;
    case 4:
        slot->OnReconnectByPeer();
        break;
    case 5:
        slot->OnPeerOnline();
        // Being online says nothing of the transfer's status, so the slot also asks the web
        // service for it.
        slot->SendPeerStatusRequest();
        break;
    case 6:
        slot->OnPeerOffline();
        break;
    case 7:
        slot->OnPeerNoSlots();
        break;
    }
    return true;
}

// The meta-object code stays in this object, so that linking one Qt class
// of the application does not pull in every other.
#include "moc_tranafermanager.cpp"
