/*
 * Checks the time types' unit conversion, rounding and arithmetic, the clocks beneath them, and
 * the timers that depend on them. The value tests need no clock, while the clock tests put
 * hand-moved counters behind the library through `setClockSource` and take them out again, since
 * that setting is shared by the whole process. Handler tests cover the set of timer ids a handler
 * keeps and how its destruction hands them to the installed canceller. The last tests run a real
 * dispatcher on the test's own thread while the wall clock is shifted, and measure firings on the
 * steady clock.
 */
#include "sti/Time.h"

#include <chrono>
#include <climits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/Dispatcher.h"
#include "support/ShiftedWallClock.h"

namespace {

using sti::Time;
using sti::TimeDiff;

// Conversion to milliseconds drops the fraction towards zero on both sides: 1500 µs gives 1, -1500
// µs gives -1 and not -2, and 999 µs gives 0.
TEST(TimeDiffTest, ConstructionFromUnits) {
  const struct {
    int value;
    sti::TimeUnit unit;
    int millis;
  } table[] = {
      {1500, sti::MICROSECONDS, 1}, {2, sti::MINUTES, 120000}, {-5, sti::MILLISECONDS, -5},
      {-1500, sti::MICROSECONDS, -1}, {3, sti::SECONDS, 3000}, {1, sti::HOURS, 3600000},
      {999, sti::MICROSECONDS, 0},
  };
  for (const auto& row : table) {
    EXPECT_EQ(TimeDiff(row.value, row.unit).Get(), row.millis) << row.value << " unit " << row.unit;
  }
}

TEST(TimeDiffTest, DifferenceOfTimes) {
  EXPECT_EQ((Time(7, sti::SECONDS) - Time(2, sti::SECONDS)).Get(), 5000);
  EXPECT_EQ((Time(2, sti::SECONDS) - Time(7, sti::SECONDS)).Get(), -5000);
  // Thirty days are 2,592,000,000 ms, more than an int holds (2,147,483,647), so the difference
  // must stop at INT_MAX instead of wrapping to a negative value.
  Time later(30ull * 24 * 3600, sti::SECONDS);
  EXPECT_EQ((later - Time(0, sti::SECONDS)).Get(), INT_MAX);
  // Whole milliseconds of each side are subtracted.
  EXPECT_EQ(TimeDiff(Time(2999, sti::MICROSECONDS), Time(1001, sti::MICROSECONDS)).Get(), 1);
}

TEST(TimeDiffTest, ArithmeticAndComparison) {
  TimeDiff a(300, sti::MILLISECONDS);
  TimeDiff b(2, sti::SECONDS);
  EXPECT_EQ((a + b).Get(), 2300);
  EXPECT_EQ((a - b).Get(), -1700);
  EXPECT_EQ((a * 3).Get(), 900);
  EXPECT_EQ((3 * a).Get(), 900);
  a += b;
  EXPECT_EQ(a.Get(), 2300);
  // `a` holds 2300 ms since the addition above, so taking 300 off leaves 2000 ms, equal to `b`
  // although that was built from seconds.
  a -= TimeDiff(300, sti::MILLISECONDS);
  EXPECT_EQ(a, b);
  EXPECT_LT(TimeDiff(-1, sti::MILLISECONDS), TimeDiff());
  EXPECT_GT(b, TimeDiff(1999, sti::MILLISECONDS));
}

TEST(TimeTest, ValuesAndUnits) {
  EXPECT_EQ(Time(1999, sti::MICROSECONDS).Get(sti::MILLISECONDS), 1u);
  EXPECT_EQ(Time(2, sti::HOURS).Get(sti::MINUTES), 120u);
  Time t(10, sti::SECONDS);
  // A negative difference has to move the instant back: 10,000,000 µs less 1000 is 9,999,000.
  // Subtracting the same negative difference then restores the 10 s exactly.
  t += TimeDiff(-1, sti::MILLISECONDS);
  EXPECT_EQ(t.Get(sti::MICROSECONDS), 9999000u);
  t -= TimeDiff(-1, sti::MILLISECONDS);
  EXPECT_EQ(t, Time(10, sti::SECONDS));
  EXPECT_EQ((t + TimeDiff(5, sti::MILLISECONDS)).Get(sti::MICROSECONDS), 10005000u);
  EXPECT_EQ((t - TimeDiff(5, sti::MILLISECONDS)).Get(sti::MICROSECONDS), 9995000u);
  EXPECT_LT(Time(1, sti::MICROSECONDS), Time(2, sti::MICROSECONDS));
}

// A tick here is one microsecond, and conversion from ticks rounds down: 3999 ticks are 3 ms.
TEST(TimeTest, TickTable) {
  EXPECT_EQ(sti::implementation::getTicksPerUnit(sti::HOURS), 3600000000ull);
  EXPECT_EQ(sti::implementation::toTicks(3, sti::MILLISECONDS), 3000ull);
  EXPECT_EQ(sti::implementation::fromTicks(3999, sti::MILLISECONDS), 3ull);
  EXPECT_EQ(STI_OS::getTicksPerSecond(), 1000000ull);
  EXPECT_EQ(STI_OS::getTicksPerMilli(), 1000ull);
}

// A clock the test moves by hand.
unsigned long long gFakeMicros = 0;
unsigned long long gFakeNanos = 0;
unsigned long long fakeMicros() { return gFakeMicros; }
unsigned long long fakeNanos() { return gFakeNanos; }
// The first function stands for the wall clock in microseconds, the second for the monotonic
// counter in nanoseconds. Both are plain functions without a context argument, so the values they
// return live in globals.
const STI_OS::ClockSource kFakeTimeSource = {&fakeMicros, &fakeNanos};

// Ties the fake clock to a scope: the destructor brings the system clocks back even when a test
// returns early, so later tests do not run on a frozen clock.
struct FakeClock {
  FakeClock() { STI_OS::setClockSource(&kFakeTimeSource); }
  ~FakeClock() { STI_OS::setClockSource(nullptr); }
};

TEST(ClockTest, SeamReplacesBothClocks) {
  FakeClock fake;
  gFakeMicros = 1330956429123456ull;
  gFakeNanos = 7000000000ull;
  EXPECT_EQ(STI_OS::getCurrentTime(), 1330956429123456ull);
  // Instants and ticks follow the monotonic counter, never the date.
  const unsigned long long monotonic = STI_OS::getMonotonicTime();
  EXPECT_EQ(Time::GetCurrentTime().Get(sti::MICROSECONDS), monotonic);
  EXPECT_EQ(STI_OS::getCurrentTicks(), monotonic / 1000);
  // Puts only the date back by a day; the monotonic reading must not notice.
  gFakeMicros -= 24ull * 3600 * 1000000;
  EXPECT_EQ(STI_OS::getMonotonicTime(), monotonic);
  // 1,500,000 ns are 1500 µs. An instant counts as reached at exactly that microsecond, and one
  // microsecond later it is still ahead.
  gFakeNanos += 1500000;
  EXPECT_EQ(STI_OS::getMonotonicTime(), monotonic + 1500);
  EXPECT_EQ(STI_OS::getCurrentTicks(), (monotonic + 1500) / 1000);
  EXPECT_TRUE(Time(monotonic + 1500, sti::MICROSECONDS).HasTimeReached());
  EXPECT_FALSE(Time(monotonic + 1501, sti::MICROSECONDS).HasTimeReached());

  gFakeNanos = 5000;
  sti::CHighResTimer timer;
  timer.mark();
  // The high-resolution timer counts nanoseconds: 1500 ticks since the mark, which are 1 whole
  // microsecond.
  gFakeNanos = 5000 + 1500;
  EXPECT_EQ(timer.time().getTicks(), 1500u);
  EXPECT_EQ(timer.time().getMicroSec(), 1u);
}

TEST(ClockTest, SystemClocksMove) {
  STI_OS::setClockSource(nullptr);
  EXPECT_EQ(STI_OS::getHighResTimerFrequency(), 1000000000ull);
  unsigned long long a = STI_OS::getHighResTimerCount();
  unsigned long long b = STI_OS::getHighResTimerCount();
  // Two reads in a row may give the same count, so equality is allowed.
  EXPECT_LE(a, b);
  // The wall clock is after 2020.
  EXPECT_GT(STI_OS::getCurrentTime(), 1577836800ull * 1000000ull);
  // Even right after boot, a default instant lies days before now.
  EXPECT_GT((Time::GetCurrentTime() - Time()).Get(), 10 * 24 * 3600 * 1000);
}

// Precision falls as the count grows, in exchange for products that fit 64 bits. Up to 2^44 ticks
// the result is exact to the microsecond. Above that it is whole milliseconds: 2^44 + 1,000,000
// ticks give 17,592,187,000 µs where plain division gives 17,592,187,044. Past 2^54 only whole
// seconds remain.
TEST(ClockTest, MicrosecondsOverTheThreeRanges) {
  const struct {
    unsigned long long ticks;
    unsigned long long micros;
  } table[] = {
      {0, 0},
      {999, 0},
      {1000, 1},
      {1ull << 44, (1ull << 44) / 1000},
      {(1ull << 44) + 1000000, ((1ull << 44) + 1000000) * 1000 / 1000000000 * 1000},
      {(1ull << 54) + 7, ((1ull << 54) + 7) / 1000000000 * 1000000},
      {~0ull, ~0ull / 1000000000 * 1000000},
  };
  for (const auto& row : table) {
    EXPECT_EQ(sti::CHighResTimeDiff(row.ticks).getMicroSec(), row.micros) << row.ticks;
  }
}

// --- timer users ------------------------------------------------------------------

class Handler : public sti::ITimeEventHandler {
 public:
  EStatus HandleTimeout(int, const Time&, void*) override { return eSuccess; }
};

TEST(TimeEventHandlerTest, RemoveWithoutTimersIsNotFound) {
  Handler handler;
  EXPECT_EQ(handler.removeEvent(3), eNotFound);
  EXPECT_EQ(handler.addEvent(3), eSuccess);
  EXPECT_EQ(handler.removeEvent(3), eSuccess);
  // Id 3 is already gone, so even an emptied set answers success, unlike the handler that never
  // had a timer.
  EXPECT_EQ(handler.removeEvent(4), eSuccess);  // unknown id once a set exists
  EXPECT_EQ(handler.HandleCancelEvent(1, nullptr), eSuccess);
}

std::vector<int> gCancelled;
Handler* gCancelTarget = nullptr;
// Plays both answers a canceller can give: odd ids are removed from the handler while it is being
// destroyed, even ids are reported unknown and left in its set. The destructor has to get past
// each id either way.
EStatus cancelKnown(int id) {
  gCancelled.push_back(id);
  if (id % 2 == 0) return eNotFound;  // the dispatcher does not know it
  return gCancelTarget->removeEvent(id);
}

TEST(TimeEventHandlerTest, DestructionCancelsEveryTimerOnce) {
  sti::ITimeEventHandler::SetTimerCanceller(&cancelKnown);
  {
    Handler handler;
    gCancelTarget = &handler;
    // Added out of order on purpose: the expected cancellations come in ascending order, once per
    // id.
    for (int id : {4, 1, 3, 2}) handler.addEvent(id);
    EXPECT_TRUE(handler.hasEvents());
  }
  // Reset only after the inner scope has destroyed the handler, because its destructor is what
  // calls the canceller.
  sti::ITimeEventHandler::SetTimerCanceller(nullptr);
  EXPECT_EQ(gCancelled, (std::vector<int>{1, 2, 3, 4}));
}

TEST(TimeEventHandlerTest, DestructionWithoutEventLoopForgetsTimers) {
  sti::ITimeEventHandler::SetTimerCanceller(nullptr);
  Handler* handler = new Handler();
  handler->addEvent(7);
  delete handler;  // must neither block nor leak
}

// --- timers when the wall clock is moved ----------------------------------------------------

// Counts a timer's firings, on the steady clock of the test.
class FiringTimes : public sti::ITimeEventHandler {
 public:
  EStatus HandleTimeout(int, const Time&, void*) override {
    times.push_back(std::chrono::steady_clock::now());
    return eSuccess;
  }
  std::vector<std::chrono::steady_clock::time_point> times;
};

// The wall clock is moved right after the timers are set, and put right
// 1 s later: a one-shot timer due at 600 ms fires then, and a 100 ms
// recurring one keeps its pace before and after, whatever the move.
class TimersAfterAClockStep : public ::testing::TestWithParam<long long> {};

TEST_P(TimersAfterAClockStep, FireOnTime) {
  using std::chrono::milliseconds;
  using Steady = std::chrono::steady_clock;
  testsupport::ShiftedWallClock clock;
  sti::CDispatcher* dispatcher = sti::Dispatcher();
  FiringTimes once, every;
  int onceId = -1, everyId = -1;
  // Taken before the due times are computed, so a timer that is on time cannot appear to fire
  // earlier than 600 ms.
  const Steady::time_point start = Steady::now();
  ASSERT_EQ(dispatcher->RegisterTimeoutEvent(Time::GetCurrentTime() + TimeDiff(600, sti::MILLISECONDS), &once,
                                             nullptr, onceId),
            eSuccess);
  ASSERT_EQ(dispatcher->RegisterRecurringEvent(Time::GetCurrentTime() + TimeDiff(100, sti::MILLISECONDS),
                                               TimeDiff(100, sti::MILLISECONDS), &every, nullptr, everyId),
            eSuccess);
  clock.moveBy(GetParam());
  bool putRight = false;
  while (Steady::now() - start < milliseconds(1500)) {
    // By 1000 ms the one-shot timer is past due, so it had to fire on the moved clock, while the
    // recurring one still has about five firings to go after the correction.
    if (!putRight && Steady::now() - start >= milliseconds(1000)) {
      clock.putRight();
      putRight = true;
    }
    dispatcher->HandleEvents(dispatcher->MsUntilFirstTimer(20));
  }
  // -1 stands for a timer that never fired, which also keeps `front()` off an empty vector.
  const long long firedAt =
      once.times.empty() ? -1
                         : std::chrono::duration_cast<milliseconds>(once.times.front() - start).count();
  ASSERT_EQ(once.times.size(), 1u) << "fired at " << firedAt << " ms";
  EXPECT_GE(firedAt, 600);
  EXPECT_LT(firedAt, 1000) << "a loaded machine's lateness, not a clock's";
  // About fourteen in the 1.5 s; a pause of the whole test process takes some.
  EXPECT_GE(every.times.size(), 5u);
  // A clock jump must not release a burst of overdue firings: 1500 ms at a 100 ms pace allows
  // fifteen.
  EXPECT_LE(every.times.size(), 15u);
  // The recurring timer would otherwise still refer to `every`, a local of this test.
  dispatcher->CancelEvent(everyId);
}

INSTANTIATE_TEST_SUITE_P(Wall, TimersAfterAClockStep,
                         ::testing::Values(testsupport::kHourMicros, -testsupport::kHourMicros,
                                           testsupport::kDayMicros, -testsupport::kDayMicros),
                         [](const ::testing::TestParamInfo<long long>& info) {
                           // gtest allows only letters, digits and underscores in these names, so
                           // the sign becomes a word: minus one day gives Back24h, plus one hour
                           // Ahead1h.
                           const long long hours = info.param / testsupport::kHourMicros;
                           return std::string(hours < 0 ? "Back" : "Ahead") +
                                  std::to_string(hours < 0 ? -hours : hours) + "h";
                         });

}  // namespace
