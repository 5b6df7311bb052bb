// The shares page: order and sorting, new shares, the hovered row's link,
// recipients, folder and cancel actions, tool tips and dragged rows.
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QMimeData>
#include <QTest>
#include <gtest/gtest.h>

#include "ctreewidget.h"
#include "fakemainwindow.h"
#include "guidetip.h"
#include "listkit.h"
#include "mainwindow.h"
#include "modalanswerer.h"
#include "qtprinters.h"
#include "settingsmanager.h"
#include "sharelink.h"
#include "sharelinkmanager.h"
#include "sharesform.h"
#include "testenvironment.h"
#include "urlcapture.h"

namespace
{
// Fixture for the shares page: three shares are put in the manager first, then the page is shown
// and Init() fills it. The tests act through the page's buttons and the manager's signals.
class SharesPage : public ListsTest
{
protected:
    void SetUp() override
    {
        ListsTest::SetUp();
        manager = ShareLinkManager::Container();
        // Counts, sizes and dates run in different orders, so each sort gives its own result: by
        // date gamma is newest (1 s before kNowMs) and beta oldest (3 s), while by size beta is
        // largest (300) and alpha smallest (100).
        manager->ShareLinks = {MakeShare("beta", 1, 300, kNowMs - 3000), MakeShare("alpha", 3, 100, kNowMs - 2000),
                               MakeShare("gamma", 2, 200, kNowMs - 1000)};
        page = std::make_unique<SharesForm>();
        // A failed assert leaves SetUp before Init(), and the test body is then not run.
        ASSERT_TRUE(ShowAt(page.get(), QRect(200, 100, 640, 400)));
        page->Init();
    }

    // Names in displayed order, not container order. Each row's number is cast back to a ShareLink
    // pointer, so every shown row must belong to a live share.
    QStringList Rows() const
    {
        return RowTexts(page->ui.treeWidget,
                        [](quint64 address) { return reinterpret_cast<ShareLink*>(address)->Name; });
    }

    // The share needs a row, so this works only after Init(). The check makes sure that the
    // buttons clicked next act on this share.
    void HoverShare(ShareLink* share)
    {
        HoverItem(page->ui.treeWidget, share->ListItem);
        ASSERT_EQ(page->GetHoverItemShareLink(), share);
    }

    ShareLinkManager* manager = nullptr;
    std::unique_ptr<SharesForm> page;
};
}  // namespace

TEST_F(SharesPage, DateDescendingFirstAndSortingToggles)
{
    EXPECT_EQ(page->ui.toolButtonSort->text(), "Date");
    // QIcon has no equality operator, so the rendered 16 pixel images are compared.
    EXPECT_EQ(page->ui.toolButtonSort->icon().pixmap(16).toImage(),
              QIcon(":/MainIcon/SortDownArrow").pixmap(16).toImage());
    EXPECT_EQ(Rows(), QStringList({"gamma", "alpha", "beta"}));
    // A newly chosen criterion starts ascending, giving 100, 200, 300; triggering the same one
    // again turns the order round.
    page->ui.actionSortBy_File_Size->trigger();
    EXPECT_EQ(Rows().last(), "beta");  // the largest last
    page->ui.actionSortBy_File_Size->trigger();
    EXPECT_EQ(Rows().first(), "beta");  // then first
    // Size was left descending, yet Name starts ascending: the direction is not carried over to
    // another criterion.
    page->ui.actionSortBy_File_Name->trigger();
    EXPECT_EQ(Rows(), QStringList({"alpha", "beta", "gamma"}));
    // The trailing blanks are part of the button's text and count in the comparison.
    EXPECT_EQ(page->ui.toolButtonSort->text(), "Name       ");
}

TEST_F(SharesPage, NewShareOnTopAndCurrent)
{
    ShareLink* added = MakeShare("delta", 1, 50, kNowMs);
    // The share is in the container before the signal announces it, so a handler that reads the
    // container finds it there.
    manager->ShareLinks.append(added);
    emit manager->ShareLinkAdded(added);
    EXPECT_EQ(Rows().first(), "delta");
    // The page has set ListItem while handling the signal, and it selects that row as the current
    // one.
    EXPECT_EQ(page->ui.treeWidget->currentItem(), added->ListItem);
    // Removing exactly its row; a share without a row changes nothing.
    std::unique_ptr<ShareLink> rowless(MakeShare("none", 1, 1, kNowMs));
    emit manager->ShareLinkRemoved(rowless.get());
    EXPECT_EQ(Rows().size(), 4);
    // Only the signal is sent and the share itself lives on, so its ListItem can be read below.
    emit manager->ShareLinkRemoved(added);
    EXPECT_EQ(Rows(), QStringList({"gamma", "alpha", "beta"}));
    // The pointer to the deleted row must be reset, or it would dangle.
    EXPECT_EQ(added->ListItem, nullptr);
}

TEST_F(SharesPage, CopyLinkPutsTheLinkOnTheClipboardAndShowsTheTip)
{
    ShareLink* share = manager->ShareLinks[1];
    HoverShare(share);
    // The hover alone already fills the button's tool tip, before any click.
    EXPECT_EQ(page->ui.toolButtonCopyLink->toolTip(), share->URL());
    page->ui.toolButtonCopyLink->click();
    EXPECT_EQ(QApplication::clipboard()->text(), "http://www.example.org/s/alpha");
    // The click also passes the share to the main window. The assert guards the index 0 used next.
    ASSERT_EQ(FakeMain::Names(), QStringList({"CheckShareLink"}));
    EXPECT_EQ(FakeMain::Calls()[0].object, share);
    GuideTip* tip = m_Main->GuideTipWidget();
    EXPECT_TRUE(tip->isVisible());
    EXPECT_EQ(tip->labelContent->text(), "Link Copied to Clipboard.");
    EXPECT_EQ(tip->Id(), 0);
    // The request goes out asynchronously, so it has to be waited for before the list is read.
    EXPECT_TRUE(m_Web->WaitForRequests(1));
    const QString requests = m_Web->Requests().join("\n");
    EXPECT_TRUE(requests.contains("/stats/btn.php") && requests.contains("bi=913")) << requests.toStdString();
}

TEST_F(SharesPage, ReceivedByListsOneNameALine)
{
    ShareLink* share = manager->ShareLinks[0];
    HoverShare(share);
    page->ui.toolButtonReceivedBy->click();
    EXPECT_FALSE(m_Main->GuideTipWidget()->isVisible());  // nobody received it
    // Recipients change with no signal sent, so the second click shows that the page reads them at
    // click time.
    share->Recipients = QStringList({"<b>Ann</b> (ann@example.org)", "<b>Bob</b> (bob@example.org)"});
    page->ui.toolButtonReceivedBy->click();
    GuideTip* tip = m_Main->GuideTipWidget();
    EXPECT_TRUE(tip->isVisible());
    // Entries are joined with line breaks inside one left-to-right paragraph, and their own markup
    // is kept.
    EXPECT_EQ(tip->labelContent->text(),
              "<p dir='ltr'><b>Ann</b> (ann@example.org)<br><b>Bob</b> (bob@example.org)</p>");
}

TEST_F(SharesPage, MissingFolderWarnsAndCancelReachesTheMainWindow)
{
    ShareLink* share = manager->ShareLinks[2];
    HoverShare(share);
    ModalAnswerer answerer;
    // The answer must be set before the click, because the modal box holds up the click until it
    // is closed.
    answerer.Click("OK");
    page->ui.toolButtonOpenFolder->click();
    ASSERT_TRUE(answerer.WaitAnswered(1));
    EXPECT_TRUE(answerer.AllTexts().contains("The following folder does not exists:\n/nowhere/"));
    page->ui.toolButtonRemove->click();
    // CancelShare is the sole call recorded, so opening the folder did not go through the main
    // window.
    ASSERT_EQ(FakeMain::Names(), QStringList({"CancelShare"}));
    EXPECT_EQ(FakeMain::Calls()[0].object, share);

    // An existing folder of several files is opened, with no box.
    share->BaseFolder = TestEnvironment::Root() + "/";
    UrlCapture::Clear();
    page->ui.toolButtonOpenFolder->click();
    // Still the one box from the missing folder above; a second would mean that the existing
    // folder warned too.
    EXPECT_EQ(answerer.Boxes().size(), 1);
    EXPECT_EQ(UrlCapture::Urls(), QList<QUrl>({QUrl::fromLocalFile(TestEnvironment::Root() + "/")}));
}

TEST_F(SharesPage, ToolTipForSeveralFilesOrInDebugMode)
{
    CTreeWidget* tree = page->ui.treeWidget;
    ShareLink* one = manager->ShareLinks[0];
    ShareLink* several = manager->ShareLinks[1];
    // Tips are written to a row when a tool tip is asked for, so both rows get that event before
    // their data is read.
    for (ShareLink* share : {one, several})
        ToolTipAt(tree, tree->visualItemRect(share->ListItem).center());
    EXPECT_EQ(one->ListItem->data(0, Qt::ToolTipRole).toString(), "");
    // alpha was made with three files and gets a tip, whereas beta with one file stays empty.
    EXPECT_EQ(several->ListItem->data(0, Qt::ToolTipRole).toString(), several->GetToolTip());
    SettingsManager::PropBag()->DebugMode = true;
    ToolTipAt(tree, tree->visualItemRect(one->ListItem).center());
    EXPECT_EQ(one->ListItem->data(0, Qt::ToolTipRole).toString(), one->GetToolTip());
    // DebugMode is shared by the whole process. The checks above do not end the test when they
    // fail, so this reset is still reached.
    SettingsManager::PropBag()->DebugMode = false;
}

TEST_F(SharesPage, DraggedRowsCarryTheShareId)
{
    ShareLink* share = manager->ShareLinks[1];
    QAbstractItemModel* model = page->ui.treeWidget->model();
    const QModelIndex index = page->ui.treeWidget->indexFromItem(share->ListItem);
    // The model hands over a new object that the caller must delete, hence the unique_ptr.
    std::unique_ptr<QMimeData> data(model->mimeData({index}));
    const auto rows = CTreeWidget::DraggedRows(data.get());
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows[0].kind, "share");
    EXPECT_EQ(rows[0].id, share->ShareUID);
}
