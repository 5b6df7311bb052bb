#pragma once

// The main window's queues of work that arrives from outside its own
// controls (command lines, add-ons, file-open events, drops). Nothing is done
// where it arrives: the 1 s command tick works the queues off, and with
// passes per entry (the main window's choice) a pass follows from the event
// loop right after the handler that queued an entry, and another after each
// pass while work is left, so that other requests are answered between two
// entries. A pass works off at most one entry of each queue, and none while
// a pass or a wait of the window thread marked as such runs events: work
// done there would run in the middle of the work that waits, and out of
// order. A link's lookup at its service is no such wait: it goes out from a
// pass, and its link is worked off by a pass after the answer came, its hold
// and its place kept meanwhile. Each entry goes on by itself: one that
// fails or waits holds up none behind it. GUI thread; owned by the main
// window.

#include <QHash>
#include <QList>
#include <QObject>
#include <QUuid>
#include <QString>
#include <QStringList>
#include <functional>

#include "serviceutils.h"

class QMimeData;
class QTimer;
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
    // The share of a held list gets the id that follows from its hold
    // (HeldLinks::ShareOf); null: a new one.
    virtual ShareLink* ProcessShareFilesAction(const QStringList& files, UserContact* contact,
                                               const QUuid& shareUid) = 0;
    virtual void HideProductTourTip() = 0;
    // What became of a link: taken, not taken (told to the user as what it
    // is), or not looked up since the web service could not be reached (the
    // intake keeps it and tries it again later). A link the window asks the
    // user about is not taken here: the window keeps its hold
    // (KeepHeldLink) and goes on with it once answered. `lookup`: what the
    // link's lookup gave (ServiceUtils::LookupUrl), null for a link that
    // carries its text itself.
    enum LinkOutcome { LinkTaken, LinkNotTaken, LinkServiceUnreachable };
    virtual LinkOutcome AddContactFromLink(const QString& link, const ServiceUtils::LinkLookup* lookup) = 0;
    // `heldSinceMs`: for a link an earlier run held and never worked off,
    // when it was held (HeldLinks); 0 for any other.
    virtual LinkOutcome AddDownload(const QString& link, qint64 heldSinceMs,
                                    const ServiceUtils::LinkLookup* lookup) = 0;
    // Starts the lookup of a link at `url` in the background; `done` comes
    // once with what it gave, unless `context` is gone by then.
    using LookupDone = std::function<void(const ServiceUtils::LinkLookup& lookup)>;
    virtual void StartLookup(const QString& link, const QUrl& url, QObject* context, LookupDone done);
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
    // Whether a pass may work anything off now: no pass runs, nor a marked
    // wait. A box or a dialog (the user's own among them) stops nothing.
    bool MayWorkNow() const;

    // After a lookup the link service did not answer, that link waits this
    // long before its next try, doubling up to the last (on the monotonic
    // clock); the links behind it and other work go on.
    static constexpr int kFirstLinkRetryMs = 2000;
    static constexpr int kLastLinkRetryMs = 60000;
    // The most lookups out, or answered and not yet worked off, at a time
    // over all links: what a burst keeps in memory and asks of the service.
    // One out longer than kSlowLookupMs (a lookup the service holds, which
    // ends only at its time-out) no longer takes a place among them. The
    // places turn over faster than links come in at the command port, so
    // that held lookups, up to the bound over all, hold up no good link
    // behind them; answers not yet worked off keep theirs, so a burst the
    // service answers still waits for the window. All out stay under
    // kLookupsOutAtMost: room for the held ones a few seconds of hand-overs
    // send out before the first of them ends.
    static constexpr int kLookupsAtOnce = 8;
    static constexpr int kSlowLookupMs = 25;
    static constexpr int kLookupsOutAtMost = 256;
    // The wait of the link that is tried again next; 0 while none waits.
    int LinkRetryWaitMs() const;
    // The wait of that link since its last try; 0 when it does not wait.
    int LinkRetryWaitMs(const QString& link) const;
    // Lookups that went out, over this intake's life (tests and logs).
    int LookupsStarted() const { return m_LookupsStarted; }

    // Off: entries wait for the tick alone.
    void SetPassPerEntry(bool on) { m_PassPerEntry = on; }

    // Each link of a list is an entry of its own.
    void EnqueueLinkForReceive(const QString& link);
    void EnqueueLinkForReceive(const QStringList& links);
    // A link the command port answers for: held on disk (HeldLinks) before
    // it is queued, and let go once its pass has worked it off. False, and
    // nothing queued, when it could not be held.
    bool HoldLinkForReceive(const QString& link);
    // As HoldLinkForReceive, for a list of files to share in one share.
    bool HoldFilesForShare(const QStringList& files);
    // Queues what an earlier run held and never worked off, before anything
    // of this run. Once, when the window starts.
    void TakeUpHeldLinks();
    // Called by the window while it works off a link it asks the user about
    // (or one that waits for a usable download folder): the link's hold
    // (empty for one not held) is the window's from now on, not let go at
    // the end of the pass; the window goes on with the link once answered
    // (ReceiveAnsweredLink), or lets it go (HeldLinks::Release).
    QString KeepHeldLink();
    // Queues a link the user answered for, or one that waited for the
    // window, first in line, with its hold and when an earlier run held it.
    void ReceiveAnsweredLink(const QString& link, const QString& holdId, qint64 earlierSinceMs = 0);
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
    // What a command line names is held on disk (HeldLinks) before it is
    // queued. The program's own line (Own) is queued even where it could
    // not be held: nobody could be told. One the command port answers for
    // (HandedOver) is taken whole or not at all: true once all it names is
    // held and queued; false, with nothing of it held, queued or done (not
    // its quit either), when a hold failed, so that its start tells the user.
    enum class Line { Own, HandedOver };
    bool ProcessCommandLineArgs(const QStringList& args, Line line = Line::Own);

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

    // Read-only views for the window and the tests (each link its own list).
    const QList<ShareLink*>& SharesToAdd() const { return m_SharesToAdd; }
    QList<QStringList> FileListsToShare() const;
    const QList<SendFilesInfo>& FileListsForContact() const { return m_FileListsForContact; }
    const QStringList& SingleFilesToShare() const { return m_SingleFilesToShare; }
    QList<QStringList> LinkListsToReceive() const;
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
    // Work that walks folders for a share waits while another walk is under
    // way, rather than run inside it and stop with its asker.
    bool HasShareWork() const;
    struct Link;
    struct Service;
    // Whether the link may start its lookup now: its time has come and the
    // bounds over all links allow it (see StartLookups).
    struct Taken {
        // Lookups out for less than kSlowLookupMs, or answered and not
        // worked off; and all out or answered.
        int Places = 0;
        int All = 0;
    };
    bool MayStartLookup(const Link& link, qint64 now, const Taken& taken) const;
    Taken LookupsTaken(qint64 now) const;
    // Starts the lookups that may go out now, in the order of the links.
    void StartLookups();
    void LookupDone(quint64 serial, const ServiceUtils::LinkLookup& lookup);
    // The first link in line whose lookup is done or needs none; -1 when none.
    int NextReadyLink() const;
    // The timer is set for the first moment a waiting link may go out.
    void ArmLinkRetry();
    void WorkOffLink();
    // Shares a list of files, held (HeldLinks) or not (an empty hold).
    void ShareHeld(const QStringList& files, const QString& hold);
    // Lets go of the holds whose share is on disk now, or was stopped.
    void LetGoOfStoredHolds();
    CommandIntakeHandler::LinkOutcome WorkOff(const Link& link);
    static void AddShare(ShareLink* share);

    CommandIntakeHandler* m_Handler;
    QTimer* m_CommandTimer;
    std::function<bool()> m_Initialised;

    QList<ShareLink*> m_SharesToAdd;
    // Beside each list: its hold (HeldLinks), empty for one not held.
    struct FileList {
        QStringList Files;
        QString HoldId;
    };
    QList<FileList> m_FileListsToShare;
    QList<SendFilesInfo> m_FileListsForContact;
    QStringList m_SingleFilesToShare;
    // The one hold of all the single files that wait; empty while none.
    QString m_SingleFilesHold;
    // Holds whose share is made but could not be written yet.
    QStringList m_UnstoredHolds;
    struct Link {
        Link(const QString& text, const QString& holdId, qint64 earlierSinceMs = 0);
        QString Text;
        bool Contact = false;
        // Where its text is looked up; empty for a link that carries it.
        QUrl LookupUrl;
        // Its hold, empty for one not held, and when an earlier run held it
        // (0 for this run's).
        QString HoldId;
        qint64 EarlierSinceMs = 0;
        // Waiting: for its time (DueMs) and the bounds, to go out; LookingUp:
        // its lookup is out; Ready: to be worked off, its lookup done (or
        // none needed).
        enum State { Waiting, LookingUp, Ready };
        State Now = Waiting;
        // After a lookup the service did not answer: when it is tried again
        // (AppClock::MonotonicMs) and the wait that led there; 0 for none.
        qint64 DueMs = 0;
        int RetryWaitMs = 0;
        // That lookup failed while the service answered the one judged
        // before it: the link's own trouble, which no later answer about
        // another link makes due.
        bool OwnFailure = false;
        // Its lookup out is a retry counted by its service's bound.
        bool CountedRetry = false;
        quint64 Serial = 0;
        // When its lookup went out (AppClock::MonotonicMs).
        qint64 StartedMs = 0;
        bool LookedUp = false;
        ServiceUtils::LinkLookup Lookup;
    };
    QList<Link> m_Links;
    // A lookup service as the links' lookups see it (by host): whether it
    // answered the last lookup judged; while it does not, retries go out
    // one at a time over all its links, each at least the first retry's
    // wait after the last such retry failed.
    struct Service {
        bool Answering = true;
        bool RetryOut = false;
        qint64 NextRetryMs = 0;
    };
    QHash<QString, Service> m_Services;
    static QString ServiceOf(const QUrl& url) { return url.authority(); }
    quint64 m_NextSerial = 0;
    int m_LookupsStarted = 0;
    // The hold of the link being worked off; KeepHeldLink takes it.
    QString m_WorkedHold;
    int m_LinksPrepended = 0;
    bool m_RaiseRequest = false;
    bool m_PassPerEntry = false;
    bool m_QuitRequested = false;
    bool m_InPass = false;
    bool m_PassPosted = false;
    QTimer* m_LinkRetry = nullptr;
    int m_SettingsPage = -1;
    QString m_SettingsSubTab;

    static CommandIntake* s_Current;
    static int s_NestedWaits;
};
