/*
 * Plants what a start may meet at the lock's name, and runs a child as nobody that takes the
 * segment. The child sends one byte once it holds the segment, then waits on the second pipe.
 * Stop() closes that pipe, reaps the child and keeps its exit code, so that a second call gives
 * the same answer.
 */
#include "squatter.h"

#include <QFile>
#include <QSharedMemory>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

bool PlantLockState(LockState state, const QString& data, const QString& name, uid_t user)
{
    const QByteArray lock = QFile::encodeName(data + "/" + name);
    auto file = [&](uid_t owner, mode_t mode) {
        const int fd = ::open(lock.constData(), O_WRONLY | O_CREAT | O_TRUNC, mode);
        const bool written = fd >= 0 && ::write(fd, "4242\n", 5) == 5;
        ::close(fd);
        // The umask may have cut the mode given to open, and a file already there keeps its old
        // one, so the mode is set again.
        return written && ::chown(lock.constData(), owner, owner) == 0 && ::chmod(lock.constData(), mode) == 0;
    };
    switch (state) {
    case LockState::None:
        return true;
    case LockState::RootsPrivateFile:
        return file(0, 0600);
    case LockState::NobodysReadableFile: {
        const passwd* nobody = ::getpwnam("nobody");
        return nobody && file(nobody->pw_uid, 0644);
    }
    case LockState::OwnReadableFile:
        return file(user, 0644);
    case LockState::FolderAtItsName:
        return ::mkdir(lock.constData(), 0755) == 0 && ::chown(lock.constData(), user, user) == 0;
    case LockState::ReadOnlyFolder:
        return ::chmod(QFile::encodeName(data).constData(), 0555) == 0;
    }
    return false;
}

Squatter::Squatter(const QString& key, const QByteArray& lockFile, const QString& tmp)
{
    const passwd* nobody = ::getpwnam("nobody");
    int ready[2];
    if (!nobody || ::pipe(m_Hold) != 0 || ::pipe(ready) != 0)
        return;
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nobody->pw_gid;
    m_Child = ::fork();
    if (m_Child == 0) {
        ::close(m_Hold[1]);
        if (::setgid(gid) != 0 || ::setuid(uid) != 0)
            ::_exit(2);
        if (!tmp.isEmpty())
            qputenv("TMPDIR", QFile::encodeName(tmp));
        {
            // Ends before _exit, which runs no destructors: the segment
            // and its semaphore go, or they would stay in the system.
            QSharedMemory segment(key);
            if (!segment.create(3))
                ::_exit(3);
            // flock needs no more than reading.
            const int lock = lockFile.isEmpty() ? -1 : ::open(lockFile.constData(), O_RDONLY);
            // 'l' says that segment and lock are both held, 's' the segment alone; a lock held
            // elsewhere is not waited for.
            const char said = lock >= 0 && ::flock(lock, LOCK_EX | LOCK_NB) == 0 ? 'l' : 's';
            (void)!::write(ready[1], &said, 1);
            // Returns at end of file, once no process has the write end open; the child closed its
            // own copy for that.
            char byte = 0;
            (void)!::read(m_Hold[0], &byte, 1);
        }
        ::_exit(0);
    }
    ::close(m_Hold[0]);
    ::close(ready[1]);
    // A child that exits early leaves the pipe at end of file: read gives 0 and Holds() is false.
    m_Holds = m_Child > 0 && ::read(ready[0], &m_Said, 1) == 1;
    ::close(ready[0]);
}

bool Squatter::Stop()
{
    if (m_Child > 0) {
        ::close(m_Hold[1]);
        int status = 0;
        m_Exit = ::waitpid(m_Child, &status, 0) == m_Child && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        m_Child = -1;
    }
    return m_Exit == 0;
}
