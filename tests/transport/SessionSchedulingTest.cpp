// When download sessions ask the message service for their peer, with the
// times shortened; the session tables; the links between sessions and
// transfer objects.

#include <gtest/gtest.h>

#include "RecordingCallbacks.h"
#include "TransportHarness.h"

namespace {

using namespace transporttest;

const TransportUID kScheduledPeer = uidOf(0x40);
const TransportUID kScheduledPackage = uidOf(0x80);
// Must not be 0, because InitiateConnect treats address 0 as a peer that is offline.
const TransportPeerAddress kScheduledPeerAddress = 77;
const sti::CFullIPAddress kServer(0x7F000001u, 9);

// The values lie far enough apart for a measured gap to show which of them was used: 200 between
// requests, 1000 for the back-off, 1500 for the re-ask. The bounds in the tests are derived from
// these numbers, so changing one here means changing them too.
STransportTimings shortTimings() {
  STransportTimings t;
  t.firstAttemptMs = 50;
  t.requestIntervalMs = 200;
  t.seriesBackoffMs = 1000;
  t.addressReaskMs = 1500;
  t.minimumDelayMs = 100;
  return t;
}

// Runs real session tables against a recording message service and a starter that supplies the
// data connections. The sessions hold pointers to both, and to the download once it is added, so
// they have to be gone before those members are.
class Scheduling : public ::testing::Test {
 protected:
  void SetUp() override { sessions.reset(new CTransportSessions(&service, &starter, shortTimings())); }
  // The sessions are destroyed while the service, the starter and the download still exist; the
  // dispatcher then gets one more turn without them.
  void TearDown() override {
    sessions.reset();
    sti::Dispatcher()->HandleEvents(0);
  }
  CDownloadsManager& downloads() { return sessions->Downloads(); }
  // Looked up anew on each call, so a test does not hold a session pointer across a step that may
  // end the session.
  CDownloadSessionInfo* session() { return downloads().FindByFile(kScheduledPackage); }
  // n is the total since the test began, not a number of further calls. To wait for one more, a
  // test passes the earlier count plus one.
  bool waitCalls(size_t n, int timeoutMs) {
    return turnUntil([&] { return service.calls.size() >= n; }, timeoutMs);
  }
  // Adds the download and waits for its first address request.
  void addAndAsk() {
    // Taken before the download is added, so the measured delay cannot come out shorter than the
    // timer's real one.
    added = Clock::now();
    ASSERT_EQ(sessions->AddDownload(kScheduledPeer, kScheduledPackage, &download), eSuccess);
    EXPECT_EQ(session()->GetState(), eSessionWaiting);
    ASSERT_TRUE(waitCalls(1, 1000));
    ASSERT_EQ(service.calls[0].kind, "user");
  }

  RecordingService service;
  StreamPairStarter starter;
  std::unique_ptr<CTransportSessions> sessions;
  RecordingDownload download;
  Clock::time_point added;
};

TEST_F(Scheduling, AddressIsAskedSoonAfterAddingAndAgainAfterTheReaskTime) {
  addAndAsk();
  long long first = millisBetween(added, service.calls[0].at);
  // Timers never fire early, and a loaded machine may fire them late: each
  // upper bound here only keeps a time apart from the next one that a wrong
  // schedule would give (the back-off, the re-ask time).
  EXPECT_GE(first, 45);
  // The first attempt is due after 50 ms. The limit of 900 stays under the 1000 of the back-off.
  EXPECT_LT(first, 900);
  EXPECT_EQ(service.calls[0].peer, kScheduledPeer);
  EXPECT_EQ(service.calls[0].file, kScheduledPackage);
  ASSERT_TRUE(waitCalls(2, 3000));
  EXPECT_EQ(service.calls[1].kind, "user");
  long long gap = millisBetween(service.calls[0].at, service.calls[1].at);
  // The re-ask is due after 1500 ms: 1450 rules out the 1000 of the back-off, and 2400 stays under
  // the 2500 that both added together would give.
  EXPECT_GE(gap, 1450);
  EXPECT_LT(gap, 2400);
}

// An address request the client could not send (not signed in) gets no
// answer: it is asked again after the series back-off, not after the
// re-ask time (ten minutes here).
TEST_F(Scheduling, UnsentAddressRequestIsAskedAgainAfterTheBackOff) {
  STransportTimings timings = shortTimings();
  timings.addressReaskMs = 600000;
  // Timings are handed over at construction, so the sessions are replaced as a whole, before any
  // download has been added to them.
  sessions.reset(new CTransportSessions(&service, &starter, timings));
  // Set before the download is added, so that it is the first request that gets refused. A refused
  // request is still recorded, which is why addAndAsk sees it.
  service.refuseUserRequests = 1;
  addAndAsk();
  // The limit is generous for a loaded machine, yet far below the 600000 ms re-ask time, so a call
  // within it cannot come from the re-ask.
  ASSERT_TRUE(waitCalls(2, 30000));
  EXPECT_EQ(service.calls[1].kind, "user");
  EXPECT_EQ(service.calls[1].file, kScheduledPackage);
  EXPECT_GE(millisBetween(service.calls[0].at, service.calls[1].at), 900);
  EXPECT_EQ(session()->GetState(), eSessionWaiting);
}

TEST_F(Scheduling, ThreeConnectionRequestsApartThenTheSeriesBackOff) {
  addAndAsk();
  ASSERT_EQ(sessions->InitiateConnect(kScheduledPeer, kScheduledPackage, kScheduledPeerAddress), eSuccess);
  EXPECT_EQ(session()->GetState(), eSessionRequested);
  ASSERT_TRUE(waitCalls(5, 3000));
  for (size_t i = 1; i <= 3; ++i) {
    EXPECT_EQ(service.calls[i].kind, "connect");
    EXPECT_EQ(service.calls[i].address, kScheduledPeerAddress);
    // The context is the session's event ID. The replies and OnInitiateDownload hand it back to
    // find the session again.
    EXPECT_EQ(service.calls[i].context, static_cast<unsigned int>(session()->GetEventID()));
  }
  // Compares requests 1 with 2 and 2 with 3. The step from 3 to 4 leads to an address request and
  // has its own bounds below.
  for (size_t i = 1; i < 3; ++i) {
    EXPECT_GE(millisBetween(service.calls[i].at, service.calls[i + 1].at), 190);
    EXPECT_LT(millisBetween(service.calls[i].at, service.calls[i + 1].at), 700);
  }
  // The series ends 200 ms after the third request; the address is asked
  // again 1000 ms after the last address request, and at least 100 ms after
  // the series' end, not a back-off after it.
  EXPECT_EQ(service.calls[4].kind, "user");
  EXPECT_GE(millisBetween(service.calls[0].at, service.calls[4].at), 980);
  EXPECT_GE(millisBetween(service.calls[3].at, service.calls[4].at), 290);
  // If the series starts right after the address request at 0, connection requests go out at about
  // 0, 200 and 400, the series ends at 600 and the address is asked at 1000. A back-off counted
  // from the series' end would give 1600, which this limit excludes.
  EXPECT_LT(millisBetween(service.calls[0].at, service.calls[4].at), 1450);
  // Three requests make a single eSessionRequested entry: repeating a request within the series
  // reports no new state.
  EXPECT_EQ(download.states, (std::vector<int>{eSessionWaiting, eSessionRequested, eSessionWaiting}));
}

TEST_F(Scheduling, UserOfflineReplyEndsTheSeriesAtTheNextTimeout) {
  addAndAsk();
  sessions->InitiateConnect(kScheduledPeer, kScheduledPackage, kScheduledPeerAddress);
  // InitiateConnect sends its first request before it returns, so the last recorded call is
  // already the connection request with this session's context.
  unsigned int context = service.calls.back().context;
  EXPECT_EQ(sessions->OnConnectionRequestReply(context, 0, eConnectionReqUserOffline), eSuccess);
  EXPECT_EQ(download.requestReplies, std::vector<int>{eConnectionReqUserOffline});
  ASSERT_TRUE(turnUntil([&] { return session()->GetState() == eSessionWaiting; }, 1000));
  // The second request would have been due 200 ms after the first. The offline reply suppresses
  // it, and the session goes back to waiting instead.
  EXPECT_EQ(service.count("connect"), 1u);
  // A context that belongs to no session is turned away with eNotFound.
  EXPECT_EQ(sessions->OnConnectionRequestReply(context + 1000, 0, eConnectionReqAccepted), eNotFound);
}

TEST_F(Scheduling, OfflinePeerAddressKeepsTheSessionWaiting) {
  addAndAsk();
  // Address 0 is still a successful call: the download hears that the user is offline, and no
  // connection request goes out.
  EXPECT_EQ(sessions->InitiateConnect(kScheduledPeer, kScheduledPackage, 0), eSuccess);
  EXPECT_EQ(download.requestReplies, std::vector<int>{eConnectionReqUserOffline});
  EXPECT_EQ(session()->GetState(), eSessionWaiting);
  EXPECT_EQ(sessions->InitiateConnect(kScheduledPeer, uidOf(1), kScheduledPeerAddress), eNotFound);
  EXPECT_EQ(service.count("connect"), 0u);
}

TEST_F(Scheduling, InitiateFromAnotherPeerIsRefusedAndTheTimerStays) {
  addAndAsk();
  sessions->InitiateConnect(kScheduledPeer, kScheduledPackage, kScheduledPeerAddress);
  unsigned int context = service.calls.back().context;
  // The context is right but the address is 78 instead of 77. The refusal has to leave the timer
  // in place, since otherwise nothing would send the next request and the session would stay in
  // eSessionRequested.
  EXPECT_EQ(sessions->OnInitiateDownload(context, kScheduledPeerAddress + 1, 5, kServer), eNotFound);
  EXPECT_EQ(downloads().TimerCount(), 1u);
  EXPECT_EQ(session()->GetState(), eSessionRequested);
  EXPECT_TRUE(starter.starts.empty());
}

TEST_F(Scheduling, LostDataConnectionIsRetriedAfterTheBackOffClosedOneIsNot) {
  addAndAsk();
  sessions->InitiateConnect(kScheduledPeer, kScheduledPackage, kScheduledPeerAddress);
  ASSERT_EQ(sessions->OnInitiateDownload(service.calls.back().context, kScheduledPeerAddress, 5, kServer), eSuccess);
  EXPECT_EQ(starter.starts.back().token, 5u);
  EXPECT_EQ(session()->GetState(), eSessionConnected);
  // A connected session has no timer; one is needed again when the connection is lost.
  EXPECT_EQ(downloads().TimerCount(), 0u);
  size_t before = service.calls.size();
  ::close(starter.starts.back().peerFd);
  // The number is forgotten once closed, because the system may hand it out again and a second
  // close would then hit another descriptor.
  starter.starts.back().peerFd = -1;
  Clock::time_point lost = Clock::now();
  ASSERT_TRUE(waitCalls(before + 1, 3000));
  EXPECT_EQ(service.calls.back().kind, "user");
  EXPECT_GE(millisBetween(lost, service.calls.back().at), 900);
  // The back-off of 1000 ms counts from the loss. The limit stays below the 1500 of the re-ask
  // time.
  EXPECT_LT(millisBetween(lost, service.calls.back().at), 1450);
  EXPECT_EQ(download.disconnects.back(), std::make_pair(0, 1));

  // Once connected again and closed here, nothing more is asked.
  sessions->InitiateConnect(kScheduledPeer, kScheduledPackage, kScheduledPeerAddress);
  sessions->OnInitiateDownload(service.calls.back().context, kScheduledPeerAddress, 6, kServer);
  download.CloseSession(eCloseCompleted);
  before = service.calls.size();
  // Turns the loop for longer than the 1000 ms back-off, so a retry timer left behind by the close
  // would show up as another call.
  turnUntil(nullptr, 1300);
  EXPECT_EQ(service.calls.size(), before);
  EXPECT_EQ(downloads().SessionCount(), 0u);
}

TEST_F(Scheduling, RefusedDataConnectIsRetriedAfterTheBackOff) {
  starter.failWith = eTooManySockets;
  addAndAsk();
  sessions->InitiateConnect(kScheduledPeer, kScheduledPackage, kScheduledPeerAddress);
  // The starter's error reaches the caller unchanged, yet the session survives it: it is waiting
  // again, with one timer and no handler.
  EXPECT_EQ(sessions->OnInitiateDownload(service.calls.back().context, kScheduledPeerAddress, 5, kServer), eTooManySockets);
  EXPECT_EQ(session()->GetState(), eSessionWaiting);
  EXPECT_EQ(downloads().TimerCount(), 1u);
  EXPECT_EQ(session()->GetSessionHandler(), nullptr);
}

// The loop's two ways of giving up a pending connect, played on the handler
// as the dispatcher plays them.
TEST_F(Scheduling, FailedOrTimedOutDataConnectIsRetriedAfterTheBackOff) {
  // Leaves the connect pending, so OnInitiateDownload returns eInProgress and the session keeps a
  // handler that has no connected socket.
  starter.connect = false;
  addAndAsk();
  // Both passes use the same session. The first ends with a new address request, after which
  // InitiateConnect can start the next series.
  for (bool timeout : {false, true}) {
    SCOPED_TRACE(timeout ? "time-out" : "error");
    sessions->InitiateConnect(kScheduledPeer, kScheduledPackage, kScheduledPeerAddress);
    ASSERT_EQ(sessions->OnInitiateDownload(service.calls.back().context, kScheduledPeerAddress, 5, kServer), eInProgress);
    EXPECT_EQ(session()->GetState(), eSessionConnecting);
    CTransportManagerHandler* handler = session()->GetSessionHandler();
    ASSERT_NE(handler, nullptr);
    EXPECT_EQ(handler->SetPriority(2), eSocketNotConnected);
    // The counter runs on through both passes, so the check below is against its value before this
    // failure.
    int failed = download.connectFailed;
    // Serves just as the socket argument of the handler calls; it is not connected to anything.
    CAntSocket never;
    // Before the failure: the back-off counts from it, and on a loaded
    // machine the checks below may take a while.
    Clock::time_point failedAt = Clock::now();
    // A time-out takes two calls, and it is the second that frees the handler; an error frees it
    // in one. From here on the local pointer must not be used, so the checks ask the session for
    // its handler again.
    if (timeout) {
      handler->disHandleConnectTimeout(&never);
      handler->disNotifySocketDeleted(&never);  // frees the handler
    } else {
      handler->disHandleConnectError(&never, eSocketError);  // frees the handler
    }
    EXPECT_EQ(download.connectFailed, failed + 1);
    EXPECT_EQ(session()->GetSessionHandler(), nullptr);
    EXPECT_EQ(session()->GetState(), eSessionWaiting);
    EXPECT_EQ(downloads().TimerCount(), 1u);
    size_t before = service.calls.size();
    ASSERT_TRUE(waitCalls(before + 1, 3000));
    EXPECT_EQ(service.calls.back().kind, "user");
    EXPECT_GE(millisBetween(failedAt, service.calls.back().at), 900);
    EXPECT_LT(millisBetween(failedAt, service.calls.back().at), 1450);
  }
}

// Unlike a download, an upload is not retried: a failed connect removes its session and detaches
// the transfer object.
TEST_F(Scheduling, FailedUploadConnectEndsTheUploadSession) {
  starter.connect = false;
  RecordingUpload upload;
  ASSERT_EQ(sessions->OnInitiateUpload(0, 1, 100, &upload, kServer), eInProgress);
  ASSERT_EQ(sessions->Uploads().SessionCount(), 1u);
  // The session is found by its ID, 100, and tied to the package. The priority call after it names
  // just the package, so it depends on this step.
  EXPECT_EQ(sessions->SetUploadFile(100, kScheduledPackage), eSuccess);
  EXPECT_EQ(sessions->SetUploadPriority(kScheduledPackage, 2), eSuccess);  // reaches a handler without a socket
  CAntSocket never;
  upload.GetSession()->GetSessionHandler()->disHandleConnectError(&never, eSocketError);
  EXPECT_EQ(upload.connectFailed, 1);
  EXPECT_EQ(sessions->Uploads().SessionCount(), 0u);
  EXPECT_EQ(upload.detached, 1);
}

TEST_F(Scheduling, AddingTheSameFileAgainEndsTheOlderSession) {
  addAndAsk();
  RecordingDownload second;
  // Same peer and package with another transfer object. The older session is closed and its object
  // detached, and the counts of 1 below show that its timer went with it.
  ASSERT_EQ(sessions->AddDownload(kScheduledPeer, kScheduledPackage, &second), eSuccess);
  EXPECT_EQ(download.states.back(), eSessionClosed);
  EXPECT_EQ(download.detached, 1);
  EXPECT_EQ(download.GetSession(), nullptr);
  EXPECT_EQ(downloads().SessionCount(), 1u);
  EXPECT_EQ(downloads().TimerCount(), 1u);
  EXPECT_EQ(session()->GetDownloader(), &second);
  sessions->CancelDownload(kScheduledPackage, eCloseLocal);
  EXPECT_EQ(downloads().SessionCount(), 0u);
  EXPECT_EQ(downloads().TimerCount(), 0u);
}

TEST_F(Scheduling, ShutdownClosesWaitingDownloadsButNotConnectedOnes) {
  addAndAsk();
  // Destroyed at the end of the test body, before TearDown, while its session is still in the
  // table. Its destructor drops the link, so the session does not call a freed object.
  RecordingDownload connected;
  sessions->AddDownload(kScheduledPeer, uidOf(0x01), &connected);
  // The second call is the address request for the second file, the first being the one addAndAsk
  // waited for.
  ASSERT_TRUE(waitCalls(2, 1000));
  sessions->InitiateConnect(kScheduledPeer, uidOf(0x01), kScheduledPeerAddress);
  sessions->OnInitiateDownload(service.calls.back().context, kScheduledPeerAddress, 5, kServer);
  ASSERT_EQ(connected.connected, 1);
  sessions->Close();
  EXPECT_EQ(download.detached, 1);
  EXPECT_EQ(downloads().SessionCount(), 1u);
  EXPECT_EQ(connected.detached, 0);
}

TEST_F(Scheduling, OnePackageBelongsToOneUploadSession) {
  RecordingUpload first, second;
  ASSERT_EQ(sessions->OnInitiateUpload(0, 1, 100, &first, kServer), eSuccess);
  ASSERT_EQ(sessions->OnInitiateUpload(0, 2, 200, &second, kServer), eSuccess);
  // ID 200 is already taken, so a new token, 3, does not help.
  EXPECT_EQ(sessions->OnInitiateUpload(0, 3, 200, &second, kServer), eAlreadyExists);
  EXPECT_EQ(sessions->SetUploadFile(100, kScheduledPackage), eSuccess);
  EXPECT_EQ(sessions->SetUploadFile(200, kScheduledPackage), eAlreadyExists);
  EXPECT_EQ(sessions->SetUploadFile(300, kScheduledPackage), eNotFound);
  // Cancelling goes by package. The second session was refused this package above, so it is
  // neither disconnected nor removed.
  sessions->CancelUpload(kScheduledPackage, eCloseLocal);
  EXPECT_EQ(first.disconnects.size(), 1u);
  EXPECT_TRUE(second.disconnects.empty());
  EXPECT_EQ(sessions->Uploads().SessionCount(), 1u);
}

TEST(CallbackLinks, DisposedBitsAndHandles) {
  auto download = std::make_shared<RecordingDownload>();
  // The 3 stands for eInStore and eSessionOpen, both set from the start: resetting these two
  // leaves 0, and with no bits left the object counts as disposed.
  EXPECT_EQ(download->GetDisposedBits(), 3);
  EXPECT_FALSE(download->IsDisposed());
  download->ResetDisposedBit(ITransportCallback::eInStore);
  EXPECT_EQ(download->ResetDisposedBit(ITransportCallback::eSessionOpen), 0);
  EXPECT_TRUE(download->IsDisposed());
  unsigned long long handle = download->GetHandle();
  EXPECT_NE(handle, 0u);
  // Resolve returns a shared owner rather than a plain pointer, so the object cannot be freed
  // while the caller uses it.
  std::shared_ptr<ITransportCallback> resolved = ITransportCallback::Resolve(handle);
  EXPECT_EQ(resolved.get(), download.get());
  // The share keeps the object alive after its owner let go.
  std::weak_ptr<RecordingDownload> watch = download;
  download.reset();
  EXPECT_FALSE(watch.expired());
  resolved.reset();
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(ITransportCallback::Resolve(handle), nullptr);
  {
    auto upload = std::make_shared<RecordingUpload>();
    // The new object may land in the memory of the freed one. Its handle must differ all the same,
    // or an old handle would resolve to an unrelated object.
    EXPECT_NE(upload->GetHandle(), handle);
    handle = upload->GetHandle();
  }
  EXPECT_EQ(ITransportCallback::Resolve(handle), nullptr);
  // An object no shared owner holds cannot be kept alive: nothing resolves.
  RecordingDownload unowned;
  EXPECT_EQ(ITransportCallback::Resolve(unowned.GetHandle()), nullptr);
}

TEST(CallbackLinks, FreedTransferObjectLeavesNoLinkBehind) {
  RecordingService service;
  StreamPairStarter starter;
  // Declared after the service and the starter, and therefore destroyed before them.
  CTransportSessions sessions(&service, &starter, shortTimings());
  {
    // The inner scope frees the download while its session is still in the table.
    RecordingDownload download;
    sessions.AddDownload(kScheduledPeer, kScheduledPackage, &download);
    EXPECT_EQ(download.GetSession(), sessions.Downloads().FindByFile(kScheduledPackage));
    EXPECT_EQ(download.attached, 1);
  }
  CDownloadSessionInfo* session = sessions.Downloads().FindByFile(kScheduledPackage);
  // The session outlives its transfer object and is still found by file; what it loses is the
  // callback.
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(session->GetCallback(), nullptr);
  // Later events reach no object.
  EXPECT_EQ(sessions.InitiateConnect(kScheduledPeer, kScheduledPackage, 0), eSuccess);
  sessions.CancelDownload(kScheduledPackage, eCloseRemoved);
  EXPECT_EQ(sessions.Downloads().SessionCount(), 0u);
  // Without a session the helpers do nothing.
  RecordingDownload lone;
  EXPECT_EQ(lone.RequestFileSegment(kScheduledPackage, 0, 1), eFail);
  lone.CloseSession(eCloseRemoved);
}

}  // namespace
