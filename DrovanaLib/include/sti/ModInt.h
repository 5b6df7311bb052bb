#pragma once

#include <cstdint>
#include <type_traits>

#include "sti/Status.h"

namespace sti {

// A number on a circle of Modulus::value positions (a power of two): sequence
// numbers that wrap. Every store and every sum is reduced, differences are
// forward distances, and ordering is circular: a > b when the forward distance
// from b to a lies in 1 .. half the circle - 1. Plain value; no locking.
template <class Modulus, class T>
class ModInt {
  static_assert(std::is_unsigned<T>::value, "ModInt holds an unsigned value");

 public:
  typedef T value_type;
  static constexpr std::uint64_t kModulus = Modulus::value;
  static constexpr std::uint64_t kHalf = kModulus / 2;
  static_assert(kModulus >= 2 && (kModulus & (kModulus - 1)) == 0,
                "the modulus is a power of two");
  static_assert(kModulus - 1 <= static_cast<std::uint64_t>(T(~T(0))),
                "the value type holds every position");

  ModInt() : m_value(0) {}
  // Deliberately implicit: a plain number is a position like any other.
  ModInt(T value) : m_value(reduce(value)) {}

  T get() const { return m_value; }
  void set(T value) { m_value = reduce(value); }

  ModInt next() const { return ModInt(static_cast<T>(m_value + 1)); }
  ModInt prev() const { return ModInt(static_cast<T>(m_value + kModulus - 1)); }

  ModInt& operator++() {
    m_value = reduce(static_cast<T>(m_value + 1));
    return *this;
  }
  ModInt operator++(int) {
    ModInt old(*this);
    ++*this;
    return old;
  }
  ModInt& operator--() {
    *this = prev();
    return *this;
  }
  ModInt operator--(int) {
    ModInt old(*this);
    --*this;
    return old;
  }

  ModInt& operator+=(const ModInt& other) {
    m_value = reduce64(static_cast<std::uint64_t>(m_value) + other.m_value);
    return *this;
  }
  ModInt& operator+=(T count) {
    m_value = reduce64(static_cast<std::uint64_t>(m_value) + count);
    return *this;
  }
  ModInt operator+(const ModInt& other) const { return ModInt(*this) += other; }
  ModInt operator+(T count) const { return ModInt(*this) += count; }

  // The forward distance from other to this.
  ModInt operator-(const ModInt& other) const {
    std::uint64_t a = m_value;
    if (a < other.m_value) a += kModulus;
    return ModInt(static_cast<T>(a - other.m_value));
  }
  ModInt operator-(T count) const { return *this - ModInt(count); }

  // Forward distance from other to this as a plain number.
  T distanceFrom(const ModInt& other) const { return (*this - other).m_value; }

  bool operator==(const ModInt& other) const { return m_value == other.m_value; }
  bool operator!=(const ModInt& other) const { return m_value != other.m_value; }
  bool operator>(const ModInt& other) const {
    std::uint64_t a = m_value;
    if (!(other.m_value < m_value)) a += kModulus;
    return a - other.m_value < kHalf;
  }
  bool operator<(const ModInt& other) const { return other > *this; }
  bool operator>=(const ModInt& other) const { return *this == other || *this > other; }
  bool operator<=(const ModInt& other) const { return *this == other || other > *this; }

  // A sequence number inside a serialised message is a u32 (u16 for the
  // narrow space is never serialised on its own). The value read is reduced
  // at once, so circular arithmetic never sees a position off the circle.
  template <class Stream>
  EStatus Write(Stream& stream) const {
    if (stream.template Write<unsigned int>(static_cast<unsigned int>(m_value)) != 0 ||
        stream.fail())
      return eFail;
    return eSuccess;
  }
  template <class Stream>
  EStatus Read(Stream& stream) {
    unsigned int value = 0;
    if (stream.template Read<unsigned int>(value) != 0 || stream.fail()) return eFail;
    m_value = reduce64(value);
    return eSuccess;
  }
  void Reset() { m_value = 0; }
  unsigned long SerializeSize() const { return sizeof(unsigned int); }

 private:
  static T reduce(T value) { return static_cast<T>(value & (kModulus - 1)); }
  static T reduce64(std::uint64_t value) { return static_cast<T>(value & (kModulus - 1)); }

  T m_value;
};

}  // namespace sti
