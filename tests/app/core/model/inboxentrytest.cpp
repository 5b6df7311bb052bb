// Inbox entries: the dated folder of a received package, moving its files
// out of the incoming folder (now or on approval), rejecting and removing
// entries, names from outside kept inside the folder, and the
// "InboxEntry V1" files.
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>

#include "fulldisk.h"
#include "goldenencoder.h"
#include "inboxcopier.h"
#include "inboxentry.h"
#include "inboxentrymanager.h"
#include "modelkit.h"
#include "qtprinters.h"
#include "settingsmanager.h"
#include "testclock.h"
#include "testenvironment.h"
#include "transferslot.h"

// Collects the warnings logged while it lives. GUI thread.
class WarningCapture
{
public:
    WarningCapture() { previous = qInstallMessageHandler(&WarningCapture::Handler); }
    ~WarningCapture() { qInstallMessageHandler(previous); }
    QStringList Containing(const QString& text) const { return Lines().filter(text); }
    static QStringList& Lines()
    {
        static QStringList lines;
        return lines;
    }

private:
    static void Handler(QtMsgType type, const QMessageLogContext&, const QString& message)
    {
        if (type == QtWarningMsg)
            Lines() << message;
    }
    QtMessageHandler previous = nullptr;
};

// Runs the work as an ordinary user would meet file modes: as root, on a
// thread of its own that gives up the two capabilities that pass over them
// (a thread's capabilities are its own; the rest of the program keeps them).
// False where they cannot be given up.
bool AsOrdinaryUser(const std::function<void()>& work)
{
    bool dropped = true;
    std::thread thread([&] {
        if (::geteuid() == 0) {
            __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
            __user_cap_data_struct data[2] = {};
            dropped = ::syscall(SYS_capget, &header, data) == 0;
            // access() of a process of real user 0 goes by the permitted set.
            const __u32 mask = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);
            data[0].effective &= ~mask;
            data[0].permitted &= ~mask;
            dropped = dropped && ::syscall(SYS_capset, &header, data) == 0;
        }
        if (dropped)
            work();
    });
    thread.join();
    return dropped;
}

// Runs the work as on a volume without second names (exFAT, FAT): on a
// thread of its own whose link() and linkat() fail with EPERM, as they do
// there, and so do those of the threads it starts (the copier's). False
// where the system cannot refuse them.
bool WithoutLinks(const std::function<void()>& work)
{
    bool refused = false;
    std::thread thread([&] {
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
#ifdef __NR_link
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_link, 2, 0),
#endif
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_linkat, 1, 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
        };
        sock_fprog program{static_cast<unsigned short>(sizeof(filter) / sizeof(filter[0])), filter};
        // Both bind this thread alone (and the threads it starts).
        refused = ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
                  ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
        if (refused)
            work();
    });
    thread.join();
    return refused;
}

// Holds the copies to another volume once they are whole, before they take
// their names, as a slow disk would: the copier's thread waits there for a
// line on the standard input, which is a pipe of this object's while it
// lives. Let go at the latest when it goes.
class CopiesHeldWhole
{
public:
    CopiesHeldWhole()
    {
        m_Piped = ::pipe2(m_Pipe, O_CLOEXEC) == 0;
        m_Input = ::dup(STDIN_FILENO);
        if (m_Piped)
            ::dup2(m_Pipe[0], STDIN_FILENO);
        qputenv("DROVANA_TEST_PAUSE_AT", "inbox-copy-whole");
    }
    ~CopiesHeldWhole()
    {
        Release();
        InboxCopier::Shared()->Wait();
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
    void Release()
    {
        qunsetenv("DROVANA_TEST_PAUSE_AT");
        if (m_Piped && !m_Released)
            (void)!::write(m_Pipe[1], "\n", 1);
        m_Released = true;
    }

private:
    int m_Pipe[2] = {-1, -1};
    bool m_Piped = false;
    bool m_Released = false;
    int m_Input = -1;
};

class InboxEntries : public ModelTest
{
protected:
    void TearDown() override
    {
        m_Volume.reset();
        if (!m_Other.isEmpty()) {
            QFile::setPermissions(m_Other, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
            QDir(m_Other).removeRecursively();
        }
        ModelTest::TearDown();
    }

    // The incoming folder on another volume, so that a move between the two
    // is a copy: a small filesystem of its own mounted over it (where this
    // user may mount, as on CI), else a folder of /dev/shm linked in its
    // place where that is a volume of its own. False where neither is.
    bool IncomingOnAnotherVolume()
    {
        const QString incoming = SettingsManager::IncomingFolder();
        m_Volume = std::make_unique<FullDisk>(incoming, 16 * 1024 * 1024);
        if (m_Volume->Mounted()) {
            m_Other = incoming;
            return true;
        }
        m_Volume.reset();
        m_Other = "/dev/shm/drovana-inbox-" + QUuid::createUuid().toString(QUuid::WithoutBraces);
        struct stat here {};
        struct stat there {};
        if (!QDir().mkpath(m_Other) || ::stat(QFile::encodeName(m_Downloads).constData(), &here) != 0 ||
            ::stat(QFile::encodeName(m_Other).constData(), &there) != 0 || here.st_dev == there.st_dev)
            return false;
        return QDir(incoming).removeRecursively() && QFile::link(m_Other, incoming);
    }
    // Why a case that needs link() refused cannot run here: a kernel feature.
    static constexpr const char* kNoLinkRefusal = "this machine: no seccomp filter to refuse link() with";
    // Why a case that needs another volume cannot run here: what CI's set-up gives.
    static constexpr const char* kNoOtherVolume =
        "no right to mount a small filesystem here, and /dev/shm is on the same volume as the folders";

    void SetUp() override
    {
        ModelTest::SetUp();
        // A folder of each case's own: cases share one process and its
        // temporary root, and must not see each other's files.
        ASSERT_TRUE(m_Case.isValid());
        m_Downloads = m_Case.path() + "/dl";
        SettingsManager::SetDownloadFolder(m_Downloads);
        QDir().mkpath(SettingsManager::IncomingFolder());
    }

    // A completed download from Ann whose partial files lie in Incoming.
    TransferSlot* Received(const QStringList& names, bool pending)
    {
        TransferSlot* slot = NewSlot(SV::Download);
        slot->PeerName = "Ann";
        slot->PendingApproval = pending;
        slot->URL = "http://example.org/fl.php?ID=1";
        slot->Message = "Enjoy";
        for (const QString& name : names) {
            auto* file = new TransferSlotFile(QUuid::createUuid().toString(), name, 4);
            slot->Files.append(file);
            WriteAll(file->GetIncomingFilePath(), "data");
        }
        return slot;
    }

    QString Dated() const
    {
        return m_Downloads + "/" + QDateTime::fromMSecsSinceEpoch(kStartMs).toString("yyyy-MM-dd") + "_from_";
    }

    // The copies to another volume the entry's last call began are made,
    // and the entry takes them in, as the copier's report has it do.
    static void CopiesMade(InboxEntry& entry)
    {
        InboxCopier::Shared()->Wait();
        entry.PlaceWaitingFiles({}, InboxEntry::Attempt::Now);
    }

    // What a start does after a crash: the entry stored at `stored` is
    // read, files placed before the crash are found at their place, the
    // others are placed. Then `data` is whole at its name in the entry's
    // folder, alone there, and nothing is left in the incoming folder. The
    // entry read is left in `restarted`.
    void RestartAndExpectPlacedWhole(const QString& stored, const InboxEntry& entry, const QByteArray& data,
                                     std::unique_ptr<InboxEntry>& restarted)
    {
        const QString placed = entry.EntryFolder + "payload.bin";
        restarted.reset(InboxEntry::Load(stored));
        ASSERT_NE(restarted, nullptr);
        restarted->AdoptFilesPlacedBeforeACrash();
        restarted->PlaceWaitingFiles({}, InboxEntry::Attempt::Now);
        CopiesMade(*restarted);
        EXPECT_EQ(restarted->Files[0]->Name, "payload.bin");
        EXPECT_NE(restarted->Files[0]->MovedTime, 0) << qPrintable(restarted->Files[0]->MoveError);
        EXPECT_TRUE(ReadAll(placed) == data);
        EXPECT_EQ(QDir(entry.EntryFolder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                  QStringList{"payload.bin"});
        EXPECT_EQ(QDir(m_Other).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
    }

    // The moves the entry tries on a call: MoveError is filled on each
    // failed one.
    static bool TriedAgain(InboxEntry& entry, const QSet<QUuid>& busy = {})
    {
        for (InboxEntryFile* file : entry.Files)
            file->MoveError.clear();
        entry.PlaceWaitingFiles(busy);
        for (const InboxEntryFile* file : entry.Files)
            if (!file->MoveError.isEmpty())
                return true;
        return false;
    }

    QTemporaryDir m_Case{TestEnvironment::Root() + "/case-XXXXXX"};
    QString m_Downloads;
    // The other volume's folder, when a case made one, and its mount.
    QString m_Other;
    std::unique_ptr<FullDisk> m_Volume;
};

TEST_F(InboxEntries, PackagesOfOneDayFromOneSenderGetNumberedFolders)
{
    std::unique_ptr<TransferSlot> one(Received({"a.txt"}, false));
    std::unique_ptr<TransferSlot> two(Received({"b.txt"}, false));
    std::unique_ptr<TransferSlot> three(Received({"c.txt"}, false));
    InboxEntry first(one.get());
    InboxEntry second(two.get());
    InboxEntry third(three.get());
    EXPECT_EQ(first.EntryFolder, Dated() + "Ann/");
    EXPECT_EQ(second.EntryFolder, Dated() + "Ann(1)/");
    EXPECT_EQ(third.EntryFolder, Dated() + "Ann(2)/");
    // The slot records the folder for its history entry.
    EXPECT_EQ(one->Folder, first.EntryFolder);
    EXPECT_EQ(first.TransferUID, one->TransferUID);
    EXPECT_EQ(first.LinkURL, one->URL);
    EXPECT_EQ(first.Message, "Enjoy");
    EXPECT_EQ(first.CreatedDateTime, kStartMs);
    EXPECT_TRUE(first.Modified);
    EXPECT_TRUE(QFile::exists(first.EntryFolder + "a.txt"));
    EXPECT_FALSE(QFile::exists(one->Files[0]->GetIncomingFilePath()));
    EXPECT_EQ(first.Files[0]->MovedTime, kStartMs);
}

// A crash after a package's folder was made and before its entry was
// written leaves the folder empty: the restarted end takes it again. An
// empty folder that a waiting entry names stays that entry's.
TEST_F(InboxEntries, AnEmptyFolderNoEntryNamesIsTakenAgain)
{
    std::unique_ptr<TransferSlot> waiting(Received({"w.txt"}, true));
    auto* claimed = new InboxEntry(waiting.get());
    InboxEntryManager::Container()->InboxEntries.append(claimed);
    QDir().mkpath(Dated() + "Ann(1)");  // left by a crash
    QDir().mkpath(Dated() + "Ann(2)");
    WriteAll(Dated() + "Ann(2)/.hidden", "the user's");

    std::unique_ptr<TransferSlot> again(Received({"a.txt"}, false));
    InboxEntry entry(again.get());
    EXPECT_EQ(claimed->EntryFolder, Dated() + "Ann/");
    EXPECT_EQ(entry.EntryFolder, Dated() + "Ann(1)/");
    EXPECT_EQ(ReadAll(entry.EntryFolder + "a.txt"), "data");
    std::unique_ptr<TransferSlot> third(Received({"b.txt"}, false));
    EXPECT_EQ(InboxEntry(third.get()).EntryFolder, Dated() + "Ann(3)/");
    InboxEntryManager::Container()->InboxEntries.removeAll(claimed);
    delete claimed;
}

TEST_F(InboxEntries, FolderPartsOfANameBecomeSubFolders)
{
    std::unique_ptr<TransferSlot> slot(Received({"Folder/sub/a.txt", "top.txt"}, false));
    QFile::setPermissions(slot->Files[0]->GetIncomingFilePath(),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther);
    InboxEntry entry(slot.get());
    const QString moved = entry.EntryFolder + "Folder/sub/a.txt";
    EXPECT_TRUE(QFile::exists(moved));
    EXPECT_TRUE(QFile::exists(entry.EntryFolder + "top.txt"));
    // Received data is never left runnable.
    EXPECT_FALSE(QFile::permissions(moved) & (QFile::ExeOwner | QFile::ExeUser | QFile::ExeGroup | QFile::ExeOther));
    EXPECT_EQ(ReadAll(moved), "data");
}

TEST_F(InboxEntries, NamesFromOutsideStayInsideTheEntryFolder)
{
    std::unique_ptr<TransferSlot> slot(Received({"../../escape.txt", "/abs/x.txt", "a\\..\\..\\b.txt", ".hidden"}, false));
    slot->PeerName = "../Mal/lory\x01";
    InboxEntry entry(slot.get());
    EXPECT_EQ(entry.EntryFolder, Dated() + "_Mal_lory_/");
    EXPECT_EQ(entry.PeerName, slot->PeerName);  // stored as it came
    const QString root = QDir(m_Downloads).canonicalPath();
    QStringList found;
    QDir dl(m_Downloads);
    for (const QFileInfo& info : dl.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot))
        found.append(info.fileName());
    EXPECT_EQ(found.size(), 2) << qPrintable(found.join(","));  // Incoming and the entry folder
    EXPECT_FALSE(QFile::exists(m_Case.path() + "/escape.txt"));
    EXPECT_FALSE(QFile::exists(TestEnvironment::Root() + "/escape.txt"));
    EXPECT_TRUE(QFile::exists(entry.EntryFolder + "_/_/escape.txt"));
    EXPECT_TRUE(QFile::exists(entry.EntryFolder + "abs/x.txt"));
    EXPECT_TRUE(QFile::exists(entry.EntryFolder + "a/_/_/b.txt"));
    EXPECT_TRUE(QFile::exists(entry.EntryFolder + "hidden"));
    for (const InboxEntryFile* file : entry.Files)
        EXPECT_NE(file->MovedTime, 0) << qPrintable(file->Name);
    EXPECT_EQ(InboxEntry::SafePathComponent(".."), "_");
    EXPECT_EQ(InboxEntry::SafePathComponent(""), "_");
    EXPECT_EQ(InboxEntry::SafePathComponent(QString("a") + QChar(0) + "b"), "a_b");
}

TEST_F(InboxEntries, PendingEntryWaitsForApprovalOrRejection)
{
    std::unique_ptr<TransferSlot> slot(Received({"a.txt", "b.txt"}, true));
    InboxEntry entry(slot.get());
    EXPECT_TRUE(entry.PendingApproval);
    EXPECT_TRUE(QDir(entry.EntryFolder).exists());
    EXPECT_TRUE(QDir(entry.EntryFolder).isEmpty());
    EXPECT_TRUE(QFile::exists(entry.Files[0]->GetIncomingFilePath(entry.EntryFolder)));
    EXPECT_EQ(entry.Files[0]->GetIncomingFilePath(entry.EntryFolder), slot->Files[0]->GetIncomingFilePath());
    entry.Modified = false;
    entry.NeedsAggregate = false;
    entry.Approve();
    EXPECT_FALSE(entry.PendingApproval);
    EXPECT_TRUE(entry.Modified);
    EXPECT_TRUE(entry.NeedsAggregate);
    EXPECT_TRUE(QFile::exists(entry.EntryFolder + "a.txt"));
    EXPECT_TRUE(QFile::exists(entry.EntryFolder + "b.txt"));
    // Not pending any more: approving again or rejecting changes nothing.
    entry.Modified = false;
    entry.Approve();
    entry.Reject();
    EXPECT_FALSE(entry.Modified);
    EXPECT_TRUE(QFile::exists(entry.EntryFolder + "a.txt"));

    std::unique_ptr<TransferSlot> other(Received({"c.txt"}, true));
    InboxEntry rejected(other.get());
    const QString temporary = rejected.Files[0]->GetIncomingFilePath(rejected.EntryFolder);
    rejected.Reject();
    EXPECT_FALSE(QFile::exists(temporary));
    EXPECT_FALSE(QDir(rejected.EntryFolder).exists());
    EXPECT_TRUE(rejected.Modified);
}

TEST_F(InboxEntries, AFailedMoveKeepsTheFileUnmoved)
{
    std::unique_ptr<TransferSlot> slot(Received({"a.txt", "b.txt"}, false));
    QFile::remove(slot->Files[0]->GetIncomingFilePath());
    InboxEntry entry(slot.get());
    ASSERT_EQ(entry.Files.size(), 2);
    EXPECT_EQ(entry.Files[0]->MovedTime, 0);
    EXPECT_NE(entry.Files[1]->MovedTime, 0);
}

// Files whose data is missing are not waiting for anything: nothing to move.
TEST_F(InboxEntries, AFileWithoutDataDoesNotWait)
{
    std::unique_ptr<TransferSlot> slot(Received({"a.txt"}, false));
    QFile::remove(slot->Files[0]->GetIncomingFilePath());
    InboxEntry entry(slot.get());
    EXPECT_FALSE(entry.Files[0]->MoveError.isEmpty());
    EXPECT_TRUE(entry.FilesAwaitingMove().isEmpty());
    EXPECT_FALSE(entry.PlaceWaitingFiles());
}

// The dated folder cannot be made (something holds its name): the data stays
// whole in the incoming folder with the reason, and moves once the way is
// free, except for a file a download is writing again just now.
TEST_F(InboxEntries, AFileThatCannotBePutInPlaceWaitsAndMovesLater)
{
    const QString blocked = Dated() + "Ann";
    ASSERT_TRUE(QFile::link(m_Downloads + "/nowhere", blocked));
    std::unique_ptr<TransferSlot> slot(Received({"a.txt", "sub/b.txt"}, false));
    WriteAll(slot->Files[1]->GetIncomingFilePath(), "second");
    slot->Files[1]->FileSize = 6;
    InboxEntry entry(slot.get());
    ASSERT_EQ(entry.EntryFolder, blocked + "/");
    ASSERT_EQ(entry.FilesAwaitingMove().size(), 2);
    for (const InboxEntryFile* file : entry.Files) {
        EXPECT_EQ(file->MovedTime, 0);
        EXPECT_TRUE(file->MoveError.contains("in the way")) << qPrintable(file->MoveError);
    }
    EXPECT_TRUE(entry.Files[1]->MoveError.contains(blocked + "/sub")) << qPrintable(entry.Files[1]->MoveError);
    EXPECT_EQ(ReadAll(entry.Files[1]->GetIncomingFilePath(entry.EntryFolder)), "second");
    entry.Modified = false;
    EXPECT_FALSE(entry.PlaceWaitingFiles());
    EXPECT_FALSE(entry.Modified);

    ASSERT_TRUE(QFile::remove(blocked));
    TestClock::Advance(5000);
    EXPECT_TRUE(entry.PlaceWaitingFiles({entry.Files[0]->FileUID}));
    EXPECT_EQ(entry.FilesAwaitingMove(), QList<InboxEntryFile*>{entry.Files[0]});
    EXPECT_EQ(ReadAll(blocked + "/sub/b.txt"), "second");
    EXPECT_EQ(entry.Files[1]->MovedTime, kStartMs + 5000);
    EXPECT_TRUE(entry.Modified);
    EXPECT_TRUE(entry.NeedsAggregate);
    EXPECT_TRUE(entry.PlaceWaitingFiles());
    EXPECT_TRUE(entry.FilesAwaitingMove().isEmpty());
    EXPECT_EQ(ReadAll(blocked + "/a.txt"), "data");
    EXPECT_TRUE(entry.Files[0]->MoveError.isEmpty());
    EXPECT_FALSE(entry.PlaceWaitingFiles());
}

// Two names of one package that come out alike, and a name taken in the
// folder meanwhile: every file is kept, the later ones as "name(n)".
TEST_F(InboxEntries, NamesMadeAlikeAreAllKept)
{
    std::unique_ptr<TransferSlot> slot(Received({"x.txt", ".x.txt", "d/f", "d\\f", "late.bin"}, true));
    for (int i = 0; i < slot->Files.size(); ++i) {
        WriteAll(slot->Files[i]->GetIncomingFilePath(), QByteArray::number(i));
        slot->Files[i]->FileSize = 1;
    }
    InboxEntry entry(slot.get());
    WriteAll(entry.EntryFolder + "late.bin", "someone else's");
    entry.Approve();
    EXPECT_TRUE(entry.FilesAwaitingMove().isEmpty());
    const QStringList expected = {"x.txt", "x(1).txt", "d/f", "d/f(1)", "late(1).bin"};
    for (int i = 0; i < entry.Files.size(); ++i) {
        const InboxEntryFile* file = entry.Files[i];
        EXPECT_EQ(file->Name, expected[i]);
        EXPECT_NE(file->MovedTime, 0);
        EXPECT_EQ(ReadAll(file->GetDestinationPath(entry.EntryFolder)), QByteArray::number(i)) << qPrintable(file->Name);
    }
    EXPECT_EQ(ReadAll(entry.EntryFolder + "late.bin"), "someone else's");
}

// A file going under another name is recorded there before its data
// moves: a crash right after the move leaves a record naming the file where
// it lies, never the user's file that took the sender's name.
TEST_F(InboxEntries, AFileGoingUnderAnotherNameIsRecordedThereBeforeItMoves)
{
    std::unique_ptr<TransferSlot> slot(Received({"late.bin", "free.bin"}, true));
    auto* entry = new InboxEntry(slot.get());
    InboxEntryManager manager(m_Case.path() + "/Inbox", ".ib.dat");
    manager.InboxEntries = {entry};
    WriteAll(entry->EntryFolder + "late.bin", "mine");  // the user's, of the same size
    manager.CommitChanges();
    entry->Approve();
    ASSERT_TRUE(entry->FilesAwaitingMove().isEmpty());

    // Read back as a crash before the next write would leave it.
    std::unique_ptr<InboxEntry> back(InboxEntry::Load(manager.InboxEntryFilePath(entry)));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->Files[0]->Name, "late(1).bin");
    EXPECT_EQ(ReadAll(back->Files[0]->GetDestinationPath(back->EntryFolder)), "data");
    EXPECT_EQ(ReadAll(entry->EntryFolder + "late.bin"), "mine");
}

// The other name cannot be recorded (a folder holds the entry file's name,
// as a full disk would refuse the write): the data stays in the incoming
// folder rather than lie where no record names it, and moves once the name
// can be written.
TEST_F(InboxEntries, AFileWhoseOtherNameCannotBeRecordedStays)
{
    std::unique_ptr<TransferSlot> slot(Received({"late.bin"}, false));
    const QSet<QUuid> none;
    auto* entry = new InboxEntry(slot.get(), &none);
    entry->Files.append(new InboxEntryFile(slot->Files[0]));
    InboxEntryManager manager(m_Case.path() + "/Inbox", ".ib.dat");
    manager.InboxEntries = {entry};
    WriteAll(entry->EntryFolder + "late.bin", "mine");  // the user's, of the same size
    entry->Modified = true;
    ASSERT_TRUE(manager.CommitChanges());
    const QString stored = manager.InboxEntryFilePath(entry);
    ASSERT_TRUE(QFile::remove(stored));
    ASSERT_TRUE(QDir().mkpath(stored));
    EXPECT_FALSE(entry->PlaceWaitingFiles({}, InboxEntry::Attempt::Now));
    ASSERT_EQ(entry->FilesAwaitingMove().size(), 1);
    EXPECT_EQ(entry->Files[0]->Name, "late.bin");
    EXPECT_EQ(ReadAll(entry->Files[0]->GetIncomingFilePath(entry->EntryFolder)), "data");
    EXPECT_FALSE(QFile::exists(entry->EntryFolder + "late(1).bin"));
    EXPECT_EQ(ReadAll(entry->EntryFolder + "late.bin"), "mine");

    ASSERT_TRUE(QDir(stored).removeRecursively());
    EXPECT_TRUE(entry->PlaceWaitingFiles({}, InboxEntry::Attempt::Now));
    std::unique_ptr<InboxEntry> back(InboxEntry::Load(stored));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->Files[0]->Name, "late(1).bin");
    EXPECT_EQ(ReadAll(back->Files[0]->GetDestinationPath(back->EntryFolder)), "data");
}

// The free name keeps every character the sender chose, "%" and digits
// too, and the user learns which files went under another name, once.
TEST_F(InboxEntries, FreeNamesKeepTheSendersCharacters)
{
    const QStringList names = {"a%2b.txt", "x%1.txt", "p%1", "%3%2%1.%1"};
    const QStringList expected = {"a%2b(1).txt", "x%1(1).txt", "p%1(1)", "%3%2%1(1).%1"};
    std::unique_ptr<TransferSlot> slot(Received(names, true));
    InboxEntry entry(slot.get());
    for (const QString& name : names)
        WriteAll(entry.EntryFolder + name, "taken");
    entry.Approve();
    QList<QPair<QString, QString>> told;
    for (int i = 0; i < names.size(); ++i) {
        EXPECT_EQ(entry.Files[i]->Name, expected[i]);
        EXPECT_EQ(ReadAll(entry.EntryFolder + expected[i]), "data") << qPrintable(expected[i]);
        EXPECT_EQ(ReadAll(entry.EntryFolder + names[i]), "taken") << qPrintable(names[i]);
        told.append({names[i], expected[i]});
    }
    EXPECT_EQ(entry.TakePlacedUnderOtherNames(), told);
    EXPECT_TRUE(entry.TakePlacedUnderOtherNames().isEmpty());
}

// A sender whose name holds "%1": the day's second package from him gets
// the counter after his name, not in it.
TEST_F(InboxEntries, DatedFoldersKeepTheSendersCharacters)
{
    std::unique_ptr<TransferSlot> one(Received({"a.txt"}, false));
    std::unique_ptr<TransferSlot> two(Received({"b.txt"}, false));
    one->PeerName = two->PeerName = "Ann %1 %2";
    InboxEntry first(one.get());
    InboxEntry second(two.get());
    EXPECT_EQ(first.EntryFolder, Dated() + "Ann %1 %2/");
    EXPECT_EQ(second.EntryFolder, Dated() + "Ann %1 %2(1)/");
    EXPECT_EQ(ReadAll(second.EntryFolder + "b.txt"), "data");
}

// Something not of the package holds the dated folder's name, for an hour:
// the window asks every 2 s, the entry tries less and less often (at most
// every five minutes) and logs each file's reason once. Once the way is free
// a file moves at the next try, and another reason is logged once again.
TEST_F(InboxEntries, ABlockedMoveBacksOffAndLogsItsReasonOnce)
{
    const QString blocked = Dated() + "Ann";
    ASSERT_TRUE(QFile::link(m_Downloads + "/nowhere", blocked));
    WarningCapture::Lines().clear();
    WarningCapture log;
    std::unique_ptr<TransferSlot> slot(Received({"sub/a.txt", "b.txt"}, false));
    InboxEntry entry(slot.get());
    ASSERT_EQ(entry.FilesAwaitingMove().size(), 2);
    int tries = 0;
    qint64 longestGap = 0;
    qint64 lastTry = TestClock::Now();
    for (int call = 0; call < 1800; ++call) {
        TestClock::Advance(2000);
        if (TriedAgain(entry)) {
            ++tries;
            longestGap = std::max(longestGap, TestClock::Now() - lastTry);
            lastTry = TestClock::Now();
        }
    }
    EXPECT_GE(tries, 10);
    EXPECT_LE(tries, 40);
    EXPECT_LE(longestGap, 5 * 60 * 1000 + 2000);
    EXPECT_EQ(log.Containing("to rename").size(), 2) << qPrintable(log.Lines().join("\n"));
    ASSERT_EQ(entry.FilesAwaitingMove().size(), 2);

    ASSERT_TRUE(QFile::remove(blocked));
    ASSERT_TRUE(QDir().mkpath(blocked));
    ASSERT_TRUE(QFile::link(m_Case.path(), blocked + "/sub"));  // a new obstacle for one file
    int calls = 0;
    while (entry.FilesAwaitingMove().size() == 2 && calls++ < 200) {
        TestClock::Advance(2000);
        entry.PlaceWaitingFiles();
    }
    EXPECT_LE(calls, 5 * 60 / 2 + 1);
    EXPECT_EQ(ReadAll(blocked + "/b.txt"), "data");
    // The moved file set the back-off back: the other is tried at the next call.
    TestClock::Advance(2000);
    EXPECT_TRUE(TriedAgain(entry));
    EXPECT_TRUE(entry.Files[0]->MoveError.contains("leads out")) << qPrintable(entry.Files[0]->MoveError);
    EXPECT_EQ(log.Containing("to rename").size(), 3) << qPrintable(log.Lines().join("\n"));

    // A clock set back an hour does not hold the next try back an hour: it
    // comes when the back-off says, as it would have without the change.
    for (int call = 0; call < 200; ++call) {
        TestClock::Advance(2000);
        entry.PlaceWaitingFiles();
    }
    TestClock::Jump(TestClock::Now() - 3600 * 1000);
    int waited = 0;
    while (!TriedAgain(entry) && waited++ < 3600)
        TestClock::Advance(1000);
    EXPECT_LE(waited, 5 * 60);
    // Loaded again, as at a start: the first call tries at once.
    QByteArray stored;
    {
        QDataStream out(&stored, QIODevice::WriteOnly);
        entry.Serialize(out);
    }
    QDataStream in(stored);
    InboxEntry loaded(in);
    EXPECT_TRUE(TriedAgain(loaded));
    EXPECT_FALSE(TriedAgain(loaded));
}

// A file named for a moment as busy (a download writing it again) is tried
// as soon as it is free, whatever the back-off.
TEST_F(InboxEntries, AFileNoLongerBusyIsTriedAtOnce)
{
    const QString blocked = Dated() + "Ann";
    ASSERT_TRUE(QFile::link(m_Downloads + "/nowhere", blocked));
    std::unique_ptr<TransferSlot> slot(Received({"a.txt", "b.txt"}, false));
    InboxEntry entry(slot.get());
    for (int call = 0; call < 200; ++call) {
        TestClock::Advance(2000);
        entry.PlaceWaitingFiles({entry.Files[0]->FileUID});
    }
    ASSERT_TRUE(QFile::remove(blocked));
    TestClock::Advance(2000);
    EXPECT_TRUE(entry.PlaceWaitingFiles());
    EXPECT_EQ(ReadAll(blocked + "/a.txt"), "data");
}

// A package holding "d" and "d/f": its own file "d" stands where the folder
// of "d/f" would be, which no retry can change. Such files go to a free
// folder name beside it, the user is told, and a restart finds them there.
// A file of the user's in the way is no reason: that file waits.
TEST_F(InboxEntries, AFileOfThePackageInTheWaySendsTheOthersToAFreeName)
{
    const QStringList names = {"d", "d/f", "d/g", "d/f/h", "e/f"};
    std::unique_ptr<TransferSlot> slot(Received(names, true));
    for (int i = 0; i < slot->Files.size(); ++i) {
        WriteAll(slot->Files[i]->GetIncomingFilePath(), QByteArray::number(i));
        slot->Files[i]->FileSize = 1;
    }
    InboxEntry entry(slot.get());
    WriteAll(entry.EntryFolder + "e", "the user's");
    entry.Approve();
    const QStringList expected = {"d", "d(1)/f", "d(1)/g", "d(1)/f(1)/h", "e/f"};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(entry.Files[i]->Name, expected[i]);
        EXPECT_NE(entry.Files[i]->MovedTime, 0) << qPrintable(entry.Files[i]->MoveError);
        EXPECT_EQ(ReadAll(entry.EntryFolder + expected[i]), QByteArray::number(i)) << qPrintable(expected[i]);
    }
    EXPECT_EQ(entry.FilesAwaitingMove(), QList<InboxEntryFile*>{entry.Files[4]});
    EXPECT_TRUE(entry.Files[4]->MoveError.contains("in the way")) << qPrintable(entry.Files[4]->MoveError);
    const QList<QPair<QString, QString>> told = {{"d/f", "d(1)/f"}, {"d/g", "d(1)/g"}, {"d/f/h", "d(1)/f(1)/h"}};
    EXPECT_EQ(entry.TakePlacedUnderOtherNames(), told);

    // Stored and loaded again, as after a restart: the record names the file
    // where it is.
    QByteArray stored;
    {
        QDataStream out(&stored, QIODevice::WriteOnly);
        entry.Serialize(out);
    }
    QDataStream in(stored);
    InboxEntry back(in);
    ASSERT_EQ(back.Files.size(), names.size());
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(ReadAll(back.Files[i]->GetDestinationPath(back.EntryFolder)), QByteArray::number(i));
        EXPECT_FALSE(back.Files[i]->AwaitsMove(back.EntryFolder));
    }
    ASSERT_TRUE(QFile::remove(entry.EntryFolder + "e"));
    EXPECT_TRUE(back.PlaceWaitingFiles());
    EXPECT_EQ(ReadAll(entry.EntryFolder + "e/f"), "4");
    EXPECT_TRUE(back.TakePlacedUnderOtherNames().isEmpty());
}

// A name of many long folders makes a path longer than the system takes:
// no retry could place it, so it goes into the entry folder by its own name.
TEST_F(InboxEntries, APathTooLongForTheSystemIsPlacedByItsFileName)
{
    const QString deep = QStringList(17, QString(250, 'p')).join('/') + "/deep.txt";
    std::unique_ptr<TransferSlot> slot(Received({deep, "deep.txt"}, false));
    WriteAll(slot->Files[0]->GetIncomingFilePath(), "deep");
    InboxEntry entry(slot.get());
    EXPECT_TRUE(entry.FilesAwaitingMove().isEmpty()) << qPrintable(entry.Files[0]->MoveError);
    EXPECT_EQ(entry.Files[0]->Name, "deep.txt");
    EXPECT_EQ(entry.Files[1]->Name, "deep(1).txt");
    EXPECT_EQ(ReadAll(entry.EntryFolder + "deep.txt"), "deep");
    EXPECT_EQ(ReadAll(entry.EntryFolder + "deep(1).txt"), "data");
    const QList<QPair<QString, QString>> told = {{deep, "deep.txt"}, {"deep.txt", "deep(1).txt"}};
    EXPECT_EQ(entry.TakePlacedUnderOtherNames(), told);
}

// An incoming folder on another volume (a link to one): the file is copied
// over and the incoming copy removed.
TEST_F(InboxEntries, AMoveBetweenVolumesCopiesTheFile)
{
    if (!IncomingOnAnotherVolume())
        GTEST_SKIP() << kNoOtherVolume;
    std::unique_ptr<TransferSlot> slot(Received({"far.bin"}, false));
    InboxEntry entry(slot.get());
    CopiesMade(entry);
    EXPECT_NE(entry.Files[0]->MovedTime, 0) << qPrintable(entry.Files[0]->MoveError);
    EXPECT_EQ(ReadAll(entry.EntryFolder + "far.bin"), "data");
    EXPECT_TRUE(QDir(m_Other).isEmpty());
    EXPECT_EQ(QDir(entry.EntryFolder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{"far.bin"});
}

// The receiver ends at each step of a copy between volumes, as a crash would
// end it, and starts again. The file's name never holds a part of the file;
// after the restart the file is whole at its own name, once: no "name(1)", no
// copy left beside it, nothing left in the incoming folder.
TEST_F(InboxEntries, ACopyBetweenVolumesCutByACrashEndsWholeAtItsOwnName)
{
    if (!IncomingOnAnotherVolume())
        GTEST_SKIP() << kNoOtherVolume;
    GTEST_FLAG_SET(death_test_style, "fast");
    // Several blocks of the copy, so that the first step cuts it midway.
    QByteArray data;
    for (int i = 0; data.size() < 300 * 1024; ++i)
        data += QByteArray::number(i) + ' ';
    for (const char* step : {"inbox-copy-begun", "inbox-copy-whole", "inbox-copy-placed", "inbox-copy-source-removed"}) {
        SCOPED_TRACE(step);
        std::unique_ptr<TransferSlot> slot(Received({"payload.bin"}, true));
        slot->Files[0]->FileSize = quint64(data.size());
        ASSERT_TRUE(WriteAll(slot->Files[0]->GetIncomingFilePath(), data));
        // Approved and stored, as the end of a transfer stores its entry
        // before it places the files.
        InboxEntry entry(slot.get());
        entry.PendingApproval = false;
        const QString stored = m_Case.path() + "/" + QUuid::createUuid().toString() + ".ib.dat";
        ASSERT_TRUE(entry.Save(stored));
        EXPECT_EXIT(
            {
                qputenv("DROVANA_TEST_CRASH_AT", step);
                entry.PlaceWaitingFiles({}, InboxEntry::Attempt::Now);
                InboxCopier::Shared()->Wait();
                std::_Exit(0);
            },
            ::testing::ExitedWithCode(137), std::string("<CrashPointForTests> ") + step);
        const QString placed = entry.EntryFolder + "payload.bin";
        if (QFileInfo::exists(placed))
            EXPECT_EQ(ReadAll(placed).size(), data.size()) << "a part of the file under its name";

        std::unique_ptr<InboxEntry> restarted;
        ASSERT_NO_FATAL_FAILURE(RestartAndExpectPlacedWhole(stored, entry, data, restarted));
        EXPECT_TRUE(restarted->Modified);
    }
}

// The receiver ends at each step of a copy between volumes, as a crash would
// end it, and then the data in the incoming folder goes (a clean-up), or the
// user deletes what is at the file's name. The next start leaves no hidden
// copy behind: one cut with its data gone is removed and the file told as
// lost; a whole one is the file and is placed; a file the user deleted
// after it was placed is not placed again.
TEST_F(InboxEntries, AStartLeavesNoHiddenCopyOfACopyCutByACrash)
{
    if (!IncomingOnAnotherVolume())
        GTEST_SKIP() << kNoOtherVolume;
    GTEST_FLAG_SET(death_test_style, "fast");
    QByteArray data;
    for (int i = 0; data.size() < 300 * 1024; ++i)
        data += QByteArray::number(i) + ' ';
    enum class Then { IncomingDataGone, PlacedFileDeleted };
    struct Case {
        const char* Step;
        Then After;
        // Whole at its name after the start; else lost, or deleted by the user.
        bool Placed;
        bool Lost;
    };
    const Case cases[] = {
        {"inbox-copy-begun", Then::IncomingDataGone, false, true},
        {"inbox-copy-whole", Then::IncomingDataGone, true, false},
        {"inbox-copy-source-removed", Then::IncomingDataGone, true, false},
        {"inbox-copy-placed", Then::IncomingDataGone, true, false},
        {"inbox-copy-begun", Then::PlacedFileDeleted, true, false},
        {"inbox-copy-whole", Then::PlacedFileDeleted, true, false},
        {"inbox-copy-source-removed", Then::PlacedFileDeleted, true, false},
        {"inbox-copy-placed", Then::PlacedFileDeleted, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.Step) + (c.After == Then::IncomingDataGone ? ", incoming data gone"
                                                                              : ", placed file deleted"));
        std::unique_ptr<TransferSlot> slot(Received({"payload.bin"}, true));
        slot->Files[0]->FileSize = quint64(data.size());
        ASSERT_TRUE(WriteAll(slot->Files[0]->GetIncomingFilePath(), data));
        InboxEntry entry(slot.get());
        entry.PendingApproval = false;
        const QString stored = m_Case.path() + "/" + QUuid::createUuid().toString() + ".ib.dat";
        ASSERT_TRUE(entry.Save(stored));
        EXPECT_EXIT(
            {
                qputenv("DROVANA_TEST_CRASH_AT", c.Step);
                entry.PlaceWaitingFiles({}, InboxEntry::Attempt::Now);
                InboxCopier::Shared()->Wait();
                std::_Exit(0);
            },
            ::testing::ExitedWithCode(137), std::string("<CrashPointForTests> ") + c.Step);
        const QString placed = entry.EntryFolder + "payload.bin";
        if (c.After == Then::IncomingDataGone) {
            for (const QString& name : QDir(m_Other).entryList(QDir::Files | QDir::Hidden))
                ASSERT_TRUE(QFile::remove(m_Other + "/" + name));
        } else {
            QFile::remove(placed);
        }

        WarningCapture::Lines().clear();
        WarningCapture log;
        // What a start does: the entry is read, files placed before the
        // crash are found at their place, the others are placed.
        std::unique_ptr<InboxEntry> restarted(InboxEntry::Load(stored));
        ASSERT_NE(restarted, nullptr);
        restarted->AdoptFilesPlacedBeforeACrash();
        restarted->PlaceWaitingFiles({}, InboxEntry::Attempt::Now);
        CopiesMade(*restarted);
        const QStringList left =
            QDir(entry.EntryFolder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
        EXPECT_EQ(left, c.Placed ? QStringList{"payload.bin"} : QStringList());
        if (c.Placed) {
            EXPECT_TRUE(ReadAll(placed) == data);
            EXPECT_NE(restarted->Files[0]->MovedTime, 0) << qPrintable(restarted->Files[0]->MoveError);
        }
        EXPECT_EQ(QDir(m_Other).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
        EXPECT_TRUE(restarted->FilesAwaitingMove().isEmpty());
        EXPECT_EQ(restarted->Files[0]->Lost, c.Lost ? InboxEntryFile::Loss::CopyCut : InboxEntryFile::Loss::None);
        EXPECT_EQ(restarted->TakeLossesFound(), c.Lost);
        if (c.Lost)
            EXPECT_EQ(log.Containing("the file is lost").size(), 1) << qPrintable(log.Lines().join("\n"));
    }
}

// An entry removed while the copy of its file to another volume waits for
// the copier: the copy is not made, nothing of it is left, the data stays
// whole in the incoming folder (where the record of a removed entry names
// it), and no outcome of it waits for anyone.
TEST_F(InboxEntries, TheCopyOfARemovedEntrysFileIsNotMade)
{
    if (!IncomingOnAnotherVolume())
        GTEST_SKIP() << kNoOtherVolume;
    InboxCopier::Shared()->HoldForTests(true);
    const auto release = qScopeGuard([] { InboxCopier::Shared()->HoldForTests(false); });
    std::unique_ptr<TransferSlot> slot(Received({"far.bin"}, false));
    auto* entry = new InboxEntry(slot.get());
    const QString incoming = entry->Files[0]->GetIncomingFilePath(entry->EntryFolder);
    const QString folder = entry->EntryFolder;
    ASSERT_TRUE(InboxCopier::Shared()->Copying(entry->Files[0]->FileUID));
    InboxEntryManager manager(m_Case.path() + "/Inbox", ".ib.dat");
    manager.InboxEntries = {entry};
    manager.DeleteInboxEntry(entry);

    InboxCopier::Shared()->HoldForTests(false);
    InboxCopier::Shared()->Wait();
    EXPECT_FALSE(InboxCopier::Shared()->Busy(slot->TransferUID));
    EXPECT_EQ(ReadAll(incoming), "data");
    EXPECT_EQ(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
}

// A folder that cannot be written, on either side of a move between volumes:
// the file waits, and the reason given is the permission, not that a rename
// cannot cross volumes. Writable again, it moves.
TEST_F(InboxEntries, AFolderNotWritableAcrossVolumesIsToldAsAPermission)
{
    if (!IncomingOnAnotherVolume())
        GTEST_SKIP() << kNoOtherVolume;
    const QFileDevice::Permissions readOnly = QFile::ReadOwner | QFile::ExeOwner;
    const QFileDevice::Permissions writable = readOnly | QFile::WriteOwner;
    for (const bool incomingReadOnly : {false, true}) {
        SCOPED_TRACE(incomingReadOnly ? "incoming folder read-only" : "download folder read-only");
        std::unique_ptr<TransferSlot> slot(Received({"far.bin"}, true));
        InboxEntry entry(slot.get());
        const QString folder = incomingReadOnly ? m_Other : entry.EntryFolder;
        ASSERT_TRUE(QFile::setPermissions(folder, readOnly));
        ASSERT_TRUE(AsOrdinaryUser([&] { entry.Approve(); }));
        ASSERT_EQ(entry.FilesAwaitingMove().size(), 1);
        EXPECT_EQ(entry.Files[0]->MoveError, qt_error_string(EACCES));
        EXPECT_FALSE(QFileInfo::exists(entry.EntryFolder + "far.bin"));
        ASSERT_TRUE(QFile::setPermissions(folder, writable));
        EXPECT_TRUE(AsOrdinaryUser([&] {
            entry.PlaceWaitingFiles({}, InboxEntry::Attempt::Now);
            CopiesMade(entry);
        }));
        EXPECT_EQ(ReadAll(entry.EntryFolder + "far.bin"), "data") << qPrintable(entry.Files[0]->MoveError);
    }
}

// On a volume without second names (exFAT, FAT) the receiver ends at each
// step of a copy between volumes, as a crash would end it, and starts again,
// twice; meanwhile the user may have put a file of their own at the file's
// free name. The file ends whole, once: at its own name, or beside the
// user's file under another name, told so once; the user's file untouched;
// no hidden copy, nothing left in the incoming folder.
TEST_F(InboxEntries, ACopyWithoutLinksCutByACrashIsPlacedOnce)
{
    if (!IncomingOnAnotherVolume())
        GTEST_SKIP() << kNoOtherVolume;
    if (!WithoutLinks([] {}))
        GTEST_SKIP() << kNoLinkRefusal;
    GTEST_FLAG_SET(death_test_style, "fast");
    QByteArray data;
    for (int i = 0; data.size() < 300 * 1024; ++i)
        data += QByteArray::number(i) + ' ';
    struct Case {
        const char* Step;
        bool UsersFileAtTheName;
    };
    const Case cases[] = {
        {"inbox-copy-begun", false},         {"inbox-copy-whole", false}, {"inbox-copy-source-removed", false},
        {"inbox-copy-named", false},         {"inbox-copy-placed", false}, {"inbox-copy-whole", true},
        {"inbox-copy-source-removed", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.Step) + (c.UsersFileAtTheName ? ", the user's file at the name" : ""));
        std::unique_ptr<TransferSlot> slot(Received({"payload.bin"}, true));
        slot->Files[0]->FileSize = quint64(data.size());
        ASSERT_TRUE(WriteAll(slot->Files[0]->GetIncomingFilePath(), data));
        InboxEntry entry(slot.get());
        entry.PendingApproval = false;
        const QString stored = m_Case.path() + "/" + QUuid::createUuid().toString() + ".ib.dat";
        ASSERT_TRUE(entry.Save(stored));
        EXPECT_EXIT(
            {
                qputenv("DROVANA_TEST_CRASH_AT", c.Step);
                WithoutLinks([&] {
                    entry.PlaceWaitingFiles({}, InboxEntry::Attempt::Now);
                    InboxCopier::Shared()->Wait();
                });
                std::_Exit(0);
            },
            ::testing::ExitedWithCode(137), std::string("<CrashPointForTests> ") + c.Step);
        const QString placed = entry.EntryFolder + "payload.bin";
        if (c.UsersFileAtTheName) {
            ASSERT_FALSE(QFileInfo::exists(placed));
            ASSERT_TRUE(WriteAll(placed, "mine"));
        }
        const QString kept = c.UsersFileAtTheName ? "payload(1).bin" : "payload.bin";
        const QStringList left = c.UsersFileAtTheName ? QStringList{"payload(1).bin", "payload.bin"}
                                                      : QStringList{"payload.bin"};
        for (const int start : {1, 2}) {
            SCOPED_TRACE(start == 1 ? "first start" : "second start");
            std::unique_ptr<InboxEntry> restarted(InboxEntry::Load(stored));
            ASSERT_NE(restarted, nullptr);
            ASSERT_TRUE(WithoutLinks([&] {
                restarted->AdoptFilesPlacedBeforeACrash();
                restarted->PlaceWaitingFiles({}, InboxEntry::Attempt::Now);
                CopiesMade(*restarted);
            }));
            EXPECT_EQ(restarted->Files[0]->Name, kept);
            EXPECT_NE(restarted->Files[0]->MovedTime, 0) << qPrintable(restarted->Files[0]->MoveError);
            EXPECT_TRUE(ReadAll(entry.EntryFolder + kept) == data);
            EXPECT_EQ(QDir(entry.EntryFolder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                      left);
            if (c.UsersFileAtTheName)
                EXPECT_EQ(ReadAll(placed), "mine");
            EXPECT_EQ(QDir(m_Other).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                      QStringList());
            using Told = QList<QPair<QString, QString>>;
            const Told told = c.UsersFileAtTheName && start == 1 ? Told{{"payload.bin", "payload(1).bin"}} : Told();
            EXPECT_EQ(restarted->TakePlacedUnderOtherNames(), told);
            ASSERT_TRUE(restarted->Save(stored));
        }
    }
}

// On a volume without second names, while a copy between volumes is whole
// and has not taken its name yet, the user renames or removes the dated
// folder, or puts a file of their own at the file's name, or the incoming
// folder's volume turns read-only. The source stays until the copy stands
// at its name: the copy goes (from wherever its folder went), the file
// waits in the incoming folder, and the next try (once the volume is
// writable again) places it whole (in the dated folder made anew, or beside
// the user's file under another name, told so).
TEST_F(InboxEntries, ACopyWithoutLinksThatCannotTakeItsNameKeepsItsSource)
{
    if (!IncomingOnAnotherVolume())
        GTEST_SKIP() << kNoOtherVolume;
    if (!WithoutLinks([] {}))
        GTEST_SKIP() << kNoLinkRefusal;
    QByteArray data;
    for (int i = 0; data.size() < 300 * 1024; ++i)
        data += QByteArray::number(i) + ' ';
    const QString tidied = m_Downloads + "/tidied";
    const QByteArray incomingVolume = QFile::encodeName(m_Other);
    const auto remount = [&](unsigned long readOnly) {
        EXPECT_EQ(::mount(nullptr, incomingVolume.constData(), nullptr, MS_REMOUNT | readOnly, nullptr), 0)
            << std::strerror(errno);
    };
    struct Case {
        const char* Name;
        std::function<void(const QString& folder, const QString& place)> Meanwhile;
        const char* PlacedAs;
        // What ends the failure's cause; none: it ended.
        std::function<void()> Cure;
    };
    const Case cases[] = {
        {"its folder renamed",
         [&](const QString& folder, const QString&) { EXPECT_TRUE(QDir().rename(folder, tidied)); }, "payload.bin"},
        {"its folder removed",
         [](const QString& folder, const QString&) { EXPECT_TRUE(QDir(folder).removeRecursively()); },
         "payload.bin"},
        {"its name taken", [](const QString&, const QString& place) { EXPECT_TRUE(WriteAll(place, "mine")); },
         "payload(1).bin"},
        {"the source's volume read-only", [&](const QString&, const QString&) { remount(MS_RDONLY); }, "payload.bin",
         [&] { remount(0); }},
    };
    bool readOnlyRowRun = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Only a volume of its own can turn read-only (not /dev/shm).
        if (c.Cure && !m_Volume)
            continue;
        readOnlyRowRun = readOnlyRowRun || c.Cure;
        std::unique_ptr<TransferSlot> slot(Received({"payload.bin"}, true));
        slot->Files[0]->FileSize = quint64(data.size());
        const QString source = slot->Files[0]->GetIncomingFilePath();
        ASSERT_TRUE(WriteAll(source, data));
        InboxEntry entry(slot.get());
        const QString folder = QDir::cleanPath(entry.EntryFolder);
        const QString place = entry.EntryFolder + "payload.bin";
        const QString hidden = entry.EntryFolder + ".drovana-copy-" +
                               entry.Files[0]->FileUID.toString(QUuid::WithoutBraces) + ".part";
        ASSERT_TRUE(WithoutLinks([&] {
            {
                CopiesHeldWhole held;
                ASSERT_TRUE(held.Piped());
                entry.Approve();
                // A minute at most: the copy of 300 KiB is whole long before.
                const QDeadlineTimer ceiling(60 * 1000);
                while (QFileInfo(hidden).size() != data.size() && !ceiling.hasExpired())
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                ASSERT_EQ(QFileInfo(hidden).size(), data.size()) << "the copy never became whole";
                c.Meanwhile(folder, place);
            }
            entry.PlaceWaitingFiles({}, InboxEntry::Attempt::Now);
            EXPECT_EQ(entry.Files[0]->MovedTime, 0);
            EXPECT_TRUE(ReadAll(source) == data) << "the source went before the copy stood at its name";
            EXPECT_FALSE(QFileInfo::exists(hidden));
            if (QFileInfo::exists(tidied)) {
                EXPECT_EQ(QDir(tidied).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                          QStringList())
                    << "a copy left in the renamed folder";
                EXPECT_TRUE(QDir(tidied).removeRecursively());
            }
            if (c.Cure)
                c.Cure();
            entry.PlaceWaitingFiles({}, InboxEntry::Attempt::Now);
            CopiesMade(entry);
        }));
        EXPECT_EQ(entry.Files[0]->Name, c.PlacedAs);
        EXPECT_NE(entry.Files[0]->MovedTime, 0) << qPrintable(entry.Files[0]->MoveError);
        EXPECT_TRUE(ReadAll(entry.EntryFolder + c.PlacedAs) == data);
        EXPECT_FALSE(QFileInfo::exists(source));
        EXPECT_FALSE(QFileInfo::exists(hidden));
        const bool renamed = QString(c.PlacedAs) != "payload.bin";
        if (renamed)
            EXPECT_EQ(ReadAll(place), "mine");
        using Told = QList<QPair<QString, QString>>;
        const Told told = renamed ? Told{{"payload.bin", "payload(1).bin"}} : Told();
        EXPECT_EQ(entry.TakePlacedUnderOtherNames(), told);
    }
    EXPECT_EQ(QDir(m_Other).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
    if (!readOnlyRowRun)
        GTEST_SKIP() << "no right to mount a small filesystem here (the other rows ran)";
}

// Something else put at a received file's incoming name, after the entry
// took the file in, is never delivered as the file: a link, a second name of
// a file elsewhere, a file of another size, another user's file. The thing
// stays where it is, what it may lead to is untouched, and the entry tells
// why: the file is lost, as the data that arrived is gone, and waits for no
// later try.
TEST_F(InboxEntries, AFileSwappedInAtTheIncomingNameIsNotDelivered)
{
    enum class Swap { SymbolicLink, HardLink, OtherSize, OtherOwner };
    bool ownerRowRun = false;
    for (const Swap swap : {Swap::SymbolicLink, Swap::HardLink, Swap::OtherSize, Swap::OtherOwner}) {
        SCOPED_TRACE(int(swap));
        if (swap == Swap::OtherOwner && ::geteuid() != 0)
            continue;  // only root can give a file away; the other rows still run
        ownerRowRun = ownerRowRun || swap == Swap::OtherOwner;
        std::unique_ptr<TransferSlot> slot(Received({"a.txt"}, true));
        InboxEntry entry(slot.get());
        const QString incoming = slot->Files[0]->GetIncomingFilePath();
        const QString elsewhere = m_Case.path() + "/" + QUuid::createUuid().toString(QUuid::WithoutBraces);
        ASSERT_TRUE(WriteAll(elsewhere, "mine"));
        ASSERT_TRUE(QFile::remove(incoming));
        switch (swap) {
        case Swap::SymbolicLink:
            ASSERT_TRUE(QFile::link(elsewhere, incoming));
            break;
        case Swap::HardLink:
            ASSERT_EQ(::link(QFile::encodeName(elsewhere).constData(), QFile::encodeName(incoming).constData()), 0);
            break;
        case Swap::OtherSize:
            ASSERT_TRUE(WriteAll(incoming, "other data"));
            break;
        case Swap::OtherOwner:
            ASSERT_TRUE(WriteAll(incoming, "data"));
            ASSERT_EQ(::chown(QFile::encodeName(incoming).constData(), TestEnvironment::OtherUserId(), gid_t(-1)), 0);
            break;
        }
        entry.Approve();
        EXPECT_EQ(entry.Files[0]->MovedTime, 0);
        EXPECT_FALSE(entry.Files[0]->MoveError.isEmpty());
        EXPECT_FALSE(QFileInfo::exists(entry.EntryFolder + "a.txt"));
        EXPECT_TRUE(QFileInfo::exists(incoming) || QFileInfo(incoming).isSymLink());
        EXPECT_EQ(ReadAll(elsewhere), "mine");
        EXPECT_EQ(entry.Files[0]->Lost, InboxEntryFile::Loss::Replaced);
        EXPECT_EQ(entry.FilesLost(), QList<InboxEntryFile*>{entry.Files[0]});
        EXPECT_TRUE(entry.TakeLossesFound());
        EXPECT_FALSE(entry.TakeLossesFound());
        EXPECT_TRUE(entry.FilesAwaitingMove().isEmpty());
    }
    if (!ownerRowRun)
        GTEST_SKIP() << "needs root to give a file to another user (the other rows ran)";
}

// A second name of a received file that waits in the incoming folder (a
// backup's snapshot, an `ln`) is a passing state: while it stands the file
// is neither moved nor lost, however often it is tried, and what that name
// leads to stays; once it is gone the file is placed whole at the next try,
// with no loss found. Whether the entry took the file in before (while its
// folder was blocked, or while it waited for approval), knows nothing of it
// yet (read again at a start), or moves it to another volume.
TEST_F(InboxEntries, ASecondNameOfAWaitingFileIsWaitedOut)
{
    enum class While { FolderBlocked, AwaitingApproval, Restarted, OtherVolume };
    bool otherVolumeRun = false;
    int row = 0;
    for (const While state : {While::FolderBlocked, While::AwaitingApproval, While::Restarted, While::OtherVolume}) {
        SCOPED_TRACE(int(state));
        // A download folder of the row's own: each row's package has the folder of the day.
        m_Downloads = m_Case.path() + "/dl" + QString::number(++row);
        SettingsManager::SetDownloadFolder(m_Downloads);
        ASSERT_TRUE(QDir().mkpath(SettingsManager::IncomingFolder()));
        if (state == While::OtherVolume && !IncomingOnAnotherVolume())
            continue;
        otherVolumeRun = otherVolumeRun || state == While::OtherVolume;
        const QString blocked = Dated() + "Ann";
        if (state == While::FolderBlocked || state == While::Restarted)
            ASSERT_TRUE(QFile::link(m_Downloads + "/nowhere", blocked));
        std::unique_ptr<TransferSlot> slot(Received({"a.txt"}, state == While::AwaitingApproval ||
                                                                   state == While::OtherVolume));
        const QString stored = m_Case.path() + "/" + QUuid::createUuid().toString() + ".ib.dat";
        std::unique_ptr<InboxEntry> entry = std::make_unique<InboxEntry>(slot.get());
        const QString incoming = entry->Files[0]->GetIncomingFilePath(entry->EntryFolder);
        const QString snapshot =
            (state == While::OtherVolume ? m_Other : m_Case.path()) + "/snapshot" + QString::number(row);
        ASSERT_TRUE(entry->Save(stored));
        ASSERT_EQ(::link(QFile::encodeName(incoming).constData(), QFile::encodeName(snapshot).constData()), 0);
        if (state == While::Restarted)
            entry.reset(InboxEntry::Load(stored));
        ASSERT_NE(entry, nullptr);
        // Tried while the second name stands: the folder freed, the package
        // approved, and again and again.
        if (state == While::FolderBlocked || state == While::Restarted)
            ASSERT_TRUE(QFile::remove(blocked));
        entry->Approve();
        for (int i = 0; i < 4; ++i) {
            TestClock::Advance(10 * 60 * 1000);
            entry->PlaceWaitingFiles();
            InboxCopier::Shared()->Wait();
            entry->PlaceWaitingFiles({}, InboxEntry::Attempt::Now);
        }
        InboxEntryFile* file = entry->Files[0];
        EXPECT_EQ(file->MovedTime, 0);
        EXPECT_EQ(file->Lost, InboxEntryFile::Loss::None);
        EXPECT_FALSE(entry->TakeLossesFound());
        EXPECT_EQ(entry->FilesAwaitingMove(), QList<InboxEntryFile*>{file});
        EXPECT_TRUE(file->MoveError.contains("another name")) << qPrintable(file->MoveError);
        EXPECT_FALSE(QFileInfo::exists(entry->EntryFolder + "a.txt"));
        EXPECT_EQ(ReadAll(incoming), "data");
        EXPECT_EQ(ReadAll(snapshot), "data");

        ASSERT_TRUE(QFile::remove(snapshot));
        TestClock::Advance(10 * 60 * 1000);
        entry->PlaceWaitingFiles();
        CopiesMade(*entry);
        EXPECT_NE(file->MovedTime, 0) << qPrintable(file->MoveError);
        EXPECT_EQ(ReadAll(entry->EntryFolder + "a.txt"), "data");
        EXPECT_FALSE(QFileInfo::exists(incoming));
        EXPECT_EQ(file->Lost, InboxEntryFile::Loss::None);
        EXPECT_FALSE(entry->TakeLossesFound());
        EXPECT_TRUE(entry->FilesLost().isEmpty());
        EXPECT_TRUE(entry->FilesAwaitingMove().isEmpty());
    }
    if (!otherVolumeRun)
        GTEST_SKIP() << kNoOtherVolume << " (the other rows ran)";
}

// An entry waiting for approval has nothing waiting to be moved.
TEST_F(InboxEntries, PendingEntryHasNoFilesAwaitingMove)
{
    std::unique_ptr<TransferSlot> slot(Received({"a.txt"}, true));
    InboxEntry entry(slot.get());
    EXPECT_TRUE(entry.FilesAwaitingMove().isEmpty());
    EXPECT_FALSE(entry.PlaceWaitingFiles());
    EXPECT_TRUE(QFile::exists(entry.Files[0]->GetIncomingFilePath(entry.EntryFolder)));
}

TEST_F(InboxEntries, DerivedTextsAndIcon)
{
    std::unique_ptr<TransferSlot> slot(Received({"Folder/photo.png"}, true));
    InboxEntry entry(slot.get());
    entry.Aggregate();
    EXPECT_EQ(entry.Name, "photo.png");
    EXPECT_EQ(entry.Type, "png");
    EXPECT_EQ(entry.TotalSize, 4u);
    EXPECT_FALSE(entry.Icon.isNull());  // a substitute while the file is not there yet
    EXPECT_TRUE(entry.PeerPixmap.isNull());
    EXPECT_EQ(entry.GetFormatedFileNamesString(), "\"photo.png\"");

    QStringList names;
    for (int i = 0; i < 21; ++i)
        names.append(QString("n%1").arg(i));
    std::unique_ptr<TransferSlot> many(Received(names, true));
    InboxEntry packed(many.get());
    EXPECT_EQ(packed.GetToolTip().count('\n'), 0);
    EXPECT_TRUE(packed.GetToolTip().startsWith("n0, n1, n2"));
}

TEST_F(InboxEntries, FileMatchesTheEncoderAndManagerKeepsReceivedFiles)
{
    std::unique_ptr<TransferSlot> slot(Received({"a.txt"}, false));
    slot->TransferUID = QUuid("{11223344-5566-4788-99aa-bbccddeeff00}");
    slot->ShareUID = QUuid("{00000000-0000-0000-0000-0000000000ff}");
    slot->PeerUID = QUuid("{ffffffff-0000-4000-8000-000000000001}");
    slot->CreatedDateTime = 1600000000000;
    slot->Files[0]->FileGUID = QUuid("{abcdefab-cdef-4bcd-8fab-cdefabcdefab}");
    WriteAll(slot->Files[0]->GetIncomingFilePath(), "data");
    auto* entry = new InboxEntry(slot.get());
    InboxEntryManager manager(m_Case.path() + "/Inbox", ".ib.dat");
    EXPECT_FALSE(manager.Load());
    manager.InboxEntries = {entry};
    manager.CommitChanges();
    const QString path = manager.InboxEntryFilePath(entry);
    EXPECT_TRUE(path.endsWith("/{11223344-5566-4788-99aa-bbccddeeff00}.ib.dat"));
    const QJsonObject description{
        {"format", "inboxentry"},
        {"created", double(kStartMs)},
        {"transfer_created", 1600000000000.0},
        {"transfer", slot->TransferUID.toString()},
        {"share", slot->ShareUID.toString()},
        {"url", "http://example.org/fl.php?ID=1"},
        {"peer", slot->PeerUID.toString()},
        {"peer_name", "Ann"},
        {"peer_address", "ann@example.org"},
        {"message", "Enjoy"},
        {"pending", false},
        {"reserved_flag", false},
        {"folder", entry->EntryFolder},
        {"files", QJsonArray{QJsonObject{{"uid", "{abcdefab-cdef-4bcd-8fab-cdefabcdefab}"},
                                         {"name", "a.txt"},
                                         {"size", 4},
                                         {"moved", double(kStartMs)}}}}};
    const QByteArray golden = GoldenBytes(description);
    ASSERT_FALSE(golden.isEmpty());
    EXPECT_EQ(ReadAll(path).toHex().toStdString(), golden.toHex().toStdString());

    InboxEntryManager reloaded(m_Case.path() + "/Inbox", ".ib.dat");
    ASSERT_TRUE(reloaded.Load());
    ASSERT_EQ(reloaded.InboxEntries.size(), 1);
    InboxEntry* back = reloaded.InboxEntries[0];
    EXPECT_EQ(back->EntryFolder, entry->EntryFolder);
    EXPECT_EQ(back->Files[0]->MovedTime, kStartMs);
    EXPECT_FALSE(back->Modified);
    EXPECT_EQ(reloaded.GetInboxEntryByShareUID(slot->ShareUID), back);
    EXPECT_EQ(reloaded.GetInboxEntryByTransferUID(slot->TransferUID), back);

    QSignalSpy removed(&reloaded, &InboxEntryManager::InboxEntryRemoved);
    const QString folder = back->EntryFolder;
    reloaded.DeleteInboxEntry(back);
    EXPECT_EQ(removed.count(), 1);
    EXPECT_FALSE(QFile::exists(path));
    EXPECT_TRUE(QFile::exists(folder + "a.txt"));
    EXPECT_TRUE(reloaded.InboxEntries.isEmpty());
}

// The receiver ends once a copy between volumes has taken the file's name
// and before its source went, as a crash would end it there, then starts
// again, as it is or with the placed file deleted by the user meanwhile.
// The file ends whole at its own name, once: no "name(1)" beside it, no
// hidden copy, nothing left in the incoming folder.
TEST_F(InboxEntries, ACopyCutAfterItTookItsNameIsPlacedOnce)
{
    if (!IncomingOnAnotherVolume())
        GTEST_SKIP() << kNoOtherVolume;
    GTEST_FLAG_SET(death_test_style, "fast");
    QByteArray data;
    for (int i = 0; data.size() < 300 * 1024; ++i)
        data += QByteArray::number(i) + ' ';
    for (const bool deleted : {false, true}) {
        SCOPED_TRACE(deleted ? "placed file deleted" : "as the crash left it");
        std::unique_ptr<TransferSlot> slot(Received({"payload.bin"}, true));
        slot->Files[0]->FileSize = quint64(data.size());
        ASSERT_TRUE(WriteAll(slot->Files[0]->GetIncomingFilePath(), data));
        InboxEntry entry(slot.get());
        entry.PendingApproval = false;
        const QString stored = m_Case.path() + "/" + QUuid::createUuid().toString() + ".ib.dat";
        ASSERT_TRUE(entry.Save(stored));
        EXPECT_EXIT(
            {
                qputenv("DROVANA_TEST_CRASH_AT", "inbox-copy-named");
                entry.PlaceWaitingFiles({}, InboxEntry::Attempt::Now);
                InboxCopier::Shared()->Wait();
                std::_Exit(0);
            },
            ::testing::ExitedWithCode(137), "<CrashPointForTests> inbox-copy-named");
        const QString placed = entry.EntryFolder + "payload.bin";
        ASSERT_TRUE(ReadAll(placed) == data);
        ASSERT_EQ(QDir(m_Other).entryList(QDir::Files).size(), 1) << "the source went before the copy was placed";
        if (deleted)
            ASSERT_TRUE(QFile::remove(placed));

        std::unique_ptr<InboxEntry> restarted;
        ASSERT_NO_FATAL_FAILURE(RestartAndExpectPlacedWhole(stored, entry, data, restarted));
    }
}
