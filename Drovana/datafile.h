#pragma once

// The application's data files: one QDataStream over the whole file in the
// stream format of version 12 (big-endian), written through QSaveFile so
// that a failed write leaves the old file.

#include <QDataStream>
#include <QFile>
#include <QString>
#include <functional>

namespace DataFile {

// Qt 4.8's stream format (version 12): the stored files depend on it.
constexpr QDataStream::Version kStreamVersion = QDataStream::Qt_4_8;
// No list of a data file holds more items; a larger count is damage.
constexpr quint32 kMaxItems = 100000;

// A text as the files store it: empty, never null (a null text is written
// differently), unless a format asks for a null one.
inline QString Text(const QString& text)
{
    return text.isNull() ? QString("") : text;
}

// Writes the file through the body; false when anything failed (the old
// file then stays).
bool Write(const QString& path, const std::function<void(QDataStream&)>& body);
enum class OpenResult { Opened, Missing, Unreadable, OtherFormat };
// Opens the file for reading and checks its header text; logs each step
// under the prefix ("<Owner::Load>"). A file of another format is deleted.
OpenResult OpenForReading(QFile& file, QDataStream& stream, const QString& header, const QString& logPrefix);
// Copies a damaged file aside (".damaged" appended), replacing an older copy.
void KeepDamaged(const QString& path);

}  // namespace DataFile
