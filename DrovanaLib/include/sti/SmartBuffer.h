#pragma once

// Packet buffers and the cursor every message is written and read through.
//
// A CSmartBuffer<N> holds one packet or frame of at most N bytes inside the
// object itself, shared by its holders through a reference count. Allocators
// derived from BufferAllocatorBase<N> hand buffers out and take them back when
// the last holder lets go. StreamInterface<B> is a cursor over one buffer; it
// never owns the buffer and never touches its count.

#include <atomic>
#include <climits>
#include <cstddef>
#include <cstring>
#include <string>
#include <type_traits>

#include "sti/Status.h"

namespace sti {

// Byte-order hooks: every integer goes on the wire little-endian.
namespace sbufimpl {

template <typename T>
inline T Encode(T value) {
  static_assert(std::is_integral<T>::value || std::is_enum<T>::value, "integers only");
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  T swapped;
  const unsigned char* src = reinterpret_cast<const unsigned char*>(&value);
  unsigned char* dst = reinterpret_cast<unsigned char*>(&swapped);
  for (std::size_t i = 0; i < sizeof(T); ++i) dst[i] = src[sizeof(T) - 1 - i];
  return swapped;
#else
  return value;
#endif
}

template <typename T>
inline T Decode(T value) {
  return Encode(value);  // a byte swap is its own inverse
}

// True when [pos, pos + len) lies within limit, without overflowing.
inline bool RangeFits(unsigned long pos, unsigned long len, unsigned long limit) {
  return len <= limit && pos <= limit - len;
}

}  // namespace sbufimpl

// One fixed-capacity packet buffer. The payload comes first so that the
// buffer's address is the payload's. The holders share it through the
// reference count; whoever holds a share may hand the buffer to another
// thread, but two threads never work on one buffer at the same time. The
// count is atomic so that handing over never races on it.
template <unsigned long N>
class CSmartBuffer {
 public:
  CSmartBuffer() : m_validSize(0), m_refCount(0) {}

  // A copy holds the same valid bytes and has no holders of its own yet.
  CSmartBuffer(const CSmartBuffer& other) : m_validSize(other.m_validSize), m_refCount(0) {
    std::memcpy(m_payload, other.m_payload, m_validSize);
  }
  CSmartBuffer& operator=(const CSmartBuffer& other) {
    if (this != &other) {
      m_validSize = other.m_validSize;
      std::memcpy(m_payload, other.m_payload, m_validSize);
    }
    return *this;
  }

  static constexpr unsigned long kCapacity = N;

  unsigned long getSize() const { return N; }
  unsigned long capacity() const { return N; }
  // Nothing grows: the capacity is fixed.
  unsigned long reserve(unsigned long) { return N; }

  unsigned char* getBuffer() { return m_payload; }
  const unsigned char* getBuffer() const { return m_payload; }

  unsigned long getValidSize() const { return m_validSize; }
  unsigned long size() const { return m_validSize; }

  unsigned long updateValidSize(unsigned long n) {
    if (n > N) n = N;
    if (n > m_validSize) m_validSize = n;
    return m_validSize;
  }

  EStatus resize(unsigned long n) {
    if (n > N) return eOutOfBounds;
    m_validSize = n;
    return eSuccess;
  }

  void reset() { m_validSize = 0; }

  // Drops the first offset valid bytes, moving the rest to the front.
  EStatus moveToStart(unsigned long offset) {
    if (offset > m_validSize) return eOutOfBounds;
    std::memmove(m_payload, m_payload + offset, m_validSize - offset);
    m_validSize -= offset;
    return eSuccess;
  }

  EStatus setAt(unsigned long pos, const unsigned char* src, unsigned long len) {
    if (!sbufimpl::RangeFits(pos, len, N)) return eOutOfBounds;
    if (len) std::memcpy(m_payload + pos, src, len);
    updateValidSize(pos + len);
    return eSuccess;
  }

  EStatus getAt(unsigned long pos, unsigned char* dst, unsigned long len) const {
    if (!sbufimpl::RangeFits(pos, len, N) || !sbufimpl::RangeFits(pos, len, m_validSize))
      return eOutOfBounds;
    if (len) std::memcpy(dst, m_payload + pos, len);
    return eSuccess;
  }

  template <typename T>
  EStatus setAt(unsigned long pos, T value) {
    static_assert(std::is_integral<T>::value, "integers only");
    T encoded = sbufimpl::Encode(value);
    return setAt(pos, reinterpret_cast<const unsigned char*>(&encoded), sizeof(T));
  }

  // value stays as it was when the bytes are not there.
  template <typename T>
  EStatus getAt(unsigned long pos, T& value) const {
    static_assert(std::is_integral<T>::value, "integers only");
    T raw;
    EStatus status = getAt(pos, reinterpret_cast<unsigned char*>(&raw), sizeof(T));
    if (status == eSuccess) value = sbufimpl::Decode(raw);
    return status;
  }

  // Runs functor(payload + offset, length) over valid bytes in place.
  template <typename F>
  EStatus processAt(unsigned long offset, unsigned long length, F functor) {
    if (!sbufimpl::RangeFits(offset, length, m_validSize)) return eOutOfBounds;
    return static_cast<EStatus>(functor(m_payload + offset, length));
  }

  unsigned int incRefCount() { return m_refCount.fetch_add(1, std::memory_order_relaxed) + 1; }
  unsigned int decRefCount() { return m_refCount.fetch_sub(1, std::memory_order_acq_rel) - 1; }
  unsigned int getRefCount() const { return m_refCount.load(std::memory_order_acquire); }

  // Lets go of one share unless none is left; false when the count was 0.
  bool tryDecRefCount(unsigned int& remaining) {
    unsigned int current = m_refCount.load(std::memory_order_acquire);
    do {
      if (current == 0) return false;
    } while (!m_refCount.compare_exchange_weak(current, current - 1, std::memory_order_acq_rel,
                                               std::memory_order_acquire));
    remaining = current - 1;
    return true;
  }

 private:
  unsigned char m_payload[N];
  unsigned long m_validSize;
  std::atomic<unsigned int> m_refCount;
};

// Base of the allocators that hand buffers out. A derived allocator creates
// buffers in doAllocate and destroys them in doFree; the base keeps the
// counts so that every holder lets go exactly once. Used by the thread that
// owns the allocator's users (derived classes add their own locking if any).
template <unsigned long N>
class BufferAllocatorBase {
 public:
  typedef CSmartBuffer<N> Buffer;

  virtual ~BufferAllocatorBase() {}

  virtual EStatus Init(unsigned long capacityHint) = 0;
  virtual unsigned long capacity() const = 0;
  virtual unsigned long size() const = 0;
  virtual bool empty() const = 0;
  virtual EStatus Dump() const { return eSuccess; }

  // *out is null unless the status is 0; a new buffer has one holder.
  EStatus Allocate(Buffer** out) {
    if (!out) return eInvalidParam;
    *out = nullptr;
    EStatus status = doAllocate(out);
    if (status == eSuccess) {
      if (!*out) return eNoMemory;
      (*out)->incRefCount();
    }
    return status;
  }

  // One holder lets go; the last one hands the buffer to doFree. A buffer
  // nobody holds any more is refused instead of being freed twice.
  EStatus Free(Buffer* buffer) {
    if (!buffer) return eInvalidParam;
    unsigned int remaining = 0;
    if (!buffer->tryDecRefCount(remaining)) return eInternalError;
    if (remaining > 0) return eSuccess;
    return doFree(buffer);
  }

  unsigned int IncRefCount(Buffer* buffer) { return buffer ? buffer->incRefCount() : 0; }

 protected:
  virtual EStatus doAllocate(Buffer** out) = 0;
  virtual EStatus doFree(Buffer* buffer) = 0;
};

// What a cursor is being used for; recorded for its users only.
enum StreamMode : int { eStreamNone = -1, eStreamWrite = 0, eStreamRead = 1 };

// A cursor over one buffer: position plus a sticky fail flag. Never owns the
// buffer. B is a CSmartBuffer<N> or any buffer with the same byte interface
// (capacity, reserve, getBuffer, getValidSize, updateValidSize, setAt,
// getAt). Belongs to the code that holds it.
template <typename B>
class StreamInterface {
 public:
  typedef B BufferType;

  StreamInterface() : m_mode(eStreamNone), m_buffer(nullptr), m_position(0), m_fail(false) {}
  StreamInterface(B* buffer, StreamMode mode, unsigned long position)
      : m_mode(mode), m_buffer(buffer), m_position(position), m_fail(false) {}
  StreamInterface(const StreamInterface& other) = default;
  StreamInterface& operator=(const StreamInterface& other) = default;
  ~StreamInterface() {
    if (m_buffer) detachBuffer();
  }

  void attachBuffer(B* buffer, StreamMode mode, unsigned long position) {
    m_buffer = buffer;
    m_mode = mode;
    m_position = position;
    m_fail = false;
  }

  void detachBuffer() {
    m_buffer = nullptr;
    m_position = 0;
    m_fail = true;
  }

  // mode eStreamNone keeps the current mode.
  StreamInterface& rewind(StreamMode mode, unsigned long position) {
    m_position = position;
    if (mode != eStreamNone) m_mode = mode;
    m_fail = false;
    return *this;
  }

  bool isAttached() const { return m_buffer != nullptr; }
  B* getBuffer() const { return m_buffer; }
  unsigned char* getRealBuffer() const { return m_buffer ? m_buffer->getBuffer() : nullptr; }
  unsigned long getPos() const { return m_position; }
  StreamMode getMode() const { return m_mode; }

  unsigned long getValidSize() const { return m_buffer ? m_buffer->getValidSize() : 0; }
  // 0 once the position has passed the valid data (after failed reads).
  unsigned long getValidBytesLeft() const {
    unsigned long valid = getValidSize();
    return m_position < valid ? valid - m_position : 0;
  }

  // After bytes were placed in the payload directly; moves even when past
  // the capacity.
  EStatus advanceStreamWrite(unsigned long n) {
    m_position += n;
    if (!m_buffer || m_position > m_buffer->capacity()) return eOutOfBounds;
    return eSuccess;
  }

  EStatus advanceStreamRead(unsigned long n) const {
    m_position += n;
    if (!m_buffer || m_position > m_buffer->getValidSize()) return eOutOfBounds;
    return eSuccess;
  }

  // Byte forms: report 27, leave the fail flag alone, move in every case.
  EStatus write(const unsigned char* src, unsigned long len) {
    EStatus status = m_buffer ? m_buffer->setAt(m_position, src, len) : eOutOfBounds;
    m_position += len;
    return status;
  }

  EStatus peek(unsigned char* dst, unsigned long len) const {
    return m_buffer ? m_buffer->getAt(m_position, dst, len) : eOutOfBounds;
  }

  EStatus read(unsigned char* dst, unsigned long len) const {
    EStatus status = peek(dst, len);
    m_position += len;
    return status;
  }

  // Character forms: record failure in the fail flag, move in every case.
  // A negative length is refused outright.
  StreamInterface& write(const char* src, long len) {
    if (len < 0) {
      m_fail = true;
      return *this;
    }
    if (write(reinterpret_cast<const unsigned char*>(src), static_cast<unsigned long>(len)) !=
        eSuccess)
      m_fail = true;
    return *this;
  }

  const StreamInterface& read(char* dst, long len) const {
    if (len < 0) {
      m_fail = true;
      return *this;
    }
    if (read(reinterpret_cast<unsigned char*>(dst), static_cast<unsigned long>(len)) != eSuccess)
      m_fail = true;
    return *this;
  }
  StreamInterface& read(char* dst, long len) {
    static_cast<const StreamInterface&>(*this).read(dst, len);
    return *this;
  }

  // Typed forms, little-endian. A failed Write leaves the position; a failed
  // Read still moves it.
  template <typename T>
  EStatus Write(T value) {
    static_assert(std::is_integral<T>::value, "integers only");
    T encoded = sbufimpl::Encode(value);
    EStatus status = m_buffer ? m_buffer->setAt(m_position,
                                                reinterpret_cast<const unsigned char*>(&encoded),
                                                sizeof(T))
                              : eOutOfBounds;
    if (status == eSuccess)
      m_position += sizeof(T);
    else
      m_fail = true;
    return status;
  }

  template <typename T>
  EStatus Peek(T& value) const {
    static_assert(std::is_integral<T>::value, "integers only");
    T raw;
    EStatus status = peek(reinterpret_cast<unsigned char*>(&raw), sizeof(T));
    if (status == eSuccess) value = sbufimpl::Decode(raw);
    return status;
  }

  template <typename T>
  EStatus Read(T& value) const {
    EStatus status = Peek(value);
    if (status != eSuccess) m_fail = true;
    m_position += sizeof(T);
    return status;
  }

  // The byte at the position (0..255), or -1 when none can be read.
  int peek() const {
    unsigned char byte;
    if (peek(&byte, 1) != eSuccess) return -1;
    return byte;
  }

  int get() const {
    int byte = peek();
    if (byte != -1) ++m_position;
    return byte;
  }

  // Takes bytes up to and including the first '\n'. eMoreData when the valid
  // data ends first; what was taken stays in line and stays consumed.
  EStatus getline(std::string& line) const {
    line.clear();
    for (;;) {
      int byte = get();
      if (byte == -1) return eMoreData;
      line.push_back(static_cast<char>(byte));
      if (byte == '\n') return eSuccess;
    }
  }

  bool fail() const { return m_fail; }
  bool good() const { return !m_fail; }
  void setError() const { m_fail = true; }

  // Fills the buffer at the position from a source with
  // Read(max, dst, got); max ULONG_MAX reads all there is.
  template <typename S>
  EStatus readFromSocket(S* source, unsigned long max) {
    if (max == 0) return eSuccess;
    if (!m_buffer || !source) return eOutOfBounds;
    long long room;
    if (max == ULONG_MAX) {
      room = static_cast<long long>(m_buffer->reserve(m_position + 1024)) -
             static_cast<long long>(m_position);
    } else {
      unsigned long wanted = max > ULONG_MAX - m_position ? ULONG_MAX : m_position + max;
      room = static_cast<long long>(m_buffer->reserve(wanted)) - static_cast<long long>(m_position);
      if (static_cast<unsigned long long>(max) < static_cast<unsigned long long>(LLONG_MAX) &&
          static_cast<long long>(max) < room)
        room = static_cast<long long>(max);
    }
    if (room > INT_MAX) room = INT_MAX;
    if (room <= 0) return eOutOfBounds;
    unsigned long got = 0;
    EStatus status = static_cast<EStatus>(source->Read(static_cast<unsigned long>(room),
                                                       m_buffer->getBuffer() + m_position, got));
    if (got > static_cast<unsigned long>(room)) got = static_cast<unsigned long>(room);
    EStatus advanced = advanceStreamWrite(got);
    m_buffer->updateValidSize(m_position);
    return status != eSuccess ? status : advanced;
  }

  // Drains valid bytes from the position into a sink with
  // Write(count, src, done); max ULONG_MAX drains all.
  template <typename S>
  EStatus writeToSocket(S* sink, unsigned long max) {
    if (max == 0) return eSuccess;
    if (!m_buffer || !sink) return eOutOfBounds;
    unsigned long count = getValidBytesLeft();
    if (max != ULONG_MAX && max < count) count = max;
    unsigned long done = 0;
    EStatus status = static_cast<EStatus>(
        sink->Write(count, m_buffer->getBuffer() + (count ? m_position : 0), done));
    if (done > count) done = count;
    EStatus advanced = advanceStreamRead(done);
    return status != eSuccess ? status : advanced;
  }

 private:
  StreamMode m_mode;
  B* m_buffer;
  mutable unsigned long m_position;
  mutable bool m_fail;
};

// The cursor type messages are serialised through.
template <unsigned long N>
class CSmartBufferStream : public StreamInterface<CSmartBuffer<N> > {
  typedef StreamInterface<CSmartBuffer<N> > Base;

 public:
  CSmartBufferStream() {}
  CSmartBufferStream(CSmartBuffer<N>* buffer, StreamMode mode, unsigned long position)
      : Base(buffer, mode, position) {}
  CSmartBufferStream(const CSmartBufferStream& other) = default;
  CSmartBufferStream& operator=(const CSmartBufferStream& other) = default;
};

template <unsigned long N>
CSmartBufferStream<N>& operator<<(CSmartBufferStream<N>& stream, const char* text) {
  if (text) stream.write(text, static_cast<long>(std::strlen(text)));
  return stream;
}

template <unsigned long N>
CSmartBufferStream<N>& operator<<(CSmartBufferStream<N>& stream, const std::string& text) {
  stream.write(text.data(), static_cast<long>(text.size()));
  return stream;
}

}  // namespace sti
