#pragma once

// Drovana.conf, the settings store (Qt's format, read through QSettings),
// written as the data files are: the whole file anew beside the old one,
// taking its name once on the disk, so that a link at the name is replaced
// and never written through, and a failed write leaves the old file. Used
// from the window thread only.

#include <QSettings>
#include <QString>
#include <functional>

namespace SettingsFile {

// Where the store is (what a default QSettings of this program reads).
QString Path();
// Writes the store with the changes `change` makes to what it holds now
// (keys it does not touch are kept). A file written anew keeps the mode
// of the one it replaces; a new one is the user's alone. False when
// anything failed.
bool Write(const std::function<void(QSettings&)>& change);
// Removes, beside the store, the draft folders and whole files a save cut
// by a crash left (the user's, a minute old and more: a save takes
// milliseconds); returns how many. At the start of the instance.
int RemoveLeftovers();

}  // namespace SettingsFile
