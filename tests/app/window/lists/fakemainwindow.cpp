/*
 * Lets a test see what a page asked of the main window: the overridden operations write their
 * name, object and texts to one list kept for the whole process, and carry nothing out. Install()
 * must come before a page needs the window, and it starts with an empty list. Each Install() needs
 * its Uninstall() before the next one, since the stored pointer is simply overwritten.
 */
#include "fakemainwindow.h"

#include "guidetip.h"
#include "mainwindow.h"
#include "settingsmanager.h"

namespace
{
// A local static is built at first use, so it is ready whenever the first call is recorded.
QList<FakeMain::Call>& Log()
{
    static QList<FakeMain::Call> calls;
    return calls;
}

// The object is kept as a bare address for comparing; nothing here dereferences it.
void Record(const QString& name, const void* object = nullptr, const QStringList& texts = {})
{
    Log().append({name, object, texts});
}
}  // namespace

namespace
{
// The main window with every page-facing operation recorded instead of done.
class RecordingMainWindow : public MainWindow
{
public:
    RecordingMainWindow()
        : MainWindow(Bare(), nullptr)
    {
    }

    void PauseTransfer(TransferSlot* slot) override { Record("PauseTransfer", slot); }
    void ResumeTransfer(TransferSlot* slot) override { Record("ResumeTransfer", slot); }
    void CancelTransfer(TransferSlot* slot) override { Record("CancelTransfer", slot); }
    void ApproveTransfer(TransferSlot* slot) override { Record("ApproveTransfer", slot); }
    void PauseUploadTransfers() override { Record("PauseUploadTransfers"); }
    void PauseDownloadTransfers() override { Record("PauseDownloadTransfers"); }
    void PauseAllTransfers() override { Record("PauseAllTransfers"); }
    void ResumeUploadTransfers() override { Record("ResumeUploadTransfers"); }
    void ResumeDownloadTransfers() override { Record("ResumeDownloadTransfers"); }
    void ResumeAllTransfers() override { Record("ResumeAllTransfers"); }
    void CheckShareLink(ShareLink* link) override { Record("CheckShareLink", link); }
    void CancelShare(ShareLink* link) override { Record("CancelShare", link); }

    bool SendToContact(ShareLink* link, const QStringList& uids, const QString& message) override
    {
        // The message comes last, after the ids: "a", "b" and "hi" give three texts. One id gives
        // the same record as the overload below.
        Record("SendToContact", link, QStringList(uids) << message);
        return true;
    }

    bool SendToContact(ShareLink* link, const QString& contactId, const QString& message) override
    {
        Record("SendToContact", link, {contactId, message});
        return true;
    }

    ShareLink* ProcessShareFilesAction(const QStringList& files, UserContact* contact, const QUuid&) override
    {
        // The QUuid is not recorded, and the caller gets a null link.
        Record("ProcessShareFilesAction", contact, files);
        return nullptr;
    }

    ShareLink* ProcessShareFilesAction(UserContact* contact) override
    {
        Record("ProcessShareFilesAction", contact);
        return nullptr;
    }

    void ShareContact() override { Record("ShareContact"); }
    void EnqueueLinkForReceive(const QString& link) override { Record("EnqueueLinkForReceive", nullptr, {link}); }
    void EnqueueLinkForReceive(const QStringList& links) override { Record("EnqueueLinkForReceive", nullptr, links); }
    void EnqueueFilesForShare(const QStringList& files) override { Record("EnqueueFilesForShare", nullptr, files); }

    void EnqueueFileForSend(const QStringList& files, UserContact* contact) override
    {
        Record("EnqueueFileForSend", contact, files);
    }
};
}  // namespace

namespace FakeMain
{
MainWindow* Install()
{
    MainWindow* window = new RecordingMainWindow;
    SettingsManager::PropBag()->MainWnd = window;
    Log().clear();
    return window;
}

void Uninstall()
{
    // Deleting null does nothing, so a second call is harmless. The list stays readable
    // afterwards.
    delete SettingsManager::PropBag()->MainWnd;
    SettingsManager::PropBag()->MainWnd = nullptr;
}

const QList<Call>& Calls()
{
    // The live list, not a copy: it grows with later calls and is emptied by Clear().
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
