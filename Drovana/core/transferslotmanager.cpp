/*
 * Keeps the live slots of each transfer direction in one list and maps each slot to a file named
 * after its TransferUID. The two accessors create a manager on first use; after that, Load fills
 * TransferSlots, the lookups and sorted getters read it, and CommitChanges writes back the slots
 * marked Dirty. Deleting a slot takes it out of the list and removes its file in one step, so the
 * folder and the list stay in line.
 */
#include "transferslotmanager.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <algorithm>

#include "datafolder.h"
#include "itemorder.h"
#include "settingsmanager.h"
#include "transferslot.h"

TransferSlotManager* TransferSlotManager::_UploadsContainer = nullptr;
TransferSlotManager* TransferSlotManager::_DownloadsContainer = nullptr;

TransferSlotManager::TransferSlotManager(const QString& directory, const QString& extension)
    : Directory(directory), Extension(extension)
{
}

TransferSlotManager* TransferSlotManager::UploadsContainer()
{
    // The data location is read only on this first call; the folder stays fixed for the life of
    // the instance.
    if (_UploadsContainer == nullptr)
        _UploadsContainer = new TransferSlotManager(SettingsManager::DataLocation() + "/Uploads", ".ut.dat");
    return _UploadsContainer;
}

TransferSlotManager* TransferSlotManager::DownloadsContainer()
{
    if (_DownloadsContainer == nullptr)
        _DownloadsContainer = new TransferSlotManager(SettingsManager::DataLocation() + "/Downloads", ".dt.dat");
    return _DownloadsContainer;
}

bool TransferSlotManager::Load()
{
    return DataFolder::Load(Directory, Extension, "TransferSlotManager", &TransferSlot::Load,
                            &TransferSlot::CreatedDateTimeLessThanComparer, TransferSlots);
}

bool TransferSlotManager::CommitChanges()
{
    SettingsManager::ValidatePath(Directory);
    qDebug() << "<TransferSlotManager::CommitChanges> Start.";
    bool written = true;
    for (TransferSlot* slot : TransferSlots) {
        // Save stands to the left of && so that it runs even after an earlier failure. With three
        // dirty slots where the first fails, the other two are still written and the result is
        // false.
        if (slot->Dirty)
            written = slot->Save(TransferSlotFilePath(slot)) && written;
    }
    qDebug() << "<TransferSlotManager::CommitChanges> Finished.";
    return written;
}

QString TransferSlotManager::TransferSlotFilePath(TransferSlot* slot) const
{
    // QUuid::toString puts braces around the id, so an upload slot's file is named "{...}.ut.dat".
    // The same path serves saving and removal, so a change here would orphan the files already on
    // disk.
    return Directory + "/" + slot->TransferUID.toString() + Extension;
}

TransferSlot* TransferSlotManager::GetTransferSlotByTransferUID(const QUuid& uid) const
{
    for (TransferSlot* slot : TransferSlots)
        if (slot->TransferUID == uid)
            return slot;
    return nullptr;
}

TransferSlot* TransferSlotManager::GetTransferSlotByShareUID(const QUuid& uid) const
{
    for (TransferSlot* slot : TransferSlots)
        if (slot->ShareUID == uid)
            return slot;
    return nullptr;
}

// The order matters: the slot leaves the list first, so receivers of the signal no longer find it
// there, yet the object is still valid while they run. The file is removed while TransferUID can
// still be read, and the pointer is dead for everyone after the delete.
void TransferSlotManager::DeleteTransferSlot(TransferSlot* slot, const QSet<QUuid>& keep)
{
    TransferSlots.removeAll(slot);
    emit TransferSlotRemoved(slot);
    RemoveTransferSlotFile(slot);
    slot->Finish(keep);
    delete slot;
}

void TransferSlotManager::RemoveTransferSlotFile(TransferSlot* slot)
{
    QFile::remove(TransferSlotFilePath(slot));
}

QList<TransferSlot*> TransferSlotManager::GetSortedTransferSlotsByTransferName() const
{
    // TransferSlots itself keeps its order. The copy holds the same pointers, so an entry dangles
    // once DeleteTransferSlot has run on it.
    return ItemOrder::SortedCopy(TransferSlots, &TransferSlot::TransferNameLessThanComparer);
}

QList<TransferSlot*> TransferSlotManager::GetSortedTransferSlotsByTransferDataType() const
{
    return ItemOrder::SortedCopy(TransferSlots, &TransferSlot::TransferDataTypeLessThanComparer);
}

QList<TransferSlot*> TransferSlotManager::GetSortedTransferSlotsByTransferSize() const
{
    return ItemOrder::SortedCopy(TransferSlots, &TransferSlot::TransferSizeLessThanComparer);
}

QList<TransferSlot*> TransferSlotManager::GetSortedTransferSlotsByPeerName() const
{
    return ItemOrder::SortedCopy(TransferSlots, &TransferSlot::PeerNameLessThanComparer);
}

QList<TransferSlot*> TransferSlotManager::GetSortedTransferSlotsByPeerAddress() const
{
    return ItemOrder::SortedCopy(TransferSlots, &TransferSlot::PeerAddressLessThanComparer);
}

QList<TransferSlot*> TransferSlotManager::GetSortedTransferSlotsByTransferStatus() const
{
    return ItemOrder::SortedCopy(TransferSlots, &TransferSlot::TransferStatusLessThanComparer);
}
