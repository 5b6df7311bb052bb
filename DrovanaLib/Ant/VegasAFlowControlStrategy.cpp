/*
 * Adjusts the window once a round from an estimate of the packets queued on the path, and shifts
 * the band from m_alpha to m_beta that the estimate is held against. Each newRound saves the round
 * trip and packet count the next one compares with; SetActive seeds both.
 */
#include "Ant/VegasAFlowControlStrategy.h"

#include <algorithm>
#include <cstdint>

namespace {
// Division rounding toward minus infinity.
std::int64_t floorDiv2(std::int64_t value) { return value >= 0 ? value / 2 : -((-value + 1) / 2); }
}  // namespace

EStatus CVegasAFlowControlStrategy::SetActive(SCommonFlowControlData& common) {
  EStatus status = CVegasFlowControlStrategy::SetActive(common);
  if (status != eSuccess) return status;
  m_rttAtRoundStart = common.smoothedRTT;
  m_previousCount = getCWnd();
  return eSuccess;
}

EStatus CVegasAFlowControlStrategy::newRound(SCommonFlowControlData& common) {
  // The packets sent in the round before the one that just ended are the
  // ones acknowledged during it.
  const std::int64_t count = (m_roundEnd - m_roundStart).get();
  const std::int64_t previousCount = m_previousCount;
  const std::int64_t window = m_windowAtRoundStart;
  const std::int64_t rttBefore = m_rttAtRoundStart;

  // The old values are in locals by now. With a range of 100 to 120 and 139 the largest sent,
  // count is 20 and the next range runs from 120 to 140.
  m_roundStart = m_roundEnd;
  m_windowAtRoundStart = getCWnd();
  m_roundEnd = getLargestSeqSent() + 1u;
  m_rttAtRoundStart = common.smoothedRTT;
  m_previousCount = static_cast<int>(count);
  const std::int64_t rtt = common.smoothedRTT;
  // No estimate yet: leaving only here keeps the saved round state moving on, and the division
  // below never sees zero.
  if (rtt <= 0) return eSuccess;

  const std::int64_t actual2 = (2 * count * common.minRTT) / rtt;
  // Doubled to keep half packets: a count of 20, a minimum of 40000 and a round trip of 50000 give
  // 32 and 8, so 4 packets queued.
  const std::int64_t diff2 = 2 * count - actual2;
  if (getCWnd() < common.slowStartThreshold) {
    if (diff2 > 2 * m_gamma) {
      common.slowStart = false;
      common.slowStartThreshold = 1;
      setCWnd(static_cast<int>(std::min<std::int64_t>(getCWnd(), floorDiv2(actual2) + 1)));
    }
    return eSuccess;
  }

  // Throughput of the round against the one before: W / R0 against X / R.
  const bool up = rttBefore * window > rtt * previousCount;
  const bool down = rttBefore * window < rtt * previousCount;
  if (diff2 > 2 * m_alpha && diff2 < 2 * m_beta) {
    if (up) {
      incCWnd(1);
      ++m_alpha;
      ++m_beta;
    }
  } else if (diff2 < 2 * m_alpha) {
    if (m_alpha > 1) {
      if (up) {
        incCWnd(1);
      } else if (down) {
        decCWnd(1);
        --m_alpha;
        --m_beta;
      }
    } else {
      incCWnd(1);
    }
  } else {
    if (m_alpha > 1) {
      // Both bounds move together, so the band keeps its width.
      --m_alpha;
      --m_beta;
    }
    decCWnd(1);
  }
  return eSuccess;
}
