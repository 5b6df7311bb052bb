// The converter of the older version's "Status.dat": a hand-made file with
// three lists, a nested package and "\" in paths becomes exactly the
// expected transfer and share files; the old file goes when all of it was
// read and written, and is set aside once otherwise.
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>
#include <functional>
#include <gtest/gtest.h>
#include <unistd.h>

#include "Converter/converter.h"
#include "goldenencoder.h"
#include "modelkit.h"
#include "othername.h"
#include "qtprinters.h"
#include "testenvironment.h"

namespace {

const char* const kUpload = "{10000000-0000-4000-8000-000000000001}";
const char* const kNested = "{10000000-0000-4000-8000-000000000002}";
const char* const kDownload = "{10000000-0000-4000-8000-000000000003}";
const char* const kShare = "{10000000-0000-4000-8000-000000000004}";
const char* const kShareOfDownload = "{20000000-0000-4000-8000-000000000005}";
const char* const kPeer = "{30000000-0000-4000-8000-000000000006}";
const char* const kNull = "{00000000-0000-0000-0000-000000000000}";
const char* const kFileX = "{40000000-0000-4000-8000-000000000007}";
const char* const kFileY = "{40000000-0000-4000-8000-000000000008}";
const char* const kFileN = "{40000000-0000-4000-8000-000000000009}";

QJsonObject OldFile(const QString& uid, const QString& path, const QString& name, double size)
{
    return QJsonObject{{"uid", uid}, {"path", path}, {"name", name}, {"size", size}};
}

QJsonObject OldPackage(const QString& uid, int direction, bool share, const QJsonArray& files,
                       const QJsonArray& nested = {})
{
    return QJsonObject{{"uid", uid},          {"direction", direction}, {"pause", direction ? 4 : 0},
                       {"peer", kPeer},       {"peer_name", "Bob"},     {"peer_email", "bob@example.org"},
                       {"share_flag", share}, {"files", files},         {"names", "p, q, r"},
                       {"type", "txt"},       {"size", 300},            {"share_uid", kShareOfDownload},
                       {"waiting", direction != 0}, {"file_count", 3},  {"nested", nested}};
}

QJsonObject StatusFile()
{
    const QJsonArray xy{OldFile(kFileX, "\\a\\b\\x", "x", 11), OldFile(kFileY, "/a/b/y", "y", 22)};
    const QJsonObject nested = OldPackage(kNested, 1, false, {OldFile(kFileN, "C:\\in\\nx", "nx", 5)});
    return QJsonObject{{"format", "status"},
                       {"version", "2.0.1"},
                       {"map", QJsonArray{QJsonArray{1, 2}, QJsonArray{3, 4}}},
                       {"uploads", QJsonArray{OldPackage(kUpload, 0, false, xy, {nested})}},
                       {"downloads", QJsonArray{OldPackage(kDownload, 1, true, {})}},
                       {"pendings", QJsonArray{OldPackage(kShare, 0, true, xy)}}};
}

QJsonObject Slot(const QString& uid, int type, const QString& share)
{
    return QJsonObject{{"format", "transferslot"}, {"created", double(kStartMs)}, {"type", type},
                       {"transfer", uid},          {"share", share},              {"url", ""},
                       {"peer", kPeer},            {"peer_name", "Bob"},          {"peer_address", "bob@example.org"},
                       {"message", ""},            {"pending", type != 0},        {"reserved_flag", false},
                       {"pause_reason", type ? 4 : 0}};
}

QJsonObject WithFiles(QJsonObject slot, const QString& folder, const QJsonArray& files)
{
    slot["folder"] = folder;
    slot["files"] = files;
    return slot;
}

}  // namespace

class Converting : public ModelTest
{
protected:
    void SetUp() override
    {
        ModelTest::SetUp();
        // The data folder is the process's: each case starts without what an
        // earlier one converted or left there.
        for (const char* folder : {"/Uploads", "/Downloads", "/Shares"})
            QDir(Data() + folder).removeRecursively();
        QFile::remove(Status());
        QFile::remove(Status() + ".damaged");
    }
    QString Data() const { return TestEnvironment::Root() + "/data"; }
    QString Status() const { return Data() + "/Status.dat"; }
    void Expect(const QString& relative, const QJsonObject& description)
    {
        const QByteArray golden = GoldenBytes(description);
        ASSERT_FALSE(golden.isEmpty()) << qPrintable(relative);
        EXPECT_EQ(ReadAll(Data() + relative).toHex().toStdString(), golden.toHex().toStdString())
            << qPrintable(relative);
    }
};

TEST_F(Converting, StatusFileBecomesTransferAndShareFiles)
{
    QDir().mkpath(Data());
    const QByteArray old = GoldenBytes(StatusFile());
    ASSERT_FALSE(old.isEmpty());
    ASSERT_TRUE(WriteAll(Status(), old));

    Converter::Converter converter;
    converter.Exec(Data(), Status());

    const QJsonArray xy{QJsonObject{{"uid", kFileX}, {"name", "x"}, {"size", 11}},
                        QJsonObject{{"uid", kFileY}, {"name", "y"}, {"size", 22}}};
    Expect(QString("/Uploads/") + kUpload + ".ut.dat", WithFiles(Slot(kUpload, 0, kNull), "/a/b/", xy));
    // The nested package is written after its parent, and worked out too.
    Expect(QString("/Downloads/") + kNested + ".dt.dat",
           WithFiles(Slot(kNested, 1, kNull), "C:/in/",
                     QJsonArray{QJsonObject{{"uid", kFileN}, {"name", "nx"}, {"size", 5}}}));
    QJsonObject summary = Slot(kDownload, 1, kShareOfDownload);
    summary["file_count"] = 3;
    summary["name"] = "p, q, r";
    summary["data_type"] = "txt";
    summary["size"] = 300;
    Expect(QString("/Downloads/") + kDownload + ".dt.dat", summary);
    Expect(QString("/Shares/") + kShare + ".sl.dat",
           QJsonObject{{"format", "sharelink"},
                       {"created", double(kStartMs)},
                       {"share", kShare},
                       {"online", ""},
                       {"base", "/a/b/"},
                       {"files", QJsonArray{QJsonObject{{"path", "x"}, {"share_name", ""}, {"bookmark", ""}, {"size", 11}},
                                            QJsonObject{{"path", "y"}, {"share_name", ""}, {"bookmark", ""}, {"size", 22}}}},
                       {"recipients", QJsonArray{}}});
    EXPECT_EQ(converter.Version, "2.0.1");
    EXPECT_EQ(converter.Map.value(3), 4);
    EXPECT_FALSE(QFile::exists(Status()));
}

// What a cut file still holds is converted, and the file is kept once, set
// aside, so that no later run converts it again; an older copy stays too.
TEST_F(Converting, CutStatusFileConvertsWhatWasReadAndIsSetAside)
{
    QDir().mkpath(Data());
    const QByteArray old = GoldenBytes(StatusFile());
    // Cut inside the pendings list: uploads and downloads are whole.
    const QByteArray cut = old.left(old.size() - 20);
    ASSERT_TRUE(WriteAll(Status(), cut));
    ASSERT_TRUE(WriteAll(Status() + ".damaged", "an older copy"));
    Converter::Converter converter;
    converter.Exec(Data(), Status());
    const QString upload = Data() + "/Uploads/" + kUpload + ".ut.dat";
    EXPECT_TRUE(QFile::exists(upload));
    EXPECT_TRUE(QFile::exists(Data() + "/Downloads/" + kDownload + ".dt.dat"));
    EXPECT_FALSE(QFile::exists(Status()));
    EXPECT_EQ(ReadAll(Status() + ".damaged"), cut);
    EXPECT_EQ(ReadAll(Status() + ".damaged.1"), "an older copy");

    // The user removed the converted upload; the next upgrade does not bring it back.
    ASSERT_TRUE(QFile::remove(upload));
    Converter::Converter again;
    again.Exec(Data(), Status());
    EXPECT_FALSE(QFile::exists(upload));
    EXPECT_EQ(ReadAll(Status() + ".damaged"), cut);
}

// Bytes after the last list: every package is converted, and the file,
// not whole, is set aside rather than deleted.
TEST_F(Converting, StatusFileWithBytesAfterItsListsIsSetAside)
{
    QDir().mkpath(Data());
    const QByteArray old = GoldenBytes(StatusFile());
    ASSERT_FALSE(old.isEmpty());
    for (const QByteArray& after : {QByteArray("Z"), QByteArray(100, '\x5a')}) {
        SCOPED_TRACE(after.size());
        const QByteArray bytes = old + after;
        ASSERT_TRUE(WriteAll(Status(), bytes));
        QFile::remove(Status() + ".damaged");
        Converter::Converter converter;
        converter.Exec(Data(), Status());
        EXPECT_TRUE(QFile::exists(Data() + "/Uploads/" + kUpload + ".ut.dat"));
        EXPECT_TRUE(QFile::exists(Data() + "/Downloads/" + kDownload + ".dt.dat"));
        EXPECT_FALSE(QFile::exists(Status()));
        EXPECT_EQ(ReadAll(Status() + ".damaged"), bytes);
    }
}

TEST_F(Converting, NoStatusFileWritesNothing)
{
    Converter::Converter converter;
    EXPECT_FALSE(converter.Parse(Status()));
    converter.Exec(Data(), Status());
    EXPECT_FALSE(QDir(Data() + "/Uploads").exists());
    EXPECT_FALSE(QDir(Data() + "/Shares").exists());
}

// The status file is a symbolic link to another status file (as anyone may
// put one in a data folder open to everyone: transfers and shares the user
// never made), or a second name of one: it is not converted, and the other
// file keeps its bytes.
TEST_F(Converting, AStatusFileThatIsNotTheUsersOwnAloneIsNotConverted)
{
    QDir().mkpath(Data());
    QTemporaryDir outside(TestEnvironment::Root() + "/outside-XXXXXX");
    ASSERT_TRUE(outside.isValid());
    const QString theirs = outside.path() + "/Status.dat";
    const QByteArray old = GoldenBytes(StatusFile());
    ASSERT_FALSE(old.isEmpty());
    ASSERT_TRUE(WriteAll(theirs, old));
    for (const OtherName& c : kOtherNames) {
        SCOPED_TRACE(c.name);
        QFile::remove(Status());
        QFile::remove(Status() + ".damaged");
        for (const char* folder : {"/Uploads", "/Downloads", "/Shares"})
            QDir(Data() + folder).removeRecursively();
        ASSERT_EQ(c.plant(QFile::encodeName(theirs), QFile::encodeName(Status())), 0);
        Converter::Converter converter;
        converter.Exec(Data(), Status());
        for (const char* folder : {"/Uploads", "/Downloads", "/Shares"})
            EXPECT_TRUE(QDir(Data() + folder).isEmpty()) << folder;
        EXPECT_TRUE(converter.Version.isEmpty());
        EXPECT_EQ(ReadAll(theirs), old);
    }
}

TEST_F(Converting, BaseFolderAsTheOldVersionNarrowedIt)
{
    Converter::FileData first;
    first.FullPath = "/a/b/x";
    first.FileName = "x";
    Converter::FileData second;
    second.FullPath = "/a/c/x";
    second.FileName = "x";
    EXPECT_EQ(first.GetFileDir(), "/a/b/");
    // The first difference at 3 keeps the first 2 characters.
    EXPECT_EQ(second.BaseDir("/a/b/"), "/a");
    second.Convert4UL("/a");
    EXPECT_EQ(second.NewFileName, "/c/x");
    EXPECT_EQ(second.BaseDir("/a/c/"), "/a/c/");
    EXPECT_EQ(second.BaseDir("x/"), "");
    Converter::FileData unnamed;
    unnamed.FullPath = "/q/r";
    unnamed.FileName = "zzz";
    EXPECT_EQ(unnamed.GetFileDir(), "/q/r");
}
