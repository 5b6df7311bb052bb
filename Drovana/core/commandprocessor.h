#pragma once

// One connection to the command server: reads add-on requests (one XML
// document each) and command lines, answers each with a short XML reply, in
// the order they came, and hands the work to the main window's queues, so
// nothing runs inside the request. A connection may carry any number of
// messages; they are worked off in short slices with the event loop run
// between, so a client that writes many at once holds up neither the
// window nor other clients. It is read no faster than they are worked off
// and their answers read: what a client writes or leaves unread costs
// bounded memory. Owns its socket; deletes itself when the peer closes. GUI
// thread.

#include <QAbstractSocket>
#include <QByteArray>
#include <QDomDocument>
#include <QDomNodeList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <functional>

#include "commandrequestreader.h"

class QTcpSocket;
class ShareLink;

class CommandProcessor : public QObject
{
    Q_OBJECT
public:
    CommandProcessor(QTcpSocket* socket, QObject* parent);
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
    static void ProcessSendFileCommand(const QString& type, const QString& recipient, const QStringList& files);
    // Whether the link is held for the window (HeldLinks): answered 0, it
    // is worked off even when the program ends first.
    static bool ProcessReceiveFileCommand(const QString& link);
    static void ProcessWindowCommand(const QString& addonType);
    static void ProcessCommandLineArgs(const QStringList& args);

    // How long a line with no end mark waits for more before it runs
    // (lengthened by tests that must not depend on a pause).
    static void SetSilenceMs(int ms);

    // The end is decided: no more work is taken. A message being worked off
    // (a walk for a share) is answered first, and the connection closed
    // right after that answer; any other connection is closed now.
    void StopTaking();

public slots:
    void OnTCPSocketReadyRead();
    void OnTCPSocketError(QAbstractSocket::SocketError err);

private slots:
    void OnSilence();
    void OnAnswersSent();

private:
    // Reads what came and works off every whole message, in order.
    void Read();
    // The peer closed: what it wrote runs, unanswered, and the processor goes.
    void Close();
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
    // The client has not read so much of its answers that no more of its
    // messages are worked off until it does.
    bool AnswersWaitToBeSent() const;

    QTcpSocket* m_Socket;
    CommandRequestReader m_Request;
    QTimer m_SilenceTimer;
    // Messages are being worked off: a document's handling runs the event
    // loop (the link service is asked synchronously), in which more may come
    // or the peer go. What comes meanwhile stays in the socket for the pass
    // under way, so the answers keep their order; a close is done after it.
    bool m_Working = false;
    bool m_Closed = false;
    // The peer has gone and what it wrote is being worked off.
    bool m_Closing = false;
    bool m_ResumePosted = false;
    // Closed once the message being worked off is answered.
    bool m_EndAfterAnswer = false;
    // Work stopped for the client to read its answers.
    bool m_AnswersWait = false;
};
