#pragma once

// The frame harness of the data-session handlers: a handler's socket is one
// end of a local stream pair (no Ant), attached by a session starter that
// stands in for the Ant connect; the test speaks raw data-channel frames on
// the other end while it turns the dispatcher of its own thread. Also the
// recording fakes of the message-service client and of the transfer objects.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "AntSocket/AntSocket.h"
#include "TransportManager/TransportManagerHandler.h"
#include "TransportManager/TransportSessions.h"
#include "net/Dispatcher.h"

namespace transporttest {

using Clock = std::chrono::steady_clock;

inline std::vector<std::string> runDataChannel(const std::string& args) {
  std::string cmd =
      std::string(DROVANA_PYTHON) + " " + DROVANA_SOURCE_DIR + "/tests/transport/data_channel.py " + args;
  std::vector<std::string> lines;
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (!pipe) return lines;
  std::string line;
  char buffer[65536];
  while (std::fgets(buffer, sizeof buffer, pipe)) {
    line += buffer;
    if (!line.empty() && line.back() == '\n') {
      line.pop_back();
      lines.push_back(line);
      line.clear();
    }
  }
  if (!line.empty()) lines.push_back(line);
  ::pclose(pipe);
  return lines;
}

inline std::string toHex(const unsigned char* bytes, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

inline std::string fromHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// The Python checksum of bytes too many for a command line.
inline std::string pythonChecksum(const std::string& data) {
  std::string path = std::string(DROVANA_BINARY_DIR) + "/checksum-" + std::to_string(::getpid()) + ".bin";
  FILE* out = std::fopen(path.c_str(), "wb");
  if (!out) return "";
  std::fwrite(data.data(), 1, data.size(), out);
  std::fclose(out);
  std::vector<std::string> lines = runDataChannel("checksum-file " + path);
  std::remove(path.c_str());
  return lines.empty() ? "" : lines[0];
}

inline TransportUID uidOf(unsigned char seed) {
  TransportUID id;
  for (size_t i = 0; i < 16; ++i) id[i] = static_cast<unsigned char>(seed + i);
  return id;
}

inline std::string uidHex(const TransportUID& id) { return toHex(id.data(), 16); }

// An acknowledgement frame, built here because a test sends hundreds (its
// bytes are checked against the Python encoder in the codec tests).
inline std::string ackFrame(const TransportUID& file, unsigned int num) {
  std::string frame;
  unsigned int word = (24u << 8) | 13u;
  frame.append(reinterpret_cast<const char*>(&word), 4);
  frame.append(reinterpret_cast<const char*>(file.data()), 16);
  frame.append(reinterpret_cast<const char*>(&num), 4);
  return frame;
}

// The message-service requests, with the time each was made.
struct RecordingService : ITransportServiceClient {
  struct Call {
    std::string kind;  // "user" or "connect"
    TransportUID peer, file;
    TransportPeerAddress address = 0;
    unsigned int context = 0;
    Clock::time_point at;
  };
  std::vector<Call> calls;
  // Address requests still to be refused, as by a client not signed in.
  int refuseUserRequests = 0;

  bool UserIDRequest(const TransportUID& peer, const TransportUID& file) override {
    Call call;
    call.kind = "user";
    call.peer = peer;
    call.file = file;
    call.at = Clock::now();
    calls.push_back(call);
    if (refuseUserRequests == 0) return true;
    --refuseUserRequests;
    return false;
  }
  void RequestConnection(TransportPeerAddress address, unsigned int context) override {
    Call call;
    call.kind = "connect";
    call.address = address;
    call.context = context;
    call.at = Clock::now();
    calls.push_back(call);
  }
  size_t count(const std::string& kind) const {
    size_t n = 0;
    for (const Call& call : calls) n += call.kind == kind;
    return n;
  }
};

// An Ant socket that notes how many bytes each write of its user handed
// over, so that a test can tell which frames left together.
class WriteNotingAntSocket : public CAntSocket {
 public:
  explicit WriteNotingAntSocket(std::shared_ptr<std::vector<unsigned long>> writes) : m_writes(std::move(writes)) {}
  EStatus Write(unsigned long length, const unsigned char* data, unsigned long& count) override {
    EStatus st = CAntSocket::Write(length, data, count);
    if (st == eSuccess && count > 0) m_writes->push_back(count);
    return st;
  }

 private:
  std::shared_ptr<std::vector<unsigned long>> m_writes;
};

// Attaches each new data session to a local stream pair instead of Ant.
struct StreamPairStarter : IDataSessionStarter {
  struct Start {
    sti::CFullIPAddress server;
    TransportPeerAddress peer = 0;
    unsigned long long token = 0;
    int peerFd = -1;
    int handlerFd = -1;  // owned by the handler's socket
    // The length of each write the handler made, in order.
    std::shared_ptr<std::vector<unsigned long>> writes = std::make_shared<std::vector<unsigned long>>();
    CTransportManagerHandler* handler = nullptr;  // valid until the handler's socket goes
  };
  std::vector<Start> starts;
  bool connect = true;  // false: the connect stays "in progress" forever
  EStatus failWith = eSuccess;  // non-zero: the connect is refused at once

  ~StreamPairStarter() override {
    for (Start& start : starts)
      if (start.peerFd >= 0) ::close(start.peerFd);
  }

  EStatus StartDataSession(CTransportManagerHandler* handler, const sti::CFullIPAddress& server,
                           TransportPeerAddress peer, unsigned long long token) override {
    Start start;
    start.server = server;
    start.peer = peer;
    start.token = token;
    if (failWith != eSuccess) {
      starts.push_back(start);
      return failWith;
    }
    if (!connect) {
      starts.push_back(start);
      return eInProgress;
    }
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return eSocketError;
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    CAntSocket* socket = new WriteNotingAntSocket(start.writes);
    socket->AttachHandle(fds[0]);
    start.peerFd = fds[1];
    start.handlerFd = fds[0];
    start.handler = handler;
    starts.push_back(start);
    EStatus st = sti::Dispatcher()->RegisterSocket(socket, handler, sti::CDispatcher::eRead);
    if (st != eSuccess) return st;
    return handler->disNotifySocketConnected(socket);
  }
};

// Turns this thread's dispatcher until the condition holds or the time runs out.
inline bool turnUntil(const std::function<bool()>& condition, int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (Clock::now() < deadline) {
    sti::Dispatcher()->HandleEvents(2);
    if (condition && condition()) return true;
  }
  return false;
}

inline long long millisBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// One decoded frame as the peer end saw it.
struct Frame {
  unsigned int command = 0;
  std::string bytes;  // the whole frame
  std::string body() const { return bytes.substr(4); }
  std::string hex() const { return toHex(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()); }
  template <class T>
  T field(size_t offset) const {
    T value{};
    if (offset + sizeof(T) <= body().size()) std::memcpy(&value, body().data() + offset, sizeof(T));
    return value;
  }
};

// The remote end of a handler's socket.
class FramePeer {
 public:
  explicit FramePeer(int fd = -1) : m_fd(fd) {}
  void attach(int fd) { m_fd = fd; }
  int fd() const { return m_fd; }

  void sendHex(const std::string& hex) { sendBytes(fromHex(hex)); }
  void sendBytes(const std::string& bytes) {
    size_t done = 0;
    auto deadline = Clock::now() + std::chrono::seconds(5);
    while (done < bytes.size() && Clock::now() < deadline) {
      ssize_t n = ::write(m_fd, bytes.data() + done, bytes.size() - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
      } else {
        sti::Dispatcher()->HandleEvents(1);  // let the handler drain its side
      }
    }
    ASSERT_EQ(done, bytes.size());
  }

  // Turns the dispatcher and collects frames until `until` holds or the time
  // runs out: by default a bound for what never comes, which a loaded
  // machine under the sanitizers meets for what does.
  void pump(const std::function<bool()>& until, int timeoutMs = 60000) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < deadline) {
      sti::Dispatcher()->HandleEvents(2);
      readAvailable();
      if (until && until()) return;
    }
  }
  // Runs the loop for a while, taking whatever arrives.
  void settle(int ms = 100) { pump(nullptr, ms); }

  std::vector<Frame> frames;
  bool closed = false;  // the handler's end was closed

  std::vector<Frame> framesOf(unsigned int command) const {
    std::vector<Frame> out;
    for (const Frame& f : frames)
      if (f.command == command) out.push_back(f);
    return out;
  }

 private:
  void readAvailable() {
    char buffer[65536];
    for (;;) {
      ssize_t n = ::read(m_fd, buffer, sizeof buffer);
      if (n > 0) {
        m_pending.append(buffer, static_cast<size_t>(n));
        continue;
      }
      if (n == 0) closed = true;
      break;
    }
    while (m_pending.size() >= 4) {
      unsigned int word = 0;
      std::memcpy(&word, m_pending.data(), 4);
      size_t length = word >> 8;
      if (length < 4 || m_pending.size() < length) break;
      Frame f;
      f.command = word & 0xFF;
      f.bytes = m_pending.substr(0, length);
      frames.push_back(f);
      m_pending.erase(0, length);
    }
  }

  int m_fd;
  std::string m_pending;
};

}  // namespace transporttest
