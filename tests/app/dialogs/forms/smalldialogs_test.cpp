// The about box, the share-created note and the folder-change wizard.
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QSysInfo>
#include <QTest>
#include <gtest/gtest.h>

#include "aboutdialog.h"
#include "customframeplugin.h"
#include "dialogkit.h"
#include "folderchangewizard.h"
#include "settingsmanager.h"
#include "sharecreateddialog.h"

TEST(AboutDialogTest, ShowsVersionBuildWordSizeAndSystem)
{
    DialogKit::FreshSettings();  // not in debug mode
    // The two labels below split this number: the first two parts, 1.1, are the version and the
    // last two, 0.10, the build. A new version number needs all three expectations changed.
    ASSERT_EQ(QCoreApplication::applicationVersion(), "1.1.0.10");
    AboutDialog box;
    EXPECT_EQ(box.windowTitle(), "About");
    EXPECT_EQ(box.ui.Caption->TitleText(), "About");
    EXPECT_EQ(box.ui.labelVersion->text(), "1.1");
    EXPECT_EQ(box.ui.labelBuild->text(), "0.10");
    // The box's own pairing: "System:" shows the word size.
    EXPECT_EQ(box.ui.label_35->text(), "System:");
    EXPECT_EQ(box.ui.labelPlatform->text(),
              QString(QSysInfo::WordSize == 64 ? "64" : "32") + " - Bit Operating System");
    EXPECT_EQ(box.ui.label_34->text(), "Platform:");
    EXPECT_EQ(box.ui.labelSystem->text(), QSysInfo::prettyProductName());
    EXPECT_TRUE(box.ui.lineEditMyGUID->text().isEmpty());
    // The box is not shown in this case, so visibility is asked relative to the box; isVisible
    // would be false for any button.
    EXPECT_FALSE(box.ui.Caption->MaximizeButton()->isVisibleTo(&box));
    EXPECT_FALSE(box.ui.Caption->MinimizeButton()->isVisibleTo(&box));
}

TEST(AboutDialogTest, DebugModeShowsTheBracedOwnId)
{
    // A fixed id makes the expected text known. QUuid::toString puts braces round it, and the
    // field has to show them too.
    const QUuid own("{0aaaaaaa-0000-4000-8000-000000000001}");
    SettingsManager::PropBag()->Loaded = false;
    SettingsManager::SetMyGUID(own);
    // Set before the box is built, because the id is expected right after construction.
    SettingsManager::PropBag()->DebugMode = true;
    AboutDialog box;
    EXPECT_EQ(box.ui.lineEditMyGUID->text(), own.toString());
    EXPECT_TRUE(box.ui.lineEditMyGUID->isReadOnly());
    EXPECT_EQ(box.ui.lineEditMyGUID->focusPolicy(), Qt::NoFocus);
}

TEST(AboutDialogTest, OkAcceptsAndCaptionCloseRejects)
{
    AboutDialog box;
    box.show();
    QTest::mouseClick(box.ui.buttonBox->button(QDialogButtonBox::Ok), Qt::LeftButton);
    EXPECT_EQ(box.result(), QDialog::Accepted);
    // The same box is opened again after an accepted end, so the Rejected below cannot be left
    // over from the OK click.
    box.show();
    emit box.ui.Caption->CloseButtonClicked();
    EXPECT_FALSE(box.isVisible());
    EXPECT_EQ(box.result(), QDialog::Rejected);
}

TEST(ShareCreatedDialogTest, LongTextOpensTallEnoughWithinTheWidthBounds)
{
    // One short line, thirty repeated sentences and a link: enough text to wrap over many lines at
    // any permitted width.
    QString text = "<b>Holiday photos.zip</b> was shared.<br>";
    for (int i = 0; i < 30; ++i)
        text += "The link was copied to the clipboard, paste it into an e-mail or a chat message. ";
    text += "<br><a href=\"https://example.invalid/fl.php?ID=abc\">https://example.invalid/fl.php?ID=abc</a>";
    ShareCreatedDialog dialog;
    dialog.SetText(text);
    dialog.show();
    DialogKit::Settle();
    const int half = dialog.screen()->availableGeometry().width() / 2;
    EXPECT_GE(dialog.width(), 400);
    // On a screen less than 800 wide, half of it is below the minimum of 400, and the minimum
    // wins: a width of 600 gives a half of 300, but the bound stays 400.
    EXPECT_LE(dialog.width(), qMax(400, half));
    // Every line fits: the label is at least as tall as its text at its width.
    EXPECT_GE(dialog.labelText->height(), dialog.labelText->heightForWidth(dialog.labelText->width()));
    const int longHeight = dialog.height();

    ShareCreatedDialog shortOne;
    shortOne.SetText("report.pdf was shared.");
    shortOne.show();
    DialogKit::Settle();
    // Guards against a fixed height that would fit the long text but leave a short one in an
    // oversized window.
    EXPECT_LT(shortOne.height(), longHeight);
    // With this off, QLabel reports a clicked link through its signal instead of opening it
    // itself.
    EXPECT_FALSE(dialog.labelText->openExternalLinks());
}

TEST(ShareCreatedDialogTest, CloseEscapeAndCaptionEndTheDialogAndNothingMaximises)
{
    ShareCreatedDialog dialog;
    dialog.SetText("x");
    dialog.show();
    // Maximising is tried both through the caption's signal and by a direct call, and neither may
    // expand the window.
    emit dialog.Caption->MaximizeButtonClicked();
    dialog.DoMaximizeRestore();
    EXPECT_FALSE(dialog.FramePlugin()->IsExpanded());
    QTest::mouseClick(dialog.buttonBox->button(QDialogButtonBox::Close), Qt::LeftButton);
    EXPECT_FALSE(dialog.isVisible());
    // 0 is QDialog::Rejected: the Close button of a button box has the reject role.
    EXPECT_EQ(dialog.result(), 0);
    dialog.show();
    QTest::keyClick(&dialog, Qt::Key_Escape);
    EXPECT_FALSE(dialog.isVisible());
    dialog.show();
    emit dialog.Caption->CloseButtonClicked();
    EXPECT_FALSE(dialog.isVisible());
}

TEST(FolderChangeWizardTest, StagesSetTextButtonsAndClosing)
{
    struct Row {
        int stage;
        QString textStart;
        QDialogButtonBox::StandardButtons buttons;
        bool enabled;
    };
    // One wizard goes through all rows in order, so each stage must set everything afresh: stage 2
    // has to enable again what stage 1 disabled. Stage 5 stands for a number without a text of its
    // own and must still leave a way to close.
    const Row rows[] = {
        {0, "You are about to move your incoming Drovana folder", QDialogButtonBox::Yes | QDialogButtonBox::No, true},
        {1, "Moving your incoming Drovana folder to a new location.<br>Please wait...", QDialogButtonBox::Close, false},
        {2, "You have successfully moved the location of Drovana incoming folder.<br>", QDialogButtonBox::Close, true},
        {5, "", QDialogButtonBox::Close, true},
    };
    FolderChangeWizard wizard;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.stage);
        wizard.SetStage(row.stage);
        // Handled apart because every string starts with an empty one, so startsWith would pass
        // whatever the label shows.
        if (row.textStart.isEmpty())
            EXPECT_TRUE(wizard.labelText->text().isEmpty());
        else
            EXPECT_TRUE(wizard.labelText->text().startsWith(row.textStart));
        EXPECT_EQ(wizard.buttonBox->standardButtons(), row.buttons);
        EXPECT_EQ(wizard.buttonBox->isEnabled(), row.enabled);
        EXPECT_EQ(wizard.Caption->CloseButton()->isEnabled(), row.enabled);
    }
}

TEST(FolderChangeWizardTest, EscapeIsIgnoredWhileMovingAndAnswersNoFirst)
{
    FolderChangeWizard wizard;
    wizard.show();
    // No stage has been set yet. A new wizard can be left with Escape, and that counts as a
    // refusal.
    QTest::keyClick(&wizard, Qt::Key_Escape);
    EXPECT_FALSE(wizard.isVisible());
    EXPECT_EQ(wizard.result(), QDialog::Rejected);

    wizard.SetStage(1);
    wizard.show();
    QTest::keyClick(&wizard, Qt::Key_Escape);
    emit wizard.Caption->CloseButtonClicked();
    // Escape, the caption's signal and a direct reject are all tried, since closing during the
    // move must be blocked whichever way it is asked for.
    wizard.reject();
    EXPECT_TRUE(wizard.isVisible());

    wizard.SetStage(2);
    // The wizard is still open from stage 1, so no new show is needed. The same key that was
    // ignored there closes it now.
    QTest::keyClick(&wizard, Qt::Key_Escape);
    EXPECT_FALSE(wizard.isVisible());
}

TEST(FolderChangeWizardTest, FailureEndingNamesTheDownloadsLeftBehind)
{
    FolderChangeWizard wizard;
    wizard.SetStage(1);
    // The label takes markup, as the line breaks in the stage texts show. Without escaping,
    // "<photos>" would be read as a tag and vanish from the name.
    wizard.SetFailedDownloads({"Holiday <photos>", "report.pdf"});
    EXPECT_TRUE(wizard.labelText->text().contains("Holiday &lt;photos&gt;"));
    EXPECT_TRUE(wizard.labelText->text().contains("report.pdf"));
    // Stage 1 had disabled the buttons, so the failure text must also end that state, or the user
    // could not close the wizard.
    EXPECT_TRUE(wizard.buttonBox->isEnabled());
    EXPECT_TRUE(wizard.Caption->CloseButton()->isEnabled());
}
