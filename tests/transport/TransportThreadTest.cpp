// The facade and the "TransportManager" thread: 208-byte records pushed from
// several threads arrive whole and in push order per thread, bad records
// are dropped, and shut-down closes what waits.

#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include "../support/ThreadSleeps.h"
#include "RecordingCallbacks.h"
#include "TransportHarness.h"
#include "TransportManager/TransportManager.h"

namespace {

using namespace transporttest;

// Requests arrive on the transport thread; the test reads them on its own.
struct LockedService : ITransportServiceClient {
  std::mutex lock;
  std::vector<TransportUID> users;
  bool UserIDRequest(const TransportUID&, const TransportUID& file) override {
    std::lock_guard<std::mutex> guard(lock);
    users.push_back(file);
    return true;
  }
  void RequestConnection(TransportPeerAddress, unsigned int) override {}
  size_t count() {
    std::lock_guard<std::mutex> guard(lock);
    return users.size();
  }
};

// Notes the order in which sessions attach, across all objects.
struct Attachments {
  std::mutex lock;
  std::vector<std::pair<int, int>> order;  // (pushing thread, sequence)
};

struct OrderedDownload : RecordingDownload {
  OrderedDownload(Attachments& log, int thread, int sequence) : log(log), thread(thread), sequence(sequence) {}
  void OnAttachedSession() override {
    std::lock_guard<std::mutex> guard(log.lock);
    log.order.emplace_back(thread, sequence);
  }
  void OnDetachedSession() override { detachedFlag = true; }
  Attachments& log;
  int thread, sequence;
  std::atomic<bool> detachedFlag{false};
};

// What a condition that holds is given at most: a loaded machine may take
// seconds for what an idle one does at once.
constexpr int kGenerousMs = 60000;

bool waitFor(const std::function<bool()>& condition, int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// What a thread that sleeps until its next work is given to see it: far
// more than a loaded machine adds, far less than the longest idle sleep
// (a minute), which a work item that failed to wake the thread would wait.
constexpr int kWokenWithinMs = 10000;

class TransportThread : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(manager.Init(&service), eSuccess); }
  void TearDown() override { manager.Done(); }
  unsigned long long run() { return CTransportManagerThread::instance()->RecordsRun(); }

  LockedService service;
  CTransportManager manager;
};

TEST_F(TransportThread, RecordsFromSeveralThreadsArriveWholeAndInOrder) {
  const int kThreads = 4, kEach = 100;
  Attachments log;
  std::vector<std::shared_ptr<OrderedDownload>> downloads;
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kEach; ++i) downloads.push_back(std::make_shared<OrderedDownload>(log, t, i));
  std::vector<std::thread> pushers;
  for (int t = 0; t < kThreads; ++t) {
    pushers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        TransportUID file = uidOf(static_cast<unsigned char>(t * kEach + i));
        file[15] = static_cast<unsigned char>(t);
        manager.AddDownloadFile(uidOf(1), file, downloads[t * kEach + i].get());
      }
    });
  }
  for (std::thread& pusher : pushers) pusher.join();
  ASSERT_TRUE(waitFor([&] { return service.count() == kThreads * kEach; }, kGenerousMs));
  std::lock_guard<std::mutex> guard(log.lock);
  ASSERT_EQ(log.order.size(), static_cast<size_t>(kThreads * kEach));
  std::vector<int> next(kThreads, 0);
  for (const auto& entry : log.order) {
    EXPECT_EQ(entry.second, next[entry.first]) << "thread " << entry.first;
    next[entry.first] = entry.second + 1;
  }
}

TEST_F(TransportThread, PriorityAboveThreeIsRefusedAndNotPosted) {
  ASSERT_TRUE(waitFor([&] { return run() == 0; }, kGenerousMs));
  EXPECT_EQ(manager.SetUploadPriority(uidOf(1), static_cast<CTransportManager::UploadPriority>(4)), eInvalidParam);
  for (int p = 0; p <= 3; ++p)
    EXPECT_EQ(manager.SetUploadPriority(uidOf(1), static_cast<CTransportManager::UploadPriority>(p)), eSuccess);
  ASSERT_TRUE(waitFor([&] { return run() == 4; }, kGenerousMs));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(run(), 4u);
}

TEST_F(TransportThread, UnknownRecordAndRecordOfAFreedObjectAreDropped) {
  STransportManagerInternalMsg unknown;
  std::memset(&unknown, 0, sizeof unknown);
  unknown.type = 9;
  manager.Post(unknown);
  unsigned long long gone = 0;
  {
    RecordingDownload freed;
    gone = freed.GetHandle();
  }
  STransportManagerInternalMsg stale;
  std::memset(&stale, 0, sizeof stale);
  stale.type = STransportManagerInternalMsg::eDownload;
  stale.download.downloader = gone;
  manager.Post(stale);
  Attachments log;
  auto live = std::make_shared<OrderedDownload>(log, 0, 0);
  manager.AddDownloadFile(uidOf(1), uidOf(2), live.get());
  ASSERT_TRUE(waitFor([&] { return service.count() == 1; }, kGenerousMs));
  EXPECT_EQ(run(), 3u);
  EXPECT_EQ(service.users[0], uidOf(2));
  manager.CancelDownload(uidOf(2), eCloseLocal);
  ASSERT_TRUE(waitFor([&] { return live->detachedFlag.load(); }, kGenerousMs));
}

TEST_F(TransportThread, SecondFacadeDoesNotTakeTheRunningThread) {
  CTransportManager second;
  EXPECT_EQ(second.Init(&service), eNoMemory);
  Attachments log;
  auto download = std::make_shared<OrderedDownload>(log, 0, 0);
  manager.AddDownloadFile(uidOf(1), uidOf(2), download.get());
  EXPECT_TRUE(waitFor([&] { return service.count() == 1; }, kGenerousMs));
  manager.CancelDownload(uidOf(2), eCloseLocal);
  ASSERT_TRUE(waitFor([&] { return download->detachedFlag.load(); }, kGenerousMs));
}

// The thread runs once per library life: a facade started after another one
// ended it says it did not start, instead of taking records no thread reads.
TEST_F(TransportThread, AFacadeAfterTheThreadEndedSaysItDidNotStart) {
  manager.Done();
  CTransportManager again;
  EXPECT_NE(again.Init(&service), eSuccess);
}

TEST_F(TransportThread, ThreadRunsUnderItsShortenedName) {
  EXPECT_EQ(CTransportManagerThread::instance()->getName(), "TransportManager");
  auto named = [] {
    DIR* dir = opendir("/proc/self/task");
    bool found = false;
    while (dirent* entry = dir ? readdir(dir) : nullptr) {
      std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
      std::string name;
      std::getline(comm, name);
      found = found || name == "TransportManagr";
    }
    if (dir) closedir(dir);
    return found;
  };
  EXPECT_TRUE(waitFor(named, kGenerousMs));
}

TEST_F(TransportThread, ShutdownClosesWaitingDownloads) {
  Attachments log;
  auto waiting = std::make_shared<OrderedDownload>(log, 0, 0);
  manager.AddDownloadFile(uidOf(1), uidOf(2), waiting.get());
  ASSERT_TRUE(waitFor([&] { return service.count() == 1; }, kGenerousMs));
  auto start = Clock::now();
  manager.Done();
  EXPECT_LT(millisBetween(start, Clock::now()), 1000);
  EXPECT_TRUE(waiting->detachedFlag.load());
  EXPECT_FALSE(CTransportManagerThread::instance()->isRunning());
  EXPECT_EQ(CTransportManagerThread::instance()->Sessions(), nullptr);
  // Records after the end reach nobody.
  manager.AddDownloadFile(uidOf(1), uidOf(3), waiting.get());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(service.count(), 1u);
}

// Idle, the thread sleeps until work comes instead of passing every 40 ms:
// over a second it sleeps a few times at most (the 40 ms loop, 25 times),
// whatever the load; so it does while a download only waits for its
// peer's address. A record wakes it, the timer the record sets fires, and
// the stop ends it at once.
TEST_F(TransportThread, AnIdleThreadSleepsUntilWorkComes) {
  const std::string name = CTransportManagerThread::kOsThreadName;
  const long idle = testsupport::sleepsOver(name, std::chrono::milliseconds(1000), std::chrono::milliseconds(300));
  ASSERT_GE(idle, 0) << "no thread named " << name;
  EXPECT_LE(idle, 3) << "the idle transport thread was woken that often in a second";

  Attachments log;
  auto waiting = std::make_shared<OrderedDownload>(log, 0, 0);
  manager.AddDownloadFile(uidOf(1), uidOf(2), waiting.get());
  // The record, then its first attempt 50 ms later, on a timer.
  ASSERT_TRUE(waitFor([&] { return service.count() == 1; }, kWokenWithinMs));

  const long waitingSleeps =
      testsupport::sleepsOver(name, std::chrono::milliseconds(1000), std::chrono::milliseconds(300));
  EXPECT_LE(waitingSleeps, 3) << "a download waiting for its peer kept the transport thread awake";

  const auto stop = Clock::now();
  manager.Done();
  EXPECT_LT(millisBetween(stop, Clock::now()), kWokenWithinMs);
  EXPECT_TRUE(waiting->detachedFlag.load());
}

// Asked, the service cannot carry the request (not signed in): the session
// asks again after each back-off, on timers that fire while the thread
// sleeps between them.
struct RefusingService : ITransportServiceClient {
  std::atomic<int> asked{0};
  bool UserIDRequest(const TransportUID&, const TransportUID&) override {
    ++asked;
    return false;
  }
  void RequestConnection(TransportPeerAddress, unsigned int) override {}
};

TEST(TransportThreadTimers, RetriesFireWhileTheThreadSleepsBetweenThem) {
  RefusingService refusing;
  STransportTimings timings;
  timings.seriesBackoffMs = 100;
  timings.minimumDelayMs = 0;
  CTransportManager manager;
  ASSERT_EQ(manager.Init(&refusing, timings), eSuccess);
  auto download = std::make_shared<RecordingDownload>();
  manager.AddDownloadFile(uidOf(1), uidOf(2), download.get());
  // Five tries take 0.4 s from the first, or minutes with the thread
  // asleep between them if their timers did not wake it.
  EXPECT_TRUE(waitFor([&] { return refusing.asked.load() >= 5; }, kWokenWithinMs));
  manager.CancelDownload(uidOf(2), eCloseLocal);
  manager.Done();
}

// The transfer engine may let go of a transfer object while a record for it
// runs on the transport thread: the object must stay alive until the record
// is done with it, and then go with its last owner.
struct HeldCalls {
  std::atomic<bool> inCall{false}, release{false}, destroyedInCall{false}, destroyed{false};
};

template <class Recording>
struct HeldTransfer : Recording {
  explicit HeldTransfer(HeldCalls& calls) : calls(calls) {}
  ~HeldTransfer() override {
    if (calls.inCall) calls.destroyedInCall = true;
    calls.destroyed = true;
  }
  // The record's first call into the object: it waits for the test to drop
  // its owner. Nothing of the object is touched after the wait, so that a
  // run where the object was freed meanwhile fails on the flag.
  void OnAttachedSession() override {
    HeldCalls& held = calls;
    held.inCall = true;
    waitFor([&held] { return held.release.load(); }, 5000);
    held.inCall = false;
  }
  HeldCalls& calls;
};

struct HeldRecord {
  const char* name;
  // Posts the record that names the object.
  std::function<void(CTransportManager&, ITransportCallback*)> post;
  std::function<std::shared_ptr<ITransportCallback>(HeldCalls&)> make;
};

void PrintTo(const HeldRecord& record, std::ostream* out) { *out << record.name; }

class TransportThreadRecords : public TransportThread, public ::testing::WithParamInterface<HeldRecord> {};

TEST_P(TransportThreadRecords, ObjectOutlivesTheRecordThatNamesIt) {
  HeldCalls calls;
  std::shared_ptr<ITransportCallback> owner = GetParam().make(calls);
  GetParam().post(manager, owner.get());
  ASSERT_TRUE(waitFor([&] { return calls.inCall.load(); }, kGenerousMs));
  owner.reset();  // the engine lets go while the record runs
  calls.release = true;
  ASSERT_TRUE(waitFor([&] { return calls.destroyed.load(); }, kGenerousMs));
  EXPECT_FALSE(calls.destroyedInCall.load());
}

INSTANTIATE_TEST_SUITE_P(
    Records, TransportThreadRecords,
    ::testing::Values(
        HeldRecord{"Download",
                   [](CTransportManager& manager, ITransportCallback* object) {
                     manager.AddDownloadFile(uidOf(1), uidOf(2), dynamic_cast<IDownloadCallback*>(object));
                   },
                   [](HeldCalls& calls) -> std::shared_ptr<ITransportCallback> {
                     return std::make_shared<HeldTransfer<RecordingDownload>>(calls);
                   }},
        HeldRecord{"Upload",
                   [](CTransportManager& manager, ITransportCallback* object) {
                     manager.OnInitiateUpload(0, 7, 99, dynamic_cast<IUploadCallback*>(object),
                                              sti::CFullIPAddress(0x7F000001u, 9));
                   },
                   [](HeldCalls& calls) -> std::shared_ptr<ITransportCallback> {
                     return std::make_shared<HeldTransfer<RecordingUpload>>(calls);
                   }}),
    [](const ::testing::TestParamInfo<HeldRecord>& info) { return std::string(info.param.name); });

}  // namespace
