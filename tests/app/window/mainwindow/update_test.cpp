// The update check and its content downloader, the product tour and the
// preferences opener.
#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QLineEdit>
#include <QSettings>
#include <QTabBar>
#include <QWidget>

#include "cfake.h"
#include "debugcapture.h"
#include "guidetip.h"
#include "mainwindowkit.h"
#include "modalanswerer.h"
#include "notificationmanager.h"
#include "serviceutils.h"
#include "settingsdialog.h"
#include "settingsmanager.h"
#include "sysutils.h"
#include "testclock.h"
#include "testenvironment.h"
#include "transferslot.h"
#include "transferslotmanager.h"
#include "ui_mainwindow.h"
#include "updatedownloader.h"
#include "urlcapture.h"
#include "userhome.h"

// The update state is the process's settings': each case starts with no
// update known, told or asked for, whatever a case before left.
class UpdateCheck : public MainWindowTest
{
protected:
    void SetUp() override
    {
        // The base set-up comes first, so these three values are the last ones written before a
        // test body starts.
        MainWindowTest::SetUp();
        SettingsManager::PropertyBag* bag = SettingsManager::PropBag();
        bag->UpdateState = 0;
        bag->NotifiedUpdateState = 0;
        bag->ManualUpdateCheck = false;
    }
};
using Tour = MainWindowTest;
using Preferences = MainWindowTest;

namespace
{
// Used both to script the server's answer and to filter its recorded requests, so the two must
// stay the same string.
const char* kContent = "/updatecontent.php";

// False both while no downloader exists and while one is still running. A finished downloader
// stays with the window until a later CheckForUpdate() takes it up, so a test can wait here first
// and run the check that shows the box afterwards.
bool Finished(MainWindow* w)
{
    return w->RunningUpdateDownloader() && w->RunningUpdateDownloader()->isFinished();
}

// Activation arrives through the event loop, hence the wait. Its result is dropped: a test that
// depends on the activation has to assert the active window itself.
void Activate(QWidget* w)
{
    w->show();
    w->activateWindow();
    WaitUntil([w] { return QApplication::activeWindow() == w; });
}
}  // namespace

// One row: the three settings before the check, then whether a downloader is started and which
// notified state is left.
struct StartCase
{
    // Becomes the end of the test's name, so it has to be unique and made of plain letters and
    // digits.
    const char* name;
    int state;
    int notified;
    bool manual;
    bool starts;
    // Read right after the check, before a box is answered. A new version therefore still shows 0
    // here; the state is recorded once its box has been closed.
    int notifiedAfter;
};

class UpdateStart : public UpdateCheck, public ::testing::WithParamInterface<StartCase>
{
};

TEST_P(UpdateStart, StartsOnlyForAStateWorthTelling)
{
    const StartCase& c = GetParam();
    MainWindow* w = Window();
    // The content request gets no answer, so a downloader that was started is still there when the
    // check returns.
    m_Web->Silent(kContent);
    SettingsManager::PropertyBag* bag = SettingsManager::PropBag();
    // Set after the window is made, so nothing done while making it can replace the row's values.
    bag->UpdateState = c.state;
    bag->NotifiedUpdateState = c.notified;
    bag->ManualUpdateCheck = c.manual;
    w->CheckForUpdate();
    EXPECT_EQ(w->RunningUpdateDownloader() != nullptr, c.starts);
    EXPECT_EQ(bag->NotifiedUpdateState, c.notifiedAfter);
}

// State 0 puts the notified state back from 2 to 0, so a later state 2 meets the conditions of the
// NewVersion row and is told again. State 2 stays silent once notified, while -1 starts a
// downloader even when it was notified before, and a manual check starts one even at state 0.
INSTANTIATE_TEST_SUITE_P(UpdateCheck, UpdateStart,
                         ::testing::Values(StartCase{"UpToDateAfterNotice", 0, 2, false, false, 0},
                                           StartCase{"SeenAlready", 2, 2, false, false, 2},
                                           StartCase{"NewVersion", 2, 0, false, true, 0},
                                           StartCase{"Unsupported", -1, -1, false, true, -1},
                                           StartCase{"Manual", 0, 0, true, true, 0}),
                         [](const ::testing::TestParamInfo<StartCase>& info) { return std::string(info.param.name); });

// A queue operation restarts the command timer while the tick's update
// request waits for its answer; the tick that comes inside that wait starts
// no second check and no second downloader.
TEST_F(UpdateCheck, OneCheckAtATimeWhenATickComesInsideTheRequest)
{
    MainWindow* w = Window();
    SettingsManager::PropertyBag* bag = SettingsManager::PropBag();
    bag->AutoCheckUpdates = true;
    // A null time means no check is on record, so one is due at once.
    bag->UpdateCheckTime = QDateTime();
    // The 2500 ms delay holds the request open, long enough for the 20 ms poll below to see it and
    // queue work for a tick inside the wait.
    m_Web->Reply("/update.php", 200, "2-0-60", 2500);
    m_Web->Reply(kContent, 200, "<update><updatetext>New</updatetext></update>");
    // The counts at the end are to cover this check alone, not requests made while the window was
    // created.
    m_Web->ClearRequests();
    // The start's check got no answer; the host answers from now on.
    w->UpdateRetries() = UpdateCheckSchedule();
    // The queued (empty) file list is worked off by the nested tick.
    ModalAnswerer answerer;
    answerer.Escape();
    bool queued = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (!queued && !RequestsWith("/update.php").isEmpty()) {
            // Set before the call, so that a poll firing from an event loop inside it cannot queue
            // a second list.
            queued = true;
            w->EnqueueFilesForShare(QStringList{});
        }
    });
    poll.start(20);
    w->Init();
    // Both conditions matter: the downloader must be done, and the list must have been queued
    // while the request was open.
    ASSERT_TRUE(WaitUntil([&] { return queued && Finished(w); }, 30000));
    // Without this proof the two counts of one below would also hold if no second tick had ever
    // come.
    EXPECT_TRUE(answerer.WaitAnswered(1)) << "the nested tick ran";
    EXPECT_EQ(RequestsWith("/update.php").size(), 1);
    EXPECT_EQ(RequestsWith(kContent).size(), 1);
    w->DeInit();
}

// The update host gives no answer, an empty one or none at all (nothing
// listens): the 1 s tick asks again after 2, 4, 8 and 16 minutes of the
// monotonic clock, then at the check's interval, and logs nothing while it
// waits. The wall clock set back a day or ahead a day meanwhile brings no
// try sooner. An answer ends the back-off: the next check comes after the
// answered interval.
TEST_F(UpdateCheck, NoAnswerIsAskedAgainAfterAWaitGrowingToTheInterval)
{
    MainWindow* w = Window();
    SettingsManager::PropertyBag* bag = SettingsManager::PropBag();
    // A loopback port without a listener refuses the connection, which gives the second kind of
    // missing answer.
    const quint16 nobody = FreeTcpPort();
    ASSERT_NE(nobody, 0);
    // Kept to be put back after the second round, because the last part of the test needs the
    // scripted server again.
    const QByteArray hostBefore = qgetenv("DROVANA_HOST_UPDATE");
    for (const bool down : {false, true}) {
        SCOPED_TRACE(down ? "host down" : "empty reply");
        // A fresh schedule, so that the second round does not inherit the grown wait of the first.
        w->UpdateRetries() = UpdateCheckSchedule();
        bag->UpdateCheckTime = QDateTime();
        bag->UpdateCheckInterval = 30;
        bag->UpdateState = 0;
        bag->NotifiedUpdateState = 0;
        m_Web->Reply("/update.php", 200, "");
        if (down)
            qputenv("DROVANA_HOST_UPDATE", QByteArray("127.0.0.1:") + QByteArray::number(nobody));
        // The tick's seconds at which it asked, and the log meanwhile.
        QList<int> asked;
        int quietLines = 0;
        DebugCapture log;
        // Each pass stands for one tick and one second of the test clock. Seven tries are expected
        // by second 5400; the two-hour bound ends the loop if fewer come.
        for (int second = 0; second <= 2 * 3600 && asked.size() < 7; ++second) {
            // Second 600 lies inside the wait from 360 to 840, and second 1500 inside the one from
            // 840 to 1800, so each jump hits a running back-off. The second jump is two days
            // because the clock is a day behind by then, which leaves it a day ahead.
            if (second == 600)
                TestClock::Jump(TestClock::Now() - 24 * 3600 * 1000LL);
            if (second == 1500)
                TestClock::Jump(TestClock::Now() + 2 * 24 * 3600 * 1000LL);
            const QDateTime stored = bag->UpdateCheckTime;
            // Emptied before each check, so the lines counted below belong to this second.
            log.Clear();
            w->CheckForUpdate();
            // A try is recognised by its log line and not at the server, which sees nothing in the
            // round where the host is down.
            const bool request = !log.LinesStartingWith("<CheckForUpdate>: Done").isEmpty();
            if (request)
                asked << second;
            else
                quietLines += log.LinesStartingWith("<CheckForUpdate>").size();
            EXPECT_EQ(bag->UpdateCheckTime, stored) << "no answer stores no check time";
            TestClock::Advance(1000);
        }
        // The waits of 120, 240, 480 and 960 s add up to 120, 360, 840 and 1800. Doubling again
        // would give 1920 s, more than the 30 minute interval, so from there the steps are 1800 s:
        // 3600 and 5400.
        EXPECT_EQ(asked, (QList<int>{0, 120, 360, 840, 1800, 3600, 5400}));
        EXPECT_EQ(quietLines, 0);
        // The update state stayed 0, so there was nothing to fetch content for.
        EXPECT_EQ(w->RunningUpdateDownloader(), nullptr);
        if (down)
            qputenv("DROVANA_HOST_UPDATE", hostBefore);
    }

    // Answered at the next try: from then on the answer's interval counts.
    m_Web->Reply("/update.php", 200, "0-0-60");
    m_Web->ClearRequests();
    QList<int> asked;
    // Three tries need at most 1800 + 2 * 3600 = 9000 s, which fits into the three hours.
    for (int second = 0; second <= 3 * 3600 && asked.size() < 3; ++second) {
        // The server answers again, so its request count can tell a try. State 0 brings no content
        // request that would be counted by mistake.
        const int before = m_Web->Requests().size();
        w->CheckForUpdate();
        if (m_Web->Requests().size() > before)
            asked << second;
        TestClock::Advance(1000);
    }
    ASSERT_EQ(asked.size(), 3);
    // The last try was at second 5400 and the clock moved on by one second after it, so 1799 s of
    // the 1800 s wait are left.
    EXPECT_LE(asked[0], 1800) << "the last wait was the interval's";
    // The answer's last number, 60 minutes, has replaced the interval of 30 set above.
    EXPECT_EQ(asked[1] - asked[0], 3600);
    EXPECT_EQ(asked[2] - asked[1], 3600);
    EXPECT_EQ(w->UpdateRetries().RetryWaitMs(), 0);
}

TEST_F(UpdateCheck, MinimisedWindowGetsTheNoticeAndTheBoxWaitsForActivation)
{
    MainWindow* w = Window();
    m_Web->Reply(kContent, 200, "<update><updatetext>New &amp; shiny</updatetext></update>");
    SettingsManager::PropBag()->UpdateState = 2;
    w->showMinimized();
    w->CheckForUpdate();
    ASSERT_NE(w->RunningUpdateDownloader(), nullptr);
    EXPECT_TRUE(NoticeTexts().contains("A new version of Drovana is now available."));
    // The content has arrived, but showing it is left to a later check.
    ASSERT_TRUE(WaitUntil([&] { return Finished(w); }, 15000));
    // The user is in another window meanwhile. Without one, the offscreen
    // platform makes the minimised window the active one whenever no notice
    // took the activation (one of an earlier case was still up).
    QWidget elsewhere;
    Activate(&elsewhere);
    ASSERT_EQ(QApplication::activeWindow(), &elsewhere);
    ModalAnswerer answerer;
    answerer.SetGraceMs(200);
    // The content is ready but the window is not the active one: no box opens, and the downloader
    // is kept so that a later check can still show it.
    w->CheckForUpdate();
    EXPECT_TRUE(answerer.Boxes().isEmpty());
    EXPECT_NE(w->RunningUpdateDownloader(), nullptr);

    Activate(w);
    // The answer is queued before the check, because the box is modal and is answered while
    // CheckForUpdate() is still running.
    answerer.Click("Close");
    w->CheckForUpdate();
    ASSERT_EQ(answerer.Boxes().size(), 1);
    EXPECT_TRUE(answerer.Boxes()[0].texts.contains("New & shiny"));
    EXPECT_TRUE(answerer.Boxes()[0].buttons.contains("Update Now"));
    // Closing the box gives up the downloader, records state 2 as notified and withdraws the
    // notice. A further check at state 2 then matches the SeenAlready row.
    EXPECT_EQ(w->RunningUpdateDownloader(), nullptr);
    EXPECT_EQ(SettingsManager::PropBag()->NotifiedUpdateState, 2);
    EXPECT_FALSE(NoticeTexts().contains("A new version of Drovana is now available."));
    EXPECT_FALSE(SettingsManager::PropBag()->Quitting);
}

TEST_F(UpdateCheck, UnsupportedVersionClosedEndsTheProgramUnlessTransfersRunAndNo)
{
    MainWindow* w = Window();
    // A document without any text leaves the built-in message for the unsupported version in
    // place.
    m_Web->Reply(kContent, 200, "<update/>");
    SettingsManager::PropBag()->UpdateState = -1;
    AddSlot(SV::Upload, 41, SV::SENDING, {"u.txt"});
    // Waits until the supervision has taken over the sending status, so the upload counts as
    // running when the program is about to end.
    ASSERT_TRUE(PassUntil([] { return TransferSlotManager::UploadsContainer()->TransferSlots.first()->DisplayedStatus ==
                                      SV::SENDING; }));
    w->ValidateTransfersList();
    Activate(w);
    w->CheckForUpdate();
    ASSERT_TRUE(WaitUntil([&] { return Finished(w); }, 15000));
    ModalAnswerer answerer;
    // The answers are used in order: Close for the update box, then No for the question about the
    // running transfer.
    answerer.Click("Close");
    answerer.Click("No");
    w->CheckForUpdate();
    ASSERT_EQ(answerer.Boxes().size(), 2);
    EXPECT_TRUE(answerer.Boxes()[0].texts.contains("The Drovana version you are currently using is no longer supported."));
    EXPECT_TRUE(answerer.Boxes()[0].buttons.contains("Update Now"));
    EXPECT_FALSE(SettingsManager::PropBag()->Quitting);
    // The next tick fetches the content again.
    w->CheckForUpdate();
    // Unlike a new version, an unsupported one is not silenced by its closed box, so a fresh
    // downloader is started.
    EXPECT_NE(w->RunningUpdateDownloader(), nullptr);
    ASSERT_TRUE(WaitUntil([&] { return Finished(w); }, 15000));
    // With the upload gone there is nothing to ask about: the next Close leads straight to
    // quitting, and the box count rises by one, from 2 to 3.
    TransferSlotManager::UploadsContainer()->DeleteTransferSlot(
        TransferSlotManager::UploadsContainer()->TransferSlots.first());
    w->ValidateTransfersList();
    Activate(w);
    answerer.Click("Close");
    w->CheckForUpdate();
    EXPECT_EQ(answerer.Boxes().size(), 3);
    EXPECT_TRUE(SettingsManager::PropBag()->Quitting);
}

TEST_F(UpdateCheck, UpdateNowQuitsWithoutAQuestionAndThePageOpensAfterDeInit)
{
    MainWindow* w = Window();
    w->Init();
    const QString page = "http://" + m_Web->HostPort() + "/new/version.html";
    m_Web->Reply(kContent, 200, "<update><updateurl>" + page + "</updateurl></update>");
    SettingsManager::PropBag()->UpdateState = 2;
    // A running upload would bring up a question if the box were merely closed on an unsupported
    // version; Update Now must not ask it.
    AddSlot(SV::Upload, 41, SV::SENDING, {"u.txt"});
    ASSERT_TRUE(PassUntil([] { return TransferSlotManager::UploadsContainer()->TransferSlots.first()->DisplayedStatus ==
                                      SV::SENDING; }));
    Activate(w);
    w->CheckForUpdate();
    ASSERT_TRUE(WaitUntil([&] { return Finished(w); }, 15000));
    ModalAnswerer answerer;
    answerer.Click("Update Now");
    w->CheckForUpdate();
    EXPECT_EQ(answerer.Boxes().size(), 1);
    EXPECT_EQ(answerer.Unexpected(), 0);
    EXPECT_TRUE(SettingsManager::PropBag()->Quitting);
    // The address is only held here; opening it is left to DeInit().
    EXPECT_EQ(w->PendingUpdateTarget(), page);
    UrlCapture::Clear();
    w->DeInit();
    ASSERT_EQ(UrlCapture::Urls().size(), 1);
    EXPECT_EQ(UrlCapture::Urls().first().toString(), page);
}

TEST_F(UpdateCheck, DownloaderReadsTheContentAndKeepsInstallersOut)
{
    // The odd size of 3 by 2 pixels lets the fetched picture be told from the built-in one.
    QImage image(3, 2, QImage::Format_RGB32);
    image.fill(Qt::red);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    m_Web->ReplyBytes("/pic.png", 200, png);
    const QString base = "http://" + m_Web->HostPort();
    struct Case
    {
        QString content;
        QString target;  // empty: the download page
        QString text;
    } cases[] = {
        {"<update><updatetext>Hi &lt;b&gt;there&lt;/b&gt;</updatetext><imageurl>" + base +
             "/pic.png</imageurl><updateurl>https://example.org/new</updateurl></update>",
         "https://example.org/new", "Hi <b>there</b>"},
        {"<update><updateurl>http://example.org/Drovana.DMG</updateurl></update>", "",
         "Your version is up-to-date!"},
        {"<update><updatetext>only text</updatetext></update>", "", "only text"},
        {"not xml <", "", "Your version is up-to-date!"},
        {"<other/>", "", "Your version is up-to-date!"},
    };
    for (const Case& c : cases) {
        m_Web->Reply(kContent, 200, c.content);
        // Makes the request at index 0 the one of this case.
        m_Web->ClearRequests();
        UpdateContentDownloader downloader(0);
        // Before the download starts the target is the built-in download page, which is also what
        // a case with an empty target must end with.
        const QString downloadPage = downloader.UpdateTarget();
        EXPECT_TRUE(downloadPage.endsWith("/downloadPage"));
        downloader.start();
        // Once wait() returns true the thread has ended, so its results can be read without a
        // race.
        ASSERT_TRUE(downloader.wait(15000));
        // The link to Drovana.DMG falls back to the download page although its extension is in
        // capitals; the plain page address is taken as given.
        EXPECT_EQ(downloader.UpdateTarget(), c.target.isEmpty() ? downloadPage : c.target) << c.content.toStdString();
        EXPECT_EQ(downloader.MessageText(), c.text) << c.content.toStdString();
        EXPECT_TRUE(m_Web->Requests().value(0).contains("/updatecontent.php?os=mac&type=1"));
    }
    // State 2 with a picture but no text: the picture is replaced while the built-in text for a
    // newer version stays, so the two fall back independently.
    UpdateContentDownloader withPicture(2);
    m_Web->Reply(kContent, 200, "<update><imageurl>" + base + "/pic.png</imageurl></update>");
    withPicture.start();
    ASSERT_TRUE(withPicture.wait(15000));
    EXPECT_EQ(withPicture.Picture().size(), QSize(3, 2));
    EXPECT_TRUE(withPicture.MessageText().contains("A newer version of Drovana is available!"));
    // The state chooses the type in the address: 0 gives type=1 above, -1 gives type=3.
    EXPECT_TRUE(UpdateContentDownloader(-1).ContentUrl().endsWith("type=3"));
}

// The content document and its picture are cut off once they grow beyond
// what they can need (the server sees the client hang up); the built-in
// text and picture stay.
TEST_F(UpdateCheck, DownloaderCutsOffOversizedContent)
{
    const QString base = "http://" + m_Web->HostPort();
    const QString unit = "<update><updatetext>a</updatetext></update>";
    // With an announced length the excess can be known from the header; without one it shows only
    // while the data is being read. Both have to end in a cut.
    for (bool withLength : {true, false}) {
        SCOPED_TRACE(withLength ? "announced" : "streamed");
        // Counted beforehand, so the wait below ends on the record of this download and not on one
        // from the round before.
        const int contents = m_Web->Sent(kContent).size();
        m_Web->ReplyRepeated(kContent, 200, unit, 16 * 1024 * 1024 / unit.size(), withLength);
        UpdateContentDownloader downloader(0);
        downloader.start();
        ASSERT_TRUE(downloader.wait(30000));
        EXPECT_EQ(downloader.MessageText(), "Your version is up-to-date!");
        ASSERT_TRUE(WaitUntil([&] { return m_Web->Sent(kContent).size() > contents; }, 20000));
        EXPECT_TRUE(m_Web->Sent(kContent).last().endsWith(" cut")) << m_Web->Sent(kContent).last().toStdString();

        m_Web->Reply(kContent, 200, "<update><imageurl>" + base + "/huge.png</imageurl></update>");
        m_Web->ReplyRepeated("/huge.png", 200, "x", 32 * 1024 * 1024, withLength);
        const int pictures = m_Web->Sent("/huge.png").size();
        UpdateContentDownloader withPicture(0);
        // Taken before the start, while the picture is still the built-in one, to compare with
        // after the oversized one was dropped.
        const QSize builtIn = withPicture.Picture().size();
        withPicture.start();
        ASSERT_TRUE(withPicture.wait(30000));
        EXPECT_FALSE(withPicture.Picture().isNull());
        EXPECT_EQ(withPicture.Picture().size(), builtIn);
        ASSERT_TRUE(WaitUntil([&] { return m_Web->Sent("/huge.png").size() > pictures; }, 20000));
        EXPECT_TRUE(m_Web->Sent("/huge.png").last().endsWith(" cut")) << m_Web->Sent("/huge.png").last().toStdString();
    }
}

TEST_F(UpdateCheck, DeInitInterruptsASilentDownload)
{
    MainWindow* w = Window();
    w->Init();
    m_Web->Silent(kContent);
    SettingsManager::PropBag()->UpdateState = 2;
    w->CheckForUpdate();
    ASSERT_NE(w->RunningUpdateDownloader(), nullptr);
    // The request must have reached the server, or DeInit() might stop a download that had not
    // begun to wait.
    ASSERT_TRUE(m_Web->WaitForRequests(1));
    QElapsedTimer timer;
    timer.start();
    w->DeInit();
    // DeInit() leaves the downloader object in place but must have ended its thread: destroying a
    // QThread that is still running aborts the program.
    EXPECT_TRUE(w->RunningUpdateDownloader()->isFinished());
    EXPECT_LT(timer.elapsed(), 5000);
}

TEST_F(Tour, FirstDownloadShowsTheInboxTipOnceActive)
{
    MainWindow* w = Window();
    w->Init();
    // The first tick works off the raise request of the program's own command line.
    w->ValidateCommandQueues();
    SettingsManager::PropBag()->ProductTourMainStep = 0;
    // A download in the list makes the inbox tip, Id 2, come before the getting-started tip, Id 1.
    AddSlot(SV::Download, 42, SV::RECEIVING, {"a.txt"});
    w->hide();
    // The hidden window gets no tip, and the request is not remembered: the trigger has to be
    // called again once the window is active.
    w->ProductTourTriger(nullptr);
    EXPECT_FALSE(w->GuideTipWidget()->isVisible());
    Activate(w);
    w->ProductTourTriger(nullptr);
    ASSERT_TRUE(w->GuideTipWidget()->isVisible());
    EXPECT_EQ(w->GuideTipWidget()->Id(), 2);
    // A page change only hides it; it is not counted as closed.
    w->SwitchTab(1);
    EXPECT_FALSE(w->GuideTipWidget()->isVisible());
    EXPECT_EQ(SettingsManager::PropBag()->ProductTourMainStep, 0);
    w->ProductTourTriger(nullptr);
    EXPECT_TRUE(w->GuideTipWidget()->isVisible());
    // Closing the tip itself counts, and the step takes its Id. The page change above left the
    // step at 0, which is why the same tip could come back.
    w->GuideTipWidget()->close();
    EXPECT_EQ(SettingsManager::PropBag()->ProductTourMainStep, 2);
    // Then the getting-started tip at the share button.
    w->ProductTourTriger(nullptr);
    ASSERT_TRUE(w->GuideTipWidget()->isVisible());
    EXPECT_EQ(w->GuideTipWidget()->Id(), 1);
    w->DeInit();
}

TEST_F(Tour, ClosingTipOneSavesOnce)
{
    MainWindow* w = Window();
    SettingsManager::PropBag()->ProductTourMainStep = 0;
    const QString file = QSettings().fileName();
    // With the settings file gone, its return shows that closing the tip wrote the settings.
    QFile::remove(file);
    w->on_ProductTourTip_Closed(1);
    EXPECT_EQ(SettingsManager::PropBag()->ProductTourMainStep, 1);
    ASSERT_TRUE(QFile::exists(file));
    // Removed once more: the step is already 1, so closing the same tip again has nothing new to
    // save and the file must stay away.
    QFile::remove(file);
    w->on_ProductTourTip_Closed(1);
    EXPECT_FALSE(QFile::exists(file));
}

TEST_F(Preferences, NewFolderWithExactlyTheNeededSpaceIsRefused)
{
    MainWindow* w = Window();
    TransferSlot* slot = AddSlot(SV::Download, 42, SV::RECEIVING, {"a.txt"});
    slot->TransferredSize = 5000;
    const QString target = TestEnvironment::Root() + "/Elsewhere";
    QDir().mkpath(target);
    // Exactly what the 5000 received bytes and the reserve need together. Equality is refused,
    // just as the disk guard pauses downloads at exactly MinFreeSpace.
    s_Free = 5000 + MainWindow::MinFreeSpace;
    ModalAnswerer answerer;
    bool edited = false;
    // The preferences open; the folder is changed and accepted; the space
    // message follows; Cancel there ends it.
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        // The cast gives null for other modal widgets such as the space message, so the poll
        // leaves those to the answerer.
        auto* dialog = qobject_cast<SettingsDialog*>(QApplication::activeModalWidget());
        if (!dialog || edited)
            return;
        // Set before accept(), since the poll may fire again while the space message is open.
        edited = true;
        dialog->lineEditDownloadsFolder->setText(target);
        dialog->accept();
    });
    poll.start(20);
    answerer.Click("Cancel");
    // Opened, not waited in: the rest follows the user's answers.
    w->OpenSettingsDialog(0, QString());
    ASSERT_TRUE(answerer.WaitAnswered(1, 30000));
    EXPECT_TRUE(edited);
    ASSERT_EQ(answerer.Boxes().size(), 1);
    EXPECT_TRUE(answerer.Boxes()[0].texts.join(" ").contains("\"" + target + "\" does not have sufficient disk space"));
    // Cancelling the message keeps the old folder, although the dialog itself was accepted with
    // the new one.
    EXPECT_EQ(SettingsManager::DownloadFolder(), m_Downloads);
    // Paused for the move and resumed again.
    EXPECT_EQ(slot->PauseReason, SV::NoPauseReason);
}

TEST_F(Preferences, MissingDownloadFolderWarnsAndReopensThePreferencesUntilUsable)
{
    MainWindow* w = Window();
    // The configured folder is gone before Init(), which is what brings up the warning.
    SV::DeleteDir(m_Downloads);
    const QString fresh = TestEnvironment::Root() + "/Fresh";
    QDir().mkpath(fresh);
    int opened = 0;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* dialog = qobject_cast<SettingsDialog*>(QApplication::activeModalWidget());
        // The mark sits on the dialog object, so each dialog is handled once while a newly opened
        // one is still picked up.
        if (!dialog || dialog->property("seen").toBool())
            return;
        dialog->setProperty("seen", true);
        ++opened;
        // The first time the user cancels; the second time picks a folder.
        if (opened == 1) {
            dialog->reject();
        } else {
            dialog->lineEditDownloadsFolder->setText(fresh);
            dialog->accept();
        }
    });
    poll.start(20);
    ModalAnswerer answerer;
    // One OK for each warning: after the cancelled dialog the folder is still missing, so the
    // warning appears a second time.
    answerer.Click("OK");
    answerer.Click("OK");
    // Both rounds of warning and preferences run inside this call, so the poll and the answers
    // have to be ready before it.
    w->Init();
    EXPECT_EQ(opened, 2);
    EXPECT_EQ(answerer.Boxes().size(), 2);
    EXPECT_TRUE(answerer.Boxes()[0].texts.join(" ").contains("Your designated downloads folder is unavailable."));
    EXPECT_EQ(SettingsManager::DownloadFolder(), fresh);
    EXPECT_TRUE(w->IsInitialized());
    w->DeInit();
}
