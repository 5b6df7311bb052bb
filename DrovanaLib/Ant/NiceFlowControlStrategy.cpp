/*
 * Counts the ACKs of a round that came back late and settles the count at the round's end: either
 * the window is halved or Vegas makes its own adjustment, not both.
 */
#include "Ant/NiceFlowControlStrategy.h"

EStatus CNiceFlowControlStrategy::SetActive(SCommonFlowControlData& common) {
  m_delayedAcks = 0;
  return CVegasFlowControlStrategy::SetActive(common);
}

EStatus CNiceFlowControlStrategy::ackReceived(SCommonFlowControlData& common,
                                              const CAntPacketHeader& header, const CAntACK& ack,
                                              int numAcked) {
  // Delayed: the sample lies above a fifth of the way from the minimum to
  // the maximum round trip.
  const double threshold = 0.8 * double(common.minRTT) + 0.2 * double(common.maxRTT);
  // A minimum of 10000 and a maximum of 20000 put the threshold at 12000.
  if (double(common.lastRTT) > threshold) ++m_delayedAcks;
  return CNewRenoFlowControlStrategy::ackReceived(common, header, ack, numAcked);
}

EStatus CNiceFlowControlStrategy::newRound(SCommonFlowControlData& common) {
  EStatus status = eSuccess;
  // With a window of 10, 6 late ACKs halve it and 5 do not.
  if (double(m_delayedAcks) > double(getCWnd()) / 2.0)
    scaleCWnd(0.5f);
  else
    status = CVegasFlowControlStrategy::newRound(common);
  m_delayedAcks = 0;
  return status;
}
