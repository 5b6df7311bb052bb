#pragma once

// Turns the paths handed to the application (a drop, a command line, an
// add-on request) into the file entries of one share and their share names,
// and a share name back into the file it stands for. GUI thread: it
// processes events between entries.

#include <QFileInfo>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUuid>

class ShareLink;

// Every file named or found below a named folder is appended to files with a
// parallel share name. Names repeated among the paths given (compared
// ignoring case) get "(n)" before their suffix, the first n that makes a
// name neither taken nor given, so none overwrites another at the receiver.
// What cannot be shared (a path that is gone, a file that cannot be read, a
// folder that cannot be opened, a link inside a folder or one that leads
// nowhere, a pipe or device, a hidden entry or another name not every
// receiver takes) is left out and its share name appended to leftOut; the
// rest is shared. A walk stopped by a quit, by the user (ShareWalkWatch,
// sv.h) or because the one who asked for it has gone (SV::ShareWalk) finds
// nothing and gives false.
bool PrepareFileInfoList(const QStringList& paths, QList<QFileInfo>& files, QStringList& names,
                         QStringList* leftOut = nullptr);

// The rich text that tells the user what was left out of a share, and that
// the rest is shared or, when nothing is, that nothing is; empty when nothing
// was left out. The names are escaped; a long list is cut short.
QString LeftOutOfShareText(const QStringList& leftOut, bool anyShared);

// The full path of the file that a share sends under that name. A share
// name is not a path below the share's folder (it starts with the name of a
// shared folder, or is numbered): the share tells. A share stopped since
// leaves the first of the name's trailing parts that lies in the folder, or
// else the name joined to the folder.
QString SharedFilePath(const QUuid& shareUid, const QString& folder, const QString& shareName);

// A new share of those files with its short link from the link service, or
// with only its offline link when the service gives none. The log lines
// carry the caller's tag. Called inside the walk that found the files
// (SV::ShareWalk), so that a large share leaves the window answering: a
// walk stopped meanwhile (a quit, the user, an asker gone), also while the
// link was asked for, gives nullptr. The share gets shareUid when one is
// given (a held list's: HeldLinks::ShareOf), else a new one.
ShareLink* CreateShareWithLink(const QList<QFileInfo>& files, const QStringList& names, const char* logTag,
                               const QUuid& shareUid = QUuid());
