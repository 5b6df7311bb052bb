/*
 * Keeps a handler's pending, attached and detached socket sets, each created on first insertion,
 * and empties them on destruction so that attached and detached sockets no longer point to the
 * handler.
 */
#include "net/SockEventHandler.h"

#include "net/Dispatcher.h"

namespace sti {

EStatus IBaseSockEventHandler::add(std::unique_ptr<SocketSet>& set, IPollableObject* socket) {
  if (!set) set.reset(new SocketSet);
  set->insert(socket);
  return eSuccess;
}

EStatus IBaseSockEventHandler::remove(std::unique_ptr<SocketSet>& set, IPollableObject* socket) {
  if (!set) return eNotFound;
  // Erasing a socket that is not in the set also gives eSuccess.
  set->erase(socket);
  return eSuccess;
}

IBaseSockEventHandler::~IBaseSockEventHandler() {
  CDispatcher* dispatcher = CurrentDispatcher();
  if (m_attached) {
    while (!m_attached->empty()) {
      // Taking begin() afresh each round holds no iterator across UnregisterSocket.
      IPollableObject* socket = *m_attached->begin();
      if (dispatcher) dispatcher->UnregisterSocket(socket, false);
      m_attached->erase(socket);
      // A socket that already has another handler keeps it.
      if (socket->getHandler() == this) socket->setHandler(nullptr);
    }
    m_attached.reset();
  }
  if (m_pending) {
    while (!m_pending->empty()) {
      IPollableObject* socket = *m_pending->begin();
      if (dispatcher) {
        dispatcher->doCancelConnect(socket);
        dispatcher->UnregisterSocket(socket, false);
      }
      m_pending->erase(socket);
    }
    m_pending.reset();
  }
  if (m_detached) {
    for (IPollableObject* socket : *m_detached)
      if (socket->getHandler() == this) socket->setHandler(nullptr);
    m_detached.reset();
  }
}

}  // namespace sti
