#include "machelper.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDebug>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>
#include <QStorageInfo>
#include <QUrl>

#include "settingsmanager.h"

namespace {

MacHelper::FinderUploadFileCallback sOnFinderUploadFileRecieved = nullptr;

const char kLogindService[] = "org.freedesktop.login1";
const char kLogindPath[] = "/org/freedesktop/login1";
const char kLogindManager[] = "org.freedesktop.login1.Manager";

// The session bus of the file manager's calls. Qt's own session connection
// is made once and stays broken for the process's life when the bus was not
// there at its first use (a start before the session's bus) or went away
// since: this one is made again, at the address the environment names then,
// whenever it is found broken.
QDBusConnection FileManagerBus()
{
    const QString name = QStringLiteral("drovana-file-manager");
    QDBusConnection bus(name);
    if (bus.isConnected())
        return bus;
    QDBusConnection::disconnectFromBus(name);
    const QString address = qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS");
    return address.isEmpty() ? QDBusConnection::connectToBus(QDBusConnection::SessionBus, name)
                             : QDBusConnection::connectToBus(address, name);
}

PowerEventReceiver* PowerReceiver()
{
    static PowerEventReceiver* receiver = new PowerEventReceiver;
    return receiver;
}

// Desktop entries quote Exec arguments; inside quotes ", `, $ and \ are
// escaped, and the file format escapes the backslash once more.
QString QuoteExecArgument(const QString& argument)
{
    QString quoted;
    for (const QChar c : argument) {
        if (c == '"' || c == '`' || c == '$')
            quoted += "\\\\";
        else if (c == '\\')
            quoted += "\\\\\\";
        quoted += c;
    }
    return "\"" + quoted + "\"";
}

}  // namespace

QString MacHelper::LauncherPath()
{
    return LauncherPathFor(QCoreApplication::applicationDirPath());
}

QString MacHelper::LauncherPathFor(const QString& folder)
{
    const int bundle = folder.indexOf("Drovana.app");
    if (bundle < 0)
        return QString();
    return folder.left(bundle) + "Drovana.app/LoginItems/DrovanaLauncher";
}

QString MacHelper::LoginItemPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           "/autostart/com.varnholt.DrovanaLauncher.desktop";
}

bool MacHelper::RegisterLoginItem()
{
    const QString launcher = LauncherPath();
    if (launcher.isEmpty()) {
        qDebug() << "MacHelper::RegisterLoginItem Bundle not found in path: "
                 << QCoreApplication::applicationDirPath();
        return false;
    }
    const bool found = QFileInfo(launcher).isExecutable();
    qDebug() << "MacHelper::RegisterLoginItem :" << launcher << "Status:" << (found ? 0 : -1);
    return found;
}

bool MacHelper::SetLoginItem(bool enabled)
{
    const QString entry = LoginItemPath();
    if (!enabled) {
        QFile::remove(entry);
        return !QFile::exists(entry);
    }
    const QString launcher = LauncherPath();
    // A line break would end the entry's Exec line.
    if (launcher.isEmpty() || launcher.contains('\n') || launcher.contains('\r'))
        return false;
    QDir().mkpath(QFileInfo(entry).absolutePath());
    QSaveFile file(entry);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.write(LoginItemText(launcher).toUtf8());
    return file.commit();
}

QString MacHelper::LoginItemText(const QString& launcher)
{
    return QString("[Desktop Entry]\n"
                   "Type=Application\n"
                   "Name=Drovana\n"
                   "Exec=%1\n"
                   "NoDisplay=true\n"
                   "X-GNOME-Autostart-enabled=true\n")
        .arg(QuoteExecArgument(launcher));
}

void MacHelper::SetupOnDockIconClickedHandler()
{
    // No dock here: the tray icon brings the main window back.
    qDebug() << "DockIconClickEventHandler attached";
}

void MacHelper::RegisterOnFinderUploadFileRecievedNotificationCallback(FinderUploadFileCallback callback)
{
    sOnFinderUploadFileRecieved = callback;
}

QByteArray MacHelper::CreateSSBookmark(const QString&, bool)
{
    return QByteArray();
}

bool MacHelper::StartAccessingSSBookmark(const QByteArray&)
{
    return false;
}

void MacHelper::StopAccessingSSBookmark(const QByteArray&) {}

bool MacHelper::PreprocessEvent(QObject*, QEvent*)
{
    return false;
}

bool MacHelper::WatchPowerEvents(QDBusConnection bus)
{
    const bool sleep = bus.connect(kLogindService, kLogindPath, kLogindManager, "PrepareForSleep", PowerReceiver(),
                                   SLOT(PrepareForSleep(bool)));
    const bool shutdown = bus.connect(kLogindService, kLogindPath, kLogindManager, "PrepareForShutdown",
                                      PowerReceiver(), SLOT(PrepareForShutdown(bool)));
    qDebug() << "MacHelper::WatchPowerEvents" << (sleep && shutdown ? "watching" : "not available");
    return sleep && shutdown;
}

void MacHelper::StopWatchingPowerEvents(QDBusConnection bus)
{
    bus.disconnect(kLogindService, kLogindPath, kLogindManager, "PrepareForSleep", PowerReceiver(),
                   SLOT(PrepareForSleep(bool)));
    bus.disconnect(kLogindService, kLogindPath, kLogindManager, "PrepareForShutdown", PowerReceiver(),
                   SLOT(PrepareForShutdown(bool)));
}

void MacHelper::OnPrepareForSleep(bool sleeping)
{
    if (sleeping) {
        qDebug() << "MacHelper::PreprocessEvent SLEEP";
        SettingsManager::SetAppSuspended(true);
    } else {
        qDebug() << "MacHelper::PreprocessEvent WAKE";
        SettingsManager::SetAppSuspended(false);
    }
}

void MacHelper::OnPrepareForShutdown(bool shuttingDown)
{
    if (!shuttingDown)
        return;
    qDebug() << "MacHelper::PreprocessEvent POWER OFF";
    SettingsManager::PropBag()->Quitting = true;
}

void MacHelper::UpdateActivity() {}

bool MacHelper::isAppRunningIn64Bit()
{
    const bool is64 = sizeof(void*) == 8;
    qDebug() << "isAppRunningIn64Bit=" << is64;
    return is64;
}

bool MacHelper::openFile(const char* utf8Path)
{
    const QString path = QString::fromUtf8(utf8Path);
    const bool opened = QDesktopServices::openUrl(QUrl::fromLocalFile(path));
    if (!opened)
        qDebug() << "openFile could not open" << path;
    return opened;
}

bool MacHelper::showContentFolder(const char* utf8Path)
{
    QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                                       "org.freedesktop.FileManager1", "ShowItems");
    call << QStringList{QUrl::fromLocalFile(QString::fromUtf8(utf8Path)).toString(QUrl::FullyEncoded)} << QString();
    // A file manager that does not answer soon is treated as missing.
    const QDBusMessage reply = FileManagerBus().call(call, QDBus::Block, 3000);
    return reply.type() == QDBusMessage::ReplyMessage;
}

void MacHelper::readAttributesForFileSystemAtPath(const char* utf8Path, quint64* total, quint64* free)
{
    *total = 0;
    *free = 0;
    QString path = QString::fromUtf8(utf8Path);
    if (path.isEmpty())
        path = "/";
    // A folder still to be made lands on the volume of its nearest
    // existing parent.
    path = QFileInfo(path).absoluteFilePath();
    while (!QFileInfo::exists(path)) {
        const QString parent = QFileInfo(path).absolutePath();
        if (parent == path)
            break;
        path = parent;
    }
    const QStorageInfo storage(path);
    if (!storage.isValid() || !storage.isReady())
        return;
    *total = quint64(storage.bytesTotal());
    *free = quint64(storage.bytesAvailable());
}

void PowerEventReceiver::PrepareForSleep(bool sleeping)
{
    MacHelper::OnPrepareForSleep(sleeping);
}

void PowerEventReceiver::PrepareForShutdown(bool shuttingDown)
{
    MacHelper::OnPrepareForShutdown(shuttingDown);
}

// The meta-object code stays in this object, so that linking one Qt class
// of the application does not pull in every other.
#include "moc_machelper.cpp"
