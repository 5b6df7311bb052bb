#include "sti/CpuPairing.h"

#include <dirent.h>
#include <errno.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sti/Logger.h"

namespace sti {

namespace {

// The inode number of the machine's own process id namespace (fixed since
// Linux 3.8); a container's has another.
constexpr unsigned long long kInitialPidNamespace = 0xEFFFFFFCULL;

std::string linkOf(const char* path) {
  char target[128];
  const ssize_t length = ::readlink(path, target, sizeof target - 1);
  return length > 0 ? std::string(target, static_cast<std::size_t>(length)) : std::string();
}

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
  bool ProcessAffinity(const std::vector<long>& apart, cpu_set_t& set) override {
    // Linux keeps a set per thread, not per process: `taskset -p` without
    // -a narrows the main thread alone. What the process may use is what
    // its threads may use together.
    CPU_ZERO(&set);
    bool any = false;
    auto add = [this, &apart, &set, &any](long thread) {
      if (std::find(apart.begin(), apart.end(), thread) != apart.end()) return;
      cpu_set_t one;
      if (!GetAffinity(thread, one)) return;  // ended meanwhile
      CPU_OR(&set, &set, &one);
      any = true;
    };
    if (DIR* tasks = ::opendir("/proc/self/task")) {
      while (const dirent* entry = ::readdir(tasks)) {
        char* end = nullptr;
        const long thread = std::strtol(entry->d_name, &end, 10);
        if (end != entry->d_name && *end == '\0' && thread > 0) add(thread);
      }
      ::closedir(tasks);
    }
    if (!any) add(static_cast<long>(::getpid()));
    return any && CPU_COUNT(&set) > 0;
  }
  bool ThreadTimes(long threadId, long long& ranNs, long long& waitedNs) override {
    // "<on the processor> <waiting to run> <time slices>", in nanoseconds.
    // Its run time is brought up to date only at the thread's ticks and
    // switches: a running thread's lags by up to a tick (one just started,
    // none at all). The thread's processor clock is up to the moment.
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%ld/schedstat", threadId);
    FILE* file = std::fopen(path, "r");
    if (!file) return false;
    unsigned long long waited = 0;
    const int got = std::fscanf(file, "%*llu %llu", &waited);
    std::fclose(file);
    if (got != 1) return false;
    // The kernel's processor clock of one thread of this process, by its id.
    const clockid_t threadClock = static_cast<clockid_t>((~static_cast<unsigned>(threadId) << 3) | 6);
    timespec running{};
    if (::clock_gettime(threadClock, &running) != 0) return false;
    ranNs = static_cast<long long>(running.tv_sec) * 1000000000LL + running.tv_nsec;
    waitedNs = static_cast<long long>(waited);
    return true;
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
  bool SeesTheMachine() override {
    if (m_seesTheMachine < 0) m_seesTheMachine = lookAtNamespaces() ? 1 : 0;
    return m_seesTheMachine == 1;
  }
  bool ClaimCpu(int cpu) override {
    UnclaimCpu();
    // A name in the abstract socket space of the network namespace (the
    // machine's: see SeesTheMachine); the kernel drops it with the
    // process, however that ends.
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un address;
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    const int length = std::snprintf(address.sun_path + 1, sizeof address.sun_path - 1, "Drovana.pair.cpu.%d", cpu);
    const socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0) {
      ::close(fd);
      return false;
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
  static bool lookAtNamespaces() {
    // A container has a process id namespace of its own; there the claims
    // (its network namespace's) miss other containers' instances and
    // /proc/stat may be rewritten for it.
    unsigned long long pidNamespace = 0;
    if (std::sscanf(linkOf("/proc/self/ns/pid").c_str(), "pid:[%llu]", &pidNamespace) != 1 ||
        pidNamespace != kInitialPidNamespace) {
      return false;
    }
    // In the machine's own, process 1 is the machine's init: where its
    // network namespace can be read (not always allowed), it must be ours.
    const std::string init = linkOf("/proc/1/ns/net");
    return init.empty() || init == linkOf("/proc/self/ns/net");
  }

  int m_claim = -1;
  int m_seesTheMachine = -1;
};

cpu_set_t only(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return set;
}

}  // namespace

CCpuPairing::EMode CCpuPairing::ModeFromEnvironment() {
  const char* value = std::getenv("DROVANA_CPU_PAIRING");
  if (!value) return eAuto;
  const std::string text(value);
  if (text == "0" || text == "off" || text == "no" || text == "false") return eOff;
  if (text == "force") return eForced;
  return eAuto;
}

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

CCpuPairing::CCpuPairing(std::unique_ptr<ISystem> system, EMode mode) : m_system(std::move(system)), m_mode(mode) {
  CPU_ZERO(&m_othersAtPair);
  for (SMember& member : m_members) {
    CPU_ZERO(&member.beforePair);
    CPU_ZERO(&member.inHostCode);
  }
  if (m_mode == eOff) LOG_INFO << "The data path threads are never held to one processor (DROVANA_CPU_PAIRING)";
}

CCpuPairing::~CCpuPairing() = default;

void CCpuPairing::Join(EMember member) {
  std::lock_guard<std::mutex> lock(m_mutex);
  SMember& joining = m_members[member];
  // The processors it may use are taken while no pair holds it.
  if (m_cpu >= 0) release(0);
  joining.present = false;
  joining.hostCalls = 0;
  joining.threadId = m_system->CurrentThreadId();
  cpu_set_t allowed;
  if (!m_system->GetAffinity(joining.threadId, allowed)) return;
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
  const bool moving = dataMoving(nowMs);
  if (!m_members[eAntThread].present || !m_members[eTransportThread].present || m_mode == eOff) return;
  if (m_cpu < 0) {
    if (!moving) {
      m_lookedAtMs = -1;  // the look starts with the data
    } else if (nowMs >= m_nextTryMs) {
      tryPair(nowMs);
    }
  } else if (!moving) {
    LOG_DEBUG << "Data path threads leave processor " << m_cpu << ": no data for " << kQuietMs << " ms";
    release(0);
  } else if (nowMs - m_lookedAtMs >= kCheckIntervalMs) {
    watch(nowMs);
  }
}

bool CCpuPairing::dataMoving(long long nowMs) {
  if (m_moved.load(std::memory_order_relaxed) && m_moved.exchange(false, std::memory_order_relaxed))
    m_lastDataMs = nowMs;
  return m_lastDataMs >= 0 && nowMs - m_lastDataMs < kQuietMs;
}

bool CCpuPairing::NarrowedAffinity(cpu_set_t& set) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_cpu < 0) return false;
  const long self = m_system->CurrentThreadId();
  for (const SMember& member : m_members) {
    if (member.present && member.threadId == self && member.hostCalls == 0) {
      return const_cast<CCpuPairing*>(this)->unpairedAffinity(member, set);
    }
  }
  return false;
}

CCpuPairing::CHostCall::CHostCall(CCpuPairing& pairing) : m_pairing(pairing), m_member(pairing.enterHostCode()) {}

CCpuPairing::CHostCall::~CHostCall() { m_pairing.leaveHostCode(m_member); }

int CCpuPairing::enterHostCode() {
  std::lock_guard<std::mutex> lock(m_mutex);
  const long self = m_system->CurrentThreadId();
  for (int i = 0; i < 2; ++i) {
    SMember& member = m_members[i];
    if (!member.present || member.threadId != self) continue;
    if (member.hostCalls++ == 0) {
      if (m_cpu >= 0) widen(member);
      member.inHostCodeKnown = m_cpu >= 0 && m_system->GetAffinity(member.threadId, member.inHostCode);
    }
    return i;
  }
  return -1;
}

void CCpuPairing::leaveHostCode(int index) {
  if (index < 0) return;
  std::lock_guard<std::mutex> lock(m_mutex);
  SMember& member = m_members[index];
  if (!member.present || member.threadId != m_system->CurrentThreadId() || member.hostCalls == 0) return;
  if (--member.hostCalls > 0 || m_cpu < 0) return;
  // Set by someone else during the call (`taskset -a`, a cpuset that
  // shrank, the host itself): what it has stands, and the pair, made from
  // the sets before, goes; the next one starts from the new sets.
  cpu_set_t now;
  if (member.inHostCodeKnown && m_system->GetAffinity(member.threadId, now) &&
      !CPU_EQUAL(&now, &member.inHostCode)) {
    LOG_DEBUG << "Data path threads leave processor " << m_cpu << ": thread " << member.threadId
              << " was given " << CPU_COUNT(&now) << " processors during a call into the host";
    release(0);
    return;
  }
  if (!m_system->SetAffinity(member.threadId, only(m_cpu))) release(0);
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
  // Host code runs on a member: what it starts must not be held.
  for (const SMember& member : m_members)
    if (member.hostCalls > 0) return;
  // The loop calls often: nothing is read until the look is over.
  if (m_lookedAtMs >= 0 && nowMs - m_lookedAtMs < kLookMs) return;
  cpu_set_t both;
  std::vector<long long> busy;
  long long ranNs = 0, waitedNs = 0;
  if ((m_mode != eForced && !m_system->SeesTheMachine()) || !pairTimes(ranNs, waitedNs) ||
      !m_system->CpuBusyNs(busy) || !othersAffinity(m_othersAtPair) || !candidates(both, busy)) {
    // Too few processors to give one to the pair, figures that cannot be
    // trusted, or nothing to watch it by.
    m_lookedAtMs = -1;
    m_nextTryMs = nowMs + kPauseMs;
    return;
  }
  // A first look, and the choice a short while later: a processor that
  // other work kept busy meanwhile is passed over.
  if (m_lookedAtMs < 0 || busy.size() != m_busyNs.size()) {
    m_lookedAtMs = nowMs;
    m_busyNs = busy;
    return;
  }
  const double span = static_cast<double>(nowMs - m_lookedAtMs) * 1e6;
  const int cpu = claimProcessor(both, busy, span);
  if (cpu < 0) {
    m_lookedAtMs = -1;
    m_nextTryMs = nowMs + nextPause();
    return;
  }
  m_cpu = cpu;
  for (SMember& member : m_members) {
    if (!m_system->SetAffinity(member.threadId, only(cpu))) {
      release(nowMs + kPauseMs);
      return;
    }
  }
  m_watched = 0;
  m_lookedAtMs = nowMs;
  m_busyNs = busy;
  m_ranNs = ranNs;
  m_waitedNs = waitedNs;
  LOG_DEBUG << "Data path threads share processor " << cpu;
}

bool CCpuPairing::candidates(cpu_set_t& both, const std::vector<long long>& busy) {
  // What each may use now, apart: changes made since it joined count, and
  // the pair gives it back when let go.
  cpu_set_t sets[2];
  for (int i = 0; i < 2; ++i) {
    if (!m_system->GetAffinity(m_members[i].threadId, sets[i])) return false;
    m_members[i].beforePair = sets[i];
  }
  CPU_AND(&both, &sets[0], &sets[1]);
  if (CPU_COUNT(&both) < kMinProcessors) return false;
  if (m_mode == eForced) return true;
  // Figures numbered otherwise than the processors (a container's view)
  // miss some that the threads may use: not to be judged by.
  cpu_set_t either;
  CPU_OR(&either, &sets[0], &sets[1]);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &either) && (cpu >= static_cast<int>(busy.size()) || busy[cpu] < 0)) return false;
  }
  return true;
}

int CCpuPairing::claimProcessor(const cpu_set_t& candidates, const std::vector<long long>& busy, double span) {
  int start = m_system->CurrentCpu();
  if (start < 0 || start >= CPU_SETSIZE) start = 0;
  int first = -1;
  for (int k = 0; k < CPU_SETSIZE; ++k) {
    const int cpu = (start + k) % CPU_SETSIZE;
    if (!CPU_ISSET(cpu, &candidates)) continue;
    if (m_mode != eForced) {
      if (cpu >= static_cast<int>(busy.size()) || busy[cpu] < 0 || m_busyNs[cpu] < 0) continue;
      // The pair's own work counts too, as it cannot be told apart here:
      // room is what was left idle.
      if (static_cast<double>(busy[cpu] - m_busyNs[cpu]) > kMaxBusyToJoin * span) continue;
    }
    if (first < 0) first = cpu;
    if (m_system->ClaimCpu(cpu)) return cpu;
  }
  // Other processes' pairs are other work, which a forced pair does not
  // give way to: on two processors, two other instances' pairs would leave
  // it none.
  return m_mode == eForced ? first : -1;
}

long long CCpuPairing::nextPause() {
  // Each crowded try waits twice as long as the last, so that a machine
  // with no room seldom pays for a look.
  const long long pause = m_crowdedPauseMs;
  m_crowdedPauseMs = std::min(m_crowdedPauseMs * 2, kMaxRetryMs);
  return pause;
}

void CCpuPairing::watch(long long nowMs) {
  // A member in host code runs elsewhere meanwhile: nothing to judge by.
  for (const SMember& member : m_members)
    if (member.hostCalls > 0) return;
  std::vector<long long> busy;
  long long ranNs = -1, waitedNs = -1;
  const bool timesKnown = pairTimes(ranNs, waitedNs);
  const bool busyKnown = m_system->CpuBusyNs(busy) && busy.size() == m_busyNs.size() &&
                         m_cpu < static_cast<int>(busy.size()) && busy[m_cpu] >= 0 && m_busyNs[m_cpu] >= 0;
  const bool known = timesKnown && busyKnown;
  const bool held = stillHeld();
  const double span = static_cast<double>(nowMs - m_lookedAtMs) * 1e6;
  const double ran = timesKnown ? static_cast<double>(ranNs - m_ranNs) : 0;
  const double waited = timesKnown ? static_cast<double>(waitedNs - m_waitedNs) : 0;
  const double others = known ? static_cast<double>(busy[m_cpu] - m_busyNs[m_cpu]) - ran : 0;
  m_lookedAtMs = nowMs;
  m_ranNs = ranNs;
  m_waitedNs = waitedNs;
  m_busyNs = busy;
  if (m_mode == eForced && held) return;
  // Short of time: it fills the processor, or it waited to run more than
  // it can afford (other work that only fills the pair's idle time, as on
  // a loaded machine, costs it nothing and does not count).
  const bool filled = ran > kMaxPairShare * span;
  const bool waiting = waited > kMaxWaitShare * span;
  const bool crowded = others > kMaxOthersShare * span || waiting;
  if (known && held && !filled && !crowded) {
    // A pair that held for a while makes the next crowded try come soon.
    if (++m_watched >= kSettledChecks) m_crowdedPauseMs = kRetryMs;
    return;
  }
  LOG_DEBUG << "Data path threads leave processor " << m_cpu << ": in " << span / 1e6 << " ms they ran "
            << ran / 1e6 << " ms, waited " << waited / 1e6 << " ms, other work " << others / 1e6 << " ms"
            << (known ? "" : " (not known)") << (held ? "" : " (moved by someone else)");
  // Crowded out or kept waiting: elsewhere after a pause. Filled, blind
  // or moved: a longer pause.
  release(nowMs + (known && held && crowded && !filled ? nextPause() : kPauseMs));
}

bool CCpuPairing::stillHeld() {
  for (const SMember& member : m_members) {
    cpu_set_t set;
    if (!m_system->GetAffinity(member.threadId, set) || CPU_COUNT(&set) != 1 || !CPU_ISSET(m_cpu, &set))
      return false;
  }
  return true;
}

bool CCpuPairing::pairTimes(long long& ranNs, long long& waitedNs) {
  ranNs = 0;
  waitedNs = 0;
  for (const SMember& member : m_members) {
    long long ran = 0, waited = 0;
    if (!m_system->ThreadTimes(member.threadId, ran, waited)) return false;
    ranNs += ran;
    waitedNs += waited;
  }
  return true;
}

void CCpuPairing::release(long long nextTryMs) {
  for (SMember& member : m_members) {
    if (!member.present || member.hostCalls > 0) continue;
    // Set by someone else meanwhile (`taskset -a`, a cpuset change), or
    // never taken: what it has stands.
    cpu_set_t now;
    const cpu_set_t held = only(m_cpu);
    if (m_system->GetAffinity(member.threadId, now) && !CPU_EQUAL(&now, &held)) continue;
    widen(member);
  }
  m_system->UnclaimCpu();
  m_cpu = -1;
  m_nextTryMs = nextTryMs;
  m_lookedAtMs = -1;
}

void CCpuPairing::widen(SMember& member) {
  cpu_set_t set;
  if (unpairedAffinity(member, set) && m_system->SetAffinity(member.threadId, set)) return;
  const int error = errno;
  // Refused (a cpuset that shrank, a filter on the call): the rest of the
  // process's set, else it keeps the one processor. Never more than the
  // process may use, which a thread it starts would inherit.
  cpu_set_t others;
  const bool widened = othersAffinity(others) && !CPU_EQUAL(&others, &set) &&
                       m_system->SetAffinity(member.threadId, others);
  LOG_WARN << "Cannot give thread " << member.threadId << " its " << CPU_COUNT(&set) << " processors back ("
           << std::strerror(error) << "); it "
           << (widened ? "may use the " + std::to_string(CPU_COUNT(&others)) + " of the process's other threads"
                       : std::string("keeps one"));
}

bool CCpuPairing::othersAffinity(cpu_set_t& set) {
  std::vector<long> members;
  for (const SMember& member : m_members)
    if (member.present) members.push_back(member.threadId);
  return m_system->ProcessAffinity(members, set) && CPU_COUNT(&set) > 0;
}

bool CCpuPairing::unpairedAffinity(const SMember& member, cpu_set_t& set) {
  // What the rest of the process may use now (as when paired, if that can
  // no longer be read), and what the member alone had then. A processor
  // the rest had then and has lost since was taken from the process; one
  // only the main thread lost (`taskset -p` without -a) was not.
  cpu_set_t rest;
  if (!othersAffinity(rest)) rest = m_othersAtPair;
  cpu_set_t differs, ownOnly;
  CPU_XOR(&differs, &member.beforePair, &m_othersAtPair);
  CPU_AND(&ownOnly, &differs, &member.beforePair);
  CPU_OR(&set, &rest, &ownOnly);
  return CPU_COUNT(&set) > 0;
}

}  // namespace sti
