// antcat: one Ant peer on the command line. It starts the Ant transport,
// meets the peer through the handshake server and moves files: every
// --send FILE and --recv FILE is one connection (tokens TOKEN, TOKEN+1, ...
// in argument order; the peer lists the same transfers the other way
// round). All transfers run at once.
//
// On each connection the sender writes the file's length (8 bytes,
// little-endian) and then the file; the receiver closes once it has the
// whole file, and the sender closes when it sees that end of stream. So a
// sender never abandons data in flight, and a receiver notices a stream
// that ends early.
//
// The last line on standard output reads
//   antcat: bytes=N seconds=S MB/s=R
// for the received data (or the sent data when nothing was received); the
// transport's counters go to standard error. The exit status is 0 only
// when every transfer completed.

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Ant/AntStatistics.h"
#include "AntSocket/AntSocket.h"
#include "main/SVService.h"
#include "sti/Address.h"
#include "sti/OS.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Transfer {
  bool send = false;
  std::string path;
  unsigned long long token = 0;
  int file = -1;
  std::unique_ptr<CAntSocket> socket;
  std::vector<unsigned char> buffer;
  size_t pending = 0;  // sender: bytes of buffer not yet written to the socket
  size_t offset = 0;
  bool fileDone = false;
  // Sender: everything written, waiting for the receiver's end of stream.
  bool awaitingEnd = false;
  // The file's length: the sender's to announce, the receiver's once read.
  unsigned long long length = 0;
  unsigned char header[8] = {};
  size_t headerBytes = 0;  // receiver: header bytes read so far
  bool done = false;
  bool failed = false;
  unsigned long long bytes = 0;
  Clock::time_point finished;
};

struct Options {
  unsigned int hsIP = 0;
  unsigned short hsPort = 0;
  unsigned int ownID = 0;
  unsigned int peerID = 0;
  unsigned long long token = 0;
  std::vector<std::pair<bool, std::string> > transfers;
  int priority = -1;
  unsigned short localPort = 0;
  bool lan = true;
  int count = 1;
  double timeout = 600;
  bool quiet = false;
};

void usage() {
  std::fprintf(stderr,
               "usage: antcat HS_HOST:PORT OWN_ID PEER_ID TOKEN (--send FILE | --recv FILE)...\n"
               "              [--priority 0-3] [--port UDP_PORT] [--no-lan] [--count N]\n"
               "              [--timeout SECONDS] [--quiet]\n");
}

bool parseNumber(const char* text, unsigned long long max, unsigned long long& value) {
  if (!text || !*text) return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(text, &end, 0);
  if (errno || *end || v > max) return false;
  value = v;
  return true;
}

bool parseArguments(int argc, char** argv, Options& options) {
  if (argc < 5) return false;
  std::string hs = argv[1];
  size_t colon = hs.rfind(':');
  if (colon == std::string::npos) return false;
  unsigned long long value = 0;
  if (!parseNumber(hs.c_str() + colon + 1, 65535, value) || value == 0) return false;
  options.hsPort = static_cast<unsigned short>(value);
  sti::CIPAddress address;
  if (address.Set(hs.substr(0, colon).c_str()) != eSuccess || !address.IsValid()) {
    std::fprintf(stderr, "antcat: cannot resolve %s\n", hs.substr(0, colon).c_str());
    return false;
  }
  options.hsIP = address.Get();
  if (!parseNumber(argv[2], 0xFFFFFFFFull, value)) return false;
  options.ownID = static_cast<unsigned int>(value);
  if (!parseNumber(argv[3], 0xFFFFFFFFull, value)) return false;
  options.peerID = static_cast<unsigned int>(value);
  if (!parseNumber(argv[4], ~0ull, options.token)) return false;
  for (int i = 5; i < argc; ++i) {
    std::string arg = argv[i];
    const char* next = i + 1 < argc ? argv[i + 1] : nullptr;
    if ((arg == "--send" || arg == "--recv") && next) {
      options.transfers.emplace_back(arg == "--send", next);
      ++i;
    } else if (arg == "--priority" && parseNumber(next, 3, value)) {
      options.priority = static_cast<int>(value);
      ++i;
    } else if (arg == "--port" && parseNumber(next, 65535, value)) {
      options.localPort = static_cast<unsigned short>(value);
      ++i;
    } else if (arg == "--count" && parseNumber(next, 1000000, value) && value > 0) {
      options.count = static_cast<int>(value);
      ++i;
    } else if (arg == "--timeout" && next) {
      options.timeout = std::atof(next);
      ++i;
    } else if (arg == "--no-lan") {
      options.lan = false;
    } else if (arg == "--quiet") {
      options.quiet = true;
    } else {
      return false;
    }
  }
  return !options.transfers.empty() && options.timeout > 0;
}

double seconds(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

void finish(Transfer& t, bool failed) {
  t.socket->Close();
  t.done = true;
  t.failed = failed;
  t.finished = Clock::now();
}

// One step of a sending transfer whose socket is ready; false on a failure.
bool stepSend(Transfer& t, short events) {
  if (t.awaitingEnd) {
    // The receiver sends nothing back: only its end of stream.
    if (!(events & (POLLIN | POLLHUP | POLLERR))) return true;
    unsigned long got = 0;
    EStatus status = t.socket->Read(t.buffer.size(), t.buffer.data(), got);
    if (status == eTryLater) return true;
    finish(t, status != eConnectionWasClosed);
    return status == eConnectionWasClosed;
  }
  if (!t.fileDone && t.pending == 0) {
    ssize_t got = ::read(t.file, t.buffer.data(), t.buffer.size());
    if (got < 0) return false;
    if (got == 0) t.fileDone = true;
    t.pending = static_cast<size_t>(got);
    t.offset = 0;
  }
  if (t.pending > 0 && (events & POLLOUT)) {
    unsigned long written = 0;
    EStatus status = t.socket->Write(t.pending, t.buffer.data() + t.offset, written);
    if (status != eSuccess && status != eTryLater) return false;
    t.pending -= written;
    t.offset += written;
    t.bytes += written;
  }
  if (t.fileDone && t.pending == 0) {
    t.awaitingEnd = true;
    t.finished = Clock::now();
  }
  return true;
}

// One step of a receiving transfer whose socket is ready; false on a failure.
bool stepReceive(Transfer& t, short events) {
  if (!(events & (POLLIN | POLLHUP | POLLERR))) return true;
  unsigned long want = t.buffer.size();
  if (t.headerBytes == sizeof t.header) {
    unsigned long long left = t.length - t.bytes;
    if (left < want) want = static_cast<unsigned long>(left);
    if (want == 0) want = 1;  // anything more breaks the format
  }
  unsigned long got = 0;
  EStatus status = t.socket->Read(want, t.buffer.data(), got);
  if (status == eTryLater) return true;
  if (status != eSuccess) {
    std::fprintf(stderr, "antcat: token %llu ended after %llu of %llu bytes\n", t.token, t.bytes,
                 t.length);
    return false;
  }
  unsigned long used = 0;
  while (t.headerBytes < sizeof t.header && used < got) t.header[t.headerBytes++] = t.buffer[used++];
  if (t.headerBytes == sizeof t.header && t.length == 0 && t.bytes == 0 && used > 0) {
    for (int i = 7; i >= 0; --i) t.length = (t.length << 8) | t.header[i];
  }
  unsigned long data = got - used;
  if (t.bytes + data > t.length) return false;
  size_t written = 0;
  while (written < data) {
    ssize_t n = ::write(t.file, t.buffer.data() + used + written, data - written);
    if (n < 0) return false;
    written += static_cast<size_t>(n);
  }
  t.bytes += data;
  if (t.headerBytes == sizeof t.header && t.bytes == t.length) finish(t, false);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parseArguments(argc, argv, options)) {
    usage();
    return 2;
  }
  // Local addresses are looked up towards the handshake server.
  STI_OS::setLocalAddressProbe(options.hsIP);
  if (ant_init(options.localPort, options.lan) != 0) {
    std::fprintf(stderr, "antcat: the Ant transport did not start\n");
    Finalize();
    return 1;
  }
  ant_set_id(options.ownID);
  if (!options.quiet) std::fprintf(stderr, "antcat: UDP port %d\n", ant_get_local_port());

  bool ok = true;
  unsigned long long token = options.token;
  Clock::time_point start = Clock::now();
  Clock::time_point deadline =
      start + std::chrono::milliseconds(static_cast<long long>(options.timeout * 1000));
  unsigned long long receivedBytes = 0, sentBytes = 0;
  Clock::time_point lastReceived = start, lastSent = start;
  std::vector<std::pair<unsigned long long, bool> > connections;  // token, sender

  for (int round = 0; round < options.count && ok; ++round) {
    std::vector<Transfer> transfers(options.transfers.size());
    for (size_t i = 0; i < transfers.size() && ok; ++i) {
      Transfer& t = transfers[i];
      t.send = options.transfers[i].first;
      t.path = options.transfers[i].second;
      t.token = token++;
      t.buffer.resize(65536);
      t.file = t.send ? ::open(t.path.c_str(), O_RDONLY | O_CLOEXEC)
                      : ::open(t.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (t.file < 0) {
        std::fprintf(stderr, "antcat: cannot open %s: %s\n", t.path.c_str(), std::strerror(errno));
        ok = false;
        break;
      }
      if (t.send) {
        struct stat info;
        if (::fstat(t.file, &info) != 0) {
          ok = false;
          break;
        }
        t.length = static_cast<unsigned long long>(info.st_size);
        for (int b = 0; b < 8; ++b) t.buffer[b] = static_cast<unsigned char>(t.length >> (8 * b));
        t.pending = 8;  // the length goes first
      }
      t.socket.reset(new CAntSocket());
      EStatus status = t.socket->Connect(options.hsIP, options.hsPort, options.peerID, t.token, false);
      if (status != eSuccess) {
        std::fprintf(stderr, "antcat: connect for token %llu failed: status %d\n", t.token, status);
        ok = false;
        break;
      }
      if (options.priority >= 0) t.socket->SetPriority(options.priority);
      connections.emplace_back(t.token, t.send);
    }
    while (ok) {
      std::vector<struct pollfd> entries;
      std::vector<Transfer*> active;
      for (Transfer& t : transfers) {
        if (t.done || !t.socket) continue;
        short events = t.send && !t.awaitingEnd ? POLLOUT : POLLIN;
        entries.push_back({t.socket->GetHandle(), events, 0});
        active.push_back(&t);
      }
      if (active.empty()) break;
      if (Clock::now() > deadline) {
        std::fprintf(stderr, "antcat: timed out\n");
        ok = false;
        break;
      }
      int ready = ::poll(entries.data(), entries.size(), 200);
      if (ready < 0 && errno != EINTR) {
        ok = false;
        break;
      }
      for (size_t i = 0; i < active.size() && ok; ++i) {
        if (!entries[i].revents) continue;
        Transfer& t = *active[i];
        if (!(t.send ? stepSend(t, entries[i].revents) : stepReceive(t, entries[i].revents))) {
          std::fprintf(stderr, "antcat: transfer of token %llu failed\n", t.token);
          ok = false;
        }
      }
    }
    for (Transfer& t : transfers) {
      if (t.file >= 0) ::close(t.file);
      if (t.socket && t.socket->GetHandle() != -1) t.socket->Close();
      if (!t.done || t.failed) ok = false;
      if (t.send) {
        sentBytes += t.bytes > 8 ? t.bytes - 8 : 0;
        if (t.done && t.finished > lastSent) lastSent = t.finished;
      } else {
        receivedBytes += t.bytes;
        if (t.done && t.finished > lastReceived) lastReceived = t.finished;
      }
      if (!options.quiet && t.done) {
        std::fprintf(stderr, "antcat: token %llu %s %llu bytes in %.3f s\n", t.token,
                     t.send ? "sent" : "received", t.send && t.bytes >= 8 ? t.bytes - 8 : t.bytes,
                     seconds(start, t.finished));
      }
    }
  }

  // Every connection reports how it ended; then its session goes away. A
  // sender's connection must have been closed by the receiver or have had
  // its data acknowledged; a receiver has checked its length already.
  ant::CAntStatistics& statistics = ant::CAntStatistics::instance();
  Clock::time_point settle = std::min(deadline, Clock::now() + std::chrono::seconds(30));
  for (const auto& connection : connections) {
    SAntConnectionOutcome outcome;
    while (!statistics.getOutcome(connection.first, outcome) && Clock::now() < settle) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    bool ended = statistics.getOutcome(connection.first, outcome);
    if (connection.second && ended && !outcome.peerFinished && !outcome.delivered) {
      std::fprintf(stderr, "antcat: the connection of token %llu failed\n", connection.first);
      ok = false;
    }
  }
  Clock::time_point released = Clock::now() + std::chrono::seconds(15);
  while (statistics.liveSessions() > 0 && Clock::now() < released) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::fprintf(stderr, "antcat: stats %s\n", statistics.summary().c_str());
  // This thread is the transport's user: it reads and writes the files and
  // the connections' sockets. Benchmarks tell its share from the transport's.
  struct rusage own = {};
  if (getrusage(RUSAGE_THREAD, &own) == 0) {
    std::fprintf(stderr, "antcat: user thread cpu=%.6f\n",
                 own.ru_utime.tv_sec + own.ru_utime.tv_usec / 1e6 + own.ru_stime.tv_sec + own.ru_stime.tv_usec / 1e6);
  }

  bool received = receivedBytes > 0 || std::any_of(options.transfers.begin(), options.transfers.end(),
                                                   [](const std::pair<bool, std::string>& t) { return !t.first; });
  unsigned long long bytes = received ? receivedBytes : sentBytes;
  double elapsed = seconds(start, received ? lastReceived : lastSent);
  double rate = elapsed > 0 ? bytes / 1e6 / elapsed : 0;
  std::printf("antcat: bytes=%llu seconds=%.3f MB/s=%.2f\n", bytes, elapsed, rate);
  std::fflush(stdout);
  Finalize();
  return ok ? 0 : 1;
}
