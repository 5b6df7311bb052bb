// Two dispatcher threads exchange data-session frames over TCP on
// 127.0.0.1 in both directions at once; every byte is checked.
//
// The volume is 100 MB each way, 16 MB under sanitizers; the environment
// variable DROVANA_NET_BULK_MB overrides it.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "NetTestSupport.h"
#include "TransportManager/SVDataHeaderWriter.h"
#include "TransportManager/SVDataMessageHeader.h"
#include "net/Dispatcher.h"
#include "net/MessageSocketHandler.h"
#include "net/TCPSocket.h"
#include "sti/Thread.h"

using sti::CDispatcher;
using sti::CFullHostAddress;
using sti::CFullIPAddress;
using sti::CTCPListenSocket;
using sti::CTCPSocket;

namespace {

// A variable set to 16 gives 16 << 20 = 16777216 bytes. Text without leading digits parses as 0,
// and then neither side has anything to send or wait for.
unsigned long long bulkBytes() {
  if (const char* mb = std::getenv("DROVANA_NET_BULK_MB")) return std::strtoull(mb, nullptr, 10) << 20;
  return (nettest::underSanitizer() ? 16ULL : 100ULL) << 20;
}

// The frames one side sends, reproducible by the other side.
struct FramePlan {
  // The sender and the checking side must hold the same seed for a direction, since lengths,
  // commands and bodies are all recomputed from it.
  unsigned long long seed;

  // Each step can be undone (xor with a shifted copy, multiplication by an odd number), so
  // different inputs give different results; 0 stays 0.
  static unsigned long long mix(unsigned long long x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    x ^= x >> 33;
    return x;
  }
  // Whole frame length, 4 to 66564; the first two are the extremes.
  unsigned length(unsigned long long index) const {
    if (index == 0) return 4;
    if (index == 1) return 66564;
    // The remainder is 0 to 66560, so adding 4 keeps the frame within 4 to 66564.
    return 4 + static_cast<unsigned>(mix(seed + index) % 66561);
  }
  // Cycles through 2 to 15: index 13 gives 15 and index 14 gives 2 again.
  unsigned char command(unsigned long long index) const { return static_cast<unsigned char>(2 + index % 14); }
  void body(unsigned long long index, unsigned char* out, size_t n) const {
    // The | 1 keeps the state from being zero; a zero state would stay zero through the shifts
    // below and fill the body with zeros.
    unsigned long long x = mix(seed * 31 + index) | 1;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::memcpy(out + i, &x, 8);
    }
    // Takes the last 0 to 7 bytes from the current state, lowest byte first. With n = 10 the loop
    // above writes bytes 0 to 7, and bytes 8 and 9 come from x >> 0 and x >> 8.
    for (; i < n; ++i) out[i] = static_cast<unsigned char>(x >> (8 * (i % 8)));
  }
};

typedef sti::CMessageSocketHandler<CTCPSocket, CSVDataMessageHeader, sti::SimpleAllocator, sti::SimpleQueue,
                                   sti::MessageHeaderTraits>
    BulkBase;

class BulkSession : public BulkBase {
 public:
  BulkSession(FramePlan mine, FramePlan theirs, unsigned long long target)
      : BulkBase(sti::SimpleAllocator<Buffer>()), m_mine(mine), m_theirs(theirs), m_target(target) {
    m_expected.reset(new unsigned char[CSVDataMessageHeader::kLargestFrame]);
    m_incoming = expectedIncoming();
  }

  // Keeps a few frames queued until everything is written.
  void topUp() {
    // Stops at four queued frames so that memory stays bounded however large the target is. The
    // socket check ends it once the session has been detached.
    while (getSocket() && m_sent < m_target && queuedFrames() < 4) {
      Buffer* frame = allocator().allocate();
      ASSERT_NE(frame, nullptr);
      unsigned length = m_mine.length(m_sentFrames);
      // The body starts after the 4-byte header, which is written separately below; for frame 0
      // the length is 4 and the body is empty.
      m_mine.body(m_sentFrames, frame->getBuffer() + 4, length - 4);
      frame->updateValidSize(length);
      Stream cursor(frame, sti::eStreamWrite, 0);
      CSVDataHeaderWriter()(cursor, length, m_mine.command(m_sentFrames));
      EStatus st = write(frame, ePriorityNormal);
      ASSERT_TRUE(st == eSuccess) << st;
      // Counts whole frames, header included, as dispatchMessage and expectedIncoming do. The last
      // frame may pass the target.
      m_sent += length;
      ++m_sentFrames;
    }
  }

  EStatus dispatchMessage(const CSVDataMessageHeader& header, Stream* stream) override {
    unsigned length = m_theirs.length(m_receivedFrames);
    // The sizes are compared first because the memcmp below reads length - 4 bytes from the
    // stream, which must really hold them.
    if (header.GetLength() != length || header.GetCommand() != m_theirs.command(m_receivedFrames) ||
        stream->getValidBytesLeft() != length - 4) {
      ++mismatches;
    } else {
      m_theirs.body(m_receivedFrames, m_expected.get(), length - 4);
      if (std::memcmp(m_expected.get(), stream->getRealBuffer() + stream->getPos(), length - 4) != 0) ++mismatches;
    }
    // Mismatched frames count too, so a bad frame shows up in mismatches and the loop can still
    // reach its end.
    received += header.GetLength();
    ++m_receivedFrames;
    return eSuccess;
  }
  // The peer closes once it has all it expects; only an earlier end is an
  // error.
  EStatus HandleError(EStatus st) override {
    // A close by the peer is recorded as an error only while bytes are still due; other failures
    // are always recorded. Either way finished ends the thread's loop.
    if (received.load() < m_incoming || st != eConnectionWasClosed) error = st;
    finished = true;
    return eSuccess;
  }
  // An answer other than eSuccess keeps the dispatcher from deleting the session, which is a local
  // variable of the test.
  EStatus notifySocketDeleted() override { return eNoMoreData; }  // the thread owns it

  // m_sent grows when a frame is queued, not when it leaves, so the queue must be empty as well.
  bool sentAll() const { return m_sent >= m_target && !stuffToSend(); }
  unsigned long long expectedIncoming() const {
    // The peer stops after the frame that reaches the target.
    unsigned long long total = 0, index = 0;
    while (total < m_target) total += m_theirs.length(index++);
    return total;
  }

  std::atomic<unsigned long long> received{0};
  int mismatches = 0;
  EStatus error = eSuccess;
  bool finished = false;

 private:
  FramePlan m_mine, m_theirs;
  unsigned long long m_target;
  unsigned long long m_sent = 0, m_sentFrames = 0, m_receivedFrames = 0;
  unsigned long long m_incoming = 0;
  std::unique_ptr<unsigned char[]> m_expected;
};

class BulkThread : public sti::CThread {
 public:
  BulkThread(const char* name, CTCPSocket* socket, BulkSession* session)
      : sti::CThread(name), m_socket(socket), m_session(session) {}
  // Ends the thread before the members main uses go away, also when a failed ASSERT leaves the
  // test early.
  ~BulkThread() override {
    shutdown();
    wait(0xFFFFFFFF);
  }
  int main() override {
    // Fetched inside main, so that registration, event passes and Close all happen on this thread.
    CDispatcher* d = sti::Dispatcher();
    if (d->RegisterSocket(m_socket, m_session, CDispatcher::eRead) != eSuccess) return 1;
    const unsigned long long incoming = m_session->expectedIncoming();
    while (!shouldShutdown() && !m_session->finished) {
      m_session->topUp();
      // Both directions must be done: leaving after only the sending half would close the
      // connection while the peer still writes.
      if (m_session->sentAll() && m_session->received.load() >= incoming) break;
      d->HandleEvents(5);
    }
    d->Close();
    return 0;
  }

 private:
  CTCPSocket* m_socket;
  BulkSession* m_session;
};

}  // namespace

TEST(BulkTransfer, TwoThreadsExchangeFramesBothWaysAtOnceByteExact) {
  const unsigned long long target = bulkBytes();
  CTCPListenSocket listener;
  // Port 0 lets the system pick a free port, which getSockAddr then reports for the client to
  // connect to.
  ASSERT_EQ(listener.Listen(CFullIPAddress(0x7F000001u, 0), 4), eSuccess);
  CFullIPAddress bound;
  ASSERT_EQ(listener.getSockAddr(bound), eSuccess);
  auto* client = new CTCPSocket;
  ASSERT_EQ(client->Connect(CFullHostAddress("127.0.0.1", bound.GetPort()), false), eSuccess);
  auto* server = new CTCPSocket;
  EStatus st = eTryLater;
  // Accept may answer eTryLater until the connection is in the listener's queue, so it is tried up
  // to 1000 times.
  for (int i = 0; i < 1000 && (st = listener.Accept(*server)) == eTryLater; ++i) STI_OS::sleep(1);
  ASSERT_EQ(st, eSuccess);

  FramePlan a{0xA11CE}, b{0xB0B};
  // The plans are crossed: what A sends by plan a, B checks by plan a, and the reverse for b.
  BulkSession sessionA(a, b, target), sessionB(b, a, target);
  {
    // The inner block destroys the threads before the sessions they point to.
    BulkThread threadA("bulk-a", client, &sessionA);
    BulkThread threadB("bulk-b", server, &sessionB);
    ASSERT_EQ(threadA.start(), eSuccess);
    ASSERT_EQ(threadB.start(), eSuccess);
    threadA.wait(0xFFFFFFFF);
    threadB.wait(0xFFFFFFFF);
  }
  EXPECT_EQ(sessionA.error, eSuccess);
  EXPECT_EQ(sessionB.error, eSuccess);
  EXPECT_EQ(sessionA.mismatches, 0);
  EXPECT_EQ(sessionB.mismatches, 0);
  EXPECT_EQ(sessionA.received.load(), sessionA.expectedIncoming());
  EXPECT_EQ(sessionB.received.load(), sessionB.expectedIncoming());
  EXPECT_GE(sessionA.received.load(), target);
}

TEST(BulkTransfer, OutOfRangeLengthsEndATcpSessionThroughItsErrorPath) {
  // One below and one above the accepted range of 4 to 66564.
  for (unsigned bad : {3u, 66565u}) {
    SCOPED_TRACE(bad);
    CTCPListenSocket listener;
    ASSERT_EQ(listener.Listen(CFullIPAddress(0x7F000001u, 0), 4), eSuccess);
    CFullIPAddress bound;
    listener.getSockAddr(bound);
    CTCPSocket client;
    ASSERT_EQ(client.Connect(CFullHostAddress("127.0.0.1", bound.GetPort()), false), eSuccess);
    auto* server = new CTCPSocket;
    EStatus st = eTryLater;
    for (int i = 0; i < 1000 && (st = listener.Accept(*server)) == eTryLater; ++i) STI_OS::sleep(1);
    ASSERT_EQ(st, eSuccess);
    FramePlan plan{1};
    // With a target of 0 the session expects no bytes, so HandleError would pass over a plain
    // close; only another status reaches error.
    BulkSession session(plan, plan, 0);
    ASSERT_EQ(sti::Dispatcher()->RegisterSocket(server, &session, CDispatcher::eRead), eSuccess);
    // A bare header with the length above the low eight bits and command 2 in them: 3 gives 0x302,
    // 66565 gives 0x1040502. No body follows, so the length alone must end the session.
    unsigned int word = (bad << 8) | 2;
    unsigned long count = 0;
    ASSERT_EQ(client.Write(4, reinterpret_cast<unsigned char*>(&word), count), eSuccess);
    ASSERT_TRUE(nettest::pumpUntil([&] { return session.finished; }, 200));
    EXPECT_EQ(session.error, eSocketError);
    EXPECT_FALSE(sti::Dispatcher()->IsRegistered(server));
    // Done in each round while the session, a local of this loop, is still alive.
    sti::Dispatcher()->Close();
  }
}
