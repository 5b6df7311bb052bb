#pragma once

// The history of ended transfers and the traffic counters of the current
// statistics period, kept in "History.dat". Singleton, GUI thread, never
// deleted; owns its entries.
//
// A change (an entry added, changed, removed, the history cleared, the
// counters reset) is made durable by CommitChanges: appended, synced, to a
// small journal beside the file ("History.dat.journal"), so that its cost
// does not grow with the history. Store writes the whole file and ends the
// journal; Load folds a journal left by a crash into the file. A journal
// that grows large is folded on a thread of its own. The end of a transfer
// appends through the data files' writer (CommitChangesInBackground,
// BackgroundWriter), so that the window thread does not wait for the disk.

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>
#include <QUuid>
#include <atomic>
#include <functional>
#include <thread>

class HistoryEntry;
class QDataStream;

class HistoryEntryManager : public QObject
{
    Q_OBJECT
public:
    explicit HistoryEntryManager(const QString& path);
    ~HistoryEntryManager() override;
    static HistoryEntryManager* Container();

    // History.dat, then what the journals hold that it may not; a journal
    // read is folded into the file at once.
    bool Load();
    // The whole file from memory; the journals go once it is on disk.
    bool Store();
    // The changes since the last store or commit, on disk when it returns
    // true; false (a full disk) keeps them for the next commit.
    bool CommitChanges();
    // As CommitChanges, with the append and its sync on the data files'
    // writer's thread; `done` runs on this object's thread once the changes are on disk
    // (true) or could not be written (false: they are appended first at the
    // next commit). Commits asked for while one runs go to the disk together
    // after it. A commit or store on this thread first waits for it.
    void CommitChangesInBackground(std::function<void(bool)> done);
    // Waits for every write in the background (the history's and the other
    // data files') and runs what waits for them, as their reports would: a
    // test's pass ends with them.
    void FinishBackgroundCommits();
    // Test-only: runs before each append to the journal, on the thread that
    // appends.
    static std::function<void()> BeforeAppendForTests;
    // An entry changed in place: the next commit writes it again.
    void Changed(HistoryEntry* entry);
    void AddHistoryEntry(HistoryEntry* entry);
    void RemoveHistoryEntry(HistoryEntry* entry);
    void DeleteAll();
    void ResetStatistics();
    HistoryEntry* GetEntryByShareUID(const QUuid& uid) const;

    QList<HistoryEntry*> GetSortedHistoryEntrysByTransferName() const;
    QList<HistoryEntry*> GetSortedHistoryEntrysByTransferDataType() const;
    QList<HistoryEntry*> GetSortedHistoryEntrysByTransferSize() const;
    QList<HistoryEntry*> GetSortedHistoryEntrysByPeerName() const;
    QList<HistoryEntry*> GetSortedHistoryEntrysByPeerAddress() const;
    QList<HistoryEntry*> GetSortedHistoryEntrysByStatus() const;

    QString JournalPath() const;
    // The journal set aside while a fold writes the file.
    QString FoldingJournalPath() const;
    // Waits for a fold on its own thread, if one runs.
    void WaitForFold();

    QString FilePath;
    QDateTime StatisticsStart;
    qint64 UploadBytes = 0;
    qint64 DownloadBytes = 0;
    QList<HistoryEntry*> HistoryEntries;

signals:
    void HistoryEntryAdded(HistoryEntry* entry);
    void HistoryEntryRemoved(HistoryEntry* entry);
    void Reset();

private:
    // One change as the journal keeps it. Each carries the counters after
    // it, so that replaying a journal over a file it was already folded
    // into ends with the same counters.
    struct Change {
        enum Kind : qint8 { Put = 1, Drop = 2, Clear = 3, Counters = 4 };
        Kind kind = Put;
        HistoryEntry* entry = nullptr;  // Put: written as it is at the commit
        QUuid transfer;                 // Drop
        int type = 0;                   // Drop
        qint64 created = 0;             // Drop
        QDateTime start;
        qint64 up = 0;
        qint64 down = 0;
    };
    void Queue(Change change);
    void WriteWhole(QDataStream& stream) const;
    QByteArray Framed(const Change& change) const;
    bool AppendPending();
    bool Append(const QByteArray& bytes);
    class Replay;
    bool ReplayJournal(const QString& path, bool current, Replay& replay);
    void Apply(QDataStream& stream, Replay& replay);
    void FoldInBackground();
    void JoinFinishedFold();
    void StartBackgroundAppend();
    void WaitForBackgroundAppend();
    void BackgroundAppendEnded(bool written, const QList<std::function<void(bool)>>& waiting);

    QList<Change> pending;
    // The journal's bytes known whole; 0: no journal (the next append
    // starts one). Anything after them (an append cut short) is cut off.
    qint64 journalBytes = 0;
    // The size of the whole file as last written or read.
    qint64 wholeBytes = 0;
    // What a fold on its own thread writes, and the file's size it wrote.
    QList<HistoryEntry*> foldCopies;
    qint64 foldedBytes = 0;
    std::thread fold;
    std::atomic<bool> foldDone{false};
    // The records of an append that failed, written first by the next one:
    // the journal keeps the order of the changes.
    QByteArray unwritten;
    // An append sent to the writer whose report has not come yet; those
    // asked for meanwhile wait for the next one.
    bool roundOpen = false;
    QList<std::function<void(bool)>> nextDone;

    static HistoryEntryManager* _Container;
};
