#pragma once

#include "Ant/VegasFlowControlStrategy.h"

// Vegas whose thresholds adapt to measured throughput (priority 2, the
// default): alpha and beta move up together while the throughput grows and
// down when it falls. Owned by the multi-strategy; ANT thread only.
class CVegasAFlowControlStrategy : public CVegasFlowControlStrategy {
 public:
  using CVegasFlowControlStrategy::CVegasFlowControlStrategy;

  EStatus SetActive(SCommonFlowControlData& common) override;
  EStatus newRound(SCommonFlowControlData& common) override;

 protected:
  int m_rttAtRoundStart = 0;
  int m_previousCount = 0;  // packets counted by the previous round
};
