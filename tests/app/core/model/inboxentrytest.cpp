// Inbox entries: the dated folder of a received package, moving its files
// out of the incoming folder (now or on approval), rejecting and removing
// entries, names from outside kept inside the folder, and the
// "InboxEntry V1" files.
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QSignalSpy>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "goldenencoder.h"
#include "inboxentry.h"
#include "inboxentrymanager.h"
#include "modelkit.h"
#include "qtprinters.h"
#include "settingsmanager.h"
#include "testclock.h"
#include "testenvironment.h"
#include "transferslot.h"

class InboxEntries : public ModelTest
{
protected:
    void SetUp() override
    {
        ModelTest::SetUp();
        m_Downloads = TestEnvironment::Root() + "/dl";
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

    QString m_Downloads;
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
    EXPECT_FALSE(entry.MoveArrivedFiles());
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
    EXPECT_FALSE(entry.MoveArrivedFiles());
    EXPECT_FALSE(entry.Modified);

    ASSERT_TRUE(QFile::remove(blocked));
    TestClock::Advance(5000);
    EXPECT_TRUE(entry.MoveArrivedFiles({entry.Files[0]->FileUID}));
    EXPECT_EQ(entry.FilesAwaitingMove(), QList<InboxEntryFile*>{entry.Files[0]});
    EXPECT_EQ(ReadAll(blocked + "/sub/b.txt"), "second");
    EXPECT_EQ(entry.Files[1]->MovedTime, kStartMs + 5000);
    EXPECT_TRUE(entry.Modified);
    EXPECT_TRUE(entry.NeedsAggregate);
    EXPECT_TRUE(entry.MoveArrivedFiles());
    EXPECT_TRUE(entry.FilesAwaitingMove().isEmpty());
    EXPECT_EQ(ReadAll(blocked + "/a.txt"), "data");
    EXPECT_TRUE(entry.Files[0]->MoveError.isEmpty());
    EXPECT_FALSE(entry.MoveArrivedFiles());
}

// Two names of one package that come out alike, and a name taken in the
// folder meanwhile: every file is kept, the later ones as "name(n)".
TEST_F(InboxEntries, NamesMadeAlikeAreAllKept)
{
    std::unique_ptr<TransferSlot> slot(Received({"x.txt", ".x.txt", "d/f", "d\\f", "late.bin"}, true));
    for (int i = 0; i < slot->Files.size(); ++i)
        WriteAll(slot->Files[i]->GetIncomingFilePath(), QByteArray::number(i));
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

// An incoming folder on another volume (a link to one): the file is copied
// over and the incoming copy removed.
TEST_F(InboxEntries, AMoveBetweenVolumesCopiesTheFile)
{
    const QString other = "/dev/shm/drovana-inbox-" + QUuid::createUuid().toString(QUuid::WithoutBraces);
    struct stat here {};
    struct stat there {};
    if (!QDir().mkpath(other) || ::stat(QFile::encodeName(m_Downloads).constData(), &here) != 0 ||
        ::stat(QFile::encodeName(other).constData(), &there) != 0 || here.st_dev == there.st_dev) {
        QDir(other).removeRecursively();
        GTEST_SKIP() << "needs /dev/shm on a volume of its own";
    }
    ASSERT_TRUE(QDir(SettingsManager::IncomingFolder()).removeRecursively());
    ASSERT_TRUE(QFile::link(other, SettingsManager::IncomingFolder()));
    std::unique_ptr<TransferSlot> slot(Received({"far.bin"}, false));
    InboxEntry entry(slot.get());
    EXPECT_NE(entry.Files[0]->MovedTime, 0) << qPrintable(entry.Files[0]->MoveError);
    EXPECT_EQ(ReadAll(entry.EntryFolder + "far.bin"), "data");
    EXPECT_TRUE(QDir(other).isEmpty());
    QDir(other).removeRecursively();
}

// An entry waiting for approval has nothing waiting to be moved.
TEST_F(InboxEntries, PendingEntryHasNoFilesAwaitingMove)
{
    std::unique_ptr<TransferSlot> slot(Received({"a.txt"}, true));
    InboxEntry entry(slot.get());
    EXPECT_TRUE(entry.FilesAwaitingMove().isEmpty());
    EXPECT_FALSE(entry.MoveArrivedFiles());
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
    InboxEntryManager manager(TestEnvironment::Root() + "/Inbox", ".ib.dat");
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

    InboxEntryManager reloaded(TestEnvironment::Root() + "/Inbox", ".ib.dat");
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
