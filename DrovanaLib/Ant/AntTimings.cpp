/*
 * Keeps one process-wide set of timings and copies it whole under a mutex, so no reader sees a
 * half-written set.
 */
#include "Ant/AntTimings.h"

#include <mutex>

namespace ant {

namespace {
std::mutex& timingsLock() {
  static std::mutex lock;
  return lock;
}
// Callers hold timingsLock() while using the reference.
SAntTimings& current() {
  static SAntTimings timings;
  return timings;
}
}  // namespace

SAntTimings getTimings() {
  std::lock_guard<std::mutex> guard(timingsLock());
  return current();
}

void setTimings(const SAntTimings& timings) {
  std::lock_guard<std::mutex> guard(timingsLock());
  current() = timings;
}

void resetTimings() { setTimings(SAntTimings()); }

}  // namespace ant
