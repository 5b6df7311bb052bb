// Raw loopback throughput, one way, as a yardstick for the Ant transport:
//   antrawbench udp MEGABYTES   datagrams of 1272 bytes (an Ant datagram)
//   antrawbench tcp MEGABYTES   a stream written in 64 KiB pieces
// A receiving thread counts what arrives; the result line is
//   raw-udp: bytes=N seconds=S MB/s=R   (or raw-tcp: ...)
// with MB = 10^6 bytes and the time from the first send to the last byte
// received. Datagrams the receiver could not keep up with are lost and
// not counted. Only 127.0.0.1 is used.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in loopback(unsigned short port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

unsigned short boundPort(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

void report(const char* name, long long bytes, double seconds) {
  std::printf("%s: bytes=%lld seconds=%.3f MB/s=%.2f\n", name, bytes, seconds,
              seconds > 0 ? bytes / 1e6 / seconds : 0.0);
}

int udp(long long total) {
  const size_t kDatagram = 1272;
  int receiver = socket(AF_INET, SOCK_DGRAM, 0);
  int big = 8 << 20;
  setsockopt(receiver, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  sockaddr_in address = loopback(0);
  if (bind(receiver, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 1;
  address = loopback(boundPort(receiver));
  timeval wait = {0, 300000};
  setsockopt(receiver, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);

  std::atomic<long long> received{0};
  std::atomic<bool> sending{true};
  Clock::time_point last = Clock::now();
  std::thread reader([&] {
    std::vector<char> buffer(2048);
    for (;;) {
      ssize_t n = recv(receiver, buffer.data(), buffer.size(), 0);
      if (n > 0) {
        received += n;
        last = Clock::now();
      } else if (!sending) {
        break;  // quiet for the receive time-out after the sender stopped
      }
    }
  });
  int sender = socket(AF_INET, SOCK_DGRAM, 0);
  std::vector<char> datagram(kDatagram, 'u');
  Clock::time_point start = Clock::now();
  for (long long sent = 0; sent < total; sent += kDatagram) {
    sendto(sender, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  sending = false;
  reader.join();
  report("raw-udp", received.load(), std::chrono::duration<double>(last - start).count());
  close(sender);
  close(receiver);
  return 0;
}

int tcp(long long total) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = loopback(0);
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 1;
  listen(listener, 1);
  address = loopback(boundPort(listener));
  long long received = 0;
  Clock::time_point last;
  std::thread reader([&] {
    int fd = accept(listener, nullptr, nullptr);
    std::vector<char> buffer(1 << 16);
    for (;;) {
      ssize_t n = read(fd, buffer.data(), buffer.size());
      if (n <= 0) break;
      received += n;
    }
    last = Clock::now();
    close(fd);
  });
  int sender = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(sender, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 1;
  std::vector<char> piece(1 << 16, 't');
  Clock::time_point start = Clock::now();
  for (long long sent = 0; sent < total;) {
    ssize_t n = write(sender, piece.data(), piece.size());
    if (n <= 0) break;
    sent += n;
  }
  close(sender);
  reader.join();
  report("raw-tcp", received, std::chrono::duration<double>(last - start).count());
  close(listener);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: antrawbench udp|tcp MEGABYTES\n");
    return 2;
  }
  long long total = std::atoll(argv[2]) * 1000000LL;
  if (total <= 0) return 2;
  if (std::strcmp(argv[1], "udp") == 0) return udp(total);
  if (std::strcmp(argv[1], "tcp") == 0) return tcp(total);
  return 2;
}
