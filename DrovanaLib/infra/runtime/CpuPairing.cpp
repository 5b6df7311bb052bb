#include "sti/CpuPairing.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>

#include "sti/Logger.h"

namespace sti {

namespace {

class CLinuxSystem : public CCpuPairing::ISystem {
 public:
  long CurrentThreadId() override { return static_cast<long>(::syscall(SYS_gettid)); }
  int CurrentCpu() override { return ::sched_getcpu(); }
  bool GetAffinity(long threadId, cpu_set_t& set) override {
    CPU_ZERO(&set);
    return ::sched_getaffinity(static_cast<pid_t>(threadId), sizeof set, &set) == 0;
  }
  bool SetAffinity(long threadId, const cpu_set_t& set) override {
    return ::sched_setaffinity(static_cast<pid_t>(threadId), sizeof set, &set) == 0;
  }
  long long ThreadRanNs(long threadId) override {
    // "<on the processor> <waiting to run> <time slices>", in nanoseconds.
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%ld/schedstat", threadId);
    FILE* file = std::fopen(path, "r");
    if (!file) return -1;
    unsigned long long ran = 0;
    const int got = std::fscanf(file, "%llu", &ran);
    std::fclose(file);
    return got == 1 ? static_cast<long long>(ran) : -1;
  }
  long long CpuBusyNs(int cpu) override {
    // "cpuN user nice system idle iowait irq softirq steal ...", in clock
    // ticks; time taken by the host (steal) counts as busy.
    FILE* file = std::fopen("/proc/stat", "r");
    if (!file) return -1;
    static const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
    long long busy = -1;
    char line[512];
    while (busy < 0 && std::fgets(line, sizeof line, file)) {
      int which = -1;
      unsigned long long user, nice, system, idle, iowait, irq, softirq, steal;
      if (std::sscanf(line, "cpu%d %llu %llu %llu %llu %llu %llu %llu %llu", &which, &user, &nice, &system, &idle,
                      &iowait, &irq, &softirq, &steal) == 9 &&
          which == cpu && ticksPerSecond > 0) {
        busy = static_cast<long long>(user + nice + system + irq + softirq + steal) * (1000000000LL / ticksPerSecond);
      }
    }
    std::fclose(file);
    return busy;
  }
};

}  // namespace

CCpuPairing& CCpuPairing::instance() {
  static CCpuPairing pairing(std::unique_ptr<ISystem>(new CLinuxSystem()));
  return pairing;
}

CCpuPairing::CCpuPairing(std::unique_ptr<ISystem> system) : m_system(std::move(system)) {}

CCpuPairing::~CCpuPairing() = default;

void CCpuPairing::Join(EMember member) {
  std::lock_guard<std::mutex> lock(m_mutex);
  SMember& joining = m_members[member];
  if (m_cpu >= 0) release(0);
  joining.present = false;
  joining.threadId = m_system->CurrentThreadId();
  if (!m_system->GetAffinity(joining.threadId, joining.allowed)) return;
  joining.present = true;
  m_nextTryMs = 0;
}

void CCpuPairing::Leave(EMember member) {
  std::lock_guard<std::mutex> lock(m_mutex);
  SMember& leaving = m_members[member];
  if (!leaving.present || leaving.threadId != m_system->CurrentThreadId()) return;
  if (m_cpu >= 0) release(0);
  leaving.present = false;
}

void CCpuPairing::Check(long long nowMs) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_members[eAntThread].present || !m_members[eTransportThread].present) return;
  if (m_cpu < 0) {
    if (nowMs >= m_nextTryMs) tryPair(nowMs);
  } else if (nowMs - m_lastCheckMs >= kCheckIntervalMs) {
    watch(nowMs);
  }
}

bool CCpuPairing::OriginalAffinity(cpu_set_t& set) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_cpu < 0) return false;
  const long self = m_system->CurrentThreadId();
  for (const SMember& member : m_members) {
    if (member.present && member.threadId == self) {
      set = member.allowed;
      return true;
    }
  }
  return false;
}

bool CCpuPairing::Paired() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_cpu >= 0;
}

int CCpuPairing::Cpu() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_cpu;
}

void CCpuPairing::tryPair(long long nowMs) {
  // Tried again only after a pause, whatever stops it now.
  m_nextTryMs = nowMs + kPauseMs;
  cpu_set_t both;
  CPU_AND(&both, &m_members[0].allowed, &m_members[1].allowed);
  if (CPU_COUNT(&both) < 2) return;
  // The caller's processor is warm with the pair's work; any shared one else.
  int cpu = m_system->CurrentCpu();
  if (cpu < 0 || cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, &both)) {
    cpu = -1;
    for (int i = 0; i < CPU_SETSIZE && cpu < 0; ++i)
      if (CPU_ISSET(i, &both)) cpu = i;
  }
  // Without the times, other work on the processor would go unseen.
  if (!readTimes(cpu, m_ranNs, m_busyNs)) return;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  for (SMember& member : m_members) {
    if (!m_system->SetAffinity(member.threadId, one)) {
      for (SMember& other : m_members) restore(other);
      return;
    }
  }
  m_cpu = cpu;
  m_lastCheckMs = nowMs;
  LOG_DEBUG << "Data path threads share processor " << cpu;
}

void CCpuPairing::watch(long long nowMs) {
  long long ranNs = 0, busyNs = 0;
  const bool known = readTimes(m_cpu, ranNs, busyNs);
  const double span = static_cast<double>(nowMs - m_lastCheckMs) * 1e6;
  const double ran = static_cast<double>(ranNs - m_ranNs);
  const double others = static_cast<double>(busyNs - m_busyNs) - ran;
  m_lastCheckMs = nowMs;
  m_ranNs = ranNs;
  m_busyNs = busyNs;
  if (known && ran <= kMaxPairShare * span && others <= kMaxOthersShare * span) return;
  LOG_DEBUG << "Data path threads leave processor " << m_cpu << ": in " << span / 1e6 << " ms they ran "
            << ran / 1e6 << " ms, other work " << others / 1e6 << " ms";
  release(nowMs);
}

bool CCpuPairing::readTimes(int cpu, long long& ranNs, long long& busyNs) {
  ranNs = 0;
  for (const SMember& member : m_members) {
    const long long ran = m_system->ThreadRanNs(member.threadId);
    if (ran < 0) return false;
    ranNs += ran;
  }
  busyNs = m_system->CpuBusyNs(cpu);
  return busyNs >= 0;
}

void CCpuPairing::release(long long nowMs) {
  for (SMember& member : m_members) restore(member);
  m_cpu = -1;
  m_nextTryMs = nowMs + kPauseMs;
}

void CCpuPairing::restore(SMember& member) {
  if (member.present) m_system->SetAffinity(member.threadId, member.allowed);
}

}  // namespace sti
