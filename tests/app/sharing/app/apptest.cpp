// The application binary (built with the recording fake of the library) in
// its own processes: the single-instance guard and the hand-over of a second
// start, the add-on commands, "/quit", background starts, the upgrade path
// and a sign-up that is not completed.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QUuid>
#include <csignal>
#include <gtest/gtest.h>

#include "qtprinters.h"
#include "testenvironment.h"
#include "webstandin.h"

namespace {

quint16 FreePort()
{
    QTcpServer probe;
    // Port 0 makes the system choose an unused port. The probe closes when the function returns,
    // which leaves the number for the application to listen on.
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// One user's HOME with preset settings, and the runs of the application in it.
class Home
{
public:
    // Port and key are only stored here; Start passes them on, so every run from one Home uses the
    // same pair.
    Home(const QString& name, quint16 port, const QString& key)
        : m_Root(TestEnvironment::Root() + "/" + name), m_Port(port), m_Key(key)
    {
        // These are the folders that Start names in the environment and Preset writes to, so they
        // exist before either is called.
        for (const char* sub : {"config/Varnholt", "data", "cache", "tmp", "Downloads"})
            QDir().mkpath(m_Root + "/" + sub);
    }

    // Settings of a user who signed up with this version.
    void Preset(const QString& user, quint64 sid, const QString& installed = "1.1.0.10")
    {
        // The object writes the store when it goes out of scope at the end of Preset, so Preset
        // has to be called before Start for the process to find the values.
        QSettings settings(m_Root + "/config/Varnholt/Drovana.conf", QSettings::IniFormat);
        settings.setValue("User/UserGUID", QUuid::createUuid().toString());
        // An empty user leaves name and email out of the store altogether, which is how
        // SignUpNotCompleted gets a user who is not known yet.
        if (!user.isEmpty()) {
            settings.setValue("User/UserName", user);
            settings.setValue("User/UserEmail", user.toLower() + "@example.org");
        }
        // A sid of 0 stands for a user without an id; MissingUserIdTakesTheUpgradePath relies on
        // it.
        settings.setValue("User/UserSID", sid);
        settings.setValue("Main/DownloadFolder", m_Root + "/Downloads");
        settings.setValue("Version/InstalledVersion", installed);
        settings.setValue("UpdateState/UpdateCheckTime", QDateTime::currentDateTime());
    }

    // Opens the store anew on each call, so after Finish it gives what the ended process wrote. A
    // missing key gives an invalid QVariant, which reads as 0 through toULongLong.
    QVariant Setting(const QString& key) const
    {
        return QSettings(m_Root + "/config/Varnholt/Drovana.conf", QSettings::IniFormat).value(key);
    }

    // Has to stay in step with XDG_DATA_HOME in Start: the tests look here for what the
    // application stores, and prepare folders here before it runs.
    QString DataLocation() const { return m_Root + "/data/Varnholt/Drovana"; }

    // Returns without waiting for the process to start, and the caller owns it. QProcess kills a
    // process that still runs when it is destroyed, so a test left early by a failed ASSERT leaves
    // none behind.
    std::unique_ptr<QProcess> Start(const QStringList& arguments) const
    {
        auto process = std::make_unique<QProcess>();
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("HOME", m_Root);
        // The XDG variables take precedence over HOME, so values inherited from the real session
        // would lead the application out of the test's folders.
        environment.insert("XDG_CONFIG_HOME", m_Root + "/config");
        environment.insert("XDG_DATA_HOME", m_Root + "/data");
        environment.insert("XDG_CACHE_HOME", m_Root + "/cache");
        environment.insert("TMPDIR", m_Root + "/tmp");
        // Lets the windows be created without a display.
        environment.insert("QT_QPA_PLATFORM", "offscreen");
        environment.insert("DROVANA_COMMAND_PORT", QString::number(m_Port));
        environment.insert("DROVANA_INSTANCE_KEY", m_Key);
        process->setProcessEnvironment(environment);
        // Standard output and error arrive as one stream, so a log line is found whichever of the
        // two it was written to.
        process->setProcessChannelMode(QProcess::MergedChannels);
        process->start(DROVANA_BINARY_DIR "/tests/app/sharing/drovana_fakeapp", arguments);
        return process;
    }

private:
    QString m_Root;
    quint16 m_Port;
    QString m_Key;
};

// Reads the process's output until it holds the text.
bool WaitForOutput(QProcess& process, QByteArray& seen, const QByteArray& text, int timeoutMs = 20000)
{
    QElapsedTimer timer;
    timer.start();
    // Text that is already in the buffer counts at once, so waiting for two lines in turn works in
    // whichever order they were logged.
    while (!seen.contains(text) && timer.elapsed() < timeoutMs) {
        // Waits in slices of 100 ms, so that the end of the process and the timeout are both
        // noticed soon.
        process.waitForReadyRead(100);
        seen += process.readAll();
        if (process.state() == QProcess::NotRunning) {
            // Picks up what the process wrote just before it ended; waiting longer could bring
            // nothing more.
            seen += process.readAll();
            break;
        }
    }
    return seen.contains(text);
}

// Gives the exit code, -1 for a process that had to be killed after the timeout, or -2 for one
// that ended by a signal or crash. An expected 0 therefore also proves an orderly end.
int Finish(QProcess& process, QByteArray& seen, int timeoutMs = 20000)
{
    const bool finished = process.waitForFinished(timeoutMs);
    seen += process.readAll();
    if (!finished) {
        process.kill();
        process.waitForFinished();
        return -1;
    }
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -2;
}

class AppRun : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(web.Started());
        // The user id handed to whoever asks for one; MissingUserIdTakesTheUpgradePath expects
        // this 4242 in the settings.
        web.Reply("/stats/newUser.php", 200, "4242");
    }

    WebStandin web;
    const quint16 port = FreePort();
    // A random key keeps the guard from meeting an instance of another test or one the developer
    // has running.
    const QString key = "DrovanaTest-" + QUuid::createUuid().toString(QUuid::WithoutBraces);
};

// Sends one request and returns as soon as some bytes have come back, or an empty reply after 15
// s. A failed connection gives a text of its own, so the failed comparison shows the cause.
QByteArray Exchange(quint16 port, const QByteArray& request)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(5000))
        return "not connected";
    socket.write(request);
    QByteArray reply;
    QElapsedTimer timer;
    timer.start();
    while (reply.isEmpty() && timer.elapsed() < 15000) {
        socket.waitForReadyRead(100);
        reply += socket.readAll();
    }
    return reply;
}

}  // namespace

// A second start hands its file over and ends at once; the running one shares
// the file on its next tick; "/quit" handed over ends it with 0.
TEST_F(AppRun, SecondStartHandsOver)
{
    Home home("a", port, key);
    home.Preset("Ann", 11);
    // The id in this answer comes back as ID=abc in the link the add-on gets below.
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
    // Both attempts fail because the first instance is alive. After a killed instance only the
    // first attempt fails, as KilledInstanceDoesNotBlockTheNext shows.
    EXPECT_TRUE(secondOut.contains("Single Instance create 2 FAILED"));
    EXPECT_FALSE(secondOut.contains("Main window shown"));

    ASSERT_TRUE(web.WaitForRequests(1, 100));
    QElapsedTimer timer;
    timer.start();
    QStringList linker;
    while (linker.isEmpty() && timer.elapsed() < 15000) {
        // Waiting this way keeps the event loop turning, so QProcess goes on reading the first
        // instance's output meanwhile.
        QTest::qWait(100);
        for (const QString& line : web.Requests())
            if (line.contains("/linker.php?"))
                linker << line;
    }
    ASSERT_EQ(linker.size(), 1) << firstOut.toStdString();
    EXPECT_TRUE(linker[0].contains("fn=report.pdf")) << linker[0].toStdString();
    // Leaves the instance time to store the share after its web request.
    QTest::qWait(500);
    const QStringList shares = QDir(home.DataLocation() + "/Shares").entryList({"*.sl.dat"}, QDir::Files);
    EXPECT_EQ(shares.size(), 1) << QDir(home.DataLocation() + "/Shares").entryList().join(" ").toStdString();
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // Sharing must leave the user's file where it was, with its content unchanged.
    EXPECT_EQ(file.readAll(), "0123456789");

    // An add-on asks for a link: shared in place.
    const QByteArray reply = Exchange(port, "<R><ACTION>GetFileLink</ACTION><PARAMS><FILES><F>" + original.toUtf8() +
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

TEST_F(AppRun, KilledInstanceDoesNotBlockTheNext)
{
    Home home("k", port, key);
    home.Preset("Kay", 12);
    auto first = home.Start({"/background"});
    QByteArray out;
    ASSERT_TRUE(WaitForOutput(*first, out, "Command Server started")) << out.right(3000).toStdString();
    // On Unix this is SIGKILL, which gives the instance no chance to clean up after itself.
    first->kill();
    first->waitForFinished();

    auto next = home.Start({"/BACKGROUND"});
    QByteArray nextOut;
    ASSERT_TRUE(WaitForOutput(*next, nextOut, "Command Server started")) << nextOut.toStdString();
    EXPECT_TRUE(nextOut.contains("Single Instance create 1 FAILED"));
    // The leftovers make the first attempt fail, and the second succeeds since no living process
    // holds the guard.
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
    // The termination must not come before this line, or the upgrade steps checked below might not
    // have run yet.
    ASSERT_TRUE(WaitForOutput(*run, out, "Should load on statup:")) << out.right(3000).toStdString();
    ::kill(pid_t(run->processId()), SIGTERM);
    EXPECT_EQ(Finish(*run, out), 0) << out.right(3000).toStdString();
    EXPECT_EQ(home.Setting("User/UserSID").toULongLong(), 4242u);
    EXPECT_TRUE(out.contains("Opening \"http://" + web.HostPort().toUtf8() + "/CompleteTheInstallation\""));
    EXPECT_TRUE(out.contains("Parse file:")) << "the older version's data is converted";
    // Only meaningful because the folder was created before the start.
    EXPECT_FALSE(QFile::exists(home.DataLocation() + "/Data"));
}

// A sign-up ended without completing it: statistic 990, exit 0, the
// library's data left as it was.
TEST_F(AppRun, SignUpNotCompleted)
{
    Home home("s", port, key);
    // No name, no email, user id 0 and an empty installed version: nothing in the store says that
    // anyone signed up.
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
