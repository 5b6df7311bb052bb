#include "Ant/AntBackendHandler.h"

#include "Ant/AntSession.h"
#include "Ant/AntStatistics.h"
#include "Ant/AntTimings.h"
#include "Ant/PacketPool.h"
#include "net/Dispatcher.h"
#include "sti/HopTrace.h"
#include "sti/Logger.h"
#include "sti/OS.h"

CAntBackendHandler::CAntBackendHandler(CAntSession* session) : m_session(session) {}

CAntBackendHandler::~CAntBackendHandler() {
  cancelDeferredWork();
  releaseBuffers();
}

void CAntBackendHandler::cancelDeferredWork() {
  sti::CDispatcher* dispatcher = sti::CurrentDispatcher();
  if (!dispatcher) return;
  dispatcher->CancelDeferred(this);
  dispatcher->CancelDeferred(&m_flushWork);
}

void CAntBackendHandler::releaseBuffers() {
  ant::CAntStatistics::instance().userQueueChanged(-static_cast<long long>(queuedCount()));
  if (m_writing) {
    m_writeCursor.detachBuffer();
    CPacketPool::instance()->Free(m_writing);
    m_writing = nullptr;
  }
  while (!m_queue.empty()) {
    CPacketPool::instance()->Free(m_queue.front());
    m_queue.pop_front();
  }
  while (!m_readAhead.empty()) {
    CPacketPool::instance()->Free(m_readAhead.front());
    m_readAhead.pop_front();
  }
}

EStatus CAntBackendHandler::readPacket(TAntPacket*& buffer, int room) {
  buffer = nullptr;
  sti::CTCPSocket* socket = getSocket();
  if (!socket) return eNoMoreData;
  if (m_readAhead.empty() && m_drained) {
    sti::Dispatcher()->SetReadMask(socket, true);
    return eTryLater;
  }
  if (m_readAhead.empty()) {
    EStatus status = readAhead(room);
    if (m_readAhead.empty()) {
      if (status == eTryLater || status == eTimeout || status == eSuccess) {
        // Nothing to send: the engine hears (HandleInput) when the user
        // writes again. While data waits in the read-ahead or the socket,
        // the pulls find it without being told.
        sti::Dispatcher()->SetReadMask(socket, true);
        return eTryLater;
      }
      // End of stream or an error: the user side is gone.
      disconnectSocket();
      return eNoMoreData;
    }
  }
  buffer = m_readAhead.front();
  m_readAhead.pop_front();
  // The next batch is read while the thread has nothing else to do, so
  // that a pull seldom waits for a large read; from an empty socket the
  // readiness reports it instead.
  if (!m_drained && m_readAhead.size() < static_cast<std::size_t>(kReadBatch / 2))
    sti::Dispatcher()->DeferUntilIdle(this);
  return eSuccess;
}

EStatus CAntBackendHandler::readAhead(int room) {
  sti::CTCPSocket* socket = getSocket();
  if (!socket) return eNoMoreData;
  if (room < 1) room = 1;
  if (room > kReadBatch) room = kReadBatch;
  TAntPacket* packets[kReadBatch];
  unsigned char* areas[kReadBatch];
  unsigned long sizes[kReadBatch];
  int count = 0;
  // Without a buffer now, the user's data simply waits.
  for (; count < room; ++count) {
    if (CPacketPool::instance()->Allocate(&packets[count]) != eSuccess || !packets[count]) break;
    areas[count] = packets[count]->getBuffer() + kAntHeaderSize;
    sizes[count] = kAntMaxDataSize;
  }
  if (count == 0) return eTryLater;
  unsigned long got = 0;
  EStatus status = STI_OS::readScatter(socket->GetHandle(), areas, sizes, count, got);
  // A stream socket's read comes back short only when it took all there
  // was; interest stays on so that the next bytes are reported.
  if (status == eTryLater || (status == eSuccess && got < static_cast<unsigned long>(count) * kAntMaxDataSize)) {
    m_drained = true;
    sti::Dispatcher()->SetReadMask(socket, true);
  }
  // The bytes fill the datagrams in order: all full but the last.
  int used = 0;
  if (status == eSuccess && got > 0) sti::RecordHop(sti::eHopPumpRead, got);
  if (status == eSuccess) {
    for (unsigned long left = got; left > 0 && used < count; ++used) {
      unsigned long take = left < kAntMaxDataSize ? left : kAntMaxDataSize;
      packets[used]->resize(kAntHeaderSize + take);
      left -= take;
    }
  }
  for (int i = used; i < count; ++i) CPacketPool::instance()->Free(packets[i]);
  for (int i = 0; i < used; ++i) m_readAhead.push_back(packets[i]);
  return status;
}

void CAntBackendHandler::DoDeferredWork() {
  // An end of stream or an error found here is found again by the pull
  // that needs the data, which ends the user side then.
  if (!getSocket() || m_detached || m_drained) return;
  const std::size_t before = m_readAhead.size();
  int room = kReadBatch - static_cast<int>(before);
  if (room > 0) readAhead(room);
  // The engine may have found nothing a moment ago and be waiting for the
  // socket's readiness, which the read has just used up.
  if (m_readAhead.size() > before && m_session) m_session->notifyBackendDataAvail();
}

EStatus CAntBackendHandler::writePacket(TAntPacket* buffer) {
  sti::CTCPSocket* socket = getSocket();
  if (!socket) {
    CPacketPool::instance()->Free(buffer);
    return eSuccess;
  }
  m_queue.push_back(buffer);
  ant::CAntStatistics::instance().userQueueChanged(1);
  if (isFull()) m_wasFull = true;
  // Write interest is taken only for what the socket cannot take then.
  sti::Dispatcher()->DeferUntilIdle(&m_flushWork);
  return eSuccess;
}

void CAntBackendHandler::flushNow() {
  if (sti::CDispatcher* dispatcher = sti::CurrentDispatcher()) dispatcher->CancelDeferred(&m_flushWork);
  if (!getSocket() || m_detached) return;
  EStatus status = HandleOutput();
  sti::CTCPSocket* socket = getSocket();
  // Anything but "all written" is left to the write readiness, errors
  // included, so that the loop handles them as it always does.
  if (socket) sti::Dispatcher()->SetWriteMask(socket, status != eNoMoreData);
}

EStatus CAntBackendHandler::notifyNetworkShutdown() {
  sti::CTCPSocket* socket = getSocket();
  if (!socket) return eSuccess;
  if (queuedCount() == 0) return disconnectSocket();
  // Queued data is written first; a user that stops reading does not keep
  // the socket forever.
  int drainMs = ant::getTimings().pumpDrainMs;
  sti::Dispatcher()->RegisterSocketTimeoutEvent(socket, sti::TimeDiff(drainMs, sti::MILLISECONDS),
                                                kDrainTimerId);
  sti::Dispatcher()->SetWriteMask(socket, true);
  return eSuccess;
}

EStatus CAntBackendHandler::Shutdown() { return disconnectSocket(); }

void CAntBackendHandler::abandonSession() {
  m_session = nullptr;
  if (getSocket()) disconnectSocket();
}

EStatus CAntBackendHandler::write() {
  for (;;) {
    if (!m_writing) {
      if (m_queue.empty()) return eNoMoreData;
      m_writing = m_queue.front();
      m_queue.pop_front();
      m_writeCursor.attachBuffer(m_writing, sti::eStreamRead, kAntHeaderSize);
    }
    sti::CTCPSocket* socket = getSocket();
    if (!socket) return eNoMoreData;
    // The rest of the buffer in writing and the next queued ones go in one
    // write: the data of each, without its header.
    const unsigned char* data[kWriteBatch];
    unsigned long sizes[kWriteBatch];
    unsigned long position = m_writeCursor.getPos();
    unsigned long valid = m_writing->getValidSize();
    data[0] = m_writing->getBuffer() + position;
    sizes[0] = valid > position ? valid - position : 0;
    unsigned long total = sizes[0];
    int pieces = 1;
    for (size_t i = 0; i < m_queue.size() && pieces < kWriteBatch; ++i, ++pieces) {
      TAntPacket* next = m_queue[i];
      data[pieces] = next->getBuffer() + kAntHeaderSize;
      sizes[pieces] = next->getValidSize() > kAntHeaderSize ? next->getValidSize() - kAntHeaderSize : 0;
      total += sizes[pieces];
    }
    unsigned long done = 0;
    const unsigned long long called = sti::HopTime();
    EStatus status = total > 0 ? STI_OS::writeGather(socket->GetHandle(), data, sizes, pieces, done)
                               : eSuccess;
    if (status == eTryLater || status == eTimeout) return eMoreData;
    if (status != eSuccess) return status;
    if (done > 0) sti::RecordHopAt(sti::eHopPumpWrite, called, done);
    // Let go of every buffer written whole; the next one continues.
    unsigned long left = done;
    for (int i = 0; i < pieces; ++i) {
      if (i > 0) {
        m_writing = m_queue.front();
        m_queue.pop_front();
        m_writeCursor.attachBuffer(m_writing, sti::eStreamRead, kAntHeaderSize);
      }
      unsigned long take = left < sizes[i] ? left : sizes[i];
      m_writeCursor.advanceStreamRead(take);
      left -= take;
      if (take < sizes[i]) return eMoreData;  // the kernel took part of it
      m_writeCursor.detachBuffer();
      CPacketPool::instance()->Free(m_writing);
      m_writing = nullptr;
      ant::CAntStatistics::instance().userQueueChanged(-1);
    }
  }
}

EStatus CAntBackendHandler::HandleOutput() {
  EStatus status = write();
  if (m_wasFull && queuedCount() <= kQueueLimit / 2) {
    m_wasFull = false;
    if (m_session) m_session->notifyBackendWritable();
    // The notice may have queued more: keep the write interest for it.
    if (queuedCount() > 0 && (status == eNoMoreData || status == eSuccess)) status = eMoreData;
  }
  if (status == eNoMoreData &&
      (!m_session || m_session->GetState() == IAntSessionLink::eSessionClosing)) {
    // Everything the connection delivered is written: end the user's stream.
    disconnectSocket();
    return eSuccess;
  }
  return status;
}

EStatus CAntBackendHandler::HandleInput() {
  m_drained = false;
  if (m_session) m_session->notifyBackendDataAvail();
  // Reading resumes when the engine pulls the next packet; a pull that
  // emptied the socket meanwhile keeps the interest.
  return m_drained ? eMoreData : eNoMoreData;
}

EStatus CAntBackendHandler::HandleTimeoutEvent(const sti::Time&, int id) {
  if (id != kDrainTimerId) return eSuccess;
  LOG_DEBUG << "Giving up " << queuedCount() << " buffers the user did not read";
  disconnectSocket();
  return eSuccess;
}

void CAntBackendHandler::discardInput(sti::CTCPSocket* socket) {
  if (!socket || socket->GetHandle() == -1) return;
  unsigned char scrap[4096];
  for (int i = 0; i < 256; ++i) {
    unsigned long got = 0;
    if (socket->Read(sizeof scrap, scrap, got) != eSuccess || got == 0) break;
  }
}

EStatus CAntBackendHandler::notifySocketDetach(DetachReason) {
  m_detached = 1;
  // The user sees the end of the stream now, before the socket is closed.
  sti::CTCPSocket* socket = getSocket();
  if (socket && socket->GetHandle() != -1) {
    STI_OS::shutdownSocket(socket->GetHandle(), STI_OS::eShutdownSend);
    discardInput(socket);
  }
  if (m_session) m_session->notifyBackendDetached();
  return eSuccess;
}

EStatus CAntBackendHandler::notifySocketDeleted(sti::CTCPSocket* socket) {
  discardInput(socket);
  return sti::CSocketAttachedEventHandler<sti::CTCPSocket>::notifySocketDeleted(socket);
}

EStatus CAntBackendHandler::notifySocketDeleted() {
  cancelDeferredWork();
  releaseBuffers();
  if (m_session) m_session->notifyBackendDeleted();
  m_session = nullptr;
  return eSuccess;
}
