/*
 * Counts the bytes of each connection in a ring of short periods and averages them into speeds,
 * which are summed per slot and over all slots. A slot must be started before its connections, and
 * a connection before its bytes are added; otherwise the call answers eNotFound. TimedElement does
 * no locking of its own: NetMeasure guards the slots and all their samples with one recursive
 * mutex. NetLimiter sets the configured limits against these speeds; it only reports what to stop,
 * slow or hold back, and the caller acts on it.
 */
#include "net/NetMeasure.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <set>

namespace sti {

namespace {

// Speeds sorted ascending; equal speeds by ascending id.
typedef std::pair<long long, unsigned int> SpeedAndId;

}  // namespace

// ---------------------------------------------------------------- TimedElement

TimedElement::TimedElement() : m_index(0), m_periodStart(getCurrentTime()) {
  // Sample 0 is the period now running. The -1 marks a period the element has not lived through
  // yet, which GetSpeed leaves out of the average.
  m_samples[0] = 0;
  for (int i = 1; i < kPeriods; ++i) m_samples[i] = -1;
}

Time TimedElement::getCurrentTime() const { return Time::GetCurrentTime(); }

// Moves the ring on to the present, putting a 0 in each period entered. With the clock 2.5 periods
// past the start, steps is 1.5 rounded up, so 2, and the new period is already half over.
void TimedElement::AddNullMeasure() const {
  const unsigned long long now = getCurrentTime().Get(MICROSECONDS);
  const unsigned long long start = m_periodStart.Get(MICROSECONDS);
  // This also catches a clock that went back behind the start, where the unsigned subtraction
  // below would wrap to a huge number of steps.
  if (now <= start + kPeriodMicroseconds) return;
  // One step per period while more than one period lies between the start of
  // the current period and now; done in one go so that an element left idle
  // for hours does not loop millions of times.
  const unsigned long long steps =
      (now - start - kPeriodMicroseconds + kPeriodMicroseconds - 1) / kPeriodMicroseconds;
  const unsigned long long cleared = std::min<unsigned long long>(steps, kPeriods);
  for (unsigned long long i = 0; i < cleared; ++i) {
    m_index = (m_index + 1) % kPeriods;
    m_samples[m_index] = 0;
  }
  // Steps beyond kPeriods find every sample already cleared, so they only move the index.
  m_index = static_cast<int>((m_index + (steps - cleared)) % kPeriods);
  // The start moves by whole periods and not to now, so the part of the current period already
  // gone is kept and the periods do not drift with the times of the calls.
  m_periodStart = Time(start + steps * kPeriodMicroseconds, MICROSECONDS);
}

EStatus TimedElement::AddMeasure(unsigned int bytes) {
  AddNullMeasure();
  // The current sample is never -1 here, since it is set to 0 at construction or when its period
  // is entered. The sum is made in 64 bits so that a full sample stays at INT_MAX instead of
  // overflowing.
  const long long sum = static_cast<long long>(m_samples[m_index]) + bytes;
  m_samples[m_index] = sum > INT_MAX ? INT_MAX : static_cast<int>(sum);
  return eSuccess;
}

// Averages over the periods lived so far, so a young connection is not dragged down by time before
// it existed. Although const, it clears outdated samples first, so even a reader must hold the
// lock of the owner.
int TimedElement::GetSpeed() const {
  AddNullMeasure();
  long long sum = 0;
  long long lived = 0;
  for (int sample : m_samples) {
    if (sample == -1) continue;
    sum += sample;
    ++lived;
  }
  if (lived == 0) return 0;
  // Bytes per 100 ms to bytes per second; the division comes first.
  const long long speed = (sum / lived) * 10;
  return speed > INT_MAX ? INT_MAX : static_cast<int>(speed);
}

// ------------------------------------------------------------------ NetMeasure

bool NetMeasure::IsSlotExist(unsigned int slot) const {
  CGuard<CRecursiveMutex> guard(m_lock);
  return m_slots.count(slot) != 0;
}

EStatus NetMeasure::StartSlot(unsigned int slot, bool http) {
  CGuard<CRecursiveMutex> guard(m_lock);
  // Starting a slot again keeps its connections and only sets the flag anew.
  m_slots[slot].SetHttp(http);
  return eSuccess;
}

EStatus NetMeasure::StopSlot(unsigned int slot) {
  CGuard<CRecursiveMutex> guard(m_lock);
  return m_slots.erase(slot) != 0 ? eSuccess : eNotFound;
}

EStatus NetMeasure::StartConnection(unsigned int slot, unsigned int connection) {
  CGuard<CRecursiveMutex> guard(m_lock);
  auto it = m_slots.find(slot);
  if (it == m_slots.end()) return eNotFound;
  // The zero measure creates the connection with speed 0; one that is already known keeps its
  // samples.
  it->second.GetConnections()[connection].AddMeasure(0);
  return eSuccess;
}

EStatus NetMeasure::StopConnection(unsigned int slot, unsigned int connection) {
  CGuard<CRecursiveMutex> guard(m_lock);
  auto it = m_slots.find(slot);
  if (it == m_slots.end()) return eNotFound;
  // An unknown connection is no error here, unlike an unknown slot.
  it->second.GetConnections().erase(connection);
  return eSuccess;
}

EStatus NetMeasure::AddSlotChunkSize(unsigned int slot, unsigned int connection,
                                     unsigned int bytes) {
  CGuard<CRecursiveMutex> guard(m_lock);
  auto it = m_slots.find(slot);
  if (it == m_slots.end()) return eNotFound;
  auto conn = it->second.GetConnections().find(connection);
  if (conn == it->second.GetConnections().end()) return eNotFound;
  return conn->second.AddMeasure(bytes);
}

int NetMeasure::GetConnectionSpeed(unsigned int slot, unsigned int connection) const {
  CGuard<CRecursiveMutex> guard(m_lock);
  auto it = m_slots.find(slot);
  if (it == m_slots.end()) return 0;
  auto conn = it->second.GetConnections().find(connection);
  if (conn == it->second.GetConnections().end()) return 0;
  return conn->second.GetSpeed();
}

// The caller must hold m_lock, because GetSpeed changes the samples.
int NetMeasure::slotSpeedLocked(const Connections& slot) const {
  long long sum = 0;
  for (const auto& conn : slot.GetConnections()) sum += conn.second.GetSpeed();
  return sum > INT_MAX ? INT_MAX : static_cast<int>(sum);
}

int NetMeasure::GetSlotSpeed(unsigned int slot) const {
  CGuard<CRecursiveMutex> guard(m_lock);
  auto it = m_slots.find(slot);
  return it == m_slots.end() ? 0 : slotSpeedLocked(it->second);
}

int NetMeasure::GetTotalSpeed() const {
  CGuard<CRecursiveMutex> guard(m_lock);
  long long sum = 0;
  for (const auto& slot : m_slots) sum += slotSpeedLocked(slot.second);
  return sum > INT_MAX ? INT_MAX : static_cast<int>(sum);
}

int NetMeasure::GetNumConnection(unsigned int slot) const {
  CGuard<CRecursiveMutex> guard(m_lock);
  auto it = m_slots.find(slot);
  return it == m_slots.end() ? 0 : static_cast<int>(it->second.GetConnections().size());
}

int NetMeasure::GetNumSlots() const {
  CGuard<CRecursiveMutex> guard(m_lock);
  return static_cast<int>(m_slots.size());
}

EStatus NetMeasure::FindSlowConnections(int slotLimit, int, int, int speedLimit,
                                        std::vector<unsigned int>& slotsToStop,
                                        std::vector<SlotConnection>& connectionsToStop,
                                        std::vector<SlotConnection>& connectionsToSlow) const {
  CGuard<CRecursiveMutex> guard(m_lock);
  slotsToStop.clear();
  connectionsToStop.clear();
  connectionsToSlow.clear();

  struct SlotView {
    long long speed;
    unsigned int id;
    std::vector<SpeedAndId> connections;  // slowest first
  };
  std::vector<SlotView> slots;
  slots.reserve(m_slots.size());
  long long sum = 0;
  for (const auto& slot : m_slots) {
    SlotView view{0, slot.first, {}};
    for (const auto& conn : slot.second.GetConnections()) {
      const long long speed = conn.second.GetSpeed();
      view.connections.emplace_back(speed, conn.first);
      view.speed += speed;
    }
    // Pairs compare by speed first and then by id, so the result does not depend on map order when
    // speeds are equal.
    std::sort(view.connections.begin(), view.connections.end());
    sum += view.speed;
    slots.push_back(std::move(view));
  }
  std::sort(slots.begin(), slots.end(), [](const SlotView& a, const SlotView& b) {
    return a.speed != b.speed ? a.speed < b.speed : a.id < b.id;
  });

  // Too many slots: stop the slowest ones.
  std::set<unsigned int> stopped;
  const long long slotCount = static_cast<long long>(slots.size());
  if (slotLimit < slotCount) {
    // Five slots with a limit of 3 give a surplus of 2. A negative limit would give more than
    // there are slots, so the surplus is capped at all of them.
    const long long surplus = std::min(slotCount, slotCount - slotLimit);
    for (long long i = 0; i < surplus; ++i) {
      slotsToStop.push_back(slots[i].id);
      stopped.insert(slots[i].id);
      sum -= slots[i].speed;
    }
  }

  // Too fast: stop whole slots from the slowest up, then trim the first slot
  // that is faster than what is left to shed. Slots already stopped above
  // shed nothing more, so they are passed over.
  if (speedLimit != -1 && sum > speedLimit) {
    // Example: slots at 100, 300 and 900 with a limit of 800 leave an excess of 500. The first two
    // slots are stopped, which brings it down to 100. The third is faster than that, so only its
    // connections are trimmed: with 40, 60 and 800, the one at 40 is stopped and the one at 60
    // covers the remaining 60 and is slowed.
    long long excess = sum - speedLimit;
    for (const SlotView& slot : slots) {
      if (excess <= 0) break;
      if (stopped.count(slot.id) != 0) continue;
      // An idle slot has speed 0 and passes this test too, so it is stopped while any excess is
      // left.
      if (excess >= slot.speed) {
        slotsToStop.push_back(slot.id);
        excess -= slot.speed;
        continue;
      }
      // The slot is faster than the excess, and its speed is the sum of these connections, so the
      // loop always reaches one that covers the rest. Exactly one connection is therefore slowed.
      for (const SpeedAndId& conn : slot.connections) {
        if (conn.first >= excess) {
          connectionsToSlow.emplace_back(slot.id, conn.second);
          break;
        }
        connectionsToStop.emplace_back(slot.id, conn.second);
        excess -= conn.first;
      }
      break;
    }
  }
  return eSuccess;
}

// ------------------------------------------------------------------ NetLimiter

EStatus NetLimiter::Init(int first, int second, int speedLimit, int slotLimit) {
  m_first = first;
  m_second = second;
  m_speedLimit = speedLimit;
  m_slotLimit = slotLimit;
  return eSuccess;
}

EStatus NetLimiter::ReviewMeasure(std::vector<unsigned int>& slotsToStop,
                                  std::vector<NetMeasure::SlotConnection>& connectionsToStop,
                                  std::vector<NetMeasure::SlotConnection>& connectionsToSlow) const {
  return m_measure.FindSlowConnections(m_slotLimit, m_first, m_second, m_speedLimit, slotsToStop,
                                       connectionsToStop, connectionsToSlow);
}

bool NetLimiter::CanOpenNewConnection(bool) const {
  // A speed limit of -1 means no limit; otherwise a total that just equals the limit already
  // refuses.
  const bool underSpeed = m_speedLimit == -1 || m_measure.GetTotalSpeed() < m_speedLimit;
  return underSpeed && m_measure.GetNumSlots() < m_slotLimit;
}

// Answers how many of the bytes may go now. With a limit of 1000 and a total speed of 400, the
// room is 600 * 10 = 6000, so a request for 8000 gets 6000 and one for 500 gets all 500.
int NetLimiter::CanSend(int bytes) const {
  if (m_speedLimit == -1) return bytes;
  const long long total = m_measure.GetTotalSpeed();
  if (total >= m_speedLimit) return 0;
  // What may still pass over the whole measuring window.
  const long long room = (static_cast<long long>(m_speedLimit) - total) * 10;
  return bytes < room ? bytes : static_cast<int>(std::min<long long>(room, INT_MAX));
}

}  // namespace sti
