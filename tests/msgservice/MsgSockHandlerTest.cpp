// The message socket handler on a real dispatcher: framing, the per-event
// frame cap, dropped frames, and the write queue.

#include <sys/socket.h>

#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "MsgTestSupport.h"

using msgtest::Connected;

namespace {

std::string lengthOnly(unsigned short length) {
  std::string bytes(2, '\0');
  bytes[0] = static_cast<char>(length & 0xFF);
  bytes[1] = static_cast<char>(length >> 8);
  return bytes;
}

// A frame of exactly `total` bytes.
std::string frameOfSize(unsigned short command, size_t total, unsigned int seq = 0) {
  return msgtest::frame(command, std::string(total - kMessageHeaderSize, 'x'), seq);
}

// Reads whole frames (plain, not coded) from a blocking descriptor.
std::vector<CMessageHeader> readFrames(int fd, size_t count, std::vector<std::string>* bodies = nullptr) {
  std::vector<CMessageHeader> headers;
  for (size_t i = 0; i < count; ++i) {
    std::string head = msgtest::readExactly(fd, 2);
    if (head.size() != 2) break;
    unsigned short length = static_cast<unsigned char>(head[0]) | (static_cast<unsigned char>(head[1]) << 8);
    std::string rest = msgtest::readExactly(fd, length - 2u);
    std::string whole = head + rest;
    CMessageBuffer buffer;
    buffer.setAt(0, reinterpret_cast<const unsigned char*>(whole.data()), whole.size());
    CMessageStream stream(&buffer, sti::eStreamRead, 0);
    CMessageHeader header;
    header.Read(stream);
    headers.push_back(header);
    if (bodies) bodies->push_back(whole.substr(kMessageHeaderSize));
  }
  return headers;
}

}  // namespace

// Lengths 2 and 18433 cannot be resynchronised: the connection ends. 3 and
// 18432 pass the length check (a 3-byte frame is then dropped at the header
// and the connection stays).
TEST(MsgSockHandlerTest, FrameLengthChecks) {
  const struct {
    std::string bytes;
    bool ends;
    size_t delivered;
  } cases[] = {
      {lengthOnly(2), true, 0},
      {lengthOnly(18433), true, 0},
      {lengthOnly(0), true, 0},
      {lengthOnly(3) + "z" + msgtest::frame(100), false, 1},
      {frameOfSize(100, 18432), false, 1},
      {lengthOnly(23) + std::string(21, 'q') + msgtest::frame(100, "after"), false, 1},
  };
  for (const auto& c : cases) {
    Connected connection;
    connection.client.record(100);
    nettest::writeAll(connection.peer, c.bytes);
    if (c.ends) {
      // The handler goes with its socket: note what it heard before that.
      std::vector<EStatus> errors;
      msgtest::CountingSockHandler* handler = connection.handler;
      EXPECT_TRUE(connection.pump([&] {
        if (!connection.socketGone) errors = handler->errors;
        return connection.socketGone;
      }));
      EXPECT_EQ(std::vector<EStatus>({eOutOfSync}), errors);
      EXPECT_TRUE(connection.peerSeesClose());
    } else {
      EXPECT_TRUE(connection.pump([&] { return connection.client.recorder.messages.size() == c.delivered; }));
      connection.pump([] { return false; }, 5);
      EXPECT_FALSE(connection.socketGone);
    }
    EXPECT_EQ(c.delivered, connection.client.recorder.messages.size());
  }
}

TEST(MsgSockHandlerTest, SixteenFramesTakeTwoInputEvents) {
  Connected connection;
  connection.client.record(100);
  std::string all;
  for (unsigned int i = 0; i < 16; ++i) all += msgtest::frame(100, "n", i);
  nettest::writeAll(connection.peer, all);
  ASSERT_TRUE(connection.pump([&] { return connection.client.recorder.messages.size() == 16; }));
  EXPECT_EQ(2, connection.handler->inputEvents);
  for (unsigned int i = 0; i < 16; ++i) EXPECT_EQ(i, connection.client.recorder.messages[i].header.SeqNumber);
}

TEST(MsgSockHandlerTest, FrameSplitIntoSingleBytes) {
  Connected connection;
  connection.client.record(100);
  const std::string whole = msgtest::frame(100, "split body");
  for (size_t i = 0; i < whole.size(); ++i) {
    nettest::writeAll(connection.peer, whole.substr(i, 1));
    connection.pump([] { return false; }, 2);
    if (i + 1 < whole.size()) ASSERT_TRUE(connection.client.recorder.messages.empty());
  }
  ASSERT_TRUE(connection.pump([&] { return connection.client.recorder.messages.size() == 1; }));
  EXPECT_EQ("split body", connection.client.recorder.messages[0].body);
  EXPECT_FALSE(connection.socketGone);
}

// A frame spoiled on the line fails its checksum. With the plain codec it
// is dropped and the next one is still delivered, because the dropped one
// used up its keystream. With the compressing codec the dropped frame never
// reached the decompressor, whose history would then lag the sender's: the
// connection ends rather than deliver wrong bytes.
TEST(MsgSockHandlerTest, SpoiledFrameIsDroppedOrEndsACompressingConnection) {
  const unsigned char key[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
  const unsigned char seed[4] = {1, 2, 3, 4};
  const struct {
    bool compressing;
    std::vector<std::string> delivered;
    bool ends;
  } cases[] = {
      {false, {"frame 0", "frame 2"}, false},
      {true, {"frame 0"}, true},
  };
  for (const auto& c : cases) {
    std::unique_ptr<CEncoder> peerEncoder(c.compressing ? new CCompressEncoder : new CEncoder);
    CDecoder* decoder = c.compressing ? new CCompressDecoder : new CDecoder;
    peerEncoder->Initialize(key, seed);
    decoder->Initialize(key, seed);
    Connected connection(decoder);
    connection.client.record(100);
    std::string bytes;
    for (int i = 0; i < 3; ++i) {
      // Repeated text, so that the compressor's history carries over.
      std::string text = msgtest::frame(100, "frame " + std::to_string(i), static_cast<unsigned>(i));
      CMessageBuffer buffer;
      buffer.setAt(0, reinterpret_cast<const unsigned char*>(text.data()), text.size());
      CMessageData message;
      message.buffer = &buffer;
      ASSERT_EQ(eSuccess, peerEncoder->EncodeMessage(message, CSocketData()));
      if (i == 1) buffer.getBuffer()[10] ^= 0x40;
      bytes.append(reinterpret_cast<const char*>(buffer.getBuffer()), buffer.getValidSize());
    }
    nettest::writeAll(connection.peer, bytes);
    std::vector<std::string> bodies;
    std::vector<EStatus> errors;
    msgtest::CountingSockHandler* handler = connection.handler;
    // The handler goes with its socket: note what it saw before that.
    auto note = [&] {
      if (connection.socketGone) return;
      bodies.clear();
      for (const auto& seen : connection.client.recorder.messages) bodies.push_back(seen.body);
      errors = handler->errors;
    };
    if (c.ends) {
      EXPECT_TRUE(connection.pump([&] {
        note();
        return connection.socketGone;
      })) << c.compressing;
      EXPECT_EQ(std::vector<EStatus>({eAuthFailed}), errors);
      EXPECT_TRUE(connection.peerSeesClose());
    } else {
      EXPECT_TRUE(connection.pump([&] {
        note();
        return bodies.size() == c.delivered.size();
      })) << c.compressing;
      EXPECT_FALSE(connection.socketGone);
    }
    EXPECT_EQ(c.delivered, bodies) << c.compressing;
  }
}

// A socket that takes only part of a frame keeps the rest queued, sends it
// first, and the frames behind it follow in order.
TEST(MsgSockHandlerTest, PartialWritesQueueInOrder) {
  Connected connection(nullptr, nullptr, 4096);
  const int frames = 12;
  for (int i = 0; i < frames; ++i)
    ASSERT_EQ(eSuccess, connection.client.send(200, std::string(9000, static_cast<char>('a' + i))));
  EXPECT_TRUE(connection.handler->isWriting());
  EXPECT_GT(connection.handler->getQueuedCount(), 0u);
  std::vector<std::string> bodies;
  std::vector<CMessageHeader> headers;
  std::thread reader([&] { headers = readFrames(connection.peer, frames, &bodies); });
  bool drained = connection.pump([&] { return !connection.handler->isWriting(); }, 2000);
  reader.join();
  EXPECT_TRUE(drained);
  ASSERT_EQ(static_cast<size_t>(frames), headers.size());
  for (int i = 0; i < frames; ++i) {
    EXPECT_EQ(static_cast<unsigned>(i), headers[i].SeqNumber);
    EXPECT_EQ(9024, headers[i].MessageLength);
    EXPECT_EQ(std::string(9000, static_cast<char>('a' + i)), bodies[i]);
  }
  EXPECT_EQ(0u, connection.handler->getQueuedCount());
  EXPECT_EQ(eNoMoreData, connection.handler->HandleOutput());
}

// Priority 3 returns only once the frame and everything queued before it
// have been written.
TEST(MsgSockHandlerTest, WriteThroughWaitsForTheSocket) {
  Connected connection(nullptr, nullptr, 4096);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(eSuccess, connection.client.send(200, std::string(9000, 'q')));
  ASSERT_TRUE(connection.handler->isWriting());
  std::vector<CMessageHeader> headers;
  std::thread reader([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    headers = readFrames(connection.peer, 5);
  });
  EXPECT_EQ(eSuccess, connection.client.send(201, std::string(12000, 'w'), ePriorityWriteThrough));
  EXPECT_FALSE(connection.handler->isWriting());
  EXPECT_EQ(0u, connection.handler->getQueuedCount());
  reader.join();
  ASSERT_EQ(5u, headers.size());
  EXPECT_EQ(201, headers[4].Command.Get());
}

namespace {

// Refuses to code one frame when told to.
class FailingEncoder : public IMsgEncoder {
 public:
  EStatus EncodeMessage(const CMessageData&, const CSocketData&) override { return failNext ? (failNext = false, eFail) : eSuccess; }
  EStatus getCompressionStats(unsigned long long& a, unsigned long long& b) const override {
    a = b = 0;
    return eSuccess;
  }
  bool failNext = false;
};

}  // namespace

// Sequence numbers are consecutive and a failed write uses one up; an
// empty body is a 24-byte frame.
TEST(MsgSockHandlerTest, SequenceNumbersAndEmptyBody) {
  FailingEncoder* encoder = new FailingEncoder;
  Connected connection(nullptr, encoder);
  ASSERT_EQ(eSuccess, connection.client.send(6));
  encoder->failNext = true;
  EXPECT_EQ(eFail, connection.client.send(6, "lost"));
  ASSERT_EQ(eSuccess, connection.client.send(7, "kept"));
  EXPECT_EQ(3u, connection.client.communicator.GetSeqCounter());
  std::vector<std::string> bodies;
  std::vector<CMessageHeader> headers = readFrames(connection.peer, 2, &bodies);
  ASSERT_EQ(2u, headers.size());
  EXPECT_EQ(24, headers[0].MessageLength);
  EXPECT_EQ(0u, headers[0].SeqNumber);
  EXPECT_EQ(0u, headers[0].Checksum);
  EXPECT_TRUE(headers[0].DestinationAddr.IsLoadBalance());
  EXPECT_EQ(2u, headers[1].SeqNumber);
  EXPECT_EQ("kept", bodies[1]);
}

TEST(MsgSockHandlerTest, CompressionStatsWithoutCodecsAddNothing) {
  Connected connection;
  SCompressionStats stats(1, 2, 3, 4);
  connection.handler->getCompressionStats(stats);
  EXPECT_EQ(1u, stats.ReceivedUncompressed);
  EXPECT_EQ(4u, stats.SentCompressed);
}

TEST(MsgSockHandlerTest, WriteWithoutSocketIsTryLater) {
  msgtest::ClientSide client;
  CMsgSockHandler handler(&client.communicator, nullptr, nullptr, nullptr, nullptr, nullptr);
  CMessageBuffer buffer;
  EXPECT_EQ(eTryLater, handler.Write(&buffer, ePriorityNormal));
  EXPECT_EQ(0u, buffer.getRefCount());
}
