#include "commandintake.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFile>
#include <QMimeData>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <cstring>

#include "debugnotice.h"
#include "heldlinks.h"
#include "quitrequest.h"
#include "richtext.h"
#include "settingsmanager.h"
#include "sharelink.h"
#include "sharelinkmanager.h"
#include "sv.h"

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

CommandIntake::CommandIntake(CommandIntakeHandler* handler, QTimer* commandTimer, std::function<bool()> initialised,
                             QObject* parent)
    : QObject(parent), m_Handler(handler), m_CommandTimer(commandTimer), m_Initialised(std::move(initialised))
{
    s_Current = this;
    // On the monotonic clock, as every Qt timer: a clock set back or ahead
    // moves no retry.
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
    if (--s_NestedWaits == 0 && s_Current && s_Current->m_PassPerEntry && s_Current->HasWork())
        s_Current->PostPass();
}

bool CommandIntake::MayWorkNow() const
{
    // The application's own loop is the first; a box or a dialog runs one
    // inside it.
    return !m_InPass && s_NestedWaits == 0 && QThread::currentThread()->loopLevel() <= 1;
}

int CommandIntake::LinkRetryWaitMs() const
{
    return m_LinkRetry->isActive() ? m_LinkRetryWaitMs : 0;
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

bool CommandIntake::HasWork() const
{
    return m_RaiseRequest || !m_SharesToAdd.isEmpty() || !m_FileListsToShare.isEmpty() ||
           !m_FileListsForContact.isEmpty() || !m_SingleFilesToShare.isEmpty() || m_SettingsPage >= 0 ||
           (!m_LinkListsToReceive.isEmpty() && !m_LinkRetry->isActive());
}

void CommandIntake::RetryLinksLater()
{
    m_LinkRetryWaitMs = qBound(kFirstLinkRetryMs, m_LinkRetryWaitMs * 2, kLastLinkRetryMs);
    qDebug() << "<CommandIntake> the link service could not be reached; links tried again in" << m_LinkRetryWaitMs
             << "ms";
    m_LinkRetry->start(m_LinkRetryWaitMs);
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
        m_LinkListsToReceive.append(links);
        m_Holdings.append(Holding());
    });
}

bool CommandIntake::HoldLinkForReceive(const QString& link)
{
    const QString id = HeldLinks::Hold(link);
    if (id.isEmpty())
        return false;
    Queue([&] {
        m_LinkListsToReceive.append(QStringList{link});
        m_Holdings.append(Holding{id, 0});
    });
    return true;
}

void CommandIntake::TakeUpHeldLinks()
{
    const QList<HeldLinks::Held> left = HeldLinks::Left();
    for (int i = 0; i < left.size(); ++i) {
        qDebug() << "<CommandIntake> a link held before the last end, taken up:" << left[i].Link;
        m_LinkListsToReceive.insert(i, QStringList{left[i].Link});
        m_Holdings.insert(i, Holding{left[i].Id, left[i].SinceMs});
    }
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
    Queue([&] { m_FileListsToShare.append(files); });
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
            if (Intake->m_PassPerEntry && Intake->HasWork() && !SV::ShareWalk::UnderWay())
                Intake->PostPass();
        }
    } passEnds{this};
    if (m_RaiseRequest) {
        m_RaiseRequest = false;
        m_Handler->ActivateWindowToTop();
    }
    if (!m_SharesToAdd.isEmpty()) {
        m_Handler->ActivateWindowToTop();
        AddShare(m_SharesToAdd.takeFirst());
    }
    // A quit that ended a step's question starts nothing more. The rest
    // walks folders, asks the link service or shows boxes; a walk for a
    // share processes events: that work waits for it to end (the tick takes
    // it up then), so that it neither runs inside it, holding it up, nor
    // stops with its asker.
    if (SettingsManager::PropBag()->Quitting || SV::ShareWalk::UnderWay())
        return;
    if (!m_FileListsToShare.isEmpty()) {
        m_Handler->ActivateWindowToTop();
        const QStringList files = m_FileListsToShare.takeFirst();
        m_Handler->ProcessShareFilesAction(files, nullptr);
    }
    if (SettingsManager::PropBag()->Quitting)
        return;
    if (!m_FileListsForContact.isEmpty()) {
        m_Handler->ActivateWindowToTop();
        const SendFilesInfo entry = m_FileListsForContact.takeFirst();
        m_Handler->ProcessShareFilesAction(entry.Files, entry.Contact);
    }
    if (SettingsManager::PropBag()->Quitting)
        return;
    if (!m_SingleFilesToShare.isEmpty()) {
        m_Handler->ActivateWindowToTop();
        QStringList files;
        files.swap(m_SingleFilesToShare);
        m_Handler->ProcessShareFilesAction(files, nullptr);
    }
    if (SettingsManager::PropBag()->Quitting)
        return;
    if (!m_LinkListsToReceive.isEmpty() && !m_LinkRetry->isActive()) {
        m_Handler->ActivateWindowToTop();
        m_Handler->HideProductTourTip();
        const QStringList links = m_LinkListsToReceive.takeFirst();
        const Holding holding = m_Holdings.isEmpty() ? Holding() : m_Holdings.takeFirst();
        QStringList notNow;
        ProcessLinks(links, holding.EarlierSinceMs, &notNow);
        if (SettingsManager::PropBag()->Quitting) {
            // A quit that ended the questions about the link left it not
            // worked off: it stays held for the next start.
        } else if (!notNow.isEmpty()) {
            // Not looked up: first in line again, still held, for a later try.
            m_LinkListsToReceive.prepend(notNow);
            m_Holdings.prepend(holding);
            RetryLinksLater();
        } else {
            m_LinkRetryWaitMs = 0;
            HeldLinks::Release(holding.Id);
        }
    }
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

void CommandIntake::ProcessCommandLineArgs(const QStringList& args)
{
    qDebug() << "<ProcessCommandLineArgs>";
    const QString executable = SV::GetFileName(QCoreApplication::applicationFilePath());
    QStringList links;
    QStringList shareList;
    for (int index = 0; index < args.size(); ++index) {
        // Taken as it is: a quote or a blank may be part of a file's name,
        // and a name changed by a character may be another file's.
        const QString& argument = args[index];
        if (argument.isEmpty())
            continue;
        if (IsLink(argument)) {
            links.append(argument);
        } else if (index == 0 && !executable.isEmpty() && argument.endsWith(executable, Qt::CaseInsensitive)) {
            m_RaiseRequest = true;
        } else if (IsCommand(argument, "/background")) {
            m_RaiseRequest = false;
        } else if (IsCommand(argument, "/quit")) {
            // Queued, so that it runs outside the command's handling (a first
            // instance reads its own command line before its event loop
            // runs); the request itself also ends open dialogs and a start-up
            // still under way. What was queued before it waits for the quit
            // rather than starting now.
            m_QuitRequested = true;
            // From now on no start hands its work to this instance: it waits
            // for the end and runs in its place.
            QuitRequest::Announce();
            QMetaObject::invokeMethod(
                QCoreApplication::instance(), [] { QuitRequest::Request(); }, Qt::QueuedConnection);
            return;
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
                EnqueueFileForShare(path);
        }
    }
    if (!shareList.isEmpty())
        EnqueueFilesForShare(shareList);
    if (!links.isEmpty())
        EnqueueLinkForReceive(links);
}

bool CommandIntake::ProcessLinks(const QStringList& links, qint64 heldSinceMs, QStringList* notNow)
{
    DebugNotice::Show("(MainWindow::ProcessLinks):<br>" + RichText::Escaped(links.join('\n')).replace('\n', "<br>"));
    bool taken = true;
    for (int i = 0; i < links.size(); ++i) {
        const QString& link = links[i];
        const bool contact = link.contains("contact/?", Qt::CaseInsensitive);
        const CommandIntakeHandler::LinkOutcome outcome =
            contact ? m_Handler->AddContactFromLink(link) : m_Handler->AddDownload(link, heldSinceMs);
        if (outcome == CommandIntakeHandler::LinkServiceUnreachable) {
            // The next lookups would wait for the same service in vain.
            if (notNow)
                *notNow = links.mid(i);
            return false;
        }
        taken = (contact || outcome == CommandIntakeHandler::LinkTaken) && taken;
    }
    return taken;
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
