/*
 * Checks a growing pool allocator, a heap whose entries are addressed by id, and the timer heap
 * that calls handlers once their time has passed. The timer tests share one fixture: a clock the
 * tests move by hand, a handler that logs its callbacks, and the heap under test. A test registers
 * timers relative to the clock, advances it, calls RunEvents, and then compares the logged kinds
 * and ids with the expected order. Timeouts come out of RunEvents, while cancel notices also come
 * out of CancelEvent and Shutdown, so the log shows both what was called and in which order.
 */
#include "net/EventHeap.h"

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "NetTestSupport.h"
#include "net/Heap.h"
#include "net/PoolAllocator.h"

using sti::CEventHeap;
using sti::Time;
using sti::TimeDiff;

namespace {

// Records every callback; an optional action runs inside HandleTimeout.
class RecordingHandler : public sti::ITimeEventHandler {
 public:
  struct Call {
    char kind;  // 'T' timeout, 'C' cancel
    int id;
    void* data;
  };
  EStatus HandleTimeout(int id, const Time& now, void* data) override {
    calls.push_back({'T', id, data});
    lastNow = now;
    // Runs after the call is logged, so any callback the action sets off lands behind this timeout
    // in the list.
    if (onTimeout) onTimeout(id);
    return eSuccess;
  }
  EStatus HandleCancelEvent(int id, void* data) override {
    calls.push_back({'C', id, data});
    return eSuccess;
  }
  // Keeps the order of the calls: a log of T1, C1, T2 gives {1, 2} for 'T' and {1} for 'C'.
  std::vector<int> ids(char kind) const {
    std::vector<int> out;
    for (const Call& c : calls)
      if (c.kind == kind) out.push_back(c.id);
    return out;
  }
  std::vector<Call> calls;
  Time lastNow;
  std::function<void(int)> onTimeout;
};

// Makes a recognisable pointer out of a small number. The tests only compare it, so it need not
// point at an object.
void* tag(long n) { return reinterpret_cast<void*>(n); }

class EventHeapTest : public ::testing::Test {
 protected:
  // The capacity is the number of timers the full-heap test registers. A failed Init is fatal
  // here, so the test body does not run on an unusable heap.
  void SetUp() override { ASSERT_EQ(heap.Init(65536), eSuccess); }
  // Counts from the clock's time at the moment of the call: after an advance of 10 ms, at(5) lies
  // 15 ms after the start. A negative value gives a time in the past. The value must fit an int
  // because of the cast.
  Time at(long long ms) const { return clock.time() + TimeDiff(static_cast<int>(ms), sti::MILLISECONDS); }

  nettest::ManualClock clock;
  RecordingHandler handler;  // declared before the heap: outlives its timers
  CEventHeap heap;
};

}  // namespace

TEST(PoolAllocator, GrowsByDoublingUpToTheMaximumAndReusesTheLastFreedSlot) {
  sti::CPoolAllocator<int, sti::CNullMutex> pool;
  ASSERT_EQ(pool.Init(16, 100), eSuccess);
  std::vector<int*> taken;
  std::vector<unsigned long> sizes;
  for (int i = 0; i < 100; ++i) {
    int* p = nullptr;
    ASSERT_EQ(pool.Allocate(p, i), eSuccess) << i;
    ASSERT_EQ(*p, i);
    taken.push_back(p);
    // Notes a pool size only when it differs from the last one. Doubling gives 16, 32 and 64; the
    // next step would be 128 and is cut to the maximum of 100.
    if (sizes.empty() || sizes.back() != pool.poolSize()) sizes.push_back(pool.poolSize());
  }
  EXPECT_EQ(sizes, (std::vector<unsigned long>{16, 32, 64, 100}));
  // Starts as a non-null value, so the check below proves that a failed Allocate writes null
  // itself.
  int* none = reinterpret_cast<int*>(1);
  EXPECT_EQ(pool.Allocate(none, 0), eNoMemory);
  EXPECT_EQ(none, nullptr);
  // Slot 20 is freed after slot 10, so it must be the first to be handed out again.
  pool.Free(taken[10]);
  pool.Free(taken[20]);
  int* again = nullptr;
  ASSERT_EQ(pool.Allocate(again, 7), eSuccess);
  EXPECT_EQ(again, taken[20]);
  // 100 taken, two freed and one taken again.
  EXPECT_EQ(pool.used(), 99u);
  // Slot 20 is in use again through `again`, which is the same address, so this loop frees it too.
  // Slot 10 is still free and is skipped, or it would be freed twice.
  for (int* p : taken)
    if (p != taken[10]) pool.Free(p);
  EXPECT_EQ(pool.used(), 0u);
}

// The indexed heap against a multiset, through a random mix of inserts,
// removals by id, re-insertions after a key change and pops.
TEST(Heap, RandomOperationsKeepOrderAndUniqueIds) {
  struct Item {
    int key = 0;
    bool operator<(const Item& o) const { return key < o.key; }
  };
  sti::CHeap<Item> h;
  ASSERT_EQ(h.Init(5000), eSuccess);
  // The reference model: the heap must agree with it on size, smallest key and live ids after the
  // operations.
  std::map<int, int> live;  // id -> key
  // The fixed seed repeats the same sequence in each run, so a failure can be reproduced.
  std::mt19937 rng(12345);
  for (int step = 0; step < 20000; ++step) {
    // Out of ten values, five insert, two remove by id, two change a key and one pops the
    // smallest. An empty heap leaves nothing to pick from, so it turns the step into an insert.
    int op = static_cast<int>(rng() % 10);
    if (op < 5 || live.empty()) {
      int id = -1;
      Item item{static_cast<int>(rng() % 1000)};
      EStatus st = h.insert(item, id);
      if (live.size() >= 5000) {
        ASSERT_EQ(st, eNoMemory);
        ASSERT_EQ(id, -1);
        continue;
      }
      ASSERT_EQ(st, eSuccess);
      ASSERT_EQ(live.count(id), 0u) << "id handed out twice: " << id;
      live[id] = item.key;
    } else if (op < 7) {
      auto it = live.begin();
      std::advance(it, rng() % live.size());
      ASSERT_EQ(h.remove(it->first), eSuccess);
      live.erase(it);
    } else if (op < 9) {
      auto it = live.begin();
      std::advance(it, rng() % live.size());
      // The pointer leads to the stored item, so writing the key changes the heap in place. Its
      // order is not restored until reinsert runs, so no other heap call may come in between.
      Item* item = h.get(it->first);
      ASSERT_NE(item, nullptr);
      item->key = static_cast<int>(rng() % 1000);
      it->second = item->key;
      ASSERT_EQ(h.reinsert(it->first), eSuccess);
    } else {
      int id = -1;
      Item* first = nullptr;
      ASSERT_EQ(h.get_first(id, first), eSuccess);
      // Compares keys and not ids, because several items can share the smallest key and the heap
      // may return any of them. The next check ties the returned id to its key.
      int smallest = std::min_element(live.begin(), live.end(), [](auto& a, auto& b) {
                       return a.second < b.second;
                     })->second;
      ASSERT_EQ(first->key, smallest);
      ASSERT_EQ(live.at(id), first->key);
      ASSERT_EQ(h.remove_first(), eSuccess);
      live.erase(id);
    }
    ASSERT_EQ(h.size(), static_cast<int>(live.size()));
  }
  // Drains what is left, so the order is also checked while the heap shrinks to nothing.
  while (!h.empty()) {
    int id = -1;
    Item* first = nullptr;
    ASSERT_EQ(h.get_first(id, first), eSuccess);
    ASSERT_EQ(first->key, std::min_element(live.begin(), live.end(), [](auto& a, auto& b) {
                            return a.second < b.second;
                          })->second);
    live.erase(id);
    ASSERT_EQ(h.remove_first(), eSuccess);
  }
  EXPECT_EQ(h.remove_first(), eNotFound);
}

TEST(Heap, IdsStartAtOneAndIdZeroComesWhenTheCursorRestarts) {
  struct Item {
    int key = 0;
    bool operator<(const Item& o) const { return key < o.key; }
  };
  sti::CHeap<Item> h;
  ASSERT_EQ(h.Init(100), eSuccess);
  std::vector<int> ids;
  for (int i = 0; i < 5; ++i) {
    int id = -1;
    ASSERT_EQ(h.insert(Item{i}, id), eSuccess);
    ids.push_back(id);
  }
  EXPECT_EQ(ids, (std::vector<int>{1, 2, 3, 4, 5}));
  // Walk the cursor to the end of the 16-entry table with two live nodes.
  for (int id : ids) ASSERT_EQ(h.remove(id), eSuccess);
  std::set<int> seen;
  int id = -1;
  // Each round releases its id at once, so at most one node is live. With 1 to 5 already used, ids
  // 6 to 15 take ten rounds, and two more rounds carry the cursor past the end.
  for (int i = 0; i < 12; ++i) {
    ASSERT_EQ(h.insert(Item{i}, id), eSuccess);
    seen.insert(id);
    ASSERT_EQ(h.remove(id), eSuccess);
  }
  EXPECT_EQ(seen.count(0), 1u) << "the cursor restarted at the lowest released id";
  // 99 is below the maximum of 100 given to Init and still out of bounds, so the limit is the
  // present table size. Id 3 lies inside the table but is free, hence the different status.
  EXPECT_EQ(h.remove(99), eOutOfBounds);
  EXPECT_EQ(h.remove(-1), eOutOfBounds);
  EXPECT_EQ(h.remove(3), eNotFound);
}

TEST_F(EventHeapTest, FiresInTimeOrderOnlyWhenDueStrictlyBeforeNow) {
  int a = -1, b = -1, c = -1;
  ASSERT_EQ(heap.RegisterEvent(at(30), &handler, tag(1), a), eSuccess);
  ASSERT_EQ(heap.RegisterEvent(at(10), &handler, tag(2), b), eSuccess);
  ASSERT_EQ(heap.RegisterEvent(at(20), &handler, tag(3), c), eSuccess);
  EXPECT_EQ(a, 1) << "a fresh heap hands out id 1 first";

  clock.advanceMs(20);  // b is overdue, c is due exactly now
  heap.RunEvents();
  EXPECT_EQ(handler.ids('T'), std::vector<int>{b});
  // One microsecond is enough: c, due at 20 ms, now lies strictly before the present time.
  clock.advanceMicros(1);
  heap.RunEvents();
  EXPECT_EQ(handler.ids('T'), (std::vector<int>{b, c}));
  clock.advanceMs(100);
  heap.RunEvents();
  EXPECT_EQ(handler.ids('T'), (std::vector<int>{b, c, a}));
  EXPECT_EQ(handler.calls[0].data, tag(2));
}

TEST_F(EventHeapTest, AOneShotTimerIsCancelledAfterItsCallbackAndItsIdFreed) {
  int id = -1;
  ASSERT_EQ(heap.RegisterEvent(at(5), &handler, tag(9), id), eSuccess);
  EXPECT_TRUE(handler.hasEvents());
  clock.advanceMs(10);
  heap.RunEvents();
  ASSERT_EQ(handler.calls.size(), 2u);
  EXPECT_EQ(handler.calls[0].kind, 'T');
  EXPECT_EQ(handler.calls[1].kind, 'C');
  // The cancel notice carries the same id and data as the timeout, so a handler can release what
  // belongs to the timer there.
  EXPECT_EQ(handler.calls[1].id, id);
  EXPECT_EQ(handler.calls[1].data, tag(9));
  EXPECT_EQ(heap.GetEvent(id), nullptr) << "purged";
  EXPECT_FALSE(handler.hasEvents());
  EXPECT_EQ(heap.CancelEvent(id), eNotFound);
  EXPECT_EQ(heap.RescheduleEvent(id, at(50)), eNotFound);
}

TEST_F(EventHeapTest, ACallbackCanRescheduleItsOneShotOrCancelItsRecurringTimer) {
  int oneShot = -1, recurring = -1;
  int oneShotRuns = 0, recurringRuns = 0;
  // Captures the ids by reference, since they are assigned by the registrations further down,
  // before the first RunEvents.
  handler.onTimeout = [&](int id) {
    // The count rises only for the matching id. Runs 1 and 2 reschedule the timer; run 3 does not,
    // so it ends like an ordinary one-shot.
    if (id == oneShot && ++oneShotRuns < 3) heap.RescheduleEvent(id, at(5));
    if (id == recurring && ++recurringRuns == 2) heap.CancelEvent(id);
  };
  ASSERT_EQ(heap.RegisterEvent(at(1), &handler, nullptr, oneShot), eSuccess);
  ASSERT_EQ(heap.RegisterRecurringEvent(at(1), TimeDiff(3, sti::MILLISECONDS), &handler, nullptr, recurring),
            eSuccess);
  for (int i = 0; i < 10; ++i) {
    clock.advanceMs(10);
    heap.RunEvents();
  }
  EXPECT_EQ(oneShotRuns, 3) << "kept pending by its rescheduling, ended after the third run";
  EXPECT_EQ(recurringRuns, 2);
  EXPECT_EQ(heap.size(), 0);
  EXPECT_FALSE(handler.hasEvents());
}

TEST_F(EventHeapTest, RecurringTimersRearmFromNowAndAZeroIntervalFiresOncePerStep) {
  int late = -1, zero = -1;
  ASSERT_EQ(heap.RegisterRecurringEvent(at(10), TimeDiff(10, sti::MILLISECONDS), &handler, tag(1), late),
            eSuccess);
  ASSERT_EQ(heap.RegisterRecurringEvent(at(0), TimeDiff(), &handler, tag(2), zero), eSuccess);
  // The timer was due at 10 ms and the clock stands at 95 ms. It fires once and is armed for 95 +
  // 10 = 105 ms, not for 20 ms. The zero interval is armed for 95 ms, which is not strictly before
  // now, so it waits for a later step instead of looping.
  clock.advanceMs(95);  // nine periods late
  heap.RunEvents();
  std::vector<int> fired = handler.ids('T');
  EXPECT_EQ(std::count(fired.begin(), fired.end(), late), 1) << "no catching up";
  EXPECT_EQ(std::count(fired.begin(), fired.end(), zero), 1);
  const Time due = heap.GetEvent(late)->time;
  EXPECT_EQ(due, clock.time() + TimeDiff(10, sti::MILLISECONDS));
  clock.advanceMs(1);
  heap.RunEvents();
  fired = handler.ids('T');
  EXPECT_EQ(std::count(fired.begin(), fired.end(), zero), 2);
  EXPECT_EQ(std::count(fired.begin(), fired.end(), late), 1);
}

TEST_F(EventHeapTest, ATimerRegisteredByACallbackInThePastFiresInTheSameStep) {
  int first = -1, second = -1;
  handler.onTimeout = [&](int id) {
    // The id check matters: without it the second timer would register another overdue one from
    // its own callback, and the step would not end.
    if (id == first) heap.RegisterEvent(at(-1), &handler, tag(5), second);
  };
  ASSERT_EQ(heap.RegisterEvent(at(1), &handler, tag(4), first), eSuccess);
  clock.advanceMs(2);
  heap.RunEvents();
  EXPECT_EQ(handler.ids('T'), (std::vector<int>{first, second}));
}

TEST_F(EventHeapTest, CancelTwiceAndUnknownIdsGiveNotFound) {
  int id = -1;
  ASSERT_EQ(heap.RegisterEvent(at(50), &handler, nullptr, id), eSuccess);
  EXPECT_EQ(heap.CancelEvent(id), eSuccess);
  EXPECT_EQ(heap.CancelEvent(id), eNotFound);
  // No RunEvents has run yet, so the notice came from within CancelEvent.
  EXPECT_EQ(handler.ids('C'), std::vector<int>{id}) << "cancel notice only once";
  EXPECT_EQ(heap.CancelEvent(4242), eNotFound);
  EXPECT_EQ(heap.RescheduleEvent(77, at(1)), eNotFound);
  clock.advanceMs(100);
  heap.RunEvents();
  EXPECT_TRUE(handler.ids('T').empty());
}

TEST_F(EventHeapTest, ShutdownCancelsEachPendingTimerOnceEarliestFirst) {
  int late = -1, early = -1, gone = -1, middle = -1;
  ASSERT_EQ(heap.RegisterEvent(at(300), &handler, nullptr, late), eSuccess);
  ASSERT_EQ(heap.RegisterEvent(at(100), &handler, nullptr, early), eSuccess);
  ASSERT_EQ(heap.RegisterEvent(at(150), &handler, nullptr, gone), eSuccess);
  ASSERT_EQ(heap.RegisterRecurringEvent(at(200), TimeDiff(5, sti::MILLISECONDS), &handler, nullptr, middle),
            eSuccess);
  ASSERT_EQ(heap.CancelEvent(gone), eSuccess);
  // Drops the notice for the timer cancelled by hand, so that the list below holds the notices of
  // the shutdown alone.
  handler.calls.clear();
  heap.Shutdown();
  EXPECT_EQ(handler.ids('C'), (std::vector<int>{early, middle, late}));
  EXPECT_EQ(heap.size(), 0);
  EXPECT_FALSE(handler.hasEvents());
  // Ids cancelled before the shutdown cannot take a new timer along later.
  int fresh = -1;
  // Registers without another Init, so the heap must stay usable after Shutdown. The timer is due
  // in 1 ms and the clock stands still, so RunEvents has to leave it in place.
  ASSERT_EQ(heap.RegisterEvent(at(1), &handler, nullptr, fresh), eSuccess);
  heap.RunEvents();
  EXPECT_NE(heap.GetEvent(fresh), nullptr);
}

TEST_F(EventHeapTest, TheTimerAfterTheLastOfAFullHeapIsRefused) {
  // As many ids as the heap has room for. The due times repeat after 977 timers, so many of them
  // are equal, and the ids must still differ.
  std::vector<int> ids(65536);
  for (size_t i = 0; i < ids.size(); ++i)
    ASSERT_EQ(heap.RegisterEvent(at(1000 + static_cast<long long>(i % 977)), &handler, nullptr, ids[i]), eSuccess);
  // Any value but -1 will do: it shows that a refused registration overwrites the id.
  int extra = 7;
  EXPECT_EQ(heap.RegisterEvent(at(5), &handler, nullptr, extra), eNoMemory);
  EXPECT_EQ(extra, -1);
  std::set<int> unique(ids.begin(), ids.end());
  EXPECT_EQ(unique.size(), ids.size());
  // Freeing one makes room again.
  ASSERT_EQ(heap.CancelEvent(ids[100]), eSuccess);
  // Comes between the cancel and the new registration. The earliest timer is 1000 ms away, so
  // nothing fires here.
  heap.RunEvents();
  EXPECT_EQ(heap.RegisterEvent(at(5), &handler, nullptr, extra), eSuccess);
  heap.Shutdown();
}
