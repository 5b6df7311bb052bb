#include "commandserver.h"

#include <QDeadlineTimer>
#include <QFileInfo>
#include <QDebug>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <algorithm>
#include <memory>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "commandintake.h"
#include "commandprocessor.h"
#include "commandrequestreader.h"
#include "socketowner.h"

namespace
{

// What a running instance answers a command line with, before it runs it
// (older starts never read it).
const QByteArray kCommandLineTaken = "<Drovana><Error>-1</Error></Drovana>";
// What it answers a command line it could not keep on its disk with: then
// it has done nothing of it.
const QByteArray kCommandLineNotKept = "<Drovana><Error>-6</Error></Drovana>";

// Hands each accepted connection's descriptor on, unwrapped: a Qt socket
// would close the connection once its client ends its writing, before the
// answers are out.
class Listener : public QTcpServer
{
public:
    explicit Listener(QObject* parent, std::function<void(qintptr)> take) : QTcpServer(parent), m_Take(std::move(take))
    {
    }

protected:
    void incomingConnection(qintptr descriptor) override { m_Take(descriptor); }

private:
    std::function<void(qintptr)> m_Take;
};

QHostAddress EndOf(int descriptor, bool peer, quint16* port)
{
    sockaddr_storage end{};
    socklen_t size = sizeof end;
    const int got = peer ? ::getpeername(descriptor, reinterpret_cast<sockaddr*>(&end), &size)
                         : ::getsockname(descriptor, reinterpret_cast<sockaddr*>(&end), &size);
    if (got != 0)
        return {};
    *port = ntohs(end.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(end).sin6_port
                                            : reinterpret_cast<const sockaddr_in&>(end).sin_port);
    return QHostAddress(reinterpret_cast<const sockaddr*>(&end));
}

// Another user of this computer may not hand work to this user's instance
// (GetFileLink shares whatever file it names): the connecting socket must be
// a process of this user's, held or closed by it just now. When that cannot
// be told, no; the reason, for the log.
QString WhyRefused(int descriptor)
{
    quint16 peerPort = 0;
    quint16 localPort = 0;
    const QHostAddress peer = EndOf(descriptor, true, &peerPort);
    const QHostAddress local = EndOf(descriptor, false, &localPort);
    if (!peer.isLoopback())
        return "it comes from another computer";
    const std::optional<uint> owner =
        SocketOwner::Find(peer, peerPort, local, localPort, SocketOwner::Closed::Counted);
    if (!owner)
        return "the system no longer tells whose it is (its client closed it at once; a client must keep its "
               "connection, or at least its reading side, open until it is answered)";
    if (*owner != ::geteuid())
        return QString("it is another user's (%1)").arg(*owner);
    return {};
}

}  // namespace

CommandServer* CommandServer::_Instance = nullptr;

CommandServer::CommandServer(QObject* parent)
    : QObject(parent),
      m_Server(new Listener(this, [this](qintptr descriptor) { TakeConnection(int(descriptor)); })),
      m_ServerIPv6(new Listener(this, [this](qintptr descriptor) { TakeConnection(int(descriptor)); }))
{
}

CommandServer::~CommandServer()
{
    Stop();
    delete m_Server;
    delete m_ServerIPv6;
}

CommandServer* CommandServer::Instance()
{
    if (!_Instance)
        _Instance = new CommandServer(nullptr);
    return _Instance;
}

quint16 CommandServer::ConfiguredPort()
{
    bool ok = false;
    const uint port = qEnvironmentVariable("DROVANA_COMMAND_PORT").toUInt(&ok);
    return ok && port <= 65535 ? quint16(port) : quint16(11111);
}

void CommandServer::Start()
{
    if (m_Server->isListening())
        return;
    qDebug() << "Command Server start";
    const quint16 port = ConfiguredPort();
    for (int attempt = 1; attempt <= 10; ++attempt) {
        if (m_Server->listen(QHostAddress::LocalHost, port)) {
            qDebug() << "Command Server started";
            // Same port on the IPv6 loopback; a system without it runs on IPv4 alone.
            if (!m_ServerIPv6->listen(QHostAddress::LocalHostIPv6, m_Server->serverPort()))
                qDebug() << "Command Server IPv6 loopback not available:" << m_ServerIPv6->errorString();
            return;
        }
        qWarning() << "Command Server error: " << m_Server->errorString();
        if (attempt != 10)
            qDebug() << "Command Server start listen again";
    }
    // Another user's instance (or another program) holds the port: this
    // user's own starts still reach this instance through the published one.
    if (port != 0 && m_Server->listen(QHostAddress::LocalHost, 0)) {
        qDebug() << "Command Server started";
        qWarning() << "Command Server: port" << port << "is taken; listening on" << m_Server->serverPort()
                   << "for this user's own starts";
        if (!m_ServerIPv6->listen(QHostAddress::LocalHostIPv6, m_Server->serverPort()))
            qDebug() << "Command Server IPv6 loopback not available:" << m_ServerIPv6->errorString();
    }
}

void CommandServer::Stop()
{
    if (m_ServerIPv6->isListening())
        m_ServerIPv6->close();
    if (m_Server->isListening()) {
        m_Server->close();
        qDebug() << "Command Server stoped";
    }
}

void CommandServer::StopTakingWork()
{
    Stop();
    // The connections' sockets are their processors', which are the
    // server's. What a connection holds unread is lost to nobody: its sender
    // has no answer, so it knows the work was not taken. One whose message
    // is being worked off (a walk for a share) is answered first.
    for (CommandProcessor* processor : findChildren<CommandProcessor*>())
        processor->StopTaking();
}

quint16 CommandServer::ServerPort() const
{
    return m_Server->isListening() ? m_Server->serverPort() : 0;
}

bool CommandServer::IsListening()
{
    return Instance()->m_Server->isListening();
}

QString CommandServer::ErrorString()
{
    return Instance()->m_Server->errorString();
}

void CommandServer::TakeConnection(int descriptor)
{
    qDebug() << "Command Server OnNewConnection";
    // Only programs of this machine and this user may hand work over.
    if (const QString why = WhyRefused(descriptor); !why.isEmpty()) {
        quint16 port = 0;
        const QHostAddress peer = EndOf(descriptor, true, &port);
        qWarning().noquote() << "Command Server refused" << peer.toString() << port << "-" << why;
        ::close(descriptor);
        return;
    }
    // Each deletes itself when done; those still open go with the server.
    new CommandProcessor(descriptor, this);
}

std::optional<uint> CommandServer::ListenerOwner(quint16 port)
{
    // A listening socket's far end is listed as 0.0.0.0:0.
    return SocketOwner::Find(QHostAddress::LocalHost, port, QHostAddress::AnyIPv4, 0);
}

CommandServer::HandOverTarget CommandServer::ChooseHandOverPort(
    quint16 configured, quint16 published, uint user, const std::function<std::optional<uint>(quint16)>& listenerOwner)
{
    // The published port is the running instance's own word for where it
    // listens: asked first, so that another program of this user on the
    // command port is not taken for it.
    bool foreign = false;
    for (const quint16 port : {published, configured}) {
        if (port == 0)
            continue;
        const std::optional<uint> owner = listenerOwner(port);
        if (owner && *owner == user)
            return {port, {}};
        foreign = foreign || (owner && port == configured);
    }
    if (foreign)
        return {0, QString("the command port %1 is held by another user of this computer, and your running Drovana "
                               "listens on no other port")
                       .arg(configured)};
    return {0, "your running Drovana does not listen for commands"};
}

// A line break is refused rather than written in another form: CR LF is
// what every version of the instance, and every program that hands it a
// command line, splits at, so no other form could be told from a real
// separator by an instance of an earlier version.
QString CommandServer::CommandLineProblem(const QStringList& args)
{
    for (int index = 0; index < args.size(); ++index) {
        const QString& argument = args[index];
        if (!argument.contains('\r') && !argument.contains('\n'))
            continue;
        QString shown = argument.left(200);
        shown.replace('\r', "\\r").replace('\n', "\\n");
        return QString("its argument \"%1\"%2 holds a line break, which a command line handed to Drovana cannot "
                       "carry, so nothing was handed over")
            .arg(shown, argument.size() > 200 ? "..." : "");
    }
    return {};
}

QStringList CommandServer::HandOverArguments(const QStringList& args)
{
    QStringList handed = args;
    for (int index = 1; index < handed.size(); ++index) {
        const QString& argument = handed[index];
        // A relative name that names nothing here is made absolute too: in
        // the instance's folder it might name another file.
        const QFileInfo file(argument);
        if (!argument.isEmpty() && file.isRelative() && !CommandIntake::IsLink(argument) &&
            !argument.startsWith("send:", Qt::CaseInsensitive) && !argument.startsWith("file:", Qt::CaseInsensitive))
            handed[index] = file.absoluteFilePath();
    }
    return handed;
}

QString CommandServer::SendCommanLineArgs(const QStringList& args, const std::function<quint16()>& publishedPort,
                                          int waitForListenerMs, const std::function<bool()>& stopWaiting)
{
    qDebug() << "<SendCommanLineArgs> Start";
    if (const QString problem = CommandLineProblem(args); !problem.isEmpty()) {
        qDebug() << "<SendCommanLineArgs> Not sent:" << problem;
        return problem;
    }
    // Nothing has been sent while no target is found, so asking again is safe.
    const QDeadlineTimer deadline(waitForListenerMs);
    HandOverTarget target = ChooseHandOverPort(ConfiguredPort(), publishedPort(), ::geteuid(), ListenerOwner);
    while (target.port == 0 && !deadline.hasExpired() && !(stopWaiting && stopWaiting())) {
        QThread::msleep(100);
        target = ChooseHandOverPort(ConfiguredPort(), publishedPort(), ::geteuid(), ListenerOwner);
    }
    if (target.port == 0) {
        qDebug() << "<SendCommanLineArgs> Not sent:" << target.problem;
        return target.problem;
    }
    QString problem;
    const QByteArray line = HandOverArguments(args).join("\r\n").toUtf8();
    // Every version of the instance reads a command line up to its first
    // zero byte: one after the line marks its end, so that this one runs it
    // at once rather than after a silence, and no older one sees a change.
    const QByteArray message = line + '\0';
    auto socket = std::make_unique<QTcpSocket>();
    socket->connectToHost(QHostAddress::LocalHost, target.port, QIODevice::ReadWrite);
    if (!socket->waitForConnected(30000)) {
        problem = "your running Drovana could not be reached (" + socket->errorString() + ")";
    } else {
        socket->write(message);
        while (socket->bytesToWrite() > 0 && socket->waitForBytesWritten(30000)) {
        }
        // A hang-up is no proof that the command line was taken: only the
        // reply a running instance gives to a command line is. The connection
        // stays open until then (the instance takes a connection only while
        // it can see who holds this end; an instance that knows no end mark
        // takes the line as whole after a moment's silence).
        QByteArray reply;
        const QDeadlineTimer answer(30000);
        const auto mayBecome = [&reply](const QByteArray& whole) {
            return reply.size() < whole.size() && whole.startsWith(reply);
        };
        if (socket->bytesToWrite() == 0) {
            // Read until the answer is whole, or cannot become one of those replies.
            while ((mayBecome(kCommandLineTaken) || mayBecome(kCommandLineNotKept)) &&
                   socket->state() == QAbstractSocket::ConnectedState && !answer.hasExpired()) {
                socket->waitForReadyRead(int(std::clamp<qint64>(answer.remainingTime(), 1, 1000)));
                reply += socket->readAll();
            }
            reply += socket->readAll();
        }
        // An instance of a version that answers each piece it reads may
        // answer more than once.
        if (reply.startsWith(kCommandLineTaken))
            problem.clear();
        else if (reply.startsWith(kCommandLineNotKept))
            problem = "your running Drovana could not keep it on its disk, which may be full";
        else if (!reply.isEmpty())
            problem = QString("the program listening on port %1 did not answer as Drovana does").arg(target.port);
        else if (socket->state() == QAbstractSocket::ConnectedState)
            problem = "your running Drovana did not answer within 30 seconds";
        else
            problem = "your running Drovana closed the connection without taking the request (" +
                      socket->errorString() + ")";
        if (!problem.isEmpty() && line.size() > CommandRequestReader::kMaxTextBytes)
            problem += QString("; this start's command line is %1 bytes long, more than Drovana takes at once "
                               "(%2 bytes)")
                           .arg(line.size())
                           .arg(CommandRequestReader::kMaxTextBytes);
    }
    socket->abort();
    qDebug() << "<SendCommanLineArgs> End" << (problem.isEmpty() ? QString("handed over") : problem);
    return problem;
}
