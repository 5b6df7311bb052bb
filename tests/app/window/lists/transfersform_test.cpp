// The transfers list page: binding, sorting, added and removed slots, the
// hover actions for each state, tool tips, the header and the buttons.
#include <QDir>
#include <QMenu>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

#include "fakemainwindow.h"
#include "listkit.h"
#include "qtprinters.h"
#include "modalanswerer.h"
#include "testclock.h"
#include "testenvironment.h"
#include "urlcapture.h"
#include "transfersform.h"
#include "transferslot.h"
#include "transferslotmanager.h"

namespace
{
// Compares what the icons draw at 16 pixels, as QIcon has no equality operator and two icons
// loaded from one path are separate objects.
bool SameIcon(const QIcon& a, const QString& path)
{
    return a.pixmap(16).toImage() == QIcon(path).pixmap(16).toImage();
}

// Fixture for the transfers page: three receiving slots are in the downloads container and the
// page is shown but still unbound. Each test calls Init() itself, which lets the first one look at
// the page before binding.
class TransfersPage : public ListsTest
{
protected:
    void SetUp() override
    {
        ListsTest::SetUp();
        manager = TransferSlotManager::DownloadsContainer();
        const char* names[] = {"beta.txt", "alpha.txt", "gamma.txt"};
        for (const char* name : names) {
            // Moving the test clock on by a second before each slot keeps their times apart.
            // Ascending by date is therefore the order of creation: beta, alpha, gamma.
            TestClock::Advance(1000);
            manager->TransferSlots.append(MakeSlot(SV::Download, name, SV::RECEIVING, 20));
        }
        page = std::make_unique<TransfersForm>();
        ASSERT_TRUE(ShowAt(page.get(), QRect(300, 200, 700, 400)));
    }

    // Adds a slot as the container would: a later time than all before it, then the list, then the
    // signal. The signal comes last so that a page rebuilding its rows from the container finds
    // the new slot.
    TransferSlot* Add(const QString& name)
    {
        TestClock::Advance(1000);
        TransferSlot* slot = MakeSlot(SV::Download, name, SV::RECEIVING, 20);
        manager->TransferSlots.append(slot);
        emit manager->TransferSlotAdded(slot);
        return slot;
    }

    // Names from top to bottom as shown. Each row's number is turned back into a slot pointer, so
    // the slots must outlive their rows.
    QStringList Rows() const
    {
        return RowTexts(page->ui.treeWidget,
                        [](quint64 address) { return reinterpret_cast<TransferSlot*>(address)->TransferName; });
    }

    // The row is a position in the sorted view, which matches the container's index only while the
    // list is sorted by date ascending.
    void Hover(int row)
    {
        HoverAt(page->ui.treeWidget, RowCenter(page->ui.treeWidget, row));
    }

    TransferSlotManager* manager = nullptr;
    std::unique_ptr<TransfersForm> page;
};
}  // namespace

TEST_F(TransfersPage, InitShowsReceivingSortedByDateAscending)
{
    EXPECT_EQ(page->ui.treeWidget->topLevelItemCount(), 0);  // empty until Init
    EXPECT_FALSE(page->ui.toolButtonResumeAll->isVisible());
    // The actions widget is hidden until a row is hovered, so isVisible() would be false whatever
    // the button's own state. isVisibleTo() leaves the hidden parent out of the question.
    EXPECT_FALSE(page->ui.toolButtonOpenFolder->isVisibleTo(page->ui.widgetActions));
    page->Init(SV::Download);
    EXPECT_EQ(page->ui.pushButtonTitle->text(), "Receiving");
    EXPECT_EQ(page->ui.toolButtonSort->text(), "Date");
    EXPECT_TRUE(SameIcon(page->ui.actionSortBy_Default->icon(), ":/MainIcon/SortUpArrow"));
    EXPECT_TRUE(SameIcon(page->ui.toolButtonSort->icon(), ":/MainIcon/SortUpArrow"));
    EXPECT_EQ(Rows(), QStringList({"beta.txt", "alpha.txt", "gamma.txt"}));

    // Date again: newest first; Name then starts ascending, arrows follow.
    page->ui.actionSortBy_Default->trigger();
    EXPECT_EQ(Rows(), QStringList({"gamma.txt", "alpha.txt", "beta.txt"}));
    EXPECT_TRUE(SameIcon(page->ui.actionSortBy_Default->icon(), ":/MainIcon/SortDownArrow"));
    page->ui.actionSortBy_File_Name->trigger();
    EXPECT_EQ(Rows(), QStringList({"alpha.txt", "beta.txt", "gamma.txt"}));
    // Only the active criterion carries an arrow, so the former one must lose its icon.
    EXPECT_TRUE(page->ui.actionSortBy_Default->icon().isNull());
    EXPECT_EQ(page->ui.toolButtonSort->text(), "Name");

    // The menu: order, separators and the status text with its blanks.
    QStringList menu;
    for (QAction* action : page->ui.toolButtonSort->menu()->actions())
        menu << (action->isSeparator() ? "|" : action->text());
    EXPECT_EQ(menu, QStringList({"Date", "|", "Name", "Type", "Size", "|", "User Name", "User Email", "|",
                                 "Status    "}));

    // A second form, never shown, is enough to check the title that Init() sets for the other
    // direction.
    TransfersForm uploads;
    uploads.Init(SV::Upload);
    EXPECT_EQ(uploads.ui.pushButtonTitle->text(), "Sending");
}

TEST_F(TransfersPage, NewSlotGoesOnTopWithoutRebuildAndCounterCountsRowless)
{
    page->Init(SV::Download);
    page->ui.actionSortBy_Default->trigger();  // descending
    // The row pointers are kept to prove identity later: rows created anew would show the same
    // names at other addresses.
    QList<QTreeWidgetItem*> before;
    for (int i = 0; i < 3; ++i)
        before << page->ui.treeWidget->topLevelItem(i);
    // Together with the pointers this detects a rebuild: no row may be removed, and the three old
    // rows must just move down by one.
    QSignalSpy removals(page->ui.treeWidget->model(), &QAbstractItemModel::rowsRemoved);
    Add("delta.txt");
    EXPECT_EQ(removals.size(), 0);
    EXPECT_EQ(Rows().first(), "delta.txt");
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(page->ui.treeWidget->topLevelItem(i + 1), before[i]);
    // Counts changes to the list; the steps below take it on to 2 with aaa.txt, 3 with the slot
    // without a row and 4 with the removed one.
    EXPECT_EQ(page->ChangeCounter(), 1);

    // With another criterion the list is rebuilt in order.
    page->ui.actionSortBy_File_Name->trigger();
    Add("aaa.txt");
    EXPECT_EQ(Rows().first(), "aaa.txt");

    // A slot that never got a row: only the counter moves.
    std::unique_ptr<TransferSlot> rowless(MakeSlot(SV::Download, "never.txt", SV::RECEIVING));
    // This slot was never announced as added, so it has no row to remove and the page must cope
    // with that.
    emit manager->TransferSlotRemoved(rowless.get());
    EXPECT_EQ(page->ChangeCounter(), 3);
    // Three rows from the start plus delta.txt and aaa.txt.
    EXPECT_EQ(Rows().size(), 5);

    // A shown slot: its row goes, the hover with it.
    TransferSlot* first = manager->TransferSlots.first();
    // The container's first slot is beta.txt, but by name it stands third, after aaa.txt and
    // alpha.txt, so its row is looked up through TreeItem.
    Hover(page->ui.treeWidget->indexOfTopLevelItem(first->TreeItem));
    ASSERT_EQ(page->GetHoverItemTransferSlot(), first);
    // The slot is not taken out of the container here, so it stays readable after its row is gone.
    emit manager->TransferSlotRemoved(first);
    EXPECT_EQ(first->TreeItem, nullptr);
    EXPECT_EQ(Rows().size(), 4);
    // The hovered slot must be dropped with the row, or the buttons would go on acting on a
    // transfer no longer shown.
    EXPECT_EQ(page->GetHoverItemTransferSlot(), nullptr);
    EXPECT_FALSE(page->ui.widgetActions->isVisible());
    EXPECT_EQ(page->ChangeCounter(), 4);
}

TEST_F(TransfersPage, HoverActionsFollowTheSlotState)
{
    page->Init(SV::Download);
    // Slot 0 is also row 0, because Init() sorts by date ascending.
    TransferSlot* slot = manager->TransferSlots[0];
    auto& ui = page->ui;
    // One slot state and the buttons expected for it. Pause and Resume share one place, so exactly
    // one of them is visible in each case.
    struct Case
    {
        SV::TransferStatus status;
        bool pending, controllable;
        bool pauseVisible, resumeVisible, pauseEnabled, openEnabled;
    };
    // PAUSED swaps Pause for Resume. COMPLETED and REMOVED keep Pause in place but disabled, and
    // COMPLETED alone enables the folder button. The last case differs from the first only in
    // ActionsEnabled, which is enough to disable Pause.
    const Case cases[] = {
        {SV::RECEIVING, false, true, true, false, true, false},
        {SV::PAUSED, false, true, false, true, true, false},
        {SV::COMPLETED, false, true, true, false, false, true},
        {SV::REMOVED, false, true, true, false, false, false},
        {SV::RECEIVING, false, false, true, false, false, false},  // not yet initialised
    };
    for (const Case& c : cases) {
        slot->DisplayedStatus = c.status;
        slot->ActionsEnabled = c.controllable;
        // Hovering the same cell again emits nothing, so the pointer must leave first for the page
        // to work out the buttons for the changed slot.
        HoverLeave(ui.treeWidget);
        Hover(0);
        ASSERT_TRUE(ui.widgetActions->isVisible());
        EXPECT_EQ(ui.widgetActions->currentWidget(), ui.pageNormal);
        EXPECT_EQ(ui.toolButtonPause->isVisibleTo(ui.widgetActions), c.pauseVisible) << c.status;
        EXPECT_EQ(ui.toolButtonResume->isVisibleTo(ui.widgetActions), c.resumeVisible) << c.status;
        // The enabled state is checked on the button the user sees; the hidden one is left out.
        QToolButton* shown = c.pauseVisible ? ui.toolButtonPause : ui.toolButtonResume;
        EXPECT_EQ(shown->isEnabled(), c.pauseEnabled) << c.status;
        EXPECT_EQ(ui.toolButtonOpenFolder->isEnabled(), c.openEnabled) << c.status;
        EXPECT_TRUE(ui.toolButtonCancel->isEnabled());
    }
    // The same share and transfer id: no pause or resume.
    slot->DisplayedStatus = SV::RECEIVING;
    // The last case left this false. With it set again, the equal ids below are the only reason
    // left for Pause to be disabled.
    slot->ActionsEnabled = true;
    slot->ShareUID = slot->TransferUID;
    // The row is still hovered, so the buttons are refreshed directly instead of by a new hover.
    page->UpdateActionsWidgetButtons();
    EXPECT_FALSE(ui.toolButtonPause->isEnabled());

    // Awaiting approval: approve and reject; ended: reject alone, icon only.
    slot->PendingApproval = true;
    page->UpdateActionsWidgetButtons();
    EXPECT_EQ(ui.widgetActions->currentWidget(), ui.pageApproval);
    EXPECT_TRUE(ui.toolButtonApprove->isVisibleTo(ui.widgetActions));
    EXPECT_EQ(ui.toolButtonCancelA->toolButtonStyle(), Qt::ToolButtonTextBesideIcon);
    for (SV::TransferStatus ended : {SV::REMOVED, SV::CORRUPTED}) {
        slot->DisplayedStatus = ended;
        page->UpdateActionsWidgetButtons();
        EXPECT_FALSE(ui.toolButtonApprove->isVisibleTo(ui.widgetActions));
        // The line between the two buttons goes with Approve, since Reject then stands alone.
        EXPECT_FALSE(ui.frameApproveRejectSplit->isVisibleTo(ui.widgetActions));
        EXPECT_EQ(ui.toolButtonCancelA->toolButtonStyle(), Qt::ToolButtonIconOnly);
    }
}

TEST_F(TransfersPage, ButtonsReachTheMainWindowWithTheHoveredSlot)
{
    page->Init(SV::Download);
    Hover(1);
    TransferSlot* hovered = page->GetHoverItemTransferSlot();
    // A null slot would let the comparisons below pass without a hovered row.
    ASSERT_NE(hovered, nullptr);
    // click() also works on hidden buttons, so Resume and Approve can be pressed although this
    // state does not show them. It does nothing on a disabled one.
    page->ui.toolButtonPause->click();
    page->ui.toolButtonResume->click();
    page->ui.toolButtonCancel->click();
    page->ui.toolButtonApprove->click();
    page->ui.toolButtonCancelA->click();
    page->ui.toolButtonPauseAll->click();
    page->ui.toolButtonResumeAll->click();
    // CancelTransfer comes twice because Cancel and the approval page's reject button lead to the
    // same call.
    EXPECT_EQ(FakeMain::Names(), QStringList({"PauseTransfer", "ResumeTransfer", "CancelTransfer", "ApproveTransfer",
                                              "CancelTransfer", "PauseDownloadTransfers", "ResumeDownloadTransfers"}));
    // Only the first five calls concern one slot; the last two are for all downloads.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(FakeMain::Calls()[i].object, hovered);

    // Nothing hovered: a null slot; no main window: nothing at all.
    HoverLeave(page->ui.treeWidget);
    FakeMain::Clear();
    page->ui.toolButtonPause->click();
    ASSERT_EQ(FakeMain::Calls().size(), 1);
    EXPECT_EQ(FakeMain::Calls()[0].object, nullptr);
    // From here there is no main window, and the next click must get by without one.
    FakeMain::Uninstall();
    page->ui.toolButtonPauseAll->click();
    // Installed again so that m_Main points to a live window. The check below expects the
    // PauseTransfer recorded before to be gone as well.
    m_Main = FakeMain::Install();
    EXPECT_TRUE(FakeMain::Calls().isEmpty());
}

TEST_F(TransfersPage, ToolTipOnlyForSeveralFiles)
{
    page->Init(SV::Download);
    TransferSlot* one = manager->TransferSlots[0];
    TransferSlot* many = manager->TransferSlots[1];
    // This slot has a text too, so the empty tip checked below comes from its file count and not
    // from a missing text.
    one->FileNamesToolTip = "beta.txt";
    many->FileNamesToolTip = "a.txt\nb.txt";
    many->FileCount = 2;
    CTreeWidget* tree = page->ui.treeWidget;
    ToolTipAt(tree, RowCenter(tree, 0));
    ToolTipAt(tree, RowCenter(tree, 1));
    EXPECT_EQ(one->TreeItem->data(0, Qt::ToolTipRole).toString(), "");
    EXPECT_EQ(many->TreeItem->data(0, Qt::ToolTipRole).toString(), "a.txt\nb.txt");
}

TEST_F(TransfersPage, CollapsedTreeHidesTheSortButton)
{
    page->Init(SV::Download);
    // With only the header's height left, the tree shrinks to nothing and there is no list to
    // sort.
    page->resize(700, page->ui.frameHeader->height());
    // Layout and resize events must have run before sizes and visibility are read.
    QApplication::processEvents();
    EXPECT_LE(page->ui.treeWidget->height(), 1);
    EXPECT_FALSE(page->ui.toolButtonSort->isVisible());
    page->resize(700, 300);
    QApplication::processEvents();
    EXPECT_TRUE(page->ui.toolButtonSort->isVisible());
}

TEST_F(TransfersPage, OpenFolderOpensTheUploadFolderOrWarns)
{
    // The fixture's page is meant for downloads, so uploads get a form of their own.
    TransfersForm uploads;
    ASSERT_TRUE(ShowAt(&uploads, QRect(300, 200, 700, 400)));
    TransferSlot* slot = MakeSlot(SV::Upload, "up.txt", SV::SENDING, 10);
    slot->Folder = TestEnvironment::Root() + "/share folder";
    // The folder must really exist, or the warning would come instead. The blank in its name
    // checks that the path survives the change to a URL.
    QDir().mkpath(slot->Folder);
    // Added before Init() and without a signal, so Init() is what gives the slot its row.
    TransferSlotManager::UploadsContainer()->TransferSlots.append(slot);
    uploads.Init(SV::Upload);
    HoverAt(uploads.ui.treeWidget, RowCenter(uploads.ui.treeWidget, 0));
    ASSERT_EQ(uploads.GetHoverItemTransferSlot(), slot);
    UrlCapture::Clear();
    // The handler is called directly, so the result does not depend on whether the button is
    // enabled while the slot is still sending.
    uploads.on_toolButtonOpenFolder_clicked();
    EXPECT_EQ(UrlCapture::Urls(), QList<QUrl>({QUrl::fromLocalFile(slot->Folder)}));

    // The path is changed behind the page's back, which shows that the handler reads the slot's
    // folder on each call.
    slot->Folder = "/gone/folder";
    ModalAnswerer answerer;
    answerer.Click("OK");
    uploads.on_toolButtonOpenFolder_clicked();
    ASSERT_TRUE(answerer.WaitAnswered(1));
    EXPECT_TRUE(answerer.AllTexts().contains("The following folder does not exists:\n/gone/folder"));
}
