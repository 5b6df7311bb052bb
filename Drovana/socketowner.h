#pragma once

// Who holds the other end of a TCP connection on this machine: the user the
// kernel's socket tables (/proc/net/tcp and /proc/net/tcp6) list for the
// socket whose own end is the connection's far end. Only a socket that a
// process still holds counts: one already closed (orphaned, or in time-wait)
// is listed without its owner. No state; any thread.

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
    // The same over the text of one table in the kernel's format.
    static std::optional<uint> FindInTable(const QByteArray& table, const QHostAddress& address, quint16 port,
                                           const QHostAddress& peer, quint16 peerPort);
};
