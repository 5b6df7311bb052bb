#include "privatemodes.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "settingsfile.h"
#include "settingsmanager.h"

namespace PrivateModes {

namespace {

const char* const kDoneKey = "Version/PrivateModes";
// Deeper than any folder the program makes.
constexpr int kDeepest = 16;
// Each change is logged up to this many, the rest counted.
constexpr int kLoggedChanges = 20;

class Tightening
{
public:
    explicit Tightening(const QString& downloadFolder) : m_DownloadFolder(downloadFolder) {}

    // The folder at the path and what it holds, from its parent (opened, or
    // AT_FDCWD for an absolute path).
    void Folder(int parent, const QString& path, const QByteArray& name, int depth)
    {
        const int fd = OpenAs(parent, name, S_IFDIR);
        if (fd < 0)
            return;
        Tighten(fd, path, 0755, 0700);
        if (path == m_DownloadFolder) {
            // The received files are the user's; the Incoming folder is
            // the program's.
            if (const int incoming = OpenAs(fd, "Incoming", S_IFDIR); incoming >= 0) {
                Tighten(incoming, path + "/Incoming", 0755, 0700);
                ::close(incoming);
            }
        } else if (depth < kDeepest) {
            Inside(fd, path, depth);
        }
        ::close(fd);
    }

    void File(int parent, const QString& path, const QByteArray& name)
    {
        const int fd = OpenAs(parent, name, S_IFREG);
        if (fd < 0)
            return;
        Tighten(fd, path, 0644, 0600);
        ::close(fd);
    }

    int Changed() const { return m_Changed; }

private:
    void Inside(int fd, const QString& path, int depth)
    {
        const int listed = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        DIR* folder = listed >= 0 ? ::fdopendir(listed) : nullptr;
        if (folder == nullptr) {
            if (listed >= 0)
                ::close(listed);
            return;
        }
        while (const dirent* entry = ::readdir(folder)) {
            const QByteArray name(entry->d_name);
            if (name == "." || name == "..")
                continue;
            struct stat status {};
            if (::fstatat(fd, name.constData(), &status, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            const QString inner = path + "/" + QFile::decodeName(name);
            if (S_ISDIR(status.st_mode))
                Folder(fd, inner, name, depth + 1);
            else if (S_ISREG(status.st_mode))
                File(fd, inner, name);
        }
        ::closedir(folder);
    }

    // Opens the name as a thing of the kind, never through a link, and only
    // when it is one (whatever took the name meanwhile).
    static int OpenAs(int parent, const QByteArray& name, mode_t kind)
    {
        const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (kind == S_IFDIR ? O_DIRECTORY : 0);
        struct stat status {};
        if (::fstatat(parent, name.constData(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
            (status.st_mode & S_IFMT) != kind)
            return -1;
        const int fd = ::openat(parent, name.constData(), flags);
        if (fd < 0)
            return -1;
        if (::fstat(fd, &status) != 0 || (status.st_mode & S_IFMT) != kind) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    void Tighten(int fd, const QString& path, mode_t from, mode_t to)
    {
        struct stat status {};
        if (::fstat(fd, &status) != 0 || status.st_uid != ::geteuid() || (status.st_mode & 07777) != from)
            return;
        if (::fchmod(fd, to) != 0) {
            qWarning().noquote() << "<PrivateModes> Could not make private:" << path << "-"
                                 << QString::fromLocal8Bit(std::strerror(errno));
            return;
        }
        if (++m_Changed <= kLoggedChanges)
            qDebug().noquote() << QString("<PrivateModes> Made private (%1 to %2): %3")
                                     .arg(from, 0, 8)
                                     .arg(to, 0, 8)
                                     .arg(path);
    }

    QString m_DownloadFolder;
    int m_Changed = 0;
};

}  // namespace

int MakePrivate(const QString& dataFolder, const QString& downloadFolder, const QString& settingsFile)
{
    Tightening tightening(QFileInfo(downloadFolder).absoluteFilePath());
    const QString data = QFileInfo(dataFolder).absoluteFilePath();
    tightening.Folder(AT_FDCWD, data, QFile::encodeName(data), 0);
    const QString settings = QFileInfo(settingsFile).absoluteFilePath();
    const QString settingsFolder = QFileInfo(settings).absolutePath();
    if (const int folder = ::open(QFile::encodeName(settingsFolder).constData(),
                                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        folder >= 0) {
        // The store's folder is the program's, its other files not this
        // program's to change.
        tightening.Folder(AT_FDCWD, settingsFolder, QFile::encodeName(settingsFolder), kDeepest);
        tightening.File(folder, settings, QFile::encodeName(QFileInfo(settings).fileName()));
        ::close(folder);
    }
    const int changed = tightening.Changed();
    if (changed > kLoggedChanges)
        qDebug().noquote() << "<PrivateModes> and" << changed - kLoggedChanges << "more made private";
    if (changed > 0)
        qDebug().noquote() << "<PrivateModes> Folders and files left readable by others by an earlier version:"
                          << changed << "made the user's alone";
    return changed;
}

void MakePrivateOnce()
{
    if (SettingsFile::Read()->value(kDoneKey, false).toBool())
        return;
    MakePrivate(SettingsManager::DataLocation(), SettingsManager::DownloadFolder(), SettingsFile::Path());
    if (!SettingsFile::Write([](QSettings& settings) { settings.setValue(kDoneKey, true); }))
        qWarning() << "<PrivateModes> Not marked as done; the next start looks again.";
}

}  // namespace PrivateModes
