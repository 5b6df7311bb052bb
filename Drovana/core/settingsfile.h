#pragma once

// Drovana.conf, the settings store (Qt's format, read through QSettings),
// read and written as the data files are: only the user's own file with no
// other name is read as his settings (a link at the name, a second name of
// a file or another user's file is not: the defaults hold until the next
// save); it is written whole beside the old one, taking its name once on
// the disk, so that a link at the name is replaced and never written
// through, and a failed write leaves the old file. Used from the window
// thread only.

#include <QSettings>
#include <QString>
#include <functional>
#include <memory>

namespace SettingsFile {

// Where the store is (what a default QSettings of this program reads),
// found without opening what is there.
QString Path();
// What the store holds now, to be read (its changes go nowhere): empty
// when the store is missing, cannot be read or is not the user's own file
// alone.
std::unique_ptr<QSettings> Read();
// Writes the store with the changes `change` makes to what it holds now
// (keys it does not touch are kept; nothing of a file that is not the
// user's own alone). A file written anew keeps the mode of the one it
// replaces; a new one is the user's alone. False when anything failed: the
// old store stays, and DataFile::LastFailure says why.
bool Write(const std::function<void(QSettings&)>& change);
// Removes, beside the store, the folders of the store's copies that
// processes which ended left (with the draft of a save a crash cut): the
// files a save or a read makes there, then the folder when nothing else is
// in it, never what else it holds; and the whole files of earlier writers
// (the user's, a minute old and more: a save takes milliseconds); returns
// how many. At the start of the instance.
int RemoveLeftovers();

}  // namespace SettingsFile
