#pragma once

#include <cstdint>

#include "Ant/AntFlowControlStrategy.h"
#include "Ant/RTTWindow.h"
#include "sti/Time.h"

// A single-class flow-control strategy with its own round-trip bookkeeping
// and one Vegas controller, an alternative to the multi-strategy that the
// engine does not select. Owned by a protocol engine; ANT thread only.
class CAntDefaultFlowControl : public IAntFlowControlStrategy {
 public:
  explicit CAntDefaultFlowControl(IAntFlowControlHost& engine);

  EStatus Init() override;
  EStatus ackReceived(const CAntPacketHeader& header, const CAntACK& ack, int numAcked) override;
  EStatus sackReceived(TAntSeqNo seq) override { return eSuccess; }
  EStatus ack2Received(const CAntPacketHeader& header, const CAntACK2& ack2) override;
  EStatus nakReceived(const CAntPacketHeader& header, const CAntNAK& nak) override;
  EStatus packetLoss(TAntSeqNo first, TAntSeqNo last) override { return eSuccess; }
  EStatus expTimeout() override;
  EStatus dataReceived(const CAntPacketHeader& header, unsigned long size, bool& ackNow,
                       bool gap) override;
  EStatus sendData(bool retransmission, TAntSeqNo seq, bool& immediateAck) override;
  EStatus sendAck(TAntSeqNo seq, TAntAckSeqNo ackSeq, bool force, bool& askAck2) override;
  // The RTO, kept within 5 .. 200 ms.
  sti::TimeDiff calcAckInterval() override;
  sti::TimeDiff getRTO() override { return m_rto; }
  EStatus getRTT(int& rtt, int& rttVar, int& minRTT, int& maxRTT) override;

  void updateRTO();
  // One Vegas adjustment of the window from the current estimates.
  void doVegasFlowControl();
  // cwnd * RTT - (in flight + 1) * minimum RTT.
  std::int64_t calcVegasBaseRTT() const;

  bool isSlowStart() const { return m_slowStart; }
  int getAckedInRound() const { return m_ackedInRound; }
  int getMinRTT() const { return m_minRTT; }
  int getMaxRTT() const { return m_maxRTT; }
  int getSmoothedRTT() const { return m_smoothedRTT; }
  int getAlpha() const { return m_alpha; }
  int getBeta() const { return m_beta; }
  int getGamma() const { return m_gamma; }

 protected:
  // Pieces of ackReceived that a subclass composes with its own steps.
  void takeAckSample(const CAntPacketHeader& header, const CAntACK& ack);
  bool isRoundOver(const CAntACK& ack) const;
  void startRound();

  int m_ackedInRound = 0;
  sti::Time m_roundStartTime;
  int m_minRTT = -1;
  int m_maxRTT = 0;
  int m_lastRTT = -1;
  int m_smoothedRTT = -1;
  int m_rttVar = -1;
  int m_peerRTT = -1;
  int m_peerRTTVar = -1;
  sti::TimeDiff m_rto;
  bool m_slowStart = true;
  CRTTWindow<TAntAckSeqNo> m_ackRTTWindow;
  CRTTWindow<TAntSeqNo> m_dataRTTWindow;
  TAntSeqNo m_roundEnd;
  int m_decreaseNumerator = 1;
  int m_decreaseDenominator = 2;
  int m_increaseStep = 1;
  int m_decreaseStep = 1;
  int m_alpha = 1;
  int m_beta = 3;
  int m_gamma = 2;
  sti::Time m_lastLossReaction;
  std::int64_t m_sentSinceAckRequest = 0;
};

// The single-class strategy with priority-dependent constants: priority 0
// also halves its window when most ACKs of a round show a grown delay, and
// priorities 2 and 3 let alpha and beta follow the round trip. Owned by a
// protocol engine; ANT thread only.
class CAntNiceFlowControl : public CAntDefaultFlowControl {
 public:
  CAntNiceFlowControl(IAntFlowControlHost& engine, EAntPriority priority);

  EStatus ackReceived(const CAntPacketHeader& header, const CAntACK& ack, int numAcked) override;
  EStatus nakReceived(const CAntPacketHeader& header, const CAntNAK& nak) override;
  int calcSlowStartIncrease(int n) override;
  EStatus setPriority(EAntPriority priority) override;

  EAntPriority getPriority() const { return m_priority; }
  int getDelayedAckCount() const { return m_delayedAcks; }

 private:
  int m_delayedAcks = 0;
  int m_rttAtRoundStart;
  int m_windowAtRoundStart;
  EAntPriority m_priority = kAntDefaultPriority;
};
