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

}  // namespace QuitRequest
