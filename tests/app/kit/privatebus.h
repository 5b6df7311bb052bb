#pragma once

// A session bus of the test's own (dbus-daemon on a socket in the test's
// folder), made the process's session bus before first use, a fake
// org.freedesktop.FileManager1 served from a thread of its own so that the
// application's blocking calls get their answers, and a fake logind that
// sends the power signals.

#include <QDBusConnection>
#include <QObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QStringList>
#include <QThread>
#include <mutex>

class FakeFileManager : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
public:
    QStringList Shown();

public slots:
    void ShowItems(const QStringList& uris, const QString& startupId);

private:
    std::mutex m_Mutex;
    QStringList m_Shown;
};

class PrivateBus
{
public:
    PrivateBus();
    ~PrivateBus();
    bool Started() const { return !m_Address.isEmpty(); }
    QString Address() const { return m_Address; }
    // Serves the fake file manager; false when the name could not be taken.
    bool ServeFileManager();
    FakeFileManager* FileManager() { return &m_FileManager; }

private:
    // The bus's socket lies in a private folder of its own with a short
    // path: a socket's address holds about 100 bytes, less than a long
    // TMPDIR leaves.
    QTemporaryDir m_Folder{"/tmp/drovana-bus-XXXXXX"};
    QProcess m_Daemon;
    QString m_Address;
    QThread m_Thread;
    FakeFileManager m_FileManager;
};

// logind as a watcher of its power signals sees it: the name
// org.freedesktop.login1 owned on the bus at that address, and its manager's
// signals sent from there.
class FakeLogind
{
public:
    explicit FakeLogind(const QString& address);
    ~FakeLogind();
    bool Started() const { return m_Started; }
    // PrepareForSleep or PrepareForShutdown with its argument.
    bool Send(const char* signal, bool value);

private:
    bool m_Started = false;
};
