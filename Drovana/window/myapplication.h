#pragma once

// The application object: turns file-open events into links to receive,
// lets the platform helpers see every event, and turns SIGTERM and the
// desktop's logout into an orderly quit. Every quit request (those, a second
// start's "/quit", the menu's exit) turns down the open modal dialogs first,
// and a modal dialog that opens after it is turned down as soon as it shows:
// no question holds a quit. GUI thread.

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

protected:
    bool event(QEvent* event) override;

private slots:
    void OnTerminationSignal();
    void OnSessionEnding();

private:
    // The handler of QuitRequest.
    static void QuitFromAnyLoop();
    static void TurnDownModalDialogs();

    QSocketNotifier* m_SignalNotifier = nullptr;
};
