/*
 * Wraps the system's sockets, name lookup, random numbers, sleep and thread-specific storage,
 * mostly reporting an EStatus in place of errno. Results run through OS_CALL or ParseError, and
 * tests of the form if (status) rely on eSuccess being zero. Addresses and ports cross this
 * interface in host byte order; makeAddress and the ntohl and ntohs calls convert them at the
 * edge. Transfers may be partial, so callers go by the returned count or the sent flags. Two
 * process-wide atomics hold state: the probe address for finding the local address, and the switch
 * for segmented sends.
 */
#include "sti/OS.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <netinet/udp.h>
#include <string.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <new>

namespace STI_OS {

namespace {

// Well-known public resolver; only the route towards it is asked for.
constexpr unsigned int kDefaultProbeAddress = 0x08080808;  // 8.8.8.8
std::atomic<unsigned int> gProbeAddress{kDefaultProbeAddress};

// One call moves at most INT_MAX bytes (sizes are handed on as 32-bit
// signed counts).
size_t clampSize(unsigned long size) {
  return size > static_cast<unsigned long>(INT_MAX) ? static_cast<size_t>(INT_MAX)
                                                    : static_cast<size_t>(size);
}

sockaddr_in makeAddress(unsigned int address, unsigned short port) {
  sockaddr_in sa;
  memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(address);
  sa.sin_port = htons(port);
  return sa;
}

// Reports "in progress" as "try later" so that a caller polling a
// non-blocking descriptor sees one value for "nothing possible now".
EStatus nonBlockingStatus(EStatus status) {
  return status == eInProgress ? eTryLater : status;
}

// The default cleanup of createkey: values under such a key must come from ::operator new, and no
// destructor runs for them.
void freeKeyValue(void* value) { ::operator delete(value); }

}  // namespace

// Folds errno values into the coarser EStatus; a value not listed becomes eInternalError. EINTR
// shares eTryLater with EAGAIN, so an interrupted call looks like one that could do nothing yet.
// The optional text comes from strerror, whose buffer a later call may overwrite.
EStatus ParseError(int err, const char** text) {
  if (text) *text = strerror(err);
  switch (err) {
    case 0:
      return eSuccess;
    case ENOEXEC:
      return eFail;
    case ENETDOWN:
    case ENETUNREACH:
    case ENETRESET:
    case ECONNABORTED:
    case ECONNREFUSED:
    case EHOSTDOWN:
      return eCommunicationError;
    case ENOMEM:
      return eNoMemory;
    case ESRCH:
    case ENXIO:
    case ECHILD:
      return eNotFound;
    case ETIMEDOUT:
    case ETIME:
      return eTimeout;
    case E2BIG:
    case EBADF:
    case ENOTBLK:
    case EINVAL:
    case ENOTTY:
    case EDOM:
    case EDESTADDRREQ:
    case EADDRNOTAVAIL:
    case ENOSTR:
      return eInvalidParam;
    case ENOSYS:
      return eNotImplemented;
    case EPERM:
    case EACCES:
      return eAccessDenied;
    case EHOSTUNREACH:
      return eNoReach;
    case EPIPE:
      return eConnectionWasClosed;
    case ENFILE:
    case EMFILE:
      return eTooManySockets;
    case EINTR:
    case EBUSY:
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case ENODATA:
      return eTryLater;
    case EFBIG:
    case ENOSPC:
    case ERANGE:
    case EMSGSIZE:
    case ENAMETOOLONG:
    case EOVERFLOW:
      return eOutOfBounds;
    case EINPROGRESS:
    case EALREADY:
      return eInProgress;
    case EIO:
    case ESTALE:
      return eIOError;
    case EFAULT:
      return eBadAddress;
    case EEXIST:
      return eAlreadyExists;
    case ENOTSOCK:
    case ESHUTDOWN:
      return eInvalidSocket;
    case EISCONN:
      return eAlreadyConnected;
    case ENOTCONN:
      return eSocketNotConnected;
    case EADDRINUSE:
      return eAlreadyInUse;
    case ECONNRESET:
      return eConnectionResetByPeer;
    case ENOENT:
      return eFileNotFound;
    default:
      return eInternalError;
  }
}

// errno is read only for a negative result, since successful calls do not reset it. Nothing else
// may run between the system call and this one, or errno may have changed.
EStatus OS_CALL(int result) { return result < 0 ? ParseError(errno) : eSuccess; }

// --- sockets ---------------------------------------------------------------

EStatus createTcpSocket(int& fd) {
  // SOCK_CLOEXEC is set in the creating call itself, so a program started from another thread at
  // that moment does not inherit the descriptor.
  fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EStatus status = OS_CALL(fd);
  if (status) fd = -1;
  return status;
}

EStatus createUdpSocket(int& fd) {
  fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  EStatus status = OS_CALL(fd);
  if (status) fd = -1;
  return status;
}

EStatus bind(int fd, unsigned int address, unsigned short port) {
  sockaddr_in sa = makeAddress(address, port);
  return OS_CALL(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa));
}

EStatus listen(int fd, int backlog) { return OS_CALL(::listen(fd, backlog)); }

// On a non-blocking socket a connection still under way comes back as eInProgress; getSockError
// tells later how it ended.
EStatus connect(int fd, unsigned int address, unsigned short port) {
  sockaddr_in sa = makeAddress(address, port);
  return OS_CALL(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa));
}

EStatus accept(int fd, int& newFd) {
  newFd = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  EStatus status = OS_CALL(newFd);
  if (status) newFd = -1;
  return status;
}

EStatus accept(int fd, int& newFd, unsigned int& address, unsigned short& port) {
  sockaddr_in sa;
  socklen_t len = sizeof sa;
  memset(&sa, 0, sizeof sa);
  newFd = ::accept4(fd, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC);
  EStatus status = OS_CALL(newFd);
  // address and port keep the caller's values on failure.
  if (status) {
    newFd = -1;
    return status;
  }
  address = ntohl(sa.sin_addr.s_addr);
  port = ntohs(sa.sin_port);
  return eSuccess;
}

EStatus shutdownSocket(int fd, ShutdownMode mode) {
  int how;
  switch (mode) {
    case eShutdownSend:
      how = SHUT_WR;
      break;
    case eShutdownReceive:
      how = SHUT_RD;
      break;
    case eShutdownBoth:
      how = SHUT_RDWR;
      break;
    default:
      return eInternalError;
  }
  return OS_CALL(::shutdown(fd, how));
}

EStatus closeSocket(int fd) {
  // -1 is what the creating functions leave in fd after a failure, so closing it counts as done.
  if (fd == -1) return eSuccess;
  return OS_CALL(::close(fd));
}

namespace {

// getsockname and getpeername alike: the IPv4 address in host order; the
// outputs keep what the caller put there unless the query succeeds.
EStatus queryAddress(int (*query)(int, sockaddr*, socklen_t*), int fd, unsigned int& address,
                     unsigned short& port) {
  sockaddr_in sa;
  socklen_t len = sizeof sa;
  memset(&sa, 0, sizeof sa);
  EStatus status = OS_CALL(query(fd, reinterpret_cast<sockaddr*>(&sa), &len));
  if (status) return status;
  // A descriptor from socketpair is AF_UNIX, for example, and has no IPv4 address to report.
  if (sa.sin_family != AF_INET) return eInvalidParam;
  address = ntohl(sa.sin_addr.s_addr);
  port = ntohs(sa.sin_port);
  return eSuccess;
}

}  // namespace

// The outputs get all-ones values first, which is what a failed query leaves; getPeerAddress
// leaves address 0 instead.
EStatus getSockAddress(int fd, unsigned int& address, unsigned short& port) {
  address = 0xFFFFFFFFu;
  port = 0xFFFF;
  return queryAddress(::getsockname, fd, address, port);
}

EStatus getPeerAddress(int fd, unsigned int& address, unsigned short& port) {
  address = 0;
  port = 0xFFFF;
  return queryAddress(::getpeername, fd, address, port);
}

// MSG_PEEK leaves the byte queued for the next read. On a connected stream, zero bytes mean that
// the peer has closed its sending side.
EStatus peek(int fd) {
  unsigned char byte;
  ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK);
  if (n < 0) return nonBlockingStatus(ParseError(errno));
  return n == 0 ? eConnectionWasClosed : eSuccess;
}

EStatus read(int fd, unsigned char* buffer, unsigned long size, unsigned long& count) {
  count = 0;
  // Returned early because a zero-byte receive gives 0, which below means that the connection was
  // closed.
  if (size == 0) return eSuccess;
  ssize_t n = ::recv(fd, buffer, clampSize(size), 0);
  // Pipes and other descriptors that are not sockets refuse recv with ENOTSOCK, so they go through
  // read.
  if (n < 0 && errno == ENOTSOCK) n = ::read(fd, buffer, clampSize(size));
  if (n < 0) return nonBlockingStatus(ParseError(errno));
  if (n == 0) return eConnectionWasClosed;
  count = static_cast<unsigned long>(n);
  return eSuccess;
}

EStatus write(int fd, const unsigned char* data, unsigned long size, unsigned long& count) {
  count = 0;
  if (size == 0) return eSuccess;
  // MSG_NOSIGNAL: a peer that went away must not kill the process.
  ssize_t n = ::send(fd, data, clampSize(size), MSG_NOSIGNAL);
  if (n < 0 && errno == ENOTSOCK) n = ::write(fd, data, clampSize(size));
  if (n < 0) return nonBlockingStatus(ParseError(errno));
  // May be less than size; the caller goes on from data + count.
  count = static_cast<unsigned long>(n);
  return eSuccess;
}

namespace {

// Areas of one gathering or scattering call, at most kMaxPieces.
constexpr int kMaxPieces = 64;

// Fills the I/O vector; returns how many areas it took.
int toVector(struct iovec* vector, const unsigned char* const* areas, const unsigned long* sizes,
             int pieces) {
  // Areas past the 64th are left out of this call without an error; the caller's count shows how
  // far the transfer got, possibly into the middle of an area.
  if (pieces > kMaxPieces) pieces = kMaxPieces;
  for (int i = 0; i < pieces; ++i) {
    vector[i].iov_base = const_cast<unsigned char*>(areas[i]);
    vector[i].iov_len = clampSize(sizes[i]);
  }
  return pieces;
}

}  // namespace

EStatus writeGather(int fd, const unsigned char* const* data, const unsigned long* sizes, int pieces,
                    unsigned long& count) {
  count = 0;
  if (pieces <= 0) return eSuccess;
  struct iovec vector[kMaxPieces];
  pieces = toVector(vector, data, sizes, pieces);
  struct msghdr message;
  memset(&message, 0, sizeof message);
  message.msg_iov = vector;
  message.msg_iovlen = static_cast<size_t>(pieces);
  // sendmsg rather than writev, because writev has no flags argument for MSG_NOSIGNAL.
  ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
  if (n < 0) return nonBlockingStatus(ParseError(errno));
  count = static_cast<unsigned long>(n);
  return eSuccess;
}

EStatus readScatter(int fd, unsigned char* const* areas, const unsigned long* sizes, int pieces,
                    unsigned long& count) {
  count = 0;
  if (pieces <= 0) return eSuccess;
  struct iovec vector[kMaxPieces];
  pieces = toVector(vector, areas, sizes, pieces);
  // readv fills the areas in order and also works on descriptors that are not sockets.
  ssize_t n = ::readv(fd, vector, pieces);
  if (n < 0) return nonBlockingStatus(ParseError(errno));
  if (n == 0) return eConnectionWasClosed;
  count = static_cast<unsigned long>(n);
  return eSuccess;
}

namespace {
constexpr int kDatagramBatch = 64;
}  // namespace

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif
#ifndef SOL_UDP
#define SOL_UDP 17
#endif

// size is the room in data on entry and the received length on return. At most 64 datagrams are
// taken per call, and the call does not wait: with nothing queued the result is eTryLater.
EStatus recvDatagrams(int fd, SDatagram* datagrams, int count, int& received) {
  received = 0;
  if (count <= 0) return eSuccess;
  if (count > kDatagramBatch) count = kDatagramBatch;
  struct mmsghdr messages[kDatagramBatch];
  struct iovec vectors[kDatagramBatch];
  sockaddr_in sources[kDatagramBatch];
  // Room for the segment size of a coalesced run.
  alignas(struct cmsghdr) char controls[kDatagramBatch][CMSG_SPACE(sizeof(int))];
  memset(messages, 0, sizeof(messages[0]) * static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    vectors[i].iov_base = datagrams[i].data;
    vectors[i].iov_len = clampSize(datagrams[i].size);
    messages[i].msg_hdr.msg_iov = &vectors[i];
    messages[i].msg_hdr.msg_iovlen = 1;
    messages[i].msg_hdr.msg_name = &sources[i];
    messages[i].msg_hdr.msg_namelen = sizeof sources[i];
    messages[i].msg_hdr.msg_control = controls[i];
    messages[i].msg_hdr.msg_controllen = sizeof controls[i];
  }
  int n = ::recvmmsg(fd, messages, static_cast<unsigned int>(count), MSG_DONTWAIT, nullptr);
  if (n < 0) return ParseError(errno);
  for (int i = 0; i < n; ++i) {
    datagrams[i].size = messages[i].msg_len;
    datagrams[i].address = ntohl(sources[i].sin_addr.s_addr);
    datagrams[i].port = ntohs(sources[i].sin_port);
    datagrams[i].segment = datagrams[i].size;
    msghdr& header = messages[i].msg_hdr;
    for (struct cmsghdr* control = CMSG_FIRSTHDR(&header); control;
         control = CMSG_NXTHDR(&header, control)) {
      if (control->cmsg_level != SOL_UDP || control->cmsg_type != UDP_GRO) continue;
      int segment = 0;
      memcpy(&segment, CMSG_DATA(control), sizeof segment);
      // One buffer may hold several datagrams joined by the system. With size 3000 and segment
      // 1200 it holds 1200, 1200 and 600 bytes; without a smaller value segment stays equal to
      // size, meaning a single datagram.
      if (segment > 0 && static_cast<unsigned long>(segment) < datagrams[i].size)
        datagrams[i].segment = static_cast<unsigned long>(segment);
    }
  }
  received = n;
  return n > 0 ? eSuccess : eTryLater;
}

// After this succeeds, a caller of recvDatagrams has to split each buffer by its segment value,
// since one entry can then hold a whole run from one sender.
bool enableDatagramCoalescing(int fd) {
  int on = 1;
  return ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
}

namespace {

// Datagrams of one size to one peer leave as one segmented send while the
// system accepts that; the first refusal turns it off for the process.
std::atomic<bool> gSegmentation{true};
// Segments in one segmented send, and its bytes (one send carries at most
// one datagram's worth, 65507 bytes).
constexpr int kMaxSegments = 32;
constexpr unsigned long kMaxSegmentedBytes = 60000;

bool samePeer(const SDatagram& a, const SDatagram& b) {
  return a.address == b.address && a.port == b.port;
}

}  // namespace

// Each round groups up to 64 datagrams into messages and hands them over with one sendmmsg, until
// all are dealt with or the buffer is full. sent needs room for count flags and tells which
// datagrams the system accepted. The result is the first failure, so it can be an error although
// later datagrams went out.
EStatus sendDatagrams(int fd, const SDatagram* datagrams, int count, bool* sent) {
  EStatus first = eSuccess;
  for (int i = 0; i < count; ++i) sent[i] = false;
  int done = 0;
  while (done < count) {
    const bool segment = gSegmentation.load(std::memory_order_relaxed);
    const int chunk = count - done < kDatagramBatch ? count - done : kDatagramBatch;
    struct mmsghdr messages[kDatagramBatch];
    struct iovec vectors[kDatagramBatch];
    sockaddr_in targets[kDatagramBatch];
    int starts[kDatagramBatch];
    int lengths[kDatagramBatch];
    alignas(struct cmsghdr) char controls[kDatagramBatch][CMSG_SPACE(sizeof(uint16_t))];
    memset(messages, 0, sizeof messages);
    int used = 0;
    for (int i = 0; i < chunk; ++i) {
      const SDatagram& d = datagrams[done + i];
      vectors[i].iov_base = d.data;
      vectors[i].iov_len = clampSize(d.size);
    }
    for (int i = 0; i < chunk; ++used) {
      const SDatagram& d = datagrams[done + i];
      int length = 1;
      // All segments but the last have the first one's size.
      if (segment && d.size > 0) {
        // For sizes 1200, 1200, 700, 1200 to one peer the first message takes three: the last test
        // stops after the 700, since only the final segment may be shorter. The byte limit allows
        // 30 segments of 2000 bytes, while at 1200 bytes the limit of 32 segments comes first.
        while (i + length < chunk && length < kMaxSegments &&
               static_cast<unsigned long>(length + 1) * d.size <= kMaxSegmentedBytes &&
               samePeer(d, datagrams[done + i + length]) &&
               datagrams[done + i + length].size <= d.size &&
               datagrams[done + i + length - 1].size == d.size) {
          ++length;
        }
      }
      // used counts messages and i counts datagrams; starts and lengths map a message back to its
      // datagrams for the sent flags.
      starts[used] = i;
      lengths[used] = length;
      targets[used] = makeAddress(d.address, d.port);
      msghdr& header = messages[used].msg_hdr;
      header.msg_iov = &vectors[i];
      header.msg_iovlen = static_cast<size_t>(length);
      header.msg_name = &targets[used];
      header.msg_namelen = sizeof targets[used];
      if (length > 1) {
        header.msg_control = controls[used];
        header.msg_controllen = sizeof controls[used];
        struct cmsghdr* control = CMSG_FIRSTHDR(&header);
        control->cmsg_level = SOL_UDP;
        control->cmsg_type = UDP_SEGMENT;
        control->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        // The size fits 16 bits: a run of two or more passed the test 2 * size <= 60000, so size
        // is at most 30000.
        uint16_t size = static_cast<uint16_t>(d.size);
        memcpy(CMSG_DATA(control), &size, sizeof size);
      }
      i += length;
    }
    int n = ::sendmmsg(fd, messages, static_cast<unsigned int>(used), MSG_NOSIGNAL);
    if (n > 0) {
      for (int m = 0; m < n; ++m) {
        for (int k = 0; k < lengths[m]; ++k) sent[done + starts[m] + k] = true;
      }
      // sendmmsg reports an error only when its first message fails. After a partial send the next
      // round therefore starts at the message that was stopped and learns its errno.
      done += n < used ? starts[n] : chunk;
      continue;
    }
    // Zero messages without an error counts as a full buffer, which ends the loop instead of
    // repeating it forever.
    int error = n < 0 ? errno : EAGAIN;
    // A lack of buffer space says nothing about segmentation, so those errors do not turn it off.
    if (lengths[0] > 1 && error != EAGAIN && error != EWOULDBLOCK && error != ENOBUFS) {
      // The system refuses segmented sends: the same datagrams go one by one.
      gSegmentation.store(false, std::memory_order_relaxed);
      // The flag is not set back to true, so the next round has single datagrams and cannot come
      // here again.
      continue;
    }
    EStatus status = ParseError(error);
    if (first == eSuccess) first = status;
    // A full buffer refuses the rest as well; any other refusal concerns
    // the first datagram only.
    if (status == eTryLater) break;
    done += lengths[0];
  }
  return first;
}

EStatus recvFrom(int fd, unsigned char* buffer, unsigned long size, unsigned long& count,
                 unsigned int& address, unsigned short& port) {
  count = 0;
  sockaddr_in sa;
  socklen_t len = sizeof sa;
  memset(&sa, 0, sizeof sa);
  ssize_t n = ::recvfrom(fd, buffer, clampSize(size), 0, reinterpret_cast<sockaddr*>(&sa), &len);
  if (n < 0) return ParseError(errno);
  // Zero is an empty datagram here, not a closed connection as in read. A datagram longer than the
  // buffer is cut and its rest is lost.
  count = static_cast<unsigned long>(n);
  address = ntohl(sa.sin_addr.s_addr);
  port = ntohs(sa.sin_port);
  return eSuccess;
}

EStatus sendTo(int fd, const unsigned char* data, unsigned long size, unsigned int address,
               unsigned short port) {
  sockaddr_in sa = makeAddress(address, port);
  size_t len = clampSize(size);
  ssize_t n = ::sendto(fd, data, len, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  if (n < 0) return ParseError(errno);
  return static_cast<unsigned long>(n) < size ? eMoreData : eSuccess;
}

// --- socket options ---------------------------------------------------------

template <>
EStatus doSetSockOpt<int>(int fd, int level, int option, int value) {
  return OS_CALL(::setsockopt(fd, level, option, &value, sizeof value));
}

template <>
EStatus doGetSockOpt<int>(int fd, int level, int option, int& value) {
  socklen_t len = sizeof value;
  return OS_CALL(::getsockopt(fd, level, option, &value, &len));
}

// The system takes these switches as int, so the bool is widened before its address is passed.
EStatus doSetSockOpt(int fd, int level, int option, bool on) {
  return doSetSockOpt<int>(fd, level, option, on ? 1 : 0);
}

EStatus doGetSockOpt(int fd, int level, int option, bool& on) {
  int value = 0;
  EStatus status = doGetSockOpt<int>(fd, level, option, value);
  if (status == eSuccess) on = value != 0;
  return status;
}

// The level is SOL_SOCKET, so TCP-level options such as TCP_NODELAY do not go through here;
// setSockOptTcpNoDelay passes IPPROTO_TCP.
EStatus doSetBoolTcpSockOpt(int fd, int option, bool on) {
  return doSetSockOpt(fd, SOL_SOCKET, option, on);
}

EStatus doGetBoolTcpSockOpt(int fd, int option, bool& on) {
  return doGetSockOpt(fd, SOL_SOCKET, option, on);
}

EStatus setSockOptReuse(int fd, bool on) { return doSetSockOpt(fd, SOL_SOCKET, SO_REUSEADDR, on); }

EStatus setSockOptKeepalive(int fd, bool on) {
  return doSetSockOpt(fd, SOL_SOCKET, SO_KEEPALIVE, on);
}

EStatus setSockOptTcpNoDelay(int fd, bool on) {
  return doSetSockOpt(fd, IPPROTO_TCP, TCP_NODELAY, on);
}

EStatus setSockOptNonblocking(int fd, bool on) {
  // F_SETFL replaces the whole set of status flags, so the present ones are read first and only
  // O_NONBLOCK is changed.
  int flags = ::fcntl(fd, F_GETFL, 0);
  EStatus status = OS_CALL(flags);
  if (status) return status;
  flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return OS_CALL(::fcntl(fd, F_SETFL, flags));
}

EStatus setSockOptRecvBuffer(int fd, int bytes) {
  return doSetSockOpt<int>(fd, SOL_SOCKET, SO_RCVBUF, bytes);
}

// Linux doubles the size it is given for its own bookkeeping, so this can read back more than
// setSockOptRecvBuffer was passed.
EStatus getSockOptRecvBuffer(int fd, int& bytes) {
  return doGetSockOpt<int>(fd, SOL_SOCKET, SO_RCVBUF, bytes);
}

EStatus setSockOptSendBuffer(int fd, int bytes) {
  return doSetSockOpt<int>(fd, SOL_SOCKET, SO_SNDBUF, bytes);
}

EStatus getSockOptSendBuffer(int fd, int& bytes) {
  return doGetSockOpt<int>(fd, SOL_SOCKET, SO_SNDBUF, bytes);
}

// Reading SO_ERROR also clears it, so a second call reports eSuccess unless a new error came up. A
// refused non-blocking connect, for example, leaves ECONNREFUSED and gives eCommunicationError.
EStatus getSockError(int fd) {
  int pending = 0;
  EStatus status = doGetSockOpt<int>(fd, SOL_SOCKET, SO_ERROR, pending);
  if (status) return status;
  return ParseError(pending);
}

// --- randomness ---------------------------------------------------------------

EStatus getRandomBytes(void* buffer, unsigned long size) {
  unsigned char* out = static_cast<unsigned char*>(buffer);
  unsigned long filled = 0;
  // getrandom may deliver fewer bytes than asked for or be interrupted by a signal, so it is
  // called until the buffer is full. After eFail the buffer may be filled only in part.
  while (filled < size) {
    ssize_t got = ::getrandom(out + filled, size - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return eFail;
    }
    filled += static_cast<unsigned long>(got);
  }
  return eSuccess;
}

// --- socket pair, addresses, names ------------------------------------------

EStatus socketpair(int fds[2]) {
  fds[0] = -1;
  fds[1] = -1;
  // A local-domain pair instead of two loopback TCP sockets: no listening
  // port exists for another process to connect to before we accept.
  int pair[2] = {-1, -1};
  EStatus status = OS_CALL(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair));
  if (status) return status;
  fds[0] = pair[0];
  fds[1] = pair[1];
  return eSuccess;
}

std::string getDottedIP(unsigned int address) {
  char text[16];
  snprintf(text, sizeof text, "%d.%d.%d.%d", (address >> 24) & 0xFF, (address >> 16) & 0xFF,
           (address >> 8) & 0xFF, address & 0xFF);
  return text;
}

void setLocalAddressProbe(unsigned int address) { gProbeAddress.store(address); }

unsigned int getLocalAddressProbe() { return gProbeAddress.load(); }

namespace {

// The address the system would use towards the probe: connecting a datagram
// socket sends nothing, it only picks the route and the local address.
bool routeAddress(unsigned int probe, unsigned int& local) {
  int fd = -1;
  if (createUdpSocket(fd)) return false;
  unsigned short port = 0;
  bool ok = connect(fd, probe, 53) == eSuccess && getSockAddress(fd, local, port) == eSuccess &&
            local != 0;
  // Reached whether or not the steps above succeeded, so the socket does not stay open.
  closeSocket(fd);
  return ok;
}

// First configured, running IPv4 interface that is not loopback.
bool interfaceAddress(unsigned int& local) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs* it = list; it && !found; it = it->ifa_next) {
    // An interface can be listed without an address, and has separate entries for other address
    // families.
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET) continue;
    if ((it->ifa_flags & IFF_UP) == 0 || (it->ifa_flags & IFF_LOOPBACK) != 0) continue;
    local = ntohl(reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr.s_addr);
    found = local != 0;
  }
  ::freeifaddrs(list);
  return found;
}

}  // namespace

// Gives at most one address, although it fills a vector. The interface list is searched only if
// the route gave nothing, for instance on a machine without a default route.
EStatus getLocalIPs(std::vector<unsigned int>& addresses) {
  addresses.clear();
  unsigned int local = 0;
  if (routeAddress(getLocalAddressProbe(), local) || interfaceAddress(local)) {
    addresses.push_back(local);
    return eSuccess;
  }
  return eFail;
}

EStatus resolveHost(const char* name, std::vector<unsigned int>& addresses) {
  addresses.clear();
  if (!name) return eInvalidParam;
  addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  // Without a socket type getaddrinfo would list the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  int rc = ::getaddrinfo(name, nullptr, &hints, &result);
  switch (rc) {
    case 0:
      break;
    case EAI_NONAME:
    case EAI_NODATA:
    case EAI_ADDRFAMILY:
    case EAI_FAIL:
      return eNotFound;
    // A passing failure of the name service, so the caller may ask again, unlike the group above.
    case EAI_AGAIN:
      return eTryLater;
    default:
      return eInternalError;
  }
  for (addrinfo* it = result; it; it = it->ai_next) {
    if (it->ai_family != AF_INET || !it->ai_addr) continue;
    addresses.push_back(ntohl(reinterpret_cast<const sockaddr_in*>(it->ai_addr)->sin_addr.s_addr));
  }
  ::freeaddrinfo(result);
  return addresses.empty() ? eNotFound : eSuccess;
}

// --- byte order ---------------------------------------------------------------

unsigned short hton16(unsigned short value) { return htons(value); }
unsigned int hton32(unsigned int value) { return htonl(value); }
unsigned short ntoh16(unsigned short value) { return ntohs(value); }
unsigned int ntoh32(unsigned int value) { return ntohl(value); }
unsigned short swap16(unsigned short value) { return __builtin_bswap16(value); }
unsigned int swap32(unsigned int value) { return __builtin_bswap32(value); }

// --- threads, process, sleep, keys ------------------------------------------

pthread_t gettid() { return ::pthread_self(); }

unsigned int getpid() { return static_cast<unsigned int>(::getpid()); }

// 1500 ms becomes 1 s and 500000000 ns, which keeps tv_nsec below one second as nanosleep demands.
// A signal ends the sleep early with -1, and the time left is not reported.
int sleep(unsigned int milliseconds) {
  timespec ts;
  ts.tv_sec = milliseconds / 1000;
  ts.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
  return ::nanosleep(&ts, nullptr);
}

unsigned long createkey() { return createkey(&freeKeyValue); }

// cleanup runs at the exit of a thread that still holds a non-null value under the key.
unsigned long createkey(void (*cleanup)(void*)) {
  pthread_key_t key;
  if (::pthread_key_create(&key, cleanup) != 0) return kInvalidKey;
  return static_cast<unsigned long>(key);
}

// Deleting a key runs no cleanup, so values that threads still hold must be released by their
// owners.
EStatus freekey(unsigned long key) {
  ::pthread_key_delete(static_cast<pthread_key_t>(key));
  return eSuccess;
}

// Replacing a value does not free the old one.
EStatus setkey(unsigned long key, const void* value) {
  ::pthread_setspecific(static_cast<pthread_key_t>(key), value);
  return eSuccess;
}

// Gives null in a thread that has stored nothing under the key.
EStatus getkey(unsigned long key, void** value) {
  *value = ::pthread_getspecific(static_cast<pthread_key_t>(key));
  return eSuccess;
}

}  // namespace STI_OS
