#pragma once

// Locks of the library. Every real lock is a recursive POSIX mutex: a thread
// may take a lock it already holds, whatever kind the lock object asked for.
// Locks are held through sti::CGuard.

#include <pthread.h>

#include <boost/noncopyable.hpp>

#include "sti/Status.h"

namespace STI_OS {

// One POSIX mutex. Construction and destruction do nothing, so static
// instances are usable at any point of start-up and exit; create() and
// destroy() bound the mutex's life explicitly.
class CriticalSection {
 public:
  constexpr CriticalSection() : m_mutex(PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP) {}
  int create();
  int destroy();
  int grab();
  int release();

 private:
  pthread_mutex_t m_mutex;
};

// The kind of mutex a lock object asks for; every handle is made recursive.
enum MutexType { eMutexPlain = 0, eMutexRecursive = 1 };

struct MutexHandle {
  CriticalSection section;
};

EStatus createMutex(MutexHandle& handle, MutexType type);
EStatus destroyMutex(MutexHandle& handle);
EStatus grabMutex(MutexHandle& handle);
EStatus releaseMutex(MutexHandle& handle);

// The library's global mutex: guards one-time start-up work. Usable from
// static initialisation on; never destroyed.
CriticalSection& globalMutex();

}  // namespace STI_OS

namespace sti {

namespace implementation {

// Common base of the lock objects.
class CLockObject : private boost::noncopyable {
 public:
  virtual ~CLockObject();
  virtual EStatus Grab() = 0;
  virtual EStatus Release() = 0;
};

}  // namespace implementation

// A mutex owned by one object; recursive like every lock of the library.
class CMutex : public implementation::CLockObject {
 public:
  CMutex();
  ~CMutex() override;
  EStatus Grab() override;
  EStatus Release() override;

 private:
  STI_OS::MutexHandle m_handle;
};

// Same behaviour as CMutex; the name documents intended re-entry.
class CRecursiveMutex : public implementation::CLockObject {
 public:
  CRecursiveMutex();
  ~CRecursiveMutex() override;
  EStatus Grab() override;
  EStatus Release() override;

 private:
  STI_OS::MutexHandle m_handle;
};

// For containers only ever touched by one thread.
class CNullMutex : public implementation::CLockObject {
 public:
  EStatus Grab() override { return eSuccess; }
  EStatus Release() override { return eSuccess; }
};

// Holds a lock for the guard's scope.
template <class Lock>
class CGuard : private boost::noncopyable {
 public:
  explicit CGuard(Lock& lock) : m_lock(lock) { m_lock.Grab(); }
  ~CGuard() { m_lock.Release(); }

 private:
  Lock& m_lock;
};

}  // namespace sti
