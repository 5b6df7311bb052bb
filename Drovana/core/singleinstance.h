#pragma once

// The guard against a second running instance of this user. Its authority
// is a lock on a file in the user's data folder, which only this user can
// hold; a small shared-memory segment whose existence counts stands beside
// it, for instances and second starts of older versions and where no lock
// can be had. The running instance publishes the port its command server
// listens on, in the lock file and in the segment (when the segment is its
// own), for a second start to hand its work to when the usual port is
// another user's. A segment left behind by an instance that died is cleared
// when no living process holds it; a lock goes with its process. The key is
// per user unless DROVANA_INSTANCE_KEY names another; the lock file is named
// after it. Owned by main for the whole run.

#include <QSharedMemory>
#include <QString>
#include <memory>

class SingleInstance
{
public:
    enum Result { OnlyInstance, AnotherInstanceRuns };

    explicit SingleInstance(const QString& key = DefaultKey(), const QString& lockFolder = DefaultLockFolder());
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    Result Acquire();
    static QString DefaultKey();
    // The user's data folder.
    static QString DefaultLockFolder();

    // The holder's command port, for a second start (0: none listens).
    void PublishCommandPort(quint16 port);
    // What the holder published; 0 when nothing was, or the holder is of a
    // version that publishes nothing (its segment is one byte).
    quint16 PublishedCommandPort();

private:
    enum class Lock { Taken, HeldByAnother, Unusable };
    Lock TakeLock();
    void ReleaseLock();
    quint16 PortInLockFile() const;
    quint16 PortInSegment();
    // Made, and still held, by this user; another user's may not count.
    bool SegmentIsThisUsers() const;

    std::unique_ptr<QSharedMemory> m_Segment;
    QString m_LockPath;
    int m_LockFile = -1;
    // The running instance holds the lock: its port is in the lock file.
    bool m_RunningHoldsLock = false;
};
