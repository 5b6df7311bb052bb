#pragma once

#include <cryptopp/adler32.h>

// The check value of a data chunk: Adler-32 of four zero bytes followed by
// the chunk, its digest bytes (s2 high, s2 low, s1 high, s1 low) kept in
// the order they travel in a chunk header's Checksum field.
class CChunkChecksum {
 public:
  // The Checksum field value whose in-memory bytes are the digest bytes.
  static unsigned int Compute(const unsigned char* data, unsigned long length);
  // True when the field (as received) matches the chunk.
  static bool Verify(const unsigned char* data, unsigned long length, unsigned int field);

  // The same value taken piece by piece, so that a receiver sums each part
  // as it arrives instead of the whole chunk at its end.
  class Running {
   public:
    Running() { Restart(); }
    void Restart();
    void Update(const unsigned char* data, unsigned long length);
    // The field value of everything given since the restart; restarts.
    unsigned int Field();

   private:
    CryptoPP::Adler32 m_hash;
  };
};
