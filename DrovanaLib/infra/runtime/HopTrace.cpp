/*
 * Collects timing records from several threads in one preallocated array and writes them as text
 * when the process exits. start runs once, on the first enabledSlow call, and turns recording on
 * only if DROVANA_HOP_TRACE names a path. record must wait until enabledSlow has returned true,
 * since the array does not exist before.
 */
#include "sti/HopTrace.h"

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace sti {
namespace hoptrace {

// 0 is undecided, 1 off and 2 on.
std::atomic<int> g_state{0};

namespace {

struct SRecord {
  unsigned long long ns;
  unsigned long long value;
  unsigned hop;
  unsigned thread;
};

// Enough for a few hundred MB moved; later records are dropped.
constexpr std::size_t kCapacity = std::size_t(1) << 22;

std::once_flag g_once;
std::string g_path;
// Never freed: a thread may still record while the process exits.
SRecord* g_records = nullptr;
std::atomic<std::size_t> g_next{0};

void writeOut() {
  std::size_t count = g_next.load();
  // g_next keeps counting after the array is full, so it can exceed kCapacity.
  if (count > kCapacity) count = kCapacity;
  std::string path = g_path + "." + std::to_string(::getpid());
  FILE* out = std::fopen(path.c_str(), "w");
  if (!out) return;
  for (std::size_t i = 0; i < count; ++i) {
    const SRecord& r = g_records[i];
    std::fprintf(out, "%llu %u %u %llu\n", r.ns, r.hop, r.thread, r.value);
  }
  std::fclose(out);
}

void start() {
  const char* path = std::getenv("DROVANA_HOP_TRACE");
  if (!path || !*path) {
    g_state.store(1);
    return;
  }
  g_path = path;
  g_records = new SRecord[kCapacity];
  std::atexit(writeOut);
  // Set last, so that a thread which sees 2 also finds the array allocated.
  g_state.store(2);
}

unsigned threadTag() {
  thread_local unsigned tag = static_cast<unsigned>(::syscall(SYS_gettid));
  return tag;
}

}  // namespace

bool enabledSlow() {
  std::call_once(g_once, start);
  return g_state.load() == 2;
}

void record(EHop hop, unsigned long long ns, unsigned long long value) {
  std::size_t slot = g_next.fetch_add(1, std::memory_order_relaxed);
  if (slot >= kCapacity) return;
  g_records[slot] = SRecord{ns, value, static_cast<unsigned>(hop), threadTag()};
}

}  // namespace hoptrace

unsigned long long HopClockNs() {
  timespec now;
  // Setting the wall clock does not disturb this clock; only differences between its values mean
  // anything.
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<unsigned long long>(now.tv_sec) * 1000000000ull + static_cast<unsigned long long>(now.tv_nsec);
}

}  // namespace sti
