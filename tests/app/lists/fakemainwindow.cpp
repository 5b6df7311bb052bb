/*
 * Gives MainWindow's methods bodies that note the call instead of doing the work, so a test can
 * see what a page asked of its main window. Record appends the method's name, the object it was
 * about and its texts to one list, which FakeMain reads and clears. Install must come before code
 * that looks for the window in the PropBag, and Uninstall takes it out again. GuideTipWidget is
 * the exception: it hands out a real tip and records nothing.
 */
#include "fakemainwindow.h"

#include "guidetip.h"
#include "mainwindow.h"
#include "settingsmanager.h"

namespace
{
QList<FakeMain::Call>& Log()
{
    static QList<FakeMain::Call> calls;
    return calls;
}

// The object is kept as a bare address for comparing; an entry does not keep it alive.
void Record(const QString& name, const void* object = nullptr, const QStringList& texts = {})
{
    Log().append({name, object, texts});
}
}  // namespace

MainWindow::MainWindow(QWidget* parent)
    : QMainWindow(parent)
{
}

MainWindow::~MainWindow() = default;

GuideTip* MainWindow::GuideTipWidget()
{
    // A tip made by an earlier call is a child of this window and is found again, so a test gets
    // the very tip the page used. The window deletes it with its other children.
    if (auto* tip = findChild<GuideTip*>())
        return tip;
    return new GuideTip(this);
}

void MainWindow::PauseTransfer(TransferSlot* slot) { Record("PauseTransfer", slot); }
void MainWindow::ResumeTransfer(TransferSlot* slot) { Record("ResumeTransfer", slot); }
void MainWindow::CancelTransfer(TransferSlot* slot) { Record("CancelTransfer", slot); }
void MainWindow::ApproveTransfer(TransferSlot* slot) { Record("ApproveTransfer", slot); }
void MainWindow::PauseUploadTransfers() { Record("PauseUploadTransfers"); }
void MainWindow::PauseDownloadTransfers() { Record("PauseDownloadTransfers"); }
void MainWindow::PauseAllTransfers() { Record("PauseAllTransfers"); }
void MainWindow::ResumeUploadTransfers() { Record("ResumeUploadTransfers"); }
void MainWindow::ResumeDownloadTransfers() { Record("ResumeDownloadTransfers"); }
void MainWindow::ResumeAllTransfers() { Record("ResumeAllTransfers"); }
void MainWindow::CheckShareLink(ShareLink* link) { Record("CheckShareLink", link); }
void MainWindow::CancelShare(ShareLink* link) { Record("CancelShare", link); }

bool MainWindow::SendToContact(ShareLink* link, const QStringList& uids, const QString& message)
{
    // Copies the list, which is const, to add the message as the last text: {a, b} with "hi" is
    // logged as {a, b, hi}.
    Record("SendToContact", link, QStringList(uids) << message);
    return true;
}

bool MainWindow::SendToContact(ShareLink* link, const QString& contactId, const QString& message)
{
    // Logged in the same shape as the overload above with a one-id list, so a test need not know
    // which of the two was called.
    Record("SendToContact", link, {contactId, message});
    return true;
}

ShareLink* MainWindow::ProcessShareFilesAction(const QStringList& files, UserContact* contact)
{
    Record("ProcessShareFilesAction", contact, files);
    // No link is made here; callers get null.
    return nullptr;
}

ShareLink* MainWindow::ProcessShareFilesAction(UserContact* contact)
{
    Record("ProcessShareFilesAction", contact);
    return nullptr;
}

void MainWindow::ShareContact() { Record("ShareContact"); }
void MainWindow::EnqueueLinkForReceive(const QString& link) { Record("EnqueueLinkForReceive", nullptr, {link}); }
void MainWindow::EnqueueLinkForReceive(const QStringList& links) { Record("EnqueueLinkForReceive", nullptr, links); }
void MainWindow::EnqueueFilesForShare(const QStringList& files) { Record("EnqueueFilesForShare", nullptr, files); }

void MainWindow::EnqueueFileForSend(const QStringList& files, UserContact* contact)
{
    Record("EnqueueFileForSend", contact, files);
}

namespace FakeMain
{
MainWindow* Install()
{
    auto* window = new MainWindow;
    // The pages find the main window through this pointer.
    SettingsManager::PropBag()->MainWnd = window;
    // Clearing comes after the window is in place, so a test starts with an empty list whatever
    // ran before it.
    Log().clear();
    return window;
}

void Uninstall()
{
    // Deleting null does nothing, so a second call in a row is harmless.
    delete SettingsManager::PropBag()->MainWnd;
    SettingsManager::PropBag()->MainWnd = nullptr;
}

const QList<Call>& Calls()
{
    // A reference to the live list: later calls show up in it and Clear empties it, so copy what
    // must outlast either.
    return Log();
}

QStringList Names()
{
    QStringList names;
    for (const Call& call : Log())
        names << call.name;
    return names;
}

void Clear()
{
    Log().clear();
}
}  // namespace FakeMain
