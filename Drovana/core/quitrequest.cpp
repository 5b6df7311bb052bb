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
    for (int index = 1; index < arguments.size(); ++index) {
        QString argument = arguments[index];
        argument.remove('"');
        argument = argument.trimmed();
        if (argument.isEmpty() || argument.startsWith("/background", Qt::CaseInsensitive))
            continue;
        return argument.startsWith("/quit", Qt::CaseInsensitive);
    }
    return false;
}

}  // namespace QuitRequest
