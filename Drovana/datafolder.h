#pragma once

// The folders of one-file-per-item data (transfer slots, shares, inbox
// entries): every file of the extension loaded, the items that load kept in
// created-time order. Files that do not load stay on disk. GUI thread.

#include <QDebug>
#include <QDir>
#include <QList>
#include <QString>
#include <algorithm>

namespace DataFolder {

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
        // The name filter also matches longer extensions on some systems.
        if (!entry.fileName().endsWith(extension))
            continue;
        if (T* item = load(entry.absoluteFilePath()))
            loaded.append(item);
    }
    std::sort(loaded.begin(), loaded.end(), lessThan);
    items = loaded;
    qDebug() << QString("<%1::LoadFromDir> Loading from directory finished.").arg(owner);
    return true;
}

}  // namespace DataFolder
