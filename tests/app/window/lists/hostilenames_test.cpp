// Names from peers and files on the list pages: every tool tip and every
// message box that shows one shows it as it is, whatever markup it holds.
#include <functional>

#include <QTreeWidgetItem>
#include <QUuid>
#include <gtest/gtest.h>

#include "ctreewidget.h"
#include "historyentry.h"
#include "historyentrymanager.h"
#include "historyform.h"
#include "hostiletext.h"
#include "inboxentry.h"
#include "inboxentrymanager.h"
#include "inboxform.h"
#include "listkit.h"
#include "modalanswerer.h"
#include "sharelink.h"
#include "sharelinkmanager.h"
#include "sharesform.h"
#include "transfersform.h"
#include "transferslot.h"
#include "transferslotmanager.h"
#include "usercontact.h"
#include "usercontactmanager.h"
#include "usersform.h"

namespace
{
// Screen geometry for the four pages with an open-folder button; the contacts page takes a
// narrower one of its own.
const QRect kPlace(200, 100, 700, 400);

// The texts the user is shown of the tool tip of the page's first row and
// of the box its open-folder button raises.
QStringList TipAndBox(CTreeWidget* tree, QTreeWidgetItem* item, QAbstractButton* openFolder)
{
    QStringList shown;
    // The tip event goes out before the role is read, so a tip that a page sets only in answer to
    // the event is already in the item.
    ToolTipAt(tree, tree->visualItemRect(item).center());
    shown << ShownText(item->data(0, Qt::ToolTipRole).toString());
    if (openFolder != nullptr)
        HoverItem(tree, item);
    // A button the page leaves disabled or hidden over the row (a package
    // still being received) raises no box: none is waited for.
    if (openFolder != nullptr && openFolder->isEnabled() && openFolder->isVisible()) {
        // The answerer must be in place before the click: click() runs the page's handler at once,
        // and a modal box opened there holds it until something answers.
        ModalAnswerer answerer;
        answerer.Click("OK");
        openFolder->click();
        EXPECT_TRUE(answerer.WaitAnswered(1));
        for (const QString& text : answerer.Boxes().first().texts)
                shown << ShownText(text);
    }
    // Holds at least the tip's entry, so the callers below return an empty list only when their
    // page was not exposed.
    return shown;
}

// Adds nothing to the base fixture but a suite name. The base empties the model lists once per
// test, not per name, so the functions in the table have to clean up after themselves.
class HostileNamesOnPages : public ListsTest
{
};
}  // namespace

// Runs each page's function with each hostile name. A function puts one model object carrying the
// name into the process-wide manager, shows the page, gathers the texts and takes the object out
// again.
TEST_F(HostileNamesOnPages, ShownAsTheyAre)
{
    struct Place {
        const char* name;
        // The texts shown that must hold the name whole.
        std::function<QStringList(const QString&)> shown;
    } places[] = {
        {"transfers page, file list and folder",
         [](const QString& name) {
             TransferSlotManager* manager = TransferSlotManager::DownloadsContainer();
             TransferSlot* slot = MakeSlot(SV::Download, name, SV::RECEIVING, 20);
             // Both file names begin with the whole name, so a file list in the tip has to hold it
             // uncut.
             slot->Files = {new TransferSlotFile(QUuid::createUuid().toString(), name + "1.txt", 1),
                            new TransferSlotFile(QUuid::createUuid().toString(), name + "2.txt", 1)};
             // The name is a path component too, so that a box naming the folder has to show it.
             slot->Folder = "/gone/" + name + "/";
             slot->Update(true);
             manager->TransferSlots = {slot};
             QStringList shown;
             {
                 // The inner scope ends the page, and with it the tree that shows the slot, before
                 // the slot is deleted below.
                 TransfersForm page;
                 if (ShowAt(&page, kPlace)) {
                     page.Init(SV::Download);
                     shown = TipAndBox(page.ui.treeWidget, slot->TreeItem, page.ui.toolButtonOpenFolder);
                 }
             }
             // Cleared before the delete, so that the shared list is not left with a pointer to a
             // dead slot.
             manager->TransferSlots.clear();
             delete slot;
             return shown;
         }},
        {"inbox page, file list and folder",
         [](const QString& name) {
             // MakeInbox derives the two file names from the name: name-0.txt and name-1.txt.
             InboxEntry* entry = MakeInbox(name, 2, kNowMs, false);
             entry->EntryFolder = "/gone/" + name + "/";
             InboxEntryManager::Container()->InboxEntries = {entry};
             QStringList shown;
             {
                 InboxForm page;
                 if (ShowAt(&page, kPlace)) {
                     page.Init();
                     shown = TipAndBox(page.ui.treeWidget, entry->ListItem, page.ui.toolButtonOpenFolder);
                 }
             }
             InboxEntryManager::Container()->InboxEntries.clear();
             delete entry;
             return shown;
         }},
        {"shares page, file list, link and folder",
         [](const QString& name) {
             // Three files of 100 bytes each (300 / 3), and an online link that ends in the name.
             ShareLink* share = MakeShare(name, 3, 300, kNowMs);
             share->BaseFolder = "/gone/" + name + "/";
             ShareLinkManager::Container()->ShareLinks = {share};
             QStringList shown;
             {
                 SharesForm page;
                 if (ShowAt(&page, kPlace)) {
                     page.Init();
                     shown = TipAndBox(page.ui.treeWidget, share->ListItem, page.ui.toolButtonOpenFolder);
                     // MakeShare put the name into the link, so the copy button's tip is held to
                     // the same check as the row's.
                     shown << ShownText(page.ui.toolButtonCopyLink->toolTip());
                 }
             }
             ShareLinkManager::Container()->ShareLinks.clear();
             delete share;
             return shown;
         }},
        {"history page, path and folder",
         [](const QString& name) {
             HistoryEntry* entry = MakeHistory(name, 1, 0, kNowMs);
             // The name stands in the path twice, as folder and as file, so both the path in the
             // tip and the folder in the box carry it.
             entry->FilePath = "/gone/" + name + "/" + name + ".txt";
             // Handed to the manager here and removed through DeleteAll below, hence no delete of
             // the entry in this function.
             HistoryEntryManager::Container()->AddHistoryEntry(entry);
             QStringList shown;
             {
                 HistoryForm page;
                 if (ShowAt(&page, kPlace)) {
                     page.Init();
                     shown = TipAndBox(page.ui.treeWidget, entry->TreeItem, page.ui.toolButtonOpenFolder);
                 }
             }
             HistoryEntryManager::Container()->DeleteAll();
             return shown;
         }},
        {"contacts page, address",
         [](const QString& name) {
             // The hostile name goes in as the address; the contact's own name stays plain, so
             // only a shown address can satisfy the check.
             UserContact* contact = MakeContact("Ann", name, 1);
             UserContactManager::Container()->AddContact(contact);
             QStringList shown;
             {
                 UsersForm page;
                 if (ShowAt(&page, QRect(200, 100, 250, 427))) {
                     page.Init();
                     // Without a button only the tip is gathered, and the row is not hovered.
                     shown = TipAndBox(page.treeWidget, contact->TreeItem, nullptr);
                 }
             }
             UserContactManager::Container()->DeleteContact(contact);
             return shown;
         }},
    };
    for (const Place& place : places) {
        for (const QString& name : HostileNames()) {
            SCOPED_TRACE(std::string(place.name) + ": " + name.toStdString());
            const QStringList shown = place.shown(name);
            // Stops the whole test when a page was not exposed; otherwise the loop below would
            // pass without having checked a text.
            ASSERT_FALSE(shown.isEmpty());
            // Every text gathered must hold the name by itself: a correct tip does not make up for
            // a box text that lacks it.
            for (const QString& text : shown)
                EXPECT_TRUE(text.contains(name)) << text.toStdString();
        }
    }
}
