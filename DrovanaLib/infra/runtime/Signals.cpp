#include "sti/Signals.h"

#include <signal.h>

namespace STI_OS {
namespace internal {

_CSignals::_CSignals() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace internal
}  // namespace STI_OS
