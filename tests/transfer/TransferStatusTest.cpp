/*
 * The tests pin the numeric transfer statuses and the predicates over them, the rules by which
 * CBasicTransfer changes status and reports speed, and the speed calculation itself. A measure
 * starts with an empty sample from ResetAt, collects samples through AddMeasureAt, and folds them
 * into byte counts and intervals; a strategy averages each list, and their quotient times 1000 is
 * the speed in bytes per second. Ticks are mostly passed in as plain numbers, so results are exact
 * and nothing has to wait.
 */
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "FileTransfer/BasicTransfer.h"
#include "FileTransfer/DSTools.h"
#include "FileTransfer/TransferMeasure.h"
#include "FileTransfer/TransferStatus.h"
#include "support/ShiftedWallClock.h"

namespace {

using SVTools::DSTools;

// Runs from TDS_CORRUPTED to one above TDS_FILE_WRITE_ERROR, so the predicates are also asked
// about values that belong to none of their sets.
const std::vector<int> kAllValues = {-2, -1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9,
                                     10, 11, 12, 13, 14, 15, 16, 17, 18, 19};

// The set is complete: for a value missing from it the predicate must answer false.
struct PredicateCase {
  const char* name;
  bool (*predicate)(TD_STATUS);
  std::set<int> trueFor;
};

// The literals are deliberate. Inserting or reordering enumerators would shift the numbers and
// must fail here.
TEST(TransferStatus, NumbersAreTheSharedContract) {
  EXPECT_EQ(TDS_CORRUPTED, -2);
  EXPECT_EQ(TDS_PENDING, 0);
  EXPECT_EQ(TDS_SUSPENDED, 6);
  EXPECT_EQ(TDS_COMPLETED, 7);
  EXPECT_EQ(TDS_REMOVED, 9);
  EXPECT_EQ(TDS_AWAITING, 13);
  EXPECT_EQ(TDS_PAUSED_BY_PEER, 16);
  EXPECT_EQ(TDS_FILE_WRITE_ERROR, 18);
  EXPECT_EQ(sizeof(TD_STATUS), 4u);
  EXPECT_STREQ(TdStatusName(TDS_RECEIVING), "TDS_RECEIVING");
  EXPECT_STREQ(TdStatusName(-1), "TDS_UNKNOWN");
}

TEST(TransferStatus, PredicatesAnswerExactlyTheirSets) {
  // Suspended (6) and corrupted (-2) are in none of these sets; in particular, corrupted does not
  // count as an error status. A new status has to be placed in each set on purpose.
  const PredicateCase cases[] = {
      {"IsCompleted", &DSTools::IsCompleted, {7}},
      {"IsRunning", &DSTools::IsRunning, {1, 2, 3, 4}},
      {"IsConnecting", &DSTools::IsConnecting, {1, 2}},
      {"IsActive", &DSTools::IsActive, {0, 1, 2, 3, 4, 10, 11, 13}},
      {"IsFinalStatus", &DSTools::IsFinalStatus, {7, 9}},
      {"IsErrorStatus", &DSTools::IsErrorStatus, {8, 17, 18}},
  };
  for (const PredicateCase& c : cases) {
    for (int value : kAllValues) {
      EXPECT_EQ(c.predicate(static_cast<TD_STATUS>(value)), c.trueFor.count(value) == 1)
          << c.name << "(" << value << ")";
    }
  }
}

// Opens up the inherited measure and id, so that tests can feed samples with chosen ticks.
class TestTransfer : public CBasicTransfer {
 public:
  TestTransfer() : CBasicTransfer(65536) {}
  CTransferMeasureBase& Measure() { return m_measure; }
  unsigned long Id() const { return m_id; }
};

TEST(BasicTransfer, StartsSuspendedWithNothingTransferred) {
  TestTransfer transfer;
  EXPECT_EQ(transfer.Id(), 65536u);
  EXPECT_EQ(transfer.GetStatus(), TDS_SUSPENDED);
  EXPECT_EQ(transfer.GetTransferedSize(), 0u);
  EXPECT_EQ(transfer.GetSpeed(), 0.0);
}

TEST(BasicTransfer, UpdateStatusGuardsFinalStatusesAndTheLocalPause) {
  struct Case {
    TD_STATUS from;
    TD_STATUS to;
    TD_STATUS expected;
  };
  // A local pause only resists the peer's pause; other changes such as receiving go through.
  // Completed and removed resist everything tried here, even each other.
  const Case cases[] = {
      {TDS_PAUSED, TDS_PAUSED_BY_PEER, TDS_PAUSED},
      {TDS_PAUSED, TDS_RECEIVING, TDS_RECEIVING},
      {TDS_COMPLETED, TDS_PENDING, TDS_COMPLETED},
      {TDS_COMPLETED, TDS_REMOVED, TDS_COMPLETED},
      {TDS_REMOVED, TDS_CONNECTING, TDS_REMOVED},
      {TDS_REMOVED, TDS_COMPLETED, TDS_REMOVED},
      {TDS_SENDING, TDS_PAUSED_BY_PEER, TDS_PAUSED_BY_PEER},
      {TDS_SUSPENDED, TDS_COMPLETED, TDS_COMPLETED},
  };
  for (const Case& c : cases) {
    // A new transfer for each case keeps a final status from blocking the cases after it.
    TestTransfer transfer;
    transfer.SetStatus(c.from);
    transfer.UpdateStatus(c.to);
    EXPECT_EQ(transfer.GetStatus(), c.expected) << c.from << " -> " << c.to;
    // SetStatus is unconditional, even out of a final status.
    transfer.SetStatus(c.to);
    EXPECT_EQ(transfer.GetStatus(), c.to);
  }
}

TEST(BasicTransfer, SpeedShowsOnlyWhileDataMoves) {
  TestTransfer transfer;
  transfer.Measure().ResetAt(1000);
  transfer.Measure().AddMeasureAt(1100, 8192);
  // Shows that the measure itself has a speed, so the zeros below can only come from the status.
  ASSERT_GT(transfer.Measure().GetSpeed(), 0.0);
  for (int value : kAllValues) {
    transfer.SetStatus(static_cast<TD_STATUS>(value));
    if (value == TDS_SENDING || value == TDS_RECEIVING) {
      // 8192 bytes in 100 ms are 81.92 per millisecond, or 81920 per second.
      EXPECT_EQ(transfer.GetSpeed(), 81920.0) << value;
    } else {
      EXPECT_EQ(transfer.GetSpeed(), 0.0) << value;
    }
  }
}

// The offset is in milliseconds from the start of the measure, not from the previous sample.
struct Sample {
  unsigned int offset;
  unsigned int bytes;
};

struct SpeedCase {
  const char* name;
  std::vector<Sample> samples;  // after the starting sample at offset 0
  double expected;
};

TEST(TransferMeasure, SpeedCases) {
  // In the last case the bytes [1000, 2000] average 1500 and the intervals [10, 30] average 20,
  // giving 1500 / 20 * 1000 = 75000. Samples that share a tick add up to one entry, as in 150
  // bytes over 100 ms; otherwise the second would bring an interval of 0.
  const SpeedCase cases[] = {
      {"only the starting sample", {}, 0.0},
      {"two chunks 100 ms apart", {{100, 8192}, {200, 8192}}, 81920.0},
      {"samples sharing a tick merge", {{100, 100}, {100, 50}}, 1500.0},
      {"bytes at the starting tick are dropped", {{0, 500}, {10, 100}}, 10000.0},
      {"all within the starting millisecond", {{0, 4096}, {0, 4096}}, 0.0},
      {"uneven intervals average out", {{10, 1000}, {40, 2000}}, 75000.0},
  };
  for (const SpeedCase& c : cases) {
    CTransferMeasure<CSimpleStrategy> measure;
    // Near the top of the 32-bit range: intervals must survive the wrap.
    const unsigned int start = 0xFFFFFFF0u;
    // The start lies 16 ticks below the wrap, so an offset of 100 gives tick 84. Unsigned 32-bit
    // subtraction still yields 100.
    measure.ResetAt(start);
    for (const Sample& s : c.samples) measure.AddMeasureAt(start + s.offset, s.bytes);
    EXPECT_DOUBLE_EQ(measure.GetSpeed(), c.expected) << c.name;
  }
}

TEST(TransferMeasure, FoldBuildsByteAndIntervalLists) {
  std::vector<unsigned int> bytes;
  std::vector<unsigned int> intervals;
  CTransferMeasureBase::Functor fold(bytes, intervals, 500);
  fold(statistic_item{500, 7});  // at the base tick with nothing before: dropped
  // The interval runs from the previous tick, at first the base 500, so this entry gets 100. The
  // next sample has the same tick and raises the bytes to 150 without a new interval; 650 then
  // adds an interval of 50.
  fold(statistic_item{600, 100});
  fold(statistic_item{600, 50});
  fold(statistic_item{650, 10});
  EXPECT_EQ(bytes, (std::vector<unsigned int>{150, 10}));
  EXPECT_EQ(intervals, (std::vector<unsigned int>{100, 50}));
}

TEST(TransferMeasure, KeepsAtMostFiftySamples) {
  CTransferMeasure<CSimpleStrategy> measure;
  measure.ResetAt(0);
  // Together with the starting sample these 49 fill the window exactly, so nothing has been pushed
  // out yet.
  for (unsigned int i = 1; i <= 49; ++i) measure.AddMeasureAt(i * 10, 1000);
  ASSERT_EQ(measure.Samples().size(), 50u);
  EXPECT_EQ(measure.Samples().front().m_tick, 0u);
  // The 51st sample pushes the oldest one out before it is appended.
  measure.AddMeasureAt(500, 1000);
  ASSERT_EQ(measure.Samples().size(), 50u);
  EXPECT_EQ(measure.Samples().front().m_tick, 10u);
  EXPECT_EQ(measure.Samples().back().m_tick, 500u);
  // 49 samples of 1000 bytes after the oldest at 10 over 490 ms.
  EXPECT_DOUBLE_EQ(measure.GetSpeed(), 100000.0);
}

TEST(TransferMeasure, ResetStartsAFreshWindow) {
  CTransferMeasure<CSimpleStrategy> measure;
  measure.ResetAt(0);
  measure.AddMeasureAt(100, 5000);
  ASSERT_GT(measure.GetSpeed(), 0.0);
  measure.ResetAt(200);
  EXPECT_EQ(measure.GetSpeed(), 0.0);
  // The one sample left carries no bytes; it only supplies the tick from which the next interval
  // is counted.
  ASSERT_EQ(measure.Samples().size(), 1u);
  EXPECT_EQ(measure.Samples().front().m_tick, 200u);
  EXPECT_EQ(measure.Samples().front().m_size, 0u);
}

TEST(TransferMeasure, WindowDropsSamplesOlderThanItsAge) {
  CTransferMeasure<CSimpleStrategy> measure(1000);
  measure.ResetAt(0);
  measure.AddMeasureAt(500, 100);
  measure.AddMeasureAt(1600, 100);  // the starting sample is now 1600 ms old
  // The sample at 500 is 1100 ms old by then and goes too, which leaves only the newest.
  ASSERT_EQ(measure.Samples().size(), 1u);
  EXPECT_EQ(measure.Samples().front().m_tick, 1600u);
}

// A wall clock set back between two samples does not part them by an hour.
TEST(TransferMeasure, ClockBasedOperationsUseTheMonotonicClock) {
  testsupport::ShiftedWallClock clock;
  CTransferMeasure<CSimpleStrategy> measure;
  const unsigned int before = CTransferMeasureBase::GetTickCount();
  measure.Reset();
  clock.moveBy(-testsupport::kHourMicros);
  measure.AddMeasure(100);
  const unsigned int after = CTransferMeasureBase::GetTickCount();
  // If the tick followed the wall clock, the hour set back would turn this unsigned difference
  // into a huge number.
  EXPECT_LT(after - before, 60000u);
  ASSERT_EQ(measure.Samples().size(), 2u);
  // One comparison checks both ends: a tick earlier than the first reading would wrap to a huge
  // difference and fail as well.
  EXPECT_LE(measure.Samples().front().m_tick - before, after - before);
  EXPECT_LE(measure.Samples().back().m_tick - before, after - before);
}

TEST(TransferMeasure, Strategies) {
  const std::vector<unsigned int> values = {1, 2, 4};
  EXPECT_DOUBLE_EQ(CSimpleStrategy::GetAverageValue(values), 7.0 / 3.0);
  // The harmonic mean is 3 / (1 + 1/2 + 1/4), the geometric one the cube root of 1 * 2 * 4 = 8.
  EXPECT_DOUBLE_EQ(CHarmonicStrategy::GetAverageValue(values), 3.0 / 1.75);
  EXPECT_DOUBLE_EQ(CGeometricStrategy::GetAverageValue(values), 2.0);
  const std::vector<unsigned int> none;
  EXPECT_EQ(CSimpleStrategy::GetAverageValue(none), 0.0);
  EXPECT_EQ(CHarmonicStrategy::GetAverageValue(none), 0.0);
  EXPECT_EQ(CGeometricStrategy::GetAverageValue(none), 0.0);
  // A zero has no reciprocal, so the harmonic mean answers 0 instead of dividing by it.
  EXPECT_EQ(CHarmonicStrategy::GetAverageValue({3, 0, 5}), 0.0);
  // The arithmetic sum is 32-bit, as the samples are.
  EXPECT_DOUBLE_EQ(CSimpleStrategy::GetAverageValue({0xFFFFFFFFu, 3u}), 1.0);
}

TEST(TransferMeasure, EveryStrategyPlugsIntoTheMeasure) {
  CTransferMeasure<CHarmonicStrategy> harmonic;
  harmonic.ResetAt(0);
  harmonic.AddMeasureAt(100, 1000);
  harmonic.AddMeasureAt(300, 1000);
  // bytes [1000, 1000], intervals [100, 200]: 1000 / (2 / (1/100 + 1/200)) * 1000
  EXPECT_NEAR(harmonic.GetSpeed(), 1000.0 / (2.0 / 0.015) * 1000.0, 1e-6);
  CTransferMeasure<CGeometricStrategy> geometric;
  geometric.ResetAt(0);
  geometric.AddMeasureAt(100, 400);
  geometric.AddMeasureAt(500, 100);
  // bytes [400, 100] -> 200, intervals [100, 400] -> 200
  EXPECT_NEAR(geometric.GetSpeed(), 1000.0, 1e-9);
}

}  // namespace
