// Round-trip sampling, the RTO rule and the bookkeeping of the multi-strategy.

#include <gtest/gtest.h>

#include "Ant/AntMultiFlowControlStrategy.h"
#include "Ant/AntPackets.h"
#include "Ant/NiceFlowControlStrategy.h"
#include "Ant/RTTWindow.h"
#include "Ant/VegasAFlowControlStrategy.h"
#include "AntTestSupport.h"

namespace {

using anttest::CountingAllocator;
using anttest::VirtualClock;
using anttest::WindowHost;

// Feeds samples of the given microseconds through a data RTT window.
void sample(VirtualClock& clock, CRTTWindow<TAntSeqNo>& window, unsigned int seq, int micros) {
  window.markPacket(seq);
  clock.advanceMicros(micros);
  ASSERT_EQ(window.markReply(seq), eSuccess);
}

TEST(RTTWindow, EstimatesFollowTheSmoothingRules) {
  VirtualClock clock;
  const struct {
    std::vector<int> samples;
    int rtt, var, min, max, last;
  } cases[] = {
      {{1000}, 1000, 250, 1000, 1000, 1000},
      {{100}, 100, 50, 100, 100, 100},      // variation at least 50
      {{1000, 2000}, 1125, 437, 1000, 2000, 2000},
      {{1000, 200}, 900, 267, 200, 1000, 200},  // below the mean: slow rule
      // below the new mean but not deviating more than usual: fast rule
      {{1000, 990}, 998, (3 * 250 + 10) / 4, 990, 1000, 990},
  };
  for (const auto& c : cases) {
    CRTTWindow<TAntSeqNo> window;
    EXPECT_EQ(window.getRTT(), -1);
    EXPECT_EQ(window.getMaxRTT(), -1);
    unsigned int seq = 10;
    for (int s : c.samples) sample(clock, window, seq++, s);
    EXPECT_EQ(window.getRTT(), c.rtt) << c.samples.back();
    EXPECT_EQ(window.getRTTvar(), c.var) << c.samples.back();
    EXPECT_EQ(window.getMinRTT(), c.min);
    EXPECT_EQ(window.getMaxRTT(), c.max);
    EXPECT_EQ(window.getLastRTT(), c.last);
    EXPECT_EQ(window.getSampleCount(), static_cast<int>(c.samples.size()));
  }
}

TEST(RTTWindow, ReplyDropsOlderMarksAndMissesGiveNoSample) {
  VirtualClock clock;
  CRTTWindow<TAntSeqNo> window;
  window.markPacket(5u);
  window.markPacket(6u);
  window.markPacket(8u);
  clock.advanceMicros(700);
  EXPECT_EQ(window.markReply(7u), eNotFound);  // 5 and 6 dropped, 8 kept
  EXPECT_EQ(window.getMarkCount(), 1u);
  EXPECT_EQ(window.getSampleCount(), 0);
  EXPECT_EQ(window.removePacket(6u), eNotFound);
  EXPECT_EQ(window.removePacket(8u), eSuccess);
  EXPECT_EQ(window.getMarkCount(), 0u);
  EXPECT_EQ(window.markReply(8u), eNotFound);
  EXPECT_EQ(window.elapsedSinceUpdate().getMicroSec(), 0u);  // any reply marks the update
}

TEST(RTTWindow, AckSequenceSamplesContinueAcrossTheWrap) {
  VirtualClock clock;
  CRTTWindow<TAntAckSeqNo> window;
  TAntAckSeqNo ack(0u);
  for (int i = 0; i < 65536 + 10; ++i) {
    window.markPacket(ack);
    clock.advanceMicros(300);
    ASSERT_EQ(window.markReply(ack), eSuccess) << i;
    ++ack;
  }
  EXPECT_EQ(window.getSampleCount(), 65546);
  EXPECT_EQ(window.getRTT(), 300);
  // Marks from before the wrap are dropped by a reply after it.
  window.markPacket(65534u);
  window.markPacket(65535u);
  window.markPacket(1u);
  clock.advanceMicros(100);
  ASSERT_EQ(window.markReply(1u), eSuccess);
  EXPECT_EQ(window.getMarkCount(), 0u);
}

TEST(RTTWindow, MarksOfASilentPeerAreBounded) {
  VirtualClock clock;
  CRTTWindow<TAntAckSeqNo> window;
  TAntAckSeqNo ack(0u);
  for (std::size_t i = 0; i < CRTTWindow<TAntAckSeqNo>::kMaxMarks + 100; ++i) window.markPacket(ack++);
  EXPECT_EQ(window.getMarkCount(), CRTTWindow<TAntAckSeqNo>::kMaxMarks);
}

// The multi-strategy over a host with real windows and a virtual clock.
class MultiStrategyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host.reset(new WindowHost(pool));
    strategy.reset(new CAntMultiFlowControlStrategy(*host, eAntPriorityVegasA));
    ASSERT_EQ(strategy->Init(), eSuccess);
  }

  SCommonFlowControlData& common() { return strategy->getCommonData(); }

  EStatus ack(TAntSeqNo seqNum, bool immediate, bool retransmit, int rtt = 5000,
              int rttVar = 1000, int numAcked = 1) {
    CAntPacketHeader header;
    header.initAck(1, 0u, immediate, retransmit, true);
    CAntACK payload;
    payload.seqNum = seqNum;
    payload.rtt = rtt;
    payload.rttVar = rttVar;
    return strategy->ackReceived(header, payload, numAcked);
  }

  EStatus ack2(TAntAckSeqNo ackSeq, int rtt, int rttVar) {
    CAntPacketHeader header;
    header.initAck2(1, ackSeq);
    CAntACK2 payload;
    payload.rtt = rtt;
    payload.rttVar = rttVar;
    return strategy->ack2Received(header, payload);
  }

  // Sends one fresh packet through the strategy; returns its sequence number.
  TAntSeqNo sendOne() {
    anttest::sendPackets(pool, host->send(), 1);
    const TAntSeqNo seq = host->send().getLargestSeqNumSent();
    bool immediate = false;
    EXPECT_EQ(strategy->sendData(false, seq, immediate), eSuccess);
    EXPECT_TRUE(immediate);
    return seq;
  }

  int rto() { return strategy->getRTO().Get(); }

  VirtualClock clock;
  CountingAllocator pool;
  std::unique_ptr<WindowHost> host;
  std::unique_ptr<CAntMultiFlowControlStrategy> strategy;
};

TEST_F(MultiStrategyTest, WithoutAnySampleTheRTOIsTheUpperBound) {
  EXPECT_EQ(rto(), 1000);
  int rtt, var, min, max;
  ASSERT_EQ(strategy->getRTT(rtt, var, min, max), eSuccess);
  EXPECT_EQ(rtt, 200000);
  EXPECT_EQ(var, 200000);
  EXPECT_EQ(min, -1);  // the default is not a measurement
  EXPECT_EQ(max, -1);
  EXPECT_TRUE(common().slowStart);
  EXPECT_EQ(common().slowStartThreshold, 512);
}

TEST_F(MultiStrategyTest, RTOFollowsPeerReportsWithinItsBounds) {
  const struct {
    int rtt, var, rto;
  } cases[] = {
      {300000, 100000, 700},
      {300000, 200000, 1000},  // 1100 capped
      {1000, 250, 50},         // 2 raised
      {40000, 5000, 60},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(ack2(77u, c.rtt, c.var), eSuccess);  // matches no mark: peer values only
    EXPECT_EQ(rto(), c.rto) << c.rtt << "/" << c.var;
    EXPECT_EQ(common().smoothedRTT, c.rtt);
  }
}

TEST_F(MultiStrategyTest, FirstDataSampleSetsTheEstimates) {
  const TAntSeqNo seq = sendOne();
  clock.advanceMicros(1000);
  ASSERT_EQ(ack(seq + 1u, true, false), eSuccess);
  EXPECT_EQ(common().smoothedRTT, 1000);
  EXPECT_EQ(common().rttVar, 250);
  EXPECT_EQ(rto(), 50);
  EXPECT_EQ(common().lastRTT, 1000);
  EXPECT_EQ(common().minRTT, 1000);
  EXPECT_EQ(common().maxRTT, 1000);
  EXPECT_EQ(common().peerRTT, 5000);
}

TEST_F(MultiStrategyTest, OnlyAnImmediateFirstTransmissionAckIsTimed) {
  const struct {
    bool immediate, retransmit, sampled;
  } cases[] = {{true, false, true}, {true, true, false}, {false, false, false},
               {false, true, false}};
  for (const auto& c : cases) {
    SetUp();
    const TAntSeqNo seq = sendOne();
    clock.advanceMicros(3000);
    ASSERT_EQ(ack(seq + 1u, c.immediate, c.retransmit), eSuccess);
    EXPECT_EQ(common().dataRTTWindow.getSampleCount(), c.sampled ? 1 : 0)
        << c.immediate << c.retransmit;
  }
}

TEST_F(MultiStrategyTest, RetransmittedPacketsAreNotTimed) {
  host->send().setCWnd(4);
  const TAntSeqNo seq = sendOne();
  bool immediate = false;
  ASSERT_EQ(strategy->sendData(true, seq, immediate), eSuccess);
  EXPECT_TRUE(immediate);
  clock.advanceMicros(2000);
  ASSERT_EQ(ack(seq + 1u, true, false), eSuccess);
  EXPECT_EQ(common().dataRTTWindow.getSampleCount(), 0);
}

TEST_F(MultiStrategyTest, EstimatesComeFromTheFreshestSource) {
  host->send().setCWnd(8);
  // A data sample of 10 ms.
  TAntSeqNo seq = sendOne();
  clock.advanceMicros(10000);
  ack(seq + 1u, true, false);
  EXPECT_EQ(common().smoothedRTT, 10000);

  // An ACK2 sample of 4 ms while the data sample is still fresh.
  bool askAck2 = false;
  ASSERT_EQ(strategy->sendAck(100u, 42u, false, askAck2), eSuccess);
  EXPECT_TRUE(askAck2);
  clock.advanceMicros(4000);
  ack2(42u, 90000, 1000);
  EXPECT_EQ(common().ackRTTWindow.getSampleCount(), 1);
  EXPECT_EQ(common().smoothedRTT, 10000);

  // More than one RTT after its last reply the data window is stale.
  clock.advanceMicros(7000);
  ASSERT_EQ(strategy->sendAck(100u, 43u, false, askAck2), eSuccess);
  clock.advanceMicros(4000);
  ack2(43u, 90000, 1000);
  EXPECT_EQ(common().smoothedRTT, 4000);
  EXPECT_EQ(common().minRTT, 4000);   // follows the smoothed value
  EXPECT_EQ(common().maxRTT, 10000);  // and the last data sample
}

TEST_F(MultiStrategyTest, StaleSamplesGiveWayToThePeersReport) {
  const TAntSeqNo seq = sendOne();
  clock.advanceMicros(10000);
  ack(seq + 1u, true, false);
  clock.advanceMicros(10001);
  ack2(5u, 90000, 1000);  // answers nothing: the ACK window has no sample
  EXPECT_EQ(common().smoothedRTT, 90000);
  EXPECT_EQ(common().rttVar, 1000);
  EXPECT_EQ(rto(), 94);
  EXPECT_EQ(common().maxRTT, 90000);
}

TEST_F(MultiStrategyTest, EveryAckAsksForAnAck2EvenWhenForced) {
  bool askAck2 = false;
  ASSERT_EQ(strategy->sendAck(100u, 9u, true, askAck2), eSuccess);
  EXPECT_TRUE(askAck2);
  EXPECT_EQ(common().ackRTTWindow.getMarkCount(), 1u);
}

TEST_F(MultiStrategyTest, RoundsEndByTimeOrByPassingTheRoundEnd) {
  host->send().setCWnd(8);
  const int roundsBefore = common().roundCount;
  TAntSeqNo seq = sendOne();
  clock.advanceMicros(1000);
  ack(seq + 1u, true, false);  // passes the initial round end
  EXPECT_EQ(common().roundCount, roundsBefore + 1);
  EXPECT_EQ(common().roundEnd, seq + 1u);

  sendOne();
  seq = sendOne();
  ack(seq + 1u, true, false);  // passes it again
  EXPECT_EQ(common().roundCount, roundsBefore + 2);
  EXPECT_EQ(common().roundEnd, seq + 1u);

  // Within one smoothed RTT and not past the round end: same round.
  ack(seq + 1u, true, false);
  EXPECT_EQ(common().roundCount, roundsBefore + 2);
  clock.advanceMicros(common().smoothedRTT + 1);
  ack(seq + 1u, true, false);
  EXPECT_EQ(common().roundCount, roundsBefore + 3);
}

TEST_F(MultiStrategyTest, PacketAtTheRoundEndAsksForAnAck) {
  host->send().setCWnd(8);
  anttest::sendPackets(pool, host->send(), 1);
  common().roundEnd = host->send().getLargestSeqNumSent();
  bool immediate = false;
  ASSERT_EQ(strategy->sendData(false, common().roundEnd, immediate), eSuccess);
  EXPECT_TRUE(immediate);
  EXPECT_EQ(common().dataRTTWindow.getMarkCount(), 1u);
}

TEST_F(MultiStrategyTest, PriorityChangeKeepsTheWindow) {
  host->send().setCWnd(9);
  ASSERT_EQ(strategy->setPriority(eAntPriorityNice), eSuccess);
  EXPECT_EQ(strategy->getPriority(), eAntPriorityNice);
  EXPECT_EQ(strategy->getActiveStrategy(), strategy->getStrategy(0));
  EXPECT_NE(dynamic_cast<CNiceFlowControlStrategy*>(strategy->getActiveStrategy()), nullptr);
  EXPECT_EQ(host->send().getCWnd(), 9);

  EXPECT_EQ(strategy->setPriority(static_cast<EAntPriority>(4)), eInvalidParam);
  EXPECT_EQ(strategy->setPriority(static_cast<EAntPriority>(-1)), eInvalidParam);
  EXPECT_EQ(strategy->getPriority(), eAntPriorityNice);
}

TEST_F(MultiStrategyTest, PriorityOutsideTheRangeIsRefusedAtInit) {
  CAntMultiFlowControlStrategy bad(*host, static_cast<EAntPriority>(9));
  EXPECT_EQ(bad.Init(), eInvalidParam);
  for (int p = 0; p <= 3; ++p) {
    CAntMultiFlowControlStrategy good(*host, static_cast<EAntPriority>(p));
    EXPECT_EQ(good.Init(), eSuccess) << p;
  }
}

TEST_F(MultiStrategyTest, DefaultStrategyAnswersForTheDataPath) {
  EXPECT_NE(dynamic_cast<CVegasAFlowControlStrategy*>(strategy->getActiveStrategy()), nullptr);
  CAntPacketHeader data;
  data.initData(1, 5u, false, false, false);
  bool ackNow = false;
  ASSERT_EQ(strategy->dataReceived(data, 100, ackNow, false), eSuccess);
  EXPECT_TRUE(ackNow);
  EXPECT_EQ(strategy->calcAckInterval().Get(), 30000);
  EXPECT_EQ(strategy->badDataReceived(data, 100, IAntFlowControlStrategy::eAfterWindow),
            eSuccess);
}

// The minimum round trip looks back over the recent rounds only: one quick
// round trip is the base while it is recent (the queue the delay-based
// strategies read is measured against it), and no longer once that many
// rounds have passed without another.
TEST_F(MultiStrategyTest, AQuickRoundTripIsTheMinimumOnlyWhileItIsRecent) {
  host->send().setCWnd(8);
  // One round: a packet sent and acknowledged at once after rtt.
  auto round = [&](int rtt) {
    const TAntSeqNo seq = sendOne();
    clock.advanceMicros(rtt);
    const int roundsBefore = common().roundCount;
    int released = 0;
    ASSERT_EQ(host->send().Ack(seq + 1u, released), eSuccess);
    ASSERT_EQ(ack(seq + 1u, true, false, 5000, 1000, released), eSuccess);
    ASSERT_EQ(common().roundCount, roundsBefore + 1);
  };
  for (int i = 0; i < 10; ++i) round(1000);
  EXPECT_EQ(common().minRTT, 1000);

  // The look-back is the round under way and the ones before it: the quick
  // round and the next kMinRTTRounds - 2 complete ones.
  round(100);
  EXPECT_EQ(common().minRTT, 100);
  for (int i = 1; i < SCommonFlowControlData::kMinRTTRounds - 1; ++i) {
    round(1000);
    ASSERT_EQ(common().minRTT, 100) << "round " << i << " after the quick one";
  }
  round(1000);
  EXPECT_GT(common().minRTT, 100);
  // The smoothed value the quick sample pulled down is back near the
  // round trip once it too has left the look-back.
  for (int i = 0; i < SCommonFlowControlData::kMinRTTRounds; ++i) round(1000);
  EXPECT_GE(common().minRTT, 990);
  EXPECT_LE(common().minRTT, 1000);
  // The minimum is what the Acks report as well.
  int rtt, var, min, max;
  ASSERT_EQ(strategy->getRTT(rtt, var, min, max), eSuccess);
  EXPECT_EQ(min, common().minRTT);
  EXPECT_EQ(max, 1000);
}

}  // namespace
