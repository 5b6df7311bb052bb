#pragma once

// Per-test folders: HOME, the XDG folders and TMPDIR point into one
// temporary folder of the test process; a logging fake xdg-open comes first
// on PATH; the session bus is one that does not exist, so no test reaches the
// desktop. Prepare runs before the application object exists.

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
};
