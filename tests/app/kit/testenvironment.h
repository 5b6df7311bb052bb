#pragma once

// Per-test folders: HOME, the XDG folders and TMPDIR point into one
// temporary folder of the test process; a logging fake xdg-open comes first
// on PATH; the session bus is one that does not exist, so no test reaches the
// desktop. Prepare runs before the application object exists.

#include <sys/types.h>

#include <QString>
#include <QStringList>

class TestEnvironment
{
public:
    static void Prepare();
    // The test process's own folder.
    static QString Root();
    // The arguments of each xdg-open run, one line each.
    static QStringList XdgOpenCalls();
    // A user id no account has, for a test that runs the program as another
    // user: one of its own for each test process, so that two cases, or two
    // runs of the suite, never share that user's folders in /tmp.
    static uid_t OtherUserId();
};
