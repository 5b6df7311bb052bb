// The inbox page: its orders, new packages, the hovered row's actions and
// opening received files and folders.
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QStackedWidget>
#include <QTest>
#include <QToolButton>

#include "ctreewidget.h"
#include "goldenencoder.h"
#include "inboxentry.h"
#include "inboxentrymanager.h"
#include "inboxform.h"
#include "mainwindowkit.h"
#include "modalanswerer.h"
#include "notificationmanager.h"
#include "settingsmanager.h"
#include "testclock.h"
#include "testenvironment.h"
#include "transferslot.h"
#include "urlcapture.h"

namespace
{
// Drives the inbox page of a real main window through fake packages and checks rows, buttons,
// opened URLs, message boxes and what is left on disk. A test starts the window, makes packages
// with Package(), which stores the entry and signals it to the page, then hovers a row and clicks
// an action, since the action buttons work on the hovered row. The tests share the test clock, the
// entry container and the captured URLs, so they clear the captures before the call they examine.
// Two tests prepare entries before the page is filled, to cover loading instead of adding.
class InboxPage : public MainWindowTest
{
protected:
    // A received package of Ann's, its files moved into its entry folder
    // (still in the incoming folder while it waits for approval).
    InboxEntry* Package(const QStringList& names, bool pending = false, const QString& peer = "Ann")
    {
        // Moves the clock on one second per package, so that each has its own time and "newest
        // first" has one possible answer. Tests that work out the dated folder beforehand must
        // count this second in.
        TestClock::Advance(1000);
        std::unique_ptr<TransferSlot> slot(NewSlot(SV::Download));
        slot->PeerName = peer;
        slot->PendingApproval = pending;
        // Each file is given a size of seven bytes times the number of files, so one file has 7
        // bytes and three files have 21 each. Content() pads to the same length, and the two must
        // change together.
        for (const QString& name : names) {
            auto* file = new TransferSlotFile(QUuid::createUuid().toString(), name, quint64(names.size() * 7));
            slot->Files.append(file);
            // Of the size the transfer names: only that is delivered.
            WriteAll(file->GetIncomingFilePath(), Content(int(names.size())));
        }
        // The entry is built from the slot after the data is written, because building it is what
        // moves the files out of the incoming folder. The slot itself ends with this method, while
        // the entry lives on in the container.
        auto* entry = new InboxEntry(slot.get());
        InboxEntryManager::Container()->InboxEntries.append(entry);
        // Appending to the list tells nobody, so the signal is emitted by hand. It comes after the
        // append, so that a receiver already finds the entry in the container.
        emit InboxEntryManager::Container()->InboxEntryAdded(entry);
        return entry;
    }

    // The data of each file of a package of that many files.
    static QByteArray Content(int files) { return QByteArray("data").leftJustified(files * 7, '.'); }

    // Needs a window, so a test has to call Window() before using this or the helpers built on it.
    InboxForm* Page()
    {
        return m_Window->Inbox();
    }

    // Reads the entries from the tree's top-level items from top to bottom, so comparing the
    // result with a list checks the shown order as well as the content. The list is a copy and
    // stays valid as a list while rows are removed.
    QList<InboxEntry*> Rows()
    {
        QList<InboxEntry*> rows;
        CTreeWidget* tree = Page()->ui.treeWidget;
        for (int i = 0; i < tree->topLevelItemCount(); ++i)
            rows << Page()->GetItemInboxEntry(tree->topLevelItem(i));
        return rows;
    }

    // Sets the hovered row directly through the tree, without moving a mouse. The entry must have
    // its row already, because the index is looked up from its ListItem.
    void Hover(InboxEntry* entry)
    {
        Page()->ui.treeWidget->SetHoverIndex(Page()->ui.treeWidget->indexFromItem(entry->ListItem));
    }
};
}  // namespace

// Follows one list through its start, an added package and changes of order. The packages' names,
// file names and ages differ, so that each order has something to sort by.
TEST_F(InboxPage, NewestFirstThenTheSortMenuToggles)
{
    // The start is split here: the window exists, but PreInit() is called by the test once two
    // packages are stored, so that they reach the page by its initial fill.
    Window(false);
    // Stored before start: Init shows them newest first under "Date".
    InboxEntry* first = Package({"b.txt"}, false, "Cy");
    InboxEntry* second = Package({"a.txt", "c.txt"}, false, "Ann");
    m_Window->PreInit();
    EXPECT_EQ(Rows(), QList<InboxEntry*>({second, first}));
    EXPECT_EQ(Page()->ui.toolButtonSort->text(), "Date");
    // Icons have no equality operator, so their cache keys are compared. Two null icons would
    // share a key too, which is why the next check rules out an empty one.
    EXPECT_EQ(Page()->ui.actionSortBy_Default->icon().cacheKey(), Page()->ui.toolButtonSort->icon().cacheKey());
    EXPECT_FALSE(Page()->ui.toolButtonSort->icon().isNull());

    // A new package goes on top without a rebuild: the rows stay the same items.
    QTreeWidgetItem* kept = first->ListItem;
    InboxEntry* third = Package({"z.txt"}, false, "Bo");
    EXPECT_EQ(Rows(), QList<InboxEntry*>({third, second, first}));
    EXPECT_EQ(first->ListItem, kept);

    // Choosing another criterion starts ascending, and choosing the same one again turns it to
    // descending. Going on to the file size starts ascending once more, and the icon moves to the
    // chosen action, leaving the former one without.
    Page()->ui.actionSortBy_File_Name->trigger();
    EXPECT_EQ(Page()->SortCriterion(), 1);
    EXPECT_EQ(Page()->CurrentSortOrder(), Qt::AscendingOrder);
    EXPECT_EQ(Page()->ui.toolButtonSort->text(), Page()->ui.actionSortBy_File_Name->text());
    EXPECT_TRUE(Page()->ui.actionSortBy_Default->icon().isNull());
    Page()->ui.actionSortBy_File_Name->trigger();
    EXPECT_EQ(Page()->CurrentSortOrder(), Qt::DescendingOrder);
    Page()->ui.actionSortBy_File_Size->trigger();
    EXPECT_EQ(Page()->SortCriterion(), 3);
    EXPECT_EQ(Page()->CurrentSortOrder(), Qt::AscendingOrder);
    EXPECT_TRUE(Page()->ui.actionSortBy_File_Name->icon().isNull());
    EXPECT_FALSE(Page()->ui.actionSortBy_File_Size->icon().isNull());
    // With another order a new package rebuilds the list in that order.
    Page()->ui.actionSortBy_User_Name->trigger();
    InboxEntry* fourth = Package({"y.txt"}, false, "Al");
    // By user name ascending the order is Al, Ann, Bo, Cy, so the package just added is on top and
    // the very first one is at the bottom.
    EXPECT_EQ(Rows().first(), fourth);
    EXPECT_EQ(Rows().last(), first);
}

// The action area has two pages: index 0 for a package already received and index 1 for one
// waiting for approval. The hovered entry decides which is shown.
TEST_F(InboxPage, HoveredRowShowsItsActions)
{
    Window();
    InboxEntry* three = Package({"a.txt", "b.txt", "c.txt"});
    InboxEntry* one = Package({"d.txt"});
    InboxEntry* pending = Package({"e.txt"}, true);
    Hover(three);
    EXPECT_EQ(Page()->ui.widgetActions->currentIndex(), 0);
    // With three files there is no single file to open, so the button is off; the package with one
    // file turns it on again.
    EXPECT_FALSE(Page()->ui.toolButtonOpen->isEnabled());
    Hover(one);
    EXPECT_TRUE(Page()->ui.toolButtonOpen->isEnabled());
    Hover(pending);
    EXPECT_EQ(Page()->ui.widgetActions->currentIndex(), 1);
    EXPECT_EQ(Page()->ui.toolButtonApprove->text(), "Approve");
    EXPECT_EQ(Page()->ui.toolButtonReject->text(), "Reject");
    // Tool tips: empty for one file, the names for several.
    emit Page()->ui.treeWidget->PrepareToolTip(one->ListItem, 0);
    EXPECT_TRUE(one->ListItem->data(0, Qt::ToolTipRole).toString().isEmpty());
    // The tool tip is filled in on request: emitting the signal makes the page store the text in
    // the item, where it is read back.
    emit Page()->ui.treeWidget->PrepareToolTip(three->ListItem, 0);
    EXPECT_EQ(three->ListItem->data(0, Qt::ToolTipRole).toString(), three->GetToolTip());
}

// Opens the same pending package twice, first declining and then approving in the box that comes
// up. Declining must leave the entry pending and open nothing.
TEST_F(InboxPage, OpenFileOnAPendingPackageAsksFirst)
{
    Window();
    InboxEntry* pending = Package({"e.txt"}, true);
    UrlCapture::Clear();
    ModalAnswerer answerer;
    // The answer is set before the call, because the box is modal and OpenEntryFile() does not
    // return until it is closed.
    answerer.Click("Close");
    Page()->OpenEntryFile(pending);
    ASSERT_EQ(answerer.Boxes().size(), 1);
    EXPECT_TRUE(answerer.Boxes()[0].texts.contains("You need to approve receiving this file before you can open it."));
    EXPECT_TRUE(answerer.Boxes()[0].buttons.contains("Approve"));
    EXPECT_TRUE(pending->PendingApproval);
    EXPECT_TRUE(UrlCapture::Urls().isEmpty());

    // Approving carries on within the same call: the entry stops being pending and its file is
    // opened from the entry folder. The capture was still empty, so exactly one URL is expected.
    answerer.Click("Approve");
    Page()->OpenEntryFile(pending);
    EXPECT_FALSE(pending->PendingApproval);
    ASSERT_EQ(UrlCapture::Urls().size(), 1);
    EXPECT_EQ(UrlCapture::Urls().first().toLocalFile(), pending->EntryFolder + "e.txt");
}

TEST_F(InboxPage, MissingFolderWarnsAndAProgramOpensItsFolder)
{
    Window();
    InboxEntry* gone = Package({"d.txt"});
    // Deletes the folder behind the entry's back, so the entry still names a path that no longer
    // exists.
    SV::DeleteDir(gone->EntryFolder);
    UrlCapture::Clear();
    ModalAnswerer answerer;
    Page()->OpenEntryFile(gone);
    EXPECT_TRUE(UrlCapture::Urls().isEmpty());
    answerer.Click("OK");
    Page()->OpenEntryFolder(gone);
    ASSERT_EQ(answerer.Boxes().size(), 1);
    EXPECT_TRUE(answerer.Boxes()[0].texts.join("\n").contains("The following folder does not exists:\n" +
                                                              gone->EntryFolder));

    // A received program is never started: its folder is shown instead.
    InboxEntry* program = Package({"run.sh"});
    const QString path = program->EntryFolder + "run.sh";
    // Adds the owner's execute bit to the permissions the file already has, which makes it a
    // program and not just a file with a script's name.
    QFile::setPermissions(path, QFile::permissions(path) | QFile::ExeOwner);
    UrlCapture::Clear();
    Page()->OpenEntryFile(program);
    for (const QUrl& url : UrlCapture::Urls())
        EXPECT_NE(url.toLocalFile(), path);
}

TEST_F(InboxPage, RemoveKeepsTheFilesRejectDeletesThem)
{
    Window();
    InboxEntry* kept = Package({"d.txt"});
    const QString keptFile = kept->EntryFolder + "d.txt";
    InboxEntry* rejected = Package({"e.txt"}, true);
    // While approval is pending the data still lies in the incoming folder, so this is the path to
    // watch. It is checked to exist first, since otherwise its absence after the rejection would
    // prove nothing.
    const QString incoming = rejected->Files.first()->GetIncomingFilePath(rejected->EntryFolder);
    ASSERT_TRUE(QFile::exists(incoming));
    // The notice carries the transfer id of the entry, so removing that entry has to take the
    // notice away with it.
    NotificationManager::_PropBag->ShowNotification(QRect(), Notification::Completed, "x", kept->TransferUID,
                                                    "Open File", 0);
    Hover(kept);
    Page()->ui.toolButtonRemove->click();
    EXPECT_TRUE(QFile::exists(keptFile));
    EXPECT_TRUE(NoticeTexts().isEmpty());
    EXPECT_EQ(Rows(), QList<InboxEntry*>({rejected}));
    Hover(rejected);
    Page()->ui.toolButtonReject->click();
    EXPECT_FALSE(QFile::exists(incoming));
    EXPECT_TRUE(Rows().isEmpty());
    EXPECT_TRUE(InboxEntryManager::Container()->InboxEntries.isEmpty());
}

// The folder a rejection deletes comes from the entry's stored file: only a
// folder of the download folder's own goes, never the working folder (an
// empty text), the download folder, the incoming folder or a place outside,
// also not through a link. The partial data in the incoming folder goes
// either way.
TEST_F(InboxPage, RejectDeletesOnlyAFolderInsideTheDownloadFolder)
{
    // Each case pairs a stored folder text with a file that shows whether the folder was deleted.
    // Nine entries are loaded and rejected in one run, and just the last one, a dated folder
    // inside the download folder, may lose its file.
    const QString root = TestEnvironment::Root() + "/reject";
    const QString outside = root + "/outside";
    QDir().mkpath(outside);
    ASSERT_TRUE(QFile::link(outside, m_Downloads + "/link"));
    const QString own = m_Downloads + "/2026-01-02_from_Ann";
    struct Case {
        QString folder;
        QString kept;  // a file of the user that must stay
        bool deleted;
    } cases[] = {
        {"", root + "/work/keep.txt", false},
        {m_Downloads + "/", m_Downloads + "/keep.txt", false},
        {m_Downloads, m_Downloads + "/keep.txt", false},
        {m_Downloads + "/Incoming/", m_Downloads + "/Incoming/other.dat", false},
        {outside + "/", outside + "/keep.txt", false},
        {m_Downloads + "/../reject/outside/", outside + "/keep.txt", false},
        {m_Downloads + "/link/", outside + "/keep.txt", false},
        {"relative/", root + "/work/relative/keep.txt", false},
        {own + "/", own + "/a.txt", true},
    };
    QDir().mkpath(root + "/work");
    const QString working = QDir::currentPath();
    // An empty or relative folder text resolves against the working directory, so that is moved
    // into the test's own area, where the keep files for these two cases lie.
    QDir::setCurrent(root + "/work");
    const QString inbox = SettingsManager::DataLocation() + "/Inbox";
    QDir().mkpath(inbox);
    QList<QString> temporaries;
    for (const Case& c : cases) {
        QDir().mkpath(QFileInfo(c.kept).absolutePath());
        ASSERT_TRUE(WriteAll(c.kept, "mine"));
        const QUuid file = QUuid::createUuid();
        // The partial file is named after the file's id without braces, and the same id goes into
        // the stored entry, which is how the rejection finds it.
        const QString temporary = SettingsManager::IncomingFolder() + "/" + file.toString(QUuid::WithoutBraces) + ".dat";
        ASSERT_TRUE(WriteAll(temporary, "part"));
        temporaries << temporary;
        const QUuid transfer = QUuid::createUuid();
        // The entry is encoded in its stored form, so the folder text reaches the program as it
        // would from disk. It is marked pending to get a Reject button, and its size of 4 matches
        // the four bytes of "part".
        const QByteArray bytes = GoldenBytes(QJsonObject{
            {"format", "inboxentry"},    {"created", double(kStartMs)}, {"transfer_created", 1.0},
            {"transfer", transfer.toString()}, {"share", QUuid::createUuid().toString()}, {"url", ""},
            {"peer", QUuid().toString()}, {"peer_name", "Ann"},     {"peer_address", "ann@example.org"},
            {"message", ""},             {"pending", true},         {"reserved_flag", false},
            {"folder", c.folder},
            {"files", QJsonArray{QJsonObject{{"uid", file.toString()}, {"name", "a.txt"}, {"size", 4}, {"moved", 0}}}}});
        ASSERT_FALSE(bytes.isEmpty());
        ASSERT_TRUE(WriteAll(inbox + "/" + transfer.toString() + ".ib.dat", bytes));
    }
    // The window starts after the entry files are written, because they are read at its start.
    Window();
    // Every case must have become a row; an entry that failed to load would otherwise leave its
    // keep file untouched and pass unnoticed.
    ASSERT_EQ(Rows().size(), int(std::size(cases)));
    // Rows() hands out a separate list, so the rejections can take rows from the tree during the
    // loop. Each row is hovered first, as the button acts on the hovered one.
    for (InboxEntry* entry : Rows()) {
        Hover(entry);
        Page()->ui.toolButtonReject->click();
    }
    // The working directory belongs to the whole process, so it is put back for the tests that
    // follow.
    QDir::setCurrent(working);
    EXPECT_TRUE(Rows().isEmpty());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder.toStdString());
        EXPECT_EQ(QFile::exists(c.kept), !c.deleted);
    }
    EXPECT_FALSE(QDir(own).exists());
    EXPECT_TRUE(QDir(SettingsManager::IncomingFolder()).exists());
    for (const QString& temporary : temporaries)
        EXPECT_FALSE(QFile::exists(temporary)) << qPrintable(temporary);
}

// Activating a notice passes a transfer id and the text of the action, and the window finds the
// entry by that id.
TEST_F(InboxPage, NoticeActionsOpenTheEntry)
{
    MainWindow* w = Window();
    InboxEntry* one = Package({"d.txt"});
    UrlCapture::Clear();
    w->on_NotificationActionActivated(one->TransferUID, "Open File");
    ASSERT_EQ(UrlCapture::Urls().size(), 1);
    EXPECT_EQ(UrlCapture::Urls().first().toLocalFile(), one->EntryFolder + "d.txt");
    // A gone entry does nothing.
    w->on_NotificationActionActivated(QUuid::createUuid(), "Open Folder");
    // The capture is not cleared in between, so a count that stays at one shows that the unknown
    // id opened nothing.
    EXPECT_EQ(UrlCapture::Urls().size(), 1);
}

// A package whose file could not be put in its dated folder (a link to
// nowhere holds the folder's name): the row opens where the data is, the
// supervision's tick tells the user so, and once the way is free it moves
// the file and reports it received.
TEST_F(InboxPage, AFileKeptInIncomingIsShownThereAndMovedOnceItCanBe)
{
    MainWindow* w = Window();
    // Package() advances the clock by a second before it makes the slot, so the date is taken a
    // second ahead. Half a second before midnight the folder would otherwise get the wrong day and
    // the link would block nothing.
    const QString day = QDateTime::fromMSecsSinceEpoch(TestClock::Now() + 1000).toString("yyyy-MM-dd");
    const QString blocked = SettingsManager::DownloadFolder() + "/" + day + "_from_Ann";
    ASSERT_TRUE(QFile::link(SettingsManager::DownloadFolder() + "/nowhere", blocked));
    InboxEntry* kept = Package({"k.txt"});
    ASSERT_EQ(kept->FilesAwaitingMove().size(), 1);
    const QString incoming = kept->Files[0]->GetIncomingFilePath(kept->EntryFolder);

    UrlCapture::Clear();
    Page()->OpenEntryFile(kept);
    ASSERT_EQ(UrlCapture::Urls().size(), 1);
    // What opens is the incoming folder and not the file in it. Going through QDir evens out a
    // trailing slash before the comparison.
    EXPECT_EQ(QDir(UrlCapture::Urls().first().toLocalFile()).absolutePath(), SettingsManager::IncomingFolder());

    // Collects the present texts with one icon for this entry alone, so notices about other
    // transfers do not disturb the counts. It reads the list anew on each call.
    const auto notices = [&](Notification::NotificationIcon icon) {
        QStringList texts;
        for (const Notification* notice : NotificationManager::_PropBag->Notifications)
            if (notice->Icon == icon && notice->UID == kept->TransferUID)
                texts << notice->Text;
        return texts;
    };
    // Two ticks with the way still blocked must leave a single warning, so the user is not told
    // again at each tick.
    w->RetryWaitingFiles(true);
    w->RetryWaitingFiles(true);
    ASSERT_EQ(notices(Notification::Warning).size(), 1);
    EXPECT_TRUE(notices(Notification::Warning)[0].contains(incoming)) << qPrintable(notices(Notification::Warning)[0]);
    EXPECT_TRUE(notices(Notification::Completed).isEmpty());
    EXPECT_EQ(ReadAll(incoming), Content(1));

    // Removing a link deletes the link itself and not its target, which frees the name for the
    // real folder.
    ASSERT_TRUE(QFile::remove(blocked));
    w->RetryWaitingFiles(true);
    EXPECT_TRUE(kept->FilesAwaitingMove().isEmpty());
    EXPECT_EQ(ReadAll(blocked + "/k.txt"), Content(1));
    // Once the move succeeds, the warning is withdrawn and one completed notice takes its place.
    EXPECT_TRUE(notices(Notification::Warning).isEmpty());
    ASSERT_EQ(notices(Notification::Completed).size(), 1);
    EXPECT_TRUE(notices(Notification::Completed)[0].contains("k.txt")) << qPrintable(notices(Notification::Completed)[0]);
    UrlCapture::Clear();
    Page()->OpenEntryFile(kept);
    ASSERT_EQ(UrlCapture::Urls().size(), 1);
    EXPECT_EQ(UrlCapture::Urls().first().toLocalFile(), blocked + "/k.txt");
}

// Removing an entry whose file waits in the incoming folder: the user is
// told where it stays and may keep the entry; removed, the data stays.
TEST_F(InboxPage, RemovingAnEntryWithAWaitingFileSaysWhereItStays)
{
    Window();
    const QString day = QDateTime::fromMSecsSinceEpoch(TestClock::Now() + 1000).toString("yyyy-MM-dd");
    // Blocks the dated folder with a link to nowhere, so that the package's file has to stay in
    // the incoming folder.
    ASSERT_TRUE(QFile::link(SettingsManager::DownloadFolder() + "/nowhere",
                            SettingsManager::DownloadFolder() + "/" + day + "_from_Ann"));
    InboxEntry* kept = Package({"w.txt"});
    const QString incoming = kept->Files[0]->GetIncomingFilePath(kept->EntryFolder);
    ModalAnswerer answerer;
    // "Close" backs out of the removal: the box has named the waiting file's path, and the row
    // must still be there.
    answerer.Click("Close");
    Hover(kept);
    Page()->ui.toolButtonRemove->click();
    ASSERT_EQ(answerer.Boxes().size(), 1);
    EXPECT_TRUE(answerer.Boxes()[0].texts.join("\n").contains(incoming)) << qPrintable(answerer.Boxes()[0].texts.join("\n"));
    EXPECT_EQ(Rows(), QList<InboxEntry*>({kept}));

    answerer.Click("Remove");
    Hover(kept);
    Page()->ui.toolButtonRemove->click();
    EXPECT_TRUE(Rows().isEmpty());
    // After the confirmed removal the row is gone, but the data is still complete at the path the
    // box named.
    EXPECT_EQ(ReadAll(incoming), Content(1));
}
