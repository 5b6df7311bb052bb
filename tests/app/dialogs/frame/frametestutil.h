#pragma once

#include <QPoint>
#include <QString>

class QTextBrowser;
class QWidget;

// Centre of the first link in a browser whose target is href, in viewport
// coordinates; (-1, -1) when the page has no such link.
QPoint LinkCentre(QTextBrowser* browser, const QString& href);

// Clicks the link of a text browser with real press and release events.
bool ClickLink(QTextBrowser* browser, const QString& href);

// Mouse events through the window system's path, so that
// QApplication::mouseButtons() sees the buttons the test holds. Positions are
// global; the event goes to the window's top-level widget.
class RealMouse
{
public:
    explicit RealMouse(QWidget* window);
    void Press(const QPoint& global);
    void Move(const QPoint& global);
    void Release(const QPoint& global);
    // A move that reports no button held, as after a release lost elsewhere.
    void MoveWithoutButton(const QPoint& global);
    void DoubleClick(const QPoint& global);

private:
    void Send(const QPoint& global, int buttons, int button, int type);

    QWidget* window;
    int buttons = 0;
};
