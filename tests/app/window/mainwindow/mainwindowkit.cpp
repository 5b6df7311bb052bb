#include "mainwindowkit.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <utility>

#include "backgroundwriter.h"
#include "cfake.h"
#include "historyentrymanager.h"
#include "inboxcopier.h"
#include "inboxentry.h"
#include "inboxentrymanager.h"
#include "sharelink.h"
#include "sharelinkmanager.h"
#include "notificationmanager.h"
#include "settingsmanager.h"
#include "sysutils.h"
#include "testclock.h"
#include "testenvironment.h"
#include "transferslot.h"
#include "transferslotmanager.h"
#include "usercontactmanager.h"

quint64 MainWindowTest::s_Free = 0;

const EndCase kEnds[4] = {{"download completed", SV::Download, SV::COMPLETED, SV::HistoryCompleted},
                          {"upload completed", SV::Upload, SV::COMPLETED, SV::HistoryCompleted},
                          {"download removed", SV::Download, SV::REMOVED, SV::HistoryRemoved},
                          {"upload removed", SV::Upload, SV::REMOVED, SV::HistoryRemoved}};

namespace {

// Takes what an earlier case of this process left out of a list: it stays
// reachable here (something may still point at it), no longer in the list.
template <typename T>
void Park(QList<T*>& list)
{
    static QList<T*> parked;
    parked += std::exchange(list, {});
}

template <typename K, typename T>
void Park(QMap<K, T*>& map)
{
    static QList<T*> parked;
    parked += std::exchange(map, {}).values();
}

}  // namespace

void MainWindowTest::DropLists()
{
    Park(TransferSlotManager::DownloadsContainer()->TransferSlots);
    Park(TransferSlotManager::UploadsContainer()->TransferSlots);
    Park(InboxEntryManager::Container()->InboxEntries);
    Park(ShareLinkManager::Container()->ShareLinks);
    Park(HistoryEntryManager::Container()->HistoryEntries);
    // The traffic counters, as a start with no History.dat finds them.
    HistoryEntryManager::Container()->UploadBytes = 0;
    HistoryEntryManager::Container()->DownloadBytes = 0;
    Park(UserContactManager::Container()->Contacts);
    if (NotificationManager::_PropBag)
        Park(NotificationManager::_PropBag->Notifications);
}

void MainWindowTest::SetUp()
{
    ModelTest::SetUp();
    // An earlier case of this process may have held the data files' writer.
    BackgroundWriter::Shared()->HoldForTests(false);
    // Cases share the process's lists, its data folder and its root folder:
    // each starts from empty lists, an empty data folder (what an earlier
    // case stored would be loaded) and a download folder of its own.
    const QString data = SettingsManager::DataLocation();
    ASSERT_TRUE(data.startsWith(TestEnvironment::Root() + "/"));
    QDir(data).removeRecursively();
    QDir().mkpath(data);
    DropLists();
    ASSERT_TRUE(m_Case.isValid());
    // The settings too start as at a first start (a tab, an update state or
    // a tour step an earlier case left would change what the window shows),
    // kept for this user's id.
    SettingsManager::PropertyBag* bag = SettingsManager::PropBag();
    {
        QSettings settings;
        settings.clear();
        settings.setValue("User/UserGUID", SettingsManager::MyGUID().toString());
        settings.sync();
    }
    *bag = SettingsManager::PropertyBag();
    SettingsManager::Load();
    bag->Loaded = false;
    SettingsManager::SetMyName("Anna Berg");
    SettingsManager::SetMyEmail("anna@example.org");
    m_Downloads = m_Case.path() + "/Downloads";
    QDir().mkpath(m_Downloads);
    SettingsManager::SetDownloadFolder(m_Downloads);
    QDir().mkpath(SettingsManager::IncomingFolder());
    bag->Loaded = true;
    bag->Quitting = false;
    bag->MaxDownloads = 5;
    // Counted per user: a user who has shared nothing yet.
    bag->InboundSharesCount = 0;
    bag->OutboundSharesCount = 0;
    bag->MaxUploads = 5;
    bag->UpdateCheckTime = QDateTime::fromMSecsSinceEpoch(kStartMs);
    bag->UpdateCheckInterval = 1440;
    s_Free = 10ull * 1024 * 1024 * 1024;
    SysUtils::SetSpaceSource([](const QString&, quint64& total, quint64& free) {
        total = 2 * s_Free + 1;
        free = s_Free;
        return true;
    });
}

void MainWindowTest::TearDown()
{
    SysUtils::SetSpaceSource({});
    ModelTest::TearDown();
}

MainWindow* MainWindowTest::Window(bool preInit)
{
    m_Window = std::make_unique<MainWindow>();
    SettingsManager::PropBag()->MainWnd = m_Window.get();
    if (preInit)
        m_Window->PreInit();
    return m_Window.get();
}

TransferSlot* MainWindowTest::AddSlot(SV::TransferType type, unsigned long id, int status, const QStringList& files)
{
    TransferSlot* slot = NewSlot(type, id);
    for (const QString& name : files) {
        auto* file = new TransferSlotFile(QUuid::createUuid().toString(), name, 4);
        slot->Files.append(file);
        if (type == SV::Download)
            WriteAll(file->GetIncomingFilePath(), "data");
    }
    slot->FileCount = files.size();
    slot->TransferName = files.value(0);
    cfake::SetTransferStatus(id, status);
    TransferSlotManager* container =
        type == SV::Download ? TransferSlotManager::DownloadsContainer() : TransferSlotManager::UploadsContainer();
    container->TransferSlots.append(slot);
    EXPECT_TRUE(slot->Save(container->TransferSlotFilePath(slot)));
    emit container->TransferSlotAdded(slot);
    return slot;
}

TransferSlot* MainWindowTest::AddEndingSlot(const EndCase& end, unsigned long id)
{
    TransferSlot* slot = AddSlot(end.Type, id, end.Status, {"a.txt"});
    auto* share = new ShareLink;
    share->ShareUID = slot->ShareUID;
    ShareLinkManager::Container()->ShareLinks.append(share);
    return slot;
}

MainWindow* MainWindowTest::Restart()
{
    BackgroundWriter::Shared()->AbandonForTests();
    SettingsManager::PropBag()->MainWnd = nullptr;
    m_Window.reset();
    DropLists();
    return Window();
}

QString MainWindowTest::BlockTodaysFolderFromAnn() const
{
    const QString day = QDateTime::fromMSecsSinceEpoch(TestClock::Now()).toString("yyyy-MM-dd");
    const QString folder = m_Downloads + "/" + day + "_from_Ann";
    return QFile::link(m_Downloads + "/nowhere", folder) ? folder : QString();
}

QUuid MainWindowTest::ReceiveFromAnn(unsigned long id, const QStringList& files)
{
    TransferSlot* slot = AddSlot(SV::Download, id, SV::COMPLETED, files);
    slot->PeerName = "Ann";
    const QUuid uid = slot->TransferUID;
    return PassUntil([] { return TransferSlotManager::DownloadsContainer()->TransferSlots.isEmpty(); }) ? uid : QUuid();
}

void MainWindowTest::PassAnHour()
{
    for (int minute = 0; minute < 60; ++minute) {
        TestClock::Advance(60 * 1000);
        m_Window->ValidateTransfersList();
    }
}

bool MainWindowTest::PassUntilMoved(InboxEntry* entry)
{
    return PassUntil([entry] {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
        return entry->FilesAwaitingMove().isEmpty();
    });
}

bool MainWindowTest::PassUntil(const std::function<bool()>& condition, int passes)
{
    for (int i = 0; i < passes; ++i) {
        // The copies to another volume a pass began are made by the next, as
        // the copier's thread makes small ones in a quarter of a second.
        InboxCopier::Shared()->Wait();
        TestClock::Advance(250);
        m_Window->ValidateTransfersList();
        // The ends' writes went to the disk on the data files' writer: the
        // pass takes in their reports, as the event loop would.
        HistoryEntryManager::Container()->FinishBackgroundCommits();
        if (condition())
            return true;
    }
    return false;
}

QStringList MainWindowTest::RequestsWith(const QString& text) const
{
    QStringList lines;
    for (const QString& line : m_Web->Requests())
        if (line.contains(text))
            lines << line;
    return lines;
}

QStringList MainWindowTest::NoticeTexts() const
{
    QStringList texts;
    if (NotificationManager::_PropBag)
        for (const Notification* notice : NotificationManager::_PropBag->Notifications)
            texts << notice->Text;
    return texts;
}
