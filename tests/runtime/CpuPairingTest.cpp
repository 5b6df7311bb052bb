#include "sti/CpuPairing.h"

#include <dirent.h>
#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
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

constexpr long kAnt = 101;
constexpr long kTransport = 202;
constexpr long kHost = 303;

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
// run and wait times, eight processors with their busy times, the set the
// process's other threads may use together (and the one the system allows,
// which it enforces as the kernel does).
struct FakeState {
  long currentThread = 0;
  int currentCpu = 2;
  std::map<long, cpu_set_t> affinity;
  std::map<long, long long> ranNs;
  std::map<long, long long> waitedNs;
  std::vector<long long> busyNs = std::vector<long long>(8, 0);
  cpu_set_t process = cpuRange(0, 7);
  cpu_set_t system = cpuRange(0, 1023);
  bool processKnown = true;
  bool ranKnown = true;
  bool busyKnown = true;
  bool seesTheMachine = true;
  bool claimsWork = true;
  // A filter on the call (a preloaded shim, a security module): true refuses.
  std::function<bool(const cpu_set_t&)> refuses;
  int affinityChanges = 0;
  int busyReads = 0;
  // Processors claimed on the machine, by owner: shared between the states
  // of processes in one test.
  std::shared_ptr<std::map<int, const FakeState*>> claims = std::make_shared<std::map<int, const FakeState*>>();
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
    if (m_state.refuses && m_state.refuses(set)) return false;
    cpu_set_t allowed;
    CPU_AND(&allowed, &set, &m_state.system);
    if (CPU_COUNT(&allowed) == 0) return false;
    m_state.affinity[threadId] = allowed;
    ++m_state.affinityChanges;
    return true;
  }
  bool ProcessAffinity(const std::vector<long>& apart, cpu_set_t& set) override {
    // Asked only while paired: both members are apart.
    for (long member : {kAnt, kTransport})
      if (std::find(apart.begin(), apart.end(), member) == apart.end())
        ADD_FAILURE() << "a member's own set counted as the process's: " << member;
    set = m_state.process;
    return m_state.processKnown;
  }
  bool ThreadTimes(long threadId, long long& ranNs, long long& waitedNs) override {
    ranNs = m_state.ranNs[threadId];
    waitedNs = m_state.waitedNs[threadId];
    return m_state.ranKnown;
  }
  bool CpuBusyNs(std::vector<long long>& busy) override {
    ++m_state.busyReads;
    busy = m_state.busyNs;
    return m_state.busyKnown;
  }
  bool SeesTheMachine() override { return m_state.seesTheMachine; }
  bool ClaimCpu(int cpu) override {
    UnclaimCpu();
    if (!m_state.claimsWork) return false;
    auto it = m_state.claims->find(cpu);
    if (it != m_state.claims->end() && it->second != &m_state) return false;
    (*m_state.claims)[cpu] = &m_state;
    return true;
  }
  void UnclaimCpu() override {
    for (auto it = m_state.claims->begin(); it != m_state.claims->end();)
      it = it->second == &m_state ? m_state.claims->erase(it) : std::next(it);
  }

 private:
  FakeState& m_state;
};

constexpr long long kMs = 1000000;
constexpr long long kInterval = CCpuPairing::kCheckIntervalMs;

// A pairing over a fake system, with the ANT thread allowed processors 0-3
// and the transport thread 0-7. Data moves at every check unless a test
// says otherwise.
struct Rig {
  explicit Rig(long transport = kTransport, CCpuPairing::EMode mode = CCpuPairing::eAuto) : transportId(transport) {
    state.affinity[kAnt] = cpuRange(0, 3);
    state.affinity[transportId] = cpuRange(0, 7);
    pairing.reset(new CCpuPairing(std::unique_ptr<CCpuPairing::ISystem>(new FakeSystem(state)), mode));
  }
  void join(long thread, CCpuPairing::EMember member) {
    state.currentThread = thread;
    pairing->Join(member);
  }
  void leave(long thread, CCpuPairing::EMember member) {
    state.currentThread = thread;
    pairing->Leave(member);
  }
  void joinBoth() {
    join(kAnt, CCpuPairing::eAntThread);
    join(transportId, CCpuPairing::eTransportThread);
  }
  // The transport thread's loop after a pass.
  void checkAt(long long nowMs) {
    if (moving) pairing->DataMoved();
    pairing->Check(nowMs);
  }
  // One check interval in which the processors were busy as given (in ms),
  // the pair's own share on its processor included, and the pair waited to
  // run as given.
  void interval(std::map<int, long long> busyMs, long long pairMs = 0, long long waitedMs = 0) {
    now += kInterval;
    for (auto& entry : busyMs) state.busyNs[entry.first] += entry.second * kMs;
    state.ranNs[kAnt] += pairMs * kMs / 2;
    state.ranNs[transportId] += pairMs * kMs - pairMs * kMs / 2;
    state.waitedNs[kAnt] += waitedMs * kMs / 2;
    state.waitedNs[transportId] += waitedMs * kMs - waitedMs * kMs / 2;
    checkAt(now);
  }
  // A first look, and the choice one look's time later.
  void check(std::map<int, long long> busyDuringLookMs = {}) {
    checkAt(now);
    now += CCpuPairing::kLookMs;
    for (auto& entry : busyDuringLookMs) state.busyNs[entry.first] += entry.second * kMs;
    checkAt(now);
  }
  bool onlyOn(long thread, int cpu) { return same(state.affinity[thread], cpus({cpu})); }
  bool bothHave(const cpu_set_t& set) {
    return same(state.affinity[kAnt], set) && same(state.affinity[transportId], set);
  }

  long transportId;
  long long now = 1000;
  bool moving = true;
  FakeState state;
  std::unique_ptr<CCpuPairing> pairing;
};

TEST(CpuPairing, BothThreadsShareTheCallersProcessorUntilOneLeaves) {
  Rig rig;
  rig.check();
  EXPECT_FALSE(rig.pairing->Paired()) << "nobody has joined";
  rig.joinBoth();
  rig.check();
  ASSERT_TRUE(rig.pairing->Paired());
  EXPECT_EQ(rig.pairing->Cpu(), 2);
  EXPECT_TRUE(rig.onlyOn(kAnt, 2));
  EXPECT_TRUE(rig.onlyOn(kTransport, 2));

  // Either may leave first; both get what the process may use.
  rig.leave(kAnt, CCpuPairing::eAntThread);
  EXPECT_FALSE(rig.pairing->Paired());
  EXPECT_TRUE(rig.bothHave(cpuRange(0, 7)));
  for (int i = 0; i < 20; ++i) rig.interval({});
  EXPECT_FALSE(rig.pairing->Paired());
}

TEST(CpuPairing, AProcessorAnotherProcessClaimedIsPassedOver) {
  // Processes on one machine, their transport threads all on processor 2:
  // each joins, looks and pairs in turn.
  std::vector<std::unique_ptr<Rig>> processes;
  auto start = [&processes]() -> Rig& {
    processes.emplace_back(new Rig);
    Rig& rig = *processes.back();
    rig.state.claims = processes.front()->state.claims;
    rig.joinBoth();
    rig.check();
    return rig;
  };
  EXPECT_EQ(start().pairing->Cpu(), 2);
  EXPECT_EQ(start().pairing->Cpu(), 3);
  // Let go, the first gives its claim up; past the last shared processor
  // the count starts again at 0.
  processes.front()->leave(kAnt, CCpuPairing::eAntThread);
  EXPECT_EQ(start().pairing->Cpu(), 2);
  EXPECT_EQ(start().pairing->Cpu(), 0);
  EXPECT_EQ(start().pairing->Cpu(), 1);
  // Every shared processor claimed: no pair.
  Rig& last = start();
  EXPECT_FALSE(last.pairing->Paired());
  EXPECT_EQ(last.state.affinityChanges, 0);
}

TEST(CpuPairing, LeftAloneWhenPairingCannotHelpOrCannotBeWatched) {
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
      // A container's view: its claims do not reach the other containers'.
      {"not the machine's processors", [](FakeState& s) { s.seesTheMachine = false; }, true},
      // Figures renumbered from 0 for a container allowed processors 4-7.
      {"figures renumbered",
       [](FakeState& s) {
         s.affinity[kAnt] = cpuRange(4, 7);
         s.affinity[kTransport] = cpuRange(4, 7);
         s.busyNs.assign(4, 0);
       },
       true},
      // Some processors the threads may use missing from the figures.
      {"figures short of a processor", [](FakeState& s) { s.busyNs.assign(6, 0); }, true},
      {"no claim can be made", [](FakeState& s) { s.claimsWork = false; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    c.setUp(rig.state);
    rig.join(kAnt, CCpuPairing::eAntThread);
    if (c.bothJoin) rig.join(kTransport, CCpuPairing::eTransportThread);
    for (int i = 0; i < 40; ++i) rig.interval({});
    EXPECT_FALSE(rig.pairing->Paired());
    EXPECT_EQ(rig.state.affinityChanges, 0);
  }
}

TEST(CpuPairing, PairedOnlyWhileDataMovesAndLetGoSoonAfter) {
  Rig rig;
  rig.moving = false;
  rig.joinBoth();
  // Started and idle: nothing is read, nothing is held.
  for (int i = 0; i < 40; ++i) rig.interval({});
  EXPECT_FALSE(rig.pairing->Paired());
  EXPECT_EQ(rig.state.affinityChanges, 0);
  EXPECT_EQ(rig.state.busyReads, 0);

  // A file's data moves: a look, then the pair.
  rig.moving = true;
  rig.check();
  ASSERT_TRUE(rig.pairing->Paired());
  rig.interval({{2, 300}}, 250, 5);
  ASSERT_TRUE(rig.pairing->Paired());

  // It stops: held for the quiet time, for the next part or file, then let
  // go within one more pass of the loop.
  rig.moving = false;
  const long long stopped = rig.now;
  for (long long t = stopped + 40; t < stopped + CCpuPairing::kQuietMs; t += 40) {
    rig.checkAt(t);
    ASSERT_TRUE(rig.pairing->Paired()) << t - stopped << " ms after the last data";
  }
  rig.now = stopped + CCpuPairing::kQuietMs + 40;
  rig.checkAt(rig.now);
  EXPECT_FALSE(rig.pairing->Paired());
  EXPECT_TRUE(rig.bothHave(cpuRange(0, 7)));
  for (int i = 0; i < 40; ++i) rig.interval({});
  EXPECT_FALSE(rig.pairing->Paired());

  // The next file pairs again, after a fresh look.
  rig.moving = true;
  rig.checkAt(rig.now);
  EXPECT_FALSE(rig.pairing->Paired());
  rig.now += CCpuPairing::kLookMs;
  rig.checkAt(rig.now);
  EXPECT_TRUE(rig.pairing->Paired());
}

TEST(CpuPairing, LetGoGivesWhatTheProcessMayUseNow) {
  struct Case {
    const char* name;
    // While paired: what changes, and whether a member leaves (else the
    // data stops).
    std::function<void(FakeState&)> change;
    bool byLeaving;
    cpu_set_t expected;
  };
  const std::vector<Case> cases = {
      // `taskset -a -p -c 4,5 PID`: every thread, the pair's too.
      {"the user narrowed every thread",
       [](FakeState& s) {
         s.process = cpus({4, 5});
         s.affinity[kAnt] = cpus({4, 5});
         s.affinity[kTransport] = cpus({4, 5});
       },
       false, cpus({4, 5})},
      {"the process was narrowed", [](FakeState& s) { s.process = cpus({4, 5}); }, false, cpus({4, 5})},
      {"processors came online", [](FakeState& s) { s.process = cpuRange(0, 11); }, true, cpuRange(0, 11)},
      // The process's set cannot be read, and the system no longer allows
      // the ANT thread's former set: each gets all the system allows.
      {"the system took processors away",
       [](FakeState& s) {
         s.processKnown = false;
         s.system = cpus({4, 5});
       },
       true, cpus({4, 5})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.state.process = cpuRange(0, 5);
    rig.state.affinity[kTransport] = cpuRange(0, 5);
    rig.joinBoth();
    rig.check();
    ASSERT_TRUE(rig.pairing->Paired());
    c.change(rig.state);
    if (c.byLeaving) {
      rig.leave(kAnt, CCpuPairing::eAntThread);
    } else {
      rig.moving = false;
      for (int i = 0; i < 4; ++i) rig.interval({});
    }
    EXPECT_FALSE(rig.pairing->Paired());
    EXPECT_TRUE(rig.bothHave(c.expected));
  }
}

TEST(CpuPairing, LetGoNeverTakesWhatTheProcessStillHas) {
  // Started with `taskset -c 0-5`: every thread may use 0-5. Each case
  // changes something, then a pair is made and let go twice; every time,
  // each member gets the set given, and so do host code on it and the
  // threads it starts while paired.
  struct Case {
    const char* name;
    // Before the first pair; and while it is held.
    std::function<void(FakeState&)> beforePair, whilePaired;
    cpu_set_t ant, transport;
  };
  const std::vector<Case> cases = {
      // `taskset -p -c 0 PID` while idle: the main thread alone (here the
      // only other thread of the process).
      {"the main thread alone pinned while idle", [](FakeState& s) { s.process = cpus({0}); },
       [](FakeState&) {}, cpuRange(0, 5), cpuRange(0, 5)},
      // The same while paired: that cannot be told from the process
      // narrowed, which it is when the main thread is the only other.
      {"the only other thread pinned while paired", [](FakeState&) {},
       [](FakeState& s) { s.process = cpus({0}); }, cpus({0}), cpus({0})},
      // Set by hand before (`taskset -p -c 0-5,7 TID`): its own stays.
      {"a processor of the ANT thread's own", [](FakeState& s) { CPU_SET(7, &s.affinity[kAnt]); },
       [](FakeState&) {}, cpus({0, 1, 2, 3, 4, 5, 7}), cpuRange(0, 5)},
      // The process lost processors meanwhile; not the ANT thread's own,
      // which no other thread had.
      {"the process narrowed while paired", [](FakeState& s) { CPU_SET(7, &s.affinity[kAnt]); },
       [](FakeState& s) { s.process = cpus({1, 2}); }, cpus({1, 2, 7}), cpus({1, 2})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.state.system = cpuRange(0, 7);
    rig.state.process = cpuRange(0, 5);
    rig.state.affinity[kAnt] = cpuRange(0, 5);
    rig.state.affinity[kTransport] = cpuRange(0, 5);
    rig.joinBoth();
    c.beforePair(rig.state);
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round == 0 ? "first transfer" : "next transfer");
      rig.moving = true;
      rig.now += CCpuPairing::kPauseMs;
      rig.check();
      ASSERT_TRUE(rig.pairing->Paired()) << "the pair forms again";
      if (round == 0) c.whilePaired(rig.state);
      cpu_set_t started;
      rig.state.currentThread = kAnt;
      ASSERT_TRUE(rig.pairing->NarrowedAffinity(started));
      EXPECT_TRUE(same(started, c.ant)) << "a thread the ANT thread starts";
      rig.state.currentThread = kTransport;
      {
        CCpuPairing::CHostCall call(*rig.pairing);
        EXPECT_TRUE(same(rig.state.affinity[kTransport], c.transport)) << "a callback";
      }
      rig.moving = false;
      for (int i = 0; i < 4; ++i) rig.interval({});
      ASSERT_FALSE(rig.pairing->Paired());
      EXPECT_TRUE(same(rig.state.affinity[kAnt], c.ant)) << "the ANT thread has " << CPU_COUNT(&rig.state.affinity[kAnt]);
      EXPECT_TRUE(same(rig.state.affinity[kTransport], c.transport))
          << "the transport thread has " << CPU_COUNT(&rig.state.affinity[kTransport]);
      if (CPU_COUNT(&c.ant) < CCpuPairing::kMinProcessors) break;
    }
  }
}

TEST(CpuPairing, ARefusedRestoreNeverGivesMoreThanTheProcessMayUse) {
  // Started with `taskset -c 0-5` on eight processors; a filter on the call
  // lets only one processor, or every one, through.
  struct Case {
    const char* name;
    std::function<bool(const cpu_set_t&)> refuses;
    cpu_set_t expected;  // each member's, let go
  };
  const std::vector<Case> cases = {
      {"one or every processor only",
       [](const cpu_set_t& set) { return CPU_COUNT(&set) > 1 && CPU_COUNT(&set) < CPU_SETSIZE; }, cpus({2})},
      // The ANT thread's own processor 7 refused: the rest's set then.
      {"the thread's own beyond the rest's", [](const cpu_set_t& set) { return CPU_ISSET(7, &set) != 0; },
       cpuRange(0, 5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.state.system = cpuRange(0, 7);
    rig.state.process = cpuRange(0, 5);
    rig.state.affinity[kAnt] = cpus({0, 1, 2, 3, 4, 5, 7});
    rig.state.affinity[kTransport] = cpuRange(0, 5);
    rig.joinBoth();
    rig.check();
    ASSERT_EQ(rig.pairing->Cpu(), 2);
    rig.state.refuses = c.refuses;
    {
      // A callback on the ANT thread: a thread it starts inherits its set.
      rig.state.currentThread = kAnt;
      CCpuPairing::CHostCall call(*rig.pairing);
      const cpu_set_t& set = rig.state.affinity[kAnt];
      const cpu_set_t allowed = cpus({0, 1, 2, 3, 4, 5, 7});
      cpu_set_t outside;
      CPU_XOR(&outside, &set, &allowed);
      CPU_AND(&outside, &outside, &set);
      EXPECT_EQ(CPU_COUNT(&outside), 0) << "a callback may use " << CPU_COUNT(&set) << " processors";
    }
    rig.moving = false;
    for (int i = 0; i < 4; ++i) rig.interval({});
    ASSERT_FALSE(rig.pairing->Paired());
    for (long member : {kAnt, kTransport})
      EXPECT_TRUE(same(rig.state.affinity[member], c.expected))
          << member << " has " << CPU_COUNT(&rig.state.affinity[member]) << " processors";
  }
}

TEST(CpuPairing, LetGoWhenOthersCrowdTheProcessorOrThePairIsShortOfIt) {
  struct Case {
    const char* name;
    long long pairMs, othersMs, waitedMs;  // of each interval of 500 ms
    bool stays;
    long long pauseMs;  // before the next try, when let go
  };
  const std::vector<Case> cases = {
      // A busy pair waits for its own hand-overs.
      {"taking turns, little else", 400, 40, 130, true, 0},
      {"idle", 0, 0, 0, true, 0},
      {"others take a third", 200, 170, 30, false, CCpuPairing::kRetryMs},
      {"the pair fills it", 490, 0, 0, false, CCpuPairing::kPauseMs},
      // Within both shares (up to 95 % for the pair beside up to 25 %
      // others), yet it waited to run for three fifths of the time.
      {"the pair waits to run", 370, 120, 300, false, CCpuPairing::kRetryMs},
      {"crowded and waiting", 200, 200, 300, false, CCpuPairing::kRetryMs},
      // Others within their share; the pair waits only for its hand-overs.
      {"others within their share, the pair not waiting", 300, 120, 20, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.joinBoth();
    rig.check();
    ASSERT_TRUE(rig.pairing->Paired());
    const int cpu = rig.pairing->Cpu();
    for (int i = 0; i < 4 && rig.pairing->Paired(); ++i)
      rig.interval({{cpu, c.pairMs + c.othersMs}}, c.pairMs, c.waitedMs);
    EXPECT_EQ(rig.pairing->Paired(), c.stays);
    if (c.stays) continue;
    EXPECT_TRUE(rig.bothHave(cpuRange(0, 7)));
    // Not before the pause.
    const long long letGo = rig.now;
    for (long long t = letGo; t < letGo + c.pauseMs; t += 50) {
      rig.checkAt(t);
      ASSERT_FALSE(rig.pairing->Paired()) << t - letGo << " ms after";
    }
    rig.now = letGo + c.pauseMs;
    rig.check();
    EXPECT_TRUE(rig.pairing->Paired());
  }
}

TEST(CpuPairing, LetGoWhenItCanNoLongerBeWatched) {
  struct Case {
    const char* name;
    std::function<void(FakeState&)> change;
  };
  const std::vector<Case> cases = {
      {"processor times gone", [](FakeState& s) { s.busyKnown = false; }},
      {"run times gone", [](FakeState& s) { s.ranKnown = false; }},
      {"fewer processors in the figures", [](FakeState& s) { s.busyNs.resize(2); }},
      {"more processors in the figures", [](FakeState& s) { s.busyNs.resize(12, 0); }},
      {"the pair's processor without figures", [](FakeState& s) { s.busyNs[2] = -1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.joinBoth();
    rig.check();
    ASSERT_EQ(rig.pairing->Cpu(), 2);
    c.change(rig.state);
    // However crowded it may be meanwhile.
    rig.interval({{2, 500}}, 50);
    EXPECT_FALSE(rig.pairing->Paired());
    EXPECT_TRUE(rig.bothHave(cpuRange(0, 7)));
  }
}

TEST(CpuPairing, AProcessorBusyDuringTheLookIsPassedOver) {
  Rig rig;
  rig.joinBoth();
  // Processor 2, where the transport thread is, was busy 80 of 100 ms.
  rig.check({{2, 80}, {3, 70}});
  ASSERT_TRUE(rig.pairing->Paired());
  EXPECT_EQ(rig.pairing->Cpu(), 3);

  // No room anywhere the two may go: no pair, and a look again later.
  Rig full;
  full.joinBoth();
  full.check({{0, 90}, {1, 100}, {2, 80}, {3, 95}});
  EXPECT_FALSE(full.pairing->Paired());
  EXPECT_EQ(full.state.affinityChanges, 0);
  full.now += CCpuPairing::kRetryMs;
  full.check();
  EXPECT_TRUE(full.pairing->Paired());
}

TEST(CpuPairing, ChecksDuringTheLookReadNothing) {
  // The transport thread's loop checks after every pass.
  Rig rig;
  rig.joinBoth();
  rig.checkAt(rig.now);
  const int reads = rig.state.busyReads;
  for (long long t = 1; t < CCpuPairing::kLookMs; ++t) rig.checkAt(rig.now + t);
  EXPECT_EQ(rig.state.busyReads, reads);
  rig.checkAt(rig.now + CCpuPairing::kLookMs);
  EXPECT_TRUE(rig.pairing->Paired());
}

TEST(CpuPairing, CrowdedTriesWaitLongerEachTimeUntilAPairHolds) {
  Rig rig;
  rig.joinBoth();
  // Pairs, is crowded out at the first check, and notes how long it then
  // stays apart.
  auto crowdedPause = [&rig]() -> long long {
    rig.check();
    EXPECT_TRUE(rig.pairing->Paired());
    rig.interval({{rig.pairing->Cpu(), 400}}, 50);
    EXPECT_FALSE(rig.pairing->Paired());
    const long long letGo = rig.now;
    while (!rig.pairing->Paired() && rig.now < letGo + 100000) {
      rig.now += 10;
      rig.checkAt(rig.now);
    }
    return rig.now - letGo;
  };
  const long long look = CCpuPairing::kLookMs;
  EXPECT_EQ(crowdedPause(), 1000 + look);
  rig.leave(kAnt, CCpuPairing::eAntThread);  // the pair is let go without a crowd
  rig.join(kAnt, CCpuPairing::eAntThread);
  EXPECT_EQ(crowdedPause(), 2000 + look);
  rig.leave(kAnt, CCpuPairing::eAntThread);
  rig.join(kAnt, CCpuPairing::eAntThread);
  EXPECT_EQ(crowdedPause(), 4000 + look);
  // A pair that holds for a few checks brings the pause back to the first.
  rig.leave(kAnt, CCpuPairing::eAntThread);
  rig.join(kAnt, CCpuPairing::eAntThread);
  rig.check();
  ASSERT_TRUE(rig.pairing->Paired());
  for (int i = 0; i < CCpuPairing::kSettledChecks; ++i) rig.interval({}, 100);
  ASSERT_TRUE(rig.pairing->Paired());
  rig.leave(kAnt, CCpuPairing::eAntThread);
  rig.join(kAnt, CCpuPairing::eAntThread);
  EXPECT_EQ(crowdedPause(), 1000 + look);
  // The longest pause is capped.
  for (int i = 0; i < 8; ++i) {
    rig.leave(kAnt, CCpuPairing::eAntThread);
    rig.join(kAnt, CCpuPairing::eAntThread);
    crowdedPause();
  }
  rig.leave(kAnt, CCpuPairing::eAntThread);
  rig.join(kAnt, CCpuPairing::eAntThread);
  EXPECT_EQ(crowdedPause(), CCpuPairing::kMaxRetryMs + look);
}

TEST(CpuPairing, ChecksWithinAnIntervalDoNotJudge) {
  Rig rig;
  rig.joinBoth();
  rig.check();
  ASSERT_TRUE(rig.pairing->Paired());
  // Crowded by others, but the interval has not passed yet.
  rig.state.busyNs[rig.pairing->Cpu()] += 400 * kMs;
  rig.checkAt(rig.now + kInterval - 1);
  EXPECT_TRUE(rig.pairing->Paired());
  rig.checkAt(rig.now + kInterval);
  EXPECT_FALSE(rig.pairing->Paired());
}

TEST(CpuPairing, NarrowedAffinityOnlyForAPairedMember) {
  Rig rig;
  cpu_set_t set;
  rig.joinBoth();
  rig.state.currentThread = kAnt;
  EXPECT_FALSE(rig.pairing->NarrowedAffinity(set));  // not paired yet
  rig.check();
  ASSERT_TRUE(rig.pairing->Paired());
  // What the process may use now, not what a member had when it joined.
  rig.state.process = cpuRange(1, 6);
  for (long member : {kAnt, kTransport}) {
    rig.state.currentThread = member;
    ASSERT_TRUE(rig.pairing->NarrowedAffinity(set));
    EXPECT_TRUE(same(set, cpuRange(1, 6)));
  }
  rig.state.currentThread = kHost;
  EXPECT_FALSE(rig.pairing->NarrowedAffinity(set));
}

TEST(CpuPairing, HostCodeRunsWithTheProcessorsOfTheProcess) {
  Rig rig;
  rig.joinBoth();
  rig.check();
  ASSERT_EQ(rig.pairing->Cpu(), 2);
  rig.state.process = cpuRange(0, 5);
  {
    // A callback on the transport thread, calling into the library and
    // back into the host.
    rig.state.currentThread = kTransport;
    CCpuPairing::CHostCall call(*rig.pairing);
    EXPECT_TRUE(same(rig.state.affinity[kTransport], cpuRange(0, 5)));
    {
      CCpuPairing::CHostCall nested(*rig.pairing);
    }
    EXPECT_TRUE(same(rig.state.affinity[kTransport], cpuRange(0, 5)));
    cpu_set_t set;
    EXPECT_FALSE(rig.pairing->NarrowedAffinity(set)) << "threads it starts inherit the wide set";
    EXPECT_TRUE(rig.onlyOn(kAnt, 2));
  }
  EXPECT_TRUE(rig.onlyOn(kTransport, 2)) << "back on the pair's processor";
  EXPECT_TRUE(rig.pairing->Paired());

  // Let go and tried again during a long callback: no pair is made.
  rig.leave(kAnt, CCpuPairing::eAntThread);
  rig.join(kAnt, CCpuPairing::eAntThread);
  rig.state.currentThread = kTransport;
  {
    CCpuPairing::CHostCall call(*rig.pairing);
    for (int i = 0; i < 10; ++i) rig.interval({});
    EXPECT_FALSE(rig.pairing->Paired());
    EXPECT_TRUE(same(rig.state.affinity[kTransport], cpuRange(0, 5)));
  }
  rig.check();
  EXPECT_TRUE(rig.pairing->Paired());

  // A thread that is no member: nothing changes.
  const int changes = rig.state.affinityChanges;
  rig.state.currentThread = kHost;
  { CCpuPairing::CHostCall call(*rig.pairing); }
  EXPECT_EQ(rig.state.affinityChanges, changes);
}

TEST(CpuPairing, ACallbackKeepsTheProcessorsSetForItMeanwhile) {
  // The host pinned its own threads to 0-1 and left the library's 0-5;
  // the pair holds processor 2 when the transport thread calls back into
  // the host, which takes its time. Meanwhile its processors are changed.
  struct Case {
    const char* name;
    std::function<void(FakeState&)> duringCallback;
    cpu_set_t allowed;  // what each member may use from then on
  };
  const std::vector<Case> cases = {
      // `taskset -a -p -c 0-2 PID`: every thread, the members too.
      {"the process narrowed to 0-2",
       [](FakeState& s) {
         s.process = cpuRange(0, 2);
         s.affinity[kAnt] = cpuRange(0, 2);
         s.affinity[kTransport] = cpuRange(0, 2);
       },
       cpuRange(0, 2)},
      // The same without the pair's processor.
      {"the process narrowed to 4-5",
       [](FakeState& s) {
         s.process = cpus({4, 5});
         s.affinity[kAnt] = cpus({4, 5});
         s.affinity[kTransport] = cpus({4, 5});
       },
       cpus({4, 5})},
      // A cpuset shrank: the kernel keeps each thread's own within it.
      {"the cpuset shrank to 0-2",
       [](FakeState& s) {
         s.system = cpuRange(0, 2);
         s.affinity[kTransport] = cpuRange(0, 2);
       },
       cpuRange(0, 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.state.process = cpuRange(0, 1);
    rig.state.affinity[kAnt] = cpuRange(0, 5);
    rig.state.affinity[kTransport] = cpuRange(0, 5);
    rig.joinBoth();
    rig.check();
    ASSERT_EQ(rig.pairing->Cpu(), 2);
    const cpu_set_t transportBefore = rig.state.affinity[kTransport];
    rig.state.currentThread = kTransport;
    {
      CCpuPairing::CHostCall call(*rig.pairing);
      ASSERT_TRUE(same(rig.state.affinity[kTransport], cpuRange(0, 5)));
      c.duringCallback(rig.state);
      for (int i = 0; i < 6; ++i) rig.interval({});
    }
    const cpu_set_t set = rig.state.affinity[kTransport];
    EXPECT_TRUE(same(set, c.allowed)) << "after the callback it has " << CPU_COUNT(&set) << " processors";
    EXPECT_FALSE(same(set, transportBefore));
    // Later transfers and callbacks, and what they start.
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round == 0 ? "this transfer" : "the next transfer");
      rig.moving = true;
      rig.now += CCpuPairing::kPauseMs;
      rig.check();
      rig.interval({});
      rig.state.currentThread = kTransport;
      {
        CCpuPairing::CHostCall call(*rig.pairing);
        EXPECT_TRUE(same(rig.state.affinity[kTransport], c.allowed)) << "a callback";
      }
      rig.state.currentThread = kAnt;
      cpu_set_t started;
      if (rig.pairing->NarrowedAffinity(started))
        EXPECT_TRUE(same(started, c.allowed)) << "a thread the ANT thread starts";
      rig.moving = false;
      for (int i = 0; i < 4; ++i) rig.interval({});
      ASSERT_FALSE(rig.pairing->Paired());
      EXPECT_TRUE(rig.bothHave(c.allowed)) << "let go, the transport thread has "
                                           << CPU_COUNT(&rig.state.affinity[kTransport]) << ", the ANT thread "
                                           << CPU_COUNT(&rig.state.affinity[kAnt]);
    }
  }
}

TEST(CpuPairing, TheEnvironmentTurnsItOffOrForcesIt) {
  struct Case {
    const char* value;  // nullptr: unset
    CCpuPairing::EMode mode;
  };
  const std::vector<Case> cases = {
      {nullptr, CCpuPairing::eAuto}, {"1", CCpuPairing::eAuto},    {"0", CCpuPairing::eOff},
      {"off", CCpuPairing::eOff},    {"force", CCpuPairing::eForced},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    if (c.value) ::setenv("DROVANA_CPU_PAIRING", c.value, 1);
    else ::unsetenv("DROVANA_CPU_PAIRING");
    EXPECT_EQ(CCpuPairing::ModeFromEnvironment(), c.mode);
  }
  ::unsetenv("DROVANA_CPU_PAIRING");

  Rig off(kTransport, CCpuPairing::eOff);
  off.joinBoth();
  for (int i = 0; i < 40; ++i) off.interval({});
  EXPECT_FALSE(off.pairing->Paired());
  EXPECT_EQ(off.state.affinityChanges, 0);

  // Forced: paired beside busy processors and kept while crowded, but let
  // go when the data stops.
  Rig forced(kTransport, CCpuPairing::eForced);
  forced.joinBoth();
  forced.check({{0, 100}, {1, 100}, {2, 100}, {3, 100}});
  ASSERT_TRUE(forced.pairing->Paired());
  for (int i = 0; i < 8; ++i) forced.interval({{forced.pairing->Cpu(), 500}}, 100, 300);
  EXPECT_TRUE(forced.pairing->Paired());
  forced.moving = false;
  for (int i = 0; i < 4; ++i) forced.interval({});
  EXPECT_FALSE(forced.pairing->Paired());

  // Forced, also where other processes' pairs hold every processor (two
  // processors, each claimed by another instance): the claims steer the
  // choice, never stop it.
  for (const CCpuPairing::EMode mode : {CCpuPairing::eForced, CCpuPairing::eAuto}) {
    SCOPED_TRACE(mode == CCpuPairing::eForced ? "forced" : "normal");
    Rig crowded(kTransport, mode);
    const FakeState others;
    crowded.state.affinity[kAnt] = cpus({6, 7});
    crowded.state.affinity[kTransport] = cpus({6, 7});
    (*crowded.state.claims)[6] = &others;
    (*crowded.state.claims)[7] = &others;
    crowded.joinBoth();
    crowded.check();
    EXPECT_EQ(crowded.pairing->Paired(), mode == CCpuPairing::eForced);
    if (mode == CCpuPairing::eForced) {
      EXPECT_TRUE(crowded.onlyOn(kAnt, crowded.pairing->Cpu()));
      EXPECT_TRUE(crowded.onlyOn(kTransport, crowded.pairing->Cpu()));
      EXPECT_EQ((*crowded.state.claims)[crowded.pairing->Cpu()], &others) << "another's claim stays his";
    }
  }
}

// --- the real system ----------------------------------------------------------

long threadId() { return static_cast<long>(::syscall(SYS_gettid)); }

cpu_set_t affinityOf(long thread) {
  cpu_set_t set;
  CPU_ZERO(&set);
  EXPECT_EQ(::sched_getaffinity(static_cast<pid_t>(thread), sizeof set, &set), 0);
  return set;
}

std::vector<long> threadsOfThisProcess() {
  std::vector<long> threads;
  if (DIR* tasks = ::opendir("/proc/self/task")) {
    while (const dirent* entry = ::readdir(tasks))
      if (entry->d_name[0] != '.') threads.push_back(std::strtol(entry->d_name, nullptr, 10));
    ::closedir(tasks);
  }
  return threads;
}

// `taskset -p` on every thread of the process but those apart: the main
// thread (this one), and any a sanitizer's runtime keeps.
void setOtherThreads(const std::vector<long>& apart, const cpu_set_t& set) {
  for (long thread : threadsOfThisProcess())
    if (std::find(apart.begin(), apart.end(), thread) == apart.end())
      ::sched_setaffinity(static_cast<pid_t>(thread), sizeof set, &set);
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

// The real threads and processor sets; every processor reported idle and
// free, so that a busy machine does not keep the pair apart.
class QuietProcessors : public CCpuPairing::ISystem {
 public:
  QuietProcessors() : m_real(CCpuPairing::MakeLinuxSystem()) {}
  long CurrentThreadId() override { return m_real->CurrentThreadId(); }
  int CurrentCpu() override { return m_real->CurrentCpu(); }
  bool GetAffinity(long threadId, cpu_set_t& set) override { return m_real->GetAffinity(threadId, set); }
  bool SetAffinity(long threadId, const cpu_set_t& set) override { return m_real->SetAffinity(threadId, set); }
  bool ProcessAffinity(const std::vector<long>& apart, cpu_set_t& set) override {
    return m_real->ProcessAffinity(apart, set);
  }
  bool ThreadTimes(long threadId, long long& ranNs, long long& waitedNs) override {
    return m_real->ThreadTimes(threadId, ranNs, waitedNs);
  }
  bool CpuBusyNs(std::vector<long long>& busy) override {
    std::vector<long long> real;
    if (!m_real->CpuBusyNs(real)) return false;
    busy.assign(real.size(), 0);
    return true;
  }
  // Wherever the tests run, and other tests' processes may hold real
  // claims meanwhile.
  bool SeesTheMachine() override { return true; }
  bool ClaimCpu(int) override { return true; }
  void UnclaimCpu() override {}

 private:
  std::unique_ptr<CCpuPairing::ISystem> m_real;
};

long long nowNs(clockid_t clock) {
  timespec now{};
  ::clock_gettime(clock, &now);
  return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

void spinFor(std::chrono::microseconds span) {
  const auto until = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < until) {
  }
}

// A running thread's run time is what it ran up to the moment it is read,
// its own and another's that runs meanwhile: the kernel's per-thread
// statistics are brought up to date only at ticks and switches, and read
// there a thread that had spun for milliseconds (one just forked, on one
// processor) had run for none. Read just before the thread's own clock, the
// run time trails it by no more than the time between the two reads.
TEST(CpuPairingOnThisSystem, RunTimesAreUpToTheMomentTheyAreRead) {
  std::unique_ptr<CCpuPairing::ISystem> system = CCpuPairing::MakeLinuxSystem();
  std::atomic<long> spinnerId{0};
  std::atomic<bool> stop{false};
  std::thread spinner([&] {
    spinnerId = threadId();
    while (!stop) spinFor(std::chrono::microseconds(100));
  });
  while (spinnerId == 0) std::this_thread::yield();
  clockid_t spinnerClock;
  ASSERT_EQ(::pthread_getcpuclockid(spinner.native_handle(), &spinnerClock), 0);
  const long long slackNs = 200 * 1000;
  for (int check = 0; check < 20; ++check) {
    spinFor(std::chrono::milliseconds(2));
    long long ran = 0, waited = 0;
    long long wallBefore = nowNs(CLOCK_MONOTONIC);
    ASSERT_TRUE(system->ThreadTimes(threadId(), ran, waited));
    long long clock = nowNs(CLOCK_THREAD_CPUTIME_ID);
    long long wall = nowNs(CLOCK_MONOTONIC) - wallBefore;
    EXPECT_GE(waited, 0);
    EXPECT_LE(clock - ran, wall + slackNs) << "its own, check " << check;

    wallBefore = nowNs(CLOCK_MONOTONIC);
    ASSERT_TRUE(system->ThreadTimes(spinnerId, ran, waited));
    clock = nowNs(spinnerClock);
    wall = nowNs(CLOCK_MONOTONIC) - wallBefore;
    EXPECT_LE(clock - ran, wall + slackNs) << "another's, check " << check;
  }
  stop = true;
  spinner.join();
}

TEST(CpuPairingOnThisSystem, ReportsTimesAndHoldsClaims) {
  std::unique_ptr<CCpuPairing::ISystem> system = CCpuPairing::MakeLinuxSystem();
  std::vector<long long> busy;
  ASSERT_TRUE(system->CpuBusyNs(busy));
  const int cpu = ::sched_getcpu();
  ASSERT_LT(cpu, static_cast<int>(busy.size()));
  EXPECT_GE(busy[static_cast<std::size_t>(cpu)], 0);
  // A claim holds against every other claimer until given up. The number
  // is no processor's, so that pairs of other tests' processes cannot hold it.
  const int name = 1000000 + static_cast<int>(::getpid() % 1000000);
  std::unique_ptr<CCpuPairing::ISystem> other = CCpuPairing::MakeLinuxSystem();
  ASSERT_TRUE(system->ClaimCpu(name));
  EXPECT_FALSE(other->ClaimCpu(name));
  EXPECT_TRUE(system->ClaimCpu(name)) << "its own claim, again";
  system->UnclaimCpu();
  EXPECT_TRUE(other->ClaimCpu(name));
  other->UnclaimCpu();

  long long ran = 0, waited = 0, ranLater = 0, waitedLater = 0;
  ASSERT_TRUE(system->ThreadTimes(threadId(), ran, waited));
  ASSERT_GT(ran, 0);
  EXPECT_GE(waited, 0);
  // Spin a little: the thread's run time grows.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(30);
  while (std::chrono::steady_clock::now() < until) {
  }
  ASSERT_TRUE(system->ThreadTimes(threadId(), ranLater, waitedLater));
  EXPECT_GT(ranLater, ran);
  EXPECT_GE(waitedLater, waited);

  // The process's set is what its threads may use together: it stays
  // while one thread is narrowed, the main thread (this one, in a test)
  // too, and leaves out the threads set apart.
  const cpu_set_t before = affinityOf(threadId());
  cpu_set_t process;
  ASSERT_TRUE(system->ProcessAffinity({}, process));
  EXPECT_TRUE(same(process, before));
  std::thread([&system, &before] {
    const int cpu = ::sched_getcpu();
    ASSERT_TRUE(system->SetAffinity(threadId(), cpus({cpu})));
    cpu_set_t seen;
    ASSERT_TRUE(system->ProcessAffinity({}, seen));
    EXPECT_TRUE(same(seen, before));
  }).join();
  if (CPU_COUNT(&before) < 2) return;
  int first = 0;
  while (!CPU_ISSET(first, &before)) ++first;
  std::mutex mutex;
  std::condition_variable changed;
  long wide = 0;
  bool done = false;
  std::thread wideThread([&] {
    std::unique_lock<std::mutex> lock(mutex);
    wide = threadId();
    changed.notify_all();
    changed.wait(lock, [&] { return done; });
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return wide != 0; });
  }
  // `taskset -p` on the main thread alone: the other still has the rest.
  const cpu_set_t pinned = cpus({first});
  EXPECT_EQ(::sched_setaffinity(0, sizeof pinned, &pinned), 0);
  cpu_set_t seen;
  EXPECT_TRUE(system->ProcessAffinity({}, seen));
  EXPECT_TRUE(same(seen, before)) << "the main thread alone pinned";
  std::vector<long> apart = threadsOfThisProcess();
  apart.erase(std::find(apart.begin(), apart.end(), threadId()));
  EXPECT_TRUE(system->ProcessAffinity(apart, seen));
  EXPECT_TRUE(same(seen, pinned)) << "the other threads set apart";
  ::sched_setaffinity(0, sizeof before, &before);
  {
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
  }
  changed.notify_all();
  wideThread.join();
}

long long steadyNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Reports data moving and checks, as the transport thread does, until the
// pairing pairs (or a generous bound passes).
void pairWhileDataMoves(CCpuPairing& pairing) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!pairing.Paired() && std::chrono::steady_clock::now() < deadline) {
    pairing.DataMoved();
    pairing.Check(steadyNowMs());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// A check long after the last data: the pair is let go.
void checkAfterTheDataStopped(CCpuPairing& pairing) { pairing.Check(steadyNowMs() + 10 * CCpuPairing::kQuietMs); }

int processorsOf(long thread) {
  const cpu_set_t set = affinityOf(thread);
  return CPU_COUNT(&set);
}

bool setWithin(const cpu_set_t& set, const cpu_set_t& bound) {
  cpu_set_t both;
  CPU_AND(&both, &set, &bound);
  return CPU_COUNT(&set) > 0 && same(both, set);
}

// A thread of the host that does nothing until the test ends.
class IdleThread {
 public:
  IdleThread() : m_thread([this] { run(); }) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait(lock, [this] { return m_started; });
  }
  ~IdleThread() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_done = true;
    }
    m_changed.notify_all();
    m_thread.join();
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_started = true;
    m_changed.notify_all();
    m_changed.wait(lock, [this] { return m_done; });
  }

  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_started = false;
  bool m_done = false;
  std::thread m_thread;
};

TEST(CpuPairingOnThisSystem, PairsTheRealThreadsAndGivesTheirProcessorsBack) {
  const cpu_set_t before = affinityOf(threadId());
  CCpuPairing& pairing = CCpuPairing::instance();
  pairing.UseSystem(std::unique_ptr<CCpuPairing::ISystem>(new QuietProcessors()));
  std::unique_ptr<Member> ant(new Member(CCpuPairing::eAntThread));
  std::unique_ptr<Member> transport(new Member(CCpuPairing::eTransportThread));
  if (CPU_COUNT(&before) >= CCpuPairing::kMinProcessors) pairWhileDataMoves(pairing);
  if (CPU_COUNT(&before) < CCpuPairing::kMinProcessors) {
    // Nothing to gain: they share the one processor anyway.
    EXPECT_FALSE(pairing.Paired());
    return;
  }
  ASSERT_TRUE(pairing.Paired()) << "this system gives thread and processor times";
  const cpu_set_t one = cpus({pairing.Cpu()});
  EXPECT_TRUE(same(one, affinityOf(ant->id())));
  EXPECT_TRUE(same(one, affinityOf(transport->id())));

  // What a member starts meanwhile may use what the process may.
  Probe probe;
  ant->onThread([&probe] { ASSERT_EQ(probe.start(), eSuccess); });
  probe.wait(0xFFFFFFFF);
  EXPECT_TRUE(same(before, probe.allowed)) << "started with " << CPU_COUNT(&probe.allowed) << " processors";

  // So does what host code on a member starts, and the member is held
  // again afterwards.
  cpu_set_t hostThread;
  transport->onThread([&hostThread] {
    CCpuPairing::CHostCall call;
    std::thread([&hostThread] { hostThread = affinityOf(threadId()); }).join();
  });
  EXPECT_TRUE(same(before, hostThread)) << "started with " << CPU_COUNT(&hostThread) << " processors";
  EXPECT_TRUE(same(one, affinityOf(transport->id())));

  // The rest of the process is narrowed meanwhile: let go, the members
  // get that, not what they had.
  cpu_set_t narrowed = before;
  for (int cpu = CPU_SETSIZE - 1; cpu >= 0 && CPU_COUNT(&narrowed) > 1; --cpu) {
    if (CPU_ISSET(cpu, &narrowed) && cpu != pairing.Cpu()) CPU_CLR(cpu, &narrowed);
  }
  setOtherThreads({ant->id(), transport->id()}, narrowed);
  const long transportId = transport->id();
  ant.reset();
  EXPECT_FALSE(pairing.Paired());
  EXPECT_TRUE(same(narrowed, affinityOf(transportId)));
  transport.reset();
  setOtherThreads({}, before);
}

TEST(CpuPairingOnThisSystem, TheMainThreadAlonePinnedTakesNothingFromThePair) {
  const cpu_set_t before = affinityOf(threadId());
  if (CPU_COUNT(&before) < CCpuPairing::kMinProcessors) GTEST_SKIP() << "this machine: one processor: no pair to make";
  int first = 0;
  while (!CPU_ISSET(first, &before)) ++first;
  const cpu_set_t pinned = cpus({first});
  CCpuPairing& pairing = CCpuPairing::instance();
  pairing.UseSystem(std::unique_ptr<CCpuPairing::ISystem>(new QuietProcessors()));
  std::unique_ptr<Member> ant(new Member(CCpuPairing::eAntThread));
  std::unique_ptr<Member> transport(new Member(CCpuPairing::eTransportThread));
  auto membersHave = [&](const cpu_set_t& set) {
    return same(set, affinityOf(ant->id())) && same(set, affinityOf(transport->id()));
  };

  // `taskset -p -c <first> PID` while idle, on the main thread (this one)
  // alone; here it is the only other thread of the process (but for a
  // sanitizer's own, pinned with it).
  setOtherThreads({ant->id(), transport->id()}, pinned);
  pairWhileDataMoves(pairing);
  ASSERT_TRUE(pairing.Paired());
  cpu_set_t hostThread;
  transport->onThread([&hostThread] {
    CCpuPairing::CHostCall call;
    std::thread([&hostThread] { hostThread = affinityOf(threadId()); }).join();
  });
  EXPECT_TRUE(same(before, hostThread)) << "a callback's thread started with " << CPU_COUNT(&hostThread);
  checkAfterTheDataStopped(pairing);
  ASSERT_FALSE(pairing.Paired());
  EXPECT_TRUE(membersHave(before)) << "the ANT thread has " << processorsOf(ant->id());
  // The next transfer pairs them again.
  pairWhileDataMoves(pairing);
  EXPECT_TRUE(pairing.Paired());
  checkAfterTheDataStopped(pairing);
  EXPECT_TRUE(membersHave(before));

  // The same while paired, beside another thread of the host.
  setOtherThreads({ant->id(), transport->id()}, before);
  IdleThread host;
  pairWhileDataMoves(pairing);
  ASSERT_TRUE(pairing.Paired());
  ASSERT_EQ(::sched_setaffinity(0, sizeof pinned, &pinned), 0);
  checkAfterTheDataStopped(pairing);
  ASSERT_FALSE(pairing.Paired());
  EXPECT_TRUE(membersHave(before)) << "the ANT thread has " << processorsOf(ant->id());
  setOtherThreads({}, before);
}

// The real system behind a filter that lets only one processor, or every
// one, through (a preloaded shim).
class OneOrEveryProcessor : public QuietProcessors {
 public:
  bool SetAffinity(long threadId, const cpu_set_t& set) override {
    if (CPU_COUNT(&set) > 1 && CPU_COUNT(&set) < CPU_SETSIZE) {
      errno = EPERM;
      return false;
    }
    return QuietProcessors::SetAffinity(threadId, set);
  }
};

TEST(CpuPairingOnThisSystem, ARefusedRestoreKeepsToTheProcessorsOfTheProcess) {
  const cpu_set_t before = affinityOf(threadId());
  if (CPU_COUNT(&before) < 3) GTEST_SKIP() << "this machine: needs a processor outside a process of two";
  // Started as with `taskset -c` on two of them: every thread, and those
  // started now inherit the two.
  cpu_set_t process;
  CPU_ZERO(&process);
  for (int cpu = 0; cpu < CPU_SETSIZE && CPU_COUNT(&process) < 2; ++cpu)
    if (CPU_ISSET(cpu, &before)) CPU_SET(cpu, &process);
  setOtherThreads({}, process);
  CCpuPairing& pairing = CCpuPairing::instance();
  pairing.UseSystem(std::unique_ptr<CCpuPairing::ISystem>(new OneOrEveryProcessor()));
  std::unique_ptr<Member> ant(new Member(CCpuPairing::eAntThread));
  std::unique_ptr<Member> transport(new Member(CCpuPairing::eTransportThread));
  pairWhileDataMoves(pairing);
  ASSERT_TRUE(pairing.Paired());
  cpu_set_t hostThread;
  ant->onThread([&hostThread] {
    CCpuPairing::CHostCall call;
    std::thread([&hostThread] { hostThread = affinityOf(threadId()); }).join();
  });
  EXPECT_TRUE(setWithin(hostThread, process)) << "a callback's thread started with " << CPU_COUNT(&hostThread);
  checkAfterTheDataStopped(pairing);
  EXPECT_FALSE(pairing.Paired());
  for (long member : {ant->id(), transport->id()}) {
    const cpu_set_t after = affinityOf(member);
    EXPECT_TRUE(setWithin(after, process)) << "let go with " << CPU_COUNT(&after) << " processors";
  }
  setOtherThreads({}, before);
}

// The real system, except that the process's processors are some the
// system does not have (as after a cpuset shrank).
class GoneProcessors : public QuietProcessors {
 public:
  bool ProcessAffinity(const std::vector<long>&, cpu_set_t& set) override {
    set = cpus({CPU_SETSIZE - 1});
    return true;
  }
};

TEST(CpuPairingOnThisSystem, ThreadsStartWhenTheProcessorsChangedUnderThePair) {
  const cpu_set_t before = affinityOf(threadId());
  if (CPU_COUNT(&before) < CCpuPairing::kMinProcessors) GTEST_SKIP() << "this machine: one processor: no pair to make";
  CCpuPairing& pairing = CCpuPairing::instance();
  pairing.UseSystem(std::unique_ptr<CCpuPairing::ISystem>(new GoneProcessors()));
  std::unique_ptr<Member> ant(new Member(CCpuPairing::eAntThread));
  std::unique_ptr<Member> transport(new Member(CCpuPairing::eTransportThread));
  pairWhileDataMoves(pairing);
  ASSERT_TRUE(pairing.Paired());
  Probe probe;
  EStatus started = eFail;
  ant->onThread([&probe, &started] { started = probe.start(); });
  EXPECT_EQ(started, eSuccess);
  probe.wait(0xFFFFFFFF);
  // Let go, the members are not left on the one processor either.
  const long antId = ant->id();
  transport.reset();
  EXPECT_FALSE(pairing.Paired());
  const cpu_set_t after = affinityOf(antId);
  EXPECT_GT(CPU_COUNT(&after), 1);
  ant.reset();
}

TEST(CpuPairingOnThisSystem, ACallbackKeepsTheProcessorsSetForItMeanwhile) {
  const cpu_set_t before = affinityOf(threadId());
  if (CPU_COUNT(&before) < 4) GTEST_SKIP() << "this machine: needs two processors for the host and two beyond";
  // The host pinned its own threads to the first two of its processors; the
  // library's threads keep them all.
  std::vector<int> numbers;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &before)) numbers.push_back(cpu);
  const cpu_set_t hostOwn = cpus({numbers[0], numbers[1]});
  CCpuPairing& pairing = CCpuPairing::instance();
  pairing.UseSystem(std::unique_ptr<CCpuPairing::ISystem>(new QuietProcessors()));
  std::unique_ptr<Member> ant(new Member(CCpuPairing::eAntThread));
  std::unique_ptr<Member> transport(new Member(CCpuPairing::eTransportThread));
  setOtherThreads({ant->id(), transport->id()}, hostOwn);
  pairWhileDataMoves(pairing);
  ASSERT_TRUE(pairing.Paired());
  // `taskset -a -p` narrows the process to three processors while the
  // transport thread is in a callback.
  const cpu_set_t narrowed = cpus({numbers[0], numbers[1], numbers[2]});
  cpu_set_t callbackThread;
  transport->onThread([&] {
    CCpuPairing::CHostCall call;
    setOtherThreads({}, narrowed);
    std::thread([&callbackThread] { callbackThread = affinityOf(threadId()); }).join();
  });
  EXPECT_TRUE(same(narrowed, callbackThread));
  const cpu_set_t afterCallback = affinityOf(transport->id());
  EXPECT_TRUE(same(narrowed, afterCallback)) << "after the callback it has " << CPU_COUNT(&afterCallback);
  // The next transfer, its callbacks and what they start keep within it.
  pairWhileDataMoves(pairing);
  ASSERT_TRUE(pairing.Paired());
  transport->onThread([&callbackThread] {
    CCpuPairing::CHostCall call;
    std::thread([&callbackThread] { callbackThread = affinityOf(threadId()); }).join();
  });
  EXPECT_TRUE(same(narrowed, callbackThread)) << "a callback's thread started with " << CPU_COUNT(&callbackThread);
  checkAfterTheDataStopped(pairing);
  ASSERT_FALSE(pairing.Paired());
  for (long member : {ant->id(), transport->id()}) {
    const cpu_set_t after = affinityOf(member);
    EXPECT_TRUE(same(narrowed, after)) << "let go with " << CPU_COUNT(&after) << " processors";
  }
  ant.reset();
  transport.reset();
  setOtherThreads({}, before);
}

}  // namespace
