// The single-instance guard: a second holder is refused while the first
// lives; a segment left by a killed instance is cleared; another user who
// holds the segment's key, or puts a file where the lock lies, neither lets
// a user run twice nor hides or plants the published port.
#include <QDir>
#include <QFile>
#include <QSharedMemory>
#include <QTemporaryDir>
#include <QUuid>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "singleinstance.h"
#include "testenvironment.h"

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
    EXPECT_EQ(g_Log, (QStringList{"Single Instance create 1 OK", "Single Instance lock held by the running instance",
                                  "Single Instance create 1 OK"}));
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

namespace {

// Runs the checks in a child process as that user; its exit code.
int RunAs(uid_t user, gid_t group, const std::function<int()>& checks)
{
    const pid_t child = fork();
    if (child == 0) {
        if (::setgid(group) != 0 || ::setuid(user) != 0)
            _exit(100);
        _exit(checks());
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

}  // namespace

// Another user (nobody) made this user's segment first and holds it. This
// user's first holder still runs alone: a second is refused, and reads the
// port the first published; after the first ends the next one holds.
TEST(SingleInstance, AnotherUsersSegmentNeitherAdmitsASecondHolderNorHidesThePort)
{
    const passwd* nobody = ::getpwnam("nobody");
    if (::geteuid() != 0 || !nobody)
        GTEST_SKIP() << "needs root to act as two other users";
    constexpr uid_t kUser = 65533;
    ASSERT_NE(nobody->pw_uid, kUser);
    const QString key = "DrovanaTest-" + QUuid::createUuid().toString(QUuid::WithoutBraces);
    // The users share a TMPDIR, where the segment's name lies, as they share /tmp.
    const QString root = TestEnvironment::Root();
    ASSERT_FALSE(root.isEmpty());
    ASSERT_EQ(::chmod(QFile::encodeName(root).constData(), 0755), 0);
    const QString shared = root + "/shared-tmp";
    const QString data = root + "/user-data";
    ASSERT_TRUE(QDir().mkpath(shared) && QDir().mkpath(data));
    ASSERT_EQ(::chmod(QFile::encodeName(shared).constData(), 01777), 0);
    ASSERT_EQ(::chown(QFile::encodeName(data).constData(), kUser, kUser), 0);
    qputenv("TMPDIR", QFile::encodeName(shared));

    int hold[2];
    int ready[2];
    ASSERT_EQ(::pipe(hold), 0);
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t squatter = fork();
    if (squatter == 0) {
        ::close(hold[1]);
        if (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0)
            _exit(2);
        QSharedMemory segment(key);
        if (!segment.create(3))
            _exit(3);
        (void)!::write(ready[1], "r", 1);
        char byte = 0;
        (void)!::read(hold[0], &byte, 1);
        segment.detach();
        _exit(0);
    }
    ::close(hold[0]);
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "nobody holds the key first";
    ::close(ready[0]);

    const int result = RunAs(kUser, kUser, [&] {
        auto first = std::make_unique<SingleInstance>(key, data);
        if (first->Acquire() != SingleInstance::OnlyInstance)
            return 1;
        SingleInstance second(key, data);
        if (second.Acquire() != SingleInstance::AnotherInstanceRuns)
            return 2;
        if (second.PublishedCommandPort() != 0)
            return 3;
        first->PublishCommandPort(43210);
        if (second.PublishedCommandPort() != 43210)
            return 4;
        first.reset();
        SingleInstance third(key, data);
        return third.Acquire() == SingleInstance::OnlyInstance ? 0 : 5;
    });
    ::close(hold[1]);
    int status = 0;
    ASSERT_EQ(waitpid(squatter, &status, 0), squatter);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // 1: the first did not hold; 2: a second holder was let run; 3, 4: the port was not found.
    EXPECT_EQ(result, 0);
}

// Only a file of this user is taken as the lock or read for the port: one
// that another user put where the lock lies is put aside, and a lock file
// that is no longer this user's alone gives no port.
TEST(SingleInstance, OnlyThisUsersLockFileCounts)
{
    const passwd* nobody = ::getpwnam("nobody");
    if (::geteuid() != 0 || !nobody)
        GTEST_SKIP() << "needs root to give a file to another user";
    const QString key = "DrovanaTest-" + QUuid::createUuid().toString(QUuid::WithoutBraces);
    QTemporaryDir data;
    ASSERT_TRUE(data.isValid());
    const QString lock = data.filePath(key + ".lock");
    {
        QFile planted(lock);
        ASSERT_TRUE(planted.open(QIODevice::WriteOnly));
        planted.write("4242\n");
    }
    ASSERT_EQ(::chown(QFile::encodeName(lock).constData(), nobody->pw_uid, nobody->pw_gid), 0);

    SingleInstance first(key, data.path());
    ASSERT_EQ(first.Acquire(), SingleInstance::OnlyInstance);
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(lock).constData(), &info), 0);
    EXPECT_EQ(info.st_uid, ::geteuid()) << "the planted file is put aside";
    SingleInstance second(key, data.path());
    ASSERT_EQ(second.Acquire(), SingleInstance::AnotherInstanceRuns);
    EXPECT_EQ(second.PublishedCommandPort(), 0) << "nothing published yet";
    first.PublishCommandPort(41000);
    EXPECT_EQ(second.PublishedCommandPort(), 41000);

    ASSERT_EQ(::chmod(QFile::encodeName(lock).constData(), 0620), 0);
    EXPECT_EQ(second.PublishedCommandPort(), 0) << "writable by the group";
    ASSERT_EQ(::chmod(QFile::encodeName(lock).constData(), 0600), 0);
    ASSERT_EQ(::chown(QFile::encodeName(lock).constData(), nobody->pw_uid, nobody->pw_gid), 0);
    EXPECT_EQ(second.PublishedCommandPort(), 0) << "another user's";
}
