#pragma once

// Writes the application's data files on a thread of its own, so that the
// end of a transfer does not hold the window thread while the disk syncs.
// One writer serves every owner (the history's journal, the inbox entries,
// the shares): the writes run one at a time, in the order they were asked
// for, so no file is written by two threads at once and a later write of a
// file never overtakes an earlier one. An owner that writes a file on its
// own thread first waits for that file's writes here (Wait).
//
// Each write reports twice on the owner's thread: `taken` as soon as the
// owner next looks (a Wait that covers it, or its report), so that the
// owner's state follows the disk before anything else is written;
// `done` from the event loop once it ran, where the waiting work goes on.
// Owned by the GUI thread; never deleted, its thread ends with the
// application (Stop).

#include <QDataStream>
#include <QObject>
#include <QString>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "datafile.h"

class BackgroundWriter : public QObject
{
    Q_OBJECT
public:
    static BackgroundWriter* Shared();

    using Write = std::function<bool()>;
    using Report = std::function<void(bool)>;
    // Runs `write` after every write asked for before; `file` names what it
    // writes. Its failure's words (DataFile::LastFailure) reach this thread
    // before `taken` runs.
    void Submit(const QString& file, Write write, Report taken, Report done = {});
    // A data file's whole bytes, written as DataFile::Write does.
    void SubmitFile(const QString& file, QByteArray bytes, Report taken, Report done = {});
    // A data file's bytes made here from `serialize` and written as
    // DataFile::Write does; a write that fails is logged under `owner`.
    void SubmitData(const QString& file, const char* owner, const std::function<void(QDataStream&)>& serialize,
                    Report taken, Report done = {});
    // Whether a write of the file is asked for and not yet taken in.
    bool Pending(const QString& file) const;
    // Waits for every write of the file asked for so far (of every file when
    // empty) and takes their outcomes in. A held writer (HoldForTests) makes
    // those writes and the ones before them.
    void Wait(const QString& file = QString());
    // Waits for every write and runs what waits for their reports, also for
    // the writes those ask for: a test's pass ends with them, as the event
    // loop would bring them.
    void FinishAll();

    // Makes every write asked for, then ends the thread; a write asked for
    // after it is made at once, on the caller's thread. Run as the
    // application ends: no write is cut off by the program's exit.
    void Stop();

    // Test-only: while held, the writer makes a write only once someone
    // waits for it (or for a later one).
    void HoldForTests(bool hold);
    // Test-only, as a crash does: the writes not yet made are never made and
    // nobody hears of any.
    void AbandonForTests();
    // Test-only: runs on the writer's thread before each write.
    static std::function<void(const QString& file)> BeforeWriteForTests;

private:
    struct Job {
        quint64 id = 0;
        QString file;
        Write write;
        Report taken;
        Report done;
        bool ran = false;
        bool written = false;
        bool settled = false;
        DataFile::WriteFailure failure;
    };
    BackgroundWriter();
    void Run();
    void Reported(quint64 id);
    // Takes in, in order, every write that ran; on this thread.
    void Settle();

    mutable std::mutex mutex;
    std::condition_variable changed;
    // Every job not yet reported, in the order asked.
    std::deque<std::shared_ptr<Job>> jobs;
    quint64 lastId = 0;
    bool held = false;
    // While held: the last write someone waited for.
    quint64 releasedThrough = 0;
    quint64 lastRan = 0;
    bool stopping = false;
    std::thread thread;

    static BackgroundWriter* _Shared;
};
