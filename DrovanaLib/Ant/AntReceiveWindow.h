#pragma once

#include <deque>

#include "Ant/AntBuffer.h"
#include "Ant/AntTypes.h"
#include "sti/Status.h"
#include "sti/Time.h"

class CAntNAK;
class CAntPacketHeader;

// One slot of the receive window: the packet once it has arrived, and when
// and how often its absence was reported.
struct CRcvPacketHolder {
  TAntPacket* buffer = nullptr;
  sti::CHighResTimer reportTimer;
  int reportCount = 2;
};

// Reorders arriving data packets, hands them to the application strictly in
// sequence, and keeps per-gap report timers from which loss reports are
// built. Owned by a connection's protocol engine and used only on the ANT
// thread.
class CAntReceiveWindow {
 public:
  // pool: where buffers go back to; null means the process's packet pool.
  CAntReceiveWindow(TAntSeqNo initialSeqNum, int maxWindowSize,
                    TAntPacketAllocator* pool = nullptr);
  ~CAntReceiveWindow();
  CAntReceiveWindow(const CAntReceiveWindow&) = delete;
  CAntReceiveWindow& operator=(const CAntReceiveWindow&) = delete;

  // True when packets between the next expected number and seq are missing.
  bool checkForLoss(TAntSeqNo seq) const;
  void updateNextExpectedSeqNum(TAntSeqNo seq);
  // Stores a packet of the window (taking its own reference to the buffer):
  // 0, or 1 when seq lies outside first .. first + maximum - 1.
  int addPacket(const CAntPacketHeader& header, TAntPacket* buffer);
  // The packet at the front when it has arrived (the caller then owns that
  // reference), else null.
  TAntPacket* getFirst();
  // Appends every missing packet due for a (re)report; 27 when the NAK is
  // full.
  EStatus getLossList(CAntNAK& nak, sti::TimeDiff interval);
  void notifyNAKsent(const CAntNAK& nak);
  // True when the next packet to deliver is missing.
  bool hasLostPacket() const;

  TAntSeqNo getFirstSeqNum() const { return m_firstSeq; }
  TAntSeqNo getLastSeqNum() const { return m_lastSeq; }
  TAntSeqNo getNextExpectedSeqNum() const { return m_nextExpected; }
  int getMaxWindowSize() const { return m_maxWindowSize; }
  void setMaxWindowSize(int n) { m_maxWindowSize = n < 1 ? 1 : n; }
  int getSlotCount() const { return static_cast<int>(m_slots.size()); }

 private:
  void growTo(unsigned int slots);

  TAntSeqNo m_firstSeq;
  TAntSeqNo m_lastSeq;
  TAntSeqNo m_nextExpected;
  std::deque<CRcvPacketHolder> m_slots;
  int m_maxWindowSize;
  TAntPacketAllocator* m_pool;
};
