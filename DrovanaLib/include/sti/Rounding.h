#pragma once

// Rounding of unsigned integers to multiples. b is at least 1.

namespace sti {

template <typename T>
inline bool IsPowerOf2(T n) {
  return n != 0 && (n & (n - 1)) == 0;
}

// a mod b for a power of two b.
template <typename T1, typename T2>
inline T1 ModPowerOf2(T1 a, T2 b) {
  return a & static_cast<T1>(b - 1);
}

template <typename T>
inline T RoundDownToMultipleOf(T a, T b) {
  return IsPowerOf2(b) ? a - ModPowerOf2(a, b) : a - (a % b);
}

template <typename T>
inline T RoundUpToMultipleOf(T a, T b) {
  return RoundDownToMultipleOf(static_cast<T>(a + b - 1), b);
}

}  // namespace sti
