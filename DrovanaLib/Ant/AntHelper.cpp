/*
 * Builds loopback TCP pairs that join a user's socket to the transport, and works out which local
 * address to report to peers. connectLoopbackPair opens a temporary listener, connects the user's
 * socket to it and keeps only the connection whose source matches that socket. endUserStream uses
 * such a pair just to deliver an end of stream.
 */
#include "Ant/AntHelper.h"

#include <vector>

#include "sti/Logger.h"
#include "sti/OS.h"

namespace AntHelper {

namespace {

constexpr unsigned int kLoopback = 0x7F000001u;  // 127.0.0.1
// Connections accepted on the pair's listener before ours is found.
constexpr int kAcceptAttempts = 4;

EStatus acceptUserConnection(int listener, int userSocket, int& accepted) {
  accepted = -1;
  unsigned int userAddress = 0;
  unsigned short userPort = 0;
  EStatus status = STI_OS::getSockAddress(userSocket, userAddress, userPort);
  if (status != eSuccess) return status;
  for (int attempt = 0; attempt < kAcceptAttempts; ++attempt) {
    int fd = -1;
    unsigned int address = 0;
    unsigned short port = 0;
    status = STI_OS::accept(listener, fd, address, port);
    if (status != eSuccess) return status;
    // The user's socket is already connecting, so its own address and port identify it among the
    // accepted connections.
    if (address == userAddress && port == userPort) {
      accepted = fd;
      return eSuccess;
    }
    LOG_WARN << "Refused a foreign connection to a session's loopback pair";
    STI_OS::closeSocket(fd);
  }
  return eAccessDenied;
}

}  // namespace

EStatus connectLoopbackPair(int userSocket, int& accepted) {
  accepted = -1;
  int listener = -1;
  EStatus status = STI_OS::createTcpSocket(listener);
  if (status != eSuccess) return status;
  unsigned int address = 0;
  unsigned short port = 0;
  // Port 0 lets the system pick a free port, which getSockAddress reads back for the connect
  // below.
  status = STI_OS::bind(listener, kLoopback, 0);
  if (status == eSuccess) status = STI_OS::getSockAddress(listener, address, port);
  if (status == eSuccess) status = STI_OS::listen(listener, 1);
  if (status == eSuccess) {
    status = STI_OS::connect(userSocket, kLoopback, port);
    // A non-blocking socket may report the connect as unfinished; the accept that follows
    // completes the pair.
    if (status == eInProgress) status = eSuccess;
  }
  if (status == eSuccess) status = acceptUserConnection(listener, userSocket, accepted);
  // Reached on success and failure alike; an accepted connection outlives its listener.
  STI_OS::closeSocket(listener);
  return status;
}

EStatus endUserStream(int userSocket) {
  int accepted = -1;
  EStatus status = connectLoopbackPair(userSocket, accepted);
  if (status != eSuccess) return status;
  STI_OS::shutdownSocket(accepted, STI_OS::eShutdownBoth);
  return STI_OS::closeSocket(accepted);
}

EStatus getLocalAddress(int socket, sti::CFullIPAddress& address) {
  unsigned int bound = 0;
  unsigned short port = 0;
  EStatus status = STI_OS::getSockAddress(socket, bound, port);
  if (status != eSuccess) return status;
  // Tested before anything is written, so the caller's address stays unchanged for an unbound
  // socket.
  if (port == 0) return eNotFound;
  address.SetPort(port);
  if (bound != 0) {
    address.SetIP(bound);
    return eSuccess;
  }
  std::vector<unsigned int> addresses;
  status = STI_OS::getLocalIPs(addresses);
  if (status != eSuccess) return status;
  if (addresses.empty()) return eNotFound;
  address.SetIP(addresses.front());
  return eSuccess;
}

}  // namespace AntHelper
