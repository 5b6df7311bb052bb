/*
 * Keeps the records that tear down singletons at process exit and runs the library's start-up.
 * AddTracker files a record under the registry mutex and adds one exit hook, and each run of that
 * hook pops and deletes at most one record. Done drains the queue at once instead. InitSTI runs
 * from a static object when the library is loaded and can be called again without repeating its
 * work.
 */
#include "sti/Singleton.h"

#include <atomic>
#include <cstdlib>

#include "net/Dispatcher.h"
#include "net/Poll.h"
#include "sti/Callstack.h"
#include "sti/Signals.h"
#include "sti/Thread.h"

namespace sti {

LifetimeTracker::~LifetimeTracker() = default;

namespace {
// Whether the registry mutex currently exists (Done destroys it; the next
// registration creates it again).
std::atomic<bool> gRegistryMutexCreated{false};
STI_OS::CriticalSection gRegistryMutex;
}  // namespace

LifetimeTrackerQueue& SingletonManager::pTrackerArray() {
  // Trivially destructible: records can still be filed and torn down while
  // the process runs its exit hooks.
  static LifetimeTrackerQueue records;
  return records;
}

STI_OS::CriticalSection& SingletonManager::mgrMutex() {
  // Double-checked creation: the acquire load pairs with the release store below, so a thread that
  // sees true also sees the created mutex. The second test, under the global mutex, stops two
  // threads from both creating it.
  if (!gRegistryMutexCreated.load(std::memory_order_acquire)) {
    STI_OS::CriticalSection& global = STI_OS::globalMutex();
    global.grab();
    if (!gRegistryMutexCreated.load(std::memory_order_relaxed)) {
      gRegistryMutex.create();
      gRegistryMutexCreated.store(true, std::memory_order_release);
    }
    global.release();
  }
  return gRegistryMutex;
}

void SingletonManager::AddTracker(LifetimeTracker* record) {
  STI_OS::CriticalSection& registry = mgrMutex();
  registry.grab();
  try {
    pTrackerArray().push(record);
  } catch (...) {
    registry.release();
    throw;
  }
  registry.release();
  // One hook is registered per record because AtExitFn handles a single record per run.
  std::atexit(&SingletonManager::AtExitFn);
}

void SingletonManager::AtExitFn() {
  LifetimeTrackerQueue& records = pTrackerArray();
  // Hooks stay registered after Done has emptied the queue, so they must find nothing to do here.
  if (records.empty()) return;
  LifetimeTracker* record = records.pop();
  try {
    delete record;
  } catch (...) {
  }
}

void SingletonManager::Done() {
  while (!pTrackerArray().empty()) AtExitFn();
  if (gRegistryMutexCreated.exchange(false)) gRegistryMutex.destroy();
}

void SingletonManager::Init() {}

long long SingletonManager::getNumSingletons() { return pTrackerArray().size(); }

void TSSSingletonManager::AddTracker(LifetimeTracker* record) {
  threadman::CThreadManager::Singleton::Instance()->registerLifetimeTracker(record);
}

bool TSSSingletonManager::IsMainThread() { return CThread::isMainThread(); }

namespace internal {

namespace {
std::atomic<bool> gStarted{false};

// Runs the start-up when the library is loaded, on the loading thread.
struct ___Initializator {
  ___Initializator() { InitSTI(); }
};
// Defined below gRegistryMutex on purpose to be kept: objects in one source file are constructed
// in order of definition, so the mutex object exists before InitSTI runs from here.
___Initializator gInitializator;
}  // namespace

void InitSTI() {
  if (gStarted.load(std::memory_order_acquire)) return;
  CThread::initMainThreadID();
  STI_OS::CriticalSection& global = STI_OS::globalMutex();
  global.grab();
  if (!gStarted.load(std::memory_order_relaxed)) {
    SingletonManager::Init();
    CCallstack::Init();
    STI_OS::internal::CSignalsSingleton::Instance();
    STI_OS::internal::RealPollerSingleton::Instance();
    DispatcherShutdownHelperSingleton::Instance();
    // Set last, so a caller that passes the unlocked test above finds every start-up step
    // finished.
    gStarted.store(true, std::memory_order_release);
  }
  global.release();
}

bool IsSTIInitialized() { return gStarted.load(std::memory_order_acquire); }

}  // namespace internal

}  // namespace sti
