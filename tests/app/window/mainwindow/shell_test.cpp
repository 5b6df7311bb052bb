// The main window's form, its start and stop, the connection display, the
// wait animation, the exit questions and the developer toggle.
#include <QApplication>
#include <QLabel>
#include <QStackedWidget>
#include <QTabBar>
#include <QTest>
#include <QToolButton>
#include <algorithm>
#include <filesystem>

#include "cfake.h"
#include "goldenencoder.h"
#include <QJsonArray>
#include <QJsonObject>
#include <QDir>
#include "customframeplugin.h"
#include "guidetip.h"
#include "historyentrymanager.h"
#include "inboxentrymanager.h"
#include "inboxform.h"
#include "machelper.h"
#include "mainwindowkit.h"
#include "modalanswerer.h"
#include "notificationmanager.h"
#include "serviceutils.h"
#include "settingsmanager.h"
#include "sharelinkmanager.h"
#include "sharesform.h"
#include "syncform.h"
#include "testclock.h"
#include "transfersform.h"
#include "transferslot.h"
#include "transferslotmanager.h"
#include "transferswindow.h"
#include "tranafermanager.h"
#include "ui_mainwindow.h"
#include "usercontactmanager.h"
#include "usersform.h"
#include "windowcaptionform.h"

using Shell = MainWindowTest;

// The window is built without PreInit, so the checks up to the last three lines see what
// construction alone leaves. The PreInit call at the end then shows the one change tested here,
// the current tab.
TEST_F(Shell, FormNamesClassesAndSizes)
{
    MainWindow* w = Window(false);
    Ui::MainWindow* ui = w->Form();
    EXPECT_EQ(w->objectName(), "MainWindow");
    EXPECT_EQ(w->windowTitle(), "Drovana");
    EXPECT_EQ(w->size(), QSize(950, 450));
    EXPECT_EQ(w->minimumHeight(), 265);
    EXPECT_TRUE(w->windowFlags() & Qt::FramelessWindowHint);
    // Equal minimum and maximum widths fix the contact list at 244 pixels whatever the window's
    // width; the share button's size is pinned the same way.
    EXPECT_EQ(ui->ContactsView->minimumWidth(), 244);
    EXPECT_EQ(ui->ContactsView->maximumWidth(), 244);
    EXPECT_EQ(ui->ContactsView->objectName(), "ContactsView");
    EXPECT_EQ(ui->toolButtonShareFiles->text(), "Share Files");
    EXPECT_EQ(ui->toolButtonShareFiles->minimumSize(), QSize(159, 32));
    EXPECT_EQ(ui->toolButtonShareFiles->maximumSize(), QSize(159, 32));
    EXPECT_EQ(ui->labelConnectionState->text(), "Disconnected");
    EXPECT_EQ(ui->toolButtonTransfers->text(), "Transfer Log");
    EXPECT_EQ(ui->Caption->height(), 29);
    EXPECT_EQ(ui->tabWidget->tabText(0), "Share");
    EXPECT_EQ(ui->tabWidget->tabText(1), "Inbox");
    // The tabs sit in the caption; badge and spacer beside "Inbox".
    EXPECT_EQ(ui->tabWidget->parentWidget(), ui->Caption->ContainerWidget());
    // The window is not shown in this test, so isVisible() would be false for its children in any
    // case. isHidden() tells a widget that was hidden itself from one that merely waits for its
    // parent.
    EXPECT_TRUE(ui->Caption->Title()->isHidden());
    EXPECT_EQ(ui->tabWidget->tabBar()->tabButton(1, QTabBar::RightSide), ui->labelInboxBadge);
    EXPECT_EQ(ui->tabWidget->tabBar()->tabButton(1, QTabBar::LeftSide), ui->labelTabSpacer);
    // The page order matters beyond this test: tab 0 goes with page 0 and tab 1 with page 1, so
    // moving a page would show the wrong form. The cast gives null when a page is not of the
    // expected class.
    EXPECT_NE(qobject_cast<SharesForm*>(ui->stackedWidget->widget(0)), nullptr);
    EXPECT_NE(qobject_cast<InboxForm*>(ui->stackedWidget->widget(1)), nullptr);
    EXPECT_NE(qobject_cast<SyncForm*>(ui->stackedWidget->widget(2)), nullptr);
    // The form leaves the Inbox tab current over the shares page.
    EXPECT_EQ(ui->tabWidget->currentIndex(), 1);
    EXPECT_EQ(ui->stackedWidget->currentIndex(), 0);
    // Only the share button shows until something waits.
    EXPECT_TRUE(ui->labelWait->isHidden());
    EXPECT_FALSE(ui->toolButtonShareFiles->isHidden());
    EXPECT_EQ(ui->actionExit->shortcut(), QKeySequence("Ctrl+Q"));

    // SetUp cleared the settings, so there is no tab of an earlier case to return to: the current
    // tab goes from 1 to 0 and now agrees with the page.
    w->PreInit();
    EXPECT_EQ(ui->tabWidget->currentIndex(), 0);
    EXPECT_EQ(ui->stackedWidget->currentIndex(), 0);
}

// Sends the real key sequence through the window, so the action's shortcut and its connection are
// both exercised, then looks at the Quitting flag and at the statistics request that follows.
TEST_F(Shell, CtrlQReachesTheExitSlot)
{
    MainWindow* w = Window();
    w->show();
    w->activateWindow();
    // A window shortcut fires just in the active window. Without this wait the key could be sent
    // too early and the test would fail for a reason that has nothing to do with the exit.
    ASSERT_TRUE(QTest::qWaitForWindowActive(w));
    // Drops what start-up sent, so that the wait and the count below concern the key press alone.
    m_Web->ClearRequests();
    QTest::keySequence(w, QKeySequence("Ctrl+Q"));
    EXPECT_TRUE(SettingsManager::PropBag()->Quitting);
    EXPECT_TRUE(m_Web->WaitForRequests(1));
    EXPECT_EQ(RequestsWith("/stats/btn.php").size(), 1);
    // value(0) gives an empty string when no line matched, so a missing request fails the check
    // instead of reading past the end of the list.
    EXPECT_TRUE(RequestsWith("/stats/btn.php").value(0).contains("=10"));
}

TEST_F(Shell, PreInitLoadsTheModelsAndStartsTheLibraryAfterConnecting)
{
    // Both settings have to be in place before Window(), because PreInit is what applies them; set
    // afterwards they would leave the window on its defaults.
    SettingsManager::PropBag()->LastMainTab = 1;
    SettingsManager::PropBag()->LastWindowGeometry = QRect(40, 50, 900, 400);
    MainWindow* w = Window();
    const std::vector<std::string> calls = cfake::Calls();
    // Gives the position of the first recorded call that begins with the prefix, or -1 when there
    // is none. A prefix is enough because calls are recorded with their argument list, as in
    // "SVSDeinit()".
    auto at = [&](const std::string& prefix) {
        for (size_t i = 0; i < calls.size(); ++i)
            if (calls[i].rfind(prefix, 0) == 0)
                return int(i);
        return -1;
    };
    ASSERT_GE(at("SVSInit"), 0);
    EXPECT_LT(at("SVSSetDownloadPackageCompletedCallback"), at("SVSInit"));
    EXPECT_EQ(w->Form()->tabWidget->currentIndex(), 1);
    EXPECT_EQ(w->Form()->stackedWidget->currentIndex(), 1);
    EXPECT_EQ(w->geometry(), QRect(40, 50, 900, 400));
    // The bridge reaches the window: a contact card it reports is taken in.
    const QUuid bo = QUuid::createUuid();
    // The message is a kind, a bar, then key=value pairs joined by "&". No event loop runs before
    // the next check, so the contact must be stored by the time the emit returns.
    emit TransferManager::Instance()->UserMessageRecieved(
        bo, "CONTACT|ID=" + bo.toString() + "&Name=Bo&Email=bo@example.org");
    EXPECT_NE(UserContactManager::Container()->GetContact(bo), nullptr);
    // Init starts nothing while the settings are complete but PreInit ran.
    EXPECT_FALSE(w->IsInitialized());
    w->Init();
    EXPECT_TRUE(w->IsInitialized());
    EXPECT_TRUE(w->TrayIcon()->isVisible());
}

// Judges the order of writing by the files' modification times: the list below is the expected
// order, and no file may be older than the one before it.
TEST_F(Shell, DeInitWritesEveryFileInOrderBeforeStoppingTheLibrary)
{
    MainWindow* w = Window();
    w->Init();
    TransferSlot* up = AddSlot(SV::Upload, 41, SV::SENDING, {"u.txt"});
    TransferSlot* down = AddSlot(SV::Download, 42, SV::RECEIVING, {"d.txt"});
    // AddSlot has already saved both slots. Marking them as changed gives DeInit something to
    // write for them, so their times can come from the shutdown.
    up->Dirty = down->Dirty = true;
    NotificationManager::ShowNotification(QRect(), Notification::Information, "kept", 0);
    // Forgets the calls made while starting, so the list read after DeInit holds what the shutdown
    // did.
    cfake::ClearCalls();
    w->DeInit();
    EXPECT_FALSE(w->IsInitialized());
    const QString data = SettingsManager::DataLocation();
    const QStringList files = {TransferSlotManager::UploadsContainer()->TransferSlotFilePath(up),
                               TransferSlotManager::DownloadsContainer()->TransferSlotFilePath(down),
                               UserContactManager::Container()->FileName, HistoryEntryManager::Container()->FilePath,
                               NotificationManager::_PropBag->FileName()};
    // The earliest possible time, so the first file passes whatever its own time is.
    auto last = std::filesystem::file_time_type::min();
    for (const QString& file : files) {
        // Must stop the test here: last_write_time throws for a file that does not exist.
        ASSERT_TRUE(QFile::exists(file)) << file.toStdString();
        const auto time = std::filesystem::last_write_time(file.toStdString());
        // Equal times are accepted, since two quick writes can fall within one step of the file
        // system's clock.
        EXPECT_LE(last, time) << file.toStdString();
        last = time;
    }
    const std::vector<std::string> calls = cfake::Calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_NE(std::find(calls.begin(), calls.end(), "SVSDeinit()"), calls.end());
    EXPECT_FALSE(w->isVisible());
    EXPECT_FALSE(w->TrayIcon()->isVisible());
}

// The system's clock set back an hour: the tray's tip still follows the
// transfers at once.
TEST_F(Shell, TheTrayTipFollowsTheTransfersAfterTheClockIsSetBack)
{
    MainWindow* w = Window();
    AddSlot(SV::Upload, 41, SV::SENDING, {"u.txt"});
    // The first tip has to be up before the clock moves, so that a time remembered from that
    // update then lies in the future.
    ASSERT_TRUE(PassUntil([&] { return w->TrayIcon()->toolTip() == "Drovana - Sending: 1, Receiving: 0"; }));
    // One hour back is far more than PassUntil makes up: 40 passes of 250 ms are 10 seconds. A tip
    // that waited for the clock to reach its last update again would miss the whole loop.
    TestClock::Jump(TestClock::Now() - 3600 * 1000);
    AddSlot(SV::Download, 42, SV::RECEIVING, {"a.txt"});
    EXPECT_TRUE(PassUntil([&] { return w->TrayIcon()->toolTip() == "Drovana - Sending: 1, Receiving: 1"; }))
        << w->TrayIcon()->toolTip().toStdString();
}

TEST_F(Shell, ConnectionStatesReportOnceAndShowTransferring)
{
    MainWindow* w = Window();
    m_Web->ClearRequests();
    cfake::SetResult("SVSGetConnectionState", 1);
    w->on_GUITimer_timeout();
    EXPECT_EQ(w->Form()->labelConnectionState->text(), SV::ConnectionStateToString(SV::Connecting));
    EXPECT_EQ(w->TrayIcon()->property("iconName").toString(), ":/TrayIcon/Connecting");
    cfake::SetResult("SVSGetConnectionState", 3);
    w->on_GUITimer_timeout();
    EXPECT_EQ(w->Form()->labelConnectionState->text(), SV::ConnectionStateToString(SV::Connected));
    EXPECT_EQ(w->TrayIcon()->property("iconName").toString(), ":/TrayIcon/Connected");

    AddSlot(SV::Upload, 41, SV::SENDING, {"u.txt"});
    AddSlot(SV::Download, 42, SV::RECEIVING, {"a.txt"});
    AddSlot(SV::Download, 43, SV::RECEIVING, {"b.txt"});
    // The tip shows that the supervision has counted the three slots; the timer slot called next
    // can then show "Transferring" although the library still reports state 3.
    ASSERT_TRUE(PassUntil([&] {
        return w->TrayIcon()->toolTip() == "Drovana - Sending: 1, Receiving: 2";
    }));
    w->on_GUITimer_timeout();
    EXPECT_EQ(w->Form()->labelConnectionState->text(), "Transferring");
    EXPECT_EQ(w->TrayIcon()->property("iconName").toString(), ":/TrayIcon/ConnectedActive");

    // The connection states among the client statistics (start-up's 10 may
    // arrive late): 1, then 3, and nothing for the transfers.
    const QString id = ServiceUtils::GetStatisticsUID(SettingsManager::MyGUID());
    QStringList states;
    // Starts from an empty list on each call, because RequestsWith returns the whole log again.
    // The filter must drop 10 and 11 here: both contain "si=1" and would pass for the state 1
    // looked for below.
    auto collect = [&] {
        states.clear();
        for (const QString& line : RequestsWith("/stats/status.php?d=" + id + "&si="))
            if (!line.contains("si=10") && !line.contains("si=11"))
                states << line;
        return states.size() >= 2;
    };
    ASSERT_TRUE(WaitUntil(collect));
    // The condition cannot hold, so this waits out its full limit and its result is ignored. It
    // gives a surplus report time to arrive; without it a third one could come after the count.
    WaitUntil([] { return false; }, 300);
    collect();
    // Each goes out on its own connection, so they may arrive in any order.
    ASSERT_EQ(states.size(), 2);
    // The lines share their text up to the state's digit, so sorting puts 1 before 3.
    std::sort(states.begin(), states.end());
    EXPECT_TRUE(states[0].contains("si=1")) << states[0].toStdString();
    EXPECT_TRUE(states[1].contains("si=3")) << states[1].toStdString();

    // Closing hides the window; the transfers go on and the icon stays active.
    w->show();
    w->on_Caption_CloseButtonClicked();
    EXPECT_FALSE(w->isVisible());
    EXPECT_EQ(w->TrayIcon()->property("iconName").toString(), ":/TrayIcon/ConnectedActive");
}

TEST_F(Shell, WaitFramesAdvanceEveryTickAndAreNeverReset)
{
    MainWindow* w = Window(false);
    w->InitWaitState(true);
    EXPECT_FALSE(w->Form()->labelWait->isHidden());
    EXPECT_TRUE(w->Form()->toolButtonShareFiles->isHidden());
    QList<int> seen;
    // Six ticks over five frames show the wrap: the index starts at 0, runs 1, 2, 3, 4, returns to
    // 0 and reaches 1 again.
    for (int i = 0; i < 6; ++i) {
        w->on_WaitTimer_timeout();
        seen << w->CurrentWaitIndex();
    }
    EXPECT_EQ(seen, QList<int>({1, 2, 3, 4, 0, 1}));
    w->InitWaitState(false);
    EXPECT_TRUE(w->Form()->labelWait->isHidden());
    // Stopping left the index at 1. Starting again keeps it, so the next tick gives 2; a reset to
    // 0 would give 1.
    w->InitWaitState(true);
    w->on_WaitTimer_timeout();
    EXPECT_EQ(w->CurrentWaitIndex(), 2);
}

// One row of the exit table: the state before Exit(), the buttons to press, and what must be true
// afterwards.
struct ExitCase
{
    // Becomes part of the test's name, so it must be unique in the table and made of letters,
    // digits or underscores.
    const char* name;
    bool transfers;
    bool quitting;
    bool loadOnStartup;
    // Button texts in the order in which the boxes come up.
    QStringList answers;
    int boxes;
    bool quits;
    // Whether the answers switch loading on startup on. It stays false in the row where the
    // setting was on already, since nothing changes there.
    bool loginItem;
};

class ExitQuestions : public MainWindowTest, public ::testing::WithParamInterface<ExitCase>
{
};

TEST_P(ExitQuestions, AskOnlyWhileTransfersRun)
{
    const ExitCase& c = GetParam();
    MainWindow* w = Window();
    SettingsManager::PropBag()->ShouldLoadOnStartup = c.loadOnStartup;
    SettingsManager::PropBag()->Quitting = c.quitting;
    if (c.transfers) {
        AddSlot(SV::Download, 42, SV::RECEIVING, {"a.txt"});
        // Waits until the supervision has carried the library's status into the slot; before that
        // the download would not yet count as being received.
        ASSERT_TRUE(PassUntil([] { return TransferSlotManager::DownloadsContainer()->TransferSlots.first()
                                              ->DisplayedStatus == SV::RECEIVING; }));
        w->ValidateTransfersList();
    }
    QFile::remove(MacHelper::LoginItemPath());
    // The answers are queued before Exit(), because a modal box holds up the call until someone
    // answers it.
    ModalAnswerer answerer;
    for (const QString& answer : c.answers)
        answerer.Click(answer);
    w->Exit();
    EXPECT_EQ(answerer.Boxes().size(), c.boxes);
    EXPECT_EQ(answerer.Unexpected(), 0);
    EXPECT_EQ(SettingsManager::PropBag()->Quitting, c.quits);
    // The guards follow the row's expected count, so a row without boxes does not index an empty
    // list.
    if (c.boxes > 0)
        EXPECT_TRUE(answerer.Boxes()[0].texts.join(" ").contains(
            "You have files being sent / received. Are you sure you want to close Drovana and exit?"));
    if (c.boxes > 1)
        EXPECT_TRUE(answerer.Boxes()[1].texts.join(" ").contains(
            "You have ongoing transfer(s). Would you like Drovana to start on next startup?"));
    // Expected on when it was on before or the answers turned it on: "YesThenYes" gives false or
    // true, "YesWithAutostartOn" true or false, and "YesThenNo" stays off.
    EXPECT_EQ(SettingsManager::PropBag()->ShouldLoadOnStartup, c.loadOnStartup || c.loginItem);
}

// The second question depends on the first: "No" ends it after one box, and "YesWithAutostartOn"
// also sees one box, as the startup setting is on already. "AlreadyQuitting" has a running
// transfer and still gets no question.
INSTANTIATE_TEST_SUITE_P(
    Shell, ExitQuestions,
    ::testing::Values(ExitCase{"NoTransfers", false, false, false, {}, 0, true, false},
                      ExitCase{"No", true, false, false, {"No"}, 1, false, false},
                      ExitCase{"YesThenYes", true, false, false, {"Yes", "Yes"}, 2, true, true},
                      ExitCase{"YesThenNo", true, false, false, {"Yes", "No"}, 2, true, false},
                      ExitCase{"YesWithAutostartOn", true, false, true, {"Yes"}, 1, true, false},
                      ExitCase{"AlreadyQuitting", true, true, false, {}, 0, true, false}),
    [](const ::testing::TestParamInfo<ExitCase>& info) { return std::string(info.param.name); });

TEST_F(Shell, ShiftCtrlAltOnTheTransfersButtonTogglesDebugMode)
{
    MainWindow* w = Window();
    const bool before = SettingsManager::PropBag()->DebugMode;
    // With the three modifiers held, the click flips the flag and leaves the transfers window
    // closed; the plain click further down opens it.
    QTest::mouseClick(w->Form()->toolButtonTransfers, Qt::LeftButton,
                      Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier);
    EXPECT_NE(SettingsManager::PropBag()->DebugMode, before);
    EXPECT_FALSE(w->TransfersWnd()->isVisible());
    QTest::mouseClick(w->Form()->toolButtonTransfers, Qt::LeftButton);
    EXPECT_TRUE(w->TransfersWnd()->isVisible());
    w->TransfersWnd()->hide();
}

TEST_F(Shell, MaximiseDropsTheShadowAndRestoreBringsItBack)
{
    MainWindow* w = Window(false);
    // Kept from before maximising, so the last check demands the very same style sheet back and
    // not just some shadow.
    const QString shadow = w->Form()->frameShadow->styleSheet();
    w->show();
    w->DoMaximizeRestore();
    EXPECT_TRUE(w->Form()->Caption->MaximizeButton()->isHidden());
    EXPECT_FALSE(w->Form()->Caption->RestoreButton()->isHidden());
    EXPECT_TRUE(w->Form()->frameShadow->styleSheet().isEmpty());
    w->DoMaximizeRestore();
    EXPECT_FALSE(w->Form()->Caption->MaximizeButton()->isHidden());
    EXPECT_EQ(w->Form()->frameShadow->styleSheet(), shadow);
}

// Writes one stored download and one stored inbox entry by hand, then lets PreInit load them and
// follows them to the lists and the inbox page.
TEST_F(Shell, PreInitShowsAStoredDataSetOnItsPages)
{
    const QUuid download("{6f1c2a3b-4d5e-4f60-8172-a3b4c5d6e7f8}");
    const QUuid received("{0a1b2c3d-4e5f-4061-8273-94a5b6c7d8e9}");
    const QUuid peer("{fedcba98-7654-4321-8fed-cba987654321}");
    // The times are milliseconds since 1970: 1699999999123 falls on 14 November 2023 in UTC, the
    // day used in the entry's folder name below.
    const QJsonObject slot{{"format", "transferslot"},      {"created", 1699999999123.0},
                           {"type", 1},                     {"transfer", download.toString()},
                           {"share", QUuid::createUuid().toString()},
                           {"url", "http://example.org/fl.php?ID=abc"},
                           {"peer", peer.toString()},       {"peer_name", "Ann"},
                           {"peer_address", "ann@example.org"},
                           {"message", ""},                 {"pending", false},
                           {"reserved_flag", false},        {"pause_reason", 0},
                           {"folder", ""},
                           {"files", QJsonArray{QJsonObject{{"uid", QUuid::createUuid().toString()},
                                                            {"name", "a.txt"},
                                                            {"size", 12}}}}};
    const QString entryFolder = m_Downloads + "/2023-11-14_from_Ann/";
    QDir().mkpath(entryFolder);
    const QJsonObject entry{{"format", "inboxentry"},     {"created", 1699999999500.0},
                            {"transfer_created", 1699999999000.0},
                            {"transfer", received.toString()},
                            {"share", QUuid::createUuid().toString()},
                            {"url", "http://example.org/fl.php?ID=def"},
                            {"peer", peer.toString()},    {"peer_name", "Ann"},
                            {"peer_address", "ann@example.org"},
                            {"message", "Hi"},            {"pending", true},
                            {"reserved_flag", false},     {"folder", entryFolder},
                            {"files", QJsonArray{QJsonObject{{"uid", QUuid::createUuid().toString()},
                                                             {"name", "b.txt"},
                                                             {"size", 4},
                                                             {"moved", 0}}}}};
    const QString downloads = TransferSlotManager::DownloadsContainer()->Directory;
    const QString inbox = InboxEntryManager::Container()->Folder;
    QDir().mkpath(downloads);
    QDir().mkpath(inbox);
    // Both files must exist before Window(), since PreInit does the loading. Each is named after
    // its transfer's id, braces included, with an ending of its own for downloads and for inbox
    // entries.
    ASSERT_TRUE(WriteAll(downloads + "/" + download.toString() + ".dt.dat", GoldenBytes(slot)));
    ASSERT_TRUE(WriteAll(inbox + "/" + received.toString() + ".ib.dat", GoldenBytes(entry)));
    MainWindow* w = Window();
    // Asserted, not expected, because first() on an empty list is invalid; the item count below
    // guards topLevelItem(0) in the same way.
    ASSERT_EQ(TransferSlotManager::DownloadsContainer()->TransferSlots.size(), 1);
    EXPECT_EQ(TransferSlotManager::DownloadsContainer()->TransferSlots.first()->TransferUID, download);
    ASSERT_EQ(w->Inbox()->ui.treeWidget->topLevelItemCount(), 1);
    InboxEntry* shown = w->Inbox()->GetItemInboxEntry(w->Inbox()->ui.treeWidget->topLevelItem(0));
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown->TransferUID, received);
    EXPECT_TRUE(shown->PendingApproval);
    // The inbox heading names what is on its way.
    w->ValidateTransfersList();
    // Two files are stored, a.txt in the download and b.txt in the inbox entry. A heading that
    // counted both would speak of 2 files.
    EXPECT_TRUE(w->Inbox()->ui.labelTitle->text().contains("<b style='color:#008efc;'>1 file</b>"));
    EXPECT_TRUE(w->Inbox()->ui.labelTitle->text().contains("1 sender"));
}

TEST_F(Shell, RelocationAsksFirstAndNamesWhatFailed)
{
    MainWindow* w = Window();
    TransferSlot* moved = AddSlot(SV::Download, 42, SV::RECEIVING, {"a.txt"});
    TransferSlot* failing = AddSlot(SV::Download, 43, SV::RECEIVING, {"b.txt"});
    // Both slots need their library id first, as relocation goes through the library, which is
    // called once for each of them.
    ASSERT_TRUE(PassUntil([&] { return moved->NativeID && failing->NativeID; }));
    ModalAnswerer answerer;
    answerer.Click("No");
    EXPECT_FALSE(w->RelocateDownloads());
    ASSERT_EQ(answerer.Boxes().size(), 1);
    EXPECT_TRUE(answerer.Boxes()[0].texts.join(" ").contains("Do you wish to continue?"));
    EXPECT_TRUE(cfake::CallsOf("SVSRelocate").empty());

    // The 0 makes the library's relocation fail for both downloads, so a.txt too must be named in
    // the closing message.
    cfake::SetResult("SVSRelocateDownload", 0);
    answerer.Click("Yes");
    answerer.Click("Close");
    // True means that the user agreed and the relocation was carried through, not that it
    // succeeded: here it is returned although the files failed.
    EXPECT_TRUE(w->RelocateDownloads());
    // The answerer keeps its boxes from the first attempt: one refused question, one accepted
    // question and the closing message make 3, which puts the message at index 2.
    ASSERT_EQ(answerer.Boxes().size(), 3);
    EXPECT_EQ(cfake::CallsOf("SVSRelocate").size(), 2u);
    const QString ending = answerer.Boxes()[2].texts.join(" ");
    EXPECT_FALSE(ending.contains("successfully")) << ending.toStdString();
    EXPECT_TRUE(ending.contains("a.txt")) << ending.toStdString();
}
