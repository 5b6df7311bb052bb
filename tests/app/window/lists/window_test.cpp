// The Transfer Log window: first state, tabs and footer, clearing the log,
// the geometry kept while maximised, activation and the footer buttons.
#include <QFile>
#include <QTest>
#include <gtest/gtest.h>

#include "customframeplugin.h"
#include "fakemainwindow.h"
#include "guidetip.h"
#include "historyentry.h"
#include "historyentrymanager.h"
#include "listkit.h"
#include "qtprinters.h"
#include "mainwindow.h"
#include "modalanswerer.h"
#include "transferswindow.h"

namespace
{
// Fixture for the log window: shown on the screen with a known geometry before each test, since
// visibility, activation and maximising can only be checked on a shown window.
class LogWindow : public ListsTest
{
protected:
    void SetUp() override
    {
        ListsTest::SetUp();
        window = std::make_unique<TransfersWindow>();
        // Set before show(), so this is the normal geometry that maximising has to keep.
        window->setGeometry(200, 150, 900, 420);
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    }
    std::unique_ptr<TransfersWindow> window;
};
}  // namespace

TEST_F(LogWindow, OpensOnSendingWithPauseAllOnly)
{
    auto& ui = window->ui;
    EXPECT_EQ(window->windowTitle(), "Transfer Log");
    EXPECT_EQ(ui.stackedWidget->currentIndex(), 0);
    EXPECT_EQ(ui.stackedWidgetButtons->currentIndex(), 0);
    EXPECT_EQ(ui.stackedWidgetButtons->count(), 4);
    EXPECT_TRUE(ui.toolButtonTabUploads->isChecked());
    EXPECT_FALSE(ui.toolButtonTabDownloads->isChecked());
    // Pause and Resume take turns as in the transfers list, so only one of them shows.
    EXPECT_TRUE(ui.toolButtonPauseUploadTransfers->isVisible());
    EXPECT_FALSE(ui.toolButtonResumeUploadTransfers->isVisible());
    EXPECT_EQ(ui.toolButtonPauseUploadTransfers->text(), "Pause all");
    EXPECT_EQ(ui.toolButtonPauseUploadTransfers->toolTip(), "Pause all Transfers");
    // Each page keeps only its sort button in its header.
    EXPECT_FALSE(ui.UploadsView->ui.pushButtonTitle->isVisible());
    EXPECT_FALSE(ui.UploadsView->ui.widgetButtons->isVisible());
    // The uploads page is the current one, so isVisible() tells the button's own state here.
    EXPECT_TRUE(ui.UploadsView->ui.toolButtonSort->isVisible());
    // The history page is behind the current one, where isVisible() would be false in any case.
    // Asking relative to the page shows that the title itself is hidden.
    EXPECT_FALSE(ui.HistoryView->ui.pushButtonTitle->isVisibleTo(ui.HistoryView));
}

TEST_F(LogWindow, TabsSwitchBothStacks)
{
    auto& ui = window->ui;
    ui.toolButtonTabDownloads->click();
    EXPECT_EQ(ui.stackedWidget->currentWidget(), ui.DownloadsView);
    // The footer stack follows the page stack, with downloads at index 1.
    EXPECT_EQ(ui.stackedWidgetButtons->currentIndex(), 1);
    EXPECT_FALSE(ui.toolButtonTabUploads->isChecked());
    EXPECT_TRUE(ui.toolButtonTabDownloads->isChecked());
    ui.toolButtonTabHistory->click();
    EXPECT_EQ(ui.stackedWidget->currentWidget(), ui.HistoryView);
    EXPECT_TRUE(ui.toolButtonEmptyHistory->isVisible());
    EXPECT_EQ(ui.toolButtonEmptyHistory->text(), "Clear History");
    // The tabs exclude each other, so choosing one clears the one before.
    EXPECT_FALSE(ui.toolButtonTabDownloads->isChecked());
    // The fourth footer page: checks stay as they are.
    window->SwitchTab(3);
    EXPECT_EQ(ui.stackedWidgetButtons->currentIndex(), 3);
    EXPECT_TRUE(ui.toolButtonTabHistory->isChecked());
}

TEST_F(LogWindow, ClearHistoryEmptiesListAndFileWithoutAsking)
{
    HistoryEntryManager* log = HistoryEntryManager::Container();
    for (int i = 0; i < 3; ++i)
        log->AddHistoryEntry(MakeHistory(QString("file%1.txt").arg(i), 1, 0, kNowMs - i * 1000));
    // The file must hold the three entries first; otherwise an empty file at the end would prove
    // nothing.
    ASSERT_TRUE(log->Store());
    // The entries were added after the window was made, so the view is filled again here.
    window->ui.HistoryView->Init();
    ASSERT_EQ(window->ui.HistoryView->ui.treeWidget->topLevelItemCount(), 3);
    // It is here only to notice a box: any question would be listed in Boxes() below.
    ModalAnswerer answerer;
    answerer.SetGraceMs(200);
    window->SwitchTab(2);
    window->ui.toolButtonEmptyHistory->click();
    EXPECT_EQ(window->ui.HistoryView->ui.treeWidget->topLevelItemCount(), 0);
    EXPECT_TRUE(answerer.Boxes().isEmpty());
    // A second manager on the same path reads what was written, not what the first one holds in
    // memory.
    HistoryEntryManager reread(log->FilePath);
    // Checked before loading, so that the empty list cannot be due to a missing file.
    ASSERT_TRUE(QFile::exists(log->FilePath));
    reread.Load();
    EXPECT_TRUE(reread.HistoryEntries.isEmpty());
}

TEST_F(LogWindow, NormalGeometryWhileMaximisedIsTheEarlierOne)
{
    const QRect before = window->geometry();
    // The same call maximises and restores, depending on the state, so the second one below undoes
    // this.
    window->DoMaximizeRestore();
    ASSERT_TRUE(window->FramePlugin()->IsExpanded());
    EXPECT_NE(window->geometry(), before);
    // The geometry from before maximising is still reported, though the window itself now has
    // another.
    EXPECT_EQ(window->NormalGeometry(), before);
    EXPECT_TRUE(window->ui.Caption->RestoreButton()->isVisible());
    window->DoMaximizeRestore();
    // Once restored there is no kept geometry to tell apart, and both must agree.
    EXPECT_EQ(window->NormalGeometry(), window->geometry());
}

TEST_F(LogWindow, ActivationHidesTheGuideTip)
{
    m_Main->setGeometry(10, 10, 300, 200);
    // The tip belongs to the main window, which is shown so that the tip really is visible before
    // the log window takes over.
    m_Main->show();
    GuideTip* tip = m_Main->GuideTipWidget();
    tip->ShowTip("A hint", 0x110, QRect(100, 100, 40, 20), 1);
    ASSERT_TRUE(tip->isVisible());
    window->activateWindow();
    // The window system may refuse activateWindow(), so Qt is also told directly which window is
    // active.
    QApplication::setActiveWindow(window.get());
    // Hiding may follow after some events, so it is waited for instead of checked at once.
    EXPECT_TRUE(WaitUntil([&] { return !tip->isVisible(); }, 30000));
}

TEST_F(LogWindow, FooterButtonsReachTheMainWindow)
{
    auto& ui = window->ui;
    // Most of these buttons are on footer pages not shown now; click() reaches them all the same.
    ui.toolButtonPauseUploadTransfers->click();
    ui.toolButtonResumeUploadTransfers->click();
    ui.toolButtonPauseDownloadTransfers->click();
    ui.toolButtonResumeDownloadTransfers->click();
    ui.toolButtonPauseAllTransfers->click();
    ui.toolButtonResumeAllTransfers->click();
    // One call for each click in the same order, so no button is wired to another's action.
    EXPECT_EQ(FakeMain::Names(),
              QStringList({"PauseUploadTransfers", "ResumeUploadTransfers", "PauseDownloadTransfers",
                           "ResumeDownloadTransfers", "PauseAllTransfers", "ResumeAllTransfers"}));
    // The caption's own close button must close the whole window, not just the caption.
    window->ui.Caption->CloseButton()->click();
    EXPECT_FALSE(window->isVisible());
}
