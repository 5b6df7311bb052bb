#include "testclock.h"

#include <atomic>

#include "appclock.h"

namespace {
std::atomic<qint64> sNow{0};
}  // namespace

void TestClock::Install(qint64 startMs)
{
    sNow = startMs;
    AppClock::SetSource([] { return sNow.load(); });
}

void TestClock::Uninstall()
{
    AppClock::SetSource({});
}

void TestClock::Set(qint64 ms)
{
    sNow = ms;
}

void TestClock::Advance(qint64 ms)
{
    sNow += ms;
}

qint64 TestClock::Now()
{
    return sNow.load();
}
