/*
 * Estimates once per round how many of its own packets are queued, then uses that backlog to pace
 * growth and to choose the threshold after a loss.
 */
#include "Ant/VenoFlowControlStrategy.h"

#include <cstdint>

EStatus CVenoFlowControlStrategy::Init() { return CNewRenoFlowControlStrategy::Init(); }

EStatus CVenoFlowControlStrategy::SetActive(SCommonFlowControlData& common) {
  EStatus status = CNewRenoFlowControlStrategy::SetActive(common);
  if (status != eSuccess) return status;
  m_windowAtRoundStart = getCWnd();
  m_roundStart = getSndUna();
  m_roundEnd = getLargestSeqSent() + 1u;
  m_backlog = 0;
  return eSuccess;
}

EStatus CVenoFlowControlStrategy::newRound(SCommonFlowControlData& common) {
  // Taken before the bounds move, so it spans the round as it was last set.
  const std::int64_t sent = (m_roundEnd - m_roundStart).get();
  m_roundStart = m_roundEnd;
  m_windowAtRoundStart = getCWnd();
  m_roundEnd = getLargestSeqSent() + 1u;
  if (common.smoothedRTT > 0)
    m_backlog = static_cast<int>(2 * sent - (2 * sent * common.minRTT) / common.smoothedRTT);
  // Sent 20, minimum 80 and smoothed 100 give 40 - 32 = 8, so the window grows in odd rounds only.
  if (m_backlog < 7 || common.roundCount % 2 != 0) incCWnd(1);
  return eSuccess;
}

EStatus CVenoFlowControlStrategy::nakReceived(SCommonFlowControlData& common,
                                              const CAntPacketHeader& header,
                                              const CAntNAK& nak) {
  if (m_inRecovery) return eSuccess;
  m_inRecovery = true;
  const int cwnd = getCWnd();
  // The backlog of the last round decides how far the threshold drops; the
  // window itself waits for the end of the recovery.
  int threshold = m_backlog > 6 ? 4 * cwnd / 5 : cwnd / 2;
  // A window of 1 halves to 0, which is raised to 1 here.
  if (threshold < 1) threshold = 1;
  common.slowStartThreshold = threshold;
  common.restartMinRTT(common.smoothedRTT);
  return eSuccess;
}
