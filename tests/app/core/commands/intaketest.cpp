// The command intake: the queueing rule, one entry per queue per tick, the
// application's command line and what drops carry.
#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QFile>
#include <QMimeData>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <functional>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include "appclock.h"
#include "commandintake.h"
#include "heldlinks.h"
#include "qtprinters.h"
#include "quitrequest.h"
#include "recordinghandler.h"
#include "settingsmanager.h"
#include "sharelink.h"
#include "sharelinkmanager.h"
#include "sv.h"
#include "testclock.h"
#include "waituntil.h"

namespace {

class IntakeTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        QDir(HeldLinks::Folder()).removeRecursively();
        timer.setInterval(1000);
        ASSERT_TRUE(folder.isValid());
        for (const char* name :
             {"a.txt", "b.txt", "c.txt", "d.txt", "e.txt", "a b ü.txt", "say \"hi\".txt", "say hi.txt", "space.txt "}) {
            QFile file(folder.filePath(name));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write("x");
        }
    }
    void TearDown() override { QDir(HeldLinks::Folder()).removeRecursively(); }
    QString Path(const char* name) const { return folder.filePath(name); }

    QTemporaryDir folder;
    QTimer timer;
    bool initialised = true;
    RecordingHandler handler;
    CommandIntake intake{&handler, &timer, [this] { return initialised; }};
};

// The links held on disk now, in their order.
QStringList HeldLinkTexts()
{
    QStringList links;
    for (const HeldLinks::Held& link : HeldLinks::Left())
        links << link.Link;
    return links;
}

}  // namespace

TEST_F(IntakeTest, QueueingRestartsTheTimerOnlyOnceInitialised)
{
    initialised = false;
    timer.start();
    intake.EnqueueFileForShare(Path("a.txt"));
    EXPECT_FALSE(timer.isActive()) << "before Init nothing is worked off";
    initialised = true;
    intake.EnqueueLinkForReceive("http://h/fl.php?ID=1");
    EXPECT_TRUE(timer.isActive());
    EXPECT_EQ(timer.remainingTime() > 900, true) << "a full second after the last entry";
    // The preferences request leaves the timer alone.
    timer.stop();
    intake.EnqueueOpenSettingsCommand(1, "Outlook");
    EXPECT_FALSE(timer.isActive());
    EXPECT_EQ(CommandIntake::Current(), &intake);
}

TEST_F(IntakeTest, FiveSingleFilesMakeOneShareTwoListsTwoTicks)
{
    for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt", "e.txt"})
        intake.EnqueueFileForShare(Path(name));
    intake.EnqueueFilesForShare({Path("a.txt")});
    intake.EnqueueFilesForShare({Path("b.txt"), Path("c.txt")});
    intake.EnqueueLinkForReceive(QStringList{"http://h/fl.php?ID=1", "http://h/contact/?ID=2"});

    intake.ValidateCommandQueues();
    const QString five = QStringList{Path("a.txt"), Path("b.txt"), Path("c.txt"), Path("d.txt"), Path("e.txt")}.join(";");
    EXPECT_EQ(handler.Work(), (QStringList{"Share|" + Path("a.txt") + "|none", "Share|" + five + "|none", "HideTip",
                                           "Download|http://h/fl.php?ID=1"}));
    handler.Calls.clear();
    intake.ValidateCommandQueues();
    EXPECT_EQ(handler.Work(), (QStringList{"Share|" + Path("b.txt") + ";" + Path("c.txt") + "|none", "HideTip",
                                           "Contact|http://h/contact/?ID=2"}));
    handler.Calls.clear();
    intake.ValidateCommandQueues();
    EXPECT_TRUE(handler.Calls.isEmpty());
}

// With passes per entry, as the main window has it, an entry is worked off
// by a pass of its own as soon as the event loop delivers what is posted,
// however far off the tick is; the tick keeps running as the fallback. Not
// before Init, and not while quitting.
TEST_F(IntakeTest, EntryIsWorkedOffWithoutWaitingForTheTick)
{
    timer.setInterval(3600 * 1000);
    intake.SetPassPerEntry(true);
    struct Case {
        const char* Name;
        std::function<void(CommandIntake&)> Enqueue;
        QStringList Work;
    };
    const QList<Case> cases = {
        {"link", [](CommandIntake& i) { i.EnqueueLinkForReceive("http://h/fl.php?ID=1"); },
         {"HideTip", "Download|http://h/fl.php?ID=1"}},
        {"links", [](CommandIntake& i) { i.EnqueueLinkForReceive(QStringList{"http://h/fl.php?ID=2", "http://h/contact/?ID=3"}); },
         {"HideTip", "Download|http://h/fl.php?ID=2", "HideTip", "Contact|http://h/contact/?ID=3"}},
        {"files", [this](CommandIntake& i) { i.EnqueueFilesForShare({Path("a.txt"), Path("b.txt")}); },
         {"Share|" + Path("a.txt") + ";" + Path("b.txt") + "|none"}},
        {"file", [this](CommandIntake& i) { i.EnqueueFileForShare(Path("c.txt")); }, {"Share|" + Path("c.txt") + "|none"}},
        {"send", [this](CommandIntake& i) { i.EnqueueFileForSend(Path("d.txt"), nullptr); },
         {"Share|" + Path("d.txt") + "|none"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        handler.Calls.clear();
        c.Enqueue(intake);
        EXPECT_TRUE(handler.Calls.isEmpty()) << "nothing runs inside the queueing handler";
        EXPECT_TRUE(timer.isActive());
        // A pass per entry, each posted by the one before.
        for (int pass = 0; pass < 2; ++pass)
            QCoreApplication::sendPostedEvents();
        EXPECT_EQ(handler.Work(), c.Work);
        EXPECT_TRUE(intake.LinkListsToReceive().isEmpty());
        EXPECT_TRUE(intake.FileListsToShare().isEmpty());
        EXPECT_TRUE(intake.SingleFilesToShare().isEmpty());
        EXPECT_TRUE(intake.FileListsForContact().isEmpty());
    }

    // Two entries of one queue: a pass each, one entry per pass, and the
    // event loop runs between them (other requests are answered there).
    handler.Calls.clear();
    intake.EnqueueLinkForReceive("http://h/fl.php?ID=4");
    intake.EnqueueLinkForReceive("http://h/fl.php?ID=5");
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(handler.Work(), (QStringList{"HideTip", "Download|http://h/fl.php?ID=4"}));
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(handler.Work(),
              (QStringList{"HideTip", "Download|http://h/fl.php?ID=4", "HideTip", "Download|http://h/fl.php?ID=5"}));

    struct Held {
        const char* Name;
        bool Initialised;
        bool Quitting;
    };
    for (const Held& held : {Held{"before Init", false, false}, Held{"quitting", true, true}}) {
        SCOPED_TRACE(held.Name);
        handler.Calls.clear();
        initialised = held.Initialised;
        SettingsManager::PropBag()->Quitting = held.Quitting;
        intake.EnqueueLinkForReceive("http://h/fl.php?ID=6");
        QCoreApplication::sendPostedEvents();
        SettingsManager::PropBag()->Quitting = false;
        initialised = true;
        EXPECT_TRUE(handler.Calls.isEmpty());
        ASSERT_EQ(intake.LinkListsToReceive().size(), 1);
        intake.ValidateCommandQueues();
        EXPECT_TRUE(intake.LinkListsToReceive().isEmpty());
    }
}

// A held link stays on disk until its pass has worked it off; a pass that a
// quit ended (the window's question about it turned down) leaves it held.
// The next start's intake takes up what was left before anything else, in
// the order it came, and tells the window when each was held.
TEST_F(IntakeTest, HeldLinksOutliveTheirRunUntilWorkedOff)
{
    QDir(HeldLinks::Folder()).removeRecursively();
    const QString a = "http://h/fl.php?ID=a";
    const QString b = "http://h/fl.php?ID=b";
    const QString c = "http://h/fl.php?ID=c";
    ASSERT_TRUE(intake.HoldLinkForReceive(a));
    ASSERT_TRUE(intake.HoldLinkForReceive(b));
    intake.EnqueueLinkForReceive("http://h/fl.php?ID=not-held");
    ASSERT_TRUE(intake.HoldLinkForReceive(c));
    EXPECT_EQ(intake.LinkListsToReceive(), (QList<QStringList>{{a}, {b}, {"http://h/fl.php?ID=not-held"}, {c}}));
    EXPECT_EQ(HeldLinkTexts(), (QStringList{a, b, c}));
    intake.ValidateCommandQueues();
    EXPECT_EQ(HeldLinkTexts(), (QStringList{b, c}));
    handler.DuringDownload = [](const QString&) { SettingsManager::PropBag()->Quitting = true; };
    intake.ValidateCommandQueues();
    handler.DuringDownload = nullptr;
    SettingsManager::PropBag()->Quitting = false;
    EXPECT_EQ(HeldLinkTexts(), (QStringList{b, c}));
    EXPECT_EQ(handler.HeldSince, (QList<qint64>{0, 0}));

    // The program ends with c never worked off; the next start.
    RecordingHandler next;
    CommandIntake again(&next, nullptr, [] { return true; });
    again.EnqueueLinkForReceive("http://h/fl.php?ID=new");
    again.TakeUpHeldLinks();
    EXPECT_EQ(again.LinkListsToReceive(), (QList<QStringList>{{b}, {c}, {"http://h/fl.php?ID=new"}}));
    for (int pass = 0; pass < 3; ++pass)
        again.ValidateCommandQueues();
    EXPECT_EQ(next.Work(), (QStringList{"HideTip", "Download|" + b, "HideTip", "Download|" + c, "HideTip",
                                        "Download|http://h/fl.php?ID=new"}));
    ASSERT_EQ(next.HeldSince.size(), 3);
    EXPECT_GT(next.HeldSince[0], 0);
    EXPECT_LE(next.HeldSince[0], next.HeldSince[1]);
    EXPECT_EQ(next.HeldSince[2], 0);
    EXPECT_TRUE(HeldLinkTexts().isEmpty());
}

TEST_F(IntakeTest, SettingsRequestedTwiceOpenOnceAtTheSecondPage)
{
    intake.EnqueueOpenSettingsCommand(1, "Outlook");
    intake.EnqueueOpenSettingsCommand(3, "");
    intake.ValidateCommandQueues();
    intake.ValidateCommandQueues();
    EXPECT_EQ(handler.Calls, (QStringList{"Activate", "Settings|3|"}));
}

// A step that runs a nested event loop (a box, a lookup) sees its entry gone
// already, and no pass works anything off inside it: the tick there does
// nothing, and the next entry waits for the next pass.
TEST_F(IntakeTest, EntriesAreTakenBeforeTheyAreActedOn)
{
    struct Reentrant : RecordingHandler {
        CommandIntake* Intake = nullptr;
        int QueuedWhileActing = -1;
        ShareLink* ProcessShareFilesAction(const QStringList& files, UserContact* contact, const QUuid& shareUid) override
        {
            RecordingHandler::ProcessShareFilesAction(files, contact, shareUid);
            QueuedWhileActing = int(Intake->FileListsToShare().size());
            Intake->ValidateCommandQueues();  // the tick inside a modal box
            return nullptr;
        }
    } reentrant;
    CommandIntake nested(&reentrant, nullptr, [] { return true; });
    reentrant.Intake = &nested;
    nested.EnqueueFilesForShare({"x"});
    nested.EnqueueFilesForShare({"y"});
    nested.ValidateCommandQueues();
    EXPECT_EQ(reentrant.Work(), (QStringList{"Share|x|none"}));
    EXPECT_EQ(reentrant.QueuedWhileActing, 1);
    nested.ValidateCommandQueues();
    EXPECT_EQ(reentrant.Work(), (QStringList{"Share|x|none", "Share|y|none"}));
}

TEST_F(IntakeTest, CommandLine)
{
    const QString exe = QCoreApplication::applicationFilePath();
    // The program started by another name of its file, or from a copy, is
    // the program; another program named first (an add-on's line) is a file.
    const QString secondName = Path("second-name"), copy = Path("copy-of-it"), script = Path("run.sh");
    ASSERT_TRUE(QFile::link(exe, secondName));
    ASSERT_TRUE(QFile::copy(exe, copy));
    QFile scriptFile(script);
    ASSERT_TRUE(scriptFile.open(QIODevice::WriteOnly));
    scriptFile.write("#!/bin/sh\n");
    scriptFile.close();
    ASSERT_TRUE(scriptFile.setPermissions(scriptFile.permissions() | QFile::ExeOwner));
    struct Case {
        QStringList Args;
        QStringList Singles;
        QList<QStringList> Lists;
        QList<QStringList> Links;
        bool Raise;
    };
    const QList<Case> cases = {
        {{exe}, {}, {}, {}, true},
        {{exe, "/Background"}, {}, {}, {}, false},
        {{secondName, Path("a.txt")}, {Path("a.txt")}, {}, {}, true},
        {{copy, Path("a.txt")}, {Path("a.txt")}, {}, {}, true},
        {{script, Path("a.txt")}, {script, Path("a.txt")}, {}, {}, false},
        // An argument is the name as it is: quotes and blanks are part of
        // it (a name without them may be another file's). One that names
        // no file is queued all the same, and the share names it as left out.
        {{"  \"" + Path("a.txt") + "\"  ", "\" \"", ""}, {"\" \""}, {}, {}, false},
        {{exe, Path("say \"hi\".txt"), Path("space.txt "), Path("space.txt"), QString("x\uFFFD.txt")},
         {Path("say \"hi\".txt"), Path("space.txt "), Path("space.txt"), "x\uFFFD.txt"},
         {},
         {},
         true},
        {{"SEND:" + Path("a.txt") + "**" + Path("b.txt"), Path("c.txt")},
         {Path("c.txt")},
         {{Path("a.txt"), "", Path("b.txt")}},
         {},
         false},
        {{"HTTP://h/fl.php?ID=1", "https://h/fl.php?ID=2", "drovana://x", "/nope/missing"},
         {"/nope/missing"},
         {},
         {{"HTTP://h/fl.php?ID=1"}, {"https://h/fl.php?ID=2"}, {"drovana://x"}},
         false},
        // File managers hand files over as file: URLs; only local ones are
        // files here, the rest is named as left out.
        {{QUrl::fromLocalFile(Path("a b ü.txt")).toString(QUrl::FullyEncoded),
          "FILE://localhost" + QUrl::fromLocalFile(Path("c.txt")).path(QUrl::FullyEncoded),
          "file://elsewhere" + QUrl::fromLocalFile(Path("d.txt")).path(QUrl::FullyEncoded), "file:///nope/missing"},
         {Path("a b ü.txt"), Path("c.txt"), "file://elsewhere" + QUrl::fromLocalFile(Path("d.txt")).path(QUrl::FullyEncoded),
          "/nope/missing"},
         {},
         {},
         false},
    };
    for (const Case& c : cases) {
        QTimer caseTimer;
        RecordingHandler caseHandler;
        CommandIntake caseIntake(&caseHandler, &caseTimer, [] { return true; });
        caseIntake.ProcessCommandLineArgs(c.Args);
        EXPECT_EQ(caseIntake.SingleFilesToShare(), c.Singles) << c.Args.join(" ").toStdString();
        EXPECT_EQ(caseIntake.FileListsToShare(), c.Lists) << c.Args.join(" ").toStdString();
        EXPECT_EQ(caseIntake.LinkListsToReceive(), c.Links) << c.Args.join(" ").toStdString();
        EXPECT_EQ(caseIntake.RaiseRequested(), c.Raise) << c.Args.join(" ").toStdString();
    }
}

// "/quit" marks the program as quitting and ends the event loop; the file
// queued before it stays queued, the link is not queued.
TEST_F(IntakeTest, QuitStopsTheCommandLine)
{
    QTimer::singleShot(0, [&] {
        intake.ProcessCommandLineArgs({"http://h/fl.php?ID=1", Path("a.txt"), "/quit", Path("b.txt")});
    });
    QTimer::singleShot(5000, [] { QCoreApplication::exit(7); });
    EXPECT_EQ(QCoreApplication::exec(), 0);
    EXPECT_TRUE(SettingsManager::PropBag()->Quitting);
    SettingsManager::PropBag()->Quitting = false;
    EXPECT_EQ(intake.SingleFilesToShare(), QStringList{Path("a.txt")});
    EXPECT_TRUE(intake.LinkListsToReceive().isEmpty());
}

// A command is a whole argument: a path that begins with a command's letters
// ("/quitter.txt" at the root, a folder "/background music") is never run
// as that command, and the rest of its line is still worked off.
TEST_F(IntakeTest, OnlyAWholeArgumentIsACommand)
{
    const QString exe = QCoreApplication::applicationFilePath();
    struct Case {
        QStringList Args;
        bool Quit;
        bool Raise;
        QStringList Singles;
    };
    const QList<Case> cases = {
        {{exe, "/backgrounds.txt"}, false, true, {"/backgrounds.txt"}},
        {{exe, "/background music/a.txt"}, false, true, {"/background music/a.txt"}},
        {{exe, "/background/"}, false, true, {"/background/"}},
        {{exe, "/Background"}, false, false, {}},
        {{exe, "  \"/BACKGROUND\"  "}, false, true, {"  \"/BACKGROUND\"  "}},
        {{"/quitter.txt", Path("a.txt")}, false, false, {Path("a.txt")}},
        {{"/quit/report.pdf", Path("a.txt")}, false, false, {Path("a.txt")}},
        {{"/quit now", Path("a.txt")}, false, false, {Path("a.txt")}},
        {{exe, "/quit\r\n", Path("a.txt")}, false, true, {"/quit\r\n", Path("a.txt")}},
        {{exe, Path("a.txt"), "\"/QUIT\"", Path("b.txt")}, false, true, {Path("a.txt"), "\"/QUIT\"", Path("b.txt")}},
        {{exe, Path("a.txt"), "/QUIT", Path("b.txt")}, true, true, {Path("a.txt")}},
    };
    bool quitQueued = false;
    for (const Case& c : cases) {
        QTimer caseTimer;
        RecordingHandler caseHandler;
        CommandIntake caseIntake(&caseHandler, &caseTimer, [] { return true; });
        caseIntake.ProcessCommandLineArgs(c.Args);
        const std::string label = c.Args.join(" | ").toStdString();
        EXPECT_EQ(caseIntake.QuitRequested(), c.Quit) << label;
        EXPECT_EQ(caseIntake.RaiseRequested(), c.Raise) << label;
        EXPECT_EQ(caseIntake.SingleFilesToShare(), c.Singles) << label;
        quitQueued = quitQueued || caseIntake.QuitRequested();
    }
    // The quits asked for above end the event loop when it runs.
    ASSERT_TRUE(quitQueued);
    QTimer::singleShot(5000, [] { QCoreApplication::exit(7); });
    EXPECT_EQ(QCoreApplication::exec(), 0);
    SettingsManager::PropBag()->Quitting = false;
}

// A start asks for nothing but the end (and needs no instance of its own)
// only with a whole "/quit" after nothing but a whole "/background" or empty
// arguments, as the instance reads them: "/quitter.txt" is a file to share,
// and "/background music" a folder. (Any argument that began with "/quit"
// counted, and such a start with nothing running ended, sharing nothing.)
TEST_F(IntakeTest, OnlyAWholeQuitAsksOnlyToQuit)
{
    const QString exe = QCoreApplication::applicationFilePath();
    const struct {
        QStringList args;
        bool onlyQuit;
    } cases[] = {
        {{exe, "/quit"}, true},
        {{exe, "/QUIT"}, true},
        {{exe, "", "/Background", "/quit"}, true},
        {{exe, "/quit", Path("a.txt")}, true},
        {{exe}, false},
        {{exe, "/quitter.txt"}, false},
        {{exe, "/quit now"}, false},
        {{exe, "/quit/"}, false},
        {{exe, "\"/quit\""}, false},
        {{exe, " /quit"}, false},
        {{exe, "/backgroundmusic.txt", "/quit"}, false},
        {{exe, "/background music", "/quit"}, false},
        {{exe, Path("a.txt"), "/quit"}, false},
    };
    for (const auto& c : cases) {
        const std::string label = c.args.join(" | ").toStdString();
        EXPECT_EQ(QuitRequest::AsksOnlyToQuit(c.args), c.onlyQuit) << label;
    }
}

TEST_F(IntakeTest, Drops)
{
    auto utf16 = [](const QString& text, const QByteArray& tail) {
        QByteArray bytes;
        for (QChar c : text) {
            bytes.append(char(c.unicode() & 0xff));
            bytes.append(char(c.unicode() >> 8));
        }
        return bytes + tail;
    };
    {
        QMimeData both;
        both.setData("UniformResourceLocatorW", utf16("http://h/fl.php?ID=w", QByteArray("\0\0junk", 6)));
        both.setData("UniformResourceLocator", "http://h/fl.php?ID=a");
        EXPECT_TRUE(CommandIntake::CanAcceptDrop(&both));
        EXPECT_TRUE(intake.QueueDrop(&both));
    }
    {
        QMimeData oddLength;  // half a character at the end is not read
        oddLength.setData("UniformResourceLocatorW", utf16("http://h/fl.php?ID=o", "\x41"));
        EXPECT_TRUE(intake.QueueDrop(&oddLength));
    }
    {
        QMimeData emptyWide;  // an empty UTF-16 text falls through to the 8-bit one
        emptyWide.setData("UniformResourceLocatorW", QByteArray("\0\0", 2));
        emptyWide.setData("UniformResourceLocator", QByteArray("http://h/fl.php?ID=8\0rest", 25));
        EXPECT_TRUE(intake.QueueDrop(&emptyWide));
    }
    {
        QMimeData urls;
        urls.setUrls({QUrl("http://h/fl.php?ID=u"), QUrl("https://h/fl.php?ID=s"), QUrl::fromLocalFile(Path("a.txt")),
                      QUrl("ftp://h/x"), QUrl("drovana://h/fl.php?ID=d")});
        EXPECT_TRUE(intake.QueueDrop(&urls));
    }
    {
        QMimeData text;
        text.setText("http://h/fl.php?ID=t");
        EXPECT_FALSE(CommandIntake::CanAcceptDrop(&text));
        EXPECT_FALSE(intake.QueueDrop(&text));
    }
    EXPECT_EQ(intake.LinkListsToReceive(),
              (QList<QStringList>{{"http://h/fl.php?ID=w"},
                                  {"http://h/fl.php?ID=o"},
                                  {"http://h/fl.php?ID=8"},
                                  {"http://h/fl.php?ID=u"},
                                  {"https://h/fl.php?ID=s"},
                                  {"drovana://h/fl.php?ID=d"}}));
    EXPECT_EQ(intake.FileListsToShare(), (QList<QStringList>{{Path("a.txt"), ""}}));
}

// No pass works anything off inside a wait of the window thread that runs
// events: its own pass (a link's lookup), a marked wait (another lookup).
// What was queued meanwhile is worked off after the wait, one entry per
// pass, in the order it came.
TEST_F(IntakeTest, NoPassRunsInsideAWaitAndLinksGoInTheirOrder)
{
    intake.SetPassPerEntry(true);
    const QStringList links = {"http://h/fl.php?ID=1", "http://h/fl.php?ID=2", "http://h/fl.php?ID=3"};
    QStringList workedInside;
    struct Wait {
        const char* Name;
        std::function<void(const std::function<void()>& inside)> Run;
    };
    const QList<Wait> waits = {
        {"own pass", [&](const std::function<void()>& inside) {
             handler.DuringDownload = [&](const QString&) {
                 handler.DuringDownload = nullptr;
                 inside();
             };
             QCoreApplication::sendPostedEvents();
         }},
        {"marked wait", [](const std::function<void()>& inside) {
             const CommandIntake::NestedWait wait;
             inside();
         }},
    };
    for (const Wait& wait : waits) {
        SCOPED_TRACE(wait.Name);
        handler.Calls.clear();
        for (const QString& link : links)
            intake.EnqueueLinkForReceive(link);
        wait.Run([&] {
            const int before = int(handler.Calls.size());
            // The posted passes and the tick, as a nested loop runs them.
            QCoreApplication::sendPostedEvents();
            intake.ValidateCommandQueues();
            EXPECT_FALSE(intake.MayWorkNow());
            EXPECT_EQ(handler.Calls.size(), before) << "worked off inside the wait";
        });
        EXPECT_TRUE(intake.MayWorkNow());
        // The tick after the wait; a pass follows each pass.
        intake.ValidateCommandQueues();
        for (int pass = 0; pass < 5 && !intake.LinkListsToReceive().isEmpty(); ++pass)
            QCoreApplication::sendPostedEvents();
        QStringList downloads;
        for (const QString& call : handler.Calls)
            if (call.startsWith("Download|"))
                downloads << call.mid(9);
        EXPECT_EQ(downloads, links);
    }
}

// A link whose lookup the link service did not answer is neither taken nor
// let go: it keeps its place and its hold on disk, and is tried again on its
// own after a wait on the monotonic clock that doubles up to a minute. It
// holds up no link behind it, nor one handed over later, nor, after a
// restart, anything of the next run; once the service answers it is taken.
TEST_F(IntakeTest, ALinkTheServiceDidNotAnswerWaitsOnItsOwn)
{
    TestClock::Install(1700000000000LL);
    const auto uninstall = qScopeGuard([] { TestClock::Uninstall(); });
    const QString a = "http://h/fl.php?ID=a";
    const QString b = "http://h/fl.php?ID=b";
    const QString c = "http://h/fl.php?ID=c";
    const auto downloads = [](const RecordingHandler& h) {
        QStringList tried;
        for (const QString& call : h.Calls)
            if (call.startsWith("Download|"))
                tried << call.mid(9);
        return tried;
    };
    handler.Unreachable = {a};
    for (const QString& link : {a, b, c})
        ASSERT_TRUE(intake.HoldLinkForReceive(link));
    for (int pass = 0; pass < 4; ++pass)
        intake.ValidateCommandQueues();
    EXPECT_EQ(downloads(handler), (QStringList{a, b, c}));
    EXPECT_EQ(intake.LinkListsToReceive(), QList<QStringList>{{a}});
    EXPECT_EQ(HeldLinkTexts(), QStringList{a});
    EXPECT_EQ(intake.LinkRetryWaitMs(a), CommandIntake::kFirstLinkRetryMs);
    EXPECT_EQ(intake.LinkRetryWaitMs(), CommandIntake::kFirstLinkRetryMs);

    // Its wait: not a millisecond less; then it doubles, up to the last.
    int wait = CommandIntake::kFirstLinkRetryMs;
    for (const int next : {4000, 8000, 16000, 32000, 60000, 60000}) {
        TestClock::Advance(wait - 1);
        intake.ValidateCommandQueues();
        const int tries = int(downloads(handler).count(a));
        TestClock::Advance(1);
        intake.ValidateCommandQueues();
        EXPECT_EQ(downloads(handler).count(a), tries + 1);
        EXPECT_EQ(intake.LinkRetryWaitMs(a), next);
        wait = next;
    }
    // A link handed over meanwhile goes on at once.
    ASSERT_TRUE(intake.HoldLinkForReceive("http://h/fl.php?ID=d"));
    intake.ValidateCommandQueues();
    EXPECT_EQ(downloads(handler).last(), "http://h/fl.php?ID=d");
    EXPECT_EQ(HeldLinkTexts(), QStringList{a});

    // The next start tries it first, and goes on with its own work.
    RecordingHandler next;
    next.Unreachable = {a};
    CommandIntake again(&next, nullptr, [] { return true; });
    again.TakeUpHeldLinks();
    ASSERT_TRUE(again.HoldLinkForReceive("http://h/fl.php?ID=e"));
    again.ValidateCommandQueues();
    again.ValidateCommandQueues();
    EXPECT_EQ(downloads(next), (QStringList{a, "http://h/fl.php?ID=e"}));
    EXPECT_EQ(again.LinkRetryWaitMs(a), CommandIntake::kFirstLinkRetryMs);

    next.Unreachable.clear();
    TestClock::Advance(CommandIntake::kFirstLinkRetryMs);
    again.ValidateCommandQueues();
    EXPECT_EQ(downloads(next).last(), a);
    EXPECT_TRUE(again.LinkListsToReceive().isEmpty());
    EXPECT_TRUE(HeldLinkTexts().isEmpty());
    EXPECT_EQ(again.LinkRetryWaitMs(), 0);
}

// Links whose waits end together are tried in the order they came.
TEST_F(IntakeTest, LinksDueTogetherKeepTheirOrder)
{
    TestClock::Install(1700000000000LL);
    const auto uninstall = qScopeGuard([] { TestClock::Uninstall(); });
    const QStringList links = {"http://h/fl.php?ID=1", "http://h/fl.php?ID=2", "http://h/fl.php?ID=3"};
    handler.Unreachable = links;
    for (const QString& link : links)
        ASSERT_TRUE(intake.HoldLinkForReceive(link));
    for (int pass = 0; pass < 3; ++pass)
        intake.ValidateCommandQueues();
    handler.Calls.clear();
    handler.Unreachable.clear();
    TestClock::Advance(CommandIntake::kLastLinkRetryMs);
    for (int pass = 0; pass < 3; ++pass)
        intake.ValidateCommandQueues();
    EXPECT_EQ(handler.Work(), (QStringList{"HideTip", "Download|" + links[0], "HideTip", "Download|" + links[1],
                                           "HideTip", "Download|" + links[2]}));
    EXPECT_TRUE(HeldLinkTexts().isEmpty());
}

// Each link of a list (a command line, a drop) goes on by itself: one the
// service did not answer is kept, and the others are tried all the same.
TEST_F(IntakeTest, EachLinkOfAListGoesOnByItself)
{
    handler.Unreachable = {"http://h/fl.php?ID=2", "http://h/contact/?ID=c"};
    const QStringList links = {"http://h/fl.php?ID=1", "http://h/fl.php?ID=2", "http://h/contact/?ID=c",
                               "http://h/fl.php?ID=3"};
    intake.EnqueueLinkForReceive(links);
    for (int pass = 0; pass < 5; ++pass)
        intake.ValidateCommandQueues();
    QStringList tried;
    for (const QString& call : handler.Work().filter("|http"))
        tried << call.section('|', 1);
    EXPECT_EQ(tried, links);
    EXPECT_EQ(intake.LinkListsToReceive(), (QList<QStringList>{{"http://h/fl.php?ID=2"}, {"http://h/contact/?ID=c"}}));
}

// A link the window asks the user about stays held after its pass, the
// window's until the answer; the answer's link is taken up first in line
// with that hold, and let go once worked off. A quit before the answer
// leaves it for the next start.
TEST_F(IntakeTest, ALinkAskedAboutStaysHeldUntilItsAnswer)
{
    const QString asked = "http://h/fl.php?ID=asked";
    QString hold;
    handler.DuringDownload = [&](const QString& link) {
        if (link == asked)
            hold = intake.KeepHeldLink();
    };
    ASSERT_TRUE(intake.HoldLinkForReceive(asked));
    ASSERT_TRUE(intake.HoldLinkForReceive("http://h/fl.php?ID=next"));
    intake.ValidateCommandQueues();
    intake.ValidateCommandQueues();
    ASSERT_FALSE(hold.isEmpty());
    EXPECT_EQ(HeldLinkTexts(), QStringList{asked});
    EXPECT_TRUE(intake.KeepHeldLink().isEmpty()) << "no link is worked off now";

    intake.ReceiveAnsweredLink("answered-link-string", hold);
    intake.ValidateCommandQueues();
    EXPECT_EQ(handler.Work().last(), "Download|answered-link-string");
    EXPECT_TRUE(HeldLinkTexts().isEmpty());
}

// A link of an earlier run that the window kept (it waited for usable
// settings) and hands back goes on as what it is: held by that run, since
// then, and let go once worked off.
TEST_F(IntakeTest, ALinkHandedBackKeepsWhenAnEarlierRunHeldIt)
{
    const QString link = "http://h/fl.php?ID=earlier";
    ASSERT_TRUE(intake.HoldLinkForReceive(link));
    RecordingHandler next;
    CommandIntake again(&next, nullptr, [] { return true; });
    again.TakeUpHeldLinks();
    QString hold;
    next.DuringDownload = [&](const QString&) {
        if (next.HeldSince.size() == 1)
            hold = again.KeepHeldLink();
    };
    again.ValidateCommandQueues();
    ASSERT_FALSE(hold.isEmpty());
    ASSERT_EQ(next.HeldSince.size(), 1);
    const qint64 since = next.HeldSince[0];
    EXPECT_GT(since, 0);
    EXPECT_EQ(HeldLinkTexts(), QStringList{link});

    again.ReceiveAnsweredLink(link, hold, since);
    again.ValidateCommandQueues();
    EXPECT_EQ(next.HeldSince, (QList<qint64>{since, since}));
    EXPECT_TRUE(HeldLinkTexts().isEmpty());
}

// What add-ons and other starts hand over to share is held on disk like a
// link, from before it is answered until its share was made: a quit that
// stopped it, or the end of the program before its pass, leaves it for the
// next start, which shares it before anything of its own.
TEST_F(IntakeTest, FilesHandedOverAreHeldUntilShared)
{
    const QString exe = QCoreApplication::applicationFilePath();
    ASSERT_TRUE(intake.HoldFilesForShare({Path("a.txt"), Path("b.txt")}));
    intake.ProcessCommandLineArgs({exe, Path("c.txt"), "send:" + Path("d.txt") + "*" + Path("e.txt")});
    const auto heldFiles = [] {
        QList<QStringList> held;
        for (const HeldLinks::HeldFiles& files : HeldLinks::FilesLeft())
            held << files.Files;
        return held;
    };
    EXPECT_EQ(heldFiles(), (QList<QStringList>{
                               {Path("a.txt"), Path("b.txt")}, {Path("c.txt")}, {Path("d.txt"), Path("e.txt")}}));
    // The list is shared; a quit stops the single files' share (its walk
    // ends with it), and the "send:" list is never reached.
    handler.DuringShare = [&](const QStringList& files) {
        if (files == QStringList{Path("c.txt")})
            SettingsManager::PropBag()->Quitting = true;
    };
    intake.ValidateCommandQueues();
    SettingsManager::PropBag()->Quitting = false;
    EXPECT_EQ(handler.Work(), (QStringList{"Share|" + Path("a.txt") + ";" + Path("b.txt") + "|none",
                                           "Share|" + Path("c.txt") + "|none"}));
    EXPECT_EQ(heldFiles(), (QList<QStringList>{{Path("c.txt")}, {Path("d.txt"), Path("e.txt")}}));

    RecordingHandler next;
    CommandIntake again(&next, nullptr, [] { return true; });
    again.EnqueueFilesForShare({Path("a.txt")});
    again.TakeUpHeldLinks();
    for (int pass = 0; pass < 3; ++pass)
        again.ValidateCommandQueues();
    EXPECT_EQ(next.Work(), (QStringList{"Share|" + Path("c.txt") + "|none",
                                        "Share|" + Path("d.txt") + ";" + Path("e.txt") + "|none",
                                        "Share|" + Path("a.txt") + "|none"}));
    EXPECT_TRUE(heldFiles().isEmpty());
}

// The single files of command lines that come before their pass make one
// share, held as one list: a crash after that share was stored leaves no
// list of some of them to share again. Its share gets the id that follows
// from the hold, by which a start finds it.
TEST_F(IntakeTest, SingleFilesThatWaitTogetherAreHeldAsOneList)
{
    const QString exe = QCoreApplication::applicationFilePath();
    intake.ProcessCommandLineArgs({exe, Path("a.txt")});
    intake.ProcessCommandLineArgs({exe, Path("b.txt"), Path("c.txt")});
    const QList<HeldLinks::HeldFiles> held = HeldLinks::FilesLeft();
    ASSERT_EQ(held.size(), 1);
    EXPECT_EQ(held[0].Files, (QStringList{Path("a.txt"), Path("b.txt"), Path("c.txt")}));
    intake.ValidateCommandQueues();
    EXPECT_EQ(handler.Work(), QStringList{"Share|" + Path("a.txt") + ";" + Path("b.txt") + ";" + Path("c.txt") + "|none"});
    EXPECT_EQ(handler.ShareUids, QList<QUuid>{HeldLinks::ShareOf(held[0].Id)});
    EXPECT_TRUE(HeldLinks::FilesLeft().isEmpty());

    // After the pass, the next files are a list of their own.
    intake.ProcessCommandLineArgs({exe, Path("d.txt")});
    ASSERT_EQ(HeldLinks::FilesLeft().size(), 1);
    EXPECT_NE(HeldLinks::FilesLeft()[0].Id, held[0].Id);
}

// A command line the command port answers for is taken whole or not at
// all: where one of its holds cannot be written (here: a file larger than
// the process may write), the holds made for it are let go, nothing of it
// is queued, and the single files that already waited keep their list on
// disk as it was. The program's own line is queued all the same.
TEST_F(IntakeTest, AHandedOverLineIsHeldWholeOrNotTaken)
{
    const QString exe = QCoreApplication::applicationFilePath();
    constexpr rlim_t kLimit = 64 * 1024;
    const QString longLink = "http://h/fl.php?ID=" + QString(int(kLimit), 'x');
    const QString longName = Path("a.txt") + QString(int(kLimit), 'y');
    const QString list = "send:" + Path("d.txt") + "*" + Path("e.txt");
    const auto heldFiles = [] {
        QList<QStringList> held;
        for (const HeldLinks::HeldFiles& files : HeldLinks::FilesLeft())
            held << files.Files;
        return held;
    };
    struct Case {
        const char* Name;
        QStringList Waiting;  // single files an earlier line left waiting
        QStringList Args;
        CommandIntake::Line Line;
        bool Taken;
        QStringList Singles;
        QList<QStringList> Lists;
        QList<QStringList> Links;
    };
    const CommandIntake::Line handed = CommandIntake::Line::HandedOver;
    // Enough links to be held with one sync of the volume.
    QStringList many;
    QList<QStringList> manyEach;
    for (int i = 0; i < 40; ++i) {
        many << QString("http://h/fl.php?ID=m%1").arg(i);
        manyEach << QStringList{many.last()};
    }
    const QList<Case> cases = {
        {"many links, the last fails", {}, QStringList{exe} + many + QStringList{longLink}, handed, false, {}, {}, {}},
        {"the last hold fails", {}, {exe, Path("c.txt"), list, "http://h/fl.php?ID=1", longLink}, handed, false, {}, {}, {}},
        {"the waiting files' hold is not written anew when another fails",
         {Path("a.txt")}, {exe, Path("c.txt"), list, longLink}, handed, false, {Path("a.txt")}, {}, {}},
        {"writing the waiting files' hold anew fails",
         {Path("a.txt")}, {exe, longName, list, "http://h/fl.php?ID=1"}, handed, false, {Path("a.txt")}, {}, {}},
        {"a quit is not done", {}, {exe, longName, "/quit"}, handed, false, {}, {}, {}},
        {"all held", {Path("a.txt")}, {exe, Path("c.txt"), list, "http://h/fl.php?ID=1"}, handed, true,
         {Path("a.txt"), Path("c.txt")}, {{Path("d.txt"), Path("e.txt")}}, {{"http://h/fl.php?ID=1"}}},
        {"many links held", {}, QStringList{exe, Path("c.txt"), list} + many, handed, true, {Path("c.txt")},
         {{Path("d.txt"), Path("e.txt")}}, manyEach},
        {"the program's own line", {}, {exe, Path("c.txt"), list, longLink}, CommandIntake::Line::Own, true,
         {Path("c.txt")}, {{Path("d.txt"), Path("e.txt")}}, {{longLink}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        QDir(HeldLinks::Folder()).removeRecursively();
        QTimer caseTimer;
        RecordingHandler caseHandler;
        CommandIntake caseIntake(&caseHandler, &caseTimer, [] { return true; });
        if (!c.Waiting.isEmpty())
            ASSERT_TRUE(caseIntake.ProcessCommandLineArgs(QStringList{exe} + c.Waiting, handed));
        const QList<QStringList> heldBefore = heldFiles();
        bool taken = false;
        {
            // Past the limit a write fails (EFBIG) rather than end the process.
            rlimit before{};
            ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
            const auto previous = ::signal(SIGXFSZ, SIG_IGN);
            rlimit limited = before;
            limited.rlim_cur = kLimit;
            ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
            taken = caseIntake.ProcessCommandLineArgs(c.Args, c.Line);
            ::setrlimit(RLIMIT_FSIZE, &before);
            ::signal(SIGXFSZ, previous);
        }
        EXPECT_EQ(taken, c.Taken);
        EXPECT_EQ(caseIntake.SingleFilesToShare(), c.Singles);
        EXPECT_EQ(caseIntake.FileListsToShare(), c.Lists);
        EXPECT_EQ(caseIntake.LinkListsToReceive(), c.Links);
        EXPECT_FALSE(caseIntake.QuitRequested());
        if (!c.Taken) {
            EXPECT_EQ(heldFiles(), heldBefore) << "a hold of the line left, or the waiting files' changed";
            EXPECT_TRUE(HeldLinkTexts().isEmpty());
        } else if (c.Line == handed) {
            QList<QStringList> held = heldFiles();
            std::sort(held.begin(), held.end());
            EXPECT_EQ(held, (QList<QStringList>{c.Singles, c.Lists[0]}));
            QStringList links;
            for (const QStringList& link : c.Links)
                links << link;
            EXPECT_EQ(HeldLinkTexts(), links);
        }
    }
    EXPECT_FALSE(SettingsManager::PropBag()->Quitting);
}

// A held list whose share could not be written (a full disk) stays held
// until the share is on disk, or the user stopped it: a crash meanwhile
// leaves it for the next start, which shares it once.
TEST_F(IntakeTest, AListStaysHeldUntilItsShareIsOnDisk)
{
    struct Unwritten : RecordingHandler {
        ShareLink* ProcessShareFilesAction(const QStringList& files, UserContact* contact, const QUuid& shareUid) override
        {
            RecordingHandler::ProcessShareFilesAction(files, contact, shareUid);
            auto* share = new ShareLink;
            share->ShareUID = shareUid;
            share->Modified = true;
            ShareLinkManager::Container()->ShareLinks.append(share);
            return share;
        }
    };
    enum class Then { Written, Stopped };
    for (const Then then : {Then::Written, Then::Stopped}) {
        SCOPED_TRACE(int(then));
        Unwritten unwritten;
        CommandIntake shares(&unwritten, nullptr, [] { return true; });
        ASSERT_TRUE(shares.HoldFilesForShare({Path("a.txt")}));
        shares.ValidateCommandQueues();
        ASSERT_EQ(unwritten.ShareUids.size(), 1);
        ShareLink* share = ShareLinkManager::Container()->GetShareLinkByUID(unwritten.ShareUids[0]);
        ASSERT_NE(share, nullptr);
        shares.ValidateCommandQueues();
        EXPECT_EQ(HeldLinks::FilesLeft().size(), 1) << "let go of while its share is not on disk";
        if (then == Then::Written)
            share->Modified = false;
        else
            ShareLinkManager::Container()->DeleteShareLink(share);
        shares.ValidateCommandQueues();
        EXPECT_TRUE(HeldLinks::FilesLeft().isEmpty());
        if (then == Then::Written)
            ShareLinkManager::Container()->DeleteShareLink(share);
    }
}

// A box or a dialog (a user's own among them) holds nothing up: a pass runs
// in its loop. Only what walks for a share waits while a walk is under way,
// and is worked off after it; links and the preferences go on.
TEST_F(IntakeTest, BoxesHoldNothingUpAndWalksHoldUpOnlyShares)
{
    intake.SetPassPerEntry(true);
    // A box's loop inside the application's own.
    QEventLoop application;
    QTimer::singleShot(0, &application, [&] {
        QEventLoop box;
        QTimer::singleShot(0, &box, [&] {
            intake.EnqueueLinkForReceive("http://h/fl.php?ID=1");
            QCoreApplication::sendPostedEvents();
            box.quit();
        });
        box.exec();
        application.quit();
    });
    application.exec();
    EXPECT_EQ(handler.Work(), (QStringList{"HideTip", "Download|http://h/fl.php?ID=1"}));

    handler.Calls.clear();
    {
        const SV::ShareWalk walk([] { return true; });
        intake.EnqueueFilesForShare({Path("a.txt")});
        intake.EnqueueLinkForReceive("http://h/fl.php?ID=2");
        intake.EnqueueOpenSettingsCommand(1, "Outlook");
        for (int pass = 0; pass < 3; ++pass)
            QCoreApplication::sendPostedEvents();
        EXPECT_EQ(handler.Work(), (QStringList{"HideTip", "Download|http://h/fl.php?ID=2", "Settings|1|Outlook"}));
    }
    intake.ValidateCommandQueues();
    EXPECT_EQ(handler.Work().last(), "Share|" + Path("a.txt") + "|none");
}

// A share whose link was answered is stored when a quit stops its pass;
// nothing else starts then.
TEST_F(IntakeTest, AShareAnsweredBeforeAQuitIsStored)
{
    intake.SetPassPerEntry(true);
    auto* share = new ShareLink;
    ASSERT_TRUE(share->AddFile(QFileInfo(Path("a.txt")), "a.txt"));
    intake.EnqueueLinkForShare(share);
    intake.EnqueueFileForShare(Path("b.txt"));
    SettingsManager::PropBag()->Quitting = true;
    QCoreApplication::sendPostedEvents();
    SettingsManager::PropBag()->Quitting = false;
    EXPECT_TRUE(intake.SharesToAdd().isEmpty());
    EXPECT_EQ(ShareLinkManager::Container()->GetShareLinkByUID(share->ShareUID), share);
    EXPECT_TRUE(handler.Calls.isEmpty()) << "nothing else starts at a quit";
    EXPECT_EQ(intake.SingleFilesToShare(), QStringList{Path("b.txt")});
}

// A quit that ends a step's question (a box of the link's) starts nothing
// after it in the same pass: the preferences asked for meanwhile stay unopened.
TEST_F(IntakeTest, AQuitDuringAStepStartsNothingAfterIt)
{
    intake.EnqueueLinkForReceive("http://h/fl.php?ID=1");
    intake.EnqueueOpenSettingsCommand(1, "Outlook");
    handler.DuringDownload = [](const QString&) { SettingsManager::PropBag()->Quitting = true; };
    intake.ValidateCommandQueues();
    SettingsManager::PropBag()->Quitting = false;
    EXPECT_EQ(handler.Work(), (QStringList{"HideTip", "Download|http://h/fl.php?ID=1"}));
    EXPECT_EQ(intake.SettingsPage(), 1);
}

// A link whose lookup is out holds up nothing: the shares, the links and
// the preferences handed over behind it are worked off at once, while it
// keeps its place and its hold. Its answer, when it comes, is worked off by
// the next pass; an answer after that (the deadline's, a late reply) counts
// for nothing. The same link handed over twice is looked up twice, each
// with its own hold.
TEST_F(IntakeTest, ALinkWhoseLookupIsOutHoldsUpNothing)
{
    intake.SetPassPerEntry(true);
    const QString slow = "http://h/fl.php?ID=slow";
    const QString fast = "http://h/fl.php?ID=fast";
    handler.Pending = {slow};
    ASSERT_TRUE(intake.HoldLinkForReceive(slow));
    ASSERT_TRUE(intake.HoldLinkForReceive(slow));
    ASSERT_TRUE(intake.HoldLinkForReceive(fast));
    intake.EnqueueFilesForShare({Path("a.txt")});
    intake.EnqueueOpenSettingsCommand(1, "Outlook");
    ASSERT_TRUE(WaitUntil([&] { return !intake.LinkListsToReceive().contains(QStringList{fast}); }, 30000));
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(handler.Work(), (QStringList{"Share|" + Path("a.txt") + "|none", "HideTip", "Download|" + fast,
                                           "Settings|1|Outlook"}));
    EXPECT_EQ(handler.Lookups, (QStringList{slow, slow, fast}));
    EXPECT_EQ(intake.LinkListsToReceive(), (QList<QStringList>{{slow}, {slow}}));
    EXPECT_EQ(HeldLinkTexts(), (QStringList{slow, slow}));

    handler.Calls.clear();
    ASSERT_TRUE(handler.Answer(slow, true));
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(handler.Work(), (QStringList{"HideTip", "Download|" + slow}));
    EXPECT_EQ(HeldLinkTexts(), QStringList{slow});
    // The first lookup's second end, and the other's answer.
    handler.Calls.clear();
    ASSERT_TRUE(handler.Answer(slow, true));
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(handler.Work(), (QStringList{"HideTip", "Download|" + slow}));
    EXPECT_TRUE(HeldLinkTexts().isEmpty());
    EXPECT_TRUE(intake.LinkListsToReceive().isEmpty());
    EXPECT_EQ(handler.Lookups.size(), 3) << "no lookup made again";
}

// A quit while a lookup is out leaves the link held for the next start,
// nothing of it done: its answer, coming after, starts nothing. The next
// start looks it up again and takes it.
TEST_F(IntakeTest, AQuitWhileALookupIsOutLeavesTheLinkHeld)
{
    intake.SetPassPerEntry(true);
    const QString link = "http://h/fl.php?ID=out";
    handler.Pending = {link};
    ASSERT_TRUE(intake.HoldLinkForReceive(link));
    QCoreApplication::sendPostedEvents();
    ASSERT_EQ(handler.Lookups, QStringList{link});
    SettingsManager::PropBag()->Quitting = true;
    const auto quitting = qScopeGuard([] { SettingsManager::PropBag()->Quitting = false; });
    ASSERT_TRUE(handler.Answer(link, true));
    QCoreApplication::sendPostedEvents();
    intake.ValidateCommandQueues();
    EXPECT_TRUE(handler.Work().filter("Download|").isEmpty());
    EXPECT_EQ(HeldLinkTexts(), QStringList{link});
    SettingsManager::PropBag()->Quitting = false;

    RecordingHandler next;
    CommandIntake again(&next, nullptr, [] { return true; });
    again.TakeUpHeldLinks();
    again.ValidateCommandQueues();
    EXPECT_EQ(next.Lookups, QStringList{link});
    EXPECT_EQ(next.Work(), (QStringList{"HideTip", "Download|" + link}));
    EXPECT_TRUE(HeldLinkTexts().isEmpty());
}

// No more than a few lookups are out, or answered and not worked off, over
// all links at a time: a burst asks the service a few at a time, in the
// order of the links, and links that need no lookup pass them by.
TEST_F(IntakeTest, ABurstLooksUpAFewLinksAtATime)
{
    // The clock stands still: no lookup turns slow while the test runs.
    TestClock::Install(1700000000000LL);
    const auto uninstall = qScopeGuard([] { TestClock::Uninstall(); });
    QStringList links;
    for (int i = 0; i < 3 * CommandIntake::kLookupsAtOnce; ++i)
        links << QString("http://h/fl.php?ID=%1").arg(i);
    handler.Pending = links;
    intake.EnqueueLinkForReceive(links);
    intake.EnqueueLinkForReceive("pg=1&fg=2");
    intake.ValidateCommandQueues();
    EXPECT_EQ(handler.Lookups, links.mid(0, CommandIntake::kLookupsAtOnce));
    EXPECT_EQ(handler.Work(), (QStringList{"HideTip", "Download|pg=1&fg=2"}));
    // Each answer worked off makes room for one more, in order.
    for (int i = 0; i < links.size(); ++i) {
        ASSERT_TRUE(handler.Answer(links[i], true)) << i;
        intake.ValidateCommandQueues();
        EXPECT_EQ(handler.Lookups, links.mid(0, qMin(int(links.size()), i + 1 + CommandIntake::kLookupsAtOnce))) << i;
        EXPECT_EQ(handler.Work().last(), "Download|" + links[i]);
    }
}

// Lookups the service holds (they end only at their time-out) give their
// places up after kSlowLookupMs: the links behind them are looked up then, not
// once those end. All lookups out stay under one bound.
TEST_F(IntakeTest, LookupsTheServiceHoldsHoldUpTheLinksBehindThemBriefly)
{
    TestClock::Install(1700000000000LL);
    const auto uninstall = qScopeGuard([] { TestClock::Uninstall(); });
    QStringList held;
    for (int i = 0; i < CommandIntake::kLookupsAtOnce + 1; ++i)
        held << QString("http://h/fl.php?ID=held%1").arg(i);
    const QString good = "http://h/fl.php?ID=good";
    handler.Pending = held;
    intake.EnqueueLinkForReceive(held);
    intake.EnqueueLinkForReceive(good);
    intake.ValidateCommandQueues();
    EXPECT_EQ(handler.Lookups, held.mid(0, CommandIntake::kLookupsAtOnce));
    TestClock::Advance(CommandIntake::kSlowLookupMs - 1);
    intake.ValidateCommandQueues();
    EXPECT_FALSE(handler.Lookups.contains(good));
    TestClock::Advance(1);
    intake.ValidateCommandQueues();
    EXPECT_EQ(handler.Lookups, held + QStringList{good});
    EXPECT_EQ(handler.Work().last(), "Download|" + good);

    // Many held: never more than the bound over all out at once.
    QStringList more;
    for (int i = 0; i < CommandIntake::kLookupsOutAtMost; ++i)
        more << QString("http://h/fl.php?ID=more%1").arg(i);
    handler.Pending += more;
    intake.EnqueueLinkForReceive(more);
    // Long enough for every place to turn over until the bound stops them.
    for (int turn = 0; turn < 2 * CommandIntake::kLookupsOutAtMost / CommandIntake::kLookupsAtOnce; ++turn) {
        TestClock::Advance(CommandIntake::kSlowLookupMs);
        intake.ValidateCommandQueues();
    }
    EXPECT_EQ(handler.Lookups.size(), held.size() + 1 + CommandIntake::kLookupsOutAtMost - held.size());
    // One ends: one more goes out.
    ASSERT_TRUE(handler.Answer(held[0], true));
    intake.ValidateCommandQueues();
    intake.ValidateCommandQueues();
    EXPECT_EQ(handler.Lookups.last(), more[CommandIntake::kLookupsOutAtMost - held.size()]);
}

// Links handed over one by one, as an add-on hands a list to the command
// port (a few milliseconds apart), behind many the service holds: each
// good one is looked up within a few hand-overs of its own, not once the
// held ones before it have taken their turns at the few places.
TEST_F(IntakeTest, AGoodLinkBehindManyHeldLookupsIsLookedUpWithoutWaitingForThem)
{
    TestClock::Install(1700000000000LL);
    const auto uninstall = qScopeGuard([] { TestClock::Uninstall(); });
    const int handOverMs = 5;
    const int promptMs = 10 * handOverMs;
    for (const int heldCount : {9, 20, 70, 140}) {
        SCOPED_TRACE(heldCount);
        RecordingHandler service;
        CommandIntake lane(&service, nullptr, [] { return true; });
        QStringList links;
        for (int i = 0; i < heldCount; ++i)
            links << QString("http://h/fl.php?ID=held%1-%2").arg(heldCount).arg(i);
        service.Pending = links;
        QStringList good;
        for (int i = 0; i < 5; ++i)
            good << QString("http://h/fl.php?ID=good%1-%2").arg(heldCount).arg(i);
        links += good;
        QList<qint64> handedAt;
        QList<qint64> lookedUpAt(good.size(), -1);
        int mostOut = 0;
        const qint64 begun = AppClock::MonotonicMs();
        const auto pass = [&] {
            lane.ValidateCommandQueues();
            mostOut = qMax(mostOut, int(service.Waiting.size()));
            for (int i = 0; i < good.size(); ++i)
                if (lookedUpAt[i] < 0 && service.Lookups.contains(good[i]))
                    lookedUpAt[i] = AppClock::MonotonicMs();
        };
        for (const QString& link : links) {
            lane.EnqueueLinkForReceive(link);
            handedAt << AppClock::MonotonicMs();
            pass();
            TestClock::Advance(handOverMs);
        }
        for (qint64 waited = 0; lookedUpAt.contains(-1) && waited < 60000; waited += handOverMs) {
            pass();
            TestClock::Advance(handOverMs);
        }
        for (int i = 0; i < good.size(); ++i) {
            ASSERT_GE(lookedUpAt[i], 0) << i;
            EXPECT_LE(lookedUpAt[i] - handedAt[heldCount + i], promptMs)
                << "good link " << i << " looked up " << lookedUpAt[i] - begun << " ms after the first hand-over";
            EXPECT_TRUE(service.Work().contains("Download|" + good[i])) << i;
        }
        EXPECT_EQ(service.Lookups.mid(0, heldCount), links.mid(0, heldCount)) << "in the order of the links";
        EXPECT_EQ(mostOut, heldCount) << "every held lookup out until its time-out";
    }
}

namespace {

// Whole passes of the intake while the test clock runs for `ms`, a pass
// every `stepMs`, lookups answered at once.
void RunFor(CommandIntake& intake, qint64 ms, qint64 stepMs = 100)
{
    for (qint64 passed = 0; passed < ms; passed += stepMs) {
        TestClock::Advance(stepMs);
        for (int pass = 0; pass < 30; ++pass)
            intake.ValidateCommandQueues();
    }
}

}  // namespace

// While the service answers none of them, the lookups for retries stay
// bounded over all links, not per link: one at a time, the first retry's
// wait apart. Once it answers again, every link that failed while it was
// down is due at once, not at the end of its own wait. A link the service
// fails while it answers the others keeps its own wait, doubling up to a
// minute, and holds up none of them.
TEST_F(IntakeTest, RetriesAreBoundedOverAllLinksAndDueOnceTheServiceAnswers)
{
    TestClock::Install(1700000000000LL);
    const auto uninstall = qScopeGuard([] { TestClock::Uninstall(); });
    QStringList links;
    for (int i = 0; i < 200; ++i)
        links << QString("http://h/fl.php?ID=%1").arg(i);
    handler.Unreachable = links;
    for (const QString& link : links)
        ASSERT_TRUE(intake.HoldLinkForReceive(link));
    // The outage: 70 s.
    RunFor(intake, 70000);
    const int perRetry = CommandIntake::kFirstLinkRetryMs;
    const int outage = int(handler.Lookups.size());
    EXPECT_LE(outage, 200 + 70000 / perRetry + 1) << "each link tried first once, then a retry at a time";
    EXPECT_GE(outage, 200 + 20) << "retries go on meanwhile";
    EXPECT_EQ(HeldLinkTexts().size(), 200);

    // The service answers again, but not about one of them: all the others
    // are placed within the first retry's wait and the passes that place
    // them, not at the end of the waits they had reached.
    const QString bad = links[7];
    handler.Unreachable = {bad};
    RunFor(intake, perRetry + 1000);
    EXPECT_EQ(HeldLinkTexts(), QStringList{bad});

    // That one waits on its own, its wait doubling up to a minute, while
    // the links handed over meanwhile are taken at once.
    const int before = int(handler.Lookups.count(bad));
    for (int i = 0; i < 20; ++i) {
        const QString link = QString("http://h/fl.php?ID=new%1").arg(i);
        ASSERT_TRUE(intake.HoldLinkForReceive(link));
        RunFor(intake, 100);
        EXPECT_EQ(handler.Work().last(), "Download|" + link);
    }
    EXPECT_EQ(HeldLinkTexts(), QStringList{bad});
    EXPECT_LE(handler.Lookups.count(bad), before + 1) << "not tried after every other answer";
    RunFor(intake, 4 * CommandIntake::kLastLinkRetryMs, 1000);
    EXPECT_LE(handler.Lookups.count(bad) - before, 10);
    EXPECT_EQ(intake.LinkRetryWaitMs(bad), CommandIntake::kLastLinkRetryMs);
}
