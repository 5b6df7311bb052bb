#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <boost/noncopyable.hpp>

#include "net/FilteredSocket.h"
#include "net/Htc.h"
#include "net/TCPSocket.h"
#include "sti/Address.h"
#include "sti/Status.h"

namespace sti {

class CProxySocket;

// How one connection of a proxy socket is made. The base class connects
// straight to the target. Lives from the socket's Connect to its next set-up
// or its destruction, on the socket's thread.
class IProxySocketConnectImpl : private boost::noncopyable {
 public:
  explicit IProxySocketConnectImpl(CProxySocket& socket) : m_socket(socket) {}
  virtual ~IProxySocketConnectImpl() = default;

  virtual EStatus Connect(const CFullHostAddress& target);
  virtual void Close();

 protected:
  // One write of the whole request; a write that takes less is a failure.
  EStatus sendRequest(const std::string& request);
  // Starts the clock of the proxy's handshake (the socket's handshake time).
  void startHandshake();
  // Reads until `length` bytes came (replies may arrive in pieces); `got`
  // tells how many did when it fails. 9 when the handshake's time is up.
  EStatus receiveExactly(unsigned char* buffer, unsigned long length, unsigned long& got);

  CProxySocket& m_socket;
  // A proxy that stops answering must not hold the caller's thread forever.
  std::chrono::steady_clock::time_point m_deadline = std::chrono::steady_clock::time_point::max();
};

// SOCKS 4: the target as IPv4 address and port, and a user id.
class CSocks4ProxyConnect : public IProxySocketConnectImpl {
 public:
  // The longest request, and so the longest user id (9 bytes besides it).
  static constexpr unsigned long kMaxRequest = 1000;

  CSocks4ProxyConnect(CProxySocket& socket, const CFullHostAddress& proxy,
                      const std::string& userId)
      : IProxySocketConnectImpl(socket), m_proxy(proxy), m_userId(userId) {}
  EStatus Connect(const CFullHostAddress& target) override;

 private:
  const CFullHostAddress& m_proxy;
  std::string m_userId;
};

// SOCKS 5 with no authentication or user name and password.
class CSocks5ProxyConnect : public IProxySocketConnectImpl {
 public:
  CSocks5ProxyConnect(CProxySocket& socket, const CFullHostAddress& proxy, const std::string& user,
                      const std::string& password)
      : IProxySocketConnectImpl(socket), m_proxy(proxy), m_user(user), m_password(password) {}
  EStatus Connect(const CFullHostAddress& target) override;

 private:
  EStatus authenticate();
  EStatus readConnectReply();

  const CFullHostAddress& m_proxy;
  std::string m_user;
  std::string m_password;
};

// Through the HTTP tunnel of the message service: the tunnel client relays
// the target's stream to a loop-back connection that the socket then holds.
class CHttp11ProxyClient : public IProxySocketConnectImpl {
 public:
  CHttp11ProxyClient(CProxySocket& socket, const CFullHostAddress& proxy,
                     const std::string& tunnelHost, const std::string& user,
                     const std::string& password)
      : IProxySocketConnectImpl(socket),
        m_proxy(proxy),
        m_user(user),
        m_password(password),
        m_tunnelHost(tunnelHost) {}
  EStatus Connect(const CFullHostAddress& target) override;

 private:
  const CFullHostAddress& m_proxy;
  std::string m_user;
  std::string m_password;
  std::string m_tunnelHost;
  CHtc m_htc;
};

// A TCP socket that reaches its target directly or through a SOCKS 4 or
// SOCKS 5 proxy or the HTTP tunnel. The handshake runs on a blocking
// socket before the first byte of payload; afterwards the socket is used
// like any other. Configured, connected once and deleted by its owner (the
// message-service thread); a new attempt uses a new object.
class CProxySocket : public CFilteredSocket<CTCPSocket> {
 public:
  enum ProxyType : int {
    eDirect = 0,
    eSocks4 = 1,
    eNotSupported = 2,
    eSocks5 = 3,
    eHttpTunnel = 4,
  };

  CProxySocket() = default;
  // The strategy goes first: for the tunnel that stops its thread.
  ~CProxySocket() override;

  // Stored for the next Connect. The user and password never reach a log.
  EStatus SetProxy(ProxyType type, const CFullHostAddress& proxy, const std::string& tunnelHost,
                   const std::string& user, const std::string& password);
  // Sets up the strategy for the type and connects through it (blocking;
  // the flag is not used). 15 for type 2, 2 for an unknown type, else the
  // strategy's status.
  virtual EStatus Connect(const CFullHostAddress& target, bool async);
  void Close() override;

  EStatus SetupProxy();

  // The plain TCP operations the strategies build on.
  EStatus baseConnect(const CFullHostAddress& target, bool async) {
    return CTCPSocket::Connect(target, async);
  }
  void baseClose() { CTCPSocket::Close(); }

  // How long a proxy's handshake may take once the proxy accepted the
  // connection; Connect then gives up with 9 ("Timeout").
  static constexpr unsigned int kDefaultHandshakeTimeoutMs = 20000;
  void SetHandshakeTimeout(unsigned int milliseconds) { m_handshakeTimeoutMs = milliseconds; }
  unsigned int GetHandshakeTimeout() const { return m_handshakeTimeoutMs; }

  ProxyType GetProxyType() const { return m_type; }
  const CFullHostAddress& GetProxyAddress() const { return m_proxyAddress; }
  const std::string& GetTunnelHost() const { return m_tunnelHost; }

 private:
  std::unique_ptr<IProxySocketConnectImpl> m_strategy;
  ProxyType m_type = eDirect;
  unsigned int m_handshakeTimeoutMs = kDefaultHandshakeTimeoutMs;
  CFullHostAddress m_proxyAddress;
  std::string m_user;
  std::string m_password;
  std::string m_tunnelHost;
};

}  // namespace sti
