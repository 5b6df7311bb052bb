/*
 * Opens, accepts and uses TCP connections over the STI_OS calls while keeping descriptor, peer and
 * connect state in step. Connect lets doConnect create the descriptor, resolve the host and start
 * the connect, then records the peer and the text that ToString gives. On the server side Listen
 * prepares the descriptor and Accept fills in a socket supplied by the caller, so Listen has to
 * succeed first.
 */
#include "net/TCPSocket.h"

#include <cstdio>

#include "sti/Logger.h"
#include "sti/OS.h"

namespace sti {

CTCPSocket::CTCPSocket(int fd) { CTCPSocket::AttachHandle(fd); }

CTCPSocket::~CTCPSocket() {
  m_peerAddress = 0xDEADBEEF;
  m_peerPort = 0xDEAD;
}

EStatus CTCPSocket::AttachHandle(int fd) {
  CIPv4Socket::AttachHandle(fd);
  return STI_OS::getPeerAddress(fd, m_peerAddress, m_peerPort);
}

void CTCPSocket::DetachHandle() {
  CIPv4Socket::DetachHandle();
  m_peerAddress = 0;
  m_peerPort = 0xFFFF;
}

// The peer is asked of the system through the other socket's descriptor, not copied from its
// members.
EStatus CTCPSocket::AttachHandle(const CTCPSocket& other) {
  CIPv4Socket::AttachHandle(static_cast<const CIPv4Socket&>(other));
  return STI_OS::getPeerAddress(other.GetHandle(), m_peerAddress, m_peerPort);
}

EStatus CTCPSocket::Read(unsigned long max, unsigned char* buffer, unsigned long& count) {
  count = 0;
  // A TCP read of 0 bytes returns 0, which is also how the end of the stream looks, so an empty
  // request is answered here.
  if (max == 0) return eSuccess;
  return STI_OS::read(GetHandle(), buffer, max, count);
}

EStatus CTCPSocket::Write(unsigned long length, const unsigned char* data, unsigned long& count) {
  count = 0;
  if (length == 0) return eSuccess;
  return STI_OS::write(GetHandle(), data, length, count);
}

EStatus CTCPSocket::SetNoDelay() { return STI_OS::setSockOptTcpNoDelay(GetHandle(), true); }

EStatus CTCPSocket::SetKeepalive() { return STI_OS::setSockOptKeepalive(GetHandle(), true); }

// The host is resolved within the call even with async, which covers the connect alone. address is
// written only when the connect succeeded or is under way.
EStatus CTCPSocket::doConnect(const CFullHostAddress& target, bool async, unsigned int& address) {
  if (GetHandle() != -1) Close();
  int fd = -1;
  EStatus st = STI_OS::createTcpSocket(fd);
  if (st != eSuccess) return st;
  setDescriptor(fd);
  // A name that does not resolve must not turn into a connect to the
  // invalid address.
  CIPAddress resolved;
  st = resolved.Set(target.GetHost().c_str());
  if (st == eSuccess && !resolved.IsValid()) st = eNotFound;
  // The mode has to change before the connect, since it decides whether connect waits or comes
  // back with eInProgress.
  if (st == eSuccess && async) st = STI_OS::setSockOptNonblocking(fd, true);
  if (st == eSuccess && async) setNonBlockingFlag(true);
  if (st == eSuccess) st = STI_OS::connect(fd, resolved.Get(), target.GetPort());
  // eInProgress is no failure. Any other status takes back the descriptor and the non-blocking
  // flag stored above, and the caller's address keeps its value.
  if (st != eSuccess && st != eInProgress) {
    STI_OS::closeSocket(fd);
    setDescriptor(-1);
    setNonBlockingFlag(false);
    return st;
  }
  address = resolved.Get();
  SetConnectState(st == eSuccess ? eConnected : eConnecting);
  return st;
}

EStatus CTCPSocket::Connect(const CFullHostAddress& target, bool async) {
  unsigned int address = 0;
  EStatus st = doConnect(target, async, address);
  if (st != eSuccess && st != eInProgress) return st;
  // Taken from the resolved target, because the system has no peer to report while a connect is
  // still under way.
  setPeer(address, target.GetPort());
  char text[128];
  std::snprintf(text, sizeof text, "[fd = %d, peerAddress= %s, peerPort= %d", GetHandle(),
                STI_OS::getDottedIP(address).c_str(), static_cast<int>(target.GetPort()));
  m_description = text;
  if (st == eInProgress) {
    LOG_DEBUG << "Connect in progress";
  } else {
    SetConnectState(eConnected);
    LOG_DEBUG << "Connect socket succeeded:" << m_description;
  }
  return st;
}

// --- listening socket -------------------------------------------------------------

EStatus CTCPListenSocket::Connect(unsigned int, unsigned short, bool) { return eInternalError; }
EStatus CTCPListenSocket::Connect(const CIPAddress&, const CIPPort&, bool) { return eInternalError; }
EStatus CTCPListenSocket::Connect(const CFullHostAddress&, bool) { return eInternalError; }

EStatus CTCPListenSocket::Listen(unsigned short port, int backlog) {
  return Listen(CFullIPAddress(0u, port), backlog);
}

EStatus CTCPListenSocket::Listen(const CFullIPAddress& address, int backlog) {
  int fd = -1;
  EStatus st = STI_OS::createTcpSocket(fd);
  if (st != eSuccess) return st;
  setDescriptor(fd);
  m_listenAddress = address;
  // Has to come before bind, which is the call that looks at it: a restarted listener can then
  // take a port whose old connections are still in TIME_WAIT.
  if ((st = STI_OS::setSockOptReuse(fd, true)) != eSuccess) return st;
  if ((st = STI_OS::setSockOptNonblocking(fd, true)) != eSuccess) return st;
  setNonBlockingFlag(true);
  if ((st = STI_OS::bind(fd, address.GetIP(), address.GetPort())) != eSuccess) return st;
  if ((st = STI_OS::listen(fd, backlog)) != eSuccess) return st;
  SetConnectState(eConnected);
  return eSuccess;
}

EStatus CTCPListenSocket::Accept(CTCPSocket& socket) {
  int fd = -1;
  unsigned int address = 0;
  unsigned short port = 0;
  EStatus st = STI_OS::accept(GetHandle(), fd, address, port);
  if (st != eSuccess) return st;
  socket.AttachHandle(fd);
  socket.SetConnectState(eConnected);
  // Comes after AttachHandle, whose own peer lookup can fail if the client has already gone: the
  // address that accept gave is the one that stays.
  socket.setPeer(address, port);
  // Linux does not pass a listener's non-blocking mode on to the sockets it accepts.
  socket.SetNonblocking();
  socket.SetNoDelay();
  return eSuccess;
}

}  // namespace sti
