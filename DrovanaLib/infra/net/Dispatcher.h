#pragma once

#include <deque>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "net/EventHeap.h"
#include "net/PollableObject.h"
#include "net/Poller.h"
#include "net/SockEventHandler.h"
#include "sti/Logger.h"
#include "sti/Mutex.h"
#include "sti/Singleton.h"
#include "sti/Status.h"
#include "sti/Time.h"

namespace sti {

class CConnectHandler;
class CEventHelper;
class CCloseAfterWriteTimeoutHandler;

// One socket timer: owned by its entry in the socket's CSocketEventMap and
// freed when its heap timer is cancelled.
struct TEvent {
  int heapId = -1;
  int userId = 0;
  IPollableObject* socket = nullptr;
};

// A socket's timers by the caller's user id.
class CSocketEventMap : public std::map<int, TEvent*> {};

// Work a dispatcher runs at most every 500 ms and at every wait that times
// out.
class IIdleHandler {
 public:
  IIdleHandler() = default;
  IIdleHandler(const IIdleHandler&) = delete;
  IIdleHandler& operator=(const IIdleHandler&) = delete;
  // An attached handler unregisters itself from the calling thread's
  // dispatcher without notification.
  virtual ~IIdleHandler();
  virtual EStatus HandleIdle(const Time& now) = 0;
  virtual void OnAttach() {}
  virtual void OnDetach() {}

  bool isAttached() const { return m_attached; }
  void setAttached(bool attached) { m_attached = attached; }

 private:
  bool m_attached = false;
};

// Work a dispatcher's user holds back while the loop is busy and does once
// the loop has nothing ready, right before it would sleep (batching that
// must not add delay when the thread is idle).
class IDeferredWork {
 public:
  virtual ~IDeferredWork() = default;
  virtual void DoDeferredWork() = 0;
};

class IDispatcherVisitor {
 public:
  virtual ~IDispatcherVisitor() = default;
  virtual void Visit(const IPollableObject* socket, const IBaseSockEventHandler* handler) = 0;
};

// Adapts a dispatcher visitor to the poller's visitor.
class VisitPoller : public IPollerVisitor {
 public:
  explicit VisitPoller(IDispatcherVisitor* visitor) : m_visitor(visitor) {}
  void Visit(int fd, const IPollableObject* object) override {
    m_visitor->Visit(object, object ? object->getHandler() : nullptr);
  }

 private:
  IDispatcherVisitor* m_visitor;
};

// Collects every visited socket.
class CDoneVisitor : public IDispatcherVisitor {
 public:
  void Visit(const IPollableObject* socket, const IBaseSockEventHandler*) override {
    m_sockets.push_back(const_cast<IPollableObject*>(socket));
  }
  const std::vector<IPollableObject*>& GetSockets() const { return m_sockets; }

 private:
  std::vector<IPollableObject*> m_sockets;
};

// The event loop of one thread: serves the thread's sockets through their
// handlers and the thread's timers. Everything registered with it belongs to
// that thread and is used without locks; other threads reach it only
// through pipes and queues registered here. Owns every registered socket
// and deletes it on the loop pass after it was detached.
class CDispatcher {
 public:
  // Interest sets; turned into poller masks 1, 4 and 5.
  enum EEvent { eRead = 1, eWrite = 2, eReadWrite = 3 };

  static const unsigned long kMaxTimers = 65536;
  static const int kDefaultConnectTimeoutMs = 30000;
  static const int kIdleIntervalMs = 500;

  CDispatcher();
  virtual ~CDispatcher();
  CDispatcher(const CDispatcher&) = delete;
  CDispatcher& operator=(const CDispatcher&) = delete;

  // --- sockets ---------------------------------------------------------------

  // Registers the socket for the interest set under the handler; the
  // handler's disNotifySocketAttach answers for the registration. On
  // success the dispatcher owns the socket; on failure the caller keeps it.
  template <class S, class H>
  EStatus RegisterSocket(S* socket, H* handler, EEvent interest) {
    return registerSocket(socket, handler, interest);
  }
  // Detaches the socket (freed at the next deletion step). With notify the
  // handler first hears reason 0; without, it hears neither the detach nor
  // the deletion.
  void UnregisterSocket(IPollableObject* socket, bool notify);
  // Moves a registered socket to another handler; registration and
  // interest stay.
  template <class S, class H>
  EStatus ChangeHandler(S* socket, H* handler) {
    return changeHandler(socket, handler);
  }
  EStatus SetEventMask(const IPollableObject* socket, EEvent interest);
  EStatus SetReadMask(const IPollableObject* socket, bool on);
  EStatus SetWriteMask(const IPollableObject* socket, bool on);
  EStatus UnsetReadMask(const IPollableObject* socket) { return SetReadMask(socket, false); }
  EStatus UnsetWriteMask(const IPollableObject* socket) { return SetWriteMask(socket, false); }
  // Closes the socket once its pending output is written.
  EStatus CloseAfterWrite(IPollableObject* socket);
  void Traverse(IDispatcherVisitor* visitor);

  // --- timers ----------------------------------------------------------------

  EStatus RegisterTimeoutEvent(const Time& when, ITimeEventHandler* handler, void* data, int& id);
  EStatus RegisterRecurringEvent(const Time& first, const TimeDiff& period, ITimeEventHandler* handler,
                                 void* data, int& id);
  EStatus RescheduleTimeoutEvent(int id, const Time& when);
  EStatus RescheduleTimeoutEvent(int id, const TimeDiff& delay);
  EStatus CancelEvent(int id);
  bool IsTimerPending(int id) { return id >= 0 && m_heap.IsPending(id); }
  // Milliseconds until the earliest timer is due (0 when it is), at most
  // `limit`: a caller that waits in HandleEvents longer than that would
  // fire the timer late, since the wait itself does not look at timers.
  int MsUntilFirstTimer(int limit);
  // How long a loop that sleeps until its next work may wait before its
  // next pass: 0 while detached sockets wait to be freed, else until the
  // first timer or the idle handlers' next turn, at most `limit`. Sockets
  // end the wait when they turn ready.
  int MsUntilNextWork(int limit);

  // --- socket timers (delivered to the socket's handler, gone with it) --------
  //
  // Registering a user id the socket already has re-arms that timer at the
  // new time instead of refusing: timers are re-armed from their own
  // callbacks. The result is then 0.

  EStatus RegisterSocketTimeoutEvent(IPollableObject* socket, const Time& when, int userId);
  EStatus RegisterSocketTimeoutEvent(IPollableObject* socket, const TimeDiff& delay, int userId);
  EStatus RegisterRecurringSocketEvent(IPollableObject* socket, const Time& first, const TimeDiff& period,
                                       int userId);
  EStatus RescheduleSocketTimeoutEvent(IPollableObject* socket, int userId, const Time& when);
  EStatus RescheduleSocketTimeoutEvent(IPollableObject* socket, int userId, const TimeDiff& delay);
  EStatus CancelSocketEvent(IPollableObject* socket, int userId);
  bool HasSocketEvent(const IPollableObject* socket, int userId) const;

  // --- idle handlers ---------------------------------------------------------

  EStatus RegisterIdleHandler(IIdleHandler* handler);
  EStatus UnregisterIdleHandler(IIdleHandler* handler, bool notify);

  // --- work deferred until the loop is idle -----------------------------------

  // The work runs once: in the first pass that finds nothing ready and no
  // work for the next pass waiting (that pass checks readiness without
  // waiting first), or, while the loop stays busy, in the first pass after
  // one that did not ask for it again: batching lasts only as long as what
  // feeds it keeps coming, never for a count of passes or a time. Asking
  // again before it ran changes nothing.
  void DeferUntilIdle(IDeferredWork* work);
  // The work runs at the start of the next pass, after the due timers and
  // before the wait, and a pass that has such work waiting does not sleep:
  // for work that may not wait for readiness (input a handler has already
  // read but not yet handled). Asking again before it ran changes nothing.
  void RunOnNextPass(IDeferredWork* work);
  // Forgets the work, deferred or for the next pass (its owner is going away).
  void CancelDeferred(IDeferredWork* work);

  // --- loop and life ---------------------------------------------------------

  // One pass: delete detached sockets, fire due timers, run the work asked
  // for the next pass, wait at most timeoutMs (not at all when work for the
  // next pass is waiting; with deferred work: check without waiting first,
  // and do the deferred work that is due before waiting), serve the ready
  // sockets (the pass ends at the first failing one). 0, or the wait's
  // error other than eTimeout.
  EStatus HandleEvents(int timeoutMs);
  // Detaches (reason 3) and deletes every socket and cancels every timer.
  void Close();
  std::string GetStatistics() const { return std::string(); }

  // --- asynchronous connect --------------------------------------------------

  // Starts the socket's connect. eInProgress: the socket is parked until it
  // turns writable (the handler then gets the socket), fails, or the
  // connect time-out passes. 0: connected at once, registered for reading,
  // the handler already told. Any other status from the socket: the socket
  // is destroyed and the status returned; a failure to park or register
  // leaves the socket with the caller.
  template <class S, class H>
  EStatus Connect(H* handler, const typename S::AddressType& address, S* socket, bool async);
  // Abandons every pending connect of the handler.
  EStatus CancelConnects(IBaseSockEventHandler* handler, bool notify);

  EStatus registerPendingSocketTimeout(IPollableObject* socket, int& id);
  EStatus addPendingSocket(IBaseSockEventHandler* handler, IPollableObject* socket, int id);
  EStatus cancelPendingSocket(IBaseSockEventHandler* handler, IPollableObject* socket);
  EStatus doCancelConnect(IPollableObject* socket);
  EStatus setConnectState(IPollableObject* socket, EConnnectState state);

  // How long a parked connect may take (30 s unless changed; tests shorten it).
  void SetConnectTimeout(const TimeDiff& timeout) { m_connectTimeout = timeout; }
  const TimeDiff& GetConnectTimeout() const { return m_connectTimeout; }
  // Nothing in the library changes this (0: no time-out).
  void SetCloseAfterWriteTimeout(const TimeDiff& timeout) { m_closeAfterWriteTimeout = timeout; }

  // For the close-after-write handler.
  EStatus closeAfterWriteTimedOut(IPollableObject* socket);

  bool IsRegistered(const IPollableObject* socket) const { return m_poller.Contains(socket); }
  int PollerKind() const { return m_poller.Kind(); }

 private:
  friend class CEventHelper;

  EStatus registerSocket(IPollableObject* socket, IBaseSockEventHandler* handler, EEvent interest);
  EStatus changeHandler(IPollableObject* socket, IBaseSockEventHandler* handler);
  EStatus registerSocketTimer(IPollableObject* socket, const Time& when, bool recurring, const TimeDiff& period,
                              int userId);
  void deleteSocketTimers(IPollableObject* socket);
  void forgetCloseAfterWriteTimer(IPollableObject* socket, bool cancel);
  void leaveLoop(IPollableObject* socket);
  void deleteDetachedSockets();
  void runIdleHandlers(const Time& now);
  // Runs and empties the list; work asked for meanwhile waits in it.
  void runWork(std::vector<IDeferredWork*>& list);
  // Runs the deferred work that was not asked for since the last wait and
  // starts the next count. True when there was any.
  bool runUnaskedWork();
  EStatus wait(int timeoutMs);
  // The poller's wait; one that may sleep is noted in the hop trace.
  EStatus pollWait(int timeoutMs);
  void detachFailedSocket(IPollableObject* socket, EStatus status);
  static unsigned maskOf(EEvent interest);

  std::deque<IPollableObject*> m_detached;
  CPoller m_poller;
  std::unique_ptr<CEventHelper> m_socketTimerHandler;
  CEventHeap m_heap;
  TimeDiff m_closeAfterWriteTimeout;
  std::map<IPollableObject*, int> m_closeAfterWriteTimers;
  std::unique_ptr<CCloseAfterWriteTimeoutHandler> m_closeAfterWriteHandler;
  std::unique_ptr<CConnectHandler> m_connectHandler;
  std::list<IIdleHandler*> m_idleHandlers;
  std::vector<IDeferredWork*> m_deferredWork;
  std::vector<IDeferredWork*> m_nextPassWork;
  // The list wait() works through, while it does.
  std::vector<IDeferredWork*>* m_runningWork = nullptr;
  // Deferred work asked for since the last wait.
  std::vector<IDeferredWork*> m_deferredAsked;
  // Storage kept from pass to pass for the work being run and for the
  // work a busy pass finds due.
  std::vector<IDeferredWork*> m_workScratch;
  std::vector<IDeferredWork*> m_dueScratch;
  Time m_nextIdleTime;
  TimeDiff m_connectTimeout;
};

typedef CTSS_Singleton<CDispatcher, CMutex, 1880u> DispatcherSingleton;

// The calling thread's dispatcher, created on the thread's first call.
CDispatcher* Dispatcher();
// The calling thread's dispatcher if it has one (never creates it).
CDispatcher* CurrentDispatcher();

// Closes its thread's dispatcher when the thread's per-thread objects are
// torn down (it goes first, at longevity 1), so that sockets are detached
// and deleted while their handlers still exist.
class CDispatcherShutdownHelper {
 public:
  CDispatcherShutdownHelper() = default;
  ~CDispatcherShutdownHelper();
};

typedef CTSS_Singleton<CDispatcherShutdownHelper, CMutex, 1u> DispatcherShutdownHelperSingleton;

// --- template definitions -------------------------------------------------------

template <class S, class H>
EStatus CDispatcher::Connect(H* handler, const typename S::AddressType& address, S* socket, bool async) {
  EStatus st = socket->Connect(address, async);
  if (st != eSuccess && st != eInProgress) {
    delete socket;
    return st;
  }
  if (st == eInProgress) {
    int id = -1;
    st = registerPendingSocketTimeout(socket, id);
    if (st != eSuccess) return st;
    LOG_DEBUG << "Connect pending. address = " << socket->ToString() << " eventID = " << id;
    st = addPendingSocket(handler, socket, id);
    // Callers tell a parked connect from one that completed at once.
    return st == eSuccess ? eInProgress : st;
  }
  st = RegisterSocket(socket, handler, eRead);
  if (st != eSuccess) return st;
  return handler->disNotifySocketConnected(socket);
}

}  // namespace sti
