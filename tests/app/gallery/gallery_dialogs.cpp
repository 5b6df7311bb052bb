// Gallery of the dialogs: the preferences on each page, the folder-change
// wizard in its three stages, the sign-up, send-to with a package of five
// files, the share-created note with a long text and the about box.
#include <QApplication>
#include <QDateTime>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include "aboutdialog.h"
#include "folderchangewizard.h"
#include "gallery.h"
#include "registrationdialog.h"
#include "sendtocontactdialog.h"
#include "settingsdialog.h"
#include "settingsmanager.h"
#include "sharecreateddialog.h"
#include "sharelink.h"
#include "usercontact.h"
#include "usercontactmanager.h"

namespace
{
// The settings and data of these cases live in a folder of their own.
void PrepareProfile()
{
    // Made on the first call and kept until the process ends. Later calls return at once, so the
    // contacts are added only once however many cases run.
    static QTemporaryDir* home = nullptr;
    if (home != nullptr)
        return;
    home = new QTemporaryDir;
    // The folders are set before the settings are used below, so that paths looked up from here on
    // lead into the temporary folder and not into the user's own profile.
    qputenv("XDG_CONFIG_HOME", (home->path() + "/config").toUtf8());
    qputenv("XDG_DATA_HOME", (home->path() + "/data").toUtf8());
    QApplication::setOrganizationName("Varnholt");
    QApplication::setApplicationName("Drovana");
    // The about page and the about box are expected to show this in two parts, "1.1" as the
    // version and "0.10" as the build.
    QApplication::setApplicationVersion("1.1.0.10");
    SettingsManager::PropertyBag* bag = SettingsManager::PropBag();
    bag->Loaded = false;
    SettingsManager::SetMyName("Anna Berg");
    SettingsManager::SetMyEmail("anna.berg@example.org");
    SettingsManager::SetDownloadFolder(home->path());
    bag->MaxDownloads = 4;
    bag->MaxUploads = 3;
    bag->BandWidth = 1;
    const char* names[][2] = {{"Bob Stone", "bob@example.org"},     {"alice Moor", "alice@example.org"},
                              {"Carla Diaz", "carla@example.org"},  {"Anders Lund", "anders@example.org"},
                              {"Beatrix Kol", "bea@example.org"},   {"Chen Wei", "chen@example.org"}};
    int second = 0;
    for (auto& n : names) {
        auto* contact = new UserContact(QUuid::createUuid(), n[0], n[1], 2);
        // The seconds grow by 60 for each contact, giving 9:01 up to 9:06, so no two contacts
        // share a time.
        contact->LastContactTime = QDateTime(QDate(2026, 12, 1), QTime(9, 0)).addSecs(60 * ++second);
        UserContactManager::Container()->Contacts.insert(contact->UID, contact);
    }
}
}  // namespace

TEST(Gallery, PreferencesPages)
{
    PrepareProfile();
    struct Page {
        int page;
        const char* file;
        QStringList texts;
    };
    // The first number is the page index given to SetCurrentTab(). Index 1 is left out, so the
    // numbers are not the row numbers of this table.
    const Page pages[] = {
        {0, "preferences-general", {"General", "Start Drovana automatically with System", "Download files to:", "Change", "OK", "Cancel"}},
        {2, "preferences-traffic", {"Traffic", "Transfer speed mode:", "Fast", "Normal (Recommended)", "Slow", "Receiving:", "Sending:"}},
        {3, "preferences-profile", {"Profile", "Name:", "Email:", "My Picture:", "Choose", "Reset", "Required"}},
        {4, "preferences-contacts", {"Contacts", "Delete 0 Contacts"}},
        {5, "preferences-about", {"About Drovana", "Version:", "1.1", "Build:", "0.10", "64 - Bit Operating System"}},
    };
    for (const Page& p : pages) {
        // A new dialog for each page, so that nothing set on one page shows up in the next
        // picture.
        SettingsDialog dialog;
        dialog.SetCurrentTab(p.page, "");
        dialog.move(300, 120);
        EXPECT_EQ(Gallery::Shot(&dialog, p.file, p.texts), QStringList()) << p.file;
    }
}

TEST(Gallery, FolderChangeWizardStages)
{
    PrepareProfile();
    // The index is the stage: the question, the move under way and the result.
    const QStringList texts[] = {
        {"You are about to move your incoming Drovana folder", "Yes", "No"},
        {"Please wait...", "Close"},
        {"You have successfully moved the location of Drovana incoming folder.", "Close"},
    };
    for (int stage = 0; stage < 3; ++stage) {
        FolderChangeWizard wizard;
        wizard.progressBar->setMaximum(6);
        // Sets the bar by hand to 0, 3 and 6 of 6, since no files are moved here: empty, half and
        // full for the three stages.
        wizard.progressBar->setValue(stage == 0 ? 0 : stage == 1 ? 3 : 6);
        wizard.SetStage(stage);
        wizard.move(400, 300);
        EXPECT_EQ(Gallery::Shot(&wizard, QString("folderchange-stage%1").arg(stage), texts[stage]), QStringList());
    }
}

// A styled button with the keyboard focus looks as it does without: no
// dotted rectangle over its picture and text.
TEST(Gallery, StyledButtonsDrawNoFocusRectangle)
{
    PrepareProfile();
    FolderChangeWizard wizard;
    wizard.SetStage(0);
    wizard.move(400, 300);
    wizard.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&wizard));
    wizard.activateWindow();
    // A widget only gets the keyboard focus in an active window, so without this the waits below
    // would run out.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&wizard));
    // Focus alone must not make a button the default: only the focus differs.
    const QList<QPushButton*> buttons = wizard.findChildren<QPushButton*>();
    for (QPushButton* button : buttons)
        button->setAutoDefault(false);
    int checked = 0;
    for (QPushButton* button : buttons) {
        // The wizard also holds buttons of its other stages. A hidden one cannot take the focus.
        if (!button->isVisible())
            continue;
        button->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(QTest::qWaitFor([button] { return button->hasFocus(); }, 60000));
        // The two pictures are taken of the same button, one with and one without the focus, so
        // any difference comes from the focus alone.
        const QImage focused = button->grab().toImage();
        button->clearFocus();
        ASSERT_TRUE(QTest::qWaitFor([button] { return !button->hasFocus(); }, 60000));
        EXPECT_EQ(focused, button->grab().toImage()) << button->text().toStdString();
        ++checked;
    }
    // The first stage shows "Yes" and "No", so at least two buttons have to be compared.
    EXPECT_GE(checked, 2);
}

TEST(Gallery, SignUp)
{
    PrepareProfile();
    RegistrationDialog dialog;
    dialog.move(400, 150);
    EXPECT_EQ(Gallery::Shot(&dialog, "signup",
                            {"Welcome to Drovana!", "Add Details Manually", "My Name:", "My Email:", "OR",
                             "Use Facebook Account", "Save  Close"}),
              QStringList());
}

// The "OR" between the two ways of signing up stands right on top of its
// divider line.
TEST(Gallery, SignUpOrSitsOnItsLine)
{
    PrepareProfile();
    RegistrationDialog dialog;
    dialog.move(400, 150);
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    QWidget* label = dialog.findChild<QLabel*>("label_2");
    // The line is looked up as a frame by its object name; renaming it or the label in the form
    // stops the case at the check below.
    QWidget* line = dialog.findChild<QFrame*>("line");
    ASSERT_TRUE(label && line);
    // geometry() is relative to the parent, so the two places can be compared only between
    // siblings.
    ASSERT_EQ(label->parentWidget(), line->parentWidget());
    // bottom() is the last row inside the label. A label in rows 100 to 119 with a line starting
    // at 120 gives a gap of 1, which is the two touching.
    const int gap = line->geometry().top() - label->geometry().bottom();
    EXPECT_GE(gap, 0);
    EXPECT_LE(gap, 10);
    // The divider runs from top to bottom, so it is the longer one.
    EXPECT_GT(line->height(), label->height());
}

TEST(Gallery, SendToWithFiveFiles)
{
    PrepareProfile();
    // Declared before the dialog and so destroyed after it: the dialog is given a pointer to this
    // object.
    ShareLink share;
    share.BaseFolder = "/tmp/holiday/";
    const char* files[] = {"beach.jpg", "sunset.jpg", "dinner.jpg", "hotel.pdf", "tickets.pdf"};
    for (const char* f : files)
        share.Files.append(new ShareLinkFile(f, 2400000, QByteArray(), "holiday"));
    SendToContactDialog dialog;
    dialog.SetShareLink(&share);
    // Picks the second contact by sending the tree's own click signal, without a mouse. The tree
    // needs at least two rows for this, which the contacts of PrepareProfile() are there for.
    emit dialog.treeWidgetContacts->itemClicked(dialog.treeWidgetContacts->topLevelItem(1), 0);
    dialog.move(500, 150);
    // Five files of 2400000 bytes are 12000000 bytes; divided by 1048576 that is 11.44, shown as
    // "11.4 MB".
    EXPECT_EQ(Gallery::Shot(&dialog, "sendto-five-files",
                            {"Send to", "5", "beach.jpg", "11.4 MB", "Click here to add message (optional)",
                             "Send"}),
              QStringList());
}

// The file names are elided to the label, never cut mid-word, and the whole
// list is in the label's tool tip.
TEST(Gallery, SendToElidesFileNames)
{
    PrepareProfile();
    ShareLink share;
    share.BaseFolder = "/tmp/holiday/";
    const QStringList files = {"beach.jpg", "sunset.jpg", "dinner.jpg", "hotel.pdf", "tickets.pdf"};
    for (const QString& f : files)
        share.Files.append(new ShareLinkFile(f, 2400000, QByteArray(), "holiday"));
    SendToContactDialog dialog;
    dialog.SetShareLink(&share);
    dialog.move(500, 150);
    // Shown before the label is measured, because the text is shortened to a width that only the
    // finished layout gives.
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    QLabel* label = dialog.labelFiles;
    // 0x2026 is the ellipsis character. Its presence also proves that the five names were too long
    // for the label, without which the width check would say little.
    EXPECT_TRUE(label->text().endsWith(QChar(0x2026))) << label->text().toStdString();
    // Measured with the label's own font against the area inside its margins.
    EXPECT_LE(label->fontMetrics().horizontalAdvance(label->text()), label->contentsRect().width());
    for (const QString& f : files)
        EXPECT_TRUE(label->toolTip().contains(f)) << f.toStdString();
}

TEST(Gallery, ShareCreatedLongText)
{
    PrepareProfile();
    QString text = "<b>beach.jpg, sunset.jpg, dinner.jpg, hotel.pdf, tickets.pdf</b> are shared.<br><br>"
                   "Your link <a href=\"https://www.drovana.com/fl.php?ID=a8Kx2\">https://www.drovana.com/fl.php?ID=a8Kx2</a>"
                   " was copied to the clipboard.<br><br>";
    // Six copies of the sentence make the text long enough to wrap over many lines.
    for (int i = 0; i < 6; ++i)
        text += "Paste it into an e-mail, a chat or a document; whoever opens it can download the files. ";
    ShareCreatedDialog dialog;
    dialog.SetText(text);
    dialog.move(350, 150);
    EXPECT_EQ(Gallery::Shot(&dialog, "share-created-long", {"Close"}), QStringList());
    // Shot() has shown the dialog by now, so the sizes are final. heightForWidth() is the height
    // the wrapped text needs at the label's width; a smaller label would cut its last lines.
    EXPECT_GE(dialog.labelText->height(), dialog.labelText->heightForWidth(dialog.labelText->width()));
    // The dialog may take half of the available width, but 400 pixels are allowed in any case: the
    // limit is 720 on a screen 1440 wide and still 400 on one 700 wide.
    EXPECT_LE(dialog.width(), qMax(400, dialog.screen()->availableGeometry().width() / 2));
}

// The picture keeps a margin from the caption and the body's edge, and the
// text starts a short gap after it: no wide empty gutter.
TEST(Gallery, ShareCreatedPictureBesideText)
{
    PrepareProfile();
    ShareCreatedDialog dialog;
    dialog.SetText("<b>report.pdf</b> is shared.<br><br>Your link was copied to the clipboard.");
    dialog.move(350, 150);
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    QLabel* picture = dialog.findChild<QLabel*>("labelPicture");
    ASSERT_NE(picture, nullptr);
    // Picture and text are both mapped to the body frame, as their own positions count from their
    // parents, which need not be the same.
    const QRect place(picture->mapTo(dialog.frameBody, QPoint()), picture->size());
    EXPECT_GE(place.top(), 12);
    EXPECT_GE(place.left(), 12);
    const int textLeft = dialog.labelText->mapTo(dialog.frameBody, QPoint()).x();
    // Counts from the right edge of the picture itself and not of its label, since a label wider
    // than its picture would hide an empty strip. The gap must be 12 to 32 pixels.
    EXPECT_GE(textLeft - (place.left() + picture->pixmap().width()), 12);
    EXPECT_LE(textLeft - (place.left() + picture->pixmap().width()), 32);
    // The text was set with markup, and "report.pdf is shared." is found because ShownTexts() also
    // lists the plain form.
    EXPECT_EQ(Gallery::Shot(&dialog, "share-created-short", {"Close", "report.pdf is shared."}), QStringList());
}

TEST(Gallery, AboutBox)
{
    PrepareProfile();
    AboutDialog box;
    box.move(500, 250);
    // The version and the build come from the application version set in PrepareProfile(), which
    // therefore has to run before the box is built.
    EXPECT_EQ(Gallery::Shot(&box, "about-box",
                            {"About", "Version:", "1.1", "Build:", "0.10", "System:", "64 - Bit Operating System",
                             "Platform:", "OK"}),
              QStringList());
}
