#include "Ant/RTTWindow.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>

template <class Seq>
void CRTTWindow<Seq>::markPacket(Seq seq) {
  if (m_marked.size() >= kMaxMarks) m_marked.pop_front();
  m_marked.emplace_back();
  m_marked.back().seq = seq;
  m_marked.back().timer.mark();
}

template <class Seq>
EStatus CRTTWindow<Seq>::removePacket(Seq seq) {
  for (auto it = m_marked.begin(); it != m_marked.end(); ++it) {
    if (it->seq == seq) {
      m_marked.erase(it);
      return eSuccess;
    }
  }
  return eNotFound;
}

template <class Seq>
EStatus CRTTWindow<Seq>::markReply(Seq seq) {
  m_updateTimer.mark();
  while (!m_marked.empty() && m_marked.front().seq < seq) m_marked.pop_front();
  if (m_marked.empty() || m_marked.front().seq != seq) return eNotFound;

  const unsigned long long micros = m_marked.front().timer.time().getMicroSec();
  const int sample = static_cast<int>(std::min<unsigned long long>(micros, INT_MAX));
  m_marked.pop_front();
  m_lastRTT = sample;
  if (m_sampleCount == 0) {
    m_rtt = sample;
    m_rttVar = std::max(sample >> 2, 50);
    m_minRTT = sample;
    m_maxRTT = sample;
  } else {
    // 64-bit intermediates: the estimates are 32-bit, their weighted sums
    // are not.
    const std::int64_t deviation = std::llabs(std::int64_t(sample) - m_rtt);
    m_rtt = static_cast<int>((7 * std::int64_t(m_rtt) + sample) / 8);
    // A sample below the mean that deviates more than usual moves the
    // variation only slowly: a sudden short round trip is no reason to
    // shrink the retransmission time-out.
    if (sample < m_rtt && deviation > m_rttVar)
      m_rttVar = static_cast<int>((31 * std::int64_t(m_rttVar) + deviation) / 32);
    else
      m_rttVar = static_cast<int>((3 * std::int64_t(m_rttVar) + deviation) / 4);
    m_minRTT = std::min(m_minRTT, sample);
    m_maxRTT = std::max(m_maxRTT, sample);
  }
  ++m_sampleCount;
  return eSuccess;
}

template class CRTTWindow<TAntSeqNo>;
template class CRTTWindow<TAntAckSeqNo>;
