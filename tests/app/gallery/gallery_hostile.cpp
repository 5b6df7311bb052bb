// Gallery of hostile content: a file name of 200 characters, names in
// Cyrillic and in Arabic (right to left), packages of more than 99 files,
// contacts without a picture and a transfer without a peer name, and the
// Transfer Log at the smallest size it allows. Every picture must show each row whole, nothing clipped or
// drawn over another.
#include <QApplication>
#include <QTest>
#include <gtest/gtest.h>
#include <utility>

#include "appclock.h"
#include "ctreewidget.h"
#include "fakemainwindow.h"
#include "gallery.h"
#include "gallery_rows.h"
#include "historyentry.h"
#include "historyentrymanager.h"
#include "inboxentry.h"
#include "inboxitemdelegate.h"
#include "listkit.h"
#include "listpage.h"
#include "sendtocontactdialog.h"
#include "settingsmanager.h"
#include "sharelink.h"
#include "transferslot.h"
#include "transferslotmanager.h"
#include "transferswindow.h"
#include "usercontact.h"
#include "usercontactmanager.h"
#include "usersform.h"

using Gallery::HoverRow;

namespace
{
// Returns exactly 200 characters: the loop fills up to at least 196, truncate removes what the
// last piece added beyond that, and .pdf adds 4.
QString LongName()
{
    QString name = "Minutes of the annual general meeting held in the large hall with every department present ";
    while (name.size() < 196)
        name += "and more ";
    name.truncate(196);
    return name + ".pdf";
}

const QString kCyrillicFile = QString::fromUtf8("Отчёт о поездке в Санкт-Петербург.docx");
const QString kArabicFile = QString::fromUtf8("تقرير الرحلة إلى القاهرة.pdf");
const QString kCyrillicPeer = QString::fromUtf8("Анна Кузнецова");
const QString kArabicPeer = QString::fromUtf8("ليلى الحداد");

// Sets the fields MakeSlot has no argument for. An empty peer gives a row that has only the
// address. The test that puts the slot into a list also deletes it.
TransferSlot* Slot(SV::TransferType type, const QString& name, SV::TransferStatus status, double progress,
                   int files, const QString& peer, const QString& email)
{
    TransferSlot* slot = MakeSlot(type, name, status, progress);
    slot->FileCount = files;
    slot->PeerName = peer;
    slot->PeerAddress = email;
    return slot;
}

// age is in milliseconds before the application's clock, so 600000 is ten minutes ago and 86400000
// one day ago. Because it is relative, the rows keep their age whenever the gallery runs.
HistoryEntry* History(const QString& name, int type, int status, qint64 age, int files, const QString& peer)
{
    HistoryEntry* entry = MakeHistory(name, type, status, AppClock::NowMs() - age);
    entry->FileCount = files;
    entry->PeerName = peer;
    return entry;
}
}  // namespace

TEST(Gallery, HostileNamesInTheTransferLog)
{
    Gallery::ListsMain();
    // A static flag, so it applies to all slots at once and is set before the window is built.
    TransferSlot::_Connected = true;
    // References to the managers' own lists, so the exchanges below change what the window will
    // read and not a copy.
    auto& uploads = TransferSlotManager::UploadsContainer()->TransferSlots;
    auto& downloads = TransferSlotManager::DownloadsContainer()->TransferSlots;
    auto& history = HistoryEntryManager::Container()->HistoryEntries;
    // Puts the test's rows in and keeps the earlier list, which goes back at the end of the test.
    const auto savedUploads = std::exchange(
        uploads, {Slot(SV::Upload, LongName(), SV::SENDING, 45, 1, "Ann Berg", "ann@example.org"),
                  Slot(SV::Upload, kCyrillicFile, SV::COMPLETED, 100, 1, kCyrillicPeer, "anna@example.org"),
                  Slot(SV::Upload, kArabicFile, SV::SENDING, 70, 150, kArabicPeer, "layla@example.org"),
                  Slot(SV::Upload, "Holiday photos", SV::SENDING, 20, 12, "", "nobody@example.org")});
    const auto savedDownloads = std::exchange(
        downloads, {Slot(SV::Download, LongName(), SV::RECEIVING, 30, 250, kArabicPeer, "layla@example.org")});
    // The LL suffix is needed for the long ages: 40 days are 3,456,000,000 milliseconds, more than
    // a 32-bit int can hold.
    const auto savedHistory = std::exchange(
        history, {History(LongName(), 1, 0, 600000, 1, "Ann Berg"),
                  History(kCyrillicFile, 0, 2, 86400000LL * 3, 1, kCyrillicPeer),
                  History(kArabicFile, 1, 4, 86400000LL * 40, 120, kArabicPeer),
                  History("Photos from 2019", 0, 3, 86400000LL * 400, 1000, "")});

    {
        // The inner scope destroys the window before the slots and entries it displays are deleted
        // further down.
        TransfersWindow window;
        ASSERT_TRUE(Gallery::ShowTransferLog(window));
        HoverRow(window.ui.UploadsView->ui.treeWidget, 2);
        EXPECT_EQ(Gallery::Shot(&window, "hostile-transfers-sending", {"Transfer Log", "Sending"}), QStringList());
        // Tab 0 is Sending, 1 Receiving and 2 History. The tab is switched before its row is
        // hovered, so that the row is visible.
        window.SwitchTab(2);
        HoverRow(window.ui.HistoryView->ui.treeWidget, 2);
        EXPECT_EQ(Gallery::Shot(&window, "hostile-transfers-history", {"History", "Clear History"}), QStringList());

        // The smallest the window lets itself be made.
        window.resize(1, 1);
        QTest::qWait(60);
        window.SwitchTab(0);
        HoverRow(window.ui.UploadsView->ui.treeWidget, 0);
        // expandedTo takes the larger value for each direction separately: a minimum of 300 by 200
        // with a hint of 320 by 180 gives 320 by 200.
        EXPECT_EQ(window.size(), window.minimumSize().expandedTo(window.minimumSizeHint()));
        EXPECT_EQ(Gallery::Shot(&window, "hostile-transfers-smallest", {"Sending", "Receiving", "History"}),
                  QStringList());
        window.SwitchTab(1);
        EXPECT_EQ(Gallery::Shot(&window, "hostile-transfers-smallest-receiving", {"Receiving"}), QStringList());
        window.SwitchTab(2);
        EXPECT_EQ(Gallery::Shot(&window, "hostile-transfers-smallest-history", {"History"}), QStringList());
    }

    // The exchange puts the earlier list back and returns the test's own, so only slots made here
    // are deleted and the manager never holds a deleted one.
    for (TransferSlot* slot : std::exchange(uploads, savedUploads))
        delete slot;
    for (TransferSlot* slot : std::exchange(downloads, savedDownloads))
        delete slot;
    for (HistoryEntry* entry : std::exchange(history, savedHistory))
        delete entry;
}

TEST(Gallery, HostileNamesInTheInbox)
{
    Gallery::ListsMain();
    CTreeWidget tree;
    tree.setHeaderHidden(true);
    tree.setRootIsDecorated(false);
    tree.setFrameShape(QFrame::NoFrame);
    // The new delegate is handed the one the tree has at that moment, so the old one is read
    // before it is replaced.
    tree.setItemDelegate(new InboxItemDelegate(tree.itemDelegate()));
    const qint64 now = AppClock::NowMs();
    // The vector owns the entries; the tree items are made from plain pointers to them, so the
    // entries must stay alive while rows are painted.
    std::vector<std::unique_ptr<InboxEntry>> entries;
    entries.emplace_back(MakeInbox(LongName(), 1, now - 600000, false));
    entries.emplace_back(MakeInbox(kCyrillicFile, 1, now - 86400000LL * 3, false));
    entries.emplace_back(MakeInbox(kArabicFile, 150, now - 86400000LL * 500, false));
    entries.emplace_back(MakeInbox(LongName(), 100, now, true));
    // The names are changed before the items are made. Entry 3 ends up without any peer name,
    // together with the long file name and 100 files.
    entries[1]->PeerName = kCyrillicPeer;
    entries[2]->PeerName = kArabicPeer;
    entries[3]->PeerName.clear();
    for (const auto& entry : entries)
        tree.addTopLevelItem(ListPage::MakeItem(entry.get()));
    tree.setGeometry(200, 200, 820, 260);
    tree.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&tree));
    HoverRow(&tree, 2);
    EXPECT_EQ(Gallery::Shot(&tree, "hostile-inbox-rows", {}), QStringList());
    // About half the width, with the same rows, so the long names have to give way to the other
    // columns.
    tree.resize(420, 260);
    EXPECT_EQ(Gallery::Shot(&tree, "hostile-inbox-rows-narrow", {}), QStringList());
}

TEST(Gallery, HostileContacts)
{
    Gallery::ListsMain();
    UserContactManager* manager = UserContactManager::Container();
    // Takes the present contacts out, so the page and the dialog show only the four made here.
    const auto saved = std::exchange(manager->Contacts, {});
    // None of them has a picture; the first is online.
    UserContact* online = MakeContact(kCyrillicPeer, "anna@example.org", 5);
    online->Online = true;
    for (UserContact* contact : {online, MakeContact(kArabicPeer, "layla@example.org", 4),
                                 MakeContact(LongName(), "long@example.org", 3),
                                 MakeContact("Bo", "b@example.org", 2)})
        ASSERT_TRUE(manager->AddContact(contact));

    {
        // At its minimum width.
        UsersForm page;
        page.setGeometry(300, 120, 250, 427);
        // Init comes after the contacts are added and before the page is shown, so that the first
        // picture already has its rows.
        page.Init();
        page.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
        HoverRow(page.treeWidget, 1);
        EXPECT_EQ(Gallery::Shot(&page, "hostile-users", {"Add Contact"}), QStringList());
    }
    {
        // Declared before the dialog and therefore destroyed after it: the dialog is given only
        // the address of the share.
        ShareLink share;
        share.BaseFolder = "/tmp/trip/";
        for (const QString& name : {LongName(), kCyrillicFile, kArabicFile})
            share.Files.append(new ShareLinkFile(name, 2400000, QByteArray(), "trip"));
        SendToContactDialog dialog;
        dialog.SetShareLink(&share);
        // Emits the tree's signal directly, which runs the same slots as a click on the second
        // contact without needing the dialog on screen.
        emit dialog.treeWidgetContacts->itemClicked(dialog.treeWidgetContacts->topLevelItem(1), 0);
        dialog.move(500, 150);
        EXPECT_EQ(Gallery::Shot(&dialog, "hostile-sendto", {"Send to", "3", "Send"}), QStringList());
    }

    // Restores the earlier contacts and deletes the test's own in one step. It stands after both
    // scopes, when neither the page nor the dialog exists any more.
    qDeleteAll(std::exchange(manager->Contacts, saved));
}
