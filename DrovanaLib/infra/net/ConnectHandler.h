#pragma once

#include <map>

#include "net/PollableObject.h"
#include "net/SockEventHandler.h"
#include "sti/Status.h"
#include "sti/Time.h"

namespace sti {

class CDispatcher;

// Holds sockets whose non-blocking connect is under way: waits for each to
// turn writable, checks the outcome and hands the socket to its real
// handler, or gives up when the connect time-out passes. One per
// dispatcher, owned by it and used on its thread.
class CConnectHandler : public ITimeEventHandler, public IBaseSockEventHandler {
 public:
  struct ConnectData {
    IBaseSockEventHandler* handler = nullptr;
    IPollableObject* socket = nullptr;
    int timerId = -1;
  };

  explicit CConnectHandler(CDispatcher& dispatcher) : m_dispatcher(dispatcher) {}
  ~CConnectHandler() override;

  // The connect time-out passed.
  EStatus HandleTimeout(int id, const Time& now, void* data) override;

  EStatus disHandleError(IPollableObject* socket, EStatus status) override { return status; }
  EStatus disHandleInput(IPollableObject* socket) override { return eSuccess; }
  // The parked socket turned writable: the connect has finished.
  EStatus disHandleOutput(IPollableObject* socket) override;
  EStatus disHandleTimeoutEvent(IPollableObject*, const Time&, int) override { return eInternalError; }
  EStatus disNotifySocketDetach(IPollableObject* socket, DetachReason reason) override;
  EStatus disNotifySocketDeleted(IPollableObject*) override { return eSuccess; }
  EStatus disNotifySocketConnected(IPollableObject*) override { return eInternalError; }
  EStatus disHandleConnectError(IPollableObject*, EStatus) override { return eInternalError; }
  EStatus disHandleConnectTimeout(IPollableObject*) override { return eInternalError; }
  IPollableObject* disGetSocket() const override { return nullptr; }
  bool IsSocketAcceptor() const override { return false; }
  EStatus disNotifySocketAttach(IPollableObject*) override { return eSuccess; }
  EStatus disNotifyCancelConnect(IPollableObject*) override { return eInternalError; }

  // Records one parked connect (one per descriptor) and marks the socket
  // connecting.
  EStatus addPending(int fd, IBaseSockEventHandler* handler, IPollableObject* socket, int id);
  // Cancels the timer and forgets the record; eFail when the socket is not
  // connecting.
  EStatus CancelConnect(IPollableObject* socket);
  bool HasPending(const IPollableObject* socket) const;

 private:
  // Erases the record and takes the socket out of its handler's pending set.
  void dropPending(std::map<int, ConnectData>::iterator it);

  CDispatcher& m_dispatcher;
  std::map<int, ConnectData> m_pending;
};

}  // namespace sti
