#pragma once

#include <new>

#include "net/Dispatcher.h"
#include "net/SockEventHandler.h"
#include "sti/Status.h"

namespace sti {

// The handler of a listening socket: each time it is readable, accepts one
// connection into a new socket, makes a handler for it and registers the
// pair with the calling thread's dispatcher. Belongs to the thread whose
// dispatcher serves the listening socket.
template <class Socket, class Handler, class ListenSocket>
class CSocketAcceptor : public CSocketEventHandler<ListenSocket> {
 public:
  bool IsSocketAcceptor() const override { return true; }

  // A listening socket is never registered for writing.
  EStatus HandleOutput(ListenSocket*) override { return eInternalError; }

  EStatus HandleInput(ListenSocket* listener) override {
    Socket* socket = createSocket();
    if (!socket) return eNoMemory;
    EStatus st = listener->Accept(*socket);
    if (st != eSuccess) {
      deleteSocket(socket);
      return st;
    }
    Handler* handler = createHandler();
    if (!handler) {
      deleteSocket(socket);
      deleteHandler(handler);
      return eNoMemory;
    }
    st = Dispatcher()->RegisterSocket(socket, handler, CDispatcher::eRead);
    if (st == eSuccess) {
      handler->disNotifySocketConnected(socket);
      return eSuccess;
    }
    if (!Dispatcher()->IsRegistered(socket)) {
      // The poller refused it: close this connection, keep listening.
      deleteSocket(socket);
      deleteHandler(handler);
    }
    // Otherwise the handler refused a registered socket: it stays with the
    // dispatcher and the handler, which deal with it like any other.
    return eSuccess;
  }

  virtual Socket* createSocket() const { return new (std::nothrow) Socket(); }
  virtual void deleteSocket(Socket* socket) const { delete socket; }
  virtual Handler* createHandler() const { return new (std::nothrow) Handler(); }
  virtual void deleteHandler(Handler* handler) const { delete handler; }
};

}  // namespace sti
