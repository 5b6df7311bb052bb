#include "settingsfile.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <cerrno>
#include <cstring>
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

// A folder of the user's alone for the store's copy while Qt reads or
// changes it: beside the store (a leftover is removed at the next start),
// else in the temporary folder (a read-only settings folder).
std::unique_ptr<QTemporaryDir> WorkFolder(const QString& folder, QString& reason, const QString& kind = QString())
{
    auto work = std::make_unique<QTemporaryDir>(folder + "/." + QFileInfo(Path()).fileName() + "-" + kind + "XXXXXX");
    if (work->isValid())
        return work;
    reason = work->errorString();
    return nullptr;
}

// Read's folder, kept while the process lives.
const QString kReadKind = "read-";
std::unique_ptr<QTemporaryDir>& ReadFolder()
{
    static std::unique_ptr<QTemporaryDir> folder;
    return folder;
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

// Where Write's draft folder is made: the user's runtime folder, private to
// the user and kept in memory where the system has one (the draft's syncs by
// Qt and its removal then cost the window thread nothing); beside the store
// where there is none.
QString DraftParent(const QString& storeFolder)
{
    // Only a folder of the user's that no one else may enter and the user
    // may write, never through a link.
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    struct stat status {};
    if (QDir::isAbsolutePath(runtime) && ::lstat(QFile::encodeName(runtime).constData(), &status) == 0 &&
        S_ISDIR(status.st_mode) && status.st_uid == ::geteuid() && (status.st_mode & 0077) == 0 &&
        ::access(QFile::encodeName(runtime).constData(), W_OK | X_OK) == 0)
        return QDir::cleanPath(runtime);
    return storeFolder;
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
    static QMutex mutex;
    const QMutexLocker lock(&mutex);
    if (found == DataFile::OwnFile::NotOwn) {
        // Told once: the settings are read often.
        static bool told = false;
        if (!told)
            TellNotOwn("<SettingsFile::Read>", path);
        told = true;
    }
    // Qt reads its format from a file alone: a copy of the bytes read, in
    // a folder no one else may enter, read at once and removed. The folder
    // is kept for the process's life: one costs milliseconds to make and
    // remove, a read tens of microseconds. A new name for each copy, so
    // that Qt's cache of what it read never gives an older one.
    static quint64 copies = 0;
    // Beside the store once its folder takes one (what a crash leaves there
    // is removed at the next start), else in the temporary folder; made
    // anew when removed.
    std::unique_ptr<QTemporaryDir>& work = ReadFolder();
    const QString storeFolder = QFileInfo(path).absolutePath();
    QString ignored;
    if (work && !QFileInfo(work->path()).isDir())
        work.reset();
    if (!work || QFileInfo(work->path()).absolutePath() != storeFolder) {
        if (auto beside = WorkFolder(storeFolder, ignored, kReadKind))
            work = std::move(beside);
        else if (!work)
            work = WorkFolder(QDir::tempPath(), ignored, kReadKind);
    }
    const QString copy = work ? work->path() + "/" + QString::number(++copies) + ".conf" : QString();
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
    // A folder that cannot be made is the cause told, not a later failure
    // that follows from it (a file at its name, a read-only parent).
    errno = 0;
    if (!DataFile::MakePrivateFolder(folder)) {
        const int error = errno == 0 || errno == EEXIST ? ENOTDIR : errno;
        qWarning().noquote() << "<SettingsFile::Write> The settings could not be made in" << folder << "-"
                             << QString::fromLocal8Bit(std::strerror(error));
        return false;
    }
    // Qt writes a store through a link at its name. Its text is made in a
    // folder no one else may enter, from what the store holds now, and
    // written to the store's name as a data file is.
    QString reason;
    const QString parent = DraftParent(folder);
    const std::unique_ptr<QTemporaryDir> work = WorkFolder(parent, reason);
    if (!work) {
        qWarning().noquote() << "<SettingsFile::Write> The settings could not be made in" << parent << "-" << reason;
        return false;
    }
    const QString draft = work->path() + "/" + QFileInfo(path).fileName();
    QByteArray bytes;
    const DataFile::OwnFile found = ReadOwn(path, bytes, reason);
    if (found == DataFile::OwnFile::NotOwn)
        TellNotOwn("<SettingsFile::Write>", path);
    // The copy fails at either end: a store that cannot be read, or a
    // full disk under the draft. The log gives what the copy met.
    if (found == DataFile::OwnFile::Unreadable ||
        (found == DataFile::OwnFile::Opened && !WriteDraft(draft, bytes, reason))) {
        qWarning().noquote() << "<SettingsFile::Write> The settings could not be copied to be changed:" << path
                             << "-" << reason;
        return false;
    }
    {
        QSettings settings(draft, QSettings::IniFormat);
        change(settings);
        settings.sync();
        if (settings.status() != QSettings::NoError) {
            qWarning() << "<SettingsFile::Write> The settings could not be made:" << draft;
            return false;
        }
    }
    QFile made(draft);
    if (!made.open(QIODevice::ReadOnly)) {
        qWarning() << "<SettingsFile::Write> The settings could not be read back:" << draft;
        return false;
    }
    const QByteArray text = made.readAll();
    const bool written = DataFile::Write(path, [&](QDataStream& stream) {
        stream.writeRawData(text.constData(), int(text.size()));
    });
    // The store's own write is where a full disk under it shows.
    if (!written)
        qWarning().noquote() << "<SettingsFile::Write> The settings could not be written:" << path << "-"
                             << DataFile::LastFailure().reason;
    return written;
}

int RemoveLeftovers()
{
    const QFileInfo store(Path());
    const QString name = store.fileName();
    // The names Write and Read give their folders for the store's copy and
    // the data file writer its whole file before it takes the store's name.
    // This process's own folder for reads is in use.
    const std::unique_ptr<QTemporaryDir>& reads = ReadFolder();
    int removed = DataFile::RemoveLeftovers(store.absolutePath(),
                                            {"." + name + "-??????", "." + name + "-" + kReadKind + "??????",
                                             name + ".tmp-????????"},
                                            false, "<SettingsFile>", reads ? reads->path() : QString());
    // A draft folder in the runtime folder (which a desktop empties at the
    // user's logout, a machine without one may not).
    const QString drafts = DraftParent(store.absolutePath());
    if (drafts != store.absolutePath())
        removed += DataFile::RemoveLeftovers(drafts, {"." + name + "-??????"}, false, "<SettingsFile>");
    return removed;
}

}  // namespace SettingsFile
