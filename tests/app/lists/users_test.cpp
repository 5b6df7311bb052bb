// The users page: the sort menu's fixed orders, drops of files, links, URLs,
// share rows and inbox rows (with the approval question), refusing what it
// cannot handle, the got-it tip, tool tips and the row actions.
#include <QDir>
#include <QDragEnterEvent>
#include <QFile>
#include <QMenu>
#include <QMimeData>
#include <QTest>
#include <gtest/gtest.h>

#include "ctreewidget.h"
#include "fakemainwindow.h"
#include "guidetip.h"
#include "inboxentry.h"
#include "inboxentrymanager.h"
#include "listkit.h"
#include "mainwindow.h"
#include "modalanswerer.h"
#include "qtprinters.h"
#include "settingsmanager.h"
#include "sharelink.h"
#include "sharelinkmanager.h"
#include "testenvironment.h"
#include "usercontactmanager.h"
#include "usersform.h"

namespace
{
// Collects the messages the page logs. It is a static behind a function because a Qt message
// handler is a plain function and cannot reach the fixture.
QStringList& LogLines()
{
    static QStringList lines;
    return lines;
}

// The message type is dropped, so warnings and debug output land in the same list.
void Capture(QtMsgType, const QMessageLogContext&, const QString& text)
{
    LogLines() << text;
}

// Shows a users page with three contacts and the fake main window behind it. Each test drops data
// on it or presses its buttons, then compares the calls in FakeMain and the rows.
class UsersPage : public ListsTest
{
protected:
    void SetUp() override
    {
        ListsTest::SetUp();
        contacts = UserContactManager::Container();
        // The last numbers, 5, 9 and 1, give the Popular order the tests expect: Bob, Ann, Cid.
        ann = MakeContact("Ann", "ann@example.org", 5);
        bob = MakeContact("Bob", "bob@example.org", 9);
        cid = MakeContact("Cid", "cid@example.org", 1);
        for (UserContact* contact : {ann, bob, cid})
            contacts->AddContact(contact);
        page = std::make_unique<UsersForm>();
        // A failed assertion here ends SetUp, and the test body is then not run; TearDown still
        // is.
        ASSERT_TRUE(ShowAt(page.get(), QRect(200, 100, 250, 427)));
        page->Init();
        // Cleared after Init, with the handler installed last, so that a test sees just the
        // messages of its own steps.
        LogLines().clear();
        qInstallMessageHandler(Capture);
    }

    void TearDown() override
    {
        // Null brings Qt's own handler back, before the base class tears down, so its messages are
        // printed again rather than collected.
        qInstallMessageHandler(nullptr);
        ListsTest::TearDown();
    }

    QStringList Rows() const
    {
        // RowTexts passes the contact's address as a number; the cast back holds while the contact
        // exists.
        return RowTexts(page->treeWidget,
                        [](quint64 address) { return reinterpret_cast<UserContact*>(address)->UserName; });
    }

    // The point of a contact's row in the page's coordinates.
    QPoint On(UserContact* contact) const
    {
        // The rectangle is in the viewport's coordinates, while Drop sends its events to the page,
        // hence the mapping.
        const QRect rect = page->treeWidget->visualItemRect(contact->TreeItem);
        return page->treeWidget->viewport()->mapTo(page.get(), rect.center());
    }

    QPoint BelowRows() const
    {
        // Five pixels above the viewport's lower edge, which is free ground because three rows do
        // not fill the page.
        const QWidget* viewport = page->treeWidget->viewport();
        return viewport->mapTo(page.get(), QPoint(20, viewport->height() - 5));
    }

    // A drag entering the page, moving to `pos` and dropped there.
    bool Drop(QMimeData* data, const QPoint& pos)
    {
        // The events go straight to the page, and sendEvent returns after they are handled, so the
        // calls are in FakeMain when Drop returns. Move and drop are sent even if the enter was
        // refused; the result is the drop event's own answer.
        QDragEnterEvent enter(pos, Qt::CopyAction | Qt::LinkAction, data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(page.get(), &enter);
        QDragMoveEvent move(pos, Qt::CopyAction | Qt::LinkAction, data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(page.get(), &move);
        QDropEvent drop(pos, Qt::CopyAction | Qt::LinkAction, data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(page.get(), &drop);
        return drop.isAccepted();
    }

    UserContactManager* contacts = nullptr;
    UserContact* ann = nullptr;
    UserContact* bob = nullptr;
    UserContact* cid = nullptr;
    std::unique_ptr<UsersForm> page;
};
}  // namespace

TEST_F(UsersPage, PopularFirstAndFixedOrders)
{
    EXPECT_EQ(Rows(), QStringList({"Bob", "Ann", "Cid"}));
    EXPECT_EQ(page->toolButtonSort->text(), "Popular");
    QStringList menu;
    for (QAction* action : page->toolButtonSort->menu()->actions())
        menu << action->text();
    EXPECT_EQ(menu, QStringList({"Popular", "Recent", "Name"}));
    page->actionSortBy_Popularity->trigger();
    // Choosing the same order a second time must not turn it round: it stays descending, with
    // Bob's 9 first.
    page->actionSortBy_Popularity->trigger();
    EXPECT_EQ(page->SortOrder(), Qt::DescendingOrder);
    EXPECT_EQ(Rows(), QStringList({"Bob", "Ann", "Cid"}));
    page->actionSortBy_Name->trigger();
    EXPECT_EQ(Rows(), QStringList({"Ann", "Bob", "Cid"}));
    page->actionSortBy_LastContactTime->trigger();
    EXPECT_EQ(Rows(), QStringList({"Cid", "Ann", "Bob"}));  // most recent first
    EXPECT_EQ(page->toolButtonSort->text(), "Recent");
    EXPECT_EQ(page->treeWidget->selectionMode(), QAbstractItemView::NoSelection);
}

TEST_F(UsersPage, FilesOnARowGoToTheContactBelowTheRowsToAShare)
{
    QMimeData onRow;
    onRow.setUrls({QUrl::fromLocalFile("/Users/a/b.txt")});
    EXPECT_TRUE(Drop(&onRow, On(ann)));
    QMimeData below;
    below.setUrls({QUrl::fromLocalFile("/Users/a/c.txt")});
    EXPECT_TRUE(Drop(&below, BelowRows()));
    // Asserted rather than expected, since the lines below index both calls.
    ASSERT_EQ(FakeMain::Names(), QStringList({"EnqueueFileForSend", "EnqueueFilesForShare"}));
    // The calls stand in the order of the drops: the first belongs to the row and names its
    // contact, the second came from below the rows.
    EXPECT_EQ(FakeMain::Calls()[0].object, ann);
    EXPECT_EQ(FakeMain::Calls()[0].texts, QStringList({"/Users/a/b.txt"}));
    EXPECT_EQ(FakeMain::Calls()[1].texts, QStringList({"/Users/a/c.txt"}));
    // No row may stay selected from the drag, and the page goes back to the mode in which none can
    // be.
    EXPECT_TRUE(page->treeWidget->selectedItems().isEmpty());
    EXPECT_EQ(page->treeWidget->selectionMode(), QAbstractItemView::NoSelection);
}

TEST_F(UsersPage, UrlsAreSortedIntoLinksAndPaths)
{
    // texts[i] belongs to the call names[i], so the two lists run in step.
    struct Case
    {
        QList<QUrl> urls;
        QStringList names;
        QList<QStringList> texts;
    };
    // The first case mixes both kinds and expects two calls, links before files. In the second,
    // %23 becomes # in the path. An ftp URL is neither a link to receive nor a local file, so its
    // path is empty text. The last expects three links in a single call, with their schemes in
    // lower case as QUrl keeps them.
    const Case cases[] = {
        {{QUrl("http://example.org/fl.php?x=1"), QUrl("file:///Users/a/b.txt")},
         {"EnqueueLinkForReceive", "EnqueueFileForSend"},
         {{"http://example.org/fl.php?x=1"}, {"/Users/a/b.txt"}}},
        {{QUrl("file:///tmp/a%23b.txt")}, {"EnqueueFileForSend"}, {{"/tmp/a#b.txt"}}},
        {{QUrl("ftp://example.org/x")}, {"EnqueueFileForSend"}, {{""}}},
        // Every scheme of a link to receive, in any letter case.
        {{QUrl("https://example.org/fl.php?ID=s"), QUrl("DROVANA://example.org/fl.php?ID=d"),
          QUrl("HTTP://example.org/fl.php?ID=h")},
         {"EnqueueLinkForReceive"},
         {{"https://example.org/fl.php?ID=s", "drovana://example.org/fl.php?ID=d", "http://example.org/fl.php?ID=h"}}},
    };
    for (const Case& c : cases) {
        // The cases share one log, so each must start from an empty one.
        FakeMain::Clear();
        QMimeData data;
        data.setUrls(c.urls);
        EXPECT_TRUE(Drop(&data, On(bob)));
        EXPECT_EQ(FakeMain::Names(), c.names);
        // Bounded by the calls really made, so a missing call shows as the failed comparison above
        // and not as an index out of range.
        for (int i = 0; i < c.texts.size() && i < FakeMain::Calls().size(); ++i)
            EXPECT_EQ(FakeMain::Calls()[i].texts, c.texts[i]);
    }
}

TEST_F(UsersPage, LinkTextFormatsReadWithinTheirSize)
{
    QMimeData wide;
    const QString link = "http://example.org/fl.php?a";
    // A UTF-16 unit takes two bytes: the 27 characters give 54, and with the two zero bytes and
    // three of junk the data is 59 bytes long, an odd number.
    QByteArray utf16(reinterpret_cast<const char*>(link.utf16()), link.size() * 2);
    utf16.append(QByteArray(2, '\0')).append("junk", 3);  // odd tail after the zero
    wide.setData("UniformResourceLocatorW", utf16);
    EXPECT_TRUE(Drop(&wide, On(cid)));
    QMimeData narrow;
    // The length is given because the text holds a zero: 27 characters, the zero and "rest" make
    // 32. The link must end at the zero.
    narrow.setData("UniformResourceLocator", QByteArray("http://example.org/fl.php?b\0rest", 32));
    EXPECT_TRUE(Drop(&narrow, On(cid)));
    ASSERT_EQ(FakeMain::Names(), QStringList({"EnqueueLinkForReceive", "EnqueueLinkForReceive"}));
    EXPECT_EQ(FakeMain::Calls()[0].texts, QStringList({link}));
    EXPECT_EQ(FakeMain::Calls()[1].texts, QStringList({"http://example.org/fl.php?b"}));
}

TEST_F(UsersPage, ShareRowIsSentToTheContactWithTheGotItTip)
{
    ShareLink* share = MakeShare("holiday", 2, 1000, kNowMs);
    // The drag data carries the share's UID, so the share has to be in the manager's list for the
    // page to find it.
    ShareLinkManager::Container()->ShareLinks.append(share);
    std::unique_ptr<QMimeData> data = RowDragData("share", share->ShareUID);
    EXPECT_TRUE(Drop(data.get(), On(bob)));
    ASSERT_EQ(FakeMain::Names(), QStringList({"SendToContact"}));
    EXPECT_EQ(FakeMain::Calls()[0].object, share);
    // The contact's id comes first and the message last; a dropped share has an empty message.
    EXPECT_EQ(FakeMain::Calls()[0].texts, QStringList({bob->UID.toString(), ""}));
    // The fake window returns the tip it already holds, so this is the one the drop put up.
    GuideTip* tip = m_Main->GuideTipWidget();
    EXPECT_TRUE(tip->isVisible());
    EXPECT_EQ(tip->labelContent->text(), "Got it. Drovana is on it.");
    // Above the row.
    EXPECT_LT(tip->geometry().center().y(), page->GetUserContactVisualItemRect(bob).top());

    // The same data with another process's token is not a row of ours.
    QMimeData forged;
    QByteArray bytes = data->data(CTreeWidget::RowsMimeType);
    // XOR with a value other than zero changes the byte whatever it was, so the data is sure to
    // differ from the real row's.
    bytes[6] = char(bytes[6] ^ 0x33);
    forged.setData(CTreeWidget::RowsMimeType, bytes);
    // Removes the SendToContact of the first drop, so the empty list below speaks for the altered
    // data alone.
    FakeMain::Clear();
    EXPECT_FALSE(Drop(&forged, On(bob)));
    EXPECT_TRUE(FakeMain::Calls().isEmpty());
}

TEST_F(UsersPage, InboxRowAwaitingApprovalAsksFirst)
{
    InboxEntry* entry = MakeInbox("photos", 2, kNowMs, true);
    // Ends in a slash because the file names are appended to it directly.
    const QString folder = TestEnvironment::Root() + "/Inbox entry/";
    QDir().mkpath(folder);
    // The temporary QFile creates an empty file and closes it at the end of the statement.
    QFile(folder + "one.jpg").open(QIODevice::WriteOnly);
    QFile(folder + "two.jpg").open(QIODevice::WriteOnly);
    // On Linux this makes a symbolic link, which the final comparison expects to be left out.
    QFile::link(folder + "one.jpg", folder + "link.jpg");
    entry->EntryFolder = folder;
    // With no names listed here, the files expected below are the ones lying in the folder.
    entry->Files.clear();
    InboxEntryManager::Container()->InboxEntries.append(entry);
    std::unique_ptr<QMimeData> data = RowDragData("inbox", entry->TransferUID);

    ModalAnswerer answerer;
    // The answer is set before the drop because the question is modal: Drop does not return until
    // it has been closed.
    answerer.Click("Close");
    // The drop counts as accepted although closing the question sends nothing and leaves the entry
    // awaiting approval.
    EXPECT_TRUE(Drop(data.get(), On(ann)));
    ASSERT_EQ(answerer.Boxes().size(), 1);
    EXPECT_TRUE(answerer.AllTexts().contains("You need to approve receiving this file before you can use it."));
    EXPECT_TRUE(answerer.Boxes()[0].buttons.contains("Approve"));
    EXPECT_TRUE(FakeMain::Calls().isEmpty());
    EXPECT_TRUE(entry->PendingApproval);
    EXPECT_EQ(page->treeWidget->selectionMode(), QAbstractItemView::NoSelection);

    answerer.Click("Approve");
    // The same data is dropped again; this time the approval clears the flag and the files go out
    // in the same step.
    EXPECT_TRUE(Drop(data.get(), On(ann)));
    EXPECT_FALSE(entry->PendingApproval);
    ASSERT_EQ(FakeMain::Names(), QStringList({"EnqueueFileForSend"}));
    EXPECT_EQ(FakeMain::Calls()[0].object, ann);
    QStringList sent = FakeMain::Calls()[0].texts;
    // The order in which a folder's files are listed is no part of the test, so the names are
    // sorted first.
    sent.sort();
    EXPECT_EQ(sent, QStringList({folder + "one.jpg", folder + "two.jpg"}));  // no link
}

TEST_F(UsersPage, NothingHandledIsRefusedAndLogged)
{
    // A row dragged below the contacts: no drop target.
    ShareLink* share = MakeShare("lost", 1, 10, kNowMs);
    ShareLinkManager::Container()->ShareLinks.append(share);
    std::unique_ptr<QMimeData> data = RowDragData("share", share->ShareUID);
    // The same kind of row is accepted on a contact; below the rows there is nobody to send it to.
    EXPECT_FALSE(Drop(data.get(), BelowRows()));
    EXPECT_TRUE(FakeMain::Calls().isEmpty());
    // Capture collected this message while the drop was handled.
    EXPECT_TRUE(LogLines().join("\n").contains("No compatible MimeData type found"));

    // Plain text is not even taken as a drag.
    QMimeData text;
    text.setText("hello");
    // Sent by hand instead of through Drop, because here the answer to the enter event itself is
    // what counts.
    QDragEnterEvent enter(On(ann), Qt::CopyAction, &text, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(page.get(), &enter);
    EXPECT_FALSE(enter.isAccepted());
}

TEST_F(UsersPage, WithoutMainWindowNothingIsQueued)
{
    // Deletes the window and sets the shared pointer to null, so the page built next finds no main
    // window.
    FakeMain::Uninstall();
    UsersForm early;
    EXPECT_FALSE(early.EnqueueFileForShare({"/x"}));
    EXPECT_FALSE(early.EnqueueLinkForReceive(QString("http://x")));
    // The fixture's pointer must be replaced, since the window it named was deleted above.
    m_Main = FakeMain::Install();
    EXPECT_TRUE(FakeMain::Calls().isEmpty());
    EXPECT_TRUE(LogLines().join("\n").contains("<NormalForm::ProcessSendFileAction>"));
}

TEST_F(UsersPage, ToolTipActivationAddAndDelete)
{
    CTreeWidget* tree = page->treeWidget;
    // The tip text is filled in when a tool tip is asked for, so the request has to come before
    // the item's data is read.
    ToolTipAt(tree, tree->visualItemRect(ann->TreeItem).center());
    EXPECT_EQ(ann->TreeItem->data(0, Qt::ToolTipRole).toString(), "ann@example.org");
    SettingsManager::PropBag()->DebugMode = true;
    ToolTipAt(tree, tree->visualItemRect(ann->TreeItem).center());
    // The PropBag is shared, so the mode goes back before the check; with it on, the tip had
    // gained a second line with the contact's UID.
    SettingsManager::PropBag()->DebugMode = false;
    EXPECT_EQ(ann->TreeItem->data(0, Qt::ToolTipRole).toString(), "ann@example.org\n" + ann->UID.toString());

    // Emits the tree's signal directly, which stands for activating Cid's row.
    emit tree->itemActivated(cid->TreeItem, 0);
    page->toolButtonShareContact->click();
    ASSERT_EQ(FakeMain::Names(), QStringList({"ProcessShareFilesAction", "ShareContact"}));
    EXPECT_EQ(FakeMain::Calls()[0].object, cid);

    HoverAt(tree, tree->visualItemRect(cid->TreeItem).center());
    // The remove button works on the contact under the mouse, so the test stops here if that is
    // not Cid.
    ASSERT_EQ(page->GetHoverItemUserContact(), cid);
    ModalAnswerer answerer;
    // Refusing keeps the three rows; the answer is again set before the click that opens the
    // question.
    answerer.Click("No");
    page->toolButtonRemove->click();
    EXPECT_EQ(Rows().size(), 3);
    answerer.Click("Yes");
    page->toolButtonRemove->click();
    EXPECT_TRUE(answerer.AllTexts().contains("Are you sure you want to delete this contact?"));
    // Cid is gone from the rows and the others keep their order; the pointer cid is not used after
    // this point.
    EXPECT_EQ(Rows(), QStringList({"Bob", "Ann"}));
    EXPECT_FALSE(page->widgetActions->isVisible());
}
