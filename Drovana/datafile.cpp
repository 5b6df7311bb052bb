#include "datafile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace DataFile {

bool Write(const QString& path, const std::function<void(QDataStream&)>& body)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    QDataStream stream(&file);
    stream.setVersion(kStreamVersion);
    body(stream);
    if (stream.status() != QDataStream::Ok) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}

void KeepDamaged(const QString& path)
{
    const QString aside = path + ".damaged";
    QFile::remove(aside);
    QFile::copy(path, aside);
}

}  // namespace DataFile
