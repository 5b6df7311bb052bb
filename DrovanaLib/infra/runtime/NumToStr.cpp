#include "sti/NumToStr.h"

#include <cstring>

namespace sti {

char* CopyString(char* dst, const char* src, unsigned long size) {
  if (!dst || size == 0) return dst;
  if (!src) src = "";
  std::strncpy(dst, src, size);
  dst[size - 1] = 0;
  return dst;
}

}  // namespace sti
