#pragma once

#include <sched.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace sti {

// Keeps the two threads of a file's data path, the ANT thread and the
// transport thread, on one processor while a file's data moves: a part's
// round trip hands over between them four times, and a hand-over on one
// processor is a switch, where one to an idle processor first waits for it
// to wake (most of a round trip on machines whose idle processors wake
// slowly).
// The pair goes to the processor the transport thread is on, where the
// scheduler found room, unless other work kept it busy over a short look or
// another process's pair has claimed it (two instances on one machine would
// often choose alike): then to the next one that is free. It is let go
// soon after the data stops, when other work takes a share of that
// processor, when the pair is short of time on it (it fills it, or waits
// to run), or when it cannot be watched, and tried again after a pause.
// Let go, each thread gets what the rest of the process may use then, and
// what it alone had before: never fewer processors than before unless the
// process lost them meanwhile, never more than the process may use.
// A process whose two threads may share only one processor, whose system
// does not tell the times it needs, or whose view of the processors is not
// the machine's own (a container's), is left alone; so is every process
// started with DROVANA_CPU_PAIRING=0.
// Host code never runs narrowed: a member that calls into it gets for the
// call what it would have apart from the pair (see CHostCall).
// Join and Leave run on the member's own thread; Check on any (the
// transport thread calls it from its loop); DataMoved on any, cheaply.
class CCpuPairing {
 public:
  enum EMember { eAntThread = 0, eTransportThread = 1 };
  // DROVANA_CPU_PAIRING: "0" off; "force" pairs wherever it can, whatever
  // the processors' load (for tests that need a pair on any machine);
  // anything else, or unset, the normal judgement.
  enum EMode { eAuto, eOff, eForced };
  static EMode ModeFromEnvironment();

  // What the pairing asks of the system; tests replace it.
  class ISystem {
   public:
    virtual ~ISystem() = default;
    virtual long CurrentThreadId() = 0;
    virtual int CurrentCpu() = 0;
    virtual bool GetAffinity(long threadId, cpu_set_t& set) = 0;
    virtual bool SetAffinity(long threadId, const cpu_set_t& set) = 0;
    // The processors the process's threads but those apart may use now,
    // together (the user or the system may have changed them since a
    // thread started); false when none can be read.
    virtual bool ProcessAffinity(const std::vector<long>& apart, cpu_set_t& set) = 0;
    // Nanoseconds the thread has run, and has waited to run while ready,
    // since it started; false when unknown.
    virtual bool ThreadTimes(long threadId, long long& ranNs, long long& waitedNs) = 0;
    // Nanoseconds each processor (by number) has been busy since boot;
    // false when unknown.
    virtual bool CpuBusyNs(std::vector<long long>& busy) = 0;
    // True when the process sees the machine's own processors and shares
    // the claims below with every other process on it (not so in a
    // container: its claims do not reach the others', and its processor
    // figures may be renumbered).
    virtual bool SeesTheMachine() = 0;
    // Marks the processor as this process's pair's for the other processes
    // of the machine; false while another process has it, or when no mark
    // can be made. One at a time.
    virtual bool ClaimCpu(int cpu) = 0;
    virtual void UnclaimCpu() = 0;
  };

  // Fewest processors the two may share (with one, they share it anyway).
  static constexpr int kMinProcessors = 2;
  // Before a pair is made: how long the processors are looked at, and how
  // busy the chosen one may have been meanwhile.
  static constexpr long long kLookMs = 100;
  static constexpr double kMaxBusyToJoin = 0.75;
  // How long after the last data a pair is kept, for the next part or file.
  static constexpr long long kQuietMs = 1000;
  // Once made: how often it is looked at, and the shares of that time other
  // work and the pair itself may take of its processor, and the pair may
  // wait to run on it (its two threads together: the hand-overs alone make
  // a busy pair wait 15-25 % of the time).
  static constexpr long long kCheckIntervalMs = 500;
  static constexpr double kMaxOthersShare = 0.25;
  static constexpr double kMaxPairShare = 0.95;
  static constexpr double kMaxWaitShare = 0.50;
  // Pause after others crowded the pair out or kept it waiting: doubled on
  // each crowded try up to the longest, back to the first once a pair held
  // for a few checks.
  static constexpr long long kRetryMs = 1000;
  static constexpr long long kMaxRetryMs = 32000;
  static constexpr int kSettledChecks = 4;
  // Pause after the pair filled its processor or could not be watched.
  static constexpr long long kPauseMs = 5000;

  static CCpuPairing& instance();
  // This system's own answers.
  static std::unique_ptr<ISystem> MakeLinuxSystem();
  explicit CCpuPairing(std::unique_ptr<ISystem> system, EMode mode = ModeFromEnvironment());
  ~CCpuPairing();
  CCpuPairing(const CCpuPairing&) = delete;
  CCpuPairing& operator=(const CCpuPairing&) = delete;

  // Lets a test answer some questions itself; only while nobody has joined.
  void UseSystem(std::unique_ptr<ISystem> system);

  void Join(EMember member);
  // Lets the pair go (see above for what each thread gets back).
  void Leave(EMember member);
  // A part of a file's data was sent or received.
  void DataMoved() { m_moved.store(true, std::memory_order_relaxed); }
  // Pairs, watches or lets go; nowMs is any steady clock in milliseconds.
  void Check(long long nowMs);

  // For the calling thread while it is held to the pair's processor: the
  // processors it would have apart from the pair (threads it starts get
  // those).
  bool NarrowedAffinity(cpu_set_t& set) const;

  // For the span of a call into host code: a member calling gets what it
  // would have apart from the pair, and the pair's one back afterwards if
  // still paired and nobody else set its processors meanwhile (then it
  // keeps those, and the pair is let go); no pair is made meanwhile.
  // Nothing for other threads.
  class CHostCall {
   public:
    explicit CHostCall(CCpuPairing& pairing = instance());
    ~CHostCall();
    CHostCall(const CHostCall&) = delete;
    CHostCall& operator=(const CHostCall&) = delete;

   private:
    CCpuPairing& m_pairing;
    int m_member;
  };

  bool Paired() const;
  // The pair's processor, -1 while apart.
  int Cpu() const;

 private:
  struct SMember {
    bool present = false;
    long threadId = 0;
    // The processors it had when the pair took it.
    cpu_set_t beforePair;
    int hostCalls = 0;
    // The processors it had on entering host code, to see on leaving
    // whether someone else set them meanwhile.
    cpu_set_t inHostCode;
    bool inHostCodeKnown = false;
  };

  int enterHostCode();
  void leaveHostCode(int member);
  // Data moved within the quiet time; takes the latest DataMoved.
  bool dataMoving(long long nowMs);
  void tryPair(long long nowMs);
  // Where the pair may go: what both members may use now; false when that
  // cannot be read or the processor figures do not cover it.
  bool candidates(cpu_set_t& both, const std::vector<long long>& busy);
  // Claims and returns the caller's processor, or the next one after it,
  // that no other process claimed and that had room; -1 if none. Forced,
  // the first candidate when every one is claimed.
  int claimProcessor(const cpu_set_t& candidates, const std::vector<long long>& busy, double span);
  long long nextPause();
  void watch(long long nowMs);
  bool stillHeld();
  // The pair's run and wait times so far; false when unknown.
  bool pairTimes(long long& ranNs, long long& waitedNs);
  void release(long long nextTryMs);
  void widen(SMember& member);
  // What the process's threads but the members may use now.
  bool othersAffinity(cpu_set_t& set);
  // What a paired member may use apart from the pair.
  bool unpairedAffinity(const SMember& member, cpu_set_t& set);

  mutable std::mutex m_mutex;
  std::unique_ptr<ISystem> m_system;
  EMode m_mode;
  SMember m_members[2];
  int m_cpu = -1;
  // What the process's other threads could use when the pair was made.
  cpu_set_t m_othersAtPair;
  std::atomic<bool> m_moved{false};
  long long m_lastDataMs = -1;
  long long m_nextTryMs = 0;
  // The last look at the pair: when, the processors' busy times and the
  // pair's run and wait times then.
  long long m_lookedAtMs = -1;
  std::vector<long long> m_busyNs;
  long long m_ranNs = 0;
  long long m_waitedNs = 0;
  long long m_crowdedPauseMs = kRetryMs;
  int m_watched = 0;
};

}  // namespace sti
