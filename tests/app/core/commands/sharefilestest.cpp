// The file entries and share names of one share made from paths.
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "qtprinters.h"
#include "sharefiles.h"
#include "sv.h"

namespace {

void Make(const QString& path)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write("x");
}

// Runs `work` as an ordinary user would see the files: root reads
// everything, so the thread it runs on gives up the two capabilities that
// pass over file modes. Capabilities belong to a thread, and this one ends
// with the work: the rest of the program keeps them (run with all its cases,
// later ones remove folders that other users own). False where they cannot
// be given up.
bool AsOrdinaryUser(const std::function<void()>& work)
{
    bool dropped = true;
    std::thread thread([&] {
        if (geteuid() == 0) {
            __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
            __user_cap_data_struct data[2] = {};
            dropped = syscall(SYS_capget, &header, data) == 0;
            // access() of a process of real user 0 goes by the permitted set.
            const __u32 mask = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);
            data[0].effective &= ~mask;
            data[0].permitted &= ~mask;
            dropped = dropped && syscall(SYS_capset, &header, data) == 0;
        }
        if (dropped)
            work();
    });
    thread.join();
    return dropped;
}

}  // namespace

TEST(ShareFiles, NamesRepeatedAcrossFoldersAreToldApart)
{
    QTemporaryDir root;
    const QString r = root.path();
    for (const char* name : {"/x/a.txt", "/y/A.TXT", "/z/a.txt", "/p/report", "/q/report", "/one/Photos/2012/a.jpg",
                             "/two/Photos/b.jpg", "/two/Photos/.hidden"})
        Make(r + name);
    QDir().mkpath(r + "/empty");

    QList<QFileInfo> files;
    QStringList names;
    PrepareFileInfoList({r + "/x/a.txt", "", r + "/missing", r + "/y/A.TXT", r + "/z/a.txt", r + "/p/report",
                         r + "/q/report", r + "/one/Photos", r + "/two/Photos/", r + "/empty"},
                        files, names);
    EXPECT_EQ(names, (QStringList{"a.txt", "A(1).TXT", "a(2).txt", "report", "report(1)", "Photos/2012/a.jpg",
                                  "Photos(1)/b.jpg"}));
    ASSERT_EQ(files.size(), names.size());
    EXPECT_EQ(files[1].absoluteFilePath(), r + "/y/A.TXT");
    EXPECT_EQ(files[6].absoluteFilePath(), r + "/two/Photos/b.jpg");

    files.clear();
    names.clear();
    PrepareFileInfoList({r + "/empty"}, files, names);
    EXPECT_TRUE(files.isEmpty());
}

// What cannot be shared is left out and named, the rest is shared: links
// inside a folder (never followed), a sub-folder that cannot be opened, a
// file that cannot be read, inside a folder or named itself.
TEST(ShareFiles, WhatCannotBeSharedIsLeftOutAndNamed)
{
    QTemporaryDir outside;
    QTemporaryDir root;
    const QString r = root.path();
    for (const char* name : {"/Share/a.bin", "/Share/z.bin", "/Share/m.txt", "/Share/closed/inner.bin",
                             "/Share/open/ok.bin", "/Share/open/<i>x.txt", "/alone.bin", "/locked.bin"})
        Make(r + name);
    Make(outside.path() + "/secret.txt");
    ASSERT_TRUE(QFile::link(outside.path() + "/secret.txt", r + "/Share/link.txt"));
    ASSERT_TRUE(QFile::link(outside.path(), r + "/Share/open/linkdir"));
    const QFile::Permissions none;
    ASSERT_TRUE(QFile::setPermissions(r + "/Share/m.txt", none));
    ASSERT_TRUE(QFile::setPermissions(r + "/Share/open/<i>x.txt", none));
    ASSERT_TRUE(QFile::setPermissions(r + "/locked.bin", none));
    ASSERT_TRUE(QFile::setPermissions(r + "/Share/closed", QFile::WriteOwner));
    QList<QFileInfo> files;
    QStringList names;
    QStringList leftOut;
    bool kept = false;
    if (!AsOrdinaryUser([&] {
            kept = !QFile(r + "/locked.bin").open(QIODevice::ReadOnly);
            if (kept)
                PrepareFileInfoList({r + "/Share", r + "/alone.bin", r + "/locked.bin"}, files, names, &leftOut);
        }))
        GTEST_SKIP() << "cannot give up the capabilities that pass over file modes";
    ASSERT_TRUE(kept) << "the modes are not kept to";
    // Only the work's thread gave them up.
    if (geteuid() == 0)
        EXPECT_TRUE(QFile(r + "/locked.bin").open(QIODevice::ReadOnly)) << "the program lost root's reading";
    QFile::setPermissions(r + "/Share/closed", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    names.sort();
    EXPECT_EQ(names, (QStringList{"Share/a.bin", "Share/open/ok.bin", "Share/z.bin", "alone.bin"}));
    ASSERT_EQ(files.size(), names.size());
    leftOut.sort();
    EXPECT_EQ(leftOut, (QStringList{"Share/closed", "Share/link.txt", "Share/m.txt", "Share/open/<i>x.txt",
                                    "Share/open/linkdir", "locked.bin"}));

    // One text names them all, escaped, and says the rest goes ahead.
    const QString text = LeftOutOfShareText(leftOut, true);
    EXPECT_TRUE(text.contains("<b>Share/m.txt</b>")) << text.toStdString();
    EXPECT_TRUE(text.contains("<b>Share/open/&lt;i&gt;x.txt</b>")) << text.toStdString();
    EXPECT_FALSE(text.contains("<i>")) << text.toStdString();
    EXPECT_TRUE(text.contains("The rest is shared.")) << text.toStdString();
    EXPECT_TRUE(LeftOutOfShareText({}, true).isEmpty());
    QStringList many;
    for (int i = 0; i < 25; ++i)
        many << QString("f%1").arg(i);
    const QString cut = LeftOutOfShareText(many, true);
    EXPECT_TRUE(cut.contains("<b>f9</b>") && !cut.contains("f10")) << cut.toStdString();
    EXPECT_TRUE(cut.contains("and 15 more")) << cut.toStdString();

    // When nothing is shared, the text says so and not that the rest is;
    // names are put in as they are, "%2" included.
    const QString nothing = LeftOutOfShareText({".x", "a%2b"}, false);
    EXPECT_TRUE(nothing.startsWith("Nothing is shared. Left out: <b>.x</b>, <b>a%2b</b>. Not shared are links"))
        << nothing.toStdString();
    EXPECT_FALSE(nothing.contains("The rest is shared")) << nothing.toStdString();
}

// What the sender does not offer is named, never dropped unseen: hidden
// entries and names receivers of earlier releases refuse (one of them would
// sink the whole package there), links that lead nowhere, pipes, and names
// whose bytes do not read back as text, paths that are gone. A folder with
// such a name goes as a whole. Names that only look odd are shared.
TEST(ShareFiles, NamesNotEveryReceiverTakesAndSpecialEntriesAreLeftOutAndNamed)
{
    QTemporaryDir root;
    const QString r = root.path();
    const QString s = r + "/Share";
    struct Case {
        QString path;  // below the root; what it is made of by its kind
        enum Kind { File, Link, Pipe } kind;
        QString shareName;
        bool shared;
    } cases[] = {
        {"/Share/a.bin", Case::File, "Share/a.bin", true},
        {"/Share/a b (2).txt", Case::File, "Share/a b (2).txt", true},
        {"/Share/\u00e9t\u00e9.txt", Case::File, "Share/\u00e9t\u00e9.txt", true},
        {"/Share/a.b.c", Case::File, "Share/a.b.c", true},
        {"/Share/trailing.", Case::File, "Share/trailing.", true},
        {"/Share/sub/inner.txt", Case::File, "Share/sub/inner.txt", true},
        {"/Share/draft..v2.txt", Case::File, "Share/draft..v2.txt", false},
        {"/Share/.x", Case::File, "Share/.x", false},
        {"/Share/sub/.hidden", Case::File, "Share/sub/.hidden", false},
        {"/Share/.git/config", Case::File, "Share/.git", false},
        {"/Share/v1..2/in.txt", Case::File, "Share/v1..2", false},
        {"/Share/back\\slash.txt", Case::File, "Share/back\\slash.txt", false},
        {"/Share/tab\tname.txt", Case::File, "Share/tab\tname.txt", false},
        {"/Share/nowhere", Case::Link, "Share/nowhere", false},
        {"/Share/pipe", Case::Pipe, "Share/pipe", false},
        {"/plain.txt", Case::File, "plain.txt", true},
        {"/.top", Case::File, ".top", false},
        {"/top..txt", Case::File, "top..txt", false},
        {"/old..dir/in.txt", Case::File, "old..dir", false},
        {"/broken", Case::Link, "broken", false},
        {"/toppipe", Case::Pipe, "toppipe", false},
    };
    QStringList paths = {s};
    QStringList sharedNames, leftOutNames;
    for (const Case& c : cases) {
        QDir().mkpath(QFileInfo(r + c.path).absolutePath());
        if (c.kind == Case::File)
            Make(r + c.path);
        else if (c.kind == Case::Link)
            ASSERT_TRUE(QFile::link(r + "/missing-target", r + c.path));
        else
            ASSERT_EQ(mkfifo(QFile::encodeName(r + c.path).constData(), 0600), 0);
        if (!c.path.startsWith("/Share/"))
            paths << r + "/" + c.path.mid(1).section('/', 0, 0);
        (c.shared ? sharedNames : leftOutNames) << c.shareName;
    }
    // Named but gone before the share is made.
    paths << r + "/gone.txt";
    leftOutNames << "gone.txt";
    // Bytes that are not UTF-8: as text the name leads to no file.
    const QByteArray odd = QFile::encodeName(s) + "/odd\xff.bin";
    const int fd = ::open(odd.constData(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
    leftOutNames << "Share/" + QFile::decodeName("odd\xff.bin");

    QList<QFileInfo> files;
    QStringList names;
    QStringList leftOut;
    PrepareFileInfoList(paths, files, names, &leftOut);
    ::unlink(odd.constData());  // the temporary folder's removal would not see it

    names.sort();
    sharedNames.sort();
    EXPECT_EQ(names, sharedNames);
    ASSERT_EQ(files.size(), names.size());
    for (const QFileInfo& file : files)
        EXPECT_TRUE(QFileInfo::exists(file.absoluteFilePath())) << qPrintable(file.absoluteFilePath());
    leftOut.sort();
    leftOutNames.sort();
    EXPECT_EQ(leftOut, leftOutNames);
    for (const QString& name : names)
        EXPECT_TRUE(SV::NameEveryReceiverTakes(name)) << qPrintable(name);

    // The notice names what was left out and says why such things are.
    const QString text = LeftOutOfShareText(leftOut, true);
    EXPECT_TRUE(text.contains("<b>Share/.x</b>")) << text.toStdString();
    EXPECT_TRUE(text.contains("hidden files")) << text.toStdString();
    EXPECT_TRUE(text.contains("The rest is shared.")) << text.toStdString();
}

namespace {

// Forty files in four folders below a fresh folder.
QString FolderOfForty(const QTemporaryDir& root)
{
    for (int i = 0; i < 40; ++i)
        Make(root.filePath(QString("Big/d%1/f%2.txt").arg(i % 4).arg(i)));
    return root.filePath("Big");
}

// Counts what a walk tells its watch, and stops it at the given question.
struct RecordingWatch : SV::ShareWalkWatch
{
    explicit RecordingWatch(int stopAt) : stopAt(stopAt) { SV::SetShareWalkWatch(this); }
    ~RecordingWatch() override { SV::ForgetShareWalkWatch(this); }
    void WalkBegins() override { ++begins; }
    bool WalkGoesOn(int filesFound) override
    {
        found.append(filesFound);
        return found.size() != stopAt;
    }
    void WalkEnds() override { ++ends; }

    const int stopAt;
    int begins = 0, ends = 0;
    QList<int> found;
};

}  // namespace

// The watch of a walk (the window that shows it) stops it at once: nothing
// of what it found is shared, the walk is not asked again, and the next
// walk runs whole. A walk is one walk however many folders it enters.
TEST(ShareFiles, AWalkStoppedByItsWatchSharesNothing)
{
    QTemporaryDir root;
    const QString big = FolderOfForty(root);
    QList<QFileInfo> files;
    QStringList names, leftOut;
    {
        RecordingWatch watch(3);
        EXPECT_FALSE(PrepareFileInfoList({big, root.filePath("Big/d1/.hidden")}, files, names, &leftOut));
        EXPECT_TRUE(files.isEmpty());
        EXPECT_TRUE(names.isEmpty());
        EXPECT_TRUE(leftOut.isEmpty());
        EXPECT_EQ(watch.found.size(), 3);
        EXPECT_EQ(watch.begins, 1);
        EXPECT_EQ(watch.ends, 1);
    }
    RecordingWatch watch(-1);
    EXPECT_TRUE(PrepareFileInfoList({big}, files, names));
    EXPECT_EQ(files.size(), 40);
    EXPECT_EQ(watch.begins, 1);
    EXPECT_EQ(watch.ends, 1);
    ASSERT_FALSE(watch.found.isEmpty());
    EXPECT_EQ(watch.found.last(), 40);
}

// Adding the files to the share is part of the walk that found them: with
// many files the walk's watch is asked between them (the window answers,
// the box stays), and a stop there leaves no share.
TEST(ShareFiles, TheFilesOfAShareAreAddedInsideTheWalk)
{
    QTemporaryDir root;
    constexpr int kCount = 1200;
    for (int i = 0; i < kCount; ++i)
        Make(root.filePath(QString("Many/d%1/f%2.txt").arg(i % 3).arg(i)));
    QList<QFileInfo> files;
    QStringList names;
    RecordingWatch watch(-1);
    const SV::ShareWalk walk;
    ASSERT_TRUE(PrepareFileInfoList({root.filePath("Many")}, files, names));
    ASSERT_EQ(files.size(), kCount);
    const qsizetype askedInTheWalk = watch.found.size();
    // Stopped at the first question while the files are added.
    RecordingWatch stopping(int(askedInTheWalk) + 1);
    SV::SetShareWalkWatch(&stopping);
    stopping.found = watch.found;
    EXPECT_EQ(CreateShareWithLink(files, names, "test"), nullptr);
    EXPECT_EQ(stopping.found.size(), askedInTheWalk + 1);
    EXPECT_TRUE(SV::ShareWalk::Stopped());
}
