#pragma once

// One received package: who sent what, the dated folder its files were
// moved to from the incoming folder, and whether it still waits for the
// user's approval; stored in an "InboxEntry V1" file. GUI thread.

#include <QDataStream>
#include <QList>
#include <QObject>
#include <QPixmap>
#include <QString>
#include <QUuid>

class QTreeWidgetItem;
class TransferSlot;
class TransferSlotFile;

class InboxEntryFile
{
public:
    explicit InboxEntryFile(TransferSlotFile* file);
    explicit InboxEntryFile(QDataStream& stream);

    QString GetIncomingFilePath(const QString& entryFolder) const;
    // Where the file goes in the entry folder; empty when its name cannot
    // stay inside it.
    QString GetDestinationPath(const QString& entryFolder) const;
    bool CompleteDownload(const QString& entryFolder);
    QString FileName() const;
    QString FileType() const;
    void Serialize(QDataStream& stream) const;

    QUuid FileUID;
    QString Name;
    quint64 Size = 0;
    qint64 MovedTime = 0;
};

QDataStream& operator<<(QDataStream& stream, const QList<InboxEntryFile*>& files);
QDataStream& operator>>(QDataStream& stream, QList<InboxEntryFile*>& files);

class InboxEntry : public QObject
{
    Q_OBJECT
public:
    explicit InboxEntry(TransferSlot* slot);
    explicit InboxEntry(QDataStream& stream);
    ~InboxEntry() override;

    QString CreateDownloadFolder();
    void Approve();
    void Reject();
    void Aggregate();
    QString GetToolTip() const;
    QString GetFormatedFileNamesString();

    void Serialize(QDataStream& stream);
    bool Save(const QString& path);
    static InboxEntry* Load(const QString& path);

    // One safe component of a path made from outside text: no separators,
    // no leading dots, no control characters; never empty; at most 255
    // bytes of UTF-8, a longer one shortened and kept apart by a hash, with
    // its extension.
    static QString SafePathComponent(const QString& text);

    static bool CreatedDateTimeLessThanComparer(InboxEntry* a, InboxEntry* b);
    static bool NameLessThanComparer(InboxEntry* a, InboxEntry* b);
    static bool TypeLessThanComparer(InboxEntry* a, InboxEntry* b);
    static bool SizeLessThanComparer(InboxEntry* a, InboxEntry* b);
    static bool PeerNameLessThanComparer(InboxEntry* a, InboxEntry* b);
    static bool PeerAddressLessThanComparer(InboxEntry* a, InboxEntry* b);

    qint64 CreatedDateTime = 0;
    qint64 TransferCreatedDateTime = 0;
    QUuid TransferUID;
    QUuid ShareUID;
    QUuid PeerUID;
    QString PeerName;
    QString PeerAddress;
    QString Message;
    QString LinkURL;
    bool PendingApproval = false;
    bool ReservedFlag = false;
    QString EntryFolder;
    QList<InboxEntryFile*> Files;
    QString Name;
    QString Type;
    quint64 TotalSize = 0;
    QPixmap Icon;
    QPixmap PeerPixmap;
    bool NeedsAggregate = true;
    bool Modified = true;
    QTreeWidgetItem* ListItem = nullptr;

private:
    QStringList FileNames() const;
};
