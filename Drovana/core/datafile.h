#pragma once

// The application's data files: one QDataStream over the whole file in the
// stream format of version 12 (big-endian), written to a new file beside it
// that takes its name once whole on the disk, so that a failed write leaves
// the old file.
//
// Reading trusts no count and no length of a file: a list is read until its
// count or the end of the file, whichever comes first, and room is reserved
// for no more records than the bytes left could hold.

#include <QDataStream>
#include <QFile>
#include <QString>
#include <QStringList>
#include <functional>
#include <sys/stat.h>

namespace DataFile {

// Qt 4.8's stream format (version 12): the stored files depend on it.
constexpr QDataStream::Version kStreamVersion = QDataStream::Qt_4_8;

// A text as the files store it: empty, never null (a null text is written
// differently), unless a format asks for a null one.
inline QString Text(const QString& text)
{
    return text.isNull() ? QString("") : text;
}

// Writes the file through the body; false when anything failed (the old
// file then stays whole): every byte written reaches the disk before the
// new file takes the old one's name.
// A file written anew keeps the mode of the one it replaces; a new one is
// the user's alone (0600). Sync::Later leaves the bytes to one
// VolumeSync after many such files: until it returned, none of them is
// sure to be whole.
enum class Sync { Now, Later };
bool Write(const QString& path, const std::function<void(QDataStream&)>& body, Sync sync = Sync::Now);
// One sync for the files a folder is given with Sync::Later. Made before
// they are written, so that a failure to write one back is reported: the
// volume's errors count from its opening.
class VolumeSync
{
public:
    explicit VolumeSync(const QString& folder);
    ~VolumeSync();
    VolumeSync(const VolumeSync&) = delete;
    VolumeSync& operator=(const VolumeSync&) = delete;
    // Brings the volume's written bytes and the folder's names to the disk;
    // false when that failed.
    bool Sync();

private:
    QString m_Folder;
    int m_Fd = -1;
};
// Makes the folder and every missing one above it, each readable by the
// user alone (0700): they name the user's contacts, files and messages. A
// folder made before keeps the mode the user gave it.
bool MakePrivateFolder(const QString& path);
// Why the last Write of this thread failed: the file, the system's words,
// and whether the disk (or the user's quota) is full.
struct WriteFailure {
    QString path;
    QString reason;
    bool diskFull = false;
};
const WriteFailure& LastFailure();
// A failure of a write made on another thread, told to this one's LastFailure.
void NoteFailure(const WriteFailure& failure);
// The bytes Write would write through the body: made where the data lives,
// written elsewhere (BackgroundWriter).
QByteArray Bytes(const std::function<void(QDataStream&)>& body);
// Whether the disk that holds the folder has next to no room left (a
// writer of its own, such as a journal, learns its failure's cause here).
bool DiskFullAt(const QString& folder);
// Whether anything has the name, a link to nothing included.
bool NameTaken(const QString& path);
// Removes, in the folder alone (never in a folder below it), the new files
// saves cut by a crash left beside the data files whose names `dataFile`
// accepts: the name Write gives them (the data file's, ".tmp-" and eight
// hex digits), when they are the user's own file with no other name, never
// a link nor a folder, and a minute old and more (a save takes
// milliseconds; a younger one may be a save running now). Each removal is
// logged after `tag`; returns how many. At the start of the instance.
int RemoveLeftovers(const QString& folder, const std::function<bool(const QString&)>& dataFile, const QString& tag);
// RemoveLeftovers for every data file of the program: in the data folder
// and in its folders of items, by the names their owners give them. No
// other folder is looked at: the download folder and whatever a sender
// named stay, wherever they are.
int RemoveTemporaries(const QString& dataFolder);
// The mode a file written anew at the path takes: the one the user gave the
// file it replaces (the user's own regular file; a link's target is not the
// file), else the user's alone (0600).
mode_t ModeToKeep(const QString& path);
// Whether a file opened for writing in place is the user's own regular file
// with no other name: a hard link would carry the bytes (and a cut) to a
// file elsewhere, and another owner's file would receive them.
bool OwnSoleFile(const struct stat& status);
// Gives the file the new name, replacing whatever has it (a link there is
// replaced, never written through as Qt's rename does when the system's
// refuses). False when the system refused.
bool MoveTo(const QString& from, const QString& to);
enum class OwnFile { Opened, Missing, NotOwn, Unreadable };
// Opens the file for reading when it is the user's own regular file with no
// other name (OwnSoleFile): never through a link at its name, and checked on
// what was opened, so that a file swapped in after a look at the name is
// never the one read; a FIFO there does not hold the open. Another user's
// file, or a file another may reach by a second name, is not the user's
// data: NotOwn. The reason of Unreadable goes to `reason` when given.
OwnFile OpenOwnFile(const QString& path, QFile& file, QString* reason = nullptr);
enum class OpenResult { Opened, Missing, Unreadable, OtherFormat, NotOwn };
// Opens the file for reading (OpenOwnFile) and checks its header text; logs
// each step under the prefix ("<Owner::Load>"). A file with another header
// (a damaged one, a later version's) is set aside, never deleted:
// OtherFormat, and the owner starts empty. A file that is not the user's
// own alone is left as it is, unread (NotOwn): the owner starts empty, and
// its next store gives the name a file of the user's own.
OpenResult OpenForReading(QFile& file, QDataStream& stream, const QString& header, const QString& logPrefix);
// A damaged file whose whole records were read: copies it aside (".damaged"
// appended) and leaves it in place for the next store to replace. False
// when no copy could be made.
bool KeepDamaged(const QString& path);
// Moves a file aside under the same name (".damaged" appended), so that it
// is kept and not read again.
//
// Both keep an earlier, different ".damaged" copy as "<name>.damaged.<n>"
// (the first free n): ".damaged" holds the newest, and no copy is lost.
bool SetAside(const QString& path);

// How many records of at least `recordBytes` each the rest of the stream can
// hold, at most `count`: the room a list may reserve.
qsizetype Reservable(const QDataStream& stream, quint32 count, qint64 recordBytes);

// A stored text, read with `stream >> DataFile::In(text)`. Like Qt's own
// reader, but a byte count that is odd (no writer makes one) damages that
// text alone: all its bytes are read and the last one dropped, so that the
// values after it are read in place instead of from inside the text.
struct TextIn {
    QString& text;
};
inline TextIn In(QString& text)
{
    return TextIn{text};
}
QDataStream& operator>>(QDataStream& stream, TextIn in);

// A record whose bytes read well but hold a value no writer makes (an
// enumeration out of range) marks its stream; the loader then refuses it.
void MarkDamaged(QDataStream& stream);
bool IsDamaged(const QDataStream& stream);

}  // namespace DataFile
