#pragma once

// One connection to the command server: reads add-on requests (one XML
// document each) and a second instance's command line, answers each with a
// short XML reply and hands the work to the main window's queues, so nothing
// runs inside the request. Owns its socket; deletes itself when the peer
// closes. GUI thread.

#include <QAbstractSocket>
#include <QByteArray>
#include <QDomDocument>
#include <QDomNodeList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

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
    static int ParseGetFileLinkCommand(const QDomDocument& document, const QDomNodeList& params, QString& url);
    static int ParseWindowCommand(const QDomDocument& document, const QDomNodeList& params);
    static int ParseSendFileCommand(const QDomNodeList& params);
    static int ParseReceiveFileCommand(const QDomNodeList& params);
    static int ParseStatsCommand(const QDomDocument& document, const QDomNodeList& stats);
    static int ParseSetParamCommand(const QDomNodeList& params);
    static int ParseGetParamCommand(const QDomNodeList& params, char* name, int size);
    static int GetParamValue(const char* name);

    // The reply to one XML request.
    static QByteArray HandleDocument(const QDomDocument& document);

    static void ProcessShareLinkCommand(ShareLink* link);
    static void ProcessSendFileCommand(const QString& type, const QString& recipient, const QStringList& files);
    static void ProcessReceiveFileCommand(const QString& link);
    static void ProcessWindowCommand(const QString& addonType);
    static void ProcessCommandLineArgs(const QStringList& args);

public slots:
    void OnTCPSocketReadyRead();
    void OnTCPSocketError(QAbstractSocket::SocketError err);

private slots:
    void OnSilence();

private:
    void Read();
    // Answers a whole document unless the peer went while it was handled.
    void HandleRequest(const QDomDocument& document);
    // Text that never became a document: a second instance's command line.
    void RunPendingAsCommandLine();
    void Reply(const QByteArray& reply);
    void Dispose();

    QTcpSocket* m_Socket;
    CommandRequestReader m_Request;
    QTimer m_SilenceTimer;
    // A document is being handled: the handling runs the event loop (the
    // link service is asked synchronously), so the peer may go meanwhile.
    bool m_Handling = false;
    bool m_PeerGone = false;
    // A line came with its end mark; the rest up to a silence is not read.
    bool m_SkippingRestOfLine = false;
};
