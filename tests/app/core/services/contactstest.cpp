// The address book: "Contacts.dat" against the independent encoder, the
// contact string in both directions, collecting peers, pictures.
#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QPainter>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <functional>
#include <gtest/gtest.h>
#include <unistd.h>

#include "goldenencoder.h"
#include "othername.h"
#include "qtprinters.h"
#include "settingsmanager.h"
#include "testenvironment.h"
#include "usercontactmanager.h"

namespace {

const QUuid kOwn("{0aaaaaaa-0000-4000-8000-000000000001}");
const QUuid kLow("{10000000-0000-4000-8000-000000000001}");
const QUuid kMid("{7fffffff-ffff-4fff-bfff-ffffffffffff}");
const QUuid kHigh("{f0000000-0000-4000-8000-000000000001}");

QString PngHex(const QImage& image)
{
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return QString::fromLatin1(png.toHex());
}

class ContactsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        SettingsManager::PropBag()->Loaded = false;  // no statistics from these tests
        SettingsManager::SetMyGUID(kOwn);
        manager = UserContactManager::Container();
        // The book is the process's: each case starts with none in memory
        // and none on disk, whatever ran before it in this process.
        qDeleteAll(manager->Contacts);
        manager->Contacts.clear();
        QFile::remove(manager->FileName);
        QFile::remove(manager->FileName + ".damaged");
        QDir(QFileInfo(UserContact(kOwn, "", "", 0).PixmapFileName()).absolutePath()).removeRecursively();
    }

    QByteArray FileBytes() const
    {
        QFile file(manager->FileName);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    UserContactManager* manager = nullptr;
};

UserContact* Contact(const QUuid& uid, const QString& name, int popularity, int device, int second)
{
    auto* contact = new UserContact(uid, name, name.toLower() + "@example.org", device);
    contact->Popularity = quint32(popularity);
    contact->LastContactTime = QDateTime(QDate(2026, 12, 12), QTime(10, 20, second, 400));
    return contact;
}

QJsonObject Described(const QUuid& uid, const QString& name, int popularity, int device, int second)
{
    return QJsonObject{{"uid", uid.toString()},
                       {"name", name},
                       {"email", name.toLower() + "@example.org"},
                       {"time", QJsonArray{2026, 12, 12, 10, 20, second, 400}},
                       {"popularity", popularity},
                       {"device", device}};
}

}  // namespace

// Largest id first, each record as the stream format of version 12 has it.
TEST_F(ContactsTest, FileEqualsTheGoldenBytes)
{
    manager->AddContact(Contact(kLow, "Ann", 0, 2, 1));
    manager->AddContact(Contact(kHigh, QString::fromUtf8("Zoë"), 7, 1, 2));
    manager->AddContact(Contact(kMid, "Bob", -1, 3, 3));
    ASSERT_TRUE(manager->Store());

    const QByteArray golden = GoldenBytes(QJsonObject{
        {"format", "contacts"},
        {"contacts", QJsonArray{Described(kLow, "Ann", 0, 2, 1), Described(kHigh, QString::fromUtf8("Zoë"), -1 + 8, 1, 2),
                                Described(kMid, "Bob", -1, 3, 3)}}});
    ASSERT_FALSE(golden.isEmpty());
    EXPECT_EQ(FileBytes().toHex().toStdString(), golden.toHex().toStdString());

    // Read back: the same contacts.
    manager->Contacts.clear();
    ASSERT_TRUE(manager->Load());
    ASSERT_EQ(manager->Contacts.size(), 3);
    UserContact* zoe = manager->GetContact(kHigh);
    ASSERT_NE(zoe, nullptr);
    EXPECT_EQ(zoe->UserName, QString::fromUtf8("Zoë"));
    EXPECT_EQ(zoe->Popularity, 7u);
    EXPECT_EQ(zoe->DeviceType, 1);
    EXPECT_EQ(zoe->LastContactTime, QDateTime(QDate(2026, 12, 12), QTime(10, 20, 2, 400)));
    EXPECT_EQ(manager->GetContact(kMid)->Popularity, 0xffffffffu);
}

// More contacts than any cap a reader might set: all of them load, nothing
// is taken for damage, and the next store writes the same file.
TEST_F(ContactsTest, ALargeAddressBookLoadsWhole)
{
    constexpr int kContacts = 100001;
    // The encoder makes the contacts by a rule: contact i is
    // Described(<uid of i + 1>, "P<i>", i % 7, 2, i % 60), as the first
    // three show. Described here and parsed there, 100,001 of them took
    // most of the case's time.
    QJsonArray firstThree;
    for (int i = 0; i < 3; ++i)
        firstThree.append(Described(QUuid(QString("{%1-0000-4000-8000-000000000001}").arg(i + 1, 8, 16, QChar('0'))),
                                    QString("P%1").arg(i), i % 7, 2, i % 60));
    const QByteArray byRule = GoldenBytes(QJsonObject{{"format", "contacts"}, {"series", 3}});
    ASSERT_FALSE(byRule.isEmpty());
    ASSERT_EQ(byRule, GoldenBytes(QJsonObject{{"format", "contacts"}, {"contacts", firstThree}}));
    QDir().mkpath(QFileInfo(manager->FileName).absolutePath());
    ASSERT_TRUE(WriteGoldenFile(QJsonObject{{"format", "contacts"}, {"series", kContacts}}, manager->FileName));
    const QByteArray golden = FileBytes();
    ASSERT_FALSE(golden.isEmpty());
    QFile::remove(manager->FileName + ".damaged");

    manager->Contacts.clear();
    ASSERT_TRUE(manager->Load());
    EXPECT_EQ(manager->Contacts.size(), kContacts);
    const UserContact* last = manager->GetContact(QUuid("{000186a1-0000-4000-8000-000000000001}"));
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->UserName, "P100000");
    EXPECT_EQ(last->UserEmail, "p100000@example.org");
    EXPECT_EQ(last->Popularity, 100000u % 7);
    EXPECT_EQ(last->LastContactTime, QDateTime(QDate(2026, 12, 12), QTime(10, 20, 100000 % 60, 400)));
    EXPECT_FALSE(QFile::exists(manager->FileName + ".damaged"));
    ASSERT_TRUE(manager->Store());
    EXPECT_TRUE(FileBytes() == golden);
    qDeleteAll(manager->Contacts);
    manager->Contacts.clear();
}

// A name or address written into the file by hand, longer than the name
// fields take, is held to their limit on load (never inside a character):
// it travels in every transfer to the contact and would not fit its
// messages. The file itself is left as it is.
TEST_F(ContactsTest, StoredNamesAndAddressesAreHeldToTheFieldsLimit)
{
    const int most = SettingsManager::kMostNameCharacters;
    const QString clef = QString::fromUtf8("\xF0\x9D\x84\x9E");  // one character, two UTF-16 units
    struct Case {
        QString stored;
        QString loaded;
    };
    const QList<Case> cases = {
        {"", ""},
        {QString(most, 'a'), QString(most, 'a')},
        {QString(most + 1, 'b'), QString(most, 'b')},
        {QString(20003, 'c'), QString(most, 'c')},
        {QString(most - 1, 'd') + clef + "zz", QString(most - 1, 'd')},
        {QString(most - 2, 'e') + clef + "zz", QString(most - 2, 'e') + clef},
    };
    QJsonArray described;
    for (int i = 0; i < cases.size(); ++i) {
        const QUuid uid(QString("{%1-0000-4000-8000-000000000002}").arg(i + 1, 8, 16, QChar('0')));
        const Case& name = cases[i];
        const Case& address = cases[cases.size() - 1 - i];
        described.append(QJsonObject{{"uid", uid.toString()},
                                     {"name", name.stored},
                                     {"email", address.stored},
                                     {"time", QJsonArray{2026, 12, 12, 10, 20, i, 400}},
                                     {"popularity", i},
                                     {"device", 2}});
    }
    const QByteArray golden = GoldenBytes(QJsonObject{{"format", "contacts"}, {"contacts", described}});
    ASSERT_FALSE(golden.isEmpty());
    QDir().mkpath(QFileInfo(manager->FileName).absolutePath());
    QFile file(manager->FileName);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(golden);
    file.close();

    ASSERT_TRUE(manager->Load());
    ASSERT_EQ(manager->Contacts.size(), cases.size());
    for (int i = 0; i < cases.size(); ++i) {
        const UserContact* contact =
            manager->GetContact(QUuid(QString("{%1-0000-4000-8000-000000000002}").arg(i + 1, 8, 16, QChar('0'))));
        ASSERT_NE(contact, nullptr) << i;
        EXPECT_EQ(contact->UserName, cases[i].loaded) << i;
        EXPECT_EQ(contact->UserEmail, cases[cases.size() - 1 - i].loaded) << i;
        EXPECT_EQ(contact->Popularity, quint32(i)) << "the fields after the long ones are read as stored";
    }
    EXPECT_FALSE(QFile::exists(manager->FileName + ".damaged"));
    EXPECT_TRUE(FileBytes() == golden) << "loading leaves the file as it is";
}

// A damaged file keeps what was read before the damage and is copied aside
// (emptying the book, as a reader that gives up would, loses every contact
// at the next store); a count beyond the contacts reads those there; another
// header sets the file aside and the book starts empty.
TEST_F(ContactsTest, DamagedFiles)
{
    manager->AddContact(Contact(kLow, "Ann", 0, 2, 1));
    manager->AddContact(Contact(kHigh, "Zed", 0, 2, 2));
    ASSERT_TRUE(manager->Store());
    const QByteArray whole = FileBytes();

    QFile file(manager->FileName);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(whole.left(whole.size() - 10));
    file.close();
    manager->Contacts.clear();
    EXPECT_TRUE(manager->Load());
    EXPECT_EQ(manager->Contacts.keys(), QList<QUuid>{kHigh});
    EXPECT_TRUE(QFile::exists(manager->FileName + ".damaged"));

    QByteArray hugeCount = whole;
    const int countAt = 4 + 2 * 11;  // after the header text
    hugeCount.replace(countAt, 4, QByteArray::fromHex("ffffffff"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(hugeCount);
    file.close();
    QFile::remove(manager->FileName + ".damaged");
    EXPECT_TRUE(manager->Load());
    EXPECT_EQ(manager->Contacts.keys(), (QList<QUuid>{kLow, kHigh}));
    EXPECT_TRUE(QFile::exists(manager->FileName + ".damaged"));

    QByteArray otherHeader = whole;
    otherHeader[4 + 2 * 10 + 1] = '2';  // "Contacts V2"
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(otherHeader);
    file.close();
    QFile::remove(manager->FileName + ".damaged");
    EXPECT_FALSE(manager->Load());
    EXPECT_FALSE(QFile::exists(manager->FileName));
    QFile aside(manager->FileName + ".damaged");
    ASSERT_TRUE(aside.open(QIODevice::ReadOnly));
    EXPECT_EQ(aside.readAll(), otherHeader);
    EXPECT_FALSE(manager->Load());
}

TEST_F(ContactsTest, ContactStrings)
{
    const QString id = kHigh.toString();
    const struct {
        QString text;
        bool made;
        const char* name;
        const char* email;
        int device;
    } cases[] = {
        {"ID=" + id + "&Name=a=b&EMAIL=x@y&DeviceType=3", true, "a", "x@y", 3},
        {"id=" + id + "&name=&NAME=Bo&email=b@c&Colour=red", true, "Bo", "b@c", 0},
        {"ID=" + id + "&Name=A&Email=a@b&DeviceType=zz&Name=B", true, "B", "a@b", 0},
        {"Name=A&Email=a@b", false, "", "", 0},
        {"ID=nonsense&Name=A&Email=a@b", false, "", "", 0},
        {"ID=" + id + "&Name=&Email=a@b", false, "", "", 0},
        {"ID=" + id + "&Name=A", false, "", "", 0},
        {"ID=" + kOwn.toString() + "&Name=Me&Email=me@b", false, "", "", 0},
        {"", false, "", "", 0},
    };
    for (const auto& c : cases) {
        std::unique_ptr<UserContact> contact(UserContact::FromString(c.text));
        ASSERT_EQ(contact != nullptr, c.made) << c.text.toStdString();
        if (!contact)
            continue;
        EXPECT_EQ(contact->UID, kHigh);
        EXPECT_EQ(contact->UserName, c.name);
        EXPECT_EQ(contact->UserEmail, c.email);
        EXPECT_EQ(contact->DeviceType, c.device);
    }

    UserContact plain(kLow, "Ann", "ann@x", 2);
    EXPECT_EQ(plain.ToString(false), "ID=" + kLow.toString() + "&Name=Ann&Email=ann@x&DeviceType=2");
    EXPECT_EQ(plain.ToString(true), "ID=" + kLow.toString() + "&Name=Ann&Email=ann@x&DeviceType=2&Image=(null)");
}

// A picture in a card is fitted to 32 x 32 and written; "(null)" removes it;
// a card that fails its checks writes no picture at all.
TEST_F(ContactsTest, PicturesFromCards)
{
    QImage wide(100, 50, QImage::Format_ARGB32);
    wide.fill(Qt::red);
    QPainter(&wide).fillRect(25, 0, 50, 50, Qt::green);
    const QString card = "ID=" + kHigh.toString() + "&Name=Zed&Email=z@x&Image=" + PngHex(wide);

    UserContact* zed = manager->CollectContact(card);
    ASSERT_NE(zed, nullptr);
    const QString pictureFile = zed->PixmapFileName();
    ASSERT_TRUE(QFile::exists(pictureFile));
    UserContact probe(kHigh, "p", "p@x", 0);
    const QImage stored = probe.LoadUserPixmap().toImage();
    ASSERT_EQ(stored.size(), QSize(32, 32));
    EXPECT_EQ(QColor(stored.pixel(16, 16)), QColor(Qt::green));

    // A later card without an image item leaves the file alone.
    const QDateTime written = QFileInfo(pictureFile).lastModified();
    ASSERT_NE(manager->CollectContact("ID=" + kHigh.toString() + "&Name=Zed&Email=z@x&DeviceType=3"), nullptr);
    EXPECT_TRUE(QFile::exists(pictureFile));
    EXPECT_EQ(QFileInfo(pictureFile).lastModified(), written);
    EXPECT_EQ(zed->DeviceType, 3);

    ASSERT_NE(manager->CollectContact("ID=" + kHigh.toString() + "&Name=Zed&Email=z@x&Image=(null)"), nullptr);
    EXPECT_FALSE(QFile::exists(pictureFile));
    EXPECT_TRUE(zed->UserPixmap().isNull());

    // Own id and missing e-mail: nothing written under those ids.
    const QString own = "ID=" + kOwn.toString() + "&Name=Me&Email=m@x&Image=" + PngHex(wide);
    EXPECT_EQ(manager->CollectContact(own), nullptr);
    EXPECT_FALSE(QFile::exists(UserContact(kOwn, "", "", 0).PixmapFileName()));
    EXPECT_EQ(manager->CollectContact("ID=" + kLow.toString() + "&Name=L&Image=" + PngHex(wide)), nullptr);
    EXPECT_FALSE(QFile::exists(UserContact(kLow, "", "", 0).PixmapFileName()));
}

// A new contact is stored at once; a known one only changes in memory.
TEST_F(ContactsTest, CollectingStoresOnlyNewContacts)
{
    QSignalSpy added(manager, &UserContactManager::UserContactAdded);
    QSignalSpy changed(manager, &UserContactManager::UserContactChanged);
    UserContact* ann = manager->CollectContact(kLow, "Ann", "ann@x", 4);
    ASSERT_NE(ann, nullptr);
    EXPECT_EQ(added.count(), 1);
    ASSERT_TRUE(QFile::exists(manager->FileName));
    const QByteArray afterAdd = FileBytes();

    const QDateTime before = ann->LastContactTime;
    EXPECT_EQ(manager->CollectContact(kLow, "Ann B", "annb@x", 0), ann);
    EXPECT_EQ(ann->Popularity, 1u);
    EXPECT_EQ(ann->DeviceType, 4);
    EXPECT_EQ(ann->UserName, "Ann B");
    EXPECT_GE(ann->LastContactTime, before);
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(FileBytes(), afterAdd);

    EXPECT_EQ(manager->CollectContact(kOwn, "Me", "me@x", 1), nullptr);
    EXPECT_EQ(manager->CollectContact(kMid, "", "x@x", 1), nullptr);
    EXPECT_EQ(manager->Contacts.size(), 1);

    // The older "|" text.
    UserContact* old = manager->CollectContactOld(kMid.toString() + "|Old|old@x||extra");
    ASSERT_NE(old, nullptr);
    EXPECT_EQ(old->DeviceType, 0);
    EXPECT_EQ(manager->Contacts.size(), 2);
    EXPECT_EQ(manager->CollectContactOld("a|b|c"), nullptr);
}

TEST_F(ContactsTest, SortedLists)
{
    UserContact* a = Contact(kLow, "bob", 5, 2, 3);
    UserContact* b = Contact(kMid, "Bob", 5, 2, 1);
    UserContact* c = Contact(kHigh, "alice", 9, 2, 2);
    c->Online = true;
    for (UserContact* contact : {a, b, c})
        manager->AddContact(contact);
    EXPECT_EQ(manager->GetSortedUserContactsByUserName(), (QList<UserContact*>{c, b, a}));
    EXPECT_EQ(manager->GetSortedUserContactsByStatus(), (QList<UserContact*>{b, a, c}));
    EXPECT_EQ(manager->GetSortedUserContactsByPopularity(), (QList<UserContact*>{b, a, c}));
    EXPECT_EQ(manager->GetSortedUserContactsByLastContactTime(), (QList<UserContact*>{b, c, a}));

    QSignalSpy removed(manager, &UserContactManager::UserContactRemoved);
    manager->DeleteContact(a);
    manager->RemoveContact(kMid);
    manager->RemoveContact(QUuid::createUuid());
    EXPECT_EQ(removed.count(), 2);
    EXPECT_EQ(manager->Contacts.keys(), QList<QUuid>{kHigh});
    delete b;
}

// A contact's picture file that is a symbolic link to a picture elsewhere,
// or a second name of one (anyone may put one in a data folder open to
// everyone): not shown as the contact's; the other file keeps its bytes.
TEST_F(ContactsTest, APictureThatIsNotTheUsersOwnFileAloneIsNotShown)
{
    QImage image(8, 8, QImage::Format_ARGB32);
    image.fill(Qt::blue);
    UserContact* zed =
        manager->CollectContact("ID=" + kHigh.toString() + "&Name=Zed&Email=z@x&Image=" + PngHex(image));
    ASSERT_NE(zed, nullptr);
    const QString picture = zed->PixmapFileName();
    ASSERT_FALSE(zed->LoadUserPixmap().isNull());
    QTemporaryDir outside(TestEnvironment::Root() + "/outside-XXXXXX");
    ASSERT_TRUE(outside.isValid());
    const QString theirs = outside.path() + "/picture";
    ASSERT_TRUE(QFile::rename(picture, theirs));
    QFile file(theirs);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    for (const OtherName& c : kOtherNames) {
        SCOPED_TRACE(c.name);
        QFile::remove(picture);
        ASSERT_EQ(c.plant(QFile::encodeName(theirs), QFile::encodeName(picture)), 0);
        EXPECT_TRUE(zed->LoadUserPixmap().isNull());
        file.seek(0);
        EXPECT_EQ(file.readAll(), bytes);
    }
    QFile::remove(picture);
}
