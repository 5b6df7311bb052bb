/*
 * Holds a wall time and a monotonic time in two atomics and has AppClock read them through
 * lambdas, so moving the atomics moves the application's time.
 */
#include "testclock.h"

#include <atomic>

#include "appclock.h"

namespace {
std::atomic<qint64> sNow{0};
std::atomic<qint64> sMonotonic{0};
}  // namespace

void TestClock::Install(qint64 startMs)
{
    sNow = startMs;
    sMonotonic = 864000000;  // far from zero, as the application's own
    AppClock::SetSource([] { return sNow.load(); });
    AppClock::SetMonotonicSource([] { return sMonotonic.load(); });
}

void TestClock::Uninstall()
{
    AppClock::SetSource({});
    AppClock::SetMonotonicSource({});
}

void TestClock::Set(qint64 ms)
{
    // Must run before sNow changes: from 1000 to 1400 adds 400, from 1000 back to 400 adds 0.
    sMonotonic += qMax<qint64>(0, ms - sNow.load());
    sNow = ms;
}

void TestClock::Advance(qint64 ms)
{
    sNow += ms;
    sMonotonic += qMax<qint64>(0, ms);
}

void TestClock::Jump(qint64 ms)
{
    sNow = ms;
}

qint64 TestClock::Now()
{
    return sNow.load();
}
