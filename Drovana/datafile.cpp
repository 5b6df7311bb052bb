#include "datafile.h"

#include <QDebug>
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

OpenResult OpenForReading(QFile& file, QDataStream& stream, const QString& header, const QString& logPrefix)
{
    qDebug().noquote() << logPrefix << "Loading from file: " << file.fileName();
    if (!file.exists()) {
        qDebug().noquote() << logPrefix << "File does not exist.";
        return OpenResult::Missing;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        qWarning().noquote() << logPrefix << "Cannot open file for read.";
        return OpenResult::Unreadable;
    }
    qDebug().noquote() << logPrefix << "Loading from stream";
    stream.setDevice(&file);
    stream.setVersion(kStreamVersion);
    QString found;
    stream >> found;
    if (found != header) {
        qDebug().noquote() << logPrefix << "Invalid file version: " << found;
        file.close();
        file.remove();
        return OpenResult::OtherFormat;
    }
    return OpenResult::Opened;
}

void KeepDamaged(const QString& path)
{
    const QString aside = path + ".damaged";
    QFile::remove(aside);
    QFile::copy(path, aside);
}

}  // namespace DataFile
