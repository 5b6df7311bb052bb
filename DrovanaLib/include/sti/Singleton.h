#pragma once

// Process-wide and per-thread singletons with an ordered teardown. Each
// singleton type carries a longevity: at Finalize (or, failing that, at
// process exit) the singletons are destroyed lowest longevity first, and
// among equal longevities the one created last goes first. Per-thread
// singletons are destroyed when their sti::CThread ends.

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>

#include <boost/noncopyable.hpp>

#include "sti/Mutex.h"
#include "sti/OS.h"

namespace sti {

// A teardown record: destroying it destroys the object it stands for.
class LifetimeTracker {
 public:
  explicit LifetimeTracker(unsigned int longevity) : m_longevity(longevity) {}
  virtual ~LifetimeTracker() = 0;
  unsigned int longevity() const { return m_longevity; }
  // The record no longer owns its object: freeing it leaves the object be.
  void disarm() { m_armed = false; }

 protected:
  bool armed() const { return m_armed; }

 private:
  unsigned int m_longevity;
  bool m_armed = true;
};

// a before b when a outlives b.
struct LifeTimeTrackerCompare {
  bool operator()(const LifetimeTracker* a, const LifetimeTracker* b) const {
    return a->longevity() > b->longevity();
  }
};

// A sorted array that keeps insertion order among equal elements: the last
// element is the top (the next to go), and an element goes after every
// element that does not compare after it. Grows and shrinks one slot at a
// time; growing throws std::bad_alloc. Trivially destructible, so a static
// instance stays usable during process exit.
template <class T, class Compare>
class CStablePriorityQueue {
 public:
  constexpr CStablePriorityQueue() = default;
  CStablePriorityQueue(const CStablePriorityQueue&) = delete;
  CStablePriorityQueue& operator=(const CStablePriorityQueue&) = delete;

  void push(T item) {
    T* grown = static_cast<T*>(std::realloc(m_items, sizeof(T) * static_cast<size_t>(m_size + 1)));
    if (!grown) throw std::bad_alloc();
    m_items = grown;
    long long at = 0;
    Compare before;
    while (at < m_size && !before(item, m_items[at])) ++at;
    for (long long i = m_size; i > at; --i) m_items[i] = m_items[i - 1];
    m_items[at] = item;
    ++m_size;
  }

  // Removes and returns the top element; the queue must not be empty.
  T pop() {
    T item = m_items[m_size - 1];
    --m_size;
    if (m_size == 0) {
      std::free(m_items);
      m_items = nullptr;
    } else {
      T* shrunk = static_cast<T*>(std::realloc(m_items, sizeof(T) * static_cast<size_t>(m_size)));
      if (shrunk) m_items = shrunk;  // a failed shrink keeps the larger block
    }
    return item;
  }

  const T& top() const { return m_items[m_size - 1]; }
  const T& at(long long index) const { return m_items[index]; }
  bool empty() const { return m_size == 0; }
  long long size() const { return m_size; }

 private:
  T* m_items = nullptr;
  long long m_size = 0;
};

typedef CStablePriorityQueue<LifetimeTracker*, LifeTimeTrackerCompare> LifetimeTrackerQueue;

// The record of one process-wide object of type S.
template <class S>
class ConcreteLifetimeTracker : public LifetimeTracker {
 public:
  ConcreteLifetimeTracker(S* object, unsigned int longevity)
      : LifetimeTracker(longevity), m_object(object) {}
  ~ConcreteLifetimeTracker() override {
    S* object = m_object;
    m_object = nullptr;
    if (!armed() || !object) return;
    try {
      delete object;
    } catch (...) {
      // A failing destructor must not stop the rest of the teardown.
    }
  }

 private:
  S* m_object;
};

// The process-wide teardown list. Records are inserted under the registry
// mutex; teardown itself takes no lock (no thread creates singletons then).
class SingletonManager {
 public:
  // Files a record for a process-wide object and one exit hook for it.
  // Throws std::bad_alloc when the list cannot grow (the object is then not
  // owned by the list).
  template <class S>
  static void SetLongivity(S* singleton, unsigned int longevity) {
    std::unique_ptr<LifetimeTracker> record(new ConcreteLifetimeTracker<S>(singleton, longevity));
    try {
      AddTracker(record.get());
    } catch (...) {
      record->disarm();
      throw;
    }
    record.release();
  }

  // Inserts a record (taking it over) and registers AtExitFn once for it.
  static void AddTracker(LifetimeTracker* record);
  // Destroys the record with the lowest longevity, if any.
  static void AtExitFn();
  // Destroys every record, then the registry mutex.
  static void Done();
  static void Init();
  static long long getNumSingletons();
  static LifetimeTrackerQueue& pTrackerArray();
  static STI_OS::CriticalSection& mgrMutex();
};

// The one object of T, created on first use and destroyed by the teardown
// at its longevity. Instance() may be called from any thread.
template <class T, class Lock, unsigned int Longevity>
class CSingleton : private boost::noncopyable {
 public:
  static T* Instance() {
    CSingleton* existing = s_instance.load(std::memory_order_acquire);
    if (existing) return &existing->m_object;
    CGuard<Lock> guard(creationLock());
    existing = s_instance.load(std::memory_order_acquire);
    if (!existing) {
      std::unique_ptr<CSingleton> created(new CSingleton());
      SingletonManager::SetLongivity(created.get(), Longevity);
      existing = created.release();
      s_instance.store(existing, std::memory_order_release);
    }
    return &existing->m_object;
  }

  // True while the object exists.
  static bool IsCreated() { return s_instance.load(std::memory_order_acquire) != nullptr; }

  ~CSingleton() = default;

 private:
  CSingleton() = default;

  // Forgets the object only after T is gone, so code run by T's destructor
  // still reaches the dying object instead of creating a new one; a use
  // after the teardown creates a fresh object.
  struct ResetOnDestroy {
    ~ResetOnDestroy() { s_instance.store(nullptr, std::memory_order_release); }
  };

  static Lock& creationLock() {
    static Lock lock;
    return lock;
  }

  ResetOnDestroy m_reset;  // declared first: destroyed after m_object
  T m_object;
  static inline std::atomic<CSingleton*> s_instance{nullptr};
};

// The thread-specific slot of a per-thread singleton.
template <class T>
class CTSS : private boost::noncopyable {
 public:
  explicit CTSS(T* initial = nullptr) {
    if (initial) set(initial);
  }
  virtual ~CTSS() {
    if (m_hasKey.load(std::memory_order_acquire)) STI_OS::freekey(m_key);
  }
  virtual std::unique_ptr<T> createObject() const { return std::make_unique<T>(); }

  // Creates the key once.
  void init() {
    if (m_hasKey.load(std::memory_order_acquire)) return;
    CGuard<CMutex> guard(m_mutex);
    if (m_hasKey.load(std::memory_order_relaxed)) return;
    // A thread that never runs its per-thread teardown still has its object
    // destroyed when it ends.
    m_key = STI_OS::createkey(&destroyValue);
    m_hasKey.store(true, std::memory_order_release);
  }

  T* get() {
    init();
    if (m_key == STI_OS::kInvalidKey) return nullptr;
    void* value = nullptr;
    STI_OS::getkey(m_key, &value);
    return static_cast<T*>(value);
  }
  T* GetObject() { return get(); }

  void set(T* object) {
    init();
    if (m_key != STI_OS::kInvalidKey) STI_OS::setkey(m_key, object);
  }
  void SetObject(T* object) { set(object); }

  // False when the key could not be created: the slot never holds an object.
  bool usable() {
    init();
    return m_key != STI_OS::kInvalidKey;
  }

 private:
  static void destroyValue(void* value) { delete static_cast<T*>(value); }

  CMutex m_mutex;
  std::atomic<bool> m_hasKey{false};
  unsigned long m_key = STI_OS::kInvalidKey;
};

// Per-thread records go to the thread manager; these helpers keep the
// templates below free of the thread layer.
class TSSSingletonManager {
 public:
  template <class S>
  static void SetLongivity(S* holder, unsigned int longevity);
  // Hands a per-thread record to the thread manager (which takes it over).
  static void AddTracker(LifetimeTracker* record);
  static bool IsMainThread();
};

// The record of one thread's object of a per-thread singleton.
template <class H>
class ConcreteTSSLifetimeTracker : public LifetimeTracker {
 public:
  ConcreteTSSLifetimeTracker(H* holder, unsigned int longevity)
      : LifetimeTracker(longevity), m_holder(holder) {}
  ~ConcreteTSSLifetimeTracker() override {
    H* holder = m_holder;
    m_holder = nullptr;
    if (!armed() || !holder) return;
    try {
      holder->close();
    } catch (...) {
    }
  }

 private:
  H* m_holder;
};

template <class S>
void TSSSingletonManager::SetLongivity(S* holder, unsigned int longevity) {
  std::unique_ptr<LifetimeTracker> record(new ConcreteTSSLifetimeTracker<S>(holder, longevity));
  AddTracker(record.get());  // on failure the record closes the object
  record.release();
}

// One object of T per thread. The holder is a process-wide singleton of
// longevity L + 1; each thread's object is destroyed when that thread ends
// (at longevity L among the thread's objects), the main thread's with the
// holder.
template <class T, class Lock, unsigned int L>
class CTSS_Singleton : public CTSS<T> {
 public:
  static T* Instance() {
    CTSS_Singleton* holder = holderInstance();
    T* object = holder->GetObject();
    if (object) return object;
    if (!holder->usable()) return nullptr;
    std::unique_ptr<T> created(new T());
    holder->SetObject(created.get());
    object = created.release();
    if (!TSSSingletonManager::IsMainThread()) TSSSingletonManager::SetLongivity(holder, L);
    return object;
  }

  static bool IsInitialized() { return s_holder.load(std::memory_order_acquire) != nullptr; }

  // The calling thread's object, without creating one; null when it has none.
  static T* Existing() {
    CTSS_Singleton* holder = s_holder.load(std::memory_order_acquire);
    return holder ? holder->GetObject() : nullptr;
  }

  // Destroys the calling thread's object, if any, and clears its slot.
  void close() {
    T* object = this->GetObject();
    if (!object) return;
    delete object;
    this->SetObject(nullptr);
  }

  ~CTSS_Singleton() override {
    close();
    s_holder.store(nullptr, std::memory_order_release);
  }

 private:
  CTSS_Singleton() = default;

  static CTSS_Singleton* holderInstance() {
    CTSS_Singleton* existing = s_holder.load(std::memory_order_acquire);
    if (existing) return existing;
    CGuard<Lock> guard(creationLock());
    existing = s_holder.load(std::memory_order_acquire);
    if (!existing) {
      std::unique_ptr<CTSS_Singleton> created(new CTSS_Singleton());
      SingletonManager::SetLongivity(created.get(), L + 1);
      existing = created.release();
      s_holder.store(existing, std::memory_order_release);
    }
    return existing;
  }

  static Lock& creationLock() {
    static Lock lock;
    return lock;
  }

  static inline std::atomic<CTSS_Singleton*> s_holder{nullptr};
};

namespace internal {

// The library's start-up: records the main thread and creates the first
// singletons. Runs when the library is loaded; later calls return at once.
void InitSTI();
bool IsSTIInitialized();

}  // namespace internal

}  // namespace sti
