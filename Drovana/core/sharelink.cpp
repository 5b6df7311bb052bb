/*
 * Keeps the files of a share as paths below one common BaseFolder and turns them into link texts,
 * display texts and a stored form. Adding a file may move BaseFolder up, and the paths already
 * held are then lengthened to match. Name, TotalSize, Icon and Type are derived: a changed or
 * freshly read file list sets NeedsAggregate, and Aggregate recomputes them when a text or link
 * needs them. Serialize and the stream constructors must keep the same field order. Modified means
 * not yet stored: writing the fields clears it, and a failed save sets it again.
 */
#include "sharelink.h"

#include <QDebug>
#include <QFile>
#include <memory>

#include "SVService.h"
#include "appclock.h"
#include "backgroundwriter.h"
#include "datafile.h"
#include "datafolder.h"
#include "filenamelist.h"
#include "machelper.h"
#include "nativemethods.h"
#include "serviceutils.h"
#include "settingsmanager.h"
#include "sharelinkmanager.h"
#include "itemorder.h"
#include "sv.h"
#include "sysutils.h"

namespace {

// Both ways of saving put this text first and Load passes it on as the expected one, so the three
// must go on sharing it.
const char* const kShareLinkHeader = "ShareLink V2";
constexpr int kNameLimit = 253;

// Without the separator the whole text comes back: "b.txt" for both "a/b.txt" and "b.txt" when
// split at a slash.
QString LastPart(const QString& text, QChar separator)
{
    const int at = text.lastIndexOf(separator);
    return at < 0 ? text : text.mid(at + 1);
}

// The 16 bytes of the id as Base64, percent-encoded by the library.
QString EncodedGuid(const QUuid& uid)
{
    // Zero-filled, and measured with a bound, so that the length never runs past the buffer.
    char buffer[SVS_TEXT_BUFFER_SIZE] = {};
    ToolGetEncodedGUIDString(NativeMethods::Bytes(uid), buffer);
    return QString::fromLatin1(buffer, int(qstrnlen(buffer, sizeof buffer)));
}

}  // namespace

// ---------------------------------------------------------------- files

ShareLinkFile::ShareLinkFile(const QString& relativePath, quint64 size, const QByteArray& bookmark,
                             const QString& shareName)
    : RelativePath(relativePath), ShareName(shareName), Bookmark(bookmark), Size(size)
{
    // Remembered so that the destructor ends only an access that was really started.
    Accessing = MacHelper::StartAccessingSSBookmark(Bookmark);
}

ShareLinkFile::ShareLinkFile(QDataStream& stream)
{
    qint64 size = 0;
    qint64 reserved = 0;
    // Same order as Serialize. The reserved number is read only to leave the stream at the start
    // of the next entry.
    stream >> DataFile::In(RelativePath) >> DataFile::In(ShareName) >> Bookmark >> size >> reserved;
    Size = quint64(size);
    Accessing = MacHelper::StartAccessingSSBookmark(Bookmark);
}

ShareLinkFile::~ShareLinkFile()
{
    if (Accessing)
        MacHelper::StopAccessingSSBookmark(Bookmark);
}

// The prefix is put on as it stands, so it must bring its own trailing slash, as the folders cut
// off by GetRelativeFilePath do.
void ShareLinkFile::AddFilePath(const QString& prefix)
{
    RelativePath = prefix + RelativePath;
}

QString ShareLinkFile::FileName() const
{
    return LastPart(RelativePath, '/');
}

QString ShareLinkFile::FileType() const
{
    return LastPart(RelativePath, '.');
}

void ShareLinkFile::Serialize(QDataStream& stream) const
{
    stream << DataFile::Text(RelativePath) << DataFile::Text(ShareName) << Bookmark << qint64(Size) << qint64(0);
}

QDataStream& operator<<(QDataStream& stream, const QList<ShareLinkFile*>& files)
{
    stream << qint32(files.size());
    for (const ShareLinkFile* file : files)
        file->Serialize(stream);
    return stream;
}

QDataStream& operator>>(QDataStream& stream, QList<ShareLinkFile*>& files)
{
    // The list owns its entries: those it held are freed before new ones are read.
    qDeleteAll(files);
    files.clear();
    quint32 count = 0;
    stream >> count;
    if (stream.status() != QDataStream::Ok)
        return stream;
    // The count is not relied on alone: a damaged, huge one ends with the data, at the latest
    // after the entry in which reading fails.
    for (quint32 i = 0; i < count; ++i) {
        files.append(new ShareLinkFile(stream));
        if (stream.atEnd() || stream.status() != QDataStream::Ok)
            break;
    }
    return stream;
}

// ---------------------------------------------------------------- share

ShareLink::ShareLink() : CreatedDateTime(AppClock::NowMs()), ShareUID(QUuid::createUuid()) {}

ShareLink::ShareLink(QDataStream& stream)
{
    using DataFile::In;
    stream >> CreatedDateTime >> ShareUID >> In(OnlineLink);
    qint64 reservedNumber = 0;
    QString reservedText;
    // Four numbers and four texts that Serialize writes as placeholders; without reading them,
    // BaseFolder would be taken from the wrong place.
    for (int i = 0; i < 4; ++i)
        stream >> reservedNumber;
    for (int i = 0; i < 4; ++i)
        stream >> In(reservedText);
    stream >> In(BaseFolder) >> Files;
    quint32 count = 0;
    stream >> count;
    // A recipient is appended only once it was read without error, so a cut-off file adds no
    // half-read one.
    for (quint32 i = 0; i < count && stream.status() == QDataStream::Ok; ++i) {
        QString recipient;
        stream >> In(recipient);
        if (stream.status() != QDataStream::Ok)
            break;
        Recipients.append(recipient);
        if (stream.atEnd())
            break;
    }
    // The derived values are not in the stored form; the first use computes them.
    NeedsAggregate = true;
    Modified = false;
}

ShareLink::~ShareLink()
{
    qDeleteAll(Files);
    Files.clear();
}

bool ShareLink::AddFile(const QFileInfo& file, const QString& shareName)
{
    if (!file.exists() || !file.isFile())
        return false;
    const QString absolute = file.absoluteFilePath();
    // Must come before the append: it may move BaseFolder and prefix the entries held so far,
    // while this path already fits the new folder.
    const QString relative = GetRelativeFilePath(absolute);
    const QByteArray bookmark = SysUtils::CreateSSBookmark(absolute, false);
    Files.append(new ShareLinkFile(relative, quint64(file.size()), bookmark, shareName));
    Modified = true;
    NeedsAggregate = true;
    return true;
}

// Gives the path relative to BaseFolder, moving that folder up if needed. With base "/a/b/"
// holding "x.txt", adding "/a/c/y.txt" climbs to "/a/", turns the held entry into "b/x.txt" and
// returns "c/y.txt".
QString ShareLink::GetRelativeFilePath(const QString& absolutePath)
{
    if (BaseFolder.isEmpty()) {
        // Files without a base folder have no folder in common and hold full paths, so the new one
        // does too.
        if (!Files.isEmpty())
            return absolutePath;
        const int slash = absolutePath.lastIndexOf('/');
        if (slash < 0)
            return absolutePath;
        BaseFolder = absolutePath.left(slash + 1);
        return absolutePath.mid(slash + 1);
    }
    // The base ends in a slash, so "/a/b/" does not match "/a/bc/x.txt".
    if (absolutePath.startsWith(BaseFolder))
        return absolutePath.mid(BaseFolder.length());
    // Climb until the base folder holds the new path too.
    QString candidate = BaseFolder;
    QString moved;
    for (;;) {
        // The search starts before the trailing slash. For a shorter text the start would be -1,
        // which Qt takes as the last character, and the same slash would be found again.
        const int slash = candidate.length() >= 2 ? candidate.lastIndexOf('/', candidate.length() - 2) : -1;
        // Nothing left to climb, as with "C:/a/" and "D:/x": the base becomes empty and the whole
        // old base goes in front of the held entries, making them full paths.
        if (slash < 0) {
            moved = candidate + moved;
            candidate.clear();
            break;
        }
        moved = candidate.mid(slash + 1) + moved;
        candidate = candidate.left(slash + 1);
        if (absolutePath.startsWith(candidate))
            break;
    }
    if (candidate != BaseFolder) {
        BaseFolder = candidate;
        Modified = true;
    }
    const QString result = absolutePath.mid(BaseFolder.length());
    // Keeps BaseFolder plus RelativePath naming the same file as before for each held entry.
    if (!moved.isEmpty())
        for (ShareLinkFile* file : Files)
            file->AddFilePath(moved);
    return result;
}

QStringList ShareLink::FileNames() const
{
    QStringList names;
    for (const ShareLinkFile* file : Files)
        names.append(file->FileName());
    return names;
}

void ShareLink::Aggregate()
{
    const QStringList names = FileNames();
    Name = FileNameList::Summary(names, kNameLimit, true, true);
    TotalSize = 0;
    for (const ShareLinkFile* file : Files)
        TotalSize += file->Size;
    // Only a single file gives the share an icon and a type; otherwise both are emptied, so
    // nothing remains from when it held one file.
    if (Files.size() == 1) {
        Icon = SV::GetFilePixmap(BaseFolder + Files[0]->RelativePath);
        Type = Files[0]->FileType();
    } else {
        Icon = QPixmap();
        Type = "";
    }
    NeedsAggregate = false;
}

QString ShareLink::GetLinkerString()
{
    // TotalSize goes into the link below and has to be current.
    if (NeedsAggregate)
        Aggregate();
    QStringList names;
    // At most three names are sent, while "tc" carries the full count: five files give three names
    // and tc=5.
    for (int i = 0; i < qMin(3, int(Files.size())); ++i)
        names.append(Files[i]->FileName());
    const QString share = EncodedGuid(ShareUID);
    const QStringList items{
        "pp=" + share,
        "pg=" + share,
        "fp=" + NativeMethods::GetEncodedString(SettingsManager::MyName()),
        "fe=" + NativeMethods::GetEncodedString(SettingsManager::MyEmail()),
        "fg=" + EncodedGuid(SettingsManager::MyGUID()),
        "fn=" + NativeMethods::GetEncodedString(names.join("|")),
        "ts=" + QString::number(TotalSize),
        "tc=" + QString::number(Files.size()),
        "pl=1",
        "tt=" + EncodedGuid(QUuid()),
    };
    return items.join("&");
}

QString ShareLink::URL()
{
    if (!OnlineLink.isEmpty())
        return OnlineLink;
    // Made once and then kept with the name, size and count of that moment, so the files belong in
    // the share before the first call. It is not stored; a loaded share makes it anew.
    if (OfflineLink.isEmpty()) {
        if (NeedsAggregate)
            Aggregate();
        const QString offline = NativeMethods::SLMakeOfflineLink(SettingsManager::PropBag()->UserSID, ShareUID, Name,
                                                                 TotalSize, int(Files.size()));
        // Both values go in with one arg call, so a percent sequence in the first is not taken for
        // a placeholder.
        OfflineLink = QString("http://%1/fl.php?%2").arg(ServiceUtils::Host(ServiceUtils::SiteHost), offline);
    }
    return OfflineLink;
}

QString ShareLink::GetFormatedFileNamesString()
{
    if (Files.isEmpty() && NeedsAggregate)
        Aggregate();
    return FileNameList::Quoted(FileNames(), Name);
}

QString ShareLink::GetFormatedFileNames()
{
    if (NeedsAggregate)
        Aggregate();
    if (Files.isEmpty())
        return Name;
    QString text;
    if (Files.size() <= 3) {
        for (const ShareLinkFile* file : Files)
            text += QString("%1 (%2)\r\n").arg(file->FileName(), SV::GetFileSizeFormated(file->Size));
        return text;
    }
    // Five files give three name lines and "And 2 more files", with the size of the whole share in
    // brackets.
    for (int i = 0; i < 3; ++i)
        text += QString("%1\r\n").arg(Files[i]->FileName());
    text += QString("And %1 more files (%2)\r\n").arg(Files.size() - 3).arg(SV::GetFileSizeFormated(TotalSize));
    return text;
}

QString ShareLink::GetToolTip() const
{
    QStringList names = FileNames();
    // In debug mode a short list also shows the byte size of each file's bookmark; names and Files
    // run in parallel.
    if (names.size() <= 20 && SettingsManager::PropBag()->DebugMode)
        for (int i = 0; i < names.size(); ++i)
            names[i] += " (" + QString::number(Files[i]->Bookmark.size()) + ")";
    return FileNameList::ToolTip(names);
}

// ---------------------------------------------------------------- stored form

void ShareLink::Serialize(QDataStream& stream)
{
    // A share without an online link stores a null text for it.
    stream << CreatedDateTime << ShareUID << OnlineLink;
    for (int i = 0; i < 4; ++i)
        stream << qint64(0);
    for (int i = 0; i < 4; ++i)
        stream << QString("");
    stream << DataFile::Text(BaseFolder) << Files << qint32(Recipients.size());
    for (const QString& recipient : Recipients)
        stream << DataFile::Text(recipient);
    // Cleared as soon as the fields are in the stream, before the write is known to have
    // succeeded; whoever writes must set it again on failure.
    Modified = false;
}

bool ShareLink::Save(const QString& path)
{
    // A write on its way would otherwise end after this one, with older bytes.
    BackgroundWriter::Shared()->Wait(path);
    qDebug() << "<ShareLink::Save> Saving to file: " << path;
    const bool saved = DataFile::Write(path, [&](QDataStream& stream) {
        stream << QString(kShareLinkHeader);
        Serialize(stream);
    });
    if (!saved) {
        qWarning() << "<ShareLink::Save> Can't open file for write.";
        // Serialize may have cleared it already, though nothing reached the file.
        Modified = true;
        return false;
    }
    qDebug() << "<ShareLink::Save> Saving to file finished.";
    return true;
}

void ShareLink::SaveInBackground(const QString& path, std::function<void(bool)> done)
{
    // A removed share waited for its writes: the one found is never another.
    const QUuid uid = ShareUID;
    BackgroundWriter::Shared()->SubmitData(
        path, "ShareLink",
        [this](QDataStream& stream) {
            stream << QString(kShareLinkHeader);
            Serialize(stream);
        },
        [uid](bool written) {
            // The share is looked up by its id because it may be gone by the time the write ends;
            // after a successful write there is nothing to do.
            if (ShareLink* share = written ? nullptr : ShareLinkManager::Container()->GetShareLinkByUID(uid))
                share->Modified = true;
        },
        std::move(done));
}

ShareLink* ShareLink::Load(const QString& path)
{
    return DataFolder::LoadItem<ShareLink>(path, "ShareLink", kShareLinkHeader);
}

// ---------------------------------------------------------------- comparers

bool ShareLink::CreatedDateTimeLessThanComparer(ShareLink* a, ShareLink* b)
{
    // The creation time is a stored field, so no aggregation is needed first, unlike in the
    // comparers below.
    return a->CreatedDateTime < b->CreatedDateTime;
}


bool ShareLink::NameLessThanComparer(ShareLink* a, ShareLink* b)
{
    // Name is a derived value, so both shares pass through here before it is compared; the same
    // holds for type and size.
    ItemOrder::Aggregated(a, b);
    return ItemOrder::TextLess(a->Name, b->Name, a, b);
}

bool ShareLink::TypeLessThanComparer(ShareLink* a, ShareLink* b)
{
    ItemOrder::Aggregated(a, b);
    return ItemOrder::TextLess(a->Type, b->Type, a, b);
}

bool ShareLink::SizeLessThanComparer(ShareLink* a, ShareLink* b)
{
    ItemOrder::Aggregated(a, b);
    return ItemOrder::SizeLess(a->TotalSize, b->TotalSize, a, b);
}
