#pragma once

// The process-wide source of message buffers: a new buffer for every
// allocation, deleted when its last holder lets go. Unbounded, so it never
// makes a connection pause its reading. Any thread may use it.

#include <climits>
#include <new>

#include "sti/Mutex.h"
#include "sti/Singleton.h"
#include "sti/SmartBuffer.h"

template <unsigned long N>
class ClientBufferAllocator : public sti::BufferAllocatorBase<N> {
 public:
  typedef sti::CSingleton<ClientBufferAllocator<N>, sti::CMutex, 300u> Singleton;
  typedef typename sti::BufferAllocatorBase<N>::Buffer Buffer;

  EStatus Init(unsigned long) override { return eSuccess; }
  unsigned long capacity() const override { return ULONG_MAX; }
  unsigned long size() const override { return ULONG_MAX; }
  bool empty() const override { return false; }

 protected:
  EStatus doAllocate(Buffer** out) override {
    *out = new (std::nothrow) Buffer();
    return *out ? eSuccess : eNoMemory;
  }
  EStatus doFree(Buffer* buffer) override {
    delete buffer;
    return eSuccess;
  }
};
