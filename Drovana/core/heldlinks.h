#pragma once

// The links the command port answers as taken ("ReceiveFile"), each held on
// disk from before its answer until the window has worked it off: a link
// answered 0 is never lost when the program ends first (a crash, or a quit
// while the window was asking about it), as the next start works it off.
// The answer then waits for nothing the window does. One small file per
// link, "<DataLocation>/LinksToReceive/{<uuid>}.lr.dat": the header text
// "LinkToReceive V1", the time it was held (qint64, milliseconds since the
// epoch) and the link (QString), in the data files' stream format.
// A list of files handed over to be shared ("SendFile", the names of a
// command line) is held the same way until its share is on disk, in
// "{<uuid>}.fs.dat" beside the links: the header text "FilesToShare V1",
// the time it was held (qint64) and the files (a quint32 count, then each a
// QString). The share made from a list has an id that follows from its hold's
// (ShareOf): a start finds by it whether the share was stored before the
// hold was let go, and shares nothing twice. GUI thread.

#include <QList>
#include <QString>
#include <QStringList>
#include <QUuid>

namespace HeldLinks {

struct Held {
    QString Id;
    QString Link;
    qint64 SinceMs = 0;
};

// Writes the link to the disk; its id, or an empty one when it could not be
// written (the link is then not taken).
QString Hold(const QString& link);
// Writes them all with one sync (a command line may name thousands): their
// ids in their order, or none when any could not be written (none is then
// taken).
QStringList Hold(const QStringList& links);
// The link or the list of files was worked off: its file goes.
void Release(const QString& id);
// What an earlier run held and never worked off, in the order it was held.
QList<Held> Left();

struct HeldFiles {
    QString Id;
    QStringList Files;
    qint64 SinceMs = 0;
};
// As Hold, for a list of files that makes one share. With the id of a list
// held before, that list's file is written anew with these files in one
// step (the old list stays held when that fails): the list grows, and still
// makes one share.
QString HoldFiles(const QStringList& files, const QString& id = QString());
// The id of the share made from the held list.
QUuid ShareOf(const QString& id);
// As Left, for the lists of files.
QList<HeldFiles> FilesLeft();
// The folder of the held links, and the file of one.
QString Folder();
QString FileOf(const QString& id);
QString FilesFileOf(const QString& id);

}  // namespace HeldLinks
