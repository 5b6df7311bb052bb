#pragma once

// The guard against a second running instance of this user on this
// computer. Its authority is a lock on a file in the user's data folder,
// named after this computer (a home shared between computers holds one per
// computer): every start asks it first, whatever its environment, and the
// instance holds it for its whole run; no other user can reach it, and no
// cleaner of temporary folders removes it. Beside it, locks in folders of
// this user's alone (0700, no link, verified) under $XDG_RUNTIME_DIR and the
// temporary folders are held and asked too: instances and starts of earlier
// versions may look only there, and they stand in where the data folder can
// hold no lock. A lock file that is not this user's private file is replaced
// whole, never used.
//
// A small shared-memory segment whose existence counts stands beside the
// locks, for instances of older versions and where no lock can be had;
// another user's segment never counts. For second starts of the version
// before, the data folder's lock under its old name is held too, but never
// counted: on a shared home it is seen from every computer.
//
// The running instance publishes the port its command server listens on, in
// its lock files and in the segment (when the segment is its own), for a
// second start to hand its work to when the usual port is another user's. A
// segment left behind by an instance that died is cleared when no living
// process holds it; a lock goes with its process. The key is per user
// unless DROVANA_INSTANCE_KEY names another; the lock files are named after
// it. Owned by main for the whole run.

#include <QSharedMemory>
#include <QString>
#include <QStringList>
#include <memory>
#include <utility>
#include <vector>

class SingleInstance
{
public:
    enum Result { OnlyInstance, AnotherInstanceRuns };

    // runtimeFolders: folders of this computer under which this user's own
    // folder for the lock is made.
    explicit SingleInstance(const QString& key = DefaultKey(), const QString& lockFolder = DefaultLockFolder(),
                            const QStringList& runtimeFolders = DefaultRuntimeFolders());
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    Result Acquire();
    static QString DefaultKey();
    // The user's data folder.
    static QString DefaultLockFolder();
    // $XDG_RUNTIME_DIR when set, the temporary folder and /tmp.
    static QStringList DefaultRuntimeFolders();
    // The name of the lock file in the data folder: one per computer, as a
    // home may be shared between computers.
    static QString DataLockFileName(const QString& key);

    // The holder's command port, for a second start (0: none listens).
    void PublishCommandPort(quint16 port);
    // What the holder published; 0 when nothing was, or the holder is of a
    // version that publishes nothing (its segment is one byte).
    quint16 PublishedCommandPort();

private:
    enum class Lock { Taken, HeldByAnother, Unusable };
    Result Decide();
    Lock TakeLocks();
    Lock TakeDataFolderLock();
    Lock TakeRuntimeLocks(const QString& runtimeFolder);
    Lock TakeLockIn(int folder, const QString& folderPath, const QString& name);
    void ReleaseLocks();
    // The data folder's lock under the name the version before used, held
    // for its second starts (its port in it too); today's starts never count it.
    void HoldLockOfVersionBefore();
    quint16 PortInLockFile() const;
    quint16 PortInSegment();
    // Made, and still held, by this user; another user's may not count.
    bool SegmentIsThisUsers() const;

    std::unique_ptr<QSharedMemory> m_Segment;
    QString m_Key;
    QString m_DataFolder;
    QStringList m_RuntimeFolders;
    struct HeldLock {
        QString path;
        int fd;
    };
    // Open, and locked, while this instance runs.
    std::vector<HeldLock> m_Locks;
    // The lock folders seen in this start, as (device, inode): one reached
    // twice (a link, two names of one folder) is locked once, as a second
    // lock of the same file by this process would be refused.
    std::vector<std::pair<quint64, quint64>> m_LockFolders;
    int m_LockOfVersionBefore = -1;
    // The lock file the running instance holds, with its port; empty when
    // no lock of it was found.
    QString m_RunningLockPath;
};
