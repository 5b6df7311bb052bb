// The filter chain: stacking, removal and ownership of filters, and what the
// filter base forwards down the chain.
#include <gtest/gtest.h>

#include <string>

#include "MemoryFilter.h"
#include "net/SocketFilter.h"

namespace {

using proxytest::MemoryFilter;
using sti::CFilterChain;
using sti::ISocketFilter;

// Passes everything down, tags what it sees, and tells when it is deleted.
class TagFilter : public ISocketFilter {
 public:
  // The flag is written by the destructor, so it must outlive the filter. Null means that nobody
  // wants to know.
  TagFilter(const std::string& tag, bool* deleted = nullptr) : m_tag(tag), m_deleted(deleted) {}
  ~TagFilter() override {
    if (m_deleted != nullptr) *m_deleted = true;
  }
  EStatus Read(unsigned long max, unsigned char* buffer, unsigned long& count) override {
    ++reads;
    return readNext(max, buffer, count);
  }
  EStatus Write(unsigned long length, const unsigned char* data, unsigned long& count) override {
    // Puts the tag in front, so the text that reaches the bottom reads from the lowest filter to
    // the highest.
    const std::string tagged = m_tag + std::string(reinterpret_cast<const char*>(data), length);
    unsigned long taken = 0;
    const EStatus status =
        writeNext(tagged.size(), reinterpret_cast<const unsigned char*>(tagged.data()), taken);
    // Reports the caller's bytes and not those sent below: "hi" with the tag "k:" passes four
    // bytes down and still counts as two. A failed write counts as none.
    count = status == eSuccess ? length : 0;
    return status;
  }
  // Counts the call and hands it on, so the filters below hear of the end as well.
  EStatus notifySegmentedWriteEnd() override {
    ++segmentEnds;
    return endSegmentWrite();
  }
  int reads = 0;
  int segmentEnds = 0;

 private:
  std::string m_tag;
  bool* m_deleted;
};

// A bottom filter that names a pollable object, as the socket facade does.
class PollableBottom : public MemoryFilter {
 public:
  explicit PollableBottom(sti::IPollableObject* object) : m_object(object) {}
  // Answers by itself instead of asking the next filter, which ends the search down the chain.
  sti::IPollableObject* GetPollableObject() const override { return m_object; }

 private:
  sti::IPollableObject* m_object;
};

// Gives fixed answers; the tests only compare its address.
class FakePollable : public sti::IPollableObject {
 public:
  int GetHandle() const override { return 42; }
  bool IsAttached() const override { return true; }
  bool SetNonblocking() override { return true; }
  bool IsNonBlocking() const override { return true; }
  void Close() override {}
  void Verify() const override {}
  EStatus GetStatus() const override { return eSuccess; }
};

TEST(FilterChain, StacksFiltersAndOwnsTheOnesItWasGiven) {
  FakePollable pollable;
  auto* bottom = new PollableBottom(&pollable);
  bool ownedDeleted = false;
  bool keptDeleted = false;
  // Declared outside the block, so it is still alive after the chain is gone and its flag can be
  // checked then.
  TagFilter kept("k:", &keptDeleted);
  {
    CFilterChain chain;
    ASSERT_EQ(eSuccess, chain.AddFilter(bottom, true));
    EXPECT_EQ(1u, chain.size());
    // Removing all filters keeps the bottom one.
    EXPECT_EQ(eSuccess, chain.RemoveFilters());
    EXPECT_EQ(1u, chain.size());
    EXPECT_EQ(bottom, chain.top());

    auto* owned = new TagFilter("o:", &ownedDeleted);
    ASSERT_EQ(eSuccess, chain.AddFilter(owned, true));
    ASSERT_EQ(eSuccess, chain.AddFilter(&kept, false));
    // Each added filter becomes the top and points at the former one.
    EXPECT_EQ(bottom, owned->getNextInChain());
    EXPECT_EQ(owned, kept.getNextInChain());
    EXPECT_EQ(&kept, chain.top());

    // Writes and reads start at the top and pass every filter.
    unsigned long count = 0;
    ASSERT_EQ(eSuccess, chain.Write(2, reinterpret_cast<const unsigned char*>("hi"), count));
    EXPECT_EQ(2u, count);
    // `kept` is on top and makes "k:hi" of it, then `owned` adds its own tag in front.
    EXPECT_EQ("o:k:hi", bottom->output());
    bottom->feed("xyz");
    unsigned char buffer[8];
    ASSERT_EQ(eSuccess, chain.Read(sizeof(buffer), buffer, count));
    EXPECT_EQ(3u, count);
    EXPECT_EQ(1, kept.reads);
    EXPECT_EQ(1, owned->reads);

    // Every filter names the object the loop polls.
    EXPECT_EQ(&pollable, kept.GetPollableObject());
    EXPECT_EQ(&pollable, owned->GetPollableObject());

    // Takes both upper filters off but deletes only the one added with ownership. The bottom
    // stays, as before.
    ASSERT_EQ(eSuccess, chain.RemoveFilters());
    EXPECT_FALSE(keptDeleted);
    EXPECT_TRUE(ownedDeleted);
    EXPECT_EQ(1u, chain.size());
  }
  // The destructor of the chain has run by now and has left the filter it did not own alone.
  EXPECT_FALSE(keptDeleted);
}

TEST(FilterChain, EmptyChain) {
  CFilterChain chain;
  // Removing one filter from an empty chain is an error, while removing all of them succeeds, as
  // there is nothing to do.
  EXPECT_EQ(eInternalError, chain.RemoveTopFilter());
  EXPECT_EQ(eSuccess, chain.RemoveFilters());
  // Starts at a value other than zero, so the check shows that a failed read clears the count.
  unsigned long count = 3;
  unsigned char byte = 0;
  EXPECT_EQ(eInternalError, chain.Read(1, &byte, count));
  EXPECT_EQ(0u, count);
  EXPECT_EQ(eInternalError, chain.Write(1, &byte, count));
  EXPECT_EQ(eInvalidParam, chain.AddFilter(nullptr, false));
}

TEST(FilterChain, RemoveTopFilterDeletesOnlyOwned) {
  bool deleted = false;
  // Declared before the chain and so destroyed after it: the chain holds a plain pointer to it.
  MemoryFilter bottom;
  CFilterChain chain;
  chain.AddFilter(&bottom, false);
  chain.AddFilter(new TagFilter("t", &deleted), true);
  EXPECT_EQ(eSuccess, chain.RemoveTopFilter());
  EXPECT_TRUE(deleted);
  // Unlike RemoveFilters, this also takes the bottom and leaves the chain empty.
  EXPECT_EQ(eSuccess, chain.RemoveTopFilter());  // the bottom, not owned
  EXPECT_EQ(0u, chain.size());
}

TEST(FilterChain, LastSegmentEndsTheSegmentedWriteOnlyAfterASuccessfulWrite) {
  MemoryFilter bottom;
  TagFilter filter("");
  // Linked by hand, since the filter base needs only a next filter and no chain object.
  filter.setNextInChain(&bottom);
  unsigned long count = 0;
  ASSERT_EQ(eSuccess, filter.WriteLastSegment(1, reinterpret_cast<const unsigned char*>("a"),
                                              count));
  EXPECT_EQ(1, filter.segmentEnds);
  // From here on the bottom takes no bytes, so the write ends with eTryLater. The end must not be
  // signalled then, because the last segment is not out yet, and the counter stays at 1.
  bottom.limitWrites(0);
  EXPECT_EQ(eTryLater, filter.WriteLastSegment(1, reinterpret_cast<const unsigned char*>("b"),
                                               count));
  EXPECT_EQ(1, filter.segmentEnds);
}

TEST(FilterChain, FilterWithoutNextHasNothingBelow) {
  TagFilter alone("");
  unsigned long count = 9;
  unsigned char byte = 0;
  EXPECT_EQ(eInternalError, alone.Read(1, &byte, count));
  EXPECT_EQ(0u, count);
  // With nothing below to ask, the base falls back to its defaults: null, false, and success for
  // the segment start.
  EXPECT_EQ(nullptr, alone.GetPollableObject());
  EXPECT_FALSE(alone.providesMessage());
  EXPECT_FALSE(alone.requiresMessage());
  EXPECT_FALSE(alone.providesSegmentedWrite());
  EXPECT_EQ(eSuccess, alone.notifySegmentedWriteStart());
}

}  // namespace
