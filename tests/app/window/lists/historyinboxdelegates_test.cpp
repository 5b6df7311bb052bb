// The history and inbox row painters, probed in painted pixels: the status
// texts in their colours, the date block and the width that picks its form,
// the pending-approval mark in place of the arrival, the split column (65 %
// after the scroll-bar reserve, 70 % without one), and long names elided
// short of the block at the field's right end.
#include <QFontMetrics>
#include <QImage>
#include <QLocale>
#include <QPainter>
#include <QScrollBar>
#include <QStyle>
#include <QTreeWidget>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "historyentry.h"
#include "historyitemdelegate.h"
#include "inboxentry.h"
#include "inboxitemdelegate.h"
#include "listkit.h"
#include "sv.h"
#include "testclock.h"

namespace
{
const QColor kGreen(5, 154, 7);
const QColor kAmber(215, 141, 8);
const QColor kBlue(26, 134, 239);
const QColor kRed(240, 57, 18);
// The muted pen (72, 94, 120) at alpha 160 over white.
const QColor kMuted(140, 154, 170);
const QColor kSeparator(210, 220, 226);

// Whether the pixel is the colour laid over white at a coverage of at least
// `least`, as an antialiased glyph of that colour leaves it.
bool IsInkOf(QRgb pixel, const QColor& colour, double least = 0.45)
{
    const int channels[3][2] = {{qRed(pixel), colour.red()}, {qGreen(pixel), colour.green()},
                                {qBlue(pixel), colour.blue()}};
    int deepest = 0;
    for (int i = 1; i < 3; ++i)
        if (channels[i][1] < channels[deepest][1])
            deepest = i;
    const double coverage = double(255 - channels[deepest][0]) / (255 - channels[deepest][1]);
    if (coverage < least || coverage > 1.1)
        return false;
    for (const auto& channel : channels)
        if (std::abs(255 - coverage * (255 - channel[1]) - channel[0]) > 14)
            return false;
    return true;
}

// Columns [left, right] holding pixels that pass `is` inside `area`.
struct Extent
{
    int left = -1;
    int right = -1;
    int count = 0;
};

template <class Predicate>
Extent InkExtent(const QImage& image, const QRect& area, Predicate is)
{
    Extent extent;
    for (int x = area.left(); x <= area.right(); ++x)
        for (int y = area.top(); y <= area.bottom(); ++y)
            if (is(image.pixel(x, y))) {
                if (extent.left < 0)
                    extent.left = x;
                extent.right = x;
                ++extent.count;
            }
    return extent;
}

bool IsPrinted(QRgb pixel)
{
    return qRed(pixel) < 220 || qGreen(pixel) < 220 || qBlue(pixel) < 220;
}

// The left edge of the rightmost run of ink in the rows [top, bottom]: the
// first column left of it followed by `gap` columns without ink.
int RightBlockLeft(const QImage& image, int right, int top, int bottom, int gap = 14)
{
    auto inkAt = [&](int x) {
        for (int y = top; y <= bottom; ++y)
            if (IsPrinted(image.pixel(x, y)))
                return true;
        return false;
    };
    int x = right;
    while (x >= 0 && !inkAt(x))
        --x;
    int left = x, blank = 0;
    for (; x >= 0 && blank < gap; --x) {
        if (inkAt(x)) {
            left = x;
            blank = 0;
        } else {
            ++blank;
        }
    }
    return left;
}

class RowPainters : public ::testing::Test
{
protected:
    void SetUp() override
    {
        TestClock::Install(kNowMs);
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        m_View.setFrameShape(QFrame::NoFrame);
        m_View.resize(800, 300);
        m_Option.widget = &m_View;
        m_Option.font = m_View.font();
        m_Option.palette = m_View.palette();
        m_Option.textElideMode = Qt::ElideRight;
    }
    void TearDown() override
    {
        QLocale::setDefault(m_Locale);
        TestClock::Uninstall();
    }

    // One field painted alone on white, at the origin, in the option's font.
    template <class Paint>
    QImage PaintField(int width, Paint paint)
    {
        QImage image(width, 55, QImage::Format_ARGB32);
        image.fill(Qt::white);
        QPainter painter(&image);
        painter.setFont(m_Option.font);
        paint(&painter, QRect(0, 0, width, 54));
        return image;
    }

    int Advance(const QString& text) const { return QFontMetrics(m_Option.font).horizontalAdvance(text); }

    // 14:05 local on a day in March of the clock's year.
    static qint64 MarchAfternoon() { return QDateTime(QDate(2024, 3, 4), QTime(14, 5)).toMSecsSinceEpoch(); }

    const QLocale m_Locale;
    QTreeWidget m_View;
    QStyleOptionViewItem m_Option;
    HistoryItemDelegate m_History{nullptr};
    InboxItemDelegate m_Inbox{nullptr};
};
}  // namespace

TEST_F(RowPainters, HistoryStatusTextsInTheirColours)
{
    struct Case
    {
        int type;
        int status;
        const char* text;
        QColor colour;
    };
    const Case cases[] = {
        {SV::Download, 0, "Received", kGreen},       {SV::Upload, 0, "Sent", kGreen},
        {SV::Download, 2, "Canceled by Sender", kAmber}, {SV::Upload, 2, "Done", kAmber},
        {SV::Upload, 1, "File not Found", kAmber},   {SV::Download, 3, "Terminated", kBlue},
        {SV::Upload, 4, "Error", kRed},               {SV::Download, 5, "Pending", kAmber},
        {SV::Upload, 9, "", kAmber},
    };
    const QColor all[] = {kGreen, kAmber, kBlue, kRed};
    const QRect content(14, 4, 600 - 14 - 12, 54 - 8);
    const int mid = content.top() + content.height() / 2;
    // Right of the icon box, whose picture has colours of its own.
    const QRect texts(QPoint(54, content.top()), content.bottomRight());
    for (const Case& c : cases) {
        EXPECT_EQ(m_History.GetStatusColor(c.status), c.colour) << c.text;
        std::unique_ptr<HistoryEntry> entry(MakeHistory("a.txt", c.type, c.status, MarchAfternoon()));
        const QImage image = PaintField(600, [&](QPainter* painter, const QRect& field) {
            m_History.paintTransferMainField(painter, m_Option, QModelIndex(), entry.get(), field);
        });
        const QRect upper(texts.topLeft(), QPoint(content.right(), mid - 1));
        const Extent status = InkExtent(image, upper, [&](QRgb p) { return IsInkOf(p, c.colour, 0.2); });
        if (QString(c.text).isEmpty()) {
            for (const QColor& colour : all)
                EXPECT_EQ(InkExtent(image, texts, [&](QRgb p) { return IsInkOf(p, colour); }).count, 0)
                    << "status " << c.status;
            continue;
        }
        ASSERT_GT(status.count, 0) << c.text;
        // Right-aligned at the content's end, as wide as its text.
        EXPECT_NEAR(status.right, content.right(), 3) << c.text;
        EXPECT_NEAR(status.right - status.left + 1, Advance(c.text), 4) << c.text;
        // No other status colour anywhere in the field.
        for (const QColor& colour : all)
            if (colour != c.colour)
                EXPECT_EQ(InkExtent(image, texts, [&](QRgb p) { return IsInkOf(p, colour, 0.7); }).count, 0)
                    << c.text << " has ink of " << colour.name().toStdString();
    }
}

TEST_F(RowPainters, DateBlockFormByTheTextAreaWidth)
{
    // The text area runs from the icon box's right edge (x 46) to the
    // content's right edge (R - 12): W = R - 57.
    struct Case
    {
        bool inbox;
        int fieldWidth;
        qint64 created;
        QString date;
    };
    const QString year = QString::number(QDate(2024, 3, 4).year() - 1);
    const qint64 lastYear = QDateTime(QDate(2023, 3, 4), QTime(14, 5)).toMSecsSinceEpoch();
    const qint64 today = QDateTime(QDateTime::fromMSecsSinceEpoch(kNowMs).date(), QTime(0, 1)).toMSecsSinceEpoch();
    const Case cases[] = {
        {false, 557, MarchAfternoon(), "March 4, 2:05 PM"},           // W 499
        {false, 558, MarchAfternoon(), "Monday, March 4, 2:05 PM"},   // W 500
        {false, 558, lastYear, "2023, March 4, 2:05 PM"},
        {false, 557, lastYear, "March 4, 2:05 PM"},
        {false, 400, today, "Today, 12:01 AM"},
        {true, 538, MarchAfternoon(), "March 4, 2:05 PM"},            // W 480
        {true, 578, MarchAfternoon(), "Monday, March 4, 2:05 PM"},    // W 520
        {true, 578, lastYear, "2023, March 4, 2:05 PM"},
        {true, 400, today, "Today, 12:01 AM"},
    };
    for (const Case& c : cases) {
        const std::string name = (c.inbox ? "inbox " : "history ") + c.date.toStdString();
        std::unique_ptr<HistoryEntry> history(MakeHistory("a.txt", SV::Upload, 0, c.created));
        std::unique_ptr<InboxEntry> inbox(MakeInbox("a.txt", 1, c.created, false));
        const QImage image = PaintField(c.fieldWidth, [&](QPainter* painter, const QRect& field) {
            if (c.inbox)
                m_Inbox.paintTransferMainField(painter, m_Option, QModelIndex(), inbox.get(), field);
            else
                m_History.paintTransferMainField(painter, m_Option, QModelIndex(), history.get(), field);
        });
        const int right = c.fieldWidth - 1 - 12;
        // History: the date under the status, in the lower half; inbox: the
        // arrival alone, vertically centred. Both muted and right-aligned.
        const int top = c.inbox ? 4 : 27, bottom = 50;
        const Extent muted =
            InkExtent(image, QRect(QPoint(right - 300, top), QPoint(right, bottom)),
                      [](QRgb p) { return IsInkOf(p, kMuted, 0.3); });
        ASSERT_GT(muted.count, 0) << name;
        const int left = RightBlockLeft(image, right, top + 2, bottom);
        EXPECT_NEAR(muted.right, right, 3) << name;
        EXPECT_NEAR(right - left + 1, Advance(c.date), 4) << name;
        if (c.inbox) {
            // Vertically centred on the content (rows 4 to 50).
            int first = -1, last = -1;
            for (int y = 0; y < 55; ++y)
                for (int x = left; x <= right; ++x)
                    if (IsPrinted(image.pixel(x, y))) {
                        first = first < 0 ? y : first;
                        last = y;
                        break;
                    }
            EXPECT_NEAR((first + last) / 2.0, 26.5, 3) << name;
        }
    }
}

TEST_F(RowPainters, InboxApprovalMarkTakesThePlaceOfTheArrival)
{
    const QPixmap mark(":/Main/TransferStatus/PENDING_APPROVAL");
    ASSERT_FALSE(mark.isNull());
    const int width = 600, right = width - 1 - 12;
    // The mark's rectangle: from the content's right less the picture's
    // width to the content's right, the picture right-aligned and centred.
    QImage expected(width, 55, QImage::Format_ARGB32);
    expected.fill(Qt::white);
    {
        QPainter painter(&expected);
        painter.drawPixmap(right + 1 - mark.width(), 4 + (46 - mark.height()) / 2, mark);
    }
    std::unique_ptr<InboxEntry> entry(MakeInbox(QString(200, QChar('W')), 1, MarchAfternoon(), true));
    const QImage pending = PaintField(width, [&](QPainter* painter, const QRect& field) {
        m_Inbox.paintTransferMainField(painter, m_Option, QModelIndex(), entry.get(), field);
    });
    entry->PendingApproval = false;
    const QImage arrived = PaintField(width, [&](QPainter* painter, const QRect& field) {
        m_Inbox.paintTransferMainField(painter, m_Option, QModelIndex(), entry.get(), field);
    });

    const QRect box(QPoint(right - mark.width(), 4), QPoint(right, 49));
    int differing = 0;
    for (int x = box.left(); x <= box.right(); ++x)
        for (int y = box.top(); y <= box.bottom(); ++y) {
            const QRgb a = pending.pixel(x, y), b = expected.pixel(x, y);
            if (std::abs(qRed(a) - qRed(b)) + std::abs(qGreen(a) - qGreen(b)) + std::abs(qBlue(a) - qBlue(b)) > 12)
                ++differing;
        }
    EXPECT_EQ(differing, 0);
    // No arrival text beside the mark (the size text ends far left of it);
    // the name runs up to it.
    const QRect left(QPoint(150, 4), QPoint(box.left() - 1, 49));
    EXPECT_EQ(InkExtent(pending, left, [](QRgb p) { return IsInkOf(p, kMuted, 0.6); }).count, 0);
    const Extent name = InkExtent(pending, QRect(QPoint(54, 4), QPoint(right, 26)),
                                  [](QRgb p) { return IsInkOf(p, Qt::black, 0.6); });
    EXPECT_LT(name.right, box.left());
    EXPECT_GT(name.right, box.left() - 40);
    // Without approval pending the arrival stands there instead.
    EXPECT_GT(InkExtent(arrived, box, [](QRgb p) { return IsInkOf(p, kMuted, 0.6); }).count, 0);
    EXPECT_GT(Advance("March 4, 2:05 PM"), mark.width());
}

TEST_F(RowPainters, LongNamesEndShortOfTheRightBlock)
{
    const QString longName = QString("Quarterly report for the board ").repeated(7);
    for (bool inbox : {false, true}) {
        std::unique_ptr<HistoryEntry> history(MakeHistory(longName, SV::Download, 0, MarchAfternoon()));
        std::unique_ptr<InboxEntry> package(MakeInbox(longName, 3, MarchAfternoon(), false));
        const int width = 500, right = width - 1 - 12;
        const QImage image = PaintField(width, [&](QPainter* painter, const QRect& field) {
            if (inbox)
                m_Inbox.paintTransferMainField(painter, m_Option, QModelIndex(), package.get(), field);
            else
                m_History.paintTransferMainField(painter, m_Option, QModelIndex(), history.get(), field);
        });
        // The block: the history's status and date, the inbox's arrival.
        const int block = RightBlockLeft(image, right, 4, 50, 10);
        const Extent name = InkExtent(image, QRect(QPoint(54, 4), QPoint(right, 26)),
                                      [](QRgb p) { return IsInkOf(p, Qt::black, 0.6); });
        ASSERT_GT(name.count, 0) << inbox;
        // The name is elided where its area ends: 11 (history) or 24 (inbox)
        // pixels before the block's text.
        EXPECT_LT(name.right, block - (inbox ? 20 : 8)) << inbox;
        EXPECT_GT(name.right, block - (inbox ? 24 : 11) - 30) << inbox;
        EXPECT_GE(name.left, 46 + 8) << inbox;
        // The block is whole: as wide as its widest line.
        const int blockWidth = inbox ? Advance("March 4, 2:05 PM")
                                     : std::max(Advance("Received"), Advance("March 4, 2:05 PM"));
        EXPECT_NEAR(right - block + 1, blockWidth, 4) << inbox;
    }
}

TEST_F(RowPainters, SplitColumnWithAndWithoutTheScrollBarReserve)
{
    const int bar = m_View.verticalScrollBar()->sizeHint().width();
    ASSERT_GT(bar, 0);
    std::unique_ptr<HistoryEntry> history(MakeHistory("a.txt", SV::Upload, 0, MarchAfternoon()));
    std::unique_ptr<InboxEntry> inbox(MakeInbox("a.txt", 1, MarchAfternoon(), false));
    struct Case
    {
        bool inbox;
        int rowWidth;
        int split;
    };
    const Case cases[] = {
        {false, 800, int((800 - bar) * 65 / 100.0)},  // as wide as the view: room kept for a scroll bar
        {false, 800 - bar, int((800 - bar) * 65 / 100.0)},  // narrowed by a shown one
        {true, 800, 560},                                   // no reserve
        {true, 701, 490},                                   // 490.7 truncated
    };
    for (const Case& c : cases) {
        QStyleOptionViewItem option = m_Option;
        option.rect = QRect(0, 0, c.rowWidth, 55);
        QImage image(800, 55, QImage::Format_ARGB32);
        image.fill(Qt::white);
        {
            QPainter painter(&image);
            if (c.inbox)
                m_Inbox.paintCustomItem(&painter, option, QModelIndex(), inbox.get());
            else
                m_History.paintCustomItem(&painter, option, QModelIndex(), history.get());
        }
        QList<int> separators;
        for (int x = 0; x < 800; ++x)
            if (QColor(image.pixel(x, 30)) == kSeparator && QColor(image.pixel(x, 2)) == kSeparator)
                separators << x;
        EXPECT_EQ(separators, QList<int>{c.split}) << (c.inbox ? "inbox " : "history ") << c.rowWidth;
        // The bottom separator runs the row's full width.
        EXPECT_EQ(QColor(image.pixel(c.rowWidth - 1, 54)), kSeparator) << c.rowWidth;
    }
}
