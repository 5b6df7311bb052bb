// A filtered TCP socket: its chain starts with the facade over the socket,
// and every filter stacked on it reaches the real descriptor.
#include <gtest/gtest.h>

#include <string>

#include "ProxyTestSupport.h"
#include "net/Base64Filter.h"
#include "net/FilteredSocket.h"
#include "net/TCPSocket.h"
#include "sti/OS.h"

namespace {

using Socket = sti::CFilteredSocket<sti::CTCPSocket>;

// Counts the filters that are deleted.
class CountingFilter : public sti::ISocketFilter {
 public:
  // The count lives outside the filter, so it can still be read after the filter is deleted.
  explicit CountingFilter(int* deleted) : m_deleted(deleted) {}
  ~CountingFilter() override { ++*m_deleted; }
  EStatus Read(unsigned long max, unsigned char* buffer, unsigned long& count) override {
    ++reads;
    return readNext(max, buffer, count);
  }
  EStatus Write(unsigned long length, const unsigned char* data, unsigned long& count) override {
    ++writes;
    return writeNext(length, data, count);
  }
  int reads = 0;
  int writes = 0;

 private:
  int* m_deleted;
};

// A filtered socket over one end of a connected pair; `peer` is the other.
class FilteredSocketTest : public ::testing::Test {
 protected:
  FilteredSocketTest() {
    int fds[2] = {-1, -1};
    EXPECT_EQ(eSuccess, STI_OS::socketpair(fds));
    // Hands one end to the socket; the fixture itself closes just the other one.
    socket.AttachHandle(fds[0]);
    peer = fds[1];
  }
  ~FilteredSocketTest() override { STI_OS::closeSocket(peer); }

  Socket socket;
  int peer = -1;
};

TEST_F(FilteredSocketTest, NewSocketHasTheFacadeAlone) {
  EXPECT_EQ(1u, socket.GetChain().size());
  EXPECT_EQ(eSuccess, socket.RemoveFilters());
  EXPECT_EQ(1u, socket.GetChain().size());
  // The facade names the socket as the object the loop polls.
  EXPECT_EQ(static_cast<sti::IPollableObject*>(&socket),
            socket.GetChain().top()->GetPollableObject());
}

TEST_F(FilteredSocketTest, StackedFilterCarriesReadsAndWritesAndGoesWithRemoveFilters) {
  int deleted = 0;
  auto* filter = new CountingFilter(&deleted);
  ASSERT_EQ(eSuccess, socket.AddFilter(filter, true));
  EXPECT_EQ(2u, socket.GetChain().size());
  // The filter below is the facade, which was in the chain from the start.
  EXPECT_NE(nullptr, filter->getNextInChain());
  EXPECT_EQ(static_cast<sti::IPollableObject*>(&socket), filter->GetPollableObject());

  unsigned long count = 0;
  ASSERT_EQ(eSuccess, socket.Write(3, reinterpret_cast<const unsigned char*>("abc"), count));
  // Read through the chain, so the byte passes the counting filter before it reaches the
  // descriptor.
  EXPECT_EQ(3u, count);
  EXPECT_EQ(1, filter->writes);
  EXPECT_EQ("abc", proxytest::receiveSome(peer, 3));

  ASSERT_TRUE(proxytest::sendAll(peer, "xyz"));
  unsigned char buffer[8];
  ASSERT_EQ(eSuccess, socket.Read(sizeof(buffer), buffer, count));
  EXPECT_EQ("xyz", std::string(reinterpret_cast<const char*>(buffer), count));
  EXPECT_EQ(1, filter->reads);

  ASSERT_EQ(eSuccess, socket.RemoveFilters());
  // Exactly one deletion: the chain owned the filter, and neither it nor the test deletes it
  // again.
  EXPECT_EQ(1, deleted);
  EXPECT_EQ(1u, socket.GetChain().size());
}

TEST_F(FilteredSocketTest, ZeroSizesNeedNoSystemCall) {
  // Closed descriptor underneath: any system call would fail.
  socket.Close();
  // Starts at 5 to show that a call with size zero still sets the count.
  unsigned long count = 5;
  unsigned char byte = 0;
  EXPECT_EQ(eSuccess, socket.Read(0, &byte, count));
  EXPECT_EQ(0u, count);
  count = 5;
  EXPECT_EQ(eSuccess, socket.Write(0, &byte, count));
  EXPECT_EQ(0u, count);
}

TEST_F(FilteredSocketTest, Base64FilterOnARealSocket) {
  // The chain takes ownership, so the test keeps no pointer to the filter.
  ASSERT_EQ(eSuccess, socket.AddFilter(new CBase64Filter, true));
  unsigned long count = 0;
  ASSERT_EQ(eSuccess, socket.Write(3, reinterpret_cast<const unsigned char*>("abc"), count));
  // Counts the three plain bytes, although four encoded characters go over the wire: "abc" becomes
  // "YWJj".
  EXPECT_EQ(3u, count);
  EXPECT_EQ("YWJj", proxytest::receiveSome(peer, 4));
  ASSERT_TRUE(proxytest::sendAll(peer, "ZGVm"));
  unsigned char buffer[16];
  // The way back: the four characters "ZGVm" shrink to the three bytes of "def", and the count
  // gives the decoded length.
  ASSERT_EQ(eSuccess, socket.Read(sizeof(buffer), buffer, count));
  EXPECT_EQ("def", std::string(reinterpret_cast<const char*>(buffer), count));
}

}  // namespace
