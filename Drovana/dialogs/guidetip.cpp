/*
 * Shows a text balloon whose arrow points at a widget or a screen rectangle. ShowTip has Configure
 * clear the old tip, measure the text, place the balloon on the target's monitor and aim the
 * arrow; Present then makes it visible. The direction packs family, side and alignment in one
 * number, and placement writes back what it really used, so the arrow follows a flipped balloon.
 * The tip's id decides how it ends: with 0 it vanishes on losing activation, otherwise it stays.
 */
#include "guidetip.h"

#include <QBitmap>
#include <QCloseEvent>
#include <QImage>
#include <QDebug>
#include <QGuiApplication>
#include <QScreen>

#include "applicationlook.h"
#include "commandintake.h"

namespace
{
constexpr int kFamilyVertical = 0x100;    // below or above, arrow on top or bottom
constexpr int kFamilyHorizontal = 0x200;  // right or left, arrow on left or right
constexpr int kArrowLength = 55;
constexpr int kArrowDepth = 57;
constexpr int kArrowMargin = 43;

// One axis of the placement. lo and hi are the clipped target's edges on the
// axis across which the balloon is placed (side) or along which it is
// aligned; extent is the balloon's size on that axis.
void PlaceSide(int lo, int hi, int boundsLo, int boundsHi, int extent, int& side, int& start, int& end)
{
    const int roomAfter = boundsHi - hi;
    const int roomBefore = lo - boundsLo;
    bool after;
    // The wished side gives way only if the balloon doesn't fit there and the other side has more
    // room. With a target from 900 to 920, bounds from 0 to 1079 and extent 200, side 1 has 159
    // pixels after the target against 900 before it, so side becomes 2 and the balloon spans 700
    // to 900.
    if (side == 1) {
        after = !(extent > roomAfter && roomBefore > roomAfter);
        if (!after)
            side = 2;
    } else {
        after = extent > roomBefore && roomAfter > roomBefore;
        if (after)
            side = 1;
    }
    start = after ? hi : lo - extent;
    end = after ? hi + extent : lo;
}

// Places the balloon along the target: alignment 0 centres it, 1 lines up the starts and 2 the
// ends. It comes back as what was really used, where 0 also stands for a balloon pushed against
// the bounds.
void PlaceAlong(int lo, int hi, int boundsLo, int boundsHi, int extent, int& alignment, int& start, int& end)
{
    if (alignment == 0) {
        start = lo - (extent - (hi - lo + 1)) / 2;
        end = start + extent;
        if (end > boundsHi) {
            start -= end - boundsHi;
            end = boundsHi;
        }
        // Checked last, so a balloon longer than the bounds keeps its start in view and runs over
        // the far end.
        if (start < boundsLo) {
            end += boundsLo - start;
            start = boundsLo;
        }
        return;
    }
    const int roomStartAligned = boundsHi - lo;
    const int roomEndAligned = hi - boundsLo;
    bool startAligned = alignment == 1;
    bool switched = false;
    if (startAligned && extent > roomStartAligned && roomEndAligned > roomStartAligned) {
        startAligned = false;
        switched = true;
    } else if (!startAligned && extent > roomEndAligned && roomStartAligned > roomEndAligned) {
        startAligned = true;
    }
    if (startAligned) {
        // Too little room here means that neither alignment fits, since the roomier one was taken
        // above. The balloon is pressed against the far bound, or against the near one in the
        // branch for aligned ends.
        if (roomStartAligned < extent) {
            start = boundsHi - extent;
            end = boundsHi;
            alignment = 0;
        } else {
            start = lo;
            end = lo + extent;
            alignment = 1;
        }
        return;
    }
    if (roomEndAligned < extent) {
        start = boundsLo;
        end = boundsLo + extent;
        alignment = 0;
    } else {
        start = hi - extent;
        end = hi;
        if (switched)
            alignment = 2;
    }
}
}  // namespace

GuideTip::GuideTip(QWidget* parent)
    : QWidget(parent)
{
    setupUi(this);
    setWindowFlags(Qt::Tool | Qt::FramelessWindowHint);
    ApplyFramelessShadow(this, nullptr, nullptr, QMargins());
    // Leaves the keyboard focus where it is; Present asks for activation itself when the hint
    // needs it.
    setAttribute(Qt::WA_ShowWithoutActivating);
    connect(labelContent, &QLabel::linkActivated, this, [](const QString& link) { OpenWebLink(link); });
    Init();
}

GuideTip::~GuideTip()
{
    // Arrow frames detached by Init have no parent to take them along.
    if (frameVerticalArrows->parent() != this)
        delete frameVerticalArrows;
    if (frameHorizontalArrows->parent() != this)
        delete frameHorizontalArrows;
}

void GuideTip::ShowTip(const QString& text, PopupDirection direction, const QRect& target, int tipId)
{
    Configure(text, direction, target);
    Present(tipId);
}

void GuideTip::ShowTip(const QString& text, PopupDirection direction, QWidget* target, int tipId)
{
    Configure(text, direction, target);
    Present(tipId);
}

void GuideTip::Present(int tipId)
{
    // Set before show(), because changeEvent and closeEvent read it.
    id = tipId;
    show();
    // Only a passing hint takes activation, so that losing it hides the hint.
    if (id == 0)
        activateWindow();
}

void GuideTip::Configure(const QString& text, PopupDirection direction, QWidget* target)
{
    // A child's geometry is relative to its parent, so both corners are mapped to the screen; a
    // widget without a parent has screen coordinates already.
    QRect rect = target->geometry();
    if (QWidget* parent = target->parentWidget())
        rect = QRect(parent->mapToGlobal(rect.topLeft()), parent->mapToGlobal(rect.bottomRight()));
    Configure(text, direction, rect);
}

void GuideTip::Configure(const QString& text, PopupDirection direction, const QRect& target)
{
    Init();
    // Only to lay the tip out: no command work runs here.
    const CommandIntake::NestedWait layout;
    QCoreApplication::processEvents();
    labelContent->setText(text);
    // The style sheets' fonts count in the size hint only once polished.
    ensurePolished();

    QRect t = target;
    const QSize hint = frame->sizeHint();
    QSize s = hint;
    const bool vertical = direction < kFamilyHorizontal;
    if (vertical) {
        t.setTop(t.top() - 5);
        t.setBottom(t.bottom() + 5);
        // A hint of 200 by 100 gives 178 by 121. The 11 pixels added on each edge of r below bring
        // back the 22 in width, and 21 + 22 makes the 43 of kArrowMargin in height.
        s = QSize(hint.width() - 22, hint.height() + 21);
        qDebug() << "Orientation Vertical frameSize:" << hint;
    } else {
        t.setLeft(t.left() - 5);
        t.setRight(t.right() + 5);
        s = QSize(hint.width() + 21, hint.height() - 22);
        qDebug() << "Orientation Horizontal frameSize:" << hint;
    }

    // The balloon stays on the monitor that shows its target, which need not
    // be the primary one.
    QScreen* screen = QGuiApplication::screenAt(target.center());
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    const QRect available = screen ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
    // Changes the local direction to the one really used; the branches below must test it after
    // this call to pick the right arrow.
    const QRect r = CalculatePopupBounds(t, s, available, direction);
    const QRect g = r.adjusted(-11, -11, 11, 11);
    const int w = g.width(), h = g.height();

    if (direction >= 0x110 && direction <= 0x112) {
        // The arrow strip is 57 deep but the margin only 43, so the strip reaches 14 pixels over
        // the layout's content. setParent hides a widget, hence the show() after it.
        verticalLayout->setContentsMargins(0, kArrowMargin, 0, 0);
        frameVerticalArrows->setParent(this);
        frameVerticalArrows->setGeometry(QRect(QPoint(0, 0), QPoint(g.right() - g.left(), kArrowDepth - 1)));
        frameVerticalArrows->show();
        stackedTopArrows->show();
    } else if (direction >= 0x120 && direction <= 0x122) {
        verticalLayout->setContentsMargins(0, 0, 0, kArrowMargin);
        frameVerticalArrows->setParent(this);
        frameVerticalArrows->setGeometry(QRect(QPoint(0, h - kArrowDepth), QPoint(g.right() - g.left(), h - 1)));
        frameVerticalArrows->show();
        stackedBottomArrows->show();
    } else if (direction >= 0x210 && direction <= 0x212) {
        verticalLayout->setContentsMargins(kArrowMargin, 0, 0, 0);
        frameHorizontalArrows->setParent(this);
        frameHorizontalArrows->setGeometry(QRect(QPoint(0, 0), QPoint(kArrowDepth - 1, g.bottom() - g.top())));
        frameHorizontalArrows->show();
        stackedLeftArrows->show();
    } else if (direction >= 0x220 && direction <= 0x222) {
        verticalLayout->setContentsMargins(0, 0, kArrowMargin, 0);
        frameHorizontalArrows->setParent(this);
        frameHorizontalArrows->setGeometry(QRect(QPoint(w - kArrowDepth, 0), QPoint(w - 1, g.bottom() - g.top())));
        frameHorizontalArrows->show();
        stackedRightArrows->show();
    }

    ConfigureArrow(t, g, vertical ? Qt::Vertical : Qt::Horizontal);
    setGeometry(g);
    qDebug() << "Pupup Geometry:" << g;
    UpdateShapeMask();
}

void GuideTip::UpdateShapeMask()
{
    // Without translucency (no compositor) the corners around the balloon
    // and its arrow would show the window's background: cut them away.
    if (testAttribute(Qt::WA_TranslucentBackground)) {
        clearMask();
        return;
    }
    verticalLayout->activate();
    QImage shape(size(), QImage::Format_ARGB32_Premultiplied);
    shape.fill(Qt::transparent);
    // The window's own background is left out, so pixels that no child covers stay transparent and
    // fall out of the mask.
    render(&shape, QPoint(), QRegion(), QWidget::DrawChildren);
    setMask(QBitmap::fromImage(shape.createAlphaMask(Qt::ThresholdAlphaDither)));
}

QRect GuideTip::CalculatePopupBounds(const QRect& target, const QSize& size, const QRect& bounds,
                                     PopupDirection& direction)
{
    // Clipping to the bounds makes a target that is partly off the monitor count only with its
    // visible part.
    const int cl = qMax(target.left(), bounds.left());
    const int ct = qMax(target.top(), bounds.top());
    const int cr = qMin(target.right(), bounds.right());
    const int cb = qMin(target.bottom(), bounds.bottom());
    const int family = direction < kFamilyHorizontal ? kFamilyVertical : kFamilyHorizontal;
    // 0x121 splits into the vertical family, side 2 and alignment 1: above the target with the
    // left edges in line.
    int side = (direction >> 4) & 0xF;
    int alignment = direction & 0xF;
    int left = 0, top = 0, right = 0, bottom = 0;
    if (family == kFamilyVertical) {
        PlaceSide(ct, cb, bounds.top(), bounds.bottom(), size.height(), side, top, bottom);
        PlaceAlong(cl, cr, bounds.left(), bounds.right(), size.width(), alignment, left, right);
    } else {
        PlaceSide(cl, cr, bounds.left(), bounds.right(), size.width(), side, left, right);
        PlaceAlong(ct, cb, bounds.top(), bounds.bottom(), size.height(), alignment, top, bottom);
    }
    direction = family | side << 4 | alignment;
    return QRect(QPoint(left, top), QPoint(right, bottom));
}

void GuideTip::ConfigureArrow(QRect target, const QRect& g, Qt::Orientation orientation)
{
    const QRect facing = target.intersected(g);
    qDebug() << "ConfigureArrow for Drop rect:" << target << " intersector:" << facing;
    const bool vertical = orientation == Qt::Vertical;
    // Aims at the middle of the stretch where target and window overlap, not at the middle of the
    // whole target.
    const int c = vertical ? (facing.left() + facing.right()) / 2 : (facing.top() + facing.bottom()) / 2;
    const int gStart = vertical ? g.left() : g.top();
    const int gEnd = vertical ? g.right() : g.bottom();
    const int gLength = vertical ? g.width() : g.height();

    int page = c < gStart ? 0 : c > gEnd ? 2 : 1;
    int offset = 0;
    if (gLength > kArrowLength) {
        if (vertical) {
            // In a window from 100 to 399, c = 200 is below 344, so page 0 starts right at c with
            // offset 100. c = 380 takes page 2 with offset 380 - 100 - 55 = 225, so that the piece
            // ends at c.
            if (c < gEnd - kArrowLength) {
                page = 0;
                offset = c - gStart;
            } else if (c > gStart + kArrowLength) {
                page = 2;
                offset = c - gStart - kArrowLength;
            } else {
                // Too near both ends for the other pages: taking off 27, half of kArrowLength,
                // centres the piece on c.
                offset = c - gStart - 27;
            }
        } else {
            // The tests come in the opposite order here, so where both pages would do, page 2 wins
            // and not page 0.
            if (c > gStart + kArrowLength) {
                page = 2;
                offset = c - gStart - kArrowLength;
            } else if (c < gEnd - kArrowLength) {
                page = 0;
                offset = c - gStart;
            } else {
                offset = c - gStart - 27;
            }
        }
    }
    // Keeps the arrow piece within the window's length, and gives 0 if the window is no longer
    // than the piece.
    offset = qBound(0, offset, qMax(0, gLength - kArrowLength));
    if (vertical) {
        stackedTopArrows->setCurrentIndex(page);
        stackedBottomArrows->setCurrentIndex(page);
        frameHorizontalPos->setMinimumWidth(offset);
        qDebug() << "ConfigureArrow Vertical arp:" << offset;
    } else {
        stackedLeftArrows->setCurrentIndex(page);
        stackedRightArrows->setCurrentIndex(page);
        frameVerticalPos->setMinimumHeight(offset);
        qDebug() << "ConfigureArrow Horizontal arp:" << offset;
    }
}

// Puts the tip back to its empty, hidden state. Configure starts from here, so that margins,
// arrows and mask of the last tip don't carry over. Called on its own it hides the tip without the
// Closed signal.
void GuideTip::Init()
{
    frameHorizontalPos->setMinimumWidth(0);
    frameVerticalPos->setMinimumHeight(0);
    labelContent->setText(QString());
    verticalLayout->setContentsMargins(0, 0, 0, 0);
    clearMask();
    setGeometry(0, -10000, 1, 1);
    hide();
    // The arrow frames leave the layout; Configure places the one it needs.
    frameVerticalArrows->setParent(nullptr);
    frameHorizontalArrows->setParent(nullptr);
    stackedTopArrows->hide();
    stackedBottomArrows->hide();
    stackedLeftArrows->hide();
    stackedRightArrows->hide();
    verticalLayout->activate();
}

void GuideTip::AutoHideTriger()
{
    if (isVisible())
        Init();
}

void GuideTip::on_toolButton_clicked()
{
    close();
}

void GuideTip::closeEvent(QCloseEvent* event)
{
    // Init leaves id alone, so Closed still reports the tip that was shown.
    Init();
    QWidget::closeEvent(event);
    emit Closed(id);
}

void GuideTip::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    if (event->type() != QEvent::ActivationChange)
        return;
    qDebug() << "!!!!!! >> GuideTip::changeEvent ActivationChange isActiveWindow: "
             << (isActiveWindow() ? "true" : "false");
    // Tips with a nonzero id stay up when the user turns to another window.
    if (!isActiveWindow() && id == 0)
        Init();
}
