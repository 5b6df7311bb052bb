/*
 * Wraps pthread mutexes in handle functions and in the lock classes built on them. The mutexes
 * made here are recursive: a thread may lock one it already holds, and must release it as often as
 * it locked it.
 */
#include "sti/Mutex.h"

namespace STI_OS {

int CriticalSection::create() {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  int rc = pthread_mutex_init(&m_mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  return rc;
}

// POSIX leaves destroying a locked mutex undefined, so it has to be released first.
int CriticalSection::destroy() { return pthread_mutex_destroy(&m_mutex); }

int CriticalSection::grab() { return pthread_mutex_lock(&m_mutex); }

int CriticalSection::release() { return pthread_mutex_unlock(&m_mutex); }

// The type is not used, so CMutex and CRecursiveMutex behave alike. Like the other handle
// functions, this returns eSuccess whatever pthread reports.
EStatus createMutex(MutexHandle& handle, MutexType) {
  handle.section.create();
  return eSuccess;
}

EStatus destroyMutex(MutexHandle& handle) {
  handle.section.destroy();
  return eSuccess;
}

EStatus grabMutex(MutexHandle& handle) {
  handle.section.grab();
  return eSuccess;
}

EStatus releaseMutex(MutexHandle& handle) {
  handle.section.release();
  return eSuccess;
}

CriticalSection& globalMutex() {
  // Statically initialised as a recursive mutex: valid before any
  // constructor of the library has run.
  static CriticalSection global;
  return global;
}

}  // namespace STI_OS

namespace sti {

implementation::CLockObject::~CLockObject() = default;

CMutex::CMutex() { STI_OS::createMutex(m_handle, STI_OS::eMutexPlain); }
CMutex::~CMutex() { STI_OS::destroyMutex(m_handle); }
EStatus CMutex::Grab() { return STI_OS::grabMutex(m_handle); }
EStatus CMutex::Release() { return STI_OS::releaseMutex(m_handle); }

CRecursiveMutex::CRecursiveMutex() { STI_OS::createMutex(m_handle, STI_OS::eMutexRecursive); }
CRecursiveMutex::~CRecursiveMutex() { STI_OS::destroyMutex(m_handle); }
EStatus CRecursiveMutex::Grab() { return STI_OS::grabMutex(m_handle); }
EStatus CRecursiveMutex::Release() { return STI_OS::releaseMutex(m_handle); }

}  // namespace sti
