/*
 * Writes pictures of windows and of the whole screen as PNG files into one folder and compares the
 * texts a window shows with the ones a case expects. Shot() shows the window if needed, saves its
 * picture, then joins the result of ShownTexts() and searches it. A missing text is returned for
 * the caller to check, while a picture that cannot be saved fails the running test directly.
 */
#include "gallery.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QGuiApplication>
#include <QLabel>
#include <QPixmap>
#include <QScreen>
#include <QTest>
#include <QTextBrowser>
#include <QTextDocument>
#include <gtest/gtest.h>

#include "applicationlook.h"

namespace Gallery
{
QString Directory()
{
    QString dir = qEnvironmentVariable("DROVANA_GALLERY_DIR");
    // Without the environment variable the pictures go into the build folder.
    if (dir.isEmpty())
        dir = QStringLiteral(DROVANA_BINARY_DIR "/gallery");
    QDir().mkpath(dir);
    return dir;
}

QStringList ShownTexts(QWidget* window)
{
    QStringList texts;
    if (!window->windowTitle().isEmpty())
        texts << window->windowTitle();
    for (QLabel* label : window->findChildren<QLabel*>()) {
        if (!label->isVisibleTo(window) || label->text().isEmpty())
            continue;
        // A rich text is listed twice, first as the reader sees it and then with its markup:
        // "<b>a</b> b" is found as "a b" too.
        if (Qt::mightBeRichText(label->text()) && label->textFormat() != Qt::PlainText) {
            QTextDocument document;
            document.setHtml(label->text());
            texts << document.toPlainText();
        }
        texts << label->text();
    }
    for (QAbstractButton* button : window->findChildren<QAbstractButton*>()) {
        // The mnemonic mark is taken out, so "&Close" is found as "Close".
        if (button->isVisibleTo(window) && !button->text().isEmpty())
            texts << QString(button->text()).remove('&');
    }
    for (QTextBrowser* browser : window->findChildren<QTextBrowser*>()) {
        if (browser->isVisibleTo(window))
            texts << browser->toPlainText();
    }
    return texts;
}

QStringList Shot(QWidget* window, const QString& name, const QStringList& expectedTexts)
{
    if (!window->isVisible())
        window->show();
    (void)QTest::qWaitForWindowExposed(window);
    QTest::qWait(60);
    const QString file = QDir(Directory()).filePath(name + ".png");
    EXPECT_TRUE(window->grab().save(file, "PNG")) << file.toStdString();

    // Joined by line breaks, so that an expected text cannot match across two widgets.
    const QString shown = ShownTexts(window).join('\n');
    QStringList missing;
    for (const QString& text : expectedTexts) {
        if (!shown.contains(text))
            missing << text;
    }
    return missing;
}

bool ScreenShot(const QString& name)
{
    QTest::qWait(100);
    QScreen* screen = QGuiApplication::primaryScreen();
    // Window 0 stands for the whole screen.
    const QPixmap shot = screen->grabWindow(0);
    return !shot.isNull() && shot.save(QDir(Directory()).filePath(name + ".png"), "PNG");
}
}  // namespace Gallery
