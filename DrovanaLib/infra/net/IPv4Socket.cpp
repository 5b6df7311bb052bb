/*
 * Holds one IPv4 descriptor and its non-blocking flag, and leaves the system calls to STI_OS. The
 * value -1 means no descriptor; closing and detaching both return to it, so the destructor does
 * not close a number that the system may have given out again.
 */
#include "net/IPv4Socket.h"

#include "sti/OS.h"

namespace sti {

CIPv4Socket::~CIPv4Socket() {
  if (m_fd != -1) STI_OS::closeSocket(m_fd);
  m_fd = -1;
}

bool CIPv4Socket::SetNonblocking() {
  if (STI_OS::setSockOptNonblocking(m_fd, true) != eSuccess) return false;
  // Set only after the system call succeeded, so a failure leaves the flag as it was.
  m_nonBlocking = true;
  return true;
}

void CIPv4Socket::Close() {
  if (m_fd != -1) STI_OS::closeSocket(m_fd);
  m_fd = -1;
  SetConnectState(eIdle);
}

EStatus CIPv4Socket::GetStatus() const { return STI_OS::getSockError(m_fd); }

EStatus CIPv4Socket::AttachHandle(int fd) {
  m_fd = fd;
  return eSuccess;
}

void CIPv4Socket::DetachHandle() {
  m_fd = -1;
  m_nonBlocking = false;
  SetConnectState(eIdle);
}

EStatus CIPv4Socket::AttachHandle(const CIPv4Socket& other) {
  EStatus st = AttachHandle(other.GetHandle());
  m_nonBlocking = other.m_nonBlocking;
  SetConnectState(other.GetConnectState());
  return st;
}

EStatus CIPv4Socket::getSockAddr(CFullIPAddress& address) const {
  unsigned int ip = 0;
  unsigned short port = 0;
  EStatus st = STI_OS::getSockAddress(m_fd, ip, port);
  if (st != eSuccess) return st;
  address.Set(ip, port);
  return eSuccess;
}

}  // namespace sti
