/*
 * Writes, opens and reads data files, each as one QDataStream. Write hands the stream to the
 * caller's body and commits the file if the stream is still Ok afterwards; OpenForReading checks
 * the header text and leaves the stream placed right behind it for the caller. The reading helpers
 * keep a damaged length or count from causing a large allocation, and bad content is passed on
 * through the stream's own status.
 */
#include "datafile.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QtEndian>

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
    // The body returns nothing, so a failure inside it shows only in the stream's status. Without
    // this test a half-written file could replace the old one.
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
    // The stream keeps a pointer to the file, so the caller must keep the file alive as long as it
    // reads.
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
    // QFile::copy does not overwrite, so an older copy has to go first.
    QFile::remove(aside);
    QFile::copy(path, aside);
}

// Moves the file instead of copying it, so the path is free afterwards. On false the file is still
// at its path, but an older copy aside is already gone.
bool SetAside(const QString& path)
{
    const QString aside = path + ".damaged";
    QFile::remove(aside);
    return QFile::rename(path, aside);
}

// Limits a stored count to what the remaining bytes can hold: a count of 100000 with 1000 bytes
// left and records of 20 bytes gives 50. Without a device the result is 0.
qsizetype Reservable(const QDataStream& stream, quint32 count, qint64 recordBytes)
{
    const QIODevice* device = stream.device();
    const qint64 left = device != nullptr ? device->bytesAvailable() : 0;
    return qsizetype(qMin<qint64>(count, left / qMax<qint64>(recordBytes, 1)));
}

QDataStream& operator>>(QDataStream& stream, TextIn in)
{
    in.text.clear();
    quint32 bytes = 0;
    stream >> bytes;
    if (stream.status() != QDataStream::Ok)
        return stream;
    if (bytes == 0xFFFFFFFF)
        return stream;  // the null text
    if (bytes == 0) {
        in.text = QString("");
        return stream;
    }
    // Read in steps, so that a length the file does not back allocates
    // no more than what is there.
    constexpr quint32 kStep = 1024 * 1024;
    QByteArray raw;
    while (quint32(raw.size()) < bytes) {
        const qsizetype at = raw.size();
        // A length of 2.5 MiB is read as 1, 1 and 0.5 MiB; the first short read ends it, with the
        // text still null.
        const qsizetype step = qMin<qsizetype>(kStep, bytes - at);
        raw.resize(at + step);
        if (stream.readRawData(raw.data() + at, int(step)) != step) {
            stream.setStatus(QDataStream::ReadPastEnd);
            return stream;
        }
    }
    const qsizetype length = raw.size() / 2;
    in.text.resize(length);
    char16_t* out = reinterpret_cast<char16_t*>(in.text.data());
    const uchar* from = reinterpret_cast<const uchar*>(raw.constData());
    for (qsizetype i = 0; i < length; ++i)
        out[i] = stream.byteOrder() == QDataStream::BigEndian ? qFromBigEndian<quint16>(from + 2 * i)
                                                              : qFromLittleEndian<quint16>(from + 2 * i);
    return stream;
}

void MarkDamaged(QDataStream& stream)
{
    // setStatus keeps the first error it was given, so an earlier ReadPastEnd has to be reset
    // before the damage mark can take hold.
    stream.resetStatus();
    stream.setStatus(QDataStream::ReadCorruptData);
}

bool IsDamaged(const QDataStream& stream)
{
    return stream.status() == QDataStream::ReadCorruptData;
}

}  // namespace DataFile
