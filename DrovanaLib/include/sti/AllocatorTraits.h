#pragma once

// How a pooled allocator turns raw storage into an object and back.

#include <new>

namespace sti {

template <typename T>
struct AllocatorTraits {
  // Constructs a T in storage (which must be sized and aligned for it).
  static T* init(unsigned char* storage) {
    if (!storage) return nullptr;
    return new (storage) T();
  }
  // Destroys the object; the storage stays with the pool.
  static void done(T* object) {
    if (object) object->~T();
  }
  static void dump(T*) {}
};

}  // namespace sti
