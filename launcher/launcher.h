#pragma once

#include <QObject>
#include <QString>

// The login item: works out the application tree it lies in and starts the
// application there with "/background", then ends. It runs on the main thread
// only and never turns the event loop; main calls the static functions, and no
// object of the class is created (the slot is kept for a loop-driven start).
class Launcher : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;
    ~Launcher() override;

    // The application tree for a launcher at executablePath: everything up to
    // and including the first "Drovana.app" in it (case-sensitive), else the
    // default tree.
    static QString ApplicationPath(const QString& executablePath);

    // Starts the tree's application at path (UTF-8) with "/background"; true
    // when a process was started.
    static bool Launch1(const char* path);
    // The fall-back: the same application with no argument (an ordinary start).
    static bool Launch2(const char* path);
    // As Launch1, with the program taken from the desktop file <desktopId>.desktop
    // in the applications folders; only an absolute Exec program is started.
    static bool Launch11(const char* desktopId);
    // Starts the tree's application at path with argument as its only argument.
    static bool Launch(const QString& path, const QString& argument);

public slots:
    void LaunchApp();
};
