#pragma once

// The container of the user's shares: one "ShareLink V2" file per share in
// the "Shares" folder, loaded at start-up, written when modified, sorted
// copies for the shares page. Singleton, GUI thread, never deleted.

#include <QList>
#include <QObject>
#include <QString>
#include <QUuid>

class ShareLink;

class ShareLinkManager : public QObject
{
    Q_OBJECT
public:
    ShareLinkManager(const QString& folder, const QString& extension);
    static ShareLinkManager* Container();

    bool Load();
    // Writes every changed item; false when any could not be written (it
    // stays marked changed, for the next try).
    bool CommitChanges();
    ShareLink* GetShareLinkByUID(const QUuid& uid) const;
    void DeleteShareLink(ShareLink* share);
    QString ShareLinkFilePath(ShareLink* share) const;

    QList<ShareLink*> GetSortedShareLinksByName() const;
    QList<ShareLink*> GetSortedShareLinksByType() const;
    QList<ShareLink*> GetSortedShareLinksBySize() const;

    QString Folder;
    QString Extension;
    QList<ShareLink*> ShareLinks;

signals:
    void ShareLinkAdded(ShareLink* share);
    void ShareLinkRemoved(ShareLink* share);

private:
    static ShareLinkManager* _Container;
};
