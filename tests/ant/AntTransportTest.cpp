// The Ant transport in one process with its real thread and sockets: the
// ant_ functions, the UDP port, the command records, CAntSocket, and
// openings that fail (silent server, replies from the wrong place, a peer
// that never answers), each of which must end as the end of the user's
// stream. Time constants are shortened so the slow paths take a second.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "../support/ChildProcess.h"
#include "../support/ThreadSleeps.h"
#include "AntEngineHarness.h"
#include "Ant/Ant.h"
#include "Ant/AntStatistics.h"
#include "Ant/AntThread.h"
#include "Ant/AntTimings.h"
#include "AntSocket/AntSocket.h"
#include "main/SVService.h"
#include "sti/OS.h"

namespace {

constexpr unsigned int kLoopback = 0x7F000001u;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A plain UDP socket on 127.0.0.1 standing for a server or a peer.
class UdpEndpoint {
 public:
  UdpEndpoint() {
    m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(kLoopback);
    bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
    m_port = ntohs(address.sin_port);
  }
  ~UdpEndpoint() { close(m_fd); }
  unsigned short port() const { return m_port; }

  // One datagram within the time, with its source; false when none came.
  bool receive(std::vector<unsigned char>& bytes, sti::CFullIPAddress& source, int timeoutMs) {
    pollfd entry = {m_fd, POLLIN, 0};
    if (poll(&entry, 1, timeoutMs) <= 0) return false;
    bytes.resize(2048);
    sockaddr_in from{};
    socklen_t length = sizeof from;
    ssize_t n = recvfrom(m_fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (n < 0) return false;
    bytes.resize(static_cast<size_t>(n));
    source.Set(ntohl(from.sin_addr.s_addr), ntohs(from.sin_port));
    return true;
  }
  void send(const std::vector<unsigned char>& bytes, const sti::CFullIPAddress& to) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(to.GetIP());
    address.sin_port = htons(to.GetPort());
    sendto(m_fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }

 private:
  int m_fd = -1;
  unsigned short m_port = 0;
};

int typeOf(const std::vector<unsigned char>& bytes) {
  if (bytes.size() < 8) return -1;
  unsigned int op = bytes[4] | (bytes[5] << 8) | (bytes[6] << 16) | (static_cast<unsigned int>(bytes[7]) << 24);
  return CAntOp(op).getType();
}

// Reads the descriptor until the end of the stream; false when an error
// or the time limit came first.
bool readsToEnd(int fd, int timeoutMs, std::string* data = nullptr) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    if (left <= 0) return false;
    pollfd entry = {fd, POLLIN, 0};
    if (poll(&entry, 1, left) <= 0) continue;
    char buffer[4096];
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return false;
    }
    if (data) data->append(buffer, static_cast<size_t>(n));
  }
}

// Short time constants: retries every 100 ms.
void useFastTimings(int connectTimeoutMs = 60000) {
  ant::SAntTimings timings;
  timings.handshakeRetryMs = 100;
  timings.closingMs = 500;
  timings.timeWaitMs = 500;
  timings.connectTimeoutMs = connectTimeoutMs;
  ant::setTimings(timings);
}

unsigned short freeUdpPort() {
  UdpEndpoint probe;
  return probe.port();
}

class AntTransport : public ::testing::Test {
 protected:
  void SetUp() override {
    STI_OS::setLocalAddressProbe(kLoopback);
    m_bindAddress = CAntThread::getBindAddress();
  }
  // The bind address outlives Finalize: a case that changes it puts it back.
  void TearDown() override {
    Finalize();
    CAntThread::setBindAddress(m_bindAddress);
  }

 private:
  unsigned int m_bindAddress = 0;
};

}  // namespace

// --- the functions and the thread ----------------------------------------------

TEST_F(AntTransport, LocalPortIsZeroBeforeInitAndTheWantedOneAfter) {
  EXPECT_EQ(0, ant_get_local_port());
  unsigned short wanted = freeUdpPort();
  ASSERT_EQ(0, ant_init(wanted, true));
  EXPECT_EQ(wanted, ant_get_local_port());
  // A second start keeps the socket it has.
  EXPECT_EQ(0, ant_init(static_cast<unsigned short>(wanted + 1), true));
  EXPECT_EQ(wanted, ant_get_local_port());
}

// With no connection the thread sleeps until a timer, a command, a
// datagram or the stop is due, not on the 5 ms pace of a running session:
// over a second it sleeps a few times at most (a 5 ms loop, two hundred; a
// 100 ms cap, ten), whatever the load. It still answers a command at once,
// and the stop ends it at once (a stop that did not wake it would wait for
// the longest idle sleep, a minute).
TEST_F(AntTransport, AnIdleThreadSleepsWithoutPolling) {
  ASSERT_EQ(0, ant_init(0, true));
  const unsigned short port = static_cast<unsigned short>(ant_get_local_port());
  const long slept = testsupport::sleepsOver("ANT", std::chrono::milliseconds(1000), std::chrono::milliseconds(200));
  ASSERT_GE(slept, 0) << "no ANT thread";
  EXPECT_LE(slept, 3) << "the idle ANT thread was woken that often in a second";
  EXPECT_EQ(0, ant_set_id(4321));
  EXPECT_EQ(0, ant_init(0, true));
  EXPECT_EQ(port, ant_get_local_port());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto stop = Clock::now();
  Finalize();
  EXPECT_LT(secondsSince(stop), 10.0);
}

TEST_F(AntTransport, ATakenPortFallsBackToOneTheSystemChooses) {
  int holder = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  ASSERT_EQ(0, bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address));
  socklen_t length = sizeof address;
  getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
  unsigned short taken = ntohs(address.sin_port);
  ASSERT_EQ(0, ant_init(taken, true));
  EXPECT_NE(0, ant_get_local_port());
  EXPECT_NE(taken, ant_get_local_port());
  close(holder);
}

TEST_F(AntTransport, InitFailsPromptlyWhenNoUdpPortCanBeBound) {
  // An address this machine does not have: binding fails for every port.
  CAntThread::setBindAddress(0xCB007107u);  // 203.0.113.7, a documentation address
  Clock::time_point start = Clock::now();
  EXPECT_EQ(1, ant_init(0, true));
  EXPECT_LT(secondsSince(start), 5.0);
  EXPECT_EQ(0, ant_get_local_port());
}

TEST_F(AntTransport, IdAndPriorityAreTakenForAnyDescriptor) {
  ASSERT_EQ(0, ant_init(0, true));
  EXPECT_EQ(0, ant_set_id(1234));
  EXPECT_EQ(0, ant_set_priority(987, 1));
  EXPECT_EQ(-1, ant_set_priority(987, 4));
  EXPECT_EQ(-1, ant_set_priority(987, -1));
  ant_socket_stats_t stats = {77};
  EXPECT_EQ(0, ant_get_socket_stats(987, &stats));
  EXPECT_EQ(77u, stats.reserved);
}

namespace {

// Holds the thread it is delivered to until released: a thread that is
// alive but does not answer.
std::atomic<bool> gHeld{false};
std::atomic<bool> gRelease{false};
void holdThread(int) {
  gHeld = true;
  while (!gRelease.load()) {
  }
}

}  // namespace

// A caller waits a bounded time for the ANT thread: one that no longer
// answers makes a connect fail instead of hanging its caller.
TEST_F(AntTransport, ConnectGivesUpWhenTheThreadDoesNotAnswer) {
  ASSERT_EQ(0, ant_init(0, true));
  int fd = ant_socket();
  ASSERT_GE(fd, 0);
  struct sigaction action {};
  action.sa_handler = holdThread;
  ASSERT_EQ(0, sigaction(SIGUSR1, &action, nullptr));
  ASSERT_EQ(0, pthread_kill(CAntThread::instance()->getThreadID(), SIGUSR1));
  while (!gHeld.load()) std::this_thread::yield();
  CAnt::setReplyTimeout(300);
  Clock::time_point start = Clock::now();
  EXPECT_EQ(-1, ant_async_connect(fd, kLoopback, 9, 3, 0x7777));
  EXPECT_GE(secondsSince(start), 0.29);
  EXPECT_LT(secondsSince(start), 10.0);
  gRelease = true;
  CAnt::setReplyTimeout(CAnt::kReplyTimeoutMs);
  // The late answer to the abandoned request is not taken for the next one.
  int next = ant_socket();
  ASSERT_GE(next, 0);
  EXPECT_EQ(0, ant_async_connect(next, kLoopback, 9, 3, 0x7778));
  EXPECT_EQ(0, ant_async_connect(ant_socket(), kLoopback, 9, 3, 0x7779));
  close(fd);
  close(next);
}

// Commands come from several threads at once; a torn record would end the
// reading of commands (an unknown type), so the thread must still answer.
TEST_F(AntTransport, CommandsFromManyThreadsStayWhole) {
  ASSERT_EQ(0, ant_init(0, true));
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 2000; ++i) {
        ant_set_priority(1000 + t, i % 4);
        ant_set_id(static_cast<unsigned int>(t * 100000 + i));
      }
    });
  }
  // Requests that wait for the thread's reply, from several threads at
  // once: each gets its own.
  std::atomic<int> answered{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &answered] {
      for (int i = 0; i < 25; ++i) {
        int fd = ant_socket();
        if (fd == -1) continue;
        if (ant_async_connect(fd, kLoopback, 9, 3, 0x9000 + t * 100 + i) == 0) ++answered;
        close(fd);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(100, answered.load());
  unsigned short port = static_cast<unsigned short>(ant_get_local_port());
  EXPECT_EQ(0, ant_init(0, true));
  EXPECT_EQ(port, ant_get_local_port());
}

TEST(AntCommands, UnknownRecordsEndTheQueueAndRecordTwoIsIgnored) {
  CAntControlHandler handler;
  SAntInternalMsg record;
  record.type = SAntInternalMsg::eUnused;
  EXPECT_EQ(eSuccess, handler.HandleMessage(record));
  record.type = 9;
  EXPECT_EQ(eInternalError, handler.HandleMessage(record));
  record.type = SAntInternalMsg::eSetID;
  record.body.setID.id = 55;
  EXPECT_EQ(eSuccess, handler.HandleMessage(record));
  EXPECT_EQ(55u, CAntThread::instance()->getMyID());
  Finalize();
}

// --- CAntSocket -----------------------------------------------------------------

TEST_F(AntTransport, AnAntSocketConnectsOnlyThroughTheHandshakeServer) {
  ASSERT_EQ(0, ant_init(0, true));
  CAntSocket plain;
  EXPECT_EQ(eInternalError, plain.Connect(kLoopback, 80, true));
  EXPECT_EQ(eInternalError, plain.Connect(sti::CIPAddress(kLoopback), sti::CIPPort(80), true));
  EXPECT_EQ(-1, plain.GetHandle());

  CAntSocket socket;
  CAntAddress address(sti::CFullIPAddress(kLoopback, 1864), 5, 0x42);
  EXPECT_EQ(eInProgress, socket.Connect(address, true));
  std::string expected = "[fd= " + std::to_string(socket.GetHandle()) + ", hs= 127.0.0.1:1864, peer id= 5";
  EXPECT_EQ(expected, socket.ToString());
  // The descriptor is joined at once: it is writable before any peer.
  pollfd entry = {socket.GetHandle(), POLLOUT, 0};
  EXPECT_EQ(1, poll(&entry, 1, 1000));
  EXPECT_EQ(eSuccess, socket.SetPriority(0));
}

TEST_F(AntTransport, ASecondConnectWithATokenInUseEndsAtOnce) {
  UdpEndpoint server;
  ASSERT_EQ(0, ant_init(0, true));
  CAntSocket first, second;
  ASSERT_EQ(eSuccess, first.Connect(kLoopback, server.port(), 2, 0x3333, false));
  // A synchronous connect would find the stream ended already (21).
  ASSERT_EQ(eInProgress, second.Connect(kLoopback, server.port(), 2, 0x3333, true));
  // The second one ends (a plain end of stream, no error) ...
  EXPECT_TRUE(readsToEnd(second.GetHandle(), 2000));
  // ... while the first one is still trying.
  pollfd entry = {first.GetHandle(), POLLIN, 0};
  EXPECT_EQ(0, poll(&entry, 1, 200));
}

TEST(AntAddress, DestructionLeavesNoPeerOrToken) {
  const unsigned long long token = 0x1122334455667788ULL;
  const unsigned int peer = 0xA5A5A5A5u;
  auto contains = [](const unsigned char* bytes, size_t size, const void* value, size_t length) {
    for (size_t i = 0; i + length <= size; ++i)
      if (std::memcmp(bytes + i, value, length) == 0) return true;
    return false;
  };
  alignas(CAntAddress) unsigned char storage[sizeof(CAntAddress)];
  CAntAddress* address = new (storage) CAntAddress(sti::CFullIPAddress(kLoopback, 1), peer, token);
  EXPECT_EQ(peer, address->GetPeer());
  EXPECT_EQ(token, address->GetToken());
  ASSERT_TRUE(contains(storage, sizeof storage, &token, sizeof token));
  ASSERT_TRUE(contains(storage, sizeof storage, &peer, sizeof peer));
  address->~CAntAddress();
  EXPECT_FALSE(contains(storage, sizeof storage, &token, sizeof token));
  EXPECT_FALSE(contains(storage, sizeof storage, &peer, sizeof peer));
}

// --- openings that fail end the user's stream --------------------------------

TEST_F(AntTransport, NoReplyEndsTheStreamAfterElevenRegistrations) {
  useFastTimings();
  UdpEndpoint server;
  ASSERT_EQ(0, ant_init(0, true));
  ant_set_id(1);
  CAntSocket socket;
  Clock::time_point start = Clock::now();
  ASSERT_EQ(eSuccess, socket.Connect(kLoopback, server.port(), 2, 0x5151, false));
  // Bytes written before the end are simply accepted.
  ASSERT_EQ(5, write(socket.GetHandle(), "hello", 5));
  EXPECT_TRUE(readsToEnd(socket.GetHandle(), 10000));
  double elapsed = secondsSince(start);
  EXPECT_GT(elapsed, 0.9);
  EXPECT_LT(elapsed, 5.0);
  int registrations = 0;
  std::vector<unsigned char> bytes;
  sti::CFullIPAddress source;
  while (server.receive(bytes, source, 100)) {
    if (typeOf(bytes) == eAntHS) ++registrations;
  }
  EXPECT_EQ(11, registrations);
}

TEST_F(AntTransport, APeerThatNeverAnswersEndsAtTheConnectTimeout) {
  // The server answers every registration, naming a peer that is silent:
  // the opening alternates between AntHS and SynSent until the connect
  // timer ends it.
  useFastTimings(1500);
  UdpEndpoint server;
  UdpEndpoint silentPeer;
  ASSERT_EQ(0, ant_init(0, true));
  ant_set_id(1);
  CAntSocket socket;
  Clock::time_point start = Clock::now();
  ASSERT_EQ(eSuccess, socket.Connect(kLoopback, server.port(), 2, 0x6161, false));
  int registrations = 0, syns = 0;
  bool ended = false;
  while (!ended && secondsSince(start) < 10) {
    std::vector<unsigned char> bytes;
    sti::CFullIPAddress source;
    if (server.receive(bytes, source, 20) && typeOf(bytes) == eAntHS) {
      ++registrations;
      CAntPacketHeader header;
      header.initAntHSReply(0, 0);
      CAntHSReply reply;
      reply.peerAddress = sti::CFullIPAddress(kLoopback, silentPeer.port());
      reply.token = 0x6161;
      server.send(anttest::encode(header, reply), source);
    }
    while (silentPeer.receive(bytes, source, 0))
      if (typeOf(bytes) == eAntSyn) ++syns;
    pollfd entry = {socket.GetHandle(), POLLIN, 0};
    if (poll(&entry, 1, 0) == 1) {
      char c;
      ended = read(socket.GetHandle(), &c, 1) == 0;
    }
  }
  EXPECT_TRUE(ended);
  EXPECT_LT(secondsSince(start), 4.0);
  EXPECT_GE(registrations, 2);  // SynSent ran out and registered again
  EXPECT_GE(syns, 10);
}

// The stand-in server pairs our session with a peer played by the test. In
// normal and delayed modes our Syn reaches the peer; a reply with another
// token or from another port must not count.
TEST_F(AntTransport, RepliesCountOnlyFromTheServerWithTheToken) {
  struct Case {
    const char* mode;
    bool synExpected;
  };
  const Case cases[] = {{"normal", true}, {"delayed", true}, {"wrong-token", false}, {"other-port", false}};
  useFastTimings();
  ASSERT_EQ(0, ant_init(0, true));
  ant_set_id(1);
  testsupport::TempDir dir;
  unsigned long long token = 0x7000;
  for (const Case& c : cases) {
    std::vector<std::string> options = {"--mode", c.mode};
    if (std::string(c.mode) == "delayed") options.insert(options.end(), {"--delay-ms", "300"});
    testsupport::HandshakeServer server(dir, options, c.mode);
    ASSERT_NE(0, server.port()) << c.mode;
    ++token;
    // The peer registers first, from its own socket.
    UdpEndpoint peer;
    CAntPacketHeader header;
    header.initAntHS(0, 0);
    CAntHS hs;
    hs.myID = 2;
    hs.peerID = 1;
    hs.token = token;
    hs.localPort = peer.port();
    hs.localIPs.push_back(sti::CIPAddress(kLoopback));
    peer.send(anttest::encode(header, hs), sti::CFullIPAddress(kLoopback, server.port()));

    CAntSocket socket;
    ASSERT_EQ(eSuccess, socket.Connect(kLoopback, server.port(), 2, token, false));
    bool sawSyn = false, sawReply = false;
    Clock::time_point start = Clock::now();
    while (secondsSince(start) < 2.5 && !(sawSyn && sawReply)) {
      std::vector<unsigned char> bytes;
      sti::CFullIPAddress source;
      if (!peer.receive(bytes, source, 50)) continue;
      if (typeOf(bytes) == eAntHSReply) sawReply = true;
      if (typeOf(bytes) == eAntSyn) {
        sawSyn = true;
        CAntSyn syn = anttest::Datagram{bytes, source, {}}.payload<CAntSyn>();
        EXPECT_EQ(token, syn.token) << c.mode;
        EXPECT_EQ(1u, syn.myID) << c.mode;
        EXPECT_EQ(2u, syn.peerID) << c.mode;
        EXPECT_EQ(64u, syn.windowSize) << c.mode;
        EXPECT_EQ(ant_get_local_port(), source.GetPort()) << c.mode;
      }
    }
    EXPECT_EQ(c.synExpected, sawSyn) << c.mode;
    EXPECT_TRUE(sawReply) << c.mode << ": the stand-in answered the peer";
    if (!c.synExpected) EXPECT_TRUE(readsToEnd(socket.GetHandle(), 5000)) << c.mode;
  }
}

// --- shut-down ------------------------------------------------------------------

// A peer: a real engine on a loopback socket, driven from this thread, with
// the handshake server played here too; open() joins it to a connection
// the library makes.
struct LoopbackPeer {
  explicit LoopbackPeer(unsigned long long token)
      : token(token),
        library(kLoopback, static_cast<unsigned short>(ant_get_local_port())),
        at(kLoopback, wire.port()),
        node(at, 2, 1, 9, ownServer, token, ant::getTimings()) {
    node.link.onSend = [this](const anttest::Datagram& d) {
      if (d.to == library) wire.send(d.bytes, library);
    };
  }
  // Lets datagrams from the library reach the engine until done() or the time.
  bool carry(const std::function<bool()>& done, int ms) {
    const Clock::time_point start = Clock::now();
    while (!done() && secondsSince(start) * 1000 < ms) {
      std::vector<unsigned char> bytes;
      sti::CFullIPAddress source;
      if (wire.receive(bytes, source, 20) && anttest::accepts(node.link, {bytes, source, at}, token)) {
        node.receive(bytes, source);
      }
      node.pump();
    }
    return done();
  }
  bool reaches(CAntNetworkHandler::EState state) {
    return carry([&] { return node.state() == state; }, 3000);
  }
  // Connects `socket` to this peer; true once the peer is Established.
  bool open(CAntSocket& socket) {
    if (socket.Connect(kLoopback, server.port(), 2, token, false) != eSuccess) return false;
    std::vector<unsigned char> hs;
    sti::CFullIPAddress from;
    if (!server.receive(hs, from, 2000)) return false;
    server.send(anttest::hsReplyNaming(at, token), from);
    if (node.engine->connect() != eSuccess) return false;
    node.receive(anttest::hsReplyNaming(library, token), ownServer);
    return reaches(CAntNetworkHandler::eEstablished);
  }

  const unsigned long long token;
  UdpEndpoint server, wire;
  const sti::CFullIPAddress library;
  const sti::CFullIPAddress at;
  const sti::CFullIPAddress ownServer{kLoopback, 9};  // the peer's own server: never reached
  anttest::Node node;
};

// A connection whose own close is done must not hold the stop, whether the
// peer closed too (the library's side waits in TimeWait) or keeps its side
// open (FinWait2): the thread ends at once instead of after the closing
// bound or the five-second grace.
TEST_F(AntTransport, AConnectionWhoseCloseIsDoneDoesNotHoldTheStop) {
  for (bool peerCloses : {true, false}) {
    SCOPED_TRACE(peerCloses ? "TimeWait" : "FinWait2");
    ASSERT_EQ(0, ant_init(0, true));
    ant_set_id(1);
    LoopbackPeer peer(peerCloses ? 0x5A5A01 : 0x5A5A03);
    CAntSocket socket;
    ASSERT_TRUE(peer.open(socket)) << "the peer reached state " << peer.node.state();

    // The user closes: Fin from the library, FinAck from the peer.
    ASSERT_EQ(0, ::shutdown(socket.GetHandle(), SHUT_RDWR));
    ASSERT_TRUE(peer.reaches(CAntNetworkHandler::eCloseWait));
    if (peerCloses) {
      peer.node.link.sessionState = IAntSessionLink::eSessionClosing;
      peer.node.engine->notifyBackendClosed();
      // The library's FinAck ends the peer's side.
      ASSERT_TRUE(peer.reaches(CAntNetworkHandler::eClosed));
      EXPECT_TRUE(peer.node.link.outcome.delivered);
    } else {
      // Time for the FinAck to reach the library.
      peer.carry([] { return false; }, 500);
    }

    const Clock::time_point stop = Clock::now();
    Finalize();
    EXPECT_LT(secondsSince(stop), 2.5) << "the closed connection held the stop";
  }
}

// A connection whose close is not done keeps it after the stop: its Fin is
// repeated to a peer that does not answer, until the grace ends it.
TEST_F(AntTransport, AConnectionStillClosingKeepsItsCloseAfterTheStop) {
  ant::SAntTimings timings;
  timings.finRetryMs = 200;
  timings.shutdownGraceMs = 3000;
  ant::setTimings(timings);
  struct Reset {
    ~Reset() { ant::resetTimings(); }
  } reset;
  ASSERT_EQ(0, ant_init(0, true));
  ant_set_id(1);
  LoopbackPeer peer(0x5A5A02);
  CAntSocket socket;
  ASSERT_TRUE(peer.open(socket)) << "the peer reached state " << peer.node.state();

  // The stop closes the user side; the peer stays silent from here on (and
  // only raw bytes are read: the library's objects go with the stop).
  const Clock::time_point stop = Clock::now();
  int fins = 0;
  // The stop runs on the thread that started the library, as a host's does
  // (the library's per-thread objects of that thread go with it); the wire
  // is read beside it.
  std::thread reader([&] {
    while (secondsSince(stop) < 2.0) {
      std::vector<unsigned char> bytes;
      sti::CFullIPAddress source;
      if (peer.wire.receive(bytes, source, 50) && typeOf(bytes) == eAntFin) ++fins;
    }
  });
  Finalize();
  reader.join();
  EXPECT_GE(fins, 2) << "the closing connection was dropped at the stop";
  EXPECT_LT(secondsSince(stop), 30.0);
}
