/*
 * Turns 16-byte ids into hex text and back, and fills new ones with random bytes, in buffers the
 * caller owns.
 */
#pragma once

// Ids as the peer driver reads and prints them: 32 lower-case hex digits.

#include <cstdio>
#include <random>
#include <string>

namespace driverids {

inline std::string hex(const unsigned char* bytes, int n = 16) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < n; ++i) {
    // High half first: byte 0xa5 gives 'a', then '5'.
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

// On false, out16 may already hold the bytes before the bad pair.
inline bool unhex(const std::string& text, unsigned char* out16) {
  if (text.size() != 32) return false;
  for (int i = 0; i < 16; ++i) {
    unsigned value = 0;
    if (std::sscanf(text.c_str() + 2 * i, "%2x", &value) != 1) return false;
    out16[i] = static_cast<unsigned char>(value);
  }
  return true;
}

inline void randomId(unsigned char* out16) {
  static std::random_device device;
  // The cast keeps the low 8 bits of each draw.
  for (int i = 0; i < 16; ++i) out16[i] = static_cast<unsigned char>(device());
}

}  // namespace driverids
