#pragma once

#include <memory>

#include "Ant/AntBuffer.h"
#include "Ant/AntFlowControlStrategy.h"
#include "Ant/AntPacketHeader.h"
#include "Ant/AntPackets.h"
#include "Ant/AntReceiveWindow.h"
#include "Ant/AntSendWindow.h"
#include "Ant/AntSessionLink.h"
#include "Ant/AntTimings.h"
#include "Ant/AntTypes.h"
#include "Ant/PacketPool.h"
#include "sti/Address.h"
#include "sti/Status.h"
#include "sti/Time.h"

class CAntNAK;

// The protocol engine of one Ant connection: the rendezvous through the
// handshake server, the symmetric Syn / SynAck opening, keep-alive and idle
// close, the Fin / FinAck close in both directions, and, while
// Established, the reliable data path (data, Ack, Ack2, selective Acks,
// loss reports, retransmission) over the send and receive windows under a
// flow-control strategy. Owned by its session and run only on the ANT
// thread; time comes from the library clock and the connection's timers,
// packets from the session, so tests can drive it through a fake session.
class CAntNetworkHandler final : public IAntFlowControlHost {
 public:
  enum EState {
    eClosed = 1,
    eAntHS = 2,
    eSynSent = 3,
    eSynRecv = 4,
    eSynAckRecv = 5,
    eEstablished = 6,
    eFinWait1 = 7,
    eFinWait2 = 8,
    eClosing = 9,
    eTimeWait = 10,
    eCloseWait = 11,
    eLastAck = 12,
  };

  enum ETimeoutType {
    eStateTimer = 1,
    eConnectTimer = 2,
    ePacketSendInterval = 3,
    eAckInterval = 4,
    eExpTimer = 5,
    eKeepAliveTimer = 6,
    eNakTimer = 7,
    eClosingTimer = 8,
  };
  static constexpr int kTimerCount = 8;

  // Data packets sent per call of handleOutput.
  static constexpr int kPacketsPerOutput = 5;

  CAntNetworkHandler(IAntSessionLink& session, unsigned int hsIP, unsigned short hsPort,
                     unsigned int peerID, unsigned long long token,
                     const ant::SAntTimings& timings = ant::getTimings());
  ~CAntNetworkHandler();
  CAntNetworkHandler(const CAntNetworkHandler&) = delete;
  CAntNetworkHandler& operator=(const CAntNetworkHandler&) = delete;

  // --- offered to the session ----------------------------------------------

  // Starts the machine: registers with the handshake server. The first
  // data sequence number comes from the OS random source; the second form
  // takes it from the caller (simulations that must cross the wrap).
  EStatus connect();
  EStatus connect(TAntSeqNo initialSeqNum);
  // A datagram for this connection; the header is read, the stream stands at
  // the payload (its buffer is the datagram). The session has recorded the
  // datagram's source as the last packet source.
  EStatus handlePacket(const CAntPacketHeader& header, TAntStream& stream);
  EStatus handleTimeout(int id);
  // The user side of the connection has closed.
  EStatus notifyBackendClosed();
  EStatus handleConnReset();
  // 10 for a priority outside 0..3.
  EStatus setPriority(EAntPriority priority);
  // The network side is finished: tells the session, then Closed.
  void detach();

  // The send step of the registry's send pass: at most kPacketsPerOutput
  // data packets; 8 when nothing more can leave now.
  EStatus handleOutput();
  // The user has written data.
  void notifyBackendDataAvail();
  // The queue towards the user has room again.
  void notifyBackendWritable();

  // --- state, for the session and for tests --------------------------------

  EState getState() const { return m_state; }
  int getRetriesLeft() const { return m_retries; }
  sti::TimeDiff getStateInterval() const { return m_stateInterval; }
  int getExpCount() const { return m_expCount; }
  bool getLanPath() const { return m_lanPath; }
  EAntPriority getPriority() const { return m_priority; }
  const sti::CFullIPAddress& getLocalAddress() const { return m_localAddress; }
  TAntSeqNo getInitialSeqNum() const { return m_initialSeqNum; }
  TAntAckSeqNo getAckSeqNum() const { return m_ackSeq; }
  IAntFlowControlStrategy* getStrategy() const { return m_strategy.get(); }
  const CAntSACK& getSAckList() const { return m_sackList; }
  // How the connection ended (valid once it is Closed after running).
  const SAntConnectionOutcome& getOutcome() const { return m_outcome; }

  // IAntFlowControlHost
  CAntSendWindow* getSendWindow() override { return m_sendWindow.get(); }
  CAntReceiveWindow* getReceiveWindow() override { return m_recvWindow.get(); }

  // Sends a latency probe (nothing in the library schedules them).
  EStatus sendLatencyProb();
  // Smallest and largest forward and return differences seen by probes.
  long long getMinForward() const { return m_minForward; }
  long long getMaxForward() const { return m_maxForward; }
  long long getMinReturn() const { return m_minReturn; }
  long long getMaxReturn() const { return m_maxReturn; }

 private:
  // --- connection state machine ---------------------------------------------
  EStatus changeState(EState state);
  EStatus enterState(EState state);
  EStatus processState();
  EStatus processState(const CAntPacketHeader& header, TAntStream& stream);
  EStatus processStateAntHS(const CAntPacketHeader& header, TAntStream& stream);
  EStatus processStateSynSent(const CAntPacketHeader& header, TAntStream& stream);
  EStatus processStateSynRecv(const CAntPacketHeader& header, TAntStream& stream);
  EStatus processStateSynAckRecv(const CAntPacketHeader& header, TAntStream& stream);
  EStatus processStateEstablished(const CAntPacketHeader& header, TAntStream& stream);
  EStatus processStateClosingStates(const CAntPacketHeader& header, TAntStream& stream);
  EStatus processStateError();
  EStatus handleStateTimeout();
  EStatus handleConnectTimeout();
  EStatus handleClosingTimeout();
  EStatus handleKeepAliveIntervalTimeout();
  EStatus dispatchTimeout(int id);

  EStatus processHSReply(TAntStream& stream);
  // Reads a Syn and checks token, ids and source; 22 when refused.
  EStatus readSyn(TAntStream& stream, CAntSyn& syn);
  EStatus processSynPacket(const CAntSyn& syn);
  EStatus processSynAckPacket(TAntStream& stream);
  EStatus processKeepalive(TAntStream& stream);
  EStatus processLatencyRequest(const CAntPacketHeader& header, TAntStream& stream);
  EStatus processLatencyReply(TAntStream& stream);
  bool isHandshakeServer(const sti::CFullIPAddress& address) const;
  // Whether the handshake server's reply named this address for the peer.
  bool isNamedPeerAddress(const sti::CFullIPAddress& address) const;
  bool idsMatch(unsigned int senderID, unsigned int addresseeID) const;

  EStatus enterEstablishedState();
  EStatus enterFinWait1State();
  EStatus enterCloseWaitState();
  EStatus closeConnection();
  void cancelEstablishedTimers();

  EStatus sendAntHS();
  EStatus sendSyn();
  EStatus sendSynAck();
  EStatus sendFin();
  EStatus sendFinAck();
  EStatus sendKeepalive();

  // Builds a control datagram (header and payload) and sends it to the peer,
  // or to `to` when given.
  template <class Payload>
  EStatus sendCtrl(const CAntPacketHeader& header, const Payload& payload,
                   const sti::CFullIPAddress* to = nullptr);
  EStatus sendBuffer(TAntPacket* buffer, const sti::CFullIPAddress* to);
  EStatus armTimer(int id, int milliseconds);

  // --- reliable data path -----------------------------------------------------
  EStatus sendDataPacket();
  EStatus processDataPacket(const CAntPacketHeader& header, TAntStream& stream);
  EStatus processAck(const CAntPacketHeader& header, TAntStream& stream);
  EStatus processAck2(const CAntPacketHeader& header, TAntStream& stream);
  EStatus processNak(const CAntPacketHeader& header, TAntStream& stream);
  EStatus processDataSynPacket(TAntStream& stream);
  EStatus handleAckInterval();
  EStatus handleExpTimeout();
  EStatus handleNAKTimeout();
  EStatus handlePacketSendInterval() { return eSuccess; }
  void packetsPerInterval() {}
  EStatus doSendAck(bool force);
  EStatus sendAck(TAntSeqNo seq, int numRecvd, int numAcked, bool immediateAck, bool retransmit,
                  bool askAck2);
  EStatus sendAck2(TAntAckSeqNo ackSeq, TAntSeqNo seq);
  EStatus handlePacketLoss(TAntSeqNo first, TAntSeqNo last);
  // Hands the in-order run at the front of the receive window to the user,
  // as far as the queue towards the user takes it. Sets delivered when at
  // least one packet went.
  EStatus deliverReceived(bool& delivered);
  EStatus scheduleAfterSend(EStatus sendResult);

  EState m_state = eClosed;
  int m_retries = 0;
  sti::TimeDiff m_stateInterval;
  int m_expCount = 1;
  unsigned int m_hsIP;
  unsigned short m_hsPort;
  unsigned int m_peerID;
  unsigned long long m_token;
  sti::CFullIPAddress m_localAddress;
  bool m_lanPath = false;
  bool m_resetIgnore = true;
  sti::Time m_resetGraceEnd;
  std::unique_ptr<CAntSendWindow> m_sendWindow;
  std::unique_ptr<CAntReceiveWindow> m_recvWindow;
  unsigned int m_recvWindowSize = 0;
  TAntSeqNo m_initialSeqNum;
  TAntSeqNo m_lastAck2Seq;   // largest cumulative point confirmed by an Ack2
  TAntSeqNo m_lastAckedSeq;  // cumulative point of the last Ack with progress
  TAntAckSeqNo m_hsCounter;
  int m_dataPacketsReceived = 0;
  int m_dataPacketsAtLastAck = 0;
  IAntSessionLink& m_session;
  std::unique_ptr<IAntFlowControlStrategy> m_strategy;
  EAntPriority m_priority = kAntDefaultPriority;
  TAntAckSeqNo m_ackSeq;
  CAntSACK m_sackList;
  TAntAckSeqNo m_latencyCounter;
  sti::CHighResTimer m_clock;
  long long m_minForward;
  long long m_maxForward;
  long long m_minReturn;
  long long m_maxReturn;

  ant::SAntTimings m_timings;
  // The connect timer has fired: the opening can no longer succeed.
  bool m_connectTimerFired = false;
  // What the handshake server's reply named (before it, nothing).
  bool m_haveHSReply = false;
  sti::CFullIPAddress m_namedPublic;
  sti::CFullIPAddress m_namedLan;
  // A Syn that arrived before the handshake server's reply, kept until the
  // reply shows whether its source is the peer.
  bool m_haveHeldSyn = false;
  CAntSyn m_heldSyn;
  sti::CFullIPAddress m_heldSynSource;
  // Delivery to the user stopped because its queue was full.
  bool m_deliveryStalled = false;
  bool m_wasEstablished = false;
  bool m_peerFinished = false;  // the peer's Fin arrived
  SAntConnectionOutcome m_outcome;
};

template <class Payload>
EStatus CAntNetworkHandler::sendCtrl(const CAntPacketHeader& header, const Payload& payload,
                                     const sti::CFullIPAddress* to) {
  TAntPacket* buffer = nullptr;
  EStatus status = CPacketPool::instance()->Allocate(&buffer);
  if (status != eSuccess || !buffer) return eNoMemory;
  TAntStream stream(buffer, sti::eStreamWrite, 0);
  status = header.Write(stream);
  if (status == eSuccess) status = payload.Write(stream);
  if (status == eSuccess) status = sendBuffer(buffer, to);
  CPacketPool::instance()->Free(buffer);
  return status;
}
