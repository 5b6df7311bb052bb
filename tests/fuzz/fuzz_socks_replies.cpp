// SOCKS 4 and SOCKS 5 proxies' replies: a loop-back proxy in this process
// answers with the input and closes, the client reads what it was given.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "FuzzSupport.h"
#include "net/ProxySocket.h"

namespace {

int listener(unsigned short& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(fd, 4);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

// Accepts one client, sends the reply bytes, ends its side and waits for
// the client to close.
void answer(int listening, const std::string& reply) {
  const int fd = ::accept(listening, nullptr, nullptr);
  if (fd < 0) return;
  size_t sent = 0;
  while (sent < reply.size()) {
    const ssize_t n = ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  char sink[512];
  while (::recv(fd, sink, sizeof sink, 0) > 0) {
  }
  ::close(fd);
}

// The proxy's side runs on one thread for the whole run: a thread started
// and ended for each connection spent most of the run in the sanitizers'
// set-up and tear-down of its memory. Made once and never ended.
class Proxy {
 public:
  explicit Proxy(int listening) : m_listening(listening) { std::thread([this] { serve(); }).detach(); }

  // The reply for the next client that connects.
  void post(const std::string& reply) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_reply = reply;
    m_pending = true;
    m_changed.notify_all();
  }
  // Returns once that client was served and closed.
  void waitServed() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait(lock, [this] { return !m_pending; });
  }

 private:
  [[noreturn]] void serve() {
    for (;;) {
      std::string reply;
      {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [this] { return m_pending; });
        reply = m_reply;
      }
      answer(m_listening, reply);
      std::lock_guard<std::mutex> lock(m_mutex);
      m_pending = false;
      m_changed.notify_all();
    }
  }

  const int m_listening;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::string m_reply;
  bool m_pending = false;
};

void connectThrough(Proxy& proxy, unsigned short port, sti::CProxySocket::ProxyType type,
                    const std::string& reply, const std::string& user) {
  proxy.post(reply);
  {
    sti::CProxySocket socket;
    socket.SetHandshakeTimeout(2000);
    socket.SetProxy(type, sti::CFullHostAddress("127.0.0.1", port), "tunnel.invalid", user, "pw");
    socket.Connect(sti::CFullHostAddress("127.0.0.1", 4242), false);
    socket.Close();
  }
  proxy.waitServed();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static unsigned short port = 0;
  static Proxy* const proxy = new Proxy(listener(port));
  const std::string reply = fuzz::text(data, size);
  connectThrough(*proxy, port, sti::CProxySocket::eSocks4, reply, "user");
  connectThrough(*proxy, port, sti::CProxySocket::eSocks5, reply, "");
  connectThrough(*proxy, port, sti::CProxySocket::eSocks5, reply, "user");
  return 0;
}
