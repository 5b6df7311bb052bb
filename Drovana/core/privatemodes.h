#pragma once

// The data an older version left readable by everyone (who sent what to
// whom, and the user's identity) made the user's alone, once per install,
// at the start, before anything else of the program touches its folders.

#include <QString>

namespace PrivateModes {

// The data folder and the program's own folders in it (the library's Data
// with its Downloads and Uploads; the items' Inbox, Downloads, Uploads,
// Shares and Contacts), each at the mode older versions made (0755),
// become 0700, and the files directly in them at theirs (0644) 0600; the
// settings store and its folder alike. Nothing below those folders is
// looked at: received files lie in folders of their own below the download
// folder, wherever it is or was. A mode the user chose otherwise, anything
// of another owner, a file with another name (a hard link: the same file
// elsewhere) and anything reached through a link are left as they are.
// Each change is logged; returns how many were made.
int MakePrivate(const QString& dataFolder, const QString& settingsFile);

// MakePrivate for this user's folders, unless the settings store says it
// ran before; it says so after.
void MakePrivateOnce();

}  // namespace PrivateModes
