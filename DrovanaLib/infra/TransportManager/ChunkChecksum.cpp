/*
 * Hashes the zero seed and then the chunk, and verifies by computing the value again and
 * comparing.
 */
#include "TransportManager/ChunkChecksum.h"

#include <cryptopp/adler32.h>

#include <cstring>

unsigned int CChunkChecksum::Compute(const unsigned char* data, unsigned long length) {
  static const unsigned char kSeed[4] = {0, 0, 0, 0};
  CryptoPP::Adler32 hash;
  hash.Update(kSeed, sizeof kSeed);
  if (length > 0) hash.Update(data, length);
  unsigned char digest[CryptoPP::Adler32::DIGESTSIZE];
  hash.Final(digest);
  unsigned int field = 0;
  // Copied as bytes, not built with shifts, so the digest order survives whatever the host's byte
  // order.
  std::memcpy(&field, digest, sizeof field);
  return field;
}

bool CChunkChecksum::Verify(const unsigned char* data, unsigned long length, unsigned int field) {
  return Compute(data, length) == field;
}
