/*
 * Pins down the modular arithmetic and circular ordering of two counter types, TAntSeqNo with 29
 * bits and TAntAckSeqNo with 16. Values are built from plain integers, stepped, added, subtracted
 * and compared, and read back through get(). Most inputs lie next to the wrap or half a circle
 * apart, where ordinary unsigned arithmetic and comparison would give other answers.
 */
#include "Ant/AntTypes.h"

#include <gtest/gtest.h>

namespace {

constexpr unsigned int kSeqMax = (1u << 29) - 1;

TEST(AntSeqNo, ConstructionAndStepsReduceModulo29Bits) {
  EXPECT_EQ(TAntSeqNo(kSeqMax + 1).get(), 0u);
  // 0xFFFFFFFF has its low 29 bits all set, so the reduction gives kSeqMax and not 0.
  EXPECT_EQ(TAntSeqNo(0xFFFFFFFFu).get(), kSeqMax);
  EXPECT_EQ(TAntSeqNo(kSeqMax).next().get(), 0u);
  EXPECT_EQ(TAntSeqNo(0).prev().get(), kSeqMax);

  TAntSeqNo s(kSeqMax);
  TAntSeqNo old = s++;
  EXPECT_EQ(old.get(), kSeqMax);
  EXPECT_EQ(s.get(), 0u);
  ++s;
  EXPECT_EQ(s.get(), 1u);
  // From 1 the first decrement reaches 0 and the second wraps back to kSeqMax.
  --s;
  --s;
  EXPECT_EQ(s.get(), kSeqMax);

  EXPECT_EQ((TAntSeqNo(kSeqMax - 1) + 5u).get(), 3u);
  // The sum is 2^30 - 2; taking away 2^29 once leaves 2^29 - 2, which is kSeqMax - 1.
  EXPECT_EQ((TAntSeqNo(kSeqMax) + TAntSeqNo(kSeqMax)).get(), kSeqMax - 1);
  TAntSeqNo t(kSeqMax - 2);
  t += 3u;
  EXPECT_EQ(t.get(), 0u);
}

TEST(AntSeqNo, SubtractionIsTheForwardDistance) {
  const struct {
    unsigned int a, b, distance;
  } cases[] = {
      {10, 3, 7},
      {3, 10, (1u << 29) - 7},
      {2, kSeqMax - 1, 4},  // across the wrap
      {0, kSeqMax, 1},
      {5, 5, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ((TAntSeqNo(c.a) - TAntSeqNo(c.b)).get(), c.distance) << c.a << " - " << c.b;
    EXPECT_EQ(TAntSeqNo(c.a).distanceFrom(TAntSeqNo(c.b)), c.distance);
  }
}

TEST(AntSeqNo, OrderingIsCircularAroundTheWrapAndTheHalfway) {
  const struct {
    unsigned int a, b;
    bool greater;
  } cases[] = {
      {5, (1u << 29) - 16, true},   // forward distance 21 across the wrap
      {(1u << 29) - 16, 5, false},
      {0x10000000, 0, false},       // exactly half the circle: neither way
      {0, 0x10000000, false},
      {0x0FFFFFFF, 0, true},        // one short of half
      {0, 0x10000001, true},        // one past half, seen from the other side
      {7, 7, false},
      {0, kSeqMax, true},
      {kSeqMax, 0, false},
  };
  for (const auto& c : cases) {
    TAntSeqNo a(c.a), b(c.b);
    EXPECT_EQ(a > b, c.greater) << c.a << " > " << c.b;
    // Each pair is also checked mirrored, so the two strict operators cannot disagree.
    EXPECT_EQ(b < a, c.greater) << c.b << " < " << c.a;
    EXPECT_EQ(a >= b, c.greater || c.a == c.b);
    EXPECT_EQ(b <= a, c.greater || c.a == c.b);
  }
  EXPECT_TRUE(TAntSeqNo(7) >= TAntSeqNo(7));
  EXPECT_TRUE(TAntSeqNo(7) <= TAntSeqNo(7));
  EXPECT_FALSE(TAntSeqNo(7) < TAntSeqNo(7));
}

TEST(AntAckSeqNo, WrapsAt16Bits) {
  TAntAckSeqNo a(65535);
  TAntAckSeqNo old = a++;
  EXPECT_EQ(old.get(), 65535u);
  EXPECT_EQ(a.get(), 0u);
  EXPECT_EQ(TAntAckSeqNo(0).prev().get(), 65535u);
  EXPECT_EQ(TAntAckSeqNo(70000).get(), 70000u - 65536u);
  // 2 - 65534 is -65532, and adding 65536 gives 4.
  EXPECT_EQ((TAntAckSeqNo(2) - TAntAckSeqNo(65534)).get(), 4u);

  // Before: forward distance 1 .. 2^15 - 1.
  EXPECT_TRUE(TAntAckSeqNo(65530) < TAntAckSeqNo(3));
  EXPECT_TRUE(TAntAckSeqNo(3) > TAntAckSeqNo(65530));
  // 32768 is half of the 16-bit circle, so neither value counts as before the other.
  EXPECT_FALSE(TAntAckSeqNo(0) < TAntAckSeqNo(32768));
  EXPECT_FALSE(TAntAckSeqNo(32768) < TAntAckSeqNo(0));
  EXPECT_TRUE(TAntAckSeqNo(0) < TAntAckSeqNo(32767));
}

// A wide walk over the wrap: every step is one ahead of the previous and the
// distance back to the start grows by one.
TEST(AntSeqNo, WalkAcrossTheWrapKeepsOrderAndDistance) {
  const TAntSeqNo start(kSeqMax - 100);
  TAntSeqNo s = start;
  for (unsigned int i = 1; i <= 300; ++i) {
    TAntSeqNo n = s + 1u;
    ASSERT_TRUE(n > s);
    ASSERT_TRUE(s < n);
    ASSERT_EQ((n - start).get(), i);
    ASSERT_TRUE(n > start);
    s = n;
  }
  // The start is 2^29 - 101; 300 steps lead to 2^29 + 199, which reduces to 199.
  EXPECT_EQ(s.get(), 199u);
}

}  // namespace
