#pragma once

// The guard against a second running instance of this user on this
// computer. Its authority is a lock on a file in a folder of this user's
// alone (0700, no link, verified) in his home folder as the password
// database names it, named after this computer (a home shared between
// computers holds one per computer): every start of this user here meets it,
// whatever its environment (another HOME, TMPDIR, XDG_DATA_HOME, none of
// XDG_RUNTIME_DIR), and no other user can open, hold, rename or even list
// it. Every start asks it first. The running instance writes its command
// port there, or that it quits, so a start that met it there learns both.
// Where the home cannot hold it (read-only, full, gone, open to others'
// writes) the user is told once, and the instance takes it as soon as it can.
//
// Beside it lie names in the abstract socket space, made of the user's id
// and the key, which versions before it look for first: the kernel keeps
// one for the process that bound it and lets it go with the process. Anyone
// may bind (and list) any such name, so a name counts only while a process
// of this user holds it; one that another user took is passed by for the
// next, at once (the kernel tells whose a name is even when its queue is
// full). The running instance answers at the first free one with its
// command port (or that it quits), from a thread of its own. An instance
// that could take no fixed name, or lost a lock file, takes them again while
// it runs (KeepLocks).
//
// Beside them, for instances and starts of versions that know no such
// name, lie locks on files. The first is in the user's data folder, named
// after this computer: every start asks it after the names, and the
// instance holds it for its whole run; no other user can reach it, and no
// cleaner of temporary folders removes it. Beside it, locks in folders of
// this user's alone (0700, no link, verified) under $XDG_RUNTIME_DIR and the
// temporary folders are held and asked too: instances and starts of earlier
// versions may look only there, and they stand in where the data folder can
// hold no lock. A lock file that is not this user's private file is replaced
// whole, never used. Where the data folder cannot hold its lock, the
// instance says so once and takes it as soon as it can (KeepDataFolderLock).
//
// A small shared-memory segment stands beside the locks, for instances of
// older versions. Where this guard holds its locks, a segment counts only
// with the version before's lock held beside it (any process of this user
// may hold one at that kernel key); another user's never counts. For second
// starts of the version before, the data folder's lock under its old name is
// held too, but never counted: on a shared home it is seen from every
// computer.
//
// The running instance publishes the port its command server listens on, in
// its lock files and in the segment (when the segment is its own), for a
// second start to hand its work to when the usual port is another user's. A
// segment left behind by an instance that died is cleared when no living
// process holds it; a lock goes with its process. The key is per user
// unless DROVANA_INSTANCE_KEY names another; the lock files are named after
// it. Owned by main for the whole run.

#include <QDebug>
#include <QDir>
#include <QSharedMemory>
#include <QString>
#include <QStringList>
#include <atomic>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

class SingleInstance
{
public:
    enum Result { OnlyInstance, AnotherInstanceRuns };

    // runtimeFolders: folders of this computer under which this user's own
    // folder for the lock is made.
    // home: the folder in which this user's private folder for the first
    // lock lies (none: no such lock).
    explicit SingleInstance(const QString& key = DefaultKey(), const QString& lockFolder = DefaultLockFolder(),
                            const QStringList& runtimeFolders = DefaultRuntimeFolders(),
                            const QString& home = DefaultHome());
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    Result Acquire();
    static QString DefaultKey();
    // The user's data folder.
    static QString DefaultLockFolder();
    // $XDG_RUNTIME_DIR when set, the temporary folder and /tmp.
    static QStringList DefaultRuntimeFolders();
    // This user's home folder in the password database (HOME without one).
    static QString DefaultHome();
    // The name of the lock file in the data folder: one per computer, as a
    // home may be shared between computers.
    static QString DataLockFileName(const QString& key);

    // The holder's command port, for a second start (0: none listens).
    void PublishCommandPort(quint16 port);
    // From now on a start is told that this instance ends: it takes no more
    // work, and the start waits to run in its place.
    void PublishQuitting();
    // What the holder published; 0 when nothing was, or the holder is of a
    // version that publishes nothing (its segment is one byte).
    quint16 PublishedCommandPort();
    // The holder said that it ends (asked afresh).
    bool RunningInstanceQuits();

    // What a start that met a running instance finds when it looks again.
    enum class Holder {
        Answers,     // it told its port (at its name, or in its home lock)
        Quitting,    // it said that it ends
        Stopped,     // its process is stopped (a signal, a debugger)
        Gone,        // it has ended: the lock may be free
        OutOfReach,  // it runs in another network namespace
        Starting,    // it tells no port yet: at its name, or by its home lock
        Silent,      // it holds its name but answers nothing there
        Unknown,     // only its lock files tell of it (another version)
    };
    Holder LookAtHolder();
    // Whether the running instance was met at its name in the abstract
    // socket space, where only this program answers (else by its locks).
    bool MetAtItsName() const { return !m_RunningName.isEmpty(); }
    // The running instance's process as seen from here; 0 when not known.
    qint64 RunningProcess();

    // Takes the data folder's lock when this instance holds none there (it
    // could not be had, or its file was removed): called now and then for
    // the whole run. Said once while it cannot be had; true while held.
    bool KeepDataFolderLock();
    // Takes what of its guard this instance lacks: the lock in the home
    // folder (said once while it cannot be had), a fixed name in the
    // abstract socket space (every one may have been another user's when it
    // started, and one may have been let go since), the data folder's lock
    // (its folder made again while no fixed name is held, as that lock is
    // then all a start in another environment meets) and the runtime
    // folders' (a cleaner of temporary folders may have removed them).
    // Called now and then for the whole run; the user is told once while no
    // fixed name can be had. True when a fixed name and the data folder's
    // lock are held.
    bool KeepLocks();
    // Whether this instance holds a fixed name in the abstract socket space.
    bool HoldsAName() const { return m_Socket >= 0; }
    // This user's names for the lock in the abstract socket space, the
    // first at index 0: made of his id, which anyone may take first.
    static QByteArray SocketName(const QString& key, int index);
    // Where the lock in the home folder lies; empty without a home.
    QString HomeLockPath() const;

private:
    enum class Lock { Taken, HeldByAnother, Unusable };
    Result Decide();
    Lock TakeLocks();
    Lock TakeSocketLock();
    Lock TakeHomeLock();
    // Takes the home folder's lock again where it is not held (it could not
    // be had, or its folder was removed); said once while it cannot be had.
    bool KeepHomeLock();
    void SayNoHomeLock();
    // What the holder of the name answers: its port line, or empty;
    // `gone` when nobody holds the name any longer.
    QByteArray AskHolder(bool* gone = nullptr) const;
    // What the running instance tells of itself where this start met it:
    // at its name, or in its lock in the home folder (its port line, that it
    // quits, or nothing yet); `gone` when it holds neither any longer.
    QByteArray HolderWord(bool* gone = nullptr) const;
    // Binds a free name of this user's and answers there.
    bool TakeAFreeName();
    // Takes again the runtime folders' locks that are no longer at their names.
    void KeepRuntimeLocks();
    void ServeHolderAnswers();
    void StopServing();
    // Another process holds the version before's lock in the data folder.
    bool LockOfVersionBeforeIsHeld() const;
    Lock TakeDataFolderLock();
    Lock TakeRuntimeLocks(const QString& runtimeFolder);
    Lock TakeLockIn(int folder, const QString& folderPath, const QString& name);
    void ReleaseLocks();
    // The data folder's lock under the name the version before used, held
    // for its second starts (its port in it too); today's starts never count it.
    void HoldLockOfVersionBefore();
    static quint16 PortInLockFile(const QString& path);
    // What a lock file of this user's that a process holds says; `held`
    // whether one does.
    static QByteArray TextOfHeldLock(const QString& path, bool* held = nullptr);
    void WritePortLine(int fd);
    void WriteLine(int fd, const QByteArray& line);
    // Warnings of a retry that has said its problem once go nowhere.
    QDebug Warn();
    quint16 PortInLockFiles() const;
    quint16 PortInSegment();
    // Made, and still held, by this user; another user's may not count.
    bool SegmentIsThisUsers() const;

    std::unique_ptr<QSharedMemory> m_Segment;
    QString m_Key;
    QString m_DataFolder;
    QStringList m_RuntimeFolders;
    // Those where this instance held a lock when it started.
    QStringList m_RuntimeLocked;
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
    // The fixed name held in the abstract socket space (listening), and the
    // name at which the running instance answered (empty: none found).
    int m_Socket = -1;
    QByteArray m_RunningName;
    // The home folder, its lock file while held, why it could not be had,
    // and whether that was said.
    QString m_Home;
    QString m_HomeLockPath;
    QString m_HomeLockProblem;
    bool m_HomeLockMissingSaid = false;
    // The running instance's process where a name or /proc/locks told it,
    // with its start time (a pid may be taken again).
    qint64 m_RunningPid = 0;
    quint64 m_RunningStart = 0;
    // This guard decided that its process is the instance.
    bool m_Holding = false;
    bool m_NoNameSaid = false;
    // What a start is answered at that name: the port, or -1 once quitting.
    std::atomic<int> m_Answer{0};
    std::thread m_Answering;
    int m_StopAnswering[2] = {-1, -1};
    // The data folder's lock file while held, and whether its absence was said.
    QString m_DataLockPath;
    bool m_DataLockMissingSaid = false;
    bool m_Quiet = false;
    QString m_Unsaid;
    QByteArray m_PortLine;
    // Whether the segment decided this start (no lock of a holder was found).
    bool m_SegmentDecided = false;
    // The lock file the running instance holds, with its port; empty when
    // no lock of it was found.
    QString m_RunningLockPath;
};
