// The end of a transfer with a long history, against the recording fake of
// the library: its record is on disk before its slot goes, yet History.dat
// is not written again; the next start reads the record once.
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <memory>

#include "historyentry.h"
#include "historyentrymanager.h"
#include "mainwindowkit.h"
#include "testclock.h"
#include "transferslot.h"
#include "transferslotmanager.h"

using EndsWithALongHistory = MainWindowTest;

namespace
{
// The records of the transfer the next start reads from the files as they
// are now, loaded from a copy so that the files under test stay as they are.
int RecordsANextStartReads(const QUuid& transfer, int status)
{
    const QString path = HistoryEntryManager::Container()->FilePath;
    QTemporaryDir copy(TestEnvironment::Root() + "/next-XXXXXX");
    for (const QString& suffix : {QString(), QString(".journal"), QString(".journal.old")})
        if (QFileInfo::exists(path + suffix))
            QFile::copy(path + suffix, copy.path() + "/History.dat" + suffix);
    HistoryEntryManager next(copy.path() + "/History.dat");
    next.Load();
    int records = 0;
    for (const HistoryEntry* record : next.HistoryEntries)
        records += record->TransferUID == transfer && record->Status == status;
    qDeleteAll(next.HistoryEntries);
    return records;
}
}  // namespace

TEST_F(EndsWithALongHistory, AnEndWritesItsRecordWithoutWritingTheWholeHistory)
{
    Window();
    HistoryEntryManager* history = HistoryEntryManager::Container();
    history->DeleteAll();
    for (int i = 0; i < 3000; ++i) {
        std::unique_ptr<TransferSlot> slot(NewSlot(i % 2 == 0 ? SV::Upload : SV::Download));
        slot->TransferName = QString("an earlier package %1").arg(i);
        slot->DisplayedStatus = SV::COMPLETED;
        history->AddHistoryEntry(new HistoryEntry(slot.get()));
    }
    ASSERT_TRUE(history->Store());
    const QByteArray whole = ReadAll(history->FilePath);

    unsigned long id = 700;
    for (const EndCase& c : kEnds) {
        SCOPED_TRACE(c.Name);
        TestClock::Advance(1000);
        TransferSlot* slot = AddEndingSlot(c, ++id);
        const QUuid uid = slot->TransferUID;
        ASSERT_TRUE(PassUntil([&] {
            return TransferSlotManager::DownloadsContainer()->TransferSlots.isEmpty() &&
                   TransferSlotManager::UploadsContainer()->TransferSlots.isEmpty();
        }));
        // The slot is gone: the record is on disk, and the whole file was
        // not written for it.
        EXPECT_EQ(RecordsANextStartReads(uid, c.Recorded), 1);
        EXPECT_TRUE(ReadAll(history->FilePath) == whole);
        EXPECT_LT(QFileInfo(history->JournalPath()).size(), whole.size() / 20);
    }
}
