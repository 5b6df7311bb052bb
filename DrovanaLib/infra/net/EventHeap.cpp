#include "net/EventHeap.h"

namespace sti {

EStatus CEventHeap::Init(unsigned long maxEvents) {
  return m_heap.Init(static_cast<int>(maxEvents));
}

EStatus CEventHeap::doRegister(const TimedEvent& event, int& id) {
  id = -1;
  if (!event.handler) return eInvalidParam;
  EStatus st = m_heap.insert(event, id);
  if (st != eSuccess) {
    id = -1;
    return st;
  }
  event.handler->addEvent(id);
  return eSuccess;
}

EStatus CEventHeap::RegisterEvent(const Time& when, ITimeEventHandler* handler, void* data, int& id) {
  TimedEvent event;
  event.time = when;
  event.handler = handler;
  event.data = data;
  return doRegister(event, id);
}

EStatus CEventHeap::RegisterRecurringEvent(const Time& first, const TimeDiff& period,
                                           ITimeEventHandler* handler, void* data, int& id) {
  TimedEvent event;
  event.time = first;
  event.handler = handler;
  event.data = data;
  event.recurring = true;
  event.interval = period.Get() < 0 ? TimeDiff() : period;
  return doRegister(event, id);
}

// Marks a live timer cancelled and tells its handler. The handler's
// callback may touch the heap, so nothing of the record is read after it.
void CEventHeap::cancel(int id, TimedEvent& event) {
  event.cancelled = true;
  event.fired = true;
  ITimeEventHandler* handler = event.handler;
  void* data = event.data;
  handler->HandleCancelEvent(id, data);
  handler->removeEvent(id);
}

EStatus CEventHeap::CancelEvent(int id) {
  TimedEvent* event = m_heap.get(id);
  if (!event) return eNotFound;
  m_removals.push_back(id);
  if (event->cancelled) return eNotFound;
  cancel(id, *event);
  return eSuccess;
}

EStatus CEventHeap::RescheduleEvent(int id, const Time& when) {
  TimedEvent* event = m_heap.get(id);
  if (!event) return eNotFound;
  event->time = when;
  event->fired = false;
  return m_heap.reinsert(id);
}

EStatus CEventHeap::RearmEvent(int id, const Time& when, bool recurring, const TimeDiff& period) {
  TimedEvent* event = m_heap.get(id);
  if (!event) return eNotFound;
  event->recurring = recurring;
  event->interval = recurring && period.Get() > 0 ? period : TimeDiff();
  return RescheduleEvent(id, when);
}

bool CEventHeap::IsPending(int id) {
  TimedEvent* event = m_heap.get(id);
  return event && !event->cancelled;
}

void CEventHeap::purge() {
  // Only cancelled nodes go: an id left on the list after its node was
  // already removed may have been handed to a new timer since.
  std::vector<int> removals;
  removals.swap(m_removals);
  for (int id : removals) {
    TimedEvent* event = m_heap.get(id);
    if (event && event->cancelled) m_heap.remove(id);
  }
}

bool CEventHeap::FirstDue(Time& when) {
  purge();
  while (!m_heap.empty()) {
    int id = -1;
    TimedEvent* event = nullptr;
    m_heap.get_first(id, event);
    if (!event->cancelled) {
      when = event->time;
      return true;
    }
    m_heap.remove(id);
  }
  return false;
}

EStatus CEventHeap::RunEvents() {
  const Time now = Time::GetCurrentTime();
  purge();
  while (!m_heap.empty()) {
    int id = -1;
    TimedEvent* event = nullptr;
    m_heap.get_first(id, event);
    if (!(event->time < now)) break;
    if (event->cancelled) {
      // Cancelled by a callback after the last purge: take it out.
      m_heap.remove(id);
      continue;
    }
    event->fired = true;
    event->handler->HandleTimeout(id, now, event->data);
    // The node cannot have moved or gone: removal happens only in a purge.
    event = m_heap.get(id);
    if (event && event->fired && !event->cancelled) {
      if (event->recurring) {
        Time next = now + event->interval;
        RescheduleEvent(id, next);
      } else {
        CancelEvent(id);
      }
    }
    purge();
  }
  return eSuccess;
}

EStatus CEventHeap::Shutdown() {
  purge();
  while (!m_heap.empty()) {
    int id = -1;
    TimedEvent* event = nullptr;
    m_heap.get_first(id, event);
    if (!event->cancelled) cancel(id, *event);
    m_heap.remove(id);
  }
  m_removals.clear();
  return eSuccess;
}

}  // namespace sti
