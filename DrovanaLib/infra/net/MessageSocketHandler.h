#pragma once

#include <climits>
#include <cstring>
#include <deque>
#include <memory>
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

// The unwritten bytes of one outgoing frame that the socket did not take at
// once, in a block of their own size.
struct QueuedFrame {
  std::unique_ptr<unsigned char[]> bytes;
  unsigned long length = 0;
  unsigned long written = 0;
};

// Carries whole frames (header, then body; the header announces the length
// of the whole frame) over one stream socket served by a dispatcher. Input
// is collected frame by frame and handed to dispatchMessage; output frames
// go straight to the socket, and what it does not take waits in the queue,
// copied out of the frame's buffer. A peer that does not read cannot make
// the queue grow: reading stops while more than kMaxWaitingOutput bytes
// wait, and resumes once they are all out. Belongs to the thread of the
// dispatcher that serves its socket; every operation must be called there.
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
  // Reading stops while more output than four of the largest frames waits
  // for the socket: a peer that does not read can make us hold no more, and
  // neither a protocol that answers what it reads nor a writer that keeps a
  // few frames queued ever leaves that much waiting.
  static const unsigned long kMaxWaitingOutput = 4 * kBufferSize;

  explicit CMessageSocketHandler(const AllocatorType& allocator) : m_allocator(allocator) {}

  ~CMessageSocketHandler() override {
    freeReadBuffer();
    while (!m_queue.empty()) {
      delete m_queue.front();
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
    // A socket closing after its last write reads nothing more: a failed
    // read would drop the socket before that write is out.
    while (this->getSocket() && !this->getSocket()->isCloseAfterWrite() && st == eSuccess &&
           frames < kMaxFramesPerEvent) {
      if (m_waitingBytes > kMaxWaitingOutput) return pauseForOutput();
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
    resumeAfterOutput();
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
    const unsigned long length = frame->getValidSize();
    if (m_holdingWrites && this->getSocket() && hold(frame->getBuffer(), length)) {
      m_allocator.free(frame);
      return eSuccess;
    }
    // Held frames go first: the stream keeps the order they were written in.
    st = releaseWrites(priority);
    if (st == eSuccess) st = writeBytes(frame->getBuffer(), length, priority);
    m_allocator.free(frame);
    return st;
  }

  // Frames written from here until releaseWrites reach the socket in one
  // write, so that the other end wakes once for all of them; the bytes of
  // the stream are the same.
  void holdWrites() { m_holdingWrites = true; }

  // Writes what holdWrites kept back, as write does for one frame.
  EStatus releaseWrites(EPriority priority) {
    m_holdingWrites = false;
    if (m_heldLength == 0) return eSuccess;
    const unsigned long length = m_heldLength;
    m_heldLength = 0;
    return writeBytes(m_held.get(), length, priority);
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
  bool stuffToSend() const { return !m_queue.empty(); }
  // Frames the socket has not taken whole yet.
  size_t queuedFrames() const { return m_queue.size(); }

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

  // Too much output waits: take nothing more from the peer until it is out.
  EStatus pauseForOutput() {
    m_readPausedForOutput = true;
    EStatus st = Dispatcher()->SetWriteMask(this->getSocket(), true);
    return st == eSuccess ? eNoMoreData : st;
  }

  void resumeAfterOutput() {
    if (!m_readPausedForOutput) return;
    m_readPausedForOutput = false;
    Socket* socket = this->getSocket();
    if (socket && !socket->isCloseAfterWrite()) Dispatcher()->SetReadMask(socket, true);
  }

  // Sends what the socket takes of one or more whole frames and queues the
  // rest; see write.
  EStatus writeBytes(const unsigned char* data, unsigned long length, EPriority priority) {
    Socket* socket = this->getSocket();
    EStatus st = eSuccess;
    unsigned long sent = 0;
    if (socket && m_queue.empty()) {
      st = writeSome(socket, data, length, sent);
      if (st != eSuccess && st != eMoreData) return st;
    }
    if (sent < length && !enqueue(data + sent, length - sent, priority)) return eNoMemory;
    if (!socket) return eFail;
    // The socket has just refused the rest of these bytes: no second try now.
    if (st != eMoreData) st = writeQueuedBuffers();
    while (priority == ePriorityWriteThrough && st == eMoreData) {
      STI_OS::sleep(50);
      st = writeQueuedBuffers();
    }
    if (st == eMoreData) return Dispatcher()->SetWriteMask(socket, true);
    return st;
  }

  // Keeps a frame back for releaseWrites; false when it does not fit, and
  // the frame is then written as usual behind what was kept.
  bool hold(const unsigned char* data, unsigned long length) {
    if (!m_held) m_held.reset(new (std::nothrow) unsigned char[kHeldCapacity]);
    if (!m_held || length > kHeldCapacity - m_heldLength) return false;
    std::memcpy(m_held.get() + m_heldLength, data, length);
    m_heldLength += length;
    return true;
  }

  // Hands the socket what it takes of [data, data + length): 0 when it took
  // everything, 7 when some is left (`sent` says how much went).
  static EStatus writeSome(Socket* socket, const unsigned char* data, unsigned long length, unsigned long& sent) {
    sent = 0;
    EStatus st = socket->Write(length, data, sent);
    if (sent > length) sent = length;
    if (st == eTryLater || st == eTimeout) return eMoreData;
    if (st != eSuccess) return st;
    return sent < length ? eMoreData : eSuccess;
  }

  bool enqueue(const unsigned char* data, unsigned long length, EPriority priority) {
    std::unique_ptr<QueuedFrame> frame(new (std::nothrow) QueuedFrame);
    if (!frame) return false;
    frame->bytes.reset(new (std::nothrow) unsigned char[length]);
    if (!frame->bytes) return false;
    std::memcpy(frame->bytes.get(), data, length);
    frame->length = length;
    m_queue.push(frame.release(), priority);
    m_waitingBytes += length;
    return true;
  }

  EStatus writeQueuedBuffers() {
    Socket* socket = this->getSocket();
    while (!m_queue.empty()) {
      if (!socket) return eFail;
      QueuedFrame* frame = m_queue.front();
      unsigned long sent = 0;
      EStatus st = writeSome(socket, frame->bytes.get() + frame->written, frame->length - frame->written, sent);
      frame->written += sent;
      m_waitingBytes -= sent;
      if (st != eSuccess) return st;
      m_queue.pop();
      delete frame;
    }
    return eSuccess;
  }

  bool m_headerComplete = false;
  Buffer* m_readBuffer = nullptr;
  Stream m_readStream;
  AllocatorType m_allocator;
  Queue<QueuedFrame*> m_queue;
  unsigned long m_waitingBytes = 0;
  bool m_readPausedForOutput = false;
  unsigned long long m_expectedLength = 0;
  bool m_writesPending = false;
  TimeDiff m_idleTimeout;
  bool m_allocationFailed = false;
  // Room for a small frame and a full one, kept back by holdWrites.
  static const unsigned long kHeldCapacity = 2 * kBufferSize;
  std::unique_ptr<unsigned char[]> m_held;
  unsigned long m_heldLength = 0;
  bool m_holdingWrites = false;
};

}  // namespace sti
