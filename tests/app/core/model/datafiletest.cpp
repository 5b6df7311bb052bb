// The data files read whole at start (the history, the address book, the
// notices) against what a disk or another version can leave in them: a
// header that is not the expected one (one bit flipped, a later version's)
// and bytes after the last record the count names.
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <algorithm>
#include <functional>
#include <gtest/gtest.h>
#include <memory>

#include "goldenencoder.h"
#include "historyentry.h"
#include "historyentrymanager.h"
#include "modelkit.h"
#include "notificationmanager.h"
#include "qtprinters.h"
#include "settingsmanager.h"
#include "testenvironment.h"
#include "usercontactmanager.h"

namespace {

const char* const kNames[] = {"Ann", "Bob", "Cleo"};

QJsonObject HistoryEntryDescribed(int i)
{
    return QJsonObject{{"created", double(kStartMs + i)},
                       {"transfer_created", 40 + i},
                       {"transfer", QUuid::createUuid().toString()},
                       {"type", i % 2},
                       {"name", kNames[i]},
                       {"size", 1000 * (i + 1)},
                       {"transferred", 1000 * (i + 1)},
                       {"share", QUuid::createUuid().toString()},
                       {"url", ""},
                       {"peer", QUuid::createUuid().toString()},
                       {"peer_name", "Ann"},
                       {"peer_address", "ann@example.org"},
                       {"file_count", 1},
                       {"file_path", QString("/dl/") + kNames[i]},
                       {"status", 0}};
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
    }
    void TearDown() override
    {
        if (history)
            qDeleteAll(history->HistoryEntries);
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
