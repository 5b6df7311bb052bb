#include "Ant/AntSession.h"

#include "Ant/AntBackendHandler.h"
#include "Ant/AntHelper.h"
#include "Ant/AntNetworkHandler.h"
#include "Ant/AntSessionManager.h"
#include "Ant/AntStatistics.h"
#include "Ant/PacketPool.h"
#include "net/Dispatcher.h"
#include "net/TCPSocket.h"
#include "sti/Logger.h"
#include "sti/OS.h"

namespace {

// The transport's end of the loopback pair holds a full send window of the
// user's bytes and a full window of received data on its way to the user,
// so that both directions move in large pieces.
constexpr int kBackendReceiveBuffer = static_cast<int>(kAntWindowSize * kAntMaxDataSize);
constexpr int kBackendSendBuffer = static_cast<int>(kAntWindowSize * kAntMaxDataSize);

}  // namespace

CAntSession::CAntSession(CAntSessionManager& registry, int userSocket, unsigned int hsIP,
                         unsigned short hsPort, unsigned int peerID, unsigned long long token)
    : m_registry(registry),
      m_userSocket(userSocket),
      m_hsIP(hsIP),
      m_hsPort(hsPort),
      m_peerID(peerID),
      m_token(token) {
  ant::CAntStatistics::instance().sessionCreated();
}

CAntSession::~CAntSession() {
  if (m_engine) {
    for (int id = 1; id <= CAntNetworkHandler::kTimerCount; ++id) m_registry.cancelTimeout(*this, id);
  }
  if (m_backendHandler) {
    // The pump is freed by its dispatcher on a later pass: it must not
    // reach back into this session then.
    CAntBackendHandler* pump = m_backendHandler;
    m_backendHandler = nullptr;
    pump->abandonSession();
  }
  m_backendSocket.reset();  // never registered: closing it ends the user's stream
  m_engine.reset();
  m_registry.notifySessionClosed(*this);
  ant::CAntStatistics::instance().sessionDestroyed();
}

// --- connecting -------------------------------------------------------------------

EStatus CAntSession::Connect() {
  m_engine.reset(new CAntNetworkHandler(*this, m_hsIP, m_hsPort, m_peerID, m_token));
  m_sessionState = eSessionConnecting;
  m_backendState = eBackendNotStarted;
  m_networkState = eNetworkConnecting;
  EStatus status = connectBackend();
  if (status != eSuccess) {
    LOG_WARN << "No loopback pair for descriptor " << m_userSocket << ": status " << status;
    return status;
  }
  m_engine->connect();
  return eSuccess;
}

EStatus CAntSession::connectBackend() {
  int accepted = -1;
  EStatus status = AntHelper::connectLoopbackPair(m_userSocket, accepted);
  if (status != eSuccess) return status;
  STI_OS::setSockOptRecvBuffer(accepted, kBackendReceiveBuffer);
  STI_OS::setSockOptSendBuffer(accepted, kBackendSendBuffer);
  // Data goes to the user one datagram at a time: without this, small
  // writes wait for the user's delayed acknowledgements.
  STI_OS::setSockOptTcpNoDelay(accepted, true);
  m_backendSocket.reset(new sti::CTCPSocket());
  m_backendSocket->AttachHandle(accepted);
  return eSuccess;
}

EStatus CAntSession::startBackend() {
  if (!m_backendSocket) return eInternalError;
  std::unique_ptr<CAntBackendHandler> pump(new CAntBackendHandler(this));
  EStatus status =
      sti::Dispatcher()->RegisterSocket(m_backendSocket.get(), pump.get(), sti::CDispatcher::eRead);
  if (status != eSuccess) {
    m_backendSocket.reset();
    return status;
  }
  m_registeredBackend = m_backendSocket.release();
  m_backendHandler = pump.release();
  m_backendState = eBackendRunning;
  return eSuccess;
}

void CAntSession::ensureBackendStarted() {
  if (m_backendHandler || !m_backendSocket) return;
  if (startBackend() != eSuccess) m_backendState = eBackendNotStarted;
}

// --- driven by the registry -----------------------------------------------------

EStatus CAntSession::handlePacket(const sti::CFullIPAddress& source, const CAntPacketHeader& header,
                                  TAntStream& stream) {
  m_lastSource = source;
  return m_engine ? m_engine->handlePacket(header, stream) : eSuccess;
}

EStatus CAntSession::sendPackets() { return m_engine ? m_engine->handleOutput() : eNoMoreData; }

EStatus CAntSession::handleTimeout(int id) {
  return m_engine ? m_engine->handleTimeout(id) : eNotFound;
}

EStatus CAntSession::notifyConnReset() { return m_engine ? m_engine->handleConnReset() : eSuccess; }

EStatus CAntSession::setPriority(EAntPriority priority) {
  return m_engine ? m_engine->setPriority(priority) : eSuccess;
}

EStatus CAntSession::closeSession() {
  if (m_backendHandler && m_backendState != eBackendDetached) {
    m_backendHandler->Shutdown();
  } else if (!m_backendHandler && m_engine && m_networkState == eNetworkConnecting) {
    // Still opening: there is no pump to close through.
    m_engine->notifyBackendClosed();
  }
  return eSuccess;
}

EStatus CAntSession::shutdown() {
  if (m_sessionState == eSessionClosing) return eSuccess;
  m_sessionState = eSessionClosing;
  if (m_networkState == eNetworkConnected && m_engine) m_engine->detach();
  if (m_backendState == eBackendRunning && m_backendHandler) m_backendHandler->disconnectSocket();
  return eSuccess;
}

// --- IAntSessionLink ----------------------------------------------------------------

EStatus CAntSession::sendPacket(TAntPacket* buffer) {
  m_registry.sendPacket(*this, buffer);
  return eSuccess;
}

EStatus CAntSession::sendPacketTo(TAntPacket* buffer, const sti::CFullIPAddress& address) {
  return m_registry.sendPacket(*this, buffer, address);
}

EStatus CAntSession::registerTimeout(int id, const sti::TimeDiff& interval) {
  return m_registry.registerTimeout(*this, id, interval);
}

EStatus CAntSession::rescheduleTimeout(int id, const sti::TimeDiff& interval) {
  return m_registry.rescheduleTimeout(*this, id, interval);
}

EStatus CAntSession::cancelTimeout(int id) { return m_registry.cancelTimeout(*this, id); }

EStatus CAntSession::notifyReadyToSend() { return m_registry.notifyReadyToSend(*this); }

EStatus CAntSession::notifyNotReadyToSend() { return m_registry.notifyNotReadyToSend(*this); }

sti::CFullIPAddress CAntSession::getLocalAddress(bool refresh) {
  return m_registry.getLocalAddress(refresh);
}

unsigned int CAntSession::getMyID() const { return m_registry.getMyID(); }

bool CAntSession::getEnableLocalConnections() const {
  return m_registry.getEnableLocalConnections();
}

void CAntSession::setPeerAddress(const sti::CFullIPAddress& address) {
  m_registry.setPeerAddress(*this, address);
}

EStatus CAntSession::notifyNetworkConnected() {
  m_networkState = eNetworkConnected;
  EStatus status = startBackend();
  if (status != eSuccess) {
    shutdown();
    return status;
  }
  m_sessionState = eSessionConnected;
  return eSuccess;
}

void CAntSession::notifyNetworkDetached(const SAntConnectionOutcome& outcome) {
  m_networkState = eNetworkFinished;
  ant::CAntStatistics::instance().connectionEnded(m_token, outcome);
  // A pump that never ran (the connection never opened) is started now, so
  // that the user's descriptor is ended through it.
  ensureBackendStarted();
  m_sessionState = eSessionClosing;
  if (m_backendHandler && m_backendState == eBackendRunning) {
    m_backendState = eBackendDraining;
    m_backendHandler->notifyNetworkShutdown();
  }
  // Nothing left to wait for: the registry frees the session after this
  // loop pass (never from inside the engine's own step).
  if (!m_backendHandler) m_registry.requestRelease(*this);
}

void CAntSession::notifyPeerClosed() {
  m_networkState = eNetworkPeerClosed;
  m_sessionState = eSessionClosing;
  ensureBackendStarted();
  if (m_backendHandler && m_backendState == eBackendRunning) {
    m_backendState = eBackendDraining;
    m_backendHandler->notifyNetworkShutdown();
  }
}

EStatus CAntSession::readPacketFromUser(TAntPacket*& buffer) {
  buffer = nullptr;
  if (m_backendState != eBackendRunning || !m_backendHandler) return eNoMoreData;
  // One read fetches a whole batch of datagrams' worth (as many as the
  // window holds), whatever room the window has now: the pulls that follow
  // take the rest without a system call, and the user's side is read, and
  // woken, once per batch instead of once or twice per Ack. The pump tops
  // the batch up while the thread idles, so pulls seldom read at all.
  // A read of many packets' worth takes a while: what the step has to send
  // already (an Ack2 whose delay the peer measures) leaves first; a socket
  // known to be empty is not read, and the batch leaves whole at the end.
  if (m_backendHandler->readAheadCount() == 0 && !m_backendHandler->drained()) m_registry.flushPendingDatagrams();
  return m_backendHandler->readPacket(buffer, CAntBackendHandler::kReadBatch);
}

EStatus CAntSession::writePacketToUser(TAntPacket* buffer) {
  if (m_backendState == eBackendRunning && m_backendHandler) {
    m_backendHandler->writePacket(buffer);
    m_registry.noteUserWrite(*this);
  } else {
    CPacketPool::instance()->Free(buffer);
  }
  return eSuccess;
}

void CAntSession::flushToUser() {
  if (m_backendState == eBackendRunning && m_backendHandler) m_backendHandler->flushNow();
}

std::size_t CAntSession::getUserQueueLength() const {
  return m_backendHandler ? m_backendHandler->queuedCount() : 0;
}

bool CAntSession::canWriteToUser() const {
  return !(m_backendHandler && m_backendState == eBackendRunning && m_backendHandler->isFull());
}

// --- the pump's notices ---------------------------------------------------------------

void CAntSession::notifyBackendDataAvail() {
  if (m_networkState == eNetworkConnected && m_engine) m_engine->notifyBackendDataAvail();
  // The datagrams leave in this step rather than after another loop pass
  // that only finds the UDP socket writable.
  m_registry.sendForUser(*this);
}

void CAntSession::notifyBackendWritable() {
  if (m_networkState == eNetworkConnected && m_engine) m_engine->notifyBackendWritable();
}

void CAntSession::notifyBackendDetached() {
  m_sessionState = eSessionClosing;
  m_backendState = eBackendDetached;
  if ((m_networkState == eNetworkConnected || m_networkState == eNetworkPeerClosed) && m_engine) {
    m_engine->notifyBackendClosed();
  }
}

void CAntSession::notifyBackendDeleted() {
  m_registeredBackend = nullptr;
  m_backendHandler = nullptr;
  m_backendState = eBackendNotStarted;
  if (m_networkState == eNetworkFinished) m_registry.requestRelease(*this);
}
