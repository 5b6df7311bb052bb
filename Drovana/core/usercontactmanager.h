#pragma once

// The address book: every contact by user id, kept in "Contacts.dat" under
// the data location; learns and refreshes peers from transfers and contact
// cards and hands out sorted lists. One instance, GUI thread.

#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QUuid>

#include "usercontact.h"

class UserContactManager : public QObject
{
    Q_OBJECT
public:
    static UserContactManager* Container();

    bool Load();
    bool Store();
    bool AddContact(UserContact* contact);
    void RemoveContact(const QUuid& uid);
    void DeleteContact(UserContact* contact);
    UserContact* GetContact(const QUuid& uid) const;
    QPixmap GetContactPixmap(const QUuid& uid) const;

    UserContact* CollectContact(const QUuid& uid, const QString& name, const QString& email, int deviceType);
    UserContact* CollectContact(const QString& contactString);
    UserContact* CollectContactOld(const QString& oldText);

    QList<UserContact*> GetSortedUserContactsByPopularity() const;
    QList<UserContact*> GetSortedUserContactsByUserName() const;
    QList<UserContact*> GetSortedUserContactsByStatus() const;
    QList<UserContact*> GetSortedUserContactsByLastContactTime() const;

    QString FileName;
    QMap<QUuid, UserContact*> Contacts;

signals:
    void UserContactAdded(UserContact* contact);
    void UserContactRemoved(UserContact* contact);
    void UserContactChanged(UserContact* contact);

private:
    explicit UserContactManager(const QString& fileName);
    QList<UserContact*> Sorted(bool (*lessThan)(UserContact*, UserContact*)) const;
    UserContact* Added(UserContact* contact, const char* origin);
    static UserContactManager* _Instance;
};
