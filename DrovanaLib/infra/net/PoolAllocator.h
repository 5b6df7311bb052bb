#pragma once

#include <cstddef>
#include <new>
#include <utility>

#include "sti/Mutex.h"
#include "sti/Status.h"

namespace sti {

// Fixed-size object pool: slots are carved from pools that double in size
// up to a maximum, reused last-freed-first, and returned to the system only
// when the allocator is destroyed. Allocate and Free hold the Lock; the
// timer heap uses the null lock because one thread owns it.
template <class T, class Lock>
class CPoolAllocator {
 public:
  CPoolAllocator() = default;
  CPoolAllocator(const CPoolAllocator&) = delete;
  CPoolAllocator& operator=(const CPoolAllocator&) = delete;

  ~CPoolAllocator() {
    while (m_pools) {
      Pool* next = m_pools->next;
      ::operator delete(m_pools->storage, std::nothrow);
      delete m_pools;
      m_pools = next;
    }
  }

  // Prepares the pool with a first block of `firstPool` slots and a ceiling
  // of `maxObjects` slots in all blocks together.
  EStatus Init(unsigned long firstPool, unsigned long maxObjects) {
    CGuard<Lock> guard(m_lock);
    m_maxPoolSize = maxObjects;
    m_used = 0;
    if (firstPool == 0) return eSuccess;
    return addPool(firstPool);
  }

  // Constructs a T (from args) in a free slot.
  template <class... Args>
  EStatus Allocate(T*& object, Args&&... args) {
    object = nullptr;
    CGuard<Lock> guard(m_lock);
    if (!m_free) {
      if (m_poolSize >= m_maxPoolSize) return eNoMemory;
      unsigned long grow = m_poolSize == 0 ? 1 : m_poolSize;
      if (grow > m_maxPoolSize - m_poolSize) grow = m_maxPoolSize - m_poolSize;
      EStatus st = addPool(grow);
      if (st != eSuccess) return st;
    }
    Slot* slot = m_free;
    m_free = slot->next;
    slot->next = nullptr;
    object = new (slot->object()) T(std::forward<Args>(args)...);
    ++m_used;
    return eSuccess;
  }

  void Free(T* object) {
    if (!object) return;
    CGuard<Lock> guard(m_lock);
    Slot* slot = Slot::fromObject(object);
    object->~T();
    slot->next = m_free;
    m_free = slot;
    --m_used;
  }

  unsigned long poolSize() const { return m_poolSize; }
  unsigned long used() const { return m_used; }
  unsigned long maxPoolSize() const { return m_maxPoolSize; }

 private:
  // Header and room for one T; the header links free slots and names the
  // allocator that owns the slot.
  struct Slot {
    Slot* next;
    CPoolAllocator* owner;
    alignas(T) unsigned char room[sizeof(T)];

    void* object() { return room; }
    static Slot* fromObject(T* object) {
      return reinterpret_cast<Slot*>(reinterpret_cast<unsigned char*>(object) - offsetof(Slot, room));
    }
  };

  struct Pool {
    unsigned long count;
    Slot* storage;
    Pool* next;
  };

  EStatus addPool(unsigned long count) {
    Pool* pool = new (std::nothrow) Pool{count, nullptr, nullptr};
    if (!pool) return eNoMemory;
    pool->storage = static_cast<Slot*>(::operator new(sizeof(Slot) * count, std::nothrow));
    if (!pool->storage) {
      delete pool;
      return eNoMemory;
    }
    for (unsigned long i = 0; i < count; ++i) {
      Slot* slot = new (&pool->storage[i]) Slot;
      slot->owner = this;
      slot->next = i + 1 < count ? &pool->storage[i + 1] : m_free;
    }
    m_free = &pool->storage[0];
    pool->next = m_pools;
    m_pools = pool;
    m_poolSize += count;
    return eSuccess;
  }

  Lock m_lock;
  Pool* m_pools = nullptr;
  Slot* m_free = nullptr;
  unsigned long m_poolSize = 0;
  unsigned long m_used = 0;
  unsigned long m_maxPoolSize = 0;
};

}  // namespace sti
