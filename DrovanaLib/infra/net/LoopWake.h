#pragma once

#include <memory>

#include "net/Pipe.h"
#include "sti/Status.h"

namespace sti {

// Ends the wait of a thread's dispatcher loop from another thread, for a
// loop that sleeps until its next work and must still see at once what
// reaches it outside its sockets (a stop request). The pipe pair is made
// with the object, so Wake may be called from any thread for as long as it
// lives, also before the loop serves the reading end or after it stopped.
class CLoopWake {
 public:
  CLoopWake();
  ~CLoopWake();
  CLoopWake(const CLoopWake&) = delete;
  CLoopWake& operator=(const CLoopWake&) = delete;

  // On the loop's thread: serves the reading end on that thread's
  // dispatcher, which then owns it. A wake that came before is seen at the
  // next pass.
  EStatus Attach();
  // Any thread; never blocks. Wakes the loop's current or next wait.
  void Wake();

 private:
  class CReader;

  std::unique_ptr<CPipe> m_writeEnd;
  std::unique_ptr<CPipe> m_readEnd;  // until Attach hands it over
};

}  // namespace sti
