#pragma once

// One user's HOME for runs of the application in processes of their own:
// the XDG folders, TMPDIR and a download folder inside it, settings preset
// as a user who signed up left them, and the application's command port and
// single-instance key. The same environment can be put on this process, for
// a test that holds the application's window itself.

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QUuid>
#include <QVariant>
#include <memory>

class UserHome
{
public:
    // program: the application binary the runs start.
    // The instance key's files are put in TMPDIR at kernel keys nobody holds.
    UserHome(const QString& root, const QString& program, quint16 commandPort, const QString& instanceKey);
    // Removes the segment and semaphore a killed run left in the system.
    ~UserHome();
    UserHome(const UserHome&) = delete;
    UserHome& operator=(const UserHome&) = delete;

    // Settings of a user who signed up with this version; an empty name
    // leaves name and e-mail unset (the sign-up is still to come).
    void Preset(const QString& user, quint64 sid, const QString& installed = "1.1.0.10",
                const QUuid& id = QUuid::createUuid());

    QVariant Setting(const QString& key) const;
    QUuid Id() const;
    QString Root() const { return m_Root; }
    quint16 CommandPort() const { return m_Port; }
    QString DataLocation() const { return m_Root + "/data/Varnholt/Drovana"; }
    QString Downloads() const { return m_Root + "/Downloads"; }

    // Extra variables for every run (service hosts and the like).
    void SetVariable(const QString& name, const QString& value);
    QProcessEnvironment Environment() const;
    // This process's own environment becomes the user's.
    void Enter() const;

    // Starts the application in this HOME.
    std::unique_ptr<QProcess> Start(const QStringList& arguments) const;

private:
    QString m_Root;
    QString m_Program;
    quint16 m_Port;
    QString m_Key;
    QProcessEnvironment m_Extra;
};

// A TCP port free on 127.0.0.1 just now.
quint16 FreeTcpPort();
// Reads the process's output into `seen` until it holds the text.
bool WaitForOutput(QProcess& process, QByteArray& seen, const QByteArray& text, int timeoutMs = 20000);
// The exit code of a normal end; -1 after a kill at the time limit, -2 after a crash.
int Finish(QProcess& process, QByteArray& seen, int timeoutMs = 20000);
// One request to the command server on that port and its reply.
QByteArray CommandExchange(quint16 port, const QByteArray& request, int timeoutMs = 15000);

// The same request from a client process of its own, run as `user` (through
// setpriv; an empty name: this process's user), for the server's check of
// who is calling. `closed`: the server hung up without a whole reply (rather
// than leaving the client waiting).
struct ClientExchange {
    QByteArray reply;
    bool closed = false;
};
ClientExchange CommandExchangeAs(const QString& user, quint16 port, const QByteArray& request);
// setpriv can run a client as another user here (root, setpriv installed).
bool CanRunAsAnotherUser();
