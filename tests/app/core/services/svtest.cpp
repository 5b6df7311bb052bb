// Shared enumeration texts, size and time texts, paths and folder walks.
#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QLocale>
#include <QPainter>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>

#include "sv.h"
#include "qtprinters.h"

namespace {

// Creates a one-byte file, so an entry exists without its content mattering. The folder must be
// there already, as open() makes none. A fatal assertion needs a void function and leaves only
// this helper: after a failure here the calling test still runs on.
void Touch(const QString& path)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    file.write("x");
}

}  // namespace

TEST(SvTexts, TransferStatus)
{
    // One row per raw status number: the text shown to an uploader, the one shown to a downloader,
    // and the log text. Only 9, 10, 11 and 16 depend on the direction, because there the text
    // names or implies the other side. For example 10 reads "Receiver Offline" for an upload and
    // "Sender Offline" for a download, but "PEER OFFLINE" in the log.
    struct Case {
        int status;
        const char* upload;
        const char* download;
        const char* log;
    } cases[] = {
        {-2, "Transfer Corrupted", "Transfer Corrupted", "CORRUPTED"},
        {-1, "Initializing", "Initializing", "UNKNOWN"},
        {0, "Connecting", "Connecting", "PENDING"},
        {3, "Sending", "Sending", "SENDING"},
        {6, "In Queue", "In Queue", "SUSPENDED"},
        {8, "File Not Found", "File Not Found", "FILE NOT FOUND"},
        {9, "Done", "Canceled By Sender", "REMOVED"},
        {10, "Receiver Offline", "Sender Offline", "PEER OFFLINE"},
        {11, "In Receiver's Queue", "In Sender's Queue", "NO FREE SLOTS"},
        {12, "Awaiting", "Awaiting", "PENDING EMAIL"},
        {13, "Awaiting", "Awaiting", "AWATING"},
        {16, "Paused By Receiver", "Paused By Sender", "PAUSED BY PEER"},
        {17, "Unable to read file", "Unable to read file", "FILE READ ERROR"},
        {18, "Unable to write file", "Unable to write file", "FILE WRITE ERROR"},
        {19, "Initializing", "Initializing", "UNKNOWN"},
    };
    for (const Case& c : cases) {
        // The cast lets numbers at the edges through as well: -1 and 19 must both give
        // "Initializing" and "UNKNOWN". The number is streamed into each check, since a failure
        // inside the loop would not otherwise tell which row it came from.
        const auto status = SV::TransferStatus(c.status);
        EXPECT_EQ(SV::TransferStatusToString(status, SV::Upload), c.upload) << c.status;
        EXPECT_EQ(SV::TransferStatusToString(status, SV::Download), c.download) << c.status;
        EXPECT_EQ(SV::TransferStatusToString_(status), c.log) << c.status;
    }
}

TEST(SvTexts, ConnectionAndHistory)
{
    EXPECT_EQ(SV::ConnectionStateToString(SV::ConnectionState(0)), "Disconnected");
    EXPECT_EQ(SV::ConnectionStateToString(SV::ConnectionState(2)), "Connecting");
    EXPECT_EQ(SV::ConnectionStateToString(SV::ConnectionState(3)), "Connected");
    // A number without a text gives an empty string, here 4 and for the history 6 below.
    EXPECT_EQ(SV::ConnectionStateToString(SV::ConnectionState(4)), "");
    EXPECT_EQ(SV::HistoryEntryStatusToString(SV::HistoryEntryStatus(0), SV::Download), "Received");
    EXPECT_EQ(SV::HistoryEntryStatusToString(SV::HistoryEntryStatus(1), SV::Upload), "File not Found");
    EXPECT_EQ(SV::HistoryEntryStatusToString(SV::HistoryEntryStatus(2), SV::Download), "Canceled by Sender");
    EXPECT_EQ(SV::HistoryEntryStatusToString(SV::HistoryEntryStatus(5), SV::Upload), "Pending");
    EXPECT_EQ(SV::HistoryEntryStatusToString(SV::HistoryEntryStatus(6), SV::Upload), "");
}

TEST(SvTexts, SizesIgnoreTheLocale)
{
    // The unit changes only above a limit, not on it: 1048576 bytes are still 1048576 / 1024 =
    // "1024.0 KB", and one byte more becomes "1.0 MB". The same holds between MB and GB at
    // 1073741824.
    const struct {
        quint64 bytes;
        const char* text;
    } cases[] = {{0, "0.0 KB"},
                 {1024, "1.0 KB"},
                 {1048576, "1024.0 KB"},
                 {1048577, "1.0 MB"},
                 {1073741824, "1024.0 MB"},
                 {1073741825, "1.0 GB"}};
    for (const char* locale : {"C", "de_DE"}) {
        // German writes a decimal comma, so a formatter that used the default locale would give
        // "1,0 KB" in the second round.
        QLocale::setDefault(QLocale(locale));
        for (const auto& c : cases)
            EXPECT_EQ(SV::GetFileSizeFormated(c.bytes), c.text) << locale << " " << c.bytes;
    }
    // The default locale belongs to the whole process, so it is put back for the tests that run
    // later. The checks above are not fatal, so a mismatch does not skip this line.
    QLocale::setDefault(QLocale::c());
}

TEST(SvTexts, RemainingTimes)
{
    // Seconds are dropped, not rounded: 3725 = 3600 + 2 * 60 + 5 gives "1 hour 2 minutes left",
    // and 86399 still gives 23 hours 59 minutes. Zero minutes are left out (7200), one takes the
    // singular, and negative values count as under a minute. The largest qint64 shows that nothing
    // is narrowed to a smaller type on the way.
    const struct {
        qint64 seconds;
        const char* text;
    } cases[] = {{-5, "Under 1 minute left"},        {0, "Under 1 minute left"},
                 {59, "Under 1 minute left"},        {60, "1 minute left"},
                 {3600, "1 hour left"},              {3660, "1 hour 1 minute left"},
                 {3725, "1 hour 2 minutes left"},    {7200, "2 hours left"},
                 {86399, "23 hours 59 minutes left"}, {86400, "Over a day left"},
                 {std::numeric_limits<qint64>::max(), "Over a day left"}};
    for (const auto& c : cases)
        EXPECT_EQ(SV::GetEstimatedTimeFormated(c.seconds), c.text) << c.seconds;
}

TEST(SvPaths, Parts)
{
    EXPECT_EQ(SV::NormalizePath("C:\\a\\b c/d"), "C:/a/b c/d");
    EXPECT_EQ(SV::GetFilePath("/a/b/c.txt"), "/a/b");
    EXPECT_EQ(SV::GetFileName("/a/b/c.txt"), "c.txt");
    // Without a slash the name, and on the next line also the path, is the whole input, so callers
    // can't take an unchanged path as proof of a folder. A trailing slash gives an empty name.
    EXPECT_EQ(SV::GetFileName("plain"), "plain");
    EXPECT_EQ(SV::GetFilePath("plain"), "plain");
    EXPECT_EQ(SV::GetFileName("/a/b/"), "");
    // Only the part after the last dot counts. A name with no dot comes back whole, so "README" is
    // its own type.
    EXPECT_EQ(SV::GetFileType("a.tar.gz"), "gz");
    EXPECT_EQ(SV::GetFileType("README"), "README");
    EXPECT_EQ(SV::GetFileType(""), "");
}

// Hidden entries and links are left out; a sub-folder's file comes renamed;
// the event loop keeps running (timers fire) during the walk.
TEST(SvFolders, AddDirTakesOnlyPlainEntries)
{
    QTemporaryDir outside;
    QTemporaryDir root;
    const QString share = root.path() + "/Share";
    QDir().mkpath(share + "/sub");
    Touch(share + "/.hidden");
    Touch(share + "/sub/one.txt");
    Touch(outside.path() + "/secret.txt");
    // Two ways out of the shared folder: a link to a file and a link to a folder. Following either
    // one would bring secret.txt into the lists and break the count of one below.
    ASSERT_TRUE(QFile::link(outside.path() + "/secret.txt", share + "/link.txt"));
    ASSERT_TRUE(QFile::link(outside.path(), share + "/linkdir"));

    int ticks = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
    // An interval of 0 fires whenever events are processed. Nothing in this test runs an event
    // loop itself, so ticks can only grow if AddDir processes events during its walk.
    timer.start(0);
    QList<QFileInfo> files;
    QStringList names;
    SV::AddDir(share, share, "Photos (2)", files, names);

    // The two lists run in parallel: files holds the real location and names the path under the
    // new root name, where "Photos (2)" takes the place of the share folder. Both sizes are
    // asserted first because index 0 is read next.
    ASSERT_EQ(files.size(), 1);
    ASSERT_EQ(names.size(), 1);
    EXPECT_EQ(files[0].absoluteFilePath(), share + "/sub/one.txt");
    EXPECT_EQ(names[0], "Photos (2)/sub/one.txt");
    EXPECT_GT(ticks, 0);
}

// Links are removed as links: what they point at survives; hidden entries
// keep their folder.
TEST(SvFolders, DeleteDirNeverFollowsLinks)
{
    QTemporaryDir outside;
    QTemporaryDir root;
    Touch(outside.path() + "/keep.txt");
    const QString doomed = root.path() + "/Update";
    QDir().mkpath(doomed + "/inner");
    Touch(doomed + "/a.bin");
    Touch(doomed + "/inner/b.bin");
    ASSERT_TRUE(QFile::link(outside.path(), doomed + "/inner/outside"));
    ASSERT_TRUE(QFile::link(outside.path() + "/keep.txt", doomed + "/keep-link"));
    // The target was never created. QFileInfo::exists() follows links and reports false for such
    // an entry, so a removal relying on it would pass the link over and leave the folder
    // non-empty.
    ASSERT_TRUE(QFile::link(outside.path() + "/gone", doomed + "/broken"));

    SV::DeleteDir(doomed);
    // A folder can only be removed once it is empty, so this one check also covers the nested
    // folder, both files and all three links.
    EXPECT_FALSE(QFileInfo::exists(doomed));
    EXPECT_TRUE(QFile::exists(outside.path() + "/keep.txt"));

    const QString kept = root.path() + "/Kept";
    QDir().mkpath(kept + "/.cache");
    Touch(kept + "/.dot");
    Touch(kept + "/plain");
    SV::DeleteDir(kept);
    EXPECT_TRUE(QFile::exists(kept + "/.dot"));
    EXPECT_TRUE(QDir(kept + "/.cache").exists());
    EXPECT_FALSE(QFile::exists(kept + "/plain"));
}

// A missing file's icon comes from an empty substitute file in the temporary
// folder; only a plain suffix may name one.
TEST(SvFiles, FilePixmapSubstitutes)
{
    // Normalised so that the names built from it below use forward slashes.
    const QString temp = SV::NormalizePath(QStandardPaths::writableLocation(QStandardPaths::TempLocation));
    const QPixmap pdf = SV::GetFilePixmap("/nowhere/report.pdf");
    EXPECT_EQ(pdf.size(), QSize(32, 32));
    EXPECT_TRUE(QFile::exists(temp + "/temp.pdf"));
    EXPECT_EQ(QFileInfo(temp + "/temp.pdf").size(), 0);

    // Taken after the first call, so temp.pdf is in both listings and only files added by the loop
    // can make a difference.
    const QStringList before = QDir(temp).entryList(QDir::Files | QDir::Hidden);
    // Suffixes that must not reach a file name: with slashes, too long, empty, or holding a space.
    // Each still yields an icon, yet leaves no new file behind.
    for (const char* bad : {"/x/a./../../evil", "/x/a.p/q", "/x/a.toolongsuffixforsure1", "/x/a.", "/x/a.b c"})
        EXPECT_FALSE(SV::GetFilePixmap(bad).isNull()) << bad;
    EXPECT_EQ(QDir(temp).entryList(QDir::Files | QDir::Hidden), before);
    EXPECT_FALSE(QFile::exists(temp + "/evil"));
}

TEST(SvPictures, UserPixmapCutsTheSquare)
{
    // Left half red, right half blue, a green middle band: the wide picture
    // gives its centre, the tall one its top square.
    QImage wide(100, 50, QImage::Format_ARGB32);
    // The green band covers x = 25 to 74, exactly the centre square of a 100 x 50 picture: (100 -
    // 50) / 2 = 25.
    wide.fill(Qt::red);
    // The painter is a temporary that ends with this statement, so painting is finished before the
    // image is converted.
    QPainter(&wide).fillRect(25, 0, 50, 50, Qt::green);
    const QImage fromWide = SV::CreateUserPixmap(QPixmap::fromImage(wide)).toImage();
    ASSERT_EQ(fromWide.size(), QSize(32, 32));
    EXPECT_EQ(QColor(fromWide.pixel(16, 16)), QColor(Qt::green));
    // Near the left edge, where the kind of cut shows: x = 3 maps to about 25 + 3 * 50 / 32 = 29
    // in the source, which is green. Squeezing the whole width would map it to about 9, which is
    // red.
    EXPECT_EQ(QColor(fromWide.pixel(3, 16)), QColor(Qt::green));
    EXPECT_LT(qAlpha(fromWide.pixel(0, 0)), 255);  // rounded corner

    QImage tall(50, 100, QImage::Format_ARGB32);
    tall.fill(Qt::blue);
    QPainter(&tall).fillRect(0, 0, 50, 50, Qt::green);
    const QImage fromTall = SV::CreateUserPixmap(QPixmap::fromImage(tall)).toImage();
    // Row 28 maps to about 28 * 50 / 32 = 43 in the top square, still green. A centred cut would
    // reach about 25 + 43 = 68, which is blue.
    EXPECT_EQ(QColor(fromTall.pixel(16, 28)), QColor(Qt::green));
}

TEST(SvPictures, PixmapFromString)
{
    QImage image(8, 4, QImage::Format_ARGB32);
    image.fill(Qt::red);
    QByteArray png;
    // The buffer writes straight into the byte array, and must be open before save() can use it.
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    // The text form of a picture is its encoded bytes as hex digits.
    EXPECT_EQ(SV::PixmapFromString(QString::fromLatin1(png.toHex())).size(), QSize(8, 4));
    EXPECT_TRUE(SV::PixmapFromString("").isNull());
    EXPECT_TRUE(SV::PixmapFromString("zz00").isNull());

    // A picture whose header claims a huge size is not decoded.
    QImage big(4000, 1, QImage::Format_Mono);
    // One bit per pixel and a single row, about 500 bytes of pixels: the width is what gets the
    // picture refused, not the amount of data.
    big.fill(0);
    QByteArray bigPng;
    QBuffer bigBuffer(&bigPng);
    bigBuffer.open(QIODevice::WriteOnly);
    big.save(&bigBuffer, "PNG");
    EXPECT_TRUE(SV::PixmapFromString(QString::fromLatin1(bigPng.toHex())).isNull());
}
