#pragma once

#include <atomic>
#include <climits>
#include <cstdint>
#include <map>
#include <memory>

#include "net/IPCMessageHeader.h"
#include "net/MessageSocketHandler.h"
#include "net/Pipe.h"
#include "sti/MemberList.h"
#include "sti/SmartBuffer.h"
#include "sti/Status.h"
#include "sti/Thread.h"
#include "sti/Time.h"

namespace sti {

// A pointer handed to another thread inside a thread message: written as
// the object's 64-bit address, meaningful only inside this process. The
// receiving thread reads it back and takes the object over.
template <class T>
class CObjAddr {
 public:
  CObjAddr() = default;
  explicit CObjAddr(T* object) : m_object(object) {}
  T* get() const { return m_object; }

  template <class Stream>
  EStatus Write(Stream& stream) const {
    unsigned long long address = static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(m_object));
    return Serialized::Write(stream, address);
  }
  template <class Stream>
  EStatus Read(Stream& stream) {
    unsigned long long address = 0;
    EStatus st = Serialized::Read(stream, address);
    if (st == eSuccess) m_object = reinterpret_cast<T*>(static_cast<std::uintptr_t>(address));
    return st;
  }

 private:
  T* m_object = nullptr;
};

template <class T>
CObjAddr<T> makePointerArgument(T* object) {
  return CObjAddr<T>(object);
}

// Reads one argument of a thread message in its member-list form.
template <class Stream, class T>
EStatus ReadArgFromStream(Stream& stream, T& argument) {
  return Serialized::Read(stream, argument);
}

// A named worker thread that runs its dispatcher loop and takes orders
// from other threads as framed messages over a pipe pair: a subclass gets
// each message in dispatchMessage, can run periodic member-function timers
// and gets an idle call after every loop pass. Everything but the posting
// runs on the thread itself; posts from several threads must be serialised
// by the posters.
class CNetworkThread : public CThread {
 public:
  static const unsigned long kMessageSize = 8192;
  typedef CSmartBuffer<kMessageSize> MessageBuffer;
  typedef CSmartBufferStream<kMessageSize> MessageStream;
  typedef void (CNetworkThread::*TimerFunction)(int timer, const Time& now);
  struct TEventData {
    TimerFunction function = nullptr;
  };

  class CThreadTimerHandler;
  class CThreadMessageQueueHandler;
  class CThreadMessageReplyHandler;

  static const int kLoopWaitMs = 40;

  explicit CNetworkThread(const char* name);
  // Stops the thread and waits for it.
  ~CNetworkThread() override;

  int main() override;
  EStatus onStartup() override;
  EStatus onShutdown() override;
  virtual void onIdle() {}
  virtual EStatus InitInstance() { return eSuccess; }
  virtual EStatus ExitInstance() { return eSuccess; }
  // A message for this thread; a result other than 0 or 7 detaches the
  // request pipe, after which no message arrives any more.
  virtual EStatus dispatchMessage(unsigned cmd, MessageStream* args) { return eNotImplemented; }
  virtual EStatus dispatchReply(unsigned cmd, MessageStream* args) { return eSuccess; }

  // On the creating thread, before start(): makes the pipe pair and serves
  // the near end (replies) on the calling thread's dispatcher.
  EStatus initMessageQueue();
  // Writes a built message into the request pipe, retrying while the pipe
  // is full.
  EStatus SendThreadMessage(MessageStream& stream);
  EStatus SendThreadReply(MessageStream& stream);
  EStatus PostThreadMessage0(unsigned cmd);
  // The arguments follow the command in member-list form. A message that
  // does not fit 8192 bytes is not sent (eOutOfBounds).
  template <class... Args>
  EStatus PostThreadMessage(unsigned cmd, const Args&... args) {
    MessageBuffer buffer;
    MessageStream stream(&buffer, eStreamWrite, 0);
    EStatus st = beginMessage(stream, cmd);
    if (st == eSuccess) st = writeArguments(stream, args...);
    if (st == eSuccess) st = endMessage(stream);
    if (st != eSuccess) return st;
    return SendThreadMessage(stream);
  }

  // A recurring timer calling `function` every period (first after one
  // period); a timer number already set stays as it is. On this thread.
  EStatus SetTimer(int timer, const TimeDiff& period, TimerFunction function);
  template <class T>
  EStatus SetTimer(int timer, const TimeDiff& period, void (T::*function)(int, const Time&)) {
    return SetTimer(timer, period, static_cast<TimerFunction>(function));
  }
  EStatus KillTimer(int timer);
  EStatus HandleTimeout(int timer, const Time& now);

 private:
  EStatus beginMessage(MessageStream& stream, unsigned cmd);
  EStatus endMessage(MessageStream& stream);
  EStatus writeArguments(MessageStream&) { return eSuccess; }
  template <class First, class... Rest>
  EStatus writeArguments(MessageStream& stream, const First& first, const Rest&... rest) {
    EStatus st = Serialized::Write(stream, first);
    if (st == eSuccess && stream.fail()) st = eOutOfBounds;
    if (st != eSuccess) return st == eFail ? eOutOfBounds : st;
    return writeArguments(stream, rest...);
  }
  static EStatus sendOn(CPipe* end, MessageStream& stream);

  // Shared with the reply handler, which may outlive this object on the
  // creator's dispatcher.
  struct Link {
    std::atomic<CNetworkThread*> thread{nullptr};
    std::atomic<CPipe*> nearEnd{nullptr};
  };

  std::shared_ptr<Link> m_link;
  CPipe* m_farEnd = nullptr;
  std::map<unsigned, int> m_timerEvents;
  std::map<unsigned, TEventData> m_timerFunctions;
  std::unique_ptr<CThreadTimerHandler> m_timerHandler;
};

// Delivers timer callbacks to the thread's HandleTimeout.
class CNetworkThread::CThreadTimerHandler : public ITimeEventHandler {
 public:
  explicit CThreadTimerHandler(CNetworkThread& thread) : m_thread(thread) {}
  EStatus HandleTimeout(int id, const Time& now, void* data) override {
    return m_thread.HandleTimeout(static_cast<int>(reinterpret_cast<std::intptr_t>(data)), now);
  }

 private:
  CNetworkThread& m_thread;
};

typedef CMessageSocketHandler<CPipe, IPCMessageHeader, SimpleAllocator, SimpleQueue, MessageHeaderTraits>
    CThreadPipeHandler;

// Reads requests on the thread's far end and hands each to dispatchMessage.
class CNetworkThread::CThreadMessageQueueHandler : public CThreadPipeHandler {
 public:
  explicit CThreadMessageQueueHandler(CNetworkThread& thread)
      : CThreadPipeHandler(SimpleAllocator<Buffer>()), m_thread(thread) {}
  EStatus HandleMessage(const IPCMessageHeader& header, Stream* stream) override {
    return m_thread.dispatchMessage(header.cmd, stream);
  }
  // The pipe end is closed with its object.
  EStatus notifySocketDeleted(CPipe* pipe) override;

 private:
  CNetworkThread& m_thread;
};

// Reads replies on the creator's near end.
class CNetworkThread::CThreadMessageReplyHandler : public CThreadPipeHandler {
 public:
  explicit CThreadMessageReplyHandler(std::shared_ptr<Link> link)
      : CThreadPipeHandler(SimpleAllocator<Buffer>()), m_link(std::move(link)) {}
  EStatus HandleMessage(const IPCMessageHeader& header, Stream* stream) override;
  EStatus notifySocketDeleted(CPipe* pipe) override;

 private:
  std::shared_ptr<Link> m_link;
};

}  // namespace sti
