/*
 * Runs the event loop of one thread: a pass frees sockets detached earlier, fires timers, does
 * idle and deferred work, waits on the poller and hands readiness to each socket's handler. A
 * socket that leaves the loop is queued in m_detached and deleted by a later sweep, so a callback
 * can drop it while code further up the stack still holds the pointer. Socket timers sit both in
 * the heap and in a map on the socket, and the cancel callback keeps the two in step. Handlers may
 * call back into the dispatcher, so lists are copied or swapped before such calls and socket state
 * is checked again after them.
 */
#include "net/Dispatcher.h"

#include <algorithm>

#include "net/ConnectHandler.h"
#include "sti/HopTrace.h"
#include "sti/OS.h"

namespace sti {

namespace {

// The dispatcher of this thread while it exists. Lets timer users and
// handlers that die during the dispatcher's own teardown reach it without
// creating a new one.
thread_local CDispatcher* t_current = nullptr;

// Installed as the canceller of ITimeEventHandler, so timer users need no dispatcher of their own
// at hand. Gives eNotFound once the thread's dispatcher has gone.
EStatus cancelOnCurrentDispatcher(int id) {
  CDispatcher* dispatcher = CurrentDispatcher();
  if (!dispatcher) return eNotFound;
  return dispatcher->CancelEvent(id);
}

}  // namespace

// The handler of every socket timer; the timer's data is its TEvent.
class CEventHelper : public ITimeEventHandler {
 public:
  EStatus HandleTimeout(int id, const Time& now, void* data) override {
    TEvent* event = static_cast<TEvent*>(data);
    // The id must match the one stored after registration, so a call meant for another timer is
    // refused.
    if (!event || !event->socket || id != event->heapId) return eInternalError;
    IPollableObject* socket = event->socket;
    IBaseSockEventHandler* handler = socket->getHandler();
    if (!handler) return eInternalError;
    if (socket->isDetached()) {
      LOG_DEBUG << "Got timeout event-id " << event->userId << "(" << event->heapId
                << ") for an already deleted socket";
      return eSuccess;
    }
    // The event may be freed by the call (the socket unregistered): copy.
    int userId = event->userId;
    return handler->disHandleTimeoutEvent(socket, now, userId);
  }

  // Frees the TEvent of a cancelled socket timer. CancelSocketEvent and deleteSocketTimers rely on
  // this and do not free an event whose cancel succeeded.
  EStatus HandleCancelEvent(int id, void* data) override {
    TEvent* event = static_cast<TEvent*>(data);
    if (!event || id != event->heapId || !event->socket) return eInternalError;
    IPollableObject* socket = event->socket;
    LOG_DEBUG << "Canceling event " << event->userId << "(" << event->heapId << ") of socket "
              << socket->GetHandle();
    CSocketEventMap* timers = socket->getSocketTimers();
    if (!timers) return eInternalError;
    auto it = timers->find(event->userId);
    // Comparing the pointer too leaves alone an entry that has since taken over the same user id.
    if (it != timers->end() && it->second == event) timers->erase(it);
    delete event;
    return eSuccess;
  }
};

// Ends a close-after-write that waits too long (only with a positive
// close-after-write time-out).
class CCloseAfterWriteTimeoutHandler : public ITimeEventHandler {
 public:
  explicit CCloseAfterWriteTimeoutHandler(CDispatcher& dispatcher) : m_dispatcher(dispatcher) {}
  EStatus HandleTimeout(int id, const Time& now, void* data) override {
    return m_dispatcher.closeAfterWriteTimedOut(static_cast<IPollableObject*>(data));
  }

 private:
  CDispatcher& m_dispatcher;
};

// --- free functions ----------------------------------------------------------------

CDispatcher* CurrentDispatcher() { return t_current; }

// The thread's registered dispatcher goes first and the singleton is only the fallback. Teardown
// code calls CurrentDispatcher instead and copes with null.
CDispatcher* Dispatcher() {
  if (t_current) return t_current;
  return DispatcherSingleton::Instance();
}

void unregisterOnCurrentDispatcher(IPollableObject* socket, bool notify) {
  CDispatcher* dispatcher = CurrentDispatcher();
  if (dispatcher) dispatcher->UnregisterSocket(socket, notify);
}

CDispatcherShutdownHelper::~CDispatcherShutdownHelper() {
  CDispatcher* dispatcher = CurrentDispatcher();
  if (dispatcher) dispatcher->Close();
}

IIdleHandler::~IIdleHandler() {
  if (!m_attached) return;
  CDispatcher* dispatcher = CurrentDispatcher();
  // No notice is asked for: the derived part of the handler is already destroyed here, so its
  // OnDetach could not be reached.
  if (dispatcher) dispatcher->UnregisterIdleHandler(this, false);
}

// --- construction ------------------------------------------------------------------

CDispatcher::CDispatcher() : m_connectTimeout(kDefaultConnectTimeoutMs, MILLISECONDS) {
  ITimeEventHandler::SetTimerCanceller(&cancelOnCurrentDispatcher);
  m_poller.Init();
  m_heap.Init(kMaxTimers);
  m_socketTimerHandler.reset(new CEventHelper);
  m_closeAfterWriteHandler.reset(new CCloseAfterWriteTimeoutHandler(*this));
  m_connectHandler.reset(new CConnectHandler(*this));
  m_nextIdleTime = Time::GetCurrentTime() + TimeDiff(kIdleIntervalMs, MILLISECONDS);
  // The first dispatcher made on a thread keeps the place. The destructor clears the pointer only
  // when it is its own, so a second dispatcher does not disturb the first.
  if (!t_current) t_current = this;
  // The thread's shutdown companion closes this dispatcher before the
  // thread's other per-thread objects go.
  DispatcherShutdownHelperSingleton::Instance();
}

// The order matters. Close deletes the registered sockets, the connect handler's destructor may
// queue further ones, and the sweep after it frees those. The two timer handlers go later, since
// dropping a socket's timers can still call back into them, and t_current is cleared last so that
// dying handlers can reach this object until then.
CDispatcher::~CDispatcher() {
  Close();
  m_connectHandler.reset();
  deleteDetachedSockets();
  m_poller.Done();
  m_closeAfterWriteHandler.reset();
  m_socketTimerHandler.reset();
  if (t_current == this) t_current = nullptr;
}

unsigned CDispatcher::maskOf(EEvent interest) {
  unsigned mask = 0;
  if (interest & eRead) mask |= STI_OS::ePollRead;
  if (interest & eWrite) mask |= STI_OS::ePollWrite;
  return mask;
}

// --- sockets -------------------------------------------------------------------------

EStatus CDispatcher::registerSocket(IPollableObject* socket, IBaseSockEventHandler* handler, EEvent interest) {
  if (!socket || !handler) return eInternalError;
  // Kept so that a refusal by the poller leaves the socket with the handler it had.
  IBaseSockEventHandler* previous = socket->getHandler();
  socket->setHandler(handler);
  EStatus st = m_poller.RegisterSocket(socket, maskOf(interest));
  if (st != eSuccess) {
    socket->setHandler(previous);
    return st;
  }
  socket->setDetached(false);
  handler->addAttachedSocket(socket);
  // Told last, when the poller, the socket and the handler's attached set agree. A failing status
  // is returned, but the socket stays registered.
  return handler->disNotifySocketAttach(socket);
}

// Only the receiver of events changes: the poller entry, its interest mask and the socket's timers
// stay as they are.
EStatus CDispatcher::changeHandler(IPollableObject* socket, IBaseSockEventHandler* handler) {
  if (!socket || !handler) return eInternalError;
  IBaseSockEventHandler* old = socket->getHandler();
  if (old) {
    old->removeAttachedSocket(socket);
    old->disNotifySocketDetach(socket, IBaseSockEventHandler::eDetachHandlerChange);
  }
  socket->setHandler(handler);
  handler->addAttachedSocket(socket);
  return handler->disNotifySocketAttach(socket);
}

// With notify the handler hears of the detach now and stays set, so the sweep tells it of the
// deletion too. Without it the handler is cleared and hears neither. The object itself is not
// deleted here, as the caller may be inside a callback of this very socket.
void CDispatcher::UnregisterSocket(IPollableObject* socket, bool notify) {
  if (!socket) return;
  if (socket->isDetached()) {
    IBaseSockEventHandler* handler = socket->getHandler();
    // A silent call on a socket already queued cuts its handler off, so that the sweep will not
    // call a handler that may be gone by then.
    if (!notify && handler) {
      handler->removeDetachedSocket(socket);
      socket->setHandler(nullptr);
    }
    return;
  }
  m_poller.UnregisterSocket(socket);
  // Marks the socket detached before the handler is called, so an UnregisterSocket from inside
  // that call takes the early branch above and does not queue the socket twice.
  leaveLoop(socket);
  IBaseSockEventHandler* handler = socket->getHandler();
  if (handler) {
    if (notify) handler->disNotifySocketDetach(socket, IBaseSockEventHandler::eDetachByOwner);
    handler->removeAttachedSocket(socket);
    if (!notify) socket->setHandler(nullptr);
  }
  m_detached.push_back(socket);
  // Read again, because the notice or the silent branch may have cleared it.
  handler = socket->getHandler();
  if (handler) handler->addDetachedSocket(socket);
}

EStatus CDispatcher::SetEventMask(const IPollableObject* socket, EEvent interest) {
  if (!socket) return eInternalError;
  return m_poller.SetEventMask(socket, maskOf(interest));
}

EStatus CDispatcher::SetReadMask(const IPollableObject* socket, bool on) {
  if (!socket) return eInternalError;
  return on ? m_poller.SetReadMask(socket) : m_poller.UnsetReadMask(socket);
}

EStatus CDispatcher::SetWriteMask(const IPollableObject* socket, bool on) {
  if (!socket) return eInternalError;
  return on ? m_poller.SetWriteMask(socket) : m_poller.UnsetWriteMask(socket);
}

EStatus CDispatcher::CloseAfterWrite(IPollableObject* socket) {
  if (!socket) return eInternalError;
  unsigned mask = 0;
  EStatus st = m_poller.GetEventMask(socket, mask);
  if (st != eSuccess && st != eNotFound) return st;
  // Without write interest no output is waiting, so the socket can go at once. A socket the poller
  // does not know keeps mask 0 and takes the same way.
  if (!(mask & STI_OS::ePollWrite)) {
    UnregisterSocket(socket, true);
    return eSuccess;
  }
  // From here only output counts. HandleEvents finishes the close when the output handler reports
  // eNoMoreData; with a time-out that is not positive, nothing else limits the wait.
  if (mask & STI_OS::ePollRead) m_poller.UnsetReadMask(socket);
  STI_OS::shutdownSocket(socket->GetHandle(), STI_OS::eShutdownReceive);
  socket->setCloseAfterWrite(true);
  if (m_closeAfterWriteTimeout.Get() <= 0) return eSuccess;
  // A second request keeps the timer of the first, so repeated calls cannot push the deadline
  // back.
  if (m_closeAfterWriteTimers.count(socket)) return eInternalError;
  int id = -1;
  st = m_heap.RegisterEvent(Time::GetCurrentTime() + m_closeAfterWriteTimeout, m_closeAfterWriteHandler.get(),
                            socket, id);
  if (st == eSuccess) m_closeAfterWriteTimers[socket] = id;
  return st;
}

EStatus CDispatcher::closeAfterWriteTimedOut(IPollableObject* socket) {
  LOG_INFO << "Timed-out while waiting for close-after-write on socket " << (socket ? socket->GetHandle() : -1);
  auto it = m_closeAfterWriteTimers.find(socket);
  if (it == m_closeAfterWriteTimers.end()) return eInternalError;
  // Erased before the socket is unregistered; otherwise leaveLoop would find the entry and cancel
  // the timer that is firing right now.
  m_closeAfterWriteTimers.erase(it);
  UnregisterSocket(socket, true);
  return eSuccess;
}

void CDispatcher::forgetCloseAfterWriteTimer(IPollableObject* socket, bool cancel) {
  // A socket leaving the loop takes its close-after-write timer along, so
  // the timer never fires for a deleted socket.
  auto it = m_closeAfterWriteTimers.find(socket);
  if (it == m_closeAfterWriteTimers.end()) return;
  int id = it->second;
  m_closeAfterWriteTimers.erase(it);
  if (cancel) m_heap.CancelEvent(id);
}

void CDispatcher::Traverse(IDispatcherVisitor* visitor) {
  if (!visitor) return;
  VisitPoller adapter(visitor);
  m_poller.Visit(&adapter);
}

// --- timers ------------------------------------------------------------------------

EStatus CDispatcher::RegisterTimeoutEvent(const Time& when, ITimeEventHandler* handler, void* data, int& id) {
  return m_heap.RegisterEvent(when, handler, data, id);
}

EStatus CDispatcher::RegisterRecurringEvent(const Time& first, const TimeDiff& period, ITimeEventHandler* handler,
                                            void* data, int& id) {
  return m_heap.RegisterRecurringEvent(first, period, handler, data, id);
}

EStatus CDispatcher::RescheduleTimeoutEvent(int id, const Time& when) { return m_heap.RescheduleEvent(id, when); }

EStatus CDispatcher::RescheduleTimeoutEvent(int id, const TimeDiff& delay) {
  return m_heap.RescheduleEvent(id, Time::GetCurrentTime() + delay);
}

EStatus CDispatcher::CancelEvent(int id) {
  // Ids start out as -1 until the heap has given one, so a timer that was not registered ends
  // here.
  if (id < 0) return eNotFound;
  return m_heap.CancelEvent(id);
}

// --- socket timers -----------------------------------------------------------------

EStatus CDispatcher::registerSocketTimer(IPollableObject* socket, const Time& when, bool recurring,
                                         const TimeDiff& period, int userId) {
  if (!socket) return eInternalError;
  CSocketEventMap* timers = socket->getSocketTimers();
  if (timers) {
    auto it = timers->find(userId);
    if (it != timers->end()) {
      TEvent* existing = it->second;
      // A user id names one timer per socket, so asking again moves the live one. Registering id 3
      // for 5 seconds ahead and then for 10 leaves a single timer, due at the later time.
      if (existing->heapId >= 0 && m_heap.IsPending(existing->heapId))
        return m_heap.RearmEvent(existing->heapId, when, recurring, period);
      // A stale entry (its timer is gone): replace it.
      timers->erase(it);
      delete existing;
    }
  }
  std::unique_ptr<TEvent> event(new (std::nothrow) TEvent);
  if (!event) return eNoMemory;
  event->userId = userId;
  event->socket = socket;
  // Made at the first timer, so sockets without timers carry no map. It then belongs to the socket
  // until deleteSocketTimers frees it.
  if (!timers) {
    timers = new (std::nothrow) CSocketEventMap;
    if (!timers) return eNoMemory;
    socket->setSocketTimers(timers);
  }
  if (!timers->emplace(userId, event.get()).second) return eAlreadyExists;
  // Ownership passes to the pair of map entry and heap timer; the cancel callback deletes the
  // event through the heap's data pointer.
  TEvent* raw = event.release();
  int id = -1;
  EStatus st = recurring ? m_heap.RegisterRecurringEvent(when, period, m_socketTimerHandler.get(), raw, id)
                         : m_heap.RegisterEvent(when, m_socketTimerHandler.get(), raw, id);
  if (st != eSuccess) {
    timers->erase(userId);
    delete raw;
    return st;
  }
  // Known only after registration. Until then it must read as negative, since that is how
  // deleteSocketTimers tells an event without a heap timer.
  raw->heapId = id;
  return eSuccess;
}

EStatus CDispatcher::RegisterSocketTimeoutEvent(IPollableObject* socket, const Time& when, int userId) {
  return registerSocketTimer(socket, when, false, TimeDiff(), userId);
}

EStatus CDispatcher::RegisterSocketTimeoutEvent(IPollableObject* socket, const TimeDiff& delay, int userId) {
  return registerSocketTimer(socket, Time::GetCurrentTime() + delay, false, TimeDiff(), userId);
}

EStatus CDispatcher::RegisterRecurringSocketEvent(IPollableObject* socket, const Time& first,
                                                  const TimeDiff& period, int userId) {
  return registerSocketTimer(socket, first, true, period, userId);
}

EStatus CDispatcher::RescheduleSocketTimeoutEvent(IPollableObject* socket, int userId, const Time& when) {
  if (!socket || !socket->getSocketTimers()) return eInternalError;
  CSocketEventMap* timers = socket->getSocketTimers();
  auto it = timers->find(userId);
  if (it == timers->end()) return eNotFound;
  return m_heap.RescheduleEvent(it->second->heapId, when);
}

EStatus CDispatcher::RescheduleSocketTimeoutEvent(IPollableObject* socket, int userId, const TimeDiff& delay) {
  return RescheduleSocketTimeoutEvent(socket, userId, Time::GetCurrentTime() + delay);
}

EStatus CDispatcher::CancelSocketEvent(IPollableObject* socket, int userId) {
  if (!socket || !socket->getSocketTimers()) return eInternalError;
  CSocketEventMap* timers = socket->getSocketTimers();
  auto it = timers->find(userId);
  if (it == timers->end()) return eNotFound;
  TEvent* event = it->second;
  if (event->socket != socket || event->userId != userId) return eInternalError;
  // The cancel callback erases the map entry and deletes the event, so neither `it` nor `event`
  // may be used after this call.
  return m_heap.CancelEvent(event->heapId);
}

bool CDispatcher::HasSocketEvent(const IPollableObject* socket, int userId) const {
  return socket && socket->getSocketTimers() && socket->getSocketTimers()->count(userId) != 0;
}

void CDispatcher::deleteSocketTimers(IPollableObject* socket) {
  CSocketEventMap* timers = socket->getSocketTimers();
  if (!timers) return;
  // Each round must shrink the map or the loop would not end: a successful cancel removes the
  // entry through the callback, and the branch below removes it by hand when the heap has no such
  // timer.
  while (!timers->empty()) {
    auto it = timers->begin();
    TEvent* event = it->second;
    if (event->heapId < 0 || m_heap.CancelEvent(event->heapId) != eSuccess) {
      // Not (or no longer) a live heap timer: the cancel callback will not
      // free it.
      auto again = timers->find(it->first);
      if (again != timers->end() && again->second == event) {
        timers->erase(again);
        delete event;
      }
    }
  }
  socket->setSocketTimers(nullptr);
  delete timers;
}

// --- idle handlers -----------------------------------------------------------------

EStatus CDispatcher::RegisterIdleHandler(IIdleHandler* handler) {
  if (!handler) return eInternalError;
  m_idleHandlers.push_back(handler);
  handler->OnAttach();
  handler->setAttached(true);
  return eSuccess;
}

EStatus CDispatcher::UnregisterIdleHandler(IIdleHandler* handler, bool notify) {
  // Drops each copy of the handler, so one registered twice is gone after a single call. It is off
  // the list before OnDetach runs.
  m_idleHandlers.remove(handler);
  if (!handler) return eSuccess;
  handler->setAttached(false);
  if (notify) handler->OnDetach();
  return eSuccess;
}

void CDispatcher::runIdleHandlers(const Time& now) {
  // Walks a copy, since HandleIdle may register or unregister handlers and so change the list.
  std::vector<IIdleHandler*> handlers(m_idleHandlers.begin(), m_idleHandlers.end());
  for (IIdleHandler* handler : handlers) handler->HandleIdle(now);
  // Counted from the time taken before the handlers ran, so slow handlers shorten the gap to the
  // next round.
  m_nextIdleTime = now + TimeDiff(kIdleIntervalMs, MILLISECONDS);
}

// --- deferred work -------------------------------------------------------------------

namespace {

// Null is ignored and a repeated request keeps its first place, so work runs in the order in which
// it was first asked for.
void addOnce(std::vector<IDeferredWork*>& list, IDeferredWork* work) {
  if (work && std::find(list.begin(), list.end(), work) == list.end()) list.push_back(work);
}

}  // namespace

// The first list holds what is still to be done, the second what was asked for since the last
// check. Their difference tells runUnaskedWork which work has gone quiet.
void CDispatcher::DeferUntilIdle(IDeferredWork* work) {
  addOnce(m_deferredWork, work);
  addOnce(m_deferredAsked, work);
}

void CDispatcher::RunOnNextPass(IDeferredWork* work) { addOnce(m_nextPassWork, work); }

void CDispatcher::runWork(std::vector<IDeferredWork*>& list) {
  // Work asked for again while this runs goes to the emptied list. The
  // lists trade their storage with the scratch list, so a busy loop does
  // not allocate; work that runs the loop itself gets a list of its own.
  std::vector<IDeferredWork*> nested;
  std::vector<IDeferredWork*>& work = m_runningWork ? nested : m_workScratch;
  // Put back at the end, so that after a nested run the outer list is again the one in which
  // CancelDeferred blanks items.
  std::vector<IDeferredWork*>* outer = m_runningWork;
  work.swap(list);
  m_runningWork = &work;
  // Slots are read through a reference, so a null written by an earlier item is seen. Blanking
  // instead of erasing keeps this iteration valid.
  for (IDeferredWork*& item : work) {
    // Work cancelled by an earlier item was blanked out.
    if (item) item->DoDeferredWork();
  }
  work.clear();
  m_runningWork = outer;
}

// Picks the deferred work that was not asked for again since the last check. With A and B deferred
// and only A asked for again, B runs now and A stays; if A is not asked for before the next check,
// it runs then.
bool CDispatcher::runUnaskedWork() {
  std::vector<IDeferredWork*>& due = m_dueScratch;
  due.clear();
  for (auto it = m_deferredWork.begin(); it != m_deferredWork.end();) {
    if (std::find(m_deferredAsked.begin(), m_deferredAsked.end(), *it) == m_deferredAsked.end()) {
      due.push_back(*it);
      it = m_deferredWork.erase(it);
    } else {
      ++it;
    }
  }
  // What the work asks for while it runs counts for the next pass.
  m_deferredAsked.clear();
  if (due.empty()) return false;
  runWork(due);
  return true;
}

// The lists hold bare pointers, so work must be cancelled before it is destroyed. The waiting
// lists can be erased from, but the running one is being walked and is only blanked.
void CDispatcher::CancelDeferred(IDeferredWork* work) {
  m_deferredWork.erase(std::remove(m_deferredWork.begin(), m_deferredWork.end(), work), m_deferredWork.end());
  m_deferredAsked.erase(std::remove(m_deferredAsked.begin(), m_deferredAsked.end(), work), m_deferredAsked.end());
  m_nextPassWork.erase(std::remove(m_nextPassWork.begin(), m_nextPassWork.end(), work), m_nextPassWork.end());
  if (m_runningWork) std::replace(m_runningWork->begin(), m_runningWork->end(), work, static_cast<IDeferredWork*>(nullptr));
}

EStatus CDispatcher::pollWait(int timeoutMs) {
  // A check that does not sleep is not measured. Of the others only those that end with readiness
  // are recorded, with the whole time spent waiting, so time-outs do not distort the figures.
  if (timeoutMs == 0 || !HopTraceOn()) return m_poller.Wait(timeoutMs);
  const unsigned long long from = HopClockNs();
  EStatus st = m_poller.Wait(timeoutMs);
  if (st == eSuccess) RecordHop(eHopWake, HopClockNs() - from);
  return st;
}

EStatus CDispatcher::wait(int timeoutMs) {
  // Work for the next pass must not wait behind a sleep.
  const bool inHand = !m_nextPassWork.empty();
  if (inHand) timeoutMs = 0;
  if (m_deferredWork.empty()) return pollWait(timeoutMs);
  // A look without sleeping decides between idle and busy. If no further look is needed, its
  // status is returned and the sockets it found are still there for GetNextReadySocket.
  EStatus st = m_poller.Wait(0);
  if (st == eTimeout && !inHand) {
    // Nothing is ready and nothing in hand: the work is done now, before
    // sleeping. Work deferred again meanwhile makes this wait a check.
    m_deferredAsked.clear();
    runWork(m_deferredWork);
    // With a time-out of 500, the loop sleeps up to 500 ms if the work deferred nothing new, and
    // only checks with 0 if it did, so the new work is not left behind a sleep.
    return pollWait(m_deferredWork.empty() ? timeoutMs : 0);
  }
  // Busy: what the last pass did not ask for again has nothing more coming
  // and is done now; readiness is looked at again after it.
  return runUnaskedWork() ? m_poller.Wait(0) : st;
}

// --- loop --------------------------------------------------------------------------

// After the socket's poll entry has gone: drops its timers and marks it
// detached and idle.
void CDispatcher::leaveLoop(IPollableObject* socket) {
  deleteSocketTimers(socket);
  forgetCloseAfterWriteTimer(socket, true);
  socket->setDetached(true);
  socket->SetConnectState(eIdle);
}

void CDispatcher::deleteDetachedSockets() {
  std::deque<IPollableObject*> queue;
  // Sockets that the callbacks detach go to the emptied queue and wait for the next sweep, so this
  // walk is not disturbed.
  queue.swap(m_detached);
  for (IPollableObject* socket : queue) {
    IBaseSockEventHandler* handler = socket->getHandler();
    if (handler) {
      // Done before the notice, as the handler may be gone after it and must not be touched again.
      handler->removeDetachedSocket(socket);
      handler->disNotifySocketDeleted(socket);  // may delete the handler
      socket->setHandler(nullptr);
    }
    // The timers were dropped when the socket left the loop, but a callback may have set new ones
    // since, and those would point to a deleted socket.
    deleteSocketTimers(socket);
    delete socket;
  }
}

// Unlike UnregisterSocket, this calls the handler while the poller entry still exists. The
// callbacks may therefore unregister the socket or change its handler themselves, which is why
// both are checked again.
void CDispatcher::detachFailedSocket(IPollableObject* socket, EStatus status) {
  if (socket->isDetached()) return;
  LOG_DEBUG << "Notifying detach for " << socket->GetHandle() << " st=" << status;
  IBaseSockEventHandler* handler = socket->getHandler();
  if (handler) {
    handler->disNotifySocketDetach(socket, IBaseSockEventHandler::eDetachFailure);
    if (socket->getHandler() == handler) {
      handler->removeAttachedSocket(socket);
      handler->addDetachedSocket(socket);
    }
    handler->disHandleError(socket, status);
  }
  if (socket->isDetached()) return;  // a callback has unregistered it already
  // Queued only if the poller entry was removed by this call, which keeps the socket from entering
  // the deletion queue a second time.
  if (m_poller.UnregisterSocket(socket) == eSuccess) {
    leaveLoop(socket);
    m_detached.push_back(socket);
  }
}

int CDispatcher::MsUntilFirstTimer(int limit) {
  Time due;
  if (!m_heap.FirstDue(due)) return limit;
  const Time now = Time::GetCurrentTime();
  if (due <= now) return 0;
  // Timers fire once strictly past due: one millisecond more.
  const long long ms = static_cast<long long>((due - now).Get()) + 1;
  // A timer due in 40 ms gives 41 under a limit of 1000 and 30 under a limit of 30. Comparing as
  // long long before the cast keeps a far-off time from overflowing the int.
  return ms < limit ? static_cast<int>(ms) : limit;
}

int CDispatcher::MsUntilNextWork(int limit) {
  // A socket detached during the last pass's timers is freed (and its
  // handler told) at the start of the next pass, which must not wait.
  if (!m_detached.empty() || !m_nextPassWork.empty()) return 0;
  // The nearest event wins: with a limit of 1000, a timer due in 400 ms and idle handlers due in
  // 100, the answer is 101. Work from DeferUntilIdle is not counted, since wait() sees to it
  // before it sleeps.
  int wait = MsUntilFirstTimer(limit);
  if (!m_idleHandlers.empty()) {
    const Time now = Time::GetCurrentTime();
    if (!(now > m_nextIdleTime)) {
      const long long ms = static_cast<long long>((m_nextIdleTime - now).Get()) + 1;
      if (ms < wait) wait = static_cast<int>(ms);
    } else {
      wait = 0;
    }
  }
  return wait;
}

// Does one pass. Work that is already due comes before the wait so that a sleep cannot hold it up.
// A time-out is an ordinary end and gives eSuccess, while other poller failures go to the caller.
EStatus CDispatcher::HandleEvents(int timeoutMs) {
  deleteDetachedSockets();
  m_heap.RunEvents();
  if (!m_idleHandlers.empty()) {
    Time now = Time::GetCurrentTime();
    // Serves the idle handlers of a loop that is too busy to time out. After a time-out below they
    // run without regard to the interval.
    if (now > m_nextIdleTime) runIdleHandlers(now);
  }
  if (!m_nextPassWork.empty()) runWork(m_nextPassWork);

  EStatus st = wait(timeoutMs);
  if (st == eTimeout) {
    if (!m_idleHandlers.empty()) runIdleHandlers(Time::GetCurrentTime());
    return eSuccess;
  }
  if (st != eSuccess) return st;

  for (;;) {
    IPollableObject* socket = nullptr;
    unsigned flags = 0;
    if (m_poller.GetNextReadySocket(socket, flags) != eSuccess || !socket) {
      deleteDetachedSockets();
      return eSuccess;
    }
    IBaseSockEventHandler* handler = socket->getHandler();
    // A socket let go silently has no handler left; it only waits for the sweep.
    if (!handler) continue;

    // An error flag without write readiness skips both handler calls. With write readiness the
    // output handler's status replaces this one, and the flag is looked at again after the read
    // step.
    st = (flags & STI_OS::ePollError) ? eSocketError : eSuccess;

    if (flags & STI_OS::ePollWrite) {
      // Output goes first, so a finished connect is handed over before any input is read. From
      // either handler eNoMoreData switches the matching interest off and eMoreData switches it
      // on; any other failure ends in detachFailedSocket.
      st = handler->disHandleOutput(socket);
      if (socket->isDetached()) {
        // The handler let go of the socket; nothing more to do with it.
        if (st == eNoMoreData || st == eMoreData) st = eSuccess;
      } else if (st == eNoMoreData) {
        st = m_poller.UnsetWriteMask(socket);
        // The last waiting output has gone, so the close asked for by CloseAfterWrite happens
        // here. The pass ends with it, and the next wait reports the sockets that are still ready.
        if (socket->isCloseAfterWrite()) {
          STI_OS::shutdownSocket(socket->GetHandle(), STI_OS::eShutdownSend);
          forgetCloseAfterWriteTimer(socket, true);
          UnregisterSocket(socket, true);
          return eSuccess;
        }
      } else if (st == eMoreData) {
        st = m_poller.SetWriteMask(socket);
      }
    }

    if (st == eSuccess && (flags & STI_OS::ePollRead)) {
      if (socket->isCloseAfterWrite() || socket->isDetached()) {
        LOG_DEBUG << "Data waiting for read on socket " << socket->GetHandle() << ", but waiting close. Ignored";
      } else {
        // Read again because the output step may have changed it: after a connect, CConnectHandler
        // has put the real handler in its place, and input of the same pass must go there.
        handler = socket->getHandler();
        st = handler ? handler->disHandleInput(socket) : eSuccess;
        if (socket->isDetached()) {
          if (st == eNoMoreData || st == eMoreData) st = eSuccess;
        } else if (st == eNoMoreData) {
          st = m_poller.UnsetReadMask(socket);
        } else if (st == eMoreData) {
          st = m_poller.SetReadMask(socket);
        } else if (st != eSuccess) {
          LOG_DEBUG << "HandleInput() for socket " << socket->GetHandle() << " returned with status " << st;
        }
      }
    }

    // Reached with success when the output handler was content despite the error flag. Input that
    // was ready has been offered to the handler by now, and only then is the socket given up.
    if (st == eSuccess && (flags & STI_OS::ePollError) && !socket->isDetached()) st = eSocketError;
    if (st == eSuccess) continue;

    // The pass ends with the first failing socket; the others are reported
    // again by the next wait.
    detachFailedSocket(socket, st);
    return eSuccess;
  }
}

void CDispatcher::Close() {
  // Notes the registered sockets before any callback runs. The pointers stay good through the
  // notices below, because unregistering a socket only queues it.
  CDoneVisitor visitor;
  Traverse(&visitor);
  deleteDetachedSockets();

  std::list<IIdleHandler*> idle;
  // Swapped out, so a handler that unregisters itself or others from OnDetach does not change the
  // list being walked.
  idle.swap(m_idleHandlers);
  for (IIdleHandler* handler : idle) {
    handler->setAttached(false);
    handler->OnDetach();
  }

  const std::vector<IPollableObject*>& sockets = visitor.GetSockets();
  // Two rounds: the first tells the handlers while the noted sockets still exist, so a handler may
  // look at its other sockets, and the second deletes them. One that a callback has already
  // unregistered is skipped here but still deleted below.
  for (IPollableObject* socket : sockets) {
    if (socket->isDetached()) continue;
    m_poller.UnregisterSocket(socket);
    leaveLoop(socket);
    IBaseSockEventHandler* handler = socket->getHandler();
    if (handler) {
      handler->disNotifySocketDetach(socket, IBaseSockEventHandler::eDetachClosing);
      handler->removeAttachedSocket(socket);
      if (socket->getHandler() == handler) handler->addDetachedSocket(socket);
    }
  }

  // Stops the timers before the sockets they point to are deleted. Socket events still left in a
  // map after it are freed by deleteSocketTimers.
  m_heap.Shutdown();

  for (IPollableObject* socket : sockets) {
    // Sockets unregistered by the callbacks above sit in the deletion
    // queue as well: take them out so that each is destroyed once.
    for (auto it = m_detached.begin(); it != m_detached.end();) {
      if (*it == socket)
        it = m_detached.erase(it);
      else
        ++it;
    }
    IBaseSockEventHandler* handler = socket->getHandler();
    if (handler) {
      handler->removeDetachedSocket(socket);
      handler->disNotifySocketDeleted(socket);
      socket->setHandler(nullptr);
    }
    deleteSocketTimers(socket);
    delete socket;
  }
  // Catches sockets that the callbacks queued and that were not among those noted at the start.
  deleteDetachedSockets();
}

// --- asynchronous connect ----------------------------------------------------------

EStatus CDispatcher::registerPendingSocketTimeout(IPollableObject* socket, int& id) {
  // The socket travels as the timer's data, from which CConnectHandler::HandleTimeout finds the
  // record again.
  return m_heap.RegisterEvent(Time::GetCurrentTime() + m_connectTimeout, m_connectHandler.get(), socket, id);
}

EStatus CDispatcher::addPendingSocket(IBaseSockEventHandler* handler, IPollableObject* socket, int id) {
  handler->addPendingSocket(socket);
  // Recorded before the poller knows the socket, so the connect handler finds the record as soon
  // as events for it can arrive.
  m_connectHandler->addPending(socket->GetHandle(), handler, socket, id);
  EStatus st = RegisterSocket(socket, m_connectHandler.get(), eWrite);
  if (st != eSuccess) {
    // Not parked after all: undo, the socket stays with the caller.
    m_connectHandler->CancelConnect(socket);
    handler->removePendingSocket(socket);
    // Must follow CancelConnect, which refuses a socket that is not in eConnecting and would then
    // leave the record and its timer behind.
    socket->SetConnectState(eIdle);
  }
  return st;
}

// Ends only the waiting for the connect. The socket stays in the poller, so a caller that wants to
// be rid of it must unregister it too, as CancelConnects does.
EStatus CDispatcher::cancelPendingSocket(IBaseSockEventHandler* handler, IPollableObject* socket) {
  EStatus st = m_connectHandler->CancelConnect(socket);
  if (handler) handler->removePendingSocket(socket);
  return st;
}

EStatus CDispatcher::doCancelConnect(IPollableObject* socket) { return m_connectHandler->CancelConnect(socket); }

EStatus CDispatcher::setConnectState(IPollableObject* socket, EConnnectState state) {
  if (!socket) return eInternalError;
  socket->SetConnectState(state);
  return eSuccess;
}

EStatus CDispatcher::CancelConnects(IBaseSockEventHandler* handler, bool notify) {
  if (!handler) return eSuccess;
  for (IPollableObject* socket : handler->getPendingSockets()) {
    doCancelConnect(socket);
    handler->removePendingSocket(socket);
    if (notify) handler->disNotifyCancelConnect(socket);
    // Silent, because the handler registered for a parked socket is the connect handler; the real
    // one is told directly before and after. Its deletion notice comes while the object still
    // waits in the queue for the next sweep.
    UnregisterSocket(socket, false);
    if (notify) handler->disNotifySocketDeleted(socket);
  }
  return eSuccess;
}

}  // namespace sti
