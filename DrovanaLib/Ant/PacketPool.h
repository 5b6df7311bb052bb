#pragma once

#include "Ant/AntBuffer.h"
#include "sti/Status.h"

// The allocator of the 1272-byte Ant packet buffers, shared by every
// connection of the process: each allocation creates a buffer and the last
// holder's release deletes it (no free list). A process-wide singleton; the
// buffers themselves are handed between holders, never used by two threads
// at once.
class CPacketPool : public TAntPacketAllocator {
 public:
  static constexpr unsigned long kCapacity = 65536;

  // The process's pool.
  static CPacketPool* instance();

  EStatus Init(unsigned long capacity) override;
  unsigned long capacity() const override { return kCapacity; }
  unsigned long size() const override { return kCapacity; }
  bool empty() const override { return false; }
  EStatus Dump() const override { return eSuccess; }

 protected:
  EStatus doAllocate(TAntPacket** buffer) override;
  EStatus doFree(TAntPacket* buffer) override;
};
