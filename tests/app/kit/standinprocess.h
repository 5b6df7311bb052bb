#pragma once

// A Python stand-in of the tests (a script below the source tree) for one
// test: it listens on 127.0.0.1, says "PORT <n>" as its first line and ends
// when its standard input closes or on SIGTERM. And the lines its logs collect.

#include <QProcess>
#include <QString>
#include <QStringList>

class StandinProcess
{
public:
    // `script` is relative to the source tree.
    StandinProcess(const QString& script, const QStringList& arguments);
    ~StandinProcess();

    // 0 when it did not start.
    int Port() const { return m_Port; }

private:
    QProcess m_Process;
    int m_Port = 0;
};

// The lines of a stand-in's log that begin with `prefix`, without it; none
// while the log does not exist.
QStringList LogLines(const QString& path, const QString& prefix = QString());
