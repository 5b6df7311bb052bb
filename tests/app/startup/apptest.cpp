// The application binary (built with the recording fake of the library) in
// its own processes: the single-instance guard and the hand-over of a second
// start (also while another user's instance holds the command port), the
// add-on commands and another user's, "/quit", background
// starts, the upgrade path, a sign-up that is not completed, a termination
// while the settings are incomplete, and logind's sleep and wake.
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QSettings>
#include <QScopeGuard>
#include <QSharedMemory>
#include <QTcpSocket>
#include <QStandardPaths>
#include <QRegularExpression>
#include <QDirIterator>
#include <QTest>
#include <QUuid>
#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <iostream>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../../support/PortOutsideEphemeralRange.h"
#include "instancekeyfiles.h"
#include "privatebus.h"
#include "qtprinters.h"
#include "squatter.h"
#include "startupkit.h"
#include "testenvironment.h"
#include "userhome.h"
#include "webstandin.h"

namespace {

using AppRun = StartupTest;

// A listener on a port of 127.0.0.1, in a process of its own: by default
// another user of this computer (nobody) whose every connection is turned
// away unread, as that user's running instance turns away this user's; or
// this user's other program, which hangs up at once or after 0.3 s (FIN or
// RST), or reads what it is sent and never answers. Counts the connections
// it saw. Another user needs root.
class PortListener
{
public:
    enum Behaviour { ResetAtOnce, CloseAtOnce, ResetLater, CloseLater, ReadAndSayNothing };

    explicit PortListener(quint16 port, Behaviour behaviour = ResetAtOnce, bool anotherUser = true)
    {
        const passwd* nobody = ::getpwnam("nobody");
        int ready[2];
        if ((anotherUser && !nobody) || ::pipe(ready) != 0 || ::pipe(m_Seen) != 0)
            return;
        const uid_t uid = nobody ? nobody->pw_uid : 0;
        const gid_t gid = nobody ? nobody->pw_gid : 0;
        m_Child = ::fork();
        if (m_Child == 0) {
            if (anotherUser && (::setgid(gid) != 0 || ::setuid(uid) != 0))
                ::_exit(2);
            const int listener = testsupport::listenOnLoopback(port, 8);
            if (listener < 0)
                ::_exit(3);
            (void)!::write(ready[1], "r", 1);
            for (;;) {
                const int connection = ::accept(listener, nullptr, nullptr);
                if (connection < 0)
                    continue;
                (void)!::write(m_Seen[1], "a", 1);
                if (behaviour == ResetLater || behaviour == CloseLater)
                    ::usleep(300000);
                if (behaviour == ReadAndSayNothing) {
                    char bytes[65536];
                    while (::read(connection, bytes, sizeof bytes) > 0) {
                    }
                }
                if (behaviour == ResetAtOnce || behaviour == ResetLater) {
                    const linger abort{1, 0};
                    ::setsockopt(connection, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
                }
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
    ~PortListener()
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

// What a running instance of the version before holds (and publishes no
// port in): its segment, made in the user's TMPDIR, and its lock in the data
// folder under the old name. A segment alone is no instance.
class GuardOfTheVersionBefore
{
public:
    GuardOfTheVersionBefore(const UserHome& home, const QString& key)
    {
        const QByteArray tmp = qgetenv("TMPDIR");
        qputenv("TMPDIR", QFile::encodeName(home.Root() + "/tmp"));
        m_Segment = std::make_unique<QSharedMemory>(key);
        qputenv("TMPDIR", tmp);
        QDir().mkpath(home.DataLocation());
        m_Lock = ::open(QFile::encodeName(home.DataLocation() + "/" + key + ".lock").constData(),
                        O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        m_Held = m_Segment->create(1) && m_Lock >= 0 && ::flock(m_Lock, LOCK_EX | LOCK_NB) == 0;
    }
    ~GuardOfTheVersionBefore()
    {
        if (m_Lock >= 0)
            ::close(m_Lock);
    }
    bool Held() const { return m_Held; }

private:
    std::unique_ptr<QSharedMemory> m_Segment;
    int m_Lock = -1;
    bool m_Held = false;
};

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
    EXPECT_TRUE(secondOut.contains("Single Instance lock held by the running instance")) << secondOut.toStdString();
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

// A path holding CR LF (a folder "report\r\n" with a file "quit" in it) is
// not split into commands: the second start refuses it, saying why, and
// the running instance neither quits nor shares anything.
TEST_F(AppRun, AnArgumentHoldingALineBreakIsNeverRunAsCommands)
{
    Home home("b", port, key);
    home.Preset("Ann", 11);
    web.Reply("/linker.php", 200, "abc");
    const QString folder = TestEnvironment::Root() + "/b/report\r\n";
    ASSERT_TRUE(QDir().mkpath(folder));
    QFile file(folder + "/quit");
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();

    auto first = home.Start({});
    QByteArray firstOut;
    ASSERT_TRUE(WaitForOutput(*first, firstOut, "Command Server started")) << firstOut.toStdString();
    ASSERT_TRUE(WaitForOutput(*first, firstOut, "Main window shown")) << firstOut.toStdString();

    auto second = home.Start({folder + "/quit"});
    QByteArray secondOut;
    EXPECT_EQ(Finish(*second, secondOut, 10000), 1) << secondOut.toStdString();
    EXPECT_TRUE(secondOut.contains("holds a line break")) << secondOut.toStdString();

    // The instance still answers, and has been asked for nothing.
    EXPECT_EQ(CommandExchange(port, "<R><ACTION>Dance</ACTION></R>"), "<Drovana><Error>-10</Error></Drovana>");
    firstOut += first->readAll();
    EXPECT_EQ(first->state(), QProcess::Running);
    EXPECT_FALSE(firstOut.contains("Quit requested")) << firstOut.toStdString();
    EXPECT_FALSE(firstOut.contains("<ProcessComandLineArgs>")) << firstOut.toStdString();

    auto quit = home.Start({"/quit"});
    QByteArray quitOut;
    EXPECT_EQ(Finish(*quit, quitOut, 10000), 0);
    EXPECT_EQ(Finish(*first, firstOut), 0) << firstOut.toStdString();
    for (const QString& line : web.Requests())
        EXPECT_FALSE(line.contains("/linker.php?")) << line.toStdString();
}

// A writer that pauses inside its command line for longer than the instance
// once waited for the rest, then closes, has the line run once and whole:
// the file it names is shared, never the folder its first piece names.
TEST_F(AppRun, ALinePausedInsideSharesTheFileItNames)
{
    Home home("p", port, key);
    home.Preset("Pat", 15);
    web.Reply("/linker.php", 200, "abc");
    const QString folder = TestEnvironment::Root() + "/p/Reports";
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString report = MakeReport(folder);
    QFile notes(folder + "/notes.txt");
    ASSERT_TRUE(notes.open(QIODevice::WriteOnly));
    notes.write("notes");
    notes.close();

    auto first = home.Start({});
    QByteArray firstOut;
    ASSERT_TRUE(WaitForOutput(*first, firstOut, "Command Server started")) << firstOut.toStdString();
    ASSERT_TRUE(WaitForOutput(*first, firstOut, "Main window shown")) << firstOut.toStdString();

    QTcpSocket writer;
    writer.connectToHost(QHostAddress::LocalHost, port);
    ASSERT_TRUE(writer.waitForConnected(10000));
    writer.write("drovana\r\n" + folder.toUtf8());
    ASSERT_TRUE(writer.waitForBytesWritten(10000));
    QTest::qWait(1500);
    writer.write("/" + QFileInfo(report).fileName().toUtf8());
    ASSERT_TRUE(writer.waitForBytesWritten(10000));
    writer.disconnectFromHost();

    const QStringList linker = AwaitLinkerRequests();
    ASSERT_EQ(linker.size(), 1) << (firstOut += first->readAll()).right(4000).toStdString();
    // The report alone, 10 bytes, not the folder with both files.
    EXPECT_TRUE(linker[0].contains("fn=report.pdf&")) << linker[0].toStdString();
    EXPECT_TRUE(linker[0].contains("&ts=10&")) << linker[0].toStdString();

    auto quit = home.Start({"/quit"});
    QByteArray quitOut;
    EXPECT_EQ(Finish(*quit, quitOut, 10000), 0);
    EXPECT_EQ(Finish(*first, firstOut), 0) << firstOut.right(3000).toStdString();
    // One line read in two pieces, run once.
    EXPECT_EQ(firstOut.count("EnqueueFileForShare one"), 1) << firstOut.right(3000).toStdString();
}

// A start that comes right after "/quit" meets the instance while it ends:
// it hands nothing to it, waits for it to end, and then runs as the
// instance itself and shares its file. (The quit's last statistic is
// answered slowly, so the end takes a moment.)
TEST_F(AppRun, AStartRightAfterQuitRunsOnceTheInstanceHasEnded)
{
    Home home("rq", port, key);
    home.Preset("Rae", 16);
    web.Reply("/linker.php", 200, "abc");
    web.Reply("/stats/btn.php", 200, "", 3000);
    const QString report = MakeReport(home.Root());

    auto first = home.Start({});
    QByteArray firstOut;
    ASSERT_TRUE(WaitForOutput(*first, firstOut, "Main window shown", kStartMs)) << firstOut.right(3000).toStdString();
    auto quit = home.Start({"/quit"});
    QByteArray quitOut;
    ASSERT_EQ(Finish(*quit, quitOut, kStartMs), 0) << quitOut.right(3000).toStdString();
    auto next = home.Start({report});
    QByteArray nextOut;
    EXPECT_TRUE(WaitForOutput(*next, nextOut, "Main window shown", 2 * kStartMs)) << nextOut.right(3000).toStdString();
    EXPECT_EQ(Finish(*first, firstOut, kStartMs), 0) << firstOut.right(3000).toStdString();
    EXPECT_TRUE(nextOut.contains("the running instance is quitting")) << nextOut.right(3000).toStdString();
    EXPECT_FALSE(nextOut.contains("could not hand its work over")) << nextOut.right(3000).toStdString();
    EXPECT_FALSE(firstOut.contains(QFileInfo(report).fileName().toUtf8())) << "nothing was handed to the quitting one";

    ASSERT_NO_FATAL_FAILURE(ExpectOneLinkFor("report.pdf", *next, nextOut));
    QuitTheInstance(home, *next, nextOut);
}

// "/quit" with no instance running ends at once with 0, starting nothing
// (no window, no sign-in, no statistics); so does one after "/background".
TEST_F(AppRun, QuitWithNothingRunning)
{
    Home home("q", port, key);
    home.Preset("Quinn", 14);
    for (const QStringList& arguments : {QStringList{"/quit"}, QStringList{"/background", "/quit"}}) {
        SCOPED_TRACE(arguments.join(" ").toStdString());
        auto only = home.Start(arguments);
        QByteArray out;
        EXPECT_EQ(Finish(*only, out, 30000), 0) << out.right(3000).toStdString();
        EXPECT_TRUE(out.contains("no instance runs; nothing to quit")) << out.right(3000).toStdString();
        EXPECT_FALSE(out.contains("Command Server started")) << out.right(3000).toStdString();
        EXPECT_FALSE(out.contains("Main window shown")) << out.right(3000).toStdString();
    }
    EXPECT_TRUE(web.Requests().filter("/stats/").isEmpty()) << web.Requests().join("\n").toStdString();
}

// A home shared between computers: this user's instance on another computer
// holds the data folder's lock there (seen from every computer, and as the
// version before holds it). Nothing of his runs on this one: a "/quit" here
// finds nothing running to end.
TEST_F(AppRun, AnInstanceOnAnotherComputerSharingTheHomeDoesNotCount)
{
    Home home("elsewhere", port, key);
    home.Preset("Elsa", 15);
    ASSERT_TRUE(QDir().mkpath(home.DataLocation()));
    const int elsewhere = ::open(QFile::encodeName(home.DataLocation() + "/" + key + ".lock").constData(),
                                 O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(elsewhere, 0);
    const auto letGo = qScopeGuard([&] { ::close(elsewhere); });
    ASSERT_EQ(::flock(elsewhere, LOCK_EX | LOCK_NB), 0);
    auto only = home.Start({"/quit"});
    QByteArray out;
    EXPECT_EQ(Finish(*only, out, kStartMs), 0) << out.right(3000).toStdString();
    EXPECT_FALSE(out.contains("lock held by the running instance")) << out.right(3000).toStdString();
    EXPECT_TRUE(out.contains("no instance runs; nothing to quit")) << out.right(3000).toStdString();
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

// An install as an older version left it (its folders 0755, its files
// 0644): the first start makes them the user's alone and says so, but for
// a received file and a file with a name outside; a mode the user gives a
// file after that is kept at the next start.
TEST_F(AppRun, TheFirstStartMakesPrivateWhatAnOlderVersionLeft)
{
    Home home("older", port, key);
    home.Preset("Pia", 15);
    const QString data = home.DataLocation();
    const QString store = home.Root() + "/config/Varnholt/Drovana.conf";
    const QString older = data + "/Contacts/older.png";
    // A file received in the default download folder, which the user left
    // for another, and a second name of a file outside the data folder.
    const QString received = data + "/Drovana Inbox/2024-12-31_from_Ann/report.pdf";
    const QString outside = home.Root() + "/shared.txt";
    const QString secondName = data + "/shared.txt";
    ASSERT_TRUE(QDir().mkpath(data + "/Contacts"));
    ASSERT_TRUE(QDir().mkpath(QFileInfo(received).absolutePath()));
    for (const QString& path : {older, received, outside}) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    }
    ASSERT_EQ(::link(QFile::encodeName(outside).constData(), QFile::encodeName(secondName).constData()), 0);
    const auto modeOf = [](const QString& path) {
        struct stat status {};
        return ::lstat(QFile::encodeName(path).constData(), &status) == 0 ? int(status.st_mode & 07777) : -1;
    };
    for (const auto& [path, mode] :
         {std::pair{data, 0755}, std::pair{data + "/Contacts", 0755}, std::pair{older, 0644}, std::pair{store, 0644},
          std::pair{received, 0644}, std::pair{outside, 0644}})
        ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), mode_t(mode)), 0) << path.toStdString();
    const auto runOnce = [&] {
        auto run = home.Start({"/background"});
        QByteArray out;
        EXPECT_TRUE(WaitForOutput(*run, out, "Command Server started")) << out.right(3000).toStdString();
        ::kill(pid_t(run->processId()), SIGTERM);
        EXPECT_EQ(Finish(*run, out), 0) << out.right(3000).toStdString();
        return out;
    };
    const QByteArray first = runOnce();
    EXPECT_TRUE(first.contains("<PrivateModes> Made private (644 to 600): " + QFile::encodeName(older)))
        << first.right(3000).toStdString();
    for (const auto& [path, mode] :
         {std::pair{data, 0700}, std::pair{data + "/Contacts", 0700}, std::pair{older, 0600}, std::pair{store, 0600},
          std::pair{received, 0644}, std::pair{outside, 0644}})
        EXPECT_EQ(modeOf(path), mode) << path.toStdString();

    ASSERT_EQ(::chmod(QFile::encodeName(older).constData(), 0644), 0);
    const QByteArray second = runOnce();
    EXPECT_FALSE(second.contains("<PrivateModes>")) << second.right(3000).toStdString();
    EXPECT_EQ(modeOf(older), 0644);
}

// A save of a data file cut by a crash left its new file beside it: the
// next start removes it when it is a minute old and more, and keeps one
// that a save may be writing now. Received files named as their sender
// chose stay, in the default download folder the user left for another.
TEST_F(AppRun, AStartRemovesWhatCutSavesOfTheDataFilesLeft)
{
    Home home("c", port, key);
    home.Preset("Cai", 15);
    const QString data = home.DataLocation();
    const QString received = data + "/Drovana Inbox/2024-12-31_from_Ann";
    ASSERT_TRUE(QDir().mkpath(data + "/Contacts"));
    ASSERT_TRUE(QDir().mkpath(received + "/photos.tmp-20241231"));
    const QString old = data + "/History.dat.tmp-0123abcd";
    const QString oldBelow = data + "/Contacts/" + QUuid::createUuid().toString() + ".pxm.tmp-4567ef01";
    const QString fresh = data + "/Notify.dat.tmp-89abcdef";
    const QStringList sent = {received + "/photos.tmp-20241231/one.jpg", received + "/report.tmp-v2-final"};
    for (const QString& path : QStringList{old, oldBelow, fresh} + sent) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.write("cut") == 3) << path.toStdString();
    }
    const struct timeval then[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
    for (const QString& path : QStringList{old, oldBelow, received + "/photos.tmp-20241231"} + sent)
        ASSERT_EQ(::utimes(QFile::encodeName(path).constData(), then), 0) << path.toStdString();
    auto run = home.Start({"/background"});
    QByteArray out;
    EXPECT_TRUE(WaitForOutput(*run, out, "Command Server started")) << out.right(3000).toStdString();
    ::kill(pid_t(run->processId()), SIGTERM);
    EXPECT_EQ(Finish(*run, out), 0) << out.right(3000).toStdString();
    EXPECT_FALSE(QFileInfo::exists(old));
    EXPECT_FALSE(QFileInfo::exists(oldBelow));
    EXPECT_TRUE(QFileInfo::exists(fresh));
    for (const QString& path : sent)
        EXPECT_TRUE(QFileInfo::exists(path)) << path.toStdString();
    EXPECT_TRUE(out.contains("<DataFile> Removed what a cut save left: " + QFile::encodeName(old)))
        << out.right(3000).toStdString();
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
    PortListener other(port);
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
    ASSERT_NO_FATAL_FAILURE(ExpectOneLinkFor("report.pdf", *first, firstOut));
    EXPECT_EQ(other.Connections(), 0) << "nothing of this user's goes to the other user's instance";

    auto quit = home.Start({"/quit"});
    QByteArray quitOut;
    EXPECT_EQ(Finish(*quit, quitOut, kStartMs), 0) << quitOut.right(3000).toStdString();
    EXPECT_EQ(Finish(*first, firstOut, kStartMs), 0) << firstOut.right(3000).toStdString();
    EXPECT_EQ(other.Connections(), 0);
}

// An argument names a file as it is: `say "hi".txt` is shared as that file,
// never as "say hi.txt" beside it, whether a running instance is handed the
// command line or the start runs as the instance; one that names no file
// ("notes.txt " beside "notes.txt") and one whose name this program cannot
// hold (bytes ff fe, no UTF-8) are named to the user as left out. (Quotes
// and outer blanks were taken off: the other file was shared, or nothing,
// and without a word.)
TEST_F(AppRun, AnArgumentIsSharedAsTheFileItNames)
{
    for (const bool handedOver : {true, false}) {
        SCOPED_TRACE(handedOver ? "handed to the running instance" : "the start's own");
        web.ClearRequests();
        Home home(handedOver ? "wa" : "wo", port, key + (handedOver ? "-a" : "-o"));
        home.Preset("Wanda", 38);
        web.Reply("/linker.php", 200, "abc");
        const QString quoted = home.Root() + "/say \"hi\".txt";
        const QString spaced = home.Root() + "/notes.txt ";
        for (const auto& [path, text] : {std::pair<QString, QByteArray>{quoted, "the right one"},
                                         {home.Root() + "/say hi.txt", "another file, longer"},
                                         {home.Root() + "/notes.txt", "notes, not named"}}) {
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.write(text) == text.size());
        }
        const QByteArray raw = QFile::encodeName(home.Root()) + "/x\xff\xfe.txt";
        {
            const int fd = ::open(raw.constData(), O_WRONLY | O_CREAT | O_EXCL, 0600);
            ASSERT_GE(fd, 0);
            ::close(fd);
        }
        // QTemporaryDir cannot remove a name that is no UTF-8 text.
        const auto removeRaw = qScopeGuard([raw] { ::unlink(raw.constData()); });
        std::unique_ptr<QProcess> instance;
        QByteArray instanceOut;
        if (handedOver) {
            instance = home.Start({});
            ASSERT_TRUE(WaitForOutput(*instance, instanceOut, "Main window shown", kStartMs))
                << instanceOut.right(3000).toStdString();
        }
        // The bytes as they are: a QString cannot hold them.
        QProcess start;
        start.setProcessEnvironment(home.Environment());
        start.setProcessChannelMode(QProcess::MergedChannels);
        start.start("/bin/sh", {"-c", "exec \"$0\" \"$1\" \"$2\" \"$(printf '%s/x\\377\\376.txt' \"$3\")\"",
                                DROVANA_BINARY_DIR "/tests/app/startup/drovana_fakeapp", quoted, spaced, home.Root()});
        QByteArray startOut;
        QProcess& sharer = handedOver ? *instance : start;
        QByteArray& sharerOut = handedOver ? instanceOut : startOut;
        if (handedOver)
            EXPECT_EQ(Finish(start, startOut, kStartMs), 0) << startOut.right(3000).toStdString();
        const QStringList linker = AwaitLinkerRequests();
        ASSERT_EQ(linker.size(), 1) << (sharerOut += sharer.readAll()).right(3000).toStdString();
        // Its size tells the file: 13 bytes, not the other's 20.
        EXPECT_TRUE(linker[0].contains("&ts=13&")) << linker[0].toStdString();
        EXPECT_TRUE(linker[0].contains("&tc=1&")) << linker[0].toStdString();
        ASSERT_TRUE(WaitForOutput(sharer, sharerOut, "\"notes.txt \"", kStartMs))
            << sharerOut.right(3000).toStdString();
        QByteArray told;
        for (const QByteArray& line : sharerOut.split('\n'))
            if (line.contains("<MainWindow::TellLeftOutOfShare>"))
                told += line + "\n";
        EXPECT_TRUE(told.contains("\"notes.txt \"")) << told.toStdString();
        // The bytes that are no text are shown as such: by the start that
        // handed the rest over, or beside the share.
        if (handedOver)
            EXPECT_TRUE(startOut.contains("Not shared: \"" + QFile::encodeName(home.Root()) + "/x\\xFF\\xFE.txt\""))
                << startOut.right(3000).toStdString();
        else
            EXPECT_TRUE(told.contains("/x\\\\xFF\\\\xFE.txt")) << told.toStdString();
        QuitTheInstance(home, sharer, sharerOut);
    }
}

// An argument whose bytes are no UTF-8 text (a, ff fe, .txt) beside a file
// whose name is what they read as (a, U+FFFD twice, .txt), and a file named
// with it: that other file is never shared for it; the name is told with its
// bytes shown and the named file is shared alone, whether the start hands
// its command line over, runs as the instance, or a program writes such a
// command line to the command port. (The other file was shared in its
// place, and nothing was said.)
TEST_F(AppRun, ANameThatIsNoTextIsToldNeverTakenForAnother)
{
    enum class Way { HandedOver, TheStartsOwn, WrittenToThePort };
    for (const Way way : {Way::HandedOver, Way::TheStartsOwn, Way::WrittenToThePort}) {
        SCOPED_TRACE(way == Way::HandedOver     ? "handed to the running instance"
                     : way == Way::TheStartsOwn ? "the start's own"
                                                : "written to the command port");
        web.ClearRequests();
        const QString name = way == Way::HandedOver ? "ua" : way == Way::TheStartsOwn ? "uo" : "uw";
        Home home(name, port, key + "-" + name);
        home.Preset("Una", 40);
        web.Reply("/linker.php", 200, "abc");
        const QString report = MakeReport(home.Root());
        const QByteArray raw = QFile::encodeName(home.Root()) + "/a\xff\xfe.txt";
        // QTemporaryDir cannot remove a name that is no UTF-8 text.
        const auto removeRaw = qScopeGuard([raw] { ::unlink(raw.constData()); });
        for (const auto& [path, text] : {std::pair<QByteArray, QByteArray>{raw, "no text"},
                                         {QFile::encodeName(home.Root() + "/a\uFFFD\uFFFD.txt"), "another file!"}}) {
            const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL, 0600);
            ASSERT_GE(fd, 0) << path.toStdString();
            ASSERT_EQ(::write(fd, text.constData(), size_t(text.size())), text.size());
            ::close(fd);
        }
        std::unique_ptr<QProcess> instance;
        QByteArray instanceOut;
        if (way != Way::TheStartsOwn) {
            instance = home.Start({});
            ASSERT_TRUE(WaitForOutput(*instance, instanceOut, "Main window shown", kStartMs))
                << instanceOut.right(3000).toStdString();
        }
        // The bytes as they are: a QString cannot hold them.
        QProcess start;
        QByteArray startOut;
        if (way == Way::WrittenToThePort) {
            const QByteArray line = DROVANA_BINARY_DIR "/tests/app/startup/drovana_fakeapp\r\n" +
                                    QFile::encodeName(report) + "\r\n" + raw + '\0';
            EXPECT_EQ(CommandExchange(home.CommandPort(), line), "<Drovana><Error>-1</Error></Drovana>");
        } else {
            start.setProcessEnvironment(home.Environment());
            start.setProcessChannelMode(QProcess::MergedChannels);
            start.start("/bin/sh", {"-c", "exec \"$0\" \"$1\" \"$(printf '%s/a\\377\\376.txt' \"$2\")\"",
                                    DROVANA_BINARY_DIR "/tests/app/startup/drovana_fakeapp", report, home.Root()});
        }
        QProcess& sharer = way == Way::TheStartsOwn ? start : *instance;
        QByteArray& sharerOut = way == Way::TheStartsOwn ? startOut : instanceOut;
        const QByteArray shown = QFile::encodeName(home.Root()) + "/a\\xFF\\xFE.txt";
        if (way == Way::HandedOver) {
            EXPECT_EQ(Finish(start, startOut, kStartMs), 0) << startOut.right(3000).toStdString();
            EXPECT_TRUE(startOut.contains("Not shared: \"" + shown + "\"")) << startOut.right(3000).toStdString();
        }
        const QStringList linker = AwaitLinkerRequests();
        ASSERT_EQ(linker.size(), 1) << (sharerOut += sharer.readAll()).right(3000).toStdString();
        // The report alone: 10 bytes, one file (the other file has 13).
        EXPECT_TRUE(linker[0].contains("fn=report.pdf&ts=10&tc=1&")) << linker[0].toStdString();
        if (way != Way::HandedOver) {
            // Told beside the share: as the window started, or as the
            // command line was taken, before the share was made.
            ASSERT_TRUE(WaitForOutput(sharer, sharerOut, "PrepareFileInfoList loop end", kStartMs))
                << sharerOut.right(3000).toStdString();
            const int at = sharerOut.indexOf("<MainWindow::TellLeftOutOfShare>");
            ASSERT_GE(at, 0) << sharerOut.right(3000).toStdString();
            const QByteArray told = sharerOut.mid(at).split('\n')[0];
            EXPECT_TRUE(told.contains(QByteArray(shown).replace("\\", "\\\\"))) << told.toStdString();
        }
        QuitTheInstance(home, sharer, sharerOut);
        EXPECT_FALSE(sharerOut.contains("\xef\xbf\xbd") || sharerOut.contains("\\uFFFD"))
            << "the other file's name was met: " << sharerOut.right(3000).toStdString();
    }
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
        bool quit;
    };
    const Case cases[] = {
        {"nothing listens", false, "your running Drovana does not listen for commands", false},
        {"another user's instance holds the port", true, "is held by another user of this computer", false},
        // A quit that did not reach it says that the program did not quit
        // (it said that files were not shared).
        {"a quit, nothing listens", false, "your running Drovana does not listen for commands", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.foreign && !CanRunAsAnotherUser()) {
            std::cout << "[ SKIPPED  ] " << c.name << ": needs root to hold the command port as another user\n";
            continue;
        }
        std::unique_ptr<PortListener> other;
        if (c.foreign) {
            other = std::make_unique<PortListener>(port);
            ASSERT_TRUE(other->Listening());
        }
        const QString caseKey = key + (c.foreign ? "-f" : c.quit ? "-q" : "-n");
        Home home("n", port, caseKey);
        home.Preset("Nia", 19);
        // What a running instance of this user holds, from a version that
        // publishes no port.
        const GuardOfTheVersionBefore running(home, caseKey);
        ASSERT_TRUE(running.Held());
        web.Reply("/linker.php", 200, "abc");
        const QString original = MakeReport(home.Root());

        auto second = home.Start({c.quit ? QString("/quit") : original});
        QByteArray out;
        EXPECT_EQ(Finish(*second, out, kStartMs), 1) << out.right(3000).toStdString();
        EXPECT_TRUE(out.contains(c.quit ? "Drovana is running, but this start could not ask it to quit"
                                        : "Drovana is already running, but this start could not hand its work over to it"))
            << out.right(3000).toStdString();
        EXPECT_TRUE(out.contains(c.reason)) << out.right(3000).toStdString();
        EXPECT_EQ(out.contains("were not shared"), !c.quit) << out.right(3000).toStdString();
        EXPECT_EQ(out.contains("Drovana did not quit"), c.quit) << out.right(3000).toStdString();
        EXPECT_FALSE(out.contains("Main window shown"));
        if (other)
            EXPECT_EQ(other->Connections(), 0);
        EXPECT_TRUE(web.Requests().filter("/linker.php").isEmpty());
    }
}

namespace {

// A user's start of the program in that HOME, with a stack limit that lets
// the system pass a command line of several MB, or as another user (by
// number, through setpriv; the HOME is then that user's).
// `variables` are set on top of the user's environment; an empty value
// removes the variable.
std::unique_ptr<QProcess> StartProgram(const UserHome& home, const QStringList& arguments, uid_t asUser = 0,
                                       const QMap<QString, QString>& variables = {})
{
    auto process = std::make_unique<QProcess>();
    QProcessEnvironment environment = home.Environment();
    QStringList command = arguments;
    if (asUser != 0)
        environment.remove("XDG_RUNTIME_DIR");
    for (auto it = variables.begin(); it != variables.end(); ++it) {
        if (it.value().isEmpty())
            environment.remove(it.key());
        else
            environment.insert(it.key(), it.value());
    }
    if (asUser != 0) {
        command.prepend(DROVANA_BINARY_DIR "/tests/app/startup/drovana_fakeapp");
        command = QStringList{"--reuid=" + QString::number(asUser), "--regid=" + QString::number(asUser),
                              "--clear-groups"} +
                  command;
        process->setProgram(QStandardPaths::findExecutable("setpriv"));
    } else {
        process->setProgram(DROVANA_BINARY_DIR "/tests/app/startup/drovana_fakeapp");
    }
    process->setArguments(command);
    process->setProcessEnvironment(environment);
    process->setProcessChannelMode(QProcess::MergedChannels);
    process->setChildProcessModifier([] {
        const rlimit stack{64 << 20, 64 << 20};
        ::setrlimit(RLIMIT_STACK, &stack);
    });
    process->start();
    return process;
}

// The exit code of `process` (as Finish gives it), with the output of the
// running instance read meanwhile: it logs what it is sent, and would stop
// on a full pipe.
int FinishBeside(QProcess& process, QByteArray& seen, QProcess* running, QByteArray& runningSeen, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    while (process.state() != QProcess::NotRunning && !deadline.hasExpired()) {
        process.waitForFinished(50);
        seen += process.readAll();
        if (running && running->waitForReadyRead(50))
            runningSeen += running->readAll();
    }
    return Finish(process, seen, 1000);
}

// Paths of about 1000 bytes each, to the given length of a command line.
QStringList LongCommandLine(int bytes)
{
    QStringList paths;
    for (int total = 0; total < bytes; total += 1002)
        paths << "/no/such/folder/" + QString(980, 'x') + QString::number(paths.size());
    return paths;
}

// Everything below the folder is that user's.
void GiveTo(const QString& folder, uid_t user)
{
    ::chown(QFile::encodeName(folder).constData(), user, user);
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext())
        ::chown(QFile::encodeName(it.next()).constData(), user, user);
}

}  // namespace

// A second start is done only when the running instance took its command
// line: one over the instance's limit, a listener of this user that hangs
// up at once or after 0.3 s (FIN or RST) while this user's running instance
// (of a version that publishes no port) listens nowhere: the start says why
// and ends with 1. This user's other program on the command port while the
// instance runs on the port it published: the file goes to the instance.
TEST_F(AppRun, SecondStartIsDoneOnlyWhenTheInstanceTookItsCommandLine)
{
    struct Case {
        const char* name;
        bool instanceRuns;  // else only an older version's guard is held
        std::optional<PortListener::Behaviour> commandPort;  // this user's other program there
        int commandLineBytes;                                // besides the file
        int exitCode;
        const char* reason;
        bool nowhereToHold = false;  // a file where the instance holds what it is handed
    };
    const char* const hungUp = "closed the connection without taking the request|could not be reached";
    const Case cases[] = {
        {"2.5 MB, over the instance's limit", true, std::nullopt, 2500000, 1,
         "closed the connection without taking the request.*; this start's command line is [0-9]{7} bytes long, "
         "more than Drovana takes at once"},
        {"6 MB, over the instance's limit", true, std::nullopt, 6000000, 1,
         "closed the connection without taking the request.*; this start's command line is [0-9]{7} bytes long, "
         "more than Drovana takes at once"},
        {"closed at once (FIN)", false, PortListener::CloseAtOnce, 0, 1, hungUp},
        {"reset at once (RST)", false, PortListener::ResetAtOnce, 0, 1, hungUp},
        {"closed after 0.3 s (FIN)", false, PortListener::CloseLater, 0, 1, hungUp},
        {"reset after 0.3 s (RST)", false, PortListener::ResetLater, 0, 1, hungUp},
        {"this user's other program on the command port, the instance on the published one", true,
         PortListener::ReadAndSayNothing, 0, 0, ""},
        {"the instance cannot hold what it is handed", true, std::nullopt, 0, 1, "could not keep it on its disk",
         true},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const quint16 casePort = FreeTcpPort();
        const QString caseKey = key + "-" + QString::number(index);
        Home home("t" + QString::number(index++), casePort, caseKey);
        home.Preset("Tia", 20);
        web.Reply("/linker.php", 200, "abc");
        web.ClearRequests();
        const QString original = MakeReport(home.Root());

        std::unique_ptr<PortListener> other;
        if (c.commandPort) {
            other = std::make_unique<PortListener>(casePort, *c.commandPort, false);
            ASSERT_TRUE(other->Listening());
        }
        std::unique_ptr<QProcess> first;
        QByteArray firstOut;
        std::unique_ptr<GuardOfTheVersionBefore> older;
        if (c.instanceRuns) {
            first = home.Start({});
            ASSERT_TRUE(WaitForOutput(*first, firstOut, "Main window shown", kStartMs))
                << firstOut.right(3000).toStdString();
            if (c.nowhereToHold) {
                const QString holds = home.DataLocation() + "/LinksToReceive";
                ASSERT_TRUE(QDir(holds).removeRecursively());
                QFile inTheWay(holds);
                ASSERT_TRUE(inTheWay.open(QIODevice::WriteOnly));
            }
        } else {
            older = std::make_unique<GuardOfTheVersionBefore>(home, caseKey);
            ASSERT_TRUE(older->Held());
        }

        auto second = StartProgram(home, LongCommandLine(c.commandLineBytes) << original);
        QByteArray out;
        EXPECT_EQ(FinishBeside(*second, out, first.get(), firstOut, 2 * kStartMs), c.exitCode)
            << out.right(3000).toStdString();
        EXPECT_FALSE(out.contains("Main window shown"));
        if (c.exitCode == 0) {
            ASSERT_NO_FATAL_FAILURE(ExpectOneLinkFor("report.pdf", *first, firstOut));
            EXPECT_EQ(other->Connections(), 0) << "nothing goes to the other program";
        } else {
            EXPECT_TRUE(out.contains("Drovana is already running, but this start could not hand its work over to it"))
                << out.right(3000).toStdString();
            EXPECT_TRUE(QString::fromUtf8(out).contains(QRegularExpression(c.reason))) << out.right(3000).toStdString();
            EXPECT_TRUE(out.contains("were not shared")) << out.right(3000).toStdString();
            if (other)
                EXPECT_GE(other->Connections(), 1) << "the listener was asked";
        }
        if (first) {
            ::kill(pid_t(first->processId()), SIGTERM);
            EXPECT_EQ(Finish(*first, firstOut, kStartMs), 0) << firstOut.right(3000).toStdString();
            if (c.commandLineBytes > 0)
                EXPECT_TRUE(firstOut.contains("request too long or too deep, closing"))
                    << firstOut.right(3000).toStdString();
        }
        EXPECT_EQ(web.Requests().filter("/linker.php").size(), c.exitCode == 0 ? 1 : 0)
            << web.Requests().join("\n").toStdString();
    }
}

namespace {

// For the cases that run this user as `user` beside another user (nobody):
// nobody is there and is not that user, and both reach the test's folder.
void LetInNobodyBeside(uid_t user)
{
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    ASSERT_NE(nobody->pw_uid, user);
    QFile::setPermissions(TestEnvironment::Root(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                                       QFile::ReadOther | QFile::ExeOther);
}

// Folders made by nobody (open to all, as a squatter leaves them); false when
// one could not be made.
bool MakeAsNobody(const QStringList& folders)
{
    const passwd* nobody = ::getpwnam("nobody");
    if (!nobody)
        return false;
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0)
            ::_exit(2);
        for (const QString& folder : folders) {
            const QByteArray path = QFile::encodeName(folder);
            if (::mkdir(path.constData(), 0777) != 0 || ::chmod(path.constData(), 0777) != 0)
                ::_exit(1);
        }
        ::_exit(0);
    }
    int status = 0;
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

// Another user of the computer (nobody) made this user's instance key
// first, and locks the data folder's lock file where he can open it. This
// user's instance still runs alone: a second start hands its file over to
// the first and ends, never running as a second instance; with the command
// port another user's, the port the first one listens on instead is still
// found. So whatever state the lock file in the data folder is in: root's
// 0600 file (a start under sudo leaves it), nobody's 0644 file, this user's
// 0644 file, a folder at its name, a read-only data folder (where the first
// cannot hold the file it is handed: it answers so, and the start tells its
// user and ends with 1). Runs this user as a user id no account has,
// without a runtime folder; needs root.
TEST_F(AppRun, SquattedInstanceKeyStillHandsOverToThisUsersInstance)
{
    if (!CanRunAsAnotherUser())
        GTEST_SKIP() << "needs root and setpriv to run as two other users";
    const uid_t kUser = TestEnvironment::OtherUserId();
    // The users reach their HOMEs; the squatter shares their TMPDIR, as
    // users share /tmp.
    ASSERT_NO_FATAL_FAILURE(LetInNobodyBeside(kUser));
    struct Case {
        const char* name;
        bool commandPortForeign;
        LockState lockFile;
        bool canHold = true;
    };
    const Case cases[] = {
        {"command port free", false, LockState::None},
        {"command port another user's", true, LockState::None},
        {"root's 0600 lock file", false, LockState::RootsPrivateFile},
        {"nobody's 0644 lock file", false, LockState::NobodysReadableFile},
        {"this user's 0644 lock file", false, LockState::OwnReadableFile},
        {"a folder at the lock file's name", false, LockState::FolderAtItsName},
        {"read-only data folder", false, LockState::ReadOnlyFolder, false},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const quint16 casePort = FreeTcpPort();
        const QString caseKey = key + "-q" + QString::number(index);
        Home home("q" + QString::number(index++), casePort, caseKey);
        home.Preset("Quinn", 21);
        web.Reply("/linker.php", 200, "abc");
        web.ClearRequests();
        const QString original = MakeReport(home.Root());
        ASSERT_TRUE(QDir().mkpath(home.DataLocation()));
        GiveTo(home.Root(), kUser);
        const QString tmp = home.Root() + "/tmp";
        ::chmod(QFile::encodeName(tmp).constData(), 01777);
        // At the name the version before locked.
        const QByteArray data = QFile::encodeName(home.DataLocation());
        const QByteArray lockFile = data + "/" + QFile::encodeName(caseKey) + ".lock";
        ASSERT_TRUE(PlantLockState(c.lockFile, home.DataLocation(), caseKey + ".lock", kUser));
        const auto writable = qScopeGuard([&] { ::chmod(data.constData(), 0755); });

        const Squatter squatter(caseKey, lockFile, tmp);
        ASSERT_TRUE(squatter.Holds()) << "nobody holds the key first";

        std::unique_ptr<PortListener> foreign;
        if (c.commandPortForeign) {
            foreign = std::make_unique<PortListener>(casePort);
            ASSERT_TRUE(foreign->Listening());
        }
        auto first = StartProgram(home, {}, kUser);
        QByteArray firstOut;
        ASSERT_TRUE(WaitForOutput(*first, firstOut, "Main window shown", kStartMs))
            << firstOut.right(3000).toStdString();

        auto second = StartProgram(home, {original}, kUser);
        QByteArray secondOut;
        EXPECT_EQ(FinishBeside(*second, secondOut, first.get(), firstOut, kStartMs), c.canHold ? 0 : 1)
            << secondOut.right(3000).toStdString();
        EXPECT_FALSE(secondOut.contains("Command Server started")) << "no second instance";
        EXPECT_FALSE(secondOut.contains("Main window shown"));
        if (c.canHold) {
            ASSERT_NO_FATAL_FAILURE(ExpectOneLinkFor("report.pdf", *first, firstOut));
        } else {
            EXPECT_TRUE(secondOut.contains("your running Drovana could not keep it on its disk"))
                << secondOut.right(3000).toStdString();
            EXPECT_EQ(web.Requests().filter("/linker.php").size(), 0) << "nothing shared";
        }

        auto quit = StartProgram(home, {"/quit"}, kUser);
        QByteArray quitOut;
        EXPECT_EQ(Finish(*quit, quitOut, kStartMs), 0) << quitOut.right(3000).toStdString();
        EXPECT_EQ(Finish(*first, firstOut, kStartMs), 0) << firstOut.right(3000).toStdString();
        if (foreign)
            EXPECT_EQ(foreign->Connections(), 0);
    }
}

// This user's instance runs, and a second start of his comes with another
// environment: without the runtime folder the instance has (cron, su, ssh
// without a login session), with another TMPDIR, after a cleaner of /tmp
// removed the folder of his lock there; another user (nobody) may have made
// every name of this user's lock folder in the temporary folders first, and
// his instance key. Whatever its environment, the second start meets the
// running instance: it hands its file over and ends, never running as a
// second instance. Runs this user as a user id no account has; needs root.
TEST_F(AppRun, ASecondStartInAnotherEnvironmentStillMeetsTheInstance)
{
    if (!CanRunAsAnotherUser())
        GTEST_SKIP() << "needs root and setpriv to run as two other users";
    const uid_t kUser = TestEnvironment::OtherUserId();
    ASSERT_NO_FATAL_FAILURE(LetInNobodyBeside(kUser));
    struct Case {
        const char* name;
        bool squatFolders;  // drovana-<uid>, -1, -2 and -3 in /tmp and in TMPDIR, made by nobody
        bool squatKey;
        bool firstHasRuntimeFolder;
        bool secondHasOtherTmp;
        bool cleanerRemovesTmpFolder;  // /tmp/drovana-<uid>, while the instance runs
    };
    const Case cases[] = {
        {"folders and key squatted, the second start without the runtime folder", true, true, true, false, false},
        {"folders squatted, the second start without the runtime folder and with another TMPDIR", true, false, true,
         true, false},
        {"no other user, /tmp's lock folder removed, the second start with another TMPDIR", false, false, false, true,
         true},
    };
    const QString ownName = "drovana-" + QString::number(kUser);
    auto clearTmp = [&] {
        for (const QString& name : QDir("/tmp").entryList({ownName + "*"}, QDir::Dirs | QDir::NoDotAndDotDot))
            QDir("/tmp/" + name).removeRecursively();
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const quint16 casePort = FreeTcpPort();
        const QString caseKey = key + "-e" + QString::number(index);
        Home home("e" + QString::number(index++), casePort, caseKey);
        home.Preset("Enna", 22);
        web.Reply("/linker.php", 200, "abc");
        web.ClearRequests();
        const QString original = MakeReport(home.Root());
        ASSERT_TRUE(QDir().mkpath(home.DataLocation()));
        const QString tmp = home.Root() + "/tmp";
        const QString otherTmp = home.Root() + "/other-tmp";
        const QString runtime = home.Root() + "/run";
        ASSERT_TRUE(QDir().mkpath(otherTmp) && QDir().mkpath(runtime));
        ASSERT_TRUE(PrepareInstanceKeyFiles(otherTmp, caseKey));
        const auto leftovers = qScopeGuard([&] { RemoveInstanceLeftovers(otherTmp, caseKey); });
        GiveTo(home.Root(), kUser);
        // The squatter shares TMPDIR with this user, as users share /tmp.
        ::chmod(QFile::encodeName(tmp).constData(), 01777);
        ::chmod(QFile::encodeName(otherTmp).constData(), 0700);
        ::chmod(QFile::encodeName(runtime).constData(), 0700);

        clearTmp();
        const auto cleared = qScopeGuard(clearTmp);
        if (c.squatFolders) {
            QStringList folders;
            for (const QString& parent : {QString("/tmp"), tmp})
                for (const QString& suffix : {"", "-1", "-2", "-3"})
                    folders << parent + "/" + ownName + suffix;
            ASSERT_TRUE(MakeAsNobody(folders));
        }
        std::unique_ptr<Squatter> squatter;
        if (c.squatKey) {
            squatter = std::make_unique<Squatter>(caseKey, QByteArray(), tmp);
            ASSERT_TRUE(squatter->Holds()) << "nobody holds the key first";
        }

        const QMap<QString, QString> firstEnvironment{{"XDG_RUNTIME_DIR", c.firstHasRuntimeFolder ? runtime : ""}};
        const QMap<QString, QString> secondEnvironment{{"XDG_RUNTIME_DIR", ""},
                                                       {"TMPDIR", c.secondHasOtherTmp ? otherTmp : tmp}};
        auto first = StartProgram(home, {}, kUser, firstEnvironment);
        QByteArray firstOut;
        ASSERT_TRUE(WaitForOutput(*first, firstOut, "Main window shown", kStartMs))
            << firstOut.right(3000).toStdString();
        if (c.cleanerRemovesTmpFolder) {
            ASSERT_TRUE(QDir("/tmp/" + ownName).exists()) << "the instance's lock folder in /tmp";
            clearTmp();
        }

        auto second = StartProgram(home, {original}, kUser, secondEnvironment);
        QByteArray secondOut;
        // A second instance shows itself by listening for commands.
        EXPECT_FALSE(WaitForOutput(*second, secondOut, "Command Server started", kStartMs))
            << "a second instance runs: " << secondOut.right(3000).toStdString();
        EXPECT_EQ(FinishBeside(*second, secondOut, first.get(), firstOut, kStartMs), 0)
            << secondOut.right(3000).toStdString();
        EXPECT_TRUE(secondOut.contains("Single Instance lock held by the running instance"))
            << secondOut.right(3000).toStdString();
        ASSERT_NO_FATAL_FAILURE(ExpectOneLinkFor("report.pdf", *first, firstOut));

        auto quit = StartProgram(home, {"/quit"}, kUser, firstEnvironment);
        QByteArray quitOut;
        EXPECT_EQ(Finish(*quit, quitOut, kStartMs), 0) << quitOut.right(3000).toStdString();
        EXPECT_EQ(Finish(*first, firstOut, kStartMs), 0) << firstOut.right(3000).toStdString();
    }
}

// One connection to the running instance carries two marked command lines
// and then an add-on's request, in one write: each is answered in turn while
// the connection stays open, both files are shared and the add-on gets its
// link.
TEST_F(AppRun, EveryMessageOnOneConnectionIsAnswered)
{
    Home home("m", port, key);
    home.Preset("Mia", 23);
    web.Reply("/linker.php", 200, "abc");
    const QString folder = home.Root() + "/mine";
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString first = MakeReport(folder);
    const QString second = folder + "/second.txt";
    const QString third = folder + "/third.txt";
    for (const QString& path : {second, third}) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("text");
    }
    auto instance = home.Start({});
    QByteArray out;
    ASSERT_TRUE(WaitForOutput(*instance, out, "Main window shown", kStartMs)) << out.right(3000).toStdString();

    QTcpSocket writer;
    writer.connectToHost(QHostAddress::LocalHost, port);
    ASSERT_TRUE(writer.waitForConnected(10000));
    writer.write("drovana\r\n" + first.toUtf8() + '\0' + "drovana\r\n" + second.toUtf8() + '\0' +
                 "<R><ACTION>GetFileLink</ACTION><PARAMS><FILES><F>" + third.toUtf8() + "</F></FILES></PARAMS></R>");
    ASSERT_TRUE(writer.waitForBytesWritten(10000));
    const QByteArray expected = "<Drovana><Error>-1</Error></Drovana><Drovana><Error>-1</Error></Drovana>"
                                "<Drovana><Error>0</Error><FileLink>http://" +
                                web.HostPort().toUtf8() + "/fl.php?ID=abc</FileLink></Drovana>";
    QByteArray reply;
    QDeadlineTimer deadline(30000);
    while (reply.size() < expected.size() && !deadline.hasExpired() &&
           writer.state() == QAbstractSocket::ConnectedState) {
        writer.waitForReadyRead(100);
        reply += writer.readAll();
        out += instance->readAll();
    }
    EXPECT_EQ(reply.toStdString(), expected.toStdString()) << out.right(3000).toStdString();
    EXPECT_EQ(writer.state(), QAbstractSocket::ConnectedState);
    writer.disconnectFromHost();

    // Both lines' files join the queue of files to share (a share may take
    // both at once).
    deadline = QDeadlineTimer(30000);
    while (out.count("EnqueueFileForShare one") < 2 && !deadline.hasExpired()) {
        instance->waitForReadyRead(100);
        out += instance->readAll();
    }
    auto quit = home.Start({"/quit"});
    QByteArray quitOut;
    EXPECT_EQ(Finish(*quit, quitOut, kStartMs), 0) << quitOut.right(3000).toStdString();
    EXPECT_EQ(Finish(*instance, out, kStartMs), 0) << out.right(3000).toStdString();
    EXPECT_EQ(out.count("EnqueueFileForShare one"), 2) << out.right(3000).toStdString();
}

// The settings store is a symbolic link of the user's to a file of the
// user's kept with his other settings files: the start reads it (the user
// is known: no sign-up), the one pass that makes old files private notes
// that it ran in that file, and the link stays a link.
TEST_F(AppRun, AStoreThatIsTheUsersOwnLinkIsReadAndWrittenThrough)
{
    Home home("linked", port, key);
    const QString store = home.Root() + "/config/Varnholt/Drovana.conf";
    const QString kept = home.Root() + "/dotfiles/drovana.conf";
    QFile::remove(store);
    QFile::remove(kept);
    home.Preset("Lia", 17);
    ASSERT_TRUE(QDir().mkpath(QFileInfo(kept).path()));
    ASSERT_TRUE(QFile::rename(store, kept));
    const QByteArray text = "../../dotfiles/drovana.conf";
    ASSERT_EQ(::symlink(text.constData(), QFile::encodeName(store).constData()), 0);
    auto run = home.Start({});
    QByteArray out;
    EXPECT_TRUE(WaitForOutput(*run, out, "Main window shown", kStartMs)) << out.right(3000).toStdString();
    ::kill(pid_t(run->processId()), SIGTERM);
    EXPECT_EQ(Finish(*run, out, kStartMs), 0) << out.right(3000).toStdString();
    char link[PATH_MAX];
    const ssize_t length = ::readlink(QFile::encodeName(store).constData(), link, sizeof link);
    EXPECT_EQ(QByteArray(link, int(qMax<ssize_t>(length, 0))), text);
    const QSettings settings(kept, QSettings::IniFormat);
    EXPECT_EQ(settings.value("User/UserName").toString(), "Lia");
    EXPECT_EQ(settings.value("User/UserSID").toULongLong(), 17u);
    EXPECT_TRUE(settings.value("Version/PrivateModes").toBool());
}

// The settings store is a link the program does not follow (into a folder
// anyone may write), or one to a file that is not there now (the empty
// mount point of a volume not mounted): the start ends at once, saying why
// and what to change, and runs nothing. The link stays as it was, and
// nothing is written through it or in its place (the start's one pass that
// makes old files private put a file of its own there, or made one through
// the link, and the run waited for a sign-up).
TEST_F(AppRun, AStartLeavesASettingsLinkItCannotUseAsItIsAndSaysWhy)
{
    const struct {
        const char* name;
        bool fileThere;
        mode_t folderMode;
        const char* told;
    } cases[] = {
        {"into a folder anyone may write", true, 0777, "a link it does not follow"},
        {"to a file not there now", false, 0755, "a link to a file that is not there now"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Home home(QString("unused") + (c.fileThere ? "r" : "a"), port, key);
        home.Preset("Una", 18);
        const QString store = home.Root() + "/config/Varnholt/Drovana.conf";
        const QString elsewhere = home.Root() + "/elsewhere";
        const QString kept = elsewhere + "/drovana.conf";
        ASSERT_TRUE(QDir().mkpath(elsewhere));
        ASSERT_EQ(::chmod(QFile::encodeName(elsewhere).constData(), c.folderMode), 0);
        ASSERT_TRUE(c.fileThere ? QFile::rename(store, kept) : QFile::remove(store));
        QByteArray held;
        if (c.fileThere) {
            QFile file(kept);
            ASSERT_TRUE(file.open(QIODevice::ReadOnly));
            held = file.readAll();
        }
        const QByteArray text = QFile::encodeName(kept);
        ASSERT_EQ(::symlink(text.constData(), QFile::encodeName(store).constData()), 0);

        auto run = home.Start({});
        QByteArray out;
        EXPECT_EQ(Finish(*run, out, kStartMs), 1) << out.right(3000).toStdString();
        EXPECT_TRUE(out.contains("Drovana did not start: your settings")) << out.right(3000).toStdString();
        EXPECT_TRUE(out.contains(c.told)) << out.right(3000).toStdString();
        EXPECT_FALSE(out.contains("Command Server started")) << out.right(3000).toStdString();
        char link[PATH_MAX];
        const ssize_t length = ::readlink(QFile::encodeName(store).constData(), link, sizeof link);
        EXPECT_EQ(QByteArray(link, int(qMax<ssize_t>(length, 0))), text) << "the link was replaced";
        const QStringList inside = QDir(elsewhere).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
        EXPECT_EQ(inside, c.fileThere ? QStringList{"drovana.conf"} : QStringList()) << "made through the link";
        if (c.fileThere) {
            QFile file(kept);
            ASSERT_TRUE(file.open(QIODevice::ReadOnly));
            EXPECT_EQ(file.readAll(), held) << "written through the link";
        }
    }
}
