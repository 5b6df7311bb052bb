#include "standinprocess.h"

#include <QDeadlineTimer>
#include <QFile>

StandinProcess::StandinProcess(const QString& script, const QStringList& arguments)
{
    m_Process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_Process.start(DROVANA_PYTHON, QStringList{QString(DROVANA_SOURCE_DIR) + "/" + script} + arguments);
    // Generous: on a loaded machine the interpreter alone takes seconds.
    if (!m_Process.waitForStarted(60000))
        return;
    QDeadlineTimer deadline(60000);
    while (!deadline.hasExpired() && !m_Process.canReadLine())
        m_Process.waitForReadyRead(100);
    const QByteArray line = m_Process.readLine().trimmed();
    if (line.startsWith("PORT "))
        m_Port = line.mid(5).toInt();
}

StandinProcess::~StandinProcess()
{
    // The closed input ends it should this process die; a stand-in that
    // does not watch its input ends on the signal without waiting.
    m_Process.closeWriteChannel();
    m_Process.terminate();
    if (!m_Process.waitForFinished(3000)) {
        m_Process.kill();
        m_Process.waitForFinished(3000);
    }
}

QStringList LogLines(const QString& path, const QString& prefix)
{
    QFile log(path);
    QStringList found;
    if (!log.open(QIODevice::ReadOnly))
        return found;
    for (const QString& line : QString::fromUtf8(log.readAll()).split('\n', Qt::SkipEmptyParts))
        if (line.startsWith(prefix))
            found << line.mid(prefix.size());
    return found;
}
