// The single-instance guard: a second holder is refused while the first
// lives; a segment left by a killed instance is cleared.
#include <QSharedMemory>
#include <QUuid>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "singleinstance.h"

namespace {

QStringList g_Log;
void Capture(QtMsgType, const QMessageLogContext&, const QString& text)
{
    g_Log.append(text);
}

}  // namespace

TEST(SingleInstance, SecondHolderRefusedUntilTheFirstEnds)
{
    const QString key = "DrovanaTest-" + QUuid::createUuid().toString(QUuid::WithoutBraces);
    qInstallMessageHandler(Capture);
    g_Log.clear();
    auto first = std::make_unique<SingleInstance>(key);
    EXPECT_EQ(first->Acquire(), SingleInstance::OnlyInstance);
    SingleInstance second(key);
    EXPECT_EQ(second.Acquire(), SingleInstance::AnotherInstanceRuns);
    first.reset();
    SingleInstance third(key);
    EXPECT_EQ(third.Acquire(), SingleInstance::OnlyInstance);
    qInstallMessageHandler(nullptr);
    EXPECT_EQ(g_Log, (QStringList{"Single Instance create 1 OK", "Single Instance create 1 FAILED",
                                  "Single Instance create 2 FAILED", "Single Instance create 1 OK"}));
}

TEST(SingleInstance, SegmentOfAKilledInstanceIsCleared)
{
    const QString key = "DrovanaTest-" + QUuid::createUuid().toString(QUuid::WithoutBraces);
    const pid_t child = fork();
    if (child == 0) {
        // Dies holding the segment, as a killed instance does.
        QSharedMemory segment(key);
        _exit(segment.create(1) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    qInstallMessageHandler(Capture);
    g_Log.clear();
    SingleInstance next(key);
    EXPECT_EQ(next.Acquire(), SingleInstance::OnlyInstance);
    qInstallMessageHandler(nullptr);
    EXPECT_EQ(g_Log, (QStringList{"Single Instance create 1 FAILED", "Single Instance create 2 OK"}));
}

TEST(SingleInstance, KeyPerUserUnlessSet)
{
    qunsetenv("DROVANA_INSTANCE_KEY");
    EXPECT_EQ(SingleInstance::DefaultKey(), QString("DrovanaSingleInstance-%1").arg(quint64(getuid())));
    qputenv("DROVANA_INSTANCE_KEY", "Other");
    EXPECT_EQ(SingleInstance::DefaultKey(), "Other");
    qunsetenv("DROVANA_INSTANCE_KEY");
}

// The holder publishes its command port for second starts; a holder of an
// older version, whose segment is one byte, publishes none.
TEST(SingleInstance, SecondStartReadsThePublishedPort)
{
    const QString key = "DrovanaTest-" + QUuid::createUuid().toString(QUuid::WithoutBraces);
    {
        SingleInstance first(key);
        ASSERT_EQ(first.Acquire(), SingleInstance::OnlyInstance);
        SingleInstance second(key);
        ASSERT_EQ(second.Acquire(), SingleInstance::AnotherInstanceRuns);
        EXPECT_EQ(second.PublishedCommandPort(), 0);
        first.PublishCommandPort(41234);
        EXPECT_EQ(second.PublishedCommandPort(), 41234);
    }
    QSharedMemory older(key);
    ASSERT_TRUE(older.create(1));
    SingleInstance second(key);
    ASSERT_EQ(second.Acquire(), SingleInstance::AnotherInstanceRuns);
    EXPECT_EQ(second.PublishedCommandPort(), 0);
}
