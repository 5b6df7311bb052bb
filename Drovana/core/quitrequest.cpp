#include "quitrequest.h"

#include <QCoreApplication>
#include <QDebug>

#include "settingsmanager.h"

namespace QuitRequest {

namespace {

Handler gHandler = nullptr;

}  // namespace

void SetHandler(Handler handler)
{
    gHandler = handler;
}

void Request()
{
    qDebug() << "Quit requested";
    SettingsManager::PropBag()->Quitting = true;
    if (gHandler != nullptr)
        gHandler();
    else
        QCoreApplication::quit();
}

}  // namespace QuitRequest
