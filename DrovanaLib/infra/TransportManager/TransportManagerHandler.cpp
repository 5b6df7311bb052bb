#include "TransportManager/TransportManagerHandler.h"

#include <cstdio>

#include "TransportManager/TransportSessions.h"
#include "net/Dispatcher.h"
#include "sti/Logger.h"

CTransportManagerHandler::CTransportManagerHandler(CSessionInfoBase* session)
    : Base(AllocatorType()), m_session(session) {}

CTransportManagerHandler::~CTransportManagerHandler() {
  if (m_session && m_session->GetSessionHandler() == this) m_session->SetSessionHandler(nullptr);
  m_session = nullptr;
}

void CTransportManagerHandler::unlinkSession() { m_session = nullptr; }

std::string CTransportManagerHandler::tokenTag() const {
  char text[24];
  std::snprintf(text, sizeof text, "...%04llx", m_session ? m_session->GetToken() & 0xFFFFull : 0ull);
  return text;
}

void CTransportManagerHandler::sendXML(const std::string& text) {
  CSVXMLMsg message;
  message.XMLMsg = text;
  WriteMessage(message, ePriorityNormal);
}

void CTransportManagerHandler::OnConnectedPeer() {
  if (!m_session) return;
  if (!m_session->GetSessionHandler()) LOG_DEBUG << "------------------> ????";
  if (ITransportCallback* callback = m_session->GetCallback())
    callback->OnConnectedPeer(m_session->GetPeerID(), m_session->GetPeer());
}

void CTransportManagerHandler::OnDisconnectedPeer(EDisconnectInfo info, CCloseReason reason) {
  if (m_session && m_session->GetCallback()) m_session->GetCallback()->OnDisconnectedPeer(info, reason);
}

void CTransportManagerHandler::SetState(ESVSessionState state) {
  if (m_session) m_session->SetState(state);
}

void CTransportManagerHandler::sendWithoutDelay() {
  if (CAntSocket* socket = getSocket()) socket->SetNoDelay();
}

void CTransportManagerHandler::freeUnattached() {
  // Nothing is touched after this: the caller returns at once.
  delete this;
}

EStatus CTransportManagerHandler::closeSession(EDisconnectInfo info, CCloseReason reason) {
  CAntSocket* socket = getSocket();
  if (!m_session) {
    if (socket)
      sti::Dispatcher()->UnregisterSocket(socket, true);  // the handler goes with its socket
    else
      freeUnattached();
    return eSuccess;
  }
  SetState(eSessionClosed);
  if (socket) {
    if (reason != eCloseLocal) {
      CCloseSessionMsg message;
      message.Reason = reason;
      WriteMessage(message, ePriorityNormal);
      // The socket closes once the close message has left, without holding
      // the thread: every other session goes on meanwhile.
      sti::Dispatcher()->UnsetReadMask(socket);
    }
    OnDisconnectedPeer(info, reason);
  }
  CSessionInfoBase* session = m_session;
  m_session = nullptr;
  session->SetSessionHandler(nullptr);
  delete session;
  if (!socket) {
    freeUnattached();
    return eSuccess;
  }
  if (reason == eCloseLocal)
    sti::Dispatcher()->UnregisterSocket(socket, true);
  else
    sti::Dispatcher()->CloseAfterWrite(socket);
  return eSuccess;
}

EStatus CTransportManagerHandler::SetPriority(int priority) {
  CAntSocket* socket = getSocket();
  if (!socket) return eSocketNotConnected;
  return socket->SetPriority(priority);
}

EStatus CTransportManagerHandler::notifySocketDetach(DetachReason) {
  if (m_session) {
    if (m_session->GetSessionHandler() == this) m_session->SetSessionHandler(nullptr);
    m_session = nullptr;
  }
  return eSuccess;
}

void CTransportManagerHandler::onConnectFailed() {
  if (!m_session) return;
  if (ITransportCallback* callback = m_session->GetCallback())
    callback->OnConnectFailed(m_session->GetPeerID(), m_session->GetPeer());
  m_session->SetSessionHandler(nullptr);
  m_session = nullptr;
}

EStatus CTransportManagerHandler::HandleConnectError(EStatus status) {
  LOG_DEBUG << "Data connect failed: " << static_cast<int>(status);
  onConnectFailed();
  // A time-out comes here first and then deletes the socket, and this
  // handler with it; any other failure leaves the socket with the connect
  // handler, and nothing else would free us.
  if (status != eTimeout) freeUnattached();
  return eSuccess;
}

EStatus CTransportManagerHandler::HandleConnectTimeout() {
  // Already reported as a failed connect (status 9) just before.
  LOG_DEBUG << "Data connect timed out";
  return eSuccess;
}
