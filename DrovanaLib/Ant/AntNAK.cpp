/*
 * Encodes and decodes a loss list as little-endian 32-bit words, one for a single sequence number
 * and two for a half-open range. A writer fills the caller's memory through append and copies it
 * out with Write. Read instead points m_data at the stream's own bytes and leaves m_area null, so
 * appending to a list that was read fails. retrieve and getNAKcount share one mutable cursor.
 */
#include "Ant/AntNAK.h"

namespace {
constexpr std::uint32_t kRangeBit = 0x80000000u;
}

CAntNAK::CAntNAK()
    : m_data(nullptr), m_area(nullptr), m_capacityWords(0), m_words(0), m_cursor(0) {}

CAntNAK::CAntNAK(unsigned char* area, unsigned long capacity) : CAntNAK() {
  setArea(area, capacity);
}

// Capacity is rounded down to whole words, so 10 bytes hold two. A null area gets capacity 0.
void CAntNAK::setArea(unsigned char* area, unsigned long capacity) {
  m_area = area;
  m_data = area;
  m_capacityWords = area ? capacity / 4 : 0;
  m_words = 0;
  m_cursor = 0;
}

void CAntNAK::clear() {
  m_words = 0;
  m_cursor = 0;
  if (!m_area) {
    m_data = nullptr;
    m_capacityWords = 0;
  }
}

// Assembling the word byte by byte works at any alignment and on any host byte order.
std::uint32_t CAntNAK::word(unsigned long index) const {
  const unsigned char* p = m_data + 4 * index;
  return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
         (std::uint32_t(p[3]) << 24);
}

EStatus CAntNAK::appendWord(std::uint32_t value) {
  if (!m_area || m_words >= m_capacityWords) return eOutOfBounds;
  unsigned char* p = m_area + 4 * m_words;
  p[0] = static_cast<unsigned char>(value);
  p[1] = static_cast<unsigned char>(value >> 8);
  p[2] = static_cast<unsigned char>(value >> 16);
  p[3] = static_cast<unsigned char>(value >> 24);
  ++m_words;
  return eSuccess;
}

EStatus CAntNAK::append(TAntSeqNo seq) { return append(seq, seq + 1u); }

EStatus CAntNAK::append(TAntSeqNo first, TAntSeqNo last) {
  if (!(last > first)) return eOutOfBounds;
  // A range of one packet is stored as a plain word. The range 100 to 103 becomes 0x80000064
  // followed by 0x67.
  if ((last - first).get() == 1) return appendWord(first.get());
  // Room for both words is checked first, so a range is never left half written.
  if (!m_area || m_words + 2 > m_capacityWords) return eOutOfBounds;
  appendWord(first.get() | kRangeBit);
  return appendWord(last.get());
}

EStatus CAntNAK::retrieve(TAntSeqNo& first, TAntSeqNo& last) const {
  if (m_cursor >= m_words) return eOutOfBounds;
  const std::uint32_t w = word(m_cursor);
  if (!(w & kRangeBit)) {
    ++m_cursor;
    first = TAntSeqNo(w);
    last = first + 1u;
    return eSuccess;
  }
  // A range mark in the last word has no end value; moving the cursor to the end stops any further
  // reading.
  if (m_cursor + 1 >= m_words) {
    m_cursor = m_words;
    return eOutOfBounds;
  }
  TAntSeqNo start(w & ~kRangeBit);
  TAntSeqNo end(word(m_cursor + 1));
  m_cursor += 2;
  // A peer of ours never writes a range that runs backwards; walking one
  // would mean walking most of the sequence space.
  if (!(end > start)) return eOutOfBounds;
  first = start;
  last = end;
  return eSuccess;
}

unsigned long CAntNAK::getNAKcount() const {
  // Counting uses the shared cursor, so it is put back afterwards and a caller in the middle of
  // reading keeps its place.
  const unsigned long saved = m_cursor;
  rewind();
  unsigned long count = 0;
  TAntSeqNo first, last;
  while (!endOfList() && retrieve(first, last) == eSuccess) count += (last - first).get();
  m_cursor = saved;
  return count;
}

EStatus CAntNAK::Read(TAntStream& stream) {
  m_area = nullptr;
  m_cursor = 0;
  const unsigned long valid = stream.getValidSize();
  const unsigned long pos = stream.getPos();
  const unsigned long left = valid > pos ? valid - pos : 0;
  m_words = left / 4;
  m_capacityWords = m_words;
  m_data = m_words ? stream.getRealBuffer() + stream.getPos() : nullptr;
  // Consumes trailing bytes too: with 10 bytes left, two words are bound but all 10 are skipped.
  stream.advanceStreamRead(left);
  return eSuccess;
}

EStatus CAntNAK::Write(TAntStream& stream) const {
  if (m_words == 0) return eSuccess;
  if (stream.write(m_data, 4 * m_words) != 0 || stream.fail()) return eFail;
  return eSuccess;
}
