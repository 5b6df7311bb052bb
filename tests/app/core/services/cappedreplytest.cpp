// The application's own reader of capped web fetches, against a server that
// sends replies byte for byte as each case scripts them (Content-Length,
// chunked, until the connection closes, redirects, failures) on 127.0.0.1.
// A body over the cap ends the reply as too large, whatever its framing and
// however long the thread was held up before it read: the server is stopped
// long before it could send the body. Every request ends by its deadline,
// whatever the server holds back or trickles in.
#include <QCoreApplication>
#include <QAuthenticator>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QProcess>
#include <QSaveFile>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>
#include <unistd.h>
#include <QTcpSocket>
#include <cstdio>
#include <functional>
#include <memory>

#include "cappedreply.h"
#include "qtprinters.h"
#include "serviceutils.h"
#include "standinprocess.h"
#include "userhome.h"
#include "waituntil.h"

namespace
{

// tests/app/core/services/scripted_http_server.py for one test.
class ScriptedServer
{
public:
    // With `tls` it speaks TLS with a certificate for 127.0.0.1 made for this
    // server alone (Certificate()), which no system store trusts.
    explicit ScriptedServer(bool tls = false) : m_tls(tls)
    {
        QStringList arguments{m_folder.path()};
        if (tls) {
            if (!MakeCertificate())
                return;
            arguments << "--tls" << m_folder.filePath("cert.pem") << m_folder.filePath("key.pem");
        }
        m_process = std::make_unique<StandinProcess>("tests/app/core/services/scripted_http_server.py", arguments);
    }

    int Port() const { return m_process ? m_process->Port() : 0; }
    QUrl Url(const QString& path) const
    {
        return QUrl(QString("%1://127.0.0.1:%2%3").arg(m_tls ? "https" : "http").arg(Port()).arg(path));
    }
    QSslCertificate Certificate() const
    {
        const QList<QSslCertificate> certificates = QSslCertificate::fromPath(m_folder.filePath("cert.pem"));
        return certificates.isEmpty() ? QSslCertificate() : certificates.first();
    }
    // Connections the server dropped because the client refused its certificate.
    int RefusedHandshakes() const { return LogLines(m_folder.filePath("handshakes.log"), "refused").size(); }
    void Script(const QString& path, const QJsonObject& rule)
    {
        m_script.insert(path, rule);
        QSaveFile file(m_folder.filePath("script.json"));
        file.open(QIODevice::WriteOnly);
        file.write(QJsonDocument(m_script).toJson());
        file.commit();
    }
    // "<bytes sent> whole|cut" of each reply of that path, in order.
    QStringList Sent(const QString& path) const { return LogLines(m_folder.filePath("sent.log"), path + " "); }
    QStringList Requests() const { return LogLines(m_folder.filePath("requests.log")); }
    QStringList Heads() const { return LogLines(m_folder.filePath("heads.log")); }

private:
    bool MakeCertificate()
    {
        QProcess openssl;
        openssl.setStandardOutputFile(QProcess::nullDevice());
        openssl.setStandardErrorFile(QProcess::nullDevice());
        openssl.start("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                                  "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
                                  m_folder.filePath("key.pem"), "-out", m_folder.filePath("cert.pem")});
        return openssl.waitForFinished(60000) && openssl.exitStatus() == QProcess::NormalExit &&
               openssl.exitCode() == 0;
    }

    bool m_tls = false;
    QTemporaryDir m_folder;
    std::unique_ptr<StandinProcess> m_process;
    QJsonObject m_script;
};

// A proxy program of the system on 127.0.0.1 at a port of its own, for one
// test; Port() is 0 where it is not installed or did not start.
class ProxyProgram
{
public:
    ProxyProgram(const QString& program, const std::function<QStringList(quint16)>& arguments)
    {
        if (!QFileInfo(program).isExecutable())
            return;
        // A free port below the ephemeral range, where no other test's
        // connection can be given it before the proxy listens on it.
        const quint16 port = FreeTcpPort();
        if (port == 0)
            return;
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(program, arguments(port));
        // Generous: on a loaded machine a start alone takes seconds.
        if (!m_process.waitForStarted(60000))
            return;
        QDeadlineTimer deadline(60000);
        while (!deadline.hasExpired() && m_process.state() == QProcess::Running) {
            QTcpSocket knock;
            knock.connectToHost(QHostAddress::LocalHost, port);
            if (knock.waitForConnected(1000)) {
                m_port = port;
                return;
            }
            QThread::msleep(50);
        }
    }
    ~ProxyProgram()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.terminate();
        if (!m_process.waitForFinished(3000)) {
            m_process.kill();
            m_process.waitForFinished(3000);
        }
    }
    quint16 Port() const { return m_port; }

private:
    QProcess m_process;
    quint16 m_port = 0;
};

QJsonObject Raw(const QStringList& pieces, int pauseMs = 0)
{
    return QJsonObject{{"pieces", QJsonArray::fromStringList(pieces)}, {"pause_ms", pauseMs}};
}

// A head, then `body` repeated `repeat` times (as chunks when chunked).
QJsonObject Streamed(const QString& head, const QString& body, qint64 repeat, bool chunked)
{
    return QJsonObject{{"pieces", QJsonArray{head}}, {"body", body}, {"repeat", repeat}, {"chunked", chunked}};
}

// The head's pieces, `body` repeated `repeat` times, then the tail's pieces.
QJsonObject Framed(const QStringList& head, const QString& body, qint64 repeat, const QStringList& tail)
{
    return QJsonObject{{"pieces", QJsonArray::fromStringList(head)},
                       {"body", body},
                       {"repeat", repeat},
                       {"tail", QJsonArray::fromStringList(tail)}};
}

// A figure in kB of this process's status ("VmHWM:", "VmRSS:"), or -1
// where the system does not tell.
qint64 StatusKb(const QByteArray& field)
{
    QFile status("/proc/self/status");
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(field.size()).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

// The most this process has held in memory since the last ResetPeakMemory
// (kB), or -1 where the system does not tell.
qint64 PeakMemoryKb()
{
    return StatusKb("VmHWM:");
}

qint64 MemoryNowKb()
{
    return StatusKb("VmRSS:");
}

// Starts the peak over from what the process holds now; false where that
// cannot be done.
bool ResetPeakMemory()
{
    QFile clear("/proc/self/clear_refs");
    return clear.open(QIODevice::WriteOnly) && clear.write("5") == 1;
}

// A head, then `drip` (over and over) one byte every 100 ms, `bytes` of it.
QJsonObject Dripped(const QString& head, const QString& drip, int bytes)
{
    return QJsonObject{{"pieces", QJsonArray{head}}, {"drip", drip}, {"drip_ms", 100}, {"drip_bytes", bytes}};
}

// Runs the event loop until the reply finished (generous: a loaded machine).
bool Finish(QNetworkReply* reply)
{
    return WaitUntil([reply] { return reply->isFinished(); }, 30000);
}

// Holds the thread up without serving any event, as a busy or descheduled
// GUI thread does.
void HoldUp(int ms)
{
    QThread::msleep(ms);
}

constexpr qint64 kCap = 64 * 1024;
constexpr qint64 kHugeBody = 32 * 1024 * 1024;
// What a stopped sender can have pushed beyond the cap: the socket buffers
// of both ends and one read of the reader (some 200 KiB), with a wide
// margin, and far below the body that a reader without a limit takes whole.
constexpr qint64 kMostSentPastCap = 1024 * 1024;

// Fetches from a TLS server through the capped reader, with the server's own
// certificate trusted or not; holds the replies while it lives.
class TlsFetches
{
public:
    TlsFetches(const ScriptedServer& server, CappedNetworkManager& manager) : m_Server(server), m_Manager(manager) {}
    QNetworkReply* Get(const QString& path, bool trusted)
    {
        QNetworkRequest request(m_Server.Url(path));
        if (trusted) {
            QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
            tls.addCaCertificate(m_Server.Certificate());
            request.setSslConfiguration(tls);
        }
        m_Replies.emplace_back(ServiceUtils::CappedGet(&m_Manager, request, kCap, ServiceUtils::kAsyncDeadlineMs));
        EXPECT_NE(qobject_cast<CappedReply*>(m_Replies.back().get()), nullptr);
        return m_Replies.back().get();
    }

private:
    const ScriptedServer& m_Server;
    CappedNetworkManager& m_Manager;
    std::vector<std::unique_ptr<QNetworkReply>> m_Replies;
};

class CappedReplyTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_NE(server.Port(), 0);
        // Deadlines are the process's: a case that shortened them leaves them so.
        ServiceUtils::SetDeadlines(0, 0);
    }

    QNetworkReply* Get(const QString& path, qint64 cap = kCap,
                       QNetworkRequest::RedirectPolicy policy = QNetworkRequest::NoLessSafeRedirectPolicy)
    {
        QNetworkRequest request(server.Url(path));
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, policy);
        return Get(request, cap);
    }
    QNetworkReply* Get(const QNetworkRequest& request, qint64 cap = kCap)
    {
        replies.emplace_back(ServiceUtils::CappedGet(&manager, request, cap, ServiceUtils::kAsyncDeadlineMs));
        return replies.back().get();
    }

    ScriptedServer server;
    CappedNetworkManager manager;
    std::vector<std::unique_ptr<QNetworkReply>> replies;
};

}  // namespace

// Replies the reader takes whole or fails as Qt's own replies fail: the body
// stays readable with an error status, a reply cut short or malformed is an
// error.
TEST_F(CappedReplyTest, FramingsStatusesAndFailures)
{
    const QString ok = "HTTP/1.1 200 OK\r\n";
    const struct {
        const char* path;
        QJsonObject rule;
        QNetworkReply::NetworkError error;
        int status;
        QByteArray body;
    } cases[] = {
        {"/length", Raw({ok + "Content-Length: 11\r\n\r\nhello world"}), QNetworkReply::NoError, 200, "hello world"},
        {"/length-split", Raw({ok + "Content-Le", "ngth: 11\r\n\r\nhel", "lo world"}, 50), QNetworkReply::NoError,
         200, "hello world"},
        {"/length-zero", Raw({ok + "Content-Length: 0\r\n\r\n"}), QNetworkReply::NoError, 200, ""},
        {"/chunked", Raw({ok + "Transfer-Encoding: chunked\r\n\r\n5;x=1\r\nhello\r\n6\r\n world\r\n0\r\nA: b\r\n\r\n"}),
         QNetworkReply::NoError, 200, "hello world"},
        {"/chunked-split", Raw({ok + "Transfer-Encoding: chunked\r\n\r\n5\r", "\nhel", "lo\r\n6\r\n wor", "ld\r", "\n0\r\n",
                                "\r\n"},
                               50),
         QNetworkReply::NoError, 200, "hello world"},
        {"/chunked-upper", Raw({ok + "Transfer-Encoding: chunked\r\n\r\nB\r\nhello world\r\n0\r\n\r\n"}),
         QNetworkReply::NoError, 200, "hello world"},
        {"/until-close", Raw({ok + "Connection: close\r\n\r\nhello", " world"}, 50), QNetworkReply::NoError, 200,
         "hello world"},
        {"/interim", Raw({"HTTP/1.1 100 Continue\r\n\r\n" + ok + "Content-Length: 2\r\n\r\nhi"}), QNetworkReply::NoError,
         200, "hi"},
        {"/no-content", Raw({"HTTP/1.1 204 No Content\r\n\r\n"}), QNetworkReply::NoError, 204, ""},
        {"/missing", Raw({"HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\nnope"}),
         QNetworkReply::ContentNotFoundError, 404, "nope"},
        {"/broken", Raw({"HTTP/1.1 500 Oops\r\nContent-Length: 3\r\n\r\nbad"}), QNetworkReply::InternalServerError, 500,
         "bad"},
        {"/teapot", Raw({"HTTP/1.1 499 Odd\r\nContent-Length: 0\r\n\r\n"}), QNetworkReply::UnknownContentError, 499, ""},
        {"/short-length", Raw({ok + "Content-Length: 100\r\n\r\nonly ten.."}), QNetworkReply::RemoteHostClosedError, 200,
         "only ten.."},
        {"/short-chunk", Raw({ok + "Transfer-Encoding: chunked\r\n\r\n10\r\nhalf"}), QNetworkReply::RemoteHostClosedError,
         200, "half"},
        {"/no-head", Raw({"HTTP/1.1 200 OK\r\nContent-"}), QNetworkReply::RemoteHostClosedError, 0, ""},
        {"/nothing", Raw({}), QNetworkReply::RemoteHostClosedError, 0, ""},
        {"/bad-status", Raw({"HTTP/1.1 abc OK\r\nContent-Length: 2\r\n\r\nhi"}), QNetworkReply::ProtocolFailure, 0, ""},
        {"/not-http", Raw({"SSH-2.0-x\r\n\r\n"}), QNetworkReply::ProtocolFailure, 0, ""},
        {"/bad-length", Raw({ok + "Content-Length: -5\r\n\r\nhi"}), QNetworkReply::ProtocolFailure, 200, ""},
        {"/bad-chunk", Raw({ok + "Transfer-Encoding: chunked\r\n\r\nzz\r\nhi\r\n0\r\n\r\n"}),
         QNetworkReply::ProtocolFailure, 200, ""},
        {"/bad-chunk-end", Raw({ok + "Transfer-Encoding: chunked\r\n\r\n2\r\nhiXX0\r\n\r\n"}),
         QNetworkReply::ProtocolFailure, 200, "hi"},
        {"/bad-header", Raw({ok + "no colon here\r\n\r\n"}), QNetworkReply::ProtocolFailure, 0, ""},
    };
    for (const auto& c : cases)
        server.Script(c.path, c.rule);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        QNetworkReply* reply = Get(c.path);
        ASSERT_NE(qobject_cast<CappedReply*>(reply), nullptr);
        int finishedSignals = 0;
        QObject::connect(reply, &QNetworkReply::finished, [&] { ++finishedSignals; });
        ASSERT_TRUE(Finish(reply));
        EXPECT_EQ(finishedSignals, 1);
        EXPECT_EQ(reply->error(), c.error) << reply->errorString().toStdString();
        EXPECT_EQ(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), c.status);
        EXPECT_EQ(reply->readAll(), c.body);
        EXPECT_FALSE(ServiceUtils::TooLarge(reply));
    }
    EXPECT_TRUE(server.Requests().contains("GET /length HTTP/1.1"));
}

// The request goes out as the caller made it: its path and query as encoded,
// and the host with the port.
TEST_F(CappedReplyTest, RequestLineAndHeaders)
{
    server.Script("/echo.php", Raw({"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-Extra: a\r\nX-Extra: b\r\n\r\nok"}));
    const QUrl url = QUrl::fromEncoded(
        QString("http://127.0.0.1:%1/echo.php?ec=a%40b.c&cn=A%26B%20%231%2B&e=").arg(server.Port()).toLatin1(),
        QUrl::StrictMode);
    QNetworkReply* reply = Get(QNetworkRequest(url));
    ASSERT_TRUE(Finish(reply));
    EXPECT_EQ(reply->error(), QNetworkReply::NoError);
    EXPECT_EQ(server.Requests().value(0), "GET /echo.php?ec=a%40b.c&cn=A%26B%20%231%2B&e= HTTP/1.1");
    EXPECT_EQ(reply->rawHeader("x-extra"), "a, b");
    EXPECT_EQ(reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(), 2);
    EXPECT_EQ(reply->url(), url);
}

// Redirects as the request's policy wants them: followed to the end (with
// the redirected() signal), left to the caller, refused past the most
// allowed.
TEST_F(CappedReplyTest, Redirects)
{
    server.Script("/moved", Raw({"HTTP/1.1 302 Found\r\nLocation: /hop\r\nContent-Length: 5\r\n\r\nmoved"}));
    server.Script("/hop", Raw({"HTTP/1.1 301 Moved\r\nLocation: " + server.Url("/target").toString() +
                               "\r\nContent-Length: 0\r\n\r\n"}));
    server.Script("/target", Raw({"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\narrive"}));
    server.Script("/loop", Raw({"HTTP/1.1 307 Again\r\nLocation: /loop\r\nContent-Length: 0\r\n\r\n"}));
    server.Script("/odd", Raw({"HTTP/1.1 302 Found\r\nLocation: ftp://127.0.0.1/x\r\nContent-Length: 0\r\n\r\n"}));

    QNetworkReply* followed = Get("/moved");
    QList<QUrl> hops;
    QObject::connect(followed, &QNetworkReply::redirected, [&](const QUrl& to) { hops << to; });
    ASSERT_TRUE(Finish(followed));
    EXPECT_EQ(followed->error(), QNetworkReply::NoError);
    EXPECT_EQ(followed->readAll(), "arrive");
    EXPECT_EQ(followed->url(), server.Url("/target"));
    EXPECT_EQ(hops, (QList<QUrl>{server.Url("/hop"), server.Url("/target")}));
    EXPECT_FALSE(followed->attribute(QNetworkRequest::RedirectionTargetAttribute).isValid());

    QNetworkReply* manual = Get("/moved", kCap, QNetworkRequest::ManualRedirectPolicy);
    ASSERT_TRUE(Finish(manual));
    EXPECT_EQ(manual->error(), QNetworkReply::NoError);
    EXPECT_EQ(manual->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 302);
    EXPECT_EQ(manual->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl(), QUrl("/hop"));
    EXPECT_EQ(manual->readAll(), "moved");

    QNetworkRequest limited(server.Url("/loop"));
    limited.setMaximumRedirectsAllowed(3);
    QNetworkReply* looping = Get(limited);
    ASSERT_TRUE(Finish(looping));
    EXPECT_EQ(looping->error(), QNetworkReply::TooManyRedirectsError);
    EXPECT_EQ(server.Requests().filter("/loop").size(), 4);

    QNetworkReply* odd = Get("/odd");
    ASSERT_TRUE(Finish(odd));
    EXPECT_EQ(odd->error(), QNetworkReply::ProtocolUnknownError);
}

// No server, or one that never answers: an error, as Qt reports it.
TEST_F(CappedReplyTest, RefusedAndSilentServers)
{
    const quint16 port = FreeTcpPort();
    ASSERT_NE(port, 0);
    QNetworkReply* refused = Get(QNetworkRequest(QUrl(QString("http://127.0.0.1:%1/x").arg(port))));
    ASSERT_TRUE(Finish(refused));
    EXPECT_EQ(refused->error(), QNetworkReply::ConnectionRefusedError);

    server.Script("/silent", QJsonObject{{"silent", true}});
    QNetworkRequest request(server.Url("/silent"));
    request.setTransferTimeout(300);
    QNetworkReply* silent = Get(request);
    ASSERT_TRUE(Finish(silent));
    EXPECT_EQ(silent->error(), QNetworkReply::OperationCanceledError);
    EXPECT_EQ(silent->bytesAvailable(), 0);
}

// A body over the cap, by each framing, ends the reply as too large with
// nothing to read, and the sender is stopped early: it could push no more
// than the connection's buffers past the cap. The same holds when the thread
// was held up before the first read, right after the request was made or
// once the server had it, long enough for Qt to have read the whole body.
// A body of exactly the cap is taken whole.
TEST_F(CappedReplyTest, BodiesOverTheCapStopTheSender)
{
    const QString ok = "HTTP/1.1 200 OK\r\n";
    const QString announced = ok + QString("Content-Length: %1\r\n\r\n").arg(kHugeBody);
    const QString chunked = ok + "Transfer-Encoding: chunked\r\n\r\n";
    const QString untilClose = ok + "Connection: close\r\n\r\n";
    enum Hold { None, AfterGet, AfterRequest };
    const struct {
        const char* path;
        QJsonObject rule;
        Hold hold;
    } cases[] = {
        {"/announced", Streamed(announced, "x", kHugeBody, false), None},
        {"/chunked", Streamed(chunked, "x", kHugeBody, true), None},
        {"/until-close", Streamed(untilClose, "x", kHugeBody, false), None},
        {"/small-chunks", Streamed(chunked, QString(100, 'y'), kHugeBody / 100, true), None},
        {"/chunked-held", Streamed(chunked, "x", kHugeBody, true), AfterGet},
        {"/until-close-held", Streamed(untilClose, "x", kHugeBody, false), AfterGet},
        {"/until-close-held-late", Streamed(untilClose, "x", kHugeBody, false), AfterRequest},
        {"/announced-held-late", Streamed(announced, "x", kHugeBody, false), AfterRequest},
    };
    for (const auto& c : cases)
        server.Script(c.path, c.rule);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const int requestsBefore = server.Requests().size();
        QNetworkReply* reply = Get(c.path);
        ASSERT_NE(qobject_cast<CappedReply*>(reply), nullptr);
        if (c.hold == AfterGet)
            HoldUp(2000);
        if (c.hold == AfterRequest) {
            ASSERT_TRUE(WaitUntil([&] { return server.Requests().size() > requestsBefore; }, 30000));
            HoldUp(2000);
        }
        ASSERT_TRUE(Finish(reply));
        EXPECT_TRUE(ServiceUtils::TooLarge(reply));
        EXPECT_EQ(reply->error(), QNetworkReply::OperationCanceledError);
        EXPECT_EQ(reply->bytesAvailable(), 0);
        ASSERT_TRUE(WaitUntil([&] { return !server.Sent(c.path).isEmpty(); }, 30000));
        const QStringList fate = server.Sent(c.path).last().split(' ');
        EXPECT_EQ(fate.value(1), "cut");
        EXPECT_LT(fate.value(0).toLongLong(), kCap + kMostSentPastCap);
    }

    // The cap itself is allowed, by each framing.
    for (bool chunkedBody : {false, true}) {
        server.Script("/exact", Streamed(chunkedBody ? chunked : untilClose, "e", kCap, chunkedBody));
        QNetworkReply* reply = Get("/exact");
        ASSERT_TRUE(Finish(reply));
        EXPECT_EQ(reply->error(), QNetworkReply::NoError);
        EXPECT_EQ(reply->readAll(), QByteArray(kCap, 'e'));
        EXPECT_FALSE(ServiceUtils::TooLarge(reply));
    }
}

// Through an HTTP proxy the fetch is read by the same reader, the proxy asked
// for the whole address; kinds of proxy it does not speak stay with Qt (and
// its limit as the reply arrives).
TEST_F(CappedReplyTest, ProxiedFetchesAskTheProxyForTheAddress)
{
    EXPECT_TRUE(manager.IsDirect(server.Url("/x")));
    manager.setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, "127.0.0.1", quint16(server.Port())));
    EXPECT_FALSE(manager.IsDirect(server.Url("/x")));
    EXPECT_TRUE(manager.ServedByCappedReply(server.Url("/x")));
    server.Script("/proxied", Raw({"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}));
    QNetworkReply* reply = Get("/proxied?a=1");
    EXPECT_NE(qobject_cast<CappedReply*>(reply), nullptr);
    ASSERT_TRUE(Finish(reply));
    EXPECT_EQ(reply->error(), QNetworkReply::NoError);
    EXPECT_EQ(reply->readAll(), "ok");
    // A proxy is asked with the absolute address, the server's name as Host.
    EXPECT_EQ(server.Requests().value(0), "GET " + server.Url("/proxied?a=1").toString() + " HTTP/1.1");

    // With a user and password, they go to the proxy.
    QNetworkProxy withUser(QNetworkProxy::HttpProxy, "127.0.0.1", quint16(server.Port()), "ann", "s3cret");
    manager.setProxy(withUser);
    server.Script("/auth", Raw({"HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n"}));
    reply = Get("/auth");
    ASSERT_TRUE(Finish(reply));
    EXPECT_EQ(reply->error(), QNetworkReply::ProxyAuthenticationRequiredError);

    // A proxy that is not there.
    const quint16 nobody = FreeTcpPort();
    ASSERT_NE(nobody, 0);
    manager.setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, "127.0.0.1", nobody));
    reply = Get("/proxied");
    ASSERT_TRUE(Finish(reply));
    EXPECT_EQ(reply->error(), QNetworkReply::ProxyConnectionRefusedError);

    // An ftp caching proxy is none of its kinds.
    manager.setProxy(QNetworkProxy(QNetworkProxy::FtpCachingProxy, "127.0.0.1", quint16(server.Port())));
    EXPECT_FALSE(manager.ServedByCappedReply(server.Url("/x")));
    EXPECT_EQ(qobject_cast<CappedReply*>(Get("/proxied")), nullptr);
}

// What frames the body (interim heads, the head, chunk extensions, the
// trailer) is held to 64 KiB together, and the body to its cap, through an
// HTTP proxy (here the server itself, asked as one) or a SOCKS5 proxy
// (microsocks, where installed) as much as directly: the reply fails, and
// the sender is stopped long before it could send what it holds.
TEST_F(CappedReplyTest, TheSameLimitsHoldThroughAProxy)
{
    const QString ok = "HTTP/1.1 200 OK\r\n";
    const QString chunked = ok + "Transfer-Encoding: chunked\r\n\r\n";
    const QString whole = ok + "Content-Length: 2\r\n\r\nok";
    const qint64 kThirtyMegabytes = 30 * 1000 * 1000;
    const struct {
        const char* path;
        QJsonObject rule;
        bool tooLarge;  // else a framing failure
    } cases[] = {
        {"/interim-heads", Framed({}, "HTTP/1.1 100 Continue\r\n\r\n", 200000, {whole}), false},
        {"/one-long-extension", Framed({chunked + "1;"}, "e", kThirtyMegabytes, {"\r\nx\r\n0\r\n\r\n"}), false},
        {"/many-extensions", Framed({chunked}, "1;" + QString(1000, 'e') + "\r\nx\r\n", 1000, {"0\r\n\r\n"}), false},
        {"/trailer", Framed({chunked + "1\r\nx\r\n0\r\n"}, "X-Pad: " + QString(1000, 't') + "\r\n", 1000, {"\r\n"}),
         false},
        {"/long-header", Framed({ok + "X-Pad: "}, "h", kThirtyMegabytes, {"\r\nContent-Length: 2\r\n\r\nok"}), false},
        {"/announced", Streamed(ok + QString("Content-Length: %1\r\n\r\n").arg(kHugeBody), "x", kHugeBody, false),
         true},
        {"/chunked", Streamed(chunked, "x", kHugeBody, true), true},
        {"/one-byte-chunks", Framed({chunked}, "1\r\nx\r\n", 16 * kCap, {"0\r\n\r\n"}), true},
    };
    for (const auto& c : cases)
        server.Script(c.path, c.rule);
    const ProxyProgram microsocks("/usr/bin/microsocks",
                                  [](quint16 port) { return QStringList{"-i", "127.0.0.1", "-p", QString::number(port)}; });
    struct Path {
        const char* name;
        QNetworkProxy proxy;
        // The reader's hang-up reaches the sender at once; a relay between
        // them holds what its own buffers take.
        bool senderIsPeer;
    };
    std::vector<Path> paths = {
        {"direct", QNetworkProxy(QNetworkProxy::NoProxy), true},
        {"through an HTTP proxy", QNetworkProxy(QNetworkProxy::HttpProxy, "127.0.0.1", quint16(server.Port())), true},
    };
    if (microsocks.Port() != 0)
        paths.push_back(
            {"through a SOCKS5 proxy", QNetworkProxy(QNetworkProxy::Socks5Proxy, "127.0.0.1", microsocks.Port()), false});
    else
        std::printf("microsocks is not installed: no SOCKS5 proxy tried\n");
    for (const Path& path : paths) {
        SCOPED_TRACE(path.name);
        manager.setProxy(path.proxy);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.path);
            const int sentBefore = server.Sent(c.path).size();
            QNetworkReply* reply = Get(c.path);
            EXPECT_NE(qobject_cast<CappedReply*>(reply), nullptr);
            ASSERT_TRUE(Finish(reply));
            EXPECT_FALSE(ServiceUtils::Completed(reply));
            EXPECT_EQ(ServiceUtils::TooLarge(reply), c.tooLarge);
            EXPECT_EQ(reply->error(),
                      c.tooLarge ? QNetworkReply::OperationCanceledError : QNetworkReply::ProtocolFailure);
            // A reply that failed keeps what came of its body, as Qt's do: a
            // few bytes here.
            EXPECT_LE(reply->bytesAvailable(), c.tooLarge ? 0 : 1024);
            ASSERT_TRUE(WaitUntil([&] { return server.Sent(c.path).size() > sentBefore; }));
            if (!path.senderIsPeer)
                continue;
            const QStringList fate = server.Sent(c.path).last().split(' ');
            EXPECT_EQ(fate.value(1), "cut");
            EXPECT_LT(fate.value(0).toLongLong(), kCap + kMostSentPastCap);
        }
    }
}

// A body of one-byte chunks, each with its framing five times its size, is
// held in memory near its size, however it is fetched.
TEST_F(CappedReplyTest, OneByteChunksKeepMemoryNearTheCap)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "this machine: a sanitizer build keeps what was freed";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    GTEST_SKIP() << "this machine: a sanitizer build keeps what was freed";
#endif
#endif
    constexpr qint64 kMegabyteCap = 1024 * 1024;
    constexpr qint64 kBodyBytes = 1000 * 1000;
    // The body once in the reply, the largest read of the socket, and what
    // the heap keeps of a buffer that grew: well within this.
    constexpr qint64 kMostHeldKb = 4 * kMegabyteCap / 1024;
    server.Script("/one-byte-chunks",
                  Framed({"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"}, "1\r\nx\r\n", kBodyBytes,
                         {"0\r\n\r\n"}));
    const ProxyProgram microsocks("/usr/bin/microsocks",
                                  [](quint16 port) { return QStringList{"-i", "127.0.0.1", "-p", QString::number(port)}; });
    std::vector<std::pair<const char*, QNetworkProxy>> paths = {
        {"direct", QNetworkProxy(QNetworkProxy::NoProxy)},
        {"through an HTTP proxy", QNetworkProxy(QNetworkProxy::HttpProxy, "127.0.0.1", quint16(server.Port()))},
    };
    if (microsocks.Port() != 0)
        paths.push_back({"through a SOCKS5 proxy", QNetworkProxy(QNetworkProxy::Socks5Proxy, "127.0.0.1", microsocks.Port())});
    for (const auto& path : paths) {
        SCOPED_TRACE(path.first);
        manager.setProxy(path.second);
        if (!ResetPeakMemory() || PeakMemoryKb() < 0)
            GTEST_SKIP() << "this machine: the system does not tell the peak of memory";
        const qint64 before = MemoryNowKb();
        QNetworkReply* reply = Get("/one-byte-chunks", kMegabyteCap);
        ASSERT_TRUE(WaitUntil([reply] { return reply->isFinished(); }, 120000));
        const qint64 held = PeakMemoryKb() - before;
        ASSERT_TRUE(ServiceUtils::Completed(reply)) << reply->errorString().toStdString();
        EXPECT_EQ(reply->bytesAvailable(), kBodyBytes);
        EXPECT_LT(held, kMostHeldKb) << "held " << held << " kB for a body of " << kBodyBytes / 1024 << " kB";
        replies.clear();
    }
}

// Over https the reader checks the server's certificate as Qt's own replies
// do: one it was not told to trust ends the fetch before a byte of the reply
// is read. Once trusted, the body comes through TLS and the cap still stops
// the sender early.
TEST(CappedReplyTls, CertificateIsCheckedAndTheCapHolds)
{
    ScriptedServer server(/*tls=*/true);
    ASSERT_NE(server.Port(), 0);
    ASSERT_FALSE(server.Certificate().isNull());
    CappedNetworkManager manager;
    TlsFetches fetches(server, manager);

    server.Script("/small", Raw({"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"}));
    QNetworkReply* untrusted = fetches.Get("/small", false);
    ASSERT_TRUE(Finish(untrusted));
    EXPECT_EQ(untrusted->error(), QNetworkReply::SslHandshakeFailedError);
    EXPECT_EQ(untrusted->bytesAvailable(), 0);
    EXPECT_TRUE(WaitUntil([&] { return server.RefusedHandshakes() == 1; }, 30000));
    EXPECT_TRUE(server.Requests().isEmpty());

    QNetworkReply* small = fetches.Get("/small", true);
    ASSERT_TRUE(Finish(small));
    EXPECT_EQ(small->error(), QNetworkReply::NoError);
    EXPECT_TRUE(small->attribute(QNetworkRequest::ConnectionEncryptedAttribute).toBool());
    EXPECT_EQ(small->readAll(), "hello");

    const QString chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    server.Script("/huge", Streamed(chunked, "x", kHugeBody, true));
    QNetworkReply* huge = fetches.Get("/huge", true);
    ASSERT_TRUE(Finish(huge));
    EXPECT_TRUE(ServiceUtils::TooLarge(huge));
    EXPECT_EQ(huge->bytesAvailable(), 0);
    ASSERT_TRUE(WaitUntil([&] { return !server.Sent("/huge").isEmpty(); }, 30000));
    const QStringList fate = server.Sent("/huge").last().split(' ');
    EXPECT_EQ(fate.value(1), "cut");
    EXPECT_LT(fate.value(0).toLongLong(), kCap + kMostSentPastCap);
}

// Over https through an HTTP proxy (tinyproxy, where installed) the reader
// asks for a tunnel: the server's certificate is checked as directly, and
// the head's and the body's limits hold inside it.
TEST(CappedReplyTls, ThroughAnHttpProxyTheTunnelKeepsTheChecksAndLimits)
{
    QTemporaryDir folder;
    const ProxyProgram tinyproxy("/usr/bin/tinyproxy", [&folder](quint16 port) {
        QFile config(folder.filePath("tinyproxy.conf"));
        config.open(QIODevice::WriteOnly);
        config.write(QString("Port %1\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\nMaxClients 20\nLogLevel Error\n")
                         .arg(port)
                         .toUtf8());
        if (::geteuid() == 0)
            config.write("User nobody\nGroup nogroup\n");
        config.close();
        return QStringList{"-d", "-c", config.fileName()};
    });
    if (tinyproxy.Port() == 0)
        GTEST_SKIP() << "tinyproxy is not installed";
    ScriptedServer server(/*tls=*/true);
    ASSERT_NE(server.Port(), 0);
    CappedNetworkManager manager;
    manager.setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, "127.0.0.1", tinyproxy.Port()));
    TlsFetches fetches(server, manager);

    server.Script("/small", Raw({"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"}));
    QNetworkReply* untrusted = fetches.Get("/small", false);
    ASSERT_TRUE(Finish(untrusted));
    EXPECT_EQ(untrusted->error(), QNetworkReply::SslHandshakeFailedError);
    EXPECT_TRUE(server.Requests().isEmpty());

    QNetworkReply* small = fetches.Get("/small", true);
    ASSERT_TRUE(Finish(small));
    EXPECT_EQ(small->error(), QNetworkReply::NoError);
    EXPECT_TRUE(small->attribute(QNetworkRequest::ConnectionEncryptedAttribute).toBool());
    EXPECT_EQ(small->readAll(), "hello");
    // Inside the tunnel the server is asked for its path, as directly.
    EXPECT_EQ(server.Requests().value(0), "GET /small HTTP/1.1");

    server.Script("/interim-heads", Framed({}, "HTTP/1.1 100 Continue\r\n\r\n", 200000,
                                           {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}));
    QNetworkReply* heads = fetches.Get("/interim-heads", true);
    ASSERT_TRUE(Finish(heads));
    EXPECT_EQ(heads->error(), QNetworkReply::ProtocolFailure);
    EXPECT_FALSE(ServiceUtils::Completed(heads));

    server.Script("/huge", Streamed("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "x", kHugeBody, true));
    QNetworkReply* huge = fetches.Get("/huge", true);
    ASSERT_TRUE(Finish(huge));
    EXPECT_TRUE(ServiceUtils::TooLarge(huge));
    EXPECT_EQ(huge->bytesAvailable(), 0);
}

// Over https through an HTTP proxy, the proxy's answer to the request for a
// tunnel is held to the head's 64 KiB as every reply is: a head that never
// ends, or one of 1 MiB that does, fails the fetch as the proxy's fault, the
// proxy is stopped long before it could send it all, and memory stays far
// below it. A proxy that refuses the tunnel or wants credentials fails it as
// Qt's own tunnels do, and one that sends anything before TLS has begun is no
// tunnel. The scripted server stands in for the proxy: the
// tunnel's request names the origin, which is its rule's path.
TEST_F(CappedReplyTest, TheProxysAnswerToATunnelIsCapped)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    constexpr bool kMemoryTells = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    constexpr bool kMemoryTells = false;
#else
    constexpr bool kMemoryTells = true;
#endif
#else
    constexpr bool kMemoryTells = true;
#endif
    const qint64 kThirtyMegabytes = 30 * 1000 * 1000;
    const QString established = "HTTP/1.1 200 Connection established\r\n";
    const struct {
        const char* origin;
        QJsonObject rule;
        QNetworkReply::NetworkError error;
        bool flood;  // far more than the head's cap
    } cases[] = {
        // First the short answers, so that what TLS itself takes to load is
        // not counted against the floods.
        {"credentials.invalid:443",
         Raw({"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"p\"\r\n\r\n"}),
         QNetworkReply::ProxyAuthenticationRequiredError, false},
        {"forbidden.invalid:443", Raw({"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"}),
         QNetworkReply::ProxyConnectionRefusedError, false},
        {"closed.invalid:443", Raw({"HTTP/1.1 200 Conn"}), QNetworkReply::ProxyConnectionClosedError, false},
        // TLS begins with the client's hello: a proxy that speaks first is no tunnel.
        {"speaks-first.invalid:443", Raw({established + "\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}),
         QNetworkReply::UnknownProxyError, false},
        {"endless.invalid:443", Streamed(established + "X-Pad: ", "h", kThirtyMegabytes, false),
         QNetworkReply::UnknownProxyError, true},
        {"one-mebibyte.invalid:443", Framed({established + "X-Pad: "}, "h", 1024 * 1024, {"\r\n\r\n"}),
         QNetworkReply::UnknownProxyError, true},
        {"endless-lines.invalid:443", Streamed(established, "X-Pad: hhhhhhhh\r\n", 2000000, false),
         QNetworkReply::UnknownProxyError, true},
    };
    for (const auto& c : cases)
        server.Script(c.origin, c.rule);
    manager.setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, "127.0.0.1", quint16(server.Port())));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.origin);
        const QUrl url(QString("https://%1/x").arg(c.origin));
        ASSERT_TRUE(manager.ServedByCappedReply(url));
        const int sentBefore = server.Sent(c.origin).size();
        const bool measured = kMemoryTells && ResetPeakMemory() && PeakMemoryKb() >= 0;
        const qint64 before = MemoryNowKb();
        QNetworkReply* reply = Get(QNetworkRequest(url));
        EXPECT_NE(qobject_cast<CappedReply*>(reply), nullptr);
        ASSERT_TRUE(Finish(reply));
        EXPECT_EQ(reply->error(), c.error) << reply->errorString().toStdString();
        EXPECT_FALSE(ServiceUtils::Completed(reply));
        EXPECT_EQ(reply->bytesAvailable(), 0);
        EXPECT_EQ(server.Requests().filter(c.origin).value(0), QString("CONNECT %1 HTTP/1.1").arg(c.origin));
        ASSERT_TRUE(WaitUntil([&] { return server.Sent(c.origin).size() > sentBefore; }));
        if (!c.flood)
            continue;
        const QStringList fate = server.Sent(c.origin).last().split(' ');
        EXPECT_EQ(fate.value(1), "cut");
        EXPECT_LT(fate.value(0).toLongLong(), CappedReply::kMaxHeaderBytes + kMostSentPastCap);
        if (measured)
            EXPECT_LT(PeakMemoryKb() - before, 8 * 1024) << "kB held for the proxy's answer";
    }
}

// Replies that never end, or end short: each request fails within its
// deadline, on the background path (SendNetworkGetRequest: finished with an
// error, not whole) and the synchronous one (GetDataFromURLCore: no data, no
// status). A silent server; a byte every 100 ms in the head, a body or its
// chunks (each would restart a transfer time-out, never the deadline);
// trailers, interim heads or chunk extensions without end (they count
// against the head's cap, so the server sees the client hang up early); a
// body shorter than its length; a connection closed inside a chunk.
TEST_F(CappedReplyTest, EveryRequestEndsWithinItsDeadline)
{
    constexpr qint64 kDeadlineMs = 1500;
    // Far above the deadline for a loaded machine, far below the minute
    // each drip lasts.
    constexpr int kEndsWithinMs = int(kDeadlineMs) + 15000;
    // Room for the bodies cut short below.
    constexpr qint64 kBodyCap = 1024 * 1024;
    ServiceUtils::SetDeadlines(kDeadlineMs, kDeadlineMs);
    const QString ok = "HTTP/1.1 200 OK\r\n";
    const QString chunked = ok + "Transfer-Encoding: chunked\r\n\r\n";
    const struct {
        const char* path;
        QJsonObject rule;
        QNetworkReply::NetworkError error;
        bool flood;  // far more than the head's cap, sent as fast as it goes
    } cases[] = {
        {"/silent", QJsonObject{{"silent", true}}, QNetworkReply::TimeoutError, false},
        {"/drip-head", Dripped(ok + "X-Pad: ", "a", 600), QNetworkReply::TimeoutError, false},
        {"/drip-body", Dripped(ok + "Content-Length: 1000\r\n\r\n", "x", 600), QNetworkReply::TimeoutError, false},
        {"/drip-chunks", Dripped(chunked, "1\r\nx\r\n", 600), QNetworkReply::TimeoutError, false},
        {"/huge-trailer", Streamed(chunked + "2\r\nhi\r\n0\r\n", "X-Trailer: " + QString(100, 't') + "\r\n", 300000, false),
         QNetworkReply::ProtocolFailure, true},
        {"/endless-interim", Streamed("", "HTTP/1.1 100 Continue\r\n\r\n", 1000000, false),
         QNetworkReply::ProtocolFailure, true},
        {"/long-extensions", Streamed(chunked, "1;" + QString(1000, 'e') + "\r\nx\r\n", 30000, false),
         QNetworkReply::ProtocolFailure, true},
        {"/short-length", Streamed(ok + "Content-Length: 500000\r\n\r\n", "x", 100000, false),
         QNetworkReply::RemoteHostClosedError, false},
        {"/closed-in-chunk", Streamed(chunked + "186a0\r\n", "x", 50000, false), QNetworkReply::RemoteHostClosedError,
         false},
    };
    for (const auto& c : cases)
        server.Script(c.path, c.rule);
    for (const auto& c : cases) {
        for (bool synchronous : {false, true}) {
            SCOPED_TRACE(std::string(c.path) + (synchronous ? " synchronous" : " background"));
            const int before = server.Sent(c.path).size();
            QElapsedTimer clock;
            clock.start();
            if (synchronous) {
                int status = -1;
                EXPECT_EQ(ServiceUtils::GetDataFromURLCore(server.Url(c.path), &status, kBodyCap), QByteArray());
                EXPECT_EQ(status, 0);
            } else {
                std::unique_ptr<QNetworkReply> reply(ServiceUtils::SendNetworkGetRequest(server.Url(c.path), kBodyCap));
                ASSERT_NE(qobject_cast<CappedReply*>(reply.get()), nullptr);
                EXPECT_TRUE(WaitUntil([&] { return reply->isFinished(); }, kEndsWithinMs));
                EXPECT_EQ(reply->error(), c.error) << reply->errorString().toStdString();
                EXPECT_FALSE(ServiceUtils::Completed(reply.get()));
                if (c.error == QNetworkReply::TimeoutError)
                    EXPECT_EQ(reply->bytesAvailable(), 0);
            }
            EXPECT_LT(clock.elapsed(), kEndsWithinMs);
            if (c.flood) {
                ASSERT_TRUE(WaitUntil([&] { return server.Sent(c.path).size() > before; }, 30000));
                const QStringList fate = server.Sent(c.path).last().split(' ');
                EXPECT_EQ(fate.value(1), "cut");
                EXPECT_LT(fate.value(0).toLongLong(), CappedReply::kMaxHeaderBytes + kMostSentPastCap);
            }
        }
    }

    // Whole replies still come through both, a slow one within its deadline
    // too, and an error page is a whole reply of its status.
    ServiceUtils::SetDeadlines(20000, 20000);
    server.Script("/whole", Raw({ok + "Content-Length: 2\r\n\r\nok"}));
    server.Script("/slow", Dripped(ok + "Content-Length: 5\r\n\r\n", "hello", 5));
    server.Script("/missing", Raw({"HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\nnope"}));
    const struct {
        const char* path;
        int status;
        QByteArray body;
    } whole[] = {{"/whole", 200, "ok"}, {"/slow", 200, "hello"}, {"/missing", 404, "nope"}};
    for (const auto& w : whole) {
        SCOPED_TRACE(w.path);
        std::unique_ptr<QNetworkReply> reply(ServiceUtils::SendNetworkGetRequest(server.Url(w.path), kCap));
        ASSERT_TRUE(Finish(reply.get()));
        EXPECT_TRUE(ServiceUtils::Completed(reply.get())) << reply->errorString().toStdString();
        EXPECT_EQ(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), w.status);
        EXPECT_EQ(reply->readAll(), w.body);
        int status = -1;
        EXPECT_EQ(ServiceUtils::GetDataFromURLCore(server.Url(w.path), &status, kCap), w.body);
        EXPECT_EQ(status, w.status);
    }
}

// Through a proxy the deadline ends a reply held back or trickled in as it
// ends a direct one.
TEST_F(CappedReplyTest, ProxiedFetchesEndAtTheirDeadline)
{
    manager.setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, "127.0.0.1", quint16(server.Port())));
    const QString ok = "HTTP/1.1 200 OK\r\n";
    server.Script("/silent", QJsonObject{{"silent", true}});
    server.Script("/drip-body", Dripped(ok + "Content-Length: 1000\r\n\r\n", "x", 600));
    for (const char* path : {"/silent", "/drip-body"}) {
        SCOPED_TRACE(path);
        QNetworkRequest request(server.Url(path));
        QElapsedTimer clock;
        clock.start();
        replies.emplace_back(ServiceUtils::CappedGet(&manager, request, kCap, 1500));
        QNetworkReply* reply = replies.back().get();
        ASSERT_TRUE(WaitUntil([&] { return reply->isFinished(); }, 16500));
        EXPECT_LT(clock.elapsed(), 16500);
        EXPECT_NE(reply->error(), QNetworkReply::NoError);
        EXPECT_FALSE(ServiceUtils::Completed(reply));
    }
}

// The answer to a proxy's challenge, against RFC 7616's example (a
// WWW-Authenticate there; a proxy's challenge is read alike) and the
// challenges a proxy may send in one value: the strongest scheme this code
// speaks is taken, parameters in any order, quoted or not.
TEST(ProxyChallengeAnswer, RfcExampleAndTheChoiceOfScheme)
{
    const QByteArray nonce = "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v";
    const QByteArray cnonce = "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ";
    const struct {
        const char* algorithm;
        const char* response;
    } examples[] = {
        {"MD5", "8ca523f5e9506fed4657c9700eebdbec"},
        {"SHA-256", "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1"},
    };
    for (const auto& example : examples) {
        SCOPED_TRACE(example.algorithm);
        ProxyChallenge challenge;
        ASSERT_TRUE(challenge.Take("Digest realm=\"http-auth@example.org\", qop=\"auth, auth-int\", algorithm=" +
                                   QByteArray(example.algorithm) + ", nonce=\"" + nonce +
                                   "\", opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\""));
        EXPECT_EQ(challenge.Taken(), ProxyChallenge::Scheme::Digest);
        EXPECT_EQ(challenge.Realm(), "http-auth@example.org");
        const QByteArray answer = challenge.Answer("GET", "/dir/index.html", "Mufasa", "Circle of Life", cnonce);
        EXPECT_TRUE(answer.startsWith("Digest username=\"Mufasa\", realm=\"http-auth@example.org\", nonce=\"" + nonce +
                                      "\", uri=\"/dir/index.html\", response=\"" + example.response + "\""))
            << answer.toStdString();
        EXPECT_TRUE(answer.contains(", qop=auth, nc=00000001, cnonce=\"" + cnonce + "\"")) << answer.toStdString();
        EXPECT_TRUE(answer.contains("opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\""));
        // The nonce's next use counts on.
        EXPECT_TRUE(challenge.Answer("GET", "/", "Mufasa", "x").contains("nc=00000002"));
    }

    const struct {
        const char* value;
        ProxyChallenge::Scheme scheme;
        const char* answerStart;
    } choices[] = {
        {"Basic realm=\"p\"", ProxyChallenge::Scheme::Basic, "Basic YW5uOnMzY3JldA=="},
        {"Basic realm=\"p\", Digest realm=\"p\", nonce=\"n\"", ProxyChallenge::Scheme::Digest, "Digest "},
        {"Digest realm=\"p\", nonce=\"n\", algorithm=MD5, Digest nonce=\"m\", realm=\"p\", algorithm=SHA-256",
         ProxyChallenge::Scheme::Digest, "Digest username=\"ann\", realm=\"p\", nonce=\"m\""},
        // Schemes not spoken here, a token68 among them, are passed over.
        {"Negotiate abc==, NTLM, Basic realm=\"a, b\"", ProxyChallenge::Scheme::Basic, "Basic "},
        {"Digest realm=\"p\", nonce=\"n\", algorithm=SHA-512-256", ProxyChallenge::Scheme::None, ""},
        {"Digest realm=\"p\"", ProxyChallenge::Scheme::None, ""},
        {"Negotiate", ProxyChallenge::Scheme::None, ""},
        {"", ProxyChallenge::Scheme::None, ""},
        {"Digest realm=\"never ends", ProxyChallenge::Scheme::None, ""},
    };
    for (const auto& choice : choices) {
        SCOPED_TRACE(choice.value);
        ProxyChallenge challenge;
        EXPECT_EQ(challenge.Take(choice.value), choice.scheme != ProxyChallenge::Scheme::None);
        EXPECT_EQ(challenge.Taken(), choice.scheme);
        if (choice.scheme != ProxyChallenge::Scheme::None)
            EXPECT_TRUE(challenge.Answer("CONNECT", "h:443", "ann", "s3cret").startsWith(choice.answerStart));
    }
}

namespace
{
// tests/standins/auth_proxy.py for one case; Log() is its "<request line> |
// <Proxy-Authorization or -> | <verdict>" lines.
class AuthProxy
{
public:
    explicit AuthProxy(QStringList arguments)
    {
        arguments.prepend(m_folder.path());
        m_process = std::make_unique<StandinProcess>("tests/standins/auth_proxy.py", arguments);
    }
    quint16 Port() const { return quint16(m_process->Port()); }
    QStringList Log() const { return LogLines(m_folder.filePath("proxy.log")); }

private:
    QTemporaryDir m_folder;
    std::unique_ptr<StandinProcess> m_process;
};

// "<Proxy-Authorization or -> | <verdict>" of each line of the proxy's log,
// its scheme's name alone (Digest with its algorithm: "Digest SHA-256").
QStringList Exchanges(const QStringList& log)
{
    QStringList exchanges;
    for (const QString& line : log) {
        const QStringList parts = line.split(" | ");
        QString credentials = parts.value(1).section(' ', 0, 0);
        if (credentials == "Digest") {
            const int at = parts.value(1).indexOf("algorithm=");
            credentials += " " + (at < 0 ? QString("MD5") : parts.value(1).mid(at + 10).section(',', 0, 0));
        }
        exchanges << credentials + " " + parts.value(2);
    }
    return exchanges;
}
}  // namespace

// An HTTP proxy that asks for credentials (tests/standins/auth_proxy.py)
// gets them only in answer to its challenge, in the scheme it asks for
// (Basic, Digest MD5 or SHA-256 and their session forms, whose answers the
// proxy computes on its own, the strongest where it offers several, a stale
// nonce answered again), over https (the tunnel's CONNECT) and http
// (the whole address) alike; a proxy that asks nothing never sees them, and
// the origin never does.
TEST(CappedReplyProxyAuth, CredentialsGoOnlyInAnswerToTheProxysChallenge)
{
    ScriptedServer plain;
    ScriptedServer tls(/*tls=*/true);
    ASSERT_NE(plain.Port(), 0);
    ASSERT_NE(tls.Port(), 0);
    plain.Script("/small", Raw({"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"}));
    tls.Script("/small", Raw({"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"}));
    const struct {
        const char* name;
        QStringList arguments;
        QStringList exchanges;
    } cases[] = {
        {"none", {"--scheme", "none"}, {"- passed"}},
        {"basic", {"--scheme", "basic"}, {"- asked", "Basic passed"}},
        {"digest md5", {"--scheme", "digest-md5"}, {"- asked", "Digest MD5 passed"}},
        {"digest sha-256", {"--scheme", "digest-sha256"}, {"- asked", "Digest SHA-256 passed"}},
        {"digest md5-sess", {"--scheme", "digest-md5-sess"}, {"- asked", "Digest MD5-sess passed"}},
        {"digest sha-256-sess", {"--scheme", "digest-sha256-sess"}, {"- asked", "Digest SHA-256-sess passed"}},
        {"all offered", {"--scheme", "digest-both"}, {"- asked", "Digest SHA-256 passed"}},
        {"stale nonce", {"--scheme", "digest-md5", "--stale-once"}, {"- asked", "Digest MD5 stale", "Digest MD5 passed"}},
        {"kept connection", {"--scheme", "digest-sha256", "--keep-alive"}, {"- asked", "Digest SHA-256 passed"}},
    };
    for (const auto& c : cases) {
        for (const bool secure : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (secure ? " https" : " http"));
            const AuthProxy proxy(c.arguments);
            ASSERT_NE(proxy.Port(), 0);
            CappedNetworkManager manager;
            manager.setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, "127.0.0.1", proxy.Port(), "ann", "s3cret"));
            int asked = 0;
            QObject::connect(&manager, &QNetworkAccessManager::proxyAuthenticationRequired, [&asked] { ++asked; });
            const ScriptedServer& origin = secure ? tls : plain;
            const int headsBefore = origin.Heads().size();
            TlsFetches fetches(origin, manager);
            QNetworkReply* reply = fetches.Get("/small", secure);
            ASSERT_TRUE(Finish(reply));
            EXPECT_EQ(reply->error(), QNetworkReply::NoError) << reply->errorString().toStdString();
            EXPECT_EQ(reply->readAll(), "hello");
            EXPECT_EQ(Exchanges(proxy.Log()), c.exchanges);
            EXPECT_TRUE(proxy.Log().value(0).startsWith(secure ? "CONNECT 127.0.0.1:" : "GET http://127.0.0.1:"));
            EXPECT_EQ(asked, 0) << "the proxy's own credentials served";
            const QStringList heads = origin.Heads().mid(headsBefore);
            ASSERT_EQ(heads.size(), 1);
            EXPECT_FALSE(heads[0].contains("Authorization", Qt::CaseInsensitive)) << heads[0].toStdString();
        }
    }
}

// Credentials the proxy refuses are not sent again: the manager's
// proxyAuthenticationRequired is asked once for others, and the fetch fails
// as the proxy's refusal when it gives none (or the same); those it gives
// are answered with. A proxy without a user of its own asks the manager at
// once.
TEST(CappedReplyProxyAuth, RefusedCredentialsAskTheManagerOnce)
{
    ScriptedServer origin(/*tls=*/true);
    ASSERT_NE(origin.Port(), 0);
    origin.Script("/small", Raw({"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"}));
    const struct {
        const char* name;
        QString proxyUser;
        QString proxyPassword;
        QString given;  // the password the manager's handler gives, none when empty
        QNetworkReply::NetworkError error;
        QStringList exchanges;
    } cases[] = {
        {"wrong, none given", "ann", "wrong", "", QNetworkReply::ProxyAuthenticationRequiredError,
         {"- asked", "Digest SHA-256 refused"}},
        {"wrong, the same given", "ann", "wrong", "wrong", QNetworkReply::ProxyAuthenticationRequiredError,
         {"- asked", "Digest SHA-256 refused"}},
        {"wrong, right given", "ann", "wrong", "s3cret", QNetworkReply::NoError,
         {"- asked", "Digest SHA-256 refused", "Digest SHA-256 passed"}},
        {"no user, none given", "", "", "", QNetworkReply::ProxyAuthenticationRequiredError, {"- asked"}},
        {"no user, right given", "", "", "s3cret", QNetworkReply::NoError, {"- asked", "Digest SHA-256 passed"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const AuthProxy proxy({"--scheme", "digest-both"});
        ASSERT_NE(proxy.Port(), 0);
        CappedNetworkManager manager;
        manager.setProxy(
            QNetworkProxy(QNetworkProxy::HttpProxy, "127.0.0.1", proxy.Port(), c.proxyUser, c.proxyPassword));
        int asked = 0;
        QObject::connect(&manager, &QNetworkAccessManager::proxyAuthenticationRequired,
                         [&](const QNetworkProxy&, QAuthenticator* authenticator) {
                             ++asked;
                             if (!c.given.isEmpty()) {
                                 authenticator->setUser("ann");
                                 authenticator->setPassword(c.given);
                             }
                         });
        TlsFetches fetches(origin, manager);
        QNetworkReply* reply = fetches.Get("/small", true);
        ASSERT_TRUE(Finish(reply));
        EXPECT_EQ(reply->error(), c.error) << reply->errorString().toStdString();
        EXPECT_EQ(Exchanges(proxy.Log()), c.exchanges);
        EXPECT_EQ(asked, 1);
    }
}

