// Speed measurement over the ten-second window, and the limiter's choices.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "net/NetMeasure.h"
#include "sti/Time.h"

namespace {

// The library's monotonic clock, frozen for one test and moved by hand.
unsigned long long gFrozenMicros = 0;
unsigned long long frozenNanos() { return gFrozenMicros * 1000ULL; }
const STI_OS::ClockSource kFrozenClock = {nullptr, &frozenNanos};

class FrozenClock {
 public:
  FrozenClock() {
    gFrozenMicros = 1700000000000000ULL;
    STI_OS::setClockSource(&kFrozenClock);
  }
  ~FrozenClock() { STI_OS::setClockSource(nullptr); }
  void advanceMilliseconds(long long ms) { gFrozenMicros += ms * 1000; }
};

using sti::NetLimiter;
using sti::NetMeasure;
using sti::TimedElement;
using SlotConnection = NetMeasure::SlotConnection;

class NetMeasureTest : public ::testing::Test {
 protected:
  FrozenClock clock;

  // A slot whose connections have the given speeds, in bytes per second
  // (multiples of 10: one period's bytes times ten).
  void addSlot(NetMeasure& measure, unsigned int slot, const std::vector<int>& speeds) {
    ASSERT_EQ(eSuccess, measure.StartSlot(slot, false));
    unsigned int connection = 1;
    for (int speed : speeds) {
      ASSERT_EQ(eSuccess, measure.StartConnection(slot, connection));
      ASSERT_EQ(eSuccess, measure.AddSlotChunkSize(slot, connection, speed / 10));
      ++connection;
    }
  }
};

TEST_F(NetMeasureTest, ElementSpeedOverTheWindow) {
  TimedElement element;
  EXPECT_EQ(0, element.GetSpeed());
  EXPECT_EQ(10, element.GetSlidingWindowsSizeInSeconds());
  element.AddMeasure(1000);
  EXPECT_EQ(10000, element.GetSpeed());
  // Half a second later five periods of 0 bytes lie in the window too.
  clock.advanceMilliseconds(550);
  EXPECT_EQ((1000 / 6) * 10, element.GetSpeed());
  clock.advanceMilliseconds(9500);
  EXPECT_EQ(0, element.GetSpeed());
}

TEST_F(NetMeasureTest, ElementForgetsBytesAfterTenSeconds) {
  TimedElement element;
  element.AddMeasure(1000);
  EXPECT_EQ(10000, element.GetSpeed());
  // At exactly ten seconds the first period is still the oldest of the ring.
  clock.advanceMilliseconds(10000);
  EXPECT_EQ(100, element.GetSpeed());
  clock.advanceMilliseconds(1);
  EXPECT_EQ(0, element.GetSpeed());
}

TEST_F(NetMeasureTest, ElementAveragesOnlyPeriodsItLivedThrough) {
  TimedElement element;
  element.AddMeasure(100);
  clock.advanceMilliseconds(150);  // 1.5 periods: one new period
  element.AddMeasure(300);
  EXPECT_EQ(((100 + 300) / 2) * 10, element.GetSpeed());
  // Exactly one more period does not yet open a new one.
  clock.advanceMilliseconds(50);
  element.AddMeasure(100);
  EXPECT_EQ(((100 + 400) / 2) * 10, element.GetSpeed());
}

TEST_F(NetMeasureTest, ElementLeftIdleForDaysIsCheapAndEmpty) {
  TimedElement element;
  element.AddMeasure(5000);
  clock.advanceMilliseconds(3LL * 24 * 3600 * 1000);
  EXPECT_EQ(0, element.GetSpeed());
  element.AddMeasure(700);
  EXPECT_EQ(70, element.GetSpeed());  // 700 over 100 periods, times ten
}

TEST_F(NetMeasureTest, SlotsAndConnections) {
  NetMeasure measure;
  EXPECT_EQ(eSuccess, measure.Init());
  EXPECT_FALSE(measure.IsSlotExist(1));
  EXPECT_EQ(eNotFound, measure.StartConnection(1, 7));
  EXPECT_EQ(eNotFound, measure.StopSlot(1));
  EXPECT_EQ(eNotFound, measure.StopConnection(1, 7));
  ASSERT_EQ(eSuccess, measure.StartSlot(1, true));
  EXPECT_TRUE(measure.IsSlotExist(1));
  // Bytes for a connection that was never started are refused.
  EXPECT_EQ(eNotFound, measure.AddSlotChunkSize(1, 7, 100));
  EXPECT_EQ(0, measure.GetNumConnection(1));
  EXPECT_EQ(0, measure.GetSlotSpeed(1));

  ASSERT_EQ(eSuccess, measure.StartConnection(1, 7));
  ASSERT_EQ(eSuccess, measure.StartConnection(1, 8));
  ASSERT_EQ(eSuccess, measure.AddSlotChunkSize(1, 7, 100));
  ASSERT_EQ(eSuccess, measure.AddSlotChunkSize(1, 8, 50));
  ASSERT_EQ(eSuccess, measure.StartSlot(2, false));
  ASSERT_EQ(eSuccess, measure.StartConnection(2, 7));
  ASSERT_EQ(eSuccess, measure.AddSlotChunkSize(2, 7, 20));
  EXPECT_EQ(1000, measure.GetConnectionSpeed(1, 7));
  EXPECT_EQ(0, measure.GetConnectionSpeed(1, 9));
  EXPECT_EQ(0, measure.GetConnectionSpeed(3, 7));
  EXPECT_EQ(1500, measure.GetSlotSpeed(1));
  EXPECT_EQ(1700, measure.GetTotalSpeed());
  EXPECT_EQ(2, measure.GetNumConnection(1));
  EXPECT_EQ(2, measure.GetNumSlots());

  // Starting a started connection keeps its bytes.
  ASSERT_EQ(eSuccess, measure.StartConnection(1, 7));
  EXPECT_EQ(1000, measure.GetConnectionSpeed(1, 7));
  // Starting a started slot keeps its connections.
  ASSERT_EQ(eSuccess, measure.StartSlot(1, false));
  EXPECT_EQ(2, measure.GetNumConnection(1));

  EXPECT_EQ(eSuccess, measure.StopConnection(1, 7));
  EXPECT_EQ(eSuccess, measure.StopConnection(1, 7));
  EXPECT_EQ(500, measure.GetSlotSpeed(1));
  EXPECT_EQ(eSuccess, measure.StopSlot(1));
  EXPECT_EQ(200, measure.GetTotalSpeed());
  EXPECT_EQ(1, measure.GetNumSlots());
}

TEST_F(NetMeasureTest, TooManySlotsStopsTheSlowest) {
  NetMeasure measure;
  addSlot(measure, 30, {30});
  addSlot(measure, 10, {10});
  addSlot(measure, 20, {20});
  std::vector<unsigned int> slots{99};
  std::vector<SlotConnection> stop{{9, 9}}, slow{{9, 9}};
  ASSERT_EQ(eSuccess, measure.FindSlowConnections(2, 0, 0, -1, slots, stop, slow));
  EXPECT_EQ(std::vector<unsigned int>{10}, slots);
  EXPECT_TRUE(stop.empty());
  EXPECT_TRUE(slow.empty());
}

TEST_F(NetMeasureTest, TooFastStopsSlowSlotsThenTrimsConnections) {
  NetMeasure measure;
  addSlot(measure, 1, {50});
  addSlot(measure, 2, {40, 100, 60});  // connections 1, 2, 3
  std::vector<unsigned int> slots;
  std::vector<SlotConnection> stop, slow;
  // Sum 250, limit 120: excess 130 stops slot 1 (80 left), then in slot 2
  // stops the connection of 40 (40 left) and slows the one of 60.
  ASSERT_EQ(eSuccess, measure.FindSlowConnections(2, 0, 0, 120, slots, stop, slow));
  EXPECT_EQ(std::vector<unsigned int>{1}, slots);
  EXPECT_EQ((std::vector<SlotConnection>{{2, 1}}), stop);
  EXPECT_EQ((std::vector<SlotConnection>{{2, 3}}), slow);
}

TEST_F(NetMeasureTest, EqualSpeedsOrderedById) {
  NetMeasure measure;
  addSlot(measure, 5, {100});
  addSlot(measure, 4, {100});
  addSlot(measure, 6, {20, 20});
  std::vector<unsigned int> slots;
  std::vector<SlotConnection> stop, slow;
  // Excess 10 lands in slot 6, whose equal connections go by id.
  ASSERT_EQ(eSuccess, measure.FindSlowConnections(3, 0, 0, 230, slots, stop, slow));
  EXPECT_TRUE(slots.empty());
  EXPECT_TRUE(stop.empty());
  EXPECT_EQ((std::vector<SlotConnection>{{6, 1}}), slow);
  // Excess 40 removes slot 6 whole, 50 also reaches the first of the 100s.
  ASSERT_EQ(eSuccess, measure.FindSlowConnections(3, 0, 0, 200, slots, stop, slow));
  EXPECT_EQ(std::vector<unsigned int>{6}, slots);
  EXPECT_TRUE(slow.empty());
  ASSERT_EQ(eSuccess, measure.FindSlowConnections(3, 0, 0, 180, slots, stop, slow));
  EXPECT_EQ(std::vector<unsigned int>{6}, slots);
  EXPECT_EQ((std::vector<SlotConnection>{{4, 1}}), slow);
}

TEST_F(NetMeasureTest, SlotStoppedForCountIsNotCountedTwiceForSpeed) {
  NetMeasure measure;
  addSlot(measure, 1, {10});
  addSlot(measure, 2, {100});
  addSlot(measure, 3, {200});
  std::vector<unsigned int> slots;
  std::vector<SlotConnection> stop, slow;
  // The slot limit stops slot 1; the other two still exceed 250 by 50, which
  // only slot 2 can shed.
  ASSERT_EQ(eSuccess, measure.FindSlowConnections(2, 0, 0, 250, slots, stop, slow));
  EXPECT_EQ((std::vector<unsigned int>{1}), slots);
  EXPECT_TRUE(stop.empty());
  EXPECT_EQ((std::vector<SlotConnection>{{2, 1}}), slow);
}

TEST_F(NetMeasureTest, NegativeSlotLimitStopsEverySlotOnce) {
  NetMeasure measure;
  addSlot(measure, 1, {10});
  addSlot(measure, 2, {20});
  std::vector<unsigned int> slots;
  std::vector<SlotConnection> stop, slow;
  ASSERT_EQ(eSuccess, measure.FindSlowConnections(-5, 0, 0, 0, slots, stop, slow));
  EXPECT_EQ((std::vector<unsigned int>{1, 2}), slots);
}

TEST_F(NetMeasureTest, LimiterCanSend) {
  NetMeasure measure;
  NetLimiter limiter(measure);
  ASSERT_EQ(eSuccess, limiter.Init(0, 0, -1, 10));
  EXPECT_EQ(50000, limiter.CanSend(50000));
  ASSERT_EQ(eSuccess, limiter.Init(0, 0, 10000, 10));
  addSlot(measure, 1, {8000});
  EXPECT_EQ(20000, limiter.CanSend(50000));
  EXPECT_EQ(19999, limiter.CanSend(19999));
  ASSERT_EQ(eSuccess, measure.AddSlotChunkSize(1, 1, 200));
  EXPECT_EQ(10000, measure.GetTotalSpeed());
  EXPECT_EQ(0, limiter.CanSend(50000));
  ASSERT_EQ(eSuccess, limiter.Init(0, 0, 0x7FFFFFFF, 10));
  EXPECT_EQ(0x7FFFFFFF, limiter.CanSend(0x7FFFFFFF));
}

TEST_F(NetMeasureTest, LimiterOpensConnectionsUnderBothLimits) {
  NetMeasure measure;
  NetLimiter limiter(measure);
  ASSERT_EQ(eSuccess, limiter.Init(1, 2, 1000, 2));
  EXPECT_TRUE(limiter.CanOpenNewConnection(false));
  addSlot(measure, 1, {500});
  EXPECT_TRUE(limiter.CanOpenNewConnection(true));
  addSlot(measure, 2, {100});
  EXPECT_FALSE(limiter.CanOpenNewConnection(false));  // two slots of two
  ASSERT_EQ(eSuccess, limiter.Init(1, 2, 600, 5));
  EXPECT_FALSE(limiter.CanOpenNewConnection(false));  // at the speed limit
  ASSERT_EQ(eSuccess, limiter.Init(1, 2, -1, 5));
  EXPECT_TRUE(limiter.CanOpenNewConnection(false));
}

TEST_F(NetMeasureTest, LimiterReviewUsesItsSettings) {
  NetMeasure measure;
  NetLimiter limiter(measure);
  addSlot(measure, 1, {50});
  addSlot(measure, 2, {40, 60, 100});
  ASSERT_EQ(eSuccess, limiter.Init(0, 0, 120, 2));
  std::vector<unsigned int> slots;
  std::vector<SlotConnection> stop, slow;
  ASSERT_EQ(eSuccess, limiter.ReviewMeasure(slots, stop, slow));
  EXPECT_EQ(std::vector<unsigned int>{1}, slots);
  EXPECT_EQ((std::vector<SlotConnection>{{2, 1}}), stop);
  EXPECT_EQ((std::vector<SlotConnection>{{2, 2}}), slow);
}

}  // namespace
