#include "myapplication.h"

#include <QDebug>
#include <QDialog>
#include <QFileOpenEvent>
#include <QPointer>
#include <QSessionManager>
#include <QSocketNotifier>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include "machelper.h"
#include "mainwindow.h"
#include "quitrequest.h"
#include "settingsmanager.h"

namespace {

int g_SignalPipe[2] = {-1, -1};

void OnSignal(int)
{
    // The signal may arrive between a call and its caller's look at errno:
    // the write must not change what that caller sees.
    const int savedErrno = errno;
    const char byte = 1;
    // Only async-signal-safe work here: the event loop does the rest.
    [[maybe_unused]] const ssize_t written = ::write(g_SignalPipe[1], &byte, 1);
    errno = savedErrno;
}

}  // namespace

MYApplication::MYApplication(int& argc, char** argv) : QApplication(argc, argv)
{
    connect(this, &QGuiApplication::commitDataRequest, this, &MYApplication::OnSessionEnding, Qt::DirectConnection);
    QuitRequest::SetHandler(&MYApplication::QuitFromAnyLoop);
}

MYApplication::~MYApplication()
{
    QuitRequest::SetHandler(nullptr);
    if (m_SignalNotifier) {
        std::signal(SIGTERM, SIG_DFL);
        delete m_SignalNotifier;
        ::close(g_SignalPipe[0]);
        ::close(g_SignalPipe[1]);
        g_SignalPipe[0] = g_SignalPipe[1] = -1;
    }
}

void MYApplication::WatchTerminationSignals()
{
    if (m_SignalNotifier || ::pipe2(g_SignalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    m_SignalNotifier = new QSocketNotifier(g_SignalPipe[0], QSocketNotifier::Read, this);
    connect(m_SignalNotifier, &QSocketNotifier::activated, this, &MYApplication::OnTerminationSignal);
    struct sigaction action = {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    // A parent may hand its blocked mask down; the signal must reach us.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void MYApplication::OnTerminationSignal()
{
    char buffer[16];
    while (::read(g_SignalPipe[0], buffer, sizeof buffer) > 0) {
    }
    qDebug() << "Termination signal: quitting";
    QuitRequest::Request();
}

// quit() ends only the main event loop, and only once it runs: open dialogs
// (a sign-up, a question during start-up or in a nested loop) are turned
// down first, so each exec() returns, the code that opened it sees Quitting
// and asks nothing more, and start-up ends the short way.
void MYApplication::QuitFromAnyLoop()
{
    TurnDownModalDialogs();
    QCoreApplication::quit();
}

void MYApplication::TurnDownModalDialogs()
{
    SettingsManager::PropBag()->Quitting = true;
    // Turning one down may close or delete another.
    QList<QPointer<QDialog>> open;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* dialog = qobject_cast<QDialog*>(widget);
        if (dialog && dialog->isVisible() && dialog->isModal())
            open.append(dialog);
    }
    for (const QPointer<QDialog>& dialog : open) {
        if (dialog && dialog->isVisible())
            dialog->reject();
    }
}

// quit() from anywhere (the menu's exit, the platform) comes here while the
// main loop runs: the dialogs go first, as for any other quit request. A
// window that refuses to close does not keep the program either.
bool MYApplication::event(QEvent* event)
{
    if (event->type() != QEvent::Quit)
        return QApplication::event(event);
    TurnDownModalDialogs();
    const bool handled = QApplication::event(event);
    if (!event->isAccepted())
        QCoreApplication::exit(0);
    return handled;
}

void MYApplication::OnSessionEnding()
{
    qDebug() << "Session ending: quitting";
    QuitRequest::Request();
}

bool MYApplication::notify(QObject* receiver, QEvent* event)
{
    MainWindow* window = SettingsManager::PropBag()->MainWnd;
    if (event->type() == QEvent::FileOpen && window) {
        if (window->isMinimized())
            window->showNormal();
        else
            window->setVisible(true);
        const QUrl url = static_cast<QFileOpenEvent*>(event)->url();
        if (!url.isEmpty())
            window->EnqueueLinkForReceive(url.toString());
    }
    // A modal dialog shown once the quit was asked for (the next step of
    // work a turned-down dialog interrupted) is turned down as soon as its
    // own loop runs; a loop the ending main loop refuses returns by itself.
    if (event->type() == QEvent::Show && SettingsManager::PropBag()->Quitting) {
        auto* dialog = qobject_cast<QDialog*>(receiver);
        if (dialog && dialog->isWindow() && dialog->isModal())
            QMetaObject::invokeMethod(dialog, &QDialog::reject, Qt::QueuedConnection);
    }
    MacHelper::PreprocessEvent(receiver, event);
    return QApplication::notify(receiver, event);
}

#include "moc_myapplication.cpp"
