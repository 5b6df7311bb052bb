#pragma once

// The web services' stand-in (tests/standins/web_standin.py) for one test:
// started on 127.0.0.1 at a port of the system's choice, with every host
// kind of the application (DROVANA_HOST_*) pointed at it. Replies are set
// per path prefix; the request lines it received are read back.

#include <QJsonArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

class WebStandin
{
public:
    WebStandin();
    ~WebStandin();

    bool Started() const { return m_Port != 0; }
    QString HostPort() const;
    // A later reply for the same path replaces the earlier one.
    void Reply(const QString& path, int status, const QString& body, int delayMs = 0);
    void Silent(const QString& path);
    QStringList Requests() const;
    void ClearRequests();
    // Runs the event loop until that many requests arrived or the time is up.
    bool WaitForRequests(int count, int timeoutMs = 10000) const;

private:
    void WriteRules();
    void Forget(const QString& path);

    QTemporaryDir m_Folder;
    QProcess m_Process;
    QJsonArray m_Rules;
    int m_Port = 0;
};
