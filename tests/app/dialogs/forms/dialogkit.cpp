#include "dialogkit.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <cstring>

#include <QSettings>

#include "cfake.h"
#include "settingsmanager.h"
#include "usercontact.h"
#include "usercontactmanager.h"

namespace DialogKit
{

void FreshSettings()
{
    QSettings().clear();
    SettingsManager::CreateSettingsBagInstance();
}

void EmptyAddressBook()
{
    UserContactManager* book = UserContactManager::Container();
    qDeleteAll(book->Contacts);
    book->Contacts.clear();
}

UserContact* AddContact(const QString& name, const QString& email, int second)
{
    auto* contact = new UserContact(QUuid::createUuid(), name, email, 2);
    contact->LastContactTime = QDateTime(QDate(2026, 12, 12), QTime(10, 0, 0)).addSecs(second);
    UserContactManager::Container()->Contacts.insert(contact->UID, contact);
    return contact;
}

void Settle(int ms)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

std::string MemoryHex(const QUuid& uid)
{
    unsigned char bytes[16];
    memcpy(bytes, &uid, sizeof(bytes));
    return cfake::Hex(bytes);
}

}  // namespace DialogKit
