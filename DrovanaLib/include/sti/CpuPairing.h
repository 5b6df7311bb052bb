#pragma once

#include <sched.h>

#include <memory>
#include <mutex>

namespace sti {

// Keeps the two threads of a file's data path, the ANT thread and the
// transport thread, on one processor while they take turns: a part's round
// trip hands over between them four times, and a hand-over on one processor
// is a switch, where one to an idle processor first waits for it to wake
// (most of a round trip on machines whose idle processors wake slowly). The
// pair is let go when other work takes a share of its processor or when the
// pair alone fills it, and tried again after a pause. A process whose two
// threads may use only one processor between them, or whose system does not
// tell the times it needs, is left alone. Join and Leave run on the
// member's own thread; Check on any (the transport thread calls it from its
// loop).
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
    // Nanoseconds the thread has run since it started, and the processor
    // has been busy with anything since boot; -1 when the system does not say.
    virtual long long ThreadRanNs(long threadId) = 0;
    virtual long long CpuBusyNs(int cpu) = 0;
  };

  // How often a pair is looked at, the shares of that time that other work
  // and the pair itself may take of the processor, and the pause before a
  // new try.
  static constexpr long long kCheckIntervalMs = 500;
  static constexpr double kMaxOthersShare = 0.25;
  static constexpr double kMaxPairShare = 0.95;
  static constexpr long long kPauseMs = 5000;

  static CCpuPairing& instance();
  explicit CCpuPairing(std::unique_ptr<ISystem> system);
  ~CCpuPairing();
  CCpuPairing(const CCpuPairing&) = delete;
  CCpuPairing& operator=(const CCpuPairing&) = delete;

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
  void watch(long long nowMs);
  // The pair's run time and the processor's busy time, false if unknown.
  bool readTimes(int cpu, long long& ranNs, long long& busyNs);
  void release(long long nowMs);
  void restore(SMember& member);

  mutable std::mutex m_mutex;
  std::unique_ptr<ISystem> m_system;
  SMember m_members[2];
  int m_cpu = -1;
  long long m_nextTryMs = 0;
  long long m_lastCheckMs = 0;
  long long m_ranNs = 0;
  long long m_busyNs = 0;
};

}  // namespace sti
