#pragma once

// The library's wall clock, moved by a test as a time sync or a user moves
// the machine's: the system's time plus an offset that the test sets and
// puts right again. The monotonic counter is left as it is. While alive it
// is the process's clock source; one at a time.

#include <sys/time.h>

#include <atomic>

#include "sti/Time.h"

namespace testsupport {

constexpr long long kHourMicros = 3600LL * 1000000LL;
constexpr long long kDayMicros = 24 * kHourMicros;

class ShiftedWallClock {
 public:
  ShiftedWallClock() {
    s_offsetMicros.store(0);
    STI_OS::setClockSource(&s_source);
  }
  ~ShiftedWallClock() { STI_OS::setClockSource(nullptr); }
  ShiftedWallClock(const ShiftedWallClock&) = delete;
  ShiftedWallClock& operator=(const ShiftedWallClock&) = delete;

  void moveBy(long long micros) { s_offsetMicros.fetch_add(micros); }
  void putRight() { s_offsetMicros.store(0); }

 private:
  static unsigned long long now() {
    timeval tv;
    gettimeofday(&tv, nullptr);
    const long long micros = static_cast<long long>(tv.tv_sec) * 1000000LL + tv.tv_usec;
    return static_cast<unsigned long long>(micros + s_offsetMicros.load());
  }
  static inline std::atomic<long long> s_offsetMicros{0};
  static inline const STI_OS::ClockSource s_source = {&ShiftedWallClock::now, nullptr};
};

}  // namespace testsupport
