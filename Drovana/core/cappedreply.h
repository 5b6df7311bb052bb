#pragma once

// The reply of a capped web fetch: a small HTTP/1.1 GET client of its own over
// one TCP (or TLS) connection per hop, direct or through the proxy the
// manager would use (an HTTP proxy is asked for the whole address, or for a
// tunnel for https, whose answer is read here too, and its challenge for
// credentials answered (ProxyChallenge); a SOCKS5 proxy carries the
// connection), so that the limit on what a reply may hold applies from the
// first byte read on every path. The socket's read buffer is bounded before it connects, the body is
// read only by this reply, and a body that passes the cap (announced or
// arriving) ends the reply at once, the connection closed, as a too-large
// reply. Every reply has a deadline, from the request to its last byte over
// all its hops, that no arriving byte extends: a reply not whole by then
// fails with TimeoutError. Redirects follow the request's (else the
// manager's) policy; a transfer time-out ends it as Qt's own replies do.
// Errors and signals are those of a QNetworkReply. It lives on the thread of
// the manager that made it and is read there.

#include <QByteArray>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <memory>

class QTcpSocket;

class ProxyChallenge
{
public:
    enum class Scheme { None, Basic, Digest };

    // Takes the strongest challenge this code answers of a Proxy-Authenticate
    // value (several challenges may stand in one value, comma-separated);
    // false, and nothing taken, when there is none.
    bool Take(const QByteArray& proxyAuthenticate);
    Scheme Taken() const { return m_scheme; }
    QString Realm() const { return QString::fromUtf8(m_realm); }
    // The proxy's nonce ran out (Digest "stale=true"): the same credentials
    // again, with the new nonce.
    bool Stale() const { return m_stale; }

    // The Proxy-Authorization value for one request (its method and its
    // target as the request line names it). Each Digest answer counts a use
    // of the nonce and takes a new client nonce, `cnonce` when given (tests),
    // else random.
    QByteArray Answer(const QByteArray& method, const QByteArray& uri, const QString& user, const QString& password,
                      const QByteArray& cnonce = QByteArray());

private:
    Scheme m_scheme = Scheme::None;
    QByteArray m_realm;  // as the proxy sent it: the Digest hashes these bytes
    QByteArray m_nonce;
    QByteArray m_opaque;
    QByteArray m_algorithm;  // as the proxy named it; empty is MD5
    QByteArray m_qop;        // "auth", "auth-int" or empty
    bool m_stale = false;
    bool m_sha256 = false;
    bool m_session = false;
    int m_nonceCount = 0;
};

class CappedReply : public QNetworkReply
{
    Q_OBJECT

public:
    CappedReply(QNetworkAccessManager* manager, const QNetworkRequest& request, qint64 maxBodyBytes,
                qint64 deadlineMs);
    ~CappedReply() override;

    void abort() override;
    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override;
    void close() override;

    // The most bytes of what frames the body, together: the interim heads,
    // the status line with its headers, what chunk-size lines carry beyond
    // the size, and the trailer.
    static constexpr qint64 kMaxHeaderBytes = 64 * 1024;
    // The deadline of a reply whose request names none.
    static constexpr qint64 kDefaultDeadlineMs = 60000;
    // The socket holds no more than this unread.
    static constexpr qint64 kSocketBufferBytes = 64 * 1024;
    // Set (true) on a reply cut off for its size, by this reader or by the
    // limit put on Qt's own replies.
    static constexpr const char* kTooLargeProperty = "drovanaReplyTooLarge";

    // The error Qt gives a whole reply of that HTTP status (NoError below 400).
    static NetworkError ErrorOfStatus(int status);

protected:
    qint64 readData(char* data, qint64 maxSize) override;
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    // Tunnel: the HTTP proxy's answer to the request for a tunnel is awaited.
    enum class State { Connecting, Tunnel, Head, Body, ChunkSize, ChunkData, ChunkDataEnd, Trailer, Done };
    enum class Framing { Length, Chunked, UntilClose };

    void StartHop(const QUrl& url);
    void OnConnected();
    // Connected to the HTTP proxy of an https hop: asks it for the tunnel.
    void OnProxyConnected();
    void OnReadyRead();
    void OnDisconnected();
    void OnSocketError();
    void OnTimeout();
    void OnDeadline();

    // One step per state; each returns false when it needs more bytes or the
    // reply ended.
    bool StepHead();
    // The proxy's answer to the tunnel's request, under the head's cap; TLS
    // starts once it is a success.
    bool StepTunnel();
    bool StepBody();
    bool StepChunkSize();
    bool StepChunkData();
    bool StepChunkDataEnd();
    bool StepTrailer();

    // Takes the next complete line of what is pending; false when there is
    // none yet, and the reply fails once more than `most` bytes wait
    // without one.
    bool NextLine(QByteArray* line, qint64 most, const QString& failure);
    // Counts bytes that frame the body against kMaxHeaderBytes; false (the
    // reply failed) once they pass it.
    bool CountFraming(qint64 bytes, const QString& failure);
    bool ApplyHead(const QByteArray& head);
    // A 407 of the HTTP proxy: takes its challenge and the credentials to
    // answer it with (the proxy's own first, then those the manager's
    // proxyAuthenticationRequired gives), and asks again; false (nothing
    // done) when it cannot be answered, or the same credentials were
    // refused already.
    bool AnswerProxyChallenge(const QByteArray& proxyAuthenticate);
    bool FollowRedirect();
    // The pending bytes of the counted rest (a Content-Length body, a
    // chunk) into the body; false when the reply ended.
    bool TakeCounted();
    // Appends to the body, or cuts the reply off once it passes the cap;
    // false when the reply ended.
    bool AddBody(const QByteArray& bytes);
    // The whole reply arrived: finished, with the error of its status.
    void Complete();
    void Fail(NetworkError code, const QString& text);
    // Ends the reply once: lets the connection go, then error and finished.
    void End(NetworkError code, const QString& text);
    void CutOff();
    void DropSocket();
    void Touch();

    QNetworkAccessManager* m_manager;
    qint64 m_maxBodyBytes;
    std::unique_ptr<QTcpSocket> m_socket;
    QTimer m_timeout;
    QTimer m_deadline;
    State m_state = State::Connecting;
    Framing m_framing = Framing::UntilClose;
    QByteArray m_pending;   // read from the socket, not yet taken apart
    QByteArray m_body;      // the body, for the caller
    qint64 m_bodyReceived = 0;
    qint64 m_remaining = 0;  // of a Content-Length body or of a chunk
    qint64 m_framingBytes = 0;  // of this hop, counted against kMaxHeaderBytes
    int m_status = 0;
    int m_redirects = 0;
    bool m_ended = false;
    // The proxy of this hop (NoProxy when none), and whether it is an HTTP
    // proxy asked for the whole address rather than a tunnel.
    QNetworkProxy m_proxy;
    bool m_askProxyForAddress = false;
    // An https hop through an HTTP proxy: the tunnel is asked for by this
    // reader, over a plain connection to the proxy, so that the proxy's
    // answer is read under the same limits; open once the proxy agreed.
    bool m_tunnel = false;
    bool m_tunnelOpen = false;
    // The HTTP proxy's last challenge and the credentials that answer it,
    // kept over the hops through that proxy; none until it asked.
    QNetworkProxy m_challengingProxy;
    ProxyChallenge m_proxyChallenge;
    QString m_proxyUser;
    QString m_proxyPassword;
    int m_proxyChallenges = 0;
};

// A network manager whose GETs carried a cap (CappedNetworkManager::kCapAttribute,
// the most body bytes as a number) are served by CappedReply, with the
// deadline of kDeadlineAttribute (milliseconds; else
// CappedReply::kDefaultDeadlineMs), also through the manager's proxy (see
// ServedByCappedReply); every other request by Qt as usual. The thread that
// made it owns it.
class CappedNetworkManager : public QNetworkAccessManager
{
    Q_OBJECT

public:
    static constexpr QNetworkRequest::Attribute kCapAttribute = QNetworkRequest::Attribute(QNetworkRequest::User + 17);
    static constexpr QNetworkRequest::Attribute kDeadlineAttribute =
        QNetworkRequest::Attribute(QNetworkRequest::User + 18);

    explicit CappedNetworkManager(QObject* parent = nullptr);

    // True when requests to that address go out directly, with no proxy.
    bool IsDirect(const QUrl& url) const;
    // True when a capped GET of that address is read by CappedReply: direct,
    // through a SOCKS5 or an HTTP proxy (a caching one for http alone).
    bool ServedByCappedReply(const QUrl& url) const;

protected:
    QNetworkReply* createRequest(Operation op, const QNetworkRequest& request, QIODevice* outgoingData) override;
};
