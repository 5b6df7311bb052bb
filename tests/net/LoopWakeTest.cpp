// A loop that sleeps until its next work is woken from another thread: at
// once, also by a wake that came before the loop served its end, and the
// wake is used up, so the loop sleeps again afterwards.

#include "net/LoopWake.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "net/Dispatcher.h"

namespace {

using Clock = std::chrono::steady_clock;

// The loops below wait this long unless woken; a wake that did not end the
// wait shows as a pass this long, far above what a loaded machine adds.
constexpr int kLongWaitMs = 60000;
constexpr auto kWokenWithin = std::chrono::seconds(10);

class LoopWakeTest : public ::testing::Test {
 protected:
  void TearDown() override { sti::Dispatcher()->Close(); }
};

}  // namespace

TEST_F(LoopWakeTest, AWakeFromAnotherThreadEndsALongWait) {
  sti::CLoopWake wake;
  ASSERT_EQ(wake.Attach(), eSuccess);
  std::thread waker([&wake] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    wake.Wake();
  });
  const auto start = Clock::now();
  EXPECT_EQ(sti::Dispatcher()->HandleEvents(kLongWaitMs), eSuccess);
  EXPECT_LT(Clock::now() - start, kWokenWithin);
  waker.join();
}

TEST_F(LoopWakeTest, AWakeBeforeTheLoopServesItIsKeptAndWakesUsedUp) {
  sti::CLoopWake wake;
  // Several wakes before the loop looks: one pass takes them all.
  wake.Wake();
  wake.Wake();
  wake.Wake();
  ASSERT_EQ(wake.Attach(), eSuccess);
  const auto start = Clock::now();
  EXPECT_EQ(sti::Dispatcher()->HandleEvents(kLongWaitMs), eSuccess);
  EXPECT_LT(Clock::now() - start, kWokenWithin);
  // Nothing is left to wake the next pass: it sleeps its whole time.
  const auto idle = Clock::now();
  EXPECT_EQ(sti::Dispatcher()->HandleEvents(50), eSuccess);
  EXPECT_GE(Clock::now() - idle, std::chrono::milliseconds(45));
}

// The object may go before or after the loop's dispatcher closes, and a
// wake after the dispatcher let go of the reading end harms nothing.
TEST_F(LoopWakeTest, AWakeAfterTheLoopClosedIsHarmless) {
  sti::CLoopWake wake;
  ASSERT_EQ(wake.Attach(), eSuccess);
  sti::Dispatcher()->Close();
  sti::Dispatcher()->HandleEvents(0);
  wake.Wake();
  sti::CLoopWake never;
  never.Wake();
}
