/*
 * Puts the process-wide settings and address book into a known state for the dialog tests, and
 * runs the event loop while they wait. Tests reset both first, then add contacts, and only then
 * build the dialog that reads them.
 */
#include "dialogkit.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <algorithm>
#include <cstring>

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSettings>

#include "cfake.h"
#include "serviceutils.h"
#include "settingsmanager.h"
#include "usercontact.h"
#include "usercontactmanager.h"
#include "waituntil.h"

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
    // Deletes the contacts, so no dialog that still uses them may be alive.
    qDeleteAll(book->Contacts);
    book->Contacts.clear();
}

UserContact* AddContact(const QString& name, const QString& email, int second)
{
    auto* contact = new UserContact(QUuid::createUuid(), name, email, 2);
    // Only the differences count: a larger second is a later contact.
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

bool WebRequestsEnded(int timeoutMs)
{
    return WaitUntil(
        [] {
            const QList<QNetworkReply*> replies = ServiceUtils::NetManager()->findChildren<QNetworkReply*>();
            // True for an empty list too, so with no requests the wait succeeds.
            return std::all_of(replies.begin(), replies.end(), [](QNetworkReply* r) { return r->isFinished(); });
        },
        timeoutMs);
}

std::string MemoryHex(const QUuid& uid)
{
    unsigned char bytes[16];
    // Copies the id as it lies in memory, whose byte order can differ from its text form.
    memcpy(bytes, &uid, sizeof(bytes));
    return cfake::Hex(bytes);
}

}  // namespace DialogKit
