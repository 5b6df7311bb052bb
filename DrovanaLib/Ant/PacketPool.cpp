/*
 * Recycles packet buffers through a locked last-in, first-out list, falling back to new and delete
 * when the list is empty or full. Under the address sanitizer a buffer is poisoned while it waits
 * there, so each way off the list has to unpoison it first.
 */
#include "Ant/PacketPool.h"

#include <new>

#include "sti/Mutex.h"
#include "sti/Singleton.h"

#if defined(__SANITIZE_ADDRESS__)
#define ANT_POOL_POISONS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// Nested, because a compiler without __has_feature could not parse the call in the outer
// condition.
#define ANT_POOL_POISONS 1
#endif
#endif

#ifdef ANT_POOL_POISONS
#include <sanitizer/asan_interface.h>
// A buffer on the free list is out of bounds, so that a holder using it
// after its release is still caught.
#define ANT_POOL_POISON(p) ASAN_POISON_MEMORY_REGION((p), sizeof(TAntPacket))
#define ANT_POOL_UNPOISON(p) ASAN_UNPOISON_MEMORY_REGION((p), sizeof(TAntPacket))
#else
#define ANT_POOL_POISON(p) ((void)(p))
#define ANT_POOL_UNPOISON(p) ((void)(p))
#endif

CPacketPool* CPacketPool::instance() {
  return sti::CSingleton<CPacketPool, sti::CMutex, 1120u>::Instance();
}

CPacketPool::~CPacketPool() {
  // Takes no lock, so no other thread may still be using the pool.
  for (TAntPacket* buffer : m_free) {
    ANT_POOL_UNPOISON(buffer);
    delete buffer;
  }
}

EStatus CPacketPool::Init(unsigned long) { return eSuccess; }

std::size_t CPacketPool::freeCount() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_free.size();
}

EStatus CPacketPool::doAllocate(TAntPacket** buffer) {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_free.empty()) {
      TAntPacket* reused = m_free.back();
      m_free.pop_back();
      ANT_POOL_UNPOISON(reused);
      reused->reset();
      *buffer = reused;
      return eSuccess;
    }
  }
  *buffer = new (std::nothrow) TAntPacket;
  return *buffer ? eSuccess : eNoMemory;
}

EStatus CPacketPool::doFree(TAntPacket* buffer) {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_free.size() < kFreeListLimit) {
      // Reserve ahead, so that returning a buffer never fails half-way.
      if (m_free.capacity() == 0) m_free.reserve(kFreeListLimit);
      ANT_POOL_POISON(buffer);
      m_free.push_back(buffer);
      return eSuccess;
    }
  }
  // Reached when kFreeListLimit buffers are already waiting; the lock is released by now, so the
  // delete holds up no other thread.
  delete buffer;
  return eSuccess;
}
