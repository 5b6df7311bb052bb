// Network threads: posted messages, member-function timers, shut-down.

#include "net/NetworkThread.h"

#include <atomic>
#include <functional>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "FrameCodecSupport.h"
#include "NetTestSupport.h"
#include "net/Dispatcher.h"

using nettest::hexBytes;
using nettest::runFrameCodec;
using sti::CNetworkThread;
using sti::TimeDiff;

namespace {

// The most derived class: it stops its thread before any part of it goes.
class Worker final : public CNetworkThread {
 public:
  // Command numbers that choose what dispatchMessage does with a message. The number travels as
  // the second word of the message.
  enum { eRecord = 1, eStop = 15, eRaw = 5, eArgs = 7 };

  Worker() : CNetworkThread("net-worker") {}
  // Tests that already stopped the worker, or never started it, come through here too, so both
  // calls have to bear being repeated or made on an idle object.
  ~Worker() override {
    shutdown();
    wait(0xFFFFFFFF);
  }

  // The flag is a plain bool, so a test reads it only after wait() has returned.
  EStatus InitInstance() override {
    initialised = true;
    return eSuccess;
  }
  EStatus dispatchMessage(unsigned cmd, MessageStream* args) override {
    // Handled before the lock is taken, because HandleRun locks the same non-recursive mutex.
    // These internal requests are also left out of commands and delivered, so they don't disturb
    // the counts that tests wait for.
    if (cmd == eRun) return HandleRun();
    std::lock_guard<std::mutex> lock(mutex);
    commands.push_back(cmd);
    if (cmd == eRecord) {
      unsigned int value = 0;
      sti::ReadArgFromStream(*args, value);
      values.push_back(value);
    } else if (cmd == eRaw || cmd == eArgs) {
      // Records the whole message, header included, before any argument is read from the stream.
      rawMessages.push_back(hexBytes(args->getRealBuffer(), args->getValidSize()));
      if (cmd == eArgs) {
        unsigned int a = 0, b = 0;
        sti::CObjAddr<std::string> pointer;
        sti::ReadArgFromStream(*args, a);
        sti::ReadArgFromStream(*args, b);
        sti::ReadArgFromStream(*args, pointer);
        delete pointer.get();  // the receiving thread takes the object over
        received.push_back(a + b);
      }
    }
    // Raised last, so a test that sees the new count knows that the message has already been
    // recorded.
    delivered.fetch_add(1);
    // The failing status for eStop is what makes the base class give up the request pipe.
    return cmd == eStop ? eNotImplemented : eSuccess;
  }
  void onIdle() override { idleCalls.fetch_add(1); }
  void onTick(int timer, const sti::Time&) {
    if (timer == 1) ticksOne.fetch_add(1);
    if (timer == 2) ticksTwo.fetch_add(1);
  }

  // Runs a function on the worker's own thread (timers are set there).
  void onThread(std::function<void(Worker&)> f) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      work = std::move(f);
    }
    PostThreadMessage0(eRun);
    while (!workDone.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Reset for the next call. There is one work slot and one flag, so only one thread may use
    // onThread at a time.
    workDone = false;
  }
  EStatus HandleRun() {
    std::function<void(Worker&)> f;
    {
      std::lock_guard<std::mutex> lock(mutex);
      // The swap empties the slot under the lock, and the function then runs without it.
      f.swap(work);
    }
    if (f) f(*this);
    // Set only after the function has returned, so the caller of onThread can rely on its effects.
    workDone = true;
    return eSuccess;
  }

  static const unsigned eRun = 99;
  std::mutex mutex;
  std::vector<unsigned> commands;
  std::vector<unsigned int> values;
  std::vector<std::string> rawMessages;
  std::vector<unsigned int> received;
  std::atomic<int> delivered{0};
  std::atomic<int> idleCalls{0};
  std::atomic<int> ticksOne{0};
  std::atomic<int> ticksTwo{0};
  std::atomic<bool> workDone{false};
  std::function<void(Worker&)> work;
  bool initialised = false;
};

// Polls once a millisecond and returns as soon as the predicate holds. The predicate is tested
// before the deadline, so a result that arrives late in a sleep still counts.
bool waitFor(const std::function<bool()>& done, int ms = 5000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace

TEST(NetworkThread, MessagesArriveInTheirExactWireForm) {
  Worker worker;
  ASSERT_EQ(worker.initMessageQueue(), eSuccess);
  ASSERT_EQ(worker.start(), eSuccess);
  ASSERT_EQ(worker.PostThreadMessage0(Worker::eRaw), eSuccess);
  auto* object = new std::string("handed over");
  uintptr_t address = reinterpret_cast<uintptr_t>(object);
  // The string changes owner with the message: the worker deletes it in dispatchMessage, so the
  // test must not touch it again and compares only the address saved above.
  ASSERT_EQ(worker.PostThreadMessage(Worker::eArgs, 1u, 2u, sti::makePointerArgument(object)), eSuccess);
  ASSERT_TRUE(waitFor([&] { return worker.delivered.load() == 2; }));
  // Once the thread has ended, its vectors can be read without the mutex.
  worker.shutdown();
  worker.wait(0xFFFFFFFF);
  ASSERT_EQ(worker.rawMessages.size(), 2u);
  // Two little-endian 32-bit words: the length 8, which counts the header itself, and the command
  // 5.
  EXPECT_EQ(worker.rawMessages[0], "0800000005000000");
  // The pointer travels as a plain 64-bit number after the two 32-bit arguments.
  EXPECT_EQ(worker.rawMessages[1], runFrameCodec("ipc 7 u32:1 u32:2 u64:" + std::to_string(address)));
  EXPECT_EQ(worker.received, std::vector<unsigned int>{3u});
  EXPECT_TRUE(worker.initialised);
}

TEST(NetworkThread, TenThousandPostedMessagesArriveInOrderAndTimersFire) {
  Worker worker;
  ASSERT_EQ(worker.initMessageQueue(), eSuccess);
  ASSERT_EQ(worker.start(), eSuccess);
  worker.onThread([](Worker& w) {
    // The timer runs alongside the flood of messages, so the test also shows that neither starves
    // the other.
    EXPECT_EQ(w.SetTimer(1, TimeDiff(5, sti::MILLISECONDS), &Worker::onTick), eSuccess);
  });
  const unsigned kMessages = 10000;
  for (unsigned i = 0; i < kMessages; ++i) ASSERT_EQ(worker.PostThreadMessage(Worker::eRecord, i), eSuccess) << i;
  ASSERT_TRUE(waitFor([&] { return worker.delivered.load() >= int(kMessages); }, 30000));
  ASSERT_TRUE(waitFor([&] { return worker.ticksOne.load() >= 3; }));
  worker.shutdown();
  worker.wait(0xFFFFFFFF);
  ASSERT_EQ(worker.values.size(), kMessages);
  // Each message carried its own index, so a lost, doubled or reordered one breaks the match.
  for (unsigned i = 0; i < kMessages; ++i) ASSERT_EQ(worker.values[i], i);
  EXPECT_GT(worker.idleCalls.load(), 0);
}

TEST(NetworkThread, TimerNumbersAreSetOnceAndKilledOnce) {
  Worker worker;
  ASSERT_EQ(worker.initMessageQueue(), eSuccess);
  ASSERT_EQ(worker.start(), eSuccess);
  worker.onThread([](Worker& w) {
    EXPECT_EQ(w.SetTimer(2, TimeDiff(5, sti::MILLISECONDS), &Worker::onTick), eSuccess);
    // The same number again keeps the first period.
    EXPECT_EQ(w.SetTimer(2, TimeDiff(100000, sti::MILLISECONDS), &Worker::onTick), eSuccess);
    EXPECT_EQ(w.KillTimer(3), eNotFound);
  });
  // Had the second SetTimer replaced the period with 100 seconds, three ticks could not arrive
  // within the five seconds allowed here.
  ASSERT_TRUE(waitFor([&] { return worker.ticksTwo.load() >= 3; }));
  worker.onThread([](Worker& w) {
    EXPECT_EQ(w.KillTimer(2), eSuccess);
    EXPECT_EQ(w.KillTimer(2), eNotFound);
    // A timeout delivered by hand for a killed number finds no timer and so calls no handler.
    EXPECT_EQ(w.HandleTimeout(2, sti::Time::GetCurrentTime()), eNotFound);
  });
  int ticks = worker.ticksTwo.load();
  // Twelve periods of 5 ms, long enough for a surviving timer to show itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(worker.ticksTwo.load(), ticks);
}

TEST(NetworkThread, AfterShutdownNoTimerFiresAndTheRequestPipeIsGone) {
  Worker worker;
  ASSERT_EQ(worker.initMessageQueue(), eSuccess);
  ASSERT_EQ(worker.start(), eSuccess);
  worker.onThread([](Worker& w) { w.SetTimer(1, TimeDiff(1, sti::MILLISECONDS), &Worker::onTick); });
  ASSERT_TRUE(waitFor([&] { return worker.ticksOne.load() >= 2; }));
  worker.shutdown();
  worker.wait(0xFFFFFFFF);
  int ticks = worker.ticksOne.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(worker.ticksOne.load(), ticks);
  // The far end was closed with its object: posting now fails instead of
  // filling a pipe nobody reads.
  EStatus st = eSuccess;
  // The failure need not show on the very first post, so up to ten are tried and one has to fail.
  for (int i = 0; i < 10 && st == eSuccess; ++i) st = worker.PostThreadMessage0(Worker::eRecord);
  EXPECT_NE(st, eSuccess);
}

TEST(NetworkThread, AFailingDispatchDetachesTheRequestPipe) {
  Worker worker;
  ASSERT_EQ(worker.initMessageQueue(), eSuccess);
  ASSERT_EQ(worker.start(), eSuccess);
  worker.onThread([](Worker& w) { w.SetTimer(1, TimeDiff(2, sti::MILLISECONDS), &Worker::onTick); });
  ASSERT_EQ(worker.PostThreadMessage0(Worker::eStop), eSuccess);
  // The count rises inside dispatchMessage, slightly before its failing status gets back to the
  // loop.
  ASSERT_TRUE(waitFor([&] { return worker.delivered.load() == 1; }));
  // The result is not checked: what matters is that the message never reaches dispatchMessage,
  // whether or not the post itself succeeds.
  worker.PostThreadMessage(Worker::eRecord, 42u);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(worker.delivered.load(), 1) << "no message after the pipe was detached";
  int ticks = worker.ticksOne.load();
  // The timer set earlier still ticks, so only the pipe was lost and the loop keeps turning.
  ASSERT_TRUE(waitFor([&] { return worker.ticksOne.load() > ticks; })) << "the thread itself runs on";
}

TEST(NetworkThread, AMessageLongerThanTheBufferIsNotSent) {
  Worker worker;
  ASSERT_EQ(worker.initMessageQueue(), eSuccess);
  ASSERT_EQ(worker.start(), eSuccess);
  std::string big(9000, 'x');
  EXPECT_EQ(worker.PostThreadMessage(Worker::eRecord, big), eOutOfBounds);
  // The largest text that fits: 8181 bytes, 8 for the header and 3 more for the string argument
  // make exactly 8192.
  std::string fits(8192 - 8 - 3, 'y');
  EXPECT_EQ(worker.PostThreadMessage(Worker::eRaw, fits), eSuccess);
  ASSERT_TRUE(waitFor([&] { return worker.delivered.load() == 1; }));
  // The worker is still running here, so the lock is needed.
  std::lock_guard<std::mutex> lock(worker.mutex);
  EXPECT_EQ(worker.rawMessages.size(), 1u);
  // Two hex digits for each byte.
  EXPECT_EQ(worker.rawMessages[0].size(), 8192u * 2);
}

TEST(NetworkThread, AThreadWithoutAQueueStillRunsItsLoop) {
  Worker worker;
  ASSERT_EQ(worker.start(), eSuccess);
  ASSERT_TRUE(waitFor([&] { return worker.idleCalls.load() > 2; }));
  // Without initMessageQueue there is no pipe to post to, yet the loop above still turns and goes
  // idle.
  EXPECT_EQ(worker.PostThreadMessage0(Worker::eRecord), eConnectionWasClosed);
}

TEST(NetworkThread, AThreadThatNeverStartedClosesItsRequestPipe) {
  auto worker = std::make_unique<Worker>();
  ASSERT_EQ(worker->initMessageQueue(), eSuccess);
  // No thread reads the pipe, but it takes the message all the same.
  ASSERT_EQ(worker->PostThreadMessage0(Worker::eRecord), eSuccess) << "waits in the pipe";
  worker.reset();
  // The near end, served by this thread's dispatcher, sees the end of the
  // stream and goes away.
  struct Counter : sti::IDispatcherVisitor {
    int sockets = 0;
    void Visit(const sti::IPollableObject*, const sti::IBaseSockEventHandler*) override { ++sockets; }
  };
  ASSERT_TRUE(nettest::pumpUntil(
      [] {
        // Visit only adds, so each check needs a fresh counter. It counts every socket on this
        // thread's dispatcher, so ends left over from earlier tests in the process must be gone as
        // well.
        Counter c;
        sti::Dispatcher()->Traverse(&c);
        return c.sockets == 0;
      },
      100));
}
