#include "sti/Thread.h"

#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <cstdint>
#include <vector>

#include "net/Dispatcher.h"
#include "sti/CpuPairing.h"
#include "sti/Logger.h"
#include "sti/OS.h"

namespace sti {

namespace {

std::atomic<pthread_t> gMainThread{};
std::atomic<bool> gMainThreadKnown{false};
std::atomic<unsigned int> gShutdownWaitLimit{60000};

constexpr unsigned int kRefreshMillis = 100;
constexpr size_t kMaxOsThreadName = 15;  // the kernel keeps 15 characters

}  // namespace

// --- CThread --------------------------------------------------------------------

CThread::CThread(const char* name, bool external) : m_name(name ? name : ""), m_external(external) {
  LOG_STATEMENT(mylogger::LL_INFO, __FILE__, 55, "CThread") << "CThread created: " << m_name;
}

CThread::~CThread() {
  if (m_external) return;
  // Destroyed on its own thread: neither stop nor join ourselves.
  bool onOwnThread = m_hasThreadId.load(std::memory_order_acquire) &&
                     pthread_equal(m_threadId.load(std::memory_order_acquire), pthread_self());
  if (onOwnThread) return;
  shutdown();
  wait(0xFFFFFFFFu);
}

EStatus CThread::onStartup() { return eSuccess; }
EStatus CThread::onBeforeShutdown() { return eSuccess; }
EStatus CThread::onShutdown() { return eSuccess; }

EStatus CThread::start() {
  CGuard<CMutex> guard(m_joinMutex);
  if (m_started) return eFail;
  pthread_t handle;
  // A thread started while its starter shares a processor with its partner
  // gets the processors the process may use, not the shared one.
  pthread_attr_t attributes;
  pthread_attr_t* chosen = nullptr;
  cpu_set_t allowed;
  if (CCpuPairing::instance().NarrowedAffinity(allowed) && pthread_attr_init(&attributes) == 0) {
    chosen = &attributes;
    if (pthread_attr_setaffinity_np(chosen, sizeof allowed, &allowed) != 0) {
      pthread_attr_destroy(chosen);
      chosen = nullptr;
    }
  }
  int rc = pthread_create(&handle, chosen, &CThread::runMainFunc, this);
  if (chosen) {
    pthread_attr_destroy(chosen);
    // A set the system no longer allows (the processors changed under
    // us): the thread starts as any other, on the starter's.
    if (rc == EINVAL) {
      LOG_WARN << "Thread " << m_name << " could not be given the process's processors; started without";
      rc = pthread_create(&handle, nullptr, &CThread::runMainFunc, this);
    }
  }
  if (rc == EAGAIN) return eTooManyThreads;
  if (rc != 0) return eFail;
  m_handle = handle;
  m_started = true;
  // Returns once the thread is in the registry: a teardown that begins
  // right after this call waits for the thread instead of missing it and
  // freeing what the thread still uses.
  while (!m_settled.load(std::memory_order_acquire)) {
    const struct timespec pause = {0, 50000};
    nanosleep(&pause, nullptr);
  }
  return eSuccess;
}

EStatus CThread::wait(unsigned int) {
  CGuard<CMutex> guard(m_joinMutex);
  if (!m_started || m_joined) return eSuccess;
  if (pthread_equal(m_handle, pthread_self())) return eSuccess;  // cannot join itself
  pthread_join(m_handle, nullptr);
  m_joined = true;
  return eSuccess;
}

EStatus CThread::shutdown() {
  onBeforeShutdown();
  CGuard<CMutex> guard(m_stateMutex);
  m_shutdownRequest = true;
  return eSuccess;
}

bool CThread::shouldShutdown() {
  Time now = Time::GetCurrentTime();
  if (now > m_nextRefresh) {
    CGuard<CMutex> guard(m_stateMutex);
    m_cachedShutdown = m_shutdownRequest;
    m_nextRefresh = now + TimeDiff(kRefreshMillis, MILLISECONDS);
  }
  return m_cachedShutdown;
}

bool CThread::isRunning() {
  CGuard<CMutex> guard(m_runningMutex);
  return m_running;
}

void CThread::registerAtExit(AtExitFunction function) { m_atExit.push_back(function); }

EStatus CThread::terminate() { return eSuccess; }
EStatus CThread::suspend() { return eSuccess; }
EStatus CThread::resume() { return eSuccess; }
EStatus CThread::setPriority(ThreadPriority) { return eNotImplemented; }
void CThread::yield() { sched_yield(); }

pthread_t CThread::getCurrentThreadId() { return STI_OS::gettid(); }
unsigned int CThread::getCurrentProcessId() { return STI_OS::getpid(); }
int CThread::sleep(unsigned int milliseconds) { return STI_OS::sleep(milliseconds); }
unsigned long CThread::createTSSKey() { return STI_OS::createkey(); }
EStatus CThread::freeTSSKey(unsigned long key) { return STI_OS::freekey(key); }
EStatus CThread::setKeyPtr(unsigned long key, const void* value) {
  return STI_OS::setkey(key, value);
}
EStatus CThread::getKeyPtr(unsigned long key, void** value) { return STI_OS::getkey(key, value); }

void CThread::initMainThreadID() {
  gMainThread.store(pthread_self(), std::memory_order_relaxed);
  gMainThreadKnown.store(true, std::memory_order_release);
}

bool CThread::isMainThread() { return isMainThread(pthread_self()); }

bool CThread::isMainThread(pthread_t thread) {
  return gMainThreadKnown.load(std::memory_order_acquire) &&
         pthread_equal(gMainThread.load(std::memory_order_relaxed), thread);
}

void* CThread::runMainFunc(void* thread) {
  static_cast<CThread*>(thread)->mainWrapper();
  return nullptr;
}

int CThread::mainWrapper() {
  pthread_t self = pthread_self();
  {
    CGuard<CMutex> guard(m_runningMutex);
    m_running = true;
  }
  m_threadId.store(self, std::memory_order_release);
  m_hasThreadId.store(true, std::memory_order_release);
  // Only the OS name is cut; the logical name stays whole.
  pthread_setname_np(self, m_name.substr(0, kMaxOsThreadName).c_str());

  if (!m_external) {
    threadman::CThreadManager::Singleton::Instance()->registerThread(this);
    // Closes the thread's dispatcher, if it gets one, before its other
    // per-thread objects go.
    DispatcherShutdownHelperSingleton::Instance();
  }
  m_settled.store(true, std::memory_order_release);

  const void* id = reinterpret_cast<const void*>(static_cast<uintptr_t>(self));
  LOG_STATEMENT(mylogger::LL_INFO, __FILE__, 273, "mainWrapper")
      << ">>>>>>>>>> Thread " << m_name << " started: " << id;
  onStartup();
  int result = main();
  onShutdown();
  LOG_STATEMENT(mylogger::LL_INFO, __FILE__, 280, "mainWrapper")
      << ">>>>>>>>>> Thread " << m_name << " finished:" << id;

  while (!m_atExit.empty()) {
    AtExitFunction function = m_atExit.front();
    m_atExit.pop_front();
    function();
  }

  // Not running before it leaves the registry: a teardown that sees the
  // registry empty finds every thread of it stopped.
  {
    CGuard<CMutex> guard(m_runningMutex);
    m_running = false;
  }
  if (!m_external) threadman::CThreadManager::Singleton::Instance()->unregisterThread();
  return result;
}

// --- CThreadManager -----------------------------------------------------------------

namespace threadman {

CThread* const CThreadManager::kMainThreadMark =
    reinterpret_cast<CThread*>(~static_cast<uintptr_t>(0));

CThreadManager::CThreadManager() = default;

CThreadManager::~CThreadManager() {
  waitThreads();
  // Records of threads that never ran their teardown (threads not started
  // through CThread, abandoned threads): their objects belong to threads we
  // cannot reach, so only the records go.
  CGuard<CRecursiveMutex> guard(m_mutex);
  for (auto& entry : m_threadRecords) {
    LifetimeTrackerQueue& records = *entry.second;
    while (!records.empty()) {
      LifetimeTracker* record = records.pop();
      record->disarm();
      delete record;
    }
  }
}

void CThreadManager::setShutdownWaitLimit(unsigned int milliseconds) {
  gShutdownWaitLimit.store(milliseconds);
}

unsigned int CThreadManager::getShutdownWaitLimit() { return gShutdownWaitLimit.load(); }

void CThreadManager::registerThread(CThread* thread) {
  CGuard<CRecursiveMutex> guard(m_mutex);
  m_threads.emplace(pthread_self(), thread);  // an existing entry stays
}

void CThreadManager::unregisterThread() {
  pthread_t self = pthread_self();
  deleteThreadSingletons(self);
  CGuard<CRecursiveMutex> guard(m_mutex);
  m_threads.erase(self);
}

void CThreadManager::unregisterThread(CThread* thread) {
  pthread_t id = thread->getThreadID();
  deleteThreadSingletons(id);
  CGuard<CRecursiveMutex> guard(m_mutex);
  m_threads.erase(id);
}

CThread* CThreadManager::getCurrentThread() {
  if (CThread::isMainThread()) return kMainThreadMark;
  CGuard<CRecursiveMutex> guard(m_mutex);
  auto it = m_threads.find(pthread_self());
  return it == m_threads.end() ? nullptr : it->second;
}

void CThreadManager::registerLifetimeTracker(LifetimeTracker* record) {
  CGuard<CRecursiveMutex> guard(m_mutex);
  if (CThread::isMainThread()) {
    SingletonManager::AddTracker(record);
    return;
  }
  std::unique_ptr<LifetimeTrackerQueue>& records = m_threadRecords[pthread_self()];
  if (!records) records = std::make_unique<LifetimeTrackerQueue>();
  records->push(record);
}

void CThreadManager::deleteThreadSingletons(pthread_t thread) {
  // Each record is taken out under the lock and destroyed outside it: a
  // destructor may create singletons, whose creation locks nest outside
  // ours.
  for (;;) {
    LifetimeTracker* record = nullptr;
    {
      CGuard<CRecursiveMutex> guard(m_mutex);
      auto it = m_threadRecords.find(thread);
      if (it == m_threadRecords.end() || it->second->empty()) return;
      record = it->second->pop();
    }
    delete record;
  }
}

void CThreadManager::notifyShutdown() {
  CGuard<CRecursiveMutex> guard(m_mutex);
  for (auto& entry : m_threads) entry.second->shutdown();
}

bool CThreadManager::allThreadsFinished() {
  CGuard<CRecursiveMutex> guard(m_mutex);
  return m_threads.empty();
}

size_t CThreadManager::threadCount() {
  CGuard<CRecursiveMutex> guard(m_mutex);
  return m_threads.size();
}

void CThreadManager::waitThreads() {
  notifyShutdown();
  Time deadline = Time::GetCurrentTime() + TimeDiff(static_cast<int>(getShutdownWaitLimit()),
                                                     MILLISECONDS);
  while (!allThreadsFinished()) {
    try {
      CThread::sleep(1);
    } catch (...) {
    }
    if (Time::GetCurrentTime() > deadline) break;
  }
  terminateThreads();
}

void CThreadManager::terminateThreads() {
  CGuard<CRecursiveMutex> guard(m_mutex);
  size_t count = m_threads.size();
  LOG_STATEMENT(mylogger::LL_DEBUG, __FILE__, 432, "terminateThreads")
      << "Terminating " << count << " threads";
  if (m_threads.empty()) return;
  CThread* first = m_threads.begin()->second;
  for (size_t i = 0; i < count; ++i) first->terminate();
}

}  // namespace threadman

}  // namespace sti
