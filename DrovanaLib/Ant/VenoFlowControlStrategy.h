#pragma once

#include "Ant/NewRenoFlowControlStrategy.h"

// NewReno that tells congestion losses from random ones by the estimated
// backlog of its own packets in the network, in the manner of TCP Veno. No
// priority selects it. Owned by a multi-strategy; ANT thread only.
class CVenoFlowControlStrategy : public CNewRenoFlowControlStrategy {
 public:
  using CNewRenoFlowControlStrategy::CNewRenoFlowControlStrategy;

  EStatus Init() override;
  EStatus SetActive(SCommonFlowControlData& common) override;
  EStatus newRound(SCommonFlowControlData& common) override;
  EStatus nakReceived(SCommonFlowControlData& common, const CAntPacketHeader& header,
                      const CAntNAK& nak) override;

  int getBacklog() const { return m_backlog; }
  void setBacklog(int backlog) { m_backlog = backlog; }

 protected:
  TAntSeqNo m_roundStart;
  TAntSeqNo m_roundEnd;
  int m_windowAtRoundStart = 0;
  int m_backlog = 0;  // twice the packets estimated queued in the network
};
