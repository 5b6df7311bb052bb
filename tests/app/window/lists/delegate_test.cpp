// The row painters: their pure rules in tables (split, scroll-bar reserve,
// bar shapes and colours, status pictures, badge, sizes, dates) and probes
// of painted pixels (bar lengths, hover text ends, parent delegate).
#include <QImage>
#include <QPainter>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QTest>
#include <QTreeWidget>
#include <gtest/gtest.h>

#include "appclock.h"
#include "ctreewidget.h"
#include "historyentry.h"
#include "historyitemdelegate.h"
#include "inboxitemdelegate.h"
#include "itemdelegatekit.h"
#include "listkit.h"
#include "qtprinters.h"
#include "listpage.h"
#include "shareitemdelegate.h"
#include "sharelink.h"
#include "sv.h"
#include "transferitemdelegate.h"
#include "transferslot.h"
#include "usercontact.h"
#include "useritemdelegate.h"

using namespace ItemDelegateKit;

namespace
{
// A pixel is ink once one channel drops below 200, so white paper and faint antialiased edges are
// not: (230, 230, 230) is paper, (194, 206, 225) is ink through its red. Alpha is ignored, so this
// only suits images filled with an opaque colour first.
bool IsInk(QRgb pixel)
{
    return qRed(pixel) < 200 || qGreen(pixel) < 200 || qBlue(pixel) < 200;
}

// The rightmost column that holds ink in the rows [top, bottom].
int RightmostInk(const QImage& image, int top, int bottom)
{
    // Columns are tried from the right edge inwards, so the first hit is the answer. Blank rows
    // give -1, which passes an upper bound; where that matters a lower bound has to be checked
    // too.
    for (int x = image.width() - 1; x >= 0; --x)
        for (int y = top; y <= bottom; ++y)
            if (IsInk(image.pixel(x, y)))
                return x;
    return -1;
}

// The option a view hands its delegate, without a state.
QStyleOptionViewItem ViewOption(const QTreeWidget& view)
{
    // The rectangle is left unset: the callers pass a field of their own or set it later. The
    // option keeps a bare pointer to the view, which must therefore outlive it.
    QStyleOptionViewItem option;
    option.widget = &view;
    option.font = view.font();
    option.palette = view.palette();
    option.textElideMode = Qt::ElideRight;
    return option;
}

QImage White(int w, int h)
{
    // A new QImage holds undefined pixels; without the fill, the ink probes would read garbage.
    QImage image(w, h, QImage::Format_ARGB32);
    image.fill(Qt::white);
    return image;
}
}  // namespace

TEST(Delegates, SplitColumnAndScrollBarReserve)
{
    struct Case
    {
        QRect row;
        int percent;
        int split;
    };
    // The split is the row's left edge plus the truncated share of its width: 300 * 65 / 100 =
    // 195, and for a width of 3, 3 * 70 / 100 = 2.1 gives 2. The row starting at 10 shows that the
    // result is a position and not a width.
    const Case cases[] = {{QRect(0, 0, 300, 55), 65, 195},
                          {QRect(10, 0, 301, 55), 65, 10 + 195},  // 195.65 truncated
                          {QRect(0, 0, 1000, 55), 70, 700},
                          {QRect(0, 0, 3, 55), 70, 2}};
    for (const Case& c : cases)
        EXPECT_EQ(SplitColumn(c.row, c.percent), c.split) << c.row.width() << " " << c.percent;

    // Without a frame the contents are as wide as the widget, so 250 can stand for both below.
    QTreeWidget tree;
    tree.setFrameShape(QFrame::NoFrame);
    tree.resize(250, 200);
    QStyleOptionViewItem option;
    option.widget = &tree;
    // The width depends on the style, so it is measured. With a bar of 16 both rows must end at
    // 233: the full row gives up 249 - 16, the narrowed one already has its right edge there. A
    // width of 0 would make the two cases the same.
    const int bar = tree.verticalScrollBar()->sizeHint().width();
    ASSERT_GT(bar, 0);
    // A row as wide as the contents (no scroll bar shown) keeps room for one.
    EXPECT_EQ(ReservedRight(option, QRect(0, 0, 250, 42)), 249 - bar);
    // A row already narrowed by a shown scroll bar stays.
    EXPECT_EQ(ReservedRight(option, QRect(0, 0, 250 - bar, 42)), 249 - bar);
}

TEST(Delegates, BarPolygonBothWays)
{
    const QRectF area(0, 0, 300, 40);
    // The arrow is 16 long and the body shares out what is left: 50 % of 300 - 16 is 142, and the
    // tip lies at 142 + 16 = 158, at half the height.
    const QPolygonF right = BarFillPolygon(area, 50, false);
    EXPECT_EQ(right, QPolygonF({{0, 0}, {142, 0}, {158, 20}, {142, 40}, {0, 40}}));
    // The mirrored bar is the same shape with each x replaced by 300 - x, so 142 and 158 change
    // places and the body starts at the right edge.
    const QPolygonF left = BarFillPolygon(area, 50, true);
    EXPECT_EQ(left, QPolygonF({{300, 0}, {158, 0}, {142, 20}, {158, 40}, {300, 40}}));
    // Full: no arrow, the whole area.
    EXPECT_EQ(BarFillPolygon(area, 100, false), QPolygonF({{0, 0}, {300, 0}, {300, 20}, {300, 40}, {0, 40}}));
    // Nothing done: only the arrow at the start.
    EXPECT_EQ(BarFillPolygon(area, 0, false)[2], QPointF(16, 20));
    // QPainterPath counts each moveTo and lineTo as one element, so the numbers tell how many
    // strokes the outline has; the last flag adds two.
    const QPainterPath outline = BarOutline(area, 50, false, false);
    EXPECT_EQ(outline.elementCount(), 3);
    EXPECT_EQ(BarOutline(area, 50, false, true).elementCount(), 5);
}

TEST(Delegates, BarPixelsAtHalfAndFull)
{
    TransferItemDelegate delegate(nullptr);
    QImage image = White(300, 40);
    {
        // The inner scope ends the painter before the image is read; pixels are only looked at
        // once painting is finished.
        QPainter painter(&image);
        QColor top, middle, bottom;
        // The three colours are output arguments, filled here for the green kind and handed on to
        // the drawing.
        TransferItemDelegate::BarColors(TransferItemDelegate::BarGreen, top, middle, bottom);
        delegate.DrawProgressBar(&painter, QRect(0, 0, 300, 40), top, middle, bottom, 50, false, false);
    }
    // The fill ends at 142 at the top; the arrow's tip is 16 px on, mid-height.
    EXPECT_TRUE(IsInk(image.pixel(140, 3)));
    // The slanted edge has moved only about 16 * 3 / 20 = 2.4 px by row 3, to roughly 144, so 140
    // is filled and 146 is not. At row 20 the tip reaches 158, which puts 155 inside and 161
    // outside.
    EXPECT_FALSE(IsInk(image.pixel(146, 3)));
    EXPECT_TRUE(IsInk(image.pixel(155, 20)));
    EXPECT_FALSE(IsInk(image.pixel(161, 20)));

    QImage full = White(300, 40);
    {
        QPainter painter(&full);
        // The second colour has no channel below 200 and would not count as ink, so the probes
        // after this stay near the top and bottom edges, where the other two colours dominate.
        delegate.DrawProgressBar(&painter, QRect(0, 0, 300, 40), QColor(194, 206, 225), QColor(211, 221, 230),
                                 QColor(120, 125, 130), 100, true, false);
    }
    // At 100 neither end may show an arrow gap, hence one probe next to each end, in opposite
    // corners.
    EXPECT_TRUE(IsInk(full.pixel(1, 3)));
    EXPECT_TRUE(IsInk(full.pixel(298, 36)));
}

TEST(Delegates, BarValueAndColourBySlot)
{
    using D = TransferItemDelegate;
    struct Case
    {
        SV::TransferType type;
        SV::TransferStatus status;
        int pauseReason;
        bool pending;
        double progress;
        double value;
        D::BarKind kind;
    };
    // Progress goes in and value comes out; they differ only for the removed upload, 40 in and 100
    // out, while a removed download keeps its 40. Among the paused downloads reason 2 is yellow, 3
    // and 4 are red. The pending flag decides the last two rows: it gives a completed download the
    // approval yellow and a receiving one the texture.
    const Case cases[] = {
        {SV::Upload, SV::SENDING, 0, false, 40, 40, D::BarGreen},
        {SV::Upload, SV::REMOVED, 0, false, 40, 100, D::BarGreen},      // finished upload: full
        {SV::Download, SV::REMOVED, 0, false, 40, 40, D::BarGreyBlue},  // cancelled by the sender
        {SV::Download, SV::PAUSED, 4, false, 30, 30, D::BarRed},        // disk full
        {SV::Download, SV::PAUSED, 3, false, 30, 30, D::BarRed},
        {SV::Download, SV::PAUSED, 2, false, 30, 30, D::BarYellow},  // low disk space
        {SV::Upload, SV::PEER_OFFLINE, 0, false, 30, 30, D::BarGreyBlue},
        {SV::Upload, SV::FILE_READ_ERROR, 0, false, 30, 30, D::BarRed},
        {SV::Upload, SV::CORRUPTED, 0, false, 30, 30, D::BarRed},
        {SV::Upload, SV::CONNECTING, 0, false, 30, 30, D::BarYellow},
        {SV::Download, SV::COMPLETED, 0, true, 100, 100, D::BarYellowApproval},
        {SV::Download, SV::RECEIVING, 0, true, 10, 10, D::BarTexture},
    };
    for (const Case& c : cases) {
        std::unique_ptr<TransferSlot> slot(MakeSlot(c.type, "x", c.status, c.progress));
        // Both fields are set after the slot is built, since MakeSlot is given only the type,
        // name, status and progress.
        slot->PauseReason = SV::PauseReasonState(c.pauseReason);
        slot->PendingApproval = c.pending;
        EXPECT_EQ(D::BarValue(slot.get()), c.value) << c.status;
        EXPECT_EQ(D::BarKindOf(slot.get()), c.kind) << c.status << " " << c.type;
    }
}

TEST(Delegates, StatusPictureTable)
{
    struct Case
    {
        SV::TransferType type;
        // A plain int, because the table also holds the bare values 0 and 13; the loop casts them
        // to the enum.
        int status;
        int pauseReason;
        bool connected;
        const char* picture;
    };
    // A lost connection replaces SENDING, but not corrupted, paused, completed or removed. The
    // pause reason shows on one side only: the user's own pause names it for a download, the
    // peer's pause names it for an upload. Thus reason 4 gives PAUSED_DISK_FULL for a paused
    // download but plain PAUSED for a paused upload.
    const Case cases[] = {
        {SV::Upload, SV::SENDING, 0, true, "SENDING"},
        {SV::Upload, SV::SENDING, 0, false, "DISCONNECTED"},
        {SV::Upload, SV::CORRUPTED, 0, false, "CORRUPTED"},
        {SV::Upload, SV::PAUSED, 0, false, "PAUSED"},
        {SV::Upload, SV::COMPLETED, 0, false, "COMPLETED"},
        {SV::Upload, SV::REMOVED, 0, false, "DONE"},
        {SV::Download, SV::REMOVED, 0, true, "CANCELED_BY_SENDER"},
        {SV::Download, SV::PAUSED, 4, true, "PAUSED_DISK_FULL"},
        {SV::Download, SV::PAUSED, 2, true, "PAUSED_LOW_DISK_SPACE"},
        {SV::Upload, SV::PAUSED, 4, true, "PAUSED"},
        {SV::Upload, SV::PAUSED_BY_PEER, 4, true, "PAUSED_BY_RECEIVER_DISK_FULL"},
        {SV::Upload, SV::PAUSED_BY_PEER, 2, true, "PAUSED_BY_RECEIVER_LOW_DISK_SPACE"},
        {SV::Upload, SV::PAUSED_BY_PEER, 0, true, "PAUSED_BY_RECEIVER"},
        {SV::Download, SV::PAUSED_BY_PEER, 4, true, "PAUSED_BY_SENDER"},
        {SV::Upload, 0, 0, true, "CONNECTING"},
        {SV::Download, SV::SUSPENDED, 0, true, "IN_QUEUE"},
        {SV::Upload, SV::PEER_OFFLINE, 0, true, "RECEIVER_OFFLINE"},
        {SV::Download, SV::PEER_OFFLINE, 0, true, "SENDER_OFFLINE"},
        {SV::Upload, SV::NO_FREE_SLOTS, 0, true, "IN_RECEIVERS_QUEUE"},
        {SV::Download, SV::NO_FREE_SLOTS, 0, true, "IN_SENDERS_QUEUE"},
        {SV::Upload, 13, 0, true, "WAITING"},
        {SV::Upload, SV::EMAIL_ERROR, 0, true, "EMAIL_ERROR"},
        {SV::Upload, SV::FILE_WRITE_ERROR, 0, true, "FILE_WRITE_ERROR"},
        {SV::Upload, SV::UNKNOWN, 0, true, "WAITING"},  // nothing sent, peer offline (below)
        {SV::Download, SV::UNKNOWN, 0, true, "CONNECTING"},
    };
    for (const Case& c : cases) {
        std::unique_ptr<TransferSlot> slot(MakeSlot(c.type, "x", SV::TransferStatus(c.status)));
        slot->PauseReason = SV::PauseReasonState(c.pauseReason);
        // Set for each row so that no result hangs on the slot's initial value; the unknown upload
        // reads WAITING with this peer state.
        slot->PeerState = -1;
        // This flag is static, shared by all slots, so each row has to set it before asking for
        // the name.
        TransferSlot::_Connected = c.connected;
        EXPECT_EQ(TransferItemDelegate::TransferStatusPixmapName(slot.get()), c.picture)
            << c.status << " type " << c.type << " connected " << c.connected;
    }
    // Put back for the tests that run later in the same process, whatever the last row left.
    TransferSlot::_Connected = true;
    // 28 pictures, each present in the resources.
    EXPECT_EQ(TransferItemDelegate::StatusPixmapNames().size(), 28);
    // QPixmap reports a missing resource only by being null, so a misspelt name would otherwise
    // show up as an empty picture in the row.
    for (const QString& name : TransferItemDelegate::StatusPixmapNames())
        EXPECT_FALSE(QPixmap(":/Main/TransferStatus/" + name).isNull()) << name.toStdString();
}

TEST(Delegates, BadgeSizeAndDateTexts)
{
    // 99 is the last count written out; from 100 on the text stays "99+", which bounds the badge's
    // width.
    const std::pair<int, const char*> badges[] = {{2, "2"}, {99, "99"}, {100, "99+"}, {150, "99+"}};
    for (const auto& [count, text] : badges)
        EXPECT_EQ(CountBadgeText(count), text);

    // The unit changes only above the limit: exactly 1048576 bytes is still 1024.0 KB, and one
    // byte more is 1.0 MB. The step to GB works the same way.
    const std::pair<quint64, const char*> sizes[] = {{0, "0.0 KB"},
                                                     {1048576, "1024.0 KB"},
                                                     {1048577, "1.0 MB"},
                                                     {1073741824, "1024.0 MB"},
                                                     {1073741825, "1.0 GB"}};
    for (const auto& [bytes, text] : sizes)
        EXPECT_EQ(SV::GetFileSizeFormated(bytes), text) << bytes;

    const QDateTime now(QDate(2024, 6, 12), QTime(15, 30));
    // Built from the default locale, as the painted time is, so the table holds on a machine with
    // other regional settings.
    const QString time = ", " + QLocale().toString(QTime(14, 5), QLocale::ShortFormat);
    struct Case
    {
        QDate date;
        int width;
        QString text;
    };
    // Below a width of 500 an older date is month and day only, even for another year. From 500 on
    // there is room for one more part: the weekday within the current year, the year for an
    // earlier one. Today's date is named as such even at 100.
    const Case dates[] = {{QDate(2024, 6, 12), 100, "Today" + time},
                          {QDate(2024, 3, 4), 499, "March 4" + time},
                          {QDate(2024, 3, 4), 500, "Monday, March 4" + time},
                          {QDate(2023, 3, 4), 499, "March 4" + time},
                          {QDate(2023, 3, 4), 500, "2023, March 4" + time}};
    for (const Case& c : dates)
        EXPECT_EQ(DateText(QDateTime(c.date, QTime(14, 5)), now, c.width), c.text) << c.width;
}

TEST(Delegates, DateTimeIsTheShortTimeOfTheUserLocale)
{
    // The month and weekday names stay English; only the time follows the
    // locale, without seconds.
    const QLocale before;
    // The times passed below carry 22 seconds, so a format that printed seconds would fail the
    // comparison.
    const QDateTime now(QDate(2024, 6, 12), QTime(15, 30));
    const std::pair<QLocale, const char*> cases[] = {{QLocale(QLocale::English, QLocale::UnitedStates), "2:05 PM"},
                                                     {QLocale(QLocale::German, QLocale::Germany), "14:05"},
                                                     {QLocale(QLocale::English, QLocale::UnitedKingdom), "14:05"}};
    for (const auto& [locale, time] : cases) {
        // The default locale belongs to the whole process. The checks are EXPECT and not ASSERT,
        // so a failure still reaches the line that restores it.
        QLocale::setDefault(locale);
        EXPECT_EQ(DateText(QDateTime(now.date(), QTime(14, 5, 22)), now, 100), QString("Today, ") + time)
            << locale.name().toStdString();
        EXPECT_EQ(DateText(QDateTime(QDate(2024, 3, 4), QTime(14, 5, 22)), now, 500),
                  QString("Monday, March 4, ") + time)
            << locale.name().toStdString();
    }
    QLocale::setDefault(before);
}

TEST(Delegates, HoverTextEndsLeaveTheActionsFree)
{
    QTreeWidget view;
    QStyleOptionViewItem option = ViewOption(view);
    // Far wider than the field in any usual font, so the text must be cut and its end shows how
    // much room the painter gave it.
    const QString longName(200, QChar('W'));
    const QRect field(0, 0, 400, 54);
    for (bool hovered : {false, true}) {
        option.state = hovered ? QStyle::State_MouseOver : QStyle::State_None;
        QImage image = White(400, 55);
        {
            QPainter painter(&image);
            painter.setPen(Qt::black);
            PaintPeerField(&painter, option, field, QPixmap(), longName, "", false);
        }
        const int ink = RightmostInk(image, 0, 54);
        // The field's last column is 399. Hovered, the text must stop by 277 to leave the actions
        // their 123 px; otherwise it must run past 286, which proves that the room is given up
        // only under the mouse.
        if (hovered)
            EXPECT_LE(ink, 399 - 123 + 1);
        else
            EXPECT_GT(ink, 399 - 123 + 10);
        // In both states a margin stays free at the right: no ink beyond 388.
        EXPECT_LE(ink, 399 - 11);
    }

    ShareItemDelegate shares(nullptr);
    std::unique_ptr<ShareLink> share(MakeShare("a", 1, 10, kNowMs));
    share->OfflineLink = "http://www.example.org/" + QString(200, QChar('w'));
    EXPECT_EQ(ShareItemDelegate::LinkText(share.get()), "http://example.org/" + QString(200, QChar('w')));
    for (bool hovered : {false, true}) {
        option.state = hovered ? QStyle::State_MouseOver : QStyle::State_None;
        QImage image = White(400, 55);
        {
            QPainter painter(&image);
            // The share is passed directly, so an invalid index is enough here and no view or
            // model has to be filled.
            shares.paintShareActionsField(&painter, option, QModelIndex(), share.get(), QRect(0, 0, 400, 54));
        }
        const int ink = RightmostInk(image, 0, 54);
        EXPECT_LE(ink, hovered ? 399 - 112 : 399 - 12);
        // Together with the upper bound this leaves a window of 12 px: 276 to 287 when hovered,
        // 376 to 387 when not. The lower bound also rejects a field in which nothing was painted.
        EXPECT_GT(ink, hovered ? 399 - 112 - 12 : 399 - 24);
    }
}

namespace
{
// Notes the row of each paint call that reaches it, then paints as usual, so a test can tell which
// rows were passed on.
class RecordingDelegate : public QStyledItemDelegate
{
public:
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        painted << index.row();
        QStyledItemDelegate::paint(painter, option, index);
    }
    // Mutable because paint() is const in the base class and still has to add to the list.
    mutable QList<int> painted;
};
}  // namespace

TEST(Delegates, RowsWithoutObjectGoToTheParentDelegate)
{
    QTreeWidget tree;
    auto* parent = new RecordingDelegate;
    // A view does not take ownership of its delegates, so the tree is made the QObject parent,
    // which deletes this one with it.
    parent->setParent(&tree);
    auto* delegate = new TransferItemDelegate(parent);
    tree.setItemDelegate(delegate);
    tree.setHeaderHidden(true);
    std::unique_ptr<TransferSlot> slot(MakeSlot(SV::Upload, "with slot", SV::SENDING, 30));
    tree.addTopLevelItem(new QTreeWidgetItem(QStringList{"plain row"}));
    tree.addTopLevelItem(ListPage::MakeItem(slot.get()));
    auto* zero = new QTreeWidgetItem;
    // An address of zero must be treated like no object at all; dereferencing it would crash.
    zero->setData(0, Qt::UserRole, QVariant::fromValue<qulonglong>(0));
    tree.addTopLevelItem(zero);
    auto* text = new QTreeWidgetItem;
    // QVariant would readily convert this text to the number 12345, and that number used as a
    // pointer would crash. The row reaches the parent only if the stored type is looked at.
    text->setData(0, Qt::UserRole, QString("12345"));  // not an address
    tree.addTopLevelItem(text);
    tree.resize(500, 300);
    // Grabbing renders the tree at once, without showing it or running the event loop.
    tree.grab();
    // Compared as sets because a row may be painted more than once. Row 1 holds the slot and must
    // not appear.
    EXPECT_EQ(QSet<int>(parent->painted.begin(), parent->painted.end()), QSet<int>({0, 2, 3}));
    // Row heights are fixed: they come out of an empty option and an invalid index, so neither
    // object nor font plays a part.
    EXPECT_EQ(delegate->sizeHint(QStyleOptionViewItem(), QModelIndex()), QSize(55, 55));
    EXPECT_EQ(UserItemDelegate(nullptr).sizeHint(QStyleOptionViewItem(), QModelIndex()), QSize(42, 42));
}

TEST(Delegates, FinishedUploadRowIsGreenToTheFieldEnd)
{
    CTreeWidget tree;
    tree.setHeaderHidden(true);
    tree.setFrameShape(QFrame::NoFrame);
    tree.setItemDelegate(new TransferItemDelegate(tree.itemDelegate()));
    // The progress of 10 is deliberately low: only the removed status can fill the bar to its end.
    std::unique_ptr<TransferSlot> upload(MakeSlot(SV::Upload, "finished", SV::REMOVED, 10));
    tree.addTopLevelItem(ListPage::MakeItem(upload.get()));
    tree.resize(600, 100);
    const QImage image = tree.grab().toImage();
    // A finished upload: the main field is green to its end, no arrow gap.
    const int split = SplitColumn(QRect(0, 0, 600 - tree.verticalScrollBar()->sizeHint().width(), 55), 65);
    // With a scroll bar of 16 the split is 584 * 65 / 100 = 379 and the probe lies at 375. Row 3
    // is close to the top, where an arrow-shaped end would fall short of that column.
    const QRgb nearEnd = image.pixel(split - 4, 3);
    EXPECT_GT(qGreen(nearEnd), qRed(nearEnd));
    EXPECT_GT(qGreen(nearEnd), qBlue(nearEnd));
}

TEST(Delegates, ApprovalTextFirstLineUnlessSelected)
{
    TransferItemDelegate delegate(nullptr);
    QTreeWidget view;
    QStyleOptionViewItem option = ViewOption(view);
    std::unique_ptr<TransferSlot> slot(MakeSlot(SV::Download, "Album", SV::PENDING, 0));
    slot->PendingApproval = true;
    slot->StatusText = "PENDING APPROVAL\nfrom Ann Berg";
    // Details and name are emptied so that they add no ink to the rows counted below.
    slot->DetailsText.clear();
    slot->TransferName.clear();
    auto inkRows = [&](QStyle::State state) {
        option.state = state;
        QImage image = White(500, 55);
        {
            QPainter painter(&image);
            delegate.paintTransferMainField(&painter, option, QModelIndex(), slot.get(), QRect(0, 0, 500, 54));
        }
        int rows = 0;
        // Counts the pixel rows that hold text: each row once, as the break leaves the column loop
        // at the first ink. The columns 200 to 399 and rows 2 to 51 keep clear of the field's
        // edges.
        for (int y = 2; y < 52; ++y)
            for (int x = 200; x < 400; ++x)
                if (IsInk(image.pixel(x, y))) {
                    ++rows;
                    break;
                }
        return rows;
    };
    const int plain = inkRows(QStyle::State_None);
    const int selected = inkRows(QStyle::State_Selected);
    EXPECT_GT(plain, 3);
    // A second line of text must add more than three inked rows, so a slightly bolder or shifted
    // first line is not enough.
    EXPECT_GT(selected, plain + 3);  // the second line too
}

TEST(Delegates, UserRowHasNoBackgroundAndAnOnlineMark)
{
    UserItemDelegate delegate(nullptr);
    QTreeWidget view;
    QStyleOptionViewItem option = ViewOption(view);
    std::unique_ptr<UserContact> contact(MakeContact("Ann", "ann@example.org", 1));
    auto paint = [&] {
        // Transparent and not white, so that even a white background painted by the delegate would
        // be noticed.
        QImage image(250, 42, QImage::Format_ARGB32);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        delegate.paintCustomItem(&painter, option, QModelIndex(), contact.get());
        return image;
    };
    // The lambda captures by reference: the rectangle set here and the online flag changed later
    // are both seen by the calls that follow.
    option.rect = QRect(0, 0, 250, 42);
    const QImage offline = paint();
    contact->Online = true;
    const QImage online = paint();
    const int markWidth = QPixmap(":/Main/UserOnline").width();
    // The mark's expected right edge, 6 px before the room kept for a scroll bar: 249 - 16 - 6 =
    // 227 with a bar of 16.
    const int right = ReservedRight(option, option.rect) - 6;
    auto inkIn = [](const QImage& image, int from, int to) {
        for (int x = from; x <= to; ++x)
            for (int y = 0; y < image.height(); ++y)
                if (qAlpha(image.pixel(x, y)) > 0)
                    return true;
        return false;
    };
    // The offline picture proves that this strip is otherwise empty, so what is found in the
    // online one is the mark.
    EXPECT_FALSE(inkIn(offline, right - markWidth, right));
    EXPECT_TRUE(inkIn(online, right - markWidth, right));
    // Nothing painted left of the picture and at the row's edges.
    EXPECT_EQ(qAlpha(online.pixel(2, 2)), 0);
    // The last pixel of the 250 x 42 row, diagonally opposite the first probe.
    EXPECT_EQ(qAlpha(online.pixel(249, 41)), 0);
}
