#pragma once

#include "Ant/VegasFlowControlStrategy.h"

// Vegas that also yields to other traffic (priority 0): when more than half
// a window of ACKs in a round shows a grown delay, the window is halved.
// Owned by the multi-strategy; ANT thread only.
class CNiceFlowControlStrategy : public CVegasFlowControlStrategy {
 public:
  using CVegasFlowControlStrategy::CVegasFlowControlStrategy;

  EStatus SetActive(SCommonFlowControlData& common) override;
  EStatus ackReceived(SCommonFlowControlData& common, const CAntPacketHeader& header,
                      const CAntACK& ack, int numAcked) override;
  EStatus newRound(SCommonFlowControlData& common) override;

  int getDelayedAckCount() const { return m_delayedAcks; }

 protected:
  int m_delayedAcks = 0;
};
