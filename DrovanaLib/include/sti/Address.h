#pragma once

// Value types for network endpoints: an IPv4 address, a port, their pair, a
// host given by name with a port, and a parsed URL. Numbers are kept in host
// byte order and turned into network order only at the edge; inside messages
// they travel little-endian through the member-list encoding. Plain values:
// no locks, used by one thread at a time.

#include <ostream>
#include <string>

#include "sti/MemberList.h"
#include "sti/Status.h"

namespace sti {

// An IPv4 address; 1.2.3.4 has 1 in its most significant byte.
// 255.255.255.255 marks an invalid address (what a failed lookup leaves).
class CIPAddress {
 public:
  static const unsigned int kInvalid = 0xFFFFFFFFu;

  CIPAddress() : m_address(0) {}
  CIPAddress(unsigned int address) : m_address(address) {}
  // Keeps literals such as 0 from being taken for a text.
  CIPAddress(int address) : m_address(static_cast<unsigned int>(address)) {}
  CIPAddress(unsigned char a, unsigned char b, unsigned char c, unsigned char d)
      : m_address(pack(a, b, c, d)) {}
  // Resolves the text; the status is lost (an invalid address remains).
  explicit CIPAddress(const char* text) : m_address(0) { Set(text); }

  void Set(unsigned int address) { m_address = address; }
  void Set(int address) { m_address = static_cast<unsigned int>(address); }
  void Set(unsigned char a, unsigned char b, unsigned char c, unsigned char d) {
    m_address = pack(a, b, c, d);
  }
  void Set(const CIPAddress& other) { m_address = other.m_address; }
  // Dotted text or a host name. 0, or eNotFound / eTryLater /
  // eInternalError with the address left invalid. The addresses found are
  // printed ("IP addresses: ...") the first time for the text, and again
  // only once they changed or the text failed to resolve in between.
  EStatus Set(const char* text);

  CIPAddress& operator=(unsigned int address) {
    m_address = address;
    return *this;
  }
  CIPAddress& operator=(int address) {
    m_address = static_cast<unsigned int>(address);
    return *this;
  }
  CIPAddress& operator=(const char* text) {
    Set(text);
    return *this;
  }

  unsigned int Get() const { return m_address; }
  unsigned int GetNetOrder() const;
  bool IsValid() const { return m_address != kInvalid; }

  bool operator==(const CIPAddress& other) const { return m_address == other.m_address; }
  bool operator!=(const CIPAddress& other) const { return m_address != other.m_address; }
  bool operator<(const CIPAddress& other) const { return m_address < other.m_address; }

  std::string str() const;
  EStatus Print(std::ostream& out) const;

  template <typename Stream>
  EStatus Read(Stream& stream) {
    return Serialized::Read(stream, m_address);
  }
  template <typename Stream>
  EStatus Write(Stream& stream) const {
    return Serialized::Write(stream, m_address);
  }
  void Reset() { m_address = 0; }
  unsigned long SerializeSize() const { return 4; }

 private:
  static unsigned int pack(unsigned char a, unsigned char b, unsigned char c, unsigned char d) {
    return (static_cast<unsigned int>(a) << 24) | (static_cast<unsigned int>(b) << 16) |
           (static_cast<unsigned int>(c) << 8) | static_cast<unsigned int>(d);
  }

  unsigned int m_address;
};

std::ostream& operator<<(std::ostream& out, const CIPAddress& address);

// A port in host byte order.
class CIPPort {
 public:
  CIPPort() : m_port(0) {}
  CIPPort(unsigned short port) : m_port(port) {}

  void Set(unsigned short port) { m_port = port; }
  void Set(const CIPPort& other) { m_port = other.m_port; }
  CIPPort& operator=(unsigned short port) {
    m_port = port;
    return *this;
  }

  unsigned short Get() const { return m_port; }
  unsigned short GetNetOrder() const;

  bool operator==(const CIPPort& other) const { return m_port == other.m_port; }
  bool operator!=(const CIPPort& other) const { return m_port != other.m_port; }
  bool operator<(const CIPPort& other) const { return m_port < other.m_port; }

  EStatus Print(std::ostream& out) const;

  template <typename Stream>
  EStatus Read(Stream& stream) {
    return Serialized::Read(stream, m_port);
  }
  template <typename Stream>
  EStatus Write(Stream& stream) const {
    return Serialized::Write(stream, m_port);
  }
  void Reset() { m_port = 0; }
  unsigned long SerializeSize() const { return 2; }

 private:
  unsigned short m_port;
};

std::ostream& operator<<(std::ostream& out, const CIPPort& port);

// An address and a port; ordered by address, then port.
class CFullIPAddress {
 public:
  CFullIPAddress() {}
  CFullIPAddress(const CIPAddress& address, const CIPPort& port) : m_address(address), m_port(port) {}
  CFullIPAddress(unsigned int address, unsigned short port) : m_address(address), m_port(port) {}
  CFullIPAddress(int address, unsigned short port)
      : m_address(static_cast<unsigned int>(address)), m_port(port) {}
  // Resolves the text; a failure leaves the invalid address.
  CFullIPAddress(const char* host, unsigned short port) : m_port(port) { m_address.Set(host); }

  void Set(const CFullIPAddress& other) { *this = other; }
  void Set(unsigned int address, unsigned short port) {
    m_address.Set(address);
    m_port.Set(port);
  }
  void Set(int address, unsigned short port) { Set(static_cast<unsigned int>(address), port); }
  void Set(const CIPAddress& address, const CIPPort& port) {
    m_address = address;
    m_port = port;
  }
  EStatus Set(const char* host, unsigned short port) {
    m_port.Set(port);
    return m_address.Set(host);
  }

  unsigned int GetIP() const { return m_address.Get(); }
  unsigned int GetIPNetOrder() const { return m_address.GetNetOrder(); }
  void SetIP(unsigned int address) { m_address.Set(address); }
  void SetIP(unsigned char a, unsigned char b, unsigned char c, unsigned char d) {
    m_address.Set(a, b, c, d);
  }
  unsigned short GetPort() const { return m_port.Get(); }
  unsigned short GetPortNetOrder() const { return m_port.GetNetOrder(); }
  void SetPort(unsigned short port) { m_port.Set(port); }
  EStatus SetHost(const char* text) { return m_address.Set(text); }

  const CIPAddress& GetAddress() const { return m_address; }
  const CIPPort& GetPortObject() const { return m_port; }

  bool operator==(const CFullIPAddress& other) const {
    return m_address == other.m_address && m_port == other.m_port;
  }
  bool operator!=(const CFullIPAddress& other) const { return !(*this == other); }
  bool operator<(const CFullIPAddress& other) const {
    if (m_address != other.m_address) return m_address < other.m_address;
    return m_port < other.m_port;
  }

  // "[a.b.c.d:port]"
  EStatus Print(std::ostream& out) const;

  template <typename Stream>
  EStatus Read(Stream& stream) {
    EStatus status = m_address.Read(stream);
    return status != eSuccess ? status : m_port.Read(stream);
  }
  template <typename Stream>
  EStatus Write(Stream& stream) const {
    EStatus status = m_address.Write(stream);
    return status != eSuccess ? status : m_port.Write(stream);
  }
  void Reset() {
    m_address.Reset();
    m_port.Reset();
  }
  unsigned long SerializeSize() const { return 6; }

 private:
  CIPAddress m_address;
  CIPPort m_port;
};

std::ostream& operator<<(std::ostream& out, const CFullIPAddress& address);

// A server named by host text (name or dotted address) and port; resolved
// each time its address is asked for.
class CFullHostAddress {
 public:
  CFullHostAddress() : m_port(0) {}
  CFullHostAddress(const std::string& host, unsigned short port) : m_port(port), m_host(host) {}

  const std::string& GetHost() const { return m_host; }
  void SetHost(const std::string& host) { m_host = host; }
  unsigned short GetPort() const { return m_port; }
  void SetPort(unsigned short port) { m_port = port; }

  // Invalid (255.255.255.255) when the host does not resolve.
  CIPAddress GetIPAddress() const;

 private:
  unsigned short m_port;
  std::string m_host;
};

// A URL split into protocol, user, host, port and path (query included,
// never decoded). Port 0 means none was given.
class URL {
 public:
  URL();
  // Parses the text; how far parsing got is kept, the status is not.
  explicit URL(const std::string& text);
  URL(const std::string& host, unsigned short port, const std::string& path);
  URL(const std::string& host, const std::string& path);
  URL(const std::string& protocol, const std::string& host, unsigned short port,
      const std::string& path);

  std::string getProtocol() const { return m_protocol; }
  std::string getUser() const { return m_user; }
  std::string getHost() const { return m_host; }
  unsigned short getPort() const { return m_port; }
  std::string getPath() const { return m_path; }

  // Clears protocol, host, port and user, then parses.
  EStatus setUrl(const std::string& text);
  // 0, or eOutOfBounds for a bad port.
  EStatus parseUrl(const std::string& text);
  // protocol "://" host [":" port] path; the user part is never written.
  std::string getURL() const;

 private:
  std::string m_protocol;
  std::string m_user;
  unsigned short m_port;
  std::string m_host;
  std::string m_path;
};

}  // namespace sti
