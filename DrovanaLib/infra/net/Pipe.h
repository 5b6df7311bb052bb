#pragma once

#include "net/PollableObject.h"
#include "sti/Status.h"

namespace sti {

// One end of an in-process pipe, made in pairs by CreatePair. Threads hand
// each other work by writing into one end while the other end is served by
// the target thread's dispatcher. Destroying the object does not close the
// descriptor; only Close does (the encapsulators work on copies of it).
class CPipe : public IRWPollableObject {
 public:
  CPipe() = default;
  explicit CPipe(int fd) : m_fd(fd) {}

  // A connected pair that only this process can reach. On failure both
  // out-parameters are null.
  static EStatus CreatePair(CPipe** first, CPipe** second);

  int GetHandle() const override { return m_fd; }
  bool IsAttached() const override { return m_fd != -1; }
  bool SetNonblocking() override;
  bool IsNonBlocking() const override { return m_nonBlocking; }
  void Close() override;
  void Verify() const override {}
  EStatus GetStatus() const override { return eSuccess; }

  EStatus Read(unsigned long max, unsigned char* buffer, unsigned long& count) override;
  EStatus Write(unsigned long length, const unsigned char* data, unsigned long& count) override;
  virtual void SetHandle(int fd) { m_fd = fd; }

 private:
  int m_fd = -1;
  bool m_nonBlocking = false;
};

}  // namespace sti
