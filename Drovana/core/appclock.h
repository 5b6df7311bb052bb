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
    // Replaces the source; an empty function restores the system clock.
    static void SetSource(std::function<qint64()> source);
};
