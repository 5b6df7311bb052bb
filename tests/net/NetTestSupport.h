#pragma once

// Helpers shared by the event-loop tests: a settable clock, a raw pollable
// object over any descriptor, loopback socket pairs and a loop driver.

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/Dispatcher.h"
#include "sti/OS.h"
#include "sti/Time.h"

namespace nettest {

// Replaces the library's clocks while alive (the monotonic one, which
// times every timer, and the wall clock with it); time moves only when told to.
class ManualClock {
 public:
  explicit ManualClock(unsigned long long startMicros = 1000000000000ULL) {
    s_now.store(startMicros);
    s_source.currentTime = &ManualClock::now;
    s_source.highResCount = &ManualClock::nowNanos;
    STI_OS::setClockSource(&s_source);
  }
  ~ManualClock() { STI_OS::setClockSource(nullptr); }
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  void advanceMs(long long ms) { s_now.fetch_add(static_cast<unsigned long long>(ms * 1000)); }
  void advanceMicros(long long us) { s_now.fetch_add(static_cast<unsigned long long>(us)); }
  sti::Time time() const { return sti::Time::GetCurrentTime(); }

 private:
  static unsigned long long now() { return s_now.load(); }
  static unsigned long long nowNanos() { return s_now.load() * 1000ULL; }
  static inline std::atomic<unsigned long long> s_now{0};
  static inline STI_OS::ClockSource s_source{};
};

// A pollable object over a plain descriptor, for driving the loop
// without the socket classes.
class RawPollable : public sti::IRWPollableObject {
 public:
  explicit RawPollable(int fd, bool* destroyed = nullptr, bool owns = true)
      : m_fd(fd), m_destroyed(destroyed), m_owns(owns) {}
  ~RawPollable() override {
    if (m_fd >= 0 && m_owns) ::close(m_fd);
    if (m_destroyed) *m_destroyed = true;
  }
  int GetHandle() const override { return m_fd; }
  bool IsAttached() const override { return m_fd >= 0; }
  bool SetNonblocking() override { return STI_OS::setSockOptNonblocking(m_fd, true) == eSuccess; }
  bool IsNonBlocking() const override { return false; }
  void Close() override {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
  }
  void Verify() const override {}
  EStatus GetStatus() const override { return STI_OS::getSockError(m_fd); }
  EStatus Read(unsigned long max, unsigned char* buffer, unsigned long& count) override {
    return STI_OS::read(m_fd, buffer, max, count);
  }
  EStatus Write(unsigned long length, const unsigned char* data, unsigned long& count) override {
    return STI_OS::write(m_fd, data, length, count);
  }

 private:
  int m_fd;
  bool* m_destroyed;
  bool m_owns;
};

// A connected AF_UNIX stream pair; both ends closed on destruction unless
// released.
struct StreamPair {
  int fd[2] = {-1, -1};
  StreamPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
  ~StreamPair() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
  int release(int i) {
    int f = fd[i];
    fd[i] = -1;
    return f;
  }
};

inline void writeAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    done += static_cast<size_t>(n);
  }
}

// Runs passes of the calling thread's dispatcher until the predicate holds
// or the pass budget is spent; true when the predicate held.
inline bool pumpUntil(const std::function<bool()>& done, int maxPasses = 2000, int waitMs = 5) {
  for (int i = 0; i < maxPasses; ++i) {
    if (done()) return true;
    sti::Dispatcher()->HandleEvents(waitMs);
  }
  return done();
}

// Whether this build runs under a sanitizer (bulk tests shrink there).
constexpr bool underSanitizer() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  return true;
#else
  return false;
#endif
#else
  return false;
#endif
}

}  // namespace nettest
