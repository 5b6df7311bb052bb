#include "Ant/AntUDPSockHandler.h"

#include <algorithm>
#include <cstring>

#include "Ant/AntHelper.h"
#include "Ant/AntPacketHeader.h"
#include "Ant/AntSessionManager.h"
#include "Ant/AntStatistics.h"
#include "Ant/PacketPool.h"
#include "net/Dispatcher.h"
#include "sti/HopTrace.h"
#include "sti/OS.h"
#include "sti/Logger.h"

namespace {

// The packet type and retransmission flag from the raw header bytes.
void peekHeader(const TAntPacket* buffer, int& type, bool& retransmission) {
  type = -1;
  retransmission = false;
  if (buffer->getValidSize() < kAntHeaderSize) return;
  const unsigned char* bytes = buffer->getBuffer();
  unsigned int op = static_cast<unsigned int>(bytes[4]) | (static_cast<unsigned int>(bytes[5]) << 8) |
                    (static_cast<unsigned int>(bytes[6]) << 16) |
                    (static_cast<unsigned int>(bytes[7]) << 24);
  CAntOp antOp(op);
  type = antOp.getType();
  retransmission = antOp.isData() && (bytes[1] & CAntPacketHeader::eFlagRetransmit) != 0;
}

// The flags and op word of the datagram, for the hop trace.
unsigned long long traceTag(const unsigned char* bytes, unsigned long size) {
  if (size < kAntHeaderSize) return 0;
  unsigned long long op = static_cast<unsigned long long>(bytes[4]) | (static_cast<unsigned long long>(bytes[5]) << 8) |
                          (static_cast<unsigned long long>(bytes[6]) << 16) |
                          (static_cast<unsigned long long>(bytes[7]) << 24);
  return (static_cast<unsigned long long>(bytes[1]) << 32) | op;
}

}  // namespace

CAntUDPSockHandler::CAntUDPSockHandler(CAntSessionManager& registry) : m_registry(registry) {}

CAntUDPSockHandler::~CAntUDPSockHandler() {
  sti::CDispatcher* dispatcher = sti::CurrentDispatcher();
  if (dispatcher) dispatcher->CancelDeferred(this);
  for (SQueued& queued : m_batch) CPacketPool::instance()->Free(queued.buffer);
  m_batch.clear();
  if (m_registry.getUDPSocketHandler() == this) m_registry.setUDPSocketHandler(nullptr);
}

void CAntUDPSockHandler::countSent(const TAntPacket* buffer, unsigned long long called) {
  int type = -1;
  bool retransmission = false;
  peekHeader(buffer, type, retransmission);
  ant::CAntStatistics::instance().datagramSent(type, retransmission);
  if (called) sti::RecordHopAt(sti::eHopDatagramSent, called, traceTag(buffer->getBuffer(), buffer->getValidSize()));
}

EStatus CAntUDPSockHandler::sendPacket(const sti::CFullIPAddress& address, TAntPacket* buffer) {
  sti::CUDPSocket* socket = getSocket();
  if (!socket || !buffer) return eInvalidSocket;
  // What was collected before leaves first.
  flushBatch();
  unsigned long size = buffer->getValidSize();
  LOG_DEBUG << "Sending packet to " << address << ", size = " << size;
  unsigned long sent = 0;
  const unsigned long long called = sti::HopTime();
  EStatus status =
      socket->SendTo(size, buffer->getBuffer(), address.GetIP(), address.GetPort(), sent);
  if (status == eSuccess) countSent(buffer, called);
  return status;
}

EStatus CAntUDPSockHandler::queuePacket(const sti::CFullIPAddress& address, TAntPacket* buffer) {
  if (m_batchDepth == 0) return sendPacket(address, buffer);
  if (!getSocket() || !buffer) return eInvalidSocket;
  // A buffer sent again within the step (a retransmission) has had its
  // header rewritten in place already: the copy collected earlier leaves
  // first, with the header it was sent with.
  const unsigned long headSize =
      buffer->getValidSize() < kAntHeaderSize ? buffer->getValidSize() : kAntHeaderSize;
  for (const SQueued& queued : m_batch) {
    if (queued.buffer != buffer) continue;
    unsigned char current[kAntHeaderSize];
    std::memcpy(current, buffer->getBuffer(), headSize);
    std::memcpy(buffer->getBuffer(), queued.head, headSize);
    flushBatch();
    std::memcpy(buffer->getBuffer(), current, headSize);
    break;
  }
  LOG_DEBUG << "Sending packet to " << address << ", size = " << buffer->getValidSize();
  CPacketPool::instance()->IncRefCount(buffer);
  m_batch.push_back(SQueued{buffer, address, {}});
  std::memcpy(m_batch.back().head, buffer->getBuffer(), headSize);
  if (m_batch.size() >= static_cast<std::size_t>(kSendBatch)) flushBatch();
  return eSuccess;
}

void CAntUDPSockHandler::endStep() {
  if (m_batchDepth == 1) {
    // The datagrams leave before the users are written to, so that writing
    // does not delay the acknowledgements; what the writes send in turn
    // (an Ack after a user queue drained) leaves after them. Smaller
    // queues wait until the thread has nothing else to do.
    flushBatch();
    m_registry.flushLargeUserWrites();
  }
  if (--m_batchDepth == 0) flushBatch();
}

void CAntUDPSockHandler::flushBatch() {
  if (m_batch.empty()) return;
  sti::CUDPSocket* socket = getSocket();
  const int count = static_cast<int>(m_batch.size());
  // Acks and Ack2s lead, the rest follows in the order it was sent: the
  // acknowledgements leave as early as they can, and the data packets that
  // the Acks of one step released form one run that leaves as a single
  // segmented send instead of one send each between the Ack2s.
  int order[kSendBatch];
  int placed = 0;
  for (int pass = 0; pass < 2; ++pass) {
    for (int i = 0; i < count; ++i) {
      int type = -1;
      bool retransmission = false;
      peekHeader(m_batch[i].buffer, type, retransmission);
      const bool acknowledgement = type == eAntAck || type == eAntAck2;
      if (acknowledgement == (pass == 0)) order[placed++] = i;
    }
  }
  STI_OS::SDatagram datagrams[kSendBatch];
  bool sent[kSendBatch] = {};
  for (int k = 0; k < count; ++k) {
    const SQueued& queued = m_batch[order[k]];
    datagrams[k].data = queued.buffer->getBuffer();
    datagrams[k].size = queued.buffer->getValidSize();
    datagrams[k].address = queued.address.GetIP();
    datagrams[k].port = queued.address.GetPort();
  }
  // A failed send is not retried here: the data path resends what is lost.
  const unsigned long long called = sti::HopTime();
  if (socket) STI_OS::sendDatagrams(socket->GetHandle(), datagrams, count, sent);
  for (int k = 0; k < count; ++k) {
    if (sent[k]) countSent(m_batch[order[k]].buffer, called);
  }
  for (SQueued& queued : m_batch) CPacketPool::instance()->Free(queued.buffer);
  m_batch.clear();
}

EStatus CAntUDPSockHandler::dispatchPacket(const sti::CFullIPAddress& source, TAntPacket* buffer) {
  return m_registry.dispatchPacket(source, buffer);
}

EStatus CAntUDPSockHandler::dispatchConnReset(const sti::CFullIPAddress& address) {
  return m_registry.dispatchConnReset(address);
}

EStatus CAntUDPSockHandler::registerTimeout(int key, const sti::TimeDiff& interval) {
  sti::CUDPSocket* socket = getSocket();
  if (!socket) return eInvalidSocket;
  return sti::Dispatcher()->RegisterSocketTimeoutEvent(socket, interval, key);
}

EStatus CAntUDPSockHandler::rescheduleTimeout(int key, const sti::TimeDiff& interval) {
  sti::CUDPSocket* socket = getSocket();
  if (!socket) return eInvalidSocket;
  return sti::Dispatcher()->RescheduleSocketTimeoutEvent(socket, key, interval);
}

EStatus CAntUDPSockHandler::cancelTimeout(int key) {
  sti::CUDPSocket* socket = getSocket();
  if (!socket) return eInvalidSocket;
  return sti::Dispatcher()->CancelSocketEvent(socket, key);
}

EStatus CAntUDPSockHandler::notifyReadyToSend() {
  sti::CUDPSocket* socket = getSocket();
  if (!socket) return eInvalidSocket;
  return sti::Dispatcher()->SetWriteMask(socket, true);
}

sti::CFullIPAddress CAntUDPSockHandler::getLocalAddress(bool refresh) {
  sti::CUDPSocket* socket = getSocket();
  if (refresh && socket) AntHelper::getLocalAddress(socket->GetHandle(), m_localAddress);
  return m_localAddress;
}

EStatus CAntUDPSockHandler::notifySocketAttach() {
  sti::CUDPSocket* socket = getSocket();
  if (!socket) return eSuccess;
  AntHelper::getLocalAddress(socket->GetHandle(), m_localAddress);
  // A segmented send of data packets then arrives as one piece instead of
  // being cut into datagrams on the way in, one queue entry and one wake-up
  // each.
  m_coalescing = STI_OS::enableDatagramCoalescing(socket->GetHandle());
  if (m_coalescing) m_runRoom.resize(kRunRoom * kDatagramsPerInput);
  m_runCount = m_runIndex = 0;
  return eSuccess;
}

EStatus CAntUDPSockHandler::HandleOutput() {
  CBatchScope batch(*this);
  return m_registry.notifyReady();
}

EStatus CAntUDPSockHandler::HandleInput() {
  sti::CUDPSocket* socket = getSocket();
  if (!socket) return eSuccess;
  CBatchScope batch(*this);
  int received = 0;
  if (m_coalescing) {
    // Runs read before go first: the socket is read again once they are
    // taken, so the datagrams keep their order.
    if (m_runIndex >= m_runCount) readRuns(socket);
    received = takeFromRuns();
  } else {
    received = readPlain(socket);
  }
  afterInput(socket, received);
  return eSuccess;
}

void CAntUDPSockHandler::DoDeferredWork() {
  sti::CUDPSocket* socket = getSocket();
  if (!socket) return;
  CBatchScope batch(*this);
  afterInput(socket, takeFromRuns());
}

void CAntUDPSockHandler::deliver(TAntPacket* buffer, unsigned long size,
                                 const sti::CFullIPAddress& source) {
  buffer->resize(size);
  LOG_DEBUG << "Got a packet from " << source << " Packet size " << size;
  int type = -1;
  bool retransmission = false;
  peekHeader(buffer, type, retransmission);
  ant::CAntStatistics::instance().datagramReceived(type);
  if (sti::HopTraceOn()) sti::RecordHop(sti::eHopDatagramTaken, traceTag(buffer->getBuffer(), size));
  m_registry.dispatchPacket(source, buffer);
}

int CAntUDPSockHandler::readPlain(sti::CUDPSocket* socket) {
  // Out of buffers: the datagrams wait in the socket for the next pass (the
  // socket itself must stay).
  TAntPacket* buffers[kDatagramsPerInput] = {};
  STI_OS::SDatagram datagrams[kDatagramsPerInput];
  int room = 0;
  for (; room < kDatagramsPerInput; ++room) {
    if (CPacketPool::instance()->Allocate(&buffers[room]) != eSuccess || !buffers[room]) break;
    datagrams[room] = STI_OS::SDatagram{buffers[room]->getBuffer(), kAntPacketSize, 0, 0};
  }
  // One call takes what is waiting, up to the cap: a short batch means the
  // socket is empty, and no further read is made to find that out.
  int received = 0;
  if (room > 0) STI_OS::recvDatagrams(socket->GetHandle(), datagrams, room, received);
  if (received > 0) sti::RecordHop(sti::eHopDatagramRead, received);
  for (int i = 0; i < room; ++i) {
    if (i < received) {
      deliver(buffers[i], datagrams[i].size,
              sti::CFullIPAddress(datagrams[i].address, datagrams[i].port));
    }
    // A holder that keeps the datagram (the receive window) took its own
    // reference.
    CPacketPool::instance()->Free(buffers[i]);
  }
  return received;
}

void CAntUDPSockHandler::readRuns(sti::CUDPSocket* socket) {
  m_runCount = m_runIndex = 0;
  STI_OS::SDatagram pieces[kDatagramsPerInput];
  for (int i = 0; i < kDatagramsPerInput; ++i)
    pieces[i] = STI_OS::SDatagram{&m_runRoom[i * kRunRoom], kRunRoom, 0, 0};
  int received = 0;
  STI_OS::recvDatagrams(socket->GetHandle(), pieces, kDatagramsPerInput, received);
  if (received > 0) sti::RecordHop(sti::eHopDatagramRead, received);
  for (int i = 0; i < received; ++i) {
    const unsigned long offset = i * kRunRoom;
    const unsigned long segment = pieces[i].segment > 0 ? pieces[i].segment : pieces[i].size;
    m_runs[m_runCount++] = SRun{offset, offset + pieces[i].size, segment,
                                sti::CFullIPAddress(pieces[i].address, pieces[i].port)};
  }
}

int CAntUDPSockHandler::takeFromRuns() {
  int taken = 0;
  while (taken < kDatagramsPerInput && m_runIndex < m_runCount) {
    SRun& run = m_runs[m_runIndex];
    if (run.offset >= run.end) {
      ++m_runIndex;
      continue;
    }
    // Out of buffers: the rest waits for the next pass.
    TAntPacket* buffer = nullptr;
    if (CPacketPool::instance()->Allocate(&buffer) != eSuccess || !buffer) break;
    const unsigned long size = std::min(run.segment, run.end - run.offset);
    // A datagram longer than any Ant packet is cut as a plain read cuts it.
    const unsigned long kept = std::min<unsigned long>(size, kAntPacketSize);
    std::memcpy(buffer->getBuffer(), &m_runRoom[run.offset], kept);
    run.offset += size;
    deliver(buffer, kept, run.source);
    CPacketPool::instance()->Free(buffer);
    ++taken;
  }
  while (m_runIndex < m_runCount && m_runs[m_runIndex].offset >= m_runs[m_runIndex].end) ++m_runIndex;
  if (m_runIndex < m_runCount) sti::Dispatcher()->RunOnNextPass(this);
  return taken;
}

void CAntUDPSockHandler::afterInput(sti::CUDPSocket* socket, int received) {
  // What the datagrams made ready (an Ack opening the window) is sent in
  // the same step, not after another wait for writability that would find
  // the window full again.
  if (received > 0) sendReady(socket);
}

void CAntUDPSockHandler::sendReady(sti::CUDPSocket* socket) {
  // A pass with nothing more to send also drops the write interest it
  // would otherwise cost a wait to drop.
  if (m_registry.hasReadySession() && m_registry.notifyReady() == eNoMoreData) {
    sti::Dispatcher()->SetWriteMask(socket, false);
  }
}

void CAntUDPSockHandler::sendReadyNow() {
  sti::CUDPSocket* socket = getSocket();
  if (!socket) return;
  CBatchScope batch(*this);
  sendReady(socket);
}

EStatus CAntUDPSockHandler::HandleTimeoutEvent(const sti::Time&, int key) {
  CBatchScope batch(*this);
  m_registry.handleTimeout(key);
  return eSuccess;
}
