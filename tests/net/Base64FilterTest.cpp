// The Base64 filter: one Base64 text per message, over an in-memory filter.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "MemoryFilter.h"
#include "net/Base64Filter.h"

namespace {

using proxytest::MemoryFilter;

// Checks the filter's two directions by feeding text to an in-memory filter below it and by
// reading what it wrote there. Reads go through a helper that surrounds the result with guard
// bytes, so a write past the requested size shows up in the cases that use it. The later cases
// cover the limits: small reads, one full message, and a lower filter that takes only part of a
// text.
class Base64FilterTest : public ::testing::Test {
 protected:
  Base64FilterTest() : filter(new CBase64Filter) { filter->setNextInChain(&below); }

  // Reads into a buffer of `max` bytes followed by a guard zone.
  EStatus read(unsigned long max, std::string& data) {
    std::vector<unsigned char> buffer(max + 64, 0xA5);
    unsigned long count = 999;
    const EStatus status = filter->Read(max, buffer.data(), count);
    data.assign(reinterpret_cast<const char*>(buffer.data()), count);
    for (std::size_t i = max; i < buffer.size(); ++i)
      EXPECT_EQ(0xA5, buffer[i]) << "byte " << i << " beyond max " << max << " written";
    return status;
  }

  EStatus write(const std::string& data, unsigned long& count) {
    return filter->Write(data.size(), reinterpret_cast<const unsigned char*>(data.data()), count);
  }

  // Declared before filter, so it is destroyed after the filter that was given its address.
  MemoryFilter below;
  std::unique_ptr<CBase64Filter> filter;
};

TEST_F(Base64FilterTest, WritesOneTextPerMessage) {
  unsigned long count = 0;
  ASSERT_EQ(eSuccess, write("abc", count));
  EXPECT_EQ(3u, count);
  EXPECT_EQ("YWJj", below.output());
  // Two bytes make a padded text of their own, "YWI=". Nothing is carried over from the message
  // before, and count reports data bytes, not characters.
  ASSERT_EQ(eSuccess, write("ab", count));
  EXPECT_EQ("YWJjYWI=", below.output());
  EXPECT_TRUE(filter->providesMessage());
  EXPECT_TRUE(filter->requiresMessage());
}

TEST_F(Base64FilterTest, ReadsOneTextBack) {
  below.feed("YWJj");
  std::string data;
  ASSERT_EQ(eSuccess, read(64, data));
  EXPECT_EQ("abc", data);
  below.feed("AAEC/w==");
  ASSERT_EQ(eSuccess, read(64, data));
  // The explicit length is needed because the first byte is zero and would otherwise end the
  // string.
  EXPECT_EQ(std::string("\x00\x01\x02\xff", 4), data);
}

TEST_F(Base64FilterTest, InvalidTextGivesNoBytes) {
  below.feed("YW J");
  std::string data = "x";
  EXPECT_EQ(eSuccess, read(64, data));
  EXPECT_EQ("", data);
}

TEST_F(Base64FilterTest, FailureBelowIsPassedOn) {
  std::string data;
  EXPECT_EQ(eTryLater, read(64, data));
  below.close();
  EXPECT_EQ(eConnectionWasClosed, read(64, data));
  unsigned long count = 5;
  // A read of zero bytes succeeds even though the filter below is closed, and it resets count from
  // 5 to 0.
  EXPECT_EQ(eSuccess, filter->Read(0, nullptr, count));
  EXPECT_EQ(0u, count);
}

// However long the text below, a read never fills more than `max` bytes:
// it asks below for no more characters than decode into `max`.
TEST_F(Base64FilterTest, ReadNeverWritesMoreThanMax) {
  const std::string text = "MDEyMzQ1Njc4OWFiY2RlZg==";  // 16 bytes
  // The second number is max * 4 / 3 rounded up: 16 gives 21.33, so 22 characters, which decode to
  // 16 bytes. Rounding up to whole groups of four would ask for 24, which can hold 18 bytes.
  const std::pair<unsigned long, unsigned long> cases[] = {
      // max, characters asked of the filter below
      {1, 2}, {2, 3}, {3, 4}, {4, 6}, {5, 7}, {6, 8}, {15, 20}, {16, 22}, {100, 134}};
  for (const auto& c : cases) {
    MemoryFilter source;
    CBase64Filter decoder;
    decoder.setNextInChain(&source);
    source.feed(text);
    std::vector<unsigned char> buffer(c.first + 64, 0xA5);
    unsigned long count = 0;
    ASSERT_EQ(eSuccess, decoder.Read(c.first, buffer.data(), count)) << c.first;
    EXPECT_EQ(c.second, source.lastReadMax()) << c.first;
    EXPECT_LE(count, c.first);
    EXPECT_EQ(std::string("0123456789abcdef").substr(0, count),
              std::string(reinterpret_cast<const char*>(buffer.data()), count));
    for (std::size_t i = c.first; i < buffer.size(); ++i)
      ASSERT_EQ(0xA5, buffer[i]) << "max " << c.first << " byte " << i;
  }
}

TEST_F(Base64FilterTest, ReadsAtMostOneFullText) {
  below.feed(std::string(40000, 'A'));
  std::string data;
  // The buffer has room for far more than one text, so kMaxText sets the size of the request, not
  // max.
  ASSERT_EQ(eSuccess, read(1 << 20, data));
  EXPECT_EQ(CBase64Filter::kMaxText, below.lastReadMax());
  EXPECT_EQ(CBase64Filter::kMaxData, data.size());
}

TEST_F(Base64FilterTest, LargeWriteTakesOneMessageWorth) {
  const std::string data(CBase64Filter::kMaxData + 100, 'q');
  unsigned long count = 0;
  ASSERT_EQ(eSuccess, write(data, count));
  EXPECT_EQ(CBase64Filter::kMaxData, count);
  EXPECT_EQ(CBase64Filter::kMaxText, below.output().size());
}

TEST_F(Base64FilterTest, TextTheFilterBelowDidNotTakeGoesOutFirst) {
  below.limitWrites(2);
  unsigned long count = 0;
  EXPECT_EQ(eMoreData, write("abc", count));
  EXPECT_EQ(3u, count);  // the bytes are taken; their text is pending
  EXPECT_EQ("YW", below.output());
  // While text is pending, new data is refused with count 0, which keeps the texts whole and in
  // order. The caller has to offer "def" again.
  EXPECT_EQ(eMoreData, write("def", count));
  EXPECT_EQ(0u, count);
  below.unlimitWrites();
  // An empty write adds no text of its own; it only pushes out the pending "Jj".
  EXPECT_EQ(eSuccess, filter->Write(0, nullptr, count));
  EXPECT_EQ("YWJj", below.output());
  ASSERT_EQ(eSuccess, write("def", count));
  EXPECT_EQ("YWJjZGVm", below.output());
}

}  // namespace
