#pragma once

#include "Ant/MiniFlowControlStrategy.h"

// Loss-driven congestion window in the manner of TCP NewReno (priority 3),
// and the base of the delay-based family: one packet per ACK in slow start,
// one per round in congestion avoidance, the window cut to what is in flight
// at a loss report and to 1 at a retransmission time-out. Every data packet
// asks for an immediate ACK and every ACK for an ACK2. Owned by the
// multi-strategy; ANT thread only.
class CNewRenoFlowControlStrategy : public IMiniFlowControlStrategy {
 public:
  using IMiniFlowControlStrategy::IMiniFlowControlStrategy;

  EStatus Init() override;
  EStatus SetActive(SCommonFlowControlData& common) override;
  EStatus ackReceived(SCommonFlowControlData& common, const CAntPacketHeader& header,
                      const CAntACK& ack, int numAcked) override;
  EStatus newRound(SCommonFlowControlData& common) override;
  EStatus ack2Received(SCommonFlowControlData& common, const CAntPacketHeader& header,
                       const CAntACK2& ack2) override;
  EStatus nakReceived(SCommonFlowControlData& common, const CAntPacketHeader& header,
                      const CAntNAK& nak) override;
  EStatus packetLoss(SCommonFlowControlData& common, TAntSeqNo first, TAntSeqNo last) override;
  EStatus expTimeout(SCommonFlowControlData& common) override;
  EStatus dataReceived(SCommonFlowControlData& common, const CAntPacketHeader& header,
                       unsigned long size, bool& ackNow, bool gap) override;
  EStatus badDataReceived(SCommonFlowControlData& common, const CAntPacketHeader& header,
                          unsigned long size, IAntFlowControlStrategy::Reason reason) override;
  EStatus sendData(SCommonFlowControlData& common, bool retransmission, TAntSeqNo seq,
                   bool& immediateAck) override;
  EStatus sendAck(SCommonFlowControlData& common, TAntSeqNo seq, TAntAckSeqNo ackSeq, bool force,
                  bool& askAck2) override;
  sti::TimeDiff calcAckInterval(SCommonFlowControlData& common) override;

  bool isInRecovery() const { return m_inRecovery; }
  TAntSeqNo getRecoveryPoint() const { return m_recoveryPoint; }

 protected:
  bool m_inRecovery = false;
  TAntSeqNo m_recoveryPoint;  // largest sent when the recovery began
};
