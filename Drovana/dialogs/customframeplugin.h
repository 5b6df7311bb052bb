#pragma once

#include <QObject>
#include <QPoint>
#include <QRect>

class QEvent;
class QMouseEvent;
class QTimer;
class QWidget;

// What the missing window-system frame would give a frameless window: moving
// by the caption strip, resizing by edges, corners and the grip, the matching
// cursors, maximising to the available area and keeping the window on the
// desktop. Owned by its host, which forwards its mouse and leave events.
// GUI thread only.
class CustomFramePlugin : public QObject
{
    Q_OBJECT

public:
    // Hit zones of the pointer over the host.
    enum Zone
    {
        ZoneNone = 0,
        ZoneLeft = 1,
        ZoneTopLeft = 2,
        ZoneTop = 3,
        ZoneTopRight = 4,
        ZoneRight = 5,
        ZoneBottomRight = 6,
        ZoneBottom = 7,
        ZoneBottomLeft = 8,
        ZoneCaption = 9,
    };

    explicit CustomFramePlugin(QWidget* host);
    ~CustomFramePlugin() override;

    void SetMargins(int left, int top, int right, int bottom)
    {
        marginLeft = left;
        marginTop = top;
        marginRight = right;
        marginBottom = bottom;
    }
    void SetResizable(bool value) { resizable = value; }
    bool IsResizable() const { return resizable; }
    bool IsExpanded() const { return expanded; }
    bool IsDragging() const { return dragging; }
    // The geometry the host gets back when it leaves the expanded state.
    QRect RestoreGeometry() const { return restoreGeometry; }
    int HitZone() const { return hitZone; }
    void SetExpanded(bool value)
    {
        if (value == expanded)
            return;
        expanded = value;
        OnExpandedChanged();
    }

    void FrameProcessMousePressEvent(QMouseEvent* event);
    void FrameProcessMouseMoveEvent(QMouseEvent* event);
    void FrameProcessMouseReseaseEvent(QMouseEvent* event);
    void FrameProcessLeaveEvent(QEvent* event);

    void UpdateCursor(const QPoint& pos);
    void AdjustWidgetGeometry();

    virtual void OnExpandedChanged();

signals:
    void ExpandedChanged();

private slots:
    void On_MouseCheckTimer_timeout();

private:
    int ComputeZone(const QPoint& pos) const;
    QRect AvailableArea() const;
    bool HostIsMaximised() const;
    bool StartSystemDrag();

    bool expanded = false;
    bool resizable = true;
    bool dragging = false;
    QPoint dragOffset;
    QRect restoreGeometry;
    QRect availableArea;
    int hitZone = ZoneNone;
    QWidget* host = nullptr;
    QTimer* MouseCheckTimer = nullptr;
    int marginLeft = 0;
    int marginTop = 0;
    int marginRight = 0;
    int marginBottom = 0;
};
