// The legacy contacts list: rows latest first, the status poll and answers,
// tool tips, sorting, and its drops (shares by id, files never sent).
#include <QApplication>
#include <QDateTime>
#include <QDropEvent>
#include <QMenu>
#include <QMimeData>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <gtest/gtest.h>

#include "cfake.h"
#include "contactsform.h"
#include "ctreewidget.h"
#include "debugcapture.h"
#include "fakemainwindow.h"
#include "guidetip.h"
#include "hostiletext.h"
#include "mainwindow.h"
#include "nativemethods.h"
#include "settingsmanager.h"
#include "sharelink.h"
#include "sharelinkmanager.h"
#include "usercontact.h"
#include "usercontactmanager.h"

namespace
{
// An id in the form in which the fake library records it in its call texts: 16 bytes as 32 hex
// digits.
std::string HexOf(const QUuid& uid)
{
    return cfake::Hex(NativeMethods::Bytes(uid));
}

// Gives each test the same three contacts in the shared address book and a fresh record of library
// calls. The address book, the settings and the fake library outlive a test, so SetUp and TearDown
// must put them back, or one test would see what another left.
class ContactsFormTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        cfake::Reset();
        SettingsManager::PropBag()->DebugMode = false;
        // Names and times in different orders, so the two sorts differ.
        ada = Add("{0aaaaaaa-0000-4000-8000-000000000001}", "ada", "ada@example.org", 3);
        zoe = Add("{0aaaaaaa-0000-4000-8000-000000000002}", "Zoe", "zoe@example.org", 1);
        max = Add("{0aaaaaaa-0000-4000-8000-000000000003}", "Max", "max@example.org", 2);
    }
    // The contacts are deleted first and the map cleared right after, so it keeps no dangling
    // pointers for the next test. Uninstall also runs for tests that never installed the fake
    // window.
    void TearDown() override
    {
        FakeMain::Uninstall();
        qDeleteAll(UserContactManager::Container()->Contacts);
        UserContactManager::Container()->Contacts.clear();
        SettingsManager::PropBag()->DebugMode = false;
    }

    // Puts a contact straight into the map, without telling the address book's listeners. The map
    // owns it and the returned pointer is only borrowed. The date and hour are fixed, so the
    // minute alone decides who is latest.
    UserContact* Add(const char* id, const char* name, const char* email, int minute)
    {
        auto* contact = new UserContact(QUuid(id), name, email, 2);
        contact->LastContactTime = QDateTime(QDate(2026, 12, 1), QTime(9, minute));
        UserContactManager::Container()->Contacts.insert(contact->UID, contact);
        return contact;
    }

    // The first column from top to bottom, used to compare the order of rows.
    static QStringList Names(const ContactsForm& form)
    {
        QStringList names;
        for (int row = 0; row < form.treeWidget->topLevelItemCount(); ++row)
            names << form.treeWidget->topLevelItem(row)->text(0);
        return names;
    }

    // The point of a row, or below the rows, in the form's coordinates.
    static QPoint On(ContactsForm& form, int row)
    {
        // visualItemRect() answers in the viewport's coordinates, but the events are sent to the
        // form, hence the mapping. The row must exist and the form must be laid out.
        const QRect rect = form.treeWidget->visualItemRect(form.treeWidget->topLevelItem(row));
        return form.treeWidget->viewport()->mapTo(&form, rect.center());
    }
    static QPoint BelowRows(ContactsForm& form)
    {
        const QWidget* viewport = form.treeWidget->viewport();
        // Five pixels above the lower edge. This is empty space only while the rows do not fill
        // the list.
        return viewport->mapTo(&form, QPoint(20, viewport->height() - 5));
    }

    // A drag entering the form, moving to `pos` and dropped there.
    static bool Drop(ContactsForm& form, QMimeData* data, const QPoint& pos)
    {
        // Sends the three events in the order a real drag would, since the form handles each stage
        // on its own. They go directly to the form and are handled before sendEvent() returns, so
        // the result can be read at once. The caller keeps the data.
        const Qt::DropActions actions = Qt::CopyAction | Qt::LinkAction;
        QDragEnterEvent enter(pos, actions, data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&form, &enter);
        QDragMoveEvent move(pos, actions, data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&form, &move);
        QDropEvent drop(pos, actions, data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&form, &drop);
        return drop.isAccepted();
    }

    // A shown form filled from the address book, its owner's window set.
    static void Prepare(ContactsForm& form)
    {
        // Read from the settings, so a test that expects calls on the window installs the fake one
        // before calling this.
        form.mainWindow = SettingsManager::PropBag()->MainWnd;
        form.InitContactList();
        form.show();
        // Drop positions are computed from the rows' rectangles, so the window has to be on screen
        // first.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    }

    // Borrowed from the address book and valid until TearDown.
    UserContact* ada = nullptr;
    UserContact* zoe = nullptr;
    UserContact* max = nullptr;
};
}  // namespace

TEST_F(ContactsFormTest, TheListStaysEmptyUntilFilledAndShowsTheLatestContactFirst)
{
    ContactsForm form;
    EXPECT_EQ(form.treeWidget->topLevelItemCount(), 0);
    EXPECT_EQ(form.toolButtonSort->defaultAction(), form.actionPopular_Contacts);
    EXPECT_EQ(form.toolButtonSort->text(), "Sort By:");
    ASSERT_NE(form.toolButtonSort->menu(), nullptr);
    EXPECT_EQ(form.toolButtonSort->menu()->actions(),
              (QList<QAction*>{form.actionPopular_Contacts, form.actionRecent_Contacts, form.actionABC_Contacts}));
    // The timer exists from the start but stays idle. Filling the list starts it, and it then
    // fires once a minute.
    auto* timer = form.findChild<QTimer*>();
    ASSERT_NE(timer, nullptr);
    EXPECT_EQ(timer->interval(), 60000);
    EXPECT_FALSE(timer->isActive());

    // Declared before the list is filled, so that it catches the lines logged meanwhile.
    DebugCapture log;
    form.InitContactList();
    // Contact times are 09:03 for ada, 09:02 for Max and 09:01 for Zoe, so the latest comes first.
    EXPECT_EQ(Names(form), (QStringList{"ada", "Max", "Zoe"}));
    EXPECT_TRUE(timer->isActive());
    // One status query per row, in row order.
    const std::vector<std::string> queries = cfake::CallsOf("SVSCheckUserStatus");
    ASSERT_EQ(queries.size(), 3u);
    // The queries carry ids, not names, so each is matched by the hex form of the id expected in
    // that row.
    EXPECT_NE(queries[0].find(HexOf(ada->UID)), std::string::npos);
    EXPECT_NE(queries[1].find(HexOf(max->UID)), std::string::npos);
    EXPECT_NE(queries[2].find(HexOf(zoe->UID)), std::string::npos);
    EXPECT_EQ(log.Lines(), (QStringList{
                               "-------------- Contacts Map ----------------- start",
                               "\"{0aaaaaaa-0000-4000-8000-000000000001}\" \"ada\" \"ada@example.org\"",
                               "\"{0aaaaaaa-0000-4000-8000-000000000003}\" \"Max\" \"max@example.org\"",
                               "\"{0aaaaaaa-0000-4000-8000-000000000002}\" \"Zoe\" \"zoe@example.org\"",
                               "-------------- Contacts Map ------------------- end",
                           }));

    QTreeWidgetItem* first = form.treeWidget->topLevelItem(0);
    EXPECT_EQ(form.GetItemUuidString(first), "{0aaaaaaa-0000-4000-8000-000000000001}");
    EXPECT_EQ(first->toolTip(0), "ada\nada@example.org");
    EXPECT_FALSE(first->icon(0).isNull());
    // The second column's icon marks a contact as online. It stays empty until a status answer
    // arrives.
    EXPECT_TRUE(first->icon(1).isNull());
    EXPECT_EQ(form.GetSelectedItemUuidString(), QString());

    // The address book's changes are not followed.
    Add("{0aaaaaaa-0000-4000-8000-000000000004}", "Neo", "neo@example.org", 9);
    // Sent by hand, because Add() only changes the map. The map is ordered by id, so last() is Neo
    // with the highest one. At 09:09 Neo would have become the top row if the form listened.
    emit UserContactManager::Container()->UserContactAdded(UserContactManager::Container()->Contacts.last());
    EXPECT_EQ(form.treeWidget->topLevelItemCount(), 3);
}

TEST_F(ContactsFormTest, SortActionsBecomeTheDefaultAndRefill)
{
    ContactsForm form;
    // The list was never filled before this, so the action itself has to fill it.
    form.actionABC_Contacts->trigger();
    EXPECT_EQ(form.toolButtonSort->defaultAction(), form.actionABC_Contacts);
    // Descending without regard to case: z, m, a. Comparing character codes would put the
    // lower-case "ada" first.
    EXPECT_EQ(Names(form), (QStringList{"Zoe", "Max", "ada"}));
    form.actionRecent_Contacts->trigger();
    EXPECT_EQ(form.toolButtonSort->defaultAction(), form.actionRecent_Contacts);
    EXPECT_EQ(Names(form), (QStringList{"ada", "Max", "Zoe"}));
    // Sorting by name first changes the order, so the next check can only pass if the popular sort
    // really rebuilds the rows.
    form.actionABC_Contacts->trigger();
    form.actionPopular_Contacts->trigger();
    EXPECT_EQ(Names(form), (QStringList{"ada", "Max", "Zoe"}));
}

TEST_F(ContactsFormTest, DebugModeToolTipsHoldTheUserId)
{
    // Set before the list is filled, since the tips are made together with the rows.
    SettingsManager::PropBag()->DebugMode = true;
    ContactsForm form;
    form.InvalidateContactList();
    // Row 2 is Zoe, the contact with the earliest time.
    EXPECT_EQ(form.treeWidget->topLevelItem(2)->toolTip(0),
              "Zoe\nzoe@example.org\n{0aaaaaaa-0000-4000-8000-000000000002}");
}

// A peer's name or address holding markup is shown in the row's tip as it
// is, in both forms of the tip.
TEST_F(ContactsFormTest, HostileNamesInTipsAreShownAsTheyAre)
{
    for (bool debug : {false, true}) {
        SettingsManager::PropBag()->DebugMode = debug;
        for (const QString& name : HostileNames()) {
            SCOPED_TRACE(name.toStdString() + (debug ? " (debug)" : ""));
            UserContact* byName = Add("{0aaaaaaa-0000-4000-8000-000000000011}", "", "bo@example.org", 40);
            // The hostile text goes directly into the field, once as a name and below once as an
            // address, so both parts of the tip are covered.
            byName->UserName = name;
            UserContact* byAddress = Add("{0aaaaaaa-0000-4000-8000-000000000012}", "Bo", "", 50);
            byAddress->UserEmail = name;
            ContactsForm form;
            form.InitContactList();
            // Three contacts from SetUp and the two added here. Minutes 50 and 40 are later than
            // all others, which puts byAddress in row 0 and byName in row 1.
            ASSERT_EQ(form.treeWidget->topLevelItemCount(), 5);
            // Only the start is compared, because in debug mode the tip goes on with the user id.
            EXPECT_TRUE(ShownText(form.treeWidget->topLevelItem(1)->toolTip(0)).startsWith(name + "\nbo@example.org"));
            EXPECT_TRUE(ShownText(form.treeWidget->topLevelItem(0)->toolTip(0)).startsWith("Bo\n" + name));
            // Both ids are used again in the next round, so the pair is removed to keep the count
            // at five.
            UserContactManager::Container()->DeleteContact(byName);
            UserContactManager::Container()->DeleteContact(byAddress);
        }
    }
}

TEST_F(ContactsFormTest, ThePollAsksOnlyWhileConnected)
{
    ContactsForm form;
    form.InitContactList();
    auto* timer = form.findChild<QTimer*>();
    ASSERT_NE(timer, nullptr);
    // The states below 3, the value for connected. None of them may lead to a query.
    for (int state : {0, 1, 2}) {
        // Drops the calls recorded so far, including those from filling the list. The connection
        // state is set afterwards so that the reset can't undo it.
        cfake::Reset();
        cfake::SetResult("SVSGetConnectionState", state);
        // Fires the timer's signal at once instead of waiting a minute.
        QMetaObject::invokeMethod(timer, "timeout");
        EXPECT_TRUE(cfake::CallsOf("SVSCheckUserStatus").empty()) << state;
    }
    cfake::Reset();
    cfake::SetResult("SVSGetConnectionState", 3);
    QMetaObject::invokeMethod(timer, "timeout");
    std::vector<std::string> asked;
    for (const std::string& call : cfake::CallsOf("SVSCheckUserStatus"))
        asked.push_back(call.substr(call.find('(') + 1, 32));
    // Both lists are sorted, so each contact must be asked exactly once, but in no particular
    // order.
    std::sort(asked.begin(), asked.end());
    std::vector<std::string> expected{HexOf(ada->UID), HexOf(max->UID), HexOf(zoe->UID)};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(asked, expected);
}

TEST_F(ContactsFormTest, StatusAnswersMarkOnlyTheirRow)
{
    ContactsForm form;
    form.InitContactList();
    // Both helpers look the row up anew on every call and so show its present state.
    auto bold = [&](int row) { return form.treeWidget->topLevelItem(row)->font(0).bold(); };
    auto online = [&](int row) { return !form.treeWidget->topLevelItem(row)->icon(1).isNull(); };

    // An answer for an id that is not in the list must leave every row as it was.
    form.on_UserStatusRecieved(QUuid("{0aaaaaaa-0000-4000-8000-0000000000ff}"), true);
    for (int row = 0; row < 3; ++row) {
        EXPECT_FALSE(bold(row));
        EXPECT_FALSE(online(row));
    }
    // Max is in row 1. Being online shows in two places, the bold name and the second column's
    // icon, and going offline must take back both.
    form.on_UserStatusRecieved(max->UID, true);
    EXPECT_TRUE(bold(1));
    EXPECT_TRUE(online(1));
    EXPECT_EQ(form.treeWidget->topLevelItem(1)->font(0).weight(), QFont::Bold);
    EXPECT_FALSE(bold(0) || online(0) || bold(2) || online(2));
    form.on_UserStatusRecieved(max->UID, false);
    EXPECT_FALSE(bold(1));
    EXPECT_FALSE(online(1));
}

TEST_F(ContactsFormTest, AShareDroppedOnAContactIsSentToIt)
{
    FakeMain::Install();
    auto* share = new ShareLink;
    share->ShareUID = QUuid::createUuid();
    // The dragged row carries only the share's id. The form can find the share itself only if it
    // is in this list.
    ShareLinkManager::Container()->ShareLinks << share;
    CTreeWidget source;
    auto* row = new QTreeWidgetItem(&source);
    row->setData(0, CTreeWidget::DragKindRole, "share");
    row->setData(0, CTreeWidget::DragIdRole, share->ShareUID);

    ContactsForm form;
    Prepare(form);
    // The drag data is built by a real source list, so it has the format the form meets in use.
    // mimeData() hands ownership to the caller, and the same object serves both drops.
    std::unique_ptr<QMimeData> data(source.model()->mimeData({source.model()->index(0, 0)}));
    // Below the rows there is no contact to send to: nothing happens.
    EXPECT_FALSE(Drop(form, data.get(), BelowRows(form)));
    EXPECT_TRUE(FakeMain::Calls().isEmpty());
    EXPECT_TRUE(Drop(form, data.get(), On(form, 1)));

    ASSERT_EQ(FakeMain::Calls().size(), 1);
    EXPECT_EQ(FakeMain::Calls()[0].name, "SendToContact");
    // The same object, not just an equal one, so the id was resolved through the share list.
    EXPECT_EQ(FakeMain::Calls()[0].object, share);
    // The first text is the receiver's id: row 1 is Max.
    EXPECT_EQ(FakeMain::Calls()[0].texts, (QStringList{max->UID.toString(), QString()}));
    // After a drop the list must be back to having no selection, or the target row would stay
    // highlighted.
    EXPECT_EQ(form.treeWidget->selectionMode(), QAbstractItemView::NoSelection);
    EXPECT_TRUE(form.treeWidget->selectedItems().isEmpty());

    // Taken out of the shared list before it is deleted, so the list never holds a dangling
    // pointer. TearDown does not clean up shares.
    ShareLinkManager::Container()->ShareLinks.removeAll(share);
    delete share;
}

TEST_F(ContactsFormTest, FilesDroppedOnAContactAreNotSentAndBelowTheRowsAreShared)
{
    FakeMain::Install();
    ContactsForm form;
    Prepare(form);

    QMimeData data;
    data.setUrls({QUrl::fromLocalFile("/tmp/a.txt")});
    {
        // The capture lives only in this block and shows which way the drop went. The data is
        // recognised and reaches the send step, and the drop counts as accepted, although no call
        // to the window follows.
        DebugCapture log;
        EXPECT_TRUE(Drop(form, &data, On(form, 0)));
        EXPECT_TRUE(log.Lines().contains("ContactsForm::dropEvent"));
        EXPECT_TRUE(log.Lines().contains("<NormalForm::ProcessSendFileAction>"));
        EXPECT_FALSE(log.Lines().contains("No compatible MimeData type found"));
    }
    // Nothing sent, so no "Got it" tip.
    EXPECT_TRUE(FakeMain::Calls().isEmpty());
    auto* tip = SettingsManager::PropBag()->MainWnd->findChild<GuideTip*>();
    // Either no tip was ever made or it is hidden; both mean that none was shown.
    EXPECT_TRUE(tip == nullptr || !tip->isVisible());
    // Asked directly, the send step reports false, meaning nothing was queued.
    EXPECT_FALSE(form.EnqueueFileForSend({"/tmp/a.txt"}, max->UID.toString()));

    // The same data on the empty area takes another path: the files are offered for sharing, with
    // the URL turned into a plain local path. It is the first call on record, as the drop on the
    // contact left none.
    EXPECT_TRUE(Drop(form, &data, BelowRows(form)));
    ASSERT_EQ(FakeMain::Calls().size(), 1);
    EXPECT_EQ(FakeMain::Calls()[0].name, "EnqueueFilesForShare");
    EXPECT_EQ(FakeMain::Calls()[0].texts, QStringList{"/tmp/a.txt"});
}

TEST_F(ContactsFormTest, DragEventsAreLogged)
{
    ContactsForm form;
    // The form is never shown in this test, so a fixed size gives the list a geometry whose centre
    // can serve as the drag position.
    form.resize(235, 502);
    form.InitContactList();
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile("/tmp/a.txt")});
    DebugCapture log;
    const QPoint inside = form.treeWidget->geometry().center();
    QDragEnterEvent enter(inside, Qt::CopyAction | Qt::LinkAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&form, &enter);
    EXPECT_TRUE(enter.isAccepted());
    QDragMoveEvent move(inside, Qt::CopyAction | Qt::LinkAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&form, &move);
    QDragLeaveEvent leave;
    // Ends the drag without a drop. The list must return to no selection this way too, just as
    // after a drop.
    QApplication::sendEvent(&form, &leave);
    // Filtered by prefix, so other lines logged meanwhile don't matter. One line per event is
    // expected, in the order sent.
    EXPECT_EQ(log.LinesStartingWith("ContactsForm::"),
              (QStringList{"ContactsForm::dragEnterEvent", "ContactsForm::dragMoveEvent",
                           "ContactsForm::dragLeaveEvent"}));
    EXPECT_EQ(form.treeWidget->selectionMode(), QAbstractItemView::NoSelection);
}
