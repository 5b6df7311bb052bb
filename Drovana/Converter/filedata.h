#pragma once

// One file of a package of the older version's status file, and its record
// in the new transfer or share file. Plain value, GUI thread.

#include <QDataStream>
#include <QString>
#include <QUuid>

namespace Converter {

class FileData
{
public:
    void Load(QDataStream& stream);
    QString GetFileDir() const;
    QString BaseDir(const QString& base) const;
    void Convert4UL(const QString& base);
    void Convert4Share(const QString& base);
    void Convert4DL();
    void Save(QDataStream& stream) const;
    void SaveTransfer(QDataStream& stream) const;
    void SaveShare(QDataStream& stream) const;

    QUuid FileUID;
    QString FullPath;
    QString FileName;
    qint64 Size = 0;
    QString NewFileName;
    bool Share = false;
};

}  // namespace Converter
