#pragma once

#include <string>

#include "net/IPv4Socket.h"
#include "sti/Address.h"
#include "sti/Status.h"

namespace sti {

// A TCP stream socket: the message-service connection, the tunnel's
// connections, loop-back ends, and the base of the Ant socket. Used by one
// thread at a time.
class CTCPSocket : public CIPv4Socket {
 public:
  typedef CFullHostAddress AddressType;

  CTCPSocket() = default;
  explicit CTCPSocket(int fd);
  ~CTCPSocket() override;

  void Verify() const override {}
  EStatus AttachHandle(int fd) override;
  void DetachHandle() override;
  using CIPv4Socket::AttachHandle;

  // One read: eTryLater when nothing waits on a non-blocking socket,
  // eConnectionWasClosed at the end of the stream.
  EStatus Read(unsigned long max, unsigned char* buffer, unsigned long& count) override;
  // One write; may take fewer bytes than offered.
  EStatus Write(unsigned long length, const unsigned char* data, unsigned long& count) override;
  // The description set by Connect (empty before).
  virtual const char* ToString() const { return m_description.c_str(); }
  virtual bool IsListenSocket() const { return false; }

  // Creates the socket, resolves the host and connects; with `async` the
  // connect does not block and eInProgress says it is under way. A host
  // that does not resolve gives the resolver's status (eNotFound) and no
  // connect is tried. On failure no descriptor is left.
  EStatus Connect(const CFullHostAddress& target, bool async);
  EStatus AttachHandle(const CTCPSocket& other);
  EStatus SetNoDelay();
  EStatus SetKeepalive();

  unsigned int GetPeerAddress() const { return m_peerAddress; }
  unsigned short GetPeerPort() const { return m_peerPort; }

 protected:
  // The first half of Connect: socket, resolution, mode, connect.
  EStatus doConnect(const CFullHostAddress& target, bool async, unsigned int& address);
  void setPeer(unsigned int address, unsigned short port) {
    m_peerAddress = address;
    m_peerPort = port;
  }
  // The text ToString gives, for sockets connected by other means.
  void setDescription(const std::string& text) { m_description = text; }

 private:
  friend class CTCPListenSocket;  // fills in the peer of accepted sockets

  unsigned int m_peerAddress = 0;
  unsigned short m_peerPort = 0;
  std::string m_description;
};

// A listening TCP socket; connect state 2 once listening.
class CTCPListenSocket : public CTCPSocket {
 public:
  CTCPListenSocket() = default;

  bool IsListenSocket() const override { return true; }
  // A listening socket connects nowhere: eInternalError.
  virtual EStatus Connect(unsigned int address, unsigned short port, bool async);
  virtual EStatus Connect(const CIPAddress& address, const CIPPort& port, bool async);
  virtual EStatus Connect(const CFullHostAddress& target, bool async);

  EStatus Listen(unsigned short port, int backlog);
  EStatus Listen(const CFullIPAddress& address, int backlog);
  // Accepts one connection into `socket` (connected, non-blocking, no
  // delay); eTryLater when none waits.
  EStatus Accept(CTCPSocket& socket);

  const CFullIPAddress& GetListenAddress() const { return m_listenAddress; }

 private:
  CFullIPAddress m_listenAddress;
};

}  // namespace sti
