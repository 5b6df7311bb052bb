/*
 * Ties a set of watched descriptors to the objects behind them, so that a thread waits on
 * descriptors and gets objects back. Init has to succeed before registering, waiting or scanning;
 * registration enters an object in both the operating-system set and a table indexed by
 * descriptor. After Wait, GetNextReadySocket is called until it stops returning eSuccess, each
 * call turning a ready descriptor into its object through that table. The table holds bare
 * pointers, so an object must be unregistered before it is destroyed.
 */
#include "net/Poller.h"

#include "sti/OS.h"

namespace sti {

CPoller::~CPoller() { Done(); }

EStatus CPoller::Init() {
  if (m_initialised) return eSuccess;
  EStatus st = STI_OS::pollInitMask(m_set);
  if (st == eSuccess) m_initialised = true;
  return st;
}

EStatus CPoller::Done() {
  if (!m_initialised) return eSuccess;
  // Cleared before the release, so a second call, such as the one from the destructor, returns at
  // once instead of releasing the set twice.
  m_initialised = false;
  m_objects.clear();
  return STI_OS::pollDoneMask(m_set);
}

bool CPoller::inTable(int fd) const {
  return fd >= 0 && static_cast<size_t>(fd) < m_objects.size() && m_objects[static_cast<size_t>(fd)] != nullptr;
}

bool CPoller::Contains(const IPollableObject* object) const {
  if (!object) return false;
  int fd = object->GetHandle();
  // The pointer is compared too because descriptor numbers are reused: another object registered
  // under the same number does not count.
  return inTable(fd) && m_objects[static_cast<size_t>(fd)] == object;
}

EStatus CPoller::RegisterSocket(IPollableObject* object, unsigned mask) {
  if (!m_initialised) return eInternalError;
  if (!object) return eInternalError;
  int fd = object->GetHandle();
  if (fd < 0) return eInvalidSocket;
  // Grows past the descriptor to spare later resizes: descriptor 10 on an empty table gives 21
  // slots, 0 to 20, all null.
  if (static_cast<size_t>(fd) >= m_objects.size()) m_objects.resize(static_cast<size_t>(fd) * 2 + 1, nullptr);
  if (m_objects[static_cast<size_t>(fd)]) return eDuplicate;
  EStatus st = STI_OS::setSockOptNonblocking(fd, true);
  if (st != eSuccess) return st;
  st = STI_OS::pollRegisterSocket(m_set, fd, mask);
  if (st != eSuccess) return st;
  // Stored last, so a failed registration leaves the slot empty and a retry is not refused as
  // eDuplicate.
  m_objects[static_cast<size_t>(fd)] = object;
  return eSuccess;
}

EStatus CPoller::UnregisterSocket(const IPollableObject* object) {
  if (!object) return eInvalidParam;
  // The lookup goes by the current handle, so the object must still report the descriptor it was
  // registered with.
  int fd = object->GetHandle();
  if (!inTable(fd)) return eInvalidParam;
  EStatus st = STI_OS::pollUnregisterSocket(m_set, fd);
  if (st == eSuccess) m_objects[static_cast<size_t>(fd)] = nullptr;
  return st;
}

EStatus CPoller::GetEventMask(const IPollableObject* object, unsigned& mask) {
  mask = 0;
  if (!object || !inTable(object->GetHandle())) return eInvalidParam;
  return STI_OS::pollGetEventMask(m_set, object->GetHandle(), mask);
}

EStatus CPoller::SetEventMask(const IPollableObject* object, unsigned mask) {
  if (!object || !inTable(object->GetHandle())) return eInvalidParam;
  return STI_OS::pollSetEventMask(m_set, object->GetHandle(), mask);
}

EStatus CPoller::changeBits(const IPollableObject* object, unsigned bits, bool on) {
  if (!object || !inTable(object->GetHandle())) return eInvalidParam;
  return on ? STI_OS::pollSetEventBit(m_set, object->GetHandle(), bits)
            : STI_OS::pollUnsetEventBit(m_set, object->GetHandle(), bits);
}

EStatus CPoller::SetReadMask(const IPollableObject* object) { return changeBits(object, STI_OS::ePollRead, true); }
EStatus CPoller::UnsetReadMask(const IPollableObject* object) { return changeBits(object, STI_OS::ePollRead, false); }
EStatus CPoller::SetWriteMask(const IPollableObject* object) { return changeBits(object, STI_OS::ePollWrite, true); }
EStatus CPoller::UnsetWriteMask(const IPollableObject* object) { return changeBits(object, STI_OS::ePollWrite, false); }

EStatus CPoller::Wait(int timeoutMs) {
  if (!m_initialised) return eInternalError;
  return STI_OS::poll(m_set, timeoutMs);
}

EStatus CPoller::GetNextReadySocket(IPollableObject*& object, unsigned& flags) {
  object = nullptr;
  flags = 0;
  if (!m_initialised) return eNoMoreData;
  for (;;) {
    int fd = -1;
    EStatus st = STI_OS::pollNextReadySocket(m_set, fd, flags);
    if (st != eSuccess) return st;
    if (inTable(fd)) {
      object = m_objects[static_cast<size_t>(fd)];
      return eSuccess;
    }
    // A descriptor unregistered since the wait: skip it.
  }
}

void CPoller::Visit(IPollerVisitor* visitor) {
  if (!m_initialised || !visitor) return;
  int count = 0;
  std::vector<int> fds;
  if (STI_OS::pollGetNumSockets(m_set, count) == eSuccess) {
    fds.resize(static_cast<size_t>(count));
    if (count > 0 && STI_OS::pollGetSockets(m_set, fds.data(), count) != eSuccess) return;
  } else {
    // A back-end that cannot list its descriptors (select): the object
    // table knows them too, and the dispatcher's Close must see them all.
    for (size_t fd = 0; fd < m_objects.size(); ++fd)
      if (m_objects[fd]) fds.push_back(static_cast<int>(fd));
    count = static_cast<int>(fds.size());
  }
  // The descriptors were copied out beforehand and each is looked up again here, so objects that a
  // visitor unregisters during the walk are skipped if not yet reached.
  for (int i = 0; i < count; ++i) {
    int fd = fds[static_cast<size_t>(i)];
    if (inTable(fd)) visitor->Visit(fd, m_objects[static_cast<size_t>(fd)]);
  }
}

}  // namespace sti
