#pragma once

// A hand-moved clock for the application's AppClock: tests set and advance
// it; Uninstall gives the system clock back. Set and Advance move time on
// (the monotonic clock follows the wall clock forward); Jump sets the wall
// clock alone, as a user or a time service sets the system's time.

#include <QtGlobal>

class TestClock
{
public:
    static void Install(qint64 startMs);
    static void Uninstall();
    static void Set(qint64 ms);
    static void Advance(qint64 ms);
    static void Jump(qint64 ms);
    static qint64 Now();
};
