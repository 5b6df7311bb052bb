/*
 * Runs the connection state machine of one session: it registers with a handshake server,
 * exchanges Syn packets with the peer, keeps the connection alive and closes it with Fin and
 * FinAck. Packets enter through handlePacket and timer expiries through handleTimeout. Either can
 * call changeState, which arms the new state's timer and sends that state's packet at once; the
 * timer then repeats the same send. The send window exists from connect on, the receive window
 * from the peer's accepted Syn, and the flow-control strategy from the entry into Established.
 * Before entering Closed, the code calls detach, which reports the outcome to the session.
 */
#include "Ant/AntNetworkHandler.h"

#include "Ant/AntMultiFlowControlStrategy.h"
#include "Ant/PacketPool.h"
#include "sti/Logger.h"
#include "sti/OS.h"

namespace {

// Lies far beyond the one-day gap that clockGap accepts, so the first latency sample replaces both
// the minimum and the maximum.
constexpr long long kLatencyExtreme = 1LL << 62;

// The initial data sequence number: unguessable, so that an outsider who
// learnt the token still cannot inject data into the stream.
TAntSeqNo chooseInitialSeqNum() {
  unsigned int random = 0;
  if (STI_OS::getRandomBytes(&random, sizeof random) != eSuccess) {
    // No random source: the clock is a poor but working fallback.
    random = static_cast<unsigned int>(sti::Time::GetCurrentTime().Get(sti::MICROSECONDS));
    LOG_WARN << "No random source for the initial sequence number";
  }
  // The mask keeps 29 bits, so the start is at most 536870911. That leaves bit 31 clear, which a
  // loss report uses as its range mark, with plenty of numbers before it is reached.
  return TAntSeqNo(random & 0x1FFFFFFFu);
}

// The gap from one microsecond clock reading to another, when it is within
// a day either way; anything further is no latency.
bool clockGap(unsigned long long from, unsigned long long to, long long& gap) {
  constexpr unsigned long long kDay = 86400ULL * 1000000ULL;
  // Unsigned subtraction wraps, so at most one of the two distances is small unless both are zero.
  // From 1000 to 400, ahead is huge and behind is 600, giving a gap of -600. Negative gaps are
  // normal, since the readings may come from two machines' clocks.
  const unsigned long long ahead = to - from;
  const unsigned long long behind = from - to;
  if (ahead <= kDay) {
    gap = static_cast<long long>(ahead);
  } else if (behind <= kDay) {
    gap = -static_cast<long long>(behind);
  } else {
    return false;
  }
  return true;
}

const char* stateName(int state) {
  // Indexed by the numeric state value from 1 to 12, so the order must follow EState; entry 0
  // serves any other value.
  static const char* const names[] = {"?",          "Closed",      "AntHS",    "SynSent",
                                      "SynRecv",    "SynAckRecv",  "Established", "FinWait1",
                                      "FinWait2",   "Closing",     "TimeWait", "CloseWait",
                                      "LastAck"};
  return state >= 1 && state <= 12 ? names[state] : names[0];
}

}  // namespace

CAntNetworkHandler::CAntNetworkHandler(IAntSessionLink& session, unsigned int hsIP,
                                       unsigned short hsPort, unsigned int peerID,
                                       unsigned long long token, const ant::SAntTimings& timings)
    : m_hsIP(hsIP),
      m_hsPort(hsPort),
      m_peerID(peerID),
      m_token(token),
      m_session(session),
      m_minForward(kLatencyExtreme),
      m_maxForward(-kLatencyExtreme),
      m_minReturn(kLatencyExtreme),
      m_maxReturn(-kLatencyExtreme),
      m_timings(timings) {
  // Latency times are measured from this moment, not from the wall clock, so the two sides'
  // readings can differ by any constant offset.
  m_clock.mark();
}

CAntNetworkHandler::~CAntNetworkHandler() {
  // The strategy reaches the windows through this engine: it goes first.
  m_strategy.reset();
  m_recvWindow.reset();
  m_sendWindow.reset();
}

// --- start and state changes ---------------------------------------------------

EStatus CAntNetworkHandler::connect() { return connect(chooseInitialSeqNum()); }

EStatus CAntNetworkHandler::connect(TAntSeqNo initialSeqNum) {
  m_localAddress = m_session.getLocalAddress(true);
  m_initialSeqNum = initialSeqNum;
  m_recvWindowSize = kAntWindowSize;
  // Created before anything is sent, because sendSyn later reads the first sequence number from
  // this window and processSynPacket sets its size.
  m_sendWindow.reset(new CAntSendWindow(m_session, m_initialSeqNum));
  // Bounds the whole opening. The state timer restarts with every state change, but this one keeps
  // running through repeated registrations.
  EStatus status = armTimer(eConnectTimer, m_timings.connectTimeoutMs);
  if (status != eSuccess) return status;
  status = armTimer(eStateTimer, m_timings.handshakeRetryMs);
  if (status != eSuccess) return status;
  return changeState(eAntHS);
}

// Entering the current state again is allowed: only the log line is skipped, while the retry
// count, the timer and the sending start afresh. SynSent and AntHS can therefore alternate.
EStatus CAntNetworkHandler::changeState(EState state) {
  if (state != m_state) {
    LOG_DEBUG << "Context " << m_session.getContext() << ": " << stateName(m_state) << " -> "
              << stateName(state);
  }
  m_state = state;
  EStatus status = enterState(state);
  if (status != eSuccess) return status;
  return processState();
}

EStatus CAntNetworkHandler::enterState(EState state) {
  int interval = m_timings.handshakeRetryMs;
  switch (state) {
    case eClosed:
      // Closed arms no timer, so nothing wakes this state machine through the state timer again.
      m_retries = 1;
      m_stateInterval = sti::TimeDiff(0, sti::MILLISECONDS);
      return eSuccess;
    case eEstablished:
      // With a single retry, the first expiry of the idle timer brings the count to 0 and leads
      // straight to processStateError. Each packet from the peer other than a Fin resets this
      // through enterState.
      m_retries = 1;
      interval = m_timings.idleTimeoutMs;
      break;
    case eTimeWait:
      m_retries = 1;
      interval = m_timings.timeWaitMs;
      break;
    case eFinWait1:
    case eLastAck:
      // The closing timer ends the close after closingMs; at the handshake
      // interval a lost Fin would never be repeated, and the peer would
      // learn of the close only from its idle time-out.
      m_retries = 10;
      interval = m_timings.finRetryMs;
      break;
    default:
      // Ten expiries are allowed. If nothing arrives, the packet goes out once on entry and once
      // per expiry, eleven times in all, before processStateError takes over.
      m_retries = 10;
      break;
  }
  m_stateInterval = sti::TimeDiff(interval, sti::MILLISECONDS);
  return armTimer(eStateTimer, interval);
}

// What a state sends on entry and again at every state-timer expiry.
EStatus CAntNetworkHandler::processState() {
  switch (m_state) {
    case eAntHS:
      return sendAntHS();
    case eSynSent:
      return sendSyn();
    // Both packets go out because the peer may still lack our Syn as well as the confirmation of
    // its own. The peer needs the Syn for our context, first sequence number and window.
    case eSynRecv: {
      EStatus status = sendSyn();
      return status != eSuccess ? status : sendSynAck();
    }
    case eFinWait1:
    case eLastAck:
      return sendFin();
    case eClosing:
    case eTimeWait:
    case eCloseWait:
      return sendFinAck();
    default:
      return eSuccess;
  }
}

// Sends first and then decides: the last expiry still sends once more before giving up. eMoreData
// is the result when the timer was armed again. Packet handlers call this too, so an unexpected
// packet triggers an early repeat and uses up one retry.
EStatus CAntNetworkHandler::handleStateTimeout() {
  if (m_state == eClosed) return eSuccess;
  --m_retries;
  EStatus status = processState();
  if (status != eSuccess) return status;
  if (m_retries > 0) {
    status = armTimer(eStateTimer, m_stateInterval.Get());
    return status != eSuccess ? status : eMoreData;
  }
  return processStateError();
}

// Called when a state has run out of retries or a reset was accepted. A failed opening closes with
// the plain result of changeState, while the later states return eConnectionWasClosed through
// closeConnection.
EStatus CAntNetworkHandler::processStateError() {
  switch (m_state) {
    case eClosed:
      return eSuccess;
    case eAntHS:
    case eSynRecv:
    case eSynAckRecv:
      detach();
      return changeState(eClosed);
    case eSynSent:
      // A fresh registration; the connect timer bounds the alternation.
      return changeState(eAntHS);
    case eEstablished:
      cancelEstablishedTimers();
      return closeConnection();
    default:
      return closeConnection();
  }
}

EStatus CAntNetworkHandler::closeConnection() {
  detach();
  EStatus status = changeState(eClosed);
  // Even a clean close returns a non-success status, so the caller learns that the connection is
  // gone.
  return status != eSuccess ? status : eConnectionWasClosed;
}

// Acts only once per connection, because the first call leaves the state at Closed. The outcome
// must be collected while the send window can still tell whether data is unacknowledged; delivered
// is true only if the connection was established and that count is zero.
void CAntNetworkHandler::detach() {
  if (m_state == eClosed) return;
  m_outcome.established = m_wasEstablished;
  m_outcome.delivered = m_wasEstablished && m_sendWindow && m_sendWindow->getNumUnAcked() == 0;
  m_outcome.peerFinished = m_peerFinished;
  // Set before the session is told, so a call back into this engine already finds it closed and
  // does not report twice.
  m_state = eClosed;
  m_session.notifyNetworkDetached(m_outcome);
}

EStatus CAntNetworkHandler::handleConnectTimeout() {
  // enterEstablishedState checks this flag, so a handshake packet that arrives late can no longer
  // establish the connection.
  m_connectTimerFired = true;
  switch (m_state) {
    case eAntHS:
    case eSynSent:
    case eSynRecv:
    case eSynAckRecv:
      // The opening can no longer succeed: close, so the user sees the end
      // instead of an endless AntHS / SynSent alternation.
      LOG_DEBUG << "Context " << m_session.getContext() << ": connect timed out in "
                << stateName(m_state);
      detach();
      return changeState(eClosed);
    default:
      return processStateError();
  }
}

EStatus CAntNetworkHandler::handleClosingTimeout() { return processStateError(); }

EStatus CAntNetworkHandler::handleKeepAliveIntervalTimeout() {
  // Outside Established the timer is not armed again, so the keepalives stop by themselves.
  if (m_state != eEstablished) return eSuccess;
  EStatus status = sendKeepalive();
  if (status != eSuccess) return status;
  status = armTimer(eKeepAliveTimer, m_timings.keepAliveMs);
  return status != eSuccess ? status : eMoreData;
}

EStatus CAntNetworkHandler::handleTimeout(int id) {
  // The state timer may repeat the registration, which carries the local address, so the address
  // is read afresh in case it has changed.
  if (id == eStateTimer || id == eAckInterval) m_localAddress = m_session.getLocalAddress(true);
  return dispatchTimeout(id);
}

EStatus CAntNetworkHandler::dispatchTimeout(int id) {
  switch (id) {
    case eStateTimer:
      return handleStateTimeout();
    case eConnectTimer:
      return handleConnectTimeout();
    case ePacketSendInterval:
      return handlePacketSendInterval();
    case eAckInterval:
      return handleAckInterval();
    case eExpTimer:
      return handleExpTimeout();
    case eKeepAliveTimer:
      return handleKeepAliveIntervalTimeout();
    case eNakTimer:
      return handleNAKTimeout();
    case eClosingTimer:
      return handleClosingTimeout();
    default:
      return eInternalError;
  }
}

EStatus CAntNetworkHandler::armTimer(int id, int milliseconds) {
  return m_session.registerTimeout(id, sti::TimeDiff(milliseconds, sti::MILLISECONDS));
}

// Stops only the timers of the data phase. The state and closing timers are left alone, because
// the Fin retries and the limit on closing depend on them.
void CAntNetworkHandler::cancelEstablishedTimers() {
  m_session.cancelTimeout(eAckInterval);
  m_session.cancelTimeout(eExpTimer);
  m_session.cancelTimeout(eKeepAliveTimer);
  m_session.cancelTimeout(eNakTimer);
}

// --- received packets by state ----------------------------------------------

EStatus CAntNetworkHandler::handlePacket(const CAntPacketHeader& header, TAntStream& stream) {
  return processState(header, stream);
}

EStatus CAntNetworkHandler::processState(const CAntPacketHeader& header, TAntStream& stream) {
  switch (m_state) {
    case eClosed:
      return eSuccess;
    case eAntHS:
      return processStateAntHS(header, stream);
    case eSynSent:
      return processStateSynSent(header, stream);
    case eSynRecv:
      return processStateSynRecv(header, stream);
    case eSynAckRecv:
      return processStateSynAckRecv(header, stream);
    case eEstablished:
      return processStateEstablished(header, stream);
    default:
      return processStateClosingStates(header, stream);
  }
}

EStatus CAntNetworkHandler::processStateAntHS(const CAntPacketHeader& header,
                                              TAntStream& stream) {
  switch (header.getType()) {
    case eAntHSReply:
      return processHSReply(stream);
    case eAntSyn: {
      // The peer heard from the server first. Its address is not known yet:
      // keep the Syn until the server's reply shows whether it came from
      // the peer.
      CAntSyn syn;
      EStatus status = syn.Read(stream);
      if (status != eSuccess) return status;
      if (syn.token != m_token || !idsMatch(syn.myID, syn.peerID)) return eInvalidMessage;
      m_heldSyn = syn;
      m_heldSynSource = m_session.getLastPacketSource();
      m_haveHeldSyn = true;
      return eSuccess;
    }
    default:
      // Any other packet counts as a timer expiry: the registration is repeated at once and one
      // retry is spent.
      return handleStateTimeout();
  }
}

EStatus CAntNetworkHandler::processHSReply(TAntStream& stream) {
  // Only the server we registered with may tell us where the peer is.
  if (!isHandshakeServer(m_session.getLastPacketSource())) return eInvalidMessage;
  CAntHSReply reply;
  EStatus status = reply.Read(stream);
  if (status != eSuccess) return status;
  // A reply for another token is dropped without an error; the state timer continues and a
  // matching reply can still arrive.
  if (reply.token != m_token) return eSuccess;
  const sti::CFullIPAddress publicAddress = reply.peerAddress;
  if (publicAddress.GetIP() == 0 || publicAddress.GetPort() == 0) return eInvalidMessage;
  m_session.setPeerAddress(publicAddress);
  // While this is true, sendSyn tries the LAN address and four public ports. It becomes false once
  // the peer's Syn has shown which address works.
  m_lanPath = true;
  m_namedPublic = publicAddress;
  // Cleared first, so that an address from an earlier registration is not accepted as the peer's
  // when the new reply names none.
  m_namedLan = sti::CFullIPAddress();
  if (reply.peerLocalPort.Get() != 0 && !reply.peerLocalIPs.empty()) {
    sti::CFullIPAddress lan(reply.peerLocalIPs.front(), reply.peerLocalPort);
    m_session.setPeerLocalAddress(lan);
    m_namedLan = lan;
    // When both addresses are the same, a separate LAN copy would be a duplicate. This also cuts
    // the public attempts in sendSyn from four ports to one.
    if (lan == publicAddress) m_lanPath = false;
  }
  m_haveHSReply = true;

  if (m_haveHeldSyn) {
    // The held Syn is used at most once. If its source is not one the server named, it is dropped
    // and the normal Syn exchange begins.
    m_haveHeldSyn = false;
    if (isNamedPeerAddress(m_heldSynSource)) {
      // The early Syn came from the peer: take the shortcut to SynRecv.
      m_session.setLastPacketSource(m_heldSynSource);
      // Takes the peer's address from the last packet source, which had been the server until the
      // line above put back the source of the held Syn.
      status = processSynPacket(m_heldSyn);
      if (status != eSuccess) return status;
      return changeState(eSynRecv);
    }
  }
  return changeState(eSynSent);
}

// Either half of the exchange may arrive first. A SynAck confirms our Syn but brings neither the
// peer's sequence number nor its window, so SynAckRecv still waits for the peer's Syn; a Syn leads
// to SynRecv, which waits for the confirmation.
EStatus CAntNetworkHandler::processStateSynSent(const CAntPacketHeader& header,
                                                TAntStream& stream) {
  switch (header.getType()) {
    case eAntSynAck: {
      EStatus status = processSynAckPacket(stream);
      return status != eSuccess ? status : changeState(eSynAckRecv);
    }
    case eAntSyn: {
      CAntSyn syn;
      EStatus status = readSyn(stream, syn);
      if (status != eSuccess) return status;
      status = processSynPacket(syn);
      return status != eSuccess ? status : changeState(eSynRecv);
    }
    case eAntHSReply:
      // A late answer to an earlier registration: nothing new.
      return isHandshakeServer(m_session.getLastPacketSource()) ? handleStateTimeout()
                                                                 : eInvalidMessage;
    default:
      return handleStateTimeout();
  }
}

EStatus CAntNetworkHandler::processStateSynRecv(const CAntPacketHeader& header,
                                                TAntStream& stream) {
  switch (header.getType()) {
    // A repeated Syn must not reach processSynPacket again, which would replace the receive window
    // and could redirect the peer address.
    case eAntSyn:
      return eSuccess;
    case eAntSynAck: {
      EStatus status = processSynAckPacket(stream);
      return status != eSuccess ? status : enterEstablishedState();
    }
    case eAntFin:
      return enterCloseWaitState();
    // Data shows that the peer already regards the connection as open, so its SynAck was lost or
    // overtaken. The strategy and timers are set up first, and then this same packet is processed
    // as ordinary data.
    case eAntData: {
      EStatus status = enterEstablishedState();
      if (status != eSuccess) return status;
      return processStateEstablished(header, stream);
    }
    case eAntHSReply:
      return isHandshakeServer(m_session.getLastPacketSource()) ? handleStateTimeout()
                                                                 : eInvalidMessage;
    default:
      return handleStateTimeout();
  }
}

// Our Syn is already confirmed here, so the peer's Syn is the only piece missing, and its arrival
// leads directly to Established.
EStatus CAntNetworkHandler::processStateSynAckRecv(const CAntPacketHeader& header,
                                                   TAntStream& stream) {
  switch (header.getType()) {
    case eAntSyn: {
      CAntSyn syn;
      EStatus status = readSyn(stream, syn);
      if (status != eSuccess) return status;
      status = processSynPacket(syn);
      return status != eSuccess ? status : enterEstablishedState();
    }
    case eAntHSReply:
      return isHandshakeServer(m_session.getLastPacketSource()) ? handleStateTimeout()
                                                                 : eInvalidMessage;
    default:
      return handleStateTimeout();
  }
}

EStatus CAntNetworkHandler::processStateEstablished(const CAntPacketHeader& header,
                                                    TAntStream& stream) {
  int type = header.getType();
  EStatus status = eSuccess;
  if (type != eAntFin) {
    // Any packet from the peer restarts the idle time-out.
    status = enterState(eEstablished);
    if (status != eSuccess) return status;
  }
  switch (type) {
    case eAntKeepalive:
      status = processKeepalive(stream);
      break;
    case eAntSyn:
      status = processDataSynPacket(stream);
      break;
    case eAntAck:
      status = processAck(header, stream);
      break;
    case eAntAck2:
      status = processAck2(header, stream);
      break;
    case eAntNak:
      status = processNak(header, stream);
      break;
    case eAntData:
      status = processDataPacket(header, stream);
      break;
    // Returns at once, since the check below is about starting our own close and CloseWait has
    // already been entered.
    case eAntFin:
      return enterCloseWaitState();
    case eAntLatencyRequest:
      status = processLatencyRequest(header, stream);
      break;
    case eAntLatencyReply:
      status = processLatencyReply(stream);
      break;
    default:  // ConWarn, AntHS, AntHSReply, SynAck, FinAck and unknown types
      break;
  }
  // Finishes a close that notifyBackendClosed put off because data was outstanding: once an Ack
  // has emptied the send window, the Fin can go out. The state is tested again because the handler
  // above may have left Established.
  if (status == eSuccess && m_state == eEstablished &&
      m_session.GetState() == IAntSessionLink::eSessionClosing && m_sendWindow &&
      m_sendWindow->getNumUnAcked() == 0) {
    status = enterFinWait1State();
  }
  return status;
}

// Follows the close from both sides. In FinWait1 a FinAck leads to FinWait2, where the peer's Fin
// is awaited, while a Fin that crosses ours leads to Closing, where only the FinAck is missing.
// The changes to Closing and TimeWait send a FinAck on entry, so the peer's Fin is answered
// without a separate call.
EStatus CAntNetworkHandler::processStateClosingStates(const CAntPacketHeader& header,
                                                      TAntStream& stream) {
  int type = header.getType();
  switch (m_state) {
    case eFinWait1:
      if (type == eAntFinAck) return changeState(eFinWait2);
      if (type == eAntFin) {
        m_peerFinished = true;
        return changeState(eClosing);
      }
      return eSuccess;
    case eFinWait2:
      if (type != eAntFin) return eSuccess;
      m_peerFinished = true;
      return changeState(eTimeWait);
    case eClosing:
      if (type == eAntFinAck) return changeState(eTimeWait);
      return eSuccess;
    case eTimeWait:
    case eCloseWait:
      // Another Fin means that the peer has not received our FinAck, so it is sent again. The
      // state is not re-entered, and its timer therefore keeps its original end.
      return type == eAntFin ? sendFinAck() : eSuccess;
    case eLastAck:
      if (type == eAntFin) return sendFinAck();
      if (type == eAntFinAck) return closeConnection();
      return eSuccess;
    default:
      return eSuccess;
  }
}

// --- handshake packets ----------------------------------------------------------

bool CAntNetworkHandler::isHandshakeServer(const sti::CFullIPAddress& address) const {
  return address.GetIP() == m_hsIP && address.GetPort() == m_hsPort;
}

bool CAntNetworkHandler::isNamedPeerAddress(const sti::CFullIPAddress& address) const {
  if (!m_haveHSReply) return false;
  if (address == m_namedPublic) return true;
  if (m_namedLan.GetPort() != 0 && address == m_namedLan) return true;
  if (address.GetIP() != m_namedPublic.GetIP()) return false;
  // The peer's Syn may leave its NAT from one of the next public ports, the
  // ones our own Syns try.
  for (unsigned int i = 1; i < 4; ++i) {
    // The cast wraps the sum to 16 bits, as sendSyn does: after 65534 the further candidates are
    // 65535, 0 and 1.
    if (address.GetPort() == static_cast<unsigned short>(m_namedPublic.GetPort() + i)) return true;
  }
  return false;
}

// The IDs are seen from the sender's side: what the packet calls its own ID must be our peer, and
// the ID it addresses must be ours.
bool CAntNetworkHandler::idsMatch(unsigned int senderID, unsigned int addresseeID) const {
  return senderID == m_peerID && addresseeID == m_session.getMyID();
}

// Needs the server's reply to have been processed, because without it isNamedPeerAddress accepts
// no source at all.
EStatus CAntNetworkHandler::readSyn(TAntStream& stream, CAntSyn& syn) {
  EStatus status = syn.Read(stream);
  if (status != eSuccess) return status;
  if (syn.token != m_token) return eInvalidMessage;
  if (!idsMatch(syn.myID, syn.peerID)) return eInvalidMessage;
  if (!isNamedPeerAddress(m_session.getLastPacketSource())) return eInvalidMessage;
  return eSuccess;
}

// Turns an accepted Syn into connection state; readSyn or the held-Syn checks must have run
// before. From here on packets go to the address the Syn really came from, not to the one the
// server announced.
EStatus CAntNetworkHandler::processSynPacket(const CAntSyn& syn) {
  m_session.setPeerContext(syn.context);
  m_session.setPeerAddress(m_session.getLastPacketSource());
  // The working address is now known, so later Syns go to it alone instead of to every candidate.
  m_lanPath = false;
  // Built from the peer's first sequence number and the same window size that our own Syn
  // announces. Any earlier receive window is freed here.
  m_recvWindow.reset(new CAntReceiveWindow(syn.initialSeqNum, static_cast<int>(m_recvWindowSize)));
  m_sendWindow->setMaxWindowSize(syn.getUsableWindowSize());
  m_sendWindow->setCWnd(1);
  // Both acknowledgement positions begin at the number the receive window starts from, so they
  // agree before any data has arrived.
  m_lastAck2Seq = syn.initialSeqNum;
  m_lastAckedSeq = syn.initialSeqNum;
  return eSuccess;
}

// Checks only that the confirmation belongs to this connection and changes nothing; the callers
// choose the next state.
EStatus CAntNetworkHandler::processSynAckPacket(TAntStream& stream) {
  CAntSynAck synAck;
  EStatus status = synAck.Read(stream);
  if (status != eSuccess) return status;
  if (synAck.token != m_token || !idsMatch(synAck.myID, synAck.peerID)) return eInvalidMessage;
  return eSuccess;
}

EStatus CAntNetworkHandler::processKeepalive(TAntStream& stream) {
  CAntKeepalive keepalive;
  EStatus status = keepalive.Read(stream);
  if (status != eSuccess) return status;
  if (!m_recvWindow) return eSuccess;
  // Everything up to the peer's largest sent number should be here: what is
  // not (the last packet included) is lost.
  TAntSeqNo afterLargest = keepalive.largestSeqNum + 1u;
  if (!m_recvWindow->checkForLoss(afterLargest)) return eSuccess;
  // Must be read before the next line moves it. If 50 is expected and the peer's largest sent
  // number is 52, the check runs up to 53 and the loss reported is 50 to 53, end not included, so
  // packets 50, 51 and 52.
  TAntSeqNo from = m_recvWindow->getNextExpectedSeqNum();
  m_recvWindow->updateNextExpectedSeqNum(keepalive.largestSeqNum);
  return handlePacketLoss(from, afterLargest);
}

EStatus CAntNetworkHandler::processLatencyRequest(const CAntPacketHeader& header,
                                                  TAntStream& stream) {
  CAntLatencyRequest request;
  EStatus status = request.Read(stream);
  if (status != eSuccess) return status;
  CAntPacketHeader replyHeader;
  replyHeader.initLatencyReply(m_session.getPeerContext(), header.getAckSeqNum());
  CAntLatencyReply reply;
  // The probe's time goes back unchanged, so the requester needs no record of its outstanding
  // probes.
  reply.probTime = request.probTime;
  reply.replyTime = m_clock.time().getMicroSec();
  return sendCtrl(replyHeader, reply);
}

EStatus CAntNetworkHandler::processLatencyReply(TAntStream& stream) {
  CAntLatencyReply reply;
  EStatus status = reply.Read(stream);
  if (status != eSuccess) return status;
  long long now = static_cast<long long>(m_clock.time().getMicroSec());
  long long forward = 0, back = 0;
  // Each one-way gap contains the offset between the two clocks, with opposite signs. A probe sent
  // at 1000, stamped 5000 by the peer and answered at 1400 gives 4000 forward and -3600 back; the
  // sum, 400, is the true round trip.
  if (!clockGap(reply.probTime, reply.replyTime, forward) ||
      !clockGap(reply.replyTime, static_cast<unsigned long long>(now), back))
    return eSuccess;  // a peer's absurd clock reading says nothing about latency
  if (forward < m_minForward) m_minForward = forward;
  if (forward > m_maxForward) m_maxForward = forward;
  if (back < m_minReturn) m_minReturn = back;
  if (back > m_maxReturn) m_maxReturn = back;
  return eSuccess;
}

EStatus CAntNetworkHandler::sendLatencyProb() {
  CAntPacketHeader header;
  header.initLatencyRequest(m_session.getPeerContext(), m_latencyCounter++);
  CAntLatencyRequest request;
  request.probTime = m_clock.time().getMicroSec();
  return sendCtrl(header, request);
}

// --- entering and leaving Established ----------------------------------------

EStatus CAntNetworkHandler::enterEstablishedState() {
  m_session.setPeerAddress(m_session.getLastPacketSource());
  // Once the connect timer has fired the opening cannot succeed any more.
  if (m_connectTimerFired) return eNotFound;
  m_session.cancelTimeout(eConnectTimer);
  EStatus status = m_session.notifyNetworkConnected();
  if (status != eSuccess) return status;
  std::unique_ptr<IAntFlowControlStrategy> strategy(
      new CAntMultiFlowControlStrategy(*this, m_priority));
  status = strategy->Init();
  if (status != eSuccess) return status;
  // Stored only after a successful Init, so m_strategy is either null or ready for use.
  m_strategy = std::move(strategy);
  // The timers follow the initial estimate. With no RTT known the RTO is 1000 ms, so the NAK timer
  // runs for 1000 ms and the expiry timer for 1050, a little later.
  int rto = m_strategy->getRTO().Get();
  if ((status = armTimer(eKeepAliveTimer, m_timings.keepAliveMs)) != eSuccess) return status;
  if ((status = armTimer(eNakTimer, rto)) != eSuccess) return status;
  if ((status = armTimer(eExpTimer, rto + 50)) != eSuccess) return status;
  if ((status = armTimer(eAckInterval, m_timings.firstAckMs)) != eSuccess) return status;
  m_resetGraceEnd = sti::Time::GetCurrentTime() + sti::TimeDiff(m_timings.resetGraceMs, sti::MILLISECONDS);
  m_wasEstablished = true;
  // Comes last, so that the strategy, the timers and the reset grace time are in place when the
  // state becomes Established.
  return changeState(eEstablished);
}

EStatus CAntNetworkHandler::enterFinWait1State() {
  cancelEstablishedTimers();
  m_session.notifyReadyToSend();
  return changeState(eFinWait1);
}

EStatus CAntNetworkHandler::enterCloseWaitState() {
  m_peerFinished = true;
  cancelEstablishedTimers();
  m_session.notifyNotReadyToSend();
  EStatus status = changeState(eCloseWait);
  // Told only after CloseWait is entered: if the session closes in response, notifyBackendClosed
  // finds CloseWait and moves on to LastAck. The status returned is still that of the first
  // change.
  m_session.notifyPeerClosed();
  return status;
}

// How our side closes depends on how far the connection got. In AntHS and SynSent no Syn of the
// peer has been accepted, so there is nobody to send a Fin to and the engine closes at once.
// States in which our close is already under way are left unchanged.
EStatus CAntNetworkHandler::notifyBackendClosed() {
  m_session.notifyNotReadyToSend();
  switch (m_state) {
    case eAntHS:
    case eSynSent:
      detach();
      return changeState(eClosed);
    case eSynRecv:
    case eSynAckRecv: {
      EStatus status = enterFinWait1State();
      // Armed even if entering FinWait1 failed, so the close still has a time limit; the first
      // error is the one returned.
      EStatus armed = armTimer(eClosingTimer, m_timings.closingMs);
      return status != eSuccess ? status : armed;
    }
    case eEstablished: {
      EStatus status = armTimer(eClosingTimer, m_timings.closingMs);
      if (status != eSuccess) return status;
      // With data still unacknowledged, FinWait1 follows the last Ack.
      if (m_sendWindow->getNumUnAcked() > 0) return eSuccess;
      return enterFinWait1State();
    }
    case eCloseWait: {
      // The closing timer bounds this end of the close too: a FinAck that
      // never comes does not keep the session for ten retries.
      EStatus status = changeState(eLastAck);
      EStatus armed = armTimer(eClosingTimer, m_timings.closingMs);
      return status != eSuccess ? status : armed;
    }
    default:
      return eSuccess;
  }
}

EStatus CAntNetworkHandler::handleConnReset() {
  if (m_resetIgnore) {
    bool starting = m_state >= eAntHS && m_state <= eSynAckRecv;
    // The reset that finds the grace time over only clears the flag and is itself ignored; the
    // next one acts. During the opening states the flag stays set regardless of the time.
    if (!starting && sti::Time::GetCurrentTime() > m_resetGraceEnd) m_resetIgnore = false;
    return eSuccess;
  }
  return processStateError();
}

EStatus CAntNetworkHandler::setPriority(EAntPriority priority) {
  if (!isValidAntPriority(priority)) return eInvalidParam;
  // Remembered even without a strategy, since enterEstablishedState passes it to the one it
  // creates.
  m_priority = priority;
  return m_strategy ? m_strategy->setPriority(priority) : eSuccess;
}

// --- sending control packets -----------------------------------------------------

EStatus CAntNetworkHandler::sendBuffer(TAntPacket* buffer, const sti::CFullIPAddress* to) {
  return to ? m_session.sendPacketTo(buffer, *to) : m_session.sendPacket(buffer);
}

EStatus CAntNetworkHandler::sendAntHS() {
  CAntPacketHeader header;
  header.initAntHS(0, m_hsCounter++);
  CAntHS hs;
  hs.myID = m_session.getMyID();
  hs.peerID = m_peerID;
  hs.token = m_token;
  // When local connections are disabled these fields keep their defaults, so our private address
  // is not sent to the server.
  if (m_session.getEnableLocalConnections()) {
    hs.localPort = m_localAddress.GetPort();
    hs.localIPs.push_back(sti::CIPAddress(m_localAddress.GetIP()));
  }
  sti::CFullIPAddress server(m_hsIP, m_hsPort);
  return sendCtrl(header, hs, &server);
}

EStatus CAntNetworkHandler::sendSyn() {
  CAntPacketHeader header;
  header.initSyn(m_session.getPeerContext(), m_hsCounter++);
  CAntSyn syn;
  syn.token = m_token;
  syn.context = m_session.getContext();
  syn.initialSeqNum = m_sendWindow->getFirstSeq();
  syn.windowSize = m_recvWindowSize;
  syn.myID = m_session.getMyID();
  syn.peerID = m_peerID;
  EStatus status = eSuccess;
  const sti::CFullIPAddress& lan = m_session.getPeerLocalAddress();
  if (m_lanPath && lan.GetPort() != 0) {
    // The LAN copy goes first and shares its header with the public copies below, so one round of
    // attempts uses a single counter value.
    status = sendCtrl(header, syn, &lan);
    if (status != eSuccess) return status;
  }
  const sti::CFullIPAddress publicAddress = m_session.getPeerAddress();
  // Four consecutive ports are tried while the peer's real port is uncertain: 40000 leads to 40000
  // through 40003. Once a Syn from the peer has been accepted, one is enough.
  unsigned int count = m_lanPath ? 4 : 1;
  for (unsigned int i = 0; i < count; ++i) {
    // Ports wrap within 16 bits; port 0 is no destination.
    unsigned short port = static_cast<unsigned short>((publicAddress.GetPort() + i) & 0xFFFFu);
    if (port == 0) continue;
    sti::CFullIPAddress to(publicAddress.GetIP(), port);
    status = sendCtrl(header, syn, &to);
    if (status != eSuccess) return status;
  }
  return status;
}

EStatus CAntNetworkHandler::sendSynAck() {
  CAntPacketHeader header;
  header.initSynAck(m_session.getPeerContext(), m_hsCounter++);
  CAntSynAck synAck;
  synAck.token = m_token;
  synAck.myID = m_session.getMyID();
  synAck.peerID = m_peerID;
  // To the source of the peer's accepted Syn, which is the peer address
  // by now; a later datagram (a Syn ignored in SynRecv, a late server
  // reply) must not redirect it.
  const sti::CFullIPAddress to = m_session.getPeerAddress();
  return sendCtrl(header, synAck, &to);
}

EStatus CAntNetworkHandler::sendFin() {
  CAntPacketHeader header;
  header.initFin(m_session.getPeerContext());
  return sendCtrl(header, EmptyClass());
}

EStatus CAntNetworkHandler::sendFinAck() {
  CAntPacketHeader header;
  header.initFinAck(m_session.getPeerContext());
  return sendCtrl(header, EmptyClass());
}

EStatus CAntNetworkHandler::sendKeepalive() {
  CAntPacketHeader header;
  header.initKeepalive(m_session.getPeerContext());
  CAntKeepalive keepalive;
  // Lets the peer notice a loss at the very end of the data, where no later packet would reveal
  // the gap; processKeepalive makes that comparison.
  keepalive.largestSeqNum = m_sendWindow->getLargestSeqNumSent();
  return sendCtrl(header, keepalive);
}
