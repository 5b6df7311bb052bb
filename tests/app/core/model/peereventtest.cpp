// Peer transfer events: the text the application sends, the reading of
// received texts into slot handlers (uploads first, the transfer's own peer
// only), the handlers' effects and the peer status query.
#include <gtest/gtest.h>

#include "cfake.h"
#include "modelkit.h"
#include "qtprinters.h"
#include "nativemethods.h"
#include "serviceutils.h"
#include "tranafermanager.h"
#include "transferslot.h"
#include "transferslotmanager.h"

namespace {

const QUuid kTransfer("{0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d}");
const QUuid kEventPeer("{11111111-2222-4333-8444-555555555555}");

struct Pair {
    TransferSlot* upload;
    TransferSlot* download;
};

// An upload and a download of the same transfer id, both of one peer.
Pair Install(bool withUpload)
{
    auto make = [](SV::TransferType type) {
        TransferSlot* slot = NewSlot(type, 0, false);
        slot->TransferUID = kTransfer;
        slot->PeerUID = kEventPeer;
        slot->PauseReason = SV::DiskFull;
        slot->PeerState = 0;
        return slot;
    };
    Pair pair{withUpload ? make(SV::Upload) : nullptr, make(SV::Download)};
    if (pair.upload)
        TransferSlotManager::UploadsContainer()->TransferSlots = {pair.upload};
    else
        TransferSlotManager::UploadsContainer()->TransferSlots.clear();
    TransferSlotManager::DownloadsContainer()->TransferSlots = {pair.download};
    return pair;
}

void Uninstall(Pair pair)
{
    TransferSlotManager::UploadsContainer()->TransferSlots.clear();
    TransferSlotManager::DownloadsContainer()->TransferSlots.clear();
    delete pair.upload;
    delete pair.download;
}

}  // namespace

class PeerEvents : public ModelTest
{
};

TEST_F(PeerEvents, SendWritesTheEventAndTheLibraryEncodesIt)
{
    EXPECT_TRUE(TransferManager::SendTransferEvent(kEventPeer, kTransfer, 3, QString()));
    EXPECT_TRUE(TransferManager::SendTransferEvent(kEventPeer, kTransfer, 1, "-1"));
    cfake::SetResult("SVSSendUserMessage", 0);
    EXPECT_FALSE(TransferManager::SendTransferEvent(kEventPeer, kTransfer, 2, ""));
    const auto calls = cfake::CallsOf("SVSSendUserMessage");
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0], "SVSSendUserMessage(" + Hex(kEventPeer) + ", \"EVENT|1|{0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d}|3\")");
    EXPECT_EQ(calls[1], "SVSSendUserMessage(" + Hex(kEventPeer) + ", \"EVENT|1|{0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d}|1|-1\")");
}

TEST_F(PeerEvents, ReadingTable)
{
    const QString braced = kTransfer.toString();
    const QString bare = kTransfer.toString(QUuid::WithoutBraces);
    struct Case {
        QString text;
        QUuid from;
        bool withUpload;
        bool acts;
        std::function<void(const Pair&)> check;
    } cases[] = {
        // Pause without an argument passes 0, which clears an upload's reason.
        {"EVENT|1|" + braced + "|1", kEventPeer, true, true,
         [](const Pair& p) {
             EXPECT_EQ(p.upload->PeerState, 2);
             EXPECT_EQ(p.upload->PauseReason, SV::NoPauseReason);
             EXPECT_EQ(p.download->PeerState, 0);  // uploads are looked up first
         }},
        {"EVENT|1|" + braced + "|1|-1", kEventPeer, true, true,
         [](const Pair& p) {
             EXPECT_EQ(p.upload->PeerState, 2);
             EXPECT_EQ(p.upload->PauseReason, SV::DiskFull);
         }},
        {"EVENT|1|" + braced + "|1|2|ignored", kEventPeer, true, true,
         [](const Pair& p) { EXPECT_EQ(p.upload->PauseReason, SV::LowDiskSpace); }},
        // A reason outside the defined ones is a pause that keeps the slot's own.
        {"EVENT|1|" + braced + "|1|99", kEventPeer, true, true,
         [](const Pair& p) {
             EXPECT_EQ(p.upload->PeerState, 2);
             EXPECT_EQ(int(p.upload->PauseReason), int(SV::DiskFull));
         }},
        {"EVENT|1|" + braced + "|1|5", kEventPeer, true, true,
         [](const Pair& p) { EXPECT_EQ(int(p.upload->PauseReason), int(SV::DiskFull)); }},
        {"EVENT|1|" + braced + "|1|-2147483648", kEventPeer, true, true,
         [](const Pair& p) { EXPECT_EQ(int(p.upload->PauseReason), int(SV::DiskFull)); }},
        {"EVENT|1|" + bare + "|6", kEventPeer, true, true, [](const Pair& p) { EXPECT_EQ(p.upload->PeerState, -1); }},
        {"EVENT|1|" + braced + "|2", kEventPeer, false, true,
         [](const Pair& p) {
             EXPECT_EQ(p.download->PeerState, 1);
             EXPECT_EQ(p.download->PauseReason, SV::DiskFull);  // a download keeps its own reason
         }},
        // A cancel reaches a placeholder without a library id.
        {"EVENT|1|" + braced + "|3", kEventPeer, false, true,
         [](const Pair& p) { EXPECT_EQ(p.download->DisplayedStatus, SV::REMOVED); }},
        {"EVENT|1|" + braced + "|7", kEventPeer, false, true, [](const Pair& p) { EXPECT_EQ(p.download->PeerState, 1); }},
        {"EVENT|1|" + braced + "|12", kEventPeer, true, false, nullptr},
        {"EVENT|1|" + braced + "|9", kEventPeer, true, false, nullptr},
        {"EVENT|1|" + braced + "|0", kEventPeer, true, false, nullptr},
        {"EVENT|1|" + braced + "|x", kEventPeer, true, false, nullptr},
        {"EVENT|1|" + braced, kEventPeer, true, false, nullptr},
        {"EVENT|1|" + braced + " |1", kEventPeer, true, false, nullptr},  // parts are not trimmed
        {"EVENT|2|1|/tmp/x|a|b", kEventPeer, true, false, nullptr},
        {"EVENT|2|" + braced + "|1", kEventPeer, true, false, nullptr},
        {"EVENT|1|{00000000-0000-0000-0000-000000000001}|1", kEventPeer, true, false, nullptr},
        {"EVENT|1|not-an-id|1", kEventPeer, true, false, nullptr},
        // Only the transfer's own peer may act on it.
        {"EVENT|1|" + braced + "|3", QUuid::createUuid(), false, false, nullptr},
        // Whatever follows the first five characters of the first part.
        {"EVENTS|1|" + braced + "|1", kEventPeer, true, true, [](const Pair& p) { EXPECT_EQ(p.upload->PeerState, 2); }},
        {"CONTACT|1|" + braced + "|1", kEventPeer, true, false, nullptr},
    };
    for (const Case& c : cases) {
        const Pair pair = Install(c.withUpload);
        EXPECT_EQ(TransferManager::ProcessTransferEvent(c.from, c.text), c.acts) << qPrintable(c.text);
        if (c.check)
            c.check(pair);
        if (!c.acts) {
            for (TransferSlot* slot : {pair.upload, pair.download}) {
                if (slot == nullptr)
                    continue;
                EXPECT_EQ(slot->PeerState, 0) << qPrintable(c.text);
                EXPECT_EQ(slot->PauseReason, SV::DiskFull) << qPrintable(c.text);
                EXPECT_EQ(slot->DisplayedStatus, SV::UNKNOWN) << qPrintable(c.text);
            }
        }
        Uninstall(pair);
    }
}

TEST_F(PeerEvents, HandlerEffects)
{
    // A cancel leaves a slot with a library id to the library.
    std::unique_ptr<TransferSlot> slot(NewSlot(SV::Upload, 5));
    SlotDriver{slot.get()}.Step();
    slot->OnCanceledByPeer();
    EXPECT_NE(slot->DisplayedStatus, SV::REMOVED);
    EXPECT_EQ(slot->PeerState, 1);

    // No peer: nothing changes.
    std::unique_ptr<TransferSlot> anonymous(NewSlot(SV::Upload, 0, false));
    anonymous->OnPeerOffline();
    anonymous->OnPausedByPeer(SV::DiskFull);
    EXPECT_EQ(anonymous->PeerState, 0);
    EXPECT_EQ(anonymous->PauseReason, SV::NoPauseReason);

    // An online peer stays paused by an online event; other events clear
    // the reconnect mark, a reconnect event reports it for its direction.
    slot->PeerState = 2;
    slot->OnPeerOnline();
    EXPECT_EQ(slot->PeerState, 2);
    slot->OnResumedByPeer();
    EXPECT_EQ(slot->PeerState, 1);
    cfake::SetTransferStatus(5, SV::CONNECTING);
    SlotDriver{slot.get()}.Step();
    slot->OnReconnectByPeer();
    EXPECT_TRUE(slot->ReconnectReported);
    EXPECT_EQ(CountCalls("SVSReconnect"), 0);  // the peer's reconnect does not call the library
    EXPECT_EQ(StatisticCount(260), 1);
    slot->OnPeerNoSlots();
    EXPECT_FALSE(slot->ReconnectReported);
}

class PeerStatusQuery : public ModelTest
{
};

TEST_F(PeerStatusQuery, RequestAndOnlyTheLatestReplyCounts)
{
    std::unique_ptr<TransferSlot> slot(NewSlot(SV::Upload, 9));
    SlotDriver{slot.get()}.Step();
    m_Web->Reply("/transfers/status.php", 200, "9", 700);
    slot->SendPeerStatusRequest();
    ASSERT_TRUE(m_Web->WaitForRequests(1));
    m_Web->Reply("/transfers/status.php", 200, "5", 0);
    slot->SendPeerStatusRequest();
    ASSERT_TRUE(WaitUntil([] { return !cfake::CallsOf("SVSNotifyUploadStatus").empty(); }));
    WaitUntil([] { return false; }, 1200);
    EXPECT_EQ(cfake::CallsOf("SVSNotifyUploadStatus"), std::vector<std::string>{"SVSNotifyUploadStatus(9, 5)"});
    int queries = 0;
    for (const QString& line : m_Web->Requests()) {
        if (!line.contains("/transfers/status.php"))
            continue;
        ++queries;
        EXPECT_TRUE(line.contains(QString("/transfers/status.php?guid=%1&pi=%2")
                                      .arg(slot->PeerUID.toString(QUuid::WithoutBraces),
                                           slot->TransferUID.toString(QUuid::WithoutBraces))))
            << qPrintable(line);
    }
    EXPECT_EQ(queries, 2);
}

TEST_F(PeerStatusQuery, OnlyAKnownStatusOfAnOkReplyCounts)
{
    struct Case {
        int http;
        const char* body;
        bool counts;
    } cases[] = {{200, "16", true}, {200, "abc", false}, {500, "5", false}, {404, "9", false},
                 {200, "", false},   {200, "42", false},  {200, "-2", true}};
    for (const Case& c : cases) {
        cfake::Reset();
        std::unique_ptr<TransferSlot> slot(NewSlot(SV::Download, 9));
        SlotDriver{slot.get()}.Step();
        m_Web->ClearRequests();
        m_Web->Reply("/transfers/status.php", c.http, c.body);
        slot->SendPeerStatusRequest();
        ASSERT_TRUE(m_Web->WaitForRequests(1));
        WaitUntil([&] { return slot->PeerStatusReply.isNull(); });
        EXPECT_TRUE(slot->PeerStatusReply.isNull());
        EXPECT_EQ(CountCalls("SVSNotifyDownloadStatus"), c.counts ? 1 : 0) << c.http << " " << c.body;
    }
}

// Only a whole reply is an answer: the "1" of a "16" cut short is not passed
// on as status 1, and a server that never answers, or answers a byte at a
// time, lets the query go at its deadline.
TEST_F(PeerStatusQuery, OnlyAWholeReplyCounts)
{
    ServiceUtils::SetDeadlines(0, 500);
    for (bool silent : {false, true}) {
        SCOPED_TRACE(silent ? "silent" : "cut short");
        cfake::Reset();
        std::unique_ptr<TransferSlot> slot(NewSlot(SV::Download, 9));
        SlotDriver{slot.get()}.Step();
        m_Web->ClearRequests();
        if (silent)
            m_Web->Silent("/transfers/status.php");
        else
            m_Web->ReplyCutShort("/transfers/status.php", 200, "1", 2);
        slot->SendPeerStatusRequest();
        ASSERT_TRUE(m_Web->WaitForRequests(1));
        // Generous: the deadline on a loaded machine.
        EXPECT_TRUE(WaitUntil([&] { return slot->PeerStatusReply.isNull(); }, 15000));
        EXPECT_EQ(CountCalls("SVSNotifyDownloadStatus"), 0);
    }
}

TEST_F(PeerStatusQuery, NoQueryWithoutPeerOrForAFinalStatus)
{
    std::unique_ptr<TransferSlot> anonymous(NewSlot(SV::Upload, 9, false));
    anonymous->SendPeerStatusRequest();
    std::unique_ptr<TransferSlot> done(NewSlot(SV::Upload, 9));
    done->DisplayedStatus = SV::COMPLETED;
    done->SendPeerStatusRequest();
    EXPECT_TRUE(anonymous->PeerStatusReply.isNull());
    EXPECT_TRUE(done->PeerStatusReply.isNull());
}
