#pragma once

// The main window's queues of work that arrives from outside its own
// controls (command lines, add-ons, file-open events, drops). Nothing is done
// where it arrives: the 1 s command tick works the queues off, and with
// passes per entry (the main window's choice) each entry also gets a pass of
// its own from the event loop right after the handler that queued it. A
// pass works off at most one entry of each queue. Every step takes its entry
// before it acts, since modal boxes and web waits run nested event loops in
// which passes run again. GUI thread; owned by the main window.

#include <QList>
#include <QObject>
#include <QUuid>
#include <QString>
#include <QStringList>
#include <functional>

class QMimeData;
class QTimer;
class QUrl;
class ShareLink;
class UserContact;

struct SendFilesInfo {
    QStringList Files;
    UserContact* Contact = nullptr;  // not owned; may be null
};

// What a queued entry turns into; the main window carries it out.
class CommandIntakeHandler
{
public:
    virtual ~CommandIntakeHandler() = default;
    virtual void ActivateWindowToTop() = 0;
    virtual ShareLink* ProcessShareFilesAction(const QStringList& files, UserContact* contact) = 0;
    virtual void HideProductTourTip() = 0;
    virtual void AddContactFromLink(const QString& link) = 0;
    // `heldSinceMs`: for a link an earlier run held and never worked off,
    // when it was held (HeldLinks); 0 for any other.
    virtual bool AddDownload(const QString& link, qint64 heldSinceMs) = 0;
    virtual void OpenSettingsDialog(int page, const QString& subTab) = 0;
    // Tells the user what a share made outside the window left out, and
    // whether anything of it is shared.
    virtual void TellLeftOutOfShare(const QStringList& leftOut, bool anyShared)
    {
        (void)leftOut;
        (void)anyShared;
    }
};

class CommandIntake : public QObject
{
    Q_OBJECT
public:
    // The timer is the window's command timer; it is restarted, and an
    // entry's own pass posted, only once initialised() says the window has
    // run its Init.
    CommandIntake(CommandIntakeHandler* handler, QTimer* commandTimer, std::function<bool()> initialised,
                  QObject* parent = nullptr);
    ~CommandIntake() override;

    // The intake of the main window, for the command server; null while none.
    static CommandIntake* Current();

    // Off: entries wait for the tick alone.
    void SetPassPerEntry(bool on) { m_PassPerEntry = on; }

    void EnqueueLinkForReceive(const QString& link);
    void EnqueueLinkForReceive(const QStringList& links);
    // A link the command port answers for: held on disk (HeldLinks) before
    // it is queued, and let go once its pass has worked it off. False, and
    // nothing queued, when it could not be held.
    bool HoldLinkForReceive(const QString& link);
    // Queues what an earlier run held and never worked off, before anything
    // of this run. Once, when the window starts.
    void TakeUpHeldLinks();
    void EnqueueLinkForShare(ShareLink* link);
    void EnqueueFilesForShare(const QStringList& files);
    void EnqueueFileForShare(const QString& file);
    void EnqueueFileForSend(const QStringList& files, UserContact* contact);
    void EnqueueFileForSend(const QString& file, UserContact* contact);
    void EnqueueOpenSettingsCommand(int page, const QString& subTab);
    // Passed on to the window at once: the share goes ahead without them,
    // or not at all when nothing else was named.
    void TellLeftOutOfShare(const QStringList& leftOut, bool anyShared);

    void ValidateCommandQueues();
    // A share whose link is already out (the command that made it was
    // answered at once) but that still waits here: a receiver's request can
    // come first, so it adds the share now. Null when none waits with that id.
    ShareLink* AddQueuedShare(const QUuid& shareUid);
    void ProcessCommandLineArgs(const QStringList& args);
    // Whether every link was taken: its download on disk, or its contact
    // added. `heldSinceMs` as for the handler's AddDownload.
    bool ProcessLinks(const QStringList& links, qint64 heldSinceMs = 0);

    // What counts as a link to receive, wherever a text or URL comes in
    // (command lines, the window's drops, drops on a contact): one that
    // begins with "http://", "https://" or "drovana://", in any letter case.
    static bool IsLink(const QString& text);
    // Whether an argument, whole, is the command itself (in any letter case).
    static bool IsCommand(const QString& argument, const char* command);
    // Dropped URLs sorted into links to receive and local paths; any other
    // URL gives an empty path, which the share step refuses.
    static void SortUrls(const QList<QUrl>& urls, QStringList* links, QStringList* paths);

    // Drag and drop of the main window: whether the data is worth accepting,
    // and queueing what a drop carries (true when anything was queued).
    static bool CanAcceptDrop(const QMimeData* data);
    bool QueueDrop(const QMimeData* data);

    // Read-only views for the window and the tests.
    const QList<ShareLink*>& SharesToAdd() const { return m_SharesToAdd; }
    const QList<QStringList>& FileListsToShare() const { return m_FileListsToShare; }
    const QList<SendFilesInfo>& FileListsForContact() const { return m_FileListsForContact; }
    const QStringList& SingleFilesToShare() const { return m_SingleFilesToShare; }
    const QList<QStringList>& LinkListsToReceive() const { return m_LinkListsToReceive; }
    bool RaiseRequested() const { return m_RaiseRequest; }
    bool QuitRequested() const { return m_QuitRequested; }
    int SettingsPage() const { return m_SettingsPage; }

private:
    template <class Append>
    void Queue(Append append);
    // The pass an entry posts for itself; none once the application quits
    // or a command line has asked it to, as the tick skips its pass then.
    void QueuedPass();
    static void AddShare(ShareLink* share);

    CommandIntakeHandler* m_Handler;
    QTimer* m_CommandTimer;
    std::function<bool()> m_Initialised;

    QList<ShareLink*> m_SharesToAdd;
    QList<QStringList> m_FileListsToShare;
    QList<SendFilesInfo> m_FileListsForContact;
    QStringList m_SingleFilesToShare;
    QList<QStringList> m_LinkListsToReceive;
    // Beside each list of links: the held link's id (empty for one not
    // held), and when an earlier run held it (0 for this run's).
    struct Holding {
        QString Id;
        qint64 EarlierSinceMs = 0;
    };
    QList<Holding> m_Holdings;
    bool m_RaiseRequest = false;
    bool m_PassPerEntry = false;
    bool m_QuitRequested = false;
    int m_SettingsPage = -1;
    QString m_SettingsSubTab;

    static CommandIntake* s_Current;
};
