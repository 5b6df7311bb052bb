#pragma once

#include <cstring>

#include "sti/Status.h"

namespace sti {

// A growable byte buffer whose storage is shared by copies and copied on
// the first write (copy-on-write), with its own read/write position. The
// stream cursor of the packet buffers runs over it as well. The sharing
// count is a plain integer: buffers that share a storage are used by one
// thread at a time.
class DynamicBuffer {
 public:
  // The storage shared by buffers.
  class InternalBuffer {
   public:
    InternalBuffer();
    ~InternalBuffer();
    InternalBuffer(const InternalBuffer&) = delete;
    InternalBuffer& operator=(const InternalBuffer&) = delete;

    // New bytes of the size, owned; eNoMemory when they cannot be had.
    EStatus allocate(unsigned long size);
    // Wraps the caller's bytes (not owned) and counts one more sharer.
    void attachBuffer(const unsigned char* bytes, unsigned long size);
    unsigned int attach() { return ++m_refCount; }
    // One sharer fewer; deletes the storage and returns null at zero.
    InternalBuffer* detach();
    unsigned char* get() const { return m_data; }
    unsigned long size() const { return m_capacity; }
    void setValidSize(unsigned long size) { m_validSize = size; }
    unsigned long getValidSize() const { return m_validSize; }
    bool isShared() const { return m_refCount > 1 || !m_own; }
    bool isOwnBuffer() const { return m_own; }

   private:
    unsigned char* m_data;
    unsigned long m_capacity;
    unsigned int m_refCount;
    unsigned long m_validSize;
    bool m_own;
  };

  DynamicBuffer();
  // Shares other's storage.
  DynamicBuffer(const DynamicBuffer& other);
  DynamicBuffer(const unsigned char* bytes, unsigned long size, bool copy);
  DynamicBuffer& operator=(const DynamicBuffer& other);
  ~DynamicBuffer();

  // With copy: private bytes holding a copy; without: wraps the caller's
  // bytes, which must outlive every sharer (the first write copies them).
  void set(const unsigned char* bytes, unsigned long size, bool copy);
  // Makes the storage private and at least size bytes large (growth is
  // exactly to the size asked for). eFail when a maximum forbids it,
  // eNoMemory when storage cannot be had (the old one stays).
  EStatus prepareForWrite(unsigned long size);
  unsigned long reserve(unsigned long size);

  unsigned long capacity() const { return m_storage ? m_storage->size() : 0; }
  unsigned long size() const { return getValidSize(); }
  unsigned long getValidSize() const { return m_storage ? m_storage->getValidSize() : 0; }
  bool empty() const { return getValidSize() == 0; }

  // The bytes for writing: a shared or wrapped storage is copied first.
  unsigned char* buffer();
  unsigned char* getBuffer() { return buffer(); }
  const unsigned char* buffer() const { return m_storage ? m_storage->get() : nullptr; }
  const unsigned char* getBuffer() const { return buffer(); }

  // A shared storage is let go of; a private one keeps its bytes and
  // capacity with no valid data.
  void clear();

  EStatus setAt(unsigned long pos, const unsigned char* src, unsigned long len);
  EStatus getAt(unsigned long pos, unsigned char* dst, unsigned long len) const;
  unsigned long updateValidSize(unsigned long n);

  // Runs a producing functor at offset, after making room for 1024 bytes
  // beyond it: functor(out, room, produced) returns a status and sets
  // produced; the valid size covers what it produced, also on failure.
  template <typename F>
  EStatus encodeAt(unsigned long offset, F functor) {
    EStatus status = prepareForWrite(offset + 1024);
    if (status != eSuccess) return status;
    const unsigned long room = capacity() - offset;
    unsigned long produced = 0;
    status = functor(m_storage->get() + offset, room, produced);
    if (produced > room) produced = room;
    updateValidSize(offset + produced);
    return status;
  }

  // Stream-like use of the buffer's own position.
  DynamicBuffer& write(const char* src, long len);
  DynamicBuffer& read(char* dst, long len);
  int peek() const;
  int get() const;
  void unget();
  void seekEnd();
  void rewind() const;
  bool good() const { return !m_fail; }
  bool fail() const { return m_fail; }

  // Reading beyond the capacity gives 0.
  unsigned char operator[](unsigned long i) const;
  // Grows the buffer to hold the byte (and a quarter more) and counts the
  // byte as valid.
  unsigned char& operator[](unsigned long i);

  bool operator==(const DynamicBuffer& other) const;
  bool operator!=(const DynamicBuffer& other) const { return !(*this == other); }

  void setMaxCapacity(unsigned long maximum) { m_maxCapacity = maximum; }

 private:
  void release();

  InternalBuffer* m_storage;
  mutable unsigned long m_position;
  mutable bool m_fail;
  unsigned long m_maxCapacity;
};

}  // namespace sti
