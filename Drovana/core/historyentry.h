#pragma once

// One ended transfer in the history: copied from its transfer slot when it
// ended, stored as a record of "History.dat". GUI thread.

#include <QDataStream>
#include <QPixmap>
#include <QString>
#include <QUuid>

class QTreeWidgetItem;
class TransferSlot;

class HistoryEntry
{
public:
    explicit HistoryEntry(TransferSlot* slot);
    explicit HistoryEntry(QDataStream& stream);

    void Init();
    void Serialize(QDataStream& stream) const;
    // The file type's picture of a single file's record; none for a
    // package. Made when first shown, not at the load: a long history
    // would otherwise decode and hold one picture per record.
    const QPixmap& FilePixmap() const;

    static bool TransferNameLessThanComparer(HistoryEntry* a, HistoryEntry* b);
    static bool TransferDataTypeLessThanComparer(HistoryEntry* a, HistoryEntry* b);
    static bool TransferSizeLessThanComparer(HistoryEntry* a, HistoryEntry* b);
    static bool PeerNameLessThanComparer(HistoryEntry* a, HistoryEntry* b);
    static bool PeerAddressLessThanComparer(HistoryEntry* a, HistoryEntry* b);
    static bool StatusLessThanComparer(HistoryEntry* a, HistoryEntry* b);
    static bool CreatedDateTimeLessThanComparer(HistoryEntry* a, HistoryEntry* b);

    qint64 CreatedDateTime = 0;
    qint64 TransferCreatedDateTime = 0;
    QUuid TransferUID;
    int TransferType = 0;
    QString TransferName;
    qint64 TransferSize = 0;
    qint64 TransferredSize = 0;
    QUuid ShareUID;
    QString URL;
    QUuid PeerUID;
    QString PeerName;
    QString PeerAddress;
    qint32 FileCount = 0;
    QString FilePath;
    int Status = 0;
    QString TransferDataType;
    QPixmap PeerPixmap;
    QTreeWidgetItem* TreeItem = nullptr;

private:
    mutable QPixmap filePixmap;
    mutable bool filePixmapMade = false;
};

QDataStream& operator>>(QDataStream& stream, QList<HistoryEntry*>& entries);
