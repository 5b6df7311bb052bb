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
    // Far from zero, so that a time of 0 (never) still reads as long ago
    // in the program's first seconds.
    constexpr qint64 kOriginMs = 864000000;  // ten days
    return kOriginMs + started.elapsed();
}

void AppClock::SetMonotonicSource(std::function<qint64()> source)
{
    MonotonicSource() = std::move(source);
}
