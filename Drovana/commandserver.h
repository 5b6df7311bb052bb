#pragma once

// The command server: how a second start of the application and the
// add-ons of other programs hand work to the running one. It listens on the
// loopback addresses only (127.0.0.1 and ::1), takes a connection only from
// a process of the same user, and wraps each one in a CommandProcessor. One
// process-wide instance, created on first use and never deleted before
// exit. GUI thread.

#include <QObject>
#include <QString>
#include <QStringList>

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
    // The port actually listened on (0 while not listening).
    quint16 ServerPort() const;

    static bool IsListening();
    static QString ErrorString();

    // A second instance's hand-over: its whole command line, joined by CR LF,
    // to the running instance, which has read it when this returns. Blocks
    // for at most three 30 s waits.
    static void SendCommanLineArgs(const QStringList& args);

private slots:
    void OnTCPServerNewConnection();

private:
    QTcpServer* m_Server;      // 127.0.0.1
    QTcpServer* m_ServerIPv6;  // ::1, when the system has it
};
