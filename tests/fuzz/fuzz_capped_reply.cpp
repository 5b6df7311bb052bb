// The reader of capped web fetches (CappedReply), fed as a web server feeds
// it: a server on the loopback in this process answers the reader's GET with
// the input, in reads cut where the input has the 0xFF 0xFE marker, then
// closes, or holds the connection open. A redirect the reader follows opens
// a new connection: the pieces that follow answer it. The first three bytes
// set the request: byte 0 the redirect policy (low two bits: the manager's
// default, manual, no less safe, same origin), the most redirects (next
// three bits) and whether the server holds on after its pieces (bit 5: the
// request then has a short deadline); bytes 1-2 the cap on the body
// (big-endian). A redirect to anywhere but this server is refused by the
// caller, so that nothing leaves the loopback.
//
// Besides memory errors it checks what the reader promises its callers:
// finished once, and only after the server went away, the reply ended or
// its deadline passed; no more body bytes than the cap; no more hops than
// the redirects allowed; a reply cut off for its size fails as canceled; a
// reply taken whole has all the body its length names, and one that only
// the server's close could end is never whole while the server holds on.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <QDeadlineTimer>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>

#include "AppFuzzSupport.h"
#include "FuzzSupport.h"
#include "cappedreply.h"
#include "serviceutils.h"

namespace {

// Generous bounds: each step takes microseconds on the loopback.
constexpr int kWaitMs = 10000;
// The deadline of a request whose server holds on, and of one whose server
// closes (which it never reaches).
constexpr qint64 kHeldDeadlineMs = 100;
constexpr qint64 kDeadlineMs = 60000;

void Fault(const char* what)
{
    std::fprintf(stderr, "fuzz_capped_reply: %s\n", what);
    std::abort();
}

int Listener(unsigned short& port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0)
        Fault("no loopback listener");
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return fd;
}

bool Readable(int fd)
{
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, 0) > 0 && (entry.revents & POLLIN) != 0;
}

// Runs the event loop until `done` or the bound; false at the bound.
template <typename Done>
bool Spin(Done done)
{
    QDeadlineTimer deadline(kWaitMs);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

// The server's side of one connection: accepted, its request read whole.
class Server
{
public:
    Server()
    {
        static unsigned short port = 0;
        static const int listening = Listener(port);
        m_listening = listening;
        m_port = port;
    }
    ~Server()
    {
        for (int fd : m_connections)
            ::close(fd);
        // A connection the reader opened last and this server never took.
        while (Readable(m_listening)) {
            const int fd = ::accept4(m_listening, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                break;
            ::close(fd);
        }
    }

    unsigned short Port() const { return m_port; }
    int Connections() const { return int(m_connections.size()); }

    // Takes a connection the reader opened, if one is waiting, and reads its
    // request: the pieces that follow answer it.
    bool TakeNewConnection(const QNetworkReply* reply)
    {
        if (!Readable(m_listening))
            return false;
        const int fd = ::accept4(m_listening, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            return false;
        m_connections.push_back(fd);
        std::string request;
        const bool whole = Spin([&] {
            char buffer[4096];
            ssize_t n;
            while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
                request.append(buffer, size_t(n));
            return request.find("\r\n\r\n") != std::string::npos || n == 0 || reply->isFinished();
        });
        if (!whole)
            Fault("the reader never sent its request");
        if (request.rfind("GET /", 0) != 0 && !reply->isFinished())
            Fault("the reader sent no GET");
        return true;
    }

    // Takes the connections the reader opens until it has made `hops` of
    // them (the first and one per redirect it follows) or ended.
    void Follow(const QNetworkReply* reply, int hops)
    {
        if (!Spin([&] {
                while (Connections() < hops && TakeNewConnection(reply)) {
                }
                return Connections() >= hops || reply->isFinished();
            }))
            Fault("the reader never connected");
    }

    // One read's worth, sent on the newest connection; the reader's event
    // loop then takes it before the next piece is sent.
    void Send(const std::string& piece)
    {
        if (m_connections.empty())
            return;
        const int fd = m_connections.back();
        size_t sent = 0;
        QDeadlineTimer deadline(kWaitMs);
        while (sent < piece.size() && !deadline.hasExpired()) {
            const ssize_t n = ::send(fd, piece.data() + sent, piece.size() - sent, MSG_NOSIGNAL);
            if (n > 0)
                sent += size_t(n);
            else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                QCoreApplication::processEvents();  // the reader's buffers are full
            else
                break;  // the reader closed: the rest is lost, as from a real server
        }
        for (int i = 0; i < 3; ++i)
            QCoreApplication::processEvents();
    }

    // The server is done: every connection ends.
    void Close()
    {
        for (int fd : m_connections)
            ::shutdown(fd, SHUT_RDWR);
    }

private:
    int m_listening = -1;
    unsigned short m_port = 0;
    std::vector<int> m_connections;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::StartApplication();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3)
        return 0;
    const int policyByte = data[0] & 3;
    const int maxRedirects = (data[0] >> 2) & 7;
    const bool held = (data[0] & 0x20) != 0;
    const qint64 cap = (qint64(data[1]) << 8) | data[2];
    const std::vector<std::string> pieces = fuzz::pieces(data + 3, size - 3);

    Server server;
    CappedNetworkManager manager;
    // The reader serves direct fetches only; a proxy in the environment
    // would hand the request to Qt.
    manager.setProxy(QNetworkProxy::NoProxy);
    QNetworkRequest request(QUrl(QString("http://127.0.0.1:%1/file?x=1").arg(server.Port())));
    if (policyByte != 0) {
        const QNetworkRequest::RedirectPolicy policies[] = {QNetworkRequest::ManualRedirectPolicy,
                                                            QNetworkRequest::NoLessSafeRedirectPolicy,
                                                            QNetworkRequest::SameOriginRedirectPolicy};
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, policies[policyByte - 1]);
    }
    request.setMaximumRedirectsAllowed(maxRedirects);
    request.setTransferTimeout(60000);
    std::unique_ptr<QNetworkReply> reply(
        ServiceUtils::CappedGet(&manager, request, cap, held ? kHeldDeadlineMs : kDeadlineMs));
    if (qobject_cast<CappedReply*>(reply.get()) == nullptr)
        Fault("the fetch did not go to the capped reader");

    int finished = 0;
    int hops = 1;
    qint64 bodyRead = 0;
    QObject::connect(reply.get(), &QNetworkReply::finished, [&] { ++finished; });
    QObject::connect(reply.get(), &QNetworkReply::readyRead, [&] { bodyRead += reply->readAll().size(); });
    QObject::connect(reply.get(), &QNetworkReply::redirected, [&](const QUrl& next) {
        // Nothing but this server: the loopback, this port, plain text.
        if (next.scheme() != "http" || next.host() != "127.0.0.1" || next.port() != server.Port())
            reply->abort();
        else
            ++hops;
    });

    server.Follow(reply.get(), hops);
    for (const std::string& piece : pieces) {
        if (reply->isFinished())
            break;
        server.Follow(reply.get(), hops);
        server.Send(piece);
    }
    // A redirect in the last piece: its connection gets nothing.
    server.Follow(reply.get(), hops);
    if (!held)
        server.Close();
    if (!Spin([&] { return reply->isFinished(); }))
        Fault(held ? "the reply outlived its deadline" : "the reply never finished after the server closed");
    bodyRead += reply->readAll().size();
    fuzz::Settle();

    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const bool chunked = reply->rawHeader("Transfer-Encoding").toLower().contains("chunked");
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    const bool bodyless = status == 204 || status == 304;
    if (ServiceUtils::Completed(reply.get()) && !bodyless && !chunked) {
        if (length.isValid() && bodyRead != length.toLongLong())
            Fault("a reply taken whole lacks body its length names");
        if (!length.isValid() && held)
            Fault("a reply that only the close could end was taken whole while the server held on");
    }

    if (finished != 1)
        Fault("finished not exactly once");
    if (bodyRead > cap)
        Fault("more body than the cap");
    if (hops > 1 + maxRedirects)
        Fault("more hops than the redirects allowed");
    if (reply->property(CappedReply::kTooLargeProperty).toBool() &&
        reply->error() != QNetworkReply::OperationCanceledError)
        Fault("a reply cut off for its size did not fail as canceled");
    reply.reset();
    fuzz::Settle();
    return 0;
}
