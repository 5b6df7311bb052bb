/*
 * Runs file copies one after another on a detached thread and keeps each result until someone
 * collects it. Start queues a job and Wake launches the thread if none runs; Run takes jobs from
 * the front, copies, files the outcome and signals once the transfer has nothing left to copy, and
 * TakeOutcome hands the result over. One mutex guards the queue, the running job, the outcomes and
 * the per-transfer counts, which must change together because the queries only look at whether a
 * key is present.
 */
#include "inboxcopier.h"

#include <thread>

InboxCopier* InboxCopier::_Shared = nullptr;

namespace
{
// Removes a key whose count reaches zero, so that contains() means "at least one left": 2 becomes
// 1 and stays, 1 becomes 0 and goes.
void Less(QHash<QUuid, int>& counts, const QUuid& key)
{
    if (--counts[key] <= 0)
        counts.remove(key);
}
}  // namespace

InboxCopier* InboxCopier::Shared()
{
    if (!_Shared)
        _Shared = new InboxCopier;
    return _Shared;
}

void InboxCopier::Start(const QUuid& transfer, const QUuid& file, Copy copy)
{
    auto job = std::make_shared<Job>();
    job->transfer = transfer;
    job->file = file;
    job->copy = std::move(copy);
    std::lock_guard<std::mutex> lock(mutex);
    // An outcome of an earlier copy of the file that nobody took is stale.
    if (outcomes.remove(file) > 0)
        Less(busy, outcomeTransfers.take(file));
    waiting.push_back(job);
    // Two files of one transfer give busy 2 and unfinished 2; when the first copy ends unfinished
    // drops to 1, while busy drops only once its outcome is taken.
    ++busy[transfer];
    ++unfinished[transfer];
    copyingFiles.insert(file);
    Wake();
}

void InboxCopier::Wake()
{
    if (threadRuns || held || waiting.empty())
        return;
    // Set here under the lock, not in Run, so that a second Start before the thread gets going
    // does not launch another.
    threadRuns = true;
    // Detached: the thread ends by itself once nothing waits, and Stop and
    // Wait wait for that through `changed`.
    std::thread([this] { Run(); }).detach();
}

void InboxCopier::Finished(const Job& job)
{
    // The busy count is left to the caller, since a copy that ended may still have an outcome to
    // collect.
    Less(unfinished, job.transfer);
    copyingFiles.remove(job.file);
}

void InboxCopier::Run()
{
    for (;;) {
        std::shared_ptr<Job> job;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (waiting.empty() || held) {
                // Cleared under the same lock as the check for waiting jobs: a Start that comes
                // later sees no thread and launches one, so no job is stranded.
                threadRuns = false;
                changed.notify_all();
                return;
            }
            job = waiting.front();
            waiting.pop_front();
            running = job;
        }
        // Made without the lock, so that queries and Cancel do not wait for the disk.
        const Outcome outcome = job->copy(*job->stop);
        bool tell = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            running.reset();
            Finished(*job);
            if (job->dropped) {
                Less(busy, job->transfer);
            } else {
                outcomes.insert(job->file, outcome);
                outcomeTransfers.insert(job->file, job->transfer);
                tell = !unfinished.contains(job->transfer);
            }
            changed.notify_all();
        }
        // Queued to the GUI thread, where this object lives.
        if (tell)
            emit CopiesEnded(job->transfer);
    }
}

bool InboxCopier::Copying(const QUuid& file) const
{
    std::lock_guard<std::mutex> lock(mutex);
    return copyingFiles.contains(file);
}

bool InboxCopier::Holds(const QUuid& file) const
{
    std::lock_guard<std::mutex> lock(mutex);
    return copyingFiles.contains(file) || outcomes.contains(file);
}

bool InboxCopier::Busy(const QUuid& transfer) const
{
    std::lock_guard<std::mutex> lock(mutex);
    return busy.contains(transfer);
}

bool InboxCopier::Running(const QUuid& transfer) const
{
    std::lock_guard<std::mutex> lock(mutex);
    return unfinished.contains(transfer);
}

bool InboxCopier::TakeOutcome(const QUuid& file, Outcome* outcome)
{
    std::lock_guard<std::mutex> lock(mutex);
    const auto found = outcomes.constFind(file);
    if (found == outcomes.cend())
        return false;
    *outcome = *found;
    outcomes.erase(found);
    Less(busy, outcomeTransfers.take(file));
    return true;
}

void InboxCopier::Cancel(const QUuid& transfer)
{
    std::lock_guard<std::mutex> lock(mutex);
    std::deque<std::shared_ptr<Job>> kept;
    for (const std::shared_ptr<Job>& job : waiting) {
        if (job->transfer == transfer)
            Finished(*job);
        else
            kept.push_back(job);
    }
    waiting.swap(kept);
    for (auto i = outcomeTransfers.begin(); i != outcomeTransfers.end();) {
        if (i.value() == transfer) {
            outcomes.remove(i.key());
            i = outcomeTransfers.erase(i);
        } else {
            ++i;
        }
    }
    // Drops the whole count at once, as the transfer's waiting jobs and outcomes are already gone;
    // only a running copy can remain.
    busy.remove(transfer);
    if (running && running->transfer == transfer) {
        running->dropped = true;
        running->stop->store(true);
        // Counted until it ends.
        busy.insert(transfer, 1);
    }
}

void InboxCopier::Stop()
{
    std::unique_lock<std::mutex> lock(mutex);
    for (const std::shared_ptr<Job>& job : waiting) {
        Finished(*job);
        Less(busy, job->transfer);
    }
    waiting.clear();
    if (running)
        running->stop->store(true);
    // The wait releases the mutex, which Run needs to end.
    changed.wait(lock, [this] { return !threadRuns; });
}

void InboxCopier::Wait()
{
    std::unique_lock<std::mutex> lock(mutex);
    // While held, this can return with jobs still queued.
    changed.wait(lock, [this] { return !threadRuns; });
}

void InboxCopier::HoldForTests(bool hold)
{
    std::lock_guard<std::mutex> lock(mutex);
    held = hold;
    Wake();
}
