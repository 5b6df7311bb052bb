/*
 * Checks the runtime's diagnostic pieces: call stack recording, a hit thresholder, a counter
 * persisted in a file, process figures, assertion logging and two locking helpers. The groups are
 * independent of each other, but call stack recording is switched for the whole process, so a case
 * that turns it off must turn it on again. Counter and metrics cases build their files in a
 * TempDir and compare file contents or computed figures with values worked out by hand.
 */
#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../support/PosixRegex.h"
#include "RuntimeTestSupport.h"
#include "sti/Callstack.h"
#include "sti/Diagnostics.h"
#include "sti/PersistentCounter.h"
#include "sti/ProcessMetrics.h"
#include "sti/Thresholder.h"

using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

// Must stay a real function: if it were inlined, the first recorded frame would be its caller and
// the frame comparisons below would fail. The expectation inside makes a failed recording fail
// whichever test called it.
__attribute__((noinline)) sti::CCallstack recordHere() {
  sti::CCallstack stack;
  EXPECT_EQ(stack.RecordCallStack(), eSuccess);
  return stack;
}

// Puts exactly one more frame between the test and recordHere, and is kept from being inlined for
// the same reason.
__attribute__((noinline)) sti::CCallstack recordOneLevelDown() { return recordHere(); }

}  // namespace

// --- call stacks -------------------------------------------------------------

TEST(CallstackTest, StartUpEnablesRecording) {
  // The library's start-up has run when the test program was loaded.
  sti::CCallstack stack = recordHere();
  ASSERT_GT(stack.size(), 1u);
  EXPECT_NE(stack.GetFrame(0), "(unavailable)");
  EXPECT_FALSE(stack.GetFrame(0).empty());
  // Valid indexes end at size() - 1; one past that gives the placeholder text instead of an error.
  EXPECT_EQ(stack.GetFrame(stack.size()), "(unavailable)");
}

TEST(CallstackTest, NothingIsRecordedWhileRecordingIsOff) {
  // The switch is static and so shared by all stacks. Until Init is called again, recording fails
  // and leaves the stack empty.
  sti::CCallstack::Disable();
  sti::CCallstack stack;
  EXPECT_EQ(stack.RecordCallStack(), eFail);
  EXPECT_EQ(stack.size(), 0u);
  EXPECT_EQ(stack.GetFrame(0), "(unavailable)");
  // Also restores the state that the following tests rely on.
  EXPECT_EQ(sti::CCallstack::Init(), eSuccess);
  EXPECT_EQ(stack.RecordCallStack(), eSuccess);
  EXPECT_GT(stack.size(), 0u);
}

TEST(CallstackTest, FirstFrameIsTheRecordingFunction) {
  const sti::CCallstack direct = recordHere();
  const sti::CCallstack nested = recordOneLevelDown();
  // Same first frame (recordHere), one more frame below it when nested.
  ASSERT_GT(direct.size(), 0u);
  // Both recordings start from this same test function, so everything beneath it is equal and the
  // extra frame can only be recordOneLevelDown.
  EXPECT_EQ(nested.size(), direct.size() + 1);
  EXPECT_EQ(direct.GetFrame(0).substr(0, 20), nested.GetFrame(0).substr(0, 20));
}

TEST(CallstackTest, ComparisonOrdersTheAddressListsAndCopiesShareTexts) {
  sti::CCallstack a = recordHere();
  sti::CCallstack b = recordOneLevelDown();
  sti::CCallstack copy = a;
  EXPECT_TRUE(copy == a);
  EXPECT_EQ(copy.compare(a), 0);
  EXPECT_EQ(copy.GetFrame(0), a.GetFrame(0));
  EXPECT_TRUE(a != b);
  // Which list is smaller depends on where the code was loaded, so the order is found at run time
  // and the expected signs follow from it.
  const bool aSmaller = a < b;
  EXPECT_EQ(a.compare(b), aSmaller ? 1 : -1);  // the reverse of the usual sign
  EXPECT_EQ(b.compare(a), aSmaller ? -1 : 1);
  // The two lists are known to differ here, so "not smaller" means "greater".
  EXPECT_EQ(a > b, !aSmaller);
  EXPECT_TRUE(a <= copy && a >= copy);
}

TEST(CallstackTest, RecordersWorkFromSeveralThreads) {
  std::vector<std::thread> threads;
  // Sized before the threads start and never resized; each thread writes its own element, so no
  // lock is needed, and the values are read after the joins.
  std::vector<unsigned> sizes(4);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&sizes, t] {
      for (int i = 0; i < 200; ++i) {
        sti::CCallstack s = recordHere();
        // Asks for the frame text inside the loop too, so that looking up texts also runs in
        // parallel with recording.
        s.GetFrame(0);
        sizes[t] = s.size();
      }
    });
  for (auto& th : threads) th.join();
  for (unsigned s : sizes) EXPECT_GT(s, 0u);
}

// --- thresholder --------------------------------------------------------------

TEST(ThresholderTest, LevelsMoveUpAsHitsArrive) {
  sti::CThresholder t("requests");
  // With a limit of 1000 the levels start at 100, double up to 800, then go on in steps of 100.
  t.Init(1000);
  EXPECT_EQ(t.GetNextLevel(), 100);
  // Each pair gives a hit count and the level expected once that count is reached: the 100th hit
  // moves the level from 100 to 200.
  struct Step {
    int hits;
    int level;
  } steps[] = {{100, 200}, {200, 400}, {400, 800}, {800, 900}, {900, 1000}, {1000, 1100}};
  for (const Step& s : steps) {
    while (t.GetHitCount() < s.hits) EXPECT_EQ(t.AddHit(), 0);
    EXPECT_EQ(t.GetNextLevel(), s.level) << s.hits;
  }
  // AddHit returned 0 up to and including hit 1000; the first hit above the limit returns 1.
  EXPECT_EQ(t.AddHit(), 1);  // hit 1001
  EXPECT_EQ(t.GetHitCount(), 1001);

  t.SetHitCount(100);
  t.RemoveHit();  // 99 < 100: back to the first level
  EXPECT_EQ(t.GetNextLevel(), 100);

  sti::CThresholder small("small");
  small.Init(40);
  // Not a tenth of the limit as with 1000: that would be 4, but the first level here is 10.
  EXPECT_EQ(small.GetNextLevel(), 10);
}

// --- persistent counter -------------------------------------------------------

TEST(PersistentCounterTest, ReservesAStepAheadInTheFile) {
  TempDir dir;
  const std::string path = dir.file("counter");
  sti::CPersistentCounter counter;
  ASSERT_EQ(counter.Init(sti::CFileAssist(path), 5, 10), eSuccess);
  // The file holds the reserved limit, not the next value: start 5 plus step 10 is 15, written
  // already by Init.
  EXPECT_EQ(readFile(path), "15");
  // The values 5 to 14 lie below the reserved 15, so the file stays as it is.
  for (unsigned expected = 5; expected < 15; ++expected) EXPECT_EQ(counter.get(), expected);
  EXPECT_EQ(readFile(path), "15");
  EXPECT_EQ(counter.get(), 15u);  // the 11th reserves first
  EXPECT_EQ(readFile(path), "25");
}

TEST(PersistentCounterTest, RestartAfterCrashContinuesAboveEveryValueGiven) {
  TempDir dir;
  const std::string path = dir.file("counter");
  unsigned last = 0;
  std::string leftByCrash;
  {
    sti::CPersistentCounter counter;
    ASSERT_EQ(counter.Init(sti::CFileAssist(path), 1, 100), eSuccess);
    for (int i = 0; i < 150; ++i) last = counter.get();
    // Must be read while the counter is alive, because its destructor replaces the reserve with
    // the exact next value. Values 1 to 150 were given in steps of 100, so the file went from 101
    // to 201.
    leftByCrash = readFile(path);  // what the file holds if the process dies now
  }
  // Puts the reserve back over what the destructor wrote, as if it had not run. The new counter
  // goes on from 201, above the last value 150; the numbers in between are lost, but none is given
  // twice.
  writeFile(path, leftByCrash);
  sti::CPersistentCounter again;
  ASSERT_EQ(again.Init(sti::CFileAssist(path), 1, 100), eSuccess);
  EXPECT_GT(again.get(), last);
}

TEST(PersistentCounterTest, CleanCloseContinuesExactly) {
  TempDir dir;
  const std::string path = dir.file("counter");
  {
    sti::CPersistentCounter counter;
    ASSERT_EQ(counter.Init(sti::CFileAssist(path), 7, 50), eSuccess);
    counter.get();
    counter.get();
  }
  // 7 and 8 were given, so the next is 9. The destructor writes that in place of the reserve of
  // 57, and no numbers are lost.
  EXPECT_EQ(readFile(path), "9");
  sti::CPersistentCounter again;
  // The value found in the file wins over the start value 0 passed here.
  ASSERT_EQ(again.Init(sti::CFileAssist(path), 0, 50), eSuccess);
  EXPECT_EQ(again.get(), 9u);
}

TEST(PersistentCounterTest, SkipMovesForwardOnly) {
  TempDir dir;
  const std::string path = dir.file("counter");
  sti::CPersistentCounter counter;
  ASSERT_EQ(counter.Init(sti::CFileAssist(path), 100, 10), eSuccess);
  counter.get();
  // 100 has been given and 101 is next, so going to 50 would repeat numbers. The refusal leaves
  // the position untouched.
  EXPECT_EQ(counter.skip(50), eOutOfSync);
  EXPECT_EQ(counter.current(), 101u);
  // Far beyond the reserved limit: the file still lies above it.
  ASSERT_EQ(counter.skip(1000), eSuccess);
  // The target of the skip is itself the next value given.
  EXPECT_EQ(counter.get(), 1000u);
  EXPECT_GT(std::stoul(readFile(path)), 1000u);
}

TEST(PersistentCounterTest, UnwritableFileStillCountsWithinTheRun) {
  TempDir dir;
  sti::CPersistentCounter counter;
  // The parent directories do not exist, so nothing can be stored, yet Init reports success. With
  // a step of 3, ten values pass the reserved limit several times, and a failed write must not
  // disturb the sequence.
  ASSERT_EQ(counter.Init(sti::CFileAssist(dir.file("no/such/dir/counter")), 1, 3), eSuccess);
  std::vector<unsigned> seen;
  for (int i = 0; i < 10; ++i) seen.push_back(counter.get());
  for (int i = 1; i < 10; ++i) EXPECT_EQ(seen[i], seen[i - 1] + 1);
}

// --- process metrics ----------------------------------------------------------

TEST(ProcessMetricsTest, FiguresFromAProcessFilesystem) {
  TempDir dir;
  // MemTotal is on the second line, so it has to be found by its label and not by its position.
  writeFile(dir.file("meminfo"), "MemFree: 1 kB\nMemTotal:       1000000 kB\n");
  writeFile(dir.file("uptime"), "2000.75 100.00\n");
  writeFile(dir.file("loadavg"), "1.57 0.50 0.25 1/100 4242\n");
  ::mkdir(dir.file("4242").c_str(), 0700);
  // utime 3000, stime 1000 ticks; started at 100000 ticks (1000 s); 512000000 bytes.
  writeFile(dir.file("4242/stat"),
            "4242 (my prog) S 1 2 3 4 5 6 7 8 9 10 3000 1000 0 0 20 0 1 0 100000 512000000 77 0\n");
  // Start values that match none of the expected results, so a figure that is not written would
  // show.
  unsigned cpu = 9, memory = 9;
  unsigned short load = 9;
  ASSERT_TRUE(sti::getProcessMetrics(dir.path().c_str(), 4242, cpu, memory, load));
  // 4000 ticks = 40000 ms over a life of 1000 s.
  EXPECT_EQ(cpu, 40u);
  // Memory in thousandths: 1000000 kB are 1024000000 bytes, so 512000000 give 500. The ull suffix
  // keeps the product from overflowing 32 bits.
  EXPECT_EQ(memory, 512000000ull * 1000 / 1024000000ull);
  // Load in hundredths: 1.57 becomes 157.
  EXPECT_EQ(load, 157);
}

TEST(ProcessMetricsTest, WithoutTheFilesEverythingIsZero) {
  TempDir dir;
  // Nonzero on purpose: the zeros below prove that the outputs are set even when the call returns
  // false.
  unsigned cpu = 9, memory = 9;
  unsigned short load = 9;
  EXPECT_FALSE(sti::getProcessMetrics(dir.path().c_str(), 1, cpu, memory, load));
  EXPECT_EQ(cpu, 0u);
  EXPECT_EQ(memory, 0u);
  EXPECT_EQ(load, 0);
}

TEST(ProcessMetricsTest, ThisProcessHasAStatisticsLine) {
  unsigned cpu, memory;
  unsigned short load;
  // This overload looks at the running process, whose figures vary, so only success is checked.
  EXPECT_TRUE(sti::getProcessMetrics(cpu, memory, load));
}

// --- small pieces ---------------------------------------------------------------

TEST(DiagnosticsTest, AssertionIsLoggedAtFatalAndReturns) {
  TempDir dir;
  dir.enter();
  // LOG_ASSERT is given no path, so the directory is entered and the settings are in place before
  // it logs.
  writeFile(dir.file("logger.cfg"), "LogLevel=FATAL\nLogType=FILE\n");
  LOG_ASSERT("count > 0", "Source/Where.cpp", 77, "DoWork");
  const std::string log = readFile(dir.file("drovana.log"));
  // The bracketed text after FATAL may vary and matches anything without a closing bracket. The
  // match covers the whole file, so a second line would fail it.
  EXPECT_TRUE(testsupport::fullMatch(
      log, "FATAL\\[[^]]*] \\[Source/Where.cpp:77]\\[DoWork] Assertion failed: count > 0\\. "
           "Aborting\n"))
      << log;
}

TEST(DiagnosticsTest, ThreadsafeRecordsTheHolder) {
  sti::CThreadsafe object;
  EXPECT_EQ(object.GetMode(), sti::CThreadsafe::eFree);
  object.Grab(true);
  // A shared grab on top of an exclusive one: the count goes to 2 and the mode follows the latest
  // grab.
  object.Grab(false);
  EXPECT_EQ(object.GetHoldCount(), 2);
  EXPECT_EQ(object.GetMode(), sti::CThreadsafe::eHeldShared);
  EXPECT_TRUE(object.IsHeldBy(pthread_self()));
  // It excludes nobody: another thread grabs too.
  std::thread other([&] {
    object.Grab(true);
    object.Release();
  });
  other.join();
  // The record is of the last grab: the other thread's.
  EXPECT_EQ(object.GetMode(), sti::CThreadsafe::eHeldExclusive);
  // The other thread has released and ended, but a release does not bring back the previous
  // holder's record.
  EXPECT_FALSE(object.IsHeldBy(pthread_self()));
  object.Release();
  EXPECT_EQ(object.GetHoldCount(), 1);
  object.Release();
  // Mode and holder are reset only when the count comes down to 0.
  EXPECT_EQ(object.GetMode(), sti::CThreadsafe::eFree);
  EXPECT_FALSE(object.IsHeldBy(pthread_self()));
}

TEST(DiagnosticsTest, SecondMutexWrapperIsRecursive) {
  STI_OS::Mutex mutex;
  ASSERT_EQ(mutex.create(), 0);
  EXPECT_EQ(mutex.grab(), 0);
  // The same thread grabs again without waiting or an error, which a plain mutex would not allow.
  // Two grabs need two releases before destroy.
  EXPECT_EQ(mutex.grab(), 0);
  EXPECT_EQ(mutex.release(), 0);
  EXPECT_EQ(mutex.release(), 0);
  EXPECT_EQ(mutex.destroy(), 0);
}
