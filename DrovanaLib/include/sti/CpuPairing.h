#pragma once

#include <sched.h>

#include <memory>
#include <mutex>
#include <vector>

namespace sti {

// Keeps the two threads of a file's data path, the ANT thread and the
// transport thread, on one processor while they take turns: a part's round
// trip hands over between them four times, and a hand-over on one processor
// is a switch, where one to an idle processor first waits for it to wake
// (most of a round trip on machines whose idle processors wake slowly).
// The pair goes to the processor the transport thread is on, where the
// scheduler found room, unless other work kept it busy over a short look or
// another process's pair has claimed it (two instances on one machine would
// often choose alike): then to the next one that is free. It is let go
// when other work takes a share of that processor or when the pair alone
// fills it, and tried again after a pause.
// A process whose two threads may share only one processor, or whose
// system does not tell the times it needs, is left alone. Join and
// Leave run on the member's own thread; Check on any (the transport thread
// calls it from its loop).
class CCpuPairing {
 public:
  enum EMember { eAntThread = 0, eTransportThread = 1 };

  // What the pairing asks of the system; tests replace it.
  class ISystem {
   public:
    virtual ~ISystem() = default;
    virtual long CurrentThreadId() = 0;
    virtual int CurrentCpu() = 0;
    virtual bool GetAffinity(long threadId, cpu_set_t& set) = 0;
    virtual bool SetAffinity(long threadId, const cpu_set_t& set) = 0;
    // Nanoseconds the thread has run since it started, -1 when unknown.
    virtual long long ThreadRanNs(long threadId) = 0;
    // Nanoseconds each processor (by number) has been busy since boot;
    // false when unknown.
    virtual bool CpuBusyNs(std::vector<long long>& busy) = 0;
    // Marks the processor as this process's pair's for the other processes
    // of the machine; false while another process has it. One at a time.
    virtual bool ClaimCpu(int cpu) = 0;
    virtual void UnclaimCpu() = 0;
  };

  // Fewest processors the two may share (with one, they share it anyway).
  static constexpr int kMinProcessors = 2;
  // Before a pair is made: how long the processors are looked at, and how
  // busy the chosen one may have been meanwhile.
  static constexpr long long kLookMs = 100;
  static constexpr double kMaxBusyToJoin = 0.75;
  // Once made: how often it is looked at, and the shares of that time other
  // work and the pair itself may take of its processor.
  static constexpr long long kCheckIntervalMs = 500;
  static constexpr double kMaxOthersShare = 0.25;
  static constexpr double kMaxPairShare = 0.95;
  // Pause after others crowded the pair out: doubled on each crowded try up
  // to the longest, back to the first once a pair held for a few checks.
  static constexpr long long kRetryMs = 1000;
  static constexpr long long kMaxRetryMs = 32000;
  static constexpr int kSettledChecks = 4;
  // Pause after the pair filled its processor or could not be watched.
  static constexpr long long kPauseMs = 5000;

  static CCpuPairing& instance();
  // This system's own answers.
  static std::unique_ptr<ISystem> MakeLinuxSystem();
  explicit CCpuPairing(std::unique_ptr<ISystem> system);
  ~CCpuPairing();
  CCpuPairing(const CCpuPairing&) = delete;
  CCpuPairing& operator=(const CCpuPairing&) = delete;

  // Lets a test answer some questions itself; only while nobody has joined.
  void UseSystem(std::unique_ptr<ISystem> system);

  void Join(EMember member);
  // Gives the other member back the processors it had.
  void Leave(EMember member);
  // Pairs, watches or lets go; nowMs is any steady clock in milliseconds.
  void Check(long long nowMs);

  // For the calling thread while it is held to the pair's processor: the
  // processors it had before (threads it starts get those).
  bool OriginalAffinity(cpu_set_t& set) const;

  bool Paired() const;
  // The pair's processor, -1 while apart.
  int Cpu() const;

 private:
  struct SMember {
    bool present = false;
    long threadId = 0;
    cpu_set_t allowed;
  };

  void tryPair(long long nowMs);
  // Claims and returns the caller's processor, or the next one after it,
  // that no other process claimed and that had room; -1 if none.
  int claimProcessor(const cpu_set_t& candidates, const std::vector<long long>& busy, double span);
  long long nextPause();
  void watch(long long nowMs);
  // The pair's run time so far, -1 when unknown.
  long long pairRanNs();
  void release(long long nextTryMs);
  void restore(SMember& member);

  mutable std::mutex m_mutex;
  std::unique_ptr<ISystem> m_system;
  SMember m_members[2];
  int m_cpu = -1;
  long long m_nextTryMs = 0;
  // The last look at the pair: when, the processors' busy times and the
  // pair's run time then.
  long long m_lookedAtMs = -1;
  std::vector<long long> m_busyNs;
  long long m_ranNs = 0;
  long long m_crowdedPauseMs = kRetryMs;
  int m_watched = 0;
};

}  // namespace sti
