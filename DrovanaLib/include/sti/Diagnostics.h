#pragma once

#include <pthread.h>

#include "sti/Mutex.h"
#include "sti/Status.h"

// Logs "Assertion failed: <expression>. Aborting" at FATAL with the given
// source position and returns; it does not end the process.
void LOG_ASSERT(const char* expression, const char* file, int line, const char* function);
// Hook points kept for callers that report statuses; they do nothing.
void RETURN_STATUS_LOG(EStatus status, const char* file, int line, const char* function);
void myunexpectedfunc();

namespace STI_OS {

// A second wrapper of one recursive POSIX mutex, with the life cycle of
// CriticalSection: construction and destruction do nothing.
class Mutex {
 public:
  Mutex() : m_section() {}
  int create() { return m_section.create(); }
  int destroy() { return m_section.destroy(); }
  int grab() { return m_section.grab(); }
  int release() { return m_section.release(); }

 private:
  CriticalSection m_section;
};

}  // namespace STI_OS

namespace sti {

// Records which thread holds an object and how; it excludes nobody. Its
// own lock makes the record safe to update from any thread.
class CThreadsafe {
 public:
  enum Mode { eFree = 0, eHeldExclusive = 1, eHeldShared = 2 };

  CThreadsafe();
  virtual ~CThreadsafe();

  void Grab(bool exclusive);
  void Release();

  int GetHoldCount() const;
  int GetMode() const;
  bool IsHeldBy(pthread_t thread) const;

 private:
  mutable CRecursiveMutex m_lock;
  int m_holdCount;
  int m_mode;
  pthread_t m_holder;
  bool m_held;
};

}  // namespace sti
