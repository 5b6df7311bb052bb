#include "datafile.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QtEndian>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace DataFile {

namespace {

thread_local WriteFailure lastFailure;

// The disk or the user's quota is full: told by the error number where it
// is still known, else by the words the system gave for it, else by the
// room left beside the file (a write that failed inside the body leaves
// neither).
bool DiskFull(int error, const QString& reason, const QString& path)
{
    if (error == ENOSPC || error == EDQUOT || reason == QString::fromLocal8Bit(std::strerror(ENOSPC)) ||
        reason == QString::fromLocal8Bit(std::strerror(EDQUOT)))
        return true;
    return DiskFullAt(QFileInfo(path).absolutePath());
}

}  // namespace

bool DiskFullAt(const QString& folder)
{
    struct statvfs room {};
    return ::statvfs(QFile::encodeName(folder).constData(), &room) == 0 &&
           quint64(room.f_bavail) * room.f_frsize < 64 * 1024;
}

namespace {

bool Failed(QFile& file, const QString& temporary, const QString& path, const QString& reason, int error)
{
    const bool full = DiskFull(error, reason, path);
    lastFailure = WriteFailure{path, full && error != EDQUOT ? QString::fromLocal8Bit(std::strerror(ENOSPC)) : reason,
                               full};
    qWarning().noquote() << "<DataFile::Write> Not written, the old file stays:" << path << "-" << lastFailure.reason;
    file.close();
    ::unlink(QFile::encodeName(temporary).constData());
    return false;
}

// A new file beside the path, under a name no one else has: made anew, never
// opened through what is already there.
int OpenTemporary(const QString& path, QString& temporary)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        temporary = path + QString(".tmp-%1").arg(QRandomGenerator::global()->generate(), 8, 16, QChar('0'));
        const int fd = ::open(QFile::encodeName(temporary).constData(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

}  // namespace

mode_t ModeToKeep(const QString& path)
{
    struct stat status {};
    if (::lstat(QFile::encodeName(path).constData(), &status) == 0 && S_ISREG(status.st_mode) &&
        status.st_uid == ::geteuid())
        return status.st_mode & 0777;
    return 0600;
}

int RemoveLeftovers(const QString& folder, const std::function<bool(const QString&)>& dataFile, const QString& tag)
{
    constexpr time_t kOldSeconds = 60;
    // The name OpenTemporary gives: the data file's, ".tmp-" and eight hex
    // digits. Names alone are read, without a look at each entry: a folder
    // of items holds thousands, a leftover next to none.
    static const QRegularExpression temporary("^(.+)\\.tmp-[0-9a-f]{8}$");
    DIR* listing = ::opendir(QFile::encodeName(folder).constData());
    if (listing == nullptr)
        return 0;
    QStringList names;
    while (const dirent* entry = ::readdir(listing))
        if (std::strstr(entry->d_name, ".tmp-") != nullptr)
            names << QFile::decodeName(entry->d_name);
    ::closedir(listing);
    int removed = 0;
    for (const QString& name : names) {
        const QRegularExpressionMatch match = temporary.match(name);
        if (!match.hasMatch() || !dataFile(match.captured(1)))
            continue;
        const QString at = folder + "/" + name;
        const QByteArray encoded = QFile::encodeName(at);
        struct stat status {};
        if (::lstat(encoded.constData(), &status) != 0 || !OwnSoleFile(status) ||
            status.st_mtime > ::time(nullptr) - kOldSeconds)
            continue;
        if (::unlink(encoded.constData()) == 0) {
            ++removed;
            qDebug().noquote() << tag << "Removed what a cut save left:" << at;
        }
    }
    return removed;
}

int RemoveTemporaries(const QString& dataFolder)
{
    // The names the data files' owners give them: History.dat, the address
    // book and the notices (and the copies of a damaged one, or of a damaged
    // journal, kept aside), and in each folder of items an item's id and the
    // ending of its kind.
    const QString id = "\\{[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12}\\}";
    const struct {
        QString folder;
        QString names;
    } owners[] = {
        {"", "(History|Contacts|Notify)\\.dat(\\.damaged)?|History\\.dat\\.journal(\\.old)?\\.damaged"},
        {"/Inbox", id + "\\.ib\\.dat"},
        {"/Downloads", id + "\\.dt\\.dat"},
        {"/Uploads", id + "\\.ut\\.dat"},
        {"/Shares", id + "\\.sl\\.dat"},
        {"/Contacts", id + "\\.pxm"},
        {"/LinksToReceive", id + "\\.lr\\.dat"},
    };
    int removed = 0;
    for (const auto& owner : owners) {
        const QRegularExpression names("^(" + owner.names + ")$");
        removed += RemoveLeftovers(
            dataFolder + owner.folder, [&](const QString& name) { return names.match(name).hasMatch(); },
            "<DataFile>");
    }
    return removed;
}

bool Write(const QString& path, const std::function<void(QDataStream&)>& body, Sync sync)
{
    // A folder that cannot be made is the cause told, not the open's "no
    // such file" that follows from it (a read-only data folder).
    errno = 0;
    if (!MakePrivateFolder(QFileInfo(path).absolutePath()) && errno != 0 && errno != EEXIST) {
        const int error = errno;
        const QString reason = QString::fromLocal8Bit(std::strerror(error));
        lastFailure = WriteFailure{path, reason, DiskFull(error, reason, path)};
        qWarning().noquote() << "<DataFile::Write> Cannot make its folder:" << path << "-" << reason;
        return false;
    }
    const mode_t mode = ModeToKeep(path);
    // The new bytes go to a file of their own that takes the old one's name
    // only once all of them are on the disk (one sync: Qt's own save file
    // would sync the same bytes a second time at its commit).
    QString temporary;
    errno = 0;
    const int fd = OpenTemporary(path, temporary);
    QFile file;
    // Made 0600, so that no one else can open it before it takes the mode.
    if (fd < 0 || (mode != 0600 && ::fchmod(fd, mode) != 0) ||
        !file.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
        const int error = errno;
        const QString reason = QString::fromLocal8Bit(std::strerror(error));
        if (fd >= 0) {
            ::close(fd);
            ::unlink(QFile::encodeName(temporary).constData());
        }
        lastFailure = WriteFailure{path, reason, DiskFull(error, reason, path)};
        qWarning().noquote() << "<DataFile::Write> Cannot open:" << path << "-" << reason;
        return false;
    }
    QDataStream stream(&file);
    stream.setVersion(kStreamVersion);
    body(stream);
    errno = 0;
    if (stream.status() != QDataStream::Ok || !file.flush() || file.error() != QFileDevice::NoError) {
        const int error = errno;
        return Failed(file, temporary, path, file.errorString(), error);
    }
    // A filesystem that allocates late reports a full disk here.
    if (sync == Sync::Now && ::fdatasync(fd) != 0 && errno != EINVAL) {
        const int error = errno;
        return Failed(file, temporary, path, QString::fromLocal8Bit(std::strerror(error)), error);
    }
    file.close();
    if (::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(path).constData()) != 0) {
        const int error = errno;
        const QString reason = QString::fromLocal8Bit(std::strerror(error));
        ::unlink(QFile::encodeName(temporary).constData());
        lastFailure = WriteFailure{path, reason, DiskFull(error, reason, path)};
        qWarning().noquote() << "<DataFile::Write> Not written, the old file stays:" << path << "-" << reason;
        return false;
    }
    return true;
}

VolumeSync::VolumeSync(const QString& folder)
    : m_Folder(folder)
{
    MakePrivateFolder(folder);
    m_Fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (m_Fd < 0)
        qWarning().noquote() << "<DataFile::VolumeSync> Cannot open:" << folder << "-" << std::strerror(errno);
}

VolumeSync::~VolumeSync()
{
    if (m_Fd >= 0)
        ::close(m_Fd);
}

bool VolumeSync::Sync()
{
    // One sync of the whole volume, for the files' bytes; then the folder,
    // for their names.
    const bool synced = m_Fd >= 0 && (::syncfs(m_Fd) == 0 || errno == EINVAL) && (::fsync(m_Fd) == 0 || errno == EINVAL);
    if (!synced && m_Fd >= 0)
        qWarning().noquote() << "<DataFile::VolumeSync> Not on the disk:" << m_Folder << "-" << std::strerror(errno);
    return synced;
}

bool MakePrivateFolder(const QString& path)
{
    const QString clean = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    // There already (every save but the first): one look, not a refused
    // mkdir for each level of the path.
    struct stat status {};
    if (::stat(QFile::encodeName(clean).constData(), &status) == 0 && S_ISDIR(status.st_mode))
        return true;
    qsizetype from = 1;
    while (true) {
        const qsizetype slash = clean.indexOf('/', from);
        const QString level = slash < 0 ? clean : clean.left(slash);
        if (::mkdir(QFile::encodeName(level).constData(), 0700) != 0 && errno != EEXIST)
            return false;
        if (slash < 0)
            break;
        from = slash + 1;
    }
    return QFileInfo(clean).isDir();
}

const WriteFailure& LastFailure()
{
    return lastFailure;
}

void NoteFailure(const WriteFailure& failure)
{
    lastFailure = failure;
}

QByteArray Bytes(const std::function<void(QDataStream&)>& body)
{
    QByteArray bytes;
    QDataStream stream(&bytes, QIODevice::WriteOnly);
    stream.setVersion(kStreamVersion);
    body(stream);
    return bytes;
}

OwnFile OpenOwnFile(const QString& path, QFile& file, QString* reason)
{
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat status {};
    if (fd < 0) {
        const int error = errno;
        if (reason != nullptr)
            *reason = QString::fromLocal8Bit(std::strerror(error));
        if (error == ENOENT)
            return OwnFile::Missing;
        // A link, or what only its owner may open: not the user's own.
        return error == ELOOP || (::lstat(name.constData(), &status) == 0 && !OwnSoleFile(status))
                   ? OwnFile::NotOwn
                   : OwnFile::Unreadable;
    }
    if (::fstat(fd, &status) != 0 || !OwnSoleFile(status)) {
        ::close(fd);
        return OwnFile::NotOwn;
    }
    // Reads block as on any file (the descriptor was opened not to wait for
    // a FIFO's writer).
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    file.setFileName(path);
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        if (reason != nullptr)
            *reason = file.errorString();
        return OwnFile::Unreadable;
    }
    return OwnFile::Opened;
}

OpenResult OpenForReading(QFile& file, QDataStream& stream, const QString& header, const QString& logPrefix)
{
    const QString path = file.fileName();
    qDebug().noquote() << logPrefix << "Loading from file: " << path;
    switch (OpenOwnFile(path, file)) {
    case OwnFile::Opened:
        break;
    case OwnFile::Missing:
        qDebug().noquote() << logPrefix << "File does not exist.";
        return OpenResult::Missing;
    case OwnFile::NotOwn:
        qWarning().noquote() << logPrefix
                             << "Not read: not the user's own file alone (a link, a second name or another user's):"
                             << path;
        return OpenResult::NotOwn;
    case OwnFile::Unreadable:
        qWarning().noquote() << logPrefix << "Cannot open file for read.";
        return OpenResult::Unreadable;
    }
    qDebug().noquote() << logPrefix << "Loading from stream";
    stream.setDevice(&file);
    stream.setVersion(kStreamVersion);
    QString found;
    stream >> found;
    if (found != header) {
        qDebug().noquote() << logPrefix << "Invalid file version: " << found;
        file.close();
        // A flipped bit or a later version's file: what it holds is the
        // user's, so it is moved aside, not deleted, and the owner starts
        // empty.
        SetAside(path);
        return OpenResult::OtherFormat;
    }
    return OpenResult::Opened;
}

bool NameTaken(const QString& path)
{
    struct stat status {};
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0;
}

bool OwnSoleFile(const struct stat& status)
{
    return S_ISREG(status.st_mode) && status.st_nlink == 1 && status.st_uid == ::geteuid();
}

bool MoveTo(const QString& from, const QString& to)
{
    return ::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0;
}

namespace {

bool SameBytes(const QString& one, const QString& other)
{
    QFile a(one);
    QFile b(other);
    if (!a.open(QIODevice::ReadOnly) || !b.open(QIODevice::ReadOnly) || a.size() != b.size())
        return false;
    constexpr qint64 kStep = 64 * 1024;
    while (!a.atEnd()) {
        const QByteArray part = a.read(kStep);
        if (part.isEmpty() || part != b.read(kStep))
            return false;
    }
    return true;
}

// Where the file's damaged bytes go: "<name>.damaged", which always holds
// the newest. An earlier copy there is kept under the first free
// "<name>.damaged.<n>", unless it holds the same bytes (the same file met
// again, say after a run that ended before its next store): then `same` is
// set and nothing needs to be kept anew. When the earlier copy cannot be
// moved, the new one takes the numbered name instead.
QString AsideName(const QString& path, bool& same)
{
    same = false;
    const QString aside = path + ".damaged";
    if (!NameTaken(aside))
        return aside;
    if (SameBytes(path, aside)) {
        same = true;
        return aside;
    }
    QString numbered;
    for (int n = 1;; ++n) {
        numbered = aside + "." + QString::number(n);
        if (!NameTaken(numbered))
            break;
    }
    if (MoveTo(aside, numbered)) {
        qWarning().noquote() << "Earlier damaged copy kept as:" << numbered;
        return aside;
    }
    return numbered;
}

}  // namespace

bool KeepDamaged(const QString& path)
{
    bool same = false;
    const QString aside = AsideName(path, same);
    if (same)
        return true;
    // Written as every data file is, never through a link at the name:
    // Qt's copy writes through one that points to nothing yet.
    QFile source(path);
    const QByteArray bytes = source.open(QIODevice::ReadOnly) ? source.readAll() : QByteArray();
    source.close();
    if (source.error() == QFileDevice::NoError &&
        Write(aside, [&](QDataStream& stream) { stream.writeRawData(bytes.constData(), int(bytes.size())); })) {
        qWarning().noquote() << "Damaged file copied aside as:" << aside;
        return true;
    }
    qWarning().noquote() << "Damaged file could not be copied aside:" << path;
    return false;
}

bool SetAside(const QString& path)
{
    bool same = false;
    const QString aside = AsideName(path, same);
    // The same bytes already aside: the newer file takes their place.
    if (same)
        QFile::remove(aside);
    if (MoveTo(path, aside)) {
        qWarning().noquote() << "File set aside as:" << aside;
        return true;
    }
    qWarning().noquote() << "File could not be set aside, left in place:" << path;
    return false;
}

qsizetype Reservable(const QDataStream& stream, quint32 count, qint64 recordBytes)
{
    const QIODevice* device = stream.device();
    const qint64 left = device != nullptr ? device->bytesAvailable() : 0;
    return qsizetype(qMin<qint64>(count, left / qMax<qint64>(recordBytes, 1)));
}

QDataStream& operator>>(QDataStream& stream, TextIn in)
{
    in.text.clear();
    quint32 bytes = 0;
    stream >> bytes;
    if (stream.status() != QDataStream::Ok)
        return stream;
    if (bytes == 0xFFFFFFFF)
        return stream;  // the null text
    if (bytes == 0) {
        in.text = QString("");
        return stream;
    }
    // Read in steps, so that a length the file does not back allocates
    // no more than what is there.
    constexpr quint32 kStep = 1024 * 1024;
    QByteArray raw;
    while (quint32(raw.size()) < bytes) {
        const qsizetype at = raw.size();
        const qsizetype step = qMin<qsizetype>(kStep, bytes - at);
        raw.resize(at + step);
        if (stream.readRawData(raw.data() + at, int(step)) != step) {
            stream.setStatus(QDataStream::ReadPastEnd);
            return stream;
        }
    }
    const qsizetype length = raw.size() / 2;
    in.text.resize(length);
    char16_t* out = reinterpret_cast<char16_t*>(in.text.data());
    const uchar* from = reinterpret_cast<const uchar*>(raw.constData());
    for (qsizetype i = 0; i < length; ++i)
        out[i] = stream.byteOrder() == QDataStream::BigEndian ? qFromBigEndian<quint16>(from + 2 * i)
                                                              : qFromLittleEndian<quint16>(from + 2 * i);
    return stream;
}

void MarkDamaged(QDataStream& stream)
{
    stream.resetStatus();
    stream.setStatus(QDataStream::ReadCorruptData);
}

bool IsDamaged(const QDataStream& stream)
{
    return stream.status() == QDataStream::ReadCorruptData;
}

}  // namespace DataFile
