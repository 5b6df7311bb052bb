#pragma once

// Another user of this computer (nobody), for the single-instance tests: what
// he may find or leave where this user's data folder keeps the lock, and a
// process of his that holds this user's instance key first. Needs root.

#include <QByteArray>
#include <QString>
#include <sys/types.h>

// What another user may find, or leave, where this user's data folder keeps
// the lock: a start under sudo leaves root's 0600 file, a restore a file of
// nobody or one of this user that others may read; a folder at its name; a
// data folder this user may not write.
enum class LockState { None, RootsPrivateFile, NobodysReadableFile, OwnReadableFile, FolderAtItsName, ReadOnlyFolder };

// Puts the state at that name in `data`; `user` is this user. False when it
// could not.
bool PlantLockState(LockState state, const QString& data, const QString& name, uid_t user);

// Another user (nobody) who holds this user's segment key, from a child
// process, until this ends; he also locks the file at `lockFile` where one is
// given and he can open it. With `tmp`, the child's TMPDIR, where the key's
// files are. The segment's key comes from its key file's inode (ftok), where a
// segment an earlier run left behind may already sit: Holds() then fails,
// and the caller takes another key.
class Squatter
{
public:
    explicit Squatter(const QString& key, const QByteArray& lockFile = {}, const QString& tmp = {});
    ~Squatter() { Stop(); }
    Squatter(const Squatter&) = delete;
    Squatter& operator=(const Squatter&) = delete;

    bool Holds() const { return m_Holds; }
    bool LockedTheFile() const { return m_Said == 'l'; }
    // Lets go; true when the child ended well.
    bool Stop();
    // 2: could not become nobody, 3: could not make the segment.
    int ExitCode()
    {
        Stop();
        return m_Exit;
    }

private:
    pid_t m_Child = -1;
    int m_Hold[2] = {-1, -1};
    bool m_Holds = false;
    char m_Said = 0;
    int m_Exit = -1;
};
