/*
 * Connects a socket through the Ant transport and leaves the byte transfer to the TCP base class.
 * The address form of Connect unpacks its parts for the five-value form, which creates the
 * descriptor, attaches it and starts the connect, while the plain TCP forms refuse. Read and Write
 * note each successful, non-empty transfer in the hop trace.
 */
#include "AntSocket/AntSocket.h"

#include <cstdio>

#include "main/SVService.h"
#include "sti/HopTrace.h"
#include "sti/Logger.h"
#include "sti/OS.h"

EStatus CAntSocket::Connect(const CAntAddress& address, bool async) {
  return Connect(address.GetHS().GetIP(), address.GetHS().GetPort(), address.GetPeer(),
                 address.GetToken(), async);
}

EStatus CAntSocket::Connect(unsigned int hsIP, unsigned short hsPort, unsigned int peerID,
                            unsigned long long token, bool async) {
  // The token is the connection's secret: the log shows only its last
  // digits, enough to tell connections apart.
  char tokenTail[24];
  // A token of 0xABCD0012 is logged as "...0012": the mask keeps 16 bits and the zero padding
  // keeps four digits.
  std::snprintf(tokenTail, sizeof tokenTail, "...%04llx", token & 0xFFFFull);
  LOG_DEBUG << "Connecting to peer " << peerID << "; token = " << tokenTail;
  int fd = ant_socket();
  if (fd == -1) return eTooManySockets;
  // Attached before the connect, so the failure branch has to detach it before closing it.
  AttachHandle(fd);
  int result = async ? ant_async_connect(fd, hsIP, hsPort, peerID, token)
                     : ant_connect(fd, hsIP, hsPort, peerID, token);
  EStatus status = async ? eInProgress : eSuccess;
  if (result < 0) {
    // Nothing to close later: the socket no longer holds the descriptor.
    DetachHandle();
    STI_OS::closeSocket(fd);
    status = eSocketError;
  }
  char text[96];
  std::snprintf(text, sizeof text, "[fd= %d, hs= %s:%d, peer id= %d", fd,
                STI_OS::getDottedIP(hsIP).c_str(), hsPort, static_cast<int>(peerID));
  setDescription(text);
  return status;
}

EStatus CAntSocket::Connect(unsigned int, unsigned short, bool) { return eInternalError; }

EStatus CAntSocket::Connect(const sti::CIPAddress&, const sti::CIPPort&, bool) {
  return eInternalError;
}

EStatus CAntSocket::SetPriority(int priority) {
  return ant_set_priority(GetHandle(), priority) < 0 ? eCommunicationError : eSuccess;
}

EStatus CAntSocket::Read(unsigned long max, unsigned char* buffer, unsigned long& count) {
  EStatus status = sti::CTCPSocket::Read(max, buffer, count);
  if (status == eSuccess && count > 0) sti::RecordHop(sti::eHopSocketRead, count);
  return status;
}

EStatus CAntSocket::Write(unsigned long length, const unsigned char* data, unsigned long& count) {
  // Taken before the write, so the hop carries the time of the call and not of its return.
  const unsigned long long called = sti::HopTime();
  EStatus status = sti::CTCPSocket::Write(length, data, count);
  if (status == eSuccess && count > 0) sti::RecordHopAt(sti::eHopSocketWrite, called, count);
  return status;
}
