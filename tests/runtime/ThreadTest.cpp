#include "sti/Thread.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "RuntimeTestSupport.h"
#include "main/SVService.h"
#include "net/Dispatcher.h"
#include "net/Poll.h"
#include "sti/Logger.h"
#include "support/ShiftedWallClock.h"

namespace {

using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;
using Clock = std::chrono::steady_clock;

// A loop that polls its stop request like the library's threads do.
class LoopThread : public sti::CThread {
 public:
  explicit LoopThread(const char* name = "loop") : CThread(name, false) {}
  ~LoopThread() override {
    shutdown();
    wait(0xFFFFFFFF);
  }
  int main() override {
    char osName[32] = {};
    pthread_getname_np(pthread_self(), osName, sizeof osName);
    m_osName = osName;
    m_current = sti::threadman::CThreadManager::Singleton::Instance()->getCurrentThread();
    while (!shouldShutdown()) {
      ++m_passes;
      sti::CThread::sleep(1);
    }
    return 7;
  }
  std::string m_osName;
  sti::CThread* m_current = nullptr;
  std::atomic<int> m_passes{0};
};

bool waitFor(const std::function<bool()>& condition, int milliseconds = 10000) {
  auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(ThreadTest, StopsPromptlyWhenAsked) {
  LoopThread thread;
  ASSERT_EQ(thread.start(), eSuccess);
  ASSERT_TRUE(waitFor([&] { return thread.m_passes.load() > 0; }));
  EXPECT_TRUE(thread.isRunning());
  auto asked = Clock::now();
  thread.shutdown();
  thread.wait(0xFFFFFFFF);
  // Seen at the next refresh of the cached flag, about 100 ms at most.
  EXPECT_LT(Clock::now() - asked, std::chrono::seconds(2));
  EXPECT_FALSE(thread.isRunning());
  EXPECT_EQ(thread.m_current, &thread);
}

// The cached stop flag, driven by a hand-moved monotonic clock on one thread.
unsigned long long gNowNanos = 0;
unsigned long long fakeNowNanos() { return gNowNanos; }
const STI_OS::ClockSource kFakeClock = {nullptr, &fakeNowNanos};

TEST(ThreadTest, StopRequestIsSeenWithinTheRefreshInterval) {
  STI_OS::setClockSource(&kFakeClock);
  gNowNanos = 1000000000000ull;
  {
    LoopThread thread;  // never started: the test polls it itself
    EXPECT_FALSE(thread.shouldShutdown());  // refreshes: next at +100 ms
    gNowNanos += 10000000;
    thread.shutdown();
    EXPECT_FALSE(thread.shouldShutdown()) << "cached until the refresh";
    gNowNanos += 90000000;  // exactly at the refresh time: still cached
    EXPECT_FALSE(thread.shouldShutdown());
    gNowNanos += 1000;
    EXPECT_TRUE(thread.shouldShutdown());
  }
  STI_OS::setClockSource(nullptr);
}

TEST(ThreadTest, FirstTestAfterConstructionReadsTheRequest) {
  LoopThread thread;
  thread.shutdown();  // before start: stops at its loop's first test
  ASSERT_EQ(thread.start(), eSuccess);
  EXPECT_EQ(thread.wait(0xFFFFFFFF), eSuccess);
  EXPECT_EQ(thread.m_passes.load(), 0);
}

TEST(ThreadTest, WaitAndStartEdgeCases) {
  LoopThread never;
  auto start = Clock::now();
  EXPECT_EQ(never.wait(0xFFFFFFFF), eSuccess);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
  EXPECT_FALSE(never.isRunning());

  LoopThread once;
  ASSERT_EQ(once.start(), eSuccess);
  EXPECT_EQ(once.start(), eFail);  // started once only
  once.shutdown();
  EXPECT_EQ(once.wait(0xFFFFFFFF), eSuccess);
  EXPECT_EQ(once.wait(0xFFFFFFFF), eSuccess);  // already joined

  EXPECT_EQ(once.setPriority(sti::CThread::eHighPriority), eNotImplemented);
  EXPECT_EQ(once.terminate(), eSuccess);
}

TEST(ThreadTest, DestroyingARunningThreadStopsAndJoinsIt) {
  std::atomic<bool> stillRunning{true};
  auto thread = std::make_unique<LoopThread>();
  ASSERT_EQ(thread->start(), eSuccess);
  ASSERT_TRUE(waitFor([&] { return thread->m_passes.load() > 0; }));
  // Destroyed from yet another thread.
  std::thread destroyer([&] {
    thread.reset();
    stillRunning = false;
  });
  destroyer.join();
  EXPECT_FALSE(stillRunning.load());
  EXPECT_TRUE(sti::threadman::CThreadManager::Singleton::Instance()->allThreadsFinished());
}

TEST(ThreadTest, OsNameIsCutLogicalNameKept) {
  LoopThread thread("TransportManagerLongName");
  ASSERT_EQ(thread.start(), eSuccess);
  ASSERT_TRUE(waitFor([&] { return thread.m_passes.load() > 0; }));
  thread.shutdown();
  thread.wait(0xFFFFFFFF);
  EXPECT_EQ(thread.m_osName, "TransportManage");
  EXPECT_EQ(thread.getName(), "TransportManagerLongName");
}

std::vector<int> gAtExitOrder;
void* atExitOne() {
  gAtExitOrder.push_back(1);
  return nullptr;
}
void* atExitTwo() {
  gAtExitOrder.push_back(2);
  return nullptr;
}

TEST(ThreadTest, AtExitFunctionsRunOldestFirstAfterMain) {
  LoopThread thread;
  thread.registerAtExit(&atExitOne);
  thread.registerAtExit(&atExitTwo);
  thread.shutdown();
  ASSERT_EQ(thread.start(), eSuccess);
  thread.wait(0xFFFFFFFF);
  EXPECT_EQ(gAtExitOrder, (std::vector<int>{1, 2}));
}

TEST(ThreadManagerTest, CurrentThreadMarks) {
  auto* manager = sti::threadman::CThreadManager::Singleton::Instance();
  EXPECT_EQ(manager->getCurrentThread(), sti::threadman::CThreadManager::kMainThreadMark);
  sti::CThread* seen = sti::threadman::CThreadManager::kMainThreadMark;
  std::thread foreign([&] { seen = manager->getCurrentThread(); });
  foreign.join();
  EXPECT_EQ(seen, nullptr);
}

// --- teardown with threads ----------------------------------------------------------------

class LoggerDir : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir.enter();
    writeFile(m_dir.file("logger.cfg"), "LogLevel=DEBUG\nLogType=FILE\n");
  }
  std::string log() const { return readFile(m_dir.file("drovana.log")); }
  TempDir m_dir;
};

TEST_F(LoggerDir, FinalizeStopsRunningThreadsFirst) {
  LoopThread a("a"), b("b");
  ASSERT_EQ(a.start(), eSuccess);
  ASSERT_EQ(b.start(), eSuccess);
  ASSERT_TRUE(waitFor([&] { return a.m_passes.load() > 0 && b.m_passes.load() > 0; }));
  auto start = Clock::now();
  Finalize();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  EXPECT_FALSE(a.isRunning());
  EXPECT_FALSE(b.isRunning());
  std::string text = log();
  EXPECT_NE(text.find("][terminateThreads] Terminating 0 threads\n"), std::string::npos) << text;
}

// A thread that never looks at its stop request.
class Deaf : public sti::CThread {
 public:
  Deaf() : CThread("deaf", false) {}
  ~Deaf() override {
    release = true;
    wait(0xFFFFFFFF);
  }
  int main() override {
    started = true;
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 0;
  }
  std::atomic<bool> started{false};
  std::atomic<bool> release{false};
};

// Its dispatcher companion stays with an abandoned thread (see the leak
// suppression at the end of this file).
TEST_F(LoggerDir, AbandonsThreadsThatDoNotStopInTime) {
  sti::threadman::CThreadManager::setShutdownWaitLimit(200);
  Deaf deaf;
  ASSERT_EQ(deaf.start(), eSuccess);
  ASSERT_TRUE(waitFor([&] { return deaf.started.load(); }));
  auto start = Clock::now();
  Finalize();
  auto waited = Clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(200));
  EXPECT_LT(waited, std::chrono::seconds(10));
  EXPECT_TRUE(deaf.isRunning());
  std::string text = log();
  EXPECT_NE(text.find("DrovanaLib/infra/runtime/Thread.cpp:432][terminateThreads] "
                      "Terminating 1 threads\n"),
            std::string::npos)
      << text;
  // Let it end now; its end registers with a fresh manager, torn down at exit.
  deaf.release = true;
  deaf.wait(0xFFFFFFFF);
  EXPECT_FALSE(deaf.isRunning());
}

// The wall clock moved an hour or a day either way, as a time sync or the
// user does, and put right again: a stop asked for while it is moved, or
// after it was put right, is seen within the refresh interval.
struct ClockStep {
  long long micros;
  bool askWhileMoved;
};

class StopAfterAClockStep : public ::testing::TestWithParam<ClockStep> {};

TEST_P(StopAfterAClockStep, IsSeenAtOnce) {
  testsupport::ShiftedWallClock clock;
  LoopThread thread;
  ASSERT_EQ(thread.start(), eSuccess);
  ASSERT_TRUE(waitFor([&] { return thread.m_passes.load() > 0; }));
  clock.moveBy(GetParam().micros);
  // Long enough for the loop to refresh its cached request on the moved clock.
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  if (!GetParam().askWhileMoved) {
    clock.putRight();
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  const auto asked = Clock::now();
  thread.shutdown();
  const bool stopped = waitFor([&] { return !thread.isRunning(); }, 3000);
  EXPECT_TRUE(stopped) << "still running " << std::chrono::duration_cast<std::chrono::milliseconds>(
                                                    Clock::now() - asked).count() << " ms after the stop";
  if (!stopped) clock.moveBy(3 * testsupport::kDayMicros);  // lets a loop that waits for a date end
  thread.wait(0xFFFFFFFF);
}

INSTANTIATE_TEST_SUITE_P(
    Wall, StopAfterAClockStep,
    ::testing::Values(ClockStep{testsupport::kHourMicros, true}, ClockStep{testsupport::kHourMicros, false},
                      ClockStep{-testsupport::kHourMicros, true}, ClockStep{-testsupport::kHourMicros, false},
                      ClockStep{testsupport::kDayMicros, true}, ClockStep{testsupport::kDayMicros, false},
                      ClockStep{-testsupport::kDayMicros, true}, ClockStep{-testsupport::kDayMicros, false}),
    [](const ::testing::TestParamInfo<ClockStep>& info) {
      const long long hours = info.param.micros / testsupport::kHourMicros;
      return std::string(hours < 0 ? "Back" : "Ahead") + std::to_string(hours < 0 ? -hours : hours) + "h" +
             (info.param.askWhileMoved ? "AskedWhileMoved" : "AskedAfterPutRight");
    });

// The teardown's wait for threads that do not stop keeps its limit when the
// wall clock goes back a day while it waits.
TEST_F(LoggerDir, AbandonsThreadsInTimeWhenTheClockGoesBack) {
  sti::threadman::CThreadManager::setShutdownWaitLimit(500);
  testsupport::ShiftedWallClock clock;
  Deaf deaf;
  ASSERT_EQ(deaf.start(), eSuccess);
  ASSERT_TRUE(waitFor([&] { return deaf.started.load(); }));
  std::thread mover([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    clock.moveBy(-testsupport::kDayMicros);
    // A wait on the wall clock would last a day: end it after a while.
    std::this_thread::sleep_for(std::chrono::seconds(8));
    deaf.release = true;
  });
  const auto start = Clock::now();
  Finalize();
  const auto waited = Clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(500));
  EXPECT_LT(waited, std::chrono::seconds(5));
  deaf.release = true;
  mover.join();
  deaf.wait(0xFFFFFFFF);
}

TEST_F(LoggerDir, ThreadLifeIsLogged) {
  {
    LoopThread thread("named");
    thread.shutdown();
    ASSERT_EQ(thread.start(), eSuccess);
    thread.wait(0xFFFFFFFF);
  }
  std::string text = log();
  EXPECT_NE(text.find("INFO [" ), std::string::npos);
  EXPECT_NE(text.find("Thread.cpp:55][CThread] CThread created: named\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("Thread.cpp:273][mainWrapper] >>>>>>>>>> Thread named started: 0x"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Thread.cpp:280][mainWrapper] >>>>>>>>>> Thread named finished:0x"),
            std::string::npos)
      << text;
}

}  // namespace

// Start-up gives the loading thread its dispatcher's shutdown companion, and
// every library thread gets its own before its main() runs.
class CompanionProbe : public sti::CThread {
 public:
  explicit CompanionProbe(bool external) : CThread("probe", external) {}
  ~CompanionProbe() override { wait(0xFFFFFFFF); }
  int main() override {
    hadCompanion = sti::DispatcherShutdownHelperSingleton::Existing() != nullptr;
    return 0;
  }
  std::atomic<bool> hadCompanion{false};
};

TEST(ThreadStartUp, ThreadsHaveTheirShutdownCompanionFromTheStart) {
  EXPECT_TRUE(STI_OS::internal::RealPollerSingleton::IsCreated());
  EXPECT_NE(nullptr, sti::DispatcherShutdownHelperSingleton::Existing());
  CompanionProbe library(false);
  ASSERT_EQ(eSuccess, library.start());
  library.wait(0xFFFFFFFF);
  EXPECT_TRUE(library.hadCompanion.load());
  // A thread the library did not start is not set up.
  CompanionProbe external(true);
  ASSERT_EQ(eSuccess, external.start());
  external.wait(0xFFFFFFFF);
  EXPECT_FALSE(external.hadCompanion.load());
}

// A thread abandoned at Finalize keeps its per-thread objects: the registry
// that would have destroyed them is gone, and no other thread may. Its
// dispatcher companion is the one such object in these tests.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:sti::CTSS_Singleton<sti::CDispatcherShutdownHelper\n";
}
