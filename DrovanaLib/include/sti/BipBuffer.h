#pragma once

#include <cstring>

namespace sti {

// A two-region circular byte buffer of N bytes: writers reserve contiguous
// free space and commit what they filled; readers take the committed data
// in order as contiguous blocks, and can ask for a block of a given size,
// which linearises the data when it wraps. Region A holds the older data,
// region B newer data written in front of A after the writer wrapped.
// Used by one thread at a time; not locked.
template <unsigned long N>
class CBipBuffer {
 public:
  CBipBuffer() = default;
  CBipBuffer(const CBipBuffer&) = delete;
  CBipBuffer& operator=(const CBipBuffer&) = delete;

  // Up to `size` bytes of contiguous free space; null with `reserved` 0
  // when there is none.
  unsigned char* Reserve(unsigned long size, unsigned long& reserved) {
    reserved = 0;
    unsigned long start = 0;
    unsigned long granted = 0;
    if (m_sizeB > 0) {
      granted = min(size, GetBFreeSpace());
      start = m_startB + m_sizeB;
    } else if (GetSpaceAfterA() >= m_startA) {
      granted = min(size, GetSpaceAfterA());
      start = m_startA + m_sizeA;
    } else {
      granted = min(size, m_startA);
      start = 0;
    }
    if (granted == 0) return nullptr;
    m_reserveStart = start;
    m_reserveSize = granted;
    reserved = granted;
    return m_front + start;
  }

  // Turns up to `size` reserved bytes into data; 0 cancels the reservation.
  void Commit(unsigned long size) {
    if (size == 0) {
      closeReservation();
      return;
    }
    size = min(size, m_reserveSize);
    if (m_sizeA == 0 && m_sizeB == 0) {
      m_startA = m_reserveStart;
      m_sizeA = size;
    } else if (m_reserveStart == m_startA + m_sizeA) {
      m_sizeA += size;
    } else {
      m_sizeB += size;
    }
    closeReservation();
  }

  // Region A: the oldest contiguous data.
  unsigned char* GetContiguousBlock(unsigned long& size) {
    size = m_sizeA;
    return m_sizeA ? m_front + m_startA : nullptr;
  }

  // Drops `size` bytes from the front of region A; when A is used up,
  // region B takes its place.
  void DecommitBlock(unsigned long size) {
    if (size >= m_sizeA) {
      m_startA = m_startB;
      m_sizeA = m_sizeB;
      m_startB = 0;
      m_sizeB = 0;
    } else {
      m_sizeA -= size;
      m_startA += size;
    }
  }

  // A contiguous block of at least `size` committed bytes (linearising
  // when the data wraps), or null with `got` 0 when fewer are committed.
  unsigned char* GetBlock(unsigned long size, unsigned long& got) {
    got = 0;
    if (m_sizeA >= size) return GetContiguousBlock(got);
    if (m_sizeA + m_sizeB < size) return nullptr;
    if (GetSpaceAfterA() < m_sizeB) {
      std::memcpy(m_back, m_front + m_startA, m_sizeA);
      std::memcpy(m_back + m_sizeA, m_front + m_startB, m_sizeB);
      unsigned char* old = m_front;
      m_front = m_back;
      m_back = old;
      m_startA = 0;
    } else {
      std::memmove(m_front + m_startA + m_sizeA, m_front + m_startB, m_sizeB);
    }
    m_sizeA += m_sizeB;
    m_startB = 0;
    m_sizeB = 0;
    return GetContiguousBlock(got);
  }

  unsigned long GetCommittedSize() const { return m_sizeA + m_sizeB; }
  unsigned long GetBufferSize() const { return N; }
  unsigned long GetSpaceAfterA() const { return N - m_startA - m_sizeA; }
  unsigned long GetBFreeSpace() const { return m_startA - m_startB - m_sizeB; }
  unsigned long GetReservationSize() const { return m_reserveSize; }
  // Offset of a pointer returned by this buffer (for tests and checks).
  unsigned long OffsetOf(const unsigned char* p) const { return static_cast<unsigned long>(p - m_front); }

 private:
  static unsigned long min(unsigned long a, unsigned long b) { return a < b ? a : b; }
  void closeReservation() {
    m_reserveStart = 0;
    m_reserveSize = 0;
  }

  unsigned char m_first[N];
  unsigned char m_second[N];
  unsigned char* m_front = m_first;
  unsigned char* m_back = m_second;
  unsigned long m_startA = 0;
  unsigned long m_sizeA = 0;
  unsigned long m_startB = 0;
  unsigned long m_sizeB = 0;
  unsigned long m_bufferSize = N;
  unsigned long m_reserveStart = 0;
  unsigned long m_reserveSize = 0;
};

}  // namespace sti
