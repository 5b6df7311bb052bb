#include "commandprocessor.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDebug>
#include <QDomElement>
#include <QTcpSocket>
#include <algorithm>
#include <cstring>

#include "commandintake.h"
#include "debugnotice.h"
#include "filenamelist.h"
#include "richtext.h"
#include "serviceutils.h"
#include "settingsmanager.h"
#include "sharefiles.h"
#include "sharelink.h"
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
// Nor is more worked off while this much of the answers waits to be sent: a
// client that writes and never reads is stopped as well.
constexpr qint64 kUnsentBytes = 64 * 1024;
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

CommandProcessor::CommandProcessor(QTcpSocket* socket, QObject* parent) : QObject(parent), m_Socket(socket)
{
    // The socket is this processor's, not the listening server's.
    m_Socket->setParent(this);
    m_SilenceTimer.setSingleShot(true);
    connect(&m_SilenceTimer, &QTimer::timeout, this, &CommandProcessor::OnSilence);
    connect(m_Socket, &QTcpSocket::readyRead, this, &CommandProcessor::OnTCPSocketReadyRead);
    connect(m_Socket, &QTcpSocket::errorOccurred, this, &CommandProcessor::OnTCPSocketError);
    connect(m_Socket, &QTcpSocket::bytesWritten, this, &CommandProcessor::OnAnswersSent);
    m_Socket->setReadBufferSize(kReadPieceBytes);
    DebugNotice::Show("new CommandProcessor Created");
    // Bytes that arrived before the connection was wrapped.
    if (m_Socket->bytesAvailable() > 0)
        QTimer::singleShot(0, this, &CommandProcessor::OnTCPSocketReadyRead);
}

CommandProcessor::~CommandProcessor()
{
    delete m_Socket;
}

void CommandProcessor::OnTCPSocketReadyRead()
{
    qDebug() << "OnTCPSocketReadyRead";
    Read();
}

void CommandProcessor::OnTCPSocketError(QAbstractSocket::SocketError err)
{
    qDebug() << "OnTCPSocketError: " << err;
    DebugNotice::Show(QString("(CommandProcessor::OnTCPSocketError): %1").arg(int(err)));
    if (err != QAbstractSocket::RemoteHostClosedError)
        return;
    m_Closed = true;
    if (!m_Working)
        Close();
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
    m_Closing = true;
    m_Socket->disconnect(this);
    m_SilenceTimer.stop();
    m_Request.TakeBytes();
    // Written without a wait: a peer that never reads holds up no quit.
    if (m_Socket->state() == QAbstractSocket::ConnectedState)
        m_Socket->flush();
    m_Socket->abort();
    deleteLater();
}

bool CommandProcessor::AnswersWaitToBeSent() const
{
    if (m_Socket->state() != QAbstractSocket::ConnectedState)
        return false;
    return m_Socket->bytesToWrite() > kUnsentBytes;
}

void CommandProcessor::OnAnswersSent()
{
    if (!m_AnswersWait || AnswersWaitToBeSent())
        return;
    m_AnswersWait = false;
    Read();
}

void CommandProcessor::SetSilenceMs(int ms)
{
    g_SilenceMs = ms;
}

void CommandProcessor::Close()
{
    if (!m_Closing) {
        m_Closing = true;
        m_Socket->disconnect(this);
        m_SilenceTimer.stop();
        // What the peer wrote before closing is complete now; nobody reads an
        // answer any more, so the socket is closed before it is given one.
        const QByteArray rest = m_Socket->readAll();
        m_Socket->abort();
        if (!rest.isEmpty())
            m_Request.Add(rest);
    }
    m_Working = true;
    if (!WorkOffWholeMessages()) {
        // The rest in a later turn of the event loop.
        m_Working = false;
        QTimer::singleShot(0, this, &CommandProcessor::Close);
        return;
    }
    // After a quit nothing more is taken.
    if (m_Request.Current() != CommandRequestReader::State::Refused && !m_EndAfterAnswer)
        RunPendingAsCommandLine();
    deleteLater();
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
    if (m_Socket->state() == QAbstractSocket::ConnectedState)
        m_Socket->write(reply);
}

void CommandProcessor::Read()
{
    if (m_Working || m_Closing)
        return;
    m_Working = true;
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
        const QByteArray data = m_Closed ? QByteArray() : m_Socket->read(kReadPieceBytes);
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
    if (m_EndAfterAnswer) {
        m_Working = false;
        EndAfterAnswer();
        return;
    }
    if (m_Request.Current() == CommandRequestReader::State::Refused) {
        qWarning() << "CommandProcessor: request too long or too deep, closing";
        m_Request.TakeBytes();
        m_SilenceTimer.stop();
        m_Closing = true;
        m_Socket->disconnect(this);
        m_Socket->abort();
        deleteLater();
        return;
    }
    m_Working = false;
    if (m_Closed) {
        Close();
        return;
    }
    if (m_AnswersWait) {
        // Goes on once the client has read enough of its answers.
        m_SilenceTimer.stop();
        return;
    }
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
    // The asker waits while its connection is open; a peer that closed it
    // reads no link.
    Reply(HandleDocument(document, [this] {
        return !m_Closed && !m_Closing && m_Socket->state() == QAbstractSocket::ConnectedState;
    }));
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
    Reply(GeneralReply(-1));
    // The reply tells a second start that its line was taken; out before the
    // line runs, since "/quit" may end this process before the next turn of
    // the event loop would have sent it.
    if (m_Socket->state() == QAbstractSocket::ConnectedState)
        m_Socket->flush();
    // A line with nothing in it names no work: answered, and no more.
    if (!empty)
        ProcessCommandLineArgs(arguments);
    if (CommandIntake* intake = CommandIntake::Current(); intake && !noText.isEmpty())
        intake->TellLeftOutOfShare(noText, arguments.size() > 1);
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
            ProcessSendFileCommand(QString(), QString(), files);
            continue;
        }
        qDebug() << "found recepients";
        if (to.firstChildElement().isNull())
            result = -9;
        for (QDomElement recipient = to.firstChildElement(); !recipient.isNull();
             recipient = recipient.nextSiblingElement())
            ProcessSendFileCommand(recipient.attribute("type"), Text(recipient), files);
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

void CommandProcessor::ProcessSendFileCommand(const QString& type, const QString& recipient, const QStringList& files)
{
    qDebug() << "<CommandProcessor> ProcessSendFileCommand: " << files.join(", ");
    if (CommandIntake* intake = CommandIntake::Current())
        intake->EnqueueFilesForShare(files);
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

void CommandProcessor::ProcessCommandLineArgs(const QStringList& args)
{
    QStringList shown;
    for (const QString& arg : args)
        shown << RichText::Escaped(arg);
    DebugNotice::Show("(CommandProcessor::ProcessComandLineArgs):<br>" + shown.join("<br>"));
    qDebug() << "<ProcessComandLineArgs>";
    if (CommandIntake* intake = CommandIntake::Current())
        intake->ProcessCommandLineArgs(args);
}

#include "moc_commandprocessor.cpp"
