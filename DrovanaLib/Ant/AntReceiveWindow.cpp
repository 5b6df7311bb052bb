/*
 * Keeps arriving packets in a deque whose slot i stands for sequence number m_firstSeq + i; a slot
 * without a buffer is a gap. Delivery takes filled slots off the front. Loss reporting has two
 * steps: getLossList collects the gaps that are due, and notifyNAKsent restarts their timers from
 * the same list.
 */
#include "Ant/AntReceiveWindow.h"

#include "Ant/AntNAK.h"
#include "Ant/AntPacketHeader.h"
#include "Ant/PacketPool.h"

CAntReceiveWindow::CAntReceiveWindow(TAntSeqNo initialSeqNum, int maxWindowSize,
                                     TAntPacketAllocator* pool)
    : m_firstSeq(initialSeqNum),
      m_lastSeq(initialSeqNum),
      m_nextExpected(initialSeqNum),
      m_maxWindowSize(maxWindowSize < 1 ? 1 : maxWindowSize),
      m_pool(pool ? pool : CPacketPool::instance()) {}

CAntReceiveWindow::~CAntReceiveWindow() {
  for (auto& slot : m_slots) {
    if (slot.buffer) m_pool->Free(slot.buffer);
    slot.buffer = nullptr;
  }
}

// A new slot's timer starts here, so a gap's age counts from the moment a later packet revealed
// it.
void CAntReceiveWindow::growTo(unsigned int slots) {
  while (m_slots.size() < slots) {
    m_slots.emplace_back();
    m_slots.back().reportTimer.mark();
  }
}

bool CAntReceiveWindow::checkForLoss(TAntSeqNo seq) const { return seq > m_nextExpected; }

void CAntReceiveWindow::updateNextExpectedSeqNum(TAntSeqNo seq) {
  if (seq < m_nextExpected) return;
  const unsigned int index = (seq - m_firstSeq).get();
  if (index >= static_cast<unsigned int>(m_maxWindowSize)) return;
  m_lastSeq = seq;
  m_nextExpected = seq + 1u;
  growTo(index + 1);
}

int CAntReceiveWindow::addPacket(const CAntPacketHeader& header, TAntPacket* buffer) {
  const TAntSeqNo seq = header.getSeqNum();
  // The index is the forward distance from first: a packet before first
  // gives a huge index and is refused like one beyond the window.
  const unsigned int index = (seq - m_firstSeq).get();
  if (!buffer || index >= static_cast<unsigned int>(m_maxWindowSize)) return eFail;
  if (index >= m_slots.size()) {
    growTo(index + 1);
    m_lastSeq = seq;
  }
  if (!(seq < m_nextExpected)) m_nextExpected = seq + 1u;
  CRcvPacketHolder& slot = m_slots[index];
  // A duplicate leaves the first buffer in place and takes no reference, yet still returns
  // eSuccess.
  if (!slot.buffer) {
    slot.buffer = buffer;
    m_pool->IncRefCount(buffer);
  }
  return eSuccess;
}

TAntPacket* CAntReceiveWindow::getFirst() {
  if (m_slots.empty() || !m_slots.front().buffer) return nullptr;
  TAntPacket* buffer = m_slots.front().buffer;
  // No Free here: the window's reference passes to the caller with the pointer.
  m_slots.pop_front();
  ++m_firstSeq;
  return buffer;
}

EStatus CAntReceiveWindow::getLossList(CAntNAK& nak, sti::TimeDiff interval) {
  TAntSeqNo seq = m_firstSeq;
  for (auto& slot : m_slots) {
    // reportCount starts at 2: with an interval of 10 a gap is first listed once more than 20 ms
    // have passed, and after one sent report once more than 30 ms have passed since then.
    if (!slot.buffer) {
      const long long elapsedMs =
          static_cast<long long>(slot.reportTimer.time().getMicroSec() / 1000);
      // Each re-report waits one interval longer than the previous one.
      if (elapsedMs > static_cast<long long>(slot.reportCount) * interval.Get()) {
        EStatus status = nak.append(seq);
        // A failed append ends the walk early; no timer is touched here, so the gaps not listed
        // stay due for the next call.
        if (status != eSuccess) return status;
      }
    }
    ++seq;
  }
  return eSuccess;
}

void CAntReceiveWindow::notifyNAKsent(const CAntNAK& nak) {
  nak.rewind();
  TAntSeqNo first, last;
  while (!nak.endOfList()) {
    if (nak.retrieve(first, last) != eSuccess) break;
    const unsigned int length = (last - first).get();
    TAntSeqNo seq = m_firstSeq;
    for (auto& slot : m_slots) {
      if ((seq - first).get() < length) {
        slot.reportTimer.mark();
        ++slot.reportCount;
      }
      ++seq;
    }
  }
}

bool CAntReceiveWindow::hasLostPacket() const {
  return !m_slots.empty() && !m_slots.front().buffer;
}
