#include "mainwindowkit.h"

#include <QDir>

#include "cfake.h"
#include "notificationmanager.h"
#include "settingsmanager.h"
#include "sysutils.h"
#include "testclock.h"
#include "testenvironment.h"
#include "transferslot.h"
#include "transferslotmanager.h"

quint64 MainWindowTest::s_Free = 0;

void MainWindowTest::SetUp()
{
    ModelTest::SetUp();
    SettingsManager::PropertyBag* bag = SettingsManager::PropBag();
    bag->Loaded = false;
    SettingsManager::SetMyName("Anna Berg");
    SettingsManager::SetMyEmail("anna@example.org");
    m_Downloads = TestEnvironment::Root() + "/Downloads";
    QDir().mkpath(m_Downloads);
    SettingsManager::SetDownloadFolder(m_Downloads);
    QDir().mkpath(SettingsManager::IncomingFolder());
    bag->Loaded = true;
    bag->MaxDownloads = 5;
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
    emit container->TransferSlotAdded(slot);
    return slot;
}

bool MainWindowTest::PassUntil(const std::function<bool()>& condition, int passes)
{
    for (int i = 0; i < passes; ++i) {
        TestClock::Advance(250);
        m_Window->ValidateTransfersList();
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
