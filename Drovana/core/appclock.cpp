#include "appclock.h"

#include <QElapsedTimer>

namespace {
std::function<qint64()>& Source()
{
    static std::function<qint64()> source;
    return source;
}

std::function<qint64()>& MonotonicSource()
{
    static std::function<qint64()> source;
    return source;
}
}  // namespace

qint64 AppClock::NowMs()
{
    return Source() ? Source()() : QDateTime::currentMSecsSinceEpoch();
}

QDateTime AppClock::Now()
{
    return QDateTime::fromMSecsSinceEpoch(NowMs());
}

void AppClock::SetSource(std::function<qint64()> source)
{
    Source() = std::move(source);
}

qint64 AppClock::MonotonicMs()
{
    if (MonotonicSource())
        return MonotonicSource()();
    static const QElapsedTimer started = [] {
        QElapsedTimer timer;
        timer.start();
        return timer;
    }();
    return started.elapsed();
}

void AppClock::SetMonotonicSource(std::function<qint64()> source)
{
    MonotonicSource() = std::move(source);
}
