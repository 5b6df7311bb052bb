#include "sti/CpuPairing.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>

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
  bool CpuBusyNs(std::vector<long long>& busy) override {
    // "cpuN user nice system idle iowait irq softirq steal ...", in clock
    // ticks; time the host gave to others (steal) counts as busy.
    busy.clear();
    const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
    FILE* file = ticksPerSecond > 0 ? std::fopen("/proc/stat", "r") : nullptr;
    if (!file) return false;
    char line[512];
    while (std::fgets(line, sizeof line, file)) {
      int cpu = -1;
      unsigned long long user, nice, system, idle, iowait, irq, softirq, steal;
      if (std::sscanf(line, "cpu%d %llu %llu %llu %llu %llu %llu %llu %llu", &cpu, &user, &nice, &system, &idle,
                      &iowait, &irq, &softirq, &steal) != 9 ||
          cpu < 0 || cpu >= CPU_SETSIZE) {
        continue;
      }
      if (busy.size() <= static_cast<std::size_t>(cpu)) busy.resize(static_cast<std::size_t>(cpu) + 1, -1);
      busy[static_cast<std::size_t>(cpu)] =
          static_cast<long long>(user + nice + system + irq + softirq + steal) * (1000000000LL / ticksPerSecond);
    }
    std::fclose(file);
    return !busy.empty();
  }
  bool ClaimCpu(int cpu) override {
    UnclaimCpu();
    // A name in the abstract socket space: the kernel drops it with the
    // process, however that ends.
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return true;  // cannot tell: go ahead unclaimed
    sockaddr_un address;
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    const int length = std::snprintf(address.sun_path + 1, sizeof address.sun_path - 1, "Drovana.pair.cpu.%d", cpu);
    const socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0) {
      const bool taken = errno == EADDRINUSE;
      ::close(fd);
      return !taken;
    }
    m_claim = fd;
    return true;
  }
  void UnclaimCpu() override {
    if (m_claim >= 0) ::close(m_claim);
    m_claim = -1;
  }
  ~CLinuxSystem() override { UnclaimCpu(); }

 private:
  int m_claim = -1;
};

}  // namespace

CCpuPairing& CCpuPairing::instance() {
  static CCpuPairing pairing(MakeLinuxSystem());
  return pairing;
}

std::unique_ptr<CCpuPairing::ISystem> CCpuPairing::MakeLinuxSystem() {
  return std::unique_ptr<ISystem>(new CLinuxSystem());
}

void CCpuPairing::UseSystem(std::unique_ptr<ISystem> system) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_members[eAntThread].present && !m_members[eTransportThread].present) m_system = std::move(system);
}

CCpuPairing::CCpuPairing(std::unique_ptr<ISystem> system) : m_system(std::move(system)) {}

CCpuPairing::~CCpuPairing() = default;

void CCpuPairing::Join(EMember member) {
  std::lock_guard<std::mutex> lock(m_mutex);
  SMember& joining = m_members[member];
  // The processors it may use are taken while no pair holds it.
  if (m_cpu >= 0) release(0);
  joining.present = false;
  joining.threadId = m_system->CurrentThreadId();
  if (!m_system->GetAffinity(joining.threadId, joining.allowed)) return;
  joining.present = true;
  m_nextTryMs = 0;
  m_lookedAtMs = -1;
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
  } else if (nowMs - m_lookedAtMs >= kCheckIntervalMs) {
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
  // The loop calls often: nothing is read until the look is over.
  if (m_lookedAtMs >= 0 && nowMs - m_lookedAtMs < kLookMs) return;
  cpu_set_t both;
  CPU_AND(&both, &m_members[0].allowed, &m_members[1].allowed);
  std::vector<long long> busy;
  const long long ranNs = pairRanNs();
  if (CPU_COUNT(&both) < kMinProcessors || !m_system->CpuBusyNs(busy) || ranNs < 0) {
    // Too few processors to give one to the pair, or nothing to watch it by.
    m_nextTryMs = nowMs + kPauseMs;
    return;
  }
  // A first look, and the choice a short while later: a processor that
  // other work kept busy meanwhile is passed over.
  if (m_lookedAtMs < 0 || busy.size() != m_busyNs.size()) {
    m_lookedAtMs = nowMs;
    m_busyNs = busy;
    m_ranNs = ranNs;
    return;
  }
  const double span = static_cast<double>(nowMs - m_lookedAtMs) * 1e6;
  const int cpu = claimProcessor(both, busy, span);
  if (cpu < 0) {
    m_lookedAtMs = -1;
    m_nextTryMs = nowMs + nextPause();
    return;
  }
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  for (SMember& member : m_members) {
    if (!m_system->SetAffinity(member.threadId, one)) {
      for (SMember& other : m_members) restore(other);
      m_system->UnclaimCpu();
      m_lookedAtMs = -1;
      m_nextTryMs = nowMs + kPauseMs;
      return;
    }
  }
  m_cpu = cpu;
  m_watched = 0;
  m_lookedAtMs = nowMs;
  m_busyNs = busy;
  m_ranNs = ranNs;
  LOG_DEBUG << "Data path threads share processor " << cpu;
}

int CCpuPairing::claimProcessor(const cpu_set_t& candidates, const std::vector<long long>& busy, double span) {
  int start = m_system->CurrentCpu();
  if (start < 0 || start >= CPU_SETSIZE) start = 0;
  for (int k = 0; k < CPU_SETSIZE; ++k) {
    const int cpu = (start + k) % CPU_SETSIZE;
    if (!CPU_ISSET(cpu, &candidates) || cpu >= static_cast<int>(busy.size()) || busy[cpu] < 0 ||
        m_busyNs[cpu] < 0) {
      continue;
    }
    // The pair's own work counts too, as it cannot be told apart here:
    // room is what was left idle.
    if (static_cast<double>(busy[cpu] - m_busyNs[cpu]) > kMaxBusyToJoin * span) continue;
    if (m_system->ClaimCpu(cpu)) return cpu;
  }
  return -1;
}

long long CCpuPairing::nextPause() {
  // Each crowded try waits twice as long as the last, so that a machine
  // with no room seldom pays for a look.
  const long long pause = m_crowdedPauseMs;
  m_crowdedPauseMs = std::min(m_crowdedPauseMs * 2, kMaxRetryMs);
  return pause;
}

void CCpuPairing::watch(long long nowMs) {
  std::vector<long long> busy;
  const long long ranNs = pairRanNs();
  const bool known = ranNs >= 0 && m_system->CpuBusyNs(busy) && busy.size() == m_busyNs.size() &&
                     busy[m_cpu] >= 0 && m_busyNs[m_cpu] >= 0;
  const double span = static_cast<double>(nowMs - m_lookedAtMs) * 1e6;
  const double ran = static_cast<double>(ranNs - m_ranNs);
  const double others = known ? static_cast<double>(busy[m_cpu] - m_busyNs[m_cpu]) - ran : 0;
  m_lookedAtMs = nowMs;
  m_ranNs = ranNs;
  m_busyNs = busy;
  if (known && ran <= kMaxPairShare * span && others <= kMaxOthersShare * span) {
    // A pair that held for a while makes the next crowded try come soon.
    if (++m_watched >= kSettledChecks) m_crowdedPauseMs = kRetryMs;
    return;
  }
  LOG_DEBUG << "Data path threads leave processor " << m_cpu << ": in " << span / 1e6 << " ms they ran "
            << ran / 1e6 << " ms, other work " << others / 1e6 << " ms";
  // Crowded out: elsewhere after a pause. Filled it, or blind: the pair
  // needs more.
  const bool crowded = known && ran <= kMaxPairShare * span;
  release(nowMs + (crowded ? nextPause() : kPauseMs));
}

long long CCpuPairing::pairRanNs() {
  long long total = 0;
  for (const SMember& member : m_members) {
    const long long ran = m_system->ThreadRanNs(member.threadId);
    if (ran < 0) return -1;
    total += ran;
  }
  return total;
}

void CCpuPairing::release(long long nextTryMs) {
  for (SMember& member : m_members) restore(member);
  m_system->UnclaimCpu();
  m_cpu = -1;
  m_nextTryMs = nextTryMs;
  m_lookedAtMs = -1;
}

void CCpuPairing::restore(SMember& member) {
  if (member.present) m_system->SetAffinity(member.threadId, member.allowed);
}

}  // namespace sti
