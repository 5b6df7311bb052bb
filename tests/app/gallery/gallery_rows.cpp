/*
 * Readies windows and lists for a picture, running the event loop after a hover or a show so that
 * the change is on screen before the shot.
 */
#include "gallery_rows.h"

#include <QTest>

#include "ctreewidget.h"
#include "fakemainwindow.h"
#include "listkit.h"
#include "settingsmanager.h"
#include "sv.h"
#include "transferswindow.h"

namespace Gallery
{
MainWindow* ListsMain()
{
    // A main window already registered wins; the fake is installed only without one.
    if (MainWindow* main = SettingsManager::PropBag()->MainWnd)
        return main;
    return FakeMain::Install();
}

void HoverRow(CTreeWidget* tree, int row)
{
    HoverAt(tree, RowCenter(tree, row));
    QTest::qWait(30);
}

bool ShowTransferLog(TransfersWindow& window)
{
    window.setGeometry(120, 80, 950, 450);
    window.ui.UploadsView->Init(SV::Upload);
    window.ui.DownloadsView->Init(SV::Download);
    window.ui.HistoryView->Init();
    window.show();
    return QTest::qWaitForWindowExposed(&window);
}
}  // namespace Gallery
