#include "applicationlook.h"

#include <QAbstractButton>
#include <QDebug>
#include <QDesktopServices>
#include <QFont>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QProxyStyle>
#include <QScreen>
#include <QStyleFactory>
#include <QApplication>
#include <QUrl>
#include <QWidget>

#ifdef DROVANA_HAVE_XCB
#include <xcb/xcb.h>
#endif

#include "customframeplugin.h"

namespace
{
#ifdef DROVANA_HAVE_XCB
// True when some client owns the compositing manager selection of the
// default screen; false when none does or the question cannot be asked.
bool X11CompositorRunning()
{
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11 || !x11->connection())
        return false;
    xcb_connection_t* connection = x11->connection();
    int screen = 0;
    // ":0.1" names screen 1; the default is 0.
    const QByteArray display = qgetenv("DISPLAY");
    const int dot = display.lastIndexOf('.');
    const int colon = display.lastIndexOf(':');
    if (dot > colon && colon >= 0)
        screen = display.mid(dot + 1).toInt();
    const QByteArray name = "_NET_WM_CM_S" + QByteArray::number(screen);
    xcb_intern_atom_reply_t* atom =
        xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, name.size(), name.constData()), nullptr);
    if (!atom)
        return false;
    xcb_get_selection_owner_reply_t* owner =
        xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, atom->atom), nullptr);
    const bool owned = owner && owner->owner != XCB_NONE;
    free(owner);
    free(atom);
    return owned;
}
#endif

// The Windows style, except that a button drawn with the application's own
// pictures (a style sheet targets it) gets no dotted focus rectangle over
// its picture and text.
class ApplicationStyle : public QProxyStyle
{
public:
    using QProxyStyle::QProxyStyle;

    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget) const override
    {
        if (element == PE_FrameFocusRect && IsStyledButton(widget))
            return;
        QProxyStyle::drawPrimitive(element, option, painter, widget);
    }
};
}  // namespace

bool IsStyledButton(const QWidget* widget)
{
    return qobject_cast<const QAbstractButton*>(widget) != nullptr && widget->testAttribute(Qt::WA_StyleSheetTarget);
}

void InitApplicationLook()
{
    Q_INIT_RESOURCE(drovana);
    // The whole interface uses the Windows style and draws its own frames.
    if (QStyle* style = QStyleFactory::create("Windows"))
        QApplication::setStyle(new ApplicationStyle(style));
    QFont::insertSubstitution("Tahoma", "DejaVu Sans");
    QFont::insertSubstitutions("Arial", {"Liberation Sans", "DejaVu Sans"});
}

bool FramelessShadowsEnabled()
{
    const QByteArray setting = qgetenv("DROVANA_NO_SHADOW");
    if (setting == "1")
        return false;
    if (setting == "0")
        return true;
    if (QGuiApplication::platformName() == "xcb") {
#ifdef DROVANA_HAVE_XCB
        return X11CompositorRunning();
#else
        return false;
#endif
    }
    return true;
}

QColor FramelessEdgeColor()
{
    return QColor(122, 138, 160);
}

void ApplyFramelessShadow(QWidget* window, QWidget* frameShadow, CustomFramePlugin* plugin,
                          const QMargins& margins)
{
    if (FramelessShadowsEnabled()) {
        window->setAttribute(Qt::WA_TranslucentBackground, true);
        if (plugin)
            plugin->SetMargins(margins.left(), margins.top(), margins.right(), margins.bottom());
        return;
    }
    window->setAttribute(Qt::WA_TranslucentBackground, false);
    // Without a shadow a frameless window would melt into the one behind it:
    // a one-pixel edge takes the shadow's place.
    if (frameShadow)
        frameShadow->setStyleSheet(QString("QFrame#%1{ border: 1px solid %2; }")
                                       .arg(frameShadow->objectName(), FramelessEdgeColor().name()));
    if (plugin)
        plugin->SetMargins(0, 0, 0, 0);
}

void ShowResizeGrip(QWidget* footer, bool shown)
{
    const QString withGrip = QStringLiteral("url(:/Common/Frame/WindowFooter)");
    const QString withoutGrip = QStringLiteral("url(:/Common/Frame/WindowFooterNoGrip)");
    QString sheet = footer->styleSheet();
    if (shown)
        sheet.replace(withoutGrip, withGrip);
    else
        sheet.replace(withGrip, withoutGrip);
    if (sheet != footer->styleSheet())
        footer->setStyleSheet(sheet);
}

bool OpenWebLink(const QString& link)
{
    const QUrl url(link, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || (scheme != "http" && scheme != "https") || url.host().isEmpty()) {
        qDebug() << "<OpenWebLink> refused" << link;
        return false;
    }
    return QDesktopServices::openUrl(url);
}

void DrawCountBadge(QPainter* painter, const QRect& box, const QFont& font, const QString& text)
{
    if (text.isEmpty() || box.width() < 2)
        return;
    const QFontMetricsF metrics(font);
    const QRectF bounds = metrics.tightBoundingRect(text);
    // Centred on the glyphs' own box, as the text would be drawn centred.
    const QPointF origin(box.left() + (box.width() - metrics.horizontalAdvance(text)) / 2.0,
                         box.top() + (box.height() - bounds.height()) / 2.0 - bounds.top());
    QPainterPath path;
    path.addText(origin, font, text);
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->strokePath(path, QPen(QColor(110, 66, 20), 2.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter->fillPath(path, QColor(255, 255, 255));
    painter->restore();
}
