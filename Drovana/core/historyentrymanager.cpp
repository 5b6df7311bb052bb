#include "historyentrymanager.h"

#include <array>
#include <cerrno>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDebug>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QtEndian>

#include "appclock.h"
#include "backgroundwriter.h"
#include "datafile.h"
#include "historyentry.h"
#include "itemorder.h"
#include "settingsmanager.h"

HistoryEntryManager* HistoryEntryManager::_Container = nullptr;

namespace {
const char* const kHeader = "History V3";
const char* const kJournalHeader = "History Journal V1";
// A journal is folded into the file on a thread of its own once it holds
// this much, or a quarter of the file if that is more: the cost per end
// stays the same whatever the history's size.
constexpr qint64 kFoldFrom = 1024 * 1024;
// No writer makes a record this large; a length beyond it is damage.
constexpr quint32 kLargestRecord = 64 * 1024 * 1024;

QDateTime NowUtc()
{
    return QDateTime::fromMSecsSinceEpoch(AppClock::NowMs(), Qt::UTC);
}

quint32 Crc32(const char* data, qsizetype size)
{
    static const std::array<quint32, 256> table = [] {
        std::array<quint32, 256> made{};
        for (quint32 i = 0; i < 256; ++i) {
            quint32 c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            made[i] = c;
        }
        return made;
    }();
    quint32 crc = 0xFFFFFFFFu;
    for (qsizetype i = 0; i < size; ++i)
        crc = table[(crc ^ quint8(data[i])) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

// A renamed or a new file's name is on disk only once its folder is synced.
bool SyncFolderOf(const QString& path)
{
    const int fd = ::open(QFile::encodeName(QFileInfo(path).absolutePath()).constData(),
                          O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    return synced;
}

bool WriteAllAt(int fd, const QByteArray& bytes, qint64 at)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t wrote = ::pwrite(fd, bytes.constData() + done, size_t(bytes.size() - done), off_t(at + done));
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            return false;
        done += wrote;
    }
    return true;
}

void WriteFile(QDataStream& stream, const QDateTime& start, qint64 up, qint64 down, const QList<HistoryEntry*>& entries)
{
    stream << QString(kHeader) << start << up << down << qint32(entries.size());
    for (const HistoryEntry* entry : entries)
        entry->Serialize(stream);
}

}  // namespace

// The entries as a replay changes them: where each transfer's records stand
// in the list, so that a record finds its place in constant time and a
// replay costs what the journal holds, not that times the history. A
// record replaced or dropped leaves a hole, closed once at the end.
class HistoryEntryManager::Replay
{
public:
    explicit Replay(QList<HistoryEntry*>& entries) : entries(entries)
    {
        places.reserve(entries.size());
        for (qsizetype i = 0; i < entries.size(); ++i)
            places[entries[i]->TransferUID].append(i);
    }
    ~Replay() { entries.removeAll(nullptr); }

    // Takes the place of the records of the same transfer and direction (the
    // first of them), as at the end that wrote it; else it goes last.
    void Put(HistoryEntry* put)
    {
        QList<qsizetype>& at = places[put->TransferUID];
        qsizetype place = -1;
        at.removeIf([&](qsizetype i) {
            if (entries[i]->TransferType != put->TransferType)
                return false;
            delete entries[i];
            entries[i] = nullptr;
            place = place < 0 ? i : qMin(place, i);
            return true;
        });
        if (place < 0) {
            place = entries.size();
            entries.append(put);
        } else {
            entries[place] = put;
        }
        at.append(place);
    }
    void Drop(const QUuid& transfer, int type, qint64 created)
    {
        const auto found = places.find(transfer);
        if (found == places.end())
            return;
        found->removeIf([&](qsizetype i) {
            if (entries[i]->TransferType != type || entries[i]->CreatedDateTime != created)
                return false;
            delete entries[i];
            entries[i] = nullptr;
            return true;
        });
    }
    void Clear()
    {
        qDeleteAll(entries);
        entries.clear();
        places.clear();
    }

private:
    QList<HistoryEntry*>& entries;
    QHash<QUuid, QList<qsizetype>> places;
};

HistoryEntryManager::HistoryEntryManager(const QString& path) : FilePath(path), StatisticsStart(NowUtc()) {}

std::function<void()> HistoryEntryManager::BeforeAppendForTests;

HistoryEntryManager::~HistoryEntryManager()
{
    WaitForBackgroundAppend();
    WaitForFold();
}

HistoryEntryManager* HistoryEntryManager::Container()
{
    if (_Container == nullptr)
        _Container = new HistoryEntryManager(SettingsManager::DataLocation() + "/History.dat");
    return _Container;
}

QString HistoryEntryManager::JournalPath() const
{
    return FilePath + ".journal";
}

QString HistoryEntryManager::FoldingJournalPath() const
{
    return FilePath + ".journal.old";
}

bool HistoryEntryManager::Load()
{
    WaitForBackgroundAppend();
    WaitForFold();
    // A start: no append is on its way, and none waits for one (a writer
    // abandoned before a start in the same process never reports).
    roundOpen = false;
    nextDone.clear();
    bool loaded = false;
    QFile file(FilePath);
    QDataStream stream;
    // Another header: the file is set aside and the history starts empty.
    if (DataFile::OpenForReading(file, stream, kHeader, "<HistoryEntryManager::PropertyBag::Load> ") ==
        DataFile::OpenResult::Opened) {
        loaded = true;
        wholeBytes = file.size();
        QDateTime start;
        qint64 up = 0;
        qint64 down = 0;
        stream >> start >> up >> down;
        if (stream.status() == QDataStream::Ok) {
            StatisticsStart = start;
            UploadBytes = up;
            DownloadBytes = down;
        }
        stream >> HistoryEntries;
        // Bytes after the last entry the count names are no part of any entry
        // and no writer makes them: the file is damaged all the same.
        const bool damaged = stream.status() != QDataStream::Ok || !stream.atEnd();
        file.close();
        // The entries read whole stay (the next store writes them); the damaged
        // file is kept for a look later, as the other data files are.
        if (damaged) {
            qWarning() << "<HistoryEntryManager::PropertyBag::Load> Damaged file kept aside, entries read:"
                       << HistoryEntries.size();
            DataFile::KeepDamaged(FilePath);
        }
        qDebug() << "<HistoryEntryManager::PropertyBag::Load> Loaded from stream";
    }
    // What ended after the file was last written whole; the file may hold
    // some or all of it already (a crash between a fold and the journal's
    // removal), which replaying puts in the same place again.
    bool replayed = false;
    if (QFileInfo::exists(FoldingJournalPath()) || QFileInfo::exists(JournalPath())) {
        Replay replay(HistoryEntries);
        replayed = ReplayJournal(FoldingJournalPath(), false, replay);
        replayed = ReplayJournal(JournalPath(), true, replay) || replayed;
    }
    if (replayed) {
        loaded = true;
        if (!Store())
            qWarning() << "<HistoryEntryManager::Load> The journal could not be folded in; it stays.";
    }
    return loaded;
}

bool HistoryEntryManager::ReplayJournal(const QString& path, bool current, Replay& replay)
{
    QFile file;
    switch (DataFile::OpenOwnFile(path, file)) {
    case DataFile::OwnFile::Opened:
        break;
    case DataFile::OwnFile::Missing:
        return false;
    case DataFile::OwnFile::NotOwn:
        // Records planted by whoever could link there are not the user's
        // history; the next store frees the journal's name.
        qWarning() << "<HistoryEntryManager::Load> Not read: the journal is not the user's own file alone:" << path;
        return false;
    case DataFile::OwnFile::Unreadable:
        qWarning() << "<HistoryEntryManager::Load> Cannot open the journal:" << path;
        return false;
    }
    const QByteArray bytes = file.readAll();
    file.close();
    QDataStream head(bytes);
    head.setVersion(DataFile::kStreamVersion);
    QString found;
    head >> DataFile::In(found);
    if (head.status() != QDataStream::Ok) {
        // Cut inside its header: the append that made it never returned.
        if (current)
            journalBytes = 0;
        return true;
    }
    if (found != kJournalHeader) {
        qWarning() << "<HistoryEntryManager::Load> Journal of another format set aside:" << path;
        DataFile::SetAside(path);
        return false;
    }
    qint64 at = head.device()->pos();
    int records = 0;
    while (bytes.size() - at >= 8) {
        const quint32 length = qFromBigEndian<quint32>(bytes.constData() + at);
        const quint32 crc = qFromBigEndian<quint32>(bytes.constData() + at + 4);
        if (length > kLargestRecord || bytes.size() - at - 8 < qint64(length) ||
            Crc32(bytes.constData() + at + 8, length) != crc)
            break;
        QDataStream record(bytes.mid(at + 8, length));
        record.setVersion(DataFile::kStreamVersion);
        Apply(record, replay);
        at += 8 + length;
        ++records;
    }
    // A record cut short is the last append's, which never returned: what
    // follows is dropped (and cut off before the next append).
    if (at < bytes.size()) {
        qWarning() << "<HistoryEntryManager::Load> Journal ends inside a record; records read:" << records
                    << "bytes dropped:" << bytes.size() - at;
        DataFile::KeepDamaged(path);
    }
    if (current)
        journalBytes = at;
    return true;
}

void HistoryEntryManager::Apply(QDataStream& stream, Replay& replay)
{
    qint8 kind = 0;
    QDateTime start;
    qint64 up = 0;
    qint64 down = 0;
    stream >> kind >> start >> up >> down;
    std::unique_ptr<HistoryEntry> put;
    QUuid transfer;
    qint8 type = 0;
    qint64 created = 0;
    if (kind == Change::Put)
        put = std::make_unique<HistoryEntry>(stream);
    else if (kind == Change::Drop)
        stream >> transfer >> type >> created;
    // A whole record whose bytes read otherwise (a later version's kind) is
    // passed over.
    if (stream.status() != QDataStream::Ok || !stream.atEnd() || kind < Change::Put || kind > Change::Counters) {
        qWarning() << "<HistoryEntryManager::Load> Journal record of an unknown form passed over, kind" << kind;
        return;
    }
    if (kind == Change::Put)
        replay.Put(put.release());
    else if (kind == Change::Drop)
        replay.Drop(transfer, type, created);
    else if (kind == Change::Clear)
        replay.Clear();
    StatisticsStart = start;
    UploadBytes = up;
    DownloadBytes = down;
}

void HistoryEntryManager::WriteWhole(QDataStream& stream) const
{
    WriteFile(stream, StatisticsStart, UploadBytes, DownloadBytes, HistoryEntries);
}

bool HistoryEntryManager::Store()
{
    // Every data file's write still on its way ends first: the store at quit
    // is the last the program makes.
    BackgroundWriter::Shared()->Wait();
    WaitForFold();
    SettingsManager::ValidatePath(SettingsManager::DataLocation());
    // A removal or a clear goes to a journal that exists first: a crash after
    // the file is written and before the journal goes would otherwise
    // bring back from it what was removed.
    if (!pending.isEmpty() && (QFileInfo::exists(JournalPath()) || QFileInfo::exists(FoldingJournalPath())))
        AppendPending();
    qDebug() << "<HistoryEntryManager::PropertyBag::Save> Saving to file: " << FilePath;
    qint64 bytes = -1;
    const bool saved = DataFile::Write(FilePath, [&](QDataStream& stream) {
        WriteWhole(stream);
        bytes = stream.device()->pos();
    });
    // A file shorter than what was written (bytes lost at a full disk) must
    // not end the journal that still holds its changes.
    if (!saved || QFileInfo(FilePath).size() != bytes) {
        qWarning() << "<HistoryEntryManager::PropertyBag::Save> Cannot open file for write.";
        return false;
    }
    pending.clear();
    // The whole file holds what a failed append did not write.
    unwritten.clear();
    wholeBytes = QFileInfo(FilePath).size();
    // The journals go only once the file's new name is on disk.
    if (SyncFolderOf(FilePath)) {
        QFile::remove(FoldingJournalPath());
        QFile::remove(JournalPath());
        journalBytes = 0;
    }
    qDebug() << "<HistoryEntryManager::PropertyBag::Save> Saved to stream";
    return true;
}

QByteArray HistoryEntryManager::Framed(const Change& change) const
{
    QByteArray payload;
    {
        QDataStream stream(&payload, QIODevice::WriteOnly);
        stream.setVersion(DataFile::kStreamVersion);
        stream << qint8(change.kind) << change.start << change.up << change.down;
        if (change.kind == Change::Put)
            change.entry->Serialize(stream);
        else if (change.kind == Change::Drop)
            stream << change.transfer << qint8(change.type) << change.created;
    }
    QByteArray framed(8, '\0');
    qToBigEndian<quint32>(quint32(payload.size()), framed.data());
    qToBigEndian<quint32>(Crc32(payload.constData(), payload.size()), framed.data() + 4);
    return framed + payload;
}

bool HistoryEntryManager::CommitChanges()
{
    WaitForBackgroundAppend();
    JoinFinishedFold();
    if (!AppendPending())
        return false;
    FoldInBackground();
    return true;
}

void HistoryEntryManager::CommitChangesInBackground(std::function<void(bool)> done)
{
    nextDone.append(std::move(done));
    if (!roundOpen)
        StartBackgroundAppend();
}

void HistoryEntryManager::StartBackgroundAppend()
{
    JoinFinishedFold();
    roundOpen = true;
    const QList<std::function<void(bool)>> waiting = std::move(nextDone);
    nextDone.clear();
    // The records are made here, where the entries live and change; a failed
    // append's go first, so that the journal keeps the changes' order.
    QByteArray records = unwritten;
    for (const Change& change : pending)
        records += Framed(change);
    pending.clear();
    BackgroundWriter::Shared()->Submit(
        JournalPath(), [this, records] { return records.isEmpty() || Append(records); },
        [this, records](bool written) {
            if (written) {
                unwritten.clear();
            } else {
                qWarning() << "<HistoryEntryManager::CommitChanges> Cannot write the journal:" << JournalPath();
                unwritten = records;
            }
        },
        [this, waiting](bool written) { BackgroundAppendEnded(written, waiting); });
}

// The append's outcome is taken in by the writer: at the next commit or
// store that waits for it, or at its report.
void HistoryEntryManager::WaitForBackgroundAppend()
{
    BackgroundWriter::Shared()->Wait(JournalPath());
}

void HistoryEntryManager::BackgroundAppendEnded(bool written, const QList<std::function<void(bool)>>& waiting)
{
    roundOpen = false;
    if (written)
        FoldInBackground();
    for (const auto& tell : waiting)
        tell(written);
    if (!nextDone.isEmpty() && !roundOpen)
        StartBackgroundAppend();
}

void HistoryEntryManager::FinishBackgroundCommits()
{
    BackgroundWriter::Shared()->FinishAll();
}

bool HistoryEntryManager::AppendPending()
{
    if (pending.isEmpty() && unwritten.isEmpty())
        return true;
    QByteArray records = unwritten;
    for (const Change& change : pending)
        records += Framed(change);
    if (!Append(records)) {
        qWarning() << "<HistoryEntryManager::CommitChanges> Cannot write the journal:" << JournalPath();
        return false;
    }
    pending.clear();
    unwritten.clear();
    return true;
}

bool HistoryEntryManager::Append(const QByteArray& records)
{
    if (BeforeAppendForTests)
        BeforeAppendForTests();
    SettingsManager::ValidatePath(QFileInfo(JournalPath()).absolutePath());
    // Never through a link at its name: the journal's bytes and its cut must
    // not reach a file outside the data folder. Not blocking: a FIFO there
    // would hold the writer until a reader came (it is refused below).
    const int fd = ::open(QFile::encodeName(JournalPath()).constData(),
                          O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !DataFile::OwnSoleFile(status)) {
        // Another name for the file (a hard link) or another owner: the
        // records would reach whoever holds that file, and the cut below
        // would shorten it. The change stays for the next store, which
        // gives the journal's name a file of its own.
        qWarning() << "<HistoryEntryManager::Append> Not written through a file with other links or another owner:"
                   << JournalPath();
        ::close(fd);
        return false;
    }
    bool written = true;
    // Shorter than its whole records: folded and removed by another reader
    // of the file (a look at it from outside); a new journal begins.
    if (written && status.st_size < journalBytes)
        journalBytes = 0;
    const bool starts = journalBytes == 0;
    QByteArray bytes;
    if (starts) {
        QDataStream head(&bytes, QIODevice::WriteOnly);
        head.setVersion(DataFile::kStreamVersion);
        head << QString(kJournalHeader);
    }
    bytes += records;
    // Bytes after the whole records are an earlier append's that failed.
    written = written && (status.st_size == journalBytes || ::ftruncate(fd, journalBytes) == 0);
    written = written && WriteAllAt(fd, bytes, journalBytes) && ::fdatasync(fd) == 0;
    if (!written && ::ftruncate(fd, journalBytes) != 0)
        qWarning() << "<HistoryEntryManager::Append> A failed append stays until the next one cuts it off.";
    ::close(fd);
    // A journal just begun is found after a crash only once its name is on disk.
    written = written && (!starts || SyncFolderOf(JournalPath()));
    if (written)
        journalBytes += bytes.size();
    return written;
}

void HistoryEntryManager::FoldInBackground()
{
    if (fold.joinable() || journalBytes < qMax(kFoldFrom, wholeBytes / 4))
        return;
    // An earlier fold that failed left its journal: the next store (at the
    // latest at quit or start) folds both.
    if (DataFile::NameTaken(FoldingJournalPath()) || !DataFile::MoveTo(JournalPath(), FoldingJournalPath()))
        return;
    journalBytes = 0;
    // The thread writes copies of the entries (made and deleted here, where
    // the entries and their pixmaps live): the entries change meanwhile, and
    // making the file's bytes takes as long as writing them.
    QElapsedTimer copying;
    copying.start();
    foldCopies.reserve(HistoryEntries.size());
    for (const HistoryEntry* entry : HistoryEntries)
        foldCopies.append(new HistoryEntry(*entry));
    qDebug() << "<HistoryEntryManager::Fold> Records copied for the fold:" << foldCopies.size() << "in"
             << copying.elapsed() << "ms";
    foldDone = false;
    fold = std::thread([this, path = FilePath, folding = FoldingJournalPath(), start = StatisticsStart,
                        up = UploadBytes, down = DownloadBytes] {
        qint64 bytes = -1;
        const bool written = DataFile::Write(path, [&](QDataStream& stream) {
            WriteFile(stream, start, up, down, foldCopies);
            bytes = stream.device()->pos();
        });
        if (written && QFileInfo(path).size() == bytes && SyncFolderOf(path))
            QFile::remove(folding);
        foldedBytes = bytes;
        foldDone = true;
    });
}

void HistoryEntryManager::JoinFinishedFold()
{
    if (fold.joinable() && foldDone)
        WaitForFold();
}

void HistoryEntryManager::WaitForFold()
{
    if (!fold.joinable())
        return;
    fold.join();
    qDeleteAll(foldCopies);
    foldCopies.clear();
    wholeBytes = foldedBytes;
    if (QFileInfo::exists(FoldingJournalPath()))
        qWarning() << "<HistoryEntryManager::Fold> The journal could not be folded in; the next store does it.";
}

void HistoryEntryManager::Queue(Change change)
{
    change.start = StatisticsStart;
    change.up = UploadBytes;
    change.down = DownloadBytes;
    pending.append(change);
}

void HistoryEntryManager::Changed(HistoryEntry* entry)
{
    for (const Change& change : pending)
        if (change.kind == Change::Put && change.entry == entry)
            return;
    Change change;
    change.kind = Change::Put;
    change.entry = entry;
    Queue(change);
}

void HistoryEntryManager::AddHistoryEntry(HistoryEntry* entry)
{
    if (entry->TransferType == 0)
        UploadBytes += entry->TransferredSize;
    else
        DownloadBytes += entry->TransferredSize;
    HistoryEntries.append(entry);
    Changed(entry);
    emit HistoryEntryAdded(entry);
}

void HistoryEntryManager::RemoveHistoryEntry(HistoryEntry* entry)
{
    HistoryEntries.removeAll(entry);
    // The entry may be deleted before the next commit: nothing pending
    // points at it.
    pending.removeIf([entry](const Change& change) { return change.entry == entry; });
    Change change;
    change.kind = Change::Drop;
    change.transfer = entry->TransferUID;
    change.type = entry->TransferType;
    change.created = entry->CreatedDateTime;
    Queue(change);
    emit HistoryEntryRemoved(entry);
}

void HistoryEntryManager::DeleteAll()
{
    qDeleteAll(HistoryEntries);
    HistoryEntries.clear();
    pending.clear();
    Change change;
    change.kind = Change::Clear;
    Queue(change);
    emit Reset();
}

void HistoryEntryManager::ResetStatistics()
{
    UploadBytes = 0;
    DownloadBytes = 0;
    StatisticsStart = NowUtc();
    Change change;
    change.kind = Change::Counters;
    Queue(change);
    CommitChanges();
}

HistoryEntry* HistoryEntryManager::GetEntryByShareUID(const QUuid& uid) const
{
    for (int i = HistoryEntries.size() - 1; i >= 0; --i)
        if (HistoryEntries[i]->ShareUID == uid)
            return HistoryEntries[i];
    return nullptr;
}

QList<HistoryEntry*> HistoryEntryManager::GetSortedHistoryEntrysByTransferName() const
{
    return ItemOrder::SortedCopy(HistoryEntries, &HistoryEntry::TransferNameLessThanComparer);
}

QList<HistoryEntry*> HistoryEntryManager::GetSortedHistoryEntrysByTransferDataType() const
{
    qDebug() << ">>>>>>>> GetSortedHistoryEntrysByTransferDataType";
    return ItemOrder::SortedCopy(HistoryEntries, &HistoryEntry::TransferDataTypeLessThanComparer);
}

QList<HistoryEntry*> HistoryEntryManager::GetSortedHistoryEntrysByTransferSize() const
{
    return ItemOrder::SortedCopy(HistoryEntries, &HistoryEntry::TransferSizeLessThanComparer);
}

QList<HistoryEntry*> HistoryEntryManager::GetSortedHistoryEntrysByPeerName() const
{
    return ItemOrder::SortedCopy(HistoryEntries, &HistoryEntry::PeerNameLessThanComparer);
}

QList<HistoryEntry*> HistoryEntryManager::GetSortedHistoryEntrysByPeerAddress() const
{
    return ItemOrder::SortedCopy(HistoryEntries, &HistoryEntry::PeerAddressLessThanComparer);
}

QList<HistoryEntry*> HistoryEntryManager::GetSortedHistoryEntrysByStatus() const
{
    return ItemOrder::SortedCopy(HistoryEntries, &HistoryEntry::StatusLessThanComparer);
}
