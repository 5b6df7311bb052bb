/*
 * Moves and resizes a frameless host window from the mouse events the host passes in. While no
 * drag is on, each move works out the zone under the pointer and stores it in hitZone; a press
 * then starts a drag for that zone, further moves apply it, and the release pulls the window back
 * within the screen's limits. The zone is not worked out again on a press, so the host needs mouse
 * tracking for moves to arrive without a button held. Dragging goes to the window system where
 * clients cannot place their own windows.
 */
#include "customframeplugin.h"

#include <QApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QLayout>
#include <QMouseEvent>
#include <QScreen>
#include <QTimer>
#include <QToolButton>
#include <QWidget>
#include <QWindow>

CustomFramePlugin::CustomFramePlugin(QWidget* host)
    : QObject(host)
    , host(host)
{
    MouseCheckTimer = new QTimer(this);
    MouseCheckTimer->setInterval(100);
    MouseCheckTimer->setSingleShot(false);
    connect(MouseCheckTimer, &QTimer::timeout, this, &CustomFramePlugin::On_MouseCheckTimer_timeout);
}

CustomFramePlugin::~CustomFramePlugin() = default;

QRect CustomFramePlugin::AvailableArea() const
{
    // With no screen at all the result is a null rectangle.
    QScreen* screen = host->screen();
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    return screen ? screen->availableGeometry() : QRect();
}

bool CustomFramePlugin::HostIsMaximised() const
{
    return host->isMaximized() || host->isFullScreen();
}

int CustomFramePlugin::ComputeZone(const QPoint& pos) const
{
    // The layout's rectangle is set once its resize is processed; before
    // that the host's own rectangle stands for it.
    QRect frame = host->layout() && host->layout()->geometry().isValid() ? host->layout()->contentsRect() : host->rect();
    // The margins are the strip around the visible frame that holds the shadow, so the zones
    // follow the visible edge. An expanded window has no such strip.
    if (!expanded)
        frame.adjust(marginLeft, marginTop, -marginRight, -marginBottom);
    const int L = frame.left(), T = frame.top(), R = frame.right(), B = frame.bottom();
    const int x = pos.x(), y = pos.y();

    // Caption buttons are not part of the frame.
    if (qobject_cast<QToolButton*>(host->childAt(pos)))
        return ZoneNone;
    // With L and T at 0 and R at 399, the caption covers x from 4 to 395 and y from 4 to 99, which
    // leaves the outermost pixels to the resize bands.
    if (L + 4 <= x && x <= R - 4 && T + 4 <= y && y <= T + 99)
        return ZoneCaption;
    // The corner with the grip gets a larger target than the others: with R at 399 and B at 299 it
    // is x 383 to 398 and y 283 to 298. It is tested before the bands, which would otherwise claim
    // part of it for a single edge.
    if (R - 16 <= x && x <= R - 1 && B - 16 <= y && y <= B - 1)
        return ZoneBottomRight;

    // The bands reach 3 pixels to either side of the edge: with T at 10, y from 7 to 13 counts as
    // near the top.
    const bool nearTop = T - 4 < y && y < T + 4;
    const bool nearBottom = B - 4 < y && y < B + 4;
    const bool nearLeft = L - 4 < x && x < L + 4;
    const bool nearRight = R - 4 < x && x < R + 4;
    // Top and bottom are tested with their corners first; a plain left or right is what remains.
    if (nearTop)
        return nearLeft ? ZoneTopLeft : nearRight ? ZoneTopRight : ZoneTop;
    if (nearBottom)
        return nearLeft ? ZoneBottomLeft : nearRight ? ZoneBottomRight : ZoneBottom;
    if (nearLeft)
        return ZoneLeft;
    if (nearRight)
        return ZoneRight;
    return ZoneNone;
}

void CustomFramePlugin::UpdateCursor(const QPoint& pos)
{
    MouseCheckTimer->stop();
    hitZone = ComputeZone(pos);
    // Zones are still computed while expanded so that a caption double-click
    // restores the window, but no resize cursor is offered.
    if (!resizable || expanded || HostIsMaximised())
        return;

    // Indexed by the zone value, so the order has to match the zone constants: none, then left,
    // top left, top and on clockwise to bottom left. Opposite edges and corners share a shape.
    static const Qt::CursorShape shapes[] = {
        Qt::ArrowCursor,    Qt::SizeHorCursor,   Qt::SizeFDiagCursor, Qt::SizeVerCursor, Qt::SizeBDiagCursor,
        Qt::SizeHorCursor,  Qt::SizeFDiagCursor, Qt::SizeVerCursor,   Qt::SizeBDiagCursor,
    };
    if (hitZone >= ZoneLeft && hitZone <= ZoneBottomLeft) {
        host->setCursor(shapes[hitZone]);
        // A pointer leaving a band onto a child sends the host no more moves.
        MouseCheckTimer->start();
    } else {
        host->setCursor(Qt::ArrowCursor);
    }
}

// Returns true when the window system has taken the drag over; on false the caller moves or
// resizes the window itself.
bool CustomFramePlugin::StartSystemDrag()
{
    // Wayland lets no client place its own windows: hand the drag over.
    if (!QGuiApplication::platformName().startsWith("wayland") || !host->windowHandle())
        return false;
    QWindow* window = host->windowHandle();
    switch (hitZone) {
    case ZoneCaption: return window->startSystemMove();
    case ZoneLeft: return window->startSystemResize(Qt::LeftEdge);
    case ZoneTopLeft: return window->startSystemResize(Qt::TopEdge | Qt::LeftEdge);
    case ZoneTop: return window->startSystemResize(Qt::TopEdge);
    case ZoneTopRight: return window->startSystemResize(Qt::TopEdge | Qt::RightEdge);
    case ZoneRight: return window->startSystemResize(Qt::RightEdge);
    case ZoneBottomRight: return window->startSystemResize(Qt::BottomEdge | Qt::RightEdge);
    case ZoneBottom: return window->startSystemResize(Qt::BottomEdge);
    case ZoneBottomLeft: return window->startSystemResize(Qt::BottomEdge | Qt::LeftEdge);
    default: return false;
    }
}

void CustomFramePlugin::FrameProcessMousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton || expanded || HostIsMaximised())
        return;
    // After a hand-over dragging stays false, so later moves and the release do not touch the
    // geometry here.
    if ((hitZone == ZoneCaption || (resizable && hitZone != ZoneNone)) && StartSystemDrag())
        return;
    dragging = true;
    availableArea = AvailableArea();
    const QRect g = host->geometry();
    // The reference is a corner lying on the edge or edges that the zone moves; for the caption it
    // is the window's position.
    QPoint reference;
    switch (hitZone) {
    case ZoneLeft:
    case ZoneTopLeft:
    case ZoneTop: reference = g.topLeft(); break;
    case ZoneTopRight: reference = g.topRight(); break;
    case ZoneRight:
    case ZoneBottomRight:
    case ZoneBottom: reference = g.bottomRight(); break;
    case ZoneBottomLeft: reference = g.bottomLeft(); break;
    default: reference = host->pos(); break;
    }
    // Keeps the distance between pointer and edge, so the window does not jump on the first move.
    // A left edge at 100 pressed at 102 gives -2, and a pointer at 150 then puts the edge at 148.
    dragOffset = reference - event->globalPosition().toPoint();
}

void CustomFramePlugin::FrameProcessMouseMoveEvent(QMouseEvent* event)
{
    const QPoint pos = event->position().toPoint();
    if (dragging && !(QApplication::mouseButtons() & Qt::LeftButton)) {
        // The release happened elsewhere and never reached us.
        AdjustWidgetGeometry();
        dragging = false;
        UpdateCursor(pos);
        return;
    }
    if (!dragging) {
        UpdateCursor(pos);
        return;
    }
    MouseCheckTimer->stop();
    QPoint global = event->globalPosition().toPoint();
    // It is the pointer that is held inside the available area, not the window, so during a drag
    // parts of the window may still go past the screen's edge.
    global.setX(qBound(availableArea.left(), global.x(), availableArea.right()));
    global.setY(qBound(availableArea.top(), global.y(), availableArea.bottom()));
    const QPoint p = global + dragOffset;

    if (hitZone == ZoneCaption) {
        host->move(p);
        return;
    }
    if (hitZone < ZoneLeft || hitZone > ZoneBottomLeft || !resizable)
        return;

    QRect g = host->geometry();
    const bool left = hitZone == ZoneLeft || hitZone == ZoneTopLeft || hitZone == ZoneBottomLeft;
    const bool right = hitZone == ZoneTopRight || hitZone == ZoneRight || hitZone == ZoneBottomRight;
    const bool top = hitZone == ZoneTopLeft || hitZone == ZoneTop || hitZone == ZoneTopRight;
    const bool bottom = hitZone == ZoneBottomRight || hitZone == ZoneBottom || hitZone == ZoneBottomLeft;
    // The QRect setters move one edge and leave the opposite one in place, so a corner zone simply
    // changes two edges.
    if (left)
        g.setLeft(p.x());
    if (right)
        g.setRight(p.x());
    if (top)
        g.setTop(p.y());
    if (bottom)
        g.setBottom(p.y());
    // Below the minimum the moved edge goes back; the opposite edge stays.
    const QSize minimum = host->minimumSize();
    // QRect's bottom is top + height - 1, hence the ones below: with the bottom at 299 and a
    // minimum height of 200 the top goes back to 100.
    if (g.height() < minimum.height()) {
        if (top)
            g.setTop(g.bottom() - minimum.height() + 1);
        else if (bottom)
            g.setBottom(g.top() + minimum.height() - 1);
    }
    if (g.width() < minimum.width()) {
        if (left)
            g.setLeft(g.right() - minimum.width() + 1);
        else if (right)
            g.setRight(g.left() + minimum.width() - 1);
    }
    host->setGeometry(g);
}

void CustomFramePlugin::FrameProcessMouseReseaseEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton || !dragging)
        return;
    // Uses the hitZone of the drag that is ending, so it has to run before another move sets a new
    // zone.
    AdjustWidgetGeometry();
    dragging = false;
}

void CustomFramePlugin::FrameProcessLeaveEvent(QEvent*)
{
    MouseCheckTimer->stop();
    // During a drag the zone has to survive the pointer leaving the window, because the moves that
    // follow still depend on it.
    if (!dragging && hitZone != ZoneNone) {
        hitZone = ZoneNone;
        host->setCursor(Qt::ArrowCursor);
    }
}

void CustomFramePlugin::AdjustWidgetGeometry()
{
    availableArea = AvailableArea();
    const int aL = availableArea.left(), aT = availableArea.top();
    const int aR = availableArea.right(), aB = availableArea.bottom();
    const int ml = expanded ? 0 : marginLeft, mt = expanded ? 0 : marginTop;
    const int mr = expanded ? 0 : marginRight, mb = expanded ? 0 : marginBottom;

    // The shadow may hang over the edge while the visible frame stays inside: an area starting at
    // 0 with a left margin of 10 allows a left edge of -10.
    const int minLeft = aL - ml, minTop = aT - mt, maxRight = aR + mr, maxBottom = aB + mb;
    // Each edge stays at least 4 pixels plus a margin short of the far side.
    const int leftLimit = aR - 4 - mr, topLimit = aB - 4 - mb;
    const int rightLimit = aL + 4 + ml, bottomLimit = aT + 4 + mt;

    QRect n = host->geometry();
    const int z = hitZone;
    // An edge that was dragged too far is pulled back alone, which shortens the window and leaves
    // the opposite edge where it was.
    if ((z == ZoneLeft || z == ZoneTopLeft || z == ZoneBottomLeft) && n.left() < minLeft)
        n.setLeft(minLeft);
    if ((z == ZoneTopRight || z == ZoneRight || z == ZoneBottomRight) && n.right() > maxRight)
        n.setRight(maxRight);
    if ((z == ZoneTopLeft || z == ZoneTop || z == ZoneTopRight) && n.top() < minTop)
        n.setTop(minTop);
    if ((z == ZoneBottomRight || z == ZoneBottom || z == ZoneBottomLeft) && n.bottom() > maxBottom)
        n.setBottom(maxBottom);
    // After a move by the caption the whole window shifts down and keeps its height, so the
    // caption stays within reach. A dragged top edge was already corrected above.
    if (n.top() < minTop)
        n.moveTop(minTop);
    if (n.top() > topLimit)
        n.setTop(topLimit);
    if (n.bottom() < bottomLimit)
        n.setBottom(bottomLimit);
    if (n.left() > leftLimit)
        n.setLeft(leftLimit);
    if (n.right() < rightLimit)
        n.setRight(rightLimit);
    host->setGeometry(n);
}

void CustomFramePlugin::OnExpandedChanged()
{
    if (expanded) {
        // The normal geometry has to be saved before the window takes the whole available area,
        // since collapsing restores it from here.
        restoreGeometry = host->normalGeometry();
        availableArea = AvailableArea();
        host->setGeometry(availableArea);
        emit ExpandedChanged();
        return;
    }
    // The host puts its shadow back before it gets its size back.
    emit ExpandedChanged();
    host->setGeometry(restoreGeometry);
    // The available area may have changed while the window was expanded, so the restored geometry
    // is checked against the current one.
    AdjustWidgetGeometry();
}

void CustomFramePlugin::On_MouseCheckTimer_timeout()
{
    // UpdateCursor stops the timer and starts it again only if the pointer is still on a resize
    // band, so the polling ends by itself once the pointer has moved away.
    UpdateCursor(host->mapFromGlobal(QCursor::pos()));
}
