#pragma once

#include <array>

#include "Ant/AntFlowControlStrategy.h"
#include "Ant/AntTypes.h"
#include "Ant/RTTWindow.h"
#include "sti/Status.h"
#include "sti/Time.h"

// Round-trip and round state shared by the congestion algorithms of one
// connection; owned by its multi-strategy. Times are microseconds, -1 for no
// value yet.
struct SCommonFlowControlData {
  // How many rounds the minimum round trip looks back.
  static constexpr int kMinRTTRounds = 64;

  SCommonFlowControlData() { roundMinRTT.fill(-1); }

  // Makes rtt the minimum from now on, as if the rounds before had none.
  void restartMinRTT(int rtt) {
    roundMinRTT.fill(-1);
    roundMinRTT[roundMinIndex] = rtt;
    minRTT = rtt;
  }

  // The smallest round trip of the last kMinRTTRounds rounds. The
  // delay-based algorithms read the queue their packets build from how far
  // the round trip lies above it; a minimum over the whole connection would
  // keep one unusually quick round trip (a quiet moment of a loaded host)
  // as the base for good and hold the window at a few packets ever after.
  int minRTT = -1;
  int maxRTT = -1;
  int lastRTT = -1;
  int smoothedRTT = -1;
  int rttVar = -1;
  int peerRTT = -1;
  int peerRTTVar = -1;
  sti::TimeDiff rto;
  CRTTWindow<TAntAckSeqNo> ackRTTWindow;  // ACK -> ACK2
  CRTTWindow<TAntSeqNo> dataRTTWindow;    // data packet -> ACK
  TAntSeqNo roundEnd;                     // first number not yet sent when the round began
  bool slowStart = false;
  int slowStartThreshold = 0;
  sti::CHighResTimer roundTimer;
  int roundCount = 1;
  // The smallest round trip seen in each of the last rounds (-1: none), the
  // current round's at roundMinIndex.
  std::array<int, kMinRTTRounds> roundMinRTT;
  int roundMinIndex = 0;
};

// One congestion algorithm of the family the multi-strategy switches between
// by priority. It changes the window only through the helpers, which act on
// the send window within its bounds. Owned by the multi-strategy; used only
// on the ANT thread.
class IMiniFlowControlStrategy {
 public:
  explicit IMiniFlowControlStrategy(IAntFlowControlStrategy& owner) : m_owner(owner) {}
  virtual ~IMiniFlowControlStrategy() = default;
  IMiniFlowControlStrategy(const IMiniFlowControlStrategy&) = delete;
  IMiniFlowControlStrategy& operator=(const IMiniFlowControlStrategy&) = delete;

  virtual EStatus Init() = 0;
  virtual EStatus SetActive(SCommonFlowControlData& common) = 0;
  virtual EStatus ackReceived(SCommonFlowControlData& common, const CAntPacketHeader& header,
                              const CAntACK& ack, int numAcked) = 0;
  virtual EStatus sackReceived(TAntSeqNo seq) { return eSuccess; }
  virtual EStatus newRound(SCommonFlowControlData& common) { return eSuccess; }
  virtual EStatus ack2Received(SCommonFlowControlData& common, const CAntPacketHeader& header,
                               const CAntACK2& ack2) = 0;
  virtual EStatus nakReceived(SCommonFlowControlData& common, const CAntPacketHeader& header,
                              const CAntNAK& nak) = 0;
  virtual EStatus packetLoss(SCommonFlowControlData& common, TAntSeqNo first,
                             TAntSeqNo last) = 0;
  virtual EStatus expTimeout(SCommonFlowControlData& common) = 0;
  virtual EStatus dataReceived(SCommonFlowControlData& common, const CAntPacketHeader& header,
                               unsigned long size, bool& ackNow, bool gap) = 0;
  virtual EStatus badDataReceived(SCommonFlowControlData& common, const CAntPacketHeader& header,
                                  unsigned long size,
                                  IAntFlowControlStrategy::Reason reason) = 0;
  virtual EStatus sendData(SCommonFlowControlData& common, bool retransmission, TAntSeqNo seq,
                           bool& immediateAck) = 0;
  virtual EStatus sendAck(SCommonFlowControlData& common, TAntSeqNo seq, TAntAckSeqNo ackSeq,
                          bool force, bool& askAck2) = 0;
  virtual sti::TimeDiff calcAckInterval(SCommonFlowControlData& common) = 0;

 protected:
  int getCWnd() const { return m_owner.getCWnd(); }
  void setCWnd(int n) { m_owner.setCWnd(n); }
  void incCWnd(int n) { m_owner.incCWnd(n); }
  void decCWnd(int n) { m_owner.decCWnd(n); }
  void scaleCWnd(float factor) { m_owner.scaleCWnd(factor); }
  int getNumInFlight() const { return m_owner.getNumInFlight(); }
  TAntSeqNo getLargestSeqSent() const { return m_owner.getLargestSeqSent(); }
  TAntSeqNo getSndUna() const { return m_owner.getSndUna(); }

  IAntFlowControlStrategy& m_owner;
};
