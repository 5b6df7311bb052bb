#pragma once

#include <functional>

// Shared enumerations of transfers, the service connection and the transfer
// log with their texts, and free helpers for paths, sizes, remaining times,
// file icons, folder walks and contact pictures. GUI thread; no state.

#include <QFileInfo>
#include <QList>
#include <QPixmap>
#include <QString>
#include <QStringList>

class QMimeData;

namespace SV {

enum TransferType { Upload = 0, Download = 1 };

enum TransferStatus {
    CORRUPTED = -2,
    UNKNOWN = -1,
    PENDING = 0,
    CONNECTING = 1,
    CONNECTED = 2,
    SENDING = 3,
    RECEIVING = 4,
    PAUSED = 5,
    SUSPENDED = 6,
    COMPLETED = 7,
    FILE_NOT_FOUND = 8,
    REMOVED = 9,
    PEER_OFFLINE = 10,
    NO_FREE_SLOTS = 11,
    PENDING_EMAIL = 12,
    AWATING = 13,
    EMAIL_ERROR = 14,
    ERROR = 15,
    PAUSED_BY_PEER = 16,
    FILE_READ_ERROR = 17,
    FILE_WRITE_ERROR = 18
};

enum ConnectionState { NotConnected = 0, Connecting = 1, ConnectFailed = 2, Connected = 3 };

enum PauseReasonState {
    NoPauseReason = 0,
    FolderMoving = 1,
    LowDiskSpace = 2,
    DiskReason = 3,
    DiskFull = 4
};

enum HistoryEntryStatus {
    HistoryCompleted = 0,
    HistoryFileNotFound = 1,
    HistoryRemoved = 2,
    HistoryTerminated = 3,
    HistoryError = 4,
    HistoryPending = 5
};

QString TransferStatusToString(TransferStatus status, TransferType type);
QString TransferStatusToString_(TransferStatus status);
QString ConnectionStateToString(ConnectionState state);
QString HistoryEntryStatusToString(HistoryEntryStatus status, TransferType type);

QString GetFileSizeFormated(quint64 bytes);
QString GetEstimatedTimeFormated(qint64 seconds);

QString NormalizePath(const QString& path);
QString PathToOSPath(const QString& path);
QString GetFileName(const QString& path);
QString GetFilePath(const QString& path);
QString GetFileType(const QString& name);

QPixmap GetFilePixmap(const QString& path, int size = 32);
// Whether every receiver takes a share name. Receivers of earlier releases
// refuse a whole package for one name holding "..", a part that begins
// with ".", a backslash or a control character; such a name is not offered.
bool NameEveryReceiverTakes(const QString& shareName);
// Appends every plain file below the folder, readable by this user, with its
// share name (its path with renFrom replaced by renTo). What cannot be
// shared is left out and its share name appended to leftOut: links (never
// followed, also those that lead nowhere), what is not a plain file or
// folder, folders that cannot be opened, files that cannot be read, names
// that do not read back as they are stored, and hidden entries and other
// names not every receiver takes.
void AddDir(const QString& dirPath, const QString& renFrom, const QString& renTo, QList<QFileInfo>& files,
            QStringList& names, QStringList* leftOut = nullptr);

// A walk of folders for a share can take minutes (a whole disk). Whoever
// shows it to the user watches it: told when the outermost walk begins and
// ends, and asked between entries, with the number of files found so far,
// whether to go on. GUI thread.
class ShareWalkWatch
{
public:
    virtual ~ShareWalkWatch() = default;
    virtual void WalkBegins() = 0;
    virtual bool WalkGoesOn(int filesFound) = 0;
    virtual void WalkEnds() = 0;
};
// The watch of every walk from now on; nullptr for none.
void SetShareWalkWatch(ShareWalkWatch* watch);
// No watch from now on, if that one is the watch.
void ForgetShareWalkWatch(const ShareWalkWatch* watch);

// One walk for a share, for as long as the object lives; walks started
// inside it (by events it processes) belong to it. A walk made for someone
// who waits for it (a command connection, the user) is given wanted, which
// says whether they still wait: once they have gone it stops, and so do the
// walks inside it that were given no asker of their own, but not the one
// around it, whose asker may still wait.
class ShareWalk
{
public:
    ShareWalk();
    explicit ShareWalk(std::function<bool()> wanted);
    ~ShareWalk();
    ShareWalk(const ShareWalk&) = delete;
    ShareWalk& operator=(const ShareWalk&) = delete;
    // Between two entries: processes events, but never the user's input
    // (the window must not change under the walk), and tells whether to go
    // on. False from a quit or the watch, and from then on until the
    // outermost walk ends: what was found is not what was asked for.
    static bool GoesOn(int filesFound);
    static bool Stopped();
    // Whether a walk is under way: work from outside the window waits until
    // it ends, rather than run inside it, hold it up and stop with it.
    static bool UnderWay();

private:
    std::function<bool()> wanted;
    const ShareWalk* outerAsked = nullptr;
};
void DeleteDir(const QString& path);
void DisplayMimeData(QMimeData* data);

QPixmap PixmapFromString(const QString& text);
QPixmap CreateUserPixmap(const QPixmap& picture);

}  // namespace SV
