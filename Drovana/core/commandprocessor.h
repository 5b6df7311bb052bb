#pragma once

// One connection to the command server: reads add-on requests (one XML
// document each) and command lines, answers each with a short XML reply, in
// the order they came, and hands the work to the main window's queues, so
// nothing runs inside the request. A connection may carry any number of
// messages; they are worked off in short slices with the event loop run
// between, so a client that writes many at once holds up neither the
// window nor other clients. It is read a piece at a time. The answers that
// wait unread, those of all connections together, are held up to one bound:
// past it, a connection whose own answers wait works nothing more off until
// its client reads. A client that writes a whole batch before it reads gets
// every answer; one that never reads costs bounded memory, and is let go
// once its answers have waited a while unread, unless what it writes is
// still being worked off.
// A client that has finished writing (a half-close) still gets every answer;
// then the connection ends. Owns its socket's descriptor (Qt's sockets close
// the connection at the client's end of writing); deletes itself when done.
// GUI thread.

#include <QByteArray>
#include <QHostAddress>
#include <QDomDocument>
#include <QDomNodeList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <deque>
#include <functional>

#include "commandrequestreader.h"

class QSocketNotifier;
class ShareLink;

// A piece of the answers that wait to be sent, in memory of its own that
// goes back to the system once the piece is sent or dropped (freed heap
// would stay the program's: answers many clients left unread would keep
// hundreds of MB after they went). Only the part written is ever touched.
// A few pieces are kept for reuse, whatever the number of connections.
class AnswerPiece
{
public:
    // Room for at least `bytes`: a spare piece when one has room.
    static AnswerPiece Take(qsizetype bytes);
    // Kept for reuse while few are, else given back to the system.
    static void Recycle(AnswerPiece piece);

    explicit AnswerPiece(qsizetype bytes);
    ~AnswerPiece();
    AnswerPiece(AnswerPiece&& other) noexcept;
    AnswerPiece& operator=(AnswerPiece&& other) noexcept;
    AnswerPiece(const AnswerPiece&) = delete;
    AnswerPiece& operator=(const AnswerPiece&) = delete;

    // False, and nothing added, when it has no room for all of `bytes`.
    bool Append(const QByteArray& bytes);
    const char* Data() const { return m_Data; }
    qsizetype Size() const { return m_Size; }

private:
    char* m_Data = nullptr;
    qsizetype m_Size = 0;
    qsizetype m_Capacity = 0;
};

class CommandProcessor : public QObject
{
    Q_OBJECT
public:
    // Takes a connected socket's descriptor, and closes it when done.
    CommandProcessor(int socket, QObject* parent);
    ~CommandProcessor() override;

    // The parsers, each over the PARAMS (or STATS) elements; they return the
    // reply's error code.
    // `wanted` (when given) says whether the asker still waits for the link:
    // once it has gone the walk for it ends and nothing is shared.
    static int ParseGetFileLinkCommand(const QDomDocument& document, const QDomNodeList& params, QString& url,
                                       const std::function<bool()>& wanted = {});
    static int ParseWindowCommand(const QDomDocument& document, const QDomNodeList& params);
    static int ParseSendFileCommand(const QDomNodeList& params);
    static int ParseReceiveFileCommand(const QDomNodeList& params);
    static int ParseStatsCommand(const QDomDocument& document, const QDomNodeList& stats);
    static int ParseSetParamCommand(const QDomNodeList& params);
    static int ParseGetParamCommand(const QDomNodeList& params, char* name, int size);
    static int GetParamValue(const char* name);

    // The reply to one XML request.
    static QByteArray HandleDocument(const QDomDocument& document, const std::function<bool()>& wanted = {});

    static void ProcessShareLinkCommand(ShareLink* link);
    // False when the files could not be held (nothing is queued then).
    static bool ProcessSendFileCommand(const QString& type, const QString& recipient, const QStringList& files);
    // Whether the link is held for the window (HeldLinks): answered 0, it
    // is worked off even when the program ends first.
    static bool ProcessReceiveFileCommand(const QString& link);
    static void ProcessWindowCommand(const QString& addonType);
    // Whether all the line names is held for the window (nothing of it is
    // done otherwise).
    static bool ProcessCommandLineArgs(const QStringList& args);

    // How long a line with no end mark waits for more before it runs
    // (lengthened by tests that must not depend on a pause).
    static void SetSilenceMs(int ms);
    // How much of the answers of all connections together may wait unread
    // before a connection whose own answers wait works nothing more off, and
    // how long a connection's answers may wait with its client neither
    // reading nor writing before the connection ends (made small by tests).
    static void SetAnswerBounds(qint64 unsentBytes, int unreadMs);
    static qint64 AnswerBound();
    static int UnreadWaitMs();
    // The answers all connections hold not yet taken by the system.
    static qint64 AllUnsentBytes();

    // For tests: the connection's descriptor, and the answers it holds not
    // yet taken by the system.
    int SocketDescriptor() const { return m_Fd; }
    qint64 UnsentBytes() const { return m_UnsentBytes; }

    // The end is decided: no more work is taken. A message being worked off
    // (a walk for a share) is answered first, and the connection closed
    // right after that answer; any other connection is closed now.
    void StopTaking();

private slots:
    void OnSilence();
    void OnReadable();
    void OnWritable();
    void OnUnread();

private:
    // Reads what came and works off every whole message, in order.
    void Read();
    // The client has ended its writing (or gone): what it wrote is worked
    // off and answered, and the connection ends once the answers are out.
    void Close();
    // Ends the connection now and lets the processor go.
    void End();
    // One piece of what the client wrote; empty when nothing is there now
    // (m_InputEnded once it has ended its writing or gone).
    QByteArray ReadPiece();
    // Hands the kernel what it takes now of the answers, without a wait.
    void Send();
    // The next pass is wanted: input read when there is room for it.
    void WatchInput();
    // Whether the asker of the message being worked off still waits for its
    // answer: it has not gone, nor ended its writing and let its end go (a
    // half-close keeps its end and waits).
    bool AskerWaits() const;
    // Works off the whole messages the reader holds, for one slice: false
    // when some are left for the next.
    bool WorkOffWholeMessages();
    // Answers a whole document unless the peer went while it was handled.
    void HandleRequest(const QDomDocument& document);
    // Text that never became a document: a second instance's command line.
    void RunPendingAsCommandLine();
    void Reply(const QByteArray& reply);
    // After a quit: what was answered goes out, as far as the peer takes it
    // without a wait, and the connection ends.
    void EndAfterAnswer();
    // Its answers wait while those of all connections are past their
    // bound: no more of its messages are worked off until they are sent.
    bool AnswersWaitToBeSent() const;
    // Stops for the client to read (or for other connections' answers to
    // go), for at most the unread wait.
    void PauseForTheClient();
    // The work goes on once the answers no longer wait.
    void Resume();
    // Arms the unread wait for the time left to the client; off while no
    // answer waits.
    void WatchUnread();
    // The answers' bytes held, and those sent or dropped, counted for this
    // connection and for all of them.
    void Hold(qint64 bytes);
    void Release(qint64 bytes);
    // Every answer not yet sent is dropped.
    void DropAnswers();

    int m_Fd;
    // The connection's ends, for the kernel's word on the client's end.
    QHostAddress m_LocalAddress;
    quint16 m_LocalPort = 0;
    QHostAddress m_PeerAddress;
    quint16 m_PeerPort = 0;
    QSocketNotifier* m_Readable;
    QSocketNotifier* m_Writable;
    // The answers not yet taken by the system, in pieces; the first is sent
    // from m_SentOfFirst on.
    std::deque<AnswerPiece> m_Unsent;
    qsizetype m_SentOfFirst = 0;
    qint64 m_UnsentBytes = 0;
    CommandRequestReader m_Request;
    QTimer m_SilenceTimer;
    // Runs while answers wait to be sent, to the end of the client's time
    // to read them: the unread wait from when it last took some (or they
    // began to wait), or, while its work is not stopped at the bound, from
    // when it last wrote, if later (AppClock's monotonic milliseconds).
    QTimer m_UnreadTimer;
    qint64 m_TakenMs = 0;
    qint64 m_HeardMs = 0;
    // Messages are being worked off: a document's handling runs the event
    // loop (the link service is asked synchronously), in which more may come
    // or the peer go. What comes meanwhile stays in the socket for the pass
    // under way, so the answers keep their order; a close is done after it.
    bool m_Working = false;
    // The client has ended its writing, or gone: nothing more is read.
    bool m_InputEnded = false;
    // The client has gone (its connection reset): nothing more is answered.
    bool m_Gone = false;
    // What it wrote is being worked off; the connection ends after.
    bool m_Closing = false;
    // Everything is answered: the connection ends once the answers are out.
    bool m_Finishing = false;
    bool m_Ended = false;
    // What AskerWaits last learnt of the asker's end.
    mutable int m_Asked = 0;
    mutable bool m_AskerLetGo = false;
    mutable bool m_SawHalfClose = false;
    bool m_ResumePosted = false;
    // Closed once the message being worked off is answered.
    bool m_EndAfterAnswer = false;
    // Work stopped for the client to read its answers (or for the answers
    // of other connections to go).
    bool m_AnswersWait = false;
};
