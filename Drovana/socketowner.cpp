#include "socketowner.h"

#include <QFile>
#include <QList>
#include <QtEndian>
#include <cstring>

namespace
{

// A table's address: the raw 32-bit words of the address in network byte
// order, each printed as the number the machine reads from it.
bool ParseAddress(const QByteArray& hex, QHostAddress* address)
{
    if (hex.size() != 8 && hex.size() != 32)
        return false;
    uchar bytes[16];
    for (int word = 0; word < hex.size() / 8; ++word) {
        bool ok = false;
        const quint32 value = hex.mid(word * 8, 8).toUInt(&ok, 16);
        if (!ok)
            return false;
        std::memcpy(bytes + word * 4, &value, 4);
    }
    if (hex.size() == 8)
        address->setAddress(qFromBigEndian<quint32>(bytes));
    else
        address->setAddress(bytes);
    return true;
}

bool ParseEnd(const QByteArray& text, QHostAddress* address, quint16* port)
{
    const int colon = int(text.indexOf(':'));
    if (colon < 0 || text.size() - colon - 1 != 4)
        return false;
    bool ok = false;
    *port = quint16(text.mid(colon + 1).toUInt(&ok, 16));
    return ok && ParseAddress(text.left(colon), address);
}

bool Same(const QHostAddress& listed, quint16 listedPort, const QHostAddress& wanted, quint16 wantedPort)
{
    return listedPort == wantedPort && listed.isEqual(wanted, QHostAddress::ConvertV4MappedToIPv4);
}

QByteArray ReadTable(const char* path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // The kernel's tables report no size: read to the end.
    QByteArray table;
    char chunk[16384];
    for (qint64 got; (got = file.read(chunk, sizeof chunk)) > 0;)
        table.append(chunk, got);
    return table;
}

}  // namespace

std::optional<uint> SocketOwner::FindInTable(const QByteArray& table, const QHostAddress& address, quint16 port,
                                             const QHostAddress& peer, quint16 peerPort)
{
    // "sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ..."
    for (const QByteArray& line : table.split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() < 10 || !fields[0].endsWith(':'))
            continue;
        QHostAddress local;
        QHostAddress remote;
        quint16 localPort = 0;
        quint16 remotePort = 0;
        if (!ParseEnd(fields[1], &local, &localPort) || !ParseEnd(fields[2], &remote, &remotePort))
            continue;
        if (!Same(local, localPort, address, port) || !Same(remote, remotePort, peer, peerPort))
            continue;
        bool uidOk = false;
        bool inodeOk = false;
        const uint uid = fields[7].toUInt(&uidOk);
        const qulonglong inode = fields[9].toULongLong(&inodeOk);
        // Inode 0: no process holds the socket any more, and its owner is
        // not listed; a newer socket on the same ends may follow.
        if (uidOk && inodeOk && inode != 0)
            return uid;
    }
    return std::nullopt;
}

std::optional<uint> SocketOwner::Find(const QHostAddress& address, quint16 port, const QHostAddress& peer,
                                      quint16 peerPort)
{
    // A socket of the IPv6 family lists IPv4 ends in their mapped form.
    for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        if (const std::optional<uint> owner = FindInTable(ReadTable(path), address, port, peer, peerPort))
            return owner;
    }
    return std::nullopt;
}
