/*
 * Queues file writes, makes them one at a time on a writer thread and brings each outcome back in
 * two stages. Submit appends a numbered job, Run makes the first one that has not run and posts
 * Reported, Settle marks its outcome as taken in and calls `taken`, and Reported removes the job
 * and calls `done`. One mutex guards the queue and its flags, and one condition variable wakes
 * both the writer and those who wait for it. Writes and callbacks run with the mutex released, so
 * a callback may submit another write.
 */
#include "backgroundwriter.h"

#include <QCoreApplication>
#include <QDataStream>
#include <QDebug>
#include <algorithm>

BackgroundWriter* BackgroundWriter::_Shared = nullptr;
std::function<void(const QString&)> BackgroundWriter::BeforeWriteForTests;

// The first call creates the object, and the thread that makes it is the one on which posted
// reports later run.
BackgroundWriter* BackgroundWriter::Shared()
{
    if (_Shared == nullptr)
        _Shared = new BackgroundWriter;
    return _Shared;
}

BackgroundWriter::BackgroundWriter()
{
    // Never deleted: a write asked for at quit is waited for there (the
    // history's store waits for every write), and the thread ends once the
    // application does, after the writes still asked for.
    thread = std::thread([this] { Run(); });
    qAddPostRoutine([] {
        if (_Shared)
            _Shared->Stop();
    });
}

void BackgroundWriter::Stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
        // A hold would otherwise outlive the stop; the writer now drains the queue before Run
        // returns.
        held = false;
    }
    changed.notify_all();
    // Joined with the mutex released, since Run needs it to finish its last jobs. A second Stop
    // finds nothing to join.
    if (thread.joinable())
        thread.join();
}

void BackgroundWriter::Submit(const QString& file, Write write, Report taken, Report done)
{
    {
        std::unique_lock<std::mutex> lock(mutex);
        // Once the writer is joined nobody would serve the queue, so the write and both reports
        // happen inside this call.
        if (stopping && !thread.joinable()) {
            lock.unlock();
            const bool written = write();
            if (taken)
                taken(written);
            if (done)
                done(written);
            return;
        }
    }
    auto job = std::make_shared<Job>();
    job->file = file;
    job->write = std::move(write);
    job->taken = std::move(taken);
    job->done = std::move(done);
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Ids rise in queue order, which lets a single number, releasedThrough, stand for a job
        // and all before it.
        job->id = ++lastId;
        jobs.push_back(job);
    }
    changed.notify_all();
}

void BackgroundWriter::SubmitFile(const QString& file, QByteArray bytes, Report taken, Report done)
{
    Submit(
        file,
        [file, bytes = std::move(bytes)] {
            return DataFile::Write(file, [&](QDataStream& stream) { stream.writeRawData(bytes.constData(), int(bytes.size())); });
        },
        std::move(taken), std::move(done));
}

void BackgroundWriter::SubmitData(const QString& file, const char* owner,
                                  const std::function<void(QDataStream&)>& serialize, Report taken, Report done)
{
    const QString said = QString("<%1::SaveInBackground>").arg(QLatin1String(owner));
    qDebug().noquote() << said << "Saving to file:" << file;
    // The bytes are made while the lambda is built, on the caller's thread, so `serialize` never
    // runs beside changes the owner makes later.
    Submit(
        file,
        [file, bytes = DataFile::Bytes(serialize)] {
            return DataFile::Write(file, [&](QDataStream& stream) { stream.writeRawData(bytes.constData(), int(bytes.size())); });
        },
        [file, said, taken = std::move(taken)](bool written) {
            if (!written)
                qWarning().noquote() << said << "Can't write:" << file;
            if (taken)
                taken(written);
        },
        std::move(done));
}

void BackgroundWriter::Run()
{
    for (;;) {
        std::shared_ptr<Job> job;
        {
            std::unique_lock<std::mutex> lock(mutex);
            // Jobs that ran stay queued until reported, so the first one not run decides. Held
            // with jobs 4, 5 and 6 and releasedThrough at 5, the writer makes 4 and 5, then sleeps
            // before 6.
            changed.wait(lock, [&] {
                for (const auto& waiting : jobs)
                    if (!waiting->ran)
                        return stopping || !held || waiting->id <= releasedThrough;
                return stopping;
            });
            for (const auto& waiting : jobs)
                if (!waiting->ran) {
                    job = waiting;
                    break;
                }
            // Stopped with every write made.
            if (!job)
                return;
        }
        if (BeforeWriteForTests)
            BeforeWriteForTests(job->file);
        // A writer of its own (the journal's) leaves no words: an earlier
        // write's are not told for it.
        DataFile::NoteFailure({});
        const bool written = job->write();
        const DataFile::WriteFailure failure = written ? DataFile::WriteFailure{} : DataFile::LastFailure();
        {
            std::lock_guard<std::mutex> lock(mutex);
            job->written = written;
            job->failure = failure;
            job->ran = true;
            lastRan = job->id;
            // Posted before anyone who waits learns that it ran: the report
            // is then among the events that thread handles next.
            const quint64 id = job->id;
            QMetaObject::invokeMethod(this, [this, id] { Reported(id); }, Qt::QueuedConnection);
        }
        changed.notify_all();
    }
}

bool BackgroundWriter::Pending(const QString& file) const
{
    // A job that ran still counts until Settle marks it, which happens just before its `taken` is
    // called.
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& job : jobs)
        if (!job->settled && job->file == file)
            return true;
    return false;
}

void BackgroundWriter::Wait(const QString& file)
{
    {
        std::unique_lock<std::mutex> lock(mutex);
        // Releasing a job releases those queued before it too, as the writer cannot skip them.
        for (const auto& job : jobs)
            if (file.isEmpty() || job->file == file)
                releasedThrough = std::max(releasedThrough, job->id);
        changed.notify_all();
        changed.wait(lock, [&] {
            for (const auto& job : jobs)
                if (!job->ran && (file.isEmpty() || job->file == file))
                    return false;
            return true;
        });
    }
    // Takes in outcomes of other files as well, if they ran and stand ahead of the first job not
    // run.
    Settle();
}

void BackgroundWriter::Settle()
{
    for (;;) {
        std::shared_ptr<Job> job;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // In order: a write's outcome is never taken in before an earlier one's.
            for (const auto& waiting : jobs) {
                if (!waiting->ran)
                    break;
                if (!waiting->settled) {
                    // Marked before the mutex is released, so a `taken` that calls Wait cannot
                    // have the same outcome taken in twice.
                    waiting->settled = true;
                    job = waiting;
                    break;
                }
            }
        }
        if (!job)
            return;
        if (!job->written)
            DataFile::NoteFailure(job->failure);
        if (job->taken)
            job->taken(job->written);
    }
}

void BackgroundWriter::Reported(quint64 id)
{
    // Usually takes in this job itself, so that `taken` comes before `done`.
    Settle();
    std::shared_ptr<Job> job;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto it = jobs.begin(); it != jobs.end(); ++it)
            if ((*it)->id == id && (*it)->settled) {
                job = *it;
                jobs.erase(it);
                break;
            }
    }
    // Reported already (FinishAll), abandoned, or waiting behind an
    // earlier write that has not run yet.
    if (!job)
        return;
    // Noted again because Settle may have noted another job's failure since.
    if (!job->written)
        DataFile::NoteFailure(job->failure);
    if (job->done)
        job->done(job->written);
}

void BackgroundWriter::FinishAll()
{
    // One job is reported per turn, because its `done` may submit more; the next Wait covers
    // those.
    for (;;) {
        Wait();
        quint64 first = 0;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (jobs.empty())
                return;
            first = jobs.front()->id;
        }
        Reported(first);
    }
}

void BackgroundWriter::HoldForTests(bool hold)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        held = hold;
        // Forgets earlier releases: if job 3 ran last, job 4 is held even if someone had waited
        // for it.
        releasedThrough = lastRan;
    }
    changed.notify_all();
}

void BackgroundWriter::AbandonForTests()
{
    std::unique_lock<std::mutex> lock(mutex);
    // A write already under way ends first; what it wrote stays, as a
    // crash after it would leave it.
    for (const auto& job : jobs)
        if (!job->ran)
            job->ran = true;  // never made, never reported
    // Reports already posted then find no job and call nothing.
    jobs.clear();
    held = false;
}
