#pragma once

// Numbers to text in any base from 2 to 36, and small string helpers.

#include <string>
#include <type_traits>

namespace sti {
namespace implementation {

// Writes the digits of value (lower-case letters above 9) at the end of
// buffer, terminated, and returns the first digit; null for a base outside
// 2..36. A signed value must not be negative: no sign is written.
template <typename T>
char* _numtostr(T value, signed char base, char* buffer, int size, int& digits) {
  digits = 0;
  if (base > 36 || base < 2) {
    if (size > 0) buffer[0] = 0;
    return nullptr;
  }
  if (size <= 0) return nullptr;
  char* cursor = buffer + size - 1;
  *cursor = 0;
  const T radix = static_cast<T>(base);
  do {
    if (cursor == buffer) break;  // no room for another digit
    int digit = static_cast<int>(value % radix);
    *--cursor = static_cast<char>(digit <= 9 ? '0' + digit : 'a' + digit - 10);
    ++digits;
    value = static_cast<T>(value / radix);
  } while (value != 0);
  return cursor;
}

}  // namespace implementation

// The digits of value, left-padded with fill up to width characters (width
// at most 128); empty for a bad base. Digits are never cut to the width.
template <typename T>
std::string numtostr(T value, signed char base, int width, char fill) {
  static_assert(std::is_integral<T>::value, "integers only");
  char scratch[129];
  int digits = 0;
  char* first = implementation::_numtostr<T>(value, base, scratch, sizeof scratch, digits);
  if (!first) return std::string();
  if (width > 128) width = 128;
  while (digits < width && first > scratch) {
    *--first = fill;
    ++digits;
  }
  return std::string(first);
}

// Lower-case hexadecimal without padding.
template <typename T>
std::string hex(T value) {
  return numtostr<unsigned long long>(static_cast<unsigned long long>(value), 16, -1, '0');
}

// Bounded copy that always terminates: at most size characters are taken,
// the rest of size is filled with 0 bytes, and dst[size - 1] is 0.
char* CopyString(char* dst, const char* src, unsigned long size);

// The value of one hexadecimal digit of either case; -1 for any other
// character.
inline int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// What Trim strips by default: blanks, tabs, line feeds and carriage
// returns. ("=" and ":" stay: they end values such as Base64 text.)
constexpr const char* kTrimBlanks = " \t\n\r";

// Strips the characters of `blanks` from both ends.
void Trim(std::string& text, const char* blanks = kTrimBlanks);
inline std::string Trimmed(std::string text, const char* blanks = kTrimBlanks) {
  Trim(text, blanks);
  return text;
}

}  // namespace sti
