// The shared UDP socket's handler on a real socket: datagrams sent during
// one of its event steps leave together at the step's end, Acks and Ack2s
// first and the rest in order, each with the bytes it had when it was sent;
// outside a step they leave at once.

#include <poll.h>

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "AntEngineHarness.h"
#include "Ant/AntSessionManager.h"
#include "Ant/AntStatistics.h"
#include "Ant/AntUDPSockHandler.h"
#include "Ant/PacketPool.h"
#include "net/Dispatcher.h"
#include "net/UDPSocket.h"
#include "sti/OS.h"

namespace {

constexpr unsigned int kBatchLoopback = 0x7F000001u;

class PlainRegistry : public CAntSessionManager {};

class UDPBatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(eSuccess, STI_OS::createUdpSocket(m_peer));
    ASSERT_EQ(eSuccess, STI_OS::bind(m_peer, kBatchLoopback, 0));
    unsigned int address = 0;
    ASSERT_EQ(eSuccess, STI_OS::getSockAddress(m_peer, address, m_peerPort));
    m_socket = new sti::CUDPSocket();
    ASSERT_EQ(eSuccess, m_socket->Listen(static_cast<unsigned short>(0), kBatchLoopback));
    m_handler = new CAntUDPSockHandler(m_registry);
    ASSERT_EQ(eSuccess, sti::Dispatcher()->RegisterSocket(m_socket, m_handler, sti::CDispatcher::eRead));
    m_registry.setUDPSocketHandler(m_handler);
  }
  void TearDown() override {
    // Deletes the socket and, with its last socket, the handler.
    sti::Dispatcher()->UnregisterSocket(m_socket, true);
    sti::Dispatcher()->HandleEvents(0);
    STI_OS::closeSocket(m_peer);
  }

  TAntPacket* packet(unsigned char fill, unsigned long size) {
    TAntPacket* buffer = anttest::newPacket();
    std::vector<unsigned char> bytes(size, fill);
    buffer->setAt(0, bytes.data(), bytes.size());
    return buffer;
  }

  // The datagrams waiting at the peer, first bytes only.
  std::vector<std::pair<unsigned char, unsigned long>> arrived(int waitMs) {
    std::vector<std::pair<unsigned char, unsigned long>> out;
    pollfd entry = {m_peer, POLLIN, 0};
    if (poll(&entry, 1, waitMs) != 1) return out;
    for (;;) {
      unsigned char bytes[2000];
      unsigned long count = 0;
      unsigned int address = 0;
      unsigned short port = 0;
      entry = {m_peer, POLLIN, 0};
      if (poll(&entry, 1, 50) != 1) break;
      if (STI_OS::recvFrom(m_peer, bytes, sizeof bytes, count, address, port) != eSuccess) break;
      out.emplace_back(bytes[0], count);
    }
    return out;
  }

  // A datagram whose header names the packet type (data when type < 0);
  // its first byte tells it apart.
  TAntPacket* typed(unsigned char fill, unsigned long size, int type) {
    TAntPacket* buffer = packet(fill, size);
    const unsigned char top = type < 0 ? 0 : static_cast<unsigned char>(0x80 | type);
    const unsigned char op[4] = {0, 0, 0, top};
    buffer->setAt(4, op, sizeof op);
    return buffer;
  }

  sti::CFullIPAddress peer() const { return sti::CFullIPAddress(kBatchLoopback, m_peerPort); }

  PlainRegistry m_registry;
  sti::CUDPSocket* m_socket = nullptr;
  CAntUDPSockHandler* m_handler = nullptr;
  int m_peer = -1;
  unsigned short m_peerPort = 0;
};

}  // namespace

TEST_F(UDPBatchTest, OutsideAStepADatagramLeavesAtOnce) {
  TAntPacket* buffer = packet(7, 100);
  EXPECT_EQ(eSuccess, m_handler->queuePacket(peer(), buffer));
  EXPECT_EQ(1u, buffer->getRefCount()) << "nothing kept";
  EXPECT_EQ((std::vector<std::pair<unsigned char, unsigned long>>{{7, 100}}), arrived(1000));
  CPacketPool::instance()->Free(buffer);
}

TEST_F(UDPBatchTest, AStepsDatagramsLeaveTogetherInOrderAsTheyWereSent) {
  TAntPacket* data = packet(1, 1272);
  TAntPacket* other = packet(2, 1272);
  TAntPacket* control = packet(3, 40);
  {
    CAntUDPSockHandler::CBatchScope step(*m_handler);
    EXPECT_EQ(eSuccess, m_handler->queuePacket(peer(), data));
    EXPECT_EQ(eSuccess, m_handler->queuePacket(peer(), other));
    // The caller lets go at once, as a control packet's builder does: the
    // batch keeps its own reference.
    EXPECT_EQ(eSuccess, m_handler->queuePacket(peer(), control));
    CPacketPool::instance()->Free(control);
    // Sent again within the step with its first byte rewritten, as a
    // retransmission rewrites its header: the earlier copy leaves first,
    // unchanged.
    data->setAt(0, static_cast<unsigned char>(9));
    EXPECT_EQ(eSuccess, m_handler->queuePacket(peer(), data));
    EXPECT_EQ((std::vector<std::pair<unsigned char, unsigned long>>{{1, 1272}, {2, 1272}, {3, 40}}),
              arrived(1000))
        << "what came before the repeated buffer has left";
    EXPECT_TRUE(arrived(50).empty()) << "the rest waits for the end of the step";
  }
  EXPECT_EQ((std::vector<std::pair<unsigned char, unsigned long>>{{9, 1272}}), arrived(1000));
  EXPECT_EQ(1u, data->getRefCount());
  EXPECT_EQ(1u, other->getRefCount());
  CPacketPool::instance()->Free(data);
  CPacketPool::instance()->Free(other);
}

TEST_F(UDPBatchTest, ADatagramThatNeedsItsStatusOvertakesNothing) {
  TAntPacket* queued = packet(4, 500);
  TAntPacket* now = packet(5, 60);
  {
    CAntUDPSockHandler::CBatchScope step(*m_handler);
    m_handler->queuePacket(peer(), queued);
    EXPECT_EQ(eSuccess, m_handler->sendPacket(peer(), now));
    EXPECT_EQ((std::vector<std::pair<unsigned char, unsigned long>>{{4, 500}, {5, 60}}), arrived(1000));
  }
  CPacketPool::instance()->Free(queued);
  CPacketPool::instance()->Free(now);
}

TEST_F(UDPBatchTest, AcknowledgementsLeadTheStepsDatagrams) {
  std::vector<TAntPacket*> sent = {typed(1, 1272, -1), typed(2, 32, eAntAck2), typed(3, 1272, -1),
                                   typed(4, 48, eAntAck), typed(5, 24, eAntFin), typed(6, 1272, -1),
                                   typed(7, 32, eAntAck2)};
  {
    CAntUDPSockHandler::CBatchScope step(*m_handler);
    for (TAntPacket* buffer : sent) EXPECT_EQ(eSuccess, m_handler->queuePacket(peer(), buffer));
  }
  EXPECT_EQ((std::vector<std::pair<unsigned char, unsigned long>>{
                {2, 32}, {4, 48}, {7, 32}, {1, 1272}, {3, 1272}, {5, 24}, {6, 1272}}),
            arrived(1000));
  for (TAntPacket* buffer : sent) {
    EXPECT_EQ(1u, buffer->getRefCount());
    CPacketPool::instance()->Free(buffer);
  }
}

// A segmented send from the peer arrives in one piece where the system
// coalesces runs; the handler still takes three datagrams per step, in the
// order they were sent, the rest on the following passes, which do not
// sleep; none is lost. (Without coalescing the socket hands them over three
// per readiness all the same.)
TEST_F(UDPBatchTest, ARunFromThePeerIsTakenThreeDatagramsAStepInOrder) {
  // Ten 32-byte datagrams, each kind three times and one more: the counts
  // per kind show which datagrams each step took.
  const std::vector<int> kinds = {eAntAck2, eAntAck2, eAntAck2, eAntAck, eAntAck, eAntAck,
                                  eAntFin,  eAntFin,  eAntFin,  eAntKeepalive};
  std::vector<std::vector<unsigned char>> payloads;
  for (int kind : kinds) {
    std::vector<unsigned char> bytes(32, 0);
    bytes[7] = static_cast<unsigned char>(0x80 | kind);
    payloads.push_back(bytes);
  }
  std::vector<STI_OS::SDatagram> run;
  unsigned int address = 0;
  unsigned short port = 0;
  ASSERT_EQ(eSuccess, STI_OS::getSockAddress(m_socket->GetHandle(), address, port));
  for (auto& payload : payloads) run.push_back(STI_OS::SDatagram{payload.data(), payload.size(), kBatchLoopback, port});
  bool sent[16] = {};
  ant::CAntStatistics& stats = ant::CAntStatistics::instance();
  const unsigned long long before[4] = {stats.received(eAntAck2), stats.received(eAntAck),
                                        stats.received(eAntFin), stats.received(eAntKeepalive)};
  auto counts = [&] {
    return std::vector<unsigned long long>{
        stats.received(eAntAck2) - before[0], stats.received(eAntAck) - before[1],
        stats.received(eAntFin) - before[2], stats.received(eAntKeepalive) - before[3]};
  };
  ASSERT_EQ(eSuccess, STI_OS::sendDatagrams(m_peer, run.data(), static_cast<int>(run.size()), sent));
  pollfd entry = {m_socket->GetHandle(), POLLIN, 0};
  ASSERT_EQ(1, poll(&entry, 1, 2000));

  const std::vector<std::vector<unsigned long long>> steps = {{3, 0, 0, 0}, {3, 3, 0, 0}, {3, 3, 3, 0}};
  const auto start = std::chrono::steady_clock::now();
  for (const auto& expected : steps) {
    sti::Dispatcher()->HandleEvents(2000);
    EXPECT_EQ(expected, counts());
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500))
      << "a pass slept with datagrams waiting";
  sti::Dispatcher()->HandleEvents(20);
  sti::Dispatcher()->HandleEvents(20);
  EXPECT_EQ((std::vector<unsigned long long>{3, 3, 3, 1}), counts());
}
