#pragma once

// One received package: who sent what, the dated folder its files were
// moved to from the incoming folder, and whether it still waits for the
// user's approval; stored in an "InboxEntry V1" file. GUI thread.

#include <functional>

#include <QDataStream>
#include <QDeadlineTimer>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPixmap>
#include <QSet>
#include <QString>
#include <QUuid>

#include "inboxcopier.h"

class QTreeWidgetItem;
class TransferSlot;
class TransferSlotFile;

class InboxEntryFile
{
public:
    explicit InboxEntryFile(TransferSlotFile* file);
    explicit InboxEntryFile(QDataStream& stream);

    QString GetIncomingFilePath(const QString& entryFolder) const;
    // Where the file goes in the entry folder; empty when its name cannot
    // stay inside it.
    QString GetDestinationPath(const QString& entryFolder) const;
    // Moves the received data into the entry folder; false (and the reason in
    // MoveError) when it cannot, the data then stays where it is. A name
    // taken in the entry folder gets the next free "name(n)" instead, and so
    // does a folder of its path that a file of the same package stands in
    // (`isPackageFile` tells which paths those are), as no retry could free
    // it, and a path longer than the system takes goes into the entry
    // folder by its last part; Name then says where the file went, and
    // `recordName` writes the record with Name already changed, before the
    // data moves, so that the stored record never names another file; the
    // data stays when it fails. Later: the record is written elsewhere
    // (on the data files' writer); the data stays, Name keeps the new name
    // and NameUnsaved is set until a write of the record is on disk, and a
    // later move takes it there. A failure is logged when its reason
    // differs from the last one logged.
    // Between volumes the move is a copy on the copier's thread
    // (InboxCopier, named by `transfer`): the call starts it and returns
    // false, the file waits while it runs, and a later call takes in how
    // it ended.
    enum class NameRecord { Recorded, NotRecorded, Later };
    // `isClaimed` names the places copies of the package's other files are
    // on their way to: taken names.
    bool MoveToPlace(const QString& entryFolder, const QUuid& transfer,
                     const std::function<bool(const QString&)>& isPackageFile = {},
                     const std::function<NameRecord()>& recordName = {},
                     const std::function<bool(const QString&)>& isClaimed = {});
    // What a crash left of a copy from another volume: a copy that took the
    // file's name is placed (its hidden name goes); one not placed goes while
    // its source is there to copy again, stays as the file's data when it is
    // whole and the source gone, and goes as the file's loss when it is cut
    // and the source gone (Lost). Whether the file is now at its place.
    bool FinishCopyCutByACrash(const QString& entryFolder);
    // Where the file's data waits to be placed: its incoming name, or a
    // whole copy on the way that took the source's place; empty when placed,
    // lost or without data.
    QString WaitingData(const QString& entryFolder) const;
    // Received, not yet in the entry folder, its data still waiting; not lost.
    bool AwaitsMove(const QString& entryFolder) const;
    QString FileName() const;
    QString FileType() const;
    void Serialize(QDataStream& stream) const;

    QUuid FileUID;
    QString Name;
    quint64 Size = 0;
    qint64 MovedTime = 0;
    // Why the last move failed; not stored.
    QString MoveError;
    // Name was changed for a move and the record on disk does not say so
    // yet; not stored.
    bool NameUnsaved = false;
    // Why the file is not delivered and never will be: something else was
    // put at its incoming name before the move (the data received there is
    // gone), or a crash cut its copy to another volume and its data in the
    // incoming folder is gone too. Not stored: each run finds it again, or
    // finds the file without data.
    enum class Loss { None, Replaced, CopyCut };
    Loss Lost = Loss::None;

    // Takes in how its copy to another volume ended, if it did (whether it
    // did; `placed`: whether that placed it).
    bool TakeCopyOutcome(const QString& entryFolder, bool* placed);

private:
    // The file is at its place now.
    void Placed(const QString& destination);
    bool CopyEnded(const QString& entryFolder, const InboxCopier::Outcome& outcome);

    QString loggedMoveError;
    // The file taken as the data received, with its one name, at its
    // incoming name (device, inode; both 0 while none was): a second name
    // of it there (a backup's snapshot, an `ln`) passes and is waited out,
    // one of another file is a replacement. Not stored: a volume mounted
    // again may number its files anew.
    quint64 dataDevice = 0;
    quint64 dataInode = 0;
};

QDataStream& operator<<(QDataStream& stream, const QList<InboxEntryFile*>& files);
QDataStream& operator>>(QDataStream& stream, QList<InboxEntryFile*>& files);

class InboxEntry : public QObject
{
    Q_OBJECT
public:
    // Of the slot's files all, or only those named in `only` (what arrived
    // whole of a package that ended with a file the sender could not read).
    explicit InboxEntry(TransferSlot* slot, const QSet<QUuid>* only = nullptr);
    explicit InboxEntry(QDataStream& stream);
    ~InboxEntry() override;

    QString CreateDownloadFolder();
    void Approve();
    void Reject();
    enum class Attempt { WhenDue, Now };
    // Tries again to move the files that arrived but could not be put into
    // the entry folder; whether any of them moved. Files named in `busy` (a
    // download now writing a file of that id) are left alone. WhenDue backs
    // off: the first call tries, then after 2 s, doubling to five minutes
    // while nothing moves; a move, new files, an approval or a file no
    // longer busy start again from 2 s. Now (a user's action) always tries.
    // NameWrites::Later: a file that must take another name is not moved;
    // its new name waits for the entry's next write (NamesUnsaved), and a
    // later call moves it.
    enum class NameWrites { Now, Later };
    // A share of the window thread's time: once `until` has passed (and at
    // least one file was tried), the call stops with files left untried and
    // sets `cut`; the next call with a slice goes on from there, round the
    // list, so a package of thousands of files never holds the window up.
    struct Slice {
        QDeadlineTimer until;
        bool cut = false;
    };
    bool PlaceWaitingFiles(const QSet<QUuid>& busy = {}, Attempt attempt = Attempt::WhenDue,
                           NameWrites names = NameWrites::Now, Slice* slice = nullptr);
    // Whether a file's new name waits for the entry's next write.
    bool NamesUnsaved() const;
    // What held the files back may be gone (a folder on their way changed):
    // the next WhenDue call tries, and the back-off starts again from 2 s.
    void WakeRetry();
    // Adds the files of the slot this entry does not hold yet (the rest of a
    // package delivered in part before), put in place unless approval is
    // pending; whether any was added. Files already held are left as they are.
    bool AddFiles(TransferSlot* slot, const QSet<QUuid>* only = nullptr);
    // A file the entry lists as not moved, whose data has left the incoming
    // folder and lies whole at its place: it was moved, and a crash came
    // before the entry was written again. Whether any such file was found.
    bool AdoptFilesPlacedBeforeACrash();
    // The files of an approved entry that lie in the incoming folder still.
    QList<InboxEntryFile*> FilesAwaitingMove() const;
    // (the sender's name, the name the file was placed under) of each file
    // put in the entry folder under another name since the last call;
    // empties the list.
    QList<QPair<QString, QString>> TakePlacedUnderOtherNames();
    // The files that are not delivered and never will be (InboxEntryFile::Lost).
    QList<InboxEntryFile*> FilesLost() const;
    // Whether a file was found lost since the last call.
    bool TakeLossesFound();
    void Aggregate();
    QString GetToolTip() const;
    QString GetFormatedFileNamesString();

    void Serialize(QDataStream& stream);
    // Writes the entry to path, which it is then written to again when a
    // file must be recorded under another name before it moves. A write of
    // it still on its way on the data files' writer ends first.
    bool Save(const QString& path);
    // As Save, on the data files' writer: the entry's bytes are made here,
    // `done` runs on this thread once they are on disk (true) or could not
    // be written (false; the entry is then marked changed again). What it
    // learns reaches the entry found under its transfer, if any still is.
    void SaveInBackground(const QString& path, std::function<void(bool)> done);
    // Whether the entry was ever written (or read) whole.
    bool Stored() const { return !storedAt.isEmpty(); }
    // Reads an entry; one stored as waiting for approval whose files were
    // moved already is taken as approved.
    static InboxEntry* Load(const QString& path);

    // One safe component of a path made from outside text: no separators,
    // no leading dots, no control characters; never empty; at most 255
    // bytes of UTF-8, a longer one shortened and kept apart by a hash, with
    // its extension.
    static QString SafePathComponent(const QString& text);

    static bool CreatedDateTimeLessThanComparer(InboxEntry* a, InboxEntry* b);
    static bool NameLessThanComparer(InboxEntry* a, InboxEntry* b);
    static bool TypeLessThanComparer(InboxEntry* a, InboxEntry* b);
    static bool SizeLessThanComparer(InboxEntry* a, InboxEntry* b);
    static bool PeerNameLessThanComparer(InboxEntry* a, InboxEntry* b);
    static bool PeerAddressLessThanComparer(InboxEntry* a, InboxEntry* b);

    qint64 CreatedDateTime = 0;
    qint64 TransferCreatedDateTime = 0;
    QUuid TransferUID;
    QUuid ShareUID;
    QUuid PeerUID;
    QString PeerName;
    QString PeerAddress;
    QString Message;
    QString LinkURL;
    bool PendingApproval = false;
    bool ReservedFlag = false;
    QString EntryFolder;
    QList<InboxEntryFile*> Files;
    QString Name;
    QString Type;
    quint64 TotalSize = 0;
    QPixmap Icon;
    QPixmap PeerPixmap;
    // Derived: how many of the files wait in the incoming folder still.
    int FilesWaiting = 0;
    bool NeedsAggregate = true;
    bool Modified = true;
    QTreeWidgetItem* ListItem = nullptr;

private:
    QStringList FileNames() const;
    // An approval whose files moved before the entry said so (a crash came
    // between): the entry is approved, the moved files are at their place.
    void AdoptApprovalCutByACrash();
    // Moves one file into the entry folder and notes it when its name had to change.
    bool PlaceFile(InboxEntryFile* file, NameWrites names = NameWrites::Now);
    // Takes in how the copies of its files to another volume ended; whether
    // any was placed.
    bool TakeEndedCopies();
    // The file went to its place: noted for the package's other files, and
    // told when under another name than the sender's.
    void NotePlaced(InboxEntryFile* file, QString senderName);
    // A round of moves begins: what is known of the placed files is read anew.
    void StartRound();
    // A round of moves ended at `now`: when the next one is due.
    void NoteTry(bool moved, qint64 now);

    QList<QPair<QString, QString>> placedUnderOtherNames;
    bool lossesFound = false;
    // The sender's names of files whose new names wait to be written.
    QHash<QUuid, QString> sentNames;
    // The file this entry was last written to or read from; empty for an
    // entry never stored.
    QString storedAt;
    // The back-off of PlaceWaitingFiles; not stored, a start tries at once.
    bool tried = false;
    qint64 lastTryMs = 0;
    qint64 retryDelayMs = 0;
    QSet<QUuid> busySkipped;
    // The files whose copies this call took in; each call of PlaceWaitingFiles.
    QSet<QUuid> copiesEnded;
    // Where the copies of its files that were begun and not taken in go.
    QSet<QString> copyDestinations;
    // The file a sliced call goes on from; null: the first.
    QUuid placeNext;
    // Where the files of the package already moved lie; made when first
    // needed in a round.
    QSet<QString> placedPaths;
    bool placedPathsKnown = false;
};
