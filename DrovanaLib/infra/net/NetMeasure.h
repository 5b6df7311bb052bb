#pragma once

#include <map>
#include <utility>
#include <vector>

#include "sti/Mutex.h"
#include "sti/Status.h"
#include "sti/Time.h"

namespace sti {

// Speed of one connection over a sliding window of ten seconds, kept as one
// byte counter per 100 ms period in a ring. Reached only under the lock of
// the NetMeasure that holds it.
class TimedElement {
 public:
  static constexpr int kPeriods = 100;
  static constexpr unsigned long long kPeriodMicroseconds = 100000;

  TimedElement();
  virtual ~TimedElement() = default;
  TimedElement(const TimedElement&) = default;
  TimedElement& operator=(const TimedElement&) = default;

  // Brings the ring up to now: each period that has passed gets a counter
  // of 0. Const because readers must age the window before they look at it.
  void AddNullMeasure() const;
  EStatus AddMeasure(unsigned int bytes);
  // Bytes per second: the average of the periods lived through, times ten.
  int GetSpeed() const;

  int GetSlidingWindowsSizeInSeconds() const { return 10; }
  Time getCurrentTime() const;

 private:
  mutable int m_samples[kPeriods];
  mutable int m_index;
  mutable Time m_periodStart;
};

// One slot: a group of connections (for instance one transfer) and whether
// it carries HTTP traffic. Reached only under the NetMeasure lock.
class Connections {
 public:
  typedef std::map<unsigned int, TimedElement> ConnectionMap;

  Connections() = default;
  virtual ~Connections() = default;

  void SetHttp(bool http) { m_http = http; }
  bool IsHttp() const { return m_http; }
  ConnectionMap& GetConnections() { return m_connections; }
  const ConnectionMap& GetConnections() const { return m_connections; }

 private:
  bool m_http = false;
  ConnectionMap m_connections;
};

// Measures the speed of slots and their connections. Any thread may feed and
// read it: every operation holds the recursive lock for its whole run.
class NetMeasure {
 public:
  typedef std::pair<unsigned int, unsigned int> SlotConnection;

  NetMeasure() = default;
  virtual ~NetMeasure() = default;
  NetMeasure(const NetMeasure&) = delete;
  NetMeasure& operator=(const NetMeasure&) = delete;

  EStatus Init() { return eSuccess; }
  EStatus Term() { return eSuccess; }

  bool IsSlotExist(unsigned int slot) const;
  EStatus StartSlot(unsigned int slot, bool http);
  EStatus StopSlot(unsigned int slot);
  EStatus StartConnection(unsigned int slot, unsigned int connection);
  EStatus StopConnection(unsigned int slot, unsigned int connection);
  EStatus AddSlotChunkSize(unsigned int slot, unsigned int connection, unsigned int bytes);

  int GetConnectionSpeed(unsigned int slot, unsigned int connection) const;
  int GetSlotSpeed(unsigned int slot) const;
  int GetTotalSpeed() const;
  int GetNumConnection(unsigned int slot) const;
  int GetNumSlots() const;

  // slotLimit: most slots allowed; speedLimit: bytes per second, -1 for none.
  // The two middle arguments are accepted and not used.
  EStatus FindSlowConnections(int slotLimit, int, int, int speedLimit,
                              std::vector<unsigned int>& slotsToStop,
                              std::vector<SlotConnection>& connectionsToStop,
                              std::vector<SlotConnection>& connectionsToSlow) const;

 private:
  int slotSpeedLocked(const Connections& slot) const;

  std::map<unsigned int, Connections> m_slots;
  mutable CRecursiveMutex m_lock;
};

// Judges a NetMeasure against a speed limit and a slot limit. Keeps no lock
// of its own; the measure's lock covers every reading.
class NetLimiter {
 public:
  explicit NetLimiter(NetMeasure& measure) : m_measure(measure) {}
  virtual ~NetLimiter() = default;

  // The first two settings are stored for the caller and change nothing.
  EStatus Init(int first, int second, int speedLimit, int slotLimit);
  EStatus Term() { return eSuccess; }

  EStatus ReviewMeasure(std::vector<unsigned int>& slotsToStop,
                        std::vector<NetMeasure::SlotConnection>& connectionsToStop,
                        std::vector<NetMeasure::SlotConnection>& connectionsToSlow) const;
  bool CanOpenNewConnection(bool) const;
  // How many of `bytes` may be sent now without passing the speed limit
  // over the measuring window.
  int CanSend(int bytes) const;

 private:
  NetMeasure& m_measure;
  int m_first = 0;
  int m_second = 0;
  int m_speedLimit = -1;
  int m_slotLimit = 0x7FFFFFFF;
};

}  // namespace sti
