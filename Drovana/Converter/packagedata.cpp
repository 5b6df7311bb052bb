/*
 * Turns packages of the old status file into new files, one per package, nested ones included.
 * LoadPackageList and PackageData::Load call each other to read the tree of packages. Process then
 * works out the base folder and prepares each file's name and layout, and Save chooses folder,
 * extension and format. Process has to run before Save, because the file records are written from
 * what it sets.
 */
#include "packagedata.h"

#include <QDebug>

#include "appclock.h"
#include "datafile.h"
#include "settingsmanager.h"

namespace Converter {

namespace {
// Nesting deeper than this is damage, not data.
constexpr int kMaxDepth = 16;
}  // namespace

bool LoadPackageList(QDataStream& stream, QList<PackageData>& list, int depth)
{
    list.clear();
    quint32 count = 0;
    stream >> count;
    if (stream.status() != QDataStream::Ok)
        return false;
    for (quint32 i = 0; i < count; ++i) {
        PackageData package;
        const bool whole = package.Load(stream, depth);
        // Appended even when it was cut short, so that what could be read of it still reaches the
        // caller's list.
        list.append(package);
        if (!whole)
            return false;
        // Stops once the bytes run out: with a count of 3 and only two records it returns at i =
        // 1, where 2 == 3 gives false.
        if (stream.atEnd())
            return i + 1 == count;
    }
    return true;
}

bool PackageData::Load(QDataStream& stream, int depth)
{
    bool unusedFlag = false;
    qint64 unusedNumber = 0;
    qint8 unusedByte = 0;
    stream >> PackageUID >> Direction >> PauseReason >> PeerUID >> DataFile::In(PeerName) >> DataFile::In(PeerEmail) >>
        ShareFlag >> unusedFlag;
    quint32 fileCount = 0;
    stream >> fileCount;
    if (stream.status() != QDataStream::Ok)
        return false;
    Files.clear();
    // The count comes from the file, so the loop also ends at the first failed read instead of
    // running on to a damaged number.
    for (quint32 i = 0; i < fileCount && stream.status() == QDataStream::Ok; ++i) {
        FileData file;
        file.Load(stream);
        Files.append(file);
    }
    stream >> DataFile::In(FileNames) >> DataFile::In(FileType) >> TotalSize >> ShareUID >> unusedFlag >>
        WaitingApproval >> unusedNumber >> unusedByte >> FileCount >> unusedByte;
    // Top records have depth 0, so levels 0 to 15 can load, while a record at depth 16 fails.
    if (stream.status() != QDataStream::Ok || depth >= kMaxDepth)
        return false;
    return LoadPackageList(stream, Nested, depth + 1) && stream.status() == QDataStream::Ok;
}

void PackageData::Process()
{
    BaseFolder = "";
    // The first file's folder is the starting value and each later file works on the result so
    // far, so this loop must end before the names are cut by its length.
    for (int i = 0; i < Files.size(); ++i)
        BaseFolder = i == 0 ? Files[i].GetFileDir() : Files[i].BaseDir(BaseFolder);
    for (FileData& file : Files) {
        if (Direction != 0)
            file.Convert4DL();
        else if (ShareFlag)
            file.Convert4Share(BaseFolder);
        else
            file.Convert4UL(BaseFolder);
    }
    for (PackageData& nested : Nested)
        nested.Process();
}

void PackageData::WriteTransfer(QDataStream& stream) const
{
    // The casts set the width on disk: Direction and PauseReason are qint32 in memory but take one
    // byte each here.
    stream << QString("TransferSlot V1") << AppClock::NowMs() << qint8(Direction) << PackageUID
           << (ShareFlag ? ShareUID : QUuid()) << QString("") << PeerUID << DataFile::Text(PeerName)
           << DataFile::Text(PeerEmail) << QString("")
           << WaitingApproval << false << qint8(PauseReason);
    for (int i = 0; i < 4; ++i)
        stream << qint64(0);
    for (int i = 0; i < 4; ++i)
        stream << QString("");
    // The summary form only carries a positive count: a reader takes any
    // other count for the folder and file list that follow.
    if (Files.isEmpty() && FileCount > 0) {
        stream << FileCount << DataFile::Text(FileNames) << DataFile::Text(FileType) << TotalSize;
        return;
    }
    stream << qint32(0) << DataFile::Text(BaseFolder) << qint32(Files.size());
    for (const FileData& file : Files)
        file.Save(stream);
}

void PackageData::WriteShare(QDataStream& stream) const
{
    stream << QString("ShareLink V2") << AppClock::NowMs() << PackageUID << QString("");
    for (int i = 0; i < 4; ++i)
        stream << qint64(0);
    for (int i = 0; i < 4; ++i)
        stream << QString("");
    stream << DataFile::Text(BaseFolder) << qint32(Files.size());
    for (const FileData& file : Files)
        file.Save(stream);
    stream << qint32(0);
}

bool PackageData::Save(const QString& dataDir) const
{
    const bool download = Direction != 0;
    // Direction wins over ShareFlag: a download with the flag set is still written as a transfer,
    // and carries its ShareUID there.
    const bool share = !download && ShareFlag;
    const QString folder = download ? "/Downloads/" : share ? "/Shares/" : "/Uploads/";
    const QString extension = download ? ".dt.dat" : share ? ".sl.dat" : ".ut.dat";
    SettingsManager::ValidatePath(dataDir + folder);
    const QString path = dataDir + folder + PackageUID.toString() + extension;
    const bool written = DataFile::Write(path, [&](QDataStream& stream) {
        if (share)
            WriteShare(stream);
        else
            WriteTransfer(stream);
    });
    if (!written) {
        qWarning() << "<PackageData::Save> Can't open file for write.";
        return false;
    }
    bool all = true;
    // Save is called before all is tested, so one failure does not keep the other nested packages
    // from being written.
    for (const PackageData& nested : Nested)
        all = nested.Save(dataDir) && all;
    return all;
}

}  // namespace Converter
