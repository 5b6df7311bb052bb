#include "webstandin.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QThread>

WebStandin::WebStandin()
{
    m_Process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_Process.start(DROVANA_PYTHON,
                    {QString(DROVANA_SOURCE_DIR) + "/tests/standins/web_standin.py", m_Folder.path()});
    // Generous: on a loaded machine the interpreter alone takes seconds.
    if (!m_Process.waitForStarted(60000))
        return;
    QDeadlineTimer deadline(60000);
    while (!deadline.hasExpired() && !m_Process.canReadLine())
        m_Process.waitForReadyRead(100);
    const QByteArray line = m_Process.readLine().trimmed();
    if (line.startsWith("PORT "))
        m_Port = line.mid(5).toInt();
    for (const char* kind : {"MAIN", "SITE", "LINK", "STATS", "UPDATE"})
        qputenv(QByteArray("DROVANA_HOST_") + kind, HostPort().toLatin1());
}

WebStandin::~WebStandin()
{
    m_Process.closeWriteChannel();
    if (!m_Process.waitForFinished(3000)) {
        m_Process.kill();
        m_Process.waitForFinished(3000);
    }
}

QString WebStandin::HostPort() const
{
    return QString("127.0.0.1:%1").arg(m_Port);
}

void WebStandin::Reply(const QString& path, int status, const QString& body, int delayMs)
{
    Forget(path);
    m_Rules.append(QJsonObject{{"path", path}, {"status", status}, {"body", body}, {"delay_ms", delayMs}});
    WriteRules();
}

void WebStandin::ReplyBytes(const QString& path, int status, const QByteArray& body, const QJsonObject& headers)
{
    Forget(path);
    m_Rules.append(QJsonObject{{"path", path},
                               {"status", status},
                               {"body_hex", QString::fromLatin1(body.toHex())},
                               {"headers", headers}});
    WriteRules();
}

void WebStandin::ReplyRepeated(const QString& path, int status, const QString& body, qint64 repeat,
                               bool withLength)
{
    Forget(path);
    m_Rules.append(QJsonObject{{"path", path},
                               {"status", status},
                               {"body", body},
                               {"repeat", double(repeat)},
                               {"no_length", !withLength}});
    WriteRules();
}

QStringList WebStandin::Sent(const QString& path) const
{
    QFile log(m_Folder.path() + "/sent.log");
    if (!log.open(QIODevice::ReadOnly))
        return {};
    QStringList fates;
    for (const QString& line : QString::fromUtf8(log.readAll()).split('\n', Qt::SkipEmptyParts))
        if (line.startsWith(path + " "))
            fates << line.mid(path.size() + 1);
    return fates;
}

void WebStandin::Silent(const QString& path)
{
    Forget(path);
    m_Rules.append(QJsonObject{{"path", path}, {"silent", true}});
    WriteRules();
}

void WebStandin::Forget(const QString& path)
{
    for (int i = m_Rules.size() - 1; i >= 0; --i)
        if (m_Rules[i].toObject().value("path").toString() == path)
            m_Rules.removeAt(i);
}

void WebStandin::WriteRules()
{
    QSaveFile file(m_Folder.path() + "/replies.json");
    file.open(QIODevice::WriteOnly);
    file.write(QJsonDocument(m_Rules).toJson());
    file.commit();
}

QStringList WebStandin::Requests() const
{
    QFile log(m_Folder.path() + "/requests.log");
    if (!log.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(log.readAll()).split('\n', Qt::SkipEmptyParts);
}

void WebStandin::ClearRequests()
{
    QFile::resize(m_Folder.path() + "/requests.log", 0);
}

bool WebStandin::WaitForRequests(int count, int timeoutMs) const
{
    QDeadlineTimer deadline(timeoutMs);
    while (Requests().size() < count) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}
