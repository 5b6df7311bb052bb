#pragma once

// The web services' stand-in (tests/standins/web_standin.py) for one test:
// started on 127.0.0.1 at a port of the system's choice, with every host
// kind of the application (DROVANA_HOST_*) pointed at it. Replies are set
// per path prefix; the request lines it received are read back.

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include "standinprocess.h"

class WebStandin
{
public:
    WebStandin();
    ~WebStandin();

    bool Started() const { return m_Process.Port() != 0; }
    QString HostPort() const;
    // A later reply for the same path replaces the earlier one.
    void Reply(const QString& path, int status, const QString& body, int delayMs = 0);
    // A binary body and extra reply headers (a redirect's "Location").
    void ReplyBytes(const QString& path, int status, const QByteArray& body,
                    const QJsonObject& headers = QJsonObject());
    void Silent(const QString& path);
    // The body under a Content-Length of `announced`, then the connection
    // closes: a reply cut short when the body is shorter.
    void ReplyCutShort(const QString& path, int status, const QString& body, qint64 announced);
    // The body sent `repeat` times over, with or without its length named.
    void ReplyRepeated(const QString& path, int status, const QString& body, qint64 repeat, bool withLength);
    // What became of each reply of that path, in order: "<bytes sent>
    // whole" or "<bytes sent> cut" (the client hung up first).
    QStringList Sent(const QString& path) const;
    QStringList Requests() const;
    void ClearRequests();
    // Runs the event loop until that many requests arrived or the time is up.
    bool WaitForRequests(int count, int timeoutMs = 60000) const;

private:
    void WriteRules();
    void Forget(const QString& path);

    QTemporaryDir m_Folder;
    StandinProcess m_Process;
    QJsonArray m_Rules;
};
