#pragma once

// The signal guard: a process-wide singleton (longevity 2000, the last to
// go) whose creation makes the process ignore SIGPIPE, so that writing to a
// socket whose peer has gone reports an error instead of ending the process.

#include "sti/Mutex.h"
#include "sti/Singleton.h"

namespace STI_OS {
namespace internal {

class _CSignals {
 public:
  _CSignals();
};

typedef sti::CSingleton<_CSignals, sti::CMutex, 2000u> CSignalsSingleton;

}  // namespace internal
}  // namespace STI_OS
