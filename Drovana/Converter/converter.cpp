#include "converter.h"

#include <QDebug>
#include <QFile>

#include "datafile.h"

namespace Converter {

void Converter::Exec(const QString& dataDir, const QString& statusFile)
{
    const bool parsed = Parse(statusFile);
    const bool converted = Convert(dataDir);
    // A file that was not read whole, or not written out whole, is kept
    // (what it still holds would be lost with it), but once and under
    // another name: the next upgrade does not convert it again.
    if (parsed && converted)
        Remove(statusFile);
    else if (QFile::exists(statusFile))
        DataFile::SetAside(statusFile);
    qDebug() << "Done\n";
}

bool Converter::Parse(const QString& statusFile)
{
    qDebug() << "Parse file:" << statusFile;
    QFile file;
    switch (DataFile::OpenOwnFile(statusFile, file)) {
    case DataFile::OwnFile::Opened:
        break;
    case DataFile::OwnFile::Missing:
        qDebug() << "<Converter::Parse> File does not exist.";
        return false;
    case DataFile::OwnFile::NotOwn:
        // Transfers and shares whoever could link there made up are not
        // the user's: not converted, and set aside with the name.
        qWarning() << "<Converter::Parse> Not read: not the user's own file alone:" << statusFile;
        return false;
    case DataFile::OwnFile::Unreadable:
        qWarning() << "<Converter::Parse> Can't open file for read.";
        return false;
    }
    QDataStream stream(&file);
    stream.setVersion(DataFile::kStreamVersion);
    stream >> DataFile::In(Version);
    qDebug() << "Status file version:" << Version;
    Map.clear();
    quint32 pairs = 0;
    stream >> pairs;
    for (quint32 i = 0; i < pairs && stream.status() == QDataStream::Ok; ++i) {
        qint32 key = 0;
        qint32 value = 0;
        stream >> key >> value;
        if (stream.status() == QDataStream::Ok)
            Map.insert(key, value);
    }
    bool whole = stream.status() == QDataStream::Ok;
    whole = whole && LoadPackageList(stream, Uploads);
    whole = whole && LoadPackageList(stream, Downloads);
    whole = whole && LoadPackageList(stream, Pendings);
    // Bytes after the last list: no writer made them, so the file is not
    // whole and is kept.
    whole = whole && stream.atEnd();
    file.close();
    qDebug() << "Done parsing!";
    return whole;
}

bool Converter::Convert(const QString& dataDir)
{
    qDebug() << "converting to dir:" << dataDir;
    bool all = true;
    const QList<QPair<const char*, const QList<PackageData>*>> lists{
        {"converting Uploads...", &Uploads}, {"converting Downloads...", &Downloads}, {"converting Pendings...", &Pendings}};
    for (const auto& list : lists) {
        qDebug() << list.first;
        for (PackageData package : *list.second) {
            package.Process();
            all = package.Save(dataDir) && all;
        }
    }
    qDebug() << "Done converting!";
    return all;
}

void Converter::Remove(const QString& statusFile)
{
    QFile::remove(statusFile);
}

}  // namespace Converter
