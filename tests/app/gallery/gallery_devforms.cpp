// Gallery of the forms the application keeps unwired: the sync page, the
// developer test dialog with a hovered and a selected row, and the legacy
// contacts list with one contact online.
#include <QApplication>
#include <QDateTime>
#include <QTest>
#include <QTreeWidget>
#include <gtest/gtest.h>

#include "contactsform.h"
#include "gallery.h"
#include "syncform.h"
#include "testdialog.h"
#include "usercontact.h"
#include "usercontactmanager.h"

TEST(Gallery, SyncPage)
{
    SyncForm page;
    page.move(200, 150);
    EXPECT_EQ(Gallery::Shot(&page, "sync-page", {"Sync Form", "Show Notification", "Show Message Box"}),
              QStringList());
}

TEST(Gallery, DeveloperTestDialog)
{
    TestDialog dialog;
    dialog.move(150, 100);
    dialog.treeWidget->topLevelItem(2)->setSelected(true);
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    QTest::mouseMove(dialog.treeWidget->viewport(),
                     dialog.treeWidget->visualItemRect(dialog.treeWidget->topLevelItem(4)).center());
    EXPECT_EQ(Gallery::Shot(&dialog, "developer-test-dialog",
                            {"Dialog", "Load Shares", "Create Share", "Save Shares", "Show Shares", "PushButton"}),
              QStringList());
}

TEST(Gallery, LegacyContactsList)
{
    UserContactManager* book = UserContactManager::Container();
    const char* people[][2] = {{"Ingrid Holm", "ingrid@example.org"},
                               {"Pavel Novak", "pavel@example.org"},
                               {"Lea Fischer", "lea@example.org"}};
    QList<UserContact*> added;
    int minute = 0;
    for (auto& p : people) {
        auto* contact = new UserContact(QUuid::createUuid(), p[0], p[1], 2);
        contact->LastContactTime = QDateTime(QDate(2026, 12, 2), QTime(10, ++minute));
        book->Contacts.insert(contact->UID, contact);
        added << contact;
    }
    ContactsForm form;
    form.InitContactList();
    form.on_UserStatusRecieved(added[1]->UID, true);
    form.move(600, 120);
    EXPECT_EQ(Gallery::Shot(&form, "legacy-contacts",
                            {"Sort By:", "You can drag & drop a link \nor a file directly on a contact"}),
              QStringList());
    for (UserContact* contact : added) {
        book->Contacts.remove(contact->UID);
        delete contact;
    }
}
