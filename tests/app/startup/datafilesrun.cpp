// The application binary (built with the recording fake of the library)
// started over damaged data files: a header that is not the expected one (a
// flipped bit, a later version's) and bytes after the last record. Nothing
// the user had is deleted: each file is kept aside as "<name>.damaged", and
// what the program stores on its way out is a sound file.
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QUuid>
#include <csignal>
#include <functional>
#include <gtest/gtest.h>

#include "goldenencoder.h"
#include "qtprinters.h"
#include "testenvironment.h"
#include "userhome.h"
#include "webstandin.h"

namespace {

constexpr int kRunMs = 60000;

QByteArray ReadFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool WriteFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// The three data files read whole at start, three records each, as the
// independent encoder writes them.
QByteArray HistoryFile()
{
    QJsonArray entries;
    const char* names[] = {"one.txt", "two.pdf", "three.jpg"};
    for (int i = 0; i < 3; ++i)
        entries.append(HistoryEntryDescription(i, names[i], 1700000000000 + i));
    return GoldenBytes(QJsonObject{{"format", "history"},
                                   {"start", QJsonArray{2024, 2, 29, 23, 59, 58, 7}},
                                   {"up", 2000},
                                   {"down", 4000},
                                   {"entries", entries}});
}

QByteArray ContactsFile()
{
    QJsonArray contacts;
    const char* names[] = {"Ann", "Bob", "Cleo"};
    for (int i = 0; i < 3; ++i)
        contacts.append(QJsonObject{{"uid", "{" + QString::number(i + 1) + "0000000-0000-4000-8000-00000000000a}"},
                                    {"name", names[i]},
                                    {"email", QString(names[i]).toLower() + "@example.org"},
                                    {"time", QJsonArray{2026, 12, 12, 10, 20, i, 400}},
                                    {"popularity", i},
                                    {"device", 2}});
    return GoldenBytes(QJsonObject{{"format", "contacts"}, {"contacts", contacts}});
}

QByteArray NotifyFile()
{
    QJsonArray notices;
    for (int i = 0; i < 3; ++i)
        notices.append(QJsonObject{{"id", 7 + i},
                                   {"time", QJsonArray{2026, 12, 12, 10, 0, i, 0}},
                                   {"lifetime", -1},
                                   {"icon", 3},
                                   {"text", QString("notice %1").arg(i)},
                                   {"uid", QUuid().toString()},
                                   {"actions", ""}});
    return GoldenBytes(QJsonObject{{"format", "notify"}, {"next_id", 10}, {"notices", notices}});
}

enum class Damage { HeaderBit, LaterVersion, OneByteAfter, HundredBytesAfter };

QByteArray Damaged(QByteArray bytes, Damage damage)
{
    switch (damage) {
    case Damage::HeaderBit:
        bytes[8] = char(bytes[8] ^ 0x01);
        break;
    case Damage::LaterVersion: {
        const int at = 4 + int(quint8(bytes[3])) - 1;  // "V1" -> "V2"
        bytes[at] = char(bytes[at] + 1);
        break;
    }
    case Damage::OneByteAfter:
        bytes += 'Z';
        break;
    case Damage::HundredBytesAfter:
        for (int i = 0; i < 100; ++i)
            bytes += char(i * 37 + 11);
        break;
    }
    return bytes;
}

bool HeaderDamage(Damage damage)
{
    return damage == Damage::HeaderBit || damage == Damage::LaterVersion;
}

class DataFilesRun : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(web.Started());
        web.Reply("/stats/newUser.php", 200, "4242");
    }

    WebStandin web;
    const quint16 port = FreeTcpPort();
    const QString key = "DrovanaTest-" + QUuid::createUuid().toString(QUuid::WithoutBraces);
};

}  // namespace

// Two starts, each over the three files damaged in different ways. A file
// whose header is not the expected one is moved aside and its owner starts
// empty (the way out stores a fresh file); one with bytes after its last
// record keeps every record, is copied aside, and is stored back without
// those bytes.
TEST_F(DataFilesRun, DamagedDataFilesAreKeptAsideNotDeleted)
{
    struct File {
        const char* name;
        QByteArray golden;
    };
    const File files[] = {{"History.dat", HistoryFile()}, {"Contacts.dat", ContactsFile()}, {"Notify.dat", NotifyFile()}};
    for (const File& file : files)
        ASSERT_FALSE(file.golden.isEmpty()) << file.name;
    const Damage runs[][3] = {{Damage::HeaderBit, Damage::HundredBytesAfter, Damage::LaterVersion},
                              {Damage::HundredBytesAfter, Damage::HeaderBit, Damage::OneByteAfter},
                              {Damage::OneByteAfter, Damage::LaterVersion, Damage::HeaderBit}};
    int number = 0;
    for (const auto& damages : runs) {
        SCOPED_TRACE(number);
        UserHome home(TestEnvironment::Root() + QString("/d%1").arg(number++),
                      DROVANA_BINARY_DIR "/tests/app/startup/drovana_fakeapp", port, key);
        home.Preset("Dana", 21);
        ASSERT_TRUE(QDir().mkpath(home.DataLocation()));
        QByteArray written[3];
        for (int i = 0; i < 3; ++i) {
            written[i] = Damaged(files[i].golden, damages[i]);
            ASSERT_TRUE(WriteFile(home.DataLocation() + "/" + files[i].name, written[i]));
        }
        auto run = home.Start({"/background"});
        QByteArray out;
        ASSERT_TRUE(WaitForOutput(*run, out, "<ProcessCommandLineArgs>", kRunMs)) << out.right(3000).toStdString();
        ::kill(pid_t(run->processId()), SIGTERM);
        EXPECT_EQ(Finish(*run, out, kRunMs), 0) << out.right(3000).toStdString();
        EXPECT_TRUE(out.contains("Exit Done.")) << out.right(3000).toStdString();
        EXPECT_TRUE(out.contains("Invalid file version")) << out.right(3000).toStdString();

        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE(files[i].name);
            const QString path = home.DataLocation() + "/" + files[i].name;
            EXPECT_EQ(ReadFile(path + ".damaged").toHex().toStdString(), written[i].toHex().toStdString());
            const QByteArray stored = ReadFile(path);
            if (HeaderDamage(damages[i])) {
                // A fresh file of the expected header.
                const int headerBytes = 4 + int(quint8(files[i].golden[3]));
                EXPECT_EQ(stored.left(headerBytes), files[i].golden.left(headerBytes));
                EXPECT_LT(stored.size(), files[i].golden.size());
            } else {
                EXPECT_EQ(stored.toHex().toStdString(), files[i].golden.toHex().toStdString());
            }
        }
    }
}
