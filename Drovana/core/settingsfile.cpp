#include "settingsfile.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

#include "datafile.h"

namespace SettingsFile {

namespace {

// The store's bytes, when it is the user's own file alone (read as the
// data files are).
DataFile::OwnFile ReadOwn(const QString& path, QByteArray& bytes, QString& reason)
{
    bytes.clear();
    QFile file;
    const DataFile::OwnFile found = DataFile::OpenOwnFile(path, file, &reason);
    if (found != DataFile::OwnFile::Opened)
        return found;
    bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        reason = file.errorString();
        bytes.clear();
        return DataFile::OwnFile::Unreadable;
    }
    return found;
}

void TellNotOwn(const char* where, const QString& path, const QString& why)
{
    qWarning().noquote() << where << "Not the user's own file alone (a link, a second name or another user's), not"
                         << "read as the settings:" << path << (why.isEmpty() ? QString() : "- " + why);
}

// Where the store's bytes are: the store itself, or the file a symbolic
// link at its name leads to.
struct Place {
    enum Kind {
        Store,     // no link at the store's name
        Followed,  // `file` is where the user's link leads
        Refused,   // a link another could have planted or turned: not
                   // read, and kept; saves fail
        Away,      // the user's link leads where nothing is now (a file
                   // removed, a volume not mounted): kept, saves fail
    };
    QString file;
    Kind kind = Store;
    // Why a link at the store's name is not followed.
    QString refusal;
};

// The most room an account's or a group's entry is given (a group may list
// thousands of members).
constexpr size_t kMostEntryBytes = size_t(1) << 24;

// Looks the key up with one of the system's reentrant look-ups of accounts
// and groups, its buffer grown while too small. False when it has no entry
// or the look-up failed.
template <typename Entry, typename Key>
bool LookUp(int (*lookUp)(Key, Entry*, char*, size_t, Entry**), Key key, Entry& entry, std::vector<char>& buffer)
{
    for (buffer.resize(4096);; buffer.resize(buffer.size() * 2)) {
        Entry* found = nullptr;
        const int error = lookUp(key, &entry, buffer.data(), buffer.size(), &found);
        if (error != ERANGE || buffer.size() >= kMostEntryBytes)
            return error == 0 && found != nullptr;
    }
}

// Whether no one but the user can be in the group: the user's own, as
// Debian gives each user one (and with it a umask of 002, so that every
// folder the user makes is 0775). No other account has it as its primary
// group, it lists no member but the user, and one of the two is the user:
// a group with no one in it is not the user's (such are for programs run
// setgid). Accounts the system does not list (a directory service that
// does not give them all) are not seen.
bool GroupOfTheUserAlone(gid_t group)
{
    const uid_t self = ::geteuid();
    passwd user {};
    std::vector<char> userText;
    ::group found {};
    std::vector<char> groupText;
    if (!LookUp(::getpwuid_r, self, user, userText) || !LookUp(::getgrgid_r, group, found, groupText))
        return false;
    bool named = user.pw_gid == group;
    for (char* const* member = found.gr_mem; member != nullptr && *member != nullptr; ++member) {
        if (std::strcmp(*member, user.pw_name) != 0)
            return false;
        named = true;
    }
    if (!named)
        return false;
    // The system's list of accounts is one for the process.
    static QMutex listing;
    const QMutexLocker lock(&listing);
    ::setpwent();
    const auto endList = qScopeGuard([] { ::endpwent(); });
    passwd account {};
    std::vector<char> accountText(4096);
    for (;;) {
        passwd* next = nullptr;
        const int error = ::getpwent_r(&account, accountText.data(), accountText.size(), &next);
        if (error == ERANGE && accountText.size() < kMostEntryBytes) {
            accountText.resize(accountText.size() * 2);
            continue;
        }
        if (error == ENOENT && next == nullptr)
            return true;
        if (error != 0 || next == nullptr)
            return false;
        if (account.pw_gid == group && account.pw_uid != self)
            return false;
    }
}

// Whether the path has an access list beyond its mode (the system keeps
// none that the mode says whole), whose entries may name others: one that
// cannot be looked at counts as one.
bool HasAccessList(const QByteArray& path)
{
    for (const char* list : {"system.posix_acl_access", "system.nfs4_acl"}) {
        if (::lgetxattr(path.constData(), list, nullptr, 0) >= 0 ||
            (errno != ENODATA && errno != ENOTSUP && errno != EOPNOTSUPP))
            return true;
    }
    return false;
}

// Whether anyone but the user may write what the path names: anyone at
// all, or a group that can hold another (where an access list is, the
// group's bits are its mask, and it may name others).
bool OthersMayWrite(const QByteArray& path, const struct stat& status)
{
    if ((status.st_mode & S_IWOTH) != 0)
        return true;
    if ((status.st_mode & S_IWGRP) == 0)
        return false;
    return HasAccessList(path) || !GroupOfTheUserAlone(status.st_gid);
}

// The folder's path with no link in it, when no one but the user and root
// can change what it or any folder above it holds: each is the user's or
// root's, and no one else may write it (OthersMayWrite) unless it is sticky
// (there only an entry's owner may move or remove it). Else empty, with the
// reason, and `away` when the folder cannot be reached rather than is not
// safe.
QString SafeFolder(const QString& folder, QString& refusal, bool& away)
{
    char resolved[PATH_MAX];
    if (::realpath(QFile::encodeName(folder).constData(), resolved) == nullptr) {
        const int error = errno;
        refusal = folder + ": " + QString::fromLocal8Bit(std::strerror(error));
        away = error != ELOOP && error != ENAMETOOLONG;
        return QString();
    }
    const QByteArray path(resolved);
    for (qsizetype end = 0; end >= 0;) {
        end = path.indexOf('/', end + 1);
        const QByteArray level = end < 0 ? path : path.left(qMax<qsizetype>(end, 1));
        struct stat status {};
        if (::lstat(level.constData(), &status) != 0 || !S_ISDIR(status.st_mode)) {
            refusal = QFile::decodeName(level) + ": changed while it was looked at";
            return QString();
        }
        if (status.st_uid != ::geteuid() && status.st_uid != 0) {
            refusal = QFile::decodeName(level) + ": a folder of another user";
            return QString();
        }
        if ((status.st_mode & S_ISVTX) == 0 && OthersMayWrite(level, status)) {
            refusal = QFile::decodeName(level) + ": a folder others may write";
            return QString();
        }
    }
    return QFile::decodeName(path);
}

// The store, or, when it is a symbolic link of the user's own (and so is
// each link it leads through) in folders no one else can change, the file
// it leads to: the user's own file alone, which no one else may change.
// Such a link is the user's way to keep the settings elsewhere; one that
// another user could have planted or turned, or that leads to a file
// another user owns or may write, is not followed, and one that leads to
// nothing now is away.
Place Locate(const QString& store)
{
    constexpr int kMostLinks = 8;
    struct stat status {};
    if (::lstat(QFile::encodeName(store).constData(), &status) != 0 || !S_ISLNK(status.st_mode))
        return Place{store, Place::Store, QString()};
    const auto refused = [&store](const QString& why) { return Place{store, Place::Refused, why}; };
    QString at = store;
    for (int links = 0;;) {
        // Split by hand: a lexical clean-up would take a ".." after a link
        // as a step back from the link's name, not from where it leads.
        const qsizetype slash = at.lastIndexOf('/');
        const QString name = at.mid(slash + 1);
        if (slash < 0 || name.isEmpty() || name == "." || name == "..")
            return refused(at + ": not a file's name");
        QString why;
        bool away = false;
        const QString folder = SafeFolder(slash == 0 ? QString("/") : at.left(slash), why, away);
        if (folder.isEmpty())
            return away ? Place{store, Place::Away, why} : refused(why);
        const QString here = (folder == "/" ? QString() : folder) + "/" + name;
        const QByteArray encoded = QFile::encodeName(here);
        // A missing end is no file to make: the empty mount point of a
        // volume not mounted looks just like a folder where none is yet.
        if (::lstat(encoded.constData(), &status) != 0) {
            const int error = errno;
            return Place{store, Place::Away, here + ": " + QString::fromLocal8Bit(std::strerror(error))};
        }
        if (!S_ISLNK(status.st_mode)) {
            if (!DataFile::OwnSoleFile(status))
                return refused(here + ": not the user's own file alone");
            // Held to the rule its folders are: another who may write it
            // could put his identity in the user's settings.
            if (OthersMayWrite(encoded, status))
                return refused(here + ": a file others may write");
            return Place{here, Place::Followed, QString()};
        }
        if (++links > kMostLinks)
            return refused(here + ": too many links");
        if (status.st_uid != ::geteuid())
            return refused(here + ": a link of another user");
        QByteArray target(qMax<qsizetype>(status.st_size, 1) + 1, '\0');
        const ssize_t length = ::readlink(encoded.constData(), target.data(), size_t(target.size()));
        if (length <= 0 || length >= target.size())
            return refused(here + ": changed while it was looked at");
        target.truncate(length);
        at = target.startsWith('/') ? QFile::decodeName(target) : folder + "/" + QFile::decodeName(target);
    }
}

QMutex& CopiesLock()
{
    static QMutex mutex;
    return mutex;
}

// The process's folder for the store's copies, once made. Under CopiesLock.
std::unique_ptr<QTemporaryDir>& ProcessCopies()
{
    static std::unique_ptr<QTemporaryDir> folder;
    return folder;
}

// The process's folder for the store's copies while Qt reads or changes
// them, the user's alone: beside the store once its folder takes one (what
// a crash leaves there is removed at the next start), else, for reads only,
// in the temporary folder (a read-only settings folder). Kept for the
// process's life (one costs milliseconds to make and remove, a copy tens of
// microseconds) and made anew when removed; null when none could be made
// where it is wanted, with the reason. Under CopiesLock.
QTemporaryDir* CopiesFolder(const QString& storeFolder, bool besideOnly, QString& reason)
{
    std::unique_ptr<QTemporaryDir>& folder = ProcessCopies();
    const auto make = [&reason](const QString& parent) {
        auto made = std::make_unique<QTemporaryDir>(parent + "/." + QFileInfo(Path()).fileName() + "-XXXXXX");
        if (made->isValid())
            return made;
        reason = made->errorString();
        return std::unique_ptr<QTemporaryDir>();
    };
    // Gone: whatever may have its name now is not to be removed with it.
    if (folder && !QFileInfo(folder->path()).isDir()) {
        folder->setAutoRemove(false);
        folder.reset();
    }
    const auto beside = [&folder, &storeFolder] { return QFileInfo(folder->path()).absolutePath() == storeFolder; };
    if (!folder || !beside()) {
        if (auto made = make(storeFolder))
            folder = std::move(made);
        else if (!folder && !besideOnly)
            folder = make(QDir::tempPath());
    }
    return folder && (!besideOnly || beside()) ? folder.get() : nullptr;
}

// A new name for each copy, so that Qt's cache of what it read never gives
// an older one. Under CopiesLock.
QString NextCopy(const QTemporaryDir& folder)
{
    static quint64 copies = 0;
    return folder.path() + "/" + QString::number(++copies) + ".conf";
}

bool WriteDraft(const QString& draft, const QByteArray& bytes, QString& reason)
{
    QFile file(draft);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered) || file.write(bytes) != bytes.size()) {
        reason = file.errorString();
        return false;
    }
    return true;
}

}  // namespace

QString Path()
{
    // Qt's own place for a program's settings on this system. A default
    // QSettings would give it too, but reads what is there on the way.
    const QString organization = QCoreApplication::organizationName();
    const QString application = QCoreApplication::applicationName();
    if (organization.isEmpty() || application.isEmpty())
        return QSettings().fileName();
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + "/" + organization + "/" +
           application + ".conf";
}

std::unique_ptr<QSettings> Read()
{
    const QString path = Path();
    const Place place = Locate(path);
    QByteArray bytes;
    QString reason;
    const DataFile::OwnFile found =
        place.kind == Place::Away ? DataFile::OwnFile::Missing : ReadOwn(place.file, bytes, reason);
    const QMutexLocker lock(&CopiesLock());
    // Told once: the settings are read often.
    static bool told = false;
    if (!told && found == DataFile::OwnFile::NotOwn)
        TellNotOwn("<SettingsFile::Read>", path, place.refusal);
    else if (!told && place.kind == Place::Away)
        qWarning().noquote() << "<SettingsFile::Read> The settings' link leads where nothing can be reached now:"
                             << path << "-" << place.refusal;
    told = told || found == DataFile::OwnFile::NotOwn || place.kind == Place::Away;
    // Qt reads its format from a file alone: a copy of the bytes read, in
    // a folder no one else may enter, read at once and removed.
    QString ignored;
    const QTemporaryDir* work = CopiesFolder(QFileInfo(path).absolutePath(), false, ignored);
    const QString copy = work != nullptr ? NextCopy(*work) : QString();
    if (!copy.isEmpty() && !bytes.isEmpty() && !WriteDraft(copy, bytes, reason))
        qWarning().noquote() << "<SettingsFile::Read> The settings could not be copied to be read:" << reason;
    // QSettings reads the whole file as it is made.
    auto settings = std::make_unique<QSettings>(copy, QSettings::IniFormat);
    if (!copy.isEmpty())
        QFile::remove(copy);
    return settings;
}

LinkState LookAtLink(QString* why)
{
    const Place place = Locate(Path());
    if (why != nullptr)
        *why = place.refusal;
    return place.kind == Place::Refused ? LinkState::Refused
           : place.kind == Place::Away  ? LinkState::Away
                                        : LinkState::Usable;
}

bool Write(const std::function<void(QSettings&)>& change)
{
    const QString path = Path();
    const QString folder = QFileInfo(path).absolutePath();
    // Why the save failed, for the log and for whoever tells the user.
    const auto failed = [&path, &folder](const QString& what, const QString& reason) {
        DataFile::NoteFailure(DataFile::WriteFailure{path, reason, DataFile::DiskFullAt(folder)});
        qWarning().noquote() << "<SettingsFile::Write>" << what << "-" << reason;
        return false;
    };
    // A folder that cannot be made is the cause told, not a later failure
    // that follows from it (a file at its name, a read-only parent).
    errno = 0;
    if (!DataFile::MakePrivateFolder(folder)) {
        const int error = errno == 0 || errno == EEXIST ? ENOTDIR : errno;
        return failed("The settings could not be made in " + folder, QString::fromLocal8Bit(std::strerror(error)));
    }
    // Qt writes a store through a link at its name. Its text is made in the
    // folder beside it that no one else may enter, from what the store
    // holds now, and the file Qt made there takes the store's name: Qt's
    // sync of it is the save's only one, as when Qt wrote the store itself.
    QString reason;
    QString draft;
    {
        const QMutexLocker lock(&CopiesLock());
        const QTemporaryDir* work = CopiesFolder(folder, true, reason);
        if (work == nullptr)
            return failed("The settings could not be made in " + folder, reason);
        draft = NextCopy(*work);
    }
    // Whatever stops the save, the draft goes with it.
    const auto removeDraft = qScopeGuard([&draft] { QFile::remove(draft); });
    const Place place = Locate(path);
    if (place.kind == Place::Away)
        return failed("The settings' link leads where nothing can be reached now: " + path, place.refusal);
    // Nothing goes through it or in its place: the user's settings are
    // where it leads, and the user decides what becomes of it.
    if (place.kind == Place::Refused)
        return failed("The settings' link is not followed, nothing is written: " + path, place.refusal);
    QByteArray bytes;
    const DataFile::OwnFile found = ReadOwn(place.file, bytes, reason);
    if (found == DataFile::OwnFile::NotOwn)
        TellNotOwn("<SettingsFile::Write>", path, place.refusal);
    // The copy fails at either end: a store that cannot be read, or a
    // full disk under the draft. The log gives what the copy met.
    if (found == DataFile::OwnFile::Unreadable ||
        (found == DataFile::OwnFile::Opened && !WriteDraft(draft, bytes, reason)))
        return failed("The settings could not be copied to be changed: " + path, reason);
    const QByteArray made = QFile::encodeName(draft);
    struct stat copied {};
    const bool wasCopied = ::lstat(made.constData(), &copied) == 0;
    {
        QSettings settings(draft, QSettings::IniFormat);
        change(settings);
        settings.sync();
        // Qt says no more than that the file could not be written.
        if (settings.status() != QSettings::NoError)
            return failed("The settings could not be written: " + path,
                          DataFile::DiskFullAt(folder) ? QString::fromLocal8Bit(std::strerror(ENOSPC))
                                                       : QString("the file could not be written"));
    }
    // Qt writes (and syncs) a new file only for a change: with none, the
    // store stays as it is, and the copy, never synced, is not put there.
    struct stat written {};
    if (::lstat(made.constData(), &written) != 0 || (wasCopied && written.st_ino == copied.st_ino))
        return true;
    // The file a link of the user's leads to is written in its own folder,
    // whole beside it, and takes its name: the link stays a link.
    if (place.kind == Place::Followed) {
        QFile text(draft);
        if (!text.open(QIODevice::ReadOnly))
            return failed("The settings could not be written: " + place.file, text.errorString());
        const QByteArray changed = text.readAll();
        if (text.error() != QFileDevice::NoError)
            return failed("The settings could not be written: " + place.file, text.errorString());
        if (!DataFile::Write(place.file, [&changed](QDataStream& stream) {
                stream.writeRawData(changed.constData(), int(changed.size()));
            }))
            return false;
        return true;
    }
    // A store written anew keeps the mode the user gave the one it
    // replaces; a new one is the user's alone.
    if (::chmod(made.constData(), DataFile::ModeToKeep(path)) != 0 ||
        ::rename(made.constData(), QFile::encodeName(path).constData()) != 0) {
        const int error = errno;
        return failed("The settings could not be written: " + path, QString::fromLocal8Bit(std::strerror(error)));
    }
    return true;
}

int RemoveLeftovers()
{
    const QFileInfo store(Path());
    const QString folder = store.absolutePath();
    const QString name = store.fileName();
    // The whole file an earlier writer left before it took the store's name
    // (or the name of the file the store's link leads to).
    int removed = DataFile::RemoveLeftovers(
        folder, [&name](const QString& dataFile) { return dataFile == name; }, "<SettingsFile>");
    if (const Place place = Locate(store.filePath()); place.kind == Place::Followed) {
        const QFileInfo file(place.file);
        removed += DataFile::RemoveLeftovers(
            file.absolutePath(), [&file](const QString& dataFile) { return dataFile == file.fileName(); },
            "<SettingsFile>");
    }
    // The folders of the store's copies of processes that ended (and of
    // saves of earlier versions, one folder a save): the copies, Qt's locks
    // and its new files go, then the folder, if nothing else is in it. This
    // process's own folder is in use.
    QString ownFolder;
    {
        const QMutexLocker lock(&CopiesLock());
        if (const std::unique_ptr<QTemporaryDir>& own = ProcessCopies())
            ownFolder = QFileInfo(own->path()).fileName();
    }
    const QRegularExpression copies("^\\." + QRegularExpression::escape(name) + "-(read-)?[A-Za-z0-9]{6}$");
    const QRegularExpression made("^(" + QRegularExpression::escape(name) +
                                  "|[0-9]+\\.conf)(\\.lock|\\.[A-Za-z0-9]{6})?$");
    const QStringList found = QDir(folder).entryList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot);
    for (const QString& entry : found) {
        if (entry == ownFolder || !copies.match(entry).hasMatch())
            continue;
        const QString at = folder + "/" + entry;
        const QByteArray encoded = QFile::encodeName(at);
        // A minute old and more: a save takes milliseconds, and what it
        // makes or removes there makes the folder new again.
        struct stat status {};
        if (::lstat(encoded.constData(), &status) != 0 || !S_ISDIR(status.st_mode) ||
            status.st_uid != ::geteuid() || status.st_mtime > ::time(nullptr) - 60)
            continue;
        for (const QString& file : QDir(at).entryList(QDir::Files | QDir::Hidden | QDir::System)) {
            const QByteArray inside = QFile::encodeName(at + "/" + file);
            if (made.match(file).hasMatch() && ::lstat(inside.constData(), &status) == 0 &&
                DataFile::OwnSoleFile(status))
                ::unlink(inside.constData());
        }
        if (::rmdir(encoded.constData()) == 0) {
            ++removed;
            qDebug().noquote() << "<SettingsFile> Removed what a cut save left:" << at;
        }
    }
    return removed;
}

}  // namespace SettingsFile
