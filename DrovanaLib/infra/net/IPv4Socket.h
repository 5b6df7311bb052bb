#pragma once

#include "net/PollableObject.h"
#include "sti/Address.h"
#include "sti/Status.h"

namespace sti {

// An IPv4 socket descriptor as a pollable object: owns its descriptor from
// AttachHandle, Connect or Listen until Close or DetachHandle, and closes a
// descriptor it still holds when destroyed. Belongs to the thread whose
// loop serves it (or its creator before registration).
class CIPv4Socket : public IRWPollableObject {
 public:
  CIPv4Socket() = default;
  explicit CIPv4Socket(int fd) { CIPv4Socket::AttachHandle(fd); }
  ~CIPv4Socket() override;

  int GetHandle() const override { return m_fd; }
  bool IsAttached() const override { return m_fd != -1; }
  bool SetNonblocking() override;
  bool IsNonBlocking() const override { return m_nonBlocking; }
  void Close() override;
  void Verify() const override {}
  // The descriptor's pending error (0 also shows a finished connect).
  EStatus GetStatus() const override;

  // Takes over the descriptor; its mode and the connect state stay.
  virtual EStatus AttachHandle(int fd);
  // Forgets the descriptor without closing it.
  virtual void DetachHandle();

  // Attaches the other's descriptor too (the caller detaches one of the
  // two) and copies its mode and connect state.
  EStatus AttachHandle(const CIPv4Socket& other);
  // The socket's own address; `address` is unchanged on failure.
  EStatus getSockAddr(CFullIPAddress& address) const;

 protected:
  void setDescriptor(int fd) { m_fd = fd; }
  void setNonBlockingFlag(bool on) { m_nonBlocking = on; }

 private:
  int m_fd = -1;
  bool m_nonBlocking = false;
};

}  // namespace sti
