#include "Ant/AntUDPSockHandler.h"

#include "Ant/AntHelper.h"
#include "Ant/AntPacketHeader.h"
#include "Ant/AntSessionManager.h"
#include "Ant/AntStatistics.h"
#include "Ant/PacketPool.h"
#include "net/Dispatcher.h"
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
  if (m_registry.getUDPSocketHandler() == this) m_registry.setUDPSocketHandler(nullptr);
}

EStatus CAntUDPSockHandler::sendPacket(const sti::CFullIPAddress& address, TAntPacket* buffer) {
  sti::CUDPSocket* socket = getSocket();
  if (!socket || !buffer) return eInvalidSocket;
  unsigned long size = buffer->getValidSize();
  LOG_DEBUG << "Sending packet to " << address << ", size = " << size;
  unsigned long sent = 0;
  EStatus status =
      socket->SendTo(size, buffer->getBuffer(), address.GetIP(), address.GetPort(), sent);
  if (status == eSuccess) {
    int type = -1;
    bool retransmission = false;
    peekHeader(buffer, type, retransmission);
    ant::CAntStatistics::instance().datagramSent(type, retransmission);
  }
  return status;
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

EStatus CAntUDPSockHandler::HandleOutput() { return m_registry.notifyReady(); }

EStatus CAntUDPSockHandler::HandleInput() {
  sti::CUDPSocket* socket = getSocket();
  if (!socket) return eSuccess;
  for (int i = 0; i < kDatagramsPerInput; ++i) {
    TAntPacket* buffer = nullptr;
    // Out of buffers: the datagrams wait in the socket for the next pass
    // (the socket itself must stay).
    if (CPacketPool::instance()->Allocate(&buffer) != eSuccess || !buffer) return eSuccess;
    unsigned long count = 0;
    unsigned int address = 0;
    unsigned short port = 0;
    EStatus status = socket->RecvFrom(kAntPacketSize, buffer->getBuffer(), count, address, port);
    if (status == eSuccess) {
      buffer->resize(count);
      sti::CFullIPAddress source(address, port);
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
    if (status == eTryLater || status == eTimeout) break;
  }
  return eSuccess;
}

EStatus CAntUDPSockHandler::HandleTimeoutEvent(const sti::Time&, int key) {
  m_registry.handleTimeout(key);
  return eSuccess;
}
