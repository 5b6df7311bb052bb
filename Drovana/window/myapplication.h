#pragma once

// The application object: turns file-open events into links to receive,
// lets the platform helpers see every event, and turns SIGTERM and the
// desktop's logout into an orderly quit. GUI thread.

#include <QApplication>

class QSocketNotifier;

class MYApplication : public QApplication
{
    Q_OBJECT
public:
    MYApplication(int& argc, char** argv);
    ~MYApplication() override;

    bool notify(QObject* receiver, QEvent* event) override;

    // SIGTERM ends the event loop the normal way, through the window's DeInit.
    void WatchTerminationSignals();

private slots:
    void OnTerminationSignal();
    void OnSessionEnding();

private:
    void QuitFromAnyLoop();

    QSocketNotifier* m_SignalNotifier = nullptr;
};
