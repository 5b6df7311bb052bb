// The history page: order and sorting, the enable rules of the hovered
// row's actions, removing an entry, the reset, the tool tip and folders.
#include <QDir>
#include <QFile>
#include <QTest>
#include <gtest/gtest.h>

#include "historyentry.h"
#include "historyentrymanager.h"
#include "historyform.h"
#include "listkit.h"
#include "qtprinters.h"
#include "modalanswerer.h"
#include "testenvironment.h"

namespace
{
// Starts each case with eight entries of different type and status, named after what the page
// should call them, and a shown page listing them.
class HistoryPage : public ListsTest
{
protected:
    void SetUp() override
    {
        // The base fixture goes first; the manager is fetched only after its preparation.
        ListsTest::SetUp();
        log = HistoryEntryManager::Container();
        struct Row
        {
            const char* name;
            int type, status;
        };
        const Row rows[] = {{"sent.txt", 0, 0},     {"received.txt", 1, 0}, {"cancel.txt", 1, 2},
                            {"done.txt", 0, 2},     {"term.txt", 1, 3},     {"error.txt", 0, 4},
                            {"pending.txt", 1, 5},  {"missing.txt", 0, 1}};
        // Times rise by one second per row, from 99 s before now for "sent.txt" to 92 s for
        // "missing.txt", so the last row added is the newest.
        qint64 at = kNowMs - 100000;
        for (const Row& row : rows)
            log->AddHistoryEntry(MakeHistory(row.name, row.type, row.status, at += 1000));
        // Made after the entries, so the page has to read them from the manager and cannot rely on
        // being told of additions.
        page = std::make_unique<HistoryForm>();
        ASSERT_TRUE(ShowAt(page.get(), QRect(200, 100, 700, 600)));
        page->Init();
    }

    QStringList Rows() const
    {
        // The number stored in a row is the entry's address; the cast back is valid only while
        // that entry lives.
        return RowTexts(page->ui.treeWidget,
                        [](quint64 address) { return reinterpret_cast<HistoryEntry*>(address)->TransferName; });
    }

    void HoverEntry(HistoryEntry* entry)
    {
        HoverItem(page->ui.treeWidget, entry->TreeItem);
        // A failed ASSERT leaves only this helper; the calling test goes on.
        ASSERT_EQ(page->GetHoverItemHistoryEntry(), entry);
    }

    HistoryEntryManager* log = nullptr;
    std::unique_ptr<HistoryForm> page;
};
}  // namespace

TEST_F(HistoryPage, NewestOnTopAndStatusSortsByShownText)
{
    EXPECT_EQ(Rows().first(), "missing.txt");
    EXPECT_EQ(page->ui.toolButtonSort->text(), "Date");
    EXPECT_EQ(page->ui.actionSortBy_Default->icon().pixmap(16).toImage(),
              QIcon(":/MainIcon/SortDownArrow").pixmap(16).toImage());
    EXPECT_EQ(page->ui.pushButtonTitle->text(), "History");

    page->ui.actionSortBy_Status->trigger();
    EXPECT_EQ(page->ui.toolButtonSort->text(), "Status");
    // The order follows the text and not the number: "cancel.txt" and "done.txt" both have status
    // 2, but their types give them different texts.
    EXPECT_EQ(Rows(), QStringList({"cancel.txt", "done.txt", "error.txt", "missing.txt", "pending.txt",
                                   "received.txt", "sent.txt", "term.txt"}));

    // Sorted otherwise, an addition rebuilds in order.
    log->AddHistoryEntry(MakeHistory("another.txt", 1, 2, kNowMs));
    // "Canceled by Sender" too, made later than cancel.txt: second.
    EXPECT_EQ(Rows()[0], "cancel.txt");
    EXPECT_EQ(Rows()[1], "another.txt");
}

TEST_F(HistoryPage, NewEntryByDateGoesOnTopWithoutBecomingCurrent)
{
    page->ui.treeWidget->setCurrentItem(page->ui.treeWidget->topLevelItem(2));
    QTreeWidgetItem* current = page->ui.treeWidget->currentItem();
    log->AddHistoryEntry(MakeHistory("newest.txt", 0, 0, kNowMs));
    EXPECT_EQ(Rows().first(), "newest.txt");
    // Compared by pointer, because the row moves from index 2 to 3 when the new one is put above
    // it.
    EXPECT_EQ(page->ui.treeWidget->currentItem(), current);
}

TEST_F(HistoryPage, ActionsEnableRules)
{
    const QDir folder(TestEnvironment::Root());
    struct Case
    {
        int type, status, files;
        bool open, openFolder;
    };
    // Opening needs exactly one file. The folder is offered for a download only with status 0, for
    // an upload whatever the status, as the upload with status 3 shows.
    const Case cases[] = {
        {1, 0, 1, true, true},     // received, one file
        {1, 0, 3, false, true},    // received, several
        {1, 2, 1, false, false},   // cancelled by the sender
        {1, 4, 1, false, false},   // failed
        {1, 5, 1, false, false},   // pending
        {0, 3, 1, true, true},     // any upload: folder always
        {0, 0, 2, false, true},
    };
    HistoryEntry* entry = log->HistoryEntries.first();
    for (const Case& c : cases) {
        entry->TransferType = c.type;
        entry->Status = c.status;
        entry->FileCount = c.files;
        // The same row is used each time, so the mouse must leave it first; the next hover then
        // counts as new and the buttons are judged by the changed values.
        HoverLeave(page->ui.treeWidget);
        HoverEntry(entry);
        EXPECT_EQ(page->ui.toolButtonOpen->isEnabled(), c.open) << c.type << " " << c.status << " " << c.files;
        EXPECT_EQ(page->ui.toolButtonOpenFolder->isEnabled(), c.openFolder) << c.type << " " << c.status;
    }
}

// A removal goes to the journal, as every other change does: the whole
// file is not written again for one row.
TEST_F(HistoryPage, RemoveEntryDropsTheRowThroughTheJournal)
{
    const auto bytesOf = [](const QString& path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    };
    // Writes all eight entries to the main file, giving the bytes that the removal must leave
    // untouched.
    ASSERT_TRUE(log->Store());
    const QByteArray whole = bytesOf(log->FilePath);
    HistoryEntry* entry = log->HistoryEntries[3];
    // Copied before the click, since the entry may no longer exist after the removal.
    const QString name = entry->TransferName;
    HoverEntry(entry);
    ModalAnswerer answerer;
    answerer.SetGraceMs(200);
    page->ui.toolButtonRemove->click();
    EXPECT_FALSE(Rows().contains(name));
    EXPECT_EQ(Rows().size(), 7);
    EXPECT_EQ(page->GetHoverItemHistoryEntry(), nullptr);
    EXPECT_TRUE(answerer.Boxes().isEmpty());
    // The journal is written in the background; reading the files before this could miss the
    // removal.
    log->FinishBackgroundCommits();
    EXPECT_EQ(bytesOf(log->FilePath), whole);
    EXPECT_TRUE(QFile::exists(log->JournalPath()));
    // A second manager reads the same path from disk. The main file still lists eight entries, so
    // ending with seven proves that the journal was applied.
    HistoryEntryManager reread(log->FilePath);
    ASSERT_TRUE(reread.Load());
    EXPECT_EQ(reread.HistoryEntries.size(), 7);
    for (HistoryEntry* kept : reread.HistoryEntries)
        EXPECT_NE(kept->TransferName, name);
}

TEST_F(HistoryPage, ResetClearsTheList)
{
    // Called on the manager and not on the page, which has to follow by itself.
    log->DeleteAll();
    EXPECT_EQ(page->ui.treeWidget->topLevelItemCount(), 0);
}

TEST_F(HistoryPage, ToolTipIsThePathAndMissingFolderWarns)
{
    HistoryEntry* entry = log->HistoryEntries.last();
    entry->FilePath = "/gone/away/report.pdf";
    entry->FileCount = 1;
    // As an upload, the entry has its folder button enabled whatever its status.
    entry->TransferType = 0;
    HoverEntry(entry);
    ToolTipAt(page->ui.treeWidget, page->ui.treeWidget->visualItemRect(entry->TreeItem).center());
    EXPECT_EQ(entry->TreeItem->data(0, Qt::ToolTipRole).toString(), "/gone/away/report.pdf");

    ModalAnswerer answerer;
    // Arranged before the click, because a modal box could hold up the click until it is answered.
    answerer.Click("OK");
    page->ui.toolButtonOpenFolder->click();
    ASSERT_TRUE(answerer.WaitAnswered(1));
    EXPECT_TRUE(answerer.AllTexts().contains("The following folder does not exists:\n/gone/away"));

    // An existing file of one entry is revealed in its folder.
    const QString file = TestEnvironment::Root() + "/report.pdf";
    // Creates an empty file; the temporary closes it at the end of the statement.
    QFile(file).open(QIODevice::WriteOnly);
    entry->FilePath = file;
    page->ui.toolButtonOpenFolder->click();
    // Still the one box from the missing folder: the existing file brought no second warning.
    EXPECT_EQ(answerer.Boxes().size(), 1);
}
