#include "crashpoint.h"

#include <QByteArray>
#include <cstdio>
#include <unistd.h>

void CrashPointForTests(const char* step)
{
    static const QByteArray wanted = qgetenv("DROVANA_TEST_CRASH_AT");
    if (wanted.isEmpty() || wanted != step)
        return;
    std::fprintf(stderr, "<CrashPointForTests> %s\n", step);
    std::fflush(stderr);
    ::_exit(137);
}
