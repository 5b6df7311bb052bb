// SIGTERM may arrive between any call and its caller's look at errno. The
// handler writes one byte to a pipe the event loop drains; once the pipe is
// full (the loop busy elsewhere) that write fails, and the caller must still
// see its own errno.
#include <QCoreApplication>
#include <QSocketNotifier>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include "myapplication.h"

TEST(TerminationSignal, KeepsTheInterruptedCallersErrno)
{
    auto* app = qobject_cast<MYApplication*>(QCoreApplication::instance());
    ASSERT_NE(app, nullptr);
    app->WatchTerminationSignals();
    auto* notifier = app->findChild<QSocketNotifier*>();
    ASSERT_NE(notifier, nullptr);
    const int readEnd = int(notifier->socket());
    const int capacity = ::fcntl(readEnd, F_GETPIPE_SZ);
    ASSERT_GT(capacity, 0);

    // No event loop runs here: every signal past the pipe's capacity meets
    // a full pipe.
    int changed = 0;
    for (int i = 0; i < capacity + 16 && changed == 0; ++i) {
        errno = EDOM;
        ASSERT_EQ(std::raise(SIGTERM), 0);
        if (errno != EDOM)
            changed = i + 1;
    }
    EXPECT_EQ(changed, 0) << "errno changed by signal " << changed << ": " << errno;
    int queued = 0;
    ASSERT_EQ(::ioctl(readEnd, FIONREAD, &queued), 0);
    EXPECT_EQ(queued, capacity) << "the pipe was never full: nothing shown";
}
