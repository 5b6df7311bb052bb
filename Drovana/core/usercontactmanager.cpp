/*
 * Owns the contacts in a map keyed by user id and keeps that map in step with its file and its
 * listeners. Peers come in through the Collect methods, which either refresh the known contact in
 * place, so that pointers held elsewhere stay valid, or hand a new one to Added, which inserts,
 * announces and stores it. A refresh changes the record in memory only and emits
 * UserContactChanged; Contacts.dat follows at the next Store. Pictures are saved separately, by
 * the contacts themselves.
 */
#include "usercontactmanager.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <algorithm>
#include <memory>

#include "appclock.h"
#include "datafile.h"
#include "settingsmanager.h"
#include "sv.h"

UserContactManager* UserContactManager::_Instance = nullptr;

namespace {
// Written first by Store and required by Load; changing the text makes existing files unreadable.
const char* const kContactsHeader = "Contacts V1";
}  // namespace

UserContactManager::UserContactManager(const QString& fileName) : FileName(fileName) {}

UserContactManager* UserContactManager::Container()
{
    if (_Instance == nullptr)
        _Instance = new UserContactManager(SettingsManager::DataLocation() + "/Contacts.dat");
    return _Instance;
}

// False means the file could not be opened or its header was not accepted, and the contacts in
// memory are then unchanged. A damaged file still returns true, with the contacts read up to the
// damage. No signal is emitted, so views have to be filled after loading.
bool UserContactManager::Load()
{
    QFile file(FileName);
    QDataStream stream;
    if (DataFile::OpenForReading(file, stream, kContactsHeader, "<UserContactManager::PropertyBag::Load>") !=
        DataFile::OpenResult::Opened)
        return false;
    Contacts.clear();
    quint32 count = 0;
    stream >> count;
    // If even the count cannot be read, the loop is skipped. A count larger than the real content,
    // say 1000 with three records present, ends at the first read past the end with those three
    // kept.
    bool damaged = stream.status() != QDataStream::Ok;
    for (quint32 i = 0; i < count && !damaged; ++i) {
        QUuid key;
        stream >> key;
        // The unique_ptr frees a half-read contact when the loop breaks; release passes ownership
        // to the map only once the record is complete.
        auto contact = std::make_unique<UserContact>(stream);
        if (stream.status() != QDataStream::Ok) {
            damaged = true;
            break;
        }
        // A key that occurs twice keeps its last record, and the earlier object is freed here
        // because the insert would only overwrite the pointer.
        if (UserContact* replaced = Contacts.value(key))
            delete replaced;
        Contacts.insert(key, contact.release());
    }
    // Bytes after the last contact the count names: damaged as well.
    damaged = damaged || !stream.atEnd();
    file.close();
    // The contacts read before a damage stay (emptying the book would lose
    // them at the next store); the damaged file is kept for a look later.
    if (damaged)
        DataFile::KeepDamaged(FileName);
    qDebug() << "<UserContactManager::PropertyBag::Load> Loaded from stream";
    return true;
}

bool UserContactManager::Store()
{
    qDebug() << "<UserContactManager::PropertyBag::Save> Saving to file: " << FileName;
    const bool saved = DataFile::Write(FileName, [&](QDataStream& stream) {
        // The count must equal the number of records that follow, because Load treats both missing
        // and surplus bytes as damage.
        stream << QString(kContactsHeader) << quint32(Contacts.size());
        // Largest key first, as the file has always been written.
        for (auto it = Contacts.constEnd(); it != Contacts.constBegin();) {
            // constEnd points past the last entry, so the step back has to come before the first
            // access.
            --it;
            stream << it.key();
            it.value()->Write(stream);
        }
    });
    if (!saved) {
        qWarning() << "<UserContactManager::PropertyBag::Save> Cannot open file for write.";
        return false;
    }
    qDebug() << "<UserContactManager::PropertyBag::Save> Saved to stream";
    return true;
}

// On true the book owns the contact; on false it stays with the caller. Nothing is written to disk
// here.
bool UserContactManager::AddContact(UserContact* contact)
{
    if (contact == nullptr || contact->UID.isNull() || contact->UserName.isEmpty() || contact->UserEmail.isEmpty())
        return false;
    Contacts.insert(contact->UID, contact);
    emit UserContactAdded(contact);
    return true;
}

// Takes the contact out of the book but leaves the object alive, unlike DeleteContact.
void UserContactManager::RemoveContact(const QUuid& uid)
{
    UserContact* contact = Contacts.value(uid);
    if (contact == nullptr)
        return;
    Contacts.remove(uid);
    emit UserContactRemoved(contact);
}

void UserContactManager::DeleteContact(UserContact* contact)
{
    if (contact == nullptr)
        return;
    Contacts.remove(contact->UID);
    // Emitted between removal and delete: directly connected receivers can still read the contact,
    // but a lookup by its id already fails. They must not keep the pointer.
    emit UserContactRemoved(contact);
    delete contact;
}

UserContact* UserContactManager::GetContact(const QUuid& uid) const
{
    return Contacts.value(uid);
}

// An unknown id gives a null pixmap. For a known one the first call may read the picture file.
QPixmap UserContactManager::GetContactPixmap(const QUuid& uid) const
{
    UserContact* contact = Contacts.value(uid);
    return contact != nullptr ? contact->UserPixmap() : QPixmap();
}

// Takes ownership either way: a refused contact is deleted and null returned, so the caller must
// go on with the result and not with the pointer it passed.
UserContact* UserContactManager::Added(UserContact* contact, const char* origin)
{
    if (!AddContact(contact)) {
        delete contact;
        return nullptr;
    }
    Store();
    qDebug() << origin << "Contact:" << contact->UID.toString() << " Added";
    return contact;
}

UserContact* UserContactManager::CollectContact(const QUuid& uid, const QString& name, const QString& email,
                                                int deviceType)
{
    // This user's own id is turned away here because AddContact does not test for it.
    if (uid.isNull() || name.isEmpty() || email.isEmpty() || uid == SettingsManager::MyGUID())
        return nullptr;
    if (UserContact* contact = GetContact(uid)) {
        contact->UserName = name;
        contact->UserEmail = email;
        contact->LastContactTime = AppClock::Now();
        ++contact->Popularity;
        // 0 means the sender gave no device type, so a known contact keeps the one it has.
        if (deviceType != 0)
            contact->DeviceType = deviceType;
        emit UserContactChanged(contact);
        qDebug() << "<CollectContact> Contact:" << uid.toString() << " Updated";
        return contact;
    }
    return Added(new UserContact(uid, name, email, deviceType), "<CollectContact>");
}

// By the time FromString returns, it has already saved any picture in the text under the contact's
// id. The parsed object serves as the new contact if the id is unknown; otherwise its fields are
// copied over and it is freed on return.
UserContact* UserContactManager::CollectContact(const QString& contactString)
{
    std::unique_ptr<UserContact> parsed(UserContact::FromString(contactString));
    if (!parsed)
        return nullptr;
    UserContact* contact = GetContact(parsed->UID);
    if (contact == nullptr)
        return Added(parsed.release(), "<CollectContact>");
    contact->UserName = parsed->UserName;
    contact->UserEmail = parsed->UserEmail;
    contact->LastContactTime = AppClock::Now();
    ++contact->Popularity;
    if (contactString.contains("DeviceType=", Qt::CaseInsensitive) && parsed->DeviceType != 0)
        contact->DeviceType = parsed->DeviceType;
    // The text is searched because a null picture alone could mean either "none sent" or "(null)".
    // For "(null)" the file is already gone, so UserPixmap yields null and the picture is cleared.
    // For an "Image=" without a value nothing was saved, so UserPixmap reads the existing file and
    // the picture is kept.
    if (contactString.contains("Image=", Qt::CaseInsensitive)) {
        contact->PixmapMissing = false;
        contact->Pixmap = parsed->UserPixmap();
        contact->PatchUserPixmap(false);
        contact->SaveUserPixmap(contact->Pixmap);
    }
    emit UserContactChanged(contact);
    qDebug() << "<CollectContact> Contact:" << contact->UID.toString() << " Updated";
    return contact;
}

// Reads "id|name|email|picture" by position; parts after the fourth are ignored, and fewer than
// four are refused. The form carries no device type, so a new contact gets 0 and a known one keeps
// its own.
UserContact* UserContactManager::CollectContactOld(const QString& oldText)
{
    const QStringList parts = oldText.split('|');
    if (parts.size() < 4)
        return nullptr;
    const QUuid uid = QUuid::fromString(parts[0]);
    // Checked before any picture file is written under the id.
    if (uid.isNull() || parts[1].isEmpty() || parts[2].isEmpty() || uid == SettingsManager::MyGUID())
        return nullptr;
    const QPixmap picture = SV::PixmapFromString(parts[3]);
    UserContact* contact = GetContact(uid);
    const bool known = contact != nullptr;
    if (!known)
        contact = new UserContact(uid, parts[1], parts[2], 0);
    contact->UserName = parts[1];
    contact->UserEmail = parts[2];
    // A new contact already has the current time from its constructor and starts at popularity 0,
    // so only a repeat meeting counts: the first refresh makes it 1.
    if (known) {
        contact->LastContactTime = AppClock::Now();
        ++contact->Popularity;
    }
    contact->PixmapMissing = false;
    contact->Pixmap = picture;
    contact->PatchUserPixmap(false);
    // Comes before Added, so the picture is in place when UserContactAdded reaches its receivers.
    // A null picture removes the file.
    contact->SaveUserPixmap(contact->Pixmap);
    if (!known)
        return Added(contact, "<CollectContactOld>");
    emit UserContactChanged(contact);
    qDebug() << "<CollectContactOld> Contact:" << uid.toString() << " Updated";
    return contact;
}

// Sorts a fresh list of the map's own pointers in ascending order, so the least popular or longest
// unseen contact comes first. The comparer must be a strict ordering, as std::sort requires, and
// contacts it finds equal may come out in either order.
QList<UserContact*> UserContactManager::Sorted(bool (*lessThan)(UserContact*, UserContact*)) const
{
    QList<UserContact*> list = Contacts.values();
    std::sort(list.begin(), list.end(), lessThan);
    return list;
}

QList<UserContact*> UserContactManager::GetSortedUserContactsByPopularity() const
{
    return Sorted(&UserContact::PopularityLessThanComparer);
}

QList<UserContact*> UserContactManager::GetSortedUserContactsByUserName() const
{
    return Sorted(&UserContact::UserNameLessThanComparer);
}

QList<UserContact*> UserContactManager::GetSortedUserContactsByStatus() const
{
    return Sorted(&UserContact::StatusLessThanComparer);
}

QList<UserContact*> UserContactManager::GetSortedUserContactsByLastContactTime() const
{
    return Sorted(&UserContact::LastContactTimeLessThanComparer);
}

// The meta-object code stays in this object, so that linking one Qt class
// of the application does not pull in every other.
#include "moc_usercontactmanager.cpp"
