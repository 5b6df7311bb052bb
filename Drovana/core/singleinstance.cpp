#include "singleinstance.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QtEndian>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// Byte 0 is the guard's own; the command port follows, in network order.
constexpr int kPortOffset = 1;
constexpr int kSegmentSize = kPortOffset + int(sizeof(quint16));

// The lock file's name: the key, kept to characters every file system takes.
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

}  // namespace

SingleInstance::SingleInstance(const QString& key, const QString& lockFolder)
    : m_Segment(std::make_unique<QSharedMemory>(key)),
      m_LockPath(lockFolder.isEmpty() ? QString() : lockFolder + "/" + LockFileName(key))
{
}

// Destroying the segment object detaches it, so the next start can create
// it; closing the lock file lets the lock go. The segment goes first: a
// start that takes the lock then finds no segment of this instance.
SingleInstance::~SingleInstance()
{
    m_Segment.reset();
    ReleaseLock();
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

SingleInstance::Result SingleInstance::Acquire()
{
    const Lock lock = TakeLock();
    if (lock == Lock::HeldByAnother) {
        // The segment is left alone: the holder may be about to make it.
        qDebug() << "Single Instance lock held by the running instance";
        m_RunningHoldsLock = true;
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
        ReleaseLock();
        return AnotherInstanceRuns;
    }
    if (m_Segment->error() == QSharedMemory::PermissionDenied) {
        qWarning() << "Single Instance create 2 Permission Denied!!!";
        return OnlyInstance;
    }
    qDebug() << "Single Instance create 2 FAILED";
    return AnotherInstanceRuns;
}

SingleInstance::Lock SingleInstance::TakeLock()
{
    if (m_LockPath.isEmpty())
        return Lock::Unusable;
    QDir().mkpath(QFileInfo(m_LockPath).absolutePath());
    const QByteArray path = QFile::encodeName(m_LockPath);
    int fd = -1;
    // A file there that is not this user's (or a link) was not made by this
    // program: it is put aside once, which the owner of the folder may do.
    for (int attempt = 0; attempt < 2 && fd < 0; ++attempt) {
        fd = ::open(path.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0 && !OwnFile(fd)) {
            ::close(fd);
            fd = -1;
            errno = EPERM;
        }
        if (fd < 0 && (errno == EPERM || errno == ELOOP) && attempt == 0 && ::unlink(path.constData()) != 0)
            break;
    }
    if (fd < 0) {
        qWarning() << "Single Instance: no lock at" << m_LockPath << ":" << ::strerror(errno);
        return Lock::Unusable;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK)
            return Lock::HeldByAnother;
        qWarning() << "Single Instance: no lock at" << m_LockPath << ":" << ::strerror(error);
        return Lock::Unusable;
    }
    // Whatever an instance that ended left there is no port of this one.
    if (::ftruncate(fd, 0) != 0)
        qWarning() << "Single Instance: the lock file could not be cleared:" << ::strerror(errno);
    m_LockFile = fd;
    return Lock::Taken;
}

void SingleInstance::ReleaseLock()
{
    if (m_LockFile >= 0)
        ::close(m_LockFile);
    m_LockFile = -1;
}

void SingleInstance::PublishCommandPort(quint16 port)
{
    // One write of a whole line: a reader takes only a line that ends.
    if (m_LockFile >= 0) {
        const QByteArray line = QByteArray::number(port) + "\n";
        if (::ftruncate(m_LockFile, 0) != 0 ||
            ::pwrite(m_LockFile, line.constData(), size_t(line.size()), 0) != line.size())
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
    return m_RunningHoldsLock ? PortInLockFile() : PortInSegment();
}

quint16 SingleInstance::PortInLockFile() const
{
    const int fd = ::open(QFile::encodeName(m_LockPath).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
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
