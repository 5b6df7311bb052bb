/*
 * Runs one framed connection on top of a pollable socket. Incoming bytes are gathered in one
 * buffer until a whole frame is there, which is then decoded, checked and handed to the
 * communicator; outgoing buffers are modified and encoded, then sent at once or kept until the
 * socket takes more. CMsgSockHandler is a thin shell whose calls give fixed results until Init has
 * created the implementation object. That object owns the codecs, verifier, processor and queue it
 * is given, and holds a reference on each buffer it keeps.
 */
#include "VE2Service/MsgSockHandler.h"

#include <climits>

#include "VE2Service/Communicator.h"
#include "net/Dispatcher.h"
#include "sti/Logger.h"
#include "sti/OS.h"

// All state of one connection; the public handler forwards to it.
class CMsgSockHandlerImpl {
 public:
  CMsgSockHandlerImpl(CMsgSockHandler* owner, CCommunicator* communicator, IMessageVerifier* verifier,
                      IMsgSockProcessor* processor, IMsgDecoder* decoder, IMsgEncoder* encoder,
                      IMsgBufferQueue* queue);
  virtual ~CMsgSockHandlerImpl();

  virtual EStatus HandleError(EStatus status);
  virtual EStatus HandleOutput();
  virtual EStatus HandleInput();
  virtual EStatus HandleTimeoutEvent(const sti::Time& now, int userId);
  virtual EStatus notifySocketConnected();
  virtual EStatus notifySocketDetach(sti::IBaseSockEventHandler::DetachReason reason);

  EStatus Write(CMessageBuffer* buffer, EPriority priority);
  void SetPeerAddr(const CMsgAddr& address);
  void SetPeerTimeout(const sti::TimeDiff& timeout);
  EStatus getCompressionStats(SCompressionStats& stats) const;

  CMsgSockHandler* handler;
  std::unique_ptr<IMsgSockProcessor> processor;
  std::unique_ptr<IMessageVerifier> verifier;
  std::unique_ptr<IMsgBufferQueue> queue;
  CMessageBuffer* readBuffer = nullptr;
  // The frame being sent, or null. The queue holds frames only while this is set, because Write
  // pushes to it only then.
  CMessageBuffer* writeBuffer = nullptr;
  bool lengthRead = false;
  CMessageStream writeStream;
  CMessageStream readStream;
  unsigned long long frameLength = 0;
  CCommunicator* communicator;
  std::unique_ptr<IMsgDecoder> decoder;
  std::unique_ptr<IMsgEncoder> encoder;
  CSocketData socketData;
  int timeoutId = -1;
  sti::TimeDiff peerTimeout;

 private:
  CMessageAllocator* allocator() const { return socketData.allocator; }
  EStatus recvBuffer(sti::IRWPollableObject* socket);
  EStatus processIncomingMessage(bool& outOfStep);
  EStatus writeQueuedBuffers(sti::IRWPollableObject* socket);
  void releaseReadBuffer();
  void restartPeerTimer();
  bool allocatorIsShort() const;
};

namespace {

// A socket that has nothing for us right now.
EStatus notYet(EStatus status) {
  // Both mean that the socket cannot go on at the moment, so they become eMoreData, the status on
  // which reading and writing stop until the next event.
  return status == eTimeout || status == eTryLater ? eMoreData : status;
}

}  // namespace

CMsgSockHandlerImpl::CMsgSockHandlerImpl(CMsgSockHandler* owner, CCommunicator* communicator,
                                         IMessageVerifier* verifier, IMsgSockProcessor* processor,
                                         IMsgDecoder* decoder, IMsgEncoder* encoder, IMsgBufferQueue* queue)
    : handler(owner),
      processor(processor),
      verifier(verifier),
      queue(queue),
      communicator(communicator),
      decoder(decoder),
      encoder(encoder) {
  socketData.ownAddr = communicator ? communicator->GetMyAddr() : CMsgAddr();
  socketData.handler = owner;
  socketData.communicator = communicator;
  socketData.allocator = communicator ? communicator->GetAllocator() : nullptr;
  // The this-> is needed because the parameter of the same name hides the member. The default
  // queue is given the allocator, so socketData has to be filled in first.
  if (!this->queue) this->queue.reset(new CMsgBufferQueue(socketData.allocator));
}

CMsgSockHandlerImpl::~CMsgSockHandlerImpl() {
  if (timeoutId != -1 && communicator) communicator->CancelTimeout(handler);
  releaseReadBuffer();
  // Each pending frame carries the reference that Write took. Without an allocator there is
  // nothing to give back, since Write and recvBuffer then take no buffer.
  if (allocator()) {
    if (writeBuffer) allocator()->Free(writeBuffer);
    while (!queue->empty()) {
      allocator()->Free(queue->front());
      queue->pop();
    }
  }
  writeBuffer = nullptr;
}

// Gives back the reference and clears the receive state, so that the next recvBuffer starts a new
// frame. The stream has to let go as well, or it would still point at a buffer this handler no
// longer holds.
void CMsgSockHandlerImpl::releaseReadBuffer() {
  if (readBuffer && allocator()) allocator()->Free(readBuffer);
  readBuffer = nullptr;
  readStream.detachBuffer();
  lengthRead = false;
  frameLength = 0;
}

// An allocator that reports all bits set is unbounded and never pauses us.
bool CMsgSockHandlerImpl::allocatorIsShort() const {
  if (!allocator()) return false;
  const unsigned long long used = allocator()->size();
  const unsigned long long capacity = allocator()->capacity();
  if (used == ULLONG_MAX || capacity == ULLONG_MAX) return false;
  // True above 80 percent, without a division: at a capacity of 100, 80 in use gives 400 > 400 and
  // reading goes on, while 81 gives 405 > 400 and reading pauses.
  return used * 5 > capacity * 4;
}

EStatus CMsgSockHandlerImpl::HandleInput() {
  sti::IRWPollableObject* socket = handler->getSocket();
  if (!socket) return eSuccess;
  if (allocatorIsShort()) {
    sti::CDispatcher* dispatcher = sti::Dispatcher();
    // A timer that is already pending will resume reading. Otherwise one is registered and
    // eNoMoreData returned; when it fires, HandleTimeoutEvent turns the read mask on again.
    if (dispatcher->HasSocketEvent(socket, CMsgSockHandler::kResumeReadTimer)) return eSuccess;
    EStatus status = dispatcher->RegisterSocketTimeoutEvent(
        socket, sti::TimeDiff(CMsgSockHandler::kRetryDelayMs, sti::MILLISECONDS), CMsgSockHandler::kResumeReadTimer);
    if (status == eAlreadyExists) return eSuccess;
    return status != eSuccess ? status : eNoMoreData;
  }
  EStatus status = eSuccess;
  for (int frame = 0; frame < CMsgSockHandler::kMaxFramesPerEvent; ++frame) {
    status = recvBuffer(socket);
    // An incomplete frame is no error: its bytes stay in readBuffer and the next event carries on
    // from there.
    if (status == eMoreData) {
      status = eSuccess;
      break;
    }
    if (status != eSuccess) break;
    // Reached only with a complete frame, so a peer that sends one in small pieces does not extend
    // its timeout before the last byte is in.
    restartPeerTimer();
    bool outOfStep = false;
    EStatus processed = processIncomingMessage(outOfStep);
    releaseReadBuffer();
    if (processed != eSuccess && outOfStep) {
      // Nothing after this frame can be read right: the connection ends.
      LOG_WARN << "undecodable frame, status " << static_cast<int>(processed) << ", connection out of step";
      // Elsewhere in this handler these three statuses mean wait or pause, so they are replaced by
      // one that cannot be taken for a reason to keep the connection.
      return processed == eMoreData || processed == eNoMoreData || processed == eTryLater ? eInvalidMessage
                                                                                           : processed;
    }
    // The variable status is still eSuccess here, so only this frame is lost and the connection
    // goes on. Further frames wait for the next event.
    if (processed != eSuccess) {
      LOG_DEBUG << "message dropped, status " << static_cast<int>(processed);
      break;
    }
    // Handling the message may have closed or replaced the socket. The pointers are compared
    // first, so isDetached is asked only of the socket still in use.
    if (handler->getSocket() != socket || socket->isDetached()) break;
  }
  return status;
}

void CMsgSockHandlerImpl::restartPeerTimer() {
  if (peerTimeout.Get() <= 0 || !communicator) return;
  sti::Time when = sti::Time::GetCurrentTime() + peerTimeout;
  if (communicator->RescheduleTimeout(handler, when) != eSuccess) communicator->RegisterTimeout(handler, when);
}

// May be called many times for one frame: the position of readStream, lengthRead and frameLength
// remember how far it got. It asks for the 2 length bytes and then for exactly the rest, so it
// takes in no byte of the next frame. If 60 bytes of a 100-byte frame have arrived, it returns
// eMoreData and asks for the other 40 at the next event.
EStatus CMsgSockHandlerImpl::recvBuffer(sti::IRWPollableObject* socket) {
  if (!readBuffer) {
    if (!allocator() || allocator()->Allocate(&readBuffer) != eSuccess || !readBuffer) {
      readBuffer = nullptr;
      return eMoreData;  // try again at the next event
    }
    readBuffer->reset();
    readStream.attachBuffer(readBuffer, sti::eStreamWrite, 0);
    lengthRead = false;
    frameLength = 0;
  }
  if (!lengthRead) {
    while (readStream.getPos() < 2) {
      const unsigned long before = readStream.getPos();
      EStatus status = notYet(readStream.readFromSocket(socket, 2 - before));
      if (status != eSuccess) return status;
      if (readStream.getPos() == before) return eMoreData;
    }
    unsigned short length = 0;
    readBuffer->getAt<unsigned short>(0, length);
    // Tested before any of the body is read: 2 and 18433 are refused, 3 and 18432 pass.
    EStatus status = CheckFrameLength(length);
    if (status != eSuccess) {
      LOG_WARN << "bad frame length " << length << ", connection out of sync";
      return status;
    }
    frameLength = length;
    lengthRead = true;
  }
  while (readStream.getPos() < frameLength) {
    const unsigned long before = readStream.getPos();
    EStatus status = notYet(readStream.readFromSocket(socket, frameLength - before));
    if (status != eSuccess) return status;
    if (readStream.getPos() == before) return eMoreData;
  }
  return eSuccess;
}

// outOfStep: the frame was refused by a decoder that cannot go on after it.
EStatus CMsgSockHandlerImpl::processIncomingMessage(bool& outOfStep) {
  outOfStep = false;
  EStatus status = CheckFrameLength(frameLength);
  if (status != eSuccess) return status;
  CMessageData message;
  message.buffer = readBuffer;
  if (decoder) {
    // Works in place, so from here on readBuffer holds the plain frame, whose size may differ from
    // frameLength. This comes before the tests that may drop a message, because the decoder has to
    // see every frame to stay in step.
    status = decoder->DecodeMessage(message, socketData);
    if (status != eSuccess) {
      outOfStep = !decoder->StaysInStepAfterFailure();
      return status;
    }
  }
  CMessageHeader header;
  CMessageStream stream(readBuffer, sti::eStreamRead, 0);
  status = header.Read(stream);
  if (status != eSuccess) return status;
  message.header = &header;
  message.stream = &stream;
  // A message dropped here counts as handled, so HandleInput goes on with the next frame; a
  // refusal by the verifier or processor ends its loop.
  if (communicator && communicator->ShouldDropMessage(message, socketData)) return eSuccess;
  if (verifier) {
    status = verifier->VerifyMessage(message, socketData);
    if (status != eSuccess) return status;
  }
  if (processor) {
    status = processor->ModifyIncomingMessage(message, socketData);
    if (status != eSuccess) return status;
  }
  return communicator ? communicator->HandleMessage(message, socketData) : eSuccess;
}

// The buffer is modified and encoded in place, so afterwards it holds the bytes for the wire and
// no longer the plain message. The handler takes a reference of its own and gives it back if a
// step before sending fails; the caller's reference stays with the caller whatever is returned.
EStatus CMsgSockHandlerImpl::Write(CMessageBuffer* buffer, EPriority priority) {
  sti::IRWPollableObject* socket = handler->getSocket();
  if (!socket) return eTryLater;
  if (!buffer || !allocator()) return eInvalidParam;
  allocator()->IncRefCount(buffer);
  CMessageData message;
  message.buffer = buffer;
  EStatus status = processor ? processor->ModifyOutgoingMessage(message, socketData) : eSuccess;
  if (status == eSuccess && encoder) status = encoder->EncodeMessage(message, socketData);
  if (status != eSuccess) {
    allocator()->Free(buffer);
    return status;
  }
  if (writeBuffer) {
    queue->push(buffer, priority);
  } else {
    writeBuffer = buffer;
    writeStream.attachBuffer(buffer, sti::eStreamRead, 0);
  }
  status = writeQueuedBuffers(socket);
  // Write-through blocks the calling thread, sleeping between tries, until this frame and those
  // queued are out or the socket reports an error.
  while (status == eMoreData && priority == ePriorityWriteThrough) {
    STI_OS::sleep(CMsgSockHandler::kRetryDelayMs);
    status = writeQueuedBuffers(socket);
  }
  if (status == eMoreData) return sti::Dispatcher()->SetWriteMask(socket, true);
  return status;
}

// Sends until nothing is left (eSuccess), the socket takes no more (eMoreData) or an error comes
// up. A frame sent in part stays in writeBuffer, with writeStream marking the place, so no later
// frame can cut into it, whatever its priority.
EStatus CMsgSockHandlerImpl::writeQueuedBuffers(sti::IRWPollableObject* socket) {
  while (writeBuffer) {
    if (writeStream.getValidBytesLeft() > 0) {
      EStatus status = notYet(writeStream.writeToSocket(socket, ULONG_MAX));
      if (status != eSuccess) return status;
      if (writeStream.getValidBytesLeft() > 0) return eMoreData;
    }
    allocator()->Free(writeBuffer);
    // An empty queue has to give null here; that ends the loop and lets the next Write attach its
    // buffer directly.
    writeBuffer = queue->front();
    if (writeBuffer) {
      queue->pop();
      writeStream.attachBuffer(writeBuffer, sti::eStreamRead, 0);
    } else {
      writeStream.detachBuffer();
    }
  }
  return eSuccess;
}

// Returns eNoMoreData once everything is sent, and eSuccess while bytes are left and further write
// events are needed.
EStatus CMsgSockHandlerImpl::HandleOutput() {
  sti::IRWPollableObject* socket = handler->getSocket();
  if (!socket) return eNoMoreData;
  EStatus status = writeQueuedBuffers(socket);
  if (status == eMoreData) return eSuccess;
  if (status == eSuccess) return eNoMoreData;
  return status;
}

EStatus CMsgSockHandlerImpl::HandleTimeoutEvent(const sti::Time&, int userId) {
  if (userId == CMsgSockHandler::kResumeReadTimer) {
    sti::IRWPollableObject* socket = handler->getSocket();
    if (socket) sti::Dispatcher()->SetReadMask(socket, true);
  }
  return eSuccess;
}

EStatus CMsgSockHandlerImpl::HandleError(EStatus) {
  return communicator ? communicator->NotifySocketError(handler) : eSuccess;
}

// The temporary address is set before the socket is registered under it, which also starts the
// time limit for replacing it.
EStatus CMsgSockHandlerImpl::notifySocketConnected() {
  if (!communicator) return eFail;
  CMsgAddr temporary = communicator->AssignTemporaryAddr();
  if (temporary.IsInvalid()) return eFail;
  SetPeerAddr(temporary);
  return communicator->RegisterSocket(handler->getSocket(), handler, temporary);
}

EStatus CMsgSockHandlerImpl::notifySocketDetach(sti::IBaseSockEventHandler::DetachReason reason) {
  if (reason == sti::IBaseSockEventHandler::eDetachClosing || !communicator) return eSuccess;
  communicator->NotifySocketDisconnect(handler);
  return eSuccess;
}

// A temporary address (server type 0) must be replaced within 15 s.
void CMsgSockHandlerImpl::SetPeerAddr(const CMsgAddr& address) {
  socketData.peerAddr = address;
  if (!communicator) return;
  // Address 0x80000005 has the server flag and type 0, so the timeout starts; 0x80010005 (type 1)
  // or a client address such as 5 cancels it.
  if (address.IsServer() && address.GetServerType() == 0) {
    communicator->RegisterTimeout(
        handler, sti::Time::GetCurrentTime() + sti::TimeDiff(CMsgSockHandler::kTemporaryAddrTimeoutMs, sti::MILLISECONDS));
  } else {
    communicator->CancelTimeout(handler);
  }
}

// This timeout and that of a temporary address are both kept under the same handler. Setting a
// lasting address afterwards therefore cancels the peer timeout, until restartPeerTimer registers
// it again at the next complete frame.
void CMsgSockHandlerImpl::SetPeerTimeout(const sti::TimeDiff& timeout) {
  peerTimeout = timeout;
  if (!communicator) return;
  if (timeout.Get() <= 0) {
    communicator->CancelTimeout(handler);
    return;
  }
  communicator->RegisterTimeout(handler, sti::Time::GetCurrentTime() + timeout);
}

EStatus CMsgSockHandlerImpl::getCompressionStats(SCompressionStats& stats) const {
  SCompressionStats mine;
  if (decoder) decoder->getCompressionStats(mine.ReceivedUncompressed, mine.ReceivedCompressed);
  if (encoder) encoder->getCompressionStats(mine.SentUncompressed, mine.SentCompressed);
  // Added and not assigned, so that a caller can sum up several connections in one object.
  stats += mine;
  return eSuccess;
}

// --- public handler ---------------------------------------------------------------

CMsgSockHandler::CMsgSockHandler() = default;

CMsgSockHandler::CMsgSockHandler(CCommunicator* communicator, IMessageVerifier* verifier,
                                 IMsgSockProcessor* processor, IMsgDecoder* decoder, IMsgEncoder* encoder,
                                 IMsgBufferQueue* queue) {
  Init(communicator, verifier, processor, decoder, encoder, queue);
}

CMsgSockHandler::~CMsgSockHandler() = default;

EStatus CMsgSockHandler::Init(CCommunicator* communicator, IMessageVerifier* verifier,
                              IMsgSockProcessor* processor, IMsgDecoder* decoder, IMsgEncoder* encoder,
                              IMsgBufferQueue* queue) {
  m_impl.reset(new CMsgSockHandlerImpl(this, communicator, verifier, processor, decoder, encoder, queue));
  return eSuccess;
}

EStatus CMsgSockHandler::Write(CMessageBuffer* buffer, EPriority priority) {
  return m_impl ? m_impl->Write(buffer, priority) : eTryLater;
}

void CMsgSockHandler::SetVerifier(IMessageVerifier* verifier) {
  if (m_impl) m_impl->verifier.reset(verifier);
}
void CMsgSockHandler::SetProcessor(IMsgSockProcessor* processor) {
  if (m_impl) m_impl->processor.reset(processor);
}
void CMsgSockHandler::SetEncoder(IMsgEncoder* encoder) {
  if (m_impl) m_impl->encoder.reset(encoder);
}
// Takes ownership and destroys the former decoder. The new one applies from the next frame on:
// when it is set while a message is being handled, that frame has already been decoded.
void CMsgSockHandler::SetDecoder(IMsgDecoder* decoder) {
  if (m_impl) m_impl->decoder.reset(decoder);
}
void CMsgSockHandler::SetPeerAddr(const CMsgAddr& address) {
  if (m_impl) m_impl->SetPeerAddr(address);
}
// The reference points into the implementation object, so it follows later address changes and
// must not be used once Init has replaced that object.
const CMsgAddr& CMsgSockHandler::GetPeerAddr() const {
  static const CMsgAddr none;
  return m_impl ? m_impl->socketData.peerAddr : none;
}
void CMsgSockHandler::SetPeerTimeout(const sti::TimeDiff& timeout) {
  if (m_impl) m_impl->SetPeerTimeout(timeout);
}
const CSocketData& CMsgSockHandler::GetSocketData() const {
  static const CSocketData none;
  return m_impl ? m_impl->socketData : none;
}
int CMsgSockHandler::getTimeoutID() const { return m_impl ? m_impl->timeoutId : -1; }
void CMsgSockHandler::setTimeoutID(int id) {
  if (m_impl) m_impl->timeoutId = id;
}
EStatus CMsgSockHandler::Close() {
  if (!m_impl || !m_impl->communicator) return eFail;
  return m_impl->communicator->UnregisterSocket(this);
}
EStatus CMsgSockHandler::getCompressionStats(SCompressionStats& stats) const {
  return m_impl ? m_impl->getCompressionStats(stats) : eSuccess;
}
// Leaves out the frame in writeBuffer, which isWriting reports; it takes both to tell that nothing
// is pending.
unsigned long CMsgSockHandler::getQueuedCount() const { return m_impl ? m_impl->queue->size() : 0; }
bool CMsgSockHandler::isWriting() const { return m_impl && m_impl->writeBuffer != nullptr; }

EStatus CMsgSockHandler::notifySocketDetach(DetachReason reason) {
  return m_impl ? m_impl->notifySocketDetach(reason) : eSuccess;
}
EStatus CMsgSockHandler::notifySocketConnected() { return m_impl ? m_impl->notifySocketConnected() : eFail; }
EStatus CMsgSockHandler::HandleOutput() { return m_impl ? m_impl->HandleOutput() : eNoMoreData; }
EStatus CMsgSockHandler::HandleInput() { return m_impl ? m_impl->HandleInput() : eSuccess; }
EStatus CMsgSockHandler::HandleTimeoutEvent(const sti::Time& now, int userId) {
  return m_impl ? m_impl->HandleTimeoutEvent(now, userId) : eSuccess;
}
EStatus CMsgSockHandler::HandleError(EStatus status) { return m_impl ? m_impl->HandleError(status) : eSuccess; }
