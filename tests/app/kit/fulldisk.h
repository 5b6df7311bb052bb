#pragma once

// A small filesystem of its own (tmpfs) mounted over a folder while the
// object lives, that a test fills to the last byte and frees again: what a
// full disk does to a write, without filling the machine's disk. Mounting
// needs the right to (root): Mounted() says whether it is there, and a test
// skips without it. What the folder held is hidden while the mount lasts.

#include <QString>

class FullDisk
{
public:
    // `inodes`, when set, bounds the files and folders it can hold (a disk
    // out of inodes refuses a new file whatever room it has).
    explicit FullDisk(const QString& folder, qint64 bytes = 512 * 1024, qint64 inodes = 0);
    ~FullDisk();
    FullDisk(const FullDisk&) = delete;
    FullDisk& operator=(const FullDisk&) = delete;

    bool Mounted() const { return m_Mounted; }
    // Writes a filler file until not one more byte fits; whether it is full.
    bool Fill();
    // Removes the filler: room again.
    void Free();

private:
    QString m_Folder;
    bool m_Mounted = false;
};
