// The message-socket framing with the data-session header, over local
// stream pairs.

#include "net/MessageSocketHandler.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "FrameCodecSupport.h"
#include "NetTestSupport.h"
#include "TransportManager/SVDataHeaderWriter.h"
#include "TransportManager/SVDataMessageHeader.h"
#include "net/Dispatcher.h"

using nettest::RawPollable;
using nettest::StreamPair;
using nettest::hexBytes;
using nettest::runFrameCodec;
using sti::CDispatcher;
using sti::TimeDiff;

namespace {

// Counts the buffers it has out; can be told to fail.
template <class B>
class CountingAllocator {
 public:
  // Hands out a counted buffer, or null while failNext is above zero. A refused request leaves
  // live alone, so live equals the buffers handed out and not yet freed. With failNext = 1 the
  // next call fails and the one after it succeeds again.
  B* allocate() {
    if (failNext > 0) {
      --failNext;
      return nullptr;
    }
    ++live;
    return new B();
  }
  void free(B* buffer) {
    --live;
    delete buffer;
  }
  // Static, so a test can read and set the counters without reaching the allocator inside the
  // handler. They outlive a single test, which is why the Framing fixture sets them back to zero.
  static inline int live = 0;
  static inline int failNext = 0;
};

// One dispatched message, copied out so that it can be checked after the handler is done with its
// buffer. The length includes the four header bytes; the body does not.
struct Frame {
  unsigned command;
  unsigned length;
  std::string body;
};

// A message whose body is raw bytes.
struct Blob {
  // Frames sent through writeBlob carry this command, hence the frameBytes(12, ...) in the
  // expectations below.
  static const unsigned char kCommand = 12;
  std::string bytes;
  template <class Stream>
  EStatus Write(Stream& stream) const {
    // A body too long for the stream shows up only as the stream's fail state, which is turned
    // into an error here so that the handler can refuse the message.
    stream.write(bytes.data(), static_cast<long>(bytes.size()));
    return stream.fail() ? eFail : eSuccess;
  }
};

typedef sti::CMessageSocketHandler<RawPollable, CSVDataMessageHeader, CountingAllocator, sti::SimpleQueue,
                                   sti::MessageHeaderTraits>
    SessionBase;

// Records what the handler reports, in order of arrival: frames, detach reasons and errors. A test
// steers it through replyBytes, which makes each frame trigger an answer, and results, which sets
// what successive dispatches return.
class Session : public SessionBase {
 public:
  Session() : SessionBase(CountingAllocator<Buffer>()) {}
  EStatus dispatchMessage(const CSVDataMessageHeader& header, Stream* stream) override {
    Frame f{header.GetCommand(), header.GetLength(), std::string()};
    // The stream already stands behind the header, so the bytes left are exactly the body: 7 for a
    // frame of length 11.
    unsigned long left = stream->getValidBytesLeft();
    f.body.assign(reinterpret_cast<const char*>(stream->getRealBuffer() + stream->getPos()), left);
    frames.push_back(f);
    // The frame was pushed just before, so the size is already 1 for the first answer: it is
    // filled with 'b', and the 26th with 'a'. InputWaitsWhileThePeerDoesNotReadTheOutput relies on
    // this to tell the answers apart.
    if (replyBytes > 0) writeBlob(std::string(replyBytes, static_cast<char>('a' + frames.size() % 26)));
    // Prepared results are used up front to back, one per frame; once they run out, each dispatch
    // succeeds.
    if (!results.empty()) {
      EStatus st = results.front();
      results.erase(results.begin());
      return st;
    }
    return eSuccess;
  }
  EStatus notifySocketDetach(DetachReason reason) override {
    detach.push_back(reason);
    return eSuccess;
  }
  EStatus HandleError(EStatus st) override {
    errors.push_back(st);
    return eSuccess;
  }
  EStatus notifySocketDeleted() override { return eNoMoreData; }  // owned by the test

  EStatus writeBlob(const std::string& body, EPriority priority = ePriorityNormal) {
    Blob blob{body};
    CSVDataHeaderWriter writer;
    return Write(blob, writer, priority);
  }

  std::vector<Frame> frames;
  size_t replyBytes = 0;  // answer every frame with a frame of this body size
  std::vector<EStatus> results;
  std::vector<int> detach;
  std::vector<EStatus> errors;
};

// Builds the header word by hand, apart from the writer under test: command in the low 8 bits,
// length in the 24 above. The word is copied in the machine's byte order, so header(5, 11) is
// 0x0B05, or 05 0B 00 00 on a little-endian machine. The command must stay below 256, or it would
// run into the length.
std::string header(unsigned command, unsigned length) {
  unsigned int word = (length << 8) | command;
  return std::string(reinterpret_cast<const char*>(&word), 4);
}

// The length field counts the header too: "payload" has 7 bytes and gives 11, an empty body gives
// 4.
std::string frameBytes(unsigned command, const std::string& body) {
  return header(command, static_cast<unsigned>(body.size() + 4)) + body;
}

// Byte i is (7 * i + seed) mod 256, so seed 1 starts 1, 8, 15. As 7 is odd, the pattern repeats
// only after 256 bytes, and different seeds below 256 give different bodies, so lost, shifted or
// swapped bytes show in a comparison.
std::string bodyOf(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + seed) & 0xFF);
  return s;
}

// Takes what is there now without waiting. An empty socket, a closed one and an error all just end
// the loop, so an empty result does not tell them apart.
std::string readAvailable(int fd) {
  std::string out;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

// Gives each test a registered Session on one end of a stream pair and the bare descriptor of the
// other end as its peer. The loop turns only when a test pumps it; some tests call HandleInput
// directly instead, to control exactly one readiness event.
class Framing : public ::testing::Test {
 protected:
  void SetUp() override {
    CountingAllocator<Session::Buffer>::live = 0;
    CountingAllocator<Session::Buffer>::failNext = 0;
    d = sti::Dispatcher();
    StreamPair pair;
    peer = pair.release(1);
    socket = new RawPollable(pair.release(0));
    session.reset(new Session);
    ASSERT_EQ(d->RegisterSocket(socket, session.get(), CDispatcher::eRead), eSuccess);
  }
  void TearDown() override {
    // The dispatcher was given a plain pointer to the session, so it is closed while the session
    // still exists. The buffer count is checked last, because destroying the session is what
    // returns buffers it still holds.
    d->Close();
    session.reset();
    if (peer >= 0) ::close(peer);
    EXPECT_EQ(CountingAllocator<Session::Buffer>::live, 0) << "every buffer went back";
  }

  // Reads the peer's end while the loop turns, until the handler has
  // written everything; false when it did not within the pass budget.
  bool drainUntilSent(std::string& received) {
    // Reading inside the condition makes room in the socket on every pass; without it the handler
    // could never finish a backlog larger than the socket buffers. Bytes are appended, so a caller
    // may pass in what it has read already.
    bool sent = nettest::pumpUntil(
        [&] {
          received += readAvailable(peer);
          return !session->stuffToSend();
        },
        2000, 1);
    // Also picks up what is left in the socket when the budget ran out.
    received += readAvailable(peer);
    return sent;
  }

  CDispatcher* d = nullptr;
  RawPollable* socket = nullptr;
  std::unique_ptr<Session> session;
  int peer = -1;
};

}  // namespace

// Checks the header in both directions against runFrameCodec: our bytes against its encoding, and
// our decoding against its own. The cases are collected into one call each way, with one output
// line per case; 255 and 0xFFFFFF fill the command and length fields completely.
TEST(DataSessionHeader, GoldenBytesMatchTheIndependentEncoder) {
  const struct {
    unsigned command, length;
  } cases[] = {{2, 4}, {6, 8}, {12, 66564}, {15, 1000}, {255, 0xFFFFFF}};
  std::string encodeArgs = "svdata", decodeArgs = "svdata-decode", ours, decodedByUs;
  for (const auto& c : cases) {
    sti::CSmartBuffer<66564> buffer;
    sti::CSmartBufferStream<66564> stream(&buffer, sti::eStreamWrite, 0);
    CSVDataHeaderWriter()(stream, c.length, static_cast<unsigned char>(c.command));
    ASSERT_EQ(buffer.getValidSize(), 4u);
    encodeArgs += " " + std::to_string(c.command) + " " + std::to_string(c.length);
    decodeArgs += " " + hexBytes(buffer.getBuffer(), 4);
    ours += hexBytes(buffer.getBuffer(), 4) + "\n";
    sti::CSmartBufferStream<66564> reader(&buffer, sti::eStreamRead, 0);
    CSVDataMessageHeader decoded;
    ASSERT_EQ(decoded.Read(reader), eSuccess);
    decodedByUs += std::to_string(decoded.GetCommand()) + " " + std::to_string(decoded.GetLength()) + "\n";
  }
  // The expected output has no newline after its last line.
  ours.pop_back();
  decodedByUs.pop_back();
  EXPECT_EQ(runFrameCodec(encodeArgs), ours);
  EXPECT_EQ(runFrameCodec(decodeArgs), decodedByUs);
  // Pins one case to literal numbers, so the test does not rest only on both sides agreeing.
  EXPECT_NE(decodedByUs.find("12 66564"), std::string::npos);
  CSVDataMessageHeader fresh;
  EXPECT_EQ(fresh.GetCommand(), 0);
  EXPECT_EQ(fresh.GetLength(), 0u);
  sti::CSmartBuffer<66564> shortBuffer;
  // One byte short of a header, so reading it must fail.
  shortBuffer.resize(3);
  sti::CSmartBufferStream<66564> tooShort(&shortBuffer, sti::eStreamRead, 0);
  EXPECT_EQ(fresh.Read(tooShort), eFail);
}

// A length that cannot be a frame is reported as 0. The cases sit on both sides of each limit: 3
// is shorter than the header itself, and 66565 is one more than the buffer holds.
TEST(DataSessionHeader, OnlyLengthsFromFourToTheBufferSizeAreFrames) {
  const struct {
    unsigned length;
    unsigned long expected;
  } cases[] = {{0, 0}, {3, 0}, {4, 4}, {5, 5}, {66564, 66564}, {66565, 0}, {0xFFFFFF, 0}};
  for (const auto& c : cases) {
    sti::CSmartBuffer<66564> buffer;
    std::string h = header(9, c.length);
    buffer.setAt(0, reinterpret_cast<const unsigned char*>(h.data()), 4);
    EXPECT_EQ(sti::MessageHeaderTraits<CSVDataMessageHeader>::ExtractLength(&buffer), c.expected) << c.length;
  }
}

TEST_F(Framing, AFrameIsDispatchedWithItsHeaderAndBody) {
  nettest::writeAll(peer, frameBytes(5, "payload") + frameBytes(6, ""));
  ASSERT_TRUE(nettest::pumpUntil([&] { return session->frames.size() == 2; }, 50));
  EXPECT_EQ(session->frames[0].command, 5u);
  EXPECT_EQ(session->frames[0].length, 11u);
  EXPECT_EQ(session->frames[0].body, "payload");
  EXPECT_EQ(session->frames[1].command, 6u);
  EXPECT_EQ(session->frames[1].length, 4u) << "a frame of just a header is valid";
  EXPECT_EQ(session->frames[1].body, "");
}

// Calls HandleInput once per piece, so each call sees an incomplete frame at a known point: half a
// header, then a whole header without its body. Both must return success and keep the bytes read
// so far for the next call.
TEST_F(Framing, AHeaderArrivingInTwoPiecesCompletesOnTheSecondEvent) {
  std::string f = frameBytes(3, "abc");
  nettest::writeAll(peer, f.substr(0, 2));
  EXPECT_EQ(session->HandleInput(), eSuccess);
  EXPECT_TRUE(session->frames.empty());
  nettest::writeAll(peer, f.substr(2, 2));
  EXPECT_EQ(session->HandleInput(), eSuccess);
  EXPECT_TRUE(session->frames.empty()) << "header complete, body missing";
  nettest::writeAll(peer, f.substr(4));
  EXPECT_EQ(session->HandleInput(), eSuccess);
  ASSERT_EQ(session->frames.size(), 1u);
  EXPECT_EQ(session->frames[0].body, "abc");
}

// Each bad length ends its connection, so every round builds its own pair and session instead of
// using the fixture. The values lie just outside the valid range of 4 to 66564.
TEST(FramingLimits, LengthsOutsideTheFrameRangeEndTheConnection) {
  for (unsigned bad : {3u, 66565u}) {
    SCOPED_TRACE(bad);
    StreamPair pair;
    auto* socket = new RawPollable(pair.release(0));
    Session session;
    ASSERT_EQ(sti::Dispatcher()->RegisterSocket(socket, &session, CDispatcher::eRead), eSuccess);
    nettest::writeAll(pair.fd[1], header(2, bad) + std::string(8, 'x'));
    ASSERT_TRUE(nettest::pumpUntil([&] { return !session.detach.empty(); }, 50));
    EXPECT_EQ(session.detach, std::vector<int>{sti::IBaseSockEventHandler::eDetachFailure});
    EXPECT_EQ(session.errors, std::vector<EStatus>{eSocketError});
    EXPECT_TRUE(session.frames.empty());
    // The session is local to this round, so the dispatcher has to let go of it before the round
    // ends.
    sti::Dispatcher()->Close();
  }
}

TEST_F(Framing, TheLargestFrameIsCarriedWhole) {
  // 66560 body bytes and the 4-byte header make 66564, the whole buffer.
  std::string body = bodyOf(66560, 3);
  // Written from a second thread because the stream pair may not hold the whole frame; on this
  // thread the write could block before the loop starts reading.
  std::thread writer([&] { nettest::writeAll(peer, frameBytes(12, body)); });
  ASSERT_TRUE(nettest::pumpUntil([&] { return session->frames.size() == 1; }, 500));
  writer.join();
  EXPECT_EQ(session->frames[0].length, 66564u);
  EXPECT_TRUE(session->frames[0].body == body);
}

TEST_F(Framing, AtMostFiveFramesAreTakenPerReadinessEvent) {
  std::string six;
  for (int i = 0; i < 6; ++i) six += frameBytes(2, std::string(1, static_cast<char>('a' + i)));
  nettest::writeAll(peer, six);
  // All six frames are waiting already, so only the limit per event can stop the first call at
  // five; the sixth stays for the next call.
  EXPECT_EQ(session->HandleInput(), eSuccess);
  EXPECT_EQ(session->frames.size(), 5u);
  EXPECT_EQ(session->HandleInput(), eSuccess);
  ASSERT_EQ(session->frames.size(), 6u);
  EXPECT_EQ(session->frames[5].body, "f");
}

TEST_F(Framing, DispatchResultsSteerTheBatch) {
  std::string three = frameBytes(2, "1") + frameBytes(2, "2") + frameBytes(2, "3");
  nettest::writeAll(peer, three);
  // 7 ends the batch quietly.
  session->results = {eMoreData};
  EXPECT_EQ(session->HandleInput(), eSuccess);
  EXPECT_EQ(session->frames.size(), 1u);
  // 8 stops reading this socket without detaching it.
  session->results = {eNoMoreData};
  ASSERT_TRUE(nettest::pumpUntil([&] { return session->frames.size() == 2; }, 50));
  // Gives the loop several chances to read the third frame, which is still waiting. It must stay
  // unread until the read mask is set again.
  for (int i = 0; i < 5; ++i) d->HandleEvents(5);
  EXPECT_EQ(session->frames.size(), 2u) << "no more reading";
  EXPECT_TRUE(session->detach.empty());
  ASSERT_EQ(d->SetReadMask(socket, true), eSuccess);
  ASSERT_TRUE(nettest::pumpUntil([&] { return session->frames.size() == 3; }, 50));
}

TEST_F(Framing, APeerThatClosesMidFrameEndsTheConnection) {
  // The header announces 100 bytes in all, 96 of them body, but only 7 follow before the close.
  nettest::writeAll(peer, header(2, 100) + "partial");
  ::close(peer);
  // Keeps TearDown from closing the descriptor a second time.
  peer = -1;
  ASSERT_TRUE(nettest::pumpUntil([&] { return !session->detach.empty(); }, 50));
  EXPECT_EQ(session->errors, std::vector<EStatus>{eConnectionWasClosed});
}

TEST_F(Framing, PartlyWrittenFramesKeepTheirPlaceAndFinishOnWriteReadiness) {
  int small = 4096;
  // Small socket buffers keep the 60004-byte frame from leaving in a single write, which creates
  // the partly written state this test needs.
  ASSERT_EQ(::setsockopt(socket->GetHandle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  ASSERT_EQ(::setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  std::string first = bodyOf(60000, 1), second = bodyOf(30000, 2);
  ASSERT_EQ(session->writeBlob(first), eSuccess);
  ASSERT_EQ(session->writeBlob(second), eSuccess);
  EXPECT_EQ(session->queuedFrames(), 2u) << "the first is partly out, the second waits";
  std::string received = readAvailable(peer);
  EXPECT_LT(received.size(), first.size() + 4);
  ASSERT_TRUE(drainUntilSent(received));
  EXPECT_TRUE(received == frameBytes(12, first) + frameBytes(12, second));
  // With the queue empty, a further write event reports that there is nothing more to send.
  EXPECT_EQ(session->HandleOutput(), eNoMoreData);
}

TEST_F(Framing, AWriteThroughFrameWaitsUntilTheSocketTookEverything) {
  int small = 4096;
  ASSERT_EQ(::setsockopt(socket->GetHandle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  std::string filler = bodyOf(50000, 4);
  ASSERT_EQ(session->writeBlob(filler), eSuccess);
  ASSERT_TRUE(session->stuffToSend()) << "the socket is full";
  std::string received;
  std::thread drainer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    while (received.size() < filler.size() + 4 + 20 + 4 + 3) {
      std::string more = readAvailable(peer);
      if (more.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      received += more;
    }
  });
  auto start = std::chrono::steady_clock::now();
  // The loop does not turn in this test, so this call itself has to push out the rest of the
  // filler and then its own frame before it returns.
  EXPECT_EQ(session->writeBlob(std::string(20, 'w'), ePriorityWriteThrough), eSuccess);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(session->stuffToSend()) << "everything is in the socket";
  // The drainer starts reading only after 120 ms, and the call cannot finish before that. The
  // lower bound leaves some slack because the clock is started after the thread.
  EXPECT_GE(took, std::chrono::milliseconds(100)) << "it slept until the socket took the rest";
  EXPECT_EQ(session->writeBlob("end"), eSuccess);
  drainer.join();
  EXPECT_TRUE(received == frameBytes(12, filler) + frameBytes(12, std::string(20, 'w')) + frameBytes(12, "end"));
}

TEST_F(Framing, PrioritiesDoNotReorderTheQueue) {
  ASSERT_EQ(session->writeBlob("one", ePriorityNormal), eSuccess);
  ASSERT_EQ(session->writeBlob("two", ePriorityWriteThrough), eSuccess);
  ASSERT_EQ(session->writeBlob("three", ePriorityNormal), eSuccess);
  // Nothing pumps the loop here, so the three writes sent the frames themselves, in the order of
  // the calls.
  EXPECT_EQ(readAvailable(peer), frameBytes(12, "one") + frameBytes(12, "two") + frameBytes(12, "three"));
}

TEST_F(Framing, AMessageThatDoesNotFitIsRefusedAndNothingQueued) {
  // With its header this body needs 66565 bytes, one too many. The failed attempt must give its
  // buffer back, and the same session must still accept a body one byte shorter.
  EXPECT_NE(session->writeBlob(std::string(66561, 'x')), eSuccess);
  EXPECT_FALSE(session->stuffToSend());
  EXPECT_EQ(CountingAllocator<Session::Buffer>::live, 0);
  EXPECT_EQ(session->writeBlob(std::string(66560, 'x')), eSuccess) << "the largest that fits";
}

TEST_F(Framing, WithoutABufferOutputFailsAndInputPausesWithoutDetaching) {
  CountingAllocator<Session::Buffer>::failNext = 1;
  EXPECT_EQ(session->writeBlob("x"), eNoMemory);
  EXPECT_FALSE(session->stuffToSend());
  // This time the refused buffer is the one needed for input. The frame stays in the socket, and a
  // later pass, which gets a buffer, delivers it.
  CountingAllocator<Session::Buffer>::failNext = 1;
  nettest::writeAll(peer, frameBytes(4, "later"));
  d->HandleEvents(20);
  EXPECT_TRUE(session->frames.empty());
  EXPECT_TRUE(session->detach.empty()) << "a missing buffer does not end the connection";
  ASSERT_TRUE(nettest::pumpUntil([&] { return session->frames.size() == 1; }, 200, 5));
  EXPECT_EQ(session->frames[0].body, "later");
}

TEST_F(Framing, DestroyingTheHandlerReturnsQueuedAndHalfReadBuffers) {
  int small = 4096;
  ASSERT_EQ(::setsockopt(socket->GetHandle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  ASSERT_EQ(session->writeBlob(bodyOf(60000, 5)), eSuccess);
  ASSERT_EQ(session->writeBlob(bodyOf(100, 6)), eSuccess);
  nettest::writeAll(peer, header(2, 50) + "half");
  EXPECT_EQ(session->HandleInput(), eSuccess);
  EXPECT_EQ(session->queuedFrames(), 2u);
  // Two output frames are queued as well, yet they are not counted: waiting output is kept outside
  // the allocator's buffers.
  EXPECT_EQ(CountingAllocator<Session::Buffer>::live, 1) << "only the half-read frame holds a buffer";
  session.reset();
  EXPECT_EQ(CountingAllocator<Session::Buffer>::live, 0);
}

TEST_F(Framing, WaitingFramesHoldOnlyTheirOwnBytes) {
  int small = 4096;
  ASSERT_EQ(::setsockopt(socket->GetHandle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  std::string expected;
  for (unsigned i = 0; i < 300; ++i) {
    std::string body = bodyOf(20, i);
    expected += frameBytes(12, body);
    ASSERT_EQ(session->writeBlob(body), eSuccess);
  }
  ASSERT_GT(session->queuedFrames(), 100u) << "the socket is full";
  EXPECT_EQ(CountingAllocator<Session::Buffer>::live, 0) << "no frame waits in a whole buffer";
  std::string received;
  ASSERT_TRUE(drainUntilSent(received));
  EXPECT_TRUE(received == expected);
}

// The peer sends many frames, each answered with a larger one, and reads
// nothing: input stops once the answers back up, and goes on once the peer
// has read them.
TEST_F(Framing, InputWaitsWhileThePeerDoesNotReadTheOutput) {
  int small = 4096;
  ASSERT_EQ(::setsockopt(socket->GetHandle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  const size_t kFrames = 600, kReply = 1000;
  session->replyBytes = kReply;
  std::string input;
  for (size_t i = 0; i < kFrames; ++i) input += frameBytes(2, "q");
  nettest::writeAll(peer, input);
  // The number of whole answers, 1004 bytes each with their header, that fit under the limit for
  // waiting output.
  const size_t kBacklog = Session::kMaxWaitingOutput / (kReply + 4);
  ASSERT_TRUE(nettest::pumpUntil([&] { return session->queuedFrames() > kBacklog; }, 2000, 1));
  const size_t taken = session->frames.size();
  for (int i = 0; i < 50; ++i) d->HandleEvents(1);
  EXPECT_EQ(session->frames.size(), taken) << "nothing read while the answers wait";
  // The answer that crosses the limit is still queued, so the backlog may exceed it by one frame
  // but no more.
  EXPECT_LE(session->queuedFrames(), kBacklog + 1);
  EXPECT_LT(taken, kFrames);

  std::string received;
  ASSERT_TRUE(nettest::pumpUntil(
      [&] {
        received += readAvailable(peer);
        return received.size() == kFrames * (kReply + 4);
      },
      20000, 1));
  ASSERT_EQ(session->frames.size(), kFrames);
  // Compares answer by answer, so a failure names the first wrong one. The fill letter uses i + 1
  // because the session counts a frame before answering it: answer 0 is all 'b', answer 25 all
  // 'a'.
  for (size_t i = 0; i < kFrames; ++i)
    ASSERT_EQ(received.substr(i * (kReply + 4), kReply + 4),
              frameBytes(12, std::string(kReply, static_cast<char>('a' + (i + 1) % 26))))
        << i;
  EXPECT_TRUE(session->detach.empty());
}

TEST_F(Framing, FramesWrittenBeforeTheSocketIsAttachedGoOutWithTheFirstWriteAfter) {
  d->UnregisterSocket(socket, false);
  Session detached;
  // Without a socket the write reports failure but still keeps the frame queued, so here eFail
  // does not mean the message is lost. The first write after attaching sends "early" ahead of
  // "late".
  EXPECT_EQ(detached.writeBlob("early"), eFail);
  EXPECT_TRUE(detached.stuffToSend());
  StreamPair pair;
  auto* fresh = new RawPollable(pair.release(0));
  ASSERT_EQ(d->RegisterSocket(fresh, &detached, CDispatcher::eRead), eSuccess);
  ASSERT_EQ(detached.writeBlob("late"), eSuccess);
  EXPECT_EQ(readAvailable(pair.fd[1]), frameBytes(12, "early") + frameBytes(12, "late"));
  // The session is a local object, so its socket is unregistered before it goes out of scope.
  d->UnregisterSocket(fresh, false);
}

TEST_F(Framing, TheIdleTimeOutClosesAQuietConnectionAndInputRestartsIt) {
  nettest::ManualClock clock;
  ASSERT_EQ(session->disconnectOnTimeout(TimeDiff(10000, sti::MILLISECONDS)), eSuccess);
  clock.advanceMs(9000);
  nettest::writeAll(peer, frameBytes(2, "keep"));
  ASSERT_TRUE(nettest::pumpUntil([&] { return session->frames.size() == 1; }, 50));
  clock.advanceMs(9000);  // 18 s in, 9 s after the input
  d->HandleEvents(0);
  EXPECT_TRUE(session->detach.empty());
  // Writing does not count as activity.
  ASSERT_EQ(session->writeBlob("out"), eSuccess);
  // Now 19001 ms in, which is 10001 ms after the last input but only 1001 ms after the write. The
  // connection closes, so only the input moved the deadline.
  clock.advanceMs(1001);
  d->HandleEvents(0);
  EXPECT_EQ(session->detach, std::vector<int>{sti::IBaseSockEventHandler::eDetachByOwner});
}

TEST_F(Framing, RearmingAndCancellingTheIdleTimeOut) {
  nettest::ManualClock clock;
  ASSERT_EQ(session->disconnectOnTimeout(TimeDiff(10000, sti::MILLISECONDS)), eSuccess);
  clock.advanceMs(5000);
  // Armed again while pending: moved to 20 s from now instead of refused.
  ASSERT_EQ(session->disconnectOnTimeout(TimeDiff(20000, sti::MILLISECONDS)), eSuccess);
  // At 15 s the first deadline of 10 s has passed, but the second arming moved it to 25 s, so the
  // connection must still be open.
  clock.advanceMs(10000);
  d->HandleEvents(0);
  EXPECT_TRUE(session->detach.empty());
  // An empty TimeDiff cancels the time-out. Cancelling once more finds nothing armed and returns
  // eNotFound, as the last line checks.
  ASSERT_EQ(session->disconnectOnTimeout(TimeDiff()), eSuccess);
  clock.advanceMs(60000);
  d->HandleEvents(0);
  EXPECT_TRUE(session->detach.empty());
  EXPECT_EQ(session->disconnectOnTimeout(TimeDiff()), eNotFound);
}
