/*
 * Opens a TCP connection either straight to a target or through a SOCKS4, SOCKS5 or HTTP proxy.
 * CProxySocket keeps the proxy settings and on each Connect builds a fresh strategy object from
 * them, which does the connecting and any handshake for that socket. The SOCKS strategies connect
 * to the proxy first, then exchange messages through sendRequest and receiveExactly under one
 * deadline set by startHandshake. The HTTP strategy instead works on a descriptor of its own and
 * hands it to the socket once the tunnel stands. Settings must therefore be in place before
 * Connect.
 */
#include "net/ProxySocket.h"

#include <errno.h>
#include <poll.h>

#include <algorithm>
#include <climits>

#include "sti/Logger.h"
#include "sti/OS.h"

namespace sti {

namespace {

const char* typeName(CProxySocket::ProxyType type) {
  switch (type) {
    case CProxySocket::eDirect: return "direct";
    case CProxySocket::eSocks4: return "SOCKS4";
    case CProxySocket::eSocks5: return "SOCKS5";
    case CProxySocket::eHttpTunnel: return "HTTP tunnel";
    default: return "unsupported";
  }
}

const char* statusText(EStatus status) {
  // A status outside the table gives "?" instead of indexing past its end.
  return status >= 0 && status < kStatusCount ? gStatusStrings[status] : "?";
}

// High byte first, the order the SOCKS messages need: port 1080 (0x0438) becomes 0x04, 0x38.
void appendPort(std::string& bytes, unsigned short port) {
  bytes += static_cast<char>(port >> 8);
  bytes += static_cast<char>(port & 0xFF);
}

void appendAddress(std::string& bytes, unsigned int address) {
  // The shift runs 24, 16, 8, 0, so the most significant byte goes first: 0xC0000201 is sent as
  // 192, 0, 2, 1.
  for (int shift = 24; shift >= 0; shift -= 8) bytes += static_cast<char>((address >> shift) & 0xFF);
}

// SOCKS 5 constants.
const unsigned char kSocks5Version = 0x05;
const unsigned char kMethodNone = 0x00;
const unsigned char kMethodUserPassword = 0x02;
const unsigned char kMethodRefused = 0xFF;
const unsigned char kUserPasswordVersion = 0x01;
const unsigned char kAddressIPv4 = 0x01;
const unsigned char kAddressName = 0x03;
const unsigned char kAddressIPv6 = 0x04;

}  // namespace

// ------------------------------------------------------ IProxySocketConnectImpl

EStatus IProxySocketConnectImpl::Connect(const CFullHostAddress& target) {
  return m_socket.baseConnect(target, false);
}

// Goes to the base close directly: the socket's own Close forwards to its strategy, so calling
// that here would recurse without end.
void IProxySocketConnectImpl::Close() { m_socket.baseClose(); }

EStatus IProxySocketConnectImpl::sendRequest(const std::string& request) {
  unsigned long written = 0;
  const EStatus status = m_socket.Write(
      request.size(), reinterpret_cast<const unsigned char*>(request.data()), written);
  if (status != eSuccess) return status;
  // A write may take fewer bytes than offered. The rest is not sent later; a partly written
  // request counts as a failure.
  return written == request.size() ? eSuccess : eFail;
}

void IProxySocketConnectImpl::startHandshake() {
  // One deadline covers all the reads of a handshake, so a proxy that answers a byte at a time
  // cannot stretch it. The SOCKS strategies set it after baseConnect, so time spent connecting is
  // not counted, and before the first receiveExactly, which depends on it.
  m_deadline = std::chrono::steady_clock::now() +
               std::chrono::milliseconds(m_socket.GetHandshakeTimeout());
}

// Collects exactly the requested bytes over as many reads as it takes and asks for no more, so
// whatever follows the reply stays in the socket. On failure, got still tells how many bytes
// arrived.
EStatus IProxySocketConnectImpl::receiveExactly(unsigned char* buffer, unsigned long length,
                                                unsigned long& got) {
  got = 0;
  while (got < length) {
    // The socket blocks: wait for the bytes here, within the handshake's time.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        m_deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return eTimeout;
    struct pollfd entry = {m_socket.GetHandle(), POLLIN, 0};
    // The cap keeps a long wait from turning negative in the cast to int, which poll would take as
    // waiting forever.
    const int ready = ::poll(&entry, 1, static_cast<int>(std::min<long long>(left.count(), INT_MAX)));
    // A signal only interrupts the wait; the time left is worked out again from the fixed
    // deadline.
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return eFail;
    if (ready == 0) return eTimeout;
    unsigned long count = 0;
    const EStatus status = m_socket.Read(length - got, buffer + got, count);
    if (status != eSuccess) return status;
    got += count;
  }
  return eSuccess;
}

// ---------------------------------------------------------- CSocks4ProxyConnect

EStatus CSocks4ProxyConnect::Connect(const CFullHostAddress& target) {
  // Checked before any connection is made: such a request is never sent.
  if (9 + m_userId.size() > kMaxRequest) return eOutOfBounds;
  EStatus status = m_socket.baseConnect(m_proxy, false);
  if (status != eSuccess) return status;
  startHandshake();

  // Besides the user id the request has nine bytes: version, command, two of port, four of address
  // and the closing zero. A five-character id makes 14, the size compared with kMaxRequest above.
  std::string request;
  request += static_cast<char>(0x04);  // version
  request += static_cast<char>(0x01);  // connect
  appendPort(request, target.GetPort());
  appendAddress(request, target.GetIPAddress().Get());
  request += m_userId;
  request += '\0';
  status = sendRequest(request);
  if (status != eSuccess) {
    Close();
    return status;
  }
  unsigned char reply[8];
  unsigned long got = 0;
  status = receiveExactly(reply, sizeof(reply), got);
  if (status != eSuccess) {
    Close();
    // A reply cut short by the proxy is a short reply, not an end of stream.
    return status == eConnectionWasClosed && got > 0 ? eFail : status;
  }
  // A SOCKS4 reply starts with zero, not with the version number 4, and 0x5A in the second byte
  // means the request was granted.
  if (reply[0] != 0x00 || reply[1] != 0x5A) {
    LOG_WARN << "SOCKS4 proxy refused the connection, reply code " << static_cast<int>(reply[1]);
    Close();
    return eSocketError;
  }
  return eSuccess;
}

// ---------------------------------------------------------- CSocks5ProxyConnect

EStatus CSocks5ProxyConnect::authenticate() {
  // The one-byte lengths hold because Connect refuses a user or password of 256 bytes or more
  // before connecting. User "ab" with password "xyz" gives 1, 2, "ab", 3, "xyz".
  std::string message;
  message += static_cast<char>(kUserPasswordVersion);
  message += static_cast<char>(m_user.size());
  message += m_user;
  message += static_cast<char>(m_password.size());
  message += m_password;
  EStatus status = sendRequest(message);
  if (status != eSuccess) return status;
  unsigned char reply[2];
  unsigned long got = 0;
  status = receiveExactly(reply, sizeof(reply), got);
  if (status != eSuccess) return status;
  if (reply[1] != 0x00) {
    LOG_WARN << "SOCKS5 proxy rejected the credentials";
    Close();
    return eAuthFailed;
  }
  return eSuccess;
}

EStatus CSocks5ProxyConnect::readConnectReply() {
  // Version, reply code, reserved, address type; then the bound address,
  // whose length the type gives, and the port. Read exactly that much so
  // that the first payload byte stays for the owner.
  unsigned char head[4];
  unsigned long got = 0;
  EStatus status = receiveExactly(head, sizeof(head), got);
  if (status != eSuccess) return status;
  // Any nonzero code ends in eAuthFailed, whatever the proxy's reason; the code itself goes only
  // to the log.
  if (head[1] != 0x00) {
    LOG_WARN << "SOCKS5 proxy refused the connection, reply code " << static_cast<int>(head[1]);
    Close();
    return eAuthFailed;
  }
  unsigned long rest = 0;
  switch (head[3]) {
    case kAddressIPv4:
      rest = 4 + 2;
      break;
    case kAddressIPv6:
      rest = 16 + 2;
      break;
    case kAddressName: {
      unsigned char length = 0;
      status = receiveExactly(&length, 1, got);
      if (status != eSuccess) return status;
      // A name brings its own length byte: 11 means 13 more bytes, the name and the two of the
      // port.
      rest = length + 2;
      break;
    }
    default:
      LOG_WARN << "SOCKS5 reply with unknown address type " << static_cast<int>(head[3]);
      Close();
      return eInvalidMessage;
  }
  // Sized for the longest case, a 255-byte name plus the port. The bytes are read only to clear
  // them from the stream and are then dropped.
  unsigned char bound[255 + 2];
  return receiveExactly(bound, rest, got);
}

EStatus CSocks5ProxyConnect::Connect(const CFullHostAddress& target) {
  // Each length travels in one byte.
  if (m_user.size() >= 256 || m_password.size() >= 256) return eInvalidParam;
  EStatus status = m_socket.baseConnect(m_proxy, false);
  if (status != eSuccess) return status;
  startHandshake();

  // Version, number of methods, then the methods themselves; the 2 must be kept equal to the
  // number of entries after it.
  const unsigned char greeting[] = {kSocks5Version, 2, kMethodNone, kMethodUserPassword};
  status = sendRequest(std::string(reinterpret_cast<const char*>(greeting), sizeof(greeting)));
  if (status != eSuccess) return status;
  unsigned char choice[2];
  unsigned long got = 0;
  status = receiveExactly(choice, sizeof(choice), got);
  if (status != eSuccess) return status;
  if (choice[0] != kSocks5Version || choice[1] == kMethodRefused) {
    LOG_WARN << "SOCKS5 proxy accepts none of the offered methods";
    Close();
    return eAuthFailed;
  }
  // The proxy's choice decides whether the credentials are sent at all; with kMethodNone the
  // connect request follows directly.
  if (choice[1] == kMethodUserPassword) {
    status = authenticate();
    if (status != eSuccess) return status;
  } else if (choice[1] != kMethodNone) {
    // A method that was never offered cannot be followed.
    LOG_WARN << "SOCKS5 proxy chose a method that was not offered: "
             << static_cast<int>(choice[1]);
    Close();
    return eAuthFailed;
  }

  std::string request;
  request += static_cast<char>(kSocks5Version);
  request += static_cast<char>(0x01);  // connect
  request += static_cast<char>(0x00);  // reserved
  request += static_cast<char>(kAddressIPv4);
  // The target goes out as a numeric IPv4 address, so its host name is not passed to the proxy.
  appendAddress(request, target.GetIPAddress().Get());
  appendPort(request, target.GetPort());
  status = sendRequest(request);
  if (status != eSuccess) return status;
  return readConnectReply();
}

// ----------------------------------------------------------- CHttp11ProxyClient

EStatus CHttp11ProxyClient::Connect(const CFullHostAddress& target) {
  // The descriptor belongs to this function until AttachHandle, so a failed tunnel has to close it
  // here; the socket has not seen it yet.
  int fd = -1;
  EStatus status = STI_OS::createTcpSocket(fd);
  if (status != eSuccess) return status;
  status = m_htc.connect(fd, m_proxy, target, m_tunnelHost, m_user, m_password);
  if (status != eSuccess) {
    STI_OS::closeSocket(fd);
    return status;
  }
  m_socket.AttachHandle(fd);
  // Set by hand, because this path does not go through baseConnect.
  m_socket.SetConnectState(eConnected);
  return eSuccess;
}

// ----------------------------------------------------------------- CProxySocket

CProxySocket::~CProxySocket() { m_strategy.reset(); }

// Only stores the settings. A connection already made keeps its strategy; the new values take
// effect when the next Connect calls SetupProxy.
EStatus CProxySocket::SetProxy(ProxyType type, const CFullHostAddress& proxy,
                               const std::string& tunnelHost, const std::string& user,
                               const std::string& password) {
  m_type = type;
  m_proxyAddress = proxy;
  m_tunnelHost = tunnelHost;
  m_user = user;
  m_password = password;
  return eSuccess;
}

EStatus CProxySocket::SetupProxy() {
  // Dropped first, so that every failing return below leaves no strategy behind and Close then
  // falls back to the plain TCP close.
  m_strategy.reset();
  const EStatus status = RemoveFilters();
  if (status != eSuccess) return status;
  switch (m_type) {
    case eDirect:
      m_strategy.reset(new IProxySocketConnectImpl(*this));
      break;
    case eSocks4:
      m_strategy.reset(new CSocks4ProxyConnect(*this, m_proxyAddress, m_user));
      break;
    case eNotSupported:
      return eNotImplemented;
    case eSocks5:
      m_strategy.reset(new CSocks5ProxyConnect(*this, m_proxyAddress, m_user, m_password));
      break;
    case eHttpTunnel:
      m_strategy.reset(
          new CHttp11ProxyClient(*this, m_proxyAddress, m_tunnelHost, m_user, m_password));
      break;
    default:
      return eInternalError;
  }
  return eSuccess;
}

EStatus CProxySocket::Connect(const CFullHostAddress& target, bool) {
  EStatus status = SetupProxy();
  if (status != eSuccess) return status;
  if (m_type == eDirect) {
    LOG_DEBUG << "connecting to " << target.GetHost() << ":" << target.GetPort();
  } else {
    LOG_DEBUG << "connecting to " << target.GetHost() << ":" << target.GetPort() << " through "
              << typeName(m_type) << " proxy " << m_proxyAddress.GetHost() << ":"
              << m_proxyAddress.GetPort();
  }
  // SetupProxy returns eSuccess only after creating a strategy, so the pointer is set here.
  status = m_strategy->Connect(target);
  if (status != eSuccess) {
    LOG_WARN << typeName(m_type) << " connection to " << target.GetHost() << ":"
             << target.GetPort() << " failed: " << statusText(status);
  }
  return status;
}

void CProxySocket::Close() {
  if (m_strategy) {
    m_strategy->Close();
    return;
  }
  CTCPSocket::Close();
}

}  // namespace sti
