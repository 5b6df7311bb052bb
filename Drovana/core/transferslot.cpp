/*
 * Models one upload or download from its link through polling to its stored form. Update is the
 * centre: it looks up the library's id for the transfer, reads the status, corrects it by what is
 * known of the peer and of free slots, holds back short flickers, and derives rate, progress and
 * texts. Peer events mainly change PeerState and PauseReason, and the web service's answer goes to
 * the library, so both show at a later Update. Intervals use the monotonic clock; only the
 * creation time uses AppClock::NowMs. Serialize and the stream constructor must keep the same
 * field order.
 */
#include "transferslot.h"

#include <QDateTime>
#include <QDebug>
#include <QFile>
#include <QNetworkReply>
#include <cmath>
#include <memory>

#include "appclock.h"
#include "datafile.h"
#include "datafolder.h"
#include "filenamelist.h"
#include "itemorder.h"
#include "nativemethods.h"
#include "serviceutils.h"
#include "settingsmanager.h"
#include "transferlink.h"
#include "usercontact.h"
#include "usercontactmanager.h"

// Shared by all slots. The two free-slot flags feed HasFreeSlots, ForceRefresh makes Update
// rebuild the texts, and ForceActivateTransfers is raised once a pause, resume or cancel has gone
// to the library.
bool TransferSlot::_Connected = false;
bool TransferSlot::ForceRefresh = false;
bool TransferSlot::ForceActivateTransfers = false;
bool TransferSlot::HasFreeUploadSlots = true;
bool TransferSlot::HasFreeDownloadSlots = true;

namespace {

// Save writes this text first and Load passes it to the loader, so both must use the same one.
const char* const kSlotHeader = "TransferSlot V1";
// How long ActionsEnabled stays false after a pause or resume attempt.
constexpr qint64 kActionPauseMs = 2000;
// How long after Init a transfer the library does not know counts as UNKNOWN rather than as
// offline or corrupted.
constexpr qint64 kGraceMs = 5000;
// The longest time Update keeps showing an old status during a short outage.
constexpr qint64 kHoldMs = 10000;
// The shortest span over which a rate is measured.
constexpr qint64 kRateSampleMs = 10000;
// How long a download may wait on an online peer before Update reconnects it.
constexpr qint64 kStuckMs = 20000;
constexpr int kSummaryLimit = 511;
// The number of falls from CONNECTING back to PENDING that leads to a reconnect.
constexpr int kReconnectFalls = 5;
// These four continue the numbers of the two start codes in TransferManager and, like them, stay
// above the status values sent through the same function.
constexpr int kStatisticUploadCanceled = 258;
constexpr int kStatisticDownloadCanceled = 259;
constexpr int kStatisticUploadReconnect = 260;
constexpr int kStatisticDownloadReconnect = 261;

const char* Flag(bool value)
{
    return value ? "true" : "false";
}

bool OneOf(int value, std::initializer_list<int> values)
{
    for (int v : values)
        if (v == value)
            return true;
    return false;
}

QString PeerStateName(int state)
{
    switch (state) {
    case 0: return "UNKNOWN";
    case 1: return "ONLINE";
    case 2: return "ONLINE PAUSED";
    case -1: return "OFFLINE";
    default: return QString();
    }
}

// Known statuses of the library, the only ones a peer report may carry.
bool IsKnownStatus(int status)
{
    // UNKNOWN (-1) lies in the gap between CORRUPTED (-2) and PENDING (0), so it is refused.
    return status == SV::CORRUPTED || (status >= SV::PENDING && status <= SV::FILE_WRITE_ERROR);
}

}  // namespace

// ---------------------------------------------------------------- files

TransferSlotFile::TransferSlotFile(const QString& fileGuid, const QString& fileName, unsigned long long fileSize)
    : FileGUID(QUuid(fileGuid)), FileName(fileName), FileSize(fileSize)
{
}

// Reads what Serialize writes: id, name, a signed 64-bit size and two reserved numbers, which are
// read only to keep the stream aligned.
TransferSlotFile::TransferSlotFile(QDataStream& stream)
{
    qint64 size = 0;
    qint64 reserved = 0;
    stream >> FileGUID >> DataFile::In(FileName) >> size >> reserved >> reserved;
    FileSize = static_cast<unsigned long long>(size);
}

QString TransferSlotFile::GetIncomingFilePath() const
{
    // The name is built from the id, not from FileName, so two files of the same name get separate
    // paths.
    return SettingsManager::IncomingFolder() + "/" + QString("%1.dat").arg(FileGUID.toString(QUuid::WithoutBraces));
}

void TransferSlotFile::Serialize(QDataStream& stream) const
{
    stream << FileGUID << DataFile::Text(FileName) << qint64(FileSize) << qint64(0) << qint64(0);
}

QDataStream& operator<<(QDataStream& stream, const QList<TransferSlotFile*>& files)
{
    stream << qint32(files.size());
    for (const TransferSlotFile* file : files)
        file->Serialize(stream);
    return stream;
}

QDataStream& operator>>(QDataStream& stream, QList<TransferSlotFile*>& files)
{
    // The list owns its entries, so the old ones are deleted and replaced, not added to.
    qDeleteAll(files);
    files.clear();
    quint32 count = 0;
    stream >> count;
    // After a failed read the count means nothing, so it must not size the list.
    if (stream.status() != QDataStream::Ok)
        return stream;
    // A record is at least an id, an empty name and three numbers.
    files.reserve(DataFile::Reservable(stream, count, 16 + 4 + 3 * 8));
    // The count is not taken on trust: reading stops at the end of the data or at the first
    // failure, so a count of a million over two records does not create a million files.
    for (quint32 i = 0; i < count; ++i) {
        files.append(new TransferSlotFile(stream));
        if (stream.atEnd() || stream.status() != QDataStream::Ok)
            break;
    }
    return stream;
}

// ---------------------------------------------------------------- set-up

TransferSlot::TransferSlot() = default;

TransferSlot::TransferSlot(TransferLink* link, SV::TransferType type, SV::PauseReasonState pauseReason,
                           bool pendingApproval)
{
    // Direction and share id are set before FillFromTransferLink, which branches on the one and
    // logs the other. The link is only read, not kept, so the caller still owns it.
    CreatedDateTime = AppClock::NowMs();
    TransferType = type;
    PauseReason = pauseReason;
    PendingApproval = pendingApproval;
    ShareUID = link->ShareUID;
    URL = link->URL;
    FillFromTransferLink(link);
}

TransferSlot::TransferSlot(QDataStream& stream)
{
    using DataFile::In;
    qint8 type = 0;
    qint8 reason = 0;
    // The fields stand in the order Serialize writes them, with the enumerations stored as single
    // bytes. Changing one side alone shifts everything after it.
    stream >> CreatedDateTime >> type >> TransferUID >> ShareUID >> In(URL) >> PeerUID >> In(PeerName) >>
        In(PeerAddress) >> In(Message) >> PendingApproval >> ReservedFlag >> reason;
    // A direction no writer makes names no transfer: the file is refused. An
    // unknown pause reason is no reason.
    if (type != SV::Upload && type != SV::Download)
        DataFile::MarkDamaged(stream);
    TransferType = type == SV::Download ? SV::Download : SV::Upload;
    // For example, 4 stays DiskFull, while 5 or -1 becomes NoPauseReason.
    PauseReason = reason >= SV::NoPauseReason && reason <= SV::DiskFull ? static_cast<SV::PauseReasonState>(reason)
                                                                        : SV::NoPauseReason;
    qint64 reservedNumber = 0;
    QString reservedText;
    // Four reserved numbers and four reserved texts sit here and must be consumed for the next
    // field to be read correctly.
    for (int i = 0; i < 4; ++i)
        stream >> reservedNumber;
    for (int i = 0; i < 4; ++i)
        stream >> In(reservedText);
    stream >> FileCount;
    // The count selects the form. Above zero, only name, type and size were stored; otherwise the
    // folder and the full file list follow.
    if (FileCount > 0) {
        qint64 size = 0;
        stream >> In(TransferName) >> In(TransferDataType) >> size;
        TransferSize = static_cast<unsigned long long>(size);
    } else {
        stream >> In(Folder) >> Files;
    }
    NeedsRefresh = true;
    // What was just read equals what is stored, so there is nothing to save yet.
    Dirty = false;
    Init();
}

TransferSlot::~TransferSlot()
{
    // A reply still on its way is disconnected and released, so that it cannot call into a slot
    // being destroyed.
    DropPeerStatusReply();
    qDeleteAll(Files);
    Files.clear();
}

// Takes peer and content from the link and forgets the library state. For a download the peer is
// the sender, and only the total size, the count and some names are kept; for an upload the peer
// is the recipient, and each file is listed with its id and size.
void TransferSlot::FillFromTransferLink(TransferLink* link)
{
    // A negative count from the library is treated as an empty link.
    const int count = qMax(0, TLGetFileCount(link->Handle));
    qDeleteAll(Files);
    Files.clear();
    TransferUID = link->PackageGUID;
    std::unique_ptr<char[]> buffer(new char[SVS_TEXT_BUFFER_SIZE]);
    // The buffer is emptied before each call, so a getter that writes nothing gives an empty name,
    // not the previous file's.
    auto shortName = [&](int index) {
        buffer[0] = '\0';
        TLGetFileShortName(link->Handle, index, buffer.get());
        buffer[SVS_TEXT_BUFFER_SIZE - 1] = '\0';
        return QString::fromUtf8(buffer.get());
    };
    if (IsDownload()) {
        PeerUID = link->FromUserUID;
        PeerName = link->FromUserName;
        PeerAddress = link->FromUserEmail;
        Message = link->EmailMessage;
        TransferSize = TLGetTotalFileSize(link->Handle);
        FileCount = count;
        QStringList names;
        // At most three names form the provisional title: files a, b, c and d give "a, b, c".
        for (int i = 0; i < qMin(count, 3); ++i)
            names.append(shortName(i));
        TransferName = names.join(", ");
        Folder = "";
        SettingsManager::ValidatePath(SettingsManager::IncomingFolder());
        SettingsManager::ValidatePath(SettingsManager::DownloadFolder());
    } else {
        PeerUID = link->ToUserUID;
        PeerName = link->ToUserName;
        PeerAddress = link->ToUserEmail;
        Folder = link->ShareFolder;
        for (int i = 0; i < count; ++i) {
            // The unique_ptr holds the file while it is filled in; release then passes it to
            // Files, whose entries the destructor deletes.
            auto file = std::make_unique<TransferSlotFile>();
            unsigned char id[16] = {};
            TLGetFileGuid(link->Handle, i, id);
            file->FileGUID = NativeMethods::QUuidFromBytes(id);
            file->FileName = shortName(i);
            file->FileSize = TLGetFileSize(link->Handle, i);
            Files.append(file.release());
        }
    }
    qDebug() << "---------------------";
    qDebug() << "TransferSlot {";
    qDebug() << "   Transfer Type:  " << int(TransferType);
    qDebug() << "   Transfer UID:   " << TransferUID.toString();
    qDebug() << "   Share UID:      " << ShareUID.toString();
    qDebug() << "   Peer UID:       " << PeerUID.toString();
    qDebug() << "   Peer Name:      " << PeerName;
    qDebug() << "   Peer Address:   " << PeerAddress;
    // Equal transfer and share ids stand for a published link here, as they do in Reconnect and
    // Update.
    qDebug() << "   Is Published:   " << Flag(TransferUID == ShareUID);
    qDebug() << "}";
    // Zero means that the library's id is not known; Update looks it up.
    NativeID = 0;
    NativeStatus = EffectiveStatus = DisplayedStatus = SV::UNKNOWN;
    PeerState = 0;
    Dirty = true;
    Init();
}

// Resets what is not stored, after filling from a link as well as after loading. The timers start
// now, so a slot created days ago still gets its full grace period after loading.
void TransferSlot::Init()
{
    const qint64 now = AppClock::MonotonicMs();
    InitTime = StatusHoldTime = ReconnectTime = RateTime = now;
    LastActionTime = 0;
    ActionsEnabled = true;
    TransferRate = 0.0;
    RateBytes = 0;
    ReconnectCount = 0;
    ReconnectReported = false;
    NeedsRefresh = true;
    NamesDirty = true;
    const int listed = Files.size();
    // Icon and type describe a single file only. The one file may be listed, or known just by
    // FileCount 1, in which case TransferName holds its name. Three files clear both fields.
    if (qMax(listed, int(FileCount)) != 1) {
        FilePixmap = QPixmap();
        TransferDataType = "";
    } else {
        const QString path = listed == 1 ? Folder + Files[0]->FileName : TransferName;
        FilePixmap = SV::GetFilePixmap(path);
        TransferDataType = SV::GetFileType(path);
    }
    if (!PeerUID.isNull())
        PeerPixmap = UserContactManager::Container()->GetContactPixmap(PeerUID);
}

// ---------------------------------------------------------------- queries

QString TransferSlot::GetFormatedFileNamesString() const
{
    QStringList names;
    for (const TransferSlotFile* file : Files)
        names.append(SV::GetFileName(file->FileName));
    return FileNameList::Quoted(names, TransferName);
}

bool TransferSlot::HasFreeSlots() const
{
    return IsDownload() ? HasFreeDownloadSlots : HasFreeUploadSlots;
}

bool TransferSlot::UpdateContactInfo(UserContact* contact)
{
    if (contact == nullptr)
        return false;
    // The id decides. The address, compared without regard to case, counts only while the slot has
    // no peer id; a match then fills in the id, so later matches go by id.
    const bool matches = contact->UID == PeerUID ||
                         (PeerUID.isNull() && contact->UserEmail.toLower() == PeerAddress.toLower());
    if (!matches)
        return false;
    PeerUID = contact->UID;
    PeerName = contact->UserName;
    PeerAddress = contact->UserEmail;
    PeerPixmap = contact->UserPixmap();
    return true;
}

// ---------------------------------------------------------------- actions

bool TransferSlot::Pause()
{
    // Set even when nothing can be paused, so each attempt disables the actions for a while.
    LastActionTime = AppClock::MonotonicMs();
    if (OneOf(DisplayedStatus, {SV::COMPLETED, SV::REMOVED, SV::CORRUPTED})) {
        PauseReason = SV::NoPauseReason;
        return false;
    }
    // Without a library id there is nothing to pause yet, but PauseReason is kept, and Update
    // pauses a download once its id is found.
    if (DisplayedStatus == SV::PAUSED || NativeID == 0)
        return false;
    // Only the download call carries a reason to the library.
    const bool result = IsDownload() ? NativeMethods::SVSPauseDownload_(NativeID, PauseReason)
                                     : SVSPauseUpload(NativeID);
    ForceActivateTransfers = true;
    qDebug() << "Pause " << Flag(result);
    return result;
}

bool TransferSlot::Resume()
{
    LastActionTime = AppClock::MonotonicMs();
    // Cleared before the early return, so that a download still without an id is not paused by
    // Update when the id turns up.
    PauseReason = SV::NoPauseReason;
    if (OneOf(DisplayedStatus, {SV::CORRUPTED, SV::COMPLETED, SV::REMOVED}) || NativeID == 0)
        return false;
    const bool result = IsDownload() ? SVSResumeDownload(NativeID) : SVSResumeUpload(NativeID);
    ForceActivateTransfers = true;
    qDebug() << "Resume " << Flag(result);
    return result;
}

bool TransferSlot::Cancel()
{
    // A transfer that has already completed or been removed does not count as cancelled.
    if (DisplayedStatus != SV::COMPLETED && DisplayedStatus != SV::REMOVED)
        ServiceUtils::SendTransferStatusStatistics(TransferUID,
                                                   IsDownload() ? kStatisticDownloadCanceled : kStatisticUploadCanceled);
    bool result = false;
    // The result tells only whether the library cancelled. Without an id it stays false, although
    // the slot still becomes REMOVED below.
    if (NativeID != 0) {
        result = IsDownload() ? SVSCancelDownload(NativeID) : SVSCancelUpload(NativeID);
        ForceActivateTransfers = true;
    }
    // REMOVED is final: Update keeps it whatever the library reports later.
    if (DisplayedStatus != SV::REMOVED) {
        TakeDisplayedStatus(SV::REMOVED);
    }
    return result;
}

// Ends the library's part and, for a download that did not complete, deletes its listed incoming
// files. Files whose ids are in keep stay on disk, and a failed deletion is logged without
// changing the result.
bool TransferSlot::Finish(const QSet<QUuid>& keep)
{
    bool result = false;
    if (NativeID != 0) {
        result = IsDownload() ? SVSCancelDownload(NativeID) : SVSCancelUpload(NativeID);
        ForceActivateTransfers = true;
    } else {
        // With no running transfer to cancel, the message still pending under this transfer's id
        // is withdrawn instead.
        SVSRemovePendingMessage(NativeMethods::Bytes(TransferUID));
    }
    if (IsDownload() && DisplayedStatus != SV::COMPLETED) {
        for (const TransferSlotFile* file : Files) {
            if (keep.contains(file->FileGUID))
                continue;
            const QString path = file->GetIncomingFilePath();
            const bool removed = QFile::remove(path);
            qDebug() << "Removing file:" << path << " Result: " << Flag(removed);
        }
    }
    return result;
}

bool TransferSlot::Relocate()
{
    if (!IsDownload() || NativeID == 0)
        return false;
    const bool result = SVSRelocateDownload(NativeID);
    qDebug() << "Relocate " << Flag(result);
    return result;
}

// Restarts the waiting time and, with callLibrary, has the library connect again.
// OnReconnectByPeer passes false, so it only restarts the wait.
void TransferSlot::Reconnect(bool callLibrary)
{
    // An upload of a published link is left out.
    if (!IsDownload() && TransferUID == ShareUID)
        return;
    if (OneOf(DisplayedStatus, {SV::CORRUPTED, SV::PAUSED, SV::COMPLETED, SV::REMOVED, SV::PAUSED_BY_PEER}))
        return;
    // Restarted even when there is no library id, so Update waits another full period before it
    // tries again.
    ReconnectTime = AppClock::MonotonicMs();
    if (callLibrary && NativeID != 0)
        SVSReconnect(NativeID);
}

// ---------------------------------------------------------------- polling

void TransferSlot::TakeDisplayedStatus(SV::TransferStatus status)
{
    // Without this return, each poll would send a statistic and restart the timers.
    if (status == DisplayedStatus)
        return;
    const SV::TransferStatus previous = DisplayedStatus;
    DisplayedStatus = status;
    NeedsRefresh = true;
    // Called last, because the handler reads the new status from DisplayedStatus.
    OnTransferStatusChanged(previous);
}

// changed is set but not cleared here, so several calls in a row can share one flag.
void TransferSlot::AssignText(QString& field, const QString& text, bool& changed)
{
    if (field != text) {
        field = text;
        changed = true;
    }
}

// One polling step; returns whether something shown has changed. force rebuilds the texts but does
// not by itself make the result true. The order matters: the id is needed for the status, the
// status for the peer state, and all of them for the texts.
bool TransferSlot::Update(bool force)
{
    const qint64 now = AppClock::MonotonicMs();
    bool changed = false;
    bool textDirty = force;

    // For example, 1500 ms after a pause the actions are still disabled; from 2001 ms on they are
    // enabled.
    ActionsEnabled = now - LastActionTime > kActionPauseMs;

    if (NativeID == 0) {
        NativeID = IsDownload() ? SVSGetDownloadTransferID(NativeMethods::Bytes(TransferUID))
                                : SVSGetUploadTransferID(NativeMethods::Bytes(TransferUID));
        // Applies a pause that was asked for, or loaded from disk, before the library knew the
        // download.
        if (NativeID != 0 && IsDownload() && PauseReason != SV::NoPauseReason)
            Pause();
    }

    QString toolTip;
    // Title, size and tooltip are rebuilt only after the file list was marked as changed. With an
    // empty list the mark stays set until files arrive.
    if (NamesDirty && !Files.isEmpty()) {
        NamesDirty = false;
        QStringList names;
        unsigned long long sum = 0;
        for (const TransferSlotFile* file : Files) {
            names.append(SV::GetFileName(file->FileName));
            sum += file->FileSize;
        }
        const QString summary = FileNameList::Summary(names, kSummaryLimit, false, false);
        toolTip = FileNameList::ToolTip(names);
        if (TransferName != summary) {
            TransferName = summary;
            changed = true;
        }
        if (TransferSize != sum) {
            TransferSize = sum;
            textDirty = true;
        }
    }

    // REMOVED wins, then the library's own status. Without an id the slot is UNKNOWN for the first
    // 5 seconds after Init; then a published download counts as PEER_OFFLINE and anything else as
    // CORRUPTED.
    SV::TransferStatus native;
    if (DisplayedStatus == SV::REMOVED)
        native = SV::REMOVED;
    else if (NativeID != 0)
        native = static_cast<SV::TransferStatus>(SVSGetTransferStatus(NativeID));
    else if (now - InitTime <= kGraceMs)
        native = SV::UNKNOWN;
    else
        native = IsDownload() && TransferUID == ShareUID ? SV::PEER_OFFLINE : SV::CORRUPTED;
    if (native != NativeStatus) {
        NativeStatus = native;
        changed = true;
    }

    SV::TransferStatus effective = NativeStatus;
    // A live connection, an own pause and final or e-mail statuses stand as they are; only the
    // others yield to PeerState. With a peer that paused (2), CONNECTING is shown as
    // PAUSED_BY_PEER, but SENDING stays SENDING.
    if (!OneOf(NativeStatus, {SV::CORRUPTED, SV::CONNECTED, SV::SENDING, SV::RECEIVING, SV::PAUSED, SV::COMPLETED,
                              SV::REMOVED, SV::PENDING_EMAIL, SV::AWATING, SV::EMAIL_ERROR})) {
        if (PeerState == -1)
            effective = SV::PEER_OFFLINE;
        else if (PeerState == 2)
            effective = SV::PAUSED_BY_PEER;
        else if (NativeStatus == SV::SUSPENDED && HasFreeSlots())
            effective = SV::PENDING;
    }
    if (effective != EffectiveStatus) {
        EffectiveStatus = effective;
        changed = true;
    }

    // Short outages of the peer and a short wait for a slot do not flicker.
    const bool held =
        (!IsDownload() && DisplayedStatus == SV::SENDING && EffectiveStatus == SV::PEER_OFFLINE && PeerState > 0) ||
        (IsDownload() && DisplayedStatus == SV::RECEIVING && EffectiveStatus == SV::PEER_OFFLINE && PeerState > 0) ||
        (IsDownload() && DisplayedStatus == SV::NO_FREE_SLOTS &&
         OneOf(EffectiveStatus, {SV::PENDING, SV::CONNECTING, SV::CONNECTED}));
    bool take = true;
    if (held) {
        // StatusHoldTime is renewed on each pass that is not held, so it marks the start of the
        // outage. If the peer drops out while sending, SENDING stays shown for 10 seconds and
        // gives way only if the outage outlasts them.
        take = now - StatusHoldTime > kHoldMs;
        if (take)
            StatusHoldTime = now;
    } else {
        StatusHoldTime = now;
    }
    if (take && EffectiveStatus != DisplayedStatus) {
        TakeDisplayedStatus(EffectiveStatus);
        changed = true;
        textDirty = true;
    }

    if (NativeID != 0) {
        if (!PeerUID.isNull()) {
            // A working connection proves the peer online, and a shown PEER_OFFLINE makes it
            // offline. A peer known to have paused (2) is not overwritten by the first rule.
            if (PeerState <= 0 && OneOf(DisplayedStatus, {SV::CONNECTED, SV::SENDING, SV::RECEIVING}))
                SetPeerState(1);
            else if (PeerState >= 0 && DisplayedStatus == SV::PEER_OFFLINE)
                SetPeerState(-1);
        }
        const unsigned long long transferred = SVSGetTransferedSize(NativeID);
        if (transferred != TransferredSize) {
            TransferredSize = transferred;
            textDirty = true;
        }
        // Read again, because a status change above may have set RateTime later than now, which
        // would make the elapsed time negative.
        const qint64 now2 = AppClock::MonotonicMs();
        if (TransferredSize < RateBytes) {
            // The library started over: so does the sample.
            RateTime = now2;
            RateBytes = TransferredSize;
        } else if (now2 - RateTime >= kRateSampleMs) {
            // The unsigned difference cannot wrap: the branch above has taken the case where the
            // size fell below the sample.
            const qint64 bytes = qint64(TransferredSize - RateBytes);
            // Whole-number arithmetic: 25000 bytes in 10900 ms count as 10 seconds and give 2500
            // bytes per second. The sample lasts at least 10 seconds, so the divisor is not zero.
            const double rate = double(bytes / ((now2 - RateTime) / 1000));
            RateTime = now2;
            RateBytes = TransferredSize;
            if (rate != TransferRate) {
                TransferRate = rate;
                textDirty = true;
            }
        }
        // A package of size zero counts as complete, which also avoids dividing by zero.
        double progress = 100.0;
        if (TransferSize != 0) {
            // Rounds to tenths of a percent: 1 of 3 bytes gives 333 / 10 = 33.3.
            progress = std::floor(double(TransferredSize) * 1000.0 / double(TransferSize) + 0.5) / 10.0;
            // A transfer that has begun must differ from one that has not: 1 byte of 10000 rounds
            // to 0.0 and is set to 0.01.
            if (progress == 0.0 && TransferredSize != 0)
                progress = 0.01;
        }
        if (progress != Progress) {
            Progress = progress;
            changed = true;
            textDirty = true;
        }
    }

    // The local tooltip is empty unless the names were rebuilt in this pass, so an empty one means
    // no news.
    if (!toolTip.isEmpty() && toolTip != FileNamesToolTip) {
        FileNamesToolTip = toolTip;
        changed = true;
    }

    // NeedsRefresh belongs to this slot and is used up here; ForceRefresh stays set, since other
    // slots read it too.
    if (NeedsRefresh || ForceRefresh) {
        NeedsRefresh = false;
        changed = true;
        textDirty = true;
    }

    const bool debugMode = SettingsManager::PropBag()->DebugMode;
    // In debug mode any change rebuilds the texts, because the details then also show the inner
    // statuses.
    if (StatusText.isEmpty() || ProgressText.isEmpty() || DetailsText.isEmpty() || textDirty ||
        (changed && debugMode)) {
        AssignText(StatusText, BuildStatusText(), changed);
        // The cast cuts off the fraction, so 99.9 is shown as 99% and 100% appears only at the
        // full size.
        AssignText(ProgressText, QString("%1%").arg(qint64(Progress)), changed);
        QString details = BuildDetailsText();
        if (debugMode)
            details = QString("PS:(%1) NS:(%2) CS:(%3) US:(%4) %5")
                          .arg(PeerStateName(PeerState), SV::TransferStatusToString_(NativeStatus),
                               SV::TransferStatusToString_(EffectiveStatus),
                               SV::TransferStatusToString_(DisplayedStatus), details);
        AssignText(DetailsText, details, changed);
    }

    // The peer is online, yet the download has not got past CONNECTED for more than 20 seconds
    // since its last status change or reconnect. This runs after the texts are built, so a refresh
    // asked for here shows at the next Update.
    if (IsDownload() && PeerState == 1 && OneOf(DisplayedStatus, {SV::PENDING, SV::CONNECTING, SV::CONNECTED}) &&
        now - ReconnectTime > kStuckMs) {
        MarkReconnectReported();
        qDebug() << "------> RECONNECTING BY TIMER (PAUSE)";
        Reconnect(true);
        qDebug() << "------> RECONNECTING BY TIMER (RESUME)";
        changed = true;
    }
    return changed;
}

QString TransferSlot::BuildStatusText() const
{
    const QString plain = SV::TransferStatusToString(DisplayedStatus, TransferType);
    if (!PendingApproval) {
        if (DisplayedStatus == SV::PAUSED && PauseReason != SV::NoPauseReason)
            return plain + (PauseReason == SV::LowDiskSpace ? "(Low Disk Space)" : "(Disk Full)");
        return plain;
    }
    // While approval is pending, the text says so even if data already flows; only CORRUPTED and
    // REMOVED replace it.
    switch (DisplayedStatus) {
    case SV::CORRUPTED:
    case SV::REMOVED:
        return plain.toUpper();
    case SV::SENDING:
    case SV::RECEIVING:
        return "PENDING APPROVAL (Prefetching)";
    case SV::PAUSED:
        if (PauseReason == SV::LowDiskSpace)
            return "PENDING APPROVAL (Low Disk Space)";
        if (PauseReason == SV::DiskFull)
            return "PENDING APPROVAL (Disk Full)";
        return "PENDING APPROVAL";
    case SV::FILE_NOT_FOUND:
    case SV::PEER_OFFLINE:
    case SV::ERROR:
    case SV::PAUSED_BY_PEER:
        return QString("PENDING APPROVAL (%1)").arg(plain);
    default:
        return "PENDING APPROVAL";
    }
}

QString TransferSlot::BuildDetailsText() const
{
    const bool download = IsDownload();
    const SV::TransferStatus active = download ? SV::RECEIVING : SV::SENDING;
    if (DisplayedStatus == active && TransferRate > 0) {
        // Signed: a library size above the package size must not wrap.
        const qint64 left = qMax<qint64>(0, qint64(TransferSize) - qint64(TransferredSize));
        // For example, 9000 bytes left at 300 bytes per second give 30 seconds. The rate is above
        // zero here, so the division is valid.
        const qint64 seconds = qint64(double(left) / TransferRate);
        return QString(download ? "%1, received %2 of %3" : "%1, sent %2 of %3")
            .arg(SV::GetEstimatedTimeFormated(seconds), SV::GetFileSizeFormated(TransferredSize),
                 SV::GetFileSizeFormated(TransferSize));
    }
    // With nothing or everything transferred, a "received of" text would add nothing, so the total
    // stands alone.
    if (TransferredSize == 0 || TransferredSize == TransferSize || (!download && DisplayedStatus == SV::REMOVED))
        return SV::GetFileSizeFormated(TransferSize);
    return QString(download ? "Received %1 of %2" : "Sent %1 of %2")
        .arg(SV::GetFileSizeFormated(TransferredSize), SV::GetFileSizeFormated(TransferSize));
}

// Sends one statistic per spell of trouble: the flag blocks repeats until ResetReconnectMark
// clears it. Both callers have made sure that this is a download, hence the fixed code.
void TransferSlot::MarkReconnectReported()
{
    if (ReconnectReported)
        return;
    ReconnectReported = true;
    ServiceUtils::SendTransferStatusStatistics(TransferUID, kStatisticDownloadReconnect);
    ReconnectCount = 0;
    NeedsRefresh = true;
}

void TransferSlot::OnTransferStatusChanged(SV::TransferStatus previous)
{
    const SV::TransferStatus current = DisplayedStatus;
    qDebug() << "<OnTransferStatusChanged> old status:" << int(previous) << " new status:" << int(current);
    const qint64 now = AppClock::MonotonicMs();
    // Any change of status counts as movement and restarts the 20-second wait in Update.
    ReconnectTime = now;
    ServiceUtils::SendTransferStatusStatistics(TransferUID, int(current));
    // A finished upload that sends again starts anew, so the library's transfer is reset.
    if (previous == SV::COMPLETED && current == SV::SENDING)
        SVSResetTransfer(NativeID);
    // The sample starts from the bytes already there, so a resumed transfer does not count its
    // earlier part as speed.
    if (current == SV::SENDING || current == SV::RECEIVING) {
        RateTime = now;
        RateBytes = TransferredSize;
    }
    // Compares the numbers: every status from 2 up, pauses and errors included, ends a reported
    // reconnect. Below that, a download falling from CONNECTING to PENDING with its peer online is
    // counted, and the fifth fall reconnects.
    if (current >= SV::CONNECTED) {
        ResetReconnectMark();
    } else if (IsDownload() && PeerState == 1 && previous == SV::CONNECTING && current == SV::PENDING) {
        if (++ReconnectCount >= kReconnectFalls) {
            MarkReconnectReported();
            qDebug() << "------> RECONNECTING BY STATE (PAUSE)";
            Reconnect(true);
            qDebug() << "------> RECONNECTING BY STATE (RESUME)";
        }
    }
}

// ---------------------------------------------------------------- peer status query

void TransferSlot::SendPeerStatusRequest()
{
    // Without a peer there is no one to ask about, and for an ended transfer the answer would not
    // matter.
    if (PeerUID.isNull() || OneOf(DisplayedStatus, {SV::CORRUPTED, SV::COMPLETED, SV::REMOVED}))
        return;
    qDebug() << "<SendPeerStatusRequest> for package:" << TransferUID.toString();
    const QUrl url = ServiceUtils::MakeUrl(ServiceUtils::MainHost, "/transfers/status.php",
                                           {{"guid", ServiceUtils::GetStatisticsUID(PeerUID)},
                                            {"pi", ServiceUtils::GetStatisticsUID(TransferUID)}});
    QNetworkReply* reply = ServiceUtils::SendNetworkGetRequest(url);
    // If the request hands back the reply already being waited for, its connection stands;
    // dropping it would discard the answer.
    if (reply == PeerStatusReply.data())
        return;
    DropPeerStatusReply();
    PeerStatusReply = reply;
    connect(reply, &QNetworkReply::finished, this, &TransferSlot::OnPeerStatusReplyFinished);
}

void TransferSlot::DropPeerStatusReply()
{
    if (PeerStatusReply.isNull())
        return;
    // Disconnected before release, so a late finish is not heard. deleteLater is needed because
    // this also runs inside the reply's own finished signal.
    disconnect(PeerStatusReply.data(), nullptr, this, nullptr);
    PeerStatusReply->deleteLater();
    PeerStatusReply.clear();
}

void TransferSlot::OnPeerStatusReplyFinished()
{
    QNetworkReply* reply = qobject_cast<QNetworkReply*>(sender());
    // Only the reply now waited for counts; one that has been replaced is ignored.
    if (reply == nullptr || reply != PeerStatusReply.data())
        return;
    const int httpStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // A reply cut short or timed out is no answer, whatever part of it came.
    const bool whole = ServiceUtils::Completed(reply);
    // The body is copied out before the reply is dropped below.
    const QByteArray body = whole && reply->bytesAvailable() > 0 ? reply->readAll() : QByteArray();
    DropPeerStatusReply();
    bool ok = false;
    // Only the text before a zero byte is read, without surrounding blanks: "10" and a line break
    // give 10, PEER_OFFLINE.
    const int status = QString::fromUtf8(body.left(body.indexOf('\0') < 0 ? body.size() : body.indexOf('\0')))
                           .trimmed()
                           .toInt(&ok);
    // Only a real answer counts: an error page or a stray text would
    // otherwise reach the library as "pending".
    if (body.isEmpty() || httpStatus != 200 || !ok || !IsKnownStatus(status)) {
        qDebug() << "OnPeerStatusReplyFinished: NULL";
        return;
    }
    qDebug() << "OnPeerStatusReplyFinished: OK";
    OnPeerStatusReceived(static_cast<SV::TransferStatus>(status));
}

void TransferSlot::OnPeerStatusReceived(SV::TransferStatus status)
{
    qDebug() << "OnPeerStatusReceived: " << TransferUID.toString() << " "
             << (IsKnownStatus(status) ? SV::TransferStatusToString_(status) : QString("UNKNOWN"));
    // The answer goes to the library, not into DisplayedStatus; Update then reads whatever status
    // the library draws from it.
    if (NativeID == 0)
        return;
    if (IsDownload())
        SVSNotifyDownloadStatus(NativeID, status);
    else
        SVSNotifyUploadStatus(NativeID, status);
}

// ---------------------------------------------------------------- peer events

void TransferSlot::ResetReconnectMark()
{
    if (!ReconnectReported)
        return;
    ReconnectReported = false;
    ReconnectCount = 0;
    NeedsRefresh = true;
}

// The states are 0 unknown, 1 online, 2 online but paused, and -1 offline. Only a real change asks
// for a refresh.
void TransferSlot::SetPeerState(int state)
{
    if (PeerState != state) {
        PeerState = state;
        NeedsRefresh = true;
    }
}

// Only an upload takes over the peer's reason. A download's PauseReason is its own and would make
// Update pause it when its library id is found.
void TransferSlot::OnPausedByPeer(SV::PauseReasonState reason)
{
    qDebug() << "<OnPausedByPeer> " << int(reason);
    if (PeerUID.isNull())
        return;
    SetPeerState(2);
    ResetReconnectMark();
    // A pause that gives no defined reason reaches here with the slot's own.
    if (!IsDownload() && !OneOf(DisplayedStatus, {SV::CORRUPTED, SV::PAUSED, SV::COMPLETED, SV::REMOVED}) &&
        PauseReason != reason) {
        PauseReason = reason;
        NeedsRefresh = true;
    }
}

void TransferSlot::OnResumedByPeer()
{
    qDebug() << "<OnResumedByPeer>";
    if (PeerUID.isNull())
        return;
    SetPeerState(1);
    ResetReconnectMark();
    // Undoes the reason OnPausedByPeer stored; a download keeps its own.
    if (!IsDownload() && PauseReason != SV::NoPauseReason) {
        PauseReason = SV::NoPauseReason;
        NeedsRefresh = true;
    }
}

void TransferSlot::OnCanceledByPeer()
{
    qDebug() << "<OnCanceledByPeer>";
    if (PeerUID.isNull())
        return;
    // A message from the peer proves it online. State 2 is kept, since only a resume tells that
    // its pause is over.
    if (PeerState != 1 && PeerState != 2)
        SetPeerState(1);
    ResetReconnectMark();
    // With a library id, the library's status decides and Update shows it. Without one nothing
    // else would report the cancel, so it is shown here.
    if (NativeID == 0) {
        TakeDisplayedStatus(SV::REMOVED);
        NeedsRefresh = true;
    }
}

void TransferSlot::OnReconnectByPeer()
{
    qDebug() << "<OnReconnectByPeer>";
    if (PeerUID.isNull())
        return;
    if (PeerState != 1 && PeerState != 2)
        SetPeerState(1);
    if (OneOf(DisplayedStatus, {SV::CORRUPTED, SV::PAUSED, SV::SUSPENDED, SV::COMPLETED, SV::REMOVED,
                                SV::PAUSED_BY_PEER, SV::FILE_READ_ERROR, SV::FILE_WRITE_ERROR}))
        return;
    // Not left to MarkReconnectReported, because an upload needs its own statistic code.
    if (!ReconnectReported) {
        ReconnectReported = true;
        ServiceUtils::SendTransferStatusStatistics(
            TransferUID, IsDownload() ? kStatisticDownloadReconnect : kStatisticUploadReconnect);
        ReconnectCount = 0;
        NeedsRefresh = true;
    }
    // The peer is already reconnecting, so only the waiting time is restarted and the library is
    // not called.
    Reconnect(false);
}

void TransferSlot::OnPeerOnline()
{
    qDebug() << "<OnPeerOnline>";
    if (PeerUID.isNull())
        return;
    // Being online does not lift a pause by the peer, so state 2 stays.
    if (PeerState != 1 && PeerState != 2)
        SetPeerState(1);
    ResetReconnectMark();
}

void TransferSlot::OnPeerOffline()
{
    qDebug() << "<OnPeerOffline>";
    if (PeerUID.isNull())
        return;
    // Unlike the other events, going offline also replaces the paused state.
    SetPeerState(-1);
    ResetReconnectMark();
}

void TransferSlot::OnPeerNoSlots()
{
    qDebug() << "<OnPeerNoSlots>";
    if (PeerUID.isNull())
        return;
    // The event only proves that the peer is online; the shown status is left to Update.
    if (PeerState != 1 && PeerState != 2)
        SetPeerState(1);
    ResetReconnectMark();
}

// ---------------------------------------------------------------- stored form

void TransferSlot::Serialize(QDataStream& stream)
{
    // A slot with a file list stores count zero, which tells the stream constructor to read the
    // folder and the list instead of the summary.
    if (!Files.isEmpty())
        FileCount = 0;
    using DataFile::Text;
    stream << CreatedDateTime << qint8(TransferType) << TransferUID << ShareUID << Text(URL) << PeerUID
           << Text(PeerName) << Text(PeerAddress) << Text(Message) << PendingApproval << ReservedFlag
           << qint8(PauseReason);
    // Placeholders for the reserved numbers and texts; the stream constructor skips exactly four
    // of each.
    for (int i = 0; i < 4; ++i)
        stream << qint64(0);
    for (int i = 0; i < 4; ++i)
        stream << QString("");
    stream << FileCount;
    if (FileCount > 0)
        stream << Text(TransferName) << Text(TransferDataType) << qint64(TransferSize);
    else
        stream << Text(Folder) << Files;
    Dirty = false;
}

bool TransferSlot::Save(const QString& path)
{
    qDebug() << "<TransferSlot::Save> Saving to file: " << path;
    const bool saved = DataFile::Write(path, [&](QDataStream& stream) {
        stream << QString(kSlotHeader);
        Serialize(stream);
    });
    if (!saved) {
        qWarning() << "<TransferSlot::Save> Can't open file for write.";
        // Serialize has already cleared the flag, so it is set again and the slot still counts as
        // unsaved.
        Dirty = true;
        return false;
    }
    qDebug() << "<TransferSlot::Save> Saving to file finished.";
    return true;
}

TransferSlot* TransferSlot::Load(const QString& path)
{
    return DataFolder::LoadItem<TransferSlot>(path, "TransferSlot", kSlotHeader);
}

// ---------------------------------------------------------------- comparers

bool TransferSlot::CreatedDateTimeLessThanComparer(TransferSlot* a, TransferSlot* b)
{
    return a->CreatedDateTime < b->CreatedDateTime;
}

bool TransferSlot::TransferNameLessThanComparer(TransferSlot* a, TransferSlot* b)
{
    return ItemOrder::TextLess(a->TransferName, b->TransferName, a, b);
}

bool TransferSlot::TransferDataTypeLessThanComparer(TransferSlot* a, TransferSlot* b)
{
    return ItemOrder::TextLess(a->TransferDataType, b->TransferDataType, a, b);
}

bool TransferSlot::TransferSizeLessThanComparer(TransferSlot* a, TransferSlot* b)
{
    return ItemOrder::SizeLess(a->TransferSize, b->TransferSize, a, b);
}

bool TransferSlot::PeerNameLessThanComparer(TransferSlot* a, TransferSlot* b)
{
    return ItemOrder::TextLess(a->PeerName, b->PeerName, a, b);
}

bool TransferSlot::PeerAddressLessThanComparer(TransferSlot* a, TransferSlot* b)
{
    return ItemOrder::TextLess(a->PeerAddress, b->PeerAddress, a, b);
}

bool TransferSlot::TransferStatusLessThanComparer(TransferSlot* a, TransferSlot* b)
{
    // Sorts by the status text, which depends on direction too, not by the number of the status.
    // Equal texts go by progress, then by creation time: two downloads at 20 and 60 percent with
    // the same status come in that order.
    const int order = QString::compare(SV::TransferStatusToString(a->DisplayedStatus, a->TransferType),
                                       SV::TransferStatusToString(b->DisplayedStatus, b->TransferType),
                                       Qt::CaseInsensitive);
    if (order != 0)
        return order < 0;
    if (a->Progress != b->Progress)
        return a->Progress < b->Progress;
    return CreatedDateTimeLessThanComparer(a, b);
}
