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

void PausePointForTests(const char* step)
{
    const QByteArray wanted = qgetenv("DROVANA_TEST_PAUSE_AT");
    if (wanted.isEmpty() || wanted != step)
        return;
    std::fprintf(stderr, "<PausePointForTests> %s\n", step);
    std::fflush(stderr);
    char byte = 0;
    while (::read(STDIN_FILENO, &byte, 1) == 1 && byte != '\n') {
    }
}
