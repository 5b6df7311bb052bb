// The real application with the real library, end to end over 127.0.0.1:
// the message service, handshake server and web services are the Python
// stand-ins. Two users, each with a HOME of preset settings, move a file by
// link through the add-on commands; a file dropped on a contact's row of a
// window this process holds reaches the library's peer driver; a second
// start hands its file (a path or a file URL) over to the running one;
// another user's request to the command port is refused; a link dropped on
// a contact is received; a share stopped on one side ends the other's
// download as removed.
#include <QApplication>
#include <QDate>
#include <QDir>
#include <QDirIterator>
#include <QDragEnterEvent>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QMimeData>
#include <QProcess>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTest>
#include <QTreeWidget>
#include <QSet>
#include <QUrl>
#include <QUrlQuery>
#include <cryptopp/sha.h>
#include <gtest/gtest.h>
#include <memory>
#include <sys/stat.h>

#include "SVService.h"
#include "historyentry.h"
#include "historyentrymanager.h"
#include "inboxentry.h"
#include "mainwindow.h"
#include "modalanswerer.h"
#include "notificationmanager.h"
#include "qtprinters.h"
#include "settingsmanager.h"
#include "sharelink.h"
#include "sharelinkmanager.h"
#include "testenvironment.h"
#include "transferslot.h"
#include "transferslotmanager.h"
#include "usercontact.h"
#include "usercontactmanager.h"
#include "usersform.h"
#include "userhome.h"
#include "waituntil.h"
#include "webstandin.h"

namespace {

const char* const kKeyMix = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff0011223344556677";
constexpr qint64 kFileSize = 20 * 1024 * 1024;
// The longest wait for one transfer to end; generous for a loaded machine.
constexpr int kTransferMs = 180000;

QByteArray ReadFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Crypto++'s, on the processor's SHA instructions: a case hashes some
// hundreds of megabytes, and Qt's own took a fifth of a case's time.
QByteArray Sha256(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    CryptoPP::SHA256 hash;
    QByteArray block(1 << 20, Qt::Uninitialized);
    qint64 got;
    while ((got = file.read(block.data(), block.size())) > 0)
        hash.Update(reinterpret_cast<const CryptoPP::byte*>(block.constData()), size_t(got));
    if (got < 0)
        return {};
    QByteArray digest(CryptoPP::SHA256::DIGESTSIZE, Qt::Uninitialized);
    hash.Final(reinterpret_cast<CryptoPP::byte*>(digest.data()));
    return digest.toHex();
}

QString WriteRandomFile(const QString& path, qint64 size)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return {};
    // A generator of its own, seeded from the system's: the system's source
    // made a system call of each block.
    QRandomGenerator generator(QRandomGenerator::global()->generate());
    QByteArray block(1 << 20, Qt::Uninitialized);
    for (qint64 left = size; left > 0; left -= block.size()) {
        generator.fillRange(reinterpret_cast<quint32*>(block.data()), block.size() / 4);
        file.write(block.constData(), std::min<qint64>(left, block.size()));
    }
    return path;
}

// Every file below the folder, recursively.
QStringList FilesBelow(const QString& folder)
{
    QStringList files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << it.next();
    return files;
}

// An id as the library's C interface holds it (the memory of a QUuid), in
// the peer driver's hexadecimal.
QString DriverHex(const QUuid& id)
{
    return QByteArray(reinterpret_cast<const char*>(&id), sizeof id).toHex();
}

// One Python stand-in; its output goes to a file, whose "PORT <n>" line
// gives the port it listens on.
class Standin
{
public:
    Standin(const QString& log, const QStringList& arguments) : m_Log(log)
    {
        m_Process.setStandardOutputFile(log);
        m_Process.setStandardErrorFile(log + ".err");
        m_Process.start(DROVANA_PYTHON, arguments);
        WaitUntil(
            [this] {
                for (const QByteArray& line : Output().split('\n'))
                    if (line.startsWith("PORT "))
                        m_Port = line.mid(5).trimmed().toUShort();
                return m_Port != 0 || m_Process.state() == QProcess::NotRunning;
            },
            // Generous: beside a full test run the interpreter alone can
            // take more than ten seconds to start.
            60000);
    }
    ~Standin()
    {
        m_Process.terminate();
        if (!m_Process.waitForFinished(3000)) {
            m_Process.kill();
            m_Process.waitForFinished(3000);
        }
    }
    quint16 Port() const { return m_Port; }
    QByteArray Output() const { return ReadFile(m_Log); }
    int Count(const QByteArray& text) const { return Output().count(text); }

private:
    QString m_Log;
    QProcess m_Process;
    quint16 m_Port = 0;
};

// A running application or driver with the output read so far.
struct Running {
    std::unique_ptr<QProcess> process;
    QByteArray out;

    bool Wait(const QByteArray& text, int timeoutMs = 30000) { return WaitForOutput(*process, out, text, timeoutMs); }
    std::string Tail()
    {
        if (process)
            out += process->readAll();
        return out.right(6000).toStdString();
    }
    ~Running()
    {
        if (process && process->state() != QProcess::NotRunning) {
            process->kill();
            process->waitForFinished(5000);
        }
    }
};

// Whether a case of this process has held the main window.
bool windowHeldBefore = false;

// The main window this process holds, shut down as the application's end
// does it, also when a check fails half-way.
struct HeldWindow {
    std::unique_ptr<MainWindow> window = std::make_unique<MainWindow>();

    HeldWindow()
    {
        SettingsManager::PropBag()->MainWnd = window.get();
        windowHeldBefore = true;
    }
    // Up and running as the program's start leaves it.
    void Start()
    {
        QApplication::setQuitOnLastWindowClosed(false);
        window->PreInit();
        window->show();
        window->Init();
    }
    ~HeldWindow()
    {
        window->DeInit();
        SettingsManager::Save();
        Finalize();
        SettingsManager::PropBag()->MainWnd = nullptr;
        window.reset();
    }
};

// The application keeps its stores (contacts, shares, slots, inbox, history)
// open on the first user's data folder for the life of its process. A case
// that holds the window for a user of its own, after an earlier case of this
// process held one, runs again alone in a process of its own (as ctest runs
// every case); that run's result is the case's.
void RunThisCaseAlone()
{
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const QString name = QString("%1.%2").arg(info->test_suite_name(), info->name());
    QProcess alone;
    alone.setProcessChannelMode(QProcess::MergedChannels);
    alone.start(QCoreApplication::applicationFilePath(), {"--gtest_filter=" + name});
    QByteArray out;
    EXPECT_EQ(Finish(alone, out, 600000), 0) << out.right(20000).toStdString();
    EXPECT_TRUE(out.contains("[  PASSED  ] 1 test.")) << out.right(20000).toStdString();
}

// The stand-ins of the outside services, with the library's and the
// application's hosts pointed at them through this process's environment
// (inherited by every program the test starts).
class AppEndToEnd : public ::testing::Test
{
protected:
    void SetUp() override
    {
        qputenv("DROVANA_SERVICE_KEY_MIX", kKeyMix);
        const QString root = TestEnvironment::Root();
        const QString standins = QString(DROVANA_SOURCE_DIR) + "/tests/standins/";
        hs = std::make_unique<Standin>(root + "/hs.out",
                                       QStringList{standins + "ant_handshake_server.py", "--lifetime", "900"});
        ASSERT_NE(hs->Port(), 0) << hs->Output().toStdString();
        const QString hsHost = QString("127.0.0.1:%1").arg(hs->Port());
        service = std::make_unique<Standin>(root + "/service.out",
                                            QStringList{standins + "service_node.py", "--role", "service",
                                                        "--lifetime", "900", "--hs", hsHost});
        ASSERT_NE(service->Port(), 0) << service->Output().toStdString();
        lbHost = QString("127.0.0.1:%1").arg(service->Port());
        qputenv("DROVANA_LB_HOST", lbHost.toLatin1());
        qputenv("DROVANA_HS_HOST", hsHost.toLatin1());
        // No tunnel in these tests: a port nobody listens on.
        qputenv("DROVANA_HTS_HOST", QString("127.0.0.1:%1").arg(FreeTcpPort()).toLatin1());
        qputenv("DROVANA_WEB_SCHEME", "http");
        ASSERT_TRUE(web.Started());
        web.Reply("/linker.php", 200, "abc");
    }

    std::unique_ptr<UserHome> MakeHome(const QString& name, const QString& user)
    {
        // A folder of the case's own: cases run one after another in one
        // process must not find what an earlier case left in its home.
        static int homes = 0;
        const QString root = TestEnvironment::Root() + "/" + name + "-" + QString::number(++homes);
        auto home = std::make_unique<UserHome>(root, DROVANA_APP_PATH, FreeTcpPort(),
                                               "DrovanaE2E-" + QUuid::createUuid().toString(QUuid::WithoutBraces));
        home->Preset(user, 100 + name.size());
        return home;
    }

    // An application run that is up and signed in to the message service.
    void StartSignedIn(Running& run, const UserHome& home, int alreadySignedIn)
    {
        run.process = home.Start({});
        ASSERT_TRUE(run.Wait("Command Server started")) << run.Tail();
        ASSERT_TRUE(WaitUntil([&] { return service->Count("LOGIN ") > alreadySignedIn; }, 30000))
            << run.Tail() << service->Output().toStdString();
    }

    // "/quit" handed over by a second start; the running one ends with 0.
    void Quit(Running& run, const UserHome& home)
    {
        Running quit;
        quit.process = home.Start({"/quit"});
        QByteArray out;
        EXPECT_EQ(Finish(*quit.process, out, 20000), 0) << out.toStdString();
        EXPECT_EQ(Finish(*run.process, run.out, 60000), 0) << run.Tail();
        EXPECT_TRUE(run.out.contains("Exit Done.")) << run.Tail();
    }

    // The files shared by link through the sender's command port.
    void ShareByLink(Running& sender, const UserHome& home, const QStringList& files)
    {
        QByteArray request = "<R><ACTION>GetFileLink</ACTION><PARAMS><FILES>";
        for (const QString& file : files)
            request += "<F>" + file.toUtf8() + "</F>";
        request += "</FILES></PARAMS></R>";
        const QByteArray reply = CommandExchange(home.CommandPort(), request);
        ASSERT_TRUE(reply.contains("<Error>0</Error>")) << reply.toStdString() << sender.Tail();
    }

    // The link the link service made handed to the receiver's command port,
    // the service answering for it with what the sender sent.
    void ADownloadCutByAKillArrivesOnceAfterTheRestart(const char* crashPoint);

    void ReceiveByLink(const UserHome& home)
    {
        web.Reply("/unlinker.php", 200, LinkerString());
        EXPECT_EQ(CommandExchange(home.CommandPort(), "<R><ACTION>ReceiveFile</ACTION><PARAMS><LINK>http://" +
                                                          web.HostPort().toUtf8() + "/fl.php?ID=abc</LINK></PARAMS></R>"),
                  "<Drovana><Error>0</Error></Drovana>");
    }

    // Ann's folder "One" of files of these names and sizes (random bytes;
    // each one's digest in `digests`), both signed in, shared by link: the
    // order the files are sent in, the folder's listing order (it differs
    // between file systems), taken from the link.
    void ShareFolderOfThree(Running& a, Running& b, const UserHome& homeA, const UserHome& homeB,
                            const QHash<QString, qint64>& sizes, QHash<QString, QByteArray>& digests,
                            QStringList& order)
    {
        const QString shared = homeA.Root() + "/Documents/One";
        for (auto it = sizes.cbegin(); it != sizes.cend(); ++it)
            digests[it.key()] = Sha256(WriteRandomFile(shared + "/" + it.key(), it.value()));
        StartSignedIn(a, homeA, 0);
        StartSignedIn(b, homeB, 1);
        ASSERT_NO_FATAL_FAILURE(ShareByLink(a, homeA, {shared}));
        order = QUrlQuery(LinkerString()).queryItemValue("fn", QUrl::FullyDecoded).split('|', Qt::SkipEmptyParts);
        ASSERT_EQ(QSet<QString>(order.cbegin(), order.cend()), QSet<QString>(sizes.keyBegin(), sizes.keyEnd()))
            << LinkerString().toStdString();
    }

    // The link string A sent to the link service (the query of its
    // "/linker.php" request before the statistics ids).
    QString LinkerString() const
    {
        for (const QString& line : web.Requests()) {
            const int at = line.indexOf("/linker.php?");
            if (at < 0)
                continue;
            QString query = line.mid(at + 12).section(' ', 0, 0);
            return query.left(query.indexOf("&sguid="));
        }
        return {};
    }

    QStringList LinkerRequests() const
    {
        QStringList found;
        for (const QString& line : web.Requests())
            if (line.contains("/linker.php?"))
                found << line;
        return found;
    }

    std::unique_ptr<Standin> hs;
    std::unique_ptr<Standin> service;
    QString lbHost;
    WebStandin web;
};

// A drag that enters the users page, moves to the item's row and drops
// there; whether the page took the drop.
bool DropOnRow(UsersForm* users, QTreeWidgetItem* item, const QMimeData& data)
{
    QTreeWidget* tree = users->treeWidget;
    const QRect row = tree->visualItemRect(item);
    if (row.isEmpty())
        return false;
    const QPoint at = tree->viewport()->mapTo(users, row.center());
    QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(users, &enter);
    QDragMoveEvent move(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(users, &move);
    QDropEvent drop(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(users, &drop);
    return drop.isAccepted();
}

// Every data file of that kind in the folder, loaded by the class's own reader.
template <class Entry>
QList<Entry*> LoadAll(const QString& folder, const QString& pattern)
{
    QList<Entry*> entries;
    for (const QString& name : QDir(folder).entryList({pattern}, QDir::Files))
        if (Entry* entry = Entry::Load(folder + "/" + name))
            entries << entry;
    return entries;
}

QList<HistoryEntry*> LoadHistory(const UserHome& home)
{
    HistoryEntryManager history(home.DataLocation() + "/History.dat");
    history.Load();
    QList<HistoryEntry*> entries = history.HistoryEntries;
    history.HistoryEntries.clear();
    return entries;
}

// The notices a run left in its "Notify.dat", as the user would see them
// again at the next start.
QList<NotificationData> LoadNotices(const UserHome& home)
{
    QList<NotificationData> notices;
    QFile file(home.DataLocation() + "/Notify.dat");
    if (!file.open(QIODevice::ReadOnly))
        return notices;
    QDataStream stream(&file);
    stream.setVersion(QDataStream::Qt_4_8);
    QString header;
    qint64 nextId = 0;
    quint32 count = 0;
    stream >> header >> nextId >> count;
    for (quint32 i = 0; i < count && stream.status() == QDataStream::Ok && !stream.atEnd(); ++i) {
        NotificationData notice;
        stream >> notice;
        notices << notice;
    }
    return notices;
}

std::string NoticeTexts(const QList<NotificationData>& notices)
{
    QStringList texts;
    for (const NotificationData& notice : notices)
        texts << QString("[%1] %2 {%3}").arg(notice.Icon).arg(notice.Text, notice.Actions);
    return texts.join("\n").toStdString();
}

// The texts of the warnings among these notices that name this file.
QStringList WarningsNaming(const QList<NotificationData>& notices, const QString& file)
{
    QStringList texts;
    for (const NotificationData& notice : notices)
        if (notice.Icon == Notification::Warning && notice.Text.contains(file))
            texts << notice.Text;
    return texts;
}

// The dated folder the sender's packages are placed in at this receiver's;
// empty while there is none.
QString DatedFolderFrom(const UserHome& home, const QString& sender)
{
    const QStringList dated = QDir(home.Downloads()).entryList({"*_from_" + sender}, QDir::Dirs);
    return dated.isEmpty() ? QString() : home.Downloads() + "/" + dated.first();
}

// The size of the largest file in the receiver's incoming folder: how much of
// a file being received has arrived.
qint64 LargestIncoming(const UserHome& home)
{
    qint64 most = 0;
    for (const QFileInfo& info : QDir(home.Downloads() + "/Incoming").entryInfoList(QDir::Files))
        most = qMax(most, info.size());
    return most;
}

}  // namespace

// A shares a file and a folder by link through an add-on's GetFileLink; B is
// handed the link through ReceiveFile, asks A for it and receives both in its
// dated folder; the inbox, the share and the history say so; "/quit" ends
// both.
TEST_F(AppEndToEnd, LinkFromOneApplicationToAnother)
{
    auto homeA = MakeHome("a", "Ann");
    auto homeB = MakeHome("b", "Ben");
    const QString original = WriteRandomFile(homeA->Root() + "/Documents/Urlaub März.bin", kFileSize);
    const QByteArray digest = Sha256(original);
    const QString photos = homeA->Root() + "/Documents/Fotos";
    // Two files of one name in two folders stay two files.
    const QStringList small = {"a b.txt", "2012/ü.jpg", "2013/ü.jpg"};
    for (const QString& name : small)
        WriteRandomFile(photos + "/" + name, 1000 + name.size());
    const QDate started = QDate::currentDate();

    Running a, b;
    StartSignedIn(a, *homeA, 0);
    StartSignedIn(b, *homeB, 1);

    const QByteArray reply = CommandExchange(homeA->CommandPort(),
                                             "<R><ACTION>GetFileLink</ACTION><PARAMS><FILES><F>" + original.toUtf8() +
                                                 "</F><F>" + photos.toUtf8() + "</F></FILES></PARAMS></R>");
    const QString shortLink = "http://" + web.HostPort() + "/fl.php?ID=abc";
    ASSERT_EQ(reply.toStdString(),
              ("<Drovana><Error>0</Error><FileLink>" + shortLink + "</FileLink></Drovana>").toStdString())
        << a.Tail();
    EXPECT_EQ(Sha256(original), digest) << "shared in place";
    const QString linkString = LinkerString();
    ASSERT_FALSE(linkString.isEmpty()) << web.Requests().join("\n").toStdString();
    web.Reply("/unlinker.php", 200, linkString);

    EXPECT_EQ(CommandExchange(homeB->CommandPort(), "<R><ACTION>ReceiveFile</ACTION><PARAMS><LINK>" +
                                                        shortLink.toUtf8() + "</LINK></PARAMS></R>"),
              "<Drovana><Error>0</Error></Drovana>");

    // Everything lies complete in B's dated folder named after A.
    QString folder;
    const bool arrived = WaitUntil(
        [&] {
            for (const QDate& day : {started, QDate::currentDate()}) {
                const QString dated = homeB->Downloads() + "/" + day.toString("yyyy-MM-dd") + "_from_Ann";
                if (QFileInfo(dated + "/Urlaub März.bin").size() == kFileSize &&
                    QFile::exists(dated + "/Fotos/2013/ü.jpg"))
                    folder = dated;
            }
            return !folder.isEmpty();
        },
        kTransferMs);
    ASSERT_TRUE(arrived) << "B:\n" << b.Tail() << "\nA:\n" << a.Tail() << "\n"
                         << FilesBelow(homeB->Root()).join("\n").toStdString();
    const QString received = folder + "/Urlaub März.bin";
    EXPECT_EQ(Sha256(received), digest);
    for (const QString& name : small)
        EXPECT_EQ(Sha256(folder + "/Fotos/" + name), Sha256(photos + "/" + name)) << name.toStdString();
    ASSERT_TRUE(a.Wait("<MainWindow::CompleteTransfer>")) << a.Tail();

    Quit(a, *homeA);
    Quit(b, *homeB);

    const QList<InboxEntry*> inbox = LoadAll<InboxEntry>(homeB->DataLocation() + "/Inbox", "*.ib.dat");
    ASSERT_EQ(inbox.size(), 1) << b.Tail();
    EXPECT_EQ(inbox[0]->PeerName, "Ann");
    EXPECT_EQ(inbox[0]->PeerUID, homeA->Id());
    EXPECT_EQ(QDir(inbox[0]->EntryFolder).absolutePath(), folder);
    EXPECT_EQ(inbox[0]->Files.size(), 4);

    const QList<ShareLink*> shares = LoadAll<ShareLink>(homeA->DataLocation() + "/Shares", "*.sl.dat");
    ASSERT_EQ(shares.size(), 1);
    EXPECT_EQ(shares[0]->OnlineLink, shortLink);
    EXPECT_EQ(shares[0]->ShareUID, inbox[0]->ShareUID);
    EXPECT_TRUE(shares[0]->Recipients.join(" ").contains("Ben")) << shares[0]->Recipients.join(" ").toStdString();

    // Each side's history: the other user, completed, the folder of the files.
    const QList<HistoryEntry*> sent = LoadHistory(*homeA);
    ASSERT_EQ(sent.size(), 1) << a.Tail();
    EXPECT_EQ(sent[0]->PeerUID, homeB->Id());
    EXPECT_EQ(sent[0]->PeerName, "Ben");
    EXPECT_EQ(sent[0]->Status, 0);
    EXPECT_EQ(sent[0]->ShareUID, shares[0]->ShareUID);
    EXPECT_EQ(QDir(sent[0]->FilePath).absolutePath(), QFileInfo(original).absolutePath());
    const QList<HistoryEntry*> got = LoadHistory(*homeB);
    ASSERT_EQ(got.size(), 1) << b.Tail();
    EXPECT_EQ(got[0]->PeerUID, homeA->Id());
    EXPECT_EQ(got[0]->PeerName, "Ann");
    EXPECT_EQ(got[0]->Status, 0);
    EXPECT_EQ(QDir(got[0]->FilePath).absolutePath(), folder);
    qDeleteAll(sent);
    qDeleteAll(got);
    qDeleteAll(inbox);
    qDeleteAll(shares);
}

// Ben asks for a link and his program ends at `crashPoint` of his asking,
// as a crash would end it: started again, the download is there, it is
// asked of Ann once, her answer fills it, and the file arrives once with
// one record on each side.
void AppEndToEnd::ADownloadCutByAKillArrivesOnceAfterTheRestart(const char* crashPoint)
{
    auto homeA = MakeHome("a", "Ann");
    auto homeB = MakeHome("b", "Ben");
    const QString original = WriteRandomFile(homeA->Root() + "/Documents/asked.bin", 200000);
    const QByteArray digest = Sha256(original);
    Running a, b;
    StartSignedIn(a, *homeA, 0);
    homeB->SetVariable("DROVANA_TEST_CRASH_AT", crashPoint);
    StartSignedIn(b, *homeB, 1);
    ASSERT_NO_FATAL_FAILURE(ShareByLink(a, *homeA, {original}));
    ReceiveByLink(*homeB);
    ASSERT_TRUE(b.Wait(QByteArray("<CrashPointForTests> ") + crashPoint)) << b.Tail();
    ASSERT_TRUE(b.process->waitForFinished(10000));
    homeB->SetVariable("DROVANA_TEST_CRASH_AT", "");
    EXPECT_EQ(QDir(homeB->DataLocation() + "/Downloads").entryList({"*.dt.dat"}, QDir::Files).size(), 1)
        << b.Tail();

    Running againB;
    StartSignedIn(againB, *homeB, service->Count("LOGIN "));
    QString folder;
    ASSERT_TRUE(WaitUntil(
        [&] {
            folder = DatedFolderFrom(*homeB, "Ann");
            return !folder.isEmpty() && QFileInfo(folder + "/asked.bin").size() == 200000;
        },
        kTransferMs))
        << "B:\n" << againB.Tail() << "\nA:\n" << a.Tail();
    EXPECT_EQ(Sha256(folder + "/asked.bin"), digest);
    ASSERT_TRUE(againB.Wait("<MainWindow::RemoveEndedSlot>", kTransferMs)) << againB.Tail();
    ASSERT_TRUE(a.Wait("<MainWindow::RemoveEndedSlot>", kTransferMs)) << a.Tail();
    Quit(a, *homeA);
    Quit(againB, *homeB);

    const QList<InboxEntry*> inbox = LoadAll<InboxEntry>(homeB->DataLocation() + "/Inbox", "*.ib.dat");
    EXPECT_EQ(inbox.size(), 1);
    qDeleteAll(inbox);
    for (const UserHome* home : {homeA.get(), homeB.get()}) {
        const QList<HistoryEntry*> history = LoadHistory(*home);
        ASSERT_EQ(history.size(), 1) << "A:\n" << a.Tail() << "\nB:\n" << againB.Tail();
        EXPECT_EQ(history[0]->Status, int(SV::HistoryCompleted));
        qDeleteAll(history);
    }
}

// Ended right after the request went out: the library had taken it, and
// the start's asking again sends nothing more.
TEST_F(AppEndToEnd, ADownloadAskedForRightBeforeAKillArrivesAfterTheRestart)
{
    ADownloadCutByAKillArrivesOnceAfterTheRestart("download-requested");
}

// Ended once the download was stored, before its request: the start asks.
TEST_F(AppEndToEnd, ADownloadStoredRightBeforeAKillIsAskedForAfterTheRestart)
{
    ADownloadCutByAKillArrivesOnceAfterTheRestart("download-stored");
}

// Ben's incoming folder lies on another volume than his download folder, so
// the file he receives is copied over; his program ends during the copy, as
// a crash would end it: in its middle, or once the copy was whole under its
// hidden name and the incoming data was removed, before it took the file's
// name. The file's name never holds a part of it: started again, his
// program has the file whole under its own name, once, and leaves nothing
// beside it or in the incoming folder.
class CopyCutByACrash : public AppEndToEnd, public ::testing::WithParamInterface<const char*>
{
};

TEST_P(CopyCutByACrash, IsPlacedWholeOnceAfterTheRestart)
{
    const QByteArray step = GetParam();
    auto homeA = MakeHome("a", "Ann");
    auto homeB = MakeHome("b", "Ben");
    const QString other = "/dev/shm/drovana-e2e-" + QUuid::createUuid().toString(QUuid::WithoutBraces);
    const auto removeOther = qScopeGuard([&] { QDir(other).removeRecursively(); });
    struct stat here {};
    struct stat there {};
    ASSERT_TRUE(QDir().mkpath(homeB->Downloads()));
    if (!QDir().mkpath(other) || ::stat(QFile::encodeName(homeB->Downloads()).constData(), &here) != 0 ||
        ::stat(QFile::encodeName(other).constData(), &there) != 0 || here.st_dev == there.st_dev)
        GTEST_SKIP() << "this machine: needs /dev/shm on a volume of its own";
    const QString incoming = homeB->Downloads() + "/Incoming";
    QDir(incoming).removeRecursively();
    ASSERT_TRUE(QFile::link(other, incoming));
    // Several blocks of the copy, so that the crash cuts it midway.
    const QString original = WriteRandomFile(homeA->Root() + "/Documents/payload.bin", 3 * 1024 * 1024);
    const QByteArray digest = Sha256(original);
    Running a, b;
    StartSignedIn(a, *homeA, 0);
    homeB->SetVariable("DROVANA_TEST_CRASH_AT", QString::fromLatin1(step));
    StartSignedIn(b, *homeB, 1);
    ASSERT_NO_FATAL_FAILURE(ShareByLink(a, *homeA, {original}));
    ReceiveByLink(*homeB);
    ASSERT_TRUE(b.Wait("<CrashPointForTests> " + step, kTransferMs)) << b.Tail();
    ASSERT_TRUE(b.process->waitForFinished(10000));
    homeB->SetVariable("DROVANA_TEST_CRASH_AT", "");
    const QString folder = DatedFolderFrom(*homeB, "Ann");
    ASSERT_FALSE(folder.isEmpty());
    if (QFileInfo::exists(folder + "/payload.bin"))
        EXPECT_EQ(Sha256(folder + "/payload.bin"), digest) << "a part of the file under its name";

    Running againB;
    StartSignedIn(againB, *homeB, service->Count("LOGIN "));
    ASSERT_TRUE(WaitUntil([&] { return QFileInfo(folder + "/payload.bin").size() == 3 * 1024 * 1024; }, kTransferMs))
        << againB.Tail();
    EXPECT_EQ(Sha256(folder + "/payload.bin"), digest);
    ASSERT_TRUE(againB.Wait("<MainWindow::RemoveEndedSlot>", kTransferMs)) << againB.Tail();
    ASSERT_TRUE(a.Wait("<MainWindow::RemoveEndedSlot>", kTransferMs)) << a.Tail();
    Quit(a, *homeA);
    Quit(againB, *homeB);
    EXPECT_EQ(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{"payload.bin"});
    EXPECT_EQ(QDir(other).entryList({"*.dat"}, QDir::Files | QDir::Hidden), QStringList());

    const QList<InboxEntry*> inbox = LoadAll<InboxEntry>(homeB->DataLocation() + "/Inbox", "*.ib.dat");
    ASSERT_EQ(inbox.size(), 1);
    ASSERT_EQ(inbox[0]->Files.size(), 1);
    EXPECT_EQ(inbox[0]->Files[0]->Name, "payload.bin");
    qDeleteAll(inbox);
    const QList<HistoryEntry*> history = LoadHistory(*homeB);
    ASSERT_EQ(history.size(), 1);
    EXPECT_EQ(history[0]->Status, int(SV::HistoryCompleted));
    qDeleteAll(history);
}

INSTANTIATE_TEST_SUITE_P(AppEndToEnd, CopyCutByACrash,
                         ::testing::Values("inbox-copy-begun", "inbox-copy-source-removed"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param) == "inbox-copy-begun" ? "Midway" : "WholeOnceItsSourceWent";
                         });

// B's dated folder cannot be made when the download ends (a dangling link
// holds its name, as a folder made read-only would): the file stays whole in
// the incoming folder, B is told where and why rather than that it was
// received, and inbox and history name no file that is not there. A restart
// with the folder still blocked tells B again; once the way is free the
// running program moves the file into place and the records follow.
TEST_F(AppEndToEnd, ReceivedFileThatCannotBePutInPlaceIsKeptAndMovedLater)
{
    auto homeA = MakeHome("a", "Ann");
    auto homeB = MakeHome("b", "Ben");
    const QString original = WriteRandomFile(homeA->Root() + "/Documents/payload.bin", 3 * 1024 * 1024 + 17);
    const QByteArray digest = Sha256(original);
    // The folder the package goes to, whichever day the download ends on.
    QStringList blocked;
    for (const QDate& day : {QDate::currentDate(), QDate::currentDate().addDays(1)}) {
        const QString dated = homeB->Downloads() + "/" + day.toString("yyyy-MM-dd") + "_from_Ann";
        ASSERT_TRUE(QFile::link(homeB->Root() + "/nowhere/" + day.toString("yyyy-MM-dd"), dated));
        blocked << dated;
    }

    Running a, b;
    StartSignedIn(a, *homeA, 0);
    StartSignedIn(b, *homeB, 1);
    const QByteArray reply = CommandExchange(
        homeA->CommandPort(),
        "<R><ACTION>GetFileLink</ACTION><PARAMS><FILES><F>" + original.toUtf8() + "</F></FILES></PARAMS></R>");
    const QString shortLink = "http://" + web.HostPort() + "/fl.php?ID=abc";
    ASSERT_TRUE(reply.contains("<Error>0</Error>")) << reply.toStdString() << a.Tail();
    web.Reply("/unlinker.php", 200, LinkerString());
    EXPECT_EQ(CommandExchange(homeB->CommandPort(), "<R><ACTION>ReceiveFile</ACTION><PARAMS><LINK>" +
                                                        shortLink.toUtf8() + "</LINK></PARAMS></R>"),
              "<Drovana><Error>0</Error></Drovana>");
    ASSERT_TRUE(b.Wait("<MainWindow::RemoveEndedSlot>", kTransferMs)) << "B:\n" << b.Tail() << "\nA:\n" << a.Tail();
    Quit(a, *homeA);
    Quit(b, *homeB);

    // Nothing of it is lost: the whole data waits in the incoming folder.
    QList<InboxEntry*> inbox = LoadAll<InboxEntry>(homeB->DataLocation() + "/Inbox", "*.ib.dat");
    ASSERT_EQ(inbox.size(), 1) << b.Tail();
    ASSERT_EQ(inbox[0]->Files.size(), 1);
    const QUuid transfer = inbox[0]->TransferUID;
    const QString kept = homeB->Downloads() + "/Incoming/" +
                         inbox[0]->Files[0]->FileUID.toString(QUuid::WithoutBraces) + ".dat";
    const QString destination = inbox[0]->Files[0]->GetDestinationPath(inbox[0]->EntryFolder);
    EXPECT_EQ(Sha256(kept), digest) << FilesBelow(homeB->Downloads()).join("\n").toStdString();
    EXPECT_EQ(inbox[0]->Files[0]->MovedTime, 0);
    EXPECT_FALSE(QFileInfo::exists(destination));
    qDeleteAll(inbox);

    // The history names where the file is, and does not call it received.
    QList<HistoryEntry*> history = LoadHistory(*homeB);
    ASSERT_EQ(history.size(), 1) << b.Tail();
    EXPECT_EQ(history[0]->Status, int(SV::HistoryPending));
    EXPECT_EQ(QFileInfo(history[0]->FilePath).absoluteFilePath(), QFileInfo(kept).absoluteFilePath())
        << history[0]->FilePath.toStdString();
    qDeleteAll(history);

    // B is told where the data is and why it is there, not that it arrived.
    QList<NotificationData> notices = LoadNotices(*homeB);
    int warnings = 0;
    for (const NotificationData& notice : notices) {
        EXPECT_FALSE(notice.Text.contains("received")) << NoticeTexts(notices);
        if (notice.UID == transfer && notice.Icon == Notification::Warning && notice.Text.contains("payload.bin") &&
            notice.Text.contains(QDir::toNativeSeparators(kept)) && notice.Text.contains(blocked[0].section('/', -1)))
            ++warnings;
    }
    EXPECT_EQ(warnings, 1) << NoticeTexts(notices);

    // Started again with the way still blocked: still kept, told again.
    Running again;
    StartSignedIn(again, *homeB, 2);
    ASSERT_TRUE(again.Wait("<MainWindow::ShowDownloadNotPlacedNotification>")) << again.Tail();
    EXPECT_EQ(Sha256(kept), digest);

    // The way freed while it runs: the file is moved into place.
    for (const QString& link : blocked)
        ASSERT_TRUE(QFile::remove(link));
    // The retry backs off: the next try comes within about as long again as
    // the move has been failing, which a loaded machine stretches.
    ASSERT_TRUE(WaitUntil([&] { return QFileInfo(destination).size() == QFileInfo(original).size(); }, kTransferMs))
        << again.Tail() << FilesBelow(homeB->Downloads()).join("\n").toStdString();
    EXPECT_EQ(Sha256(destination), digest);
    EXPECT_FALSE(QFileInfo::exists(kept));
    Quit(again, *homeB);

    inbox = LoadAll<InboxEntry>(homeB->DataLocation() + "/Inbox", "*.ib.dat");
    ASSERT_EQ(inbox.size(), 1);
    EXPECT_NE(inbox[0]->Files[0]->MovedTime, 0);
    qDeleteAll(inbox);
    history = LoadHistory(*homeB);
    ASSERT_EQ(history.size(), 1);
    EXPECT_EQ(history[0]->Status, int(SV::HistoryCompleted));
    EXPECT_EQ(QFileInfo(history[0]->FilePath).absoluteFilePath(), QFileInfo(destination).absoluteFilePath());
    qDeleteAll(history);
    notices = LoadNotices(*homeB);
    for (const NotificationData& notice : notices)
        EXPECT_FALSE(notice.UID == transfer && notice.Icon == Notification::Warning) << NoticeTexts(notices);
}

// The case as a user meets it: B, an ordinary user, makes the download
// folder and its incoming folder read-only while the file arrives. The file
// is kept whole, B is told why, and it is moved once the folders can be
// written again.
TEST_F(AppEndToEnd, FileReceivedIntoAReadOnlyFolderIsMovedOnceWritable)
{
    if (!CanRunAsAnotherUser())
        GTEST_SKIP() << "needs root and setpriv to run the receiver as another user";
    auto homeA = MakeHome("a", "Ann");
    auto homeB = MakeHome("b", "Ben");
    const QString original = WriteRandomFile(homeA->Root() + "/Documents/payload.bin", 96 * 1024 * 1024);
    const QByteArray digest = Sha256(original);
    // B runs as nobody, in a HOME of its own on the offscreen platform.
    const QString incoming = homeB->Downloads() + "/Incoming";
    QDir().mkpath(incoming);
    homeB->SetVariable("QT_QPA_PLATFORM", "offscreen");
    QFile::setPermissions(TestEnvironment::Root(), QFile::permissions(TestEnvironment::Root()) | QFile::ExeOther |
                                                       QFile::ReadOther);
    ASSERT_EQ(QProcess::execute("chown", {"-R", "nobody:nogroup", homeB->Root()}), 0);
    const auto startB = [&](Running& run, const QStringList& arguments) {
        run.process = std::make_unique<QProcess>();
        run.process->setProcessEnvironment(homeB->Environment());
        run.process->setProcessChannelMode(QProcess::MergedChannels);
        run.process->start(QStandardPaths::findExecutable("setpriv"),
                           QStringList{"--reuid=nobody", "--regid=nogroup", "--clear-groups", DROVANA_APP_PATH} +
                               arguments);
    };

    Running a, b;
    StartSignedIn(a, *homeA, 0);
    startB(b, {});
    ASSERT_TRUE(b.Wait("Command Server started")) << b.Tail();
    ASSERT_TRUE(WaitUntil([&] { return service->Count("LOGIN ") > 1; }, 30000)) << b.Tail();
    ASSERT_NO_FATAL_FAILURE(ShareByLink(a, *homeA, {original}));
    web.Reply("/unlinker.php", 200, LinkerString());
    const ClientExchange asked = CommandExchangeAs(
        "nobody", homeB->CommandPort(),
        "<R><ACTION>ReceiveFile</ACTION><PARAMS><LINK>http://" + web.HostPort().toUtf8() + "/fl.php?ID=abc</LINK></PARAMS></R>");
    ASSERT_TRUE(asked.reply.contains("<Error>0</Error>")) << asked.reply.toStdString();

    // Read-only as soon as the data starts to arrive.
    QString kept;
    ASSERT_TRUE(WaitUntil(
        [&] {
            const QStringList parts = QDir(incoming).entryList({"*.dat"}, QDir::Files);
            kept = parts.isEmpty() ? QString() : incoming + "/" + parts.first();
            return !kept.isEmpty();
        },
        kTransferMs))
        << b.Tail();
    for (const QString& folder : {incoming, homeB->Downloads()})
        ASSERT_TRUE(QFile::setPermissions(folder, QFile::ReadOwner | QFile::ExeOwner | QFile::ReadGroup |
                                                      QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther));
    ASSERT_LT(QFileInfo(kept).size(), QFileInfo(original).size()) << "the file arrived before the folders were made read-only";
    ASSERT_TRUE(b.Wait("<MainWindow::RemoveEndedSlot>", kTransferMs)) << b.Tail();
    EXPECT_EQ(Sha256(kept), digest);
    EXPECT_TRUE(b.out.contains("Permission denied")) << b.Tail();
    EXPECT_TRUE(QDir(homeB->Downloads()).entryList({"*_from_Ann*"}, QDir::AllEntries).isEmpty());

    // Writable again: moved while B runs.
    for (const QString& folder : {incoming, homeB->Downloads()})
        ASSERT_TRUE(QFile::setPermissions(folder, QFile::permissions(folder) | QFile::WriteOwner));
    QString placed;
    ASSERT_TRUE(WaitUntil(
        [&] {
            for (const QString& dated : QDir(homeB->Downloads()).entryList({"*_from_Ann"}, QDir::Dirs))
                if (QFileInfo(homeB->Downloads() + "/" + dated + "/payload.bin").size() == QFileInfo(original).size())
                    placed = homeB->Downloads() + "/" + dated + "/payload.bin";
            return !placed.isEmpty();
        },
        kTransferMs))  // the retry backs off, as above
        << b.Tail();
    EXPECT_EQ(Sha256(placed), digest);
    EXPECT_FALSE(QFileInfo::exists(kept));

    Quit(a, *homeA);
    Running quit;
    startB(quit, {"/quit"});
    QByteArray out;
    EXPECT_EQ(Finish(*quit.process, out, 20000), 0) << out.toStdString();
    EXPECT_EQ(Finish(*b.process, b.out, 60000), 0) << b.Tail();
    // B's stores are nobody's: the loaders below, the program's own, read
    // only the reader's own files, so they become this process's again.
    ASSERT_EQ(QProcess::execute("chown", {"-R", QString("%1:%2").arg(::geteuid()).arg(::getegid()), homeB->Root()}), 0);
    const QList<HistoryEntry*> history = LoadHistory(*homeB);
    ASSERT_EQ(history.size(), 1) << b.Tail();
    EXPECT_EQ(history[0]->Status, int(SV::HistoryCompleted));
    EXPECT_EQ(QFileInfo(history[0]->FilePath).absoluteFilePath(), QFileInfo(placed).absoluteFilePath());
    const QList<InboxEntry*> inbox = LoadAll<InboxEntry>(homeB->DataLocation() + "/Inbox", "*.ib.dat");
    ASSERT_EQ(inbox.size(), 1);
    EXPECT_NE(inbox[0]->Files[0]->MovedTime, 0);
    qDeleteAll(history);
    qDeleteAll(inbox);
}

// A, an ordinary user, shares a folder; one of its files cannot be read by
// the time B asks for it. The package ends without it on both sides: B gets
// the files that arrived whole in the dated folder with an inbox entry and a
// record, and both are told which file could not be read. Readable again,
// the missing file follows into the same entry; nothing is placed twice.
TEST_F(AppEndToEnd, FileTheSenderCannotReadIsNamedAndTheRestDelivered)
{
    if (!CanRunAsAnotherUser())
        GTEST_SKIP() << "needs root and setpriv to run the sender as another user";
    auto homeA = MakeHome("a", "Ann");
    auto homeB = MakeHome("b", "Ben");
    const QString shared = homeA->Root() + "/Documents/Share";
    const QStringList names = {"a.bin", "m.txt", "z.bin"};
    QHash<QString, QByteArray> digests;
    for (const QString& name : names)
        digests[name] = Sha256(WriteRandomFile(shared + "/" + name, name == "m.txt" ? 12 : 2 * 1024 * 1024 + 5));
    // A runs as nobody, in a HOME of its own on the offscreen platform.
    homeA->SetVariable("QT_QPA_PLATFORM", "offscreen");
    QFile::setPermissions(TestEnvironment::Root(), QFile::permissions(TestEnvironment::Root()) | QFile::ExeOther |
                                                       QFile::ReadOther);
    ASSERT_EQ(QProcess::execute("chown", {"-R", "nobody:nogroup", homeA->Root()}), 0);
    const auto startA = [&](Running& run, const QStringList& arguments) {
        run.process = std::make_unique<QProcess>();
        run.process->setProcessEnvironment(homeA->Environment());
        run.process->setProcessChannelMode(QProcess::MergedChannels);
        run.process->start(QStandardPaths::findExecutable("setpriv"),
                           QStringList{"--reuid=nobody", "--regid=nogroup", "--clear-groups", DROVANA_APP_PATH} +
                               arguments);
    };

    Running a, b;
    startA(a, {});
    ASSERT_TRUE(a.Wait("Command Server started")) << a.Tail();
    ASSERT_TRUE(WaitUntil([&] { return service->Count("LOGIN ") > 0; }, 30000)) << a.Tail();
    StartSignedIn(b, *homeB, 1);
    const ClientExchange linked = CommandExchangeAs(
        "nobody", homeA->CommandPort(),
        "<R><ACTION>GetFileLink</ACTION><PARAMS><FILES><F>" + shared.toUtf8() + "</F></FILES></PARAMS></R>");
    ASSERT_TRUE(linked.reply.contains("<Error>0</Error>")) << linked.reply.toStdString() << a.Tail();
    // Readable when the link was made, not when it is sent.
    const QString unreadable = shared + "/m.txt";
    ASSERT_TRUE(QFile::setPermissions(unreadable, QFile::Permissions()));
    ReceiveByLink(*homeB);

    // The two readable files are delivered while the package stands still.
    QString folder;
    const auto placed = [&](const QString& name) {
        return !folder.isEmpty() && QFileInfo(folder + "/Share/" + name).size() == QFileInfo(shared + "/" + name).size();
    };
    ASSERT_TRUE(WaitUntil(
        [&] {
            folder = DatedFolderFrom(*homeB, "Ann");
            return placed("a.bin") && placed("z.bin");
        },
        kTransferMs))
        << "B:\n" << b.Tail() << "\nA:\n" << a.Tail() << "\n" << FilesBelow(homeB->Downloads()).join("\n").toStdString();
    for (const QString& name : {"a.bin", "z.bin"})
        EXPECT_EQ(Sha256(folder + "/Share/" + name), digests[name]) << name.toStdString();
    EXPECT_FALSE(QFileInfo::exists(folder + "/Share/m.txt"));
    // Both users are told which file did not come (the delivered ones not).
    ASSERT_TRUE(b.Wait("<MainWindow::TellMissingFiles>", kTransferMs)) << b.Tail();
    ASSERT_TRUE(b.Wait("QList(\"Share/m.txt\")", kTransferMs)) << b.Tail();
    EXPECT_FALSE(b.out.mid(b.out.indexOf("<MainWindow::TellMissingFiles>")).split('\n').first().contains("a.bin"))
        << b.Tail();
    ASSERT_TRUE(a.Wait("unreadable: QList(\"Share/m.txt\")", kTransferMs)) << a.Tail();
    QList<InboxEntry*> inbox = LoadAll<InboxEntry>(homeB->DataLocation() + "/Inbox", "*.ib.dat");
    ASSERT_EQ(inbox.size(), 1) << b.Tail();
    EXPECT_EQ(inbox[0]->Files.size(), 2);
    qDeleteAll(inbox);

    // Readable again: the package is woken, the last file follows.
    ASSERT_TRUE(QFile::setPermissions(unreadable, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther));
    ASSERT_TRUE(WaitUntil([&] { return placed("m.txt"); }, kTransferMs))
        << "B:\n" << b.Tail() << "\nA:\n" << a.Tail() << "\n" << FilesBelow(homeB->Downloads()).join("\n").toStdString();
    EXPECT_EQ(Sha256(folder + "/Share/m.txt"), digests["m.txt"]);
    ASSERT_TRUE(b.Wait("<MainWindow::CompleteTransfer>", kTransferMs)) << b.Tail();
    ASSERT_TRUE(a.Wait("<MainWindow::CompleteTransfer>", kTransferMs)) << a.Tail();

    Running quitA;
    startA(quitA, {"/quit"});
    QByteArray out;
    EXPECT_EQ(Finish(*quitA.process, out, 20000), 0) << out.toStdString();
    EXPECT_EQ(Finish(*a.process, a.out, 60000), 0) << a.Tail();
    Quit(b, *homeB);

    // One entry of three files, each once, nothing left in Incoming.
    QStringList below = FilesBelow(folder);
    below.sort();
    EXPECT_EQ(below, (QStringList{folder + "/Share/a.bin", folder + "/Share/m.txt", folder + "/Share/z.bin"}));
    EXPECT_TRUE(QDir(homeB->Downloads() + "/Incoming").entryList(QDir::Files).isEmpty())
        << FilesBelow(homeB->Downloads()).join("\n").toStdString();
    inbox = LoadAll<InboxEntry>(homeB->DataLocation() + "/Inbox", "*.ib.dat");
    ASSERT_EQ(inbox.size(), 1) << b.Tail();
    EXPECT_EQ(inbox[0]->Files.size(), 3);
    for (const InboxEntryFile* file : inbox[0]->Files)
        EXPECT_NE(file->MovedTime, 0) << file->Name.toStdString();
    qDeleteAll(inbox);
    const QList<HistoryEntry*> history = LoadHistory(*homeB);
    ASSERT_EQ(history.size(), 1) << b.Tail();
    EXPECT_EQ(history[0]->Status, int(SV::HistoryCompleted));
    EXPECT_EQ(history[0]->FileCount, 3);
    qDeleteAll(history);
}

// Ann shares a folder holding names that receivers of earlier releases
// refuse, and a hidden file by its own name. One such name used to sink the
// whole package at the receiver, silently on both sides. Now Ann is told
// what was left out, the rest arrives, and both sides record the package.
TEST_F(AppEndToEnd, NamesSomeReceiversRefuseAreLeftOutAndTheRestDelivered)
{
    auto homeA = MakeHome("a", "Ann");
    auto homeB = MakeHome("b", "Ben");
    const QString shared = homeA->Root() + "/Documents/Share";
    const QByteArray digest = Sha256(WriteRandomFile(shared + "/a.bin", 1024 * 1024 + 3));
    for (const QString& name : {"draft..v2.txt", ".x", ".git/config"})
        WriteRandomFile(shared + "/" + name, 100);
    const QString hidden = WriteRandomFile(homeA->Root() + "/Documents/.y", 100);

    Running a, b;
    StartSignedIn(a, *homeA, 0);
    StartSignedIn(b, *homeB, 1);
    ASSERT_NO_FATAL_FAILURE(ShareByLink(a, *homeA, {shared, hidden}));
    // Ann's notice names each thing left out, a folder as a whole.
    ASSERT_TRUE(a.Wait("<MainWindow::TellLeftOutOfShare>")) << a.Tail();
    const QByteArray told = a.out.mid(a.out.indexOf("<MainWindow::TellLeftOutOfShare>")).split('\n').first();
    for (const char* name : {"\"Share/draft..v2.txt\"", "\"Share/.x\"", "\"Share/.git\"", "\".y\""})
        EXPECT_TRUE(told.contains(name)) << name << "\n" << told.toStdString();
    EXPECT_FALSE(told.contains("a.bin")) << told.toStdString();
    ReceiveByLink(*homeB);

    QString folder;
    ASSERT_TRUE(WaitUntil(
        [&] {
            folder = DatedFolderFrom(*homeB, "Ann");
            return !folder.isEmpty() && QFileInfo(folder + "/Share/a.bin").size() == 1024 * 1024 + 3;
        },
        kTransferMs))
        << "B:\n" << b.Tail() << "\nA:\n" << a.Tail() << "\n" << FilesBelow(homeB->Downloads()).join("\n").toStdString();
    EXPECT_EQ(Sha256(folder + "/Share/a.bin"), digest);
    ASSERT_TRUE(b.Wait("<MainWindow::CompleteTransfer>", kTransferMs)) << b.Tail();
    ASSERT_TRUE(a.Wait("<MainWindow::CompleteTransfer>", kTransferMs)) << a.Tail();
    EXPECT_FALSE(b.out.contains("unsafe")) << b.Tail();
    Quit(a, *homeA);
    Quit(b, *homeB);

    EXPECT_EQ(FilesBelow(folder), QStringList{folder + "/Share/a.bin"});
    const QList<HistoryEntry*> sent = LoadHistory(*homeA);
    ASSERT_EQ(sent.size(), 1) << a.Tail();
    EXPECT_EQ(sent[0]->Status, int(SV::HistoryCompleted));
    // Ann's record names the one file she sent where it lies.
    EXPECT_EQ(sent[0]->FileCount, 1);
    EXPECT_EQ(sent[0]->FilePath, shared + "/a.bin");
    const QList<HistoryEntry*> got = LoadHistory(*homeB);
    ASSERT_EQ(got.size(), 1) << b.Tail();
    EXPECT_EQ(got[0]->Status, int(SV::HistoryCompleted));
    EXPECT_EQ(got[0]->FileCount, 1);
    qDeleteAll(sent);
    qDeleteAll(got);
}

// Ann shares files of the same name from several folders, names with "%"
// among them. Ben gets each under its own name, told apart by a number and
// otherwise spelt as Ann wrote it.
TEST_F(AppEndToEnd, RepeatedNamesWithPercentSignsArriveAsWritten)
{
    auto homeA = MakeHome("a", "Ann");
    auto homeB = MakeHome("b", "Ben");
    const QString docs = homeA->Root() + "/Documents/";
    const QStringList paths = {docs + "dup1/x%1.txt", docs + "dup2/x%1.txt", docs + "a%2b.txt", docs + "c/a%2b.txt"};
    const QStringList names = {"x%1.txt", "x%1(1).txt", "a%2b.txt", "a%2b(1).txt"};
    QHash<QString, QByteArray> digests;
    for (int i = 0; i < paths.size(); ++i)
        digests[names[i]] = Sha256(WriteRandomFile(paths[i], 1000 + i));

    Running a, b;
    StartSignedIn(a, *homeA, 0);
    StartSignedIn(b, *homeB, 1);
    ASSERT_NO_FATAL_FAILURE(ShareByLink(a, *homeA, paths));
    ReceiveByLink(*homeB);

    QString folder;
    ASSERT_TRUE(WaitUntil(
        [&] {
            folder = DatedFolderFrom(*homeB, "Ann");
            return !folder.isEmpty() && FilesBelow(folder).size() == names.size();
        },
        kTransferMs))
        << "B:\n" << b.Tail() << "\nA:\n" << a.Tail() << "\n" << FilesBelow(homeB->Downloads()).join("\n").toStdString();
    ASSERT_TRUE(b.Wait("<MainWindow::CompleteTransfer>", kTransferMs)) << b.Tail();
    QStringList arrived = QDir(folder).entryList(QDir::Files);
    arrived.sort();
    QStringList expected = names;
    expected.sort();
    EXPECT_EQ(arrived, expected);
    for (const QString& name : names)
        EXPECT_EQ(Sha256(folder + "/" + name), digests[name]) << name.toStdString();
    Quit(a, *homeA);
    Quit(b, *homeB);
}

// An add-on asks Ann's program for a link to a hidden file alone: the
// request is refused, and Ann's notice says that nothing is shared, not that
// the rest is.
TEST_F(AppEndToEnd, ALinkToOnlyWhatIsLeftOutIsRefusedAndSaysNothingIsShared)
{
    auto homeA = MakeHome("a", "Ann");
    const QString hidden = WriteRandomFile(homeA->Root() + "/Documents/.x", 100);
    Running a;
    StartSignedIn(a, *homeA, 0);
    EXPECT_EQ(CommandExchange(homeA->CommandPort(),
                              "<R><ACTION>GetFileLink</ACTION><PARAMS><FILES><F>" + hidden.toUtf8() +
                                  "</F></FILES></PARAMS></R>"),
              "<Drovana><Error>-6</Error><FileLink></FileLink></Drovana>");
    ASSERT_TRUE(a.Wait("<MainWindow::TellLeftOutOfShare>")) << a.Tail();
    Quit(a, *homeA);

    QStringList texts;
    for (const NotificationData& notice : LoadNotices(*homeA))
        if (notice.Icon == Notification::Warning)
            texts << notice.Text;
    ASSERT_EQ(texts.size(), 1) << texts.join("\n").toStdString();
    EXPECT_TRUE(texts[0].startsWith("Nothing is shared. Left out: <b>.x</b>.")) << texts[0].toStdString();
    EXPECT_FALSE(texts[0].contains("The rest is shared")) << texts[0].toStdString();
}

// With A running, a second start with a file under A's HOME hands it over
// and ends at once without a window; A shares it on its next tick. The file
// comes as its path or, as file managers pass it through the desktop entry,
// as a file URL.
struct HandOver {
    const char* what;
    const char* name;
    bool asFileUrl;
};

void PrintTo(const HandOver& handOver, std::ostream* out)
{
    *out << handOver.what;
}

class SecondStart : public AppEndToEnd, public ::testing::WithParamInterface<HandOver>
{
};

TEST_P(SecondStart, HandsItsFileOver)
{
    const HandOver& param = GetParam();
    auto home = MakeHome("a", "Ann");
    const QString original = WriteRandomFile(home->Root() + "/Documents/" + QString::fromUtf8(param.name), 4096);
    const QByteArray before = ReadFile(original);
    Running a;
    StartSignedIn(a, *home, 0);

    Running second;
    second.process =
        home->Start({param.asFileUrl ? QUrl::fromLocalFile(original).toString(QUrl::FullyEncoded) : original});
    QElapsedTimer timer;
    timer.start();
    EXPECT_EQ(Finish(*second.process, second.out, 10000), 0) << second.Tail();
    EXPECT_LT(timer.elapsed(), 10000);
    EXPECT_FALSE(second.out.contains("Main window shown")) << second.Tail();
    EXPECT_FALSE(second.out.contains("Command Server started")) << second.Tail();

    ASSERT_TRUE(WaitUntil([&] { return !LinkerRequests().isEmpty(); }, 15000)) << a.Tail();
    QTest::qWait(1500);  // a later tick shares nothing more
    const QStringList linker = LinkerRequests();
    ASSERT_EQ(linker.size(), 1) << linker.join("\n").toStdString();
    EXPECT_EQ(ReadFile(original), before);
    Quit(a, *home);

    const QList<ShareLink*> shares = LoadAll<ShareLink>(home->DataLocation() + "/Shares", "*.sl.dat");
    ASSERT_EQ(shares.size(), 1) << a.Tail();
    ASSERT_EQ(shares[0]->Files.size(), 1);
    EXPECT_EQ(shares[0]->Files[0]->FileName(), QString::fromUtf8(param.name));
    EXPECT_EQ(QDir(shares[0]->BaseFolder).absolutePath(), QFileInfo(original).absolutePath());
    qDeleteAll(shares);
}

INSTANTIATE_TEST_SUITE_P(AppEndToEnd, SecondStart,
                         ::testing::Values(HandOver{"Path", "notes.txt", false},
                                           HandOver{"FileUrl", "Reise Notizen \xc3\xbc#1.txt", true}),
                         [](const ::testing::TestParamInfo<HandOver>& info) { return std::string(info.param.what); });

// Another user of the computer reaches the running program's command port
// and is turned away before anything is read: no link to the file it names.
// The same request from this user's add-on gets the link.
TEST_F(AppEndToEnd, AnotherUsersCommandIsRefused)
{
    if (!CanRunAsAnotherUser())
        GTEST_SKIP() << "needs root and setpriv to run a client as another user";
    auto home = MakeHome("a", "Ann");
    const QString original = WriteRandomFile(home->Root() + "/Documents/readable.bin", 4096);
    Running a;
    StartSignedIn(a, *home, 0);

    const QByteArray request =
        "<R><ACTION>GetFileLink</ACTION><PARAMS><FILES><F>" + original.toUtf8() + "</F></FILES></PARAMS></R>";
    const ClientExchange nobody = CommandExchangeAs("nobody", home->CommandPort(), request);
    EXPECT_TRUE(nobody.closed) << nobody.reply.toStdString();
    EXPECT_TRUE(LinkerRequests().isEmpty()) << LinkerRequests().join("\n").toStdString();

    const ClientExchange self = CommandExchangeAs({}, home->CommandPort(), request);
    EXPECT_TRUE(self.reply.contains("<FileLink>http://" + web.HostPort().toUtf8() + "/fl.php?ID=abc</FileLink>"))
        << self.reply.toStdString() << a.Tail();
    EXPECT_EQ(LinkerRequests().size(), 1);
    Quit(a, *home);
    EXPECT_TRUE(a.out.contains("Command Server refused")) << a.Tail();
}

// This process holds A's window over the real library; B is the library's
// peer driver. B's contact card reaches A through the message service; a
// file dropped on B's row of the users page is sent to B.
TEST_F(AppEndToEnd, FileDroppedOnAContactReachesIt)
{
    if (windowHeldBefore)
        return RunThisCaseAlone();
    auto homeA = MakeHome("a", "Ann");
    homeA->Enter();
    const QString source = WriteRandomFile(homeA->Root() + "/Documents/for-ben.bin", kFileSize);
    const QByteArray digest = Sha256(source);

    // B: a peer driver with its own folders, downloading whatever it is offered.
    const QUuid benId = QUuid::createUuid();
    const QString benRoot = TestEnvironment::Root() + "/ben-" + QUuid::createUuid().toString(QUuid::WithoutBraces);
    for (const char* sub : {"data", "temp", "down"})
        QDir().mkpath(benRoot + "/" + sub);
    Running ben;
    ben.process = std::make_unique<QProcess>();
    ben.process->setProcessChannelMode(QProcess::MergedChannels);
    ben.process->start(PEERDRIVER_PATH, {"--service", lbHost, "--guid", DriverHex(benId), "--data",
                                          benRoot + "/data", "--temp", benRoot + "/temp", "--down",
                                          benRoot + "/down", "--auto-download", "--poll-ms", "100"});
    ben.process->write("signin\nwait-connected 30\n");
    ASSERT_TRUE(ben.Wait("OK connected", 40000)) << ben.Tail();

    SettingsManager::Init();
    HeldWindow held;
    MainWindow* window = held.window.get();
    held.Start();
    ASSERT_TRUE(WaitUntil([] { return SVSGetConnectionState() == 3; }, 30000));

    // B introduces itself with its contact card.
    UserContact card;
    card.UID = benId;
    card.UserName = "Ben";
    card.UserEmail = "ben@example.org";
    ben.process->write(("msg " + DriverHex(homeA->Id()) + " CONTACT|" + card.ToString(false) + "\n").toUtf8());
    UserContact* contact = nullptr;
    ASSERT_TRUE(WaitUntil(
        [&] {
            contact = UserContactManager::Container()->GetContact(benId);
            return contact && contact->TreeItem;
        },
        15000))
        << ben.Tail();
    EXPECT_EQ(contact->UserName, "Ben");

    // The file dropped on B's row of the users page.
    auto* users = window->findChild<UsersForm*>("ContactsView");
    ASSERT_NE(users, nullptr);
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(source)});
    EXPECT_TRUE(DropOnRow(users, contact->TreeItem, data));

    // A's upload slot names B.
    TransferSlot* slot = nullptr;
    ASSERT_TRUE(WaitUntil(
        [&] {
            const auto& uploads = TransferSlotManager::UploadsContainer()->TransferSlots;
            slot = uploads.isEmpty() ? nullptr : uploads.first();
            return slot != nullptr;
        },
        15000))
        << ben.Tail();
    EXPECT_EQ(slot->PeerUID, benId);
    EXPECT_EQ(slot->PeerName, "Ben");
    const QUuid shareUid = slot->ShareUID;

    ASSERT_TRUE(ben.Wait("CB download-package-completed", kTransferMs)) << ben.Tail();
    QString copy;
    for (const QString& path : FilesBelow(benRoot))
        if (QFileInfo(path).size() == kFileSize && Sha256(path) == digest)
            copy = path;
    EXPECT_FALSE(copy.isEmpty()) << FilesBelow(benRoot).join("\n").toStdString();

    // A finishes the upload: the share and the history name B.
    ASSERT_TRUE(WaitUntil([] { return TransferSlotManager::UploadsContainer()->TransferSlots.isEmpty(); }, 30000));
    ShareLink* share = ShareLinkManager::Container()->GetShareLinkByUID(shareUid);
    ASSERT_NE(share, nullptr);
    EXPECT_TRUE(share->Recipients.join(" ").contains("Ben")) << share->Recipients.join(" ").toStdString();
    HistoryEntry* entry = HistoryEntryManager::Container()->GetEntryByShareUID(shareUid);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->PeerUID, benId);
    EXPECT_EQ(entry->PeerName, "Ben");
    EXPECT_EQ(entry->Status, 0);
    EXPECT_EQ(entry->FilePath, source);
    EXPECT_EQ(Sha256(source), digest);

    ben.process->write("quit\n");
    EXPECT_EQ(Finish(*ben.process, ben.out, 20000), 0) << ben.Tail();
}

// This process holds B's window; A is the real program. A shares a file by
// link; its https:// link, dropped on A's row of B's users page, is received
// like any other link: B asks A and the file arrives in B's dated folder.
TEST_F(AppEndToEnd, LinkDroppedOnAContactIsReceived)
{
    if (windowHeldBefore)
        return RunThisCaseAlone();
    auto homeA = MakeHome("a", "Ann");
    auto homeB = MakeHome("b", "Ben");
    const QString original = WriteRandomFile(homeA->Root() + "/Documents/dropped.bin", 1024 * 1024);
    const QByteArray digest = Sha256(original);
    const QDate started = QDate::currentDate();
    Running a;
    StartSignedIn(a, *homeA, 0);
    ASSERT_NO_FATAL_FAILURE(ShareByLink(a, *homeA, {original}));
    const QString linkString = LinkerString();
    ASSERT_FALSE(linkString.isEmpty()) << web.Requests().join("\n").toStdString();
    web.Reply("/unlinker.php", 200, linkString);

    homeB->Enter();
    SettingsManager::Init();
    HeldWindow held;
    MainWindow* window = held.window.get();
    held.Start();
    ASSERT_TRUE(WaitUntil([] { return SVSGetConnectionState() == 3; }, 30000));
    UserContact* ann = UserContactManager::Container()->CollectContact(homeA->Id(), "Ann", "ann@example.org", 0);
    ASSERT_NE(ann, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return ann->TreeItem != nullptr; }, 15000));

    auto* users = window->findChild<UsersForm*>("ContactsView");
    ASSERT_NE(users, nullptr);
    ModalAnswerer answerer;
    answerer.SetGraceMs(500);
    QMimeData data;
    data.setUrls({QUrl("https://" + web.HostPort() + "/fl.php?ID=abc")});
    EXPECT_TRUE(DropOnRow(users, ann->TreeItem, data));

    // The next tick takes the link: a download from A, and no box at all.
    ASSERT_TRUE(WaitUntil(
        [&] {
            return !TransferSlotManager::DownloadsContainer()->TransferSlots.isEmpty() || !answerer.Boxes().isEmpty();
        },
        15000));
    EXPECT_TRUE(answerer.Boxes().isEmpty()) << answerer.AllTexts().toStdString();
    ASSERT_FALSE(TransferSlotManager::DownloadsContainer()->TransferSlots.isEmpty());
    EXPECT_EQ(TransferSlotManager::DownloadsContainer()->TransferSlots.first()->PeerUID, homeA->Id());

    QString received;
    const bool arrived = WaitUntil(
        [&] {
            for (const QDate& day : {started, QDate::currentDate()}) {
                const QString path = homeB->Downloads() + "/" + day.toString("yyyy-MM-dd") + "_from_Ann/dropped.bin";
                if (QFileInfo(path).size() == 1024 * 1024)
                    received = path;
            }
            return !received.isEmpty();
        },
        kTransferMs);
    ASSERT_TRUE(arrived) << "A:\n" << a.Tail() << "\n" << FilesBelow(homeB->Root()).join("\n").toStdString();
    EXPECT_EQ(Sha256(received), digest);
    Quit(a, *homeA);
}

// This process holds A's window; B is the real program. A shares a file and
// stops sharing it; B, handed the link, asks A for it and is told the share
// is gone: its download ends as removed, in its list and in its history.
TEST_F(AppEndToEnd, StoppedShareEndsTheReceiversDownloadAsRemoved)
{
    if (windowHeldBefore)
        return RunThisCaseAlone();
    auto homeA = MakeHome("a", "Ann");
    auto homeB = MakeHome("b", "Ben");
    homeA->Enter();
    const QString original = WriteRandomFile(homeA->Root() + "/Documents/withdrawn.bin", 4096);

    SettingsManager::Init();
    HeldWindow held;
    MainWindow* window = held.window.get();
    held.Start();
    ASSERT_TRUE(WaitUntil([] { return SVSGetConnectionState() == 3; }, 30000));
    ASSERT_TRUE(WaitUntil([&] { return service->Count("LOGIN ") > 0; }, 30000));

    // A shares the file (the box with its link is closed) and stops sharing it.
    ModalAnswerer answerer;
    answerer.Escape();
    ShareLink* share = window->ProcessShareFilesAction({original}, nullptr);
    ASSERT_NE(share, nullptr);
    ASSERT_TRUE(answerer.WaitAnswered(1)) << "the box with its link";
    const QUuid shareUid = share->ShareUID;
    const QString linkString = LinkerString();
    ASSERT_FALSE(linkString.isEmpty()) << web.Requests().join("\n").toStdString();
    web.Reply("/unlinker.php", 200, linkString);
    answerer.Click("Yes");
    window->CancelShare(share);
    ASSERT_EQ(ShareLinkManager::Container()->GetShareLinkByUID(shareUid), nullptr);
    EXPECT_EQ(answerer.Unexpected(), 0) << answerer.AllTexts().toStdString();

    Running b;
    StartSignedIn(b, *homeB, 1);
    EXPECT_EQ(CommandExchange(homeB->CommandPort(), "<R><ACTION>ReceiveFile</ACTION><PARAMS><LINK>http://" +
                                                        web.HostPort().toUtf8() +
                                                        "/fl.php?ID=abc</LINK></PARAMS></R>"),
              "<Drovana><Error>0</Error></Drovana>");
    // A answers on its event loop; B marks its download removed and ends it.
    const bool ended = WaitUntil(
        [&] {
            b.out += b.process->readAll();
            return b.out.contains("<OnCanceledByPeer>") && b.out.contains("<MainWindow::FinishTransfer>");
        },
        60000);
    ASSERT_TRUE(ended) << b.Tail();
    Quit(b, *homeB);

    const QList<HistoryEntry*> history = LoadHistory(*homeB);
    ASSERT_EQ(history.size(), 1) << b.Tail();
    EXPECT_EQ(history[0]->PeerUID, homeA->Id());
    EXPECT_EQ(history[0]->Status, SV::HistoryRemoved);
    EXPECT_TRUE(QDir(homeB->DataLocation() + "/Downloads").entryList(QDir::Files).isEmpty()) << b.Tail();
    qDeleteAll(history);
}

// Ann's shared file is overwritten while Ben receives it: both transfers
// stop, and each side is told what is true: the file changed while it was
// sent (or, where the library cannot tell, that it was unreadable or
// changed), nothing promises that this version follows, and Ben is told
// that what arrived of it stays with the transfer until he removes it.
TEST_F(AppEndToEnd, SourceChangedWhileSentIsToldTruthfullyOnBothSides)
{
    auto homeA = MakeHome("a", "Ann");
    auto homeB = MakeHome("b", "Ben");
    constexpr qint64 kSize = 96 * 1024 * 1024;
    const QString original = WriteRandomFile(homeA->Root() + "/Documents/payload.bin", kSize);
    Running a, b;
    StartSignedIn(a, *homeA, 0);
    StartSignedIn(b, *homeB, 1);
    ASSERT_NO_FATAL_FAILURE(ShareByLink(a, *homeA, {original}));
    ReceiveByLink(*homeB);
    // Part of it is in Ben's incoming folder: Ann's file is written anew.
    const auto arrived = [&] { return LargestIncoming(*homeB); };
    ASSERT_TRUE(WaitUntil([&] { return arrived() > 4 * 1024 * 1024; }, kTransferMs)) << b.Tail();
    ASSERT_LT(arrived(), kSize) << "arrived whole before the change";
    WriteRandomFile(original, kSize);

    ASSERT_TRUE(b.Wait("<MainWindow::TellMissingFiles>", kTransferMs)) << "B:\n" << b.Tail() << "\nA:\n" << a.Tail();
    ASSERT_TRUE(a.Wait("<MainWindow::TellSourceProblems>", kTransferMs)) << "A:\n" << a.Tail();
    const qint64 kept = arrived();
    Quit(a, *homeA);
    Quit(b, *homeB);

    const auto warnings = [](const QList<NotificationData>& notices) { return WarningsNaming(notices, "payload.bin"); };
    const QList<NotificationData> told = LoadNotices(*homeA);
    const QStringList toldA = warnings(told);
    ASSERT_EQ(toldA.size(), 1) << NoticeTexts(told);
    EXPECT_TRUE(toldA[0].contains("changed while it was being sent")) << toldA[0].toStdString();
    EXPECT_TRUE(toldA[0].contains("Ben")) << toldA[0].toStdString();
    EXPECT_FALSE(toldA[0].contains("It is sent once it can be read.")) << toldA[0].toStdString();
    const QList<NotificationData> toldB = LoadNotices(*homeB);
    const QStringList textsB = warnings(toldB);
    ASSERT_EQ(textsB.size(), 1) << NoticeTexts(toldB);
    EXPECT_TRUE(textsB[0].contains("changed")) << textsB[0].toStdString();
    EXPECT_FALSE(textsB[0].contains("It follows if the sender can read it again.")) << textsB[0].toStdString();
    EXPECT_TRUE(textsB[0].contains("removing the transfer there deletes it")) << textsB[0].toStdString();
    // What arrived is kept with the transfer, as Ben is told.
    EXPECT_GT(kept, 0);
    EXPECT_FALSE(QDir(homeB->DataLocation() + "/Downloads").entryList({"*.dt.dat"}, QDir::Files).isEmpty());
}

// Ann shares a folder; one of its files is moved away while Ben receives the
// package. Both sides are told which file is missing, who has to do what and
// that it follows once it is back; the files that arrived are placed at once.
// Ben restarted still has his notice. Put back, the file follows into the
// same entry, and Ann's record counts no more bytes than the package holds.
// The files go in the folder's listing order, which differs between file
// systems: the file moved away is the last one sent, taken from the link.
TEST_F(AppEndToEnd, FileMovedAwayAtTheSenderIsNamedAndTheRestDelivered)
{
    auto homeA = MakeHome("a", "Ann");
    auto homeB = MakeHome("b", "Ben");
    const QString shared = homeA->Root() + "/Documents/One";
    const QHash<QString, qint64> sizes = {{"a.bin", 24 * 1024 * 1024}, {"b.bin", 24 * 1024 * 1024 + 1},
                                          {"c.bin", 24 * 1024 * 1024 + 7}};
    QHash<QString, QByteArray> digests;
    QStringList order;
    Running a, b;
    ASSERT_NO_FATAL_FAILURE(ShareFolderOfThree(a, b, *homeA, *homeB, sizes, digests, order));
    const QString gone = order.last();
    const QStringList kept = {order[0], order[1]};
    const QString goneName = "One/" + gone;
    ReceiveByLink(*homeB);

    // Part of the first file is at Ben's: the last one leaves its folder
    // before it is sent.
    const auto arrived = [&] { return LargestIncoming(*homeB); };
    ASSERT_TRUE(WaitUntil([&] { return arrived() > 2 * 1024 * 1024; }, kTransferMs)) << b.Tail();
    const QString away = homeA->Root() + "/" + gone + ".away";
    ASSERT_TRUE(QFile::rename(shared + "/" + gone, away));
    qint64 incoming = 0;
    for (const QFileInfo& info : QDir(homeB->Downloads() + "/Incoming").entryInfoList(QDir::Files))
        incoming += info.size();
    ASSERT_LT(incoming, sizes[kept[0]] + sizes[kept[1]]) << gone.toStdString() << " was sent before it left";

    // The two files that arrived are placed while the package waits.
    QString folder;
    const auto placed = [&](const QString& name) {
        return !folder.isEmpty() && QFileInfo(folder + "/One/" + name).size() == sizes[name];
    };
    ASSERT_TRUE(WaitUntil(
        [&] {
            folder = DatedFolderFrom(*homeB, "Ann");
            return placed(kept[0]) && placed(kept[1]);
        },
        kTransferMs))
        << "B:\n" << b.Tail() << "\nA:\n" << a.Tail() << "\n" << FilesBelow(homeB->Downloads()).join("\n").toStdString();
    for (const QString& name : kept)
        EXPECT_EQ(Sha256(folder + "/One/" + name), digests[name]) << name.toStdString();
    const QByteArray missingLine = "missing: QList(\"" + goneName.toUtf8() + "\")";
    ASSERT_TRUE(b.Wait(missingLine, kTransferMs)) << b.Tail();
    ASSERT_TRUE(a.Wait(missingLine, kTransferMs)) << a.Tail();
    Quit(a, *homeA);
    Quit(b, *homeB);

    // Each side keeps one notice of it for the next start, in true words.
    const auto warnings = [&](const QList<NotificationData>& notices) { return WarningsNaming(notices, gone); };
    const QList<NotificationData> toldA = LoadNotices(*homeA);
    ASSERT_EQ(warnings(toldA).size(), 1) << NoticeTexts(toldA);
    const QString textA = warnings(toldA)[0];
    EXPECT_TRUE(textA.contains("is no longer in")) << textA.toStdString();
    EXPECT_TRUE(textA.contains("Ben")) << textA.toStdString();
    EXPECT_TRUE(textA.contains("it is sent")) << textA.toStdString();
    EXPECT_FALSE(textA.contains(kept[0]) || textA.contains(kept[1])) << textA.toStdString();
    const QList<NotificationData> toldB = LoadNotices(*homeB);
    ASSERT_EQ(warnings(toldB).size(), 1) << NoticeTexts(toldB);
    const QString textB = warnings(toldB)[0];
    EXPECT_TRUE(textB.contains("\"" + goneName + "\" is no longer at the sender (Ann)")) << textB.toStdString();
    EXPECT_TRUE(textB.contains("It follows once Ann puts it back")) << textB.toStdString();
    EXPECT_FALSE(textB.contains("will not follow")) << textB.toStdString();
    EXPECT_TRUE(textB.contains("The other files were received.")) << textB.toStdString();

    // Started again, then the file is put back: it follows into the same entry.
    Running againA, againB;
    StartSignedIn(againA, *homeA, service->Count("LOGIN "));
    StartSignedIn(againB, *homeB, service->Count("LOGIN "));
    ASSERT_TRUE(QFile::rename(away, shared + "/" + gone));
    ASSERT_TRUE(WaitUntil([&] { return placed(gone); }, kTransferMs))
        << "B:\n" << againB.Tail() << "\nA:\n" << againA.Tail() << "\n"
        << FilesBelow(homeB->Downloads()).join("\n").toStdString();
    EXPECT_EQ(Sha256(folder + "/One/" + gone), digests[gone]);
    ASSERT_TRUE(againB.Wait("<MainWindow::CompleteTransfer>", kTransferMs)) << againB.Tail();
    ASSERT_TRUE(againA.Wait("<MainWindow::CompleteTransfer>", kTransferMs)) << againA.Tail();
    ASSERT_TRUE(WaitUntil(
        [&] { return QDir(homeA->DataLocation() + "/Uploads").entryList({"*.ut.dat"}, QDir::Files).isEmpty(); },
        kTransferMs))
        << againA.Tail();
    Quit(againA, *homeA);
    Quit(againB, *homeB);

    // One entry of three files, each once, nothing left in Incoming, and no
    // notice promising what has come.
    QStringList below = FilesBelow(folder);
    below.sort();
    EXPECT_EQ(below, (QStringList{folder + "/One/a.bin", folder + "/One/b.bin", folder + "/One/c.bin"}));
    EXPECT_TRUE(QDir(homeB->Downloads() + "/Incoming").entryList(QDir::Files).isEmpty())
        << FilesBelow(homeB->Downloads()).join("\n").toStdString();
    const QList<InboxEntry*> inbox = LoadAll<InboxEntry>(homeB->DataLocation() + "/Inbox", "*.ib.dat");
    ASSERT_EQ(inbox.size(), 1);
    EXPECT_EQ(inbox[0]->Files.size(), 3);
    qDeleteAll(inbox);
    EXPECT_TRUE(warnings(LoadNotices(*homeA)).isEmpty()) << NoticeTexts(LoadNotices(*homeA));
    EXPECT_TRUE(warnings(LoadNotices(*homeB)).isEmpty()) << NoticeTexts(LoadNotices(*homeB));
    const qint64 total = sizes["a.bin"] + sizes["b.bin"] + sizes["c.bin"];
    for (const UserHome* home : {homeA.get(), homeB.get()}) {
        const QList<HistoryEntry*> history = LoadHistory(*home);
        ASSERT_EQ(history.size(), 1);
        EXPECT_EQ(history[0]->Status, int(SV::HistoryCompleted));
        EXPECT_EQ(history[0]->TransferSize, total);
        EXPECT_EQ(history[0]->TransferredSize, total) << "side of " << history[0]->PeerName.toStdString();
        qDeleteAll(history);
    }
}

namespace
{
// Three files large enough that a test sees the second begun and not ended.
const QHash<QString, qint64> kLargeThree = {
    {"a.bin", 64 * 1024 * 1024 + 3}, {"b.bin", 64 * 1024 * 1024 + 5}, {"c.bin", 64 * 1024 * 1024 + 7}};

// The sizes of the files in the receiver's incoming folder: what has arrived
// of each file being received.
QList<qint64> IncomingSizes(const UserHome& home)
{
    QList<qint64> sizes;
    for (const QFileInfo& info : QDir(home.Downloads() + "/Incoming").entryInfoList(QDir::Files))
        sizes << info.size();
    return sizes;
}

// The first file of a package whole in the receiver's incoming folder, and
// some of the second there.
bool FirstWholeSecondBegun(const UserHome& home, qint64 firstSize)
{
    const QList<qint64> arrived = IncomingSizes(home);
    return arrived.size() == 2 && arrived.contains(firstSize) &&
           arrived[0] + arrived[1] - firstSize > 1024 * 1024;
}
}  // namespace

// Ann shares a folder. The first file arrives whole at Ben's, and Ben is
// killed inside the second; that one is moved away while he is down, and he
// starts again. The whole first file is placed with the last while the
// package waits for the second (the callbacks that told of it are gone with
// the killed run); put back, the second follows and nothing is received twice.
TEST_F(AppEndToEnd, AFileThatArrivedBeforeAReceiverRestartIsPlacedWhileItsSenderWaits)
{
    auto homeA = MakeHome("a", "Ann");
    auto homeB = MakeHome("b", "Ben");
    const QString shared = homeA->Root() + "/Documents/One";
    QHash<QString, QByteArray> digests;
    QStringList order;
    Running a, b;
    ASSERT_NO_FATAL_FAILURE(ShareFolderOfThree(a, b, *homeA, *homeB, kLargeThree, digests, order));
    const QHash<QString, qint64>& sizes = kLargeThree;
    const QString whole = order[0], gone = order[1], last = order[2];
    ReceiveByLink(*homeB);

    // The first file whole, part of the second: Ben is killed.
    ASSERT_TRUE(WaitUntil([&] { return FirstWholeSecondBegun(*homeB, sizes[whole]); }, kTransferMs)) << b.Tail();
    b.process->kill();
    b.process->waitForFinished(10000);
    qint64 second = 0;
    for (qint64 size : IncomingSizes(*homeB))
        second = size == sizes[whole] ? second : size;
    ASSERT_LT(second, sizes[gone]) << "the second file arrived whole before the kill";
    const QString away = homeA->Root() + "/" + gone + ".away";
    ASSERT_TRUE(QFile::rename(shared + "/" + gone, away));

    Running again;
    StartSignedIn(again, *homeB, service->Count("LOGIN "));
    QString folder;
    const auto placed = [&](const QString& name) {
        return !folder.isEmpty() && QFileInfo(folder + "/One/" + name).size() == sizes[name];
    };
    ASSERT_TRUE(WaitUntil(
        [&] {
            folder = DatedFolderFrom(*homeB, "Ann");
            return placed(whole) && placed(last);
        },
        kTransferMs))
        << "B:\n" << again.Tail() << "\nA:\n" << a.Tail() << "\n"
        << FilesBelow(homeB->Downloads()).join("\n").toStdString();
    for (const QString& name : {whole, last})
        EXPECT_EQ(Sha256(folder + "/One/" + name), digests[name]) << name.toStdString();
    const QByteArray missingLine = "missing: QList(\"One/" + gone.toUtf8() + "\")";
    ASSERT_TRUE(again.Wait(missingLine, kTransferMs)) << again.Tail();

    // Put back: it follows, and what was placed is not received again.
    ASSERT_TRUE(QFile::rename(away, shared + "/" + gone));
    qsizetype mostIncoming = 0;
    ASSERT_TRUE(WaitUntil(
        [&] {
            mostIncoming = qMax(mostIncoming, IncomingSizes(*homeB).size());
            return placed(gone);
        },
        kTransferMs))
        << "B:\n" << again.Tail() << "\nA:\n" << a.Tail();
    EXPECT_EQ(Sha256(folder + "/One/" + gone), digests[gone]);
    EXPECT_EQ(mostIncoming, 1) << "a placed file came again";
    ASSERT_TRUE(again.Wait("<MainWindow::CompleteTransfer>", kTransferMs)) << again.Tail();
    Quit(a, *homeA);
    Quit(again, *homeB);
    QStringList below = FilesBelow(folder);
    below.sort();
    EXPECT_EQ(below, (QStringList{folder + "/One/a.bin", folder + "/One/b.bin", folder + "/One/c.bin"}));
    EXPECT_TRUE(QDir(homeB->Downloads() + "/Incoming").entryList(QDir::Files).isEmpty())
        << FilesBelow(homeB->Downloads()).join("\n").toStdString();
}

// A file of Ann's package goes away and comes back with other content: after
// part of it reached Ben (larger, or of the same size) or before any of it
// did (of another size). It cannot follow as offered: both sides are told it
// changed, and the package ends on both as for a file that could not be sent.
struct ComesBackChanged {
    const char* what;
    bool partSent;
    qint64 grownBy;
};

void PrintTo(const ComesBackChanged& change, std::ostream* out)
{
    *out << change.what;
}

class MissingFile : public AppEndToEnd, public ::testing::WithParamInterface<ComesBackChanged>
{
};

TEST_P(MissingFile, PutBackChangedIsToldAsChangedOnBothSides)
{
    const ComesBackChanged& change = GetParam();
    auto homeA = MakeHome("a", "Ann");
    auto homeB = MakeHome("b", "Ben");
    const QString shared = homeA->Root() + "/Documents/One";
    QHash<QString, QByteArray> digests;
    QStringList order;
    Running a, b;
    ASSERT_NO_FATAL_FAILURE(ShareFolderOfThree(a, b, *homeA, *homeB, kLargeThree, digests, order));
    const QHash<QString, qint64>& sizes = kLargeThree;
    // Part sent: Ben is killed inside the second file, which leaves while he
    // is down (an open file would still be read to its end). Else the last
    // file leaves early in the first.
    const QString gone = change.partSent ? order[1] : order[2];
    const QString goneName = "One/" + gone;
    ReceiveByLink(*homeB);
    const QString away = homeA->Root() + "/" + gone + ".away";
    Running again;
    Running& receiver = change.partSent ? again : b;
    if (change.partSent) {
        ASSERT_TRUE(WaitUntil([&] { return FirstWholeSecondBegun(*homeB, sizes[order[0]]); }, kTransferMs))
            << b.Tail();
        b.process->kill();
        b.process->waitForFinished(10000);
        ASSERT_FALSE(IncomingSizes(*homeB).contains(sizes[gone])) << "the second file arrived whole before the kill";
        ASSERT_TRUE(QFile::rename(shared + "/" + gone, away));
        StartSignedIn(again, *homeB, service->Count("LOGIN "));
    } else {
        ASSERT_TRUE(WaitUntil([&] { return LargestIncoming(*homeB) > 2 * 1024 * 1024; }, kTransferMs)) << b.Tail();
        ASSERT_TRUE(QFile::rename(shared + "/" + gone, away));
        ASSERT_EQ(IncomingSizes(*homeB).size(), 1) << gone.toStdString() << " was begun before it left";
    }
    const QByteArray missingLine = "missing: QList(\"" + goneName.toUtf8() + "\")";
    ASSERT_TRUE(receiver.Wait(missingLine, kTransferMs)) << "B:\n" << receiver.Tail() << "\nA:\n" << a.Tail();
    ASSERT_TRUE(a.Wait(missingLine, kTransferMs)) << a.Tail();

    QFile::remove(away);
    WriteRandomFile(shared + "/" + gone, sizes[gone] + change.grownBy);
    const QByteArray changedLine = "changed: QList(\"" + goneName.toUtf8() + "\")";
    // None of it had arrived: the receiver says so.
    const QByteArray receiverLine =
        change.partSent ? changedLine : "changed, nothing arrived: QList(\"" + goneName.toUtf8() + "\")";
    ASSERT_TRUE(receiver.Wait(receiverLine, kTransferMs)) << "B:\n" << receiver.Tail() << "\nA:\n" << a.Tail();
    // A file none of which had left is told to its sender as changed before
    // it was sent, not while.
    const QByteArray senderLine =
        change.partSent ? changedLine : "changed, nothing sent: QList(\"" + goneName.toUtf8() + "\")";
    ASSERT_TRUE(a.Wait(senderLine, kTransferMs)) << "A:\n" << a.Tail();
    Quit(a, *homeA);
    Quit(receiver, *homeB);

    const QList<NotificationData> toldA = LoadNotices(*homeA);
    const QStringList textsA = WarningsNaming(toldA, gone);
    ASSERT_EQ(textsA.size(), 1) << NoticeTexts(toldA);
    EXPECT_TRUE(textsA[0].contains(change.partSent ? "changed while it was being sent" : "changed before any of it was sent"))
        << textsA[0].toStdString();
    EXPECT_FALSE(textsA[0].contains("could not be read")) << textsA[0].toStdString();
    const QList<NotificationData> toldB = LoadNotices(*homeB);
    const QStringList textsB = WarningsNaming(toldB, gone);
    ASSERT_EQ(textsB.size(), 1) << NoticeTexts(toldB);
    EXPECT_TRUE(textsB[0].contains(change.partSent ? "changed at the sender (Ann)"
                                                   : "changed at the sender (Ann) before any of it arrived"))
        << textsB[0].toStdString();
    EXPECT_FALSE(textsB[0].contains("It follows once Ann puts it back")) << textsB[0].toStdString();
    EXPECT_FALSE(textsB[0].contains("could not be read")) << textsB[0].toStdString();
    EXPECT_TRUE(textsB[0].contains("The other files were received.")) << textsB[0].toStdString();
}

INSTANTIATE_TEST_SUITE_P(AppEndToEnd, MissingFile,
                         ::testing::Values(ComesBackChanged{"PartSentLarger", true, 1024 * 1024},
                                           ComesBackChanged{"PartSentSameSize", true, 0},
                                           ComesBackChanged{"NothingSentLarger", false, 1024 * 1024}),
                         [](const ::testing::TestParamInfo<ComesBackChanged>& info) {
                             return std::string(info.param.what);
                         });

// The program ended at once (as a crash or power cut ends it) at a step of
// the end of a transfer, on the receiver's side, the sender's or both, then
// started again: the records agree with the files. Ben has one inbox entry,
// the file once in one dated folder, one history record naming it; Ann one
// record and Ben once among the share's recipients.
struct EndCrash {
    const char* what;
    // The step each side ends at (DROVANA_TEST_CRASH_AT), null for none;
    // "kill" is a SIGKILL as soon as the side logs that its transfer ended.
    const char* receiver;
    const char* sender;
};

void PrintTo(const EndCrash& crash, std::ostream* out)
{
    *out << crash.what;
}

class CrashAtTheEnd : public AppEndToEnd, public ::testing::WithParamInterface<EndCrash>
{
};

TEST_P(CrashAtTheEnd, LeavesRecordsThatAgreeWithTheFiles)
{
    const EndCrash& crash = GetParam();
    auto homeA = MakeHome("a", "Ann");
    auto homeB = MakeHome("b", "Ben");
    const QString original = WriteRandomFile(homeA->Root() + "/Documents/payload.bin", 1024 * 1024 + 3);
    const QByteArray digest = Sha256(original);
    const auto crashes = [](const char* step) { return step != nullptr && QByteArray(step) != "kill"; };
    if (crashes(crash.sender))
        homeA->SetVariable("DROVANA_TEST_CRASH_AT", crash.sender);
    if (crashes(crash.receiver))
        homeB->SetVariable("DROVANA_TEST_CRASH_AT", crash.receiver);

    Running a, b;
    StartSignedIn(a, *homeA, 0);
    StartSignedIn(b, *homeB, 1);
    ASSERT_NO_FATAL_FAILURE(ShareByLink(a, *homeA, {original}));
    ReceiveByLink(*homeB);

    // Each side that crashes ends at its step; the other runs on. A side
    // that never gets there is killed all the same, so that its start
    // again finds no earlier instance.
    const auto end = [&](Running& run, const char* step) {
        if (step == nullptr)
            return;
        const bool kill = QByteArray(step) == "kill";
        const bool reached = run.Wait(kill ? QByteArray("<MainWindow::CompleteTransfer>")
                                           : "<CrashPointForTests> " + QByteArray(step),
                                      kTransferMs);
        if (kill || !reached) {
            run.process->kill();
            run.process->waitForFinished(10000);
        }
        ASSERT_TRUE(reached) << run.Tail();
        if (!kill)
            EXPECT_EQ(Finish(*run.process, run.out, 20000), 137) << run.Tail();
    };
    // The sender ends only once the receiver's library has told it so. A
    // receiver killed as it logs its end is killed after the sender's end. A
    // receiver that ends at a step of its own ends first, and may end before
    // its library told the sender: then the sender ends once the receiver is
    // started again.
    Running againA, againB;
    homeA->SetVariable("DROVANA_TEST_CRASH_AT", "");
    homeB->SetVariable("DROVANA_TEST_CRASH_AT", "");
    const QByteArray senderEnds = crash.sender == nullptr           ? QByteArray()
                                  : QByteArray(crash.sender) == "kill" ? QByteArray("<MainWindow::CompleteTransfer>")
                                                                       : "<CrashPointForTests> " + QByteArray(crash.sender);
    bool receiverStarted = false;
    if (crashes(crash.receiver) && crash.sender) {
        ASSERT_NO_FATAL_FAILURE(end(b, crash.receiver));
        if (!a.Wait(senderEnds, 15000)) {
            StartSignedIn(againB, *homeB, service->Count("LOGIN "));
            receiverStarted = true;
        }
        ASSERT_NO_FATAL_FAILURE(end(a, crash.sender));
    } else {
        ASSERT_NO_FATAL_FAILURE(end(a, crash.sender));
        ASSERT_NO_FATAL_FAILURE(end(b, crash.receiver));
    }

    // Started again as usual: what a crash cut short ends once.
    Running& runA = crash.sender ? againA : a;
    Running& runB = crash.receiver ? againB : b;
    if (crash.sender)
        StartSignedIn(againA, *homeA, service->Count("LOGIN "));
    if (crash.receiver && !receiverStarted)
        StartSignedIn(againB, *homeB, service->Count("LOGIN "));
    const auto noSlots = [](const UserHome& home, const char* folder, const char* pattern) {
        return QDir(home.DataLocation() + "/" + folder).entryList({pattern}, QDir::Files).isEmpty();
    };
    ASSERT_TRUE(WaitUntil([&] { return noSlots(*homeB, "Downloads", "*.dt.dat"); }, kTransferMs))
        << "B:\n" << runB.Tail() << "\nA:\n" << runA.Tail();
    ASSERT_TRUE(WaitUntil([&] { return noSlots(*homeA, "Uploads", "*.ut.dat"); }, kTransferMs))
        << "A:\n" << runA.Tail() << "\nB:\n" << runB.Tail();
    Quit(runA, *homeA);
    Quit(runB, *homeB);

    // Ben: the file once, in one dated folder, and records that name it.
    const QStringList dated = QDir(homeB->Downloads()).entryList({"*_from_Ann*"}, QDir::Dirs);
    ASSERT_EQ(dated.size(), 1) << FilesBelow(homeB->Downloads()).join("\n").toStdString();
    const QString received = homeB->Downloads() + "/" + dated[0] + "/payload.bin";
    EXPECT_EQ(Sha256(received), digest);
    EXPECT_TRUE(QDir(homeB->Downloads() + "/Incoming").entryList(QDir::Files).isEmpty())
        << FilesBelow(homeB->Downloads()).join("\n").toStdString();
    QList<InboxEntry*> inbox = LoadAll<InboxEntry>(homeB->DataLocation() + "/Inbox", "*.ib.dat");
    ASSERT_EQ(inbox.size(), 1) << runB.Tail();
    ASSERT_EQ(inbox[0]->Files.size(), 1);
    EXPECT_NE(inbox[0]->Files[0]->MovedTime, 0);
    EXPECT_EQ(QFileInfo(inbox[0]->Files[0]->GetDestinationPath(inbox[0]->EntryFolder)).absoluteFilePath(),
              QFileInfo(received).absoluteFilePath());
    qDeleteAll(inbox);
    QList<HistoryEntry*> history = LoadHistory(*homeB);
    ASSERT_EQ(history.size(), 1) << runB.Tail();
    EXPECT_EQ(history[0]->Status, int(SV::HistoryCompleted));
    EXPECT_EQ(QFileInfo(history[0]->FilePath).absoluteFilePath(), QFileInfo(received).absoluteFilePath());
    qDeleteAll(history);

    // Ann: one record, Ben once among the recipients.
    history = LoadHistory(*homeA);
    ASSERT_EQ(history.size(), 1) << runA.Tail();
    EXPECT_EQ(history[0]->Status, int(SV::HistoryCompleted));
    EXPECT_EQ(history[0]->PeerName, "Ben");
    qDeleteAll(history);
    const QList<ShareLink*> shares = LoadAll<ShareLink>(homeA->DataLocation() + "/Shares", "*.sl.dat");
    ASSERT_EQ(shares.size(), 1);
    EXPECT_EQ(shares[0]->Recipients.size(), 1) << shares[0]->Recipients.join(" ").toStdString() << runA.Tail();
    EXPECT_TRUE(shares[0]->Recipients.join(" ").contains("Ben"));
    qDeleteAll(shares);
}

INSTANTIATE_TEST_SUITE_P(
    AppEndToEnd, CrashAtTheEnd,
    ::testing::Values(EndCrash{"BothKilledWhenTheyEnd", "kill", "kill"},
                      EndCrash{"InboxWrittenAndSenderRecorded", "inbox-written", "history-written"},
                      EndCrash{"FilesMovedAndRecipientWritten", "files-moved", "recipients-written"},
                      EndCrash{"ReceiverRecorded", "history-written", nullptr},
                      // Ends as its library reports the package received,
                      // before its session told the sender.
                      EndCrash{"ReceiverEndsBeforeTellingTheSender", "completion-heard", nullptr},
                      EndCrash{"ReceiverEndsBeforeTellingAndSenderRecorded", "completion-heard", "history-written"},
                      // Ends as its last byte is acknowledged, before its
                      // session told the receiver that nothing follows.
                      EndCrash{"SenderEndsAfterItsLastByte", nullptr, "last-byte-acknowledged"}),
    [](const ::testing::TestParamInfo<EndCrash>& info) { return std::string(info.param.what); });
