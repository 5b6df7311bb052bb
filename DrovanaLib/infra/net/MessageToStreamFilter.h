#pragma once

#include <memory>

#include "net/SocketFilter.h"
#include "sti/BipBuffer.h"

namespace sti {

// Turns the message reads of the filter below into a byte stream: reads are
// all or nothing, so the caller gets exactly the bytes it asked for once
// they are buffered. Used on its socket's loop thread.
class CMessageToStreamFilter : public ISocketFilter {
 public:
  static constexpr unsigned long kBufferSize = 512000;
  // The most one read from below may bring.
  static constexpr unsigned long kReadChunk = 256000;

  CMessageToStreamFilter();

  // 0 with exactly `max` bytes; 27 while fewer are buffered (they stay);
  // a failure of the read from below (26 when nothing came) as it is.
  EStatus Read(unsigned long max, unsigned char* buffer, unsigned long& count) override;
  EStatus Write(unsigned long length, const unsigned char* data, unsigned long& count) override;
  bool providesMessage() const override { return false; }
  bool requiresMessage() const override { return true; }

  unsigned long buffered() const { return m_ring->GetCommittedSize(); }

 private:
  std::unique_ptr<CBipBuffer<kBufferSize>> m_ring;  // two 512000-byte regions: on the heap
};

}  // namespace sti
