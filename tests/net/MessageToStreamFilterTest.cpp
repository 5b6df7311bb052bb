// The message-to-stream filter: all-or-nothing reads over messages from below.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "MemoryFilter.h"
#include "net/MessageToStreamFilter.h"

namespace {

using proxytest::MemoryFilter;
using sti::CMessageToStreamFilter;

// The filter under test sits on an in-memory filter, so a test feeds messages in at the bottom and
// takes a byte stream out at the top through read().
class MessageToStreamFilterTest : public ::testing::Test {
 protected:
  MessageToStreamFilterTest() : filter(new CMessageToStreamFilter) {
    filter->setNextInChain(&below);
  }

  // The buffer has 8 guard bytes past max, checked after the call, so a read that runs over its
  // limit shows up. Count starts at a nonzero value, so a failed read that yields empty data also
  // proves that the filter resets it.
  EStatus read(unsigned long max, std::string& data) {
    std::vector<unsigned char> buffer(max + 8, 0x5A);
    unsigned long count = 77;
    const EStatus status = filter->Read(max, buffer.data(), count);
    data.assign(reinterpret_cast<const char*>(buffer.data()), count);
    for (std::size_t i = max; i < buffer.size(); ++i) EXPECT_EQ(0x5A, buffer[i]);
    return status;
  }

  // Declared before the filter, so it is destroyed after the filter that holds its address.
  MemoryFilter below;
  std::unique_ptr<CMessageToStreamFilter> filter;
};

TEST_F(MessageToStreamFilterTest, ReadsExactlyWhatIsAskedFromBufferedMessages) {
  below.feed("0123456789");
  std::string data;
  ASSERT_EQ(eSuccess, read(4, data));
  EXPECT_EQ("0123", data);
  EXPECT_EQ(1, below.reads());
  ASSERT_EQ(eSuccess, read(4, data));
  EXPECT_EQ("4567", data);
  EXPECT_EQ(1, below.reads());  // served from the buffer
  // Two bytes buffered: one more read from below, which has nothing.
  EXPECT_EQ(eTryLater, read(4, data));
  EXPECT_EQ("", data);
  EXPECT_EQ(2, below.reads());
  // One further byte is not enough: the three stay for later.
  below.feed("a");
  // The read from below succeeds this time, but 2 + 1 = 3 bytes are short of 4, hence a status
  // other than the eTryLater handed up when below had nothing.
  EXPECT_EQ(eOutOfBounds, read(4, data));
  EXPECT_EQ(3u, filter->buffered());
  below.feed("bc");
  // Now 3 + 2 = 5 bytes are there: four go out and "c" stays for the last read.
  ASSERT_EQ(eSuccess, read(4, data));
  EXPECT_EQ("89ab", data);
  ASSERT_EQ(eSuccess, read(1, data));
  EXPECT_EQ("c", data);
  EXPECT_FALSE(filter->providesMessage());
  EXPECT_TRUE(filter->requiresMessage());
}

TEST_F(MessageToStreamFilterTest, FailureBelowIsReturnedAndZeroReadsNothing) {
  std::string data;
  below.close();
  EXPECT_EQ(eConnectionWasClosed, read(1, data));
  // A read of zero bytes succeeds even over a closed filter, because below is not asked: its read
  // count stays at 1.
  EXPECT_EQ(eSuccess, read(0, data));
  EXPECT_EQ(1, below.reads());
}

TEST_F(MessageToStreamFilterTest, AsksBelowForAtMostOneChunk) {
  below.feed(std::string(300000, 'x'));
  std::string data;
  // One call makes one capped read from below and keeps what it got, so the caller has to repeat
  // the same request to get the whole.
  EXPECT_EQ(eOutOfBounds, read(300000, data));
  EXPECT_EQ(CMessageToStreamFilter::kReadChunk, below.lastReadMax());
  ASSERT_EQ(eSuccess, read(300000, data));
  EXPECT_EQ(std::string(300000, 'x'), data);
}

TEST_F(MessageToStreamFilterTest, WritesPassThrough) {
  unsigned long count = 0;
  ASSERT_EQ(eSuccess, filter->Write(3, reinterpret_cast<const unsigned char*>("abc"), count));
  EXPECT_EQ(3u, count);
  EXPECT_EQ("abc", below.output());
}

// Messages and reads of mixed sizes; the ring wraps many times over and has
// to join its two regions for reads that span them.
TEST_F(MessageToStreamFilterTest, StreamSurvivesTheRingWrapping) {
  // The fixed seed makes the sequence of sizes the same on each run.
  std::mt19937 random(7);
  std::string sent;
  std::string received;
  unsigned char next = 0;
  while (received.size() < 3000000) {
    if (filter->buffered() < 200000) {
      std::string message(1 + random() % 90000, '\0');
      // The byte counter runs on from message to message, so a piece lost, repeated or swapped at
      // a seam shows up in the final comparison.
      for (char& c : message) c = static_cast<char>(next++);
      sent += message;
      below.feed(message);
    }
    std::string data;
    const unsigned long want = 1 + random() % 120000;
    const EStatus status = read(want, data);
    if (status == eSuccess) {
      ASSERT_EQ(want, data.size());
      received += data;
    } else {
      // A short read delivers nothing and loses nothing, so the loop just goes on.
      ASSERT_TRUE(status == eOutOfBounds || status == eTryLater) << status;
    }
  }
  // More may have been sent than was read, so only the prefix is compared.
  ASSERT_EQ(sent.substr(0, received.size()), received);
}

}  // namespace
