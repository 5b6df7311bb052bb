// A session's user side on real sockets, driven by hand on this thread's
// dispatcher: the loopback pair, the pump's reads and writes, the end of
// the user's stream after the network side finished (queued data first,
// then, for a user who stops reading, the drain time-out), the release of
// finished sessions, and a shut-down that frees sessions whose pumps still
// live; and how soon the user's bytes leave and received data reaches the
// user.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "AntEngineHarness.h"
#include "Ant/AntBackendHandler.h"
#include "Ant/AntHelper.h"
#include "Ant/AntSession.h"
#include "Ant/AntSessionManager.h"
#include "Ant/AntStatistics.h"
#include "Ant/AntTimings.h"
#include "Ant/AntUDPSockHandler.h"
#include "Ant/PacketPool.h"
#include "net/Dispatcher.h"
#include "net/TCPSocket.h"
#include "net/UDPSocket.h"
#include "sti/OS.h"

namespace {

using Clock = std::chrono::steady_clock;

// Plays an engine that has more data ready the moment the user's queue
// drains: it delivers the next chunks from inside the pump's notice.
class RefillingSession : public CAntSession {
 public:
  using CAntSession::CAntSession;
  void notifyBackendWritable() override {
    while (refills > 0 && canWriteToUser()) {
      --refills;
      TAntPacket* packet = anttest::newPacket();
      std::string text(1000, 'z');
      packet->setAt(kAntHeaderSize, reinterpret_cast<const unsigned char*>(text.data()), text.size());
      packet->resize(kAntHeaderSize + text.size());
      writePacketToUser(packet);
    }
  }
  int refills = 0;
};

class RefillingRegistry : public CAntSessionManager {
 protected:
  CAntSession* createSession(unsigned int hsIP, unsigned short hsPort, unsigned long long token,
                             unsigned int peerID, int userSocket) override {
    return new RefillingSession(*this, userSocket, hsIP, hsPort, peerID, token);
  }
};

// A registry whose sessions run no protocol: the test plays the engine's
// part through the session's notices.
class PumpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ant::SAntTimings timings;
    timings.pumpDrainMs = 300;
    ant::setTimings(timings);
    ASSERT_EQ(eSuccess, STI_OS::createTcpSocket(m_userFd));
    m_session = m_registry.newSession(0x7F000001u, 1864, 77, 2, m_userFd);
    ASSERT_NE(nullptr, m_session);
    // Joins the user's descriptor to the pair (the handshake goes nowhere:
    // there is no UDP socket).
    ASSERT_EQ(eSuccess, m_session->Connect());
  }
  void TearDown() override {
    m_registry.shutdown();
    runFor(50);
    if (m_userFd != -1) close(m_userFd);
    ant::resetTimings();
  }

  void runFor(int milliseconds) {
    auto end = Clock::now() + std::chrono::milliseconds(milliseconds);
    while (Clock::now() < end) {
      sti::Dispatcher()->HandleEvents(5);
      m_registry.releaseFinishedSessions();
    }
  }

  void deliver(const std::string& text) {
    TAntPacket* packet = anttest::newPacket();
    packet->setAt(kAntHeaderSize, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    packet->resize(kAntHeaderSize + text.size());
    m_session->writePacketToUser(packet);
  }

  // Reads what the user can read now; false once the stream ended.
  bool userReads(std::string& data) {
    char buffer[65536];
    for (;;) {
      pollfd entry = {m_userFd, POLLIN, 0};
      if (poll(&entry, 1, 0) <= 0) return true;
      ssize_t n = read(m_userFd, buffer, sizeof buffer);
      if (n == 0) return false;
      if (n < 0) return errno == EAGAIN || errno == EINTR;
      data.append(buffer, static_cast<size_t>(n));
    }
  }

  RefillingRegistry m_registry;
  CAntSession* m_session = nullptr;
  int m_userFd = -1;
};

std::string chunk(int i) { return std::string(1000, static_cast<char>('a' + i % 26)); }

}  // namespace

TEST_F(PumpTest, UserBytesLeaveInDatagramSizedPieces) {
  // Written before the connection is open: held in the pair.
  std::string text(3000, 'x');
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
  ASSERT_EQ(3000, write(m_userFd, text.data(), text.size()));
  TAntPacket* early = nullptr;
  EXPECT_EQ(eNoMoreData, m_session->readPacketFromUser(early)) << "no pump before the connection opens";
  ASSERT_EQ(eSuccess, m_session->notifyNetworkConnected());
  runFor(20);
  std::vector<size_t> sizes;
  std::string got;
  for (;;) {
    TAntPacket* packet = nullptr;
    EStatus status = m_session->readPacketFromUser(packet);
    if (status != eSuccess) {
      EXPECT_EQ(eTryLater, status);
      break;
    }
    sizes.push_back(packet->getValidSize() - kAntHeaderSize);
    got.append(reinterpret_cast<const char*>(packet->getBuffer()) + kAntHeaderSize,
               packet->getValidSize() - kAntHeaderSize);
    CPacketPool::instance()->Free(packet);
  }
  EXPECT_EQ((std::vector<size_t>{1264, 1264, 472}), sizes);
  EXPECT_EQ(text, got);
}

TEST_F(PumpTest, QueuedDataReachesTheUserBeforeTheEndOfTheStream) {
  ASSERT_EQ(eSuccess, m_session->notifyNetworkConnected());
  std::string expected;
  for (int i = 0; i < 50; ++i) {
    deliver(chunk(i));
    expected += chunk(i);
  }
  // The peer closed: everything queued is written, then the stream ends.
  m_session->notifyPeerClosed();
  std::string got;
  bool open = true;
  auto deadline = Clock::now() + std::chrono::seconds(5);
  while (open && Clock::now() < deadline) {
    runFor(5);
    open = userReads(got);
  }
  EXPECT_FALSE(open);
  EXPECT_EQ(expected, got);
}

// Data delivered from inside the pump's drain notice must still be
// written, however empty the queue was a moment before.
TEST_F(PumpTest, DataQueuedWhileTheQueueDrainsIsWritten) {
  ASSERT_EQ(eSuccess, m_session->notifyNetworkConnected());
  static_cast<RefillingSession*>(m_session)->refills = 10;
  // Room on both ends for the whole queue: it drains in a single write
  // step, and the refill comes when nothing is queued any more.
  int big = 1 << 20;
  setsockopt(m_userFd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  int backend = m_session->getBackendHandler()->getSocket()->GetHandle();
  setsockopt(backend, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  std::string expected;
  for (size_t i = 0; i < CAntBackendHandler::kQueueLimit; ++i) {
    deliver(chunk(static_cast<int>(i)));
    expected += chunk(static_cast<int>(i));
  }
  expected += std::string(10 * 1000, 'z');
  ASSERT_FALSE(m_session->canWriteToUser());
  std::string got;
  auto deadline = Clock::now() + std::chrono::seconds(3);
  while (got.size() < expected.size() && Clock::now() < deadline) {
    runFor(5);
    userReads(got);
  }
  EXPECT_EQ(expected, got);
}

TEST_F(PumpTest, AUserWhoStopsReadingIsCutOffAfterTheDrainTime) {
  int small = 4096;
  setsockopt(m_userFd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_EQ(eSuccess, m_session->notifyNetworkConnected());
  // More than the pair's buffers hold (the transport's end takes a full
  // window's worth, which the kernel doubles).
  const int chunks = 250;
  for (int i = 0; i < chunks; ++i) deliver(chunk(i));
  runFor(50);
  CAntBackendHandler* pump = m_session->getBackendHandler();
  ASSERT_NE(nullptr, pump);
  EXPECT_GT(pump->queuedCount(), 0u) << "the kernel took everything; nothing to drain";
  // The network side finished; the user never reads.
  SAntConnectionOutcome outcome;
  outcome.established = true;
  outcome.delivered = true;
  m_session->notifyNetworkDetached(outcome);
  runFor(150);
  EXPECT_EQ(1u, m_registry.getSessionCount()) << "still draining";
  runFor(400);
  // Given up: the pump and then the session are gone.
  EXPECT_EQ(0u, m_registry.getSessionCount());
  m_session = nullptr;
  // The user reads what reached its buffer, then the end (not an error).
  std::string got;
  bool open = true;
  // Through the small receive buffer this takes a few seconds.
  auto deadline = Clock::now() + std::chrono::seconds(10);
  while (open && Clock::now() < deadline) open = userReads(got);
  EXPECT_FALSE(open);
  EXPECT_LT(got.size(), chunks * 1000u);
}

TEST_F(PumpTest, AConnectionThatNeverOpenedEndsTheUsersStream) {
  // The network side gives up during the handshake: the pump is started
  // only to end the user's stream, and the session is released.
  SAntConnectionOutcome outcome;
  m_session->notifyNetworkDetached(outcome);
  std::string got;
  bool open = true;
  auto deadline = Clock::now() + std::chrono::seconds(2);
  while (open && Clock::now() < deadline) {
    runFor(5);
    open = userReads(got);
  }
  EXPECT_FALSE(open);
  EXPECT_EQ(0u, m_registry.getSessionCount());
  m_session = nullptr;
}

TEST_F(PumpTest, TheUserClosingTellsTheSession) {
  ASSERT_EQ(eSuccess, m_session->notifyNetworkConnected());
  close(m_userFd);
  m_userFd = -1;
  TAntPacket* packet = nullptr;
  runFor(20);
  EXPECT_EQ(eNoMoreData, m_session->readPacketFromUser(packet));
  EXPECT_EQ(IAntSessionLink::eSessionClosing, m_session->GetState());
  EXPECT_EQ(CAntSession::eBackendDetached, m_session->getBackendState());
}

TEST_F(PumpTest, ShutDownFreesSessionsWhosePumpsOutliveThem) {
  ASSERT_EQ(eSuccess, m_session->notifyNetworkConnected());
  for (int i = 0; i < 10; ++i) deliver(chunk(i));
  CAntSession* second = m_registry.newSession(0x7F000001u, 1864, 78, 2, -1);
  ASSERT_NE(nullptr, second);
  // The sessions go at once; their pumps are deleted on the next passes
  // and must not reach back into them (the sanitizer build checks).
  m_registry.shutdown();
  m_session = nullptr;
  EXPECT_EQ(0u, m_registry.getSessionCount());
  runFor(50);
  EXPECT_EQ(0, ant::CAntStatistics::instance().userQueue());
  std::string got;
  bool open = true;
  auto deadline = Clock::now() + std::chrono::seconds(2);
  while (open && Clock::now() < deadline) open = userReads(got);
  EXPECT_FALSE(open);
}

// A pump on its own loopback pair, without a session; `user` is the
// user's end.
class PumpReadAhead : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(eSuccess, STI_OS::createTcpSocket(user));
    int backend = -1;
    ASSERT_EQ(eSuccess, AntHelper::connectLoopbackPair(user, backend));
    sti::CTCPSocket* socket = new sti::CTCPSocket();
    socket->AttachHandle(backend);
    pump = new CAntBackendHandler(nullptr);
    ASSERT_EQ(eSuccess, sti::Dispatcher()->RegisterSocket(socket, pump, sti::CDispatcher::eRead));
  }
  void TearDown() override {
    if (pump) pump->Shutdown();
    sti::Dispatcher()->HandleEvents(0);
    if (user != -1) close(user);
  }

  int user = -1;
  CAntBackendHandler* pump = nullptr;  // the dispatcher's
};

// One read fetches as many datagrams' worth as the connection has room
// for; the pulls that follow hand out the rest without reading again, and
// the datagrams are full but the last.
TEST_F(PumpReadAhead, OneReadFillsTheRoomTheConnectionHas) {
  std::string text(20000, 'x');
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + (i * 7) % 26);
  ASSERT_EQ(static_cast<ssize_t>(text.size()), write(user, text.data(), text.size()));

  std::vector<size_t> sizes;
  std::string got;
  std::vector<size_t> readAhead;
  for (;;) {
    TAntPacket* packet = nullptr;
    EStatus status = pump->readPacket(packet, 10);
    if (status != eSuccess) {
      EXPECT_EQ(eTryLater, status);
      break;
    }
    readAhead.push_back(pump->readAheadCount());
    sizes.push_back(packet->getValidSize() - kAntHeaderSize);
    got.append(reinterpret_cast<const char*>(packet->getBuffer()) + kAntHeaderSize,
               packet->getValidSize() - kAntHeaderSize);
    CPacketPool::instance()->Free(packet);
  }
  EXPECT_EQ(text, got);
  std::vector<size_t> expected(15, 1264);
  expected.push_back(20000 - 15 * 1264);
  EXPECT_EQ(expected, sizes);
  // Ten datagrams' worth per read: nine wait after the first pull.
  EXPECT_EQ((std::vector<size_t>{9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 5, 4, 3, 2, 1, 0}), readAhead);
}

// Once fewer than half a batch wait, the pump tops the read-ahead up to a
// whole batch while the thread has nothing else to do; the bytes stay in
// order.
TEST_F(PumpReadAhead, TheBatchIsToppedUpWhenTheThreadIdles) {
  const int batch = CAntBackendHandler::kReadBatch;
  std::string text(static_cast<size_t>(2 * batch) * kAntMaxDataSize, 'x');
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + (i * 11) % 26);
  size_t written = 0;
  while (written < text.size()) {
    ssize_t n = write(user, text.data() + written, text.size() - written);
    ASSERT_GT(n, 0);
    written += static_cast<size_t>(n);
  }
  for (int i = 0; i < 5; ++i) sti::Dispatcher()->HandleEvents(0);

  std::string got;
  auto pull = [&] {
    TAntPacket* packet = nullptr;
    ASSERT_EQ(eSuccess, pump->readPacket(packet, batch));
    got.append(reinterpret_cast<const char*>(packet->getBuffer()) + kAntHeaderSize,
               packet->getValidSize() - kAntHeaderSize);
    CPacketPool::instance()->Free(packet);
  };
  pull();
  EXPECT_EQ(static_cast<size_t>(batch - 1), pump->readAheadCount());
  for (int i = 0; i < batch / 2; ++i) pull();
  EXPECT_EQ(static_cast<size_t>(batch / 2 - 1), pump->readAheadCount()) << "nothing read between pulls";
  // The first pass serves the socket's readiness (the user's data waits);
  // the next finds nothing ready and reads.
  sti::Dispatcher()->HandleEvents(0);
  sti::Dispatcher()->HandleEvents(0);
  EXPECT_EQ(static_cast<size_t>(batch), pump->readAheadCount());
  while (got.size() < text.size()) pull();
  EXPECT_EQ(text, got);
}

namespace {

// A session that sends the user's bytes as they come, one datagram per
// pull, to a peer socket; it is ready to send whenever the user wrote.
class ForwardingSession : public CAntSession {
 public:
  using CAntSession::CAntSession;
  void notifyBackendDataAvail() override {
    ++dataAvail;
    registry().notifyReadyToSend(*this);
    CAntSession::notifyBackendDataAvail();
  }
  EStatus sendPackets() override {
    TAntPacket* buffer = nullptr;
    while (readPacketFromUser(buffer) == eSuccess && buffer) {
      sendPacket(buffer);
      CPacketPool::instance()->Free(buffer);
    }
    return eNoMoreData;
  }
  CAntSessionManager& registry() { return *owner; }
  CAntSessionManager* owner = nullptr;
  int dataAvail = 0;
};

class ForwardingRegistry : public CAntSessionManager {
 protected:
  CAntSession* createSession(unsigned int hsIP, unsigned short hsPort, unsigned long long token,
                             unsigned int peerID, int userSocket) override {
    auto* session = new ForwardingSession(*this, userSocket, hsIP, hsPort, peerID, token);
    session->owner = this;
    return session;
  }
};

// Sessions with running pumps on real loopback pairs, and the UDP
// handler on a real socket whose datagrams a peer socket receives.
class PumpToNetwork : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(eSuccess, STI_OS::createUdpSocket(m_peer));
    ASSERT_EQ(eSuccess, STI_OS::bind(m_peer, 0x7F000001u, 0));
    unsigned int address = 0;
    ASSERT_EQ(eSuccess, STI_OS::getSockAddress(m_peer, address, m_peerPort));
    m_socket = new sti::CUDPSocket();
    ASSERT_EQ(eSuccess, m_socket->Listen(static_cast<unsigned short>(0), 0x7F000001u));
    m_udp = new CAntUDPSockHandler(m_registry);
    ASSERT_EQ(eSuccess, sti::Dispatcher()->RegisterSocket(m_socket, m_udp, sti::CDispatcher::eRead));
  }
  void TearDown() override {
    m_registry.shutdown();
    for (int i = 0; i < 5; ++i) sti::Dispatcher()->HandleEvents(0);
    sti::Dispatcher()->UnregisterSocket(m_socket, true);
    sti::Dispatcher()->HandleEvents(0);
    for (int fd : m_users) close(fd);
    STI_OS::closeSocket(m_peer);
  }

  // A connected session with its pump running; user is its user's end.
  ForwardingSession* open(unsigned long long token, int& user) {
    EXPECT_EQ(eSuccess, STI_OS::createTcpSocket(user));
    m_users.push_back(user);
    auto* session = static_cast<ForwardingSession*>(m_registry.newSession(0x7F000001u, 1864, token, 2, user));
    // The handshake goes nowhere: the UDP handler joins the registry after.
    m_registry.setUDPSocketHandler(nullptr);
    EXPECT_EQ(eSuccess, session->Connect());
    EXPECT_EQ(eSuccess, session->notifyNetworkConnected());
    session->setPeerAddress(sti::CFullIPAddress(0x7F000001u, m_peerPort));
    m_registry.setUDPSocketHandler(m_udp);
    return session;
  }

  // The payloads of the datagrams waiting at the peer now.
  std::vector<std::string> atPeer() {
    std::vector<std::string> out;
    for (;;) {
      pollfd entry = {m_peer, POLLIN, 0};
      if (poll(&entry, 1, 0) != 1) break;
      unsigned char bytes[2000];
      unsigned long count = 0;
      unsigned int address = 0;
      unsigned short port = 0;
      if (STI_OS::recvFrom(m_peer, bytes, sizeof bytes, count, address, port) != eSuccess) break;
      if (count >= kAntHeaderSize) out.emplace_back(reinterpret_cast<char*>(bytes) + kAntHeaderSize, count - kAntHeaderSize);
    }
    return out;
  }

  static std::string readable(int fd) {
    std::string data;
    char buffer[4096];
    for (;;) {
      pollfd entry = {fd, POLLIN, 0};
      if (poll(&entry, 1, 0) != 1) return data;
      ssize_t n = read(fd, buffer, sizeof buffer);
      if (n <= 0) return data;
      data.append(buffer, static_cast<size_t>(n));
    }
  }

  void deliver(CAntSession* session, const std::string& text) {
    TAntPacket* packet = anttest::newPacket();
    packet->setAt(kAntHeaderSize, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    packet->resize(kAntHeaderSize + text.size());
    session->writePacketToUser(packet);
  }

  ForwardingRegistry m_registry;
  sti::CUDPSocket* m_socket = nullptr;
  CAntUDPSockHandler* m_udp = nullptr;  // the dispatcher's
  int m_peer = -1;
  unsigned short m_peerPort = 0;
  std::vector<int> m_users;
};

// Runs at the start of every pass while `passes` lasts, keeping the loop
// from ever being idle.
struct EveryPass : sti::IDeferredWork {
  std::function<void()> work;
  int passes = 0;
  void DoDeferredWork() override {
    if (passes-- <= 0) return;
    work();
    sti::Dispatcher()->RunOnNextPass(this);
  }
};

}  // namespace

// The pass that finds the user's bytes also sends them: no second pass
// only to learn that the UDP socket is writable.
TEST_F(PumpToNetwork, UserBytesLeaveInThePassThatFoundThem) {
  int user = -1;
  open(90, user);
  ASSERT_EQ(5, write(user, "hello", 5));
  sti::Dispatcher()->HandleEvents(2000);
  EXPECT_EQ(std::vector<std::string>{"hello"}, atPeer());
}

// A read that found the socket empty keeps the socket's readiness on, and
// the idle top-up does not read it again until the socket reports input:
// the user's next bytes are still sent, from that report.
TEST_F(PumpToNetwork, BytesWrittenAfterTheSocketRanDryAreSent) {
  int user = -1;
  ForwardingSession* session = open(91, user);
  ASSERT_EQ(3000, write(user, std::string(3000, 'a').data(), 3000));
  sti::Dispatcher()->HandleEvents(2000);
  EXPECT_EQ(3u, atPeer().size());
  // The user writes again just as the thread, idle, tops the read-ahead up.
  ASSERT_EQ(4, write(user, "more", 4));
  const int heard = session->dataAvail;
  session->getBackendHandler()->DoDeferredWork();
  EXPECT_EQ(heard, session->dataAvail) << "the top-up read a socket known to be empty";
  std::vector<std::string> sent;
  for (int i = 0; i < 3 && sent.empty(); ++i) {
    sti::Dispatcher()->HandleEvents(2000);
    sent = atPeer();
  }
  EXPECT_EQ(std::vector<std::string>{"more"}, sent);
  EXPECT_EQ(heard + 1, session->dataAvail);
}

// Data for one user is written once no more comes for it, in the next
// busy pass, even while another session's data keeps the thread from
// idling; that one waits as long as its data keeps coming.
TEST_F(PumpToNetwork, DataForOneUserIsNotHeldBehindAnothersTraffic) {
  int busyUser = -1, quietUser = -1;
  ForwardingSession* busy = open(92, busyUser);
  ForwardingSession* quiet = open(93, quietUser);
  EveryPass feed;
  std::string fed;
  feed.passes = 6;
  feed.work = [&] {
    deliver(busy, "b");
    fed += "b";
  };
  deliver(quiet, "answer");
  sti::Dispatcher()->RunOnNextPass(&feed);
  for (int i = 0; i < 3; ++i) sti::Dispatcher()->HandleEvents(1000);
  EXPECT_EQ("answer", readable(quietUser));
  EXPECT_EQ("", readable(busyUser)) << "written while its data kept coming";
  for (int i = 0; i < 6; ++i) sti::Dispatcher()->HandleEvents(20);
  EXPECT_EQ(fed, readable(busyUser));
  EXPECT_EQ(6u, fed.size());
}
