#pragma once

#include "Ant/AntTypes.h"
#include "sti/Status.h"
#include "sti/Time.h"

class CAntACK;
class CAntACK2;
class CAntNAK;
class CAntPacketHeader;
class CAntReceiveWindow;
class CAntSACK;
class CAntSendWindow;

// What a flow-control strategy needs of the protocol engine that owns it:
// the connection's two windows. Either may be absent before the handshake
// has created it.
class IAntFlowControlHost {
 public:
  virtual CAntSendWindow* getSendWindow() = 0;
  virtual CAntReceiveWindow* getReceiveWindow() = 0;

 protected:
  ~IAntFlowControlHost() = default;
};

// The flow-control strategy of one established connection: decides the
// congestion window, whether a data packet asks for an immediate
// acknowledgement, whether an ACK asks for an ACK2, the ACK interval and the
// retransmission time-out, and keeps the round-trip estimates. Owned by the
// connection's protocol engine; used only on the ANT thread.
class IAntFlowControlStrategy {
 public:
  // Why badDataReceived is told about a packet.
  enum Reason { eBeforeWindow = 0, eAfterWindow = 1 };

  explicit IAntFlowControlStrategy(IAntFlowControlHost& engine) : m_engine(engine) {}
  virtual ~IAntFlowControlStrategy() = default;
  IAntFlowControlStrategy(const IAntFlowControlStrategy&) = delete;
  IAntFlowControlStrategy& operator=(const IAntFlowControlStrategy&) = delete;

  virtual EStatus Init() { return eSuccess; }
  virtual EStatus ackReceived(const CAntPacketHeader& header, const CAntACK& ack,
                              int numAcked) = 0;
  virtual EStatus sackReceived(TAntSeqNo seq) = 0;
  virtual EStatus ack2Received(const CAntPacketHeader& header, const CAntACK2& ack2) = 0;
  virtual EStatus nakReceived(const CAntPacketHeader& header, const CAntNAK& nak) = 0;
  virtual EStatus packetLoss(TAntSeqNo first, TAntSeqNo last) = 0;
  virtual EStatus expTimeout() = 0;
  virtual EStatus dataReceived(const CAntPacketHeader& header, unsigned long size, bool& ackNow,
                               bool gap) = 0;
  virtual int calcSlowStartIncrease(int n) { return n; }
  virtual EStatus badDataReceived(const CAntPacketHeader& header, unsigned long size,
                                  Reason reason) {
    return eSuccess;
  }
  virtual EStatus sendData(bool retransmission, TAntSeqNo seq, bool& immediateAck) = 0;
  virtual EStatus sendAck(TAntSeqNo seq, TAntAckSeqNo ackSeq, bool force, bool& askAck2) = 0;
  virtual EStatus sendSAck(TAntSeqNo seq, TAntAckSeqNo ackSeq, bool force, bool& askAck2,
                           const CAntSACK& list) {
    return sendAck(seq, ackSeq, force, askAck2);
  }
  virtual sti::TimeDiff calcAckInterval() = 0;
  // A priority outside 0..3 is refused with 10.
  virtual EStatus setPriority(EAntPriority priority) {
    return isValidAntPriority(priority) ? eSuccess : eInvalidParam;
  }
  virtual sti::TimeDiff getRTO() = 0;
  // Smoothed RTT, its variation, minimum and maximum, in microseconds (-1:
  // no value yet).
  virtual EStatus getRTT(int& rtt, int& rttVar, int& minRTT, int& maxRTT) = 0;

  // The engine's windows, as the strategies see them.
  unsigned short getCWnd() const;
  unsigned short getNumUnAcked() const;
  void setCWnd(int n);
  void incCWnd(int n);
  void decCWnd(int n);
  void scaleCWnd(float factor);
  int getNumInFlight() const;
  TAntSeqNo getLargestSeqSent() const;
  TAntSeqNo getSndUna() const;
  TAntSeqNo getNextRecvSeq() const;

 protected:
  IAntFlowControlHost& m_engine;
};
