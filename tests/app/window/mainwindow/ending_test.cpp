// The end of a transfer against the recording fake of the library: what is
// on disk once it ends, what a restart half-way through the end finds and
// finishes once, what each side is told about files the sender did not
// deliver, and the records after an inbox entry's removal.
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <mutex>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "backgroundwriter.h"
#include "cfake.h"
#include "fulldisk.h"
#include "historyentry.h"
#include "historyentrymanager.h"
#include "inboxcopier.h"
#include "inboxentry.h"
#include "inboxentrymanager.h"
#include "inboxform.h"
#include "mainwindowkit.h"
#include "modalanswerer.h"
#include "nativemethods.h"
#include "notificationmanager.h"
#include "settingsmanager.h"
#include "sharelink.h"
#include "sharelinkmanager.h"
#include "testclock.h"
#include "transferslot.h"
#include "transferslotmanager.h"

using TransferEnding = MainWindowTest;

namespace
{
QList<TransferSlot*>& DownloadSlots()
{
    return TransferSlotManager::DownloadsContainer()->TransferSlots;
}

QList<TransferSlot*>& UploadSlots()
{
    return TransferSlotManager::UploadsContainer()->TransferSlots;
}

// The list an end's slot is kept in, and the file it is stored in.
QList<TransferSlot*>& ListOf(SV::TransferType type)
{
    return type == SV::Download ? DownloadSlots() : UploadSlots();
}

QString SlotFileOf(SV::TransferType type, TransferSlot* slot)
{
    return (type == SV::Download ? TransferSlotManager::DownloadsContainer() : TransferSlotManager::UploadsContainer())
        ->TransferSlotFilePath(slot);
}

// History.dat as the next start reads it.
QList<HistoryEntry*> StoredHistory()
{
    HistoryEntryManager stored(HistoryEntryManager::Container()->FilePath);
    stored.Load();
    QList<HistoryEntry*> records = stored.HistoryEntries;
    stored.HistoryEntries.clear();
    return records;
}

// Hands each stored record of the transfer uid to check; how many there are.
int CheckStoredRecordsOf(const QUuid& uid, const std::function<void(const HistoryEntry&)>& check)
{
    const QList<HistoryEntry*> stored = StoredHistory();
    int records = 0;
    for (const HistoryEntry* record : stored)
        if (record->TransferUID == uid) {
            ++records;
            check(*record);
        }
    qDeleteAll(stored);
    return records;
}

QStringList NoticesOf(const QUuid& uid, Notification::NotificationIcon icon)
{
    QStringList texts;
    for (const Notification* notice : NotificationManager::_PropBag->Notifications)
        if (notice->UID == uid && notice->Icon == icon)
            texts << notice->Text;
    return texts;
}

// The warnings shown for a transfer: the same objects while none was made anew.
QList<const Notification*> WarningsOf(const QUuid& uid)
{
    QList<const Notification*> found;
    for (const Notification* notice : NotificationManager::_PropBag->Notifications)
        if (notice->UID == uid && notice->Icon == Notification::Warning)
            found << notice;
    return found;
}

// The dated folders of the download folder.
QStringList DatedFolders()
{
    return QDir(SettingsManager::DownloadFolder()).entryList({"*_from_*"}, QDir::Dirs | QDir::NoDotAndDotDot);
}

// An entry of the slot's transfer as step 1 of the end writes it: every
// file listed, none moved yet. Appended as a start's loading does.
InboxEntry* ListedEntry(TransferSlot* slot)
{
    const QSet<QUuid> none;
    auto* entry = new InboxEntry(slot, &none);
    for (TransferSlotFile* file : slot->Files)
        entry->Files.append(new InboxEntryFile(file));
    entry->Modified = true;
    InboxEntryManager::Container()->InboxEntries.append(entry);
    InboxEntryManager::Container()->CommitChanges();
    emit InboxEntryManager::Container()->InboxEntryAdded(entry);
    return entry;
}

// The slot's first file made `bytes` long (many blocks of a copy), its data
// a count that tells its blocks apart; the slot stored so.
QByteArray MakeLarge(TransferSlot* slot, int bytes)
{
    QByteArray data;
    data.reserve(bytes + 16);
    for (int i = 0; data.size() < bytes; ++i)
        data += QByteArray::number(i) + ' ';
    data.truncate(bytes);
    TransferSlotFile* file = slot->Files[0];
    file->FileSize = quint64(bytes);
    EXPECT_TRUE(WriteAll(file->GetIncomingFilePath(), data));
    EXPECT_TRUE(slot->Save(TransferSlotManager::DownloadsContainer()->TransferSlotFilePath(slot)));
    return data;
}

// The hidden copy on its way to a file's place, beside it.
QString HiddenCopyOf(const InboxEntry* entry, const InboxEntryFile* file)
{
    return SV::GetFilePath(file->GetDestinationPath(entry->EntryFolder)) + "/.drovana-copy-" +
           file->FileUID.toString(QUuid::WithoutBraces) + ".part";
}

QStringList AllIn(const QString& folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

// Holds the copies to another volume at one of their steps, as a slow disk
// would hold them there: the copier's thread waits at the step for a line
// on the standard input, which is this object's pipe while it lives. A copy
// not let go within a minute goes on by itself (the window may be what
// waits for it: the test then fails rather than hangs), and TimedOut says so.
class CopiesHeldAt
{
public:
    explicit CopiesHeldAt(const char* step)
    {
        m_Piped = ::pipe2(m_Pipe, O_CLOEXEC) == 0;
        m_Input = ::dup(STDIN_FILENO);
        if (m_Piped)
            ::dup2(m_Pipe[0], STDIN_FILENO);
        qputenv("DROVANA_TEST_PAUSE_AT", step);
        m_Failsafe = std::thread([this] {
            std::unique_lock<std::mutex> lock(m_Mutex);
            if (!m_Changed.wait_for(lock, std::chrono::minutes(1), [this] { return m_LetGo; })) {
                m_TimedOut = true;
                LetGo();
            }
        });
    }
    ~CopiesHeldAt()
    {
        Release();
        m_Failsafe.join();
        if (m_Input >= 0) {
            ::dup2(m_Input, STDIN_FILENO);
            ::close(m_Input);
        }
        if (m_Piped) {
            ::close(m_Pipe[0]);
            ::close(m_Pipe[1]);
        }
    }
    bool Piped() const { return m_Piped; }
    // The held copy goes on; no later one is held.
    void Release()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        LetGo();
        m_Changed.notify_all();
    }
    bool TimedOut()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_TimedOut;
    }

private:
    // With the lock held.
    void LetGo()
    {
        if (m_LetGo)
            return;
        m_LetGo = true;
        qunsetenv("DROVANA_TEST_PAUSE_AT");
        if (m_Piped)
            (void)!::write(m_Pipe[1], "\n", 1);
    }

    int m_Pipe[2] = {-1, -1};
    bool m_Piped = false;
    int m_Input = -1;
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    bool m_LetGo = false;
    bool m_TimedOut = false;
    std::thread m_Failsafe;
};

// Supervision passes, each also taking what the window's event loop has
// received, until the condition holds; none waits for the copier, whose
// thread works meanwhile. False after a minute without it.
bool PassesUntil(MainWindow* window, const std::function<bool()>& condition)
{
    return QTest::qWaitFor(
        [&] {
            TestClock::Advance(250);
            window->ValidateTransfersList();
            HistoryEntryManager::Container()->FinishBackgroundCommits();
            return condition();
        },
        60000);
}

// Runs the end of a completed download until the entry's write after the
// move, which the data files' writer holds: the listing is made and
// reported, the files are at their place.
void RunEndUntilTheWriteAfterTheMove(MainWindow* window)
{
    BackgroundWriter* writer = BackgroundWriter::Shared();
    writer->HoldForTests(true);
    TestClock::Advance(250);
    window->ValidateTransfersList();
    writer->Wait();
    writer->HoldForTests(true);
    QCoreApplication::processEvents();
}
}  // namespace

// Each end of a transfer has its records on disk before its slot is gone:
// History.dat, the inbox entry, the share's recipients; no quit needed.
// While one of them cannot be written (a folder holds its name), the end
// stops there: the slot and its file stay, and the user is told what waits.
// Once it can be written, the end goes on by itself.
TEST_F(TransferEnding, RecordsAreOnDiskOnceATransferEnds)
{
    Window();
    const QString data = SettingsManager::DataLocation();
    struct Case {
        const char* Name;
        SV::TransferType Type;
        int Status;
        int Recorded;
        // The data file a folder holds the name of, under the data folder.
        std::function<QString(const TransferSlot&)> Blocked;
        // What the notice says of the write that waits, and what it must
        // not say (another file's write, which is on disk).
        const char* Says;
        const char* NotSays;
    };
    // The history's changes go to its journal beside History.dat.
    const auto history = [](const TransferSlot&) {
        return "/" + QFileInfo(HistoryEntryManager::Container()->JournalPath()).fileName();
    };
    const Case cases[] = {
        {"download completed, no history", SV::Download, SV::COMPLETED, SV::HistoryCompleted, history,
         "arrived and is in the Inbox, but its record could not be saved in", "the Inbox could not be saved"},
        {"download completed, no inbox entry", SV::Download, SV::COMPLETED, SV::HistoryCompleted,
         [](const TransferSlot& slot) { return "/Inbox/" + slot.TransferUID.toString() + ".ib.dat"; },
         "the Inbox could not be saved in", "record"},
        {"upload completed, no history", SV::Upload, SV::COMPLETED, SV::HistoryCompleted, history,
         "was sent to Ben, but its record could not be saved in", "share"},
        {"upload completed, no share", SV::Upload, SV::COMPLETED, SV::HistoryCompleted,
         [](const TransferSlot& slot) { return "/Shares/" + slot.ShareUID.toString() + ".sl.dat"; },
         "the share could not be saved in", "record"},
        {"download removed, no history", SV::Download, SV::REMOVED, SV::HistoryRemoved, history,
         "The end of the transfer of", "Inbox"},
        {"upload removed, no history", SV::Upload, SV::REMOVED, SV::HistoryRemoved, history,
         "The end of the transfer of", "share"}};
    unsigned long id = 40;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TransferSlot* slot = AddSlot(c.Type, ++id, c.Status, {"a.txt"});
        slot->PeerName = "Ben";
        const QUuid uid = slot->TransferUID;
        auto* share = new ShareLink;
        share->ShareUID = slot->ShareUID;
        ShareLinkManager::Container()->ShareLinks.append(share);
        const QString slotFile = SlotFileOf(c.Type, slot);
        const QByteArray slotBytes = ReadAll(slotFile);
        ASSERT_FALSE(slotBytes.isEmpty());
        // What an earlier case stored there is written whole first.
        const QString blocked = data + c.Blocked(*slot);
        ASSERT_TRUE(HistoryEntryManager::Container()->Store());
        QFile::remove(blocked);
        ASSERT_TRUE(QDir().mkpath(blocked));

        // Blocked: the end stops before the slot goes, however often it is tried.
        PassUntil([] { return false; }, 20);
        EXPECT_EQ(DownloadSlots().size() + UploadSlots().size(), 1);
        EXPECT_EQ(ReadAll(slotFile), slotBytes);
        const QString told = NoticeTexts().join("\n");
        EXPECT_TRUE(told.contains("could not be saved in")) << told.toStdString();
        EXPECT_TRUE(told.contains("a.txt")) << told.toStdString();
        EXPECT_TRUE(told.contains(QDir::toNativeSeparators(data))) << told.toStdString();
        EXPECT_TRUE(told.contains("stays in the Transfer log")) << told.toStdString();
        // The cause named is the write that failed.
        EXPECT_TRUE(told.contains(c.Says)) << told.toStdString();
        EXPECT_FALSE(told.contains(c.NotSays)) << told.toStdString();
        if (c.Type == SV::Download && c.Status == SV::COMPLETED) {
            // The file waits where the notice says, named by what is on disk.
            const bool listed = QFileInfo(data + "/Inbox/" + uid.toString() + ".ib.dat").isFile();
            EXPECT_NE(listed, c.Blocked(*slot) != history(*slot));
            if (!listed) {
                EXPECT_TRUE(QFile::exists(slot->Files[0]->GetIncomingFilePath()));
                EXPECT_TRUE(told.contains(QDir::toNativeSeparators(slot->Files[0]->GetIncomingFilePath())))
                    << told.toStdString();
            }
        }

        // Freed: the end goes on from where it stopped, and the notice goes.
        ASSERT_TRUE(QDir(blocked).removeRecursively());
        ASSERT_TRUE(PassUntil([&] { return DownloadSlots().isEmpty() && UploadSlots().isEmpty(); }));
        EXPECT_FALSE(QFile::exists(slotFile));
        EXPECT_FALSE(NoticeTexts().join("\n").contains("could not be saved in")) << NoticeTexts().join("\n").toStdString();
        EXPECT_EQ(CheckStoredRecordsOf(uid, [&](const HistoryEntry& record) { EXPECT_EQ(record.Status, c.Recorded); }),
                  1);
        if (c.Type == SV::Download && c.Status == SV::COMPLETED) {
            InboxEntry* entry = InboxEntryManager::Container()->GetInboxEntryByTransferUID(uid);
            ASSERT_NE(entry, nullptr);
            std::unique_ptr<InboxEntry> loaded(
                InboxEntry::Load(InboxEntryManager::Container()->InboxEntryFilePath(entry)));
            ASSERT_NE(loaded, nullptr);
            ASSERT_EQ(loaded->Files.size(), 1);
            EXPECT_NE(loaded->Files[0]->MovedTime, 0);
            EXPECT_EQ(ReadAll(loaded->Files[0]->GetDestinationPath(loaded->EntryFolder)), "data");
        }
        if (c.Type == SV::Upload && c.Status == SV::COMPLETED) {
            std::unique_ptr<ShareLink> loaded(
                ShareLink::Load(ShareLinkManager::Container()->ShareLinkFilePath(share)));
            ASSERT_NE(loaded, nullptr);
            EXPECT_EQ(loaded->Recipients.size(), 1);
        }
    }
}

// A completed download whose end waits for the disk (its inbox entry or its
// record cannot be written), and its transfer is removed meanwhile: by the
// user, whose removal of the line asks nothing as the transfer has ended,
// or by the library, which reports the completed transfer removed. Either
// deletes nothing that arrived and records nothing untrue. The line stays
// while the end waits, as the notice says; once the disk takes the writes,
// the file is in the Inbox and the record says received.
TEST_F(TransferEnding, RemovingTheLineOfACompletedReceiveWhoseEndWaitsKeepsWhatArrived)
{
    Window();
    const QString data = SettingsManager::DataLocation();
    struct Case {
        const char* Name;
        std::function<QString(const TransferSlot&)> Blocked;
        // The library reports the transfer removed, rather than the user
        // removing its line.
        bool ByTheLibrary;
    };
    const auto history = [](const TransferSlot&) {
        return "/" + QFileInfo(HistoryEntryManager::Container()->JournalPath()).fileName();
    };
    const auto inbox = [](const TransferSlot& slot) { return "/Inbox/" + slot.TransferUID.toString() + ".ib.dat"; };
    const Case cases[] = {
        {"no history, the user's removal", history, false},
        {"no inbox entry, the user's removal", inbox, false},
        {"no history, the library's removal", history, true},
        {"no inbox entry, the library's removal", inbox, true},
    };
    unsigned long id = 30;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TransferSlot* slot = AddSlot(SV::Download, ++id, SV::COMPLETED, {"a.txt"});
        slot->PeerName = "Ben";
        const QUuid uid = slot->TransferUID;
        const QString incoming = slot->Files[0]->GetIncomingFilePath();
        const QString blocked = data + c.Blocked(*slot);
        ASSERT_TRUE(HistoryEntryManager::Container()->Store());
        QFile::remove(blocked);
        ASSERT_TRUE(QDir().mkpath(blocked));
        ASSERT_TRUE(PassUntil([&] { return NoticeTexts().join("\n").contains("could not be saved in"); }));
        // Where what arrived is while the end waits: the incoming folder, or
        // the entry's place.
        const auto arrived = [&] {
            InboxEntry* entry = InboxEntryManager::Container()->GetInboxEntryByTransferUID(uid);
            const QString placed = entry ? entry->Files[0]->GetDestinationPath(entry->EntryFolder) : QString();
            return ReadAll(QFile::exists(incoming) || placed.isEmpty() ? incoming : placed);
        };
        ASSERT_EQ(arrived(), "data");

        cfake::ClearCalls();
        if (c.ByTheLibrary) {
            cfake::SetTransferStatus(id, SV::REMOVED);
            ASSERT_TRUE(PassUntil([&] {
                const TransferSlot* seen = TransferSlotManager::DownloadsContainer()->GetTransferSlotByTransferUID(uid);
                return !seen || seen->DisplayedStatus == SV::REMOVED;
            }));
        } else {
            m_Window->CancelTransfer(slot);
        }
        // A transfer the library was told to cancel reports itself removed.
        for (const std::string& call : cfake::CallsOf("SVSCancelDownload"))
            if (call.find(std::to_string(id)) != std::string::npos)
                cfake::SetTransferStatus(id, SV::REMOVED);
        PassUntil([] { return false; }, 12);
        EXPECT_EQ(arrived(), "data");
        EXPECT_EQ(DownloadSlots().size(), 1);
        EXPECT_TRUE(NoticeTexts().join("\n").contains("stays in the Transfer log"))
            << NoticeTexts().join("\n").toStdString();
        // Nothing on disk says it was removed, nor received while the Inbox
        // does not hold it.
        const bool listed = QFileInfo(data + "/Inbox/" + uid.toString() + ".ib.dat").isFile();
        CheckStoredRecordsOf(uid, [&](const HistoryEntry& record) {
            EXPECT_NE(record.Status, int(SV::HistoryRemoved));
            EXPECT_NE(record.Status, int(SV::HistoryTerminated));
            if (!listed)
                EXPECT_NE(record.Status, int(SV::HistoryCompleted));
        });

        ASSERT_TRUE(QDir(blocked).removeRecursively());
        ASSERT_TRUE(PassUntil([] { return DownloadSlots().isEmpty(); }));
        InboxEntry* entry = InboxEntryManager::Container()->GetInboxEntryByTransferUID(uid);
        ASSERT_NE(entry, nullptr);
        std::unique_ptr<InboxEntry> loaded(InboxEntry::Load(InboxEntryManager::Container()->InboxEntryFilePath(entry)));
        ASSERT_NE(loaded, nullptr);
        ASSERT_EQ(loaded->Files.size(), 1);
        EXPECT_NE(loaded->Files[0]->MovedTime, 0);
        EXPECT_EQ(ReadAll(loaded->Files[0]->GetDestinationPath(loaded->EntryFolder)), "data");
        EXPECT_EQ(CheckStoredRecordsOf(uid, [](const HistoryEntry& record) {
                      EXPECT_EQ(record.Status, int(SV::HistoryCompleted));
                  }),
                  1);
        EXPECT_FALSE(NoticeTexts().join("\n").contains("could not be saved in"))
            << NoticeTexts().join("\n").toStdString();
    }
}

// A package stopped for a file its sender did not deliver, whose delivery
// of what arrived waits for the disk: the user's cancel (asked, as it has
// not ended) deletes the part of the missing file, never the file that
// arrived whole; that one is in the Inbox once the disk takes the entry.
TEST_F(TransferEnding, CancellingAPackageWhoseDeliveryWaitsKeepsWhatArrivedWhole)
{
    Window();
    TransferSlot* slot = AddSlot(SV::Download, 250, SV::FILE_READ_ERROR, {"a.bin", "m.txt"});
    slot->PeerName = "Ann";
    const QUuid uid = slot->TransferUID;
    slot->FilesDone.insert(slot->Files[0]->FileGUID);
    const QString whole = slot->Files[0]->GetIncomingFilePath();
    const QString part = slot->Files[1]->GetIncomingFilePath();
    ASSERT_TRUE(WriteAll(part, QByteArray(3000, 'x')));
    const QString blocked = InboxEntryManager::Container()->Folder + "/" + uid.toString() + ".ib.dat";
    ASSERT_TRUE(QDir().mkpath(blocked));
    ASSERT_TRUE(PassUntil([&] { return NoticeTexts().join("\n").contains("the Inbox could not be saved"); }));

    ModalAnswerer answerer;
    answerer.Click("Yes");
    cfake::ClearCalls();
    m_Window->CancelTransfer(slot);
    PassUntil([] { return false; }, 12);
    EXPECT_EQ(ReadAll(whole), "data");

    ASSERT_TRUE(QDir(blocked).removeRecursively());
    ASSERT_TRUE(PassUntil([] { return DownloadSlots().isEmpty(); }));
    EXPECT_FALSE(cfake::CallsOf("SVSCancelDownload").empty());
    EXPECT_FALSE(QFile::exists(part));
    InboxEntry* entry = InboxEntryManager::Container()->GetInboxEntryByTransferUID(uid);
    ASSERT_NE(entry, nullptr);
    ASSERT_EQ(entry->Files.size(), 1);
    EXPECT_EQ(ReadAll(entry->Files[0]->GetDestinationPath(entry->EntryFolder)), "data");
    EXPECT_EQ(CheckStoredRecordsOf(uid, [](const HistoryEntry& record) {
                  EXPECT_NE(record.Status, int(SV::HistoryCompleted));
              }),
              1);
}

// The notice that an end waits for the disk is withdrawn once the end is
// written, also when that happens in a later run: the notice came back
// from Notify.dat, the end from the slot's file.
TEST_F(TransferEnding, ANoticeThatAnEndWaitsGoesOnceALaterRunWritesIt)
{
    Window();
    const QString data = SettingsManager::DataLocation();
    struct Case {
        const char* Name;
        SV::TransferType Type;
        std::function<QString(const TransferSlot&)> Blocked;
    };
    const Case cases[] = {
        {"download, no inbox entry", SV::Download,
         [](const TransferSlot& slot) { return "/Inbox/" + slot.TransferUID.toString() + ".ib.dat"; }},
        {"upload, no share", SV::Upload,
         [](const TransferSlot& slot) { return "/Shares/" + slot.ShareUID.toString() + ".sl.dat"; }},
    };
    unsigned long id = 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TransferSlot* slot = AddSlot(c.Type, ++id, SV::COMPLETED, {"a.txt"});
        slot->PeerName = "Ben";
        auto* share = new ShareLink;
        share->ShareUID = slot->ShareUID;
        ShareLinkManager::Container()->ShareLinks.append(share);
        ASSERT_TRUE(ShareLinkManager::Container()->CommitChanges());
        const QString blocked = data + c.Blocked(*slot);
        QFile::remove(blocked);
        ASSERT_TRUE(QDir().mkpath(blocked));
        const auto waits = [&] { return NoticeTexts().join("\n").contains("could not be saved in"); };
        ASSERT_TRUE(PassUntil(waits));
        ASSERT_TRUE(NotificationManager::_PropBag->Save());

        // Freed while the program is not running; the next start reads the
        // notices it stored.
        ASSERT_TRUE(QDir(blocked).removeRecursively());
        Restart();
        ASSERT_TRUE(NotificationManager::_PropBag->Load());
        ASSERT_TRUE(waits());
        ASSERT_TRUE(PassUntil([] { return DownloadSlots().isEmpty() && UploadSlots().isEmpty(); }));
        EXPECT_FALSE(waits()) << NoticeTexts().join("\n").toStdString();
    }
}

// Received files that wait for their folder: the notice names what holds
// them back now, also when that changes while they wait.
TEST_F(TransferEnding, AWaitingFilesNoticeFollowsItsCause)
{
    Window();
    const QString dated = BlockTodaysFolderFromAnn();
    ASSERT_FALSE(dated.isEmpty()) << "no link at today's folder from Ann";
    const QUuid uid = ReceiveFromAnn(230, {"Sub/k.txt"});
    ASSERT_FALSE(uid.isNull()) << "the download stayed listed";
    const auto told = [&] { return NoticesOf(uid, Notification::Warning).join("\n"); };
    ASSERT_TRUE(told().contains("in the way")) << told().toStdString();

    // Now the package's sub-folder leads elsewhere.
    ASSERT_TRUE(QFile::remove(dated));
    ASSERT_TRUE(QDir().mkpath(dated));
    ASSERT_TRUE(QDir().mkpath(m_Downloads + "/elsewhere"));
    ASSERT_TRUE(QFile::link(m_Downloads + "/elsewhere", dated + "/Sub"));
    bool follows = false;
    for (int minute = 0; minute < 30 && !follows; ++minute) {
        TestClock::Advance(60 * 1000);
        QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
        m_Window->ValidateTransfersList();
        follows = told().contains("leads out of the package's folder");
    }
    EXPECT_TRUE(follows) << told().toStdString();
    EXPECT_FALSE(told().contains("in the way")) << told().toStdString();
    EXPECT_EQ(NoticesOf(uid, Notification::Warning).size(), 1);
    InboxEntry* entry = InboxEntryManager::Container()->GetInboxEntryByTransferUID(uid);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(ReadAll(entry->Files[0]->GetIncomingFilePath(entry->EntryFolder)), "data");
}

// A received file replaced at its incoming name before it was placed (by a
// file of another size, so not the data that arrived): while it waited for
// its folder, or before the end of its transfer placed it. The user is told
// it was replaced and is not delivered, never that it is kept and will be
// moved; its record is stored as failed, also after a restart; what is at
// the name now is left as it is.
TEST_F(TransferEnding, AFileReplacedBeforeItIsPlacedIsNotDelivered)
{
    Window();
    QList<QPair<QUuid, QString>> received;
    for (const bool whileWaiting : {true, false}) {
        SCOPED_TRACE(whileWaiting ? "replaced while it waits for its folder" : "replaced before the end");
        // Each case in a dated folder of its own.
        TestClock::Advance(24 * 3600 * 1000);
        QUuid uid;
        QString incoming;
        if (whileWaiting) {
            const QString blocked = BlockTodaysFolderFromAnn();
            ASSERT_FALSE(blocked.isEmpty()) << "no link at today's folder from Ann";
            uid = ReceiveFromAnn(260, {"r.txt"});
            ASSERT_FALSE(uid.isNull()) << "the download stayed listed";
            InboxEntry* entry = InboxEntryManager::Container()->GetInboxEntryByTransferUID(uid);
            ASSERT_NE(entry, nullptr);
            incoming = entry->Files[0]->GetIncomingFilePath(entry->EntryFolder);
            ASSERT_TRUE(NoticeTexts().join("\n").contains("will be moved there"));
            ASSERT_TRUE(WriteAll(incoming, "other bytes"));
            ASSERT_TRUE(QFile::remove(blocked));
        } else {
            TransferSlot* slot = AddSlot(SV::Download, 261, SV::COMPLETED, {"r.txt"});
            slot->PeerName = "Ann";
            uid = slot->TransferUID;
            incoming = slot->Files[0]->GetIncomingFilePath();
            ASSERT_TRUE(WriteAll(incoming, "other bytes"));
        }
        received.append({uid, incoming});
        const auto told = [this] { return NoticeTexts().join("\n").toStdString(); };
        // The freed folder's change wakes the tries at once.
        ASSERT_TRUE(PassUntil([&] {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
            return QString::fromStdString(told()).contains("was replaced in");
        })) << told();
        EXPECT_NE(told().find("\"r.txt\" from Ann was replaced in"), std::string::npos) << told();
        EXPECT_NE(told().find("and is not delivered"), std::string::npos) << told();
        EXPECT_EQ(told().find("will be moved there"), std::string::npos) << told();
        EXPECT_TRUE(DownloadSlots().isEmpty());
        InboxEntry* entry = InboxEntryManager::Container()->GetInboxEntryByTransferUID(uid);
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->Files[0]->MovedTime, 0);
        EXPECT_TRUE(entry->FilesAwaitingMove().isEmpty());
        EXPECT_EQ(ReadAll(incoming), "other bytes");
    }
    // Stored as failed, and still so once a restart has looked at the files again.
    for (const bool restarted : {false, true}) {
        SCOPED_TRACE(restarted ? "after a restart" : "before a restart");
        if (restarted) {
            Restart();
            PassUntil([] { return false; }, 12);
        }
        for (const auto& [uid, incoming] : received) {
            EXPECT_EQ(CheckStoredRecordsOf(uid, [](const HistoryEntry& record) {
                          EXPECT_EQ(record.Status, int(SV::HistoryError));
                      }),
                      1);
            EXPECT_EQ(ReadAll(incoming), "other bytes");
        }
        EXPECT_EQ(NoticeTexts().join("\n").toStdString().find("will be moved there"), std::string::npos);
    }
}

// A crash cut the copy of a received file to another volume, and the data
// in the incoming folder went before the next start. That start removes
// the cut copy, tells the user the file is lost and not delivered, and the
// record of the transfer ends failed.
TEST_F(TransferEnding, AFileWhoseCutCopyLostItsDataIsToldAtTheNextStart)
{
    Window();
    TransferSlot* slot = AddSlot(SV::Download, 270, SV::COMPLETED, {"big.bin"});
    slot->PeerName = "Ann";
    const QUuid uid = slot->TransferUID;
    // What the crash left: the entry listing the file, a cut copy under its
    // hidden name beside the file's place.
    InboxEntry* entry = ListedEntry(slot);
    const QString folder = entry->EntryFolder;
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString cut = folder + ".drovana-copy-" + slot->Files[0]->FileGUID.toString(QUuid::WithoutBraces) + ".part";
    ASSERT_TRUE(WriteAll(cut, "da"));
    ASSERT_TRUE(QFile::remove(slot->Files[0]->GetIncomingFilePath()));

    Restart();
    const auto told = [this] { return NoticeTexts().join("\n").toStdString(); };
    ASSERT_TRUE(PassUntil([&] { return DownloadSlots().isEmpty(); }));
    EXPECT_NE(told().find("\"big.bin\" from Ann is lost and not delivered"), std::string::npos) << told();
    EXPECT_EQ(told().find("received"), std::string::npos) << told();
    EXPECT_EQ(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
    EXPECT_EQ(CheckStoredRecordsOf(uid, [](const HistoryEntry& record) {
                  EXPECT_EQ(record.Status, int(SV::HistoryError));
              }),
              1);
}

// Two packages received at once on another volume than their folders' (the
// incoming folder a small filesystem of its own): their files are copied on
// the copier's thread, never the window's. While the copier holds them, the
// supervision's passes return, the window's own events run, each slot
// waits at its end with nothing recorded or told, and the user's removal
// of a line returns too. Let go, each end completes: every file at its
// place once, its record received, the user told it was received.
TEST_F(TransferEnding, CopiesToAnotherVolumeLeaveTheWindowAnswering)
{
    Window();
    FullDisk incoming(SettingsManager::IncomingFolder(), 4 * 1024 * 1024);
    if (!incoming.Mounted())
        GTEST_SKIP() << "no right to mount a small filesystem here";
    InboxCopier::Shared()->HoldForTests(true);
    const auto release = qScopeGuard([] { InboxCopier::Shared()->HoldForTests(false); });
    TransferSlot* first = AddSlot(SV::Download, 280, SV::COMPLETED, {"a.bin", "Sub/b.bin", "Sub\\b.bin"});
    TransferSlot* second = AddSlot(SV::Download, 281, SV::COMPLETED, {"c.bin"});
    first->PeerName = second->PeerName = "Ann";
    const QList<QUuid> uids = {first->TransferUID, second->TransferUID};

    PassUntil([] { return false; }, 12);
    bool turned = false;
    QTimer::singleShot(0, [&] { turned = true; });
    QCoreApplication::processEvents();
    EXPECT_TRUE(turned);
    ASSERT_EQ(DownloadSlots().size(), 2);
    for (const QUuid& uid : uids) {
        InboxEntry* entry = InboxEntryManager::Container()->GetInboxEntryByTransferUID(uid);
        ASSERT_NE(entry, nullptr);
        for (const InboxEntryFile* file : entry->Files) {
            EXPECT_EQ(file->MovedTime, 0);
            EXPECT_EQ(ReadAll(file->GetIncomingFilePath(entry->EntryFolder)), "data");
        }
        EXPECT_EQ(CheckStoredRecordsOf(uid, [](const HistoryEntry&) {}), 0);
        EXPECT_TRUE(NoticesOf(uid, Notification::Warning).isEmpty()) << NoticeTexts().join("\n").toStdString();
    }
    // The user removes the first line while its files wait for the copier.
    m_Window->CancelTransfer(first);
    EXPECT_EQ(DownloadSlots().size(), 2);

    InboxCopier::Shared()->HoldForTests(false);
    ASSERT_TRUE(PassUntil([] { return DownloadSlots().isEmpty(); }));
    for (const QUuid& uid : uids) {
        InboxEntry* entry = InboxEntryManager::Container()->GetInboxEntryByTransferUID(uid);
        ASSERT_NE(entry, nullptr);
        QStringList placed;
        for (const InboxEntryFile* file : entry->Files) {
            EXPECT_NE(file->MovedTime, 0) << file->Name.toStdString();
            EXPECT_EQ(ReadAll(file->GetDestinationPath(entry->EntryFolder)), "data") << file->Name.toStdString();
            placed << file->Name;
        }
        if (uid == uids[0])
            EXPECT_EQ(placed, QStringList({"a.bin", "Sub/b.bin", "Sub/b(1).bin"}));
        EXPECT_EQ(CheckStoredRecordsOf(uid, [](const HistoryEntry& record) {
                      EXPECT_EQ(record.Status, int(SV::HistoryCompleted));
                  }),
                  1);
        EXPECT_EQ(NoticesOf(uid, Notification::Completed).size(), 1) << NoticeTexts().join("\n").toStdString();
    }
    EXPECT_EQ(QDir(SettingsManager::IncomingFolder()).entryList(QDir::Files | QDir::Hidden), QStringList());
    EXPECT_EQ(NoticesOf(uids[0], Notification::Information).size(), 1) << NoticeTexts().join("\n").toStdString();
}

// The program quits while copies to another volume wait: the quit does not
// wait for them, nothing half made is left, and the next start copies each
// file once.
TEST_F(TransferEnding, CopiesThatWaitAtQuitAreMadeAtTheNextStart)
{
    Window()->Init();
    FullDisk incoming(SettingsManager::IncomingFolder(), 4 * 1024 * 1024);
    if (!incoming.Mounted())
        GTEST_SKIP() << "no right to mount a small filesystem here";
    InboxCopier::Shared()->HoldForTests(true);
    const auto release = qScopeGuard([] { InboxCopier::Shared()->HoldForTests(false); });
    TransferSlot* slot = AddSlot(SV::Download, 290, SV::COMPLETED, {"a.bin", "b.bin"});
    const QUuid uid = slot->TransferUID;
    PassUntil([] { return false; }, 8);
    ASSERT_EQ(DownloadSlots().size(), 1);
    m_Window->DeInit();
    InboxCopier::Shared()->HoldForTests(false);
    InboxCopier::Shared()->Wait();
    InboxEntry* entry = InboxEntryManager::Container()->GetInboxEntryByTransferUID(uid);
    ASSERT_NE(entry, nullptr);
    const QString folder = entry->EntryFolder;
    EXPECT_EQ(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
    EXPECT_EQ(QDir(SettingsManager::IncomingFolder()).entryList(QDir::Files).size(), 2);

    Restart();
    ASSERT_TRUE(PassUntil([] { return DownloadSlots().isEmpty(); }));
    EXPECT_EQ(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList({"a.bin", "b.bin"}));
    EXPECT_EQ(QDir(SettingsManager::IncomingFolder()).entryList(QDir::Files | QDir::Hidden), QStringList());
    EXPECT_EQ(CheckStoredRecordsOf(uid, [](const HistoryEntry& record) {
                  EXPECT_EQ(record.Status, int(SV::HistoryCompleted));
              }),
              1);
}

// A copy of some size to another volume runs while the user works: the
// copier holds it midway (as a slow disk would), and meanwhile the window's
// events run, its passes return, and the end waits with nothing recorded or
// told. Let go, the file is placed whole and the end completes.
TEST_F(TransferEnding, TheWindowAnswersWhileALargeCopyRuns)
{
    Window();
    FullDisk incoming(SettingsManager::IncomingFolder(), 96 * 1024 * 1024);
    if (!incoming.Mounted())
        GTEST_SKIP() << "no right to mount a small filesystem here";
    CopiesHeldAt held("inbox-copy-begun");
    ASSERT_TRUE(held.Piped());
    TransferSlot* slot = AddSlot(SV::Download, 285, SV::COMPLETED, {"large.bin"});
    slot->PeerName = "Ann";
    const QUuid uid = slot->TransferUID;
    const QByteArray data = MakeLarge(slot, 32 * 1024 * 1024);

    InboxEntry* entry = nullptr;
    QString hidden;
    ASSERT_TRUE(PassesUntil(m_Window.get(), [&] {
        entry = InboxEntryManager::Container()->GetInboxEntryByTransferUID(uid);
        hidden = entry ? HiddenCopyOf(entry, entry->Files[0]) : QString();
        return held.TimedOut() || (entry && QFileInfo::exists(hidden));
    }));
    ASSERT_FALSE(held.TimedOut()) << "the window waited for the copy";
    bool turned = false;
    QTimer::singleShot(0, [&] { turned = true; });
    QCoreApplication::processEvents();
    EXPECT_TRUE(turned);
    for (int pass = 0; pass < 8; ++pass) {
        TestClock::Advance(250);
        m_Window->ValidateTransfersList();
    }
    EXPECT_TRUE(InboxCopier::Shared()->Running(uid));
    EXPECT_LT(QFileInfo(hidden).size(), data.size());
    EXPECT_FALSE(QFileInfo::exists(entry->Files[0]->GetDestinationPath(entry->EntryFolder)));
    ASSERT_EQ(DownloadSlots().size(), 1);
    EXPECT_EQ(CheckStoredRecordsOf(uid, [](const HistoryEntry&) {}), 0);
    EXPECT_TRUE(NoticesOf(uid, Notification::Warning).isEmpty()) << NoticeTexts().join("\n").toStdString();
    EXPECT_TRUE(NoticesOf(uid, Notification::Completed).isEmpty()) << NoticeTexts().join("\n").toStdString();

    held.Release();
    ASSERT_TRUE(PassesUntil(m_Window.get(), [] { return DownloadSlots().isEmpty(); }));
    EXPECT_FALSE(held.TimedOut());
    EXPECT_TRUE(ReadAll(entry->Files[0]->GetDestinationPath(entry->EntryFolder)) == data);
    EXPECT_EQ(AllIn(entry->EntryFolder), QStringList{"large.bin"});
    EXPECT_EQ(AllIn(SettingsManager::IncomingFolder()), QStringList());
    EXPECT_EQ(CheckStoredRecordsOf(uid, [](const HistoryEntry& record) {
                  EXPECT_EQ(record.Status, int(SV::HistoryCompleted));
              }),
              1);
    EXPECT_EQ(NoticesOf(uid, Notification::Completed).size(), 1) << NoticeTexts().join("\n").toStdString();
}

// While a copy to another volume is whole under its hidden name and has not
// taken the file's name yet, the user renames or removes the package's
// dated folder, or puts a file of their own at the file's name, or the
// incoming folder's volume turns read-only. The source stays until the copy
// stands at its name: a copy that cannot take it, or whose source cannot
// go, goes (from wherever its folder went), the file waits in the incoming
// folder, and a later try places it whole (in the dated folder made anew,
// or beside the user's file under another name). The transfer then ends as
// a first try does: its record received, the notice that it waits gone, the
// user told it was received.
TEST_F(TransferEnding, ACopyThatCannotTakeItsNameKeepsItsSourceForALaterTry)
{
    Window();
    FullDisk incoming(SettingsManager::IncomingFolder(), 16 * 1024 * 1024);
    if (!incoming.Mounted())
        GTEST_SKIP() << "no right to mount a small filesystem here";
    const QString tidied = m_Downloads + "/tidied";
    const QByteArray incomingVolume = QFile::encodeName(SettingsManager::IncomingFolder());
    const auto remount = [&](unsigned long readOnly) {
        ASSERT_EQ(::mount(nullptr, incomingVolume.constData(), nullptr, MS_REMOUNT | readOnly, nullptr), 0)
            << std::strerror(errno);
    };
    struct Case {
        const char* Name;
        std::function<void(const QString& folder, const QString& place)> Meanwhile;
        const char* PlacedAs;
        // Once the failure is told, what ends its cause; none: it ended.
        std::function<void()> Cure;
    };
    const Case cases[] = {
        {"its folder renamed",
         [&](const QString& folder, const QString&) { ASSERT_TRUE(QDir().rename(folder, tidied)); }, "copied.bin"},
        {"its folder removed",
         [](const QString& folder, const QString&) { ASSERT_TRUE(QDir(folder).removeRecursively()); }, "copied.bin"},
        {"its name taken", [](const QString&, const QString& place) { ASSERT_TRUE(WriteAll(place, "mine")); },
         "copied(1).bin"},
        {"the source's volume read-only", [&](const QString&, const QString&) { remount(MS_RDONLY); }, "copied.bin",
         [&] { remount(0); }},
    };
    unsigned long id = 300;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        CopiesHeldAt held("inbox-copy-whole");
        ASSERT_TRUE(held.Piped());
        TransferSlot* slot = AddSlot(SV::Download, ++id, SV::COMPLETED, {"copied.bin"});
        slot->PeerName = "Ann";
        const QUuid uid = slot->TransferUID;
        const QByteArray data = MakeLarge(slot, 3 * 1024 * 1024 + 7);
        const QString source = slot->Files[0]->GetIncomingFilePath();

        InboxEntry* entry = nullptr;
        QString hidden;
        ASSERT_TRUE(PassesUntil(m_Window.get(), [&] {
            entry = InboxEntryManager::Container()->GetInboxEntryByTransferUID(uid);
            hidden = entry ? HiddenCopyOf(entry, entry->Files[0]) : QString();
            return held.TimedOut() || (entry && QFileInfo(hidden).size() == data.size());
        }));
        ASSERT_FALSE(held.TimedOut()) << "the window waited for the copy";
        const QString folder = entry->EntryFolder;
        const QString place = entry->Files[0]->GetDestinationPath(folder);
        c.Meanwhile(QDir::cleanPath(folder), place);
        held.Release();
        if (c.Cure) {
            // Nothing at its name meanwhile: the copy was taken back, the source stayed.
            EXPECT_TRUE(PassesUntil(m_Window.get(), [&] {
                return DownloadSlots().isEmpty() &&
                       NoticesOf(uid, Notification::Warning).join("\n").contains("will be moved there");
            })) << NoticeTexts().join("\n").toStdString();
            EXPECT_FALSE(QFileInfo::exists(place));
            EXPECT_TRUE(ReadAll(source) == data);
            c.Cure();
        }

        const auto ended = [&] {
            return DownloadSlots().isEmpty() && !InboxCopier::Shared()->Busy(uid) &&
                   !NoticesOf(uid, Notification::Completed).isEmpty();
        };
        EXPECT_TRUE(PassesUntil(m_Window.get(), ended)) << NoticeTexts().join("\n").toStdString();
        EXPECT_EQ(entry->EntryFolder, folder);
        EXPECT_EQ(entry->Files[0]->Name, c.PlacedAs);
        EXPECT_NE(entry->Files[0]->MovedTime, 0) << qPrintable(entry->Files[0]->MoveError);
        EXPECT_TRUE(ReadAll(folder + c.PlacedAs) == data) << "not whole at " << c.PlacedAs;
        EXPECT_FALSE(QFileInfo::exists(source));
        EXPECT_FALSE(QFileInfo::exists(hidden));
        if (QFileInfo::exists(tidied)) {
            EXPECT_EQ(AllIn(tidied), QStringList()) << "a hidden copy left in the renamed folder";
            ASSERT_TRUE(QDir(tidied).removeRecursively());
        }
        if (QString(c.PlacedAs) != "copied.bin")
            EXPECT_EQ(ReadAll(place), "mine");
        EXPECT_EQ(CheckStoredRecordsOf(uid, [](const HistoryEntry& record) {
                      EXPECT_EQ(record.Status, int(SV::HistoryCompleted));
                  }),
                  1);
        EXPECT_TRUE(NoticesOf(uid, Notification::Warning).isEmpty()) << NoticeTexts().join("\n").toStdString();
        EXPECT_EQ(NoticesOf(uid, Notification::Completed).size(), 1) << NoticeTexts().join("\n").toStdString();
    }
    EXPECT_EQ(AllIn(SettingsManager::IncomingFolder()), QStringList());
}

// The copy to another volume fails (the download folder's volume full, out
// of inodes, or made read-only; its folder gone: the case above), the user
// is told the file waits, and then the cause goes. The next try's copy
// places the file, and the transfer ends as a first try does: its record
// received, the notice that it waits gone, the user told it was received;
// so it stays after a restart.
TEST_F(TransferEnding, ACopyThatFailedEndsAsAFirstTryOnceItsCauseIsGone)
{
    Window();
    struct Case {
        const char* Name;
        qint64 Inodes;
        // Makes the failure; returns its cure.
        std::function<std::function<void()>(FullDisk& volume, const QString& root)> Fail;
    };
    const Case cases[] = {
        {"full", 0,
         [](FullDisk& volume, const QString&) -> std::function<void()> {
             EXPECT_TRUE(volume.Fill());
             return [&volume] { volume.Free(); };
         }},
        {"out of inodes", 64,
         [](FullDisk&, const QString& root) -> std::function<void()> {
             for (int i = 0; QFile(root + "/.inode-" + QString::number(i)).open(QIODevice::WriteOnly); ++i) {
             }
             return [root] {
                 for (const QString& name : QDir(root).entryList({".inode-*"}, QDir::Files | QDir::Hidden))
                     QFile::remove(root + "/" + name);
             };
         }},
        {"read-only", 0,
         [](FullDisk&, const QString& root) -> std::function<void()> {
             const QByteArray path = QFile::encodeName(root);
             EXPECT_EQ(::mount(nullptr, path.constData(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
                 << std::strerror(errno);
             return [path] {
                 EXPECT_EQ(::mount(nullptr, path.constData(), nullptr, MS_REMOUNT, nullptr), 0) << std::strerror(errno);
             };
         }},
    };
    unsigned long id = 320;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // The download folder a volume of its own, and its incoming folder another.
        FullDisk downloads(m_Downloads, 8 * 1024 * 1024, c.Inodes);
        if (!downloads.Mounted())
            GTEST_SKIP() << "no right to mount a small filesystem here";
        FullDisk incoming(SettingsManager::IncomingFolder(), 8 * 1024 * 1024);
        ASSERT_TRUE(incoming.Mounted());
        const std::function<void()> cure = c.Fail(downloads, m_Downloads);
        TransferSlot* slot = AddSlot(SV::Download, ++id, SV::COMPLETED, {"kept.bin"});
        slot->PeerName = "Ann";
        const QUuid uid = slot->TransferUID;
        const QByteArray data = MakeLarge(slot, 1024 * 1024 + 3);

        const auto waitsTold = [&] {
            return NoticesOf(uid, Notification::Warning).join("\n").contains("will be moved there");
        };
        ASSERT_TRUE(PassesUntil(m_Window.get(), [&] { return DownloadSlots().isEmpty() && waitsTold(); }))
            << NoticeTexts().join("\n").toStdString();
        EXPECT_EQ(CheckStoredRecordsOf(uid, [](const HistoryEntry& record) {
                      EXPECT_EQ(record.Status, int(SV::HistoryPending));
                  }),
                  1);
        InboxEntry* entry = InboxEntryManager::Container()->GetInboxEntryByTransferUID(uid);
        ASSERT_NE(entry, nullptr);
        ASSERT_EQ(entry->Files[0]->MovedTime, 0);

        cure();
        EXPECT_TRUE(PassesUntil(m_Window.get(), [&] {
            return !InboxCopier::Shared()->Busy(uid) && !NoticesOf(uid, Notification::Completed).isEmpty();
        })) << NoticeTexts().join("\n").toStdString();
        EXPECT_NE(entry->Files[0]->MovedTime, 0) << qPrintable(entry->Files[0]->MoveError);
        EXPECT_TRUE(ReadAll(entry->Files[0]->GetDestinationPath(entry->EntryFolder)) == data);
        EXPECT_EQ(AllIn(SettingsManager::IncomingFolder()), QStringList());
        EXPECT_TRUE(NoticesOf(uid, Notification::Warning).isEmpty()) << NoticeTexts().join("\n").toStdString();
        EXPECT_EQ(NoticesOf(uid, Notification::Completed).size(), 1) << NoticeTexts().join("\n").toStdString();
        for (const bool restarted : {false, true}) {
            SCOPED_TRACE(restarted ? "after a restart" : "before a restart");
            if (restarted) {
                Restart();
                // The notices stored, if any is.
                NotificationManager::_PropBag->Load();
                PassUntil([] { return false; }, 12);
                EXPECT_TRUE(NoticesOf(uid, Notification::Warning).isEmpty())
                    << NoticeTexts().join("\n").toStdString();
            }
            EXPECT_EQ(CheckStoredRecordsOf(uid, [](const HistoryEntry& record) {
                          EXPECT_EQ(record.Status, int(SV::HistoryCompleted));
                      }),
                      1);
        }
    }
}

// A download the library cannot write stands at status 18 until it can:
// the user is told while it stands, and the notice goes once it writes.
TEST_F(TransferEnding, ADownloadThatCannotBeWrittenIsToldWhileItStands)
{
    Window();
    TransferSlot* slot = AddSlot(SV::Download, 240, SV::RECEIVING, {"w.bin"});
    slot->PeerName = "Ann";
    const QUuid uid = slot->TransferUID;
    PassUntil([] { return false; }, 2);
    const auto told = [&] { return NoticeTexts().join("\n"); };
    ASSERT_FALSE(told().contains("cannot be saved")) << told().toStdString();

    cfake::SetTransferStatus(240, SV::FILE_WRITE_ERROR);
    ASSERT_TRUE(PassUntil([&] { return told().contains("cannot be saved in"); })) << told().toStdString();
    EXPECT_TRUE(told().contains("w.bin")) << told().toStdString();
    EXPECT_TRUE(told().contains("from Ann")) << told().toStdString();
    EXPECT_TRUE(told().contains("goes on by itself")) << told().toStdString();
    // Told once while it stands.
    PassUntil([] { return false; }, 8);
    EXPECT_EQ(told().count("cannot be saved in"), 1) << told().toStdString();

    cfake::SetTransferStatus(240, SV::RECEIVING);
    EXPECT_TRUE(PassUntil([&] { return !told().contains("cannot be saved in"); })) << told().toStdString();
    ASSERT_EQ(DownloadSlots().size(), 1);
    EXPECT_EQ(DownloadSlots()[0]->TransferUID, uid);
}

// The record of an end the supervision runs is synced on the history's own
// thread: the pass that ran the end returns without waiting for the disk,
// and the slot (and its file) goes only once the record is on disk. The
// append's report comes in at the end of the test's pass, as the event loop
// would bring it.
TEST_F(TransferEnding, AnEndsRecordIsSyncedOffTheWindowThreadBeforeItsSlotGoes)
{
    Window();
    unsigned long id = 60;
    for (const EndCase& c : kEnds) {
        SCOPED_TRACE(c.Name);
        TransferSlot* slot = AddEndingSlot(c, ++id);
        const QUuid uid = slot->TransferUID;
        QList<TransferSlot*>& listed = ListOf(c.Type);
        const QString slotFile = SlotFileOf(c.Type, slot);
        ASSERT_TRUE(QFile::exists(slotFile));
        int appends = 0;
        bool onWindowThread = false;
        bool slotFileThere = true;
        HistoryEntryManager::BeforeAppendForTests = [&] {
            ++appends;
            onWindowThread = onWindowThread || QThread::currentThread() == QCoreApplication::instance()->thread();
            slotFileThere = slotFileThere && QFile::exists(slotFile);
        };

        // One pass runs the end up to its record, and does not wait for it.
        TestClock::Advance(250);
        m_Window->ValidateTransfersList();
        EXPECT_EQ(listed.size(), 1);
        EXPECT_TRUE(QFile::exists(slotFile));

        // Its report comes in: the end goes on, and the slot goes.
        HistoryEntryManager::Container()->FinishBackgroundCommits();
        HistoryEntryManager::BeforeAppendForTests = nullptr;
        EXPECT_TRUE(listed.isEmpty());
        EXPECT_FALSE(QFile::exists(slotFile));
        EXPECT_GE(appends, 1);
        EXPECT_FALSE(onWindowThread);
        EXPECT_TRUE(slotFileThere);
        EXPECT_EQ(CheckStoredRecordsOf(uid, [&](const HistoryEntry& record) { EXPECT_EQ(record.Status, c.Recorded); }),
                  1);
    }
}

// Every write of an end the supervision runs (the inbox entry, the record,
// the share's recipient) is made on the data files' writer, against the
// recording fake of the library. While the writer is held, the passes
// return, the slot and its file stay and nothing on disk claims the end;
// let go, the end completes, each write made off the window thread while
// the slot's file was still there.
TEST_F(TransferEnding, AnEndsWritesWaitOffTheWindowThreadAndItsSlotGoesLast)
{
    Window();
    BackgroundWriter* writer = BackgroundWriter::Shared();
    unsigned long id = 80;
    for (const EndCase& c : kEnds) {
        SCOPED_TRACE(c.Name);
        TransferSlot* slot = AddEndingSlot(c, ++id);
        const QUuid uid = slot->TransferUID;
        QList<TransferSlot*>& listed = ListOf(c.Type);
        const QString slotFile = SlotFileOf(c.Type, slot);
        const QString entryFile = InboxEntryManager::Container()->Folder + "/" + uid.toString() + ".ib.dat";
        ShareLink* share = ShareLinkManager::Container()->GetShareLinkByUID(slot->ShareUID);
        const QString shareFile = ShareLinkManager::Container()->ShareLinkFilePath(share);
        const QString journal = HistoryEntryManager::Container()->JournalPath();
        const QByteArray journalBefore = ReadAll(journal);
        QStringList written;
        bool onWindowThread = false;
        bool slotFileThere = true;
        BackgroundWriter::BeforeWriteForTests = [&](const QString& file) {
            written << file;
            onWindowThread = onWindowThread || QThread::currentThread() == QCoreApplication::instance()->thread();
            slotFileThere = slotFileThere && QFile::exists(slotFile);
        };

        writer->HoldForTests(true);
        for (int pass = 0; pass < 4; ++pass) {
            TestClock::Advance(250);
            m_Window->ValidateTransfersList();
            QCoreApplication::processEvents();
        }
        EXPECT_EQ(listed.size(), 1);
        EXPECT_TRUE(QFile::exists(slotFile));
        EXPECT_FALSE(QFile::exists(entryFile));
        EXPECT_FALSE(QFile::exists(shareFile));
        EXPECT_EQ(ReadAll(journal), journalBefore);
        EXPECT_TRUE(written.isEmpty()) << written.join(", ").toStdString();

        writer->FinishAll();
        BackgroundWriter::BeforeWriteForTests = nullptr;
        EXPECT_TRUE(listed.isEmpty());
        EXPECT_FALSE(QFile::exists(slotFile));
        EXPECT_FALSE(onWindowThread);
        EXPECT_TRUE(slotFileThere);
        EXPECT_TRUE(written.contains(journal)) << written.join(", ").toStdString();
        EXPECT_EQ(CheckStoredRecordsOf(uid, [&](const HistoryEntry& record) { EXPECT_EQ(record.Status, c.Recorded); }),
                  1);
        if (c.Type == SV::Download && c.Status == SV::COMPLETED) {
            // Listed, then written again with the file at its place.
            EXPECT_EQ(written.count(entryFile), 2) << written.join(", ").toStdString();
            std::unique_ptr<InboxEntry> stored(InboxEntry::Load(entryFile));
            ASSERT_NE(stored, nullptr);
            ASSERT_EQ(stored->Files.size(), 1);
            EXPECT_NE(stored->Files[0]->MovedTime, 0);
            EXPECT_EQ(ReadAll(stored->Files[0]->GetDestinationPath(stored->EntryFolder)), "data");
        }
        if (c.Type == SV::Upload && c.Status == SV::COMPLETED) {
            EXPECT_EQ(written.count(shareFile), 1) << written.join(", ").toStdString();
            std::unique_ptr<ShareLink> stored(ShareLink::Load(shareFile));
            ASSERT_NE(stored, nullptr);
            EXPECT_EQ(stored->Recipients.size(), 1);
        }
    }
}

// The program ends while an end's first write waits on the data files'
// writer (recording fake of the library): a crash never makes it, a quit
// makes it before the program ends. Either way the next start finishes the
// end once: one entry with each file at its place once, one record, one
// dated folder.
TEST_F(TransferEnding, AnEndWhoseWriteWaitsAtQuitOrCrashIsFinishedOnceAtTheNextStart)
{
    struct Case {
        const char* Name;
        bool Quit;
        // The writes made and reported before the program ends: the entry's
        // listing and its write after the move; the record's append waits.
        int WritesMade;
    };
    const Case cases[] = {{"crash at the listing", false, 0}, {"crash at the record", false, 2},
                          {"quit at the listing", true, 0}};
    unsigned long id = 90;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Window()->Init();
        TestClock::Advance(1000);
        TransferSlot* slot = AddSlot(SV::Download, ++id, SV::COMPLETED, {"payload.bin", "Sub/b.txt"});
        const QUuid uid = slot->TransferUID;
        const QString entryFile = InboxEntryManager::Container()->Folder + "/" + uid.toString() + ".ib.dat";
        const int datedBefore = DatedFolders().size();
        BackgroundWriter* writer = BackgroundWriter::Shared();
        writer->HoldForTests(true);
        TestClock::Advance(250);
        m_Window->ValidateTransfersList();
        for (int write = 0; write < c.WritesMade; ++write) {
            writer->Wait();
            writer->HoldForTests(true);
            QCoreApplication::processEvents();
        }
        ASSERT_EQ(QFile::exists(entryFile), c.WritesMade > 0);
        ASSERT_EQ(DownloadSlots().size(), 1);

        if (c.Quit) {
            m_Window->DeInit();
            // Listed, nothing moved yet: the end's next steps are the next start's.
            std::unique_ptr<InboxEntry> stored(InboxEntry::Load(entryFile));
            ASSERT_NE(stored, nullptr);
            EXPECT_EQ(stored->Files.size(), 2);
        }
        Restart();
        ASSERT_EQ(DownloadSlots().size(), 1);
        ASSERT_TRUE(PassUntil([] { return DownloadSlots().isEmpty(); }));
        EXPECT_EQ(DatedFolders().size(), datedBefore + 1) << DatedFolders().join(", ").toStdString();
        int entries = 0;
        for (InboxEntry* any : InboxEntryManager::Container()->InboxEntries)
            entries += any->TransferUID == uid;
        EXPECT_EQ(entries, 1);
        std::unique_ptr<InboxEntry> stored(InboxEntry::Load(entryFile));
        ASSERT_NE(stored, nullptr);
        ASSERT_EQ(stored->Files.size(), 2);
        for (const InboxEntryFile* file : stored->Files) {
            EXPECT_NE(file->MovedTime, 0) << file->Name.toStdString();
            EXPECT_EQ(ReadAll(file->GetDestinationPath(stored->EntryFolder)), "data") << file->Name.toStdString();
            EXPECT_FALSE(QFile::exists(file->GetIncomingFilePath(stored->EntryFolder)));
        }
        EXPECT_EQ(CheckStoredRecordsOf(uid, [](const HistoryEntry& record) {
                      EXPECT_EQ(record.Status, int(SV::HistoryCompleted));
                  }),
                  1);
    }
}

// Quit while an end's write is on its way (recording fake of the library):
// the write is on disk before the library stops, and nothing of the end
// runs after that, however late its report comes; the library keeps the
// transfer, and the next start ends it once.
TEST_F(TransferEnding, NothingOfAnEndRunsAfterQuitStopsTheLibrary)
{
    for (const SV::TransferType type : {SV::Download, SV::Upload}) {
        SCOPED_TRACE(type == SV::Download ? "download" : "upload");
        Window()->Init();
        TransferSlot* slot = AddEndingSlot({"", type, SV::COMPLETED, SV::HistoryCompleted}, type == SV::Download ? 51 : 52);
        const QUuid uid = slot->TransferUID;
        const QString slotFile = SlotFileOf(type, slot);
        const QString entryFile = InboxEntryManager::Container()->Folder + "/" + uid.toString() + ".ib.dat";
        BackgroundWriter* writer = BackgroundWriter::Shared();
        writer->HoldForTests(true);
        TestClock::Advance(250);
        m_Window->ValidateTransfersList();

        cfake::ClearCalls();
        m_Window->DeInit();
        const std::vector<std::string> atStop = cfake::Calls();
        ASSERT_FALSE(atStop.empty());
        EXPECT_EQ(atStop.back(), "SVSDeinit()");
        // The write that was on its way is on disk.
        if (type == SV::Download)
            EXPECT_TRUE(QFile::exists(entryFile));
        else
            EXPECT_EQ(CheckStoredRecordsOf(uid, [](const HistoryEntry&) {}), 1);
        // Its report, and any it would lead to, come after the stop.
        writer->FinishAll();
        QCoreApplication::processEvents();
        EXPECT_EQ(cfake::Calls(), atStop);
        EXPECT_EQ(ListOf(type).size(), 1);
        EXPECT_TRUE(QFile::exists(slotFile));

        Restart();
        ASSERT_TRUE(PassUntil([&] { return ListOf(type).isEmpty(); }));
        EXPECT_FALSE(QFile::exists(slotFile));
        EXPECT_EQ(CheckStoredRecordsOf(uid, [](const HistoryEntry& record) {
                      EXPECT_EQ(record.Status, int(SV::HistoryCompleted));
                  }),
                  1);
        m_Window->DeInit();
        Restart();
    }
}

// The user removes an inbox entry that shows while its end's last write
// still waits on the data files' writer (recording fake of the library):
// that write is made first and the removal after it, so the entry does not
// come back; the end completes without it, and the files stay in place.
TEST_F(TransferEnding, AnEntryRemovedWhileItsWriteIsOnItsWayStaysRemoved)
{
    Window();
    BackgroundWriter* writer = BackgroundWriter::Shared();
    TransferSlot* slot = AddSlot(SV::Download, 95, SV::COMPLETED, {"a.txt"});
    const QUuid uid = slot->TransferUID;
    const QString entryFile = InboxEntryManager::Container()->Folder + "/" + uid.toString() + ".ib.dat";
    RunEndUntilTheWriteAfterTheMove(m_Window.get());
    InboxEntry* entry = InboxEntryManager::Container()->GetInboxEntryByTransferUID(uid);
    ASSERT_NE(entry, nullptr);
    ASSERT_TRUE(writer->Pending(entryFile));
    const QString placed = entry->Files[0]->GetDestinationPath(entry->EntryFolder);
    ASSERT_EQ(ReadAll(placed), "data");

    InboxEntryManager::Container()->DeleteInboxEntry(entry);
    writer->FinishAll();
    EXPECT_FALSE(QFile::exists(entryFile));
    ASSERT_TRUE(PassUntil([] { return DownloadSlots().isEmpty(); }));
    EXPECT_FALSE(QFile::exists(entryFile));
    EXPECT_EQ(ReadAll(placed), "data");
    EXPECT_EQ(CheckStoredRecordsOf(uid, [](const HistoryEntry&) {}), 1);
    Restart();
    EXPECT_EQ(InboxEntryManager::Container()->GetInboxEntryByTransferUID(uid), nullptr);
}

// The entry's write after the move fails (a folder took its file's name
// once the listing was on disk): the notice says the download is in the
// Inbox and that where its files are now waits, not that the Inbox could
// not be saved. Freed, the end goes on from that write.
TEST_F(TransferEnding, AFailedWriteAfterTheMoveIsToldForWhatItIs)
{
    Window();
    BackgroundWriter* writer = BackgroundWriter::Shared();
    TransferSlot* slot = AddSlot(SV::Download, 96, SV::COMPLETED, {"a.txt"});
    slot->PeerName = "Ann";
    const QUuid uid = slot->TransferUID;
    const QString entryFile = InboxEntryManager::Container()->Folder + "/" + uid.toString() + ".ib.dat";
    RunEndUntilTheWriteAfterTheMove(m_Window.get());
    ASSERT_TRUE(writer->Pending(entryFile));
    ASSERT_TRUE(QFile::remove(entryFile));
    ASSERT_TRUE(QDir().mkpath(entryFile));
    writer->FinishAll();

    const QString told = NoticeTexts().join("\n");
    EXPECT_TRUE(told.contains("from Ann is in the Inbox, but where its files are now could not be saved in"))
        << told.toStdString();
    EXPECT_FALSE(told.contains("the Inbox could not be saved")) << told.toStdString();
    EXPECT_EQ(DownloadSlots().size(), 1);

    ASSERT_TRUE(QDir(entryFile).removeRecursively());
    ASSERT_TRUE(PassUntil([] { return DownloadSlots().isEmpty(); }));
    EXPECT_FALSE(NoticeTexts().join("\n").contains("could not be saved in"));
    std::unique_ptr<InboxEntry> stored(InboxEntry::Load(entryFile));
    ASSERT_NE(stored, nullptr);
    ASSERT_EQ(stored->Files.size(), 1);
    EXPECT_NE(stored->Files[0]->MovedTime, 0);
    EXPECT_EQ(CheckStoredRecordsOf(uid, [](const HistoryEntry& record) {
                  EXPECT_EQ(record.Status, int(SV::HistoryCompleted));
              }),
              1);
}

// A file that cannot keep its name at the end of a download (two names of
// the package land on one place), against the recording fake of the
// library: its new name is on disk, written on the data files' writer,
// before its data moves there; until then its data stays in the incoming
// folder and the entry on disk names it as the sender did.
TEST_F(TransferEnding, AFileMovesUnderANewNameOnlyOnceTheEntryNamingItIsOnDisk)
{
    Window();
    BackgroundWriter* writer = BackgroundWriter::Shared();
    TransferSlot* slot = AddSlot(SV::Download, 97, SV::COMPLETED, {"Sub/a.txt", "Sub\\a.txt"});
    const QUuid uid = slot->TransferUID;
    const QString entryFile = InboxEntryManager::Container()->Folder + "/" + uid.toString() + ".ib.dat";
    // The writes up to now are made and reported; the next one is held.
    const auto reportHeldWrites = [&] {
        writer->Wait();
        writer->HoldForTests(true);
        QCoreApplication::processEvents();
    };
    const auto storedName = [&](const QUuid& file, qint64* moved) {
        std::unique_ptr<InboxEntry> stored(InboxEntry::Load(entryFile));
        for (const InboxEntryFile* listed : stored ? stored->Files : QList<InboxEntryFile*>())
            if (listed->FileUID == file) {
                *moved = listed->MovedTime;
                return listed->Name;
            }
        return QString();
    };
    writer->HoldForTests(true);
    TestClock::Advance(250);
    m_Window->ValidateTransfersList();
    reportHeldWrites();  // listed; the first file moves, the second waits for its name
    InboxEntry* entry = InboxEntryManager::Container()->GetInboxEntryByTransferUID(uid);
    ASSERT_NE(entry, nullptr);
    ASSERT_EQ(entry->Files.size(), 2);
    const InboxEntryFile* second = entry->Files[1];
    const QUuid secondUid = second->FileUID;
    const QString incoming = second->GetIncomingFilePath(entry->EntryFolder);
    const QString renamedPlace = second->GetDestinationPath(entry->EntryFolder);
    EXPECT_EQ(second->Name, "Sub/a(1).txt");
    EXPECT_TRUE(QFile::exists(incoming));
    EXPECT_FALSE(QFile::exists(renamedPlace));
    qint64 moved = -1;
    EXPECT_EQ(storedName(secondUid, &moved), "Sub\\a.txt");
    EXPECT_EQ(moved, 0);

    reportHeldWrites();  // the new name is on disk; the data goes there
    EXPECT_EQ(storedName(secondUid, &moved), "Sub/a(1).txt");
    EXPECT_EQ(moved, 0);
    EXPECT_FALSE(QFile::exists(incoming));
    EXPECT_EQ(ReadAll(renamedPlace), "data");

    writer->FinishAll();
    EXPECT_TRUE(DownloadSlots().isEmpty());
    EXPECT_EQ(storedName(secondUid, &moved), "Sub/a(1).txt");
    EXPECT_NE(moved, 0);
}

// A full disk at the end of a download (the data folder on a small
// filesystem of its own): no data file is replaced by an empty one, the
// slot stays on disk so that a start while the disk is still full finds the
// end again, and once there is room the end is written whole: the entry
// with its files at their place and the record, as the next start reads
// them.
TEST_F(TransferEnding, AFullDiskHoldsTheEndUntilThereIsRoom)
{
    FullDisk disk(SettingsManager::DataLocation());
    if (!disk.Mounted())
        GTEST_SKIP() << "no right to mount a small filesystem here";
    Window();
    // An earlier record, as History.dat holds it before this end.
    TransferSlot* earlier = AddSlot(SV::Download, 50, SV::REMOVED, {"old.txt"});
    const QUuid earlierUid = earlier->TransferUID;
    ASSERT_TRUE(PassUntil([] { return DownloadSlots().isEmpty(); }));
    // The history as it is on disk: the file and its journal.
    const auto storedHistory = [] {
        return ReadAll(HistoryEntryManager::Container()->FilePath) +
               ReadAll(HistoryEntryManager::Container()->JournalPath());
    };
    const QByteArray history = storedHistory();
    ASSERT_FALSE(history.isEmpty());

    TransferSlot* slot = AddSlot(SV::Download, 51, SV::COMPLETED, {"Big/payload.bin", "Big/notes.txt"});
    slot->PeerName = "Ann";
    const QUuid uid = slot->TransferUID;
    const QString slotFile = TransferSlotManager::DownloadsContainer()->TransferSlotFilePath(slot);
    const QByteArray slotBytes = ReadAll(slotFile);
    const QString entryFile = InboxEntryManager::Container()->Folder + "/" + uid.toString() + ".ib.dat";
    ASSERT_TRUE(disk.Fill());

    PassUntil([] { return false; }, 20);
    EXPECT_EQ(DownloadSlots().size(), 1);
    EXPECT_EQ(ReadAll(slotFile), slotBytes);
    EXPECT_EQ(storedHistory(), history);
    EXPECT_FALSE(QFile::exists(entryFile));
    const QString told = NoticeTexts().join("\n");
    EXPECT_TRUE(told.contains("the disk is full")) << told.toStdString();
    EXPECT_TRUE(told.contains("from Ann arrived")) << told.toStdString();
    EXPECT_TRUE(told.contains("Free some space on that disk.")) << told.toStdString();

    // A start while the disk is still full finds the end and the earlier record.
    Restart();
    ASSERT_EQ(DownloadSlots().size(), 1);
    EXPECT_EQ(DownloadSlots()[0]->TransferUID, uid);
    ASSERT_TRUE(PassUntil([&] { return NoticeTexts().join("\n").contains("the disk is full"); }));
    EXPECT_EQ(storedHistory(), history);

    disk.Free();
    ASSERT_TRUE(PassUntil([] { return DownloadSlots().isEmpty(); }));
    EXPECT_FALSE(NoticeTexts().join("\n").contains("the disk is full")) << NoticeTexts().join("\n").toStdString();
    EXPECT_FALSE(QFile::exists(slotFile));

    Restart();
    InboxEntry* entry = InboxEntryManager::Container()->GetInboxEntryByTransferUID(uid);
    ASSERT_NE(entry, nullptr);
    ASSERT_EQ(entry->Files.size(), 2);
    for (const InboxEntryFile* file : entry->Files) {
        EXPECT_NE(file->MovedTime, 0) << file->Name.toStdString();
        EXPECT_EQ(ReadAll(file->GetDestinationPath(entry->EntryFolder)), "data") << file->Name.toStdString();
    }
    EXPECT_EQ(CheckStoredRecordsOf(uid, [](const HistoryEntry& record) {
                  EXPECT_EQ(record.Status, int(SV::HistoryCompleted));
              }),
              1);
    EXPECT_EQ(CheckStoredRecordsOf(earlierUid, [](const HistoryEntry&) {}), 1);
}

// The notice that an end waits names the cause that holds now: a folder
// at the entry's name first, then a full disk; it goes once the end is
// written.
TEST_F(TransferEnding, TheNoticeThatAnEndWaitsFollowsItsCause)
{
    FullDisk disk(SettingsManager::DataLocation());
    if (!disk.Mounted())
        GTEST_SKIP() << "no right to mount a small filesystem here";
    Window();
    TransferSlot* slot = AddSlot(SV::Download, 52, SV::COMPLETED, {"c.txt"});
    slot->PeerName = "Ann";
    const QString blocked = InboxEntryManager::Container()->Folder + "/" + slot->TransferUID.toString() + ".ib.dat";
    ASSERT_TRUE(QDir().mkpath(blocked));
    const auto told = [&] { return NoticeTexts().join("\n"); };
    ASSERT_TRUE(PassUntil([&] { return told().contains("could not be saved in"); })) << told().toStdString();
    const QString first = told();
    EXPECT_FALSE(first.contains("the disk is full")) << first.toStdString();

    ASSERT_TRUE(QDir(blocked).removeRecursively());
    ASSERT_TRUE(disk.Fill());
    EXPECT_TRUE(PassUntil([&] { return told().contains("the disk is full"); })) << told().toStdString();
    EXPECT_EQ(told().count("could not be saved in"), 1) << told().toStdString();
    EXPECT_FALSE(told().contains(first)) << told().toStdString();

    disk.Free();
    ASSERT_TRUE(PassUntil([] { return DownloadSlots().isEmpty(); }));
    EXPECT_FALSE(told().contains("could not be saved in")) << told().toStdString();
}

// A start after a crash inside the end of a download: the slot is at its end
// again, and the end runs once more over what the data folder holds.
// Whatever step the crash cut, the result is one entry, the file in its
// place once, one record naming it, no second dated folder.
TEST_F(TransferEnding, ARestartFinishesAnEndCutByACrashOnce)
{
    Window();
    enum Step { EntryListed, FilesMoved, EntryRewritten, HistoryWritten };
    const std::pair<Step, const char*> steps[] = {{EntryListed, "entry listed, nothing moved"},
                                                  {FilesMoved, "files moved, entry not written again"},
                                                  {EntryRewritten, "entry written again, no record"},
                                                  {HistoryWritten, "record written, slot left"}};
    unsigned long id = 60;
    for (const auto& [step, name] : steps) {
        SCOPED_TRACE(name);
        TestClock::Advance(1000);
        TransferSlot* slot = AddSlot(SV::Download, ++id, SV::COMPLETED, {"payload.bin", "Sub/b.txt"});
        const QUuid uid = slot->TransferUID;
        InboxEntry* listed = ListedEntry(slot);
        const QString folder = listed->EntryFolder;
        const int datedBefore = DatedFolders().size();
        if (step >= FilesMoved)
            for (InboxEntryFile* file : listed->Files) {
                QDir().mkpath(QFileInfo(file->GetDestinationPath(folder)).path());
                ASSERT_TRUE(QFile::rename(file->GetIncomingFilePath(folder), file->GetDestinationPath(folder)));
                if (step >= EntryRewritten)
                    file->MovedTime = TestClock::Now();
            }
        if (step >= EntryRewritten) {
            listed->Modified = true;
            ASSERT_TRUE(InboxEntryManager::Container()->CommitChanges());
        }
        if (step >= HistoryWritten) {
            auto* record = new HistoryEntry(slot);
            record->FilePath = folder;
            HistoryEntryManager::Container()->AddHistoryEntry(record);
            ASSERT_TRUE(HistoryEntryManager::Container()->Store());
        }

        Restart();
        ASSERT_EQ(DownloadSlots().size(), 1);
        ASSERT_TRUE(PassUntil([] { return DownloadSlots().isEmpty(); }));
        EXPECT_EQ(DatedFolders().size(), datedBefore) << DatedFolders().join(", ").toStdString();
        int entries = 0;
        for (InboxEntry* any : InboxEntryManager::Container()->InboxEntries)
            entries += any->TransferUID == uid;
        EXPECT_EQ(entries, 1);
        InboxEntry* entry = InboxEntryManager::Container()->GetInboxEntryByTransferUID(uid);
        ASSERT_NE(entry, nullptr);
        std::unique_ptr<InboxEntry> stored(InboxEntry::Load(InboxEntryManager::Container()->InboxEntryFilePath(entry)));
        ASSERT_NE(stored, nullptr);
        ASSERT_EQ(stored->Files.size(), 2);
        for (const InboxEntryFile* file : stored->Files) {
            EXPECT_EQ(ReadAll(file->GetDestinationPath(folder)), "data") << file->Name.toStdString();
            EXPECT_NE(file->MovedTime, 0) << file->Name.toStdString();
            EXPECT_FALSE(QFile::exists(file->GetIncomingFilePath(folder)));
        }
        EXPECT_EQ(CheckStoredRecordsOf(uid,
                                       [&](const HistoryEntry& record) {
                                           EXPECT_EQ(record.Status, int(SV::HistoryCompleted));
                                           EXPECT_EQ(QDir::cleanPath(record.FilePath), QDir::cleanPath(folder));
                                       }),
                  1);
        EXPECT_TRUE(NoticesOf(uid, Notification::Warning).isEmpty()) << NoticeTexts().join("\n").toStdString();
    }
}

// An upload whose end ran up to its record and recipient before a crash:
// run again, it is recorded once and its recipient named once.
TEST_F(TransferEnding, AnUploadEndedAgainAfterACrashIsRecordedOnce)
{
    Window();
    TransferSlot* slot = AddSlot(SV::Upload, 43, SV::COMPLETED, {"b.txt"});
    const QUuid uid = slot->TransferUID;
    auto* share = new ShareLink;
    share->ShareUID = slot->ShareUID;
    share->Recipients << QString("<b>%1</b> (%2)").arg(slot->PeerName, slot->PeerAddress);
    ShareLinkManager::Container()->ShareLinks.append(share);
    HistoryEntryManager::Container()->AddHistoryEntry(new HistoryEntry(slot));
    ASSERT_TRUE(PassUntil([] { return UploadSlots().isEmpty(); }));
    EXPECT_EQ(share->Recipients.size(), 1) << share->Recipients.join(" ").toStdString();
    int records = 0;
    for (const HistoryEntry* record : HistoryEntryManager::Container()->HistoryEntries)
        records += record->TransferUID == uid;
    EXPECT_EQ(records, 1);
}

// The receiver of a package that stopped with a file the sender did not
// deliver (tested against the fake's answer for that file): told why, as
// the library says it, and never promised a file that will not follow.
TEST_F(TransferEnding, TheReceiverIsToldWhyAFileIsMissing)
{
    Window();
    struct Case {
        int Problem;
        const char* Says;
        bool Follows;
        bool PartKept;
        // Bytes of the missing file that arrived before the stop.
        int Part = 3000;
    };
    const Case cases[] = {
        {0, "could not read it, or it changed there while it was being sent", false, true},
        {1, "could not be read by the sender (Ann). It follows if the sender can read it again.", true, false},
        {2, "changed at the sender (Ann) while it was being sent, so the transfer stopped", false, true},
        {3, "is no longer at the sender (Ann). It follows once Ann puts it back.", true, true},
        // Changed before any of it arrived: nothing was "being sent".
        {2, "changed at the sender (Ann) before any of it arrived, so the transfer stopped", false, false, 0},
    };
    unsigned long id = 80;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Says);
        TransferSlot* slot = AddSlot(SV::Download, ++id, SV::FILE_READ_ERROR, {"a.bin", "m.txt"});
        slot->PeerName = "Ann";
        slot->FilesDone.insert(slot->Files[0]->FileGUID);
        cfake::SetTransferFileProblem(id, NativeMethods::Bytes(slot->Files[1]->FileGUID), c.Problem);
        if (c.Part > 0)
            ASSERT_TRUE(WriteAll(slot->Files[1]->GetIncomingFilePath(), QByteArray(c.Part, 'x')));
        else
            ASSERT_TRUE(QFile::remove(slot->Files[1]->GetIncomingFilePath()));
        ASSERT_TRUE(PassUntil([&] { return !NoticesOf(slot->TransferUID, Notification::Warning).isEmpty(); }));
        const QStringList texts = NoticesOf(slot->TransferUID, Notification::Warning);
        ASSERT_EQ(texts.size(), 1);
        const QString& text = texts[0];
        EXPECT_TRUE(text.contains("\"m.txt\"")) << text.toStdString();
        EXPECT_FALSE(text.contains("a.bin")) << text.toStdString();
        EXPECT_TRUE(text.contains(c.Says)) << text.toStdString();
        EXPECT_TRUE(text.contains("The other files were received.")) << text.toStdString();
        EXPECT_EQ(text.contains("It follows"), c.Follows) << text.toStdString();
        if (c.Part == 0)
            EXPECT_FALSE(text.contains("being sent")) << text.toStdString();
        // The old version's part is not left unseen: the notice says where and how it goes.
        EXPECT_EQ(text.contains("removing the transfer there deletes it"), c.PartKept) << text.toStdString();
        // Removing the transfer deletes the part, never the delivered file.
        InboxEntry* entry = InboxEntryManager::Container()->GetInboxEntryByTransferUID(slot->TransferUID);
        ASSERT_NE(entry, nullptr);
        const QString part = slot->Files[1]->GetIncomingFilePath();
        ModalAnswerer answerer;
        answerer.Click("Yes");
        m_Window->CancelTransfer(slot);
        EXPECT_FALSE(QFile::exists(part));
        EXPECT_EQ(ReadAll(entry->Files[0]->GetDestinationPath(entry->EntryFolder)), "data");
    }
}

// A receiver started again while a package waits at its stop: the files
// delivered before the restart (in the inbox, none reported this run) are
// not named missing.
TEST_F(TransferEnding, AfterARestartOnlyTheFilesNotDeliveredAreNamed)
{
    Window();
    TransferSlot* slot = AddSlot(SV::Download, 90, SV::FILE_READ_ERROR, {"One/a.bin", "One/z.bin", "One/m.txt"});
    slot->PeerName = "Ann";
    // What the run before delivered, as its entry holds it.
    QSet<QUuid> delivered{slot->Files[0]->FileGUID, slot->Files[1]->FileGUID};
    auto* entry = new InboxEntry(slot, &delivered);
    InboxEntryManager::Container()->InboxEntries.append(entry);
    ASSERT_EQ(entry->FilesAwaitingMove().size(), 0);
    ASSERT_TRUE(PassUntil([&] { return !NoticesOf(slot->TransferUID, Notification::Warning).isEmpty(); }));
    const QStringList texts = NoticesOf(slot->TransferUID, Notification::Warning);
    ASSERT_EQ(texts.size(), 1);
    EXPECT_TRUE(texts[0].contains("\"One/m.txt\"")) << texts[0].toStdString();
    EXPECT_FALSE(texts[0].contains("a.bin")) << texts[0].toStdString();
    EXPECT_FALSE(texts[0].contains("z.bin")) << texts[0].toStdString();
}

// A restarted receiver does not know why a file is missing until the
// sender tells it again (against the fake's answer): told at once in words
// true for every cause, and told again once the cause is known.
TEST_F(TransferEnding, AReceiverIsToldAgainOnceTheCauseIsKnown)
{
    Window();
    TransferSlot* slot = AddSlot(SV::Download, 70, SV::FILE_READ_ERROR, {"a.bin", "m.txt"});
    slot->PeerName = "Ann";
    slot->FilesDone.insert(slot->Files[0]->FileGUID);
    ASSERT_TRUE(PassUntil([&] { return !NoticesOf(slot->TransferUID, Notification::Warning).isEmpty(); }));
    QStringList texts = NoticesOf(slot->TransferUID, Notification::Warning);
    ASSERT_EQ(texts.size(), 1);
    EXPECT_TRUE(texts[0].contains("could not read it, or it changed there")) << texts[0].toStdString();

    cfake::SetTransferFileProblem(70, NativeMethods::Bytes(slot->Files[1]->FileGUID), 2);
    ASSERT_TRUE(PassUntil([&] {
        const QStringList now = NoticesOf(slot->TransferUID, Notification::Warning);
        return now.size() == 1 && now[0].contains("changed at the sender (Ann)");
    }));
    texts = NoticesOf(slot->TransferUID, Notification::Warning);
    ASSERT_EQ(texts.size(), 1);
    EXPECT_FALSE(texts[0].contains("could not read it, or it changed there")) << texts[0].toStdString();
}

// The sender of a file it did not send (tested against the fake's answer):
// told, also when the file can be read now, and told why.
TEST_F(TransferEnding, TheSenderIsToldWhyAFileWasNotSent)
{
    Window();
    const QString folder = QDir::cleanPath(m_Downloads + "/../shared") + "/";
    ASSERT_TRUE(QDir().mkpath(folder));
    ASSERT_TRUE(WriteAll(folder + "b.txt", "readable"));
    struct Case {
        int Problem;
        std::string Says;
    };
    const Case cases[] = {
        {0, "was not sent to Ben: it could not be read, or it changed while it was being sent"},
        {1, "could not be read and was not sent to Ben. It is sent once it can be read."},
        {2, "changed while it was being sent to Ben, so the transfer stopped"},
        {3, "is no longer in " + QDir::toNativeSeparators(QDir::cleanPath(folder)).toStdString() +
                " and was not sent to Ben. Put it back there, and it is sent."},
        // Changed before any of it left: nothing was "being sent".
        {4, "changed before any of it was sent to Ben and is no longer the size offered, so the transfer stopped"},
    };
    unsigned long id = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Problem);
        TransferSlot* slot = AddSlot(SV::Upload, ++id, SV::FILE_READ_ERROR, {"b.txt"});
        slot->PeerName = "Ben";
        auto* share = new ShareLink;
        share->ShareUID = slot->ShareUID;
        share->BaseFolder = folder;
        share->Files.append(new ShareLinkFile("b.txt", 8, QByteArray(), "b.txt"));
        ShareLinkManager::Container()->ShareLinks.append(share);
        cfake::SetTransferFileProblem(id, NativeMethods::Bytes(slot->Files[0]->FileGUID), c.Problem);
        ASSERT_TRUE(PassUntil([&] { return !NoticesOf(slot->TransferUID, Notification::Warning).isEmpty(); }));
        const QStringList texts = NoticesOf(slot->TransferUID, Notification::Warning);
        ASSERT_EQ(texts.size(), 1);
        EXPECT_TRUE(texts[0].contains("\"b.txt\"")) << texts[0].toStdString();
        EXPECT_TRUE(texts[0].contains(QString::fromStdString(c.Says))) << texts[0].toStdString();
        if (c.Problem == 4)
            EXPECT_FALSE(texts[0].contains("being sent")) << texts[0].toStdString();
    }
}

// An entry removed while its file waits, or after it was moved on the way
// out: the record names where the file is now and no notice promises a move.
TEST_F(TransferEnding, RemovingAWaitingEntryLeavesRecordsThatSayWhereTheFilesAre)
{
    Window();
    for (const bool freed : {false, true}) {
        SCOPED_TRACE(freed ? "moved on removal" : "still blocked");
        TestClock::Advance(24 * 3600 * 1000);
        const QString blocked = BlockTodaysFolderFromAnn();
        ASSERT_FALSE(blocked.isEmpty()) << "no link at today's folder from Ann";
        const QUuid uid = ReceiveFromAnn(freed ? 121 : 120, {"w.txt"});
        ASSERT_FALSE(uid.isNull()) << "the download stayed listed";
        InboxEntry* entry = InboxEntryManager::Container()->GetInboxEntryByTransferUID(uid);
        ASSERT_NE(entry, nullptr);
        const QString incoming = entry->Files[0]->GetIncomingFilePath(entry->EntryFolder);
        const QString destination = entry->Files[0]->GetDestinationPath(entry->EntryFolder);
        ASSERT_EQ(NoticesOf(uid, Notification::Warning).size(), 1) << NoticeTexts().join("\n").toStdString();
        if (freed)
            ASSERT_TRUE(QFile::remove(blocked));

        ModalAnswerer answerer;
        answerer.Click("Remove");
        m_Window->Inbox()->ui.treeWidget->SetHoverIndex(
            m_Window->Inbox()->ui.treeWidget->indexFromItem(entry->ListItem));
        m_Window->Inbox()->ui.toolButtonRemove->click();
        ASSERT_EQ(InboxEntryManager::Container()->GetInboxEntryByTransferUID(uid), nullptr);

        EXPECT_TRUE(NoticesOf(uid, Notification::Warning).isEmpty()) << NoticeTexts().join("\n").toStdString();
        EXPECT_EQ(CheckStoredRecordsOf(uid,
                                       [&](const HistoryEntry& record) {
                                           EXPECT_NE(record.Status, int(SV::HistoryPending));
                                           EXPECT_EQ(record.FilePath, QFile::exists(incoming) ? incoming : destination);
                                           EXPECT_TRUE(QFile::exists(record.FilePath)) << record.FilePath.toStdString();
                                       }),
                  1);
        if (!freed)
            QFile::remove(blocked);
    }
}

// The move into a sub-folder of the package fails (a file holds the
// sub-folder's name): the notice names that sub-folder, and the history,
// while one file waits and the other is placed, names the package's folder
// where the placed one is.
TEST_F(TransferEnding, TheNoticeNamesTheFolderWhereTheMoveFailed)
{
    Window();
    TransferSlot* slot = AddSlot(SV::Download, 130, SV::COMPLETED, {"top.txt", "d/f.txt"});
    slot->PeerName = "Ann";
    const QUuid uid = slot->TransferUID;
    // Listed before a restart; meanwhile a link to nowhere took the sub-folder's name.
    InboxEntry* entry = ListedEntry(slot);
    const QString folder = QDir::cleanPath(entry->EntryFolder);
    ASSERT_TRUE(QFile::link(folder + "/nowhere", folder + "/d"));
    ASSERT_TRUE(PassUntil([] { return DownloadSlots().isEmpty(); }));
    ASSERT_FALSE(entry->FilesAwaitingMove().isEmpty());
    const QStringList warnings = NoticesOf(uid, Notification::Warning);
    ASSERT_EQ(warnings.size(), 1);
    EXPECT_TRUE(warnings[0].contains("could not be put in " + folder + "/d:")) << warnings[0].toStdString();
    const HistoryEntry* record = HistoryEntryManager::Container()->HistoryEntries.last();
    EXPECT_EQ(record->TransferUID, uid);
    EXPECT_EQ(QDir::cleanPath(record->FilePath), folder);
}

// Two names of a package that land on one place: the second file is put
// under a free name and the user is told both names, once.
TEST_F(TransferEnding, AFilePlacedUnderAnotherNameIsToldOnce)
{
    Window();
    TransferSlot* slot = AddSlot(SV::Download, 140, SV::COMPLETED, {"Sub/a<b>.txt", "Sub\\a<b>.txt"});
    slot->PeerName = "Ann";
    const QUuid uid = slot->TransferUID;
    ASSERT_TRUE(PassUntil([] { return DownloadSlots().isEmpty(); }));
    for (int i = 0; i < 4; ++i) {
        TestClock::Advance(3000);
        m_Window->ValidateTransfersList();
    }
    const QStringList told = NoticesOf(uid, Notification::Information);
    ASSERT_EQ(told.size(), 1) << NoticeTexts().join("\n").toStdString();
    EXPECT_TRUE(told[0].contains("a&lt;b&gt;(1).txt")) << told[0].toStdString();
    EXPECT_TRUE(told[0].contains("Sub\\a&lt;b&gt;.txt")) << told[0].toStdString();
}

// A download that waits for the user's approval: its record is pending and
// names the data where it is; approved in the inbox, the entry is written
// with its files moved and the record names them at their place.
TEST_F(TransferEnding, AnApprovedPackageIsRecordedWhereItsFileIs)
{
    Window();
    TransferSlot* slot = AddSlot(SV::Download, 150, SV::COMPLETED, {"song.mp3"});
    slot->PendingApproval = true;
    const QUuid uid = slot->TransferUID;
    ASSERT_TRUE(PassUntil([] { return DownloadSlots().isEmpty(); }));
    InboxEntry* entry = InboxEntryManager::Container()->GetInboxEntryByTransferUID(uid);
    ASSERT_NE(entry, nullptr);
    const QString incoming = entry->Files[0]->GetIncomingFilePath(entry->EntryFolder);
    const QString destination = entry->Files[0]->GetDestinationPath(entry->EntryFolder);
    const auto record = [&] {
        const QList<HistoryEntry*> stored = StoredHistory();
        std::pair<int, QString> found{-1, QString()};
        for (const HistoryEntry* any : stored)
            if (any->TransferUID == uid)
                found = {any->Status, any->FilePath};
        qDeleteAll(stored);
        return found;
    };
    EXPECT_EQ(record(), std::make_pair(int(SV::HistoryPending), incoming));
    EXPECT_TRUE(QFile::exists(incoming));

    m_Window->Inbox()->ui.treeWidget->SetHoverIndex(m_Window->Inbox()->ui.treeWidget->indexFromItem(entry->ListItem));
    m_Window->Inbox()->ui.toolButtonApprove->click();
    EXPECT_EQ(ReadAll(destination), "data");
    EXPECT_EQ(record(), std::make_pair(int(SV::HistoryCompleted), destination));
    std::unique_ptr<InboxEntry> loaded(InboxEntry::Load(InboxEntryManager::Container()->InboxEntryFilePath(entry)));
    ASSERT_NE(loaded, nullptr);
    EXPECT_FALSE(loaded->PendingApproval);
    EXPECT_NE(loaded->Files[0]->MovedTime, 0);
}

// A package stopped for a file the sender did not deliver, and a crash came
// after its entry listed the delivered file but before that file moved: after
// the restart (nothing reported done in this run) the file still moves while
// the package stands, and only the undelivered file is named.
TEST_F(TransferEnding, AFileListedBeforeACrashMovesWhileThePackageStands)
{
    Window();
    TransferSlot* slot = AddSlot(SV::Download, 160, SV::FILE_READ_ERROR, {"a.bin", "m.txt"});
    const QSet<QUuid> none;
    auto* entry = new InboxEntry(slot, &none);
    entry->Files.append(new InboxEntryFile(slot->Files[0]));
    InboxEntryManager::Container()->InboxEntries.append(entry);
    ASSERT_TRUE(PassUntil([&] {
        return entry->Files[0]->MovedTime != 0 && !NoticesOf(slot->TransferUID, Notification::Warning).isEmpty();
    }));
    EXPECT_EQ(ReadAll(entry->Files[0]->GetDestinationPath(entry->EntryFolder)), "data");
    const QStringList texts = NoticesOf(slot->TransferUID, Notification::Warning);
    ASSERT_EQ(texts.size(), 1) << NoticeTexts().join("\n").toStdString();
    EXPECT_TRUE(texts[0].contains("\"m.txt\"")) << texts[0].toStdString();
    EXPECT_FALSE(texts[0].contains("a.bin")) << texts[0].toStdString();
}

// A package that stands still because a file is no longer at its sender
// (status 8), against the fake's answer for that file: told on the
// receiver's side which file, who has to do what and that it follows once
// back; also by a restarted receiver that has not heard the cause again.
// The files that arrived are placed at once, and the notice stays one notice
// while the package goes on and stops again.
TEST_F(TransferEnding, AReceiverIsToldOnceOfAFileNoLongerAtTheSender)
{
    Window();
    struct Case {
        int Problem;
        const char* What;
    };
    const Case cases[] = {{3, "the sender said the file is missing"}, {0, "restarted, the cause not heard again"}};
    unsigned long id = 170;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        TransferSlot* slot = AddSlot(SV::Download, ++id, SV::FILE_NOT_FOUND, {"One/a.bin", "One/b.bin", "One/c.bin"});
        slot->PeerName = "Ann";
        slot->FilesDone = {slot->Files[0]->FileGUID, slot->Files[2]->FileGUID};
        cfake::SetTransferFileProblem(id, NativeMethods::Bytes(slot->Files[1]->FileGUID), c.Problem);
        ASSERT_TRUE(PassUntil([&] { return !NoticesOf(slot->TransferUID, Notification::Warning).isEmpty(); }));
        const QStringList texts = NoticesOf(slot->TransferUID, Notification::Warning);
        ASSERT_EQ(texts.size(), 1);
        EXPECT_TRUE(texts[0].contains("\"One/b.bin\" is no longer at the sender (Ann). It follows once Ann puts it "
                                      "back."))
            << texts[0].toStdString();
        EXPECT_TRUE(texts[0].contains("The other files were received.")) << texts[0].toStdString();
        EXPECT_FALSE(texts[0].contains("will not follow") || texts[0].contains("could not read"))
            << texts[0].toStdString();
        EXPECT_FALSE(texts[0].contains("a.bin") || texts[0].contains("c.bin")) << texts[0].toStdString();

        // What arrived is in its place; the missing file's data stays.
        InboxEntry* entry = InboxEntryManager::Container()->GetInboxEntryByTransferUID(slot->TransferUID);
        ASSERT_NE(entry, nullptr);
        ASSERT_EQ(entry->Files.size(), 2);
        for (const InboxEntryFile* file : entry->Files)
            EXPECT_EQ(ReadAll(file->GetDestinationPath(entry->EntryFolder)), "data") << file->Name.toStdString();
        EXPECT_TRUE(QFile::exists(slot->Files[1]->GetIncomingFilePath()));
        EXPECT_EQ(CheckStoredRecordsOf(slot->TransferUID, [](const HistoryEntry&) {}), 1);

        // On and stopped again: the same notice, not a new one.
        const QList<const Notification*> told = WarningsOf(slot->TransferUID);
        ASSERT_EQ(told.size(), 1);
        const auto shows = [&](int status) {
            cfake::SetTransferStatus(id, status);
            return PassUntil([&] { return slot->DisplayedStatus == status; });
        };
        ASSERT_TRUE(shows(SV::RECEIVING));
        ASSERT_TRUE(shows(SV::FILE_NOT_FOUND));
        PassUntil([] { return false; }, 4);
        EXPECT_EQ(WarningsOf(slot->TransferUID), told);

        // The sender stops sharing: nothing follows any more, and no notice says so.
        cfake::SetTransferStatus(id, SV::REMOVED);
        ASSERT_TRUE(PassUntil([] { return DownloadSlots().isEmpty(); }));
        EXPECT_TRUE(NoticesOf(entry->TransferUID, Notification::Warning).isEmpty())
            << NoticeTexts().join("\n").toStdString();
    }
}

// The sender of a package that stands still for a file no longer in its
// place (against the fake's answer, and by what is found there when the fake
// cannot say): told which file, where to put it back and that it is sent
// then; a pipe in its place is called no longer a file, and never opened.
TEST_F(TransferEnding, TheSenderIsToldWhereToPutAMissingFileBack)
{
    Window();
    const QString folder = QDir::cleanPath(m_Downloads + "/../shared") + "/";
    const QString native = QDir::toNativeSeparators(QDir::cleanPath(folder));
    struct Case {
        int Problem;
        bool Pipe;
        QString Says;
    };
    const Case cases[] = {
        {3, false, "\"b.txt\" is no longer in " + native + " and was not sent to Ben. Put it back there, and it is sent."},
        {0, false, "\"b.txt\" is no longer in " + native + " and was not sent to Ben. Put it back there, and it is sent."},
        {3, true, "\"b.txt\" in " + native + " is no longer a file and was not sent to Ben."},
        {0, true, "\"b.txt\" in " + native + " is no longer a file and was not sent to Ben."},
    };
    unsigned long id = 180;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Says.toStdString());
        QDir(folder).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(folder));
        ASSERT_TRUE(WriteAll(folder + "a.txt", "data"));
        if (c.Pipe)
            ASSERT_EQ(::mkfifo(QFile::encodeName(folder + "b.txt").constData(), 0600), 0);
        TransferSlot* slot = AddSlot(SV::Upload, ++id, SV::FILE_NOT_FOUND, {"a.txt", "b.txt"});
        slot->PeerName = "Ben";
        slot->FilesDone.insert(slot->Files[0]->FileGUID);
        auto* share = new ShareLink;
        share->ShareUID = slot->ShareUID;
        share->BaseFolder = folder;
        share->Files.append(new ShareLinkFile("a.txt", 4, QByteArray(), "a.txt"));
        share->Files.append(new ShareLinkFile("b.txt", 4, QByteArray(), "b.txt"));
        ShareLinkManager::Container()->ShareLinks.append(share);
        cfake::SetTransferFileProblem(id, NativeMethods::Bytes(slot->Files[1]->FileGUID), c.Problem);
        ASSERT_TRUE(PassUntil([&] { return !NoticesOf(slot->TransferUID, Notification::Warning).isEmpty(); }));
        const QStringList texts = NoticesOf(slot->TransferUID, Notification::Warning);
        ASSERT_EQ(texts.size(), 1);
        EXPECT_TRUE(texts[0].contains(c.Says)) << texts[0].toStdString();
        EXPECT_FALSE(texts[0].contains("a.txt")) << texts[0].toStdString();
    }
}

// Against the recording fake: a package that stops for one file, goes on
// once it is back, and stops later in the same run for another file. Each
// side is told of the other file then, in the one notice of the transfer; a
// stop for the same files again leaves that notice as it is.
TEST_F(TransferEnding, ALaterStopForAnotherFileIsToldOnBothSides)
{
    Window();
    const QString folder = QDir::cleanPath(m_Downloads + "/../shared-later") + "/";
    ASSERT_TRUE(QDir().mkpath(folder));
    ASSERT_TRUE(WriteAll(folder + "a.txt", "data"));
    unsigned long id = 195;
    for (const SV::TransferType type : {SV::Download, SV::Upload}) {
        const bool download = type == SV::Download;
        SCOPED_TRACE(download ? "receiver" : "sender");
        TransferSlot* slot = AddSlot(type, ++id, SV::FILE_NOT_FOUND, {"a.txt", "b.txt", "c.txt"});
        slot->PeerName = download ? "Ann" : "Ben";
        slot->FilesDone = {slot->Files[0]->FileGUID};
        if (!download) {
            auto* share = new ShareLink;
            share->ShareUID = slot->ShareUID;
            share->BaseFolder = folder;
            for (const char* name : {"a.txt", "b.txt", "c.txt"})
                share->Files.append(new ShareLinkFile(name, 4, QByteArray(), name));
            ShareLinkManager::Container()->ShareLinks.append(share);
        }
        const auto names = [&](const char* file) {
            const QStringList texts = NoticesOf(slot->TransferUID, Notification::Warning);
            return texts.size() == 1 && texts[0].contains(QString("\"%1\" ").arg(file)) &&
                   texts[0].contains(download ? "is no longer at the sender (Ann)" : "is no longer in");
        };
        const auto shows = [&](int status) {
            cfake::SetTransferStatus(id, status);
            return PassUntil([&] { return slot->DisplayedStatus == status; });
        };
        cfake::SetTransferFileProblem(id, NativeMethods::Bytes(slot->Files[1]->FileGUID), 3);
        ASSERT_TRUE(PassUntil([&] { return names("b.txt"); })) << NoticeTexts().join("\n").toStdString();

        // b.txt is back and goes; then c.txt is gone.
        ASSERT_TRUE(shows(download ? SV::RECEIVING : SV::SENDING));
        slot->FilesDone.insert(slot->Files[1]->FileGUID);
        cfake::SetTransferFileProblem(id, NativeMethods::Bytes(slot->Files[1]->FileGUID), 0);
        cfake::SetTransferFileProblem(id, NativeMethods::Bytes(slot->Files[2]->FileGUID), 3);
        ASSERT_TRUE(shows(SV::FILE_NOT_FOUND));
        ASSERT_TRUE(PassUntil([&] { return names("c.txt"); })) << NoticeTexts().join("\n").toStdString();
        EXPECT_FALSE(NoticesOf(slot->TransferUID, Notification::Warning)[0].contains("b.txt"));

        // On and stopped again for the same file: the same notice.
        const QList<const Notification*> told = WarningsOf(slot->TransferUID);
        ASSERT_EQ(told.size(), 1);
        ASSERT_TRUE(shows(download ? SV::RECEIVING : SV::SENDING));
        ASSERT_TRUE(shows(SV::FILE_NOT_FOUND));
        PassUntil([] { return false; }, 4);
        EXPECT_EQ(WarningsOf(slot->TransferUID), told);
    }
}

// A sender's library that counted a file again after each stop: the record
// (made at the end, or read from a History.dat of an earlier run) never
// counts more bytes than the package holds.
TEST_F(TransferEnding, ARecordNeverCountsMoreBytesThanThePackageHolds)
{
    Window();
    TransferSlot* slot = AddSlot(SV::Upload, 190, SV::COMPLETED, {"a.bin", "b.bin"});
    cfake::SetTransferedSize(190, 8 + 2 * 4);
    const QUuid uid = slot->TransferUID;
    ASSERT_TRUE(PassUntil([] { return UploadSlots().isEmpty(); }));
    EXPECT_EQ(CheckStoredRecordsOf(uid,
                                   [](const HistoryEntry& record) {
                                       EXPECT_EQ(record.TransferSize, 8);
                                       EXPECT_EQ(record.TransferredSize, 8);
                                   }),
              1);
    EXPECT_EQ(HistoryEntryManager::Container()->UploadBytes, 8);

    // As an earlier run stored it.
    HistoryEntry* stored = HistoryEntryManager::Container()->HistoryEntries.value(0);
    ASSERT_NE(stored, nullptr);
    stored->TransferredSize = 3 * 8;
    QByteArray bytes;
    {
        QDataStream out(&bytes, QIODevice::WriteOnly);
        stored->Serialize(out);
    }
    QDataStream in(bytes);
    const HistoryEntry loaded(in);
    EXPECT_EQ(loaded.TransferredSize, 8);
}

// An approval cut by a crash: the entry on disk says approved before any
// file moves, and an entry an earlier release left waiting for approval with
// its files already moved is read as approved. Either way the next start
// neither asks again nor deletes the files when the user declines.
TEST_F(TransferEnding, AnApprovalCutByACrashIsNotAskedAgain)
{
    Window();
    struct Case {
        const char* What;
        bool WrittenBeforeTheMove;
    };
    const Case cases[] = {{"crash after the files moved", true}, {"left so by an earlier release", false}};
    unsigned long id = 200;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        TransferSlot* slot = AddSlot(SV::Download, ++id, SV::COMPLETED, {"song.mp3"});
        slot->PendingApproval = true;
        const QUuid uid = slot->TransferUID;
        ASSERT_TRUE(PassUntil([] { return DownloadSlots().isEmpty(); }));
        InboxEntry* entry = InboxEntryManager::Container()->GetInboxEntryByTransferUID(uid);
        ASSERT_NE(entry, nullptr);
        const QString path = InboxEntryManager::Container()->InboxEntryFilePath(entry);
        const QString destination = entry->Files[0]->GetDestinationPath(entry->EntryFolder);
        QByteArray waiting;
        if (!c.WrittenBeforeTheMove)
            waiting = ReadAll(path);
        // What every approval does first; the program ends before anything else.
        entry->Approve();
        ASSERT_EQ(ReadAll(destination), "data");
        if (!c.WrittenBeforeTheMove)
            ASSERT_TRUE(WriteAll(path, waiting));

        std::unique_ptr<InboxEntry> loaded(InboxEntry::Load(path));
        ASSERT_NE(loaded, nullptr);
        EXPECT_FALSE(loaded->PendingApproval);
        EXPECT_TRUE(loaded->FilesAwaitingMove().isEmpty());
        loaded->Reject();
        EXPECT_EQ(ReadAll(destination), "data");
    }
}

// A file that waits for its folder, and the system's clock set back an hour
// meanwhile: it moves within seconds once the way is free.
TEST_F(TransferEnding, AClockSetBackDoesNotHoldAWaitingFileBack)
{
    Window();
    const QString blocked = BlockTodaysFolderFromAnn();
    ASSERT_FALSE(blocked.isEmpty()) << "no link at today's folder from Ann";
    const QUuid uid = ReceiveFromAnn(210, {"k.txt"});
    ASSERT_FALSE(uid.isNull()) << "the download stayed listed";
    InboxEntry* entry = InboxEntryManager::Container()->GetInboxEntryByTransferUID(uid);
    ASSERT_NE(entry, nullptr);
    ASSERT_EQ(entry->FilesAwaitingMove().size(), 1);

    TestClock::Jump(TestClock::Now() - 3600 * 1000);
    ASSERT_TRUE(QFile::remove(blocked));
    EXPECT_TRUE(PassUntil([&] { return entry->FilesAwaitingMove().isEmpty(); }));
    EXPECT_EQ(ReadAll(blocked + "/k.txt"), "data");
}

// A file that has waited long for its folder (the retry backed off to
// minutes): once what was in the way is gone, it moves within a few ticks,
// as the folder's change is seen at once.
TEST_F(TransferEnding, AWaitingFileMovesOnceItsFolderIsFreed)
{
    Window();
    const QString blocked = BlockTodaysFolderFromAnn();
    ASSERT_FALSE(blocked.isEmpty()) << "no link at today's folder from Ann";
    const QUuid uid = ReceiveFromAnn(220, {"k.txt"});
    ASSERT_FALSE(uid.isNull()) << "the download stayed listed";
    InboxEntry* entry = InboxEntryManager::Container()->GetInboxEntryByTransferUID(uid);
    ASSERT_NE(entry, nullptr);
    // Tried for an hour: the back-off is at its longest.
    PassAnHour();
    ASSERT_EQ(entry->FilesAwaitingMove().size(), 1);

    ASSERT_TRUE(QFile::remove(blocked));
    // Ticks of the running program: a quarter of a second each, and what
    // the window's event loop has received meanwhile.
    EXPECT_TRUE(PassUntilMoved(entry));
    EXPECT_EQ(ReadAll(blocked + "/k.txt"), "data");
}

// A package that delivered a file, stopped for another and went on after a
// restart receives the delivered file again: once it completes, that second
// copy is not left in the incoming folder, and the placed file is untouched.
TEST_F(TransferEnding, AFileReceivedTwiceLeavesNoCopyInTheIncomingFolder)
{
    Window();
    TransferSlot* slot = AddSlot(SV::Download, 230, SV::FILE_NOT_FOUND, {"a.bin", "b.bin"});
    slot->PeerName = "Ann";
    slot->FilesDone.insert(slot->Files[0]->FileGUID);
    InboxEntry* entry = nullptr;
    ASSERT_TRUE(PassUntil([&] {
        entry = InboxEntryManager::Container()->GetInboxEntryByTransferUID(slot->TransferUID);
        return entry && entry->Files.size() == 1 && entry->Files[0]->MovedTime != 0;
    }));
    const QString placed = entry->Files[0]->GetDestinationPath(entry->EntryFolder);
    ASSERT_TRUE(WriteAll(slot->Files[0]->GetIncomingFilePath(), "again"));
    cfake::SetTransferStatus(230, SV::COMPLETED);
    ASSERT_TRUE(PassUntil([] { return DownloadSlots().isEmpty(); }));
    EXPECT_TRUE(QDir(SettingsManager::IncomingFolder()).entryList(QDir::Files).isEmpty())
        << QDir(SettingsManager::IncomingFolder()).entryList(QDir::Files).join(" ").toStdString();
    EXPECT_EQ(ReadAll(placed), "data");
    ASSERT_EQ(entry->Files.size(), 2);
    EXPECT_EQ(ReadAll(entry->Files[1]->GetDestinationPath(entry->EntryFolder)), "data");
}

// A package of many files is placed a share of the window thread's time at a
// time (here one file a turn): the window's own events run between the
// turns, and the end goes on to every file, listed and recorded once. The
// user's end of the line meanwhile places the rest before it returns; a
// crash meanwhile leaves the next start to place the rest.
TEST_F(TransferEnding, APackageOfManyFilesIsPlacedInTurnsWithTheWindowBetween)
{
    Window();
    MainWindow::SetEndSliceMsForTests(0);
    const auto programsOwn = qScopeGuard([] { MainWindow::SetEndSliceMsForTests(-1); });
    QStringList names;
    for (int i = 0; i < 12; ++i)
        names << QString("Sub/f%1.bin").arg(i);
    enum class Then { EventLoop, UserEndsIt, Crash };
    const std::pair<Then, const char*> cases[] = {
        {Then::EventLoop, "the event loop goes on"},
        {Then::UserEndsIt, "the user ends the line"},
        {Then::Crash, "a crash"}};
    unsigned long id = 90;
    for (const auto& [then, name] : cases) {
        SCOPED_TRACE(name);
        TestClock::Advance(1000);
        TransferSlot* slot = AddSlot(SV::Download, ++id, SV::COMPLETED, names);
        const QUuid uid = slot->TransferUID;
        const auto entry = [uid] { return InboxEntryManager::Container()->GetInboxEntryByTransferUID(uid); };
        // One pass: the entry is written, then one file placed, no more.
        ASSERT_TRUE(PassUntil([&] { return entry() && entry()->FilesAwaitingMove().size() < names.size(); }));
        EXPECT_EQ(entry()->FilesAwaitingMove().size(), names.size() - 1);
        EXPECT_EQ(DownloadSlots().size(), 1);
        switch (then) {
        case Then::EventLoop: {
            qsizetype waitingWhenTheWindowRan = -1;
            QTimer::singleShot(0, [&] { waitingWhenTheWindowRan = entry()->FilesAwaitingMove().size(); });
            ASSERT_TRUE(QTest::qWaitFor([&] { return entry()->FilesAwaitingMove().isEmpty(); }, 10000));
            EXPECT_GT(waitingWhenTheWindowRan, 0);
            ASSERT_TRUE(PassUntil([] { return DownloadSlots().isEmpty(); }));
            break;
        }
        case Then::UserEndsIt:
            m_Window->CancelTransfer(slot);
            EXPECT_TRUE(DownloadSlots().isEmpty());
            break;
        case Then::Crash:
            Restart();
            ASSERT_TRUE(PassUntil([] {
                QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
                return DownloadSlots().isEmpty();
            }));
            break;
        }
        ASSERT_NE(entry(), nullptr);
        const QString folder = entry()->EntryFolder;
        const QString entryFile = InboxEntryManager::Container()->InboxEntryFilePath(entry());
        std::unique_ptr<InboxEntry> stored(InboxEntry::Load(entryFile));
        ASSERT_NE(stored, nullptr);
        ASSERT_EQ(stored->Files.size(), names.size());
        for (const InboxEntryFile* file : stored->Files) {
            EXPECT_EQ(ReadAll(file->GetDestinationPath(folder)), "data") << file->Name.toStdString();
            EXPECT_NE(file->MovedTime, 0) << file->Name.toStdString();
            EXPECT_FALSE(QFile::exists(file->GetIncomingFilePath(folder))) << file->Name.toStdString();
        }
        EXPECT_EQ(QDir(folder + "/Sub").entryList(QDir::Files).size(), names.size());
        EXPECT_EQ(CheckStoredRecordsOf(uid, [](const HistoryEntry& record) {
                      EXPECT_EQ(record.Status, int(SV::HistoryCompleted));
                  }),
                  1);
    }
}

// A received file taken for replaced while it waited for its folder, by a
// release that took a passing second name for a replacement: its record was
// stored failed and the user told it is not delivered, while the data stayed
// at its incoming name. The next start places it, and the package ends as a
// first try does: received, the untrue notice gone, one notice that it was
// received. (Here the loss is made by bytes of another size at the name,
// and the data put back there before the start: what is stored is the same.)
// A package that truly lacks a file stays failed: one whose file at the
// incoming name is another (of another size), and one that stands for a file
// the sender could not send, whose untrue notice goes all the same.
TEST_F(TransferEnding, AFileToldLostThatALaterStartPlacesEndsAsAFirstTry)
{
    enum class Row { PassingLoss, TrueLoss, PassingLossOfAPart };
    struct Case {
        Row row;
        const char* name;
        int recorded;
    };
    const Case cases[] = {{Row::PassingLoss, "a passing loss", SV::HistoryCompleted},
                          {Row::TrueLoss, "a file truly replaced", SV::HistoryError},
                          {Row::PassingLossOfAPart, "a passing loss of a package without a file",
                           SV::HistoryError}};
    // The notice of files not delivered, of its own owner.
    const auto lostTold = [](const QUuid& uid) {
        return NoticesOf(QUuid::createUuidV5(uid, QByteArrayLiteral("not delivered")), Notification::Warning)
            .join("\n");
    };
    Window();
    struct Received {
        const Case* of;
        QUuid uid;
        QString incoming;
    };
    QList<Received> received;
    unsigned long id = 300;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each in a dated folder of its own, blocked: the file waits.
        TestClock::Advance(24 * 3600 * 1000);
        const QString blocked = BlockTodaysFolderFromAnn();
        ASSERT_FALSE(blocked.isEmpty()) << "no link at today's folder from Ann";
        QUuid uid;
        if (c.row == Row::PassingLossOfAPart) {
            TransferSlot* slot = AddSlot(SV::Download, ++id, SV::FILE_READ_ERROR, {"r.txt", "m.txt"});
            slot->PeerName = "Ann";
            slot->FilesDone.insert(slot->Files[0]->FileGUID);
            cfake::SetTransferFileProblem(id, NativeMethods::Bytes(slot->Files[1]->FileGUID), 1);
            uid = slot->TransferUID;
            ASSERT_TRUE(PassUntil([&] {
                InboxEntry* entry = InboxEntryManager::Container()->GetInboxEntryByTransferUID(uid);
                return entry && entry->FilesAwaitingMove().size() == 1 &&
                       !NoticesOf(uid, Notification::Warning).isEmpty();
            }));
        } else {
            uid = ReceiveFromAnn(++id, {"r.txt"});
            ASSERT_FALSE(uid.isNull()) << "the download stayed listed";
        }
        InboxEntry* entry = InboxEntryManager::Container()->GetInboxEntryByTransferUID(uid);
        ASSERT_NE(entry, nullptr);
        const QString incoming = entry->Files[0]->GetIncomingFilePath(entry->EntryFolder);
        // Taken for replaced, told so and recorded failed.
        ASSERT_TRUE(WriteAll(incoming, "other bytes"));
        ASSERT_TRUE(QFile::remove(blocked));
        ASSERT_TRUE(PassUntil([&] {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
            return lostTold(uid).contains("\"r.txt\" from Ann was replaced in");
        })) << NoticeTexts().join("\n").toStdString();
        EXPECT_EQ(CheckStoredRecordsOf(uid, [](const HistoryEntry& record) {
                      EXPECT_EQ(record.Status, int(SV::HistoryError));
                  }),
                  1);
        // What arrived is at its incoming name again: the loss was not one.
        if (c.row != Row::TrueLoss)
            ASSERT_TRUE(WriteAll(incoming, "data"));
        received.append({&c, uid, incoming});
    }

    // The next start, with the notices the last run stored.
    ASSERT_TRUE(NotificationManager::_PropBag->Save());
    Restart();
    ASSERT_TRUE(NotificationManager::_PropBag->Load());
    const auto settled = [&] {
        for (const Received& r : received) {
            InboxEntry* entry = InboxEntryManager::Container()->GetInboxEntryByTransferUID(r.uid);
            if (!entry)
                return false;
            if (r.of->row == Row::TrueLoss ? entry->FilesLost().isEmpty() : entry->Files[0]->MovedTime == 0)
                return false;
        }
        return true;
    };
    ASSERT_TRUE(PassUntil(settled));
    // A few passes more: nothing changes what they end in.
    PassUntil([] { return false; }, 12);
    for (const Received& r : received) {
        SCOPED_TRACE(r.of->name);
        InboxEntry* entry = InboxEntryManager::Container()->GetInboxEntryByTransferUID(r.uid);
        ASSERT_NE(entry, nullptr);
        const QString placed = entry->Files[0]->GetDestinationPath(entry->EntryFolder);
        const bool truly = r.of->row == Row::TrueLoss;
        EXPECT_EQ(ReadAll(truly ? r.incoming : placed), truly ? "other bytes" : "data");
        EXPECT_EQ(CheckStoredRecordsOf(r.uid,
                                       [&](const HistoryEntry& record) {
                                           EXPECT_EQ(record.Status, r.of->recorded);
                                           EXPECT_EQ(record.FileCount, 1);
                                           if (r.of->row == Row::PassingLoss)
                                               EXPECT_EQ(record.FilePath, placed);
                                       }),
                  1);
        const QStringList warnings = NoticesOf(r.uid, Notification::Warning);
        const QString told = (warnings + QStringList{lostTold(r.uid)}).join("\n");
        EXPECT_EQ(lostTold(r.uid).contains("was replaced in"), truly) << told.toStdString();
        EXPECT_FALSE(told.contains("will be moved there")) << told.toStdString();
        if (r.of->row == Row::PassingLossOfAPart)
            EXPECT_TRUE(told.contains("\"m.txt\"")) << told.toStdString();
        const QStringList completed = NoticesOf(r.uid, Notification::Completed);
        if (r.of->row == Row::PassingLoss) {
            EXPECT_TRUE(warnings.isEmpty() && lostTold(r.uid).isEmpty()) << told.toStdString();
            ASSERT_EQ(completed.size(), 1);
            EXPECT_TRUE(completed[0].contains("received")) << completed[0].toStdString();
        } else if (truly) {
            EXPECT_TRUE(completed.isEmpty()) << completed.join("\n").toStdString();
        }
    }
}
