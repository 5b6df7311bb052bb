/*
 * Adjusts a connection's congestion window with the delay-based Vegas scheme, one round at a time,
 * and keeps the round-trip estimates and time-out this depends on. sendData marks packets that ask
 * for an immediate ACK, the matching ACK supplies a sample, and updateRTO turns samples into
 * estimates. When an ACK closes a round, doVegasFlowControl weighs the estimated queue against
 * alpha, beta or gamma, while NAKs and time-outs cut the window directly. The derived strategy
 * recombines the same steps with constants chosen by priority. Init comes first, because it gives
 * the time-out and the clocks their starting values.
 */
#include "Ant/AntDefaultFlowControl.h"

#include <algorithm>

#include "Ant/AntPacketHeader.h"
#include "Ant/AntPackets.h"

namespace {
constexpr int kDefaultRTT = 200000;  // microseconds, before any estimate

// The smaller of two estimates where -1 means none.
int minKnown(int a, int b) {
  if (a == -1) return b;
  if (b == -1) return a;
  return std::min(a, b);
}
}  // namespace

CAntDefaultFlowControl::CAntDefaultFlowControl(IAntFlowControlHost& engine)
    : IAntFlowControlStrategy(engine) {}

EStatus CAntDefaultFlowControl::Init() {
  m_ackedInRound = 0;
  m_slowStart = true;
  m_roundStartTime = sti::Time::GetCurrentTime();
  m_lastLossReaction = m_roundStartTime;
  updateRTO();
  return eSuccess;
}

// Sources are tried in order of preference: data round trips, then ACK-to-ACK2 round trips, then
// the peer's reported values, then the default.
void CAntDefaultFlowControl::updateRTO() {
  m_lastRTT = m_dataRTTWindow.getLastRTT();
  if (m_dataRTTWindow.getSampleCount() > 0) {
    m_smoothedRTT = m_dataRTTWindow.getRTT();
    m_rttVar = m_dataRTTWindow.getRTTvar();
  } else if (m_ackRTTWindow.getSampleCount() > 0) {
    m_smoothedRTT = m_ackRTTWindow.getRTT();
    m_rttVar = m_ackRTTWindow.getRTTvar();
  } else if (m_peerRTT != -1) {
    m_smoothedRTT = m_peerRTT;
    m_rttVar = m_peerRTTVar;
  } else {
    m_smoothedRTT = kDefaultRTT;
    m_rttVar = kDefaultRTT;
  }
  // Microseconds become milliseconds here, in 64 bits so that four variations cannot overflow. The
  // defaults give (200000 + 4 * 200000) / 1000 = 1000 ms.
  std::int64_t rto = (std::int64_t(m_smoothedRTT) + 4 * std::int64_t(m_rttVar)) / 1000;
  rto = std::max<std::int64_t>(50, std::min<std::int64_t>(rto, INT32_MAX));
  m_rto = sti::TimeDiff(static_cast<int>(rto), sti::MILLISECONDS);
  m_minRTT = minKnown(m_minRTT, minKnown(m_dataRTTWindow.getMinRTT(), m_ackRTTWindow.getMinRTT()));
  m_maxRTT = std::max({m_maxRTT, m_dataRTTWindow.getMaxRTT(), m_ackRTTWindow.getMaxRTT()});
}

void CAntDefaultFlowControl::takeAckSample(const CAntPacketHeader& header, const CAntACK& ack) {
  m_peerRTT = static_cast<int>(ack.rtt);
  m_peerRTTVar = static_cast<int>(ack.rttVar);
  if (header.isImmediateAck() && !header.isRetransmit()) m_dataRTTWindow.markReply(ack.seqNum);
  updateRTO();
}

// The time limit lets a round end even if no ACK passes m_roundEnd, but it is only tested when an
// ACK arrives.
bool CAntDefaultFlowControl::isRoundOver(const CAntACK& ack) const {
  const sti::TimeDiff sinceStart(sti::Time::GetCurrentTime(), m_roundStartTime);
  return sinceStart > m_rto || ack.seqNum > m_roundEnd;
}

void CAntDefaultFlowControl::startRound() {
  m_roundStartTime = sti::Time::GetCurrentTime();
  // If 100 is the largest number sent, m_roundEnd is 101. sendData asks for an immediate ACK on
  // packet 101, and an ACK numbered 102 then closes the round.
  m_roundEnd = getLargestSeqSent() + 1u;
}

EStatus CAntDefaultFlowControl::ackReceived(const CAntPacketHeader& header, const CAntACK& ack,
                                            int numAcked) {
  takeAckSample(header, ack);
  m_ackedInRound += numAcked;
  if (isRoundOver(ack)) {
    // The peer's figures never set m_minRTT, so it can still be unknown here. The round then
    // restarts without an adjustment and m_ackedInRound carries over.
    if (m_minRTT != -1) {
      doVegasFlowControl();
      m_ackedInRound = 0;
    }
    startRound();
  }
  return eSuccess;
}

std::int64_t CAntDefaultFlowControl::calcVegasBaseRTT() const {
  return std::int64_t(getCWnd()) * m_smoothedRTT -
         (std::int64_t(getNumInFlight()) + 1) * m_minRTT;
}

void CAntDefaultFlowControl::doVegasFlowControl() {
  // Compared as unsigned: a negative difference counts as very large.
  const std::uint64_t difference = static_cast<std::uint64_t>(calcVegasBaseRTT());
  auto below = [&](int factor) {
    return difference < static_cast<std::uint64_t>(std::int64_t(factor) * m_smoothedRTT);
  };
  if (m_slowStart) {
    if (below(m_gamma))
      incCWnd(calcSlowStartIncrease(m_ackedInRound));
    else
      m_slowStart = false;
  } else if (below(m_alpha)) {
    incCWnd(m_increaseStep);
  } else if (difference > static_cast<std::uint64_t>(std::int64_t(m_beta) * m_smoothedRTT)) {
    decCWnd(m_decreaseStep);
  }
}

EStatus CAntDefaultFlowControl::ack2Received(const CAntPacketHeader& header,
                                             const CAntACK2& ack2) {
  // Completes the measurement sendAck began, which gives a side that sends no data an RTT of its
  // own.
  m_ackRTTWindow.markReply(header.getAckSeqNum());
  m_peerRTT = static_cast<int>(ack2.rtt);
  m_peerRTTVar = static_cast<int>(ack2.rttVar);
  updateRTO();
  return eSuccess;
}

EStatus CAntDefaultFlowControl::nakReceived(const CAntPacketHeader& header, const CAntNAK& nak) {
  m_slowStart = false;
  const sti::Time now = sti::Time::GetCurrentTime();
  // Moving the round start to now means a burst of NAKs within one time-out cuts the window once.
  if (sti::TimeDiff(now, m_roundStartTime) > m_rto) {
    scaleCWnd(float(m_decreaseNumerator) / float(m_decreaseDenominator));
    m_ackedInRound = 0;
    m_roundStartTime = now;
  }
  return eSuccess;
}

EStatus CAntDefaultFlowControl::expTimeout() {
  setCWnd(1);
  m_roundStartTime = sti::Time::GetCurrentTime();
  m_ackedInRound = 0;
  return eSuccess;
}

EStatus CAntDefaultFlowControl::dataReceived(const CAntPacketHeader& header, unsigned long size,
                                             bool& ackNow, bool gap) {
  ackNow = header.isImmediateAck();
  return eSuccess;
}

EStatus CAntDefaultFlowControl::sendData(bool retransmission, TAntSeqNo seq, bool& immediateAck) {
  immediateAck = false;
  // With a window of 10, the request falls due once the counter reaches 6, since 10 < 12.
  // Retransmissions raise the counter but never carry the request.
  if (!retransmission &&
      (getCWnd() < 2 * m_sentSinceAckRequest || seq == m_roundEnd || m_slowStart)) {
    immediateAck = true;
    m_sentSinceAckRequest = 0;
    // Marked under seq + 1 because takeAckSample looks the sample up by the ACK's own number,
    // which is one past the packet.
    m_dataRTTWindow.markPacket(seq + 1u);
  }
  ++m_sentSinceAckRequest;
  return eSuccess;
}

EStatus CAntDefaultFlowControl::sendAck(TAntSeqNo seq, TAntAckSeqNo ackSeq, bool force,
                                        bool& askAck2) {
  askAck2 = !force;
  if (askAck2) m_ackRTTWindow.markPacket(ackSeq);
  return eSuccess;
}

sti::TimeDiff CAntDefaultFlowControl::calcAckInterval() {
  const int ms = std::max(5, std::min(200, m_rto.Get()));
  return sti::TimeDiff(ms, sti::MILLISECONDS);
}

EStatus CAntDefaultFlowControl::getRTT(int& rtt, int& rttVar, int& minRTT, int& maxRTT) {
  rtt = m_smoothedRTT;
  rttVar = m_rttVar;
  minRTT = m_minRTT;
  maxRTT = m_maxRTT;
  return eSuccess;
}

// The base members are already initialised here, so the RTT snapshot starts at -1. An invalid
// priority leaves the base constants and the default priority in place.
CAntNiceFlowControl::CAntNiceFlowControl(IAntFlowControlHost& engine, EAntPriority priority)
    : CAntDefaultFlowControl(engine),
      m_rttAtRoundStart(m_smoothedRTT),
      m_windowAtRoundStart(getCWnd()) {
  setPriority(priority);
}

EStatus CAntNiceFlowControl::setPriority(EAntPriority priority) {
  if (!isValidAntPriority(priority)) return eInvalidParam;
  m_priority = priority;
  if (priority == eAntPriorityNewReno) {
    m_decreaseNumerator = 3;
    m_decreaseDenominator = 4;
    m_increaseStep = 2;
    m_decreaseStep = 1;
    // Equal thresholds leave almost no band in which the window rests: it grows below an estimated
    // queue of 400 packets and shrinks above it.
    m_alpha = 400;
    m_beta = 400;
    m_gamma = 300;
  } else {
    m_decreaseNumerator = 1;
    m_decreaseDenominator = 2;
    m_increaseStep = 1;
    m_decreaseStep = 1;
    m_alpha = 1;
    m_beta = 3;
    m_gamma = 2;
  }
  return eSuccess;
}

int CAntNiceFlowControl::calcSlowStartIncrease(int n) {
  return m_priority == eAntPriorityNewReno ? n + n / 2 : n;
}

EStatus CAntNiceFlowControl::ackReceived(const CAntPacketHeader& header, const CAntACK& ack,
                                         int numAcked) {
  takeAckSample(header, ack);
  // An ACK counts as delayed when the last RTT lies more than 30% of the way from minimum to
  // maximum. For 100000 and 200000 the limit is 130000. Counting precedes the round test so that
  // the closing ACK is included.
  if (m_priority == eAntPriorityNice &&
      (7 * std::int64_t(m_minRTT) + 3 * std::int64_t(m_maxRTT)) / 10 < m_lastRTT)
    ++m_delayedAcks;
  m_ackedInRound += numAcked;
  if (!isRoundOver(ack)) return eSuccess;

  if (m_minRTT != -1) {
    const int cwnd = getCWnd();
    // More than nine tenths of a window must be delayed: for a window of 20, 18 ACKs are not
    // enough and 19 are. The cut replaces the Vegas step for this round.
    if (m_priority == eAntPriorityNice &&
        std::int64_t(m_delayedAcks) * 10 > std::int64_t(cwnd) * 9) {
      scaleCWnd(float(m_decreaseNumerator) / float(m_decreaseDenominator));
    } else {
      if (m_priority == eAntPriorityVegasA || m_priority == eAntPriorityNewReno) {
        if (m_smoothedRTT > m_rttAtRoundStart) {
          // The delay grew without a larger window: other traffic queues up,
          // so tolerate a longer queue of our own.
          if (cwnd <= m_windowAtRoundStart) {
            ++m_alpha;
            ++m_beta;
          }
        } else if (m_alpha > 1) {
          // Alpha and beta move together, so their distance stays as set, and alpha never drops
          // below 1.
          --m_alpha;
          --m_beta;
        }
      }
      doVegasFlowControl();
    }
    m_delayedAcks = 0;
    // Taken after the adjustment, so the next round compares against the window it really started
    // with.
    m_rttAtRoundStart = m_smoothedRTT;
    m_windowAtRoundStart = getCWnd();
    m_ackedInRound = 0;
  }
  startRound();
  return eSuccess;
}

EStatus CAntNiceFlowControl::nakReceived(const CAntPacketHeader& header, const CAntNAK& nak) {
  const sti::Time now = sti::Time::GetCurrentTime();
  // At most one reaction per time-out; an ignored NAK does not end slow start either. The base
  // method still applies its own test against the round start before cutting.
  if (!(sti::TimeDiff(now, m_lastLossReaction) > m_rto)) return eSuccess;
  if (m_priority != eAntPriorityNewReno) {
    m_alpha = 1;
    m_beta = 3;
  }
  m_lastLossReaction = now;
  return CAntDefaultFlowControl::nakReceived(header, nak);
}
