#pragma once

// A filter that stands at the bottom of a test chain in place of a socket:
// reads hand out queued pieces of input, writes collect output, and both can
// be told to refuse or to take only part of what they are given.

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>

#include "net/SocketFilter.h"

namespace proxytest {

class MemoryFilter : public sti::ISocketFilter {
 public:
  // Each piece is handed out by reads of its own (split when `max` is
  // smaller), as a socket delivers separate segments.
  void feed(const std::string& piece) { m_input.push_back(piece); }
  void close() { m_closed = true; }
  // Later writes take this many bytes in all, then refuse with 26, as a
  // socket whose send buffer fills up.
  void limitWrites(std::size_t bytes) { m_writeLimit = bytes; }
  void unlimitWrites() { m_writeLimit = std::string::npos; }

  std::string& output() { return m_output; }
  int reads() const { return m_reads; }
  int writes() const { return m_writes; }
  std::size_t lastReadMax() const { return m_lastReadMax; }

  EStatus Read(unsigned long max, unsigned char* buffer, unsigned long& count) override {
    count = 0;
    if (max == 0) return eSuccess;
    ++m_reads;
    m_lastReadMax = max;
    if (m_input.empty()) return m_closed ? eConnectionWasClosed : eTryLater;
    std::string& piece = m_input.front();
    count = std::min<unsigned long>(max, piece.size());
    std::memcpy(buffer, piece.data(), count);
    piece.erase(0, count);
    if (piece.empty()) m_input.pop_front();
    return eSuccess;
  }

  EStatus Write(unsigned long length, const unsigned char* data, unsigned long& count) override {
    count = 0;
    if (length == 0) return eSuccess;
    ++m_writes;
    if (m_writeLimit == 0) return eTryLater;
    count = std::min<unsigned long>(length, m_writeLimit);
    if (m_writeLimit != std::string::npos) m_writeLimit -= count;
    m_output.append(reinterpret_cast<const char*>(data), count);
    return eSuccess;
  }

 private:
  std::deque<std::string> m_input;
  bool m_closed = false;
  std::size_t m_writeLimit = std::string::npos;
  std::string m_output;
  int m_reads = 0;
  int m_writes = 0;
  std::size_t m_lastReadMax = 0;
};

}  // namespace proxytest
