#pragma once

// The main window's queues of work that arrives from outside its own
// controls (command lines, add-ons, file-open events, drops). Nothing is done
// where it arrives: the 1 s command tick works the queues off, and with
// passes per entry (the main window's choice) a pass follows from the event
// loop right after the handler that queued an entry, and another after each
// pass while work is left, so that other requests are answered between two
// entries. A pass works off at most one entry of each queue, and none while
// a pass or any other wait of the window thread runs events (a lookup, a
// box, a dialog): work done there would run in the middle of the work that
// waits, and out of order. GUI thread; owned by the main window.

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
    // What became of a link: taken, not taken (told to the user as what it
    // is), or not looked up since the web service could not be reached (the
    // intake keeps it and tries it again later).
    enum LinkOutcome { LinkTaken, LinkNotTaken, LinkServiceUnreachable };
    virtual LinkOutcome AddContactFromLink(const QString& link) = 0;
    // `heldSinceMs`: for a link an earlier run held and never worked off,
    // when it was held (HeldLinks); 0 for any other.
    virtual LinkOutcome AddDownload(const QString& link, qint64 heldSinceMs) = 0;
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

    // Marks, for as long as it lives, a wait of the window thread that runs
    // events itself (processEvents): no pass works anything off inside it.
    // Once the outermost ends, a pass follows for what is left.
    class NestedWait
    {
    public:
        NestedWait();
        ~NestedWait();
        NestedWait(const NestedWait&) = delete;
        NestedWait& operator=(const NestedWait&) = delete;
    };
    // Whether a pass may work anything off now: no pass runs, and the window
    // thread is in its own event loop, not in a wait nested inside it.
    bool MayWorkNow() const;

    // After a lookup the link service did not answer, the links wait this
    // long before the next try, doubling up to the last; other work goes on.
    static constexpr int kFirstLinkRetryMs = 2000;
    static constexpr int kLastLinkRetryMs = 60000;
    // The wait before links are tried again; 0 while none waits.
    int LinkRetryWaitMs() const;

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
    // Shares whose links are out but that still wait here go to the stored
    // shares now: at a quit (its pass does nothing else), and at the
    // window's end, before its last write of the shares.
    void StoreQueuedShares();
    // A share whose link is already out (the command that made it was
    // answered at once) but that still waits here: a receiver's request can
    // come first, so it adds the share now. Null when none waits with that id.
    ShareLink* AddQueuedShare(const QUuid& shareUid);
    void ProcessCommandLineArgs(const QStringList& args);
    // Whether every link was taken: its download on disk, or its contact
    // added. `heldSinceMs` as for the handler's AddDownload. Once the link
    // service could not be reached the links from there on are not tried:
    // they go to *notNow when asked for.
    bool ProcessLinks(const QStringList& links, qint64 heldSinceMs = 0, QStringList* notNow = nullptr);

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
    // The pass posted after an entry or a pass; one at a time. None once the
    // application quits or a command line has asked it to, as the tick skips
    // its pass then; only shares already answered are stored.
    void QueuedPass();
    void PostPass();
    bool HasWork() const;
    // The links first in line stay there, held, until the retry timer ends.
    void RetryLinksLater();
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
    bool m_InPass = false;
    bool m_PassPosted = false;
    QTimer* m_LinkRetry = nullptr;
    int m_LinkRetryWaitMs = 0;
    int m_SettingsPage = -1;
    QString m_SettingsSubTab;

    static CommandIntake* s_Current;
    static int s_NestedWaits;
};
