#pragma once

// The container of the received packages: one "InboxEntry V1" file per
// entry in the "Inbox" folder, loaded at start-up, written when modified,
// sorted copies for the inbox page. Singleton, GUI thread, never deleted.

#include <QList>
#include <QObject>
#include <QString>
#include <QUuid>

class InboxEntry;

class InboxEntryManager : public QObject
{
    Q_OBJECT
public:
    InboxEntryManager(const QString& folder, const QString& extension);
    static InboxEntryManager* Container();

    bool Load();
    // Writes every changed item; false when any could not be written (it
    // stays marked changed, for the next try).
    bool CommitChanges();
    InboxEntry* GetInboxEntryByTransferUID(const QUuid& uid) const;
    InboxEntry* GetInboxEntryByShareUID(const QUuid& uid) const;
    void DeleteInboxEntry(InboxEntry* entry);
    QString InboxEntryFilePath(InboxEntry* entry) const;

    QList<InboxEntry*> GetSortedInboxEntrysByName() const;
    QList<InboxEntry*> GetSortedInboxEntrysByType() const;
    QList<InboxEntry*> GetSortedInboxEntrysBySize() const;
    QList<InboxEntry*> GetSortedInboxEntrysByPeerName() const;
    QList<InboxEntry*> GetSortedInboxEntrysByPeerAddress() const;

    QString Folder;
    QString Extension;
    QList<InboxEntry*> InboxEntries;

signals:
    void InboxEntryAdded(InboxEntry* entry);
    void InboxEntryRemoved(InboxEntry* entry);

private:
    static InboxEntryManager* _Container;
};
