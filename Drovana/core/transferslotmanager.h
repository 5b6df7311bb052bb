#pragma once

// The container of the transfer slots of one direction (uploads or
// downloads): one "TransferSlot V1" file per slot in its folder, loaded at
// start-up, written slot by slot when dirty, sorted copies for the lists.
// Two lazily made singletons, GUI thread, never deleted.

#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QUuid>

class TransferSlot;

class TransferSlotManager : public QObject
{
    Q_OBJECT
public:
    TransferSlotManager(const QString& directory, const QString& extension);

    static TransferSlotManager* UploadsContainer();
    static TransferSlotManager* DownloadsContainer();

    bool Load();
    // Writes every changed item; false when any could not be written (it
    // stays marked changed, for the next try).
    bool CommitChanges();
    TransferSlot* GetTransferSlotByTransferUID(const QUuid& uid) const;
    TransferSlot* GetTransferSlotByShareUID(const QUuid& uid) const;
    // Removes the slot and its file; `keep` as TransferSlot::Finish takes it.
    void DeleteTransferSlot(TransferSlot* slot, const QSet<QUuid>& keep = {});
    void RemoveTransferSlotFile(TransferSlot* slot);
    QString TransferSlotFilePath(TransferSlot* slot) const;

    QList<TransferSlot*> GetSortedTransferSlotsByTransferName() const;
    QList<TransferSlot*> GetSortedTransferSlotsByTransferDataType() const;
    QList<TransferSlot*> GetSortedTransferSlotsByTransferSize() const;
    QList<TransferSlot*> GetSortedTransferSlotsByPeerName() const;
    QList<TransferSlot*> GetSortedTransferSlotsByPeerAddress() const;
    QList<TransferSlot*> GetSortedTransferSlotsByTransferStatus() const;

    QString Directory;
    QString Extension;
    QList<TransferSlot*> TransferSlots;

signals:
    void TransferSlotAdded(TransferSlot* slot);
    void TransferSlotRemoved(TransferSlot* slot);

private:
    static TransferSlotManager* _UploadsContainer;
    static TransferSlotManager* _DownloadsContainer;
};
