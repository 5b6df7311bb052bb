/*
 * Supplies clock readings and the time arithmetic built on them. Readings come from the system
 * clocks unless setClockSource installed a source that has the matching function. Time holds
 * unsigned microseconds taken from the monotonic clock, while TimeDiff holds signed 32-bit
 * milliseconds, so going from instants to durations drops the finer part. The stopwatch skips both
 * and works on raw high-resolution counts. Timer users keep the ids of their pending timers and
 * cancel them on destruction through one process-wide function.
 */
#include "sti/Time.h"

#include <sys/time.h>
#include <time.h>

#include <atomic>
#include <climits>

namespace STI_OS {

namespace {

// Only the pointer is kept, so an installed source must outlive its use here. Null selects the
// system clocks.
std::atomic<const ClockSource*> gClockSource{nullptr};
std::atomic<unsigned long long> gTicksPerMilli{0};

unsigned long long systemCurrentTime() {
  timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<unsigned long long>(tv.tv_sec) * 1000000ull +
         static_cast<unsigned long long>(tv.tv_usec);
}

unsigned long long systemHighResCount() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<unsigned long long>(ts.tv_sec) * 1000000000ull +
         static_cast<unsigned long long>(ts.tv_nsec);
}

}  // namespace

void setClockSource(const ClockSource* source) { gClockSource.store(source); }

unsigned long long getCurrentTime() {
  const ClockSource* source = gClockSource.load();
  if (source && source->currentTime) return source->currentTime();
  return systemCurrentTime();
}

// The monotonic clock starts near zero at boot. Its instants are moved far
// from zero so that a default sti::Time (0) still reads as long ago right
// after boot, as it does on the wall clock.
constexpr unsigned long long kMonotonicOriginMicros = 1000000000000ull;  // 11.6 days

// The count is in nanoseconds, so 5 s on the clock gives 5000000000 / 1000 = 5000000 microseconds
// plus the origin. An installed highResCount moves this clock too.
unsigned long long getMonotonicTime() { return kMonotonicOriginMicros + getHighResTimerCount() / 1000ull; }

unsigned long long getCurrentTicks() { return getMonotonicTime() / 1000ull; }

unsigned long long getTicksPerSecond() { return 1000000ull; }

unsigned long long getTicksPerMilli() {
  unsigned long long cached = gTicksPerMilli.load(std::memory_order_relaxed);
  // Zero means not yet computed. Threads that race here store the same 1000000 / 1000 = 1000, so
  // relaxed ordering is enough.
  if (cached == 0) {
    cached = getTicksPerSecond() / 1000ull;
    gTicksPerMilli.store(cached, std::memory_order_relaxed);
  }
  return cached;
}

unsigned long long getHighResTimerCount() {
  const ClockSource* source = gClockSource.load();
  if (source && source->highResCount) return source->highResCount();
  return systemHighResCount();
}

unsigned long long getHighResTimerFrequency() { return 1000000000ull; }

}  // namespace STI_OS

namespace sti {

namespace implementation {

// Microseconds per hour, minute, second, millisecond and microsecond. TimeUnit is the index, so
// the order of the enum must match this table.
const unsigned long long ticksPerUnit[5] = {3600000000ull, 60000000ull, 1000000ull, 1000ull, 1ull};

unsigned long long getTicksPerUnit(TimeUnit unit) { return ticksPerUnit[unit]; }

unsigned long long toTicks(unsigned long long value, TimeUnit unit) {
  return value * getTicksPerUnit(unit);
}

unsigned long long fromTicks(unsigned long long ticks, TimeUnit unit) {
  return ticks / getTicksPerUnit(unit);
}

}  // namespace implementation

// --- Time ---------------------------------------------------------------------

Time::Time(unsigned long long value, TimeUnit unit) { Set(value, unit); }

void Time::Set(unsigned long long value, TimeUnit unit) {
  m_ticks = implementation::toTicks(value, unit);
}

unsigned long long Time::Get(TimeUnit unit) const {
  return implementation::fromTicks(m_ticks, unit);
}

// Every timer, time-out and pause is measured from here: on the monotonic
// clock, so that a wall clock set back or ahead neither stalls nor hurries
// them. Dates come from STI_OS::getCurrentTime.
Time Time::GetCurrentTime() { return Time(STI_OS::getMonotonicTime(), MICROSECONDS); }

bool Time::HasTimeReached() const { return GetCurrentTime() >= *this; }

Time& Time::operator+=(const TimeDiff& d) {
  // The product is signed 64-bit, and the cast wraps a negative one modulo 2^64, so adding -2 ms
  // lowers m_ticks by 2000.
  m_ticks += static_cast<unsigned long long>(static_cast<long long>(d.Get()) * 1000ll);
  return *this;
}

Time& Time::operator-=(const TimeDiff& d) {
  m_ticks -= static_cast<unsigned long long>(static_cast<long long>(d.Get()) * 1000ll);
  return *this;
}

Time Time::operator+(const TimeDiff& d) const {
  Time t(*this);
  t += d;
  return t;
}

Time Time::operator-(const TimeDiff& d) const {
  Time t(*this);
  t -= d;
  return t;
}

TimeDiff Time::operator-(const Time& other) const { return TimeDiff(*this, other); }

// --- TimeDiff -----------------------------------------------------------------

namespace {
// Durations are 32-bit; wider intermediate results keep their low 32 bits.
int toMillis32(long long value) { return static_cast<int>(static_cast<unsigned int>(value)); }
}  // namespace

TimeDiff::TimeDiff(int value, TimeUnit unit) { Set(value, unit); }

TimeDiff::TimeDiff(const Time& a, const Time& b) { Set(a, b); }

void TimeDiff::Set(int value, TimeUnit unit) {
  // The product needs 64 bits: one hour is already 3600000000 ticks, more than an int holds, yet
  // gives 3600000 ms. Anything below a millisecond is dropped, so 999 microseconds become 0.
  long long ticks =
      static_cast<long long>(value) * static_cast<long long>(implementation::getTicksPerUnit(unit));
  m_millis = toMillis32(ticks / 1000ll);
}

void TimeDiff::Set(const Time& a, const Time& b) {
  // Both instants are cut to milliseconds before subtracting: 2000 and 1999 microseconds differ by
  // 2 - 1 = 1 ms. A difference too wide for an int is capped here, whereas the operators on
  // durations wrap.
  long long diff = static_cast<long long>(a.Get(MILLISECONDS)) -
                   static_cast<long long>(b.Get(MILLISECONDS));
  if (diff >= INT_MAX) {
    m_millis = INT_MAX;
  } else if (diff <= INT_MIN) {
    m_millis = INT_MIN;  // symmetric cap for instants far in the past
  } else {
    m_millis = static_cast<int>(diff);
  }
}

TimeDiff& TimeDiff::operator+=(const TimeDiff& d) {
  Set(toMillis32(static_cast<long long>(m_millis) + d.m_millis), MILLISECONDS);
  return *this;
}

TimeDiff& TimeDiff::operator-=(const TimeDiff& d) {
  Set(toMillis32(static_cast<long long>(m_millis) - d.m_millis), MILLISECONDS);
  return *this;
}

TimeDiff operator+(const TimeDiff& a, const TimeDiff& b) {
  return TimeDiff(toMillis32(static_cast<long long>(a.Get()) + b.Get()), MILLISECONDS);
}

TimeDiff operator-(const TimeDiff& a, const TimeDiff& b) {
  return TimeDiff(toMillis32(static_cast<long long>(a.Get()) - b.Get()), MILLISECONDS);
}

TimeDiff operator*(const TimeDiff& d, int factor) {
  return TimeDiff(toMillis32(static_cast<long long>(d.Get()) * factor), MILLISECONDS);
}

TimeDiff operator*(int factor, const TimeDiff& d) { return d * factor; }

// --- high-resolution stopwatch -------------------------------------------------

unsigned long long CHighResTimeDiff::getMicroSec() const {
  const unsigned long long f = STI_OS::getHighResTimerFrequency();
  if (f == 0) return 0;
  // Three ranges keep the intermediate product below 2^64.
  if (m_ticks <= (1ull << 44)) return m_ticks * 1000000ull / f;
  // 1000000 is below 2^20 and 1000 below 2^10, which gives the limits 2^44 and 2^54. The price is
  // resolution: this range yields whole milliseconds, the last one whole seconds.
  if (m_ticks <= (1ull << 54)) return (m_ticks * 1000ull / f) * 1000ull;
  return (m_ticks / f) * 1000000ull;
}

void CHighResTimer::mark() { m_mark = STI_OS::getHighResTimerCount(); }

CHighResTimeDiff CHighResTimer::time() const {
  return CHighResTimeDiff(STI_OS::getHighResTimerCount() - m_mark);
}

// --- timer users --------------------------------------------------------------

namespace {
std::atomic<ITimeEventHandler::TimerCanceller> gTimerCanceller{nullptr};
}

void ITimeEventHandler::SetTimerCanceller(TimerCanceller canceller) {
  gTimerCanceller.store(canceller);
}

ITimeEventHandler::~ITimeEventHandler() {
  if (!m_events) return;
  TimerCanceller cancel = gTimerCanceller.load();
  while (!m_events->empty()) {
    // The id is copied out because removeEvent, reached through cancel, may erase the element it
    // came from. Erasing again is harmless and guarantees that the set shrinks on each pass.
    int id = *m_events->begin();
    if (cancel) cancel(id);  // a successful cancel calls removeEvent(id)
    m_events->erase(id);     // an id the dispatcher does not know goes too
  }
  m_events.reset();
}

EStatus ITimeEventHandler::HandleCancelEvent(int, void*) { return eSuccess; }

EStatus ITimeEventHandler::addEvent(int id) {
  if (!m_events) m_events = std::make_unique<std::set<int>>();
  m_events->insert(id);
  return eSuccess;
}

// eNotFound means only that no set exists yet. Once one does, an unknown id also returns eSuccess.
EStatus ITimeEventHandler::removeEvent(int id) {
  if (!m_events) return eNotFound;
  m_events->erase(id);
  return eSuccess;
}

}  // namespace sti
