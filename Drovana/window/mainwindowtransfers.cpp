// The main window's transfer supervision, the user's actions on transfers,
// the disk guard and the notices about them. What happens when a transfer
// ends (records, inbox, moves, notices) is in transferending.cpp.
#include <QApplication>
#include <QDebug>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileSystemWatcher>
#include <QHash>
#include <QProgressBar>
#include <QSet>
#include <QTimer>
#include <QUrl>
#include <sys/statvfs.h>

#include "appclock.h"
#include "commandintake.h"
#include "dmessagebox.h"
#include "folderchangewizard.h"
#include "historyentry.h"
#include "historyentrymanager.h"
#include "inboxentrymanager.h"
#include "inboxform.h"
#include "machelper.h"
#include "mainwindow.h"
#include "nativemethods.h"
#include "notificationmanager.h"
#include "richtext.h"
#include "serviceutils.h"
#include "settingsmanager.h"
#include "sharelink.h"
#include "sharelinkmanager.h"
#include "sysutils.h"
#include "transfersform.h"
#include "transferslot.h"
#include "transferslotmanager.h"
#include "transferswindow.h"
#include "ui_mainwindow.h"
#include "SVService.h"

namespace
{
// These three states are final for the window: such a slot is cancelled without a question and
// left out when downloads are paused for a reason, relocated or summed up. FILE_NOT_FOUND and
// FILE_READ_ERROR are not among them, as the package still waits.
bool Ended(const TransferSlot* slot)
{
    return slot->DisplayedStatus == SV::CORRUPTED || slot->DisplayedStatus == SV::COMPLETED ||
           slot->DisplayedStatus == SV::REMOVED;
}

// Pause and resume act only on a slot whose controls are enabled: not within
// 2000 ms of its last action, and not a placeholder awaiting its link.
bool ControlsEnabled(const TransferSlot* slot)
{
    return slot->ActionsEnabled && slot->TransferUID != slot->ShareUID;
}

// Creates the property bag on first use, so callers can go through the returned pointer without a
// check of their own.
NotificationManagerPropertyBag* Notices()
{
    if (!NotificationManager::_PropBag)
        NotificationManager::CreatePropertyBagInstance();
    return NotificationManager::_PropBag;
}

// The files the library holds done. The completion callbacks fill the set
// only for what is done in this run; what was done before a restart is
// delivered (and left out of what was not sent) all the same.
void LearnFilesDone(TransferSlot* slot)
{
    // Without a native id there is no transfer to ask the library about, and the set stays as the
    // callbacks left it.
    if (slot->NativeID == 0)
        return;
    for (const TransferSlotFile* file : slot->Files)
        if (!slot->FilesDone.contains(file->FileGUID) &&
            SVSIsTransferFileDone(slot->NativeID, NativeMethods::Bytes(file->FileGUID)))
            slot->FilesDone.insert(file->FileGUID);
}

// A copy of the ids, for loops during which slots may leave the list or be deleted: the caller
// looks each id up again and skips what is gone.
QList<QUuid> TransferUIDs(const QList<TransferSlot*>& transfers)
{
    QList<QUuid> uids;
    for (TransferSlot* slot : transfers)
        uids.append(slot->TransferUID);
    return uids;
}
}  // namespace

quint64 MainWindow::DownloadVolumeFree()
{
    // Both values start at 0, so a query that sets neither of them reads as no room at all rather
    // than as a random amount.
    quint64 total = 0;
    quint64 free = 0;
    SysUtils::GetFreeTotalSpace(SettingsManager::DownloadFolder(), total, free);
    return free;
}

bool MainWindow::TransfersWindowIsActive() const
{
    return transfersWindow && QApplication::activeWindow() == transfersWindow;
}

bool MainWindow::ShouldShowActionNotification()
{
    return !TransfersWindowIsActive();
}

// A question opens over the window the user is working in: the transfers window while it is
// active, the main window otherwise.
QWidget* MainWindow::TransferQuestionParent()
{
    return TransfersWindowIsActive() ? static_cast<QWidget*>(transfersWindow) : this;
}

// With no tray icon the rectangle is empty, and the notices are shown without a position to start
// from.
QRect MainWindow::TrayRect() const
{
    return trayIcon ? trayIcon->geometry() : QRect();
}

TransfersForm* MainWindow::FormOf(TransferSlot* slot) const
{
    return slot->TransferType == SV::Download ? DownloadsForm : UploadsForm;
}

// ------------------------------------------------------------------ supervision

void MainWindow::ValidateTransfersList()
{
    const bool connected = LastConnectionState == SV::Connected;
    // A change of connection forces a refresh for the whole pass. The flag has to be set ahead of
    // both scans and is taken back only after the second, or one of the two lists would miss it.
    if (TransferSlot::_Connected != connected) {
        TransferSlot::_Connected = connected;
        TransferSlot::ForceRefresh = true;
    }
    // ActiveUploads and ActiveDownloads still hold the counts of the previous pass here; the new
    // ones are stored after the scans. With a maximum of 3 and 3 sending last time, no upload slot
    // is free in this pass, even if one of them ends in it.
    TransferSlot::HasFreeUploadSlots = ActiveUploads < SettingsManager::PropBag()->MaxUploads;
    TransferSlot::HasFreeDownloadSlots = ActiveDownloads < SettingsManager::PropBag()->MaxDownloads;

    StatsCounter counter;
    ScanTransfers(TransferSlotManager::UploadsContainer()->TransferSlots, &counter);
    ScanTransfers(TransferSlotManager::DownloadsContainer()->TransferSlots, &counter);
    WakeWaitingFilesOnRoom();
    RetryWaitingFiles(false);

    TransferSlot::ForceRefresh = false;
    if (TransferSlot::ForceActivateTransfers) {
        // Cleared before the call, not after it: a request raised while the library activates its
        // transfers is kept for the next pass.
        TransferSlot::ForceActivateTransfers = false;
        SVSActivateTransfers();
    }
    ActiveUploads = counter.UploadsSending;
    ActiveDownloads = counter.DownloadsReceiving;

    // The monotonic clock: the system's time set back would hold the tip.
    const qint64 now = AppClock::MonotonicMs();
    // At least 500 ms lie between two updates of the tip, however often passes run, including the
    // extra ones that a completion posts.
    if (now - lastTrayTipTime > 499) {
        UpdateTrayIconTransferStatusTip(counter.UploadsSending, counter.UploadRateSum, counter.DownloadsReceiving,
                                        counter.DownloadRateSum);
        lastTrayTipTime = now;
    }

    // The lists are written only when a slot ended in this pass, once for all that did, rather
    // than at every tick.
    if (counter.UploadsCompleted + counter.UploadsFinished > 0)
        TransferSlotManager::UploadsContainer()->CommitChanges();
    if (counter.DownloadsCompleted + counter.DownloadsFinished > 0)
        TransferSlotManager::DownloadsContainer()->CommitChanges();
    // Only completed downloads count here: those removed or corrupted are in DownloadsFinished and
    // do not raise the badge.
    if (counter.DownloadsCompleted > 0) {
        InboxEntryManager::Container()->CommitChanges();
        UpdateInboxTabBadge(counter.DownloadsCompleted);
    }

    // One paused transfer is enough to offer Resume in place of Pause. With 1 paused and 4 active,
    // Resume shows; with none paused and none active, Pause shows but is disabled.
    const auto listButtons = [](TransfersForm* form, int paused, int active) {
        if (paused > 0) {
            form->ui.toolButtonResumeAll->show();
            form->ui.toolButtonPauseAll->hide();
        } else {
            form->ui.toolButtonResumeAll->hide();
            form->ui.toolButtonPauseAll->show();
            form->ui.toolButtonPauseAll->setEnabled(active > 0);
        }
    };
    listButtons(UploadsForm, counter.UploadsPaused, counter.UploadsSending + counter.UploadsOther);
    listButtons(DownloadsForm, counter.DownloadsPaused, counter.DownloadsReceiving + counter.DownloadsOther);
    auto& w = transfersWindow->ui;
    w.toolButtonResumeUploadTransfers->setVisible(counter.UploadsPaused > 0);
    w.toolButtonPauseUploadTransfers->setVisible(counter.UploadsPaused == 0);
    w.toolButtonResumeDownloadTransfers->setVisible(counter.DownloadsPaused > 0);
    w.toolButtonPauseDownloadTransfers->setVisible(counter.DownloadsPaused == 0);
    const bool anyPaused = counter.UploadsPaused + counter.DownloadsPaused > 0;
    w.toolButtonResumeAllTransfers->setVisible(anyPaused);
    w.toolButtonPauseAllTransfers->setVisible(!anyPaused);

    ValidateInboxInfoTip();
}

void MainWindow::ScanTransfers(const QList<TransferSlot*>& transfers, StatsCounter* counter)
{
    // From the last to the first: a slot finished here leaves the list, and
    // the positions still to visit stay the same.
    for (qsizetype i = transfers.size() - 1; i >= 0; --i) {
        // Finishing one slot may take others along, so the index is checked against the list as it
        // is now. If the list shrinks from 5 to 2 while slot 4 is handled, positions 3 and 2 are
        // passed over and the scan goes on at 1.
        if (i >= transfers.size())
            continue;
        TransferSlot* slot = transfers.at(i);
        // Status and controls are noted before Update, which may change both. The comparisons
        // below need the old values to tell a change from a state that merely lasts.
        const SV::TransferStatus before = slot->DisplayedStatus;
        const bool enabledBefore = ControlsEnabled(slot);
        const bool changed = slot->Update(false);
        const SV::TransferStatus status = slot->DisplayedStatus;
        const bool download = slot->TransferType == SV::Download;
        // The rates are added up before the branches that finish a slot, since the slot is not
        // touched again after those.
        counter->DownloadRateSum += download ? slot->TransferRate : 0.0;
        counter->UploadRateSum += download ? 0.0 : slot->TransferRate;
        // True both when a download enters the write error and when it leaves it, and false while
        // the error lasts, so TellWriteError runs once for each change.
        if (download && (status == SV::FILE_WRITE_ERROR) != (before == SV::FILE_WRITE_ERROR))
            TellWriteError(slot);

        if (status == SV::REMOVED || status == SV::CORRUPTED) {
            ++(download ? counter->DownloadsFinished : counter->UploadsFinished);
            FinishTransfer(slot);
            continue;
        }
        // When CompleteTransfer returns false the slot goes on through the rest of the loop body.
        // It is counted in none of the groups, and as long as it shows COMPLETED the next pass
        // tries again.
        if (status == SV::COMPLETED && CompleteTransfer(slot)) {
            ++(download ? counter->DownloadsCompleted : counter->UploadsCompleted);
            continue;
        }
        // A file the sender could not read, or that is no longer there: the
        // package waits for it, and what arrived is placed meanwhile.
        const bool waitsForASource = status == SV::FILE_READ_ERROR || status == SV::FILE_NOT_FOUND;
        // A change between the two waiting states, such as FILE_READ_ERROR to FILE_NOT_FOUND,
        // counts as a new stop too and clears both marks.
        if (waitsForASource && status != before) {
            // Each stop is looked at anew: it may be for another file than the last.
            slot->MissingFilesTold = false;
            slot->SourcesChecked = false;
        }
        // Asked once a stop (and once a run): the callbacks tell the rest.
        if (waitsForASource && !(download ? slot->MissingFilesTold : slot->SourcesChecked))
            LearnFilesDone(slot);
        // Runs on each pass for as long as the wait lasts, not just on its first one, so files
        // that arrive meanwhile are looked at as well.
        if (waitsForASource && download)
            DeliverWhatArrived(slot);
        else if (waitsForASource)
            TellSourceProblems(slot);
        if (download) {
            if (status == SV::RECEIVING)
                ++counter->DownloadsReceiving;
            else if (status == SV::PAUSED)
                ++counter->DownloadsPaused;
            else if (status != SV::COMPLETED)
                ++counter->DownloadsOther;
        } else {
            if (status == SV::SENDING)
                ++counter->UploadsSending;
            else if (status == SV::PAUSED)
                ++counter->UploadsPaused;
            else if (status == SV::FILE_READ_ERROR) {
                // Access is renewed only on entering the error, not at each tick. An upload in
                // this state counts neither as sending, nor as paused, nor as other, so it does
                // not enable the Pause all button by itself.
                if (before != SV::FILE_READ_ERROR)
                    ReAccessFiles(slot);
            } else if (status != SV::COMPLETED)
                ++counter->UploadsOther;
        }
        // Redrawing a row at each tick would be wasted work. The controls are compared apart from
        // the status because they come back some time after an action without the status having to
        // change.
        if (changed || status != before || ControlsEnabled(slot) != enabledBefore) {
            TransfersForm* form = FormOf(slot);
            form->UpdateTransferSlotItem(slot);
            if (form->GetHoverItemTransferSlot() == slot)
                form->UpdateActionsWidgetButtons();
        }
    }
}

// Room made on a full disk changes none of the folders watched for waiting
// files when it is made elsewhere on that disk. While files wait, the room on
// the volumes of those folders is looked at every few seconds (statvfs reads
// no disk), and more of it tries the files at once rather than at the end of
// their back-off. A disk out of inodes refuses a new file whatever room it
// has: inodes freed there are room made too.
void MainWindow::WakeWaitingFilesOnRoom()
{
    constexpr qint64 kRoomCheckMs = 2000;
    // What a file system frees or takes on its own stays below this.
    constexpr quint64 kRoomGained = 64 * 1024;
    // Files come and go on any disk; a gain of inodes counts only where
    // they had (next to) run out.
    constexpr quint64 kFewInodes = 64;
    const QStringList folders = placementWatch ? placementWatch->directories() : QStringList();
    if (folders.isEmpty()) {
        // Forgetting the readings also lifts the interval: once files wait again, the first look
        // is taken at once and serves as the base for the next one.
        placementRoom.clear();
        return;
    }
    const qint64 now = AppClock::MonotonicMs();
    if (!placementRoom.isEmpty() && now - lastRoomCheck < kRoomCheckMs)
        return;
    lastRoomCheck = now;
    QHash<QString, VolumeRoom> room;
    for (const QString& folder : folders) {
        struct statvfs volume;
        // A folder that cannot be queried drops out of the readings. When it can be read again
        // there is nothing to compare with, so its first reading never wakes the files.
        if (::statvfs(QFile::encodeName(folder).constData(), &volume) != 0)
            continue;
        // The cast comes before the product, which could overflow a 32-bit block count: 2,000,000
        // blocks of 4096 bytes are 8,192,000,000 bytes. Both figures are what an unprivileged
        // process may use, without the reserve kept for the superuser.
        const VolumeRoom now{quint64(volume.f_bavail) * volume.f_frsize, quint64(volume.f_favail)};
        room.insert(folder, now);
        const auto before = placementRoom.constFind(folder);
        // From 100 KiB free, 164 KiB is not yet a gain, but one byte more is. For inodes, 0 to 1
        // wakes the files, while 5000 to 6000 does not, since 5000 were not a shortage.
        if (before != placementRoom.cend() &&
            (now.bytes > before->bytes + kRoomGained || (before->inodes < kFewInodes && now.inodes > before->inodes)))
            placementWoken = true;
    }
    // Each check replaces the base, so only a gain between two neighbouring checks counts: 40 KiB
    // freed every two seconds does not add up to a wake.
    placementRoom.swap(room);
}

void MainWindow::ReAccessFiles(TransferSlot* slot)
{
    ShareLink* share = ShareLinkManager::Container()->GetShareLinkByUID(slot->ShareUID);
    // The share may be gone from the list while its upload is still there; then there are no
    // bookmarks to open.
    if (!share)
        return;
    QStringList lines;
    for (ShareLinkFile* file : share->Files) {
        // Files already being accessed are left alone, so access is not started twice for one of
        // them. A failed start leaves Accessing false, and the next stop on a read error tries
        // that file again.
        if (file->Accessing)
            continue;
        // The names go into a notice laid out with <br>, so they are escaped: a file name holding
        // markup characters would otherwise be taken for markup.
        lines << RichText::Escaped(file->RelativePath) + " (" + QString::number(file->Bookmark.size()) + ")";
        file->Accessing = MacHelper::StartAccessingSSBookmark(file->Bookmark);
    }
    if (SettingsManager::PropBag()->DebugMode)
        NotificationManager::ShowNotification(
            QRect(), Notification::Information,
            QString("(MainWindow::ReAccessFiles) Of Share: %1 <br>Files in folder:%2<br>%3")
                .arg(share->ShareUID.toString(), RichText::Escaped(share->BaseFolder), lines.join("<br>")),
            0);
}

void MainWindow::UpdateTrayIconTransferStatusTip(int uploads, double, int downloads, double)
{
    // QString::arg fills the lowest-numbered marker left in the text. The second call therefore
    // fills %3 although there is no %2; the order of the two calls matters, not the numbers. The
    // rates passed in are not shown.
    trayIcon->setToolTip(tr("Drovana - Sending: %1, Receiving: %3").arg(uploads).arg(downloads));
}

void MainWindow::UpdateInboxTabBadge(int count)
{
    // While page 1 is in front, arrivals are not counted at all, so they do not turn up in the
    // badge after the user leaves that page.
    if (ui->stackedWidget->currentIndex() == 1)
        return;
    inboxBadgeCount += count;
    // Up to 9 each count has its own image, and from 10 on they share one. A count of 7 with 2
    // arrivals shows Badge9, and one more arrival shows Badge9P.
    const QString name = inboxBadgeCount < 10 ? QString::number(inboxBadgeCount) : QString("9P");
    ui->labelInboxBadge->setStyleSheet(QString("image: url(:/Main/Badge%1); image-position: left center;").arg(name));
}

void MainWindow::ResetInboxTabBadge()
{
    inboxBadgeCount = 0;
    ui->labelInboxBadge->setStyleSheet(QString());
}

void MainWindow::UpdateInboxInfoTip()
{
    qDebug() << "UpdateInboxInfoTip";
    int files = 0;
    QSet<QUuid> senders;
    for (TransferSlot* slot : TransferSlotManager::DownloadsContainer()->TransferSlots) {
        // The larger of the two counts is taken, so a download whose file list is empty while
        // FileCount says 12 adds 12 files rather than none.
        files += qMax<int>(slot->Files.size(), slot->FileCount);
        // A set, since several downloads may come from the same peer: three downloads from two
        // peers read as 2 senders.
        senders.insert(slot->PeerUID);
    }
    QString text;
    if (files > 0) {
        const QString fileText = files < 2 ? tr("1 file") : tr("%1 files").arg(files);
        const int count = senders.size();
        const QString senderText = count < 2 ? tr("1 sender") : tr("%1 senders").arg(count);
        text = tr("Now receiving <b style='color:#008efc;'>%1</b> from <b style='color:#008efc;'>%2</b>. Once arrived "
                  "the files will appear below.")
                   .arg(fileText, senderText);
    }
    // With no files the text is empty, which clears the line left from earlier downloads.
    ui->InBoxView->ui.labelTitle->setText(text);
}

// Called on each supervision pass, but the line is rebuilt only when the form's change counter
// differs from the one seen last. Without this the list would be walked at every tick for the same
// text.
void MainWindow::ValidateInboxInfoTip()
{
    const qint64 changes = DownloadsForm->ChangeCounter();
    if (changes == seenDownloadChanges)
        return;
    seenDownloadChanges = changes;
    UpdateInboxInfoTip();
}

void MainWindow::ValidateSendStatistics()
{
    HistoryEntryManager* history = HistoryEntryManager::Container();
    const QDateTime now = AppClock::Now();
    // Sent once a full hour, 3600 seconds, has gone by since StatisticsStart. If the clock was set
    // back before that start, secsTo is negative and nothing is sent until the time has caught up.
    if (history->StatisticsStart.secsTo(now) <= 3599)
        return;
    ServiceUtils::SendTrafficStatistics(history->DownloadBytes, history->UploadBytes, now);
    history->ResetStatistics();
}

// What the unfinished downloads have already received. A change of the download folder adds
// MinFreeSpace to it and asks that much room of the new place before anything is moved.
quint64 MainWindow::GetIncommingTransferedDataSize()
{
    quint64 total = 0;
    for (TransferSlot* slot : TransferSlotManager::DownloadsContainer()->TransferSlots)
        if (!Ended(slot))
            total += slot->TransferredSize;
    return total;
}

// The flag decides only for the three states PENDING_EMAIL, AWATING and EMAIL_ERROR, which count
// as live when it is false. A status not named here is live by default, so FILE_READ_ERROR is live
// while FILE_NOT_FOUND is not; a new status must be listed to be taken as stopped.
bool MainWindow::IsLiveTransferStatus(SV::TransferStatus status, bool flag)
{
    switch (status) {
    case SV::CORRUPTED:
    case SV::PAUSED:
    case SV::COMPLETED:
    case SV::FILE_NOT_FOUND:
    case SV::REMOVED:
    case SV::PEER_OFFLINE:
    case SV::ERROR:
    case SV::PAUSED_BY_PEER:
        return false;
    case SV::PENDING_EMAIL:
    case SV::AWATING:
    case SV::EMAIL_ERROR:
        return !flag;
    default:
        return true;
    }
}

void MainWindow::UpdateTransferItem(TransferSlot* slot)
{
    if (slot)
        FormOf(slot)->UpdateTransferSlotItem(slot);
}

// The column is ignored: the whole row is updated whichever cell changed.
void MainWindow::UpdateTransferItemColumn(TransferSlot* slot, int)
{
    UpdateTransferItem(slot);
}

void MainWindow::UpdateActionFrameButtons(TransferSlot* slot)
{
    if (!slot)
        return;
    TransfersForm* form = FormOf(slot);
    // The action buttons belong to the row under the pointer, so a change in another slot leaves
    // them as they are.
    if (form->GetHoverItemTransferSlot() == slot)
        form->UpdateActionsWidgetButtons();
}

void MainWindow::StartAccessingFiles() {}
void MainWindow::CheckAndShowSingleTransferMessageBox(TransferSlot*) {}
// The id is not needed, because the pass that is posted goes over all slots and finds the
// completed one itself.
void MainWindow::on_UploadTransferCompleted(QUuid)
{
    PassOnCompletion();
}

void MainWindow::on_UploadTransferFileCompleted(QUuid transferUID, QUuid fileUID)
{
    // A report for a transfer no longer in the list is dropped. FilesDone is a set, so a file
    // reported twice, or already found by LearnFilesDone, is held once.
    if (TransferSlot* slot = TransferSlotManager::UploadsContainer()->GetTransferSlotByTransferUID(transferUID))
        slot->FilesDone.insert(fileUID);
}

void MainWindow::on_DownloadTransferCompleted(QUuid)
{
    PassOnCompletion();
}

// What arrived whole is known only from here: a package that ends without
// all its files delivers these.
void MainWindow::on_DownloadTransferFileCompleted(QUuid transferUID, QUuid fileUID)
{
    if (TransferSlot* slot = TransferSlotManager::DownloadsContainer()->GetTransferSlotByTransferUID(transferUID))
        slot->FilesDone.insert(fileUID);
}

// The supervision pass finds completion by polling; a package's completion
// runs one at once, so that the copy is in its folder without waiting up to
// a tick. Posted: never inside the library's call, and dropped once the
// bridge stops.
void MainWindow::PassOnCompletion()
{
    // Without BridgeEvents nothing is posted, and the completion is found by the next regular
    // pass.
    if (BridgeEvents)
        QTimer::singleShot(0, BridgeEvents, [this] { ValidateTransfersList(); });
}

// -------------------------------------------------------------- transfer control

void MainWindow::PauseTransfer(TransferSlot* slot)
{
    // A transfer the peer has paused is left alone, so the local pause does not cover up the
    // peer's.
    if (!slot || !ControlsEnabled(slot) || slot->DisplayedStatus == SV::PAUSED_BY_PEER)
        return;
    slot->Pause();
}

void MainWindow::ResumeTransfer(TransferSlot* slot)
{
    if (!slot || !ControlsEnabled(slot) || slot->DisplayedStatus != SV::PAUSED)
        return;
    // Only a download needs room on this disk. On a full one the slot stays paused and the user is
    // told why.
    if (slot->TransferType == SV::Download && !HasRoomForDownloads()) {
        ShowDiskFullNotification(false);
        return;
    }
    slot->Resume();
}

void MainWindow::PauseTransfers(const QList<TransferSlot*>& transfers)
{
    for (TransferSlot* slot : transfers)
        if (ControlsEnabled(slot) && slot->DisplayedStatus != SV::PAUSED_BY_PEER)
            slot->Pause();
}

// Checks neither the status nor the disk, unlike ResumeTransfer: a caller that passes downloads
// has to look at the room first, as ResumeDownloadTransfers does.
void MainWindow::ResumeTransfers(const QList<TransferSlot*>& transfers)
{
    for (TransferSlot* slot : transfers)
        if (ControlsEnabled(slot))
            slot->Resume();
}

void MainWindow::PauseUploadTransfers()
{
    PauseTransfers(TransferSlotManager::UploadsContainer()->TransferSlots);
    TransferSlotManager::UploadsContainer()->CommitChanges();
}

void MainWindow::PauseDownloadTransfers()
{
    PauseTransfers(TransferSlotManager::DownloadsContainer()->TransferSlots);
    TransferSlotManager::DownloadsContainer()->CommitChanges();
}

void MainWindow::PauseAllTransfers()
{
    PauseUploadTransfers();
    PauseDownloadTransfers();
}

void MainWindow::ResumeUploadTransfers()
{
    ResumeTransfers(TransferSlotManager::UploadsContainer()->TransferSlots);
    TransferSlotManager::UploadsContainer()->CommitChanges();
}

void MainWindow::ResumeDownloadTransfers()
{
    // Asked once for the whole list, so a full disk brings one notice rather than one for each
    // download.
    if (!HasRoomForDownloads()) {
        ShowDiskFullNotification(false);
        return;
    }
    ResumeTransfers(TransferSlotManager::DownloadsContainer()->TransferSlots);
    TransferSlotManager::DownloadsContainer()->CommitChanges();
}

void MainWindow::ResumeAllTransfers()
{
    // Uploads go first and do not depend on the disk: when it is full they still resume, and only
    // the downloads stay paused.
    ResumeUploadTransfers();
    ResumeDownloadTransfers();
}

void MainWindow::on_actionPause_all_triggered()
{
    ServiceUtils::SendGUIStatistics(3);
    PauseAllTransfers();
}

void MainWindow::on_actionResume_all_triggered()
{
    ServiceUtils::SendGUIStatistics(4);
    ResumeAllTransfers();
}

void MainWindow::CancelTransfer(TransferSlot* slot)
{
    if (!slot)
        return;
    // Id and type are copied before the question, because the slot may be deleted while the box is
    // open. After it only these copies are used, and the slot is looked up anew.
    const QUuid uid = slot->TransferUID;
    const SV::TransferType type = slot->TransferType;
    // Nothing is lost by ending a finished transfer or a download not yet approved, so neither is
    // asked about. That is why Reject in a notice takes effect without a second question.
    const bool ask = !Ended(slot) && !(type == SV::Download && slot->PendingApproval);
    if (ask) {
        const QString text = type == SV::Upload
                                 ? tr("Are you sure you want to <b>Terminate</b> the transfer?<br>All the data "
                                      "already sent will be lost!")
                                 : tr("Are you sure you want to <b>Terminate</b> the transfer?<br>All the data "
                                      "already received will be lost!");
        if (DMessageBox::warning(TransferQuestionParent(), QString(), text, DMessageBox::Yes | DMessageBox::No) == 0)
            return;
    }
    // The supervision may have finished the slot while the box was open.
    TransferSlotManager* container = type == SV::Download ? TransferSlotManager::DownloadsContainer()
                                                          : TransferSlotManager::UploadsContainer();
    if (TransferSlot* current = container->GetTransferSlotByTransferUID(uid)) {
        // The record is on disk before the slot goes. Not written (a full
        // disk), the slot stays, ended, and the supervision writes its end.
        FinishTransferNow(current, true);
        container->CommitChanges();
    }
}

void MainWindow::ApproveTransfer(TransferSlot* slot)
{
    if (!slot)
        return;
    // A repeated approval only refreshes the buttons. The approval stands even without room on the
    // disk: the download is then not resumed here, and as the room is checked ahead of
    // ResumeTransfer, no disk notice appears either.
    if (slot->PendingApproval) {
        slot->PendingApproval = false;
        slot->NeedsRefresh = true;
        slot->Dirty = true;
        // A download already complete shows its notice when it is completed.
        if (slot->DisplayedStatus != SV::COMPLETED && HasRoomForDownloads())
            ResumeTransfer(slot);
        // The question has been answered, perhaps from the window rather than the notice, so the
        // notice for this transfer goes away.
        Notices()->RemoveNotifications(Notification::Approve, slot->TransferUID);
        ProductTourTriger(slot);
    }
    UpdateActionFrameButtons(slot);
}

void MainWindow::PauseDownloadsWithReason(SV::PauseReasonState reason)
{
    for (TransferSlot* slot : TransferSlotManager::DownloadsContainer()->TransferSlots) {
        // A download that is already paused keeps its own reason. Otherwise one the user had
        // paused would be taken for one of these and resumed by ResumeDownloadsWithReason.
        if (Ended(slot) || slot->DisplayedStatus == SV::PAUSED)
            continue;
        slot->PauseReason = reason;
        slot->Pause();
    }
}

void MainWindow::ResumeDownloadsWithReason(SV::PauseReasonState reason)
{
    if (!HasRoomForDownloads()) {
        ShowDiskFullNotification(false);
        return;
    }
    for (TransferSlot* slot : TransferSlotManager::DownloadsContainer()->TransferSlots)
        if (slot->PauseReason == reason)
            slot->Resume();
}

void MainWindow::ChangeDownloadsPauseReason(SV::PauseReasonState from, SV::PauseReasonState to)
{
    for (TransferSlot* slot : TransferSlotManager::DownloadsContainer()->TransferSlots) {
        // Limited to paused slots, since a running one may still carry the reason of an earlier
        // pause. Pause is called again once the new reason is in place, the same order as in
        // PauseDownloadsWithReason.
        if (slot->DisplayedStatus != SV::PAUSED || slot->PauseReason != from)
            continue;
        slot->PauseReason = to;
        slot->Pause();
    }
}

void MainWindow::RaiseDiskNotice(int notice)
{
    // 0 means no notice, 1 low space and 2 a full disk. The graver one wins: 1 raised while 2 is
    // pending leaves 2, and 2 raised over 1 replaces it.
    if (notice == 2 || pendingDiskNotice != 2)
        pendingDiskNotice = notice;
}

void MainWindow::CheckFreeHDDSpaceAndPauseDownloads()
{
    // ActiveDownloads is the count of the last supervision pass. With nothing being received the
    // disk is not checked here, and only a notice raised elsewhere is shown.
    if (ActiveDownloads > 0 && !HasRoomForDownloads()) {
        PauseDownloadsWithReason(SV::DiskFull);
        pendingDiskNotice = 2;
    }
    const int notice = pendingDiskNotice;
    if (notice == 0)
        return;
    // Cleared before the notice is shown: a message box runs its own event loop, in which this
    // method may be called again, and a value still set would open a second box for the same
    // notice.
    pendingDiskNotice = 0;
    if (notice == 2) {
        ShowDiskFullNotification(false);
        // The full-disk notice covers whatever was raised while it was open, be it low space or
        // full again, so all of it is dropped.
        pendingDiskNotice = 0;
    } else {
        ShowLowDiskSpaceNotification(false);
        // A disk-full notice raised while the box was open survives.
        if (pendingDiskNotice == 1)
            pendingDiskNotice = 0;
    }
}

void MainWindow::ShowLowDiskSpaceNotification(bool force)
{
    ServiceUtils::SendClientStatistics(33);
    Notices()->RemoveNotifications(Notification::Warning);
    const QString text = tr("You're running low on disk space. \nIt is recommended you free up some space in \n\"%1\", "
                            "or change the DrovanaInbox folder location. \nOnce done go to the \"Transfer log\" and "
                            "resume the transfer.")
                             .arg(SettingsManager::DownloadFolder());
    // With force the notice is used even while the transfers window is active. The text holds a
    // folder path, which may contain characters such as < or &, so it is converted for either way
    // of showing it.
    if (force || !TransfersWindowIsActive())
        NotificationManager::ShowNotification(TrayRect(), Notification::Warning, RichText::Escaped(text), 0);
    else
        DMessageBox::warning(transfersWindow, QString(), RichText::Plain(text));
}

void MainWindow::ShowDiskFullNotification(bool force)
{
    ServiceUtils::SendClientStatistics(33);
    // The other disk reasons are brought under DiskFull before the user is told, so one later
    // ResumeDownloadsWithReason(SV::DiskFull) covers the downloads paused for any of the three.
    ChangeDownloadsPauseReason(SV::DiskReason, SV::DiskFull);
    ChangeDownloadsPauseReason(SV::LowDiskSpace, SV::DiskFull);
    Notices()->RemoveNotifications(Notification::Warning);
    const QString text = tr("Your disk is full. \nIn order to continue receiving files free some space in \n\"%1\", or "
                            "change the DrovanaInbox folder location. \nOnce you have enough space go to the "
                            "\"Transfer log\" and resume transfers.")
                             .arg(SettingsManager::DownloadFolder());
    if (!force && TransfersWindowIsActive())
        DMessageBox::warning(transfersWindow, QString(), RichText::Plain(text));
    else
        NotificationManager::ShowNotification(TrayRect(), Notification::Warning, RichText::Escaped(text), 0);
}

void MainWindow::ShowApproveRejectNotification(TransferSlot* slot)
{
    // In the active transfers window the user has the download in view, so no notice is added.
    if (!slot || TransfersWindowIsActive())
        return;
    ServiceUtils::SendClientStatistics(30);
    const QString files = slot->GetFormatedFileNamesString() +
                          QString(" (%1)").arg(SV::GetFileSizeFormated(slot->TransferSize));
    // The action names come back word for word in on_NotificationActionActivated, together with
    // this id, and must match the strings compared there. Both texts are put in by one arg call,
    // so a %2 inside a file name is not taken for a marker.
    Notices()->ShowNotification(TrayRect(), Notification::Approve,
                                tr("Do you approve receiving %1 from %2?")
                                    .arg(RichText::Escaped(files), RichText::Escaped(slot->PeerName)),
                                slot->TransferUID, "Approve,Reject", -1);
}

void MainWindow::on_NotificationActionActivated(QUuid uid, QString action)
{
    qDebug() << "<MainWindow::LinkActivated>:" << uid << " - " << action;
    // For all actions but Details the id is a transfer's. It may have ended since the notice
    // appeared: the lookup then gives null, which ApproveTransfer and CancelTransfer accept.
    TransferSlotManager* downloads = TransferSlotManager::DownloadsContainer();
    if (action == "Details")
        ActivateWindowToTop();
    else if (action == "Approve")
        ApproveTransfer(downloads->GetTransferSlotByTransferUID(uid));
    else if (action == "Reject")
        CancelTransfer(downloads->GetTransferSlotByTransferUID(uid));
    else if (action == "Open File")
        ui->InBoxView->OpenEntryFile(InboxEntryManager::Container()->GetInboxEntryByTransferUID(uid));
    else if (action == "Open Folder")
        ui->InBoxView->OpenEntryFolder(InboxEntryManager::Container()->GetInboxEntryByTransferUID(uid));
}

// Returns false only when the user turns the move down at the first stage, and the caller then
// restores the old folder. Downloads that could not be moved are listed in the wizard, but the
// result is still true.
bool MainWindow::RelocateDownloads()
{
    TransferSlotManager* downloads = TransferSlotManager::DownloadsContainer();
    auto* wizard = new FolderChangeWizard(this);
    wizard->progressBar->setMaximum(downloads->TransferSlots.size());
    wizard->progressBar->setValue(0);
    wizard->SetStage(FolderChangeWizard::StageConfirm);
    if (wizard->exec() == 0) {
        delete wizard;
        return false;
    }
    wizard->SetStage(FolderChangeWizard::StageMoving);
    wizard->show();
    // The wizard is drawn between two moves; no download starts meanwhile.
    const CommandIntake::NestedWait moving;
    QCoreApplication::processEvents();
    // By id: a slot may be finished while events are processed.
    QStringList failed;
    int count = 0;
    for (const QUuid& uid : TransferUIDs(downloads->TransferSlots)) {
        ++count;
        TransferSlot* slot = downloads->GetTransferSlotByTransferUID(uid);
        // A slot that is gone or has ended counts as progress, not as a failure. Only a live
        // download whose Relocate returns false is listed.
        if (slot && !Ended(slot) && !slot->Relocate())
            failed << slot->GetFormatedFileNamesString();
        wizard->progressBar->setValue(count);
        QCoreApplication::processEvents();
    }
    if (failed.isEmpty())
        wizard->SetStage(FolderChangeWizard::StageDone);
    else
        wizard->SetFailedDownloads(failed);
    // A second run of the same wizard, now showing the outcome, which holds the method until the
    // user closes it. The downloads are resumed by the caller only after that.
    wizard->exec();
    delete wizard;
    return true;
}

void MainWindow::OpenInbox()
{
    const QString folder = SettingsManager::DownloadFolder();
    if (QDir(folder).exists()) {
        const QString path = SV::PathToOSPath(folder);
        qDebug() << "<MainWindow::OpenInbox> :" << path;
        // fromLocalFile builds the URL from a plain path, so a # or % in a folder name stays part
        // of the name instead of being read as URL syntax.
        QDesktopServices::openUrl(QUrl::fromLocalFile(path));
    } else {
        DMessageBox::warning(this, QString(),
                             RichText::Plain(tr("The following folder does not exists:\n%1").arg(folder)));
    }
}
