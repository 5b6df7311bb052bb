#pragma once

#include <vector>

#include "net/Heap.h"
#include "sti/Status.h"
#include "sti/Time.h"

namespace sti {

// The timers of one thread, ordered by due time. Owned by that thread's
// dispatcher and used only on its thread; nothing is locked. A cancelled
// timer stays in the heap until the next purge, so a callback may cancel
// any timer, its own included.
class CEventHeap {
 public:
  struct TimedEvent {
    Time time;
    ITimeEventHandler* handler = nullptr;
    void* data = nullptr;
    bool recurring = false;
    TimeDiff interval;
    bool cancelled = false;
    bool fired = false;  // set while the callback runs, cleared by a reschedule

    TimedEvent() = default;
    TimedEvent(const TimedEvent&) = default;
    TimedEvent& operator=(const TimedEvent&) = default;
    ~TimedEvent() {
      handler = nullptr;
      data = nullptr;
      cancelled = true;
      fired = true;
    }
    bool operator<(const TimedEvent& other) const { return time < other.time; }
  };

  CEventHeap() = default;
  CEventHeap(const CEventHeap&) = delete;
  CEventHeap& operator=(const CEventHeap&) = delete;

  EStatus Init(unsigned long maxEvents);

  EStatus RegisterEvent(const Time& when, ITimeEventHandler* handler, void* data, int& id);
  EStatus RegisterRecurringEvent(const Time& first, const TimeDiff& period, ITimeEventHandler* handler,
                                 void* data, int& id);
  EStatus CancelEvent(int id);
  EStatus RescheduleEvent(int id, const Time& when);
  // Moves a pending timer and makes it one-shot or recurring with `period`.
  EStatus RearmEvent(int id, const Time& when, bool recurring, const TimeDiff& period);
  // Fires every timer due strictly before the current time.
  EStatus RunEvents();
  // Cancels every pending timer, earliest first.
  EStatus Shutdown();

  // The timer's record while it is in the heap (cancelled ones included).
  const TimedEvent* GetEvent(int id) { return m_heap.get(id); }
  bool IsPending(int id);
  int size() const { return m_heap.size(); }
  // The due time of the earliest pending timer; false when there is none.
  bool FirstDue(Time& when);

 private:
  EStatus doRegister(const TimedEvent& event, int& id);
  void purge();
  void cancel(int id, TimedEvent& event);

  CHeap<TimedEvent> m_heap;
  std::vector<int> m_removals;
};

}  // namespace sti
