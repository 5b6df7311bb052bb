// The main window's sending side against the fake library and the web
// stand-in: shares from paths, their links, stopping shares, the share menu
// and the uploads to contacts and to receivers who ask.
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QMenu>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>

#include "cfake.h"
#include "commandintake.h"
#include "dmessagebox.h"
#include "fulldisk.h"
#include "heldlinks.h"
#include "notificationmanager.h"
#include "ctreewidget.h"
#include "mailcompose.h"
#include "sharesform.h"
#include "sv.h"
#include "urlcapture.h"
#include "historyentry.h"
#include "historyentrymanager.h"
#include "inboxentry.h"
#include "inboxentrymanager.h"
#include "inboxform.h"
#include "mainwindowkit.h"
#include "modalanswerer.h"
#include "nativemethods.h"
#include "qtprinters.h"
#include "serviceutils.h"
#include "settingsmanager.h"
#include "sharefiles.h"
#include "sharelink.h"
#include "sharelinkmanager.h"
#include "tranafermanager.h"
#include "transferlink.h"
#include "transferslot.h"
#include "waituntil.h"
#include "transferslotmanager.h"
#include "ui_mainwindow.h"
#include "usercontact.h"
#include "usercontactmanager.h"
#include "testenvironment.h"

namespace {

class WindowSharing : public MainWindowTest
{
protected:
    QString File(const QString& relative, const QByteArray& content = "data")
    {
        const QString path = TestEnvironment::Root() + "/files/" + relative;
        QDir().mkpath(QFileInfo(path).absolutePath());
        WriteAll(path, content);
        return path;
    }
    QList<ShareLink*> Shares() const { return ShareLinkManager::Container()->ShareLinks; }
    UserContact* Contact(const QString& name)
    {
        return UserContactManager::Container()->CollectContact(QUuid::createUuid(), name, name + "@example.org", 2);
    }
};

// The link of a transfer request from that user for that share, as the
// library hands it to the window.
QString TransferRequest(const QUuid& from, const QUuid& shareUid)
{
    TransferLink link(from, "Rae", "rae@example.org", QString(), QString());
    link.ShareUID = shareUid;
    TLSetShareUID(link.Handle, NativeMethods::Bytes(shareUid));
    char text[SVS_TEXT_BUFFER_SIZE] = {0};
    TLToString(link.Handle, text);
    return QString::fromUtf8(text);
}

}  // namespace

TEST_F(WindowSharing, ShareFromPathsPutsTheLinkOnTheClipboard)
{
    Window();
    m_Web->Reply("/linker.php", 200, "abc");
    ModalAnswerer answerer;
    answerer.Escape();  // the share-created dialog
    ShareLink* share =
        m_Window->ProcessShareFilesAction({File("x/a.txt"), File("y/A.TXT"), File("z/a.txt")}, nullptr);
    ASSERT_NE(share, nullptr);
    // The dialog only tells: the share's work has ended before it is answered.
    ASSERT_TRUE(answerer.WaitAnswered(1));
    ASSERT_EQ(share->Files.size(), 3);
    EXPECT_EQ(share->Files[0]->ShareName, "a.txt");
    EXPECT_EQ(share->Files[1]->ShareName, "A(1).TXT");
    EXPECT_EQ(share->Files[2]->ShareName, "a(2).txt");
    const QString link = "http://" + m_Web->HostPort() + "/fl.php?ID=abc";
    EXPECT_EQ(QApplication::clipboard()->text(), link);
    EXPECT_EQ(Shares(), QList<ShareLink*>{share});
    ASSERT_EQ(answerer.Boxes().size(), 1);
    EXPECT_TRUE(answerer.AllTexts().contains("The files ")) << answerer.AllTexts().toStdString();
    EXPECT_TRUE(answerer.AllTexts().contains(link));
    EXPECT_TRUE(QFile::exists(File("x/a.txt")));
    // The report goes out on its own connection, a moment after the share.
    EXPECT_TRUE(WaitUntil([&] { return !RequestsWith("/sibling.php").isEmpty(); }, 15000))
        << "the first share action is reported";

    // A dead link service: the share keeps only its offline link; later
    // shares are counted, not reported.
    m_Web->Reply("/linker.php", 500, "");
    answerer.Escape();
    ShareLink* offline = m_Window->ProcessShareFilesAction({File("b.txt")}, nullptr);
    ASSERT_NE(offline, nullptr);
    EXPECT_TRUE(offline->OnlineLink.isEmpty());
    EXPECT_EQ(QApplication::clipboard()->text(), offline->URL());
    EXPECT_TRUE(offline->URL().startsWith("http://" + m_Web->HostPort() + "/fl.php?"));
    ASSERT_TRUE(answerer.WaitAnswered(2));
    EXPECT_TRUE(answerer.AllTexts().contains("The file ")) << "one file: the singular text";
    QTest::qWait(300);
    EXPECT_EQ(RequestsWith("/sibling.php").size(), 1);
    EXPECT_EQ(SettingsManager::ShareActionsCount(), 2u);
}

TEST_F(WindowSharing, EmptyFolderIsNotShared)
{
    Window();
    const QString empty = TestEnvironment::Root() + "/files/empty";
    QDir().mkpath(empty);
    ModalAnswerer answerer;
    answerer.Escape();
    EXPECT_EQ(m_Window->ProcessShareFilesAction({empty}, nullptr), nullptr);
    // Told, not waited in: the box is answered after the share step ended.
    EXPECT_TRUE(answerer.Boxes().isEmpty());
    ASSERT_TRUE(answerer.WaitAnswered(1, 30000));
    EXPECT_TRUE(answerer.AllTexts().contains("Sorry, you can not share empty folders."));
    EXPECT_TRUE(Shares().isEmpty());
}

// A walk of folders that takes longer than a moment (here its first events
// take over a second) shows a box with the files found so far; Escape, as
// Cancel, stops it and nothing is shared or said.
TEST_F(WindowSharing, ALongWalkShowsABoxThatStopsIt)
{
    Window();
    m_Web->Reply("/linker.php", 200, "abc");
    for (int i = 0; i < 40; ++i)
        File(QString("big/d%1/f%2.txt").arg(i % 4).arg(i));
    bool slow = false;
    QTimer::singleShot(0, [&] {
        QThread::msleep(1100);
        slow = true;
    });
    // Looks at every turn of the walk's events: the rest of a walk of 40
    // files takes less than a poll of the answerer below.
    QString walkText;
    QTimer escape;
    QObject::connect(&escape, &QTimer::timeout, [&] {
        auto* box = qobject_cast<DMessageBox*>(QApplication::activeModalWidget());
        if (box && box->text().contains("Looking for the files to share:")) {
            walkText = box->text();
            QTest::keyClick(box, Qt::Key_Escape);
        }
    });
    escape.start(0);
    ModalAnswerer answerer;  // any other box, should one come
    EXPECT_EQ(m_Window->ProcessShareFilesAction({TestEnvironment::Root() + "/files/big"}, nullptr), nullptr);
    EXPECT_TRUE(slow);
    EXPECT_FALSE(walkText.isEmpty()) << "no box for the walk";
    EXPECT_TRUE(answerer.Boxes().isEmpty()) << answerer.AllTexts().toStdString();
    EXPECT_TRUE(Shares().isEmpty());
    EXPECT_TRUE(RequestsWith("/linker.php").isEmpty());
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

namespace {

// Lets every walk go on, without the window's box (a busy machine could
// make a walk long enough for it, and an answer meant for another box would
// cancel it); `asked` is called at each of its questions.
struct LettingWatch : SV::ShareWalkWatch
{
    explicit LettingWatch(std::function<void()> asked) : asked(std::move(asked)) { SV::SetShareWalkWatch(this); }
    ~LettingWatch() override { SV::ForgetShareWalkWatch(this); }
    void WalkBegins() override {}
    bool WalkGoesOn(int) override
    {
        asked();
        return true;
    }
    void WalkEnds() override {}
    std::function<void()> asked;
};

}  // namespace

// An add-on's walk processes events. A share the user starts meanwhile is
// made and told, also when the add-on hangs up while the user's files are
// walked: one handed over by a second start waits for the add-on's walk to
// end rather than run inside it; one clicked inside it (during the add-on's
// link lookup) is the user's own, which the add-on's leaving does not stop.
TEST_F(WindowSharing, TheUsersShareOutlivesAnAddonThatHangsUpDuringItsWalk)
{
    Window();
    m_Web->Reply("/linker.php", 200, "mine");
    for (int i = 0; i < 50; ++i)
        File(QString("addon/d%1/f%2.txt").arg(i % 4).arg(i));
    File("mine/a.txt");
    File("mine/b.txt");
    const QString mine = TestEnvironment::Root() + "/files/mine";
    CommandIntake* queues = m_Window->CommandQueues();
    struct Case {
        const char* name;
        bool handedOver;
    };
    for (const Case& c : {Case{"handed over", true}, Case{"clicked", false}}) {
        SCOPED_TRACE(c.name);
        const int before = int(Shares().size());
        bool gone = false;
        bool started = false;     // the user's share is queued or clicked
        bool inUsersWork = false;
        int asksSinceStarted = 0;
        LettingWatch watch([&] {
            // The add-on hangs up while the user's files are walked inside
            // its walk, or else a few entries after the user's share began.
            if (inUsersWork || (started && ++asksSinceStarted == 3))
                gone = true;
        });
        bool addonWalking = true;
        QList<ShareLink*> addedDuringAddonsWalk;
        const QMetaObject::Connection added =
            QObject::connect(ShareLinkManager::Container(), &ShareLinkManager::ShareLinkAdded, [&](ShareLink* share) {
                if (addonWalking)
                    addedDuringAddonsWalk << share;
            });
        // A share whose link was already answered (another add-on's) is
        // stored at once, walk or not.
        ShareLink* answered = nullptr;
        // The window's command tick, which runs in every event loop.
        QTimer tick;
        QObject::connect(&tick, &QTimer::timeout, [&] {
            inUsersWork = true;
            queues->ValidateCommandQueues();
            inUsersWork = false;
        });
        tick.start(0);
        ModalAnswerer answerer;
        answerer.Escape();  // the share-created dialog
        QTimer::singleShot(0, [&] {
            started = true;
            if (c.handedOver) {
                queues->EnqueueFilesForShare({mine});
                answered = new ShareLink();
                answered->AddFile(QFileInfo(File("answered.txt")), "answered.txt");
                queues->EnqueueLinkForShare(answered);
            } else {
                inUsersWork = true;
                m_Window->ProcessShareFilesAction({mine}, nullptr);
                inUsersWork = false;
            }
        });
        bool addonsFiles = true;
        {
            const SV::ShareWalk addonsWalk([&] { return !gone; });
            QList<QFileInfo> files;
            QStringList names;
            addonsFiles = PrepareFileInfoList({TestEnvironment::Root() + "/files/addon"}, files, names);
        }
        addonWalking = false;
        EXPECT_TRUE(gone);
        EXPECT_FALSE(addonsFiles) << "the add-on's walk goes on after it hung up";
        const int made = before + (c.handedOver ? 2 : 1);
        EXPECT_TRUE(WaitUntil([&] { return Shares().size() >= made; }, 15000)) << "the user's share is not made";
        tick.stop();
        QObject::disconnect(added);
        EXPECT_EQ(Shares().size(), made);
        if (Shares().size() != made)
            continue;
        QStringList names;
        for (const ShareLinkFile* file : Shares().last()->Files)
            names << file->ShareName;
        names.sort();
        EXPECT_EQ(names, QStringList({"mine/a.txt", "mine/b.txt"}));
        EXPECT_EQ(Shares().last()->OnlineLink, "http://" + m_Web->HostPort() + "/fl.php?ID=mine");
        EXPECT_TRUE(WaitUntil([&] { return answerer.Boxes().size() == 1; }, 15000));
        EXPECT_TRUE(answerer.AllTexts().contains("were added to your shared files")) << answerer.AllTexts().toStdString();
        if (c.handedOver) {
            EXPECT_TRUE(Shares().contains(answered));
            EXPECT_EQ(addedDuringAddonsWalk, QList<ShareLink*>{answered})
                << "the handed-over share ran inside the add-on's walk, or the answered one waited for it";
        }
    }
}

// The dialog that tells a share's link only tells: work handed over while it
// is open goes on, not behind its click (nobody may be there to click, and
// a quit lost what waited).
TEST_F(WindowSharing, WorkHandedOverWhileAShareCreatedDialogIsOpenGoesOn)
{
    Window();
    m_Web->Reply("/linker.php", 200, "abc");
    // Should the first dialog be waited for, it is closed after a while and
    // the case fails rather than hangs.
    bool closedForTheCase = false;
    const auto closeDialogs = [&closedForTheCase] {
        closedForTheCase = true;
        while (QWidget* dialog = QApplication::activeModalWidget())
            dialog->close();
    };
    QTimer::singleShot(20000, closeDialogs);
    QTimer::singleShot(0, [&] { m_Window->CommandQueues()->EnqueueFileForShare(File("second.txt")); });
    ASSERT_NE(m_Window->ProcessShareFilesAction({File("first.txt")}, nullptr), nullptr);
    EXPECT_TRUE(WaitUntil([&] { return Shares().size() == 2; }, 25000));
    EXPECT_FALSE(closedForTheCase) << "the handed-over share waited for the first one's dialog";
    closeDialogs();
}

// Files handed over are held until their share is on disk, and shared once
// whatever ended the program between: before their pass, right after the
// share was stored and before the hold went (the start finds the share by
// its id), or after a share the full disk kept off it. The same list handed
// over twice is two shares.
TEST_F(WindowSharing, FilesHandedOverAreSharedOnceWhereverTheProgramEnded)
{
    GTEST_FLAG_SET(death_test_style, "fast");
    enum class End { BeforeTheirPass, CrashAfterTheShareWasStored, CrashWithTheShareKeptOffAFullDisk };
    struct Case {
        End end;
        int handedOver;
    };
    const QString sharesFolder = ShareLinkManager::Container()->Folder;
    const auto sharesOnDisk = [&] { return QDir(sharesFolder).entryList({"*.sl.dat"}, QDir::Files).size(); };
    for (const Case c : {Case{End::BeforeTheirPass, 1}, Case{End::CrashAfterTheShareWasStored, 1},
                         Case{End::CrashAfterTheShareWasStored, 2}, Case{End::CrashWithTheShareKeptOffAFullDisk, 1}}) {
        SCOPED_TRACE(int(c.end) * 10 + c.handedOver);
        m_Window.reset();
        for (ShareLink* share : Shares())
            ShareLinkManager::Container()->DeleteShareLink(share);
        QDir(HeldLinks::Folder()).removeRecursively();
        Window();
        m_Web->Reply("/linker.php", 200, "abc");
        const QStringList files{File("held/a.txt"), File("held/b.txt")};
        const auto handOver = [&] {
            for (int i = 0; i < c.handedOver; ++i)
                ASSERT_TRUE(m_Window->CommandQueues()->HoldFilesForShare(files));
        };
        switch (c.end) {
        case End::BeforeTheirPass:
            handOver();
            break;
        case End::CrashAfterTheShareWasStored:
            EXPECT_EXIT(
                {
                    // The forked program has none of the painting threads.
                    for (QWidget* widget : QApplication::topLevelWidgets())
                        widget->setUpdatesEnabled(false);
                    qputenv("DROVANA_TEST_CRASH_AT", "held-files-shared");
                    handOver();
                    m_Window->ValidateCommandQueues();
                    std::_Exit(0);
                },
                ::testing::ExitedWithCode(137), "<CrashPointForTests> held-files-shared");
            ASSERT_EQ(sharesOnDisk(), 1);
            break;
        case End::CrashWithTheShareKeptOffAFullDisk: {
            FullDisk disk(sharesFolder);
            if (!disk.Mounted())
                GTEST_SKIP() << "no right to mount a small filesystem here";
            ASSERT_TRUE(disk.Fill());
            handOver();
            m_Window->ValidateCommandQueues();
            ASSERT_EQ(Shares().size(), 1);
            EXPECT_TRUE(Shares()[0]->Modified) << "written to a full disk";
            m_Window->ValidateCommandQueues();
            EXPECT_EQ(HeldLinks::FilesLeft().size(), 1) << "let go of while its share is not on disk";
            break;
        }
        }
        ASSERT_EQ(HeldLinks::FilesLeft().size(), c.handedOver);

        // No quit: the program ends as a crash would end it.
        Restart();
        m_Web->Reply("/linker.php", 200, "abc");
        for (int pass = 0; pass < 2 * c.handedOver && !HeldLinks::FilesLeft().isEmpty(); ++pass)
            m_Window->ValidateCommandQueues();
        EXPECT_TRUE(HeldLinks::FilesLeft().isEmpty());
        EXPECT_EQ(Shares().size(), c.handedOver);
        EXPECT_EQ(sharesOnDisk(), c.handedOver);
        for (ShareLink* share : Shares())
            EXPECT_EQ(share->Files.size(), 2);
    }
}

TEST_F(WindowSharing, StoppingAShareFinishesItsUploadsAndKeepsTheFiles)
{
    Window();
    m_Web->Reply("/linker.php", 200, "abc");
    ModalAnswerer answerer;
    answerer.Escape();
    const QString path = File("keep.txt");
    ShareLink* share = m_Window->ProcessShareFilesAction({path}, nullptr);
    ASSERT_NE(share, nullptr);
    ASSERT_TRUE(answerer.WaitAnswered(1)) << "the share-created dialog";
    TransferSlot* first = AddSlot(SV::Upload, 11, SV::SENDING);
    TransferSlot* second = AddSlot(SV::Upload, 12, SV::SENDING);
    TransferSlot* other = AddSlot(SV::Upload, 13, SV::SENDING);
    first->ShareUID = share->ShareUID;
    second->ShareUID = share->ShareUID;

    answerer.Click("No");
    m_Window->CancelShare(share);
    EXPECT_EQ(Shares().size(), 1);

    answerer.Click("Yes");
    m_Window->CancelShare(share);
    EXPECT_TRUE(Shares().isEmpty());
    const QList<TransferSlot*> uploads = TransferSlotManager::UploadsContainer()->TransferSlots;
    EXPECT_EQ(uploads, QList<TransferSlot*>{other});
    EXPECT_EQ(HistoryEntryManager::Container()->HistoryEntries.size(), 2) << "both uploads finished";
    EXPECT_TRUE(QFile::exists(path));
}

TEST_F(WindowSharing, TheShareMenuOnThisPlatform)
{
    Window();
    QMenu* menu = m_Window->Form()->SharesView->ui.toolButtonShare->menu();
    ASSERT_NE(menu, nullptr);
    QMetaObject::invokeMethod(menu, "aboutToShow");
    QStringList visible;
    for (QAction* action : menu->actions())
        if (action->isVisible() && !action->isSeparator())
            visible << action->text();
    EXPECT_EQ(visible, (QStringList{m_Window->Form()->actionShareCopyLink->text(), "Share via Facebook",
                                    "Share via Gmail", "Share via Hotmail", "Share via Yahoo",
                                    "Share via Mail Client (Default)"}));
    EXPECT_FALSE(m_Window->Form()->actionShareWithKnownUser->isEnabled()) << "empty address book";
}

// Uploads to contacts: one per contact found, each a new package; the
// contact's popularity grows.
TEST_F(WindowSharing, SendingToContacts)
{
    Window();
    m_Web->Reply("/linker.php", 200, "abc");
    ModalAnswerer answerer;
    answerer.Escape();
    ShareLink* share = m_Window->ProcessShareFilesAction({File("s/a.txt"), File("s/b.txt")}, nullptr);
    ASSERT_NE(share, nullptr);
    UserContact* bo = Contact("Bo");
    UserContact* cy = Contact("Cy");
    const quint32 before = bo->Popularity;
    EXPECT_TRUE(m_Window->SendToContact(share, QStringList{bo->UID.toString(), QUuid::createUuid().toString(),
                                                           cy->UID.toString()},
                                        "hi"));
    const QList<TransferSlot*> uploads = TransferSlotManager::UploadsContainer()->TransferSlots;
    ASSERT_EQ(uploads.size(), 2);
    EXPECT_EQ(uploads[0]->PeerUID, bo->UID);
    EXPECT_EQ(uploads[1]->PeerUID, cy->UID);
    EXPECT_NE(uploads[0]->TransferUID, uploads[1]->TransferUID);
    EXPECT_EQ(uploads[0]->ShareUID, share->ShareUID);
    EXPECT_EQ(bo->Popularity, before + 1);
    EXPECT_EQ(CountCalls("SVSInitiateUploadToUser"), 2);
}

// A receiver asks for a share through its link: an upload to that receiver
// with fresh package and file ids, also for a share still queued in the
// window; a request for a deleted share is answered with the cancel event.
TEST_F(WindowSharing, TransferRequests)
{
    Window();
    m_Web->Reply("/linker.php", 200, "abc");
    ModalAnswerer answerer;
    answerer.Escape();
    ShareLink* share = m_Window->ProcessShareFilesAction({File("r/a.txt")}, nullptr);
    ASSERT_NE(share, nullptr);

    const QUuid rae = QUuid::createUuid();
    const QUuid sam = QUuid::createUuid();
    m_Window->on_TransferRequestRecieved(rae, TransferRequest(rae, share->ShareUID));
    m_Window->on_TransferRequestRecieved(sam, TransferRequest(sam, share->ShareUID));
    const QList<TransferSlot*> uploads = TransferSlotManager::UploadsContainer()->TransferSlots;
    ASSERT_EQ(uploads.size(), 2);
    EXPECT_EQ(uploads[0]->PeerUID, rae);
    EXPECT_EQ(uploads[1]->PeerUID, sam);
    EXPECT_NE(uploads[0]->TransferUID, uploads[1]->TransferUID);
    ASSERT_EQ(uploads[0]->Files.size(), 1);
    EXPECT_NE(uploads[0]->Files[0]->FileGUID, uploads[1]->Files[0]->FileGUID);
    // The slot knows where the file lies, and so will its history entry.
    EXPECT_EQ(uploads[0]->Folder + uploads[0]->Files[0]->FileName, File("r/a.txt"));

    // Someone else naming Rae as recipient gets nothing.
    m_Window->on_TransferRequestRecieved(sam, TransferRequest(rae, share->ShareUID));
    EXPECT_EQ(TransferSlotManager::UploadsContainer()->TransferSlots.size(), 2);

    // A share whose link was handed out but that still waits in the window's
    // queue (its command was answered before the next pass) is served, not
    // refused as unknown.
    cfake::ClearCalls();
    auto* queued = new ShareLink;
    ASSERT_TRUE(queued->AddFile(QFileInfo(File("q/b.txt")), "b.txt"));
    m_Window->CommandQueues()->EnqueueLinkForShare(queued);
    m_Window->on_TransferRequestRecieved(rae, TransferRequest(rae, queued->ShareUID));
    EXPECT_TRUE(m_Window->CommandQueues()->SharesToAdd().isEmpty());
    EXPECT_EQ(ShareLinkManager::Container()->GetShareLinkByUID(queued->ShareUID), queued);
    ASSERT_EQ(TransferSlotManager::UploadsContainer()->TransferSlots.size(), 3);
    EXPECT_EQ(TransferSlotManager::UploadsContainer()->TransferSlots[2]->ShareUID, queued->ShareUID);
    EXPECT_EQ(TransferSlotManager::UploadsContainer()->TransferSlots[2]->PeerUID, rae);
    EXPECT_TRUE(cfake::CallsOf("SVSSendUserMessage").empty());

    cfake::ClearCalls();
    const QUuid gone = QUuid::createUuid();
    m_Window->on_TransferRequestRecieved(rae, TransferRequest(rae, gone));
    const auto sent = cfake::CallsOf("SVSSendUserMessage");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent[0].find(Hex(rae)), std::string::npos) << sent[0];
    EXPECT_NE(sent[0].find("EVENT|1|"), std::string::npos) << sent[0];
    EXPECT_NE(sent[0].find("|3"), std::string::npos) << sent[0];
}

// A share stored before names were checked may hold names some receivers
// refuse, and with one of them the whole package: an upload of it leaves
// those out and names them; a share of nothing else is refused as gone.
TEST_F(WindowSharing, AStoredShareLeavesOutNamesSomeReceiversRefuse)
{
    Window();
    auto* share = new ShareLink;
    ASSERT_TRUE(share->AddFile(QFileInfo(File("old/a.txt")), "a.txt"));
    ASSERT_TRUE(share->AddFile(QFileInfo(File("old/.x")), ".x"));
    ASSERT_TRUE(share->AddFile(QFileInfo(File("old/draft..v2.txt")), "draft..v2.txt"));
    ShareLinkManager::Container()->ShareLinks.append(share);
    auto* hidden = new ShareLink;
    ASSERT_TRUE(hidden->AddFile(QFileInfo(File("old/.y")), ".y"));
    ShareLinkManager::Container()->ShareLinks.append(hidden);

    const QUuid rae = QUuid::createUuid();
    m_Window->on_TransferRequestRecieved(rae, TransferRequest(rae, share->ShareUID));
    const QList<TransferSlot*> uploads = TransferSlotManager::UploadsContainer()->TransferSlots;
    ASSERT_EQ(uploads.size(), 1);
    ASSERT_EQ(uploads[0]->Files.size(), 1);
    EXPECT_EQ(uploads[0]->Files[0]->FileName, "a.txt");
    QStringList told;
    if (NotificationManager::_PropBag)
        for (const Notification* notice : NotificationManager::_PropBag->Notifications)
            if (notice->Text.startsWith("Left out of the share"))
                told << notice->Text;
    ASSERT_EQ(told.size(), 1);
    EXPECT_TRUE(told[0].contains("<b>.x</b>") && told[0].contains("<b>draft..v2.txt</b>")) << qPrintable(told[0]);

    cfake::ClearCalls();
    m_Window->on_TransferRequestRecieved(rae, TransferRequest(rae, hidden->ShareUID));
    EXPECT_EQ(TransferSlotManager::UploadsContainer()->TransferSlots.size(), 1);
    const auto sent = cfake::CallsOf("SVSSendUserMessage");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent[0].find("|3"), std::string::npos) << sent[0];
}

// The mail members act on the hovered share only: the compose address in
// the browser and the member's statistic.
TEST_F(WindowSharing, MailMembersActOnTheHoveredShare)
{
    Window();
    m_Web->Reply("/linker.php", 200, "abc");
    ModalAnswerer answerer;
    answerer.Escape();
    ShareLink* share = m_Window->ProcessShareFilesAction({File("m/a.txt")}, nullptr);
    ASSERT_NE(share, nullptr);
    m_Web->ClearRequests();
    UrlCapture::Clear();

    // The share's own statistics may still arrive: only the members' codes count.
    m_Window->Form()->actionShareViaGmail->trigger();
    QTest::qWait(300);
    EXPECT_TRUE(UrlCapture::Urls().isEmpty()) << "nothing hovered";
    EXPECT_TRUE(RequestsWith("bi=919").isEmpty());

    CTreeWidget* tree = m_Window->Form()->SharesView->ui.treeWidget;
    tree->SetHoverIndex(tree->indexFromItem(share->ListItem));
    ASSERT_EQ(m_Window->Form()->SharesView->GetHoverItemShareLink(), share);
    m_Window->Form()->actionShareViaGmail->trigger();
    m_Window->Form()->actionShareViaOutlook->trigger();
    ASSERT_EQ(UrlCapture::Urls().size(), 1) << "the desktop clients open nothing";
    EXPECT_EQ(UrlCapture::Urls()[0],
              MailCompose::ComposeUrl(MailCompose::Gmail, share->GetFormatedFileNames(),
                                      share->GetFormatedFileNamesString(), share->URL()));
    ASSERT_TRUE(WaitUntil([&] { return !RequestsWith("bi=919").isEmpty() && !RequestsWith("bi=916").isEmpty(); },
                          15000));
    EXPECT_EQ(RequestsWith("bi=919").size(), 1);
    EXPECT_EQ(RequestsWith("bi=916").size(), 1);
}

// Drops on the window are queued, not acted on.
TEST_F(WindowSharing, DropsOnTheWindowAreQueued)
{
    Window();
    QMimeData data;
    data.setUrls({QUrl("https://h/fl.php?ID=d"), QUrl::fromLocalFile(File("d.txt"))});
    QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction | Qt::LinkAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(m_Window.get(), &enter);
    EXPECT_TRUE(enter.isAccepted());
    QDropEvent drop(QPointF(5, 5), Qt::CopyAction | Qt::LinkAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(m_Window.get(), &drop);
    EXPECT_TRUE(drop.isAccepted());
    CommandIntake* queues = m_Window->CommandQueues();
    EXPECT_EQ(queues->LinkListsToReceive(), QList<QStringList>{{"https://h/fl.php?ID=d"}});
    EXPECT_EQ(queues->FileListsToShare(), QList<QStringList>{{File("d.txt")}});
    EXPECT_TRUE(Shares().isEmpty());
}

// "Forward" on a received package shares what lies in its folder, as it
// lies there: hidden entries and symbolic links stay out, folders go in
// whole, nothing is moved.
TEST_F(WindowSharing, ForwardSharesTheInboxEntrysFolder)
{
    Window();
    m_Web->Reply("/linker.php", 200, "fwd");
    std::unique_ptr<TransferSlot> slot(NewSlot(SV::Download));
    slot->PeerName = "Ann";
    auto* received = new TransferSlotFile(QUuid::createUuid().toString(), "a.txt", 5);
    slot->Files.append(received);
    WriteAll(received->GetIncomingFilePath(), "alpha");
    auto* entry = new InboxEntry(slot.get());
    InboxEntryManager::Container()->InboxEntries.append(entry);
    emit InboxEntryManager::Container()->InboxEntryAdded(entry);
    const QString folder = QDir(entry->EntryFolder).absolutePath();
    ASSERT_TRUE(QFile::exists(folder + "/a.txt"));
    QDir().mkpath(folder + "/photos");
    WriteAll(folder + "/photos/b.jpg", "beta");
    WriteAll(folder + "/.hidden", "h");
    ASSERT_TRUE(QFile::link(File("elsewhere.txt"), folder + "/link.txt"));

    InboxForm* page = m_Window->Inbox();
    page->ui.treeWidget->SetHoverIndex(page->ui.treeWidget->indexFromItem(entry->ListItem));
    ModalAnswerer answerer;
    answerer.Escape();  // the share-created dialog
    page->ui.toolButtonReshare->click();

    ASSERT_EQ(Shares().size(), 1);
    ShareLink* share = Shares().first();
    QStringList names;
    for (ShareLinkFile* file : share->Files)
        names << file->ShareName;
    EXPECT_EQ(names, QStringList({"a.txt", "photos/b.jpg"}));
    EXPECT_EQ(share->OnlineLink, "http://" + m_Web->HostPort() + "/fl.php?ID=fwd");
    EXPECT_EQ(QApplication::clipboard()->text(), share->OnlineLink);
    EXPECT_EQ(ReadAll(folder + "/a.txt"), "alpha");
    EXPECT_EQ(ReadAll(folder + "/photos/b.jpg"), "beta");
}

// Names repeated across the folders of one share reach the receiver told
// apart and otherwise as the user wrote them, "%" and all: the share's names
// and the names the upload offers the library.
TEST_F(WindowSharing, RepeatedNamesWithPercentSignsKeepTheirSpelling)
{
    Window();
    m_Web->Reply("/linker.php", 200, "pct");
    ModalAnswerer answerer;
    answerer.Escape();
    // "x%1(1).txt" is given too: the second "x%1.txt" takes the next number.
    ShareLink* share = m_Window->ProcessShareFilesAction(
        {File("pct1/x%1.txt"), File("pct2/x%1.txt"), File("pct3/x%1(1).txt"), File("pct1/a%2b.txt"),
         File("pct2/a%2b.txt"), File("pct1/%1%2"), File("pct2/%1%2"),
         QFileInfo(File("pct3/D%1/in.txt")).absolutePath(), QFileInfo(File("pct4/d%1/in.txt")).absolutePath()},
        nullptr);
    ASSERT_NE(share, nullptr);
    const QStringList expected = {"x%1.txt",    "x%1(2).txt", "x%1(1).txt",      "a%2b.txt",      "a%2b(1).txt",
                                  "%1%2",       "%1%2(1)",    "D%1/in.txt",      "d%1(1)/in.txt"};
    QStringList names;
    for (ShareLinkFile* file : share->Files)
        names << file->ShareName;
    EXPECT_EQ(names, expected);

    UserContact* bo = Contact("Bo");
    ASSERT_TRUE(m_Window->SendToContact(share, bo, QString()));
    const QList<TransferSlot*> uploads = TransferSlotManager::UploadsContainer()->TransferSlots;
    ASSERT_EQ(uploads.size(), 1);
    QStringList offered;
    for (TransferSlotFile* file : uploads[0]->Files)
        offered << file->FileName;
    EXPECT_EQ(offered, expected);
}

// The history of an upload of one file names that file where it lies,
// whatever name the receiver saw: a file that is all a folder share could
// send ("Hidden/keep.txt" with the folder's hidden file left out), a name
// numbered because another path of the same name was given, and the same
// once the share's record is gone (a damaged share file at a start).
TEST_F(WindowSharing, TheHistoryOfAOneFileUploadNamesTheFileItSent)
{
    Window();
    m_Web->Reply("/linker.php", 200, "one");
    ModalAnswerer answerer;
    struct Case {
        const char* name;
        QStringList paths;  // below the case's folder; the ones not made are gone
        QStringList made;
        QString sent;       // the name the receiver sees
        QString file;       // the file that is sent
        bool shareGone;
    } cases[] = {
        {"folder", {"h/Hidden"}, {"h/Hidden/keep.txt", "h/Hidden/.x"}, "Hidden/keep.txt", "h/Hidden/keep.txt", false},
        {"numbered", {"n1/x.txt", "n2/x.txt"}, {"n2/x.txt"}, "x(1).txt", "n2/x.txt", false},
        {"folder, share gone", {"g/Hidden"}, {"g/Hidden/keep.txt", "g/Hidden/.x"}, "Hidden/keep.txt",
         "g/Hidden/keep.txt", true},
    };
    unsigned long id = 300;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString root = "hist-" + QString::number(id) + "/";
        for (const QString& made : c.made)
            File(root + made);
        QStringList paths;
        for (const QString& path : c.paths)
            paths << TestEnvironment::Root() + "/files/" + root + path;
        answerer.Escape();
        ShareLink* share = m_Window->ProcessShareFilesAction(paths, nullptr);
        ASSERT_NE(share, nullptr);
        ASSERT_EQ(share->Files.size(), 1);
        EXPECT_EQ(share->Files[0]->ShareName, c.sent);
        ASSERT_TRUE(m_Window->SendToContact(share, Contact("Bo"), QString()));
        ASSERT_EQ(TransferSlotManager::UploadsContainer()->TransferSlots.size(), 1);
        const QUuid uid = TransferSlotManager::UploadsContainer()->TransferSlots[0]->TransferUID;
        if (c.shareGone)
            ShareLinkManager::Container()->DeleteShareLink(share);
        cfake::SetUploadId(NativeMethods::Bytes(uid), ++id);
        cfake::SetTransferStatus(id, SV::COMPLETED);
        ASSERT_TRUE(PassUntil([] { return TransferSlotManager::UploadsContainer()->TransferSlots.isEmpty(); }));
        const QList<HistoryEntry*>& history = HistoryEntryManager::Container()->HistoryEntries;
        ASSERT_FALSE(history.isEmpty());
        ASSERT_EQ(history.last()->TransferUID, uid);
        EXPECT_EQ(history.last()->FilePath, TestEnvironment::Root() + "/files/" + root + c.file);
        EXPECT_TRUE(QFileInfo::exists(history.last()->FilePath)) << qPrintable(history.last()->FilePath);
    }
}

// Only names that are left out: nothing is shared, and the notice says so
// (never "The rest is shared."), with no box that calls it an empty folder
// or a connection error. The same for an upload of a stored share of which
// nothing can be sent, to a contact and to a receiver who asks.
TEST_F(WindowSharing, SharingOnlyWhatIsLeftOutSaysNothingIsShared)
{
    Window();
    m_Web->Reply("/linker.php", 200, "none");
    const auto told = [] {
        QStringList texts;
        if (NotificationManager::_PropBag)
            for (const Notification* notice : NotificationManager::_PropBag->Notifications)
                texts << notice->Text;
        if (NotificationManager::_PropBag)
            NotificationManager::_PropBag->RemoveNotifications(Notification::Warning);
        return texts;
    };
    told();
    const auto nothingShared = [](const QStringList& texts, const QString& name) {
        return texts.size() == 1 && texts[0].startsWith("Nothing is shared. Left out: <b>" + name + "</b>.") &&
               !texts[0].contains("The rest is shared");
    };
    ModalAnswerer answerer;
    const QString hidden = File("only/.x");
    QDir().mkpath(TestEnvironment::Root() + "/files/only/Dots");
    File("only/Dots/.y");
    struct Case {
        QStringList paths;
        QString named;
    } cases[] = {{{hidden}, ".x"}, {{TestEnvironment::Root() + "/files/only/Dots"}, "Dots/.y"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.named.toStdString());
        EXPECT_EQ(m_Window->ProcessShareFilesAction(c.paths, nullptr), nullptr);
        const QStringList texts = told();
        EXPECT_TRUE(nothingShared(texts, c.named)) << texts.join("\n").toStdString();
        EXPECT_TRUE(answerer.Boxes().isEmpty()) << answerer.AllTexts().toStdString();
        EXPECT_TRUE(Shares().isEmpty());
    }

    // A share stored before names were checked, of one such name.
    auto* stored = new ShareLink;
    ASSERT_TRUE(stored->AddFile(QFileInfo(hidden), ".x"));
    ShareLinkManager::Container()->ShareLinks.append(stored);
    EXPECT_FALSE(m_Window->SendToContact(stored, Contact("Bo"), QString()));
    QStringList texts = told();
    EXPECT_TRUE(nothingShared(texts, ".x")) << texts.join("\n").toStdString();
    EXPECT_TRUE(answerer.Boxes().isEmpty()) << answerer.AllTexts().toStdString();
    const QUuid rae = QUuid::createUuid();
    m_Window->on_TransferRequestRecieved(rae, TransferRequest(rae, stored->ShareUID));
    texts = told();
    EXPECT_TRUE(nothingShared(texts, ".x")) << texts.join("\n").toStdString();
    EXPECT_TRUE(TransferSlotManager::UploadsContainer()->TransferSlots.isEmpty());
}

// A share sent with a message too long for the service's messages cannot be
// offered: the upload is in the list, failed by the library, and the notice
// says why and what to do, with no box calling it a connection error. A
// message that fits is told nothing.
TEST_F(WindowSharing, AnOfferTooLongToGoOutIsTold)
{
    Window();
    m_Web->Reply("/linker.php", 200, "long");
    ModalAnswerer answerer;
    const auto tooLong = [] {
        QStringList texts;
        if (NotificationManager::_PropBag)
            for (const Notification* notice : NotificationManager::_PropBag->Notifications)
                if (notice->Text.contains("the offer is too long to go out"))
                    texts << notice->Text;
        return texts;
    };
    struct Case {
        const char* name;
        QString message;
        bool told;
    } cases[] = {
        {"a message that fits", QString(2000, 'm'), false},
        {"a message too long", QString(20000, 'm'), true},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (NotificationManager::_PropBag)
            NotificationManager::_PropBag->RemoveNotifications(Notification::Warning);
        answerer.Escape();
        ShareLink* share = m_Window->ProcessShareFilesAction({File("long" + QString::number(++round) + "/a.txt")},
                                                             nullptr);
        ASSERT_NE(share, nullptr);
        ASSERT_TRUE(m_Window->SendToContact(share, Contact("Bo"), c.message));
        const QStringList texts = tooLong();
        if (c.told) {
            ASSERT_EQ(texts.size(), 1) << texts.join("\n").toStdString();
            EXPECT_TRUE(texts[0].contains("a.txt") && texts[0].contains("could not be sent to Bo") &&
                        texts[0].contains("Send fewer files at a time, or a shorter message."))
                << texts[0].toStdString();
        } else {
            EXPECT_TRUE(texts.isEmpty()) << texts.join("\n").toStdString();
        }
        // The share's own dialog may show; a connection error may not.
        EXPECT_FALSE(answerer.AllTexts().contains("error connecting")) << answerer.AllTexts().toStdString();
    }
}

// A receiver asks for a share whose offer to him is too big for the
// service's messages (the subject and message his request carries, each '&'
// sent as three bytes): the sender is told, and so is the receiver, by the
// cancel event, who would otherwise wait for it as from a sender offline.
TEST_F(WindowSharing, ARequestForAnOfferTooLongToGoOutIsAnsweredWithTheCancel)
{
    Window();
    auto* share = new ShareLink;
    ASSERT_TRUE(share->AddFile(QFileInfo(File("asked/a.txt")), "a.txt"));
    ShareLinkManager::Container()->ShareLinks.append(share);
    cfake::ClearCalls();

    const QUuid rae = QUuid::createUuid();
    const QString ampersands = QString("%26").repeated(4000);
    m_Window->on_TransferRequestRecieved(
        rae, TransferRequest(rae, share->ShareUID) + "&ps=" + ampersands + "&pm=" + ampersands);
    const QList<TransferSlot*> uploads = TransferSlotManager::UploadsContainer()->TransferSlots;
    ASSERT_EQ(uploads.size(), 1);
    QStringList told;
    if (NotificationManager::_PropBag)
        for (const Notification* notice : NotificationManager::_PropBag->Notifications)
            if (notice->Text.contains("the offer is too long to go out"))
                told << notice->Text;
    ASSERT_EQ(told.size(), 1) << "the fixture's offer must not fit";
    const auto sent = cfake::CallsOf("SVSSendUserMessage");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent[0].find(Hex(rae)), std::string::npos) << sent[0];
    EXPECT_NE(sent[0].find("EVENT|1|"), std::string::npos) << sent[0];
    EXPECT_NE(sent[0].find("|3"), std::string::npos) << sent[0];
}
