#pragma once

#include <QColor>
#include <QMargins>

class QFont;
class QPainter;
class QRect;
class QString;
class QWidget;
class CustomFramePlugin;

// Start-up of the application's look: registers the pictures and maps the
// fonts the forms name onto fonts a Linux desktop has. The application's main
// and every GUI test main call it once, after the QApplication exists.
void InitApplicationLook();

// Whether a button is drawn with the application's own pictures (a style
// sheet targets it): such buttons draw no focus rectangle.
bool IsStyledButton(const QWidget* widget);

// Whether frameless windows draw their translucent drop shadow. Without a
// compositor translucent pixels show black, so the shadow is dropped when
// DROVANA_NO_SHADOW=1, or, with the variable unset, on an X11 screen where no
// compositing manager owns _NET_WM_CM_S<screen>. DROVANA_NO_SHADOW=0 forces it.
bool FramelessShadowsEnabled();

// The one-pixel edge of a frameless window drawn without its shadow.
QColor FramelessEdgeColor();

// The one set-up of a frameless window's shadow: with shadows the window is
// translucent and the frame plug-in (may be null) gets the given margins;
// without, the window stays opaque, "frameShadow" gets a one-pixel edge in
// place of its shadow style sheet and the plug-in's margins are 0. Call it before saving the shadow's style sheet.
void ApplyFramelessShadow(QWidget* window, QWidget* frameShadow, CustomFramePlugin* plugin,
                          const QMargins& margins);

// Shows or hides the resize grip that a resizable window's footer picture
// carries: a maximised window cannot be resized, so it shows none.
void ShowResizeGrip(QWidget* footer, bool shown);

// Opens a link of a rich-text label in the user's browser when it is an http
// or https address; any other link is logged and dropped. Returns whether it
// was opened.
bool OpenWebLink(const QString& link);

// A package's count in white with a dark brown rim, centred in `box`: plain
// white on the tan package picture can hardly be read.
void DrawCountBadge(QPainter* painter, const QRect& box, const QFont& font, const QString& text);
