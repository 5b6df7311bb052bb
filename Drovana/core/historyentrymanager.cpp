#include "historyentrymanager.h"

#include <QDebug>
#include <QFile>

#include "appclock.h"
#include "datafile.h"
#include "historyentry.h"
#include "itemorder.h"
#include "settingsmanager.h"

HistoryEntryManager* HistoryEntryManager::_Container = nullptr;

namespace {
const char* const kHeader = "History V3";

QDateTime NowUtc()
{
    return QDateTime::fromMSecsSinceEpoch(AppClock::NowMs(), Qt::UTC);
}
}  // namespace

HistoryEntryManager::HistoryEntryManager(const QString& path) : FilePath(path), StatisticsStart(NowUtc()) {}

HistoryEntryManager* HistoryEntryManager::Container()
{
    if (_Container == nullptr)
        _Container = new HistoryEntryManager(SettingsManager::DataLocation() + "/History.dat");
    return _Container;
}

bool HistoryEntryManager::Load()
{
    QFile file(FilePath);
    QDataStream stream;
    // Another header: the file is set aside and the history starts empty.
    if (DataFile::OpenForReading(file, stream, kHeader, "<HistoryEntryManager::PropertyBag::Load> ") !=
        DataFile::OpenResult::Opened)
        return false;
    QDateTime start;
    qint64 up = 0;
    qint64 down = 0;
    stream >> start >> up >> down;
    if (stream.status() == QDataStream::Ok) {
        StatisticsStart = start;
        UploadBytes = up;
        DownloadBytes = down;
    }
    stream >> HistoryEntries;
    // Bytes after the last entry the count names are no part of any entry
    // and no writer makes them: the file is damaged all the same.
    const bool damaged = stream.status() != QDataStream::Ok || !stream.atEnd();
    file.close();
    // The entries read whole stay (the next store writes them); the damaged
    // file is kept for a look later, as the other data files are.
    if (damaged) {
        qWarning() << "<HistoryEntryManager::PropertyBag::Load> Damaged file kept aside, entries read:"
                   << HistoryEntries.size();
        DataFile::KeepDamaged(FilePath);
    }
    qDebug() << "<HistoryEntryManager::PropertyBag::Load> Loaded from stream";
    return true;
}

bool HistoryEntryManager::Store()
{
    SettingsManager::ValidatePath(SettingsManager::DataLocation());
    qDebug() << "<HistoryEntryManager::PropertyBag::Save> Saving to file: " << FilePath;
    const bool saved = DataFile::Write(FilePath, [&](QDataStream& stream) {
        stream << QString(kHeader) << StatisticsStart << UploadBytes << DownloadBytes << qint32(HistoryEntries.size());
        for (const HistoryEntry* entry : HistoryEntries)
            entry->Serialize(stream);
    });
    if (!saved) {
        qWarning() << "<HistoryEntryManager::PropertyBag::Save> Cannot open file for write.";
        return false;
    }
    qDebug() << "<HistoryEntryManager::PropertyBag::Save> Saved to stream";
    return true;
}

void HistoryEntryManager::AddHistoryEntry(HistoryEntry* entry)
{
    if (entry->TransferType == 0)
        UploadBytes += entry->TransferredSize;
    else
        DownloadBytes += entry->TransferredSize;
    HistoryEntries.append(entry);
    emit HistoryEntryAdded(entry);
}

void HistoryEntryManager::RemoveHistoryEntry(HistoryEntry* entry)
{
    HistoryEntries.removeAll(entry);
    emit HistoryEntryRemoved(entry);
}

void HistoryEntryManager::DeleteAll()
{
    qDeleteAll(HistoryEntries);
    HistoryEntries.clear();
    emit Reset();
}

void HistoryEntryManager::ResetStatistics()
{
    UploadBytes = 0;
    DownloadBytes = 0;
    StatisticsStart = NowUtc();
    Container()->Store();
}

HistoryEntry* HistoryEntryManager::GetEntryByShareUID(const QUuid& uid) const
{
    for (int i = HistoryEntries.size() - 1; i >= 0; --i)
        if (HistoryEntries[i]->ShareUID == uid)
            return HistoryEntries[i];
    return nullptr;
}

QList<HistoryEntry*> HistoryEntryManager::GetSortedHistoryEntrysByTransferName() const
{
    return ItemOrder::SortedCopy(HistoryEntries, &HistoryEntry::TransferNameLessThanComparer);
}

QList<HistoryEntry*> HistoryEntryManager::GetSortedHistoryEntrysByTransferDataType() const
{
    qDebug() << ">>>>>>>> GetSortedHistoryEntrysByTransferDataType";
    return ItemOrder::SortedCopy(HistoryEntries, &HistoryEntry::TransferDataTypeLessThanComparer);
}

QList<HistoryEntry*> HistoryEntryManager::GetSortedHistoryEntrysByTransferSize() const
{
    return ItemOrder::SortedCopy(HistoryEntries, &HistoryEntry::TransferSizeLessThanComparer);
}

QList<HistoryEntry*> HistoryEntryManager::GetSortedHistoryEntrysByPeerName() const
{
    return ItemOrder::SortedCopy(HistoryEntries, &HistoryEntry::PeerNameLessThanComparer);
}

QList<HistoryEntry*> HistoryEntryManager::GetSortedHistoryEntrysByPeerAddress() const
{
    return ItemOrder::SortedCopy(HistoryEntries, &HistoryEntry::PeerAddressLessThanComparer);
}

QList<HistoryEntry*> HistoryEntryManager::GetSortedHistoryEntrysByStatus() const
{
    return ItemOrder::SortedCopy(HistoryEntries, &HistoryEntry::StatusLessThanComparer);
}
