// A start that meets the instance while it quits, is stopped, or runs out of
// reach: "/quit" twice in a row never starts the program, a start whose
// work needs an instance waits for a quitting or stopped one and then hands
// over or runs in its place, and a start that cannot reach the instance says
// why. The application binary (over the recording fake of the library) in
// processes of its own.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QTest>
#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "heldelsewhere.h"
#include "singleinstance.h"
#include "startupkit.h"
#include "testenvironment.h"
#include "userhome.h"
#include "waituntil.h"
#include "webstandin.h"

namespace {

class QuitAndStart : public StartupTest
{
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(StartupTest::SetUp());
        web.Reply("/linker.php", 200, "abc");
        // The quit's last statistic is answered slowly: the end takes a
        // moment, in which starts meet the instance quitting.
        web.Reply("/stats/btn.php", 200, "", 3000);
    }

    // Stops the instance (SIGSTOP, as Ctrl-Z or a debugger stops it), once
    // it began to quit on a "/quit" (which then ends with 0) or while it
    // runs, and waits until it is stopped.
    static void StopTheInstance(const Home& home, QProcess& instance, QByteArray& out, bool quitting)
    {
        const pid_t pid = pid_t(instance.processId());
        if (quitting) {
            auto quit = home.Start({"/quit"});
            QByteArray quitOut;
            ASSERT_TRUE(WaitForOutput(instance, out, "Quit requested", kStartMs)) << out.right(3000).toStdString();
            ASSERT_EQ(::kill(pid, SIGSTOP), 0);
            EXPECT_EQ(Finish(*quit, quitOut, kStartMs), 0) << quitOut.right(3000).toStdString();
        } else {
            ASSERT_EQ(::kill(pid, SIGSTOP), 0);
        }
        const bool stopped = WaitUntilStopped(pid);
        if (!stopped)
            ::kill(pid, SIGCONT);
        ASSERT_TRUE(stopped);
    }

    // Starts the instance held at its pause point before it listens (as a
    // slow home folder holds it), and waits until it is there. `program`:
    // another name of the program to start it by (the system names its
    // process so).
    static void StartHeldBeforeListening(const Home& home, QProcess& instance, QByteArray& out,
                                         const QString& program = DROVANA_BINARY_DIR
                                         "/tests/app/startup/drovana_fakeapp")
    {
        QProcessEnvironment environment = home.Environment();
        environment.insert("DROVANA_TEST_PAUSE_AT", "before-listening");
        instance.setProcessEnvironment(environment);
        instance.setProcessChannelMode(QProcess::MergedChannels);
        instance.start(program, QStringList());
        ASSERT_TRUE(WaitForOutput(instance, out, "<PausePointForTests> before-listening", kStartMs))
            << out.right(3000).toStdString();
    }
};

}  // namespace

// "/quit" twice in a row, 0 to 300 ms apart, as a double click or a script
// says it: both end with 0 and neither runs as the instance (one of them
// used to start the program whole and quit it again).
TEST_F(QuitAndStart, TwoQuitsInARowNeverStartTheProgram)
{
    for (const int apartMs : {0, 100, 300}) {
        SCOPED_TRACE(apartMs);
        Home home("qq" + QString::number(apartMs), port, key + "-" + QString::number(apartMs));
        home.Preset("Quin", 31);
        auto instance = home.Start({});
        QByteArray out;
        ASSERT_TRUE(WaitForOutput(*instance, out, "Main window shown", kStartMs)) << out.right(3000).toStdString();

        auto first = home.Start({"/quit"});
        // How far apart the two are is the case, not a wait for a result.
        if (apartMs > 0)
            QTest::qWait(apartMs);
        auto second = home.Start({"/quit"});
        QByteArray firstOut;
        QByteArray secondOut;
        EXPECT_EQ(Finish(*first, firstOut, kStartMs), 0) << firstOut.right(3000).toStdString();
        EXPECT_EQ(Finish(*second, secondOut, kStartMs), 0) << secondOut.right(3000).toStdString();
        for (const QByteArray* quit : {&firstOut, &secondOut}) {
            EXPECT_FALSE(quit->contains("Command Server started")) << "a quit ran as the instance: "
                                                                   << quit->right(3000).toStdString();
            EXPECT_FALSE(quit->contains("could not hand its work over")) << quit->right(3000).toStdString();
        }
        EXPECT_EQ(Finish(*instance, out, kStartMs), 0) << out.right(3000).toStdString();
        EXPECT_TRUE(out.contains("Exit Done.")) << out.right(3000).toStdString();
    }
}

// The instance is stopped (SIGSTOP, as Ctrl-Z or a debugger stops it), once
// it began to quit or while it runs. A start with a file says once that it
// waits, and after SIGCONT runs in the place of the one that ended, or
// hands its file to the one that goes on: the file is shared either way.
// (It used to give up after 11 s, saying the instance does not listen.)
TEST_F(QuitAndStart, AStartWaitsForAStoppedInstance)
{
    for (const bool quitting : {true, false}) {
        SCOPED_TRACE(quitting ? "stopped while quitting" : "stopped while running");
        web.ClearRequests();
        Home home(quitting ? "sq" : "sr", port, key + (quitting ? "-q" : "-r"));
        home.Preset("Sten", 32);
        const QString report = MakeReport(home.Root());
        auto instance = home.Start({});
        QByteArray out;
        ASSERT_TRUE(WaitForOutput(*instance, out, "Main window shown", kStartMs)) << out.right(3000).toStdString();
        const pid_t pid = pid_t(instance->processId());
        ASSERT_NO_FATAL_FAILURE(StopTheInstance(home, *instance, out, quitting));
        auto next = home.Start({report});
        QByteArray nextOut;
        const bool toldWaiting = WaitForOutput(*next, nextOut, "is stopped; this start waits", kStartMs);
        ::kill(pid, SIGCONT);
        EXPECT_TRUE(toldWaiting) << nextOut.right(3000).toStdString();
        if (quitting) {
            EXPECT_TRUE(WaitForOutput(*next, nextOut, "Main window shown", 2 * kStartMs))
                << nextOut.right(3000).toStdString();
            EXPECT_EQ(Finish(*instance, out, kStartMs), 0) << out.right(3000).toStdString();
        } else {
            EXPECT_EQ(Finish(*next, nextOut, kStartMs), 0) << nextOut.right(3000).toStdString();
            EXPECT_FALSE(nextOut.contains("Command Server started")) << nextOut.right(3000).toStdString();
        }
        EXPECT_EQ(nextOut.count("is stopped; this start waits"), 1) << nextOut.right(3000).toStdString();
        // Said where the user looks too, in a window of the start's own that
        // goes when the wait ends (before the start runs in the place of
        // the instance that ended).
        EXPECT_EQ(nextOut.count("Waiting notice shown"), 1) << nextOut.right(3000).toStdString();
        EXPECT_EQ(nextOut.count("Waiting notice closed"), 1) << nextOut.right(3000).toStdString();
        if (quitting)
            EXPECT_LT(nextOut.indexOf("Waiting notice closed"), nextOut.indexOf("Command Server started"))
                << nextOut.right(3000).toStdString();
        EXPECT_FALSE(nextOut.contains("could not hand its work over")) << nextOut.right(3000).toStdString();
        ASSERT_NO_FATAL_FAILURE(ExpectOneLinkFor("report.pdf", *next, nextOut));

        QuitTheInstance(home, quitting ? *next : *instance, quitting ? nextOut : out);
    }
}

// The instance is slow to listen (held before its command server starts,
// as a slow home folder or a busy machine holds it) for longer than a start
// used to wait for it: a start with a file, and a "/quit" start, wait while
// its process runs, and hand the file or the quit over once it listens.
// (Both gave up after 5 s, saying that it does not listen for commands: the
// file was not shared, and the instance ran on.) So too for an instance
// started by another name of the program (a link to it) or from a copy of
// it under another name: it answers at its name as only this program does,
// and is no other program.
TEST_F(QuitAndStart, AStartWaitsForAnInstanceStillStarting)
{
    enum class Program { Itself, ByALink, ACopy };
    const struct {
        const char* name;
        bool quit;
        Program program;
    } cases[] = {
        {"a file", false, Program::Itself},
        {"a quit", true, Program::Itself},
        {"a file, the instance started by another name", false, Program::ByALink},
        {"a file, the instance started from a copy of another name", false, Program::ACopy},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool quit = c.quit;
        web.ClearRequests();
        const QString tag = QString(quit ? "q" : "f") + QString::number(int(c.program));
        Home home("sl" + tag, port, key + "-" + tag);
        home.Preset("Sloane", 36);
        const QString report = MakeReport(home.Root());
        const QString renamed = home.Root() + "/drovana_renamed";
        const QString program = DROVANA_BINARY_DIR "/tests/app/startup/drovana_fakeapp";
        if (c.program == Program::ByALink)
            ASSERT_TRUE(QFile::link(program, renamed));
        if (c.program == Program::ACopy)
            ASSERT_TRUE(QFile::copy(program, renamed));
        QProcess instance;
        QByteArray out;
        if (c.program != Program::Itself)
            ASSERT_NO_FATAL_FAILURE(StartHeldBeforeListening(home, instance, out, renamed));
        else
            ASSERT_NO_FATAL_FAILURE(StartHeldBeforeListening(home, instance, out));

        auto start = home.Start({quit ? QString("/quit") : report});
        QByteArray startOut;
        const bool met = WaitForOutput(*start, startOut, "Single Instance lock held by the running instance", kStartMs);
        // The case is how long a start waits: longer than it used to.
        if (met)
            QTest::qWait(6000);
        const bool waits = start->state() == QProcess::Running;
        instance.write("\n");
        instance.waitForBytesWritten(5000);
        ASSERT_TRUE(met) << startOut.right(3000).toStdString();
        EXPECT_TRUE(waits) << "the start gave up: " << (startOut += start->readAll()).right(3000).toStdString();
        EXPECT_EQ(Finish(*start, startOut, kStartMs), 0) << startOut.right(3000).toStdString();
        EXPECT_TRUE(startOut.contains("handed over")) << startOut.right(3000).toStdString();
        EXPECT_FALSE(startOut.contains("Command Server started")) << "a second instance ran";
        if (quit) {
            EXPECT_EQ(Finish(instance, out, kStartMs), 0) << out.right(3000).toStdString();
            EXPECT_TRUE(out.contains("Quit requested")) << out.right(3000).toStdString();
        } else {
            ASSERT_NO_FATAL_FAILURE(ExpectOneLinkFor("report.pdf", instance, out));
            QuitTheInstance(home, instance, out);
        }
    }
}

// "/quit" asked of an instance that is stopped while it quits waits for it;
// once that instance has ended the quit is done. A start that runs in its
// place meanwhile, with a file to share, is not ended by it (the quit used
// to be handed to the new instance). The waiting quit is held still while
// the next start comes up, so that it certainly looks again only then.
TEST_F(QuitAndStart, AQuitWhoseInstanceEndedLeavesTheNextInstanceRunning)
{
    Home home("qn", port, key);
    home.Preset("Quinta", 35);
    const QString report = MakeReport(home.Root());
    auto instance = home.Start({});
    QByteArray out;
    ASSERT_TRUE(WaitForOutput(*instance, out, "Main window shown", kStartMs)) << out.right(3000).toStdString();
    const pid_t pid = pid_t(instance->processId());
    ASSERT_NO_FATAL_FAILURE(StopTheInstance(home, *instance, out, true));

    auto again = home.Start({"/quit"});
    QByteArray againOut;
    const bool toldWaiting = WaitForOutput(*again, againOut, "is stopped; this start waits", kStartMs);
    const pid_t waiting = pid_t(again->processId());
    ::kill(waiting, SIGSTOP);
    ::kill(pid, SIGCONT);
    ASSERT_TRUE(toldWaiting) << againOut.right(3000).toStdString();
    EXPECT_EQ(Finish(*instance, out, kStartMs), 0) << out.right(3000).toStdString();
    auto next = home.Start({report});
    QByteArray nextOut;
    const bool nextRuns = WaitForOutput(*next, nextOut, "Main window shown", kStartMs);
    ::kill(waiting, SIGCONT);
    ASSERT_TRUE(nextRuns) << nextOut.right(3000).toStdString();
    EXPECT_EQ(Finish(*again, againOut, kStartMs), 0) << againOut.right(3000).toStdString();
    EXPECT_FALSE(againOut.contains("handed over")) << againOut.right(3000).toStdString();
    EXPECT_FALSE(againOut.contains("Command Server started")) << againOut.right(3000).toStdString();

    ASSERT_NO_FATAL_FAILURE(ExpectOneLinkFor("report.pdf", *next, nextOut));
    // The next instance still runs, and takes the quit meant for it.
    const QByteArray endOut = QuitTheInstance(home, *next, nextOut);
    EXPECT_TRUE(endOut.contains("handed over")) << endOut.right(3000).toStdString();
    EXPECT_EQ(nextOut.count("Quit requested"), 1) << nextOut.right(3000).toStdString();
}

namespace {

// A network namespace of its own, its loopback up, for the process about
// to run; false when none can be made.
bool EnterNetworkOfItsOwn()
{
    if (::unshare(CLONE_NEWNET) != 0)
        return false;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request {};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    const bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &request) == 0 &&
                    (request.ifr_flags |= IFF_UP, ::ioctl(fd, SIOCSIFFLAGS, &request) == 0);
    if (fd >= 0)
        ::close(fd);
    return up;
}

bool NetworkNamespacesCanBeMade()
{
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(EnterNetworkOfItsOwn() ? 0 : 1);
    int status = 0;
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

// The instance runs in a network namespace of its own (unshare -n), and
// listens there: a start outside it says that, and ends with 1 (it used to
// say that the instance does not listen for commands).
TEST_F(QuitAndStart, AStartSaysWhenTheInstanceIsInAnotherNetwork)
{
    if (!NetworkNamespacesCanBeMade())
        GTEST_SKIP() << "no network namespace can be made by this user";
    Home home("ns", port, key);
    home.Preset("Nell", 33);
    const QString report = MakeReport(home.Root());
    QProcess instance;
    instance.setProcessEnvironment(home.Environment());
    instance.setProcessChannelMode(QProcess::MergedChannels);
    instance.setChildProcessModifier([] {
        if (!EnterNetworkOfItsOwn())
            ::_exit(99);
    });
    instance.start(DROVANA_BINARY_DIR "/tests/app/startup/drovana_fakeapp", QStringList());
    QByteArray out;
    ASSERT_TRUE(WaitForOutput(instance, out, "Command Server started", kStartMs)) << out.right(3000).toStdString();
    ASSERT_TRUE(WaitForOutput(instance, out, "Main window shown", kStartMs)) << out.right(3000).toStdString();

    auto start = home.Start({report});
    QByteArray startOut;
    EXPECT_EQ(Finish(*start, startOut, kStartMs), 1) << startOut.right(3000).toStdString();
    EXPECT_TRUE(startOut.contains("could not hand its work over to it: it runs in another network namespace"))
        << startOut.right(3000).toStdString();
    EXPECT_FALSE(startOut.contains("does not listen for commands")) << startOut.right(3000).toStdString();
    EXPECT_FALSE(startOut.contains("Command Server started")) << "a second instance ran";
    EXPECT_TRUE(web.Requests().filter("/linker.php").isEmpty());

    ::kill(pid_t(instance.processId()), SIGTERM);
    EXPECT_EQ(Finish(instance, out, kStartMs), 0) << out.right(3000).toStdString();
}

namespace {

// An instance that holds the lock at `path` (the data folder's, or the home
// folder's), from a process of its own, and answers nowhere (one that has
// only just started, or is about to end) until it is let go.
HeldElsewhere::Hold LockFile(const QString& path, const char* program = "drovana_fakeapp")
{
    return [path, program](const std::function<void(bool)>& held) {
        // Named as the program an instance runs: a start tells a holder of
        // another name soon, as no instance.
        ::prctl(PR_SET_NAME, program);
        const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        held(fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0);
    };
}

}  // namespace

// The instance a start met ends while the start waits to hand its file over
// (it found the lock held, and the instance let it go before it listened):
// the start looks at the lock again and runs in its place, sharing its file
// (it used to give up, saying the instance does not listen for commands).
TEST_F(QuitAndStart, AStartWhoseInstanceEndedMeanwhileRunsInItsPlace)
{
    Home home("gone", port, key);
    home.Preset("Gwen", 34);
    const QString report = MakeReport(home.Root());
    ASSERT_TRUE(QDir().mkpath(home.DataLocation()));
    HeldElsewhere instance(LockFile(home.DataLocation() + "/" + SingleInstance::DataLockFileName(key)));
    ASSERT_TRUE(instance.Held());

    auto start = home.Start({report});
    QByteArray out;
    ASSERT_TRUE(WaitForOutput(*start, out, "Single Instance lock held by the running instance", kStartMs))
        << out.right(3000).toStdString();
    instance.End();
    EXPECT_TRUE(WaitForOutput(*start, out, "Main window shown", kStartMs)) << out.right(3000).toStdString();
    EXPECT_FALSE(out.contains("could not hand its work over")) << out.right(3000).toStdString();
    ASSERT_NO_FATAL_FAILURE(ExpectOneLinkFor("report.pdf", *start, out));

    QuitTheInstance(home, *start, out);
}


// The instance is stopped before it listens, then goes on, and listens only
// later (held at its pause point, as a slow home folder holds it). A start
// with a file shows in its window what it waits for, as it is now: stopped,
// then starting; and hands the file over once the instance listens. (It
// showed nothing while the instance started, and after a stop went on
// saying "stopped" until the instance listened.)
TEST_F(QuitAndStart, AStartShowsWhatItWaitsForWhileTheInstanceStarts)
{
    Home home("sw", port, key);
    home.Preset("Willa", 37);
    const QString report = MakeReport(home.Root());
    QProcess instance;
    QByteArray out;
    ASSERT_NO_FATAL_FAILURE(StartHeldBeforeListening(home, instance, out));
    const pid_t pid = pid_t(instance.processId());
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    const bool stopped = WaitUntilStopped(pid);
    if (!stopped)
        ::kill(pid, SIGCONT);
    ASSERT_TRUE(stopped);

    auto start = home.Start({report});
    QByteArray startOut;
    const bool toldStopped = WaitForOutput(*start, startOut, "is stopped; this start waits", kStartMs);
    ::kill(pid, SIGCONT);
    const bool toldStarting =
        toldStopped && WaitForOutput(*start, startOut, "is starting and does not take commands yet", kStartMs);
    const bool stillWaits = start->state() == QProcess::Running;
    instance.write("\n");
    instance.waitForBytesWritten(5000);
    ASSERT_TRUE(toldStopped) << startOut.right(3000).toStdString();
    EXPECT_TRUE(toldStarting) << startOut.right(3000).toStdString();
    EXPECT_TRUE(stillWaits) << startOut.right(3000).toStdString();
    EXPECT_EQ(Finish(*start, startOut, kStartMs), 0) << startOut.right(3000).toStdString();
    EXPECT_TRUE(startOut.contains("handed over")) << startOut.right(3000).toStdString();
    EXPECT_FALSE(startOut.contains("Command Server started")) << "a second instance ran";
    // One window, its text changed as the instance went on; it goes once
    // the file is handed over.
    EXPECT_EQ(startOut.count("Waiting notice shown"), 1) << startOut.right(3000).toStdString();
    EXPECT_EQ(startOut.count("Waiting notice closed"), 1) << startOut.right(3000).toStdString();
    EXPECT_LT(startOut.indexOf("Waiting notice shown"), startOut.indexOf("is starting and does not take commands"))
        << startOut.right(3000).toStdString();
    EXPECT_LT(startOut.indexOf("is starting and does not take commands"), startOut.indexOf("Waiting notice closed"))
        << startOut.right(3000).toStdString();
    ASSERT_NO_FATAL_FAILURE(ExpectOneLinkFor("report.pdf", instance, out));
    QuitTheInstance(home, instance, out);
}

// A process of this user holds the instance's first name and never answers
// there (a hung instance, or no instance at all): a start with a file shows
// that it waits, and says within seconds that its file was not handed over.
// (It said nothing for a minute, then that.)
// Another program of the user holds the data folder's lock, or the one in
// the home folder, and answers nothing: the start says so within seconds,
// naming it for what it is (it waited the minute, saying a Drovana held the
// lock, or was starting).
TEST_F(QuitAndStart, AStartSaysSoonThatAnotherProgramHoldsTheLock)
{
    const QString homeLock = SingleInstance(key, QString(), {}, SingleInstance::DefaultHome()).HomeLockPath();
    ASSERT_FALSE(homeLock.isEmpty());
    const struct {
        const char* name;
        bool inTheHome;
    } cases[] = {
        {"the data folder's lock", false},
        {"the home folder's lock", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Home home(QString("so") + (c.inTheHome ? "h" : "d"), port, key);
        home.Preset("Olga", 40);
        const QString report = MakeReport(home.Root());
        ASSERT_TRUE(QDir().mkpath(home.DataLocation()));
        const QString lock =
            c.inTheHome ? homeLock : home.DataLocation() + "/" + SingleInstance::DataLockFileName(key);
        const QString lockFolder = QFileInfo(lock).path();
        if (!QFileInfo(lockFolder).isDir()) {
            ASSERT_TRUE(QDir().mkpath(lockFolder));
            ASSERT_EQ(::chmod(QFile::encodeName(lockFolder).constData(), 0700), 0);
        }
        const auto removeLock = qScopeGuard([&lock] { QFile::remove(lock); });
        HeldElsewhere other(LockFile(lock, "python3"));
        ASSERT_TRUE(other.Held());

        auto start = home.Start({report});
        QByteArray out;
        EXPECT_EQ(Finish(*start, out, 30000), 1) << out.right(3000).toStdString();
        EXPECT_TRUE(out.contains("Another program (process ")) << out.right(3000).toStdString();
        EXPECT_TRUE(out.contains("holds its lock and answers nothing")) << out.right(3000).toStdString();
        EXPECT_FALSE(out.contains("is starting")) << out.right(3000).toStdString();
        EXPECT_FALSE(out.contains("Command Server started")) << "a second instance ran";
        EXPECT_TRUE(web.Requests().filter("/linker.php").isEmpty());
        other.End();
    }
}

TEST_F(QuitAndStart, AStartSaysSoonThatAHolderWhichAnswersNothingTookNoWork)
{
    Home home("sn", port, key);
    home.Preset("Nora", 39);
    const QString report = MakeReport(home.Root());
    const int holder = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(holder, 0);
    const auto closeHolder = qScopeGuard([holder] { ::close(holder); });
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    const QByteArray name = SingleInstance::SocketName(key, 0);
    ASSERT_LT(size_t(name.size()), sizeof address.sun_path - 1);
    std::memcpy(address.sun_path + 1, name.constData(), size_t(name.size()));
    const auto length = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + size_t(name.size()));
    ASSERT_EQ(::bind(holder, reinterpret_cast<const sockaddr*>(&address), length), 0) << std::strerror(errno);
    ASSERT_EQ(::listen(holder, 16), 0);

    auto start = home.Start({report});
    QByteArray out;
    // The case is how soon it is said: within seconds, not a minute.
    EXPECT_EQ(Finish(*start, out, 30000), 1) << out.right(3000).toStdString();
    EXPECT_TRUE(out.contains("does not answer; this start waits a few seconds")) << out.right(3000).toStdString();
    EXPECT_EQ(out.count("Waiting notice shown"), 1) << out.right(3000).toStdString();
    EXPECT_EQ(out.count("Waiting notice closed"), 1) << out.right(3000).toStdString();
    EXPECT_TRUE(out.contains("could not hand its work over to it: your running Drovana does not listen for commands"))
        << out.right(3000).toStdString();
    EXPECT_FALSE(out.contains("Command Server started")) << "a second instance ran";
    EXPECT_TRUE(web.Requests().filter("/linker.php").isEmpty());
}
