// The program's entry point: the single-instance guard, start-up in order,
// the event loop and the shut-down in reverse.
#include <QDate>
#include <QDebug>
#include <QDesktopServices>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QMessageBox>
#include <QPixmap>
#include <QSplashScreen>
#include <QStyleFactory>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "Converter/converter.h"
#include "SVService.h"
#include "applicationlook.h"
#include "commandintake.h"
#include "commandserver.h"
#include "crashpoint.h"
#include "datafile.h"
#include "filenamelist.h"
#include "machelper.h"
#include "mainwindow.h"
#include "myapplication.h"
#include "privatemodes.h"
#include "quitrequest.h"
#include "registrationdialog.h"
#include "richtext.h"
#include "serviceutils.h"
#include "settingsfile.h"
#include "settingsmanager.h"
#include "singleinstance.h"
#include "sv.h"
#include "sysutils.h"
#include "transferslotmanager.h"

namespace {

void MacFileHandler(const char* text)
{
    const QStringList files = QString::fromUtf8(text).split("\n", Qt::KeepEmptyParts);
    qDebug() << "MacFileHandler files: " << files;
    if (MainWindow* window = SettingsManager::PropBag()->MainWnd)
        window->EnqueueFilesForShare(files);
}

// The library's data folder: all of it when no transfer remains, otherwise
// only its database. Only lists loaded in this run tell that.
void CleanUpLibraryData(bool listsLoaded)
{
    if (!listsLoaded)
        return;
    const QString data = SettingsManager::DataLocation() + "/Data";
    if (TransferSlotManager::UploadsContainer()->TransferSlots.isEmpty() &&
        TransferSlotManager::DownloadsContainer()->TransferSlots.isEmpty()) {
        qDebug() << "Removing Transfers Data";
        SV::DeleteDir(data);
        qDebug() << "Transfers Data removed";
    } else {
        SV::DeleteDir(data + "/DataBase");
    }
}

// A second start whose work did not reach the running instance says so:
// on standard error always, and in a box when there is a screen to show it.
// A start that only asked for the end says that the program did not end.
void TellHandOverFailed(const QString& problem, bool onlyQuit)
{
    const QString text =
        onlyQuit ? "Drovana is running, but this start could not ask it to quit: " + problem +
                       ". Drovana did not quit; quit it from its window."
                 : "Drovana is already running, but this start could not hand its work over to it: " + problem +
                       ". The files or links it was given were not shared; share them from Drovana's window.";
    fprintf(stderr, "%s\n", qPrintable(text));
    fflush(stderr);
    const QString platform = QGuiApplication::platformName();
    if (platform != "offscreen" && platform != "minimal")
        QMessageBox::warning(nullptr, "Drovana", text);
}

// Why the settings store cannot be had, when a link at its name stands in
// the way: one not followed, or one whose end is not there now; and what to
// change. Empty when none does. Such a link is left as it is: nothing is
// read or written through it or in its place.
QString SettingsOutOfReach()
{
    QString why;
    const SettingsFile::LinkState state = SettingsFile::LookAtLink(&why);
    if (state == SettingsFile::LinkState::Usable)
        return QString();
    const QString store = QDir::toNativeSeparators(SettingsFile::Path());
    if (state == SettingsFile::LinkState::Refused)
        return QString("Drovana did not start: your settings \"%1\" are a link it does not follow (%2), as another "
                       "user could change what it reads there. Nothing was read or written through the link or in "
                       "its place. Make the file it leads to, and each folder on the way, writable by you alone, "
                       "or remove the link, then start Drovana again.")
            .arg(store, why);
    return QString("Drovana did not start: your settings \"%1\" are a link to a file that is not there now (%2). "
                   "Nothing was read or written through the link or in its place. Connect the volume that holds "
                   "the file or put the file back, or remove the link, then start Drovana again.")
        .arg(store, why);
}

// Why the start ends: in the log and on standard error always, and in a box
// when there is a screen to show it.
void TellStartEnded(const QString& text)
{
    qWarning().noquote() << "<Start>" << text;
    fprintf(stderr, "%s\n", qPrintable(text));
    fflush(stderr);
    const QString platform = QGuiApplication::platformName();
    if (platform != "offscreen" && platform != "minimal")
        QMessageBox::warning(nullptr, "Drovana", RichText::Plain(text));
}

// Arguments whose bytes are no text: decoded (what is no UTF-8 becomes
// U+FFFD) and encoded back they differ, and the text would name another
// file, or none. They are taken out of the command line before Qt or this
// program reads it (as Qt takes out its own options), and named to the user.
QList<QByteArray> TakeOutArgumentsThatAreNoText(int& argc, char** argv)
{
    QList<QByteArray> taken;
    int kept = std::min(argc, 1);
    for (int index = 1; index < argc; ++index) {
        const QByteArray bytes(argv[index]);
        if (QFile::encodeName(QFile::decodeName(bytes)) != bytes)
            taken << bytes;
        else
            argv[kept++] = argv[index];
    }
    for (int index = kept; index < argc; ++index)
        argv[index] = nullptr;
    argc = kept;
    return taken;
}

QStringList ShownNames(const QList<QByteArray>& names)
{
    QStringList shown;
    for (const QByteArray& name : names)
        shown << FileNameList::Shown(name);
    return shown;
}

// A start that handed its work over names what it did not hand: on
// standard error always, and in a box when there is a screen to show it.
void TellNotShared(const QStringList& names)
{
    const QString text = "Not shared: \"" + names.join("\", \"") +
                         "\". Drovana shares no file whose name is not UTF-8 text: such a name cannot be told from "
                         "another file's.";
    fprintf(stderr, "%s\n", qPrintable(text));
    fflush(stderr);
    const QString platform = QGuiApplication::platformName();
    if (platform != "offscreen" && platform != "minimal")
        QMessageBox::warning(nullptr, "Drovana", text);
}

// How long a start waits for an instance that is starting, quitting or
// stopped; for one that answers nothing at all (or tells a port where
// nothing of this user listens); and before it shows why it waits.
constexpr int kWaitForQuitMs = 60000;
constexpr int kWaitForUnseenMs = 5000;
constexpr int kShowWaitAfterMs = 1000;
int g_HandOverCode = 0;

// Why this start waits, where the user looks: once for each reason on
// standard error, and in a small window of its own for as long as it waits,
// saying what is true now. The window asks nothing, so the wait goes on
// whatever the user does with it; it goes when the wait ends.
class WaitingNotice
{
public:
    ~WaitingNotice() { Close(); }

    // Shown again only when what it says changes: one the user closed
    // stays closed while the reason stays.
    void Tell(const QString& text)
    {
        if (m_Box && m_Box->text() == text)
            return;
        if (!m_Said.contains(text)) {
            m_Said << text;
            fprintf(stderr, "%s\n", qPrintable(text));
            fflush(stderr);
        }
        if (!m_Box) {
            m_Box = std::make_unique<QMessageBox>(QMessageBox::Information, "Drovana", text, QMessageBox::NoButton);
            m_Box->setWindowModality(Qt::NonModal);
            m_Box->setAttribute(Qt::WA_ShowWithoutActivating);
            qDebug() << "Waiting notice shown";
        }
        m_Box->setText(text);
        m_Box->show();
    }
    bool Said(const QString& text) const { return m_Said.contains(text); }

    // Sleeps, while the window is painted and moved.
    void Wait(int ms)
    {
        if (!m_Box) {
            QThread::msleep(ms);
            return;
        }
        QEventLoop loop;
        QTimer::singleShot(ms, &loop, &QEventLoop::quit);
        loop.exec(QEventLoop::ExcludeSocketNotifiers);
    }

    void Close()
    {
        if (!m_Box)
            return;
        m_Box.reset();
        qDebug() << "Waiting notice closed";
    }

private:
    QStringList m_Said;
    std::unique_ptr<QMessageBox> m_Box;
};

// The command line handed to the listening instance at that port. Its
// answer may take a while (its window may be busy, or it may be stopped
// meanwhile); the sending waits on a thread of its own, so that the notice
// says which, and is painted.
QString HandOver(const QStringList& arguments, quint16 published, SingleInstance& guard, WaitingNotice& notice)
{
    QString problem;
    std::unique_ptr<QThread> sender(QThread::create([&arguments, published, &problem] {
        problem = CommandServer::SendCommanLineArgs(arguments, [published] { return published; });
    }));
    sender->start();
    QElapsedTimer sending;
    sending.start();
    qint64 lookedAt = -1;
    while (!sender->wait(0)) {
        if (sending.elapsed() >= kShowWaitAfterMs && (lookedAt < 0 || sending.elapsed() - lookedAt >= 500)) {
            lookedAt = sending.elapsed();
            const bool stopped = guard.LookAtHolder() == SingleInstance::Holder::Stopped;
            const qint64 pid = guard.RunningProcess();
            const QString running = pid > 0 ? QString(" (process %1)").arg(pid) : QString();
            // The hand-over waits 30 s for the answer.
            notice.Tell(QString(stopped ? "Your running Drovana%1 is stopped before it took what this start handed "
                                          "it; this start waits up to 30 seconds for its answer."
                                        : "Your running Drovana%1 listens but has not yet taken what this start "
                                          "handed it; this start waits up to 30 seconds for its answer.")
                            .arg(running));
        }
        notice.Wait(20);
    }
    return problem;
}

// Whether a process runs another program than this one, by the name the
// system gives it (its executable's, as an older version installed
// elsewhere has it too) and by its executable (this one started by another
// name, a link to it, has another name). One whose name cannot be read is
// taken for this program.
bool RunsAnotherProgram(qint64 pid)
{
    const QString process = "/proc/" + QString::number(pid);
    const auto nameOf = [](const QString& folder) {
        QFile comm(folder + "/comm");
        return comm.open(QIODevice::ReadOnly) ? comm.readAll().trimmed() : QByteArray();
    };
    const QByteArray holder = nameOf(process);
    if (holder.isEmpty() || holder == nameOf("/proc/self"))
        return false;
    // The file itself, not its path: a second name (a hard link) of this
    // program, or a copy of it under another name, is this program.
    return !SysUtils::IsThisProgramsFile(process + "/exe");
}

// True when this start is to run as the instance. Otherwise its work went to
// the running instance, or it said why not (g_HandOverCode). An instance
// that is still starting is waited for until it listens, within the same
// minute as one that quits or is stopped. An instance that is quitting takes
// no work: the start waits for it to end, and then runs in its place; one
// that is stopped is waited for too. A holder that answers nothing at all
// (it may be no instance, or one that hangs) is given a few seconds, as is
// one whose process is not seen. Every wait of more than a moment is shown.
// A start that asks only for the end needs no instance: with none running,
// one already quitting, or the one it met ended, it is done. Where a
// hand-over fails the start looks at the lock again: the instance may have
// ended, or begun to quit, meanwhile.
bool StartAsTheInstance(std::unique_ptr<SingleInstance>& guard, const QStringList& arguments)
{
    using Holder = SingleInstance::Holder;
    const bool onlyQuit = QuitRequest::AsksOnlyToQuit(arguments);
    // Monotonic: a clock stepped meanwhile changes no wait.
    QElapsedTimer waited;
    waited.start();
    WaitingNotice notice;
    auto done = [&notice, onlyQuit](int code, const QString& problem) {
        notice.Close();
        g_HandOverCode = code;
        if (!problem.isEmpty())
            TellHandOverFailed(problem, onlyQuit);
        return false;
    };
    const QString then = onlyQuit ? "asks it to quit" : "hands its work over";
    for (;;) {
        if (guard->Acquire() == SingleInstance::OnlyInstance) {
            notice.Close();
            if (!onlyQuit)
                return true;
            qDebug() << "Single Instance: no instance runs; nothing to quit";
            return done(0, {});
        }
        // What the last look at a listener found, and since when the holder
        // has answered nothing (or named a port where none of ours listens).
        QString problem;
        qint64 unansweredSince = -1;
        for (;;) {
            const qint64 lookedAt = waited.elapsed();
            const Holder holder = guard->LookAtHolder();
            const qint64 pid = guard->RunningProcess();
            const QString process = QString::number(pid);
            const QString running = pid > 0 ? " (process " + process + ")" : QString();
            if (holder == Holder::Gone) {
                // The instance a quit was meant for has ended: the quit is
                // done. One that another start runs in its place meanwhile
                // was not asked. Work is taken to the lock afresh.
                if (onlyQuit) {
                    qDebug() << "Single Instance: the running instance has ended; nothing more to quit";
                    return done(0, {});
                }
                break;
            }
            if (holder == Holder::OutOfReach)
                return done(1, QString("it runs in another network namespace (process %1), where this start cannot "
                                       "reach it")
                                   .arg(process));
            if (holder == Holder::Quitting && onlyQuit) {
                qDebug() << "Single Instance: the running instance is quitting already";
                return done(0, {});
            }
            const bool mayListen = holder != Holder::Quitting && holder != Holder::Stopped;
            CommandServer::HandOverTarget target;
            quint16 published = 0;
            if (mayListen) {
                // One that answered nothing at its name just now would not
                // be asked again.
                published = holder == Holder::Silent ? 0 : guard->PublishedCommandPort();
                target = CommandServer::ChooseHandOverPort(CommandServer::ConfiguredPort(), published, ::geteuid(),
                                                           CommandServer::ListenerOwner);
                problem = target.problem;
            }
            if (target.port != 0) {
                problem = HandOver(arguments, published, *guard, notice);
                if (problem.isEmpty()) {
                    qDebug() << "Single Instance exists. Terminating this instance.";
                    return done(0, {});
                }
                // Refused or unanswered: final, unless the instance began to
                // quit, was stopped or ended meanwhile.
                const Holder after = guard->LookAtHolder();
                if (after != Holder::Quitting && after != Holder::Stopped && after != Holder::Gone)
                    return done(1, problem);
                continue;
            }
            // Nothing of this user listens where the holder says, or it
            // answers nothing: a few seconds. Otherwise it starts, quits or
            // is stopped: the whole minute.
            // A holder that tells nothing of itself (known by its lock files
            // alone, or by a home lock with no line in it yet) and runs
            // another program is no instance that may yet listen.
            // One met at its name, where only this program answers, is an
            // instance, whatever file it was started from.
            const bool byLocksAlone =
                holder == Holder::Unknown || (holder == Holder::Starting && !guard->MetAtItsName());
            const bool otherProgram = byLocksAlone && pid > 0 && RunsAnotherProgram(pid);
            const bool answersNothing = holder == Holder::Silent || holder == Holder::Answers ||
                                        (holder == Holder::Unknown && pid <= 0) || otherProgram;
            if (!answersNothing)
                unansweredSince = -1;
            else if (unansweredSince < 0)
                unansweredSince = lookedAt;
            QString text;
            switch (otherProgram ? Holder::Unknown : holder) {
            case Holder::Quitting:
                text = "Drovana is quitting; this start waits for it to end, then runs in its place.";
                if (!notice.Said(text))
                    qDebug() << "Single Instance: the running instance is quitting; this start runs once it has ended";
                break;
            case Holder::Stopped:
                text = QString("Your running Drovana (process %1) is stopped; this start waits up to %2 seconds for it "
                               "to go on.")
                           .arg(process)
                           .arg(kWaitForQuitMs / 1000);
                break;
            case Holder::Answers:
                text = QString("Your running Drovana%1 does not listen for commands where it says it does; this start "
                               "waits a few seconds for it.")
                           .arg(running);
                break;
            case Holder::Starting:
                text = QString("Drovana%1 is starting and does not take commands yet; this start waits up to %2 "
                               "seconds for it, then %3.")
                           .arg(running)
                           .arg(kWaitForQuitMs / 1000)
                           .arg(then);
                break;
            default:
                // Known by its lock files alone (another version): only
                // that it holds them, and whether its process is seen.
                text = otherProgram ? QString("Another program (process %1) holds Drovana's lock and answers nothing; "
                                              "this start waits a few seconds for it.")
                                          .arg(process)
                     : answersNothing ? QString("Your running Drovana%1 does not answer; this start waits a few "
                                                "seconds for it.")
                                            .arg(running)
                                      : QString("Drovana%1 holds its lock but does not take commands yet; this start "
                                                "waits up to %2 seconds for it, then %3.")
                                            .arg(running)
                                            .arg(kWaitForQuitMs / 1000)
                                            .arg(then);
                break;
            }
            if (waited.elapsed() >= kShowWaitAfterMs)
                notice.Tell(text);
            if (answersNothing && waited.elapsed() - unansweredSince > kWaitForUnseenMs) {
                if (otherProgram)
                    return done(1, QString("another program (process %1) holds its lock and answers nothing").arg(process));
                return done(1, problem.isEmpty() ? QString("your running Drovana does not answer") : problem);
            }
            if (waited.elapsed() > kWaitForQuitMs) {
                if (holder == Holder::Quitting)
                    return done(1, QString("it is quitting and has not ended within %1 seconds")
                                       .arg(kWaitForQuitMs / 1000));
                if (holder == Holder::Stopped)
                    return done(1, QString("it is stopped (process %1) and has not gone on within %2 seconds")
                                       .arg(process)
                                       .arg(kWaitForQuitMs / 1000));
                return done(1, problem.isEmpty() ? QString("your running Drovana does not answer") : problem);
            }
            notice.Wait(100);
        }
        guard = std::make_unique<SingleInstance>();
    }
}

}  // namespace

int main(int argc, char* argv[])
{
    const QStringList noText = ShownNames(TakeOutArgumentsThatAreNoText(argc, argv));
    auto app = std::make_unique<MYApplication>(argc, argv);
    QApplication::setOrganizationName("Varnholt");
    QApplication::setApplicationName("Drovana");
    QApplication::setApplicationVersion(DROVANA_VERSION_TEXT);

    auto guard = std::make_unique<SingleInstance>();
    if (!StartAsTheInstance(guard, QCoreApplication::arguments())) {
        if (!noText.isEmpty())
            TellNotShared(noText);
        guard.reset();
        app.reset();
        return g_HandOverCode;
    }
    InitApplicationLook();
    // A run on the defaults would ask the user to sign up anew, and could
    // save nothing: the user is told instead. The box waits for the user,
    // so the lock goes first: no start waits on this one meanwhile.
    if (const QString outOfReach = SettingsOutOfReach(); !outOfReach.isEmpty()) {
        guard.reset();
        TellStartEnded(outOfReach);
        app.reset();
        return 1;
    }
    app->WatchTerminationSignals();

    // Before the program's folders are used: what an older version left
    // readable by everyone becomes the user's alone.
    PrivateModes::MakePrivateOnce();
    // Saves cut by a crash left their drafts beside the settings and the
    // data files.
    SettingsFile::RemoveLeftovers();
    DataFile::RemoveTemporaries(SettingsManager::DataLocation());
    SettingsManager::Init();
    SettingsManager::PropertyBag* bag = SettingsManager::PropBag();
    auto window = std::make_unique<MainWindow>();
    bag->MainWnd = window.get();
    PausePointForTests("before-listening");
    CommandServer::Instance()->Start();
    guard->PublishCommandPort(CommandServer::Instance()->ServerPort());
    // Once the end is decided a start waits for it, rather than handing its
    // work to this instance; the lock goes last, when nothing of this run is
    // left to write.
    QuitRequest::OnDecided([&guard] {
        if (guard)
            guard->PublishQuitting();
        CommandServer::Instance()->StopTakingWork();
    });
    QObject::connect(app.get(), &QCoreApplication::aboutToQuit, [] { QuitRequest::Announce(); });
    // Where the data folder could not hold the lock (full, read-only, gone),
    // it is taken as soon as it can be, for starts that look only there; so
    // are the runtime folders' locks. While another user holds every name of
    // the lock, a name is tried for more often: the lock files guard alone.
    QTimer dataLock;
    auto keepLocks = [&guard, &dataLock] {
        guard->KeepLocks();
        dataLock.start(guard->HoldsAName() ? 15000 : 2000);
    };
    QObject::connect(&dataLock, &QTimer::timeout, keepLocks);
    keepLocks();
    MacHelper::RegisterOnFinderUploadFileRecievedNotificationCallback(MacFileHandler);
    MacHelper::RegisterLoginItem();

    auto splash = std::make_unique<QSplashScreen>(QPixmap());
    const bool firstRun = SettingsManager::MyName().isEmpty() || SettingsManager::MyEmail().isEmpty();
    const QString running = QCoreApplication::applicationVersion();
    const bool versionDiffers = running.compare(SettingsManager::InstalledVersion(), Qt::CaseInsensitive) != 0;
    const bool upgrade = versionDiffers || bag->UserSID == 0;
    const QStringList arguments = QCoreApplication::arguments();
    const bool background = arguments.size() > 1 && arguments[1].compare("/background", Qt::CaseInsensitive) == 0;

    int exitCode = 0;
    bool listsLoaded = false;
    auto run = [&]() -> bool {
        if (firstRun) {
            RegistrationDialog dialog;
            if (splash->isVisible())
                splash->finish(window.get());
            if (dialog.exec() != QDialog::Accepted) {
                ServiceUtils::SendGUIStatistics(990);
                return false;
            }
            ServiceUtils::SendGUIStatistics(991);
            dialog.StoreSettings();
        } else if (SettingsManager::ShareActionsCount() != 0) {
            bag->ProductTourMainStep = 0xFFFF;
        }
        if (!background && !firstRun) {
            splash->setPixmap(QPixmap(":/SplashScreen/Normal"));
            splash->show();
        }
        if (upgrade || firstRun) {
            // Sign-up stores the installed version and the user id itself, so
            // the next start takes no upgrade path.
            while (!firstRun) {
                SettingsManager::SetInstalledVersion(running);
                SettingsManager::SetInstalledDate(QDate::currentDate());
                const quint64 sid = ServiceUtils::SendUserStatistics();
                if (sid != 0) {
                    bag->UserSID = sid;
                    break;
                }
                // A quit asked for during the request is not answered with a question.
                if (bag->Quitting)
                    return false;
                splash->hide();
                const int answer = QMessageBox::information(
                    nullptr, "Drovana",
                    "To complete the upgrade, please make sure you are connected to the Internet and try again.",
                    QMessageBox::Retry | QMessageBox::Close);
                if (answer != QMessageBox::Retry)
                    return false;
            }
            const QUrl page("http://" + ServiceUtils::Host(ServiceUtils::MainHost) + "/CompleteTheInstallation");
            qDebug() << "Opening" << page.toString();
            QDesktopServices::openUrl(page);
            SettingsManager::Save();
            if (!firstRun) {
                Converter::Converter converter;
                converter.Exec(SettingsManager::DataLocation(), SettingsManager::DataLocation() + "/Status.dat");
            }
        }
        qDebug() << "Should load on statup:" << (bag->ShouldLoadOnStartup ? "true" : "false");
        QApplication::setQuitOnLastWindowClosed(false);
        QApplication::setStyle(QStyleFactory::create("Windows"));
        window->PreInit();
        listsLoaded = true;
        // Sleep logs the library out and waking in again, from now on.
        MacHelper::WatchPowerEvents();
        if (!background) {
            window->show();
            qDebug() << "Main window shown";
            if (splash->isVisible())
                splash->finish(window.get());
        }
        QCoreApplication::processEvents();
        MacHelper::SetupOnDockIconClickedHandler();
        window->Init();
        // Named beside what the command line shares, as left out of it.
        if (CommandIntake* intake = CommandIntake::Current(); intake && !noText.isEmpty())
            intake->TellLeftOutOfShare(noText, arguments.size() > (background ? 2 : 1));
        // A termination signal during start-up has asked for the quit already.
        exitCode = bag->Quitting ? 0 : QApplication::exec();
        MacHelper::StopWatchingPowerEvents();
        window->DeInit();
        SettingsManager::Save();
        return true;
    };
    run();
    QuitRequest::Announce();

    ServiceUtils::LetStatisticsLeave(2000);
    CommandServer::Instance()->Stop();
    Finalize();
    CleanUpLibraryData(listsLoaded);
    qDebug() << "Exit Done.";
    splash.reset();
    bag->MainWnd = nullptr;
    window.reset();
    guard.reset();
    app.reset();
    return exitCode;
}
