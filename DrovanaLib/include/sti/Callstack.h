#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sti/Status.h"

namespace STI_OS {
namespace GCC {

// Nothing to prepare; true.
bool InitStackTrace();
// Captures up to 20 return addresses of the calling thread and keeps those
// from position skip + 1 on (position 0 is this function).
void GetStackTrace(std::vector<void*>& frames, int skip);
// One symbol text per address as the platform renders them, in one block
// to be released with free(); null for more than 20 addresses.
char** GetFrames(const std::vector<void*>& frames);

}  // namespace GCC
}  // namespace STI_OS

namespace sti {

// Records the call stack at a point of interest, for diagnostics. Recording
// is off until Init() (called by the library's start-up). Recording and
// resolving take the global mutex, so recorders work from any thread; one
// recorder object is used by one thread at a time.
class CCallstack {
 public:
  static EStatus Init();
  // Stops recording again (tests; processes that do not want the cost).
  static void Disable();

  CCallstack();

  // eFail, recording nothing, while recording is off.
  EStatus RecordCallStack();
  unsigned int size() const { return static_cast<unsigned int>(m_frames.size()); }
  // The symbol text of a frame, or "(unavailable)".
  std::string GetFrame(unsigned int index) const;
  // 1 when this list is the smaller, -1 when the greater, 0 when equal.
  int compare(const CCallstack& other) const;

  bool operator==(const CCallstack& other) const { return m_frames == other.m_frames; }
  bool operator!=(const CCallstack& other) const { return m_frames != other.m_frames; }
  bool operator<(const CCallstack& other) const { return m_frames < other.m_frames; }
  bool operator>(const CCallstack& other) const { return m_frames > other.m_frames; }
  bool operator<=(const CCallstack& other) const { return m_frames <= other.m_frames; }
  bool operator>=(const CCallstack& other) const { return m_frames >= other.m_frames; }

 private:
  std::vector<void*> m_frames;
  // Resolved on first use and shared by copies; freed with the last one.
  mutable std::shared_ptr<char*> m_symbols;
};

}  // namespace sti
