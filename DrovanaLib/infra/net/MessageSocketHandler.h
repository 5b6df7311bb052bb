#pragma once

#include <climits>
#include <deque>
#include <new>

#include "net/Dispatcher.h"
#include "net/SockEventHandler.h"
#include "sti/OS.h"
#include "sti/SmartBuffer.h"
#include "sti/Status.h"
#include "sti/Time.h"

// Write priority of a frame. The queue never reorders by it; 3 makes the
// write finish the whole queue before it returns.
enum EPriority : int {
  ePriorityLow = 0,
  ePriorityNormal = 1,
  ePriorityHigh = 2,
  ePriorityWriteThrough = 3,
};

namespace sti {

// Header size, buffer capacity and announced length of a frame header
// type; specialised next to each header type.
template <class Header>
struct MessageHeaderTraits;

// The command number a message type is written with: its kCommand.
template <class Msg>
struct MessageCommand {
  static constexpr unsigned char value = static_cast<unsigned char>(Msg::kCommand);
};

// Buffers from the standard allocator, one owner at a time (no reference
// count). A failed allocation answers null.
template <class Buffer>
class SimpleAllocator {
 public:
  Buffer* allocate() { return new (std::nothrow) Buffer(); }
  void free(Buffer* buffer) { delete buffer; }
};

// First in, first out; the priority is accepted and does not reorder.
template <class T>
class SimpleQueue {
 public:
  void push(T item, EPriority) { m_items.push_back(item); }
  bool empty() const { return m_items.empty(); }
  T front() const { return m_items.front(); }
  void pop() { m_items.pop_front(); }
  size_t size() const { return m_items.size(); }

 private:
  std::deque<T> m_items;
};

// Carries whole frames (header, then body; the header announces the length
// of the whole frame) over one stream socket served by a dispatcher. Input
// is collected frame by frame and handed to dispatchMessage; output frames
// are queued and written as far as the socket takes them. Belongs to the
// thread of the dispatcher that serves its socket; every operation must be
// called there.
template <class Socket, class Header, template <class> class Allocator, template <class> class Queue,
          template <class> class Traits>
class CMessageSocketHandler : public CSocketAttachedEventHandler<Socket> {
 public:
  typedef Traits<Header> HeaderTraits;
  static const unsigned long kBufferSize = HeaderTraits::kBufferSize;
  static const unsigned long kHeaderSize = HeaderTraits::kHeaderSize;
  typedef CSmartBuffer<kBufferSize> Buffer;
  typedef CSmartBufferStream<kBufferSize> Stream;
  typedef Allocator<Buffer> AllocatorType;

  // At most this many frames are taken from the socket per readiness event.
  static const int kMaxFramesPerEvent = 5;
  // Socket timer that resumes reading after a failed buffer allocation
  // (user id 0 is the idle time-out).
  static const int kRetryReadTimer = -1;
  static const int kRetryReadDelayMs = 50;

  explicit CMessageSocketHandler(const AllocatorType& allocator) : m_allocator(allocator) {}

  ~CMessageSocketHandler() override {
    freeReadBuffer();
    if (m_writeBuffer) m_allocator.free(m_writeBuffer);
    m_writeBuffer = nullptr;
    while (!m_queue.empty()) {
      m_allocator.free(m_queue.front());
      m_queue.pop();
    }
  }

  EStatus HandleInput() override {
    Socket* socket = this->getSocket();
    if (socket && m_idleTimeout.Get() > 0) {
      EStatus st = Dispatcher()->RescheduleSocketTimeoutEvent(socket, 0, m_idleTimeout);
      // Armed before the socket was attached: arm it now.
      if (st == eInternalError || st == eNotFound) st = Dispatcher()->RegisterSocketTimeoutEvent(socket, m_idleTimeout, 0);
      if (st != eSuccess) return st;
    }
    EStatus st = eSuccess;
    int frames = 0;
    while (this->getSocket() && st == eSuccess && frames < kMaxFramesPerEvent) {
      st = readBuffer();
      if (st == eSuccess) {
        ++frames;
        EStatus result = PrepareIncomingMessage(m_readBuffer);
        if (result == eSuccess) {
          Stream cursor(m_readBuffer, eStreamRead, 0);
          Header header;
          result = header.Read(cursor);
          if (result == eSuccess) result = dispatchMessage(header, &cursor);
        }
        st = result;
        freeReadBuffer();
      } else if (m_allocationFailed) {
        return pauseReading();
      }
    }
    return st == eMoreData ? eSuccess : st;
  }

  EStatus HandleOutput() override {
    EStatus st = writeQueuedBuffers();
    if (st != eSuccess) return st;
    if (!m_writesPending) return eNoMoreData;
    st = HandleWritesPending();
    if (st == eNoMoreData) notifyDoneWritesPending();
    if (stuffToSend()) return eMoreData;
    return st;
  }

  // Any socket timer but the read retry is the idle time-out: the
  // connection is closed (detach reason 0).
  EStatus HandleTimeoutEvent(const Time&, int id) override {
    Socket* socket = this->getSocket();
    if (!socket) return eSuccess;
    if (id == kRetryReadTimer) {
      Dispatcher()->SetReadMask(socket, true);
      return eSuccess;
    }
    Dispatcher()->UnregisterSocket(socket, true);
    return eSuccess;
  }

  virtual EStatus PrepareIncomingMessage(Buffer*) { return eSuccess; }
  virtual EStatus PrepareOutgoingMessage(Buffer*) { return eSuccess; }
  virtual EStatus HandleMessage(const Header&, Stream*) { return eSuccess; }
  virtual EStatus HandleWritesPending() { return eNoMoreData; }
  virtual EStatus dispatchMessage(const Header& header, Stream* stream) { return HandleMessage(header, stream); }

  // Takes a finished frame (valid size = frame length) and sends or queues
  // it; the frame belongs to the handler from now on, also on failure.
  // eFail when no socket is attached yet (the frame stays queued).
  EStatus write(Buffer* frame, EPriority priority) {
    if (!frame) return eInvalidParam;
    EStatus st = PrepareOutgoingMessage(frame);
    if (st != eSuccess) {
      m_allocator.free(frame);
      return st;
    }
    if (m_writeBuffer) {
      m_queue.push(frame, priority);
    } else {
      m_writeBuffer = frame;
      m_writeStream.attachBuffer(frame, eStreamRead, 0);
    }
    Socket* socket = this->getSocket();
    if (!socket) return eFail;
    st = writeQueuedBuffers();
    while (priority == ePriorityWriteThrough && st == eMoreData) {
      STI_OS::sleep(50);
      st = writeQueuedBuffers();
    }
    if (st == eMoreData) return Dispatcher()->SetWriteMask(socket, true);
    return st;
  }

  // Serialises the message behind room for the header, lets the header
  // writer fill the header in, and writes the frame.
  template <class Msg, class HeaderWriter>
  EStatus Write(const Msg& message, HeaderWriter& writer, EPriority priority) {
    Buffer* buffer = m_allocator.allocate();
    if (!buffer) return eNoMemory;
    Stream cursor(buffer, eStreamWrite, 0);
    cursor.advanceStreamWrite(kHeaderSize);
    buffer->updateValidSize(kHeaderSize);
    EStatus st = message.Write(cursor);
    if (st == eSuccess && cursor.fail()) st = eFail;
    cursor.detachBuffer();
    unsigned long length = buffer->getValidSize();
    if (st != eSuccess) {
      m_allocator.free(buffer);
      return st;
    }
    cursor.attachBuffer(buffer, eStreamWrite, 0);
    writer(cursor, length, MessageCommand<Msg>::value);
    cursor.detachBuffer();
    return write(buffer, priority);
  }

  // Closes the connection when nothing arrives for `idle` (0 or less
  // cancels the time-out).
  EStatus disconnectOnTimeout(const TimeDiff& idle) {
    m_idleTimeout = idle;
    Socket* socket = this->getSocket();
    if (idle.Get() <= 0) return Dispatcher()->CancelSocketEvent(socket, 0);
    return Dispatcher()->RegisterSocketTimeoutEvent(socket, idle, 0);
  }

  void notifyDoneWritesPending() { m_writesPending = false; }
  bool stuffToSend() const { return m_writeBuffer != nullptr || !m_queue.empty(); }
  size_t queuedFrames() const { return m_queue.size() + (m_writeBuffer ? 1 : 0); }

 protected:
  // Asks for HandleWritesPending once the queue has drained.
  void notifyWritesPending() { m_writesPending = true; }
  AllocatorType& allocator() { return m_allocator; }

 private:
  void freeReadBuffer() {
    if (m_readBuffer) m_allocator.free(m_readBuffer);
    m_readBuffer = nullptr;
    m_readStream.detachBuffer();
    m_expectedLength = 0;
    m_headerComplete = false;
  }

  // Collects the current frame: 0 when it is whole, 7 when more must come.
  EStatus readBuffer() {
    m_allocationFailed = false;
    Socket* socket = this->getSocket();
    if (!m_readBuffer) {
      m_readBuffer = m_allocator.allocate();
      if (!m_readBuffer) {
        m_allocationFailed = true;
        return eNoMemory;
      }
      m_readStream.attachBuffer(m_readBuffer, eStreamWrite, 0);
    }
    if (!m_headerComplete) {
      EStatus st = m_readStream.readFromSocket(socket, kHeaderSize - m_readBuffer->getValidSize());
      if (st == eTryLater || st == eTimeout) return eMoreData;
      if (st != eSuccess) return st;
      if (m_readBuffer->getValidSize() < kHeaderSize) return eMoreData;
      m_headerComplete = true;
    }
    if (m_expectedLength == 0) {
      m_expectedLength = HeaderTraits::ExtractLength(m_readBuffer);
      // A length that cannot hold the header or does not fit the buffer
      // can never complete.
      if (m_expectedLength < kHeaderSize || m_expectedLength > kBufferSize) {
        m_expectedLength = 0;
        return eSocketError;
      }
    }
    unsigned long valid = m_readBuffer->getValidSize();
    if (valid < m_expectedLength) {
      EStatus st = m_readStream.readFromSocket(socket, static_cast<unsigned long>(m_expectedLength) - valid);
      if (st == eTryLater || st == eTimeout) return eMoreData;
      if (st != eSuccess) return st;
    }
    return m_readBuffer->getValidSize() == m_expectedLength ? eSuccess : eMoreData;
  }

  // No buffer for the next frame: stop reading for a moment instead of
  // dropping the connection, and resume from a socket timer.
  EStatus pauseReading() {
    Socket* socket = this->getSocket();
    if (Dispatcher()->RegisterSocketTimeoutEvent(socket, TimeDiff(kRetryReadDelayMs, MILLISECONDS),
                                                 kRetryReadTimer) != eSuccess)
      return eSuccess;  // poll reports the socket again on the next pass
    return eNoMoreData;
  }

  EStatus writeQueuedBuffers() {
    if (!m_writeBuffer) return eSuccess;
    Socket* socket = this->getSocket();
    for (;;) {
      EStatus st = m_writeStream.writeToSocket(socket, ULONG_MAX);
      if (st == eTryLater || st == eTimeout) return eMoreData;
      if (st != eSuccess) return st;
      if (m_writeStream.getValidBytesLeft() > 0) return eMoreData;
      m_allocator.free(m_writeBuffer);
      m_writeBuffer = nullptr;
      m_writeStream.detachBuffer();
      if (m_queue.empty()) return eSuccess;
      m_writeBuffer = m_queue.front();
      m_queue.pop();
      m_writeStream.attachBuffer(m_writeBuffer, eStreamRead, 0);
    }
  }

  bool m_headerComplete = false;
  Buffer* m_readBuffer = nullptr;
  Stream m_readStream;
  Buffer* m_writeBuffer = nullptr;
  Stream m_writeStream;
  AllocatorType m_allocator;
  Queue<Buffer*> m_queue;
  unsigned long long m_expectedLength = 0;
  bool m_writesPending = false;
  TimeDiff m_idleTimeout;
  bool m_allocationFailed = false;
};

}  // namespace sti
