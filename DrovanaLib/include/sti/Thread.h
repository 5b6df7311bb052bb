#pragma once

// Threads of the library. Every library thread is a sti::CThread subclass:
// start() runs main() on a new thread between registration with the thread
// manager and the destruction of the thread's per-thread singletons;
// shutdown() only raises a request that the thread's loop polls through
// shouldShutdown(). A subclass whose main() uses members of its own must
// stop and join the thread in its own destructor (the base destructor runs
// after those members are gone).

#include <pthread.h>

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include "sti/Mutex.h"
#include "sti/Singleton.h"
#include "sti/Time.h"

namespace sti {

// One library thread. The object is owned by whoever created it (usually a
// singleton) and may be stopped and joined from any thread; main(),
// onStartup() and onShutdown() run on the new thread.
class CThread {
 public:
  enum ThreadPriority { eLowPriority = 0, eNormalPriority = 1, eHighPriority = 2 };
  typedef void* (*AtExitFunction)();

  CThread(const char* name, bool external = false);
  virtual ~CThread();
  CThread(const CThread&) = delete;
  CThread& operator=(const CThread&) = delete;

  virtual int main() = 0;
  virtual EStatus onStartup();
  virtual EStatus onBeforeShutdown();
  virtual EStatus onShutdown();
  // Blocks until the thread has ended and joins it; the time-out is
  // accepted and not used. Returns at once for a thread never started or
  // already joined.
  virtual EStatus wait(unsigned int timeout);

  // eTooManyThreads when the system refuses with EAGAIN, eFail otherwise
  // (also for a second start of the same object). On success, returns once
  // the new thread has registered and made its per-thread objects.
  EStatus start();
  // Raises the stop request; does not wait.
  EStatus shutdown();
  // The polled stop test of the thread's own loop: refreshes the cached
  // request at most every 100 ms.
  bool shouldShutdown();
  bool isRunning();

  pthread_t getThreadID() const { return m_threadId.load(std::memory_order_acquire); }
  const std::string& getName() const { return m_name; }
  bool isExternal() const { return m_external; }

  // Runs after main() has returned, oldest first (call before start() or
  // from the thread itself).
  void registerAtExit(AtExitFunction function);

  EStatus terminate();
  EStatus suspend();
  EStatus resume();
  EStatus setPriority(ThreadPriority priority);
  static void yield();

  static pthread_t getCurrentThreadId();
  static unsigned int getCurrentProcessId();
  static int sleep(unsigned int milliseconds);
  static unsigned long createTSSKey();
  static EStatus freeTSSKey(unsigned long key);
  static EStatus setKeyPtr(unsigned long key, const void* value);
  static EStatus getKeyPtr(unsigned long key, void** value);

  static void initMainThreadID();
  static bool isMainThread();
  static bool isMainThread(pthread_t thread);

  // Entry of the platform thread.
  static void* runMainFunc(void* thread);

 protected:
  int mainWrapper();

 private:
  CMutex m_joinMutex;  // guards m_handle, m_started, m_joined
  pthread_t m_handle{};
  bool m_started = false;
  bool m_joined = false;
  std::deque<AtExitFunction> m_atExit;
  bool m_cachedShutdown = false;  // owned by the thread itself
  bool m_shutdownRequest = false;  // under m_stateMutex
  Time m_nextRefresh;              // owned by the thread itself
  CMutex m_stateMutex;
  CMutex m_runningMutex;
  bool m_running = false;  // under m_runningMutex
  std::atomic<pthread_t> m_threadId{};
  std::atomic<bool> m_hasThreadId{false};
  std::atomic<bool> m_settled{false};  // registered and set up; start() waits for it
  std::string m_name;
  bool m_external;
};

namespace threadman {

// Registry of the running library threads and their per-thread teardown
// lists. A singleton of longevity 0: destroying it first at teardown asks
// every thread to stop and waits for them (a bounded time). Its maps are
// used under its own mutex from any thread.
class CThreadManager {
 public:
  typedef CSingleton<CThreadManager, CMutex, 0u> Singleton;

  // Stands for the main thread in getCurrentThread(); not an object.
  static CThread* const kMainThreadMark;

  CThreadManager();
  ~CThreadManager();
  CThreadManager(const CThreadManager&) = delete;
  CThreadManager& operator=(const CThreadManager&) = delete;

  void registerThread(CThread* thread);
  // Destroys the calling thread's per-thread singletons, then forgets it.
  void unregisterThread();
  void unregisterThread(CThread* thread);
  // kMainThreadMark on the main thread; else the calling thread's object,
  // or null when it is not registered.
  CThread* getCurrentThread();
  void registerLifetimeTracker(LifetimeTracker* record);
  void deleteThreadSingletons(pthread_t thread);
  void notifyShutdown();
  bool allThreadsFinished();
  void waitThreads();
  void terminateThreads();
  size_t threadCount();

  // How long the teardown waits for running threads before it abandons
  // them (60 s unless changed; tests shorten it).
  static void setShutdownWaitLimit(unsigned int milliseconds);
  static unsigned int getShutdownWaitLimit();

 private:
  void destroyRecords(pthread_t thread);

  std::map<pthread_t, CThread*> m_threads;
  std::map<pthread_t, std::unique_ptr<LifetimeTrackerQueue>> m_threadRecords;
  CRecursiveMutex m_mutex;
};

}  // namespace threadman

}  // namespace sti
