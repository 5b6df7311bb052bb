/*
 * Checks mutual exclusion and re-entry of the lock classes with real threads. The typed tests run
 * the same body for CMutex and CRecursiveMutex and take the lock through CGuard, whose scope
 * decides how long it is held. CNullMutex is checked for the opposite: four guards on one object
 * must coexist. The global mutex has to be the same object on repeated calls and accept a nested
 * grab.
 */
#include "sti/Mutex.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

template <class Lock>
class LockTest : public ::testing::Test {};

typedef ::testing::Types<sti::CMutex, sti::CRecursiveMutex> RealLocks;
TYPED_TEST_SUITE(LockTest, RealLocks);

// The owner re-enters without blocking; another thread gets the lock only
// after the owner has let go of both holds.
TYPED_TEST(LockTest, ReentrantForOwnerExclusiveForOthers) {
  TypeParam lock;
  std::atomic<bool> acquired{false};
  // Declared outside the guarded scope because it has to be joined after the release; joining
  // while the lock is held would deadlock.
  std::thread other;
  {
    sti::CGuard<TypeParam> outer(lock);
    {
      sti::CGuard<TypeParam> inner(lock);  // would deadlock if not recursive
      other = std::thread([&] {
        sti::CGuard<TypeParam> guard(lock);
        acquired = true;
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(acquired.load()) << "one hold is still in place";
  }
  other.join();
  EXPECT_TRUE(acquired.load());
}

TYPED_TEST(LockTest, GuardsKeepACounterConsistent) {
  TypeParam lock;
  long counter = 0;  // plain on purpose: the lock alone protects it
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        sti::CGuard<TypeParam> guard(lock);
        ++counter;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 40000);
}

TEST(NullMutex, NeverBlocks) {
  sti::CNullMutex lock;
  std::atomic<int> inside{0};
  std::atomic<int> maxInside{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      sti::CGuard<sti::CNullMutex> guard(lock);
      int now = ++inside;
      int seen = maxInside.load();
      // Raises the maximum to now; a failed exchange reloads seen and tries again.
      while (now > seen && !maxInside.compare_exchange_weak(seen, now)) {
      }
      while (!go.load()) std::this_thread::yield();
      --inside;
    });
  }
  // Every thread holds the "lock" at the same time.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The deadline turns a blocking guard into a failed count instead of a hang.
  while (maxInside.load() < 4 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(maxInside.load(), 4);
}

TEST(GlobalMutex, IsOneRecursiveLock) {
  STI_OS::CriticalSection& global = STI_OS::globalMutex();
  EXPECT_EQ(&global, &STI_OS::globalMutex());
  EXPECT_EQ(global.grab(), 0);
  EXPECT_EQ(global.grab(), 0);
  EXPECT_EQ(global.release(), 0);
  EXPECT_EQ(global.release(), 0);
}

}  // namespace
