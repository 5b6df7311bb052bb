/*
 * Read serves exact-size requests from a buffer that it refills with at most one read from the
 * filter below, while Write passes straight through to that filter.
 */
#include "net/MessageToStreamFilter.h"

#include <cstring>

namespace sti {

CMessageToStreamFilter::CMessageToStreamFilter() : m_ring(new CBipBuffer<kBufferSize>) {}

EStatus CMessageToStreamFilter::Read(unsigned long max, unsigned char* buffer,
                                     unsigned long& count) {
  count = 0;
  if (max == 0) return eSuccess;
  if (m_ring->GetCommittedSize() < max) {
    unsigned long reserved = 0;
    unsigned char* space = m_ring->Reserve(kReadChunk, reserved);
    if (space != nullptr) {
      unsigned long got = 0;
      const EStatus status = readNext(reserved, space, got);
      // The reservation is committed even after a failed read, with 0 bytes, so that it ends
      // without adding anything to the buffered data.
      m_ring->Commit(status == eSuccess ? got : 0);
      if (status != eSuccess) return status;
    }
  }
  if (m_ring->GetCommittedSize() < max) return eOutOfBounds;
  unsigned long available = 0;
  const unsigned char* block = m_ring->GetBlock(max, available);
  if (block == nullptr || available < max) return eOutOfBounds;
  std::memcpy(buffer, block, max);
  // The bytes are given back only after the copy, because block points into the ring.
  m_ring->DecommitBlock(max);
  count = max;
  return eSuccess;
}

EStatus CMessageToStreamFilter::Write(unsigned long length, const unsigned char* data,
                                      unsigned long& count) {
  return writeNext(length, data, count);
}

}  // namespace sti
