// The main window's receiving side against the fake library and the web
// stand-in: links the user opens, the senders' transfer links, file
// information, contact cards and contact links.
#include <algorithm>

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QJsonObject>
#include <QLabel>
#include <QPointer>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>

#include "cfake.h"
#include "commandintake.h"
#include "commandserver.h"
#include "dmessagebox.h"
#include "guidetip.h"
#include "heldlinks.h"
#include "historyentry.h"
#include "historyentrymanager.h"
#include "inboxentry.h"
#include "inboxentrymanager.h"
#include "lookupwait.h"
#include "mainwindowkit.h"
#include "modalanswerer.h"
#include "nativemethods.h"
#include "notificationmanager.h"
#include "qtprinters.h"
#include "serviceutils.h"
#include "settingsdialog.h"
#include "settingsmanager.h"
#include "sharecreateddialog.h"
#include "sharelink.h"
#include "sharelinkmanager.h"
#include "testclock.h"
#include "transferlink.h"
#include "transferslot.h"
#include "transferslotmanager.h"
#include "usercontact.h"
#include "usercontactmanager.h"
#include "waituntil.h"

namespace {

const QUuid kSender("{5e000000-0000-4000-8000-0000000000a1}");

// A link as the sender's library writes it.
QString LinkText(const QUuid& from, const QUuid& package, const QUuid& share, bool published, bool requested)
{
    TransferLink link(SettingsManager::MyGUID(), "Anna Berg", "anna@example.org", QString(), QString());
    TLSetFromUserUID(link.Handle, NativeMethods::Bytes(from));
    NativeMethods::TLSetFromUserName_(link.Handle, "Sam");
    if (!package.isNull())
        TLSetPackageGuid(link.Handle, NativeMethods::Bytes(package));
    TLSetShareUID(link.Handle, NativeMethods::Bytes(share));
    TLSetPublished(link.Handle, published);
    TLSetRequested(link.Handle, requested);
    link.AddFile(QUuid::createUuid(), "/s/a.txt", "a.txt", 5);
    char text[SVS_TEXT_BUFFER_SIZE] = {0};
    TLToString(link.Handle, text);
    return QString::fromUtf8(text);
}

class WindowReceiving : public MainWindowTest
{
protected:
    QList<TransferSlot*> Downloads() const { return TransferSlotManager::DownloadsContainer()->TransferSlots; }

    // A short link as the intake hands it on: looked up at the service first.
    bool AddShortLink(const QString& link, bool* unreached = nullptr)
    {
        const ServiceUtils::LinkLookup lookup = LookUpAndWait(link);
        return m_Window->AddDownload(link, 0, unreached, &lookup);
    }

    // The texts of the boxes open that only tell (nothing waits for them),
    // which are closed.
    QStringList TakeToldBoxes() const
    {
        QStringList texts;
        for (DMessageBox* box : m_Window->findChildren<DMessageBox*>()) {
            if (!box->isVisible())
                continue;
            if (const QLabel* label = box->findChild<QLabel*>("label_text"))
                texts << label->text();
            box->close();
        }
        return texts;
    }

    // The window shuts down, stopping the library last; for a while after
    // that nothing more reaches the library.
    void ShutDownAndExpectNoLibraryCallAfter(int waitMs)
    {
        cfake::ClearCalls();
        m_Window->DeInit();
        const std::vector<std::string> atStop = cfake::Calls();
        ASSERT_FALSE(atStop.empty());
        EXPECT_EQ(atStop.back(), "SVSDeinit()");
        WaitUntil([] { return false; }, waitMs);
        EXPECT_EQ(cfake::Calls(), atStop);
    }

    // A completed receive of the share in the history, on disk.
    void ReceivedBefore(const QUuid& share)
    {
        std::unique_ptr<TransferSlot> slot(NewSlot(SV::Download));
        auto* history = new HistoryEntry(slot.get());
        history->ShareUID = share;
        history->Status = SV::HistoryCompleted;
        HistoryEntryManager::Container()->AddHistoryEntry(history);
        ASSERT_TRUE(HistoryEntryManager::Container()->CommitChanges());
    }

    // A user message as the library hands it up: from its own thread, so it
    // reaches the window queued.
    static void MessageFromLibrary(const QUuid& from, const QString& text)
    {
        const std::string bytes = text.toStdString();
        cfake::FireFromThread([&](const cfake::Callbacks& callbacks) {
            ASSERT_NE(callbacks.userMessage, nullptr);
            callbacks.userMessage(const_cast<unsigned char*>(NativeMethods::Bytes(from)), bytes.c_str());
        });
    }
};

}  // namespace

TEST_F(WindowReceiving, ShortLinkBecomesARequestAndAPlaceholderThatTheAnswerFills)
{
    Window();
    const QUuid package = QUuid::createUuid();
    m_Web->Reply("/unlinker.php", 200, LinkText(kSender, package, QUuid(), false, false));
    EXPECT_TRUE(AddShortLink("http://" + m_Web->HostPort() + "/fl.php?ID=xyz"));
    EXPECT_EQ(RequestsWith("/unlinker.php?ID=xyz").size(), 1);
    EXPECT_EQ(CountCalls("SVSSendTransferRequest"), 1);
    ASSERT_EQ(Downloads().size(), 1);
    TransferSlot* placeholder = Downloads()[0];
    EXPECT_EQ(placeholder->TransferUID, package);
    EXPECT_EQ(placeholder->ShareUID, placeholder->TransferUID);
    EXPECT_EQ(placeholder->PeerUID, kSender);
    EXPECT_FALSE(placeholder->PendingApproval);
    TransferSlotManager* downloads = TransferSlotManager::DownloadsContainer();
    downloads->CommitChanges();
    const QString oldFile = downloads->Directory + "/" + package.toString() + downloads->Extension;
    ASSERT_TRUE(QFile::exists(oldFile)) << oldFile.toStdString();

    // The sender's answer: a new package naming the placeholder's share.
    const QUuid answer = QUuid::createUuid();
    m_Window->on_TransferLinkReceived(LinkText(kSender, answer, package, true, true));
    ASSERT_EQ(Downloads().size(), 1);
    EXPECT_EQ(placeholder->TransferUID, answer);
    EXPECT_FALSE(QFile::exists(oldFile));
    EXPECT_TRUE(QFile::exists(downloads->Directory + "/" + answer.toString() + downloads->Extension));
    EXPECT_EQ(CountCalls("SVSInitiateDownload"), 1);

    // The same package again is ignored, requested or not.
    m_Window->on_TransferLinkReceived(LinkText(kSender, answer, package, true, true));
    m_Window->on_TransferLinkReceived(LinkText(kSender, answer, package, true, false));
    EXPECT_EQ(Downloads().size(), 1);
}

// A download the user asks for is on disk at once, before the sender
// answers: a crash right after finds it at the next start, and the answer
// fills it as it would have.
TEST_F(WindowReceiving, ARequestedDownloadOutlivesACrashRightAfter)
{
    Window();
    const QUuid package = QUuid::createUuid();
    m_Web->Reply("/unlinker.php", 200, LinkText(kSender, package, QUuid(), false, false));
    ASSERT_TRUE(AddShortLink("http://" + m_Web->HostPort() + "/fl.php?ID=crash"));
    ASSERT_EQ(Downloads().size(), 1);

    // No pass and no quit: the program ends as a crash would end it.
    Restart();
    ASSERT_EQ(Downloads().size(), 1);
    TransferSlot* placeholder = Downloads()[0];
    EXPECT_EQ(placeholder->TransferUID, package);
    EXPECT_EQ(placeholder->PeerUID, kSender);
    const QUuid answer = QUuid::createUuid();
    m_Window->on_TransferLinkReceived(LinkText(kSender, answer, package, true, true));
    ASSERT_EQ(Downloads().size(), 1);
    EXPECT_EQ(Downloads()[0]->TransferUID, answer);
}

TEST_F(WindowReceiving, PushedLinkWaitsForApproval)
{
    Window();
    const QUuid package = QUuid::createUuid();
    m_Window->on_TransferLinkReceived(LinkText(kSender, package, package, true, false));
    ASSERT_EQ(Downloads().size(), 1);
    EXPECT_TRUE(Downloads()[0]->PendingApproval);
    EXPECT_EQ(Downloads()[0]->TransferUID, package);
    // A requested link for which no placeholder waits is dropped.
    m_Window->on_TransferLinkReceived(LinkText(kSender, QUuid::createUuid(), QUuid::createUuid(), true, true));
    EXPECT_EQ(Downloads().size(), 1);
}

TEST_F(WindowReceiving, LinksThatAreNotDownloaded)
{
    Window();
    // Each is told in a box that is not waited for.
    ModalAnswerer answerer;
    // Not a link; a link without its package.
    EXPECT_FALSE(m_Window->AddDownload("nonsense"));
    EXPECT_FALSE(m_Window->AddDownload("pp=AAAAAAAAAAAAAAAAAAAAAA%3d%3d&fn=a.txt"));
    QStringList told = TakeToldBoxes();
    ASSERT_EQ(told.size(), 2);
    EXPECT_TRUE(told[0].contains("is not valid")) << told[0].toStdString();
    EXPECT_TRUE(told[1].contains("is not valid")) << told[1].toStdString();
    // The service does not know the link: nothing is added.
    m_Web->Reply("/unlinker.php", 404, "");
    EXPECT_FALSE(AddShortLink("http://" + m_Web->HostPort() + "/fl.php?ID=gone"));
    EXPECT_EQ(RequestsWith("/unlinker.php?ID=gone").size(), 1);
    told = TakeToldBoxes();
    ASSERT_EQ(told.size(), 1);
    EXPECT_TRUE(told[0].contains("is not valid")) << told[0].toStdString();
    // One's own link.
    EXPECT_FALSE(m_Window->AddDownload(LinkText(SettingsManager::MyGUID(), QUuid::createUuid(), QUuid(), false, false)));
    EXPECT_EQ(TakeToldBoxes(), QStringList{"You cannot send and receive the file with the same client."});
    EXPECT_TRUE(Downloads().isEmpty());

    // The same link twice within 30 s: nothing new and no box; later the box.
    const QString link = LinkText(kSender, QUuid::createUuid(), QUuid(), false, false);
    EXPECT_TRUE(m_Window->AddDownload(link));
    EXPECT_FALSE(m_Window->AddDownload(link));
    EXPECT_TRUE(TakeToldBoxes().isEmpty());
    TestClock::Advance(31000);
    EXPECT_FALSE(m_Window->AddDownload(link));
    EXPECT_EQ(TakeToldBoxes(), QStringList{"You are already receiving this."});
    EXPECT_EQ(Downloads().size(), 1);
    EXPECT_TRUE(answerer.Boxes().isEmpty()) << "waited for: " << answerer.AllTexts().toStdString();
}

// A link told about in a box (not valid, one's own, already receiving) is
// worked off as it is shown: the held links behind it are worked off without
// waiting for its click, in their order.
TEST_F(WindowReceiving, NoHeldLinkWaitsForTheClickOfABoxThatOnlyTells)
{
    QDir(HeldLinks::Folder()).removeRecursively();
    Window();
    m_Window->Init();
    ModalAnswerer answerer;
    const QUuid first = QUuid::createUuid();
    const QUuid second = QUuid::createUuid();
    for (const QString& link : {QString("pp=AAAAAAAAAAAAAAAAAAAAAA%3d%3d&fn=a.txt"),
                                LinkText(kSender, first, QUuid(), false, false),
                                LinkText(SettingsManager::MyGUID(), QUuid::createUuid(), QUuid(), false, false),
                                LinkText(kSender, second, QUuid(), false, false)})
        ASSERT_TRUE(m_Window->CommandQueues()->HoldLinkForReceive(link));
    ASSERT_TRUE(WaitUntil([&] { return HeldLinks::Left().isEmpty(); }, 30000));
    ASSERT_EQ(Downloads().size(), 2);
    EXPECT_EQ(Downloads()[0]->TransferUID, first);
    EXPECT_EQ(Downloads()[1]->TransferUID, second);
    const QStringList told = TakeToldBoxes();
    ASSERT_EQ(told.size(), 2);
    EXPECT_TRUE(told[0].contains("is not valid") || told[1].contains("is not valid"));
    EXPECT_TRUE(told.contains("You cannot send and receive the file with the same client."));
    EXPECT_TRUE(answerer.Boxes().isEmpty()) << "waited for: " << answerer.AllTexts().toStdString();
}

// The download is on disk before its request goes out. Where it cannot be
// written, no request is sent (the sender's answer would find nothing after
// a crash) and the user is told; written, the request follows.
TEST_F(WindowReceiving, ARequestGoesOutOnlyForADownloadOnDisk)
{
    Window();
    ModalAnswerer answerer;
    const QString folder = TransferSlotManager::DownloadsContainer()->Directory;
    ASSERT_TRUE(QDir(folder).removeRecursively());
    {
        QFile inTheWay(folder);
        ASSERT_TRUE(inTheWay.open(QIODevice::WriteOnly));
    }
    EXPECT_FALSE(m_Window->AddDownload(LinkText(kSender, QUuid::createUuid(), QUuid(), false, false)));
    EXPECT_EQ(CountCalls("SVSSendTransferRequest"), 0);
    EXPECT_TRUE(Downloads().isEmpty());
    const QStringList told = TakeToldBoxes();
    ASSERT_EQ(told.size(), 1);
    EXPECT_TRUE(told[0].contains("could not be saved")) << told[0].toStdString();

    ASSERT_TRUE(QFile::remove(folder));
    const QUuid package = QUuid::createUuid();
    EXPECT_TRUE(m_Window->AddDownload(LinkText(kSender, package, QUuid(), false, false)));
    EXPECT_EQ(CountCalls("SVSSendTransferRequest"), 1);
    ASSERT_EQ(Downloads().size(), 1);
    EXPECT_TRUE(QFile::exists(folder + "/" + package.toString() + TransferSlotManager::DownloadsContainer()->Extension));
    EXPECT_EQ(answerer.Unexpected(), 0);
}

// A download asked for waits as long as its sender is away, across days of
// the wall clock and restarts: the library keeps its request and sends it
// when the sender signs in. Nothing ends it, nothing withdraws the request,
// no notice says it did not arrive; the sender's answer fills it.
TEST_F(WindowReceiving, ADownloadWaitsForItsSenderAsLongAsTheSenderIsAway)
{
    Window();
    const QUuid package = QUuid::createUuid();
    ASSERT_TRUE(m_Window->AddDownload(LinkText(kSender, package, QUuid(), false, false)));
    TransferSlotManager* downloads = TransferSlotManager::DownloadsContainer();
    const QString stored = downloads->Directory + "/" + package.toString() + downloads->Extension;
    ASSERT_TRUE(QFile::exists(stored));
    for (int day = 0; day < 3; ++day) {
        Restart();
        TestClock::Advance(24LL * 60 * 60 * 1000 + 1000);
        PassAnHour();
    }
    ASSERT_EQ(Downloads().size(), 1);
    EXPECT_TRUE(QFile::exists(stored));
    EXPECT_EQ(CountCalls("SVSRemovePendingMessage"), 0);
    EXPECT_TRUE(NoticeTexts().isEmpty()) << NoticeTexts().join("\n").toStdString();
    const QUuid answer = QUuid::createUuid();
    m_Window->on_TransferLinkReceived(LinkText(kSender, answer, package, true, true));
    ASSERT_EQ(Downloads().size(), 1);
    EXPECT_EQ(Downloads()[0]->TransferUID, answer);
}

// A notice an older version left under a download that it "did not arrive"
// goes once the link is opened again: the download is asked for anew.
TEST_F(WindowReceiving, ANoticeThatTheDownloadDidNotArriveGoesWhenItIsAskedForAgain)
{
    Window();
    const QUuid package = QUuid::createUuid();
    const QUuid other = QUuid::createUuid();
    NotificationManager::_PropBag->ShowNotification(
        QRect(), Notification::Warning, "'a.txt' from Sam did not arrive: Sam has not answered the request for it for a "
                                        "day. Open the link again to ask once more.", package, QString(), -1);
    NotificationManager::_PropBag->ShowNotification(QRect(), Notification::Warning, "another download's", other,
                                                    QString(), -1);
    ASSERT_EQ(NoticeTexts().size(), 2);
    ASSERT_TRUE(m_Window->AddDownload(LinkText(kSender, package, QUuid(), false, false)));
    EXPECT_EQ(NoticeTexts(), QStringList{"another download's"});
}

// A link the command port answered for but the window never finished with
// (the program ended before its pass, or a crash came between its
// download's write and its request, or right after the request, or a quit
// turned its question down) is worked off at the next start: its download
// asked for once, the link let go. A download the link had stored is asked
// for at the start, right after the library read its requests (it keeps one
// a package until it signs in, so one it took already goes out once), and
// never again at a later start.
TEST_F(WindowReceiving, ALinkHeldWhenTheProgramEndedIsWorkedOffAtTheNextStart)
{
    GTEST_FLAG_SET(death_test_style, "fast");
    enum class End { BeforeItsPass, CrashBetweenDownloadAndRequest, CrashRightAfterRequest, QuitDuringItsQuestion };
    const auto crash = [this](const char* point, const QString& link) {
        EXPECT_EXIT(
            {
                qputenv("DROVANA_TEST_CRASH_AT", point);
                m_Window->CommandQueues()->HoldLinkForReceive(link);
                m_Window->ValidateCommandQueues();
                std::_Exit(0);
            },
            ::testing::ExitedWithCode(137), std::string("<CrashPointForTests> ") + point);
    };
    const std::string toSender = "SVSSendTransferRequest(" + cfake::Hex(NativeMethods::Bytes(kSender)) + ", link)";
    for (const End end : {End::BeforeItsPass, End::CrashBetweenDownloadAndRequest, End::CrashRightAfterRequest,
                          End::QuitDuringItsQuestion}) {
        SCOPED_TRACE(int(end));
        QDir(HeldLinks::Folder()).removeRecursively();
        for (TransferSlot* slot : Downloads())
            TransferSlotManager::DownloadsContainer()->DeleteTransferSlot(slot);
        Window();
        const QUuid package = QUuid::createUuid();
        const QString link = LinkText(kSender, package, QUuid(), false, false);
        ModalAnswerer answerer;
        bool stored = false;
        switch (end) {
        case End::BeforeItsPass:
            ASSERT_TRUE(m_Window->CommandQueues()->HoldLinkForReceive(link));
            break;
        case End::CrashBetweenDownloadAndRequest:
            crash("download-stored", link);
            stored = true;
            break;
        case End::CrashRightAfterRequest:
            crash("download-requested", link);
            stored = true;
            break;
        case End::QuitDuringItsQuestion: {
            // Received before: the window asks, and a quit ends the question.
            ReceivedBefore(package);
            ASSERT_TRUE(m_Window->CommandQueues()->HoldLinkForReceive(link));
            m_Window->ValidateCommandQueues();
            const QList<DMessageBox*> asked = m_Window->findChildren<DMessageBox*>();
            ASSERT_EQ(asked.size(), 1);
            SettingsManager::PropBag()->Quitting = true;
            asked[0]->close();
            SettingsManager::PropBag()->Quitting = false;
            break;
        }
        }
        ASSERT_EQ(HeldLinks::Left().size(), 1);
        cfake::ClearCalls();

        Restart();
        const std::vector<std::string> calls = cfake::Calls();
        const auto init = std::find(calls.begin(), calls.end(), "SVSInit()");
        ASSERT_NE(init, calls.end());
        if (stored) {
            // Asked of the sender by the start, after the library read its
            // requests; the link's work is done.
            EXPECT_EQ(CountCalls("SVSSendTransferRequest"), 1);
            EXPECT_NE(std::find(init, calls.end(), toSender), calls.end());
            EXPECT_TRUE(HeldLinks::Left().isEmpty());
        } else {
            EXPECT_EQ(CountCalls("SVSSendTransferRequest"), 0) << "not before the window's pass";
        }
        cfake::ClearCalls();
        m_Window->ValidateCommandQueues();
        // Asked again; this time the user goes on, and the tick takes it up.
        if (end == End::QuitDuringItsQuestion) {
            answerer.Click("Yes");
            ASSERT_TRUE(answerer.WaitAnswered(1, 30000));
            EXPECT_EQ(HeldLinks::Left().size(), 1) << "let go before it was worked off";
            m_Window->ValidateCommandQueues();
        }
        EXPECT_EQ(CountCalls("SVSSendTransferRequest"), stored ? 0 : 1);
        ASSERT_EQ(Downloads().size(), 1);
        EXPECT_EQ(Downloads()[0]->TransferUID, package);
        EXPECT_TRUE(HeldLinks::Left().isEmpty());
        EXPECT_EQ(answerer.Unexpected(), 0);

        // A later start asks nothing more of the download still waiting.
        cfake::ClearCalls();
        Restart();
        m_Window->ValidateCommandQueues();
        EXPECT_EQ(CountCalls("SVSSendTransferRequest"), 0);
    }
}

// A link received again after a Yes to "already received", cut by a crash
// between its download's write and its request, is asked for at the next
// start, as any held link's stored download is: its download keeps the link
// it was held as, not the text the service looked it up to.
TEST_F(WindowReceiving, ALinkReceivedAgainAfterAYesIsAskedForAfterACrash)
{
    GTEST_FLAG_SET(death_test_style, "fast");
    Window();
    m_Window->Init();
    const QUuid package = QUuid::createUuid();
    ReceivedBefore(package);
    m_Web->Reply("/unlinker.php", 200, LinkText(kSender, package, QUuid(), false, false));
    const QString link = "http://" + m_Web->HostPort() + "/fl.php?ID=again";
    // Looked up and asked about here: a forked program has none of the
    // network's and the painting's threads.
    m_Window->CommandQueues()->HoldLinkForReceive(link);
    m_Window->ValidateCommandQueues();
    const auto question = [&]() -> DMessageBox* {
        for (DMessageBox* box : m_Window->findChildren<DMessageBox*>())
            if (box->isVisible() && box->text().contains("already received"))
                return box;
        return nullptr;
    };
    ASSERT_TRUE(WaitUntil([&] { return question() != nullptr; }, 60000));
    EXPECT_EXIT(
        {
            for (QWidget* widget : QApplication::topLevelWidgets())
                widget->setUpdatesEnabled(false);
            qputenv("DROVANA_TEST_CRASH_AT", "download-stored");
            question()->done(DMessageBox::Yes);
            WaitUntil([] { return false; }, 60000);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(137), "<CrashPointForTests> download-stored");
    ASSERT_EQ(HeldLinks::Left().size(), 1);
    cfake::ClearCalls();

    Restart();
    EXPECT_EQ(CountCalls("SVSSendTransferRequest"), 1);
    EXPECT_TRUE(HeldLinks::Left().isEmpty());
    ASSERT_EQ(Downloads().size(), 1);
    EXPECT_EQ(Downloads()[0]->URL, link);
    m_Window->DeInit();
}

// The start asks only for a download a held link stored: the same link
// handed over twice made one download, asked once, and both go; a download
// the link found already there (made before it was held, its request gone
// out then) is not asked again.
TEST_F(WindowReceiving, TheStartAsksOnlyForTheDownloadAHeldLinkStored)
{
    GTEST_FLAG_SET(death_test_style, "fast");
    for (const bool before : {false, true}) {
        SCOPED_TRACE(before ? "made before the link was held" : "the link handed over twice");
        QDir(HeldLinks::Folder()).removeRecursively();
        for (TransferSlot* slot : Downloads())
            TransferSlotManager::DownloadsContainer()->DeleteTransferSlot(slot);
        Window();
        m_Window->Init();
        const QString link = LinkText(kSender, QUuid::createUuid(), QUuid(), false, false);
        if (before) {
            ASSERT_TRUE(m_Window->AddDownload(link));
            TestClock::Advance(1000);
            ASSERT_TRUE(m_Window->CommandQueues()->HoldLinkForReceive(link));
        } else {
            EXPECT_EXIT(
                {
                    qputenv("DROVANA_TEST_CRASH_AT", "download-requested");
                    m_Window->CommandQueues()->HoldLinkForReceive(link);
                    m_Window->CommandQueues()->HoldLinkForReceive(link);
                    m_Window->ValidateCommandQueues();
                    std::_Exit(0);
                },
                ::testing::ExitedWithCode(137), "<CrashPointForTests> download-requested");
            ASSERT_EQ(HeldLinks::Left().size(), 2);
        }
        cfake::ClearCalls();

        Restart();
        ASSERT_EQ(Downloads().size(), 1);
        EXPECT_EQ(CountCalls("SVSSendTransferRequest"), before ? 0 : 1);
        EXPECT_EQ(HeldLinks::Left().size(), before ? 1 : 0);
        m_Window->Init();
        ASSERT_TRUE(WaitUntil([&] { return HeldLinks::Left().isEmpty(); }, 30000));
        EXPECT_EQ(CountCalls("SVSSendTransferRequest"), before ? 0 : 1);
        EXPECT_EQ(Downloads().size(), 1);
        m_Window->DeInit();
    }
}

// The question a link raises comes after the command port's answer: the
// answer is given at once; the window asks in its own time, without waiting
// for the user, and the user's answer decides when it comes. While the
// question waits, other requests are answered.
TEST_F(WindowReceiving, TheQuestionALinkRaisesComesAfterItsAnswer)
{
    qputenv("DROVANA_COMMAND_PORT", "0");
    const auto restore = qScopeGuard([] { qunsetenv("DROVANA_COMMAND_PORT"); });
    CommandServer server;
    server.Start();
    ASSERT_NE(server.ServerPort(), 0);
    Window();
    const QUuid package = QUuid::createUuid();
    ReceivedBefore(package);
    const auto receive = [](const QString& link) {
        return "<R><ACTION>ReceiveFile</ACTION><PARAMS><LINK>" + link.toHtmlEscaped().toUtf8() + "</LINK></PARAMS></R>";
    };
    const QByteArray ok = "<Drovana><Error>0</Error></Drovana>";

    QTcpSocket first;
    first.connectToHost(QHostAddress::LocalHost, server.ServerPort());
    ASSERT_TRUE(first.waitForConnected(5000));
    first.write(receive(LinkText(kSender, package, QUuid(), false, false)));
    QByteArray reply;
    // Without a pass of the window: the answer waits for nothing it does.
    QDeadlineTimer deadline(5000);
    while (reply.size() < ok.size() && !deadline.hasExpired()) {
        QTest::qWait(5);
        reply += first.readAll();
    }
    EXPECT_EQ(reply, ok);

    ModalAnswerer answerer;
    answerer.SetGraceMs(20000);
    QTcpSocket other;
    QByteArray otherReply;
    QTimer whileAsked;
    whileAsked.setInterval(5);
    QObject::connect(&whileAsked, &QTimer::timeout, [&] {
        if (!QApplication::activeModalWidget())
            return;
        if (other.state() == QAbstractSocket::UnconnectedState) {
            other.connectToHost(QHostAddress::LocalHost, server.ServerPort());
            other.write(receive(LinkText(kSender, QUuid::createUuid(), QUuid(), false, false)));
        }
        otherReply += other.readAll();
        if (otherReply.size() >= ok.size()) {
            whileAsked.stop();
            answerer.Click("Yes");
        }
    });
    whileAsked.start();
    m_Window->ValidateCommandQueues();
    EXPECT_TRUE(Downloads().isEmpty());
    ASSERT_TRUE(WaitUntil([&] { return answerer.Boxes().size() == 1; }, 30000));
    // The window's tick after the answer.
    m_Window->ValidateCommandQueues();
    EXPECT_EQ(otherReply, ok);
    EXPECT_TRUE(answerer.AllTexts().contains("It was already received in the past. Continue anyway?"));
    ASSERT_EQ(Downloads().size(), 1);
    EXPECT_EQ(Downloads()[0]->TransferUID, package);
    EXPECT_EQ(CountCalls("SVSSendTransferRequest"), 1);
    EXPECT_EQ(answerer.Unexpected(), 0);
}

TEST_F(WindowReceiving, FileInformationOncePerFile)
{
    Window();
    const QUuid package = QUuid::createUuid();
    m_Window->on_TransferLinkReceived(LinkText(kSender, package, package, true, false));
    ASSERT_EQ(Downloads().size(), 1);
    const int before = Downloads()[0]->Files.size();
    const QUuid file = QUuid::createUuid();
    m_Window->on_TransferFileInfoRecieved(package, file, "b.txt", 9);
    m_Window->on_TransferFileInfoRecieved(package, file, "b.txt", 9);
    m_Window->on_TransferFileInfoRecieved(QUuid::createUuid(), file, "b.txt", 9);
    EXPECT_EQ(Downloads()[0]->Files.size(), before + 1);
}

TEST_F(WindowReceiving, ContactCards)
{
    Window();
    const QUuid bo = QUuid::createUuid();
    const QString card = "ID=" + bo.toString() + "&Name=Bo&Email=bo@example.org";
    cfake::ClearCalls();
    m_Window->on_UserMessageRecieved(bo, "CONTACT|" + card);
    ASSERT_NE(UserContactManager::Container()->GetContact(bo), nullptr);
    EXPECT_EQ(CountCalls("SVSRequestUserInfo"), 1) << "no picture: the full card is asked for";
    cfake::ClearCalls();
    m_Window->on_UserMessageRecieved(bo, "CONTACT|" + card + "&image=(null)");
    EXPECT_EQ(CountCalls("SVSRequestUserInfo"), 0);
    // A card about someone else than its sender counts for nothing.
    const QUuid cy = QUuid::createUuid();
    m_Window->on_UserMessageRecieved(bo, "CONTACT|ID=" + cy.toString() + "&Name=Cy&Email=cy@example.org");
    m_Window->on_UserMessageRecieved(bo, cy.toString() + "|Cy|cy@example.org|");
    EXPECT_EQ(UserContactManager::Container()->GetContact(cy), nullptr);
}

TEST_F(WindowReceiving, ContactLinks)
{
    Window();
    const QUuid dee = QUuid::createUuid();
    for (const QString& id : {dee.toString(QUuid::Id128), dee.toString(QUuid::WithoutBraces)}) {
        UserContactManager::Container()->RemoveContact(dee);
        cfake::ClearCalls();
        m_Window->AddContactFromLink("http://h/Contact/?ID=" + id + "&Name=Dee+Ann&Email=dee%40example.org");
        UserContact* contact = UserContactManager::Container()->GetContact(dee);
        ASSERT_NE(contact, nullptr) << id.toStdString();
        EXPECT_EQ(contact->UserName, "Dee Ann");
        EXPECT_EQ(contact->UserEmail, "dee@example.org");
        EXPECT_EQ(CountCalls("SVSRequestUserInfo"), 1);
        EXPECT_EQ(CountCalls("SVSSendUserQueuedMessage"), 1);
    }
    ModalAnswerer answerer;
    m_Window->AddContactFromLink("http://h/Contact/?ID=" + SettingsManager::MyGUID().toString(QUuid::Id128) +
                                 "&Name=Me&Email=me%40example.org");
    const QStringList told = TakeToldBoxes();
    ASSERT_EQ(told.size(), 1);
    EXPECT_TRUE(told[0].contains("You cannot add yourself as a contact!"));

    // A contact link the service does not answer for adds nothing, and is
    // told as the service not reached; once it answers, the contact is added.
    ServiceUtils::SetDeadlines(300, 0);
    const QUuid eve = QUuid::createUuid();
    const QString link = "http://" + m_Web->HostPort() + "/Contact/?ID=" + eve.toString(QUuid::Id128);
    m_Web->Silent("/app/unContact.php");
    bool unreached = false;
    ServiceUtils::LinkLookup lookup = LookUpAndWait(link, true);
    m_Window->AddContactFromLink(link, &unreached, &lookup);
    EXPECT_TRUE(unreached);
    EXPECT_EQ(UserContactManager::Container()->GetContact(eve), nullptr);
    m_Web->Reply("/app/unContact.php", 200,
                 "ID=" + eve.toString(QUuid::Id128) + "&Name=Eve&Email=eve%40example.org");
    unreached = false;
    lookup = LookUpAndWait(link, true);
    m_Window->AddContactFromLink(link, &unreached, &lookup);
    EXPECT_FALSE(unreached);
    EXPECT_NE(UserContactManager::Container()->GetContact(eve), nullptr);
    EXPECT_TRUE(answerer.Boxes().isEmpty()) << answerer.AllTexts().toStdString();
    EXPECT_TRUE(TakeToldBoxes().isEmpty());
}

// With 100 MiB or less free the new download waits paused for the disk and
// the next tick shows the disk-full notice.
TEST_F(WindowReceiving, NoRoomPausesTheNewDownload)
{
    Window();
    s_Free = 50ull * 1024 * 1024;
    EXPECT_TRUE(m_Window->AddDownload(LinkText(kSender, QUuid::createUuid(), QUuid(), false, false)));
    ASSERT_EQ(Downloads().size(), 1);
    EXPECT_EQ(Downloads()[0]->PauseReason, SV::DiskFull);
    EXPECT_EQ(m_Window->PendingDiskNotice(), 2);
}

// A package still in the inbox: asked again after 30 s; Yes receives it again.
TEST_F(WindowReceiving, ReceivedBeforeAsksFirst)
{
    Window();
    const QUuid package = QUuid::createUuid();
    std::unique_ptr<TransferSlot> old(NewSlot(SV::Download));
    auto* entry = new InboxEntry(old.get());
    entry->ShareUID = package;
    entry->TransferCreatedDateTime = TestClock::Now() - 60000;
    InboxEntryManager::Container()->InboxEntries.append(entry);
    ModalAnswerer answerer;
    // Asked, not waited for: the link goes on once answered.
    answerer.Click("No");
    EXPECT_FALSE(m_Window->AddDownload(LinkText(kSender, package, QUuid(), false, false)));
    ASSERT_TRUE(answerer.WaitAnswered(1, 30000));
    m_Window->ValidateCommandQueues();
    EXPECT_TRUE(Downloads().isEmpty());
    answerer.Click("Yes");
    EXPECT_FALSE(m_Window->AddDownload(LinkText(kSender, package, QUuid(), false, false)));
    ASSERT_TRUE(answerer.WaitAnswered(2, 30000));
    m_Window->ValidateCommandQueues();
    EXPECT_EQ(answerer.Boxes().size(), 2);
    EXPECT_TRUE(answerer.AllTexts().contains("It was already received in the past. Continue anyway?"));
    EXPECT_EQ(Downloads().size(), 1);
}

// Peer transfer events arrive as user messages: the placeholder's own sender
// moves its peer state, anybody else changes nothing, and a cancel for a
// share the sender no longer has ends the placeholder as removed.
TEST_F(WindowReceiving, PeerEventsFromTheLibraryReachThePlaceholder)
{
    Window();
    m_Window->Init();
    const QUuid package = QUuid::createUuid();
    ASSERT_TRUE(m_Window->AddDownload(LinkText(kSender, package, QUuid(), false, false)));
    ASSERT_EQ(Downloads().size(), 1);
    TransferSlot* placeholder = Downloads()[0];
    const QString id = package.toString();

    MessageFromLibrary(kSender, "EVENT|1|" + id + "|6");
    EXPECT_TRUE(WaitUntil([&] { return placeholder->PeerState == -1; })) << placeholder->PeerState;
    MessageFromLibrary(kSender, "EVENT|1|" + id + "|5");
    EXPECT_TRUE(WaitUntil([&] { return placeholder->PeerState == 1; })) << placeholder->PeerState;

    // Another user's cancel changes nothing.
    MessageFromLibrary(QUuid::createUuid(), "EVENT|1|" + id + "|3");
    WaitUntil([] { return false; }, 300);
    EXPECT_NE(placeholder->DisplayedStatus, SV::REMOVED);

    MessageFromLibrary(kSender, "EVENT|1|" + id + "|3");
    ASSERT_TRUE(WaitUntil([&] { return placeholder->DisplayedStatus == SV::REMOVED; }));
    EXPECT_TRUE(PassUntil([&] { return Downloads().isEmpty(); }));
    HistoryEntry* entry = HistoryEntryManager::Container()->GetEntryByShareUID(package);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->Status, SV::HistoryRemoved);
    EXPECT_EQ(entry->PeerUID, kSender);
}

// A requested link fills only a placeholder that the library does not run
// yet and that waits for this very sender.
TEST_F(WindowReceiving, RequestedLinkFillsOnlyAWaitingPlaceholderOfItsSender)
{
    struct Case {
        const char* what;
        bool running;
        QUuid linkSender;
        bool filled;
    };
    const QUuid stranger("{5e000000-0000-4000-8000-0000000000b2}");
    const Case cases[] = {
        {"waiting placeholder, its sender", false, kSender, true},
        {"waiting placeholder, another sender", false, stranger, false},
        {"running download, its sender", true, kSender, false},
    };
    Window();
    for (const Case& c : cases) {
        for (TransferSlot* slot : Downloads())
            TransferSlotManager::DownloadsContainer()->DeleteTransferSlot(slot);
        cfake::Reset();
        TransferSlot* slot = nullptr;
        if (c.running) {
            slot = AddSlot(SV::Download, 7, SV::RECEIVING, {"a.txt"});
            slot->PeerUID = kSender;
            ASSERT_TRUE(PassUntil([&] { return slot->NativeID != 0; })) << c.what;
        } else {
            ASSERT_TRUE(m_Window->AddDownload(LinkText(kSender, QUuid::createUuid(), QUuid(), false, false)));
            slot = Downloads().value(0);
        }
        ASSERT_NE(slot, nullptr) << c.what;
        const QUuid before = slot->TransferUID;
        const QUuid answer = QUuid::createUuid();
        m_Window->on_TransferLinkReceived(LinkText(c.linkSender, answer, slot->ShareUID, true, true));
        EXPECT_EQ(Downloads().size(), 1) << c.what;
        EXPECT_EQ(slot->TransferUID, c.filled ? answer : before) << c.what;
        EXPECT_EQ(CountCalls("SVSInitiateDownload"), c.filled ? 1 : 0) << c.what;
    }
}

// Callbacks still queued when the window shuts down are dropped: nothing of
// them runs after the library stopped.
TEST_F(WindowReceiving, QueuedCallbacksDoNotOutliveTheLibrary)
{
    Window();
    m_Window->Init();
    ASSERT_TRUE(m_Window->AddDownload(LinkText(kSender, QUuid::createUuid(), QUuid(), false, false)));
    TransferSlot* placeholder = Downloads().value(0);
    ASSERT_NE(placeholder, nullptr);
    const QUuid placeholderId = placeholder->TransferUID;
    const std::string pushed = LinkText(kSender, QUuid::createUuid(), QUuid::createUuid(), true, false).toStdString();
    const QUuid file = QUuid::createUuid();
    cfake::FireFromThread([&](const cfake::Callbacks& callbacks) {
        callbacks.transferLink(pushed.c_str());
        callbacks.transferFileInfo(NativeMethods::Bytes(placeholderId), NativeMethods::Bytes(file), 9, "late.txt");
    });
    ShutDownAndExpectNoLibraryCallAfter(300);
    EXPECT_EQ(Downloads().size(), 1);
    EXPECT_TRUE(placeholder->Files.isEmpty());
}

// A peer-status answer on its way at shut-down does not reach the stopped
// library either.
TEST_F(WindowReceiving, PeerStatusAnswersDoNotOutliveTheLibrary)
{
    Window();
    m_Window->Init();
    TransferSlot* slot = AddSlot(SV::Download, 8, SV::RECEIVING, {"a.txt"});
    ASSERT_TRUE(PassUntil([&] { return slot->NativeID != 0; }));
    m_Web->Reply("/transfers/status.php", 200, "5", 700);
    slot->SendPeerStatusRequest();
    ASSERT_TRUE(WaitUntil([&] { return !RequestsWith("/transfers/status.php").isEmpty(); }));
    ShutDownAndExpectNoLibraryCallAfter(1500);
}

// A lookup the link service does not answer (none in time, a server in
// trouble, an answer cut short) says nothing of the link: no box calls it
// invalid; a pop-up says the service did not answer about it. A held link
// stays held and is tried again after its own wait; the one behind it goes
// on meanwhile. Once the service answers it is taken, and the pop-up goes.
TEST_F(WindowReceiving, ALinkTheLinkServiceDoesNotAnswerIsKeptAndNeverCalledInvalid)
{
    ServiceUtils::SetDeadlines(300, 0);
    QDir(HeldLinks::Folder()).removeRecursively();
    Window();
    ModalAnswerer answerer;
    answerer.SetGraceMs(100);
    const auto notices = [] {
        int count = 0;
        if (NotificationManager::_PropBag)
            for (const Notification* notice : NotificationManager::_PropBag->Notifications)
                count += notice->Text.contains("did not answer") ? 1 : 0;
        return count;
    };
    const QString link = "http://" + m_Web->HostPort() + "/fl.php?ID=slow";
    struct Case {
        const char* Name;
        std::function<void()> Serve;
    };
    // A captive portal or a proxy in front of the service answers in its
    // place: with a redirect to its login page, the page itself, or a page
    // of its own.
    const QJsonObject toLogin{{"Location", "http://" + m_Web->HostPort() + "/login"}};
    const QList<Case> cases = {
        {"no answer in time", [&] { m_Web->Silent("/unlinker.php"); }},
        {"server in trouble", [&] { m_Web->Reply("/unlinker.php", 503, ""); }},
        {"answer cut short", [&] { m_Web->ReplyCutShort("/unlinker.php", 200, "pp=", 4000); }},
        {"redirect to a login page", [&] { m_Web->ReplyBytes("/unlinker.php", 302, "", toLogin); }},
        {"a login page", [&] { m_Web->Reply("/unlinker.php", 200, "<html><form action=/login>Sign in</form>"); }},
        {"a proxy's own page", [&] { m_Web->Reply("/unlinker.php", 403, "<html>Access denied</html>"); }},
        {"a proxy's page not found", [&] { m_Web->Reply("/unlinker.php", 404, "<html>Not Found</html>"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        c.Serve();
        bool unreached = false;
        EXPECT_FALSE(AddShortLink(link, &unreached));
        EXPECT_TRUE(unreached);
        EXPECT_EQ(notices(), 1);
    }
    EXPECT_TRUE(answerer.Boxes().isEmpty()) << answerer.AllTexts().toStdString();

    m_Web->Silent("/unlinker.php");
    const QUuid first = QUuid::createUuid();
    const QUuid second = QUuid::createUuid();
    ASSERT_TRUE(m_Window->CommandQueues()->HoldLinkForReceive(link));
    ASSERT_TRUE(m_Window->CommandQueues()->HoldLinkForReceive(LinkText(kSender, second, QUuid(), false, false)));
    m_Window->ValidateCommandQueues();
    // The link behind it does not wait for its lookup: the same pass takes it.
    ASSERT_EQ(Downloads().size(), 1);
    EXPECT_EQ(Downloads()[0]->TransferUID, second);
    EXPECT_EQ(HeldLinks::Left().size(), 1);
    // The lookup's time-out is no answer: the link waits to be tried again.
    ASSERT_TRUE(WaitUntil([&] { return m_Window->CommandQueues()->LinkRetryWaitMs() > 0; }, 30000));
    EXPECT_EQ(HeldLinks::Left().size(), 1);
    EXPECT_EQ(notices(), 1);
    // The service answers about another link: that says nothing of the one
    // that waits, whose notice stays (and is not shown anew).
    const QUuid eve = QUuid::createUuid();
    m_Web->Reply("/app/unContact.php", 200, "ID=" + eve.toString(QUuid::Id128) + "&Name=Eve&Email=eve%40example.org");
    ASSERT_TRUE(m_Window->CommandQueues()->HoldLinkForReceive("http://" + m_Web->HostPort() + "/Contact/?ID=" +
                                                              eve.toString(QUuid::Id128)));
    ASSERT_TRUE(WaitUntil([&] { return UserContactManager::Container()->GetContact(eve) != nullptr; }, 30000));
    EXPECT_EQ(notices(), 1);

    // Its own wait ends (the window's clock moves on), and the service answers.
    m_Web->Reply("/unlinker.php", 200, LinkText(kSender, first, QUuid(), false, false));
    TestClock::Advance(CommandIntake::kFirstLinkRetryMs);
    ASSERT_TRUE(WaitUntil([&] { return Downloads().size() == 2; }, 30000));
    EXPECT_EQ(Downloads()[1]->TransferUID, first);
    EXPECT_TRUE(HeldLinks::Left().isEmpty());
    EXPECT_EQ(notices(), 0);
    EXPECT_TRUE(answerer.Boxes().isEmpty()) << answerer.AllTexts().toStdString();
    EXPECT_TRUE(TakeToldBoxes().isEmpty());
    EXPECT_EQ(answerer.Unexpected(), 0);
}

// The preferences an add-on asks for (OpenWindow) are opened, not waited
// in: the pass that opens them ends, and the links handed over while they
// are open are worked off; a second request shows the same dialog.
TEST_F(WindowReceiving, ThePreferencesAnAddOnOpensHoldNothingUp)
{
    QDir(HeldLinks::Folder()).removeRecursively();
    Window();
    m_Window->Init();
    ModalAnswerer answerer;
    answerer.SetGraceMs(60000);
    m_Window->CommandQueues()->EnqueueOpenSettingsCommand(1, "Outlook");
    m_Window->ValidateCommandQueues();
    const auto open = [&] {
        int shown = 0;
        for (const SettingsDialog* dialog : m_Window->findChildren<SettingsDialog*>())
            shown += dialog->isVisible() ? 1 : 0;
        return shown;
    };
    ASSERT_EQ(open(), 1);
    const QUuid package = QUuid::createUuid();
    ASSERT_TRUE(m_Window->CommandQueues()->HoldLinkForReceive(LinkText(kSender, package, QUuid(), false, false)));
    ASSERT_TRUE(WaitUntil([&] { return HeldLinks::Left().isEmpty(); }, 30000));
    ASSERT_EQ(Downloads().size(), 1);
    EXPECT_EQ(Downloads()[0]->TransferUID, package);
    m_Window->CommandQueues()->EnqueueOpenSettingsCommand(1, "Outlook");
    m_Window->ValidateCommandQueues();
    EXPECT_EQ(open(), 1);
    answerer.Escape();
    ASSERT_TRUE(answerer.WaitAnswered(1, 30000));
    EXPECT_TRUE(WaitUntil([&] { return open() == 0; }, 30000));
    EXPECT_EQ(answerer.Unexpected(), 0);
}

// A link that finds no usable download folder (or no name yet) is not taken
// now: it stays held and waits, with the links behind it, for usable
// settings. One box asks for all of them, opened, not waited in: the pass
// ends, and a share handed over meanwhile is made at once. Once the settings
// are usable (chosen in the preferences, after a cancel too, or the folder
// back without a click) the links are placed in their order, the same link
// handed over twice once; a crash while the box is open leaves them held for
// the next start.
TEST_F(WindowReceiving, LinksWaitForAUsableFolderAndHoldNothingElseUp)
{
    enum class Cure { ChosenInThePreferences, CancelledFirst, NoNameYet, FolderBackWithoutAClick, CrashThenFolderBack };
    const auto boxes = [this] {
        QList<DMessageBox*> shown;
        for (DMessageBox* box : m_Window->findChildren<DMessageBox*>())
            if (box->isVisible())
                shown << box;
        return shown;
    };
    const auto preferences = [this] {
        QList<SettingsDialog*> shown;
        for (SettingsDialog* dialog : m_Window->findChildren<SettingsDialog*>())
            if (dialog->isVisible())
                shown << dialog;
        return shown;
    };
    const QString fresh = m_Case.path() + "/Fresh";
    const QString shared = m_Case.path() + "/shared.txt";
    QFile file(shared);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("s");
    file.close();
    for (const Cure cure : {Cure::ChosenInThePreferences, Cure::CancelledFirst, Cure::NoNameYet,
                            Cure::FolderBackWithoutAClick, Cure::CrashThenFolderBack}) {
        SCOPED_TRACE(int(cure));
        QDir(HeldLinks::Folder()).removeRecursively();
        for (TransferSlot* slot : Downloads())
            TransferSlotManager::DownloadsContainer()->DeleteTransferSlot(slot);
        QDir().mkpath(m_Downloads);
        SettingsManager::SetDownloadFolder(m_Downloads);
        Window();
        m_Window->Init();
        if (cure == Cure::NoNameYet)
            SettingsManager::SetMyName(QString());
        else
            ASSERT_TRUE(QDir(m_Downloads).removeRecursively());
        const int sharesBefore = int(ShareLinkManager::Container()->ShareLinks.size());
        cfake::ClearCalls();

        // A box waited in inside the pass is closed by a quit, which ends
        // the wait; the case fails rather than hangs.
        bool inPass = false;
        bool waitedIn = false;
        QTimer guard;
        QObject::connect(&guard, &QTimer::timeout, [&] {
            if (QWidget* modal = QApplication::activeModalWidget(); modal && inPass) {
                waitedIn = true;
                SettingsManager::PropBag()->Quitting = true;
                modal->close();
            }
        });
        guard.start(20);
        const QUuid first = QUuid::createUuid();
        const QUuid second = QUuid::createUuid();
        const QString firstLink = LinkText(kSender, first, QUuid(), false, false);
        ASSERT_TRUE(m_Window->CommandQueues()->HoldLinkForReceive(firstLink));
        inPass = true;
        m_Window->ValidateCommandQueues();
        inPass = false;
        SettingsManager::PropBag()->Quitting = false;
        ASSERT_FALSE(waitedIn) << "the pass waited for the user";
        ASSERT_EQ(boxes().size() + preferences().size(), 1);
        EXPECT_EQ(preferences().size(), cure == Cure::NoNameYet ? 1 : 0);

        // Handed over while it is open: another link, the first again, a share.
        ASSERT_TRUE(m_Window->CommandQueues()->HoldLinkForReceive(LinkText(kSender, second, QUuid(), false, false)));
        ASSERT_TRUE(m_Window->CommandQueues()->HoldLinkForReceive(firstLink));
        ASSERT_TRUE(m_Window->CommandQueues()->HoldFilesForShare({shared}));
        ASSERT_TRUE(WaitUntil(
            [&] {
                return m_Window->CommandQueues()->LinkListsToReceive().isEmpty() && HeldLinks::FilesLeft().isEmpty();
            },
            30000));
        EXPECT_EQ(ShareLinkManager::Container()->ShareLinks.size(), sharesBefore + 1);
        EXPECT_TRUE(Downloads().isEmpty());
        EXPECT_EQ(HeldLinks::Left().size(), 3);
        EXPECT_EQ(boxes().size() + preferences().size(), 1) << "asked once for all";

        const auto choose = [&](bool accept) {
            if (!boxes().isEmpty())
                boxes()[0]->close();
            ASSERT_EQ(preferences().size(), 1);
            SettingsDialog* dialog = preferences()[0];
            if (!accept) {
                dialog->reject();
                return;
            }
            QDir().mkpath(fresh);
            dialog->lineEditDownloadsFolder->setText(fresh);
            dialog->lineEditMyName->setText("Anna Berg");
            dialog->accept();
        };
        QString placedIn = fresh;
        switch (cure) {
        case Cure::CancelledFirst:
            choose(false);
            // Still nowhere to receive: asked again.
            ASSERT_TRUE(WaitUntil([&] { return boxes().size() == 1; }, 30000));
            EXPECT_TRUE(Downloads().isEmpty());
            [[fallthrough]];
        case Cure::ChosenInThePreferences:
        case Cure::NoNameYet:
            choose(true);
            break;
        case Cure::FolderBackWithoutAClick:
            QDir().mkpath(m_Downloads);
            placedIn = m_Downloads;
            break;
        case Cure::CrashThenFolderBack:
            Restart();
            EXPECT_EQ(HeldLinks::Left().size(), 3);
            QDir().mkpath(m_Downloads);
            placedIn = m_Downloads;
            m_Window->Init();
            break;
        }
        ASSERT_TRUE(WaitUntil([&] { return HeldLinks::Left().isEmpty(); }, 30000));
        ASSERT_EQ(Downloads().size(), 2);
        EXPECT_EQ(Downloads()[0]->TransferUID, first);
        EXPECT_EQ(Downloads()[1]->TransferUID, second);
        EXPECT_EQ(SettingsManager::DownloadFolder(), placedIn);
        EXPECT_TRUE(WaitUntil([&] { return boxes().isEmpty() && preferences().isEmpty(); }, 30000));
        EXPECT_EQ(CountCalls("SVSSendTransferRequest"), 2);
        cfake::ClearCalls();
        m_Window->DeInit();
    }
}

// While the folder box is open, a share handed over and a later link leave
// it the one box that takes the keys (the last box opened blocks the
// others): the share's box opens once it is answered. A Return the user
// types answers it, and the preferences open, with the share's box.
TEST_F(WindowReceiving, TheFolderBoxKeepsTheKeysWhileWorkIsHandedOver)
{
    QDir(HeldLinks::Folder()).removeRecursively();
    const QString shared = m_Case.path() + "/shared.txt";
    QFile file(shared);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("s");
    file.close();
    Window();
    m_Window->Init();
    ASSERT_TRUE(QDir(m_Downloads).removeRecursively());
    ASSERT_TRUE(m_Window->CommandQueues()->HoldLinkForReceive(LinkText(kSender, QUuid::createUuid(), QUuid(), false, false)));
    m_Window->ValidateCommandQueues();
    QPointer<DMessageBox> box;
    for (DMessageBox* shown : m_Window->findChildren<DMessageBox*>())
        if (shown->isVisible())
            box = shown;
    ASSERT_NE(box, nullptr);
    const auto hasTheKeys = [&] {
        // Focus changes reach the application queued.
        QCoreApplication::processEvents();
        return box && box->isVisible() && QApplication::activeModalWidget() == box &&
               QGuiApplication::focusWindow() == box->windowHandle();
    };
    ASSERT_TRUE(hasTheKeys());

    ASSERT_TRUE(m_Window->CommandQueues()->HoldFilesForShare({shared}));
    m_Window->ValidateCommandQueues();
    ASSERT_TRUE(WaitUntil([] { return HeldLinks::FilesLeft().isEmpty(); }, 30000));
    const auto told = [this] {
        const QList<ShareCreatedDialog*> dialogs = m_Window->findChildren<ShareCreatedDialog*>();
        return std::count_if(dialogs.begin(), dialogs.end(), [](const QWidget* w) { return w->isVisible(); });
    };
    ASSERT_EQ(told(), 0);
    EXPECT_TRUE(hasTheKeys()) << "after the share";

    ASSERT_TRUE(m_Window->CommandQueues()->HoldLinkForReceive(LinkText(kSender, QUuid::createUuid(), QUuid(), false, false)));
    m_Window->ValidateCommandQueues();
    ASSERT_TRUE(m_Window->CommandQueues()->LinkListsToReceive().isEmpty());
    EXPECT_TRUE(hasTheKeys()) << "after a later link";

    QTest::keyClick(QGuiApplication::focusWindow(), Qt::Key_Return);
    EXPECT_TRUE(WaitUntil(
        [&] {
            for (const SettingsDialog* dialog : m_Window->findChildren<SettingsDialog*>())
                if (dialog->isVisible())
                    return !box || !box->isVisible();
            return false;
        },
        30000));
    // The share's box, to be read now, below the preferences the Return opened.
    EXPECT_EQ(told(), 1);
    EXPECT_NE(qobject_cast<SettingsDialog*>(QApplication::activeModalWidget()), nullptr);
    EXPECT_EQ(HeldLinks::Left().size(), 2);
    m_Window->DeInit();
}

// The tour's tip never lies over a box: a box opened over the window hides
// it, and no tick shows it while one is open. Hidden so, its step is not
// done when the inbox shows a download (after a Yes to a link received
// before): the user never acted on it.
TEST_F(WindowReceiving, TheTourTipNeverCoversABox)
{
    QDir(HeldLinks::Folder()).removeRecursively();
    Window();
    m_Window->Init();
    // The first pass works off the raise request of the program's own command line.
    m_Window->ValidateCommandQueues();
    // The step of the first download's tip is done: the getting-started tip is the one shown.
    SettingsManager::PropBag()->ProductTourMainStep = 2;
    GuideTip* tip = m_Window->GuideTipWidget();
    const auto tick = [this] {
        m_Window->activateWindow();
        WaitUntil([this] { return QApplication::activeWindow() == m_Window.get(); }, 30000);
        m_Window->ProductTourTriger(nullptr);
    };
    tick();
    ASSERT_TRUE(tip->isVisible());
    ASSERT_EQ(tip->Id(), 1);

    m_Window->TellAboutLink("Told.", DMessageBox::Ok);
    EXPECT_FALSE(tip->isVisible()) << "a box opened over it";
    tick();
    EXPECT_FALSE(tip->isVisible()) << "shown while a box is open";
    EXPECT_EQ(TakeToldBoxes(), QStringList{"Told."});
    tick();
    ASSERT_TRUE(tip->isVisible()) << "back once the box is answered";
    EXPECT_EQ(SettingsManager::PropBag()->ProductTourMainStep, 2);

    const QUuid package = QUuid::createUuid();
    ReceivedBefore(package);
    ModalAnswerer answerer;
    answerer.Click("Yes");
    ASSERT_TRUE(m_Window->CommandQueues()->HoldLinkForReceive(LinkText(kSender, package, QUuid(), false, false)));
    m_Window->ValidateCommandQueues();
    ASSERT_TRUE(answerer.WaitAnswered(1, 30000));
    // The pass of the answered link: its download is shown in the inbox.
    m_Window->ValidateCommandQueues();
    ASSERT_EQ(Downloads().size(), 1);
    EXPECT_EQ(SettingsManager::PropBag()->ProductTourMainStep, 2);
    EXPECT_EQ(answerer.Unexpected(), 0);
    m_Window->DeInit();
}

// A share whose link was answered is stored at the window's end even when
// its pass never ran (a quit came first): the next start serves it.
TEST_F(WindowReceiving, AShareWaitingForItsPassIsStoredAtTheEnd)
{
    Window();
    m_Window->Init();
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    QFile file(folder.filePath("b.txt"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("b");
    file.close();
    auto* share = new ShareLink;
    ASSERT_TRUE(share->AddFile(QFileInfo(file.fileName()), "b.txt"));
    const QUuid uid = share->ShareUID;
    m_Window->CommandQueues()->EnqueueLinkForShare(share);
    m_Window->DeInit();
    EXPECT_NE(ShareLinkManager::Container()->GetShareLinkByUID(uid), nullptr);

    Restart();
    ShareLink* stored = ShareLinkManager::Container()->GetShareLinkByUID(uid);
    ASSERT_NE(stored, nullptr);
    ASSERT_EQ(stored->Files.size(), 1);
    EXPECT_EQ(stored->Files[0]->ShareName, "b.txt");
}
