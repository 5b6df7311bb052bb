#pragma once

// The history of ended transfers and the traffic counters of the current
// statistics period, kept in "History.dat". Singleton, GUI thread, never
// deleted; owns its entries.

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>
#include <QUuid>

class HistoryEntry;

class HistoryEntryManager : public QObject
{
    Q_OBJECT
public:
    explicit HistoryEntryManager(const QString& path);
    static HistoryEntryManager* Container();

    bool Load();
    bool Store();
    void AddHistoryEntry(HistoryEntry* entry);
    void RemoveHistoryEntry(HistoryEntry* entry);
    void DeleteAll();
    void ResetStatistics();
    HistoryEntry* GetEntryByShareUID(const QUuid& uid) const;

    QList<HistoryEntry*> GetSortedHistoryEntrysByTransferName() const;
    QList<HistoryEntry*> GetSortedHistoryEntrysByTransferDataType() const;
    QList<HistoryEntry*> GetSortedHistoryEntrysByTransferSize() const;
    QList<HistoryEntry*> GetSortedHistoryEntrysByPeerName() const;
    QList<HistoryEntry*> GetSortedHistoryEntrysByPeerAddress() const;
    QList<HistoryEntry*> GetSortedHistoryEntrysByStatus() const;

    QString FilePath;
    QDateTime StatisticsStart;
    qint64 UploadBytes = 0;
    qint64 DownloadBytes = 0;
    QList<HistoryEntry*> HistoryEntries;

signals:
    void HistoryEntryAdded(HistoryEntry* entry);
    void HistoryEntryRemoved(HistoryEntry* entry);
    void Reset();

private:
    static HistoryEntryManager* _Container;
};
