/*
 * Builds one temporary folder tree for the test process, points the environment at it and reads
 * back what the fake xdg-open logged there. Prepare stores the folder behind Folder(); Root and
 * XdgOpenCalls find it through that pointer, so they need Prepare to have run first. OtherUserId
 * stands apart and needs no preparation.
 */
#include "testenvironment.h"

#include <pwd.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

namespace {

QTemporaryDir*& Folder()
{
    static QTemporaryDir* folder = nullptr;
    return folder;
}

void Set(const char* name, const QString& value)
{
    qputenv(name, QFile::encodeName(value));
}

}  // namespace

void TestEnvironment::Prepare()
{
    // A second call changes nothing, so PATH does not get the bin folder twice.
    if (Folder() != nullptr)
        return;
    // Freed by the process's end; QTemporaryDir removes the folder then.
    static QTemporaryDir folder(QDir::tempPath() + "/drovana-app-test-XXXXXX");
    Folder() = &folder;
    const QString root = folder.path();
    for (const char* sub : {"home", "config", "data", "cache", "runtime", "tmp", "bin"})
        QDir(root).mkpath(sub);
    // The XDG rules want the runtime folder open to its owner alone, mode 0700.
    QFile::setPermissions(root + "/runtime", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    Set("HOME", root + "/home");
    Set("XDG_CONFIG_HOME", root + "/config");
    Set("XDG_DATA_HOME", root + "/data");
    Set("XDG_CACHE_HOME", root + "/cache");
    Set("XDG_RUNTIME_DIR", root + "/runtime");
    Set("TMPDIR", root + "/tmp");
    Set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + root + "/no-such-bus");

    QFile xdgOpen(root + "/bin/xdg-open");
    xdgOpen.open(QIODevice::WriteOnly);
    // $0 lies in bin, so the log lands one level up, in the root where XdgOpenCalls looks.
    xdgOpen.write("#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"$(dirname \"$0\")/../xdg-open.log\"\n");
    xdgOpen.close();
    xdgOpen.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    Set("PATH", root + "/bin:" + QString::fromLocal8Bit(qgetenv("PATH")));
}

QString TestEnvironment::Root()
{
    return Folder() != nullptr ? Folder()->path() : QString();
}

QStringList TestEnvironment::XdgOpenCalls()
{
    QFile log(Root() + "/xdg-open.log");
    if (!log.open(QIODevice::ReadOnly))
        return {};
    return QString::fromLocal8Bit(log.readAll()).split('\n', Qt::SkipEmptyParts);
}

uid_t TestEnvironment::OtherUserId()
{
    // 61000-64499: below nobody (65534) and above the ids Debian hands out.
    static const uid_t id = [] {
        // Process 7200 starts at 61000 + 200 = 61200.
        uid_t candidate = static_cast<uid_t>(61000 + ::getpid() % 3500);
        // Steps past ids that have an account; after 64499 the remainder is 0 and the search goes
        // on at 61000.
        while (::getpwuid(candidate) != nullptr)
            candidate = static_cast<uid_t>(61000 + (candidate - 61000 + 1) % 3500);
        return candidate;
    }();
    return id;
}
