// The data files read whole at start (the history, the address book, the
// notices) against what a disk or another version can leave in them: a
// header that is not the expected one (one bit flipped, a later version's)
// and bytes after the last record the count names.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QPixmap>
#include <QTemporaryDir>
#include <algorithm>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include "Converter/packagedata.h"
#include "datafile.h"
#include "fulldisk.h"
#include "goldenencoder.h"
#include "heldlinks.h"
#include "historyentry.h"
#include "historyentrymanager.h"
#include "inboxentry.h"
#include "inboxentrymanager.h"
#include "modelkit.h"
#include "notificationmanager.h"
#include "qtprinters.h"
#include "settingsmanager.h"
#include "sharelink.h"
#include "sharelinkmanager.h"
#include "testclock.h"
#include "testenvironment.h"
#include "transferslot.h"
#include "transferslotmanager.h"
#include "usercontact.h"
#include "usercontactmanager.h"

namespace {

const char* const kNames[] = {"Ann", "Bob", "Cleo"};

QJsonObject HistoryEntryDescribed(int i)
{
    return HistoryEntryDescription(i, kNames[i], kStartMs + i);
}

QJsonObject ContactDescribed(int i)
{
    return QJsonObject{{"uid", "{" + QString::number(i + 1) + "0000000-0000-4000-8000-000000000001}"},
                       {"name", kNames[i]},
                       {"email", QString(kNames[i]).toLower() + "@example.org"},
                       {"time", QJsonArray{2026, 12, 12, 10, 20, i, 400}},
                       {"popularity", i},
                       {"device", 2}};
}

QJsonObject NoticeDescribed(int i)
{
    return QJsonObject{{"id", 7 + i},      {"time", QJsonArray{2026, 12, 12, 10, 0, i, 0}},
                       {"lifetime", -1},   {"icon", 3},
                       {"text", kNames[i]}, {"uid", QUuid().toString()},
                       {"actions", ""}};
}

// One data file: its three records as the independent encoder writes them,
// and its owner's load (what it read, by name) and store.
struct DataFileKind {
    const char* name;
    QString path;
    QByteArray golden;
    std::function<bool(QStringList&)> load;
    std::function<bool()> store;
};

struct Damage {
    const char* name;
    std::function<QByteArray(QByteArray)> make;
    bool header;  // the header is not the expected one
};

class DataFiles : public ModelTest
{
protected:
    void SetUp() override
    {
        ModelTest::SetUp();
        SettingsManager::PropBag()->Loaded = false;  // no statistics from these tests
        QDir().mkpath(SettingsManager::DataLocation());
        // The data folders are the process's: no file, journal or copy set
        // aside of an earlier case, nor a link it planted (one to nothing is
        // listed as a system file).
        const QStringList names{"History.dat*", "Contacts.dat*", "Notify.dat*"};
        for (const QString& folder : {TestEnvironment::Root() + "/data", SettingsManager::DataLocation()})
            for (const QString& name : QDir(folder).entryList(names, QDir::Files | QDir::System | QDir::Hidden))
                QFile::remove(folder + "/" + name);
    }
    void TearDown() override
    {
        if (history)
            qDeleteAll(history->HistoryEntries);
        SettingsManager::PropBag()->Loaded = true;  // as loaded settings are, for the next case
        ModelTest::TearDown();
    }

    std::vector<DataFileKind> Kinds()
    {
        QJsonArray entries, contacts, notices;
        for (int i = 0; i < 3; ++i) {
            entries.append(HistoryEntryDescribed(i));
            contacts.append(ContactDescribed(i));
            notices.append(NoticeDescribed(i));
        }
        std::vector<DataFileKind> kinds;
        kinds.push_back({"History.dat", TestEnvironment::Root() + "/data/History.dat",
                         GoldenBytes(QJsonObject{{"format", "history"},
                                                 {"start", QJsonArray{2024, 2, 29, 23, 59, 58, 7}},
                                                 {"up", 1000},
                                                 {"down", 2000 + 3000},
                                                 {"entries", entries}}),
                         [this](QStringList& names) {
                             if (history)
                                 qDeleteAll(history->HistoryEntries);
                             history = std::make_unique<HistoryEntryManager>(TestEnvironment::Root() +
                                                                             "/data/History.dat");
                             const bool loaded = history->Load();
                             for (const HistoryEntry* entry : history->HistoryEntries)
                                 names << entry->TransferName;
                             return loaded;
                         },
                         [this] { return history->Store(); }});
        UserContactManager* book = UserContactManager::Container();
        kinds.push_back({"Contacts.dat", book->FileName,
                         GoldenBytes(QJsonObject{{"format", "contacts"}, {"contacts", contacts}}),
                         [book](QStringList& names) {
                             qDeleteAll(book->Contacts);
                             book->Contacts.clear();
                             const bool loaded = book->Load();
                             for (const UserContact* contact : book->Contacts)
                                 names << contact->UserName;
                             return loaded;
                         },
                         [book] { return book->Store(); }});
        kinds.push_back({"Notify.dat", SettingsManager::DataLocation() + "/Notify.dat",
                         GoldenBytes(QJsonObject{{"format", "notify"}, {"next_id", 10}, {"notices", notices}}),
                         [this](QStringList& names) {
                             notify = std::make_unique<NotificationManagerPropertyBag>();
                             const bool loaded = notify->Load();
                             for (const Notification* notice : notify->Notifications)
                                 names << notice->Text;
                             return loaded;
                         },
                         [this] { return notify->Save(); }});
        return kinds;
    }

    std::unique_ptr<HistoryEntryManager> history;
    std::unique_ptr<NotificationManagerPropertyBag> notify;
};

}  // namespace

// Nothing is deleted. A header that is not the expected one sets the file
// aside as "<name>.damaged" and its owner starts empty; bytes after the last
// record keep every whole record and copy the file aside, and the next store
// writes the whole records alone. An earlier, different copy moves on to
// "<name>.damaged.1"; the same file met again (a run that ended before its
// next store) makes no second copy.
TEST_F(DataFiles, ForeignHeaderOrTrailingBytesAreKeptAsideNeverDeleted)
{
    const Damage damages[] = {
        {"header bit flipped",
         [](QByteArray bytes) {
             bytes[8] = char(bytes[8] ^ 0x01);
             return bytes;
         },
         true},
        {"later version",
         [](QByteArray bytes) {
             // The last character of the header text ("V1" -> "V2").
             const int at = 4 + int(quint8(bytes[3])) - 1;
             bytes[at] = char(bytes[at] + 1);
             return bytes;
         },
         true},
        {"1 byte after the last record", [](QByteArray bytes) { return bytes + "Z"; }, false},
        {"100 bytes after the last record",
         [](QByteArray bytes) {
             for (int i = 0; i < 100; ++i)
                 bytes += char(i * 37 + 11);
             return bytes;
         },
         false},
    };
    const QStringList whole{"Ann", "Bob", "Cleo"};
    for (const DataFileKind& kind : Kinds()) {
        ASSERT_FALSE(kind.golden.isEmpty()) << kind.name;
        for (const Damage& damage : damages) {
            SCOPED_TRACE(std::string(kind.name) + ", " + damage.name);
            const QString aside = kind.path + ".damaged";
            for (const QString& old : {kind.path, aside, aside + ".1", aside + ".2"})
                QFile::remove(old);
            const QByteArray bytes = damage.make(kind.golden);
            ASSERT_NE(bytes, kind.golden);
            const QByteArray earlier = "an earlier damaged copy";
            ASSERT_TRUE(WriteAll(aside, earlier));
            ASSERT_TRUE(WriteAll(kind.path, bytes));

            for (int run = 0; run < 2; ++run) {
                SCOPED_TRACE(run == 0 ? "first load" : "same file loaded again");
                if (damage.header && run == 1)
                    ASSERT_TRUE(WriteAll(kind.path, bytes));
                QStringList names;
                const bool loaded = kind.load(names);
                std::sort(names.begin(), names.end());
                if (damage.header) {
                    EXPECT_FALSE(loaded);
                    EXPECT_EQ(names, QStringList());
                    EXPECT_FALSE(QFile::exists(kind.path));
                } else {
                    EXPECT_TRUE(loaded);
                    EXPECT_EQ(names, whole);
                    EXPECT_EQ(ReadAll(kind.path), bytes) << "left for the next store to replace";
                }
                EXPECT_EQ(ReadAll(aside).toHex().toStdString(), bytes.toHex().toStdString());
                EXPECT_EQ(ReadAll(aside + ".1"), earlier);
                EXPECT_FALSE(QFile::exists(aside + ".2"));
            }

            // The next store writes a sound file: the whole records alone, or
            // an empty one; the copies stay.
            ASSERT_TRUE(kind.store());
            if (!damage.header)
                EXPECT_EQ(ReadAll(kind.path).toHex().toStdString(), kind.golden.toHex().toStdString());
            QStringList again;
            EXPECT_TRUE(kind.load(again));
            EXPECT_EQ(again.size(), damage.header ? 0 : 3);
            EXPECT_EQ(ReadAll(aside), bytes);
            EXPECT_EQ(ReadAll(aside + ".1"), earlier);
        }
    }
}

// The folders of one file per item (transfers, shares, inbox entries): bytes
// after an item's record leave the item loaded and the file copied aside
// before its next save replaces it; a header that is not the expected one
// leaves the file where it is, untouched (a later version may read it), and
// the item out.
TEST_F(DataFiles, ItemFilesWithTrailingBytesLoadAndAreCopiedAside)
{
    const QString transfer = "{6f1c2a3b-4d5e-4f60-8172-a3b4c5d6e7f8}";
    const QString share = "{01020304-0506-4708-890a-0b0c0d0e0f10}";
    const QString peer = "{fedcba98-7654-4321-8fed-cba987654321}";
    struct ItemKind {
        const char* name;
        QString extension;
        QByteArray golden;
        std::function<QStringList(const QString&)> load;  // the loaded items' ids
    };
    const ItemKind kinds[] = {
        {"transfer", ".dt.dat",
         GoldenBytes(QJsonObject{{"format", "transferslot"},
                                 {"created", 1699999999123.0},
                                 {"type", 1},
                                 {"transfer", transfer},
                                 {"share", share},
                                 {"url", "http://example.org/fl.php?ID=abc"},
                                 {"peer", peer},
                                 {"peer_name", "Ann"},
                                 {"peer_address", "ann@example.org"},
                                 {"message", "Hi"},
                                 {"pending", false},
                                 {"reserved_flag", false},
                                 {"pause_reason", 0},
                                 {"folder", ""},
                                 {"files", QJsonArray{QJsonObject{{"uid", QUuid::createUuid().toString()},
                                                                  {"name", "a.txt"},
                                                                  {"size", 12}}}}}),
         [](const QString& folder) {
             TransferSlotManager manager(folder, ".dt.dat");
             manager.Load();
             QStringList ids;
             for (const TransferSlot* slot : manager.TransferSlots)
                 ids << slot->TransferUID.toString();
             qDeleteAll(manager.TransferSlots);
             return ids;
         }},
        {"share", ".sl.dat",
         GoldenBytes(QJsonObject{{"format", "sharelink"},
                                 {"created", 1690000000000.0},
                                 {"share", share},
                                 {"online", QJsonValue::Null},
                                 {"base", "/home/ann/"},
                                 {"files", QJsonArray{QJsonObject{{"path", "Docs/x.txt"},
                                                                  {"share_name", "x.txt"},
                                                                  {"bookmark", ""},
                                                                  {"size", 12}}}},
                                 {"recipients", QJsonArray{}}}),
         [](const QString& folder) {
             ShareLinkManager manager(folder, ".sl.dat");
             manager.Load();
             QStringList ids;
             for (const ShareLink* link : manager.ShareLinks)
                 ids << link->ShareUID.toString();
             qDeleteAll(manager.ShareLinks);
             return ids;
         }},
        {"inbox entry", ".ib.dat",
         GoldenBytes(QJsonObject{{"format", "inboxentry"},
                                 {"created", double(kStartMs)},
                                 {"transfer_created", 1600000000000.0},
                                 {"transfer", transfer},
                                 {"share", share},
                                 {"url", "http://example.org/fl.php?ID=1"},
                                 {"peer", peer},
                                 {"peer_name", "Ann"},
                                 {"peer_address", "ann@example.org"},
                                 {"message", ""},
                                 {"pending", false},
                                 {"reserved_flag", false},
                                 {"folder", TestEnvironment::Root() + "/Downloads/"},
                                 {"files", QJsonArray{QJsonObject{{"uid", QUuid::createUuid().toString()},
                                                                  {"name", "a.txt"},
                                                                  {"size", 4},
                                                                  {"moved", double(kStartMs)}}}}}),
         [](const QString& folder) {
             InboxEntryManager manager(folder, ".ib.dat");
             manager.Load();
             QStringList ids;
             for (const InboxEntry* entry : manager.InboxEntries)
                 ids << entry->TransferUID.toString();
             qDeleteAll(manager.InboxEntries);
             return ids;
         }},
    };
    for (const ItemKind& kind : kinds) {
        ASSERT_FALSE(kind.golden.isEmpty()) << kind.name;
        const QString id = kind.extension == ".sl.dat" ? share : transfer;
        struct Case {
            const char* name;
            QByteArray bytes;
            bool loads;
        } cases[] = {
            {"1 byte after the record", kind.golden + "Z", true},
            {"100 bytes after the record", kind.golden + QByteArray(100, '\x5a'), true},
            {"later version", QByteArray(kind.golden).replace(4 + int(quint8(kind.golden[3])) - 1, 1,
                                                              QByteArray(1, char(kind.golden[4 + quint8(kind.golden[3]) - 1] + 1))),
             false},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(kind.name) + ", " + c.name);
            // A folder of this case's own, also when the test runs again.
            const QTemporaryDir items(TestEnvironment::Root() + "/items-XXXXXX");
            ASSERT_TRUE(items.isValid());
            const QString folder = items.path();
            const QString path = folder + "/" + id + kind.extension;
            ASSERT_TRUE(WriteAll(path, c.bytes));
            EXPECT_EQ(kind.load(folder), c.loads ? QStringList{id} : QStringList());
            if (c.loads) {
                EXPECT_EQ(ReadAll(path + ".damaged").toHex().toStdString(), c.bytes.toHex().toStdString());
            } else {
                EXPECT_EQ(ReadAll(path), c.bytes);
                EXPECT_FALSE(QFile::exists(path + ".damaged"));
            }
            // Met again: the copy is not made twice, and the copy is not read as an item.
            EXPECT_EQ(kind.load(folder), c.loads ? QStringList{id} : QStringList());
            EXPECT_EQ(QDir(folder).entryList(QDir::Files).size(), c.loads ? 2 : 1);
        }
    }
}

// A link the command port took is kept in a file of its own, in the stream
// format byte for byte; only a whole one is taken up again: a file cut at
// any byte (no writer leaves one at the name) and one with another header
// (a later version's) stay where they are and name no link.
TEST_F(DataFiles, AHeldLinkIsStoredWholeAndOnlyAWholeOneIsTakenUp)
{
    QDir(HeldLinks::Folder()).removeRecursively();
    const QString link = "http://h/fl.php?ID=\xc3\xa4-\xf0\x9f\x98\x80";
    const QString id = HeldLinks::Hold(link);
    ASSERT_FALSE(id.isEmpty());
    const QString path = HeldLinks::FileOf(id);
    EXPECT_TRUE(path.endsWith("/LinksToReceive/" + id + ".lr.dat")) << path.toStdString();
    EXPECT_EQ(QUuid::fromString(id).toString(), id);
    const QByteArray golden =
        GoldenBytes(QJsonObject{{"format", "linktoreceive"}, {"held", double(TestClock::Now())}, {"link", link}});
    ASSERT_FALSE(golden.isEmpty());
    EXPECT_EQ(ReadAll(path).toHex().toStdString(), golden.toHex().toStdString());
    const QList<HeldLinks::Held> left = HeldLinks::Left();
    ASSERT_EQ(left.size(), 1);
    EXPECT_EQ(left[0].Id, id);
    EXPECT_EQ(left[0].Link, link);
    EXPECT_EQ(left[0].SinceMs, TestClock::Now());
    HeldLinks::Release(id);
    EXPECT_FALSE(QFile::exists(path));
    EXPECT_TRUE(HeldLinks::Left().isEmpty());

    for (int cut = 0; cut < golden.size(); ++cut) {
        ASSERT_TRUE(WriteAll(path, golden.left(cut)));
        ASSERT_TRUE(HeldLinks::Left().isEmpty()) << "cut at " << cut;
    }
    // The header's last character, "1", made "2".
    QByteArray later = golden;
    later[4 + quint8(golden[3]) - 1] = '2';
    ASSERT_TRUE(WriteAll(path, later));
    EXPECT_TRUE(HeldLinks::Left().isEmpty());
    EXPECT_EQ(ReadAll(path), later);
    QDir(HeldLinks::Folder()).removeRecursively();
}

// Files handed over to share are kept the same way, beside the links, in a
// record of their own: byte for byte as the stream format has it; a file cut
// at any byte, one whose count names more files than it holds and one of a
// later version name no files, and are left where they are.
TEST_F(DataFiles, HeldFilesAreStoredWholeAndOnlyWholeOnesAreTakenUp)
{
    QDir(HeldLinks::Folder()).removeRecursively();
    const QStringList files = {"/home/u/\xc3\xa4 b.txt", "", "/home/u/\xf0\x9f\x98\x80"};
    const QString id = HeldLinks::HoldFiles(files);
    ASSERT_FALSE(id.isEmpty());
    const QString path = HeldLinks::FilesFileOf(id);
    EXPECT_TRUE(path.endsWith("/LinksToReceive/" + id + ".fs.dat")) << path.toStdString();
    EXPECT_EQ(QFileInfo(path).permissions() & (QFile::ReadGroup | QFile::ReadOther), 0);
    const QByteArray golden = GoldenBytes(QJsonObject{
        {"format", "filestoshare"}, {"held", double(TestClock::Now())}, {"files", QJsonArray::fromStringList(files)}});
    ASSERT_FALSE(golden.isEmpty());
    EXPECT_EQ(ReadAll(path).toHex().toStdString(), golden.toHex().toStdString());
    EXPECT_TRUE(HeldLinks::Left().isEmpty()) << "files are no link";
    const QList<HeldLinks::HeldFiles> left = HeldLinks::FilesLeft();
    ASSERT_EQ(left.size(), 1);
    EXPECT_EQ(left[0].Id, id);
    EXPECT_EQ(left[0].Files, files);
    EXPECT_EQ(left[0].SinceMs, TestClock::Now());
    HeldLinks::Release(id);
    EXPECT_FALSE(QFile::exists(path));

    for (int cut = 0; cut < golden.size(); ++cut) {
        ASSERT_TRUE(WriteAll(path, golden.left(cut)));
        ASSERT_TRUE(HeldLinks::FilesLeft().isEmpty()) << "cut at " << cut;
    }
    // The count raised by one: a file is missing.
    QByteArray more = golden;
    const int count = 4 + quint8(golden[3]) + 8 + 3;
    more[count] = char(quint8(more[count]) + 1);
    ASSERT_TRUE(WriteAll(path, more));
    EXPECT_TRUE(HeldLinks::FilesLeft().isEmpty());
    QByteArray later = golden;
    later[4 + quint8(golden[3]) - 1] = '2';
    ASSERT_TRUE(WriteAll(path, later));
    EXPECT_TRUE(HeldLinks::FilesLeft().isEmpty());
    EXPECT_EQ(ReadAll(path), later);
    QDir(HeldLinks::Folder()).removeRecursively();
}

// Every data file saved on a full disk: the save says it failed, the file
// it would replace keeps every byte (Qt's own commit reports success there
// and leaves an empty file), and the next save once there is room writes
// the new one. Small files fail at the last write before the rename, larger
// ones part-way through.
TEST_F(DataFiles, AFullDiskLeavesEveryDataFileWhole)
{
    const QString data = SettingsManager::DataLocation();
    FullDisk disk(data, 4 * 1024 * 1024);
    if (!disk.Mounted())
        GTEST_SKIP() << "no right to mount a small filesystem here";
    // Each kind saves its own file with a text of `bytes` characters in it.
    struct Kind {
        const char* name;
        QString path;
        std::function<bool(const QString&)> save;
    };
    HistoryEntryManager history(data + "/History.dat");
    UserContactManager& contacts = *UserContactManager::Container();
    NotificationManagerPropertyBag notices;
    std::unique_ptr<TransferSlot> slot(NewSlot(SV::Download));
    ShareLink share;
    share.ShareUID = QUuid::createUuid();
    const QSet<QUuid> none;
    InboxEntry entry(slot.get(), &none);
    UserContact contact(QUuid::createUuid(), "Ann", "ann@example.org", 2);
    Converter::PackageData package;
    package.PackageUID = QUuid::createUuid();
    const std::vector<Kind> kinds{
        {"History.dat", history.FilePath,
         [&](const QString& text) {
             qDeleteAll(history.HistoryEntries);
             history.HistoryEntries.clear();
             slot->TransferName = text;
             history.HistoryEntries.append(new HistoryEntry(slot.get()));
             return history.Store();
         }},
        {"Contacts.dat", contacts.FileName,
         [&](const QString& text) {
             qDeleteAll(contacts.Contacts);
             contacts.Contacts.clear();
             auto* contact = new UserContact(QUuid::createUuid(), text, "ann@example.org", 2);
             contacts.Contacts.insert(contact->UID, contact);
             return contacts.Store();
         }},
        {"Notify.dat", notices.FileName(),
         [&](const QString& text) {
             qDeleteAll(notices.Notifications);
             notices.Notifications.clear();
             auto* notice = new Notification;
             notice->Text = text;
             notices.Notifications.append(notice);
             return notices.Save();
         }},
        {"transfer slot", data + "/Downloads/" + slot->TransferUID.toString() + ".dt.dat",
         [&](const QString& text) {
             slot->Message = text;
             return slot->Save(data + "/Downloads/" + slot->TransferUID.toString() + ".dt.dat");
         }},
        {"share", data + "/Shares/" + share.ShareUID.toString() + ".sl.dat",
         [&](const QString& text) {
             share.Recipients = QStringList{text};
             return share.Save(data + "/Shares/" + share.ShareUID.toString() + ".sl.dat");
         }},
        {"inbox entry", data + "/Inbox/" + entry.TransferUID.toString() + ".ib.dat",
         [&](const QString& text) {
             entry.Message = text;
             return entry.Save(data + "/Inbox/" + entry.TransferUID.toString() + ".ib.dat");
         }},
        {"contact picture", contact.PixmapFileName(),
         [&](const QString& text) {
             QPixmap picture(16, 16 + int(text.size() % 7));
             picture.fill(Qt::red);
             return contact.SaveUserPixmap(picture);
         }},
        {"converted package", data + "/Uploads/" + package.PackageUID.toString() + ".ut.dat",
         [&](const QString& text) {
             package.BaseFolder = text;
             return package.Save(data);
         }},
    };
    for (const Kind& kind : kinds) {
        for (const int size : {500, 40000}) {
            SCOPED_TRACE(std::string(kind.name) + ", " + std::to_string(size) + " characters");
            ASSERT_TRUE(kind.save(QString(size, 'a')));
            const QByteArray stored = ReadAll(kind.path);
            ASSERT_FALSE(stored.isEmpty());

            ASSERT_TRUE(disk.Fill());
            EXPECT_FALSE(kind.save(QString(size + 1, 'b')));
            const QByteArray after = ReadAll(kind.path);
            EXPECT_EQ(after.size(), stored.size());
            EXPECT_TRUE(after == stored);
            EXPECT_EQ(DataFile::LastFailure().path, kind.path);
            EXPECT_TRUE(DataFile::LastFailure().diskFull) << DataFile::LastFailure().reason.toStdString();
            // Nothing of the failed write is left behind.
            EXPECT_EQ(QDir(QFileInfo(kind.path).path()).entryList(QDir::Files | QDir::Hidden).filter(".tmp"),
                      QStringList());

            disk.Free();
            ASSERT_TRUE(kind.save(QString(size + 2, 'c')));
            EXPECT_NE(ReadAll(kind.path), stored);
        }
    }
    qDeleteAll(history.HistoryEntries);
    qDeleteAll(contacts.Contacts);
    contacts.Contacts.clear();
}

namespace {

int ModeOf(const QString& path)
{
    struct stat status {};
    return ::stat(QFile::encodeName(path).constData(), &status) == 0 ? int(status.st_mode & 07777) : -1;
}

}  // namespace

// A save keeps the mode the user gave the file (a private 0600 one does not
// become readable to everyone under the usual umask); a file made anew is
// the user's alone.
TEST_F(DataFiles, ASaveKeepsTheFilesModeAndANewFileIsTheUsersAlone)
{
    const mode_t was = ::umask(022);
    for (DataFileKind& kind : Kinds()) {
        for (const int mode : {0600, 0640, 0604}) {
            SCOPED_TRACE(std::string(kind.name) + " " + std::to_string(mode));
            ASSERT_TRUE(WriteAll(kind.path, kind.golden));
            ASSERT_EQ(::chmod(QFile::encodeName(kind.path).constData(), mode_t(mode)), 0);
            QStringList names;
            ASSERT_TRUE(kind.load(names));
            ASSERT_TRUE(kind.store());
            EXPECT_EQ(ModeOf(kind.path), mode);
        }
        SCOPED_TRACE(kind.name);
        ASSERT_TRUE(QFile::remove(kind.path));
        ASSERT_TRUE(kind.store());
        EXPECT_EQ(ModeOf(kind.path), 0600);
    }
    ::umask(was);
}

// A link at a data file's name, to a file readable by everyone: the store
// replaces the link with a file of its own, the user's alone; the mode of
// the file the link led to is not the data file's to keep, and that file
// keeps its bytes and its mode.
TEST_F(DataFiles, AStoreOverALinkTakesNotTheModeOfTheLinkedFile)
{
    const mode_t was = ::umask(022);
    QTemporaryDir outside(TestEnvironment::Root() + "/outside-XXXXXX");
    for (DataFileKind& kind : Kinds()) {
        SCOPED_TRACE(kind.name);
        ASSERT_TRUE(WriteAll(kind.path, kind.golden));
        QStringList names;
        ASSERT_TRUE(kind.load(names));
        const QString target = outside.path() + "/" + kind.name;
        ASSERT_TRUE(QFile::rename(kind.path, target));
        ASSERT_EQ(::chmod(QFile::encodeName(target).constData(), 0644), 0);
        ASSERT_TRUE(QFile::link(target, kind.path));
        ASSERT_TRUE(kind.store());
        EXPECT_FALSE(QFileInfo(kind.path).isSymLink());
        EXPECT_EQ(ModeOf(kind.path), 0600);
        EXPECT_EQ(ModeOf(target), 0644);
        EXPECT_EQ(ReadAll(target), kind.golden);
    }
    ::umask(was);
}

// The data folders made by the program are the user's alone, each level
// that did not exist; one made before keeps the mode the user gave it.
TEST_F(DataFiles, FoldersMadeAreTheUsersAloneAndOldOnesKeepTheirMode)
{
    const mode_t was = ::umask(022);
    QTemporaryDir root(TestEnvironment::Root() + "/folders-XXXXXX");
    ASSERT_EQ(::chmod(QFile::encodeName(root.path()).constData(), 0755), 0);
    EXPECT_TRUE(SettingsManager::ValidatePath(root.path() + "/made/inner"));
    EXPECT_EQ(ModeOf(root.path() + "/made"), 0700);
    EXPECT_EQ(ModeOf(root.path() + "/made/inner"), 0700);
    EXPECT_EQ(ModeOf(root.path()), 0755);
    ASSERT_EQ(::chmod(QFile::encodeName(root.path() + "/made").constData(), 0750), 0);
    EXPECT_TRUE(SettingsManager::ValidatePath(root.path() + "/made/inner"));
    EXPECT_TRUE(DataFile::MakePrivateFolder(root.path() + "/made/other"));
    EXPECT_EQ(ModeOf(root.path() + "/made"), 0750);
    EXPECT_EQ(ModeOf(root.path() + "/made/other"), 0700);
    // A file's folder made by its first save.
    ASSERT_TRUE(DataFile::Write(root.path() + "/new/one.dat", [](QDataStream& stream) { stream << qint32(1); }));
    EXPECT_EQ(ModeOf(root.path() + "/new"), 0700);
    // A file where a folder should be: no folder, no success.
    ASSERT_TRUE(WriteAll(root.path() + "/plain", "x"));
    EXPECT_FALSE(DataFile::MakePrivateFolder(root.path() + "/plain/below"));
    ::umask(was);
}

// A data file whose folder cannot be made (a read-only data folder, one the
// system refuses) is not written, and the cause told is the folder's, not
// the "no such file" of the open that would follow it.
TEST_F(DataFiles, AFolderThatCannotBeMadeIsTheCauseTold)
{
    // The system's own folder refuses a new folder to every user: the
    // reason it gives is the one to tell.
    const QString folder = "/sys/drovana-data-" + QString::number(::getpid());
    ASSERT_NE(::mkdir(QFile::encodeName(folder).constData(), 0700), 0);
    const QString refusal = QString::fromLocal8Bit(std::strerror(errno));
    ASSERT_NE(refusal, QString::fromLocal8Bit(std::strerror(ENOENT)));
    EXPECT_FALSE(DataFile::Write(folder + "/one.dat", [](QDataStream& stream) { stream << qint32(1); }));
    EXPECT_EQ(DataFile::LastFailure().path, folder + "/one.dat");
    EXPECT_EQ(DataFile::LastFailure().reason, refusal);
    EXPECT_FALSE(DataFile::LastFailure().diskFull);
}
