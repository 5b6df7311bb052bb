// What the start-up tests share: a user's HOME for the application built over
// the recording fake, a small file to share, and the fixture of a case with
// the web stand-in.
#pragma once

#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTest>
#include <ftw.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "instancekeyfiles.h"
#include "testenvironment.h"
#include "userhome.h"
#include "webstandin.h"

// A start or an end of the program on a loaded machine (or under a
// sanitizer) may take long.
constexpr int kStartMs = 60000;

inline int RemoveEntry(const char* path, const struct stat*, int, struct FTW*)
{
    return ::remove(path);
}

// A folder made anew: what a case before this one left at its name (the
// same name in the same process, a repeat) is not this case's. Removed by
// its bytes: a name that is no UTF-8 text has none that QDir could use.
inline QString EmptiedFolder(const QString& path)
{
    const QByteArray bytes = QFile::encodeName(path);
    struct stat info {};
    if (::lstat(bytes.constData(), &info) == 0 && ::nftw(bytes.constData(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS) != 0)
        ADD_FAILURE() << "what an earlier case left in " << path.toStdString() << " could not be removed";
    return path;
}

// One user's HOME for the application built over the recording fake, new
// for each case: another case's settings and files are never met in it.
class Home : public UserHome
{
public:
    Home(const QString& name, quint16 port, const QString& key)
        : UserHome(EmptiedFolder(TestEnvironment::Root() + "/" + name),
                   DROVANA_BINARY_DIR "/tests/app/startup/drovana_fakeapp", port, key)
    {
    }
};

inline QString MakeReport(const QString& folder)
{
    const QString path = folder + "/report.pdf";
    QFile file(path);
    if (file.open(QIODevice::WriteOnly))
        file.write("0123456789");
    return path;
}

// A case with the web stand-in, which answers the sign-up's statistic, a
// free command port and an instance key of its own.
class StartupTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(web.Started());
        web.Reply("/stats/newUser.php", 200, "4242");
    }

    // The link requests the web stand-in has seen, once there is one or
    // after 30 s.
    QStringList AwaitLinkerRequests()
    {
        QStringList linker;
        QDeadlineTimer deadline(30000);
        while (linker.isEmpty() && !deadline.hasExpired()) {
            QTest::qWait(100);
            linker = web.Requests().filter("/linker.php?");
        }
        return linker;
    }

    // The stand-in saw one link request, for the file of that name; what the
    // sharing process said (read on into `out`) tells why when not.
    void ExpectOneLinkFor(const QString& fileName, QProcess& sharer, QByteArray& out)
    {
        const QStringList linker = AwaitLinkerRequests();
        ASSERT_EQ(linker.size(), 1) << (out += sharer.readAll()).right(3000).toStdString();
        EXPECT_TRUE(linker[0].contains("fn=" + fileName)) << linker[0].toStdString();
    }

    // "/quit" started in the HOME, for the running instance: both end with 0.
    // What the quit said.
    static QByteArray QuitTheInstance(const Home& home, QProcess& instance, QByteArray& out)
    {
        auto quit = home.Start({"/quit"});
        QByteArray quitOut;
        EXPECT_EQ(Finish(*quit, quitOut, kStartMs), 0) << quitOut.right(3000).toStdString();
        EXPECT_EQ(Finish(instance, out, kStartMs), 0) << out.right(3000).toStdString();
        return quitOut;
    }

    WebStandin web;
    const quint16 port = FreeTcpPort();
    const QString key = NewInstanceKey();
};
