#pragma once

// The event handler of one message-service connection: frames in, through
// decoder, verifier and processor, to the communicator; frames out, through
// processor and encoder, to the socket, queueing what the socket cannot
// take yet. Lives on the thread whose dispatcher serves its socket and is
// deleted with the socket; nothing is locked.

#include <deque>
#include <memory>

#include "VE2Service/MessageData.h"
#include "VE2Service/MsgCodec.h"
#include "net/PollableObject.h"
#include "net/SockEventHandler.h"
#include "sti/Time.h"

// Checks an incoming message after decoding; non-zero drops it.
class IMessageVerifier {
 public:
  virtual ~IMessageVerifier() = default;
  virtual EStatus VerifyMessage(const CMessageData& message, const CSocketData& socket) = 0;
};

// May rewrite messages on their way in and out; non-zero drops them.
class IMsgSockProcessor {
 public:
  virtual ~IMsgSockProcessor() = default;
  virtual EStatus ModifyOutgoingMessage(CMessageData&, const CSocketData&) { return eSuccess; }
  virtual EStatus ModifyIncomingMessage(CMessageData&, const CSocketData&) { return eSuccess; }
};

// Outgoing frames waiting behind the one being written.
class IMsgBufferQueue {
 public:
  explicit IMsgBufferQueue(CMessageAllocator* allocator) : m_allocator(allocator) {}
  virtual ~IMsgBufferQueue() = default;
  virtual EStatus push(CMessageBuffer* buffer, EPriority priority) = 0;
  virtual EStatus pop() = 0;
  virtual bool empty() const = 0;
  virtual unsigned long size() const = 0;
  virtual CMessageBuffer* front() const = 0;
  CMessageAllocator* allocator() const { return m_allocator; }

 private:
  CMessageAllocator* m_allocator;
};

// First in, first out; the priority does not reorder.
class CMsgBufferQueue : public IMsgBufferQueue {
 public:
  using IMsgBufferQueue::IMsgBufferQueue;
  EStatus push(CMessageBuffer* buffer, EPriority) override {
    m_buffers.push_back(buffer);
    return eSuccess;
  }
  EStatus pop() override {
    if (m_buffers.empty()) return eNotFound;
    m_buffers.pop_front();
    return eSuccess;
  }
  bool empty() const override { return m_buffers.empty(); }
  unsigned long size() const override { return m_buffers.size(); }
  CMessageBuffer* front() const override { return m_buffers.empty() ? nullptr : m_buffers.front(); }

 private:
  std::deque<CMessageBuffer*> m_buffers;
};

struct SCompressionStats {
  SCompressionStats(unsigned long long receivedUncompressed = 0, unsigned long long receivedCompressed = 0,
                    unsigned long long sentUncompressed = 0, unsigned long long sentCompressed = 0)
      : ReceivedUncompressed(receivedUncompressed),
        ReceivedCompressed(receivedCompressed),
        SentUncompressed(sentUncompressed),
        SentCompressed(sentCompressed) {}
  SCompressionStats& operator+=(const SCompressionStats& other) {
    ReceivedUncompressed += other.ReceivedUncompressed;
    ReceivedCompressed += other.ReceivedCompressed;
    SentUncompressed += other.SentUncompressed;
    SentCompressed += other.SentCompressed;
    return *this;
  }
  unsigned long long ReceivedUncompressed;
  unsigned long long ReceivedCompressed;
  unsigned long long SentUncompressed;
  unsigned long long SentCompressed;
};

class CMsgSockHandlerImpl;

class CMsgSockHandler : public sti::CSocketAttachedEventHandler<sti::IRWPollableObject> {
 public:
  // Frames handled per input event, so one busy peer cannot starve the loop.
  static const int kMaxFramesPerEvent = 15;
  // A connection still known only by a temporary address is dropped then.
  static const int kTemporaryAddrTimeoutMs = 15000;
  // Pause of reading while the allocator is short, and of a write-through.
  static const int kRetryDelayMs = 50;
  // Socket timer user id of the reading pause.
  static const int kResumeReadTimer = 1;

  CMsgSockHandler();
  // Takes ownership of every hook (each may be null); a null queue becomes
  // a plain queue on the communicator's allocator.
  CMsgSockHandler(CCommunicator* communicator, IMessageVerifier* verifier, IMsgSockProcessor* processor,
                  IMsgDecoder* decoder, IMsgEncoder* encoder, IMsgBufferQueue* queue);
  ~CMsgSockHandler() override;

  EStatus Init(CCommunicator* communicator, IMessageVerifier* verifier, IMsgSockProcessor* processor,
               IMsgDecoder* decoder, IMsgEncoder* encoder, IMsgBufferQueue* queue);

  // Sends one frame whose header is written. 26 without a socket.
  virtual EStatus Write(CMessageBuffer* buffer, EPriority priority);

  void SetVerifier(IMessageVerifier* verifier);
  void SetProcessor(IMsgSockProcessor* processor);
  void SetEncoder(IMsgEncoder* encoder);
  void SetDecoder(IMsgDecoder* decoder);
  void SetPeerAddr(const CMsgAddr& address);
  const CMsgAddr& GetPeerAddr() const;
  void SetPeerTimeout(const sti::TimeDiff& timeout);
  const CSocketData& GetSocketData() const;
  int getTimeoutID() const;
  void setTimeoutID(int id);
  EStatus Close();
  EStatus getCompressionStats(SCompressionStats& stats) const;

  // Frames queued behind the one being written, and whether one is.
  unsigned long getQueuedCount() const;
  bool isWriting() const;

  EStatus notifySocketDetach(DetachReason reason) override;
  EStatus notifySocketConnected() override;
  EStatus HandleOutput() override;
  EStatus HandleInput() override;
  EStatus HandleTimeoutEvent(const sti::Time& now, int userId) override;
  EStatus HandleError(EStatus status) override;

 private:
  std::unique_ptr<CMsgSockHandlerImpl> m_impl;
};
