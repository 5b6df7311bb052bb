/*
 * Holds a contact's data and converts it between three forms: the binary record, the
 * "Key=value&Key=value" text and a separate picture file named after the UID. The picture is
 * loaded on demand and kept in Pixmap, with PixmapMissing remembering a failed attempt; pictures
 * of another size pass through PatchUserPixmap on their way in. The comparers at the end supply
 * the orderings for sorted lists.
 */
#include "usercontact.h"

#include <QBuffer>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QStringList>

#include "appclock.h"
#include "datafile.h"
#include "settingsmanager.h"
#include "sv.h"

namespace {

// A picture file is one small pixmap; anything larger is not ours.
constexpr qint64 kMaxPictureFileBytes = 4 * 1024 * 1024;

// Hex digits contain neither '&' nor '=', so the picture cannot break the item syntax of ToString.
// The word "(null)" marks a contact without a picture, and FromString looks for exactly that text.
QString PictureHex(const QPixmap& picture)
{
    if (picture.isNull())
        return "(null)";
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    picture.save(&buffer, "PNG");
    return QString::fromLatin1(png.toHex());
}

}  // namespace

UserContact::UserContact() : LastContactTime(AppClock::Now()) {}

UserContact::UserContact(const QUuid& uid, const QString& name, const QString& email, int deviceType)
    : DeviceType(deviceType), UID(uid), UserName(name), UserEmail(email), LastContactTime(AppClock::Now())
{
}

// Reads the fields in the order Write puts them out; the two must change together. The stream
// status is not examined here, so the caller has to check it before using the object.
UserContact::UserContact(QDataStream& stream)
{
    qint32 popularity = 0;
    qint32 deviceType = 0;
    qint64 reserved = 0;
    stream >> UID >> DataFile::In(UserName) >> DataFile::In(UserEmail) >> LastContactTime >> popularity >>
        deviceType >> reserved;
    // Both travel in every transfer to the contact; longer than the fields
    // take (a file edited by hand), they would not fit its messages.
    UserName = SettingsManager::HeldToNameField(UserName, "<UserContact::Load>", "contact name");
    UserEmail = SettingsManager::HeldToNameField(UserEmail, "<UserContact::Load>", "contact address");
    // The signed detour keeps all 32 bits: a count of 4294967295 is stored as -1 and comes back as
    // 4294967295.
    Popularity = quint32(popularity);
    DeviceType = deviceType;
}

// The trailing zero fills the reserved 64-bit field that the reading constructor skips. Dropping
// it would shift every record that follows.
void UserContact::Write(QDataStream& stream) const
{
    stream << UID << UserName << UserEmail << LastContactTime << qint32(Popularity) << qint32(DeviceType)
           << qint64(0);
}

QString UserContact::PixmapFileName() const
{
    return SettingsManager::DataLocation() + "/Contacts/" + UID.toString() + ".pxm";
}

// The first call reads the file and later ones answer from memory. After a failed read
// PixmapMissing stops further disk access, so code that supplies a new picture must reset the
// flag.
QPixmap UserContact::UserPixmap()
{
    if (Pixmap.isNull() && !PixmapMissing) {
        Pixmap = LoadUserPixmap();
        if (Pixmap.isNull())
            PixmapMissing = true;
        else
            PatchUserPixmap(true);
    }
    return Pixmap;
}

// Leaves a null picture or one of exactly 32 by 32 alone; a 64 by 64 or 32 by 20 picture is
// rebuilt. Callers that save the picture themselves pass false to avoid writing the file twice.
void UserContact::PatchUserPixmap(bool save)
{
    if (Pixmap.isNull() || (Pixmap.width() == 32 && Pixmap.height() == 32))
        return;
    qDebug() << "! PATCHING USER PIXMAP: " << UserName;
    Pixmap = SV::CreateUserPixmap(Pixmap);
    if (save)
        SaveUserPixmap(Pixmap);
}

QPixmap UserContact::LoadUserPixmap() const
{
    // Read as the data files are: a picture anyone could link there is not
    // the contact's.
    QFile file;
    const DataFile::OwnFile found = DataFile::OpenOwnFile(PixmapFileName(), file);
    // Having no picture file is normal and stays silent; the other failures are logged.
    if (found == DataFile::OwnFile::Missing)
        return QPixmap();
    if (found != DataFile::OwnFile::Opened) {
        qWarning() << "<LoadUserPixmap> Can't open file for read, or not the user's own file alone.";
        return QPixmap();
    }
    // Checked before decoding, so an oversized file is never unpacked into memory.
    if (file.size() > kMaxPictureFileBytes)
        return QPixmap();
    QDataStream stream(&file);
    // The version decides how Qt types are laid out in a stream, so it has to be set before the
    // first read.
    stream.setVersion(QDataStream::Qt_4_8);
    QPixmap pixmap;
    stream >> pixmap;
    return stream.status() == QDataStream::Ok ? pixmap : QPixmap();
}

// A null picture means "remove the file" and returns false, so false does not always stand for a
// failed write.
bool UserContact::SaveUserPixmap(const QPixmap& pixmap) const
{
    DataFile::MakePrivateFolder(SettingsManager::DataLocation() + "/Contacts");
    const QString path = PixmapFileName();
    qDebug() << "<SaveUserPixmap> Saving to file: " << path;
    if (pixmap.isNull()) {
        qDebug() << "<LoadUserPixmap> User Pixmap is Null, removig file";
        QFile::remove(path);
        return false;
    }
    qDebug() << "<LoadUserPixmap> Saving to stream";
    const bool saved = DataFile::Write(path, [&](QDataStream& stream) { stream << pixmap; });
    if (!saved) {
        qWarning() << "<SaveUserPixmap> Can't open file for write.";
        return false;
    }
    qDebug() << "<LoadUserPixmap> User Pixmap saved";
    return true;
}

// Not const, because asking for the picture may load it from disk and cache it.
QString UserContact::ToString(bool withPicture)
{
    QStringList items;
    items << QString("ID=%1").arg(UID.toString()) << QString("Name=%1").arg(UserName)
          << QString("Email=%1").arg(UserEmail) << QString("DeviceType=%1").arg(DeviceType);
    if (withPicture)
        items << QString("Image=%1").arg(PictureHex(UserPixmap()));
    return items.join("&");
}

// Splits at '&' and then at '=', ignoring the case of keys and skipping unknown keys and empty
// values. A repeated key takes its last value, and an absent or non-numeric device type becomes 0.
// The caller owns the returned contact.
UserContact* UserContact::FromString(const QString& text)
{
    if (text.isEmpty())
        return nullptr;
    QUuid uid;
    QString name;
    QString email;
    int deviceType = 0;
    bool hasPicture = false;
    QString pictureText;
    for (const QString& part : text.split('&')) {
        const QStringList pieces = part.split('=');
        const QString key = pieces.value(0).toLower();
        const QString value = pieces.value(1);
        if (value.isEmpty())
            continue;
        if (key == "id") {
            uid = QUuid::fromString(value);
        } else if (key == "name") {
            name = value;
        } else if (key == "email") {
            email = value;
        } else if (key == "devicetype") {
            deviceType = value.toInt();
        } else if (key == "image") {
            hasPicture = true;
            pictureText = value;
        }
    }
    if (uid.isNull() || name.isEmpty() || email.isEmpty() || uid == SettingsManager::MyGUID())
        return nullptr;
    auto* contact = new UserContact(uid, name, email, deviceType);
    // An "(null)" image leads to a null Pixmap, and saving that removes any picture file stored
    // under this id. Text without an image item leaves the file untouched.
    if (hasPicture) {
        contact->PixmapMissing = false;
        contact->Pixmap = pictureText == "(null)" ? QPixmap() : SV::PixmapFromString(pictureText);
        contact->PatchUserPixmap(false);
        contact->SaveUserPixmap(contact->Pixmap);
    }
    return contact;
}

bool UserContact::LastContactTimeLessThanComparer(UserContact* a, UserContact* b)
{
    return a->LastContactTime < b->LastContactTime;
}

bool UserContact::UserNameLessThanComparer(UserContact* a, UserContact* b)
{
    const int order = a->UserName.compare(b->UserName, Qt::CaseInsensitive);
    // Names that differ only in case, such as "Ann" and "ann", count as equal and are ordered by
    // last contact, oldest first.
    return order != 0 ? order < 0 : a->LastContactTime < b->LastContactTime;
}

bool UserContact::PopularityLessThanComparer(UserContact* a, UserContact* b)
{
    if (a->Popularity != b->Popularity)
        return a->Popularity < b->Popularity;
    return a->LastContactTime < b->LastContactTime;
}

bool UserContact::StatusLessThanComparer(UserContact* a, UserContact* b)
{
    // Offline sorts before online: with a offline and b online the result is true. Contacts of
    // equal status fall back to the name order.
    if (a->Online != b->Online)
        return !a->Online;
    return UserNameLessThanComparer(a, b);
}
