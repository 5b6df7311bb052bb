#pragma once

#include <array>
#include <memory>

#include "Ant/AntFlowControlStrategy.h"
#include "Ant/MiniFlowControlStrategy.h"

// The flow-control strategy every established connection uses: keeps the
// round-trip bookkeeping shared by the four congestion algorithms (Nice,
// Vegas, VegasA, NewReno, indexed by priority) and forwards each event to the
// one the connection's priority selects. Owned by the protocol engine; used
// only on the ANT thread.
class CAntMultiFlowControlStrategy : public IAntFlowControlStrategy {
 public:
  static constexpr int kStrategyCount = 4;

  CAntMultiFlowControlStrategy(IAntFlowControlHost& engine, EAntPriority priority);
  ~CAntMultiFlowControlStrategy() override;

  // 10 when the priority given at construction is outside 0..3.
  EStatus Init() override;
  EStatus ackReceived(const CAntPacketHeader& header, const CAntACK& ack, int numAcked) override;
  EStatus sackReceived(TAntSeqNo seq) override;
  EStatus ack2Received(const CAntPacketHeader& header, const CAntACK2& ack2) override;
  EStatus nakReceived(const CAntPacketHeader& header, const CAntNAK& nak) override;
  EStatus packetLoss(TAntSeqNo first, TAntSeqNo last) override;
  EStatus expTimeout() override;
  EStatus dataReceived(const CAntPacketHeader& header, unsigned long size, bool& ackNow,
                       bool gap) override;
  EStatus badDataReceived(const CAntPacketHeader& header, unsigned long size,
                          Reason reason) override;
  EStatus sendData(bool retransmission, TAntSeqNo seq, bool& immediateAck) override;
  EStatus sendAck(TAntSeqNo seq, TAntAckSeqNo ackSeq, bool force, bool& askAck2) override;
  sti::TimeDiff calcAckInterval() override;
  // Switches the active algorithm without touching the window; 10 for a
  // priority outside 0..3 (nothing changes then).
  EStatus setPriority(EAntPriority priority) override;
  sti::TimeDiff getRTO() override { return m_common.rto; }
  EStatus getRTT(int& rtt, int& rttVar, int& minRTT, int& maxRTT) override;

  // Recomputes the smoothed RTT, its variation and the RTO from the freshest
  // source of samples.
  void UpdateRTO();

  EAntPriority getPriority() const { return m_priority; }
  const SCommonFlowControlData& getCommonData() const { return m_common; }
  SCommonFlowControlData& getCommonData() { return m_common; }
  IMiniFlowControlStrategy* getStrategy(int index) const;
  IMiniFlowControlStrategy* getActiveStrategy() const { return getStrategy(m_priority); }

 private:
  void updatePeerRTT(int rtt, int rttVar);
  // Moves the minimum round trip's look-back on by one round.
  void startMinRTTRound();

  SCommonFlowControlData m_common;
  EAntPriority m_priority;
  std::array<std::unique_ptr<IMiniFlowControlStrategy>, kStrategyCount> m_strategies;
};
