/*
 * Packs numbers of up to 64 bits into a caller's buffer and reads them back, lowest bit first and
 * without regard to byte borders. One bit offset serves both directions, so fields must be read in
 * the order and widths they were written. The buffer is not owned and has to outlive the stream.
 */
#include "sti/BitStream.h"

#include <climits>
#include <cstring>

namespace sti {

CBitStream::CBitStream() : m_reading(true), m_buffer(nullptr), m_offset(0), m_maxBits(0) {}

CBitStream::CBitStream(unsigned char* buffer, int bytes, bool reading) : CBitStream() {
  setBuffer(buffer, bytes, reading);
}

void CBitStream::setBuffer(unsigned char* buffer, int bytes, bool reading) {
  if (buffer == nullptr || bytes < 0) bytes = 0;
  // The offset is a signed 32-bit bit count.
  if (bytes > INT_MAX / 8) bytes = INT_MAX / 8;
  // Set before clear, which wipes the buffer only when writing. A null buffer has 0 bits: writes
  // are refused and reads give zeros.
  m_reading = reading;
  m_buffer = buffer;
  m_maxBits = bytes * 8;
  clear();
}

void CBitStream::clear() {
  m_offset = 0;
  if (!m_reading && m_buffer != nullptr && m_maxBits > 0) std::memset(m_buffer, 0, m_maxBits / 8);
}

EStatus CBitStream::putNum(unsigned long long value, int bits) {
  if (bits < 0 || bits > 64 || m_reading) return eInvalidParam;
  // Checked for the whole number at once, so a refused value leaves no part behind.
  if (bits > m_maxBits - m_offset) return eOutOfBounds;
  while (bits > 0) {
    const int shift = m_offset & 7;
    int take = 8 - shift;
    if (take > bits) take = bits;
    const unsigned int part = static_cast<unsigned int>(value & ((1u << take) - 1u));
    // Bits are ORed in and rely on clear having zeroed the buffer. Nine bits at offset 4 put the
    // low 4 into the top of this byte and the other 5 into the bottom of the next.
    m_buffer[m_offset >> 3] = static_cast<unsigned char>(m_buffer[m_offset >> 3] | (part << shift));
    value = take < 64 ? value >> take : 0;
    bits -= take;
    m_offset += take;
  }
  return eSuccess;
}

unsigned long long CBitStream::getNum(int bits) {
  if (bits <= 0) return 0;
  if (bits > 64) bits = 64;
  unsigned long long value = 0;
  int got = 0;
  while (got < bits) {
    const int shift = m_offset & 7;
    int take = 8 - shift;
    if (take > bits - got) take = bits - got;
    if (m_offset < m_maxBits) {
      const unsigned int part = (static_cast<unsigned int>(m_buffer[m_offset >> 3]) >> shift) & ((1u << take) - 1u);
      value |= static_cast<unsigned long long>(part) << got;
    }
    // Past the end: zero bits, but the offset still moves so that the
    // caller can tell how far it looked.
    if (m_offset > INT_MAX - take) return value;
    m_offset += take;
    got += take;
  }
  return value;
}

int CBitStream::getBit() { return static_cast<int>(getNum(1)); }

void CBitStream::returnBits(int bits) {
  if (bits <= 0) return;
  // Bits read past the end were counted too, so they are the first to be given back.
  m_offset = bits > m_offset ? 0 : m_offset - bits;
}

}  // namespace sti
