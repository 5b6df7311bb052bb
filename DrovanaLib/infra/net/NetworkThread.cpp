/*
 * Runs a worker thread's dispatcher loop and carries framed messages to and from it over a pipe
 * pair. The creator calls initMessageQueue before starting the thread: the near end stays with the
 * creator's dispatcher, and onStartup hands the far end to the thread's own. Posts are built in a
 * fixed buffer and written to the near end; the handler on the far end passes them to
 * dispatchMessage. The reply handler works through a shared link, so it may outlast the thread
 * object.
 */
#include "net/NetworkThread.h"

#include "net/Dispatcher.h"

namespace sti {

CNetworkThread::CNetworkThread(const char* name) : CThread(name, false), m_link(std::make_shared<Link>()) {
  m_link->thread.store(this);
}

CNetworkThread::~CNetworkThread() {
  // Stop here, while the members main() uses still exist.
  shutdown();
  wait(0xFFFFFFFF);
  // From here on a reply handler still registered with the creator's dispatcher finds null and
  // drops its messages.
  m_link->thread.store(nullptr);
  if (m_farEnd) {
    // Never served (the thread did not start): close it so that the near
    // end sees the end of the stream.
    m_farEnd->Close();
    delete m_farEnd;
    m_farEnd = nullptr;
  }
  m_timerEvents.clear();
  m_timerFunctions.clear();
}

EStatus CNetworkThread::initMessageQueue() {
  CPipe* nearEnd = nullptr;
  CPipe* farEnd = nullptr;
  EStatus st = CPipe::CreatePair(&nearEnd, &farEnd);
  if (st != eSuccess) return st;
  auto* replies = new (std::nothrow) CThreadMessageReplyHandler(m_link);
  if (!replies) st = eNoMemory;
  if (st == eSuccess) st = Dispatcher()->RegisterSocket(nearEnd, replies, CDispatcher::eRead);
  if (st != eSuccess) {
    delete replies;
    // Deleting a CPipe leaves its descriptor open, so both ends are closed first.
    nearEnd->Close();
    farEnd->Close();
    delete nearEnd;
    delete farEnd;
    return st;
  }
  // Published only once registration has worked; until then SendThreadMessage returns
  // eConnectionWasClosed.
  m_link->nearEnd.store(nearEnd);
  m_farEnd = farEnd;
  return eSuccess;
}

EStatus CNetworkThread::onStartup() {
  // Must come before InitInstance, because SetTimer fails with eInternalError while there is no
  // timer handler.
  m_timerHandler.reset(new CThreadTimerHandler(*this));
  if (m_farEnd) {
    auto* requests = new CThreadMessageQueueHandler(*this);
    if (Dispatcher()->RegisterSocket(m_farEnd, requests, CDispatcher::eRead) != eSuccess) {
      delete requests;
      m_farEnd->Close();
      delete m_farEnd;
      m_farEnd = nullptr;
    }
  }
  return InitInstance();
}

// A timeout or a failed pass does not end the loop; only eTerminateDaemon or a shutdown request
// does, and onIdle still runs after the last pass.
int CNetworkThread::main() {
  EStatus st = eSuccess;
  while (st != eTerminateDaemon && !shouldShutdown()) {
    st = Dispatcher()->HandleEvents(kLoopWaitMs);
    onIdle();
  }
  return 0;
}

EStatus CNetworkThread::onShutdown() {
  // The subclass cleans up first, while its timers and pipe are still in place. The events are
  // cancelled before m_timerHandler is reset, since they were registered with its raw pointer.
  EStatus st = ExitInstance();
  CDispatcher* dispatcher = Dispatcher();
  for (auto& entry : m_timerEvents) dispatcher->CancelEvent(entry.second);
  m_timerEvents.clear();
  m_timerFunctions.clear();
  if (m_farEnd) {
    dispatcher->UnregisterSocket(m_farEnd, true);
    m_farEnd = nullptr;  // the dispatcher deletes it
  }
  m_timerHandler.reset();
  return st;
}

EStatus CNetworkThread::beginMessage(MessageStream& stream, unsigned cmd) {
  stream.Write<unsigned int>(0);  // the length, filled in last
  stream.Write<unsigned int>(cmd);
  return stream.fail() ? eOutOfBounds : eSuccess;
}

EStatus CNetworkThread::endMessage(MessageStream& stream) {
  // The message starts at offset 0, so the position after the last argument is the full length
  // including both header fields: 8 for a command without arguments.
  unsigned long length = stream.getPos();
  MessageBuffer* buffer = stream.getBuffer();
  if (!buffer || length > kMessageSize) return eOutOfBounds;
  return buffer->setAt<unsigned int>(0, static_cast<unsigned int>(length));
}

EStatus CNetworkThread::PostThreadMessage0(unsigned cmd) {
  MessageBuffer buffer;
  MessageStream stream(&buffer, eStreamWrite, 0);
  EStatus st = beginMessage(stream, cmd);
  if (st == eSuccess) st = endMessage(stream);
  if (st != eSuccess) return st;
  return SendThreadMessage(stream);
}

EStatus CNetworkThread::sendOn(CPipe* end, MessageStream& stream) {
  if (!end) return eConnectionWasClosed;
  // Switches the stream from writing to reading, so that the message goes out from its first byte.
  // A partial write that reports success goes round again, as do eTimeout and eTryLater; other
  // errors end the loop.
  stream.rewind(eStreamRead, 0);
  EStatus st = eMoreData;
  while (st == eMoreData) {
    st = stream.writeToSocket(end, ULONG_MAX);
    if (st == eTimeout || st == eTryLater) st = eMoreData;
    if (st == eSuccess && stream.getValidBytesLeft() > 0) st = eMoreData;
    // The pipe is full: let the reading thread run.
    if (st == eMoreData) CThread::yield();
  }
  return st;
}

EStatus CNetworkThread::SendThreadMessage(MessageStream& stream) { return sendOn(m_link->nearEnd.load(), stream); }

EStatus CNetworkThread::SendThreadReply(MessageStream& stream) { return sendOn(m_farEnd, stream); }

EStatus CNetworkThread::SetTimer(int timer, const TimeDiff& period, TimerFunction function) {
  unsigned key = static_cast<unsigned>(timer);
  if (m_timerEvents.count(key)) return eSuccess;
  if (!m_timerHandler) return eInternalError;
  int id = -1;
  // The timer number travels as the callback's data pointer, and CThreadTimerHandler casts it back
  // to find the function.
  EStatus st = Dispatcher()->RegisterRecurringEvent(Time::GetCurrentTime() + period, period, m_timerHandler.get(),
                                                    reinterpret_cast<void*>(static_cast<std::intptr_t>(timer)), id);
  if (st != eSuccess) return st;
  m_timerEvents[key] = id;
  m_timerFunctions[key].function = function;
  return eSuccess;
}

EStatus CNetworkThread::KillTimer(int timer) {
  unsigned key = static_cast<unsigned>(timer);
  auto it = m_timerEvents.find(key);
  if (it == m_timerEvents.end()) return eNotFound;
  // Copied out because the erase invalidates the iterator.
  int id = it->second;
  m_timerEvents.erase(it);
  m_timerFunctions.erase(key);
  return Dispatcher()->CancelEvent(id);
}

EStatus CNetworkThread::HandleTimeout(int timer, const Time& now) {
  auto it = m_timerFunctions.find(static_cast<unsigned>(timer));
  if (it == m_timerFunctions.end() || !it->second.function) return eNotFound;
  (this->*(it->second.function))(timer, now);
  return eSuccess;
}

EStatus CNetworkThread::CThreadMessageQueueHandler::notifySocketDeleted(CPipe* pipe) {
  // Detached after a failing dispatch, or at shut-down: the thread must not
  // touch the end again.
  if (m_thread.m_farEnd == pipe) m_thread.m_farEnd = nullptr;
  if (pipe) pipe->Close();
  return CThreadPipeHandler::notifySocketDeleted(pipe);
}

EStatus CNetworkThread::CThreadMessageReplyHandler::HandleMessage(const IPCMessageHeader& header, Stream* stream) {
  CNetworkThread* thread = m_link->thread.load();
  if (!thread) return eSuccess;
  return thread->dispatchReply(header.cmd, stream);
}

EStatus CNetworkThread::CThreadMessageReplyHandler::notifySocketDeleted(CPipe* pipe) {
  // Posts made after this fail with eConnectionWasClosed.
  m_link->nearEnd.store(nullptr);
  if (pipe) pipe->Close();
  return CThreadPipeHandler::notifySocketDeleted(pipe);
}

}  // namespace sti
