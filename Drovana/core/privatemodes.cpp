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
// The program's own folders in the data folder: the library's, and those of
// the items (received packages, transfers, shares, contacts' pictures).
const char* const kOwnFolders[] = {"Data",      "Data/Downloads", "Data/Uploads", "Inbox",
                                   "Downloads", "Uploads",        "Shares",       "Contacts"};
// Each change is logged up to this many, the rest counted.
constexpr int kLoggedChanges = 20;

class Tightening
{
public:
    // The folder at the name in its parent (opened, or AT_FDCWD for an
    // absolute path), and with `files` the files directly in it.
    void Folder(int parent, const QString& path, const QByteArray& name, bool files)
    {
        const int fd = OpenAs(parent, name, S_IFDIR);
        if (fd < 0)
            return;
        Tighten(fd, path, 0755, 0700);
        if (files)
            Files(fd, path);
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

private:
    void Files(int fd, const QString& path)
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
            struct stat status {};
            if (::fstatat(fd, name.constData(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(status.st_mode))
                File(fd, path + "/" + QFile::decodeName(name), name);
        }
        ::closedir(folder);
    }

    void Tighten(int fd, const QString& path, mode_t from, mode_t to)
    {
        struct stat status {};
        // A file with another name is also a file elsewhere, which is not
        // this program's to change.
        if (::fstat(fd, &status) != 0 || status.st_uid != ::geteuid() || (status.st_mode & 07777) != from ||
            (S_ISREG(status.st_mode) && status.st_nlink != 1))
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

    int m_Changed = 0;
};

}  // namespace

int MakePrivate(const QString& dataFolder, const QString& settingsFile)
{
    Tightening tightening;
    const QString data = QFileInfo(dataFolder).absoluteFilePath();
    tightening.Folder(AT_FDCWD, data, QFile::encodeName(data), true);
    if (const int top = ::open(QFile::encodeName(data).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        top >= 0) {
        for (const char* own : kOwnFolders) {
            // Each step from the one before, never through a link.
            const QList<QByteArray> steps = QByteArray(own).split('/');
            int parent = ::fcntl(top, F_DUPFD_CLOEXEC, 0);
            for (qsizetype step = 0; parent >= 0 && step + 1 < steps.size(); ++step) {
                const int next = Tightening::OpenAs(parent, steps[step], S_IFDIR);
                ::close(parent);
                parent = next;
            }
            if (parent >= 0) {
                tightening.Folder(parent, data + "/" + own, steps.last(), true);
                ::close(parent);
            }
        }
        ::close(top);
    }
    const QString settings = QFileInfo(settingsFile).absoluteFilePath();
    const QString settingsFolder = QFileInfo(settings).absolutePath();
    if (const int folder = ::open(QFile::encodeName(settingsFolder).constData(),
                                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        folder >= 0) {
        // The store's folder is the program's, its other files not this
        // program's to change.
        tightening.Folder(AT_FDCWD, settingsFolder, QFile::encodeName(settingsFolder), false);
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
    MakePrivate(SettingsManager::DataLocation(), SettingsFile::Path());
    if (!SettingsFile::Write([](QSettings& settings) { settings.setValue(kDoneKey, true); }))
        qWarning() << "<PrivateModes> Not marked as done; the next start looks again.";
}

}  // namespace PrivateModes
