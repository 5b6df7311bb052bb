// Polling of a transfer slot against the fake library and the hand-moved
// clock: the grace period without a library id, the held changes, the
// slot's own status rules, stuck downloads and the reconnect statistic.
#include <gtest/gtest.h>

#include "cfake.h"
#include "nativemethods.h"
#include "modelkit.h"
#include "qtprinters.h"
#include "testclock.h"
#include "transferslot.h"

namespace {
// The recorded call texts contain this id in decimal, as in "SVSResetTransfer(41)", so a new value
// here means new expected strings below.
constexpr unsigned long kId = 41;
}

class SlotPolling : public ModelTest
{
};

TEST_F(SlotPolling, WithoutLibraryIdUnknownThenCorruptedOrPeerOffline)
{
    // A slot without a library id stays UNKNOWN through the grace period and then has to settle.
    // Of the four combinations just the published download may hope for its peer and becomes
    // PEER_OFFLINE; the other three end as CORRUPTED.
    struct Case {
        SV::TransferType type;
        bool published;
        SV::TransferStatus after;
    } cases[] = {{SV::Upload, false, SV::CORRUPTED},
                 {SV::Download, false, SV::CORRUPTED},
                 {SV::Download, true, SV::PEER_OFFLINE},
                 {SV::Upload, true, SV::CORRUPTED}};
    for (const Case& c : cases) {
        std::unique_ptr<TransferSlot> slot(NewSlot(c.type));
        // A case counts as published when ShareUID equals TransferUID.
        if (c.published)
            slot->ShareUID = slot->TransferUID;
        SlotDriver driver{slot.get()};
        driver.Run(5000);  // the poll at exactly 5000 ms still counts as the grace period
        EXPECT_EQ(slot->DisplayedStatus, SV::UNKNOWN) << c.type << c.published;
        // One millisecond more makes 5001 ms. Update is called directly because a step of the
        // driver would move the clock by a whole poll.
        TestClock::Advance(1);
        slot->Update(false);
        EXPECT_EQ(slot->DisplayedStatus, c.after) << c.type << c.published;
        EXPECT_EQ(slot->NativeStatus, c.after);
    }
}

// Each held change shows only once it has lasted more than 10000 ms since
// the last poll that did not hold it.
TEST_F(SlotPolling, HeldChangesShowAfterMoreThanTenSeconds)
{
    // The pairs depend on direction and on both statuses: a change is held for exactly this kind
    // of fall, for example NO_FREE_SLOTS to PENDING, while NO_FREE_SLOTS to PAUSED in the next
    // test is not.
    struct Case {
        SV::TransferType type;
        SV::TransferStatus from;
        SV::TransferStatus to;
    } cases[] = {{SV::Upload, SV::SENDING, SV::PEER_OFFLINE},
                 {SV::Download, SV::RECEIVING, SV::PEER_OFFLINE},
                 {SV::Download, SV::NO_FREE_SLOTS, SV::PENDING},
                 {SV::Download, SV::NO_FREE_SLOTS, SV::CONNECTED}};
    for (const Case& c : cases) {
        cfake::Reset();
        std::unique_ptr<TransferSlot> slot(NewSlot(c.type, kId));
        SlotDriver driver{slot.get()};
        cfake::SetTransferStatus(kId, c.from);
        driver.Run(1000);
        ASSERT_EQ(slot->DisplayedStatus, c.from);
        // Taken before the library's status changes, so it is the time of the last poll that still
        // saw the old status. The hold is measured from here, not from the first poll that sees
        // the new one.
        const qint64 lastUnheld = TestClock::Now();
        cfake::SetTransferStatus(kId, c.to);
        qint64 shownAt = 0;
        // A hundred polls of 250 ms cover 25 s. If the change does not show by then, shownAt stays
        // 0 and the difference below turns negative, which fails the test instead of looping on.
        for (int i = 0; i < 100 && shownAt == 0; ++i) {
            driver.Step();
            if (slot->DisplayedStatus != c.from)
                shownAt = TestClock::Now();
        }
        EXPECT_EQ(slot->DisplayedStatus, c.to) << c.from << "->" << c.to;
        EXPECT_GT(shownAt - lastUnheld, 10000) << c.from << "->" << c.to;
        // The allowance above 10000 is one poll: the poll at exactly 10000 ms still holds the
        // change, and the one at 10250 ms shows it.
        EXPECT_LE(shownAt - lastUnheld, 10250) << c.from << "->" << c.to;
    }
}

// A download waiting for a slot of its own is not held when it pauses.
TEST_F(SlotPolling, OtherChangesShowAtOnce)
{
    std::unique_ptr<TransferSlot> slot(NewSlot(SV::Download, kId));
    SlotDriver driver{slot.get()};
    cfake::SetTransferStatus(kId, SV::NO_FREE_SLOTS);
    driver.Step();
    cfake::SetTransferStatus(kId, SV::PAUSED);
    driver.Step();
    EXPECT_EQ(slot->DisplayedStatus, SV::PAUSED);
}

TEST_F(SlotPolling, SlotRulesOverTheLibraryStatus)
{
    // A peer state of -1 turns a waiting or failed transfer into PEER_OFFLINE but leaves SENDING
    // and COMPLETED alone, and 2 gives PAUSED_BY_PEER. SUSPENDED reads as PENDING while there are
    // free slots and keeps its own name when there are none.
    struct Case {
        SV::TransferStatus native;
        int peerState;
        bool freeSlots;
        SV::TransferStatus shown;
    } cases[] = {
        {SV::SUSPENDED, 0, true, SV::PENDING},          {SV::SUSPENDED, -1, true, SV::PEER_OFFLINE},
        {SV::SUSPENDED, 0, false, SV::SUSPENDED},       {SV::SENDING, -1, true, SV::SENDING},
        {SV::CONNECTING, 2, true, SV::PAUSED_BY_PEER},  {SV::COMPLETED, -1, true, SV::COMPLETED},
        {SV::FILE_READ_ERROR, -1, true, SV::PEER_OFFLINE},
    };
    for (const Case& c : cases) {
        cfake::Reset();
        std::unique_ptr<TransferSlot> slot(NewSlot(SV::Upload, kId));
        TransferSlot::HasFreeUploadSlots = c.freeSlots;
        TransferSlot::HasFreeDownloadSlots = !c.freeSlots;  // the other direction's flag is not asked
        slot->PeerState = c.peerState;
        cfake::SetTransferStatus(kId, c.native);
        SlotDriver{slot.get()}.Step();
        EXPECT_EQ(slot->DisplayedStatus, c.shown) << c.native << " peer " << c.peerState;
    }
    // The flags are static and keep the last case's values after its slot is gone, so they are put
    // back for the tests that follow.
    TransferSlot::HasFreeUploadSlots = TransferSlot::HasFreeDownloadSlots = true;
}

TEST_F(SlotPolling, DownloadGivenItsIdWithAReasonIsPausedAtOnce)
{
    std::unique_ptr<TransferSlot> slot(NewSlot(SV::Download));
    slot->PauseReason = SV::DiskFull;
    SlotDriver driver{slot.get()};
    driver.Step();
    // While the library knows no id for the transfer there is nothing to pause, so the stored
    // reason waits in the slot.
    EXPECT_EQ(CountCalls("SVSPauseDownload"), 0);
    cfake::SetDownloadId(NativeMethods::Bytes(slot->TransferUID), kId);
    // Cleared here so that the check below proves the poll itself set it.
    TransferSlot::ForceActivateTransfers = false;
    driver.Step();
    EXPECT_EQ(slot->NativeID, kId);
    // The poll that learns the id passes the stored reason on as the second argument; 4 is the
    // number of DiskFull. The poll after it must not send the pause again.
    EXPECT_EQ(cfake::CallsOf("SVSPauseDownload"), std::vector<std::string>{"SVSPauseDownload(41, 4)"});
    EXPECT_TRUE(TransferSlot::ForceActivateTransfers);
    driver.Step();
    EXPECT_EQ(CountCalls("SVSPauseDownload"), 1);
}

TEST_F(SlotPolling, CompletedUploadSendingAgainIsReset)
{
    std::unique_ptr<TransferSlot> slot(NewSlot(SV::Upload, kId));
    SlotDriver driver{slot.get()};
    cfake::SetTransferStatus(kId, SV::COMPLETED);
    driver.Step();
    // Being completed does not cause a reset. The call comes with the change from COMPLETED back
    // to SENDING.
    EXPECT_EQ(CountCalls("SVSResetTransfer"), 0);
    cfake::SetTransferStatus(kId, SV::SENDING);
    driver.Step();
    EXPECT_EQ(cfake::CallsOf("SVSResetTransfer"), std::vector<std::string>{"SVSResetTransfer(41)"});
}

TEST_F(SlotPolling, DisplayedRemovedIsFinal)
{
    std::unique_ptr<TransferSlot> slot(NewSlot(SV::Upload, kId));
    SlotDriver driver{slot.get()};
    cfake::SetTransferStatus(kId, SV::REMOVED);
    driver.Step();
    cfake::SetTransferStatus(kId, SV::SENDING);
    driver.Run(1000);
    EXPECT_EQ(slot->DisplayedStatus, SV::REMOVED);
}

// Connecting with the peer online for more than 20 s: reconnected, again
// at most every 20 s, and reported once.
TEST_F(SlotPolling, StuckDownloadReconnectsEveryTwentySecondsReportingOnce)
{
    std::unique_ptr<TransferSlot> slot(NewSlot(SV::Download, kId));
    SlotDriver driver{slot.get()};
    cfake::SetTransferStatus(kId, SV::CONNECTING);
    driver.Step();
    // The slot has just shown CONNECTING for the first time, so the 20 s run from this moment.
    const qint64 shown = TestClock::Now();
    slot->OnPeerOnline();
    ASSERT_EQ(slot->PeerState, 1);
    std::vector<qint64> reconnects;
    // The 280 polls cover 70 s. Reconnects fall due near 20.25, 40.5 and 60.75 s, and a fourth
    // would come at about 81 s, hence exactly three.
    for (int i = 0; i < 70000 / 250; ++i) {
        const size_t before = cfake::CallsOf("SVSReconnect").size();
        driver.Step();
        if (cfake::CallsOf("SVSReconnect").size() > before)
            reconnects.push_back(TestClock::Now());
    }
    ASSERT_EQ(reconnects.size(), 3u);
    EXPECT_GT(reconnects[0] - shown, 20000);
    EXPECT_LE(reconnects[0] - shown, 20250);
    for (size_t i = 1; i < reconnects.size(); ++i) {
        EXPECT_GT(reconnects[i] - reconnects[i - 1], 20000);
        EXPECT_LE(reconnects[i] - reconnects[i - 1], 20250);
    }
    EXPECT_EQ(cfake::CallsOf("SVSReconnect")[0], "SVSReconnect(41)");
    EXPECT_TRUE(slot->ReconnectReported);
    EXPECT_EQ(StatisticCount(261), 1);

    // A displayed status of 2 or more clears the mark.
    cfake::SetTransferStatus(kId, SV::RECEIVING);
    driver.Step();
    EXPECT_FALSE(slot->ReconnectReported);
}

TEST_F(SlotPolling, PeerOfflineOrUploadDoesNotCountAsStuck)
{
    for (SV::TransferType type : {SV::Upload, SV::Download}) {
        cfake::Reset();
        std::unique_ptr<TransferSlot> slot(NewSlot(type, kId));
        SlotDriver driver{slot.get()};
        cfake::SetTransferStatus(kId, SV::CONNECTING);
        driver.Step();
        // Each direction lacks one of the two conditions: the download has no online peer, and the
        // upload has one but is no download. Thirty seconds is well past the limit at which an
        // online download would reconnect.
        if (type == SV::Download)
            slot->PeerState = 0;
        else
            slot->OnPeerOnline();
        driver.Run(30000);
        EXPECT_EQ(CountCalls("SVSReconnect"), 0) << type;
    }
}

TEST_F(SlotPolling, FiveFallsFromConnectingToPendingReportOnceAndReconnect)
{
    std::unique_ptr<TransferSlot> slot(NewSlot(SV::Download, kId));
    SlotDriver driver{slot.get()};
    slot->OnPeerOnline();
    // One fall takes two polls, so all seven last 3.5 s. That is far below the 20 s limit for a
    // stuck download, so the reconnect seen here can come from the count alone. The fifth fall
    // reports and sets the count to 0; falls six and seven bring it to 2.
    for (int fall = 1; fall <= 7; ++fall) {
        cfake::SetTransferStatus(kId, SV::CONNECTING);
        driver.Step();
        cfake::SetTransferStatus(kId, SV::PENDING);
        driver.Step();
        if (fall == 4) {
            EXPECT_EQ(slot->ReconnectCount, 4);
            EXPECT_FALSE(slot->ReconnectReported);
            EXPECT_EQ(CountCalls("SVSReconnect"), 0);
        }
        if (fall == 5) {
            EXPECT_TRUE(slot->ReconnectReported);
            EXPECT_EQ(slot->ReconnectCount, 0);
            EXPECT_EQ(CountCalls("SVSReconnect"), 1);
        }
    }
    // The count starts again after the report; nothing is sent again.
    EXPECT_EQ(slot->ReconnectCount, 2);
    EXPECT_EQ(CountCalls("SVSReconnect"), 1);
    EXPECT_EQ(StatisticCount(261), 1);
}
