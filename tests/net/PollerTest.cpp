// One table of behaviours that the poll(2) and the select(2) back-ends
// both pass; where the two differ by design, the table gives each its own
// expectation.

#include "net/Poller.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "NetTestSupport.h"
#include "net/Poll.h"

using nettest::RawPollable;
using nettest::StreamPair;
using STI_OS::internal::EPollKind;

namespace {

// Supplies the suffix that tells the two runs of each test apart in the test names.
const char* kindName(const ::testing::TestParamInfo<EPollKind>& info) {
  return info.param == STI_OS::internal::eKindPoll ? "poll" : "select";
}

// Runs each test once per back-end on a poller of its own, and owns both ends of the socket pairs
// that the tests create.
class PollerTable : public ::testing::TestWithParam<EPollKind> {
 protected:
  void SetUp() override {
    // The kind is chosen on a process-wide singleton, so it is set before every Init and then
    // checked, whatever the test before it used.
    STI_OS::internal::RealPollerSingleton::Instance()->useKind(GetParam());
    ASSERT_EQ(poller.Init(), eSuccess);
    ASSERT_EQ(poller.Kind(), GetParam());
  }
  // Runs before the fixture's members are destroyed, so the poller lets go of the objects while
  // they still exist.
  void TearDown() override { poller.Done(); }

  bool isPoll() const { return GetParam() == STI_OS::internal::eKindPoll; }

  // A pollable over one end of a fresh pair; the other end is returned.
  RawPollable* makeEnd(int& peer) {
    // The pair closes whatever is not released. Both ends are taken from it: one goes to the peers
    // list, the other to the RawPollable, which closes it on destruction.
    StreamPair pair;
    peer = pair.release(1);
    peers.push_back(peer);
    objects.emplace_back(new RawPollable(pair.release(0)));
    return objects.back().get();
  }

  // Everything the last wait reported, in report order.
  std::vector<std::pair<sti::IPollableObject*, unsigned>> drain() {
    // Collects until the poller has nothing more to report, so a second call without a new Wait
    // comes back empty.
    std::vector<std::pair<sti::IPollableObject*, unsigned>> out;
    sti::IPollableObject* object = nullptr;
    unsigned flags = 0;
    while (poller.GetNextReadySocket(object, flags) == eSuccess) out.emplace_back(object, flags);
    return out;
  }

  ~PollerTable() override {
    for (int fd : peers)
      if (fd >= 0) ::close(fd);
  }

  sti::CPoller poller;
  std::vector<std::unique_ptr<RawPollable>> objects;
  std::vector<int> peers;
};

}  // namespace

TEST_P(PollerTable, AWaitWithNothingRegisteredSleepsTheWholeTimeOut) {
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(poller.Wait(60), eTimeout);
  // The bound is 5 ms below the time-out to allow for timer rounding.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(55));
  sti::IPollableObject* object = nullptr;
  unsigned flags = 0;
  EXPECT_EQ(poller.GetNextReadySocket(object, flags), eNoMoreData);
}

TEST_P(PollerTable, ReportsReadWriteAndHangUpAsEachBackEndSeesThem) {
  struct Case {
    const char* name;
    // A bit mask: 1 asks for reading, 4 for writing, 5 for both. Reported flags use the same bits,
    // plus 8 for an error.
    unsigned interest;
    bool dataWaiting;
    bool peerClosed;
    unsigned pollFlags;    // 0: not reported
    unsigned selectFlags;  // 0: not reported
  };
  const Case cases[] = {
      {"idle reader", 1, false, false, 0, 0},
      {"data to read", 1, true, false, 1, 1},
      {"writable", 4, false, false, 4, 4},
      {"readable and writable", 5, true, false, 5, 5},
      // The end of the stream is readable: the reader sees it, no error.
      {"peer closed, reader", 1, false, true, 1, 1},
      {"data then close", 1, true, true, 1, 1},
      // A hang-up nobody asked to read shows as an error with poll only.
      {"peer closed, no interest", 0, false, true, 8, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int peer = -1;
    RawPollable* end = makeEnd(peer);
    if (c.dataWaiting) nettest::writeAll(peer, "x");
    if (c.peerClosed) {
      ::close(peer);
      // Marks the descriptor as closed, so that the fixture doesn't close the same number again
      // after another socket has been given it.
      peers.back() = -1;
    }
    ASSERT_EQ(poller.RegisterSocket(end, c.interest), eSuccess);
    // The back-ends part only in the last case: with no interest set, poll(2) still reports a
    // hang-up, while select(2) was never asked about the descriptor.
    unsigned expected = isPoll() ? c.pollFlags : c.selectFlags;
    EStatus st = poller.Wait(20);
    auto ready = drain();
    if (expected == 0) {
      EXPECT_EQ(st, eTimeout);
      EXPECT_TRUE(ready.empty());
    } else {
      EXPECT_EQ(st, eSuccess);
      ASSERT_EQ(ready.size(), 1u);
      EXPECT_EQ(ready[0].first, end);
      EXPECT_EQ(ready[0].second, expected);
    }
    // Each case must start with an empty poller, or a closed peer from an earlier one would go on
    // being reported.
    ASSERT_EQ(poller.UnregisterSocket(end), eSuccess);
  }
}

TEST_P(PollerTable, DuplicatesAndStrangersAreRefused) {
  int peer = -1;
  RawPollable* end = makeEnd(peer);
  ASSERT_EQ(poller.RegisterSocket(end, 1), eSuccess);
  // Created as a non-owner, so the descriptor isn't closed a second time when the alias goes out
  // of scope.
  RawPollable alias(end->GetHandle(), nullptr, false);  // another object, same descriptor
  // Registration is keyed by descriptor, not by object, so a different object doesn't get round
  // the check.
  EXPECT_EQ(poller.RegisterSocket(&alias, 4), eDuplicate);
  unsigned mask = 0;
  EXPECT_EQ(poller.GetEventMask(end, mask), eSuccess);
  EXPECT_EQ(mask, 1u) << "the first registration stays";
  int otherPeer = -1;
  RawPollable* stranger = makeEnd(otherPeer);
  EXPECT_EQ(poller.UnregisterSocket(stranger), eInvalidParam);
  EXPECT_EQ(poller.SetReadMask(stranger), eInvalidParam);
  EXPECT_EQ(poller.UnregisterSocket(end), eSuccess);
  EXPECT_EQ(poller.UnregisterSocket(end), eInvalidParam);
}

TEST_P(PollerTable, RegistrationMakesTheDescriptorNonBlocking) {
  int peer = -1;
  RawPollable* end = makeEnd(peer);
  ASSERT_EQ(poller.RegisterSocket(end, 1), eSuccess);
  unsigned char byte = 0;
  // Starts at a nonzero value to show that a read without data sets it to 0.
  unsigned long count = 9;
  // The peer has sent nothing, so on a blocking descriptor this call would hang.
  EXPECT_EQ(end->Read(1, &byte, count), eTryLater);
  EXPECT_EQ(count, 0u);
}

TEST_P(PollerTable, InterestBitsSteerWhatIsReported) {
  int peer = -1;
  RawPollable* end = makeEnd(peer);
  nettest::writeAll(peer, "data");
  ASSERT_EQ(poller.RegisterSocket(end, 0), eSuccess);
  // Data is already waiting, but with an empty mask it isn't reported.
  EXPECT_EQ(poller.Wait(10), eTimeout);
  ASSERT_EQ(poller.SetReadMask(end), eSuccess);
  ASSERT_EQ(poller.SetWriteMask(end), eSuccess);
  unsigned mask = 0;
  ASSERT_EQ(poller.GetEventMask(end, mask), eSuccess);
  // Setting one bit leaves the other alone: 1 | 4 = 5.
  EXPECT_EQ(mask, 5u);
  ASSERT_EQ(poller.Wait(10), eSuccess);
  EXPECT_EQ(drain()[0].second, 5u);
  ASSERT_EQ(poller.UnsetReadMask(end), eSuccess);
  // The bytes are never read, so the descriptor stays readable. Only the changed mask keeps bit 1
  // out of the report.
  ASSERT_EQ(poller.Wait(10), eSuccess);
  EXPECT_EQ(drain()[0].second, 4u);
  // Replaces the whole mask, here 4 by 1, where the calls above change a single bit.
  ASSERT_EQ(poller.SetEventMask(end, 1), eSuccess);
  ASSERT_EQ(poller.Wait(10), eSuccess);
  EXPECT_EQ(drain()[0].second, 1u);
}

TEST_P(PollerTable, ReportOrderFollowsTheBackEnd) {
  std::vector<RawPollable*> ends;
  for (int i = 0; i < 3; ++i) {
    int peer = -1;
    ends.push_back(makeEnd(peer));
    nettest::writeAll(peer, "r");
  }
  // Register in an order that differs from descriptor order.
  const int order[] = {1, 2, 0};
  for (int i : order) ASSERT_EQ(poller.RegisterSocket(ends[static_cast<size_t>(i)], 1), eSuccess);
  ASSERT_EQ(poller.Wait(10), eSuccess);
  std::vector<sti::IPollableObject*> reported;
  for (auto& r : drain()) reported.push_back(r.first);
  std::vector<sti::IPollableObject*> expected;
  if (isPoll()) {
    // Registered last, reported first.
    expected = {ends[0], ends[2], ends[1]};
  } else {
    // Lowest descriptor first.
    std::vector<RawPollable*> byFd = ends;
    // Descriptor numbers need not rise in the order of creation, so the expected order is sorted
    // rather than assumed.
    std::sort(byFd.begin(), byFd.end(),
              [](RawPollable* a, RawPollable* b) { return a->GetHandle() < b->GetHandle(); });
    expected.assign(byFd.begin(), byFd.end());
  }
  EXPECT_EQ(reported, expected);
}

TEST_P(PollerTable, RemovingDescriptorsDuringTheReadyScanReportsEveryOtherOnce) {
  std::vector<RawPollable*> ends;
  for (int i = 0; i < 6; ++i) {
    int peer = -1;
    ends.push_back(makeEnd(peer));
    nettest::writeAll(peer, "r");
    ASSERT_EQ(poller.RegisterSocket(ends.back(), 1), eSuccess);
  }
  ASSERT_EQ(poller.Wait(10), eSuccess);
  // A multiset, so that an object reported twice is counted twice and fails the final check.
  std::multiset<sti::IPollableObject*> reported;
  std::set<sti::IPollableObject*> removed;
  sti::IPollableObject* object = nullptr;
  unsigned flags = 0;
  int step = 0;
  while (poller.GetNextReadySocket(object, flags) == eSuccess) {
    reported.insert(object);
    // After each report, drop one not yet reported (and, once, the
    // reported one itself), so entries move under the scan.
    if (step == 0 || step == 2) {
      for (RawPollable* e : ends) {
        // Skips objects already reported or removed. Of the six, steps 0 and 2 each drop one that
        // has not had its turn, which leaves four reports.
        if (!reported.count(e) && !removed.count(e)) {
          ASSERT_EQ(poller.UnregisterSocket(e), eSuccess);
          removed.insert(e);
          break;
        }
      }
    }
    if (step == 1) {
      // Removing the entry just handed out must not make the scan skip the one that follows.
      ASSERT_EQ(poller.UnregisterSocket(object), eSuccess);
      removed.insert(object);
    }
    ++step;
  }
  for (RawPollable* e : ends) {
    bool wasRemovedUnreported = removed.count(e) && !reported.count(e);
    // An object dropped before its turn must never appear, and each of the others exactly once,
    // including the one removed after its report.
    EXPECT_EQ(reported.count(e), wasRemovedUnreported ? 0u : 1u);
  }
}

TEST_P(PollerTable, VisitListsEveryRegisteredDescriptor) {
  std::set<const sti::IPollableObject*> registered;
  for (int i = 0; i < 4; ++i) {
    int peer = -1;
    RawPollable* end = makeEnd(peer);
    ASSERT_EQ(poller.RegisterSocket(end, 1), eSuccess);
    registered.insert(end);
  }
  // Takes one out of the middle, so the visit also shows that removal leaves no stale entry and
  // loses no neighbour.
  ASSERT_EQ(poller.UnregisterSocket(objects[1].get()), eSuccess);
  registered.erase(objects[1].get());
  struct Collect : sti::IPollerVisitor {
    std::set<const sti::IPollableObject*> seen;
    void Visit(int fd, const sti::IPollableObject* object) override {
      // The descriptor and the object handed to the visitor must belong together.
      EXPECT_EQ(fd, object->GetHandle());
      seen.insert(object);
    }
  } visitor;
  poller.Visit(&visitor);
  EXPECT_EQ(visitor.seen, registered);
}

INSTANTIATE_TEST_SUITE_P(BackEnds, PollerTable,
                         ::testing::Values(STI_OS::internal::eKindPoll, STI_OS::internal::eKindSelect), kindName);

TEST(PollSet, TheSelectBackEndRefusesDescriptorsBeyondItsSets) {
  STI_OS::internal::_PollSelect backend;
  STI_OS::SPollFds set;
  ASSERT_EQ(backend.initMask(set), eSuccess);
  // An fd_set holds the numbers 0 to FD_SETSIZE - 1, so this is the first one it has no room for.
  EXPECT_EQ(backend.registerSocket(set, FD_SETSIZE, 1), eInvalidParam);
  int count = 0;
  EXPECT_EQ(backend.getNumSockets(set, count), eNotImplemented);
  backend.doneMask(set);
}

TEST(PollSet, ThePollBackEndGrowsPastItsFirstTables) {
  STI_OS::internal::_PollPoll backend;
  STI_OS::SPollFds set;
  ASSERT_EQ(backend.initMask(set), eSuccess);
  // Descriptor numbers far above the first index size are accepted (they
  // need not be open for the bookkeeping).
  EXPECT_EQ(backend.registerSocket(set, 200000, 1), eSuccess);
  // Covers 100000 to 102999, enough entries to make the tables grow while the first one is
  // registered.
  for (int fd = 0; fd < 3000; ++fd) ASSERT_EQ(backend.registerSocket(set, 100000 + fd, 4), eSuccess);
  int count = 0;
  ASSERT_EQ(backend.getNumSockets(set, count), eSuccess);
  EXPECT_EQ(count, 3001);
  unsigned mask = 0;
  // The first entry has kept its own mask through the growth, although all the later ones have 4.
  EXPECT_EQ(backend.getEventMask(set, 200000, mask), eSuccess);
  EXPECT_EQ(mask, 1u);
  EXPECT_EQ(backend.unregisterSocket(set, 200000), eSuccess);
  // Removing the highest descriptor lowers the limit, so the same number now fails the range check
  // and is not even looked up.
  EXPECT_EQ(backend.unregisterSocket(set, 200000), eInternalError) << "beyond the index limit now";
  EXPECT_EQ(backend.unregisterSocket(set, 100000 + 5), eSuccess);
  // Still within the limit, since higher numbers remain registered, so the lookup takes place and
  // finds nothing.
  EXPECT_EQ(backend.unregisterSocket(set, 100000 + 5), eNotFound);
  backend.doneMask(set);
}
