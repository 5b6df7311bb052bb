#include "historyentry.h"

#include <QFileInfo>
#include <QHash>
#include <QList>
#include <memory>

#include "appclock.h"
#include "datafile.h"
#include "itemorder.h"
#include "sharefiles.h"
#include "sv.h"
#include "transferslot.h"
#include "usercontactmanager.h"

namespace {

int HistoryStatus(int displayed)
{
    switch (displayed) {
    case SV::COMPLETED: return SV::HistoryCompleted;
    case SV::FILE_NOT_FOUND: return SV::HistoryFileNotFound;
    case SV::REMOVED: return SV::HistoryRemoved;
    case SV::ERROR: return SV::HistoryError;
    default: return SV::HistoryTerminated;
    }
}

// What a record counts as transferred: never more than the package holds
// (the library's count of a sender that stopped and went on can be), never
// less than nothing.
qint64 BytesOfPackage(qint64 transferred, qint64 size)
{
    return size > 0 ? qBound<qint64>(0, transferred, size) : qMax<qint64>(0, transferred);
}

QString StatusText(const HistoryEntry* entry)
{
    return SV::HistoryEntryStatusToString(static_cast<SV::HistoryEntryStatus>(entry->Status),
                                          static_cast<SV::TransferType>(entry->TransferType));
}

}  // namespace

HistoryEntry::HistoryEntry(TransferSlot* slot)
{
    CreatedDateTime = AppClock::NowMs();
    TransferCreatedDateTime = slot->CreatedDateTime;
    TransferUID = slot->TransferUID;
    TransferType = int(slot->TransferType);
    TransferName = slot->TransferName;
    TransferSize = qint64(slot->TransferSize);
    TransferredSize = BytesOfPackage(qint64(slot->TransferredSize), TransferSize);
    ShareUID = slot->ShareUID;
    URL = slot->URL;
    PeerUID = slot->PeerUID;
    PeerName = slot->PeerName;
    PeerAddress = slot->PeerAddress;
    FileCount = qMax(qint32(slot->Files.size()), slot->FileCount);
    // A download's folder followed by the name is the file's full path; an
    // upload's name is the one the receiver sees, which its share maps.
    if (FileCount != 1 || slot->Files.isEmpty())
        FilePath = slot->Folder;
    else if (slot->TransferType == SV::Download)
        FilePath = slot->Folder + slot->Files[0]->FileName;
    else
        FilePath = SharedFilePath(slot->ShareUID, slot->Folder, slot->Files[0]->FileName);
    Status = HistoryStatus(slot->DisplayedStatus);
    Init();
}

HistoryEntry::HistoryEntry(QDataStream& stream)
{
    qint8 type = 0;
    qint8 status = 0;
    QString reservedText;
    qint64 reservedNumber = 0;
    using DataFile::In;
    stream >> CreatedDateTime >> TransferCreatedDateTime >> TransferUID >> type >> In(TransferName) >>
        In(reservedText) >> TransferSize >> TransferredSize >> ShareUID >> In(URL) >> PeerUID >> In(PeerName) >>
        In(PeerAddress) >> FileCount >> In(FilePath) >> status;
    for (int i = 0; i < 4; ++i)
        stream >> reservedNumber;
    for (int i = 0; i < 4; ++i)
        stream >> In(reservedText);
    // Both become enumerations: a byte no writer makes is read as what the
    // readers of the log take it for (any direction but upload is a
    // download; an unknown end is a terminated transfer).
    TransferType = type == SV::Upload ? SV::Upload : SV::Download;
    // Records of earlier runs counted some files twice.
    TransferredSize = BytesOfPackage(TransferredSize, TransferSize);
    Status = status >= SV::HistoryCompleted && status <= SV::HistoryPending ? int(status) : int(SV::HistoryTerminated);
    Init();
}

void HistoryEntry::Init()
{
    filePixmap = QPixmap();
    filePixmapMade = false;
    if (FileCount != 1)
        TransferDataType = "";
    else
        TransferDataType = SV::GetFileType(FilePath.isEmpty() ? TransferName : FilePath);
    if (!PeerUID.isNull())
        PeerPixmap = UserContactManager::Container()->GetContactPixmap(PeerUID);
}

const QPixmap& HistoryEntry::FilePixmap() const
{
    if (!filePixmapMade && FileCount == 1) {
        const QString path = FilePath.isEmpty() ? TransferName : FilePath;
        // A file no longer there is pictured by its type alone: one picture
        // per type, shared by the records (a file that is there may have
        // one of its own).
        static QHash<QString, QPixmap> byType;
        if (QFileInfo::exists(path)) {
            filePixmap = SV::GetFilePixmap(path);
        } else {
            auto known = byType.find(TransferDataType);
            if (known == byType.end())
                known = byType.insert(TransferDataType, SV::GetFilePixmap(path));
            filePixmap = *known;
        }
    }
    filePixmapMade = true;
    return filePixmap;
}

void HistoryEntry::Serialize(QDataStream& stream) const
{
    using DataFile::Text;
    stream << CreatedDateTime << TransferCreatedDateTime << TransferUID << qint8(TransferType) << Text(TransferName)
           << QString("") << TransferSize << TransferredSize << ShareUID << Text(URL) << PeerUID << Text(PeerName)
           << Text(PeerAddress) << FileCount << Text(FilePath) << qint8(Status);
    for (int i = 0; i < 4; ++i)
        stream << qint64(0);
    for (int i = 0; i < 4; ++i)
        stream << QString("");
}

QDataStream& operator>>(QDataStream& stream, QList<HistoryEntry*>& entries)
{
    entries.clear();
    // The count is written signed. A negative one, which no writer makes,
    // is read as unknown: the entries are read up to the end, not dropped.
    quint32 count = 0;
    stream >> count;
    if (stream.status() != QDataStream::Ok)
        return stream;
    const bool known = qint32(count) >= 0;
    for (quint32 i = 0; i < count; ++i) {
        if (!known && stream.atEnd())
            break;
        auto entry = std::make_unique<HistoryEntry>(stream);
        // An entry the file ends inside is dropped: kept, it would show and
        // be stored as an empty one. The stream's status tells the loader.
        if (stream.status() != QDataStream::Ok)
            break;
        entries.append(entry.release());
    }
    return stream;
}

bool HistoryEntry::CreatedDateTimeLessThanComparer(HistoryEntry* a, HistoryEntry* b)
{
    return a->CreatedDateTime < b->CreatedDateTime;
}

bool HistoryEntry::TransferNameLessThanComparer(HistoryEntry* a, HistoryEntry* b)
{
    return ItemOrder::TextLess(a->TransferName, b->TransferName, a, b);
}

bool HistoryEntry::TransferDataTypeLessThanComparer(HistoryEntry* a, HistoryEntry* b)
{
    return ItemOrder::TextLess(a->TransferDataType, b->TransferDataType, a, b);
}

bool HistoryEntry::TransferSizeLessThanComparer(HistoryEntry* a, HistoryEntry* b)
{
    return ItemOrder::SizeLess(quint64(a->TransferSize), quint64(b->TransferSize), a, b);
}

bool HistoryEntry::PeerNameLessThanComparer(HistoryEntry* a, HistoryEntry* b)
{
    return ItemOrder::TextLess(a->PeerName, b->PeerName, a, b);
}

bool HistoryEntry::PeerAddressLessThanComparer(HistoryEntry* a, HistoryEntry* b)
{
    return ItemOrder::TextLess(a->PeerAddress, b->PeerAddress, a, b);
}

bool HistoryEntry::StatusLessThanComparer(HistoryEntry* a, HistoryEntry* b)
{
    return ItemOrder::TextLess(StatusText(a), StatusText(b), a, b);
}
