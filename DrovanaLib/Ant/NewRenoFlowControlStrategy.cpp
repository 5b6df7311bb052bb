/*
 * Moves the send window on ACKs, loss reports, time-outs and round ends. A loss report opens a
 * recovery that remembers the largest number sent; ackReceived steers the window through it and
 * closes it once an ACK passes that number. Outside recovery ackReceived also chooses between slow
 * start and congestion avoidance, and newRound relies on that choice through the shared slowStart
 * flag. The remaining handlers leave the window alone.
 */
#include "Ant/NewRenoFlowControlStrategy.h"

#include <algorithm>

#include "Ant/AntPackets.h"

EStatus CNewRenoFlowControlStrategy::Init() {
  m_inRecovery = false;
  return eSuccess;
}

// m_recoveryPoint may stay stale: ackReceived reads it only while the flag is set, and nakReceived
// sets both together.
EStatus CNewRenoFlowControlStrategy::SetActive(SCommonFlowControlData& common) {
  m_inRecovery = false;
  return eSuccess;
}

EStatus CNewRenoFlowControlStrategy::ackReceived(SCommonFlowControlData& common,
                                                 const CAntPacketHeader& header,
                                                 const CAntACK& ack, int numAcked) {
  // Read before recovery changes the window: the ACK that ends a recovery is judged further down
  // by the window it found.
  const int cwnd = getCWnd();
  if (m_inRecovery) {
    if (numAcked == 0) {
      // A duplicate: one more packet has left the network.
      if (getNumInFlight() == cwnd) incCWnd(1);
    } else if (!(ack.seqNum > m_recoveryPoint)) {
      setCWnd(getNumInFlight() + 1);  // partial acknowledgement
    } else {
      // With a threshold of 10 and 4 in flight the window becomes 5; with 15 in flight it becomes
      // 10.
      setCWnd(std::min(common.slowStartThreshold, getNumInFlight() + 1));
      m_inRecovery = false;
    }
  }
  if (!m_inRecovery) {
    if (cwnd < common.slowStartThreshold) {
      common.slowStart = true;
      incCWnd(1);
    } else {
      common.slowStart = false;
    }
  }
  return eSuccess;
}

EStatus CNewRenoFlowControlStrategy::newRound(SCommonFlowControlData& common) {
  if (!common.slowStart && !m_inRecovery) incCWnd(1);
  return eSuccess;
}

EStatus CNewRenoFlowControlStrategy::ack2Received(SCommonFlowControlData& common,
                                                  const CAntPacketHeader& header,
                                                  const CAntACK2& ack2) {
  return eSuccess;
}

EStatus CNewRenoFlowControlStrategy::nakReceived(SCommonFlowControlData& common,
                                                 const CAntPacketHeader& header,
                                                 const CAntNAK& nak) {
  if (!m_inRecovery) {
    m_inRecovery = true;
    // Only the first report of a recovery sets the threshold: 20 in flight give 10, and a second
    // report with 15 in flight cuts the window to 15 but leaves the 10 standing.
    common.slowStartThreshold = std::max(getNumInFlight() / 2, 1);
    m_recoveryPoint = getLargestSeqSent();
  }
  common.slowStart = false;
  setCWnd(std::max(getNumInFlight(), 1));
  return eSuccess;
}

EStatus CNewRenoFlowControlStrategy::packetLoss(SCommonFlowControlData& common, TAntSeqNo first,
                                                TAntSeqNo last) {
  return eSuccess;
}

EStatus CNewRenoFlowControlStrategy::expTimeout(SCommonFlowControlData& common) {
  // Taken before the window drops to 1: a window of 12 leaves a threshold of 6, up to which ACKs
  // then grow it in slow start.
  common.slowStartThreshold = std::max(getCWnd() / 2, 1);
  m_inRecovery = false;
  common.slowStart = true;
  setCWnd(1);
  return eSuccess;
}

EStatus CNewRenoFlowControlStrategy::dataReceived(SCommonFlowControlData& common,
                                                  const CAntPacketHeader& header,
                                                  unsigned long size, bool& ackNow, bool gap) {
  ackNow = true;
  return eSuccess;
}

EStatus CNewRenoFlowControlStrategy::badDataReceived(SCommonFlowControlData& common,
                                                     const CAntPacketHeader& header,
                                                     unsigned long size,
                                                     IAntFlowControlStrategy::Reason reason) {
  return eSuccess;
}

EStatus CNewRenoFlowControlStrategy::sendData(SCommonFlowControlData& common, bool retransmission,
                                              TAntSeqNo seq, bool& immediateAck) {
  immediateAck = true;
  return eSuccess;
}

EStatus CNewRenoFlowControlStrategy::sendAck(SCommonFlowControlData& common, TAntSeqNo seq,
                                             TAntAckSeqNo ackSeq, bool force, bool& askAck2) {
  askAck2 = true;
  return eSuccess;
}

sti::TimeDiff CNewRenoFlowControlStrategy::calcAckInterval(SCommonFlowControlData& common) {
  return sti::TimeDiff(30000, sti::MILLISECONDS);
}
