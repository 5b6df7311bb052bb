#pragma once

// The platform layer behind SysUtils, on Linux: the login item as an XDG
// autostart entry for the launcher, the file manager through
// org.freedesktop.FileManager1, sleep, wake and power-off from logind, volume
// space from QStorageInfo. Folder bookmarks do not exist here (empty). GUI
// thread.

#include <QByteArray>
#include <QDBusConnection>
#include <QObject>
#include <QString>

class QEvent;

class MacHelper
{
public:
    typedef void (*FinderUploadFileCallback)(const char*);

    // Finds the launcher next to the running program; false when the program
    // does not run from a "Drovana.app" tree.
    static bool RegisterLoginItem();
    // Writes or removes the autostart entry of the launcher.
    static bool SetLoginItem(bool enabled);
    // The launcher: the text before "Drovana.app" in the program's folder,
    // then "Drovana.app/LoginItems/DrovanaLauncher"; empty when not found.
    static QString LauncherPath();
    // The same for a given program folder.
    static QString LauncherPathFor(const QString& programFolder);
    // The autostart entry that starts the launcher.
    static QString LoginItemText(const QString& launcher);
    // The autostart entry's path under the user's configuration folder.
    static QString LoginItemPath();

    static void SetupOnDockIconClickedHandler();
    static void RegisterOnFinderUploadFileRecievedNotificationCallback(FinderUploadFileCallback callback);

    static QByteArray CreateSSBookmark(const QString& path, bool isFolder);
    static bool StartAccessingSSBookmark(const QByteArray& data);
    static void StopAccessingSSBookmark(const QByteArray& data);

    // Looks at application events before Qt; always false (Qt goes on).
    static bool PreprocessEvent(QObject* receiver, QEvent* event);
    // Follows logind's PrepareForSleep and PrepareForShutdown on the bus.
    static bool WatchPowerEvents(QDBusConnection bus = QDBusConnection::systemBus());
    // Ends that before the library stops, so no signal reaches it after.
    static void StopWatchingPowerEvents(QDBusConnection bus = QDBusConnection::systemBus());
    // What the power signals do: sleep logs the library out, wake in.
    static void OnPrepareForSleep(bool sleeping);
    static void OnPrepareForShutdown(bool shuttingDown);

    static void UpdateActivity();
    static bool isAppRunningIn64Bit();
    static bool openFile(const char* utf8Path);
    static bool showContentFolder(const char* utf8Path);
    static void readAttributesForFileSystemAtPath(const char* utf8Path, quint64* total, quint64* free);
};

// Receives logind's signals for MacHelper.
class PowerEventReceiver : public QObject
{
    Q_OBJECT
public slots:
    void PrepareForSleep(bool sleeping);
    void PrepareForShutdown(bool shuttingDown);
};
