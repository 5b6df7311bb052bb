/*
 * Keeps a growing run of bytes with one position for reading and writing, and shares storage
 * between copies until one of them writes. DynamicBuffer holds a counted reference to an
 * InternalBuffer, and writing methods first call prepareForWrite to get unshared storage with
 * enough room. Capacity is the room there is, valid size the part filled so far. A failed read or
 * write sets m_fail, which rewind, clear and assignment reset.
 */
#include "sti/DynamicBuffer.h"

#include <new>

namespace sti {

DynamicBuffer::InternalBuffer::InternalBuffer()
    : m_data(nullptr), m_capacity(0), m_refCount(0), m_validSize(0), m_own(false) {}

DynamicBuffer::InternalBuffer::~InternalBuffer() {
  if (m_own) delete[] m_data;
}

// The new block is obtained before the old one is freed, so a failure leaves the object as it was.
// Contents are not carried over; prepareForWrite copies them itself.
EStatus DynamicBuffer::InternalBuffer::allocate(unsigned long size) {
  unsigned char* bytes = new (std::nothrow) unsigned char[size > 0 ? size : 1];
  if (bytes == nullptr) return eNoMemory;
  if (m_own) delete[] m_data;
  m_data = bytes;
  m_capacity = size;
  m_own = true;
  return eSuccess;
}

// Takes the first reference itself, whereas allocate leaves that to its caller. The array stays
// the caller's and must outlive the buffers that share this storage.
void DynamicBuffer::InternalBuffer::attachBuffer(const unsigned char* bytes, unsigned long size) {
  if (m_own) delete[] m_data;
  // Never written through: the first write copies into a private storage.
  m_data = const_cast<unsigned char*>(bytes);
  m_capacity = bytes != nullptr ? size : 0;
  m_own = false;
  attach();
}

// May delete the object, so a caller must not touch it after a null result.
DynamicBuffer::InternalBuffer* DynamicBuffer::InternalBuffer::detach() {
  if (m_refCount > 0) --m_refCount;
  if (m_refCount == 0) {
    delete this;
    return nullptr;
  }
  return this;
}

DynamicBuffer::DynamicBuffer() : m_storage(nullptr), m_position(0), m_fail(false), m_maxCapacity(0) {}

// Only the bytes are shared: a copy starts at position 0 with no failure and no capacity limit.
DynamicBuffer::DynamicBuffer(const DynamicBuffer& other)
    : m_storage(other.m_storage), m_position(0), m_fail(false), m_maxCapacity(0) {
  if (m_storage) m_storage->attach();
}

DynamicBuffer::DynamicBuffer(const unsigned char* bytes, unsigned long size, bool copy) : DynamicBuffer() {
  set(bytes, size, copy);
}

DynamicBuffer& DynamicBuffer::operator=(const DynamicBuffer& other) {
  if (this == &other) return *this;
  InternalBuffer* shared = other.m_storage;
  if (shared) shared->attach();  // before letting go: both may share it already
  release();
  m_position = 0;
  m_fail = false;
  m_storage = shared;
  return *this;
}

DynamicBuffer::~DynamicBuffer() { release(); }

void DynamicBuffer::release() {
  if (m_storage) m_storage->detach();
  m_storage = nullptr;
}

void DynamicBuffer::set(const unsigned char* bytes, unsigned long size, bool copy) {
  if (copy) {
    // A request for 0 bytes on an empty buffer succeeds without making a storage, and the next
    // step needs one, hence at least 1.
    if (prepareForWrite(size > 0 ? size : 1) != eSuccess) {
      m_fail = true;
      return;
    }
    // The buffer holds exactly the new bytes, whatever it held before.
    m_storage->setValidSize(0);
    m_position = 0;
    if (size > 0) write(reinterpret_cast<const char*>(bytes), static_cast<long>(size));
    rewind();
    return;
  }
  release();
  InternalBuffer* storage = new (std::nothrow) InternalBuffer();
  if (storage == nullptr) {
    m_fail = true;
    return;
  }
  storage->attachBuffer(bytes, size);
  storage->setValidSize(storage->size());
  m_storage = storage;
  m_position = 0;
  m_fail = false;
}

EStatus DynamicBuffer::prepareForWrite(unsigned long size) {
  const unsigned long current = capacity();
  if ((m_storage == nullptr || !m_storage->isShared()) && size <= current) return eSuccess;
  if (m_maxCapacity != 0 && current >= m_maxCapacity && size > current) return eFail;
  // Capacity does not shrink: asking for 10 on a shared storage of 64 gives a private one of 64.
  const unsigned long newCapacity = size > current ? size : current;

  InternalBuffer* fresh = new (std::nothrow) InternalBuffer();
  if (fresh == nullptr) return eNoMemory;
  if (fresh->allocate(newCapacity) != eSuccess) {
    delete fresh;
    return eNoMemory;
  }
  unsigned long valid = 0;
  // The old storage is let go only after its bytes are copied, so a failed allocation loses
  // nothing.
  if (m_storage) {
    valid = m_storage->getValidSize();
    if (valid > 0) std::memcpy(fresh->get(), m_storage->get(), valid);
    release();
  }
  fresh->setValidSize(valid);
  fresh->attach();
  m_storage = fresh;
  return eSuccess;
}

unsigned long DynamicBuffer::reserve(unsigned long size) {
  prepareForWrite(size);
  return capacity();
}

// Asking for 0 bytes adds no room but separates shared storage, so that writes through the pointer
// do not reach other copies. Later growth makes the pointer stale.
unsigned char* DynamicBuffer::buffer() {
  prepareForWrite(0);
  return m_storage ? m_storage->get() : nullptr;
}

void DynamicBuffer::clear() {
  if (m_storage) {
    // Other holders still need the bytes, so shared storage is let go; unshared storage is kept
    // for reuse.
    if (m_storage->isShared())
      release();
    else
      m_storage->setValidSize(0);
  }
  m_position = 0;
  m_fail = false;
}

EStatus DynamicBuffer::setAt(unsigned long pos, const unsigned char* src, unsigned long len) {
  if (pos + len < pos) return eOutOfBounds;
  const EStatus status = prepareForWrite(pos + len);
  if (status != eSuccess) return status;
  if (capacity() < pos + len) return eOutOfBounds;
  if (len > 0) std::memcpy(m_storage->get() + pos, src, len);
  updateValidSize(pos + len);
  return eSuccess;
}

EStatus DynamicBuffer::getAt(unsigned long pos, unsigned char* dst, unsigned long len) const {
  if (pos + len < pos || pos + len > capacity() || pos + len > getValidSize()) return eOutOfBounds;
  if (len > 0) std::memcpy(dst, m_storage->get() + pos, len);
  return eSuccess;
}

// Only raises the size: with 10 valid bytes, overwriting the first 4 leaves it at 10.
unsigned long DynamicBuffer::updateValidSize(unsigned long n) {
  if (m_storage == nullptr) return 0;
  // Never beyond the bytes there are.
  if (n > m_storage->size()) n = m_storage->size();
  if (n > m_storage->getValidSize()) m_storage->setValidSize(n);
  return m_storage->getValidSize();
}

DynamicBuffer& DynamicBuffer::write(const char* src, long len) {
  if (len < 0 || prepareForWrite(m_position + static_cast<unsigned long>(len)) != eSuccess) {
    m_fail = true;
    return *this;
  }
  if (len > 0) std::memcpy(m_storage->get() + m_position, src, static_cast<size_t>(len));
  m_position += static_cast<unsigned long>(len);
  updateValidSize(m_position);
  return *this;
}

DynamicBuffer& DynamicBuffer::read(char* dst, long len) {
  const unsigned long valid = getValidSize();
  // All or nothing: with 10 valid bytes and position 8, a read of 4 copies nothing, moves to 10
  // and sets m_fail.
  if (len < 0 || m_position + static_cast<unsigned long>(len) > valid) {
    m_fail = true;
    m_position = valid;
    return *this;
  }
  if (len > 0) std::memcpy(dst, m_storage->get() + m_position, static_cast<size_t>(len));
  m_position += static_cast<unsigned long>(len);
  return *this;
}

int DynamicBuffer::peek() const {
  if (m_position >= getValidSize()) return -1;
  return m_storage->get()[m_position];
}

int DynamicBuffer::get() const {
  const int byte = peek();
  if (byte != -1) ++m_position;
  return byte;
}

// get does not move at the end, so calling this after a -1 steps back over the last real byte.
void DynamicBuffer::unget() {
  if (m_position > 0) --m_position;
}

void DynamicBuffer::seekEnd() { m_position = getValidSize(); }

void DynamicBuffer::rewind() const {
  m_position = 0;
  m_fail = false;
}

unsigned char DynamicBuffer::operator[](unsigned long i) const {
  return i < capacity() ? m_storage->get()[i] : 0;
}

// For i = 100 this asks for 126 bytes. Even a plain read through this operator separates shared
// storage and raises the valid size to i + 1.
unsigned char& DynamicBuffer::operator[](unsigned long i) {
  // Room for the byte itself, and a quarter more for the writes to come.
  const unsigned long wanted = i + 1 + i / 4;
  if (prepareForWrite(wanted) != eSuccess || capacity() <= i) {
    // No room could be had: the write lands nowhere.
    static thread_local unsigned char sink;
    m_fail = true;
    // Cleared on each use, so a value written here earlier is not read back.
    sink = 0;
    return sink;
  }
  updateValidSize(i + 1);
  return m_storage->get()[i];
}

bool DynamicBuffer::operator==(const DynamicBuffer& other) const {
  if (m_storage == other.m_storage) return true;
  const unsigned long valid = getValidSize();
  if (valid != other.getValidSize()) return false;
  // A buffer with no valid bytes may have no storage, so the test for 0 must come first.
  return valid == 0 || std::memcmp(m_storage->get(), other.m_storage->get(), valid) == 0;
}

}  // namespace sti
