#include "fulldisk.h"

#include <QDir>
#include <QFile>
#include <cerrno>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

namespace
{
const char* const kFiller = "/.filler";

// Appends the chunk until the disk refuses it; whether it refused for lack
// of room.
bool WriteUntilFull(int fd, const QByteArray& chunk)
{
    for (;;) {
        const ssize_t written = ::write(fd, chunk.constData(), size_t(chunk.size()));
        if (written < 0)
            return errno == ENOSPC;
        if (written < chunk.size())
            continue;  // the rest of the room taken: the next write says so
    }
}
}  // namespace

FullDisk::FullDisk(const QString& folder, qint64 bytes, qint64 inodes) : m_Folder(QDir::cleanPath(folder))
{
    QDir().mkpath(m_Folder);
    QByteArray options = "size=" + QByteArray::number(bytes) + ",mode=0700";
    if (inodes > 0)
        options += ",nr_inodes=" + QByteArray::number(inodes);
    m_Mounted = ::mount("tmpfs", QFile::encodeName(m_Folder).constData(), "tmpfs", 0, options.constData()) == 0;
}

FullDisk::~FullDisk()
{
    if (m_Mounted)
        ::umount2(QFile::encodeName(m_Folder).constData(), MNT_DETACH);
}

bool FullDisk::Fill()
{
    const int fd = ::open(QFile::encodeName(m_Folder + kFiller).constData(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd < 0)
        return false;
    // Pages first, then single bytes into what the last page leaves.
    const bool full = WriteUntilFull(fd, QByteArray(64 * 1024, 'f')) && WriteUntilFull(fd, QByteArray(1, 'f'));
    ::close(fd);
    return full;
}

void FullDisk::Free()
{
    QFile::remove(m_Folder + kFiller);
}
