// The data-channel handlers fed as a peer would: a connected receiving or
// sending session whose peer writes the input into the session's stream
// socket, reading what comes back or never reading it. The first byte
// chooses: bit 0 the sending side (else the receiving one), bit 1 a peer
// that reads. The rest is written in the pieces the marker cuts it into,
// each followed by turns of the loop until the handler has taken what it
// will take. However the peer behaves, the memory the session holds stays
// under a bound; a handler that queued its answers without limit trips it.
#include <sanitizer/allocator_interface.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "AntSocket/AntSocket.h"
#include "FuzzSupport.h"
#include "RecordingCallbacks.h"
#include "TransportManager/TransportManagerHandler.h"
#include "TransportManager/TransportSessions.h"
#include "net/Dispatcher.h"

namespace {

// What one session may hold on top of what it holds when it starts: its
// frame buffers and the output it may leave waiting, with room to spare.
constexpr size_t kMemoryBound = 2u << 20;

const TransportUID kPeer = [] {
  TransportUID id;
  for (size_t i = 0; i < id.size(); ++i) id[i] = static_cast<unsigned char>(0x40 + i);
  return id;
}();
const TransportUID kPackage = [] {
  TransportUID id;
  for (size_t i = 0; i < id.size(); ++i) id[i] = static_cast<unsigned char>(0xC0 + i);
  return id;
}();

// Attaches the session's handler to one end of a local stream pair that
// takes little before it refuses (so that answers back up at once) and
// keeps the other end for the peer, and a second descriptor of the
// handler's end, to see what it has not read yet.
struct PairStarter : IDataSessionStarter {
  int peerFd = -1;
  int handlerView = -1;
  EStatus StartDataSession(CTransportManagerHandler* handler, const sti::CFullIPAddress&, TransportPeerAddress,
                           unsigned long long) override {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds) != 0) return eSocketError;
    int small = 4096;
    ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    CAntSocket* socket = new CAntSocket();
    socket->AttachHandle(fds[0]);
    peerFd = fds[1];
    handlerView = ::dup(fds[0]);
    EStatus st = sti::Dispatcher()->RegisterSocket(socket, handler, sti::CDispatcher::eRead);
    if (st != eSuccess) return st;
    return handler->disNotifySocketConnected(socket);
  }
};

class Peer {
 public:
  Peer(int fd, int handlerView, bool reads, size_t baseline)
      : m_fd(fd), m_handlerView(handlerView), m_reads(reads), m_baseline(baseline) {}

  // Writes a piece as far as the session takes it; false once the session
  // has closed its end.
  bool write(const std::string& piece) {
    size_t done = 0;
    int refused = 0;
    while (done < piece.size() && refused < 8) {
      ssize_t n = ::send(m_fd, piece.data() + done, piece.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        done += static_cast<size_t>(n);
        refused = 0;
      } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        return false;
      } else {
        ++refused;
      }
      turn();
    }
    return done == piece.size();
  }

  // Turns the loop until the session has taken all it will take for now.
  void settle() {
    int last = -1, still = 0;
    for (int pass = 0; pass < 5000 && still < 3; ++pass) {
      turn();
      int unread = 0;
      if (::ioctl(m_handlerView, FIONREAD, &unread) != 0 || unread == 0) break;
      still = unread == last ? still + 1 : 0;
      last = unread;
    }
  }

 private:
  void turn() {
    sti::Dispatcher()->HandleEvents(0);
    if (m_reads) {
      char sink[65536];
      while (::recv(m_fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
      }
    }
    const size_t now = __sanitizer_get_current_allocated_bytes();
    if (now > m_baseline + kMemoryBound) {
      std::fprintf(stderr, "the session holds %zu bytes more than at its start\n", now - m_baseline);
      std::abort();
    }
  }

  int m_fd;
  int m_handlerView;
  bool m_reads;
  size_t m_baseline;
};

void feed(PairStarter& starter, bool reads, const std::vector<std::string>& pieces, size_t baseline) {
  if (starter.peerFd < 0) return;
  Peer peer(starter.peerFd, starter.handlerView, reads, baseline);
  for (const std::string& piece : pieces) {
    if (!peer.write(piece)) break;
    peer.settle();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool sending = data[0] & 1;
  const bool reads = data[0] & 2;
  std::vector<std::string> pieces = fuzz::pieces(data + 1, size - 1);

  // The transfer objects answer from memory; made before the baseline.
  auto download = std::make_shared<transporttest::RecordingDownload>();
  auto upload = std::make_shared<transporttest::RecordingUpload>();
  upload->package = kPackage;
  upload->content.assign(200000, 'u');
  PairStarter starter;
  const size_t baseline = __sanitizer_get_current_allocated_bytes();
  {
    CTransportSessions sessions(nullptr, &starter);
    const sti::CFullIPAddress server(0x7F000001u, 9);
    if (sending) {
      sessions.OnInitiateUpload(0, 55, 0x1234, upload.get(), server);
    } else {
      sessions.AddDownload(kPeer, kPackage, download.get());
      sessions.InitiateConnect(kPeer, kPackage, 77);
      if (CDownloadSessionInfo* session = sessions.Downloads().FindByFile(kPackage))
        sessions.OnInitiateDownload(static_cast<unsigned int>(session->GetEventID()), 77, 0x1234, server);
    }
    feed(starter, reads, pieces, baseline);
  }
  // The sockets the sessions left go with the loop's next pass.
  sti::Dispatcher()->HandleEvents(0);
  if (starter.peerFd >= 0) ::close(starter.peerFd);
  if (starter.handlerView >= 0) ::close(starter.handlerView);
  return 0;
}
