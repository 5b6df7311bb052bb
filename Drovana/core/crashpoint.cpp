#include "crashpoint.h"

#include <QByteArray>
#include <cstdio>
#include <unistd.h>

void CrashPointForTests(const char* step)
{
    // Read at each step, not once: a test process forks a child that sets
    // it after the parent went past steps without it.
    const QByteArray wanted = qgetenv("DROVANA_TEST_CRASH_AT");
    if (wanted.isEmpty() || wanted != step)
        return;
    std::fprintf(stderr, "<CrashPointForTests> %s\n", step);
    std::fflush(stderr);
    ::_exit(137);
}
