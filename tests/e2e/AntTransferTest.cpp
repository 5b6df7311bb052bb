// Ant connections between this test process and antcat peers over
// 127.0.0.1, met through the handshake-server stand-in: bytes written
// before the peer is there, a reader that stops reading, Finalize with
// connections open, and many connections one after the other.

#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "AntPeers.h"
#include "Ant/AntStatistics.h"
#include "Ant/AntTypes.h"
#include "AntSocket/AntSocket.h"
#include "main/SVService.h"
#include "sti/OS.h"

namespace {

constexpr unsigned int kLoopback = 0x7F000001u;
using Clock = std::chrono::steady_clock;

int openDescriptors() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (readdir(dir)) ++count;
    closedir(dir);
  }
  return count;
}

bool waitFor(const std::function<bool()>& condition, int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Everything up to the end of the stream; false on an error or time-out.
bool readAll(int fd, std::string& data, int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  char buffer[65536];
  for (;;) {
    if (Clock::now() > deadline) return false;
    pollfd entry = {fd, POLLIN, 0};
    if (poll(&entry, 1, 100) <= 0) continue;
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return false;
    }
    data.append(buffer, static_cast<size_t>(n));
  }
}

bool writeAll(int fd, const std::string& data, int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  size_t done = 0;
  while (done < data.size()) {
    if (Clock::now() > deadline) return false;
    pollfd entry = {fd, POLLOUT, 0};
    if (poll(&entry, 1, 100) <= 0) continue;
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// antcat's framing: the length (8 bytes, little-endian), then the data.
std::string framed(const std::string& data) {
  std::string out;
  unsigned long long length = data.size();
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((length >> (8 * i)) & 0xFF));
  return out + data;
}

// Reads one framed message as antcat sends it.
bool readFramed(int fd, std::string& data, int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  std::string raw;
  char buffer[65536];
  for (;;) {
    if (raw.size() >= 8) {
      unsigned long long length = 0;
      for (int i = 7; i >= 0; --i) length = (length << 8) | static_cast<unsigned char>(raw[i]);
      if (raw.size() - 8 == length) {
        data = raw.substr(8);
        return true;
      }
      if (raw.size() - 8 > length) return false;
    }
    if (Clock::now() > deadline) return false;
    pollfd entry = {fd, POLLIN, 0};
    if (poll(&entry, 1, 100) <= 0) continue;
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n == 0) return false;
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return false;
    }
    raw.append(buffer, static_cast<size_t>(n));
  }
}

class AntPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    STI_OS::setLocalAddressProbe(kLoopback);
    ASSERT_EQ(0, ant_init(0, true));
    ant_set_id(1);
  }
  void TearDown() override { Finalize(); }

  testsupport::TempDir m_dir;
};

}  // namespace

TEST_F(AntPeers, BytesWrittenBeforeThePeerArrivesReachItInOrder) {
  testsupport::HandshakeServer server(m_dir, {});
  ASSERT_NE(0, server.port());
  std::string message;
  for (int i = 0; i < 20000; ++i) message += "line " + std::to_string(i) + "\n";
  std::string stream = framed(message);
  CAntSocket socket;
  ASSERT_EQ(eSuccess, socket.Connect(kLoopback, server.port(), 2, 4100, false));
  // Written before the peer even started; held in the loopback pair.
  std::string head = stream.substr(0, 20000);
  ASSERT_EQ(static_cast<ssize_t>(head.size()), write(socket.GetHandle(), head.data(), head.size()));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto peer = e2e::startAntcat(m_dir, "peer", server.port(), 2, 1, 4100, {"--recv", m_dir.file("got")});
  ASSERT_TRUE(writeAll(socket.GetHandle(), stream.substr(head.size()), 30000));
  // The peer closes once it has everything.
  std::string nothing;
  EXPECT_TRUE(readAll(socket.GetHandle(), nothing, 30000));
  EXPECT_TRUE(nothing.empty());
  socket.Close();
  ASSERT_EQ(0, peer->wait(60000)) << peer->err();
  EXPECT_EQ(message, testsupport::readFile(m_dir.file("got")));
}

TEST_F(AntPeers, ASlowReaderStallsTheSenderInsteadOfFillingMemory) {
  testsupport::HandshakeServer server(m_dir, {});
  size_t size = e2e::kSanitized ? (4u << 20) : (16u << 20);
  e2e::writeRandomFile(m_dir.file("data"), size, 21);
  auto peer = e2e::startAntcat(m_dir, "peer", server.port(), 2, 1, 4200, {"--send", m_dir.file("data")});
  CAntSocket socket;
  ASSERT_EQ(eSuccess, socket.Connect(kLoopback, server.port(), 2, 4200, false));
  // A small fixed buffer on our end, so the kernel holds little.
  int small = 65536;
  setsockopt(socket.GetHandle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  // The counters are the process's: this case counts from here.
  ant::CAntStatistics& statistics = ant::CAntStatistics::instance();
  const unsigned long long dataBefore = statistics.received(eAntData);
  // Not reading: data arrives until everything between here and the
  // sender is full, then stops.
  ASSERT_TRUE(waitFor([&] { return statistics.received(eAntData) - dataBefore > 64; }, 20000));
  // Once everything is full only repeats of the held window trickle in (the
  // sender's expiry timer). How soon that point comes depends on the
  // machine's load, so sample until a quiet interval shows up; a sender
  // that never stops keeps every interval busy and runs past the half-file
  // check below.
  const auto quiet = static_cast<unsigned long long>(2 * kAntWindowSize);
  unsigned long long stalled = statistics.received(eAntData) - dataBefore;
  bool settled = false;
  for (int round = 0; round < 12 && !settled; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    unsigned long long now = statistics.received(eAntData) - dataBefore;
    settled = now - stalled < quiet;
    stalled = now;
  }
  EXPECT_TRUE(settled) << "data kept arriving while nothing was read";
  EXPECT_LE(statistics.userQueuePeak(), 64);
  EXPECT_LT(stalled * kAntMaxDataSize, size / 2) << "the sender did not stop";
  std::string data;
  ASSERT_TRUE(readFramed(socket.GetHandle(), data, 120000));
  socket.Close();
  ASSERT_EQ(0, peer->wait(60000)) << peer->err();
  std::ofstream(m_dir.file("got"), std::ios::binary) << data;
  EXPECT_EQ(e2e::sha256(m_dir.file("data")), e2e::sha256(m_dir.file("got")));
}

// Finalize closes every connection in order: the peers see the end of
// their streams (after a Fin), and the ANT thread ends.
TEST_F(AntPeers, FinalizeWithTwoOpenConnectionsSendsFinAndEnds) {
  testsupport::HandshakeServer server(m_dir, {});
  std::ofstream(m_dir.file("one"), std::ios::binary) << "first";
  std::ofstream(m_dir.file("two"), std::ios::binary) << "second";
  // The peer sends, then waits for our end of stream.
  auto peer = e2e::startAntcat(m_dir, "peer", server.port(), 2, 1, 4300,
                               {"--send", m_dir.file("one"), "--send", m_dir.file("two")});
  CAntSocket one, two;
  ASSERT_EQ(eSuccess, one.Connect(kLoopback, server.port(), 2, 4300, false));
  ASSERT_EQ(eSuccess, two.Connect(kLoopback, server.port(), 2, 4301, false));
  std::string data;
  ASSERT_TRUE(readFramed(one.GetHandle(), data, 20000));
  EXPECT_EQ("first", data);
  ASSERT_TRUE(readFramed(two.GetHandle(), data, 20000));
  EXPECT_EQ("second", data);
  ant::CAntStatistics& statistics = ant::CAntStatistics::instance();
  const unsigned long long finsBefore = statistics.sent(eAntFin);
  Clock::time_point start = Clock::now();
  Finalize();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_LT(seconds, 8.0);
  EXPECT_GE(statistics.sent(eAntFin) - finsBefore, 2u);
  EXPECT_EQ(0, statistics.liveSessions());
  ASSERT_EQ(0, peer->wait(30000)) << peer->err();
  EXPECT_EQ(2, e2e::statistic(peer->err(), "fin_recv"));
  EXPECT_EQ(2, e2e::statistic(peer->err(), "peer_finished"));
}

TEST_F(AntPeers, ManyConnectionsInARowLeaveNothingBehind) {
  const int kConnections = 200;
  testsupport::HandshakeServer server(m_dir, {});
  auto peer = e2e::startAntcat(m_dir, "peer", server.port(), 2, 1, 50000,
                               {"--recv", m_dir.file("small"), "--count", std::to_string(kConnections), "--quiet"});
  ant::CAntStatistics& statistics = ant::CAntStatistics::instance();
  const unsigned long long finishedBefore = statistics.connectionsPeerFinished();
  const std::string message = framed("a short file\n");
  int descriptorsAfterFirst = -1;
  for (int i = 0; i < kConnections; ++i) {
    CAntSocket socket;
    ASSERT_EQ(eSuccess, socket.Connect(kLoopback, server.port(), 2, 50000 + i, false)) << i;
    ASSERT_TRUE(writeAll(socket.GetHandle(), message, 10000)) << i;
    std::string nothing;
    ASSERT_TRUE(readAll(socket.GetHandle(), nothing, 30000)) << i;
    socket.Close();
    // Each session goes away once its close is done.
    ASSERT_TRUE(waitFor([&] { return statistics.liveSessions() == 0; }, 10000)) << i;
    if (i == 0) descriptorsAfterFirst = openDescriptors();
  }
  EXPECT_EQ(descriptorsAfterFirst, openDescriptors());
  EXPECT_EQ(static_cast<unsigned long long>(kConnections), statistics.connectionsPeerFinished() - finishedBefore);
  EXPECT_EQ(0, peer->wait(60000)) << peer->err();
  EXPECT_EQ("a short file\n", testsupport::readFile(m_dir.file("small")));
}
