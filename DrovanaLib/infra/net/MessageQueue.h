#pragma once

#include <cstring>
#include <type_traits>

#include "net/Pipe.h"
#include "net/SockEventHandler.h"
#include "net/SocketEncapsulator.h"
#include "sti/Status.h"
#include "sti/Thread.h"

namespace sti {

// Fixed-size records over a buffered pipe end, each the raw memory image
// of one Msg (both ends are in one process). The reading end belongs to the
// dispatcher thread that serves it; the writing end may be used by any
// thread, one at a time (callers serialise their pushes).
template <class Msg>
class CMessageQueue : public CBufferedEncapsulator<CPipe, 1024> {
  static_assert(std::is_trivially_copyable<Msg>::value, "records cross as raw bytes");
  static_assert(sizeof(Msg) <= 1024, "a record must fit the pipe buffers");

 public:
  // Takes over the pipe end's descriptor: the queue closes it when it is
  // destroyed, so the other end sees the end of the stream. The CPipe
  // object stays with the caller, who must not Close it.
  explicit CMessageQueue(const CPipe* end) : CBufferedEncapsulator<CPipe, 1024>(end, true, true) {}
  ~CMessageQueue() override { Close(); }

  // Writes the record whole (spinning while part of it waits in the write
  // buffer). On a non-blocking end a full pipe gives eTryLater with
  // nothing sent.
  EStatus push(const Msg& message) {
    unsigned long written = 0;
    bool pending = false;
    EStatus st = Write(reinterpret_cast<const unsigned char*>(&message), sizeof(Msg), written, pending);
    while (st == eSuccess && pending) {
      st = Write(pending);
      if (st == eSuccess && pending) CThread::yield();
    }
    return st;
  }

  // Takes one whole record; eTryLater while none is whole,
  // eConnectionWasClosed when the other end is gone.
  EStatus pop(Msg& message) {
    const unsigned char* bytes = nullptr;
    unsigned long got = 0;
    EStatus st = Read(&bytes, sizeof(Msg), got);
    if (st != eSuccess) return st;
    Msg received;
    std::memcpy(&received, bytes, sizeof(Msg));
    CompleteRead(got);
    message = received;
    return eSuccess;
  }

  // Whole records already in the read buffer.
  unsigned long bufferedRecords() const { return GetBufferedSize() / sizeof(Msg); }
};

// The dispatcher handler of a queue's reading end: takes records off the
// queue and hands each to HandleMessage. Runs on the reading thread.
template <class Msg>
class CIPCEventHandler : public CSocketAttachedEventHandler<CMessageQueue<Msg>> {
 public:
  virtual EStatus HandleMessage(const Msg& message) = 0;

  // A record split by a full pipe stays buffered until its rest arrives;
  // records already whole in the buffer are delivered at once, since the
  // pipe will not report them again.
  EStatus HandleInput() override {
    CMessageQueue<Msg>* queue = this->getSocket();
    if (!queue) return eSuccess;
    Msg message;
    EStatus st = queue->pop(message);
    if (st == eTryLater) return eSuccess;
    if (st != eSuccess) return st;
    st = HandleMessage(message);
    while (st == eSuccess && this->getSocket() == queue && queue->bufferedRecords() > 0) {
      st = queue->pop(message);
      if (st != eSuccess) return st;
      st = HandleMessage(message);
    }
    return st;
  }

  EStatus HandleOutput() override {
    CMessageQueue<Msg>* queue = this->getSocket();
    if (!queue) return eNoMoreData;
    bool pending = false;
    EStatus st = queue->Write(pending);
    if (st != eSuccess) return st;
    return pending ? eSuccess : eNoMoreData;
  }
};

}  // namespace sti
