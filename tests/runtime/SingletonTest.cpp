#include "sti/Singleton.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "main/SVService.h"
#include "sti/Thread.h"

namespace {

// Destruction journal shared by the test types. Never destroyed: the exit
// hooks filed while the library loads run after this file's statics are gone.
std::mutex gJournalMutex;
std::vector<std::string>& journalEntries() {
  static std::vector<std::string>* entries = new std::vector<std::string>;
  return *entries;
}

void note(const std::string& entry) {
  std::lock_guard<std::mutex> lock(gJournalMutex);
  journalEntries().push_back(entry);
}

std::vector<std::string> journal() {
  std::lock_guard<std::mutex> lock(gJournalMutex);
  return journalEntries();
}

// A service whose destruction is journalled; also written to stderr so a
// child process can show its teardown order.
template <int Tag>
struct Service {
  Service() { ++constructions; }
  ~Service() {
    std::string name = "S" + std::to_string(Tag);
    note(name);
    fprintf(stderr, "[%s]", name.c_str());
  }
  static inline std::atomic<int> constructions{0};
};

// Counts its constructions; made slowly, so that first uses overlap.
struct Slow {
  Slow() {
    ++constructions;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  static inline std::atomic<int> constructions{0};
};

typedef sti::CSingleton<Service<1>, sti::CMutex, 10u> First10;
typedef sti::CSingleton<Service<2>, sti::CMutex, 5u> Only5;
typedef sti::CSingleton<Service<3>, sti::CMutex, 10u> Second10;

// Each case starts with an empty journal and no constructions counted; the
// library comes back as loaded after every case (FreshLibraryState.cpp),
// and what that teardown destroyed is not this case's.
class SingletonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      std::lock_guard<std::mutex> lock(gJournalMutex);
      journalEntries().clear();
    }
    Service<1>::constructions = 0;
    Slow::constructions = 0;
  }
};

TEST_F(SingletonTest, OneObjectPerType) {
  Service<1>* a = First10::Instance();
  EXPECT_EQ(a, First10::Instance());
  EXPECT_EQ(Service<1>::constructions.load(), 1);
  EXPECT_TRUE(First10::IsCreated());
}

TEST_F(SingletonTest, FinalizeDestroysByLongevityThenReverseCreation) {
  First10::Instance();
  Only5::Instance();
  Second10::Instance();
  Finalize();
  EXPECT_EQ(journal(), (std::vector<std::string>{"S2", "S3", "S1"}));
  EXPECT_EQ(sti::SingletonManager::getNumSingletons(), 0);
}

TEST_F(SingletonTest, ExitHooksTearDownInTheSameOrderWithoutFinalize) {
  EXPECT_EXIT(
      {
        First10::Instance();
        Only5::Instance();
        Second10::Instance();
        fprintf(stderr, "<exit>");
        exit(0);
      },
      ::testing::ExitedWithCode(0), "<exit>\\[S2\\]\\[S3\\]\\[S1\\]");
}

TEST_F(SingletonTest, ExitHooksFindNothingAfterFinalize) {
  EXPECT_EXIT(
      {
        First10::Instance();
        Only5::Instance();
        Finalize();
        fprintf(stderr, "<exit>");
        exit(0);
      },
      // No hook's note after the exit; a sanitizer's report at exit (the
      // suppressions an earlier case of the process used) may follow.
      ::testing::ExitedWithCode(0), "\\[S2\\]\\[S1\\]<exit>[^[]*$");
}

// A destructor that throws must not stop the teardown.
struct Throwing {
  ~Throwing() noexcept(false) {
    note("throwing");
    throw std::runtime_error("teardown failure");
  }
};

TEST_F(SingletonTest, ThrowingDestructorDoesNotStopTeardown) {
  sti::CSingleton<Service<4>, sti::CMutex, 30u>::Instance();
  sti::CSingleton<Throwing, sti::CMutex, 20u>::Instance();
  sti::CSingleton<Service<5>, sti::CMutex, 10u>::Instance();
  Finalize();
  EXPECT_EQ(journal(), (std::vector<std::string>{"S5", "throwing", "S4"}));
}

TEST_F(SingletonTest, DoneOnAnEmptyListAndUseAfterTeardown) {
  Finalize();
  long long base = sti::SingletonManager::getNumSingletons();
  EXPECT_EQ(base, 0);
  Finalize();  // nothing left: only the registry mutex goes
  EXPECT_TRUE(journal().empty());
  // A singleton asked for after the teardown is made afresh and filed again.
  Service<6>* again = sti::CSingleton<Service<6>, sti::CMutex, 10u>::Instance();
  EXPECT_NE(again, nullptr);
  EXPECT_EQ(sti::SingletonManager::getNumSingletons(), 1);
  Finalize();
  EXPECT_EQ(journal(), (std::vector<std::string>{"S6"}));
  EXPECT_FALSE((sti::CSingleton<Service<6>, sti::CMutex, 10u>::IsCreated()));
}

TEST_F(SingletonTest, StartUpRunsOnceAndIgnoresSigpipe) {
  EXPECT_TRUE(sti::internal::IsSTIInitialized());
  EXPECT_TRUE(sti::CThread::isMainThread());
  long long before = sti::SingletonManager::getNumSingletons();
  sti::internal::InitSTI();
  EXPECT_EQ(sti::SingletonManager::getNumSingletons(), before);
  struct sigaction current;
  ASSERT_EQ(sigaction(SIGPIPE, nullptr, &current), 0);
  EXPECT_EQ(current.sa_handler, SIG_IGN);
}

// Concurrent first use creates exactly one object.
TEST_F(SingletonTest, ConcurrentFirstUseCreatesOneObject) {
  typedef sti::CSingleton<Slow, sti::CMutex, 50u> S;
  std::vector<std::thread> threads;
  std::vector<Slow*> seen(8, nullptr);
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { seen[i] = S::Instance(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(Slow::constructions.load(), 1);
  for (Slow* p : seen) EXPECT_EQ(p, seen[0]);
}

// --- per-thread singletons ----------------------------------------------------------

struct PerThread {
  PerThread() : owner(pthread_self()) {}
  ~PerThread() {
    destroyedOnOwner.fetch_add(pthread_equal(owner, pthread_self()) ? 1 : 0);
    destroyed.fetch_add(1);
  }
  pthread_t owner;
  static inline std::atomic<int> destroyed{0};
  static inline std::atomic<int> destroyedOnOwner{0};
};
typedef sti::CTSS_Singleton<PerThread, sti::CMutex, 40u> PerThreadSingleton;

class Worker : public sti::CThread {
 public:
  Worker() : CThread("worker", false) {}
  ~Worker() override {
    shutdown();
    wait(0xFFFFFFFF);
  }
  int main() override {
    first = PerThreadSingleton::Instance();
    second = PerThreadSingleton::Instance();
    // Stay alive until the other workers hold their objects too, so that no
    // object is freed (and its address reused) before all exist.
    ++ready;
    while (ready.load() < together && !shouldShutdown()) sti::CThread::sleep(1);
    return 0;
  }
  static inline std::atomic<int> ready{0};
  static inline int together = 1;
  PerThread* first = nullptr;
  PerThread* second = nullptr;
};

class TssSingletonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PerThread::destroyed = 0;
    PerThread::destroyedOnOwner = 0;
    Worker::ready = 0;
    Worker::together = 1;
  }
};

TEST_F(TssSingletonTest, OneObjectPerThreadDestroyedOnItsThread) {
  PerThread* mainObject = PerThreadSingleton::Instance();
  EXPECT_EQ(mainObject, PerThreadSingleton::Instance());
  EXPECT_TRUE(PerThreadSingleton::IsInitialized());

  Worker::together = 2;
  Worker a, b;
  ASSERT_EQ(a.start(), eSuccess);
  ASSERT_EQ(b.start(), eSuccess);
  a.wait(0xFFFFFFFF);
  b.wait(0xFFFFFFFF);
  EXPECT_EQ(a.first, a.second);
  EXPECT_EQ(b.first, b.second);
  EXPECT_NE(a.first, b.first);
  EXPECT_NE(a.first, mainObject);
  // Both workers' objects went when their threads ended, each on its own.
  EXPECT_EQ(PerThread::destroyed.load(), 2);
  EXPECT_EQ(PerThread::destroyedOnOwner.load(), 2);

  // The main thread's object goes with the holder.
  Finalize();
  EXPECT_EQ(PerThread::destroyed.load(), 3);
  EXPECT_EQ(PerThread::destroyedOnOwner.load(), 3);
}

TEST_F(TssSingletonTest, CountsProcessRecordsOnly) {
  long long before = sti::SingletonManager::getNumSingletons();
  PerThreadSingleton::Instance();  // holder: one process record
  EXPECT_EQ(sti::SingletonManager::getNumSingletons(), before + 1);
  Worker first;
  ASSERT_EQ(first.start(), eSuccess);
  first.wait(0xFFFFFFFF);
  long long afterFirst = sti::SingletonManager::getNumSingletons();
  // A second thread adds a per-thread record only, which is not counted.
  Worker second;
  ASSERT_EQ(second.start(), eSuccess);
  second.wait(0xFFFFFFFF);
  EXPECT_NE(second.first, nullptr);
  EXPECT_EQ(sti::SingletonManager::getNumSingletons(), afterFirst);
}

TEST_F(TssSingletonTest, ForeignThreadObjectIsFreedAtThreadEnd) {
  // A thread not started through CThread never runs the per-thread
  // teardown; its object is still destroyed when the thread ends.
  std::thread foreign([] { PerThreadSingleton::Instance(); });
  foreign.join();
  EXPECT_EQ(PerThread::destroyed.load(), 1);
  Finalize();
}

}  // namespace
