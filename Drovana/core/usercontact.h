#pragma once

// One contact of the address book: a peer's id, name, e-mail address, device
// type and picture, with its text form (the contact string of contact cards)
// and its record in "Contacts.dat". GUI thread.

#include <QDataStream>
#include <QDateTime>
#include <QPixmap>
#include <QString>
#include <QUuid>

class QTreeWidgetItem;

class UserContact
{
public:
    UserContact();
    UserContact(const QUuid& uid, const QString& name, const QString& email, int deviceType);
    // One record of "Contacts.dat", after its key.
    explicit UserContact(QDataStream& stream);

    void Write(QDataStream& stream) const;

    QPixmap UserPixmap();
    void PatchUserPixmap(bool save);
    QPixmap LoadUserPixmap() const;
    bool SaveUserPixmap(const QPixmap& pixmap) const;
    QString PixmapFileName() const;

    QString ToString(bool withPicture);
    // Null for an empty text, a missing or unreadable id, an empty name or
    // e-mail address, or this user's own id; a picture item is written to
    // the picture file only after those checks.
    static UserContact* FromString(const QString& text);

    static bool LastContactTimeLessThanComparer(UserContact* a, UserContact* b);
    static bool UserNameLessThanComparer(UserContact* a, UserContact* b);
    static bool PopularityLessThanComparer(UserContact* a, UserContact* b);
    static bool StatusLessThanComparer(UserContact* a, UserContact* b);

    int DeviceType = 2;
    QUuid UID;
    QString UserName;
    QString UserEmail;
    QDateTime LastContactTime;
    quint32 Popularity = 0;
    QPixmap Pixmap;
    bool PixmapMissing = false;
    bool Online = false;
    QTreeWidgetItem* TreeItem = nullptr;
};
