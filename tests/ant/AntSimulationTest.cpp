// A stream driven through the windows and the multi-strategy over a lossy,
// reordering, duplicating channel on a virtual clock.

#include <cstdio>

#include <gtest/gtest.h>

#include "AntSimulation.h"

namespace {

using antsim::Channel;
using antsim::ChannelConfig;
using antsim::Endpoint;
using antsim::Simulator;

struct RunResult {
  bool finished = false;
  long long delivered = 0;
  antsim::EndpointStats sender;
  antsim::EndpointStats receiver;
  antsim::ChannelStats forward;
  antsim::ChannelStats backward;
  std::uint64_t virtualMicros = 0;
  TAntSeqNo senderFirstSeq;
};

// Sends `bytes` from one endpoint to the other and runs until every byte has
// been delivered and acknowledged.
RunResult transfer(EAntPriority priority, std::uint64_t bytes, const ChannelConfig& channel,
                   std::uint32_t seed, TAntSeqNo senderStart) {
  anttest::CountingAllocator pool;
  RunResult result;
  {
    Simulator sim;
    Channel forward(sim, channel, seed * 2 + 1);
    Channel backward(sim, channel, seed * 2 + 2);
    const TAntSeqNo receiverStart(123456u);
    Endpoint sender(sim, pool, 11, 22, senderStart, receiverStart, priority, bytes, seed);
    Endpoint receiver(sim, pool, 22, 11, receiverStart, senderStart, priority, 0, seed + 7);
    sender.connect(&forward);
    receiver.connect(&backward);
    forward.connect(&receiver);
    backward.connect(&sender);
    receiver.establish();
    sender.establish();

    result.finished = sim.run(
        [&]() {
          return receiver.bytesDelivered() == static_cast<long long>(bytes) &&
                 sender.allSentAndAcknowledged();
        },
        4ull * 3600 * 1000000, 20000000);
    result.delivered = receiver.bytesDelivered();
    result.sender = sender.stats();
    result.receiver = receiver.stats();
    result.forward = forward.stats();
    result.backward = backward.stats();
    result.virtualMicros = sim.now();
    result.senderFirstSeq = sender.getSendWindow()->getFirstSeq();
    sender.shutdown();
    receiver.shutdown();
  }
  EXPECT_EQ(pool.live(), 0);
  return result;
}

ChannelConfig lossyPath() {
  ChannelConfig config;
  config.loss = 0.05;
  config.duplicate = 0.02;
  config.delayMicros = 20000;
  config.jitterMicros = 3000;       // several datagrams' worth: reorders
  config.bytesPerSecond = 4000000;  // about 320 us per full datagram
  config.queueLimit = 100;
  return config;
}

class AntTransferTest : public ::testing::TestWithParam<int> {};

TEST_P(AntTransferTest, TenMegabytesArriveExactlyAtFivePercentLoss) {
  const EAntPriority priority = static_cast<EAntPriority>(GetParam());
  const std::uint64_t bytes = 10ull * 1024 * 1024;
  // The sender's numbers cross the 29-bit wrap during the run.
  const TAntSeqNo start((1u << 29) - 3000u);
  const RunResult r = transfer(priority, bytes, lossyPath(), 1000 + GetParam(), start);

  ASSERT_TRUE(r.finished) << "stalled after " << r.delivered << " bytes";
  EXPECT_EQ(r.delivered, static_cast<long long>(bytes));
  EXPECT_EQ(r.receiver.corruptBytes, 0);
  EXPECT_LT(r.senderFirstSeq.get(), start.get());  // wrapped

  // The channel did what it was asked to, and the data path repaired it.
  EXPECT_GT(r.forward.lost, 0);
  EXPECT_GT(r.forward.duplicated, 0);
  EXPECT_GT(r.forward.reordered, 0);
  EXPECT_GT(r.sender.retransmissions, 0);
  EXPECT_GT(r.receiver.naksSent, 0);
  EXPECT_GT(r.receiver.duplicatesReceived, 0);
  EXPECT_GT(r.sender.sacksReceived, 0);

  // The RTO stayed inside its bounds; the window never passed the peer's.
  EXPECT_GE(r.sender.minRTO, 50);
  EXPECT_LE(r.sender.maxRTO, 1000);
  EXPECT_LE(r.sender.maxCWnd, kAntWindowSize);
  EXPECT_GE(r.sender.maxCWnd, 2);

  std::printf("priority %d: %.1f s virtual, %lld data sent, %lld resent, %lld EXP, max cwnd %d\n",
              GetParam(), r.virtualMicros / 1e6, r.sender.dataSent, r.sender.retransmissions,
              r.sender.expTimeouts, r.sender.maxCWnd);
}

INSTANTIATE_TEST_SUITE_P(EveryPriority, AntTransferTest, ::testing::Values(0, 1, 2, 3));

TEST(AntTransfer, RunsAreReproducible) {
  ChannelConfig config = lossyPath();
  config.loss = 0.1;
  const RunResult a = transfer(eAntPriorityVegasA, 300000, config, 42, 1000u);
  const RunResult b = transfer(eAntPriorityVegasA, 300000, config, 42, 1000u);
  ASSERT_TRUE(a.finished && b.finished);
  EXPECT_EQ(a.virtualMicros, b.virtualMicros);
  EXPECT_EQ(a.sender.dataSent, b.sender.dataSent);
  EXPECT_EQ(a.receiver.acksSent, b.receiver.acksSent);
}

TEST(AntTransfer, SurvivesHeavyLossDuplicationAndReordering) {
  ChannelConfig config;
  config.loss = 0.25;
  config.duplicate = 0.2;
  config.delayMicros = 5000;
  config.jitterMicros = 20000;  // far more than the spacing of datagrams
  for (int priority = 0; priority <= 3; ++priority) {
    const RunResult r =
        transfer(static_cast<EAntPriority>(priority), 400000, config, 7 + priority, 77u);
    ASSERT_TRUE(r.finished) << priority << ": stalled after " << r.delivered;
    EXPECT_EQ(r.receiver.corruptBytes, 0) << priority;
    EXPECT_GT(r.sender.expTimeouts + r.receiver.naksSent, 0) << priority;
  }
}

TEST(AntTransfer, CleanPathFillsThePeersWindow) {
  ChannelConfig config;
  config.delayMicros = 10000;
  config.bytesPerSecond = 50000000;
  const RunResult r = transfer(eAntPriorityNewReno, 2000000, config, 3, 5u);
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.sender.retransmissions, 0);
  EXPECT_EQ(r.sender.maxCWnd, kAntWindowSize);
  EXPECT_EQ(r.receiver.naksSent, 0);
  // An RTT of 20 ms gives the RTO floor.
  EXPECT_EQ(r.sender.minRTO, 50);
}

}  // namespace
