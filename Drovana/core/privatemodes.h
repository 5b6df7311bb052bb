#pragma once

// The data an older version left readable by everyone (who sent what to
// whom, and the user's identity) made the user's alone, once per install,
// at the start, before anything else of the program touches its folders.

#include <QString>

namespace PrivateModes {

// Under the data folder, each folder at the mode older versions made
// (0755) becomes 0700 and each file at theirs (0644) 0600; the settings
// store and its folder alike. The download folder is the user's received
// files: it is made private itself when it lies in the data folder (where
// older versions made it), with its Incoming folder, and nothing in them
// changes. A mode the user chose otherwise, anything of another owner and
// anything reached through a link are left as they are. Each change is
// logged; returns how many were made.
int MakePrivate(const QString& dataFolder, const QString& downloadFolder, const QString& settingsFile);

// MakePrivate for this user's folders, unless the settings store says it
// ran before; it says so after.
void MakePrivateOnce();

}  // namespace PrivateModes
