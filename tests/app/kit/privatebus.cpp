/*
 * Starts a dbus-daemon, reads the address it prints and puts that in the environment, where a
 * later first use of the session bus finds it. ShowItems adds to the list in the file manager's
 * thread while the test reads it from its own, so both take the mutex. The power signals leave
 * through a further connection, found again by its name.
 */
#include "privatebus.h"

#include <QDBusMessage>
#include <QDeadlineTimer>


QStringList FakeFileManager::Shown()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Shown;
}

void FakeFileManager::ShowItems(const QStringList& uris, const QString&)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Shown << uris;
}

PrivateBus::PrivateBus()
{
    if (!m_Folder.isValid())
        return;
    m_Daemon.start("dbus-daemon",
                   {"--session", "--nofork", "--print-address=1", "--address=unix:dir=" + m_Folder.path()});
    if (!m_Daemon.waitForStarted(60000))
        return;
    QDeadlineTimer deadline(60000);
    while (!deadline.hasExpired() && !m_Daemon.canReadLine())
        m_Daemon.waitForReadyRead(100);
    // Still empty when no line came before the deadline, and Started() then says false.
    m_Address = QString::fromLatin1(m_Daemon.readLine().trimmed());
    qputenv("DBUS_SESSION_BUS_ADDRESS", m_Address.toLatin1());
}

PrivateBus::~PrivateBus()
{
    // The thread has to end before the members go: destroying a QThread that still runs aborts the
    // process.
    m_Thread.quit();
    m_Thread.wait();
    QDBusConnection::disconnectFromBus("fake-file-manager");
    m_Daemon.terminate();
    if (!m_Daemon.waitForFinished(3000)) {
        m_Daemon.kill();
        m_Daemon.waitForFinished(3000);
    }
}

bool PrivateBus::ServeFileManager()
{
    m_Thread.start();
    // Moved before it is registered, so that no call can reach it in the test's thread.
    m_FileManager.moveToThread(&m_Thread);
    QDBusConnection connection = QDBusConnection::connectToBus(m_Address, "fake-file-manager");
    return connection.registerObject("/org/freedesktop/FileManager1", &m_FileManager,
                                     QDBusConnection::ExportAllSlots) &&
           connection.registerService("org.freedesktop.FileManager1");
}

namespace {
const char kLogindConnection[] = "fake-logind";
}  // namespace

FakeLogind::FakeLogind(const QString& address)
{
    QDBusConnection connection = QDBusConnection::connectToBus(address, kLogindConnection);
    m_Started = connection.isConnected() && connection.registerService("org.freedesktop.login1");
}

FakeLogind::~FakeLogind()
{
    QDBusConnection::disconnectFromBus(kLogindConnection);
}

bool FakeLogind::Send(const char* signal, bool value)
{
    QDBusMessage message =
        QDBusMessage::createSignal("/org/freedesktop/login1", "org.freedesktop.login1.Manager", signal);
    message << value;
    return QDBusConnection(kLogindConnection).send(message);
}
