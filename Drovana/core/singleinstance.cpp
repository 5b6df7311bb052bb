#include "singleinstance.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QSysInfo>
#include <QtEndian>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <optional>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include "datafile.h"
#include "socketowner.h"

namespace
{

// Byte 0 is the guard's own; the command port follows, in network order.
constexpr int kPortOffset = 1;
constexpr int kSegmentSize = kPortOffset + int(sizeof(quint16));
// Names of this user's lock folder under a runtime folder that other users
// may write (the temporary folder): one of them may have made a folder at the
// first name, and the next is taken.
constexpr int kPrivateFolderNames = 4;
// Names in the abstract socket space, for the same reason: another user may
// hold the first.
constexpr int kSocketNames = 4;
// What the instance answers at its name, and writes in its lock in the
// home folder, once it quits.
const QByteArray kQuitting = "quitting\n";
// This user's folder for the lock in his home.
const char kHomeLockFolder[] = ".drovana-lock";

socklen_t AbstractAddress(const QByteArray& name, sockaddr_un* address)
{
    std::memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    const size_t length = std::min(size_t(name.size()), sizeof address->sun_path - 1);
    // A leading zero byte puts the name in the abstract space: no file.
    std::memcpy(address->sun_path + 1, name.constData(), length);
    return socklen_t(offsetof(sockaddr_un, sun_path) + 1 + length);
}

// Who listens at the abstract name, as the kernel tells it without a
// connection (a queue kept full refuses one): the socket's owner; none when
// nobody listens there or it cannot be told. `inode`: the socket's.
std::optional<uid_t> ListenerOwner(const QByteArray& name, quint64* inode = nullptr)
{
    unix_diag_req request {};
    request.sdiag_family = AF_UNIX;
    request.udiag_states = 1u << 10;  // listening
    request.udiag_show = UDIAG_SHOW_NAME | UDIAG_SHOW_UID;
    const QByteArray wanted = QByteArray(1, '\0') + name;
    std::optional<uid_t> owner;
    SocketOwner::AskDiagnostics(&request, sizeof request, true, 500, [&](const nlmsghdr& header) {
        if (header.nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg)))
            return true;
        const auto* socket = static_cast<const unix_diag_msg*>(NLMSG_DATA(&header));
        int length = int(header.nlmsg_len - NLMSG_LENGTH(sizeof *socket));
        bool named = false;
        std::optional<uid_t> uid;
        for (auto* attribute = reinterpret_cast<rtattr*>(const_cast<unix_diag_msg*>(socket) + 1);
             RTA_OK(attribute, length); attribute = RTA_NEXT(attribute, length)) {
            if (attribute->rta_type == UNIX_DIAG_NAME)
                named = QByteArray::fromRawData(static_cast<const char*>(RTA_DATA(attribute)),
                                                int(RTA_PAYLOAD(attribute))) == wanted;
            else if (attribute->rta_type == UNIX_DIAG_UID && RTA_PAYLOAD(attribute) >= sizeof(uint32_t))
                uid = *static_cast<const uint32_t*>(RTA_DATA(attribute));
        }
        if (named && uid) {
            owner = uid;
            if (inode)
                *inode = socket->udiag_ino;
        }
        return true;
    });
    return owner;
}

// Who holds a name in the abstract socket space, as a connection finds it.
enum class NameHolder { Nobody, ThisUser, AnotherUser, QueueFull };

// A connection to the process that holds the name, when it is one of this
// user's (the kernel tells who listens); -1 otherwise, or when nobody does.
// `holder` gets its process, `found` who holds the name. A full queue of
// connections clears within moments at a holder that answers: waited for
// only when `waitForRoom`.
int ConnectToThisUsersName(const QByteArray& name, pid_t* holder = nullptr, bool waitForRoom = true,
                           NameHolder* found = nullptr)
{
    sockaddr_un address;
    const socklen_t size = AbstractAddress(name, &address);
    NameHolder seen = NameHolder::Nobody;
    int connection = -1;
    for (int attempt = 0; attempt < 50; ++attempt) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0)
            break;
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), size) == 0) {
            ucred peer {};
            socklen_t length = sizeof peer;
            if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.uid == ::geteuid()) {
                if (holder)
                    *holder = peer.pid;
                seen = NameHolder::ThisUser;
                connection = fd;
            } else {
                seen = NameHolder::AnotherUser;
                ::close(fd);
            }
            break;
        }
        const int error = errno;
        ::close(fd);
        if (error != EAGAIN)
            break;
        seen = NameHolder::QueueFull;
        if (!waitForRoom)
            break;
        ::usleep(20000);
    }
    if (found)
        *found = seen;
    return connection;
}

// The process of this user's that holds the socket with that inode (the
// others' are not shown); 0 when none is found.
pid_t ProcessOfSocket(quint64 inode)
{
    const QByteArray wanted = "socket:[" + QByteArray::number(inode) + "]";
    const QStringList processes = QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& process : processes) {
        bool number = false;
        const pid_t pid = pid_t(process.toInt(&number));
        if (!number || pid == ::getpid())
            continue;
        const QByteArray folder = "/proc/" + process.toLatin1() + "/fd";
        for (const QString& fd : QDir(QString::fromLatin1(folder)).entryList(QDir::System | QDir::NoDotAndDotDot)) {
            char target[64] = {};
            const ssize_t length = ::readlink((folder + "/" + fd.toLatin1()).constData(), target, sizeof target - 1);
            if (length > 0 && QByteArray(target, int(length)) == wanted)
                return pid;
        }
    }
    return 0;
}

// What /proc tells of a process: whether it lives, whether it is stopped,
// and when it started (a pid may be given again).
struct ProcessLook {
    bool alive = false;
    bool stopped = false;
    quint64 start = 0;
};

ProcessLook LookAtProcess(pid_t pid)
{
    ProcessLook look;
    if (pid <= 0)
        return look;
    QFile stat(QString("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return look;
    const QByteArray text = stat.readAll();
    // The name may hold any byte: the fields follow its last ')'.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 20)
        return look;
    look.alive = fields[0] != "Z" && fields[0] != "X";
    // Stopped by a signal (T) or at a debugger's stop (t).
    look.stopped = fields[0] == "T" || fields[0] == "t";
    look.start = fields[19].toULongLong();
    return look;
}

QByteArray NetworkOf(const QByteArray& process)
{
    char target[64] = {};
    const ssize_t length = ::readlink(("/proc/" + process + "/ns/net").constData(), target, sizeof target - 1);
    return length > 0 ? QByteArray(target, int(length)) : QByteArray();
}

// The process that holds the flock on the file at the path, as /proc/locks
// lists it; 0 when none is listed or it is not seen from here.
pid_t LockHolder(const QString& path)
{
    struct stat info {};
    if (path.isEmpty() || ::stat(QFile::encodeName(path).constData(), &info) != 0)
        return 0;
    QFile locks("/proc/locks");
    if (!locks.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : locks.readAll().split('\n')) {
        // "1: FLOCK  ADVISORY  WRITE 1234 fd:01:5678 0 EOF"; a waiter's line has "->".
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() < 6 || fields[1] != "FLOCK")
            continue;
        const QList<QByteArray> file = fields[5].split(':');
        bool ok[3] = {false, false, false};
        if (file.size() != 3 || file[0].toUInt(&ok[0], 16) != major(info.st_dev) ||
            file[1].toUInt(&ok[1], 16) != minor(info.st_dev) || file[2].toULongLong(&ok[2]) != info.st_ino ||
            !ok[0] || !ok[1] || !ok[2])
            continue;
        return pid_t(fields[4].toInt());
    }
    return 0;
}

// The port in a lock file's line; 0 when there is none.
quint16 PortOfLine(const QByteArray& text)
{
    if (text.size() <= 1 || !text.endsWith('\n'))
        return 0;
    bool ok = false;
    const uint port = text.left(text.size() - 1).toUInt(&ok);
    return ok && port <= 65535 ? quint16(port) : 0;
}

// A lock file's name: the key, kept to characters every file system takes.
QString LockFileName(const QString& key)
{
    QString name;
    for (const QChar c : key)
        name += (c.isLetterOrNumber() && c.unicode() < 128) || c == '-' || c == '_' || c == '.' ? c : QChar('_');
    return name + ".lock";
}

// A regular file of this user that nobody else may write.
bool OwnFile(int fd)
{
    struct stat info {};
    return ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid() &&
           (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// A regular file of this user that nobody else may even open: flock needs no
// more than reading, so a file others may read is one they may lock.
bool PrivateFile(int fd)
{
    struct stat info {};
    return ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid() &&
           (info.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

// The open file is the one at that name (not one put aside meanwhile).
bool IsAtName(int folder, const QByteArray& name, int fd)
{
    struct stat atName {};
    struct stat open {};
    return ::fstatat(folder, name.constData(), &atName, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &open) == 0 &&
           atName.st_dev == open.st_dev && atName.st_ino == open.st_ino;
}

// Puts a new private file at the name, in one step, in place of whatever is
// there: whoever had the old one open keeps only that.
bool ReplaceWithPrivateFile(int folder, const QByteArray& name)
{
    for (int attempt = 0; attempt < 8; ++attempt) {
        const QByteArray fresh = name + "." + QByteArray::number(quint64(::getpid())) + "-" +
                                 QByteArray::number(attempt) + ".new";
        const int fd = ::openat(folder, fresh.constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            return false;
        }
        ::close(fd);
        if (::renameat(folder, fresh.constData(), folder, name.constData()) == 0)
            return true;
        const int error = errno;
        ::unlinkat(folder, fresh.constData(), 0);
        errno = error;
        return false;
    }
    return false;
}

// A folder where this user's lock may lie: one no other user can rename or
// replace what is in it (not writable by others, or sticky as /tmp).
bool SafeParent(int folder)
{
    struct stat info {};
    if (::fstat(folder, &info) != 0 || !S_ISDIR(info.st_mode))
        return false;
    const bool othersMayWrite = (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    return (info.st_uid == ::geteuid() || info.st_uid == 0) && (!othersMayWrite || (info.st_mode & S_ISVTX) != 0);
}

// This user's own folder at the name, no link, made if `make` and absent;
// closed to others if it was not. -1 when it is another user's or cannot be
// had.
int OpenPrivateFolder(int parent, const QByteArray& name, bool make)
{
    if (make && ::mkdirat(parent, name.constData(), 0700) != 0 && errno != EEXIST)
        return -1;
    const int folder = ::openat(parent, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0)
        return -1;
    struct stat info {};
    if (::fstat(folder, &info) != 0 || info.st_uid != ::geteuid() ||
        ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0 && ::fchmod(folder, 0700) != 0)) {
        ::close(folder);
        return -1;
    }
    return folder;
}

}  // namespace

SingleInstance::SingleInstance(const QString& key, const QString& lockFolder, const QStringList& runtimeFolders,
                               const QString& home)
    : m_Segment(std::make_unique<QSharedMemory>(key)),
      m_Key(key),
      m_DataFolder(lockFolder),
      m_RuntimeFolders(runtimeFolders),
      m_Home(home)
{
}

// Destroying the segment object detaches it, so the next start can create
// it; closing the lock files lets the locks go. The segment goes first: a
// start that takes the locks then finds no segment of this instance.
SingleInstance::~SingleInstance()
{
    m_Segment.reset();
    ReleaseLocks();
}

QByteArray SingleInstance::SocketName(const QString& key, int index)
{
    // The key may be long, and of any characters: its digest.
    const QByteArray digest = QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Sha256).toHex().left(32);
    QByteArray name = "Drovana.instance." + QByteArray::number(quint64(::geteuid())) + "." + digest;
    if (index > 0)
        name += "." + QByteArray::number(index);
    return name;
}

QString SingleInstance::DefaultKey()
{
    const QString fromEnvironment = qEnvironmentVariable("DROVANA_INSTANCE_KEY");
    if (!fromEnvironment.isEmpty())
        return fromEnvironment;
    // One instance per user: another user's running copy is not ours.
    return QString("DrovanaSingleInstance-%1").arg(quint64(::getuid()));
}

QString SingleInstance::DefaultLockFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
}

QStringList SingleInstance::DefaultRuntimeFolders()
{
    // All that exist: a start from a session without the runtime folder
    // (su, cron) or with another TMPDIR still meets the instance in one.
    QStringList folders;
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (QDir::isAbsolutePath(runtime))
        folders << QDir::cleanPath(runtime);
    for (const QString& temporary : {QDir::cleanPath(QDir::tempPath()), QString("/tmp")})
        if (!folders.contains(temporary))
            folders << temporary;
    return folders;
}

QString SingleInstance::DefaultHome()
{
    // As the password database gives it: a start with another HOME, or none
    // (cron, a service), is the same user, and meets the same lock.
    if (const passwd* user = ::getpwuid(::geteuid()); user && user->pw_dir && user->pw_dir[0] == '/')
        return QFile::decodeName(user->pw_dir);
    return QDir::homePath();
}

QString SingleInstance::DataLockFileName(const QString& key)
{
    QByteArray computer = QSysInfo::machineUniqueId();
    if (computer.isEmpty())
        computer = QSysInfo::machineHostName().toUtf8();
    return LockFileName(key + "-" + QString::fromUtf8(computer));
}

SingleInstance::Result SingleInstance::Acquire()
{
    const Result result = Decide();
    m_Holding = result == OnlyInstance;
    if (result == OnlyInstance) {
        if (m_HomeLockPath.isEmpty())
            SayNoHomeLock();
        HoldLockOfVersionBefore();
        ServeHolderAnswers();
    }
    return result;
}

void SingleInstance::SayNoHomeLock()
{
    if (m_HomeLockMissingSaid)
        return;
    m_HomeLockMissingSaid = true;
    qWarning().noquote() << "Single Instance: no lock in this user's home folder" << m_Home << "(" + m_HomeLockProblem + ");"
                         << "another user of this computer could keep a start of this user that has other folders from "
                            "meeting this instance. It is tried again while the instance runs.";
}

SingleInstance::Result SingleInstance::Decide()
{
    const Lock lock = TakeLocks();
    if (lock == Lock::HeldByAnother) {
        // The segment is left alone: the holder may be about to make it.
        qDebug() << "Single Instance lock held by the running instance";
        return AnotherInstanceRuns;
    }
    if (m_Segment->create(kSegmentSize, QSharedMemory::ReadWrite)) {
        qDebug() << "Single Instance create 1 OK";
        return OnlyInstance;
    }
    qDebug() << "Single Instance create 1 FAILED";
    // Removes the segment of an instance that died, when nobody holds it.
    m_Segment->attach(QSharedMemory::ReadWrite);
    m_Segment->detach();
    if (m_Segment->create(kSegmentSize, QSharedMemory::ReadWrite)) {
        qDebug() << "Single Instance create 2 OK";
        return OnlyInstance;
    }
    if (lock == Lock::Taken) {
        // No instance of this version runs. The segment is held by another
        // user, who may neither keep this user from running nor make him run
        // twice; or by a process of this user, which is the version before's
        // instance only when its lock is held beside it. Any program may hold
        // a segment at that kernel key, and a command line handed to it would
        // be lost.
        if (!SegmentIsThisUsers()) {
            qWarning() << "Single Instance: the segment" << m_Segment->key()
                       << "is held by another user; this user's lock guards alone";
            return OnlyInstance;
        }
        if (!LockOfVersionBeforeIsHeld()) {
            qWarning() << "Single Instance: the segment" << m_Segment->key()
                       << "is held by a process of this user that holds no instance lock; it does not count";
            return OnlyInstance;
        }
        qDebug() << "Single Instance create 2 FAILED";
        ReleaseLocks();
        m_SegmentDecided = true;
        return AnotherInstanceRuns;
    }
    if (m_Segment->error() == QSharedMemory::PermissionDenied) {
        qWarning() << "Single Instance create 2 Permission Denied!!!";
        return OnlyInstance;
    }
    qDebug() << "Single Instance create 2 FAILED";
    m_SegmentDecided = true;
    return AnotherInstanceRuns;
}

SingleInstance::Lock SingleInstance::TakeLocks()
{
    m_RunningName.clear();
    m_RunningPid = 0;
    m_RunningStart = 0;
    m_RunningLockPath.clear();
    m_SegmentDecided = false;
    // The lock in the home folder comes first: every start of this user
    // here meets it, whatever its environment, and no other user can hold
    // it or see what it holds.
    if (TakeHomeLock() == Lock::HeldByAnother) {
        ReleaseLocks();
        return Lock::HeldByAnother;
    }
    const Lock socketLock = TakeSocketLock();
    if (socketLock == Lock::HeldByAnother) {
        ReleaseLocks();
        return Lock::HeldByAnother;
    }
    // The data folder's lock comes next and is always asked: every start
    // of this user here meets it, whatever its runtime or temporary folder,
    // and of two starts at once only the one that takes it goes on to the
    // others. The runtime folders' locks are still taken, and asked, for
    // instances and starts that look only there.
    if (TakeDataFolderLock() == Lock::HeldByAnother) {
        ReleaseLocks();
        return Lock::HeldByAnother;
    }
    m_RuntimeLocked.clear();
    for (const QString& runtimeFolder : m_RuntimeFolders) {
        const Lock lock = TakeRuntimeLocks(runtimeFolder);
        if (lock == Lock::HeldByAnother) {
            ReleaseLocks();
            return Lock::HeldByAnother;
        }
        if (lock == Lock::Taken)
            m_RuntimeLocked << runtimeFolder;
    }
    return m_Locks.empty() && socketLock != Lock::Taken ? Lock::Unusable : Lock::Taken;
}

// Binds the first of this user's fixed names that is free, and asks every
// other: one bound while the first was another user's may be the running
// instance's. A name another user holds is passed at once, however full he
// keeps its queue.
SingleInstance::Lock SingleInstance::TakeSocketLock()
{
    for (int index = 0; index < kSocketNames; ++index) {
        const QByteArray name = SocketName(m_Key, index);
        if (m_Socket < 0) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (fd < 0) {
                qWarning() << "Single Instance: no socket for the lock:" << ::strerror(errno);
                return Lock::Unusable;
            }
            sockaddr_un address;
            const socklen_t size = AbstractAddress(name, &address);
            if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), size) == 0 && ::listen(fd, 16) == 0) {
                m_Socket = fd;
                continue;
            }
            ::close(fd);
        }
        pid_t pid = 0;
        NameHolder found = NameHolder::Nobody;
        const int holder = ConnectToThisUsersName(name, &pid, false, &found);
        if (holder >= 0)
            ::close(holder);
        // Whose queue is full the kernel tells without a connection; where
        // it cannot, the name is passed and the lock files decide.
        if (found == NameHolder::QueueFull) {
            quint64 inode = 0;
            const bool ours = ListenerOwner(name, &inode).value_or(uid_t(-1)) == ::geteuid();
            found = ours ? NameHolder::ThisUser : NameHolder::AnotherUser;
            if (ours)
                pid = ProcessOfSocket(inode);
        }
        if (found == NameHolder::ThisUser) {
            m_RunningName = name;
            m_RunningPid = pid;
            m_RunningStart = LookAtProcess(pid).start;
            return Lock::HeldByAnother;
        }
    }
    if (m_Socket < 0) {
        qWarning() << "Single Instance: every name for the lock is held by another user";
        return Lock::Unusable;
    }
    return Lock::Taken;
}

void SingleInstance::ServeHolderAnswers()
{
    if (m_Socket < 0 || m_Answering.joinable() || ::pipe2(m_StopAnswering, O_CLOEXEC) != 0)
        return;
    const int name = m_Socket;
    const int stop = m_StopAnswering[0];
    // Sleeps until a start asks: no wake-ups while none does.
    m_Answering = std::thread([this, name, stop] {
        for (;;) {
            pollfd events[2] = {{name, POLLIN, 0}, {stop, POLLIN, 0}};
            if (::poll(events, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            if (events[1].revents != 0)
                return;
            if (events[0].revents == 0)
                continue;
            const int start = ::accept4(name, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (start < 0)
                continue;
            const int answer = m_Answer.load();
            const QByteArray line = answer < 0 ? kQuitting : QByteArray::number(answer) + "\n";
            (void)!::send(start, line.constData(), size_t(line.size()), MSG_NOSIGNAL);
            ::close(start);
        }
    });
}

void SingleInstance::StopServing()
{
    if (m_Answering.joinable()) {
        (void)!::write(m_StopAnswering[1], "s", 1);
        m_Answering.join();
    }
    for (int& fd : m_StopAnswering) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
}

QByteArray SingleInstance::AskHolder(bool* gone) const
{
    if (gone)
        *gone = false;
    if (m_RunningName.isEmpty())
        return QByteArray();
    NameHolder found = NameHolder::Nobody;
    const int fd = ConnectToThisUsersName(m_RunningName, nullptr, true, &found);
    if (gone)
        *gone = found == NameHolder::Nobody || found == NameHolder::AnotherUser;
    if (fd < 0)
        return QByteArray();
    QByteArray answer;
    char buffer[32];
    // The holder answers from a thread of its own, at once: a second is
    // room on a busy machine, and a start that waits looks again.
    while (answer.size() < 32 && !answer.endsWith('\n')) {
        pollfd event = {fd, POLLIN, 0};
        if (::poll(&event, 1, 1000) <= 0)
            break;
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0)
            break;
        answer.append(buffer, int(got));
    }
    ::close(fd);
    return answer;
}

QString SingleInstance::HomeLockPath() const
{
    return m_Home.isEmpty() ? QString() : m_Home + "/" + kHomeLockFolder + "/" + DataLockFileName(m_Key);
}

SingleInstance::Lock SingleInstance::TakeHomeLock()
{
    m_HomeLockProblem.clear();
    if (m_Home.isEmpty()) {
        m_HomeLockProblem = "none is known";
        return Lock::Unusable;
    }
    const int home = ::open(QFile::encodeName(m_Home).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (home < 0) {
        m_HomeLockProblem = QString::fromLocal8Bit(::strerror(errno));
        return Lock::Unusable;
    }
    // Whoever else may rename what is in the home could put the folder
    // aside, and a start would make another.
    const bool safe = SafeParent(home);
    const int folder = safe ? OpenPrivateFolder(home, kHomeLockFolder, true) : -1;
    const int error = errno;
    ::close(home);
    if (folder < 0) {
        m_HomeLockProblem = safe ? QString(kHomeLockFolder) + ": " + QString::fromLocal8Bit(::strerror(error))
                                 : QString("others may write in it");
        return Lock::Unusable;
    }
    // What went wrong is said once, by the caller, not at every attempt.
    const bool quiet = m_Quiet;
    m_Quiet = true;
    m_Unsaid.clear();
    const Lock lock = TakeLockIn(folder, m_Home + "/" + kHomeLockFolder, DataLockFileName(m_Key));
    m_Quiet = quiet;
    ::close(folder);
    if (lock == Lock::Taken)
        m_HomeLockPath = m_Locks.back().path;
    else if (lock == Lock::Unusable)
        m_HomeLockProblem = m_Unsaid.trimmed();
    return lock;
}

SingleInstance::Lock SingleInstance::TakeDataFolderLock()
{
    if (m_DataFolder.isEmpty())
        return Lock::Unusable;
    // Once running, a data folder that was removed is left to the program's
    // own writes to make again.
    if (!m_Quiet)
        DataFile::MakePrivateFolder(m_DataFolder);
    const int folder = ::open(QFile::encodeName(m_DataFolder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) {
        Warn() << "Single Instance: no lock in" << m_DataFolder << ":" << ::strerror(errno);
        return Lock::Unusable;
    }
    const Lock lock = TakeLockIn(folder, m_DataFolder, DataLockFileName(m_Key));
    ::close(folder);
    if (lock == Lock::Taken)
        m_DataLockPath = m_Locks.back().path;
    return lock;
}

// Locks this user's folder under the runtime folder, and every other of
// his there: one made while the first name was another user's may hold the
// running instance's lock.
SingleInstance::Lock SingleInstance::TakeRuntimeLocks(const QString& runtimeFolder)
{
    const int parent = ::open(QFile::encodeName(runtimeFolder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0)
        return Lock::Unusable;
    if (!SafeParent(parent)) {
        qWarning() << "Single Instance: no lock in" << runtimeFolder << ": not this user's, or open to others";
        ::close(parent);
        return Lock::Unusable;
    }
    bool taken = false;
    for (int index = 0; index < kPrivateFolderNames; ++index) {
        QByteArray name = "drovana-" + QByteArray::number(quint64(::geteuid()));
        if (index > 0)
            name += "-" + QByteArray::number(index);
        const int folder = OpenPrivateFolder(parent, name, !taken);
        if (folder < 0)
            continue;
        struct stat info {};
        if (::fstat(folder, &info) != 0 ||
            std::find(m_LockFolders.begin(), m_LockFolders.end(), std::make_pair(quint64(info.st_dev), quint64(info.st_ino))) !=
                m_LockFolders.end()) {
            ::close(folder);
            continue;
        }
        m_LockFolders.emplace_back(quint64(info.st_dev), quint64(info.st_ino));
        const Lock lock = TakeLockIn(folder, runtimeFolder + "/" + QFile::decodeName(name), LockFileName(m_Key));
        ::close(folder);
        if (lock == Lock::HeldByAnother) {
            ::close(parent);
            return lock;
        }
        taken = taken || lock == Lock::Taken;
    }
    ::close(parent);
    return taken ? Lock::Taken : Lock::Unusable;
}

SingleInstance::Lock SingleInstance::TakeLockIn(int folder, const QString& folderPath, const QString& name)
{
    const QByteArray fileName = QFile::encodeName(name);
    const QString path = folderPath + "/" + name;
    for (int attempt = 0; attempt < 4; ++attempt) {
        int fd = ::openat(folder, fileName.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0 && !PrivateFile(fd)) {
            ::close(fd);
            fd = -1;
            errno = EPERM;
        }
        if (fd < 0) {
            // Another user's file (a start under sudo leaves root's), one
            // that others may open, a link, a socket: not made by this
            // program for this user. It is replaced, which the folder's
            // owner may do.
            const int error = errno;
            if (error != EACCES && error != EPERM && error != ELOOP && error != ENXIO) {
                Warn() << "Single Instance: no lock at" << path << ":" << ::strerror(error);
                return Lock::Unusable;
            }
            if (!ReplaceWithPrivateFile(folder, fileName)) {
                Warn() << "Single Instance: no lock at" << path << ", not this user's own file:" << ::strerror(errno);
                return Lock::Unusable;
            }
            Warn() << "Single Instance: replaced" << path << ", which was not this user's own file";
            continue;
        }
        const int locked = ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
        // Another start may have replaced the file between the open and the
        // lock: only the file at the name counts.
        if (!IsAtName(folder, fileName, fd)) {
            ::close(fd);
            continue;
        }
        if (locked != 0) {
            ::close(fd);
            if (locked == EWOULDBLOCK) {
                m_RunningLockPath = path;
                return Lock::HeldByAnother;
            }
            Warn() << "Single Instance: no lock at" << path << ":" << ::strerror(locked);
            return Lock::Unusable;
        }
        // Whatever an instance that ended left there is no port of this one.
        if (::ftruncate(fd, 0) != 0)
            Warn() << "Single Instance: the lock file could not be cleared:" << ::strerror(errno);
        m_Locks.push_back({path, fd});
        return Lock::Taken;
    }
    Warn() << "Single Instance: no lock at" << path << ": it keeps changing";
    return Lock::Unusable;
}

void SingleInstance::ReleaseLocks()
{
    // The file goes first, while it is still locked: a start that opened it
    // meanwhile finds it no longer at its name and makes a new one.
    for (const HeldLock& lock : m_Locks) {
        const QByteArray path = QFile::encodeName(lock.path);
        struct stat atPath {};
        struct stat held {};
        if (::lstat(path.constData(), &atPath) == 0 && ::fstat(lock.fd, &held) == 0 && atPath.st_dev == held.st_dev &&
            atPath.st_ino == held.st_ino)
            ::unlink(path.constData());
        ::close(lock.fd);
    }
    m_Locks.clear();
    m_LockFolders.clear();
    m_DataLockPath.clear();
    m_HomeLockPath.clear();
    StopServing();
    if (m_Socket >= 0)
        ::close(m_Socket);
    m_Socket = -1;
    // Kept: that version never removes its file.
    if (m_LockOfVersionBefore >= 0)
        ::close(m_LockOfVersionBefore);
    m_LockOfVersionBefore = -1;
}

void SingleInstance::HoldLockOfVersionBefore()
{
    if (m_DataFolder.isEmpty())
        return;
    // Only a file of this user's that no one else may write, as that version
    // reads it; held by another of its instances (here or on another
    // computer) or otherwise unusable: left alone.
    const QByteArray path = QFile::encodeName(m_DataFolder + "/" + LockFileName(m_Key));
    const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    if (!OwnFile(fd) || ::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::ftruncate(fd, 0) != 0) {
        ::close(fd);
        return;
    }
    m_LockOfVersionBefore = fd;
}

void SingleInstance::PublishCommandPort(quint16 port)
{
    m_Answer = port;
    // One write of a whole line: a reader takes only a line that ends.
    m_PortLine = QByteArray::number(port) + "\n";
    std::vector<int> files;
    for (const HeldLock& lock : m_Locks)
        files.push_back(lock.fd);
    if (m_LockOfVersionBefore >= 0)
        files.push_back(m_LockOfVersionBefore);
    for (const int fd : files)
        WritePortLine(fd);
    // Only a segment this guard made is ours to write.
    if (!m_Segment->isAttached() || m_Segment->size() < kSegmentSize)
        return;
    const quint16 wire = qToBigEndian(port);
    m_Segment->lock();
    std::memcpy(static_cast<char*>(m_Segment->data()) + kPortOffset, &wire, sizeof wire);
    m_Segment->unlock();
}

void SingleInstance::WritePortLine(int fd)
{
    WriteLine(fd, m_PortLine);
}

void SingleInstance::WriteLine(int fd, const QByteArray& line)
{
    if (line.isEmpty())
        return;
    // Written over what was there, then cut to its length: a reader never
    // finds the file empty between two lines.
    if (::pwrite(fd, line.constData(), size_t(line.size()), 0) != line.size() || ::ftruncate(fd, line.size()) != 0)
        qWarning() << "Single Instance: the command port could not be published:" << ::strerror(errno);
}

void SingleInstance::PublishQuitting()
{
    m_Answer = -1;
    // For starts that met this instance at its lock in the home folder.
    for (const HeldLock& lock : m_Locks)
        if (lock.path == m_HomeLockPath)
            WriteLine(lock.fd, kQuitting);
}

quint16 SingleInstance::PublishedCommandPort()
{
    // The holder's own answer first: it needs no file. Then its lock files
    // (one may lie where a write failed, another where it did not), and the
    // segment only where it decided.
    const QByteArray answer = HolderWord();
    if (answer == kQuitting)
        return 0;
    if (const quint16 port = PortOfLine(answer))
        return port;
    if (const quint16 port = PortInLockFiles())
        return port;
    return m_SegmentDecided ? PortInSegment() : 0;
}

bool SingleInstance::RunningInstanceQuits()
{
    return HolderWord() == kQuitting;
}

QByteArray SingleInstance::HolderWord(bool* gone) const
{
    if (gone)
        *gone = false;
    if (!m_RunningName.isEmpty())
        return AskHolder(gone);
    if (m_RunningLockPath.isEmpty() || m_RunningLockPath != HomeLockPath())
        return QByteArray();
    bool held = false;
    const QByteArray text = TextOfHeldLock(m_RunningLockPath, &held);
    if (gone)
        *gone = !held;
    return text;
}

qint64 SingleInstance::RunningProcess()
{
    if (m_RunningPid > 0)
        return m_RunningPid;
    // The holder of a name whose queue was full, or of lock files only.
    const QString dataLock = m_DataFolder.isEmpty() ? QString() : m_DataFolder + "/" + DataLockFileName(m_Key);
    for (const QString& path : {m_RunningLockPath, dataLock}) {
        if (const pid_t pid = LockHolder(path)) {
            m_RunningPid = pid;
            m_RunningStart = LookAtProcess(pid).start;
            break;
        }
    }
    return m_RunningPid;
}

SingleInstance::Holder SingleInstance::LookAtHolder()
{
    // A stopped process cannot answer, and one in another network
    // namespace holds its names there: /proc tells both without asking.
    const qint64 pid = RunningProcess();
    if (pid > 0) {
        const ProcessLook look = LookAtProcess(pid_t(pid));
        if (!look.alive || look.start != m_RunningStart)
            return Holder::Gone;
        if (look.stopped)
            return Holder::Stopped;
        const QByteArray network = NetworkOf(QByteArray::number(pid));
        if (!network.isEmpty() && network != NetworkOf("self"))
            return Holder::OutOfReach;
    }
    if (!m_RunningName.isEmpty() || (!m_RunningLockPath.isEmpty() && m_RunningLockPath == HomeLockPath())) {
        bool gone = false;
        const QByteArray answer = HolderWord(&gone);
        if (gone)
            return Holder::Gone;
        if (answer == kQuitting)
            return Holder::Quitting;
        if (PortOfLine(answer) != 0)
            return Holder::Answers;
        if (pid > 0 && LookAtProcess(pid_t(pid)).stopped)
            return Holder::Stopped;
        // An instance answers at its name from the moment it holds it, port
        // 0 until it listens; its home lock holds no line until then. One
        // that answers nothing at all at its name may be no instance.
        return answer == "0\n" || (m_RunningName.isEmpty() && answer.isEmpty()) ? Holder::Starting : Holder::Silent;
    }
    if (!m_RunningLockPath.isEmpty()) {
        const int fd = ::open(QFile::encodeName(m_RunningLockPath).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        const bool held = fd >= 0 && ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        if (fd >= 0)
            ::close(fd);
        return held ? Holder::Unknown : Holder::Gone;
    }
    return Holder::Unknown;
}

bool SingleInstance::TakeAFreeName()
{
    for (int index = 0; index < kSocketNames && m_Socket < 0; ++index) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0)
            return false;
        sockaddr_un address;
        const socklen_t size = AbstractAddress(SocketName(m_Key, index), &address);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), size) == 0 && ::listen(fd, 16) == 0) {
            m_Socket = fd;
        } else {
            ::close(fd);
        }
    }
    if (m_Socket < 0)
        return false;
    // Answered from now on.
    StopServing();
    ServeHolderAnswers();
    return true;
}

void SingleInstance::KeepRuntimeLocks()
{
    for (auto lock = m_Locks.begin(); lock != m_Locks.end();) {
        struct stat atPath {};
        struct stat open {};
        if (lock->path == m_DataLockPath || lock->path == m_HomeLockPath ||
            (::lstat(QFile::encodeName(lock->path).constData(), &atPath) == 0 && ::fstat(lock->fd, &open) == 0 &&
             atPath.st_dev == open.st_dev && atPath.st_ino == open.st_ino)) {
            ++lock;
            continue;
        }
        // Removed with its folder: a start would not meet it.
        ::close(lock->fd);
        lock = m_Locks.erase(lock);
    }
    // The folders of the locks still held, as taking a lock records them.
    m_LockFolders.clear();
    for (const HeldLock& lock : m_Locks) {
        struct stat folder {};
        if (lock.path != m_DataLockPath && lock.path != m_HomeLockPath &&
            ::stat(QFile::encodeName(QFileInfo(lock.path).path()).constData(), &folder) == 0)
            m_LockFolders.emplace_back(quint64(folder.st_dev), quint64(folder.st_ino));
    }
    // Only where a lock was had at the start: elsewhere nothing changed.
    m_Quiet = true;
    for (const QString& runtimeFolder : m_RuntimeLocked) {
        const QString own = runtimeFolder + "/drovana-" + QString::number(quint64(::geteuid()));
        const bool held = std::any_of(m_Locks.begin(), m_Locks.end(), [&](const HeldLock& lock) {
            return lock.path == own + "/" + LockFileName(m_Key) || lock.path.startsWith(own + "-");
        });
        if (held)
            continue;
        const size_t before = m_Locks.size();
        TakeRuntimeLocks(runtimeFolder);
        for (size_t index = before; index < m_Locks.size(); ++index)
            WritePortLine(m_Locks[index].fd);
    }
    m_Quiet = false;
}

bool SingleInstance::KeepLocks()
{
    if (!m_Holding)
        return false;
    if (m_Socket < 0 && TakeAFreeName()) {
        qWarning() << "Single Instance: holds a name for the lock again";
        m_NoNameSaid = false;
    }
    if (m_Socket < 0 && !m_NoNameSaid) {
        qWarning() << "Single Instance: another user of this computer holds every fixed name for the lock; a "
                      "start of a version that knows no lock in the home folder meets this instance only at its "
                      "other lock files, and a name is taken as soon as one is free";
        m_NoNameSaid = true;
    }
    KeepHomeLock();
    const bool data = KeepDataFolderLock();
    KeepRuntimeLocks();
    return m_Socket >= 0 && data;
}

bool SingleInstance::KeepHomeLock()
{
    if (!m_Holding)
        return false;
    if (!m_HomeLockPath.isEmpty()) {
        const auto held = std::find_if(m_Locks.begin(), m_Locks.end(),
                                       [this](const HeldLock& lock) { return lock.path == m_HomeLockPath; });
        struct stat atPath {};
        struct stat open {};
        if (held != m_Locks.end() && ::lstat(QFile::encodeName(held->path).constData(), &atPath) == 0 &&
            ::fstat(held->fd, &open) == 0 && atPath.st_dev == open.st_dev && atPath.st_ino == open.st_ino)
            return true;
        // Removed with its folder: a start would not meet it.
        if (held != m_Locks.end()) {
            ::close(held->fd);
            m_Locks.erase(held);
        }
        m_HomeLockPath.clear();
    }
    if (TakeHomeLock() == Lock::Taken) {
        WriteLine(m_Locks.back().fd, m_Answer < 0 ? kQuitting : m_PortLine);
        if (m_HomeLockMissingSaid)
            qWarning() << "Single Instance: the lock in the home folder" << m_Home << "is held again";
        m_HomeLockMissingSaid = false;
        return true;
    }
    SayNoHomeLock();
    return false;
}

bool SingleInstance::KeepDataFolderLock()
{
    if (!m_Holding || m_DataFolder.isEmpty())
        return false;
    if (!m_DataLockPath.isEmpty()) {
        const auto held = std::find_if(m_Locks.begin(), m_Locks.end(),
                                       [this](const HeldLock& lock) { return lock.path == m_DataLockPath; });
        if (held == m_Locks.end())
            return false;
        struct stat atPath {};
        struct stat open {};
        if (::lstat(QFile::encodeName(held->path).constData(), &atPath) == 0 && ::fstat(held->fd, &open) == 0 &&
            atPath.st_dev == open.st_dev && atPath.st_ino == open.st_ino)
            return true;
        // Removed with its folder, or put aside: a start would not meet it.
        ::close(held->fd);
        m_Locks.erase(held);
        m_DataLockPath.clear();
    }
    m_Quiet = m_DataLockMissingSaid;
    // While no fixed name is held, that lock is all a start in another
    // environment is sure to meet.
    if (m_Quiet && m_Socket < 0)
        DataFile::MakePrivateFolder(m_DataFolder);
    const Lock lock = TakeDataFolderLock();
    m_Quiet = false;
    if (lock == Lock::Taken) {
        WritePortLine(m_Locks.back().fd);
        if (m_DataLockMissingSaid)
            qWarning() << "Single Instance: the lock in the data folder" << m_DataFolder << "is held again";
        m_DataLockMissingSaid = false;
        return true;
    }
    if (!m_DataLockMissingSaid)
        qWarning() << "Single Instance: the data folder" << m_DataFolder
                   << "holds no lock of this instance; it is tried again while the instance runs";
    m_DataLockMissingSaid = true;
    return false;
}

QDebug SingleInstance::Warn()
{
    if (!m_Quiet)
        return qWarning();
    m_Unsaid.clear();
    return QDebug(&m_Unsaid);
}

bool SingleInstance::LockOfVersionBeforeIsHeld() const
{
    if (m_DataFolder.isEmpty())
        return false;
    const QByteArray path = QFile::encodeName(m_DataFolder + "/" + LockFileName(m_Key));
    const int fd = ::open(path.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool held = OwnFile(fd) && ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

quint16 SingleInstance::PortInLockFiles() const
{
    // The lock found held first; then every other place this user's
    // instance holds one, while it is held.
    QStringList paths;
    if (!m_RunningLockPath.isEmpty())
        paths << m_RunningLockPath;
    if (!m_Home.isEmpty())
        paths << HomeLockPath();
    if (!m_DataFolder.isEmpty())
        paths << m_DataFolder + "/" + DataLockFileName(m_Key);
    for (const QString& runtimeFolder : m_RuntimeFolders) {
        for (int index = 0; index < kPrivateFolderNames; ++index) {
            QString folder = runtimeFolder + "/drovana-" + QString::number(quint64(::geteuid()));
            if (index > 0)
                folder += "-" + QString::number(index);
            paths << folder + "/" + LockFileName(m_Key);
        }
    }
    if (m_SegmentDecided && !m_DataFolder.isEmpty())
        paths << m_DataFolder + "/" + LockFileName(m_Key);
    for (const QString& path : paths)
        if (const quint16 port = PortInLockFile(path))
            return port;
    return 0;
}

quint16 SingleInstance::PortInLockFile(const QString& path)
{
    return PortOfLine(TextOfHeldLock(path));
}

QByteArray SingleInstance::TextOfHeldLock(const QString& path, bool* held)
{
    if (held)
        *held = false;
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return QByteArray();
    char text[16];
    // Only a file of this user's that a process holds: one left by an
    // instance that ended names a port nobody of ours may listen on now.
    const bool locked = OwnFile(fd) && ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    const ssize_t got = locked ? ::pread(fd, text, sizeof text, 0) : -1;
    ::close(fd);
    if (held)
        *held = locked;
    return got > 0 ? QByteArray(text, int(got)) : QByteArray();
}

quint16 SingleInstance::PortInSegment()
{
    // Another user could write any port into a segment he made.
    if (!SegmentIsThisUsers())
        return 0;
    QSharedMemory segment(m_Segment->key());
    if (!segment.attach(QSharedMemory::ReadOnly))
        return 0;
    quint16 wire = 0;
    if (segment.size() >= kSegmentSize) {
        segment.lock();
        std::memcpy(&wire, static_cast<const char*>(segment.constData()) + kPortOffset, sizeof wire);
        segment.unlock();
    }
    segment.detach();
    return qFromBigEndian(wire);
}

bool SingleInstance::SegmentIsThisUsers() const
{
    // The segment is a System V one, named through a key file (Qt's native
    // key); the kernel keeps its creator and owner. One that this user may
    // not even read is another user's.
    const key_t key = ::ftok(QFile::encodeName(m_Segment->nativeKey()).constData(), 'Q');
    if (key == -1)
        return false;
    const int id = ::shmget(key, 0, 0);
    shmid_ds info {};
    if (id < 0 || ::shmctl(id, IPC_STAT, &info) != 0)
        return false;
    return info.shm_perm.cuid == ::geteuid() && info.shm_perm.uid == ::geteuid();
}
