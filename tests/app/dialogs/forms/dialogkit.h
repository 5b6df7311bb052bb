#pragma once

// Helpers of the dialog tests: contacts in the address book, texts of the
// boxes a dialog showed, and settling the event loop.
#include <QDateTime>
#include <QString>
#include <QUuid>

class UserContact;

namespace DialogKit
{
// Adds a contact with the given last contact time (seconds after a fixed day).
UserContact* AddContact(const QString& name, const QString& email, int second);
// Runs the event loop for a while.
void Settle(int ms = 50);
// The 16 bytes of an id in memory order, as hex, the way the fake records them.
std::string MemoryHex(const QUuid& uid);
}  // namespace DialogKit
