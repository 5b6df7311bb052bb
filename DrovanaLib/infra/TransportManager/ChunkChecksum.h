#pragma once

// The check value of a data chunk: Adler-32 of four zero bytes followed by
// the chunk, its digest bytes (s2 high, s2 low, s1 high, s1 low) kept in
// the order they travel in a chunk header's Checksum field. Stateless.
class CChunkChecksum {
 public:
  // The Checksum field value whose in-memory bytes are the digest bytes.
  static unsigned int Compute(const unsigned char* data, unsigned long length);
  // True when the field (as received) matches the chunk.
  static bool Verify(const unsigned char* data, unsigned long length, unsigned int field);
};
