#pragma once

// Who holds the other end of a TCP connection on this machine: the user the
// kernel gives for the socket whose own end is the connection's far end.
// The kernel is asked for that one socket (its socket diagnostics, a lookup
// by both ends); where that cannot be asked, its socket tables
// (/proc/net/tcp and /proc/net/tcp6) are read whole, which costs as much as
// the machine has sockets. Only a socket that a process still holds counts,
// unless a closed one is asked for too: a socket closed just now (its last
// bytes or its end not yet taken by the far end) still has its owner where
// the kernel gives it (newer kernels); a kernel that does not gives 0, as it
// does for one in time-wait, and that is no owner. No state; any thread.

#include <QByteArray>
#include <QHostAddress>
#include <functional>
#include <optional>

#include <linux/netlink.h>

class SocketOwner
{
public:
    // Whether a socket its process has closed is given with its owner.
    enum class Closed { NotCounted, Counted };
    // The user id of the process holding the socket bound to address:port
    // and connected to peer:peerPort; none when no process holds such a
    // socket or the tables cannot be read.
    static std::optional<uint> Find(const QHostAddress& address, quint16 port, const QHostAddress& peer,
                                    quint16 peerPort, Closed closed = Closed::NotCounted);
    // Asks the kernel's socket diagnostics (netlink): `request` is a request
    // of SOCK_DIAG_BY_FAMILY (a dump when `dump`), sent after its header.
    // Each message of the answer goes to `take`, checked to lie within what
    // came, until the kernel is done or `take` wants no more. Error: the
    // kernel refused (its error number in `error`); NoAnswer: it could not
    // be asked, or said nothing within `waitMs`.
    enum class Diagnosis { Done, Error, NoAnswer };
    static Diagnosis AskDiagnostics(const void* request, size_t size, bool dump, int waitMs,
                                    const std::function<bool(const nlmsghdr&)>& take, int* error = nullptr);
    // The kernel's answer for the one socket: Held (its owner in `owner`),
    // None, or CannotAsk (no socket diagnostics here).
    enum class Answer { Held, None, CannotAsk };
    static Answer AskKernel(const QHostAddress& address, quint16 port, const QHostAddress& peer, quint16 peerPort,
                            uint* owner, Closed closed = Closed::NotCounted);
    // The same from the kernel's tables, read whole.
    static std::optional<uint> FindInTables(const QHostAddress& address, quint16 port, const QHostAddress& peer,
                                            quint16 peerPort, Closed closed = Closed::NotCounted);
    // The same over the text of one table in the kernel's format.
    static std::optional<uint> FindInTable(const QByteArray& table, const QHostAddress& address, quint16 port,
                                           const QHostAddress& peer, quint16 peerPort,
                                           Closed closed = Closed::NotCounted);
};
