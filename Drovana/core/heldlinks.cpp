#include "heldlinks.h"

#include <QDataStream>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QUuid>
#include <algorithm>
#include <memory>

#include "appclock.h"
#include "datafile.h"
#include "datafolder.h"
#include "settingsmanager.h"

namespace HeldLinks {

namespace {

const char* const kHeader = "LinkToReceive V1";
const char* const kExtension = ".lr.dat";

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

}  // namespace

QString Folder()
{
    return SettingsManager::DataLocation() + "/LinksToReceive";
}

QString FileOf(const QString& id)
{
    return Folder() + "/" + id + kExtension;
}

QString Hold(const QString& link)
{
    // The folder is read in the order of its names, then of the times held:
    // an id whose first field counts the links held in this run keeps their
    // order among those held within one millisecond, the time's resolution.
    static quint32 heldInThisRun = 0;
    QUuid uuid = QUuid::createUuid();
    uuid.data1 = ++heldInThisRun;
    const QString id = uuid.toString();
    const qint64 since = AppClock::NowMs();
    const bool written = DataFile::Write(FileOf(id), [&](QDataStream& stream) {
        stream << QString(kHeader) << since << DataFile::Text(link);
    });
    if (!written) {
        qWarning() << "<HeldLinks::Hold> The link could not be kept; not taken:" << link;
        return QString();
    }
    return id;
}

void Release(const QString& id)
{
    if (!id.isEmpty())
        QFile::remove(FileOf(id));
}

QList<Held> Left()
{
    QList<Held> left;
    const QFileInfoList files =
        QDir(Folder()).entryInfoList(QStringList("*" + QString(kExtension)), QDir::Files, QDir::Name);
    for (const QFileInfo& file : files) {
        const std::unique_ptr<Record> record(
            DataFolder::LoadItem<Record>(file.absoluteFilePath(), "HeldLinks", kHeader));
        if (!record)
            continue;
        const QString name = file.fileName();
        left.append(Held{name.left(name.size() - int(qstrlen(kExtension))), record->Link, record->SinceMs});
    }
    std::stable_sort(left.begin(), left.end(), [](const Held& a, const Held& b) { return a.SinceMs < b.SinceMs; });
    return left;
}

}  // namespace HeldLinks
