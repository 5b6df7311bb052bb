#include "waituntil.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>

bool WaitUntil(const std::function<bool()>& condition, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

bool WaitUntilStopped(pid_t pid, int timeoutMs)
{
    // The state is the field after the name, which is in parentheses; a
    // process that is gone has none.
    char state = 0;
    WaitUntil(
        [&] {
            QFile stat(QString("/proc/%1/stat").arg(pid));
            if (!stat.open(QIODevice::ReadOnly))
                return true;
            const QByteArray text = stat.readAll();
            state = text.mid(text.lastIndexOf(')') + 2, 1).append('?').at(0);
            return state == 'T';
        },
        timeoutMs);
    return state == 'T';
}
