#include "instancekeyfiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSharedMemory>
#include <QUuid>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

namespace {

// Qt's names for the segment's and its semaphore's key files: one prefix
// each, then the same name made from the key.
const QString kSegmentPrefix = "qipc_sharedmemory_";
const QString kSemaphorePrefix = "qipc_systemsem_";

QString SegmentKeyFile(const QString& tempFolder, const QString& key)
{
    return tempFolder + "/" + QFileInfo(QSharedMemory(key).nativeKey()).fileName();
}

QString SemaphoreKeyFile(const QString& tempFolder, const QString& key)
{
    QString name = QFileInfo(QSharedMemory(key).nativeKey()).fileName();
    if (name.startsWith(kSegmentPrefix))
        name.replace(0, kSegmentPrefix.size(), kSemaphorePrefix);
    return tempFolder + "/" + name;
}

// Qt's project id for both.
key_t KernelKey(const QString& keyFile)
{
    return ::ftok(QFile::encodeName(keyFile).constData(), 'Q');
}

bool KeyIsFree(key_t key)
{
    return key != -1 && ::shmget(key, 0, 0) < 0 && ::semget(key, 0, 0) < 0;
}

// A new file at the name whose inode gives a free kernel key. A file whose
// key is taken stays, under a name of its own, until the folder goes: its
// inode would otherwise come back at once.
bool PlaceKeyFile(const QString& path)
{
    if (QFileInfo::exists(path))
        return true;
    for (int attempt = 0; attempt < 64; ++attempt) {
        const QString candidate = path + QString(".%1-%2").arg(::getpid()).arg(attempt);
        const int fd = ::open(QFile::encodeName(candidate).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
        if (fd < 0)
            return false;
        ::close(fd);
        if (KeyIsFree(KernelKey(candidate)))
            return ::rename(QFile::encodeName(candidate).constData(), QFile::encodeName(path).constData()) == 0;
    }
    return false;
}

// A segment nobody is attached to: a running instance keeps its own attached.
void RemoveSegmentAt(const QString& keyFile)
{
    const key_t key = KernelKey(keyFile);
    const int segment = key == -1 ? -1 : ::shmget(key, 0, 0);
    shmid_ds info {};
    if (segment >= 0 && ::shmctl(segment, IPC_STAT, &info) == 0 && info.shm_nattch == 0)
        ::shmctl(segment, IPC_RMID, nullptr);
}

// A semaphore last used by this process or by one that has ended: another
// run's key file may share the kernel key, and its semaphore stays.
void RemoveSemaphoreAt(const QString& keyFile)
{
    const key_t key = KernelKey(keyFile);
    const int semaphore = key == -1 ? -1 : ::semget(key, 0, 0);
    if (semaphore < 0)
        return;
    const int lastUser = ::semctl(semaphore, 0, GETPID);
    if (lastUser <= 0 || lastUser == ::getpid() || (::kill(lastUser, 0) != 0 && errno == ESRCH))
        ::semctl(semaphore, 0, IPC_RMID);
}

}  // namespace

bool PrepareInstanceKeyFiles(const QString& tempFolder, const QString& key)
{
    QDir().mkpath(tempFolder);
    return PlaceKeyFile(SegmentKeyFile(tempFolder, key)) && PlaceKeyFile(SemaphoreKeyFile(tempFolder, key));
}

void RemoveInstanceLeftovers(const QString& tempFolder, const QString& key)
{
    const QString segmentFile = SegmentKeyFile(tempFolder, key);
    const key_t segmentKey = KernelKey(segmentFile);
    if (segmentKey != -1) {
        // A running instance of the key: nothing is left over yet.
        const int segment = ::shmget(segmentKey, 0, 0);
        shmid_ds info {};
        if (segment >= 0 && ::shmctl(segment, IPC_STAT, &info) == 0 && info.shm_nattch > 0)
            return;
    }
    const QString semaphoreFile = SemaphoreKeyFile(tempFolder, key);
    RemoveSegmentAt(segmentFile);
    RemoveSemaphoreAt(semaphoreFile);
    QFile::remove(segmentFile);
    QFile::remove(semaphoreFile);
}

QString NewInstanceKey()
{
    return "DrovanaTest-" + QUuid::createUuid().toString(QUuid::WithoutBraces);
}

TestInstanceKey::TestInstanceKey() : m_Key(NewInstanceKey())
{
    PrepareInstanceKeyFiles(QDir::tempPath(), m_Key);
}

TestInstanceKey::~TestInstanceKey()
{
    RemoveInstanceLeftovers(QDir::tempPath(), m_Key);
}
