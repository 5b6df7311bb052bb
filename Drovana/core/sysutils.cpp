/*
 * Passes operating-system requests on to MacHelper or QDesktopServices, converting paths with
 * SV::PathToOSPath before a file or folder is opened. The free-space query can be diverted to one
 * process-wide replaceable function, and the executable check works directly on stat results and
 * file contents.
 */
#include "sysutils.h"

#include <QDesktopServices>
#include <QFile>
#include <QFileInfo>
#include <QUrl>

#include "machelper.h"
#include "sv.h"

#include <sys/stat.h>

namespace
{
// A function-local static is built on first use, so a source can be set even while other static
// objects are still being constructed.
SysUtils::SpaceSource& Source()
{
    static SysUtils::SpaceSource source;
    return source;
}
}  // namespace

void SysUtils::SetSpaceSource(SpaceSource source)
{
    Source() = std::move(source);
}

bool SysUtils::GetFreeTotalSpace(const QString& path, quint64& first, quint64& second)
{
    if (Source())
        return Source()(path, first, second);
    MacHelper::readAttributesForFileSystemAtPath(path.toUtf8().constData(), &first, &second);
    return true;
}

bool SysUtils::OpenFile(const QString& path, const QString&)
{
    return MacHelper::openFile(SV::PathToOSPath(path).toUtf8().constData());
}

bool SysUtils::OpenFolder(const QString& path)
{
    return QDesktopServices::openUrl(QUrl::fromLocalFile(SV::PathToOSPath(path)));
}

bool SysUtils::OpenFolderAndSelectFile(const QString& path)
{
    // Revealing needs the file to exist; if it is gone or cannot be revealed, the path from
    // SV::GetFilePath is opened instead.
    if (QFileInfo::exists(path) && MacHelper::showContentFolder(SV::PathToOSPath(path).toUtf8().constData()))
        return true;
    return OpenFolder(SV::GetFilePath(path));
}

QByteArray SysUtils::CreateSSBookmark(const QString& path, bool isFolder)
{
    return MacHelper::CreateSSBookmark(path, isFolder);
}

QString SysUtils::GetInstalledMailClientsString()
{
    return QString();
}

bool SysUtils::IsThisProgramsFile(const QString& path)
{
    struct stat file;
    struct stat own;
    // stat follows symbolic links, so a link is judged by its target.
    if (::stat(QFile::encodeName(path).constData(), &file) != 0 || ::stat("/proc/self/exe", &own) != 0 ||
        !S_ISREG(file.st_mode))
        return false;
    if (file.st_dev == own.st_dev && file.st_ino == own.st_ino)
        return true;
    // Copies have equal sizes, so both files are read whole into memory only when they could
    // match.
    if (file.st_size != own.st_size)
        return false;
    QFile theirs(path);
    QFile ours("/proc/self/exe");
    return theirs.open(QIODevice::ReadOnly) && ours.open(QIODevice::ReadOnly) && theirs.readAll() == ours.readAll();
}
