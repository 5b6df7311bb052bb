#pragma once

// Fixed-size byte arrays with value semantics; arrayx<unsigned char, 16> is
// the 16-byte identifier of users, packages, shares, files and transfers.
// Also brings in the other small helpers: numbers to text, rounding to
// multiples, the bounded string copy and the pooled-allocator policy.

#include <cstddef>
#include <ostream>

#include <boost/array.hpp>

#include "sti/AllocatorTraits.h"
#include "sti/NumToStr.h"
#include "sti/Rounding.h"
#include "sti/Status.h"

namespace Serialized {

// True for an integer of value 0: the empty value of a byte.
template <typename T>
inline bool IsEmpty(const T& value) {
  return value == 0;
}

}  // namespace Serialized

namespace sti {

// A value of Count elements, all zero meaning "none". Ordered element by
// element (bytes as unsigned values) so that it can key ordered maps. Plain
// value type; no thread owns it.
template <typename T, std::size_t Count>
class arrayx : public boost::array<T, Count> {
 public:
  arrayx() { Reset(); }

  void Reset() {
    for (std::size_t i = 0; i < Count; ++i) (*this)[i] = T();
  }

  bool IsEmpty() const {
    for (std::size_t i = 0; i < Count; ++i)
      if (!Serialized::IsEmpty((*this)[i])) return false;
    return true;
  }

  int compare(const arrayx& other) const {
    for (std::size_t i = 0; i < Count; ++i) {
      if ((*this)[i] != other[i]) return (*this)[i] < other[i] ? -1 : 1;
    }
    return 0;
  }

  bool operator==(const arrayx& other) const { return compare(other) == 0; }
  bool operator!=(const arrayx& other) const { return compare(other) != 0; }
  bool operator<(const arrayx& other) const { return compare(other) == -1; }
  bool operator>(const arrayx& other) const { return compare(other) == 1; }
  bool operator<=(const arrayx& other) const { return compare(other) != 1; }
  bool operator>=(const arrayx& other) const { return compare(other) != -1; }

  // Member-list form: the elements in order, one byte each; the first
  // element that fails ends the walk with 1 ("Fail").
  template <typename Stream>
  EStatus Read(Stream& stream) {
    static_assert(sizeof(T) == 1, "byte arrays only");
    for (std::size_t i = 0; i < Count; ++i) {
      char byte = 0;
      stream.read(&byte, 1);
      if (stream.fail()) return eFail;
      (*this)[i] = static_cast<T>(static_cast<unsigned char>(byte));
    }
    return eSuccess;
  }

  template <typename Stream>
  EStatus Write(Stream& stream) const {
    static_assert(sizeof(T) == 1, "byte arrays only");
    for (std::size_t i = 0; i < Count; ++i) {
      char byte = static_cast<char>((*this)[i]);
      stream.write(&byte, 1);
      if (stream.fail()) return eFail;
    }
    return eSuccess;
  }

  unsigned long SerializeSize() const { return Count * sizeof(T); }

  // Two lower-case hexadecimal digits per element, in order.
  EStatus Print(std::ostream& out) const {
    for (std::size_t i = 0; i < Count; ++i)
      out << numtostr<unsigned char>(static_cast<unsigned char>((*this)[i]), 16, 2, '0');
    return eSuccess;
  }
};

template <typename T, std::size_t Count>
std::ostream& operator<<(std::ostream& out, const arrayx<T, Count>& value) {
  value.Print(out);
  return out;
}

}  // namespace sti
