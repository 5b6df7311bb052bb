/*
 * Logs failed assertions as fatal and keeps a record of which thread holds an object, how often
 * and in which mode. Grab and Release update that record under m_lock, which they hold only for
 * the call itself.
 */
#include "sti/Diagnostics.h"

#include "sti/Logger.h"

void LOG_ASSERT(const char* expression, const char* file, int line, const char* function) {
  LOG_STATEMENT(::mylogger::LL_FATAL, file, line, function)
      << "Assertion failed: " << (expression != nullptr ? expression : "") << ". Aborting";
}

void RETURN_STATUS_LOG(EStatus, const char*, int, const char*) {}

void myunexpectedfunc() {}

namespace sti {

CThreadsafe::CThreadsafe() : m_holdCount(0), m_mode(eFree), m_holder(), m_held(false) {}

CThreadsafe::~CThreadsafe() = default;

void CThreadsafe::Grab(bool exclusive) {
  CGuard<CRecursiveMutex> guard(m_lock);
  m_holder = ::pthread_self();
  m_held = true;
  m_mode = exclusive ? eHeldExclusive : eHeldShared;
  ++m_holdCount;
}

void CThreadsafe::Release() {
  CGuard<CRecursiveMutex> guard(m_lock);
  // Nested grabs count up, so only the release that takes 1 to 0 frees the record.
  if (m_holdCount-- == 1) {
    m_mode = eFree;
    m_held = false;
  }
}

int CThreadsafe::GetHoldCount() const {
  CGuard<CRecursiveMutex> guard(m_lock);
  return m_holdCount;
}

int CThreadsafe::GetMode() const {
  CGuard<CRecursiveMutex> guard(m_lock);
  return m_mode;
}

bool CThreadsafe::IsHeldBy(pthread_t thread) const {
  CGuard<CRecursiveMutex> guard(m_lock);
  // m_holder keeps its old value after the last release, so m_held must be checked too.
  return m_held && ::pthread_equal(m_holder, thread) != 0;
}

}  // namespace sti
