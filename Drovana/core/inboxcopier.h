#pragma once

// Makes the copies of received files to another volume on a thread of its
// own, one at a time in the order asked for, so that neither the window nor
// the command port waits for a copy of any size. A copy that ended reports
// on the GUI thread (CopiesEnded, queued), once no other copy of its
// transfer waits; its outcome is kept here until the entry of its file
// takes it in. Owned by the GUI thread, never deleted; its thread runs
// only while copies wait, so that a process forked while it is idle starts
// its own.

#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QUuid>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

class InboxCopier : public QObject
{
    Q_OBJECT
public:
    struct Outcome {
        enum class End {
            Placed,
            // Not placed; the file waits for a later try (`why`).
            Failed,
            // The file at the incoming name was not the one received.
            Replaced,
            // Stopped before the source went (at quit): nothing changed.
            Stopped
        };
        End end = End::Failed;
        QString why;
    };
    // The copy itself, run on the copier's thread; it stops, if it can,
    // once `stop` is set.
    using Copy = std::function<Outcome(const std::atomic<bool>& stop)>;

    static InboxCopier* Shared();

    // Makes `copy` of the transfer's file after the copies asked for before.
    void Start(const QUuid& transfer, const QUuid& file, Copy copy);
    // Whether a copy of the file is asked for and has not ended.
    bool Copying(const QUuid& file) const;
    // Whether a copy of the file is asked for and its outcome not taken yet.
    bool Holds(const QUuid& file) const;
    // Whether a copy of the transfer's files has not ended, or its outcome
    // was not taken yet.
    bool Busy(const QUuid& transfer) const;
    // Whether a copy of the transfer's files has not ended.
    bool Running(const QUuid& transfer) const;
    // The outcome of the file's copy, once it ended; false while there is none.
    bool TakeOutcome(const QUuid& file, Outcome* outcome);
    // The transfer's entry is gone: its copies not yet begun are dropped,
    // the one running stops if it can, and no outcome of them is kept.
    void Cancel(const QUuid& transfer);
    // At quit: the copies not yet begun are dropped, the one running stops
    // if it can, and this waits until it did; its outcome is kept.
    void Stop();
    // Waits until no copy runs.
    void Wait();

    // Test-only: while held, no copy begins.
    void HoldForTests(bool hold);

signals:
    void CopiesEnded(const QUuid& transfer);

private:
    struct Job {
        QUuid transfer;
        QUuid file;
        Copy copy;
        std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
        // Its transfer's entry is gone: its outcome is not kept.
        bool dropped = false;
    };
    InboxCopier() = default;
    void Run();
    // Starts the thread when copies wait and none runs; with the lock held.
    void Wake();
    // A copy that waited or ran is no longer; with the lock held.
    void Finished(const Job& job);

    mutable std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::shared_ptr<Job>> waiting;
    std::shared_ptr<Job> running;
    bool threadRuns = false;
    bool held = false;
    QHash<QUuid, Outcome> outcomes;
    QHash<QUuid, QUuid> outcomeTransfers;
    // Per transfer: its copies that wait or run, and outcomes not taken;
    // its copies that wait or run; the files of those.
    QHash<QUuid, int> busy;
    QHash<QUuid, int> unfinished;
    QSet<QUuid> copyingFiles;

    static InboxCopier* _Shared;
};
