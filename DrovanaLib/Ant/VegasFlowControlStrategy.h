#pragma once

#include "Ant/NewRenoFlowControlStrategy.h"

// NewReno with a once-per-round delay-based adjustment in the manner of TCP
// Vegas (priority 1): the doubled difference between the expected and the
// actual window keeps the window between alpha and beta packets of queue,
// and slow start ends for good once the difference exceeds gamma. Owned by
// the multi-strategy; ANT thread only.
class CVegasFlowControlStrategy : public CNewRenoFlowControlStrategy {
 public:
  using CNewRenoFlowControlStrategy::CNewRenoFlowControlStrategy;

  EStatus Init() override;
  EStatus SetActive(SCommonFlowControlData& common) override;
  EStatus newRound(SCommonFlowControlData& common) override;

  int getAlpha() const { return m_alpha; }
  int getBeta() const { return m_beta; }
  int getGamma() const { return m_gamma; }
  void setThresholds(int alpha, int beta, int gamma) {
    m_alpha = alpha;
    m_beta = beta;
    m_gamma = gamma;
  }

 protected:
  int m_alpha = 1;
  int m_beta = 3;
  int m_gamma = 2;
  TAntSeqNo m_roundStart;
  TAntSeqNo m_roundEnd;
  int m_windowAtRoundStart = 0;
};
