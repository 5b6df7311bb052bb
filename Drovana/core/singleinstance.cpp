#include "singleinstance.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QSysInfo>
#include <QtEndian>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include "datafile.h"

namespace
{

// Byte 0 is the guard's own; the command port follows, in network order.
constexpr int kPortOffset = 1;
constexpr int kSegmentSize = kPortOffset + int(sizeof(quint16));
// Names of this user's lock folder under a runtime folder that other users
// may write (the temporary folder): one of them may have made a folder at the
// first name, and the next is taken.
constexpr int kPrivateFolderNames = 4;

// A lock file's name: the key, kept to characters every file system takes.
QString LockFileName(const QString& key)
{
    QString name;
    for (const QChar c : key)
        name += (c.isLetterOrNumber() && c.unicode() < 128) || c == '-' || c == '_' || c == '.' ? c : QChar('_');
    return name + ".lock";
}

// A regular file of this user that nobody else may write.
bool OwnFile(int fd)
{
    struct stat info {};
    return ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid() &&
           (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// A regular file of this user that nobody else may even open: flock needs no
// more than reading, so a file others may read is one they may lock.
bool PrivateFile(int fd)
{
    struct stat info {};
    return ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid() &&
           (info.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

// The open file is the one at that name (not one put aside meanwhile).
bool IsAtName(int folder, const QByteArray& name, int fd)
{
    struct stat atName {};
    struct stat open {};
    return ::fstatat(folder, name.constData(), &atName, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &open) == 0 &&
           atName.st_dev == open.st_dev && atName.st_ino == open.st_ino;
}

// Puts a new private file at the name, in one step, in place of whatever is
// there: whoever had the old one open keeps only that.
bool ReplaceWithPrivateFile(int folder, const QByteArray& name)
{
    for (int attempt = 0; attempt < 8; ++attempt) {
        const QByteArray fresh = name + "." + QByteArray::number(quint64(::getpid())) + "-" +
                                 QByteArray::number(attempt) + ".new";
        const int fd = ::openat(folder, fresh.constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            return false;
        }
        ::close(fd);
        if (::renameat(folder, fresh.constData(), folder, name.constData()) == 0)
            return true;
        const int error = errno;
        ::unlinkat(folder, fresh.constData(), 0);
        errno = error;
        return false;
    }
    return false;
}

// A folder where this user's lock may lie: one no other user can rename or
// replace what is in it (not writable by others, or sticky as /tmp).
bool SafeParent(int folder)
{
    struct stat info {};
    if (::fstat(folder, &info) != 0 || !S_ISDIR(info.st_mode))
        return false;
    const bool othersMayWrite = (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    return (info.st_uid == ::geteuid() || info.st_uid == 0) && (!othersMayWrite || (info.st_mode & S_ISVTX) != 0);
}

// This user's own folder at the name, no link, made if `make` and absent;
// closed to others if it was not. -1 when it is another user's or cannot be
// had.
int OpenPrivateFolder(int parent, const QByteArray& name, bool make)
{
    if (make && ::mkdirat(parent, name.constData(), 0700) != 0 && errno != EEXIST)
        return -1;
    const int folder = ::openat(parent, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0)
        return -1;
    struct stat info {};
    if (::fstat(folder, &info) != 0 || info.st_uid != ::geteuid() ||
        ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0 && ::fchmod(folder, 0700) != 0)) {
        ::close(folder);
        return -1;
    }
    return folder;
}

}  // namespace

SingleInstance::SingleInstance(const QString& key, const QString& lockFolder, const QStringList& runtimeFolders)
    : m_Segment(std::make_unique<QSharedMemory>(key)),
      m_Key(key),
      m_DataFolder(lockFolder),
      m_RuntimeFolders(runtimeFolders)
{
}

// Destroying the segment object detaches it, so the next start can create
// it; closing the lock files lets the locks go. The segment goes first: a
// start that takes the locks then finds no segment of this instance.
SingleInstance::~SingleInstance()
{
    m_Segment.reset();
    ReleaseLocks();
}

QString SingleInstance::DefaultKey()
{
    const QString fromEnvironment = qEnvironmentVariable("DROVANA_INSTANCE_KEY");
    if (!fromEnvironment.isEmpty())
        return fromEnvironment;
    // One instance per user: another user's running copy is not ours.
    return QString("DrovanaSingleInstance-%1").arg(quint64(::getuid()));
}

QString SingleInstance::DefaultLockFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
}

QStringList SingleInstance::DefaultRuntimeFolders()
{
    // All that exist: a start from a session without the runtime folder
    // (su, cron) or with another TMPDIR still meets the instance in one.
    QStringList folders;
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (QDir::isAbsolutePath(runtime))
        folders << QDir::cleanPath(runtime);
    for (const QString& temporary : {QDir::cleanPath(QDir::tempPath()), QString("/tmp")})
        if (!folders.contains(temporary))
            folders << temporary;
    return folders;
}

QString SingleInstance::DataLockFileName(const QString& key)
{
    QByteArray computer = QSysInfo::machineUniqueId();
    if (computer.isEmpty())
        computer = QSysInfo::machineHostName().toUtf8();
    return LockFileName(key + "-" + QString::fromUtf8(computer));
}

SingleInstance::Result SingleInstance::Acquire()
{
    const Result result = Decide();
    if (result == OnlyInstance)
        HoldLockOfVersionBefore();
    return result;
}

SingleInstance::Result SingleInstance::Decide()
{
    const Lock lock = TakeLocks();
    if (lock == Lock::HeldByAnother) {
        // The segment is left alone: the holder may be about to make it.
        qDebug() << "Single Instance lock held by the running instance";
        return AnotherInstanceRuns;
    }
    if (m_Segment->create(kSegmentSize, QSharedMemory::ReadWrite)) {
        qDebug() << "Single Instance create 1 OK";
        return OnlyInstance;
    }
    qDebug() << "Single Instance create 1 FAILED";
    // Removes the segment of an instance that died, when nobody holds it.
    m_Segment->attach(QSharedMemory::ReadWrite);
    m_Segment->detach();
    if (m_Segment->create(kSegmentSize, QSharedMemory::ReadWrite)) {
        qDebug() << "Single Instance create 2 OK";
        return OnlyInstance;
    }
    if (lock == Lock::Taken) {
        // No instance of this version runs. The segment is held by an older
        // version's instance of this user, or by another user: he may neither
        // keep this user from running nor make him run twice.
        if (!SegmentIsThisUsers()) {
            qWarning() << "Single Instance: the segment" << m_Segment->key()
                       << "is held by another user; this user's lock guards alone";
            return OnlyInstance;
        }
        qDebug() << "Single Instance create 2 FAILED";
        ReleaseLocks();
        return AnotherInstanceRuns;
    }
    if (m_Segment->error() == QSharedMemory::PermissionDenied) {
        qWarning() << "Single Instance create 2 Permission Denied!!!";
        return OnlyInstance;
    }
    qDebug() << "Single Instance create 2 FAILED";
    return AnotherInstanceRuns;
}

SingleInstance::Lock SingleInstance::TakeLocks()
{
    // The data folder's lock comes first and is always asked: every start
    // of this user here meets it, whatever its runtime or temporary folder,
    // and of two starts at once only the one that takes it goes on to the
    // others. The runtime folders' locks are still taken, and asked, for
    // instances and starts that look only there.
    if (TakeDataFolderLock() == Lock::HeldByAnother) {
        ReleaseLocks();
        return Lock::HeldByAnother;
    }
    for (const QString& runtimeFolder : m_RuntimeFolders) {
        if (TakeRuntimeLocks(runtimeFolder) == Lock::HeldByAnother) {
            ReleaseLocks();
            return Lock::HeldByAnother;
        }
    }
    return m_Locks.empty() ? Lock::Unusable : Lock::Taken;
}

SingleInstance::Lock SingleInstance::TakeDataFolderLock()
{
    if (m_DataFolder.isEmpty())
        return Lock::Unusable;
    DataFile::MakePrivateFolder(m_DataFolder);
    const int folder = ::open(QFile::encodeName(m_DataFolder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) {
        qWarning() << "Single Instance: no lock in" << m_DataFolder << ":" << ::strerror(errno);
        return Lock::Unusable;
    }
    const Lock lock = TakeLockIn(folder, m_DataFolder, DataLockFileName(m_Key));
    ::close(folder);
    return lock;
}

// Locks this user's folder under the runtime folder, and every other of
// his there: one made while the first name was another user's may hold the
// running instance's lock.
SingleInstance::Lock SingleInstance::TakeRuntimeLocks(const QString& runtimeFolder)
{
    const int parent = ::open(QFile::encodeName(runtimeFolder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0)
        return Lock::Unusable;
    if (!SafeParent(parent)) {
        qWarning() << "Single Instance: no lock in" << runtimeFolder << ": not this user's, or open to others";
        ::close(parent);
        return Lock::Unusable;
    }
    bool taken = false;
    for (int index = 0; index < kPrivateFolderNames; ++index) {
        QByteArray name = "drovana-" + QByteArray::number(quint64(::geteuid()));
        if (index > 0)
            name += "-" + QByteArray::number(index);
        const int folder = OpenPrivateFolder(parent, name, !taken);
        if (folder < 0)
            continue;
        struct stat info {};
        if (::fstat(folder, &info) != 0 ||
            std::find(m_LockFolders.begin(), m_LockFolders.end(), std::make_pair(quint64(info.st_dev), quint64(info.st_ino))) !=
                m_LockFolders.end()) {
            ::close(folder);
            continue;
        }
        m_LockFolders.emplace_back(quint64(info.st_dev), quint64(info.st_ino));
        const Lock lock = TakeLockIn(folder, runtimeFolder + "/" + QFile::decodeName(name), LockFileName(m_Key));
        ::close(folder);
        if (lock == Lock::HeldByAnother) {
            ::close(parent);
            return lock;
        }
        taken = taken || lock == Lock::Taken;
    }
    ::close(parent);
    return taken ? Lock::Taken : Lock::Unusable;
}

SingleInstance::Lock SingleInstance::TakeLockIn(int folder, const QString& folderPath, const QString& name)
{
    const QByteArray fileName = QFile::encodeName(name);
    const QString path = folderPath + "/" + name;
    for (int attempt = 0; attempt < 4; ++attempt) {
        int fd = ::openat(folder, fileName.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0 && !PrivateFile(fd)) {
            ::close(fd);
            fd = -1;
            errno = EPERM;
        }
        if (fd < 0) {
            // Another user's file (a start under sudo leaves root's), one
            // that others may open, a link: not made by this program for
            // this user. It is replaced, which the folder's owner may do.
            const int error = errno;
            if (error != EACCES && error != EPERM && error != ELOOP) {
                qWarning() << "Single Instance: no lock at" << path << ":" << ::strerror(error);
                return Lock::Unusable;
            }
            if (!ReplaceWithPrivateFile(folder, fileName)) {
                qWarning() << "Single Instance: no lock at" << path << ", not this user's own file:" << ::strerror(errno);
                return Lock::Unusable;
            }
            qWarning() << "Single Instance: replaced" << path << ", which was not this user's own file";
            continue;
        }
        const int locked = ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
        // Another start may have replaced the file between the open and the
        // lock: only the file at the name counts.
        if (!IsAtName(folder, fileName, fd)) {
            ::close(fd);
            continue;
        }
        if (locked != 0) {
            ::close(fd);
            if (locked == EWOULDBLOCK) {
                m_RunningLockPath = path;
                return Lock::HeldByAnother;
            }
            qWarning() << "Single Instance: no lock at" << path << ":" << ::strerror(locked);
            return Lock::Unusable;
        }
        // Whatever an instance that ended left there is no port of this one.
        if (::ftruncate(fd, 0) != 0)
            qWarning() << "Single Instance: the lock file could not be cleared:" << ::strerror(errno);
        m_Locks.push_back({path, fd});
        return Lock::Taken;
    }
    qWarning() << "Single Instance: no lock at" << path << ": it keeps changing";
    return Lock::Unusable;
}

void SingleInstance::ReleaseLocks()
{
    // The file goes first, while it is still locked: a start that opened it
    // meanwhile finds it no longer at its name and makes a new one.
    for (const HeldLock& lock : m_Locks) {
        const QByteArray path = QFile::encodeName(lock.path);
        struct stat atPath {};
        struct stat held {};
        if (::lstat(path.constData(), &atPath) == 0 && ::fstat(lock.fd, &held) == 0 && atPath.st_dev == held.st_dev &&
            atPath.st_ino == held.st_ino)
            ::unlink(path.constData());
        ::close(lock.fd);
    }
    m_Locks.clear();
    m_LockFolders.clear();
    // Kept: that version never removes its file.
    if (m_LockOfVersionBefore >= 0)
        ::close(m_LockOfVersionBefore);
    m_LockOfVersionBefore = -1;
}

void SingleInstance::HoldLockOfVersionBefore()
{
    if (m_DataFolder.isEmpty())
        return;
    // Only a file of this user's that no one else may write, as that version
    // reads it; held by another of its instances (here or on another
    // computer) or otherwise unusable: left alone.
    const QByteArray path = QFile::encodeName(m_DataFolder + "/" + LockFileName(m_Key));
    const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    if (!OwnFile(fd) || ::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::ftruncate(fd, 0) != 0) {
        ::close(fd);
        return;
    }
    m_LockOfVersionBefore = fd;
}

void SingleInstance::PublishCommandPort(quint16 port)
{
    // One write of a whole line: a reader takes only a line that ends.
    const QByteArray line = QByteArray::number(port) + "\n";
    std::vector<int> files;
    for (const HeldLock& lock : m_Locks)
        files.push_back(lock.fd);
    if (m_LockOfVersionBefore >= 0)
        files.push_back(m_LockOfVersionBefore);
    for (const int fd : files) {
        if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, line.constData(), size_t(line.size()), 0) != line.size())
            qWarning() << "Single Instance: the command port could not be published:" << ::strerror(errno);
    }
    // Only a segment this guard made is ours to write.
    if (!m_Segment->isAttached() || m_Segment->size() < kSegmentSize)
        return;
    const quint16 wire = qToBigEndian(port);
    m_Segment->lock();
    std::memcpy(static_cast<char*>(m_Segment->data()) + kPortOffset, &wire, sizeof wire);
    m_Segment->unlock();
}

quint16 SingleInstance::PublishedCommandPort()
{
    return m_RunningLockPath.isEmpty() ? PortInSegment() : PortInLockFile();
}

quint16 SingleInstance::PortInLockFile() const
{
    const int fd = ::open(QFile::encodeName(m_RunningLockPath).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char text[16];
    const ssize_t got = OwnFile(fd) ? ::pread(fd, text, sizeof text, 0) : -1;
    ::close(fd);
    if (got <= 1 || text[got - 1] != '\n')
        return 0;
    bool ok = false;
    const uint port = QByteArray(text, int(got - 1)).toUInt(&ok);
    return ok && port <= 65535 ? quint16(port) : 0;
}

quint16 SingleInstance::PortInSegment()
{
    // Another user could write any port into a segment he made.
    if (!SegmentIsThisUsers())
        return 0;
    QSharedMemory segment(m_Segment->key());
    if (!segment.attach(QSharedMemory::ReadOnly))
        return 0;
    quint16 wire = 0;
    if (segment.size() >= kSegmentSize) {
        segment.lock();
        std::memcpy(&wire, static_cast<const char*>(segment.constData()) + kPortOffset, sizeof wire);
        segment.unlock();
    }
    segment.detach();
    return qFromBigEndian(wire);
}

bool SingleInstance::SegmentIsThisUsers() const
{
    // The segment is a System V one, named through a key file (Qt's native
    // key); the kernel keeps its creator and owner. One that this user may
    // not even read is another user's.
    const key_t key = ::ftok(QFile::encodeName(m_Segment->nativeKey()).constData(), 'Q');
    if (key == -1)
        return false;
    const int id = ::shmget(key, 0, 0);
    shmid_ds info {};
    if (id < 0 || ::shmctl(id, IPC_STAT, &info) != 0)
        return false;
    return info.shm_perm.cuid == ::geteuid() && info.shm_perm.uid == ::geteuid();
}
