// Supervision of transfers, the user's actions on them and the disk guard.
#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QStackedWidget>
#include <QStorageInfo>
#include <QToolButton>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

#include "cfake.h"
#include "fulldisk.h"
#include "historyentry.h"
#include "historyentrymanager.h"
#include "inboxentry.h"
#include "inboxentrymanager.h"
#include "inboxform.h"
#include "mainwindowkit.h"
#include "modalanswerer.h"
#include "nativemethods.h"
#include "notificationmanager.h"
#include "serviceutils.h"
#include "settingsmanager.h"
#include "sharelink.h"
#include "sharelinkmanager.h"
#include "sysutils.h"
#include "testclock.h"
#include "testenvironment.h"
#include "transfersform.h"
#include "transferslot.h"
#include "transferslotmanager.h"
#include "transferswindow.h"
#include "ui_mainwindow.h"
#include "waituntil.h"

class Supervision : public MainWindowTest
{
protected:
    // A completed download of one file from Ann, with a library id, whose
    // file waits for room: the download folder a small full disk of its own
    // (`bytes`, and `inodes` at most where not 0), the incoming folder
    // another. The disk is filled from a folder of it, given to `fill`; the
    // file waits an hour, and once `free` frees some there it moves within
    // seconds.
    void ExpectAWaitingFileMovesSoonAfterFreeing(unsigned long id, qint64 bytes, qint64 inodes,
                                                const std::function<void(const QString&)>& fill,
                                                const std::function<void(const QString&)>& free)
    {
        Window();
        FullDisk disk(m_Downloads, bytes, inodes);
        FullDisk incoming(SettingsManager::IncomingFolder(), 4 * 1024 * 1024);
        if (!disk.Mounted() || !incoming.Mounted())
            GTEST_SKIP() << "no right to mount a small filesystem here";
        const QString elsewhere = m_Downloads + "/.kept";
        ASSERT_TRUE(QDir().mkpath(elsewhere));
        ASSERT_NO_FATAL_FAILURE(fill(elsewhere));
        const QUuid uid = ReceiveFromAnn(id, {"k.bin"});
        ASSERT_FALSE(uid.isNull()) << "the download stayed listed";
        InboxEntry* entry = InboxEntryManager::Container()->GetInboxEntryByTransferUID(uid);
        ASSERT_NE(entry, nullptr);
        // Tried for an hour: the back-off is at its longest.
        PassAnHour();
        ASSERT_EQ(entry->FilesAwaitingMove().size(), 1) << entry->Files[0]->MoveError.toStdString();

        ASSERT_NO_FATAL_FAILURE(free(elsewhere));
        EXPECT_TRUE(PassUntilMoved(entry));
        EXPECT_EQ(ReadAll(entry->Files[0]->GetDestinationPath(entry->EntryFolder)), "data");
    }
};
using Control = MainWindowTest;

namespace
{
QList<TransferSlot*>& Downloads()
{
    return TransferSlotManager::DownloadsContainer()->TransferSlots;
}

QList<TransferSlot*>& Uploads()
{
    return TransferSlotManager::UploadsContainer()->TransferSlots;
}

Notification* LastNotice()
{
    auto& list = NotificationManager::_PropBag->Notifications;
    return list.isEmpty() ? nullptr : list.last();
}

// Writes the file until its disk takes not one more byte; whether it did.
bool FillWith(const QString& path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0)
        return false;
    bool full = false;
    for (const QByteArray& chunk : {QByteArray(64 * 1024, 'f'), QByteArray(1, 'f')})
        for (;;) {
            if (::write(fd, chunk.constData(), size_t(chunk.size())) < 0) {
                full = errno == ENOSPC;
                break;
            }
        }
    ::close(fd);
    return full;
}
}  // namespace

// A package that stands for a file the sender no longer has, after a
// restart: the completion callbacks of the earlier run are gone, and the
// files the library holds whole are delivered all the same; only the one
// not there is named.
TEST_F(Supervision, FilesDoneBeforeARestartAreDeliveredWhileThePackageStands)
{
    Window();
    TransferSlot* slot = AddSlot(SV::Download, 61, SV::FILE_NOT_FOUND, {"One/a.bin", "One/b.bin", "One/c.bin"});
    slot->PeerName = "Ann";
    for (int done : {0, 2})
        cfake::SetTransferFileDone(61, NativeMethods::Bytes(slot->Files[done]->FileGUID));
    InboxEntry* entry = nullptr;
    ASSERT_TRUE(PassUntil([&] {
        entry = InboxEntryManager::Container()->GetInboxEntryByTransferUID(slot->TransferUID);
        return entry && entry->Files.size() == 2 && entry->FilesAwaitingMove().isEmpty();
    }));
    QStringList names;
    for (const InboxEntryFile* file : entry->Files) {
        names << file->Name;
        EXPECT_EQ(ReadAll(file->GetDestinationPath(entry->EntryFolder)), "data") << file->Name.toStdString();
    }
    names.sort();
    EXPECT_EQ(names, (QStringList{"One/a.bin", "One/c.bin"}));
    EXPECT_TRUE(QFile::exists(slot->Files[1]->GetIncomingFilePath()));
    const QString told = NoticeTexts().join("\n");
    EXPECT_TRUE(told.contains("\"One/b.bin\" is no longer at the sender (Ann)")) << told.toStdString();
    EXPECT_FALSE(told.contains("a.bin") || told.contains("c.bin")) << told.toStdString();
    EXPECT_EQ(Downloads().size(), 1);
}

// A received file that waits for room on a full disk (the download folder a
// small disk of its own, the incoming folder another: the file is copied),
// long enough for its retry to back off to minutes. Room made in another
// folder of that disk changes none of the folders watched for it: it moves
// within seconds all the same.
TEST_F(Supervision, AWaitingFileMovesSoonAfterRoomIsMadeElsewhereOnItsDisk)
{
    const auto fill = [](const QString& elsewhere) { ASSERT_TRUE(FillWith(elsewhere + "/filler")); };
    const auto free = [](const QString& elsewhere) { ASSERT_TRUE(QFile::remove(elsewhere + "/filler")); };
    ExpectAWaitingFileMovesSoonAfterFreeing(62, 512 * 1024, 0, fill, free);
}

// The same with a download folder's disk out of inodes, not of room: small
// files removed elsewhere on it free no room worth the name, and the file
// moves within seconds all the same.
TEST_F(Supervision, AWaitingFileMovesSoonAfterInodesAreFreedElsewhereOnItsDisk)
{
    // Empty files until the disk takes not one more.
    const auto fill = [](const QString& elsewhere) {
        int made = 0;
        for (;; ++made) {
            const int fd = ::open(QFile::encodeName(elsewhere + "/" + QString::number(made)).constData(),
                                  O_WRONLY | O_CREAT | O_EXCL, 0600);
            if (fd < 0) {
                ASSERT_EQ(errno, ENOSPC);
                break;
            }
            ::close(fd);
        }
        ASSERT_GT(made, 8);
    };
    const auto free = [](const QString& elsewhere) {
        for (int i = 0; i < 8; ++i)
            ASSERT_TRUE(QFile::remove(elsewhere + "/" + QString::number(i)));
    };
    ExpectAWaitingFileMovesSoonAfterFreeing(63, 4 * 1024 * 1024, 64, fill, free);
}

TEST_F(Supervision, CompletedDownloadBecomesAnInboxRowInTheSamePass)
{
    MainWindow* w = Window();
    TransferSlot* slot = AddSlot(SV::Download, 42, SV::COMPLETED, {"a.txt"});
    const QUuid uid = slot->TransferUID;
    const QString incoming = slot->Files.first()->GetIncomingFilePath();
    ASSERT_TRUE(PassUntil([] { return Downloads().isEmpty(); }));

    InboxEntryManager* inbox = InboxEntryManager::Container();
    ASSERT_EQ(inbox->InboxEntries.size(), 1);
    InboxEntry* entry = inbox->InboxEntries.first();
    EXPECT_EQ(entry->TransferUID, uid);
    EXPECT_NE(entry->ListItem, nullptr);
    EXPECT_EQ(w->Inbox()->ui.treeWidget->topLevelItem(0), entry->ListItem);
    EXPECT_FALSE(QFile::exists(incoming));
    EXPECT_TRUE(QFile::exists(entry->EntryFolder + "a.txt"));
    EXPECT_EQ(w->Form()->labelInboxBadge->styleSheet(), "image: url(:/Main/Badge1); image-position: left center;");
    ASSERT_NE(LastNotice(), nullptr);
    EXPECT_EQ(LastNotice()->Text, "\"a.txt\" received.");
    EXPECT_EQ(LastNotice()->Actions, "Open File");
    EXPECT_EQ(LastNotice()->Icon, Notification::Completed);
    // Stored by that pass: the entry's file, no slot file.
    EXPECT_TRUE(QFile::exists(inbox->InboxEntryFilePath(entry)));
    EXPECT_EQ(HistoryEntryManager::Container()->HistoryEntries.size(), 1);
}

// A package's completion from the library (its own thread) runs a pass at
// once: the slot is finished with no supervision tick (none runs here).
TEST_F(Supervision, CompletionFromTheLibraryRunsAPassAtOnce)
{
    Window();
    struct Case {
        SV::TransferType Type;
        unsigned long Id;
    };
    for (const Case& c : {Case{SV::Download, 42}, Case{SV::Upload, 43}}) {
        SCOPED_TRACE(c.Type == SV::Download ? "download" : "upload");
        TransferSlot* slot = AddSlot(c.Type, c.Id, SV::COMPLETED, {"a.txt"});
        const QUuid uid = slot->TransferUID;
        const QList<TransferSlot*>& list = c.Type == SV::Download ? Downloads() : Uploads();
        ASSERT_EQ(list.size(), 1);
        cfake::FireFromThread([&](const cfake::Callbacks& callbacks) {
            const auto fire =
                c.Type == SV::Download ? callbacks.downloadPackageCompleted : callbacks.uploadPackageCompleted;
            ASSERT_NE(fire, nullptr);
            fire(const_cast<unsigned char*>(NativeMethods::Bytes(uid)));
        });
        EXPECT_TRUE(WaitUntil([&] { return list.isEmpty(); }, 20000));
    }
    EXPECT_EQ(InboxEntryManager::Container()->InboxEntries.size(), 1);
}

// Names of more than 255 bytes from a peer: the dated folder and every part
// of each file's path are shortened between characters, keep their
// extension and stay apart, so the package lands where its entry says.
TEST_F(Supervision, LongNamesAreShortenedIntoTheirFolder)
{
    Window();
    const QString twoByte = QString(150, QChar(0x00e9));       // é, 300 bytes
    const QString threeByte = QString(100, QChar(0x20ac));     // €, 300 bytes
    QString fourByte;                                          // 😀, 300 bytes
    for (int i = 0; i < 75; ++i)
        fourByte += QString::fromUtf8("\xF0\x9F\x98\x80");
    const QString plain = QString(296, 'n');
    const QStringList names{plain + "1.txt", plain + "2.txt", twoByte + ".txt", "x" + threeByte + ".jpeg",
                            fourByte + "/" + "inner.txt", QString(300, 'a')};
    TransferSlot* slot = AddSlot(SV::Download, 42, SV::COMPLETED, names);
    slot->PeerName = "x" + fourByte;
    const QStringList incoming = [&] {
        QStringList paths;
        for (const TransferSlotFile* file : slot->Files)
            paths << file->GetIncomingFilePath();
        return paths;
    }();
    ASSERT_TRUE(PassUntil([] { return Downloads().isEmpty(); }));

    ASSERT_EQ(InboxEntryManager::Container()->InboxEntries.size(), 1);
    InboxEntry* entry = InboxEntryManager::Container()->InboxEntries.first();
    ASSERT_TRUE(entry->EntryFolder.startsWith(m_Downloads + "/"));
    EXPECT_TRUE(QDir(entry->EntryFolder).exists()) << qPrintable(entry->EntryFolder);
    const QString folderName = QDir(entry->EntryFolder).dirName();
    EXPECT_LE(folderName.toUtf8().size(), 255);
    EXPECT_TRUE(folderName.startsWith(QDateTime::fromMSecsSinceEpoch(kStartMs).toString("yyyy-MM-dd") + "_from_x" +
                                      fourByte.left(20)));
    QStringList destinations;
    for (const InboxEntryFile* file : entry->Files) {
        const QString destination = file->GetDestinationPath(entry->EntryFolder);
        SCOPED_TRACE(file->Name.left(8).toStdString());
        EXPECT_NE(file->MovedTime, 0);
        EXPECT_TRUE(QFile::exists(destination));
        EXPECT_EQ(ReadAll(destination), "data");
        for (const QString& part : destination.mid(entry->EntryFolder.size()).split('/')) {
            const QByteArray bytes = part.toUtf8();
            EXPECT_LE(bytes.size(), 255);
            EXPECT_EQ(QString::fromUtf8(bytes), part);  // cut between characters
            EXPECT_FALSE(part.contains(QChar::ReplacementCharacter));
        }
        const QString name = destination.section('/', -1);
        const QString suffix = file->Name.section('/', -1).section('.', -1);
        if (file->Name.contains('.'))
            EXPECT_TRUE(name.endsWith("." + suffix)) << qPrintable(name);
        destinations << destination;
    }
    EXPECT_EQ(destinations.removeDuplicates(), 0);
    EXPECT_TRUE(destinations[0].section('/', -1).startsWith(plain.left(200)));
    EXPECT_TRUE(destinations[4].endsWith("/inner.txt"));
    for (const QString& path : incoming)
        EXPECT_FALSE(QFile::exists(path));
}

TEST_F(Supervision, EndedTransfersBecomeHistoryEntries)
{
    Window();
    AddSlot(SV::Download, 42, SV::REMOVED, {"a.txt"});
    AddSlot(SV::Upload, 43, SV::REMOVED, {"b.txt"});
    ASSERT_TRUE(PassUntil([] { return Downloads().isEmpty() && Uploads().isEmpty(); }));
    EXPECT_EQ(HistoryEntryManager::Container()->HistoryEntries.size(), 2);
    EXPECT_TRUE(InboxEntryManager::Container()->InboxEntries.isEmpty());
}

TEST_F(Supervision, TenPackagesWithTheInboxHiddenShowNinePlus)
{
    MainWindow* w = Window();
    for (int i = 0; i < 10; ++i)
        AddSlot(SV::Download, 50 + i, SV::COMPLETED, {QString("f%1.txt").arg(i)});
    ASSERT_TRUE(PassUntil([] { return Downloads().isEmpty(); }));
    EXPECT_EQ(w->InboxBadgeCount(), 10);
    EXPECT_EQ(w->Form()->labelInboxBadge->styleSheet(), "image: url(:/Main/Badge9P); image-position: left center;");
    // Showing the inbox clears the badge; while it shows, none grows.
    w->SwitchTab(1);
    EXPECT_EQ(w->InboxBadgeCount(), 0);
    EXPECT_TRUE(w->Form()->labelInboxBadge->styleSheet().isEmpty());
    AddSlot(SV::Download, 70, SV::COMPLETED, {"g.txt"});
    ASSERT_TRUE(PassUntil([] { return Downloads().isEmpty(); }));
    EXPECT_EQ(w->InboxBadgeCount(), 0);
}

TEST_F(Supervision, NoNoticeWhileTheTransfersWindowIsActive)
{
    MainWindow* w = Window();
    w->TransfersWnd()->show();
    w->TransfersWnd()->activateWindow();
    ASSERT_TRUE(WaitUntil([&] { return QApplication::activeWindow() == w->TransfersWnd(); }));
    AddSlot(SV::Download, 42, SV::COMPLETED, {"a.txt"});
    ASSERT_TRUE(PassUntil([] { return Downloads().isEmpty(); }));
    EXPECT_TRUE(NoticeTexts().isEmpty());
    w->TransfersWnd()->hide();
}

TEST_F(Supervision, CompletedUploadIsRecordedOnItsShareAndNamedEscaped)
{
    Window();
    TransferSlot* slot = AddSlot(SV::Upload, 43, SV::COMPLETED, {"b<1>.txt"});
    slot->PeerName = "Bo <i>";
    auto* share = new ShareLink;
    share->ShareUID = slot->ShareUID;
    share->Modified = false;
    ShareLinkManager::Container()->ShareLinks.append(share);
    ASSERT_TRUE(PassUntil([] { return Uploads().isEmpty(); }));
    EXPECT_EQ(share->Recipients, QStringList({"<b>Bo &lt;i&gt;</b> (ann@example.org)"}));
    // On disk with the end of the transfer, not only at the next quit.
    std::unique_ptr<ShareLink> stored(ShareLink::Load(ShareLinkManager::Container()->ShareLinkFilePath(share)));
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->Recipients, share->Recipients);
    ASSERT_NE(LastNotice(), nullptr);
    EXPECT_EQ(LastNotice()->Text, "\"b&lt;1&gt;.txt\" sent.");
    EXPECT_EQ(LastNotice()->LifeTime, 10000);
}

TEST_F(Supervision, ReadErrorReaccessesOnceAndPassesWithoutEndStoreNothing)
{
    MainWindow* w = Window();
    TransferSlot* slot = AddSlot(SV::Upload, 43, SV::FILE_READ_ERROR, {"b.txt"});
    // What the passes store shows against no file at all.
    ASSERT_TRUE(QFile::remove(TransferSlotManager::UploadsContainer()->TransferSlotFilePath(slot)));
    auto* share = new ShareLink;
    share->ShareUID = slot->ShareUID;
    share->BaseFolder = "/home/anna/";
    share->Files.append(new ShareLinkFile("b.txt", 4, QByteArray("mark"), "b.txt"));
    ShareLinkManager::Container()->ShareLinks.append(share);
    SettingsManager::PropBag()->DebugMode = true;
    // The developer notice shows each re-access: one, whatever the passes;
    // the user is told once which file was not sent: it is not there.
    for (int i = 0; i < 8; ++i) {
        TestClock::Advance(250);
        w->ValidateTransfersList();
    }
    EXPECT_EQ(slot->DisplayedStatus, SV::FILE_READ_ERROR);
    const QStringList texts = NoticeTexts();
    ASSERT_EQ(texts.size(), 2) << texts.join("\n").toStdString();
    EXPECT_EQ(texts.filter("b.txt (4)").size(), 1) << texts.join("\n").toStdString();
    EXPECT_EQ(texts.filter("\"b.txt\" is no longer in /home/anna and was not sent").size(), 1)
        << texts.join("\n").toStdString();
    // No pass ended a transfer: nothing was stored.
    EXPECT_FALSE(QFile::exists(TransferSlotManager::UploadsContainer()->TransferSlotFilePath(slot)));
}

TEST_F(Supervision, PausedDownloadAloneShowsTheResumeButtons)
{
    MainWindow* w = Window();
    AddSlot(SV::Download, 42, SV::PAUSED, {"a.txt"});
    ASSERT_TRUE(PassUntil([] { return Downloads().first()->DisplayedStatus == SV::PAUSED; }));
    TransfersForm* downloads = w->TransfersWnd()->ui.DownloadsView;
    TransfersForm* uploads = w->TransfersWnd()->ui.UploadsView;
    EXPECT_FALSE(downloads->ui.toolButtonResumeAll->isHidden());
    EXPECT_TRUE(downloads->ui.toolButtonPauseAll->isHidden());
    EXPECT_FALSE(uploads->ui.toolButtonPauseAll->isHidden());
    EXPECT_FALSE(uploads->ui.toolButtonPauseAll->isEnabled());
    EXPECT_FALSE(w->TransfersWnd()->ui.toolButtonResumeAllTransfers->isHidden());
    EXPECT_TRUE(w->TransfersWnd()->ui.toolButtonPauseAllTransfers->isHidden());
    EXPECT_FALSE(w->TransfersWnd()->ui.toolButtonResumeDownloadTransfers->isHidden());
    EXPECT_TRUE(w->TransfersWnd()->ui.toolButtonResumeUploadTransfers->isHidden());
}

TEST_F(Supervision, HourlyTrafficLineThenCountersReset)
{
    MainWindow* w = Window();
    HistoryEntryManager* history = HistoryEntryManager::Container();
    history->StatisticsStart = QDateTime::fromMSecsSinceEpoch(kStartMs);
    history->DownloadBytes = 1234;
    history->UploadBytes = 56;
    TestClock::Set(kStartMs + 3599 * 1000);
    m_Web->ClearRequests();
    w->ValidateSendStatistics();
    WaitUntil([] { return false; }, 300);
    EXPECT_TRUE(RequestsWith("/stats/traffic.php").isEmpty());
    TestClock::Set(kStartMs + 3600 * 1000);
    w->ValidateSendStatistics();
    ASSERT_TRUE(WaitUntil([&] { return !RequestsWith("/stats/traffic.php").isEmpty(); }));
    const QString line = RequestsWith("/stats/traffic.php").first();
    const QString stamp = QDateTime::fromMSecsSinceEpoch(kStartMs + 3600 * 1000).toString("hh-mm-dd-MM-yy");
    EXPECT_TRUE(line.contains("&s=1234&r=56&t=" + stamp)) << line.toStdString();
    EXPECT_EQ(history->DownloadBytes, 0);
    EXPECT_EQ(history->UploadBytes, 0);
}

TEST_F(Control, FullDiskPausesLiveDownloadsOnceWithReasonFour)
{
    MainWindow* w = Window();
    TransferSlot* a = AddSlot(SV::Download, 42, SV::RECEIVING, {"a.txt"});
    TransferSlot* b = AddSlot(SV::Download, 43, SV::RECEIVING, {"b.txt"});
    ASSERT_TRUE(PassUntil([&] { return a->DisplayedStatus == SV::RECEIVING && b->DisplayedStatus == SV::RECEIVING; }));
    s_Free = MainWindow::MinFreeSpace;
    cfake::ClearCalls();
    w->CheckFreeHDDSpaceAndPauseDownloads();
    EXPECT_EQ(a->PauseReason, SV::DiskFull);
    EXPECT_EQ(b->PauseReason, SV::DiskFull);
    EXPECT_EQ(cfake::CallsOf("SVSPauseDownload").size(), 2u);
    ASSERT_EQ(NoticeTexts().size(), 1);
    EXPECT_TRUE(NoticeTexts().first().startsWith("Your disk is full."));
    EXPECT_EQ(w->PendingDiskNotice(), 0);
    // One byte more is room enough: nothing paused again.
    s_Free = MainWindow::MinFreeSpace + 1;
    cfake::SetTransferStatus(42, SV::RECEIVING);
    cfake::ClearCalls();
    w->CheckFreeHDDSpaceAndPauseDownloads();
    EXPECT_TRUE(cfake::CallsOf("SVSPauseDownload").empty());
}

// A download folder that is not made yet lies on the volume of its nearest
// existing parent: the real free space there counts, not "nothing".
TEST_F(Control, DownloadFolderNotMadeYetIsMeasuredOnItsParent)
{
    SysUtils::SetSpaceSource({});
    const QStorageInfo volume(TestEnvironment::Root());
    if (quint64(volume.bytesAvailable()) <= 2 * MainWindow::MinFreeSpace)
        GTEST_SKIP() << "this machine: the test folder's volume is nearly full";
    MainWindow* w = Window();
    TransferSlot* slot = AddSlot(SV::Download, 42, SV::RECEIVING, {"a.txt"});
    ASSERT_TRUE(PassUntil([&] { return slot->DisplayedStatus == SV::RECEIVING; }));
    SettingsManager::PropBag()->Loaded = false;
    SettingsManager::SetDownloadFolder(TestEnvironment::Root() + "/not/made/yet");
    SettingsManager::PropBag()->Loaded = true;
    ASSERT_FALSE(QFileInfo::exists(SettingsManager::DownloadFolder()));
    cfake::ClearCalls();
    w->CheckFreeHDDSpaceAndPauseDownloads();
    EXPECT_EQ(slot->PauseReason, SV::NoPauseReason);
    EXPECT_TRUE(cfake::CallsOf("SVSPauseDownload").empty());
    EXPECT_TRUE(NoticeTexts().isEmpty()) << NoticeTexts().join("\n").toStdString();
}

TEST_F(Control, PauseAndResumeRespectTheirGuards)
{
    MainWindow* w = Window();
    TransferSlot* live = AddSlot(SV::Download, 42, SV::RECEIVING, {"a.txt"});
    TransferSlot* byPeer = AddSlot(SV::Download, 43, SV::PAUSED_BY_PEER, {"b.txt"});
    TransferSlot* placeholder = AddSlot(SV::Download, 44, SV::RECEIVING, {"c.txt"});
    placeholder->ShareUID = placeholder->TransferUID;
    ASSERT_TRUE(PassUntil([&] { return live->ActionsEnabled && byPeer->DisplayedStatus == SV::PAUSED_BY_PEER; }));
    cfake::ClearCalls();
    w->PauseDownloadTransfers();
    EXPECT_EQ(cfake::CallsOf("SVSPauseDownload").size(), 1u);
    // Within 2000 ms of the pause the slot's controls stay off.
    cfake::SetTransferStatus(42, SV::PAUSED);
    PassUntil([&] { return live->DisplayedStatus == SV::PAUSED; });
    cfake::ClearCalls();
    w->ResumeTransfer(live);
    EXPECT_TRUE(cfake::CallsOf("SVSResumeDownload").empty());
    TestClock::Advance(2100);
    w->ValidateTransfersList();
    w->ResumeTransfer(live);
    EXPECT_EQ(cfake::CallsOf("SVSResumeDownload").size(), 1u);
    // Resuming a download on a full volume only tells the user.
    TestClock::Advance(2100);
    w->ValidateTransfersList();
    s_Free = 1000;
    cfake::ClearCalls();
    w->ResumeTransfer(live);
    EXPECT_TRUE(cfake::CallsOf("SVSResumeDownload").empty());
    EXPECT_TRUE(NoticeTexts().value(0).startsWith("Your disk is full."));
}

TEST_F(Control, CancelAsksUnlessEndedOrAwaitingApprovalAndRecordsHistory)
{
    MainWindow* w = Window();
    TransferSlot* running = AddSlot(SV::Upload, 41, SV::SENDING, {"u.txt"});
    TransferSlot* pending = AddSlot(SV::Download, 42, SV::PENDING, {"d.txt"});
    pending->PendingApproval = true;
    TransferSlot* done = AddSlot(SV::Download, 43, SV::COMPLETED, {"e.txt"});
    done->DisplayedStatus = SV::COMPLETED;

    ModalAnswerer answerer;
    answerer.Click("No");
    w->CancelTransfer(running);
    ASSERT_EQ(answerer.Boxes().size(), 1);
    EXPECT_TRUE(answerer.Boxes()[0].texts.join(" ").contains("All the data already sent will be lost!"));
    EXPECT_EQ(Uploads().size(), 1);

    answerer.Click("Yes");
    w->CancelTransfer(running);
    EXPECT_EQ(answerer.Boxes().size(), 2);
    EXPECT_TRUE(Uploads().isEmpty());

    w->CancelTransfer(pending);
    w->CancelTransfer(done);
    EXPECT_EQ(answerer.Boxes().size(), 2);
    EXPECT_EQ(answerer.Unexpected(), 0);
    EXPECT_TRUE(Downloads().isEmpty());
    EXPECT_EQ(HistoryEntryManager::Container()->HistoryEntries.size(), 3);
    // On disk: the next start reads the three (from the history's journal).
    HistoryEntryManager next(HistoryEntryManager::Container()->FilePath);
    EXPECT_TRUE(next.Load());
    EXPECT_EQ(next.HistoryEntries.size(), 3);
    qDeleteAll(next.HistoryEntries);
}

TEST_F(Control, CancelFindsTheSlotAgainAfterTheQuestion)
{
    MainWindow* w = Window();
    TransferSlot* running = AddSlot(SV::Download, 42, SV::RECEIVING, {"d.txt"});
    PassUntil([&] { return running->DisplayedStatus == SV::RECEIVING; });
    // While the question is open the transfer ends and the supervision
    // finishes it: the answer must not touch the deleted slot.
    cfake::SetTransferStatus(42, SV::REMOVED);
    ModalAnswerer answerer;
    answerer.Click("Yes");
    QTimer::singleShot(50, w, [&] { PassUntil([] { return Downloads().isEmpty(); }); });
    w->CancelTransfer(running);
    EXPECT_TRUE(Downloads().isEmpty());
    EXPECT_EQ(HistoryEntryManager::Container()->HistoryEntries.size(), 1);
}

TEST_F(Control, ApproveResumesOnlyWhenSpaceAllows)
{
    MainWindow* w = Window();
    TransferSlot* slot = AddSlot(SV::Download, 42, SV::PAUSED, {"d.txt"});
    slot->PendingApproval = true;
    ASSERT_TRUE(PassUntil([&] { return slot->DisplayedStatus == SV::PAUSED && slot->ActionsEnabled; }));
    w->ShowApproveRejectNotification(slot);
    ASSERT_EQ(NotificationManager::_PropBag->Notifications.size(), 1);
    EXPECT_EQ(LastNotice()->Actions, "Approve,Reject");
    EXPECT_EQ(LastNotice()->LifeTime, -1);
    EXPECT_TRUE(LastNotice()->Text.startsWith("Do you approve receiving \"d.txt\""));

    s_Free = MainWindow::MinFreeSpace;
    cfake::ClearCalls();
    w->ApproveTransfer(slot);
    EXPECT_FALSE(slot->PendingApproval);
    EXPECT_TRUE(cfake::CallsOf("SVSResumeDownload").empty());
    EXPECT_TRUE(NoticeTexts().isEmpty());

    slot->PendingApproval = true;
    s_Free = MainWindow::MinFreeSpace + 1;
    w->ApproveTransfer(slot);
    EXPECT_EQ(cfake::CallsOf("SVSResumeDownload").size(), 1u);
}

TEST_F(Control, NoticeActionsReachTheirOperations)
{
    MainWindow* w = Window();
    TransferSlot* rejected = AddSlot(SV::Download, 42, SV::PENDING, {"d.txt"});
    rejected->PendingApproval = true;
    TransferSlot* approved = AddSlot(SV::Download, 43, SV::PENDING, {"e.txt"});
    approved->PendingApproval = true;
    w->on_NotificationActionActivated(approved->TransferUID, "Approve");
    EXPECT_FALSE(approved->PendingApproval);
    w->on_NotificationActionActivated(rejected->TransferUID, "Reject");
    EXPECT_EQ(Downloads().size(), 1);
    // Gone slots and unknown actions do nothing.
    w->on_NotificationActionActivated(QUuid::createUuid(), "Approve");
    w->on_NotificationActionActivated(approved->TransferUID, "Dance");
    w->hide();
    w->on_NotificationActionActivated(QUuid(), "Details");
    EXPECT_TRUE(w->isVisible());
}
