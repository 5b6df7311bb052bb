#pragma once

// What the application asks of the operating system beyond Qt: volume
// space, opening files and folders, revealing a file in the file manager,
// bookmarks of folders and the installed mail clients. GUI thread.

#include <QByteArray>
#include <QString>

#include <functional>

class SysUtils
{
public:
    // Total first, then free, in bytes; both 0 when the volume cannot be read.
    static bool GetFreeTotalSpace(const QString& path, quint64& first, quint64& second);
    // Replaces the volume query (tests); an empty function restores it.
    using SpaceSource = std::function<bool(const QString& path, quint64& total, quint64& free)>;
    static void SetSpaceSource(SpaceSource source);
    static bool OpenFile(const QString& path, const QString& arguments = QString());
    static bool OpenFolder(const QString& path);
    static bool OpenFolderAndSelectFile(const QString& path);
    static QByteArray CreateSSBookmark(const QString& path, bool isFolder);
    static QString GetInstalledMailClientsString();
    // Whether a file is this program's executable: the same file (by any of
    // its names) or a copy of it (the same bytes).
    static bool IsThisProgramsFile(const QString& path);
};
