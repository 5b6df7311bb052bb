#include "cappedreply.h"

#include <cctype>
#include <cstring>
#include <limits>

#include <QAuthenticator>
#include <QCryptographicHash>
#include <QDebug>
#include <QNetworkProxy>
#include <QNetworkProxyFactory>
#include <QRandomGenerator>
#include <QTcpSocket>
#ifndef QT_NO_SSL
#include <QSslSocket>
#endif

namespace
{
bool IsWebScheme(const QString& scheme)
{
    return scheme.compare("http", Qt::CaseInsensitive) == 0 || scheme.compare("https", Qt::CaseInsensitive) == 0;
}

bool IsRedirect(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 305 || status == 307 || status == 308;
}

// A decimal or hexadecimal count of at most 15 digits (no overflow), or -1.
qint64 ParseCount(const QByteArray& text, int base)
{
    const QByteArray digits = text.trimmed();
    if (digits.isEmpty() || digits.size() > 15)
        return -1;
    for (char c : digits) {
        const bool ok = base == 10 ? (c >= '0' && c <= '9') : std::isxdigit(static_cast<unsigned char>(c)) != 0;
        if (!ok)
            return -1;
    }
    return digits.toLongLong(nullptr, base);
}

// The proxy the manager's own replies would take to that address (NoProxy
// for none), as QNetworkAccessManager chooses it.
QNetworkProxy ProxyFor(const QNetworkAccessManager* manager, const QUrl& url)
{
    QNetworkProxy chosen = manager->proxy();
    if (chosen.type() == QNetworkProxy::DefaultProxy) {
        const QNetworkProxyQuery query(url);
        const QList<QNetworkProxy> found = manager->proxyFactory() != nullptr ? manager->proxyFactory()->queryProxy(query)
                                                                              : QNetworkProxyFactory::proxyForQuery(query);
        chosen = found.value(0, QNetworkProxy(QNetworkProxy::NoProxy));
    }
    if (chosen.type() == QNetworkProxy::DefaultProxy)
        chosen = QNetworkProxy(QNetworkProxy::NoProxy);
    return chosen;
}

bool IsSecure(const QUrl& url)
{
    return url.scheme().compare("https", Qt::CaseInsensitive) == 0;
}

// An HTTP proxy asked for a plain http address with the whole address in the
// request line (as Qt asks it), not through a tunnel: a proxy may refuse
// tunnels to port 80.
bool AsksForTheAddress(const QNetworkProxy& proxy, const QUrl& url)
{
    return !IsSecure(url) &&
           (proxy.type() == QNetworkProxy::HttpProxy || proxy.type() == QNetworkProxy::HttpCachingProxy);
}

// This reader goes direct, through a SOCKS5 proxy, through an HTTP proxy
// (asked for the address, or a tunnel for https); a caching proxy only for
// plain http, as Qt uses one.
bool CanGoThrough(const QNetworkProxy& proxy, const QUrl& url)
{
    switch (proxy.type()) {
    case QNetworkProxy::NoProxy:
    case QNetworkProxy::Socks5Proxy:
    case QNetworkProxy::HttpProxy: return true;
    case QNetworkProxy::HttpCachingProxy: return !IsSecure(url);
    default: return false;
    }
}

// The host and port of an address as a request names them: the host in its
// ASCII form, an IPv6 address bracketed.
QByteArray Authority(const QUrl& url, bool withDefaultPort)
{
    QByteArray host = QUrl::toAce(url.host());
    if (host.isEmpty())
        host = url.host().toLatin1();
    if (host.contains(':'))
        host = '[' + host + ']';
    const int defaultPort = IsSecure(url) ? 443 : 80;
    if (withDefaultPort || url.port(defaultPort) != defaultPort)
        host += ':' + QByteArray::number(url.port(defaultPort));
    return host;
}

// Where the head at the front of buffer ends (CR LF CR LF, or bare LF LF),
// with the length of that separator; -1 while it has not come.
int HeadEnd(const QByteArray& buffer, int* separator)
{
    const int end = buffer.indexOf("\r\n\r\n");
    const int bareEnd = buffer.indexOf("\n\n");
    if (end >= 0 && (bareEnd < 0 || end < bareEnd)) {
        *separator = 4;
        return end;
    }
    *separator = 2;
    return bareEnd;
}

// A reply head taken apart: "HTTP/1.x <status> <reason>" and its fields,
// those of one name joined by ", " in their order. The origin's head and a
// proxy's answer to a tunnel's request are read by it alike.
struct ReplyHead
{
    enum Fault { None, StatusLine, FieldLine };

    int status = 0;
    QByteArray reason;
    QList<QPair<QByteArray, QByteArray>> fields;

    // The field's value, or an invalid variant when the head has none.
    QVariant Field(const char* name) const
    {
        for (const auto& field : fields) {
            if (field.first.compare(name, Qt::CaseInsensitive) == 0)
                return field.second;
        }
        return QVariant();
    }

    // The head without its blank line; the fields of an interim (1xx) head
    // are not read.
    Fault Parse(const QByteArray& head)
    {
        QList<QByteArray> lines = head.split('\n');
        for (QByteArray& line : lines) {
            if (line.endsWith('\r'))
                line.chop(1);
        }
        const QByteArray statusLine = lines.value(0);
        const QList<QByteArray> words = statusLine.split(' ');
        const qint64 code = words.size() >= 2 ? ParseCount(words[1], 10) : -1;
        if (!statusLine.startsWith("HTTP/1.") || code < 100 || code > 999)
            return StatusLine;
        status = int(code);
        reason = statusLine.mid(words[0].size() + words[1].size() + 2);
        if (status < 200)
            return None;
        for (int i = 1; i < lines.size(); ++i) {
            const int colon = lines[i].indexOf(':');
            if (colon <= 0)
                return FieldLine;
            const QByteArray name = lines[i].left(colon).trimmed();
            const QByteArray value = lines[i].mid(colon + 1).trimmed();
            bool joined = false;
            for (auto& field : fields) {
                if (field.first.compare(name, Qt::CaseInsensitive) == 0) {
                    field.second += ", " + value;
                    joined = true;
                }
            }
            if (!joined)
                fields.append({name, value});
        }
        return None;
    }
};

// Takes one CRLF- (or LF-) ended line off the front of buffer; false when
// none is complete yet.
bool TakeLine(QByteArray& buffer, QByteArray* line)
{
    const int end = buffer.indexOf('\n');
    if (end < 0)
        return false;
    *line = buffer.left(end);
    if (line->endsWith('\r'))
        line->chop(1);
    buffer.remove(0, end + 1);
    return true;
}
}  // namespace

namespace
{
struct Challenge
{
    QByteArray scheme;  // lower case
    QList<QPair<QByteArray, QByteArray>> params;  // names lower case, values unquoted

    QByteArray Param(const char* name) const
    {
        for (const auto& param : params) {
            if (param.first == name)
                return param.second;
        }
        return QByteArray();
    }
};

bool IsTokenChar(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (c != 0 && std::strchr("!#$%&'*+-.^_`|~/", c) != nullptr);
}

void SkipSpace(const QByteArray& text, int& at)
{
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t'))
        ++at;
}

QByteArray ReadToken(const QByteArray& text, int& at)
{
    const int start = at;
    while (at < text.size() && IsTokenChar(text[at]))
        ++at;
    return text.mid(start, at - start);
}

// A quoted string from its opening quote; false when it does not end.
bool ReadQuoted(const QByteArray& text, int& at, QByteArray* value)
{
    ++at;
    while (at < text.size()) {
        const char c = text[at++];
        if (c == '"')
            return true;
        if (c == '\\' && at < text.size())
            *value += text[at++];
        else
            *value += c;
    }
    return false;
}

// The challenges of a WWW- or Proxy-Authenticate value: "scheme [token68 |
// name=value, ...]", challenges and parameters all separated by commas. A
// value that cannot be read ends the list where it went wrong.
QList<Challenge> ParseChallenges(const QByteArray& text)
{
    QList<Challenge> challenges;
    int at = 0;
    while (at < text.size()) {
        SkipSpace(text, at);
        if (at < text.size() && text[at] == ',') {
            ++at;
            continue;
        }
        const QByteArray token = ReadToken(text, at);
        if (token.isEmpty())
            break;
        SkipSpace(text, at);
        if (at >= text.size() || text[at] != '=') {
            // A new scheme.
            challenges.append({token.toLower(), {}});
            continue;
        }
        ++at;
        SkipSpace(text, at);
        if (challenges.isEmpty())
            break;
        QByteArray value;
        if (at < text.size() && text[at] == '"') {
            if (!ReadQuoted(text, at, &value))
                break;
        } else if (at >= text.size() || text[at] == ',' || text[at] == '=') {
            // A token68 ("abc=="): no parameter this code reads.
            while (at < text.size() && text[at] != ',')
                ++at;
            continue;
        } else {
            value = ReadToken(text, at);
        }
        challenges.last().params.append({token.toLower(), value});
    }
    return challenges;
}

QByteArray Quoted(const QByteArray& value)
{
    QByteArray quoted = "\"";
    for (char c : value) {
        if (c == '"' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    return quoted + '"';
}

// Strength of a Digest algorithm this code speaks (SHA-256 above MD5), 0
// for one it does not.
int DigestStrength(const QByteArray& algorithm)
{
    const QByteArray name = algorithm.toUpper();
    if (name == "SHA-256" || name == "SHA-256-SESS")
        return 3;
    if (name.isEmpty() || name == "MD5" || name == "MD5-SESS")
        return 2;
    return 0;
}
}  // namespace

bool ProxyChallenge::Take(const QByteArray& proxyAuthenticate)
{
    const Challenge* best = nullptr;
    int bestStrength = 0;
    const QList<Challenge> challenges = ParseChallenges(proxyAuthenticate);
    for (const Challenge& challenge : challenges) {
        int strength = 0;
        if (challenge.scheme == "basic")
            strength = 1;
        else if (challenge.scheme == "digest" && !challenge.Param("nonce").isEmpty())
            strength = DigestStrength(challenge.Param("algorithm"));
        if (strength > bestStrength) {
            best = &challenge;
            bestStrength = strength;
        }
    }
    if (best == nullptr)
        return false;
    *this = ProxyChallenge();
    m_realm = best->Param("realm");
    if (best->scheme == "basic") {
        m_scheme = Scheme::Basic;
        return true;
    }
    m_scheme = Scheme::Digest;
    m_nonce = best->Param("nonce");
    m_opaque = best->Param("opaque");
    m_algorithm = best->Param("algorithm");
    m_sha256 = m_algorithm.toUpper().startsWith("SHA-256");
    m_session = m_algorithm.toUpper().endsWith("-SESS");
    m_stale = best->Param("stale").toLower() == "true";
    const QList<QByteArray> offered = best->Param("qop").split(',');
    for (const char* qop : {"auth", "auth-int"}) {
        for (const QByteArray& one : offered) {
            if (m_qop.isEmpty() && one.trimmed().toLower() == qop)
                m_qop = qop;
        }
    }
    return true;
}

QByteArray ProxyChallenge::Answer(const QByteArray& method, const QByteArray& uri, const QString& user,
                                  const QString& password, const QByteArray& cnonce)
{
    const QByteArray name = user.toUtf8();
    if (m_scheme == Scheme::Basic)
        return "Basic " + (name + ':' + password.toUtf8()).toBase64();
    if (m_scheme != Scheme::Digest)
        return QByteArray();
    const auto hash = [this](const QByteArray& text) {
        return QCryptographicHash::hash(text, m_sha256 ? QCryptographicHash::Sha256 : QCryptographicHash::Md5).toHex();
    };
    QByteArray clientNonce = cnonce;
    if (clientNonce.isEmpty()) {
        quint32 words[4];
        QRandomGenerator::system()->fillRange(words);
        clientNonce = QByteArray(reinterpret_cast<const char*>(words), sizeof words).toHex();
    }
    const QByteArray& realm = m_realm;
    const QByteArray count = QByteArray::number(++m_nonceCount, 16).rightJustified(8, '0');
    QByteArray secret = hash(name + ':' + realm + ':' + password.toUtf8());
    if (m_session)
        secret = hash(secret + ':' + m_nonce + ':' + clientNonce);
    // Neither CONNECT nor GET carries a body: auth-int hashes an empty one.
    QByteArray request = method + ':' + uri;
    if (m_qop == "auth-int")
        request += ':' + hash(QByteArray());
    const QByteArray response =
        m_qop.isEmpty() ? hash(secret + ':' + m_nonce + ':' + hash(request))
                        : hash(secret + ':' + m_nonce + ':' + count + ':' + clientNonce + ':' + m_qop + ':' + hash(request));
    QByteArray answer = "Digest username=" + Quoted(name) + ", realm=" + Quoted(realm) + ", nonce=" + Quoted(m_nonce) +
                        ", uri=" + Quoted(uri) + ", response=" + Quoted(response);
    if (!m_algorithm.isEmpty())
        answer += ", algorithm=" + m_algorithm;
    if (!m_opaque.isEmpty())
        answer += ", opaque=" + Quoted(m_opaque);
    if (!m_qop.isEmpty())
        answer += ", qop=" + m_qop + ", nc=" + count + ", cnonce=" + Quoted(clientNonce);
    return answer;
}

QNetworkReply::NetworkError CappedReply::ErrorOfStatus(int status)
{
    switch (status) {
    case 400: return ProtocolInvalidOperationError;
    case 401: return AuthenticationRequiredError;
    case 403: return ContentAccessDenied;
    case 404: return ContentNotFoundError;
    case 405: return ContentOperationNotPermittedError;
    case 407: return ProxyAuthenticationRequiredError;
    case 409: return ContentConflictError;
    case 410: return ContentGoneError;
    case 418: return ProtocolInvalidOperationError;
    case 500: return InternalServerError;
    case 501: return OperationNotImplementedError;
    case 503: return ServiceUnavailableError;
    default: break;
    }
    if (status >= 500)
        return UnknownServerError;
    if (status >= 400)
        return UnknownContentError;
    return NoError;
}

CappedReply::CappedReply(QNetworkAccessManager* manager, const QNetworkRequest& request, qint64 maxBodyBytes,
                         qint64 deadlineMs)
    : QNetworkReply(manager), m_manager(manager), m_maxBodyBytes(maxBodyBytes)
{
    setRequest(request);
    setOperation(QNetworkAccessManager::GetOperation);
    setUrl(request.url());
    open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    const int timeoutMs = request.transferTimeout() > 0 ? request.transferTimeout() : manager->transferTimeout();
    m_timeout.setSingleShot(true);
    m_timeout.setInterval(timeoutMs);
    connect(&m_timeout, &QTimer::timeout, this, &CappedReply::OnTimeout);
    // Runs from now over every hop and is never restarted, so that a server
    // sending a byte now and then cannot hold the reply open.
    m_deadline.setSingleShot(true);
    m_deadline.setTimerType(Qt::PreciseTimer);
    connect(&m_deadline, &QTimer::timeout, this, &CappedReply::OnDeadline);
    const qint64 deadline = deadlineMs > 0 ? deadlineMs : kDefaultDeadlineMs;
    m_deadline.start(int(qMin<qint64>(deadline, std::numeric_limits<int>::max())));
    // Started from the event loop, as Qt's own replies are, so that the
    // caller has connected to the reply before anything can happen.
    QMetaObject::invokeMethod(
        this, [this] {
            if (!m_ended)
                StartHop(url());
        },
        Qt::QueuedConnection);
}

CappedReply::~CappedReply()
{
    if (m_socket) {
        m_socket->disconnect(this);
        m_socket->abort();
    }
}

qint64 CappedReply::bytesAvailable() const
{
    return m_body.size() + QNetworkReply::bytesAvailable();
}

void CappedReply::abort()
{
    if (m_ended)
        return;
    m_body.clear();
    Fail(OperationCanceledError, tr("Operation canceled"));
}

void CappedReply::close()
{
    abort();
    QNetworkReply::close();
}

qint64 CappedReply::readData(char* data, qint64 maxSize)
{
    if (m_body.isEmpty())
        return m_ended ? -1 : 0;
    const qint64 count = qMin<qint64>(maxSize, m_body.size());
    memcpy(data, m_body.constData(), count);
    m_body.remove(0, count);
    return count;
}

void CappedReply::StartHop(const QUrl& target)
{
    DropSocket();
    m_state = State::Connecting;
    m_framing = Framing::UntilClose;
    m_pending.clear();
    m_body.clear();
    m_bodyReceived = 0;
    m_remaining = 0;
    m_framingBytes = 0;
    m_status = 0;
    if (!IsWebScheme(target.scheme()) || target.host().isEmpty()) {
        Fail(ProtocolUnknownError, tr("Protocol \"%1\" is unknown").arg(target.scheme()));
        return;
    }
    const bool secure = IsSecure(target);
    m_proxy = ProxyFor(m_manager, target);
    if (!CanGoThrough(m_proxy, target)) {
        Fail(UnknownProxyError, tr("No way through the proxy of \"%1\"").arg(m_proxy.hostName()));
        return;
    }
    if (m_proxy != m_challengingProxy) {
        // Credentials answer the proxy that asked for them, no other.
        m_challengingProxy = m_proxy;
        m_proxyChallenge = ProxyChallenge();
        m_proxyUser.clear();
        m_proxyPassword.clear();
    }
    m_askProxyForAddress = AsksForTheAddress(m_proxy, target);
    m_tunnel = secure && m_proxy.type() == QNetworkProxy::HttpProxy;
    m_tunnelOpen = false;
#ifndef QT_NO_SSL
    if (secure) {
        auto* tls = new QSslSocket;
        m_socket.reset(tls);
        tls->setSslConfiguration(request().sslConfiguration());
        // Through a tunnel the socket is connected to the proxy: the
        // certificate must still name the origin.
        tls->setPeerVerifyName(target.host());
        connect(tls, &QSslSocket::encrypted, this, &CappedReply::OnConnected);
        if (m_tunnel)
            connect(tls, &QSslSocket::connected, this, &CappedReply::OnProxyConnected);
    }
#else
    if (secure) {
        Fail(ProtocolUnknownError, tr("TLS is not available"));
        return;
    }
#endif
    if (!secure) {
        m_socket = std::make_unique<QTcpSocket>();
        connect(m_socket.get(), &QTcpSocket::connected, this, &CappedReply::OnConnected);
    }
    // The proxy's own connection is read here as the server's is, under the
    // same limits, also its answer to a tunnel's request (the socket's own
    // proxy code would read that without a bound); a SOCKS5 proxy the socket
    // goes through.
    m_socket->setProxy(m_askProxyForAddress || m_tunnel ? QNetworkProxy(QNetworkProxy::NoProxy) : m_proxy);
    connect(m_socket.get(), &QTcpSocket::proxyAuthenticationRequired, this,
            [this](const QNetworkProxy& proxy, QAuthenticator* authenticator) {
                emit m_manager->proxyAuthenticationRequired(proxy, authenticator);
            });
    // Bounded before the first byte can arrive: the socket never holds more
    // than this unread, whoever is slow to read it.
    m_socket->setReadBufferSize(kSocketBufferBytes);
    connect(m_socket.get(), &QTcpSocket::readyRead, this, &CappedReply::OnReadyRead);
    connect(m_socket.get(), &QTcpSocket::disconnected, this, &CappedReply::OnDisconnected);
    connect(m_socket.get(), &QTcpSocket::errorOccurred, this, &CappedReply::OnSocketError);
    Touch();
    const quint16 port = quint16(target.port(secure ? 443 : 80));
#ifndef QT_NO_SSL
    if (secure && !m_tunnel) {
        static_cast<QSslSocket*>(m_socket.get())->connectToHostEncrypted(target.host(), port);
        return;
    }
#endif
    if (m_askProxyForAddress || m_tunnel) {
        m_socket->connectToHost(m_proxy.hostName(), m_proxy.port());
        return;
    }
    m_socket->connectToHost(target.host(), port);
}

void CappedReply::OnConnected()
{
    Touch();
    const QUrl target = url();
    QUrl copy = target;
    QUrl::FormattingOptions format = QUrl::RemoveFragment | QUrl::RemoveUserInfo | QUrl::FullyEncoded;
    // A proxy is asked for the whole address; a server for its path.
    if (!m_askProxyForAddress)
        format |= QUrl::RemoveScheme | QUrl::RemoveAuthority;
    if (copy.path().isEmpty())
        copy.setPath("/");
    else
        format |= QUrl::NormalizePathSegments;
    const QByteArray host = Authority(target, false);

    QList<QPair<QByteArray, QByteArray>> headers = {
        {"Host", host},
        {"Connection", "close"},
        // The body is taken as it comes: no compression to undo.
        {"Accept-Encoding", "identity"},
        {"Accept-Language", "en-US,*"},
        {"User-Agent", "Mozilla/5.0"},
    };
    if (m_askProxyForAddress && m_proxyChallenge.Taken() != ProxyChallenge::Scheme::None)
        headers.append({"Proxy-Authorization", m_proxyChallenge.Answer("GET", copy.toEncoded(format), m_proxyUser,
                                                                       m_proxyPassword)});
    for (const QByteArray& name : request().rawHeaderList()) {
        bool replaced = false;
        for (auto& header : headers) {
            if (header.first.compare(name, Qt::CaseInsensitive) == 0) {
                header.second = request().rawHeader(name);
                replaced = true;
            }
        }
        if (!replaced)
            headers.append({name, request().rawHeader(name)});
    }
    QByteArray head = "GET " + copy.toEncoded(format) + " HTTP/1.1\r\n";
    for (const auto& header : headers)
        head += header.first + ": " + header.second + "\r\n";
    head += "\r\n";
    m_socket->write(head);
    m_state = State::Head;
}

void CappedReply::OnProxyConnected()
{
    Touch();
    const QByteArray authority = Authority(url(), true);
    QByteArray head = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority +
                      "\r\nProxy-Connection: keep-alive\r\nUser-Agent: Mozilla/5.0\r\n";
    // Only in answer to the proxy's challenge, and only the proxy sees it:
    // the origin's request goes inside the tunnel.
    if (m_proxyChallenge.Taken() != ProxyChallenge::Scheme::None)
        head += "Proxy-Authorization: " +
                m_proxyChallenge.Answer("CONNECT", authority, m_proxyUser, m_proxyPassword) + "\r\n";
    head += "\r\n";
    m_socket->write(head);
    m_state = State::Tunnel;
}

void CappedReply::OnReadyRead()
{
    Touch();
    while (!m_ended && m_socket && m_state != State::Connecting && m_socket->bytesAvailable() > 0) {
        m_pending += m_socket->read(kSocketBufferBytes);
        bool more = true;
        while (more && !m_ended && m_socket) {
            switch (m_state) {
            case State::Tunnel: more = StepTunnel(); break;
            case State::Head: more = StepHead(); break;
            case State::Body: more = StepBody(); break;
            case State::ChunkSize: more = StepChunkSize(); break;
            case State::ChunkData: more = StepChunkData(); break;
            case State::ChunkDataEnd: more = StepChunkDataEnd(); break;
            case State::Trailer: more = StepTrailer(); break;
            case State::Connecting:
            case State::Done: more = false; break;
            }
        }
    }
}

void CappedReply::OnDisconnected()
{
    if (m_ended || !m_socket)
        return;
    // What the socket still holds comes first.
    OnReadyRead();
    if (m_ended)
        return;
    if (m_state == State::Body && m_framing == Framing::UntilClose) {
        Complete();
        return;
    }
    if (m_state == State::Tunnel) {
        Fail(ProxyConnectionClosedError, tr("Proxy connection closed prematurely"));
        return;
    }
    Fail(RemoteHostClosedError, tr("Connection closed"));
}

void CappedReply::OnSocketError()
{
    if (m_ended || !m_socket)
        return;
    const QAbstractSocket::SocketError error = m_socket->error();
    if (error == QAbstractSocket::RemoteHostClosedError) {
        // Seen through disconnected(), which may follow.
        if (m_socket->state() == QAbstractSocket::UnconnectedState)
            OnDisconnected();
        return;
    }
    NetworkError code = UnknownNetworkError;
    switch (error) {
    case QAbstractSocket::ConnectionRefusedError: code = ConnectionRefusedError; break;
    case QAbstractSocket::HostNotFoundError: code = HostNotFoundError; break;
    case QAbstractSocket::SocketTimeoutError: code = TimeoutError; break;
    case QAbstractSocket::SslHandshakeFailedError: code = SslHandshakeFailedError; break;
    case QAbstractSocket::ProxyAuthenticationRequiredError: code = ProxyAuthenticationRequiredError; break;
    case QAbstractSocket::ProxyConnectionRefusedError: code = ProxyConnectionRefusedError; break;
    case QAbstractSocket::ProxyConnectionClosedError: code = ProxyConnectionClosedError; break;
    case QAbstractSocket::ProxyConnectionTimeoutError: code = ProxyTimeoutError; break;
    case QAbstractSocket::ProxyNotFoundError: code = ProxyNotFoundError; break;
    case QAbstractSocket::ProxyProtocolError: code = UnknownProxyError; break;
    default: break;
    }
    // The proxy itself asked for the address or the tunnel: its failures are
    // the proxy's.
    const bool toProxy = m_askProxyForAddress || (m_tunnel && !m_tunnelOpen);
    if (toProxy && (m_state == State::Connecting || m_state == State::Tunnel)) {
        if (code == ConnectionRefusedError)
            code = ProxyConnectionRefusedError;
        else if (code == HostNotFoundError)
            code = ProxyNotFoundError;
    }
    Fail(code, m_socket->errorString());
}

void CappedReply::OnTimeout()
{
    // No byte moved for the transfer time-out: ended as Qt ends its own.
    qDebug() << "<CappedReply> Transfer timed out:" << url().toString();
    abort();
}

void CappedReply::OnDeadline()
{
    if (m_ended)
        return;
    qDebug() << "<CappedReply> No whole reply within" << m_deadline.interval() << "ms:" << url().toString();
    // What arrived of an unfinished reply is no answer.
    m_body.clear();
    Fail(TimeoutError, tr("No whole reply within %1 ms").arg(m_deadline.interval()));
}

bool CappedReply::StepTunnel()
{
    int separator = 0;
    const int headEnd = HeadEnd(m_pending, &separator);
    const QString tooLarge = tr("Proxy reply header too large");
    if (headEnd < 0) {
        if (m_framingBytes + m_pending.size() > kMaxHeaderBytes)
            Fail(UnknownProxyError, tooLarge);
        return false;
    }
    m_framingBytes += headEnd + separator;
    if (m_framingBytes > kMaxHeaderBytes) {
        Fail(UnknownProxyError, tooLarge);
        return false;
    }
    ReplyHead answer;
    const ReplyHead::Fault fault = answer.Parse(m_pending.left(headEnd));
    m_pending.remove(0, headEnd + separator);
    if (fault != ReplyHead::None) {
        Fail(UnknownProxyError,
             fault == ReplyHead::StatusLine ? tr("Bad proxy reply status line") : tr("Bad proxy reply header line"));
        return false;
    }
    const int status = answer.status;
    // An interim answer counts with the final one, as for every reply.
    if (status < 200)
        return true;
    if (status == 407 && AnswerProxyChallenge(answer.Field("Proxy-Authenticate").toByteArray()))
        return false;
    // Failures as Qt names those of its own tunnels.
    switch (status / 100 == 2 ? 200 : status) {
    case 200: break;
    case 407: Fail(ProxyAuthenticationRequiredError, tr("Proxy requires authentication")); return false;
    case 403:
    case 405: Fail(ProxyConnectionRefusedError, tr("Proxy denied connection")); return false;
    case 404: Fail(HostNotFoundError, tr("Host not found")); return false;
    case 503: Fail(ConnectionRefusedError, tr("Connection refused")); return false;
    default: Fail(UnknownProxyError, tr("Proxy refused the tunnel (%1)").arg(status)); return false;
    }
    // TLS begins with the client: a proxy that sends more is not a tunnel.
    if (!m_pending.isEmpty() || m_socket->bytesAvailable() > 0) {
        Fail(UnknownProxyError, tr("Proxy sent data before the tunnel was used"));
        return false;
    }
#ifndef QT_NO_SSL
    m_tunnelOpen = true;
    m_framingBytes = 0;
    m_state = State::Connecting;
    static_cast<QSslSocket*>(m_socket.get())->startClientEncryption();
#endif
    return false;
}

bool CappedReply::AnswerProxyChallenge(const QByteArray& proxyAuthenticate)
{
    // A proxy that asks again and again (a nonce stale at every answer) is
    // not answered for ever.
    constexpr int kMostChallenges = 4;
    const bool answered = m_proxyChallenge.Taken() != ProxyChallenge::Scheme::None;
    ProxyChallenge challenge;
    if (++m_proxyChallenges > kMostChallenges || !challenge.Take(proxyAuthenticate))
        return false;
    // A stale nonce is no refusal of the credentials.
    if (!(answered && challenge.Stale())) {
        if (!answered && !m_proxy.user().isEmpty()) {
            m_proxyUser = m_proxy.user();
            m_proxyPassword = m_proxy.password();
        } else {
            QAuthenticator authenticator;
            authenticator.setUser(m_proxyUser);
            authenticator.setPassword(m_proxyPassword);
            emit m_manager->proxyAuthenticationRequired(m_proxy, &authenticator);
            if (m_ended)
                return false;
            const bool same = authenticator.user() == m_proxyUser && authenticator.password() == m_proxyPassword;
            if (authenticator.user().isEmpty() || (answered && same))
                return false;
            m_proxyUser = authenticator.user();
            m_proxyPassword = authenticator.password();
        }
    }
    m_proxyChallenge = challenge;
    qDebug() << "<CappedReply> Answering the proxy's" << (challenge.Taken() == ProxyChallenge::Scheme::Digest ? "Digest" : "Basic")
             << "challenge:" << m_proxy.hostName();
    // Asked again on a new connection, whatever the proxy would keep.
    StartHop(url());
    return true;
}

bool CappedReply::StepHead()
{
    int separator = 0;
    const int headEnd = HeadEnd(m_pending, &separator);
    // Interim heads count with the final one: a server cannot send them for
    // ever.
    if (headEnd < 0) {
        if (m_framingBytes + m_pending.size() > kMaxHeaderBytes)
            Fail(ProtocolFailure, tr("Reply header too large"));
        return false;
    }
    if (!CountFraming(headEnd + separator, tr("Reply header too large")))
        return false;
    const QByteArray head = m_pending.left(headEnd);
    m_pending.remove(0, headEnd + separator);
    return ApplyHead(head);
}

bool CappedReply::ApplyHead(const QByteArray& head)
{
    ReplyHead reply;
    const ReplyHead::Fault fault = reply.Parse(head);
    if (fault != ReplyHead::None) {
        Fail(ProtocolFailure, fault == ReplyHead::StatusLine ? tr("Bad reply status line") : tr("Bad reply header line"));
        return false;
    }
    if (reply.status < 200)
        return true;  // an interim answer; the real one follows
    // A proxy asked for the whole address wants credentials: answered in
    // the scheme it names, or the 407 is the reply.
    if (reply.status == 407 && m_askProxyForAddress &&
        AnswerProxyChallenge(reply.Field("Proxy-Authenticate").toByteArray()))
        return false;
    m_status = reply.status;
    const QByteArray& reason = reply.reason;
    const QList<QByteArray> oldNames = rawHeaderList();
    for (const QByteArray& name : oldNames)
        setRawHeader(name, QByteArray());
    const auto& fields = reply.fields;
    const auto field = [&reply](const char* name) { return reply.Field(name); };

    const QVariant location = field("Location");
    if (IsRedirect(m_status) && location.isValid()) {
        const QVariant policyValue = request().attribute(QNetworkRequest::RedirectPolicyAttribute);
        const auto policy = policyValue.isValid() ? QNetworkRequest::RedirectPolicy(policyValue.toInt())
                                                  : m_manager->redirectPolicy();
        const QUrl target = QUrl::fromEncoded(location.toByteArray());
        if (policy != QNetworkRequest::ManualRedirectPolicy) {
            if (++m_redirects > request().maximumRedirectsAllowed()) {
                Fail(TooManyRedirectsError, tr("Too many redirects"));
                return false;
            }
            const QUrl next = url().resolved(target);
            const bool insecure = url().scheme().compare("https", Qt::CaseInsensitive) == 0 &&
                                  next.scheme().compare("http", Qt::CaseInsensitive) == 0;
            const bool crossOrigin = url().scheme().compare(next.scheme(), Qt::CaseInsensitive) != 0 ||
                                     url().host().compare(next.host(), Qt::CaseInsensitive) != 0 ||
                                     url().port() != next.port();
            if (!IsWebScheme(next.scheme()) || next.host().isEmpty()) {
                Fail(ProtocolUnknownError, tr("Redirect to an unknown protocol"));
                return false;
            }
            if ((policy == QNetworkRequest::NoLessSafeRedirectPolicy && insecure) ||
                (policy == QNetworkRequest::SameOriginRedirectPolicy && crossOrigin)) {
                Fail(InsecureRedirectError, tr("Insecure redirect"));
                return false;
            }
            emit redirected(next);
            if (m_ended)
                return false;
            setUrl(next);
            StartHop(next);
            return false;
        }
        setAttribute(QNetworkRequest::RedirectionTargetAttribute, target);
    }

    for (const auto& f : fields)
        setRawHeader(f.first, f.second);
    setAttribute(QNetworkRequest::HttpStatusCodeAttribute, m_status);
    setAttribute(QNetworkRequest::HttpReasonPhraseAttribute, reason);
    setAttribute(QNetworkRequest::ConnectionEncryptedAttribute,
                 url().scheme().compare("https", Qt::CaseInsensitive) == 0);
    emit metaDataChanged();
    if (m_ended)
        return false;

    const bool chunked = field("Transfer-Encoding").toByteArray().toLower().contains("chunked");
    const QVariant length = field("Content-Length");
    if (m_status == 204 || m_status == 304) {
        Complete();
        return false;
    }
    if (chunked) {
        m_framing = Framing::Chunked;
        m_state = State::ChunkSize;
        return true;
    }
    if (length.isValid()) {
        m_remaining = ParseCount(length.toByteArray(), 10);
        if (m_remaining < 0) {
            Fail(ProtocolFailure, tr("Bad reply length"));
            return false;
        }
        if (m_remaining > m_maxBodyBytes) {
            CutOff();
            return false;
        }
        m_framing = Framing::Length;
        m_state = State::Body;
        if (m_remaining == 0) {
            Complete();
            return false;
        }
        return true;
    }
    m_framing = Framing::UntilClose;
    m_state = State::Body;
    return true;
}

bool CappedReply::StepBody()
{
    if (m_pending.isEmpty())
        return false;
    if (m_framing == Framing::UntilClose) {
        const QByteArray piece = m_pending;
        m_pending.clear();
        AddBody(piece);
        return false;
    }
    if (!TakeCounted())
        return false;
    if (m_remaining == 0) {
        Complete();
        return false;
    }
    return true;
}

bool CappedReply::StepChunkSize()
{
    QByteArray line;
    if (!NextLine(&line, 1024, tr("Bad chunk size")))
        return false;
    const int extension = line.indexOf(';');
    const QByteArray sizeText = (extension >= 0 ? line.left(extension) : line).trimmed();
    const qint64 size = ParseCount(sizeText, 16);
    if (size < 0) {
        Fail(ProtocolFailure, tr("Bad chunk size"));
        return false;
    }
    // Extensions and padding carry no body: one-byte chunks behind long
    // lines would otherwise make the cap a thousand times larger.
    if (!CountFraming(line.size() - sizeText.size(), tr("Reply chunk extensions too large")))
        return false;
    if (size == 0) {
        m_state = State::Trailer;
        return true;
    }
    // A chunk that would carry the body past the cap is refused before it
    // is read.
    if (m_bodyReceived + size > m_maxBodyBytes) {
        CutOff();
        return false;
    }
    m_remaining = size;
    m_state = State::ChunkData;
    return true;
}

bool CappedReply::StepChunkData()
{
    if (m_pending.isEmpty())
        return false;
    if (!TakeCounted())
        return false;
    if (m_remaining == 0)
        m_state = State::ChunkDataEnd;
    return true;
}

bool CappedReply::StepChunkDataEnd()
{
    QByteArray line;
    if (!NextLine(&line, 2, tr("Bad chunk end")))
        return false;
    if (!line.isEmpty()) {
        Fail(ProtocolFailure, tr("Bad chunk end"));
        return false;
    }
    m_state = State::ChunkSize;
    return true;
}

bool CappedReply::StepTrailer()
{
    // The trailer counts with the head: a server cannot send it for ever.
    const QString failure = tr("Reply trailer too large");
    QByteArray line;
    for (;;) {
        const qint64 before = m_pending.size();
        if (!NextLine(&line, kMaxHeaderBytes - m_framingBytes, failure))
            return false;
        if (!CountFraming(before - m_pending.size(), failure))
            return false;
        if (line.isEmpty()) {
            Complete();
            return false;
        }
    }
}

bool CappedReply::NextLine(QByteArray* line, qint64 most, const QString& failure)
{
    if (TakeLine(m_pending, line))
        return true;
    if (m_pending.size() > most)
        Fail(ProtocolFailure, failure);
    return false;
}

bool CappedReply::CountFraming(qint64 bytes, const QString& failure)
{
    m_framingBytes += bytes;
    if (m_framingBytes <= kMaxHeaderBytes)
        return true;
    Fail(ProtocolFailure, failure);
    return false;
}

bool CappedReply::TakeCounted()
{
    const qint64 count = qMin<qint64>(m_remaining, m_pending.size());
    const QByteArray piece = m_pending.left(count);
    m_pending.remove(0, count);
    m_remaining -= count;
    return AddBody(piece);
}

bool CappedReply::AddBody(const QByteArray& bytes)
{
    if (bytes.isEmpty())
        return true;
    m_bodyReceived += bytes.size();
    if (m_bodyReceived > m_maxBodyBytes) {
        CutOff();
        return false;
    }
    m_body += bytes;
    const qint64 total = m_framing == Framing::Length ? m_bodyReceived + m_remaining : -1;
    emit downloadProgress(m_bodyReceived, total);
    if (!m_ended)
        emit readyRead();
    return !m_ended;
}

void CappedReply::Complete()
{
    End(ErrorOfStatus(m_status), attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString());
}

void CappedReply::Fail(NetworkError code, const QString& text)
{
    End(code, text);
}

void CappedReply::End(NetworkError code, const QString& text)
{
    if (m_ended)
        return;
    m_ended = true;
    m_state = State::Done;
    DropSocket();
    m_timeout.stop();
    m_deadline.stop();
    if (code != NoError)
        setError(code, text);
    setFinished(true);
    if (code != NoError)
        emit errorOccurred(code);
    emit readChannelFinished();
    emit finished();
}

void CappedReply::CutOff()
{
    qWarning() << "<CappedReply> Reply larger than" << m_maxBodyBytes << "bytes cut off:" << url().toString();
    setProperty(kTooLargeProperty, true);
    m_body.clear();
    Fail(OperationCanceledError, tr("Operation canceled"));
}

void CappedReply::DropSocket()
{
    if (!m_socket)
        return;
    m_socket->disconnect(this);
    // Unread bytes make the close a reset: the server stops sending at once.
    m_socket->abort();
    // It may be the sender of the signal being handled.
    m_socket.release()->deleteLater();
}

void CappedReply::Touch()
{
    if (m_timeout.interval() > 0)
        m_timeout.start();
}

CappedNetworkManager::CappedNetworkManager(QObject* parent)
    : QNetworkAccessManager(parent)
{
}

bool CappedNetworkManager::IsDirect(const QUrl& url) const
{
    return ProxyFor(this, url).type() == QNetworkProxy::NoProxy;
}

bool CappedNetworkManager::ServedByCappedReply(const QUrl& url) const
{
    return IsWebScheme(url.scheme()) && CanGoThrough(ProxyFor(this, url), url);
}

QNetworkReply* CappedNetworkManager::createRequest(Operation op, const QNetworkRequest& request,
                                                   QIODevice* outgoingData)
{
    const QVariant cap = request.attribute(kCapAttribute);
    const QVariant policy = request.attribute(QNetworkRequest::RedirectPolicyAttribute);
    const bool userVerified = (policy.isValid() ? policy.toInt() : int(redirectPolicy())) ==
                              int(QNetworkRequest::UserVerifiedRedirectPolicy);
    // Direct or through a proxy, the same limits from the first byte. One
    // whose redirects the caller approves, or through a proxy of a kind this
    // reader does not speak, stays with Qt and is limited while it arrives
    // (ServiceUtils::CappedGet).
    if (op == GetOperation && cap.isValid() && !userVerified && ServedByCappedReply(request.url()))
        return new CappedReply(this, request, cap.toLongLong(), request.attribute(kDeadlineAttribute).toLongLong());
    return QNetworkAccessManager::createRequest(op, request, outgoingData);
}

#include "moc_cappedreply.cpp"
