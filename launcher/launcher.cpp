#include "launcher.h"

#include "desktopentry.h"

#include <cstdio>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QUrl>

namespace
{
const QString kDefaultApplicationPath = QStringLiteral("/opt/Drovana.app");
const QString kApplicationBundleName = QStringLiteral("Drovana.app");
const QString kBackgroundArgument = QStringLiteral("/background");
// Where the application lies inside its tree.
const QString kExecutableInTree = QStringLiteral("/bin/Drovana");
const QString kNull = QStringLiteral("(null)");

// One line on stderr, written at once so that lines of two processes sharing
// the stream do not interleave.
void Log(const QString& line)
{
    const QByteArray text = line.toUtf8() + '\n';
    std::fwrite(text.constData(), 1, static_cast<size_t>(text.size()), stderr);
    std::fflush(stderr);
}

// Starts program detached, by its absolute path only: a relative name would be
// looked up on PATH, which is not the program the tree holds.
bool StartDetached(const QString& program, const QStringList& arguments, qint64* pid,
                   QString* error)
{
    if (!QDir::isAbsolutePath(program)) {
        *error = QStringLiteral("not an absolute path: %1").arg(program);
        return false;
    }
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    if (!process.startDetached(pid)) {
        *error = process.errorString();
        return false;
    }
    return true;
}

// The application inside the tree at treePath; empty unless treePath is absolute.
QString ExecutableOf(const QString& treePath)
{
    if (!QDir::isAbsolutePath(treePath))
        return QString();
    return treePath + kExecutableInTree;
}

QString FromUtf8(const char* text)
{
    return text ? QString::fromUtf8(text) : QString();
}

// The log line of a launch with "/background": the running process or "(null)",
// the error or "(null)".
void LogBackgroundLaunch(const char* caller, const QString& url, bool started, qint64 pid,
                         const QString& error)
{
    Log(QStringLiteral("<%1> URL:%2  Result:%3  Error:%4")
            .arg(QString::fromLatin1(caller), url, started ? QString::number(pid) : kNull,
                 started ? kNull : error));
}
} // namespace

Launcher::~Launcher() = default;

QString Launcher::ApplicationPath(const QString& executablePath)
{
    const qsizetype index = executablePath.indexOf(kApplicationBundleName, 0, Qt::CaseSensitive);
    if (index < 0)
        return kDefaultApplicationPath;
    return executablePath.left(index) + kApplicationBundleName;
}

bool Launcher::Launch1(const char* path)
{
    const QString treePath = FromUtf8(path);
    qint64 pid = 0;
    QString error;
    const bool started = StartDetached(ExecutableOf(treePath), {kBackgroundArgument}, &pid, &error);
    LogBackgroundLaunch("Launcher::Launch1", QUrl::fromLocalFile(treePath + QLatin1Char('/')).toString(),
                        started, pid, error);
    return started;
}

bool Launcher::Launch2(const char* path)
{
    const QString treePath = FromUtf8(path);
    qint64 pid = 0;
    QString error;
    const bool started = StartDetached(ExecutableOf(treePath), {}, &pid, &error);
    Log(QStringLiteral("<Launcher::Launch2> File:%1 Result:%2").arg(treePath, started ? QStringLiteral("1") : QStringLiteral("0")));
    return started;
}

bool Launcher::Launch11(const char* desktopId)
{
    const QString id = FromUtf8(desktopId);
    QString file;
    // A desktop file id names a file in the applications folders, never a path.
    if (!id.isEmpty() && !id.contains(QLatin1Char('/')))
        file = QStandardPaths::locate(QStandardPaths::ApplicationsLocation, id + QStringLiteral(".desktop"));

    qint64 pid = 0;
    QString error;
    QStringList exec;
    bool started = false;
    if (file.isEmpty())
        error = QStringLiteral("no desktop file for %1").arg(id);
    else if (!DesktopEntry::ReadExec(file, &exec))
        error = QStringLiteral("no valid Exec line in %1").arg(file);
    else if (!QDir::isAbsolutePath(exec.first()))
        error = QStringLiteral("Exec program is not an absolute path: %1").arg(exec.first());
    else
        started = StartDetached(exec.first(), {kBackgroundArgument}, &pid, &error);
    LogBackgroundLaunch("Launcher::Launch11",
                        file.isEmpty() ? kNull : QUrl::fromLocalFile(file).toString(), started, pid,
                        error);
    return started;
}

bool Launcher::Launch(const QString& path, const QString& argument)
{
    Log(QStringLiteral("Launcher::Launch"));
    const QString url = QUrl::fromLocalFile(path).toString();
    const QString program = ExecutableOf(path);
    if (program.isEmpty() || !QFileInfo(program).isFile()) {
        Log(QStringLiteral("Launcher::Launch Couldn't get FSRef for: %1").arg(url));
        return false;
    }
    qint64 pid = 0;
    QString error;
    const bool started = StartDetached(program, {argument}, &pid, &error);
    Log(QStringLiteral("Launcher::Launch :%1 Status: %2").arg(url, started ? QStringLiteral("0") : QStringLiteral("-1")));
    return started;
}

void Launcher::LaunchApp()
{
    Launch(ApplicationPath(QCoreApplication::applicationFilePath()), kBackgroundArgument);
    QCoreApplication::quit();
}
