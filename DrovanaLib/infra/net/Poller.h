#pragma once

#include <vector>

#include "net/Poll.h"
#include "net/PollableObject.h"
#include "sti/Status.h"

namespace sti {

class IPollerVisitor {
 public:
  virtual ~IPollerVisitor() = default;
  virtual void Visit(int fd, const IPollableObject* object) = 0;
};

// One dispatcher's poll set plus the table from descriptor to pollable
// object, so that a ready descriptor leads back to its object. Does not own
// the objects. Owned and used by the dispatcher's thread.
class CPoller {
 public:
  CPoller() = default;
  CPoller(const CPoller&) = delete;
  CPoller& operator=(const CPoller&) = delete;
  ~CPoller();

  EStatus Init();
  EStatus Done();

  // Makes the descriptor non-blocking and adds it; eDuplicate when it is
  // already in the table.
  EStatus RegisterSocket(IPollableObject* object, unsigned mask);
  // eInvalidParam when the descriptor is not in the table.
  EStatus UnregisterSocket(const IPollableObject* object);
  EStatus GetEventMask(const IPollableObject* object, unsigned& mask);
  EStatus SetEventMask(const IPollableObject* object, unsigned mask);
  EStatus SetReadMask(const IPollableObject* object);
  EStatus UnsetReadMask(const IPollableObject* object);
  EStatus SetWriteMask(const IPollableObject* object);
  EStatus UnsetWriteMask(const IPollableObject* object);

  // 0 when descriptors are ready, eTimeout when none became ready.
  EStatus Wait(int timeoutMs);
  // eNoMoreData when the last wait's ready descriptors are all handed out.
  EStatus GetNextReadySocket(IPollableObject*& object, unsigned& flags);
  void Visit(IPollerVisitor* visitor);

  bool Contains(const IPollableObject* object) const;
  int Kind() const { return m_set.kind; }

 private:
  bool inTable(int fd) const;
  EStatus changeBits(const IPollableObject* object, unsigned bits, bool on);

  STI_OS::SPollFds m_set;
  std::vector<IPollableObject*> m_objects;
  bool m_initialised = false;
};

}  // namespace sti
