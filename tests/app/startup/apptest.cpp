// The application binary (built with the recording fake of the library) in
// its own processes: the single-instance guard and the hand-over of a second
// start (also while another user's instance holds the command port), the
// add-on commands and another user's, "/quit", background
// starts, the upgrade path, a sign-up that is not completed, a termination
// while the settings are incomplete, and logind's sleep and wake.
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QSharedMemory>
#include <QTest>
#include <QUuid>
#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <iostream>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "privatebus.h"
#include "qtprinters.h"
#include "testenvironment.h"
#include "userhome.h"
#include "webstandin.h"

namespace {

// A start or an end of the program on a loaded machine (or under a
// sanitizer) may take long.
constexpr int kStartMs = 60000;

// One user's HOME for the application built over the recording fake.
class Home : public UserHome
{
public:
    Home(const QString& name, quint16 port, const QString& key)
        : UserHome(TestEnvironment::Root() + "/" + name, DROVANA_BINARY_DIR "/tests/app/startup/drovana_fakeapp", port,
                   key)
    {
    }
};

class AppRun : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(web.Started());
        web.Reply("/stats/newUser.php", 200, "4242");
    }

    WebStandin web;
    const quint16 port = FreeTcpPort();
    const QString key = "DrovanaTest-" + QUuid::createUuid().toString(QUuid::WithoutBraces);
};

// The command port held by another user of this computer (nobody): every
// connection is turned away unread, as that user's running instance turns
// away this user's. Counts the connections it saw. Needs root.
class ForeignListener
{
public:
    explicit ForeignListener(quint16 port)
    {
        const passwd* nobody = ::getpwnam("nobody");
        int ready[2];
        if (!nobody || ::pipe(ready) != 0 || ::pipe(m_Seen) != 0)
            return;
        const uid_t uid = nobody->pw_uid;
        const gid_t gid = nobody->pw_gid;
        m_Child = ::fork();
        if (m_Child == 0) {
            if (::setgid(gid) != 0 || ::setuid(uid) != 0)
                ::_exit(2);
            const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
            const int on = 1;
            ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(port);
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
                ::listen(listener, 8) != 0)
                ::_exit(3);
            (void)!::write(ready[1], "r", 1);
            for (;;) {
                const int connection = ::accept(listener, nullptr, nullptr);
                if (connection < 0)
                    continue;
                (void)!::write(m_Seen[1], "a", 1);
                const linger abort{1, 0};
                ::setsockopt(connection, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
                ::close(connection);
            }
        }
        ::close(ready[1]);
        ::close(m_Seen[1]);
        pollfd wait{ready[0], POLLIN, 0};
        char byte = 0;
        m_Listening = m_Child > 0 && ::poll(&wait, 1, 20000) == 1 && ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
        ::fcntl(m_Seen[0], F_SETFL, O_NONBLOCK);
    }
    ~ForeignListener()
    {
        if (m_Child > 0) {
            ::kill(m_Child, SIGKILL);
            ::waitpid(m_Child, nullptr, 0);
        }
        ::close(m_Seen[0]);
    }
    bool Listening() const { return m_Listening; }
    int Connections()
    {
        char bytes[64];
        for (ssize_t got; (got = ::read(m_Seen[0], bytes, sizeof bytes)) > 0;)
            m_Connections += int(got);
        return m_Connections;
    }

private:
    pid_t m_Child = -1;
    int m_Seen[2] = {-1, -1};
    bool m_Listening = false;
    int m_Connections = 0;
};

QString MakeReport(const QString& folder)
{
    const QString path = folder + "/report.pdf";
    QFile file(path);
    if (file.open(QIODevice::WriteOnly))
        file.write("0123456789");
    return path;
}

}  // namespace

// A second start hands its file over and ends at once; the running one shares
// the file on its next tick; "/quit" handed over ends it with 0.
TEST_F(AppRun, SecondStartHandsOver)
{
    Home home("a", port, key);
    home.Preset("Ann", 11);
    web.Reply("/linker.php", 200, "abc");
    const QString original = TestEnvironment::Root() + "/a/report.pdf";
    QFile file(original);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("0123456789");
    file.close();

    auto first = home.Start({});
    QByteArray firstOut;
    ASSERT_TRUE(WaitForOutput(*first, firstOut, "Command Server started")) << firstOut.toStdString();
    ASSERT_TRUE(WaitForOutput(*first, firstOut, "Main window shown")) << firstOut.toStdString();

    auto second = home.Start({original});
    QByteArray secondOut;
    EXPECT_EQ(Finish(*second, secondOut, 10000), 0);
    EXPECT_TRUE(secondOut.contains("Single Instance create 1 FAILED")) << secondOut.toStdString();
    EXPECT_TRUE(secondOut.contains("Single Instance create 2 FAILED"));
    EXPECT_FALSE(secondOut.contains("Main window shown"));

    ASSERT_TRUE(web.WaitForRequests(1, 100));
    QElapsedTimer timer;
    timer.start();
    QStringList linker;
    while (linker.isEmpty() && timer.elapsed() < 15000) {
        QTest::qWait(100);
        for (const QString& line : web.Requests())
            if (line.contains("/linker.php?"))
                linker << line;
    }
    ASSERT_EQ(linker.size(), 1) << firstOut.toStdString();
    EXPECT_TRUE(linker[0].contains("fn=report.pdf")) << linker[0].toStdString();
    QTest::qWait(500);
    const QStringList shares = QDir(home.DataLocation() + "/Shares").entryList({"*.sl.dat"}, QDir::Files);
    EXPECT_EQ(shares.size(), 1) << QDir(home.DataLocation() + "/Shares").entryList().join(" ").toStdString();
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), "0123456789");

    // An add-on asks for a link: shared in place.
    const QByteArray reply = CommandExchange(port, "<R><ACTION>GetFileLink</ACTION><PARAMS><FILES><F>" + original.toUtf8() +
                                                "</F></FILES></PARAMS></R>");
    EXPECT_EQ(reply.toStdString(), ("<Drovana><Error>0</Error><FileLink>http://" + web.HostPort().toUtf8() +
                                     "/fl.php?ID=abc</FileLink></Drovana>")
                                        .toStdString())
        << (firstOut += first->readAll()).right(4000).toStdString();
    EXPECT_TRUE(QFile::exists(original));

    auto quit = home.Start({"/quit"});
    QByteArray quitOut;
    EXPECT_EQ(Finish(*quit, quitOut, 10000), 0);
    EXPECT_EQ(Finish(*first, firstOut), 0) << firstOut.toStdString();
    EXPECT_TRUE(firstOut.contains("Exit Done."));
}

// "/quit" with no instance running ends the one it starts.
TEST_F(AppRun, QuitWithNothingRunning)
{
    Home home("q", port, key);
    home.Preset("Quinn", 14);
    auto only = home.Start({"/quit"});
    QByteArray out;
    EXPECT_EQ(Finish(*only, out, 30000), 0) << out.right(3000).toStdString();
    EXPECT_TRUE(out.contains("Single Instance create 1 OK")) << out.right(3000).toStdString();
    EXPECT_TRUE(out.contains("Exit Done.")) << out.right(3000).toStdString();
}

TEST_F(AppRun, KilledInstanceDoesNotBlockTheNext)
{
    Home home("k", port, key);
    home.Preset("Kay", 12);
    auto first = home.Start({"/background"});
    QByteArray out;
    ASSERT_TRUE(WaitForOutput(*first, out, "Command Server started")) << out.right(3000).toStdString();
    first->kill();
    first->waitForFinished();

    auto next = home.Start({"/BACKGROUND"});
    QByteArray nextOut;
    ASSERT_TRUE(WaitForOutput(*next, nextOut, "Command Server started")) << nextOut.toStdString();
    EXPECT_TRUE(nextOut.contains("Single Instance create 1 FAILED"));
    EXPECT_TRUE(nextOut.contains("Single Instance create 2 OK"));
    EXPECT_FALSE(nextOut.contains("Main window shown")) << "upper-case /BACKGROUND first: hidden";
    ::kill(pid_t(next->processId()), SIGTERM);
    EXPECT_EQ(Finish(*next, nextOut), 0) << nextOut.toStdString();
    EXPECT_TRUE(nextOut.contains("Exit Done."));
}

TEST_F(AppRun, BackgroundOnlyAsFirstArgument)
{
    Home home("b", port, key);
    home.Preset("Bea", 13);
    auto run = home.Start({"/no/such/path", "/background"});
    QByteArray out;
    EXPECT_TRUE(WaitForOutput(*run, out, "Main window shown")) << out.right(3000).toStdString();
    ::kill(pid_t(run->processId()), SIGTERM);
    EXPECT_EQ(Finish(*run, out), 0) << out.right(3000).toStdString();
}

// Installed version equal but no user id: the upgrade path (user id asked
// for, install page opened, converter run); at exit with no transfers the
// library's data folder goes.
TEST_F(AppRun, MissingUserIdTakesTheUpgradePath)
{
    Home home("u", port, key);
    home.Preset("Uma", 0);
    QDir().mkpath(home.DataLocation() + "/Data/DataBase");
    auto run = home.Start({"/background"});
    QByteArray out;
    ASSERT_TRUE(WaitForOutput(*run, out, "Command Server started")) << out.right(3000).toStdString();
    ASSERT_TRUE(WaitForOutput(*run, out, "Should load on statup:")) << out.right(3000).toStdString();
    ::kill(pid_t(run->processId()), SIGTERM);
    EXPECT_EQ(Finish(*run, out), 0) << out.right(3000).toStdString();
    EXPECT_EQ(home.Setting("User/UserSID").toULongLong(), 4242u);
    EXPECT_TRUE(out.contains("Opening \"http://" + web.HostPort().toUtf8() + "/CompleteTheInstallation\""));
    EXPECT_TRUE(out.contains("Parse file:")) << "the older version's data is converted";
    EXPECT_FALSE(QFile::exists(home.DataLocation() + "/Data"));
}

// A sign-up ended without completing it: statistic 990, exit 0, the
// library's data left as it was.
TEST_F(AppRun, SignUpNotCompleted)
{
    Home home("s", port, key);
    home.Preset("", 0, "");
    QDir().mkpath(home.DataLocation() + "/Data/DataBase");
    auto run = home.Start({});
    QByteArray out;
    ASSERT_TRUE(WaitForOutput(*run, out, "Command Server started")) << out.right(3000).toStdString();
    QTest::qWait(1000);  // the sign-up dialog is up
    ::kill(pid_t(run->processId()), SIGTERM);
    EXPECT_EQ(Finish(*run, out), 0) << out.right(3000).toStdString();
    EXPECT_TRUE(web.Requests().join("\n").contains("990")) << web.Requests().join("\n").toStdString();
    EXPECT_TRUE(QFile::exists(home.DataLocation() + "/Data/DataBase"));
    EXPECT_FALSE(out.contains("Main window shown"));
}

// A termination while the preferences ask for a usable download folder (a
// file lies where the folder should be) ends the program: the question is
// not asked again.
TEST_F(AppRun, TerminatedWhileSettingsAreIncomplete)
{
    Home home("t", port, key);
    home.Preset("Tess", 16);
    const QString blocked = home.Root() + "/NotAFolder";
    QFile file(blocked);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    QSettings(home.Root() + "/config/Varnholt/Drovana.conf", QSettings::IniFormat)
        .setValue("Main/DownloadFolder", blocked);
    auto run = home.Start({});
    QByteArray out;
    ASSERT_TRUE(WaitForOutput(*run, out, "Download folder unavailable", kStartMs)) << out.right(3000).toStdString();
    ::kill(pid_t(run->processId()), SIGTERM);
    EXPECT_EQ(Finish(*run, out, kStartMs), 0) << out.right(3000).toStdString();
    EXPECT_TRUE(out.contains("Exit Done.")) << out.right(3000).toStdString();
    EXPECT_FALSE(out.contains("SetCurrentTab:")) << "the preferences were opened after the quit";
}

// logind's sleep logs the library out and its wake in again; the program
// watches the system bus, here a bus of the test's own.
TEST_F(AppRun, SleepAndWakeFromLogind)
{
    PrivateBus bus;
    ASSERT_TRUE(bus.Started());
    FakeLogind logind(bus.Address());
    ASSERT_TRUE(logind.Started());
    Home home("p", port, key);
    home.Preset("Pia", 15);
    home.SetVariable("DBUS_SYSTEM_BUS_ADDRESS", bus.Address());
    auto run = home.Start({});
    QByteArray out;
    ASSERT_TRUE(WaitForOutput(*run, out, "Main window shown", kStartMs)) << out.right(3000).toStdString();
    ASSERT_FALSE(out.contains("<NativeMethods::SVSPerformLogout>"));
    // The bus may apply the watch's match a moment after that line: the
    // signal is sent again until its effect is seen.
    const auto signalUntil = [&](bool sleeping, const QByteArray& effect) {
        for (QDeadlineTimer deadline(kStartMs); !out.contains(effect) && !deadline.hasExpired();) {
            if (!logind.Send("PrepareForSleep", sleeping))
                return false;
            WaitForOutput(*run, out, effect, 1000);
        }
        return out.contains(effect);
    };
    EXPECT_TRUE(signalUntil(true, "<NativeMethods::SVSPerformLogout>")) << out.right(3000).toStdString();
    EXPECT_FALSE(out.contains("<NativeMethods::SVSPerformLogin>"));
    EXPECT_TRUE(signalUntil(false, "<NativeMethods::SVSPerformLogin>")) << out.right(3000).toStdString();
    ::kill(pid_t(run->processId()), SIGTERM);
    EXPECT_EQ(Finish(*run, out, kStartMs), 0) << out.right(3000).toStdString();
}

// Another user of the computer reaches the command port but is turned away
// before anything is read: no link to a file it names, no share; the same
// request from this user's process gets its link.
TEST_F(AppRun, AnotherUsersRequestIsRefused)
{
    if (!CanRunAsAnotherUser())
        GTEST_SKIP() << "needs root and setpriv to run a client as another user";
    Home home("o", port, key);
    home.Preset("Olga", 17);
    web.Reply("/linker.php", 200, "abc");
    const QString shared = home.Root() + "/readable.txt";
    QFile file(shared);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("this user's");
    file.close();
    auto run = home.Start({"/background"});
    QByteArray out;
    ASSERT_TRUE(WaitForOutput(*run, out, "Command Server started", kStartMs)) << out.right(3000).toStdString();

    const QByteArray request =
        "<R><ACTION>GetFileLink</ACTION><PARAMS><FILES><F>" + shared.toUtf8() + "</F></FILES></PARAMS></R>";
    const ClientExchange nobody = CommandExchangeAs("nobody", port, request);
    EXPECT_TRUE(nobody.closed) << nobody.reply.toStdString();
    EXPECT_TRUE(web.Requests().filter("/linker.php").isEmpty()) << "no link was made";

    const ClientExchange self = CommandExchangeAs({}, port, request);
    EXPECT_EQ(self.reply.toStdString(), ("<Drovana><Error>0</Error><FileLink>http://" + web.HostPort().toUtf8() +
                                         "/fl.php?ID=abc</FileLink></Drovana>")
                                            .toStdString());
    ::kill(pid_t(run->processId()), SIGTERM);
    EXPECT_EQ(Finish(*run, out, kStartMs), 0) << out.right(3000).toStdString();
    EXPECT_TRUE(out.contains("Command Server refused")) << out.right(3000).toStdString();
}

// Another user's instance holds the command port: this user's instance
// listens elsewhere, and this user's second start hands its file to it (not
// to the other user's instance) and ends with 0.
TEST_F(AppRun, SecondStartReachesThisUsersInstanceBesideAnotherUsers)
{
    if (!CanRunAsAnotherUser())
        GTEST_SKIP() << "needs root to hold the command port as another user";
    ForeignListener other(port);
    ASSERT_TRUE(other.Listening());
    Home home("s", port, key);
    home.Preset("Sam", 18);
    web.Reply("/linker.php", 200, "abc");
    const QString original = MakeReport(home.Root());

    auto first = home.Start({});
    QByteArray firstOut;
    ASSERT_TRUE(WaitForOutput(*first, firstOut, "Command Server started", kStartMs))
        << firstOut.right(3000).toStdString();
    ASSERT_TRUE(WaitForOutput(*first, firstOut, "Main window shown", kStartMs)) << firstOut.right(3000).toStdString();

    auto second = home.Start({original});
    QByteArray secondOut;
    EXPECT_EQ(Finish(*second, secondOut, kStartMs), 0) << secondOut.right(3000).toStdString();
    QStringList linker;
    QDeadlineTimer deadline(30000);
    while (linker.isEmpty() && !deadline.hasExpired()) {
        QTest::qWait(100);
        linker = web.Requests().filter("/linker.php?");
    }
    ASSERT_EQ(linker.size(), 1) << (firstOut += first->readAll()).right(3000).toStdString();
    EXPECT_TRUE(linker[0].contains("fn=report.pdf")) << linker[0].toStdString();
    EXPECT_EQ(other.Connections(), 0) << "nothing of this user's goes to the other user's instance";

    auto quit = home.Start({"/quit"});
    QByteArray quitOut;
    EXPECT_EQ(Finish(*quit, quitOut, kStartMs), 0) << quitOut.right(3000).toStdString();
    EXPECT_EQ(Finish(*first, firstOut, kStartMs), 0) << firstOut.right(3000).toStdString();
    EXPECT_EQ(other.Connections(), 0);
}

// This user's instance runs (its guard is held) but listens nowhere a second
// start can reach: the second start says that its file was not shared and
// ends with an error, whether the command port is free or another user's.
TEST_F(AppRun, SecondStartSaysWhenItsFileWasNotHandedOver)
{
    struct Case {
        const char* name;
        bool foreign;
        const char* reason;
    };
    const Case cases[] = {
        {"nothing listens", false, "your running Drovana does not listen for commands"},
        {"another user's instance holds the port", true, "is held by another user of this computer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.foreign && !CanRunAsAnotherUser()) {
            std::cout << "[ SKIPPED  ] " << c.name << ": needs root to hold the command port as another user\n";
            continue;
        }
        std::unique_ptr<ForeignListener> other;
        if (c.foreign) {
            other = std::make_unique<ForeignListener>(port);
            ASSERT_TRUE(other->Listening());
        }
        const QString caseKey = key + (c.foreign ? "-f" : "-n");
        Home home("n", port, caseKey);
        home.Preset("Nia", 19);
        // What a running instance of this user holds, from a version that
        // publishes no port. The segment's name is made in the user's TMPDIR.
        const QByteArray tmp = qgetenv("TMPDIR");
        qputenv("TMPDIR", QFile::encodeName(home.Root() + "/tmp"));
        QSharedMemory running(caseKey);
        qputenv("TMPDIR", tmp);
        ASSERT_TRUE(running.create(1));
        web.Reply("/linker.php", 200, "abc");
        const QString original = MakeReport(home.Root());

        auto second = home.Start({original});
        QByteArray out;
        EXPECT_EQ(Finish(*second, out, kStartMs), 1) << out.right(3000).toStdString();
        EXPECT_TRUE(out.contains("Drovana is already running, but this start could not hand its work over to it"))
            << out.right(3000).toStdString();
        EXPECT_TRUE(out.contains(c.reason)) << out.right(3000).toStdString();
        EXPECT_TRUE(out.contains("were not shared")) << out.right(3000).toStdString();
        EXPECT_FALSE(out.contains("Main window shown"));
        if (other)
            EXPECT_EQ(other->Connections(), 0);
        EXPECT_TRUE(web.Requests().filter("/linker.php").isEmpty());
    }
}
