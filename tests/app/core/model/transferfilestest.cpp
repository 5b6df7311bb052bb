// The "TransferSlot V1" files and their container: bytes against the
// independent encoder in both forms, round trips, what is written when,
// damaged and foreign files, and the sorted views.
#include <functional>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <unistd.h>

#include "cfake.h"
#include "datafile.h"
#include "goldenencoder.h"
#include "modelkit.h"
#include "othername.h"
#include "qtprinters.h"
#include "testenvironment.h"
#include "transferslot.h"
#include "transferslotmanager.h"

namespace {

// Fixed ids, because the saved bytes are compared with an encoding of the same values.
const QUuid kFilesTransfer("{6f1c2a3b-4d5e-4f60-8172-a3b4c5d6e7f8}");
const QUuid kFilesShare("{01020304-0506-4708-890a-0b0c0d0e0f10}");
const QUuid kFilesPeer("{fedcba98-7654-4321-8fed-cba987654321}");
const QUuid kFileA("{aaaaaaaa-0000-4000-8000-000000000001}");
const QUuid kFileB("{bbbbbbbb-0000-4000-8000-000000000002}");

// A download with its fields set as a stored slot has them.
TransferSlot* StoredDownload(bool withFiles)
{
    // The caller owns the slot. The values here and those in Description must be changed together,
    // or the byte comparison fails.
    auto* slot = new TransferSlot;
    slot->CreatedDateTime = 1699999999123;
    slot->TransferType = SV::Download;
    slot->TransferUID = kFilesTransfer;
    slot->ShareUID = kFilesShare;
    slot->URL = "http://example.org/fl.php?ID=abc";
    slot->PeerUID = kFilesPeer;
    slot->PeerName = QString::fromUtf8("Zoë");
    slot->PeerAddress = "zoe@example.org";
    slot->Message = "Hi\nthere";
    slot->PendingApproval = true;
    slot->PauseReason = SV::LowDiskSpace;
    slot->FileCount = 2;
    slot->TransferName = "a.txt, sub/b.bin";
    // Needs more than 32 bits, so a size cut to 32 bits on the way to or from the file would be
    // noticed. The two files below add up to the same number: 12 + 4999999988.
    slot->TransferSize = 5000000000ull;
    if (withFiles) {
        slot->Files.append(new TransferSlotFile(kFileA.toString(), "a.txt", 12));
        slot->Files.append(new TransferSlotFile(kFileB.toString(), "sub/b.bin", 4999999988ull));
    }
    return slot;
}

QJsonObject Description(bool withFiles)
{
    // The same slot as StoredDownload makes, described for the encoder, which writes the bytes
    // without using TransferSlot. Type 1 is a download and pause reason 2 is LowDiskSpace. JSON
    // numbers are doubles here, which hold the large time and sizes exactly because they are below
    // 2^53.
    QJsonObject d{{"format", "transferslot"},
                  {"created", 1699999999123.0},
                  {"type", 1},
                  {"transfer", kFilesTransfer.toString()},
                  {"share", kFilesShare.toString()},
                  {"url", "http://example.org/fl.php?ID=abc"},
                  {"peer", kFilesPeer.toString()},
                  {"peer_name", QString::fromUtf8("Zoë")},
                  {"peer_address", "zoe@example.org"},
                  {"message", "Hi\nthere"},
                  {"pending", true},
                  {"reserved_flag", false},
                  {"pause_reason", 2}};
    // The format has two endings: a folder with the list of files once they are known, or else a
    // count, a name, a data type and a size in their place.
    if (withFiles) {
        d["folder"] = "";
        d["files"] = QJsonArray{QJsonObject{{"uid", kFileA.toString()}, {"name", "a.txt"}, {"size", 12}},
                                QJsonObject{{"uid", kFileB.toString()}, {"name", "sub/b.bin"}, {"size", 4999999988.0}}};
    } else {
        d["file_count"] = 2;
        d["name"] = "a.txt, sub/b.bin";
        d["data_type"] = "";
        d["size"] = 5000000000.0;
    }
    return d;
}

}  // namespace

class TransferFiles : public ModelTest
{
protected:
    // A folder of each case's own: a case run again in the same process
    // must not load what it wrote the first time.
    QString Folder() const { return m_Case.path() + "/made"; }

    // The fixture is made anew for each test, so every run gets another directory, and it is
    // deleted with the fixture. The "made" folder inside it does not exist until something creates
    // it.
    QTemporaryDir m_Case{TestEnvironment::Root() + "/case-XXXXXX"};
};

TEST_F(TransferFiles, BothFormsMatchTheEncoderAndRoundTrip)
{
    for (bool withFiles : {false, true}) {
        std::unique_ptr<TransferSlot> slot(StoredDownload(withFiles));
        // Set so that the check after Save proves that saving clears it.
        slot->Dirty = true;
        const QString path = Folder() + (withFiles ? "/b.dt.dat" : "/a.dt.dat");
        slot->Save(path);
        EXPECT_FALSE(slot->Dirty);
        const QByteArray golden = GoldenBytes(Description(withFiles));
        ASSERT_FALSE(golden.isEmpty());
        // Compared as hex text, so that a mismatch prints bytes that can be read and counted.
        EXPECT_EQ(ReadAll(path).toHex().toStdString(), golden.toHex().toStdString()) << withFiles;
        // Once the files are known the count is stored as 0, in memory too.
        EXPECT_EQ(slot->FileCount, withFiles ? 0 : 2);

        std::unique_ptr<TransferSlot> back(TransferSlot::Load(path));
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(back->CreatedDateTime, slot->CreatedDateTime);
        EXPECT_EQ(back->TransferType, SV::Download);
        EXPECT_EQ(back->TransferUID, kFilesTransfer);
        EXPECT_EQ(back->ShareUID, kFilesShare);
        EXPECT_EQ(back->URL, slot->URL);
        EXPECT_EQ(back->PeerUID, kFilesPeer);
        EXPECT_EQ(back->PeerName, slot->PeerName);
        EXPECT_EQ(back->Message, slot->Message);
        EXPECT_TRUE(back->PendingApproval);
        EXPECT_EQ(back->PauseReason, SV::LowDiskSpace);
        // What was just read equals the file, so a commit need not write it again. The values
        // derived from it are still to be worked out, hence NeedsRefresh.
        EXPECT_FALSE(back->Dirty);
        EXPECT_TRUE(back->NeedsRefresh);
        if (withFiles) {
            ASSERT_EQ(back->Files.size(), 2);
            EXPECT_EQ(back->Files[1]->FileGUID, kFileB);
            EXPECT_EQ(back->Files[1]->FileName, "sub/b.bin");
            EXPECT_EQ(back->Files[1]->FileSize, 4999999988ull);
        } else {
            EXPECT_EQ(back->FileCount, 2);
            EXPECT_EQ(back->TransferName, "a.txt, sub/b.bin");
            EXPECT_EQ(back->TransferSize, 5000000000ull);
            EXPECT_TRUE(back->Files.isEmpty());
        }
        // Saving the loaded slot must give the same bytes again, which covers fields that are not
        // compared one by one above.
        back->Save(path + ".again");
        EXPECT_EQ(ReadAll(path + ".again"), ReadAll(path));
    }
}

TEST_F(TransferFiles, CommitWritesOnlyDirtySlotsUnderTheirIds)
{
    TransferSlotManager manager(Folder() + "/Uploads", ".ut.dat");
    // The folder does not exist yet, so there is nothing to load. The commit below has to create
    // it.
    EXPECT_FALSE(manager.Load());
    TransferSlot* dirty = NewSlot(SV::Upload);
    dirty->Dirty = true;
    TransferSlot* clean = NewSlot(SV::Upload);
    clean->Dirty = false;
    manager.TransferSlots = {dirty, clean};
    manager.CommitChanges();
    EXPECT_TRUE(QFile::exists(Folder() + "/Uploads/" + dirty->TransferUID.toString() + ".ut.dat"));
    // The clean slot gets no file even though none exists yet: the flag decides, not what is on
    // disk.
    EXPECT_FALSE(QFile::exists(manager.TransferSlotFilePath(clean)));
    EXPECT_FALSE(dirty->Dirty);

    // Written once: a second commit leaves the file alone.
    QFile::remove(manager.TransferSlotFilePath(dirty));
    manager.CommitChanges();
    EXPECT_FALSE(QFile::exists(manager.TransferSlotFilePath(dirty)));
}

TEST_F(TransferFiles, LoadSkipsForeignFilesAndKeepsThem)
{
    const QString folder = Folder() + "/Downloads";
    TransferSlotManager manager(folder, ".dt.dat");
    QList<TransferSlot*> made;
    // Created out of order, so that the order checked after loading must come from sorting by time
    // and not from the order of writing.
    for (qint64 created : {3000, 1000, 2000}) {
        TransferSlot* slot = NewSlot(SV::Download);
        slot->CreatedDateTime = created;
        slot->Dirty = true;
        made.append(slot);
    }
    manager.TransferSlots = made;
    manager.CommitChanges();
    // Another header, another extension, an empty file.
    QByteArray foreign = ReadAll(manager.TransferSlotFilePath(made[0]));
    // Text is stored with two bytes a character, so "V1" is found as V, a zero byte and 1. The
    // escape \000 ends after three octal digits and the 1 or 2 behind it is a character of its
    // own. The length of 3 is needed because the zero would end a plain C string.
    foreign.replace(QByteArray("V\0001", 3), QByteArray("V\0002", 3));
    ASSERT_TRUE(WriteAll(folder + "/{11111111-1111-1111-1111-111111111111}.dt.dat", foreign));
    ASSERT_TRUE(QFile::copy(manager.TransferSlotFilePath(made[1]), folder + "/other.ut.dat"));
    ASSERT_TRUE(QFile::copy(manager.TransferSlotFilePath(made[1]), folder + "/x.dt.dat.bak"));
    ASSERT_TRUE(WriteAll(folder + "/empty.dt.dat", QByteArray()));

    TransferSlotManager reloaded(folder, ".dt.dat");
    // Loading succeeds although four files in the folder are passed over; one unreadable file must
    // not cost the user the others.
    ASSERT_TRUE(reloaded.Load());
    ASSERT_EQ(reloaded.TransferSlots.size(), 3);
    EXPECT_EQ(reloaded.TransferSlots[0]->CreatedDateTime, 1000);
    EXPECT_EQ(reloaded.TransferSlots[1]->CreatedDateTime, 2000);
    EXPECT_EQ(reloaded.TransferSlots[2]->CreatedDateTime, 3000);
    // The three slots' own files and the four added ones: skipping a file must not delete or
    // rename it.
    EXPECT_EQ(QDir(folder).entryList(QDir::Files).size(), 7);
}

// A slot's file at a name in the folder that is a symbolic link to a slot
// file elsewhere, or a second name of one (as anyone may put there in a
// data folder open to everyone: an upload of the user's files to a peer he
// never chose): not loaded, and left as it is.
TEST_F(TransferFiles, ASlotFileThatIsNotTheUsersOwnAloneIsNotLoaded)
{
    const QString folder = Folder() + "/Uploads";
    QDir(folder).removeRecursively();
    // The real slot file lives in a second folder and is a valid upload, so nothing in its
    // contents could be the reason for refusing it.
    QTemporaryDir outside(TestEnvironment::Root() + "/outside-XXXXXX");
    ASSERT_TRUE(outside.isValid());
    TransferSlotManager made(outside.path(), ".ut.dat");
    TransferSlot* slot = NewSlot(SV::Upload);
    slot->Dirty = true;
    made.TransferSlots = {slot};
    made.CommitChanges();
    const QString theirs = made.TransferSlotFilePath(slot);
    const QByteArray bytes = ReadAll(theirs);
    ASSERT_FALSE(bytes.isEmpty());
    ASSERT_TRUE(QDir().mkpath(folder));
    for (const OtherName& c : kOtherNames) {
        SCOPED_TRACE(c.name);
        // The planted name is the one the slot would have anyway, with the right extension, so the
        // name gives no reason to skip it either.
        const QString at = folder + "/" + QFileInfo(theirs).fileName();
        QFile::remove(at);
        ASSERT_EQ(c.plant(QFile::encodeName(theirs), QFile::encodeName(at)), 0);
        TransferSlotManager manager(folder, ".ut.dat");
        // The folder itself is read successfully; it is the single entry that is left out.
        ASSERT_TRUE(manager.Load());
        EXPECT_TRUE(manager.TransferSlots.isEmpty());
        qDeleteAll(manager.TransferSlots);
        // Both ends are checked: the planted name is still in the folder, and the file it leads to
        // has kept its bytes.
        EXPECT_TRUE(DataFile::NameTaken(at));
        EXPECT_EQ(ReadAll(theirs), bytes);
    }
    qDeleteAll(made.TransferSlots);
}

TEST_F(TransferFiles, ACutListLoadsUpToTheCut)
{
    std::unique_ptr<TransferSlot> slot(StoredDownload(true));
    slot->Files.append(new TransferSlotFile(QUuid::createUuid().toString(), "c.txt", 3));
    const QString path = Folder() + "/cut.dt.dat";
    slot->Save(path);
    const QByteArray whole = ReadAll(path);
    // A file record: 16-byte id, name, three 64-bit numbers.
    const int lastRecord = 16 + 4 + 2 * 5 + 24;
    // Cuts the third record off exactly, while the stored count still says 3. The two whole
    // records before it must survive.
    ASSERT_TRUE(WriteAll(path, whole.left(whole.size() - lastRecord)));
    std::unique_ptr<TransferSlot> cut(TransferSlot::Load(path));
    ASSERT_NE(cut, nullptr);
    ASSERT_EQ(cut->Files.size(), 2);
    EXPECT_EQ(cut->Files[1]->FileName, "sub/b.bin");

    // A huge count promises nothing: the list ends at the end of the file.
    QByteArray lying = whole;
    // Counts back from the end of the file: two records of 54 bytes, one of 54 + 8 for the longer
    // name, together 170, and then the 4 bytes of the count itself. The next line makes sure that
    // the offset really hits the count.
    const int countAt = whole.size() - (2 * lastRecord + lastRecord + 8) - 4;  // "sub/b.bin" is 4 characters longer
    ASSERT_EQ(lying.mid(countAt, 4), QByteArray::fromHex("00000003"));
    // The largest signed 32-bit number. Trusting it to reserve memory or to run the loop would
    // exhaust the one or the other, so the reader has to stop where the data does.
    lying.replace(countAt, 4, QByteArray::fromHex("7fffffff"));
    ASSERT_TRUE(WriteAll(path, lying));
    std::unique_ptr<TransferSlot> promised(TransferSlot::Load(path));
    ASSERT_NE(promised, nullptr);
    EXPECT_EQ(promised->Files.size(), 3);
}

TEST_F(TransferFiles, LookupDeleteAndSortedViews)
{
    TransferSlotManager manager(Folder() + "/Uploads", ".ut.dat");
    TransferSlot* a = NewSlot(SV::Upload);
    TransferSlot* b = NewSlot(SV::Upload);
    TransferSlot* c = NewSlot(SV::Upload);
    a->CreatedDateTime = 30;
    b->CreatedDateTime = 10;
    c->CreatedDateTime = 20;
    a->TransferName = "same";
    // Equal to "same" once case is ignored, so the two are ordered by creation time: b at 10 comes
    // before a at 30.
    b->TransferName = "SAME";
    c->TransferName = "alpha";
    a->TransferSize = b->TransferSize = 7;
    // Above 32 bits, so a comparison done in 32 bits could sort c before the two slots of size 7.
    c->TransferSize = 0xFFFFFFFFFFFFull;
    // Two slots with one share id; the lookup below has to return the one that comes first in the
    // list.
    b->ShareUID = a->ShareUID;
    // Equal status texts by progress, then by creation time.
    a->DisplayedStatus = b->DisplayedStatus = SV::SENDING;
    a->Progress = 50;
    b->Progress = 50;
    c->DisplayedStatus = SV::PENDING;
    manager.TransferSlots = {a, b, c};

    EXPECT_EQ(manager.GetSortedTransferSlotsByTransferName(), (QList<TransferSlot*>{c, b, a}));
    EXPECT_EQ(manager.GetSortedTransferSlotsByTransferSize(), (QList<TransferSlot*>{b, a, c}));
    EXPECT_EQ(manager.GetSortedTransferSlotsByTransferStatus(), (QList<TransferSlot*>{c, b, a}));
    // A lower progress now puts a before b although a is newer, so progress counts before the
    // creation time.
    a->Progress = 10;
    EXPECT_EQ(manager.GetSortedTransferSlotsByTransferStatus(), (QList<TransferSlot*>{c, a, b}));
    // The sorted views are lists of their own: asking for them must leave the order of the
    // container as it was.
    EXPECT_EQ(manager.TransferSlots, (QList<TransferSlot*>{a, b, c}));
    EXPECT_EQ(manager.GetTransferSlotByShareUID(a->ShareUID), a);
    EXPECT_EQ(manager.GetTransferSlotByTransferUID(c->TransferUID), c);
    EXPECT_EQ(manager.GetTransferSlotByTransferUID(QUuid::createUuid()), nullptr);

    // A slot twice in the list goes with one signal, its file and its
    // library transfer.
    a->Dirty = true;
    manager.CommitChanges();
    const QString file = manager.TransferSlotFilePath(a);
    ASSERT_TRUE(QFile::exists(file));
    // Puts the same pointer into the list a second time. Removing just the first would leave an
    // entry for a slot that has already been deleted from the container.
    manager.TransferSlots.append(a);
    QSignalSpy removed(&manager, &TransferSlotManager::TransferSlotRemoved);
    cfake::ClearCalls();
    manager.DeleteTransferSlot(a);
    EXPECT_EQ(removed.count(), 1);
    EXPECT_EQ(manager.TransferSlots, (QList<TransferSlot*>{b, c}));
    EXPECT_FALSE(QFile::exists(file));
    // The slot has no library id, so its pending message is removed instead of a transfer being
    // cancelled, and once in spite of the two entries.
    EXPECT_EQ(CountCalls("SVSRemovePendingMessage"), 1);
}

TEST_F(TransferFiles, ContainersLiveUnderTheDataLocation)
{
    TransferSlotManager* uploads = TransferSlotManager::UploadsContainer();
    TransferSlotManager* downloads = TransferSlotManager::DownloadsContainer();
    // Asking again gives the same container, so all callers share one list of slots.
    EXPECT_EQ(uploads, TransferSlotManager::UploadsContainer());
    EXPECT_TRUE(uploads->Directory.endsWith("/Uploads"));
    EXPECT_EQ(uploads->Extension, ".ut.dat");
    EXPECT_TRUE(downloads->Directory.endsWith("/Downloads"));
    EXPECT_EQ(downloads->Extension, ".dt.dat");
    // Also guards the tests themselves: the containers must lie in the test's own root and not in
    // the data of whoever runs it.
    EXPECT_TRUE(uploads->Directory.startsWith(TestEnvironment::Root()));
}

// Slot files no writer makes: a byte out of range never becomes an
// enumeration, a text of odd length costs that text alone.
TEST_F(TransferFiles, DamagedSlotFiles)
{
    const QByteArray whole = GoldenBytes(Description(true));
    ASSERT_FALSE(whole.isEmpty());
    // A 4-byte length and 15 characters of two bytes, 34 bytes in all. The offsets below are built
    // on this one.
    const QByteArray header = whole.left(4 + 2 * 15);  // "TransferSlot V1"
    // The URL's length field follows the header, the time, the type byte and two ids.
    const int urlAt = header.size() + 8 + 1 + 16 + 16;
    const QByteArray url = QString("http://example.org/fl.php?ID=abc").toUtf8();
    // The URL has 32 characters, so its field is 64 or 0x40 bytes long. The check stops the test
    // if the layout has moved, before a wrong byte gets damaged.
    ASSERT_EQ(whole.mid(urlAt, 4), QByteArray::fromHex("00000040"));
    QByteArray oddUrl = whole;
    oddUrl.replace(urlAt, 4, QByteArray::fromHex("00000041"));
    // The extra byte fills the length raised to 0x41, so the fields after the URL stay where a
    // reader expects them. The damage is thus the odd length alone.
    oddUrl.insert(urlAt + 4 + 0x40, '\x7f');
    const int typeAt = header.size() + 8;
    // Goes on from the end of the URL: the peer's id, then its name, address and message with 3,
    // 15 and 8 characters behind a 4-byte length each, and the two flag bytes.
    const int reasonAt = urlAt + 4 + 0x40 + 16 + 4 + 2 * 3 + 4 + 2 * 15 + 4 + 2 * 8 + 2;

    // A bad transfer type makes the whole file unusable, since nothing tells an upload from a
    // download then. A bad pause reason is replaced by NoPauseReason and the rest is read as
    // usual. Cases that must not load have an empty check, which is not called.
    struct Case {
        const char* name;
        QByteArray bytes;
        bool loads;
        std::function<void(const TransferSlot&)> check;
    } cases[] = {
        {"type 5, cut after it", header + QByteArray::fromHex("000000056c11110005"), false, {}},
        {"type 2", QByteArray(whole).replace(typeAt, 1, "\x02"), false, {}},
        {"type -1", QByteArray(whole).replace(typeAt, 1, "\xff"), false, {}},
        {"pause reason 99", QByteArray(whole).replace(reasonAt, 1, "\x63"), true,
         [](const TransferSlot& slot) {
             EXPECT_EQ(slot.PauseReason, SV::NoPauseReason);
             EXPECT_EQ(slot.Files.size(), 2);
         }},
        {"pause reason 4", QByteArray(whole).replace(reasonAt, 1, "\x04"), true,
         [](const TransferSlot& slot) { EXPECT_EQ(slot.PauseReason, SV::DiskFull); }},
        {"URL of odd length", oddUrl, true,
         [&](const TransferSlot& slot) {
             // The text is read in whole characters, so the 65th byte is dropped and the 32
             // characters before it come out intact.
             EXPECT_EQ(slot.URL, QString::fromUtf8(url));
             EXPECT_EQ(slot.PeerName, QString::fromUtf8("Zoë"));
             EXPECT_TRUE(slot.PendingApproval);
             ASSERT_EQ(slot.Files.size(), 2);
             EXPECT_EQ(slot.Files[1]->FileName, "sub/b.bin");
         }},
    };
    // Confirms that the offset hits the pause reason, which is 2 in the undamaged file. If it were
    // wrong, the cases would damage some other field.
    ASSERT_EQ(whole.at(reasonAt), '\x02');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString folder = Folder() + "/damaged/Downloads";
        QDir(folder).removeRecursively();
        QDir().mkpath(folder);
        const QString path = folder + "/" + kFilesTransfer.toString() + ".dt.dat";
        ASSERT_TRUE(WriteAll(path, c.bytes));
        TransferSlotManager manager(folder, ".dt.dat");
        ASSERT_TRUE(manager.Load());
        EXPECT_EQ(manager.TransferSlots.size(), c.loads ? 1 : 0);
        // Tests the size again because the expectation above does not stop the test, and indexing
        // an empty list would crash it.
        if (c.loads && manager.TransferSlots.size() == 1) {
            c.check(*manager.TransferSlots[0]);
            EXPECT_EQ(manager.TransferSlots[0]->TransferType, SV::Download);
        }
        EXPECT_TRUE(QFile::exists(path));  // a file that does not load stays
        qDeleteAll(manager.TransferSlots);
    }
}
