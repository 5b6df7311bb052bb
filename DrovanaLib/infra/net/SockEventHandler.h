#pragma once

#include <memory>
#include <set>

#include "net/PollableObject.h"
#include "sti/Status.h"
#include "sti/Time.h"

namespace sti {

// UnregisterSocket on the calling thread's dispatcher (defined with the
// dispatcher; declared here to keep the handler templates free of it).
void unregisterOnCurrentDispatcher(IPollableObject* socket, bool notify);

// The handler side of the dispatcher's contract: the dispatcher reports
// everything that happens to a registered socket through these operations.
// The handler also keeps which sockets are pending (connecting), attached
// and detached-but-not-yet-deleted. A handler and its sockets belong to the
// thread whose dispatcher serves them; nothing is locked.
class IBaseSockEventHandler {
 public:
  enum DetachReason {
    eDetachByOwner = 0,        // unregistered with notification
    eDetachHandlerChange = 1,  // moved to another handler (connect finished)
    eDetachFailure = 2,        // the loop saw an error, end of stream or a failed handler call
    eDetachClosing = 3,        // the dispatcher is closing
  };

  IBaseSockEventHandler() = default;
  IBaseSockEventHandler(const IBaseSockEventHandler&) = delete;
  IBaseSockEventHandler& operator=(const IBaseSockEventHandler&) = delete;
  // Unregisters attached sockets without notification, cancels pending
  // connects and cuts the link of detached sockets, all on the calling
  // thread's dispatcher.
  virtual ~IBaseSockEventHandler();

  virtual EStatus disHandleError(IPollableObject* socket, EStatus status) = 0;
  virtual EStatus disHandleInput(IPollableObject* socket) = 0;
  virtual EStatus disHandleOutput(IPollableObject* socket) = 0;
  virtual EStatus disHandleTimeoutEvent(IPollableObject* socket, const Time& now, int id) = 0;
  virtual EStatus disNotifySocketDetach(IPollableObject* socket, DetachReason reason) = 0;
  virtual EStatus disNotifySocketDeleted(IPollableObject* socket) = 0;
  virtual EStatus disNotifySocketConnected(IPollableObject* socket) = 0;
  virtual EStatus disHandleConnectError(IPollableObject* socket, EStatus status) = 0;
  virtual EStatus disHandleConnectTimeout(IPollableObject* socket) = 0;
  virtual IPollableObject* disGetSocket() const = 0;
  virtual bool IsSocketAcceptor() const = 0;
  virtual EStatus disNotifySocketAttach(IPollableObject* socket) = 0;
  virtual EStatus disNotifyCancelConnect(IPollableObject* socket) = 0;

  // Bookkeeping, called by the dispatcher and the connect handler.
  EStatus addPendingSocket(IPollableObject* socket) { return add(m_pending, socket); }
  EStatus addAttachedSocket(IPollableObject* socket) { return add(m_attached, socket); }
  EStatus addDetachedSocket(IPollableObject* socket) { return add(m_detached, socket); }
  // eNotFound when the set was never created.
  EStatus removePendingSocket(IPollableObject* socket) { return remove(m_pending, socket); }
  EStatus removeAttachedSocket(IPollableObject* socket) { return remove(m_attached, socket); }
  EStatus removeDetachedSocket(IPollableObject* socket) { return remove(m_detached, socket); }
  unsigned long getAttachedSocketCount() const { return m_attached ? m_attached->size() : 0; }
  IPollableObject* getFirstAttachedSocket() const {
    return m_attached && !m_attached->empty() ? *m_attached->begin() : nullptr;
  }
  bool hasPendingSocket(IPollableObject* socket) const { return m_pending && m_pending->count(socket) != 0; }
  bool hasDetachedSocket(IPollableObject* socket) const { return m_detached && m_detached->count(socket) != 0; }
  unsigned long getPendingSocketCount() const { return m_pending ? m_pending->size() : 0; }
  // Copy of the pending set (empty when none).
  std::set<IPollableObject*> getPendingSockets() const {
    return m_pending ? *m_pending : std::set<IPollableObject*>();
  }

 private:
  typedef std::set<IPollableObject*> SocketSet;
  static EStatus add(std::unique_ptr<SocketSet>& set, IPollableObject* socket);
  static EStatus remove(std::unique_ptr<SocketSet>& set, IPollableObject* socket);

  // Created on the first insertion: most handlers never start a connect.
  std::unique_ptr<SocketSet> m_pending;
  std::unique_ptr<SocketSet> m_attached;
  std::unique_ptr<SocketSet> m_detached;
};

// Turns the untyped calls into calls taking the concrete socket type S and
// supplies defaults; by default a handler deletes itself when its socket is
// deleted.
template <class S>
class CSocketEventHandler : public IBaseSockEventHandler {
 public:
  EStatus disHandleError(IPollableObject* socket, EStatus status) override {
    return HandleError(convertPtr(socket), status);
  }
  EStatus disHandleInput(IPollableObject* socket) override { return HandleInput(convertPtr(socket)); }
  EStatus disHandleOutput(IPollableObject* socket) override { return HandleOutput(convertPtr(socket)); }
  EStatus disHandleTimeoutEvent(IPollableObject* socket, const Time& now, int id) override {
    return HandleTimeoutEvent(convertPtr(socket), now, id);
  }
  EStatus disNotifySocketDetach(IPollableObject* socket, DetachReason reason) override {
    return notifySocketDetach(convertPtr(socket), reason);
  }
  EStatus disNotifySocketDeleted(IPollableObject* socket) override {
    return notifySocketDeleted(convertPtr(socket));
  }
  EStatus disNotifySocketConnected(IPollableObject* socket) override {
    return notifySocketConnected(convertPtr(socket));
  }
  EStatus disHandleConnectError(IPollableObject* socket, EStatus status) override {
    return HandleConnectError(convertPtr(socket), status);
  }
  EStatus disHandleConnectTimeout(IPollableObject* socket) override {
    return HandleConnectTimeout(convertPtr(socket));
  }
  IPollableObject* disGetSocket() const override { return getSocket(); }
  bool IsSocketAcceptor() const override { return false; }
  EStatus disNotifySocketAttach(IPollableObject* socket) override {
    return notifySocketAttach(convertPtr(socket));
  }
  EStatus disNotifyCancelConnect(IPollableObject* socket) override {
    return notifyCancelConnect(convertPtr(socket));
  }

  virtual S* getSocket() const { return nullptr; }
  virtual EStatus notifySocketAttach(S*) { return eSuccess; }
  virtual EStatus notifySocketConnected(S*) { return eSuccess; }
  virtual EStatus notifySocketDetach(S*, DetachReason) { return eSuccess; }
  // Deletes the handler: override (or answer non-zero from the attached
  // form) to outlive the socket.
  virtual EStatus notifySocketDeleted(S*) {
    delete this;
    return eSuccess;
  }
  virtual EStatus HandleOutput(S* socket) = 0;
  virtual EStatus HandleInput(S* socket) = 0;
  virtual EStatus HandleTimeoutEvent(S*, const Time&, int) { return eSuccess; }
  virtual EStatus notifyCancelConnect(S*) { return eSuccess; }
  virtual EStatus HandleError(S*, EStatus status) { return status; }
  virtual EStatus HandleConnectError(S* socket, EStatus status) { return HandleError(socket, status); }
  virtual EStatus HandleConnectTimeout(S* socket) { return HandleConnectError(socket, eTimeout); }

 protected:
  // Every socket type has IPollableObject as its first base.
  static S* convertPtr(IPollableObject* socket) { return static_cast<S*>(socket); }
};

// A handler bound to exactly one socket: the typed calls become argument-
// less calls that concrete handlers override, and the socket is found
// through getSocket().
template <class S>
class CSocketAttachedEventHandler : public CSocketEventHandler<S> {
  typedef CSocketEventHandler<S> Base;

 public:
  typedef typename IBaseSockEventHandler::DetachReason DetachReason;

  S* getSocket() const override { return static_cast<S*>(this->getFirstAttachedSocket()); }

  EStatus notifySocketAttach(S* socket) override {
    Base::notifySocketAttach(socket);
    return notifySocketAttach();
  }
  EStatus notifySocketConnected(S* socket) override {
    Base::notifySocketConnected(socket);
    return notifySocketConnected();
  }
  EStatus notifySocketDetach(S* socket, DetachReason reason) override {
    EStatus st = notifySocketDetach(reason);
    if (st != eSuccess) return st;
    Base::notifySocketDetach(socket, reason);
    return eSuccess;
  }
  EStatus notifySocketDeleted(S* socket) override {
    EStatus st = notifySocketDeleted();
    if (st != eSuccess) return st;  // the handler outlives its socket
    return Base::notifySocketDeleted(socket);  // deletes this
  }
  EStatus HandleOutput(S*) override { return HandleOutput(); }
  EStatus HandleInput(S*) override { return HandleInput(); }
  EStatus HandleTimeoutEvent(S* socket, const Time& now, int id) override {
    Base::HandleTimeoutEvent(socket, now, id);
    return HandleTimeoutEvent(now, id);
  }
  EStatus notifyCancelConnect(S* socket) override {
    Base::notifyCancelConnect(socket);
    return notifyCancelConnect();
  }
  EStatus HandleError(S* socket, EStatus status) override {
    Base::HandleError(socket, status);
    return HandleError(status);
  }
  EStatus HandleConnectError(S* socket, EStatus status) override {
    Base::HandleConnectError(socket, status);  // runs HandleError(status) first
    return HandleConnectError(status);
  }
  EStatus HandleConnectTimeout(S* socket) override {
    Base::HandleConnectTimeout(socket);  // HandleError(9), HandleConnectError(9)
    return HandleConnectTimeout();
  }

  virtual EStatus notifySocketAttach() { return eSuccess; }
  virtual EStatus notifySocketDetach(DetachReason) { return eSuccess; }
  // Non-zero keeps the handler alive after its socket is deleted.
  virtual EStatus notifySocketDeleted() { return eSuccess; }
  virtual EStatus notifySocketConnected() { return eSuccess; }
  virtual EStatus HandleOutput() = 0;
  virtual EStatus HandleInput() = 0;
  virtual EStatus HandleTimeoutEvent(const Time&, int) { return eSuccess; }
  virtual EStatus notifyCancelConnect() { return eSuccess; }
  virtual EStatus HandleError(EStatus) { return eSuccess; }
  virtual EStatus HandleConnectError(EStatus) { return eSuccess; }
  virtual EStatus HandleConnectTimeout() { return eSuccess; }

  // Unregisters the handler's socket with notification: notifySocketDetach
  // comes at once, notifySocketDeleted on the next pass. eFail without a
  // socket.
  EStatus disconnectSocket();
};

template <class S>
EStatus CSocketAttachedEventHandler<S>::disconnectSocket() {
  S* socket = getSocket();
  if (!socket) return eFail;
  unregisterOnCurrentDispatcher(socket, true);
  return eSuccess;
}

}  // namespace sti
