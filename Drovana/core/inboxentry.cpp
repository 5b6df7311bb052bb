#include "inboxentry.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <utility>
#include <vector>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "appclock.h"
#include "backgroundwriter.h"
#include "crashpoint.h"
#include "datafile.h"
#include "datafolder.h"
#include "filenamelist.h"
#include "inboxcopier.h"
#include "inboxentrymanager.h"
#include "settingsmanager.h"
#include "itemorder.h"
#include "sv.h"
#include "transferslot.h"
#include "usercontactmanager.h"

namespace {

const char* const kInboxHeader = "InboxEntry V1";
constexpr int kNameLimit = 253;

QString LastPart(const QString& text, QChar separator)
{
    const int at = text.lastIndexOf(separator);
    return at < 0 ? text : text.mid(at + 1);
}

bool IsInside(const QString& path, const QString& folder)
{
    const QString base = QDir::cleanPath(folder) + "/";
    return QDir::cleanPath(path).startsWith(base);
}

// The most bytes one name in a folder may have (NAME_MAX of the usual file
// systems); a dated folder keeps room for its counter "(n)".
constexpr int kNameBytes = 255;
constexpr int kCounterRoom = 12;
// Longer extensions are no extensions worth keeping.
constexpr int kExtensionBytes = 32;

// The name unchanged when its UTF-8 form fits `maxBytes`; otherwise its
// start, cut between characters, "~" and eight hexadecimal digits of a hash
// of the whole name (so that long names that differ stay apart), and, when
// asked for, its extension.
QString FittedName(const QString& name, int maxBytes, bool keepExtension)
{
    if (name.toUtf8().size() <= maxBytes)
        return name;
    const int dot = name.lastIndexOf('.');
    const bool withExtension = keepExtension && dot > 0 && name.mid(dot).toUtf8().size() <= kExtensionBytes;
    const QString extension = withExtension ? name.mid(dot) : QString();
    const QString stem = withExtension ? name.left(dot) : name;
    const QString mark =
        "~" + QString::fromLatin1(QCryptographicHash::hash(name.toUtf8(), QCryptographicHash::Sha1).toHex().left(8));
    const int budget = maxBytes - int(mark.toUtf8().size()) - int(extension.toUtf8().size());
    QString head;
    int used = 0;
    for (int i = 0; i < stem.size();) {
        // A character outside the basic plane is two UTF-16 units, never cut apart.
        const int units = stem[i].isHighSurrogate() && i + 1 < stem.size() && stem[i + 1].isLowSurrogate() ? 2 : 1;
        const QString character = stem.mid(i, units);
        const int bytes = int(character.toUtf8().size());
        if (used + bytes > budget)
            break;
        head += character;
        used += bytes;
        i += units;
    }
    return head + mark + extension;
}

// A peer's text as a name: no separators or control characters, no leading
// dots, never empty.
QString SafeCharacters(const QString& text)
{
    QString safe;
    for (const QChar c : text) {
        if (c == '/' || c == '\\' || c.unicode() < 0x20 || c.unicode() == 0x7f)
            safe += '_';
        else
            safe += c;
    }
    while (safe.startsWith('.'))
        safe.remove(0, 1);
    return safe.isEmpty() ? QString("_") : safe;
}

// The name of a file's partial data in the incoming folder.
QString TemporaryName(const QUuid& fileUid)
{
    return QString("%1.dat").arg(fileUid.toString(QUuid::WithoutBraces));
}

// A folder that lies below the download folder, reached through no link,
// and is not the incoming folder or inside it.
bool IsDownloadSubFolder(const QString& folder)
{
    if (folder.isEmpty() || QDir::isRelativePath(folder))
        return false;
    const QFileInfo info(QDir::cleanPath(folder));
    const QString root = QFileInfo(SettingsManager::DownloadFolder()).canonicalFilePath();
    const QString incoming = QFileInfo(SettingsManager::IncomingFolder()).canonicalFilePath();
    const QString real = info.canonicalFilePath();
    if (info.isSymLink() || !info.isDir() || root.isEmpty() || real.isEmpty())
        return false;
    const bool inIncoming = !incoming.isEmpty() && (real == incoming || real.startsWith(incoming + "/"));
    return real.startsWith(root + "/") && !inIncoming;
}

// Why a received file stays in the incoming folder, for the user.
QString InboxMoveReason(const char* text)
{
    return QCoreApplication::translate("InboxEntryFile", text);
}

bool InboxPathTaken(const QString& path)
{
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

// The folder, or the nearest of its parents that is there, when that is a
// file or a dangling link, so that the folder cannot be made; else empty.
QString InboxFolderBlocker(const QString& folder)
{
    for (QString at = QDir::cleanPath(folder); !at.isEmpty() && at != "/"; at = QFileInfo(at).path()) {
        const QFileInfo info(at);
        if (info.exists())
            return info.isDir() ? QString() : at;
        if (info.isSymLink())
            return at;
    }
    return {};
}

bool InboxFolderBlocked(const QString& folder)
{
    return !InboxFolderBlocker(folder).isEmpty();
}

// "name(n)" or "stem(n).ext", built by joining: the name is the sender's and
// may hold "%1" and the like.
QString InboxNumberedName(const QString& name, int counter, bool keepExtension)
{
    return FileNameList::Numbered(name, counter, keepExtension);
}

// The hidden name beside a file's place under which its copy from another
// volume is made; the file's id keeps it apart from others. It stays a
// second name of the placed copy until the source is gone: a start after a
// crash between the two finds both names of one file, and knows it placed.
// A volume without second names keeps it as the data once the source is
// gone, until it takes the file's name (InboxRenameCopy).
QString InboxCopyName(const QString& destination, const QUuid& fileUid)
{
    return QFileInfo(destination).path() + "/.drovana-copy-" + fileUid.toString(QUuid::WithoutBraces) + ".part";
}

// Where the data read at the incoming name was found: the move checks that
// it moves that very file.
struct InboxIdentity {
    dev_t Device = 0;
    ino_t Inode = 0;
};

bool InboxSameFile(const struct stat& info, const InboxIdentity& identity)
{
    return info.st_dev == identity.Device && info.st_ino == identity.Inode;
}

// Whether link() failed for want of second names on the volume (exFAT, FAT).
bool InboxNoLinks(int error)
{
    return error == EPERM || error == EOPNOTSUPP || error == ENOSYS || error == EMLINK;
}

// Renames `from` to `to` in the folder open as `folder` without replacing
// what is there: a rename that refuses to, else one after a check.
int InboxRenameInFolder(int folder, const char* from, const char* to)
{
#ifdef RENAME_NOREPLACE
    if (::renameat2(folder, from, folder, to, RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return errno;
#endif
    struct stat taken;
    if (::fstatat(folder, to, &taken, AT_SYMLINK_NOFOLLOW) == 0)
        return EEXIST;
    return ::renameat(folder, from, folder, to) == 0 ? 0 : errno;
}

// Makes a name's entry in its folder durable before the next step relies on it.
void InboxSyncFolder(const QByteArray& path)
{
    const QByteArray folder = QFile::encodeName(QFileInfo(QFile::decodeName(path)).path());
    const int descriptor = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor >= 0) {
        ::fsync(descriptor);
        ::close(descriptor);
    }
}

// Test-only: a step of a copy at which a test ends the program, or holds
// the copy there (as a slow disk would) while it changes the folders.
void InboxCopyStep(const char* step)
{
    CrashPointForTests(step);
    PausePointForTests(step);
}

// A descriptor closed when it goes.
struct InboxDescriptor {
    int Number = -1;
    ~InboxDescriptor()
    {
        if (Number >= 0)
            ::close(Number);
    }
};

// Gives the whole copy (`part` in the folder open as `folder`) the file's
// name on a volume without second names, where a copy at the name could not
// be told from another file by a start after a crash while its source still
// waits: the source goes first, so that the data lies in one place at every
// step, the hidden copy once the source is gone, which a later try (or the
// next start) places. Only while that folder is still the one the name is in
// and the name is free: else the copy goes and the source waits.
InboxCopier::Outcome InboxRenameCopy(const QByteArray& from, const QByteArray& to, int folder, const QByteArray& part,
                                     const InboxIdentity& identity)
{
    const QFileInfo target(QFile::decodeName(to));
    const QByteArray name = QFile::encodeName(target.fileName());
    int error = 0;
    struct stat here;
    struct stat there;
    struct stat taken;
    if (::fstat(folder, &here) != 0 || ::stat(QFile::encodeName(target.path()).constData(), &there) != 0)
        error = errno;
    else if (here.st_dev != there.st_dev || here.st_ino != there.st_ino)
        error = ENOENT;
    else if (::fstatat(folder, name.constData(), &taken, AT_SYMLINK_NOFOLLOW) == 0)
        error = EEXIST;
    else if (errno != ENOENT)
        error = errno;
    struct stat atName;
    if (error == 0 && ::lstat(from.constData(), &atName) == 0 && InboxSameFile(atName, identity) &&
        ::unlink(from.constData()) != 0)
        error = errno;
    if (error != 0) {
        ::unlinkat(folder, part.constData(), 0);
        return {InboxCopier::Outcome::End::Failed, qt_error_string(error)};
    }
    InboxSyncFolder(from);
    CrashPointForTests("inbox-copy-source-removed");
    // The copy is the data now: it stays, whatever the rename meets. Its
    // folder moved meanwhile, it takes its name there.
    error = InboxRenameInFolder(folder, part.constData(), name.constData());
    if (error != 0)
        return {InboxCopier::Outcome::End::Failed, qt_error_string(error)};
    ::fsync(folder);
    CrashPointForTests("inbox-copy-named");
    CrashPointForTests("inbox-copy-placed");
    return {InboxCopier::Outcome::End::Placed, QString()};
}

// Copies the data to another volume under the hidden name beside its place
// (InboxCopyName), syncs it and its name, gives the copy the file's name as
// a second one, and only then removes the source, then the hidden name (a
// volume without second names: InboxRenameCopy): the name never
// holds a part of the file, not even while the copy runs or after a crash
// cut it, and the source goes only once the copy stands at its name. Plain
// descriptors, every write, the sync and the close checked: a full disk
// fails the copy (a buffered copy would lose that error at its close), and
// whatever was made of it goes. The copy never replaces what is at its
// place: when the name cannot be given (taken meanwhile, its folder renamed
// or removed, the volume gone), the copy goes and the source waits for a
// later try. The hidden name is reached through its folder's descriptor, so
// that it goes wherever that folder was moved. Runs on the copier's thread,
// in pieces: `stop` ends it between two, and at the latest before the copy
// takes its name.
InboxCopier::Outcome InboxCopyAcross(const QByteArray& from, const QByteArray& to, const QByteArray& part,
                                     const InboxIdentity& identity, const std::atomic<bool>& stop)
{
    using End = InboxCopier::Outcome::End;
    const auto failed = [](int error) { return InboxCopier::Outcome{End::Failed, qt_error_string(error)}; };
    InboxDescriptor in{::open(from.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    struct stat source;
    if (in.Number < 0 || ::fstat(in.Number, &source) != 0)
        return failed(errno);
    if (!InboxSameFile(source, identity))
        return {End::Replaced, InboxMoveReason("the file at its incoming name changed")};
    const QFileInfo partInfo(QFile::decodeName(part));
    InboxDescriptor folder{::open(QFile::encodeName(partInfo.path()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (folder.Number < 0)
        return failed(errno);
    const QByteArray partName = QFile::encodeName(partInfo.fileName());
    // No room for it: nothing is written (a write into the folder would also
    // wake the tries of every file waiting there).
    struct statvfs volume;
    if (::fstatvfs(folder.Number, &volume) == 0 && quint64(volume.f_bavail) * volume.f_frsize < quint64(source.st_size))
        return failed(ENOSPC);
    // A part left by a copy cut in this run; one cut by a crash went at the start.
    ::unlinkat(folder.Number, partName.constData(), 0);
    const int out = ::openat(folder.Number, partName.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                             source.st_mode & 0666);
    if (out < 0)
        return failed(errno);
    int error = 0;
    bool begun = false;
    bool stopped = false;
    std::vector<char> block(64 * 1024);
    while (error == 0 && !(stopped = stop.load())) {
        const ssize_t got = ::read(in.Number, block.data(), block.size());
        if (got == 0)
            break;
        if (got < 0) {
            error = errno == EINTR ? 0 : errno;
            continue;
        }
        for (ssize_t done = 0; done < got && error == 0;) {
            const ssize_t put = ::write(out, block.data() + done, size_t(got - done));
            if (put >= 0)
                done += put;
            else if (errno != EINTR)
                error = errno;
        }
        if (!begun) {
            begun = true;
            InboxCopyStep("inbox-copy-begun");
        }
    }
    if (error == 0 && !stopped && ::fsync(out) != 0)
        error = errno;
    if (::close(out) != 0 && error == 0)
        error = errno;
    if (error == 0 && !stopped) {
        // Its name on disk too (a folder some systems cannot sync is left as it is).
        ::fsync(folder.Number);
        InboxCopyStep("inbox-copy-whole");
    }
    // The last moment to stop: from here the copy takes the file's name.
    stopped = stopped || stop.load();
    struct stat copy;
    if (error == 0 && !stopped && ::fstatat(folder.Number, partName.constData(), &copy, AT_SYMLINK_NOFOLLOW) != 0)
        error = errno;
    // A second name: the hidden one stays beside it until the source is gone.
    if (error == 0 && !stopped && ::linkat(folder.Number, partName.constData(), AT_FDCWD, to.constData(), 0) != 0) {
        if (InboxNoLinks(errno))
            return InboxRenameCopy(from, to, folder.Number, partName, identity);
        error = errno;
    }
    if (error != 0 || stopped) {
        ::unlinkat(folder.Number, partName.constData(), 0);
        return stopped ? InboxCopier::Outcome{End::Stopped, QString()} : failed(error);
    }
    InboxSyncFolder(to);
    CrashPointForTests("inbox-copy-named");
    // Something else put at the source's name meanwhile is not the
    // program's to remove; the copy was read from the data received. A
    // source that cannot go takes the copy back: the data never both stands
    // at its place and waits in the incoming folder.
    struct stat atName;
    const bool sourceThere = ::lstat(from.constData(), &atName) == 0 && InboxSameFile(atName, identity);
    if (sourceThere && ::unlink(from.constData()) != 0) {
        error = errno;
        struct stat placed;
        if (::lstat(to.constData(), &placed) == 0 && placed.st_dev == copy.st_dev && placed.st_ino == copy.st_ino)
            ::unlink(to.constData());
        ::unlinkat(folder.Number, partName.constData(), 0);
        return failed(error);
    }
    InboxSyncFolder(from);
    CrashPointForTests("inbox-copy-source-removed");
    ::unlinkat(folder.Number, partName.constData(), 0);
    CrashPointForTests("inbox-copy-placed");
    return {End::Placed, QString()};
}

// Renames without replacing what is there, the file found at the incoming
// name only. Between volumes the data is to be copied (Across), but only
// when both folders can be written: a copy that cannot end with the source
// removed is never made (it would be made again at every try).
enum class InboxMoved { Moved, Failed, Across };
InboxMoved InboxMove(const QString& source, const QString& destination, const InboxIdentity& identity, QString* why,
                     bool* replaced)
{
    const QByteArray from = QFile::encodeName(source);
    const QByteArray to = QFile::encodeName(destination);
#ifdef RENAME_NOREPLACE
    int result = ::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE);
    if (result != 0 && (errno == EINVAL || errno == ENOSYS))
        result = InboxPathTaken(destination) ? (errno = EEXIST, -1) : ::rename(from.constData(), to.constData());
#else
    const int result = InboxPathTaken(destination) ? (errno = EEXIST, -1) : ::rename(from.constData(), to.constData());
#endif
    if (result == 0) {
        // Swapped in between the check and the rename: put back, not delivered.
        struct stat moved;
        if (::lstat(to.constData(), &moved) == 0 && InboxSameFile(moved, identity))
            return InboxMoved::Moved;
#ifdef RENAME_NOREPLACE
        ::renameat2(AT_FDCWD, to.constData(), AT_FDCWD, from.constData(), RENAME_NOREPLACE);
#else
        if (!InboxPathTaken(source))
            ::rename(to.constData(), from.constData());
#endif
        *why = InboxMoveReason("the file at its incoming name changed");
        *replaced = true;
        return InboxMoved::Failed;
    }
    // Between volumes a link at the name, even one to nothing, counts as
    // taken: the copy would otherwise be made through it.
    const int refused = errno;
    const int error = refused == EXDEV && InboxPathTaken(destination) ? EEXIST : refused;
    if (error == EXDEV) {
        // What keeps the copy from being made is told, not the rename's
        // refusal to cross volumes.
        for (const QString& folder : {QFileInfo(source).path(), QFileInfo(destination).path()}) {
            if (::access(QFile::encodeName(folder).constData(), W_OK) != 0) {
                *why = qt_error_string(errno);
                return InboxMoved::Failed;
            }
        }
        return InboxMoved::Across;
    }
    *why = qt_error_string(error);
    return InboxMoved::Failed;
}

// Whether the file at the incoming name is the data received there: a plain
// file of this user's, of the file's size, with no other name (a file linked
// in from elsewhere would be moved away from its place). Its identity is
// noted for the move; `why` says what is wrong otherwise, and `replaced`
// whether that is something else at the name (not a passing state or a
// passing failure to open it). A second name of the file taken before as the
// data (`received`), or of a file when none was, passes: a backup's snapshot
// or an `ln` comes and goes, and the file waits for the next try.
bool InboxReceivedData(const QString& path, quint64 size, const InboxIdentity& received, InboxIdentity* identity,
                       QString* why, bool* replaced)
{
    const int descriptor = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat info;
    if (descriptor < 0 || ::fstat(descriptor, &info) != 0) {
        *replaced = errno == ELOOP;
        *why = errno == ELOOP ? InboxMoveReason("a link is at its incoming name") : qt_error_string(errno);
        if (descriptor >= 0)
            ::close(descriptor);
        return false;
    }
    ::close(descriptor);
    const bool known = received.Device != 0 || received.Inode != 0;
    if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid() || quint64(info.st_size) != size ||
        (info.st_nlink != 1 && known && !InboxSameFile(info, received))) {
        *why = InboxMoveReason("the file at its incoming name is not the one received");
        *replaced = true;
        return false;
    }
    if (info.st_nlink != 1) {
        *why = InboxMoveReason("the file at its incoming name has another name too");
        return false;
    }
    identity->Device = info.st_dev;
    identity->Inode = info.st_ino;
    return true;
}

// The first free "name(n).ext" beside a taken path, also not `claimed` by a
// copy on its way there; empty when none is.
QString InboxFreeName(const QString& path, const std::function<bool(const QString&)>& claimed)
{
    const QFileInfo info(path);
    for (int counter = 1; counter < 10000; ++counter) {
        const QString candidate =
            info.path() + "/" + InboxEntry::SafePathComponent(InboxNumberedName(info.fileName(), counter, true));
        if (!InboxPathTaken(candidate) && !(claimed && claimed(candidate)))
            return candidate;
    }
    return {};
}

// The first "name(n)" beside a folder's blocked path that is free or a
// real folder already (so that the package's other files blocked the same
// way join it); empty when none is.
QString InboxFreeFolder(const QString& path)
{
    const QFileInfo info(path);
    for (int counter = 1; counter < 10000; ++counter) {
        const QString candidate =
            info.path() + "/" + InboxEntry::SafePathComponent(InboxNumberedName(info.fileName(), counter, false));
        const QFileInfo at(candidate);
        if (!InboxPathTaken(candidate) || (at.isDir() && !at.isSymLink()))
            return candidate;
    }
    return {};
}

// The most folders of a path that can be moved aside, one per part.
constexpr int kMostFolderDetours = 64;

}  // namespace

// ---------------------------------------------------------------- files

InboxEntryFile::InboxEntryFile(TransferSlotFile* file)
    : FileUID(file->FileGUID), Name(file->FileName), Size(file->FileSize)
{
    // The data as it arrived, also of a package that waits for approval.
    InboxIdentity identity;
    QString why;
    bool replaced = false;
    if (InboxReceivedData(file->GetIncomingFilePath(), Size, InboxIdentity(), &identity, &why, &replaced)) {
        dataDevice = quint64(identity.Device);
        dataInode = quint64(identity.Inode);
    }
}

InboxEntryFile::InboxEntryFile(QDataStream& stream)
{
    qint64 size = 0;
    qint64 reserved = 0;
    stream >> FileUID >> DataFile::In(Name) >> size >> MovedTime >> reserved;
    Size = quint64(size);
}

QString InboxEntryFile::GetIncomingFilePath(const QString& entryFolder) const
{
    const QString folder = SV::GetFilePath(entryFolder.left(entryFolder.length() - 1));
    return folder + "/" + "Incoming" + "/" + TemporaryName(FileUID);
}

QString InboxEntryFile::GetDestinationPath(const QString& entryFolder) const
{
    // The name comes from the sender: every part of it is made safe, so
    // that it lands below the entry folder whatever it holds.
    QStringList parts;
    for (const QString& part : QString(Name).replace('\\', '/').split('/', Qt::SkipEmptyParts))
        parts.append(InboxEntry::SafePathComponent(part));
    if (parts.isEmpty())
        parts.append(InboxEntry::SafePathComponent(FileUID.toString(QUuid::WithoutBraces)));
    const QString destination = entryFolder + parts.join('/');
    return IsInside(destination, entryFolder) ? destination : QString();
}

bool InboxEntryFile::MoveToPlace(const QString& entryFolder, const QUuid& transfer,
                               const std::function<bool(const QString&)>& isPackageFile,
                               const std::function<NameRecord()>& recordName,
                               const std::function<bool(const QString&)>& isClaimed)
{
    QString destination = GetDestinationPath(entryFolder);
    MoveError.clear();
    // A copy to another volume runs: the file waits for it.
    if (InboxCopier::Shared()->Copying(FileUID))
        return false;
    InboxCopier::Outcome copied;
    if (InboxCopier::Shared()->TakeOutcome(FileUID, &copied) && copied.end != InboxCopier::Outcome::End::Stopped)
        return CopyEnded(entryFolder, copied);
    if (Lost != Loss::None)
        return false;
    // Its data: in the incoming folder, or a whole copy made on the way
    // there before a crash, which took the source's place.
    const QString incoming = GetIncomingFilePath(entryFolder);
    QString source = incoming;
    bool renamed = false;
    bool copying = false;
    bool detoured = false;
    bool replaced = false;
    InboxIdentity identity;
    // The data taken at the incoming name before; a whole copy that took the
    // source's place is another file.
    const InboxIdentity taken{dev_t(dataDevice), ino_t(dataInode)};
    if (destination.isEmpty()) {
        MoveError = InboxMoveReason("its name cannot be used in the folder");
    } else if (FinishCopyCutByACrash(entryFolder)) {
        renamed = true;
    } else if ((source = WaitingData(entryFolder)).isEmpty()) {
        source = GetIncomingFilePath(entryFolder);
        MoveError = Lost == Loss::CopyCut ? InboxMoveReason("its copy was cut and its data is no longer in the "
                                                            "incoming folder")
                                          : InboxMoveReason("its data is not in the incoming folder");
    } else if (!InboxReceivedData(source, Size, source == incoming ? taken : InboxIdentity(), &identity, &MoveError,
                                  &replaced)) {
    } else {
        if (source == incoming) {
            dataDevice = quint64(identity.Device);
            dataInode = quint64(identity.Inode);
        }
        // A package holding "d" and "d/f": its own file "d" stands where the
        // folder would be, and will for good. The folder takes a free name.
        const QString entry = QDir::cleanPath(entryFolder) + "/";
        for (int detour = 0; isPackageFile && detour < kMostFolderDetours; ++detour) {
            const QString blocker = InboxFolderBlocker(SV::GetFilePath(destination));
            const QString relative = destination.mid(entryFolder.size());
            const QString blockerRelative = blocker.mid(entry.size());
            if (blocker.isEmpty() || !blocker.startsWith(entry) || !relative.startsWith(blockerRelative + "/") ||
                !isPackageFile(blocker))
                break;
            const QString freeFolder = InboxFreeFolder(blocker);
            if (freeFolder.isEmpty())
                break;
            destination = entryFolder + freeFolder.mid(entry.size()) + relative.mid(blockerRelative.size());
            detoured = true;
        }
        // Many long folder names make a path the system never takes: the
        // file goes into the entry folder by its own name.
        if (QFile::encodeName(destination).size() >= PATH_MAX) {
            destination = entryFolder + destination.mid(destination.lastIndexOf('/') + 1);
            detoured = true;
        }
        const QString folder = SV::GetFilePath(destination);
        errno = 0;
        SettingsManager::ValidatePath(folder);
        const int folderError = errno;
        // A folder of the package that is a link elsewhere is not followed.
        const QString realFolder = QFileInfo(folder).canonicalFilePath();
        const QString realEntry = QFileInfo(entryFolder).canonicalFilePath();
        if (realEntry.isEmpty() || realFolder.isEmpty() || !QFileInfo(folder).isDir()) {
            const bool inTheWay = InboxFolderBlocked(folder);
            const QString why = inTheWay || !folderError ? InboxMoveReason("a file or link of that name is in the way")
                                                         : qt_error_string(folderError);
            MoveError = QDir::cleanPath(folder) == QDir::cleanPath(entryFolder)
                            ? InboxMoveReason("that folder cannot be created (%1)").arg(why)
                            : InboxMoveReason("its folder %1 cannot be created (%2)")
                                  .arg(QDir::toNativeSeparators(folder), why);
        } else if (realFolder != realEntry && !realFolder.startsWith(realEntry + "/")) {
            MoveError = InboxMoveReason("its folder leads out of the package's folder");
        } else {
            // Two names of the package made alike, or something put there
            // meanwhile: the data is never left behind for a taken name.
            const bool taken = InboxPathTaken(destination) || (isClaimed && isClaimed(destination));
            if (taken)
                destination = InboxFreeName(destination, isClaimed);
            // The record names the new place before the data goes there: a
            // crash between the two never leaves it naming the sender's
            // name, where another file may lie.
            const QString senderName = Name;
            const bool otherName = !destination.isEmpty() && (taken || detoured);
            if (otherName)
                Name = destination.mid(entryFolder.size());
            // Not on disk (a full disk), the data stays: the stored record
            // would name the sender's name. A name changed earlier whose
            // record is not on disk yet is recorded first too.
            const bool unsaved = otherName || NameUnsaved;
            const NameRecord record = !unsaved || !recordName ? NameRecord::Recorded : recordName();
            if (record == NameRecord::Later) {
                // Moved once the record with its new name is on disk.
                NameUnsaved = true;
                return false;
            }
            const bool nameRecorded = record == NameRecord::Recorded;
            if (nameRecorded)
                NameUnsaved = false;
            else
                MoveError = InboxMoveReason("its new name could not be saved");
            const InboxMoved moved = nameRecorded && !destination.isEmpty()
                                         ? InboxMove(source, destination, identity, &MoveError, &replaced)
                                         : InboxMoved::Failed;
            renamed = moved == InboxMoved::Moved;
            copying = moved == InboxMoved::Across;
            if (copying) {
                // Its name is recorded: the copy keeps it whatever it meets.
                InboxCopier::Shared()->Start(transfer, FileUID,
                                             [from = QFile::encodeName(source), to = QFile::encodeName(destination),
                                              part = QFile::encodeName(InboxCopyName(destination, FileUID)),
                                              identity](const std::atomic<bool>& stop) {
                                                 return InboxCopyAcross(from, to, part, identity, stop);
                                             });
            }
            if (!renamed && !copying && otherName && !NameUnsaved)
                Name = senderName;
        }
    }
    if (renamed) {
        Placed(destination);
        qDebug() << "File: " << source << " moved to: " << destination;
    } else if (copying) {
        qDebug() << "File: " << source << " being copied to: " << destination;
    } else if (replaced) {
        // What arrived is gone from its only place: no try brings it back.
        // What is at the name now is not the program's, and stays.
        Lost = Loss::Replaced;
        qWarning() << "Not delivered, replaced before it was placed:" << source << ":" << MoveError;
    } else if (MoveError != loggedMoveError) {
        // Retried for as long as it fails: said once per reason.
        loggedMoveError = MoveError;
        qWarning() << "Failed to rename: " << source << " to: " << destination << ":" << MoveError;
    }
    return renamed;
}

bool InboxEntryFile::TakeCopyOutcome(const QString& entryFolder, bool* placed)
{
    InboxCopier::Outcome copied;
    if (!InboxCopier::Shared()->TakeOutcome(FileUID, &copied) || copied.end == InboxCopier::Outcome::End::Stopped)
        return false;
    *placed = CopyEnded(entryFolder, copied);
    return true;
}

void InboxEntryFile::Placed(const QString& destination)
{
    // Received data is never made runnable by the move.
    QFile::setPermissions(destination, QFile::permissions(destination) &
                                           ~(QFile::ExeOwner | QFile::ExeUser | QFile::ExeGroup | QFile::ExeOther));
    MovedTime = AppClock::NowMs();
    loggedMoveError.clear();
}

bool InboxEntryFile::CopyEnded(const QString& entryFolder, const InboxCopier::Outcome& outcome)
{
    using End = InboxCopier::Outcome::End;
    const QString destination = GetDestinationPath(entryFolder);
    if (outcome.end == End::Placed) {
        Placed(destination);
        qDebug() << "File: " << GetIncomingFilePath(entryFolder) << " copied to: " << destination;
        return true;
    }
    MoveError = outcome.why;
    if (outcome.end == End::Replaced) {
        Lost = Loss::Replaced;
        qWarning() << "Not delivered, replaced before it was placed:" << GetIncomingFilePath(entryFolder) << ":"
                   << MoveError;
    } else if (MoveError != loggedMoveError) {
        loggedMoveError = MoveError;
        qWarning() << "Failed to copy: " << GetIncomingFilePath(entryFolder) << " to: " << destination << ":"
                   << MoveError;
    }
    return false;
}

bool InboxEntryFile::FinishCopyCutByACrash(const QString& entryFolder)
{
    const QString destination = GetDestinationPath(entryFolder);
    if (destination.isEmpty())
        return false;
    const QByteArray part = QFile::encodeName(InboxCopyName(destination, FileUID));
    struct stat partInfo;
    if (::lstat(part.constData(), &partInfo) != 0 || !S_ISREG(partInfo.st_mode))
        return false;
    const QString source = GetIncomingFilePath(entryFolder);
    const QByteArray sourceName = QFile::encodeName(source);
    struct stat placedInfo;
    const bool placed = ::lstat(QFile::encodeName(destination).constData(), &placedInfo) == 0 &&
                        S_ISREG(placedInfo.st_mode) && placedInfo.st_dev == partInfo.st_dev &&
                        placedInfo.st_ino == partInfo.st_ino;
    struct stat sourceInfo;
    const bool sourceThere = ::lstat(sourceName.constData(), &sourceInfo) == 0;
    if (placed) {
        // Both names of the placed copy: the crash came before its source
        // and its hidden name went. The file is placed, whole.
        if (sourceThere && ::unlink(sourceName.constData()) != 0) {
            MoveError = qt_error_string(errno);
            return false;
        }
        ::unlink(part.constData());
        qWarning() << "<InboxEntryFile> A copy placed whole before a crash; its hidden name"
                   << (sourceThere ? "and its source removed:" : "removed:") << destination;
        return true;
    }
    if (sourceThere) {
        // The source goes only once the copy stands at its name: it is the
        // data, and the copy is made again from it.
        ::unlink(part.constData());
        qWarning() << "<InboxEntryFile> A copy not placed before a crash removed, to be made again from" << source
                   << ":" << QFile::decodeName(part);
        return false;
    }
    // Whole, its source gone (on a volume without second names, or in an
    // older release, the source goes before the copy takes its name; or the
    // name it took was removed since): it is the file's data, and the move
    // places it (and logs it, from its hidden name).
    if (quint64(partInfo.st_size) == Size)
        return false;
    // Cut, and the data it was made from is gone: it can never become the file.
    ::unlink(part.constData());
    Lost = Loss::CopyCut;
    qWarning() << "<InboxEntryFile> A copy cut by a crash removed; what arrived is no longer in the incoming folder,"
               << "the file is lost:" << destination;
    return false;
}

QString InboxEntryFile::WaitingData(const QString& entryFolder) const
{
    if (MovedTime != 0 || Lost != Loss::None)
        return {};
    const QString incoming = GetIncomingFilePath(entryFolder);
    const QFileInfo atIncoming(incoming);
    if (atIncoming.exists() || atIncoming.isSymLink())
        return incoming;
    const QString destination = GetDestinationPath(entryFolder);
    if (destination.isEmpty())
        return {};
    const QString part = InboxCopyName(destination, FileUID);
    struct stat info;
    const bool whole = ::lstat(QFile::encodeName(part).constData(), &info) == 0 && S_ISREG(info.st_mode) &&
                       quint64(info.st_size) == Size;
    return whole ? part : QString();
}

bool InboxEntryFile::AwaitsMove(const QString& entryFolder) const
{
    return !WaitingData(entryFolder).isEmpty();
}

QString InboxEntryFile::FileName() const
{
    return LastPart(Name, '/');
}

QString InboxEntryFile::FileType() const
{
    return LastPart(Name, '.');
}

void InboxEntryFile::Serialize(QDataStream& stream) const
{
    stream << FileUID << DataFile::Text(Name) << qint64(Size) << MovedTime << qint64(0);
}

QDataStream& operator<<(QDataStream& stream, const QList<InboxEntryFile*>& files)
{
    stream << qint32(files.size());
    for (const InboxEntryFile* file : files)
        file->Serialize(stream);
    return stream;
}

QDataStream& operator>>(QDataStream& stream, QList<InboxEntryFile*>& files)
{
    qDeleteAll(files);
    files.clear();
    quint32 count = 0;
    stream >> count;
    if (stream.status() != QDataStream::Ok)
        return stream;
    for (quint32 i = 0; i < count; ++i) {
        files.append(new InboxEntryFile(stream));
        if (stream.atEnd() || stream.status() != QDataStream::Ok)
            break;
    }
    return stream;
}

// ---------------------------------------------------------------- entry

InboxEntry::InboxEntry(TransferSlot* slot, const QSet<QUuid>* only)
{
    CreatedDateTime = AppClock::NowMs();
    TransferCreatedDateTime = slot->CreatedDateTime;
    TransferUID = slot->TransferUID;
    ShareUID = slot->ShareUID;
    LinkURL = slot->URL;
    PeerUID = slot->PeerUID;
    PeerName = slot->PeerName;
    PeerAddress = slot->PeerAddress;
    Message = slot->Message;
    PendingApproval = slot->PendingApproval;
    ReservedFlag = slot->ReservedFlag;
    EntryFolder = CreateDownloadFolder();
    if (slot->Folder.isEmpty() && !EntryFolder.isEmpty())
        slot->Folder = EntryFolder;
    AddFiles(slot, only);
    NeedsAggregate = true;
    Modified = true;
}

bool InboxEntry::AddFiles(TransferSlot* slot, const QSet<QUuid>* only)
{
    StartRound();
    QSet<QUuid> held;
    for (const InboxEntryFile* file : Files)
        held.insert(file->FileUID);
    bool added = false;
    for (TransferSlotFile* slotFile : slot->Files) {
        if (held.contains(slotFile->FileGUID) || (only && !only->contains(slotFile->FileGUID)))
            continue;
        auto* file = new InboxEntryFile(slotFile);
        Files.append(file);
        held.insert(file->FileUID);
        added = true;
        if (!PendingApproval)
            PlaceFile(file);
    }
    if (added) {
        NeedsAggregate = true;
        Modified = true;
        if (!PendingApproval)
            NoteTry(true, AppClock::MonotonicMs());  // new files: the back-off starts again
    }
    return added;
}

InboxEntry::InboxEntry(QDataStream& stream)
{
    using DataFile::In;
    stream >> CreatedDateTime >> TransferCreatedDateTime >> TransferUID >> ShareUID >> In(LinkURL) >> PeerUID >>
        In(PeerName) >> In(PeerAddress) >> In(Message) >> PendingApproval >> ReservedFlag;
    qint64 reservedNumber = 0;
    QString reservedText;
    for (int i = 0; i < 4; ++i)
        stream >> reservedNumber;
    for (int i = 0; i < 4; ++i)
        stream >> In(reservedText);
    stream >> In(EntryFolder) >> Files;
    NeedsAggregate = true;
    Modified = false;
}

InboxEntry::~InboxEntry()
{
    qDeleteAll(Files);
    Files.clear();
}

QString InboxEntry::SafePathComponent(const QString& text)
{
    return FittedName(SafeCharacters(text), kNameBytes, true);
}

QString InboxEntry::CreateDownloadFolder()
{
    const QString date = QDateTime::fromMSecsSinceEpoch(CreatedDateTime).toString("yyyy-MM-dd");
    const QString name = FittedName(date + "_from_" + SafeCharacters(PeerName), kNameBytes - kCounterRoom, false);
    const QString base = SettingsManager::DownloadFolder() + "/" + name;
    // An empty folder no entry names is one made for a package just before
    // a crash cut its entry's first write: the restarted end takes it again
    // rather than leave it empty beside a new one.
    const auto unclaimedAndEmpty = [](const QString& path) {
        const QFileInfo info(path);
        if (info.isSymLink() || !info.isDir() ||
            !QDir(path).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot))
            return false;
        const QString folder = QDir::cleanPath(path);
        for (const InboxEntry* entry : InboxEntryManager::Container()->InboxEntries)
            if (QDir::cleanPath(entry->EntryFolder) == folder)
                return false;
        return true;
    };
    QString candidate = base;
    for (int counter = 1; QFile::exists(candidate) && !unclaimedAndEmpty(candidate); ++counter)
        candidate = base + "(" + QString::number(counter) + ")";  // the sender's name may hold "%1"
    SettingsManager::ValidatePath(candidate);
    return candidate + "/";
}

void InboxEntry::Approve()
{
    if (!PendingApproval)
        return;
    PendingApproval = false;
    Modified = true;
    NeedsAggregate = true;
    NoteTry(true, AppClock::MonotonicMs());
    // The approval is on disk before any file moves: a crash between the two
    // never leaves an entry that waits for approval with its files moved,
    // which the next start would ask about again, and delete if declined.
    // Not written, the files stay in the incoming folder and move later.
    if (!storedAt.isEmpty() && !Save(storedAt))
        return;
    StartRound();
    for (InboxEntryFile* file : Files)
        PlaceFile(file);
    Modified = true;
}

void InboxEntry::Reject()
{
    if (!PendingApproval)
        return;
    // The folder comes from the entry's file: only a folder of the download
    // folder's own (not the download folder itself, not a link out of it) is
    // deleted. An empty text would be the working folder.
    const bool ownFolder = IsDownloadSubFolder(EntryFolder);
    for (InboxEntryFile* file : Files)
        QFile::remove(ownFolder ? file->GetIncomingFilePath(EntryFolder)
                                : SettingsManager::IncomingFolder() + "/" + TemporaryName(file->FileUID));
    if (ownFolder)
        SV::DeleteDir(EntryFolder);
    else
        qWarning() << "<InboxEntry::Reject> Folder left, it is not in the download folder:" << EntryFolder;
    Modified = true;
}

bool InboxEntry::NamesUnsaved() const
{
    for (const InboxEntryFile* file : Files)
        if (file->NameUnsaved)
            return true;
    return false;
}

bool InboxEntry::PlaceWaitingFiles(const QSet<QUuid>& busy, Attempt attempt, NameWrites names, Slice* slice)
{
    if (PendingApproval)
        return false;
    // The back-off runs on the monotonic clock: the system's time set back
    // or ahead neither holds the files back nor hurries them.
    const qint64 now = AppClock::MonotonicMs();
    // Copies to another volume that ended since: their files no longer wait,
    // or wait for a later call (one that failed is not made again at once).
    copiesEnded.clear();
    bool moved = TakeEndedCopies();
    bool freed = false;
    for (const QUuid& uid : std::as_const(busySkipped))
        freed = freed || !busy.contains(uid);
    const bool due = !tried || now - lastTryMs >= retryDelayMs;
    if (attempt == Attempt::WhenDue && !due && !freed)
        return moved;
    busySkipped.clear();
    StartRound();
    // A slice goes on where the last one stopped and once round the list:
    // whatever the start, a call that is not cut has tried every file.
    const qsizetype count = Files.size();
    qsizetype first = 0;
    if (slice) {
        slice->cut = false;
        for (qsizetype i = 0; i < count && !placeNext.isNull(); ++i)
            if (Files[i]->FileUID == placeNext)
                first = i;
        placeNext = QUuid();
    }
    bool triedOne = false;
    for (qsizetype k = 0; k < count; ++k) {
        InboxEntryFile* file = Files[(first + k) % count];
        // A file being copied waits for its copy, looked at first: a package
        // of thousands of files copied is gone through on every pass.
        if (InboxCopier::Shared()->Copying(file->FileUID) || copiesEnded.contains(file->FileUID) ||
            !file->AwaitsMove(EntryFolder))
            continue;
        if (slice && triedOne && slice->until.hasExpired()) {
            placeNext = file->FileUID;
            slice->cut = true;
            break;
        }
        triedOne = true;
        if (busy.contains(file->FileUID))
            busySkipped.insert(file->FileUID);
        else if (PlaceFile(file, names))
            moved = true;
    }
    NoteTry(moved, now);
    if (moved || NamesUnsaved()) {
        Modified = true;
        NeedsAggregate = true;
    }
    return moved;
}

bool InboxEntry::PlaceFile(InboxEntryFile* file, NameWrites names)
{
    auto isPackageFile = [this](const QString& path) {
        if (!placedPathsKnown) {
            for (const InboxEntryFile* other : std::as_const(Files))
                if (other->MovedTime != 0)
                    placedPaths.insert(QDir::cleanPath(other->GetDestinationPath(EntryFolder)));
            placedPathsKnown = true;
        }
        return placedPaths.contains(QDir::cleanPath(path));
    };
    QString senderName = file->Name;
    using NameRecord = InboxEntryFile::NameRecord;
    const auto recordName = [this, names] {
        if (storedAt.isEmpty())
            return NameRecord::Recorded;
        if (names == NameWrites::Later) {
            Modified = true;
            return NameRecord::Later;
        }
        return Save(storedAt) ? NameRecord::Recorded : NameRecord::NotRecorded;
    };
    // Where a copy of another of its files is on its way to.
    const auto isClaimed = [this](const QString& path) { return copyDestinations.contains(QDir::cleanPath(path)); };
    if (!file->MoveToPlace(EntryFolder, TransferUID, isPackageFile, recordName, isClaimed)) {
        lossesFound = lossesFound || file->Lost != InboxEntryFile::Loss::None;
        if (InboxCopier::Shared()->Copying(file->FileUID))
            copyDestinations.insert(QDir::cleanPath(file->GetDestinationPath(EntryFolder)));
        else
            copyDestinations.remove(QDir::cleanPath(file->GetDestinationPath(EntryFolder)));
        // Its new name waits to be written, or its copy to another volume
        // runs under it: the sender's is told once it moves.
        if ((file->NameUnsaved || file->Name != senderName) && !sentNames.contains(file->FileUID))
            sentNames.insert(file->FileUID, senderName);
        return false;
    }
    copyDestinations.remove(QDir::cleanPath(file->GetDestinationPath(EntryFolder)));
    NotePlaced(file, senderName);
    return true;
}

void InboxEntry::NotePlaced(InboxEntryFile* file, QString senderName)
{
    const QString destination = file->GetDestinationPath(EntryFolder);
    if (placedPathsKnown)
        placedPaths.insert(QDir::cleanPath(destination));
    const QString placed = destination.mid(EntryFolder.size());
    if (sentNames.contains(file->FileUID))
        senderName = sentNames.take(file->FileUID);
    if (placed != senderName)
        placedUnderOtherNames.append({senderName, placed});
}

void InboxEntry::StartRound()
{
    // Files may have been moved, adopted or removed since the last round.
    placedPaths.clear();
    placedPathsKnown = false;
}

void InboxEntry::WakeRetry()
{
    tried = false;
}

void InboxEntry::NoteTry(bool moved, qint64 now)
{
    constexpr qint64 kFirstRetryMs = 2000;
    constexpr qint64 kLongestRetryMs = 5 * 60 * 1000;
    retryDelayMs = moved || !tried ? kFirstRetryMs : std::min(retryDelayMs * 2, kLongestRetryMs);
    lastTryMs = now;
    tried = true;
}

QList<QPair<QString, QString>> InboxEntry::TakePlacedUnderOtherNames()
{
    QList<QPair<QString, QString>> taken;
    taken.swap(placedUnderOtherNames);
    return taken;
}

bool InboxEntry::TakeEndedCopies()
{
    if (!InboxCopier::Shared()->Busy(TransferUID))
        return false;
    bool placed = false;
    for (InboxEntryFile* file : Files) {
        if (file->MovedTime != 0 || InboxCopier::Shared()->Copying(file->FileUID))
            continue;
        bool copied = false;
        if (!file->TakeCopyOutcome(EntryFolder, &copied))
            continue;
        copiesEnded.insert(file->FileUID);
        copyDestinations.remove(QDir::cleanPath(file->GetDestinationPath(EntryFolder)));
        if (copied) {
            NotePlaced(file, file->Name);
            placed = true;
        }
        lossesFound = lossesFound || file->Lost != InboxEntryFile::Loss::None;
    }
    if (placed) {
        Modified = true;
        NeedsAggregate = true;
    }
    return placed;
}

QList<InboxEntryFile*> InboxEntry::FilesLost() const
{
    QList<InboxEntryFile*> lost;
    for (InboxEntryFile* file : Files)
        if (file->Lost != InboxEntryFile::Loss::None)
            lost.append(file);
    return lost;
}

bool InboxEntry::TakeLossesFound()
{
    return std::exchange(lossesFound, false);
}

QList<InboxEntryFile*> InboxEntry::FilesAwaitingMove() const
{
    QList<InboxEntryFile*> waiting;
    if (PendingApproval)
        return waiting;
    for (InboxEntryFile* file : Files)
        if (file->AwaitsMove(EntryFolder))
            waiting.append(file);
    return waiting;
}

QStringList InboxEntry::FileNames() const
{
    QStringList names;
    for (const InboxEntryFile* file : Files)
        names.append(file->FileName());
    return names;
}

void InboxEntry::Aggregate()
{
    Name = FileNameList::Summary(FileNames(), kNameLimit, true, true);
    TotalSize = 0;
    for (const InboxEntryFile* file : Files)
        TotalSize += file->Size;
    if (Files.size() == 1) {
        const QString destination = Files[0]->GetDestinationPath(EntryFolder);
        Icon = SV::GetFilePixmap(destination.isEmpty() ? Files[0]->FileName() : destination);
        Type = Files[0]->FileType();
    } else {
        Icon = QPixmap();
        Type = "";
    }
    FilesWaiting = int(FilesAwaitingMove().size());
    if (!PeerUID.isNull())
        PeerPixmap = UserContactManager::Container()->GetContactPixmap(PeerUID);
    NeedsAggregate = false;
}

QString InboxEntry::GetToolTip() const
{
    return FileNameList::ToolTip(FileNames());
}

QString InboxEntry::GetFormatedFileNamesString()
{
    if (Files.isEmpty() && NeedsAggregate)
        Aggregate();
    return FileNameList::Quoted(FileNames(), Name);
}

// ---------------------------------------------------------------- stored form

void InboxEntry::Serialize(QDataStream& stream)
{
    using DataFile::Text;
    stream << CreatedDateTime << TransferCreatedDateTime << TransferUID << ShareUID << Text(LinkURL) << PeerUID
           << Text(PeerName) << Text(PeerAddress) << Text(Message) << PendingApproval << ReservedFlag;
    for (int i = 0; i < 4; ++i)
        stream << qint64(0);
    for (int i = 0; i < 4; ++i)
        stream << QString("");
    stream << DataFile::Text(EntryFolder) << Files;
    Modified = false;
}

bool InboxEntry::Save(const QString& path)
{
    // A write on its way would otherwise end after this one, with older bytes.
    BackgroundWriter::Shared()->Wait(path);
    qDebug() << "<InboxEntry::Save> Saving to file: " << path;
    const bool saved = DataFile::Write(path, [&](QDataStream& stream) {
        stream << QString(kInboxHeader);
        Serialize(stream);
    });
    if (!saved) {
        qWarning() << "<InboxEntry::Save> Can't open file for write.";
        Modified = true;
        return false;
    }
    storedAt = path;
    for (InboxEntryFile* file : Files)
        file->NameUnsaved = false;
    qDebug() << "<InboxEntry::Save> Saving to file finished.";
    return true;
}

void InboxEntry::SaveInBackground(const QString& path, std::function<void(bool)> done)
{
    QSet<QUuid> names;
    for (const InboxEntryFile* file : Files)
        if (file->NameUnsaved)
            names.insert(file->FileUID);
    // What the write learns reaches the entry of this transfer, found again:
    // a removed entry waited for its writes, so it is never this one.
    const QUuid transfer = TransferUID;
    BackgroundWriter::Shared()->SubmitData(
        path, "InboxEntry",
        [this](QDataStream& stream) {
            stream << QString(kInboxHeader);
            Serialize(stream);
        },
        [path, transfer, names](bool written) {
            InboxEntry* entry = InboxEntryManager::Container()->GetInboxEntryByTransferUID(transfer);
            if (!entry)
                return;
            if (!written) {
                entry->Modified = true;
                return;
            }
            entry->storedAt = path;
            for (InboxEntryFile* file : entry->Files)
                if (names.contains(file->FileUID))
                    file->NameUnsaved = false;
        },
        std::move(done));
}

InboxEntry* InboxEntry::Load(const QString& path)
{
    InboxEntry* entry = DataFolder::LoadItem<InboxEntry>(path, "InboxEntry", kInboxHeader);
    if (entry) {
        entry->storedAt = path;
        entry->AdoptApprovalCutByACrash();
        // Copies between volumes that a crash cut: none waits for a later
        // try of its file, which may not come (its source may be gone).
        for (InboxEntryFile* file : entry->Files) {
            if (file->MovedTime == 0 && file->FinishCopyCutByACrash(entry->EntryFolder)) {
                file->MovedTime = AppClock::NowMs();
                entry->Modified = true;
                entry->NeedsAggregate = true;
            }
            entry->lossesFound = entry->lossesFound || file->Lost != InboxEntryFile::Loss::None;
        }
    }
    return entry;
}

bool InboxEntry::AdoptFilesPlacedBeforeACrash()
{
    if (PendingApproval)
        return false;
    bool adopted = false;
    for (InboxEntryFile* file : Files) {
        // A copy of this run placed it, or will: its outcome ends it.
        if (file->MovedTime != 0 || file->Lost != InboxEntryFile::Loss::None ||
            InboxCopier::Shared()->Holds(file->FileUID) || !file->WaitingData(EntryFolder).isEmpty())
            continue;
        const QString destination = file->GetDestinationPath(EntryFolder);
        const QFileInfo placed(destination);
        if (destination.isEmpty() || !placed.isFile() || quint64(placed.size()) != file->Size)
            continue;
        qDebug() << "<InboxEntry::AdoptFilesPlacedBeforeACrash>" << destination;
        file->MovedTime = AppClock::NowMs();
        adopted = true;
    }
    if (adopted) {
        Modified = true;
        NeedsAggregate = true;
    }
    return adopted;
}

void InboxEntry::AdoptApprovalCutByACrash()
{
    if (!PendingApproval)
        return;
    // Only an approval moves the files of an entry that waits for one: a
    // file gone from the incoming folder and whole at its place was approved
    // (by an earlier release, which moved the files before it wrote the entry).
    QList<InboxEntryFile*> placed;
    for (InboxEntryFile* file : Files) {
        const QString destination = file->GetDestinationPath(EntryFolder);
        const QFileInfo info(destination);
        if (!destination.isEmpty() && !QFileInfo::exists(file->GetIncomingFilePath(EntryFolder)) && info.isFile() &&
            quint64(info.size()) == file->Size)
            placed.append(file);
    }
    if (placed.isEmpty())
        return;
    qWarning() << "<InboxEntry::AdoptApprovalCutByACrash> approved before a crash:" << EntryFolder;
    PendingApproval = false;
    for (InboxEntryFile* file : placed)
        file->MovedTime = AppClock::NowMs();
    Modified = true;
    NeedsAggregate = true;
}

// ---------------------------------------------------------------- comparers

bool InboxEntry::CreatedDateTimeLessThanComparer(InboxEntry* a, InboxEntry* b)
{
    return a->CreatedDateTime < b->CreatedDateTime;
}


bool InboxEntry::NameLessThanComparer(InboxEntry* a, InboxEntry* b)
{
    ItemOrder::Aggregated(a, b);
    return ItemOrder::TextLess(a->Name, b->Name, a, b);
}

bool InboxEntry::TypeLessThanComparer(InboxEntry* a, InboxEntry* b)
{
    ItemOrder::Aggregated(a, b);
    return ItemOrder::TextLess(a->Type, b->Type, a, b);
}

bool InboxEntry::SizeLessThanComparer(InboxEntry* a, InboxEntry* b)
{
    ItemOrder::Aggregated(a, b);
    return ItemOrder::SizeLess(a->TotalSize, b->TotalSize, a, b);
}

bool InboxEntry::PeerNameLessThanComparer(InboxEntry* a, InboxEntry* b)
{
    return ItemOrder::TextLess(a->PeerName, b->PeerName, a, b);
}

bool InboxEntry::PeerAddressLessThanComparer(InboxEntry* a, InboxEntry* b)
{
    return ItemOrder::TextLess(a->PeerAddress, b->PeerAddress, a, b);
}
