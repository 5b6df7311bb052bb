/*
 * Sets up a user's folders and settings file, builds the environment that leads the application to
 * them, and starts runs in it. Environment is the one source of the variables: Start gives them to
 * a child process, Enter puts them on this process. The free functions then work on such runs:
 * WaitForOutput and Finish gather output in a buffer the caller keeps, and the two exchange
 * functions talk to the command port, from this process or from a client of its own.
 */
#include "userhome.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QElapsedTimer>
#include <QSettings>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <unistd.h>

#include "../../support/PortOutsideEphemeralRange.h"
#include "instancekeyfiles.h"

UserHome::UserHome(const QString& root, const QString& program, quint16 commandPort, const QString& instanceKey)
    : m_Root(root), m_Program(program), m_Port(commandPort), m_Key(instanceKey)
{
    for (const char* sub : {"config/Varnholt", "data", "cache", "tmp", "Downloads"})
        QDir().mkpath(m_Root + "/" + sub);
    // Comes after the loop, which makes the tmp folder these files go into.
    PrepareInstanceKeyFiles(m_Root + "/tmp", m_Key);
}

UserHome::~UserHome()
{
    RemoveInstanceLeftovers(m_Root + "/tmp", m_Key);
}

void UserHome::Preset(const QString& user, quint64 sid, const QString& installed, const QUuid& id)
{
    // The values reach the file at the latest when this local object is destroyed, so a run
    // started after Preset returns finds them.
    QSettings settings(m_Root + "/config/Varnholt/Drovana.conf", QSettings::IniFormat);
    settings.setValue("User/UserGUID", id.toString());
    if (!user.isEmpty()) {
        settings.setValue("User/UserName", user);
        settings.setValue("User/UserEmail", user.toLower() + "@example.org");
    }
    settings.setValue("User/UserSID", sid);
    settings.setValue("Main/DownloadFolder", Downloads());
    settings.setValue("Version/InstalledVersion", installed);
    settings.setValue("UpdateState/UpdateCheckTime", QDateTime::currentDateTime());
}

QVariant UserHome::Setting(const QString& key) const
{
    // Opens the settings anew for each call, so a value that a run of the application has written
    // meanwhile is seen.
    return QSettings(m_Root + "/config/Varnholt/Drovana.conf", QSettings::IniFormat).value(key);
}

QUuid UserHome::Id() const
{
    return QUuid::fromString(Setting("User/UserGUID").toString());
}

void UserHome::SetVariable(const QString& name, const QString& value)
{
    m_Extra.insert(name, value);
}

QProcessEnvironment UserHome::Environment() const
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("HOME", m_Root);
    environment.insert("XDG_CONFIG_HOME", m_Root + "/config");
    environment.insert("XDG_DATA_HOME", m_Root + "/data");
    environment.insert("XDG_CACHE_HOME", m_Root + "/cache");
    environment.insert("TMPDIR", m_Root + "/tmp");
    // An unset variable reads as empty too; a platform chosen by the caller's environment stays.
    if (environment.value("QT_QPA_PLATFORM").isEmpty())
        environment.insert("QT_QPA_PLATFORM", "offscreen");
    environment.insert("DROVANA_COMMAND_PORT", QString::number(m_Port));
    environment.insert("DROVANA_INSTANCE_KEY", m_Key);
    // Goes in last, so a variable from SetVariable wins over the values above, even over HOME or
    // the port.
    environment.insert(m_Extra);
    return environment;
}

void UserHome::Enter() const
{
    // Adds and overwrites variables of this process; it does not put the earlier values back
    // later.
    const QProcessEnvironment environment = Environment();
    for (const QString& name : environment.keys())
        qputenv(name.toLocal8Bit().constData(), QFile::encodeName(environment.value(name)));
}

std::unique_ptr<QProcess> UserHome::Start(const QStringList& arguments) const
{
    auto process = std::make_unique<QProcess>();
    process->setProcessEnvironment(Environment());
    // Error output joins standard output, so WaitForOutput finds a text on either.
    process->setProcessChannelMode(QProcess::MergedChannels);
    process->start(m_Program, arguments);
    return process;
}

quint16 FreeTcpPort()
{
    // Below the ephemeral range: there, another test's outgoing connection
    // could be given the port before the application listens on it (a
    // command server then found its port taken).
    if (const quint16 port = testsupport::portOutsideEphemeralRange())
        return port;
    // The fallback: port 0 lets the system choose. The probe stops listening when the function
    // returns, which frees the port for the caller.
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

bool WaitForOutput(QProcess& process, QByteArray& seen, const QByteArray& text, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    // Text left in `seen` by an earlier call counts, so the wait can succeed without reading
    // anything.
    while (!seen.contains(text) && timer.elapsed() < timeoutMs) {
        process.waitForReadyRead(100);
        seen += process.readAll();
        if (process.state() == QProcess::NotRunning) {
            // Takes what arrived between the read above and the end of the process.
            seen += process.readAll();
            break;
        }
    }
    return seen.contains(text);
}

int Finish(QProcess& process, QByteArray& seen, int timeoutMs)
{
    // waitForFinished says false for a process that has ended already.
    const bool finished = process.state() == QProcess::NotRunning || process.waitForFinished(timeoutMs);
    // Collects the output that came since the last read, whether or not the process ended in time.
    seen += process.readAll();
    if (!finished) {
        process.kill();
        process.waitForFinished();
        return -1;
    }
    // An exit with code 3 gives 3; a crash gives -2, so it cannot pass for an exit code.
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -2;
}

QByteArray CommandExchange(quint16 port, const QByteArray& request, int timeoutMs)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(5000))
        return "not connected";
    socket.write(request);
    QByteArray reply;
    QElapsedTimer timer;
    timer.start();
    // Stops at the first bytes that arrive rather than at the end of the reply; an empty result
    // means nothing came in time.
    while (reply.isEmpty() && timer.elapsed() < timeoutMs) {
        socket.waitForReadyRead(100);
        reply += socket.readAll();
    }
    return reply;
}

bool CanRunAsAnotherUser()
{
    // Changing to another user id takes root's rights, and setpriv is what does the change.
    return ::geteuid() == 0 && !QStandardPaths::findExecutable("setpriv").isEmpty();
}

ClientExchange CommandExchangeAs(const QString& user, quint16 port, const QByteArray& request)
{
    // Connect, send, print what comes back until the server hangs up
    // ("[closed]") or is silent for 20 s ("[silent]").
    QStringList command;
    // Without a user name this part is left out and bash itself becomes the program started.
    if (!user.isEmpty())
        command << QStandardPaths::findExecutable("setpriv") << "--reuid=" + user << "--regid=nogroup"
                << "--clear-groups";
    // After -c and its script, bash takes the next arguments as $0 and $1: here the port and the
    // request. A read that times out returns a status above 128, which tells silence from a
    // hang-up.
    command << "bash"
            << "-c"
            << "exec 3<>/dev/tcp/127.0.0.1/$0 || exit 3; printf '%s' \"$1\" >&3; "
               "while :; do IFS= read -r -n1 -t 20 c <&3; s=$?; [ $s -ne 0 ] && break; printf '%s' \"$c\"; done; "
               "if [ $s -gt 128 ]; then echo '[silent]'; else echo '[closed]'; fi"
            << QString::number(port) << QString::fromUtf8(request);
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(command.first(), command.mid(1));
    ClientExchange result;
    // A reply leaves the connection open for the next request: stop there.
    if (WaitForOutput(process, result.reply, "</Drovana>", 30000))
        process.kill();
    Finish(process, result.reply, 30000);
    // The mark has to stand at the very end with no whole reply before it: "[closed]\n" alone
    // gives true, a reply holding "</Drovana>" gives false even if the server then hung up.
    result.closed = result.reply.endsWith("[closed]\n") && !result.reply.contains("</Drovana>");
    return result;
}
