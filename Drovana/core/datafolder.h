#pragma once

// The folders of one-file-per-item data (transfer slots, shares, inbox
// entries): every file of the extension loaded, the items that load kept in
// created-time order. Files that do not load stay on disk. GUI thread.

#include <QDebug>
#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QList>
#include <QString>
#include <algorithm>
#include <memory>

#include "datafile.h"

namespace DataFolder {

// One item's file: the header compared exactly, then the item read by its
// stream constructor. Null for a missing, unreadable or foreign file, one
// that is not the user's own alone (DataFile::OpenOwnFile), and one whose
// record its reader found damaged; the file stays on disk. A file
// cut short gives what was read up to the cut. Bytes after the record (no
// writer makes them) leave the item loaded and the file copied aside, before
// the item's next save replaces it.
template <typename T>
T* LoadItem(const QString& path, const char* owner, const char* header)
{
    qDebug() << QString("<%1::Load> Loading from file: ").arg(owner) << path;
    QFile file;
    switch (DataFile::OpenOwnFile(path, file)) {
    case DataFile::OwnFile::Opened:
        break;
    case DataFile::OwnFile::Missing:
        qWarning() << QString("<%1::Load> File does not exist.").arg(owner);
        return nullptr;
    case DataFile::OwnFile::NotOwn:
        // An item whoever could link there made up (an upload of the
        // user's files to a peer of his choosing) is not the user's.
        qWarning() << QString("<%1::Load> Not read: not the user's own file alone:").arg(owner) << path;
        return nullptr;
    case DataFile::OwnFile::Unreadable:
        qWarning() << QString("<%1::Load> Can't open file for read.").arg(owner);
        return nullptr;
    }
    QDataStream stream(&file);
    stream.setVersion(DataFile::kStreamVersion);
    QString found;
    stream >> found;
    if (found != header) {
        qWarning() << QString("<%1::Load> Invalid file version: ").arg(owner) << found;
        return nullptr;
    }
    auto item = std::make_unique<T>(stream);
    if (DataFile::IsDamaged(stream)) {
        qWarning() << QString("<%1::Load> Damaged file.").arg(owner);
        return nullptr;
    }
    if (stream.status() == QDataStream::Ok && !stream.atEnd()) {
        qWarning() << QString("<%1::Load> Bytes after the record: damaged file kept aside.").arg(owner);
        DataFile::KeepDamaged(path);
    }
    qDebug() << QString("<%1::Load> Loading from file finished.").arg(owner);
    return item.release();
}

template <typename T>
bool Load(const QString& folder, const QString& extension, const char* owner, T* (*load)(const QString&),
          bool (*lessThan)(T*, T*), QList<T*>& items)
{
    qDebug() << QString("<%1::LoadFromDir> Loading from directory: ").arg(owner) << folder;
    QDir dir(folder);
    if (!dir.exists()) {
        qDebug() << QString("<%1::LoadFromDir> Directory does not exist.").arg(owner);
        return false;
    }
    QList<T*> loaded;
    const QFileInfoList entries = dir.entryInfoList(QStringList("*" + extension), QDir::Files, QDir::Unsorted);
    for (const QFileInfo& entry : entries) {
        if (T* item = load(entry.absoluteFilePath()))
            loaded.append(item);
    }
    std::sort(loaded.begin(), loaded.end(), lessThan);
    items = loaded;
    qDebug() << QString("<%1::LoadFromDir> Loading from directory finished.").arg(owner);
    return true;
}

}  // namespace DataFolder
