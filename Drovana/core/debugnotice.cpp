/*
 * Passes a notice on through one stored function pointer; while that is null, Show never reads the
 * settings.
 */
#include "debugnotice.h"

#include "settingsmanager.h"

namespace DebugNotice {

namespace {

Presenter gPresenter = nullptr;

}  // namespace

void SetPresenter(Presenter presenter)
{
    gPresenter = presenter;
}

void Show(const QString& html)
{
    if (gPresenter != nullptr && SettingsManager::PropBag()->DebugMode)
        gPresenter(html);
}

}  // namespace DebugNotice
