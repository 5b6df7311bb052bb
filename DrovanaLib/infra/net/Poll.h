#pragma once

// The poll set of the operating-system layer: the descriptors one thread
// waits on, with their interest bits, and the ready scan after a wait. Two
// back-ends implement it, poll(2) (preferred) and select(2); a back-end
// object keeps no state of its own, so one object serves every set of every
// thread. Interest and ready bits: 1 read, 4 write, 8 error.

#include <memory>

#include "sti/Mutex.h"
#include "sti/Singleton.h"
#include "sti/Status.h"

namespace STI_OS {

enum EPollBits : unsigned { ePollRead = 1, ePollWrite = 4, ePollError = 8 };

// One thread's set: the back-end kind (1 poll, 0 select) and its state,
// owned from pollInitMask to pollDoneMask.
struct SPollFds {
  int kind = -1;
  void* state = nullptr;
};

EStatus pollInitMask(SPollFds& set);
EStatus pollDoneMask(SPollFds& set);
EStatus pollGetEventMask(SPollFds& set, int fd, unsigned& mask);
EStatus pollSetEventMask(SPollFds& set, int fd, unsigned mask);
EStatus pollSetEventBit(SPollFds& set, int fd, unsigned bits);
EStatus pollUnsetEventBit(SPollFds& set, int fd, unsigned bits);
EStatus pollRegisterSocket(SPollFds& set, int fd, unsigned mask);
EStatus pollUnregisterSocket(SPollFds& set, int fd);
// One wait: 0 when descriptors are ready, eTimeout when none became ready.
EStatus poll(SPollFds& set, int timeoutMs);
// The next ready descriptor of the last wait; eNoMoreData when all are out.
EStatus pollNextReadySocket(SPollFds& set, int& fd, unsigned& flags);
EStatus pollGetNumSockets(SPollFds& set, int& count);
// Fills at most `count` descriptors; `count` becomes the number written.
EStatus pollGetSockets(SPollFds& set, int* fds, int& count);

namespace internal {

enum EPollKind { eKindSelect = 0, eKindPoll = 1 };

// A poll back-end. Stateless: all state lives in the sets.
class _Poll {
 public:
  virtual ~_Poll() = default;
  virtual EStatus initMask(SPollFds& set) = 0;
  virtual EStatus doneMask(SPollFds& set) = 0;
  virtual EStatus getEventMask(SPollFds& set, int fd, unsigned& mask) = 0;
  virtual EStatus setEventMask(SPollFds& set, int fd, unsigned mask) = 0;
  virtual EStatus setEventBit(SPollFds& set, int fd, unsigned bits) = 0;
  virtual EStatus unsetEventBit(SPollFds& set, int fd, unsigned bits) = 0;
  virtual EStatus registerSocket(SPollFds& set, int fd, unsigned mask) = 0;
  virtual EStatus unregisterSocket(SPollFds& set, int fd) = 0;
  virtual EStatus poll(SPollFds& set, int timeoutMs) = 0;
  virtual EStatus nextReadySocket(SPollFds& set, int& fd, unsigned& flags) = 0;
  virtual EStatus getNumSockets(SPollFds& set, int& count) = 0;
  virtual EStatus getSockets(SPollFds& set, int* fds, int& count) = 0;
  virtual int kind() const = 0;
};

class _PollPoll : public _Poll {
 public:
  EStatus initMask(SPollFds& set) override;
  EStatus doneMask(SPollFds& set) override;
  EStatus getEventMask(SPollFds& set, int fd, unsigned& mask) override;
  EStatus setEventMask(SPollFds& set, int fd, unsigned mask) override;
  EStatus setEventBit(SPollFds& set, int fd, unsigned bits) override;
  EStatus unsetEventBit(SPollFds& set, int fd, unsigned bits) override;
  EStatus registerSocket(SPollFds& set, int fd, unsigned mask) override;
  EStatus unregisterSocket(SPollFds& set, int fd) override;
  EStatus poll(SPollFds& set, int timeoutMs) override;
  EStatus nextReadySocket(SPollFds& set, int& fd, unsigned& flags) override;
  EStatus getNumSockets(SPollFds& set, int& count) override;
  EStatus getSockets(SPollFds& set, int* fds, int& count) override;
  int kind() const override { return eKindPoll; }
};

// Serves descriptors below 1024 only; a higher one is refused with
// eInvalidParam at registration.
class _PollSelect : public _Poll {
 public:
  EStatus initMask(SPollFds& set) override;
  EStatus doneMask(SPollFds& set) override;
  EStatus getEventMask(SPollFds& set, int fd, unsigned& mask) override;
  EStatus setEventMask(SPollFds& set, int fd, unsigned mask) override;
  EStatus setEventBit(SPollFds& set, int fd, unsigned bits) override;
  EStatus unsetEventBit(SPollFds& set, int fd, unsigned bits) override;
  EStatus registerSocket(SPollFds& set, int fd, unsigned mask) override;
  EStatus unregisterSocket(SPollFds& set, int fd) override;
  EStatus poll(SPollFds& set, int timeoutMs) override;
  EStatus nextReadySocket(SPollFds& set, int& fd, unsigned& flags) override;
  EStatus getNumSockets(SPollFds& set, int& count) override;
  EStatus getSockets(SPollFds& set, int* fds, int& count) override;
  int kind() const override { return eKindSelect; }
};

// A new poll(2) back-end; the select(2) one only when that cannot be made.
_Poll* CreatePoller();

// Holder of the process-wide back-end that new poll sets use. A singleton
// of longevity 1900.
class _RealPoller {
 public:
  _RealPoller();
  ~_RealPoller();
  _RealPoller(const _RealPoller&) = delete;
  _RealPoller& operator=(const _RealPoller&) = delete;

  _Poll* backend() const { return m_backend.get(); }
  // Makes sets initialised from now on use the given kind. For tests that
  // run one table of behaviours against both back-ends.
  void useKind(EPollKind kind);

 private:
  std::unique_ptr<_Poll> m_backend;
};

typedef sti::CSingleton<_RealPoller, sti::CMutex, 1900u> RealPollerSingleton;

}  // namespace internal
}  // namespace STI_OS
