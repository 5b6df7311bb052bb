#include "Ant/PacketPool.h"

#include <gtest/gtest.h>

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
  EXPECT_EQ(buffer->getRefCount(), 1u);  // still held
  EXPECT_EQ(pool->Free(buffer), eSuccess);  // deleted (ASan sees a leak otherwise)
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
    pool->Free(buffer);
    EXPECT_EQ(buffer->getRefCount(), 1u);
  }  // the window lets go of the last reference
}

}  // namespace
