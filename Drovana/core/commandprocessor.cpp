#include "commandprocessor.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDebug>
#include <QDomElement>
#include <QSocketNotifier>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include "appclock.h"
#include "commandintake.h"
#include "debugnotice.h"
#include "filenamelist.h"
#include "richtext.h"
#include "serviceutils.h"
#include "settingsmanager.h"
#include "sharefiles.h"
#include "sharelink.h"
#include "socketowner.h"
#include "sv.h"

namespace {

// Text without an end mark, and a document that never became whole, is a
// command line once the sender closes or has been silent this long. A
// second start of this program marks its end and never waits for this;
// anyone else's line must not be cut by a pause inside it, since a piece can
// name a file or folder of its own (the folder of the file meant).
int g_SilenceMs = 5000;
// Text that ends with a bare line feed has most likely been said whole (a
// writer that waits for the answer gets it at once); the moment left lets a
// line written piece by piece, each ending so, come together. CR LF only
// separates arguments and waits for the silence.
constexpr int kLineEndQuietMs = 200;
// A client that writes many messages at once gets them worked off in slices
// of this many, or this long, with the event loop run between: the window
// and other connections are not held up by it.
constexpr int kMessagesPerSlice = 200;
constexpr int kSliceMs = 20;
// A connection is read a piece at a time, as its messages are worked off:
// the socket takes in no more than that, and what the client writes beyond
// it waits in the system's buffers, which then stop the client.
constexpr qint64 kReadPieceBytes = 64 * 1024;
// Nor is more worked off for a connection whose answers wait while this
// much of the answers of all connections waits to be sent; and a connection
// ends when its answers wait this long unread with its work stopped at the
// bound, or with nothing more written to work off: a client that writes and
// never reads is stopped, and let go. The bound holds the answers of a
// batch a client writes whole before it reads: a million GetParam, 52 to 56
// bytes each (the kernel's buffers hold a few MB more).
qint64 g_AnswerBound = 64 << 20;
int g_UnreadMs = 30000;
// The answers all connections hold, and the connections stopped while
// those are past the bound.
qint64 g_AllUnsent = 0;
QList<CommandProcessor*> g_Paused;
// The answers are gathered in pieces of this size, and this many sent
// pieces are kept for the next answers (without them each answer sent at
// once would cost a mapping of its own).
constexpr qsizetype kPieceBytes = 256 * 1024;
constexpr size_t kSparePieces = 4;
// A walk for a link asks whether its asker still waits at each step; the
// kernel is asked for the asker's end at every this many.
constexpr int kAskerLooks = 64;
// A read is logged by its start and size.
constexpr qsizetype kLoggedBytes = 256;


QString Text(const QDomNode& node)
{
    return node.firstChild().nodeValue();
}

QByteArray GeneralReply(int code)
{
    return QByteArray("<Drovana><Error>") + QByteArray::number(code) + "</Error></Drovana>";
}

QString AddonType(const QDomDocument& document, bool* found)
{
    const QDomNodeList addons = document.elementsByTagName("AddonInfo");
    *found = !addons.isEmpty();
    return *found ? addons.item(0).toElement().attribute("Type") : QString();
}

}  // namespace

AnswerPiece::AnswerPiece(qsizetype bytes)
{
    const qsizetype page = qsizetype(::sysconf(_SC_PAGESIZE));
    m_Capacity = (std::max(bytes, qsizetype(1)) + page - 1) / page * page;
    void* memory = ::mmap(nullptr, size_t(m_Capacity), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED)
        throw std::bad_alloc();
    m_Data = static_cast<char*>(memory);
}

AnswerPiece::~AnswerPiece()
{
    if (m_Data)
        ::munmap(m_Data, size_t(m_Capacity));
}

AnswerPiece::AnswerPiece(AnswerPiece&& other) noexcept
    : m_Data(std::exchange(other.m_Data, nullptr)),
      m_Size(std::exchange(other.m_Size, 0)),
      m_Capacity(std::exchange(other.m_Capacity, 0))
{
}

AnswerPiece& AnswerPiece::operator=(AnswerPiece&& other) noexcept
{
    std::swap(m_Data, other.m_Data);
    std::swap(m_Size, other.m_Size);
    std::swap(m_Capacity, other.m_Capacity);
    return *this;
}

namespace {
std::vector<AnswerPiece>& SparePieces()
{
    static std::vector<AnswerPiece> spare;
    return spare;
}
}  // namespace

AnswerPiece AnswerPiece::Take(qsizetype bytes)
{
    std::vector<AnswerPiece>& spare = SparePieces();
    if (spare.empty() || spare.back().m_Capacity < bytes)
        return AnswerPiece(std::max(kPieceBytes, bytes));
    AnswerPiece piece = std::move(spare.back());
    spare.pop_back();
    return piece;
}

void AnswerPiece::Recycle(AnswerPiece piece)
{
    std::vector<AnswerPiece>& spare = SparePieces();
    if (piece.m_Capacity != kPieceBytes || spare.size() >= kSparePieces)
        return;
    piece.m_Size = 0;
    spare.push_back(std::move(piece));
}

bool AnswerPiece::Append(const QByteArray& bytes)
{
    if (m_Capacity - m_Size < bytes.size())
        return false;
    std::memcpy(m_Data + m_Size, bytes.constData(), size_t(bytes.size()));
    m_Size += bytes.size();
    return true;
}

namespace {

QHostAddress Address(const sockaddr_storage& end, quint16* port)
{
    QHostAddress address(reinterpret_cast<const sockaddr*>(&end));
    *port = end.ss_family == AF_INET6 ? ntohs(reinterpret_cast<const sockaddr_in6&>(end).sin6_port)
                                      : ntohs(reinterpret_cast<const sockaddr_in&>(end).sin_port);
    return address;
}

}  // namespace

CommandProcessor::CommandProcessor(int socket, QObject* parent)
    : QObject(parent),
      m_Fd(socket),
      m_Readable(new QSocketNotifier(qintptr(socket), QSocketNotifier::Read, this)),
      m_Writable(new QSocketNotifier(qintptr(socket), QSocketNotifier::Write, this))
{
    ::fcntl(m_Fd, F_SETFL, ::fcntl(m_Fd, F_GETFL) | O_NONBLOCK);
    sockaddr_storage end{};
    socklen_t size = sizeof end;
    if (::getsockname(m_Fd, reinterpret_cast<sockaddr*>(&end), &size) == 0)
        m_LocalAddress = Address(end, &m_LocalPort);
    size = sizeof end;
    if (::getpeername(m_Fd, reinterpret_cast<sockaddr*>(&end), &size) == 0)
        m_PeerAddress = Address(end, &m_PeerPort);
    m_SilenceTimer.setSingleShot(true);
    connect(&m_SilenceTimer, &QTimer::timeout, this, &CommandProcessor::OnSilence);
    m_UnreadTimer.setSingleShot(true);
    connect(&m_UnreadTimer, &QTimer::timeout, this, &CommandProcessor::OnUnread);
    connect(m_Readable, &QSocketNotifier::activated, this, &CommandProcessor::OnReadable);
    connect(m_Writable, &QSocketNotifier::activated, this, &CommandProcessor::OnWritable);
    m_Writable->setEnabled(false);
    DebugNotice::Show("new CommandProcessor Created");
}

CommandProcessor::~CommandProcessor()
{
    DropAnswers();
    g_Paused.removeAll(this);
    if (!m_Ended)
        ::close(m_Fd);
}

void CommandProcessor::OnReadable()
{
    qDebug() << "OnTCPSocketReadyRead";
    Read();
}

void CommandProcessor::WatchInput()
{
    // Level-triggered: on only while a piece would be read at once.
    m_Readable->setEnabled(!m_Working && !m_InputEnded && !m_Closing && !m_AnswersWait && !m_Ended);
}

QByteArray CommandProcessor::ReadPiece()
{
    if (m_InputEnded)
        return {};
    QByteArray piece(int(kReadPieceBytes), Qt::Uninitialized);
    ssize_t got;
    do
        got = ::recv(m_Fd, piece.data(), size_t(piece.size()), 0);
    while (got < 0 && errno == EINTR);
    if (got > 0) {
        // The client is there: its answers wait a while longer.
        m_HeardMs = AppClock::MonotonicMs();
        WatchUnread();
        piece.truncate(int(got));
        return piece;
    }
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return {};
    // Its writing ended (what it wrote is all here), or it went.
    if (got < 0) {
        qDebug() << "OnTCPSocketError:" << std::strerror(errno);
        m_Gone = true;
    }
    m_InputEnded = true;
    return {};
}

void CommandProcessor::Send()
{
    while (!m_Unsent.empty() && !m_Gone) {
        const AnswerPiece& first = m_Unsent.front();
        ssize_t sent;
        do
            sent = ::send(m_Fd, first.Data() + m_SentOfFirst, size_t(first.Size() - m_SentOfFirst),
                          MSG_NOSIGNAL | MSG_DONTWAIT);
        while (sent < 0 && errno == EINTR);
        if (sent < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                break;
            qDebug() << "OnTCPSocketError:" << std::strerror(errno);
            m_Gone = true;
            break;
        }
        m_SentOfFirst += sent;
        if (m_SentOfFirst == first.Size()) {
            AnswerPiece::Recycle(std::move(m_Unsent.front()));
            m_Unsent.pop_front();
            m_SentOfFirst = 0;
        }
        // The client reads: what is left of its answers waits a while longer.
        m_TakenMs = AppClock::MonotonicMs();
        Release(sent);
        WatchUnread();
    }
    if (m_Gone)
        DropAnswers();
    m_Writable->setEnabled(!m_Unsent.empty() && !m_Ended);
}

void CommandProcessor::OnWritable()
{
    Send();
    if (m_Finishing) {
        if (m_Unsent.empty())
            End();
        return;
    }
    Resume();
}

void CommandProcessor::Resume()
{
    if (!m_AnswersWait || m_Ended || AnswersWaitToBeSent())
        return;
    m_AnswersWait = false;
    g_Paused.removeAll(this);
    WatchUnread();
    if (m_InputEnded)
        Close();
    else
        Read();
}

void CommandProcessor::WatchUnread()
{
    if (m_UnsentBytes == 0 || m_Ended || m_EndAfterAnswer) {
        m_UnreadTimer.stop();
        return;
    }
    // Stopped at the bound, it has its time from its last read alone: what
    // it writes once the others' answers leave room must not buy more.
    const qint64 from = m_AnswersWait ? m_TakenMs : std::max(m_TakenMs, m_HeardMs);
    const qint64 left = from + g_UnreadMs - AppClock::MonotonicMs();
    m_UnreadTimer.start(int(std::clamp<qint64>(left, 0, g_UnreadMs)));
}

void CommandProcessor::OnUnread()
{
    if (m_Ended || m_EndAfterAnswer)
        return;
    const qint64 now = AppClock::MonotonicMs();
    const qint64 from = m_AnswersWait ? m_TakenMs : std::max(m_TakenMs, m_HeardMs);
    if (m_UnsentBytes == 0 || now < from + g_UnreadMs) {
        WatchUnread();
        return;
    }
    // Stopped only for the answers of other connections, which have gone
    // since: it goes on, and is let go if stopped again unread.
    if (m_AnswersWait && !AnswersWaitToBeSent()) {
        Resume();
        return;
    }
    qWarning().nospace() << "Command Server: ended a connection from port " << m_PeerPort << ": its client read none of the "
                         << m_UnsentBytes << " bytes of answers left for it in the last " << (now - m_TakenMs) / 1000
                         << " s";
    // A message being worked off (a walk for a share) is given up, and the
    // connection ends after it.
    StopTaking();
}

void CommandProcessor::Hold(qint64 bytes)
{
    const bool first = m_UnsentBytes == 0;
    m_UnsentBytes += bytes;
    g_AllUnsent += bytes;
    // The client's time to read them runs from the first.
    if (first) {
        m_TakenMs = AppClock::MonotonicMs();
        WatchUnread();
    }
}

void CommandProcessor::Release(qint64 bytes)
{
    const bool wasPast = g_AllUnsent > g_AnswerBound;
    m_UnsentBytes -= bytes;
    g_AllUnsent -= bytes;
    if (m_UnsentBytes == 0)
        m_UnreadTimer.stop();
    // Connections stopped for all the answers go on, each in its own turn.
    if (wasPast && g_AllUnsent <= g_AnswerBound) {
        for (CommandProcessor* paused : std::as_const(g_Paused))
            QMetaObject::invokeMethod(paused, &CommandProcessor::Resume, Qt::QueuedConnection);
    }
}

void CommandProcessor::DropAnswers()
{
    for (AnswerPiece& piece : m_Unsent)
        AnswerPiece::Recycle(std::move(piece));
    m_Unsent.clear();
    m_SentOfFirst = 0;
    Release(m_UnsentBytes);
}

void CommandProcessor::End()
{
    if (m_Ended)
        return;
    m_Ended = true;
    m_Closing = true;
    m_SilenceTimer.stop();
    // Nobody gets them now: their memory goes back at once.
    DropAnswers();
    g_Paused.removeAll(this);
    m_Readable->setEnabled(false);
    m_Writable->setEnabled(false);
    ::close(m_Fd);
    deleteLater();
}

bool CommandProcessor::AskerWaits() const
{
    if (m_Gone || m_Ended || m_EndAfterAnswer || m_AskerLetGo)
        return false;
    pollfd state = {m_Fd, POLLRDHUP, 0};
    if (::poll(&state, 1, 0) < 0)
        return true;
    if (state.revents & (POLLERR | POLLHUP | POLLNVAL))
        return false;
    // A client that let its end go may not be seen to end its writing: its
    // last bytes wait for room in this end. Its end is asked for now and
    // then, and at once when its writing has ended.
    const bool ended = state.revents & POLLRDHUP;
    if (!(ended && !m_SawHalfClose) && ++m_Asked % kAskerLooks != 0)
        return true;
    // It waits while a process still holds its end (a half-close does).
    m_AskerLetGo = !SocketOwner::Find(m_PeerAddress, m_PeerPort, m_LocalAddress, m_LocalPort).has_value();
    m_SawHalfClose = ended && !m_AskerLetGo;
    return !m_AskerLetGo;
}

void CommandProcessor::StopTaking()
{
    m_EndAfterAnswer = true;
    // Else it ends once the message it works off is answered.
    if (!m_Working)
        EndAfterAnswer();
}

void CommandProcessor::EndAfterAnswer()
{
    m_Request.TakeBytes();
    // Written without a wait: a peer that never reads holds up no quit.
    Send();
    End();
}

bool CommandProcessor::AnswersWaitToBeSent() const
{
    // One whose answers have all gone may answer the next message whatever
    // the others hold: a client that reads is held up by none that does not.
    return !m_Gone && m_UnsentBytes > 0 && g_AllUnsent > g_AnswerBound;
}

void CommandProcessor::SetSilenceMs(int ms)
{
    g_SilenceMs = ms;
}

void CommandProcessor::SetAnswerBounds(qint64 unsentBytes, int unreadMs)
{
    g_AnswerBound = unsentBytes;
    g_UnreadMs = unreadMs;
}

qint64 CommandProcessor::AnswerBound()
{
    return g_AnswerBound;
}

qint64 CommandProcessor::AllUnsentBytes()
{
    return g_AllUnsent;
}

int CommandProcessor::UnreadWaitMs()
{
    return g_UnreadMs;
}

void CommandProcessor::Close()
{
    if (m_Ended || m_Working)
        return;
    m_Closing = true;
    m_SilenceTimer.stop();
    WatchInput();
    m_Working = true;
    const bool whole = WorkOffWholeMessages();
    m_Working = false;
    if (m_EndAfterAnswer) {
        EndAfterAnswer();
        return;
    }
    if (m_AnswersWait) {
        // Goes on once the client has read enough of its answers.
        PauseForTheClient();
        return;
    }
    if (!whole) {
        // The rest in a later turn of the event loop.
        QTimer::singleShot(0, this, &CommandProcessor::Close);
        return;
    }
    // What never became a message is a command line; after a quit nothing
    // more is taken.
    if (m_Request.Current() != CommandRequestReader::State::Refused)
        RunPendingAsCommandLine();
    // A client that reads none of the answers left is let go (OnUnread).
    m_Finishing = true;
    Send();
    if (m_Unsent.empty())
        End();
}

void CommandProcessor::PauseForTheClient()
{
    // The answers go on as the client reads them (OnWritable), or as those
    // of other connections go (Release), and the work with them.
    m_SilenceTimer.stop();
    if (!g_Paused.contains(this))
        g_Paused.append(this);
    WatchUnread();
    WatchInput();
}

bool CommandProcessor::WorkOffWholeMessages()
{
    const QDeadlineTimer slice(kSliceMs);
    for (int handled = 0;; ++handled) {
        const CommandRequestReader::State state = m_Request.Current();
        if (state != CommandRequestReader::State::Document && state != CommandRequestReader::State::Line)
            return true;
        if (m_EndAfterAnswer)
            return true;
        if (AnswersWaitToBeSent()) {
            m_AnswersWait = true;
            return true;
        }
        if (handled == kMessagesPerSlice || slice.hasExpired())
            return false;
        m_SilenceTimer.stop();
        if (state == CommandRequestReader::State::Document)
            HandleRequest(m_Request.TakeDocument());
        else
            RunPendingAsCommandLine();
    }
}

void CommandProcessor::OnSilence()
{
    // A pass under way arms the wait again when it ends, and so does the
    // pass that goes on once the answers are read.
    if (!m_Working && !m_Closing && !m_AnswersWait)
        RunPendingAsCommandLine();
}

void CommandProcessor::Reply(const QByteArray& reply)
{
    if (m_Gone || m_Ended)
        return;
    // Appended to the last piece while it has room: memory as the bytes.
    if (m_Unsent.empty() || !m_Unsent.back().Append(reply)) {
        m_Unsent.push_back(AnswerPiece::Take(reply.size()));
        m_Unsent.back().Append(reply);
    }
    Hold(reply.size());
    // Sent from the event loop, many answers at once.
    m_Writable->setEnabled(true);
}

void CommandProcessor::Read()
{
    if (m_Working || m_Closing || m_Ended)
        return;
    m_Working = true;
    WatchInput();
    bool arrived = false;
    bool sliceOver = false;
    for (;;) {
        if (!WorkOffWholeMessages()) {
            sliceOver = true;
            break;
        }
        if (m_EndAfterAnswer)
            break;
        if (m_Request.Current() == CommandRequestReader::State::Refused || m_AnswersWait)
            break;
        // A bounded piece at a time: what waits in the socket is read once
        // the messages before it are worked off.
        const QByteArray data = ReadPiece();
        if (data.isEmpty())
            break;
        arrived = true;
        qDebug() << "Read data:" << data.left(kLoggedBytes) << "of" << data.size() << "bytes";
        DebugNotice::Show("(CommandProcessor::Read) Data:<br><code>" +
                          RichText::Escaped(QString::fromUtf8(data.left(kLoggedBytes))) + "</code>");
        // An add-on's document may come in several pieces: it is answered
        // once it is whole. Whatever follows a whole message is the next one.
        m_Request.Add(data);
    }
    m_Working = false;
    if (m_EndAfterAnswer) {
        EndAfterAnswer();
        return;
    }
    if (m_Request.Current() == CommandRequestReader::State::Refused) {
        qWarning() << "CommandProcessor: request too long or too deep, closing";
        m_Request.TakeBytes();
        End();
        return;
    }
    if (m_AnswersWait) {
        // Goes on once the client has read enough of its answers.
        PauseForTheClient();
        return;
    }
    if (m_InputEnded) {
        Close();
        return;
    }
    WatchInput();
    if (sliceOver) {
        // Other connections and the window get their turn; this one goes on
        // right after.
        if (!m_ResumePosted) {
            m_ResumePosted = true;
            QTimer::singleShot(0, this, [this] {
                m_ResumePosted = false;
                Read();
            });
        }
        return;
    }
    if (m_Request.IsEmpty()) {
        m_SilenceTimer.stop();
    } else if (arrived || !m_SilenceTimer.isActive()) {
        m_SilenceTimer.start(m_Request.EndsAtLineEnd() ? std::min(kLineEndQuietMs, g_SilenceMs) : g_SilenceMs);
    }
}

void CommandProcessor::HandleRequest(const QDomDocument& document)
{
    // The asker waits while its connection is open; a peer that let it go
    // reads no link.
    Reply(HandleDocument(document, [this] { return AskerWaits(); }));
}

void CommandProcessor::RunPendingAsCommandLine()
{
    if (m_Request.IsEmpty())
        return;
    const QByteArray bytes = m_Request.TakeBytes();
    const int zero = int(bytes.indexOf('\0'));
    QByteArray line = zero < 0 ? bytes : bytes.left(zero);
    // A line taken at its line end: that end is no part of its last argument.
    if (zero < 0 && line.endsWith('\n') && !line.endsWith("\r\n"))
        line.chop(1);
    // An argument whose bytes are no UTF-8 text would read as another name
    // (U+FFFD for each such byte): it is named as left out, never taken.
    QStringList arguments;
    QStringList noText;
    for (qsizetype from = 0, end = 0; end >= 0; from = end + 2) {
        end = line.indexOf("\r\n", from);
        const QByteArray argument = line.mid(from, end < 0 ? -1 : end - from);
        if (FileNameList::IsText(argument))
            arguments << QString::fromUtf8(argument);
        else
            noText << FileNameList::Shown(argument);
    }
    const QString text = arguments.join("\r\n");
    const bool empty = text.trimmed().isEmpty();
    if (!empty) {
        qDebug() << "Invalid XML";
        DebugNotice::Show("(CommandProcessor::Read) Invalid XML");
    }
    // A line with nothing in it names no work: taken, and no more. Any
    // other is taken only once what it names is held on disk: a start told
    // otherwise says so to its user, who shares it from the window. As
    // while a message is worked off, a quit the line asks for closes the
    // connection only after its answer (StopTaking).
    const bool working = m_Working;
    m_Working = true;
    const bool taken = empty || ProcessCommandLineArgs(arguments);
    m_Working = working;
    // -6: as a SendFile whose files could not be held.
    Reply(GeneralReply(taken ? -1 : -6));
    // Out now: "/quit" may end this process before the next turn of the
    // event loop would have sent it.
    Send();
    if (CommandIntake* intake = CommandIntake::Current(); taken && intake && !noText.isEmpty())
        intake->TellLeftOutOfShare(noText, arguments.size() > 1);
    if (m_EndAfterAnswer && !m_Working)
        EndAfterAnswer();
}

QByteArray CommandProcessor::HandleDocument(const QDomDocument& document, const std::function<bool()>& wanted)
{
    const QDomNodeList actions = document.elementsByTagName("ACTION");
    if (actions.isEmpty()) {
        qDebug() << "no action found";
        DebugNotice::Show("(CommandProcessor::Read) No Action Found");
        return GeneralReply(-2);
    }
    const QString action = Text(actions.item(0));
    DebugNotice::Show(QString("(CommandProcessor::Read) aAction: %1").arg(RichText::Escaped(action)));
    const QDomNodeList params = document.elementsByTagName("PARAMS");
    if (action == "GetFileLink") {
        qDebug() << "Get File Link\r\n";
        QString url;
        const int code = ParseGetFileLinkCommand(document, params, url, wanted);
        // The link goes through a 4096-byte buffer: at most 4095 bytes.
        const QByteArray link = url.toUtf8().left(4095);
        return QByteArray("<Drovana><Error>") + QByteArray::number(code) + "</Error><FileLink>" + link +
               "</FileLink></Drovana>";
    }
    if (action == "OpenWindow") {
        qDebug() << "Open Window Command\r\n";
        return GeneralReply(ParseWindowCommand(document, params));
    }
    if (action == "SendFile") {
        qDebug() << "Send File Command\r\n";
        return GeneralReply(ParseSendFileCommand(params));
    }
    if (action == "ReceiveFile") {
        qDebug() << "Receive File Command\r\n";
        return GeneralReply(ParseReceiveFileCommand(params));
    }
    if (action == "SendStats") {
        qDebug() << "Send Stats Command\r\n";
        return GeneralReply(ParseStatsCommand(document, document.elementsByTagName("STATS")));
    }
    if (action == "SetParam") {
        qDebug() << "Set Param Command\r\n";
        return GeneralReply(ParseSetParamCommand(params));
    }
    if (action == "GetParam") {
        qDebug() << "Get Param Command\r\n";
        char name[1024];
        std::memset(name, 0, sizeof name);
        const int code = ParseGetParamCommand(params, name, int(sizeof name));
        const int value = GetParamValue(name);
        return QByteArray("<Drovana><Error>") + QByteArray::number(code) + "</Error><value>" +
               QByteArray::number(value) + "</value></Drovana>";
    }
    qDebug() << "Unknown Command\r\n";
    return GeneralReply(-10);
}

// The add-on's files are shared where they lie: nothing is moved, so the
// add-on's own copies stay valid.
int CommandProcessor::ParseGetFileLinkCommand(const QDomDocument& document, const QDomNodeList& params, QString& url,
                                              const std::function<bool()>& wanted)
{
    QStringList paths;
    for (int i = 0; i < params.size(); ++i) {
        const QDomElement files = params.item(i).firstChildElement("FILES");
        if (files.isNull())
            continue;
        qDebug() << "<CommandProcessor::ParseGetFileLinkCommand> 'FILES' param found";
        for (QDomElement file = files.firstChildElement(); !file.isNull(); file = file.nextSiblingElement())
            paths.append(SV::NormalizePath(Text(file)));
    }
    QList<QFileInfo> infos;
    QStringList names;
    QStringList leftOut;
    // The files are found and added to the share in one walk.
    const SV::ShareWalk walk(wanted);
    // Without an intake the share could not be handed on: no folder is walked for it.
    if (CommandIntake* intake = CommandIntake::Current()) {
        // A quit or the user stopped the walk: what it found is not the
        // share that was asked for.
        if (!PrepareFileInfoList(paths, infos, names, &leftOut)) {
            qDebug() << "<CommandProcessor::ParseGetFileLinkCommand> walk stopped: nothing shared";
            url.clear();
            return -6;
        }
        // A folder with no file in it is neither shared nor left out of a
        // share: named here, so that it does not go unmentioned, beside
        // files that are shared or not.
        for (const QString& path : paths) {
            QString folderPath = path;
            while (folderPath.size() > 1 && folderPath.endsWith('/'))
                folderPath.chop(1);
            const QFileInfo folder(folderPath);
            if (path.isEmpty() || !folder.isDir() || folder.isSymLink())
                continue;
            const QString below = folder.absoluteFilePath() + (folder.isRoot() ? "" : "/");
            const bool holdsAFile = std::any_of(infos.begin(), infos.end(), [&](const QFileInfo& file) {
                return file.absoluteFilePath().startsWith(below);
            });
            const QString name = folder.isRoot() ? folder.absoluteFilePath() : folder.fileName();
            const bool named = std::any_of(leftOut.begin(), leftOut.end(), [&](const QString& left) {
                return left == name || left.startsWith(name + "/");
            });
            if (!holdsAFile && !named)
                leftOut << name;
        }
        intake->TellLeftOutOfShare(leftOut, !infos.isEmpty());
    }
    if (infos.isEmpty()) {
        qDebug() << "<CommandProcessor::ParseGetFileLinkCommand> Failed!!!";
        url.clear();
        return -6;
    }
    ShareLink* share = CreateShareWithLink(infos, names, "<CommandProcessor::ParseGetFileLinkCommand>");
    if (!share) {
        url.clear();
        return -6;
    }
    url = share->URL();
    ProcessShareLinkCommand(share);
    return 0;
}

int CommandProcessor::ParseWindowCommand(const QDomDocument& document, const QDomNodeList& params)
{
    int result = 0;
    for (int i = 0; i < params.size(); ++i) {
        const QDomNode param = params.item(i);
        if (param.firstChildElement("WINDOW").isNull()) {
            qDebug() << "window param not found";
            result = -4;
        }
        if (param.firstChildElement("TAB").isNull())
            qDebug() << "tab param not found";
        if (result != 0)
            continue;
        bool found = false;
        const QString type = AddonType(document, &found);
        if (!found) {
            qDebug() << "no addOn found";
            return 0;
        }
        ProcessWindowCommand(type);
    }
    return result;
}

int CommandProcessor::ParseSendFileCommand(const QDomNodeList& params)
{
    int result = 0;
    for (int i = 0; i < params.size(); ++i) {
        const QDomNode param = params.item(i);
        QStringList files;
        const QDomElement filesElement = param.firstChildElement("FILES");
        if (filesElement.isNull()) {
            qDebug() << "files param not found";
            result = -6;
        } else {
            for (QDomElement file = filesElement.firstChildElement(); !file.isNull(); file = file.nextSiblingElement())
                files.append(Text(file));
            qDebug() << "found files";
        }
        const QDomElement to = param.firstChildElement("TO");
        if (to.isNull()) {
            qDebug() << "To not found";
            if (!ProcessSendFileCommand(QString(), QString(), files))
                result = -6;
            continue;
        }
        qDebug() << "found recepients";
        if (to.firstChildElement().isNull())
            result = -9;
        for (QDomElement recipient = to.firstChildElement(); !recipient.isNull();
             recipient = recipient.nextSiblingElement())
            if (!ProcessSendFileCommand(recipient.attribute("type"), Text(recipient), files))
                result = -6;
    }
    return result;
}

int CommandProcessor::ParseReceiveFileCommand(const QDomNodeList& params)
{
    int result = 0;
    for (int i = 0; i < params.size(); ++i) {
        const QDomElement link = params.item(i).firstChildElement("LINK");
        if (link.isNull()) {
            qDebug() << "link not found";
            result = -7;
            continue;
        }
        // A link that could not be held is not taken.
        if (!ProcessReceiveFileCommand(Text(link)))
            result = -7;
    }
    return result;
}

int CommandProcessor::ParseStatsCommand(const QDomDocument& document, const QDomNodeList& stats)
{
    int fileCount = 1;
    int recipientCount = 1;
    qint64 sizeKb = 0;
    int pluginId = 0;
    int result = 0;
    bool sawSendNotDrovana = false;
    for (int i = 0; i < stats.size(); ++i) {
        QDomElement stat = stats.item(i).firstChildElement("Stat");
        if (stat.isNull()) {
            qDebug() << "Stat item not found";
            result = -8;
            continue;
        }
        for (; !stat.isNull(); stat = stat.nextSiblingElement()) {
            const QString id = Text(stat.firstChildElement("StatID"));
            const QString value = Text(stat.firstChildElement("StatValue"));
            if (id.compare("SendNotDrovana", Qt::CaseInsensitive) == 0) {
                sawSendNotDrovana = true;
                bool found = false;
                const QString type = AddonType(document, &found);
                if (!found) {
                    qDebug() << "no addOn found";
                    return result;
                }
                if (type.compare("Outlook", Qt::CaseInsensitive) == 0)
                    pluginId = 1;
                else if (type.contains("Express", Qt::CaseInsensitive))
                    pluginId = 2;
                else if (type.contains("Live", Qt::CaseInsensitive))
                    pluginId = 3;
                else if (type.contains("windows", Qt::CaseInsensitive))
                    pluginId = 4;
                else if (type.contains("picasa", Qt::CaseInsensitive))
                    pluginId = 5;
            } else if (id.compare("EmailSize", Qt::CaseInsensitive) == 0) {
                sizeKb = value.toLongLong();
            } else if (id.compare("EmailRecepient", Qt::CaseInsensitive) == 0) {
                recipientCount = value.toInt();
            } else if (id.compare("EmailFilesIncluded", Qt::CaseInsensitive) == 0) {
                fileCount = value.toInt();
            }
        }
        if (sawSendNotDrovana && result == 0 && pluginId != 0)
            ServiceUtils::SendNotSendWithSarvelStatistics(fileCount, recipientCount, sizeKb * 1024, pluginId);
    }
    return result;
}

int CommandProcessor::ParseSetParamCommand(const QDomNodeList& params)
{
    int result = 0;
    for (int i = 0; i < params.size(); ++i) {
        if (params.item(i).firstChildElement("PARAM").isNull()) {
            qDebug() << "Param item not found";
            result = -11;
        }
        // Add-ons may not change settings: the parameters are only read.
    }
    return result;
}

int CommandProcessor::ParseGetParamCommand(const QDomNodeList& params, char* name, int size)
{
    int result = 0;
    for (int i = 0; i < params.size(); ++i) {
        QDomElement param = params.item(i).firstChildElement("PARAM");
        if (param.isNull()) {
            qDebug() << "GetParam item not found";
            result = -12;
            continue;
        }
        for (; !param.isNull(); param = param.nextSiblingElement()) {
            std::memset(name, 0, size_t(size));
            const QByteArray text = Text(param.firstChildElement("Name")).toLocal8Bit();
            std::memcpy(name, text.constData(), size_t(qMin(int(text.size()), size - 1)));
        }
    }
    return result;
}

int CommandProcessor::GetParamValue(const char* name)
{
    const SettingsManager::PropertyBag* bag = SettingsManager::PropBag();
    const QByteArray key(name);
    struct Plugin {
        const char* Name;
        bool Enabled;
        int Threshold;
    };
    const Plugin plugins[] = {
        {"OUTLOOK_EXPRESS_THRESHOLD", bag->OutlookExpressEnabled, bag->OutlookExpressThresholdFileSize},
        {"OUTLOOK_THRESHOLD", bag->OutlookEnabled, bag->OutlookThresholdFileSize},
        {"LIVE_MAIL_THRESHOLD", bag->LiveMailEnabled, bag->LiveMailThresholdFileSize},
        {"WIN_MAIL_THRESHOLD", bag->WinMailEnabled, bag->WinMailThresholdFileSize},
        {"PICASA_THRESHOLD", bag->PicasaEnabled, bag->PicasaThresholdFileSize},
    };
    for (const Plugin& plugin : plugins)
        if (key == plugin.Name)
            return plugin.Enabled ? plugin.Threshold : -1;
    return -1;
}

void CommandProcessor::ProcessShareLinkCommand(ShareLink* link)
{
    qDebug() << "<CommandProcessor> ProcessSendLinkCommand";
    if (CommandIntake* intake = CommandIntake::Current())
        intake->EnqueueLinkForShare(link);
    else
        delete link;
}

bool CommandProcessor::ProcessSendFileCommand(const QString& type, const QString& recipient, const QStringList& files)
{
    qDebug() << "<CommandProcessor> ProcessSendFileCommand: " << files.join(", ");
    // Held on disk before it is answered, as a link is.
    CommandIntake* intake = CommandIntake::Current();
    return intake && intake->HoldFilesForShare(files);
}

bool CommandProcessor::ProcessReceiveFileCommand(const QString& link)
{
    DebugNotice::Show("(CommandProcessor::ProcessReceiveFileCommand):<br>" + RichText::Escaped(link));
    qDebug() << "<CommandProcessor> ProcessReceiveFileCommand: " << link;
    CommandIntake* intake = CommandIntake::Current();
    return intake && intake->HoldLinkForReceive(link);
}

void CommandProcessor::ProcessWindowCommand(const QString& addonType)
{
    qDebug() << "<ProcessWindowCommand> from:" << addonType;
    if (CommandIntake* intake = CommandIntake::Current())
        intake->EnqueueOpenSettingsCommand(1, addonType);
}

bool CommandProcessor::ProcessCommandLineArgs(const QStringList& args)
{
    QStringList shown;
    for (const QString& arg : args)
        shown << RichText::Escaped(arg);
    DebugNotice::Show("(CommandProcessor::ProcessComandLineArgs):<br>" + shown.join("<br>"));
    qDebug() << "<ProcessComandLineArgs>";
    CommandIntake* intake = CommandIntake::Current();
    return intake && intake->ProcessCommandLineArgs(args, CommandIntake::Line::HandedOver);
}

#include "moc_commandprocessor.cpp"
