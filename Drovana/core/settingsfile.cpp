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
#include <cstring>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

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

void TellNotOwn(const char* where, const QString& path)
{
    qWarning().noquote() << where << "Not the user's own file alone (a link, a second name or another user's), not"
                         << "read as the settings:" << path;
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
    QByteArray bytes;
    QString reason;
    const DataFile::OwnFile found = ReadOwn(path, bytes, reason);
    const QMutexLocker lock(&CopiesLock());
    if (found == DataFile::OwnFile::NotOwn) {
        // Told once: the settings are read often.
        static bool told = false;
        if (!told)
            TellNotOwn("<SettingsFile::Read>", path);
        told = true;
    }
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
    QByteArray bytes;
    const DataFile::OwnFile found = ReadOwn(path, bytes, reason);
    if (found == DataFile::OwnFile::NotOwn)
        TellNotOwn("<SettingsFile::Write>", path);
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
    // The whole file an earlier writer left before it took the store's name.
    int removed = DataFile::RemoveLeftovers(
        folder, [&name](const QString& dataFile) { return dataFile == name; }, "<SettingsFile>");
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
