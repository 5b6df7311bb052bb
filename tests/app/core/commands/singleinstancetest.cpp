// The single-instance guard: a second holder is refused while the first
// lives; a segment left by a killed instance is cleared; another user who
// holds the segment's key, puts or locks a file where a lock lies, or makes a
// folder at the name of this user's lock folder, neither keeps a user from
// running, nor lets him run twice, nor hides or plants the published port;
// an instance on another computer sharing the home does not count; starts
// with other temporary folders meet; instances and starts of the version
// before find today's.
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QScopeGuard>
#include <QSet>
#include <QSharedMemory>
#include <QTemporaryDir>
#include <QUuid>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <iostream>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "heldelsewhere.h"
#include "instancekeyfiles.h"
#include "singleinstance.h"
#include "squatter.h"
#include "testenvironment.h"
#include "waituntil.h"

namespace {

QStringList g_Log;
void Capture(QtMsgType, const QMessageLogContext&, const QString& text)
{
    g_Log.append(text);
}

}  // namespace

TEST(SingleInstance, SecondHolderRefusedUntilTheFirstEnds)
{
    // Key files at kernel keys no earlier run's segment holds: the first
    // create succeeds.
    const TestInstanceKey key;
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
    const TestInstanceKey key;
    const QByteArray keyFile = QFile::encodeName(QSharedMemory(key).nativeKey());
    const pid_t child = fork();
    if (child == 0) {
        // Dies holding the segment, as a killed instance does. Made by
        // hand: Qt's would also leave its semaphore in the system.
        const key_t ipcKey = ::ftok(keyFile.constData(), 'Q');
        const int id = ipcKey == -1 ? -1 : ::shmget(ipcKey, 1, IPC_CREAT | IPC_EXCL | 0600);
        _exit(id >= 0 && ::shmat(id, nullptr, 0) != reinterpret_cast<void*>(-1) ? 0 : 1);
    }
    int status = -1;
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

// The holder publishes its command port for second starts. A segment of
// this user's at the key with no instance lock held beside it (a one-byte
// one as older versions made, or any program's at that kernel key) is no
// instance: the start runs, and hands nothing to it.
TEST(SingleInstance, SecondStartReadsThePublishedPort)
{
    const TestInstanceKey key;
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
    EXPECT_EQ(second.Acquire(), SingleInstance::OnlyInstance);
}

namespace {

// nobody, where this process may act as him (it runs as root); null
// elsewhere.
const passwd* NobodyToActAs()
{
    const passwd* nobody = ::getpwnam("nobody");
    return ::geteuid() == 0 ? nobody : nullptr;
}

// A name in the abstract socket space, as an address to bind or connect to.
struct AbstractName {
    explicit AbstractName(const QByteArray& name)
        : size(socklen_t(offsetof(sockaddr_un, sun_path) + 1 + size_t(name.size())))
    {
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path + 1, name.constData(), size_t(name.size()));
    }
    const sockaddr* Address() const { return reinterpret_cast<const sockaddr*>(&address); }

    sockaddr_un address {};
    socklen_t size;
};

// Connects to the name without waiting, at most `most` times, until the
// kernel refuses a connection for a full queue; whether it did. Every
// connection is added to `made`, open.
bool FillQueue(const AbstractName& name, int most, std::vector<int>& made)
{
    for (int connection = 0; connection < most; ++connection) {
        made.push_back(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0));
        if (::connect(made.back(), name.Address(), name.size) != 0 && errno == EAGAIN)
            return true;
    }
    return false;
}

// The folders of an instance and of starts beside it, in a temporary
// folder of their own: a data folder (not made), the runtime folder the
// instance has and another one.
struct InstanceFolders {
    // Whether the temporary folder and both runtime folders are there.
    bool Made() const { return root.isValid() && QDir().mkpath(runtime) && QDir().mkpath(otherRuntime); }

    QTemporaryDir root;
    const QString data = root.filePath("data");
    const QString runtime = root.filePath("run");
    const QString otherRuntime = root.filePath("other-run");
};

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
    const passwd* nobody = NobodyToActAs();
    if (!nobody)
        GTEST_SKIP() << "needs root to act as two other users";
    const uid_t kUser = TestEnvironment::OtherUserId();
    ASSERT_NE(nobody->pw_uid, kUser);
    const QString key = NewInstanceKey();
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

    // The segment and its semaphore go before the holder ends, or they
    // would stay in the system for good.
    HeldElsewhere squatter(
        [&](const std::function<void(bool)>& held) {
            QSharedMemory segment(key);
            held(segment.create(3));
        },
        nobody->pw_uid, nobody->pw_gid);
    ASSERT_TRUE(squatter.Held()) << "nobody holds the key first";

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
    // 1: the first did not hold; 2: a second holder was let run; 3, 4: the port was not found.
    EXPECT_EQ(result, 0);
}

// Where no runtime folder can hold the lock, the data folder's does. Only a
// file of this user is taken as the lock or read for the port: one that
// another user put where the lock lies is put aside, and a lock file that is
// no longer this user's alone gives no port.
TEST(SingleInstance, OnlyThisUsersLockFileCounts)
{
    const passwd* nobody = NobodyToActAs();
    if (!nobody)
        GTEST_SKIP() << "needs root to give a file to another user";
    const QString key = NewInstanceKey();
    QTemporaryDir data;
    ASSERT_TRUE(data.isValid());
    const QString lock = data.filePath(SingleInstance::DataLockFileName(key));
    {
        QFile planted(lock);
        ASSERT_TRUE(planted.open(QIODevice::WriteOnly));
        planted.write("4242\n");
    }
    ASSERT_EQ(::chown(QFile::encodeName(lock).constData(), nobody->pw_uid, nobody->pw_gid), 0);

    SingleInstance first(key, data.path(), {});
    ASSERT_EQ(first.Acquire(), SingleInstance::OnlyInstance);
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(lock).constData(), &info), 0);
    EXPECT_EQ(info.st_uid, ::geteuid()) << "the planted file is put aside";
    SingleInstance second(key, data.path(), {});
    ASSERT_EQ(second.Acquire(), SingleInstance::AnotherInstanceRuns);
    EXPECT_EQ(second.PublishedCommandPort(), 0) << "nothing published yet";
    first.PublishCommandPort(41000);
    EXPECT_EQ(second.PublishedCommandPort(), 41000);

    // A port written into a lock file that others could write is not
    // taken; the holder's own answer stands.
    {
        QFile planted(lock);
        ASSERT_TRUE(planted.open(QIODevice::WriteOnly));
        planted.write("4242\n");
    }
    ASSERT_EQ(::chmod(QFile::encodeName(lock).constData(), 0620), 0);
    EXPECT_EQ(second.PublishedCommandPort(), 41000) << "writable by the group";
    ASSERT_EQ(::chmod(QFile::encodeName(lock).constData(), 0600), 0);
    ASSERT_EQ(::chown(QFile::encodeName(lock).constData(), nobody->pw_uid, nobody->pw_gid), 0);
    EXPECT_EQ(second.PublishedCommandPort(), 41000) << "another user's";
}

// Whatever state the data folder's lock file is in, another user (nobody)
// who made this user's segment first, and locks that file where he can open
// it, neither keeps this user from running, nor lets him run twice, nor hides
// the port his instance published. This user has no $XDG_RUNTIME_DIR (as
// under su or cron) and shares the temporary folder with nobody; the states
// are put at the name the version before used, and at today's where the
// data folder alone can hold the lock (no runtime folder at all).
TEST(SingleInstance, NoOtherUserHoldsBlocksOrSplitsThisUsersInstance)
{
    const passwd* nobody = NobodyToActAs();
    if (!nobody)
        GTEST_SKIP() << "needs root to act as two other users";
    const uid_t kUser = TestEnvironment::OtherUserId();
    ASSERT_NE(nobody->pw_uid, kUser);
    const QString root = TestEnvironment::Root();
    ASSERT_FALSE(root.isEmpty());
    ASSERT_EQ(::chmod(QFile::encodeName(root).constData(), 0755), 0);
    struct Case {
        const char* name;
        LockState state;
        bool dataFolderOnly;
    };
    const Case cases[] = {
        {"no file", LockState::None, false},
        {"root's 0600 file", LockState::RootsPrivateFile, false},
        {"nobody's 0644 file", LockState::NobodysReadableFile, false},
        {"this user's 0644 file", LockState::OwnReadableFile, false},
        {"a folder at its name", LockState::FolderAtItsName, false},
        {"read-only data folder", LockState::ReadOnlyFolder, false},
        {"data folder only, no file", LockState::None, true},
        {"data folder only, root's 0600 file", LockState::RootsPrivateFile, true},
        {"data folder only, nobody's 0644 file", LockState::NobodysReadableFile, true},
        {"data folder only, this user's 0644 file", LockState::OwnReadableFile, true},
    };
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    qunsetenv("XDG_RUNTIME_DIR");
    const auto restore = qScopeGuard([&] { qputenv("XDG_RUNTIME_DIR", runtime); });
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString caseRoot = root + "/split-" + QString::number(index++);
        const QString shared = caseRoot + "/shared-tmp";
        const QString data = caseRoot + "/user-data";
        ASSERT_TRUE(QDir().mkpath(shared) && QDir().mkpath(data));
        ASSERT_EQ(::chmod(QFile::encodeName(shared).constData(), 01777), 0);
        qputenv("TMPDIR", QFile::encodeName(shared));
        QString key;
        QString lockName;
        std::unique_ptr<Squatter> squatter;
        for (int attempt = 0; attempt < 8 && !(squatter && squatter->Holds()); ++attempt) {
            key = NewInstanceKey();
            lockName = c.dataFolderOnly ? SingleInstance::DataLockFileName(key) : key + ".lock";
            // Planted while the folder is root's: another case of this process
            // may have let go of root's right to write where he does not own.
            ::chown(QFile::encodeName(data).constData(), 0, 0);
            ASSERT_TRUE(PlantLockState(c.state, data, lockName, kUser));
            ASSERT_EQ(::chown(QFile::encodeName(data).constData(), kUser, kUser), 0);
            squatter = std::make_unique<Squatter>(key, QFile::encodeName(data + "/" + lockName));
        }
        ASSERT_TRUE(squatter->Holds()) << "nobody holds the key first; " << squatter->ExitCode();
        EXPECT_EQ(squatter->LockedTheFile(), c.state == LockState::NobodysReadableFile ||
                                                 c.state == LockState::OwnReadableFile ||
                                                 c.state == LockState::FolderAtItsName);

        const QStringList runtimeFolders =
            c.dataFolderOnly ? QStringList() : SingleInstance::DefaultRuntimeFolders();
        const int result = RunAs(kUser, kUser, [&] {
            auto first = std::make_unique<SingleInstance>(key, data, runtimeFolders);
            if (first->Acquire() != SingleInstance::OnlyInstance)
                return 1;
            first->PublishCommandPort(43210);
            SingleInstance second(key, data, runtimeFolders);
            if (second.Acquire() != SingleInstance::AnotherInstanceRuns)
                return 2;
            if (second.PublishedCommandPort() != 43210)
                return 3;
            first.reset();
            SingleInstance third(key, data, runtimeFolders);
            return third.Acquire() == SingleInstance::OnlyInstance ? 0 : 4;
        });
        EXPECT_TRUE(squatter->Stop());
        // 1: kept from running; 2: let run twice; 3: the port was not found; 4: the next start did not hold.
        EXPECT_EQ(result, 0);
        // Root's again, for the temporary folder's removal.
        ::chmod(QFile::encodeName(data).constData(), 0755);
        ::chown(QFile::encodeName(data).constData(), 0, 0);
    }
}

// A home folder shared between computers: this user's instance on another
// computer holds the data folder's lock there (a lock on such a folder is
// seen by every computer). On this computer nothing of his runs, so this
// start runs.
TEST(SingleInstance, AnInstanceOnAnotherComputerDoesNotCount)
{
    const QString key = NewInstanceKey();
    QTemporaryDir data;
    ASSERT_TRUE(data.isValid());
    // The lock as this user's instance of the version before holds it, and as
    // any holder elsewhere would: no segment of his on this computer.
    const int elsewhere = ::open(QFile::encodeName(data.filePath(key + ".lock")).constData(),
                                 O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(elsewhere, 0);
    ASSERT_EQ(::flock(elsewhere, LOCK_EX | LOCK_NB), 0);
    const pid_t child = fork();
    if (child == 0) {
        // The guard ends before _exit, which runs no destructors.
        const bool runs = SingleInstance(key, data.path()).Acquire() == SingleInstance::OnlyInstance;
        _exit(runs ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ::close(elsewhere);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "kept from running by another computer's lock";
}

// In the temporary folder that users share, another user (nobody) made a
// folder, or a link, at the name of this user's lock folder first. It is
// passed by: this user's instance holds its lock in a folder of his own, a
// second start is refused and finds the port; and when nobody's folder goes,
// a start without a data folder still finds the running instance and its
// port.
TEST(SingleInstance, AFolderAnotherUserMadeAtTheLocksNameIsPassedBy)
{
    const passwd* nobody = NobodyToActAs();
    if (!nobody)
        GTEST_SKIP() << "needs root to act as two other users";
    const uid_t kUser = TestEnvironment::OtherUserId();
    const QString root = TestEnvironment::Root();
    ASSERT_FALSE(root.isEmpty());
    ASSERT_EQ(::chmod(QFile::encodeName(root).constData(), 0755), 0);
    const QByteArray ownName = "drovana-" + QByteArray::number(kUser);
    struct Case {
        const char* name;
        bool link;
    };
    for (const Case& c : {Case{"nobody's folder", false}, Case{"nobody's link", true}}) {
        SCOPED_TRACE(c.name);
        const QString key = NewInstanceKey();
        const QString caseRoot = root + "/squat-" + QString::number(c.link);
        const QString shared = caseRoot + "/shared-tmp";
        const QString data = caseRoot + "/user-data";
        ASSERT_TRUE(QDir().mkpath(shared) && QDir().mkpath(data));
        ASSERT_EQ(::chmod(QFile::encodeName(shared).constData(), 01777), 0);
        ASSERT_EQ(::chown(QFile::encodeName(data).constData(), kUser, kUser), 0);
        const QByteArray squat = QFile::encodeName(shared) + "/" + ownName;
        const int made = RunAs(nobody->pw_uid, nobody->pw_gid, [&] {
            if (c.link)
                return ::symlink(QFile::encodeName(data).constData(), squat.constData()) == 0 ? 0 : 1;
            return ::mkdir(squat.constData(), 0777) == 0 && ::chmod(squat.constData(), 0777) == 0 ? 0 : 1;
        });
        ASSERT_EQ(made, 0);
        int removed[2];
        int done[2];
        ASSERT_EQ(::pipe(removed), 0);
        ASSERT_EQ(::pipe(done), 0);
        const pid_t user = fork();
        if (user == 0) {
            if (::setgid(kUser) != 0 || ::setuid(kUser) != 0)
                _exit(100);
            // The guards end before _exit, which runs no destructors.
            const int code = [&] {
                const QStringList runtimeFolders{shared};
                SingleInstance first(key, data, runtimeFolders);
                if (first.Acquire() != SingleInstance::OnlyInstance)
                    return 1;
                first.PublishCommandPort(43210);
                {
                    SingleInstance second(key, data, runtimeFolders);
                    if (second.Acquire() != SingleInstance::AnotherInstanceRuns)
                        return 2;
                    if (second.PublishedCommandPort() != 43210)
                        return 3;
                }
                (void)!::write(done[1], "d", 1);
                char byte = 0;
                if (::read(removed[0], &byte, 1) != 1)
                    return 4;
                // Without a data folder (where none can hold a lock) the
                // start must find the instance in the runtime folders alone.
                SingleInstance third(key, QString(), runtimeFolders);
                if (third.Acquire() != SingleInstance::AnotherInstanceRuns)
                    return 5;
                return third.PublishedCommandPort() != 43210 ? 6 : 0;
            }();
            _exit(code);
        }
        ::close(done[1]);
        ::close(removed[0]);
        char byte = 0;
        const bool firstRuns = ::read(done[0], &byte, 1) == 1;
        ::close(done[0]);
        if (firstRuns) {
            EXPECT_EQ(RunAs(nobody->pw_uid, nobody->pw_gid,
                            [&] { return (c.link ? ::unlink(squat.constData()) : ::rmdir(squat.constData())) == 0 ? 0 : 1; }),
                      0);
            (void)!::write(removed[1], "r", 1);
        }
        ::close(removed[1]);
        int status = 0;
        ASSERT_EQ(waitpid(user, &status, 0), user);
        // 1: kept from running; 2: let run twice; 3, 6: no port; 5: a start in a new folder let run twice.
        EXPECT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}

// One folder reached by two names (a link, or TMPDIR set to the runtime
// folder) is locked once: the instance does not take its own lock for
// another's.
TEST(SingleInstance, AFolderReachedByTwoNamesIsLockedOnce)
{
    const QString key = NewInstanceKey();
    QTemporaryDir runtime;
    QTemporaryDir data;
    ASSERT_TRUE(runtime.isValid() && data.isValid());
    const QString folder = runtime.filePath("run");
    ASSERT_TRUE(QDir().mkpath(folder));
    ASSERT_TRUE(QFile::link(folder, runtime.filePath("also-run")));
    const QStringList runtimeFolders{folder, runtime.filePath("also-run"), folder + "/"};
    auto first = std::make_unique<SingleInstance>(key, data.path(), runtimeFolders);
    ASSERT_EQ(first->Acquire(), SingleInstance::OnlyInstance);
    first->PublishCommandPort(40001);
    SingleInstance second(key, data.path(), runtimeFolders);
    ASSERT_EQ(second.Acquire(), SingleInstance::AnotherInstanceRuns);
    EXPECT_EQ(second.PublishedCommandPort(), 40001);
    first.reset();
    EXPECT_EQ(QDir(folder + "/drovana-" + QString::number(::geteuid())).entryList(QDir::Files), QStringList())
        << "an instance that ended leaves no lock file behind";
    SingleInstance third(key, data.path(), runtimeFolders);
    EXPECT_EQ(third.Acquire(), SingleInstance::OnlyInstance);
}

// Starts of one user with different temporary folders and no runtime
// folder (a terminal that sets TMPDIR, a job that does not) still meet: only
// one of them runs, and the other finds its port.
TEST(SingleInstance, StartsWithDifferentTemporaryFoldersMeet)
{
    const QString key = NewInstanceKey();
    QTemporaryDir one;
    QTemporaryDir other;
    QTemporaryDir data;
    ASSERT_TRUE(one.isValid() && other.isValid() && data.isValid());
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    const QByteArray tmp = qgetenv("TMPDIR");
    const auto restore = qScopeGuard([&] {
        qputenv("XDG_RUNTIME_DIR", runtime);
        qputenv("TMPDIR", tmp);
    });
    qunsetenv("XDG_RUNTIME_DIR");
    qputenv("TMPDIR", QFile::encodeName(one.path()));
    SingleInstance first(key, data.path());
    ASSERT_EQ(first.Acquire(), SingleInstance::OnlyInstance);
    first.PublishCommandPort(40002);
    qputenv("TMPDIR", QFile::encodeName(other.path()));
    SingleInstance second(key, data.path());
    ASSERT_EQ(second.Acquire(), SingleInstance::AnotherInstanceRuns);
    EXPECT_EQ(second.PublishedCommandPort(), 40002);
}

// This user's instance of the version before holds the data folder's lock
// under its old name and its segment, with its port in it: a start of
// today's version hands over to it.
TEST(SingleInstance, AnInstanceOfTheVersionBeforeIsFound)
{
    // A segment an earlier run left behind may sit at a key's place: another key then.
    QString key;
    std::unique_ptr<QSharedMemory> before;
    for (int attempt = 0; attempt < 8 && !(before && before->isAttached()); ++attempt) {
        key = NewInstanceKey();
        before = std::make_unique<QSharedMemory>(key);
        before->create(3);
    }
    ASSERT_TRUE(before->isAttached());
    QTemporaryDir runtime;
    QTemporaryDir data;
    ASSERT_TRUE(runtime.isValid() && data.isValid());
    const int lock = ::open(QFile::encodeName(data.filePath(key + ".lock")).constData(),
                            O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
    ASSERT_EQ(::write(lock, "40003\n", 6), 6);
    const char published[3] = {0, char(40003 >> 8), char(40003 & 0xff)};
    std::memcpy(before->data(), published, sizeof published);

    SingleInstance start(key, data.path(), {runtime.path()});
    EXPECT_EQ(start.Acquire(), SingleInstance::AnotherInstanceRuns);
    EXPECT_EQ(start.PublishedCommandPort(), 40003);
    ::close(lock);
}

// A second start of the version before looks for this user's instance by
// the data folder's lock under its old name and reads the port there: the
// instance holds it and publishes its port in it too.
TEST(SingleInstance, AStartOfTheVersionBeforeFindsThisInstance)
{
    const QString key = NewInstanceKey();
    QTemporaryDir runtime;
    QTemporaryDir data;
    ASSERT_TRUE(runtime.isValid() && data.isValid());
    SingleInstance running(key, data.path(), {runtime.path()});
    ASSERT_EQ(running.Acquire(), SingleInstance::OnlyInstance);
    running.PublishCommandPort(40004);
    // What that version's second start does.
    const int lock = ::open(QFile::encodeName(data.filePath(key + ".lock")).constData(), O_RDWR | O_NOFOLLOW);
    ASSERT_GE(lock, 0);
    EXPECT_NE(::flock(lock, LOCK_EX | LOCK_NB), 0) << "the lock is held";
    char text[16] = {};
    EXPECT_EQ(::pread(lock, text, sizeof text - 1, 0), 6);
    EXPECT_STREQ(text, "40004\n");
    ::close(lock);
}

// The instance holds the data folder's lock whatever runtime folders it
// has, and every start asks it: a start with none of the instance's runtime
// folders (su, cron, ssh without a login session), with another one (another
// TMPDIR), or after a cleaner removed the instance's lock folder, and with a
// temporary folder where the instance's segment is not seen, still meets the
// instance and finds its port. Once the instance ends, such a start runs.
TEST(SingleInstance, EveryStartMeetsTheDataFoldersLockWhateverItsFolders)
{
    const QByteArray tmp = qgetenv("TMPDIR");
    const auto restore = qScopeGuard([&] { qputenv("TMPDIR", tmp); });
    struct Case {
        const char* name;
        bool secondHasNoRuntimeFolder;
        bool secondHasAnotherRuntimeFolder;
        bool cleanerRemovesTheLockFolder;
    };
    const Case cases[] = {
        {"no runtime folder", true, false, false},
        {"another runtime folder", false, true, false},
        {"the instance's lock folder removed", false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString key = NewInstanceKey();
        QTemporaryDir runtime;
        QTemporaryDir otherRuntime;
        QTemporaryDir otherTmp;
        QTemporaryDir data;
        ASSERT_TRUE(runtime.isValid() && otherRuntime.isValid() && otherTmp.isValid() && data.isValid());
        ASSERT_TRUE(PrepareInstanceKeyFiles(otherTmp.path(), key));
        const auto leftovers = qScopeGuard([&] { RemoveInstanceLeftovers(otherTmp.path(), key); });
        auto first = std::make_unique<SingleInstance>(key, data.path(), QStringList{runtime.path()});
        ASSERT_EQ(first->Acquire(), SingleInstance::OnlyInstance);
        first->PublishCommandPort(40005);
        if (c.cleanerRemovesTheLockFolder)
            ASSERT_TRUE(QDir(runtime.filePath("drovana-" + QString::number(::geteuid()))).removeRecursively());
        const QStringList secondFolders = c.secondHasNoRuntimeFolder        ? QStringList()
                                          : c.secondHasAnotherRuntimeFolder ? QStringList{otherRuntime.path()}
                                                                            : QStringList{runtime.path()};
        // The segment's name is made in the temporary folder.
        qputenv("TMPDIR", QFile::encodeName(otherTmp.path()));
        {
            SingleInstance second(key, data.path(), secondFolders);
            EXPECT_EQ(second.Acquire(), SingleInstance::AnotherInstanceRuns);
            EXPECT_EQ(second.PublishedCommandPort(), 40005);
        }
        qputenv("TMPDIR", tmp);
        first.reset();
        qputenv("TMPDIR", QFile::encodeName(otherTmp.path()));
        SingleInstance next(key, data.path(), secondFolders);
        EXPECT_EQ(next.Acquire(), SingleInstance::OnlyInstance);
        qputenv("TMPDIR", tmp);
    }
}

namespace {

// A running instance in a process of its own, holding its guard until it
// goes. It answers each "k" with whether KeepDataFolderLock holds the data
// folder's lock, and each "l" with whether KeepLocks holds a name and that
// lock ("y"/"n").
class InstanceProcess
{
public:
    InstanceProcess(const QString& key, const QString& data, const QStringList& runtimeFolders, quint16 port,
                    const QString& home = SingleInstance::DefaultHome())
    {
        if (::pipe(m_Answers) != 0 || ::pipe(m_Orders) != 0)
            return;
        m_Pid = fork();
        if (m_Pid == 0) {
            ::close(m_Answers[0]);
            ::close(m_Orders[1]);
            {
                // Ends before _exit, which runs no destructors.
                SingleInstance guard(key, data, runtimeFolders, home);
                const bool only = guard.Acquire() == SingleInstance::OnlyInstance;
                if (only)
                    guard.PublishCommandPort(port);
                (void)!::write(m_Answers[1], only ? "o" : "a", 1);
                char order = 0;
                while (::read(m_Orders[0], &order, 1) == 1 && (order == 'k' || order == 'l')) {
                    const bool held = order == 'k' ? guard.KeepDataFolderLock() : guard.KeepLocks();
                    (void)!::write(m_Answers[1], held ? "y" : "n", 1);
                }
            }
            _exit(0);
        }
        ::close(m_Answers[1]);
        ::close(m_Orders[0]);
        char answer = 0;
        m_Only = ::read(m_Answers[0], &answer, 1) == 1 && answer == 'o';
    }
    ~InstanceProcess() { End(); }

    bool Only() const { return m_Only; }
    bool KeepDataFolderLock() { return Ask('k'); }
    bool KeepLocks() { return Ask('l'); }
    pid_t Pid() const { return m_Pid; }
    void End()
    {
        if (m_Pid <= 0)
            return;
        ::close(m_Orders[1]);
        int status = 0;
        ::waitpid(m_Pid, &status, 0);
        ::close(m_Answers[0]);
        m_Pid = -1;
    }

private:
    bool Ask(char order)
    {
        char answer = 0;
        return ::write(m_Orders[1], &order, 1) == 1 && ::read(m_Answers[0], &answer, 1) == 1 && answer == 'y';
    }

    pid_t m_Pid = -1;
    int m_Answers[2] = {-1, -1};
    int m_Orders[2] = {-1, -1};
    bool m_Only = false;
};

// Lock files held as an instance of a version that knows no socket name
// holds them: each locked, with the given text in it.
HeldElsewhere::Hold LockFiles(const std::vector<std::pair<QString, QByteArray>>& files)
{
    return [files](const std::function<void(bool)>& held) {
        bool all = true;
        for (const auto& [path, text] : files) {
            QDir().mkpath(QFileInfo(path).absolutePath());
            const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT, 0600);
            all = all && fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
                  ::write(fd, text.constData(), size_t(text.size())) == text.size();
        }
        held(all);
    };
}

QString RuntimeLockFile(const QString& runtimeFolder, const QString& key)
{
    return runtimeFolder + "/drovana-" + QString::number(::geteuid()) + "/" + key + ".lock";
}

}  // namespace

// The port is found wherever the running instance could write it: its own
// answer needs no file (its data folder's lock file stayed empty, as on a
// full disk); an instance that only holds lock files is read in each of
// them, though only in a file of this user's alone.
TEST(SingleInstance, ThePortIsFoundWhereverTheInstanceCouldWriteIt)
{
    struct Case {
        const char* name;
        bool filesOnly;
        mode_t runtimeFileMode;
        quint16 expected;
    };
    const Case cases[] = {
        {"this version, its data folder's file empty", false, 0600, 40011},
        {"files only, the data folder's empty", true, 0600, 40011},
        {"files only, the runtime file writable by others", true, 0620, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString key = NewInstanceKey();
        QTemporaryDir runtime;
        QTemporaryDir data;
        ASSERT_TRUE(runtime.isValid() && data.isValid());
        const QString dataLock = data.filePath(SingleInstance::DataLockFileName(key));
        std::unique_ptr<InstanceProcess> instance;
        std::unique_ptr<HeldElsewhere> files;
        if (c.filesOnly) {
            files = std::make_unique<HeldElsewhere>(
                LockFiles({{dataLock, ""}, {RuntimeLockFile(runtime.path(), key), "40011\n"}}));
            ASSERT_TRUE(files->Held());
            ASSERT_EQ(::chmod(QFile::encodeName(RuntimeLockFile(runtime.path(), key)).constData(), c.runtimeFileMode),
                      0);
        } else {
            instance = std::make_unique<InstanceProcess>(key, data.path(), QStringList{runtime.path()}, 40011);
            ASSERT_TRUE(instance->Only());
            // What a failed write leaves.
            ASSERT_EQ(::truncate(QFile::encodeName(dataLock).constData(), 0), 0);
        }
        SingleInstance start(key, data.path(), {runtime.path()});
        ASSERT_EQ(start.Acquire(), SingleInstance::AnotherInstanceRuns);
        EXPECT_EQ(start.PublishedCommandPort(), c.expected);
    }
}

// Whatever state the data folder is in, and whatever folders a start is
// given (another temporary folder among them), a start meets the running
// instance (in a process of its own) and
// finds its port; once the instance has ended, the start runs.
TEST(SingleInstance, EveryStartMeetsTheInstanceWhateverTheDataFolder)
{
    enum Trouble { Removed, NotAFolder, AnotherDataFolder, NoFolders };
    struct Case {
        const char* name;
        Trouble trouble;
    };
    const QByteArray tmp = qgetenv("TMPDIR");
    const auto restore = qScopeGuard([&] { qputenv("TMPDIR", tmp); });
    const Case cases[] = {
        {"data folder removed, lock folders cleaned", Removed},
        {"the data folder cannot hold a lock", NotAFolder},
        {"the start has another data folder", AnotherDataFolder},
        {"the start has no data folder and no runtime folder", NoFolders},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString key = NewInstanceKey();
        const InstanceFolders folders;
        ASSERT_TRUE(folders.Made());
        if (c.trouble == NotAFolder) {
            QFile file(folders.data);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        }
        InstanceProcess instance(key, folders.data, {folders.runtime}, 40012);
        ASSERT_TRUE(instance.Only());
        QString startData = folders.data;
        QStringList startRuntime{folders.otherRuntime};
        if (c.trouble == Removed) {
            ASSERT_TRUE(QDir(folders.data).removeRecursively());
            ASSERT_TRUE(QDir(folders.runtime).removeRecursively());
        } else if (c.trouble == AnotherDataFolder) {
            startData = folders.root.filePath("other-data");
        } else if (c.trouble == NoFolders) {
            startData.clear();
            startRuntime.clear();
        }
        // The start's temporary folder is another (where the segment's name
        // lies): the instance's segment is not seen.
        const QString otherTmp = folders.root.filePath("other-tmp");
        ASSERT_TRUE(QDir().mkpath(otherTmp) && PrepareInstanceKeyFiles(otherTmp, key));
        const auto leftovers = qScopeGuard([&] { RemoveInstanceLeftovers(otherTmp, key); });
        qputenv("TMPDIR", QFile::encodeName(otherTmp));
        {
            SingleInstance start(key, startData, startRuntime);
            EXPECT_EQ(start.Acquire(), SingleInstance::AnotherInstanceRuns);
            EXPECT_EQ(start.PublishedCommandPort(), 40012);
        }
        instance.End();
        {
            SingleInstance next(key, startData, startRuntime);
            EXPECT_EQ(next.Acquire(), SingleInstance::OnlyInstance);
        }
        qputenv("TMPDIR", tmp);
    }
}

// Where the data folder cannot hold the lock when the instance starts, or
// loses it (the file removed), the instance takes it as soon as it can,
// with its port in it, for starts that look only there.
TEST(SingleInstance, TheInstanceTakesTheDataFoldersLockOnceItCan)
{
    const QString key = NewInstanceKey();
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const QString data = root.filePath("data");
    const QString dataLock = data + "/" + SingleInstance::DataLockFileName(key);
    {
        QFile file(data);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    InstanceProcess instance(key, data, {}, 40013);
    ASSERT_TRUE(instance.Only());
    EXPECT_FALSE(instance.KeepDataFolderLock());
    EXPECT_FALSE(instance.KeepDataFolderLock());
    auto heldWithPort = [&] {
        const int fd = ::open(QFile::encodeName(dataLock).constData(), O_RDONLY);
        if (fd < 0)
            return false;
        char text[16] = {};
        const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && ::pread(fd, text, sizeof text - 1, 0) == 6;
        ::close(fd);
        return held && QByteArray(text) == "40013\n";
    };
    ASSERT_TRUE(QFile::remove(data) && QDir().mkpath(data));
    EXPECT_TRUE(instance.KeepDataFolderLock());
    EXPECT_TRUE(heldWithPort());
    ASSERT_TRUE(QFile::remove(dataLock));
    EXPECT_TRUE(instance.KeepDataFolderLock());
    EXPECT_TRUE(heldWithPort());
}

// Another process of this user holds a segment at the instance's kernel key
// with a port in it, and no instance lock: the start runs, and the segment's
// port is never a target.
TEST(SingleInstance, ASegmentAloneIsNoInstance)
{
    const TestInstanceKey key;
    HeldElsewhere segment([&](const std::function<void(bool)>& held) {
        QSharedMemory shared(key);
        const bool made = shared.create(3);
        if (made) {
            const char published[3] = {0, char(40014 >> 8), char(40014 & 0xff)};
            std::memcpy(shared.data(), published, sizeof published);
        }
        held(made);
    });
    ASSERT_TRUE(segment.Held());
    QTemporaryDir data;
    {
        SingleInstance start(key, data.path(), {});
        EXPECT_EQ(start.Acquire(), SingleInstance::OnlyInstance);
        EXPECT_EQ(start.PublishedCommandPort(), 0);
    }
}

// Another user (nobody) took the first of this user's names in the abstract
// socket space (anyone may bind any name there). This user's instance is
// not kept from running: it holds the next name, a second start finds it
// there with its port, and once nobody's name goes, a start that takes the
// first name still finds the instance at the other.
TEST(SingleInstance, ANameAnotherUserTookIsPassedBy)
{
    const passwd* nobody = NobodyToActAs();
    if (!nobody)
        GTEST_SKIP() << "needs root to act as two other users";
    const uid_t kUser = TestEnvironment::OtherUserId();
    ASSERT_NE(nobody->pw_uid, kUser);
    const QString key = NewInstanceKey();
    // The name as the user makes it.
    int named[2];
    ASSERT_EQ(::pipe(named), 0);
    ASSERT_EQ(RunAs(kUser, kUser, [&] {
                  const QByteArray name = SingleInstance::SocketName(key, 0);
                  return ::write(named[1], name.constData(), size_t(name.size())) == name.size() ? 0 : 1;
              }),
              0);
    ::close(named[1]);
    char buffer[108] = {};
    const ssize_t length = ::read(named[0], buffer, sizeof buffer);
    ::close(named[0]);
    ASSERT_GT(length, 0);

    auto squatter = std::make_unique<HeldElsewhere>(
        [&](const std::function<void(bool)>& held) {
            const AbstractName at(QByteArray(buffer, int(length)));
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            held(fd >= 0 && ::bind(fd, at.Address(), at.size) == 0 && ::listen(fd, 4) == 0);
        },
        nobody->pw_uid, nobody->pw_gid);
    ASSERT_TRUE(squatter->Held()) << "nobody holds the first name";

    const HeldElsewhere instance(
        [&](const std::function<void(bool)>& held) {
            QTemporaryDir data;
            SingleInstance first(key, data.path(), {});
            const bool only = first.Acquire() == SingleInstance::OnlyInstance;
            if (only)
                first.PublishCommandPort(40015);
            held(only);
        },
        kUser, kUser);
    ASSERT_TRUE(instance.Held()) << "kept from running";
    // 1: let run twice; 2: no port.
    const auto start = [&] {
        QTemporaryDir data;
        SingleInstance start(key, data.path(), {});
        if (start.Acquire() != SingleInstance::AnotherInstanceRuns)
            return 1;
        return start.PublishedCommandPort() == 40015 ? 0 : 2;
    };
    EXPECT_EQ(RunAs(kUser, kUser, start), 0);
    squatter.reset();
    EXPECT_EQ(RunAs(kUser, kUser, start), 0) << "a start that takes the first name";
}

namespace {

// Why the cases where another user holds this user's names are skipped.
constexpr const char* kNobodyToHoldNames = "needs root, and a user nobody, to hold the names as another user";

// Another user (nobody) holds every one of this user's fixed names in the
// abstract socket space, from a process of his own, until this goes; with
// `fullQueues` he keeps each name's queue of connections full, so that a
// connection is refused rather than made. Only where NobodyToActAs().
class NamesHeldByNobody : public HeldElsewhere
{
public:
    NamesHeldByNobody(const QString& key, bool fullQueues)
        : HeldElsewhere(EveryName(key, fullQueues), NobodyToActAs()->pw_uid, NobodyToActAs()->pw_gid)
    {
    }

private:
    static Hold EveryName(const QString& key, bool fullQueues)
    {
        QList<QByteArray> names;
        for (int index = 0; index < 4; ++index)
            names << SingleInstance::SocketName(key, index);
        return [names, fullQueues](const std::function<void(bool)>& held) {
            bool all = true;
            for (const QByteArray& name : names) {
                const AbstractName at(name);
                const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
                all = all && fd >= 0 && ::bind(fd, at.Address(), at.size) == 0 && ::listen(fd, 1) == 0;
                // The connections stay open until the process ends.
                std::vector<int> clients;
                all = all && (!fullQueues || FillQueue(at, 64, clients));
            }
            held(all);
        };
    }
};

}  // namespace

// Another user (nobody) holds every name of this user's lock, and keeps the
// queue of each full: no start of this user waits on him. Both the instance's
// start and a second start decide at once, and the lock files still guard.
TEST(SingleInstance, NamesAnotherUserKeepsFullArePassedAtOnce)
{
    if (!NobodyToActAs())
        GTEST_SKIP() << kNobodyToHoldNames;
    const QString key = NewInstanceKey();
    NamesHeldByNobody squatter(key, true);
    ASSERT_TRUE(squatter.Held()) << "nobody holds every name, each queue full";
    QTemporaryDir data;
    ASSERT_TRUE(data.isValid());
    QElapsedTimer timer;
    timer.start();
    SingleInstance first(key, data.path(), {});
    EXPECT_EQ(first.Acquire(), SingleInstance::OnlyInstance);
    const qint64 firstMs = timer.restart();
    first.PublishCommandPort(40017);
    SingleInstance second(key, data.path(), {});
    EXPECT_EQ(second.Acquire(), SingleInstance::AnotherInstanceRuns);
    EXPECT_EQ(second.PublishedCommandPort(), 40017);
    const qint64 secondMs = timer.elapsed();
    // Without him each takes a few milliseconds; asking his names again
    // until a queue had room took 4 s.
    EXPECT_LT(firstMs, 1000);
    EXPECT_LT(secondMs, 1000);
}

// This user's instance holds only its name (no folder can hold a lock), is
// stopped, and its queue of connections is full: a start still meets it
// there (the kernel tells whose the name is) at once, and sees it stopped.
TEST(SingleInstance, AStoppedInstanceWithAFullQueueIsStillMet)
{
    const QString key = NewInstanceKey();
    InstanceProcess instance(key, QString(), {}, 40018, QString());
    ASSERT_TRUE(instance.Only());
    ASSERT_EQ(::kill(instance.Pid(), SIGSTOP), 0);
    const auto goOn = qScopeGuard([&] { ::kill(instance.Pid(), SIGCONT); });
    ASSERT_TRUE(WaitUntilStopped(instance.Pid())) << "the signal stops it a moment later";
    std::vector<int> waiting;
    const auto closeAll = qScopeGuard([&] {
        for (const int fd : waiting)
            ::close(fd);
    });
    ASSERT_TRUE(FillQueue(AbstractName(SingleInstance::SocketName(key, 0)), 256, waiting))
        << "the instance's queue is full";

    QElapsedTimer timer;
    timer.start();
    SingleInstance start(key, QString(), {}, QString());
    EXPECT_EQ(start.Acquire(), SingleInstance::AnotherInstanceRuns) << "a second instance would run";
    EXPECT_LT(timer.elapsed(), 1000);
    EXPECT_EQ(start.RunningProcess(), instance.Pid());
    EXPECT_EQ(start.LookAtHolder(), SingleInstance::Holder::Stopped);
}

// Another user (nobody) held every fixed name of this user's lock before
// the instance started, and neither it nor the starts here have a home
// folder that can hold a lock. The instance keeps its other lock files: after the data folder
// and the lock folder under the runtime folder were removed, a start that
// looks only at the one or the other still meets it and finds its port.
// Once a name is free the instance takes it, and a start with no folder at
// all meets it there.
TEST(SingleInstance, AnInstanceWithoutANameKeepsItsLocksAndTakesANameOnceFree)
{
    if (!NobodyToActAs())
        GTEST_SKIP() << kNobodyToHoldNames;
    const QString key = NewInstanceKey();
    NamesHeldByNobody squatter(key, false);
    ASSERT_TRUE(squatter.Held()) << "nobody holds every name";
    const InstanceFolders folders;
    ASSERT_TRUE(folders.Made());
    InstanceProcess instance(key, folders.data, {folders.runtime}, 40019, QString());
    ASSERT_TRUE(instance.Only()) << "kept from running";
    EXPECT_FALSE(instance.KeepLocks()) << "no name is free";

    // The data folder removed, a cleaner of temporary folders at work.
    ASSERT_TRUE(QDir(folders.data).removeRecursively());
    ASSERT_TRUE(QDir(folders.runtime + "/drovana-" + QString::number(::geteuid())).removeRecursively());
    instance.KeepLocks();
    struct Start {
        const char* name;
        QString data;
        QStringList runtime;
    };
    const Start starts[] = {
        {"the data folder's lock alone", folders.data, {folders.otherRuntime}},
        {"the runtime folder's lock alone", QString(), {folders.runtime}},
    };
    for (const Start& s : starts) {
        SCOPED_TRACE(s.name);
        SingleInstance start(key, s.data, s.runtime, QString());
        EXPECT_EQ(start.Acquire(), SingleInstance::AnotherInstanceRuns) << "a second instance would run";
        EXPECT_EQ(start.PublishedCommandPort(), 40019);
    }

    squatter.End();
    EXPECT_TRUE(instance.KeepLocks());
    SingleInstance start(key, QString(), {}, QString());
    EXPECT_EQ(start.Acquire(), SingleInstance::AnotherInstanceRuns) << "the instance holds no name";
    EXPECT_EQ(start.PublishedCommandPort(), 40019);
}

namespace {

// The names in the abstract socket space that another user (nobody) reads
// in /proc/net/unix now, of those the process holds. Empty where nobody
// cannot be acted as.
QList<QByteArray> NamesNobodyLists(pid_t process)
{
    const passwd* nobody = NobodyToActAs();
    int seen[2];
    if (!nobody || ::pipe(seen) != 0)
        return {};
    const int code = RunAs(nobody->pw_uid, nobody->pw_gid, [&] {
        QFile table("/proc/net/unix");
        if (!table.open(QIODevice::ReadOnly))
            return 1;
        const QByteArray text = table.readAll();
        return ::write(seen[1], text.constData(), size_t(text.size())) == text.size() ? 0 : 1;
    });
    ::close(seen[1]);
    QByteArray text;
    char buffer[4096];
    for (ssize_t got; (got = ::read(seen[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, int(got));
    ::close(seen[0]);
    // Which of them are the process's is the test's own business.
    QSet<QByteArray> sockets;
    const QString fds = QString("/proc/%1/fd").arg(process);
    for (const QString& fd : QDir(fds).entryList(QDir::System | QDir::NoDotAndDotDot))
        sockets.insert(QFile::symLinkTarget(fds + "/" + fd).section('/', -1).toUtf8());
    QList<QByteArray> names;
    for (const QByteArray& line : text.split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (code == 0 && fields.size() >= 8 && fields[7].startsWith('@') &&
            sockets.contains("socket:[" + fields[6] + "]"))
            names << fields[7].mid(1);
    }
    return names;
}

}  // namespace

// Another user (nobody) reads every name of this user's that /proc/net/unix
// lists while an instance runs, and holds each of them, and every fixed
// name, before the next start. That instance and a start with another data
// folder and no runtime folder (another XDG_DATA_HOME under cron) still
// meet, at the lock in the home folder, which nobody can list or take: the
// start finds the port and the process there. (Nobody read the name made
// of the user's secret there, and two instances ran.)
TEST(SingleInstance, NamesAnotherUserListsAndHoldsSplitNothing)
{
    if (!NobodyToActAs())
        GTEST_SKIP() << kNobodyToHoldNames;
    const QString key = NewInstanceKey();
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const QString home = root.filePath("home");
    ASSERT_TRUE(QDir().mkpath(home));
    QList<QByteArray> listed;
    {
        InstanceProcess earlier(key, root.filePath("data"), {}, 40020, home);
        ASSERT_TRUE(earlier.Only());
        listed = NamesNobodyLists(earlier.Pid());
    }
    ASSERT_TRUE(listed.contains(SingleInstance::SocketName(key, 0))) << "nobody sees the fixed name";
    for (int index = 0; index < 4; ++index)
        if (!listed.contains(SingleInstance::SocketName(key, index)))
            listed << SingleInstance::SocketName(key, index);
    HeldElsewhere squatter(
        [listed](const std::function<void(bool)>& held) {
            bool all = true;
            for (const QByteArray& name : listed) {
                const AbstractName at(name);
                const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
                all = all && fd >= 0 && ::bind(fd, at.Address(), at.size) == 0 && ::listen(fd, 4) == 0;
            }
            held(all);
        },
        NobodyToActAs()->pw_uid, NobodyToActAs()->pw_gid);
    ASSERT_TRUE(squatter.Held()) << "nobody holds every name he saw";

    InstanceProcess instance(key, root.filePath("data"), {}, 40020, home);
    ASSERT_TRUE(instance.Only()) << "kept from running";
    SingleInstance start(key, root.filePath("other-data"), {}, home);
    EXPECT_EQ(start.Acquire(), SingleInstance::AnotherInstanceRuns) << "a second instance would run";
    EXPECT_EQ(start.PublishedCommandPort(), 40020);
    EXPECT_EQ(start.RunningProcess(), instance.Pid());
    EXPECT_EQ(start.LookAtHolder(), SingleInstance::Holder::Answers);

    // The lock is the user's alone: a file nobody else may open, in a folder
    // nobody else may enter.
    struct stat file {};
    struct stat folder {};
    const QByteArray path = QFile::encodeName(start.HomeLockPath());
    ASSERT_EQ(::lstat(path.constData(), &file), 0);
    ASSERT_EQ(::lstat(QFile::encodeName(QFileInfo(start.HomeLockPath()).path()).constData(), &folder), 0);
    EXPECT_TRUE(S_ISREG(file.st_mode));
    EXPECT_EQ(file.st_mode & 0777, 0600u);
    EXPECT_TRUE(S_ISDIR(folder.st_mode));
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    EXPECT_EQ(file.st_uid, ::geteuid());
    EXPECT_EQ(folder.st_uid, ::geteuid());
}

// Whatever lies at the name of the lock in the home folder, and whatever
// the lock's folder's path is long (a long TMPDIR): a link to a private
// file, a file others may read, another user's file (as a start under sudo
// could leave it), a socket, a pipe. It is replaced by a private file of
// this user's that the instance holds, a start with another data folder
// meets it there, and the file a link named is left as it was.
TEST(SingleInstance, WhatLiesAtTheHomeLocksNameIsReplaced)
{
    struct Case {
        const char* name;
        std::function<bool(const QByteArray& path, const QByteArray& own)> make;
    };
    // A socket's address holds a short path only: bound from its folder.
    const auto bindSocket = [](const QByteArray& path, const QByteArray&) {
        const QByteArray folder = QFile::encodeName(QFileInfo(QFile::decodeName(path)).path());
        const QByteArray name = QFile::encodeName(QFileInfo(QFile::decodeName(path)).fileName());
        const pid_t child = ::fork();
        if (child == 0) {
            sockaddr_un address {};
            address.sun_family = AF_UNIX;
            if (::chdir(folder.constData()) != 0 || size_t(name.size()) >= sizeof address.sun_path)
                _exit(1);
            std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            _exit(fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ? 0 : 1);
        }
        int status = 0;
        return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    };
    const QList<Case> cases = {
        {"a symbolic link to a private file",
         [](const QByteArray& path, const QByteArray& own) { return ::symlink(own.constData(), path.constData()) == 0; }},
        {"a file others may read",
         [](const QByteArray& path, const QByteArray& own) {
             return ::link(own.constData(), path.constData()) == 0 && ::unlink(own.constData()) == 0 &&
                    ::chmod(path.constData(), 0644) == 0;
         }},
        {"another user's file",
         [](const QByteArray& path, const QByteArray& own) {
             // Only root can give a file away; elsewhere it is made
             // readable by others, which no private file is either.
             return ::link(own.constData(), path.constData()) == 0 && ::unlink(own.constData()) == 0 &&
                    (::geteuid() == 0 ? ::chown(path.constData(), 65534, 65534) : ::chmod(path.constData(), 0644)) == 0;
         }},
        {"a socket", bindSocket},
        {"a pipe", [](const QByteArray& path, const QByteArray&) { return ::mkfifo(path.constData(), 0600) == 0; }},
    };
    const QString key = NewInstanceKey();
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        QTemporaryDir root;
        ASSERT_TRUE(root.isValid());
        // As deep as a long TMPDIR puts it.
        const QString home = root.filePath(QString(60, 'h'));
        ASSERT_TRUE(QDir().mkpath(home + "/.drovana-lock"));
        ASSERT_TRUE(QFile::setPermissions(home + "/.drovana-lock", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        const QString lockPath = SingleInstance(key, QString(), {}, home).HomeLockPath();
        ASSERT_GT(QFile::encodeName(lockPath).size(), int(sizeof(sockaddr_un::sun_path))) << "not longer than a socket's address";
        const QByteArray path = QFile::encodeName(lockPath);
        const QByteArray own = QFile::encodeName(root.filePath("own"));
        const QByteArray ownText = "the user's own\n";
        {
            QFile ownFile(QFile::decodeName(own));
            ASSERT_TRUE(ownFile.open(QIODevice::WriteOnly) && ownFile.write(ownText) == ownText.size());
            ASSERT_TRUE(ownFile.setPermissions(QFile::ReadOwner | QFile::WriteOwner));
        }
        ASSERT_TRUE(item.make(path, own));

        SingleInstance first(key, root.filePath("data"), {}, home);
        ASSERT_EQ(first.Acquire(), SingleInstance::OnlyInstance);
        first.PublishCommandPort(40022);
        struct stat atName {};
        ASSERT_EQ(::lstat(path.constData(), &atName), 0);
        EXPECT_TRUE(S_ISREG(atName.st_mode));
        EXPECT_EQ(atName.st_mode & 0777, 0600u);
        EXPECT_EQ(atName.st_uid, ::geteuid());
        SingleInstance start(key, root.filePath("other-data"), {}, home);
        EXPECT_EQ(start.Acquire(), SingleInstance::AnotherInstanceRuns) << "a second instance would run";
        EXPECT_EQ(start.PublishedCommandPort(), 40022);
        if (QFile::exists(QFile::decodeName(own))) {
            QFile left(QFile::decodeName(own));
            ASSERT_TRUE(left.open(QIODevice::ReadOnly));
            EXPECT_EQ(left.readAll(), ownText) << "the file a link named was changed";
        }
    }
}

// Where the home folder cannot hold the lock (none, a file, one others may
// write in, a file at the lock folder's name, read-only), the instance
// runs, and says so once, with why: not at every later try. Once the home
// can hold it, the instance takes it and says so, and a start with another
// data folder meets it there. (It used to run with no name of its own and
// say nothing.)
TEST(SingleInstance, WhereTheHomeCannotHoldTheLockTheUserIsToldOnce)
{
    struct Case {
        const char* name;
        std::function<bool(const QString& home)> spoil;
        std::function<bool(const QString& home)> mend;
    };
    const QFile::Permissions open = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;
    const QList<Case> cases = {
        {"no home folder", [](const QString&) { return true; },
         [](const QString& home) { return QDir().mkpath(home); }},
        {"a file, not a folder",
         [](const QString& home) { return QFile(home).open(QIODevice::WriteOnly); },
         [](const QString& home) { return QFile::remove(home) && QDir().mkpath(home); }},
        {"others may write in it",
         [](const QString& home) { return QDir().mkpath(home) && ::chmod(QFile::encodeName(home).constData(), 0777) == 0; },
         [](const QString& home) { return ::chmod(QFile::encodeName(home).constData(), 0755) == 0; }},
        {"a file at the lock folder's name",
         [](const QString& home) { return QDir().mkpath(home) && QFile(home + "/.drovana-lock").open(QIODevice::WriteOnly); },
         [](const QString& home) { return QFile::remove(home + "/.drovana-lock"); }},
        {"read-only",
         [open](const QString& home) { return QDir().mkpath(home) && QFile::setPermissions(home, QFile::ReadOwner | QFile::ExeOwner); },
         [open](const QString& home) { return QFile::setPermissions(home, open); }},
    };
    const QString key = NewInstanceKey();
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        // Root may write in a read-only folder: the checks run as another
        // user there, in a folder of his that he can reach.
        const bool asAnotherUser = ::geteuid() == 0 && QString(item.name) == "read-only";
        const uid_t user = TestEnvironment::OtherUserId();
        if (asAnotherUser)
            ASSERT_EQ(::chmod(QFile::encodeName(TestEnvironment::Root()).constData(), 0755), 0);
        QTemporaryDir root(TestEnvironment::Root() + "/home-XXXXXX");
        ASSERT_TRUE(root.isValid());
        const QString home = root.filePath("home");
        ASSERT_TRUE(item.spoil(home));
        if (asAnotherUser) {
            ASSERT_EQ(::chown(QFile::encodeName(root.path()).constData(), user, user), 0);
            ASSERT_EQ(::chown(QFile::encodeName(home).constData(), user, user), 0);
        }
        // 0 when all holds; otherwise the number of the check that failed.
        const auto checks = [&]() -> int {
            qInstallMessageHandler(Capture);
            g_Log.clear();
            const auto told = [] { return g_Log.filter("no lock in this user's home folder").size(); };
            SingleInstance first(key, QString(), {}, home);
            const bool only = first.Acquire() == SingleInstance::OnlyInstance;
            const int toldAtStart = int(told());
            const QString said = g_Log.filter("no lock in this user's home folder").value(0);
            first.KeepLocks();
            first.KeepLocks();
            const int toldAfterTries = int(told());
            const bool mended = item.mend(home);
            first.KeepLocks();
            const bool heldAgain = !g_Log.filter("is held again").isEmpty();
            qInstallMessageHandler(nullptr);
            SingleInstance start(key, root.filePath("other-data"), {}, home);
            const bool met = start.Acquire() == SingleInstance::AnotherInstanceRuns;
            if (!only)
                return 1;
            if (toldAtStart != 1 || !said.contains(home))
                return 2;
            if (toldAfterTries != 1)
                return 3;
            if (!mended)
                return 4;
            if (!heldAgain)
                return 5;
            return met ? 0 : 6;
        };
        EXPECT_EQ(asAnotherUser ? RunAs(user, user, checks) : checks(), 0)
            << "1: kept from running; 2: not told once, naming the home; 3: told again; 4: not mended; 5: not "
               "taken once it could be; 6: a start not met there";
    }
}

// A holder that tells no port: an instance that has not listened yet
// answers port 0 at its name, or holds the lock in the home folder with no
// line in it yet, and is starting; a process of this user that holds the
// name and answers nothing there may be no instance at all, and is silent.
// (Both were silent, and a start waited a minute for either.)
TEST(SingleInstance, AStartTellsAnInstanceStillStartingFromAHolderThatSaysNothing)
{
    enum class Holds { NameAnsweringPortZero, HomeLockWithoutALine, NameAnsweringNothing };
    const struct {
        const char* name;
        Holds holds;
        SingleInstance::Holder seen;
    } cases[] = {
        {"an instance before it listens, at its name", Holds::NameAnsweringPortZero, SingleInstance::Holder::Starting},
        {"an instance before it writes its port, at its home lock", Holds::HomeLockWithoutALine,
         SingleInstance::Holder::Starting},
        {"a process at the name that never answers", Holds::NameAnsweringNothing, SingleInstance::Holder::Silent},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString key = NewInstanceKey();
        QTemporaryDir root;
        ASSERT_TRUE(root.isValid());
        const bool atHome = c.holds == Holds::HomeLockWithoutALine;
        const QString home = atHome ? root.filePath("home") : QString();
        std::unique_ptr<InstanceProcess> instance;
        std::unique_ptr<HeldElsewhere> holder;
        if (c.holds == Holds::NameAnsweringPortZero) {
            instance = std::make_unique<InstanceProcess>(key, QString(), QStringList(), 0, QString());
            ASSERT_TRUE(instance->Only());
        } else if (atHome) {
            const QString folder = home + "/.drovana-lock";
            ASSERT_TRUE(QDir().mkpath(folder));
            ASSERT_TRUE(QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
            const QString path = folder + "/" + SingleInstance::DataLockFileName(key);
            holder = std::make_unique<HeldElsewhere>([path](const std::function<void(bool)>& held) {
                const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
                held(fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0);
            });
        } else {
            const QByteArray name = SingleInstance::SocketName(key, 0);
            holder = std::make_unique<HeldElsewhere>([name](const std::function<void(bool)>& held) {
                const AbstractName at(name);
                const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
                held(fd >= 0 && ::bind(fd, at.Address(), at.size) == 0 && ::listen(fd, 16) == 0);
            });
        }
        if (holder)
            ASSERT_TRUE(holder->Held());
        SingleInstance start(key, QString(), {}, home);
        ASSERT_EQ(start.Acquire(), SingleInstance::AnotherInstanceRuns) << "a second instance would run";
        EXPECT_GT(start.RunningProcess(), 0);
        EXPECT_EQ(start.LookAtHolder(), c.seen);
        EXPECT_EQ(start.PublishedCommandPort(), 0);
    }
}
