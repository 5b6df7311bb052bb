#include "sti/Address.h"

#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "sti/OS.h"

namespace sti {

// --- CIPAddress --------------------------------------------------------------

namespace {

// The list last said for each name. A client that retries while its
// service is down resolves the same names at every attempt; the list is
// said again only once it changed (or the name failed to resolve between).
class ResolutionsSaid {
 public:
  // True when this list of the name is news, and it is then noted.
  bool IsNews(const std::string& name, const std::string& list) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto found = m_said.find(name);
    if (found != m_said.end()) {
      if (found->second == list) return false;
      found->second = list;
      return true;
    }
    // A program resolves a handful of names; a bound keeps one that is
    // handed ever new ones from growing.
    if (m_said.size() >= kMaxNames) m_said.clear();
    m_said.emplace(name, list);
    return true;
  }
  void Forget(const std::string& name) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_said.erase(name);
  }

 private:
  static constexpr std::size_t kMaxNames = 64;
  std::mutex m_mutex;
  std::map<std::string, std::string> m_said;
};

ResolutionsSaid& resolutionsSaid() {
  static ResolutionsSaid* said = new ResolutionsSaid;  // used until the process ends
  return *said;
}

}  // namespace

EStatus CIPAddress::Set(const char* text) {
  std::vector<unsigned int> addresses;
  EStatus status = text ? STI_OS::resolveHost(text, addresses) : eNotFound;
  if (status == eInvalidParam) status = eNotFound;
  if (status != eSuccess || addresses.empty()) {
    if (text) resolutionsSaid().Forget(text);
    m_address = kInvalid;
    return status != eSuccess ? status : eNotFound;
  }
  std::string line = "IP addresses: ";
  for (unsigned int address : addresses) line += STI_OS::getDottedIP(address) + ' ';
  line += '\n';
  // In one write: other threads of the process print lines to the same
  // output, and a line written in pieces could be cut by theirs.
  if (resolutionsSaid().IsNews(text, line)) std::cout << line << std::flush;
  m_address = addresses.front();
  return eSuccess;
}

unsigned int CIPAddress::GetNetOrder() const { return STI_OS::hton32(m_address); }

std::string CIPAddress::str() const { return STI_OS::getDottedIP(m_address); }

EStatus CIPAddress::Print(std::ostream& out) const {
  out << str();
  return eSuccess;
}

std::ostream& operator<<(std::ostream& out, const CIPAddress& address) {
  address.Print(out);
  return out;
}

// --- CIPPort -----------------------------------------------------------------

unsigned short CIPPort::GetNetOrder() const { return STI_OS::hton16(m_port); }

EStatus CIPPort::Print(std::ostream& out) const {
  out << static_cast<unsigned int>(m_port);
  return eSuccess;
}

std::ostream& operator<<(std::ostream& out, const CIPPort& port) {
  port.Print(out);
  return out;
}

// --- CFullIPAddress ------------------------------------------------------------

EStatus CFullIPAddress::Print(std::ostream& out) const {
  out << '[' << m_address.str() << ':' << static_cast<unsigned int>(m_port.Get()) << ']';
  return eSuccess;
}

std::ostream& operator<<(std::ostream& out, const CFullIPAddress& address) {
  address.Print(out);
  return out;
}

// --- CFullHostAddress ------------------------------------------------------------

CIPAddress CFullHostAddress::GetIPAddress() const { return CIPAddress(m_host.c_str()); }

// --- URL ---------------------------------------------------------------------------

namespace {

const std::size_t kMaxProtocolScan = 20;  // a protocol has at most 19 characters
const std::size_t kMaxHostLength = 100;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

URL::URL() : m_protocol("http"), m_port(0) {}

URL::URL(const std::string& text) : m_protocol("http"), m_port(0) { parseUrl(text); }

URL::URL(const std::string& host, unsigned short port, const std::string& path)
    : m_protocol("http"), m_port(port), m_host(host), m_path(path) {}

URL::URL(const std::string& host, const std::string& path)
    : m_protocol("http"), m_port(0), m_host(host), m_path(path) {}

URL::URL(const std::string& protocol, const std::string& host, unsigned short port,
         const std::string& path)
    : m_protocol(protocol), m_port(port), m_host(host), m_path(path) {}

EStatus URL::setUrl(const std::string& text) {
  m_protocol.clear();
  m_host.clear();
  m_port = 0;
  m_user.clear();
  return parseUrl(text);
}

EStatus URL::parseUrl(const std::string& text) {
  const std::size_t length = text.size();
  std::size_t cursor = 0;

  // Protocol: accepted only when short and followed by "://"; otherwise the
  // whole text is parsed again as an http URL without one.
  m_protocol.clear();
  std::size_t end = 0;
  while (end < length && end < kMaxProtocolScan && text[end] != ':' && text[end] != '/' &&
         text[end] != '@')
    ++end;
  if (end < kMaxProtocolScan && text.compare(end, 3, "://") == 0) {
    m_protocol = text.substr(0, end);
    cursor = end + 3;
  } else {
    m_protocol = "http";
    cursor = 0;
  }

  // User: only when the first stop is '@' (so "user:password@" is not one).
  m_user.clear();
  end = cursor;
  while (end < length && text[end] != '/' && text[end] != ':' && text[end] != '@') ++end;
  if (end < length && text[end] == '@') {
    m_user = text.substr(cursor, end - cursor);
    cursor = end + 1;
  }

  // Host, cut after 100 characters, and an optional port.
  m_host.clear();
  end = cursor;
  while (end < length && end - cursor < kMaxHostLength && text[end] != ':' && text[end] != '/')
    ++end;
  m_host = text.substr(cursor, end - cursor);
  cursor = end;
  if (cursor < length && text[cursor] == ':') {
    ++cursor;
    m_port = 0;
    unsigned long value = 0;
    bool first = true;
    while (cursor < length && isDigit(text[cursor])) {
      if (first && text[cursor] == '0') return eOutOfBounds;
      first = false;
      value = value * 10 + static_cast<unsigned long>(text[cursor] - '0');
      if (value > 65535) return eOutOfBounds;
      ++cursor;
    }
    if (cursor < length && text[cursor] != '/') return eOutOfBounds;
    m_port = static_cast<unsigned short>(value);
  }

  m_path = text.substr(cursor);
  return eSuccess;
}

std::string URL::getURL() const {
  std::string url = m_protocol + "://";
  if (!m_host.empty()) {
    url += m_host;
    if (m_port != 0) url += ":" + std::to_string(m_port);
  }
  return url + m_path;
}

}  // namespace sti
