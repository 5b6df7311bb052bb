#include "heldlinks.h"

#include <QDataStream>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QUuid>
#include <algorithm>
#include <memory>
#include <optional>

#include "appclock.h"
#include "datafile.h"
#include "datafolder.h"
#include "settingsmanager.h"

namespace HeldLinks {

namespace {

const char* const kHeader = "LinkToReceive V1";
const char* const kExtension = ".lr.dat";
const char* const kFilesHeader = "FilesToShare V1";
const char* const kFilesExtension = ".fs.dat";

// One file's record, as the folder loader reads it.
struct Record {
    explicit Record(QDataStream& stream)
    {
        stream >> SinceMs >> DataFile::In(Link);
        // Only a whole record names a link: a cut one would hand a part of it on.
        if (stream.status() != QDataStream::Ok || Link.isEmpty())
            DataFile::MarkDamaged(stream);
    }
    qint64 SinceMs = 0;
    QString Link;
};

// One list of files, as the folder loader reads it.
struct FilesRecord {
    explicit FilesRecord(QDataStream& stream)
    {
        quint32 count = 0;
        stream >> SinceMs >> count;
        // The count is not trusted: the files are read until it or the end.
        for (quint32 i = 0; i < count && stream.status() == QDataStream::Ok && !stream.atEnd(); ++i) {
            QString file;
            stream >> DataFile::In(file);
            Files.append(file);
        }
        if (stream.status() != QDataStream::Ok || quint32(Files.size()) != count)
            DataFile::MarkDamaged(stream);
    }
    qint64 SinceMs = 0;
    QStringList Files;
};

// The folder is read in the order of its names, then of the times held: an
// id whose first field counts what was held in this run keeps its order
// among what was held within one millisecond, the time's resolution.
QString NewId()
{
    static quint32 heldInThisRun = 0;
    QUuid uuid = QUuid::createUuid();
    uuid.data1 = ++heldInThisRun;
    return uuid.toString();
}

// What an earlier run held of one kind, in the order it was held: each
// whole record's `Take` with its id.
template <class Record, class Held, class Take>
QList<Held> LeftOf(const char* extension, const char* header, Take take)
{
    QList<Held> left;
    const QFileInfoList files =
        QDir(Folder()).entryInfoList(QStringList("*" + QString(extension)), QDir::Files, QDir::Name);
    for (const QFileInfo& file : files) {
        const std::unique_ptr<Record> record(DataFolder::LoadItem<Record>(file.absoluteFilePath(), "HeldLinks", header));
        if (!record)
            continue;
        const QString name = file.fileName();
        left.append(take(name.left(name.size() - int(qstrlen(extension))), *record));
    }
    std::stable_sort(left.begin(), left.end(), [](const Held& a, const Held& b) { return a.SinceMs < b.SinceMs; });
    return left;
}

}  // namespace

QString Folder()
{
    return SettingsManager::DataLocation() + "/LinksToReceive";
}

QString FileOf(const QString& id)
{
    return Folder() + "/" + id + kExtension;
}

QString FilesFileOf(const QString& id)
{
    return Folder() + "/" + id + kFilesExtension;
}

QString Hold(const QString& link)
{
    return Hold(QStringList{link}).value(0);
}

QStringList Hold(const QStringList& links)
{
    // A few links: a sync each, which waits for their own bytes alone. Many
    // (thousands would take longer than the start waits for its answer): one
    // sync of the volume, which may also wait for what others wrote there.
    constexpr int kOneSyncFrom = 16;
    const bool oneSync = links.size() >= kOneSyncFrom;
    std::optional<DataFile::VolumeSync> volume;
    if (oneSync)
        volume.emplace(Folder());
    QStringList ids;
    const qint64 since = AppClock::NowMs();
    for (const QString& link : links) {
        const QString id = NewId();
        const bool written = DataFile::Write(
            FileOf(id), [&](QDataStream& stream) { stream << QString(kHeader) << since << DataFile::Text(link); },
            oneSync ? DataFile::Sync::Later : DataFile::Sync::Now);
        if (!written)
            break;
        ids << id;
    }
    if (ids.size() == links.size() && (!volume || volume->Sync()))
        return ids;
    for (const QString& id : ids)
        Release(id);
    qWarning() << "<HeldLinks::Hold>" << links.size() << "links could not be kept; not taken";
    return QStringList();
}

QString HoldFiles(const QStringList& files, const QString& heldId)
{
    const QString id = heldId.isEmpty() ? NewId() : heldId;
    const qint64 since = AppClock::NowMs();
    const bool written = DataFile::Write(FilesFileOf(id), [&](QDataStream& stream) {
        stream << QString(kFilesHeader) << since << quint32(files.size());
        for (const QString& file : files)
            stream << DataFile::Text(file);
    });
    if (!written) {
        qWarning() << "<HeldLinks::HoldFiles> The files could not be kept; not taken:" << files;
        return QString();
    }
    return id;
}

QUuid ShareOf(const QString& id)
{
    // Any fixed name space: the hold's id, random itself, makes the share's.
    static const QUuid kShares("{6c1f3a52-0d47-4b8e-9a35-2f6e8b1d7c40}");
    return QUuid::createUuidV5(kShares, id);
}

void Release(const QString& id)
{
    if (!id.isEmpty() && !QFile::remove(FileOf(id)))
        QFile::remove(FilesFileOf(id));
}

QList<Held> Left()
{
    return LeftOf<Record, Held>(kExtension, kHeader, [](const QString& id, const Record& record) {
        return Held{id, record.Link, record.SinceMs};
    });
}

QList<HeldFiles> FilesLeft()
{
    return LeftOf<FilesRecord, HeldFiles>(kFilesExtension, kFilesHeader, [](const QString& id, const FilesRecord& record) {
        return HeldFiles{id, record.Files, record.SinceMs};
    });
}

}  // namespace HeldLinks
