#pragma once

// STI_OS: the one place where the library reaches the operating system.
// Addresses and ports are in host byte order in every signature; conversion
// to network order happens inside. Failures come back as EStatus values
// derived from errno. The functions keep no state and may be called from any
// thread; a descriptor is used by one thread at a time.

#include <pthread.h>

#include <string>
#include <vector>

#include "sti/Status.h"

namespace STI_OS {

// --- error numbers --------------------------------------------------------

// Maps an errno value to a status; stores the strerror text when `text` is
// not null.
EStatus ParseError(int err, const char** text = nullptr);

// Negative system-call result: ParseError(errno); zero or positive: success.
EStatus OS_CALL(int result);

// --- sockets (IPv4) -------------------------------------------------------

enum ShutdownMode { eShutdownSend = 0, eShutdownReceive = 1, eShutdownBoth = 2 };

EStatus createTcpSocket(int& fd);
EStatus createUdpSocket(int& fd);
EStatus bind(int fd, unsigned int address, unsigned short port);
EStatus listen(int fd, int backlog);
// A non-blocking socket whose connection is under way gives eInProgress.
EStatus connect(int fd, unsigned int address, unsigned short port);
EStatus accept(int fd, int& newFd);
EStatus accept(int fd, int& newFd, unsigned int& address, unsigned short& port);
EStatus shutdownSocket(int fd, ShutdownMode mode);
EStatus closeSocket(int fd);
EStatus getSockAddress(int fd, unsigned int& address, unsigned short& port);
EStatus getPeerAddress(int fd, unsigned int& address, unsigned short& port);

// 0 when data waits, eTryLater when none yet, eConnectionWasClosed at end of
// stream.
EStatus peek(int fd);
EStatus read(int fd, unsigned char* buffer, unsigned long size, unsigned long& count);
// Never raises SIGPIPE: a write to a closed peer reports eConnectionWasClosed.
EStatus write(int fd, const unsigned char* data, unsigned long size, unsigned long& count);
// One gathering write of `pieces` areas (at most 64) to a stream socket, as
// write does for one area; count is the total taken, possibly less.
EStatus writeGather(int fd, const unsigned char* const* data, const unsigned long* sizes, int pieces,
                    unsigned long& count);
EStatus recvFrom(int fd, unsigned char* buffer, unsigned long size, unsigned long& count,
                 unsigned int& address, unsigned short& port);
// One scattering read from a stream socket into `pieces` areas (at most 64),
// filled in order, as read does for one area.
EStatus readScatter(int fd, unsigned char* const* areas, const unsigned long* sizes, int pieces,
                    unsigned long& count);

// One datagram of a batch: its bytes and the peer it goes to or came from.
// For reading, size is the room on the way in and the length on the way out.
struct SDatagram {
  unsigned char* data;
  unsigned long size;
  unsigned int address;
  unsigned short port;
  // Read from a socket with coalescing on: the entry holds a run of
  // datagrams of this many bytes each (the last may be shorter); equal to
  // size for a single datagram.
  unsigned long segment = 0;
};
// Reads up to `count` datagrams that are waiting, in one call that never
// waits; received is how many came. eTryLater when none was waiting.
EStatus recvDatagrams(int fd, SDatagram* datagrams, int count, int& received);
// Lets the system hand over a run of equal-sized datagrams from one sender
// as one entry of recvDatagrams (receive offload); such a read needs room
// for a whole run, 65536 bytes. false where the system cannot.
bool enableDatagramCoalescing(int fd);
// Sends the datagrams in order with as few calls as the system allows. A
// datagram the system refuses is skipped; a full socket buffer ends the
// batch. sent[i] tells whether datagram i left; returns the first failure.
EStatus sendDatagrams(int fd, const SDatagram* datagrams, int count, bool* sent);
// eMoreData when the system took only part of the datagram.
EStatus sendTo(int fd, const unsigned char* data, unsigned long size, unsigned int address,
               unsigned short port);

// --- socket options -------------------------------------------------------

EStatus setSockOptReuse(int fd, bool on);
EStatus setSockOptKeepalive(int fd, bool on);
EStatus setSockOptTcpNoDelay(int fd, bool on);
EStatus setSockOptNonblocking(int fd, bool on);
EStatus setSockOptRecvBuffer(int fd, int bytes);
EStatus getSockOptRecvBuffer(int fd, int& bytes);
EStatus setSockOptSendBuffer(int fd, int bytes);
EStatus getSockOptSendBuffer(int fd, int& bytes);
// The pending error of the socket mapped to a status (0: none, which is how
// a non-blocking connect is seen to have succeeded).
EStatus getSockError(int fd);

template <class T>
EStatus doSetSockOpt(int fd, int level, int option, T value);
template <class T>
EStatus doGetSockOpt(int fd, int level, int option, T& value);
template <>
EStatus doSetSockOpt<int>(int fd, int level, int option, int value);
template <>
EStatus doGetSockOpt<int>(int fd, int level, int option, int& value);
EStatus doSetSockOpt(int fd, int level, int option, bool on);
EStatus doGetSockOpt(int fd, int level, int option, bool& on);
// Boolean options at the socket level.
EStatus doSetBoolTcpSockOpt(int fd, int option, bool on);
EStatus doGetBoolTcpSockOpt(int fd, int option, bool& on);

// --- socket pair, addresses, names ----------------------------------------

// Two connected stream sockets that only this process can reach; bytes
// written to one are read from the other. Both entries are -1 on failure.
EStatus socketpair(int fds[2]);

// "a.b.c.d", most significant byte first.
std::string getDottedIP(unsigned int address);

// The local IPv4 address used for outside traffic: the route towards the
// probe address (see setLocalAddressProbe), else the first configured
// non-loopback interface. 0 with one entry, eFail with none.
EStatus getLocalIPs(std::vector<unsigned int>& addresses);

// The address getLocalIPs routes towards (port 53; nothing is sent). A
// public resolver by default; tests point it at loopback.
void setLocalAddressProbe(unsigned int address);
unsigned int getLocalAddressProbe();

// Resolves dotted text or a host name to IPv4 addresses (host order).
// eNotFound when the name does not exist or has no address, eTryLater on a
// temporary resolver failure, eInternalError otherwise; on failure the list
// is empty.
EStatus resolveHost(const char* name, std::vector<unsigned int>& addresses);

// --- randomness -------------------------------------------------------------

// Fills the area with bytes from the operating system's random source (for
// values an outsider must not guess). eFail when the source cannot give them.
EStatus getRandomBytes(void* buffer, unsigned long size);

// --- byte order -------------------------------------------------------------

unsigned short hton16(unsigned short value);
unsigned int hton32(unsigned int value);
unsigned short ntoh16(unsigned short value);
unsigned int ntoh32(unsigned int value);
unsigned short swap16(unsigned short value);
unsigned int swap32(unsigned int value);

// --- threads, process, sleep, thread-specific keys ------------------------

pthread_t gettid();
unsigned int getpid();

// One nanosleep of the whole duration; an interrupted sleep is not resumed.
// Returns the nanosleep result (0 or -1).
int sleep(unsigned int milliseconds);

constexpr unsigned long kInvalidKey = static_cast<unsigned long>(-1);

// A key whose thread-end clean-up frees the memory of a value left under it
// (without running a destructor); kInvalidKey on failure.
unsigned long createkey();
// As above, with the clean-up given by the caller.
unsigned long createkey(void (*cleanup)(void*));
EStatus freekey(unsigned long key);
EStatus setkey(unsigned long key, const void* value);
EStatus getkey(unsigned long key, void** value);

}  // namespace STI_OS
