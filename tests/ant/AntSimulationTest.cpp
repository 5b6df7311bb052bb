// Two real protocol engines carry a stream over a lossy, reordering,
// duplicating channel on a virtual clock: from the handshake to the close.

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "AntSimulation.h"

namespace {

using antsim::ChannelConfig;
using antsim::Scenario;
using antsim::Simulation;
using State = CAntNetworkHandler;

struct RunResult {
  bool finished = false;
  std::uint64_t virtualMicros = 0;
  antsim::NodeStats sender;
  antsim::NodeStats receiver;
  antsim::ChannelStats forward;
  antsim::ChannelStats backward;
  SAntConnectionOutcome senderOutcome;
  SAntConnectionOutcome receiverOutcome;
  State::EState senderState = State::eClosed;
  State::EState receiverState = State::eClosed;

  long long datagrams() const { return forward.sent + backward.sent; }
};

// Runs the scenario until both engines have ended.
RunResult transfer(const Scenario& scenario) {
  Simulation sim(scenario);
  RunResult r;
  r.finished = sim.run(4ull * 3600 * 1000000, 20000000);
  r.virtualMicros = sim.now();
  r.sender = sim.sender().link.stats;
  r.receiver = sim.receiver().link.stats;
  r.forward = sim.forward();
  r.backward = sim.backward();
  r.senderOutcome = sim.sender().link.outcome;
  r.receiverOutcome = sim.receiver().link.outcome;
  r.senderState = sim.sender().state();
  r.receiverState = sim.receiver().state();
  return r;
}

// Every byte arrived once and in order, both engines ended, and none of
// their calls failed.
void expectExactDelivery(const Scenario& scenario, const RunResult& r) {
  ASSERT_TRUE(r.finished) << "stalled after " << r.receiver.bytesDelivered << " bytes at "
                          << r.virtualMicros << " us";
  EXPECT_EQ(static_cast<long long>(scenario.bytes), r.sender.bytesWritten);
  EXPECT_EQ(static_cast<long long>(scenario.bytes), r.receiver.bytesDelivered);
  EXPECT_EQ(0, r.receiver.corruptBytes) << "first at " << r.receiver.firstCorruptAt;
  EXPECT_EQ(r.sender.writtenHash, r.receiver.deliveredHash);
  EXPECT_TRUE(r.senderOutcome.established);
  EXPECT_TRUE(r.senderOutcome.delivered);
  EXPECT_TRUE(r.receiverOutcome.established);
  EXPECT_EQ(State::eClosed, r.senderState);
  EXPECT_EQ(State::eClosed, r.receiverState);
  for (const std::string& error : r.sender.errors) ADD_FAILURE() << "sender: " << error;
  for (const std::string& error : r.receiver.errors) ADD_FAILURE() << "receiver: " << error;
}

// As above, and the connection closed in order: the sender's Fin after its
// last Ack, the receiver's Fin after its user read everything, each
// answered by a FinAck.
void expectExactDeliveryAndOrderlyClose(const Scenario& scenario, const RunResult& r) {
  expectExactDelivery(scenario, r);
  if (!r.finished) return;
  EXPECT_TRUE(r.senderOutcome.peerFinished);
  EXPECT_TRUE(r.receiverOutcome.peerFinished);
  EXPECT_GE(r.sender.sentOf(eAntFin), 1);
  EXPECT_GE(r.receiver.sentOf(eAntFinAck), 1);
  EXPECT_GE(r.receiver.sentOf(eAntFin), 1);
  EXPECT_GE(r.sender.sentOf(eAntFinAck), 1);
  EXPECT_LE(r.receiver.deliveredAt, r.receiver.userClosedAt);
  EXPECT_LE(r.sender.userClosedAt, r.receiver.userClosedAt);
}

// On a lossy path the opening and the FinAck senders repeat sooner.
ant::SAntTimings lossyTimings() {
  ant::SAntTimings timings;
  timings.handshakeRetryMs = 1000;
  return timings;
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

// NewReno on a short, wide path without loss: one window per round trip
// is the bound.
Scenario cleanPath(std::uint64_t bytes, std::uint32_t seed) {
  Scenario scenario;
  scenario.channel.delayMicros = 10000;
  scenario.channel.bytesPerSecond = 50000000;
  scenario.priority = eAntPriorityNewReno;
  scenario.bytes = bytes;
  scenario.seed = seed;
  return scenario;
}

void print(const char* name, const RunResult& r) {
  std::printf("%s: %.2f s virtual, %lld datagrams, %lld data sent, %lld resent, %lld expiries, "
              "max cwnd %d, RTO %d..%d ms\n",
              name, r.virtualMicros / 1e6, r.datagrams(), r.sender.sentOf(eAntData),
              r.sender.retransmissions, r.sender.expiries, r.sender.maxCWnd, r.sender.minRTO,
              r.sender.maxRTO);
}

class AntTransferTest : public ::testing::TestWithParam<int> {};

TEST_P(AntTransferTest, TenMegabytesArriveExactlyAtFivePercentLoss) {
  Scenario scenario;
  scenario.channel = lossyPath();
  scenario.timings = lossyTimings();
  scenario.priority = static_cast<EAntPriority>(GetParam());
  scenario.bytes = 10ull * 1024 * 1024;
  scenario.seed = 1000 + GetParam();
  // Some 8,000 packets: starting this close to the top, the sequence
  // numbers wrap past zero in the middle of the stream.
  scenario.senderInitialSeq = 0x1FFFFFFF - 3000;
  const RunResult r = transfer(scenario);
  expectExactDeliveryAndOrderlyClose(scenario, r);

  // The channel did what it was asked to, and the data path repaired it.
  EXPECT_GT(r.forward.lost, 0);
  EXPECT_GT(r.forward.duplicated, 0);
  EXPECT_GT(r.forward.reordered, 0);
  EXPECT_GT(r.sender.retransmissions, 0);
  EXPECT_GT(r.receiver.sentOf(eAntNak), 0);
  EXPECT_GT(r.receiver.duplicatesReceived, 0);
  EXPECT_GT(r.receiver.selectiveAcks, 0);
  EXPECT_GT(r.sender.sentOf(eAntAck2), 0);
  EXPECT_EQ(1, r.sender.dataNumberWraps);

  // The RTO stayed inside its bounds; the window never passed the peer's.
  EXPECT_GE(r.sender.minRTO, 50);
  EXPECT_LE(r.sender.maxRTO, 1000);
  EXPECT_LE(r.sender.maxCWnd, kAntWindowSize);
  EXPECT_GE(r.sender.maxCWnd, 2);
  print(("priority " + std::to_string(GetParam())).c_str(), r);
}

INSTANTIATE_TEST_SUITE_P(EveryPriority, AntTransferTest, ::testing::Values(0, 1, 2, 3));

TEST(AntTransfer, RunsAreReproducible) {
  Scenario scenario;
  scenario.channel = lossyPath();
  scenario.channel.loss = 0.1;
  scenario.timings = lossyTimings();
  scenario.priority = eAntPriorityVegasA;
  scenario.bytes = 300000;
  scenario.seed = 42;
  const RunResult a = transfer(scenario);
  const RunResult b = transfer(scenario);
  expectExactDeliveryAndOrderlyClose(scenario, a);
  expectExactDeliveryAndOrderlyClose(scenario, b);
  EXPECT_EQ(a.virtualMicros, b.virtualMicros);
  EXPECT_EQ(a.datagrams(), b.datagrams());
  EXPECT_EQ(a.sender.sent, b.sender.sent);
  EXPECT_EQ(a.receiver.sent, b.receiver.sent);
  EXPECT_EQ(a.forward.lost, b.forward.lost);
  // The seed is what decides the run.
  scenario.seed = 43;
  const RunResult c = transfer(scenario);
  expectExactDeliveryAndOrderlyClose(scenario, c);
  EXPECT_NE(a.sender.sent, c.sender.sent);
}

TEST(AntTransfer, SurvivesHeavyLossDuplicationAndReordering) {
  Scenario scenario;
  scenario.channel.loss = 0.25;
  scenario.channel.duplicate = 0.2;
  scenario.channel.delayMicros = 5000;
  scenario.channel.jitterMicros = 20000;  // far more than the spacing of datagrams
  scenario.timings = lossyTimings();
  scenario.bytes = 400000;
  for (int priority = 0; priority <= 3; ++priority) {
    SCOPED_TRACE(priority);
    scenario.priority = static_cast<EAntPriority>(priority);
    scenario.seed = 7 + priority;
    const RunResult r = transfer(scenario);
    expectExactDeliveryAndOrderlyClose(scenario, r);
    EXPECT_GT(r.sender.expiries + r.receiver.sentOf(eAntNak), 0);
    EXPECT_GT(r.receiver.duplicatesReceived, 0);
    print(("heavy loss, priority " + std::to_string(priority)).c_str(), r);
  }
}

TEST(AntTransfer, CleanPathFillsThePeersWindow) {
  const Scenario scenario = cleanPath(4000000, 3);
  const RunResult r = transfer(scenario);
  expectExactDeliveryAndOrderlyClose(scenario, r);
  EXPECT_EQ(0, r.sender.retransmissions);
  EXPECT_EQ(0, r.receiver.sentOf(eAntNak));
  EXPECT_EQ(0, r.sender.expiries);
  EXPECT_EQ(kAntWindowSize, r.sender.maxCWnd);
  // An RTT of 20 ms gives the RTO floor.
  EXPECT_EQ(50, r.sender.minRTO);

  // Past the start, one window per round trip: 64 full datagrams per 20 ms
  // (and a little serialisation), about 4 MB/s. Measured over the second
  // half of the stream.
  const double seconds = (r.receiver.deliveredAt - r.receiver.halfDeliveredAt) / 1e6;
  ASSERT_GT(seconds, 0);
  const double rate = (scenario.bytes / 2) / seconds;
  const double bound = kAntWindowSize * static_cast<double>(kAntMaxDataSize) / 0.020;
  std::printf("clean path: %.0f bytes/s, %.0f%% of one window per round trip\n", rate,
              100 * rate / bound);
  EXPECT_GT(rate, 0.85 * bound);
  EXPECT_LT(rate, 1.01 * bound);
}

// A reader slower than the path: delivery waits for it instead of queueing
// without bound, and the stream still arrives whole.
TEST(AntTransfer, ASlowReaderPacesTheSender) {
  Scenario scenario = cleanPath(2000000, 5);
  scenario.readBytesPerSecond = 500000;
  const RunResult r = transfer(scenario);
  expectExactDeliveryAndOrderlyClose(scenario, r);
  // The queue towards the user filled, and never past its limit.
  EXPECT_EQ(64, r.receiver.maxUserQueue);
  // The stream took as long as the reader needs, not as the path allows.
  const double seconds = (r.receiver.userClosedAt - r.receiver.establishedAt) / 1e6;
  const double readerSeconds = static_cast<double>(scenario.bytes) / scenario.readBytesPerSecond;
  EXPECT_GE(seconds, readerSeconds);
  EXPECT_LT(seconds, 1.1 * readerSeconds);
  print("slow reader", r);
}

// Every Fin lost: the sender ends at the closing bound, the receiver at its
// idle time-out, neither hearing the other's close, and the data is still
// all there.
TEST(AntTransfer, ALostFinStillEndsBothEngines) {
  Scenario scenario;
  scenario.channel.delayMicros = 10000;
  scenario.channel.dropType = eAntFin;
  scenario.bytes = 100000;
  scenario.seed = 9;
  const RunResult r = transfer(scenario);
  expectExactDelivery(scenario, r);
  // Repeated inside the closing bound, every one of them lost.
  EXPECT_EQ(scenario.timings.closingMs / scenario.timings.finRetryMs, r.sender.sentOf(eAntFin));
  EXPECT_FALSE(r.senderOutcome.peerFinished);
  EXPECT_FALSE(r.receiverOutcome.peerFinished);
  const std::uint64_t closingMicros = scenario.timings.closingMs * 1000ull;
  EXPECT_EQ(r.sender.userClosedAt + closingMicros, r.sender.detachedAt);
  // The sender's last datagram arrives one delay after it ended at most.
  const std::uint64_t idleMicros = scenario.timings.idleTimeoutMs * 1000ull;
  EXPECT_GE(r.receiver.detachedAt, r.sender.userClosedAt + idleMicros);
  EXPECT_LE(r.receiver.detachedAt,
            r.sender.detachedAt + scenario.channel.delayMicros + idleMicros);
}

// A loaded machine's loopback: round trips of 2 ms (the threads wait for
// their turn on the processors), then a quiet moment of 3 ms in which they
// are a tenth of that, then the load again. Vegas and VegasA measure their
// queue against the smallest round trip; one that remembers the quiet
// moment for the rest of the connection takes the load for a queue of its
// own and holds its window at a packet or two for good. The rate must come
// back within a second. (Nice is left out: on a path whose delay never
// varies, its own test of grown delays keeps its window down once the
// smoothed round trip lies a few microseconds under the largest.)
TEST(AntTransfer, AQuickMomentDoesNotHoldTheDelayBasedWindowDown) {
  constexpr std::uint64_t kSlice = 100000;    // rate measured per 100 ms
  constexpr std::uint64_t kQuietAt = 600000;  // the quiet moment begins
  constexpr std::uint64_t kQuietUntil = 603000;
  constexpr std::uint64_t kRecovered = kQuietUntil + 1000000;  // a second later
  constexpr std::uint64_t kWatchUntil = kRecovered + 500000;
  for (const EAntPriority priority : {eAntPriorityVegas, eAntPriorityVegasA}) {
    SCOPED_TRACE(priority);
    Scenario scenario;
    scenario.channel.delayMicros = 1000;
    scenario.channel.delaySteps = {{kQuietAt, 100}, {kQuietUntil, 1000}};
    scenario.priority = priority;
    scenario.bytes = 1ull << 30;  // more than the watch can carry
    scenario.seed = 21 + priority;

    Simulation sim(scenario);
    // Bytes delivered at the end of each slice, and the sender's window.
    std::vector<long long> delivered;
    std::string windows;
    std::function<void()> probe = [&]() {
      delivered.push_back(sim.receiver().link.stats.bytesDelivered);
      windows += " " + std::to_string(sim.sender().engine->getSendWindow()->getCWnd());
      sim.simulator().after(kSlice, probe);
    };
    sim.simulator().after(kSlice, probe);
    sim.run(kWatchUntil, 50000000);  // watched, not finished
    ASSERT_EQ(kWatchUntil / kSlice, delivered.size());
    for (const std::string& error : sim.sender().link.stats.errors) ADD_FAILURE() << error;
    for (const std::string& error : sim.receiver().link.stats.errors) ADD_FAILURE() << error;

    // Bytes per second in slice i (from i * 100 ms to (i + 1) * 100 ms).
    auto rate = [&](std::size_t i) {
      return (delivered[i] - (i ? delivered[i - 1] : 0)) * (1000000.0 / kSlice);
    };
    std::string rates;
    for (std::size_t i = 0; i < delivered.size(); ++i)
      rates += " " + std::to_string(static_cast<long long>(rate(i) / 1e6));
    const std::string timeline = "\n  MB/s per 100 ms:" + rates + "\n  window:" + windows;
    std::printf("priority %d:%s\n", priority, timeline.c_str());

    // The rate of the loaded path before the quiet moment (past the start),
    // and every slice from a second after it.
    double before = 0;
    for (std::size_t i = 2; i < kQuietAt / kSlice; ++i) before += rate(i);
    before /= static_cast<double>(kQuietAt / kSlice - 2);
    ASSERT_GT(before, 0.0) << timeline;
    for (std::size_t i = kRecovered / kSlice + 1; i < delivered.size(); ++i)
      EXPECT_GT(rate(i), 0.5 * before) << "slice " << i << timeline;
  }
}

}  // namespace
