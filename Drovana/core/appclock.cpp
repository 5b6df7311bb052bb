#include "appclock.h"

namespace {
std::function<qint64()>& Source()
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
