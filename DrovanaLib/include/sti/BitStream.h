#pragma once

#include "sti/Status.h"

namespace sti {

// A bit cursor over a caller's byte buffer, for the compressors' streams.
// Bit k of the stream is bit (k % 8), counted from the least significant
// end, of byte k / 8; a number of n bits is stored least significant bit
// first. Reading past the end yields zero bits and moves the offset on, so a
// decoder looks ahead freely and checks the offset afterwards; writing never
// touches a byte outside the buffer. Used by one thread at a time.
class CBitStream {
 public:
  CBitStream();
  CBitStream(unsigned char* buffer, int bytes, bool reading);

  // A stream for writing zeroes the whole buffer first.
  void setBuffer(unsigned char* buffer, int bytes, bool reading);
  // Back to offset 0; a writing stream zeroes its buffer again.
  void clear();

  // Appends the low `bits` bits of value (0 to 64). eOutOfBounds, with
  // nothing written, when they do not fit.
  EStatus putNum(unsigned long long value, int bits);
  // Takes the next `bits` bits (0 to 64); bits past the end read as 0.
  unsigned long long getNum(int bits);
  int getBit();
  // Moves the offset back, so that bits already looked at are read again.
  void returnBits(int bits);

  int getOffset() const { return m_offset; }
  int getMaxBitSize() const { return m_maxBits; }
  // The bits used, rounded up to whole bytes.
  int getByteLength() const { return (m_offset + 7) / 8; }
  // True once a read has looked past the last bit of the buffer.
  bool exhausted() const { return m_offset > m_maxBits; }

 private:
  bool m_reading;
  unsigned char* m_buffer;
  int m_offset;
  int m_maxBits;
};

}  // namespace sti
