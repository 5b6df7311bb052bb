/*
 * Keeps the parked connects in a map keyed by descriptor, where each ends through writability, a
 * time-out, a detach, a cancel or destruction of this object. The path that comes first erases the
 * record before it calls the real handler, so a later one finds nothing left to report. Lookups
 * compare the socket pointer as well, because a descriptor number can be reused by another socket.
 */
#include "net/ConnectHandler.h"

#include "net/Dispatcher.h"

namespace sti {

CConnectHandler::~CConnectHandler() {
  // Normally empty: the dispatcher's Close has detached every parked socket.
  while (!m_pending.empty()) {
    // Copied and erased before the calls below, which may come back into the map; starting again
    // from begin() stays valid whatever they remove.
    auto it = m_pending.begin();
    ConnectData record = it->second;
    m_pending.erase(it);
    if (record.timerId >= 0) m_dispatcher.CancelEvent(record.timerId);
    if (record.handler) {
      record.handler->removePendingSocket(record.socket);
      record.handler->disHandleConnectError(record.socket, eConnectionWasClosed);
    }
    m_dispatcher.UnregisterSocket(record.socket, false);
  }
}

void CConnectHandler::dropPending(std::map<int, ConnectData>::iterator it) {
  // Copied because the erase ends the life of what the iterator points to, while the timer and the
  // handler are needed after it.
  ConnectData record = it->second;
  m_pending.erase(it);
  if (record.timerId >= 0) m_dispatcher.CancelEvent(record.timerId);
  if (record.handler) record.handler->removePendingSocket(record.socket);
}

EStatus CConnectHandler::addPending(int fd, IBaseSockEventHandler* handler, IPollableObject* socket, int id) {
  ConnectData record;
  record.handler = handler;
  record.socket = socket;
  record.timerId = id;
  m_pending[fd] = record;
  socket->SetConnectState(eConnecting);
  return eSuccess;
}

bool CConnectHandler::HasPending(const IPollableObject* socket) const {
  if (!socket) return false;
  auto it = m_pending.find(socket->GetHandle());
  return it != m_pending.end() && it->second.socket == socket;
}

// Leaves the handler's own pending set to the caller. A connecting socket without a record still
// gives eSuccess.
EStatus CConnectHandler::CancelConnect(IPollableObject* socket) {
  if (!socket || socket->GetConnectState() != eConnecting) return eFail;
  auto it = m_pending.find(socket->GetHandle());
  if (it != m_pending.end() && it->second.socket == socket) {
    int timer = it->second.timerId;
    m_pending.erase(it);
    if (timer >= 0) m_dispatcher.CancelEvent(timer);
  }
  return eSuccess;
}

EStatus CConnectHandler::HandleTimeout(int id, const Time& now, void* data) {
  IPollableObject* socket = static_cast<IPollableObject*>(data);
  if (!socket) return eInternalError;
  auto it = m_pending.find(socket->GetHandle());
  if (it == m_pending.end() || it->second.socket != socket) return eInternalError;
  IBaseSockEventHandler* handler = it->second.handler;
  dropPending(it);
  handler->disHandleConnectTimeout(socket);
  m_dispatcher.UnregisterSocket(socket, false);
  // The socket's registered handler is this object, whose own deletion notice does nothing, so the
  // real handler is told here.
  handler->disNotifySocketDeleted(socket);
  return eSuccess;
}

EStatus CConnectHandler::disHandleOutput(IPollableObject* socket) {
  if (!socket) return eInternalError;
  EStatus st = socket->GetStatus();
  if (st != eSuccess) return st;  // the loop detaches: disNotifySocketDetach(socket, 2) follows
  auto it = m_pending.find(socket->GetHandle());
  if (it == m_pending.end() || it->second.socket != socket) return eInternalError;
  IBaseSockEventHandler* handler = it->second.handler;
  dropPending(it);
  // A connected socket is writable most of the time, so write interest left on would keep waking
  // the loop. The change of handler comes back as eDetachHandlerChange, which
  // disNotifySocketDetach ignores.
  m_dispatcher.SetEventMask(socket, CDispatcher::eRead);
  m_dispatcher.ChangeHandler(socket, handler);
  socket->SetConnectState(eConnected);
  return handler->disNotifySocketConnected(socket);
}

EStatus CConnectHandler::disNotifySocketDetach(IPollableObject* socket, DetachReason reason) {
  if (reason == eDetachHandlerChange) return eSuccess;
  if (!socket) return eInternalError;
  auto it = m_pending.find(socket->GetHandle());
  if (it == m_pending.end() || it->second.socket != socket) return eInternalError;
  IBaseSockEventHandler* handler = it->second.handler;
  // The loop has already set the connect state back to idle.
  dropPending(it);
  if (reason == eDetachFailure)
    handler->disHandleConnectError(socket, eSocketError);
  else
    handler->disNotifyCancelConnect(socket);
  return eSuccess;
}

}  // namespace sti
