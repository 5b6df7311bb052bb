#pragma once

#include <QHash>
#include <QList>
#include <QPixmap>
#include <QPointer>
#include <QRect>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QSystemTrayIcon>
#include <QUuid>
#include <QWidget>
#include <functional>
#include <memory>

#include "serviceutils.h"
#include "sv.h"

namespace DataFile {
struct WriteFailure;
}
class CommandIntake;
class CommandIntakeHandler;
class CustomFramePlugin;
class QDialog;
class QDragEnterEvent;
class QDragLeaveEvent;
class QDragMoveEvent;
class QDropEvent;
class QFileSystemWatcher;
class GuideTip;
class HistoryEntry;
class HistoryForm;
class InboxEntry;
class InboxForm;
class QMenu;
class QMenuBar;
class QTimer;
class SettingsDialog;
class ShareLink;
class TransferLink;
class TransferSlot;
class TransfersForm;
class TransfersWindow;
class UpdateContentDownloader;
class UserContact;

namespace Ui
{
class MainWindow;
}

// The one top-level window and the controller of the user interface: the
// frameless shell with its tray icon, the start (PreInit, Init) and stop
// (DeInit), the timers that poll the library and supervise every transfer,
// the user's actions on transfers, the disk guard, the update check, the
// product tour and the preferences opener. GUI thread.
class MainWindow : public QWidget
{
    Q_OBJECT

public:
    // The counts of one supervision pass over both transfer lists.
    struct StatsCounter
    {
        int DownloadsFinished = 0;
        int DownloadsCompleted = 0;
        int DownloadsPaused = 0;
        int DownloadsReceiving = 0;
        int DownloadsOther = 0;
        double DownloadRateSum = 0.0;
        int UploadsFinished = 0;
        int UploadsCompleted = 0;
        int UploadsPaused = 0;
        int UploadsSending = 0;
        int UploadsOther = 0;
        double UploadRateSum = 0.0;
    };

    // The volume of the download folder counts as full at this or less.
    static constexpr quint64 MinFreeSpace = 104857600;

    explicit MainWindow(QWidget* parent = nullptr);
    ~MainWindow() override;

    void PreInit();
    void Init();
    void DeInit();
    bool IsInitialized() const { return Initialized; }

    Ui::MainWindow* Form() const { return ui; }
    TransfersWindow* TransfersWnd() const { return transfersWindow; }
    QSystemTrayIcon* TrayIcon() const { return trayIcon; }
    InboxForm* Inbox() const;
    QString PendingUpdateTarget() const { return PendingUpdate; }
    UpdateContentDownloader* RunningUpdateDownloader() const { return UpdateDownloader; }
    UpdateCheckSchedule& UpdateRetries() { return UpdateSchedule; }
    int InboxBadgeCount() const { return inboxBadgeCount; }
    int PendingDiskNotice() const { return pendingDiskNotice; }
    int CurrentWaitIndex() const { return WaitIndex; }

    // The application's one guide-tip balloon; pages show their hints in it.
    virtual GuideTip* GuideTipWidget();

    // Operations the list pages and the transfers window call.
    virtual void PauseTransfer(TransferSlot* slot);
    virtual void ResumeTransfer(TransferSlot* slot);
    virtual void CancelTransfer(TransferSlot* slot);
    // How long an end places files before the window gets its turn (0: one
    // file a turn); negative puts back the program's own.
    static void SetEndSliceMsForTests(qint64 ms);
    virtual void ApproveTransfer(TransferSlot* slot);
    virtual void PauseUploadTransfers();
    virtual void PauseDownloadTransfers();
    virtual void PauseAllTransfers();
    virtual void ResumeUploadTransfers();
    virtual void ResumeDownloadTransfers();
    virtual void ResumeAllTransfers();

    // Sharing and intake: carried out by the sharing and intake work.
    virtual void CheckShareLink(ShareLink* link);
    virtual void CancelShare(ShareLink* link);
    virtual bool SendToContact(ShareLink* link, const QStringList& uids, const QString& message);
    virtual bool SendToContact(ShareLink* link, const QString& contactId, const QString& message);
    // `shareUid`: the id the share gets (that of a held list), null for a new one.
    virtual ShareLink* ProcessShareFilesAction(const QStringList& files, UserContact* contact,
                                               const QUuid& shareUid = QUuid());
    virtual ShareLink* ProcessShareFilesAction(UserContact* contact);
    // Tells the user what a share left out (links, unreadable files and
    // folders), and whether anything of it is shared.
    void TellLeftOutOfShare(const QStringList& leftOut, bool anyShared);
    // An upload whose offer is too big for the service's messages was added
    // failed by the library: the user is told why, once.
    void TellIfOfferTooBig(TransferSlot* slot, TransferLink* link);
    virtual void ShareContact();
    virtual void EnqueueLinkForReceive(const QString& link);
    virtual void EnqueueLinkForReceive(const QStringList& links);
    virtual void EnqueueFilesForShare(const QStringList& files);
    virtual void EnqueueFileForSend(const QStringList& files, UserContact* contact);

    // Shell.
    void InitWaitState(bool waiting);
    void ActivateWindowToTop();
    void Exit();
    void ValidateConnectionState();
    void UpdateConnectionState(SV::ConnectionState state, bool transferring);
    void UpdateTrayIcon(SV::ConnectionState state, bool transferring);
    void CreateTrayIcon();
    void CreateMenu();
    void CloseToTray();
    void OpenHelp();
    void SwitchTab(int index);
    void OpenHistoryDialog();

    // Supervision.
    void ValidateTransfersList();
    void ScanTransfers(const QList<TransferSlot*>& transfers, StatsCounter* counter);
    // The end of a transfer (transferending.cpp, which gives the order that
    // a crash at any moment survives).
    // Each returns whether the end is written and its slot gone; a failed
    // write stops it there, and a later pass goes on from that step.
    bool CompleteTransfer(TransferSlot* slot);
    // Ended as removed or corrupted: recorded, then the slot goes.
    bool FinishTransfer(TransferSlot* slot);
    // Ended by the user (a cancel, a share no longer shared): as
    // FinishTransfer, with its writes waited for here; `cancel` cancels the
    // library's transfer and tells the peer. A completed transfer is
    // completed: what arrived is kept.
    void FinishTransferNow(TransferSlot* slot, bool cancel);
    // A package that stopped because the sender could not deliver some of
    // its files: what arrived whole is delivered and recorded, and the user
    // is told which files are missing and why; the rest follows if the
    // package ends completed later.
    void DeliverWhatArrived(TransferSlot* slot);
    // The end's steps, in order, from the one it stands at; each write on
    // the data files' writer, going on at its report.
    bool RunEnd(TransferSlot* slot);
    bool GoOnWithEnd(TransferSlot* slot);
    InboxEntry* ListArrivedFiles(TransferSlot* slot, const QSet<QUuid>* only);
    void ShowDelivered(InboxEntry* entry);
    void ReplaceTransferRecord(HistoryEntry* record);
    bool EndWrites(TransferSlot* slot, const std::function<void(std::function<void(bool)>)>& write);
    std::function<void(bool)> EndReport(TransferSlot* slot);
    void EndWriteReported(const QUuid& transfer, int type, bool written);
    void ResumeEnd(TransferSlot* slot);
    // An end that stopped with files still to place (its share of the
    // window's time used) goes on at the event loop's next turn.
    void ContinueEndSoon(TransferSlot* slot);
    void ContinueEnds();
    // An end whose data could not be written (a full disk): it waits a few
    // passes, the user is told what waits and why, and the notice goes once
    // the end is written.
    bool EndWaits(TransferSlot* slot);
    void EndNotWritten(TransferSlot* slot, InboxEntry* entry);
    void EndWritten(TransferSlot* slot);
    void TellEndNotWritten(TransferSlot* slot, InboxEntry* entry, const DataFile::WriteFailure& failure);
    // A download the library cannot write (status 18) is told of while it
    // stands so, and the notice goes once it writes again.
    void TellWriteError(TransferSlot* slot);
    // At start: what an end cut short by a crash left to do that no slot
    // brings back (an upload's slot may never have been written).
    void FinishEndsCutShort();
    void RemoveEndedSlot(TransferSlot* slot);
    // Received files that could not be put into their entry's folder: the
    // user is told where they are and why, and the move is tried again.
    void RetryWaitingFiles(bool now);
    // Tries an entry's waiting files again (`now`: whatever their back-off),
    // and tells what follows; whether the entry or its record changed.
    bool RetryEntry(InboxEntry* entry, const QSet<QUuid>& busy, bool now);
    // The copies of a transfer's files to another volume ended: its end goes
    // on, or its entry takes them in.
    void InboxCopiesEnded(const QUuid& transfer);
    void WatchFoldersOfWaitingFiles();
    void WakeWaitingFilesOnRoom();
    void WaitingFilesPlaced(InboxEntry* entry);
    void UpdateRecordOfEntry(InboxEntry* entry, bool entryGone);
    // An inbox entry removed by the user: its record and notices say where
    // its files stay.
    void InboxEntryRemoved(InboxEntry* entry);
    // An entry approved by the user: its files were moved just now.
    void InboxEntryApproved(InboxEntry* entry);
    void ShowDownloadCompletedNotification(InboxEntry* entry);
    void ShowDownloadNotPlacedNotification(InboxEntry* entry);
    void TellPlacedUnderOtherNames(InboxEntry* entry);
    // Received files that will never be delivered (replaced before they
    // were placed, or lost with a copy a crash cut): told once, and the
    // notice that they would be moved goes.
    void TellFilesLost(InboxEntry* entry);
    void ShowUploadCompletedNotification(TransferSlot* slot);
    void TellMissingFiles(TransferSlot* slot, InboxEntry* entry);
    void WithdrawMissingFilesNotice(TransferSlot* slot);
    // Its notice of files the sender did not deliver gave way to another:
    // told again on the next pass.
    void ForgetMissingFilesTold(TransferSlot* slot);
    // The sender's side of it: which of its files were not sent, and why.
    void TellSourceProblems(TransferSlot* slot);
    void ReAccessFiles(TransferSlot* slot);
    void UpdateTrayIconTransferStatusTip(int uploads, double uploadRate, int downloads, double downloadRate);
    void UpdateInboxTabBadge(int count);
    void ResetInboxTabBadge();
    void UpdateInboxInfoTip();
    void ValidateInboxInfoTip();
    void ValidateSendStatistics();
    quint64 GetIncommingTransferedDataSize();
    static bool IsLiveTransferStatus(SV::TransferStatus status, bool flag);
    void UpdateTransferItem(TransferSlot* slot);
    void UpdateTransferItemColumn(TransferSlot* slot, int column);
    void UpdateActionFrameButtons(TransferSlot* slot);
    void StartAccessingFiles();
    void CheckAndShowSingleTransferMessageBox(TransferSlot* slot);

    // Transfer control and disk space.
    void PauseTransfers(const QList<TransferSlot*>& transfers);
    void ResumeTransfers(const QList<TransferSlot*>& transfers);
    void PauseDownloadsWithReason(SV::PauseReasonState reason);
    void ResumeDownloadsWithReason(SV::PauseReasonState reason);
    void ChangeDownloadsPauseReason(SV::PauseReasonState from, SV::PauseReasonState to);
    void CheckFreeHDDSpaceAndPauseDownloads();
    void ShowLowDiskSpaceNotification(bool force);
    void ShowDiskFullNotification(bool force);
    void ShowApproveRejectNotification(TransferSlot* slot);
    bool ShouldShowActionNotification();
    bool RelocateDownloads();
    void OpenInbox();
    // Raises the disk notice the next command tick shows (1 low, 2 full).
    void RaiseDiskNotice(int notice);

    // Update check, product tour and preferences.
    void CheckForUpdate();
    // Asks the update host now; a failure sets when to ask again.
    void CheckForUpdateNow();
    bool ShowVersionUpdateMessage(const QPixmap& icon, QString text);
    void ShowVersionUpdateNotification();
    void OpenUrlAndExit(const QString& target);
    void ProductTourTriger(TransferSlot* slot);
    void ProductTourAutoCloseOrHideTriger(int id);
    void ProductTourAutoCloseTriger(int id);
    // The start's own check: asks, and waits, until the settings are usable.
    // No pass runs before it ends; what is handed over meanwhile is held and
    // worked off right after.
    void CheckSettings();
    // For a link handed over: true when it is not taken now, as the download
    // folder is unusable (or the name or the e-mail is missing). It waits,
    // held, behind those that wait already; the user is asked once for all
    // of them, and nothing waits for the answer.
    bool AwaitsUsableSettings(const QString& link, qint64 heldSinceMs);
    void AskForUsableSettings();
    // Once the settings are usable: the links that waited go first in line,
    // in their order.
    void TakeUpLinksAwaitingSettings();
    void OpenSettingsDialog(int page, const QString& subTab);
    void ExecSettingsDialog(int page, const QString& subTab);
    SettingsDialog* NewSettingsDialog(int page, const QString& subTab);
    // What the user chose is carried out; false when the dialog is to be
    // shown again (no room in the folder chosen).
    bool SettingsDialogClosed(SettingsDialog* dialog, int result);

    // The command line and the command queues: carried out by the intake work.
    void ProcessCommandLineArgs(const QStringList& arguments);
    void ValidateCommandQueues();

    // ---- Command intake, sharing and receiving (mainwindow_intake.cpp,
    // mainwindow_sharing.cpp, mainwindow_receiving.cpp) ----
    CommandIntake* CommandQueues() const;
    void EnqueueLinkForShare(ShareLink* link);
    void EnqueueFileForShare(const QString& file);
    void EnqueueFileForSend(const QString& file, UserContact* contact);
    void EnqueueOpenSettingsCommand(int page, const QString& subTab);
    // Queued, and worked off from a pass as every link.
    void ProcessLinks(const QStringList& links);
    bool ProcessReceiveFileAction();
    void HideProductTourTip();

    void UpdateAndSendSharesStatistics(int type, const QUuid& id);
    bool AddUploadToContact(ShareLink* share, UserContact* contact, const QString& message);
    bool SendToContact(ShareLink* share, UserContact* contact, const QString& message);
    bool SendToEmail(ShareLink* share, const QStringList& emails, const QString& subject, const QString& message);
    bool SendToEmail(ShareLink* share, const QString& email, const QString& subject, const QString& message);
    bool AddUploadToEmail(ShareLink* share, const QString& name, const QString& email, const QString& subject,
                          const QString& message);
    bool AddUpload(TransferLink* link);
    bool CheckConnectionStateAndAlert();
    void CheckAndShowSendMessageBox(const QStringList& paths, const QStringList& contacts);

    // `heldSinceMs`: for a link an earlier run held and never worked off
    // (HeldLinks), when it was held; 0 for any other.
    // False for a link not taken; *unreached, when asked for, says whether
    // that was since the link service could not be reached (told so).
    // `lookup`: what the link's lookup gave (the intake makes it), null for
    // a link that is its text itself.
    bool AddDownload(const QString& link, qint64 heldSinceMs = 0, bool* unreached = nullptr,
                     const ServiceUtils::LinkLookup* lookup = nullptr);
    // At the start, once the library read its requests: asks for each
    // download a link still held had stored and that waits for its sender.
    void AskForDownloadsOfHeldLinks();
    void TellLinkServiceUnreachable();
    void LinkServiceAnswered();
    void TellAboutLink(const QString& text, int buttons);
    // Opens a box that only tells, not waited in; while the folder box is
    // open, once that is answered.
    void OpenBoxThatTells(QDialog* box);
    // True when the link is not received now: received already, or asked
    // about (the answer goes on with `linkString`).
    bool CheckDownloadTransferExistAndAlert(TransferLink* link, const QString& linkString, const QString& heldAs);
    bool AskBeforeReceivingAgain(const QUuid& shareUid, const QString& linkString, const QString& heldAs,
                                 bool inInbox);
    // Lists the slot and writes it; whether it is on disk.
    bool AddTransfer(TransferSlot* slot);
    TransferSlot* AddNewTransfer(TransferLink* link, SV::TransferType type, SV::PauseReasonState reason,
                                 bool pendingApproval);
    void CollectContact(TransferSlot* slot);
    void SendContactInfo(const QUuid& user, bool direct);
    // *unreached as for AddDownload.
    void AddContactFromLink(const QString& link, bool* unreached = nullptr,
                            const ServiceUtils::LinkLookup* lookup = nullptr);
    void AddContactFromShortInfo(const QString& text);
    static QString ContactLink();
    void NotifyPeerOnline(const QUuid& peer);
    void NotifyPeerOnline(const QUuid& peer, const QList<TransferSlot*>& transfers);
    void NotifyPeerOffline(const QUuid& peer);
    void NotifyPeerOffline(const QUuid& peer, const QList<TransferSlot*>& transfers);
    void UpdateTransfersContactInfo(const QList<TransferSlot*>& transfers, UserContact* contact);
    void UpdateTransfersContactInfo(UserContact* contact);

public slots:
    void on_toolButtonShareFiles_clicked();
    void on_actionShare_files_triggered();
    void on_actionReceive_files_triggered();
    void on_actionShareCopyLink_triggered();
    void on_actionShareViaFacebook_triggered();
    void on_actionShareViaDefaultMailClient_triggered();
    void on_actionShareViaGmail_triggered();
    void on_actionShareViaHotmail_triggered();
    void on_actionShareViaYahoo_triggered();
    void on_actionShareViaOutlook_triggered();
    void on_actionShareViaOutlookExpress_triggered();
    void on_actionShareViaLiveMail_triggered();
    void on_actionShareViaWindowsMail_triggered();
    void on_actionShareWithKnownUser_triggered();
    void on_TransferRequestRecieved(const QUuid& fromUser, const QString& linkString);
    void on_TransferLinkReceived(QString linkString);
    void on_TransferFileInfoRecieved(QUuid packageUID, QUuid fileUID, QString fileName, qulonglong fileSize);
    void on_TransferUserStatusReceived(QString linkString, bool isOnline, bool isOnlineCheck);
    void on_UserMessageRecieved(QUuid fromUserUID, QString message);
    void on_UserInfoRequestRecieved(QUuid fromUserUID);

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void CreateIntake();
    // The library bridge's signals reach the window through BridgeEvents;
    // stopping them drops what is still queued (and the peer-status answers
    // on their way), so nothing reaches the library once the window has
    // written its files and stopped it.
    void ConnectBridgeEvents();
    void StopBridgeEvents();
    void PassOnCompletion();
    void ShowInboxPage();
    void ShareViaMail(int service);

    static const char kConnectionError[];
    CommandIntake* Intake = nullptr;
    std::unique_ptr<CommandIntakeHandler> IntakeHandler;
    // Shares the user chose to receive again, with each link as it was
    // handed over (and held): their links' next pass asks no more, and the
    // download keeps that link, which the start's ask for a held link's
    // download goes by.
    QHash<QUuid, QString> ReceiveAgain;
    // Links that wait for usable settings, with their holds, in their order;
    // the box that asks for a folder while they wait, and the check of the
    // folder meanwhile (a stick put back needs no click).
    struct LinkAwaitingSettings {
        QString Link;
        QString HoldId;
        qint64 HeldSinceMs = 0;
    };
    QList<LinkAwaitingSettings> LinksAwaitingSettings;
    QPointer<QWidget> FolderBox;
    // The box of this window that blocks the others and takes the keys; null when none.
    QWidget* BlockingBox() const;
    // Boxes that only tell, handed over while FolderBox is open: opened
    // once it is answered, below what its answer opens.
    QList<QPointer<QDialog>> BoxesAfterFolderBox;
    QTimer* SettingsWatch = nullptr;
    // Shows a long walk of folders for a share and lets the user stop it.
    std::unique_ptr<SV::ShareWalkWatch> ShareWalkView;
    QObject* BridgeEvents = nullptr;
    // ---- end of command intake, sharing and receiving ----

public:
public slots:
    void on_GUITimer_timeout();
    void on_CommandTimer_timeout();
    void on_TransferActivationTimer_timeout();
    void on_WaitTimer_timeout();
    void on_Caption_CloseButtonClicked();
    void on_Caption_MaximizeButtonClicked();
    void on_Caption_RestoreButtonClicked();
    void on_Caption_MinimizeButtonClicked();
    void DoMaximizeRestore();
    void UpdateFrameButtonsVisibility();
    void on_tabWidget_currentChanged(int index);
    void on_stackedWidget_currentChanged(int index);
    void on_toolButtonTransfers_clicked();
    void on_TrayIcon_activated(QSystemTrayIcon::ActivationReason reason);
    void on_TrayIcon_messageClicked();
    void on_actionOpen_Application_triggered();
    void on_actionExit_triggered();
    void on_actionAbout_triggered();
    void on_actionHelp_triggered();
    void on_actionSettings_triggered();
    void on_actionConnect_triggered();
    void on_actionDisconnect_triggered();
    void on_AppAboutToQuit();
    void on_ProductTourTip_Closed(int id);
    void on_NotificationActionActivated(QUuid uid, QString action);
    void on_actionPause_all_triggered();
    void on_actionResume_all_triggered();
    void on_ShareServiceMenu_aboutToShow();

    // The library's completion signals: completion is found by polling, and
    // a package's completion runs the supervision pass at once as well.
    void on_UploadTransferCompleted(QUuid transferUID);
    void on_UploadTransferFileCompleted(QUuid transferUID, QUuid fileUID);
    void on_DownloadTransferCompleted(QUuid transferUID);
    void on_DownloadTransferFileCompleted(QUuid transferUID, QUuid fileUID);

protected:
    // A window with no form, no timers and no children, for stand-ins that
    // override the page-facing operations.
    struct Bare
    {
    };
    MainWindow(Bare, QWidget* parent);

    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool event(QEvent* event) override;

private:
    // Free bytes of the download folder's volume.
    static quint64 DownloadVolumeFree();
    static bool HasRoomForDownloads() { return DownloadVolumeFree() > MinFreeSpace; }
    QWidget* TransferQuestionParent();
    bool TransfersWindowIsActive() const;
    QRect TrayRect() const;
    TransfersForm* FormOf(TransferSlot* slot) const;

    Ui::MainWindow* ui = nullptr;
    QTimer* GUITimer = nullptr;
    QTimer* CommandTimer = nullptr;
    QTimer* TransferActivationTimer = nullptr;
    QTimer* WaitTimer = nullptr;
    QList<QPixmap> WaitPixmaps;
    int WaitIndex = 0;
    bool Initialized = false;
    // Set as the library shuts down at quit: no end goes on after that (a
    // write's report then finds no one); the next start ends them.
    bool EndsStopped = false;
    // Ends to go on at the next turn (ContinueEndSoon), by transfer and type.
    QSet<QPair<QUuid, int>> EndsToContinue;
    // Set while an end the user asked for runs: it places every file at once
    // (FinishTransferNow returns with its end done).
    bool EndsInOneGo = false;
    CustomFramePlugin* FramePlugin = nullptr;
    QString FrameShadowStyleSheet;
    QSystemTrayIcon* trayIcon = nullptr;
    QMenu* TrayIconMenu = nullptr;
    QMenuBar* MenuBar = nullptr;
    QMenu* ShareServiceMenu = nullptr;
    GuideTip* ProductTourTip = nullptr;
    TransfersWindow* transfersWindow = nullptr;
    TransfersForm* UploadsForm = nullptr;
    TransfersForm* DownloadsForm = nullptr;
    HistoryForm* historyForm = nullptr;
    UpdateContentDownloader* UpdateDownloader = nullptr;
    bool UpdateCheckRunning = false;
    UpdateCheckSchedule UpdateSchedule;
    QString PendingUpdate;
    // Outside 0..3, so the first tick reports and shows the library's state.
    int LastConnectionState = -1;
    bool LastTransferring = false;
    int ActiveUploads = 0;
    int ActiveDownloads = 0;
    qint64 lastTrayTipTime = 0;
    int inboxBadgeCount = 0;
    // -1: the first pass writes the heading for the downloads loaded at start.
    qint64 seenDownloadChanges = -1;
    int pendingDiskNotice = 0;
    // When received files that wait in the incoming folder were last tried.
    qint64 lastPlacementTry = 0;
    bool placementTried = false;
    // The folders that hold waiting files back; a change wakes the tries.
    QFileSystemWatcher* placementWatch = nullptr;
    bool placementWoken = false;
    // The room (bytes and files) last seen on the volumes of those folders,
    // and when.
    struct VolumeRoom {
        quint64 bytes = 0;
        quint64 inodes = 0;
    };
    QHash<QString, VolumeRoom> placementRoom;
    qint64 lastRoomCheck = 0;
    // The entries whose waiting files the user was told of this run, and
    // what held them back then.
    QHash<QUuid, QString> notPlacedTold;
};

// The program's one main window: null before it is made and once it is gone.
MainWindow* TheMainWindow();
