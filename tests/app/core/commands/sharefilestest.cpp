// The file entries and share names of one share made from paths.
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "qtprinters.h"
#include "sharefiles.h"

namespace {

void Make(const QString& path)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write("x");
}

// Root reads everything: the case runs in a process of its own, which gives
// up the two capabilities that pass over file modes, as an ordinary user.
bool ActAsOrdinaryUser()
{
    if (geteuid() != 0)
        return true;
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0)
        return false;
    // access() of a process of real user 0 goes by the permitted set.
    const __u32 mask = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);
    data[0].effective &= ~mask;
    data[0].permitted &= ~mask;
    return syscall(SYS_capset, &header, data) == 0;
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
    if (!ActAsOrdinaryUser())
        GTEST_SKIP() << "cannot give up the capabilities that pass over file modes";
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
    ASSERT_FALSE(QFile(r + "/locked.bin").open(QIODevice::ReadOnly)) << "the modes are not kept to";

    QList<QFileInfo> files;
    QStringList names;
    QStringList leftOut;
    PrepareFileInfoList({r + "/Share", r + "/alone.bin", r + "/locked.bin"}, files, names, &leftOut);
    QFile::setPermissions(r + "/Share/closed", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    names.sort();
    EXPECT_EQ(names, (QStringList{"Share/a.bin", "Share/open/ok.bin", "Share/z.bin", "alone.bin"}));
    ASSERT_EQ(files.size(), names.size());
    leftOut.sort();
    EXPECT_EQ(leftOut, (QStringList{"Share/closed", "Share/link.txt", "Share/m.txt", "Share/open/<i>x.txt",
                                    "Share/open/linkdir", "locked.bin"}));

    // One text names them all, escaped, and says the rest goes ahead.
    const QString text = LeftOutOfShareText(leftOut);
    EXPECT_TRUE(text.contains("<b>Share/m.txt</b>")) << text.toStdString();
    EXPECT_TRUE(text.contains("<b>Share/open/&lt;i&gt;x.txt</b>")) << text.toStdString();
    EXPECT_FALSE(text.contains("<i>")) << text.toStdString();
    EXPECT_TRUE(text.contains("The rest is shared.")) << text.toStdString();
    EXPECT_TRUE(LeftOutOfShareText({}).isEmpty());
    QStringList many;
    for (int i = 0; i < 25; ++i)
        many << QString("f%1").arg(i);
    const QString cut = LeftOutOfShareText(many);
    EXPECT_TRUE(cut.contains("<b>f9</b>") && !cut.contains("f10")) << cut.toStdString();
    EXPECT_TRUE(cut.contains("and 15 more")) << cut.toStdString();
}
