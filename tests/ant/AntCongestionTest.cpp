// Vectors of the congestion algorithms: each one is driven directly with the
// common data of a multi-strategy over real windows.

#include <gtest/gtest.h>

#include "Ant/AntDefaultFlowControl.h"
#include "Ant/AntMultiFlowControlStrategy.h"
#include "Ant/AntNAK.h"
#include "Ant/AntPackets.h"
#include "Ant/NewRenoFlowControlStrategy.h"
#include "Ant/NiceFlowControlStrategy.h"
#include "Ant/VegasAFlowControlStrategy.h"
#include "Ant/VegasFlowControlStrategy.h"
#include "Ant/VenoFlowControlStrategy.h"
#include "AntTestSupport.h"

namespace {

using anttest::CountingAllocator;
using anttest::VirtualClock;
using anttest::WindowHost;

class CongestionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host.reset(new WindowHost(pool));
    multi.reset(new CAntMultiFlowControlStrategy(*host, eAntPriorityVegasA));
    ASSERT_EQ(multi->Init(), eSuccess);
  }

  SCommonFlowControlData& common() { return multi->getCommonData(); }
  CAntSendWindow& window() { return host->send(); }
  template <class T>
  T& mini(int index) {
    return *dynamic_cast<T*>(multi->getStrategy(index));
  }

  void send(int count) {
    window().setCWnd(kAntWindowSize);
    anttest::sendPackets(pool, window(), count);
  }

  static CAntACK ackOf(TAntSeqNo seqNum) {
    CAntACK ack;
    ack.seqNum = seqNum;
    return ack;
  }

  CAntPacketHeader ackHeader;
  CAntNAK emptyNak;
  VirtualClock clock;
  CountingAllocator pool;
  std::unique_ptr<WindowHost> host;
  std::unique_ptr<CAntMultiFlowControlStrategy> multi;
};

TEST_F(CongestionTest, NewRenoRecoveryFromALossReport) {
  auto& reno = mini<CNewRenoFlowControlStrategy>(eAntPriorityNewReno);
  send(10);  // 1000 .. 1009
  window().setCWnd(10);
  window().Nak(1000u);
  window().Nak(1001u);
  ASSERT_EQ(reno.nakReceived(common(), ackHeader, emptyNak), eSuccess);
  EXPECT_TRUE(reno.isInRecovery());
  EXPECT_EQ(common().slowStartThreshold, 4);
  EXPECT_EQ(window().getCWnd(), 8);
  EXPECT_EQ(reno.getRecoveryPoint(), TAntSeqNo(1009u));
  EXPECT_FALSE(common().slowStart);

  // A duplicate ACK: one more packet has left the network.
  ASSERT_EQ(reno.ackReceived(common(), ackHeader, ackOf(1000u), 0), eSuccess);
  EXPECT_EQ(window().getCWnd(), 9);

  // A partial acknowledgement keeps the recovery going.
  int count = 0;
  window().Ack(1004u, count);  // 1000 .. 1003 released: 6 left in flight
  ASSERT_EQ(reno.ackReceived(common(), ackHeader, ackOf(1004u), count), eSuccess);
  EXPECT_TRUE(reno.isInRecovery());
  EXPECT_EQ(window().getCWnd(), window().getNumInFlight() + 1);

  // The recovery point is passed with 3 in flight.
  window().Ack(1007u, count);
  ASSERT_EQ(window().getNumInFlight(), 3);
  ASSERT_EQ(reno.ackReceived(common(), ackHeader, ackOf(1010u), count), eSuccess);
  EXPECT_EQ(window().getCWnd(), 4);
  EXPECT_FALSE(reno.isInRecovery());
}

TEST_F(CongestionTest, NewRenoTimeoutRestartsSlowStart) {
  auto& reno = mini<CNewRenoFlowControlStrategy>(eAntPriorityNewReno);
  window().setCWnd(9);
  common().slowStart = false;
  ASSERT_EQ(reno.expTimeout(common()), eSuccess);
  EXPECT_EQ(common().slowStartThreshold, 4);
  EXPECT_EQ(window().getCWnd(), 1);
  EXPECT_TRUE(common().slowStart);
  EXPECT_FALSE(reno.isInRecovery());

  window().setCWnd(1);
  reno.expTimeout(common());
  EXPECT_EQ(common().slowStartThreshold, 1);  // never below 1
}

TEST_F(CongestionTest, NewRenoGrowsPerAckBelowTheThresholdAndPerRoundAbove) {
  auto& reno = mini<CNewRenoFlowControlStrategy>(eAntPriorityNewReno);
  common().slowStartThreshold = 4;
  window().setCWnd(3);
  reno.ackReceived(common(), ackHeader, ackOf(1u), 1);
  EXPECT_EQ(window().getCWnd(), 4);
  EXPECT_TRUE(common().slowStart);
  reno.ackReceived(common(), ackHeader, ackOf(2u), 1);
  EXPECT_EQ(window().getCWnd(), 4);
  EXPECT_FALSE(common().slowStart);
  reno.newRound(common());
  EXPECT_EQ(window().getCWnd(), 5);
  reno.ackReceived(common(), ackHeader, ackOf(3u), 1);
  EXPECT_EQ(window().getCWnd(), 5);
}

TEST_F(CongestionTest, NewRenoWindowStopsAtThePeersWindow) {
  auto& reno = mini<CNewRenoFlowControlStrategy>(eAntPriorityNewReno);
  window().setCWnd(kAntWindowSize);
  reno.ackReceived(common(), ackHeader, ackOf(1u), 1);  // threshold 512
  EXPECT_EQ(window().getCWnd(), kAntWindowSize);
}

// Vegas after a round of `sent` packets with the window at `window` when the
// round began.
struct VegasCase {
  int rtt;
  int expectedWindow;
};

TEST_F(CongestionTest, VegasKeepsTheQueueBetweenAlphaAndBeta) {
  const VegasCase cases[] = {{125000, 10}, {200000, 9}, {100000, 11}};
  for (const auto& c : cases) {
    SetUp();
    auto& vegas = mini<CVegasFlowControlStrategy>(eAntPriorityVegas);
    window().setCWnd(10);
    common().slowStartThreshold = 1;  // out of slow start
    ASSERT_EQ(vegas.SetActive(common()), eSuccess);
    send(10);
    window().setCWnd(10);
    common().minRTT = 100000;
    common().smoothedRTT = c.rtt;
    ASSERT_EQ(vegas.newRound(common()), eSuccess);
    EXPECT_EQ(window().getCWnd(), c.expectedWindow) << c.rtt;
  }
}

TEST_F(CongestionTest, VegasLeavesSlowStartForGoodUntilATimeout) {
  auto& vegas = mini<CVegasFlowControlStrategy>(eAntPriorityVegas);
  window().setCWnd(10);
  vegas.SetActive(common());
  send(10);
  window().setCWnd(10);
  common().minRTT = 100000;
  common().smoothedRTT = 125000;  // diff2 = 4: not above 2 * gamma
  vegas.newRound(common());
  EXPECT_TRUE(common().slowStart);
  EXPECT_EQ(common().slowStartThreshold, 512);

  send(10);
  window().setCWnd(10);
  common().smoothedRTT = 150000;  // diff2 = 20 - 13 = 7 > 4
  vegas.newRound(common());
  EXPECT_FALSE(common().slowStart);
  EXPECT_EQ(common().slowStartThreshold, 1);
  EXPECT_EQ(window().getCWnd(), 10);

  vegas.ackReceived(common(), ackHeader, ackOf(1u), 1);
  EXPECT_FALSE(common().slowStart);
  vegas.expTimeout(common());
  EXPECT_TRUE(common().slowStart);
  EXPECT_EQ(common().slowStartThreshold, 5);
}

TEST_F(CongestionTest, VegasSkipsTheRoundWithoutAUsableRTT) {
  auto& vegas = mini<CVegasFlowControlStrategy>(eAntPriorityVegas);
  window().setCWnd(10);
  common().slowStartThreshold = 1;
  vegas.SetActive(common());
  send(10);
  window().setCWnd(10);
  common().minRTT = 0;
  common().smoothedRTT = 0;
  ASSERT_EQ(vegas.newRound(common()), eSuccess);
  EXPECT_EQ(window().getCWnd(), 10);
}

TEST_F(CongestionTest, VegasAAdaptsAlphaAndBeta) {
  auto& vegasA = mini<CVegasAFlowControlStrategy>(eAntPriorityVegasA);
  common().slowStartThreshold = 1;
  common().minRTT = 100000;
  common().smoothedRTT = 200000;

  // alpha 1 and diff2 below 2: grows whatever the throughput did.
  window().setCWnd(10);
  vegasA.SetActive(common());  // nothing in flight: the first count is 0
  vegasA.newRound(common());
  EXPECT_EQ(window().getCWnd(), 11);
  EXPECT_EQ(vegasA.getAlpha(), 1);

  // alpha 2, beta 4 and diff2 = 2 * 8 - 8 = 8: both drop, window too.
  SetUp();
  auto& fresh = mini<CVegasAFlowControlStrategy>(eAntPriorityVegasA);
  common().slowStartThreshold = 1;
  common().minRTT = 100000;
  common().smoothedRTT = 200000;
  send(8);
  window().setCWnd(10);
  fresh.setThresholds(2, 4, 2);
  fresh.SetActive(common());  // counts the 8 in flight
  fresh.newRound(common());
  EXPECT_EQ(fresh.getAlpha(), 1);
  EXPECT_EQ(fresh.getBeta(), 3);
  EXPECT_EQ(window().getCWnd(), 9);
}

TEST_F(CongestionTest, VegasAWidensWhenThroughputGrows) {
  auto& vegasA = mini<CVegasAFlowControlStrategy>(eAntPriorityVegasA);
  common().slowStartThreshold = 1;
  common().minRTT = 100000;
  common().smoothedRTT = 100000;
  send(4);
  window().setCWnd(10);
  vegasA.setThresholds(1, 3, 2);
  vegasA.SetActive(common());  // X = 10, W = 10, S = 4 at the first round
  // First round: diff2 = 8 - 8 = 0 < 2 * alpha with alpha 1: grows.
  vegasA.newRound(common());
  EXPECT_EQ(window().getCWnd(), 11);

  // Second round, S = 0 (nothing sent), X = 4, W = 10; R0 = R:
  // up = 10 > 4. diff2 = 0 and alpha 1: grows again.
  common().smoothedRTT = 100000;
  vegasA.newRound(common());
  EXPECT_EQ(window().getCWnd(), 12);

  // With alpha 2 and diff2 between 2 * alpha and 2 * beta, up widens.
  vegasA.setThresholds(2, 4, 2);
  send(6);  // S of the next round counts these
  window().setCWnd(12);
  common().minRTT = 50000;  // diff2 = 12 - 6 = 6, between 4 and 8
  vegasA.newRound(common());  // S = 0 for this round (previous round empty)
  vegasA.newRound(common());  // S = 6, X = 0: up
  EXPECT_EQ(vegasA.getAlpha(), 3);
  EXPECT_EQ(vegasA.getBeta(), 5);
}

TEST_F(CongestionTest, VegasASlowStartEndsWithTheActualWindow) {
  auto& vegasA = mini<CVegasAFlowControlStrategy>(eAntPriorityVegasA);
  common().minRTT = 100000;
  common().smoothedRTT = 400000;
  send(20);
  window().setCWnd(30);
  vegasA.SetActive(common());  // S = 20 at the first round
  vegasA.newRound(common());   // actual2 = 10, diff2 = 30 > 4
  EXPECT_FALSE(common().slowStart);
  EXPECT_EQ(common().slowStartThreshold, 1);
  EXPECT_EQ(window().getCWnd(), 6);  // min(30, 10 / 2 + 1)
}

TEST_F(CongestionTest, NiceHalvesTheWindowWhenMostAcksAreDelayed) {
  const struct {
    int delayedSamples;
    int expectedWindow;
  } cases[] = {{6, 5}, {5, 10}};
  for (const auto& c : cases) {
    SetUp();
    auto& nice = mini<CNiceFlowControlStrategy>(eAntPriorityNice);
    window().setCWnd(10);
    nice.SetActive(common());
    send(10);
    window().setCWnd(10);
    common().slowStartThreshold = 1;
    common().minRTT = 100000;
    common().maxRTT = 200000;
    common().smoothedRTT = 125000;  // the Vegas step keeps the window
    for (int i = 0; i < 8; ++i) {
      common().lastRTT = i < c.delayedSamples ? 121000 : 120000;  // 120 ms is not delayed
      nice.ackReceived(common(), ackHeader, ackOf(1u), 1);
    }
    EXPECT_EQ(nice.getDelayedAckCount(), c.delayedSamples);
    nice.newRound(common());
    EXPECT_EQ(window().getCWnd(), c.expectedWindow) << c.delayedSamples;
    EXPECT_EQ(nice.getDelayedAckCount(), 0);
  }
}

TEST_F(CongestionTest, VenoThresholdDependsOnTheBacklog) {
  const struct {
    int backlog, threshold;
  } cases[] = {{8, 8}, {6, 5}, {7, 8}, {0, 5}};
  for (const auto& c : cases) {
    CVenoFlowControlStrategy veno(*multi);
    ASSERT_EQ(veno.Init(), eSuccess);
    veno.SetActive(common());
    window().setCWnd(10);
    veno.setBacklog(c.backlog);
    common().smoothedRTT = 120000;
    ASSERT_EQ(veno.nakReceived(common(), ackHeader, emptyNak), eSuccess);
    EXPECT_EQ(common().slowStartThreshold, c.threshold) << c.backlog;
    EXPECT_EQ(window().getCWnd(), 10);
    EXPECT_EQ(common().minRTT, 120000);
    // Already in recovery: a second report changes nothing.
    common().slowStartThreshold = 99;
    veno.nakReceived(common(), ackHeader, emptyNak);
    EXPECT_EQ(common().slowStartThreshold, 99);
  }
}

TEST_F(CongestionTest, VenoGrowsEveryRoundOnlyWithASmallBacklog) {
  CVenoFlowControlStrategy veno(*multi);
  veno.Init();
  window().setCWnd(10);
  veno.SetActive(common());
  common().minRTT = 100000;
  common().smoothedRTT = 200000;
  send(20);
  window().setCWnd(10);
  common().roundCount = 2;
  veno.newRound(common());  // the round before counted nothing: backlog 0
  EXPECT_EQ(veno.getBacklog(), 0);
  EXPECT_EQ(window().getCWnd(), 11);
  veno.newRound(common());  // 20 sent: backlog 40 - 20, even round: no growth
  EXPECT_EQ(veno.getBacklog(), 20);
  EXPECT_EQ(window().getCWnd(), 11);
  common().roundCount = 3;
  send(20);
  window().setCWnd(11);
  veno.newRound(common());  // nothing in the previous round, but odd anyway
  veno.newRound(common());  // backlog 20 again, odd round: grows
  EXPECT_EQ(veno.getBacklog(), 20);
  EXPECT_EQ(window().getCWnd(), 13);
}

// The single-class strategy, with its RTO settable for the interval rule.
class TestableDefault : public CAntDefaultFlowControl {
 public:
  using CAntDefaultFlowControl::CAntDefaultFlowControl;
  void setRTO(int ms) { m_rto = sti::TimeDiff(ms, sti::MILLISECONDS); }
  void setPeerRTT(int rtt, int var) {
    m_peerRTT = rtt;
    m_peerRTTVar = var;
  }
};

TEST_F(CongestionTest, DefaultFlowControlAckIntervalAndRTOBounds) {
  TestableDefault fc(*host);
  ASSERT_EQ(fc.Init(), eSuccess);
  EXPECT_EQ(fc.getRTO().Get(), 1000);
  const struct {
    int rto, interval;
  } cases[] = {{30, 30}, {900, 200}, {2, 5}, {200, 200}};
  for (const auto& c : cases) {
    fc.setRTO(c.rto);
    EXPECT_EQ(fc.calcAckInterval().Get(), c.interval) << c.rto;
  }
  fc.setPeerRTT(1000000, 1000000);
  fc.updateRTO();
  EXPECT_EQ(fc.getRTO().Get(), 5000);  // no upper bound
  fc.setPeerRTT(1000, 100);
  fc.updateRTO();
  EXPECT_EQ(fc.getRTO().Get(), 50);
}

TEST_F(CongestionTest, DefaultFlowControlAsksForAcksSparingly) {
  TestableDefault fc(*host);
  fc.Init();
  window().setCWnd(8);
  bool immediate = false;
  fc.sendData(false, 1000u, immediate);
  EXPECT_TRUE(immediate);  // slow start
  CAntPacketHeader header;
  header.initAck(1, 0u, false, false, false);
  // Leave slow start through a loss report.
  fc.nakReceived(header, emptyNak);
  ASSERT_FALSE(fc.isSlowStart());
  std::vector<bool> asked;
  for (unsigned int seq = 1001; seq < 1011; ++seq) {
    fc.sendData(false, seq, immediate);
    asked.push_back(immediate);
  }
  // With window 8 a request goes out once more than 4 packets went unasked.
  EXPECT_EQ(asked, std::vector<bool>({false, false, false, false, true, false, false, false,
                                      false, true}));
  fc.sendData(true, 1011u, immediate);
  EXPECT_FALSE(immediate);  // retransmissions never ask
}

TEST_F(CongestionTest, NiceFlowControlGrowsByHalfAgainInSlowStartAtPriority3) {
  CAntNiceFlowControl fc(*host, eAntPriorityNewReno);
  ASSERT_EQ(fc.Init(), eSuccess);
  EXPECT_EQ(fc.getAlpha(), 400);
  EXPECT_EQ(fc.calcSlowStartIncrease(10), 15);
  window().setCWnd(20);
  send(1);
  window().setCWnd(20);
  // A measured minimum: one timed packet.
  bool immediate = false;
  fc.sendData(false, window().getLargestSeqNumSent(), immediate);
  clock.advanceMicros(10000);
  CAntPacketHeader header;
  header.initAck(1, 0u, true, false, true);
  CAntACK ack = ackOf(window().getLargestSeqNumSent() + 1u);
  ASSERT_EQ(fc.ackReceived(header, ack, 4), eSuccess);  // the round end passed
  ASSERT_NE(fc.getMinRTT(), -1);
  EXPECT_EQ(window().getCWnd(), 26);  // 4 acknowledged: + 6

  // A second round of 10 acknowledgements ended by time.
  for (int i = 0; i < 10; ++i) fc.ackReceived(header, ackOf(1u), 1);
  clock.advanceMillis(2000);
  fc.ackReceived(header, ackOf(1u), 0);
  EXPECT_EQ(window().getCWnd(), 41);
  EXPECT_EQ(fc.getAckedInRound(), 0);
}

TEST_F(CongestionTest, NiceFlowControlPriorityConstants) {
  CAntNiceFlowControl fc(*host, eAntPriorityNice);
  EXPECT_EQ(fc.getAlpha(), 1);
  EXPECT_EQ(fc.getBeta(), 3);
  EXPECT_EQ(fc.getGamma(), 2);
  EXPECT_EQ(fc.calcSlowStartIncrease(10), 10);
  EXPECT_EQ(fc.setPriority(static_cast<EAntPriority>(5)), eInvalidParam);
  EXPECT_EQ(fc.getPriority(), eAntPriorityNice);
  ASSERT_EQ(fc.setPriority(eAntPriorityNewReno), eSuccess);
  EXPECT_EQ(fc.getGamma(), 300);
}

}  // namespace
