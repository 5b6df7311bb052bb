// The Linux platform layer: volume space, opening and revealing files
// (file manager on a private bus), logind's sleep signals, the login item.
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDeadlineTimer>
#include <QDir>
#include <QScopeGuard>
#include <QFile>
#include <QStorageInfo>
#include <QTemporaryDir>
#include <QThread>
#include <QTest>
#include <gtest/gtest.h>

#include "cfake.h"
#include "machelper.h"
#include "privatebus.h"
#include "qtprinters.h"
#include "settingsmanager.h"
#include "sysutils.h"
#include "urlcapture.h"

namespace {

void ProcessEventsFor(int ms)
{
    QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
}

}  // namespace

TEST(PlatformTest, FreeAndTotalSpace)
{
    QTemporaryDir folder;
    quint64 total = 1;
    quint64 free = 1;
    EXPECT_TRUE(SysUtils::GetFreeTotalSpace(folder.path(), total, free));
    const QStorageInfo storage(folder.path());
    EXPECT_EQ(total, quint64(storage.bytesTotal()));
    EXPECT_GT(total, 0u);
    EXPECT_LE(free, total);

    // A folder still to be made is measured on its nearest existing parent.
    for (const QString& missing : {folder.path() + "/new", folder.path() + "/new/deeper/Drovana/"}) {
        total = 0;
        free = 0;
        EXPECT_TRUE(SysUtils::GetFreeTotalSpace(missing, total, free));
        EXPECT_EQ(total, quint64(storage.bytesTotal())) << missing.toStdString();
        EXPECT_GT(free, 0u) << missing.toStdString();
    }
    EXPECT_TRUE(SysUtils::GetFreeTotalSpace("/no/such/volume/here", total, free));
    EXPECT_EQ(total, quint64(QStorageInfo("/").bytesTotal()));
}

// Without a file manager on the bus (the kit's session bus does not exist),
// the folder is opened instead.
TEST(PlatformTest, OpeningFolders)
{
    QTemporaryDir folder;
    QFile(folder.path() + "/here.txt").open(QIODevice::WriteOnly);
    UrlCapture::Clear();
    SysUtils::OpenFolder("C:\\a\\b");
    SysUtils::OpenFolderAndSelectFile("/no/such/dir/file.txt");
    SysUtils::OpenFolderAndSelectFile(folder.path() + "/here.txt");
    SysUtils::OpenFile(folder.path() + "/here.txt");
    EXPECT_EQ(UrlCapture::Urls(), (QList<QUrl>{QUrl::fromLocalFile("C:/a/b"), QUrl::fromLocalFile("/no/such/dir"),
                                              QUrl::fromLocalFile(folder.path()),
                                              QUrl::fromLocalFile(folder.path() + "/here.txt")}));
}

TEST(PlatformTest, RevealingAFileAsksTheFileManager)
{
    PrivateBus bus;
    ASSERT_TRUE(bus.Started());
    ASSERT_TRUE(bus.ServeFileManager());
    QTemporaryDir folder;
    const QString file = folder.path() + "/with space.txt";
    QFile(file).open(QIODevice::WriteOnly);
    UrlCapture::Clear();
    EXPECT_TRUE(SysUtils::OpenFolderAndSelectFile(file));
    EXPECT_EQ(bus.FileManager()->Shown(), QStringList{QUrl::fromLocalFile(file).toString(QUrl::FullyEncoded)});
    EXPECT_TRUE(UrlCapture::Urls().isEmpty());
}

// A session bus that was not there at a reveal (the program started before
// the session's bus, or the bus went away and came back) is asked at the
// next one: the first reveal opens the folder, the next asks the file manager.
TEST(PlatformTest, AFileManagerThatComesLaterIsAskedAtTheNextReveal)
{
    QTemporaryDir folder;
    const QString file = folder.path() + "/later.txt";
    QFile(file).open(QIODevice::WriteOnly);
    qputenv("DBUS_SESSION_BUS_ADDRESS", QFile::encodeName("unix:path=" + folder.path() + "/no-bus-yet"));
    UrlCapture::Clear();
    EXPECT_TRUE(SysUtils::OpenFolderAndSelectFile(file));
    EXPECT_EQ(UrlCapture::Urls(), QList<QUrl>{QUrl::fromLocalFile(folder.path())});

    PrivateBus bus;
    ASSERT_TRUE(bus.Started());
    ASSERT_TRUE(bus.ServeFileManager());
    UrlCapture::Clear();
    EXPECT_TRUE(SysUtils::OpenFolderAndSelectFile(file));
    EXPECT_EQ(bus.FileManager()->Shown(), QStringList{QUrl::fromLocalFile(file).toString(QUrl::FullyEncoded)});
    EXPECT_TRUE(UrlCapture::Urls().isEmpty());
}

// logind's PrepareForSleep logs the library out and, on waking, in, once
// each; PrepareForShutdown marks the application as quitting.
TEST(PlatformTest, SleepAndWakeFromLogind)
{
    PrivateBus bus;
    ASSERT_TRUE(bus.Started());
    SettingsManager::PropBag();
    // The shutdown signal marks the process as quitting: later cases of the
    // same process would send nothing.
    const auto notQuitting = qScopeGuard([] { SettingsManager::PropBag()->Quitting = false; });
    // The service name is owned before the watch starts: signals are matched
    // by their sender's owner, which the watch looks up when it connects.
    FakeLogind logind(bus.Address());
    ASSERT_TRUE(logind.Started());
    // A connection of this case's own to that bus: the process's session bus
    // is made once, by whichever case comes first, and may be none.
    const QString name = "platformtest-logind";
    const auto disconnect = qScopeGuard([&] { QDBusConnection::disconnectFromBus(name); });
    QDBusConnection connection = QDBusConnection::connectToBus(bus.Address(), name);
    ASSERT_TRUE(connection.isConnected());
    ASSERT_TRUE(MacHelper::WatchPowerEvents(connection));
    cfake::ClearCalls();

    auto send = [&](const char* name, bool value) { ASSERT_TRUE(logind.Send(name, value)); };
    // Wait for the first effect, then a while longer: the repeated signal of
    // each pair must not act a second time.
    send("PrepareForSleep", true);
    send("PrepareForSleep", true);
    ASSERT_TRUE(QTest::qWaitFor([] { return !cfake::Calls().empty(); }, 60000));
    ProcessEventsFor(500);
    EXPECT_EQ(cfake::Calls(), std::vector<std::string>{"SVSPerformLogout()"});
    send("PrepareForSleep", false);
    send("PrepareForSleep", false);
    ASSERT_TRUE(QTest::qWaitFor([] { return cfake::Calls().size() >= 2; }, 60000));
    ProcessEventsFor(500);
    EXPECT_EQ(cfake::Calls(), (std::vector<std::string>{"SVSPerformLogout()", "SVSPerformLogin()"}));

    EXPECT_FALSE(SettingsManager::PropBag()->Quitting);
    send("PrepareForShutdown", true);
    EXPECT_TRUE(QTest::qWaitFor([] { return SettingsManager::PropBag()->Quitting; }, 60000));

    // Once the watch ends (before the library stops), sleep does nothing.
    MacHelper::StopWatchingPowerEvents(connection);
    cfake::ClearCalls();
    send("PrepareForSleep", true);
    ProcessEventsFor(1000);
    EXPECT_TRUE(cfake::Calls().empty());
}

TEST(PlatformTest, LoginItem)
{
    // The test program does not run from a "Drovana.app" tree.
    EXPECT_FALSE(MacHelper::RegisterLoginItem());
    EXPECT_FALSE(MacHelper::SetLoginItem(true));
    EXPECT_FALSE(QFile::exists(MacHelper::LoginItemPath()));

    EXPECT_EQ(MacHelper::LauncherPathFor("/opt/x/Drovana.app/bin"), "/opt/x/Drovana.app/LoginItems/DrovanaLauncher");
    EXPECT_EQ(MacHelper::LauncherPathFor("/opt/x/drovana.app/bin"), "");
    EXPECT_EQ(MacHelper::LoginItemText("/o p/\"q\"$x\\y/Drovana.app/LoginItems/DrovanaLauncher"),
              "[Desktop Entry]\nType=Application\nName=Drovana\n"
              "Exec=\"/o p/\\\\\"q\\\\\"\\\\$x\\\\\\\\y/Drovana.app/LoginItems/DrovanaLauncher\"\n"
              "NoDisplay=true\nX-GNOME-Autostart-enabled=true\n");
    EXPECT_EQ(MacHelper::LoginItemPath(),
              qEnvironmentVariable("XDG_CONFIG_HOME") + "/autostart/com.varnholt.DrovanaLauncher.desktop");

    QDir().mkpath(QFileInfo(MacHelper::LoginItemPath()).absolutePath());
    QFile(MacHelper::LoginItemPath()).open(QIODevice::WriteOnly);
    EXPECT_TRUE(MacHelper::SetLoginItem(false));
    EXPECT_FALSE(QFile::exists(MacHelper::LoginItemPath()));

    // Bookmarks do not exist on this platform.
    EXPECT_TRUE(SysUtils::CreateSSBookmark("/tmp", true).isEmpty());
    EXPECT_FALSE(MacHelper::StartAccessingSSBookmark(QByteArray("x")));
    EXPECT_EQ(SysUtils::GetInstalledMailClientsString(), "");
}
