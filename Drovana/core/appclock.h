#pragma once

// The application's one clock for timings (expiry of notices, time-outs of
// synchronous requests). Production reads the system clock; tests install a
// source of their own. GUI thread.

#include <QDateTime>
#include <functional>

class AppClock
{
public:
    // Milliseconds since the epoch.
    static qint64 NowMs();
    // Local time of NowMs().
    static QDateTime Now();
    // Milliseconds on a clock that only goes forward, whatever is done to
    // the system's time: for waits and back-offs. Its start is arbitrary.
    static qint64 MonotonicMs();
    // Replaces the source; an empty function restores the system clock.
    static void SetSource(std::function<qint64()> source);
    // Replaces the monotonic source; an empty function restores the system's.
    static void SetMonotonicSource(std::function<qint64()> source);
};
