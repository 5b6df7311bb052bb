/*
 * Reads one file record of the old status file and writes it out in the new transfer or share
 * layout. Load comes first, then one of the Convert4 methods, which sets the name to store and the
 * Share flag, and Save picks the layout by that flag.
 */
#include "filedata.h"

#include <QByteArray>

#include "datafile.h"

namespace Converter {

void FileData::Load(QDataStream& stream)
{
    // Fields the new files have no use for are still read, so that the next field starts at the
    // right byte.
    QString unusedText;
    bool unusedFlag = false;
    qint64 unusedNumber = 0;
    qint16 unusedShort = 0;
    stream >> FileUID >> DataFile::In(FullPath) >> DataFile::In(FileName) >> DataFile::In(unusedText) >> Size >>
        unusedFlag;
    for (int i = 0; i < 3; ++i)
        stream >> unusedNumber;
    stream >> unusedShort;
    FullPath.replace('\\', '/');
}

QString FileData::GetFileDir() const
{
    // The last match is taken because a folder can bear the file's name: "C:/x/x" with "x" gives
    // "C:/x/".
    const int at = FullPath.lastIndexOf(FileName);
    return at < 0 ? FullPath : FullPath.left(at);
}

QString FileData::BaseDir(const QString& base) const
{
    const int length = qMin(base.length(), FullPath.length());
    for (int i = 0; i < length; ++i) {
        if (base[i] != FullPath[i])
            return i == 0 ? QString("") : base.left(i - 1);
    }
    return base;
}

void FileData::Convert4UL(const QString& base)
{
    NewFileName = FullPath.mid(base.length());
    Share = false;
}

void FileData::Convert4Share(const QString& base)
{
    NewFileName = FullPath.mid(base.length());
    Share = true;
}

void FileData::Convert4DL()
{
    NewFileName = FileName;
    Share = false;
}

void FileData::Save(QDataStream& stream) const
{
    if (Share)
        SaveShare(stream);
    else
        SaveTransfer(stream);
}

void FileData::SaveTransfer(QDataStream& stream) const
{
    stream << FileUID << DataFile::Text(NewFileName) << Size << qint64(0) << qint64(0);
}

void FileData::SaveShare(QDataStream& stream) const
{
    stream << DataFile::Text(NewFileName) << QString("") << QByteArray("") << Size << qint64(0);
}

}  // namespace Converter
