#pragma once

#include "net/IPv4Socket.h"
#include "sti/Address.h"
#include "sti/Status.h"

namespace sti {

// A UDP socket: bound by Listen, or created (and possibly given a fixed
// peer) by Connect. Its pending socket errors are never reported to the
// loop, so an ICMP error from one peer does not end the socket. Used by
// the thread whose loop serves it.
class CUDPSocket : public CIPv4Socket {
 public:
  CUDPSocket() = default;

  bool SetNonblocking() override;
  bool IsNonBlocking() const override { return m_nonBlocking; }
  // Does nothing: the descriptor is closed when the object is destroyed.
  void Close() override {}
  EStatus GetStatus() const override { return eSuccess; }
  void DetachHandle() override;

  // One datagram (also for max 0); its sender becomes the peer.
  EStatus Read(unsigned long max, unsigned char* buffer, unsigned long& count) override;
  // Only on a connected socket; else eSocketNotConnected.
  EStatus Write(unsigned long length, const unsigned char* data, unsigned long& count) override;
  virtual bool IsListenSocket() const { return m_listening; }

  // eAlreadyConnected when connected; an address or port of 0 only creates
  // the descriptor.
  EStatus Connect(unsigned int address, unsigned short port, bool async);
  EStatus Listen(unsigned short port);
  EStatus Listen(const CFullIPAddress& address);
  // Binds to address and port (0: the system picks); a failed bind closes
  // the descriptor.
  EStatus Listen(unsigned short port, unsigned int address);
  bool SetReuse();
  EStatus RecvFrom(unsigned long max, unsigned char* buffer, unsigned long& count, unsigned int& address,
                   unsigned short& port);
  // eMoreData when the system took only part of the datagram.
  EStatus SendTo(unsigned long length, const unsigned char* data, unsigned int address, unsigned short port,
                 unsigned long& sent);
  CFullIPAddress GetPeerAddr() const { return m_peer; }

 private:
  CFullIPAddress m_peer;
  bool m_nonBlocking = false;
  bool m_listening = false;
};

}  // namespace sti
