// Draws every picture of the application (neutral pictograms and frame
// slices) and writes them with their resource list under Drovana/resources.
// Run by hand after a change: drovana_drawpictures <Drovana/resources>; the
// PNGs and the .qrc it writes are committed, so the build needs no step of its
// own.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QTextStream>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>

namespace
{
// Shared palette of opaque colours. Recipes derive hover, pressed and outline shades from it with
// lighter() and darker(), so changing one constant recolours several pictures at once.
const QColor kBlue(0, 128, 240);
const QColor kDarkBlue(20, 84, 160);
const QColor kNavy(24, 45, 71);
const QColor kGreen(0, 146, 0);
const QColor kRed(226, 64, 56);
const QColor kOrange(236, 150, 30);
const QColor kGrey(150, 160, 172);
const QColor kLightGrey(210, 220, 226);

using Draw = std::function<void(QPainter&, const QRectF&)>;

// One output image. AllPictures fills a list of these, main paints each into a PNG and Qrc turns
// the same paths into resource entries, so both outputs come from one list.
struct Picture
{
    // Without the ".png" as well: main and Qrc each append it. It must hold at least one slash,
    // because Qrc takes the first part as the resource prefix and the rest as the alias.
    QString path;  // resource path without ":/"
    QSize size;
    // Called with a painter and the rectangle to fill. A recipe may run inside another one, so it
    // sets the pen and brush it depends on instead of trusting what the previous step left behind.
    Draw draw;
};

// Takes the colour by value, so the palette constants passed in stay opaque. Alpha runs from 0 to
// 255.
QColor Faded(QColor c, int alpha)
{
    c.setAlpha(alpha);
    return c;
}

// A rounded panel for 9-slice border images: the corners stay inside the
// border widths the style sheets give, the middle stretches.
Draw Panel(QColor top, QColor bottom, QColor edge, qreal radius = 3)
{
    // Captures by copy, as the other recipe builders here do: the lambda is run from main long
    // after the builder's arguments are gone.
    return [=](QPainter& p, const QRectF& r) {
        QLinearGradient g(r.topLeft(), r.bottomLeft());
        g.setColorAt(0, top);
        g.setColorAt(1, bottom);
        p.setBrush(g);
        // A fully transparent edge colour means no outline at all, leaving just the gradient.
        p.setPen(edge.alpha() ? QPen(edge, 1) : Qt::NoPen);
        // A 1-pixel pen is centred on its path, so the path is pulled in by half a pixel. On a
        // 24-pixel panel it runs from 0.5 to 23.5 and the stroke covers exactly the first and last
        // pixel rows and columns; without this the edge would blur over two pixels and be cut off.
        p.drawRoundedRect(r.adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);
    };
}

// A square-cornered tile. With the default transparent line there is just the fill; bottomLineOnly
// turns the outline into a single separator along the last pixel row, so stacked list rows get one
// line between them and not two.
Draw Flat(QColor fill, QColor line = Qt::transparent, bool bottomLineOnly = false)
{
    return [=](QPainter& p, const QRectF& r) {
        p.fillRect(r, fill);
        if (line.alpha()) {
            // The outline relies on the painter still having its default empty brush. After a
            // recipe that leaves a brush set, drawRect would also paint the inside and hide the
            // fill.
            p.setPen(QPen(line, 1));
            if (bottomLineOnly)
                p.drawLine(QPointF(r.left(), r.bottom() - 0.5), QPointF(r.right(), r.bottom() - 0.5));
            else
                p.drawRect(r.adjusted(0.5, 0.5, -0.5, -0.5));
        }
    };
}

// A recipe that paints nothing, for the fully transparent picture and for discs without a glyph.
// An empty std::function could not stand in for it, since calling one throws.
Draw Nothing()
{
    return [](QPainter&, const QRectF&) {};
}

// A round badge holding a glyph (message-box and notification icons).
Draw Disc(QColor color, Draw glyph)
{
    return [=](QPainter& p, const QRectF& r) {
        // Leaves one pixel on each side so the outline is not cut off at the picture's border. A
        // 16-pixel picture gets a disc 14 pixels wide.
        QRectF d = r.adjusted(1, 1, -1, -1);
        // The highlight's centre is moved up and left by a fifth of the disc, which makes the
        // badge look lit from that corner. For a 14-pixel disc that is 2.8 pixels each way with a
        // radius of 10.5; beyond that radius the plain colour continues.
        QRadialGradient g(d.center() - QPointF(d.width() / 5, d.height() / 5), d.width() * 0.75);
        g.setColorAt(0, color.lighter(135));
        g.setColorAt(1, color);
        p.setPen(QPen(color.darker(125), 1));
        p.setBrush(g);
        p.drawEllipse(d);
        // The glyph gets the middle 56 percent of the disc: 14 pixels less 3.08 on each side
        // leaves 7.84. The disc's outline pen and gradient brush are still set at this point, so a
        // glyph has to choose its own.
        glyph(p, d.adjusted(d.width() * 0.22, d.height() * 0.22, -d.width() * 0.22, -d.height() * 0.22));
    };
}

// Draws a shape as a line whose width follows the size of the rectangle, so one shape serves a
// 9-pixel mark and a 48-pixel icon. The shape is a function and not a path because the rectangle
// is known only when the picture is painted.
Draw Stroke(QColor color, qreal widthRatio, std::function<QPainterPath(const QRectF&)> shape)
{
    return [=](QPainter& p, const QRectF& r) {
        // The brush has to be cleared: drawPath fills open paths as if they were closed, and a
        // check mark would become a solid triangle.
        p.setBrush(Qt::NoBrush);
        // The floor of 1.2 pixels keeps small glyphs readable. A 16-pixel disc gives a 7.84-pixel
        // glyph, and at a ratio of 0.16 the line is 1.25 pixels, barely above the floor.
        p.setPen(QPen(color, qMax<qreal>(1.2, r.width() * widthRatio), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.drawPath(shape(r));
    };
}

// The solid counterpart of Stroke. It suits shapes that enclose an area, such as Triangle,
// PauseBars or letters; Minus or Cross would show nothing, because without a pen a bare line has
// no area.
Draw Fill(QColor color, std::function<QPainterPath(const QRectF&)> shape)
{
    return [=](QPainter& p, const QRectF& r) {
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawPath(shape(r));
    };
}

Draw Both(Draw a, Draw b)
{
    return [=](QPainter& p, const QRectF& r) {
        a(p, r);
        b(p, r);
    };
}

// Shrinks the rectangle by the given share on each side before drawing: 0.15 on a 30 by 28 picture
// takes off 4.5 and 4.2 pixels. A negative share enlarges it, which the "Open" action uses to let
// the folder grow past the disc's usual glyph area.
Draw Inset(qreal fraction, Draw d)
{
    return [=](QPainter& p, const QRectF& r) {
        qreal dx = r.width() * fraction, dy = r.height() * fraction;
        d(p, r.adjusted(dx, dy, -dx, -dy));
    };
}

// Maps fractions of the rectangle to a point, (0, 0) being the top left and (1, 1) the bottom
// right. Nothing is clamped: values outside 0 to 1 give points outside the rectangle, and some
// pictures use that on purpose.
QPointF At(const QRectF& r, qreal x, qreal y)
{
    return QPointF(r.left() + r.width() * x, r.top() + r.height() * y);
}

// An open line of two segments, meant for Stroke.
QPainterPath Check(const QRectF& r)
{
    QPainterPath s;
    s.moveTo(At(r, 0.08, 0.55));
    s.lineTo(At(r, 0.4, 0.85));
    s.lineTo(At(r, 0.92, 0.18));
    return s;
}

QPainterPath Cross(const QRectF& r)
{
    QPainterPath s;
    s.moveTo(At(r, 0.15, 0.15));
    s.lineTo(At(r, 0.85, 0.85));
    // moveTo starts a second subpath, so the two diagonals are not joined by a line along the
    // side.
    s.moveTo(At(r, 0.85, 0.15));
    s.lineTo(At(r, 0.15, 0.85));
    return s;
}

QPainterPath Minus(const QRectF& r)
{
    QPainterPath s;
    s.moveTo(At(r, 0.15, 0.5));
    s.lineTo(At(r, 0.85, 0.5));
    return s;
}

// Minus supplies the horizontal bar; the second moveTo adds the vertical one as a separate
// subpath, through the same centre.
QPainterPath Plus(const QRectF& r)
{
    QPainterPath s = Minus(r);
    s.moveTo(At(r, 0.5, 0.15));
    s.lineTo(At(r, 0.5, 0.85));
    return s;
}

QPainterPath Square(const QRectF& r)
{
    QPainterPath s;
    s.addRect(QRectF(At(r, 0.18, 0.18), At(r, 0.82, 0.82)));
    return s;
}

// The front square is whole. The back one is an open line that ends at (0.7, 0.7), right on the
// front square's bottom edge, so no line of it crosses the front square.
QPainterPath TwoSquares(const QRectF& r)
{
    QPainterPath s;
    s.addRect(QRectF(At(r, 0.3, 0.12), At(r, 0.88, 0.7)));
    s.moveTo(At(r, 0.12, 0.3));
    s.lineTo(At(r, 0.12, 0.88));
    s.lineTo(At(r, 0.7, 0.88));
    s.lineTo(At(r, 0.7, 0.7));
    return s;
}

// The direction numbers are the same as in Arrow. Any value other than 0, 1 or 2 points up.
QPainterPath Triangle(const QRectF& r, int pointing)  // 0 right, 1 down, 2 left, 3 up
{
    QPainterPath s;
    QPointF a, b, c;
    switch (pointing) {
    // The second point is the tip. The base sits at 0.25 and the tip at 0.85, or mirrored at 0.75
    // and 0.15, and the sides span 0.12 to 0.88.
    case 0: a = At(r, 0.25, 0.12); b = At(r, 0.85, 0.5); c = At(r, 0.25, 0.88); break;
    case 1: a = At(r, 0.12, 0.25); b = At(r, 0.5, 0.85); c = At(r, 0.88, 0.25); break;
    case 2: a = At(r, 0.75, 0.12); b = At(r, 0.15, 0.5); c = At(r, 0.75, 0.88); break;
    default: a = At(r, 0.12, 0.75); b = At(r, 0.5, 0.15); c = At(r, 0.88, 0.75); break;
    }
    s.moveTo(a);
    s.lineTo(b);
    s.lineTo(c);
    s.closeSubpath();
    return s;
}

// Two closed bars for Fill, each a fifth of the width, with a gap of 0.16 between them and equal
// margins of 0.22 outside.
QPainterPath PauseBars(const QRectF& r)
{
    QPainterPath s;
    s.addRect(QRectF(At(r, 0.22, 0.15), At(r, 0.42, 0.85)));
    s.addRect(QRectF(At(r, 0.58, 0.15), At(r, 0.78, 0.85)));
    return s;
}

// Builds the arrow pointing right around the origin, then turns and moves it. Half extents are
// taken before the turn, so pointing 1 and 3 need a square rectangle: in a wide one the arrow
// would stick out at the top and bottom. Half turns work in any rectangle.
QPainterPath Arrow(const QRectF& r, int pointing)  // 0 right, 1 down, 2 left, 3 up
{
    QPainterPath s;
    QTransform t;
    // QTransform applies the step added last to the points first, so the path is turned around its
    // own centre and then moved. With the two calls swapped it would swing around the picture's
    // corner.
    t.translate(r.center().x(), r.center().y());
    // Y grows downwards, so a positive angle turns clockwise: 1 gives 90 degrees, which is down, 2
    // left and 3 up.
    t.rotate(90 * pointing);
    const qreal w = r.width() / 2, h = r.height() / 2;
    s.moveTo(-w * 0.8, 0);
    // The shaft stops at 0.75, short of the tip at 0.8, so its round end does not show beyond the
    // arrow head.
    s.lineTo(w * 0.75, 0);
    s.moveTo(w * 0.2, -h * 0.55);
    s.lineTo(w * 0.8, 0);
    s.lineTo(w * 0.2, h * 0.55);
    return t.map(s);
}

// Returns text as an outline path, centred in the rectangle. The size follows the height alone, so
// a longer text needs a wider rectangle. It uses fonts and therefore needs the QGuiApplication
// that main creates first.
QPainterPath Letter(const QRectF& r, const QString& text, qreal scale = 0.95)
{
    // Where this family is not installed Qt substitutes another, and the written pictures then
    // differ from those drawn on a machine that has it.
    QFont f("DejaVu Sans");
    f.setBold(true);
    // The height times the scale, cut to whole pixels but never under 6. A 48-pixel disc leaves
    // 25.76 pixels for the glyph, and with 0.95 that gives size 24.
    f.setPixelSize(qMax(6, int(r.height() * scale)));
    QPainterPath s;
    s.addText(0, 0, f, text);
    // Centres by the bounds of the drawn outline and not by font metrics. An ellipsis sits on the
    // baseline and would otherwise end up near the bottom of its disc.
    QRectF b = s.boundingRect();
    s.translate(r.center() - b.center());
    return s;
}

// Letter wrapped as a recipe. The text is a reference parameter, but the copying capture stores a
// string of its own, so passing a temporary is fine.
Draw Text(QColor color, const QString& text, qreal scale = 0.95)
{
    return Fill(color, [=](const QRectF& r) { return Letter(r, text, scale); });
}

// The page outline, with the top right corner cut from (0.62, 0.05) to (0.82, 0.25). DocumentIcon
// places its fold on the same three coordinates, so the two have to change together.
QPainterPath Document(const QRectF& r)
{
    QPainterPath s;
    s.moveTo(At(r, 0.2, 0.05));
    s.lineTo(At(r, 0.62, 0.05));
    s.lineTo(At(r, 0.82, 0.25));
    s.lineTo(At(r, 0.82, 0.95));
    s.lineTo(At(r, 0.2, 0.95));
    s.closeSubpath();
    return s;
}

Draw DocumentIcon(QColor accent)
{
    return [=](QPainter& p, const QRectF& r) {
        p.setPen(QPen(kGrey.darker(120), 1));
        p.setBrush(Qt::white);
        p.drawPath(Document(r));
        // The fold keeps the page's outline pen and is drawn after the page, since the white fill
        // would cover it.
        p.setBrush(kLightGrey);
        QPainterPath fold;
        fold.moveTo(At(r, 0.62, 0.05));
        fold.lineTo(At(r, 0.62, 0.25));
        fold.lineTo(At(r, 0.82, 0.25));
        fold.closeSubpath();
        p.drawPath(fold);
        p.setPen(QPen(accent, qMax<qreal>(1, r.height() / 20)));
        // Gives four text lines, at 0.40, 0.53, 0.66 and 0.79; the next would be 0.92. The limit
        // of 0.86 lies well between the last two, so rounding in the repeated addition cannot
        // change the number of lines.
        for (qreal y = 0.4; y < 0.86; y += 0.13)
            p.drawLine(At(r, 0.3, y), At(r, 0.72, y));
    };
}

Draw BoxIcon()
{
    return [](QPainter& p, const QRectF& r) {
        QPainterPath body;
        body.addRect(QRectF(At(r, 0.1, 0.32), At(r, 0.9, 0.92)));
        p.setPen(QPen(QColor(150, 108, 50), 1));
        QLinearGradient g(r.topLeft(), r.bottomLeft());
        g.setColorAt(0, QColor(226, 186, 122));
        g.setColorAt(1, QColor(196, 150, 84));
        p.setBrush(g);
        p.drawPath(body);
        p.setBrush(QColor(236, 204, 150));
        QPainterPath lid;
        lid.addRect(QRectF(At(r, 0.05, 0.18), At(r, 0.95, 0.34)));
        p.drawPath(lid);
        p.setPen(QPen(QColor(150, 108, 50), qMax<qreal>(1, r.width() / 16)));
        p.drawLine(At(r, 0.5, 0.18), At(r, 0.5, 0.92));
    };
}

// A head and shoulders, optionally on a rounded tile. A transparent background skips the tile,
// which is how the figure is placed on top of other drawings.
Draw PersonIcon(QColor body, QColor background)
{
    return [=](QPainter& p, const QRectF& r) {
        p.setPen(Qt::NoPen);
        if (background.alpha()) {
            p.setBrush(background);
            p.drawRoundedRect(r, r.width() / 8, r.width() / 8);
        }
        p.setBrush(body);
        p.drawEllipse(QRectF(At(r, 0.32, 0.14), At(r, 0.68, 0.52)));
        QPainterPath shoulders;
        shoulders.moveTo(At(r, 0.12, 1.0));
        // Both control points are at 0.55, but the curve reaches up to about 0.66 only. The head
        // ends at 0.52, which leaves a visible neck gap.
        shoulders.cubicTo(At(r, 0.12, 0.55), At(r, 0.88, 0.55), At(r, 0.88, 1.0));
        shoulders.closeSubpath();
        p.drawPath(shoulders);
    };
}

Draw FolderIcon(QColor color)
{
    return [=](QPainter& p, const QRectF& r) {
        QPainterPath s;
        s.moveTo(At(r, 0.06, 0.2));
        s.lineTo(At(r, 0.38, 0.2));
        s.lineTo(At(r, 0.46, 0.3));
        s.lineTo(At(r, 0.94, 0.3));
        s.lineTo(At(r, 0.94, 0.85));
        s.lineTo(At(r, 0.06, 0.85));
        s.closeSubpath();
        p.setPen(QPen(color.darker(130), 1));
        p.setBrush(color);
        p.drawPath(s);
    };
}

// Joins 16 points around the centre, alternately far and near, into a wheel with eight teeth. The
// radii come from the width alone, so it expects a square rectangle.
Draw GearIcon(QColor color)
{
    return [=](QPainter& p, const QRectF& r) {
        QPainterPath s;
        const QPointF c = r.center();
        const qreal outer = r.width() * 0.46, inner = r.width() * 0.34;
        for (int i = 0; i < 16; ++i) {
            // Steps of 22.5 degrees. Even points lie on the outer radius and odd ones on the
            // inner: 11.96 and 8.84 pixels for a 26-pixel icon.
            const qreal a = i * M_PI / 8;
            const qreal rr = (i % 2) ? inner : outer;
            const QPointF q(c.x() + rr * std::cos(a), c.y() + rr * std::sin(a));
            if (i == 0)
                s.moveTo(q);
            else
                s.lineTo(q);
        }
        s.closeSubpath();
        s.addEllipse(c, r.width() * 0.14, r.width() * 0.14);
        // The centre circle lies inside the wheel, so a point there is enclosed twice and the
        // odd-even rule leaves it empty. That is what makes the hole show what is underneath.
        s.setFillRule(Qt::OddEvenFill);
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawPath(s);
    };
}

// One frame of the waiting animation; frame runs from 0 to 4, and with any other value no dot is
// lit.
Draw Spinner(int frame)
{
    return [=](QPainter& p, const QRectF& r) {
        // Five dots in a row; the lit one walks along.
        const qreal d = r.height() * 0.3;
        for (int i = 0; i < 5; ++i) {
            // Dot 2 sits in the middle and the others at 1.8 diameters from each other. In the 159
            // by 32 picture a dot is 9.6 pixels wide and the step 17.28, so the row takes about 79
            // pixels and stays centred.
            QPointF c(r.center().x() + (i - 2) * d * 1.8, r.center().y());
            p.setPen(Qt::NoPen);
            p.setBrush(i == frame ? kBlue : Faded(kBlue, 70));
            p.drawEllipse(c, d / 2, d / 2);
        }
    };
}

// The window shadow: a soft dark band in the outer left 13, top 9, right 13,
// bottom 17 pixels, the visible frame inside it (white body).
Draw Shadow()
{
    return [](QPainter& p, const QRectF& r) {
        // These margins have to agree with the border widths used where the picture is sliced. In
        // the 48-pixel picture they leave a 22 by 22 frame in the middle.
        const QRectF frame = r.adjusted(13, 9, -13, -17);
        // Twelve translucent layers, largest first. They pile up towards the frame, so the shadow
        // is darkest right beside it and fades outwards.
        for (int i = 12; i >= 1; --i) {
            const qreal grow = i;
            // Grows less at the top and more at the bottom, as if the light came from above. The
            // largest layer reaches 12 pixels sideways, 8.4 up and 15.6 down, which stays within
            // the margins of 13, 9 and 17.
            QRectF s = frame.adjusted(-grow, -grow * 0.7, grow, grow * 1.3);
            p.setPen(Qt::NoPen);
            // Alpha rises from 1 for the outermost layer (9 * 1 / 6 cut to a whole number) to 18
            // for the innermost.
            p.setBrush(QColor(0, 20, 50, int(9 * (13 - i) / 6.0)));
            p.drawRoundedRect(s, 4 + grow / 2, 4 + grow / 2);
        }
        // Source mode replaces the shadow pixels under the frame instead of blending with them. It
        // stays set on the painter, so anything that needs blending has to be drawn before this
        // line.
        p.setCompositionMode(QPainter::CompositionMode_Source);
        // The whole frame is filled with the border colour first; the white fill, one pixel
        // smaller on each side, then leaves a 1-pixel border.
        p.fillRect(frame, QColor(150, 170, 190));
        p.fillRect(frame.adjusted(1, 1, -1, -1), Qt::white);
    };
}

Draw WindowHeader(QColor top, QColor bottom)
{
    return [=](QPainter& p, const QRectF& r) {
        QLinearGradient g(r.topLeft(), r.bottomLeft());
        g.setColorAt(0, top);
        g.setColorAt(1, bottom);
        p.fillRect(r, g);
        p.setPen(kLightGrey);
        // Half a pixel above the bottom edge is the centre of the last pixel row, so the line
        // comes out sharp in spite of antialiasing.
        p.drawLine(QPointF(r.left(), r.bottom() - 0.5), QPointF(r.right(), r.bottom() - 0.5));
    };
}

// Caption buttons: a disc (Mac set) or a square (Windows set) with a glyph.
Draw CaptionButton(bool round, QColor color, int state, std::function<QPainterPath(const QRectF&)> glyph)
{
    // State 0 is at rest, 1 hovered (lighter) and 2 pressed (darker). The shade is worked out once
    // here and copied into the recipe.
    QColor c = state == 1 ? color.lighter(115) : state == 2 ? color.darker(125) : color;
    return [=](QPainter& p, const QRectF& r) {
        QRectF b = r.adjusted(1, 1, -1, -1);
        p.setPen(QPen(c.darker(140), 1));
        p.setBrush(c);
        if (round)
            p.drawEllipse(b);
        else
            p.drawRoundedRect(b, 2, 2);
        // Round buttons stay plain at rest and show their glyph when hovered or pressed; square
        // ones show it in each state.
        if (state || !round) {
            p.setPen(QPen(round ? QColor(60, 30, 20, 200) : Qt::white, 1.4, Qt::SolidLine, Qt::RoundCap));
            p.setBrush(Qt::NoBrush);
            // The glyph gets the middle 60 percent of the button: a 14-pixel picture has a
            // 12-pixel button and a 7.2-pixel glyph.
            p.drawPath(glyph(b.adjusted(b.width() * 0.2, b.height() * 0.2, -b.width() * 0.2, -b.height() * 0.2)));
        }
    };
}

// Arrows of the guide tip: a triangle whose tip sits at the start, middle or
// end of a 55-pixel long strip, pointing away from the balloon body.
Draw TipArrow(char edge, int page)
{
    // Edge names the side the arrow points to, and page the tip's place along it: 0 start, 1
    // middle, 2 end. Length runs along the balloon's side and depth away from it, so one drawing
    // serves four sides.
    return [=](QPainter& p, const QRectF& r) {
        const bool vertical = edge == 'T' || edge == 'B';
        const qreal length = vertical ? r.width() : r.height();
        const qreal depth = vertical ? r.height() : r.width();
        // The ends stay clear of the body's rounded corners.
        const qreal tip = page == 0 ? 9 : page == 2 ? length - 9 : length / 2;
        // The base is 28 pixels wide, and at the ends it lines up with the tip, giving a
        // right-angled triangle. On the 55-pixel strip the tips are at 9, 27.5 and 46, and the
        // bases run 9 to 37, 13.5 to 41.5 and 18 to 46.
        const qreal base0 = page == 0 ? 9 : page == 2 ? length - 37 : length / 2 - 14;
        const qreal base1 = base0 + 28;
        // Depth runs from the tip (0) to the body (depth): the base reaches
        // over the body's border (the strip overlaps the body by 14 pixels)
        // and is filled with the body's colour, so the two read as one.
        const qreal tipDepth = 14, bodyDepth = depth - 5;
        // Turns a position along the side and a depth into picture coordinates, by swapping axes
        // for L and R and mirroring for B and R. With a depth of 57, a depth of 14 is y = 14 for T
        // and y = 43 for B. The rectangle's own offset is not added, so it has to start at (0, 0).
        auto point = [&](qreal along, qreal d) {
            switch (edge) {
            case 'T': return QPointF(along, d);
            case 'B': return QPointF(along, depth - d);
            case 'L': return QPointF(d, along);
            default: return QPointF(depth - d, along);
            }
        };
        QPainterPath fill;
        fill.moveTo(point(base0, bodyDepth));
        fill.lineTo(point(tip, tipDepth));
        fill.lineTo(point(base1, bodyDepth));
        fill.closeSubpath();
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(255, 255, 225));
        p.drawPath(fill);
        // Just the two slanted sides get a line, since a line along the base would separate the
        // arrow from the balloon. They stop 8 pixels before the strip's end and the fill 5, so the
        // fill reaches further into the body than the lines do.
        QPainterPath sides;
        sides.moveTo(point(base0, depth - 8));
        sides.lineTo(point(tip, tipDepth));
        sides.lineTo(point(base1, depth - 8));
        p.setPen(QPen(QColor(120, 150, 190), 1.2));
        p.setBrush(Qt::NoBrush);
        p.drawPath(sides);
    };
}

// The balloon body that TipArrow attaches to. Its fill and border colours and the 1.2 line width
// are repeated there and have to stay the same, or the joint becomes visible.
Draw TipFrame()
{
    return [](QPainter& p, const QRectF& r) {
        QRectF b = r.adjusted(6, 6, -6, -6);
        for (int i = 5; i >= 1; --i) {
            p.setPen(Qt::NoPen);
            p.setBrush(QColor(0, 20, 50, 10 * (6 - i)));
            // Each layer is moved down by one pixel to put more shadow below. The largest grows by
            // 5 and so starts 2 pixels from the top and ends exactly at the bottom of the picture,
            // so the 6-pixel margin cannot be made smaller without cutting it.
            p.drawRoundedRect(b.adjusted(-i, -i + 1, i, i + 1), 6 + i, 6 + i);
        }
        p.setPen(QPen(QColor(120, 150, 190), 1.2));
        p.setBrush(QColor(255, 255, 225));
        p.drawRoundedRect(b, 6, 6);
    };
}

Draw Badge(const QString& text)
{
    return [=](QPainter& p, const QRectF& r) {
        p.setPen(Qt::NoPen);
        p.setBrush(kRed);
        // A corner radius of half the height turns the rectangle into a pill with round ends.
        p.drawRoundedRect(r.adjusted(0.5, 0.5, -0.5, -0.5), r.height() / 2, r.height() / 2);
        p.setBrush(Qt::white);
        // The inner height is 10 pixels in a 16-pixel badge, so digits are drawn at size 10. The
        // width does not limit the text, which is why the badge with "9+" gets a wider picture.
        p.drawPath(Letter(r.adjusted(2, 3, -2, -3), text, 1.0));
    };
}

// A glossy dot over the middle 60 percent of the picture, 9.6 pixels out of 16. The space around
// it is kept in both variants, so the dot does not change size or place when the ring is added.
Draw StatusDot(QColor color, bool ring = false)
{
    return [=](QPainter& p, const QRectF& r) {
        QRectF d = r.adjusted(r.width() * 0.2, r.height() * 0.2, -r.width() * 0.2, -r.height() * 0.2);
        QRadialGradient g(d.center() - QPointF(d.width() / 5, d.height() / 5), d.width());
        g.setColorAt(0, color.lighter(150));
        g.setColorAt(1, color);
        p.setPen(QPen(color.darker(140), 1));
        p.setBrush(g);
        p.drawEllipse(d);
        if (ring) {
            p.setBrush(Qt::NoBrush);
            // The ring's 1.5-pixel line is centred 1.5 pixels inside the picture, so it is not cut
            // off and, at 16 pixels, still leaves a gap before the dot.
            p.setPen(QPen(Faded(color, 140), 1.5));
            p.drawEllipse(r.adjusted(1.5, 1.5, -1.5, -1.5));
        }
    };
}

// Transfer status marks: a small disc in the status colour with a glyph.
Draw StatusMark(QColor color, Draw glyph)
{
    return Disc(color, glyph);
}

Draw WhiteStroke(std::function<QPainterPath(const QRectF&)> shape)
{
    return Stroke(Qt::white, 0.16, shape);
}

Draw WhiteFill(std::function<QPainterPath(const QRectF&)> shape)
{
    return Fill(Qt::white, shape);
}

Draw Envelope(QColor paper, QColor line)
{
    return [=](QPainter& p, const QRectF& r) {
        QRectF b(At(r, 0.06, 0.2), At(r, 0.94, 0.8));
        p.setPen(QPen(line, 1.2));
        p.setBrush(paper);
        p.drawRect(b);
        QPainterPath flap;
        flap.moveTo(b.topLeft());
        flap.lineTo(b.center().x(), b.top() + b.height() * 0.55);
        flap.lineTo(b.topRight());
        p.setBrush(Qt::NoBrush);
        p.drawPath(flap);
    };
}

// Mail-client pictures: a neutral envelope, told apart by a coloured corner
// mark and a letter; no maker's artwork.
Draw MailClient(QColor color, const QString& letter)
{
    return [=](QPainter& p, const QRectF& r) {
        // Builds the envelope recipe and runs it at once. It goes first because the coloured mark
        // covers its lower right corner.
        Envelope(Qt::white, QColor(110, 120, 135))(p, r);
        QRectF mark(At(r, 0.5, 0.45), At(r, 1.0, 0.98));
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawEllipse(mark);
        p.setBrush(Qt::white);
        // At 16 by 16 the mark is about 8 pixels high and its inside about 4.5, which would give a
        // letter size of 3. The minimum of 6 in Letter decides here, so the scale has no effect at
        // this size.
        p.drawPath(Letter(mark.adjusted(2, 2, -2, -2), letter, 0.85));
    };
}

// Four rising bars standing on the bottom edge, with heights of 25, 45, 65 and 85 percent. Each is
// 0.16 wide in steps of 0.22, so the last one ends at 0.92.
Draw Bars(QColor color)
{
    return [=](QPainter& p, const QRectF& r) {
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        for (int i = 0; i < 4; ++i) {
            const qreal h = r.height() * (0.25 + 0.2 * i);
            p.drawRect(QRectF(r.left() + r.width() * (0.1 + 0.22 * i), r.bottom() - h, r.width() * 0.16, h));
        }
    };
}

// A square body with a knob on top and one on the right. Both circles overlap the body a little,
// so that they join it without a gap.
Draw PuzzleIcon(QColor color)
{
    return [=](QPainter& p, const QRectF& r) {
        QPainterPath s;
        s.addRect(QRectF(At(r, 0.12, 0.28), At(r, 0.76, 0.9)));
        s.addEllipse(At(r, 0.44, 0.2), r.width() * 0.11, r.height() * 0.11);
        s.addEllipse(At(r, 0.84, 0.58), r.width() * 0.11, r.height() * 0.11);
        // Has to be set before simplified(): with the odd-even rule the overlaps between knobs and
        // body would turn into holes. simplified() then merges the three shapes into one outline.
        s.setFillRule(Qt::WindingFill);
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawPath(s.simplified());
    };
}

// The faded person at the back is drawn first, so the solid one in front overlaps it.
Draw ContactsIcon(QColor color)
{
    return [=](QPainter& p, const QRectF& r) {
        PersonIcon(Faded(color, 140), Qt::transparent)(p, QRectF(At(r, 0.3, 0.0), At(r, 1.0, 0.75)));
        PersonIcon(color, Qt::transparent)(p, QRectF(At(r, 0.0, 0.2), At(r, 0.72, 1.0)));
    };
}

Draw Clock(QColor color)
{
    return [=](QPainter& p, const QRectF& r) {
        QRectF d = r.adjusted(1, 1, -1, -1);
        p.setPen(QPen(color, qMax<qreal>(1.2, r.width() / 12)));
        p.setBrush(Qt::white);
        p.drawEllipse(d);
        // The hands reuse the rim's pen, 2 pixels wide on a 24-pixel icon, and so get thicker
        // together with it.
        p.drawLine(d.center(), At(d, 0.5, 0.2));
        p.drawLine(d.center(), At(d, 0.75, 0.6));
    };
}

Draw Smiley(QColor color)
{
    return [=](QPainter& p, const QRectF& r) {
        Disc(color, Nothing())(p, r);
        p.setPen(QPen(QColor(90, 60, 0), r.width() / 16, Qt::SolidLine, Qt::RoundCap));
        p.setBrush(QColor(90, 60, 0));
        p.drawEllipse(At(r, 0.36, 0.38), r.width() / 22, r.width() / 22);
        p.drawEllipse(At(r, 0.64, 0.38), r.width() / 22, r.width() / 22);
        p.setBrush(Qt::NoBrush);
        // Angles are in sixteenths of a degree, counted anticlockwise from three o'clock. The arc
        // runs from 200 to 340 degrees and passes 270, the lowest point, which makes it a smile.
        p.drawArc(QRectF(At(r, 0.28, 0.3), At(r, 0.72, 0.72)), 200 * 16, 140 * 16);
    };
}

// The catalogue of pictures. Nothing is painted here; each entry stores a recipe that main runs
// later. Paths have to be unique: a repeated one would overwrite the first PNG and put a second
// entry with the same alias in the resource list.
QList<Picture> AllPictures()
{
    QList<Picture> list;
    // Adds one entry. It refers to the local list, so it must not outlive this function.
    auto add = [&](const QString& path, QSize size, Draw draw) { list.append({path, size, draw}); };

    // Push buttons (4-pixel borders), normal and default kinds, four states.
    const QSize button(24, 24);
    add("Common/ButtonNormal", button, Panel(QColor(96, 160, 228), QColor(46, 110, 190), QColor(30, 80, 150)));
    add("Common/ButtonHover", button, Panel(QColor(120, 182, 244), QColor(64, 132, 212), QColor(30, 80, 150)));
    // In the pressed state the gradient is reversed, darker at the top than at the bottom, so the
    // button looks pushed in. The other pressed buttons below follow the same scheme.
    add("Common/ButtonPressed", button, Panel(QColor(40, 100, 178), QColor(70, 136, 214), QColor(24, 64, 130)));
    add("Common/ButtonDisabled", button, Panel(QColor(190, 198, 208), QColor(160, 170, 182), QColor(140, 150, 162)));
    add("Common/ButtonDefaultNormal", button, Panel(QColor(88, 190, 96), QColor(34, 140, 48), QColor(20, 100, 30)));
    add("Common/ButtonDefaultHover", button, Panel(QColor(112, 210, 120), QColor(52, 162, 66), QColor(20, 100, 30)));
    add("Common/ButtonDefaultPressed", button, Panel(QColor(30, 124, 42), QColor(60, 160, 72), QColor(16, 84, 24)));
    add("Common/ButtonDefaultDisabled", button, Panel(QColor(190, 204, 192), QColor(160, 176, 162), QColor(140, 156, 142)));

    add("Common/DefaultFile", QSize(32, 32), DocumentIcon(kGrey));
    add("Common/DefaultUser", QSize(32, 32), PersonIcon(QColor(160, 176, 196), QColor(226, 234, 242)));
    // Opaque white with transparent corners, so the shape lies in the alpha channel.
    add("Common/WhiteMask", QSize(32, 32), [](QPainter& p, const QRectF& r) {
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::white);
        p.drawRoundedRect(r, 5, 5);
    });
    add("Common/PackageIcon", QSize(32, 32), BoxIcon());
    add("Common/Divider", QSize(2, 20), [](QPainter& p, const QRectF& r) {
        p.fillRect(QRectF(r.left(), r.top(), 1, r.height()), QColor(190, 204, 216));
        p.fillRect(QRectF(r.left() + 1, r.top(), 1, r.height()), Qt::white);
    });
    add("Common/DrovanaIcon", QSize(64, 64), [](QPainter& p, const QRectF& r) {
        Panel(QColor(70, 160, 246), QColor(10, 90, 190), QColor(10, 70, 150), 12)(p, r.adjusted(2, 2, -2, -2));
        p.setPen(QPen(Qt::white, 5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        // Panel leaves its gradient brush on the painter; without clearing it the open arrow heads
        // would be filled with it.
        p.setBrush(Qt::NoBrush);
        p.drawPath(Arrow(QRectF(At(r, 0.18, 0.16), At(r, 0.82, 0.5)), 0));
        // The arrows' rectangles are wider than high. That works because they point right and
        // left, for which Arrow needs no quarter turn.
        p.drawPath(Arrow(QRectF(At(r, 0.18, 0.5), At(r, 0.82, 0.84)), 2));
    });
    add("Common/Transp", QSize(4, 4), Nothing());
    add("Common/FrameTab", QSize(24, 24), Panel(QColor(250, 252, 255), QColor(226, 234, 244), QColor(180, 196, 214), 3));
    add("Common/FrameTabHover", QSize(24, 24), Panel(Qt::white, QColor(236, 244, 252), QColor(120, 170, 226), 3));
    // A light tab: the checked tab's text is blue.
    add("Common/FrameTabSelected", QSize(24, 24), Panel(QColor(255, 255, 255), QColor(236, 245, 255), QColor(96, 160, 232), 3));
    add("Common/HeaderButton", QSize(24, 24), Panel(Qt::white, QColor(232, 238, 244), QColor(180, 192, 206), 3));
    add("Common/HeaderButtonHover", QSize(24, 24), Panel(Qt::white, QColor(244, 248, 252), QColor(120, 170, 226), 3));
    add("Common/ListItem", QSize(12, 12), Flat(Qt::white, kLightGrey, true));
    add("Common/ListItemAlt", QSize(12, 12), Flat(QColor(240, 246, 252), kLightGrey, true));
    add("Common/ListItemHot", QSize(12, 12), Flat(QColor(226, 240, 255), QColor(170, 204, 240)));
    add("Common/ListItemSelected", QSize(12, 12), Panel(QColor(60, 150, 240), QColor(30, 116, 214), QColor(20, 90, 180), 2));
    // Like ListItem but with a transparent fill, so that just the separator line is painted over
    // whatever lies behind the row.
    add("Common/ListItemT", QSize(12, 12), Flat(Qt::transparent, kLightGrey, true));
    add("Common/MenuButton", QSize(30, 22), Panel(QColor(80, 150, 226), QColor(30, 100, 186), QColor(20, 76, 150), 4));
    add("Common/MenuButtonHover", QSize(30, 22), Panel(QColor(104, 172, 240), QColor(46, 120, 204), QColor(20, 76, 150), 4));
    add("Common/MenuButtonActive", QSize(30, 22), Panel(QColor(24, 84, 160), QColor(50, 120, 200), QColor(16, 60, 124), 4));
    add("Common/Tab", QSize(20, 22), Panel(QColor(246, 249, 252), QColor(226, 234, 242), QColor(200, 212, 224), 3));
    add("Common/TabHover", QSize(20, 22), Panel(Qt::white, QColor(236, 244, 252), QColor(150, 186, 226), 3));
    add("Common/TabSelected", QSize(20, 22), Panel(Qt::white, Qt::white, QColor(200, 212, 224), 3));
    add("Common/ToolButtonHover", QSize(16, 16), Panel(QColor(240, 246, 252), QColor(220, 232, 246), QColor(170, 194, 222), 3));
    add("Common/ToolButtonPressed", QSize(16, 16), Panel(QColor(200, 218, 238), QColor(226, 236, 248), QColor(150, 178, 210), 3));

    // Window frame pieces.
    add("Common/Frame/Shadow", QSize(48, 48), Shadow());
    add("Common/Frame/WindowHeader", QSize(30, 32), WindowHeader(QColor(250, 252, 255), QColor(226, 236, 246)));
    add("Common/Frame/WindowHeaderLight", QSize(30, 25), WindowHeader(Qt::white, QColor(240, 245, 250)));
    add("Common/Frame/WindowFooter", QSize(60, 30), [](QPainter& p, const QRectF& r) {
        QLinearGradient g(r.topLeft(), r.bottomLeft());
        g.setColorAt(0, QColor(236, 242, 248));
        g.setColorAt(1, QColor(214, 224, 236));
        p.fillRect(r, g);
        p.setPen(kLightGrey);
        p.drawLine(QPointF(r.left(), 0.5), QPointF(r.right(), 0.5));
        // A grip in the bottom-right corner, inside the 30-pixel right border.
        p.setPen(QPen(QColor(150, 166, 186), 1));
        for (int i = 0; i < 3; ++i)
            p.drawLine(QPointF(r.right() - 4 - 4 * i, r.bottom() - 2), QPointF(r.right() - 2, r.bottom() - 4 - 4 * i));
    });
    add("Common/Frame/WindowFooterStatic", QSize(20, 7), [](QPainter& p, const QRectF& r) {
        p.fillRect(r, Qt::white);
        p.fillRect(QRectF(r.left(), r.bottom() - 2, r.width(), 2), QColor(214, 224, 236));
    });
    add("Common/Frame/MainWindowHeaderTop", QSize(20, 20), WindowHeader(QColor(250, 252, 255), QColor(232, 240, 248)));
    // Starts with the colour the top half ends with, so the gradient carries on when the two are
    // stacked. Change them as a pair.
    add("Common/Frame/MainWindowHeaderBottom", QSize(20, 20), WindowHeader(QColor(232, 240, 248), QColor(214, 226, 240)));
    add("Common/Frame/MenuButtonLogo", QSize(16, 16), [](QPainter& p, const QRectF& r) {
        p.setPen(QPen(Qt::white, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.setBrush(Qt::NoBrush);
        p.drawPath(Arrow(QRectF(At(r, 0.1, 0.1), At(r, 0.9, 0.5)), 0));
        p.drawPath(Arrow(QRectF(At(r, 0.1, 0.5), At(r, 0.9, 0.9)), 2));
    });
    // The position in this list doubles as the state number for CaptionButton: 1 is "Hover" and
    // gives the lighter shade, 2 is "Pressed" and gives the darker one. Reordering it would put
    // pictures under the wrong names.
    const QStringList states = {"", "Hover", "Pressed"};
    for (int s = 0; s < 3; ++s) {
        add("Common/Frame/MacClose" + states[s], QSize(14, 14), CaptionButton(true, QColor(236, 90, 80), s, Cross));
        add("Common/Frame/MacMinimize" + states[s], QSize(14, 14), CaptionButton(true, QColor(240, 186, 60), s, Minus));
        add("Common/Frame/MacZoom" + states[s], QSize(14, 14), CaptionButton(true, QColor(90, 190, 80), s, Plus));
        add("Common/Frame/Close" + states[s], QSize(14, 14), CaptionButton(false, QColor(200, 70, 60), s, Cross));
        add("Common/Frame/Minimize" + states[s], QSize(14, 14), CaptionButton(false, QColor(110, 130, 156), s, Minus));
        add("Common/Frame/Maximize" + states[s], QSize(14, 14), CaptionButton(false, QColor(110, 130, 156), s, Square));
        add("Common/Frame/Restore" + states[s], QSize(14, 14), CaptionButton(false, QColor(110, 130, 156), s, TwoSquares));
    }

    // Guide tip.
    add("GuideTip/Frame", QSize(48, 48), TipFrame());
    add("GuideTip/Close", QSize(9, 10), Stroke(QColor(110, 120, 136), 0.16, Cross));
    for (char edge : {'T', 'B', 'L', 'R'}) {
        const bool vertical = edge == 'T' || edge == 'B';
        // The strip is 55 pixels along the balloon's side and 57 deep, so width and height swap
        // for the left and right edges.
        const QSize size = vertical ? QSize(55, 57) : QSize(57, 55);
        const QString name = QString("GuideTip/Arrow") + edge;
        // The ends are named after the neighbouring side. For edge T this gives ArrowTL, ArrowT
        // and ArrowTR, for edge L it gives ArrowLT, ArrowL and ArrowLB, matching pages 0, 1 and 2.
        const QString first = vertical ? "L" : "T", last = vertical ? "R" : "B";
        add(name + first, size, TipArrow(edge, 0));
        add(name, size, TipArrow(edge, 1));
        add(name + last, size, TipArrow(edge, 2));
    }

    // Message-box and notification icons.
    const QSize big(48, 48);
    auto glyphText = [](const QString& t) { return Text(Qt::white, t, 0.95); };
    add("NotificationIcon/Information", big, Disc(kBlue, glyphText("i")));
    add("NotificationIcon/Warning", big, [=](QPainter& p, const QRectF& r) {
        QPainterPath t = Triangle(r.adjusted(1, 2, -1, -1), 3);
        p.setPen(QPen(kOrange.darker(130), 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.setBrush(kOrange);
        p.drawPath(t);
        // The mark is placed in the lower part, where the triangle is wide enough. Its box is 24
        // pixels high, so at a scale of 0.8 the font size is 19.
        Text(Qt::white, "!", 0.8)(p, QRectF(At(r, 0.3, 0.35), At(r, 0.7, 0.85)));
    });
    add("NotificationIcon/Error", big, Disc(kRed, WhiteStroke(Cross)));
    add("NotificationIcon/Question", big, Disc(kBlue, glyphText("?")));
    add("NotificationIcon/Application", big, [](QPainter& p, const QRectF& r) {
        Panel(QColor(70, 160, 246), QColor(10, 90, 190), QColor(10, 70, 150), 9)(p, r.adjusted(2, 2, -2, -2));
        p.setPen(QPen(Qt::white, 4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.drawPath(Arrow(QRectF(At(r, 0.18, 0.16), At(r, 0.82, 0.5)), 0));
        p.drawPath(Arrow(QRectF(At(r, 0.18, 0.5), At(r, 0.82, 0.84)), 2));
    });
    add("NotificationIcon/Smiley", big, Smiley(QColor(250, 204, 60)));
    add("NotificationIcon/ShareContact", big, Disc(kBlue, [](QPainter& p, const QRectF& r) {
        PersonIcon(Qt::white, Qt::transparent)(p, r.adjusted(-2, -2, -r.width() * 0.25, 2));
        // The plus sign's box reaches to 1.1, past the glyph area and into the disc's own margin,
        // to make room beside the person.
        Stroke(Qt::white, 0.12, Plus)(p, QRectF(At(r, 0.55, 0.0), At(r, 1.1, 0.55)));
    }));
    add("NotificationIcon/Moving", big, [](QPainter& p, const QRectF& r) {
        FolderIcon(QColor(240, 196, 90))(p, r);
        p.setPen(QPen(kBlue, 4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.drawPath(Arrow(QRectF(At(r, 0.25, 0.4), At(r, 0.8, 0.78)), 0));
    });
    const QSize note(32, 32);
    // Triangle and Arrow take a direction as well, so a small lambda fixes it to give the
    // rectangle-only function that the stroke and fill builders expect.
    add("NotificationIcon/Approve", note, Disc(kOrange, WhiteFill([](const QRectF& r) { return Triangle(r, 1); })));
    add("NotificationIcon/Completed", note, Disc(kGreen, WhiteStroke(Check)));
    add("NotificationIcon/Update", note, Disc(kBlue, WhiteStroke([](const QRectF& r) { return Arrow(r, 3); })));
    add("NotificationIcon/V", QSize(12, 12), Stroke(kGreen, 0.18, Check));
    add("NotificationIcon/X", QSize(12, 12), Stroke(kRed, 0.18, Cross));

    // Main window.
    for (int i = 1; i <= 9; ++i)
        add(QString("Main/Badge%1").arg(i), QSize(18, 16), Badge(QString::number(i)));
    add("Main/Badge9P", QSize(22, 16), Badge("9+"));
    for (int i = 1; i <= 5; ++i)
        add(QString("Main/Wait%1").arg(i), QSize(159, 32), Spinner(i - 1));
    add("Main/ActionFrame", QSize(16, 16), Panel(QColor(90, 150, 220), QColor(46, 104, 180), QColor(30, 80, 150), 3));
    add("Main/ActionFrameDeviderH", QSize(16, 2), [](QPainter& p, const QRectF& r) {
        p.fillRect(QRectF(r.left(), 0, r.width(), 1), QColor(30, 80, 150));
        p.fillRect(QRectF(r.left(), 1, r.width(), 1), QColor(120, 170, 230));
    });
    // Two of the four columns are painted, a dark one and a light one beside it, for an engraved
    // look; the other two stay transparent.
    add("Main/ActionFrameDeviderV", QSize(4, 16), [](QPainter& p, const QRectF& r) {
        p.fillRect(QRectF(0, r.top(), 1, r.height()), QColor(30, 80, 150));
        p.fillRect(QRectF(1, r.top(), 1, r.height()), QColor(120, 170, 230));
    });
    // The same line, but starting 4 pixels lower. The VU variant below ends 4 pixels early
    // instead.
    add("Main/ActionFrameDeviderVD", QSize(4, 16), [](QPainter& p, const QRectF& r) {
        p.fillRect(QRectF(0, r.top() + 4, 1, r.height() - 4), QColor(30, 80, 150));
        p.fillRect(QRectF(1, r.top() + 4, 1, r.height() - 4), QColor(120, 170, 230));
    });
    add("Main/ActionFrameDeviderVU", QSize(4, 16), [](QPainter& p, const QRectF& r) {
        p.fillRect(QRectF(0, r.top(), 1, r.height() - 4), QColor(30, 80, 150));
        p.fillRect(QRectF(1, r.top(), 1, r.height() - 4), QColor(120, 170, 230));
    });
    add("Main/Background", QSize(200, 90), [](QPainter& p, const QRectF& r) {
        // A faint pair of arrows as a watermark at the bottom of the lists.
        p.setPen(QPen(QColor(200, 222, 246), 10, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.drawPath(Arrow(QRectF(At(r, 0.3, 0.1), At(r, 0.7, 0.45)), 0));
        p.drawPath(Arrow(QRectF(At(r, 0.3, 0.55), At(r, 0.7, 0.9)), 2));
    });
    add("Main/BranchCollapse", QSize(12, 12), Fill(kGrey.darker(120), [](const QRectF& r) { return Triangle(r, 1); }));
    add("Main/BranchExpand", QSize(12, 12), Fill(kGrey.darker(120), [](const QRectF& r) { return Triangle(r, 0); }));
    add("Main/CompletedIcon", QSize(16, 16), Disc(kGreen, WhiteStroke(Check)));
    add("Main/CompletedNotApprovedIcon", QSize(16, 16), Disc(kGrey, WhiteStroke(Check)));
    // Painted over the finished row: translucent, so the row shows through.
    add("Main/ItemSelected", QSize(12, 12), Panel(QColor(120, 180, 250, 40), QColor(90, 160, 245, 60), QColor(110, 170, 236), 3));
    add("Main/TreeItem", QSize(12, 12), Panel(Qt::white, QColor(246, 249, 252), QColor(200, 214, 228), 3));
    add("Main/MenuArrow", QSize(8, 6), Fill(Qt::white, [](const QRectF& r) { return Triangle(r, 1); }));
    add("Main/MessageRead", QSize(16, 16), Envelope(QColor(240, 244, 248), kGrey));
    add("Main/MessageReadHover", QSize(16, 16), Envelope(Qt::white, kBlue));
    add("Main/MessageUnread", QSize(16, 16), Envelope(QColor(255, 246, 200), kOrange.darker(120)));
    add("Main/MessageUnreadHover", QSize(16, 16), Envelope(QColor(255, 250, 220), kBlue));
    add("Main/PlusIcon", QSize(11, 13), Stroke(kGreen, 0.2, Plus));
    add("Main/SendButton", QSize(40, 32), Panel(QColor(88, 190, 96), QColor(34, 140, 48), QColor(20, 100, 30), 4));
    add("Main/SendButtonHover", QSize(40, 32), Panel(QColor(112, 210, 120), QColor(52, 162, 66), QColor(20, 100, 30), 4));
    add("Main/SendButtonPressed", QSize(40, 32), Panel(QColor(30, 124, 42), QColor(60, 160, 72), QColor(16, 84, 24), 4));
    add("Main/SortingBox", QSize(16, 16), Panel(Qt::white, QColor(236, 242, 248), QColor(180, 194, 210), 3));
    add("Main/SortingBoxHover", QSize(16, 16), Panel(Qt::white, QColor(244, 248, 252), QColor(120, 170, 226), 3));
    add("Main/SortingBoxPressed", QSize(16, 16), Panel(QColor(220, 230, 242), Qt::white, QColor(120, 160, 210), 3));
    add("Main/StatusConnected", QSize(16, 16), StatusDot(kGreen));
    add("Main/StatusConnectedActive", QSize(16, 16), StatusDot(kGreen, true));
    add("Main/StatusConnecting", QSize(16, 16), StatusDot(kOrange));
    add("Main/StatusDisconnected", QSize(16, 16), StatusDot(kGrey));
    add("Main/UploadTexture", QSize(16, 16), [](QPainter& p, const QRectF& r) {
        p.fillRect(r, QColor(252, 214, 120));
        p.setPen(QPen(QColor(240, 180, 60), 4));
        // The main stripe, from corner to corner. Together with the next two lines it makes a
        // texture that repeats without a seam.
        p.drawLine(r.bottomLeft(), r.topRight());
        // On the 16-pixel tile this stripe runs from (-8, 8) to (8, -8) and the next from (8, 24)
        // to (24, 8), each one tile away from the main stripe. They paint the bits that
        // neighbouring tiles' stripes would spill over the corners; without them the repeated
        // stripes would have notches.
        p.drawLine(At(r, -0.5, 0.5), At(r, 0.5, -0.5));
        p.drawLine(At(r, 0.5, 1.5), At(r, 1.5, 0.5));
    });
    add("Main/UserOnline", QSize(10, 10), StatusDot(kGreen));

    // Transfer status marks (16 by 16), named as the transfer rows ask.
    const QSize mark(16, 16);
    // The text is converted from the source file's bytes, which Qt reads as UTF-8, so the file has
    // to stay in that encoding for the ellipsis to come out right.
    auto sign = [](const QString& t) { return Text(Qt::white, t, 1.0); };
    // Colour gives the kind of state and the glyph the detail: of the paused states, low disk
    // space is orange and a full disk red, and pauses made by the other side use a darker shade.
    // The map sorts by name, so the entries come out alphabetically whatever order they are
    // written in, and a repeated name would be dropped silently.
    const std::map<QString, Draw> status = {
        {"CORRUPTED", StatusMark(kRed, sign("!"))},
        {"CONNECTING", StatusMark(kOrange, WhiteStroke([](const QRectF& r) { return Arrow(r, 0); }))},
        {"SENDING", StatusMark(kBlue, WhiteStroke([](const QRectF& r) { return Arrow(r, 3); }))},
        {"RECEIVING", StatusMark(kGreen, WhiteStroke([](const QRectF& r) { return Arrow(r, 1); }))},
        {"PAUSED", StatusMark(kGrey, WhiteFill(PauseBars))},
        {"PAUSED_LOW_DISK_SPACE", StatusMark(kOrange, WhiteFill(PauseBars))},
        {"PAUSED_DISK_FULL", StatusMark(kRed, WhiteFill(PauseBars))},
        {"PAUSED_BY_RECEIVER", StatusMark(kGrey.darker(115), WhiteFill(PauseBars))},
        {"PAUSED_BY_RECEIVER_LOW_DISK_SPACE", StatusMark(kOrange.darker(115), WhiteFill(PauseBars))},
        {"PAUSED_BY_RECEIVER_DISK_FULL", StatusMark(kRed.darker(115), WhiteFill(PauseBars))},
        {"PAUSED_BY_SENDER", StatusMark(kGrey.darker(115), WhiteFill(PauseBars))},
        {"IN_QUEUE", StatusMark(kGrey, sign("…"))},
        {"IN_RECEIVERS_QUEUE", StatusMark(kGrey.darker(115), sign("…"))},
        {"IN_SENDERS_QUEUE", StatusMark(kGrey.darker(115), sign("…"))},
        {"COMPLETED", StatusMark(kGreen, WhiteStroke(Check))},
        {"DONE", StatusMark(kGreen.darker(115), WhiteStroke(Check))},
        {"FILE_NOT_FOUND", StatusMark(kRed, sign("?"))},
        {"CANCELED_BY_SENDER", StatusMark(kRed, WhiteStroke(Cross))},
        {"RECEIVER_OFFLINE", StatusMark(kGrey, WhiteStroke(Minus))},
        {"SENDER_OFFLINE", StatusMark(kGrey, WhiteStroke(Minus))},
        {"WAITING", StatusMark(kBlue.lighter(120), WhiteStroke([](const QRectF& r) {
             // Two clock hands without a face; the disc serves as the dial.
             QPainterPath s;
             s.moveTo(At(r, 0.5, 0.1));
             s.lineTo(At(r, 0.5, 0.55));
             s.lineTo(At(r, 0.8, 0.75));
             return s;
         }))},
        {"EMAIL_ERROR", StatusMark(kRed, sign("@"))},
        {"ERROR", StatusMark(kRed, sign("!"))},
        {"FILE_READ_ERROR", StatusMark(kRed, sign("R"))},
        {"FILE_WRITE_ERROR", StatusMark(kRed, sign("W"))},
        {"DISCONNECTED", StatusMark(kGrey.darker(130), WhiteStroke(Cross))},
        {"PENDING_APPROVAL", StatusMark(kOrange, WhiteFill([](const QRectF& r) { return Triangle(r, 1); }))},
        {"CONNECTION_FAILED", StatusMark(kRed, WhiteStroke([](const QRectF& r) { return Arrow(r, 0); }))},
    };
    for (const auto& [name, draw] : status)
        add("Main/TransferStatus/" + name, mark, draw);

    // Main-window icons.
    add("MainIcon/History", QSize(24, 24), Clock(kNavy));
    // The inset leaves 21 by 19.6 pixels of the 30 by 28 picture for the bars.
    add("MainIcon/Pause", QSize(30, 28), Inset(0.15, Fill(kNavy, PauseBars)));
    add("MainIcon/Resume", QSize(30, 28), Inset(0.15, Fill(kNavy, [](const QRectF& r) { return Triangle(r, 0); })));
    add("MainIcon/SortIcon", QSize(16, 16), Inset(0.2, Fill(QColor(100, 112, 126), [](const QRectF& r) { return Triangle(r, 1); })));
    add("MainIcon/SortUpArrow", QSize(16, 16), Inset(0.2, Fill(kBlue, [](const QRectF& r) { return Triangle(r, 3); })));
    add("MainIcon/SortDownArrow", QSize(16, 16), Inset(0.2, Fill(kBlue, [](const QRectF& r) { return Triangle(r, 1); })));

    // Row action icons (24 by 24, Share 41 by 51), each with a disabled look.
    const std::map<QString, std::pair<QColor, Draw>> actions = {
        {"Approve", {kGreen, Stroke(Qt::white, 0.14, Check)}},
        {"Reject", {kRed, Stroke(Qt::white, 0.14, Cross)}},
        {"Cancel", {kRed, Stroke(Qt::white, 0.14, Cross)}},
        {"DeleteContact", {kRed, Stroke(Qt::white, 0.14, Minus)}},
        {"Forward", {kBlue, Stroke(Qt::white, 0.12, [](const QRectF& r) { return Arrow(r, 0); })}},
        {"Open", {kOrange, Inset(-0.12, FolderIcon(Qt::white))}},
        {"Pause", {kBlue, Fill(Qt::white, PauseBars)}},
        {"Resume", {kBlue, Fill(Qt::white, [](const QRectF& r) { return Triangle(r, 0); })}},
        {"Share", {kBlue, Stroke(Qt::white, 0.12, [](const QRectF& r) { return Arrow(r, 3); })}},
    };
    for (const auto& [name, look] : actions) {
        const QSize size = name == "Share" ? QSize(41, 51) : QSize(24, 24);
        // Copied into a plain variable because C++17 lambdas cannot capture names from a
        // structured binding such as look.
        const Draw glyph = look.second;
        // Builds the same icon for a given disc colour, so the normal and disabled looks differ in
        // nothing else.
        auto icon = [glyph, size](QColor color) {
            return [=](QPainter& p, const QRectF& r) {
                QRectF square = r;
                // In a picture that is not square the disc is limited to a centred 28-pixel
                // square; for Share, 41 by 51, it starts at (6.5, 11.5) and the rest stays
                // transparent. Without this the disc would become an ellipse and the
                // quarter-turned arrow would be distorted.
                if (size.width() != size.height())
                    square = QRectF(r.center().x() - 14, r.center().y() - 14, 28, 28);
                Disc(color, glyph)(p, square);
            };
        };
        add("TransferAction/Icons/" + name, size, icon(look.first));
        add("TransferAction/Icons/" + name + "Disabled", size, icon(QColor(176, 184, 194)));
    }
    add("HistoryAction/Empty", QSize(30, 28), Inset(0.1, [](QPainter& p, const QRectF& r) {
        p.setPen(QPen(kNavy, 1.6));
        p.setBrush(Qt::NoBrush);
        QPainterPath bin;
        bin.moveTo(At(r, 0.25, 0.25));
        bin.lineTo(At(r, 0.32, 0.95));
        bin.lineTo(At(r, 0.68, 0.95));
        bin.lineTo(At(r, 0.75, 0.25));
        // The bin is an open path, so its top stays without a line; the lid is drawn separately a
        // little above it.
        p.drawPath(bin);
        p.drawLine(At(r, 0.15, 0.2), At(r, 0.85, 0.2));
        p.drawLine(At(r, 0.42, 0.08), At(r, 0.58, 0.08));
        p.drawLine(At(r, 0.45, 0.38), At(r, 0.46, 0.82));
        p.drawLine(At(r, 0.55, 0.38), At(r, 0.54, 0.82));
    }));

    // Preferences page icons (About is one pixel smaller).
    add("SettingsIcon/General", QSize(26, 26), GearIcon(kNavy));
    add("SettingsIcon/Plugins", QSize(26, 26), PuzzleIcon(kNavy));
    add("SettingsIcon/Traffic", QSize(26, 26), Bars(kNavy));
    add("SettingsIcon/Profile", QSize(26, 26), PersonIcon(kNavy, Qt::transparent));
    add("SettingsIcon/Contacts", QSize(26, 26), ContactsIcon(kNavy));
    add("SettingsIcon/About", QSize(25, 25), Disc(kNavy, glyphText("i")));
    add("SettingsDialog/I", QSize(20, 20), Disc(kBlue, glyphText("i")));
    add("SettingsDialog/V", QSize(14, 14), Stroke(Qt::white, 0.18, Check));
    // A neutral "connect profile" button: a person and a link, no maker's mark.
    add("SettingsDialog/FacebookButton", QSize(127, 30), [](QPainter& p, const QRectF& r) {
        Panel(QColor(96, 130, 190), QColor(56, 88, 150), QColor(40, 64, 120), 4)(p, r);
        // Fixed pixel positions, tied to the 127 by 30 size: the person takes 6 to 26 across and
        // the text box 32 to 123. A change of size means new positions.
        PersonIcon(Qt::white, Qt::transparent)(p, QRectF(6, 5, 20, 20));
        p.setPen(Qt::white);
        QFont f("DejaVu Sans");
        f.setBold(true);
        f.setPixelSize(12);
        p.setFont(f);
        p.drawText(QRectF(32, 0, r.width() - 36, r.height()), Qt::AlignCenter, "Connect");
    });

    add("SendDialog/FieldYellow", QSize(24, 24), Panel(QColor(255, 252, 222), QColor(255, 248, 200), QColor(226, 210, 140), 4));
    add("SendDialog/TreeItemHover", QSize(12, 12), Flat(QColor(232, 242, 255), QColor(170, 204, 240)));
    add("SendDialog/WorkFrame", QSize(24, 24), Panel(Qt::white, Qt::white, QColor(189, 205, 218), 4));

    // Tabs of the main window and the developer forms.
    add("Tabs/Tab", QSize(24, 22), Panel(QColor(246, 249, 252), QColor(226, 234, 242), QColor(200, 212, 224), 3));
    add("Tabs/TabHover", QSize(24, 22), Panel(Qt::white, QColor(236, 244, 252), QColor(150, 186, 226), 3));
    // The first, last and single tabs use a corner radius of 6, the middle ones 3. Slicing has to
    // keep the larger corners inside its borders too.
    add("Tabs/TabFirst", QSize(24, 22), Panel(Qt::white, Qt::white, QColor(200, 212, 224), 6));
    add("Tabs/TabFirstHover", QSize(24, 22), Panel(Qt::white, QColor(236, 244, 252), QColor(150, 186, 226), 6));
    add("Tabs/TabLast", QSize(24, 22), Panel(QColor(246, 249, 252), QColor(226, 234, 242), QColor(200, 212, 224), 6));
    add("Tabs/TabLastHover", QSize(24, 22), Panel(Qt::white, QColor(236, 244, 252), QColor(150, 186, 226), 6));
    add("Tabs/TabSingle", QSize(24, 22), Panel(Qt::white, Qt::white, QColor(120, 170, 226), 6));

    add("Other/GreenArrow1", QSize(24, 20), Stroke(kGreen, 0.1, [](const QRectF& r) { return Arrow(r, 0); }));
    add("Other/GreenArrow2", QSize(24, 20), Stroke(kGreen, 0.1, [](const QRectF& r) { return Arrow(r, 2); }));
    add("Other/InboxHint", QSize(240, 48), [](QPainter& p, const QRectF& r) {
        Panel(Qt::white, QColor(244, 248, 252), QColor(200, 214, 228), 4)(p, r);
        // Positions are in fixed pixels for the 240 by 48 size. The 32-pixel disc has 8 pixels
        // free above and below, and the two bars beside it suggest lines of text without needing a
        // font.
        Disc(kGreen, WhiteStroke(Check))(p, QRectF(8, 8, 32, 32));
        p.fillRect(QRectF(50, 14, 120, 6), QColor(120, 140, 164));
        p.fillRect(QRectF(50, 28, 170, 5), QColor(200, 212, 226));
    });
    add("Other/ShareVia", QSize(48, 48), Disc(kBlue, WhiteStroke([](const QRectF& r) { return Arrow(r, 3); })));

    // Tray, splash and mail-client pictures.
    add("TrayIcon/Connected", QSize(22, 22), Disc(kBlue, WhiteStroke([](const QRectF& r) { return Arrow(r, 0); })));
    add("TrayIcon/ConnectedActive", QSize(22, 22), Disc(kGreen, WhiteStroke([](const QRectF& r) { return Arrow(r, 0); })));
    add("TrayIcon/Connecting", QSize(22, 22), Disc(kOrange, WhiteStroke([](const QRectF& r) { return Arrow(r, 0); })));
    add("TrayIcon/Disconnected", QSize(22, 22), Disc(kGrey, WhiteStroke([](const QRectF& r) { return Arrow(r, 0); })));
    add("SplashScreen/Normal", QSize(400, 240), [](QPainter& p, const QRectF& r) {
        QLinearGradient g(r.topLeft(), r.bottomLeft());
        g.setColorAt(0, QColor(70, 160, 246));
        g.setColorAt(1, QColor(10, 80, 170));
        p.fillRect(r, g);
        p.setPen(QPen(Qt::white, 10, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.drawPath(Arrow(QRectF(150, 50, 100, 50), 0));
        p.drawPath(Arrow(QRectF(150, 110, 100, 50), 2));
        QFont f("DejaVu Sans");
        f.setBold(true);
        f.setPixelSize(28);
        p.setFont(f);
        p.drawText(QRectF(0, 170, r.width(), 50), Qt::AlignCenter, "Drovana");
    });
    add("TransferSlotPixmap/Default", QSize(16, 16), Envelope(Qt::white, QColor(110, 120, 135)));
    add("TransferSlotPixmap/Facebook", QSize(16, 16), [](QPainter& p, const QRectF& r) {
        Disc(QColor(80, 110, 170), Nothing())(p, r);
        // Drawn after an empty disc and not as its glyph, because the figure is 10 by 12 pixels
        // and the disc would allow it less than 8.
        PersonIcon(Qt::white, Qt::transparent)(p, r.adjusted(3, 3, -3, -1));
    });
    add("TransferSlotPixmap/Gmail", QSize(16, 16), MailClient(QColor(200, 60, 50), "G"));
    add("TransferSlotPixmap/Hotmail", QSize(16, 16), MailClient(QColor(230, 120, 30), "H"));
    add("TransferSlotPixmap/Livemail", QSize(16, 16), MailClient(QColor(40, 140, 200), "L"));
    add("TransferSlotPixmap/Outlook", QSize(16, 16), MailClient(QColor(30, 90, 170), "O"));
    add("TransferSlotPixmap/OutlookExpress", QSize(16, 16), MailClient(QColor(60, 160, 90), "E"));
    add("TransferSlotPixmap/Winmail", QSize(16, 16), MailClient(QColor(90, 100, 180), "W"));
    add("TransferSlotPixmap/Yahoo", QSize(16, 16), MailClient(QColor(120, 60, 170), "Y"));
    return list;
}

// Builds the resource list as text. Paths go into the XML unescaped, so they must not contain
// quotes, ampersands or angle brackets.
QString Qrc(const QList<Picture>& pictures)
{
    // One resource group per first path part; the alias is the rest, so every
    // picture loads by its extension-less path.
    std::map<QString, QStringList> groups;
    for (const Picture& picture : pictures) {
        // Splits at the first slash only: "Common/Frame/Shadow" gives the group "Common" and the
        // alias "Frame/Shadow", and loads as ":/Common/Frame/Shadow".
        const QString group = picture.path.section('/', 0, 0);
        const QString alias = picture.path.section('/', 1);
        // The file name stays relative, which works because main writes the list into the
        // directory that the picture paths start from.
        groups[group].append(QString("    <file alias=\"%1\">%2.png</file>\n").arg(alias, picture.path));
    }
    QString text = "<!DOCTYPE RCC>\n<RCC version=\"1.0\">\n";
    // Groups come out in alphabetical order and files in the order they were added, so an
    // unchanged catalogue gives the same text on each run.
    for (const auto& [group, files] : groups)
        text += QString("  <qresource prefix=\"/%1\">\n").arg(group) + files.join("") + "  </qresource>\n";
    return text + "</RCC>\n";
}
}  // namespace

// Returns 0 on success, 1 when a file cannot be written and 2 on wrong usage. PNGs whose entry has
// been taken out of the catalogue are not deleted; they just drop out of the resource list.
int main(int argc, char* argv[])
{
    // Has to come before the application object, which picks its platform plugin on construction.
    // The offscreen one lets the tool run without a display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Needed although no window is shown, because drawing text uses Qt's font system. It also
    // takes Qt's own options out of the arguments, so the count is checked after this line.
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <Drovana/resources>\n", argv[0]);
        return 2;
    }
    const QDir out(QString::fromLocal8Bit(argv[1]));
    const QList<Picture> pictures = AllPictures();
    for (const Picture& picture : pictures) {
        QImage image(picture.size, QImage::Format_ARGB32_Premultiplied);
        // A new QImage holds undefined pixels. The clearing gives the transparent corners and
        // shadows their background, and is the entire content of the pictures drawn with Nothing.
        image.fill(Qt::transparent);
        {
            // The painter lives in a block of its own so that it has finished with the image
            // before the image is saved.
            QPainter painter(&image);
            // Set for all recipes here; their half-pixel offsets are chosen with antialiasing in
            // mind.
            painter.setRenderHint(QPainter::Antialiasing);
            // The rectangle starts at (0, 0), which recipes with fixed coordinates, such as
            // TipArrow and the splash picture, depend on.
            picture.draw(painter, QRectF(QPointF(0, 0), QSizeF(picture.size)));
        }
        const QString file = out.filePath(picture.path + ".png");
        // Creates nested directories such as Common/Frame when they do not exist yet. If that
        // fails, the save below fails too and reports it.
        QDir().mkpath(QFileInfo(file).path());
        // Stops at the first failure. Pictures written so far stay, and the old resource list is
        // left as it was, since it is written last.
        if (!image.save(file, "PNG")) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(file));
            return 1;
        }
    }
    QFile qrc(out.filePath("drovana.qrc"));
    if (!qrc.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(qrc.fileName()));
        return 1;
    }
    qrc.write(Qrc(pictures).toUtf8());
    std::printf("%lld pictures\n", static_cast<long long>(pictures.size()));
    return 0;
}
