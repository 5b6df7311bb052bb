// The real application over the real library, asked to quit while one of its
// questions is open: by a second start's "/quit" (what the desktop's quit
// action, the launcher and tools/run_drovana.py hand over) and by SIGTERM.
// Either way it ends with 0 through its normal shut-down, which saves the
// settings, and asks nothing again. The questions: at start-up the sign-up,
// the upgrade's retry and the unavailable download folder; while running the
// folder asked about when a link is handed over after the folder was
// removed, the same with the preferences an add-on asks for meanwhile (opened
// at once: nothing waits for the question), the preferences an add-on opens,
// and the box about a link that names no transfer.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRect>
#include <QSettings>
#include <QUuid>
#include <csignal>
#include <gtest/gtest.h>
#include <memory>
#include <ostream>

#include "standinprocess.h"
#include "testenvironment.h"
#include "userhome.h"
#include "webstandin.h"

namespace {

const char* const kKeyMix = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff0011223344556677";
// A start or an end on a loaded machine may take long.
constexpr int kStartMs = 60000;
constexpr int kEndMs = 60000;

enum class Question {
    SignUp,                 // no name yet: the sign-up dialog
    UpgradeRetry,           // no user id and the statistics server says nothing: retry or close
    FolderAtStart,          // a file lies where the download folder should be
    FolderForALink,         // the folder removed while running, then a link handed over
    PreferencesOverFolder,  // the same, and an add-on asks for the preferences meanwhile
    PreferencesFromAddOn,   // an add-on opens the preferences
    LinkNotValid,           // a link handed over that names no transfer: the box saying so
};

enum class QuitBy { SecondStart, Signal };

const char* Name(Question question)
{
    switch (question) {
    case Question::SignUp:
        return "SignUp";
    case Question::UpgradeRetry:
        return "UpgradeRetry";
    case Question::FolderAtStart:
        return "FolderAtStart";
    case Question::FolderForALink:
        return "FolderForALink";
    case Question::PreferencesOverFolder:
        return "PreferencesOverFolder";
    case Question::PreferencesFromAddOn:
        return "PreferencesFromAddOn";
    case Question::LinkNotValid:
        return "LinkNotValid";
    }
    return "?";
}

void PrintTo(Question question, std::ostream* out)
{
    *out << Name(question);
}

void PrintTo(QuitBy by, std::ostream* out)
{
    *out << (by == QuitBy::Signal ? "SIGTERM" : "/quit");
}

// Questions asked before the main window is set up end the start-up the
// short way; the others end through the window's shut-down.
bool WindowSetUp(Question question)
{
    return question != Question::SignUp && question != Question::UpgradeRetry;
}

// The window's set-up ends with its own command line: from then on it runs.
const QByteArray kRunning = "<ProcessCommandLineArgs>";
const QByteArray kFolderUnavailable = "Download folder unavailable";
const QByteArray kPreferencesOpened = "SetCurrentTab:";

class QuitWhileAsking : public ::testing::TestWithParam<std::tuple<Question, QuitBy>>
{
protected:
    static void SetUpTestSuite()
    {
        qputenv("DROVANA_SERVICE_KEY_MIX", kKeyMix);
        hs = new StandinProcess("tests/standins/ant_handshake_server.py", {"--lifetime", "3600"});
        const QString hsHost = QString("127.0.0.1:%1").arg(hs->Port());
        service = new StandinProcess("tests/standins/service_node.py",
                                     {"--role", "service", "--lifetime", "3600", "--hs", hsHost});
        qputenv("DROVANA_HS_HOST", hsHost.toLatin1());
        qputenv("DROVANA_LB_HOST", QString("127.0.0.1:%1").arg(service->Port()).toLatin1());
        // No tunnel here: a port nobody listens on.
        qputenv("DROVANA_HTS_HOST", QString("127.0.0.1:%1").arg(FreeTcpPort()).toLatin1());
        qputenv("DROVANA_WEB_SCHEME", "http");
    }
    static void TearDownTestSuite()
    {
        delete service;
        delete hs;
        service = nullptr;
        hs = nullptr;
    }

    void SetUp() override
    {
        ASSERT_NE(hs->Port(), 0);
        ASSERT_NE(service->Port(), 0);
        ASSERT_TRUE(web.Started());
        // Up to date, next check in an hour.
        web.Reply("/update.php", 200, "0-0-60");
    }

    std::string Tail() { return (out += run->readAll()).right(4000).toStdString(); }

    int Requests(const QString& path) const { return web.Requests().filter(path).size(); }

    // One add-on command to the running program; its reply.
    QByteArray Command(const QByteArray& xml) { return CommandExchange(home->CommandPort(), xml); }

    void Quit(QuitBy by)
    {
        if (by == QuitBy::Signal) {
            ::kill(pid_t(run->processId()), SIGTERM);
            return;
        }
        // The second start hands its command line over and ends at once.
        auto second = home->Start({"/quit"});
        QByteArray secondOut;
        EXPECT_EQ(Finish(*second, secondOut, kEndMs), 0) << secondOut.toStdString();
        EXPECT_FALSE(secondOut.contains("Main window shown")) << secondOut.toStdString();
    }

    static StandinProcess* hs;
    static StandinProcess* service;
    WebStandin web;
    std::unique_ptr<UserHome> home;
    std::unique_ptr<QProcess> run;
    QByteArray out;
};

StandinProcess* QuitWhileAsking::hs = nullptr;
StandinProcess* QuitWhileAsking::service = nullptr;

TEST_P(QuitWhileAsking, EndsNormallyWithoutAskingAgain)
{
    const auto [question, by] = GetParam();
    // A HOME of its own for each case, also when the cases share a process.
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    home = std::make_unique<UserHome>(TestEnvironment::Root() + "/ben-" + id, DROVANA_APP_PATH, FreeTcpPort(),
                                      "DrovanaQuit-" + id);
    home->Preset(question == Question::SignUp ? QString() : QString("Ben"),
                 question == Question::UpgradeRetry ? 0 : 102);
    if (question == Question::UpgradeRetry)
        web.Reply("/stats/newUser.php", 500, "");
    if (question == Question::LinkNotValid)
        web.Reply("/unlinker.php", 200, "fn=NoTransferHere");
    if (question == Question::FolderAtStart) {
        // A missing folder would be made at start; a file in its place cannot.
        const QString blocked = home->Root() + "/NotAFolder";
        QFile file(blocked);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.close();
        QSettings(home->Root() + "/config/Varnholt/Drovana.conf", QSettings::IniFormat)
            .setValue("Main/DownloadFolder", blocked);
    }

    run = home->Start({});
    ASSERT_TRUE(WaitForOutput(*run, out, "Command Server started", kStartMs)) << Tail();
    const QByteArray link = "http://" + web.HostPort().toUtf8() + "/fl.php?ID=L1";
    const QByteArray openPreferences =
        "<R><ACTION>OpenWindow</ACTION><AddonInfo Type=\"Outlook\"/><PARAMS><WINDOW>1</WINDOW><TAB>0</TAB>"
        "</PARAMS></R>";
    switch (question) {
    case Question::SignUp:
        // The sign-up is the first thing the start shows.
        break;
    case Question::UpgradeRetry:
        ASSERT_TRUE(WaitForOutput(*run, out, "!!! SendUserStatistics:  \"\"", kStartMs)) << Tail();
        break;
    case Question::FolderAtStart:
        ASSERT_TRUE(WaitForOutput(*run, out, kFolderUnavailable, kStartMs)) << Tail();
        break;
    case Question::FolderForALink:
    case Question::PreferencesOverFolder:
        ASSERT_TRUE(WaitForOutput(*run, out, kRunning, kStartMs)) << Tail();
        ASSERT_TRUE(QDir(home->Downloads()).removeRecursively());
        // Answered at once; the folder question follows, and the quit ends it.
        EXPECT_EQ(Command("<R><ACTION>ReceiveFile</ACTION><PARAMS><LINK>" + link + "</LINK></PARAMS></R>"),
                  "<Drovana><Error>0</Error></Drovana>");
        ASSERT_TRUE(WaitForOutput(*run, out, kFolderUnavailable, kStartMs)) << Tail();
        // Answered, and opened beside the question, not behind it.
        if (question == Question::PreferencesOverFolder) {
            EXPECT_EQ(Command(openPreferences), "<Drovana><Error>0</Error></Drovana>");
            ASSERT_TRUE(WaitForOutput(*run, out, kPreferencesOpened, kStartMs)) << Tail();
        }
        break;
    case Question::PreferencesFromAddOn:
        ASSERT_TRUE(WaitForOutput(*run, out, kRunning, kStartMs)) << Tail();
        EXPECT_EQ(Command(openPreferences), "<Drovana><Error>0</Error></Drovana>");
        ASSERT_TRUE(WaitForOutput(*run, out, kPreferencesOpened, kStartMs)) << Tail();
        break;
    case Question::LinkNotValid:
        ASSERT_TRUE(WaitForOutput(*run, out, kRunning, kStartMs)) << Tail();
        // Taken at once; the window then tells the user it is not valid.
        EXPECT_EQ(Command("<R><ACTION>ReceiveFile</ACTION><PARAMS><LINK>" + link + "</LINK></PARAMS></R>"),
                  "<Drovana><Error>0</Error></Drovana>");
        // The box follows the link's lookup at once.
        ASSERT_TRUE(WaitForOutput(*run, out, "<AddDownload> Link STR:  \"fn=NoTransferHere\"", kStartMs)) << Tail();
        break;
    }
    const int folderAsked = int(out.count(kFolderUnavailable));
    const int preferencesOpened = int(out.count(kPreferencesOpened));

    Quit(by);
    EXPECT_EQ(Finish(*run, out, kEndMs), 0) << Tail();
    EXPECT_TRUE(out.contains("Exit Done.")) << Tail();
    // Nothing was asked again once the quit was asked for.
    EXPECT_EQ(out.count(kFolderUnavailable), folderAsked) << Tail();
    EXPECT_EQ(out.count(kPreferencesOpened), preferencesOpened) << Tail();
    if (question == Question::FolderForALink || question == Question::PreferencesOverFolder) {
        EXPECT_FALSE(out.contains("<AddDownload>")) << "the link was not taken on after the quit";
        // Answered 0 and not worked off: held for the next start.
        EXPECT_EQ(QDir(home->DataLocation() + "/LinksToReceive").entryList({"*.lr.dat"}, QDir::Files).size(), 1);
    }

    if (WindowSetUp(question)) {
        // The window's shut-down ran and the settings were saved with what it leaves.
        EXPECT_TRUE(out.contains("> TransferManager::DeInit() Call")) << Tail();
        EXPECT_TRUE(home->Setting("UIState/LastWindowGeometry").toRect().isValid()) << Tail();
    } else {
        EXPECT_FALSE(out.contains("Main window shown")) << Tail();
    }
    if (question == Question::SignUp)
        EXPECT_TRUE(web.Requests().join("\n").contains("990")) << "the sign-up ends as not completed";
    if (question == Question::UpgradeRetry)
        EXPECT_EQ(Requests("/stats/newUser.php"), 1) << "the upgrade was not tried again";
}

INSTANTIATE_TEST_SUITE_P(
    App, QuitWhileAsking,
    ::testing::Combine(::testing::Values(Question::SignUp, Question::UpgradeRetry, Question::FolderAtStart,
                                         Question::FolderForALink, Question::PreferencesOverFolder,
                                         Question::PreferencesFromAddOn, Question::LinkNotValid),
                       ::testing::Values(QuitBy::SecondStart, QuitBy::Signal)),
    [](const ::testing::TestParamInfo<std::tuple<Question, QuitBy>>& info) {
        return std::string(Name(std::get<0>(info.param))) +
               (std::get<1>(info.param) == QuitBy::Signal ? "_Sigterm" : "_SecondStartQuit");
    });

// The real program, quit by "/quit" twice at once (a double-clicked quit
// action, a script that says it twice) while its last statistic is answered
// slowly: both starts end with 0, and neither runs as the instance (one of
// them used to start the program whole, sign in and quit again). A "/quit"
// once nothing runs ends at once too.
class QuitTwice : public QuitWhileAsking
{
};

TEST_F(QuitTwice, NeitherStartsTheProgramAgain)
{
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    home = std::make_unique<UserHome>(TestEnvironment::Root() + "/twice-" + id, DROVANA_APP_PATH, FreeTcpPort(),
                                      "DrovanaQuit-" + id);
    home->Preset("Ben", 103);
    web.Reply("/stats/btn.php", 200, "", 3000);
    run = home->Start({});
    ASSERT_TRUE(WaitForOutput(*run, out, kRunning, kStartMs)) << Tail();

    auto first = home->Start({"/quit"});
    auto second = home->Start({"/quit"});
    QByteArray firstOut;
    QByteArray secondOut;
    EXPECT_EQ(Finish(*first, firstOut, kEndMs), 0) << firstOut.right(3000).toStdString();
    EXPECT_EQ(Finish(*second, secondOut, kEndMs), 0) << secondOut.right(3000).toStdString();
    EXPECT_EQ(Finish(*run, out, kEndMs), 0) << Tail();
    EXPECT_TRUE(out.contains("Exit Done.")) << Tail();
    auto third = home->Start({"/quit"});
    QByteArray thirdOut;
    EXPECT_EQ(Finish(*third, thirdOut, kEndMs), 0) << thirdOut.right(3000).toStdString();
    for (const QByteArray* quit : {&firstOut, &secondOut, &thirdOut}) {
        EXPECT_FALSE(quit->contains("Command Server started"))
            << "a quit ran as the instance: " << quit->right(3000).toStdString();
        EXPECT_FALSE(quit->contains("Main window shown")) << quit->right(3000).toStdString();
    }
}

}  // namespace
