/*
 * Runs a frameless dialog that gives its mouse events to a CustomFramePlugin and draws its own
 * caption buttons. The plugin holds the expanded state: the window toggles it, and ExpandedChanged
 * leads back to UpdateFrameButtonsVisibility. Tab clicks go through SwitchTab, which keeps page,
 * footer and tab buttons on one index. Pause and resume clicks are passed to the main window,
 * while emptying the history goes straight to its manager.
 */
#include "transferswindow.h"

#include <QDebug>
#include <QMouseEvent>

#include "applicationlook.h"
#include "customframeplugin.h"
#include "guidetip.h"
#include "historyentrymanager.h"
#include "mainwindow.h"
#include "settingsmanager.h"

TransfersWindow::TransfersWindow(QWidget* parent)
    : QDialog(parent)
{
    // Must come first, as everything below uses the widgets it creates. It also connects the
    // on_<object>_<signal> slots by name, so renaming a widget or slot breaks the link without a
    // compile error.
    ui.setupUi(this);
    setWindowFlags(Qt::Window | Qt::FramelessWindowHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowMaximizeButtonHint | Qt::WindowCloseButtonHint);
    ui.Caption->SetTitleText(windowTitle());
    framePlugin = new CustomFramePlugin(this);
    framePlugin->SetResizable(true);
    ApplyFramelessShadow(this, ui.frameShadow, framePlugin, QMargins(13, 9, 13, 17));
    connect(framePlugin, &CustomFramePlugin::ExpandedChanged, this, &TransfersWindow::UpdateFrameButtonsVisibility);
    // Has to be read before the first UpdateFrameButtonsVisibility, which writes it back when the
    // window isn't expanded; an empty string there would wipe the frame's style.
    savedStyleSheet = ui.frameShadow->styleSheet();
    UpdateFrameButtonsVisibility();

    // Each page keeps only its sort button in its header.
    for (TransfersForm* page : {ui.UploadsView, ui.DownloadsView}) {
        page->ui.pushButtonTitle->hide();
        page->ui.widgetButtons->hide();
    }
    ui.HistoryView->ui.pushButtonTitle->hide();
    ui.HistoryView->ui.widgetButtons->hide();

    ui.toolButtonResumeAllTransfers->hide();
    ui.toolButtonResumeDownloadTransfers->hide();
    ui.toolButtonResumeUploadTransfers->hide();
    SwitchTab(0);
}

TransfersWindow::~TransfersWindow()
{
    // Deleting a QObject early also takes it off its parent's child list, so it can't be deleted a
    // second time with the window's children.
    delete framePlugin;
}

// Index 0 is uploads, 1 downloads, 2 history. With any other value the tab buttons keep their
// state.
void TransfersWindow::SwitchTab(int index)
{
    ui.stackedWidget->setCurrentIndex(index);
    ui.stackedWidgetButtons->setCurrentIndex(index);
    if (index < 0 || index > 2)
        return;
    ui.toolButtonTabUploads->setChecked(index == 0);
    ui.toolButtonTabDownloads->setChecked(index == 1);
    ui.toolButtonTabHistory->setChecked(index == 2);
}

void TransfersWindow::UpdateVerticalScrollBarsPolicy()
{
}

QString TransfersWindow::ValidateInput()
{
    return QString();
}

// Changes only the plugin's state; the buttons and shadow follow through ExpandedChanged. Both
// caption buttons can share this toggle because just one of them is visible at a time.
void TransfersWindow::DoMaximizeRestore()
{
    framePlugin->SetExpanded(!framePlugin->IsExpanded());
}

void TransfersWindow::UpdateFrameButtonsVisibility()
{
    const bool expanded = framePlugin->IsExpanded();
    ui.Caption->MaximizeButton()->setVisible(!expanded);
    ui.Caption->RestoreButton()->setVisible(expanded);
    ui.Caption->MinimizeButton()->setVisible(true);
    // No shadow while the window fills the available area.
    ui.frameShadow->setStyleSheet(expanded ? QString() : savedStyleSheet);
    ShowResizeGrip(ui.frameStatus, !expanded);
}

// A result of 0, which QDialog also uses for closing and rejecting, skips validation. Other
// results are held back while ValidateInput returns a message; it returns an empty string, so they
// pass.
void TransfersWindow::done(int r)
{
    qDebug() << "done " << r;
    if (r != 0 && !ValidateInput().isEmpty())
        return;
    QDialog::done(r);
}

// While expanded, the size to go back to is known to the plugin, so Qt's normalGeometry is used
// only otherwise.
QRect TransfersWindow::NormalGeometry()
{
    if (framePlugin->IsExpanded())
        return framePlugin->RestoreGeometry();
    return normalGeometry();
}

void TransfersWindow::on_Caption_CloseButtonClicked()
{
    close();
}

void TransfersWindow::on_Caption_MaximizeButtonClicked()
{
    DoMaximizeRestore();
}

void TransfersWindow::on_Caption_RestoreButtonClicked()
{
    DoMaximizeRestore();
}

void TransfersWindow::on_Caption_MinimizeButtonClicked()
{
    showMinimized();
}

void TransfersWindow::on_toolButtonTabUploads_clicked()
{
    SwitchTab(0);
}

void TransfersWindow::on_toolButtonTabDownloads_clicked()
{
    SwitchTab(1);
}

void TransfersWindow::on_toolButtonTabHistory_clicked()
{
    SwitchTab(2);
}

void TransfersWindow::on_toolButtonPauseUploadTransfers_clicked()
{
    if (MainWindow* main = TheMainWindow())
        main->PauseUploadTransfers();
}

void TransfersWindow::on_toolButtonResumeUploadTransfers_clicked()
{
    if (MainWindow* main = TheMainWindow())
        main->ResumeUploadTransfers();
}

void TransfersWindow::on_toolButtonPauseDownloadTransfers_clicked()
{
    if (MainWindow* main = TheMainWindow())
        main->PauseDownloadTransfers();
}

void TransfersWindow::on_toolButtonResumeDownloadTransfers_clicked()
{
    if (MainWindow* main = TheMainWindow())
        main->ResumeDownloadTransfers();
}

void TransfersWindow::on_toolButtonPauseAllTransfers_clicked()
{
    if (MainWindow* main = TheMainWindow())
        main->PauseAllTransfers();
}

void TransfersWindow::on_toolButtonResumeAllTransfers_clicked()
{
    if (MainWindow* main = TheMainWindow())
        main->ResumeAllTransfers();
}

void TransfersWindow::on_toolButtonEmptyHistory_clicked()
{
    // Store comes second so that it works on the list after the deletion.
    HistoryEntryManager::Container()->DeleteAll();
    HistoryEntryManager::Container()->Store();
}

void TransfersWindow::changeEvent(QEvent* event)
{
    QDialog::changeEvent(event);
    // ActivationChange is sent on both gaining and losing activation; the isActiveWindow test
    // keeps only the gain.
    if (event->type() == QEvent::ActivationChange && isActiveWindow()) {
        if (MainWindow* main = TheMainWindow())
            main->GuideTipWidget()->AutoHideTriger();
    }
}

void TransfersWindow::mouseDoubleClickEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton && framePlugin->HitZone() == CustomFramePlugin::ZoneCaption)
        DoMaximizeRestore();
}

void TransfersWindow::mousePressEvent(QMouseEvent* event)
{
    framePlugin->FrameProcessMousePressEvent(event);
    QDialog::mousePressEvent(event);
}

void TransfersWindow::mouseMoveEvent(QMouseEvent* event)
{
    framePlugin->FrameProcessMouseMoveEvent(event);
    QDialog::mouseMoveEvent(event);
}

void TransfersWindow::mouseReleaseEvent(QMouseEvent* event)
{
    framePlugin->FrameProcessMouseReseaseEvent(event);
    QDialog::mouseReleaseEvent(event);
}

void TransfersWindow::leaveEvent(QEvent* event)
{
    framePlugin->FrameProcessLeaveEvent(event);
    QDialog::leaveEvent(event);
}

#include "moc_transferswindow.cpp"
