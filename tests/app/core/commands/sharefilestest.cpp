// The file entries and share names of one share made from paths.
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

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
