/*
 * Keeps the received entries in memory as one list of pointers and gives each a file named from
 * its TransferUID. Load fills the list through DataFolder, CommitChanges writes back the entries
 * marked Modified, and DeleteInboxEntry takes one out of the list, off the disk and out of memory.
 * Lookups and sorted views hand out the same pointers the list holds, so a caller must drop them
 * once the entry is deleted.
 */
#include "inboxentrymanager.h"

#include <QDebug>
#include <QFile>

#include "backgroundwriter.h"
#include "datafolder.h"
#include "inboxcopier.h"
#include "inboxentry.h"
#include "itemorder.h"
#include "settingsmanager.h"

InboxEntryManager* InboxEntryManager::_Container = nullptr;

InboxEntryManager::InboxEntryManager(const QString& folder, const QString& extension)
    : Folder(folder), Extension(extension)
{
}

InboxEntryManager* InboxEntryManager::Container()
{
    // The folder is fixed at the first call, so DataLocation has to give its final path by then.
    if (_Container == nullptr)
        _Container = new InboxEntryManager(SettingsManager::DataLocation() + "/Inbox", ".ib.dat");
    return _Container;
}

bool InboxEntryManager::Load()
{
    return DataFolder::Load(Folder, Extension, "InboxEntryManager", &InboxEntry::Load,
                            &InboxEntry::CreatedDateTimeLessThanComparer, InboxEntries);
}

bool InboxEntryManager::CommitChanges()
{
    SettingsManager::ValidatePath(Folder);
    qDebug() << "<InboxEntryManager::CommitChanges> Start.";
    bool written = true;
    // Save stands left of && so that it runs even after a failure: with written already false, the
    // next modified entry is still saved and the result stays false.
    for (InboxEntry* entry : InboxEntries)
        if (entry->Modified)
            written = entry->Save(InboxEntryFilePath(entry)) && written;
    qDebug() << "<InboxEntryManager::CommitChanges> Finished.";
    return written;
}

QString InboxEntryManager::InboxEntryFilePath(InboxEntry* entry) const
{
    // QUuid's toString puts braces around the id, so the name has the form {id}.ib.dat with the
    // extension Container passes.
    return Folder + "/" + entry->TransferUID.toString() + Extension;
}

InboxEntry* InboxEntryManager::GetInboxEntryByTransferUID(const QUuid& uid) const
{
    for (InboxEntry* entry : InboxEntries)
        if (entry->TransferUID == uid)
            return entry;
    return nullptr;
}

InboxEntry* InboxEntryManager::GetInboxEntryByShareUID(const QUuid& uid) const
{
    for (InboxEntry* entry : InboxEntries)
        if (entry->ShareUID == uid)
            return entry;
    return nullptr;
}

void InboxEntryManager::DeleteInboxEntry(InboxEntry* entry)
{
    // Nothing moves its files any more: a copy of one to another volume
    // stops unless its source went already.
    InboxCopier::Shared()->Cancel(entry->TransferUID);
    InboxEntries.removeAll(entry);
    // The entry is out of the list but still alive here, so a directly connected slot can read it
    // but must not keep the pointer.
    emit InboxEntryRemoved(entry);
    // A write on its way would bring the file back after its removal.
    BackgroundWriter::Shared()->Wait(InboxEntryFilePath(entry));
    QFile::remove(InboxEntryFilePath(entry));
    // Last, because the path above is built from the entry's TransferUID.
    delete entry;
}

QList<InboxEntry*> InboxEntryManager::GetSortedInboxEntrysByName() const
{
    return ItemOrder::SortedCopy(InboxEntries, &InboxEntry::NameLessThanComparer);
}

QList<InboxEntry*> InboxEntryManager::GetSortedInboxEntrysByType() const
{
    return ItemOrder::SortedCopy(InboxEntries, &InboxEntry::TypeLessThanComparer);
}

QList<InboxEntry*> InboxEntryManager::GetSortedInboxEntrysBySize() const
{
    return ItemOrder::SortedCopy(InboxEntries, &InboxEntry::SizeLessThanComparer);
}

QList<InboxEntry*> InboxEntryManager::GetSortedInboxEntrysByPeerName() const
{
    return ItemOrder::SortedCopy(InboxEntries, &InboxEntry::PeerNameLessThanComparer);
}

QList<InboxEntry*> InboxEntryManager::GetSortedInboxEntrysByPeerAddress() const
{
    return ItemOrder::SortedCopy(InboxEntries, &InboxEntry::PeerAddressLessThanComparer);
}
