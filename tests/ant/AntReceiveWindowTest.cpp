/*
 * Drives a receive window, usually starting at sequence number 100, with numbered datagrams and
 * checks what it stores, hands on and reports as missing. Packets go in through arrive(), which
 * lets the window open slots up to a number that runs ahead before storing the packet. drain()
 * takes out what is ready at the front, and lossList() asks for the overdue gaps and confirms the
 * report. The virtual clock decides when a gap is due, and the counting pool shows whether held
 * packets are given back.
 */
#include "Ant/AntReceiveWindow.h"

#include <vector>

#include <gtest/gtest.h>

#include "Ant/AntNAK.h"
#include "AntTestSupport.h"

namespace {

using anttest::CountingAllocator;
using anttest::headerSeq;
using anttest::VirtualClock;

class ReceiveWindowTest : public ::testing::Test {
 protected:
  void SetUp() override { window.reset(new CAntReceiveWindow(100u, kAntWindowSize, &pool)); }

  // Delivers a datagram the way the data path does: the window takes its
  // own reference, the receive loop lets go of its one.
  int arrive(TAntSeqNo seq) {
    TAntPacket* buffer = pool.makeData(20, static_cast<unsigned char>(seq.get()));
    CAntPacketHeader header;
    header.initData(1, seq, true, false, false);
    TAntStream stream(buffer, sti::eStreamWrite, 0);
    EXPECT_EQ(header.Write(stream), eSuccess);
    // On a fresh window 103 is ahead of the expected 100, so slots 100 to 103 are opened and 104
    // becomes the next expected number. For 100 itself checkForLoss() is false and addPacket()
    // does the work alone.
    if (window->checkForLoss(seq)) window->updateNextExpectedSeqNum(seq);
    const int result = window->addPacket(header, buffer);
    pool.Free(buffer);
    return result;
  }

  // Stops at the first null, which comes when the front slot is still missing or nothing is left.
  // Each buffer handed out belongs to the caller, so it is freed here.
  std::vector<unsigned int> drain() {
    std::vector<unsigned int> delivered;
    while (TAntPacket* buffer = window->getFirst()) {
      delivered.push_back(headerSeq(buffer).get());
      pool.Free(buffer);
    }
    return delivered;
  }

  // A missing slot is due once more than count times the interval has passed since it was marked.
  // The count starts at 2 and grows with each confirmed report.
  std::vector<unsigned int> lossList(int intervalMs) {
    unsigned char area[kAntPacketSize];
    CAntNAK nak(area, sizeof area);
    EXPECT_EQ(window->getLossList(nak, sti::TimeDiff(intervalMs, sti::MILLISECONDS)), eSuccess);
    std::vector<unsigned int> seqs;
    TAntSeqNo first, last;
    nak.rewind();
    while (!nak.endOfList() && nak.retrieve(first, last) == eSuccess) {
      EXPECT_EQ((last - first).get(), 1u);  // single entries only
      seqs.push_back(first.get());
    }
    // Confirming re-marks the listed slots with the current time and a higher count, so a call
    // that finds something changes what the next call finds.
    if (!seqs.empty()) window->notifyNAKsent(nak);
    return seqs;
  }

  VirtualClock clock;
  // Declared before the window and so destroyed after it, because the window gives its packets
  // back to the pool when it ends.
  CountingAllocator pool;
  std::unique_ptr<CAntReceiveWindow> window;
};

TEST_F(ReceiveWindowTest, GapCreatesEmptySlotsAndDeliveryWaitsForTheFront) {
  EXPECT_TRUE(window->checkForLoss(103u));
  EXPECT_FALSE(window->checkForLoss(100u));
  ASSERT_EQ(arrive(103u), 0);
  EXPECT_EQ(window->getSlotCount(), 4);
  EXPECT_EQ(window->getNextExpectedSeqNum(), TAntSeqNo(104u));
  EXPECT_EQ(window->getLastSeqNum(), TAntSeqNo(103u));
  EXPECT_TRUE(window->hasLostPacket());
  EXPECT_TRUE(drain().empty());

  ASSERT_EQ(arrive(100u), 0);
  EXPECT_EQ(drain(), std::vector<unsigned int>({100}));
  ASSERT_EQ(arrive(102u), 0);
  EXPECT_TRUE(drain().empty());
  ASSERT_EQ(arrive(101u), 0);
  EXPECT_EQ(drain(), std::vector<unsigned int>({101, 102, 103}));
  EXPECT_EQ(window->getFirstSeqNum(), TAntSeqNo(104u));
  EXPECT_FALSE(window->hasLostPacket());
  EXPECT_EQ(pool.live(), 0);
}

TEST_F(ReceiveWindowTest, DuplicateIsIgnoredAndKeepsTheFirstCopy) {
  ASSERT_EQ(arrive(101u), 0);
  ASSERT_EQ(arrive(101u), 0);
  EXPECT_EQ(pool.live(), 1);  // the second copy was not kept
  arrive(100u);
  EXPECT_EQ(drain(), std::vector<unsigned int>({100, 101}));
}

TEST_F(ReceiveWindowTest, PacketsOutsideTheWindowAreRefused) {
  EXPECT_EQ(arrive(100u + kAntWindowSize), 1);   // one past the last slot
  EXPECT_EQ(arrive(100u + 1000), 1);
  // Refused numbers must not leave empty slots behind, although arrive() offered 164 and 1100 to
  // updateNextExpectedSeqNum() first.
  EXPECT_EQ(window->getSlotCount(), 0);
  EXPECT_EQ(arrive(99u), 1);                     // before the window
  EXPECT_EQ(window->getSlotCount(), 0);
  EXPECT_EQ(arrive(100u + kAntWindowSize - 1), 0);  // the last slot
  EXPECT_EQ(window->getSlotCount(), kAntWindowSize);
  EXPECT_EQ(pool.live(), 1);
}

TEST_F(ReceiveWindowTest, NextExpectedMovesOnlyForward) {
  window->updateNextExpectedSeqNum(105u);
  EXPECT_EQ(window->getNextExpectedSeqNum(), TAntSeqNo(106u));
  window->updateNextExpectedSeqNum(102u);  // behind: nothing
  EXPECT_EQ(window->getNextExpectedSeqNum(), TAntSeqNo(106u));
  window->updateNextExpectedSeqNum(100u + kAntWindowSize);  // beyond the window
  EXPECT_EQ(window->getNextExpectedSeqNum(), TAntSeqNo(106u));
  // 105 opened the six slots 100 to 105; neither 102 nor 164 added to them.
  EXPECT_EQ(window->getSlotCount(), 6);
}

TEST_F(ReceiveWindowTest, MissingPacketsAreReportedWithLinearBackOff) {
  arrive(102u);  // slots 100, 101 missing, marked now
  clock.advanceMillis(200);
  EXPECT_TRUE(lossList(100).empty());  // exactly 2 intervals: not yet
  clock.advanceMillis(1);
  EXPECT_EQ(lossList(100), std::vector<unsigned int>({100, 101}));
  clock.advanceMillis(300);
  EXPECT_TRUE(lossList(100).empty());  // 3 intervals since the report
  arrive(101u);
  clock.advanceMillis(1);
  EXPECT_EQ(lossList(100), std::vector<unsigned int>({100}));
  // The second report raised the count of slot 100 to 4, so it is due again only after more than
  // 400 ms.
  clock.advanceMillis(401);
  EXPECT_EQ(lossList(100), std::vector<unsigned int>({100}));
}

TEST_F(ReceiveWindowTest, LossListStopsWhenTheReportIsFull) {
  // Opens 40 missing slots, 100 to 139, and each takes one word in the report.
  arrive(100u + 40);
  clock.advanceMillis(1000);
  unsigned char area[16];  // room for 4 words
  CAntNAK nak(area, sizeof area);
  EXPECT_EQ(window->getLossList(nak, sti::TimeDiff(10, sti::MILLISECONDS)), eOutOfBounds);
  EXPECT_EQ(nak.getWordCount(), 4u);
}

TEST_F(ReceiveWindowTest, NotifyNAKsentTouchesOnlyListedSlots) {
  arrive(105u);
  clock.advanceMillis(250);
  unsigned char area[32];
  CAntNAK nak(area, sizeof area);
  // The end of a range is not part of it, so this lists 100 and 101.
  nak.append(100u, 102u);
  nak.append(90u, 95u);  // outside the slots: skipped
  window->notifyNAKsent(nak);
  // 100 and 101 were just re-marked with count 3; 102 .. 104 are due.
  EXPECT_EQ(lossList(100), std::vector<unsigned int>({102, 103, 104}));
}

TEST_F(ReceiveWindowTest, DestructionReleasesHeldPackets) {
  arrive(101u);
  arrive(102u);
  arrive(110u);
  EXPECT_EQ(pool.live(), 3);
  window.reset();
  EXPECT_EQ(pool.live(), 0);
}

TEST_F(ReceiveWindowTest, WorksAcrossTheSequenceWrap) {
  window.reset(new CAntReceiveWindow(TAntSeqNo((1u << 29) - 2), kAntWindowSize, &pool));
  // Sequence numbers have 29 bits, so the four slots are 2^29 - 2, 2^29 - 1, 0 and 1.
  arrive(1u);
  EXPECT_EQ(window->getSlotCount(), 4);
  arrive(TAntSeqNo((1u << 29) - 1));
  arrive(TAntSeqNo((1u << 29) - 2));
  arrive(0u);
  EXPECT_EQ(drain(), std::vector<unsigned int>({(1u << 29) - 2, (1u << 29) - 1, 0, 1}));
  EXPECT_EQ(window->getFirstSeqNum(), TAntSeqNo(2u));
}

}  // namespace
