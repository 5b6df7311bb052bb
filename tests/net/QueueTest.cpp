// Pipes, buffered encapsulators and fixed-size record queues between
// threads.

#include "net/MessageQueue.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "NetTestSupport.h"
#include "net/Dispatcher.h"
#include "net/Pipe.h"
#include "sti/BipBuffer.h"
#include "sti/Thread.h"

using sti::CDispatcher;
using sti::CMessageQueue;
using sti::CPipe;

namespace {

// A record the size of the transport manager's.
struct Record {
  unsigned int sequence;
  unsigned char payload[204];
};
// 4 + 204 bytes leave no room for padding, so each byte that crosses the pipe belongs to a field,
// and buffered sizes can be taken modulo 208.
static_assert(sizeof(Record) == 208, "record size");

// Derives each payload byte from the sequence and its position, truncated to 8 bits. Sequence 77
// gives 77 * 31 = 2387, so payload[0] is 83 and payload[1] is 84. The starting byte repeats only
// for sequences a multiple of 256 apart.
Record makeRecord(unsigned int sequence) {
  Record r;
  r.sequence = sequence;
  for (size_t i = 0; i < sizeof r.payload; ++i) r.payload[i] = static_cast<unsigned char>(sequence * 31 + i);
  return r;
}

// Rebuilds the pattern from the sequence inside the record itself, so no second copy is needed. If
// the payload of a neighbouring record ends up under this sequence, its bytes differ by 31 and the
// check fails.
bool recordIsIntact(const Record& r) {
  for (size_t i = 0; i < sizeof r.payload; ++i)
    if (r.payload[i] != static_cast<unsigned char>(r.sequence * 31 + i)) return false;
  return true;
}

// Collects records; optionally pauses now and then so that the pipe fills
// and records arrive split across reads.
class Collector : public sti::CIPCEventHandler<Record> {
 public:
  // Reports success even for a damaged record, so that delivery goes on and the test can count the
  // damage at the end.
  EStatus HandleMessage(const Record& r) override {
    received.push_back(r.sequence);
    if (!recordIsIntact(r)) ++damaged;
    // A pauseEvery of 0 turns the pauses off and must be tested first, as it would otherwise be a
    // division by zero.
    if (pauseEvery && received.size() % pauseEvery == 0) STI_OS::sleep(1);
    return eSuccess;
  }
  // Lets the base class read and deliver, then looks at what is left in the buffer. A remainder
  // that is no multiple of the record size means that input ended inside a record: 300 bytes left
  // would be one record and 92 bytes of the next.
  EStatus HandleInput() override {
    EStatus st = sti::CIPCEventHandler<Record>::HandleInput();
    if (getSocket() && getSocket()->GetBufferedSize() % sizeof(Record) != 0) ++partialSeen;
    return st;
  }
  EStatus notifySocketDetach(DetachReason reason) override {
    detachReason = reason;
    return eSuccess;
  }
  EStatus HandleError(EStatus st) override {
    error = st;
    return eSuccess;
  }
  EStatus notifySocketDeleted() override { return eNoMoreData; }  // the test owns it

  std::vector<unsigned int> received;
  int damaged = 0;
  size_t pauseEvery = 0;
  int partialSeen = 0;
  // -1 stands for no detach so far; the tests and the reader thread's loop compare against it.
  int detachReason = -1;
  EStatus error = eSuccess;
};

// Owns the two pipe objects but not their descriptors. The tests declare it before any queue, so
// it is destroyed after the local queues built on its pipes.
struct QueuePair {
  CPipe* nearEnd = nullptr;
  CPipe* farEnd = nullptr;
  QueuePair() { EXPECT_EQ(CPipe::CreatePair(&nearEnd, &farEnd), eSuccess); }
  ~QueuePair() {
    delete nearEnd;  // the queues own the descriptors
    delete farEnd;
  }
};

}  // namespace

TEST(Pipe, PairsAreLocalDomainSocketsThatCarryBytesBothWays) {
  CPipe* a = nullptr;
  CPipe* b = nullptr;
  ASSERT_EQ(CPipe::CreatePair(&a, &b), eSuccess);
  // Ownership is taken right after the pair is known to exist, so a failing ASSERT further down,
  // which returns from the test, still deletes both.
  std::unique_ptr<CPipe> ownA(a), ownB(b);
  // No address exists that another process could connect to.
  int domain = 0;
  // getsockopt reads this as the room available, so it must be set before the call.
  socklen_t len = sizeof domain;
  ASSERT_EQ(::getsockopt(a->GetHandle(), SOL_SOCKET, SO_DOMAIN, &domain, &len), 0);
  EXPECT_EQ(domain, AF_UNIX);
  unsigned long count = 0;
  const unsigned char ping[] = "ping";
  ASSERT_EQ(a->Write(4, ping, count), eSuccess);
  EXPECT_EQ(count, 4u);
  unsigned char in[8] = {};
  ASSERT_EQ(b->Read(sizeof in, in, count), eSuccess);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(in), count), "ping");
  ASSERT_EQ(b->Write(2, ping, count), eSuccess);
  ASSERT_EQ(a->Read(sizeof in, in, count), eSuccess);
  EXPECT_EQ(count, 2u);
  // A zero-sized read succeeds with a count of 0 although nothing is waiting. That keeps it apart
  // from the end of the stream, which has a status of its own below.
  EXPECT_EQ(a->Read(0, in, count), eSuccess);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(a->GetStatus(), eSuccess);
  // Needed before the next read: on an empty pipe a blocking read would wait for ever, as this
  // thread is also the only writer.
  ASSERT_TRUE(a->SetNonblocking());
  EXPECT_EQ(a->Read(sizeof in, in, count), eTryLater);
  a->Close();
  EXPECT_FALSE(a->IsAttached());
  // Here b was never made non-blocking; its read returns because the other end is gone.
  EXPECT_EQ(b->Read(sizeof in, in, count), eConnectionWasClosed);
  b->Close();
}

// Walks the buffer through its two regions: A holds the older bytes, B the newer ones placed at
// the front of the array once more room lies there. The first part joins B to A in place, the
// second has to move both, and the last covers the edge cases of commit and empty buffers.
TEST(BipBuffer, ReservesAndLinearisesAsTheRegionsDictate) {
  sti::CBipBuffer<1024> bip;
  unsigned long got = 0;
  unsigned char* p = bip.Reserve(600, got);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(got, 600u);
  EXPECT_EQ(bip.OffsetOf(p), 0u);
  bip.Commit(600);
  // Region A is now 500..599, with 500 bytes free before it and 424 after it.
  bip.DecommitBlock(500);
  unsigned long size = 0;
  EXPECT_EQ(bip.OffsetOf(bip.GetContiguousBlock(size)), 500u);
  EXPECT_EQ(size, 100u);
  p = bip.Reserve(600, got);
  EXPECT_EQ(got, 500u) << "more room before region A than after it";
  EXPECT_EQ(bip.OffsetOf(p), 0u);
  // Marks the bytes of B so that the check on block[150] can tell where they went.
  std::memset(p, 'b', 100);
  bip.Commit(100);
  EXPECT_EQ(bip.GetCommittedSize(), 200u);
  // B fits behind A in the same array.
  unsigned char* block = bip.GetBlock(150, got);
  // A alone has 100 bytes, too few for 150, so B's 100 are joined on at 600..699. Index 150 is
  // therefore a byte of B.
  EXPECT_EQ(got, 200u);
  EXPECT_EQ(bip.OffsetOf(block), 500u);
  EXPECT_EQ(block[150], 'b');

  sti::CBipBuffer<1024> wrapped;
  wrapped.Reserve(1020, got);
  wrapped.Commit(1020);
  wrapped.DecommitBlock(900);  // A: 900..1019
  // Only 4 bytes are free behind A but 900 before it, so B starts at 0.
  p = wrapped.Reserve(200, got);
  ASSERT_EQ(got, 200u);
  std::memset(p, 'z', 200);
  wrapped.Commit(200);  // B: 0..199
  block = wrapped.GetBlock(300, got);
  // Joined in place, 120 + 200 bytes from offset 900 would end at 1220, beyond the 1024 of the
  // array. The result starts at 0 with A first, and index 319 is the last byte of B.
  EXPECT_EQ(got, 320u) << "moved to the spare array";
  EXPECT_EQ(wrapped.OffsetOf(block), 0u);
  EXPECT_EQ(block[319], 'z');
  // One byte more than is committed gives null and a size of 0, not a shorter block.
  EXPECT_EQ(wrapped.GetBlock(321, got), nullptr);
  EXPECT_EQ(got, 0u);

  sti::CBipBuffer<16> small;
  small.Reserve(8, got);
  small.Commit(0);
  EXPECT_EQ(small.GetCommittedSize(), 0u) << "commit 0 cancels";
  small.Reserve(8, got);
  small.Commit(20);
  EXPECT_EQ(small.GetCommittedSize(), 8u) << "only what was reserved";
  sti::CBipBuffer<16> empty;
  // Even a request for 0 bytes gives null when nothing is committed.
  EXPECT_EQ(empty.GetBlock(0, got), nullptr);
}

namespace {

// A socket that takes only as many bytes as it is told to.
class MeteredSocket {
 public:
  MeteredSocket() = default;
  explicit MeteredSocket(int) {}
  // Hands out the front of inbox. An empty inbox counts as nothing yet, never as a closed
  // connection.
  EStatus Read(unsigned long max, unsigned char* buffer, unsigned long& count) {
    count = std::min<unsigned long>(max, inbox.size());
    if (count == 0) return eTryLater;
    std::memcpy(buffer, inbox.data(), count);
    inbox.erase(0, count);
    return eSuccess;
  }
  // Each write uses up room, so a 700-byte write with room for 300 takes 300 and the next one gets
  // eTryLater until the test sets room again.
  EStatus Write(unsigned long length, const unsigned char* data, unsigned long& count) {
    count = std::min<unsigned long>(length, room);
    if (count == 0) return eTryLater;
    room -= count;
    outbox.append(reinterpret_cast<const char*>(data), count);
    return eSuccess;
  }
  unsigned long room = 0;
  std::string inbox, outbox;
};

std::string pattern(char c, size_t n) { return std::string(n, c); }

}  // namespace

TEST(BufferedEncapsulator, WritesAreAllOrNothingAndKeepTheirOrder) {
  sti::CBufferedEncapsulator<MeteredSocket, 1024> socket;
  unsigned long written = 0;
  bool pending = false;
  std::string a = pattern('a', 700), b = pattern('b', 700), c = pattern('c', 300);
  // 300 of the 700 bytes go out at once and 400 wait in the buffer.
  socket.room = 300;
  ASSERT_EQ(socket.Write(reinterpret_cast<const unsigned char*>(a.data()), a.size(), written, pending), eSuccess);
  EXPECT_EQ(written, 700u);
  EXPECT_TRUE(pending);
  EXPECT_EQ(socket.GetPendingSize(), 400u);
  // 624 bytes are free: a 700-byte record is refused whole.
  EXPECT_EQ(socket.Write(reinterpret_cast<const unsigned char*>(b.data()), b.size(), written, pending), eTryLater);
  // The count speaks for the refused record, while pending still speaks for the 400 older bytes.
  EXPECT_EQ(written, 0u);
  EXPECT_TRUE(pending);
  // A smaller one is queued behind the waiting bytes, not written past them.
  socket.room = 100;
  // 400 + 300 bytes fit into 1024. All 300 count as written though they are only queued; had they
  // gone straight out, the outbox would show c in the middle of a.
  ASSERT_EQ(socket.Write(reinterpret_cast<const unsigned char*>(c.data()), c.size(), written, pending), eSuccess);
  EXPECT_EQ(written, 300u);
  socket.room = 5000;
  // The overload without data only flushes what is queued.
  ASSERT_EQ(socket.Write(pending), eSuccess);
  EXPECT_FALSE(pending);
  EXPECT_EQ(socket.outbox, a + c);
  // Nothing queued and a willing socket: straight through.
  ASSERT_EQ(socket.Write(reinterpret_cast<const unsigned char*>(b.data()), b.size(), written, pending), eSuccess);
  EXPECT_FALSE(pending);
  EXPECT_EQ(socket.outbox, a + c + b);
}

TEST(BufferedEncapsulator, ReadsHandOutBlocksOfAtLeastTheAskedSize) {
  sti::CBufferedEncapsulator<MeteredSocket, 1024> socket;
  const unsigned char* block = nullptr;
  unsigned long got = 0;
  EXPECT_EQ(socket.Read(&block, 10, got), eTryLater);
  socket.inbox = pattern('x', 6);
  EXPECT_EQ(socket.Read(&block, 10, got), eTryLater);
  EXPECT_EQ(socket.GetBufferedSize(), 6u) << "what came stays buffered";
  // The first 6 bytes were moved into the buffer, so this makes 1006 bytes in all.
  socket.inbox = pattern('y', 1000);
  ASSERT_EQ(socket.Read(&block, 10, got), eSuccess);
  // This overload gives exactly the size asked for, although far more is buffered by now.
  EXPECT_EQ(got, 10u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(block), got), "xxxxxxyyyy");
  socket.CompleteRead(got);
  // With a minimum and a maximum, the call hands out all that is buffered up to the maximum: 996
  // bytes here.
  ASSERT_EQ(socket.Read(&block, 0, 2000, got), eSuccess);
  EXPECT_EQ(got, 1006u - 10u) << "no socket read while enough is buffered";
  socket.CompleteRead(got);
  EXPECT_EQ(socket.GetBufferedSize(), 0u);
}

TEST(MessageQueue, OneRecordReachesTheHandlerInOnePass) {
  QueuePair pair;
  // The registered end is made with new and left to the dispatcher; the writer is never registered
  // and can be a local.
  auto* reader = new CMessageQueue<Record>(pair.farEnd);
  CMessageQueue<Record> writer(pair.nearEnd);
  Collector collector;
  ASSERT_EQ(sti::Dispatcher()->RegisterSocket(reader, &collector, CDispatcher::eRead), eSuccess);
  ASSERT_EQ(writer.push(makeRecord(77)), eSuccess);
  sti::Dispatcher()->HandleEvents(100);
  EXPECT_EQ(collector.received, std::vector<unsigned int>{77});
  EXPECT_EQ(collector.damaged, 0);
  // The registration refers to the local collector, so the dispatcher is closed before the
  // collector goes out of scope.
  sti::Dispatcher()->Close();
}

TEST(MessageQueue, APartialRecordWaitsForItsRestWithoutDetaching) {
  QueuePair pair;
  // The test writes to the bare descriptor, since a queue's push takes whole records only.
  int rawWriter = pair.nearEnd->GetHandle();
  auto* reader = new CMessageQueue<Record>(pair.farEnd);
  Collector collector;
  ASSERT_EQ(sti::Dispatcher()->RegisterSocket(reader, &collector, CDispatcher::eRead), eSuccess);
  Record a = makeRecord(1), b = makeRecord(2);
  std::string bytes(reinterpret_cast<char*>(&a), sizeof a);
  bytes.append(reinterpret_cast<char*>(&b), sizeof b);
  nettest::writeAll(rawWriter, bytes.substr(0, 100));
  // Several passes, so that a reader that took the missing bytes for a failure would have time to
  // detach.
  for (int i = 0; i < 3; ++i) sti::Dispatcher()->HandleEvents(10);
  EXPECT_TRUE(collector.received.empty());
  EXPECT_EQ(collector.detachReason, -1) << "the queue stays attached";
  // The rest of the first and all of the second arrive together: both are
  // delivered, the second without waiting for more input.
  nettest::writeAll(rawWriter, bytes.substr(100));
  // 316 bytes are new: 108 complete the first record and 208 make up the second.
  sti::Dispatcher()->HandleEvents(100);
  EXPECT_EQ(collector.received, (std::vector<unsigned int>{1, 2}));
  EXPECT_EQ(collector.damaged, 0);
  sti::Dispatcher()->Close();
  ::close(rawWriter);
}

TEST(MessageQueue, ClosingTheWritingEndDetachesTheReader) {
  QueuePair pair;
  auto* reader = new CMessageQueue<Record>(pair.farEnd);
  auto writer = std::make_unique<CMessageQueue<Record>>(pair.nearEnd);
  Collector collector;
  ASSERT_EQ(sti::Dispatcher()->RegisterSocket(reader, &collector, CDispatcher::eRead), eSuccess);
  writer.reset();  // closes its descriptor
  ASSERT_TRUE(nettest::pumpUntil([&] { return collector.detachReason != -1; }, 50));
  EXPECT_EQ(collector.detachReason, sti::IBaseSockEventHandler::eDetachFailure);
  EXPECT_EQ(collector.error, eConnectionWasClosed);
  sti::Dispatcher()->Close();
}

TEST(MessageQueue, ANonBlockingPushIntoAFullPipeSendsNothingOfTheRecord) {
  QueuePair pair;
  CMessageQueue<Record> writer(pair.nearEnd);
  CMessageQueue<Record> reader(pair.farEnd);
  // Nothing drains the pipe while this thread pushes, so a blocking push would hang once it is
  // full.
  ASSERT_TRUE(writer.SetNonblocking());
  unsigned int pushed = 0;
  EStatus st = eSuccess;
  while ((st = writer.push(makeRecord(pushed))) == eSuccess) ++pushed;
  EXPECT_EQ(st, eTryLater);
  EXPECT_GT(pushed, 0u);
  ASSERT_TRUE(reader.SetNonblocking());
  unsigned int popped = 0;
  Record r;
  // The number pushed so far was used as the sequence, so the records must come back as 0, 1, 2
  // and so on. The loop ends when the non-blocking pop finds no further whole record.
  while (reader.pop(r) == eSuccess) {
    ASSERT_EQ(r.sequence, popped);
    ASSERT_TRUE(recordIsIntact(r));
    ++popped;
  }
  EXPECT_EQ(popped, pushed);
  EXPECT_EQ(reader.GetBufferedSize(), 0u) << "no stray bytes of the refused record";
}

namespace {

// Serves a queue's reading end on its own dispatcher thread.
class ReaderThread : public sti::CThread {
 public:
  // The queue and the collector are borrowed and must outlive the thread.
  ReaderThread(CMessageQueue<Record>* queue, Collector* collector, unsigned int expected)
      : sti::CThread("queue-reader"), m_queue(queue), m_collector(collector), m_expected(expected) {}
  // The join belongs in this destructor: main() uses members of this class, which would be gone by
  // the time the base destructor runs.
  ~ReaderThread() override {
    shutdown();
    wait(0xFFFFFFFF);
  }
  int main() override {
    // Registered from inside main(), so that the dispatcher is used on the thread that runs its
    // loop.
    if (sti::Dispatcher()->RegisterSocket(m_queue, m_collector, CDispatcher::eRead) != eSuccess) return 1;
    while (!shouldShutdown() && m_collector->received.size() < m_expected && m_collector->detachReason == -1)
      sti::Dispatcher()->HandleEvents(20);
    // Read before Close(), so that nothing Close() reports can pass for a detach during the run.
    detachBeforeClose = m_collector->detachReason;
    sti::Dispatcher()->Close();
    return 0;
  }

  // -2 means main() never got as far as its loop's end, for example because registering failed.
  int detachBeforeClose = -2;

 private:
  CMessageQueue<Record>* m_queue;
  Collector* m_collector;
  unsigned int m_expected;
};

}  // namespace

TEST(MessageQueue, TwoHundredThousandRecordsCrossThreadsInOrder) {
  const unsigned int kRecords = 200000;
  QueuePair pair;
  auto* reading = new CMessageQueue<Record>(pair.farEnd);
  CMessageQueue<Record> writer(pair.nearEnd);
  ASSERT_TRUE(writer.SetNonblocking());
  Collector collector;
  collector.pauseEvery = 5000;  // lets the pipe fill now and then
  ReaderThread thread(reading, &collector, kRecords);
  ASSERT_EQ(thread.start(), eSuccess);
  unsigned int refused = 0;
  for (unsigned int i = 0; i < kRecords; ++i) {
    Record r = makeRecord(i);
    EStatus st;
    // The same record is pushed again unchanged. That is right only because a refused push sends
    // no part of it; otherwise its first bytes would arrive twice.
    while ((st = writer.push(r)) == eTryLater) {
      ++refused;
      sti::CThread::yield();
    }
    ASSERT_EQ(st, eSuccess) << i;
  }
  // The collector has no lock. Joining the thread first makes its results visible here and ends
  // all writing to them.
  thread.wait(0xFFFFFFFF);
  ASSERT_EQ(collector.received.size(), kRecords);
  // Each position must equal its sequence, which rules out lost, doubled and reordered records at
  // once.
  for (unsigned int i = 0; i < kRecords; ++i) ASSERT_EQ(collector.received[i], i);
  EXPECT_EQ(collector.damaged, 0);
  EXPECT_EQ(thread.detachBeforeClose, -1) << "the queue stayed attached throughout";
  EXPECT_GT(refused, 0u) << "the pipe was full at times";
  EXPECT_GT(collector.partialSeen, 0) << "records arrived split across reads";
}
