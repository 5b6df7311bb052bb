/*
 * Checks how the process-wide packet pool counts references, recycles released buffers and serves
 * as the default owner for a receive window. Allocate hands out a buffer with one reference, Free
 * drops one, and a buffer without references goes to a bounded free list. All cases work on the
 * one pool that instance() returns.
 */
#include "Ant/PacketPool.h"

#include <gtest/gtest.h>

#include <vector>

#include "Ant/AntPacketHeader.h"
#include "Ant/AntReceiveWindow.h"

namespace {

TEST(PacketPool, BuffersLiveUntilTheLastHolderLetsGo) {
  CPacketPool* pool = CPacketPool::instance();
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(pool, CPacketPool::instance());
  EXPECT_EQ(pool->Init(65536), eSuccess);
  EXPECT_EQ(pool->capacity(), 65536u);
  EXPECT_EQ(pool->size(), 65536u);
  EXPECT_FALSE(pool->empty());

  TAntPacket* buffer = nullptr;
  ASSERT_EQ(pool->Allocate(&buffer), eSuccess);
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(buffer->getRefCount(), 1u);
  EXPECT_EQ(buffer->capacity(), kAntPacketSize);
  EXPECT_EQ(pool->IncRefCount(buffer), 2u);
  EXPECT_EQ(pool->Free(buffer), eSuccess);
  // Reading the buffer after Free is valid here only because the second reference from IncRefCount
  // still holds it.
  EXPECT_EQ(buffer->getRefCount(), 1u);  // still held
  EXPECT_EQ(pool->Free(buffer), eSuccess);  // deleted (ASan sees a leak otherwise)
}

TEST(PacketPool, ReleasedBuffersAreHandedOutAgainUpToTheListLimit) {
  CPacketPool* pool = CPacketPool::instance();
  TAntPacket* first = nullptr;
  ASSERT_EQ(pool->Allocate(&first), eSuccess);
  // The buffer is written to before its release, so the check for a valid size of 0 below concerns
  // a used buffer.
  first->setAt(0, static_cast<unsigned int>(0xDEADBEEF));
  ASSERT_EQ(pool->Free(first), eSuccess);
  const std::size_t waiting = pool->freeCount();
  EXPECT_GE(waiting, 1u);
  TAntPacket* again = nullptr;
  ASSERT_EQ(pool->Allocate(&again), eSuccess);
  EXPECT_EQ(again, first) << "the last buffer released is the next one handed out";
  EXPECT_EQ(again->getValidSize(), 0u) << "a reused buffer starts empty";
  EXPECT_EQ(again->getRefCount(), 1u);
  EXPECT_EQ(pool->freeCount(), waiting - 1);
  EXPECT_EQ(pool->Free(again), eSuccess);

  // More buffers than the list keeps: the surplus is deleted.
  std::vector<TAntPacket*> many(CPacketPool::kFreeListLimit + 10);
  // All buffers are held at once before the first is released. Allocating and freeing in turn
  // would recycle the same buffer and never fill the list.
  for (TAntPacket*& buffer : many) ASSERT_EQ(pool->Allocate(&buffer), eSuccess);
  for (TAntPacket* buffer : many) ASSERT_EQ(pool->Free(buffer), eSuccess);
  EXPECT_EQ(pool->freeCount(), CPacketPool::kFreeListLimit);
}

// A window given no allocator returns its buffers to the process's pool.
TEST(PacketPool, WindowsDefaultToTheProcessPool) {
  CPacketPool* pool = CPacketPool::instance();
  TAntPacket* buffer = nullptr;
  ASSERT_EQ(pool->Allocate(&buffer), eSuccess);
  buffer->updateValidSize(kAntHeaderSize);
  CAntPacketHeader header;
  header.initData(1, 10u, true, false, false);
  {
    CAntReceiveWindow window(10u, kAntWindowSize);
    ASSERT_EQ(window.addPacket(header, buffer), 0);
    EXPECT_EQ(buffer->getRefCount(), 2u);
    // This gives up the test's own reference. The window still holds one, so the count can be read
    // on the next line.
    pool->Free(buffer);
    EXPECT_EQ(buffer->getRefCount(), 1u);
  }  // the window lets go of the last reference
}

}  // namespace
