// The receiving handler fed raw data-channel frames made by the Python
// encoder: chunk reassembly, acknowledgements, checksums, bzip2, and the
// malformed input that must end the session without writing outside the
// chunk buffers.

#include <gtest/gtest.h>

#include "RecordingCallbacks.h"
#include "TransportHarness.h"
#include "TransportManager/DownloadHandler.h"

namespace {

using namespace transporttest;

// The session is found by kPackage, while the frames carry kFile. The ids differ, so a mix-up
// between them would show.
const TransportUID kPeer = uidOf(0x40);
const TransportUID kPackage = uidOf(0x80);
const TransportUID kFile = uidOf(0xC0);
const TransportPeerAddress kPeerAddress = 77;

// One connected download session over a local stream pair.
class DownloadSession : public ::testing::Test {
 protected:
  // Takes a session to the connected state in the order the code needs: register the download, ask
  // for a connection, then answer that request as the service would. The ASSERTs stop a test here
  // if any step fails, since the tests rely on a connected peer.
  void SetUp() override {
    // The frames come from Python processes, which can take seconds each on
    // a loaded machine: no idle time-out may close the connection meanwhile.
    STransportTimings timings;
    timings.downloadIdleMs = 600000;
    sessions.reset(new CTransportSessions(&service, &starter, timings));
    ASSERT_EQ(sessions->AddDownload(kPeer, kPackage, &download), eSuccess);
    ASSERT_EQ(sessions->InitiateConnect(kPeer, kPackage, kPeerAddress), eSuccess);
    ASSERT_EQ(service.count("connect"), 1u);
    // The recorded connect call holds the context number that OnInitiateDownload needs to match
    // its answer to this session.
    unsigned int context = service.calls.back().context;
    ASSERT_EQ(sessions->OnInitiateDownload(context, kPeerAddress, 0x1234, sti::CFullIPAddress(0x7F000001u, 9)),
              eSuccess);
    ASSERT_EQ(starter.starts.size(), 1u);
    // The starter made a stream pair; the test takes the far end and plays the sender.
    peer.attach(starter.starts.back().peerFd);
    // A plain pointer into the session list. It must not be used once the list has dropped the
    // session.
    session = sessions->Downloads().FindByFile(kPackage);
    ASSERT_NE(session, nullptr);
    ASSERT_EQ(session->GetState(), eSessionConnected);
    ASSERT_EQ(download.connected, 1);
  }

  void TearDown() override {
    // The sessions go first, while the service, starter and download they refer to still exist.
    // One more dispatcher pass then handles events still pending, so they are not left for the
    // next test.
    sessions.reset();
    sti::Dispatcher()->HandleEvents(0);
  }

  // Sends Python-made frames (all lines but the "data" one) and returns the data.
  std::string sendChunk(const std::string& args) {
    // The encoder prints the header frame, one frame per part and a "data " line with the plain
    // bytes, so three lines are the least a chunk can give.
    std::vector<std::string> lines = runDataChannel("chunk " + uidHex(kFile) + " " + args);
    EXPECT_GE(lines.size(), 3u);
    std::string data;
    for (const std::string& line : lines) {
      if (line.compare(0, 5, "data ") == 0)
        data = fromHex(line.substr(5));
      else
        peer.sendHex(line);
    }
    return data;
  }

  // True when the session record is still listed but has lost its connection handler. Where the
  // session itself is removed, tests wait for peer.closed, because this would follow a pointer to
  // a record that is gone.
  bool sessionEnded() const { return session && !session->GetSessionHandler(); }

  RecordingService service;
  StreamPairStarter starter;
  // Declared before download and peer, so it would be destroyed after them; the explicit reset in
  // TearDown avoids that order.
  std::unique_ptr<CTransportSessions> sessions;
  RecordingDownload download;
  FramePeer peer;
  CDownloadSessionInfo* session = nullptr;
};

TEST_F(DownloadSession, StoredChunkOfNinePartsIsAcknowledgedCheckedAndDelivered) {
  std::string data = sendChunk("4096 65536 0 7");
  peer.pump([&] { return peer.framesOf(eCmdChunkComplete).size() == 1; });
  std::vector<Frame> acks = peer.framesOf(eCmdChunkPartAck);
  // 65536 / 8192 + 1 = 9: eight full parts and an empty ninth one. The part number sits at byte 16
  // of the acknowledgement's body, behind the file id.
  ASSERT_EQ(acks.size(), 9u);
  for (unsigned int i = 0; i < 9; ++i) EXPECT_EQ(acks[i].field<unsigned int>(16), i);
  Frame complete = peer.framesOf(eCmdChunkComplete)[0];
  EXPECT_EQ(complete.hex(), runDataChannel("msg chunk-complete " + uidHex(kFile) + " 4096 65536 0")[0]);
  // The sender hears of the completion before the download object gets the chunk.
  EXPECT_EQ(peer.frames.back().command, eCmdChunkComplete);
  ASSERT_EQ(download.chunks.size(), 1u);
  EXPECT_EQ(download.chunks[0].start, 4096u);
  EXPECT_EQ(download.chunks[0].data, data);
  // Progress counts parts, not bytes: after part n it is 65536 * n / 9, rounded down. The eighth
  // part brings the last data byte, yet the value is 58254 until the empty ninth part arrives.
  EXPECT_EQ(download.progress, (std::vector<unsigned int>{7281, 14563, 21845, 29127, 36408, 43690, 50972, 58254, 65536}));
  EXPECT_EQ(download.chunkStarts.size(), 1u);
}

TEST_F(DownloadSession, Bzip2ChunkFromPythonIsDecoded) {
  std::string data = sendChunk("0 60000 1 0");
  peer.pump([&] { return !download.chunks.empty(); });
  ASSERT_EQ(download.chunks.size(), 1u);
  // The length delivered is that of the decoded data, not of the smaller bzip2 stream that was
  // sent.
  EXPECT_EQ(download.chunks[0].length, 60000u);
  EXPECT_EQ(download.chunks[0].data, data);
  ASSERT_EQ(peer.framesOf(eCmdChunkComplete).size(), 1u);
  // Byte 28 of the body is the status: 16 bytes of file id, 8 of start and 4 of size come before
  // it.
  EXPECT_EQ(peer.framesOf(eCmdChunkComplete)[0].field<unsigned int>(28), 0u);
}

TEST_F(DownloadSession, ChecksumMismatchAnswersStatusOneAndDeliversNothing) {
  sendChunk("0 20000 0 3 --bad-checksum");
  // The wait works although the chunk is bad, because the download object still gets one call for
  // it, with length 0.
  peer.pump([&] { return !download.chunks.empty(); });
  ASSERT_EQ(peer.framesOf(eCmdChunkComplete).size(), 1u);
  EXPECT_EQ(peer.framesOf(eCmdChunkComplete)[0].hex(),
            runDataChannel("msg chunk-complete " + uidHex(kFile) + " 0 20000 1")[0]);
  ASSERT_EQ(download.chunks.size(), 1u);
  EXPECT_EQ(download.chunks[0].length, 0u);
  // A wrong checksum costs the chunk but not the connection, unlike the malformed frames further
  // down.
  EXPECT_FALSE(sessionEnded());
}

// A sender that gets a new segment request starts a new chunk in the middle
// of one: what arrived of the abandoned chunk is no part of the new one.
TEST_F(DownloadSession, AHeaderInTheMiddleOfAChunkStartsItAgain) {
  // 20000 bytes make three parts, so after the header and part 0 the handler is still waiting for
  // two more.
  std::vector<std::string> abandoned = runDataChannel("chunk " + uidHex(kFile) + " 0 20000 0 5");
  ASSERT_GE(abandoned.size(), 3u);
  peer.sendHex(abandoned[0]);  // its header and first part only
  peer.sendHex(abandoned[1]);
  // The acknowledgement shows that part 0 has been stored before the new header is sent, so the
  // restart really happens in the middle of a chunk.
  peer.pump([&] { return peer.framesOf(eCmdChunkPartAck).size() == 1; });
  std::string data = sendChunk("40000 20000 0 6");
  peer.pump([&] { return !download.chunks.empty(); });
  // One completion, for start 40000: the abandoned chunk is neither completed nor delivered, and
  // its first part must not shift the new data.
  ASSERT_EQ(peer.framesOf(eCmdChunkComplete).size(), 1u);
  EXPECT_EQ(peer.framesOf(eCmdChunkComplete)[0].hex(),
            runDataChannel("msg chunk-complete " + uidHex(kFile) + " 40000 20000 0")[0]);
  ASSERT_EQ(download.chunks.size(), 1u);
  EXPECT_EQ(download.chunks[0].data, data);
}

TEST_F(DownloadSession, WholeChunkMessagesAreTakenAndCorruptOnesDropped) {
  std::string text(5000, 'x');
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 23);
  const std::string hex = toHex(reinterpret_cast<const unsigned char*>(text.data()), text.size());
  // The same text goes out three times: as bzip2 for offset 700, stored for offset 9000, and
  // stored for offset 20000 with a checksum that does not fit.
  peer.sendHex(runDataChannel("msg file-chunk 1 auto " + hex + " 700")[0]);
  peer.sendHex(runDataChannel("msg file-chunk 0 auto " + hex + " 9000")[0]);
  peer.sendHex(runDataChannel("msg file-chunk 0 00000000 " + hex + " 20000")[0]);
  // A marker: frames are handled in the order sent, so once this one has arrived the three before
  // it are done with, including the one that leaves no trace.
  peer.sendHex(runDataChannel("msg xml '<after/>'")[0]);
  peer.pump([&] { return !download.xml.empty(); });
  ASSERT_EQ(download.xml, std::vector<std::string>{"<after/>"}) << "every frame before it was taken";
  // The corrupt message gives no call at all, whereas a corrupt chunk sent in parts is reported
  // with length 0.
  ASSERT_EQ(download.chunks.size(), 2u);
  EXPECT_EQ(download.chunks[0].start, 700u);
  EXPECT_EQ(download.chunks[0].data, text);
  EXPECT_EQ(download.chunks[1].start, 9000u);
  EXPECT_EQ(download.chunks[1].data, text);
  // Nothing is acknowledged for whole chunks.
  EXPECT_TRUE(peer.frames.empty());
  EXPECT_FALSE(sessionEnded());
}

TEST_F(DownloadSession, UnknownEncodingIsAcknowledgedButNotCompleted) {
  sendChunk("0 9000 2 3");
  peer.pump([&] { return sessionEnded(); });
  // 9000 / 8192 + 1 = 2 parts, both taken and acknowledged. The encoding matters only once the
  // chunk is complete, so the session ends there and not at the header.
  EXPECT_EQ(peer.framesOf(eCmdChunkPartAck).size(), 2u);
  EXPECT_TRUE(peer.framesOf(eCmdChunkComplete).empty());
  EXPECT_TRUE(sessionEnded());
}

TEST_F(DownloadSession, PartOutOfOrderEndsTheSessionWithoutAcknowledgement) {
  std::vector<std::string> lines = runDataChannel("chunk " + uidHex(kFile) + " 0 30000 0 5");
  peer.sendHex(lines[0]);
  peer.sendHex(lines[1]);
  peer.sendHex(lines[2]);
  peer.sendHex(lines[4]);  // part 3 after 0 and 1
  peer.pump([&] { return sessionEnded(); });
  EXPECT_TRUE(sessionEnded());
  EXPECT_EQ(peer.framesOf(eCmdChunkPartAck).size(), 2u);
  EXPECT_TRUE(download.chunks.empty());
  // A lost data connection is tried again later, with the same session.
  EXPECT_EQ(session->GetState(), eSessionWaiting);
  // One timer is set for the retry.
  EXPECT_EQ(sessions->Downloads().TimerCount(), 1u);
}

// Frames (as data_channel.py arguments, "F" standing for the file id) that
// must end the session, with what may legitimately go out before.
struct BadInput {
  const char* name;
  // Sent in this order as frames; the session has to end at some point along the list.
  std::vector<std::string> messages;
  // Parts accepted before the bad frame. The part that breaks a rule is not acknowledged, so an
  // exact count shows where the handler stopped.
  size_t acks;
  size_t completes;  // a chunk finished before the bad frame came
};

// GoogleTest finds this by argument lookup and prints the case's name in failure messages instead
// of the raw bytes of the struct.
void PrintTo(const BadInput& input, std::ostream* out) { *out << input.name; }

class DownloadBadInput : public DownloadSession, public ::testing::WithParamInterface<BadInput> {};

TEST_P(DownloadBadInput, EndsTheSessionWithoutWritingOutsideTheBuffers) {
  const std::string F = uidHex(kFile);
  // Taken by value because the placeholder is replaced in place.
  for (std::string message : GetParam().messages) {
    // The search starts from the front again after each replacement, so it ends only because the
    // inserted id does not itself begin with a capital F.
    for (size_t at = message.find(" F"); at != std::string::npos; at = message.find(" F"))
      message.replace(at + 1, 1, F);
    std::vector<std::string> lines = runDataChannel("msg " + message);
    ASSERT_FALSE(lines.empty()) << message;
    peer.sendHex(lines[0]);
  }
  peer.pump([&] { return sessionEnded(); });
  EXPECT_TRUE(sessionEnded());
  EXPECT_EQ(peer.framesOf(eCmdChunkPartAck).size(), GetParam().acks);
  EXPECT_EQ(peer.framesOf(eCmdChunkComplete).size(), GetParam().completes);
  // A chunk may have been reported before the bad frame, but no case carries a checksum that fits
  // its data, so a reported chunk must have length 0.
  for (const RecordingDownload::Chunk& chunk : download.chunks) EXPECT_EQ(chunk.length, 0u);
}

// 16384 hex digits, which is 8192 bytes: one full part.
const std::string kPart8k = std::string(16384, 'a');

// Most cases break one rule of the cut. 100 bytes make 100 / 8192 + 1 = 1 part, so 2 is too many;
// 20000 bytes make 3, so 2 is too few. 69653 encoded bytes do make 9 parts, which leaves the size
// as the fault. 16484 is 2 * 8192 + 100, so an empty part 1 comes too early. In PartBeyondNumParts
// the chunk is complete after part 1, hence one completion before the extra part. The lambda's
// names become test names and must be unique.
INSTANTIATE_TEST_SUITE_P(
    Frames, DownloadBadInput,
    ::testing::Values(BadInput{"NoParts", {"chunk-header F 0 100 100 0 0 00040001"}, 0, 0},
                      BadInput{"ChunkSize70000", {"chunk-header F 0 70000 8192 1 0 00040001", "part F 0 " + kPart8k}, 0, 0},
                      BadInput{"EncodedSize69653", {"chunk-header F 0 60000 69653 9 0 00040001"}, 0, 0},
                      BadInput{"PartBeyondNumParts",
                               {"chunk-header F 0 8192 8192 2 0 00040001", "part F 0 " + kPart8k, "part F 1 ''",
                                "part F 2 " + kPart8k},
                               2, 1},
                      BadInput{"PartsBeyondEncodedSize", {"chunk-header F 0 100 100 1 0 00040001", "part F 0 " + kPart8k}, 0, 0},
                      // Every sender cuts a chunk into EncodedSize / 8192 + 1 parts.
                      BadInput{"NumPartsAboveTheCut", {"chunk-header F 0 16 16 4294967295 0 00040001", "part F 0 ''"}, 0, 0},
                      BadInput{"NumPartsOneAboveTheCut", {"chunk-header F 0 100 100 2 0 00040001"}, 0, 0},
                      BadInput{"NumPartsBelowTheCut", {"chunk-header F 0 20000 20000 2 0 00040001"}, 0, 0},
                      BadInput{"EmptyPartBeforeTheLast",
                               {"chunk-header F 0 16484 16484 3 0 00040001", "part F 0 " + kPart8k, "part F 1 ''"}, 1, 0},
                      BadInput{"EmptyFirstOfTwoParts", {"chunk-header F 0 8192 8192 2 0 00040001", "part F 0 ''"}, 0, 0},
                      BadInput{"PartWithoutHeader", {"part F 0 00"}, 0, 0},
                      BadInput{"Command7", {"command7"}, 0, 0},
                      BadInput{"AckAtTheReceiver", {"ack F 1"}, 0, 0}),
    [](const ::testing::TestParamInfo<BadInput>& info) { return std::string(info.param.name); });

TEST_F(DownloadSession, PeerCloseWithReasonThreeEndsTheSessionReasonOneDoesNot) {
  peer.sendHex(runDataChannel("msg close 1")[0]);
  peer.pump([&] { return !download.disconnects.empty(); });
  ASSERT_EQ(download.disconnects.size(), 1u);
  EXPECT_EQ(download.disconnects[0], std::make_pair(0, 1));
  // After reason 1 the connection stays open, and so the second close message can be sent over it.
  EXPECT_FALSE(sessionEnded());

  peer.sendHex(runDataChannel("msg close 3")[0]);
  // Waits for the socket and not for sessionEnded, since reason 3 removes the session and the
  // pointer can no longer be followed.
  peer.pump([&] { return peer.closed; });
  ASSERT_EQ(download.disconnects.size(), 2u);
  EXPECT_EQ(download.disconnects[1], std::make_pair(1, 3));
  EXPECT_EQ(download.states.back(), eSessionClosed);
  EXPECT_EQ(sessions->Downloads().SessionCount(), 0u);
  EXPECT_EQ(download.detached, 1);
  EXPECT_TRUE(peer.closed);
}

TEST_F(DownloadSession, RepliesAndSegmentEndReachTheDownloadObject) {
  peer.sendHex(runDataChannel("msg reply-file " + uidHex(kFile) + " data.bin 1000")[0]);
  peer.sendHex(runDataChannel("msg segment-completed " + uidHex(kFile) + " 2")[0]);
  peer.sendHex(runDataChannel("msg xml '<x/>'")[0]);
  // The xml frame is sent last, so its arrival means the two before it have been handled.
  peer.pump([&] { return !download.xml.empty(); });
  ASSERT_EQ(download.replies.size(), 1u);
  EXPECT_EQ(download.replies[0].sFileName, "data.bin");
  EXPECT_EQ(download.replies[0].fileSize, 1000u);
  EXPECT_EQ(download.segmentsCompleted, std::vector<int>{2});
  EXPECT_EQ(download.xml, std::vector<std::string>{"<x/>"});
}

TEST_F(DownloadSession, RequestsGoOutAsFramesAndNeedAConnection) {
  EXPECT_EQ(download.RequestFileSegment(kFile, 10, 20), eSuccess);
  // The file error code goes out as reason 7 of a segment-completed message, the same message a
  // sender uses to report the end of a segment.
  EXPECT_EQ(download.SendFileError(kFile, eCloseFileError), eSuccess);
  peer.pump([&] { return peer.frames.size() == 2; });
  ASSERT_EQ(peer.frames.size(), 2u);
  EXPECT_EQ(peer.frames[0].hex(), runDataChannel("msg request-segment " + uidHex(kFile) + " 10 20")[0]);
  EXPECT_EQ(peer.frames[1].hex(), runDataChannel("msg segment-completed " + uidHex(kFile) + " 7")[0]);

  // A session still waiting for its connection sends nothing.
  RecordingDownload other;
  sessions->AddDownload(kPeer, uidOf(0x01), &other);
  // Registered but not connected, so the request is refused with eFail instead of being queued for
  // later.
  EXPECT_EQ(other.RequestFileSegment(kFile, 0, 1), eFail);
}

TEST_F(DownloadSession, LocalCloseSendsTheReasonBeforeTheSocketGoes) {
  download.CloseSession(eCloseRemoved);
  peer.pump([&] { return peer.closed; });
  ASSERT_FALSE(peer.frames.empty());
  // The close frame, command 6 with reason 3, has to be the last one written; if the socket closed
  // first, the peer would see a lost connection and no reason.
  EXPECT_EQ(peer.frames.back().hex(), "0608000003000000");
  EXPECT_TRUE(peer.closed);
  EXPECT_EQ(download.disconnects.back(), std::make_pair(0, 3));
  EXPECT_EQ(sessions->Downloads().SessionCount(), 0u);
  // Closed here: no new attempt is scheduled.
  EXPECT_EQ(sessions->Downloads().TimerCount(), 0u);
}

TEST_F(DownloadSession, LocalCloseForReasonEightSendsNothing) {
  // Cancelled through the session list by package id, not through the download object as in the
  // test above. Reason 8 is local only, so the peer sees the socket close without a frame.
  EXPECT_EQ(sessions->CancelDownload(kPackage, eCloseLocal), eSuccess);
  peer.pump([&] { return peer.closed; });
  EXPECT_TRUE(peer.frames.empty());
  EXPECT_TRUE(peer.closed);
  EXPECT_EQ(download.disconnects.back(), std::make_pair(0, 8));
  EXPECT_TRUE(download.IsDisposed() == false);
  // The in-store bit alone is set, and with that alone the object does not count as disposed.
  EXPECT_EQ(download.GetDisposedBits(), ITransportCallback::eInStore);
}

TEST_F(DownloadSession, IdleConnectionClosesAndIsRetried) {
  // Drops the sessions from SetUp to build new ones with a short idle time. From here on the
  // fixture's session pointer is stale, so the test looks at quiet instead.
  sessions.reset();
  STransportTimings timings;
  timings.downloadIdleMs = 100;
  RecordingDownload quiet;
  sessions.reset(new CTransportSessions(&service, &starter, timings));
  sessions->AddDownload(kPeer, kPackage, &quiet);
  sessions->InitiateConnect(kPeer, kPackage, kPeerAddress);
  sessions->OnInitiateDownload(service.calls.back().context, kPeerAddress, 1, sti::CFullIPAddress(0x7F000001u, 9));
  FramePeer idle(starter.starts.back().peerFd);
  // The limit of 1000 leaves ample room over the 100 ms idle time, so a pass means that the idle
  // close came and not that the wait ran out.
  idle.pump([&] { return idle.closed; }, 1000);
  EXPECT_TRUE(idle.closed);
  // The idle close is reported with reason 1 and leaves the session waiting, so it is treated as a
  // lost connection and tried again, not as a finished download.
  EXPECT_EQ(quiet.disconnects.back(), std::make_pair(0, 1));
  EXPECT_EQ(quiet.states.back(), eSessionWaiting);
}

}  // namespace
