/*
 * Carries the main window from construction through start, periodic work and shutdown. The
 * constructor builds the frame, tray, timers and the separate transfers window; PreInit loads the
 * stored lists and starts the transfer library, and Init then starts the timers. PreInit must run
 * before Init, because it returns at once when Initialized is set. While the program runs, timer
 * ticks compare the connection and transfer state with the last one shown, and the window events
 * keep the tour's tip, the transfers window and modal boxes in step. DeInit stops the activity
 * first, then writes the stores, then closes the library.
 */
#include "mainwindow.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDebug>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QMenu>
#include <QMenuBar>
#include <QMouseEvent>
#include <QTabBar>
#include <QTimer>
#include <QUrl>

#include "aboutdialog.h"
#include "applicationlook.h"
#include "commandintake.h"
#include "customframeplugin.h"
#include "dmessagebox.h"
#include "guidetip.h"
#include "backgroundwriter.h"
#include "historyentrymanager.h"
#include "historyform.h"
#include "inboxcopier.h"
#include "inboxentrymanager.h"
#include "inboxform.h"
#include "machelper.h"
#include "notificationform.h"
#include "notificationmanager.h"
#include "serviceutils.h"
#include "settingsmanager.h"
#include "sharelinkmanager.h"
#include "sharewalkwindow.h"
#include "sharesform.h"
#include "sysutils.h"
#include "tranafermanager.h"
#include "transfersform.h"
#include "transferslot.h"
#include "transferslotmanager.h"
#include "transferswindow.h"
#include "ui_mainwindow.h"
#include "updatedownloader.h"
#include "usercontactmanager.h"
#include "usersform.h"
#include "SVService.h"

MainWindow* _gWnd = nullptr;

// Reads the pointer kept in the settings property bag, which is separate from _gWnd below it in
// use: the constructor here sets just _gWnd.
MainWindow* TheMainWindow()
{
    return SettingsManager::PropBag()->MainWnd;
}

// Builds the bare widget, with no form, frame plugin, tray or timers. Inbox() and the mouse
// handlers test their pointers before using them.
MainWindow::MainWindow(Bare, QWidget* parent)
    : QWidget(parent)
{
}

MainWindow::MainWindow(QWidget* parent)
    : QWidget(parent)
    , ui(new Ui::MainWindow)
{
    ui->setupUi(this);
    setWindowFlags(Qt::Window | Qt::FramelessWindowHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowMaximizeButtonHint | Qt::WindowCloseButtonHint);

    // The tabs sit in the title bar, the badge and its spacer beside "Inbox".
    ui->Caption->Title()->hide();
    ui->Caption->ContainerWidget()->layout()->addWidget(ui->tabWidget);
    QTabBar* bar = ui->tabWidget->tabBar();
    bar->setTabButton(1, QTabBar::RightSide, ui->labelInboxBadge);
    bar->setTabButton(1, QTabBar::LeftSide, ui->labelTabSpacer);
    // Without tracking, the tab bar gets move events only while a mouse button is held.
    bar->setMouseTracking(true);
    bar->setFocusPolicy(Qt::NoFocus);
    // Ctrl+Q works while the window has the focus.
    addAction(ui->actionExit);

    // Must exist before UpdateFrameButtonsVisibility runs further down, which asks it whether the
    // window is expanded.
    FramePlugin = new CustomFramePlugin(this);
    ApplyFramelessShadow(this, ui->frameShadow, FramePlugin, QMargins(13, 9, 13, 17));
    connect(FramePlugin, &CustomFramePlugin::ExpandedChanged, this, &MainWindow::UpdateFrameButtonsVisibility);

    _gWnd = this;

    // The timers are set up here but not started: Init starts the 250 ms, 1 s and 20 s ones, and
    // InitWaitState the 100 ms one.
    GUITimer = new QTimer(this);
    GUITimer->setInterval(250);
    connect(GUITimer, &QTimer::timeout, this, &MainWindow::on_GUITimer_timeout);
    CommandTimer = new QTimer(this);
    CommandTimer->setInterval(1000);
    connect(CommandTimer, &QTimer::timeout, this, &MainWindow::on_CommandTimer_timeout);
    TransferActivationTimer = new QTimer(this);
    TransferActivationTimer->setInterval(20000);
    connect(TransferActivationTimer, &QTimer::timeout, this, &MainWindow::on_TransferActivationTimer_timeout);
    ShareServiceMenu = new QMenu(this);
    connect(ShareServiceMenu, &QMenu::aboutToShow, this, &MainWindow::on_ShareServiceMenu_aboutToShow);
    WaitTimer = new QTimer(this);
    WaitTimer->setInterval(100);
    connect(WaitTimer, &QTimer::timeout, this, &MainWindow::on_WaitTimer_timeout);

    // The resources are numbered 1 to 5 and the list 0 to 4. The list has to be filled before
    // WaitTimer runs, as its tick takes the index modulo the list's size.
    for (int i = 1; i <= 5; ++i)
        WaitPixmaps.append(QPixmap(QString(":/Main/Wait%1").arg(i)));
    WaitIndex = 0;
    InitWaitState(false);

    CreateMenu();
    CreateTrayIcon();

    // Saved before the first UpdateFrameButtonsVisibility, which may blank the style sheet and
    // later puts this copy back.
    FrameShadowStyleSheet = ui->frameShadow->styleSheet();
    UpdateFrameButtonsVisibility();

    // Without a parent this is a window of its own, so hiding and minimizing it along with the
    // main window is done by hand in changeEvent, CloseToTray and DeInit. The three form pointers
    // below refer to views inside it.
    transfersWindow = new TransfersWindow(nullptr);
    UploadsForm = transfersWindow->ui.UploadsView;
    DownloadsForm = transfersWindow->ui.DownloadsView;
    historyForm = transfersWindow->ui.HistoryView;

    ProductTourTip = new GuideTip(this);
    connect(ProductTourTip, &GuideTip::Closed, this, &MainWindow::on_ProductTourTip_Closed);

    // The connection below needs the bag. PreInit makes the same test, so whichever comes first
    // creates it.
    if (!NotificationManager::_PropBag)
        NotificationManager::CreatePropertyBagInstance();
    connect(NotificationManager::_PropBag, &NotificationManagerPropertyBag::ActionActivated, this,
            &MainWindow::on_NotificationActionActivated);

    // The inbox page made the container already.
    connect(InboxEntryManager::Container(), &InboxEntryManager::InboxEntryRemoved, this,
            &MainWindow::InboxEntryRemoved);
    connect(InboxCopier::Shared(), &InboxCopier::CopiesEnded, this, &MainWindow::InboxCopiesEnded);

    connect(qApp, &QCoreApplication::aboutToQuit, this, &MainWindow::on_AppAboutToQuit);
    CreateIntake();
    ShareWalkView = std::make_unique<ShareWalkWindow>();
    // The library side gets a plain pointer while the unique_ptr keeps the ownership; the
    // destructor withdraws it before the object goes.
    SV::SetShareWalkWatch(ShareWalkView.get());
}

MainWindow::~MainWindow()
{
    if (UpdateDownloader) {
        // requestInterruption() merely asks the thread to end, so wait() must follow: deleting a
        // QThread that still runs aborts the program.
        UpdateDownloader->requestInterruption();
        UpdateDownloader->wait();
        delete UpdateDownloader;
    }
    // Another window may have taken the global since; then it is left alone.
    if (_gWnd == this)
        _gWnd = nullptr;
    // Members are destroyed after this body, so the watch is withdrawn while ShareWalkView still
    // exists.
    SV::ForgetShareWalkWatch(ShareWalkView.get());
    delete ui;
}

InboxForm* MainWindow::Inbox() const
{
    return ui ? ui->InBoxView : nullptr;
}

GuideTip* MainWindow::GuideTipWidget()
{
    if (!ProductTourTip)
        ProductTourTip = new GuideTip(this);
    return ProductTourTip;
}

void MainWindow::CreateMenu()
{
    // A menu bar without a parent is shared by all the windows on macOS. It reuses the form's
    // actions, which the tray menu shows too, so a change to one action shows in both places.
    MenuBar = new QMenuBar(nullptr);
    QMenu* actions = MenuBar->addMenu(tr("Actions"));
    actions->addAction(ui->actionShare_files);
    actions->addAction(ui->actionSettings);
    actions->addAction(ui->actionAbout);
    actions->addAction(ui->actionExit);
    QMenu* help = MenuBar->addMenu(tr("Help"));
    help->addAction(ui->actionHelp);
}

void MainWindow::CreateTrayIcon()
{
    trayIcon = new QSystemTrayIcon(this);
    connect(trayIcon, &QSystemTrayIcon::activated, this, &MainWindow::on_TrayIcon_activated);
    connect(trayIcon, &QSystemTrayIcon::messageClicked, this, &MainWindow::on_TrayIcon_messageClicked);
    TrayIconMenu = new QMenu(this);
    TrayIconMenu->addAction(ui->actionShare_files);
    TrayIconMenu->addSeparator();
    TrayIconMenu->addAction(ui->actionOpen_Application);
    TrayIconMenu->addSeparator();
    TrayIconMenu->addAction(ui->actionSettings);
    TrayIconMenu->addAction(ui->actionHelp);
    TrayIconMenu->addSeparator();
    TrayIconMenu->addAction(ui->actionExit);
    trayIcon->setContextMenu(TrayIconMenu);
    // Gives the tray icon a picture before the first tick of GUITimer has looked at the
    // connection.
    UpdateTrayIcon(SV::NotConnected, false);
}

// Order matters here: the bridge events are connected and the lists loaded before
// TransferManager::Init, so what the library reports finds them ready. The pages are initialised
// last, over the loaded lists.
void MainWindow::PreInit()
{
    if (Initialized)
        return;
    ServiceUtils::SendClientStatistics(10);
    CheckForUpdateNow();
    UserContactManager::Container()->Load();

    ConnectBridgeEvents();

    ShareLinkManager::Container()->Load();
    InboxEntryManager::Container()->Load();
    HistoryEntryManager::Container()->Load();
    TransferSlotManager::UploadsContainer()->Load();
    TransferSlotManager::DownloadsContainer()->Load();
    if (!NotificationManager::_PropBag)
        NotificationManager::CreatePropertyBagInstance();
    FinishEndsCutShort();

    TransferManager::Init();
    // Before anything else: the library signs in on its own from here on.
    AskForDownloadsOfHeldLinks();

    // A null rectangle means nothing was stored, and the window keeps the geometry it has.
    const QRect geometry = SettingsManager::LastWindowGeometry();
    if (!geometry.isNull())
        setGeometry(geometry);
    const QRect transfersGeometry = SettingsManager::LastTransfersWindowGeometry();
    if (!transfersGeometry.isNull())
        transfersWindow->setGeometry(transfersGeometry);

    // Only pages 0 and 1 are valid here: a stored 3 becomes 1, and -1 becomes 0.
    const int page = qBound(0, SettingsManager::PropBag()->LastMainTab, 1);
    if (ProductTourTip->isVisible())
        ProductTourTip->close();
    if (page == 1)
        ResetInboxTabBadge();
    // The tab widget signals only a change of index, so the stack is set directly as well;
    // otherwise it could stay on another page when the tab is already right.
    ui->stackedWidget->setCurrentIndex(page);
    ui->tabWidget->setCurrentIndex(page);

    ui->SharesView->Init();
    ui->SharesView->ui.toolButtonShare->setMenu(ShareServiceMenu);
    ui->ContactsView->Init();
    ui->InBoxView->Init();
    historyForm->Init();
    // Uploads and downloads are two instances of one form, told apart by the direction passed
    // here.
    UploadsForm->Init(SV::Upload);
    DownloadsForm->Init(SV::Download);
}

void MainWindow::Init()
{
    if (Initialized)
        return;
    CheckSettings();
    trayIcon->show();
    GUITimer->start();
    CommandTimer->start();
    TransferActivationTimer->start();
    // Set before the arguments are processed, so whatever they start finds the window marked as
    // running. From here on both PreInit and Init return at once.
    Initialized = true;
    EndsStopped = false;
    ProcessCommandLineArgs(QCoreApplication::arguments());
}

void MainWindow::DeInit()
{
    if (!Initialized)
        return;
    // Cleared first, so a second call during the shutdown returns at the test above, and a late
    // command tick skips the update check.
    Initialized = false;
    ServiceUtils::SendClientStatistics(11);
    // A callback still queued would change slots after they are written.
    StopBridgeEvents();
    TransferActivationTimer->stop();
    CommandTimer->stop();
    GUITimer->stop();
    // The thread has to end before the stores are written, but the object stays: the destructor
    // deletes it.
    if (UpdateDownloader) {
        UpdateDownloader->requestInterruption();
        UpdateDownloader->wait();
    }
    if (NotificationManager::_PropBag && NotificationManager::_PropBag->Form)
        NotificationManager::_PropBag->Form->close();

    // For an expanded window the geometry to restore is stored, so the next start opens at the
    // normal size instead of one that fills the screen.
    SettingsManager::SetLastWindowGeometry(FramePlugin->IsExpanded() ? FramePlugin->RestoreGeometry()
                                                                     : normalGeometry());
    SettingsManager::SetLastTransfersWindowGeometry(transfersWindow->NormalGeometry());
    // PreInit reads this back to choose the first page.
    SettingsManager::PropBag()->LastMainTab = ui->tabWidget->currentIndex();

    transfersWindow->hide();
    hide();
    trayIcon->hide();

    // Every write asked for is on disk before the last store; the ends stop
    // here, and the next start takes them up from what is on disk. A copy to
    // another volume stops unless its source went already (then it ends
    // placed): the next start copies the file again, or finds it placed.
    InboxCopier::Shared()->Stop();
    BackgroundWriter::Shared()->Wait();
    EndsStopped = true;
    // A share whose link was answered is stored, whether or not its pass ran.
    if (Intake)
        Intake->StoreQueuedShares();
    // Written after the copier has stopped and the background writes are done, so the lists are
    // stored in their final state.
    ShareLinkManager::Container()->CommitChanges();
    TransferSlotManager::UploadsContainer()->CommitChanges();
    TransferSlotManager::DownloadsContainer()->CommitChanges();
    InboxEntryManager::Container()->CommitChanges();
    UserContactManager::Container()->Store();
    HistoryEntryManager::Container()->Store();
    if (NotificationManager::_PropBag)
        NotificationManager::_PropBag->Save();

    qDebug() << "> TransferManager::DeInit() Call";
    // Comes after the stores, which therefore do not depend on a library that is already closed.
    TransferManager::DeInit();

    if (!PendingUpdate.isEmpty()) {
        // Only web pages are opened after an update request.
        const QUrl url(PendingUpdate);
        // QUrl lower-cases the scheme, so "HTTPS" passes as well. Text without a scheme fails both
        // tests and is just logged.
        if (url.scheme() == "http" || url.scheme() == "https") {
            qDebug() << "Open URL:" << PendingUpdate;
            QDesktopServices::openUrl(url);
        } else {
            qDebug() << "Not opened, not a web page:" << PendingUpdate;
        }
    }
}

void MainWindow::on_GUITimer_timeout()
{
    ValidateConnectionState();
    ValidateTransfersList();
}

void MainWindow::on_CommandTimer_timeout()
{
    // The tick also runs in the loops of dialogs and web waits still being
    // left after a quit: nothing it does (boxes among them) starts then.
    if (SettingsManager::PropBag()->Quitting)
        return;
    CheckFreeHDDSpaceAndPauseDownloads();
    // Covers ticks outside the span between Init and DeInit, when no update check should begin.
    if (Initialized)
        CheckForUpdate();
    ValidateCommandQueues();
    ValidateSendStatistics();
    ProductTourTriger(nullptr);
}

void MainWindow::on_TransferActivationTimer_timeout()
{
    SVSActivateTransfers();
    if (ActiveUploads > 0 || ActiveDownloads > 0)
        MacHelper::UpdateActivity();
}

void MainWindow::on_WaitTimer_timeout()
{
    // Steps before it shows: from index 0 the first tick shows Wait2, and index 4 wraps to 0. At
    // 100 ms a step, the five pictures repeat every half second.
    WaitIndex = (WaitIndex + 1) % WaitPixmaps.size();
    ui->labelWait->setPixmap(WaitPixmaps.at(WaitIndex));
}

// The share button and the wait picture take turns: one is hidden whenever the other is shown.
// WaitIndex is kept, so a new wait goes on from the picture where the last one ended.
void MainWindow::InitWaitState(bool waiting)
{
    if (waiting) {
        ui->toolButtonShareFiles->hide();
        ui->labelWait->show();
        WaitTimer->start();
    } else {
        ui->labelWait->hide();
        ui->toolButtonShareFiles->show();
        WaitTimer->stop();
    }
}

// Polled four times a second, so the labels and the tray icon are touched only when the state or
// the transferring flag differs from the last pass.
void MainWindow::ValidateConnectionState()
{
    const int state = SVSGetConnectionState();
    const bool transferring = ActiveUploads + ActiveDownloads > 0;
    bool changed = false;
    if (state != LastConnectionState) {
        LastConnectionState = state;
        // Sent for a change of connection state alone, not when transfers start or end.
        ServiceUtils::SendClientStatistics(state);
        changed = true;
    }
    if (transferring != LastTransferring) {
        LastTransferring = transferring;
        changed = true;
    }
    if (changed) {
        UpdateConnectionState(SV::ConnectionState(LastConnectionState), LastTransferring);
        UpdateTrayIcon(SV::ConnectionState(LastConnectionState), LastTransferring);
    }
}

void MainWindow::UpdateConnectionState(SV::ConnectionState state, bool transferring)
{
    // The disconnected picture is the default, so any state besides Connecting and Connected shows
    // it, with the text the library gives for that state.
    QString pixmap = ":/Main/StatusDisconnected";
    QString text = SV::ConnectionStateToString(state);
    if (state == SV::Connecting) {
        pixmap = ":/Main/StatusConnecting";
    } else if (state == SV::Connected) {
        pixmap = transferring ? ":/Main/StatusConnectedActive" : ":/Main/StatusConnected";
        if (transferring)
            text = tr("Transferring");
        // Runs for Connected alone, and so also when transfers begin or end during a connection.
        ui->ContactsView->UpdateUsersStatus();
    }
    ui->labelConnectionStatePixmap->setPixmap(QPixmap(pixmap));
    ui->labelConnectionState->setText(text);
}

void MainWindow::UpdateTrayIcon(SV::ConnectionState state, bool transferring)
{
    QString icon = ":/TrayIcon/Disconnected";
    if (state == SV::Connecting)
        icon = ":/TrayIcon/Connecting";
    else if (state == SV::Connected)
        icon = transferring ? ":/TrayIcon/ConnectedActive" : ":/TrayIcon/Connected";
    trayIcon->setIcon(QIcon(icon));
    // Keeps the resource path readable, since a QIcon made from a file does not give it back.
    trayIcon->setProperty("iconName", icon);
}

void MainWindow::on_Caption_MaximizeButtonClicked()
{
    DoMaximizeRestore();
}

void MainWindow::on_Caption_RestoreButtonClicked()
{
    DoMaximizeRestore();
}

void MainWindow::DoMaximizeRestore()
{
    // The buttons are not updated here: UpdateFrameButtonsVisibility is connected to the plugin's
    // ExpandedChanged signal.
    FramePlugin->SetExpanded(!FramePlugin->IsExpanded());
}

void MainWindow::UpdateFrameButtonsVisibility()
{
    const bool expanded = FramePlugin->IsExpanded();
    ui->Caption->MaximizeButton()->setVisible(!expanded);
    ui->Caption->RestoreButton()->setVisible(expanded);
    // No shadow while the window fills the available area.
    ui->frameShadow->setStyleSheet(expanded ? QString() : FrameShadowStyleSheet);
    ShowResizeGrip(ui->frameStatus, !expanded);
}

void MainWindow::mouseDoubleClickEvent(QMouseEvent* event)
{
    // A left double click counts only where the plugin reports the caption zone, so one on the
    // window's other parts does not resize it.
    if (FramePlugin && event->button() == Qt::LeftButton && FramePlugin->HitZone() == CustomFramePlugin::ZoneCaption)
        DoMaximizeRestore();
    QWidget::mouseDoubleClickEvent(event);
}

void MainWindow::mousePressEvent(QMouseEvent* event)
{
    // A frameless window gets no moving or resizing from the system, so the plugin sees the mouse
    // events first. QWidget still gets them afterwards, here and in the three handlers below.
    if (FramePlugin)
        FramePlugin->FrameProcessMousePressEvent(event);
    QWidget::mousePressEvent(event);
}

void MainWindow::mouseReleaseEvent(QMouseEvent* event)
{
    if (FramePlugin)
        FramePlugin->FrameProcessMouseReseaseEvent(event);
    QWidget::mouseReleaseEvent(event);
}

void MainWindow::mouseMoveEvent(QMouseEvent* event)
{
    if (FramePlugin)
        FramePlugin->FrameProcessMouseMoveEvent(event);
    QWidget::mouseMoveEvent(event);
}

void MainWindow::leaveEvent(QEvent* event)
{
    if (FramePlugin)
        FramePlugin->FrameProcessLeaveEvent(event);
    QWidget::leaveEvent(event);
}

void MainWindow::moveEvent(QMoveEvent* event)
{
    if (ProductTourTip)
        ProductTourTip->AutoHideTriger();
    QWidget::moveEvent(event);
}

void MainWindow::resizeEvent(QResizeEvent* event)
{
    if (ProductTourTip)
        ProductTourTip->AutoHideTriger();
    QWidget::resizeEvent(event);
}

void MainWindow::changeEvent(QEvent* event)
{
    // State changes can arrive while the constructor still runs, before the transfers window
    // exists.
    if (event->type() == QEvent::WindowStateChange && transfersWindow) {
        if (isMinimized()) {
            ProductTourTip->AutoHideTriger();
            // A hidden transfers window is left alone, as showMinimized() would make it appear.
            // Restoring the main window brings back just one that is visible but minimized.
            if (transfersWindow->isVisible() && !transfersWindow->isMinimized())
                transfersWindow->showMinimized();
        } else if (transfersWindow->isVisible() && transfersWindow->isMinimized()) {
            transfersWindow->showNormal();
        }
    }
    QWidget::changeEvent(event);
}

void MainWindow::on_Caption_MinimizeButtonClicked()
{
    showMinimized();
}

void MainWindow::on_Caption_CloseButtonClicked()
{
    CloseToTray();
}

void MainWindow::CloseToTray()
{
    ProductTourTip->AutoHideTriger();
    // Has no parent, so it would stay on the screen after the main window closes.
    if (transfersWindow->isVisible())
        transfersWindow->hide();
    close();
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    // Closing asks nothing and is always accepted; the questions about running transfers belong to
    // Exit().
    if (ProductTourTip)
        ProductTourTip->AutoHideTriger();
    ServiceUtils::SendGUIStatistics(99);
    event->accept();
}

void MainWindow::on_tabWidget_currentChanged(int index)
{
    SwitchTab(index);
}

void MainWindow::SwitchTab(int index)
{
    // A page change only hides the tour's tip: it comes back on a later tick.
    if (ProductTourTip)
        ProductTourTip->AutoHideTriger();
    if (index == 1)
        ResetInboxTabBadge();
    // Setting the tab to a new index emits currentChanged, which enters SwitchTab once more. By
    // then both indexes match, no further signal comes, and the recursion ends.
    ui->stackedWidget->setCurrentIndex(index);
    ui->tabWidget->setCurrentIndex(index);
}

void MainWindow::on_stackedWidget_currentChanged(int)
{
    if (ProductTourTip)
        ProductTourTip->AutoHideTriger();
}

void MainWindow::on_toolButtonTransfers_clicked()
{
    if (ProductTourTip->isVisible())
        ProductTourTip->close();
    const Qt::KeyboardModifiers all = Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier;
    // The comparison is for equality: all three modifiers and no other. The click then toggles
    // DebugMode, forces a refresh of the transfers list, and does not open the window.
    if (QApplication::keyboardModifiers() == all) {
        SettingsManager::PropBag()->DebugMode = !SettingsManager::PropBag()->DebugMode;
        TransferSlot::ForceRefresh = true;
        ValidateTransfersList();
        return;
    }
    transfersWindow->showNormal();
    transfersWindow->activateWindow();
}

void MainWindow::on_TrayIcon_activated(QSystemTrayIcon::ActivationReason reason)
{
    // Single clicks and the context-menu request also arrive here and are ignored.
    if (reason != QSystemTrayIcon::DoubleClick)
        return;
    ServiceUtils::SendGUIStatistics(0);
    ActivateWindowToTop();
}

void MainWindow::on_TrayIcon_messageClicked()
{
    ActivateWindowToTop();
}

void MainWindow::on_actionOpen_Application_triggered()
{
    ServiceUtils::SendGUIStatistics(9);
    ActivateWindowToTop();
}

void MainWindow::ActivateWindowToTop()
{
    // show() leaves a minimized window minimized, so that case needs showNormal().
    if (isMinimized())
        showNormal();
    else
        show();
    raise();
    // A box or the preferences the program opened and did not wait in stay
    // above it, in the order they opened: what they ask is still to be
    // answered. The one that blocks the others (the last opened of those
    // that block) goes on top, with the keys: the window under them takes
    // none, nor do the boxes it blocks.
    for (QDialog* dialog : findChildren<QDialog*>(QString(), Qt::FindDirectChildrenOnly))
        if (dialog->isVisible())
            dialog->raise();
    if (QWidget* box = BlockingBox()) {
        box->raise();
        box->activateWindow();
    } else {
        activateWindow();
    }
}

QWidget* MainWindow::BlockingBox() const
{
    // This is the modal widget on top of the others. A box opened from another box has that box as
    // its parent, so it gives null here, as does a box of the transfers window.
    QWidget* modal = QApplication::activeModalWidget();
    return modal && modal->parentWidget() == this ? modal : nullptr;
}

bool MainWindow::event(QEvent* event)
{
    // A box opened over the window: the tour's tip, which could lie over its
    // buttons, waits until the box is answered (a later tick shows it again).
    if (event->type() == QEvent::WindowBlocked && ProductTourTip)
        ProductTourTip->AutoHideTriger();
    // Activated while a box of its own blocks it (a window manager giving
    // it back the focus a closed box had): the keys and the top go to the
    // box, which is the one that can take them.
    if (event->type() == QEvent::WindowActivate)
        if (QWidget* box = BlockingBox())
            QTimer::singleShot(0, box, [box] {
                box->raise();
                box->activateWindow();
            });
    return QWidget::event(event);
}

void MainWindow::on_actionAbout_triggered()
{
    ServiceUtils::SendGUIStatistics(11);
    // exec() runs its own event loop, so the window's timers go on ticking while the dialog is
    // open.
    AboutDialog dialog(this);
    dialog.exec();
}

void MainWindow::on_actionHelp_triggered()
{
    ServiceUtils::SendGUIStatistics(8);
    OpenHelp();
}

void MainWindow::OpenHelp()
{
    QDesktopServices::openUrl(ServiceUtils::MakeUrl(ServiceUtils::SiteHost, "/faq", {}));
}

void MainWindow::OpenHistoryDialog() {}

void MainWindow::on_actionSettings_triggered()
{
    ServiceUtils::SendGUIStatistics(7);
    OpenSettingsDialog(0, QString());
}

void MainWindow::on_actionConnect_triggered()
{
    SVSConnect();
}

void MainWindow::on_actionDisconnect_triggered()
{
    SVSDisconnect();
}

void MainWindow::on_actionExit_triggered()
{
    ServiceUtils::SendGUIStatistics(10);
    Exit();
}

void MainWindow::on_AppAboutToQuit()
{
    qDebug() << "!---> APPLICATION IS ABOUT TO QUIT";
    // Also covers quits that do not pass through Exit(), so the command tick stops its work in
    // either case.
    SettingsManager::PropBag()->Quitting = true;
}

void MainWindow::Exit()
{
    ProductTourTip->AutoHideTriger();
    SettingsManager::PropertyBag* bag = SettingsManager::PropBag();
    // A second call while already quitting asks nothing, and neither does one without active
    // transfers.
    if (!bag->Quitting && (ActiveUploads > 0 || ActiveDownloads > 0)) {
        if (DMessageBox::question(this, QString(),
                                  tr("You have files being sent / received. Are you sure you want to close Drovana "
                                     "and exit?"),
                                  DMessageBox::Yes | DMessageBox::No) == 0)
            return;
        // Asked only after the first question was answered with yes, and only if starting at login
        // is still off. A no here changes no setting, and the exit goes on.
        if (!bag->ShouldLoadOnStartup &&
            DMessageBox::question(this, QString(),
                                  tr("You have ongoing transfer(s). Would you like Drovana to start on next startup?"),
                                  DMessageBox::Yes | DMessageBox::No) != 0) {
            bag->ShouldLoadOnStartup = true;
            if (bag->Loaded)
                SettingsManager::OnLoadOnStartupChanged();
            MacHelper::SetLoginItem(true);
        }
    }
    // Set before quit(), which just tells the event loop to end: nested loops may still deliver a
    // command tick, and this flag makes it return.
    bag->Quitting = true;
    QCoreApplication::quit();
}

#include "moc_mainwindow.cpp"
