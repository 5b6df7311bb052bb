/*
 * Copies C strings into fixed buffers and trims strings in place.
 */
#include "sti/NumToStr.h"

#include <cstring>

namespace sti {

char* CopyString(char* dst, const char* src, unsigned long size) {
  if (!dst || size == 0) return dst;
  if (!src) src = "";
  std::strncpy(dst, src, size);
  // strncpy writes no terminator when src fills the whole buffer.
  dst[size - 1] = 0;
  return dst;
}

void Trim(std::string& text, const char* blanks) {
  const size_t begin = text.find_first_not_of(blanks);
  if (begin == std::string::npos) {
    text.clear();
    return;
  }
  text.erase(text.find_last_not_of(blanks) + 1);
  text.erase(0, begin);
}

}  // namespace sti
