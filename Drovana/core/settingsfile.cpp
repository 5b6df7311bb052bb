#include "settingsfile.h"

#include <QDebug>
#include <QFile>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

#include "datafile.h"

namespace SettingsFile {

QString Path()
{
    return QSettings().fileName();
}

namespace {

// Where the draft's folder is made: the user's runtime folder, private to
// the user and kept in memory where the system has one (the draft's syncs
// and its removal then cost the window thread nothing); beside the store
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
    const QString parent = DraftParent(folder);
    QTemporaryDir work(parent + "/.Drovana.conf-XXXXXX");
    if (!work.isValid()) {
        qWarning().noquote() << "<SettingsFile::Write> The settings could not be made in" << parent << "-"
                             << work.errorString();
        return false;
    }
    const QString draft = work.path() + "/" + QFileInfo(path).fileName();
    // The draft goes once its text is read: it is written plainly, without
    // the sync of Qt's copy.
    QFile now(path);
    if (now.exists()) {
        // The copy fails at either end: a store that cannot be read, or a
        // full disk under the draft. The log gives what the copy met.
        QFile copy(draft);
        QByteArray bytes;
        const bool read = now.open(QIODevice::ReadOnly) && ((bytes = now.readAll()), now.error() == QFile::NoError);
        QFile& failed = !read ? now : copy;
        if (!read || !copy.open(QIODevice::WriteOnly) || copy.write(bytes) != bytes.size() || !copy.flush()) {
            qWarning().noquote() << "<SettingsFile::Write> The settings could not be copied to be changed:" << path
                                 << "-" << failed.errorString();
            return false;
        }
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
    const QByteArray bytes = made.readAll();
    const bool written = DataFile::Write(path, [&](QDataStream& stream) {
        stream.writeRawData(bytes.constData(), int(bytes.size()));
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
    // The names Write gives its draft folder and the data file writer its
    // whole file before it takes the store's name.
    int removed = DataFile::RemoveLeftovers(store.absolutePath(), {"." + name + "-??????", name + ".tmp-????????"},
                                            false, "<SettingsFile>");
    // A draft folder in the runtime folder (which a desktop empties at the
    // user's logout, a machine without one may not).
    const QString drafts = DraftParent(store.absolutePath());
    if (drafts != store.absolutePath())
        removed += DataFile::RemoveLeftovers(drafts, {"." + name + "-??????"}, false, "<SettingsFile>");
    return removed;
}

}  // namespace SettingsFile
