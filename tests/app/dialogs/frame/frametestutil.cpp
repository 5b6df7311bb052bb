/*
 * Finds links in a text browser and produces mouse input for the frame tests. ClickLink() asks
 * LinkCentre() for a point and clicks there through QTest, while RealMouse passes its events to
 * the window system's handler by way of Send(). The RealMouse objects share one clock, which moves
 * forward with each event, so the gaps between presses decide what Qt takes for a double click.
 */
#include "frametestutil.h"

#include <QTest>
#include <QtTest/qtestmouse.h>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextCursor>
#include <QTextDocument>

QPoint LinkCentre(QTextBrowser* browser, const QString& href)
{
    QTextDocument* document = browser->document();
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            if (!fragment.isValid() || fragment.charFormat().anchorHref() != href)
                continue;
            // Cursors at both ends of the fragment give its left and right edges in viewport
            // coordinates; the point lies midway between them.
            QTextCursor start(document);
            start.setPosition(fragment.position());
            QTextCursor end(document);
            end.setPosition(fragment.position() + fragment.length());
            const QRect a = browser->cursorRect(start), b = browser->cursorRect(end);
            return QPoint((a.left() + b.left()) / 2, a.center().y());
        }
    }
    return QPoint(-1, -1);
}

bool ClickLink(QTextBrowser* browser, const QString& href)
{
    const QPoint at = LinkCentre(browser, href);
    if (at.x() < 0)
        return false;
    QTest::mouseMove(browser->viewport(), at);
    QTest::mouseClick(browser->viewport(), Qt::LeftButton, Qt::NoModifier, at);
    return true;
}

#include <QWidget>
#include <QWindow>

namespace
{
// In milliseconds and shared by all RealMouse objects, so time does not run backwards when a test
// creates a second one.
int mouseTimestamp = 100000;
}

RealMouse::RealMouse(QWidget* window)
    : window(window)
{
}

void RealMouse::Send(const QPoint& global, int state, int button, int type)
{
    // The window needs its native handle by now, so it has to be shown before events are sent.
    QWindow* handle = window->windowHandle();
    const QPoint local = global - window->geometry().topLeft();
    qt_handleMouseEvent(handle, local, global, Qt::MouseButtons(state), Qt::MouseButton(button), QEvent::Type(type),
                        Qt::NoModifier, mouseTimestamp);
    QCoreApplication::processEvents();
}

void RealMouse::Press(const QPoint& global)
{
    mouseTimestamp += 1000;  // never a double click by accident
    buttons = Qt::LeftButton;
    Send(global, buttons, Qt::LeftButton, QEvent::MouseButtonPress);
}

void RealMouse::Move(const QPoint& global)
{
    mouseTimestamp += 10;
    Send(global, buttons, Qt::NoButton, QEvent::MouseMove);
}

void RealMouse::Release(const QPoint& global)
{
    mouseTimestamp += 10;
    // Cleared before sending, because a release event reports the buttons still held after it.
    buttons = 0;
    Send(global, buttons, Qt::LeftButton, QEvent::MouseButtonRelease);
}

void RealMouse::MoveWithoutButton(const QPoint& global)
{
    // The stored buttons stay as they are, so a later Move() reports the left button again if it
    // was pressed.
    mouseTimestamp += 10;
    Send(global, 0, Qt::NoButton, QEvent::MouseMove);
}

void RealMouse::DoubleClick(const QPoint& global)
{
    Press(global);
    Release(global);
    // Press() would add 1000 ms and break the pair. Sent directly, the second press comes 20 ms
    // after the first.
    mouseTimestamp += 10;
    buttons = Qt::LeftButton;
    Send(global, buttons, Qt::LeftButton, QEvent::MouseButtonPress);
    Release(global);
}
