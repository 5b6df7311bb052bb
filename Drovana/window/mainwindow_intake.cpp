// The main window's command intake: its queues live in a CommandIntake, the
// window carries out what a queued entry turns into, and drops on the
// window are queued like every other outside work.
#include <QCoreApplication>
#include <QDebug>
#include <QDragEnterEvent>
#include <QDragLeaveEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QMimeData>

#include "commandintake.h"
#include "guidetip.h"
#include "mainwindow.h"
#include "serviceutils.h"
#include "sv.h"

namespace {

// What the queues' steps call on the window.
class MainWindowIntakeHandler : public CommandIntakeHandler
{
public:
    explicit MainWindowIntakeHandler(MainWindow* window) : m_Window(window) {}
    void ActivateWindowToTop() override { m_Window->ActivateWindowToTop(); }
    ShareLink* ProcessShareFilesAction(const QStringList& files, UserContact* contact, const QUuid& shareUid) override
    {
        return m_Window->ProcessShareFilesAction(files, contact, shareUid);
    }
    void HideProductTourTip() override { m_Window->HideProductTourTip(); }
    // AddContactFromLink sets the flag only when a link without "Name=" has no lookup or one that
    // did not reach the service. A link with empty parameters, without a usable ID or naming this
    // user therefore still counts as taken, since trying it again would change nothing.
    LinkOutcome AddContactFromLink(const QString& link, const ServiceUtils::LinkLookup* lookup) override
    {
        bool unreached = false;
        m_Window->AddContactFromLink(link, &unreached, lookup);
        return unreached ? LinkServiceUnreachable : LinkTaken;
    }
    // Sorts AddDownload's result into three outcomes. True means the download was stored and its
    // request handed to the library. A false with the flag set means the lookup did not reach the
    // service. A plain false covers the rest: quitting, settings not usable yet, an invalid or own
    // link, a share already there, or a download that could not be saved.
    LinkOutcome AddDownload(const QString& link, qint64 heldSinceMs, const ServiceUtils::LinkLookup* lookup) override
    {
        // AddDownload writes to this flag only to set it to true, so it has to start as false.
        bool unreached = false;
        if (m_Window->AddDownload(link, heldSinceMs, &unreached, lookup))
            return LinkTaken;
        return unreached ? LinkServiceUnreachable : LinkNotTaken;
    }
    void OpenSettingsDialog(int page, const QString& subTab) override { m_Window->OpenSettingsDialog(page, subTab); }
    void TellLeftOutOfShare(const QStringList& leftOut, bool anyShared) override
    {
        m_Window->TellLeftOutOfShare(leftOut, anyShared);
    }

private:
    // Not owned: the window creates this handler in CreateIntake and passes itself in.
    MainWindow* m_Window;
};

}  // namespace

void MainWindow::CreateIntake()
{
    // A second call would destroy the handler whose raw pointer the existing intake was given.
    if (Intake)
        return;
    IntakeHandler.reset(new MainWindowIntakeHandler(this));
    // The lambda reads Initialized each time it is called, so the intake sees the window's current
    // state and not the one at creation.
    Intake = new CommandIntake(IntakeHandler.get(), CommandTimer, [this] { return Initialized; }, this);
    // Before the command server takes anything of this run.
    Intake->TakeUpHeldLinks();
    // A link or a file handed over starts at once, not at the next tick.
    Intake->SetPassPerEntry(true);
    // Qt delivers drag and drop events only to widgets that accept drops, so the handlers below
    // depend on this.
    setAcceptDrops(true);
}

// Null until CreateIntake has run, so callers have to check it.
CommandIntake* MainWindow::CommandQueues() const
{
    return Intake;
}

void MainWindow::HideProductTourTip()
{
    if (ProductTourTip)
        ProductTourTip->AutoHideTriger();
}

void MainWindow::EnqueueLinkForReceive(const QString& link)
{
    // Without an intake there is no queue and the link is dropped silently; the other forwarding
    // methods here do nothing in that case either.
    if (Intake)
        Intake->EnqueueLinkForReceive(link);
}

void MainWindow::EnqueueLinkForReceive(const QStringList& links)
{
    if (Intake)
        Intake->EnqueueLinkForReceive(links);
}

void MainWindow::EnqueueLinkForShare(ShareLink* link)
{
    if (Intake)
        Intake->EnqueueLinkForShare(link);
}

void MainWindow::EnqueueFilesForShare(const QStringList& files)
{
    if (Intake)
        Intake->EnqueueFilesForShare(files);
}

void MainWindow::EnqueueFileForShare(const QString& file)
{
    if (Intake)
        Intake->EnqueueFileForShare(file);
}

void MainWindow::EnqueueFileForSend(const QStringList& files, UserContact* contact)
{
    if (Intake)
        Intake->EnqueueFileForSend(files, contact);
}

void MainWindow::EnqueueFileForSend(const QString& file, UserContact* contact)
{
    if (Intake)
        Intake->EnqueueFileForSend(file, contact);
}

void MainWindow::EnqueueOpenSettingsCommand(int page, const QString& subTab)
{
    if (Intake)
        Intake->EnqueueOpenSettingsCommand(page, subTab);
}

void MainWindow::ValidateCommandQueues()
{
    if (Intake)
        Intake->ValidateCommandQueues();
}

void MainWindow::ProcessCommandLineArgs(const QStringList& arguments)
{
    if (Intake)
        Intake->ProcessCommandLineArgs(arguments);
}

void MainWindow::ProcessLinks(const QStringList& links)
{
    if (!Intake)
        return;
    // Queued before the validation, so that it finds the whole list in place.
    Intake->EnqueueLinkForReceive(links);
    Intake->ValidateCommandQueues();
}

void MainWindow::on_actionReceive_files_triggered()
{
    ServiceUtils::SendGUIStatistics(2);
}

bool MainWindow::ProcessReceiveFileAction()
{
    return false;
}

void MainWindow::dragEnterEvent(QDragEnterEvent* event)
{
    qDebug() << "MainWindow::dragEnterEvent";
    SV::DisplayMimeData(const_cast<QMimeData*>(event->mimeData()));
    // A drag left unaccepted here is refused by the window, so its drop does not arrive.
    if (CommandIntake::CanAcceptDrop(event->mimeData())) {
        event->setDropAction(Qt::LinkAction);
        event->acceptProposedAction();
    }
}

void MainWindow::dragMoveEvent(QDragMoveEvent* event)
{
    qDebug() << "MainWindow::dragMoveEvent";
    // Qt asks again while the pointer moves; the same test as on entering keeps both answers
    // alike.
    if (CommandIntake::CanAcceptDrop(event->mimeData())) {
        event->setDropAction(Qt::LinkAction);
        event->acceptProposedAction();
    }
}

void MainWindow::dragLeaveEvent(QDragLeaveEvent*)
{
    qDebug() << "MainWindow::dragLeaveEvent";
}

void MainWindow::dropEvent(QDropEvent* event)
{
    qDebug() << "MainWindow::dropEvent";
    // The drop is accepted only once its data has been queued. With no intake, or when QueueDrop
    // returns false, the event is not accepted and the data goes to DisplayMimeData instead.
    if (Intake && Intake->QueueDrop(event->mimeData()))
        event->acceptProposedAction();
    else
        SV::DisplayMimeData(const_cast<QMimeData*>(event->mimeData()));
}
