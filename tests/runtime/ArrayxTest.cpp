// The 16-byte identifier, number-to-text conversion, rounding, the bounded
// string copy and the construction policy of pooled allocators.

#include "sti/arrayx.h"

#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "sti/AllocatorTraits.h"
#include "sti/NumToStr.h"
#include "sti/Rounding.h"

namespace {

typedef sti::arrayx<unsigned char, 16> Id;

// Builds an identifier from (index, value) pairs. Bytes not listed stay zero because a new Id is
// empty; indices must lie in 0 to 15, as nothing here checks them.
Id withBytes(std::initializer_list<std::pair<int, unsigned char> > bytes) {
  Id id;
  for (const auto& entry : bytes) id[entry.first] = entry.second;
  return id;
}

}  // namespace

TEST(Identifier, NewAndResetAreEmpty) {
  Id id;
  EXPECT_TRUE(id.IsEmpty());
  // The last byte is set, so an emptiness test that stops early would be caught.
  id[15] = 1;
  EXPECT_FALSE(id.IsEmpty());
  id.Reset();
  EXPECT_TRUE(id.IsEmpty());
  EXPECT_EQ(id, Id());
}

// The result is exactly -1, 0 or 1. The 0x01 and 0x80 rows would swap if bytes were compared as
// signed, and {2, 0x00} against {1, 0xFF} shows that the first differing byte decides.
TEST(Identifier, ComparesBytesAsUnsignedFromTheFirst) {
  struct Case {
    Id left;
    Id right;
    int expected;
  } cases[] = {
      {withBytes({{0, 0x01}}), withBytes({{0, 0x80}}), -1},
      {withBytes({{0, 0x80}}), withBytes({{0, 0x01}}), 1},
      {withBytes({{0, 0x02}, {1, 0x00}}), withBytes({{0, 0x01}, {1, 0xFF}}), 1},
      {withBytes({{15, 0xFF}}), withBytes({{15, 0xFE}}), 1},
      {withBytes({{3, 7}}), withBytes({{3, 7}}), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(c.left.compare(c.right), c.expected);
    EXPECT_EQ(c.left == c.right, c.expected == 0);
    EXPECT_EQ(c.left != c.right, c.expected != 0);
    EXPECT_EQ(c.left < c.right, c.expected == -1);
    EXPECT_EQ(c.right < c.left, c.expected == 1);
  }
}

TEST(Identifier, KeysAnOrderedMap) {
  std::map<Id, int> byId;
  byId[withBytes({{0, 0x80}})] = 2;
  byId[withBytes({{0, 0x01}})] = 1;
  byId[Id()] = 0;
  byId[withBytes({{0, 0x01}})] = 3;  // same key
  ASSERT_EQ(byId.size(), 3u);
  // Values in key order: the empty Id, then 0x01 with its overwritten value 3, then 0x80.
  int expected[] = {0, 3, 2};
  int i = 0;
  for (const auto& entry : byId) EXPECT_EQ(entry.second, expected[i++]);
}

TEST(Identifier, PrintsAsLowerCaseHex) {
  Id counting;
  for (int i = 0; i < 16; ++i) counting[i] = static_cast<unsigned char>(i);
  std::ostringstream out;
  out << counting;
  EXPECT_EQ(out.str(), "000102030405060708090a0b0c0d0e0f");

  // Bytes with the top bit set must still print as two digits; widened as signed values they would
  // give a run of leading f digits.
  Id high = withBytes({{0, 0xAB}, {15, 0xF0}});
  std::ostringstream second;
  EXPECT_EQ(high.Print(second), eSuccess);
  EXPECT_EQ(second.str(), "ab0000000000000000000000000000f0");
}

TEST(Identifier, CopiesAreIndependent) {
  Id original = withBytes({{4, 9}});
  Id copy(original);
  Id assigned;
  assigned = original;
  // The source changes after both copies are made, so shared storage would show as a 1 in them.
  original[4] = 1;
  EXPECT_EQ(copy[4], 9);
  EXPECT_EQ(assigned[4], 9);
  EXPECT_EQ(copy.SerializeSize(), 16u);
}

TEST(Identifier, TwentyByteDigestHasTheSameValueRules) {
  sti::arrayx<unsigned char, 20> digest;
  EXPECT_TRUE(digest.IsEmpty());
  digest[19] = 0xFF;
  std::ostringstream out;
  out << digest;
  // Nineteen zero bytes make 38 digits, and the last byte adds "ff".
  EXPECT_EQ(out.str(), std::string(38, '0') + "ff");
}

// The arguments are value, base, minimum width and fill. A width smaller than the number never
// cuts it, so 255 in width 2 stays "255", and 0 or -1 means no padding.
TEST(NumToStr, DigitsWidthAndFill) {
  EXPECT_EQ(sti::numtostr<unsigned int>(255, 16, 4, '0'), "00ff");
  EXPECT_EQ(sti::numtostr<unsigned int>(255, 10, 2, ' '), "255");
  EXPECT_EQ(sti::numtostr<unsigned int>(0, 2, -1, '0'), "0");
  EXPECT_EQ(sti::numtostr<unsigned int>(5, 2, 6, ' '), "   101");
  EXPECT_EQ(sti::numtostr<int>(35, 36, 1, '0'), "z");
  EXPECT_EQ(sti::numtostr<unsigned char>(0xFF, 16, 2, '0'), "ff");
  EXPECT_EQ(sti::numtostr<unsigned short>(65535, 10, 0, '0'), "65535");
  // Sixty-four digits is the longest result for a 64-bit value; the literal needs an unsigned long
  // of that size.
  EXPECT_EQ(sti::numtostr<unsigned long>(0xFFFFFFFFFFFFFFFFul, 2, -1, '0'), std::string(64, '1'));
  EXPECT_EQ(sti::numtostr<unsigned long long>(18446744073709551615ull, 10, -1, '0'),
            "18446744073709551615");
  EXPECT_EQ(sti::numtostr<unsigned int>(7, 10, 128, '.'), std::string(127, '.') + "7");
}

// Bases 1 and 37 lie just outside the accepted range, whose ends 2 and 36 are used in the case
// above.
TEST(NumToStr, BadBaseGivesNothing) {
  EXPECT_EQ(sti::numtostr<unsigned int>(10, 1, 4, '0'), "");
  EXPECT_EQ(sti::numtostr<unsigned int>(10, 37, 4, '0'), "");
  // The buffer and the digit count start with junk, so the checks prove that a refused base clears
  // both.
  char buffer[8] = "xxxxxxx";
  int digits = 5;
  EXPECT_EQ(sti::implementation::_numtostr<unsigned int>(10, 0, buffer, 8, digits), nullptr);
  EXPECT_EQ(digits, 0);
  EXPECT_EQ(buffer[0], 0);
}

TEST(NumToStr, RawConversionWritesAtTheEnd) {
  char buffer[16];
  int digits = 0;
  char* first = sti::implementation::_numtostr<unsigned int>(4096, 16, buffer, 16, digits);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(digits, 4);
  // The text is right-aligned: the terminator takes index 15 and the four digits take 11 to 14.
  EXPECT_EQ(first, buffer + 11);
  EXPECT_STREQ(first, "1000");
}

TEST(NumToStr, HexWithoutPadding) {
  EXPECT_EQ(sti::hex<unsigned long>(4096), "1000");
  EXPECT_EQ(sti::hex<unsigned long>(0), "0");
  EXPECT_EQ(sti::hex<unsigned long>(0xDEADBEEFul), "deadbeef");
}

// An exact multiple stays put in both directions, as 8 with 4 does. Otherwise the results are the
// neighbours, so 10 with 3 gives 9 and 12; the multiple need not be a power of two.
TEST(Rounding, MultiplesAndPowersOfTwo) {
  struct Case {
    unsigned long a;
    unsigned long b;
    unsigned long down;
    unsigned long up;
  } cases[] = {
      {5, 4, 4, 8}, {8, 4, 8, 8}, {10, 3, 9, 12}, {0, 4, 0, 0}, {1, 1, 1, 1}, {7, 6, 6, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a * 100 + c.b);
    EXPECT_EQ(sti::RoundDownToMultipleOf(c.a, c.b), c.down);
    EXPECT_EQ(sti::RoundUpToMultipleOf(c.a, c.b), c.up);
  }
  // Zero needs its own check, since the usual n & (n - 1) test alone would accept it.
  EXPECT_FALSE(sti::IsPowerOf2(0ul));
  EXPECT_TRUE(sti::IsPowerOf2(1ul));
  EXPECT_TRUE(sti::IsPowerOf2(4096ul));
  EXPECT_FALSE(sti::IsPowerOf2(12ul));
  EXPECT_EQ(sti::ModPowerOf2(13ul, 8u), 5ul);
}

// The size counts the terminator, so size 4 keeps three characters and size 1 leaves an empty
// string. Space left within the size is zeroed: "ab" with size 6 clears indices 2 to 5 and leaves
// 6 alone.
TEST(CopyString, AlwaysTerminatesAndFillsWithZeros) {
  char dst[8];
  std::memset(dst, 'x', sizeof dst);
  EXPECT_EQ(sti::CopyString(dst, "abcdef", 4), dst);
  EXPECT_STREQ(dst, "abc");
  EXPECT_EQ(dst[4], 'x');  // nothing beyond the size is touched

  std::memset(dst, 'x', sizeof dst);
  sti::CopyString(dst, "ab", 6);
  EXPECT_STREQ(dst, "ab");
  for (int i = 2; i < 6; ++i) EXPECT_EQ(dst[i], 0) << i;
  EXPECT_EQ(dst[6], 'x');

  sti::CopyString(dst, "abc", 1);
  EXPECT_EQ(dst[0], 0);
}

namespace {

// Counts live objects, so a constructor or destructor that is skipped or run twice shows in the
// total.
struct Counted {
  static int alive;
  int value = 42;
  Counted() { ++alive; }
  ~Counted() { --alive; }
};
int Counted::alive = 0;

}  // namespace

TEST(AllocatorTraits, ConstructsAndDestroysInPlace) {
  // The storage is a local array, so done() may only run the destructor and must not free the
  // memory.
  alignas(Counted) unsigned char storage[sizeof(Counted)];
  Counted* object = sti::AllocatorTraits<Counted>::init(storage);
  ASSERT_EQ(static_cast<void*>(object), static_cast<void*>(storage));
  EXPECT_EQ(object->value, 42);
  EXPECT_EQ(Counted::alive, 1);
  sti::AllocatorTraits<Counted>::dump(object);
  sti::AllocatorTraits<Counted>::done(object);
  EXPECT_EQ(Counted::alive, 0);
  // Null storage is passed through as null, with no object constructed in it.
  EXPECT_EQ(sti::AllocatorTraits<Counted>::init(nullptr), nullptr);
}
