// The contacts page of the preferences and the send-to-contact dialog: both
// list the address book with ticks.
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

#include "cfake.h"
#include "contactseditorform.h"
#include "dialogkit.h"
#include "modalanswerer.h"
#include "settingsmanager.h"
#include "sendtocontactdialog.h"
#include "sharelink.h"
#include "sv.h"
#include "usercontact.h"
#include "usercontactmanager.h"

namespace
{
// Column 0 of the direct children in display order. Hidden rows are included, since childCount
// does not leave them out.
QStringList Texts(QTreeWidgetItem* parent)
{
    QStringList texts;
    for (int i = 0; i < parent->childCount(); ++i)
        texts << parent->child(i)->text(0);
    return texts;
}

void Click(QTreeWidget* tree, QTreeWidgetItem* item)
{
    // Emitting the signal reaches the form's handler without a real mouse event, so the form need
    // not be shown or laid out. Ticks change only through that handler.
    emit tree->itemClicked(item, 0);
}

// Each case lists the contacts it adds, whatever earlier ones added.
class ContactsEditorTest : public ::testing::Test
{
protected:
    // Settings and address book belong to the process, so both are reset before each case, ahead
    // of any form that reads them.
    void SetUp() override
    {
        DialogKit::FreshSettings();
        DialogKit::EmptyAddressBook();
    }
};

// Adds nothing to the base but a suite name of its own, so the dialog's cases are reported apart
// from the page's.
class SendToContactTest : public ContactsEditorTest
{
};
}  // namespace

TEST_F(ContactsEditorTest, GroupsByCapitalLetterInNameOrder)
{
    SettingsManager::PropBag()->Loaded = false;
    DialogKit::AddContact("anna", "anna@example.org", 1);
    DialogKit::AddContact("Bob", "bob@example.org", 2);
    DialogKit::AddContact("alice", "alice@example.org", 3);
    // A contact without a name gets a group headed by a single space, which sorts before the
    // letters. Its row keeps the space between the empty name and the bracket.
    DialogKit::AddContact("", "nobody@example.org", 4);
    ContactsEditorForm form;
    QTreeWidget* tree = form.treeWidget;
    ASSERT_EQ(tree->topLevelItemCount(), 3);
    EXPECT_EQ(tree->topLevelItem(0)->text(0), " ");
    EXPECT_EQ(Texts(tree->topLevelItem(0)), QStringList{" (nobody@example.org)"});
    EXPECT_EQ(tree->topLevelItem(1)->text(0), "A");
    // Alice was added last and has a later contact time than anna, so only the name decides the
    // order. Lower-case names fall under the capital letter.
    EXPECT_EQ(Texts(tree->topLevelItem(1)), (QStringList{"alice (alice@example.org)", "anna (anna@example.org)"}));
    EXPECT_EQ(tree->topLevelItem(2)->text(0), "B");
    EXPECT_EQ(Texts(tree->topLevelItem(2)), QStringList{"Bob (bob@example.org)"});
    QTreeWidgetItem* row = tree->topLevelItem(1)->child(0);
    // Compared exactly: rows are neither selectable nor checkable by Qt itself, so the tick is the
    // form's own work.
    EXPECT_EQ(row->flags(), Qt::ItemIsEnabled);
    EXPECT_EQ(tree->topLevelItem(1)->flags(), Qt::ItemIsEnabled);
    EXPECT_TRUE(row->toolTip(0).isEmpty());
    EXPECT_EQ(form.pushButtonRemove->text(), "Delete 0 Contacts");
    EXPECT_FALSE(form.pushButtonRemove->isEnabled());
}

TEST_F(ContactsEditorTest, TicksCountAndNoKeepsEverything)
{
    SettingsManager::PropBag()->Loaded = false;
    DialogKit::AddContact("anna", "anna@example.org", 1);
    DialogKit::AddContact("alice", "alice@example.org", 3);
    ContactsEditorForm form;
    QTreeWidgetItem* group = form.treeWidget->topLevelItem(0);
    // A click on the letter row must tick nothing, neither itself nor the contacts below it.
    Click(form.treeWidget, group);
    EXPECT_EQ(form.CheckedItems().size(), 0);
    // Ticks alice, ticks anna and unticks alice, which leaves one. The button's text keeps its
    // plural even then.
    Click(form.treeWidget, group->child(0));
    Click(form.treeWidget, group->child(1));
    Click(form.treeWidget, group->child(0));
    EXPECT_EQ(form.pushButtonRemove->text(), "Delete 1 Contacts");
    EXPECT_TRUE(form.pushButtonRemove->isEnabled());

    ModalAnswerer answerer;
    answerer.Click("No");
    QTest::mouseClick(form.pushButtonRemove, Qt::LeftButton);
    ASSERT_EQ(answerer.Boxes().size(), 1);
    // Unlike the button, the question has a singular form for one contact. The next case checks
    // the plural one.
    EXPECT_TRUE(answerer.Boxes()[0].texts.contains("Are you sure you want to delete this contact?"));
    // After No both the tick and the contacts are still there, so the user can press the button
    // again.
    EXPECT_EQ(form.CheckedItems().size(), 1);
    EXPECT_EQ(UserContactManager::Container()->Contacts.size(), 2);
}

TEST_F(ContactsEditorTest, YesRemovesAtOnceAndHidesAnEmptiedLetter)
{
    SettingsManager::PropBag()->Loaded = false;
    UserContact* anna = DialogKit::AddContact("anna", "anna@example.org", 1);
    UserContact* bob = DialogKit::AddContact("Bob", "bob@example.org", 2);
    ContactsEditorForm form;
    // Must exist before the button is pressed, since a spy records only what is emitted after it
    // was made.
    QSignalSpy removed(UserContactManager::Container(), &UserContactManager::UserContactRemoved);
    // Row 1 is the letter B and row 0 the letter A, so Bob is ticked before anna, against the
    // order of the list.
    Click(form.treeWidget, form.treeWidget->topLevelItem(1)->child(0));
    Click(form.treeWidget, form.treeWidget->topLevelItem(0)->child(0));
    ModalAnswerer answerer;
    answerer.Click("Yes");
    QTest::mouseClick(form.pushButtonRemove, Qt::LeftButton);
    ASSERT_EQ(answerer.Boxes().size(), 1);
    EXPECT_TRUE(answerer.Boxes()[0].texts.contains("Are you sure you want to delete these contacts?"));
    ASSERT_EQ(removed.count(), 2);
    // In the order of ticking: Bob first.
    EXPECT_EQ(removed[0][0].value<UserContact*>(), bob);
    // The signal's pointers are compared by address only, never followed, so this holds whether or
    // not the contacts still exist.
    EXPECT_EQ(removed[1][0].value<UserContact*>(), anna);
    EXPECT_TRUE(UserContactManager::Container()->Contacts.isEmpty());
    // Emptied letters are hidden, not taken out of the tree, which is why the indexes 0 and 1
    // still work here.
    EXPECT_TRUE(form.treeWidget->topLevelItem(0)->isHidden());
    EXPECT_TRUE(form.treeWidget->topLevelItem(1)->isHidden());
    EXPECT_EQ(form.pushButtonRemove->text(), "Delete 0 Contacts");
    EXPECT_FALSE(form.pushButtonRemove->isEnabled());
}

TEST_F(ContactsEditorTest, DebugModeShowsIdsAndTempContactsRunTheAlphabet)
{
    SettingsManager::PropBag()->Loaded = false;
    SettingsManager::PropBag()->DebugMode = true;
    UserContact* anna = DialogKit::AddContact("anna", "anna@example.org", 1);
    ContactsEditorForm form;
    QTreeWidgetItem* row = form.treeWidget->topLevelItem(0)->child(0);
    EXPECT_EQ(row->toolTip(0), "GUID: " + anna->UID.toString());
    EXPECT_EQ(form.GetTreeItemUuidString(row), anna->UID.toString());
    QList<UserContact*> made;
    ContactsEditorForm::GenerateTempContacts(&made);
    ASSERT_EQ(made.size(), 255);
    EXPECT_EQ(made[0]->UserName, "A0DummyUser");
    // The letter is the index modulo 26 and the number the index itself: 25 gives Z, and 26 starts
    // again at A.
    EXPECT_EQ(made[25]->UserName, "Z25DummyUser");
    EXPECT_EQ(made[26]->UserName, "A26DummyUser");
    EXPECT_EQ(made[0]->DeviceType, 0);
    // The list made above is the caller's to free.
    qDeleteAll(made);
}

TEST_F(SendToContactTest, LatestFirstCheckOrderAndSendState)
{
    SettingsManager::PropBag()->Loaded = false;
    // Before the dialog is built, so that the queries counted below are those of its constructor
    // alone.
    cfake::ClearCalls();
    UserContact* a = DialogKit::AddContact("Anna", "anna@example.org", 30);
    UserContact* b = DialogKit::AddContact("Bob", "bob@example.org", 10);
    UserContact* c = DialogKit::AddContact("Carl", "carl@example.org", 20);
    SendToContactDialog dialog;
    QTreeWidget* tree = dialog.treeWidgetContacts;
    ASSERT_EQ(tree->topLevelItemCount(), 3);
    // The last contact times are 30, 10 and 20 seconds, so the latest first order is Anna, Carl,
    // Bob, which is neither the order of adding nor of the names.
    EXPECT_EQ(tree->topLevelItem(0)->text(0), "Anna");
    EXPECT_EQ(tree->topLevelItem(1)->text(0), "Carl");
    EXPECT_EQ(tree->topLevelItem(2)->text(0), "Bob");
    EXPECT_EQ(tree->topLevelItem(0)->flags(), Qt::ItemIsEnabled);
    EXPECT_EQ(tree->topLevelItem(0)->toolTip(0), "Anna\nanna@example.org");
    EXPECT_FALSE(dialog.pushButtonRecentsSend->isEnabled());
    // isVisibleTo tells whether the field would show if the dialog did. The dialog is never shown
    // here, so isVisible would be false for every widget.
    EXPECT_FALSE(dialog.plainTextEditMessage->isVisibleTo(&dialog));

    // One status query per contact at construction, ids in memory order.
    const std::vector<std::string> queries = cfake::CallsOf("SVSCheckUserStatus");
    ASSERT_EQ(queries.size(), 3u);
    // The queries follow the rows, so Carl's comes before Bob's.
    EXPECT_NE(queries[0].find(DialogKit::MemoryHex(a->UID)), std::string::npos);
    EXPECT_NE(queries[1].find(DialogKit::MemoryHex(c->UID)), std::string::npos);
    EXPECT_NE(queries[2].find(DialogKit::MemoryHex(b->UID)), std::string::npos);

    auto click = [&](int row) { emit tree->itemClicked(tree->topLevelItem(row), 0); };
    click(0);  // Anna
    EXPECT_TRUE(dialog.pushButtonRecentsSend->isEnabled());
    EXPECT_TRUE(dialog.pushButtonRecentsSend->isDefault());
    click(1);  // Carl
    click(2);  // Bob
    EXPECT_EQ(dialog.GetCheckedContactUuids(),
              (QStringList{a->UID.toString(), c->UID.toString(), b->UID.toString()}));
    // Unticking and ticking Anna again moves her from the first place to the last: the list
    // follows the order of ticking, not the rows.
    click(0);
    click(0);
    EXPECT_EQ(dialog.GetCheckedContactUuids(),
              (QStringList{c->UID.toString(), b->UID.toString(), a->UID.toString()}));
    // Unticks all three, and the send button must go back to disabled with the last of them.
    click(0);
    click(1);
    click(2);
    EXPECT_TRUE(dialog.GetCheckedContactUuids().isEmpty());
    EXPECT_FALSE(dialog.pushButtonRecentsSend->isEnabled());
}

TEST_F(SendToContactTest, StatusQueriesEveryMinuteAndOnlineMarks)
{
    SettingsManager::PropBag()->Loaded = false;
    UserContact* a = DialogKit::AddContact("Anna", "anna@example.org", 30);
    DialogKit::AddContact("Bob", "bob@example.org", 10);
    SendToContactDialog dialog;
    EXPECT_EQ(dialog.UserStatusTimer->interval(), 60000);
    EXPECT_TRUE(dialog.UserStatusTimer->isActive());
    // Drops the queries of the constructor, so that only those of the timer are counted.
    cfake::ClearCalls();
    // Shortens the minute to 5 ms, which restarts the running timer, so several rounds fit into
    // the 40 ms below.
    dialog.UserStatusTimer->setInterval(5);
    DialogKit::Settle(40);
    EXPECT_GE(cfake::CallsOf("SVSCheckUserStatus").size(), 2u);
    // Each round asks for both contacts, so an odd number would mean one was left out.
    EXPECT_EQ(cfake::CallsOf("SVSCheckUserStatus").size() % 2, 0u);

    // Called by name, so the spelling must match the slot's exactly. The call is direct within one
    // thread, and the row can be checked right after it.
    ASSERT_TRUE(QMetaObject::invokeMethod(&dialog, "on_UserStatusRecieved", Q_ARG(QUuid, a->UID), Q_ARG(bool, true)));
    QTreeWidgetItem* row = dialog.treeWidgetContacts->topLevelItem(0);
    EXPECT_EQ(row->font(0).weight(), QFont::Bold);
    EXPECT_FALSE(row->icon(1).isNull());
    ASSERT_TRUE(QMetaObject::invokeMethod(&dialog, "on_UserStatusRecieved", Q_ARG(QUuid, a->UID), Q_ARG(bool, false)));
    EXPECT_EQ(row->font(0).weight(), QFont::Normal);
    EXPECT_TRUE(row->icon(1).isNull());
}

TEST_F(SendToContactTest, PackageAreaByFileCount)
{
    SettingsManager::PropBag()->Loaded = false;
    struct Case {
        int files;
        QString badge;
        bool packageShown;
    };
    // No file and one file show the single-file picture, several files the package with their
    // number, and a number too long for the badge, such as 150, becomes 99+.
    const Case cases[] = {{0, "", false}, {1, "", false}, {5, "5", true}, {150, "99+", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.files);
        ShareLink share;
        share.BaseFolder = "/tmp/share/";
        for (int i = 0; i < c.files; ++i)
            share.Files.append(new ShareLinkFile(QString("file%1.txt").arg(i), 2048, QByteArray(), QString()));
        SendToContactDialog dialog;
        dialog.SetShareLink(&share);
        EXPECT_EQ(dialog.labelPackagePixmap->isVisibleTo(&dialog), c.packageShown);
        EXPECT_EQ(dialog.labelPackagePixmap->text(), c.badge);
        EXPECT_EQ(dialog.labelFilePixmap->isVisibleTo(&dialog), !c.packageShown);
        if (c.files == 0) {
            EXPECT_TRUE(dialog.labelFiles->text().isEmpty());
            EXPECT_TRUE(dialog.labelFilesInfo->text().isEmpty());
        } else {
            EXPECT_TRUE(dialog.labelFiles->text().startsWith("file0.txt"));
            // Every file has 2048 bytes, so five files give 10240. The expected text comes from
            // the application's own formatter, so only the sum is tested here, not the format.
            EXPECT_EQ(dialog.labelFilesInfo->text(), SV::GetFileSizeFormated(2048ULL * c.files));
        }
        // Takes the local share back from the dialog before either of them is destroyed.
        dialog.SetShareLink(nullptr);
    }
}

TEST_F(SendToContactTest, MessageFieldOpensAndDebugToolTipHasTheId)
{
    SettingsManager::PropBag()->Loaded = false;
    SettingsManager::PropBag()->DebugMode = true;
    UserContact* a = DialogKit::AddContact("Anna", "anna@example.org", 30);
    SendToContactDialog dialog;
    EXPECT_EQ(dialog.treeWidgetContacts->topLevelItem(0)->toolTip(0),
              "Anna\nanna@example.org\n" + a->UID.toString());
    // A press without a release is enough to open the field, and the button then gives way to it.
    QTest::mousePress(dialog.pushButtonShowShowMessage, Qt::LeftButton);
    EXPECT_FALSE(dialog.pushButtonShowShowMessage->isVisibleTo(&dialog));
    EXPECT_TRUE(dialog.plainTextEditMessage->isVisibleTo(&dialog));
    EXPECT_TRUE(dialog.plainTextEditMessage->toPlainText().isEmpty());
}
