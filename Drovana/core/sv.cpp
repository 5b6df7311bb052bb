/*
 * Helpers for a file-sharing program: they put transfer states, sizes and times into words, take
 * paths apart, list or delete folder trees, and turn pictures sent as text into pixmaps. AddDir
 * goes down a folder, tests each name by the rule receivers share, and fills the list of files to
 * offer, plus the list of what it left out. Each level of that walk holds a ShareWalk, and all of
 * these share one set of globals. Between entries the walk handles waiting events and asks the
 * application's quit flag, the registered watch and the innermost asker whether to continue.
 */
#include "sv.h"

#include <dirent.h>

#include <QBuffer>
#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QImageReader>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <QUrl>

#include "settingsmanager.h"

namespace SV {

namespace {

// Pictures come from peers: bounded before they are decoded.
constexpr int kMaxPictureBytes = 1024 * 1024;
constexpr int kMaxPictureSide = 2048;

// The mask's alpha channel gives a user picture its shape. Both ways of making it end in
// premultiplied ARGB, so CreateUserPixmap can compose onto either one.
QImage WhiteMask()
{
    QImage mask(":/Common/WhiteMask");
    if (!mask.isNull())
        return mask.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    // Without the resource: the same opaque white square with rounded corners.
    mask = QImage(32, 32, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds whatever was in its memory, so without this the corners outside the
    // rounded path would show garbage.
    mask.fill(Qt::transparent);
    QPainter painter(&mask);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(0, 0, 32, 32), 3, 3);
    painter.fillPath(path, Qt::white);
    return mask;
}

// The names in a folder whose bytes do not read back from their text.
QStringList UndecodableNames(const QString& dirPath)
{
    QStringList names;
    DIR* dir = opendir(QFile::encodeName(dirPath).constData());
    if (!dir)
        return names;
    while (const dirent* entry = readdir(dir)) {
        const QByteArray bytes(entry->d_name);
        // Decoding and encoding again must give the same bytes. Where it does not, the text cannot
        // be used to open the entry and serves only to name it.
        const QString name = QFile::decodeName(bytes);
        if (QFile::encodeName(name) != bytes)
            names.append(name);
    }
    closedir(dir);
    return names;
}

}  // namespace

// The words are seen from the local side: for a download the peer is the sender, for an upload the
// receiver. Every type other than Upload counts as a download.
QString TransferStatusToString(TransferStatus status, TransferType type)
{
    const bool download = type != Upload;
    switch (status) {
    case CORRUPTED: return "Transfer Corrupted";
    case PENDING:
    case CONNECTING:
    case CONNECTED: return "Connecting";
    case SENDING: return "Sending";
    case RECEIVING: return "Receiving";
    case PAUSED: return "Paused";
    case SUSPENDED: return "In Queue";
    case COMPLETED: return "Completed";
    case FILE_NOT_FOUND: return "File Not Found";
    case REMOVED: return download ? "Canceled By Sender" : "Done";
    case PEER_OFFLINE: return download ? "Sender Offline" : "Receiver Offline";
    case NO_FREE_SLOTS: return download ? "In Sender's Queue" : "In Receiver's Queue";
    case PENDING_EMAIL:
    case AWATING: return "Awaiting";
    case EMAIL_ERROR: return "Email Error";
    case ERROR: return "Error";
    case PAUSED_BY_PEER: return download ? "Paused By Sender" : "Paused By Receiver";
    case FILE_READ_ERROR: return "Unable to read file";
    case FILE_WRITE_ERROR: return "Unable to write file";
    default: return "Initializing";
    }
}

// Fixed names that do not depend on the direction and keep apart the states TransferStatusToString
// merges, such as PENDING, CONNECTING and CONNECTED.
QString TransferStatusToString_(TransferStatus status)
{
    switch (status) {
    case CORRUPTED: return "CORRUPTED";
    case PENDING: return "PENDING";
    case CONNECTING: return "CONNECTING";
    case CONNECTED: return "CONNECTED";
    case SENDING: return "SENDING";
    case RECEIVING: return "RECEIVING";
    case PAUSED: return "PAUSED";
    case SUSPENDED: return "SUSPENDED";
    case COMPLETED: return "COMPLETED";
    case FILE_NOT_FOUND: return "FILE NOT FOUND";
    case REMOVED: return "REMOVED";
    case PEER_OFFLINE: return "PEER OFFLINE";
    case NO_FREE_SLOTS: return "NO FREE SLOTS";
    case PENDING_EMAIL: return "PENDING EMAIL";
    case AWATING: return "AWATING";
    case EMAIL_ERROR: return "EMAIL ERROR";
    case ERROR: return "ERROR";
    case PAUSED_BY_PEER: return "PAUSED BY PEER";
    case FILE_READ_ERROR: return "FILE READ ERROR";
    case FILE_WRITE_ERROR: return "FILE WRITE ERROR";
    default: return "UNKNOWN";
    }
}

// A failed attempt still reads "Connecting"; a state not listed gives an empty string.
QString ConnectionStateToString(ConnectionState state)
{
    switch (state) {
    case NotConnected: return "Disconnected";
    case Connecting:
    case ConnectFailed: return "Connecting";
    case Connected: return "Connected";
    default: return QString();
    }
}

QString HistoryEntryStatusToString(HistoryEntryStatus status, TransferType type)
{
    const bool download = type != Upload;
    switch (status) {
    case HistoryCompleted: return download ? "Received" : "Sent";
    case HistoryFileNotFound: return "File not Found";
    case HistoryRemoved: return download ? "Canceled by Sender" : "Done";
    case HistoryTerminated: return "Terminated";
    case HistoryError: return "Error";
    case HistoryPending: return "Pending";
    default: return QString();
    }
}

// The limits themselves belong to the smaller unit: exactly 1048576 bytes gives "1024.0 KB" and
// one byte more "1.0 MB". Nothing is smaller than KB, so 0 bytes gives "0.0 KB".
QString GetFileSizeFormated(quint64 bytes)
{
    // QString::number ignores the user's locale: always "1024.0".
    if (bytes > 1073741824ULL)
        return QString("%1 GB").arg(QString::number(double(bytes) / 1073741824.0, 'f', 1));
    if (bytes > 1048576ULL)
        return QString("%1 MB").arg(QString::number(double(bytes) / 1048576.0, 'f', 1));
    return QString("%1 KB").arg(QString::number(double(bytes) / 1024.0, 'f', 1));
}

// Leftover seconds are dropped and a part that is zero is left out: 7380 seconds gives "2 hours 3
// minutes left", 3600 gives "1 hour left". Zero, negative values and anything below 60 give "Under
// 1 minute left".
QString GetEstimatedTimeFormated(qint64 seconds)
{
    if (seconds >= 86400)
        return "Over a day left";
    QString text;
    if (seconds > 0) {
        const qint64 hours = seconds / 3600;
        const qint64 minutes = (seconds % 3600) / 60;
        if (hours == 1)
            text += "1 hour ";
        else if (hours >= 2)
            text += QString("%1 hours ").arg(hours);
        if (minutes == 1)
            text += "1 minute ";
        else if (minutes >= 2)
            text += QString("%1 minutes ").arg(minutes);
    }
    return text.isEmpty() ? QString("Under 1 minute left") : text + "left";
}

QString NormalizePath(const QString& path)
{
    QString normal = path;
    return normal.replace('\\', '/');
}

QString PathToOSPath(const QString& path)
{
    return NormalizePath(path);
}

QString GetFileName(const QString& path)
{
    const int slash = path.lastIndexOf('/');
    return slash < 0 ? path : path.mid(slash + 1);
}

// Without a slash the whole text comes back, not an empty folder; for "/a" the result is empty, as
// the slash itself is cut off too.
QString GetFilePath(const QString& path)
{
    const int slash = path.lastIndexOf('/');
    return slash < 0 ? path : path.left(slash);
}

// Only the text after the last dot counts, so "a.tar.gz" gives "gz". A name without a dot is
// returned whole.
QString GetFileType(const QString& name)
{
    const int dot = name.lastIndexOf('.');
    return dot < 0 ? name : name.mid(dot + 1);
}

// The parts between slashes must all be non-empty, so a leading, trailing or doubled slash fails.
// Two dots in a row fail anywhere, even in "a..b", and so does a part that starts with a dot.
bool NameEveryReceiverTakes(const QString& shareName)
{
    const QByteArray bytes = shareName.toUtf8();
    if (bytes.isEmpty() || bytes.contains("..") || bytes.contains('\\'))
        return false;
    for (const QByteArray& part : bytes.split('/'))
        if (part.isEmpty() || part.startsWith('.'))
            return false;
    // The cast matters where char is signed: bytes of a multi-byte UTF-8 character would be
    // negative there, and so count as control characters.
    for (const char c : bytes)
        if (uchar(c) < 0x20 || uchar(c) == 0x7f)
            return false;
    return true;
}

// Calls itself for each subfolder with the same lists. An entry in files and the one at the same
// index in names belong together. The lists are only appended to, and a stopped walk leaves in
// them what it had found so far. leftOut may be null; then what is skipped is only logged.
void AddDir(const QString& dirPath, const QString& renFrom, const QString& renTo, QList<QFileInfo>& files,
            QStringList& names, QStringList* leftOut)
{
    qDebug() << "AddDir dirPath: " << dirPath << " renFrom: " << renFrom << " renTo: " << renTo;
    // Held for the whole call, so nested calls raise the depth and the watch hears of one walk,
    // not one per folder.
    const ShareWalk walk;
    // Hidden and special entries and links that lead nowhere are listed too:
    // what is not shared is named, never dropped unseen.
    const QFileInfoList entries = QDir(dirPath).entryInfoList(
        QDir::Files | QDir::Dirs | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Unsorted);
    const auto shareName = [&](const QFileInfo& entry) {
        QString name = entry.absoluteFilePath();
        // Only the length of renFrom is used, so it must be the start of the absolute path. With
        // renFrom "/data/pics" and renTo "pics", "/data/pics/a/b.png" becomes "pics/a/b.png".
        return name.replace(0, renFrom.length(), renTo);
    };
    const auto leaveOut = [&](const QFileInfo& entry, const char* why) {
        qWarning() << "AddDir: left out" << entry.absoluteFilePath() << why;
        if (leftOut)
            leftOut->append(shareName(entry));
    };
    for (const QFileInfo& entry : entries) {
        if (ShareWalk::Stopped())
            return;
        if (entry.isSymLink()) {
            // Links are never followed: they may lead out of the shared folder.
            leaveOut(entry, "(a link)");
        } else if (!NameEveryReceiverTakes(shareName(entry))) {
            // A folder goes as a whole: every name below it has the same part.
            leaveOut(entry, "(a hidden entry or a name not every receiver takes)");
        } else if (entry.isDir()) {
            // A folder that cannot be listed would be shared as if empty.
            if (entry.isReadable() && entry.isExecutable())
                AddDir(entry.absoluteFilePath(), renFrom, renTo, files, names, leftOut);
            else
                leaveOut(entry, "(a folder that cannot be opened)");
        } else if (!entry.isFile()) {
            // A pipe, socket or device: reading it may never end.
            leaveOut(entry, "(not a plain file)");
        } else if (!entry.isReadable()) {
            // Offered in the link, it could never be sent.
            leaveOut(entry, "(a file that cannot be read)");
        } else {
            names.append(shareName(entry));
            files.append(entry);
        }
        // Asked after left-out entries and subfolders too, so a stop deep in the tree ends each
        // level above it in turn.
        if (!ShareWalk::GoesOn(int(files.size())))
            return;
    }
    // Qt does not list a name whose bytes are not text in this encoding; as
    // text it would lead to no file anyway. It is named all the same.
    if (leftOut) {
        const QString base = shareName(QFileInfo(dirPath));
        for (const QString& name : UndecodableNames(dirPath)) {
            qWarning() << "AddDir: left out" << dirPath + "/" + name << "(a name that is not text)";
            leftOut->append(base + "/" + name);
        }
    }
}

namespace {
// Not owned: whoever sets a watch must take it back with ForgetShareWalkWatch before it is
// destroyed. None of these globals is locked, so walks must stay on one thread.
ShareWalkWatch* gWalkWatch = nullptr;
int gWalkDepth = 0;
// Stays set until the next outermost walk begins, so one refusal ends the whole nest of walks.
bool gWalkStopped = false;
// The innermost walk made for someone who waits for it.
const ShareWalk* gAskedWalk = nullptr;
}  // namespace

void SetShareWalkWatch(ShareWalkWatch* watch)
{
    gWalkWatch = watch;
}

// Compares first, so that a watch that goes away does not remove another one set after it.
void ForgetShareWalkWatch(const ShareWalkWatch* watch)
{
    if (gWalkWatch == watch)
        gWalkWatch = nullptr;
}

// The depth is counted first by the plain constructor. An empty function adds no asker, and the
// enclosing walk's asker stays in force.
ShareWalk::ShareWalk(std::function<bool()> wanted) : ShareWalk()
{
    if (!wanted)
        return;
    this->wanted = std::move(wanted);
    // Askers form a stack linked through outerAsked, so walks must end in the reverse order of
    // their start.
    outerAsked = gAskedWalk;
    gAskedWalk = this;
}

ShareWalk::ShareWalk()
{
    if (gWalkDepth++ == 0) {
        gWalkStopped = false;
        if (gWalkWatch)
            gWalkWatch->WalkBegins();
    }
}

ShareWalk::~ShareWalk()
{
    // A walk without its own asker never matches here and leaves the current one in place.
    if (gAskedWalk == this)
        gAskedWalk = outerAsked;
    if (--gWalkDepth == 0 && gWalkWatch)
        gWalkWatch->WalkEnds();
}

bool ShareWalk::GoesOn(int filesFound)
{
    if (Stopped())
        return false;
    // Handlers run here may begin walks of their own, quit the program or change the watch, so all
    // of these are looked at only afterwards. User input stays queued meanwhile.
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    if (SettingsManager::PropBag()->Quitting || (gWalkWatch && !gWalkWatch->WalkGoesOn(filesFound)))
        gWalkStopped = true;
    // Asks again, because the asker may have gone while events were handled. That does not set
    // gWalkStopped, so an enclosing walk can continue.
    return !Stopped();
}

bool ShareWalk::UnderWay()
{
    return gWalkDepth > 0;
}

bool ShareWalk::Stopped()
{
    // An asker who has gone stops only its own walk (and those inside it
    // that have no asker of their own).
    return gWalkStopped || SettingsManager::PropBag()->Quitting || (gAskedWalk && !gAskedWalk->wanted());
}

// Works from the bottom up, because rmdir removes only an empty folder. Failures are logged and
// the rest goes on.
void DeleteDir(const QString& path)
{
    QDir dir(path);
    if (!dir.exists())
        return;
    // Links (also to folders, also broken ones) are removed as links.
    const QFileInfoList entries =
        dir.entryInfoList(QDir::Files | QDir::Dirs | QDir::System | QDir::NoDotAndDotDot, QDir::Unsorted);
    for (const QFileInfo& entry : entries) {
        // isDir follows links, so a link to a folder needs the second test: without it the second
        // loop would descend and delete the contents of the link's target.
        if (entry.isDir() && !entry.isSymLink())
            continue;
        const bool removed = QFile::remove(entry.absoluteFilePath());
        qDebug() << "Removing file: " << entry.absoluteFilePath() << " Result: " << (removed ? "true" : "false");
    }
    for (const QFileInfo& entry : entries) {
        if (entry.isDir() && !entry.isSymLink())
            DeleteDir(entry.absoluteFilePath());
    }
    const QString absolute = dir.absolutePath();
    const bool removed = QDir().rmdir(absolute);
    qDebug() << "Removing dir: " << absolute << " Result: " << (removed ? "true" : "false");
}

void DisplayMimeData(QMimeData* data)
{
    if (data == nullptr)
        return;
    const char* end = "-------------------------------------------end";
    qDebug() << "- Mime Data formats ---------------------start";
    for (const QString& format : data->formats())
        qDebug() << format;
    qDebug() << end;
    if (data->hasUrls()) {
        qDebug() << "";
        qDebug() << "- Has URLs ---------------------start";
        for (const QUrl& url : data->urls())
            qDebug() << url.toString();
        qDebug() << end;
    }
    if (data->hasText()) {
        qDebug() << "";
        qDebug() << "- Has Text ---------------------start";
        qDebug() << data->text();
        qDebug() << end;
    }
}

// The text is a PNG file in hex, two digits a byte, hence twice the byte limit. Everything refused
// or unreadable gives a null pixmap.
QPixmap PixmapFromString(const QString& text)
{
    if (text.isEmpty() || text.size() > 2 * kMaxPictureBytes)
        return QPixmap();
    QByteArray bytes = QByteArray::fromHex(text.toLatin1());
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "PNG");
    // The size comes from the picture's header, before any pixels are decoded: a small file can
    // claim huge sides. At the limit, 2048 by 2048 at 4 bytes a pixel takes 16 MiB.
    const QSize size = reader.size();
    if (!size.isValid() || size.width() > kMaxPictureSide || size.height() > kMaxPictureSide)
        return QPixmap();
    const QImage image = reader.read();
    return image.isNull() ? QPixmap() : QPixmap::fromImage(image);
}

QPixmap CreateUserPixmap(const QPixmap& picture)
{
    QImage result = WhiteMask();
    QPainter painter(&result);
    // Draws the picture only where the mask is opaque, and by the mask's alpha at its smoothed
    // edges.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const int side = qMin(picture.width(), picture.height());
    // A wide picture is cropped to its middle, a tall one to its top: 300 by 200 gives side 200
    // and left 50, while 200 by 300 gives the upper 200 rows.
    const int left = picture.width() > picture.height() ? (picture.width() - side) / 2 : 0;
    painter.drawPixmap(QRect(0, 0, result.width(), result.height()), picture, QRect(left, 0, side, side));
    painter.end();
    return QPixmap::fromImage(result);
}

}  // namespace SV
