// Shares: the base folder kept for all files, the texts for pages and
// mails, the linker string and the offline link, and the "ShareLink V2"
// files of the share manager.
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "goldenencoder.h"
#include "modelkit.h"
#include "qtprinters.h"
#include "nativemethods.h"
#include "serviceutils.h"
#include "settingsmanager.h"
#include "sharelink.h"
#include "sharelinkmanager.h"
#include "testenvironment.h"

namespace {

// Every byte differs, so a swapped or misplaced byte shows up in the linker string and in the file
// comparison.
const QUuid kLinkShare("{01020304-0506-0708-090a-0b0c0d0e0f10}");

// Adds a file record the way AddFile does, without a file on disk.
void AddPath(ShareLink& share, const QString& path)
{
    // Must run before the append: it can move BaseFolder up and rewrite the paths of the files
    // already in the list, and its result is relative to the new base. Each record counts 10
    // bytes, which the expected totals below build on.
    const QString relative = share.GetRelativeFilePath(path);
    share.Files.append(new ShareLinkFile(relative, 10, QByteArray(), SV::GetFileName(path)));
}

QStringList Relatives(const ShareLink& share)
{
    QStringList paths;
    for (const ShareLinkFile* file : share.Files)
        paths.append(file->RelativePath);
    return paths;
}

QString MakeFile(const QString& path, int size)
{
    // WriteAll cannot create folders, so the parent is made first. The path comes back even if the
    // write failed.
    QDir().mkpath(SV::GetFilePath(path));
    WriteAll(path, QByteArray(size, 'x'));
    return path;
}

}  // namespace

class ShareLinks : public ModelTest
{
};

TEST_F(ShareLinks, BaseFolderClimbsUntilItHoldsEveryFile)
{
    // In the second case the base climbs from /Users/a/Docs/ to /Users/a/, and the first file's
    // stored x.txt becomes Docs/x.txt. In the fifth the first path has no folder, so the base
    // stays empty and the later absolute path is kept whole.
    struct Case {
        QStringList paths;
        QString base;
        QStringList relatives;
        bool moved;
    } cases[] = {
        {{"/Users/a/Docs/x.txt"}, "/Users/a/Docs/", {"x.txt"}, false},
        {{"/Users/a/Docs/x.txt", "/Users/a/Pics/y.png"}, "/Users/a/", {"Docs/x.txt", "Pics/y.png"}, true},
        {{"/Users/a/b.txt", "/Volumes/V/c.txt"}, "/", {"Users/a/b.txt", "Volumes/V/c.txt"}, true},
        {{"/Users/a/Docs/x.txt", "/Users/a/Docs/more/z.txt"}, "/Users/a/Docs/", {"x.txt", "more/z.txt"}, false},
        {{"x.txt", "/a/y.txt"}, "", {"x.txt", "/a/y.txt"}, false},
        // Prefix tests are by text: a sibling whose name starts alike is not inside.
        {{"/data/ab/x", "/data/abc/y"}, "/data/", {"ab/x", "abc/y"}, true},
    };
    for (const Case& c : cases) {
        ShareLink share;
        AddPath(share, c.paths[0]);
        // The first path sets the base. Clearing the flag here leaves it to show only whether a
        // later path moved that base.
        share.Modified = false;
        for (int i = 1; i < c.paths.size(); ++i)
            AddPath(share, c.paths[i]);
        EXPECT_EQ(share.BaseFolder, c.base) << qPrintable(c.paths.join(" "));
        EXPECT_EQ(Relatives(share), c.relatives) << qPrintable(c.paths.join(" "));
        EXPECT_EQ(share.Modified, c.moved) << qPrintable(c.paths.join(" "));
    }
}

TEST_F(ShareLinks, AddFileTakesOnlyExistingFiles)
{
    const QString root = TestEnvironment::Root() + "/share";
    MakeFile(root + "/Docs/x.txt", 5);
    ShareLink share;
    // Both flags start cleared, so that the refused folder and the missing file can be seen to
    // leave the share alone, and the accepted file to set both.
    share.Modified = false;
    share.NeedsAggregate = false;
    EXPECT_FALSE(share.AddFile(QFileInfo(root + "/Docs"), "Docs"));
    EXPECT_FALSE(share.AddFile(QFileInfo(root + "/missing.txt"), "missing.txt"));
    EXPECT_TRUE(share.Files.isEmpty());
    EXPECT_TRUE(share.BaseFolder.isEmpty());
    EXPECT_FALSE(share.Modified);
    EXPECT_TRUE(share.AddFile(QFileInfo(root + "/Docs/x.txt"), "x.txt"));
    EXPECT_EQ(share.BaseFolder, root + "/Docs/");
    EXPECT_EQ(share.Files[0]->Size, 5u);
    EXPECT_EQ(share.Files[0]->ShareName, "x.txt");
    EXPECT_TRUE(share.Modified);
    EXPECT_TRUE(share.NeedsAggregate);
    // Name, Type and Icon are worked out here from the file list, not by AddFile.
    share.Aggregate();
    EXPECT_EQ(share.Name, "x.txt");
    EXPECT_EQ(share.Type, "txt");
    EXPECT_FALSE(share.Icon.isNull());
}

TEST_F(ShareLinks, LinkerStringInItsOrder)
{
    // These settings belong to the process and the fixture does not reset them, so a case sets the
    // values it depends on.
    SettingsManager::SetMyName("Ann Lee");
    SettingsManager::SetMyEmail("ann@example.org");
    SettingsManager::SetMyGUID(QUuid("{ffffffff-ffff-ffff-ffff-ffffffffffff}"));
    ShareLink share;
    share.ShareUID = kLinkShare;
    for (const char* path : {"/d/a b.txt", "/d/b.txt", "/d/c.txt", "/d/d.txt"})
        AddPath(share, path);
    // The share id's memory as Base64: 04030201 0605 0807 090a0b0c0d0e0f10.
    const QString id = "BAMCAQYFCAcJCgsMDQ4PEA%3d%3d";
    // Sixteen FF bytes in Base64 are 21 slashes, then w and two equals signs, hence the repeated
    // %2f in fg. The names in fn stop after three, while ts and tc cover all four files: 4 x 10 =
    // 40. Escapes use lower-case hex and include the dot as %2e.
    EXPECT_EQ(share.GetLinkerString(), "pp=" + id + "&pg=" + id +
                                           "&fp=Ann%20Lee&fe=ann%40example%2eorg&fg=" + QString("%2f").repeated(21) +
                                           "w%3d%3d&fn=a%20b%2etxt%7cb%2etxt%7cc%2etxt&ts=40&tc=4&pl=1&tt=AAAAAAAAAAAAAAAAAAAAAA%3d%3d");
    // A share without files still writes every one of these fields, with an empty name list and
    // zero counts.
    ShareLink empty;
    EXPECT_TRUE(empty.GetLinkerString().contains("&fn=&ts=0&tc=0&pl=1&tt=AAAAAAAAAAAAAAAAAAAAAA%3d%3d"));
}

TEST_F(ShareLinks, OfflineUrlIsBuiltOnce)
{
    SettingsManager::PropBag()->UserSID = 4242;
    ShareLink share;
    AddPath(share, "/d/a.txt");
    const QString url = share.URL();
    EXPECT_TRUE(url.startsWith("http://" + ServiceUtils::Host(ServiceUtils::SiteHost) + "/fl.php?")) << qPrintable(url);
    // The expected link is made from the sender's number, the share id and the only file at this
    // point, a.txt of 10 bytes.
    EXPECT_EQ(url.mid(url.indexOf('?') + 1), NativeMethods::SLMakeOfflineLink(4242, share.ShareUID, "a.txt", 10, 1));
    // A second file and another sender number change what a new link would be made from, so an
    // equal URL shows that the first one was kept.
    AddPath(share, "/d/b.txt");
    SettingsManager::PropBag()->UserSID = 1;
    EXPECT_EQ(share.URL(), url);

    ShareLink online;
    // An online link wins, and asking for the URL then does not build an offline one on the side.
    online.OnlineLink = "http://example.org/fl.php?ID=x";
    EXPECT_EQ(online.URL(), online.OnlineLink);
    EXPECT_TRUE(online.OfflineLink.isEmpty());
}

TEST_F(ShareLinks, NamesSizesAndTexts)
{
    ShareLink share;
    QStringList expectedNames;
    for (int i = 0; i < 12; ++i) {
        const QString name = QString("document-number-%1-with-a-long-name.pdf").arg(i, 2, 10, QChar('0'));
        AddPath(share, "/docs/" + name);
    }
    share.Aggregate();
    EXPECT_TRUE(share.Name.endsWith("..."));
    // Twelve names of 39 characters make 468 even without separators, so the text is cut to at
    // most 253 characters and the three dots come on top.
    EXPECT_LE(share.Name.length(), 253 + 3);
    EXPECT_EQ(share.TotalSize, 120u);  // every file counts
    // Icon and Type describe a single file; with several they stay empty, even though all of these
    // are pdf files.
    EXPECT_TRUE(share.Icon.isNull());
    EXPECT_EQ(share.Type, "");

    ShareLink four;
    for (const char* path : {"/x/a", "/x/b", "/x/c", "/x/d"})
        AddPath(four, path);
    // The sentence form names two files and counts the other two. The list form names three and
    // counts one, but the size beside that count is the total of all four, 40, not of the one left
    // out.
    EXPECT_EQ(four.GetFormatedFileNamesString(), "\"a\", \"b\" and 2 other files");
    EXPECT_EQ(four.GetFormatedFileNames(),
              QString("a\r\nb\r\nc\r\nAnd 1 more files (%1)\r\n").arg(SV::GetFileSizeFormated(40)));
    ShareLink two;
    AddPath(two, "/x/a.txt");
    AddPath(two, "/x/sub/b.txt");
    // With two files nothing is left to count, and the list form gives each file its own size. The
    // second file is shown without its folder sub.
    EXPECT_EQ(two.GetFormatedFileNamesString(), "\"a.txt\" and \"b.txt\"");
    EXPECT_EQ(two.GetFormatedFileNames(),
              QString("a.txt (%1)\r\nb.txt (%1)\r\n").arg(SV::GetFileSizeFormated(10)));
    EXPECT_EQ(two.GetToolTip(), "a.txt\nb.txt");
    ShareLink none;
    EXPECT_EQ(none.GetFormatedFileNamesString(), "");
    EXPECT_EQ(none.GetFormatedFileNames(), "");
    EXPECT_EQ(none.GetToolTip(), "");

    ShareLink many;
    for (int i = 0; i < 100; ++i)
        AddPath(many, QString("/m/f%1").arg(i));
    // The total line appears at 100 files and is gone at 99.
    EXPECT_TRUE(many.GetToolTip().endsWith("\n\nTotal files count: 100"));
    // takeLast takes the record out of the share's list, so it has to be deleted here.
    delete many.Files.takeLast();
    EXPECT_FALSE(many.GetToolTip().contains("Total"));

    ShareLink plain;
    AddPath(plain, "/p/README");
    plain.Aggregate();
    // Without an extension the whole file name serves as the type.
    EXPECT_EQ(plain.Type, "README");
    EXPECT_FALSE(plain.Icon.isNull());  // from a substitute of a file that is gone
}

class ShareFiles : public ModelTest
{
protected:
    // A folder of each case's own: cases share one process and its
    // temporary root, and must not load each other's share files.
    QString Folder() const { return m_Case.path() + "/Shares"; }

    // The test framework builds a new fixture object for each case, so each gets a new folder,
    // removed with its contents when the object goes. Only the last path part is created; the root
    // must already exist.
    QTemporaryDir m_Case{TestEnvironment::Root() + "/case-XXXXXX"};
};

TEST_F(ShareFiles, FileMatchesTheEncoderAndRoundTrips)
{
    ShareLink share;
    share.CreatedDateTime = 1690000000000;
    share.ShareUID = kLinkShare;
    share.BaseFolder = "/home/ann/";
    share.Files.append(new ShareLinkFile("Docs/x.txt", 12, QByteArray::fromHex("0102"), "x.txt"));
    // 70000000000 does not fit in 32 bits, so a size cut short on writing or loading would show
    // here.
    share.Files.append(new ShareLinkFile("y.png", 70000000000ull, QByteArray(""), "Folder/y.png"));
    share.Recipients = QStringList{"<b>Bob</b> (bob@example.org)"};
    ShareLinkManager manager(Folder(), ".sl.dat");
    manager.ShareLinks = {&share};
    manager.CommitChanges();
    // The share lives on the stack and belongs to the test, so the manager's list lets go of it
    // once it is written.
    manager.ShareLinks.clear();
    const QString path = Folder() + "/" + kLinkShare.toString() + ".sl.dat";
    // The same share described for the encoder, field by field. OnlineLink was never set, which is
    // null here and not an empty text; after loading it must be null again.
    const QJsonObject description{
        {"format", "sharelink"},
        {"created", 1690000000000.0},
        {"share", kLinkShare.toString()},
        {"online", QJsonValue::Null},
        {"base", "/home/ann/"},
        {"files", QJsonArray{QJsonObject{{"path", "Docs/x.txt"}, {"share_name", "x.txt"}, {"bookmark", "0102"}, {"size", 12}},
                             QJsonObject{{"path", "y.png"}, {"share_name", "Folder/y.png"}, {"bookmark", ""},
                                         {"size", 70000000000.0}}}},
        {"recipients", QJsonArray{"<b>Bob</b> (bob@example.org)"}}};
    const QByteArray golden = GoldenBytes(description);
    // ReadAll gives an empty array for a file it cannot open, so an empty expectation would match
    // a share that was never written.
    ASSERT_FALSE(golden.isEmpty());
    // Compared as hex text so that a mismatch prints readably.
    EXPECT_EQ(ReadAll(path).toHex().toStdString(), golden.toHex().toStdString());
    EXPECT_FALSE(share.Modified);

    std::unique_ptr<ShareLink> back(ShareLink::Load(path));
    ASSERT_NE(back, nullptr);
    EXPECT_TRUE(back->OnlineLink.isNull());
    EXPECT_EQ(back->ShareUID, kLinkShare);
    EXPECT_EQ(back->BaseFolder, "/home/ann/");
    ASSERT_EQ(back->Files.size(), 2);
    EXPECT_EQ(back->Files[0]->Bookmark, QByteArray::fromHex("0102"));
    EXPECT_EQ(back->Files[1]->Size, 70000000000ull);
    EXPECT_EQ(back->Recipients, share.Recipients);
    EXPECT_FALSE(back->Modified);
    // The file holds no name, type or icon, so a loaded share still has them to work out, yet
    // counts as unmodified.
    EXPECT_TRUE(back->NeedsAggregate);
}

TEST_F(ShareFiles, ManagerLoadsCommitsFindsAndDeletes)
{
    ShareLinkManager manager(Folder(), ".sl.dat");
    // Nothing has been saved yet, so there is no share to load.
    EXPECT_FALSE(manager.Load());
    QList<ShareLink*> made;
    // Created out of order, so that the sorted order after loading cannot come from the order of
    // this list.
    for (qint64 created : {30, 10, 20}) {
        auto* share = new ShareLink;
        share->CreatedDateTime = created;
        share->OnlineLink = "http://example.org/fl.php?ID=" + QString::number(created);
        made.append(share);
    }
    manager.ShareLinks = made;
    manager.CommitChanges();
    // A second commit writes nothing.
    const QString first = manager.ShareLinkFilePath(made[0]);
    // With the file removed, a needless write by the next commit would bring it back. Setting
    // Modified afterwards makes the commit write it again, as the steps below read it.
    QFile::remove(first);
    manager.CommitChanges();
    EXPECT_FALSE(QFile::exists(first));
    made[0]->Modified = true;
    manager.CommitChanges();
    // Another header is skipped and stays.
    QByteArray old = ReadAll(first);
    // An octal escape ends after three digits, so the literal is V, a zero byte and the digit 2.
    // The length is given because the zero byte would otherwise end the string after V.
    old.replace(QByteArray("V\0002", 3), QByteArray("V\0001", 3));
    // The name has the same form as those of the real shares, so only the changed header tells
    // this file apart. That is why three shares are expected from four files.
    ASSERT_TRUE(WriteAll(Folder() + "/{99999999-9999-9999-9999-999999999999}.sl.dat", old));

    ShareLinkManager reloaded(Folder(), ".sl.dat");
    ASSERT_TRUE(reloaded.Load());
    ASSERT_EQ(reloaded.ShareLinks.size(), 3);
    // Loading sorts by creation time: 30, 10, 20 becomes 10, 20, 30. The share found by the id of
    // made[1] is therefore the first one.
    EXPECT_EQ(reloaded.ShareLinks[0]->CreatedDateTime, 10);
    EXPECT_EQ(reloaded.ShareLinks[2]->CreatedDateTime, 30);
    EXPECT_EQ(reloaded.GetShareLinkByUID(made[1]->ShareUID)->CreatedDateTime, 10);
    EXPECT_EQ(reloaded.GetShareLinkByUID(QUuid::createUuid()), nullptr);
    EXPECT_TRUE(QFile::exists(Folder() + "/{99999999-9999-9999-9999-999999999999}.sl.dat"));

    // Deleting a share removes its file only: the folder of a share's
    // files is never touched.
    ShareLink* gone = reloaded.ShareLinks[0];
    // Taken before the delete, so that the checks afterwards need nothing from the share itself.
    const QString goneFile = reloaded.ShareLinkFilePath(gone);
    // A folder in the cache location named after the share's id, the one place where a delete by
    // id could reach a user's file.
    const QString staging = SV::NormalizePath(QStandardPaths::writableLocation(QStandardPaths::CacheLocation)) + "/" +
                            gone->ShareUID.toString();
    MakeFile(staging + "/user-file.txt", 3);
    QSignalSpy removed(&reloaded, &ShareLinkManager::ShareLinkRemoved);
    // Runs inside DeleteShareLink, the only moment at which the order of signal and file removal
    // can be seen.
    QObject::connect(&reloaded, &ShareLinkManager::ShareLinkRemoved, [&](ShareLink* share) {
        EXPECT_EQ(share, gone);
        EXPECT_TRUE(QFile::exists(goneFile));  // signalled before the file goes
    });
    reloaded.DeleteShareLink(gone);
    EXPECT_EQ(removed.count(), 1);
    EXPECT_FALSE(QFile::exists(goneFile));
    EXPECT_TRUE(QFile::exists(staging + "/user-file.txt"));
    EXPECT_EQ(reloaded.ShareLinks.size(), 2);
}

TEST_F(ShareFiles, SortedViewsBreakTiesByCreation)
{
    ShareLinkManager manager(Folder(), ".sl.dat");
    QList<ShareLink*> made;
    const char* names[] = {"/r/Report", "/r/report", "/r/alpha"};
    for (int i = 0; i < 3; ++i) {
        auto* share = new ShareLink;
        // Times fall as the list goes on: 100, 99, 98. A tie that merely kept the list order would
        // give the reverse of what is expected.
        share->CreatedDateTime = 100 - i;
        AddPath(*share, names[i]);
        made.append(share);
    }
    manager.ShareLinks = made;
    // By name, alpha comes first; Report and report differ only in case and count as equal, so the
    // older one, 99, precedes 100. By size all three tie at 10 and creation time alone decides.
    EXPECT_EQ(manager.GetSortedShareLinksByName(), (QList<ShareLink*>{made[2], made[1], made[0]}));
    EXPECT_EQ(manager.GetSortedShareLinksBySize(), (QList<ShareLink*>{made[2], made[1], made[0]}));
    // The views are lists of their own; the manager's list keeps its order.
    EXPECT_EQ(manager.ShareLinks, made);
    // The test made these shares and frees them; the manager's list still holds the pointers and
    // must not be used after this.
    qDeleteAll(made);
}

// A share of more files than any cap a reader might set loads whole, and its
// recipients after the files survive the next save.
TEST_F(ShareFiles, AShareOfManyFilesLoadsWhole)
{
    constexpr int kFiles = 100001;
    QJsonArray files;
    // Each file has its own path and size, so a lost or repeated record changes the bytes.
    for (int i = 0; i < kFiles; ++i)
        files.append(QJsonObject{{"path", QString("d/f%1").arg(i)}, {"share_name", ""}, {"bookmark", ""}, {"size", i}});
    const QStringList recipients{"<b>Bob</b> (bob@example.org)", "<b>Cy</b> (cy@example.org)"};
    // Serves both as the file to load and as the result expected from saving it again.
    const QByteArray golden = GoldenBytes(QJsonObject{{"format", "sharelink"},
                                                      {"created", 1690000000000.0},
                                                      {"share", kLinkShare.toString()},
                                                      {"online", ""},
                                                      {"base", "/home/ann/"},
                                                      {"files", files},
                                                      {"recipients", QJsonArray::fromStringList(recipients)}});
    ASSERT_FALSE(golden.isEmpty());
    // The manager has not saved anything here, so the folder has to be made before WriteAll can
    // put a file in it.
    QDir().mkpath(Folder());
    const QString path = Folder() + "/" + kLinkShare.toString() + ".sl.dat";
    ASSERT_TRUE(WriteAll(path, golden));

    ShareLinkManager manager(Folder(), ".sl.dat");
    ASSERT_TRUE(manager.Load());
    ASSERT_EQ(manager.ShareLinks.size(), 1);
    ShareLink* share = manager.ShareLinks[0];
    ASSERT_EQ(share->Files.size(), kFiles);
    EXPECT_EQ(share->Files.last()->RelativePath, QString("d/f%1").arg(kFiles - 1));
    EXPECT_EQ(share->Recipients, recipients);
    // A freshly loaded share is unmodified and the commit would skip it.
    share->Modified = true;
    manager.CommitChanges();
    // Compared as a plain condition, so that a failure does not print both files in full.
    EXPECT_TRUE(ReadAll(path) == golden);
    qDeleteAll(manager.ShareLinks);
}
