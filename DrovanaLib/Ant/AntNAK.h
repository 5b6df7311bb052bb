#pragma once

#include <cstdint>

#include "Ant/AntBuffer.h"
#include "Ant/AntTypes.h"
#include "sti/Status.h"

// Loss report payload: a list of u32 words filling the rest of the datagram.
// A single lost packet is one word (bit 31 clear); a range [first, last) of
// two or more is first | 0x80000000 followed by last. A writer appends into
// an area the caller owns; a reader is bound to the bytes of a received
// datagram without copying, so the datagram must outlive it. Used on the ANT
// thread only.
class CAntNAK {
 public:
  // An empty list without storage: appending fails until an area is given.
  CAntNAK();
  // A writer over `capacity` bytes at `area` (whole words are used).
  CAntNAK(unsigned char* area, unsigned long capacity);

  void setArea(unsigned char* area, unsigned long capacity);
  // Forgets every word (a writer keeps its area).
  void clear();

  // One lost packet.
  EStatus append(TAntSeqNo seq);
  // The lost packets first .. last - 1; 27 when last is not after first or
  // the area has no room for the words needed.
  EStatus append(TAntSeqNo first, TAntSeqNo last);

  // Reading cursor. retrieve yields the next range [first, last); 27 at the
  // end of the list, for a range word without its second word, and for a
  // range whose end is not after its start.
  void rewind() const { m_cursor = 0; }
  EStatus retrieve(TAntSeqNo& first, TAntSeqNo& last) const;
  bool endOfList() const { return m_cursor >= m_words; }

  // Sum of the range lengths over the whole list (a malformed tail ends the
  // sum).
  unsigned long getNAKcount() const;
  unsigned long getWordCount() const { return m_words; }
  bool empty() const { return m_words == 0; }
  unsigned long SerializeSize() const { return 4 * m_words; }

  // Binds to the bytes left in the datagram (whole words) and consumes them.
  EStatus Read(TAntStream& stream);
  // Copies the words into the stream.
  EStatus Write(TAntStream& stream) const;

 private:
  std::uint32_t word(unsigned long index) const;
  EStatus appendWord(std::uint32_t value);

  const unsigned char* m_data;  // the words, little-endian
  unsigned char* m_area;        // writer storage, null for a reader
  unsigned long m_capacityWords;
  unsigned long m_words;
  mutable unsigned long m_cursor;
};
