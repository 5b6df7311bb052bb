#pragma once

// Turns the paths handed to the application (a drop, a command line, an
// add-on request) into the file entries of one share and their share names.
// GUI thread: it processes events between entries.

#include <QFileInfo>
#include <QList>
#include <QString>
#include <QStringList>

class ShareLink;

// Every file named or found below a named folder is appended to files with a
// parallel share name. Names repeated among the paths given (compared
// ignoring case) get "(n)" before their suffix, the first n that makes a
// name neither taken nor given, so none overwrites another at the receiver. What cannot be shared (a path that is gone, a file that
// cannot be read, a folder that cannot be opened, a link inside a folder or
// one that leads nowhere, a pipe or device, a hidden entry or another name
// not every receiver takes) is left out and its share name appended to
// leftOut; the rest is shared.
void PrepareFileInfoList(const QStringList& paths, QList<QFileInfo>& files, QStringList& names,
                         QStringList* leftOut = nullptr);

// The rich text that tells the user what was left out of a share, and that
// the rest is shared or, when nothing is, that nothing is; empty when nothing
// was left out. The names are escaped; a long list is cut short.
QString LeftOutOfShareText(const QStringList& leftOut, bool anyShared);

// A new share of those files with its short link from the link service, or
// with only its offline link when the service gives none. The log lines
// carry the caller's tag.
ShareLink* CreateShareWithLink(const QList<QFileInfo>& files, const QStringList& names, const char* logTag);
