// The file-type pictures of the models' rows. QFileIconProvider, the one
// source of the desktop's file-type icons, is part of the widget module: this
// is the core's only use of it, kept apart so that the rest of the core is
// built without the widget headers. GUI thread (needs the QApplication).

#include "sv.h"

#include <fcntl.h>
#include <unistd.h>

#include <QDebug>
#include <QFile>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QIcon>
#include <QRegularExpression>
#include <QStandardPaths>

namespace SV {

QPixmap GetFilePixmap(const QString& path, int)
{
    QFileInfo info(path);
    QFileIconProvider provider;
    if (!info.exists()) {
        // Only a plain suffix names a substitute file: the path comes from
        // outside (a peer's file name) and must not lead elsewhere.
        static const QRegularExpression plainSuffix("^[A-Za-z0-9]{1,16}$");
        const QString suffix = GetFileType(path);
        if (!plainSuffix.match(suffix).hasMatch())
            return provider.icon(QFileIconProvider::File).pixmap(32, 32, QIcon::Normal, QIcon::Off);
        const QString substitute =
            NormalizePath(QStandardPaths::writableLocation(QStandardPaths::TempLocation)) + "/temp." + suffix;
        // Made anew, never opened through what is there: another user may
        // have put a link at this shared name.
        const int fd = ::open(QFile::encodeName(substitute).constData(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::close(fd);
            qDebug() << "<GenerateTempFileOfType> Generated: " << substitute;
        }
        info = QFileInfo(substitute);
    }
    QIcon icon = provider.icon(info);
    if (icon.isNull())
        icon = provider.icon(QFileIconProvider::File);
    return icon.pixmap(32, 32, QIcon::Normal, QIcon::Off);
}

}  // namespace SV
