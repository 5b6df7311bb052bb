#pragma once

// The command server: how a second start of the application and the
// add-ons of other programs hand work to the running one. It listens on the
// loopback addresses only (127.0.0.1 and ::1), takes a connection only from
// a process of the same user, and wraps each one in a CommandProcessor. When
// the command port is taken (another user of the computer runs the program)
// it listens on a port the system chooses, which the single-instance guard
// publishes for this user's second starts. One process-wide instance,
// created on first use and never deleted before exit. GUI thread.

#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

class QTcpServer;

class CommandServer : public QObject
{
    Q_OBJECT
public:
    explicit CommandServer(QObject* parent = nullptr);
    ~CommandServer() override;

    static CommandServer* _Instance;
    // The instance, made on first use.
    static CommandServer* Instance();

    // Port 11111 unless DROVANA_COMMAND_PORT names another (0: the system's choice).
    static quint16 ConfiguredPort();

    void Start();
    void Stop();
    // At the end: stops listening and drops every open connection unread,
    // so that nothing more is answered as taken; a connection whose message
    // is being worked off gets its answer first (without a wait for a peer
    // that does not read).
    void StopTakingWork();
    // The port actually listened on (0 while not listening).
    quint16 ServerPort() const;

    static bool IsListening();
    static QString ErrorString();

    // The user id of the process listening on 127.0.0.1:port; none when
    // nothing listens there or the kernel's tables cannot be read.
    static std::optional<uint> ListenerOwner(quint16 port);

    // Where a second start of this user hands its work: the port this
    // user's instance published when this user listens there, else the
    // configured port when this user listens there. Nothing goes to a port
    // another user's process holds (it would be refused, and the paths are
    // this user's business).
    struct HandOverTarget {
        quint16 port = 0;  // 0: none; problem says why
        QString problem;
    };
    static HandOverTarget ChooseHandOverPort(quint16 configured, quint16 published, uint user,
                                             const std::function<std::optional<uint>(quint16)>& listenerOwner);

    // A second instance's hand-over: its whole command line, joined by CR LF
    // and ended by a zero byte, to this user's running instance (see
    // ChooseHandOverPort). Handed over only when the instance answered it as
    // a command line (it does so just before it runs it); a hang-up or any
    // other answer is a failure. Empty when handed over; otherwise, for the
    // user, why not. publishedPort is asked again while no listener of this
    // user is found, for up to waitForListenerMs: an instance that has just
    // started may not listen yet; that wait ends early once stopWaiting says
    // so (the instance ends). Blocks for at most that and three 30 s waits.
    // A command line with an argument it cannot carry (see
    // CommandLineProblem) is refused before anything is sent.
    static QString SendCommanLineArgs(const QStringList& args, const std::function<quint16()>& publishedPort,
                                      int waitForListenerMs = 0, const std::function<bool()>& stopWaiting = {});
    // Why a command line cannot be handed over, for the user; empty when it
    // can. The instance splits what it is handed at CR LF, so an argument
    // holding a line break would reach it as several, and a part of a path
    // could run as a command.
    static QString CommandLineProblem(const QStringList& args);
    // The arguments as handed over: a relative path is made absolute, since
    // the instance runs in a folder of its own (links and "send:" or
    // "file:" arguments are left as they are).
    static QStringList HandOverArguments(const QStringList& args);

private:
    void TakeConnection(int descriptor);

    QTcpServer* m_Server;      // 127.0.0.1
    QTcpServer* m_ServerIPv6;  // ::1, when the system has it
};
