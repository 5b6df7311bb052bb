// The command server over loopback TCP: the reply bytes of each request,
// the work each hands to the intake, documents that arrive in pieces, the
// bounds of a request and a second instance's command line; the reader of
// the kernel's socket tables that tells who holds a connection's far end.
#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QNetworkInterface>
#include <QPointer>
#include <QScopeGuard>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <thread>

#include "commandintake.h"
#include "commandprocessor.h"
#include "commandrequestreader.h"
#include "commandserver.h"
#include "heldlinks.h"
#include "hostiletext.h"
#include "notificationmanager.h"
#include "qtprinters.h"
#include "quitrequest.h"
#include "recordinghandler.h"
#include "serviceutils.h"
#include "settingsmanager.h"
#include "sv.h"
#include "sharefiles.h"
#include "sharelink.h"
#include "socketowner.h"
#include "testclock.h"
#include "testenvironment.h"
#include "waituntil.h"
#include "webstandin.h"

namespace {

class CommandServerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        qputenv("DROVANA_COMMAND_PORT", "0");
        server.Start();
        ASSERT_TRUE(server.ServerPort() != 0);
        ASSERT_TRUE(folder.isValid());
    }

    // The window's pass over the queues while links wait in them.
    void WorkOffLinks()
    {
        if (!intake.LinkListsToReceive().isEmpty())
            intake.ValidateCommandQueues();
    }

    // What the window was handed to share, taken by a pass or still queued.
    QStringList SharedSoFar() const
    {
        QStringList files;
        for (const QString& call : handler.Calls)
            if (call.startsWith("Share|"))
                files += call.section('|', 1, 1).split(';');
        return files + intake.SingleFilesToShare();
    }

    // The links handed over to receive, taken by a pass or still queued.
    QList<QStringList> ReceivedSoFar() const
    {
        QList<QStringList> links;
        for (const QString& call : handler.Calls)
            if (call.startsWith("Download|"))
                links.append(QStringList{call.section('|', 1)});
        return links + intake.LinkListsToReceive();
    }

    // Connects, writes each piece (a pause between them), and reads what
    // comes back until the reply settles; the window works off the links
    // handed over meanwhile, as it would.
    QByteArray Exchange(const QList<QByteArray>& pieces, int settleMs = 300)
    {
        QTcpSocket client;
        client.connectToHost(QHostAddress::LocalHost, server.ServerPort());
        if (!client.waitForConnected(5000))
            return "not connected";
        for (const QByteArray& piece : pieces) {
            client.write(piece);
            client.flush();
            QTest::qWait(100);
        }
        QByteArray reply;
        QDeadlineTimer deadline(15000);
        while (reply.isEmpty() && !deadline.hasExpired()) {
            QTest::qWait(20);
            WorkOffLinks();
            reply += client.readAll();
        }
        QTest::qWait(settleMs);
        reply += client.readAll();
        return reply;
    }

    QString MakeFile(const QString& relative, const QByteArray& content = "data")
    {
        const QString path = folder.filePath(relative);
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        file.write(content);
        return path;
    }

    // The processor of the connection from the client's port, once the
    // server has taken it; null after 60 s.
    CommandProcessor* Served(quint16 clientPort)
    {
        QDeadlineTimer deadline(60000);
        while (!deadline.hasExpired()) {
            for (CommandProcessor* processor : server.findChildren<CommandProcessor*>()) {
                sockaddr_storage end{};
                socklen_t size = sizeof end;
                if (::getpeername(processor->SocketDescriptor(), reinterpret_cast<sockaddr*>(&end), &size) == 0 &&
                    ntohs(reinterpret_cast<const sockaddr_in&>(end).sin_port) == clientPort)
                    return processor;
            }
            QTest::qWait(5);
        }
        return nullptr;
    }

    // A raw client with small buffers, the instance's end of its connection
    // given small buffers too, so that unread answers fill them soon; its
    // socket closed at the end of the case.
    struct SmallBufferedClient {
        int fd = -1;
        QPointer<CommandProcessor> served;
        ~SmallBufferedClient()
        {
            if (fd >= 0)
                ::close(fd);
        }
    };
    void Open(SmallBufferedClient& client);

    CommandServer server;
    QTemporaryDir folder;
    RecordingHandler handler;
    CommandIntake intake{&handler, nullptr, [] { return true; }};
};

QByteArray Request(const QByteArray& action, const QByteArray& body = "")
{
    return "<Request><ACTION>" + action + "</ACTION>" + body + "</Request>";
}

// What the server sent until it closed the connection (or 15 s passed).
QByteArray ReadUntilClosed(QTcpSocket& client)
{
    QByteArray reply;
    QDeadlineTimer deadline(15000);
    while (client.state() == QAbstractSocket::ConnectedState && !deadline.hasExpired()) {
        QTest::qWait(10);
        reply += client.readAll();
    }
    return reply + client.readAll();
}

// A client's socket, connected to the server on that port, with buffers of
// `buffers` bytes each way (0: the system's) and writes that never wait;
// -1 when that fails. Its own port in *own.
int RawClient(quint16 port, int buffers, quint16* own)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sockaddr_in end{};
    socklen_t size = sizeof end;
    if ((buffers > 0 && (::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffers, sizeof buffers) != 0 ||
                         ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffers, sizeof buffers) != 0)) ||
        ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 ||
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&end), &size) != 0) {
        ::close(fd);
        return -1;
    }
    *own = ntohs(end.sin_port);
    return fd;
}

void CommandServerTest::Open(SmallBufferedClient& client)
{
    const int small = 32768;
    quint16 own = 0;
    client.fd = RawClient(server.ServerPort(), small, &own);
    ASSERT_GE(client.fd, 0) << std::strerror(errno);
    client.served = Served(own);
    ASSERT_TRUE(client.served);
    const int socket = client.served->SocketDescriptor();
    ASSERT_EQ(::setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    ASSERT_EQ(::setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
}

// Sets the bounds of the answers for one case, and puts them back after.
struct AnswerBounds {
    AnswerBounds(qint64 bytes, int unreadMs)
    {
        CommandProcessor::SetAnswerBounds(bytes, unreadMs);
    }
    ~AnswerBounds() { CommandProcessor::SetAnswerBounds(bound, unreadMs); }
    const qint64 bound = CommandProcessor::AnswerBound();
    const int unreadMs = CommandProcessor::UnreadWaitMs();
};

}  // namespace

TEST_F(CommandServerTest, RepliesOfTheSimpleCommands)
{
    SettingsManager::PropBag()->PicasaEnabled = false;
    SettingsManager::PropBag()->PicasaThresholdFileSize = 20;
    SettingsManager::PropBag()->OutlookEnabled = true;
    SettingsManager::PropBag()->OutlookThresholdFileSize = 7;
    struct Case {
        QByteArray Request;
        QByteArray Reply;
    };
    const QList<Case> cases = {
        {Request("Dance"), "<Drovana><Error>-10</Error></Drovana>"},
        {"<Request><PARAMS/></Request>", "<Drovana><Error>-2</Error></Drovana>"},
        {Request("GetParam", "<PARAMS><PARAM><Name>PICASA_THRESHOLD</Name></PARAM></PARAMS>"),
         "<Drovana><Error>0</Error><value>-1</value></Drovana>"},
        {Request("GetParam", "<PARAMS><PARAM><Name>PICASA_THRESHOLD</Name></PARAM>"
                             "<PARAM><Name>OUTLOOK_THRESHOLD</Name></PARAM></PARAMS>"),
         "<Drovana><Error>0</Error><value>7</value></Drovana>"},
        {Request("GetParam", "<PARAMS/>"), "<Drovana><Error>-12</Error><value>-1</value></Drovana>"},
        {Request("SetParam", "<PARAMS><PARAM><Name>X</Name></PARAM></PARAMS>"), "<Drovana><Error>0</Error></Drovana>"},
        {Request("SetParam", "<PARAMS/>"), "<Drovana><Error>-11</Error></Drovana>"},
        {Request("SendFile", "<PARAMS><FILES><F>/a</F></FILES><TO/></PARAMS>"), "<Drovana><Error>-9</Error></Drovana>"},
        {Request("ReceiveFile", "<PARAMS/>"), "<Drovana><Error>-7</Error></Drovana>"},
        {Request("OpenWindow", "<PARAMS><TAB>1</TAB></PARAMS>"), "<Drovana><Error>-4</Error></Drovana>"},
        {Request("SendStats", "<STATS/>"), "<Drovana><Error>-8</Error></Drovana>"},
        {Request("GetFileLink", "<PARAMS><FILES><F>/no/such/file</F></FILES></PARAMS>"),
         "<Drovana><Error>-6</Error><FileLink></FileLink></Drovana>"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Exchange({c.Request}), c.Reply) << c.Request.toStdString();
    EXPECT_TRUE(intake.FileListsToShare().isEmpty()) << "an empty TO queues nothing";
    EXPECT_TRUE(intake.SharesToAdd().isEmpty());
}

TEST_F(CommandServerTest, WorkGoesToTheQueues)
{
    EXPECT_EQ(Exchange({Request("ReceiveFile", "<PARAMS><LINK>http://h/fl.php?ID=abc</LINK></PARAMS>")}),
              "<Drovana><Error>0</Error></Drovana>");
    EXPECT_EQ(Exchange({Request("SendFile", "<PARAMS><FILES><F>/a</F><F>/b</F></FILES>"
                                            "<TO><R type=\"to\">x@y</R><R type=\"cc\">z@y</R></TO></PARAMS>")}),
              "<Drovana><Error>0</Error></Drovana>");
    EXPECT_EQ(Exchange({"<R><AddonInfo Type=\"Outlook\"/>" + Request("OpenWindow", "<PARAMS><WINDOW>1</WINDOW></PARAMS>") +
                        "</R>"}),
              "<Drovana><Error>0</Error></Drovana>");
    EXPECT_EQ(intake.FileListsToShare(), (QList<QStringList>{{"/a", "/b"}, {"/a", "/b"}}));
    EXPECT_EQ(ReceivedSoFar(), QList<QStringList>{{"http://h/fl.php?ID=abc"}});
    intake.ValidateCommandQueues();
    EXPECT_TRUE(handler.Work().contains("Settings|1|Outlook")) << handler.Work().join("\n").toStdString();
}

TEST_F(CommandServerTest, ADocumentInTwoPiecesGetsOneReply)
{
    const QByteArray whole = Request("ReceiveFile", "<PARAMS><LINK>http://h/fl.php?ID=two</LINK></PARAMS>");
    EXPECT_EQ(Exchange({whole.left(20), whole.mid(20)}, 1500), "<Drovana><Error>0</Error></Drovana>");
    EXPECT_EQ(ReceivedSoFar(), QList<QStringList>{{"http://h/fl.php?ID=two"}});
    EXPECT_TRUE(SharedSoFar().isEmpty());
}

// A receive is answered at once, whatever the window is doing (here: inside
// a box of another link's, which runs the event loop): its link is held on
// disk before the answer and let go once the window has worked it off. A
// link that cannot be held is not taken: -7, and nothing is queued.
TEST_F(CommandServerTest, AReceiveIsAnsweredAtOnceItsLinkHeldUntilWorkedOff)
{
    const QByteArray ok = "<Drovana><Error>0</Error></Drovana>";
    const QByteArray param = "<Drovana><Error>0</Error><value>-1</value></Drovana>";
    const auto receive = [](const QByteArray& link) {
        return Request("ReceiveFile", "<PARAMS><LINK>" + link + "</LINK></PARAMS>");
    };
    const auto heldLinks = [] {
        QStringList links;
        for (const HeldLinks::Held& held : HeldLinks::Left())
            links << held.Link;
        return links;
    };
    QDir(HeldLinks::Folder()).removeRecursively();
    // Read until `size` bytes came (or a bound a busy machine stays within).
    const auto answer = [](QTcpSocket& client, qsizetype size) {
        QByteArray reply;
        QDeadlineTimer deadline(5000);
        while (reply.size() < size && !deadline.hasExpired()) {
            QTest::qWait(5);
            reply += client.readAll();
        }
        return reply;
    };

    QTcpSocket first;
    first.connectToHost(QHostAddress::LocalHost, server.ServerPort());
    ASSERT_TRUE(first.waitForConnected(5000));
    first.write(receive("http://h/fl.php?ID=first") + Request("GetParam", "<PARAMS><PARAM><Name>x</Name></PARAM></PARAMS>"));
    EXPECT_EQ(answer(first, ok.size() + param.size()), ok + param) << "answered before the window took the link";
    EXPECT_TRUE(handler.Work().isEmpty());
    EXPECT_EQ(heldLinks(), QStringList{"http://h/fl.php?ID=first"});

    // The window works the first link off and asks about it; meanwhile a
    // second receive comes and is answered.
    QByteArray secondReply;
    handler.DuringDownload = [&](const QString& link) {
        if (link != "http://h/fl.php?ID=first")
            return;
        QTcpSocket second;
        second.connectToHost(QHostAddress::LocalHost, server.ServerPort());
        if (!second.waitForConnected(5000))
            return;
        second.write(receive("http://h/fl.php?ID=second"));
        secondReply = answer(second, ok.size());
    };
    intake.ValidateCommandQueues();
    EXPECT_EQ(secondReply, ok);
    EXPECT_EQ(heldLinks(), QStringList{"http://h/fl.php?ID=second"}) << "the first let go once worked off";
    intake.ValidateCommandQueues();
    EXPECT_TRUE(heldLinks().isEmpty());
    EXPECT_EQ(handler.Work(), (QStringList{"HideTip", "Download|http://h/fl.php?ID=first", "HideTip",
                                           "Download|http://h/fl.php?ID=second"}));

    // Nowhere to hold it: not taken.
    ASSERT_TRUE(QDir(HeldLinks::Folder()).removeRecursively());
    {
        QFile inTheWay(HeldLinks::Folder());
        ASSERT_TRUE(inTheWay.open(QIODevice::WriteOnly));
    }
    EXPECT_EQ(Exchange({receive("http://h/fl.php?ID=unheld")}), "<Drovana><Error>-7</Error></Drovana>");
    EXPECT_TRUE(intake.LinkListsToReceive().isEmpty());
    ASSERT_TRUE(QFile::remove(HeldLinks::Folder()));
}

// UTF-16 requests, cut anywhere or many in one write, are answered once
// each; none of their zero bytes ends a command line (one of those once
// named "/" and shared the whole disk).
TEST_F(CommandServerTest, Utf16RequestsAreAnsweredOnceEach)
{
    SettingsManager::PropBag()->OutlookEnabled = true;
    SettingsManager::PropBag()->OutlookThresholdFileSize = 7;
    const QByteArray answer = "<Drovana><Error>0</Error><value>7</value></Drovana>";
    const QString request = QString::fromUtf8(
        Request("GetParam", "<PARAMS><PARAM><Name>OUTLOOK_THRESHOLD</Name></PARAM></PARAMS><F>/</F>") + "\r\n");
    const auto utf16 = [&](bool bigEndian, bool mark) {
        QByteArray bytes = mark ? (bigEndian ? QByteArray("\xFE\xFF") : QByteArray("\xFF\xFE")) : QByteArray();
        for (const QChar unit : request) {
            const char high = char(unit.unicode() >> 8);
            const char low = char(unit.unicode() & 0xFF);
            bytes += bigEndian ? QByteArray(1, high) + low : QByteArray(1, low) + high;
        }
        return bytes;
    };
    const QByteArray withMark = utf16(false, true);
    ASSERT_GT(withMark.size(), 101);
    EXPECT_EQ(Exchange({withMark.left(101), withMark.mid(101)}), answer);

    const int count = 1000;
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, server.ServerPort());
    ASSERT_TRUE(client.waitForConnected(5000));
    client.write(utf16(true, false).repeated(count));
    QByteArray replies;
    QDeadlineTimer deadline(60000);
    while (replies.size() < count * answer.size() && !deadline.hasExpired()) {
        QTest::qWait(10);
        replies += client.readAll();
    }
    QTest::qWait(300);
    replies += client.readAll();
    EXPECT_EQ(replies, answer.repeated(count));
    EXPECT_TRUE(intake.SingleFilesToShare().isEmpty()) << intake.SingleFilesToShare().join(" ").toStdString();
    EXPECT_TRUE(intake.FileListsToShare().isEmpty());
}

// Add-on statistics: Outlook Express 2, Windows Live Mail 3 (Live before
// windows), Picasa 5; sizes in kilobytes become bytes.
TEST_F(CommandServerTest, SendStatsPluginIds)
{
    WebStandin web;
    ASSERT_TRUE(web.Started());
    web.Reply("/", 200, "");
    const QList<QPair<QByteArray, QString>> cases = {
        {"Outlook Express", "pi=2"}, {"Windows Live Mail", "pi=3"}, {"Picasa 3", "pi=5"}};
    for (const auto& c : cases) {
        web.ClearRequests();
        const QByteArray request = "<R><AddonInfo Type=\"" + c.first + "\"/>" +
                                   Request("SendStats", "<STATS><Stat><StatID>SendNotDrovana</StatID></Stat>"
                                                        "<Stat><StatID>EmailSize</StatID><StatValue>3</StatValue></Stat>"
                                                        "<Stat><StatID>emailrecepient</StatID><StatValue>4</StatValue></Stat>"
                                                        "</STATS>") +
                                   "</R>";
        EXPECT_EQ(Exchange({request}), "<Drovana><Error>0</Error></Drovana>");
        ASSERT_TRUE(web.WaitForRequests(1)) << c.first.toStdString();
        const QString line = web.Requests().value(0);
        EXPECT_TRUE(line.contains("/stats/notSvTransfer.php?")) << line.toStdString();
        EXPECT_TRUE(line.contains("fc=1&tc=4&ts=3072&" + c.second)) << line.toStdString();
    }
    web.ClearRequests();
    EXPECT_EQ(Exchange({"<R><AddonInfo Type=\"Thunderbird\"/>" +
                        Request("SendStats", "<STATS><Stat><StatID>SendNotDrovana</StatID></Stat></STATS>") + "</R>"}),
              "<Drovana><Error>0</Error></Drovana>");
    EXPECT_FALSE(web.WaitForRequests(1, 1000)) << "no plug-in id, no statistic";
}

// The add-on's files are shared where they lie; names repeated across
// folders are told apart.
TEST_F(CommandServerTest, GetFileLinkSharesInPlace)
{
    WebStandin web;
    ASSERT_TRUE(web.Started());
    web.Reply("/linker.php", 200, "abc");
    const QString first = MakeFile("x/a.txt", "one");
    const QString second = MakeFile("y/A.TXT", "two");
    const QByteArray reply = Exchange({Request("GetFileLink", "<PARAMS><FILES><F>" + first.toUtf8() + "</F><F>" +
                                                                  second.toUtf8() + "</F></FILES></PARAMS>")});
    EXPECT_EQ(reply, "<Drovana><Error>0</Error><FileLink>http://" + web.HostPort().toUtf8() +
                         "/fl.php?ID=abc</FileLink></Drovana>");
    EXPECT_TRUE(QFile::exists(first));
    EXPECT_TRUE(QFile::exists(second));
    ASSERT_EQ(intake.SharesToAdd().size(), 1);
    ShareLink* share = intake.SharesToAdd().first();
    ASSERT_EQ(share->Files.size(), 2);
    EXPECT_EQ(share->BaseFolder + share->Files[0]->RelativePath, first);
    EXPECT_EQ(share->Files[0]->ShareName, "a.txt");
    EXPECT_EQ(share->Files[1]->ShareName, "A(1).TXT");
    EXPECT_EQ(share->OnlineLink, "http://" + web.HostPort() + "/fl.php?ID=abc");
    ASSERT_TRUE(web.WaitForRequests(1));
    EXPECT_TRUE(web.Requests().join("\n").contains("/linker.php?")) << web.Requests().join("\n").toStdString();
    EXPECT_FALSE(handler.Work().join("\n").contains("LeftOut")) << "nothing left out, nothing said";
}

// A link inside the add-on's folder is left out, the window is told which,
// and the rest is shared.
TEST_F(CommandServerTest, GetFileLinkNamesWhatItLeftOut)
{
    WebStandin web;
    ASSERT_TRUE(web.Started());
    web.Reply("/linker.php", 200, "abc");
    const QString kept = MakeFile("Folder/kept.txt", "one");
    const QString target = MakeFile("elsewhere.txt", "two");
    const QString folder = QFileInfo(kept).absolutePath();
    ASSERT_TRUE(QFile::link(target, folder + "/link.txt"));
    const QByteArray reply =
        Exchange({Request("GetFileLink", "<PARAMS><FILES><F>" + folder.toUtf8() + "</F></FILES></PARAMS>")});
    EXPECT_TRUE(reply.contains("<Error>0</Error>")) << reply.toStdString();
    ASSERT_EQ(intake.SharesToAdd().size(), 1);
    ASSERT_EQ(intake.SharesToAdd().first()->Files.size(), 1);
    EXPECT_EQ(intake.SharesToAdd().first()->Files[0]->ShareName, "Folder/kept.txt");
    EXPECT_TRUE(handler.Work().contains("LeftOut|Folder/link.txt")) << handler.Work().join("\n").toStdString();
}

// An add-on that names only what is left out: the request is refused (-6)
// and the window is told that nothing is shared, not that the rest is.
TEST_F(CommandServerTest, GetFileLinkOfOnlyWhatIsLeftOutSaysNothingIsShared)
{
    const QString hidden = MakeFile("only/.x", "one");
    const QByteArray reply =
        Exchange({Request("GetFileLink", "<PARAMS><FILES><F>" + hidden.toUtf8() + "</F></FILES></PARAMS>")});
    EXPECT_EQ(reply, "<Drovana><Error>-6</Error><FileLink></FileLink></Drovana>");
    EXPECT_TRUE(intake.SharesToAdd().isEmpty());
    EXPECT_TRUE(handler.Work().contains("LeftOut|nothing shared|.x")) << handler.Work().join("\n").toStdString();
}

// An add-on that shares only empty folders: the request is refused (-6) and
// the window is told why, naming the folders.
TEST_F(CommandServerTest, GetFileLinkOfEmptyFoldersTellsWhy)
{
    const QString empty = QFileInfo(MakeFile("Empty/x")).absolutePath();
    ASSERT_TRUE(QFile::remove(empty + "/x"));
    const QString inner = QFileInfo(MakeFile("Outer/Inner/x")).absolutePath();
    ASSERT_TRUE(QFile::remove(inner + "/x"));
    const QString outer = QFileInfo(inner).absolutePath();
    for (const QString& folders :
         {"<F>" + empty + "</F>", "<F>" + empty + "//</F>", "<F>" + empty + "/</F><F>" + outer + "</F>"}) {
        SCOPED_TRACE(folders.toStdString());
        handler.Calls.clear();
        const QByteArray reply = Exchange({Request("GetFileLink", "<PARAMS><FILES>" + folders.toUtf8() + "</FILES></PARAMS>")});
        EXPECT_EQ(reply, "<Drovana><Error>-6</Error><FileLink></FileLink></Drovana>");
        EXPECT_TRUE(intake.SharesToAdd().isEmpty());
        const QString told = folders.contains("Outer") ? "LeftOut|nothing shared|Empty;Outer" : "LeftOut|nothing shared|Empty";
        EXPECT_TRUE(handler.Work().contains(told)) << handler.Work().join("\n").toStdString();
    }
    EXPECT_TRUE(LeftOutOfShareText({"Empty"}, false).contains("folders that cannot be opened or hold no file"));

    // Beside a file that is shared, an empty folder is named all the same.
    WebStandin web;
    ASSERT_TRUE(web.Started());
    web.Reply("/linker.php", 200, "abc");
    const QString file = MakeFile("shared.txt");
    handler.Calls.clear();
    const QByteArray reply = Exchange(
        {Request("GetFileLink",
                 "<PARAMS><FILES><F>" + file.toUtf8() + "</F><F>" + empty.toUtf8() + "</F></FILES></PARAMS>")});
    EXPECT_TRUE(reply.startsWith("<Drovana><Error>0</Error><FileLink>")) << reply.toStdString();
    ASSERT_EQ(intake.SharesToAdd().size(), 1);
    EXPECT_EQ(intake.SharesToAdd().first()->Files.size(), 1);
    EXPECT_TRUE(handler.Work().contains("LeftOut|Empty")) << handler.Work().join("\n").toStdString();
}

// A quit asked for while a folder is walked for a share (a whole disk takes
// minutes) ends the walk at the next entry rather than after it, and nothing
// of what it found is shared.
TEST_F(CommandServerTest, AQuitEndsTheWalkOfAFolder)
{
    const int count = 40;
    for (int i = 0; i < count; ++i)
        MakeFile(QString("Big/d%1/f%2.txt").arg(i % 4).arg(i));
    const auto back = qScopeGuard([] { SettingsManager::PropBag()->Quitting = false; });
    QList<QFileInfo> files;
    QStringList names;
    PrepareFileInfoList({folder.filePath("Big")}, files, names);
    ASSERT_EQ(files.size(), count);
    files.clear();
    names.clear();
    // Runs in the first events the walk processes.
    QTimer::singleShot(0, [] { SettingsManager::PropBag()->Quitting = true; });
    QStringList leftOut;
    EXPECT_FALSE(PrepareFileInfoList({folder.filePath("Big"), folder.filePath("Big/d0/.hidden")}, files, names, &leftOut));
    EXPECT_TRUE(files.isEmpty()) << files.size() << " files found by a walk a quit had ended";
    EXPECT_TRUE(names.isEmpty());
    EXPECT_TRUE(leftOut.isEmpty());
}

namespace {

// Calls `step` at each question a walk asks, for as long as it lives.
struct StepWatch : SV::ShareWalkWatch
{
    explicit StepWatch(std::function<void()> step) : step(std::move(step)) { SV::SetShareWalkWatch(this); }
    ~StepWatch() override { SV::ForgetShareWalkWatch(this); }
    void WalkBegins() override {}
    bool WalkGoesOn(int) override
    {
        ++asked;
        step();
        return true;
    }
    void WalkEnds() override { ++ends; }

    std::function<void()> step;
    int asked = 0;
    int ends = 0;
};

}  // namespace

// A quit while a folder is walked for an add-on: the add-on is answered -6
// (nothing shared) before its connection is closed, and nothing more on
// it is taken.
TEST_F(CommandServerTest, AQuitDuringAWalkAnswersItsAskerBeforeClosing)
{
    for (int i = 0; i < 400; ++i)
        MakeFile(QString("Big/d%1/f%2.txt").arg(i % 4).arg(i));
    const auto back = qScopeGuard([] { SettingsManager::PropBag()->Quitting = false; });
    StepWatch watch([this] {
        if (SettingsManager::PropBag()->Quitting)
            return;
        // What the end does, as a quit decided meanwhile does it.
        SettingsManager::PropBag()->Quitting = true;
        server.StopTakingWork();
    });
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, server.ServerPort());
    ASSERT_TRUE(client.waitForConnected(5000));
    const QString big = folder.filePath("Big");
    client.write(Request("GetFileLink", "<PARAMS><FILES><F>" + big.toUtf8() + "</F></FILES></PARAMS>") +
                 Request("GetParam", "<PARAMS><PARAM><Name>X</Name></PARAM></PARAMS>"));
    const QByteArray reply = ReadUntilClosed(client);
    EXPECT_NE(client.state(), QAbstractSocket::ConnectedState);
    EXPECT_GT(watch.asked, 0);
    EXPECT_EQ(reply, "<Drovana><Error>-6</Error><FileLink></FileLink></Drovana>");
    EXPECT_TRUE(intake.SharesToAdd().isEmpty());
}

// An add-on that hangs up while its folder is walked: the walk ends, and
// no share is made for nobody; the server goes on answering. However it
// hangs up: a reset, a close after its last bytes, or a close while its
// last bytes still wait for room in the program's end (more written after
// the request than the program reads during a walk), which once went unseen
// while the walk ran on and made the share.
TEST_F(CommandServerTest, AnAddonGoneDuringItsWalkEndsItAndNothingIsShared)
{
    constexpr int kCount = 2000;
    for (int i = 0; i < kCount; ++i)
        MakeFile(QString("Big/d%1/f%2.txt").arg(i % 4).arg(i));
    enum class HangUp { Reset, Close, CloseWithBytesWaiting };
    const struct {
        const char* name;
        HangUp how;
    } cases[] = {
        {"reset", HangUp::Reset},
        {"closed after its last bytes", HangUp::Close},
        {"closed with its last bytes waiting", HangUp::CloseWithBytesWaiting},
    };
    const QString big = folder.filePath("Big");
    const QByteArray request = Request("GetFileLink", "<PARAMS><FILES><F>" + big.toUtf8() + "</F></FILES></PARAMS>");
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        quint16 own = 0;
        int fd = RawClient(server.ServerPort(), 32768, &own);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        const auto closeIt = qScopeGuard([&fd] {
            if (fd >= 0)
                ::close(fd);
        });
        StepWatch watch([&] {
            if (fd < 0)
                return;
            if (item.how == HangUp::Reset) {
                const linger now = {1, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
            } else if (item.how == HangUp::CloseWithBytesWaiting) {
                const QByteArray more = Request("GetParam").repeated(1000);
                while (::send(fd, more.constData(), size_t(more.size()), MSG_NOSIGNAL) > 0) {
                }
            }
            ::close(fd);
            fd = -1;
        });
        ASSERT_EQ(::send(fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL), ssize_t(request.size()));
        QDeadlineTimer deadline(30000);
        while (watch.ends == 0 && !deadline.hasExpired())
            QTest::qWait(20);
        ASSERT_EQ(watch.ends, 1);
        // Asked once per entry: a walk that ran whole asked at least once a file.
        EXPECT_LT(watch.asked, kCount);
        EXPECT_TRUE(intake.SharesToAdd().isEmpty()) << "a share was made after its asker had gone";
        EXPECT_EQ(Exchange({Request("Dance")}), "<Drovana><Error>-10</Error></Drovana>");
        EXPECT_TRUE(intake.SharesToAdd().isEmpty());
    }
}

// An add-on that hangs up while its link is asked for (the link service
// answers slowly) reads no link: no share is stored for nobody. One that
// hangs up once its link was answered has its share stored. Either way
// nothing is written to the gone connection and the server goes on answering.
TEST_F(CommandServerTest, AddonGoneBeforeItsLink)
{
    WebStandin web;
    ASSERT_TRUE(web.Started());
    web.Reply("/linker.php", 200, "abc", 1500);
    const QString file = MakeFile("late.txt");
    struct Case {
        const char* name;
        bool answered;  // the add-on goes after it has read its answer
    };
    for (const Case& c : {Case{"while its link is asked for", false}, Case{"once its link is answered", true}}) {
        SCOPED_TRACE(c.name);
        web.ClearRequests();
        const qsizetype before = intake.SharesToAdd().size();
        QTcpSocket client;
        client.connectToHost(QHostAddress::LocalHost, server.ServerPort());
        ASSERT_TRUE(client.waitForConnected(5000));
        QByteArray answer;
        bool gone = false;
        // Runs in the events the link's lookup processes, as the add-on's
        // own hang-up would arrive there.
        QTimer hangUp;
        QObject::connect(&hangUp, &QTimer::timeout, [&] {
            answer += client.readAll();
            if (gone || (c.answered ? !answer.contains("</Drovana>") : web.Requests().isEmpty()))
                return;
            gone = true;
            client.disconnectFromHost();
        });
        hangUp.start(0);
        client.write(Request("GetFileLink", "<PARAMS><FILES><F>" + file.toUtf8() + "</F></FILES></PARAMS>"));
        EXPECT_TRUE(WaitUntil([&] { return gone && !SV::ShareWalk::UnderWay(); }, 20000));
        hangUp.stop();
        EXPECT_EQ(web.Requests().size(), 1);
        if (c.answered) {
            EXPECT_EQ(answer, "<Drovana><Error>0</Error><FileLink>http://" + web.HostPort().toUtf8() +
                                  "/fl.php?ID=abc</FileLink></Drovana>");
            ASSERT_EQ(intake.SharesToAdd().size(), before + 1);
            EXPECT_EQ(intake.SharesToAdd().last()->OnlineLink, "http://" + web.HostPort() + "/fl.php?ID=abc");
        } else {
            EXPECT_EQ(answer, "");
            EXPECT_EQ(intake.SharesToAdd().size(), before) << "a share was stored after its asker had gone";
        }
        EXPECT_EQ(Exchange({Request("Dance")}), "<Drovana><Error>-10</Error></Drovana>");
    }
}

// A second instance's command line: not XML, so -1, and run as a command
// line once the sender has closed.
TEST_F(CommandServerTest, SecondInstanceHandOver)
{
    const QString one = MakeFile("one.txt");
    const QString two = MakeFile("two.txt");
    qputenv("DROVANA_COMMAND_PORT", QByteArray::number(server.ServerPort()));
    static QStringList warnings;
    const QtMessageHandler previous =
        qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
            if (type == QtWarningMsg)
                warnings << text;
        });
    // The sender waits until this server has read its line and hung up: it
    // runs beside this thread's event loop, as a second process would.
    std::atomic<bool> sent{false};
    QString problem = "not run";
    std::thread sender([&] {
        problem = CommandServer::SendCommanLineArgs({QCoreApplication::applicationFilePath(), one, two}, [] { return quint16(0); });
        sent = true;
    });
    QDeadlineTimer deadline(20000);
    while (!(sent && intake.SingleFilesToShare().size() >= 2) && !deadline.hasExpired())
        QTest::qWait(20);
    sender.join();
    EXPECT_TRUE(sent);
    EXPECT_EQ(problem, "");
    EXPECT_EQ(intake.SingleFilesToShare(), (QStringList{one, two}));
    EXPECT_TRUE(intake.RaiseRequested());
    QTest::qWait(100);
    qInstallMessageHandler(previous);
    // The sender has gone: nothing is written to its closed connection.
    EXPECT_TRUE(warnings.isEmpty()) << warnings.join("\n").toStdString();

    // Silence also ends a command line when the sender keeps the connection.
    EXPECT_EQ(Exchange({("x\r\n" + MakeFile("three.txt")).toUtf8()}, 200), "<Drovana><Error>-1</Error></Drovana>");
    EXPECT_EQ(intake.SingleFilesToShare().value(2), folder.filePath("three.txt"));
}

// A command line is answered as taken only once all it names is held on
// disk. Where it cannot be held (nowhere to write it), its start is told
// so, and nothing of it is held, queued or done, its quit neither; once it
// can be held again, the same line is taken whole.
TEST_F(CommandServerTest, ALineThatCannotBeHeldIsNotTaken)
{
    QDir(HeldLinks::Folder()).removeRecursively();
    const auto clean = qScopeGuard([] {
        QFile::remove(HeldLinks::Folder());
        QDir(HeldLinks::Folder()).removeRecursively();
    });
    qputenv("DROVANA_COMMAND_PORT", QByteArray::number(server.ServerPort()));
    // As a second process would: the sender runs beside this thread's event loop.
    const auto handOver = [](const QStringList& args) {
        std::atomic<bool> sent{false};
        QString problem = "not run";
        std::thread sender([&] {
            problem = CommandServer::SendCommanLineArgs(args, [] { return quint16(0); });
            sent = true;
        });
        QDeadlineTimer deadline(40000);
        while (!sent && !deadline.hasExpired())
            QTest::qWait(20);
        sender.join();
        return problem;
    };
    const QString program = QCoreApplication::applicationFilePath();
    const QString one = MakeFile("one.txt"), two = MakeFile("two.txt"), three = MakeFile("three.txt");
    const QStringList line = {program, one, "send:" + two + "*" + three, "http://h/fl.php?ID=1"};
    {
        ASSERT_TRUE(QDir().mkpath(QFileInfo(HeldLinks::Folder()).absolutePath()));
        QFile inTheWay(HeldLinks::Folder());
        ASSERT_TRUE(inTheWay.open(QIODevice::WriteOnly));
    }
    for (const QStringList& args : {line, QStringList{program, MakeFile("four.txt"), "/quit"}}) {
        const QString problem = handOver(args);
        EXPECT_TRUE(problem.contains("could not keep it")) << problem.toStdString();
    }
    EXPECT_TRUE(intake.SingleFilesToShare().isEmpty());
    EXPECT_TRUE(intake.FileListsToShare().isEmpty());
    EXPECT_TRUE(intake.LinkListsToReceive().isEmpty());
    EXPECT_FALSE(intake.QuitRequested());
    EXPECT_FALSE(SettingsManager::PropBag()->Quitting);

    ASSERT_TRUE(QFile::remove(HeldLinks::Folder()));
    EXPECT_EQ(handOver(line), "");
    EXPECT_EQ(intake.SingleFilesToShare(), QStringList{one});
    EXPECT_EQ(intake.FileListsToShare(), (QList<QStringList>{{two, three}}));
    EXPECT_EQ(intake.LinkListsToReceive(), QList<QStringList>{{"http://h/fl.php?ID=1"}});
    EXPECT_EQ(HeldLinks::FilesLeft().size(), 2);
    EXPECT_EQ(HeldLinks::Left().size(), 1);
}

// "/quit" handed over ends the connections once the end is decided; its own
// still gets the answer that it was taken, however its line ends: marked,
// by the sender ending its writing, or by a silence.
TEST_F(CommandServerTest, AQuitHandedOverIsAnsweredBeforeItsConnectionEnds)
{
    CommandProcessor::SetSilenceMs(300);
    const auto restore = qScopeGuard([] {
        CommandProcessor::SetSilenceMs(5000);
        QuitRequest::OnDecided(nullptr);
        SettingsManager::PropBag()->Quitting = false;
    });
    const QByteArray taken = "<Drovana><Error>-1</Error></Drovana>";
    enum class End { Mark, HalfClose, Silence };
    for (const End end : {End::Mark, End::HalfClose, End::Silence}) {
        SCOPED_TRACE(int(end));
        // What the program does once the end is decided, for these connections.
        QuitRequest::OnDecided([this] {
            for (CommandProcessor* processor : server.findChildren<CommandProcessor*>())
                processor->StopTaking();
        });
        QTcpSocket client;
        client.connectToHost(QHostAddress::LocalHost, server.ServerPort());
        ASSERT_TRUE(client.waitForConnected(5000));
        client.write(end == End::Mark ? QByteArray("/quit", 6) : QByteArray("/quit"));
        ASSERT_TRUE(client.waitForBytesWritten(5000));
        if (end == End::HalfClose)
            ASSERT_EQ(::shutdown(int(client.socketDescriptor()), SHUT_WR), 0);
        const QByteArray reply = ReadUntilClosed(client);
        EXPECT_EQ(reply, taken);
        EXPECT_NE(client.state(), QAbstractSocket::ConnectedState) << "the connection did not end";
        EXPECT_TRUE(intake.QuitRequested());
        SettingsManager::PropBag()->Quitting = false;
    }
}

// An argument holding a line break would reach the instance as several
// (it splits at CR LF and trims each part): "report\r\n/quit", a folder and
// a file in it, would make it quit. The start refuses it, saying why, and
// hands nothing over; a relative path reaches the instance as the file the
// start meant, not one in the instance's own folder.
TEST_F(CommandServerTest, AnArgumentReachesTheInstanceWholeOrIsRefused)
{
    qputenv("DROVANA_COMMAND_PORT", QByteArray::number(server.ServerPort()));
    const QString folderWithBreak = folder.filePath("report\r\n");
    ASSERT_TRUE(QDir().mkpath(folderWithBreak));
    const QString quit = MakeFile("report\r\n/quit");
    ASSERT_TRUE(QFile::exists(quit));
    const QString program = QCoreApplication::applicationFilePath();
    for (const QString& argument : {quit, QString("a\nb"), QString("a\rb")}) {
        const QString problem = CommandServer::SendCommanLineArgs({program, argument}, [] { return quint16(0); });
        EXPECT_TRUE(problem.contains("line break")) << problem.toStdString();
    }
    // Nothing reached the instance: no connection, no quit, nothing queued.
    QTest::qWait(300);
    EXPECT_TRUE(server.findChildren<CommandProcessor*>().isEmpty());
    EXPECT_TRUE(intake.SingleFilesToShare().isEmpty());
    EXPECT_FALSE(SettingsManager::PropBag()->Quitting);

    // A relative path is handed over as the file it names here: the
    // instance neither looks for it in its own folder nor, trimming it,
    // reads " /quit.txt" (a folder named by a blank) as "/quit". So is one
    // that names nothing here: in the instance's folder it might name
    // another file. Links, lists and file URLs go as they are.
    const QString here = QDir::currentPath();
    const auto back = qScopeGuard([&] { QDir::setCurrent(here); });
    ASSERT_TRUE(QDir::setCurrent(folder.path()));
    MakeFile("relative.txt");
    MakeFile(" /quit.txt");
    EXPECT_EQ(CommandServer::HandOverArguments({program, "relative.txt", " /quit.txt", "/quit", "http://h/x",
                                                "gone.txt ", "send:a*b", "file:c.txt", ""}),
              (QStringList{program, folder.filePath("relative.txt"), folder.filePath(" /quit.txt"), "/quit",
                           "http://h/x", folder.filePath("gone.txt "), "send:a*b", "file:c.txt", ""}));
}

// A client that writes a flood of messages at once does not hold up the
// window or another client: the other's request is answered while the
// flood's own work is still being taken, and every message of the flood is
// answered in the end. An empty line is answered and costs no log lines.
TEST_F(CommandServerTest, AFloodingClientDoesNotHoldUpAnother)
{
    SettingsManager::PropBag()->OutlookEnabled = true;
    SettingsManager::PropBag()->OutlookThresholdFileSize = 7;
    static std::atomic<int> logLines{0};
    const QtMessageHandler previous = qInstallMessageHandler(
        [](QtMsgType, const QMessageLogContext&, const QString&) { ++logLines; });
    const auto restore = qScopeGuard([&] { qInstallMessageHandler(previous); });
    const int links = 5000;
    const int emptyLines = 200000;
    const int documents = 60000;
    QByteArray flood;
    for (int i = 0; i < links; ++i)
        flood += "http://h/fl.php?ID=" + QByteArray::number(i) + '\0';
    flood += QByteArray(emptyLines, '\0') + QByteArray("<a/>").repeated(documents);

    QTcpSocket flooder;
    flooder.connectToHost(QHostAddress::LocalHost, server.ServerPort());
    ASSERT_TRUE(flooder.waitForConnected(5000));
    flooder.write(flood);
    QDeadlineTimer deadline(60000);
    while (intake.LinkListsToReceive().isEmpty() && !deadline.hasExpired())
        QTest::qWait(1);
    ASSERT_FALSE(intake.LinkListsToReceive().isEmpty());

    QTcpSocket other;
    other.connectToHost(QHostAddress::LocalHost, server.ServerPort());
    other.write(Request("GetParam", "<PARAMS><PARAM><Name>OUTLOOK_THRESHOLD</Name></PARAM></PARAMS>"));
    QByteArray reply;
    while (!reply.endsWith("</Drovana>") && !deadline.hasExpired()) {
        QTest::qWait(1);
        reply += other.readAll();
    }
    const qsizetype queuedWhenAnswered = intake.LinkListsToReceive().size();
    EXPECT_EQ(reply, "<Drovana><Error>0</Error><value>7</value></Drovana>");
    EXPECT_LT(queuedWhenAnswered, links) << "the other client waited for the whole flood";

    // Every message of the flood is answered, in order.
    const QByteArray lineTaken = "<Drovana><Error>-1</Error></Drovana>";
    const QByteArray noAction = "<Drovana><Error>-2</Error></Drovana>";
    const qsizetype expected = (links + emptyLines) * lineTaken.size() + documents * noAction.size();
    QByteArray replies;
    while (replies.size() < expected && !deadline.hasExpired()) {
        flooder.waitForReadyRead(10);
        QTest::qWait(0);
        replies += flooder.readAll();
    }
    ASSERT_EQ(replies.size(), expected);
    EXPECT_EQ(replies, lineTaken.repeated(links + emptyLines) + noAction.repeated(documents));
    EXPECT_EQ(intake.LinkListsToReceive().size(), links);
    EXPECT_TRUE(intake.SingleFilesToShare().isEmpty());

    // Empty lines alone: each answered, and none writes log lines.
    logLines = 0;
    QTcpSocket empty;
    empty.connectToHost(QHostAddress::LocalHost, server.ServerPort());
    ASSERT_TRUE(empty.waitForConnected(5000));
    empty.write(QByteArray(20000, '\0'));
    replies.clear();
    while (replies.size() < 20000 * lineTaken.size() && !deadline.hasExpired()) {
        empty.waitForReadyRead(10);
        QTest::qWait(0);
        replies += empty.readAll();
    }
    EXPECT_EQ(replies, lineTaken.repeated(20000));
    EXPECT_LT(logLines, 1000) << "empty lines each wrote log lines";
}

namespace {

const QByteArray kGetParamAnswer = "<Drovana><Error>0</Error><value>-1</value></Drovana>";

// Reads every answer to `requests` GetParam from the client, writing the
// rest of what it left cut first: whether they came whole, in order.
testing::AssertionResult ReadsAllAnswers(int fd, qint64 requests, QByteArray rest, QDeadlineTimer deadline)
{
    const qint64 expected = requests * kGetParamAnswer.size();
    qint64 received = 0;
    QByteArray tail;
    char buffer[65536];
    while (received < expected && !deadline.hasExpired()) {
        if (!rest.isEmpty()) {
            const ssize_t sent = ::send(fd, rest.constData(), size_t(rest.size()), MSG_NOSIGNAL);
            if (sent > 0)
                rest.remove(0, sent);
        }
        QCoreApplication::processEvents();
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got == 0)
            return testing::AssertionFailure() << "let go after " << received << " of " << expected << " bytes";
        if (got < 0)
            continue;
        tail += QByteArray(buffer, got);
        received += got;
        const qsizetype whole = tail.size() - tail.size() % kGetParamAnswer.size();
        if (tail.left(whole) != kGetParamAnswer.repeated(whole / kGetParamAnswer.size()))
            return testing::AssertionFailure() << "an answer differs";
        tail.remove(0, whole);
    }
    if (received != expected)
        return testing::AssertionFailure() << received << " of " << expected << " bytes came";
    return testing::AssertionSuccess();
}

}  // namespace

// A client that writes requests as fast as the connection takes them and
// never reads the answers is stopped: the instance holds a bounded part of
// what it answered (bound made small here; the rest waits in the system's
// buffers, made small too), where it once took in a gigabyte in 20 s. Once
// the client reads, the work goes on, and every request is answered, in
// order.
TEST_F(CommandServerTest, AClientThatNeverReadsIsStoppedAtABound)
{
    const qint64 bound = 256 * 1024;
    const AnswerBounds bounds(bound, 600000);
    const QByteArray request = Request("GetParam");
    SmallBufferedClient client;
    ASSERT_NO_FATAL_FAILURE(Open(client));
    const int fd = client.fd;
    const QPointer<CommandProcessor>& served = client.served;

    // Whole requests, written until the connection takes no more while the
    // instance holds the answers up to its bound.
    const QByteArray flood = request.repeated(1024);
    qint64 written = 0;
    QDeadlineTimer deadline(60000);
    for (;;) {
        bool blocked = false;
        for (int i = 0; i < 64 && !blocked; ++i) {
            const qsizetype at = qsizetype(written % flood.size());
            const ssize_t sent = ::send(fd, flood.constData() + at, size_t(flood.size() - at), MSG_NOSIGNAL);
            if (sent > 0)
                written += sent;
            blocked = sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
            ASSERT_TRUE(sent > 0 || blocked) << "the connection broke: " << std::strerror(errno);
        }
        QCoreApplication::processEvents();
        ASSERT_TRUE(served);
        ASSERT_LE(served->UnsentBytes(), bound + kGetParamAnswer.size()) << "the instance holds that much of its answers";
        ASSERT_LT(written, 16 << 20) << "the instance took in all the client wrote";
        ASSERT_FALSE(deadline.hasExpired()) << written << " bytes written";
        if (blocked && served->UnsentBytes() > bound)
            break;
    }

    // The client reads: what it wrote is worked off and answered.
    const qsizetype cut = qsizetype(written % request.size());
    const QByteArray rest = cut ? request.mid(cut) : QByteArray();
    EXPECT_TRUE(ReadsAllAnswers(fd, (written + rest.size()) / request.size(), rest, deadline));
}

// A client that writes a whole batch before it reads a byte, with the
// system's buffers small, gets every answer, in order, at the program's own
// bound: whether it then reads, or first ends its writing (a half-close,
// as `nc -N` does), after which the connection ends once all is answered.
// Once, the answers stopped at 64 KiB and client and program waited on
// each other for good; and a half-close lost the answers not yet sent.
TEST_F(CommandServerTest, ABatchWrittenWholeBeforeAnyReadIsAnsweredWhole)
{
    struct Case {
        const char* name;
        int requests;
        bool endsWriting;
        bool lineLast;  // a command line with no end mark, to share a file
    };
    const Case cases[] = {
        {"reads after writing", 15000, false, false},
        {"ends its writing, then reads", 15000, true, false},
        {"ends its writing after one request", 1, true, false},
        {"ends its writing after a line with no end mark", 100, true, true},
    };
    const QString last = MakeFile("last.txt");
    const QByteArray request = Request("GetParam", "<PARAMS><PARAM><Name>NO_SUCH_PARAM</Name></PARAM></PARAMS>");
    const QByteArray answer = "<Drovana><Error>0</Error><value>-1</value></Drovana>";
    const QByteArray lineTaken = "<Drovana><Error>-1</Error></Drovana>";
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        SmallBufferedClient client;
        ASSERT_NO_FATAL_FAILURE(Open(client));
        const int fd = client.fd;
        const QPointer<CommandProcessor>& served = client.served;

        const QByteArray batch = request.repeated(item.requests) + (item.lineLast ? "x\r\n" + last.toUtf8() : "");
        qsizetype written = 0;
        QDeadlineTimer deadline(120000);
        while (written < batch.size()) {
            const ssize_t sent =
                ::send(fd, batch.constData() + written, size_t(batch.size() - written), MSG_NOSIGNAL);
            if (sent > 0)
                written += sent;
            else
                ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << std::strerror(errno);
            QCoreApplication::processEvents();
            ASSERT_FALSE(deadline.hasExpired())
                << "the batch was not taken: " << written << " of " << batch.size() << " bytes";
        }
        if (item.endsWriting)
            ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);

        const QByteArray expected = answer.repeated(item.requests) + (item.lineLast ? lineTaken : "");
        QByteArray replies;
        bool ended = false;
        char buffer[65536];
        while (!ended && !deadline.hasExpired() && (item.endsWriting || replies.size() < expected.size())) {
            QCoreApplication::processEvents();
            const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got > 0)
                replies += QByteArray(buffer, got);
            ended = got == 0;
        }
        EXPECT_EQ(replies.size(), expected.size());
        EXPECT_TRUE(replies == expected) << "an answer differs";
        EXPECT_EQ(ended, item.endsWriting) << "the connection ends after the last answer to a client that ended "
                                              "its writing, and only then";
        if (item.lineLast)
            EXPECT_EQ(intake.SingleFilesToShare(), QStringList{last});
    }
}

// A client that never reads its answers, past the bound, is let go once
// none of them has been read for the unread wait (made short here): the
// program says why, and holds nothing of it any more. Once, it was held
// for good.
TEST_F(CommandServerTest, AClientThatNeverReadsIsLetGoWithAReason)
{
    const qint64 bound = 128 * 1024;
    const AnswerBounds bounds(bound, 300);
    static QStringList warnings;
    warnings.clear();
    const QtMessageHandler previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
        if (type == QtWarningMsg)
            warnings << text;
    });
    const auto restore = qScopeGuard([&] { qInstallMessageHandler(previous); });
    const int small = 32768;
    quint16 own = 0;
    const int fd = RawClient(server.ServerPort(), small, &own);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const auto closeIt = qScopeGuard([fd] { ::close(fd); });
    QPointer<CommandProcessor> served = Served(own);
    ASSERT_TRUE(served);
    // Empty lines: the answers many times what was written.
    const QByteArray flood(65536, '\0');
    qint64 written = 0;
    QDeadlineTimer deadline(60000);
    while (served && !deadline.hasExpired()) {
        const ssize_t sent = ::send(fd, flood.constData(), size_t(flood.size()), MSG_NOSIGNAL);
        if (sent > 0)
            written += sent;
        QCoreApplication::processEvents();
        if (served)
            ASSERT_LE(served->UnsentBytes(), bound + 64);
    }
    EXPECT_FALSE(served) << "still held after " << written << " bytes written";
    ASSERT_FALSE(warnings.isEmpty());
    EXPECT_TRUE(warnings.last().contains("read none of")) << warnings.join("\n").toStdString();
    // The server goes on answering.
    EXPECT_EQ(Exchange({Request("Dance")}), "<Drovana><Error>-10</Error></Drovana>");
}

namespace {

// The warnings logged while it lives.
struct LoggedWarnings {
    LoggedWarnings()
    {
        Kept().clear();
        previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
            if (type == QtWarningMsg)
                Kept() << text;
        });
    }
    ~LoggedWarnings() { qInstallMessageHandler(previous); }
    static QStringList& Kept()
    {
        static QStringList kept;
        return kept;
    }
    qsizetype Count(const QString& part) const { return Kept().filter(part).size(); }
    QtMessageHandler previous;
};

const QByteArray kGetParam = Request("GetParam", "<PARAMS><PARAM><Name>NO_SUCH_PARAM</Name></PARAM></PARAMS>");

// Writes whole requests to each client as fast as its connection takes
// them, none read, until every one is stopped: its writes wait, and its
// connection holds answers while those of all connections are past the
// bound. `check` runs at each turn. Returns what each client wrote.
std::vector<qint64> WriteUntilAllStopped(const std::vector<int>& fds,
                                         const std::vector<QPointer<CommandProcessor>>& served,
                                         const std::function<void()>& check)
{
    const QByteArray flood = kGetParam.repeated(1024);
    std::vector<qint64> written(fds.size(), 0);
    QDeadlineTimer deadline(120000);
    for (;;) {
        bool allBlocked = true;
        for (size_t c = 0; c < fds.size(); ++c) {
            bool blocked = false;
            for (int i = 0; i < 64 && !blocked; ++i) {
                const qsizetype at = qsizetype(written[c] % flood.size());
                const ssize_t sent =
                    ::send(fds[c], flood.constData() + at, size_t(flood.size() - at), MSG_NOSIGNAL);
                if (sent > 0)
                    written[c] += sent;
                blocked = sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
                EXPECT_TRUE(sent > 0 || blocked) << "the connection broke: " << std::strerror(errno);
                if (sent <= 0 && !blocked)
                    return written;
            }
            allBlocked = allBlocked && blocked;
        }
        QCoreApplication::processEvents();
        check();
        bool allStopped = CommandProcessor::AllUnsentBytes() > CommandProcessor::AnswerBound();
        for (const QPointer<CommandProcessor>& processor : served)
            allStopped = allStopped && processor && processor->UnsentBytes() > 0;
        if ((allBlocked && allStopped) || ::testing::Test::HasFatalFailure())
            return written;
        if (deadline.hasExpired()) {
            ADD_FAILURE() << "not all stopped; " << CommandProcessor::AllUnsentBytes() << " bytes of answers held";
            return written;
        }
    }
}


}  // namespace

// Clients that write and never read hold, all of them together, what one
// bound allows of the answers, not each its own bound: twelve such clients
// once kept 800 MB. Once they read, every request is answered, in order,
// those stopped only for the others' answers too.
TEST_F(CommandServerTest, AllConnectionsTogetherHoldTheirAnswersUpToOneBound)
{
    const qint64 bound = 256 * 1024;
    const AnswerBounds bounds(bound, 600000);
    constexpr int kClients = 4;
    SmallBufferedClient clients[kClients];
    std::vector<int> fds;
    std::vector<QPointer<CommandProcessor>> served;
    for (SmallBufferedClient& client : clients) {
        ASSERT_NO_FATAL_FAILURE(Open(client));
        fds.push_back(client.fd);
        served.push_back(client.served);
    }
    const std::vector<qint64> written = WriteUntilAllStopped(fds, served, [&] {
        // Each may answer one message past the bound while none of its own wait.
        ASSERT_LE(CommandProcessor::AllUnsentBytes(), bound + kClients * kGetParamAnswer.size())
            << "the connections hold that much of their answers together";
    });
    ASSERT_FALSE(HasFailure());

    // The clients read, the last first: what they wrote is worked off and answered.
    QDeadlineTimer deadline(120000);
    for (int c = kClients - 1; c >= 0; --c) {
        const qsizetype cut = qsizetype(written[size_t(c)] % kGetParam.size());
        const QByteArray rest = cut ? kGetParam.mid(cut) : QByteArray();
        EXPECT_TRUE(ReadsAllAnswers(fds[size_t(c)], (written[size_t(c)] + rest.size()) / kGetParam.size(), rest,
                                    deadline))
            << "client " << c;
    }
    EXPECT_EQ(CommandProcessor::AllUnsentBytes(), 0);
}

// A client whose answers wait unread is let go after the unread wait (made
// short here), though they are far from the bound, when it writes nothing
// more: its reason logged, nothing of it held. Once, it was held for good.
TEST_F(CommandServerTest, AClientUnderTheBoundThatNeverReadsIsLetGo)
{
    const AnswerBounds bounds(64 << 20, 300);
    const LoggedWarnings warnings;
    SmallBufferedClient client;
    ASSERT_NO_FATAL_FAILURE(Open(client));
    // More answers than the system's small buffers hold, then nothing.
    const QByteArray batch = kGetParam.repeated(3000);
    qsizetype written = 0;
    qint64 held = 0;
    QDeadlineTimer deadline(60000);
    while (client.served && !deadline.hasExpired()) {
        if (written < batch.size()) {
            const ssize_t sent =
                ::send(client.fd, batch.constData() + written, size_t(batch.size() - written), MSG_NOSIGNAL);
            if (sent > 0)
                written += sent;
        }
        QCoreApplication::processEvents();
        if (client.served)
            held = std::max(held, client.served->UnsentBytes());
    }
    EXPECT_FALSE(client.served) << "still held, " << written << " bytes written";
    EXPECT_GT(held, 0) << "its answers never waited in the program";
    EXPECT_LT(held, CommandProcessor::AnswerBound());
    EXPECT_EQ(warnings.Count("read none of"), 1) << warnings.Kept().join("\n").toStdString();
    EXPECT_EQ(CommandProcessor::AllUnsentBytes(), 0);
}

namespace {

// The memory the process holds (resident), in bytes.
qint64 ResidentBytes()
{
    QFile status("/proc/self/status");
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong() * 1024;
    return -1;
}

}  // namespace

// The memory of answers nobody read goes back once their connections end,
// not only the program's count of them: answers kept in the heap stayed
// the program's, hundreds of MB after their clients had gone.
TEST_F(CommandServerTest, AnswersLetGoGiveTheirMemoryBack)
{
    const qint64 bound = 8 << 20;
    const AnswerBounds bounds(bound, 600000);
    SmallBufferedClient clients[2];
    std::vector<int> fds;
    std::vector<QPointer<CommandProcessor>> served;
    for (SmallBufferedClient& client : clients) {
        ASSERT_NO_FATAL_FAILURE(Open(client));
        fds.push_back(client.fd);
        served.push_back(client.served);
    }
    const qint64 before = ResidentBytes();
    ASSERT_GT(before, 0);
    WriteUntilAllStopped(fds, served, [] {});
    ASSERT_FALSE(HasFailure());
    const qint64 holding = ResidentBytes();
    EXPECT_GT(holding - before, bound / 2) << "the answers held are not seen in the process's memory";

    // The clients go.
    for (SmallBufferedClient& client : clients)
        ::close(std::exchange(client.fd, -1));
    QDeadlineTimer deadline(60000);
    while ((served[0] || served[1]) && !deadline.hasExpired())
        QTest::qWait(5);
    ASSERT_FALSE(served[0] || served[1]) << "their connections did not end";
    EXPECT_EQ(CommandProcessor::AllUnsentBytes(), 0);
    EXPECT_LT(ResidentBytes() - before, bound / 4)
        << "of " << (holding - before) << " bytes taken while the answers were held";
}

// A batch written whole before any read, stopped behind the answers of
// another connection that never reads, goes on as soon as those go, and
// is answered whole: it waits for the other, not for its own unread wait.
TEST_F(CommandServerTest, ABatchStoppedBehindAnotherConnectionGoesOnOnceItGoes)
{
    const qint64 bound = 512 * 1024;
    const AnswerBounds bounds(bound, 600000);
    SmallBufferedClient other;
    ASSERT_NO_FATAL_FAILURE(Open(other));
    WriteUntilAllStopped({other.fd}, {other.served}, [] {});
    ASSERT_FALSE(HasFailure());

    SmallBufferedClient batcher;
    ASSERT_NO_FATAL_FAILURE(Open(batcher));
    // Its answers stay under the bound by themselves, beyond what the
    // system's buffers hold.
    const int requests = 4000;
    const QByteArray batch = kGetParam.repeated(requests);
    ASSERT_LT(requests * kGetParamAnswer.size(), bound / 2);
    qsizetype written = 0;
    bool waited = false;
    QDeadlineTimer deadline(120000);
    while (written < batch.size() && batcher.served && !deadline.hasExpired()) {
        const ssize_t sent =
            ::send(batcher.fd, batch.constData() + written, size_t(batch.size() - written), MSG_NOSIGNAL);
        if (sent > 0)
            written += sent;
        QCoreApplication::processEvents();
        if (waited || !batcher.served)
            continue;
        // Stopped behind the other (its answers wait in the program, and
        // the system takes no more of them until its client reads): the
        // other's client goes.
        pollfd end = {batcher.served->SocketDescriptor(), POLLOUT, 0};
        ASSERT_GE(::poll(&end, 1, 0), 0);
        if (batcher.served->UnsentBytes() > 0 && !(end.revents & POLLOUT) &&
            CommandProcessor::AllUnsentBytes() > bound) {
            waited = true;
            ::close(std::exchange(other.fd, -1));
        }
    }
    EXPECT_TRUE(waited) << "the batch never waited behind the other's answers";
    ASSERT_EQ(written, batch.size()) << "the batch was not taken";
    EXPECT_TRUE(ReadsAllAnswers(batcher.fd, requests, {}, deadline));
    EXPECT_FALSE(other.served);
}

// A batch written whole before any read, its writing slower than the
// unread wait (made short here) while its answers wait in the program, is
// answered whole: what it writes is being worked off, so it is not let go.
TEST_F(CommandServerTest, ABatchWrittenMoreSlowlyThanTheUnreadWaitIsAnsweredWhole)
{
    const int unreadMs = 300;
    const AnswerBounds bounds(64 << 20, unreadMs);
    const LoggedWarnings warnings;
    SmallBufferedClient batcher;
    ASSERT_NO_FATAL_FAILURE(Open(batcher));
    const int requests = 4000;
    const QByteArray batch = kGetParam.repeated(requests);
    // Written in 50 pieces, one each tenth of the unread wait at most.
    const qsizetype piece = batch.size() / 50 + 1;
    qsizetype written = 0;
    qint64 held = 0;
    QDeadlineTimer deadline(120000);
    QElapsedTimer writing;
    writing.start();
    while (written < batch.size() && batcher.served && !deadline.hasExpired()) {
        const qsizetype upTo = std::min<qsizetype>(batch.size(), (writing.elapsed() * 10 / unreadMs + 1) * piece);
        if (written < upTo) {
            const ssize_t sent =
                ::send(batcher.fd, batch.constData() + written, size_t(upTo - written), MSG_NOSIGNAL);
            if (sent > 0)
                written += sent;
        }
        QCoreApplication::processEvents();
        if (batcher.served)
            held = std::max(held, batcher.served->UnsentBytes());
    }
    ASSERT_EQ(written, batch.size()) << "the batch was not taken";
    EXPECT_GT(writing.elapsed(), 3 * unreadMs);
    EXPECT_GT(held, 0) << "its answers never waited in the program";
    EXPECT_TRUE(ReadsAllAnswers(batcher.fd, requests, {}, deadline));
    EXPECT_EQ(warnings.Count("read none of"), 0) << warnings.Kept().join("\n").toStdString();
}

// A command line written in pieces runs once and whole, however its writer
// ends it: an older start closes, an add-on keeps the connection (reading
// the answer or not) and falls silent, this program's start marks the end.
// A pause inside the line longer than the silence that once ended a line
// must not cut it: the first piece here names an existing folder, which
// would be shared on its own. Nor may it cut an add-on's document.
TEST_F(CommandServerTest, ALinePausedInsideRunsOnceAndWhole)
{
    struct Writer {
        const char* name;
        QByteArray end;  // after the line
        bool pauses;
        bool closes;
        bool reads;
        QString file;
        QTcpSocket* socket = nullptr;
        QByteArray reply;
    };
    Writer writers[] = {
        {"an older start, the whole line at once", "", false, true, false},
        {"an older start, paused", "", true, true, false},
        {"an add-on that reads the answer, paused", "", true, false, true},
        {"an add-on that never reads, paused", "", true, false, false},
        {"this program's start, paused", QByteArray(1, '\0'), true, false, true},
    };
    std::vector<std::unique_ptr<QTcpSocket>> sockets;
    QStringList expected;
    for (int i = 0; i < int(std::size(writers)); ++i) {
        Writer& w = writers[i];
        w.file = MakeFile(QString("w%1/report.pdf").arg(i));
        expected << w.file;
        sockets.push_back(std::make_unique<QTcpSocket>());
        w.socket = sockets.back().get();
        w.socket->connectToHost(QHostAddress::LocalHost, server.ServerPort());
        ASSERT_TRUE(w.socket->waitForConnected(5000)) << w.name;
    }
    // An add-on's document, paused at the same time, is not taken for a line.
    const QByteArray document = Request("ReceiveFile", "<PARAMS><LINK>http://h/fl.php?ID=paused</LINK></PARAMS>");
    QTcpSocket addon;
    addon.connectToHost(QHostAddress::LocalHost, server.ServerPort());
    ASSERT_TRUE(addon.waitForConnected(5000));
    addon.write(document.left(30));
    // The folder as the first piece; the rest of the path, and the end, after
    // the pause (one for all writers).
    auto firstPiece = [](const Writer& w) { return ("x\r\n" + QFileInfo(w.file).path()).toUtf8(); };
    auto secondPiece = [](const Writer& w) { return "/" + QFileInfo(w.file).fileName().toUtf8() + w.end; };
    // Closing comes after the pause for every writer: the server takes a
    // connection only while it can see who holds its far end.
    for (Writer& w : writers) {
        w.socket->write(w.pauses ? firstPiece(w) : firstPiece(w) + secondPiece(w));
        w.socket->flush();
    }
    QTest::qWait(1500);
    addon.write(document.mid(30));
    for (Writer& w : writers) {
        if (w.pauses)
            w.socket->write(secondPiece(w));
        w.socket->flush();
        if (w.closes)
            w.socket->disconnectFromHost();
    }
    const QByteArray taken = "<Drovana><Error>-1</Error></Drovana>";
    const QByteArray done0 = "<Drovana><Error>0</Error></Drovana>";
    QByteArray addonReply;
    auto done = [&] {
        WorkOffLinks();
        addonReply += addon.readAll();
        if (addonReply.size() < done0.size())
            return false;
        for (Writer& w : writers)
            if (w.reads && w.socket->state() == QAbstractSocket::ConnectedState)
                w.reply += w.socket->readAll();
        for (const Writer& w : writers)
            if (!SharedSoFar().contains(w.file) || (w.reads && w.reply.size() < taken.size()))
                return false;
        return true;
    };
    QDeadlineTimer deadline(30000);
    while (!done() && !deadline.hasExpired())
        QTest::qWait(20);
    QStringList shared = SharedSoFar();
    shared.sort();
    EXPECT_EQ(shared, expected);
    for (const Writer& w : writers)
        if (w.reads)
            EXPECT_EQ(w.reply, taken) << w.name;
    EXPECT_EQ(addonReply, done0);
    EXPECT_EQ(ReceivedSoFar(), QList<QStringList>{{"http://h/fl.php?ID=paused"}});
}

// The end mark of this program's start is taken at once: the answer comes
// while the sender has not gone silent; what it writes after the mark is the
// next message, run as a line of its own once the sender closes.
TEST_F(CommandServerTest, AMarkedLineIsTakenWhileItsSenderGoesOnWriting)
{
    const QString file = MakeFile("marked.txt");
    const QString other = MakeFile("after.txt");
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, server.ServerPort());
    ASSERT_TRUE(client.waitForConnected(5000));
    client.write("x\r\n" + file.toUtf8() + '\0');
    QByteArray reply;
    QDeadlineTimer deadline(20000);
    while (reply.isEmpty() && !deadline.hasExpired() && client.state() == QAbstractSocket::ConnectedState) {
        client.write("\r\n" + other.toUtf8());
        QTest::qWait(100);
        reply += client.readAll();
    }
    EXPECT_EQ(reply, "<Drovana><Error>-1</Error></Drovana>");
    EXPECT_EQ(intake.SingleFilesToShare(), QStringList{file}) << "the marked line ran before the rest came";
    client.disconnectFromHost();
    deadline = QDeadlineTimer(20000);
    while (intake.SingleFilesToShare().size() < 2 && !deadline.hasExpired())
        QTest::qWait(20);
    const QStringList shared = intake.SingleFilesToShare();
    ASSERT_GE(shared.size(), 2);
    EXPECT_EQ(shared.first(), file);
    EXPECT_EQ(shared.mid(1), QStringList(QList<QString>(shared.size() - 1, other)));
}

// One connection may carry many messages: after a line's end mark the next
// marked line, or an add-on's document, is taken and answered too, in turn,
// however the writes cut them; the connection stays open throughout.
TEST_F(CommandServerTest, MessagesAfterAMarkAreEachAnswered)
{
    const QString a = MakeFile("after-mark/a.txt");
    const QString b = MakeFile("after-mark/b.txt");
    const QByteArray lineA = "x\r\n" + a.toUtf8() + '\0';
    const QByteArray lineB = "x\r\n" + b.toUtf8() + '\0';
    const QByteArray document = Request("ReceiveFile", "<PARAMS><LINK>http://h/fl.php?ID=after</LINK></PARAMS>");
    const QByteArray all = lineA + lineB + document;
    struct Case {
        const char* name;
        QList<QByteArray> pieces;
    };
    const Case cases[] = {
        {"one write", {all}},
        {"a write each", {lineA, lineB, document}},
        {"cut inside the second line and the document", {all.left(lineA.size() + 5), all.mid(lineA.size() + 5, lineB.size() + 3), all.mid(lineA.size() + lineB.size() + 8)}},
    };
    const QByteArray expected = "<Drovana><Error>-1</Error></Drovana><Drovana><Error>-1</Error></Drovana>"
                                "<Drovana><Error>0</Error></Drovana>";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int filesBefore = SharedSoFar().size();
        const int linksBefore = ReceivedSoFar().size();
        QTcpSocket client;
        client.connectToHost(QHostAddress::LocalHost, server.ServerPort());
        ASSERT_TRUE(client.waitForConnected(5000));
        for (const QByteArray& piece : c.pieces) {
            client.write(piece);
            client.flush();
            QTest::qWait(100);
        }
        QByteArray reply;
        QDeadlineTimer deadline(20000);
        while (reply.size() < expected.size() && !deadline.hasExpired()) {
            QTest::qWait(20);
            WorkOffLinks();
            reply += client.readAll();
        }
        EXPECT_EQ(reply, expected);
        EXPECT_EQ(client.state(), QAbstractSocket::ConnectedState);
        EXPECT_EQ(SharedSoFar().mid(filesBefore), (QStringList{a, b}));
        EXPECT_EQ(ReceivedSoFar().mid(linksBefore), QList<QStringList>{{"http://h/fl.php?ID=after"}});
    }
}

// What follows a document's root element in the same write is the next
// message, taken and answered in turn: another document, a marked line, or
// text that becomes a command line.
TEST_F(CommandServerTest, MessagesAfterADocumentAreEachAnswered)
{
    const QString file = MakeFile("after-document/a.txt");
    const QByteArray receive = Request("ReceiveFile", "<PARAMS><LINK>http://h/fl.php?ID=doc</LINK></PARAMS>");
    const QByteArray param = Request("GetParam", "<PARAMS><PARAM><Name>x</Name></PARAM></PARAMS>");
    const QByteArray line = "x\r\n" + file.toUtf8() + '\0';
    const QByteArray ok = "<Drovana><Error>0</Error></Drovana>";
    const QByteArray taken = "<Drovana><Error>-1</Error></Drovana>";
    struct Case {
        const char* name;
        QByteArray write;
        QByteArray expected;
        int links;
        bool shared;
    };
    const Case cases[] = {
        {"two requests", receive + receive, ok + ok, 2, false},
        {"two requests, a line end after each", receive + "\r\n" + param + "\r\n",
         ok + "<Drovana><Error>0</Error><value>-1</value></Drovana>", 1, false},
        {"a request and a marked line", receive + line, ok + taken, 1, true},
        {"a marked line and a request", line + receive, taken + ok, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int linksBefore = ReceivedSoFar().size();
        const int filesBefore = SharedSoFar().size();
        QTcpSocket client;
        client.connectToHost(QHostAddress::LocalHost, server.ServerPort());
        ASSERT_TRUE(client.waitForConnected(5000));
        client.write(c.write);
        client.flush();
        QByteArray reply;
        QDeadlineTimer deadline(20000);
        while (reply.size() < c.expected.size() && !deadline.hasExpired()) {
            QTest::qWait(20);
            WorkOffLinks();
            reply += client.readAll();
        }
        QTest::qWait(100);
        reply += client.readAll();
        EXPECT_EQ(reply, c.expected);
        EXPECT_EQ(ReceivedSoFar().size() - linksBefore, c.links);
        EXPECT_EQ(SharedSoFar().mid(filesBefore), c.shared ? QStringList{file} : QStringList());
    }
}

// CR LF separates a command line's arguments; it does not end the line. A
// line written in pieces that each end so, with pauses between them shorter
// than the silence, is one line: one answer, one share of all its files.
TEST_F(CommandServerTest, ALineInPiecesEachEndingWithCrLfIsOneLine)
{
    const int gapsMs[] = {500, 1600};
    std::vector<std::unique_ptr<QTcpSocket>> clients;
    std::vector<QStringList> files;
    for (const int gap : gapsMs) {
        files.push_back({MakeFile(QString("pieces-%1/a.txt").arg(gap)), MakeFile(QString("pieces-%1/b.txt").arg(gap))});
        clients.push_back(std::make_unique<QTcpSocket>());
        clients.back()->connectToHost(QHostAddress::LocalHost, server.ServerPort());
        ASSERT_TRUE(clients.back()->waitForConnected(5000));
        clients.back()->write("x\r\nsend:" + files.back()[0].toUtf8() + "\r\n");
        clients.back()->flush();
    }
    QElapsedTimer since;
    since.start();
    for (size_t written = 0; written < clients.size();) {
        QTest::qWait(20);
        for (size_t i = 0; i < clients.size(); ++i) {
            if (since.elapsed() >= gapsMs[i] && clients[i]->property("second").isNull()) {
                clients[i]->setProperty("second", true);
                clients[i]->write("send:" + files[i][1].toUtf8() + "\r\n");
                clients[i]->flush();
                ++written;
            }
        }
    }
    const QByteArray taken = "<Drovana><Error>-1</Error></Drovana>";
    std::vector<QByteArray> replies(clients.size());
    QDeadlineTimer deadline(20000);
    auto answered = [&] {
        bool all = true;
        for (size_t i = 0; i < clients.size(); ++i) {
            replies[i] += clients[i]->readAll();
            all = all && !replies[i].isEmpty();
        }
        return all;
    };
    while (!answered() && !deadline.hasExpired())
        QTest::qWait(20);
    QTest::qWait(300);
    answered();
    for (size_t i = 0; i < clients.size(); ++i) {
        SCOPED_TRACE(gapsMs[i]);
        EXPECT_EQ(replies[i], taken);
        EXPECT_EQ(intake.FileListsToShare().count(files[i]), 1);
        for (const QString& file : files[i])
            EXPECT_EQ(intake.FileListsToShare().count(QStringList{file}), 0);
    }
}

// A message that comes while the one before it is still handled (the link
// service answers slowly, and the event loop runs meanwhile) waits for it:
// the answers go out in the order the messages came.
TEST_F(CommandServerTest, AMessageThatComesWhileALinkIsMadeIsAnsweredAfterIt)
{
    WebStandin web;
    ASSERT_TRUE(web.Started());
    web.Reply("/linker.php", 200, "abc", 1500);
    const QString shared = MakeFile("slow/a.txt");
    const QString next = MakeFile("slow/b.txt");
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, server.ServerPort());
    ASSERT_TRUE(client.waitForConnected(5000));
    client.write(Request("GetFileLink", "<PARAMS><FILES><F>" + shared.toUtf8() + "</F></FILES></PARAMS>"));
    client.flush();
    // The link is being asked for: the line comes while it is.
    QDeadlineTimer deadline(20000);
    while (web.Requests().filter("/linker.php?").isEmpty() && !deadline.hasExpired())
        QTest::qWait(20);
    ASSERT_FALSE(web.Requests().filter("/linker.php?").isEmpty());
    client.write("x\r\n" + next.toUtf8() + '\0');
    client.flush();
    const QByteArray expected = "<Drovana><Error>0</Error><FileLink>http://" + web.HostPort().toUtf8() +
                                "/fl.php?ID=abc</FileLink></Drovana><Drovana><Error>-1</Error></Drovana>";
    QByteArray reply;
    deadline = QDeadlineTimer(20000);
    while (reply.size() < expected.size() && !deadline.hasExpired()) {
        QTest::qWait(20);
        reply += client.readAll();
    }
    EXPECT_EQ(reply, expected);
    EXPECT_EQ(intake.SingleFilesToShare(), QStringList{next});
}

// A line that ends with a line end, as `echo` writes one, from a writer that
// keeps the connection and waits for the answer, is answered without waiting
// for a silence (made far longer here than any test runs); a line that ends
// otherwise still waits for it, or for its writer to close.
TEST_F(CommandServerTest, ALineEndedByALineEndIsTakenWithoutASilence)
{
    CommandProcessor::SetSilenceMs(600000);
    const auto restore = qScopeGuard([] { CommandProcessor::SetSilenceMs(5000); });
    struct Case {
        const char* name;
        QByteArray end;
        bool answered;
    };
    const Case cases[] = {
        {"CR LF, which separates arguments", "\r\n", false},
        {"LF", "\n", true},
        {"nothing", "", false},
    };
    std::vector<std::unique_ptr<QTcpSocket>> clients;
    QStringList files;
    for (const Case& c : cases) {
        files << MakeFile(QString("ended/%1.txt").arg(int(clients.size())));
        clients.push_back(std::make_unique<QTcpSocket>());
        clients.back()->connectToHost(QHostAddress::LocalHost, server.ServerPort());
        ASSERT_TRUE(clients.back()->waitForConnected(5000)) << c.name;
        clients.back()->write("x\r\n" + files.back().toUtf8() + c.end);
        clients.back()->flush();
    }
    const QByteArray taken = "<Drovana><Error>-1</Error></Drovana>";
    std::vector<QByteArray> replies(std::size(cases));
    auto answered = [&] {
        bool all = true;
        for (size_t i = 0; i < std::size(cases); ++i) {
            replies[i] += clients[i]->readAll();
            all = all && (!cases[i].answered || replies[i] == taken);
        }
        return all;
    };
    QDeadlineTimer deadline(30000);
    while (!answered() && !deadline.hasExpired())
        QTest::qWait(20);
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(replies[i], cases[i].answered ? taken : QByteArray());
        EXPECT_EQ(intake.SingleFilesToShare().contains(files[i]), cases[i].answered);
    }
    // The line with no end runs once its writer closes.
    clients.back()->disconnectFromHost();
    deadline = QDeadlineTimer(20000);
    while (!intake.SingleFilesToShare().contains(files.back()) && !deadline.hasExpired())
        QTest::qWait(20);
    EXPECT_TRUE(intake.SingleFilesToShare().contains(files.back()));
}

// When the command port is taken, the server listens on a port of the
// system's choice; a second start that finds this user's instance on neither
// sends nothing and says why.
TEST_F(CommandServerTest, TakenPortFallsBackAndHandOverSaysWhenNoneListens)
{
    const quint16 taken = server.ServerPort();
    qputenv("DROVANA_COMMAND_PORT", QByteArray::number(taken));
    CommandServer second;
    second.Start();
    EXPECT_NE(second.ServerPort(), 0);
    EXPECT_NE(second.ServerPort(), taken);
    EXPECT_EQ(CommandServer::ListenerOwner(second.ServerPort()), std::optional<uint>(::geteuid()));

    const quint16 free = second.ServerPort();
    second.Stop();
    EXPECT_EQ(CommandServer::ListenerOwner(free), std::nullopt);
    qputenv("DROVANA_COMMAND_PORT", QByteArray::number(free));
    EXPECT_EQ(CommandServer::SendCommanLineArgs({"x", MakeFile("four.txt")}, [] { return quint16(0); }),
              "your running Drovana does not listen for commands");
    QTest::qWait(200);
    EXPECT_TRUE(intake.SingleFilesToShare().isEmpty());
}

// A second start made while this user's instance is still starting waits
// for it to listen, and then hands its work over.
TEST_F(CommandServerTest, HandOverWaitsForAnInstanceThatIsStillStarting)
{
    const QString five = MakeFile("five.txt");
    const quint16 taken = server.ServerPort();
    qputenv("DROVANA_COMMAND_PORT", QByteArray::number(taken));
    CommandServer starting;
    std::atomic<quint16> published{0};
    std::atomic<bool> sent{false};
    QString problem = "not run";
    // Nothing of this user listens yet: the sender must wait. Stopped before
    // the sender starts, so it never meets the old listener on its way out.
    server.Stop();
    std::thread sender([&] {
        problem = CommandServer::SendCommanLineArgs({"x", five}, [&] { return published.load(); }, 20000);
        sent = true;
    });
    QTest::qWait(400);
    EXPECT_FALSE(sent);
    starting.Start();
    ASSERT_NE(starting.ServerPort(), 0);
    published = starting.ServerPort();
    QDeadlineTimer deadline(20000);
    while (!(sent && !intake.SingleFilesToShare().isEmpty()) && !deadline.hasExpired())
        QTest::qWait(20);
    sender.join();
    EXPECT_EQ(problem, "");
    EXPECT_EQ(intake.SingleFilesToShare(), QStringList{five});
}

// Which port a second start hands its work to, by who listens where.
TEST(CommandServerHandOverTest, ChoosesThisUsersListener)
{
    constexpr uint me = 1000;
    constexpr uint other = 1001;
    struct Case {
        const char* name;
        quint16 published;
        std::map<quint16, uint> listeners;
        quint16 port;
        const char* problem;
    };
    const QString foreign =
        "the command port 11111 is held by another user of this computer, and your running Drovana listens on no "
        "other port";
    const QString none = "your running Drovana does not listen for commands";
    const Case cases[] = {
        {"ours on the command port", 0, {{11111, me}}, 11111, ""},
        {"ours published, another program of ours on the command port", 40000, {{11111, me}, {40000, me}}, 40000,
         ""},
        {"published port another user's, ours on the command port", 40000, {{11111, me}, {40000, other}}, 11111, ""},
        {"another user's on the command port, ours published", 40000, {{11111, other}, {40000, me}}, 40000, ""},
        {"another user's on the command port, none published", 0, {{11111, other}}, 0, "foreign"},
        {"published port taken by another user", 40000, {{11111, other}, {40000, other}}, 0, "foreign"},
        {"published port no longer listened on", 40000, {{11111, other}}, 0, "foreign"},
        {"nobody listens", 0, {}, 0, "none"},
        {"ours published, command port free", 40000, {{40000, me}}, 40000, ""},
    };
    for (const Case& c : cases) {
        const auto owner = [&](quint16 port) -> std::optional<uint> {
            const auto found = c.listeners.find(port);
            return found == c.listeners.end() ? std::nullopt : std::optional<uint>(found->second);
        };
        const CommandServer::HandOverTarget target = CommandServer::ChooseHandOverPort(11111, c.published, me, owner);
        EXPECT_EQ(target.port, c.port) << c.name;
        const QString problem = QString(c.problem) == "foreign" ? foreign : QString(c.problem) == "none" ? none : "";
        EXPECT_EQ(target.problem, problem) << c.name;
    }
}

// A second start is done only when the listener answers its command line
// as a running instance does; any other answer, or a hang-up, is told.
TEST(CommandServerHandOverTest, DoneOnlyWhenTheListenerAnswersAsTheInstance)
{
    struct Case {
        const char* name;
        QByteArray answer;  // after the whole line has arrived; empty: hang up at once
        const char* problem;
    };
    const QByteArray taken = "<Drovana><Error>-1</Error></Drovana>";
    const Case cases[] = {
        {"the instance's answer", taken, ""},
        {"answered for each of two pieces, as older instances do", taken + taken, ""},
        {"another program's answer", "HTTP/1.0 400 Bad Request\r\n\r\n",
         "did not answer as Drovana does"},
        {"another reply of the command port", "<Drovana><Error>-10</Error></Drovana>",
         "did not answer as Drovana does"},
        {"the instance could not keep it", "<Drovana><Error>-6</Error></Drovana>",
         "could not keep it on its disk"},
        {"a hang-up", "", "closed the connection without taking the request"},
    };
    const QByteArray line = "drovana\r\n/tmp/a file.txt";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::listen(listener, 4), 0);
        ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
        qputenv("DROVANA_COMMAND_PORT", QByteArray::number(ntohs(address.sin_port)));
        QByteArray received;
        std::thread peer([&] {
            const int connection = ::accept(listener, nullptr, nullptr);
            if (connection < 0)
                return;
            char bytes[4096];
            while (!c.answer.isEmpty() && !received.contains('\0')) {
                const ssize_t got = ::read(connection, bytes, sizeof bytes);
                if (got <= 0)
                    break;
                received.append(bytes, int(got));
            }
            if (!c.answer.isEmpty())
                (void)!::write(connection, c.answer.constData(), size_t(c.answer.size()));
            // Until the sender has gone.
            while (!c.answer.isEmpty() && ::read(connection, bytes, sizeof bytes) > 0) {
            }
            ::close(connection);
        });
        const QString problem = CommandServer::SendCommanLineArgs(QString::fromUtf8(line).split("\r\n"),
                                                                  [] { return quint16(0); });
        peer.join();
        ::close(listener);
        if (QByteArray(c.problem).isEmpty())
            EXPECT_EQ(problem, "");
        else
            EXPECT_TRUE(problem.contains(c.problem)) << problem.toStdString();
        // The line's end is marked by a zero byte, where every instance
        // stops reading a command line.
        if (!c.answer.isEmpty())
            EXPECT_EQ(received, line + '\0');
    }
}

TEST_F(CommandServerTest, ListensOnLoopbackOnly)
{
    EXPECT_TRUE(CommandServer::Instance() != &server);
    QTcpSocket outside;
    const auto addresses = QNetworkInterface::allAddresses();
    for (const QHostAddress& address : addresses) {
        if (address.isLoopback() || address.protocol() != QAbstractSocket::IPv4Protocol)
            continue;
        outside.connectToHost(address, server.ServerPort());
        EXPECT_FALSE(outside.waitForConnected(2000)) << address.toString().toStdString();
        outside.abort();
    }
    QTcpSocket v6;
    v6.connectToHost(QHostAddress::LocalHostIPv6, server.ServerPort());
    if (v6.waitForConnected(2000)) {
        v6.write(Request("Dance"));
        QDeadlineTimer deadline(5000);
        QByteArray reply;
        while (reply.isEmpty() && !deadline.hasExpired()) {
            QTest::qWait(20);
            reply += v6.readAll();
        }
        EXPECT_EQ(reply, "<Drovana><Error>-10</Error></Drovana>");
    }
}

namespace {

// Nested elements around a GetParam request, the root counted.
QByteArray Nested(int depth)
{
    return "<Drovana>" + QByteArray("<a>").repeated(depth - 2) + "<ACTION>GetParam</ACTION>" +
           QByteArray("</a>").repeated(depth - 2) + "</Drovana>";
}

QByteArray LongRequest(int bytes)
{
    QByteArray body;
    while (body.size() < bytes)
        body += "<PARAM><Name>OUTLOOK_THRESHOLD</Name></PARAM>";
    return Request("GetParam", "<PARAMS>" + body + "</PARAMS>");
}

// One connection: the request written whole, then what comes back until the
// server hangs up or a reply has settled.
struct Outcome {
    QByteArray Reply;
    bool Closed = false;
};

Outcome Send(quint16 port, const QByteArray& request)
{
    Outcome outcome;
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, port);
    if (!client.waitForConnected(5000))
        return outcome;
    client.write(request);
    QDeadlineTimer deadline(60000);
    while (!deadline.hasExpired() && client.state() == QAbstractSocket::ConnectedState &&
           !outcome.Reply.endsWith("</Drovana>")) {
        QTest::qWait(20);
        outcome.Reply += client.readAll();
    }
    outcome.Reply += client.readAll();
    outcome.Closed = client.state() != QAbstractSocket::ConnectedState;
    return outcome;
}

}  // namespace

// A request deeper or longer than any command needs, or with a DTD, is
// refused before a DOM is built: the connection ends without a reply. Its
// neighbours within the bounds are answered, and a long command line, which
// is no XML, still reaches the intake.
TEST_F(CommandServerTest, RequestsBeyondTheBoundsAreRefused)
{
    const QByteArray answer = "<Drovana><Error>0</Error><value>-1</value></Drovana>";
    const QByteArray lastName = "<Drovana><Error>0</Error><value>7</value></Drovana>";
    SettingsManager::PropBag()->OutlookEnabled = true;
    SettingsManager::PropBag()->OutlookThresholdFileSize = 7;
    struct Case {
        const char* name;
        QByteArray request;
        QByteArray reply;  // empty: refused
    };
    const Case cases[] = {
        {"as deep as allowed", Nested(CommandRequestReader::kMaxDepth), answer},
        {"one level deeper", Nested(CommandRequestReader::kMaxDepth + 1), ""},
        {"100000 levels", Nested(100000), ""},
        {"as long as allowed", LongRequest(CommandRequestReader::kMaxDocumentBytes - 200), lastName},
        {"longer", LongRequest(CommandRequestReader::kMaxDocumentBytes + 1), ""},
        {"a DTD", "<!DOCTYPE R [<!ENTITY e \"GetParam\">]><R><ACTION>&e;</ACTION></R>", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome outcome = Send(server.ServerPort(), c.request);
        if (c.reply.isEmpty()) {
            EXPECT_TRUE(outcome.Closed);
            EXPECT_TRUE(outcome.Reply.isEmpty()) << outcome.Reply.left(200).toStdString();
        } else {
            EXPECT_EQ(outcome.Reply, c.reply);
        }
    }

    QByteArray commandLine = "drovana";
    while (commandLine.size() < 3 * CommandRequestReader::kMaxDocumentBytes)
        commandLine += "\r\n/no/such/file";
    commandLine += "\r\n" + MakeFile("named.txt").toUtf8();
    EXPECT_EQ(Exchange({commandLine}, 200), "<Drovana><Error>-1</Error></Drovana>");
    // Every argument reaches it (those that name no file, to be named to
    // the user as left out of the share).
    const QStringList queued = intake.SingleFilesToShare();
    EXPECT_EQ(queued.size(), commandLine.count("\r\n"));
    EXPECT_EQ(queued.value(queued.size() - 1), folder.filePath("named.txt"));
    EXPECT_EQ(queued.count("/no/such/file"), queued.size() - 1);
}

// The reader goes over each piece once: a document fed a byte at a time is
// whole only with its last byte; text that is no XML stays text.
// In debug mode the notices name what an add-on sent: its data, its action,
// its link and a command line, each shown as it is, whatever markup it holds.
TEST_F(CommandServerTest, DebugNoticesShowTheAddonsTextsAsTheyAre)
{
    SettingsManager::PropBag()->DebugMode = true;
    auto notices = [] {
        QStringList shown;
        if (NotificationManager::_PropBag)
            for (const Notification* notice : NotificationManager::_PropBag->Notifications)
                shown << ShownRichText(notice->Text);
        return shown.join("\n");
    };
    auto element = [](QString text) { return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;"); };
    for (const QString& name : HostileNames()) {
        SCOPED_TRACE(name.toStdString());
        if (NotificationManager::_PropBag) {
            qDeleteAll(NotificationManager::_PropBag->Notifications);
            NotificationManager::_PropBag->Notifications.clear();
        }
        const QString link = "http://h/fl.php?ID=" + name;
        Exchange({Request(element(name).toUtf8())});
        Exchange({Request("ReceiveFile", "<PARAMS><LINK>" + element(link).toUtf8() + "</LINK></PARAMS>")});
        const QString shown = notices();
        EXPECT_TRUE(shown.contains("aAction: " + name)) << shown.toStdString();
        EXPECT_TRUE(shown.contains("ProcessReceiveFileCommand):\n" + link)) << shown.toStdString();
    }
    SettingsManager::PropBag()->DebugMode = false;
}

TEST(CommandRequestReaderTest, PiecesMakeOneMessage)
{
    using State = CommandRequestReader::State;
    CommandRequestReader reader;
    const QByteArray document = "<?xml version=\"1.0\"?>\n<R><ACTION>GetParam</ACTION><!-- c --><X a=\"1\"/></R>";
    for (int i = 0; i + 1 < document.size(); ++i)
        ASSERT_EQ(reader.Add(document.mid(i, 1)), State::Incomplete) << i;
    ASSERT_EQ(reader.Add(document.right(1)), State::Document);
    const QDomDocument dom = reader.TakeDocument();
    EXPECT_EQ(dom.elementsByTagName("ACTION").item(0).firstChild().nodeValue(), "GetParam");
    EXPECT_TRUE(reader.IsEmpty());

    // The message taken first, and what the reader holds after it (the next
    // message, in the state it is in).
    struct Case {
        QByteArray input;
        State state;
        QByteArray taken;
        State next = State::Incomplete;
        QByteArray left = {};
    };
    const QByteArray small = "<R><ACTION>GetParam</ACTION></R>";
    const Case cases[] = {
        {"<R/>", State::Document, "<R/>"},
        {"  <R/>\r\n", State::Document, "<R/>"},
        {"<R><A>", State::Incomplete, "<R><A>"},
        {"/usr/bin/drovana\r\n/home/a b.txt", State::NotXml, "/usr/bin/drovana\r\n/home/a b.txt"},
        {"<R/><S/>", State::Document, "<R/>", State::Document, "<S/>"},
        {"<R/>\r\n<S>", State::Document, "<R/>", State::Incomplete, "<S>"},
        {"<R/>x\r\ny", State::Document, "<R/>", State::NotXml, "x\r\ny"},
        {QByteArray("<R/>/q") + '\0', State::Document, "<R/>", State::Line, QByteArray("/q") + '\0'},
        // The end is found in bytes, whatever the characters before it.
        {"<R a=\"\xc3\xa4\xf0\x9f\x98\x80\"/><S/>", State::Document, "<R a=\"\xc3\xa4\xf0\x9f\x98\x80\"/>",
         State::Document, "<S/>"},
        {QByteArray("\xff\xfe<\0R\0/\0>\0", 10) + "x\r\ny", State::Document,
         QByteArray("\xff\xfe<\0R\0/\0>\0", 10), State::NotXml, "x\r\ny"},
        {"<R></S>", State::NotXml, "<R></S>"},
        {"<!DOCTYPE R><R/>", State::Refused, "<!DOCTYPE R><R/>"},
        {QByteArray("/usr/bin/drovana\r\n/home/a b.txt") + '\0', State::Line,
         QByteArray("/usr/bin/drovana\r\n/home/a b.txt") + '\0'},
        {QByteArray("/usr/bin/drovana") + '\0' + "rest", State::Line, QByteArray("/usr/bin/drovana") + '\0',
         State::NotXml, "rest"},
        {QByteArray("<R><A>") + '\0', State::Line, QByteArray("<R><A>") + '\0'},
        {QByteArray("a") + '\0' + "b" + '\0', State::Line, QByteArray("a") + '\0', State::Line,
         QByteArray("b") + '\0'},
        {QByteArray("a") + '\0' + small, State::Line, QByteArray("a") + '\0', State::Document, small},
        {QByteArray("a") + '\0' + "<R><A", State::Line, QByteArray("a") + '\0', State::Incomplete, "<R><A"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(reader.Add(c.input), c.state) << c.input.toStdString();
        EXPECT_EQ(reader.TakeBytes(), c.taken) << c.input.toStdString();
        EXPECT_EQ(reader.Current(), c.next) << c.input.toStdString();
        EXPECT_EQ(reader.TakeBytes(), c.left) << c.input.toStdString();
        EXPECT_TRUE(reader.IsEmpty());
    }

    // Text gathered in pieces is a line once its end mark comes, wherever it
    // falls; what comes after the mark, in the same piece or later, waits
    // behind it as the next message.
    EXPECT_EQ(reader.Add("drovana\r\n/home/a"), State::NotXml);
    EXPECT_EQ(reader.Add(" b.txt"), State::NotXml);
    EXPECT_EQ(reader.Add(QByteArray(1, '\0') + "rest"), State::Line);
    EXPECT_EQ(reader.Add("more"), State::Line);
    EXPECT_EQ(reader.TakeBytes(), QByteArray("drovana\r\n/home/a b.txt") + '\0');
    EXPECT_EQ(reader.Current(), State::NotXml);
    EXPECT_EQ(reader.TakeBytes(), "restmore");
    // A document taken leaves what came behind it.
    EXPECT_EQ(reader.Add(small), State::Document);
    EXPECT_EQ(reader.Add(QByteArray("x") + '\0'), State::Document);
    EXPECT_EQ(reader.TakeDocument().elementsByTagName("ACTION").size(), 1);
    EXPECT_EQ(reader.Current(), State::Line);
    EXPECT_EQ(reader.TakeBytes(), QByteArray("x") + '\0');
    // Text that ends with a line end says so, and so does a zero byte alone
    // (an empty line); a document or a marked line does not.
    for (const QByteArray& text : {QByteArray("/quit\n"), QByteArray("x\r\n/home/a b.txt\n"), QByteArray(1, '\0')}) {
        reader.Add(text);
        EXPECT_TRUE(reader.EndsAtLineEnd()) << text.toStdString();
        reader.TakeBytes();
    }
    // CR LF separates a command line's arguments: more may follow it.
    for (const QByteArray& text : {QByteArray("/quit"), QByteArray("x\r\n/home/a b.txt\r\n"), QByteArray("<R/>\n"), QByteArray("<R>\n"),
                                   QByteArray("a\n") + '\0', QByteArray("\0<", 2)}) {
        reader.Add(text);
        EXPECT_FALSE(reader.EndsAtLineEnd()) << text.toStdString();
        reader.TakeBytes();
        reader.TakeBytes();
    }
    EXPECT_TRUE(reader.IsEmpty());
    // A mark beyond the bound of a command line comes too late.
    EXPECT_EQ(reader.Add("/usr/bin/drovana"), State::NotXml);
    EXPECT_EQ(reader.Add(QByteArray(CommandRequestReader::kMaxTextBytes, 'a') + '\0'), State::Refused);
}

// Lines as the kernel writes them (little-endian words); the connection
// 127.0.0.1:40000 -> 127.0.0.1:11111, whose far end is the first address.
TEST(SocketOwnerTest, FindsTheHolderOfTheFarEnd)
{
    const QByteArray header =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
    const QByteArray client = "   3: 0100007F:9C40 0100007F:2B67 01 00000000:00000000 00:00000000 00000000  1000        0 "
                              "41234 1 0000000000000000 20 4 30 10 -1\n";
    const QByteArray server = "   4: 0100007F:2B67 0100007F:9C40 01 00000000:00000000 00:00000000 00000000     0        0 "
                              "41235 1 0000000000000000 20 4 30 10 -1\n";
    const QByteArray timeWait = "   5: 0100007F:9C40 0100007F:2B67 06 00000000:00000000 03:00000860 00000000     0        "
                                "0 0 3 00000000e220d0de\n";
    const QByteArray mapped = "   1: 0000000000000000FFFF00000100007F:9C40 0000000000000000FFFF00000100007F:2B67 01 "
                              "00000000:00000000 00:00000000 00000000  1001        0 319927 1 0000000031b07e49 21 0 0 10 -1\n";
    const QByteArray loopback6 = "   2: 00000000000000000000000001000000:9C40 00000000000000000000000001000000:2B67 01 "
                                 "00000000:00000000 00:00000000 00000000  1002        0 319928 1 0000000031b07e49 21 0 0 10 -1\n";
    const QHostAddress v4 = QHostAddress::LocalHost;
    const QHostAddress v6 = QHostAddress::LocalHostIPv6;
    struct Case {
        const char* name;
        QByteArray table;
        QHostAddress address;
        std::optional<uint> owner;
    };
    const Case cases[] = {
        {"held", header + server + client, v4, 1000u},
        {"only this end listed", header + server, v4, std::nullopt},
        {"closed, in time-wait", header + server + timeWait, v4, std::nullopt},
        {"a new socket after a closed one", header + timeWait + client, v4, 1000u},
        {"IPv4 end of an IPv6 socket", header + mapped, v4, 1001u},
        {"IPv6 loopback", header + loopback6, v6, 1002u},
        {"IPv6 loopback is not the IPv4 one", header + loopback6, v4, std::nullopt},
        {"damaged lines", header + "   3: 0100007F:9C40\n   3: 0100007G:9C40 0100007F:2B67 01 x x x 1000 0 1\n",
         v4, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SocketOwner::FindInTable(c.table, c.address, 40000, c.address, 11111), c.owner) << c.name;
}

// Real sockets: the kernel's lookup of one socket and the tables read whole
// give the same owner for each kind of end the command server asks about.
TEST(SocketOwnerTest, TheKernelsLookupAgreesWithItsTables)
{
    const int diagnostics = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (diagnostics < 0)
        GTEST_SKIP() << "this machine: no socket diagnostics in its kernel";
    ::close(diagnostics);
    struct Ends {
        const char* name;
        QHostAddress address;
        quint16 port;
        QHostAddress peer;
        quint16 peerPort;
        std::optional<uint> owner;
    };
    std::vector<Ends> cases;
    std::vector<std::unique_ptr<QTcpServer>> servers;
    std::vector<std::unique_ptr<QTcpSocket>> clients;
    const uint me = ::geteuid();
    const QHostAddress loopbacks[] = {QHostAddress(QHostAddress::LocalHost), QHostAddress(QHostAddress::LocalHostIPv6)};
    for (const QHostAddress& loopback : loopbacks) {
        auto server = std::make_unique<QTcpServer>();
        if (!server->listen(loopback, 0)) {
            ASSERT_EQ(loopback, QHostAddress(QHostAddress::LocalHostIPv6)) << "no IPv4 loopback";
            continue;  // no IPv6 here
        }
        const quint16 port = server->serverPort();
        auto held = std::make_unique<QTcpSocket>();
        held->connectToHost(loopback, port);
        ASSERT_TRUE(held->waitForConnected(10000));
        ASSERT_TRUE(server->waitForNewConnection(10000));
        auto closed = std::make_unique<QTcpSocket>();
        closed->connectToHost(loopback, port);
        ASSERT_TRUE(closed->waitForConnected(10000));
        ASSERT_TRUE(server->waitForNewConnection(10000));
        const quint16 closedPort = closed->localPort();
        closed->abort();
        const bool v4 = loopback.protocol() == QAbstractSocket::IPv4Protocol;
        const QHostAddress any(v4 ? QHostAddress::AnyIPv4 : QHostAddress::AnyIPv6);
        cases.push_back({v4 ? "connected, IPv4" : "connected, IPv6", loopback, held->localPort(), loopback, port, me});
        cases.push_back({v4 ? "listening, IPv4" : "listening, IPv6", loopback, port, any, 0, me});
        cases.push_back({v4 ? "closed, IPv4" : "closed, IPv6", loopback, closedPort, loopback, port, std::nullopt});
        cases.push_back({v4 ? "no such socket, IPv4" : "no such socket, IPv6", loopback, held->localPort(), loopback,
                         quint16(port ^ 1), std::nullopt});
        if (v4) {
            // An IPv6 socket on IPv4 ends: the address the server sees is IPv4.
            const int dual = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
            ASSERT_GE(dual, 0);
            sockaddr_in6 to{};
            to.sin6_family = AF_INET6;
            to.sin6_port = htons(port);
            ASSERT_EQ(inet_pton(AF_INET6, "::ffff:127.0.0.1", &to.sin6_addr), 1);
            ASSERT_EQ(::connect(dual, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
            sockaddr_in6 own{};
            socklen_t size = sizeof own;
            ASSERT_EQ(::getsockname(dual, reinterpret_cast<sockaddr*>(&own), &size), 0);
            ASSERT_TRUE(server->waitForNewConnection(10000));
            auto adopted = std::make_unique<QTcpSocket>();
            ASSERT_TRUE(adopted->setSocketDescriptor(dual));
            cases.push_back({"IPv6 socket on IPv4 ends", loopback, ntohs(own.sin6_port), loopback, port, me});
            clients.push_back(std::move(adopted));
        }
        servers.push_back(std::move(server));
        clients.push_back(std::move(held));
        clients.push_back(std::move(closed));
    }
    for (const Ends& c : cases) {
        uint owner = 0;
        const SocketOwner::Answer answer = SocketOwner::AskKernel(c.address, c.port, c.peer, c.peerPort, &owner);
        EXPECT_EQ(answer, c.owner ? SocketOwner::Answer::Held : SocketOwner::Answer::None) << c.name;
        if (c.owner && answer == SocketOwner::Answer::Held)
            EXPECT_EQ(owner, *c.owner) << c.name;
        EXPECT_EQ(SocketOwner::FindInTables(c.address, c.port, c.peer, c.peerPort), c.owner) << c.name;
        EXPECT_EQ(SocketOwner::Find(c.address, c.port, c.peer, c.peerPort), c.owner) << c.name;
    }
}

// Links held one after another within one millisecond are left for the
// next start in the order they came (their files' names are random). The
// clock stands still, so that every one of them shares its millisecond.
TEST(HeldLinksTest, LinksHeldInOneMillisecondAreLeftInTheOrderTheyCame)
{
    QDir(HeldLinks::Folder()).removeRecursively();
    TestClock::Install(1700000000000);
    const auto clean = qScopeGuard([] {
        TestClock::Uninstall();
        QDir(HeldLinks::Folder()).removeRecursively();
    });
    QStringList links;
    for (int i = 0; i < 50; ++i) {
        links << "http://h/fl.php?ID=" + QString::number(i);
        ASSERT_FALSE(HeldLinks::Hold(links.last()).isEmpty());
    }
    QStringList left;
    for (const HeldLinks::Held& link : HeldLinks::Left())
        left << link.Link;
    EXPECT_EQ(left, links);
}

// A client that writes its command line and closes at once has closed its
// end before the program asks whose it is. While the kernel still has that
// end (its last bytes not yet taken), it still gives its owner (newer
// kernels), and that counts when closed ends are asked for; a kernel that
// gives 0 there gives no owner. Here the end is kept so by a far end that
// reads nothing; its owner is another user when this runs as root.
TEST(SocketOwnerTest, AnEndClosedJustNowIsGivenWithItsOwner)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    const auto closeListener = qScopeGuard([listener] { ::close(listener); });
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &size), 0);
    const uid_t owner = ::geteuid() == 0 ? TestEnvironment::OtherUserId() : ::geteuid();
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only calls that are safe after a fork.
        quint16 port = 0;
        if (::geteuid() != owner && ::setresuid(owner, owner, owner) != 0)
            ::_exit(1);
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in own{};
        socklen_t ownSize = sizeof own;
        if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 ||
            ::fcntl(fd, F_SETFL, O_NONBLOCK) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &ownSize) != 0)
            ::_exit(2);
        static char block[65536];
        while (::send(fd, block, sizeof block, MSG_NOSIGNAL) > 0) {
        }
        port = ntohs(own.sin_port);
        ::close(fd);
        (void)!::write(report[1], &port, sizeof port);
        ::_exit(0);
    }
    ::close(report[1]);
    quint16 port = 0;
    const ssize_t got = ::read(report[0], &port, sizeof port);
    ::close(report[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_EQ(got, ssize_t(sizeof port));
    const QHostAddress loopback(QHostAddress::LocalHost);
    const quint16 listening = ntohs(at.sin_port);

    // What the kernel says of that end, asked directly.
    inet_diag_req_v2 request{};
    request.sdiag_family = AF_INET;
    request.sdiag_protocol = IPPROTO_TCP;
    request.idiag_states = ~0u;
    request.id.idiag_sport = htons(port);
    request.id.idiag_dport = htons(listening);
    request.id.idiag_src[0] = htonl(INADDR_LOOPBACK);
    request.id.idiag_dst[0] = htonl(INADDR_LOOPBACK);
    request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    std::optional<inet_diag_msg> found;
    SocketOwner::AskDiagnostics(&request, sizeof request, false, 1000, [&](const nlmsghdr& part) {
        if (part.nlmsg_type == SOCK_DIAG_BY_FAMILY && part.nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg)))
            found = *static_cast<const inet_diag_msg*>(NLMSG_DATA(&part));
        return false;
    });
    if (!found)
        GTEST_SKIP() << "this machine: no socket diagnostics in its kernel";
    ASSERT_EQ(found->idiag_inode, 0u) << "the end is still held";
    EXPECT_EQ(SocketOwner::Find(loopback, port, loopback, listening), std::nullopt) << "no process holds it";
    if (found->idiag_uid == 0)
        GTEST_SKIP() << "this machine: its kernel gives no owner of a closed end";
    EXPECT_EQ(found->idiag_uid, owner);
    EXPECT_EQ(SocketOwner::Find(loopback, port, loopback, listening, SocketOwner::Closed::Counted), owner);
}
