#include "socketowner.h"

#include <QFile>
#include <QScopeGuard>
#include <QList>
#include <QtEndian>
#include <cerrno>
#include <cstring>

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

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

// An address as the socket diagnostics give it: four 32-bit words in
// network byte order, the first alone for IPv4.
void ToDiagWords(const QHostAddress& address, bool v4, __be32 words[4])
{
    std::memset(words, 0, 4 * sizeof(__be32));
    if (v4) {
        words[0] = qToBigEndian<quint32>(address.toIPv4Address());
    } else {
        const Q_IPV6ADDR bytes = address.toIPv6Address();
        std::memcpy(words, bytes.c, 16);
    }
}

// Inode 0: no process holds the socket. A closed one's owner is the one the
// kernel gives, unless that is 0: what a kernel gives that does not know it.
bool Counts(qulonglong inode, uint uid, SocketOwner::Closed closed)
{
    return inode != 0 || (closed == SocketOwner::Closed::Counted && uid != 0);
}

QHostAddress FromDiagWords(const __be32 words[4], int family)
{
    if (family == AF_INET)
        return QHostAddress(qFromBigEndian<quint32>(words[0]));
    quint8 bytes[16];
    std::memcpy(bytes, words, 16);
    return QHostAddress(bytes);
}

}  // namespace

SocketOwner::Diagnosis SocketOwner::AskDiagnostics(const void* request, size_t size, bool dump, int waitMs,
                                                   const std::function<bool(const nlmsghdr&)>& take, int* error)
{
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0)
        return Diagnosis::NoAnswer;
    const auto closeIt = qScopeGuard([fd] { ::close(fd); });
    QByteArray ask(int(NLMSG_LENGTH(size)), '\0');
    auto* header = reinterpret_cast<nlmsghdr*>(ask.data());
    header->nlmsg_len = __u32(ask.size());
    header->nlmsg_type = SOCK_DIAG_BY_FAMILY;
    header->nlmsg_flags = NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0);
    header->nlmsg_seq = 1;
    std::memcpy(NLMSG_DATA(header), request, size);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, ask.constData(), size_t(ask.size()), 0, reinterpret_cast<const sockaddr*>(&kernel),
                 sizeof kernel) != ssize_t(ask.size()))
        return Diagnosis::NoAnswer;
    alignas(nlmsghdr) char reply[32768];
    for (;;) {
        pollfd event = {fd, POLLIN, 0};
        int ready;
        do
            ready = ::poll(&event, 1, waitMs);
        while (ready < 0 && errno == EINTR);
        if (ready <= 0)
            return Diagnosis::NoAnswer;
        ssize_t got;
        do
            got = ::recv(fd, reply, sizeof reply, MSG_DONTWAIT);
        while (got < 0 && errno == EINTR);
        if (got <= 0)
            return Diagnosis::NoAnswer;
        // Each message is read only within what came.
        const size_t came = size_t(got);
        for (size_t at = 0; at + sizeof(nlmsghdr) <= came;) {
            const auto* part = reinterpret_cast<const nlmsghdr*>(reply + at);
            if (part->nlmsg_len < sizeof(nlmsghdr) || part->nlmsg_len > came - at)
                return Diagnosis::NoAnswer;
            at += NLMSG_ALIGN(part->nlmsg_len);
            if (part->nlmsg_type == NLMSG_DONE)
                return Diagnosis::Done;
            if (part->nlmsg_type == NLMSG_ERROR) {
                if (part->nlmsg_len < __u32(NLMSG_LENGTH(sizeof(nlmsgerr))))
                    return Diagnosis::NoAnswer;
                if (error)
                    *error = -static_cast<const nlmsgerr*>(NLMSG_DATA(part))->error;
                return Diagnosis::Error;
            }
            if (!take(*part))
                return Diagnosis::Done;
        }
        // A lookup of one socket is answered in one message.
        if (!dump)
            return Diagnosis::Done;
    }
}

SocketOwner::Answer SocketOwner::AskKernel(const QHostAddress& address, quint16 port, const QHostAddress& peer,
                                           quint16 peerPort, uint* owner, Closed closed)
{
    bool addressV4 = false;
    bool peerV4 = false;
    address.toIPv4Address(&addressV4);
    peer.toIPv4Address(&peerV4);
    const bool v4 = addressV4 && peerV4;
    if (!v4 && (address.protocol() != QAbstractSocket::IPv6Protocol ||
                peer.protocol() != QAbstractSocket::IPv6Protocol))
        return Answer::CannotAsk;
    // No dump: the kernel looks the socket up by its ends (an IPv4 lookup
    // also finds an IPv6 socket on IPv4 ends).
    inet_diag_req_v2 request{};
    request.sdiag_family = v4 ? AF_INET : AF_INET6;
    request.sdiag_protocol = IPPROTO_TCP;
    request.idiag_states = ~0u;
    request.id.idiag_sport = qToBigEndian(port);
    request.id.idiag_dport = qToBigEndian(peerPort);
    ToDiagWords(address, v4, request.id.idiag_src);
    ToDiagWords(peer, v4, request.id.idiag_dst);
    request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    Answer answer = Answer::CannotAsk;
    int error = 0;
    // The answer is queued before the request's send returns: never waited
    // for (the window thread asks).
    const Diagnosis diagnosis = AskDiagnostics(&request, sizeof request, false, 0, [&](const nlmsghdr& part) {
        if (part.nlmsg_type != SOCK_DIAG_BY_FAMILY || part.nlmsg_len < __u32(NLMSG_LENGTH(sizeof(inet_diag_msg))))
            return true;
        const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(&part));
        // The lookup falls back on a listener of the first end: only the
        // socket with both ends asked for counts.
        const bool same =
            Same(FromDiagWords(found->id.idiag_src, found->idiag_family), qFromBigEndian(found->id.idiag_sport),
                 address, port) &&
            Same(FromDiagWords(found->id.idiag_dst, found->idiag_family), qFromBigEndian(found->id.idiag_dport), peer,
                 peerPort);
        answer = same && Counts(found->idiag_inode, found->idiag_uid, closed) ? Answer::Held : Answer::None;
        if (answer == Answer::Held)
            *owner = found->idiag_uid;
        return false;
    }, &error);
    if (diagnosis == Diagnosis::Error)
        return error == ENOENT ? Answer::None : Answer::CannotAsk;
    return diagnosis == Diagnosis::Done ? answer : Answer::CannotAsk;
}

std::optional<uint> SocketOwner::FindInTable(const QByteArray& table, const QHostAddress& address, quint16 port,
                                             const QHostAddress& peer, quint16 peerPort, Closed closed)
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
        // A closed socket's owner may not be listed; a newer socket on the
        // same ends may follow.
        if (uidOk && inodeOk && Counts(inode, uid, closed))
            return uid;
    }
    return std::nullopt;
}

std::optional<uint> SocketOwner::Find(const QHostAddress& address, quint16 port, const QHostAddress& peer,
                                      quint16 peerPort, Closed closed)
{
    // Any local user can connect as often as they like: the tables, read
    // whole, cost the window thread milliseconds a connection on a machine
    // with thousands of sockets. The kernel's lookup costs microseconds.
    uint owner = 0;
    switch (AskKernel(address, port, peer, peerPort, &owner, closed)) {
    case Answer::Held:
        return owner;
    case Answer::None:
        return std::nullopt;
    case Answer::CannotAsk:
        break;
    }
    return FindInTables(address, port, peer, peerPort, closed);
}

std::optional<uint> SocketOwner::FindInTables(const QHostAddress& address, quint16 port, const QHostAddress& peer,
                                              quint16 peerPort, Closed closed)
{
    // A socket of the IPv6 family lists IPv4 ends in their mapped form.
    for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        if (const std::optional<uint> owner = FindInTable(ReadTable(path), address, port, peer, peerPort, closed))
            return owner;
    }
    return std::nullopt;
}
