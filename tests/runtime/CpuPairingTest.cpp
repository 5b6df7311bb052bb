#include "sti/CpuPairing.h"

#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sti/Thread.h"

namespace {

using sti::CCpuPairing;

cpu_set_t cpus(std::initializer_list<int> list) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int cpu : list) CPU_SET(cpu, &set);
  return set;
}

bool same(const cpu_set_t& a, const cpu_set_t& b) { return CPU_EQUAL(&a, &b) != 0; }

cpu_set_t cpuRange(int first, int last) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int cpu = first; cpu <= last; ++cpu) CPU_SET(cpu, &set);
  return set;
}

// The system as the pairing sees it: threads with their processor sets and
// run times, processors with their busy times.
struct FakeState {
  long currentThread = 0;
  int currentCpu = 0;
  std::map<long, cpu_set_t> affinity;
  std::map<long, long long> ranNs;
  std::map<int, long long> busyNs;
  bool ranKnown = true;
  bool busyKnown = true;
  int affinityChanges = 0;
};

class FakeSystem : public CCpuPairing::ISystem {
 public:
  explicit FakeSystem(FakeState& state) : m_state(state) {}
  long CurrentThreadId() override { return m_state.currentThread; }
  int CurrentCpu() override { return m_state.currentCpu; }
  bool GetAffinity(long threadId, cpu_set_t& set) override {
    auto it = m_state.affinity.find(threadId);
    if (it == m_state.affinity.end()) return false;
    set = it->second;
    return true;
  }
  bool SetAffinity(long threadId, const cpu_set_t& set) override {
    m_state.affinity[threadId] = set;
    ++m_state.affinityChanges;
    return true;
  }
  long long ThreadRanNs(long threadId) override { return m_state.ranKnown ? m_state.ranNs[threadId] : -1; }
  long long CpuBusyNs(int cpu) override { return m_state.busyKnown ? m_state.busyNs[cpu] : -1; }

 private:
  FakeState& m_state;
};

constexpr long kAnt = 101;
constexpr long kTransport = 202;
constexpr long long kMs = 1000000;

class PairingFixture : public ::testing::Test {
 protected:
  PairingFixture() : pairing(std::unique_ptr<CCpuPairing::ISystem>(new FakeSystem(state))) {
    state.affinity[kAnt] = cpuRange(0, 3);
    state.affinity[kTransport] = cpuRange(0, 7);
    state.currentCpu = 2;
  }
  void join(long thread, CCpuPairing::EMember member) {
    state.currentThread = thread;
    pairing.Join(member);
  }
  void leave(long thread, CCpuPairing::EMember member) {
    state.currentThread = thread;
    pairing.Leave(member);
  }
  void joinBoth() {
    join(kAnt, CCpuPairing::eAntThread);
    join(kTransport, CCpuPairing::eTransportThread);
  }
  // One check interval in which the pair ran `pairMs` and the processor was
  // busy `pairMs + othersMs`.
  void interval(long long& now, long long pairMs, long long othersMs) {
    now += CCpuPairing::kCheckIntervalMs;
    state.ranNs[kAnt] += pairMs * kMs / 2;
    state.ranNs[kTransport] += pairMs * kMs - pairMs * kMs / 2;
    state.busyNs[pairing.Cpu()] += (pairMs + othersMs) * kMs;
    pairing.Check(now);
  }
  bool onlyOn(long thread, int cpu) { return same(state.affinity[thread], cpus({cpu})); }

  FakeState state;
  CCpuPairing pairing;
};

TEST_F(PairingFixture, BothThreadsShareTheCallersProcessorUntilOneLeaves) {
  joinBoth();
  state.currentThread = kTransport;
  pairing.Check(1000);
  ASSERT_TRUE(pairing.Paired());
  EXPECT_EQ(pairing.Cpu(), 2);
  EXPECT_TRUE(onlyOn(kAnt, 2));
  EXPECT_TRUE(onlyOn(kTransport, 2));

  // Either may leave first; both get back what they had.
  leave(kAnt, CCpuPairing::eAntThread);
  EXPECT_FALSE(pairing.Paired());
  EXPECT_TRUE(same(state.affinity[kAnt], cpuRange(0, 3)));
  EXPECT_TRUE(same(state.affinity[kTransport], cpuRange(0, 7)));
  pairing.Check(100000);
  EXPECT_FALSE(pairing.Paired());
}

TEST_F(PairingFixture, CallersProcessorOutsideTheSharedOnesTakesTheFirstShared) {
  state.affinity[kAnt] = cpus({3, 5});
  state.affinity[kTransport] = cpus({1, 3, 5});
  state.currentCpu = 1;
  joinBoth();
  pairing.Check(1000);
  ASSERT_TRUE(pairing.Paired());
  EXPECT_EQ(pairing.Cpu(), 3);
}

TEST_F(PairingFixture, LeftAloneWhenPairingCannotHelpOrCannotBeWatched) {
  struct Case {
    const char* name;
    std::function<void(FakeState&)> setUp;
    bool bothJoin;
  };
  const std::vector<Case> cases = {
      {"only the ANT thread runs", [](FakeState&) {}, false},
      {"one processor between them", [](FakeState& s) { s.affinity[kAnt] = cpus({4}); }, true},
      {"no shared processor", [](FakeState& s) { s.affinity[kAnt] = cpus({0}); s.affinity[kTransport] = cpus({1}); },
       true},
      {"run times unknown", [](FakeState& s) { s.ranKnown = false; }, true},
      {"processor times unknown", [](FakeState& s) { s.busyKnown = false; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeState state;
    state.affinity[kAnt] = cpuRange(0, 3);
    state.affinity[kTransport] = cpuRange(0, 7);
    c.setUp(state);
    CCpuPairing pairing(std::unique_ptr<CCpuPairing::ISystem>(new FakeSystem(state)));
    state.currentThread = kAnt;
    pairing.Join(CCpuPairing::eAntThread);
    if (c.bothJoin) {
      state.currentThread = kTransport;
      pairing.Join(CCpuPairing::eTransportThread);
    }
    for (long long now = 0; now < 30000; now += 100) pairing.Check(now);
    EXPECT_FALSE(pairing.Paired());
    EXPECT_EQ(state.affinityChanges, 0);
  }
}

TEST_F(PairingFixture, LetGoWhenOthersCrowdTheProcessorOrThePairFillsIt) {
  struct Case {
    const char* name;
    long long pairMs, othersMs;  // of each 500 ms
    bool stays;
  };
  const std::vector<Case> cases = {
      {"taking turns, little else", 450, 40, true},
      {"idle", 0, 0, true},
      {"others take a third", 200, 170, false},
      {"the pair fills it", 490, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeState state;
    state.affinity[kAnt] = cpuRange(0, 3);
    state.affinity[kTransport] = cpuRange(0, 7);
    state.currentCpu = 1;
    CCpuPairing pairing(std::unique_ptr<CCpuPairing::ISystem>(new FakeSystem(state)));
    state.currentThread = kAnt;
    pairing.Join(CCpuPairing::eAntThread);
    state.currentThread = kTransport;
    pairing.Join(CCpuPairing::eTransportThread);
    long long now = 1000;
    pairing.Check(now);
    ASSERT_TRUE(pairing.Paired());
    for (int i = 0; i < 4; ++i) {
      now += CCpuPairing::kCheckIntervalMs;
      state.ranNs[kAnt] += c.pairMs * kMs / 2;
      state.ranNs[kTransport] += c.pairMs * kMs / 2;
      state.busyNs[1] += (c.pairMs + c.othersMs) * kMs;
      pairing.Check(now);
    }
    EXPECT_EQ(pairing.Paired(), c.stays);
    if (!c.stays) {
      EXPECT_TRUE(same(state.affinity[kAnt], cpuRange(0, 3)));
      EXPECT_TRUE(same(state.affinity[kTransport], cpuRange(0, 7)));
    }
  }
}

TEST_F(PairingFixture, TriedAgainOnlyAfterThePause) {
  joinBoth();
  long long now = 1000;
  pairing.Check(now);
  ASSERT_TRUE(pairing.Paired());
  interval(now, 100, 300);  // crowded: let go
  ASSERT_FALSE(pairing.Paired());
  const long long letGo = now;
  for (; now < letGo + CCpuPairing::kPauseMs; now += 100) {
    pairing.Check(now);
    ASSERT_FALSE(pairing.Paired()) << now - letGo << " ms after";
  }
  pairing.Check(letGo + CCpuPairing::kPauseMs);
  EXPECT_TRUE(pairing.Paired());
}

TEST_F(PairingFixture, ChecksBetweenIntervalsDoNotJudge) {
  joinBoth();
  pairing.Check(1000);
  ASSERT_TRUE(pairing.Paired());
  // Busy with others, but the interval has not passed yet.
  state.busyNs[pairing.Cpu()] += 400 * kMs;
  pairing.Check(1000 + CCpuPairing::kCheckIntervalMs - 1);
  EXPECT_TRUE(pairing.Paired());
  pairing.Check(1000 + CCpuPairing::kCheckIntervalMs);
  EXPECT_FALSE(pairing.Paired());
}

TEST_F(PairingFixture, OriginalAffinityOnlyForAPairedMember) {
  cpu_set_t set;
  joinBoth();
  state.currentThread = kAnt;
  EXPECT_FALSE(pairing.OriginalAffinity(set));  // not paired yet
  pairing.Check(1000);
  ASSERT_TRUE(pairing.Paired());
  ASSERT_TRUE(pairing.OriginalAffinity(set));
  EXPECT_TRUE(same(set, cpuRange(0, 3)));
  state.currentThread = kTransport;
  ASSERT_TRUE(pairing.OriginalAffinity(set));
  EXPECT_TRUE(same(set, cpuRange(0, 7)));
  state.currentThread = 999;
  EXPECT_FALSE(pairing.OriginalAffinity(set));
}

// --- the real system ----------------------------------------------------------

long threadId() { return static_cast<long>(::syscall(SYS_gettid)); }

cpu_set_t affinityOf(long thread) {
  cpu_set_t set;
  CPU_ZERO(&set);
  EXPECT_EQ(::sched_getaffinity(static_cast<pid_t>(thread), sizeof set, &set), 0);
  return set;
}

// A library thread started by a paired member: records the processors it
// may use.
class Probe : public sti::CThread {
 public:
  Probe() : CThread("probe", false) {}
  ~Probe() override { wait(0xFFFFFFFF); }
  int main() override {
    CPU_ZERO(&allowed);
    ::sched_getaffinity(0, sizeof allowed, &allowed);
    return 0;
  }
  cpu_set_t allowed;
};

// A member thread that joins, then does what the test hands it, then leaves.
class Member {
 public:
  explicit Member(CCpuPairing::EMember role) : m_role(role), m_thread([this] { run(); }) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait(lock, [this] { return m_id != 0; });
  }
  ~Member() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_quit = true;
    }
    m_changed.notify_all();
    m_thread.join();
  }
  long id() const { return m_id; }
  // Runs the step on the member's thread and waits for it.
  void onThread(std::function<void()> step) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_step = std::move(step);
    m_changed.notify_all();
    m_changed.wait(lock, [this] { return !m_step; });
  }

 private:
  void run() {
    CCpuPairing::instance().Join(m_role);
    std::unique_lock<std::mutex> lock(m_mutex);
    m_id = threadId();
    m_changed.notify_all();
    for (;;) {
      m_changed.wait(lock, [this] { return m_quit || m_step; });
      if (m_step) {
        m_step();
        m_step = nullptr;
        m_changed.notify_all();
        continue;
      }
      break;
    }
    lock.unlock();
    CCpuPairing::instance().Leave(m_role);
  }

  CCpuPairing::EMember m_role;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::function<void()> m_step;
  bool m_quit = false;
  long m_id = 0;
  std::thread m_thread;
};

TEST(CpuPairingOnThisSystem, PairsTheRealThreadsAndGivesTheirProcessorsBack) {
  const cpu_set_t before = affinityOf(threadId());
  CCpuPairing& pairing = CCpuPairing::instance();
  std::unique_ptr<Member> ant(new Member(CCpuPairing::eAntThread));
  std::unique_ptr<Member> transport(new Member(CCpuPairing::eTransportThread));
  pairing.Check(std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now().time_since_epoch()).count());
  if (CPU_COUNT(&before) < 2) {
    // Nothing to gain: they share the one processor anyway.
    EXPECT_FALSE(pairing.Paired());
    return;
  }
  ASSERT_TRUE(pairing.Paired()) << "this system gives thread and processor times";
  const cpu_set_t one = cpus({pairing.Cpu()});
  EXPECT_TRUE(same(one, affinityOf(ant->id())));
  EXPECT_TRUE(same(one, affinityOf(transport->id())));

  // What a member starts meanwhile may use what the member could before.
  Probe probe;
  ant->onThread([&probe] { ASSERT_EQ(probe.start(), eSuccess); });
  probe.wait(0xFFFFFFFF);
  EXPECT_TRUE(same(before, probe.allowed)) << "started with " << CPU_COUNT(&probe.allowed) << " processors";

  const long transportId = transport->id();
  ant.reset();
  EXPECT_FALSE(pairing.Paired());
  EXPECT_TRUE(same(before, affinityOf(transportId)));
  transport.reset();
}

}  // namespace
