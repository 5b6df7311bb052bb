/*
 * Waits for events on sets of descriptors through one of two back-ends, poll(2) or select(2).
 * pollInitMask asks the current back-end to allocate a set's state and record its kind; the other
 * functions pick the back-end by that kind, so a set stays with the kind that made it. A round is
 * one poll call followed by nextReadySocket until eNoMoreData, with a cursor in the set that lets
 * sockets be registered or removed between the steps. The state has no lock, so calls on one set
 * must not overlap.
 */
#include "net/Poll.h"

#include <poll.h>
#include <sys/resource.h>
#include <sys/select.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "sti/OS.h"

namespace STI_OS {
namespace internal {

namespace {

// --- poll(2) back-end state --------------------------------------------------

struct PollState {
  // The first count entries are in use and packed without gaps; index leads from a descriptor to
  // its entry and has to be updated whenever an entry moves.
  struct pollfd* entries = nullptr;
  int count = 0;
  int capacity = 0;
  int readyCount = 0;
  int cursor = -1;        // entry of the last scan step; the scan runs downwards
  int* index = nullptr;   // descriptor -> entry position, or -1
  int indexLimit = 0;     // one more than the highest registered descriptor
  int indexSize = 0;
};

// The soft limit of open files sizes the tables; they grow on demand, so
// a very high limit is not reserved up front.
const int kUnlimitedFiles = 2048;
// Caps only the first allocation: a soft limit of 1048576 starts with 65536 places, and
// registerSocket enlarges the tables when needed.
const int kLargestFirstTable = 65536;

// Null for a set of the other kind or one already released, which the callers turn into
// eInternalError.
PollState* pollState(SPollFds& set) {
  return set.kind == eKindPoll ? static_cast<PollState*>(set.state) : nullptr;
}

int positionOf(const PollState* s, int fd) {
  if (fd < 0 || fd >= s->indexLimit) return -1;
  return s->index[fd];
}

// Other bits such as ePollError are dropped; poll(2) reports errors and hang-ups without being
// asked.
short toPollEvents(unsigned mask) {
  short events = 0;
  if (mask & ePollRead) events |= POLLIN;
  if (mask & ePollWrite) events |= POLLOUT;
  return events;
}

unsigned fromPollEvents(short events) {
  unsigned mask = 0;
  if (events & POLLIN) mask |= ePollRead;
  if (events & POLLOUT) mask |= ePollWrite;
  return mask;
}

// --- select(2) back-end state --------------------------------------------------

struct SelectState {
  int highest = -1;
  int readyCount = 0;
  int cursor = -1;
  // The interest sets last from call to call. select overwrites its arguments with the results, so
  // it is given copies in the ready sets.
  fd_set readInterest;
  fd_set writeInterest;
  fd_set readReady;
  fd_set writeReady;
  fd_set errorReady;
  // Kept apart from the interest sets, since a socket may be registered with an empty mask.
  bool registered[FD_SETSIZE];
};

SelectState* selectState(SPollFds& set) {
  return set.kind == eKindSelect ? static_cast<SelectState*>(set.state) : nullptr;
}

bool isRegistered(const SelectState* s, int fd) { return fd >= 0 && fd < FD_SETSIZE && s->registered[fd]; }

// Back-ends keyed by the kind recorded in a set, so that a set is always
// served by the kind that made it, also during the process teardown.
_Poll* backendForKind(int kind) {
  // Never destroyed: sets are released during the singleton teardown at
  // process exit, after function statics may already be gone.
  static _Poll* const pollBackend = new _PollPoll;
  static _Poll* const selectBackend = new _PollSelect;
  if (kind == eKindPoll) return pollBackend;
  if (kind == eKindSelect) return selectBackend;
  return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------

EStatus _PollPoll::initMask(SPollFds& set) {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return ParseError(errno);
  long long files = limit.rlim_cur == RLIM_INFINITY ? kUnlimitedFiles : static_cast<long long>(limit.rlim_cur);
  // A limit of 1024 gives two tables of 1024 places, one of 8 is raised to 16, and an unlimited
  // one counts as 2048.
  if (files < 16) files = 16;
  if (files > kLargestFirstTable) files = kLargestFirstTable;
  PollState* s = new (std::nothrow) PollState;
  if (!s) return eNoMemory;
  s->indexSize = static_cast<int>(files);
  s->capacity = static_cast<int>(files);
  s->index = static_cast<int*>(std::malloc(sizeof(int) * static_cast<size_t>(s->indexSize)));
  s->entries = static_cast<struct pollfd*>(std::malloc(sizeof(struct pollfd) * static_cast<size_t>(s->capacity)));
  if (!s->index || !s->entries) {
    std::free(s->index);
    std::free(s->entries);
    delete s;
    return eNoMemory;
  }
  for (int i = 0; i < s->indexSize; ++i) s->index[i] = -1;
  set.kind = eKindPoll;
  set.state = s;
  return eSuccess;
}

EStatus _PollPoll::doneMask(SPollFds& set) {
  PollState* s = pollState(set);
  if (!s) return eInternalError;
  std::free(s->index);
  std::free(s->entries);
  delete s;
  set.state = nullptr;
  return eSuccess;
}

EStatus _PollPoll::getEventMask(SPollFds& set, int fd, unsigned& mask) {
  mask = 0;
  PollState* s = pollState(set);
  if (!s) return eInternalError;
  int p = positionOf(s, fd);
  if (p < 0) return eNotFound;
  mask = fromPollEvents(s->entries[p].events);
  return eSuccess;
}

EStatus _PollPoll::setEventMask(SPollFds& set, int fd, unsigned mask) {
  PollState* s = pollState(set);
  if (!s) return eInternalError;
  int p = positionOf(s, fd);
  if (p < 0) return eNotFound;
  // Replaces the interest only; a result already in revents is still reported by the running scan.
  s->entries[p].events = toPollEvents(mask);
  return eSuccess;
}

EStatus _PollPoll::setEventBit(SPollFds& set, int fd, unsigned bits) {
  PollState* s = pollState(set);
  if (!s) return eInternalError;
  int p = positionOf(s, fd);
  if (p < 0) return eNotFound;
  s->entries[p].events = static_cast<short>(s->entries[p].events | toPollEvents(bits));
  return eSuccess;
}

EStatus _PollPoll::unsetEventBit(SPollFds& set, int fd, unsigned bits) {
  PollState* s = pollState(set);
  if (!s) return eInternalError;
  int p = positionOf(s, fd);
  if (p < 0) return eNotFound;
  s->entries[p].events = static_cast<short>(s->entries[p].events & ~toPollEvents(bits));
  return eSuccess;
}

EStatus _PollPoll::registerSocket(SPollFds& set, int fd, unsigned mask) {
  PollState* s = pollState(set);
  if (!s) return eInternalError;
  if (fd < 0) return eInvalidParam;
  // The index grows to twice its size or to just fit the descriptor, whichever is larger: from
  // 1024, descriptor 3000 leads to 3001 places because 2048 are too few. New places get -1, the
  // mark for not registered.
  if (fd >= s->indexSize) {
    long long grown = static_cast<long long>(s->indexSize) * 2;
    if (grown < static_cast<long long>(fd) + 1) grown = static_cast<long long>(fd) + 1;
    if (grown > INT_MAX) return eNoMemory;
    int* index = static_cast<int*>(std::realloc(s->index, sizeof(int) * static_cast<size_t>(grown)));
    if (!index) return eNoMemory;
    for (long long i = s->indexSize; i < grown; ++i) index[i] = -1;
    s->index = index;
    s->indexSize = static_cast<int>(grown);
  }
  if (s->count >= s->capacity) {
    if (s->capacity > INT_MAX / 2) return eNoMemory;
    int grown = s->capacity * 2;
    struct pollfd* entries = static_cast<struct pollfd*>(
        std::realloc(s->entries, sizeof(struct pollfd) * static_cast<size_t>(grown)));
    if (!entries) return eNoMemory;
    s->entries = entries;
    s->capacity = grown;
  }
  struct pollfd& entry = s->entries[s->count];
  entry.fd = fd;
  entry.events = toPollEvents(mask);
  // An entry added during a scan may land in the scan's path after removals, and the zero keeps it
  // from being reported before the next poll.
  entry.revents = 0;
  s->index[fd] = s->count;
  if (fd + 1 > s->indexLimit) s->indexLimit = fd + 1;
  ++s->count;
  return eSuccess;
}

EStatus _PollPoll::unregisterSocket(SPollFds& set, int fd) {
  PollState* s = pollState(set);
  if (!s) return eInternalError;
  if (fd < 0 || fd >= s->indexLimit) return eInternalError;
  int p = s->index[fd];
  if (p < 0) return eNotFound;
  // The gap is filled with the last entry so that the array stays packed. With descriptors 4, 7, 9
  // and 12 in positions 0 to 3, removing 7 moves 12 to position 1 and sets its index to 1.
  int last = s->count - 1;
  // Before the first step of a scan the cursor equals count, so an entry moved then keeps its
  // result, as it has not been visited.
  if (p != last) {
    s->entries[p] = s->entries[last];
    s->index[s->entries[p].fd] = p;
    // An entry the running scan has already passed must not be reported
    // again from its new place ahead of the scan.
    if (s->cursor >= 0 && p < s->cursor && last >= s->cursor) s->entries[p].revents = 0;
  }
  s->entries[last].fd = -1;
  s->entries[last].revents = 0;
  // Done before the loop below, which lowers indexLimit to just above the highest descriptor left:
  // with 4 and 9 registered, removing 9 takes it from 10 to 5.
  s->index[fd] = -1;
  while (s->indexLimit > 0 && s->index[s->indexLimit - 1] == -1) --s->indexLimit;
  --s->count;
  return eSuccess;
}

EStatus _PollPoll::poll(SPollFds& set, int timeoutMs) {
  PollState* s = pollState(set);
  if (!s) return eInternalError;
  // With no descriptors there is no event to wait for, so a positive timeout is slept through, and
  // zero or a negative one returns at once.
  if (s->count == 0) {
    s->readyCount = 0;
    s->cursor = -1;
    if (timeoutMs > 0) STI_OS::sleep(static_cast<unsigned>(timeoutMs));
    return eTimeout;
  }
  for (int i = 0; i < s->count; ++i) s->entries[i].revents = 0;
  int n = ::poll(s->entries, static_cast<nfds_t>(s->count), timeoutMs);
  if (n < 0) {
    int err = errno;
    s->readyCount = 0;
    s->cursor = -1;
    return ParseError(err);
  }
  s->readyCount = n;
  // One past the last entry, because nextReadySocket steps down before it looks.
  s->cursor = s->count;
  return n == 0 ? eTimeout : eSuccess;
}

EStatus _PollPoll::nextReadySocket(SPollFds& set, int& fd, unsigned& flags) {
  fd = -1;
  flags = 0;
  PollState* s = pollState(set);
  if (!s) return eInternalError;
  // Each report lowers readyCount, so the scan stops without walking the rest of the array once
  // the ready entries have been handed out.
  if (s->readyCount <= 0 || s->cursor < 0) return eNoMoreData;
  // Removals may have shrunk the array since the last step: a cursor of 6 with 4 entries left
  // continues at position 3.
  if (s->cursor > s->count) s->cursor = s->count;
  do {
    --s->cursor;
  } while (s->cursor >= 0 && s->entries[s->cursor].revents == 0);
  if (s->cursor < 0) {
    s->readyCount = 0;
    return eNoMoreData;
  }
  short r = s->entries[s->cursor].revents;
  // A readable descriptor whose peer hung up is reported readable only, so
  // that its reader sees the end of the stream.
  if (r & POLLIN) r = static_cast<short>(r & ~(POLLPRI | POLLHUP));
  // What remains beyond POLLIN and POLLOUT, for example POLLERR or a POLLHUP without readable
  // data, becomes ePollError: POLLOUT with POLLERR gives write and error. The bits of r are used
  // as flags directly, so ePollRead and ePollWrite must have the values of POLLIN and POLLOUT.
  if (r & ~(POLLIN | POLLOUT))
    flags = (static_cast<unsigned>(r) & (ePollRead | ePollWrite)) | ePollError;
  else
    flags = static_cast<unsigned>(r);
  fd = s->entries[s->cursor].fd;
  --s->readyCount;
  return eSuccess;
}

EStatus _PollPoll::getNumSockets(SPollFds& set, int& count) {
  count = 0;
  PollState* s = pollState(set);
  if (!s) return eInternalError;
  count = s->count;
  return eSuccess;
}

EStatus _PollPoll::getSockets(SPollFds& set, int* fds, int& count) {
  PollState* s = pollState(set);
  if (!s) {
    count = 0;
    return eInternalError;
  }
  // On entry count is the room in fds, on return the number written: room for 4 and 10 sockets
  // gives 4, with eSuccess and no sign of the rest.
  int n = count < s->count ? count : s->count;
  for (int i = 0; i < n; ++i) fds[i] = s->entries[i].fd;
  count = n;
  return eSuccess;
}

// ---------------------------------------------------------------------------

EStatus _PollSelect::initMask(SPollFds& set) {
  SelectState* s = new (std::nothrow) SelectState;
  if (!s) return eNoMemory;
  // The descriptor sets and the registered array have no initialisers, so their contents are
  // undefined until cleared here.
  FD_ZERO(&s->readInterest);
  FD_ZERO(&s->writeInterest);
  FD_ZERO(&s->readReady);
  FD_ZERO(&s->writeReady);
  FD_ZERO(&s->errorReady);
  std::memset(s->registered, 0, sizeof(s->registered));
  set.kind = eKindSelect;
  set.state = s;
  return eSuccess;
}

EStatus _PollSelect::doneMask(SPollFds& set) {
  SelectState* s = selectState(set);
  if (!s) return eInternalError;
  delete s;
  set.state = nullptr;
  return eSuccess;
}

EStatus _PollSelect::getEventMask(SPollFds& set, int fd, unsigned& mask) {
  mask = 0;
  SelectState* s = selectState(set);
  if (!s) return eInternalError;
  if (!isRegistered(s, fd)) return eNotFound;
  if (FD_ISSET(fd, &s->readInterest)) mask |= ePollRead;
  if (FD_ISSET(fd, &s->writeInterest)) mask |= ePollWrite;
  return mask ? eSuccess : eNotFound;
}

EStatus _PollSelect::setEventMask(SPollFds& set, int fd, unsigned mask) {
  SelectState* s = selectState(set);
  if (!s) return eInternalError;
  if (!isRegistered(s, fd)) return eNotFound;
  if (mask & ePollRead) FD_SET(fd, &s->readInterest); else FD_CLR(fd, &s->readInterest);
  if (mask & ePollWrite) FD_SET(fd, &s->writeInterest); else FD_CLR(fd, &s->writeInterest);
  return eSuccess;
}

EStatus _PollSelect::setEventBit(SPollFds& set, int fd, unsigned bits) {
  SelectState* s = selectState(set);
  if (!s) return eInternalError;
  if (!isRegistered(s, fd)) return eNotFound;
  if (bits & ePollRead) FD_SET(fd, &s->readInterest);
  if (bits & ePollWrite) FD_SET(fd, &s->writeInterest);
  return eSuccess;
}

EStatus _PollSelect::unsetEventBit(SPollFds& set, int fd, unsigned bits) {
  SelectState* s = selectState(set);
  if (!s) return eInternalError;
  if (!isRegistered(s, fd)) return eNotFound;
  if (bits & ePollRead) FD_CLR(fd, &s->readInterest);
  if (bits & ePollWrite) FD_CLR(fd, &s->writeInterest);
  return eSuccess;
}

EStatus _PollSelect::registerSocket(SPollFds& set, int fd, unsigned mask) {
  SelectState* s = selectState(set);
  if (!s) return eInternalError;
  // An fd_set has places only for descriptors below FD_SETSIZE. Registering one a second time
  // replaces its interest.
  if (fd < 0 || fd >= FD_SETSIZE) return eInvalidParam;
  if (fd > s->highest) s->highest = fd;
  s->registered[fd] = true;
  FD_CLR(fd, &s->readReady);
  FD_CLR(fd, &s->writeReady);
  FD_CLR(fd, &s->errorReady);
  if (mask & ePollRead) FD_SET(fd, &s->readInterest); else FD_CLR(fd, &s->readInterest);
  if (mask & ePollWrite) FD_SET(fd, &s->writeInterest); else FD_CLR(fd, &s->writeInterest);
  return eSuccess;
}

EStatus _PollSelect::unregisterSocket(SPollFds& set, int fd) {
  SelectState* s = selectState(set);
  if (!s) return eInternalError;
  if (fd < 0 || fd >= FD_SETSIZE) return eSuccess;
  FD_CLR(fd, &s->readInterest);
  FD_CLR(fd, &s->writeInterest);
  FD_CLR(fd, &s->readReady);
  FD_CLR(fd, &s->writeReady);
  FD_CLR(fd, &s->errorReady);
  // Must precede the loop below, which would otherwise stop at this descriptor. With 3 and 8
  // registered, removing 8 takes highest down to 3.
  s->registered[fd] = false;
  while (s->highest >= 0 && !s->registered[s->highest]) --s->highest;
  return eSuccess;
}

EStatus _PollSelect::poll(SPollFds& set, int timeoutMs) {
  SelectState* s = selectState(set);
  if (!s) return eInternalError;
  struct timeval tv;
  struct timeval* wait = nullptr;
  // A negative timeout leaves the pointer null, and select then waits without limit. 1500 ms
  // become 1 s and 500000 us.
  if (timeoutMs >= 0) {
    tv.tv_sec = timeoutMs / 1000;
    tv.tv_usec = (timeoutMs % 1000) * 1000;
    wait = &tv;
  }
  s->readReady = s->readInterest;
  s->writeReady = s->writeInterest;
  FD_ZERO(&s->errorReady);
  int n = ::select(s->highest + 1, &s->readReady, &s->writeReady, &s->errorReady, wait);
  s->cursor = -1;
  if (n < 0) {
    int err = errno;
    s->readyCount = 0;
    // A failed select leaves the sets undefined, so the interest copied in must not be taken for
    // results.
    FD_ZERO(&s->readReady);
    FD_ZERO(&s->writeReady);
    return ParseError(err);
  }
  // Counts bits over the sets, not descriptors: one ready for both reading and writing counts
  // twice. nextReadySocket therefore subtracts bits.
  s->readyCount = n;
  return n == 0 ? eTimeout : eSuccess;
}

EStatus _PollSelect::nextReadySocket(SPollFds& set, int& fd, unsigned& flags) {
  fd = -1;
  flags = 0;
  SelectState* s = selectState(set);
  if (!s) return eInternalError;
  if (s->readyCount <= 0) return eNoMoreData;
  for (int candidate = s->cursor + 1; candidate <= s->highest; ++candidate) {
    unsigned found = 0;
    int bits = 0;
    if (FD_ISSET(candidate, &s->readReady)) { found |= ePollRead; ++bits; }
    if (FD_ISSET(candidate, &s->writeReady)) { found |= ePollWrite; ++bits; }
    if (FD_ISSET(candidate, &s->errorReady)) { found |= ePollError; ++bits; }
    if (found) {
      s->cursor = candidate;
      s->readyCount -= bits;
      fd = candidate;
      flags = found;
      return eSuccess;
    }
  }
  // Reached when results counted by select were cleared by a removal or a new registration before
  // their turn.
  s->cursor = s->highest;
  s->readyCount = 0;
  return eNoMoreData;
}

EStatus _PollSelect::getNumSockets(SPollFds& set, int& count) {
  count = 0;
  return eNotImplemented;
}

EStatus _PollSelect::getSockets(SPollFds& set, int* fds, int& count) {
  count = 0;
  return eNotImplemented;
}

// ---------------------------------------------------------------------------

_Poll* CreatePoller() {
  // select serves only as a fallback when this allocation fails; if both fail, pollInitMask
  // reports eNoMemory.
  _Poll* backend = new (std::nothrow) _PollPoll;
  if (backend) return backend;
  return new (std::nothrow) _PollSelect;
}

_RealPoller::_RealPoller() : m_backend(CreatePoller()) {}

_RealPoller::~_RealPoller() = default;

// Affects sets initialised afterwards. Existing sets go on with their own kind, as the back-ends
// keep their state in the set.
void _RealPoller::useKind(EPollKind kind) {
  if (kind == eKindPoll)
    m_backend.reset(new _PollPoll);
  else
    m_backend.reset(new _PollSelect);
}

}  // namespace internal

using internal::backendForKind;

EStatus pollInitMask(SPollFds& set) {
  internal::_Poll* backend = internal::RealPollerSingleton::Instance()->backend();
  if (!backend) return eNoMemory;
  return backend->initMask(set);
}

// Makes the whole body of the functions below. A set that was released has a null state and is
// turned away here before a back-end sees it.
#define STI_POLL_FORWARD(call)                          \
  internal::_Poll* backend = backendForKind(set.kind); \
  if (!backend || !set.state) return eInternalError;   \
  return backend->call

EStatus pollDoneMask(SPollFds& set) { STI_POLL_FORWARD(doneMask(set)); }
EStatus pollGetEventMask(SPollFds& set, int fd, unsigned& mask) { STI_POLL_FORWARD(getEventMask(set, fd, mask)); }
EStatus pollSetEventMask(SPollFds& set, int fd, unsigned mask) { STI_POLL_FORWARD(setEventMask(set, fd, mask)); }
EStatus pollSetEventBit(SPollFds& set, int fd, unsigned bits) { STI_POLL_FORWARD(setEventBit(set, fd, bits)); }
EStatus pollUnsetEventBit(SPollFds& set, int fd, unsigned bits) { STI_POLL_FORWARD(unsetEventBit(set, fd, bits)); }
EStatus pollRegisterSocket(SPollFds& set, int fd, unsigned mask) { STI_POLL_FORWARD(registerSocket(set, fd, mask)); }
EStatus pollUnregisterSocket(SPollFds& set, int fd) { STI_POLL_FORWARD(unregisterSocket(set, fd)); }
EStatus poll(SPollFds& set, int timeoutMs) { STI_POLL_FORWARD(poll(set, timeoutMs)); }
EStatus pollNextReadySocket(SPollFds& set, int& fd, unsigned& flags) { STI_POLL_FORWARD(nextReadySocket(set, fd, flags)); }
EStatus pollGetNumSockets(SPollFds& set, int& count) { STI_POLL_FORWARD(getNumSockets(set, count)); }
EStatus pollGetSockets(SPollFds& set, int* fds, int& count) { STI_POLL_FORWARD(getSockets(set, fds, count)); }

#undef STI_POLL_FORWARD

}  // namespace STI_OS
