#pragma once

#include <memory>
#include <new>

#include "sti/BipBuffer.h"
#include "sti/Status.h"
#include "sti/Thread.h"

namespace sti {

// A socket type extended into an object that reaches the socket it derives
// from through readBase and writeBase. Used by the thread that owns it.
template <class S>
class CSocketEncapsulator : public S {
 public:
  CSocketEncapsulator() = default;
  // Works on a copy of the other object's descriptor.
  explicit CSocketEncapsulator(const S* from) : S(from ? from->GetHandle() : -1) {}

  EStatus readBase(unsigned long max, unsigned char* buffer, unsigned long& count) {
    return S::Read(max, buffer, count);
  }
  EStatus writeBase(unsigned long length, const unsigned char* data, unsigned long& count) {
    return S::Write(length, data, count);
  }
  S* GetEncapsulatedSocket() { return this; }
};

// The same with a read buffer for reading in place and a write buffer that
// takes what the socket cannot take at once, so that a record goes out
// whole or not at all. Not copyable; used by one thread at a time.
template <class S, unsigned long N>
class CBufferedEncapsulator : public CSocketEncapsulator<S> {
  typedef CSocketEncapsulator<S> Base;

 public:
  typedef CBipBuffer<N> Buffer;

  // Both buffers (the stream form).
  CBufferedEncapsulator() : m_readBuffer(new (std::nothrow) Buffer), m_writeBuffer(new (std::nothrow) Buffer) {}
  // Over a copy of `from`'s descriptor, with the buffers asked for.
  CBufferedEncapsulator(const S* from, bool readBuffer, bool writeBuffer) : Base(from) {
    if (readBuffer) m_readBuffer.reset(new (std::nothrow) Buffer);
    if (writeBuffer) m_writeBuffer.reset(new (std::nothrow) Buffer);
  }
  CBufferedEncapsulator(const CBufferedEncapsulator&) = delete;
  CBufferedEncapsulator& operator=(const CBufferedEncapsulator&) = delete;

  using S::Read;
  using S::Write;

  // All or nothing: `length` bytes go out (directly, queued, or partly
  // each) or eTryLater with none taken. `pending` tells that bytes wait in
  // the write buffer.
  EStatus Write(const unsigned char* data, unsigned long length, unsigned long& written, bool& pending) {
    return Write(data, length, length, written, pending);
  }

  // Needs `room` free bytes in the write buffer, then writes `count`.
  EStatus Write(const unsigned char* data, unsigned long room, unsigned long count, unsigned long& written,
                bool& pending) {
    written = 0;
    pending = false;
    if (!m_writeBuffer) return eNoMemory;
    EStatus st = Write(pending);
    if (st != eSuccess) return st;
    unsigned long reserved = 0;
    unsigned char* space = m_writeBuffer->Reserve(count, reserved);
    if (reserved < room) {
      m_writeBuffer->Commit(0);
      pending = true;
      return eTryLater;
    }
    if (m_writeBuffer->GetCommittedSize() == 0) {
      unsigned long sent = 0;
      st = this->writeBase(count, data, sent);
      if (st != eSuccess) {
        m_writeBuffer->Commit(0);
        return st;
      }
      written = sent;
    }
    unsigned long rest = count - written;
    if (rest > reserved) rest = reserved;
    if (rest == 0) {
      m_writeBuffer->Commit(0);
      pending = m_writeBuffer->GetCommittedSize() > 0;
      return eSuccess;
    }
    std::memcpy(space, data + written, rest);
    m_writeBuffer->Commit(rest);
    written += rest;
    pending = true;
    return eSuccess;
  }

  // Flushes queued bytes; `pending` when some are still waiting.
  EStatus Write(bool& pending) {
    pending = false;
    if (!m_writeBuffer) return eSuccess;
    for (;;) {
      unsigned long size = 0;
      unsigned char* block = m_writeBuffer->GetContiguousBlock(size);
      if (!block) return eSuccess;
      unsigned long sent = 0;
      EStatus st = this->writeBase(size, block, sent);
      if (st == eSuccess && sent == 0) st = eTryLater;
      if (st == eSuccess) {
        m_writeBuffer->DecommitBlock(sent);
        continue;
      }
      if (st == eTryLater) {
        pending = true;
        return eSuccess;
      }
      return st;
    }
  }

  // At least `size` buffered bytes in place (filling from the socket when
  // fewer are buffered); eTryLater when they are not there yet.
  EStatus Read(const unsigned char** out, unsigned long size, unsigned long& got) {
    return Read(out, size, size, got);
  }

  // A pointer to at least `min` buffered bytes and their number, at most
  // `max`. Release what was used with CompleteRead.
  EStatus Read(const unsigned char** out, unsigned long min, unsigned long max, unsigned long& got) {
    got = 0;
    if (out) *out = nullptr;
    if (!out || !m_readBuffer) return eNoMemory;
    unsigned long buffered = m_readBuffer->GetCommittedSize();
    if (buffered == 0 || buffered < min) {
      unsigned long filled = 0;
      EStatus st = fillBuffer(filled);
      if (st != eSuccess) return st;
      buffered = m_readBuffer->GetCommittedSize();
    }
    if (buffered < min) return eTryLater;
    unsigned long size = 0;
    unsigned char* block = m_readBuffer->GetContiguousBlock(size);
    if (size < min) block = m_readBuffer->GetBlock(min, size);
    *out = block;
    got = size < max ? size : max;
    return eSuccess;
  }

  // Whatever is buffered (the stream form).
  EStatus Read(const unsigned char** out, unsigned long& got) { return Read(out, 0, N, got); }

  EStatus CompleteRead(unsigned long count) {
    if (m_readBuffer) m_readBuffer->DecommitBlock(count);
    return eSuccess;
  }

  // One read from the socket into the free room of the read buffer.
  EStatus fillBuffer(unsigned long& count) {
    count = 0;
    if (!m_readBuffer) return eNoMemory;
    unsigned long room = 0;
    unsigned char* space = m_readBuffer->Reserve(N, room);
    if (!space) return eSuccess;  // full
    EStatus st = this->readBase(room, space, count);
    if (st != eSuccess) {
      m_readBuffer->Commit(0);
      count = 0;
      return st == eTimeout ? eTryLater : st;
    }
    m_readBuffer->Commit(count);
    return eSuccess;
  }

  unsigned long GetBufferedSize() const { return m_readBuffer ? m_readBuffer->GetCommittedSize() : 0; }
  unsigned long GetPendingSize() const { return m_writeBuffer ? m_writeBuffer->GetCommittedSize() : 0; }
  bool HasReadBuffer() const { return m_readBuffer != nullptr; }
  bool HasWriteBuffer() const { return m_writeBuffer != nullptr; }

 private:
  std::unique_ptr<Buffer> m_readBuffer;
  std::unique_ptr<Buffer> m_writeBuffer;
};

}  // namespace sti
