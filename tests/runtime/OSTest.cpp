/*
 * Runs the STI_OS calls against the real kernel and checks the EStatus they return together with
 * the outputs they leave behind. Socket tests stay on loopback: a receiving side binds to port 0,
 * and the chosen port is read back before the other side connects or sends. TcpPair closes its
 * three descriptors in its destructor; other tests close theirs by hand. The SIGPIPE action and
 * the descriptor limit belong to the whole process, so the tests that change them put them back,
 * while the network namespace is changed in a forked child.
 */
#include "sti/OS.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <netinet/udp.h>
#include <string>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

// --- error numbers --------------------------------------------------------------

TEST(OSErrors, ErrnoTableMapsEverySymbol) {
  // Pairs of errno value and expected status. EAGAIN and EWOULDBLOCK are the same number on Linux,
  // so their rows must agree. The last five rows lie outside the mapping, among them a negative
  // number, and check the fallback.
  const struct {
    int err;
    EStatus status;
  } table[] = {
      {0, eSuccess},
      {ENOEXEC, eFail},
      {ENETDOWN, eCommunicationError},
      {ENETUNREACH, eCommunicationError},
      {ENETRESET, eCommunicationError},
      {ECONNABORTED, eCommunicationError},
      {ECONNREFUSED, eCommunicationError},
      {EHOSTDOWN, eCommunicationError},
      {ENOMEM, eNoMemory},
      {ESRCH, eNotFound},
      {ENXIO, eNotFound},
      {ECHILD, eNotFound},
      {ETIMEDOUT, eTimeout},
      {ETIME, eTimeout},
      {E2BIG, eInvalidParam},
      {EBADF, eInvalidParam},
      {ENOTBLK, eInvalidParam},
      {EINVAL, eInvalidParam},
      {ENOTTY, eInvalidParam},
      {EDOM, eInvalidParam},
      {EDESTADDRREQ, eInvalidParam},
      {EADDRNOTAVAIL, eInvalidParam},
      {ENOSTR, eInvalidParam},
      {ENOSYS, eNotImplemented},
      {EPERM, eAccessDenied},
      {EACCES, eAccessDenied},
      {EHOSTUNREACH, eNoReach},
      {EPIPE, eConnectionWasClosed},
      {ENFILE, eTooManySockets},
      {EMFILE, eTooManySockets},
      {EINTR, eTryLater},
      {EBUSY, eTryLater},
      {EAGAIN, eTryLater},
      {EWOULDBLOCK, eTryLater},
      {ENODATA, eTryLater},
      {EFBIG, eOutOfBounds},
      {ENOSPC, eOutOfBounds},
      {ERANGE, eOutOfBounds},
      {EMSGSIZE, eOutOfBounds},
      {ENAMETOOLONG, eOutOfBounds},
      {EOVERFLOW, eOutOfBounds},
      {EINPROGRESS, eInProgress},
      {EALREADY, eInProgress},
      {EIO, eIOError},
      {ESTALE, eIOError},
      {EFAULT, eBadAddress},
      {EEXIST, eAlreadyExists},
      {ENOTSOCK, eInvalidSocket},
      {ESHUTDOWN, eInvalidSocket},
      {EISCONN, eAlreadyConnected},
      {ENOTCONN, eSocketNotConnected},
      {EADDRINUSE, eAlreadyInUse},
      {ECONNRESET, eConnectionResetByPeer},
      {ENOENT, eFileNotFound},
      // Not in the table: internal error.
      {ENOTSUP, eInternalError},
      {ELOOP, eInternalError},
      {EDEADLK, eInternalError},
      {100000, eInternalError},
      {-1, eInternalError},
  };
  for (const auto& row : table) {
    EXPECT_EQ(STI_OS::ParseError(row.err), row.status) << "errno " << row.err;
  }
}

TEST(OSErrors, ParseErrorGivesTheSystemText) {
  const char* text = nullptr;
  EXPECT_EQ(STI_OS::ParseError(ECONNRESET, &text), eConnectionResetByPeer);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, strerror(ECONNRESET));
}

// errno keeps its old value after a successful call, so it may be consulted for negative results
// alone. The stale EAGAIN before OS_CALL(0) checks this; a positive result, such as a byte count
// of 5, is success too.
TEST(OSErrors, OsCallUsesErrnoOnlyForNegativeResults) {
  errno = EAGAIN;
  EXPECT_EQ(STI_OS::OS_CALL(-1), eTryLater);
  errno = EAGAIN;
  EXPECT_EQ(STI_OS::OS_CALL(0), eSuccess);
  EXPECT_EQ(STI_OS::OS_CALL(5), eSuccess);
  errno = ECONNREFUSED;
  EXPECT_EQ(STI_OS::OS_CALL(-1), eCommunicationError);
}

// --- sockets ----------------------------------------------------------------------

constexpr unsigned int kOsLoopback = 0x7F000001;

// A connected TCP pair over loopback, closed at the end of the test.
struct TcpPair {
  // -1 marks an end that is not open. A test that closes an end itself sets it back to -1, because
  // the destructor closes all three and a second close could hit a descriptor reused in the
  // meantime.
  int listener = -1, client = -1, server = -1;
  unsigned short port = 0;
  // The connect completes in the kernel's listen queue before accept is called, so one thread can
  // do both in this order. EXPECT is used because the ASSERT macros return from the function,
  // which a constructor does not allow.
  TcpPair() {
    EXPECT_EQ(STI_OS::createTcpSocket(listener), eSuccess);
    EXPECT_EQ(STI_OS::bind(listener, kOsLoopback, 0), eSuccess);
    EXPECT_EQ(STI_OS::listen(listener, 1), eSuccess);
    unsigned int address = 0;
    EXPECT_EQ(STI_OS::getSockAddress(listener, address, port), eSuccess);
    EXPECT_EQ(STI_OS::createTcpSocket(client), eSuccess);
    EXPECT_EQ(STI_OS::connect(client, kOsLoopback, port), eSuccess);
    EXPECT_EQ(STI_OS::accept(listener, server), eSuccess);
  }
  // closeSocket accepts -1, so ends that were closed early or not opened need no check.
  ~TcpPair() {
    STI_OS::closeSocket(listener);
    STI_OS::closeSocket(client);
    STI_OS::closeSocket(server);
  }
};

// Descriptor -1 makes a system call visible: it would fail with EBADF, that is eInvalidParam.
// Zero-length reads and writes succeed and set the count to 0, and shutdown mode 3 is refused with
// eInternalError before the kernel is asked.
TEST(OSSockets, NoSystemCallForTrivialRequests) {
  EXPECT_EQ(STI_OS::closeSocket(-1), eSuccess);
  unsigned long count = 99;
  unsigned char byte = 0;
  // Descriptor -1 would fail in any system call.
  EXPECT_EQ(STI_OS::read(-1, &byte, 0, count), eSuccess);
  EXPECT_EQ(count, 0u);
  count = 99;
  EXPECT_EQ(STI_OS::write(-1, &byte, 0, count), eSuccess);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(STI_OS::shutdownSocket(-1, static_cast<STI_OS::ShutdownMode>(3)), eInternalError);
}

TEST(OSSockets, TcpRoundTripAndAddresses) {
  TcpPair pair;
  unsigned int address = 0;
  unsigned short port = 0;
  ASSERT_EQ(STI_OS::getPeerAddress(pair.client, address, port), eSuccess);
  EXPECT_EQ(address, kOsLoopback);
  EXPECT_EQ(port, pair.port);

  const unsigned char data[] = {1, 2, 3, 4, 5};
  unsigned long count = 0;
  ASSERT_EQ(STI_OS::write(pair.client, data, sizeof data, count), eSuccess);
  EXPECT_EQ(count, sizeof data);
  // Peeking takes nothing from the stream; the read below still gets all five bytes.
  EXPECT_EQ(STI_OS::peek(pair.server), eSuccess);
  unsigned char in[16] = {};
  ASSERT_EQ(STI_OS::read(pair.server, in, sizeof in, count), eSuccess);
  ASSERT_EQ(count, sizeof data);
  EXPECT_EQ(memcmp(in, data, sizeof data), 0);
}

// Covers the form of accept that also returns the peer. The client did not bind, so it gets its
// port during connect, and the port is read from its own end for the comparison.
TEST(OSSockets, AcceptReportsThePeer) {
  int listener = -1, client = -1, server = -1;
  ASSERT_EQ(STI_OS::createTcpSocket(listener), eSuccess);
  ASSERT_EQ(STI_OS::bind(listener, kOsLoopback, 0), eSuccess);
  ASSERT_EQ(STI_OS::listen(listener, 1), eSuccess);
  unsigned int address = 0;
  unsigned short port = 0;
  ASSERT_EQ(STI_OS::getSockAddress(listener, address, port), eSuccess);
  ASSERT_EQ(STI_OS::createTcpSocket(client), eSuccess);
  ASSERT_EQ(STI_OS::connect(client, kOsLoopback, port), eSuccess);
  unsigned int peer = 0;
  unsigned short peerPort = 0;
  ASSERT_EQ(STI_OS::accept(listener, server, peer, peerPort), eSuccess);
  unsigned int clientAddress = 0;
  unsigned short clientPort = 0;
  ASSERT_EQ(STI_OS::getSockAddress(client, clientAddress, clientPort), eSuccess);
  EXPECT_EQ(peer, kOsLoopback);
  EXPECT_EQ(peerPort, clientPort);
  for (int fd : {listener, client, server}) STI_OS::closeSocket(fd);
}

TEST(OSSockets, EndOfStreamAndWouldBlock) {
  TcpPair pair;
  // Without this the read of an empty stream would wait for data and hang the test, as the same
  // thread holds the other end.
  ASSERT_EQ(STI_OS::setSockOptNonblocking(pair.server, true), eSuccess);
  unsigned char in[4];
  unsigned long count = 7;
  EXPECT_EQ(STI_OS::read(pair.server, in, sizeof in, count), eTryLater);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(STI_OS::peek(pair.server), eTryLater);

  STI_OS::closeSocket(pair.client);
  pair.client = -1;
  // Back to blocking, so the peek waits until the close has arrived instead of possibly reporting
  // eTryLater.
  ASSERT_EQ(STI_OS::setSockOptNonblocking(pair.server, false), eSuccess);
  EXPECT_EQ(STI_OS::peek(pair.server), eConnectionWasClosed);
  EXPECT_EQ(STI_OS::read(pair.server, in, sizeof in, count), eConnectionWasClosed);
}

TEST(OSSockets, ScatteringReadFillsTheAreasInOrder) {
  TcpPair pair;
  std::vector<unsigned char> data(3000);
  // The pattern repeats every 256 bytes, but 1264 is not a multiple of 256, so the first three
  // areas start with different bytes (0, 144, 32) and swapped areas would show.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 7);
  unsigned long count = 0;
  ASSERT_EQ(STI_OS::write(pair.client, data.data(), data.size(), count), eSuccess);
  ASSERT_EQ(count, data.size());
  // 0xEE marks bytes that were not written. 3000 bytes fill the first two areas (2528) and 472
  // bytes of the third, so index 3000 must still hold the mark.
  std::vector<unsigned char> areas(4 * 1264, 0xEE);
  unsigned char* starts[4] = {&areas[0], &areas[1264], &areas[2528], &areas[3792]};
  const unsigned long sizes[4] = {1264, 1264, 1264, 1264};
  // The loopback delivers a write before the write returns.
  unsigned long total = 0;
  ASSERT_EQ(STI_OS::readScatter(pair.server, starts, sizes, 4, total), eSuccess);
  EXPECT_EQ(total, 3000u);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), areas.begin()));
  EXPECT_EQ(areas[3000], 0xEE);

  STI_OS::closeSocket(pair.client);
  pair.client = -1;
  EXPECT_EQ(STI_OS::readScatter(pair.server, starts, sizes, 4, total), eConnectionWasClosed);
  EXPECT_EQ(total, 0u);
}

// Batches of datagrams leave and arrive one datagram each, in order and
// byte for byte: runs of equal datagrams to one peer go out as one
// segmented send, and a run may end in a shorter datagram.
TEST(OSSockets, DatagramBatchesKeepEveryDatagramApart) {
  int receivers[2] = {-1, -1};
  unsigned short ports[2] = {0, 0};
  for (int r = 0; r < 2; ++r) {
    ASSERT_EQ(STI_OS::createUdpSocket(receivers[r]), eSuccess);
    ASSERT_EQ(STI_OS::bind(receivers[r], kOsLoopback, 0), eSuccess);
    unsigned int address = 0;
    ASSERT_EQ(STI_OS::getSockAddress(receivers[r], address, ports[r]), eSuccess);
  }
  int sender = -1;
  ASSERT_EQ(STI_OS::createUdpSocket(sender), eSuccess);

  // Sizes and peers: a run of four 1272-byte datagrams ending in a short
  // one, a datagram for the other peer, a longer one after a shorter one.
  const std::vector<std::pair<unsigned long, int>> plan = {
      {1272, 0}, {1272, 0}, {1272, 0}, {1272, 0}, {300, 0}, {1272, 1}, {40, 0}, {1272, 0}, {1272, 0}};
  std::vector<std::vector<unsigned char>> payloads;
  std::vector<STI_OS::SDatagram> batch;
  // Each datagram starts with its own byte, i * 31: 0, 31, up to 248 for the ninth, so exchanged
  // datagrams of equal size cannot compare equal.
  for (size_t i = 0; i < plan.size(); ++i) {
    payloads.emplace_back(plan[i].first);
    for (size_t b = 0; b < payloads.back().size(); ++b)
      payloads.back()[b] = static_cast<unsigned char>(i * 31 + b);
  }
  for (size_t i = 0; i < plan.size(); ++i) {
    batch.push_back(STI_OS::SDatagram{payloads[i].data(), plan[i].first, kOsLoopback,
                                      ports[plan[i].second]});
  }
  bool sent[16] = {};
  ASSERT_EQ(STI_OS::sendDatagrams(sender, batch.data(), static_cast<int>(batch.size()), sent), eSuccess);
  for (size_t i = 0; i < plan.size(); ++i) EXPECT_TRUE(sent[i]) << i;

  // At most three per call, as the Ant thread reads them; a short batch
  // means nothing more is waiting.
  for (int r = 0; r < 2; ++r) {
    std::vector<std::vector<unsigned char>> expected, got;
    for (size_t i = 0; i < plan.size(); ++i) {
      if (plan[i].second == r) expected.push_back(payloads[i]);
    }
    // Waits up to two seconds for the first datagram; the loop then drains the socket until
    // eTryLater.
    pollfd entry = {receivers[r], POLLIN, 0};
    ASSERT_EQ(poll(&entry, 1, 2000), 1);
    for (;;) {
      // Rooms of 2000 bytes are larger than the longest datagram, so two that ran together would
      // show up as a wrong size instead of being cut to fit.
      std::vector<unsigned char> room(3 * 2000);
      STI_OS::SDatagram in[3];
      for (int k = 0; k < 3; ++k) in[k] = STI_OS::SDatagram{&room[k * 2000], 2000, 0, 0};
      int received = -1;
      EStatus status = STI_OS::recvDatagrams(receivers[r], in, 3, received);
      if (status == eTryLater) {
        EXPECT_EQ(received, 0);
        break;
      }
      ASSERT_EQ(status, eSuccess);
      ASSERT_GE(received, 1);
      ASSERT_LE(received, 3);
      for (int k = 0; k < received; ++k) {
        EXPECT_EQ(in[k].address, kOsLoopback);
        got.emplace_back(in[k].data, in[k].data + in[k].size);
      }
    }
    EXPECT_EQ(got, expected) << "receiver " << r;
  }
  for (int fd : {receivers[0], receivers[1], sender}) STI_OS::closeSocket(fd);
}

#ifndef UDP_GRO
#define UDP_GRO 104
#endif

// Whether the system takes UDP receive offload on a socket, asked of it
// straight, not through the code under test; `why` says what it refused.
bool SystemTakesUdpReceiveOffload(std::string& why) {
  const int probe = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (probe < 0) {
    why = std::string("no UDP socket: ") + strerror(errno);
    return false;
  }
  int on = 1;
  const bool taken = ::setsockopt(probe, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
  // The error text is taken before close, which may change errno.
  if (!taken) why = std::string("UDP_GRO refused: ") + strerror(errno);
  ::close(probe);
  return taken;
}

// With coalescing on, a segmented send arrives as one entry that names its
// segment size; cut at that size it gives back exactly the datagrams sent,
// in order, and a lone datagram still arrives as itself. Only a system
// without the offload skips; where it has it, the code must turn it on.
TEST(OSSockets, CoalescedRunsGiveBackTheDatagramsSent) {
  std::string why;
  if (!SystemTakesUdpReceiveOffload(why)) GTEST_SKIP() << "this machine: no UDP receive offload (" << why << ")";
  int receiver = -1;
  unsigned short port = 0;
  ASSERT_EQ(STI_OS::createUdpSocket(receiver), eSuccess);
  ASSERT_EQ(STI_OS::bind(receiver, kOsLoopback, 0), eSuccess);
  unsigned int address = 0;
  ASSERT_EQ(STI_OS::getSockAddress(receiver, address, port), eSuccess);
  ASSERT_TRUE(STI_OS::enableDatagramCoalescing(receiver));
  int gro = 0;
  socklen_t length = sizeof gro;
  // Asks the kernel itself, so a call that reports success without setting the option is noticed.
  ASSERT_EQ(::getsockopt(receiver, SOL_UDP, UDP_GRO, &gro, &length), 0) << strerror(errno);
  EXPECT_NE(gro, 0) << "the offload is not on";
  int sender = -1;
  ASSERT_EQ(STI_OS::createUdpSocket(sender), eSuccess);

  // Five equal datagrams and a shorter one can form one segmented run of 5 * 1272 + 300 = 6660
  // bytes; the one of 40 bytes comes after the short end and has to travel separately.
  const std::vector<unsigned long> sizes = {1272, 1272, 1272, 1272, 1272, 300, 40};
  std::vector<std::vector<unsigned char>> payloads;
  for (size_t i = 0; i < sizes.size(); ++i) {
    payloads.emplace_back(sizes[i]);
    for (size_t b = 0; b < sizes[i]; ++b) payloads.back()[b] = static_cast<unsigned char>(i * 53 + b);
  }
  std::vector<STI_OS::SDatagram> batch;
  for (auto& payload : payloads) batch.push_back(STI_OS::SDatagram{payload.data(), payload.size(), kOsLoopback, port});
  bool sent[8] = {};
  ASSERT_EQ(STI_OS::sendDatagrams(sender, batch.data(), static_cast<int>(batch.size()), sent), eSuccess);

  std::vector<std::vector<unsigned char>> got;
  bool coalesced = false;
  pollfd entry = {receiver, POLLIN, 0};
  ASSERT_EQ(poll(&entry, 1, 2000), 1);
  // 64 KiB per entry, since a merged run is delivered as one large datagram and would be cut short
  // in a smaller room.
  std::vector<unsigned char> room(3 * 65536);
  for (;;) {
    STI_OS::SDatagram in[3];
    for (int k = 0; k < 3; ++k) in[k] = STI_OS::SDatagram{&room[k * 65536], 65536, 0, 0};
    int received = 0;
    if (STI_OS::recvDatagrams(receiver, in, 3, received) == eTryLater) break;
    ASSERT_GE(received, 1);
    for (int k = 0; k < received; ++k) {
      // Segment 0 would keep the cutting loop below from advancing, so it ends the test here. A
      // lone datagram has a segment equal to its size.
      ASSERT_GT(in[k].segment, 0u);
      ASSERT_LE(in[k].segment, in[k].size);
      if (in[k].segment < in[k].size) coalesced = true;
      // An entry of 6660 bytes with segment 1272 gives pieces at 0, 1272, 2544, 3816, 5088 and
      // 6360; min shortens the last one to 300.
      for (unsigned long at = 0; at < in[k].size; at += in[k].segment) {
        const unsigned long n = std::min(in[k].segment, in[k].size - at);
        got.emplace_back(in[k].data + at, in[k].data + at + n);
      }
    }
  }
  EXPECT_EQ(got, payloads);
  // Equal contents alone would also hold without merging; this shows that the offload took part.
  EXPECT_TRUE(coalesced) << "the run of 1272-byte datagrams came one by one";
  STI_OS::closeSocket(receiver);
  STI_OS::closeSocket(sender);
}

TEST(OSSockets, WritingToAClosedPeerDoesNotRaiseSigpipe) {
  // With the default disposition a SIGPIPE would end this process.
  struct sigaction previous;
  struct sigaction deflt;
  memset(&deflt, 0, sizeof deflt);
  deflt.sa_handler = SIG_DFL;
  // The default action is set explicitly because the process may have inherited SIGPIPE as
  // ignored, and then the signal would go unnoticed.
  sigaction(SIGPIPE, &deflt, &previous);

  TcpPair pair;
  STI_OS::closeSocket(pair.server);
  pair.server = -1;
  unsigned char data[4096] = {};
  EStatus status = eSuccess;
  // A first write can succeed, because the kernel accepts the bytes before the peer's reset comes
  // back. Repeating with a pause lets the reset arrive; 100 rounds bound the loop.
  for (int i = 0; i < 100 && status == eSuccess; ++i) {
    unsigned long count = 0;
    status = STI_OS::write(pair.client, data, sizeof data, count);
    if (status == eSuccess) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(status == eConnectionWasClosed || status == eConnectionResetByPeer) << status;
  sigaction(SIGPIPE, &previous, nullptr);
}

// The two calls use different presets: getPeerAddress leaves address 0, getSockAddress 0xFFFFFFFF,
// and both leave port 0xFFFF. The outputs start at 1, so an untouched value would be noticed.
TEST(OSSockets, AddressOutputsArePresetOnFailure) {
  int fd = -1;
  ASSERT_EQ(STI_OS::createTcpSocket(fd), eSuccess);
  unsigned int address = 1;
  unsigned short port = 1;
  // Not connected: no peer.
  EXPECT_EQ(STI_OS::getPeerAddress(fd, address, port), eSocketNotConnected);
  EXPECT_EQ(address, 0u);
  EXPECT_EQ(port, 0xFFFF);
  STI_OS::closeSocket(fd);
  address = 1;
  port = 1;
  EXPECT_EQ(STI_OS::getSockAddress(fd, address, port), eInvalidParam);  // EBADF
  EXPECT_EQ(address, 0xFFFFFFFFu);
  EXPECT_EQ(port, 0xFFFF);
}

TEST(OSSockets, FailedCreationPresetsTheDescriptor) {
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // dup returns the lowest free number. With the limit set to that number, say 3, only 0 to 2 are
  // allowed, so no further descriptor can be opened.
  int lowestFree = dup(0);
  ASSERT_GE(lowestFree, 0);
  close(lowestFree);
  struct rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowestFree);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  int fd = 5;
  EStatus tcp = STI_OS::createTcpSocket(fd);
  int tcpFd = fd;
  int fds[2] = {5, 6};
  EStatus pair = STI_OS::socketpair(fds);
  // Restored before the checks, because reporting a failure may need descriptors itself, and the
  // limit would otherwise stay in place for later tests.
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(tcp, eTooManySockets);
  EXPECT_EQ(tcpFd, -1);
  EXPECT_EQ(pair, eTooManySockets);
  EXPECT_EQ(fds[0], -1);
  EXPECT_EQ(fds[1], -1);
  // Nothing was left open.
  int next = dup(0);
  // The lowest free number is the same as before, so neither failed call leaked a descriptor.
  EXPECT_EQ(next, lowestFree);
  close(next);
}

TEST(OSSockets, UdpEmptyDatagramAndSender) {
  int a = -1, b = -1;
  ASSERT_EQ(STI_OS::createUdpSocket(a), eSuccess);
  ASSERT_EQ(STI_OS::createUdpSocket(b), eSuccess);
  ASSERT_EQ(STI_OS::bind(a, kOsLoopback, 0), eSuccess);
  ASSERT_EQ(STI_OS::bind(b, kOsLoopback, 0), eSuccess);
  unsigned int address = 0;
  unsigned short aPort = 0, bPort = 0;
  ASSERT_EQ(STI_OS::getSockAddress(a, address, aPort), eSuccess);
  ASSERT_EQ(STI_OS::getSockAddress(b, address, bPort), eSuccess);

  const unsigned char payload[] = {9, 8, 7};
  // A UDP datagram of length 0 is real: it arrives, names its sender and reads as eSuccess with
  // count 0, unlike a stream, where reading nothing means the peer has closed.
  ASSERT_EQ(STI_OS::sendTo(b, payload, 0, kOsLoopback, aPort), eSuccess);
  ASSERT_EQ(STI_OS::sendTo(b, payload, sizeof payload, kOsLoopback, aPort), eSuccess);

  unsigned char in[16];
  unsigned long count = 99;
  unsigned int from = 0;
  unsigned short fromPort = 0;
  ASSERT_EQ(STI_OS::recvFrom(a, in, sizeof in, count, from, fromPort), eSuccess);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(from, kOsLoopback);
  EXPECT_EQ(fromPort, bPort);
  ASSERT_EQ(STI_OS::recvFrom(a, in, sizeof in, count, from, fromPort), eSuccess);
  EXPECT_EQ(count, sizeof payload);
  EXPECT_EQ(memcmp(in, payload, sizeof payload), 0);
  STI_OS::closeSocket(a);
  STI_OS::closeSocket(b);
}

TEST(OSSockets, NonBlockingConnectToAClosedPortIsRefused) {
  // A port that nobody listens on: bind, read the port, close.
  int probe = -1;
  ASSERT_EQ(STI_OS::createTcpSocket(probe), eSuccess);
  ASSERT_EQ(STI_OS::bind(probe, kOsLoopback, 0), eSuccess);
  unsigned int address = 0;
  unsigned short port = 0;
  ASSERT_EQ(STI_OS::getSockAddress(probe, address, port), eSuccess);
  // Closing frees the port, which makes a refusal the expected answer to the connect below.
  STI_OS::closeSocket(probe);

  int fd = -1;
  ASSERT_EQ(STI_OS::createTcpSocket(fd), eSuccess);
  ASSERT_EQ(STI_OS::setSockOptNonblocking(fd, true), eSuccess);
  EStatus status = STI_OS::connect(fd, kOsLoopback, port);
  // A non-blocking connect may fail at once or report eInProgress. In the second case the socket
  // becomes writable when the attempt is over, and getSockError fetches the result.
  if (status == eInProgress) {
    pollfd p = {fd, POLLOUT, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    status = STI_OS::getSockError(fd);
  }
  EXPECT_EQ(status, eCommunicationError);
  STI_OS::closeSocket(fd);
}

TEST(OSSockets, OptionsReadBack) {
  int fd = -1;
  ASSERT_EQ(STI_OS::createTcpSocket(fd), eSuccess);
  bool on = false;
  ASSERT_EQ(STI_OS::setSockOptReuse(fd, true), eSuccess);
  ASSERT_EQ(STI_OS::doGetBoolTcpSockOpt(fd, SO_REUSEADDR, on), eSuccess);
  EXPECT_TRUE(on);
  ASSERT_EQ(STI_OS::setSockOptKeepalive(fd, true), eSuccess);
  ASSERT_EQ(STI_OS::doGetSockOpt(fd, SOL_SOCKET, SO_KEEPALIVE, on), eSuccess);
  EXPECT_TRUE(on);
  ASSERT_EQ(STI_OS::setSockOptTcpNoDelay(fd, true), eSuccess);
  ASSERT_EQ(STI_OS::doGetSockOpt(fd, IPPROTO_TCP, TCP_NODELAY, on), eSuccess);
  EXPECT_TRUE(on);
  // Switched off again as well, since a getter stuck at true would pass the checks above.
  ASSERT_EQ(STI_OS::setSockOptTcpNoDelay(fd, false), eSuccess);
  ASSERT_EQ(STI_OS::doGetSockOpt(fd, IPPROTO_TCP, TCP_NODELAY, on), eSuccess);
  EXPECT_FALSE(on);

  int bytes = 0;
  ASSERT_EQ(STI_OS::setSockOptRecvBuffer(fd, 65536), eSuccess);
  ASSERT_EQ(STI_OS::getSockOptRecvBuffer(fd, bytes), eSuccess);
  // At least, not equal: Linux doubles the requested size for its own bookkeeping.
  EXPECT_GE(bytes, 65536);
  ASSERT_EQ(STI_OS::setSockOptSendBuffer(fd, 65536), eSuccess);
  ASSERT_EQ(STI_OS::getSockOptSendBuffer(fd, bytes), eSuccess);
  EXPECT_GE(bytes, 65536);

  ASSERT_EQ(STI_OS::setSockOptNonblocking(fd, true), eSuccess);
  EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  ASSERT_EQ(STI_OS::setSockOptNonblocking(fd, false), eSuccess);
  EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  STI_OS::closeSocket(fd);
  EXPECT_EQ(STI_OS::setSockOptNonblocking(fd, true), eInvalidParam);
}

// --- socket pair ------------------------------------------------------------------

TEST(OSSocketPair, BytesFlowBothWays) {
  int fds[2] = {-1, -1};
  ASSERT_EQ(STI_OS::socketpair(fds), eSuccess);
  for (int from = 0; from < 2; ++from) {
    const unsigned char data[] = {'p', 'i', 'n', 'g', static_cast<unsigned char>(from)};
    unsigned long count = 0;
    ASSERT_EQ(STI_OS::write(fds[from], data, sizeof data, count), eSuccess);
    unsigned char in[8] = {};
    ASSERT_EQ(STI_OS::read(fds[1 - from], in, sizeof in, count), eSuccess);
    ASSERT_EQ(count, sizeof data);
    EXPECT_EQ(memcmp(in, data, sizeof data), 0);
  }
  // Non-blocking reads report "try later", as on any socket of the layer.
  ASSERT_EQ(STI_OS::setSockOptNonblocking(fds[0], true), eSuccess);
  unsigned char byte;
  unsigned long count = 0;
  EXPECT_EQ(STI_OS::read(fds[0], &byte, 1, count), eTryLater);
  STI_OS::closeSocket(fds[1]);
  // Closing one end is seen by the other as the end of the stream, the same as with TCP.
  EXPECT_EQ(STI_OS::peek(fds[0]), eConnectionWasClosed);
  STI_OS::closeSocket(fds[0]);
}

TEST(OSSocketPair, HasNoAddressAnotherProcessCouldReach) {
  int fds[2] = {-1, -1};
  ASSERT_EQ(STI_OS::socketpair(fds), eSuccess);
  for (int fd : fds) {
    sockaddr_storage local;
    socklen_t len = sizeof local;
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len), 0);
    // Not an IP socket, and an unnamed local socket: nothing to connect to.
    EXPECT_EQ(local.ss_family, AF_UNIX);
    // For an unnamed Unix socket the kernel returns a length that covers the family field and no
    // path.
    EXPECT_LE(len, sizeof(sa_family_t));
    STI_OS::closeSocket(fd);
  }
}

// --- addresses and names ------------------------------------------------------------

TEST(OSAddresses, DottedText) {
  // Addresses are numbers in host order with the first octet on top: 0xC0A80A01 is C0, A8, 0A, 01,
  // that is 192.168.10.1.
  const struct {
    unsigned int address;
    const char* text;
  } table[] = {
      {0x7F000001, "127.0.0.1"},
      {0xFFFFFFFF, "255.255.255.255"},
      {0, "0.0.0.0"},
      {0xC0A80A01, "192.168.10.1"},
  };
  for (const auto& row : table) EXPECT_EQ(STI_OS::getDottedIP(row.address), row.text);
}

TEST(OSAddresses, LocalAddressFollowsTheProbeRoute) {
  // The address reported is the one the system would use to reach the probe address; for a
  // loopback probe that is loopback itself.
  STI_OS::setLocalAddressProbe(kOsLoopback);
  std::vector<unsigned int> addresses{1, 2, 3};
  ASSERT_EQ(STI_OS::getLocalIPs(addresses), eSuccess);
  ASSERT_EQ(addresses.size(), 1u);
  EXPECT_EQ(addresses[0], kOsLoopback);
}

TEST(OSAddresses, NoRouteAndNoInterfaceGivesFail) {
  // A fresh network namespace holds only a loopback interface that is down.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child does the work because unshare changes the whole process. It reports through its exit
  // code, as a failed EXPECT there would not reach the parent; 77 stands for missing permission
  // and becomes a skip. _exit leaves without running the exit handlers inherited from the test
  // runner.
  if (child == 0) {
    if (unshare(CLONE_NEWNET) != 0) _exit(77);
    STI_OS::setLocalAddressProbe(0xC0000201);  // 192.0.2.1, unreachable here
    std::vector<unsigned int> addresses{1};
    EStatus status = STI_OS::getLocalIPs(addresses);
    _exit(status == eFail && addresses.empty() ? 0 : 1);
  }
  int wstatus = 0;
  ASSERT_EQ(waitpid(child, &wstatus, 0), child);
  ASSERT_TRUE(WIFEXITED(wstatus));
  if (WEXITSTATUS(wstatus) == 77) GTEST_SKIP() << "no permission to make a network namespace";
  EXPECT_EQ(WEXITSTATUS(wstatus), 0);
}

TEST(OSAddresses, ResolveWithoutNetworkTraffic) {
  std::vector<unsigned int> addresses;
  ASSERT_EQ(STI_OS::resolveHost("127.0.0.1", addresses), eSuccess);
  ASSERT_EQ(addresses.size(), 1u);
  EXPECT_EQ(addresses[0], kOsLoopback);
  // "localhost" comes from the hosts file.
  ASSERT_EQ(STI_OS::resolveHost("localhost", addresses), eSuccess);
  // The name may resolve to several addresses, so loopback is searched for, not expected first.
  EXPECT_NE(std::find(addresses.begin(), addresses.end(), kOsLoopback), addresses.end());
  EXPECT_EQ(STI_OS::resolveHost("", addresses), eNotFound);
  EXPECT_TRUE(addresses.empty());
  EXPECT_EQ(STI_OS::resolveHost(nullptr, addresses), eInvalidParam);
}

// Holds on a little-endian host, where host and network order differ; on a big-endian one hton and
// ntoh would change nothing.
TEST(OSByteOrder, ConversionsReverseBytes) {
  EXPECT_EQ(STI_OS::hton16(0x1234), 0x3412);
  EXPECT_EQ(STI_OS::ntoh16(0x3412), 0x1234);
  EXPECT_EQ(STI_OS::hton32(0x11223344u), 0x44332211u);
  EXPECT_EQ(STI_OS::ntoh32(0x44332211u), 0x11223344u);
  EXPECT_EQ(STI_OS::swap16(0xABCD), 0xCDAB);
  EXPECT_EQ(STI_OS::swap32(0x01020304u), 0x04030201u);
}

// --- threads, sleep, keys ------------------------------------------------------------

TEST(OSThreads, SleepLastsAtLeastTheDuration) {
  // The argument is in milliseconds. 1030 is more than a second, so a split into whole seconds and
  // a rest has to keep both parts.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(STI_OS::sleep(1030), 0);
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, std::chrono::milliseconds(1030));
}

TEST(OSThreads, KeysHoldOneValuePerThread) {
  unsigned long key = STI_OS::createkey();
  ASSERT_NE(key, STI_OS::kInvalidKey);
  int mine = 1;
  EXPECT_EQ(STI_OS::setkey(key, &mine), eSuccess);
  // Starts as a non-null address, so the null expected below must come from getkey: the value set
  // by this thread is not visible in the other.
  void* seenByOther = &mine;
  std::thread other([&] {
    STI_OS::getkey(key, &seenByOther);
    // Left behind at thread end: the key's clean-up frees it.
    STI_OS::setkey(key, ::operator new(64));
  });
  other.join();
  EXPECT_EQ(seenByOther, nullptr);
  void* value = nullptr;
  EXPECT_EQ(STI_OS::getkey(key, &value), eSuccess);
  EXPECT_EQ(value, &mine);
  // Cleared before the key goes away: the key's clean-up frees what is left in it, and mine lives
  // on the stack.
  STI_OS::setkey(key, nullptr);
  EXPECT_EQ(STI_OS::freekey(key), eSuccess);
  EXPECT_NE(STI_OS::getpid(), 0u);
  EXPECT_TRUE(pthread_equal(STI_OS::gettid(), pthread_self()));
}

}  // namespace
