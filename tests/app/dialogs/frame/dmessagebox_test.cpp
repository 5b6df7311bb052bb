// The styled message box and the dialog pattern's input check, answered by
// the modal answerer as a user would: buttons, the caption's close, Escape.
#include <QDesktopServices>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <memory>

#include "cmessagebox.h"
#include "customframeplugin.h"
#include "dialogtemplate.h"
#include "dmessagebox.h"
#include "modalanswerer.h"
#include "ui_dmessagebox.h"

namespace
{
// Receives the links the application hands to the desktop.
class LinkRecorder : public QObject
{
    Q_OBJECT

public:
    QStringList opened;

public slots:
    // QDesktopServices calls this slot by name, through the string "Open" given to
    // setUrlHandler(), so the two have to be renamed together.
    void Open(const QUrl& url) { opened << url.toString(); }
};

// The non-empty text from ValidateInput() counts as an input error: accept() shows it in a message
// box and leaves the dialog open, so a test has to end the dialog with reject().
class StrictDialog : public DialogTemplate
{
public:
    QString ValidateInput() override { return "Please enter your name.\n"; }
};
}  // namespace

// Runs the static functions from one table. Such a call blocks until its box closes, so the answer
// is queued first and the box is examined afterwards through what the answerer recorded. OK and
// Yes give 1; No, Cancel, the caption's close and Escape give 0.
TEST(DMessageBox, StaticBoxesReturnOneOnlyForAcceptingButtons)
{
    struct Case
    {
        const char* name;
        // Wrapped in a function so that the box opens after the loop has queued its answer, not
        // while the table is being built.
        std::function<int()> run;
        QString answer;  // empty: Escape
        int result;
        QStringList buttons;
    };
    // The labels are compared in this order. The caption's close is not among them, although the
    // answerer can click it by its name, MacCloseButton.
    const QStringList ok = {"OK"}, yesNo = {"Yes", "No"};
    const Case cases[] = {
        {"information Ok", [] { return DMessageBox::information(nullptr, "Title", "Text"); }, "OK", 1, ok},
        {"information caption close",
         [] { return DMessageBox::information(nullptr, "Title", "Text"); }, "MacCloseButton", 0, ok},
        {"information Escape", [] { return DMessageBox::information(nullptr, "Title", "Text"); }, "", 0, ok},
        {"warning Ok", [] { return DMessageBox::warning(nullptr, "Title", "Text"); }, "OK", 1, ok},
        {"question Yes",
         [] { return DMessageBox::question(nullptr, "Title", "Text", DMessageBox::Yes | DMessageBox::No); }, "Yes", 1,
         yesNo},
        {"question No",
         [] { return DMessageBox::question(nullptr, "Title", "Text", DMessageBox::Yes | DMessageBox::No); }, "No", 0,
         yesNo},
        {"three-argument question", [] { return DMessageBox::question(nullptr, "Title", "Text"); }, "Yes", 1, yesNo},
        {"information Ok and Cancel, Cancel",
         [] { return DMessageBox::information(nullptr, "Title", "Text", DMessageBox::Ok | DMessageBox::Cancel); },
         "Cancel", 0, {"OK", "Cancel"}},
        {"error Ok", [] { return DMessageBox::error(nullptr, "Title", "Text"); }, "OK", 1, ok},
    };
    for (const Case& c : cases) {
        // A new answerer for each case starts with no recorded boxes, so the count of 1 below
        // belongs to this case alone.
        ModalAnswerer answerer;
        if (c.answer.isEmpty())
            answerer.Escape();
        else
            answerer.Click(c.answer);
        EXPECT_EQ(c.run(), c.result) << c.name;
        // Stops the test here on a wrong count, because first() below needs a non-empty list.
        ASSERT_EQ(answerer.Boxes().size(), 1) << c.name;
        const ModalAnswerer::Box& box = answerer.Boxes().first();
        EXPECT_EQ(box.className, "DMessageBox") << c.name;
        EXPECT_TRUE(box.texts.contains("Title")) << c.name;  // the caption's title
        EXPECT_TRUE(box.texts.contains("Text")) << c.name;
        EXPECT_EQ(box.buttons, c.buttons) << c.name;
        EXPECT_EQ(answerer.Unexpected(), 0) << c.name;
    }
}

// The role given to addButton() decides the result: the custom button with AcceptRole makes exec()
// return 1, the standard Close button 0. The recorded labels also show that custom and standard
// buttons appear together.
TEST(DMessageBox, CustomBoxWithUpdateNowAndClose)
{
    for (const QString& answer : {QString("Update Now"), QString("Close")}) {
        DMessageBox box(nullptr);
        box.addButton("Update Now", DMessageBox::AcceptRole);
        box.addButton(DMessageBox::Close);
        box.setText("A new version is available.");
        box.setIcon(DMessageBox::Information);
        ModalAnswerer answerer;
        answerer.Click(answer);
        EXPECT_EQ(box.exec(), answer == "Update Now" ? 1 : 0);
        ASSERT_EQ(answerer.Boxes().size(), 1);
        EXPECT_EQ(answerer.Boxes().first().buttons, QStringList({"Update Now", "Close"}));
    }
}

// A click on an ActionRole button does not end exec(). The answerer then meets the same box again
// and records it a second time, so the two entries stand for one box: answered first by Later,
// then by Escape, which ends exec() with 0.
TEST(DMessageBox, ButtonOfAnotherRoleLeavesTheBoxOpen)
{
    DMessageBox box(nullptr);
    box.addButton("Later", DMessageBox::ActionRole);
    box.setText("Text");
    ModalAnswerer answerer;
    // The answers are used in the order they are queued. Escape has to come second, since Later
    // leaves the modal loop running.
    answerer.Click("Later");
    answerer.Escape();
    EXPECT_EQ(box.exec(), 0);
    ASSERT_EQ(answerer.Boxes().size(), 2);
    EXPECT_EQ(answerer.Boxes().at(0).answer, "Later");
    EXPECT_EQ(answerer.Boxes().at(1).answer, "Escape");
}

// A box that was given no buttons must still have a way out, or exec() would block for good. Both
// ways return 0, the same as a refusal.
TEST(DMessageBox, BoxWithoutButtonsClosesByCaptionOrEscape)
{
    // The empty string stands for Escape, as in the table of the static boxes.
    for (const QString& answer : {QString("MacCloseButton"), QString()}) {
        DMessageBox box(nullptr);
        box.setText("Working...");
        // No default OK is added, neither by the constructor nor by setText().
        EXPECT_TRUE(box.Form()->buttonBox->buttons().isEmpty());
        ModalAnswerer answerer;
        if (answer.isEmpty())
            answerer.Escape();
        else
            answerer.Click(answer);
        EXPECT_EQ(box.exec(), 0);
        EXPECT_EQ(answerer.Boxes().size(), 1);
        EXPECT_EQ(answerer.Unexpected(), 0);
    }
}

// Icon numbers 1 to 6 give a picture. The loop also takes 0 and 7, the values just outside that
// range, which must leave the label's pixmap null rather than fail.
TEST(DMessageBox, IconsOutsideTheTableShowNone)
{
    for (int icon = 0; icon <= 7; ++icon) {
        DMessageBox box(DMessageBox::Icon(icon), "t", "x", DMessageBox::Ok, nullptr);
        const bool shown = !box.Form()->label_icon->pixmap().isNull();
        EXPECT_EQ(shown, icon >= 1 && icon <= 6) << icon;
    }
    // A pixmap passed directly does not go through the icon numbers. The check also needs the
    // resource to be built into the test, as a missing one loads as a null pixmap.
    DMessageBox box(nullptr);
    box.setIcon(QPixmap(":/NotificationIcon/ShareContact"));
    EXPECT_FALSE(box.Form()->label_icon->pixmap().isNull());
}

// The width stays between 400 pixels and half the screen's available width; text that needs more
// room wraps and makes the box higher. With 1440 pixels available, for example, the upper bound is
// 720.
TEST(DMessageBox, LongTextKeepsTheWidthWithinItsBounds)
{
    QString text;
    // 60 sentences of 45 characters make 2700 characters, far too many for one line at half a
    // screen's width.
    for (int i = 0; i < 60; ++i)
        text += "This is a long explanation that keeps going. ";
    DMessageBox box(DMessageBox::Warning, "Long", text, DMessageBox::Ok, nullptr);
    box.show();
    // Lets the events caused by show() run, so that the sizes read below are the settled ones.
    QCoreApplication::processEvents();
    const int half = box.screen()->availableGeometry().width() / 2;
    EXPECT_GE(box.width(), 400);
    EXPECT_LE(box.width(), half);
    EXPECT_EQ(box.maximumWidth(), half);
    EXPECT_GT(box.height(), 160);  // grew in height for the wrapped text

    // The opposite case: a text this short must not shrink the box below 400 x 160.
    DMessageBox shortBox(DMessageBox::Information, "Short", "Done.", DMessageBox::Ok, nullptr);
    shortBox.show();
    QCoreApplication::processEvents();
    EXPECT_GE(shortBox.width(), 400);
    EXPECT_GE(shortBox.height(), 160);
}

// Setting the text of a standard button the box does not have must not create it: the count stays
// 1 and reading the text back gives an empty string. The same call on the existing OK button does
// change its label.
TEST(DMessageBox, ButtonTextOfAMissingButtonChangesNothing)
{
    DMessageBox box(DMessageBox::Question, "t", "x", DMessageBox::Ok, nullptr);
    box.setButtonText(DMessageBox::Cancel, "Never");
    EXPECT_EQ(box.Form()->buttonBox->buttons().size(), 1);
    EXPECT_EQ(box.buttonText(DMessageBox::Cancel), QString());
    box.setButtonText(DMessageBox::Ok, "Fine");
    EXPECT_EQ(box.buttonText(DMessageBox::Ok), "Fine");
}

TEST(DMessageBox, FrameParameters)
{
    // Set around the constructor alone, so the box has to pick the value up while it is built.
    // Removing it afterwards keeps it from the tests that follow in this process.
    qputenv("DROVANA_NO_SHADOW", "0");
    DMessageBox box(nullptr);
    qunsetenv("DROVANA_NO_SHADOW");
    EXPECT_TRUE(box.windowFlags() & Qt::FramelessWindowHint);
    EXPECT_TRUE(box.testAttribute(Qt::WA_TranslucentBackground));
    EXPECT_FALSE(box.FramePlugin()->IsResizable());
    // The box has not been shown, so isVisible() would be false for all four buttons.
    // isVisibleTo() tells whether a button would appear once the box is shown.
    EXPECT_FALSE(box.Form()->Caption->MaximizeButton()->isVisibleTo(&box));
    EXPECT_FALSE(box.Form()->Caption->RestoreButton()->isVisibleTo(&box));
    EXPECT_FALSE(box.Form()->Caption->MinimizeButton()->isVisibleTo(&box));
    EXPECT_TRUE(box.Form()->Caption->CloseButton()->isVisibleTo(&box));
    // Margins 0: the very edge of the box is the band.
    box.resize(400, 160);
    // x = 1 is beside the left edge and y = 80 is half of the height 160, well away from the
    // corners, so the plain edge zone is expected.
    box.FramePlugin()->UpdateCursor({1, 80});
    EXPECT_EQ(box.FramePlugin()->HitZone(), 1);
}

// Emits linkActivated() directly instead of clicking, and records what gets through to the
// desktop. Of the six links, the https and http ones with a host pass; mailto, ftp, ssh and the
// https link without a host are dropped.
TEST(DMessageBox, RichTextLinksOpenOnlyWebPages)
{
    LinkRecorder recorder;
    // The schemes that must be refused get a handler too. A link wrongly let through then shows up
    // in the recorder instead of starting a program on the test machine.
    for (const char* scheme : {"http", "https", "mailto", "ftp", "ssh"})
        QDesktopServices::setUrlHandler(scheme, &recorder, "Open");
    DMessageBox box(DMessageBox::Information, "t", "<a href=\"https://example.invalid/help\">help</a>", DMessageBox::Ok,
                    nullptr);
    EXPECT_EQ(box.Form()->label_text->textFormat(), Qt::AutoText);
    // With this on, the label would open links itself and the filter behind linkActivated() would
    // be passed by.
    EXPECT_FALSE(box.Form()->label_text->openExternalLinks());
    for (const char* link : {"https://example.invalid/help", "http://example.invalid/a", "mailto:a@example.invalid",
                             "ftp://example.invalid/x", "ssh://example.invalid", "https:///nohost"})
        emit box.Form()->label_text->linkActivated(link);
    EXPECT_EQ(recorder.opened, QStringList({"https://example.invalid/help", "http://example.invalid/a"}));
    // URL handlers apply to the whole process, so they are removed before the next test.
    for (const char* scheme : {"http", "https", "mailto", "ftp", "ssh"})
        QDesktopServices::unsetUrlHandler(scheme);
}

// Two modal loops are nested here: exec() runs the dialog, and accept(), called from the timer,
// runs the error box until the answerer clicks OK. The dialog must still be visible after that;
// reject() then ends exec() with 0.
TEST(DialogTemplate, InputErrorKeepsTheDialogOpenInAnUntitledBox)
{
    StrictDialog dialog;
    // The answerer starts once the dialog is up: an answerer that saw the
    // dialog itself first, before a late timer, answered the dialog.
    std::unique_ptr<ModalAnswerer> answerer;
    // Noted inside the callback, because after exec() returns the dialog is hidden in either case.
    bool openAfterAccept = false;
    QTimer::singleShot(50, &dialog, [&] {
        answerer = std::make_unique<ModalAnswerer>();
        answerer->Click("OK");
        dialog.accept();  // runs the information box, answered by OK
        openAfterAccept = dialog.isVisible();
        dialog.reject();  // r = 0 always closes
    });
    EXPECT_EQ(dialog.exec(), 0);
    EXPECT_TRUE(openAfterAccept);
    // Still null if the timer's callback did not run, which would make the lines below dereference
    // nothing.
    ASSERT_TRUE(answerer);
    ASSERT_EQ(answerer->Boxes().size(), 1);
    const ModalAnswerer::Box& box = answerer->Boxes().first();
    EXPECT_EQ(box.className, "DMessageBox");
    EXPECT_TRUE(box.texts.contains("Please enter your name.\n"));
    EXPECT_FALSE(box.texts.contains("Drovana - Dialog"));  // no title in the box's caption
}

TEST(DialogTemplate, AcceptWithoutErrorClosesAndCaptionShowsTheTitle)
{
    DialogTemplate dialog;
    EXPECT_EQ(dialog.Caption->TitleText(), "Drovana - Dialog");
    // exec() blocks, so accept() has to come from a timer that fires inside its loop.
    QTimer::singleShot(50, &dialog, [&] { dialog.accept(); });
    EXPECT_EQ(dialog.exec(), 1);
}

// The dialog is shown first because isVisible() is false for the children of a hidden window. One
// click on the close button must both emit the signal a single time and hide the dialog.
TEST(WindowCaptionForm, CloseEmitsOnceAndOnlyTheMacSetShows)
{
    DialogTemplate dialog;
    dialog.show();
    WindowCaptionForm* caption = dialog.Caption;
    QSignalSpy close(caption, &WindowCaptionForm::CloseButtonClicked);
    EXPECT_FALSE(caption->frameWinSysButtons->isVisible());
    EXPECT_FALSE(caption->frameWinMenuButton->isVisible());
    EXPECT_TRUE(caption->MenuButton()->isVisible());
    // The menu button starts visible but disabled; the call below enables it and gives it a
    // minimum width of 82.
    EXPECT_FALSE(caption->MenuButton()->isEnabled());
    caption->EnableMenuButtonPupupStyle();
    EXPECT_TRUE(caption->MenuButton()->isEnabled());
    EXPECT_EQ(caption->MenuButton()->minimumWidth(), 82);
    QTest::mouseClick(caption->CloseButton(), Qt::LeftButton);
    EXPECT_EQ(close.count(), 1);
    EXPECT_FALSE(dialog.isVisible());

    WindowCaptionForm bare;
    EXPECT_TRUE(bare.TitleText().isEmpty());  // "Title" only until the constructor clears it
}

// The form brings its two buttons and a caption, but unlike DMessageBox the window keeps its
// system frame.
TEST(CMessageBox, BuildsItsFormOnly)
{
    CMessageBox box;
    EXPECT_EQ(box.objectName(), "CMessageBox");
    EXPECT_FALSE(box.windowFlags() & Qt::FramelessWindowHint);
    EXPECT_EQ(box.buttonBox->buttons().size(), 2);
    box.show();
    QTest::mouseClick(box.Caption->CloseButton(), Qt::LeftButton);
    EXPECT_TRUE(box.isVisible());  // its caption's close does nothing
}

#include "dmessagebox_test.moc"
