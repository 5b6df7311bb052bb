/*
 * Checks how a send window numbers outgoing packets, limits how many leave, and reacts to
 * acknowledgements and loss reports. A packet is pending after addBuffer(), in flight once
 * getNextPacket() has handed it out, lost after a Nak, and in flight again when it is resent.
 * Ack() releases everything sent before its number, while SAck() releases one packet but can leave
 * its slot in the middle of the window. Most tests bring the window into a known state with
 * sendPackets() and then compare the four counters with expectCounts().
 */
#include "Ant/AntSendWindow.h"

#include <gtest/gtest.h>

#include "Ant/AntNAK.h"
#include "Ant/AntPackets.h"
#include "AntTestSupport.h"

namespace {

using anttest::CountingAllocator;
using anttest::headerSeq;
using anttest::sendPackets;

class SendWindowTest : public ::testing::Test, public IAntPeerContext {
 protected:
  // The window puts this value into the context field of each data header it writes; the first
  // test reads it back.
  unsigned short getPeerContext() const override { return 0x1234; }

  void SetUp() override { makeWindow(1000u); }

  void makeWindow(TAntSeqNo start) {
    window.reset(new CAntSendWindow(*this, start, &pool));
    // With both limits at 64, the congestion window holds a test back only if it lowers that limit
    // or has 64 packets in flight.
    window->setMaxWindowSize(kAntWindowSize);
    window->setCWnd(kAntWindowSize);
  }

  // Takes the next packet and returns its sequence number.
  TAntSeqNo next(bool expectRetransmission) {
    TAntPacket* buffer = nullptr;
    // Starts as the opposite of what is expected, so a call that forgets to set the flag is
    // noticed.
    bool retransmission = !expectRetransmission;
    TAntSeqNo seq;
    EXPECT_EQ(window->getNextPacket(buffer, retransmission, seq), eSuccess);
    EXPECT_EQ(retransmission, expectRetransmission);
    EXPECT_NE(buffer, nullptr);
    if (buffer) EXPECT_EQ(headerSeq(buffer), seq);
    return seq;
  }

  // The unacknowledged count is the span of slots in the window. It equals the other three
  // together plus the slots whose buffer a SAck has already released.
  void expectCounts(int inFlight, int lost, int pending, int unacked) {
    EXPECT_EQ(window->getNumInFlight(), inFlight);
    EXPECT_EQ(window->getNumLost(), lost);
    EXPECT_EQ(window->getNumPending(), pending);
    EXPECT_EQ(window->getNumUnAcked(), unacked);
  }

  CountingAllocator pool;  // declared first: outlives the window
  std::unique_ptr<CAntSendWindow> window;
};

TEST_F(SendWindowTest, AddBufferWritesTheDataHeaderForThePeer) {
  TAntPacket* buffer = pool.makeData(10);
  ASSERT_EQ(window->addBuffer(buffer), eSuccess);
  CAntPacketHeader header;
  TAntStream stream(buffer, sti::eStreamRead, 0);
  ASSERT_EQ(header.Read(stream), eSuccess);
  EXPECT_TRUE(header.isData());
  EXPECT_EQ(header.getSeqNum(), TAntSeqNo(1000u));
  EXPECT_EQ(header.getContext(), 0x1234);
  EXPECT_TRUE(header.isImmediateAck());
  EXPECT_FALSE(header.isRetransmit() || header.isAskAck2() || header.isOptions());
  EXPECT_EQ(buffer->getValidSize(), kAntHeaderSize + 10);
  expectCounts(0, 0, 1, 1);
}

TEST_F(SendWindowTest, FullWindowRefusesUntilAnAckMakesRoom) {
  sendPackets(pool, *window, kAntWindowSize);
  TAntPacket* extra = pool.makeData(10);
  // A refused buffer stays with the caller, which is why the same one can be offered again below.
  EXPECT_EQ(window->addBuffer(extra), eTryLater);
  int count = -1;
  ASSERT_EQ(window->Ack(1001u, count), eSuccess);
  EXPECT_EQ(count, 1);
  ASSERT_EQ(window->addBuffer(extra), eSuccess);
  // The 64 packets sent took 1000 to 1063, so the extra one gets 1064; the refused attempt used up
  // no number.
  EXPECT_EQ(headerSeq(extra), TAntSeqNo(1001u + 63u));
  EXPECT_EQ(window->getFirstSeq(), TAntSeqNo(1001u));
}

TEST_F(SendWindowTest, NothingLeavesBeyondTheCongestionWindow) {
  window->setCWnd(2);
  sendPackets(pool, *window, 2);
  window->addBuffer(pool.makeData(10));
  EXPECT_FALSE(window->canSend());
  // The three outputs start with values that cannot be right, to show that getNextPacket() resets
  // them even when it has nothing to give.
  TAntPacket* buffer = reinterpret_cast<TAntPacket*>(1);
  bool retransmission = true;
  TAntSeqNo seq(99u);
  EXPECT_EQ(window->getNextPacket(buffer, retransmission, seq), eNotFound);
  EXPECT_EQ(buffer, nullptr);
  EXPECT_FALSE(retransmission);
  EXPECT_EQ(seq, TAntSeqNo(0u));
}

TEST_F(SendWindowTest, LostPacketsLeaveFirstInTheOrderTheyWereReported) {
  sendPackets(pool, *window, 5);
  window->addBuffer(pool.makeData(10));  // 1005 pending
  ASSERT_EQ(window->Nak(1003u), eSuccess);
  ASSERT_EQ(window->Nak(1001u), eSuccess);
  ASSERT_EQ(window->Nak(1003u), eSuccess);  // reported twice: listed once
  // 1000, 1002 and 1004 are in flight, 1003 and 1001 are lost, and 1005 is pending.
  expectCounts(3, 2, 1, 6);
  EXPECT_EQ(next(true), TAntSeqNo(1003u));
  EXPECT_EQ(next(true), TAntSeqNo(1001u));
  EXPECT_EQ(window->getNumLost(), 0);
  EXPECT_EQ(next(false), TAntSeqNo(1005u));
  expectCounts(6, 0, 0, 6);
  EXPECT_EQ(window->getLargestSeqNumSent(), TAntSeqNo(1005u));
}

TEST_F(SendWindowTest, SelectiveAckIsNotCountedAgainByTheCumulativeAck) {
  sendPackets(pool, *window, 5);
  int count = -1;
  ASSERT_EQ(window->SAck(1002u, count), eSuccess);
  EXPECT_EQ(count, 1);
  ASSERT_EQ(window->SAck(1002u, count), eSuccess);
  EXPECT_EQ(count, 0);  // already released
  // 1002 is no longer in flight, but its empty slot still counts as unacknowledged until the front
  // of the window passes it.
  expectCounts(4, 0, 0, 5);

  ASSERT_EQ(window->Ack(1002u, count), eSuccess);
  // 1000 and 1001 released, then the buffer-less 1002 dropped.
  EXPECT_EQ(count, 3);
  // Ack(1002) itself ends before 1002, yet the window moves on to 1003 because an empty slot does
  // not stay at the front.
  EXPECT_EQ(window->getFirstSeq(), TAntSeqNo(1003u));
  expectCounts(2, 0, 0, 2);
  EXPECT_EQ(pool.live(), 2);
}

TEST_F(SendWindowTest, SelectiveAckInTheMiddleIsPassedWithoutCounting) {
  sendPackets(pool, *window, 4);
  int count = -1;
  window->SAck(1001u, count);
  ASSERT_EQ(window->Ack(1003u, count), eSuccess);
  EXPECT_EQ(count, 2);  // 1000 and 1002; 1001 went with the SACK
  EXPECT_EQ(window->getFirstSeq(), TAntSeqNo(1003u));
}

TEST_F(SendWindowTest, LossReportsForAcknowledgedPacketsChangeNothing) {
  sendPackets(pool, *window, 4);
  int count = 0;
  window->Ack(1001u, count);
  window->SAck(1002u, count);
  EXPECT_EQ(window->Nak(1000u), eNotFound);      // before first
  EXPECT_EQ(window->Nak(1002u), eOutOfBounds);   // acknowledged selectively
  EXPECT_EQ(window->Nak(1010u), eOutOfBounds);   // beyond the window
  // The window now spans 1001 to 1003: 1001 and 1003 are in flight, and 1002 is an empty slot.
  expectCounts(2, 0, 0, 3);
  // Unlike the single reports above, a range skips the numbers it cannot move and still succeeds.
  EXPECT_EQ(window->Nak(1000u, 1010u), eSuccess);  // only 1001 and 1003 can move
  expectCounts(0, 2, 0, 3);
}

TEST_F(SendWindowTest, NakAllMovesOnlyWhatIsInFlight) {
  sendPackets(pool, *window, 4);
  window->Nak(1001u);
  window->addBuffer(pool.makeData(10));
  window->addBuffer(pool.makeData(10));
  expectCounts(3, 1, 2, 6);
  ASSERT_EQ(window->NakAll(), eSuccess);
  // 1001 was already lost and is not listed a second time, and the two pending packets stay
  // pending because they were never sent.
  expectCounts(0, 4, 2, 6);
}

TEST_F(SendWindowTest, NakListAppliesRangesAndStopsAtAMalformedEntry) {
  sendPackets(pool, *window, 8);
  unsigned char area[64];
  CAntNAK nak(area, sizeof area);
  ASSERT_EQ(nak.append(1001u), eSuccess);
  // The end is excluded, so this reports 1004, 1005 and 1006, which makes four lost packets with
  // 1001.
  ASSERT_EQ(nak.append(1004u, 1007u), eSuccess);
  ASSERT_EQ(window->Nak(nak), eSuccess);
  expectCounts(4, 4, 0, 8);
  EXPECT_EQ(next(true), TAntSeqNo(1001u));
  EXPECT_EQ(next(true), TAntSeqNo(1004u));

  // A range whose end is not after its start ends the walk with 27.
  unsigned char raw[] = {0x00, 0x00, 0x00, 0x00,  // single 0 (outside)
                         0xE8, 0x03, 0x00, 0x80,  // range from 1000 ...
                         0xE0, 0x03, 0x00, 0x00,  // ... to 992: backwards
                         0xE9, 0x03, 0x00, 0x00};
  // The words are little-endian and the top bit marks the start of a range: E8 03 00 80 is 1000
  // with that bit set, E0 03 is 992. The last word, 1001, is in flight again by now, so the lost
  // count would become 3 if the walk went on to it.
  TAntPacket datagram;
  datagram.setAt(0, raw, sizeof raw);
  TAntStream stream(&datagram, sti::eStreamRead, 0);
  CAntNAK received;
  ASSERT_EQ(received.Read(stream), eSuccess);
  EXPECT_EQ(window->Nak(received), eOutOfBounds);
  EXPECT_EQ(window->getNumLost(), 2);  // 1005, 1006 still lost; nothing added
}

TEST_F(SendWindowTest, HugeLossRangeIsLimitedToTheWindow) {
  sendPackets(pool, *window, 3);
  // The range covers nearly 2^28 numbers, of which only 1000 to 1002 are in the window. The work
  // must depend on the window size and not on what the peer claims.
  ASSERT_EQ(window->Nak(TAntSeqNo(1u), TAntSeqNo((1u << 28) - 1)), eSuccess);
  expectCounts(0, 3, 0, 3);
}

TEST_F(SendWindowTest, AcknowledgementsNeverReleaseUnsentPackets) {
  sendPackets(pool, *window, 2);
  window->addBuffer(pool.makeData(10));  // 1002, never sent
  int count = -1;
  // Acknowledging a packet that never left is not an error, but it releases nothing.
  ASSERT_EQ(window->SAck(1002u, count), eSuccess);
  EXPECT_EQ(count, 0);
  ASSERT_EQ(window->Ack(1010u, count), eSuccess);  // beyond anything sent
  EXPECT_EQ(count, 2);
  EXPECT_EQ(window->getFirstSeq(), TAntSeqNo(1002u));
  expectCounts(0, 0, 1, 1);
  EXPECT_EQ(next(false), TAntSeqNo(1002u));
}

TEST_F(SendWindowTest, CanSendWithLostPacketsWhenTheWindowIsFull) {
  sendPackets(pool, *window, kAntWindowSize);
  EXPECT_FALSE(window->canSend());  // full, nothing to resend
  // This leaves 63 in flight, one below the congestion window of 64, and a resend needs no new
  // slot.
  window->Nak(1010u);
  EXPECT_TRUE(window->canSend());
  window->setCWnd(10);
  EXPECT_FALSE(window->canSend());  // 63 in flight >= 10
}

TEST_F(SendWindowTest, CongestionWindowArithmeticStaysWithinBounds) {
  const struct {
    const char* op;
    int start;
    double argument;
    int expected;
  } cases[] = {
      {"inc", 62, 5, 64}, {"inc", 3, 2, 5},       {"dec", 3, 5, 1},
      {"dec", 10, 3, 7},  {"scale", 7, 0.5, 3},   {"scale", 1, 0.5, 1},
      {"scale", 9, 0.75, 6}, {"scale", 40, 2.0, 64}, {"scale", 5, 0.0, 1},
  };
  // Results are cut to whole numbers and kept between 1 and 64: 9 scaled by 0.75 is 6.75 and gives
  // 6, 62 plus 5 gives 64, and 3 minus 5 gives 1.
  for (const auto& c : cases) {
    window->setCWnd(c.start);
    if (std::string(c.op) == "inc") window->incCWnd(static_cast<int>(c.argument));
    if (std::string(c.op) == "dec") window->decCWnd(static_cast<int>(c.argument));
    if (std::string(c.op) == "scale") window->scaleCWnd(static_cast<float>(c.argument));
    EXPECT_EQ(window->getCWnd(), c.expected) << c.op << " " << c.start << " by " << c.argument;
  }
  window->setCWnd(500);  // stored unchanged
  EXPECT_EQ(window->getCWnd(), 500);
}

TEST_F(SendWindowTest, AnnouncedWindowIsClampedToOurMaximum) {
  const struct {
    int announced;
    int kept;
  } cases[] = {{64, 64}, {1, 1}, {0, 1}, {-3, 1}, {1000, 64}, {17, 17}};
  for (const auto& c : cases) {
    window->setMaxWindowSize(c.announced);
    EXPECT_EQ(window->getMaxWindowSize(), c.kept) << c.announced;
  }
  CAntSyn syn;
  // The announced size is unsigned here. 0xFFFFFFFF must give 64; turned into a signed number
  // before the comparison it would be -1 and give 1.
  const struct {
    unsigned int announced;
    int usable;
  } syns[] = {{64, 64}, {0, 1}, {0xFFFFFFFFu, 64}, {65, 64}, {5, 5}};
  for (const auto& c : syns) {
    syn.windowSize = c.announced;
    EXPECT_EQ(syn.getUsableWindowSize(), c.usable) << c.announced;
  }
}

TEST_F(SendWindowTest, NumbersWrapAtTheEndOfTheSequenceSpace) {
  makeWindow(TAntSeqNo((1u << 29) - 2));
  sendPackets(pool, *window, 4);
  EXPECT_EQ(window->getLargestSeqNumSent(), TAntSeqNo(1u));
  window->Nak(TAntSeqNo((1u << 29) - 1));
  window->Nak(TAntSeqNo(0u));
  EXPECT_EQ(next(true), TAntSeqNo((1u << 29) - 1));
  EXPECT_EQ(next(true), TAntSeqNo(0u));
  int count = 0;
  // Ack(1) releases 2^29 - 2, 2^29 - 1 and 0, so "before" has to be judged across the wrap and not
  // by plain comparison.
  ASSERT_EQ(window->Ack(TAntSeqNo(1u), count), eSuccess);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(window->getFirstSeq(), TAntSeqNo(1u));
}

TEST_F(SendWindowTest, DestructionReturnsEveryBuffer) {
  sendPackets(pool, *window, 5);
  window->Nak(1002u);
  window->addBuffer(pool.makeData(10));
  int count = 0;
  window->SAck(1003u, count);
  // Six packets were added and the SAck released 1003. The five left cover the in-flight, lost and
  // pending states, and the destructor has to return them all.
  EXPECT_EQ(pool.live(), 5);
  window.reset();
  EXPECT_EQ(pool.live(), 0);
}

}  // namespace
