#pragma once

// Who holds the other end of a TCP connection on this machine: the user the
// kernel gives for the socket whose own end is the connection's far end.
// The kernel is asked for that one socket (its socket diagnostics, a lookup
// by both ends); where that cannot be asked, its socket tables
// (/proc/net/tcp and /proc/net/tcp6) are read whole, which costs as much as
// the machine has sockets. Only a socket that a process still holds counts:
// one already closed (orphaned, or in time-wait) is given without its owner.
// No state; any thread.

#include <QByteArray>
#include <QHostAddress>
#include <optional>

class SocketOwner
{
public:
    // The user id of the process holding the socket bound to address:port
    // and connected to peer:peerPort; none when no process holds such a
    // socket or the tables cannot be read.
    static std::optional<uint> Find(const QHostAddress& address, quint16 port, const QHostAddress& peer,
                                    quint16 peerPort);
    // The kernel's answer for the one socket: Held (its owner in `owner`),
    // None, or CannotAsk (no socket diagnostics here).
    enum class Answer { Held, None, CannotAsk };
    static Answer AskKernel(const QHostAddress& address, quint16 port, const QHostAddress& peer, quint16 peerPort,
                            uint* owner);
    // The same from the kernel's tables, read whole.
    static std::optional<uint> FindInTables(const QHostAddress& address, quint16 port, const QHostAddress& peer,
                                            quint16 peerPort);
    // The same over the text of one table in the kernel's format.
    static std::optional<uint> FindInTable(const QByteArray& table, const QHostAddress& address, quint16 port,
                                           const QHostAddress& peer, quint16 peerPort);
};
