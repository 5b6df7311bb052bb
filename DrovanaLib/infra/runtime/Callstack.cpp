/*
 * Records the calling thread's return addresses and turns them into text only when a frame is
 * asked for. Recording has to be switched on by Init, or RecordCallStack returns eFail and keeps
 * the earlier frames. One global mutex guards the switch, the recording and the cached texts.
 */
#include "sti/Callstack.h"

#include <execinfo.h>

#include <cstdlib>

#include "sti/Mutex.h"

namespace STI_OS {
namespace GCC {

namespace {
constexpr int kMaxFrames = 20;
}

bool InitStackTrace() { return true; }

// Entry 0 is this function itself, hence skip + 1. RecordCallStack passes 1 to drop its own frame
// too, so the list starts at its caller. Both are kept from being inlined, as that would shift the
// count.
__attribute__((noinline)) void GetStackTrace(std::vector<void*>& frames, int skip) {
  void* captured[kMaxFrames];
  const int count = ::backtrace(captured, kMaxFrames);
  frames.clear();
  if (skip < 0) skip = 0;
  for (int i = skip + 1; i < count; ++i) frames.push_back(captured[i]);
}

char** GetFrames(const std::vector<void*>& frames) {
  if (frames.size() > static_cast<size_t>(kMaxFrames) || frames.empty()) return nullptr;
  return ::backtrace_symbols(frames.data(), static_cast<int>(frames.size()));
}

}  // namespace GCC
}  // namespace STI_OS

namespace sti {

namespace {

bool gRecording = false;

class CGlobalGuard {
 public:
  CGlobalGuard() : m_mutex(STI_OS::globalMutex()) { m_mutex.grab(); }
  ~CGlobalGuard() { m_mutex.release(); }
  CGlobalGuard(const CGlobalGuard&) = delete;
  CGlobalGuard& operator=(const CGlobalGuard&) = delete;

 private:
  STI_OS::CriticalSection& m_mutex;
};

}  // namespace

EStatus CCallstack::Init() {
  CGlobalGuard guard;
  gRecording = true;
  return eSuccess;
}

void CCallstack::Disable() {
  CGlobalGuard guard;
  gRecording = false;
}

CCallstack::CCallstack() = default;

__attribute__((noinline)) EStatus CCallstack::RecordCallStack() {
  CGlobalGuard guard;
  if (!gRecording) return eFail;
  m_frames.clear();
  // The cached texts belong to the old frames.
  m_symbols.reset();
  STI_OS::GCC::GetStackTrace(m_frames, 1);
  return eSuccess;
}

std::string CCallstack::GetFrame(unsigned int index) const {
  CGlobalGuard guard;
  if (index >= m_frames.size()) return "(unavailable)";
  if (!m_symbols) {
    char** texts = STI_OS::GCC::GetFrames(m_frames);
    if (texts == nullptr) return "(unavailable)";
    // backtrace_symbols returns pointers and texts in one malloc block, so a single free releases
    // them all.
    m_symbols.reset(texts, [](char** block) { std::free(block); });
  }
  const char* text = m_symbols.get()[index];
  return text != nullptr ? text : "(unavailable)";
}

// The sign is the reverse of strcmp's: 1 means this stack sorts before the other, comparing
// address by address.
int CCallstack::compare(const CCallstack& other) const {
  if (m_frames < other.m_frames) return 1;
  if (other.m_frames < m_frames) return -1;
  return 0;
}

}  // namespace sti
