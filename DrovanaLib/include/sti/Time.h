#pragma once

// Time values of the library: sti::Time, an instant in microseconds on the
// monotonic clock, sti::TimeDiff, a signed duration in milliseconds, and a
// monotonic high-resolution stopwatch. All are plain values without locks.
// Every reading of a clock goes through STI_OS, where tests can substitute
// the clock (setClockSource).
//
// Intervals, time-outs, deadlines, retries and pauses are all measured on
// the monotonic clock, which a corrected or moved wall clock does not
// touch. The wall clock (getCurrentTime) is for dates that are shown or
// stored only.

#include <memory>
#include <set>

#include "sti/Status.h"

namespace STI_OS {

// Wall clock in microseconds since 1970 (gettimeofday): for dates only.
unsigned long long getCurrentTime();
// Monotonic clock in microseconds (getHighResTimerCount / 1000, from an
// origin 11.6 days before the counter's zero). sti::Time::GetCurrentTime
// reads it.
unsigned long long getMonotonicTime();
// Monotonic clock in milliseconds, for intervals; its start is arbitrary.
unsigned long long getCurrentTicks();
unsigned long long getTicksPerSecond();
unsigned long long getTicksPerMilli();
// Monotonic counter in nanoseconds (CLOCK_MONOTONIC).
unsigned long long getHighResTimerCount();
// Ticks per second of getHighResTimerCount: 1e9, known without measuring.
unsigned long long getHighResTimerFrequency();

// Replacement clocks for tests. A null member keeps the system clock for
// that reading; setClockSource(nullptr) restores both. The structure must
// outlive its installation.
struct ClockSource {
  unsigned long long (*currentTime)();    // microseconds since 1970: dates
  unsigned long long (*highResCount)();   // nanoseconds, monotonic: every
                                          // interval, timer and sti::Time
};
void setClockSource(const ClockSource* source);

}  // namespace STI_OS

namespace sti {

enum TimeUnit { HOURS = 0, MINUTES = 1, SECONDS = 2, MILLISECONDS = 3, MICROSECONDS = 4 };

namespace implementation {
extern const unsigned long long ticksPerUnit[5];
unsigned long long getTicksPerUnit(TimeUnit unit);
// value * ticks per unit, wrapping on overflow.
unsigned long long toTicks(unsigned long long value, TimeUnit unit);
// ticks / ticks per unit, truncating.
unsigned long long fromTicks(unsigned long long ticks, TimeUnit unit);
}  // namespace implementation

class TimeDiff;

// An instant in microseconds. GetCurrentTime() gives the monotonic clock's
// (start arbitrary): only instants read from it are compared or subtracted
// from one another.
class Time {
 public:
  Time() = default;
  Time(unsigned long long value, TimeUnit unit);
  void Set(unsigned long long value, TimeUnit unit);
  unsigned long long Get(TimeUnit unit) const;

  // Now, on the monotonic clock.
  static Time GetCurrentTime();
  // True when the monotonic clock is at or after this time.
  bool HasTimeReached() const;

  bool operator==(const Time& o) const { return m_ticks == o.m_ticks; }
  bool operator!=(const Time& o) const { return m_ticks != o.m_ticks; }
  bool operator<(const Time& o) const { return m_ticks < o.m_ticks; }
  bool operator<=(const Time& o) const { return m_ticks <= o.m_ticks; }
  bool operator>(const Time& o) const { return m_ticks > o.m_ticks; }
  bool operator>=(const Time& o) const { return m_ticks >= o.m_ticks; }

  Time& operator+=(const TimeDiff& d);
  Time& operator-=(const TimeDiff& d);
  Time operator+(const TimeDiff& d) const;
  Time operator-(const TimeDiff& d) const;
  // The duration from `other` to this time.
  TimeDiff operator-(const Time& other) const;

 private:
  unsigned long long m_ticks = 0;
};

// A signed duration in whole milliseconds (32 bits: about +-24.8 days).
class TimeDiff {
 public:
  TimeDiff() = default;
  TimeDiff(int value, TimeUnit unit);
  // a - b in whole milliseconds, capped at INT_MAX.
  TimeDiff(const Time& a, const Time& b);

  void Set(const TimeDiff& other) { m_millis = other.m_millis; }
  void Set(int value, TimeUnit unit);
  void Set(const Time& a, const Time& b);
  int Get() const { return m_millis; }

  TimeDiff& operator+=(const TimeDiff& d);
  TimeDiff& operator-=(const TimeDiff& d);

  bool operator==(const TimeDiff& o) const { return m_millis == o.m_millis; }
  bool operator!=(const TimeDiff& o) const { return m_millis != o.m_millis; }
  bool operator<(const TimeDiff& o) const { return m_millis < o.m_millis; }
  bool operator<=(const TimeDiff& o) const { return m_millis <= o.m_millis; }
  bool operator>(const TimeDiff& o) const { return m_millis > o.m_millis; }
  bool operator>=(const TimeDiff& o) const { return m_millis >= o.m_millis; }

 private:
  int m_millis = 0;
};

TimeDiff operator+(const TimeDiff& a, const TimeDiff& b);
TimeDiff operator-(const TimeDiff& a, const TimeDiff& b);
TimeDiff operator*(const TimeDiff& d, int factor);
TimeDiff operator*(int factor, const TimeDiff& d);

// Counter ticks between two readings of the high-resolution counter.
class CHighResTimeDiff {
 public:
  explicit CHighResTimeDiff(unsigned long long ticks = 0) : m_ticks(ticks) {}
  unsigned long long getTicks() const { return m_ticks; }
  unsigned long long getMicroSec() const;

 private:
  unsigned long long m_ticks;
};

// A stopwatch on the monotonic high-resolution counter.
class CHighResTimer {
 public:
  void mark();
  CHighResTimeDiff time() const;

 private:
  unsigned long long m_mark = 0;
};

// Receives timer callbacks from its thread's dispatcher. Owned by its user
// and destroyed on the thread whose dispatcher holds its timers.
class ITimeEventHandler {
 public:
  ITimeEventHandler() = default;
  ITimeEventHandler(const ITimeEventHandler&) = delete;
  ITimeEventHandler& operator=(const ITimeEventHandler&) = delete;
  // Cancels every timer still registered for this handler.
  virtual ~ITimeEventHandler();
  virtual EStatus HandleTimeout(int id, const Time& now, void* data) = 0;
  virtual EStatus HandleCancelEvent(int id, void* data);

  // Bookkeeping of the live timer ids, called by the timer heap.
  EStatus addEvent(int id);
  EStatus removeEvent(int id);  // eNotFound when no timer was ever added
  bool hasEvents() const { return m_events && !m_events->empty(); }

  // How a destroyed handler cancels its remaining timers: set by the event
  // loop when it starts (cancel through the calling thread's dispatcher).
  // Without one, the ids are simply forgotten.
  using TimerCanceller = EStatus (*)(int id);
  static void SetTimerCanceller(TimerCanceller canceller);

 private:
  std::unique_ptr<std::set<int>> m_events;  // created on first timer
};

}  // namespace sti
