#pragma once

// One upload, download or share of the older version's status file, with
// its nested packages, and the new transfer or share file made from it.
// Plain value, GUI thread.

#include <QDataStream>
#include <QList>
#include <QString>
#include <QUuid>

#include "filedata.h"

namespace Converter {

class PackageData
{
public:
    // False when the record (or a nested one) is cut short or damaged.
    bool Load(QDataStream& stream, int depth = 0);
    void Process();
    // False when this package's file or a nested one could not be written.
    bool Save(const QString& dataDir) const;
    QUuid GetGuid() const { return PackageUID; }

    QUuid PackageUID;
    qint32 Direction = 0;
    qint32 PauseReason = 0;
    QUuid PeerUID;
    QString PeerName;
    QString PeerEmail;
    bool ShareFlag = false;
    QList<FileData> Files;
    QString FileNames;
    QString FileType;
    qint64 TotalSize = 0;
    QUuid ShareUID;
    bool WaitingApproval = false;
    qint32 FileCount = 0;
    QList<PackageData> Nested;
    QString BaseFolder;

private:
    void WriteTransfer(QDataStream& stream) const;
    void WriteShare(QDataStream& stream) const;
};

// Qt's list encoding: a count, then the records; stops at the end of the
// stream. False when the list is shorter than its count or damaged.
bool LoadPackageList(QDataStream& stream, QList<PackageData>& list, int depth = 0);

}  // namespace Converter
