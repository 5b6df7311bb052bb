#pragma once

#include <cstddef>
#include <deque>

#include "Ant/AntTypes.h"
#include "sti/Status.h"
#include "sti/Time.h"

// Round-trip sampler keyed by sequence numbers: a sender marks the number the
// answer will carry, and the answer's arrival turns the mark into a sample
// of the smoothed estimate. One per sequence space and direction of a
// connection; owned by its flow-control strategy on the ANT thread.
template <class Seq>
class CRTTWindow {
 public:
  // A peer that never answers must not make the marks grow without bound;
  // the limit is far below half of the narrower (16-bit) sequence space, so
  // circular comparisons stay meaningful over the whole queue.
  static constexpr std::size_t kMaxMarks = 4096;

  void markPacket(Seq seq);
  // 6 when no mark carries seq.
  EStatus removePacket(Seq seq);
  // Takes the sample of seq: 0 with a sample, 6 when seq was not marked.
  EStatus markReply(Seq seq);

  // Stored estimates in microseconds, -1 while there is no sample.
  int getRTT() const { return m_sampleCount ? m_rtt : -1; }
  int getRTTvar() const { return m_sampleCount ? m_rttVar : -1; }
  int getLastRTT() const { return m_sampleCount ? m_lastRTT : -1; }
  int getMinRTT() const { return m_sampleCount ? m_minRTT : -1; }
  int getMaxRTT() const { return m_sampleCount ? m_maxRTT : -1; }
  int getSampleCount() const { return m_sampleCount; }
  std::size_t getMarkCount() const { return m_marked.size(); }
  // Time since the last markReply.
  sti::CHighResTimeDiff elapsedSinceUpdate() const { return m_updateTimer.time(); }

 private:
  struct RTTInfo {
    Seq seq;
    sti::CHighResTimer timer;
  };

  std::deque<RTTInfo> m_marked;
  int m_rtt = -1;
  int m_rttVar = -1;
  int m_minRTT = -1;
  int m_maxRTT = 0;
  int m_lastRTT = -1;
  int m_sampleCount = 0;
  sti::CHighResTimer m_updateTimer;
};

extern template class CRTTWindow<TAntSeqNo>;
extern template class CRTTWindow<TAntAckSeqNo>;
