// Gallery of the forms the application keeps unwired: the sync page, the
// developer test dialog with a hovered and a selected row, and the legacy
// contacts list with one contact online.
#include <QApplication>
#include <QDateTime>
#include <QLabel>
#include <QPushButton>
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
    // Shot() returns the missing texts. Comparing with an empty list makes a failure print them,
    // which a plain check for emptiness would not.
    EXPECT_EQ(Gallery::Shot(&page, "sync-page", {"Sync Form", "Show Notification", "Show Message Box"}),
              QStringList());
}

TEST(Gallery, DeveloperTestDialog)
{
    TestDialog dialog;
    dialog.move(150, 100);
    // Rows 2 and 4 are used, so the dialog has to fill its tree with at least five top-level rows
    // when it is built.
    dialog.treeWidget->topLevelItem(2)->setSelected(true);
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    // The pointer moves only after the window is exposed, since the row's place is not settled
    // before. Shot() waits a moment before it takes the picture, which gives the hover time to be
    // painted.
    QTest::mouseMove(dialog.treeWidget->viewport(),
                     dialog.treeWidget->visualItemRect(dialog.treeWidget->topLevelItem(4)).center());
    EXPECT_EQ(Gallery::Shot(&dialog, "developer-test-dialog",
                            {"Dialog", "Load Shares", "Create Share", "Save Shares", "Show Shares", "PushButton"}),
              QStringList());
}

TEST(Gallery, LegacyContactsList)
{
    UserContactManager* book = UserContactManager::Container();
    // Each row is a name and an e-mail address.
    const char* people[][2] = {{"Ingrid Holm", "ingrid@example.org"},
                               {"Pavel Novak", "pavel@example.org"},
                               {"Lea Fischer", "lea@example.org"}};
    QList<UserContact*> added;
    int minute = 0;
    for (auto& p : people) {
        auto* contact = new UserContact(QUuid::createUuid(), p[0], p[1], 2);
        // The minute is raised first, so the contacts get 10:01, 10:02 and 10:03. Different times
        // keep an order by last contact definite.
        contact->LastContactTime = QDateTime(QDate(2026, 12, 2), QTime(10, ++minute));
        book->Contacts.insert(contact->UID, contact);
        added << contact;
    }
    ContactsForm form;
    // The contacts must be in the manager before this call, and the rows must exist before one of
    // them is given a status below.
    form.InitContactList();
    form.on_UserStatusRecieved(added[1]->UID, true);
    form.move(600, 120);
    EXPECT_EQ(Gallery::Shot(&form, "legacy-contacts",
                            {"Sort By:", "You can drag & drop a link \nor a file directly on a contact"}),
              QStringList());
    // Takes out exactly the contacts this case added, so that later cases in the same process do
    // not find them in the manager.
    for (UserContact* contact : added) {
        book->Contacts.remove(contact->UID);
        delete contact;
    }
}

// Every text of the developer test dialog fits its widget: no clipped
// button text or label.
TEST(Gallery, DeveloperTestDialogTextsFit)
{
    TestDialog dialog;
    dialog.move(150, 100);
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    int checked = 0;
    for (QWidget* widget : dialog.findChildren<QWidget*>()) {
        // Only push buttons and labels are measured; the other widgets have no fixed text to clip.
        const bool text = qobject_cast<QPushButton*>(widget) || qobject_cast<QLabel*>(widget);
        if (!text || !widget->isVisible())
            continue;
        // A button or label narrower than its size hint cuts its text. For the height one line of
        // the widget's font is enough.
        EXPECT_GE(widget->width(), widget->sizeHint().width()) << widget->objectName().toStdString();
        EXPECT_GE(widget->height(), widget->fontMetrics().height()) << widget->objectName().toStdString();
        ++checked;
    }
    // Keeps the case from passing when the loop found next to nothing to measure.
    EXPECT_GE(checked, 7);
}

// The legacy list's rows are high enough for their pictures and the items'
// borders: no picture is cut at the row's bottom.
TEST(Gallery, LegacyContactsRowsHoldTheirPictures)
{
    UserContactManager* book = UserContactManager::Container();
    // One contact is enough, as only the first row is measured.
    auto* contact = new UserContact(QUuid::createUuid(), "Ingrid Holm", "ingrid@example.org", 2);
    book->Contacts.insert(contact->UID, contact);
    ContactsForm form;
    form.InitContactList();
    form.move(600, 120);
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    // topLevelItem(0) would be null in an empty tree, so the case stops here instead.
    ASSERT_GE(form.treeWidget->topLevelItemCount(), 1);
    const QRect row = form.treeWidget->visualItemRect(form.treeWidget->topLevelItem(0));
    // The 4 pixels over the icon's height are the room for the item's borders: an icon 32 high
    // would need a row of at least 36.
    EXPECT_GE(row.height(), form.treeWidget->iconSize().height() + 4);
    book->Contacts.remove(contact->UID);
    delete contact;
}
