#include "TransportManager/ChunkChecksum.h"

#include <cstring>

void CChunkChecksum::Running::Restart() {
  static const unsigned char kSeed[4] = {0, 0, 0, 0};
  m_hash.Restart();
  m_hash.Update(kSeed, sizeof kSeed);
}

void CChunkChecksum::Running::Update(const unsigned char* data, unsigned long length) {
  if (length > 0) m_hash.Update(data, length);
}

unsigned int CChunkChecksum::Running::Field() {
  unsigned char digest[CryptoPP::Adler32::DIGESTSIZE];
  m_hash.Final(digest);
  unsigned int field = 0;
  std::memcpy(&field, digest, sizeof field);
  Restart();
  return field;
}

unsigned int CChunkChecksum::Compute(const unsigned char* data, unsigned long length) {
  Running sum;
  sum.Update(data, length);
  return sum.Field();
}

bool CChunkChecksum::Verify(const unsigned char* data, unsigned long length, unsigned int field) {
  return Compute(data, length) == field;
}
