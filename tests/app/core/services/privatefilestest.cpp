// The settings store written as the data files are (a link at its name
// followed only when it is the user's own, to a file no one else may
// change in folders no one else may change, else kept and never written
// through nor replaced; its mode kept, a new one the user's alone; nothing
// written for a save that changes nothing), and
// the start that makes private, once, what an older version left readable
// by everyone.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSettings>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtEndian>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <gtest/gtest.h>
#include <iostream>
#include <memory>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "datafile.h"
#include "debugcapture.h"
#include "fulldisk.h"
#include "heldlinks.h"
#include "historyentrymanager.h"
#include "inboxentrymanager.h"
#include "mailcompose.h"
#include "notificationmanager.h"
#include "privatemodes.h"
#include "settingsfile.h"
#include "settingsmanager.h"
#include "sharelink.h"
#include "sharelinkmanager.h"
#include "testenvironment.h"
#include "transferslot.h"
#include "transferslotmanager.h"
#include "usercontact.h"
#include "usercontactmanager.h"

namespace {

int ModeOf(const QString& path)
{
    struct stat status {};
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0 ? int(status.st_mode & 07777) : -1;
}

QByteArray ReadAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool WriteAll(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

QByteArray LinkText(const QString& path)
{
    char text[PATH_MAX];
    const ssize_t length = ::readlink(QFile::encodeName(path).constData(), text, sizeof text);
    return length > 0 ? QByteArray(text, int(length)) : QByteArray();
}

// The store as it was before the case: put back after it.
class StoreKept
{
public:
    StoreKept() : m_Bytes(ReadAll(SettingsFile::Path())), m_Existed(QFile::exists(SettingsFile::Path())) {}
    ~StoreKept()
    {
        QFile::remove(SettingsFile::Path());
        if (m_Existed)
            WriteAll(SettingsFile::Path(), m_Bytes);
        SettingsManager::CreateSettingsBagInstance();
    }

private:
    QByteArray m_Bytes;
    bool m_Existed;
};

// The warnings written while it lives (the debug capture keeps debug lines
// only).
class WarningCapture
{
public:
    WarningCapture() : m_Previous(qInstallMessageHandler(&WarningCapture::Handler)) { sLines.clear(); }
    ~WarningCapture() { qInstallMessageHandler(m_Previous); }
    QStringList LinesStartingWith(const QString& prefix) const
    {
        return sLines.filter(QRegularExpression("^" + QRegularExpression::escape(prefix)));
    }

private:
    static void Handler(QtMsgType type, const QMessageLogContext&, const QString& message)
    {
        if (type == QtWarningMsg)
            sLines << message;
    }
    static inline QStringList sLines;
    QtMessageHandler m_Previous;
};

}  // namespace

// Another name at the store's name (a symbolic link to a file in a folder
// others may write, or a hard link to a file elsewhere, readable by
// everyone) is never written through; the other file keeps its bytes and
// its mode. A hard link is the file itself: the save writes a store of its
// own there, with the settings and its mode. A symbolic link is the user's
// word for where the settings are: it stays as it is, and the save fails.
TEST(SettingsFileTest, ALinkAtTheStoresNameIsNeverWrittenThrough)
{
    StoreKept kept;
    const QString store = SettingsFile::Path();
    ASSERT_TRUE(QDir().mkpath(QFileInfo(store).path()));
    QTemporaryDir outside(TestEnvironment::Root() + "/outside-XXXXXX");
    ASSERT_EQ(::chmod(QFile::encodeName(outside.path()).constData(), 0777), 0);
    const struct {
        const char* name;
        std::function<int(const QByteArray&, const QByteArray&)> plant;
        bool replaced;
    } cases[] = {
        {"symbolic link", [](const QByteArray& target, const QByteArray& name) { return ::symlink(target, name); },
         false},
        {"hard link", [](const QByteArray& target, const QByteArray& name) { return ::link(target, name); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString target = outside.path() + "/theirs.conf";
        const QByteArray theirs = "[Hosts]\nMain=127.0.0.1:9\n";
        QFile::remove(target);
        ASSERT_TRUE(WriteAll(target, theirs));
        ASSERT_EQ(::chmod(QFile::encodeName(target).constData(), 0644), 0);
        QFile::remove(store);
        ASSERT_EQ(c.plant(QFile::encodeName(target), QFile::encodeName(store)), 0);

        SettingsManager::CreateSettingsBagInstance();
        SettingsManager::PropBag()->MaxUploads = 6;
        EXPECT_EQ(SettingsManager::Save(), c.replaced);
        EXPECT_EQ(ReadAll(target), theirs);
        EXPECT_EQ(ModeOf(target), 0644);
        struct stat status {};
        ASSERT_EQ(::lstat(QFile::encodeName(store).constData(), &status), 0);
        if (!c.replaced) {
            EXPECT_EQ(LinkText(store), QFile::encodeName(target));
            continue;
        }
        EXPECT_TRUE(S_ISREG(status.st_mode));
        EXPECT_EQ(status.st_nlink, 1u);
        EXPECT_EQ(status.st_mode & 07777, 0644u);
        QSettings settings;
        EXPECT_EQ(settings.value("Main/MaxUploads").toInt(), 6);
        // What the other file held is not the user's: not carried over.
        EXPECT_FALSE(settings.contains("Hosts/Main"));
    }
}

// The store's name holds what is not the user's own file alone: a symbolic
// link (to another user's file, or to one of the user's in a folder others
// may write), another user's file (put there in a folder others may write),
// the user's file with a second name, a FIFO. None of it is read as the
// user's settings: the start has the defaults, and the other file keeps its
// bytes, mode, owner. A symbolic link stays, and the save fails; in place
// of anything else the save writes a store of the user's own with nothing
// of the other file.
TEST(SettingsFileTest, AStoreThatIsNotTheUsersOwnAloneIsNeitherReadNorCarriedOver)
{
    StoreKept kept;
    const QString store = SettingsFile::Path();
    const QString folder = QFileInfo(store).absolutePath();
    ASSERT_TRUE(QDir().mkpath(folder));
    QTemporaryDir outside(TestEnvironment::Root() + "/outside-XXXXXX");
    ASSERT_TRUE(outside.isValid());
    const bool root = ::geteuid() == 0;
    const auto giveAway = [](const QByteArray& path) {
        return ::chown(path.constData(), TestEnvironment::OtherUserId(), TestEnvironment::OtherUserId()) == 0;
    };
    const struct {
        const char* name;
        bool needsRoot;
        // Puts the other file at `theirs` and what names it at the store.
        std::function<bool(const QByteArray& theirs, const QByteArray& store)> plant;
        bool linkKept = false;
    } cases[] = {
        {"symbolic link to another user's file", true,
         [&](const QByteArray& theirs, const QByteArray& at) {
             return giveAway(theirs) && ::symlink(theirs.constData(), at.constData()) == 0;
         },
         true},
        {"symbolic link to the user's file in a folder others may write", false,
         [](const QByteArray& theirs, const QByteArray& at) {
             return ::chmod(QFile::encodeName(QFileInfo(QFile::decodeName(theirs)).path()).constData(), 0777) == 0 &&
                    ::symlink(theirs.constData(), at.constData()) == 0;
         },
         true},
        {"another user's file at the name", true,
         [&](const QByteArray& theirs, const QByteArray& at) {
             return ::rename(theirs.constData(), at.constData()) == 0 && giveAway(at);
         }},
        {"the user's file with a second name", false,
         [](const QByteArray& theirs, const QByteArray& at) {
             return ::link(theirs.constData(), at.constData()) == 0;
         }},
        // Held every reader of the store until a writer came.
        {"a FIFO", false,
         [](const QByteArray&, const QByteArray& at) { return ::mkfifo(at.constData(), 0600) == 0; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && !root) {
            std::cout << "not root: no other user's file for \"" << c.name << "\"\n";
            continue;
        }
        const QString theirs = outside.path() + "/theirs.conf";
        const QByteArray bytes =
            "[Main]\nMaxUploads=9\n\n[WebMail]\nGmail=127.0.0.1:9\n\n[Version]\nPrivateModes=true\n";
        QFile::remove(theirs);
        QFile::remove(store);
        ASSERT_TRUE(WriteAll(theirs, bytes));
        ASSERT_EQ(::chmod(QFile::encodeName(theirs).constData(), 0644), 0);
        // The other file itself, wherever its name goes.
        const int other = ::open(QFile::encodeName(theirs).constData(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(other, 0);
        const auto closeOther = qScopeGuard([other] { ::close(other); });
        ASSERT_TRUE(c.plant(QFile::encodeName(theirs), QFile::encodeName(store)));
        struct stat before {};
        ASSERT_EQ(::fstat(other, &before), 0);

        SettingsManager::CreateSettingsBagInstance();
        ASSERT_TRUE(SettingsManager::Load());
        EXPECT_EQ(SettingsManager::PropBag()->MaxUploads, 4) << "the other file was read as the user's";
        EXPECT_EQ(MailCompose::WebMailHost(MailCompose::Gmail), "mail.google.com");
        const std::unique_ptr<QSettings> read = SettingsFile::Read();
        EXPECT_FALSE(read->contains("Version/PrivateModes"));

        SettingsManager::PropBag()->MaxDownloads = 6;
        EXPECT_EQ(SettingsManager::Save(), !c.linkKept);
        QByteArray held(bytes.size() + 16, '\0');
        EXPECT_EQ(QByteArray(held.constData(), int(::pread(other, held.data(), size_t(held.size()), 0))), bytes)
            << "the other file was written";
        struct stat after {};
        ASSERT_EQ(::fstat(other, &after), 0);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_uid, before.st_uid);
        if (c.linkKept) {
            EXPECT_EQ(LinkText(store), QFile::encodeName(theirs));
            continue;
        }
        struct stat status {};
        ASSERT_EQ(::lstat(QFile::encodeName(store).constData(), &status), 0);
        EXPECT_TRUE(DataFile::OwnSoleFile(status));
        const QByteArray saved = ReadAll(store);
        EXPECT_FALSE(saved.contains("WebMail")) << saved.toStdString();
        EXPECT_FALSE(saved.contains("MaxUploads=9")) << saved.toStdString();
        SettingsManager::CreateSettingsBagInstance();
        ASSERT_TRUE(SettingsManager::Load());
        EXPECT_EQ(SettingsManager::PropBag()->MaxDownloads, 6) << "the user's own store is not read";
    }
}

namespace {

// The store (put back after the case) with its folder made, and a folder
// of dotfiles for what a link at the store's name leads to.
struct DotfilesStore {
    StoreKept kept;
    const QString store = SettingsFile::Path();
    const QString folder = QFileInfo(store).absolutePath();
    QTemporaryDir dir{TestEnvironment::Root() + "/dotfiles-XXXXXX"};
    const QString dotfiles = dir.path();

    void Make() const
    {
        ASSERT_TRUE(QDir().mkpath(folder));
        ASSERT_TRUE(dir.isValid());
    }
    // The store's name made a symbolic link to `target`.
    void LinkTo(const QString& target) const
    {
        QFile::remove(store);
        ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(store).constData()), 0);
    }
};

struct Identity {
    ino_t inode = 0;
    struct timespec modified {};
};

Identity IdentityOf(const QString& path)
{
    struct stat status {};
    if (::stat(QFile::encodeName(path).constData(), &status) != 0)
        return Identity{};
    return Identity{status.st_ino, status.st_mtim};
}

bool operator==(const Identity& one, const Identity& other)
{
    return one.inode != 0 && one.inode == other.inode && one.modified.tv_sec == other.modified.tv_sec &&
           one.modified.tv_nsec == other.modified.tv_nsec;
}

const QDir::Filters kEverything = QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot;

// Groups and accounts a case makes for itself (root alone may), each
// removed after it, the last made first.
class Accounts
{
public:
    ~Accounts()
    {
        for (auto undo = m_Undo.crbegin(); undo != m_Undo.crend(); ++undo)
            Run(undo->first, {undo->second});
    }
    // A group that lists these members (names); its id, or -1 when it
    // could not be made.
    gid_t Group(const QString& stem, const QStringList& members)
    {
        const QString name = Name(stem);
        QStringList arguments{name};
        if (!members.isEmpty())
            arguments << "-U" << members.join(',');
        if (!Run("groupadd", arguments))
            return gid_t(-1);
        m_Undo.append({"groupdel", name});
        return GroupId(name);
    }
    // An account whose primary group is that one; its name, or empty when
    // it could not be made.
    QString User(const QString& stem, gid_t primary)
    {
        const QString name = Name(stem);
        if (!Run("useradd", {"-M", "-N", "-g", QString::number(primary), "-s", "/usr/sbin/nologin", name}))
            return QString();
        m_Undo.append({"userdel", name});
        return name;
    }

private:
    static gid_t GroupId(const QString& name)
    {
        const group* found = ::getgrnam(QFile::encodeName(name).constData());
        return found != nullptr ? found->gr_gid : gid_t(-1);
    }
    // One name for each test process: two may run at once.
    static QString Name(const QString& stem) { return "drv" + stem + QString::number(::getpid()); }
    static bool Run(const QString& tool, const QStringList& arguments)
    {
        const QString program = QStandardPaths::findExecutable(tool, {"/usr/sbin", "/sbin", "/usr/bin"});
        QProcess process;
        process.setProcessChannelMode(QProcess::ForwardedChannels);
        process.start(program.isEmpty() ? tool : program, arguments);
        return process.waitForFinished(60000) && process.exitStatus() == QProcess::NormalExit &&
               process.exitCode() == 0;
    }
    QList<std::pair<QString, QString>> m_Undo;
};

// Whether no account but the user's has the group as its primary one.
bool PrimaryOfTheUserAlone(gid_t group)
{
    ::setpwent();
    bool alone = true;
    while (const passwd* account = ::getpwent())
        alone = alone && (account->pw_gid != group || account->pw_uid == ::geteuid());
    ::endpwent();
    return alone;
}

// Gives the folder an access list that lets that user write in it too: its
// group's bits are then the list's mask, rwx, and its group stays.
bool OpenToUser(const QString& folder, uid_t user)
{
    // The system's form of an access list: a version, then each entry's
    // kind, rights and id, in little-endian order.
    constexpr quint32 kNoId = 0xffffffff;
    const struct {
        quint16 kind;
        quint16 rights;
        quint32 id;
    } entries[] = {{0x01, 7, kNoId}, {0x02, 7, quint32(user)}, {0x04, 5, kNoId}, {0x10, 7, kNoId}, {0x20, 5, kNoId}};
    QByteArray list;
    const auto append = [&list](auto value) {
        value = qToLittleEndian(value);
        list.append(reinterpret_cast<const char*>(&value), sizeof value);
    };
    append(quint32(2));
    for (const auto& entry : entries) {
        append(entry.kind);
        append(entry.rights);
        append(entry.id);
    }
    return ::setxattr(QFile::encodeName(folder).constData(), "system.posix_acl_access", list.constData(),
                      size_t(list.size()), 0) == 0;
}

}  // namespace

// The store's name is a symbolic link of the user's to a file of the
// user's, in folders no one else may write (the settings kept with the
// user's other files): it is read as the settings, and a save writes the
// file it leads to, whole beside it, with what it held and its mode; the
// link stays as it was, and a save that changes nothing writes nothing. So
// for a link written absolute or relative and a link to a link, and for a
// folder or a file its group may write when that group can hold no one but
// the user: the user's own (Debian gives each user one, and a umask of 002
// that makes every folder the user makes 0775 and every file 0664) or one
// that lists the user alone. A whole file a cut save left beside that file
// goes at the next start.
TEST(SettingsFileTest, TheUsersOwnLinkIsFollowedForReadingAndWriting)
{
    DotfilesStore linked;
    ASSERT_NO_FATAL_FAILURE(linked.Make());
    const QString& store = linked.store;
    const QString& folder = linked.folder;
    const QString& dotfiles = linked.dotfiles;
    const QString beside = dotfiles + "/drovana";
    ASSERT_TRUE(QDir().mkpath(beside));
    ASSERT_EQ(::chmod(QFile::encodeName(beside).constData(), 0755), 0);
    const QString target = beside + "/settings.conf";
    const QString current = dotfiles + "/current.conf";
    const QByteArray held = "[Main]\nMaxUploads=7\n\n[User]\nUserName=Ann\n\n[WebMail]\nGmail=mail.example.org\n";
    // Groups only root can make or give a folder.
    const bool root = ::geteuid() == 0;
    Accounts accounts;
    const passwd* user = ::getpwuid(::geteuid());
    ASSERT_NE(user, nullptr);
    const gid_t own = user->pw_gid;
    const QString userName = QFile::decodeName(user->pw_name);
    const gid_t listed = root ? accounts.Group("listed", {userName}) : gid_t(-1);
    if (root) {
        ASSERT_TRUE(PrimaryOfTheUserAlone(own)) << "the user's primary group is another account's too";
        ASSERT_NE(listed, gid_t(-1));
    }
    const struct {
        const char* name;
        std::function<QByteArray()> plant;  // the link's text
        bool needsRoot = false;
        // The file's folder's mode and group, and the file's (-1: the
        // user's effective group).
        mode_t mode = 0755;
        gid_t group = gid_t(-1);
        mode_t fileMode = 0640;
        gid_t fileGroup = gid_t(-1);
    } cases[] = {
        {"absolute", [&] { return QFile::encodeName(target); }},
        {"relative", [&] { return QFile::encodeName(QDir(folder).relativeFilePath(target)); }},
        {"to a link of the user's",
         [&] {
             return ::symlink("drovana/settings.conf", QFile::encodeName(current).constData()) == 0
                        ? QFile::encodeName(current)
                        : QByteArray();
         }},
        {"in a folder 0775 of the user's own group", [&] { return QFile::encodeName(target); }, true, 0775, own},
        {"in a folder 0775 of a group that lists the user alone", [&] { return QFile::encodeName(target); }, true,
         0775, listed},
        {"a file 0664 of the user's own group", [&] { return QFile::encodeName(target); }, true, 0755, gid_t(-1),
         0664, own},
        {"a file 0664 of a group that lists the user alone", [&] { return QFile::encodeName(target); }, true, 0755,
         gid_t(-1), 0664, listed},
    };
    bool skipped = false;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && !root) {
            std::cout << "not root: no group to give the folder for \"" << c.name << "\"\n";
            skipped = true;
            continue;
        }
        const QByteArray folderName = QFile::encodeName(beside);
        ASSERT_EQ(::chown(folderName.constData(), uid_t(-1), c.group == gid_t(-1) ? ::getegid() : c.group), 0);
        ASSERT_EQ(::chmod(folderName.constData(), c.mode), 0);
        QFile::remove(store);
        QFile::remove(target);
        QFile::remove(current);
        ASSERT_TRUE(WriteAll(target, held));
        const QByteArray targetName = QFile::encodeName(target);
        ASSERT_EQ(::chown(targetName.constData(), uid_t(-1), c.fileGroup == gid_t(-1) ? ::getegid() : c.fileGroup),
                  0);
        ASSERT_EQ(::chmod(targetName.constData(), c.fileMode), 0);
        const QByteArray text = c.plant();
        ASSERT_FALSE(text.isEmpty());
        ASSERT_EQ(::symlink(text.constData(), QFile::encodeName(store).constData()), 0);

        SettingsManager::CreateSettingsBagInstance();
        SettingsManager::PropertyBag* bag = SettingsManager::PropBag();
        EXPECT_EQ(bag->MaxUploads, 7);
        EXPECT_EQ(SettingsManager::MyName(), "Ann");
        EXPECT_EQ(MailCompose::WebMailHost(MailCompose::Gmail), "mail.example.org");
        bag->MaxDownloads = 6;
        ASSERT_TRUE(SettingsManager::Save());
        EXPECT_EQ(LinkText(store), text);
        const QByteArray saved = ReadAll(target);
        EXPECT_TRUE(saved.contains("MaxDownloads=6")) << saved.toStdString();
        EXPECT_TRUE(saved.contains("Gmail=mail.example.org")) << saved.toStdString();
        EXPECT_EQ(ModeOf(target), int(c.fileMode));
        EXPECT_EQ(QDir(beside).entryList(kEverything), QStringList{"settings.conf"});
        const Identity written = IdentityOf(target);
        ASSERT_TRUE(SettingsManager::Save());
        EXPECT_TRUE(IdentityOf(target) == written) << "a save that changed nothing wrote the file";

        SettingsManager::CreateSettingsBagInstance();
        EXPECT_EQ(SettingsManager::PropBag()->MaxDownloads, 6);
        EXPECT_EQ(SettingsFile::Read()->value("Main/MaxDownloads").toInt(), 6);
    }
    const QString cut = target + ".tmp-0123abcd";
    const QString young = target + ".tmp-4567ef01";
    ASSERT_TRUE(WriteAll(cut, "[Main]\n"));
    ASSERT_TRUE(WriteAll(young, "[Main]\n"));
    const struct timeval hourAgo[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
    ASSERT_EQ(::lutimes(QFile::encodeName(cut).constData(), hourAgo), 0);
    EXPECT_GE(SettingsFile::RemoveLeftovers(), 1);
    EXPECT_FALSE(QFileInfo::exists(cut));
    EXPECT_TRUE(QFileInfo::exists(young));
    EXPECT_EQ(LinkText(store), QFile::encodeName(target));
    if (skipped)
        GTEST_SKIP() << "not root: no group made or given for a folder its group may write";
}

// A link at the store's name that another user could have planted or
// turned, or whose file another could change, is not followed: a link of
// another user, one whose way passes a folder of another user or one others
// may write (not sticky; its group's members are others unless the group
// can hold no one but the user, nor is it opened to another by an access
// list), one that leads through another user's link, one to a file others
// may write by the same rule. Not read, and left as it is: a save fails,
// telling the cause, and writes nothing through it or in its place; the
// file behind it keeps its bytes and mode.
TEST(SettingsFileTest, ALinkOthersCouldHavePlantedIsNotFollowed)
{
    DotfilesStore linked;
    ASSERT_NO_FATAL_FAILURE(linked.Make());
    const QString& store = linked.store;
    const QString& dotfiles = linked.dotfiles;
    const bool root = ::geteuid() == 0;
    const uid_t other = TestEnvironment::OtherUserId();
    const auto giveAway = [other](const QString& path) {
        return ::lchown(QFile::encodeName(path).constData(), other, other) == 0;
    };
    const QString link = dotfiles + "/link.conf";
    // Groups only root can make or give a folder: one that lists the user
    // alone but is another user's primary group, one that lists another
    // user beside the user, one with no one in it.
    Accounts accounts;
    const passwd* user = ::getpwuid(::geteuid());
    ASSERT_NE(user, nullptr);
    const gid_t own = user->pw_gid;
    const QString userName = QFile::decodeName(user->pw_name);
    const gid_t anothers = root ? accounts.Group("anothers", {userName}) : gid_t(-1);
    const QString another = root && anothers != gid_t(-1) ? accounts.User("another", anothers) : QString();
    const gid_t shared = root ? accounts.Group("shared", {userName, another}) : gid_t(-1);
    const gid_t empty = root ? accounts.Group("empty", {}) : gid_t(-1);
    // A group id no group has (what a folder keeps when its group is removed).
    gid_t none = 61000 + gid_t(::getpid() % 3500);
    while (::getgrgid(none) != nullptr)
        ++none;
    if (root) {
        ASSERT_NE(anothers, gid_t(-1));
        ASSERT_FALSE(another.isEmpty());
        ASSERT_NE(shared, gid_t(-1));
        ASSERT_NE(empty, gid_t(-1));
    }
    const auto groupMayWrite = [](const QString& file, gid_t group) {
        const QByteArray folder = QFile::encodeName(QFileInfo(file).path());
        return ::chown(folder.constData(), uid_t(-1), group) == 0 && ::chmod(folder.constData(), 0775) == 0;
    };
    const auto fileGroupMayWrite = [](const QString& file, gid_t group) {
        const QByteArray name = QFile::encodeName(file);
        return ::chown(name.constData(), uid_t(-1), group) == 0 && ::chmod(name.constData(), 0664) == 0;
    };
    // Whether the test folder's volume keeps access lists.
    const bool lists = [&] {
        const QString probe = dotfiles + "/lists";
        return QDir().mkpath(probe) && (OpenToUser(probe, other) || (errno != EOPNOTSUPP && errno != ENOTSUP)) &&
               QDir().rmdir(probe);
    }();
    const struct {
        const char* name;
        bool needsRoot;
        const char* cause;
        QString folder;  // the file's, made 0755 unless `plant` says otherwise
        // Sets the way up; returns what the store's link names.
        std::function<QString(const QString& file)> plant;
        bool needsLists = false;
    } cases[] = {
        {"a folder others may write", false, "a folder others may write", dotfiles + "/open",
         [&](const QString& file) {
             return ::chmod(QFile::encodeName(QFileInfo(file).path()).constData(), 0777) == 0 ? file : QString();
         }},
        {"a folder of another user", true, "a folder of another user", dotfiles + "/theirs",
         [&](const QString& file) { return giveAway(QFileInfo(file).path()) ? file : QString(); }},
        {"a link of another user", true, "a link of another user", dotfiles + "/mine",
         [&](const QString& file) { return file; }},
        {"through another user's link", true, "a link of another user", dotfiles + "/through",
         [&](const QString& file) {
             return ::symlink(QFile::encodeName(file).constData(), QFile::encodeName(link).constData()) == 0 &&
                            giveAway(link)
                        ? link
                        : QString();
         }},
        {"a 0775 folder of a group that lists another user too", true, "a folder others may write",
         dotfiles + "/shared",
         [&](const QString& file) { return groupMayWrite(file, shared) ? file : QString(); }},
        {"a 0775 folder of a group that lists the user alone and is another user's primary group", true,
         "a folder others may write", dotfiles + "/anothers",
         [&](const QString& file) { return groupMayWrite(file, anothers) ? file : QString(); }},
        {"a 0775 folder of a group with no one in it", true, "a folder others may write", dotfiles + "/empty",
         [&](const QString& file) { return groupMayWrite(file, empty) ? file : QString(); }},
        {"a 0775 folder of a group that does not exist", true, "a folder others may write", dotfiles + "/none",
         [&](const QString& file) { return groupMayWrite(file, none) ? file : QString(); }},
        {"a 0775 folder of the user's own group that an access list opens to another user", true,
         "a folder others may write", dotfiles + "/listed",
         [&](const QString& file) {
             return groupMayWrite(file, own) && OpenToUser(QFileInfo(file).path(), other) ? file : QString();
         },
         true},
        {"a file 0666", false, "a file others may write", dotfiles + "/file-open",
         [&](const QString& file) {
             return ::chmod(QFile::encodeName(file).constData(), 0666) == 0 ? file : QString();
         }},
        {"a file 0664 of a group that lists another user too", true, "a file others may write",
         dotfiles + "/file-shared",
         [&](const QString& file) { return fileGroupMayWrite(file, shared) ? file : QString(); }},
        {"a file 0664 of a group that lists the user alone and is another user's primary group", true,
         "a file others may write", dotfiles + "/file-anothers",
         [&](const QString& file) { return fileGroupMayWrite(file, anothers) ? file : QString(); }},
        {"a file of the user's own group that an access list opens to another user", true,
         "a file others may write", dotfiles + "/file-listed",
         [&](const QString& file) {
             return ::chmod(QFile::encodeName(file).constData(), 0600) == 0 && OpenToUser(file, other) ? file
                                                                                                       : QString();
         },
         true},
    };
    bool notRoot = false;
    bool noLists = false;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && !root) {
            std::cout << "not root: no other user for \"" << c.name << "\"\n";
            notRoot = true;
            continue;
        }
        if (c.needsLists && !lists) {
            std::cout << "no access lists on the test folder's volume for \"" << c.name << "\"\n";
            noLists = true;
            continue;
        }
        QFile::remove(store);
        QFile::remove(link);
        ASSERT_TRUE(QDir().mkpath(c.folder));
        ASSERT_EQ(::chmod(QFile::encodeName(c.folder).constData(), 0755), 0);
        const QString file = c.folder + "/settings.conf";
        const QByteArray bytes = "[Main]\nMaxUploads=9\n\n[WebMail]\nGmail=127.0.0.1:9\n";
        ASSERT_TRUE(WriteAll(file, bytes));
        ASSERT_EQ(::chmod(QFile::encodeName(file).constData(), 0644), 0);
        const QString named = c.plant(file);
        ASSERT_FALSE(named.isEmpty());
        ASSERT_EQ(::symlink(QFile::encodeName(named).constData(), QFile::encodeName(store).constData()), 0);
        if (QString(c.name) == "a link of another user")
            ASSERT_TRUE(giveAway(store));

        const QByteArray storeText = LinkText(store);
        const int fileMode = ModeOf(file);
        QString why;
        EXPECT_EQ(SettingsFile::LookAtLink(&why), SettingsFile::LinkState::Refused);
        EXPECT_TRUE(why.contains(c.cause)) << why.toStdString();

        SettingsManager::CreateSettingsBagInstance();
        EXPECT_EQ(SettingsManager::PropBag()->MaxUploads, 4) << "read through the link";
        EXPECT_EQ(MailCompose::WebMailHost(MailCompose::Gmail), "mail.google.com");
        SettingsManager::PropBag()->MaxDownloads = 6;
        WarningCapture log;
        EXPECT_FALSE(SettingsManager::Save()) << "written while the link stands";
        const QStringList told = log.LinesStartingWith("<SettingsFile::Write>");
        EXPECT_EQ(told.size(), 1) << told.join("\n").toStdString();
        EXPECT_TRUE(told.join("\n").contains(c.cause)) << told.join("\n").toStdString();
        EXPECT_EQ(DataFile::LastFailure().path, store);
        EXPECT_TRUE(DataFile::LastFailure().reason.contains(c.cause)) << DataFile::LastFailure().reason.toStdString();
        EXPECT_EQ(ReadAll(file), bytes) << "written through the link";
        EXPECT_EQ(ModeOf(file), fileMode);
        EXPECT_EQ(LinkText(store), storeText) << "replaced";
        EXPECT_EQ(QDir(QFileInfo(file).path()).entryList(kEverything), QStringList{"settings.conf"});
    }
    QFile::remove(link);
    if (notRoot)
        GTEST_SKIP() << "not root: no other user, nor a group made or given";
    if (noLists)
        GTEST_SKIP() << "this machine: the test folder's volume keeps no access lists";
}

// The user's link leads where nothing is now: its folder gone, or its
// folder there without the file (the empty mount point of a volume not
// mounted looks so). The start has the defaults, a save fails and says why,
// and the link stays; nothing is made through it. Once the file is back, the
// next save writes it, keeping its mode.
TEST(SettingsFileTest, AUsersLinkThatLeadsNowhereNowIsKeptAndASaveFailsUntilItLeadsSomewhere)
{
    DotfilesStore linked;
    ASSERT_NO_FATAL_FAILURE(linked.Make());
    const QString& store = linked.store;
    const QString& dotfiles = linked.dotfiles;
    const struct {
        const char* name;
        bool folderThere;
    } cases[] = {
        {"its folder gone", false},
        {"its folder there, the file not", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString away = dotfiles + "/away-" + QString::number(int(c.folderThere));
        const QString target = away + "/settings.conf";
        if (c.folderThere)
            ASSERT_TRUE(QDir().mkpath(away));
        ASSERT_NO_FATAL_FAILURE(linked.LinkTo(target));
        QString why;
        EXPECT_EQ(SettingsFile::LookAtLink(&why), SettingsFile::LinkState::Away);
        EXPECT_TRUE(why.contains(away)) << why.toStdString();

        SettingsManager::CreateSettingsBagInstance();
        EXPECT_EQ(SettingsManager::PropBag()->MaxUploads, 4);
        SettingsManager::PropBag()->MaxDownloads = 6;
        WarningCapture log;
        EXPECT_FALSE(SettingsManager::Save());
        const DataFile::WriteFailure failure = DataFile::LastFailure();
        EXPECT_EQ(failure.path, store);
        EXPECT_TRUE(failure.reason.contains(away)) << failure.reason.toStdString();
        EXPECT_FALSE(failure.diskFull);
        EXPECT_EQ(log.LinesStartingWith("<SettingsFile::Write>").size(), 1);
        EXPECT_EQ(LinkText(store), QFile::encodeName(target));
        EXPECT_FALSE(QFileInfo::exists(target)) << "made through the link";
        EXPECT_EQ(QFileInfo::exists(away), c.folderThere);

        ASSERT_TRUE(QDir().mkpath(away));
        ASSERT_TRUE(WriteAll(target, "[Main]\nMaxUploads=3\n"));
        ASSERT_EQ(::chmod(QFile::encodeName(target).constData(), 0640), 0);
        EXPECT_EQ(SettingsFile::LookAtLink(), SettingsFile::LinkState::Usable);
        EXPECT_TRUE(SettingsManager::Save());
        EXPECT_EQ(LinkText(store), QFile::encodeName(target));
        EXPECT_TRUE(ReadAll(target).contains("MaxDownloads=6"));
        EXPECT_EQ(ModeOf(target), 0640);
    }
}

// A full disk under the file the user's link leads to: the save fails and
// says the disk is full, the file and the link stay as they were; with room
// again the next save writes it.
TEST(SettingsFileTest, AFullDiskUnderTheUsersLinkedFileIsToldAndCured)
{
    DotfilesStore linked;
    ASSERT_NO_FATAL_FAILURE(linked.Make());
    const QString& store = linked.store;
    const QString& dotfiles = linked.dotfiles;
    const QString volume = dotfiles + "/volume";
    ASSERT_TRUE(QDir().mkpath(volume));
    FullDisk disk(volume, 64 * 1024);
    if (!disk.Mounted())
        GTEST_SKIP() << "no right to mount a small filesystem";
    const QString target = volume + "/settings.conf";
    const QByteArray before = "[Main]\nMaxUploads=3\n";
    ASSERT_TRUE(WriteAll(target, before));
    ASSERT_NO_FATAL_FAILURE(linked.LinkTo(target));
    SettingsManager::CreateSettingsBagInstance();
    ASSERT_EQ(SettingsManager::PropBag()->MaxUploads, 3);
    SettingsManager::PropBag()->MaxDownloads = 6;
    ASSERT_TRUE(disk.Fill());
    EXPECT_FALSE(SettingsManager::Save());
    EXPECT_TRUE(DataFile::LastFailure().diskFull);
    EXPECT_EQ(ReadAll(target), before);
    EXPECT_EQ(LinkText(store), QFile::encodeName(target));

    disk.Free();
    EXPECT_TRUE(SettingsManager::Save());
    EXPECT_TRUE(ReadAll(target).contains("MaxDownloads=6"));
    EXPECT_TRUE(ReadAll(target).contains("MaxUploads=3"));
    EXPECT_EQ(LinkText(store), QFile::encodeName(target));
}

// A save writes the store only where what it holds differs from the
// settings: one that changes nothing leaves it as it is (the same file, not
// written again), whatever the settings hold (text that Qt's format quotes
// or escapes, bytes, a rectangle, a date and a time). A changed setting, a
// store removed, a value held in another form or a key gone is written, and
// the save after it again leaves the store as it is; a key of the user's
// that no setting has stays.
TEST(SettingsFileTest, ASaveThatChangesNothingLeavesTheStoreAsItIs)
{
    StoreKept kept;
    const QString store = SettingsFile::Path();
    QFile::remove(store);
    SettingsManager::CreateSettingsBagInstance();
    SettingsManager::PropertyBag* bag = SettingsManager::PropBag();
    bag->MyContact.UserName = "@Ann, \"B\"; =x";
    bag->DownloadFolder = "/home/ann/In box, [2]";
    bag->DownloadFolderSSB = QByteArray("mark\0\xff", 6);
    bag->LastWindowGeometry = QRect(10, 20, 300, 400);
    bag->InstalledDate = QDate(2026, 12, 18);
    bag->UpdateCheckTime = QDateTime::currentDateTime();
    bag->UserSID = 18446744073709551615ULL;
    ASSERT_TRUE(SettingsManager::Save());
    const auto edit = [&store](const QByteArray& from, const QByteArray& to) {
        QByteArray bytes = ReadAll(store);
        const bool found = bytes.contains(from);
        bytes.replace(from, to);
        QFile::remove(store);
        return found && WriteAll(store, bytes);
    };
    const struct {
        const char* name;
        std::function<bool()> before;
        bool written;
    } cases[] = {
        {"nothing changed", [] { return true; }, false},
        {"a setting changed", [bag] { return ++bag->InboundSharesCount > 0; }, true},
        {"the store removed", [&store] { return QFile::remove(store); }, true},
        {"a value in another form", [&] { return edit("MaxUploads=4\n", "MaxUploads=04\n"); }, true},
        {"a key gone", [&] { return edit("BandWidth=1\n", ""); }, true},
        {"a key of the user's beside them", [&] { return edit("[Main]\n", "[Main]\nTheUsers=kept\n"); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.before());
        const Identity before = IdentityOf(store);
        const QByteArray bytes = ReadAll(store);
        ASSERT_TRUE(SettingsManager::Save());
        EXPECT_EQ(!(IdentityOf(store) == before), c.written);
        if (!c.written)
            EXPECT_EQ(ReadAll(store), bytes);
        const QByteArray saved = ReadAll(store);
        EXPECT_TRUE(saved.contains("MaxUploads=4\n")) << saved.toStdString();
        EXPECT_TRUE(saved.contains("BandWidth=1\n")) << saved.toStdString();
        const Identity after = IdentityOf(store);
        ASSERT_TRUE(SettingsManager::Save());
        EXPECT_TRUE(IdentityOf(store) == after) << "the save after it wrote the store again";
    }
    EXPECT_EQ(SettingsFile::Read()->value("Main/TheUsers").toString(), "kept");
    SettingsManager::CreateSettingsBagInstance();
    bag = SettingsManager::PropBag();
    EXPECT_EQ(bag->MyContact.UserName, "@Ann, \"B\"; =x");
    EXPECT_EQ(bag->DownloadFolder, "/home/ann/In box, [2]");
    EXPECT_EQ(bag->DownloadFolderSSB, QByteArray("mark\0\xff", 6));
    EXPECT_EQ(bag->LastWindowGeometry, QRect(10, 20, 300, 400));
}

// The path the settings are read from and written to is the one Qt gives
// the program's settings, without opening what is there.
TEST(SettingsFileTest, ThePathIsQtsOwn)
{
    EXPECT_EQ(SettingsFile::Path(), QSettings().fileName());
}

// A save keeps the mode the user gave the store; a store made anew is the
// user's alone whatever the umask lets through.
TEST(SettingsFileTest, ASaveKeepsTheStoresModeAndANewOneIsTheUsersAlone)
{
    StoreKept kept;
    const QString store = SettingsFile::Path();
    const mode_t was = ::umask(022);
    QFile::remove(store);
    SettingsManager::CreateSettingsBagInstance();
    ASSERT_TRUE(SettingsManager::Save());
    EXPECT_EQ(ModeOf(store), 0600);
    for (const int mode : {0640, 0600, 0644}) {
        ASSERT_EQ(::chmod(QFile::encodeName(store).constData(), mode_t(mode)), 0);
        ASSERT_TRUE(SettingsManager::Save());
        EXPECT_EQ(ModeOf(store), mode);
    }
    ::umask(was);
}

// A save needs no folder but the store's own: the runtime folder takes no
// part in it, whatever it is, one that cannot take a file first (here its
// name leaves no room for one, as a full one leaves none). Each save writes
// the store and leaves nothing behind, in the runtime folder or beside the
// store; one that changes nothing leaves the store as it was.
TEST(SettingsFileTest, ASaveNeedsNoFolderButTheStores)
{
    StoreKept kept;
    const QString store = SettingsFile::Path();
    const QString storeFolder = QFileInfo(store).absolutePath();
    ASSERT_TRUE(QDir().mkpath(storeFolder));
    const QByteArray runtimeBefore = qgetenv("XDG_RUNTIME_DIR");
    const auto runtimeBack = qScopeGuard([&] { qputenv("XDG_RUNTIME_DIR", runtimeBefore); });
    QTemporaryDir place(TestEnvironment::Root() + "/runtime-XXXXXX");
    ASSERT_TRUE(place.isValid());
    // A folder whose own name fits a path, a folder's name in it too, but
    // not a file's name in that one.
    const qsizetype length = PATH_MAX - 30;
    QString unable = place.path() + "/unable";
    while (unable.size() + 202 < length)
        unable += "/" + QString(200, QChar('d'));
    unable += "/" + QString(length - unable.size() - 1, QChar('d'));
    struct Case {
        const char* what;
        QString folder;
        int mode;          // -1: none at all
        bool throughLink;  // the variable names a link to it
    };
    const Case cases[] = {
        {"unable to take a file", unable, 0700, false},
        {"private", place.path() + "/private", 0700, false},
        {"open to others", place.path() + "/open", 0755, false},
        {"read-only", place.path() + "/read-only", 0500, false},
        {"behind a link", place.path() + "/linked", 0700, true},
        {"missing", place.path() + "/missing", -1, false},
    };
    // Beside the store: the folders of its copies and what each holds, and
    // whole files not yet under its name.
    const QString name = QFileInfo(store).fileName();
    const auto besideTheStore = [&] {
        const QDir::Filters all = QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot;
        QStringList found;
        for (const QString& entry : QDir(storeFolder).entryList({"." + name + "-*", "*.tmp-*"}, all)) {
            found << entry;
            for (const QString& inside : QDir(storeFolder + "/" + entry).entryList(all))
                found << entry + "/" + inside;
        }
        return found;
    };
    // The process's folder for the store's copies, made by a read.
    (void)SettingsFile::Read();
    const QStringList before = besideTheStore();
    int value = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.mode >= 0) {
            ASSERT_TRUE(QDir().mkpath(c.folder));
            ASSERT_EQ(::chmod(QFile::encodeName(c.folder).constData(), mode_t(c.mode)), 0);
        }
        const QString named = c.throughLink ? place.path() + "/link" : c.folder;
        if (c.throughLink)
            ASSERT_TRUE(QFile::link(c.folder, named));
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(named));
        ++value;
        EXPECT_TRUE(SettingsFile::Write([value](QSettings& settings) { settings.setValue("Main/MaxUploads", value); }));
        EXPECT_EQ(QSettings(store, QSettings::IniFormat).value("Main/MaxUploads").toInt(), value);
        if (c.mode >= 0) {
            ::chmod(QFile::encodeName(c.folder).constData(), 0700);
            EXPECT_EQ(QDir(c.folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
                      QStringList());
        }
        EXPECT_EQ(besideTheStore(), before);
    }
    // A save that changes nothing leaves the store as it was.
    const QByteArray stored = ReadAll(store);
    EXPECT_TRUE(SettingsFile::Write([](QSettings&) {}));
    EXPECT_EQ(ReadAll(store), stored);
    EXPECT_EQ(besideTheStore(), before);
}

// The store's folder cannot be made (here a file has its name): the save
// fails, and says so to its caller, with the store and the cause; the log
// says what stopped it, not a lack of room it never met.
TEST(SettingsFileTest, AStoreThatCannotBeMadeSaysWhy)
{
    StoreKept kept;
    const QString folder = QFileInfo(SettingsFile::Path()).absolutePath();
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString aside = folder + ".aside";
    ASSERT_TRUE(QDir().rename(folder, aside));
    const bool planted = WriteAll(folder, "not a folder");
    WarningCapture log;
    const bool written = SettingsFile::Write([](QSettings& settings) { settings.setValue("Main/MaxUploads", 5); });
    const QStringList lines = log.LinesStartingWith("<SettingsFile::Write>");
    const bool saved = SettingsManager::Save();
    const DataFile::WriteFailure failure = DataFile::LastFailure();
    QFile::remove(folder);
    ASSERT_TRUE(QDir().rename(aside, folder));
    ASSERT_TRUE(planted);
    EXPECT_FALSE(written);
    EXPECT_FALSE(saved);
    EXPECT_EQ(failure.path, SettingsFile::Path());
    EXPECT_EQ(failure.reason, QString::fromLocal8Bit(std::strerror(ENOTDIR)));
    ASSERT_EQ(lines.size(), 1) << lines.join("\n").toStdString();
    EXPECT_TRUE(lines[0].contains(QString::fromLocal8Bit(std::strerror(ENOTDIR)))) << lines[0].toStdString();
    EXPECT_FALSE(lines[0].contains("room")) << lines[0].toStdString();
}

// A full disk under the store: the draft cannot take a copy of it. The
// store stays as it was and the log says the disk is full, not that the
// store could not be read.
TEST(SettingsFileTest, AFullDiskUnderTheStoreIsToldAsSuch)
{
    StoreKept kept;
    const QString store = SettingsFile::Path();
    ASSERT_TRUE(QDir().mkpath(QFileInfo(store).absolutePath()));
    FullDisk disk(QFileInfo(store).absolutePath(), 64 * 1024);
    if (!disk.Mounted())
        GTEST_SKIP() << "no right to mount a small filesystem";
    const QByteArray before = "[Main]\nMaxUploads=3\n";
    ASSERT_TRUE(WriteAll(store, before));
    ASSERT_TRUE(disk.Fill());
    WarningCapture log;
    EXPECT_FALSE(SettingsFile::Write([](QSettings& settings) { settings.setValue("Main/MaxUploads", 5); }));
    const QStringList lines = log.LinesStartingWith("<SettingsFile::Write>");
    ASSERT_EQ(lines.size(), 1) << lines.join("\n").toStdString();
    EXPECT_TRUE(lines[0].contains(QString::fromLocal8Bit(std::strerror(ENOSPC)))) << lines[0].toStdString();
    EXPECT_EQ(ReadAll(store), before);
}

// A process that ended leaves its folder for the store's copies beside the
// store, with the draft of a save a crash cut (earlier writers left a draft
// folder for each save, or the whole file not yet under the store's name).
// The next start removes those a minute old and more, the user's alone: in
// a folder, the files a save or a read makes there, then the folder. A
// draft still being written (new), a link, any other file beside the
// store, and a folder of that name that holds anything else (with all it
// holds) stay.
TEST(SettingsFileTest, WhatACutSaveLeftIsRemovedAtTheNextStart)
{
    StoreKept kept;
    const QString folder = QFileInfo(SettingsFile::Path()).absolutePath();
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString name = QFileInfo(SettingsFile::Path()).fileName();
    const auto age = [](const QString& path, int seconds) {
        const struct timeval then[2] = {{::time(nullptr) - seconds, 0}, {::time(nullptr) - seconds, 0}};
        return ::lutimes(QFile::encodeName(path).constData(), then) == 0;
    };
    const QString oldDraft = folder + "/." + name + "-Ab12Cd";
    const QString newDraft = folder + "/." + name + "-Ef34Gh";
    const QString oldWhole = folder + "/" + name + ".tmp-0123abcd";
    const QString newWhole = folder + "/" + name + ".tmp-4567ef01";
    const QString link = folder + "/" + name + ".tmp-89abcdef";
    const QString users = folder + "/" + name + ".bak";
    // Folders of a draft's name that hold what no save makes.
    const QString holdsAFolder = folder + "/." + name + "-Qr90St";
    const QString holdsAFile = folder + "/." + name + "-Uv12Wx";
    ASSERT_TRUE(QDir().mkpath(oldDraft));
    ASSERT_TRUE(QDir().mkpath(newDraft));
    ASSERT_TRUE(QDir().mkpath(holdsAFolder + "/photos"));
    ASSERT_TRUE(QDir().mkpath(holdsAFile));
    ASSERT_TRUE(WriteAll(oldDraft + "/" + name, "[Main]\n"));
    ASSERT_TRUE(WriteAll(oldDraft + "/" + name + ".lock", "1\n"));
    ASSERT_TRUE(WriteAll(holdsAFolder + "/" + name, "[Main]\n"));
    ASSERT_TRUE(WriteAll(holdsAFolder + "/photos/one.jpg", "jpeg"));
    ASSERT_TRUE(WriteAll(holdsAFile + "/notes.txt", "notes"));
    ASSERT_TRUE(WriteAll(oldWhole, "[Main]\n"));
    ASSERT_TRUE(WriteAll(newWhole, "[Main]\n"));
    ASSERT_TRUE(WriteAll(users, "[Main]\n"));
    ASSERT_EQ(::symlink(QFile::encodeName(users).constData(), QFile::encodeName(link).constData()), 0);
    // The folders that processes which ended gave the store's copies (an
    // earlier version's for reads alone), and this process's own, in use
    // however old.
    const QString oldReads = folder + "/." + name + "-read-Ij56Kl";
    const QString oldCopies = folder + "/." + name + "-Yz34Ab";
    ASSERT_TRUE(QDir().mkpath(oldReads));
    ASSERT_TRUE(QDir().mkpath(oldCopies));
    ASSERT_TRUE(WriteAll(oldReads + "/7.conf", "[Main]\n"));
    ASSERT_TRUE(WriteAll(oldCopies + "/12.conf", "[Main]\n"));
    ASSERT_TRUE(WriteAll(oldCopies + "/12.conf.lock", "1\n"));
    // This process's folder, and any an earlier case left when it moved the
    // store's folder away and back.
    (void)SettingsFile::Read();
    const auto others = [&] {
        QStringList found = QDir(folder).entryList({"." + name + "-*"}, QDir::Dirs | QDir::Hidden);
        for (const QString& made : {oldDraft, newDraft, holdsAFolder, holdsAFile, oldReads, oldCopies})
            found.removeAll(QFileInfo(made).fileName());
        return found;
    };
    const QStringList processes = others();
    ASSERT_FALSE(processes.isEmpty());
    for (const QString& path : {oldDraft, oldWhole, users, link, oldReads, oldCopies, holdsAFolder, holdsAFile})
        ASSERT_TRUE(age(path, 3600)) << path.toStdString();
    for (const QString& entry : processes)
        ASSERT_TRUE(age(folder + "/" + entry, 3600)) << entry.toStdString();

    DebugCapture log;
    const int removed = 4 + int(processes.size()) - 1;
    EXPECT_EQ(SettingsFile::RemoveLeftovers(), removed);
    EXPECT_FALSE(QFileInfo::exists(oldDraft));
    EXPECT_FALSE(QFileInfo::exists(oldWhole));
    EXPECT_FALSE(QFileInfo::exists(oldReads));
    EXPECT_FALSE(QFileInfo::exists(oldCopies));
    // This process's own stays, and takes the store's copies still.
    const QStringList left = others();
    ASSERT_EQ(left.size(), 1) << left.join(" ").toStdString();
    EXPECT_TRUE(processes.contains(left[0]));
    EXPECT_EQ(SettingsFile::Read()->status(), QSettings::NoError);
    EXPECT_EQ(others(), left);
    for (const QString& path : {newDraft, newWhole, users, holdsAFolder + "/photos/one.jpg", holdsAFile + "/notes.txt"})
        EXPECT_TRUE(QFileInfo::exists(path)) << path.toStdString();
    EXPECT_TRUE(QFileInfo(link).isSymLink());
    EXPECT_EQ(log.LinesStartingWith("<SettingsFile> Removed what a cut save left:").size(), removed)
        << log.Lines().join("\n").toStdString();
    for (const QString& path : {newDraft, holdsAFolder, holdsAFile})
        QDir(path).removeRecursively();
    for (const QString& path : {newWhole, users, link})
        QFile::remove(path);
}

namespace {

// A save of the file cut by a crash (a real one: the saving process ends in
// the middle of its body): the new file it left beside it, or nothing when
// it left none or more than one.
QString CutSave(const QString& path)
{
    const QStringList before = QDir(QFileInfo(path).absolutePath()).entryList(QDir::Files);
    const pid_t child = ::fork();
    if (child == 0) {
        DataFile::Write(path, [](QDataStream& stream) {
            stream << QString("half a record");
            ::_exit(0);
        });
        ::_exit(1);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child)
        return QString();
    QStringList after = QDir(QFileInfo(path).absolutePath()).entryList(QDir::Files);
    for (const QString& name : before)
        after.removeAll(name);
    return after.size() == 1 ? QFileInfo(path).absolutePath() + "/" + after.first() : QString();
}

bool Age(const QString& path, int seconds)
{
    const struct timeval then[2] = {{::time(nullptr) - seconds, 0}, {::time(nullptr) - seconds, 0}};
    return ::lutimes(QFile::encodeName(path).constData(), then) == 0;
}

}  // namespace

// Saves of the data files cut by a crash leave their new files beside them.
// The next start removes those a minute old and more that are the user's
// own file alone, at each data file's name as its owner gives it: the
// history (and the copies of a damaged one or of its damaged journals kept
// aside), the address book, the notices, and the items' files of each kind.
// Nothing else goes, whatever its name: a save running now (new), a file
// with another name, a link, another user's file, a folder, a name no data
// file has, a name that is not one Write gives, and the received files, which
// lie in folders of their own below the download folder wherever it is or
// was (the default one in the data folder, left when the user moved it, the
// data folder itself, a folder of items), named as their sender chose.
TEST(DataFileTest, OnlyWhatCutSavesLeftBesideTheDataFilesIsRemovedAtTheNextStart)
{
    QTemporaryDir root(TestEnvironment::Root() + "/cut-XXXXXX");
    ASSERT_TRUE(root.isValid());
    const QString data = root.path() + "/data";
    // Each data file where its owner puts it, in this case's data folder.
    const QString location = SettingsManager::DataLocation();
    const auto here = [&](const QString& owned) {
        EXPECT_TRUE(owned.startsWith(location + "/")) << owned.toStdString();
        return data + owned.mid(location.size());
    };
    HistoryEntryManager* history = HistoryEntryManager::Container();
    ShareLink share;
    share.ShareUID = QUuid::createUuid();
    TransferSlot slot;
    slot.TransferUID = QUuid::createUuid();
    const UserContact contact(QUuid::createUuid(), "Ann", "ann@example.org", 0);
    const NotificationManagerPropertyBag notices;
    InboxEntryManager* inbox = InboxEntryManager::Container();
    const QStringList dataFiles = {
        here(history->FilePath),
        here(history->FilePath + ".damaged"),
        here(history->JournalPath() + ".damaged"),
        here(history->FoldingJournalPath() + ".damaged"),
        here(UserContactManager::Container()->FileName),
        here(UserContactManager::Container()->FileName + ".damaged"),
        here(notices.FileName()),
        here(inbox->Folder + "/" + QUuid::createUuid().toString() + inbox->Extension),
        here(ShareLinkManager::Container()->ShareLinkFilePath(&share)),
        here(TransferSlotManager::UploadsContainer()->TransferSlotFilePath(&slot)),
        here(TransferSlotManager::DownloadsContainer()->TransferSlotFilePath(&slot)),
        here(contact.PixmapFileName()),
        here(HeldLinks::FileOf(QUuid::createUuid().toString())),
    };
    QStringList removed;
    for (const QString& file : dataFiles) {
        ASSERT_TRUE(QDir().mkpath(QFileInfo(file).absolutePath()));
        const QString left = CutSave(file);
        ASSERT_TRUE(left.startsWith(file + ".tmp-")) << file.toStdString() << " " << left.toStdString();
        removed << left;
    }
    const QString historyFile = dataFiles[0];
    ASSERT_TRUE(WriteAll(historyFile, "kept"));
    const QString running = CutSave(historyFile);
    const QString secondName = CutSave(dataFiles[6]);
    const QString elsewhere = root.path() + "/elsewhere";
    ASSERT_EQ(::link(QFile::encodeName(secondName).constData(), QFile::encodeName(elsewhere).constData()), 0);
    const QString symbolic = data + "/Contacts.dat.tmp-0123abcd";
    ASSERT_EQ(::symlink(QFile::encodeName(historyFile).constData(), QFile::encodeName(symbolic).constData()), 0);
    const QString dated = "/2024-12-31_from_Ann";
    const QString received[] = {
        data + "/Drovana Inbox" + dated + "/photos.tmp-20241231/one.jpg",
        data + "/Drovana Inbox" + dated + "/report.tmp-v2-final",
        data + "/Drovana Inbox" + dated + "/History.dat.tmp-0123abcd",
        data + dated + "/Notify.dat.tmp-0123abcd",
        QFileInfo(dataFiles[7]).absolutePath() + dated + "/" + QFileInfo(dataFiles[7]).fileName() + ".tmp-0123abcd",
    };
    QStringList kept = {historyFile, running, secondName, symbolic};
    for (const QString& path : received) {
        ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
        ASSERT_TRUE(WriteAll(path, "received"));
        kept << path;
    }
    const QString folder = data + "/History.dat.tmp-89abcdef";
    ASSERT_TRUE(QDir().mkpath(folder));
    ASSERT_TRUE(WriteAll(folder + "/inside", "x"));
    for (const QString& other : {"/History.dat.tmp-v2-final", "/History.dat.tmp-0123ABCD", "/Other.dat.tmp-0123abcd",
                                  "/Data/Downloads/package.ddt.tmp-0123abcd"}) {
        ASSERT_TRUE(QDir().mkpath(QFileInfo(data + other).absolutePath()));
        ASSERT_TRUE(WriteAll(data + other, "x"));
        kept << data + other;
    }
    kept << folder << folder + "/inside";
    if (::geteuid() == 0) {  // only root can give a file to another user
        const QString his = data + "/History.dat.tmp-4567ef01";
        ASSERT_TRUE(WriteAll(his, "his"));
        ASSERT_EQ(::chown(QFile::encodeName(his).constData(), TestEnvironment::OtherUserId(),
                          TestEnvironment::OtherUserId()),
                  0);
        kept << his;
    }
    for (const QString& path : removed + kept)
        if (path != running)
            ASSERT_TRUE(Age(path, 3600)) << path.toStdString();
    for (const QString& path : received)
        for (QString up = QFileInfo(path).absolutePath(); up.size() > data.size(); up = QFileInfo(up).absolutePath())
            ASSERT_TRUE(Age(up, 3600)) << up.toStdString();

    DebugCapture log;
    EXPECT_EQ(DataFile::RemoveTemporaries(data), int(removed.size()));
    for (const QString& path : removed)
        EXPECT_FALSE(QFileInfo(path).exists() || QFileInfo(path).isSymLink()) << path.toStdString();
    for (const QString& path : kept)
        EXPECT_TRUE(QFileInfo(path).exists() || QFileInfo(path).isSymLink()) << path.toStdString();
    EXPECT_EQ(ReadAll(historyFile), "kept");
    EXPECT_EQ(log.LinesStartingWith("<DataFile> Removed what a cut save left:").size(), removed.size())
        << log.Lines().join("\n").toStdString();
}

// An install as an older version left it: its folders 0755, its files
// 0644, the settings store among them. The data folder, the program's own
// folders in it and the files directly in them become the user's alone;
// a mode the user chose, another user's file, what a link leads to, a file
// with another name (the same file elsewhere), anything below the
// program's folders and the received files keep theirs: those in the
// default download folder, which the user left for another, and in one
// that lies in a folder of items.
TEST(PrivateModesTest, WhatAnOlderVersionLeftBecomesPrivateAndTheRestStays)
{
    QTemporaryDir root(TestEnvironment::Root() + "/older-XXXXXX");
    const QString data = root.path() + "/data";
    const QString inbox = data + "/Drovana Inbox";
    const QString config = root.path() + "/config";
    const QString outside = root.path() + "/outside";
    const bool asRoot = ::geteuid() == 0;
    struct Item {
        QString path;
        bool folder;
        int before;
        int after;
    };
    const std::vector<Item> items = {
        {data, true, 0755, 0700},
        {data + "/Data", true, 0755, 0700},
        {data + "/Data/PendingMessages.xml", false, 0644, 0600},
        {data + "/Data/Downloads", true, 0755, 0700},
        {data + "/Data/Downloads/1234.ddt", false, 0644, 0600},
        {data + "/Contacts", true, 0750, 0750},
        {data + "/Contacts/a.png", false, 0644, 0600},
        {data + "/Inbox", true, 0755, 0700},
        {data + "/Inbox/{1}.ib.dat", false, 0644, 0600},
        {data + "/Inbox/2026_from_Ann", true, 0755, 0755},
        {data + "/Inbox/2026_from_Ann/report.pdf", false, 0644, 0644},
        {data + "/History.dat", false, 0644, 0600},
        {data + "/History.dat.journal", false, 0600, 0600},
        {data + "/Notify.dat", false, 0640, 0640},
        {data + "/Odd", true, 0755, 0755},
        {data + "/Odd/run.sh", false, 0644, 0644},
        {inbox, true, 0755, 0755},
        {inbox + "/Incoming", true, 0755, 0755},
        {inbox + "/Incoming/part.bin", false, 0644, 0644},
        {inbox + "/2026_from_Ann", true, 0755, 0755},
        {inbox + "/2026_from_Ann/report.pdf", false, 0644, 0644},
        {outside, true, 0755, 0755},
        {outside + "/kept.dat", false, 0644, 0644},
        {outside + "/shared.dat", false, 0644, 0644},
        {config, true, 0755, 0700},
        {config + "/Drovana.conf", false, 0644, 0600},
        {config + "/Other.conf", false, 0644, 0644},
    };
    const mode_t was = ::umask(022);
    for (const Item& item : items) {
        ASSERT_TRUE(item.folder ? QDir().mkpath(item.path) : WriteAll(item.path, "x")) << item.path.toStdString();
        ASSERT_EQ(::chmod(QFile::encodeName(item.path).constData(), mode_t(item.before)), 0);
    }
    ::umask(was);
    // Links to what lies outside: neither they nor their targets change.
    ASSERT_EQ(::symlink(QFile::encodeName(outside).constData(), QFile::encodeName(data + "/linked").constData()), 0);
    ASSERT_EQ(::symlink(QFile::encodeName(outside + "/kept.dat").constData(),
                        QFile::encodeName(data + "/Data/linked.dat").constData()),
              0);
    // A second name, in the program's folder, of a file outside it.
    ASSERT_EQ(::link(QFile::encodeName(outside + "/shared.dat").constData(),
                     QFile::encodeName(data + "/Data/Downloads/shared.ddt").constData()),
              0);
    const QString his = data + "/his.dat";
    if (asRoot) {
        ASSERT_TRUE(WriteAll(his, "x"));
        ASSERT_EQ(::chmod(QFile::encodeName(his).constData(), 0644), 0);
        ASSERT_EQ(::chown(QFile::encodeName(his).constData(), TestEnvironment::OtherUserId(),
                          TestEnvironment::OtherUserId()),
                  0);
    }

    DebugCapture log;
    int expected = 0;
    for (const Item& item : items)
        expected += item.before != item.after;
    EXPECT_EQ(PrivateModes::MakePrivate(data, config + "/Drovana.conf"), expected);
    for (const Item& item : items)
        EXPECT_EQ(ModeOf(item.path), item.after) << item.path.toStdString();
    if (asRoot)
        EXPECT_EQ(ModeOf(his), 0644);
    EXPECT_TRUE(QFileInfo(data + "/linked").isSymLink());
    const QStringList told = log.LinesStartingWith("<PrivateModes>");
    EXPECT_TRUE(told.join("\n").contains("Made private (644 to 600): " + data + "/History.dat"))
        << told.join("\n").toStdString();
    EXPECT_TRUE(told.join("\n").contains(QString::number(expected) + " made the user's alone"))
        << told.join("\n").toStdString();
}

// The first start makes private what it finds and notes so in the store;
// a mode the user gives a file afterwards, the older one included, is kept
// at every later start.
TEST(PrivateModesTest, RunsOnceAndTheUsersLaterChoiceIsKept)
{
    StoreKept kept;
    const QString data = SettingsManager::DataLocation();
    ASSERT_TRUE(QDir().mkpath(data));
    const QString file = data + "/older.dat";
    ASSERT_TRUE(WriteAll(file, "x"));
    ASSERT_EQ(::chmod(QFile::encodeName(file).constData(), 0644), 0);
    {
        QSettings settings;
        settings.remove("Version/PrivateModes");
    }
    PrivateModes::MakePrivateOnce();
    EXPECT_EQ(ModeOf(file), 0600);
    EXPECT_TRUE(QSettings().value("Version/PrivateModes").toBool());

    ASSERT_EQ(::chmod(QFile::encodeName(file).constData(), 0644), 0);
    DebugCapture log;
    PrivateModes::MakePrivateOnce();
    EXPECT_EQ(ModeOf(file), 0644);
    EXPECT_TRUE(log.LinesStartingWith("<PrivateModes>").isEmpty());
    QFile::remove(file);
}

// The store is the user's link to a file of the user's, which an older
// version never wrote: the one pass notes that it ran in that file, with
// what it held, and leaves the link a link; the file and its folder keep
// the modes the user gave them (reached through a link, not the program's).
// The next start neither writes nor changes anything there.
TEST(PrivateModesTest, TheOnePassWritesThroughTheUsersLinkAndChangesNothingBehindIt)
{
    DotfilesStore linked;
    ASSERT_NO_FATAL_FAILURE(linked.Make());
    const QString& store = linked.store;
    const QString& dotfiles = linked.dotfiles;
    const QString beside = dotfiles + "/drovana";
    ASSERT_TRUE(QDir().mkpath(beside));
    ASSERT_EQ(::chmod(QFile::encodeName(beside).constData(), 0755), 0);
    const QString target = beside + "/settings.conf";
    const QByteArray held = "[User]\nUserName=Ann\nUserSID=1001\n\n[Main]\nMaxUploads=7\n";
    ASSERT_TRUE(WriteAll(target, held));
    ASSERT_EQ(::chmod(QFile::encodeName(target).constData(), 0644), 0);
    ASSERT_NO_FATAL_FAILURE(linked.LinkTo(target));

    PrivateModes::MakePrivateOnce();
    EXPECT_TRUE(QFileInfo(store).isSymLink());
    EXPECT_EQ(LinkText(store), QFile::encodeName(target));
    const QByteArray noted = ReadAll(target);
    EXPECT_TRUE(noted.contains("PrivateModes=true")) << noted.toStdString();
    EXPECT_TRUE(noted.contains("UserName=Ann")) << noted.toStdString();
    EXPECT_TRUE(noted.contains("MaxUploads=7")) << noted.toStdString();
    EXPECT_EQ(ModeOf(target), 0644);
    EXPECT_EQ(ModeOf(beside), 0755);
    SettingsManager::CreateSettingsBagInstance();
    EXPECT_EQ(SettingsManager::MyName(), "Ann");
    EXPECT_EQ(SettingsManager::PropBag()->UserSID, 1001u);

    struct stat before {};
    ASSERT_EQ(::stat(QFile::encodeName(target).constData(), &before), 0);
    DebugCapture log;
    PrivateModes::MakePrivateOnce();
    struct stat after {};
    ASSERT_EQ(::stat(QFile::encodeName(target).constData(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(ReadAll(target), noted);
    EXPECT_TRUE(log.LinesStartingWith("<PrivateModes>").isEmpty());
    EXPECT_TRUE(QFileInfo(store).isSymLink());
}

// What a data file's reader opens: only the user's own file with no other
// name. A link (to the user's file elsewhere or to another user's), another
// user's file, a second name of the user's file and a FIFO (which held the
// open until a writer came) are neither read nor set aside, whatever their
// header; the user's own file is read.
TEST(DataFileTest, OnlyTheUsersOwnFileAloneIsOpenedForReading)
{
    QTemporaryDir root(TestEnvironment::Root() + "/read-XXXXXX");
    ASSERT_TRUE(root.isValid());
    const QString header = "Test data v1";
    const QByteArray bytes = DataFile::Bytes([&](QDataStream& stream) { stream << header << qint32(7); });
    const bool asRoot = ::geteuid() == 0;
    const auto giveAway = [](const QByteArray& path) {
        return ::chown(path.constData(), TestEnvironment::OtherUserId(), TestEnvironment::OtherUserId()) == 0;
    };
    const struct {
        const char* name;
        bool needsRoot;
        std::function<bool(const QByteArray& other, const QByteArray& at)> plant;
        DataFile::OpenResult result;
    } cases[] = {
        {"the user's own file", false,
         [](const QByteArray& other, const QByteArray& at) { return ::rename(other, at) == 0; },
         DataFile::OpenResult::Opened},
        {"a symbolic link to the user's file", false,
         [](const QByteArray& other, const QByteArray& at) { return ::symlink(other, at) == 0; },
         DataFile::OpenResult::NotOwn},
        {"a symbolic link to another user's file", true,
         [&](const QByteArray& other, const QByteArray& at) { return giveAway(other) && ::symlink(other, at) == 0; },
         DataFile::OpenResult::NotOwn},
        {"another user's file", true,
         [&](const QByteArray& other, const QByteArray& at) { return ::rename(other, at) == 0 && giveAway(at); },
         DataFile::OpenResult::NotOwn},
        {"a second name of the user's file", false,
         [](const QByteArray& other, const QByteArray& at) { return ::link(other, at) == 0; },
         DataFile::OpenResult::NotOwn},
        {"a FIFO", false, [](const QByteArray&, const QByteArray& at) { return ::mkfifo(at, 0600) == 0; },
         DataFile::OpenResult::NotOwn},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && !asRoot) {
            std::cout << "not root: no other user's file for \"" << c.name << "\"\n";
            continue;
        }
        const QString other = root.path() + "/other.dat";
        const QString at = root.path() + "/Data.dat";
        QFile::remove(other);
        QFile::remove(at);
        ASSERT_TRUE(WriteAll(other, bytes));
        ASSERT_TRUE(c.plant(QFile::encodeName(other), QFile::encodeName(at)));
        struct stat before {};
        ASSERT_EQ(::lstat(QFile::encodeName(at).constData(), &before), 0);

        QFile file(at);
        QDataStream stream;
        EXPECT_EQ(DataFile::OpenForReading(file, stream, header, "<Test>"), c.result);
        if (c.result == DataFile::OpenResult::Opened) {
            qint32 value = 0;
            stream >> value;
            EXPECT_EQ(value, 7);
        }
        file.close();
        struct stat after {};
        ASSERT_EQ(::lstat(QFile::encodeName(at).constData(), &after), 0) << "set aside";
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_FALSE(QFileInfo::exists(at + ".damaged"));
        if (QFileInfo::exists(other))
            EXPECT_EQ(ReadAll(other), bytes);
    }
}
