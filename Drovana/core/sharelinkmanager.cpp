/*
 * Keeps the user's shares in memory and maps each to one file in the folder, named by its UID.
 * Changes to a share reach disk only through CommitChanges, which goes by the Modified flag. The
 * list holds bare pointers, and DeleteShareLink is where a share leaves the list, the disk and
 * memory together.
 */
#include "sharelinkmanager.h"

#include <QDebug>
#include <QFile>
#include <algorithm>

#include "backgroundwriter.h"
#include "datafolder.h"
#include "itemorder.h"
#include "settingsmanager.h"
#include "sharelink.h"

ShareLinkManager* ShareLinkManager::_Container = nullptr;

ShareLinkManager::ShareLinkManager(const QString& folder, const QString& extension)
    : Folder(folder), Extension(extension)
{
}

ShareLinkManager* ShareLinkManager::Container()
{
    if (_Container == nullptr)
        _Container = new ShareLinkManager(SettingsManager::DataLocation() + "/Shares", ".sl.dat");
    return _Container;
}

bool ShareLinkManager::Load()
{
    return DataFolder::Load(Folder, Extension, "ShareLinkManager", &ShareLink::Load,
                            &ShareLink::CreatedDateTimeLessThanComparer, ShareLinks);
}

bool ShareLinkManager::CommitChanges()
{
    SettingsManager::ValidatePath(Folder);
    qDebug() << "<ShareLinkManager::CommitChanges> Start.";
    bool written = true;
    // Save stands left of &&, so one failed write doesn't keep the later shares from being tried:
    // with results false, true the second is still saved and the method returns false. With
    // nothing modified it returns true.
    for (ShareLink* share : ShareLinks)
        if (share->Modified)
            written = share->Save(ShareLinkFilePath(share)) && written;
    qDebug() << "<ShareLinkManager::CommitChanges> Finished.";
    return written;
}

QString ShareLinkManager::ShareLinkFilePath(ShareLink* share) const
{
    return Folder + "/" + share->ShareUID.toString() + Extension;
}

// Null when no share has the UID; the share found stays owned by the manager.
ShareLink* ShareLinkManager::GetShareLinkByUID(const QUuid& uid) const
{
    for (ShareLink* share : ShareLinks)
        if (share->ShareUID == uid)
            return share;
    return nullptr;
}

void ShareLinkManager::DeleteShareLink(ShareLink* share)
{
    ShareLinks.removeAll(share);
    // Sent once the share is off the list but before its deletion: directly connected slots can
    // still read it, while a queued one would get a dangling pointer.
    emit ShareLinkRemoved(share);
    // A write on its way would bring the file back after its removal.
    BackgroundWriter::Shared()->Wait(ShareLinkFilePath(share));
    QFile::remove(ShareLinkFilePath(share));
    // Stopping a share never deletes or moves the user's files: no folder
    // is removed here.
    delete share;
}

QList<ShareLink*> ShareLinkManager::GetSortedShareLinksByName() const
{
    return ItemOrder::SortedCopy(ShareLinks, &ShareLink::NameLessThanComparer);
}

QList<ShareLink*> ShareLinkManager::GetSortedShareLinksByType() const
{
    return ItemOrder::SortedCopy(ShareLinks, &ShareLink::TypeLessThanComparer);
}

QList<ShareLink*> ShareLinkManager::GetSortedShareLinksBySize() const
{
    return ItemOrder::SortedCopy(ShareLinks, &ShareLink::SizeLessThanComparer);
}
