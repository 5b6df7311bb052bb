// The history: entries made from ended slots, the traffic counters by
// direction, "History.dat" against the encoder, another header set aside, lookups
// and the sorted views; the journal of the changes since the file was last
// written whole, as the next start reads it after a crash at any moment.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <csignal>
#include <functional>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "goldenencoder.h"
#include "historyentry.h"
#include "historyentrymanager.h"
#include "modelkit.h"
#include "othername.h"
#include "qtprinters.h"
#include "testclock.h"
#include "testenvironment.h"
#include "transferslot.h"

class History : public ModelTest
{
protected:
    void SetUp() override
    {
        ModelTest::SetUp();
        // The data folder is the process's: no history of an earlier case,
        // nor a link it planted (one to nothing is listed as a system file).
        for (const QString& name : QDir(TestEnvironment::Root() + "/data")
                                       .entryList({"History.dat*"}, QDir::Files | QDir::System | QDir::Hidden))
            QFile::remove(TestEnvironment::Root() + "/data/" + name);
    }
    QString Path() const { return TestEnvironment::Root() + "/data/History.dat"; }

    // An ended download whose sizes pass 32 bits, for the cases against the
    // encoder; GoldenEntry is the entry it makes, as the encoder takes it.
    static std::unique_ptr<TransferSlot> GoldenSlot()
    {
        std::unique_ptr<TransferSlot> slot(NewSlot(SV::Download));
        slot->TransferUID = QUuid("{10000000-2000-4000-8000-000000000003}");
        slot->ShareUID = QUuid("{20000000-2000-4000-8000-000000000003}");
        slot->PeerUID = QUuid("{30000000-2000-4000-8000-000000000003}");
        slot->CreatedDateTime = 42;
        slot->TransferName = "a, b";
        slot->TransferSize = 9000000000ull;
        slot->TransferredSize = 9000000000ull;
        slot->URL = "http://example.org/fl.php?ID=z";
        slot->Folder = "/dl/x/";
        slot->FileCount = 2;
        slot->DisplayedStatus = SV::FILE_NOT_FOUND;
        return slot;
    }
    static QJsonObject GoldenEntry(const TransferSlot& slot)
    {
        return QJsonObject{{"created", double(kStartMs)},
                           {"transfer_created", 42},
                           {"transfer", slot.TransferUID.toString()},
                           {"type", 1},
                           {"name", "a, b"},
                           {"size", 9000000000.0},
                           {"transferred", 9000000000.0},
                           {"share", slot.ShareUID.toString()},
                           {"url", "http://example.org/fl.php?ID=z"},
                           {"peer", slot.PeerUID.toString()},
                           {"peer_name", "Ann"},
                           {"peer_address", "ann@example.org"},
                           {"file_count", 2},
                           {"file_path", "/dl/x/"},
                           {"status", 1}};
    }
};

TEST_F(History, StatusFromTheDisplayedStatus)
{
    const std::pair<int, int> cases[] = {{7, 0}, {8, 1}, {9, 2}, {15, 4}, {3, 3}, {16, 3}, {17, 3},
                                         {18, 3}, {-2, 3}, {-1, 3}, {5, 3}, {0, 3}};
    for (const auto& [displayed, status] : cases) {
        std::unique_ptr<TransferSlot> slot(NewSlot(SV::Upload));
        slot->DisplayedStatus = static_cast<SV::TransferStatus>(displayed);
        HistoryEntry entry(slot.get());
        EXPECT_EQ(entry.Status, status) << displayed;
    }
}

TEST_F(History, EntryCopiesTheSlotAndItsPath)
{
    std::unique_ptr<TransferSlot> upload(NewSlot(SV::Upload));
    upload->Folder = "/home/ann/Docs/";
    upload->Files.append(new TransferSlotFile(QUuid::createUuid().toString(), "sub/report.pdf", 10));
    upload->TransferName = "report.pdf";
    upload->TransferredSize = 10;
    upload->CreatedDateTime = 5;
    TestClock::Advance(1000);
    HistoryEntry one(upload.get());
    EXPECT_EQ(one.FilePath, "/home/ann/Docs/sub/report.pdf");
    EXPECT_EQ(one.FileCount, 1);
    EXPECT_EQ(one.TransferDataType, "pdf");
    EXPECT_FALSE(one.FilePixmap().isNull());
    EXPECT_EQ(one.CreatedDateTime, kStartMs + 1000);
    EXPECT_EQ(one.TransferCreatedDateTime, 5);
    EXPECT_EQ(one.TransferUID, upload->TransferUID);
    EXPECT_EQ(one.PeerName, "Ann");

    // Nothing is put between folder and name.
    upload->Folder = "/x";
    EXPECT_EQ(HistoryEntry(upload.get()).FilePath, "/xsub/report.pdf");

    // A one-file download whose list is unknown: the folder, then the name.
    std::unique_ptr<TransferSlot> download(NewSlot(SV::Download));
    download->FileCount = 1;
    download->TransferName = "movie.mkv";
    HistoryEntry pending(download.get());
    EXPECT_EQ(pending.FilePath, "");
    EXPECT_EQ(pending.TransferDataType, "mkv");
    download->FileCount = 3;
    download->Folder = "/dl/2024_from_Ann/";
    HistoryEntry three(download.get());
    EXPECT_EQ(three.FilePath, "/dl/2024_from_Ann/");
    EXPECT_EQ(three.FileCount, 3);
    EXPECT_TRUE(three.FilePixmap().isNull());
}

TEST_F(History, CountersByDirectionSurviveDeleteAllAndResetStores)
{
    HistoryEntryManager manager(Path());
    QSignalSpy added(&manager, &HistoryEntryManager::HistoryEntryAdded);
    QSignalSpy reset(&manager, &HistoryEntryManager::Reset);
    for (auto [type, bytes] : {std::pair{SV::Upload, 100}, {SV::Download, 7}, {SV::Upload, 0}, {SV::Download, 3}}) {
        std::unique_ptr<TransferSlot> slot(NewSlot(type));
        slot->TransferredSize = bytes;
        manager.AddHistoryEntry(new HistoryEntry(slot.get()));
    }
    EXPECT_EQ(added.count(), 4);
    EXPECT_EQ(manager.UploadBytes, 100);
    EXPECT_EQ(manager.DownloadBytes, 10);
    const QDateTime start = manager.StatisticsStart;
    manager.DeleteAll();
    EXPECT_EQ(reset.count(), 1);
    EXPECT_TRUE(manager.HistoryEntries.isEmpty());
    EXPECT_EQ(manager.UploadBytes, 100);
    EXPECT_EQ(manager.StatisticsStart, start);
    EXPECT_FALSE(QFile::exists(Path()));

    // Resetting is on disk at once: the next start reads the new period.
    HistoryEntryManager* single = HistoryEntryManager::Container();
    single->UploadBytes = 9;
    ASSERT_TRUE(single->Store());
    TestClock::Advance(60000);
    single->ResetStatistics();
    EXPECT_EQ(single->UploadBytes, 0);
    EXPECT_EQ(single->StatisticsStart.toMSecsSinceEpoch(), kStartMs + 60000);
    HistoryEntryManager next(single->FilePath);
    ASSERT_TRUE(next.Load());
    EXPECT_EQ(next.UploadBytes, 0);
    EXPECT_EQ(next.StatisticsStart.toMSecsSinceEpoch(), kStartMs + 60000);
    qDeleteAll(next.HistoryEntries);
}

TEST_F(History, FileMatchesTheEncoderAndRoundTrips)
{
    HistoryEntryManager manager(Path());
    EXPECT_FALSE(manager.Load());
    EXPECT_FALSE(QFile::exists(Path()));
    manager.StatisticsStart = QDateTime(QDate(2024, 2, 29), QTime(23, 59, 58, 7), Qt::UTC);
    std::unique_ptr<TransferSlot> slot = GoldenSlot();
    manager.AddHistoryEntry(new HistoryEntry(slot.get()));
    ASSERT_TRUE(manager.Store());
    const QJsonObject description{
        {"format", "history"},
        {"start", QJsonArray{2024, 2, 29, 23, 59, 58, 7}},
        {"up", 0},
        {"down", 9000000000.0},
        {"entries", QJsonArray{GoldenEntry(*slot)}}};
    const QByteArray golden = GoldenBytes(description);
    ASSERT_FALSE(golden.isEmpty());
    EXPECT_EQ(ReadAll(Path()).toHex().toStdString(), golden.toHex().toStdString());

    HistoryEntryManager back(Path());
    ASSERT_TRUE(back.Load());
    EXPECT_EQ(back.StatisticsStart, manager.StatisticsStart);
    EXPECT_EQ(back.DownloadBytes, 9000000000);
    ASSERT_EQ(back.HistoryEntries.size(), 1);
    EXPECT_EQ(back.HistoryEntries[0]->Status, 1);
    EXPECT_EQ(back.HistoryEntries[0]->TransferType, 1);
    EXPECT_EQ(back.HistoryEntries[0]->FilePath, "/dl/x/");
    ASSERT_TRUE(back.Store());
    EXPECT_EQ(ReadAll(Path()), golden);
}

// The journal's bytes against the independent encoder: a record put, the
// same dropped, the counters reset, the history cleared; read back, they
// leave what the manager held.
TEST_F(History, JournalMatchesTheEncoderAndReadsBack)
{
    HistoryEntryManager manager(Path());
    manager.StatisticsStart = QDateTime(QDate(2024, 2, 29), QTime(23, 59, 58, 7), Qt::UTC);
    ASSERT_TRUE(manager.Store());
    std::unique_ptr<TransferSlot> slot = GoldenSlot();
    auto* record = new HistoryEntry(slot.get());
    manager.AddHistoryEntry(record);
    ASSERT_TRUE(manager.CommitChanges());
    manager.RemoveHistoryEntry(record);
    delete record;
    ASSERT_TRUE(manager.CommitChanges());
    TestClock::Advance(1000);
    manager.ResetStatistics();
    manager.DeleteAll();
    ASSERT_TRUE(manager.CommitChanges());

    const QJsonArray leap{2024, 2, 29, 23, 59, 58, 7};
    const QDateTime reset = QDateTime::fromMSecsSinceEpoch(kStartMs + 1000, Qt::UTC);
    const QJsonArray later{reset.date().year(), reset.date().month(), reset.date().day(), reset.time().hour(),
                           reset.time().minute(), reset.time().second(), reset.time().msec()};
    const QJsonObject entry = GoldenEntry(*slot);
    const QJsonObject description{
        {"format", "history_journal"},
        {"records",
         QJsonArray{QJsonObject{{"kind", 1}, {"start", leap}, {"up", 0}, {"down", 9000000000.0}, {"entry", entry}},
                    QJsonObject{{"kind", 2},
                                {"start", leap},
                                {"up", 0},
                                {"down", 9000000000.0},
                                {"transfer", slot->TransferUID.toString()},
                                {"type", 1},
                                {"created", double(kStartMs)}},
                    QJsonObject{{"kind", 4}, {"start", later}, {"up", 0}, {"down", 0}},
                    QJsonObject{{"kind", 3}, {"start", later}, {"up", 0}, {"down", 0}}}}};
    const QByteArray golden = GoldenBytes(description);
    ASSERT_FALSE(golden.isEmpty());
    EXPECT_EQ(ReadAll(manager.JournalPath()).toHex().toStdString(), golden.toHex().toStdString());

    HistoryEntryManager back(Path());
    ASSERT_TRUE(back.Load());
    EXPECT_TRUE(back.HistoryEntries.isEmpty());
    EXPECT_EQ(back.DownloadBytes, 0);
    EXPECT_EQ(back.StatisticsStart, reset);
    EXPECT_FALSE(QFile::exists(back.JournalPath()));
}

// Another header (an older version's here): the file is set aside, not
// deleted, and the history starts empty.
TEST_F(History, AnotherHeaderSetsTheFileAside)
{
    HistoryEntryManager manager(Path());
    ASSERT_TRUE(manager.Store());
    QByteArray old = ReadAll(Path());
    old.replace(QByteArray("V\0003", 3), QByteArray("V\0002", 3));
    ASSERT_TRUE(WriteAll(Path(), old));
    QFile::remove(Path() + ".damaged");
    HistoryEntryManager reader(Path());
    EXPECT_FALSE(reader.Load());
    EXPECT_FALSE(QFile::exists(Path()));
    EXPECT_EQ(ReadAll(Path() + ".damaged"), old);
    EXPECT_TRUE(reader.HistoryEntries.isEmpty());
    ASSERT_TRUE(reader.Store());
    HistoryEntryManager again(Path());
    EXPECT_TRUE(again.Load());
}

TEST_F(History, LookupAndSortedViews)
{
    HistoryEntryManager manager(Path());
    const QUuid share = QUuid::createUuid();
    QList<HistoryEntry*> made;
    const char* names[] = {"Beta", "alpha", "beta"};
    const unsigned long long sizes[] = {0x8000000000000000ull, 5, 5};
    for (int i = 0; i < 3; ++i) {
        std::unique_ptr<TransferSlot> slot(NewSlot(SV::Upload));
        slot->ShareUID = i == 1 ? QUuid::createUuid() : share;
        slot->TransferName = names[i];
        slot->TransferSize = sizes[i];
        slot->DisplayedStatus = i == 2 ? SV::COMPLETED : SV::REMOVED;
        TestClock::Advance(10);
        made.append(new HistoryEntry(slot.get()));
        manager.AddHistoryEntry(made.last());
    }
    EXPECT_EQ(manager.GetEntryByShareUID(share), made[2]);
    EXPECT_EQ(manager.GetEntryByShareUID(QUuid::createUuid()), nullptr);
    EXPECT_EQ(manager.GetSortedHistoryEntrysByTransferName(), (QList<HistoryEntry*>{made[1], made[0], made[2]}));
    // Sizes are unsigned: the top bit set is the largest.
    EXPECT_EQ(manager.GetSortedHistoryEntrysByTransferSize(), (QList<HistoryEntry*>{made[1], made[2], made[0]}));
    const QString done = SV::HistoryEntryStatusToString(SV::HistoryRemoved, SV::Upload);
    const QString sent = SV::HistoryEntryStatusToString(SV::HistoryCompleted, SV::Upload);
    const QList<HistoryEntry*> byStatus = manager.GetSortedHistoryEntrysByStatus();
    if (QString::compare(done, sent, Qt::CaseInsensitive) < 0)
        EXPECT_EQ(byStatus, (QList<HistoryEntry*>{made[0], made[1], made[2]}));
    else
        EXPECT_EQ(byStatus, (QList<HistoryEntry*>{made[2], made[0], made[1]}));
    QSignalSpy removed(&manager, &HistoryEntryManager::HistoryEntryRemoved);
    manager.RemoveHistoryEntry(made[1]);
    EXPECT_EQ(removed.count(), 1);
    EXPECT_EQ(manager.HistoryEntries.size(), 2);
    delete made[1];
}

// Bytes no writer makes: a direction or an end out of range is read as what
// every reader of the log takes it for, never as a value of no enumeration;
// a negative count (the count is signed) reads the entries there up to the
// end rather than none of them, which the next store would lose.
TEST_F(History, OutOfRangeBytesAndCounts)
{
    auto entry = [](int type, int status, const QString& name) {
        return QJsonObject{{"created", 5.0},     {"transfer_created", 4},   {"transfer", QUuid::createUuid().toString()},
                           {"type", type},       {"name", name},            {"size", 10},
                           {"transferred", 10},  {"share", QUuid().toString()}, {"url", ""},
                           {"peer", QUuid().toString()}, {"peer_name", "Ann"}, {"peer_address", "a@example.org"},
                           {"file_count", 2},    {"file_path", "/dl/x/"},   {"status", status}};
    };
    const QByteArray golden = GoldenBytes(
        QJsonObject{{"format", "history"},
                    {"start", QJsonArray{2024, 2, 29, 23, 59, 58, 7}},
                    {"up", 0},
                    {"down", 0},
                    {"entries", QJsonArray{entry(5, 9, "odd"), entry(-1, -3, "negative"), entry(0, 4, "upload")}}});
    ASSERT_FALSE(golden.isEmpty());
    const int countAt = 4 + 2 * 10 + 9 + 8 + 8;  // header, start, two counters
    ASSERT_EQ(golden.mid(countAt, 4), QByteArray::fromHex("00000003"));
    for (const QByteArray& count : {QByteArray::fromHex("00000003"), QByteArray::fromHex("ffffffff")}) {
        SCOPED_TRACE(count.toHex().toStdString());
        ASSERT_TRUE(WriteAll(Path(), QByteArray(golden).replace(countAt, 4, count)));
        HistoryEntryManager manager(Path());
        ASSERT_TRUE(manager.Load());
        ASSERT_EQ(manager.HistoryEntries.size(), 3);
        const HistoryEntry* odd = manager.HistoryEntries[0];
        EXPECT_EQ(odd->TransferType, SV::Download);
        EXPECT_EQ(odd->Status, SV::HistoryTerminated);
        EXPECT_EQ(manager.HistoryEntries[1]->TransferType, SV::Download);
        EXPECT_EQ(manager.HistoryEntries[1]->Status, SV::HistoryTerminated);
        EXPECT_EQ(manager.HistoryEntries[2]->TransferType, SV::Upload);
        EXPECT_EQ(manager.HistoryEntries[2]->Status, SV::HistoryError);
        EXPECT_EQ(manager.GetSortedHistoryEntrysByStatus().size(), 3);
        qDeleteAll(manager.HistoryEntries);
    }
}

// A file that ends inside an entry (a write cut short, a full disk): the
// entries read whole are kept, the one read in part is dropped rather than
// shown and stored as an empty "Sent, 0.0 KB" entry, and the damaged file is
// copied aside before the next store replaces it. A file that ends where an
// entry starts is cut as well: its count says more entries follow.
TEST_F(History, FileCutInsideAnEntryKeepsTheWholeOnesAndIsSetAside)
{
    const char* names[] = {"one.txt", "two.pdf", "three.jpg", "four.zip", "five.mkv"};
    QJsonArray described;
    for (int i = 0; i < 5; ++i)
        described.append(HistoryEntryDescription(i, names[i], kStartMs + i));
    auto file = [&](int entries) {
        return GoldenBytes(QJsonObject{{"format", "history"},
                                       {"start", QJsonArray{2024, 2, 29, 23, 59, 58, 7}},
                                       {"up", 3000},
                                       {"down", 6000},
                                       {"entries", QJsonArray::fromVariantList(
                                                       described.toVariantList().mid(0, entries))}});
    };
    const QByteArray whole = file(5);
    const QByteArray three = file(3);
    ASSERT_FALSE(whole.isEmpty());
    ASSERT_FALSE(three.isEmpty());
    // The first three entries take the same bytes in every file: the fourth
    // starts where the file of three ends.
    const qsizetype fourthStarts = three.size();
    const qsizetype fourthEnds = file(4).size();
    ASSERT_LT(fourthStarts + 40, fourthEnds);

    HistoryEntryManager intact(Path());
    ASSERT_TRUE(WriteAll(Path(), whole));
    QFile::remove(Path() + ".damaged");
    ASSERT_TRUE(intact.Load());
    EXPECT_EQ(intact.HistoryEntries.size(), 5);
    EXPECT_FALSE(QFile::exists(Path() + ".damaged"));
    qDeleteAll(intact.HistoryEntries);

    // In the first field, inside the name, one byte short of its end, at its start.
    const qsizetype cuts[] = {fourthStarts + 3, fourthStarts + 40, fourthEnds - 1, fourthStarts};
    for (const qsizetype cut : cuts) {
        SCOPED_TRACE(cut - fourthStarts);
        const QByteArray damaged = whole.left(cut);
        ASSERT_TRUE(WriteAll(Path(), damaged));
        QFile::remove(Path() + ".damaged");
        HistoryEntryManager manager(Path());
        ASSERT_TRUE(manager.Load());
        ASSERT_EQ(manager.HistoryEntries.size(), 3);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(manager.HistoryEntries[i]->TransferName, names[i]);
            EXPECT_FALSE(manager.HistoryEntries[i]->PeerUID.isNull());
            EXPECT_EQ(manager.HistoryEntries[i]->TransferSize, 1000 * (i + 1));
        }
        EXPECT_EQ(manager.UploadBytes, 3000);
        EXPECT_EQ(manager.DownloadBytes, 6000);
        EXPECT_EQ(ReadAll(Path() + ".damaged"), damaged);

        // What is stored back is the file of the three entries, and the copy stays.
        ASSERT_TRUE(manager.Store());
        EXPECT_EQ(ReadAll(Path()).toHex().toStdString(), three.toHex().toStdString());
        EXPECT_EQ(ReadAll(Path() + ".damaged"), damaged);
        qDeleteAll(manager.HistoryEntries);
    }

    // Cut in the counters, before any entry: nothing read in part is taken.
    const QByteArray head = whole.left(4 + 2 * 10 + 9 + 8 + 3);
    ASSERT_TRUE(WriteAll(Path(), head));
    HistoryEntryManager early(Path());
    const QDateTime start = early.StatisticsStart;
    ASSERT_TRUE(early.Load());
    EXPECT_TRUE(early.HistoryEntries.isEmpty());
    EXPECT_EQ(early.StatisticsStart, start);
    EXPECT_EQ(early.UploadBytes, 0);
    EXPECT_EQ(early.DownloadBytes, 0);
    EXPECT_EQ(ReadAll(Path() + ".damaged"), head);
}

// ------------------------------------------------------------ the journal

namespace {

// What the next start reads from the files as they are now: History.dat and
// its journals copied to a folder of their own and loaded there (the load
// folds the journals into that copy, never into the files under test).
struct NextStart {
    explicit NextStart(const QString& path)
    {
        for (const QString& suffix : {QString(), QString(".journal"), QString(".journal.old")})
            if (QFileInfo::exists(path + suffix))
                QFile::copy(path + suffix, folder.path() + "/History.dat" + suffix);
        manager = std::make_unique<HistoryEntryManager>(folder.path() + "/History.dat");
        manager->Load();
    }
    ~NextStart() { qDeleteAll(manager->HistoryEntries); }
    // How many records the transfer has.
    int Records(const QUuid& transfer) const
    {
        int n = 0;
        for (const HistoryEntry* entry : manager->HistoryEntries)
            n += entry->TransferUID == transfer;
        return n;
    }
    QStringList Names() const
    {
        QStringList names;
        for (const HistoryEntry* entry : manager->HistoryEntries)
            names << entry->TransferName;
        return names;
    }
    QTemporaryDir folder{TestEnvironment::Root() + "/next-XXXXXX"};
    std::unique_ptr<HistoryEntryManager> manager;
};

// An ended transfer's record, named, as the end of a transfer adds it.
HistoryEntry* Ended(HistoryEntryManager& manager, const QString& name, qint64 bytes, SV::TransferType type = SV::Download)
{
    std::unique_ptr<TransferSlot> slot(NewSlot(type));
    slot->TransferName = name;
    slot->TransferredSize = bytes;
    slot->DisplayedStatus = SV::COMPLETED;
    TestClock::Advance(1);
    auto* entry = new HistoryEntry(slot.get());
    manager.AddHistoryEntry(entry);
    return entry;
}

// Writes past `bytes` in any file of this process fail (EFBIG) while it
// lives, as on a disk that is full: a write is cut where the room ends.
class FileSizeLimit
{
public:
    explicit FileSizeLimit(qint64 bytes)
    {
        getrlimit(RLIMIT_FSIZE, &m_Old);
        m_OldHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = m_Old;
        limit.rlim_cur = rlim_t(bytes);
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &m_Old);
        std::signal(SIGXFSZ, m_OldHandler);
    }

private:
    rlimit m_Old{};
    void (*m_OldHandler)(int) = nullptr;
};

}  // namespace

// Changes after the file was written whole go to the journal, and the file
// stays as it was; the next start reads each change once, also when the
// journal outlived a fold into the file (a crash between the fold and the
// journal's removal), and with the counters of the last change.
TEST_F(History, TheJournalHoldsTheChangesAndTheNextStartReadsThemOnce)
{
    HistoryEntryManager manager(Path());
    Ended(manager, "kept", 10);
    HistoryEntry* removed = Ended(manager, "removed", 20, SV::Upload);
    HistoryEntry* changed = Ended(manager, "changed", 30);
    ASSERT_TRUE(manager.Store());
    const QByteArray whole = ReadAll(Path());
    EXPECT_FALSE(QFile::exists(manager.JournalPath()));

    HistoryEntry* added = Ended(manager, "added", 40, SV::Upload);
    ASSERT_TRUE(manager.CommitChanges());
    changed->Status = SV::HistoryError;
    changed->FilePath = "/dl/elsewhere/";
    manager.Changed(changed);
    manager.RemoveHistoryEntry(removed);
    delete removed;
    ASSERT_TRUE(manager.CommitChanges());
    // The end of the same transfer again (a part delivered before): the
    // record takes the place of the earlier one, bytes counted once.
    const QUuid again = added->TransferUID;
    manager.UploadBytes -= added->TransferredSize;
    manager.RemoveHistoryEntry(added);
    delete added;
    std::unique_ptr<TransferSlot> slot(NewSlot(SV::Upload));
    slot->TransferUID = again;
    slot->TransferName = "added";
    slot->TransferredSize = 45;
    manager.AddHistoryEntry(new HistoryEntry(slot.get()));
    ASSERT_TRUE(manager.CommitChanges());
    EXPECT_EQ(ReadAll(Path()), whole);
    ASSERT_TRUE(QFile::exists(manager.JournalPath()));
    const QByteArray journal = ReadAll(manager.JournalPath());

    auto check = [&](const NextStart& next) {
        EXPECT_EQ(next.Names(), (QStringList{"kept", "changed", "added"}));
        EXPECT_EQ(next.Records(again), 1);
        // The removed record's bytes stay counted, as they did in memory.
        EXPECT_EQ(next.manager->UploadBytes, 65);
        EXPECT_EQ(next.manager->DownloadBytes, 40);
        ASSERT_EQ(next.manager->HistoryEntries.size(), 3);
        EXPECT_EQ(next.manager->HistoryEntries[1]->Status, int(SV::HistoryError));
        EXPECT_EQ(next.manager->HistoryEntries[1]->FilePath, "/dl/elsewhere/");
    };
    {
        SCOPED_TRACE("crash with the journal");
        NextStart next(Path());
        check(next);
    }
    {
        SCOPED_TRACE("a start folds the journal in, and it goes");
        HistoryEntryManager start(Path());
        ASSERT_TRUE(start.Load());
        EXPECT_FALSE(QFile::exists(start.JournalPath()));
        EXPECT_NE(ReadAll(Path()), whole);
        qDeleteAll(start.HistoryEntries);
        NextStart next(Path());
        check(next);
    }
    {
        SCOPED_TRACE("crash between the fold and the journal's removal");
        ASSERT_TRUE(WriteAll(manager.JournalPath(), journal));
        NextStart next(Path());
        check(next);
    }
}

// A crash inside an append leaves its record cut: the next start reads the
// records before it, drops the cut one, keeps a copy aside, and a later
// append is read whole.
TEST_F(History, ARecordCutByACrashIsDropped)
{
    for (const int cut : {1, 6, 9, 40, -1}) {
        SCOPED_TRACE(cut);
        for (const QString& name : QDir(TestEnvironment::Root() + "/data").entryList({"History.dat*"}))
            QFile::remove(TestEnvironment::Root() + "/data/" + name);
        HistoryEntryManager manager(Path());
        ASSERT_TRUE(manager.Store());
        Ended(manager, "one", 1);
        ASSERT_TRUE(manager.CommitChanges());
        const qint64 before = QFileInfo(manager.JournalPath()).size();
        const QUuid lost = Ended(manager, "two", 2)->TransferUID;
        ASSERT_TRUE(manager.CommitChanges());
        const QByteArray journal = ReadAll(manager.JournalPath());
        // Cut that far into the second record (-1: one byte short of its end).
        const qint64 keep = cut > 0 ? before + cut : journal.size() + cut;
        ASSERT_TRUE(WriteAll(manager.JournalPath(), journal.left(keep)));
        qDeleteAll(manager.HistoryEntries);
        manager.HistoryEntries.clear();

        HistoryEntryManager start(Path());
        ASSERT_TRUE(start.Load());
        QStringList names;
        for (const HistoryEntry* entry : start.HistoryEntries)
            names << entry->TransferName;
        EXPECT_EQ(names, QStringList{"one"});
        EXPECT_EQ(start.DownloadBytes, 1);
        EXPECT_EQ(ReadAll(manager.JournalPath() + ".damaged"), journal.left(keep));
        Ended(start, "three", 3);
        ASSERT_TRUE(start.CommitChanges());
        NextStart next(Path());
        EXPECT_EQ(next.Names(), (QStringList{"one", "three"}));
        EXPECT_EQ(next.Records(lost), 0);
        qDeleteAll(start.HistoryEntries);
    }
}

// Removing records and clearing the history while the journal still holds
// records: what was removed stays removed after a crash at any moment, also
// when the file could not be written whole.
TEST_F(History, RemovedAndClearedRecordsStayGoneAfterACrash)
{
    for (const bool clear : {false, true}) {
        SCOPED_TRACE(clear ? "clear" : "remove");
        for (const QString& name : QDir(TestEnvironment::Root() + "/data").entryList({"History.dat*"}))
            QFile::remove(TestEnvironment::Root() + "/data/" + name);
        // Names long enough that a file of the two that stay is larger than
        // the journal.
        const QString base = "base" + QString(300, 'b');
        const QString second = "second" + QString(300, 's');
        HistoryEntryManager manager(Path());
        Ended(manager, base, 5);
        ASSERT_TRUE(manager.Store());
        HistoryEntry* first = Ended(manager, "first", 6);
        Ended(manager, second, 7);
        ASSERT_TRUE(manager.CommitChanges());
        // As the history form and the transfers window do it.
        if (clear) {
            manager.DeleteAll();
        } else {
            manager.RemoveHistoryEntry(first);
            delete first;
        }
        {
            // Room for the journal's next record, none for a file of the two
            // records (a cleared one fits).
            FileSizeLimit full(QFileInfo(manager.JournalPath()).size() + 100);
            const bool stored = manager.Store();
            if (!clear)
                EXPECT_FALSE(stored);
        }
        NextStart next(Path());
        EXPECT_EQ(next.Names(), clear ? QStringList{} : (QStringList{base, second}));
        ASSERT_TRUE(manager.Store());
        NextStart after(Path());
        EXPECT_EQ(after.Names(), clear ? QStringList{} : (QStringList{base, second}));
        qDeleteAll(manager.HistoryEntries);
    }
}

// A full disk at the append: false, so that the end stops before its slot
// goes; the journal keeps its whole records, and the change is written with
// the next commit once there is room.
TEST_F(History, AFullDiskAtTheAppendKeepsTheChangeForTheNextCommit)
{
    HistoryEntryManager manager(Path());
    ASSERT_TRUE(manager.Store());
    Ended(manager, "one", 1);
    ASSERT_TRUE(manager.CommitChanges());
    const QByteArray journal = ReadAll(manager.JournalPath());
    const QUuid waiting = Ended(manager, "two", 2)->TransferUID;
    {
        FileSizeLimit full(journal.size() + 30);
        EXPECT_FALSE(manager.CommitChanges());
    }
    EXPECT_EQ(ReadAll(manager.JournalPath()), journal);
    {
        NextStart next(Path());
        EXPECT_EQ(next.Names(), QStringList{"one"});
    }
    Ended(manager, "three", 3);
    ASSERT_TRUE(manager.CommitChanges());
    NextStart next(Path());
    EXPECT_EQ(next.Names(), (QStringList{"one", "two", "three"}));
    EXPECT_EQ(next.Records(waiting), 1);
    EXPECT_EQ(next.manager->DownloadBytes, 6);
    qDeleteAll(manager.HistoryEntries);
}

// A journal that grows without a quit is folded into the file on a thread
// of its own; what ends meanwhile goes to a new journal, and nothing is lost
// or read twice.
TEST_F(History, AJournalGrownLargeIsFoldedIn)
{
    HistoryEntryManager manager(Path());
    ASSERT_TRUE(manager.Store());
    const QByteArray empty = ReadAll(Path());
    int made = 0;
    while (ReadAll(Path()) == empty && made < 20000) {
        for (int i = 0; i < 500; ++i)
            Ended(manager, QString("record %1 with a name of some length, as files have").arg(made++), 1);
        ASSERT_TRUE(manager.CommitChanges());
        manager.WaitForFold();
    }
    EXPECT_NE(ReadAll(Path()), empty);
    EXPECT_FALSE(QFile::exists(manager.FoldingJournalPath()));
    EXPECT_LT(QFileInfo(manager.JournalPath()).size(), 1024 * 1024);
    Ended(manager, "after the fold", 1);
    ASSERT_TRUE(manager.CommitChanges());
    NextStart next(Path());
    EXPECT_EQ(next.manager->HistoryEntries.size(), made + 1);
    EXPECT_EQ(next.manager->DownloadBytes, made + 1);
    EXPECT_EQ(next.Names().last(), "after the fold");
    {
        HistoryEntryManager file(Path());
        QFile::rename(Path() + ".journal", Path() + ".journal.aside");
        file.Load();
        // The file alone holds every record up to the fold.
        EXPECT_GE(file.HistoryEntries.size(), 2000);
        qDeleteAll(file.HistoryEntries);
    }
    qDeleteAll(manager.HistoryEntries);
}

// A link planted at the journal's or the file's name, to a file outside the
// data folder: no append, store or fold writes through it (the file there
// keeps its bytes and its mode), and the history carries on in files of its
// own.
TEST_F(History, NoWriteGoesThroughALinkAtTheHistorysNames)
{
    for (const QString& suffix : {QString(".journal"), QString()}) {
        SCOPED_TRACE(suffix.toStdString());
        for (const QString& name : QDir(TestEnvironment::Root() + "/data").entryList({"History.dat*"}))
            QFile::remove(TestEnvironment::Root() + "/data/" + name);
        QTemporaryDir outside(TestEnvironment::Root() + "/outside-XXXXXX");
        const QString target = outside.path() + "/precious";
        ASSERT_TRUE(WriteAll(target, "the user's own words"));
        ASSERT_EQ(::chmod(QFile::encodeName(target).constData(), 0640), 0);
        HistoryEntryManager manager(Path());
        Ended(manager, "before", 1);
        ASSERT_TRUE(manager.Store());
        QFile::remove(Path() + suffix);
        ASSERT_TRUE(QFile::link(target, Path() + suffix));

        Ended(manager, "one", 2);
        // A journal that is a link is refused, the change kept for the next
        // write; the file's link is replaced by a file of its own.
        EXPECT_EQ(manager.CommitChanges(), suffix.isEmpty());
        Ended(manager, "two", 3);
        manager.CommitChangesInBackground([](bool) {});
        manager.FinishBackgroundCommits();
        ASSERT_TRUE(manager.Store());
        EXPECT_EQ(ReadAll(target), "the user's own words");
        struct stat status {};
        ASSERT_EQ(::stat(QFile::encodeName(target).constData(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0640u);
        EXPECT_FALSE(QFileInfo(Path()).isSymLink());
        EXPECT_FALSE(QFileInfo(Path() + ".journal").isSymLink());
        NextStart next(Path());
        EXPECT_EQ(next.Names(), (QStringList{"before", "one", "two"}));
        qDeleteAll(manager.HistoryEntries);
    }
}

namespace {

// A file that is not the journal's own, planted at the journal's name: an
// append is refused (the file keeps its bytes, read by `held`), the changes
// stay for the store, which writes them whole and frees the name, and the
// journal goes on in a file of its own.
void ExpectNoAppendThrough(const QString& path, const std::function<void(const QString& journal)>& plant,
                           const std::function<QByteArray()>& held)
{
    HistoryEntryManager manager(path);
    Ended(manager, "before", 1);
    ASSERT_TRUE(manager.Store());
    ASSERT_FALSE(QFile::exists(manager.JournalPath()));
    plant(manager.JournalPath());
    const QByteArray bytes = held();
    ASSERT_EQ(bytes.size(), 5000);

    Ended(manager, "one", 2);
    EXPECT_FALSE(manager.CommitChanges());
    Ended(manager, "two", 3);
    bool reported = true;
    manager.CommitChangesInBackground([&](bool written) { reported = written; });
    manager.FinishBackgroundCommits();
    EXPECT_FALSE(reported);
    EXPECT_EQ(held(), bytes);

    ASSERT_TRUE(manager.Store());
    EXPECT_EQ(held(), bytes);
    EXPECT_FALSE(QFile::exists(manager.JournalPath()));
    Ended(manager, "three", 4);
    EXPECT_TRUE(manager.CommitChanges());
    EXPECT_EQ(held(), bytes);
    struct stat status {};
    ASSERT_EQ(::stat(QFile::encodeName(manager.JournalPath()).constData(), &status), 0);
    EXPECT_EQ(status.st_nlink, 1u);
    EXPECT_EQ(status.st_uid, ::geteuid());
    NextStart next(path);
    EXPECT_EQ(next.Names(), (QStringList{"before", "one", "two", "three"}));
    qDeleteAll(manager.HistoryEntries);
}

}  // namespace

// The user's own file, linked at the journal's name (a data folder open to
// everyone lets anyone link there): it is neither written to nor cut.
TEST_F(History, NoAppendGoesThroughAHardLinkAtTheJournal)
{
    QTemporaryDir outside(TestEnvironment::Root() + "/outside-XXXXXX");
    const QString target = outside.path() + "/precious";
    ASSERT_TRUE(WriteAll(target, QByteArray(5000, 'p')));
    ExpectNoAppendThrough(
        Path(),
        [&](const QString& journal) {
            ASSERT_EQ(::link(QFile::encodeName(target).constData(), QFile::encodeName(journal).constData()), 0);
        },
        [&] { return ReadAll(target); });
}

// Another user's file at the journal's name, its only name: the records
// (who sent what to whom) never reach it.
TEST_F(History, NoAppendGoesToAnotherUsersFileAtTheJournal)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give a file to another user";
    // Held open as that user would: the file lives on whatever becomes of
    // its name, and he reads it there.
    QFile his;
    ExpectNoAppendThrough(
        Path(),
        [&](const QString& journal) {
            ASSERT_TRUE(WriteAll(journal, QByteArray(5000, 'o')));
            const uid_t user = TestEnvironment::OtherUserId();
            ASSERT_EQ(::chown(QFile::encodeName(journal).constData(), user, user), 0);
            his.setFileName(journal);
            ASSERT_TRUE(his.open(QIODevice::ReadOnly));
        },
        [&] {
            his.seek(0);
            return his.readAll();
        });
}

// The history names the user's contacts and files: a new file and a new
// journal are the user's alone, and a store keeps the mode the user gave the
// file.
TEST_F(History, TheFilesAreTheUsersAloneAndAStoreKeepsTheirMode)
{
    const auto modeOf = [](const QString& path) {
        struct stat status {};
        return ::stat(QFile::encodeName(path).constData(), &status) == 0 ? int(status.st_mode & 07777) : -1;
    };
    const mode_t was = ::umask(022);
    HistoryEntryManager manager(Path());
    ASSERT_TRUE(manager.Store());
    EXPECT_EQ(modeOf(Path()), 0600);
    Ended(manager, "one", 1);
    ASSERT_TRUE(manager.CommitChanges());
    EXPECT_EQ(modeOf(manager.JournalPath()), 0600);
    for (const int mode : {0600, 0640, 0644}) {
        ASSERT_EQ(::chmod(QFile::encodeName(Path()).constData(), mode_t(mode)), 0);
        Ended(manager, QString::number(mode), 1);
        ASSERT_TRUE(manager.Store());
        EXPECT_EQ(modeOf(Path()), mode);
    }
    ::umask(was);
    qDeleteAll(manager.HistoryEntries);
}

// A journal left by a crash, replayed over the file: a record takes the
// place of the first of its transfer's records in that direction (one of
// the other direction stays), a drop takes only the record it names, a new
// record goes last, and the two journals are read in their order.
TEST_F(History, AReplayPutsEachRecordInItsPlace)
{
    const QJsonArray start{2026, 1, 1, 0, 0, 0, 0};
    const auto entry = [](int i, const QString& name, const QString& transfer, int type, qint64 created) {
        QJsonObject e = HistoryEntryDescription(i, name, created);
        e["transfer"] = transfer;
        e["type"] = type;
        return e;
    };
    const QString a = QUuid::createUuid().toString();
    const QString d = QUuid::createUuid().toString();
    const QString e = QUuid::createUuid().toString();
    // "a" twice in one direction (no writer makes that; a reader keeps
    // one), once in the other.
    const QJsonArray entries{entry(0, "a", a, 1, 10), entry(1, "a up", a, 0, 11), entry(2, "d", d, 1, 12),
                             entry(3, "a again", a, 1, 13)};
    ASSERT_TRUE(WriteAll(Path(), GoldenBytes(QJsonObject{
                                     {"format", "history"}, {"start", start}, {"up", 0}, {"down", 0},
                                     {"entries", entries}})));
    const auto put = [&](const QJsonObject& record, int down) {
        return QJsonObject{{"kind", 1}, {"start", start}, {"up", 0}, {"down", down}, {"entry", record}};
    };
    const auto drop = [&](const QString& transfer, int type, qint64 created, int down) {
        return QJsonObject{{"kind", 2}, {"start", start},     {"up", 0},          {"down", down},
                           {"transfer", transfer}, {"type", type}, {"created", double(created)}};
    };
    const QJsonArray older{put(entry(4, "a new", a, 1, 20), 1), drop(d, 1, 99, 2), drop(d, 0, 12, 3),
                           put(entry(5, "e", e, 1, 21), 4)};
    const QJsonArray newer{drop(d, 1, 12, 5), put(entry(6, "e new", e, 1, 22), 6),
                           put(entry(7, "a up new", a, 0, 23), 7)};
    ASSERT_TRUE(WriteAll(Path() + ".journal.old",
                         GoldenBytes(QJsonObject{{"format", "history_journal"}, {"records", older}})));
    ASSERT_TRUE(WriteAll(Path() + ".journal",
                         GoldenBytes(QJsonObject{{"format", "history_journal"}, {"records", newer}})));
    NextStart next(Path());
    EXPECT_EQ(next.Names(), (QStringList{"a new", "a up new", "e new"}));
    EXPECT_EQ(next.manager->DownloadBytes, 7);
    // Cleared in the older journal: the newer one's records alone stay.
    const QJsonArray cleared{put(entry(8, "gone", e, 1, 30), 1),
                             QJsonObject{{"kind", 3}, {"start", start}, {"up", 0}, {"down", 0}}};
    ASSERT_TRUE(WriteAll(Path() + ".journal.old",
                         GoldenBytes(QJsonObject{{"format", "history_journal"}, {"records", cleared}})));
    NextStart after(Path());
    EXPECT_EQ(after.Names(), (QStringList{"e new", "a up new"}));
}

// A link planted where a damaged file or a folded journal is put aside,
// pointing to no file yet: the bytes set aside go to the data folder, never
// to a file made at the link's target.
TEST_F(History, NothingSetAsideGoesThroughALink)
{
    QTemporaryDir outside(TestEnvironment::Root() + "/outside-XXXXXX");
    const QString target = outside.path() + "/made";
    // Another header: the file is moved aside.
    HistoryEntryManager manager(Path());
    ASSERT_TRUE(manager.Store());
    QByteArray old = ReadAll(Path());
    old.replace(QByteArray("V\0003", 3), QByteArray("V\0002", 3));
    ASSERT_TRUE(WriteAll(Path(), old));
    ASSERT_TRUE(QFile::link(target, Path() + ".damaged"));
    HistoryEntryManager reader(Path());
    EXPECT_FALSE(reader.Load());
    EXPECT_FALSE(QFileInfo::exists(target));
    EXPECT_EQ(ReadAll(Path() + ".damaged"), old);
    // Bytes after the last record: the file is copied aside.
    QFile::remove(Path() + ".damaged");
    ASSERT_TRUE(reader.Store());
    ASSERT_TRUE(WriteAll(Path(), ReadAll(Path()) + "tail"));
    ASSERT_TRUE(QFile::link(target, Path() + ".damaged"));
    HistoryEntryManager again(Path());
    EXPECT_TRUE(again.Load());
    EXPECT_FALSE(QFileInfo::exists(target));
    EXPECT_TRUE(ReadAll(Path() + ".damaged").endsWith("tail"));
    // A journal grown large is set aside for its fold.
    for (const QString& name : QDir(TestEnvironment::Root() + "/data").entryList({"History.dat*"}))
        QFile::remove(TestEnvironment::Root() + "/data/" + name);
    HistoryEntryManager folding(Path());
    ASSERT_TRUE(folding.Store());
    ASSERT_TRUE(QFile::link(target, folding.FoldingJournalPath()));
    for (int i = 0; i < 4000 && QFileInfo(folding.FoldingJournalPath()).isSymLink(); i += 500) {
        for (int k = 0; k < 500; ++k)
            Ended(folding, QString("record %1 with a name of some length, as files have").arg(i + k), 1);
        ASSERT_TRUE(folding.CommitChanges());
        folding.WaitForFold();
    }
    EXPECT_FALSE(QFileInfo::exists(target));
    qDeleteAll(folding.HistoryEntries);
}

// The history file and its journal are symbolic links to another history
// (as anyone may put one in a data folder open to everyone: records of
// transfers the user never made), or the user's own with a second name.
// Neither is read as the user's history, and the other files keep their
// bytes; the next store gives the names files of the user's own.
TEST_F(History, NoHistoryIsReadThroughALinkOrASecondName)
{
    QTemporaryDir outside(TestEnvironment::Root() + "/outside-XXXXXX");
    ASSERT_TRUE(outside.isValid());
    const QString theirs = outside.path() + "/History.dat";
    {
        HistoryEntryManager other(theirs);
        Ended(other, "planted in the file", 1);
        ASSERT_TRUE(other.Store());
        Ended(other, "planted in the journal", 2);
        ASSERT_TRUE(other.CommitChanges());
        qDeleteAll(other.HistoryEntries);
    }
    ASSERT_TRUE(QFileInfo::exists(theirs + ".journal"));
    const QByteArray file = ReadAll(theirs);
    const QByteArray journal = ReadAll(theirs + ".journal");
    for (const OtherName& c : kOtherNames) {
        SCOPED_TRACE(c.name);
        for (const QString& name : QDir(TestEnvironment::Root() + "/data")
                                       .entryList({"History.dat*"}, QDir::Files | QDir::System | QDir::Hidden))
            QFile::remove(TestEnvironment::Root() + "/data/" + name);
        for (const QString& suffix : {QString(), QString(".journal")})
            ASSERT_EQ(c.plant(QFile::encodeName(theirs + suffix), QFile::encodeName(Path() + suffix)), 0);

        HistoryEntryManager manager(Path());
        manager.Load();
        QStringList names;
        for (const HistoryEntry* entry : manager.HistoryEntries)
            names << entry->TransferName;
        EXPECT_TRUE(names.isEmpty()) << names.join(", ").toStdString();
        Ended(manager, "own", 3);
        ASSERT_TRUE(manager.Store());
        EXPECT_EQ(ReadAll(theirs), file);
        EXPECT_EQ(ReadAll(theirs + ".journal"), journal);
        NextStart next(Path());
        EXPECT_EQ(next.Names(), QStringList{"own"});
        qDeleteAll(manager.HistoryEntries);
    }
}
