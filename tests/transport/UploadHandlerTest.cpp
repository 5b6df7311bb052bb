// The sending handler driven by raw receiver frames: how segments are cut
// into chunks and parts, one part in flight, and how refusals and closes
// reach the wire.

#include <algorithm>

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "RecordingCallbacks.h"
#include "TransportHarness.h"
#include "TransportManager/UploadHandler.h"

namespace {

using namespace transporttest;

const TransportUID kUploadPackage = uidOf(0x80);
const TransportUID kUploadFile = uidOf(0xC0);
const TransportUID kUser = uidOf(0x33);

constexpr unsigned long long kTokenValue = 0xABCDEF0123ull;

class UploadSession : public ::testing::Test {
 protected:
  void SetUp() override {
    upload.package = kUploadPackage;
    sessions.reset(new CTransportSessions(&service, &starter));
    ASSERT_EQ(sessions->OnInitiateUpload(0, 55, kToken, &upload, sti::CFullIPAddress(0x7F000001u, 9)), eSuccess);
    ASSERT_EQ(starter.starts.size(), 1u);
    EXPECT_EQ(starter.starts[0].token, kTokenValue);
    EXPECT_EQ(starter.starts[0].peer, 55u);
    peer.attach(starter.starts[0].peerFd);
    ASSERT_EQ(upload.connected, 1);
  }
  void TearDown() override {
    sessions.reset();
    sti::Dispatcher()->HandleEvents(0);
  }

  void send(const std::string& args) { peer.sendHex(runDataChannel("msg " + args)[0]); }
  void requestSegment(unsigned long long start, unsigned long long end) {
    send("request-segment " + uidHex(kUploadFile) + " " + std::to_string(start) + " " + std::to_string(end));
  }
  // Acknowledges every part from the `from`th on as it comes, with the
  // part's own file id, until the segment is done.
  void acknowledgeAll(size_t from = 0) {
    size_t acked = from;
    peer.pump([&] {
      std::vector<Frame> parts = peer.framesOf(eCmdChunkPart);
      while (acked < parts.size()) {
        peer.sendBytes(ackFrame(fileOf(parts[acked]), parts[acked].field<unsigned int>(16)));
        ++acked;
      }
      return !peer.framesOf(eCmdFileSegmentCompleted).empty();
    });
  }
  // Acknowledges the first eight parts of a chunk of 65536 bytes as they
  // come, until its last (ninth) part is out.
  void acknowledgeBeforeTheLastPart() {
    size_t acked = 0;
    peer.pump([&] {
      std::vector<Frame> parts = peer.framesOf(eCmdChunkPart);
      while (acked < parts.size() && acked < 8) peer.sendBytes(ackFrame(kUploadFile, static_cast<unsigned int>(acked++)));
      return parts.size() == 9;
    });
  }
  static TransportUID fileOf(const Frame& frame) {
    TransportUID id;
    std::memcpy(id.data(), frame.body().data(), 16);
    return id;
  }
  std::vector<unsigned int> partSizes() const {
    std::vector<unsigned int> sizes;
    for (const Frame& f : peer.framesOf(eCmdChunkPart)) sizes.push_back(f.field<unsigned short>(20));
    return sizes;
  }

  static constexpr unsigned long long kToken = 0xABCDEF0123ull;
  RecordingService service;
  StreamPairStarter starter;
  std::unique_ptr<CTransportSessions> sessions;
  RecordingUpload upload;
  FramePeer peer;
};

std::string pattern(size_t size) {
  std::string data(size, '\0');
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131) ^ (i >> 8));
  return data;
}

TEST_F(UploadSession, SegmentOf65536BytesIsOneChunkOfNineParts) {
  upload.content = pattern(65536);
  requestSegment(0, 65536);
  peer.pump([&] { return !peer.framesOf(eCmdChunkPart).empty(); });
  // Exactly one part waits for its acknowledgement.
  peer.settle(30);
  EXPECT_EQ(peer.framesOf(eCmdChunkPart).size(), 1u);
  acknowledgeAll();
  std::vector<Frame> headers = peer.framesOf(eCmdChunkHeader);
  ASSERT_EQ(headers.size(), 1u);
  std::string checksum = pythonChecksum(upload.content);
  EXPECT_EQ(headers[0].hex(),
            runDataChannel("msg chunk-header " + uidHex(kUploadFile) + " 0 65536 65536 9 0 " + checksum)[0]);
  EXPECT_EQ(partSizes(), (std::vector<unsigned int>{8192, 8192, 8192, 8192, 8192, 8192, 8192, 8192, 0}));
  std::string sent;
  for (const Frame& f : peer.framesOf(eCmdChunkPart)) sent += f.body().substr(22);
  EXPECT_EQ(sent, upload.content);
  EXPECT_EQ(upload.acked, (std::vector<unsigned long long>{7281, 14563, 21845, 29127, 36408, 43690, 50972, 58254, 65536}));
  ASSERT_EQ(peer.framesOf(eCmdFileSegmentCompleted).size(), 1u);
  EXPECT_EQ(peer.frames.back().hex(), runDataChannel("msg segment-completed " + uidHex(kUploadFile) + " 2")[0]);
}

TEST_F(UploadSession, SegmentOf100000BytesIsTwoChunks) {
  upload.content = pattern(150000);
  requestSegment(20000, 120000);
  acknowledgeAll();
  std::vector<Frame> headers = peer.framesOf(eCmdChunkHeader);
  ASSERT_EQ(headers.size(), 2u);
  EXPECT_EQ(headers[0].field<unsigned long long>(16), 20000u);
  EXPECT_EQ(headers[0].field<unsigned int>(24), 65536u);
  EXPECT_EQ(headers[1].field<unsigned long long>(16), 85536u);
  EXPECT_EQ(headers[1].field<unsigned int>(24), 34464u);
  EXPECT_EQ(headers[1].field<unsigned int>(32), 5u);
  std::vector<unsigned int> sizes = partSizes();
  ASSERT_EQ(sizes.size(), 14u);
  EXPECT_EQ(std::vector<unsigned int>(sizes.begin() + 9, sizes.end()),
            (std::vector<unsigned int>{8192, 8192, 8192, 8192, 1696}));
  // The receiver's chunk confirmations reach the upload object.
  send("chunk-complete " + uidHex(kUploadFile) + " 20000 65536 0");
  send("chunk-complete " + uidHex(kUploadFile) + " 85536 34464 1");
  peer.pump([&] { return upload.chunksSent.size() == 2; });
  EXPECT_EQ(upload.chunksSent, (std::vector<std::pair<unsigned long long, int>>{{20000, 0}, {85536, 1}}));
}

// Every chunk header, the segment's first and those after a boundary,
// reaches the socket in the same write as the chunk's first part: the
// receiver's threads wake once for both.
TEST_F(UploadSession, ChunkHeaderLeavesInOneWriteWithTheFirstPart) {
  upload.content = pattern(150000);
  requestSegment(0, 150000);
  acknowledgeAll();
  ASSERT_EQ(peer.framesOf(eCmdChunkHeader).size(), 3u);
  std::vector<unsigned long> ends;  // stream offset after each write
  unsigned long total = 0;
  for (unsigned long length : *starter.starts[0].writes) ends.push_back(total += length);
  unsigned long offset = 0;
  int headers = 0;
  for (size_t i = 0; i < peer.frames.size(); ++i) {
    const unsigned long end = offset + peer.frames[i].bytes.size();
    if (peer.frames[i].command == eCmdChunkHeader) {
      ++headers;
      ASSERT_LT(i + 1, peer.frames.size());
      EXPECT_EQ(peer.frames[i + 1].command, static_cast<unsigned int>(eCmdChunkPart));
      EXPECT_EQ(peer.frames[i + 1].field<unsigned int>(16), 0u);
      // The write that carried the header's first byte also carried the
      // whole part behind it.
      auto write = std::upper_bound(ends.begin(), ends.end(), offset);
      ASSERT_NE(write, ends.end());
      EXPECT_GE(*write, end + peer.frames[i + 1].bytes.size()) << "chunk " << headers;
    }
    offset = end;
  }
  EXPECT_EQ(headers, 3);
  EXPECT_EQ(offset, total) << "the peer read what the handler wrote, and no more";
}

// The next chunk is read (and summed) while the last part of the one before
// waits for its acknowledgement, so a chunk boundary costs no read in the
// round trip; what is sent is the same.
TEST_F(UploadSession, NextChunkIsReadWhileTheLastPartIsInFlight) {
  upload.content = pattern(150000);
  requestSegment(0, 150000);
  acknowledgeBeforeTheLastPart();
  ASSERT_EQ(peer.framesOf(eCmdChunkPart).size(), 9u);
  EXPECT_EQ(upload.reads, (std::vector<unsigned long long>{0, 65536}));
  EXPECT_EQ(peer.framesOf(eCmdChunkHeader).size(), 1u) << "the next chunk waits for the acknowledgement";
  acknowledgeAll(8);
  EXPECT_EQ(upload.reads, (std::vector<unsigned long long>{0, 65536, 131072})) << "each chunk read once";
  std::vector<Frame> headers = peer.framesOf(eCmdChunkHeader);
  ASSERT_EQ(headers.size(), 3u);
  const unsigned long long starts[] = {0, 65536, 131072};
  for (size_t c = 0; c < 3; ++c) {
    const unsigned long long size = std::min<unsigned long long>(65536, 150000 - starts[c]);
    EXPECT_EQ(headers[c].hex(), runDataChannel("msg chunk-header " + uidHex(kUploadFile) + " " + std::to_string(starts[c]) +
                                               " " + std::to_string(size) + " " + std::to_string(size) + " " +
                                               std::to_string(size / 8192 + 1) + " 0 " +
                                               pythonChecksum(upload.content.substr(starts[c], size)))[0]);
  }
  std::string sent;
  for (const Frame& f : peer.framesOf(eCmdChunkPart)) sent += f.body().substr(22);
  EXPECT_EQ(sent, upload.content);
}

// A read of the next chunk that fails ends the segment only once the last
// part of the chunk in flight is acknowledged, as a read after it would,
// with the reason that tells the receiver why: a source whose version is
// gone as removed, one that is gone as not found, anything else as a file
// error.
struct RefusedReadAhead {
  const char* name;
  EStatus refusal;
  CCloseReason end;
};

void PrintTo(const RefusedReadAhead& refused, std::ostream* out) { *out << refused.name; }

class UploadRefusedReadAhead : public UploadSession, public ::testing::WithParamInterface<RefusedReadAhead> {};

TEST_P(UploadRefusedReadAhead, EndsTheSegmentAfterTheLastAcknowledgement) {
  upload.content = pattern(150000);
  upload.refuseFrom = 65536;
  upload.refusal = GetParam().refusal;
  requestSegment(0, 150000);
  acknowledgeBeforeTheLastPart();
  ASSERT_EQ(peer.framesOf(eCmdChunkPart).size(), 9u);
  peer.settle(30);
  EXPECT_TRUE(peer.framesOf(eCmdFileSegmentCompleted).empty()) << "the last part is still in flight";
  peer.sendBytes(ackFrame(kUploadFile, 8));
  peer.pump([&] { return !peer.framesOf(eCmdFileSegmentCompleted).empty(); });
  ASSERT_EQ(peer.framesOf(eCmdFileSegmentCompleted).size(), 1u);
  EXPECT_EQ(peer.framesOf(eCmdFileSegmentCompleted)[0].hex(),
            runDataChannel("msg segment-completed " + uidHex(kUploadFile) + " " +
                           std::to_string(static_cast<int>(GetParam().end)))[0]);
  ASSERT_FALSE(upload.acked.empty());
  EXPECT_EQ(upload.acked.back(), 65536u) << "the last acknowledgement was reported";
  EXPECT_EQ(peer.framesOf(eCmdChunkHeader).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Reads, UploadRefusedReadAhead,
                         ::testing::Values(RefusedReadAhead{"Paused", eTryLater, eCloseFileError},
                                           RefusedReadAhead{"ReadError", eIOError, eCloseFileError},
                                           RefusedReadAhead{"Removed", eEntryNotFound, eCloseFileError},
                                           RefusedReadAhead{"SourceChanged", eOutOfSync, eCloseRemoved},
                                           RefusedReadAhead{"SourceGone", eFileNotFound, eCloseFileNotFound}),
                         [](const ::testing::TestParamInfo<RefusedReadAhead>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(UploadSession, EmptySegmentCompletesAtOnce) {
  upload.content = pattern(10);
  requestSegment(5, 5);
  peer.pump([&] { return !peer.frames.empty(); });
  ASSERT_EQ(peer.frames.size(), 1u);
  EXPECT_EQ(peer.frames[0].hex(), runDataChannel("msg segment-completed " + uidHex(kUploadFile) + " 2")[0]);
}

TEST_F(UploadSession, OversizedReadsAreCutToTheChunkAndTheSegment) {
  upload.content = pattern(100);
  upload.reportExtra = 70000;  // the object claims far more than asked
  requestSegment(0, 100);
  peer.pump([&] { return !peer.framesOf(eCmdChunkHeader).empty(); });
  ASSERT_EQ(peer.framesOf(eCmdChunkHeader).size(), 1u);
  EXPECT_EQ(peer.framesOf(eCmdChunkHeader)[0].field<unsigned int>(24), 100u);
}

TEST_F(UploadSession, AcknowledgementOfAPartNotInFlightEndsTheSession) {
  upload.content = pattern(65536);
  requestSegment(0, 65536);
  peer.pump([&] { return !peer.framesOf(eCmdChunkPart).empty(); });
  send("ack " + uidHex(kUploadFile) + " 8");
  peer.pump([&] { return peer.closed; });
  EXPECT_TRUE(peer.closed);
  EXPECT_EQ(peer.framesOf(eCmdChunkPart).size(), 1u);
  EXPECT_EQ(upload.disconnects.back(), std::make_pair(0, 1));
  EXPECT_EQ(sessions->Uploads().SessionCount(), 0u);
}

TEST_F(UploadSession, PackageRequestBindsThePackageAndRefusalsCloseWithTheirReason) {
  upload.content = pattern(300);
  send("request-package " + uidHex(kUploadPackage) + " " + uidHex(kUser));
  peer.pump([&] { return !peer.frames.empty(); });
  EXPECT_EQ(peer.frames[0].hex(), runDataChannel("msg reply-file " + uidHex(kUploadPackage) + " package.xml 300")[0]);
  EXPECT_EQ(sessions->Uploads().FileCount(), 1u);
  // A second upload session cannot take the same package.
  EXPECT_EQ(sessions->Uploads().SetUploadFile(kToken, kUploadPackage), eSuccess);

  upload.packageStatus = eNoSlot;
  send("request-package " + uidHex(kUploadPackage) + " " + uidHex(kUser));
  peer.pump([&] { return peer.closed; });
  EXPECT_EQ(peer.frames.back().hex(), runDataChannel("msg close 9")[0]);
  EXPECT_EQ(upload.disconnects.back(), std::make_pair(0, 9));
  EXPECT_EQ(sessions->Uploads().SessionCount(), 0u);
}

TEST_F(UploadSession, FileRequestThatThrowsIsAnsweredFileNotFound) {
  upload.throwOnFile = true;
  send("request-file " + uidHex(kUploadPackage) + " " + uidHex(kUploadFile));
  peer.pump([&] { return !peer.frames.empty(); });
  EXPECT_EQ(peer.frames[0].hex(), runDataChannel("msg segment-completed " + uidHex(kUploadFile) + " 5")[0]);
  EXPECT_EQ(sessions->Uploads().SessionCount(), 1u);

  upload.throwOnFile = false;
  send("request-file " + uidHex(kUploadPackage) + " " + uidHex(kUploadFile));
  peer.pump([&] { return peer.frames.size() == 2; });
  EXPECT_EQ(peer.frames[1].hex(), runDataChannel("msg reply-file " + uidHex(kUploadFile) + " data.bin 0")[0]);
}

TEST_F(UploadSession, FileErrorsFromTheReceiverAndInvalidCommands) {
  send("segment-completed " + uidHex(kUploadFile) + " 5");
  send("segment-completed " + uidHex(kUploadFile) + " 7");
  send("list-directory /");
  peer.pump([&] { return peer.closed; });
  EXPECT_EQ(upload.fileErrors, std::vector<int>{7});
  // The default listing refuses with 15 and the session ends.
  EXPECT_TRUE(peer.closed);
  EXPECT_EQ(sessions->Uploads().SessionCount(), 0u);
}

TEST_F(UploadSession, XmlTravelsBothWays) {
  upload.SendXML("<note/>");
  send("xml '<reply/>'");
  peer.pump([&] { return !peer.frames.empty() && !upload.xml.empty(); });
  ASSERT_EQ(peer.frames.size(), 1u);
  EXPECT_EQ(peer.frames[0].hex(), runDataChannel("msg xml '<note/>'")[0]);
  EXPECT_EQ(upload.xml, std::vector<std::string>{"<reply/>"});
}

TEST_F(UploadSession, CommandElevenAtTheSenderEndsTheSession) {
  send("chunk-header " + uidHex(kUploadFile) + " 0 1 1 1 0 00040001");
  peer.pump([&] { return peer.closed; });
  EXPECT_TRUE(peer.closed);
  EXPECT_EQ(upload.disconnects.back(), std::make_pair(0, 1));
}

TEST_F(UploadSession, CancelSendsTheReasonFirstAndPriorityReachesTheSocket) {
  send("request-package " + uidHex(kUploadPackage) + " " + uidHex(kUser));
  peer.pump([&] { return !peer.frames.empty(); });
  // Not an Ant connection here: the socket refuses, but the call reaches it.
  EXPECT_NE(sessions->SetUploadPriority(kUploadPackage, 2), eNotFound);
  EXPECT_EQ(sessions->SetUploadPriority(uidOf(1), 2), eNotFound);
  EXPECT_EQ(sessions->CancelUpload(kUploadPackage, eCloseRemoved), eSuccess);
  peer.pump([&] { return peer.closed; });
  EXPECT_EQ(peer.frames.back().hex(), "0608000003000000");
  EXPECT_TRUE(peer.closed);
  EXPECT_EQ(sessions->Uploads().SessionCount(), 0u);
  EXPECT_EQ(upload.states.back(), eSessionClosed);
}

TEST_F(UploadSession, ShutdownClosesUploadsWithReasonEight) {
  sessions->Close();
  peer.pump([&] { return peer.closed; });
  EXPECT_TRUE(peer.frames.empty());
  EXPECT_EQ(upload.disconnects.back(), std::make_pair(0, 8));
  EXPECT_EQ(sessions->Uploads().SessionCount(), 0u);
}

// A new segment request in the middle of a chunk: the part then in flight
// is still acknowledged by the receiver, and that acknowledgement must
// neither end the session nor move the new chunk on.
struct Replacement {
  const char* name;
  unsigned int partsAckedBefore;  // of the first chunk, before the new request
  bool otherFile;                 // the new request names another file
  unsigned long long firstEnd;    // end of the first segment (past 65536: a next chunk is read ahead)
};

void PrintTo(const Replacement& replacement, std::ostream* out) { *out << replacement.name; }

class UploadReplacedChunk : public UploadSession, public ::testing::WithParamInterface<Replacement> {};

TEST_P(UploadReplacedChunk, TheReplacedPartsAcknowledgementIsIgnored) {
  const unsigned int before = GetParam().partsAckedBefore;
  const TransportUID next = GetParam().otherFile ? uidOf(0xD0) : kUploadFile;
  upload.content = pattern(200000);
  requestSegment(0, GetParam().firstEnd);
  for (unsigned int k = 0; k <= before; ++k) {
    peer.pump([&] { return peer.framesOf(eCmdChunkPart).size() == k + 1; });
    ASSERT_EQ(peer.framesOf(eCmdChunkPart).size(), k + 1);
    if (k < before) peer.sendBytes(ackFrame(kUploadFile, k));
  }
  send("request-segment " + uidHex(next) + " 100000 130000");
  peer.pump([&] { return peer.framesOf(eCmdChunkPart).size() == before + 2; });
  ASSERT_EQ(peer.framesOf(eCmdChunkHeader).size(), 2u);
  // The acknowledgement of the part sent before the request, then the one
  // of the new chunk's first part.
  peer.sendBytes(ackFrame(kUploadFile, before));
  peer.sendBytes(ackFrame(next, 0));
  peer.pump([&] { return peer.framesOf(eCmdChunkPart).size() == before + 3 || peer.closed; });
  ASSERT_FALSE(peer.closed);
  std::vector<Frame> parts = peer.framesOf(eCmdChunkPart);
  ASSERT_EQ(parts.size(), before + 3);
  EXPECT_EQ(parts[before + 1].field<unsigned int>(16), 0u);
  EXPECT_EQ(parts[before + 2].field<unsigned int>(16), 1u) << "one part in flight, no part skipped";
  acknowledgeAll(before + 2);
  ASSERT_EQ(peer.framesOf(eCmdFileSegmentCompleted).size(), 1u);
  parts = peer.framesOf(eCmdChunkPart);
  std::string sent;
  for (size_t i = before + 1; i < parts.size(); ++i) {
    EXPECT_EQ(fileOf(parts[i]), next);
    sent += parts[i].body().substr(22);
  }
  EXPECT_EQ(sent, upload.content.substr(100000, 30000));
  // The replaced part reached no progress report.
  std::vector<unsigned long long> expected;
  for (unsigned int k = 0; k < before; ++k) expected.push_back((k + 1) * 65536ull / 9);
  for (unsigned long long position : {107500ull, 115000ull, 122500ull, 130000ull})
    expected.push_back(position);
  EXPECT_EQ(upload.acked, expected);
}

INSTANTIATE_TEST_SUITE_P(Requests, UploadReplacedChunk,
                         ::testing::Values(Replacement{"FirstPartInFlight", 0, false, 65536},
                                           Replacement{"LaterPartInFlight", 3, false, 65536},
                                           Replacement{"AnotherFile", 1, true, 65536},
                                           Replacement{"NextChunkReadAhead", 8, false, 200000}),
                         [](const ::testing::TestParamInfo<Replacement>& info) { return std::string(info.param.name); });

// A refused request closes the session with its reason; the close frame goes
// out behind the answers that still wait for the socket, before it closes.
struct Refusal {
  const char* name;
  EStatus packageStatus;  // the upload object's answer to a package request
  const char* request;    // data_channel.py message; P the package, U the user
  unsigned int reason;
};

void PrintTo(const Refusal& refusal, std::ostream* out) { *out << refusal.name; }

class UploadRefusal : public UploadSession, public ::testing::WithParamInterface<Refusal> {};

TEST_P(UploadRefusal, TheReceiverReadsTheReasonAfterWaitingOutput) {
  // The socket takes little and the receiver reads nothing for now.
  int small = 4096;
  ASSERT_EQ(::setsockopt(starter.starts[0].handlerFd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  CTransportManagerHandler* handler = starter.starts[0].handler;
  upload.packageStatus = GetParam().packageStatus;
  const int kRequests = 40;
  const std::string fileRequest = fromHex(runDataChannel("msg request-file " + uidHex(kUploadPackage) + " " + uidHex(kUploadFile))[0]);
  std::string burst;
  for (int i = 0; i < kRequests; ++i) burst += fileRequest;
  peer.sendBytes(burst);
  ASSERT_TRUE(turnUntil([&] { return handler->stuffToSend(); }, 5000)) << "answers wait for the socket";

  std::string request = GetParam().request;
  request.replace(request.find(" P"), 2, " " + uidHex(kUploadPackage));
  if (request.find(" U") != std::string::npos) request.replace(request.find(" U"), 2, " " + uidHex(kUser));
  send(request);
  ASSERT_TRUE(turnUntil([&] { return sessions->Uploads().SessionCount() == 0; }, 5000));

  peer.pump([&] { return peer.closed; }, 5000);
  EXPECT_TRUE(peer.closed);
  EXPECT_EQ(peer.framesOf(eCmdReplyFileDetails).size(), static_cast<size_t>(kRequests));
  ASSERT_FALSE(peer.frames.empty());
  EXPECT_EQ(peer.frames.back().hex(), runDataChannel("msg close " + std::to_string(GetParam().reason))[0]);
  EXPECT_EQ(upload.disconnects.back(), std::make_pair(0, static_cast<int>(GetParam().reason)));
}

INSTANTIATE_TEST_SUITE_P(
    Requests, UploadRefusal,
    ::testing::Values(Refusal{"NoUploadSlot", eNoSlot, "request-package P U", eCloseNoUploadSlot},
                      Refusal{"PackageRemoved", eEntryNotFound, "request-package P U", eCloseRemoved},
                      Refusal{"DirectoryListing", eSuccess, "list-directory P", eCloseNoReason}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

// A receiver that keeps asking for segments and reads nothing: the sender
// stops taking its requests once a bounded amount of output waits, and
// serves the rest once the receiver reads.
TEST_F(UploadSession, RequestsOfAReceiverThatDoesNotReadWaitInItsSocket) {
  upload.content = pattern(65536);
  const int kRequests = 1000;
  std::string burst;
  const std::string request = fromHex(runDataChannel("msg request-segment " + uidHex(kUploadFile) + " 0 65536")[0]);
  for (int i = 0; i < kRequests; ++i) burst += request;
  peer.sendBytes(burst);
  CTransportManagerHandler* handler = starter.starts[0].handler;
  for (int i = 0; i < 300; ++i) sti::Dispatcher()->HandleEvents(1);
  // Each request is answered with a chunk header (48 bytes) and a part of
  // 8192 bytes (8218).
  const size_t bound = 2 * (CTransportManagerHandler::kMaxWaitingOutput / (48 + 8218) + 2);
  EXPECT_LE(handler->queuedFrames(), bound);
  int unread = 0;
  ASSERT_EQ(::ioctl(starter.starts[0].handlerFd, FIONREAD, &unread), 0);
  EXPECT_GT(unread, 0) << "requests wait in the socket";

  peer.pump([&] { return peer.framesOf(eCmdChunkHeader).size() == kRequests; }, 30000);
  EXPECT_EQ(peer.framesOf(eCmdChunkHeader).size(), static_cast<size_t>(kRequests));
  EXPECT_EQ(peer.framesOf(eCmdChunkPart).size(), static_cast<size_t>(kRequests));
  EXPECT_FALSE(peer.closed);
}

}  // namespace
