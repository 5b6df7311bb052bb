// The preferences: the form as set up, what Init shows, the checks on
// acceptance and on a pressed page row, and what StoreSettings writes.
#include <cerrno>
#include <cstring>
#include <functional>

#include <QDir>
#include <QFileInfo>
#include <QScopeGuard>
#include <QSettings>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include "cfake.h"
#include "commandserver.h"
#include "dialogkit.h"
#include "machelper.h"
#include "modalanswerer.h"
#include "settingsdialog.h"
#include "settingsmanager.h"
#include "webstandin.h"

namespace
{
// A dialog form set up on a bare host that records slot calls: nothing of
// the dialog runs.
class FormOnly : public QDialog, public Ui::SettingsDialog
{
public:
    // setupUi also gives each widget its object name, which the findChild lookups in the inventory
    // case rely on.
    FormOnly() { setupUi(this); }
};

class SettingsDialogTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(web.Started());
        ASSERT_TRUE(folder.isValid());
        DialogKit::FreshSettings();
        SettingsManager::PropertyBag* bag = SettingsManager::PropBag();
        // Loaded is down while the three values are seeded and up again before the case starts.
        // The cases below that plant further values in the bag do the same.
        bag->Loaded = false;
        SettingsManager::SetMyName("Anna Berg");
        SettingsManager::SetMyEmail("anna@example.org");
        SettingsManager::SetDownloadFolder(folder.path());
        bag->Loaded = true;
        // Comes last, so that a request made during the seeding cannot be counted by a case.
        web.ClearRequests();
    }

    WebStandin web;
    QTemporaryDir folder;
};

// Puts back what a case changes for the whole process, the folder check and
// the working folder, so that the cases after it meet neither.
class ProcessStateKept
{
public:
    // Being a destructor, this also runs when a failed ASSERT leaves the case early.
    ~ProcessStateKept()
    {
        SettingsDialog::FolderIsWritable = writable;
        QDir::setCurrent(current);
    }

private:
    // Both values are read when the object is built, so a case must declare it before it changes
    // either of them.
    const std::function<bool(const QString&)> writable = SettingsDialog::FolderIsWritable;
    const QString current = QDir::currentPath();
};
}  // namespace

TEST(SettingsFormTest, InventoryAfterSetup)
{
    FormOnly form;
    // The bare form opens on the last page with no row chosen. Page and row agree only once the
    // dialog's own code has selected one.
    EXPECT_EQ(form.stackedWidget->currentIndex(), 5);
    EXPECT_EQ(form.listWidgetTabs->currentRow(), -1);
    EXPECT_EQ(form.listWidgetTabs->count(), 6);
    EXPECT_EQ(form.tabWidget->count(), 5);
    EXPECT_EQ(form.tabWidget->currentIndex(), 0);
    EXPECT_EQ(form.windowTitle(), "Settings");
    // The order matters beyond this case: other cases address rows and pages by number, such as 1
    // for Plugins, 3 for Profile and 5 for About.
    const QStringList rows{"General", "Plugins", "Traffic", "Profile", "Contacts", "About"};
    for (int i = 0; i < rows.size(); ++i)
        EXPECT_EQ(form.listWidgetTabs->item(i)->text(), rows[i]);

    struct Range {
        const char* name;
        int minimum, maximum, value, pageStep;
    };
    const Range ranges[] = {
        {"sliderFS_OutlookExpress", 0, 20, 0, 5}, {"sliderFS_Outlook", 0, 20, 0, 5},
        {"sliderFS_LiveMail", 0, 20, 0, 5},       {"sliderFS_WinMail", 0, 20, 0, 5},
        {"sliderBandWidth", 0, 2, 0, 1},
    };
    for (const Range& r : ranges) {
        SCOPED_TRACE(r.name);
        auto* slider = form.findChild<QSlider*>(r.name);
        // A renamed widget ends the case here, with the name from the trace, instead of crashing
        // on the null pointer below.
        ASSERT_NE(slider, nullptr);
        EXPECT_EQ(slider->minimum(), r.minimum);
        EXPECT_EQ(slider->maximum(), r.maximum);
        EXPECT_EQ(slider->value(), r.value);
        EXPECT_EQ(slider->pageStep(), r.pageStep);
    }
    EXPECT_TRUE(form.sliderBandWidth->invertedAppearance());
    EXPECT_EQ(form.sliderBandWidth->orientation(), Qt::Vertical);
    // Each pair holds an object name and the expected minimum as text. The minimum is also the
    // expected starting value, so spinBoxMaxUploads has to start at 1 and not at 0.
    const char* spins[][2] = {{"spinBoxFS_OutlookExpress", "0"}, {"spinBoxFS_WinMail", "0"},
                              {"spinBoxMaxDownloads", "1"}, {"spinBoxMaxUploads", "1"}};
    for (auto& s : spins) {
        auto* spin = form.findChild<QSpinBox*>(s[0]);
        ASSERT_NE(spin, nullptr);
        EXPECT_EQ(spin->minimum(), QString(s[1]).toInt());
        EXPECT_EQ(spin->value(), spin->minimum());
        // The name's prefix picks the maximum: spinBoxFS_WinMail must stop at 20 like its slider,
        // spinBoxMaxDownloads at 99.
        EXPECT_EQ(spin->maximum(), QString(s[0]).startsWith("spinBoxFS") ? 20 : 99);
    }
    EXPECT_EQ(form.lineEditMyName->maxLength(), 30);
    EXPECT_EQ(form.lineEditMyEmail->maxLength(), 30);
    EXPECT_EQ(form.label_11->text(), "Client ID:");
    // The client ID label and its field are collapsed to no height, not removed. The field must
    // still take and return text, because the dialog fills it.
    EXPECT_EQ(form.label_11->maximumHeight(), 0);
    EXPECT_EQ(form.lineEditMyGUID->maximumHeight(), 0);
    form.lineEditMyGUID->setText("{x}");
    EXPECT_EQ(form.lineEditMyGUID->text(), "{x}");
    EXPECT_TRUE(form.pushButtonOk->isDefault());
}

TEST_F(SettingsDialogTest, InitHidesUpdatesAndPluginsAndFillsAbout)
{
    SettingsDialog dialog;
    // The dialog is never shown here, so isVisible would be false for every child. isVisibleTo
    // tells whether the frame would appear if the dialog did.
    EXPECT_FALSE(dialog.frameUpdate->isVisibleTo(&dialog));
    // The bare form has five plug-in tabs, so the dialog itself must have taken them out.
    EXPECT_EQ(dialog.tabWidget->count(), 0);
    EXPECT_TRUE(dialog.listWidgetTabs->item(1)->isHidden());
    EXPECT_EQ(dialog.labelVersion->text(), "1.1");
    EXPECT_EQ(dialog.labelBuild->text(), "0.10");
    EXPECT_EQ(dialog.labelPlatform->text(),
              QString(QSysInfo::WordSize == 64 ? "64" : "32") + " - Bit Operating System");
    EXPECT_EQ(dialog.labelSystem->text(), QSysInfo::prettyProductName());
    EXPECT_EQ(dialog.lineEditMyGUID->text(), SettingsManager::MyGUID().toString());
    EXPECT_EQ(dialog.lineEditMyName->text(), "Anna Berg");
    // Both information labels are filled only in debug mode, which is off with fresh settings; the
    // next case turns it on.
    EXPECT_TRUE(dialog.labelGUID->text().isEmpty());
    EXPECT_TRUE(dialog.labelDownloadFolderInfo->text().isEmpty());

    // A hidden row can still be chosen: an empty Plugins page.
    dialog.SetCurrentTab(1, "OutlookExpress");
    EXPECT_EQ(dialog.stackedWidget->currentIndex(), 1);
    EXPECT_EQ(dialog.CurrentTab(), 1);
}

// The debug line tells the command server's own state: listening on
// another port while the command port is taken, on the command port once
// it could start there.
TEST_F(SettingsDialogTest, DebugModeShowsIdServerStateAndFreeSpace)
{
    SettingsManager::PropBag()->DebugMode = true;
    QTcpServer taken;
    // Port 0 lets the system pick a free port. Naming that same port as the command port makes the
    // clash certain without a fixed number that might be in use on the machine.
    ASSERT_TRUE(taken.listen(QHostAddress::LocalHost, 0));
    qputenv("DROVANA_COMMAND_PORT", QByteArray::number(taken.serverPort()));
    CommandServer::Instance()->Start();
    // A taken command port must not keep the server from starting: it listens on another port,
    // which the status text then has to name next to the taken one.
    ASSERT_TRUE(CommandServer::IsListening());
    const quint16 elsewhere = CommandServer::Instance()->ServerPort();
    EXPECT_NE(elsewhere, taken.serverPort());
    SettingsDialog dialog;
    EXPECT_TRUE(dialog.labelGUID->text().startsWith("Client GUID: " + SettingsManager::MyGUID().toString() + "<br>"));
    const QString state =
        QString("Command Server status: Listeting on port %1 (port %2 is taken)").arg(elsewhere).arg(taken.serverPort());
    EXPECT_TRUE(dialog.labelGUID->text().endsWith(state)) << dialog.labelGUID->text().toStdString();
    EXPECT_TRUE(dialog.labelDownloadFolderInfo->text().startsWith("Total space: "));
    EXPECT_TRUE(dialog.labelDownloadFolderInfo->text().contains("Is OK: "));

    CommandServer::Instance()->Stop();
    // The server is stopped and the port freed before the new start, so that this start can get
    // the command port itself.
    taken.close();
    CommandServer::Instance()->Start();
    ASSERT_TRUE(CommandServer::IsListening());
    // A second dialog is built for the second state. Checking the end of the text matters: a
    // remaining "on port ..." part would make it fail.
    SettingsDialog second;
    EXPECT_TRUE(second.labelGUID->text().endsWith("Command Server status: Listeting"))
        << second.labelGUID->text().toStdString();
    // The server is shared by the whole process and would otherwise go on listening in later
    // cases.
    CommandServer::Instance()->Stop();
}

TEST_F(SettingsDialogTest, EmptyInputListsThreeMessagesInOneBoxAndStaysOnGeneral)
{
    SettingsDialog dialog;
    dialog.show();
    dialog.lineEditMyName->clear();
    dialog.lineEditMyEmail->clear();
    dialog.lineEditDownloadsFolder->clear();
    ModalAnswerer answerer;
    // The answer is arranged before the click, because a modal box holds up the click until
    // somebody closes it.
    answerer.Click("OK");
    QTest::mouseClick(dialog.pushButtonOk, Qt::LeftButton);
    // Asserted, not just expected, since the next line reads the first entry.
    ASSERT_EQ(answerer.Boxes().size(), 1);
    const ModalAnswerer::Box& box = answerer.Boxes()[0];
    EXPECT_EQ(box.className, "DMessageBox");
    // One text and no title in the caption.
    EXPECT_EQ(box.texts, QStringList{"User Name cannot be empty.\nUser Email cannot be empty.\nYou must select a "
                                     "Download folder for receiving digital media.\n"});
    EXPECT_TRUE(dialog.isVisible());
    // With name, email and folder all wrong the dialog ends on General. A wrong email alone leads
    // to page 3, as the pressed row case shows.
    EXPECT_EQ(dialog.listWidgetTabs->currentRow(), 0);
    EXPECT_EQ(dialog.stackedWidget->currentIndex(), 0);
    EXPECT_EQ(answerer.Unexpected(), 0);
}

TEST_F(SettingsDialogTest, CancelEscapeAndCaptionCloseSilently)
{
    ModalAnswerer answerer;
    answerer.SetGraceMs(100);
    for (int way = 0; way < 3; ++way) {
        SettingsDialog dialog;
        // An empty name would bring up a message if the input were checked. That no box appears
        // therefore proves that all three ways out skip the check.
        dialog.lineEditMyName->clear();
        dialog.show();
        if (way == 0)
            QTest::mouseClick(dialog.pushButtonCancel, Qt::LeftButton);
        else if (way == 1)
            QTest::keyClick(&dialog, Qt::Key_Escape);
        else
            emit dialog.Caption->CloseButtonClicked();
        DialogKit::Settle(20);
        EXPECT_FALSE(dialog.isVisible()) << way;
        EXPECT_EQ(dialog.result(), QDialog::Rejected);
    }
    EXPECT_TRUE(answerer.Boxes().isEmpty());
}

TEST_F(SettingsDialogTest, PressedRowValidatesArrowKeysDoNot)
{
    SettingsDialog dialog;
    dialog.show();
    dialog.SetCurrentTab(0, "");
    // The plus sign makes the address invalid, so every check of the input from here on must
    // produce a message.
    dialog.lineEditMyEmail->setText("a+b@example.org");
    ModalAnswerer answerer;
    answerer.SetGraceMs(100);
    dialog.listWidgetTabs->setFocus();
    QTest::keyClick(dialog.listWidgetTabs, Qt::Key_Down);
    QTest::keyClick(dialog.listWidgetTabs, Qt::Key_Down);
    DialogKit::Settle(20);
    EXPECT_TRUE(answerer.Boxes().isEmpty());
    // Compared with the current row and not with a fixed number, as the hidden Plugins row lies in
    // the path of the arrow keys.
    EXPECT_EQ(dialog.stackedWidget->currentIndex(), dialog.listWidgetTabs->currentRow());

    answerer.Click("OK");
    QListWidgetItem* about = dialog.listWidgetTabs->item(5);
    // A press without a release is enough to start the check. The event goes to the viewport
    // because visualItemRect gives its rectangle in viewport coordinates.
    QTest::mousePress(dialog.listWidgetTabs->viewport(), Qt::LeftButton, {},
                      dialog.listWidgetTabs->visualItemRect(about).center());
    DialogKit::Settle(20);
    ASSERT_EQ(answerer.Boxes().size(), 1);
    EXPECT_TRUE(answerer.Boxes()[0].texts.contains("Invalid User Email.\n"));
    // The press was on row 5, but the page shown is 3, Profile, where the wrong address can be
    // corrected.
    EXPECT_EQ(dialog.stackedWidget->currentIndex(), 3);
}

TEST(SettingsRulesTest, NameAndEmailTables)
{
    // Letters of any alphabet, digits and spaces pass, and even three spaces count as a name.
    // Punctuation such as a hyphen, dot or plus is refused.
    const struct {
        const char* name;
        bool valid;
    } names[] = {{"   ", true}, {"Anna Berg", true}, {"Jürgen Åström", true}, {"Anna2", true},
                 {"Anna-Berg", false}, {"A.", false}, {"a+b", false}};
    const ProcessStateKept kept;
    // With the folder check always agreeing, the text from ValidateInput can be compared as a
    // whole: it joins the messages of all fields, and only the name is wrong here.
    SettingsDialog::FolderIsWritable = [](const QString&) { return true; };
    SettingsManager::PropBag()->Loaded = false;
    SettingsDialog dialog;
    QTemporaryDir folder;
    for (const auto& n : names) {
        dialog.lineEditMyName->setText(QString::fromUtf8(n.name));
        dialog.lineEditMyEmail->setText("anna@example.org");
        dialog.lineEditDownloadsFolder->setText(folder.path());
        const QString text = dialog.ValidateInput();
        EXPECT_EQ(text.isEmpty(), n.valid) << n.name;
        if (!n.valid)
            EXPECT_EQ(text, "User Name can contain only Letters and Numbers.\n");
    }
    // The rows pin these rules: exactly one @ with text on both sides, a dot in the domain, no dot
    // at the start or end of either tested part and none doubled, and only plain Latin letters.
    // Underscore and hyphen are accepted, plus is not.
    const struct {
        const char* email;
        bool valid;
    } emails[] = {{"anna@example.org", true},   {"A_b-9@x-y.example.org", true}, {"anna@example", false},
                  {"anna@.example.org", false}, {"anna@example.org.", false},   {".anna@example.org", false},
                  {"an..na@example.org", false}, {"anna@exa..mple.org", false}, {"@example.org", false},
                  {"anna@", false},             {"an@na@example.org", false},   {"a+b@example.org", false},
                  {"änna@example.org", false}};
    for (const auto& e : emails) {
        // The folder field is left alone: it still holds the existing folder from the last round
        // of the name loop.
        dialog.lineEditMyName->setText("Anna");
        dialog.lineEditMyEmail->setText(QString::fromUtf8(e.email));
        const QString text = dialog.ValidateInput();
        EXPECT_EQ(text.isEmpty(), e.valid) << e.email;
        if (!e.valid)
            EXPECT_EQ(text, "Invalid User Email.\n");
    }
}

TEST(SettingsRulesTest, FolderChecksAndRelativeBecomesAbsolute)
{
    const ProcessStateKept kept;
    SettingsManager::PropBag()->Loaded = false;
    SettingsDialog dialog;
    dialog.lineEditMyName->setText("Anna");
    dialog.lineEditMyEmail->setText("anna@example.org");
    QTemporaryDir folder;
    ASSERT_TRUE(QDir(folder.path()).mkdir("Inbox"));
    // The relative name "Inbox" is resolved against the working folder, so that has to be the
    // temporary folder in which Inbox was just made.
    ASSERT_TRUE(QDir::setCurrent(folder.path()));
    dialog.lineEditDownloadsFolder->setText("Inbox");
    EXPECT_EQ(dialog.ValidateInput(), "");
    // ValidateInput does more than check: it writes the absolute path back into the field, so the
    // stored folder does not depend on the working folder of a later run.
    EXPECT_EQ(dialog.lineEditDownloadsFolder->text(), folder.path() + "/Inbox");
    dialog.lineEditDownloadsFolder->setText(folder.path() + "/Missing");
    EXPECT_EQ(dialog.ValidateInput(), "Download folder does not exist.\n");
    SettingsDialog::FolderIsWritable = [](const QString&) { return false; };
    dialog.lineEditDownloadsFolder->setText(folder.path());
    EXPECT_EQ(dialog.ValidateInput(), "Download folder is not writable.\n");
}

TEST_F(SettingsDialogTest, ClampedThresholdSteppersAndUnchangedAcceptance)
{
    SettingsManager::PropertyBag* bag = SettingsManager::PropBag();
    bag->Loaded = false;
    // 25 lies above the 20 that slider and spin box allow, so the dialog shows 20 and now differs
    // from the stored value without any input by the user.
    bag->OutlookThresholdFileSize = 25;
    bag->MaxDownloads = 99;
    bag->MaxUploads = 1;
    bag->Loaded = true;
    SettingsDialog dialog;
    EXPECT_EQ(dialog.spinBoxFS_Outlook->value(), 20);
    EXPECT_EQ(dialog.sliderFS_Outlook->value(), 20);
    dialog.sliderFS_WinMail->setValue(7);
    EXPECT_EQ(dialog.spinBoxFS_WinMail->value(), 7);
    // Both buttons are pressed at the end of their range: 99 cannot go up and 1 cannot go down, so
    // neither value may move or wrap round.
    QTest::mouseClick(dialog.toolButtonMaxDownloadsPlus, Qt::LeftButton);
    QTest::mouseClick(dialog.toolButtonMaxUploadsMinus, Qt::LeftButton);
    EXPECT_EQ(dialog.spinBoxMaxDownloads->value(), 99);
    EXPECT_EQ(dialog.spinBoxMaxUploads->value(), 1);
    // Undoes the 7 set above. Otherwise the store would report a second changed threshold and the
    // count of one statistic below would be wrong.
    dialog.sliderFS_WinMail->setValue(bag->WinMailThresholdFileSize);

    cfake::ClearCalls();
    web.ClearRequests();
    // The login item follows the box on every store, changed or not.
    ASSERT_TRUE(QDir().mkpath(QFileInfo(MacHelper::LoginItemPath()).path()));
    QFile entry(MacHelper::LoginItemPath());
    ASSERT_TRUE(entry.open(QIODevice::WriteOnly));
    entry.close();
    // The box was set when the dialog was built, before the file was planted. An unchecked box
    // with an existing login item is what lets the store show that it removes the item.
    ASSERT_FALSE(dialog.checkBoxLoadOnStartup->isChecked());
    dialog.StoreSettings();
    EXPECT_EQ(bag->OutlookThresholdFileSize, 20);
    // The transfer limits are handed over on every store, changed or not: one call now, and two
    // after the second store below.
    EXPECT_EQ(cfake::CallsOf("SMSetBandWidth").size(), 1u);
    EXPECT_EQ(cfake::CallsOf("SMSetMaxDownloads"), std::vector<std::string>{"SMSetMaxDownloads(99)"});
    EXPECT_EQ(cfake::CallsOf("SMSetMaxUploads"), std::vector<std::string>{"SMSetMaxUploads(1)"});
    EXPECT_FALSE(QFile::exists(MacHelper::LoginItemPath()));
    ASSERT_TRUE(DialogKit::WebRequestsEnded());
    // Only the clamped threshold changed.
    QStringList statistics = web.Requests().filter("/stats/setting.php");
    ASSERT_EQ(statistics.size(), 1);
    EXPECT_TRUE(statistics[0].contains("pi=121&pv=20"));
    web.ClearRequests();
    // The first store brought the bag from 25 to 20, so nothing differs any more and no statistic
    // may be sent.
    dialog.StoreSettings();
    ASSERT_TRUE(DialogKit::WebRequestsEnded());
    EXPECT_TRUE(web.Requests().filter("/stats/setting.php").isEmpty());
    EXPECT_EQ(cfake::CallsOf("SMSetBandWidth").size(), 2u);
    EXPECT_EQ(QSettings().value("Outlook Plugin/ThresholdFileSize").toInt(), 20);
}

// The settings cannot be stored (here a file has the name of the store's
// folder): storing them tells the user so, with the store and the cause,
// and they hold while the program runs.
TEST_F(SettingsDialogTest, SettingsThatCannotBeStoredAreTold)
{
    const QString store = QSettings().fileName();
    const QString folder = QFileInfo(store).absolutePath();
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString aside = folder + ".aside";
    ASSERT_TRUE(QDir().rename(folder, aside));
    // Set up before the file is planted, so the real folder returns even if a later ASSERT ends
    // the case. The file has to go first, because the rename needs its name free.
    const auto back = qScopeGuard([&] {
        QFile::remove(folder);
        QDir().rename(aside, folder);
    });
    // A plain file where a folder is expected makes opening anything below it fail with ENOTDIR,
    // the cause the message must quote.
    QFile planted(folder);
    ASSERT_TRUE(planted.open(QIODevice::WriteOnly));
    planted.close();
    SettingsDialog dialog;
    dialog.spinBoxMaxUploads->setValue(3);
    ModalAnswerer answerer;
    answerer.Click("OK");
    dialog.StoreSettings();
    ASSERT_EQ(answerer.Boxes().size(), 1);
    const QString told = answerer.Boxes()[0].texts.join("\n");
    EXPECT_TRUE(told.contains("Your settings could not be saved in \"" + QDir::toNativeSeparators(store) + "\": " +
                              QString::fromLocal8Bit(std::strerror(ENOTDIR))))
        << told.toStdString();
    EXPECT_EQ(answerer.Unexpected(), 0);
    // The failed write does not undo the change in memory: the bag keeps the new 3.
    EXPECT_EQ(SettingsManager::PropBag()->MaxUploads, 3);
}

TEST_F(SettingsDialogTest, ResetPictureStoresNullWithItsStatisticAndCheckNowSetsTheFlag)
{
    QPixmap picture(40, 30);
    picture.fill(Qt::blue);
    SettingsManager::PropBag()->Loaded = false;
    SettingsManager::SetMyPicture(picture);
    SettingsManager::PropBag()->Loaded = true;
    SettingsDialog dialog;
    EXPECT_FALSE(dialog.labelMyPicture->pixmap().isNull());
    // The style sheet supplies the default picture, so it has to be empty while the user's own
    // picture is shown, and the reset must set it.
    EXPECT_TRUE(dialog.labelMyPicture->styleSheet().isEmpty());
    QTest::mouseClick(dialog.pushButtonResetMyPicture, Qt::LeftButton);
    EXPECT_TRUE(dialog.labelMyPicture->pixmap().isNull());
    EXPECT_EQ(dialog.labelMyPicture->styleSheet(), "image: url(:/Common/DefaultUser);");
    web.ClearRequests();
    dialog.StoreSettings();
    EXPECT_TRUE(SettingsManager::MyPicture().isNull());
    ASSERT_TRUE(DialogKit::WebRequestsEnded());
    const QStringList statistics = web.Requests().filter("/stats/setting.php");
    // Only the picture differs from what is stored, so exactly one statistic goes out, with the
    // value 0 for a removed picture.
    ASSERT_EQ(statistics.size(), 1);
    EXPECT_TRUE(statistics[0].contains("pi=3&pv=0"));

    // The hidden "Check Now" still asks for an update and marks the check manual.
    EXPECT_FALSE(SettingsManager::PropBag()->ManualUpdateCheck);
    // click() is used because the button sits in the hidden update frame, where a simulated mouse
    // click would not be a fair way to reach it.
    dialog.pushButtonCheckUpdates->click();
    EXPECT_TRUE(SettingsManager::PropBag()->ManualUpdateCheck);
    EXPECT_FALSE(web.Requests().filter("/update.php").isEmpty());
}
