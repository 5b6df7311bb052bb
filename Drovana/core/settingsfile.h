#pragma once

// Drovana.conf, the settings store (Qt's format, read through QSettings),
// read and written as the data files are: only the user's own file with no
// other name is read as his settings, and it is written whole beside the
// old one, taking its name once on the disk, so that a failed write leaves
// the old file. A symbolic link at the name (the user's settings kept with
// his other files) is followed when it is the user's, as is each link it
// leads through, in folders no one else may change, to the user's own file
// alone that no one else may change either: that file is read and written
// so, and the link stays. Any other link, and one whose end is not there
// now (a volume not mounted), is kept as it is: not read (the defaults
// hold), and every save fails, saying why, while it stands. A second name
// of a file or another user's file at the name is not read, and the next
// save puts a store of the user's own in its place. Used from the window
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
// alone (nor a link of the user's to one).
std::unique_ptr<QSettings> Read();
// What a symbolic link at the store's name is to the program now: none, or
// one followed (Usable); one not followed, as another could have planted or
// turned it or can change where it leads (Refused); one whose end is not
// there (Away). `why` gets the step that stops it.
enum class LinkState { Usable, Refused, Away };
LinkState LookAtLink(QString* why = nullptr);
// Writes the store with the changes `change` makes to what it holds now
// (keys it does not touch are kept; nothing of a file that is not the
// user's own alone). A file written anew keeps the mode of the one it
// replaces; a new one is the user's alone. With no change made, nothing is
// written. False when anything failed: the old store stays, and
// DataFile::LastFailure says why.
bool Write(const std::function<void(QSettings&)>& change);
// Removes, beside the store, the folders of the store's copies that
// processes which ended left (with the draft of a save a crash cut): the
// files a save or a read makes there, then the folder when nothing else is
// in it, never what else it holds; and the whole files of earlier writers
// (the user's, a minute old and more: a save takes milliseconds); returns
// how many. At the start of the instance.
int RemoveLeftovers();

}  // namespace SettingsFile
