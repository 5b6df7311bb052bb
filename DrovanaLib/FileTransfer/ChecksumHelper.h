#pragma once

// Running Adler-32 over byte blocks, written out big-endian. Owned and used
// by one thread at a time.
class CChecksumHelper {
 public:
  CChecksumHelper();
  void Update(const char* data, unsigned short length);
  // Writes the four checksum bytes (s2 high, s2 low, s1 high, s1 low) and
  // starts a new checksum.
  void Final(char* out);
  void Reset();

 private:
  unsigned short m_s1;
  unsigned short m_s2;
};
