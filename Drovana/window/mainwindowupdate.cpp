// The main window's update check, product tour and preferences opener.
#include <utility>

#include <QApplication>
#include <QDebug>
#include <QFileInfo>
#include <QLineEdit>
#include <QScopedValueRollback>
#include <QTabBar>

#include "appclock.h"
#include "commandintake.h"
#include "dmessagebox.h"
#include "guidetip.h"
#include "mainwindow.h"
#include "notificationmanager.h"
#include "richtext.h"
#include "serviceutils.h"
#include "settingsdialog.h"
#include "settingsmanager.h"
#include "sysutils.h"
#include "transferslotmanager.h"
#include "ui_mainwindow.h"
#include "updatedownloader.h"

void MainWindow::CheckForUpdate()
{
    // The update request and the update box run nested event loops, in which
    // a restarted command timer ticks again: one check at a time, so no
    // second downloader starts and none is deleted twice.
    if (UpdateCheckRunning)
        return;
    const QScopedValueRollback<bool> running(UpdateCheckRunning, true);
    SettingsManager::PropertyBag* bag = SettingsManager::PropBag();
    if (!UpdateDownloader) {
        if (UpdateSchedule.Due(SettingsManager::UpdateCheckTime(), bag->UpdateCheckInterval))
            CheckForUpdateNow();
        const bool start = bag->UpdateState < 0 ||
                           (bag->UpdateState > 0 && bag->UpdateState != bag->NotifiedUpdateState) ||
                           bag->ManualUpdateCheck;
        if (!start) {
            if (bag->UpdateState == 0 && bag->NotifiedUpdateState != 0)
                bag->NotifiedUpdateState = 0;
            return;
        }
        UpdateDownloader = new UpdateContentDownloader(bag->UpdateState);
        UpdateDownloader->start(QThread::InheritPriority);
        if (!QApplication::activeWindow() || isHidden() || isMinimized())
            ShowVersionUpdateNotification();
        return;
    }
    if (!UpdateDownloader->isFinished())
        return;
    if (QApplication::activeWindow() != this && !bag->ManualUpdateCheck)
        return;
    if (NotificationManager::_PropBag)
        NotificationManager::_PropBag->RemoveNotifications(Notification::Update, SettingsManager::MyGUID());
    const bool update = ShowVersionUpdateMessage(QPixmap::fromImage(UpdateDownloader->Picture()),
                                                 UpdateDownloader->MessageText());
    bag->NotifiedUpdateState = bag->UpdateState;
    bag->ManualUpdateCheck = false;
    SettingsManager::SetUpdateCheckTime(AppClock::Now());
    const QString target = UpdateDownloader->UpdateTarget();
    delete UpdateDownloader;
    UpdateDownloader = nullptr;
    if (update)
        OpenUrlAndExit(target);
    else if (bag->UpdateState < 0)
        Exit();
}

void MainWindow::CheckForUpdateNow()
{
    const SettingsManager::PropertyBag* bag = SettingsManager::PropBag();
    if (ServiceUtils::CheckForUpdate(!bag->AutoCheckUpdates))
        UpdateSchedule.Answered();
    else
        UpdateSchedule.Failed(bag->UpdateCheckInterval);
}

bool MainWindow::ShowVersionUpdateMessage(const QPixmap& icon, QString text)
{
    qDebug() << "<ShowVersionUpdateMessage>";
    DMessageBox box(this);
    if (SettingsManager::IsUpdateExists())
        box.addButton(tr("Update Now"), DMessageBox::AcceptRole);
    box.addButton(DMessageBox::Close);
    box.setText(text);
    box.setIcon(icon);
    return box.exec() != 0;
}

void MainWindow::ShowVersionUpdateNotification()
{
    ServiceUtils::SendClientStatistics(34);
    if (!NotificationManager::_PropBag)
        NotificationManager::CreatePropertyBagInstance();
    NotificationManager::_PropBag->RemoveNotifications(Notification::Update, SettingsManager::MyGUID());
    NotificationManager::_PropBag->ShowNotification(TrayRect(), Notification::Update,
                                                    tr("A new version of Drovana is now available."),
                                                    SettingsManager::MyGUID(), "Details", 0);
}

void MainWindow::OpenUrlAndExit(const QString& target)
{
    SettingsManager::PropBag()->Quitting = true;
    PendingUpdate = target;
    Exit();
}

void MainWindow::ProductTourTriger(TransferSlot*)
{
    SettingsManager::PropertyBag* bag = SettingsManager::PropBag();
    // Not while a box is open either: the tip could lie over its buttons.
    if (!Initialized || (Intake && Intake->RaiseRequested()) || bag->Quitting || !isActiveWindow() || !isVisible() || isMinimized() ||
        ProductTourTip->isVisible() || QApplication::mouseButtons() != Qt::NoButton || QApplication::activeModalWidget())
        return;
    if (!(bag->ProductTourMainStep & 2) && !TransferSlotManager::DownloadsContainer()->TransferSlots.isEmpty()) {
        QTabBar* bar = ui->tabWidget->tabBar();
        QRect target = bar->tabRect(1).adjusted(0, 7, 0, -7);
        target.moveTopLeft(bar->mapToGlobal(target.topLeft()));
        ActivateWindowToTop();
        ProductTourTip->ShowTip(
            tr("<p align=center>Great, your work is done. just Chill-ax and let Drovana take care of things for "
               "you.<br>Once the transfer is finished, it will appear here and you will see this:<br><br><img "
               "src=':/Other/InboxHint'><br><br><span style='font-size:13px; color:#566478;'>Note: You can monitor "
               "the progress of your transfers in the 'Transfer Log'</span></p>"),
            0x110, target, 2);
        return;
    }
    if (!(bag->ProductTourMainStep & 1)) {
        ActivateWindowToTop();
        ProductTourTip->ShowTip(tr("<b>Hey, you're getting started!</b><p>To share digital media click on the button "
                                   "above<br>and you're on your way.</p>"),
                                0x110, ui->toolButtonShareFiles, 1);
    }
}

void MainWindow::on_ProductTourTip_Closed(int id)
{
    SettingsManager::PropertyBag* bag = SettingsManager::PropBag();
    const int before = bag->ProductTourMainStep;
    bag->ProductTourMainStep |= id;
    if (bag->ProductTourMainStep != before)
        SettingsManager::Save();
    qDebug() << "on_ProductTourTip_Closed: " << id;
}

void MainWindow::ProductTourAutoCloseOrHideTriger(int id)
{
    if (!ProductTourTip->isVisible())
        return;
    if (ProductTourTip->Id() == id)
        ProductTourTip->close();
    else
        ProductTourTip->AutoHideTriger();
}

void MainWindow::ProductTourAutoCloseTriger(int id)
{
    if (ProductTourTip->isVisible() && (ProductTourTip->Id() == id || id == -1))
        ProductTourTip->close();
}

namespace {

bool DownloadFolderUsable()
{
    const QString folder = SettingsManager::DownloadFolder();
    const QFileInfo info(folder);
    return !folder.isEmpty() && info.exists() && info.isDir() && info.isWritable();
}

bool SettingsUsable()
{
    return !SettingsManager::MyName().isEmpty() && !SettingsManager::MyEmail().isEmpty() && DownloadFolderUsable();
}

const char kFolderUnavailable[] =
    "Your designated downloads folder is unavailable. \nPlease choose a new folder in order to receive files.";

}  // namespace

void MainWindow::CheckSettings()
{
    // A termination signal or the session's end turns the questions down
    // and asks for the quit: the program ends instead of asking again.
    const auto quitting = [] { return SettingsManager::PropBag()->Quitting; };
    while (!quitting()) {
        if (SettingsUsable())
            return;
        if (!DownloadFolderUsable()) {
            qDebug() << "<MainWindow::CheckSettings> Download folder unavailable:" << SettingsManager::DownloadFolder();
            DMessageBox::warning(this, QString(), tr(kFolderUnavailable));
            if (quitting())
                return;
        }
        ExecSettingsDialog(0, QString());
    }
}

bool MainWindow::AwaitsUsableSettings(const QString& link, qint64 heldSinceMs)
{
    if (LinksAwaitingSettings.isEmpty() && SettingsUsable())
        return false;
    // Its hold is the window's until the link is handed back; a quit or a
    // crash meanwhile leaves it for the next start.
    LinksAwaitingSettings.append({link, Intake ? Intake->KeepHeldLink() : QString(), heldSinceMs});
    if (SettingsUsable()) {
        // Usable again before the check saw it: this one goes behind those
        // that waited.
        TakeUpLinksAwaitingSettings();
        return true;
    }
    if (!SettingsWatch) {
        SettingsWatch = new QTimer(this);
        SettingsWatch->setInterval(1000);
        connect(SettingsWatch, &QTimer::timeout, this, [this] {
            if (Initialized && !SettingsManager::PropBag()->Quitting && SettingsUsable())
                TakeUpLinksAwaitingSettings();
        });
    }
    SettingsWatch->start();
    AskForUsableSettings();
    return true;
}

// Opened, not waited in, and one at a time: the box, then the preferences;
// asked again while the settings chosen are not usable.
void MainWindow::AskForUsableSettings()
{
    if (SettingsManager::PropBag()->Quitting || LinksAwaitingSettings.isEmpty())
        return;
    // One box asks for all the links: a later one brings it to the front.
    if (FolderBox) {
        ActivateWindowToTop();
        return;
    }
    // The preferences open already are where the user chooses; their end asks again.
    if (SettingsDialog* open = findChild<SettingsDialog*>(QString(), Qt::FindDirectChildrenOnly);
        open && open->isVisible())
        return;
    if (DownloadFolderUsable()) {
        OpenSettingsDialog(0, QString());
        return;
    }
    qDebug() << "<MainWindow::AskForUsableSettings> Download folder unavailable:" << SettingsManager::DownloadFolder();
    auto* box = new DMessageBox(DMessageBox::Warning, QString(), tr(kFolderUnavailable), DMessageBox::Ok, this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    FolderBox = box;
    connect(box, &QDialog::finished, this, [this] {
        // Closed, though deleted only later: the next question opens a box anew.
        FolderBox.clear();
        const QList<QPointer<QDialog>> putOff = std::exchange(BoxesAfterFolderBox, {});
        // A quit ends the boxes; it opens none.
        if (SettingsManager::PropBag()->Quitting)
            return;
        // First, so that the preferences its answer opens go above them.
        for (const QPointer<QDialog>& box : putOff)
            if (box)
                box->open();
        if (LinksAwaitingSettings.isEmpty())
            return;
        if (SettingsUsable())
            TakeUpLinksAwaitingSettings();
        else
            OpenSettingsDialog(0, QString());
    });
    box->open();
}

void MainWindow::TakeUpLinksAwaitingSettings()
{
    QList<LinkAwaitingSettings> links;
    links.swap(LinksAwaitingSettings);
    if (SettingsWatch)
        SettingsWatch->stop();
    // What it says is no longer so.
    if (FolderBox)
        FolderBox->close();
    if (!Intake) {
        for (const LinkAwaitingSettings& link : links)
            AddDownload(link.Link, link.HeldSinceMs);
        return;
    }
    // Each goes first in line: the last first.
    for (auto it = links.crbegin(); it != links.crend(); ++it)
        Intake->ReceiveAnsweredLink(it->Link, it->HoldId, it->HeldSinceMs);
}

// Opened, not waited in: whoever asked for the preferences (an add-on, the
// menu) goes on, and so does the work handed over while they are open.
void MainWindow::OpenSettingsDialog(int page, const QString& subTab)
{
    // One at a time: a second request shows the open one at its page.
    if (SettingsDialog* open = findChild<SettingsDialog*>(QString(), Qt::FindDirectChildrenOnly);
        open && open->isVisible()) {
        if (!SettingsManager::MyName().isEmpty() && !SettingsManager::MyEmail().isEmpty())
            open->SetCurrentTab(page, subTab);
        open->raise();
        open->activateWindow();
        return;
    }
    auto* dialog = NewSettingsDialog(page, subTab);
    connect(dialog, &QDialog::finished, this, [this, dialog](int result) {
        if (!SettingsDialogClosed(dialog, result)) {
            dialog->open();
            return;
        }
        dialog->deleteLater();
        // Links that wait for the settings go on with what was chosen.
        if (!SettingsManager::PropBag()->Quitting && !LinksAwaitingSettings.isEmpty()) {
            if (SettingsUsable())
                TakeUpLinksAwaitingSettings();
            else
                AskForUsableSettings();
        }
    });
    dialog->open();
}

// Waits until the user closes them: for the start's and a download's own
// check of the settings, which go on from what the user chose.
void MainWindow::ExecSettingsDialog(int page, const QString& subTab)
{
    SettingsDialog* dialog = NewSettingsDialog(page, subTab);
    while (!SettingsDialogClosed(dialog, dialog->exec())) {
    }
    delete dialog;
}

SettingsDialog* MainWindow::NewSettingsDialog(int page, const QString& subTab)
{
    auto* dialog = new SettingsDialog(this);
    if (SettingsManager::MyName().isEmpty() || SettingsManager::MyEmail().isEmpty())
        dialog->SetCurrentTab(3, QString());
    else
        dialog->SetCurrentTab(page, subTab);
    return dialog;
}

bool MainWindow::SettingsDialogClosed(SettingsDialog* dialog, int result)
{
    if (result == 0) {
        ServiceUtils::SendGUIStatistics(900);
        return true;
    }
    ServiceUtils::SendGUIStatistics(901);
    const QString newFolder = SV::NormalizePath(dialog->lineEditDownloadsFolder->text());
    const QString oldFolder = SettingsManager::DownloadFolder();
    TransferSlotManager* downloads = TransferSlotManager::DownloadsContainer();
    if (newFolder == oldFolder || downloads->TransferSlots.isEmpty()) {
        dialog->StoreSettings();
        return true;
    }
    PauseDownloadsWithReason(SV::FolderMoving);
    const quint64 needed = GetIncommingTransferedDataSize() + MinFreeSpace;
    quint64 total = 0;
    quint64 free = 0;
    SysUtils::GetFreeTotalSpace(newFolder, total, free);
    if (needed < free) {
        dialog->StoreSettings();
        const bool moved = RelocateDownloads();
        if (!moved)
            SettingsManager::SetDownloadFolder(oldFolder);
        bool room = false;
        if (moved) {
            SysUtils::GetFreeTotalSpace(SettingsManager::DownloadFolder(), total, free);
            room = free > MinFreeSpace;
            if (!room) {
                ChangeDownloadsPauseReason(SV::DiskReason, SV::LowDiskSpace);
                ChangeDownloadsPauseReason(SV::DiskFull, SV::LowDiskSpace);
            }
        }
        ResumeDownloadsWithReason(SV::FolderMoving);
        if (moved && room) {
            ResumeDownloadsWithReason(SV::DiskFull);
            ResumeDownloadsWithReason(SV::DiskReason);
            ResumeDownloadsWithReason(SV::LowDiskSpace);
        }
        return true;
    }
    dialog->lineEditDownloadsFolder->setText(SV::PathToOSPath(oldFolder));
    dialog->StoreSettings();
    const int answer = DMessageBox::information(
        this, QString(),
        RichText::Plain(tr("\"%1\" does not have sufficient disk space to move your Drovana folder. \nPlease "
                           "choose another location.")
                            .arg(newFolder)),
        DMessageBox::Ok | DMessageBox::Cancel);
    ResumeDownloadsWithReason(SV::FolderMoving);
    if (answer == 0)
        return true;
    dialog->SetCurrentTab(0, QString());
    return false;
}
