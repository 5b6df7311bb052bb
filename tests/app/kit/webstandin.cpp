#include "webstandin.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QThread>

// m_Folder is declared before m_Process, so the folder exists when the script starts and is
// removed after the process has been ended.
WebStandin::WebStandin() : m_Process("tests/standins/web_standin.py", {m_Folder.path()})
{
    // Without a port the host variables keep their values; tests can ask Started().
    if (!Started())
        return;
    for (const char* kind : {"MAIN", "SITE", "LINK", "STATS", "UPDATE"})
        qputenv(QByteArray("DROVANA_HOST_") + kind, HostPort().toLatin1());
}

WebStandin::~WebStandin() = default;

QString WebStandin::HostPort() const
{
    return QString("127.0.0.1:%1").arg(m_Process.Port());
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
    // JSON text cannot carry arbitrary bytes, so the body travels as hex: the bytes 00 ff become
    // "00ff".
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
    // The space ends the path: "/a" does not match a line for "/ab", and "/a 12 whole" comes back
    // as "12 whole".
    return LogLines(m_Folder.path() + "/sent.log", path + " ");
}

void WebStandin::Silent(const QString& path)
{
    Forget(path);
    m_Rules.append(QJsonObject{{"path", path}, {"silent", true}});
    WriteRules();
}

void WebStandin::ReplyCutShort(const QString& path, int status, const QString& body, qint64 announced)
{
    Forget(path);
    m_Rules.append(QJsonObject{{"path", path}, {"status", status}, {"body", body}, {"length", double(announced)}});
    WriteRules();
}

void WebStandin::Forget(const QString& path)
{
    // Runs from the end, so a removal does not shift the entries still to be looked at. Paths are
    // compared whole: forgetting "/a" keeps "/ab".
    for (int i = m_Rules.size() - 1; i >= 0; --i)
        if (m_Rules[i].toObject().value("path").toString() == path)
            m_Rules.removeAt(i);
}

void WebStandin::WriteRules()
{
    // QSaveFile puts the new file in place at commit, so a reader sees the old rules or the new
    // ones, not half a file.
    QSaveFile file(m_Folder.path() + "/replies.json");
    file.open(QIODevice::WriteOnly);
    file.write(QJsonDocument(m_Rules).toJson());
    file.commit();
}

QStringList WebStandin::Requests() const
{
    return LogLines(m_Folder.path() + "/requests.log");
}

void WebStandin::ClearRequests()
{
    QFile::resize(m_Folder.path() + "/requests.log", 0);
}

bool WebStandin::WaitForRequests(int count, int timeoutMs) const
{
    QDeadlineTimer deadline(timeoutMs);
    // The log is counted before the time is checked, so requests already there succeed even with a
    // limit of 0.
    while (Requests().size() < count) {
        if (deadline.hasExpired())
            return false;
        // Requests made by this process's own Qt objects need the event loop to go out.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}
