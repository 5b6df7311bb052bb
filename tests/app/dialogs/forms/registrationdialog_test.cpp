// The sign-up dialog: the Save button, the sign-up against the web stand-in,
// the run-at-login question and the profile import.
#include <QBuffer>
#include <QDir>
#include <QFileInfo>
#include <QJsonObject>
#include <QFile>
#include <QImage>
#include <QMessageBox>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include "dialogkit.h"
#include "machelper.h"
#include "modalanswerer.h"
#include "registrationdialog.h"
#include "serviceutils.h"
#include "settingsmanager.h"
#include "testclock.h"
#include "urlcapture.h"
#include "waituntil.h"
#include "webstandin.h"

namespace
{
// Compared with whole entries of the box's text list, so the space before the line break and every
// other character have to match the dialog's message exactly.
const char kFailed[] = "Registration failed! \nPlease make sure you are connected to the Internet and try again.";

class RegistrationTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure here makes Google Test skip the case's body, so no case runs against a
        // server that did not start.
        ASSERT_TRUE(web.Started());
        qputenv("DROVANA_WEB_SCHEME", "http");
        DialogKit::FreshSettings();
        SettingsManager::PropBag()->Loaded = false;
        // Deadlines are the process's: a case that shortened them leaves them so.
        ServiceUtils::SetDeadlines(0, 0);
    }
    // Also runs when a case left early on a failed ASSERT, so a clock installed in it does not
    // reach the next case.
    void TearDown() override { TestClock::Uninstall(); }

    QByteArray Png(int w, int h)
    {
        QImage image(w, h, QImage::Format_ARGB32);
        // A QImage built from a size alone has uninitialised pixels; the fill makes the picture
        // the same on each run.
        image.fill(Qt::red);
        QByteArray bytes;
        // The buffer writes straight into bytes, which therefore has to be declared first and
        // outlive it.
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "PNG");
        return bytes;
    }

    // Runs import steps until the timer stops, with a bound for a loaded
    // machine; the callers check that it stopped.
    void RunImport(RegistrationDialog& dialog)
    {
        // Call this after the click on connect: with the timer not yet active the wait below would
        // end at once. Setting the interval of a running QTimer restarts it, so the next step
        // comes about 20 ms from here instead of a second.
        dialog.FacebookTimer->setInterval(20);
        WaitUntil([&] { return !dialog.FacebookTimer->isActive(); });
    }

    // Counts since the last ClearRequests(). The filter matches part of an entry, so whatever else
    // the entry holds does not matter.
    int ProfileRequests() const { return web.Requests().filter("/facebook/getUserInfo.php").size(); }

    // As a member it outlives the dialogs, which are locals of the case bodies, so the server is
    // still there while a dialog is being destroyed.
    WebStandin web;
};
}  // namespace

TEST_F(RegistrationTest, SaveOnlyWithBothFields)
{
    RegistrationDialog dialog;
    EXPECT_EQ(dialog.windowTitle(), "Drovana - Registration");
    // The doubled ampersand is Qt's way to show a single one instead of marking a shortcut key;
    // the two trailing spaces are part of the label.
    EXPECT_EQ(dialog.pushButtonSave->text(), "Save && Close  ");
    EXPECT_FALSE(dialog.pushButtonSave->isEnabled());
    dialog.lineEditMyName->setText("x");
    EXPECT_FALSE(dialog.pushButtonSave->isEnabled());
    // Neither "x" nor "-" needs to be a proper entry: the button only asks for text in both
    // fields. What the text looks like is checked on accept, as the case with invalid input shows.
    dialog.lineEditMyEmail->setText("-");
    EXPECT_TRUE(dialog.pushButtonSave->isEnabled());
    dialog.lineEditMyName->clear();
    EXPECT_FALSE(dialog.pushButtonSave->isEnabled());
    EXPECT_TRUE(dialog.label_7->text().contains("http://" + web.HostPort() + "/PrivacyPolicy"));
}

TEST_F(RegistrationTest, FailedSignUpsKeepTheDialogOpenWithTheProfileStored)
{
    struct Case {
        const char* what;
        QString body;
        int delayMs;
    };
    // "77" would be a good answer, as "4711" is further down; only its delay of 5.6 seconds makes
    // it fail, so the dialog has to give up on a sign-up before that.
    const Case cases[] = {{"empty", "", 0}, {"not a number", "abc", 0}, {"late", "77", 5600}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        web.Reply("/stats/newUser.php", 200, c.body, c.delayMs);
        RegistrationDialog dialog;
        dialog.lineEditMyName->setText("Anna Berg");
        dialog.lineEditMyEmail->setText("anna@example.org");
        ModalAnswerer answerer;
        // The answer is arranged before the click, because the message box is modal and
        // mouseClick() returns only once it has been closed.
        answerer.Click("OK");
        // Needed for the check further down that the dialog is still visible: one never shown
        // would fail it whatever the sign-up did.
        dialog.show();
        QTest::mouseClick(dialog.pushButtonSave, Qt::LeftButton);
        ASSERT_EQ(answerer.Boxes().size(), 1);
        EXPECT_EQ(answerer.Boxes()[0].className, "QMessageBox");
        EXPECT_EQ(answerer.Boxes()[0].windowTitle, "Drovana");
        EXPECT_TRUE(answerer.Boxes()[0].texts.contains(kFailed));
        EXPECT_TRUE(dialog.isVisible());
        // Name and email are stored although the sign-up failed; only the number the server would
        // have given stays 0.
        EXPECT_EQ(SettingsManager::MyName(), "Anna Berg");
        EXPECT_EQ(SettingsManager::MyEmail(), "anna@example.org");
        EXPECT_EQ(SettingsManager::InstalledVersion(), "1.1.0.10");
        EXPECT_EQ(SettingsManager::PropBag()->UserSID, 0u);
    }
    // The request list is not cleared between the passes, so three entries for three cases mean
    // that a failed sign-up is not tried again by itself.
    EXPECT_TRUE(web.Requests().filter("/stats/newUser.php").size() == 3);
}

TEST_F(RegistrationTest, InvalidInputListsBothMessagesAndSignsNothingUp)
{
    RegistrationDialog dialog;
    dialog.lineEditMyName->setText("Anna-Berg");
    // Differs from the address accepted in the other cases only by the missing ".org".
    dialog.lineEditMyEmail->setText("anna@example");
    ModalAnswerer answerer;
    answerer.Click("OK");
    // Calls accept() directly, without the button, so the check of the input has to sit in
    // accept() itself.
    dialog.accept();
    ASSERT_EQ(answerer.Boxes().size(), 1);
    EXPECT_TRUE(answerer.Boxes()[0].texts.contains(
        "User Name can contain only Letters and Numbers.\nInvalid User Email.\n"));
    // Unlike after a failed sign-up, nothing is stored: the input is checked before the profile is
    // written.
    EXPECT_TRUE(SettingsManager::MyName().isEmpty());
    EXPECT_TRUE(web.Requests().filter("/stats/newUser.php").isEmpty());
}

TEST_F(RegistrationTest, NumberStoresSidAndTheRunAtLoginAnswerSetsTheEntry)
{
    const QString entry = MacHelper::LoginItemPath();
    web.Reply("/stats/newUser.php", 200, "4711");
    // The null string stands for Escape, which has to count as "No".
    for (const QString& answer : {QString("No"), QString()}) {
        // The login entry is created and the setting turned on before each pass, so that finding
        // both gone afterwards proves the answer removed them and they were not merely never set.
        QDir().mkpath(QFileInfo(entry).path());
        QFile file(entry);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.close();
        SettingsManager::PropBag()->ShouldLoadOnStartup = true;
        RegistrationDialog dialog;
        dialog.lineEditMyName->setText("Anna Berg");
        dialog.lineEditMyEmail->setText("anna@example.org");
        ModalAnswerer answerer;
        if (answer.isEmpty())
            answerer.Escape();
        else
            answerer.Click(answer);
        dialog.accept();
        ASSERT_EQ(answerer.Boxes().size(), 1);
        const ModalAnswerer::Box& box = answerer.Boxes()[0];
        EXPECT_EQ(box.windowTitle, "Drovana");
        // The texts are joined because the question is looked for as a part of the box's text, not
        // as a whole entry.
        EXPECT_TRUE(box.texts.join("").contains("<b>Run at Login?</b>"));
        EXPECT_EQ(box.buttons, (QStringList{"Yes", "No"}));
        EXPECT_EQ(dialog.result(), QDialog::Accepted);
        EXPECT_EQ(SettingsManager::PropBag()->UserSID, 4711u);
        EXPECT_FALSE(SettingsManager::PropBag()->ShouldLoadOnStartup);
        EXPECT_FALSE(QFile::exists(entry));
    }
    // The passes above left the setting off, so "Yes" has to turn it on here.
    RegistrationDialog dialog;
    dialog.lineEditMyName->setText("Anna Berg");
    dialog.lineEditMyEmail->setText("anna@example.org");
    ModalAnswerer answerer;
    answerer.Click("Yes");
    dialog.accept();
    EXPECT_TRUE(SettingsManager::PropBag()->ShouldLoadOnStartup);
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
}

TEST_F(RegistrationTest, ImportFillsFieldsAndPictureThroughARelativeRedirect)
{
    // The answer holds name, email and picture address, parted by "---". The address has no host,
    // and neither has the redirect's Location, so the dialog has to complete both from the server
    // it asked.
    web.Reply("/facebook/getUserInfo.php", 200, "Anna Berg---anna@example.org---/pictures/old.png");
    web.ReplyBytes("/pictures/old.png", 302, QByteArray(), QJsonObject{{"Location", "/pictures/anna.png"}});
    web.ReplyBytes("/pictures/anna.png", 200, Png(64, 48));
    UrlCapture::Clear();
    RegistrationDialog dialog;
    QTest::mouseClick(dialog.pushButtonFacebookConnect, Qt::LeftButton);
    ASSERT_EQ(UrlCapture::Urls().size(), 1);
    EXPECT_EQ(UrlCapture::Urls()[0].path(), "/facebook/connect.php");
    EXPECT_EQ(UrlCapture::Urls()[0].query(), "id=" + SettingsManager::MyGUID().toString(QUuid::WithoutBraces));
    // Has to be read before RunImport(), which sets the interval to 20 ms.
    EXPECT_EQ(dialog.FacebookTimer->interval(), 1000);
    RunImport(dialog);
    EXPECT_FALSE(dialog.FacebookTimer->isActive());
    EXPECT_EQ(dialog.ImportState(), 0);
    EXPECT_EQ(dialog.lineEditMyName->text(), "Anna Berg");
    EXPECT_EQ(dialog.lineEditMyEmail->text(), "anna@example.org");
    ASSERT_FALSE(dialog.labelMyPicture->pixmap().isNull());
    // The 64 by 48 picture served above is scaled down to a height of 32.
    EXPECT_EQ(dialog.labelMyPicture->pixmap().height(), 32);
    // The default image is drawn by a style sheet, so that has to be cleared once a real picture
    // is set.
    EXPECT_TRUE(dialog.labelMyPicture->styleSheet().isEmpty());
    // Sent and not waited for by the dialog: the stand-in sees it a moment later.
    ASSERT_TRUE(DialogKit::WebRequestsEnded());
    EXPECT_EQ(web.Requests().filter("/stats/btn.php").size(), 1);
}

TEST_F(RegistrationTest, ImportOfANameAloneEmptiesTheEmailAndEnds)
{
    // Nothing follows the separator: the email is taken as empty and overwrites the old one, and
    // with no picture address the import ends after this one answer.
    web.Reply("/facebook/getUserInfo.php", 200, "Anna---");
    RegistrationDialog dialog;
    dialog.lineEditMyEmail->setText("old@example.org");
    QTest::mouseClick(dialog.pushButtonFacebookConnect, Qt::LeftButton);
    RunImport(dialog);
    EXPECT_FALSE(dialog.FacebookTimer->isActive());
    EXPECT_EQ(dialog.lineEditMyName->text(), "Anna");
    EXPECT_TRUE(dialog.lineEditMyEmail->text().isEmpty());
    EXPECT_TRUE(dialog.labelMyPicture->pixmap().isNull());
}

// Empty and failed answers alike are asked again about once a second until
// the period after the last click on connect is over.
TEST_F(RegistrationTest, UnansweredImportPollsUntilThePeriodAfterTheLastClick)
{
    for (const int status : {200, 500}) {
        SCOPED_TRACE(status);
        // The import's period is measured on this clock, which stands still until Advance(), while
        // the timer and the waits run in real time. However slow the machine, the period ends only
        // where the case says so.
        TestClock::Install(1000000);
        web.Reply("/facebook/getUserInfo.php", status, "");
        web.ClearRequests();
        RegistrationDialog dialog;
        QTest::mouseClick(dialog.pushButtonFacebookConnect, Qt::LeftButton);
        dialog.FacebookTimer->setInterval(20);
        // Asked again and again while the clock stands within the period.
        EXPECT_TRUE(WaitUntil([&] { return ProfileRequests() >= 3; }));
        EXPECT_TRUE(dialog.FacebookTimer->isActive());
        // One second short of the first period's end. The 2000 ms added after the second click
        // lead one second past that end, but only two seconds into the new period.
        TestClock::Advance(RegistrationDialog::kImportPeriodMs - 1000);
        // A second click starts a new period.
        QTest::mouseClick(dialog.pushButtonFacebookConnect, Qt::LeftButton);
        // Set again because a click on connect may put the timer back to its normal pace.
        dialog.FacebookTimer->setInterval(20);
        TestClock::Advance(2000);
        // The second request from now was asked for after the first period's
        // end, and the timer still runs.
        const int before = ProfileRequests();
        EXPECT_TRUE(WaitUntil([&] { return ProfileRequests() >= before + 2; }));
        EXPECT_TRUE(dialog.FacebookTimer->isActive());
        // Now the second period is over as well, by two seconds, so the next steps have to stop
        // the timer without any answer.
        TestClock::Advance(RegistrationDialog::kImportPeriodMs);
        RunImport(dialog);
        EXPECT_FALSE(dialog.FacebookTimer->isActive());
        EXPECT_EQ(dialog.ImportState(), 0);
        EXPECT_TRUE(dialog.lineEditMyName->text().isEmpty());
        TestClock::Uninstall();
    }
}

TEST_F(RegistrationTest, EscapeDuringAnImportRejects)
{
    // With no answer ever sent the import stays in state 1, so Escape is sure to arrive while a
    // request is open.
    web.Silent("/facebook/getUserInfo.php");
    RegistrationDialog dialog;
    dialog.show();
    QTest::mouseClick(dialog.pushButtonFacebookConnect, Qt::LeftButton);
    dialog.FacebookTimer->setInterval(20);
    // The first tick asks for the profile; on a busy machine it may come late.
    EXPECT_TRUE(WaitUntil([&] { return dialog.ImportState() == 1; }, 60000));
    QTest::keyClick(&dialog, Qt::Key_Escape);
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(dialog.result(), QDialog::Rejected);
    // A timer left running would go on asking for the profile behind a closed dialog.
    EXPECT_FALSE(dialog.FacebookTimer->isActive());
}

// A profile answer that never comes ends at its deadline and is asked for
// again, as any failed one, while the import's period lasts.
TEST_F(RegistrationTest, UnansweredImportRequestsEndAtTheirDeadline)
{
    // Half a second for each answer, so that several can run out within the wait; the next case's
    // SetUp undoes it.
    ServiceUtils::SetDeadlines(0, 500);
    web.Silent("/facebook/getUserInfo.php");
    RegistrationDialog dialog;
    QTest::mouseClick(dialog.pushButtonFacebookConnect, Qt::LeftButton);
    dialog.FacebookTimer->setInterval(20);
    // Generous: three deadlines on a loaded machine.
    EXPECT_TRUE(WaitUntil([&] { return web.Requests().filter("/facebook/getUserInfo.php").size() >= 3; }, 30000));
    EXPECT_TRUE(dialog.FacebookTimer->isActive());
    // State 1 again, not 0: the import is still waiting for a profile and has not given up.
    EXPECT_EQ(dialog.ImportState(), 1);
}

TEST_F(RegistrationTest, OversizedOrBrokenPictureLeavesTheDefaultImage)
{
    web.Reply("/facebook/getUserInfo.php", 200, "Anna---anna@example.org---/big.png");
    // Ten bytes over the limit, and no image format either.
    web.ReplyBytes("/big.png", 200, QByteArray(RegistrationDialog::kMaxPictureBytes + 10, 'x'));
    RegistrationDialog dialog;
    QTest::mouseClick(dialog.pushButtonFacebookConnect, Qt::LeftButton);
    RunImport(dialog);
    EXPECT_FALSE(dialog.FacebookTimer->isActive());
    EXPECT_TRUE(dialog.labelMyPicture->pixmap().isNull());
    // The same style sheet that a successful import clears.
    EXPECT_EQ(dialog.labelMyPicture->styleSheet(), "image: url(:/Common/DefaultUser);");
}

// The import keeps no answer bigger than it needs: a profile answer over
// 64 KiB or a picture over kMaxPictureBytes is cut off while it arrives (the
// server sees the client hang up), taken for no answer, and not asked for
// again.
TEST_F(RegistrationTest, OversizedAnswersAreCutOffWhileTheyArrive)
{
    constexpr qint64 kBodyBytes = 16 * 1024 * 1024;
    auto fates = [&](const QString& path) { return web.Sent(path); };
    for (bool withLength : {true, false}) {
        SCOPED_TRACE(withLength ? "announced" : "streamed");
        // The piece is 7 bytes long, so 16777216 / 7 = 2396745 repeats make a body of 16777215
        // bytes.
        web.ReplyRepeated("/facebook/getUserInfo.php", 200, "Anna---", kBodyBytes / 7, withLength);
        // The entries add up over both passes, so each check compares with the count taken just
        // before.
        const int profiles = fates("/facebook/getUserInfo.php").size();
        {
            RegistrationDialog dialog;
            QTest::mouseClick(dialog.pushButtonFacebookConnect, Qt::LeftButton);
            RunImport(dialog);
            EXPECT_FALSE(dialog.FacebookTimer->isActive());
            // The body begins with "Anna---", which would give a name if the part that had arrived
            // were used.
            EXPECT_TRUE(dialog.lineEditMyName->text().isEmpty());
        }
        // The server may notice the hang-up only after the import has ended, hence the wait before
        // counting.
        ASSERT_TRUE(WaitUntil([&] { return fates("/facebook/getUserInfo.php").size() > profiles; }, 20000));
        EXPECT_EQ(fates("/facebook/getUserInfo.php").size(), profiles + 1) << "not asked for again";
        EXPECT_TRUE(fates("/facebook/getUserInfo.php").last().endsWith(" cut"));

        web.Reply("/facebook/getUserInfo.php", 200, "Anna---anna@example.org---/huge.png");
        web.ReplyRepeated("/huge.png", 200, "x", kBodyBytes, withLength);
        const int pictures = fates("/huge.png").size();
        {
            RegistrationDialog dialog;
            QTest::mouseClick(dialog.pushButtonFacebookConnect, Qt::LeftButton);
            RunImport(dialog);
            EXPECT_FALSE(dialog.FacebookTimer->isActive());
            // Only the picture is dropped; the name from the profile answer stays.
            EXPECT_EQ(dialog.lineEditMyName->text(), "Anna");
            EXPECT_TRUE(dialog.labelMyPicture->pixmap().isNull());
        }
        ASSERT_TRUE(WaitUntil([&] { return fates("/huge.png").size() > pictures; }, 20000));
        EXPECT_EQ(fates("/huge.png").size(), pictures + 1) << "not asked for again";
        EXPECT_TRUE(fates("/huge.png").last().endsWith(" cut")) << fates("/huge.png").last().toStdString();
    }
}
