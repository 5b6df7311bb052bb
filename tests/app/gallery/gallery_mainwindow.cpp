// Gallery of the main window: the inbox with a package awaiting approval
// under the pointer, the shares page with the badge, both tour tips, the
// approve notice, the notice of a file kept in the incoming folder, the
// notices of files the sender did not deliver (on both sides), of a file
// put under another name and of an end that waits for room on the disk, the
// update message and the disk-full box.
#include <QApplication>
#include <QDate>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QElapsedTimer>
#include <QMutexLocker>
#include <QTimer>
#include <gtest/gtest.h>
#include <memory>
#include <utility>

#include "cfake.h"
#include "datafile.h"
#include "gallery.h"
#include "guidetip.h"
#include "inboxentry.h"
#include "inboxentrymanager.h"
#include "inboxform.h"
#include "listkit.h"
#include "modalanswerer.h"
#include "mainwindow.h"
#include "nativemethods.h"
#include "notificationmanager.h"
#include "settingsmanager.h"
#include "sharelink.h"
#include "sharelinkmanager.h"
#include "usercontactmanager.h"
#include "transferslot.h"
#include "transferslotmanager.h"
#include "transferswindow.h"
#include "ui_mainwindow.h"

namespace
{
// A received package from `peer`, its files moved into its entry folder.
InboxEntry* Package(const QStringList& names, const QString& peer, const QString& email, bool pending)
{
    TransferSlot slot;
    slot.TransferType = SV::Download;
    slot.TransferUID = QUuid::createUuid();
    slot.ShareUID = QUuid::createUuid();
    slot.PeerUID = QUuid::createUuid();
    slot.PeerName = peer;
    slot.PeerAddress = email;
    slot.PendingApproval = pending;
    for (const QString& name : names) {
        auto* file = new TransferSlotFile(QUuid::createUuid().toString(), name, 1234567);
        slot.Files.append(file);
        QDir().mkpath(QFileInfo(file->GetIncomingFilePath()).absolutePath());
        QFile data(file->GetIncomingFilePath());
        // Of the size the transfer names (sparse): only that is delivered.
        if (data.open(QIODevice::WriteOnly)) {
            data.write("data");
            data.resize(1234567);
        }
    }
    slot.FileCount = names.size();
    auto* entry = new InboxEntry(&slot);
    InboxEntryManager::Container()->InboxEntries.append(entry);
    return entry;
}

// Takes a screen shot while a modal box of `call` is open, then closes it.
// Shot once the box is up and has settled; a loaded machine may take longer
// than any fixed delay to show it, and a box never closed would hang here.
void ShotOfModal(const QString& name, const std::function<void()>& call)
{
    auto* poll = new QTimer;
    QElapsedTimer waited;
    waited.start();
    QObject::connect(poll, &QTimer::timeout, [poll, name, waited, shown = qint64(-1)]() mutable {
        QWidget* modal = QApplication::activeModalWidget();
        if (modal && shown < 0)
            shown = waited.elapsed();
        if (modal && waited.elapsed() - shown < 400)
            return;
        if (!modal && waited.elapsed() < 60000)
            return;
        poll->stop();
        poll->deleteLater();
        EXPECT_NE(modal, nullptr) << qPrintable(name) << ": no box came up";
        EXPECT_TRUE(Gallery::ScreenShot(name));
        if (modal)
            modal->close();
    });
    poll->start(50);
    call();
}

// Whether a warning of the transfer is listed. A delivery that lists files
// tells what did not arrive only once its entry is written, off the window
// thread: its shot waits for that.
bool WarningListed(const QUuid& transfer)
{
    NotificationManagerPropertyBag* notices = NotificationManager::_PropBag;
    QMutexLocker lock(&notices->Mutex);
    for (const Notification* notice : notices->Notifications)
        if (notice->UID == transfer && notice->Icon == Notification::Warning)
            return true;
    return false;
}
}  // namespace

TEST(Gallery, MainWindowPagesTipsAndBoxes)
{
    // Every web request of the window stays on the local machine.
    for (const char* kind : {"MAIN", "SITE", "LINK", "STATS", "UPDATE"})
        qputenv(QByteArray("DROVANA_HOST_") + kind, "127.0.0.1:9");
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    // The window's data files (none is meant to be written) stay in it too.
    const QByteArray dataHome = qgetenv("XDG_DATA_HOME");
    qputenv("XDG_DATA_HOME", QFile::encodeName(folder.path() + "/data"));
    SettingsManager::PropertyBag* bag = SettingsManager::PropBag();
    MainWindow* previous = bag->MainWnd;
    bag->Loaded = false;
    SettingsManager::SetMyName("Anna Berg");
    SettingsManager::SetMyEmail("anna@example.org");
    SettingsManager::SetDownloadFolder(folder.path());
    bag->ProductTourMainStep = 0;
    // An update exists (the update box offers it), and the user was told of
    // it already: the window's own check shows no box of its own, at a
    // moment that depends on the machine's speed, which nobody would close.
    const int updateState = std::exchange(bag->UpdateState, 2);
    const int notifiedUpdateState = std::exchange(bag->NotifiedUpdateState, 2);

    // The window starts from empty models: earlier cases' objects keep rows
    // of pages that are gone. They are put back at the end.
    auto& shares = ShareLinkManager::Container()->ShareLinks;
    auto& inbox = InboxEntryManager::Container()->InboxEntries;
    auto& contacts = UserContactManager::Container()->Contacts;
    auto& uploads = TransferSlotManager::UploadsContainer()->TransferSlots;
    auto& downloads = TransferSlotManager::DownloadsContainer()->TransferSlots;
    const auto savedShares = std::exchange(shares, {});
    const auto savedInbox = std::exchange(inbox, {});
    const auto savedContacts = std::exchange(contacts, {});
    const auto savedUploads = std::exchange(uploads, {});
    const auto savedDownloads = std::exchange(downloads, {});

    QList<InboxEntry*> entries = {
        Package({"Quarterly report.pdf"}, "Bob Lund", "bob@example.org", false),
        Package({"beach.jpg", "dunes.jpg", "sunset.jpg"}, "Cid Moe", "cid@example.org", false),
        Package({"Band rehearsal.mp3"}, "Dana Roe", "dana@example.org", true),
    };

    auto window = std::make_unique<MainWindow>();
    MainWindow* w = window.get();
    bag->MainWnd = w;
    Ui::MainWindow* ui = w->Form();
    ui->SharesView->Init();
    ui->ContactsView->Init();
    ui->InBoxView->Init();
    w->SwitchTab(1);
    w->setGeometry(40, 40, 950, 450);
    w->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
    HoverAt(ui->InBoxView->ui.treeWidget, RowCenter(ui->InBoxView->ui.treeWidget, 0));
    QTest::qWait(30);
    EXPECT_EQ(Gallery::Shot(w, "mainwindow-inbox", {"Share Files", "Transfer Log", "Approve", "Reject", "Date", "Disconnected"}),
              QStringList());

    w->SwitchTab(0);
    w->UpdateInboxTabBadge(3);
    EXPECT_EQ(Gallery::Shot(w, "mainwindow-shares-badge", {"Share Files", "Transfer Log"}), QStringList());

    // The tour: the getting-started tip, then the inbox tip once a download exists.
    w->Init();
    // The first tick works off the raise request of the program's own command line.
    w->ValidateCommandQueues();
    w->activateWindow();
    QTest::qWait(100);
    w->ProductTourTriger(nullptr);
    EXPECT_TRUE(w->GuideTipWidget()->isVisible());
    EXPECT_TRUE(Gallery::ScreenShot("mainwindow-tour-started"));
    w->GuideTipWidget()->AutoHideTriger();
    auto owned = std::make_unique<TransferSlot>();
    TransferSlot* download = owned.get();
    download->TransferType = SV::Download;
    download->TransferUID = QUuid::createUuid();
    download->ShareUID = QUuid::createUuid();
    download->PeerName = "Eve Stone";
    download->TransferName = "Lecture notes.zip";
    download->TransferSize = 52428800;
    download->Files.append(new TransferSlotFile(QUuid::createUuid().toString(), "Lecture notes.zip", 52428800));
    // Paused, as the fake reports it: a pass leaves it in the list (a
    // transfer the fake does not know is ended and deleted).
    cfake::SetDownloadId(NativeMethods::Bytes(download->TransferUID), 77);
    cfake::SetTransferStatus(77, SV::PAUSED);
    TransferSlotManager::DownloadsContainer()->TransferSlots.append(download);
    w->ProductTourTriger(nullptr);
    EXPECT_EQ(w->GuideTipWidget()->Id(), 2);
    EXPECT_TRUE(Gallery::ScreenShot("mainwindow-tour-inbox"));
    w->GuideTipWidget()->AutoHideTriger();

    w->ShowApproveRejectNotification(download);
    EXPECT_TRUE(Gallery::ScreenShot("mainwindow-approve-notice"));
    NotificationManager::_PropBag->RemoveNotifications(Notification::Approve);
    TransferSlotManager::DownloadsContainer()->TransferSlots.removeAll(download);

    // A download whose file could not be put in its dated folder (a link to
    // nowhere holds the name): the notice says where it is and why.
    for (const QDate& day : {QDate::currentDate(), QDate::currentDate().addDays(1)})
        QFile::link(folder.path() + "/nowhere", folder.path() + "/" + day.toString("yyyy-MM-dd") + "_from_Eve Stone");
    InboxEntry* stuck = Package({"payload.bin"}, "Eve Stone", "eve@example.org", false);
    entries.append(stuck);
    EXPECT_EQ(stuck->FilesAwaitingMove().size(), 1);
    w->ShowDownloadNotPlacedNotification(stuck);
    EXPECT_TRUE(Gallery::ScreenShot("mainwindow-not-placed-notice"));
    NotificationManager::_PropBag->RemoveNotifications(Notification::Warning);
    // A share that left out what it cannot send, and a package of which the
    // sender could not read a file: the sender's and the receiver's notices.
    w->TellLeftOutOfShare({"Photos/album link", "Photos/private", "Photos/<locked>.jpg"}, true);
    EXPECT_TRUE(Gallery::ScreenShot("mainwindow-left-out-notice"));
    NotificationManager::_PropBag->RemoveNotifications(Notification::Warning);
    // Files of which none can be shared: the notice says that nothing is,
    // and no box follows it.
    {
        QDir().mkpath(folder.path() + "/Dotfiles");
        for (const char* name : {"/Dotfiles/.profile", "/Dotfiles/.bashrc"}) {
            QFile file(folder.path() + name);
            file.open(QIODevice::WriteOnly);
        }
        ModalAnswerer answerer;
        EXPECT_EQ(w->ProcessShareFilesAction({folder.path() + "/Dotfiles"}, nullptr), nullptr);
        EXPECT_TRUE(answerer.Boxes().isEmpty()) << answerer.AllTexts().toStdString();
        ASSERT_FALSE(NotificationManager::_PropBag->Notifications.isEmpty());
        const QString told = NotificationManager::_PropBag->Notifications.last()->Text;
        EXPECT_TRUE(told.startsWith("Nothing is shared. Left out: ")) << told.toStdString();
        EXPECT_FALSE(told.contains("The rest is shared")) << told.toStdString();
        EXPECT_TRUE(Gallery::ScreenShot("mainwindow-nothing-shared-notice"));
        NotificationManager::_PropBag->RemoveNotifications(Notification::Warning);
    }
    TransferSlot unread;
    unread.TransferUID = QUuid::createUuid();
    unread.PeerName = "Eve Stone";
    for (const char* name : {"Share/a.bin", "Share/m.txt", "Share/z.bin"})
        unread.Files.append(new TransferSlotFile(QUuid::createUuid().toString(), name, 1000));
    unread.FilesDone = {unread.Files[0]->FileGUID, unread.Files[2]->FileGUID};
    w->TellSourceProblems(&unread);
    EXPECT_TRUE(Gallery::ScreenShot("mainwindow-unread-source-notice"));
    NotificationManager::_PropBag->RemoveNotifications(Notification::Warning);
    unread.TransferType = SV::Download;
    unread.FilesDone.clear();
    unread.MissingFilesTold = false;
    w->DeliverWhatArrived(&unread);
    EXPECT_TRUE(Gallery::ScreenShot("mainwindow-not-read-by-sender-notice"));
    NotificationManager::_PropBag->RemoveNotifications(Notification::Warning);
    // A delivery that lists files tells what did not arrive once its entry
    // is written, off the window thread, and the write's report finds the
    // slot in its list: listed there (paused, as the fake reports it, so
    // that a pass leaves it) until the notice is up.
    const auto DeliverListed = [](MainWindow* window, TransferSlot* slot) {
        cfake::SetDownloadId(NativeMethods::Bytes(slot->TransferUID), slot->NativeID);
        cfake::SetTransferStatus(slot->NativeID, SV::PAUSED);
        TransferSlotManager::DownloadsContainer()->TransferSlots.append(slot);
        window->DeliverWhatArrived(slot);
        EXPECT_TRUE(QTest::qWaitFor([slot] { return WarningListed(slot->TransferUID); }, 60000));
        TransferSlotManager::DownloadsContainer()->TransferSlots.removeAll(slot);
    };
    // The library tells why (here its recording fake): a file changed at the
    // sender while it was sent, part of it kept with the transfer; and the
    // sender's side of it.
    unread.NativeID = 7;
    unread.MissingFilesTold = false;
    unread.FilesDone = {unread.Files[0]->FileGUID, unread.Files[2]->FileGUID};
    cfake::SetTransferFileProblem(7, NativeMethods::Bytes(unread.Files[1]->FileGUID), 2);
    {
        QFile part(unread.Files[1]->GetIncomingFilePath());
        if (part.open(QIODevice::WriteOnly))
            part.write(QByteArray(314 * 1024, 'x'));
    }
    DeliverListed(w, &unread);
    EXPECT_TRUE(Gallery::ScreenShot("mainwindow-changed-at-sender-notice"));
    NotificationManager::_PropBag->RemoveNotifications(Notification::Warning);
    unread.TransferType = SV::Upload;
    unread.PeerName = "Finn Gale";
    unread.SourcesChecked = false;
    w->TellSourceProblems(&unread);
    EXPECT_TRUE(Gallery::ScreenShot("mainwindow-changed-while-sent-notice"));
    NotificationManager::_PropBag->RemoveNotifications(Notification::Warning);
    // A file no longer at the sender: the receiver is told it follows once
    // it is back, the sender where to put it back.
    unread.TransferType = SV::Download;
    unread.PeerName = "Eve Stone";
    unread.MissingFilesTold = false;
    cfake::SetTransferFileProblem(7, NativeMethods::Bytes(unread.Files[1]->FileGUID), 3);
    QFile::remove(unread.Files[1]->GetIncomingFilePath());
    DeliverListed(w, &unread);
    EXPECT_TRUE(Gallery::ScreenShot("mainwindow-missing-at-sender-notice"));
    NotificationManager::_PropBag->RemoveNotifications(Notification::Warning);
    unread.TransferType = SV::Upload;
    unread.PeerName = "Finn Gale";
    unread.SourcesChecked = false;
    unread.ShareUID = QUuid::createUuid();
    auto* missingShare = new ShareLink;
    missingShare->ShareUID = unread.ShareUID;
    missingShare->BaseFolder = "/home/eve/Documents/";
    ShareLinkManager::Container()->ShareLinks.append(missingShare);
    w->TellSourceProblems(&unread);
    EXPECT_TRUE(Gallery::ScreenShot("mainwindow-missing-here-notice"));
    NotificationManager::_PropBag->RemoveNotifications(Notification::Warning);
    ShareLinkManager::Container()->ShareLinks.removeOne(missingShare);
    delete missingShare;
    // Two names of a package that land on one place: the second is put under
    // a free name and the user is told both.
    InboxEntry* twice = Package({"Notes/plan<v2>.txt", "Notes\\plan<v2>.txt"}, "Gus Hale", "gus@example.org", false);
    entries.append(twice);
    w->TellPlacedUnderOtherNames(twice);
    EXPECT_TRUE(Gallery::ScreenShot("mainwindow-other-name-notice"));
    NotificationManager::_PropBag->RemoveNotifications(Notification::Information);
    // A download whose end could not be written for a full disk: what waits,
    // where, and what the user can do.
    TransferSlot ended;
    ended.TransferType = SV::Download;
    ended.TransferUID = QUuid::createUuid();
    ended.PeerName = "Hana Moss";
    for (const char* name : {"Holiday/beach.jpg", "Holiday/route.gpx"})
        ended.Files.append(new TransferSlotFile(QUuid::createUuid().toString(), name, 52428800));
    ended.FileCount = ended.Files.size();
    w->TellEndNotWritten(&ended, nullptr,
                         DataFile::WriteFailure{SettingsManager::DataLocation() + "/History.dat",
                                                "No space left on device", true});
    EXPECT_TRUE(Gallery::ScreenShot("mainwindow-end-not-written-notice"));
    NotificationManager::_PropBag->RemoveNotifications(Notification::Warning);
    qDeleteAll(ended.Files);
    ended.Files.clear();
    qDeleteAll(unread.Files);
    unread.Files.clear();
    emit InboxEntryManager::Container()->InboxEntryAdded(stuck);
    w->SwitchTab(1);
    QTest::qWait(30);
    EXPECT_EQ(Gallery::Shot(w, "mainwindow-inbox-kept", {"Share Files", "Transfer Log"}),
              QStringList());
    HoverAt(ui->InBoxView->ui.treeWidget, RowCenter(ui->InBoxView->ui.treeWidget, 0));
    ShotOfModal("mainwindow-remove-waiting", [ui] { ui->InBoxView->ui.toolButtonRemove->click(); });
    EXPECT_TRUE(InboxEntryManager::Container()->InboxEntries.contains(stuck));
    w->SwitchTab(0);

    ShotOfModal("mainwindow-update-message", [w] {
        w->ShowVersionUpdateMessage(QPixmap(":/NotificationIcon/Application"),
                                    "Sorry for interrupting, <br><br><b>A newer version of Drovana is available!</b>"
                                    "<br>Update now to enjoy all the latest features.<br>As always - it is completely "
                                    "free.<br>");
    });

    w->TransfersWnd()->show();
    w->TransfersWnd()->activateWindow();
    QTest::qWait(200);
    ShotOfModal("mainwindow-disk-full", [w] { w->ShowDiskFullNotification(false); });
    w->TransfersWnd()->hide();

    // The supervision may have finished the placeholder download already.
    if (TransferSlotManager::DownloadsContainer()->TransferSlots.removeAll(download) > 0)
        delete download;
    bag->MainWnd = previous;
    window.reset();
    for (InboxEntry* entry : entries) {
        InboxEntryManager::Container()->InboxEntries.removeAll(entry);
        entry->ListItem = nullptr;  // went with the window's tree
        delete entry;
    }
    bag->UpdateState = updateState;
    bag->NotifiedUpdateState = notifiedUpdateState;
    shares = savedShares;
    inbox = savedInbox;
    contacts = savedContacts;
    uploads = savedUploads;
    downloads = savedDownloads;
    if (dataHome.isEmpty())
        qunsetenv("XDG_DATA_HOME");
    else
        qputenv("XDG_DATA_HOME", dataHome);
}
