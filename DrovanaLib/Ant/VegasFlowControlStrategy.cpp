/*
 * Adds a delay-based step of at most one packet per round to NewReno, from the window and send
 * position noted at the round's start.
 */
#include "Ant/VegasFlowControlStrategy.h"

#include <cstdint>

EStatus CVegasFlowControlStrategy::Init() {
  EStatus status = CNewRenoFlowControlStrategy::Init();
  if (status != eSuccess) return status;
  m_alpha = 1;
  m_beta = 3;
  m_gamma = 2;
  return eSuccess;
}

EStatus CVegasFlowControlStrategy::SetActive(SCommonFlowControlData& common) {
  EStatus status = CNewRenoFlowControlStrategy::SetActive(common);
  if (status != eSuccess) return status;
  m_windowAtRoundStart = getCWnd();
  m_roundStart = getSndUna();
  m_roundEnd = getLargestSeqSent() + 1u;
  return eSuccess;
}

EStatus CVegasFlowControlStrategy::newRound(SCommonFlowControlData& common) {
  // The new round begins where the last one ended, so sent spans the sequence numbers sent since
  // then.
  m_roundStart = m_roundEnd;
  m_roundEnd = getLargestSeqSent() + 1u;
  const std::int64_t sent = (m_roundEnd - m_roundStart).get();
  const int windowBefore = m_windowAtRoundStart;
  m_windowAtRoundStart = getCWnd();
  // No usable delay estimate, no delay-based step this round.
  if (common.smoothedRTT <= 0) return eSuccess;

  // Twice the Vegas difference, in 64 bits so long rounds cannot overflow.
  const std::int64_t diff2 =
      2 * std::int64_t(windowBefore) - (2 * sent * common.minRTT) / common.smoothedRTT;
  // With window and sent both 10, minimum RTT 80 and smoothed 100, diff2 is 20 - 16 = 4; past slow
  // start that lies between 2 and 6, so the window stays.
  if (getCWnd() < common.slowStartThreshold) {
    if (diff2 > 2 * m_gamma) {
      common.slowStart = false;
      common.slowStartThreshold = 1;
    }
  } else if (diff2 > 2 * m_beta) {
    decCWnd(1);
  } else if (diff2 < 2 * m_alpha) {
    incCWnd(1);
  }
  return eSuccess;
}
