#pragma once

// The System V objects behind the single-instance guard of a key, for tests.
// Qt names the guard's segment and its semaphore through key files in the
// temporary folder, and the kernel's key is made from the file's inode
// (its low 16 bits only): a segment or semaphore an earlier run left behind
// (a killed instance leaves both) can sit at the key a fresh key file gets.
// A test that expects a clean start puts the key files in place first, at
// keys nobody holds; every test removes what its instances left.

#include <QString>

// Puts both key files of `key` in `tempFolder` (the TMPDIR of the runs), each
// at a kernel key that holds no segment and no semaphore now. Key files that
// are there already are left as they are. False when a file cannot be made.
bool PrepareInstanceKeyFiles(const QString& tempFolder, const QString& key);

// Removes the segment and the semaphore at the key files' kernel keys, and
// the files, once no process is attached to the segment (a running instance
// keeps it attached): what killed instances leave.
void RemoveInstanceLeftovers(const QString& tempFolder, const QString& key);

// A fresh key, for one case: no other case's or run's.
QString NewInstanceKey();

// A fresh key whose key files are prepared in this process's temporary folder;
// its leftovers are removed when it goes.
class TestInstanceKey
{
public:
    TestInstanceKey();
    ~TestInstanceKey();
    TestInstanceKey(const TestInstanceKey&) = delete;
    TestInstanceKey& operator=(const TestInstanceKey&) = delete;

    operator const QString&() const { return m_Key; }
    const QString& Name() const { return m_Key; }

private:
    QString m_Key;
};
