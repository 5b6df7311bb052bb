/*
 * Sends and receives datagrams over the STI_OS calls and remembers one peer. Listen binds a new
 * descriptor, while Connect creates one if needed and can fix the peer, after which Write works;
 * SendTo names its destination on each call and needs no fixed peer. Read goes through RecvFrom,
 * which makes the sender of the last datagram the peer.
 */
#include "net/UDPSocket.h"

#include "sti/OS.h"

namespace sti {

bool CUDPSocket::SetNonblocking() {
  STI_OS::setSockOptNonblocking(GetHandle(), true);
  m_nonBlocking = true;
  return true;
}

// Forgets the descriptor without closing it, so whoever took the handle over has to close it.
void CUDPSocket::DetachHandle() {
  setDescriptor(-1);
  SetConnectState(eIdle);
}

EStatus CUDPSocket::Read(unsigned long max, unsigned char* buffer, unsigned long& count) {
  unsigned int address = 0;
  unsigned short port = 0;
  return RecvFrom(max, buffer, count, address, port);
}

EStatus CUDPSocket::RecvFrom(unsigned long max, unsigned char* buffer, unsigned long& count, unsigned int& address,
                             unsigned short& port) {
  count = 0;
  EStatus st = STI_OS::recvFrom(GetHandle(), buffer, max, count, address, port);
  // Only a datagram that arrived changes the peer; after a failed read the last sender stands.
  if (st == eSuccess) m_peer.Set(address, port);
  return st;
}

EStatus CUDPSocket::Write(unsigned long length, const unsigned char* data, unsigned long& count) {
  count = 0;
  if (GetConnectState() != eConnected) return eSocketNotConnected;
  return STI_OS::write(GetHandle(), data, length, count);
}

EStatus CUDPSocket::SendTo(unsigned long length, const unsigned char* data, unsigned int address,
                           unsigned short port, unsigned long& sent) {
  sent = 0;
  EStatus st = STI_OS::sendTo(GetHandle(), data, length, address, port);
  if (st == eSuccess) sent = length;
  return st;
}

EStatus CUDPSocket::Connect(unsigned int address, unsigned short port, bool) {
  if (GetConnectState() == eConnected) return eAlreadyConnected;
  if (GetHandle() == -1) {
    int fd = -1;
    EStatus st = STI_OS::createUdpSocket(fd);
    if (st != eSuccess) return st;
    setDescriptor(fd);
  }
  // The connect state is left alone here: Write still refuses, SendTo can be used, and a later
  // Connect with a full address reuses this descriptor.
  if (address == 0 || port == 0) return eSuccess;
  EStatus st = STI_OS::connect(GetHandle(), address, port);
  // This also closes a descriptor that an earlier Connect or Listen had made.
  if (st != eSuccess) {
    STI_OS::closeSocket(GetHandle());
    setDescriptor(-1);
    return st;
  }
  m_peer.Set(address, port);
  SetConnectState(eConnected);
  return eSuccess;
}

EStatus CUDPSocket::Listen(unsigned short port) { return Listen(port, 0u); }

EStatus CUDPSocket::Listen(const CFullIPAddress& address) { return Listen(address.GetPort(), address.GetIP()); }

EStatus CUDPSocket::Listen(unsigned short port, unsigned int address) {
  // The old descriptor is closed before the bind, as it may hold the very port asked for. The new
  // one is stored only once bound, so a failure leaves -1.
  if (GetHandle() != -1) {
    STI_OS::closeSocket(GetHandle());
    setDescriptor(-1);
  }
  int fd = -1;
  EStatus st = STI_OS::createUdpSocket(fd);
  if (st != eSuccess) return st;
  st = STI_OS::bind(fd, address, port);
  if (st != eSuccess) {
    STI_OS::closeSocket(fd);
    return st;
  }
  setDescriptor(fd);
  m_listening = true;
  return eSuccess;
}

bool CUDPSocket::SetReuse() {
  STI_OS::setSockOptReuse(GetHandle(), true);
  return true;
}

}  // namespace sti
