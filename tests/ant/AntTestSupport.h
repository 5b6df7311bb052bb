#pragma once

// Helpers shared by the Ant logic tests: a virtual clock behind both of the
// library's clocks, a packet allocator that counts live buffers, and a small
// host that owns a pair of windows the way a protocol engine does.

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Ant/AntBuffer.h"
#include "Ant/AntFlowControlStrategy.h"
#include "Ant/AntPacketHeader.h"
#include "Ant/AntReceiveWindow.h"
#include "Ant/AntSendWindow.h"
#include "sti/Time.h"

namespace anttest {

// Time under test control: while installed, the wall clock and the
// high-resolution counter read the virtual time, which moves only when the
// test advances it.
class VirtualClock {
 public:
  VirtualClock() {
    s_nanos = kStartNanos;
    STI_OS::setClockSource(&s_source);
  }
  ~VirtualClock() { STI_OS::setClockSource(nullptr); }
  VirtualClock(const VirtualClock&) = delete;
  VirtualClock& operator=(const VirtualClock&) = delete;

  void advanceMicros(unsigned long long micros) { s_nanos += micros * 1000ull; }
  void advanceMillis(unsigned long long millis) { advanceMicros(millis * 1000ull); }
  void setNanos(unsigned long long nanos) { s_nanos = nanos; }
  unsigned long long nanos() const { return s_nanos; }
  unsigned long long micros() const { return s_nanos / 1000ull; }

 private:
  // Far from zero, so that a stopwatch never marked reads as long ago.
  static constexpr unsigned long long kStartNanos = 1000000000000ull;
  // Wall clock: an arbitrary date in 2020 plus the virtual time.
  static constexpr unsigned long long kEpochMicros = 1600000000000000ull;

  static unsigned long long wallClock() { return kEpochMicros + s_nanos / 1000ull; }
  static unsigned long long highRes() { return s_nanos; }

  static inline unsigned long long s_nanos = kStartNanos;
  static inline const STI_OS::ClockSource s_source = {&VirtualClock::wallClock,
                                                      &VirtualClock::highRes};
};

// Creates and deletes buffers like the packet pool, and counts the ones
// alive so a test can see every holder let go.
class CountingAllocator : public TAntPacketAllocator {
 public:
  ~CountingAllocator() override { EXPECT_EQ(m_live, 0) << "packet buffers leaked"; }
  EStatus Init(unsigned long) override { return eSuccess; }
  unsigned long capacity() const override { return 65536; }
  unsigned long size() const override { return 65536; }
  bool empty() const override { return false; }
  int live() const { return m_live; }
  long long allocations() const { return m_allocations; }

  // A buffer with `dataSize` bytes of data behind a free header.
  TAntPacket* makeData(unsigned long dataSize, unsigned char fill = 0xA5) {
    TAntPacket* buffer = nullptr;
    EXPECT_EQ(Allocate(&buffer), eSuccess);
    std::vector<unsigned char> data(dataSize, fill);
    if (dataSize) EXPECT_EQ(buffer->setAt(kAntHeaderSize, data.data(), dataSize), eSuccess);
    buffer->updateValidSize(kAntHeaderSize);
    return buffer;
  }

 protected:
  EStatus doAllocate(TAntPacket** buffer) override {
    *buffer = new TAntPacket;
    ++m_live;
    ++m_allocations;
    return eSuccess;
  }
  EStatus doFree(TAntPacket* buffer) override {
    delete buffer;
    --m_live;
    return eSuccess;
  }

 private:
  int m_live = 0;
  long long m_allocations = 0;
};

// The part of a protocol engine the windows and strategies talk to.
class WindowHost : public IAntFlowControlHost, public IAntPeerContext {
 public:
  explicit WindowHost(TAntPacketAllocator& pool, TAntSeqNo sendStart = 1000u,
                      TAntSeqNo receiveStart = 5000u, unsigned short peerContext = 7)
      : m_peerContext(peerContext),
        m_send(new CAntSendWindow(*this, sendStart, &pool)),
        m_receive(new CAntReceiveWindow(receiveStart, kAntWindowSize, &pool)) {
    m_send->setMaxWindowSize(kAntWindowSize);
    m_send->setCWnd(1);
  }

  CAntSendWindow* getSendWindow() override { return m_send.get(); }
  CAntReceiveWindow* getReceiveWindow() override { return m_receive.get(); }
  unsigned short getPeerContext() const override { return m_peerContext; }

  CAntSendWindow& send() { return *m_send; }
  CAntReceiveWindow& receive() { return *m_receive; }

 private:
  unsigned short m_peerContext;
  std::unique_ptr<CAntSendWindow> m_send;
  std::unique_ptr<CAntReceiveWindow> m_receive;
};

inline TAntSeqNo headerSeq(TAntPacket* buffer) {
  CAntPacketHeader header;
  TAntStream stream(buffer, sti::eStreamRead, 0);
  EXPECT_EQ(header.Read(stream), eSuccess);
  return header.getSeqNum();
}

// Puts `count` packets of `size` data bytes into the window and sends them.
inline void sendPackets(CountingAllocator& pool, CAntSendWindow& window, int count,
                        unsigned long size = 100) {
  for (int i = 0; i < count; ++i) {
    TAntPacket* buffer = pool.makeData(size);
    ASSERT_EQ(window.addBuffer(buffer), eSuccess);
    bool retransmission = false;
    TAntSeqNo seq;
    ASSERT_EQ(window.getNextPacket(buffer, retransmission, seq), eSuccess);
    ASSERT_FALSE(retransmission);
  }
}

}  // namespace anttest
