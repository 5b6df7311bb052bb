#include "myapplication.h"

#include <QDebug>
#include <QDialog>
#include <QFileOpenEvent>
#include <QSessionManager>
#include <QSocketNotifier>
#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include "machelper.h"
#include "mainwindow.h"
#include "settingsmanager.h"

namespace {

int g_SignalPipe[2] = {-1, -1};

void OnSignal(int)
{
    const char byte = 1;
    // Only async-signal-safe work here: the event loop does the rest.
    [[maybe_unused]] const ssize_t written = ::write(g_SignalPipe[1], &byte, 1);
}

}  // namespace

MYApplication::MYApplication(int& argc, char** argv) : QApplication(argc, argv)
{
    connect(this, &QGuiApplication::commitDataRequest, this, &MYApplication::OnSessionEnding, Qt::DirectConnection);
}

MYApplication::~MYApplication()
{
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
    QuitFromAnyLoop();
}

// quit() ends only the main event loop: open dialogs (a sign-up, a question
// during start-up) are turned down first, so start-up ends the short way.
void MYApplication::QuitFromAnyLoop()
{
    SettingsManager::PropBag()->Quitting = true;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* dialog = qobject_cast<QDialog*>(widget);
        if (dialog && dialog->isVisible())
            dialog->reject();
    }
    QCoreApplication::quit();
}

void MYApplication::OnSessionEnding()
{
    qDebug() << "Session ending: quitting";
    QuitFromAnyLoop();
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
    MacHelper::PreprocessEvent(receiver, event);
    return QApplication::notify(receiver, event);
}

#include "moc_myapplication.cpp"
