#include "Ant/AntUDPSockHandler.h"

#include <cstring>

#include "Ant/AntHelper.h"
#include "Ant/AntPacketHeader.h"
#include "Ant/AntSessionManager.h"
#include "Ant/AntStatistics.h"
#include "Ant/PacketPool.h"
#include "net/Dispatcher.h"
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

}  // namespace

CAntUDPSockHandler::CAntUDPSockHandler(CAntSessionManager& registry) : m_registry(registry) {}

CAntUDPSockHandler::~CAntUDPSockHandler() {
  for (SQueued& queued : m_batch) CPacketPool::instance()->Free(queued.buffer);
  m_batch.clear();
  if (m_registry.getUDPSocketHandler() == this) m_registry.setUDPSocketHandler(nullptr);
}

void CAntUDPSockHandler::countSent(const TAntPacket* buffer) {
  int type = -1;
  bool retransmission = false;
  peekHeader(buffer, type, retransmission);
  ant::CAntStatistics::instance().datagramSent(type, retransmission);
}

EStatus CAntUDPSockHandler::sendPacket(const sti::CFullIPAddress& address, TAntPacket* buffer) {
  sti::CUDPSocket* socket = getSocket();
  if (!socket || !buffer) return eInvalidSocket;
  // What was collected before leaves first.
  flushBatch();
  unsigned long size = buffer->getValidSize();
  LOG_DEBUG << "Sending packet to " << address << ", size = " << size;
  unsigned long sent = 0;
  EStatus status =
      socket->SendTo(size, buffer->getBuffer(), address.GetIP(), address.GetPort(), sent);
  if (status == eSuccess) countSent(buffer);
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
    m_registry.flushUserWrites(true);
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
  if (socket) STI_OS::sendDatagrams(socket->GetHandle(), datagrams, count, sent);
  for (int k = 0; k < count; ++k) {
    if (sent[k]) countSent(m_batch[order[k]].buffer);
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
  if (socket) AntHelper::getLocalAddress(socket->GetHandle(), m_localAddress);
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
  for (int i = 0; i < room; ++i) {
    TAntPacket* buffer = buffers[i];
    if (i < received) {
      unsigned long count = datagrams[i].size;
      buffer->resize(count);
      sti::CFullIPAddress source(datagrams[i].address, datagrams[i].port);
      LOG_DEBUG << "Got a packet from " << source << " Packet size " << count;
      int type = -1;
      bool retransmission = false;
      peekHeader(buffer, type, retransmission);
      ant::CAntStatistics::instance().datagramReceived(type);
      m_registry.dispatchPacket(source, buffer);
    }
    // A holder that keeps the datagram (the receive window) took its own
    // reference.
    CPacketPool::instance()->Free(buffer);
  }
  // What the datagrams made ready (an Ack opening the window) is sent in
  // the same step, not after another wait for writability that would find
  // the window full again; a pass with nothing more to send also drops
  // the write interest it would otherwise cost a wait to drop.
  if (received > 0 && m_registry.hasReadySession() && m_registry.notifyReady() == eNoMoreData) {
    sti::Dispatcher()->SetWriteMask(socket, false);
  }
  return eSuccess;
}

EStatus CAntUDPSockHandler::HandleTimeoutEvent(const sti::Time&, int key) {
  CBatchScope batch(*this);
  m_registry.handleTimeout(key);
  return eSuccess;
}
