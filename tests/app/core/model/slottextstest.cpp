// The list texts of a transfer slot (progress, status, details, names) and
// its user actions against the fake library.
#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

#include "cfake.h"
#include "modelkit.h"
#include "qtprinters.h"
#include "nativemethods.h"
#include "settingsmanager.h"
#include "testclock.h"
#include "testenvironment.h"
#include "transferlink.h"
#include "transferslot.h"
#include "usercontact.h"

namespace {
// Appears in decimal in the expected call texts, such as "SVSPauseUpload(77)".
constexpr unsigned long kSlotId = 77;
// The ull suffix makes the product 64 bits wide, so that kGiB * 3, which is 3221225472, does not
// overflow an int.
constexpr unsigned long long kGiB = 1024ull * 1024 * 1024;
}  // namespace

class SlotTexts : public ModelTest
{
};

TEST_F(SlotTexts, ProgressOfEmptyAndBarelyStartedTransfers)
{
    // Progress is a percentage rounded to one decimal, and the text drops the decimals: 995 of
    // 1000 is 99.5 and reads "99%". An empty transfer counts as complete. One byte of a GiB would
    // round to 0.0 but is kept at 0.01, and 1999 of 2000 is 99.95 and rounds up to 100.0.
    struct Case {
        unsigned long long size;
        unsigned long long transferred;
        double progress;
        const char* text;
    } cases[] = {{0, 0, 100.0, "100%"},    {kGiB, 1, 0.01, "0%"},          {1000, 1, 0.1, "0%"},
                 {1000, 995, 99.5, "99%"}, {2000, 1999, 100.0, "100%"},     {kGiB * 3, kGiB, 33.3, "33%"}};
    for (const Case& c : cases) {
        cfake::Reset();
        std::unique_ptr<TransferSlot> slot(NewSlot(SV::Download, kSlotId));
        // Files stays empty, so the size is taken from the slot's own field, not from a sum over
        // its files.
        slot->FileCount = 2;
        slot->TransferSize = c.size;
        cfake::SetTransferStatus(kSlotId, SV::RECEIVING);
        cfake::SetTransferedSize(kSlotId, c.transferred);
        SlotDriver{slot.get()}.Step();
        EXPECT_DOUBLE_EQ(slot->Progress, c.progress) << c.size << "/" << c.transferred;
        EXPECT_EQ(slot->ProgressText, c.text);
    }
}

TEST_F(SlotTexts, StatusTextWithPauseReasonAndPendingApproval)
{
    // Takes the wording of a status from the same function as the application, so that cases which
    // repeat it do not break when a text is changed.
    const auto plain = [](SV::TransferStatus s) { return SV::TransferStatusToString(s, SV::Download); };
    // Without a pending approval the reason is added to PAUSED and to no other status here. With
    // one, CORRUPTED and REMOVED replace the whole text in capitals, running transfers read as
    // prefetching, and errors are named in brackets. DiskReason reads like DiskFull in the plain
    // text but adds nothing to the pending one. COMPLETED and CONNECTING add nothing either.
    struct Case {
        bool pending;
        SV::TransferStatus native;
        SV::PauseReasonState reason;
        QString text;
    } cases[] = {
        {false, SV::PAUSED, SV::DiskFull, "Paused(Disk Full)"},
        {false, SV::PAUSED, SV::DiskReason, "Paused(Disk Full)"},
        {false, SV::PAUSED, SV::LowDiskSpace, "Paused(Low Disk Space)"},
        {false, SV::PAUSED, SV::NoPauseReason, "Paused"},
        {false, SV::RECEIVING, SV::DiskFull, "Receiving"},
        {true, SV::CORRUPTED, SV::NoPauseReason, plain(SV::CORRUPTED).toUpper()},
        {true, SV::REMOVED, SV::NoPauseReason, plain(SV::REMOVED).toUpper()},
        {true, SV::RECEIVING, SV::NoPauseReason, "PENDING APPROVAL (Prefetching)"},
        {true, SV::SENDING, SV::NoPauseReason, "PENDING APPROVAL (Prefetching)"},
        {true, SV::PAUSED, SV::LowDiskSpace, "PENDING APPROVAL (Low Disk Space)"},
        {true, SV::PAUSED, SV::DiskFull, "PENDING APPROVAL (Disk Full)"},
        {true, SV::PAUSED, SV::DiskReason, "PENDING APPROVAL"},
        {true, SV::FILE_NOT_FOUND, SV::NoPauseReason, "PENDING APPROVAL (" + plain(SV::FILE_NOT_FOUND) + ")"},
        {true, SV::PEER_OFFLINE, SV::NoPauseReason, "PENDING APPROVAL (" + plain(SV::PEER_OFFLINE) + ")"},
        {true, SV::ERROR, SV::NoPauseReason, "PENDING APPROVAL (" + plain(SV::ERROR) + ")"},
        {true, SV::PAUSED_BY_PEER, SV::NoPauseReason, "PENDING APPROVAL (" + plain(SV::PAUSED_BY_PEER) + ")"},
        {true, SV::COMPLETED, SV::NoPauseReason, "PENDING APPROVAL"},
        {true, SV::CONNECTING, SV::NoPauseReason, "PENDING APPROVAL"},
    };
    for (const Case& c : cases) {
        cfake::Reset();
        std::unique_ptr<TransferSlot> slot(NewSlot(SV::Download, kSlotId));
        slot->PendingApproval = c.pending;
        cfake::SetTransferStatus(kSlotId, c.native);
        SlotDriver{slot.get()}.Step();
        // The reason is set after the id: Update would pause with it first.
        slot->PauseReason = c.reason;
        // The clock and the library's status have not moved since the step, so this second update
        // is there to build the text again from the reason just set.
        slot->Update(true);
        EXPECT_EQ(slot->StatusText, c.text) << c.native << " pending " << c.pending;
    }
}

TEST_F(SlotTexts, DetailsWithRateTimeLeftAndSizes)
{
    std::unique_ptr<TransferSlot> slot(NewSlot(SV::Download, kSlotId));
    slot->FileCount = 2;
    slot->TransferSize = 10000000;
    SlotDriver driver{slot.get()};
    cfake::SetTransferStatus(kSlotId, SV::RECEIVING);
    driver.Step();
    // With nothing received yet the text is the bare size.
    EXPECT_EQ(slot->DetailsText, SV::GetFileSizeFormated(10000000));
    cfake::SetTransferedSize(kSlotId, 1000000);
    driver.Step();
    // Bytes have arrived but no sample has ended, so there is no rate and therefore no time left
    // to show.
    EXPECT_EQ(slot->DetailsText,
              QString("Received %1 of %2").arg(SV::GetFileSizeFormated(1000000), SV::GetFileSizeFormated(10000000)));
    driver.Run(10000);
    // 1000000 bytes over the sample of 10 s.
    EXPECT_DOUBLE_EQ(slot->TransferRate, 100000.0);
    // 9000000 bytes remain, and at 100000 bytes a second they take 90 s.
    EXPECT_EQ(slot->DetailsText, QString("%1, received %2 of %3")
                                     .arg(SV::GetEstimatedTimeFormated(90), SV::GetFileSizeFormated(1000000),
                                          SV::GetFileSizeFormated(10000000)));

    // The library starting over restarts the sample instead of wrapping.
    cfake::SetTransferedSize(kSlotId, 500);
    driver.Step();
    // The counter fell from 1000000 to 500. The numbers are unsigned, so subtracting the old base
    // would give an enormous rate; the sample takes 500 as its new base instead.
    EXPECT_EQ(slot->RateBytes, 500u);
    driver.Run(10000);
    // No byte arrives after the restart, so the rate must come out near zero. The bounds leave
    // room for a small remainder and do not ask for an exact value.
    EXPECT_GE(slot->TransferRate, 0.0);
    EXPECT_LT(slot->TransferRate, 1.0);

    // More bytes than the package holds gives no negative time left.
    cfake::SetTransferedSize(kSlotId, 20000000);
    // 20000000 received of 10000000 would leave minus 10000000 to go, which has to show as a time
    // of 0. The run is one poll longer than a sample, so that a whole sample fits in after the
    // jump.
    driver.Run(10250);
    EXPECT_TRUE(slot->DetailsText.startsWith(SV::GetEstimatedTimeFormated(0) + ", received ")) << qPrintable(slot->DetailsText);
}

TEST_F(SlotTexts, UploadDetailsShowTheSizeOnceRemoved)
{
    std::unique_ptr<TransferSlot> slot(NewSlot(SV::Upload, kSlotId));
    slot->Files.append(new TransferSlotFile(QUuid::createUuid().toString(), "a.bin", 4000));
    cfake::SetTransferStatus(kSlotId, SV::REMOVED);
    cfake::SetTransferedSize(kSlotId, 1000);
    SlotDriver{slot.get()}.Step();
    // The library still reports 1000 bytes, yet a removed upload shows just its full size, with no
    // part of a whole and no time. The 4000 comes from the file list, as TransferSize is not set
    // here.
    EXPECT_EQ(slot->DetailsText, SV::GetFileSizeFormated(4000));
}

TEST_F(SlotTexts, ManyFilesGivePackedToolTipAndBoundedSummary)
{
    std::unique_ptr<TransferSlot> slot(NewSlot(SV::Upload, kSlotId));
    unsigned long long sum = 0;
    for (int i = 0; i < 150; ++i) {
        // The padded number makes every name 29 characters long without its folder, which keeps
        // the line and summary lengths below predictable. The folder part must not appear in
        // either text.
        const QString name = QString("folder/file-with-a-long-name-%1.dat").arg(i, 3, 10, QChar('0'));
        slot->Files.append(new TransferSlotFile(QUuid::createUuid().toString(), name, 1000 + i));
        sum += 1000 + i;
    }
    EXPECT_TRUE(SlotDriver{slot.get()}.Step());
    EXPECT_TRUE(slot->FileNamesToolTip.endsWith("\n\nTotal files count: 150"));
    // The file count follows after a blank line, so cutting there leaves just the packed lines of
    // names.
    const QString lines = slot->FileNamesToolTip.left(slot->FileNamesToolTip.indexOf("\n\n"));
    const QStringList split = lines.split('\n');
    // At most four names fit a line: 4 * 29 characters and three separators of 2 make 122, and a
    // fifth would pass the limit. Twenty-one lines can thus hold 84 of the 150 names, which is why
    // the last one has to end in dots.
    EXPECT_EQ(split.size(), 21);
    for (const QString& line : split)
        EXPECT_LE(line.length(), 127 + 2);
    EXPECT_TRUE(split.last().endsWith("..."));
    EXPECT_TRUE(split.first().startsWith("file-with-a-long-name-000.dat, file-with-a-long-name-001.dat"));
    EXPECT_LE(slot->TransferName.length(), 511);
    // The lower bound shows that the summary is filled and not cut off early. Sixteen names with
    // separators take 494 characters and a seventeenth would make 525, so the result has to lie
    // between 471 and 511.
    EXPECT_GT(slot->TransferName.length(), 511 - 40);
    EXPECT_TRUE(slot->TransferName.startsWith("file-with-a-long-name-000.dat, "));
    // The size was not set by the test: the poll adds it up from the files, here 150 * 1000 +
    // 11175 = 161175.
    EXPECT_EQ(slot->TransferSize, sum);

    // Twenty files: one a line, no count.
    std::unique_ptr<TransferSlot> few(NewSlot(SV::Upload));
    for (int i = 0; i < 20; ++i)
        few->Files.append(new TransferSlotFile(QUuid::createUuid().toString(), QString("f%1").arg(i), 1));
    SlotDriver{few.get()}.Step();
    EXPECT_EQ(few->FileNamesToolTip.split('\n').size(), 20);
    // Two names are spelled out in quotes and the other 18 are counted.
    EXPECT_EQ(few->GetFormatedFileNamesString(), "\"f0\", \"f1\" and 18 other files");
}

TEST_F(SlotTexts, DownloadFilledFromALinkBeforeItsFilesAreKnown)
{
    // A download made from a link knows how many files to expect but keeps Files empty. The count
    // of 5, the size of 5 * 10 bytes and a name built from the first three files stand in for the
    // list.
    TransferLink link(QUuid::createUuid(), "Bob", "bob@example.org", "Subject", "Hello");
    for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt", "e.txt"})
        link.AddFile(QUuid::createUuid(), QString("/x/") + name, name, 10);
    TransferSlot slot(&link, SV::Download, SV::NoPauseReason, true);
    EXPECT_EQ(slot.FileCount, 5);
    EXPECT_EQ(slot.TransferName, "a.txt, b.txt, c.txt");
    EXPECT_TRUE(slot.Files.isEmpty());
    EXPECT_EQ(slot.TransferSize, 50u);
    // Several files have no common type, so there is neither an icon nor a data type. The single
    // file further down gets both from its name.
    EXPECT_TRUE(slot.FilePixmap.isNull());
    EXPECT_EQ(slot.TransferDataType, "");
    EXPECT_EQ(slot.TransferUID, link.PackageGUID);
    EXPECT_EQ(slot.Message, "Hello");
    // A new slot exists in memory alone; being dirty is what makes the next commit of its
    // container write it.
    EXPECT_TRUE(slot.Dirty);
    EXPECT_TRUE(QDir(SettingsManager::IncomingFolder()).exists());

    TransferLink one(QUuid::createUuid(), "Bob", "bob@example.org", "Subject", "");
    one.AddFile(QUuid::createUuid(), "/x/photo.png", "photo.png", 10);
    TransferSlot single(&one, SV::Download, SV::NoPauseReason, false);
    EXPECT_FALSE(single.FilePixmap.isNull());
    EXPECT_EQ(single.TransferDataType, "png");
}

class SlotActions : public ModelTest
{
};

TEST_F(SlotActions, ActionsStayDisabledForTwoSecondsAfterPauseOrResume)
{
    std::unique_ptr<TransferSlot> slot(NewSlot(SV::Upload, kSlotId));
    SlotDriver driver{slot.get()};
    cfake::SetTransferStatus(kSlotId, SV::SENDING);
    driver.Step();
    EXPECT_TRUE(slot->ActionsEnabled);
    // Both actions run on the same slot, so Resume is tested right after the wait started by Pause
    // has ended. The list needs the two methods to keep the same signature.
    for (auto action : {&TransferSlot::Pause, &TransferSlot::Resume}) {
        (slot.get()->*action)();
        const qint64 at = TestClock::Now();
        // The loop makes eight polls, at 250 up to 2000 ms after the click, and the one at exactly
        // 2000 ms still finds the actions disabled. The ninth, at 2250 ms, gives them back.
        while (TestClock::Now() - at < 2000) {
            driver.Step();
            EXPECT_FALSE(slot->ActionsEnabled) << TestClock::Now() - at;
        }
        driver.Step();
        EXPECT_TRUE(slot->ActionsEnabled);
    }
}

// The pause of the actions is a wait: the system's time set back an hour or
// ahead a day right after the click neither holds them for the hour nor
// gives them back at once.
TEST_F(SlotActions, ActionPauseIsTheSameWhenTheClockIsSet)
{
    for (const qint64 jump : {-3600LL * 1000, 24LL * 3600 * 1000}) {
        std::unique_ptr<TransferSlot> slot(NewSlot(SV::Upload, kSlotId));
        SlotDriver driver{slot.get()};
        cfake::SetTransferStatus(kSlotId, SV::SENDING);
        driver.Step();
        slot->Pause();
        // Jump sets the clock to another time, where a step lets time pass. It comes after the
        // click, so a wait measured against the time of day would be an hour too long for the
        // first value and over at once for the second.
        TestClock::Jump(TestClock::Now() + jump);
        int steps = 0;
        do {
            driver.Step();
            ++steps;
        } while (steps < 100 && !slot->ActionsEnabled);
        // One poll every 250 ms: back after the two seconds, at the first poll past them.
        EXPECT_EQ(steps, 9) << jump;
    }
}

TEST_F(SlotActions, PauseOnFinalOrPausedStatus)
{
    std::unique_ptr<TransferSlot> slot(NewSlot(SV::Download, kSlotId));
    SlotDriver driver{slot.get()};
    cfake::SetTransferStatus(kSlotId, SV::PAUSED);
    driver.Step();
    slot->PauseReason = SV::DiskFull;
    // An already paused slot refuses the pause and keeps the reason it was paused for.
    EXPECT_FALSE(slot->Pause());
    EXPECT_EQ(slot->PauseReason, SV::DiskFull);
    cfake::SetTransferStatus(kSlotId, SV::REMOVED);
    driver.Step();
    // A removed slot refuses it as well, but here the reason is dropped, since there is nothing
    // left to resume.
    EXPECT_FALSE(slot->Pause());
    EXPECT_EQ(slot->PauseReason, SV::NoPauseReason);
    EXPECT_EQ(CountCalls("SVSPause"), 0);
}

TEST_F(SlotActions, CallsThatReachTheLibrarySetForceActivate)
{
    // The 2 in the download's pause is the slot's own reason, LowDiskSpace, set before the action
    // runs; the upload's call carries no reason. Finish on a transfer that is still connecting
    // makes the same call as Cancel.
    struct Case {
        SV::TransferType type;
        std::function<bool(TransferSlot*)> action;
        const char* call;
    } cases[] = {
        {SV::Download, [](TransferSlot* s) { return s->Pause(); }, "SVSPauseDownload(77, 2)"},
        {SV::Upload, [](TransferSlot* s) { return s->Pause(); }, "SVSPauseUpload(77)"},
        {SV::Download, [](TransferSlot* s) { return s->Resume(); }, "SVSResumeDownload(77)"},
        {SV::Upload, [](TransferSlot* s) { return s->Resume(); }, "SVSResumeUpload(77)"},
        {SV::Download, [](TransferSlot* s) { return s->Cancel(); }, "SVSCancelDownload(77)"},
        {SV::Upload, [](TransferSlot* s) { return s->Cancel(); }, "SVSCancelUpload(77)"},
        {SV::Download, [](TransferSlot* s) { return s->Finish(); }, "SVSCancelDownload(77)"},
        {SV::Upload, [](TransferSlot* s) { return s->Finish(); }, "SVSCancelUpload(77)"},
    };
    for (const Case& c : cases) {
        cfake::Reset();
        std::unique_ptr<TransferSlot> slot(NewSlot(c.type, kSlotId));
        cfake::SetTransferStatus(kSlotId, SV::CONNECTING);
        SlotDriver{slot.get()}.Step();
        slot->PauseReason = SV::LowDiskSpace;
        // The poll above talks to the library too. Clearing its calls lets the comparison demand
        // that the action makes this one call and no other.
        cfake::ClearCalls();
        TransferSlot::ForceActivateTransfers = false;
        EXPECT_TRUE(c.action(slot.get())) << c.call;
        EXPECT_EQ(cfake::Calls(), std::vector<std::string>{c.call});
        EXPECT_TRUE(TransferSlot::ForceActivateTransfers) << c.call;
    }
    // Without a library id nothing is asked and nothing is forced.
    std::unique_ptr<TransferSlot> slot(NewSlot(SV::Download));
    // The last case left the flag true, so without this line the check at the end would fail
    // whatever the three calls do.
    TransferSlot::ForceActivateTransfers = false;
    EXPECT_FALSE(slot->Pause());
    EXPECT_FALSE(slot->Resume());
    EXPECT_FALSE(slot->Relocate());
    EXPECT_FALSE(TransferSlot::ForceActivateTransfers);
}

TEST_F(SlotActions, CancelOfACompletedSlotSendsNoStatisticButCancels)
{
    std::unique_ptr<TransferSlot> slot(NewSlot(SV::Upload, kSlotId));
    cfake::SetTransferStatus(kSlotId, SV::COMPLETED);
    SlotDriver{slot.get()}.Step();
    EXPECT_TRUE(slot->Cancel());
    EXPECT_EQ(cfake::CallsOf("SVSCancelUpload"), std::vector<std::string>{"SVSCancelUpload(77)"});
    // Cancel changes the displayed status itself; no poll runs between the call and this check.
    EXPECT_EQ(slot->DisplayedStatus, SV::REMOVED);
    EXPECT_EQ(StatisticCount(SV::REMOVED), 1);  // the change of status itself
    EXPECT_EQ(StatisticCount(258, 300), 0);

    std::unique_ptr<TransferSlot> running(NewSlot(SV::Download));
    // The contrast to the completed slot: this one was still open, so its cancellation is counted
    // as statistic 259. The result is false because there is no library id to cancel, yet the slot
    // is shown as removed all the same.
    EXPECT_FALSE(running->Cancel());
    EXPECT_EQ(running->DisplayedStatus, SV::REMOVED);
    EXPECT_EQ(StatisticCount(259), 1);
}

TEST_F(SlotActions, FinishWithoutIdDropsThePendingMessageAndThePartialData)
{
    SettingsManager::SetDownloadFolder(TestEnvironment::Root() + "/dl");
    // The incoming folder has to exist before the test can write the partial files into it.
    QDir().mkpath(SettingsManager::IncomingFolder());
    for (SV::TransferStatus shown : {SV::REMOVED, SV::COMPLETED}) {
        cfake::Reset();
        std::unique_ptr<TransferSlot> slot(NewSlot(SV::Download));
        QStringList partial;
        for (int i = 0; i < 2; ++i) {
            auto* file = new TransferSlotFile(QUuid::createUuid().toString(), QString("f%1").arg(i), 5);
            slot->Files.append(file);
            partial.append(file->GetIncomingFilePath());
            ASSERT_TRUE(WriteAll(partial.last(), "12345"));
        }
        // A partial file is named by the file's id without braces, unlike the slot files, whose
        // names keep them.
        EXPECT_EQ(partial[0], SettingsManager::IncomingFolder() + "/" +
                                  slot->Files[0]->FileGUID.toString(QUuid::WithoutBraces) + ".dat");
        // Set by hand and not through a poll, so the call list below holds nothing but what Finish
        // does.
        slot->DisplayedStatus = shown;
        TransferSlot::ForceActivateTransfers = false;
        EXPECT_FALSE(slot->Finish());
        EXPECT_EQ(cfake::Calls(), std::vector<std::string>{"SVSRemovePendingMessage(" + Hex(slot->TransferUID) + ")"});
        EXPECT_FALSE(TransferSlot::ForceActivateTransfers);
        // The partial data goes with a removed download and stays with a completed one. The
        // pending message is dropped in both cases.
        for (const QString& path : partial)
            EXPECT_EQ(QFile::exists(path), shown == SV::COMPLETED) << shown;
    }
}

TEST_F(SlotTexts, UploadFilledFromALinkListsItsFiles)
{
    TransferLink link(QUuid::createUuid(), "Bob", "bob@example.org", "Subject", "");
    link.ShareFolder = "/home/ann/Docs/";
    const QUuid file = QUuid::createUuid();
    link.AddFile(file, "/home/ann/Docs/sub/plan.pdf", "sub/plan.pdf", 1234);
    // Unlike a download, an upload takes the link's files over at once, with ids and sizes.
    TransferSlot slot(&link, SV::Upload, SV::NoPauseReason, false);
    EXPECT_EQ(slot.PeerUID, link.ToUserUID);
    EXPECT_EQ(slot.PeerName, "Bob");
    EXPECT_EQ(slot.Folder, "/home/ann/Docs/");
    ASSERT_EQ(slot.Files.size(), 1);
    EXPECT_EQ(slot.Files[0]->FileGUID, file);
    EXPECT_EQ(slot.Files[0]->FileName, "sub/plan.pdf");
    EXPECT_EQ(slot.Files[0]->FileSize, 1234u);
    // Folder followed by the name gives the icon and the type.
    EXPECT_EQ(slot.TransferDataType, "pdf");
    EXPECT_FALSE(slot.FilePixmap.isNull());
    // The quoted name leaves out the "sub/" that FileName keeps.
    EXPECT_EQ(slot.GetFormatedFileNamesString(), "\"plan.pdf\"");
    // Making the slot does not ask the library for anything visible here: there is no id and no
    // status until it is polled.
    EXPECT_EQ(slot.NativeID, 0u);
    EXPECT_EQ(slot.DisplayedStatus, SV::UNKNOWN);
}

TEST_F(SlotTexts, ContactInfoMatchesByIdOrByAddressOfAnUnknownPeer)
{
    UserContact contact(QUuid::createUuid(), "Carol", "Carol@Example.org", 2);
    std::unique_ptr<TransferSlot> unknown(NewSlot(SV::Download, 0, false));
    // Differs from the contact's address in upper and lower case alone, and must still match. The
    // slot then takes over the contact's id, name and spelling of the address.
    unknown->PeerAddress = "carol@example.ORG";
    EXPECT_TRUE(unknown->UpdateContactInfo(&contact));
    EXPECT_EQ(unknown->PeerUID, contact.UID);
    EXPECT_EQ(unknown->PeerName, "Carol");
    EXPECT_EQ(unknown->PeerAddress, "Carol@Example.org");

    // This slot has a peer of its own, so an equal address is not enough: the ids differ, and the
    // slot keeps its name.
    std::unique_ptr<TransferSlot> other(NewSlot(SV::Download));
    other->PeerAddress = "carol@example.org";
    EXPECT_FALSE(other->UpdateContactInfo(&contact));
    EXPECT_EQ(other->PeerName, "Ann");
}
