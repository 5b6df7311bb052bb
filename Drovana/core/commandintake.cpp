#include "commandintake.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QMimeData>
#include <QNetworkReply>
#include <QTimer>
#include <QUrl>
#include <cstring>
#include <optional>

#include "appclock.h"
#include "crashpoint.h"
#include "debugnotice.h"
#include "heldlinks.h"
#include "quitrequest.h"
#include "richtext.h"
#include "settingsmanager.h"
#include "sharelink.h"
#include "sharelinkmanager.h"
#include "sv.h"
#include "sysutils.h"

CommandIntake* CommandIntake::s_Current = nullptr;
int CommandIntake::s_NestedWaits = 0;

namespace {

// A file manager hands files over as "file:" URLs (the desktop entry's %U):
// the local path of one, empty for anything else or a file on another host.
QString LocalPathOfFileUrl(const QString& text)
{
    if (!text.startsWith("file:", Qt::CaseInsensitive))
        return QString();
    const QUrl url(text);
    if (!url.isValid() || !url.isLocalFile())
        return QString();
    const QString host = url.host();
    if (!host.isEmpty() && host.compare("localhost", Qt::CaseInsensitive) != 0)
        return QString();
    return url.path(QUrl::FullyDecoded);
}

// The first argument names the program as it was started: by its own name,
// by another name of its file (a link to it), or a copy of it that a start
// handing its work over ran as. The file, not its name, tells: any other
// program named first (an add-on's command line need not begin with this
// one) is a file to share.
bool IsThisProgram(const QString& argument, const QString& executable)
{
    if (!executable.isEmpty() && argument.endsWith(executable, Qt::CaseInsensitive))
        return true;
    return SysUtils::IsThisProgramsFile(argument);
}

// Windows-style link formats: UTF-16 (little-endian) or 8-bit text ending at
// the first zero; the data's own size bounds the read.
QString Utf16UpToZero(const QByteArray& data)
{
    const int units = int(data.size() / 2);
    QString text;
    text.reserve(units);
    for (int i = 0; i < units; ++i) {
        const char16_t unit = char16_t(quint8(data[2 * i]) | (quint8(data[2 * i + 1]) << 8));
        if (unit == 0)
            break;
        text.append(QChar(unit));
    }
    return text;
}

QString Utf8UpToZero(const QByteArray& data)
{
    const int zero = int(data.indexOf('\0'));
    return QString::fromUtf8(zero < 0 ? data : data.left(zero));
}

}  // namespace

void CommandIntakeHandler::StartLookup(const QString& link, const QUrl& url, QObject* context, LookupDone done)
{
    (void)link;
    QNetworkReply* reply = ServiceUtils::StartLookup(url);
    // Ends at its deadline at the latest; the reply goes with it, answered
    // or not, and a late answer finds the connection closed.
    QObject::connect(reply, &QNetworkReply::finished, reply, &QObject::deleteLater);
    QObject::connect(reply, &QNetworkReply::finished, context,
                     [reply, done = std::move(done)] { done(ServiceUtils::LookupOf(reply)); });
}

CommandIntake::Link::Link(const QString& text, const QString& holdId, qint64 earlierSinceMs)
    : Text(text),
      Contact(text.contains("contact/?", Qt::CaseInsensitive)),
      LookupUrl(ServiceUtils::LookupUrl(text, Contact)),
      HoldId(holdId),
      EarlierSinceMs(earlierSinceMs)
{
}

CommandIntake::CommandIntake(CommandIntakeHandler* handler, QTimer* commandTimer, std::function<bool()> initialised,
                             QObject* parent)
    : QObject(parent), m_Handler(handler), m_CommandTimer(commandTimer), m_Initialised(std::move(initialised))
{
    s_Current = this;
    // Wakes the pass for the link whose retry comes first; on the monotonic
    // clock, as the links' times, so that a clock set back or ahead moves none.
    m_LinkRetry = new QTimer(this);
    m_LinkRetry->setSingleShot(true);
    connect(m_LinkRetry, &QTimer::timeout, this, &CommandIntake::PostPass);
}

CommandIntake::~CommandIntake()
{
    if (s_Current == this)
        s_Current = nullptr;
    // Only shares of a window that never ran are still here.
    qDeleteAll(m_SharesToAdd);
    // Held links never worked off stay held: the next start takes them up.
}

CommandIntake* CommandIntake::Current()
{
    return s_Current;
}

CommandIntake::NestedWait::NestedWait()
{
    ++s_NestedWaits;
}

CommandIntake::NestedWait::~NestedWait()
{
    // Work for a share included: the walk this wait may have run in is
    // likely over by the time the pass comes.
    if (--s_NestedWaits == 0 && s_Current && s_Current->m_PassPerEntry &&
        (s_Current->HasWork() || s_Current->HasShareWork()))
        s_Current->PostPass();
}

bool CommandIntake::MayWorkNow() const
{
    // A box's or a dialog's loop is no reason to wait: no step of a pass
    // waits in one, and a user's own dialog would hold up, out of sight,
    // what add-ons and other starts were told is taken.
    return !m_InPass && s_NestedWaits == 0;
}

int CommandIntake::LinkRetryWaitMs() const
{
    const Link* next = nullptr;
    for (const Link& link : m_Links)
        if (link.RetryWaitMs > 0 && (!next || link.DueMs < next->DueMs))
            next = &link;
    return next ? next->RetryWaitMs : 0;
}

int CommandIntake::LinkRetryWaitMs(const QString& text) const
{
    for (const Link& link : m_Links)
        if (link.Text == text)
            return link.RetryWaitMs;
    return 0;
}

QList<QStringList> CommandIntake::FileListsToShare() const
{
    QList<QStringList> lists;
    for (const FileList& list : m_FileListsToShare)
        lists.append(list.Files);
    return lists;
}

QList<QStringList> CommandIntake::LinkListsToReceive() const
{
    QList<QStringList> links;
    for (const Link& link : m_Links)
        links.append(QStringList{link.Text});
    return links;
}

// With passes per entry, the entry is worked off as soon as the event loop
// runs again, outside the handler, drop or callback that queued it; the next
// tick still comes one full second after the last entry. Before the window's Init nothing is
// worked off.
template <class Append>
void CommandIntake::Queue(Append append)
{
    if (m_CommandTimer)
        m_CommandTimer->stop();
    append();
    if (!m_Initialised || !m_Initialised())
        return;
    if (m_CommandTimer)
        m_CommandTimer->start();
    if (m_PassPerEntry)
        PostPass();
}

void CommandIntake::PostPass()
{
    if (m_PassPosted)
        return;
    m_PassPosted = true;
    QMetaObject::invokeMethod(this, &CommandIntake::QueuedPass, Qt::QueuedConnection);
}

void CommandIntake::QueuedPass()
{
    m_PassPosted = false;
    if (m_QuitRequested || SettingsManager::PropBag()->Quitting) {
        StoreQueuedShares();
        return;
    }
    ValidateCommandQueues();
}

bool CommandIntake::HasShareWork() const
{
    return !m_FileListsToShare.isEmpty() || !m_FileListsForContact.isEmpty() || !m_SingleFilesToShare.isEmpty();
}

bool CommandIntake::HasWork() const
{
    if (m_RaiseRequest || !m_SharesToAdd.isEmpty() || (HasShareWork() && !SV::ShareWalk::UnderWay()) ||
        m_SettingsPage >= 0 || NextReadyLink() >= 0)
        return true;
    const qint64 now = AppClock::MonotonicMs();
    const Taken taken = LookupsTaken(now);
    for (const Link& link : m_Links)
        if (MayStartLookup(link, now, taken))
            return true;
    return false;
}

CommandIntake::Taken CommandIntake::LookupsTaken(qint64 now) const
{
    Taken taken;
    for (const Link& link : m_Links) {
        const bool held = link.Now == Link::Ready && link.LookedUp;
        const bool out = link.Now == Link::LookingUp;
        taken.All += held || out ? 1 : 0;
        taken.Places += held || (out && now - link.StartedMs < kSlowLookupMs) ? 1 : 0;
    }
    return taken;
}

int CommandIntake::NextReadyLink() const
{
    for (int i = 0; i < m_Links.size(); ++i)
        if (m_Links[i].Now == Link::Ready)
            return i;
    return -1;
}

// The bounds over all links: at most kLookupsAtOnce out or answered and not
// worked off; and while a service answers none, its links' retries go one
// at a time, spaced, so that an outage costs a few lookups over all links,
// not a few per link.
bool CommandIntake::MayStartLookup(const Link& link, qint64 now, const Taken& taken) const
{
    if (link.Now != Link::Waiting || link.DueMs > now)
        return false;
    if (link.LookupUrl.isEmpty())
        return true;
    if (taken.Places >= kLookupsAtOnce || taken.All >= kLookupsOutAtMost)
        return false;
    if (link.RetryWaitMs == 0)
        return true;
    const Service service = m_Services.value(ServiceOf(link.LookupUrl));
    return service.Answering || (!service.RetryOut && now >= service.NextRetryMs);
}

void CommandIntake::StartLookups()
{
    // A lookup counts from its start until its link is worked off, an
    // answer within the call that starts it included.
    Taken taken = LookupsTaken(AppClock::MonotonicMs());
    for (int i = 0; i < m_Links.size(); ++i) {
        if (!MayStartLookup(m_Links[i], AppClock::MonotonicMs(), taken))
            continue;
        Link& link = m_Links[i];
        if (link.LookupUrl.isEmpty()) {
            link.Now = Link::Ready;
            continue;
        }
        Service& service = m_Services[ServiceOf(link.LookupUrl)];
        link.CountedRetry = link.RetryWaitMs > 0 && !service.Answering;
        if (link.CountedRetry)
            service.RetryOut = true;
        link.Now = Link::LookingUp;
        link.Serial = ++m_NextSerial;
        link.StartedMs = AppClock::MonotonicMs();
        ++m_LookupsStarted;
        ++taken.Places;
        ++taken.All;
        const quint64 serial = link.Serial;
        // The answer may come at once (within the call): the link is marked
        // out before.
        m_Handler->StartLookup(link.Text, link.LookupUrl, this,
                               [this, serial](const ServiceUtils::LinkLookup& lookup) { LookupDone(serial, lookup); });
    }
}

void CommandIntake::LookupDone(quint64 serial, const ServiceUtils::LinkLookup& lookup)
{
    int index = -1;
    for (int i = 0; i < m_Links.size() && index < 0; ++i)
        if (m_Links[i].Serial == serial && m_Links[i].Now == Link::LookingUp)
            index = i;
    // Only the first end of a lookup counts, and only for a link still here.
    if (index < 0)
        return;
    const qint64 now = AppClock::MonotonicMs();
    Link& link = m_Links[index];
    link.Now = Link::Ready;
    link.LookedUp = true;
    link.Lookup = lookup;
    const QString name = ServiceOf(link.LookupUrl);
    Service& service = m_Services[name];
    const bool countedRetry = link.CountedRetry;
    if (countedRetry) {
        link.CountedRetry = false;
        service.RetryOut = false;
    }
    if (lookup.Reached) {
        // The service is back: the links that wait since it stopped
        // answering are due now, not at the end of their long waits. A link
        // it failed while it answered others keeps its own wait.
        if (!service.Answering) {
            qDebug() << "<CommandIntake> the service" << name << "answers again";
            for (Link& other : m_Links)
                if (other.Now == Link::Waiting && other.RetryWaitMs > 0 && !other.OwnFailure &&
                    ServiceOf(other.LookupUrl) == name)
                    other.DueMs = qMin(other.DueMs, now);
        }
        service.Answering = true;
        service.NextRetryMs = 0;
    } else {
        link.OwnFailure = service.Answering;
        service.Answering = false;
        if (countedRetry)
            service.NextRetryMs = now + kFirstLinkRetryMs;
    }
    if (m_PassPerEntry)
        PostPass();
}

void CommandIntake::ArmLinkRetry()
{
    qint64 first = -1;
    // A link waiting for a place: the first lookup out to turn slow gives one.
    const auto waitsForAPlace = [this] {
        for (const Link& link : m_Links)
            if (link.Now == Link::Waiting && link.RetryWaitMs == 0 && !link.LookupUrl.isEmpty())
                return true;
        return false;
    };
    // (One slow already gave its place; an end of a lookup wakes the pass.)
    if (waitsForAPlace()) {
        const qint64 now = AppClock::MonotonicMs();
        for (const Link& link : m_Links) {
            const qint64 slowAt = link.StartedMs + kSlowLookupMs;
            if (link.Now == Link::LookingUp && slowAt > now && (first < 0 || slowAt < first))
                first = slowAt;
        }
    }
    for (const Link& link : m_Links) {
        if (link.Now != Link::Waiting || link.RetryWaitMs == 0)
            continue;
        qint64 at = link.DueMs;
        const Service service = m_Services.value(ServiceOf(link.LookupUrl));
        // A retry behind its service's bound waits for it; one out wakes
        // the pass when it ends.
        if (!link.LookupUrl.isEmpty() && !service.Answering) {
            if (service.RetryOut)
                continue;
            at = qMax(at, service.NextRetryMs);
        }
        if (first < 0 || at < first)
            first = at;
    }
    if (first < 0) {
        m_LinkRetry->stop();
        return;
    }
    m_LinkRetry->start(int(qBound(qint64(0), first - AppClock::MonotonicMs(), qint64(kLastLinkRetryMs))));
}

void CommandIntake::StoreQueuedShares()
{
    while (!m_SharesToAdd.isEmpty())
        AddShare(m_SharesToAdd.takeFirst());
}

void CommandIntake::EnqueueLinkForReceive(const QString& link)
{
    EnqueueLinkForReceive(QStringList{link});
}

void CommandIntake::EnqueueLinkForReceive(const QStringList& links)
{
    Queue([&] {
        for (const QString& link : links)
            m_Links.append(Link{link, QString()});
    });
}

bool CommandIntake::HoldLinkForReceive(const QString& link)
{
    const QString id = HeldLinks::Hold(link);
    if (id.isEmpty())
        return false;
    Queue([&] { m_Links.append(Link{link, id}); });
    return true;
}

bool CommandIntake::HoldFilesForShare(const QStringList& files)
{
    const QString id = HeldLinks::HoldFiles(files);
    if (id.isEmpty())
        return false;
    Queue([&] { m_FileListsToShare.append(FileList{files, id}); });
    return true;
}

void CommandIntake::TakeUpHeldLinks()
{
    const QList<HeldLinks::Held> left = HeldLinks::Left();
    for (int i = 0; i < left.size(); ++i) {
        qDebug() << "<CommandIntake> a link held before the last end, taken up:" << left[i].Link;
        m_Links.insert(i, Link{left[i].Link, left[i].Id, left[i].SinceMs});
    }
    const QList<HeldLinks::HeldFiles> files = HeldLinks::FilesLeft();
    for (int i = 0; i < files.size(); ++i) {
        qDebug() << "<CommandIntake> files held before the last end, taken up:" << files[i].Files;
        m_FileListsToShare.insert(i, FileList{files[i].Files, files[i].Id});
    }
}

QString CommandIntake::KeepHeldLink()
{
    QString hold;
    hold.swap(m_WorkedHold);
    return hold;
}

void CommandIntake::ReceiveAnsweredLink(const QString& link, const QString& holdId, qint64 earlierSinceMs)
{
    Queue([&] {
        m_Links.prepend(Link{link, holdId, earlierSinceMs});
        ++m_LinksPrepended;
    });
}

void CommandIntake::TellLeftOutOfShare(const QStringList& leftOut, bool anyShared)
{
    if (leftOut.isEmpty())
        return;
    qDebug() << "<CommandIntake> left out of a share:" << leftOut;
    m_Handler->TellLeftOutOfShare(leftOut, anyShared);
}

void CommandIntake::EnqueueLinkForShare(ShareLink* link)
{
    Queue([&] { m_SharesToAdd.append(link); });
}

void CommandIntake::EnqueueFilesForShare(const QStringList& files)
{
    qDebug() << "EnqueueFilesForShare many";
    Queue([&] { m_FileListsToShare.append(FileList{files, QString()}); });
}

void CommandIntake::EnqueueFileForShare(const QString& file)
{
    qDebug() << "EnqueueFileForShare one";
    Queue([&] { m_SingleFilesToShare.append(file); });
}

void CommandIntake::EnqueueFileForSend(const QStringList& files, UserContact* contact)
{
    Queue([&] { m_FileListsForContact.append(SendFilesInfo{files, contact}); });
}

void CommandIntake::EnqueueFileForSend(const QString& file, UserContact* contact)
{
    EnqueueFileForSend(QStringList{file}, contact);
}

void CommandIntake::EnqueueOpenSettingsCommand(int page, const QString& subTab)
{
    m_SettingsPage = page;
    m_SettingsSubTab = subTab;
}

void CommandIntake::ValidateCommandQueues()
{
    if (!MayWorkNow())
        return;
    m_InPass = true;
    struct PassEnds {
        CommandIntake* Intake;
        ~PassEnds()
        {
            Intake->m_InPass = false;
            Intake->ArmLinkRetry();
            if (Intake->m_PassPerEntry && Intake->HasWork())
                Intake->PostPass();
        }
    } passEnds{this};
    LetGoOfStoredHolds();
    if (m_RaiseRequest) {
        m_RaiseRequest = false;
        m_Handler->ActivateWindowToTop();
    }
    if (!m_SharesToAdd.isEmpty()) {
        m_Handler->ActivateWindowToTop();
        AddShare(m_SharesToAdd.takeFirst());
    }
    // A quit that ended a step's question starts nothing more.
    if (SettingsManager::PropBag()->Quitting)
        return;
    // A walk for a share processes events: the work that walks waits for it
    // to end (the tick takes it up then), so that it neither runs inside it,
    // holding it up, nor stops with its asker. Links and the preferences walk
    // nothing and go on.
    if (!SV::ShareWalk::UnderWay()) {
        if (!m_FileListsToShare.isEmpty()) {
            const FileList list = m_FileListsToShare.takeFirst();
            ShareHeld(list.Files, list.HoldId);
            // A quit that stopped its walk left it not worked off.
            if (SettingsManager::PropBag()->Quitting)
                return;
        }
        if (!m_FileListsForContact.isEmpty()) {
            m_Handler->ActivateWindowToTop();
            const SendFilesInfo entry = m_FileListsForContact.takeFirst();
            m_Handler->ProcessShareFilesAction(entry.Files, entry.Contact, QUuid());
        }
        if (SettingsManager::PropBag()->Quitting)
            return;
        if (!m_SingleFilesToShare.isEmpty()) {
            QStringList files;
            files.swap(m_SingleFilesToShare);
            QString hold;
            hold.swap(m_SingleFilesHold);
            ShareHeld(files, hold);
            if (SettingsManager::PropBag()->Quitting)
                return;
        }
    }
    WorkOffLink();
    if (SettingsManager::PropBag()->Quitting)
        return;
    if (m_SettingsPage >= 0) {
        const int page = m_SettingsPage;
        const QString subTab = m_SettingsSubTab;
        m_SettingsPage = -1;
        m_SettingsSubTab.clear();
        m_Handler->ActivateWindowToTop();
        m_Handler->OpenSettingsDialog(page, subTab);
    }
}

// The share's id follows from the hold's: a share stored before a crash
// let its hold go is found by it, and the list is not shared twice. The hold
// goes once its share is on disk; one whose share could not be written yet
// stays until it is, or until the share is stopped (LetGoOfStoredHolds).
void CommandIntake::ShareHeld(const QStringList& files, const QString& hold)
{
    ShareLinkManager* shares = ShareLinkManager::Container();
    const QUuid shareUid = hold.isEmpty() ? QUuid() : HeldLinks::ShareOf(hold);
    if (!shareUid.isNull() && shares->GetShareLinkByUID(shareUid)) {
        qDebug() << "<CommandIntake> files held before the last end were shared then:" << shareUid.toString();
        HeldLinks::Release(hold);
        return;
    }
    m_Handler->ActivateWindowToTop();
    m_Handler->ProcessShareFilesAction(files, nullptr, shareUid);
    if (hold.isEmpty() || SettingsManager::PropBag()->Quitting)
        return;
    CrashPointForTests("held-files-shared");
    m_UnstoredHolds.append(hold);
    LetGoOfStoredHolds();
}

void CommandIntake::LetGoOfStoredHolds()
{
    ShareLinkManager* shares = ShareLinkManager::Container();
    for (int i = int(m_UnstoredHolds.size()) - 1; i >= 0; --i) {
        const ShareLink* share = shares->GetShareLinkByUID(HeldLinks::ShareOf(m_UnstoredHolds[i]));
        if (share && share->Modified)
            continue;
        HeldLinks::Release(m_UnstoredHolds.takeAt(i));
    }
}

// The first link in line whose lookup is done (or that needs none); one the
// service did not answer keeps its place and its hold, and waits on its own.
// A link whose lookup is out holds up none behind it.
void CommandIntake::WorkOffLink()
{
    StartLookups();
    const int next = NextReadyLink();
    if (next < 0)
        return;
    m_Handler->ActivateWindowToTop();
    m_Handler->HideProductTourTip();
    Link link = m_Links.takeAt(next);
    m_WorkedHold = link.HoldId;
    const int prependedBefore = m_LinksPrepended;
    const CommandIntakeHandler::LinkOutcome outcome = WorkOff(link);
    const QString hold = KeepHeldLink();
    if (SettingsManager::PropBag()->Quitting) {
        // A quit that ended the questions about the link left it not
        // worked off: it stays held for the next start.
    } else if (outcome == CommandIntakeHandler::LinkServiceUnreachable) {
        link.RetryWaitMs = qBound(kFirstLinkRetryMs, link.RetryWaitMs * 2, kLastLinkRetryMs);
        link.DueMs = AppClock::MonotonicMs() + link.RetryWaitMs;
        link.Now = Link::Waiting;
        link.LookedUp = false;
        link.Lookup = ServiceUtils::LinkLookup();
        qDebug() << "<CommandIntake> no answer about" << link.Text << "from the link service; tried again in"
                 << link.RetryWaitMs << "ms";
        // Back in its place, whatever was put first in line meanwhile.
        m_Links.insert(qMin(next + m_LinksPrepended - prependedBefore, int(m_Links.size())), link);
    } else {
        HeldLinks::Release(hold);
    }
    // The room it made goes to the next lookup now, not a pass later.
    if (!SettingsManager::PropBag()->Quitting)
        StartLookups();
}

CommandIntakeHandler::LinkOutcome CommandIntake::WorkOff(const Link& link)
{
    DebugNotice::Show("(MainWindow::ProcessLinks):<br>" + RichText::Escaped(link.Text));
    const ServiceUtils::LinkLookup* lookup = link.LookedUp ? &link.Lookup : nullptr;
    return link.Contact ? m_Handler->AddContactFromLink(link.Text, lookup)
                        : m_Handler->AddDownload(link.Text, link.EarlierSinceMs, lookup);
}

void CommandIntake::AddShare(ShareLink* share)
{
    ShareLinkManager* shares = ShareLinkManager::Container();
    shares->ShareLinks.append(share);
    emit shares->ShareLinkAdded(share);
    shares->CommitChanges();
}

ShareLink* CommandIntake::AddQueuedShare(const QUuid& shareUid)
{
    for (int i = 0; i < m_SharesToAdd.size(); ++i) {
        if (m_SharesToAdd[i]->ShareUID != shareUid)
            continue;
        ShareLink* share = m_SharesToAdd.takeAt(i);
        AddShare(share);
        return share;
    }
    return nullptr;
}

bool CommandIntake::ProcessCommandLineArgs(const QStringList& args, Line line)
{
    qDebug() << "<ProcessCommandLineArgs>";
    const QString executable = SV::GetFileName(QCoreApplication::applicationFilePath());
    QStringList links;
    QStringList shareList;
    QStringList singles;
    std::optional<bool> raise;
    bool quit = false;
    for (int index = 0; index < args.size(); ++index) {
        // Taken as it is: a quote or a blank may be part of a file's name,
        // and a name changed by a character may be another file's.
        const QString& argument = args[index];
        if (argument.isEmpty())
            continue;
        if (IsLink(argument)) {
            links.append(argument);
        } else if (index == 0 && IsThisProgram(argument, executable)) {
            raise = true;
        } else if (IsCommand(argument, "/background")) {
            raise = false;
        } else if (IsCommand(argument, "/quit")) {
            // Only the single files named before it are taken with it.
            quit = true;
            links.clear();
            shareList.clear();
            break;
        } else if (argument.startsWith("send:", Qt::CaseInsensitive)) {
            shareList.append(argument.mid(5).split('*', Qt::KeepEmptyParts));
        } else {
            const QString local = LocalPathOfFileUrl(argument);
            const QString path = local.isEmpty() ? argument : local;
            // One that names no file (gone, or a name this program cannot
            // hold, as one that is no UTF-8 text) is named to the user as
            // left out when the share is made. The first argument is the
            // program as it was started: never named so.
            if (index > 0 || QFile::exists(path))
                singles.append(path);
        }
    }

    // Held like what add-ons hand over. A line the port answers for stops
    // at the first hold that fails, and lets go of the holds made for it.
    const bool whole = line == Line::HandedOver;
    bool allHeld = true;
    const auto mayHold = [&] { return allHeld || !whole; };
    const auto hold = [&](const QString& id) {
        allHeld = allHeld && !id.isEmpty();
        return id;
    };
    // The single files that wait make one share: one hold names them all,
    // or a crash would leave lists of them that share some twice. Writing
    // that hold anew cannot be taken back as a new hold can (a failed write
    // leaves the old list held): it comes after the others.
    QString singlesHold;
    const auto holdSingles = [&] {
        singlesHold = hold(HeldLinks::HoldFiles(m_SingleFilesToShare + singles, m_SingleFilesHold));
    };
    if (!singles.isEmpty() && m_SingleFilesHold.isEmpty())
        holdSingles();
    QString listHold;
    if (!shareList.isEmpty() && mayHold())
        listHold = hold(HeldLinks::HoldFiles(shareList));
    QStringList linkHolds;
    if (!links.isEmpty() && mayHold()) {
        linkHolds = HeldLinks::Hold(links);
        allHeld = allHeld && linkHolds.size() == links.size();
    }
    if (!singles.isEmpty() && !m_SingleFilesHold.isEmpty() && mayHold())
        holdSingles();
    if (!allHeld && whole) {
        for (const QString& id : QStringList{singlesHold, listHold} + linkHolds)
            HeldLinks::Release(id);
        // Named by its size: a line may hold thousands of links.
        qWarning() << "<CommandIntake> a command line of" << args.size() << "arguments could not be kept; not taken";
        return false;
    }

    if (raise)
        m_RaiseRequest = *raise;
    if (quit) {
        // Queued, so that it runs outside the command's handling (a first
        // instance reads its own command line before its event loop runs);
        // the request itself also ends open dialogs and a start-up still
        // under way. What was queued before it waits for the quit rather
        // than starting now.
        m_QuitRequested = true;
        // From now on no start hands its work to this instance: it waits
        // for the end and runs in its place.
        QuitRequest::Announce();
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [] { QuitRequest::Request(); }, Qt::QueuedConnection);
    }
    if (singles.isEmpty() && shareList.isEmpty() && links.isEmpty())
        return true;
    for (int i = 0; i < singles.size(); ++i)
        qDebug() << "EnqueueFileForShare one";
    if (!shareList.isEmpty())
        qDebug() << "EnqueueFilesForShare many";
    Queue([&] {
        m_SingleFilesToShare.append(singles);
        if (!singlesHold.isEmpty())
            m_SingleFilesHold = singlesHold;
        if (!shareList.isEmpty())
            m_FileListsToShare.append(FileList{shareList, listHold});
        for (int i = 0; i < links.size(); ++i)
            m_Links.append(Link{links[i], linkHolds.value(i)});
    });
    return true;
}

// A command is the whole argument: "/quitter.txt" or "/background music"
// is a path that begins with a command's letters, and is never run as one.
bool CommandIntake::IsCommand(const QString& argument, const char* command)
{
    return argument.compare(QLatin1String(command), Qt::CaseInsensitive) == 0;
}

bool CommandIntake::IsLink(const QString& text)
{
    for (const char* scheme : {"http://", "https://", "drovana://"})
        if (text.startsWith(QLatin1String(scheme), Qt::CaseInsensitive))
            return true;
    return false;
}

void CommandIntake::SortUrls(const QList<QUrl>& urls, QStringList* links, QStringList* paths)
{
    for (const QUrl& url : urls) {
        const QString text = url.toString();
        if (IsLink(text))
            *links << text;
        else
            *paths << (url.isLocalFile() ? url.toLocalFile() : QString());
    }
}

bool CommandIntake::CanAcceptDrop(const QMimeData* data)
{
    return data && (data->hasFormat("UniformResourceLocatorW") || data->hasFormat("UniformResourceLocator") ||
                    data->hasUrls());
}

bool CommandIntake::QueueDrop(const QMimeData* data)
{
    if (!data)
        return false;
    if (data->hasFormat("UniformResourceLocatorW")) {
        const QString text = Utf16UpToZero(data->data("UniformResourceLocatorW"));
        if (!text.isEmpty()) {
            EnqueueLinkForReceive(text);
            return true;
        }
    }
    if (data->hasFormat("UniformResourceLocator")) {
        const QString text = Utf8UpToZero(data->data("UniformResourceLocator"));
        if (!text.isEmpty()) {
            EnqueueLinkForReceive(text);
            return true;
        }
    }
    bool queued = false;
    if (data->hasUrls()) {
        QStringList links;
        QStringList files;
        SortUrls(data->urls(), &links, &files);
        if (!links.isEmpty()) {
            EnqueueLinkForReceive(links);
            queued = true;
        }
        if (!files.isEmpty()) {
            EnqueueFilesForShare(files);
            queued = true;
        }
    }
    qDebug() << "No compatible MimeData type found";
    return queued;
}
