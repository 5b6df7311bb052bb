#pragma once

#include <mutex>
#include <vector>

#include "Ant/AntBuffer.h"
#include "sti/Status.h"

// The allocator of the 1272-byte Ant packet buffers, shared by every
// connection of the process. A buffer whose last holder lets go goes onto a
// free list and is handed out again by a later allocation, so the packet
// path does not reach the system allocator per datagram; the list keeps at
// most kFreeListLimit buffers and the rest are deleted. A process-wide
// singleton; the buffers themselves are handed between holders, never used
// by two threads at once, and the list has its own lock.
class CPacketPool : public TAntPacketAllocator {
 public:
  static constexpr unsigned long kCapacity = 65536;
  // Enough for the windows and user queues of a few busy connections.
  static constexpr std::size_t kFreeListLimit = 4096;

  // The process's pool.
  static CPacketPool* instance();

  CPacketPool() = default;
  ~CPacketPool() override;
  CPacketPool(const CPacketPool&) = delete;
  CPacketPool& operator=(const CPacketPool&) = delete;

  EStatus Init(unsigned long capacity) override;
  unsigned long capacity() const override { return kCapacity; }
  unsigned long size() const override { return kCapacity; }
  bool empty() const override { return false; }
  EStatus Dump() const override { return eSuccess; }

  // Buffers waiting on the free list.
  std::size_t freeCount() const;

 protected:
  EStatus doAllocate(TAntPacket** buffer) override;
  EStatus doFree(TAntPacket* buffer) override;

 private:
  mutable std::mutex m_lock;
  std::vector<TAntPacket*> m_free;
};
