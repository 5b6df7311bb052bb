#include "FileTransfer/ChecksumHelper.h"

namespace {
constexpr unsigned kAdlerModulus = 65521;
}  // namespace

CChecksumHelper::CChecksumHelper() { Reset(); }

void CChecksumHelper::Update(const char* data, unsigned short length) {
  // At most 65535 bytes: the sums fit 32 bits when reduced every block of
  // 5552 bytes, the largest run that cannot overflow.
  unsigned s1 = m_s1;
  unsigned s2 = m_s2;
  unsigned index = 0;
  while (index < length) {
    unsigned block = length - index;
    if (block > 5552) block = 5552;
    for (unsigned end = index + block; index < end; ++index) {
      s1 += static_cast<unsigned char>(data[index]);
      s2 += s1;
    }
    s1 %= kAdlerModulus;
    s2 %= kAdlerModulus;
  }
  m_s1 = static_cast<unsigned short>(s1);
  m_s2 = static_cast<unsigned short>(s2);
}

void CChecksumHelper::Final(char* out) {
  out[0] = static_cast<char>(m_s2 >> 8);
  out[1] = static_cast<char>(m_s2 & 0xff);
  out[2] = static_cast<char>(m_s1 >> 8);
  out[3] = static_cast<char>(m_s1 & 0xff);
  Reset();
}

void CChecksumHelper::Reset() {
  m_s1 = 1;
  m_s2 = 0;
}
