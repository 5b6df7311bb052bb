// The developer test dialog: free names for new entries, the share list in
// the log and the sample tree's row lines; the sync page's two buttons.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QPointer>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include "debugcapture.h"
#include "dmessagebox.h"
#include "modalanswerer.h"
#include "notificationform.h"
#include "notificationmanager.h"
#include "sharelink.h"
#include "sharelinkmanager.h"
#include "settingsmanager.h"
#include "syncform.h"
#include "testdialog.h"

namespace
{
// Answers the next file dialogs in order: a path is chosen and accepted, an
// empty text cancels.
class FileDialogAnswerer : public QObject
{
public:
    // Arm it before the click that opens a dialog: the click returns only once the dialogs are
    // over, so the answers have to come from this timer, which keeps firing inside a dialog's own
    // event loop.
    explicit FileDialogAnswerer(const QStringList& answers)
        : answers(answers)
    {
        connect(&timer, &QTimer::timeout, this, &FileDialogAnswerer::Poll);
        timer.start(20);
    }
    int Answered() const { return answered; }
    int Refused() const { return refused; }
    QStringList Captions() const { return captions; }

private:
    void Poll()
    {
        // Three cases follow: the dialog answered last is still open, no file dialog or no answer
        // is at hand, or a new dialog takes the next answer. The null check matters because last
        // is also null before the first answer and after an answered dialog is destroyed.
        QWidget* modal = QApplication::activeModalWidget();
        if (modal != nullptr && modal == last) {
            // An answer the dialog refused: give up on it rather than hang.
            if (++pollsSinceAnswer > 100) {
                // With a poll each 20 ms the limit is reached after about two seconds. The count
                // is not reset here, so a dialog that stays open is rejected, and counted as
                // refused, again on each later poll.
                ++refused;
                QMetaObject::invokeMethod(modal, "reject");
            }
            return;
        }
        auto* dialog = qobject_cast<QFileDialog*>(modal);
        if (dialog == nullptr || answers.isEmpty())
            return;
        // Remembered before answering, so that the next poll does not spend a second answer on the
        // same dialog. As a QPointer it turns null when the dialog is deleted, and a new dialog at
        // the same address still counts as new.
        last = dialog;
        pollsSinceAnswer = 0;
        captions << dialog->windowTitle();
        const QString answer = answers.takeFirst();
        ++answered;
        if (answer.isEmpty()) {
            dialog->reject();
            return;
        }
        // Typed as a user would: selecting in the views waits for the
        // folder model, which loads in the background.
        auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
        // A failed assertion leaves only Poll, not the test. The answer is already counted by
        // then, and the dialog is closed later through the refusal branch.
        ASSERT_NE(name, nullptr);
        name->setText(answer);
        // Called by name because accept is protected in QFileDialog.
        QMetaObject::invokeMethod(dialog, "accept");
    }

    QTimer timer;
    QStringList answers;
    QStringList captions;
    QPointer<QWidget> last;
    int answered = 0;
    int pollsSinceAnswer = 0;
    int refused = 0;
};

// Creates an empty file, closed when the local QFile goes out of scope. A failed open marks the
// test as failed but returns only from this helper.
void Touch(const QString& path)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
}

// The two lines logged for each entry, the quotes of the debug stream kept.
QStringList NameLines(const DebugCapture& log)
{
    QStringList lines;
    for (const QString& line : log.Lines())
        if (line.startsWith("GetNameForNewFileSystemEntry: ") || line.startsWith("                         new: "))
            lines << line;
    return lines;
}

// For cases that put shares into the shared container, which owns them from then on.
class ShareListTest : public ::testing::Test
{
protected:
    void TearDown() override
    {
        // Deleting leaves dangling pointers in the list, so it is cleared right after. This runs
        // after a failed assertion too, so the next case starts with no shares.
        qDeleteAll(ShareLinkManager::Container()->ShareLinks);
        ShareLinkManager::Container()->ShareLinks.clear();
    }
};
}  // namespace

// The name report.pdf and its numbers 1 to 4 are taken, so the first free one is report(5).pdf,
// with the number before the suffix. The folder photos has no numbered sibling and gives
// photos(1).
TEST(TestDialogTest, CreateShareFindsTheFirstFreeNameAndCreatesNothing)
{
    QTemporaryDir dir;
    const QString base = dir.path();
    Touch(base + "/report.pdf");
    for (int n = 1; n <= 4; ++n)
        Touch(base + QString("/report(%1).pdf").arg(n));
    ASSERT_TRUE(QDir(base).mkdir("photos"));
    // Taken after the set-up and compared at the end: the names are only worked out and logged,
    // and nothing may appear on disk.
    const QStringList before = QDir(base).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);

    TestDialog dialog;
    DebugCapture log;
    FileDialogAnswerer answerer({base + "/report.pdf", base + "/photos"});
    dialog.pushButtonCreate->click();

    EXPECT_EQ(answerer.Answered(), 2);
    EXPECT_EQ(answerer.Refused(), 0);
    // The captions prove the order of the dialogs, files first and then the folder, which the
    // order of the answers relies on.
    EXPECT_EQ(answerer.Captions(), (QStringList{"Select one or more files to share", "Select folder to share"}));
    EXPECT_EQ(NameLines(log), (QStringList{
                                  "GetNameForNewFileSystemEntry:  \"" + base + "/report.pdf\"",
                                  "                         new:  \"" + base + "/report(5).pdf\"",
                                  "GetNameForNewFileSystemEntry:  \"" + base + "/photos\"",
                                  "                         new:  \"" + base + "/photos(1)\"",
                              }));
    EXPECT_EQ(QDir(base).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), before);
}

// Cancelling both still logs one pair of lines, with an empty path and an empty new name, rather
// than nothing or one pair per dialog.
TEST(TestDialogTest, CreateShareWithBothDialogsCancelledLogsOneEmptyEntry)
{
    TestDialog dialog;
    DebugCapture log;
    FileDialogAnswerer answerer({QString(), QString()});
    dialog.pushButtonCreate->click();
    EXPECT_EQ(answerer.Answered(), 2);
    EXPECT_EQ(NameLines(log), (QStringList{"GetNameForNewFileSystemEntry:  \"\"",
                                           "                         new:  \"\""}));
}

TEST_F(ShareListTest, NoSharesGiveOnlyTheFramingLines)
{
    TestDialog dialog;
    DebugCapture log;
    dialog.pushButtonShow->click();
    EXPECT_EQ(log.Lines(), (QStringList{"------------------------------", "ShareLink collection map start.",
                                        "ShareLink collection map end."}));
}

TEST_F(ShareListTest, EachShareAndFileGetsItsBlockWithFreshDerivedValues)
{
    QTemporaryDir dir;
    QFile file(dir.path() + "/notes.txt");
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("0123456789");
    file.close();

    auto* empty = new ShareLink;
    empty->ShareUID = QUuid("{11111111-2222-4333-8444-555555555555}");
    empty->CreatedDateTime = 1700000000000;
    auto* one = new ShareLink;
    one->ShareUID = QUuid("{aaaaaaaa-2222-4333-8444-555555555555}");
    one->CreatedDateTime = 1700000001000;
    // The file holds ten bytes, which is where the sizes of 10 expected below come from.
    ASSERT_TRUE(one->AddFile(QFileInfo(file.fileName()), QString()));
    // Stale: the derived values are only right once recomputed.
    one->NeedsAggregate = true;
    // A wrong total on purpose: the log can show 10 only if the flag set above makes the page
    // recompute it.
    one->TotalSize = 0;
    ShareLinkManager::Container()->ShareLinks << empty << one;

    SettingsManager::PropBag();  // created before the capture: its own line stays out
    TestDialog dialog;
    DebugCapture log;
    dialog.pushButtonShow->click();
    const QStringList lines = log.Lines();

    ASSERT_EQ(lines.size(), 3 + 2 * 11 + 7) << lines.join("\n").toStdString();
    EXPECT_EQ(lines[2], "    ----------------");
    EXPECT_EQ(lines[3], "    ShareLink start.");
    EXPECT_EQ(lines[4], "    UID:    \"{11111111-2222-4333-8444-555555555555}\"");
    // The time stamp is 22:13:20 UTC on that day. Only the date is compared, which leaves the
    // format of the time and zone open.
    EXPECT_TRUE(lines[5].startsWith("    Time:   QDateTime(2023-11-14")) << lines[5].toStdString();
    EXPECT_EQ(lines[10], "    Count:  0");
    EXPECT_EQ(lines[12], "    ShareLink end.");

    EXPECT_EQ(lines[14], "    ShareLink start.");
    EXPECT_EQ(lines[17], "    Name:   \"" + one->Name + "\"");
    // Without this the comparison above would also pass with an empty name on both sides.
    EXPECT_FALSE(one->Name.isEmpty());
    EXPECT_EQ(lines[20], "    Size:   10");
    EXPECT_EQ(lines[21], "    Count:  1");
    EXPECT_EQ(lines.mid(23, 7), (QStringList{"        ----------------", "        ShareLinkFile start.",
                                              "        Path:  \"" + one->Files[0]->RelativePath + "\"",
                                              "        Size:  10", "        Name:  \"notes.txt\"",
                                              "        Type:  \"" + one->Files[0]->FileType() + "\"",
                                              "        ShareLinkFile end."}));
    EXPECT_EQ(lines[30], "    ShareLink end.");
    EXPECT_EQ(lines.last(), "ShareLink collection map end.");
}

TEST(TestDialogTest, TheSampleTreeLogsEveryRowWithItsHoverAndSelection)
{
    TestDialog dialog;
    EXPECT_EQ(dialog.treeWidget->topLevelItemCount(), 8);
    dialog.show();
    // Rows are painted only once the window is on screen, so the capture below needs an exposed
    // window.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    QTreeWidgetItem* third = dialog.treeWidget->topLevelItem(2);
    third->setSelected(true);

    DebugCapture log;
    QWidget* viewport = dialog.treeWidget->viewport();
    // The rectangle is in viewport coordinates, so the mouse move must go to the viewport and not
    // to the tree.
    const QPoint over = dialog.treeWidget->visualItemRect(dialog.treeWidget->topLevelItem(4)).center();
    QTest::mouseMove(viewport, over);
    // Paints at once instead of queueing an update, so the rows are in the log when it is read.
    // The mouse move may have caused paintings of its own, hence at least eight lines and a look
    // at the last eight only.
    viewport->repaint();

    const QStringList rows = log.LinesStartingWith("drawRow 777");
    ASSERT_GE(rows.size(), 8);
    // The last painting: one line per row, in row order.
    const QStringList last = rows.mid(rows.size() - 8);
    for (int row = 0; row < 8; ++row) {
        // The last two words of a line are the hover and the selection flag: true only for row 4,
        // under the mouse, and for row 2, selected above.
        const QStringList flags = last[row].split(' ');
        ASSERT_GE(flags.size(), 4) << last[row].toStdString();
        EXPECT_TRUE(last[row].contains("State_Enabled")) << last[row].toStdString();
        EXPECT_EQ(flags[flags.size() - 2], QString(row == 4 ? "true" : "false")) << row << last[row].toStdString();
        EXPECT_EQ(flags[flags.size() - 1], QString(row == 2 ? "true" : "false")) << row << last[row].toStdString();
    }
}

TEST(SyncFormTest, ShowNotificationPutsTheFillerTextInThePopUp)
{
    NotificationManager::CreatePropertyBagInstance();
    NotificationManagerPropertyBag* bag = NotificationManager::_PropBag;
    SyncForm page;
    page.pushButton->click();
    ASSERT_TRUE(bag->Form);
    EXPECT_TRUE(bag->Form->isVisible());
    EXPECT_EQ(bag->Notifications.size(), 1);
    EXPECT_EQ(bag->Notifications.last()->Icon, Notification::Information);
    const QString shown = bag->Form->NotificationsBrowser->toPlainText();
    EXPECT_EQ(shown.count("sssss ihi ijhiuh iuhiuh oijoijoi eeeee."), 2) << shown.toStdString();
    // The shorter text is also found inside the longer one, so the four hits are the two counted
    // above and two that start with only four letters.
    EXPECT_EQ(shown.count("ssss ihi ijhiuh iuhiuh oijoijoi eeeee."), 4) << shown.toStdString();
    // The bag keeps the pop-up beyond this page, so it is hidden here rather than left on screen
    // for later cases.
    bag->Form->hide();
}

TEST(SyncFormTest, ShowMessageBoxAsksWithYesAndNo)
{
    SyncForm page;
    page.show();
    // Set up before the click, so that an answer is waiting when the box opens.
    ModalAnswerer answerer;
    answerer.Click("No");
    page.pushButton_2->click();
    ASSERT_TRUE(answerer.WaitAnswered(1));
    const ModalAnswerer::Box& box = answerer.Boxes().first();
    EXPECT_EQ(box.className, "DMessageBox");
    EXPECT_EQ(box.buttons, (QStringList{"Yes", "No"}));
    EXPECT_TRUE(answerer.AllTexts().contains("END.")) << answerer.AllTexts().toStdString();
    EXPECT_EQ(answerer.Unexpected(), 0);
}
