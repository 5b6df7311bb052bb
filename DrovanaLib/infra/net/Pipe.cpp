/*
 * Creates connected socket pairs within the process and passes reads, writes and closing of each
 * end to the operating system layer. Read and Write return the layer's status and put the bytes
 * moved in count.
 */
#include "net/Pipe.h"

#include <memory>
#include <new>

#include "sti/OS.h"

namespace sti {

EStatus CPipe::CreatePair(CPipe** first, CPipe** second) {
  if (first) *first = nullptr;
  if (second) *second = nullptr;
  if (!first || !second) return eInvalidParam;
  int fds[2] = {-1, -1};
  EStatus st = STI_OS::socketpair(fds);
  if (st != eSuccess) return st;
  std::unique_ptr<CPipe> a(new (std::nothrow) CPipe(fds[0]));
  std::unique_ptr<CPipe> b(new (std::nothrow) CPipe(fds[1]));
  if (!a || !b) {
    // Works on the raw descriptors, because the CPipe destructor does not close them.
    STI_OS::closeSocket(fds[0]);
    STI_OS::closeSocket(fds[1]);
    return eNoMemory;
  }
  *first = a.release();
  *second = b.release();
  return eSuccess;
}

bool CPipe::SetNonblocking() {
  if (STI_OS::setSockOptNonblocking(m_fd, true) != eSuccess) return false;
  m_nonBlocking = true;
  return true;
}

void CPipe::Close() {
  if (m_fd != -1) STI_OS::closeSocket(m_fd);
  // Marks the end as detached, which makes a second Close do nothing.
  m_fd = -1;
}

EStatus CPipe::Read(unsigned long max, unsigned char* buffer, unsigned long& count) {
  count = 0;
  if (max == 0) return eSuccess;
  return STI_OS::read(m_fd, buffer, max, count);
}

EStatus CPipe::Write(unsigned long length, const unsigned char* data, unsigned long& count) {
  count = 0;
  if (length == 0) return eSuccess;
  return STI_OS::write(m_fd, data, length, count);
}

}  // namespace sti
