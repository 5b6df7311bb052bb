// TCP, listening and UDP sockets over 127.0.0.1, the acceptor, and the
// dispatcher's asynchronous connect.

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "NetTestSupport.h"
#include "net/Dispatcher.h"
#include "net/SocketAcceptor.h"
#include "net/SocketEncapsulator.h"
#include "net/TCPSocket.h"
#include "net/UDPSocket.h"

using sti::CDispatcher;
using sti::CFullHostAddress;
using sti::CFullIPAddress;
using sti::CTCPListenSocket;
using sti::CTCPSocket;
using sti::CUDPSocket;
using sti::TimeDiff;

namespace {

const unsigned int kLoopback = 0x7F000001;

// A listener on 127.0.0.1 at a port the system picks.
struct Listener {
  CTCPListenSocket socket;
  unsigned short port = 0;
  // Binds to port 0 and reads the chosen port back, so tests don't depend on a fixed port being
  // free. The checks are EXPECTs because gtest's ASSERTs return from the function and can't be
  // used in a constructor.
  explicit Listener(int backlog = 16) {
    EXPECT_EQ(socket.Listen(CFullIPAddress(kLoopback, 0), backlog), eSuccess);
    CFullIPAddress bound;
    EXPECT_EQ(socket.getSockAddr(bound), eSuccess);
    port = bound.GetPort();
  }
  CFullHostAddress target() const { return CFullHostAddress("127.0.0.1", port); }
};

// A port where nothing listens: bound, never listening.
struct DeadPort {
  // Held open for the life of the object: the bound port can't be given to anyone else, and
  // connects to it are refused because no listen follows.
  int fd = -1;
  unsigned short port = 0;
  DeadPort() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(kLoopback);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    // getsockname takes the room available from this and writes the port the system chose into sa.
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
  }
  ~DeadPort() { ::close(fd); }
};

// A listener whose accept queue is full: further connects stay pending
// because their handshake is never answered.
struct StalledListener {
  // A backlog of 0 keeps the accept queue as short as it can be. On Linux it still holds one
  // connection, so a single filler fills it and the second goes beyond it.
  Listener listener{0};
  std::vector<int> fillers;
  StalledListener() {
    for (int i = 0; i < 2; ++i) {
      // Non-blocking, as the connect that finds the queue full would otherwise hold up the
      // constructor. The results of the connects are not looked at, since being in progress is
      // expected.
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_addr.s_addr = htonl(kLoopback);
      sa.sin_port = htons(listener.port);
      ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      // The fillers stay open until the destructor, and nobody accepts them, so the queue stays
      // full while a test runs.
      fillers.push_back(fd);
    }
    ::usleep(50000);
  }
  ~StalledListener() {
    for (int fd : fillers) ::close(fd);
  }
};

// A connected pair of TCP sockets over loopback.
struct TcpPair {
  std::unique_ptr<CTCPSocket> client{new CTCPSocket};
  std::unique_ptr<CTCPSocket> server{new CTCPSocket};
  // The listener lives only as long as this constructor; a connection that has been accepted
  // doesn't need it any more.
  TcpPair() {
    Listener l;
    // A blocking connect completes without a second thread, because the kernel finishes the
    // handshake before anyone calls Accept.
    EXPECT_EQ(client->Connect(l.target(), false), eSuccess);
    // Tries for about 100 ms at most. Any status but eTryLater ends the loop, and the check below
    // tells success from failure.
    for (int i = 0; i < 100 && l.socket.Accept(*server) == eTryLater; ++i) ::usleep(1000);
    EXPECT_TRUE(server->IsAttached());
  }
};

typedef std::vector<std::string> Log;

// Writes each callback to a log, so that tests can compare the whole sequence of calls and not
// just the final state. Statuses and reasons are appended as numbers, as in "error9".
class ConnectRecorder : public sti::CSocketAttachedEventHandler<CTCPSocket> {
 public:
  // The log is shared with the test because it has to outlive the handler: the dispatcher may
  // delete the handler, and the "destroyed" entry is read after that.
  explicit ConnectRecorder(std::shared_ptr<Log> log) : m_log(std::move(log)) {}
  ~ConnectRecorder() override { m_log->push_back("destroyed"); }
  EStatus notifySocketAttach() override { return m_log->push_back("attach"), eSuccess; }
  EStatus notifySocketConnected() override { return m_log->push_back("connected"), eSuccess; }
  EStatus notifySocketDetach(DetachReason r) override {
    return m_log->push_back("detach" + std::to_string(r)), eSuccess;
  }
  // The answer decides who deletes the handler. With eSuccess the dispatcher does; tests that set
  // keepAlive to eNoMoreData delete it themselves or keep it as a local.
  EStatus notifySocketDeleted() override { return m_log->push_back("deleted"), keepAlive; }
  EStatus notifyCancelConnect() override { return m_log->push_back("cancel"), eSuccess; }
  EStatus HandleError(EStatus st) override { return m_log->push_back("error" + std::to_string(st)), eSuccess; }
  EStatus HandleConnectError(EStatus st) override {
    return m_log->push_back("connectError" + std::to_string(st)), eSuccess;
  }
  EStatus HandleConnectTimeout() override { return m_log->push_back("connectTimeout"), eSuccess; }
  // Adds whatever was read to received and hands the read's status back, so that the dispatcher
  // learns of a closed connection.
  EStatus HandleInput() override {
    m_log->push_back("input");
    unsigned char buffer[256];
    unsigned long count = 0;
    EStatus st = getSocket()->Read(sizeof buffer, buffer, count);
    received.append(reinterpret_cast<char*>(buffer), count);
    return st;
  }
  // Says there is nothing to write; the log entry lets a test show that output was never asked
  // for.
  EStatus HandleOutput() override { return m_log->push_back("output"), eNoMoreData; }

  EStatus keepAlive = eSuccess;
  std::string received;

 private:
  std::shared_ptr<Log> m_log;
};

bool contains(const Log& log, const std::string& entry) {
  return std::find(log.begin(), log.end(), entry) != log.end();
}

}  // namespace

// The count is set to 5 first to show that the calls really write 0 to it. They succeed without a
// descriptor, so a size of 0 is settled before the socket is needed.
TEST(TCPSocket, ZeroSizedReadsAndWritesTouchNothing) {
  CTCPSocket unattached;
  unsigned char byte = 0;
  unsigned long count = 5;
  EXPECT_EQ(unattached.Read(0, &byte, count), eSuccess);
  EXPECT_EQ(count, 0u);
  count = 5;
  EXPECT_EQ(unattached.Write(0, &byte, count), eSuccess);
  EXPECT_EQ(count, 0u);
  EXPECT_STREQ(unattached.ToString(), "") << "no description before a connect";
  EXPECT_FALSE(unattached.IsListenSocket());
}

TEST(TCPSocket, EndOfStreamAndNothingYetAreTellApart) {
  TcpPair pair;
  // Without this the first read would block, as nothing has been sent yet.
  ASSERT_TRUE(pair.server->SetNonblocking());
  unsigned char buffer[16];
  unsigned long count = 0;
  EXPECT_EQ(pair.server->Read(sizeof buffer, buffer, count), eTryLater);
  const unsigned char hello[] = "hello";
  ASSERT_EQ(pair.client->Write(5, hello, count), eSuccess);
  EXPECT_EQ(count, 5u);
  // The read sits in the condition because the bytes may take a moment to arrive. The loop stops
  // at the first success, so buffer and count hold that read's result.
  ASSERT_TRUE(nettest::pumpUntil([&] { return pair.server->Read(sizeof buffer, buffer, count) == eSuccess; }, 100, 1));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), count), "hello");
  pair.client->Close();
  EStatus st = eTryLater;
  // The close also takes time to arrive; until then reads report eTryLater.
  for (int i = 0; i < 100 && st == eTryLater; ++i) {
    st = pair.server->Read(sizeof buffer, buffer, count);
    if (st == eTryLater) ::usleep(1000);
  }
  EXPECT_EQ(st, eConnectionWasClosed);
}

TEST(TCPSocket, WritingToAGonePeerReportsAnErrorInsteadOfASignal) {
  // The default action would end the process if a write raised SIGPIPE.
  struct sigaction previous;
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  // The old action is kept and put back at the end, so that later tests in this process are not
  // affected.
  ASSERT_EQ(::sigaction(SIGPIPE, &dfl, &previous), 0);
  TcpPair pair;
  pair.server->Close();
  ::usleep(20000);
  std::vector<unsigned char> data(65536, 'x');
  unsigned long count = 0;
  EStatus st = eSuccess;
  // One write is not enough: the first may still succeed, as it only fills the kernel's buffer.
  // The peer's reset makes a later one fail.
  for (int i = 0; i < 50 && st == eSuccess; ++i) st = pair.client->Write(data.size(), data.data(), count);
  // Reaching this line is half of the test, since a raised SIGPIPE would have ended the process.
  EXPECT_NE(st, eSuccess);
  ::sigaction(SIGPIPE, &previous, nullptr);
}

TEST(TCPSocket, ConnectSetsPeerAndDescription) {
  Listener l;
  CTCPSocket socket;
  ASSERT_EQ(socket.Connect(l.target(), false), eSuccess);
  EXPECT_EQ(socket.GetConnectState(), sti::eConnected);
  EXPECT_EQ(socket.GetPeerAddress(), kLoopback);
  EXPECT_EQ(socket.GetPeerPort(), l.port);
  // The descriptor and port differ from run to run, so the text is put together from the live
  // values.
  std::string expected = "[fd = " + std::to_string(socket.GetHandle()) + ", peerAddress= 127.0.0.1, peerPort= " +
                         std::to_string(l.port);
  EXPECT_EQ(std::string(socket.ToString()), expected);
}

TEST(TCPSocket, AnAsynchronousConnectToASlowPeerIsInProgress) {
  StalledListener stalled;
  CTCPSocket socket;
  // The full accept queue makes this outcome certain; against an ordinary loopback listener the
  // connect might finish at once.
  ASSERT_EQ(socket.Connect(stalled.listener.target(), true), eInProgress);
  EXPECT_EQ(socket.GetConnectState(), sti::eConnecting);
  EXPECT_TRUE(socket.IsAttached());
  EXPECT_TRUE(socket.IsNonBlocking());
  // Peer and description are filled in while the connect is still under way, not only when it
  // succeeds.
  EXPECT_EQ(socket.GetPeerPort(), stalled.listener.port);
  EXPECT_NE(std::string(socket.ToString()).find("peerPort= " + std::to_string(stalled.listener.port)),
            std::string::npos);
}

TEST(TCPSocket, FailedConnectsLeaveNoDescriptor) {
  DeadPort dead;
  CTCPSocket refused;
  // The port is bound but not listening, so the system refuses at once and the blocking connect
  // returns the failure.
  EXPECT_EQ(refused.Connect(CFullHostAddress("127.0.0.1", dead.port), false), eCommunicationError);
  EXPECT_FALSE(refused.IsAttached());
  // A host that does not resolve is never turned into the invalid address
  // 255.255.255.255.
  CTCPSocket unnamed;
  // Even an asynchronous connect reports a failed lookup directly, before any descriptor is kept.
  EXPECT_EQ(unnamed.Connect(CFullHostAddress("", 80), true), eNotFound);
  EXPECT_FALSE(unnamed.IsAttached());
  EXPECT_STREQ(unnamed.ToString(), "");
}

TEST(TCPSocket, DetachHandleLeavesTheDescriptorOpen) {
  TcpPair pair;
  // Saved first, as the socket forgets the number when it is detached.
  int fd = pair.client->GetHandle();
  pair.client->DetachHandle();
  EXPECT_FALSE(pair.client->IsAttached());
  // 0xFFFF and 0 are the peer port and address of a socket with nothing attached.
  EXPECT_EQ(pair.client->GetPeerPort(), 0xFFFF);
  EXPECT_EQ(pair.client->GetPeerAddress(), 0u);
  EXPECT_NE(::fcntl(fd, F_GETFD), -1) << "still open";
  // A second socket takes the open descriptor over. It was never told the peer, so the address
  // checked below must come from the descriptor.
  CTCPSocket adopter(fd);
  EXPECT_EQ(adopter.GetHandle(), fd);
  EXPECT_EQ(adopter.GetPeerAddress(), kLoopback) << "the peer is read back on attach";
}

TEST(TCPListenSocket, RefusesToConnectAndAcceptsWithItsSettings) {
  Listener l;
  EXPECT_TRUE(l.socket.IsListenSocket());
  EXPECT_EQ(l.socket.GetConnectState(), sti::eConnected);
  // Both overloads of Connect are checked, by number and by host name.
  EXPECT_EQ(l.socket.Connect(kLoopback, 80, false), eInternalError);
  EXPECT_EQ(l.socket.Connect(CFullHostAddress("127.0.0.1", 80), false), eInternalError);
  CTCPSocket target;
  // The listener doesn't block: with nobody waiting, Accept returns at once and leaves the target
  // as it was.
  EXPECT_EQ(l.socket.Accept(target), eTryLater);
  EXPECT_FALSE(target.IsAttached()) << "untouched";
  CTCPSocket client;
  ASSERT_EQ(client.Connect(l.target(), false), eSuccess);
  EStatus st = eTryLater;
  for (int i = 0; i < 100 && (st = l.socket.Accept(target)) == eTryLater; ++i) ::usleep(1000);
  ASSERT_EQ(st, eSuccess);
  EXPECT_EQ(target.GetConnectState(), sti::eConnected);
  // The client connected in blocking mode, and on Linux an accepted descriptor doesn't inherit the
  // listener's non-blocking flag, so Accept has to set it.
  EXPECT_TRUE(target.IsNonBlocking());
  EXPECT_EQ(target.GetPeerAddress(), kLoopback);
  CFullIPAddress own;
  ASSERT_EQ(client.getSockAddr(own), eSuccess);
  // The peer port seen by the server must be the client's own local port, which the system picked
  // during the connect.
  EXPECT_EQ(target.GetPeerPort(), own.GetPort());
  int noDelay = 0;
  socklen_t len = sizeof noDelay;
  ASSERT_EQ(::getsockopt(target.GetHandle(), IPPROTO_TCP, TCP_NODELAY, &noDelay, &len), 0);
  EXPECT_NE(noDelay, 0);
}

// Follows one sender and one receiver from unconnected to exchanging datagrams. The order matters:
// each datagram sent has to be taken by a later read, or the reads after it would get the wrong
// one.
TEST(UDPSocket, ConnectRulesAndDatagrams) {
  CUDPSocket receiver;
  ASSERT_EQ(receiver.Listen(0, kLoopback), eSuccess);
  EXPECT_TRUE(receiver.IsListenSocket());
  CFullIPAddress bound;
  ASSERT_EQ(receiver.getSockAddr(bound), eSuccess);
  ASSERT_NE(bound.GetPort(), 0);

  CUDPSocket sender;
  unsigned long count = 0;
  const unsigned char data[] = "datagram";
  // A plain Write has no destination before a connect; SendTo names its own.
  EXPECT_EQ(sender.Write(8, data, count), eSocketNotConnected);
  ASSERT_EQ(sender.Connect(0, bound.GetPort(), false), eSuccess);
  EXPECT_TRUE(sender.IsAttached()) << "an address of 0 only creates the descriptor";
  EXPECT_NE(sender.GetConnectState(), sti::eConnected);
  ASSERT_EQ(sender.Connect(kLoopback, bound.GetPort(), false), eSuccess);
  // Only the connect with a real address counted: the earlier one with 0 didn't stand in its way,
  // but repeating this one is refused.
  EXPECT_EQ(sender.Connect(kLoopback, bound.GetPort(), false), eAlreadyConnected);
  ASSERT_EQ(sender.Write(8, data, count), eSuccess);
  unsigned long sent = 9;
  ASSERT_EQ(sender.SendTo(0, data, kLoopback, bound.GetPort(), sent), eSuccess);  // an empty datagram
  unsigned char in[64];
  ASSERT_EQ(receiver.Read(sizeof in, in, count), eSuccess);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(in), count), "datagram");
  CFullIPAddress senderAddress;
  ASSERT_EQ(sender.getSockAddr(senderAddress), eSuccess);
  // The receiver never connected, so its peer address is that of the datagram it has just read.
  EXPECT_EQ(receiver.GetPeerAddr(), senderAddress);
  // An empty datagram is a success with a count of 0. On a stream socket, a read of 0 bytes would
  // mean the end of the connection.
  ASSERT_EQ(receiver.Read(sizeof in, in, count), eSuccess);
  EXPECT_EQ(count, 0u);

  // The sender is connected, so the system gives it only datagrams that come from the receiver's
  // address, as these do.
  ASSERT_EQ(receiver.SendTo(3, data, kLoopback, senderAddress.GetPort(), sent), eSuccess);
  EXPECT_EQ(sent, 3u);
  // A datagram is taken whole even when no byte of it is asked for.
  ASSERT_EQ(receiver.SendTo(3, data, kLoopback, senderAddress.GetPort(), sent), eSuccess);
  // Uses up the first of the two waiting datagrams. The next read gets the second, and the
  // eTryLater after that shows that none was left behind.
  ASSERT_EQ(sender.Read(0, in, count), eSuccess);
  ASSERT_EQ(sender.Read(sizeof in, in, count), eSuccess);
  EXPECT_EQ(count, 3u);
  ASSERT_TRUE(sender.SetNonblocking());
  EXPECT_EQ(sender.Read(sizeof in, in, count), eTryLater);
  ASSERT_TRUE(receiver.SetNonblocking());
}

TEST(UDPSocket, ErrorsFromPeersNeverReachTheLoop) {
  DeadPort dead;  // a TCP port; no UDP socket is bound there either
  CUDPSocket socket;
  ASSERT_EQ(socket.Connect(kLoopback, dead.port, false), eSuccess);
  unsigned long count = 0;
  const unsigned char data[] = "x";
  // The result is ignored: a datagram goes out whether or not anyone is bound to the port.
  socket.Write(1, data, count);
  ::usleep(20000);  // the port-unreachable answer is now pending
  // On a connected UDP socket the refusal is kept as a pending error, yet GetStatus() must not
  // pass it on.
  EXPECT_EQ(socket.GetStatus(), eSuccess);
  int fd = socket.GetHandle();
  socket.Close();
  EXPECT_EQ(socket.GetHandle(), fd) << "Close leaves the descriptor usable";
  // Unlike Close(), this makes the socket forget the descriptor, so the test closes the saved
  // number itself.
  socket.DetachHandle();
  EXPECT_EQ(socket.GetHandle(), -1);
  ::close(fd);
}

// --- acceptor -----------------------------------------------------------------------

namespace {

// Static because the acceptor creates the handlers itself and the tests hold no pointer to them.
// The values last from one test to the next, so each acceptor test starts with reset().
struct AcceptLog {
  static inline int created = 0;
  static inline int connected = 0;
  static inline std::string received;
  static void reset() {
    created = 0;
    connected = 0;
    received.clear();
  }
};

class Served : public sti::CSocketAttachedEventHandler<CTCPSocket> {
 public:
  Served() { ++AcceptLog::created; }
  EStatus notifySocketConnected() override { return ++AcceptLog::connected, eSuccess; }
  // All handlers append to the same string. Two connections may be served in either order, so the
  // test checks only the length.
  EStatus HandleInput() override {
    unsigned char buffer[64];
    unsigned long count = 0;
    EStatus st = getSocket()->Read(sizeof buffer, buffer, count);
    AcceptLog::received.append(reinterpret_cast<char*>(buffer), count);
    return st;
  }
  EStatus HandleOutput() override { return eNoMoreData; }
};

class Acceptor : public sti::CSocketAcceptor<CTCPSocket, Served, CTCPListenSocket> {
 public:
  // A null result plays the part of a factory that can't deliver; created then stays 0, as no
  // Served is built.
  Served* createHandler() const override { return failHandlers ? nullptr : new Served; }
  // Keeps the status for the test and returns it unchanged instead of reporting the error as dealt
  // with.
  EStatus HandleError(CTCPListenSocket*, EStatus st) override {
    error = st;
    return st;
  }
  EStatus notifySocketDeleted(CTCPListenSocket*) override { return eSuccess; }  // owned by the test
  bool failHandlers = false;
  EStatus error = eSuccess;
};

// A listener on a loopback port the system picks, for the dispatcher to
// own once registered; null when it cannot listen.
CTCPListenSocket* newLoopbackListener(unsigned short& port) {
  // Held by a unique_ptr until release(), so the early return on a failed Listen deletes the
  // socket.
  auto listener = std::make_unique<CTCPListenSocket>();
  if (listener->Listen(CFullIPAddress(kLoopback, 0), 8) != eSuccess) return nullptr;
  CFullIPAddress bound;
  listener->getSockAddr(bound);
  port = bound.GetPort();
  return listener.release();
}

}  // namespace

TEST(SocketAcceptor, AcceptsOneConnectionPerPassEachWithItsOwnHandler) {
  AcceptLog::reset();
  unsigned short port = 0;
  CTCPListenSocket* listener = newLoopbackListener(port);
  ASSERT_NE(listener, nullptr);
  Acceptor acceptor;
  EXPECT_TRUE(acceptor.IsSocketAcceptor());
  ASSERT_EQ(sti::Dispatcher()->RegisterSocket(listener, &acceptor, CDispatcher::eRead), eSuccess);
  CTCPSocket a, b;
  // Both clients are connected before the first pass, so two connections wait when the dispatcher
  // looks. A single pass must still create only one handler.
  ASSERT_EQ(a.Connect(CFullHostAddress("127.0.0.1", port), false), eSuccess);
  ASSERT_EQ(b.Connect(CFullHostAddress("127.0.0.1", port), false), eSuccess);
  ::usleep(20000);
  sti::Dispatcher()->HandleEvents(50);
  EXPECT_EQ(AcceptLog::created, 1) << "one per readiness event";
  // The second connection is not lost: the listener is still ready and later passes pick it up.
  ASSERT_TRUE(nettest::pumpUntil([] { return AcceptLog::created == 2; }, 100));
  EXPECT_EQ(AcceptLog::connected, 2);
  unsigned long count = 0;
  const unsigned char one[] = "1", two[] = "2";
  a.Write(1, one, count);
  b.Write(1, two, count);
  ASSERT_TRUE(nettest::pumpUntil([] { return AcceptLog::received.size() == 2; }, 100));
  // The acceptor is a local, so its registration has to end before the test returns.
  sti::Dispatcher()->Close();
}

TEST(SocketAcceptor, AHandlerFactoryThatFailsDetachesTheListener) {
  AcceptLog::reset();
  unsigned short port = 0;
  CTCPListenSocket* listener = newLoopbackListener(port);
  ASSERT_NE(listener, nullptr);
  Acceptor acceptor;
  acceptor.failHandlers = true;
  ASSERT_EQ(sti::Dispatcher()->RegisterSocket(listener, &acceptor, CDispatcher::eRead), eSuccess);
  CTCPSocket a;
  ASSERT_EQ(a.Connect(CFullHostAddress("127.0.0.1", port), false), eSuccess);
  // The connection is accepted before a handler is asked for, so the failure shows only once the
  // dispatcher has run.
  ASSERT_TRUE(nettest::pumpUntil([&] { return acceptor.error != eSuccess; }, 100));
  EXPECT_EQ(acceptor.error, eNoMemory);
  EXPECT_EQ(AcceptLog::created, 0);
  // The accepted connection was closed again: the client sees its end.
  unsigned char byte;
  unsigned long count = 0;
  EStatus st = eTryLater;
  // Lets the loop below give up after 100 tries; a blocking read would hang if the connection were
  // still open.
  a.SetNonblocking();
  for (int i = 0; i < 100 && (st = a.Read(1, &byte, count)) == eTryLater; ++i) ::usleep(1000);
  EXPECT_EQ(st, eConnectionWasClosed);
  sti::Dispatcher()->Close();
}

// --- asynchronous connect ------------------------------------------------------------

TEST(AsyncConnect, ASuccessfulConnectHandsTheSocketOverForReading) {
  Listener l;
  auto log = std::make_shared<Log>();
  auto* handler = new ConnectRecorder(log);
  auto* socket = new CTCPSocket;
  EStatus st = sti::Dispatcher()->Connect(handler, l.target(), socket, true);
  // On loopback the connect may complete at once, so both results are valid. Only the one in
  // progress leaves a pending socket to check.
  ASSERT_TRUE(st == eInProgress || st == eSuccess) << st;
  if (st == eInProgress) {
    EXPECT_EQ(handler->getPendingSocketCount(), 1u);
    EXPECT_EQ(socket->GetConnectState(), sti::eConnecting);
  }
  ASSERT_TRUE(nettest::pumpUntil([&] { return contains(*log, "connected"); }, 200));
  // Compares the whole log: attach comes before connected, and no error or cancel slips in
  // between.
  EXPECT_EQ(*log, (Log{"attach", "connected"}));
  EXPECT_EQ(socket->GetConnectState(), sti::eConnected);
  EXPECT_EQ(handler->getPendingSocketCount(), 0u);
  EXPECT_EQ(handler->getSocket(), socket);
  // Registered for reading only: no output calls while idle.
  for (int i = 0; i < 3; ++i) sti::Dispatcher()->HandleEvents(5);
  // An idle connected socket is nearly always writable, so being registered for output would have
  // filled the log with these entries.
  EXPECT_FALSE(contains(*log, "output"));
  CTCPSocket server;
  // Accepted only now: the client counts as connected as soon as the handshake is done, whether or
  // not the server has taken it.
  for (int i = 0; i < 100 && l.socket.Accept(server) == eTryLater; ++i) ::usleep(1000);
  unsigned long count = 0;
  const unsigned char data[] = "over";
  server.Write(4, data, count);
  ASSERT_TRUE(nettest::pumpUntil([&] { return handler->received == "over"; }, 100));
  sti::Dispatcher()->Close();
  // The handler is gone at this point; the log can still be read because the test shares it.
  EXPECT_TRUE(contains(*log, "destroyed"));
}

TEST(AsyncConnect, ARefusedConnectIsNeverHandedOver) {
  DeadPort dead;
  auto log = std::make_shared<Log>();
  auto* handler = new ConnectRecorder(log);
  // The handler was made by the test and is deleted at its end, so the dispatcher must leave it
  // alone.
  handler->keepAlive = eNoMoreData;
  EStatus st = sti::Dispatcher()->Connect(handler, CFullHostAddress("127.0.0.1", dead.port), new CTCPSocket, true);
  // The refusal may come back from the call itself or later through the dispatcher. In the first
  // case the handler hears nothing; in the second it gets the general error before the connect
  // error.
  if (st == eInProgress) {
    ASSERT_TRUE(nettest::pumpUntil([&] { return contains(*log, "connectError21"); }, 200));
    EXPECT_EQ(*log, (Log{"error21", "connectError21"}));
  } else {
    EXPECT_EQ(st, eCommunicationError);
    EXPECT_TRUE(log->empty());
  }
  for (int i = 0; i < 3; ++i) sti::Dispatcher()->HandleEvents(5);
  EXPECT_FALSE(contains(*log, "attach"));
  EXPECT_EQ(handler->getPendingSocketCount(), 0u);
  delete handler;
}

TEST(AsyncConnect, APeerThatNeverAnswersTimesOut) {
  StalledListener stalled;
  auto log = std::make_shared<Log>();
  auto* handler = new ConnectRecorder(log);
  // Set before the connect, so that the time-out applies to it.
  sti::Dispatcher()->SetConnectTimeout(TimeDiff(200, sti::MILLISECONDS));
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(sti::Dispatcher()->Connect(handler, stalled.listener.target(), new CTCPSocket, true), eInProgress);
  ASSERT_TRUE(nettest::pumpUntil([&] { return contains(*log, "destroyed"); }, 400));
  // 10 ms less than the time-out, to allow for rounding in the timers.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(190));
  // The order is fixed: the general error, the connect error, the time-out, then the question
  // whether to delete the handler. keepAlive is still eSuccess, so the handler is destroyed.
  EXPECT_EQ(*log, (Log{"error9", "connectError9", "connectTimeout", "deleted", "destroyed"}));
  sti::Dispatcher()->HandleEvents(0);  // the socket itself goes now
}

TEST(AsyncConnect, CancellingAParkedConnectLetsTheDescriptorBeUsedAgain) {
  StalledListener stalled;
  Listener l;
  auto log = std::make_shared<Log>();
  auto* handler = new ConnectRecorder(log);
  handler->keepAlive = eNoMoreData;
  auto* socket = new CTCPSocket;
  ASSERT_EQ(sti::Dispatcher()->Connect(handler, stalled.listener.target(), socket, true), eInProgress);
  // Saved now, as the socket is deleted before the number is needed for comparison.
  int fd = socket->GetHandle();
  sti::Dispatcher()->UnregisterSocket(socket, true);
  // A connect that never completed is cancelled, not detached, since the handler was never
  // attached.
  EXPECT_EQ(*log, Log{"cancel"});
  EXPECT_EQ(handler->getPendingSocketCount(), 0u);
  sti::Dispatcher()->HandleEvents(0);  // deletes (and closes) the socket

  auto* again = new CTCPSocket;
  log->clear();
  EStatus st = sti::Dispatcher()->Connect(handler, l.target(), again, true);
  ASSERT_TRUE(st == eInProgress || st == eSuccess);
  // The system hands out the lowest free number, so getting the same one again shows that the
  // first socket closed it. The new connect must then work without being disturbed by the old one
  // under that number.
  EXPECT_EQ(again->GetHandle(), fd) << "the descriptor number came back";
  ASSERT_TRUE(nettest::pumpUntil([&] { return contains(*log, "connected"); }, 200));
  EXPECT_EQ(*log, (Log{"attach", "connected"}));
  sti::Dispatcher()->Close();
  delete handler;
}

TEST(AsyncConnect, ClosingTheDispatcherCancelsParkedConnects) {
  StalledListener stalled;
  auto log = std::make_shared<Log>();
  auto* handler = new ConnectRecorder(log);
  handler->keepAlive = eNoMoreData;
  ASSERT_EQ(sti::Dispatcher()->Connect(handler, stalled.listener.target(), new CTCPSocket, true), eInProgress);
  sti::Dispatcher()->Close();
  // No "deleted" entry follows, even though keepAlive would have been asked for there.
  EXPECT_EQ(*log, Log{"cancel"});
  delete handler;
}

TEST(AsyncConnect, ADestroyedHandlerTakesItsPendingConnectsAlong) {
  StalledListener stalled;
  auto log = std::make_shared<Log>();
  auto* handler = new ConnectRecorder(log);
  auto* socket = new CTCPSocket;
  ASSERT_EQ(sti::Dispatcher()->Connect(handler, stalled.listener.target(), socket, true), eInProgress);
  // Destroying the handler withdraws its pending connect. No "cancel" is logged, as the recorder's
  // overrides are out of reach once its own destructor has run.
  delete handler;
  EXPECT_EQ(*log, Log{"destroyed"});
  EXPECT_FALSE(sti::Dispatcher()->IsRegistered(socket));
  // Neither the time-out nor the deletion reaches the dead handler.
  sti::Dispatcher()->SetConnectTimeout(TimeDiff(10, sti::MILLISECONDS));
  // Five passes of 5 give the short time-out a chance to expire and the dispatcher a chance to
  // dispose of the socket.
  for (int i = 0; i < 5; ++i) sti::Dispatcher()->HandleEvents(5);
  EXPECT_EQ(*log, Log{"destroyed"});
}

TEST(AsyncConnect, AnUnresolvableHostFailsAtOnce) {
  auto log = std::make_shared<Log>();
  ConnectRecorder handler(log);
  handler.keepAlive = eNoMoreData;
  // The failure is given only as the return value: the handler gets no callback and, being a
  // local, must not be deleted.
  EXPECT_EQ(sti::Dispatcher()->Connect(&handler, CFullHostAddress("", 1), new CTCPSocket, true), eNotFound);
  EXPECT_TRUE(log->empty());
}

TEST(BufferedTCPSocket, ConnectsBuffersAndReadsInPlace) {
  Listener l;
  sti::CBufferedEncapsulator<CTCPSocket, 65336> client;
  ASSERT_EQ(client.Connect(l.target(), false), eSuccess);
  // The buffered socket is itself the socket it wraps, so both pointers are the same.
  EXPECT_EQ(client.GetEncapsulatedSocket(), &client);
  CTCPSocket server;
  for (int i = 0; i < 100 && l.socket.Accept(server) == eTryLater; ++i) ::usleep(1000);
  ASSERT_TRUE(server.IsAttached());
  std::string request = "GET / HTTP/1.1\r\n\r\n";
  unsigned long written = 0;
  // Set to true so that the check below proves Write clears it when everything has gone out.
  bool pending = true;
  ASSERT_EQ(client.Write(reinterpret_cast<const unsigned char*>(request.data()), request.size(), written, pending),
            eSuccess);
  EXPECT_EQ(written, request.size());
  EXPECT_FALSE(pending);
  unsigned char in[64];
  unsigned long count = 0;
  ASSERT_EQ(server.Read(sizeof in, in, count), eSuccess);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(in), count), request);
  ASSERT_EQ(server.Write(5, reinterpret_cast<const unsigned char*>("reply"), count), eSuccess);
  const unsigned char* block = nullptr;
  unsigned long got = 0;
  ASSERT_EQ(client.Read(&block, got), eSuccess);
  // The block points into the client's own buffer, so it is compared before CompleteRead gives
  // those bytes back.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(block), got), "reply");
  client.CompleteRead(got);
  EXPECT_EQ(client.GetBufferedSize(), 0u);
  server.Close();
  // Needed for the loop below, which relies on eTryLater to count its tries.
  ASSERT_TRUE(client.SetNonblocking());
  EStatus st = eTryLater;
  for (int i = 0; i < 100 && (st = client.Read(&block, got)) == eTryLater; ++i) ::usleep(1000);
  EXPECT_EQ(st, eConnectionWasClosed);
}
