#pragma once

// Helpers of the dialog tests: contacts in the address book, texts of the
// boxes a dialog showed, and settling the event loop.
#include <QDateTime>
#include <QString>
#include <QUuid>

class UserContact;

namespace DialogKit
{
// Empties the address book, which is the process's, of what earlier cases
// added.
void EmptyAddressBook();
// Settings as a new process finds them: nothing stored, a new bag loaded
// (the bag is the process's, and earlier cases changed it).
void FreshSettings();
// Adds a contact with the given last contact time (seconds after a fixed day).
UserContact* AddContact(const QString& name, const QString& email, int second);
// Runs the event loop for a while.
void Settle(int ms = 50);
// Runs the event loop until every request of the application's shared
// network manager (statistics, update checks) has ended, answered or
// failed; false when some still runs after a bound generous for a loaded
// machine. What the web stand-in received is then whole.
bool WebRequestsEnded(int timeoutMs = 60000);
// The 16 bytes of an id in memory order, as hex, the way the fake records them.
std::string MemoryHex(const QUuid& uid);
}  // namespace DialogKit
