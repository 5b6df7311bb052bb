#pragma once

// Helpers of the proxy and HTTP tests: loopback ports, a private temporary
// folder, an echo server thread, real proxy daemons started for one test,
// and the Python stand-ins. Everything listens on 127.0.0.1 only and is torn
// down by its destructor.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../support/PortOutsideEphemeralRange.h"

namespace proxytest {

constexpr unsigned int kLoopback = 0x7F000001;

inline sockaddr_in loopbackAddress(unsigned short port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(kLoopback);
  address.sin_port = htons(port);
  return address;
}

// A free port for daemons that cannot be told to pick their own: below the
// ephemeral range where there is room, so that no other test's connection is
// given it before the daemon listens there; else one the system just handed
// out and took back.
inline unsigned short freePort() {
  if (const unsigned short port = testsupport::portOutsideEphemeralRange()) return port;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = loopbackAddress(0);
  unsigned short port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
    socklen_t length = sizeof(address);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
      port = ntohs(address.sin_port);
  }
  if (fd >= 0) ::close(fd);
  return port;
}

// A blocking TCP connection to 127.0.0.1:port, or -1.
inline int connectLoopback(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in address = loopbackAddress(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool waitForPort(unsigned short port, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    const int fd = connectLoopback(port);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

inline bool sendAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads until `n` bytes came, the peer closed or `timeoutMs` passed.
inline std::string receiveSome(int fd, std::size_t n, int timeoutMs = 20000) {
  std::string data;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (data.size() < n) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char buffer[65536];
    const ssize_t got = ::recv(fd, buffer, std::min(sizeof(buffer), n - data.size()), 0);
    if (got <= 0) break;
    data.append(buffer, static_cast<std::size_t>(got));
  }
  return data;
}

class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/drovana-proxy-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    EXPECT_NE(made, nullptr);
    m_path = made != nullptr ? made : "";
    if (made != nullptr) ::chmod(made, 0755);  // daemons may drop to "nobody"
  }
  ~TempDir() {
    if (m_path.empty()) return;
    const std::string command = "rm -rf '" + m_path + "'";
    if (std::system(command.c_str()) != 0) ADD_FAILURE() << "cannot remove " << m_path;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string file(const std::string& name) const { return m_path + "/" + name; }
  std::string write(const std::string& name, const std::string& text) const {
    std::ofstream out(file(name));
    out << text;
    return file(name);
  }

 private:
  std::string m_path;
};

// Accepts connections on 127.0.0.1 and echoes every byte back until the
// client closes. Runs on threads of its own; stopped by the destructor.
class EchoServer {
 public:
  EchoServer() {
    m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopbackAddress(0);
    const int on = 1;
    ::setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(m_listener, 16) != 0) {
      ADD_FAILURE() << "echo server cannot listen";
      return;
    }
    socklen_t length = sizeof(address);
    ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
    m_port = ntohs(address.sin_port);
    m_acceptor = std::thread([this] { acceptLoop(); });
  }
  ~EchoServer() {
    m_stop = true;
    if (m_acceptor.joinable()) m_acceptor.join();
    for (auto& worker : m_workers) worker.join();
    if (m_listener >= 0) ::close(m_listener);
  }
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;

  unsigned short port() const { return m_port; }
  int accepted() const { return m_accepted; }

 private:
  void acceptLoop() {
    while (!m_stop) {
      pollfd p{m_listener, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept(m_listener, nullptr, nullptr);
      if (fd < 0) continue;
      ++m_accepted;
      m_workers.emplace_back([this, fd] { echo(fd); });
    }
  }
  void echo(int fd) {
    char buffer[65536];
    while (!m_stop) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
      if (got <= 0) break;
      if (!sendAll(fd, std::string(buffer, static_cast<std::size_t>(got)))) break;
    }
    ::close(fd);
  }

  int m_listener = -1;
  unsigned short m_port = 0;
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_accepted{0};
  std::thread m_acceptor;
  std::vector<std::thread> m_workers;
};

inline bool haveProgram(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

// A program run for one test in a process group of its own, so that it and
// any children it forks are ended together by the destructor.
class Daemon {
 public:
  Daemon(const std::vector<std::string>& argv, const std::string& logFile) : m_argv(argv) {
    // Everything the child needs is prepared here: after fork only
    // async-signal-safe calls are made (other test threads may hold locks).
    std::vector<char*> args;
    for (auto& arg : m_argv) args.push_back(&arg[0]);
    args.push_back(nullptr);
    const int log = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    m_pid = ::fork();
    if (m_pid == 0) {
      ::setsid();
      if (log >= 0) {
        ::dup2(log, 1);
        ::dup2(log, 2);
      }
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    if (log >= 0) ::close(log);
  }
  ~Daemon() { stop(); }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  void stop() {
    if (m_pid <= 0) return;
    ::kill(-m_pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 200; ++i) {
      if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
        m_pid = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (m_pid > 0) {
      ::kill(-m_pid, SIGKILL);
      ::waitpid(m_pid, &status, 0);
      m_pid = -1;
    }
  }

 private:
  std::vector<std::string> m_argv;
  pid_t m_pid = -1;
};

// One run of a Python stand-in of tests/standins: started with its
// arguments, it prints "PORT <n>" first when it listens, then lines the test
// reads once the stand-in has finished.
class Standin {
 public:
  Standin(const std::string& script, const std::string& arguments, bool listens = true) {
    const std::string command = std::string(DROVANA_PYTHON) + " " DROVANA_SOURCE_DIR
                                "/tests/standins/" + script + " " + arguments;
    m_pipe = ::popen(command.c_str(), "r");
    if (m_pipe == nullptr || !listens) return;
    char line[512];
    if (std::fgets(line, sizeof(line), m_pipe) != nullptr &&
        std::strncmp(line, "PORT ", 5) == 0)
      m_port = static_cast<unsigned short>(std::atoi(line + 5));
  }
  // Reads what is left, so the stand-in never writes into a closed pipe.
  ~Standin() {
    if (m_pipe != nullptr) lines();
  }
  Standin(const Standin&) = delete;
  Standin& operator=(const Standin&) = delete;

  unsigned short port() const { return m_port; }

  // Waits for the stand-in to finish; its remaining output, line by line.
  std::vector<std::string> lines() {
    std::vector<std::string> result;
    if (m_pipe == nullptr) return result;
    std::string text;
    char chunk[4096];
    while (std::fgets(chunk, sizeof(chunk), m_pipe) != nullptr) {
      text += chunk;
      if (text.back() != '\n') continue;
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
      result.push_back(text);
      text.clear();
    }
    if (!text.empty()) result.push_back(text);
    ::pclose(m_pipe);
    m_pipe = nullptr;
    return result;
  }

  // The lines that begin with `prefix` and a blank, without that head.
  std::vector<std::string> values(const std::string& prefix) {
    if (!m_done) {
      m_lines = lines();
      m_done = true;
    }
    std::vector<std::string> result;
    for (const auto& line : m_lines)
      if (line.compare(0, prefix.size() + 1, prefix + " ") == 0)
        result.push_back(line.substr(prefix.size() + 1));
    return result;
  }

  // For the SOCKS stand-in: each "RECV <what> <hex>" line as (what, hex).
  std::vector<std::pair<std::string, std::string>> messages() {
    std::vector<std::pair<std::string, std::string>> result;
    for (const auto& value : values("RECV")) {
      const std::size_t blank = value.find(' ');
      result.emplace_back(value.substr(0, blank),
                          blank == std::string::npos ? std::string() : value.substr(blank + 1));
    }
    return result;
  }

 private:
  FILE* m_pipe = nullptr;
  unsigned short m_port = 0;
  bool m_done = false;
  std::vector<std::string> m_lines;
};

// The real proxy servers the tests run against, each started for one test
// on a free loopback port with a configuration of its own.
const char kTinyproxy[] = "/usr/bin/tinyproxy";
const char kDanted[] = "/usr/sbin/danted";
const char kMicrosocks[] = "/usr/bin/microsocks";

inline bool runningAsRoot() { return ::geteuid() == 0; }

// An HTTP proxy that lets 127.0.0.1 reach anything on loopback.
inline std::unique_ptr<Daemon> startTinyproxy(const TempDir& dir, unsigned short port) {
  std::string config = "Port " + std::to_string(port) +
                       "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\nMaxClients 20\n"
                       "LogLevel Error\n";
  if (runningAsRoot()) config += "User nobody\nGroup nogroup\n";
  const std::string file = dir.write("tinyproxy.conf", config);
  auto daemon = std::make_unique<Daemon>(
      std::vector<std::string>{kTinyproxy, "-d", "-c", file}, dir.file("tinyproxy.log"));
  if (!waitForPort(port, 15000)) ADD_FAILURE() << "tinyproxy did not start";
  return daemon;
}

// A SOCKS 4 and SOCKS 5 server without authentication that connects
// loopback clients to loopback targets, except to `blocked`.
inline std::unique_ptr<Daemon> startDante(const TempDir& dir, unsigned short port,
                                          const std::string& blocked) {
  std::string config = "logoutput: stderr\ninternal: 127.0.0.1 port = " + std::to_string(port) +
                       "\nexternal: 127.0.0.1\nclientmethod: none\nsocksmethod: none\n";
  if (runningAsRoot()) config += "user.privileged: root\nuser.unprivileged: nobody\n";
  config +=
      "client pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n}\n"
      "socks block {\n  from: 0.0.0.0/0 to: " + blocked + "/32\n}\n"
      "socks pass {\n  from: 127.0.0.0/8 to: 127.0.0.0/8\n  command: connect\n}\n";
  const std::string file = dir.write("danted.conf", config);
  auto daemon = std::make_unique<Daemon>(
      std::vector<std::string>{kDanted, "-f", file, "-N", "1", "-p", dir.file("danted.pid")},
      dir.file("danted.log"));
  if (!waitForPort(port, 15000)) ADD_FAILURE() << "danted did not start";
  return daemon;
}

// A SOCKS 5 server; with a user it demands user name and password.
inline std::unique_ptr<Daemon> startMicrosocks(const TempDir& dir, unsigned short port,
                                               const std::string& user = "",
                                               const std::string& password = "") {
  std::vector<std::string> argv{kMicrosocks, "-i", "127.0.0.1", "-p", std::to_string(port)};
  if (!user.empty()) {
    argv.insert(argv.end(), {"-u", user, "-P", password});
  }
  auto daemon = std::make_unique<Daemon>(argv, dir.file("microsocks.log"));
  if (!waitForPort(port, 15000)) ADD_FAILURE() << "microsocks did not start";
  return daemon;
}

inline std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char c : bytes) {
    text += digits[c >> 4];
    text += digits[c & 15];
  }
  return text;
}

}  // namespace proxytest
