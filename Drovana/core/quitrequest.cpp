/*
 * Ends the program through one replaceable handler and one replaceable step, both held in
 * file-wide state. A repeated Request skips the step, already announced, but calls the handler
 * again.
 */
#include "quitrequest.h"

#include <QCoreApplication>
#include <QDebug>

#include "settingsmanager.h"

namespace QuitRequest {

namespace {

Handler gHandler = nullptr;
std::function<void()> gOnDecided;
bool gAnnounced = false;

}  // namespace

void SetHandler(Handler handler)
{
    gHandler = handler;
}

void OnDecided(std::function<void()> step)
{
    gOnDecided = std::move(step);
    gAnnounced = false;
}

void Announce()
{
    if (gAnnounced || !gOnDecided)
        return;
    // Set before the call, so a step that itself comes back to Announce or Request is not run
    // twice.
    gAnnounced = true;
    gOnDecided();
}

void Request()
{
    qDebug() << "Quit requested";
    SettingsManager::PropBag()->Quitting = true;
    Announce();
    if (gHandler != nullptr)
        gHandler();
    else
        QCoreApplication::quit();
}

bool AsksOnlyToQuit(const QStringList& arguments)
{
    // Whole arguments, as the instance takes them: "/quitter.txt" is a file
    // to share, and "/background music" a folder.
    for (int index = 1; index < arguments.size(); ++index) {
        const QString& argument = arguments[index];
        if (argument.isEmpty() || argument.compare(QLatin1String("/background"), Qt::CaseInsensitive) == 0)
            continue;
        // The first argument not skipped decides: "/background /quit" gives true, "a.txt /quit"
        // false.
        return argument.compare(QLatin1String("/quit"), Qt::CaseInsensitive) == 0;
    }
    return false;
}

}  // namespace QuitRequest
