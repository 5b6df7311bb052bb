// The end of a transfer, read top to bottom: a download or upload that
// completed, one the peer or the user ended, and a package that stopped
// because the sender could not deliver some of its files. What is written
// where, in which order, and what each side is told.
//
// The order a crash, a power cut or a full disk at any moment must survive,
// with every write of the end (GoOnWithEnd runs them, one case a step):
//   1. the inbox entry is written, naming every arrived file while its data
//      still lies in the incoming folder;
//   2. the files are placed into the entry's folder
//      (InboxEntry::PlaceWaitingFiles). A file that must take another name
//      is moved only once the entry naming it so is on disk (that write,
//      then step 2 again). A file for another volume is copied on the
//      copier's thread (InboxCopier): the end waits at this step until its
//      copies ended, and goes on at their report (InboxCopiesEnded);
//   3. the inbox entry is written again, saying where each file is now;
//   4. the history record goes to the history's journal; for an upload,
//      then the share with its recipient;
//   5. only then the slot goes (RemoveEndedSlot): its file is removed, the
//      library lets go of the transfer and the incoming data of the files no
//      entry holds is deleted (TransferSlot::Finish), and a second copy of a
//      file already placed is deleted.
// Each write is made on the data files' writer (BackgroundWriter), off the
// window thread, in the order asked: the window goes on meanwhile, and the
// end goes on once the write reports it is on disk (EndWriteReported).
// Nothing the next step does (a move, the slot's removal) comes before that
// report. The slot says which step the end is at and how far its write came
// (TransferEnd); the end runs from there.
// A write that fails stops the end at its step: the slot and its file stay,
// the user is told which write waits (TellEndNotWritten), and the step runs
// again a few passes later and at the next start. A restart before step 5
// finds the slot at its end again and runs the same steps: the entry of
// that transfer is found, not made anew; files placed before the crash are
// recognised at their place; the history record is replaced, never
// doubled. A restart after step 5 finds the records alone; a recipient not
// yet on its share is named from the record at start (FinishEndsCutShort,
// from PreInit). At quit every write asked for is made before the library
// stops, and no end goes on after that: the next start takes them up.
//
// The kinds of end run the same steps (TransferEnd::Kind): a completed
// download all five, a completed upload 4 and 5, one removed, corrupted or
// cancelled 4 and 5; a package stopped for a file the sender did not
// deliver runs 1-4 for what arrived and keeps its slot (DeliverWhatArrived).
// An end asked for while another kind runs meets it by the rules of
// BeginEnd; nothing the user does to a line deletes what arrived. An end
// the user asks for waits for its writes before it returns
// (FinishTransferNow), not for copies to another volume: the line stays until
// they ended. Received files that could not be placed are tried
// again on later passes (RetryWaitingFiles), which writes the entry and the
// record once any moves; it leaves alone the entry of a transfer whose end
// is running.
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QHash>
#include <QMutexLocker>
#include <QPointer>
#include <QScopedValueRollback>
#include <QSet>
#include <QTimer>

#include "appclock.h"
#include "backgroundwriter.h"
#include "crashpoint.h"
#include "datafile.h"
#include "filenamelist.h"
#include "historyentry.h"
#include "historyentrymanager.h"
#include "historyform.h"
#include "inboxcopier.h"
#include "inboxentry.h"
#include "inboxentrymanager.h"
#include "inboxform.h"
#include "mainwindow.h"
#include "nativemethods.h"
#include "notificationmanager.h"
#include "richtext.h"
#include "serviceutils.h"
#include "settingsmanager.h"
#include "sharelink.h"
#include "sharelinkmanager.h"
#include "transferslot.h"
#include "transferslotmanager.h"
#include "ui_mainwindow.h"
#include "SVService.h"

namespace
{
// What the library knows of a file the sender did not deliver.
// ProblemChangedUnsent: only a sender knows that nothing of it had left.
enum SourceProblem {
    ProblemUnknown = 0,
    ProblemUnreadable = 1,
    ProblemChanged = 2,
    ProblemMissing = 3,
    ProblemChangedUnsent = 4
};

NotificationManagerPropertyBag* Notices()
{
    if (!NotificationManager::_PropBag)
        NotificationManager::CreatePropertyBagInstance();
    return NotificationManager::_PropBag;
}

// An end whose writes failed is tried again this many supervision passes
// later (two seconds): a full disk is not written at four times a second.
constexpr int kEndRetryPasses = 8;

// The window thread's time an end spends placing files before the window
// gets its turn: a package of 2,000 files took 0.2 s in one go.
constexpr qint64 kEndSliceMs = 20;
qint64 endSliceMs = kEndSliceMs;

// The notice that an end waits for its writes has an owner of its own, so
// that the transfer's other notices neither replace it nor go with it.
QUuid EndNoticeOwner(const TransferSlot* slot)
{
    return QUuid::createUuidV5(slot->TransferUID, QByteArrayLiteral("end not written"));
}

// Whether this warning of that owner stands already, word for word.
bool NoticeStands(const QUuid& owner, const QString& text)
{
    NotificationManagerPropertyBag* notices = Notices();
    QMutexLocker lock(&notices->Mutex);
    for (const Notification* notice : notices->Notifications)
        if (notice->UID == owner && notice->Icon == Notification::Warning && notice->Text == text)
            return true;
    return false;
}

// The notice of received files that are not delivered, of its own owner:
// it stays true, whatever else is told of the transfer.
QUuid LostOwner(const QUuid& transfer)
{
    return QUuid::createUuidV5(transfer, QByteArrayLiteral("not delivered"));
}

// The notice that a download cannot be written, of its own owner likewise.
QUuid WriteErrorOwner(const TransferSlot* slot)
{
    return QUuid::createUuidV5(slot->TransferUID, QByteArrayLiteral("not writable"));
}

TransferSlotManager* ContainerOf(int type)
{
    return type == SV::Download ? TransferSlotManager::DownloadsContainer() : TransferSlotManager::UploadsContainer();
}

TransferSlotManager* ContainerOf(const TransferSlot* slot)
{
    return ContainerOf(slot->TransferType);
}

// A package that stands still for a file its sender could not read or no
// longer has: it waits for that file, and what arrived is delivered.
bool WaitsForASource(const TransferSlot* slot)
{
    return slot->DisplayedStatus == SV::FILE_READ_ERROR || slot->DisplayedStatus == SV::FILE_NOT_FOUND;
}

SourceProblem ProblemOf(const TransferSlot* slot, const TransferSlotFile* file)
{
    if (slot->NativeID == 0)
        return ProblemUnknown;
    const int problem = SVSGetTransferFileProblem(slot->NativeID, NativeMethods::Bytes(file->FileGUID));
    return problem >= ProblemUnreadable && problem <= ProblemChangedUnsent ? SourceProblem(problem) : ProblemUnknown;
}

// Files another download may be writing (the same package received again):
// their data in the incoming folder is that download's. A download that
// ended or stopped for a file the sender did not deliver writes none (after
// a restart it no longer knows which of its files were done).
QSet<QUuid> FilesBeingWritten(const TransferSlot* except)
{
    QSet<QUuid> busy;
    for (TransferSlot* slot : TransferSlotManager::DownloadsContainer()->TransferSlots)
        if (slot != except && slot->DisplayedStatus != SV::COMPLETED && !WaitsForASource(slot) &&
            slot->DisplayedStatus != SV::REMOVED && slot->DisplayedStatus != SV::CORRUPTED)
            for (TransferSlotFile* file : slot->Files)
                if (!slot->FilesDone.contains(file->FileGUID))
                    busy.insert(file->FileGUID);
    return busy;
}

QSet<QUuid> FilesHeldBy(const InboxEntry* entry)
{
    QSet<QUuid> held;
    if (entry)
        for (const InboxEntryFile* file : entry->Files)
            held.insert(file->FileUID);
    return held;
}

// Where the entry's files are now: the file or the entry's folder once any
// is in place, else the data in the incoming folder.
QString WhereFilesAre(InboxEntry* entry)
{
    // Awaiting approval, every file is still in the incoming folder.
    const QList<InboxEntryFile*> waiting = entry->PendingApproval ? entry->Files : entry->FilesAwaitingMove();
    // A lost file is nowhere: its package's folder is named.
    if (entry->Files.size() == 1 && entry->Files[0]->Lost != InboxEntryFile::Loss::None)
        return entry->EntryFolder;
    if (entry->Files.size() == 1) {
        const QString placed = entry->Files[0]->GetDestinationPath(entry->EntryFolder);
        return waiting.isEmpty() && !placed.isEmpty() ? placed
                                                      : entry->Files[0]->GetIncomingFilePath(entry->EntryFolder);
    }
    if (!waiting.isEmpty() && waiting.size() == entry->Files.size())
        return SV::GetFilePath(waiting[0]->GetIncomingFilePath(entry->EntryFolder)) + "/";
    return entry->EntryFolder;
}

// The history record of a download: received when every file is in place,
// pending while some wait in the incoming folder (or the user's approval),
// an error for a package that ended without some of its files, or with a
// file that is lost; it names where the files are.
HistoryEntry* RecordOfDownload(TransferSlot* slot, InboxEntry* entry, bool whole)
{
    auto* record = new HistoryEntry(slot);
    record->FilePath = WhereFilesAre(entry);
    if (!whole || !entry->FilesLost().isEmpty()) {
        record->Status = SV::HistoryError;
        record->FileCount = entry->Files.size();
    } else {
        record->Status = entry->PendingApproval || !entry->FilesAwaitingMove().isEmpty() ? SV::HistoryPending
                                                                                          : SV::HistoryCompleted;
    }
    record->Init();
    return record;
}

HistoryEntry* RecordOfTransfer(const QUuid& transfer, int type)
{
    const QList<HistoryEntry*>& records = HistoryEntryManager::Container()->HistoryEntries;
    for (qsizetype i = records.size() - 1; i >= 0; --i)
        if (records[i]->TransferUID == transfer && records[i]->TransferType == type)
            return records[i];
    return nullptr;
}

// The first step of an end of this kind: a download's end that delivers
// lists what arrived; every other end begins with its record.
TransferEnd::Step FirstStep(const TransferSlot* slot, TransferEnd::Kind kind)
{
    const bool delivers = kind == TransferEnd::Kind::Completed || kind == TransferEnd::Kind::Delivery;
    return slot->TransferType == SV::Download && delivers ? TransferEnd::Step::ListFiles : TransferEnd::Step::Record;
}

// An end of `kind` is asked for: the one place where it begins, and where
// it meets an end of another kind that runs. False while it must wait for a
// write on its way. The rules:
// - none runs: it begins at its first step; the same kind goes on;
// - a package completes while its delivery runs: the completed end takes
//   over from step 1 once no write is on its way (each step finds what the
//   delivery did);
// - a completed end goes on, whatever ends are asked meanwhile: the user's
//   removal of its line (or a removal the library reports after the
//   completion) has nothing left to cancel, and what arrived is delivered
//   and recorded as received;
// - the transfer is removed or cancelled while its delivery runs: the end
//   of the removal takes over at the step the delivery is at, so that what
//   arrived whole is listed and placed before the record;
// - any other meeting: the running end goes on (a delivery asked during an
//   end that delivers or ends the transfer, an end asked during a removal).
bool BeginEnd(TransferSlot* slot, TransferEnd::Kind kind)
{
    using Kind = TransferEnd::Kind;
    TransferEnd& end = slot->End;
    if (end.step == TransferEnd::Step::None) {
        end = TransferEnd();
        end.kind = kind;
        end.step = FirstStep(slot, kind);
        return true;
    }
    if (end.kind == kind || end.kind != Kind::Delivery || kind == Kind::Delivery)
        return true;
    if (end.write == TransferEnd::Write::OnItsWay)
        return false;
    // The step at hand is made again for the new kind.
    end.kind = kind;
    end.write = TransferEnd::Write::NotYet;
    if (kind == Kind::Completed)
        end.step = FirstStep(slot, kind);
    return true;
}

// The record of step 4. A download's names where its files are; one whose
// entry the user removed meanwhile is recorded as it ended; a delivery is
// recorded only once an entry holds what arrived.
HistoryEntry* RecordOfEnd(TransferSlot* slot, InboxEntry* entry)
{
    if (slot->TransferType == SV::Upload || slot->End.kind == TransferEnd::Kind::Finished ||
        slot->End.kind == TransferEnd::Kind::Cancelled)
        return new HistoryEntry(slot);
    const bool whole = slot->End.kind == TransferEnd::Kind::Completed;
    if (entry)
        return RecordOfDownload(slot, entry, whole);
    return whole ? new HistoryEntry(slot) : nullptr;
}

// Every file of the entry lies at its place: none waits, none is lost.
bool EveryFilePlaced(const InboxEntry* entry)
{
    for (const InboxEntryFile* file : entry->Files)
        if (file->MovedTime == 0)
            return false;
    return !entry->Files.isEmpty();
}

// What holds an entry's waiting files back, as its notice names it: how
// many wait, and where and why the first could not go.
QString WhyNotPlaced(const InboxEntry* entry)
{
    const QList<InboxEntryFile*> waiting = entry->FilesAwaitingMove();
    if (waiting.isEmpty())
        return QString();
    return QString::number(waiting.size()) + QChar('\n') + waiting.first()->GetDestinationPath(entry->EntryFolder) +
           QChar('\n') + waiting.first()->MoveError;
}

// How a share lists one who received it.
QString RecipientText(const QString& name, const QString& address)
{
    return QString("<b>%1</b> (%2)").arg(RichText::Escaped(name), RichText::Escaped(address));
}

// Names the recipient of a completed upload on its share once; whether the
// share changed.
bool NameRecipient(const HistoryEntry* record)
{
    ShareLink* share = ShareLinkManager::Container()->GetShareLinkByUID(record->ShareUID);
    const QString recipient = RecipientText(record->PeerName, record->PeerAddress);
    if (!share || share->Recipients.contains(recipient))
        return false;
    share->Recipients.append(recipient);
    share->Modified = true;
    return true;
}

// What a notice of files not delivered names, kind by kind.
QString FilesTold(const QList<QStringList>& kinds)
{
    QStringList parts;
    for (const QStringList& names : kinds)
        parts << names.join(QChar('/'));
    return parts.join(QChar('|'));
}

QString Quoted(const QStringList& names)
{
    return FileNameList::Quoted(names, QString());
}

// Adds the sentence that names these files and the peer, in its form for one
// file or for several; nothing when there are no files.
void AddFilesSentence(QStringList& sentences, const QStringList& files, const QString& one, const QString& several,
                      const QString& peer)
{
    if (!files.isEmpty())
        sentences << (files.size() == 1 ? one : several).arg(Quoted(files), peer);
}
}  // namespace

// ------------------------------------------------------------ the end of a transfer

bool MainWindow::CompleteTransfer(TransferSlot* slot)
{
    qDebug() << "<MainWindow::CompleteTransfer> " << slot->ShareUID;
    if (slot->DisplayedStatus != SV::COMPLETED)
        return false;
    if (slot->TransferType == SV::Download && slot->Files.size() < slot->FileCount) {
        qDebug() << "<MainWindow::CompleteTransfer> Bug in transfer slot - no files details.";
        return false;
    }
    return BeginEnd(slot, TransferEnd::Kind::Completed) && RunEnd(slot);
}

bool MainWindow::FinishTransfer(TransferSlot* slot)
{
    qDebug() << "<MainWindow::FinishTransfer>" << slot->TransferUID.toString() << int(slot->DisplayedStatus);
    return BeginEnd(slot, TransferEnd::Kind::Finished) && RunEnd(slot);
}

void MainWindow::FinishTransferNow(TransferSlot* slot, bool cancel)
{
    const QUuid transfer = slot->TransferUID;
    TransferSlotManager* container = ContainerOf(slot);
    BackgroundWriter* writer = BackgroundWriter::Shared();
    // An end already on its way (the transfer completed meanwhile) is let
    // finish first; the user waits for these writes.
    const QScopedValueRollback<bool> inOneGo(EndsInOneGo, true);
    writer->FinishAll();
    slot = container->GetTransferSlotByTransferUID(transfer);
    if (!slot)
        return;
    // The user's end is no retry: it is tried at once.
    slot->End.retryPasses = 0;
    // A completed transfer has nothing left to cancel: the user's end of it
    // is its completion, which keeps what arrived.
    if (slot->DisplayedStatus == SV::COMPLETED)
        CompleteTransfer(slot);
    else if (BeginEnd(slot, cancel ? TransferEnd::Kind::Cancelled : TransferEnd::Kind::Finished))
        RunEnd(slot);
    // Not written (a full disk): the slot stays, and the supervision writes
    // its end once it can.
    writer->FinishAll();
}

void MainWindow::DeliverWhatArrived(TransferSlot* slot)
{
    const QSet<QUuid> held = FilesHeldBy(InboxEntryManager::Container()->GetInboxEntryByTransferUID(slot->TransferUID));
    bool arrivedSince = false;
    for (const QUuid& done : slot->FilesDone)
        arrivedSince = arrivedSince || !held.contains(done);
    // Also a delivery still on its way, or one whose write failed (a full disk).
    if (arrivedSince || slot->End.step != TransferEnd::Step::None)
        if (BeginEnd(slot, TransferEnd::Kind::Delivery))
            RunEnd(slot);
    // A delivery on its way (or still placing or copying its files) tells
    // once it is written (its step 5), with the files at their place.
    if (slot->End.write != TransferEnd::Write::OnItsWay &&
        !EndsToContinue.contains({slot->TransferUID, slot->TransferType}) &&
        !InboxCopier::Shared()->Busy(slot->TransferUID))
        TellMissingFiles(slot, InboxEntryManager::Container()->GetInboxEntryByTransferUID(slot->TransferUID));
}

bool MainWindow::RunEnd(TransferSlot* slot)
{
    // After quit stopped the library, the next start ends it.
    if (EndsStopped || slot->End.write == TransferEnd::Write::OnItsWay || EndWaits(slot))
        return false;
    return GoOnWithEnd(slot);
}

// The one way through an end: its steps in the order they run, from the one
// it stands at; each case says which comes next. A step that writes hands
// its write to the data files' writer and the end stops there (false); the
// write's report marks it written and runs this again, and the step then
// moves the end on. True once the end is done: the slot gone, or a
// delivery written with its slot kept.
bool MainWindow::GoOnWithEnd(TransferSlot* slot)
{
    using Step = TransferEnd::Step;
    using Kind = TransferEnd::Kind;
    TransferEnd& end = slot->End;
    InboxEntryManager* inbox = InboxEntryManager::Container();
    const auto writeEntry = [&](InboxEntry* entry) {
        return EndWrites(slot, [entry, path = inbox->InboxEntryFilePath(entry)](BackgroundWriter::Report report) {
            entry->SaveInBackground(path, std::move(report));
        });
    };
    const auto goTo = [&](Step step) {
        end.step = step;
        end.write = TransferEnd::Write::NotYet;
    };
    for (;;) {
        // Null when there is none: nothing to list, or removed by the user
        // once it showed (the end goes on without it).
        InboxEntry* entry = inbox->GetInboxEntryByTransferUID(slot->TransferUID);
        const bool written = end.write == TransferEnd::Write::Written;
        switch (end.step) {
        case Step::None:
            return true;
        case Step::ListFiles:  // 1
            if (!written) {
                // A delivery lists only the files that arrived whole.
                entry = ListArrivedFiles(slot, end.kind == Kind::Completed ? nullptr : &slot->FilesDone);
                if (entry)
                    return writeEntry(entry);
            } else {
                CrashPointForTests("inbox-written");
            }
            goTo(Step::PlaceFiles);
            break;
        case Step::PlaceFiles:  // 2
            if (entry) {
                // The end is no retry: its files are tried at once, whatever
                // back-off earlier tries of the entry set. A few thousand
                // files take a while to place: the window gets its turns
                // between slices, and the end goes on from where it stopped.
                InboxEntry::Slice slice{QDeadlineTimer(endSliceMs)};
                entry->PlaceWaitingFiles(FilesBeingWritten(slot), InboxEntry::Attempt::Now,
                                         InboxEntry::NameWrites::Later, EndsInOneGo ? nullptr : &slice);
                if (slice.cut) {
                    ContinueEndSoon(slot);
                    return false;
                }
                // Copies to another volume run on the copier's thread: the
                // end goes on once they ended (InboxCopiesEnded).
                if (InboxCopier::Shared()->Busy(slot->TransferUID))
                    return false;
                if (!entry->NamesUnsaved()) {
                    CrashPointForTests("files-moved");
                    ShowDelivered(entry);
                }
            }
            // A file that must take another name moves only once the entry
            // naming it so is on disk.
            goTo(entry && entry->NamesUnsaved() ? Step::NameFiles : Step::NoteWhereFilesAre);
            break;
        case Step::NameFiles:  // 2, the new names; then the files are placed once more
            if (!written && entry)
                return writeEntry(entry);
            goTo(Step::PlaceFiles);
            break;
        case Step::NoteWhereFilesAre:  // 3
            if (!written && entry)
                return writeEntry(entry);
            goTo(Step::Record);
            break;
        case Step::Record:  // 4
            if (!written) {
                // Replaces any record of the transfer at once (of a part
                // delivered earlier, or of this end run before a crash).
                if (HistoryEntry* record = RecordOfEnd(slot, entry)) {
                    ReplaceTransferRecord(record);
                    // The record says how the transfer stood; only then is it
                    // cancelled.
                    if (end.kind == Kind::Cancelled && slot->DisplayedStatus != SV::REMOVED)
                        slot->Cancel();
                    return EndWrites(slot, [](BackgroundWriter::Report report) {
                        HistoryEntryManager::Container()->CommitChangesInBackground(std::move(report));
                    });
                }
            } else {
                CrashPointForTests("history-written");
            }
            // A completed upload names its recipient on its share.
            goTo(slot->TransferType == SV::Upload && end.kind == Kind::Completed ? Step::NameRecipient : Step::Close);
            break;
        case Step::NameRecipient:  // 4, an upload's share
            if (!written) {
                // Also a recipient named on an earlier try whose write failed.
                if (ShareLink* share = ShareLinkManager::Container()->GetShareLinkByUID(slot->ShareUID)) {
                    if (const HistoryEntry* record = RecordOfTransfer(slot->TransferUID, SV::Upload))
                        NameRecipient(record);
                    return EndWrites(slot, [share, path = ShareLinkManager::Container()->ShareLinkFilePath(share)](
                                               BackgroundWriter::Report report) {
                        share->SaveInBackground(path, std::move(report));
                    });
                }
            } else {
                CrashPointForTests("recipients-written");
            }
            goTo(Step::Close);
            break;
        case Step::Close:  // 5
            EndWritten(slot);
            if (entry)
                TellFilesLost(entry);
            if (end.kind == Kind::Delivery) {
                // The slot stays: the package goes on once the sender can deliver.
                end = TransferEnd();
                if (entry)
                    ShowDownloadNotPlacedNotification(entry);
                TellMissingFiles(slot, entry);
                return true;
            }
            if (end.kind == Kind::Completed) {
                // What a part delivered before said about the missing files
                // (or an upload's files not sent) is over.
                Notices()->RemoveNotifications(Notification::Warning, slot->TransferUID);
                if (slot->TransferType == SV::Upload)
                    ShowUploadCompletedNotification(slot);
                else if (entry && entry->FilesAwaitingMove().isEmpty())
                    ShowDownloadCompletedNotification(entry);
                else if (entry)
                    ShowDownloadNotPlacedNotification(entry);
            }
            RemoveEndedSlot(slot);
            return true;
        }
    }
}

// The entry of the slot's transfer, found or made, listing the slot's files
// (only those in `only` when given) that it does not hold yet; none moved.
// Null when there is none and nothing to list.
InboxEntry* MainWindow::ListArrivedFiles(TransferSlot* slot, const QSet<QUuid>* only)
{
    InboxEntryManager* inbox = InboxEntryManager::Container();
    InboxEntry* entry = inbox->GetInboxEntryByTransferUID(slot->TransferUID);
    const QSet<QUuid> held = FilesHeldBy(entry);
    QList<TransferSlotFile*> arrived;
    for (TransferSlotFile* file : slot->Files)
        if (!held.contains(file->FileGUID) && (!only || only->contains(file->FileGUID)))
            arrived.append(file);
    if (!entry && arrived.isEmpty())
        return nullptr;
    if (!entry) {
        // Made with no file: the entry's own AddFiles would move them before
        // the entry is on disk.
        const QSet<QUuid> none;
        entry = new InboxEntry(slot, &none);
        inbox->InboxEntries.append(entry);
    }
    entry->AdoptFilesPlacedBeforeACrash();
    for (TransferSlotFile* file : arrived)
        entry->Files.append(new InboxEntryFile(file));
    if (!arrived.isEmpty()) {
        entry->Modified = true;
        entry->NeedsAggregate = true;
    }
    return entry;
}

// The entry shows once its files are placed: it is on disk, listing them.
// One the Inbox lists already (an earlier delivery of the package) is shown
// as it is now.
void MainWindow::ShowDelivered(InboxEntry* entry)
{
    if (!entry->ListItem) {
        emit InboxEntryManager::Container()->InboxEntryAdded(entry);
    } else {
        ui->InBoxView->UpdateInboxEntryItem(entry);
    }
    TellPlacedUnderOtherNames(entry);
}

void MainWindow::ReplaceTransferRecord(HistoryEntry* record)
{
    HistoryEntryManager* history = HistoryEntryManager::Container();
    while (HistoryEntry* earlier = RecordOfTransfer(record->TransferUID, record->TransferType)) {
        // Its bytes are counted again with the record that replaces it.
        qint64& counted = earlier->TransferType == SV::Upload ? history->UploadBytes : history->DownloadBytes;
        counted = qMax<qint64>(0, counted - earlier->TransferredSize);
        history->RemoveHistoryEntry(earlier);
        delete earlier;
    }
    history->AddHistoryEntry(record);
}

// Hands the step's write to the data files' writer (`write` is given the
// report); the end waits for it. Always false.
bool MainWindow::EndWrites(TransferSlot* slot, const std::function<void(BackgroundWriter::Report)>& write)
{
    slot->End.write = TransferEnd::Write::OnItsWay;
    write(EndReport(slot));
    return false;
}

std::function<void(bool)> MainWindow::EndReport(TransferSlot* slot)
{
    // The report may come after the window is gone or the library shut
    // down (at quit): it then finds no one to tell, and the next start ends
    // the transfer again from what is on disk.
    return [window = QPointer<MainWindow>(this), transfer = slot->TransferUID, type = slot->TransferType](bool written) {
        if (window && !window->EndsStopped)
            window->EndWriteReported(transfer, type, written);
    };
}

void MainWindow::EndWriteReported(const QUuid& transfer, int type, bool written)
{
    // The slot may have gone meanwhile (removed by the user).
    TransferSlot* slot = ContainerOf(type)->GetTransferSlotByTransferUID(transfer);
    if (!slot || slot->End.write != TransferEnd::Write::OnItsWay)
        return;
    if (!written) {
        slot->End.write = TransferEnd::Write::NotYet;
        InboxEntryManager* inbox = InboxEntryManager::Container();
        InboxEntry* entry = inbox->GetInboxEntryByTransferUID(transfer);
        // The step is tried again. Nothing moves that the entry on disk does
        // not list; an entry not on disk at all is not kept either: the next
        // try makes it anew.
        if (slot->End.step == TransferEnd::Step::ListFiles && entry && !entry->Stored()) {
            inbox->InboxEntries.removeAll(entry);
            delete entry;
            entry = nullptr;
        }
        EndNotWritten(slot, entry);
        return;
    }
    slot->End.write = TransferEnd::Write::Written;
    ResumeEnd(slot);
}

void MainWindow::ResumeEnd(TransferSlot* slot)
{
    const TransferEnd::Kind kind = slot->End.kind;
    const bool download = slot->TransferType == SV::Download;
    if (!GoOnWithEnd(slot) || kind == TransferEnd::Kind::Delivery)
        return;
    // What a supervision pass does after the ends it ran.
    ContainerOf(download ? SV::Download : SV::Upload)->CommitChanges();
    if (download && kind == TransferEnd::Kind::Completed) {
        InboxEntryManager::Container()->CommitChanges();
        UpdateInboxTabBadge(1);
    }
}

void MainWindow::SetEndSliceMsForTests(qint64 ms)
{
    endSliceMs = ms < 0 ? kEndSliceMs : ms;
}

void MainWindow::ContinueEndSoon(TransferSlot* slot)
{
    if (EndsToContinue.isEmpty())
        QTimer::singleShot(0, this, &MainWindow::ContinueEnds);
    EndsToContinue.insert({slot->TransferUID, slot->TransferType});
}

void MainWindow::ContinueEnds()
{
    const QSet<QPair<QUuid, int>> ends = std::exchange(EndsToContinue, {});
    for (const auto& [transfer, type] : ends) {
        // Gone meanwhile (removed by the user, or ended by a pass), or
        // stopped by quit: nothing to go on with.
        TransferSlot* slot = ContainerOf(type)->GetTransferSlotByTransferUID(transfer);
        if (slot && !EndsStopped && slot->End.step == TransferEnd::Step::PlaceFiles &&
            slot->End.write != TransferEnd::Write::OnItsWay)
            ResumeEnd(slot);
    }
}

void MainWindow::FinishEndsCutShort()
{
    bool named = false;
    for (const HistoryEntry* record : HistoryEntryManager::Container()->HistoryEntries)
        if (record->TransferType == SV::Upload && record->Status == SV::HistoryCompleted)
            named = NameRecipient(record) || named;
    if (named)
        ShareLinkManager::Container()->CommitChanges();
}

// Step 5. The data of files an inbox entry holds (kept in the incoming
// folder until they can be moved) is the entry's and stays.
void MainWindow::RemoveEndedSlot(TransferSlot* slot)
{
    WithdrawMissingFilesNotice(slot);
    Notices()->RemoveNotifications(Notification::Warning, WriteErrorOwner(slot));
    QSet<QUuid> keep;
    QStringList copies;
    if (slot->TransferType == SV::Download) {
        Notices()->RemoveNotifications(Notification::Approve, slot->TransferUID);
        const InboxEntry* entry = InboxEntryManager::Container()->GetInboxEntryByTransferUID(slot->TransferUID);
        keep = FilesHeldBy(entry);
        // A file of the entry already in its place whose data lies in the
        // incoming folder again: a package that went on after a restart
        // received it a second time. That copy is no one's, unless another
        // download of the same package is writing it.
        const QSet<QUuid> busy = entry ? FilesBeingWritten(slot) : QSet<QUuid>();
        if (entry)
            for (const InboxEntryFile* file : entry->Files)
                if (file->MovedTime != 0 && !busy.contains(file->FileUID) &&
                    QFileInfo::exists(file->GetIncomingFilePath(entry->EntryFolder)))
                    copies << file->GetIncomingFilePath(entry->EntryFolder);
    }
    ContainerOf(slot)->DeleteTransferSlot(slot, keep);
    for (const QString& copy : copies)
        QFile::remove(copy);
    qDebug() << "<MainWindow::RemoveEndedSlot> the end is written";
}

// ------------------------------------------------------------ an end that could not be written

bool MainWindow::EndWaits(TransferSlot* slot)
{
    if (slot->End.retryPasses <= 0)
        return false;
    --slot->End.retryPasses;
    return true;
}

void MainWindow::EndNotWritten(TransferSlot* slot, InboxEntry* entry)
{
    slot->End.retryPasses = kEndRetryPasses;
    TellEndNotWritten(slot, entry, DataFile::LastFailure());
}

// The notice that the end waits is withdrawn by its owner, also one an
// earlier run showed: it is no longer true.
void MainWindow::EndWritten(TransferSlot* slot)
{
    slot->End.retryPasses = 0;
    Notices()->RemoveNotifications(Notification::Warning, EndNoticeOwner(slot));
}

// What the user is told while an end waits for the disk: which transfer,
// which of its data could not be written (the step that failed), where and
// why, where the received files are meanwhile, and that the end finishes on
// its own once it can. Told again only when what it says changed (another
// step, another cause).
void MainWindow::TellEndNotWritten(TransferSlot* slot, InboxEntry* entry, const DataFile::WriteFailure& failure)
{
    const QString folder = QDir::toNativeSeparators(SettingsManager::DataLocation());
    // The history's journal is written by a writer of its own: its failure
    // leaves no words here, so the disk itself is asked.
    const bool full = failure.diskFull || DataFile::DiskFullAt(SettingsManager::DataLocation());
    const QString why = full                      ? tr("the disk is full")
                        : failure.reason.isEmpty() ? tr("it could not be written")
                                                   : failure.reason;
    const QString names = slot->GetFormatedFileNamesString();
    const QString later = tr("It is saved on its own as soon as that is possible; until then the transfer stays in the "
                             "Transfer log.");
    const bool download = slot->TransferType == SV::Download;
    QString text;
    switch (slot->End.step) {
    case TransferEnd::Step::ListFiles:
    case TransferEnd::Step::PlaceFiles:
    case TransferEnd::Step::NameFiles: {
        // The entry is not on disk: what arrived waits where it is.
        QString where;
        if (entry)
            where = WhereFilesAre(entry);
        else if (slot->Files.size() == 1)
            where = slot->Files[0]->GetIncomingFilePath();
        else if (!slot->Files.isEmpty())
            where = SV::GetFilePath(slot->Files[0]->GetIncomingFilePath()) + "/";
        text = tr("%1 from %2 arrived, but the Inbox could not be saved in %3: %4. What arrived is kept in %5 "
                  "and shows in the Inbox on its own as soon as it can be saved; until then the transfer stays in "
                  "the Transfer log.")
                   .arg(names, slot->PeerName, folder, why, QDir::toNativeSeparators(where));
        break;
    }
    case TransferEnd::Step::NoteWhereFilesAre:
        text = tr("%1 from %2 is in the Inbox, but where its files are now could not be saved in %3: %4. %5")
                   .arg(names, slot->PeerName, folder, why, later);
        break;
    case TransferEnd::Step::NameRecipient:
        text = tr("%1 was sent to %2, but the share could not be saved in %3 with %2 among its recipients: %4. %5")
                   .arg(names, slot->PeerName, folder, why, later);
        break;
    default:
        // The history record.
        if (slot->End.kind == TransferEnd::Kind::Finished || slot->End.kind == TransferEnd::Kind::Cancelled)
            text = tr("The end of the transfer of %1 (%2) could not be saved in %3: %4. %5")
                       .arg(names, slot->PeerName, folder, why, later);
        else if (!download)
            text = tr("%1 was sent to %2, but its record could not be saved in %3: %4. %5")
                       .arg(names, slot->PeerName, folder, why, later);
        else if (entry)
            text = tr("%1 from %2 arrived and is in the Inbox, but its record could not be saved in %3: %4. %5")
                       .arg(names, slot->PeerName, folder, why, later);
        else
            text = tr("%1 from %2 arrived, but its record could not be saved in %3: %4. %5")
                       .arg(names, slot->PeerName, folder, why, later);
        break;
    }
    if (full)
        text += " " + tr("Free some space on that disk.");
    if (NoticeStands(EndNoticeOwner(slot), RichText::Escaped(text)))
        return;
    qWarning() << "<MainWindow::TellEndNotWritten>" << slot->TransferUID.toString() << failure.path << failure.reason;
    Notices()->RemoveNotifications(Notification::Warning, EndNoticeOwner(slot));
    Notices()->ShowNotification(TrayRect(), Notification::Warning, RichText::Escaped(text), EndNoticeOwner(slot),
                                QString(), -1);
}

// A download the library cannot write stands still, and goes on by itself
// once it can: the user is told where and why while it stands, and the
// notice goes once it writes again (or ends).
void MainWindow::TellWriteError(TransferSlot* slot)
{
    if (slot->DisplayedStatus != SV::FILE_WRITE_ERROR) {
        Notices()->RemoveNotifications(Notification::Warning, WriteErrorOwner(slot));
        return;
    }
    // What it writes: the received data, and what it keeps of the transfer
    // in the data folder. The first that cannot take it is named.
    QString folder;
    QString why;
    for (const QString& candidate : {SettingsManager::IncomingFolder(), SettingsManager::DataLocation()}) {
        const QFileInfo info(candidate);
        if (!info.isDir() || !info.isWritable())
            why = tr("it cannot be written to");
        else if (DataFile::DiskFullAt(candidate))
            why = tr("the disk is full");
        if (!why.isEmpty()) {
            folder = candidate;
            break;
        }
    }
    if (folder.isEmpty()) {
        folder = SettingsManager::IncomingFolder();
        why = tr("it could not be written");
    }
    const QString text =
        tr("%1 from %2 stopped: what arrives cannot be saved in %3 (%4). It goes on by itself as soon as it can be "
           "saved.")
            .arg(slot->GetFormatedFileNamesString(), slot->PeerName, QDir::toNativeSeparators(folder), why);
    if (NoticeStands(WriteErrorOwner(slot), RichText::Escaped(text)))
        return;
    qWarning() << "<MainWindow::TellWriteError>" << slot->TransferUID.toString() << text;
    Notices()->RemoveNotifications(Notification::Warning, WriteErrorOwner(slot));
    Notices()->ShowNotification(TrayRect(), Notification::Warning, RichText::Escaped(text), WriteErrorOwner(slot),
                                QString(), -1);
}

// ------------------------------------------------------------ files that wait

void MainWindow::RetryWaitingFiles(bool now)
{
    // Every few seconds, at once on the first tick of a run; each entry backs
    // off further while its files cannot move. `now` tries every entry at once;
    // so does a change of a folder that held files back, on the next tick.
    // The monotonic clock: the system's time set back never stops the tries.
    const qint64 time = AppClock::MonotonicMs();
    if (!now && !placementWoken && placementTried && time - lastPlacementTry < 2000)
        return;
    const bool woken = placementWoken;
    placementWoken = false;
    placementTried = true;
    lastPlacementTry = time;
    const QSet<QUuid> busy = FilesBeingWritten(nullptr);
    InboxEntryManager* inbox = InboxEntryManager::Container();
    bool changed = false;
    TransferSlotManager* downloads = TransferSlotManager::DownloadsContainer();
    for (InboxEntry* entry : QList<InboxEntry*>(inbox->InboxEntries)) {
        if (entry->PendingApproval)
            continue;
        // The end of its transfer places its files, only once the entry that
        // lists them is on disk. Copies of its files that run report once
        // they ended (InboxCopiesEnded); ended, a try takes them in.
        const TransferSlot* ending = downloads->GetTransferSlotByTransferUID(entry->TransferUID);
        if ((ending && (ending->DisplayedStatus == SV::COMPLETED || ending->End.step != TransferEnd::Step::None)) ||
            BackgroundWriter::Shared()->Pending(inbox->InboxEntryFilePath(entry)) ||
            InboxCopier::Shared()->Running(entry->TransferUID))
            continue;
        bool waits = false;
        for (const InboxEntryFile* file : entry->Files)
            waits = waits || file->MovedTime == 0;
        if (!waits)
            continue;
        if (woken)
            entry->WakeRetry();
        changed = RetryEntry(entry, busy, now) || changed;
    }
    if (changed) {
        inbox->CommitChanges();
        HistoryEntryManager::Container()->CommitChanges();
    }
    WatchFoldersOfWaitingFiles();
}

bool MainWindow::RetryEntry(InboxEntry* entry, const QSet<QUuid>& busy, bool now)
{
    // A file moved just before a crash is found at its place here too,
    // also when its transfer's slot is gone.
    const bool adopted = entry->AdoptFilesPlacedBeforeACrash();
    const bool moved = entry->PlaceWaitingFiles(busy, now ? InboxEntry::Attempt::Now : InboxEntry::Attempt::WhenDue);
    bool changed = false;
    if (entry->TakeLossesFound()) {
        changed = true;
        UpdateRecordOfEntry(entry, false);
        TellFilesLost(entry);
    }
    if (moved || adopted) {
        changed = true;
        ui->InBoxView->UpdateInboxEntryItem(entry);
        TellPlacedUnderOtherNames(entry);
    }
    // Copies of its files began: what they end in is told once they ended.
    if (InboxCopier::Shared()->Busy(entry->TransferUID))
        return changed;
    if (moved || adopted) {
        if (entry->FilesAwaitingMove().isEmpty()) {
            WaitingFilesPlaced(entry);
        } else {
            UpdateRecordOfEntry(entry, false);
            ShowDownloadNotPlacedNotification(entry);
        }
    } else if (!notPlacedTold.contains(entry->TransferUID) ||
               notPlacedTold.value(entry->TransferUID) != WhyNotPlaced(entry)) {
        // Loaded at start, approved just now, or held back now by another
        // cause than the one told.
        ShowDownloadNotPlacedNotification(entry);
    }
    return changed;
}

void MainWindow::InboxCopiesEnded(const QUuid& transfer)
{
    if (EndsStopped)
        return;
    TransferSlot* slot = TransferSlotManager::DownloadsContainer()->GetTransferSlotByTransferUID(transfer);
    if (slot && (slot->DisplayedStatus == SV::COMPLETED || slot->End.step != TransferEnd::Step::None)) {
        // Its end waits for them at its placing step, or takes them in when
        // it comes to it.
        if (slot->End.step == TransferEnd::Step::PlaceFiles && slot->End.write != TransferEnd::Write::OnItsWay)
            ContinueEndSoon(slot);
        return;
    }
    InboxEntry* entry = InboxEntryManager::Container()->GetInboxEntryByTransferUID(transfer);
    if (!entry || entry->PendingApproval)
        return;
    if (RetryEntry(entry, FilesBeingWritten(nullptr), true)) {
        InboxEntryManager::Container()->CommitChanges();
        HistoryEntryManager::Container()->CommitChanges();
    }
}

// The folders that hold waiting files back (the nearest folder on the way to
// each file's place, and the incoming folder it leaves) are watched: once
// one changes (made writable, a file in the way removed) the files are tried
// on the next tick, not at the end of their back-off.
void MainWindow::WatchFoldersOfWaitingFiles()
{
    QSet<QString> wanted;
    for (InboxEntry* entry : InboxEntryManager::Container()->InboxEntries)
        for (const InboxEntryFile* file : entry->FilesAwaitingMove()) {
            const QString destination = file->GetDestinationPath(entry->EntryFolder);
            QString folder = QDir::cleanPath(destination.isEmpty() ? entry->EntryFolder : SV::GetFilePath(destination));
            while (!folder.isEmpty() && !QFileInfo(folder).isDir() && folder != SV::GetFilePath(folder))
                folder = QDir::cleanPath(SV::GetFilePath(folder));
            if (QFileInfo(folder).isDir())
                wanted.insert(folder);
            const QString incoming = QDir::cleanPath(SV::GetFilePath(file->GetIncomingFilePath(entry->EntryFolder)));
            if (QFileInfo(incoming).isDir())
                wanted.insert(incoming);
        }
    if (wanted.isEmpty() && !placementWatch)
        return;
    if (!placementWatch) {
        placementWatch = new QFileSystemWatcher(this);
        connect(placementWatch, &QFileSystemWatcher::directoryChanged, this, [this] { placementWoken = true; });
    }
    const QStringList watched = placementWatch->directories();
    QStringList gone;
    for (const QString& folder : watched)
        if (!wanted.remove(folder))
            gone << folder;
    if (!gone.isEmpty())
        placementWatch->removePaths(gone);
    if (!wanted.isEmpty())
        placementWatch->addPaths(QStringList(wanted.cbegin(), wanted.cend()));
}

void MainWindow::WaitingFilesPlaced(InboxEntry* entry)
{
    qDebug() << "<MainWindow::WaitingFilesPlaced>" << entry->TransferUID.toString() << entry->EntryFolder;
    notPlacedTold.remove(entry->TransferUID);
    Notices()->RemoveNotifications(Notification::Warning, entry->TransferUID);
    // A file told as not delivered that a later run placed after all (an
    // older release took a passing second name for a replacement): untrue now.
    if (EveryFilePlaced(entry))
        Notices()->RemoveNotifications(Notification::Warning, LostOwner(entry->TransferUID));
    // A package that stands for a file the sender did not deliver: that
    // notice (it shared the one withdrawn here) is shown again.
    if (TransferSlot* standing = TransferSlotManager::DownloadsContainer()->GetTransferSlotByTransferUID(entry->TransferUID))
        ForgetMissingFilesTold(standing);
    UpdateRecordOfEntry(entry, false);
    ShowDownloadCompletedNotification(entry);
}

// The record of the entry's transfer follows its files: it names where they
// are now, and a pending one turns received once none waits, or once no one
// moves them any more (the entry removed); failed once one is lost; removed,
// when the entry went unapproved and its data with it. A failed one turns
// received once every file of the package is at its place: a loss is never
// stored, a run finds it again and the file is never placed, so a record
// that counts the entry's files, of a package no longer waiting for a part,
// failed only for a loss that was not one.
void MainWindow::UpdateRecordOfEntry(InboxEntry* entry, bool entryGone)
{
    HistoryEntry* record = RecordOfTransfer(entry->TransferUID, SV::Download);
    if (!record || (record->Status != SV::HistoryPending && record->Status != SV::HistoryError))
        return;
    if (record->Status == SV::HistoryPending && entry->PendingApproval && entryGone) {
        bool kept = false;
        for (const InboxEntryFile* file : entry->Files)
            kept = kept || QFileInfo::exists(file->GetIncomingFilePath(entry->EntryFolder));
        record->Status = kept ? SV::HistoryCompleted : SV::HistoryRemoved;
    } else if (record->Status == SV::HistoryPending && !entry->FilesLost().isEmpty()) {
        record->Status = SV::HistoryError;
        record->FileCount = entry->Files.size();
    } else if (record->Status == SV::HistoryPending && !entry->PendingApproval &&
               (entryGone || entry->FilesAwaitingMove().isEmpty())) {
        record->Status = SV::HistoryCompleted;
    } else if (record->Status == SV::HistoryError && !entryGone && EveryFilePlaced(entry) &&
               record->FileCount == entry->Files.size() &&
               !TransferSlotManager::DownloadsContainer()->GetTransferSlotByTransferUID(entry->TransferUID)) {
        record->Status = SV::HistoryCompleted;
    }
    record->FilePath = WhereFilesAre(entry);
    record->Init();
    HistoryEntryManager::Container()->Changed(record);
    if (historyForm)
        historyForm->UpdateHistoryEntryItem(record);
}

void MainWindow::InboxEntryApproved(InboxEntry* entry)
{
    // The approval moved the files: the entry says so on disk, then the record.
    InboxEntryManager::Container()->CommitChanges();
    TellPlacedUnderOtherNames(entry);
    UpdateRecordOfEntry(entry, false);
    HistoryEntryManager::Container()->CommitChanges();
    if (entry->TakeLossesFound())
        TellFilesLost(entry);
    // Files being copied to another volume are told of once their copies end.
    if (!entry->FilesAwaitingMove().isEmpty() && !InboxCopier::Shared()->Busy(entry->TransferUID))
        ShowDownloadNotPlacedNotification(entry);
}

void MainWindow::InboxEntryRemoved(InboxEntry* entry)
{
    UpdateRecordOfEntry(entry, true);
    HistoryEntryManager::Container()->CommitChanges();
    // Nothing moves its files any more: the promise of the move is withdrawn.
    notPlacedTold.remove(entry->TransferUID);
    Notices()->RemoveNotifications(Notification::Warning, entry->TransferUID);
}

// ------------------------------------------------------------ what the user is told

void MainWindow::ShowDownloadCompletedNotification(InboxEntry* entry)
{
    // A file that is lost is told as not delivered, with the others.
    if (TransfersWindowIsActive() || !entry->FilesLost().isEmpty())
        return;
    ServiceUtils::SendClientStatistics(31);
    Notices()->ShowNotification(TrayRect(), Notification::Completed,
                                tr("%1 received.").arg(RichText::Escaped(entry->GetFormatedFileNamesString())),
                                entry->TransferUID, entry->Files.size() == 1 ? "Open File" : "Open Folder", 0);
}

void MainWindow::ShowDownloadNotPlacedNotification(InboxEntry* entry)
{
    const QList<InboxEntryFile*> waiting = entry->FilesAwaitingMove();
    if (waiting.isEmpty())
        return;
    notPlacedTold.insert(entry->TransferUID, WhyNotPlaced(entry));
    const InboxEntryFile* first = waiting.first();
    // The folder the move failed to reach: a sub-folder of the package's
    // folder where the file's name has one.
    const QString destination = first->GetDestinationPath(entry->EntryFolder);
    const QString folder = QDir::toNativeSeparators(
        QDir::cleanPath(destination.isEmpty() ? entry->EntryFolder : SV::GetFilePath(destination)));
    const QString why = first->MoveError.isEmpty() ? tr("it cannot be moved there now") : first->MoveError;
    // Its data: at its incoming name, or a whole copy on its way whose
    // source went already.
    const QString data = first->WaitingData(entry->EntryFolder);
    const QString kept =
        QDir::toNativeSeparators(data.isEmpty() ? first->GetIncomingFilePath(entry->EntryFolder) : data);
    const QString text =
        waiting.size() == 1
            ? tr("\"%1\" arrived, but could not be put in %2: %3. It is kept as %4 and will be moved there as soon "
                 "as that is possible.")
                  .arg(first->FileName(), folder, why, kept)
            : tr("%1 of the files from %2 arrived, but could not be put in %3: %4. They are kept in %5 and will be "
                 "moved there as soon as that is possible.")
                  .arg(QString::number(waiting.size()), entry->PeerName, folder, why,
                       QDir::toNativeSeparators(SV::GetFilePath(first->GetIncomingFilePath(entry->EntryFolder))));
    qWarning() << "<MainWindow::ShowDownloadNotPlacedNotification>" << text;
    // One notice per entry, also over one restored from the last run. It
    // takes the place of the notice of files the sender did not deliver,
    // which a standing package tells again with this one's words.
    if (TransferSlot* standing = TransferSlotManager::DownloadsContainer()->GetTransferSlotByTransferUID(entry->TransferUID))
        ForgetMissingFilesTold(standing);
    Notices()->RemoveNotifications(Notification::Warning, entry->TransferUID);
    Notices()->ShowNotification(TrayRect(), Notification::Warning, RichText::Escaped(text), entry->TransferUID,
                                "Open Folder", -1);
}

void MainWindow::TellFilesLost(InboxEntry* entry)
{
    const QList<InboxEntryFile*> lost = entry->FilesLost();
    if (lost.isEmpty())
        return;
    QStringList replaced, cut;
    for (const InboxEntryFile* file : lost)
        (file->Lost == InboxEntryFile::Loss::Replaced ? replaced : cut) << file->FileName();
    const QString incoming =
        QDir::toNativeSeparators(SV::GetFilePath(lost.first()->GetIncomingFilePath(entry->EntryFolder)));
    const QString folder = QDir::toNativeSeparators(QDir::cleanPath(entry->EntryFolder));
    QStringList sentences;
    if (!replaced.isEmpty())
        sentences << (replaced.size() == 1
                          ? tr("%1 from %2 was replaced in %3 before it could be put in %4, and is not delivered.")
                          : tr("%1 from %2 were replaced in %3 before they could be put in %4, and are not "
                               "delivered."))
                         .arg(Quoted(replaced), entry->PeerName, incoming, folder);
    if (!cut.isEmpty())
        sentences << (cut.size() == 1
                          ? tr("%1 from %2 is lost and not delivered: its copy into %4 was cut short, and what "
                               "arrived of it is no longer in %3.")
                          : tr("%1 from %2 are lost and not delivered: their copies into %4 were cut short, and "
                               "what arrived of them is no longer in %3."))
                         .arg(Quoted(cut), entry->PeerName, incoming, folder);
    const QList<InboxEntryFile*> waiting = entry->FilesAwaitingMove();
    bool othersPlaced = false;
    for (const InboxEntryFile* file : entry->Files)
        othersPlaced = othersPlaced || file->MovedTime != 0;
    if (othersPlaced && waiting.isEmpty())
        sentences << tr("The other files were received.");
    if (waiting.isEmpty()) {
        // Nothing waits to be moved any more: that promise is withdrawn.
        notPlacedTold.remove(entry->TransferUID);
        Notices()->RemoveNotifications(Notification::Warning, entry->TransferUID);
        if (TransferSlot* standing =
                TransferSlotManager::DownloadsContainer()->GetTransferSlotByTransferUID(entry->TransferUID))
            ForgetMissingFilesTold(standing);
    } else {
        ShowDownloadNotPlacedNotification(entry);
    }
    const QString text = RichText::Escaped(sentences.join(" "));
    if (NoticeStands(LostOwner(entry->TransferUID), text))
        return;
    qWarning() << "<MainWindow::TellFilesLost>" << sentences.join(" ");
    Notices()->RemoveNotifications(Notification::Warning, LostOwner(entry->TransferUID));
    Notices()->ShowNotification(TrayRect(), Notification::Warning, text, LostOwner(entry->TransferUID), QString(),
                                -1);
}

void MainWindow::TellPlacedUnderOtherNames(InboxEntry* entry)
{
    const QList<QPair<QString, QString>> renamed = entry->TakePlacedUnderOtherNames();
    if (renamed.isEmpty())
        return;
    QStringList lines;
    for (const auto& [sent, used] : renamed)
        lines << tr("\"%1\" is kept as \"%2\"").arg(sent, used);
    const QString folder = QDir::toNativeSeparators(QDir::cleanPath(entry->EntryFolder));
    const QString text = renamed.size() == 1
                             ? tr("A file from %1 could not take its own name in %2: %3.")
                                   .arg(entry->PeerName, folder, lines.first())
                             : tr("%1 files from %2 could not take their own names in %3: %4.")
                                   .arg(QString::number(renamed.size()), entry->PeerName, folder, lines.join("; "));
    qWarning() << "<MainWindow::TellPlacedUnderOtherNames>" << text;
    Notices()->ShowNotification(TrayRect(), Notification::Information, RichText::Escaped(text), entry->TransferUID,
                                "Open Folder", -1);
}

void MainWindow::ShowUploadCompletedNotification(TransferSlot* slot)
{
    if (TransfersWindowIsActive())
        return;
    ServiceUtils::SendClientStatistics(31);
    NotificationManager::ShowNotification(TrayRect(), Notification::Completed,
                                          tr("%1 sent.").arg(RichText::Escaped(slot->GetFormatedFileNamesString())),
                                          10000);
}

// The receiver's side of a package the sender could not deliver whole:
// which files are missing (not those delivered, also before a restart) and
// why, as far as the library can tell.
void MainWindow::TellMissingFiles(TransferSlot* slot, InboxEntry* entry)
{
    if (slot->MissingFilesTold && slot->MissingCausesUnknown == 0)
        return;
    const QSet<QUuid> held = FilesHeldBy(entry);
    QStringList unreadable, changed, changedUnsent, missing, unknown;
    QList<const TransferSlotFile*> partsKept;
    QList<QPair<const TransferSlotFile*, SourceProblem>> notDelivered;
    bool causeKnown = false;
    for (const TransferSlotFile* file : slot->Files) {
        if (slot->FilesDone.contains(file->FileGUID) || held.contains(file->FileGUID))
            continue;
        notDelivered.append({file, ProblemOf(slot, file)});
        causeKnown = causeKnown || notDelivered.last().second != ProblemUnknown;
    }
    for (auto [file, problem] : notDelivered) {
        // Where the sender named the files it stopped for, the others are
        // only still to come.
        if (causeKnown && problem == ProblemUnknown)
            continue;
        // A package stopped only for files that are not there (a restarted
        // receiver is not told the cause of each again): these are missing.
        if (problem == ProblemUnknown && slot->DisplayedStatus == SV::FILE_NOT_FOUND)
            problem = ProblemMissing;
        // A changed file of which nothing arrived was not "being sent".
        const bool changedFile = problem == ProblemChanged || problem == ProblemChangedUnsent;
        const bool nothingArrived = QFileInfo(file->GetIncomingFilePath()).size() <= 0;
        (problem == ProblemUnreadable ? unreadable
         : changedFile                ? (nothingArrived ? changedUnsent : changed)
         : problem == ProblemMissing  ? missing
                                      : unknown) << file->FileName;
        if (problem != ProblemUnreadable)
            partsKept.append(file);
    }
    // Told already, and the library has learnt nothing since.
    if (slot->MissingFilesTold && unknown.size() >= slot->MissingCausesUnknown)
        return;
    slot->MissingFilesTold = true;
    slot->MissingCausesUnknown = int(unknown.size());
    if (unreadable.isEmpty() && changed.isEmpty() && changedUnsent.isEmpty() && missing.isEmpty() && unknown.isEmpty())
        return;
    const QString told = FilesTold({unreadable, changed, changedUnsent, missing, unknown});
    if (told == slot->MissingTold)
        return;
    slot->MissingTold = told;
    qint64 partBytes = 0;
    for (const TransferSlotFile* file : partsKept)
        partBytes += QFileInfo(file->GetIncomingFilePath()).size();
    const QString peer = slot->PeerName;
    QStringList sentences;
    AddFilesSentence(sentences, unreadable,
                     tr("%1 could not be read by the sender (%2). It follows if the sender can read it again."),
                     tr("%1 could not be read by the sender (%2). They follow if the sender can read them again."),
                     peer);
    AddFilesSentence(sentences, changed,
                     tr("%1 changed at the sender (%2) while it was being sent, so the transfer stopped. That "
                        "version will not follow: %2 has to send the file again."),
                     tr("%1 changed at the sender (%2) while they were being sent, so the transfer stopped. Those "
                        "versions will not follow: %2 has to send the files again."),
                     peer);
    AddFilesSentence(sentences, changedUnsent,
                     tr("%1 changed at the sender (%2) before any of it arrived, so the transfer stopped. That "
                        "version will not follow: %2 has to send the file again."),
                     tr("%1 changed at the sender (%2) before any of them arrived, so the transfer stopped. Those "
                        "versions will not follow: %2 has to send the files again."),
                     peer);
    AddFilesSentence(sentences, missing,
                     tr("%1 is no longer at the sender (%2). It follows once %2 puts it back."),
                     tr("%1 are no longer at the sender (%2). They follow once %2 puts them back."),
                     peer);
    AddFilesSentence(sentences, unknown,
                     tr("%1 did not arrive: the sender (%2) could not read it, or it changed there while it was "
                        "being sent. A file that could not be read follows once it can be; a changed file has to be "
                        "sent again."),
                     tr("%1 did not arrive: the sender (%2) could not read them, or they changed there while they "
                        "were being sent. A file that could not be read follows once it can be; a changed file has "
                        "to be sent again."),
                     peer);
    if (entry) {
        const QList<InboxEntryFile*> waiting = entry->FilesAwaitingMove();
        if (waiting.isEmpty())
            sentences << tr("The other files were received.");
        else
            // One notice per transfer: this one also says what the notice of
            // files kept in the incoming folder said.
            sentences << tr("The other files were received; %1 of them could not be put in their folder yet and "
                            "wait in %2.")
                             .arg(QString::number(waiting.size()),
                                  QDir::toNativeSeparators(
                                      SV::GetFilePath(waiting[0]->GetIncomingFilePath(entry->EntryFolder))));
    }
    if (partBytes > 0)
        sentences << tr("What arrived of the missing files (%1) is kept with the transfer in the Transfer log; "
                        "removing the transfer there deletes it.")
                         .arg(partBytes < 1024 ? tr("%1 bytes").arg(partBytes)
                                               : SV::GetFileSizeFormated(quint64(partBytes)));
    qWarning() << "<MainWindow::TellMissingFiles>" << slot->TransferUID.toString() << "unreadable:" << unreadable
               << "changed:" << changed << "changed, nothing arrived:" << changedUnsent << "missing:" << missing
               << "unknown:" << unknown;
    Notices()->RemoveNotifications(Notification::Warning, slot->TransferUID);
    Notices()->ShowNotification(TrayRect(), Notification::Warning, RichText::Escaped(sentences.join(" ")),
                                slot->TransferUID, entry ? "Open Folder" : QString(), -1);
}

void MainWindow::ForgetMissingFilesTold(TransferSlot* slot)
{
    slot->MissingFilesTold = false;
    slot->MissingTold.clear();
}

// A package that ends (completed, removed, given up) no longer waits for the
// files it was told to: that they follow is no longer true. Files that still
// wait for their folder are told of again on their own.
void MainWindow::WithdrawMissingFilesNotice(TransferSlot* slot)
{
    if (!slot->MissingFilesTold && !slot->SourcesChecked && !WaitsForASource(slot))
        return;
    Notices()->RemoveNotifications(Notification::Warning, slot->TransferUID);
    if (slot->TransferType != SV::Download)
        return;
    notPlacedTold.remove(slot->TransferUID);
    if (InboxEntry* entry = InboxEntryManager::Container()->GetInboxEntryByTransferUID(slot->TransferUID))
        ShowDownloadNotPlacedNotification(entry);
}

// The sender's side: which of the files were not sent, and why.
void MainWindow::TellSourceProblems(TransferSlot* slot)
{
    if (slot->SourcesChecked)
        return;
    // Looked at once a stop: a large share is not opened again on every pass.
    slot->SourcesChecked = true;
    const ShareLink* share = ShareLinkManager::Container()->GetShareLinkByUID(slot->ShareUID);
    // Where each file of the share is, by the name the package gives it.
    QHash<QString, QString> pathOf;
    if (share)
        for (const ShareLinkFile* file : share->Files)
            pathOf.insert(file->ShareName, share->BaseFolder + file->RelativePath);
    // Something else (a pipe, a folder) at a file's place: never opened, as
    // opening a pipe would wait for a writer.
    const auto replaced = [&](const QString& name) {
        const QFileInfo info(pathOf.value(name));
        return !info.filePath().isEmpty() && info.exists() && !info.isFile();
    };
    QStringList unreadable, changed, changedUnsent, missing, notAFile, unknown;
    for (const TransferSlotFile* file : slot->Files) {
        if (slot->FilesDone.contains(file->FileGUID))
            continue;
        switch (ProblemOf(slot, file)) {
        case ProblemUnreadable: unreadable << file->FileName; break;
        case ProblemChanged: changed << file->FileName; break;
        case ProblemChangedUnsent: changedUnsent << file->FileName; break;
        case ProblemMissing: (replaced(file->FileName) ? notAFile : missing) << file->FileName; break;
        case ProblemUnknown: break;
        }
    }
    if (unreadable.isEmpty() && changed.isEmpty() && changedUnsent.isEmpty() && missing.isEmpty() &&
        notAFile.isEmpty()) {
        // The library could not say: what is not there is missing, what
        // cannot be opened now was not read; else what was not reported
        // sent stopped for a reason not known here.
        if (share)
            for (const ShareLinkFile* file : share->Files) {
                const QString path = share->BaseFolder + file->RelativePath;
                const QFileInfo info(path);
                QFile source(path);
                if (!info.exists() && !info.isSymLink())
                    missing << file->ShareName;
                else if (info.exists() && !info.isFile())
                    notAFile << file->ShareName;
                else if (!source.open(QIODevice::ReadOnly))
                    unreadable << file->ShareName;
            }
        if (unreadable.isEmpty() && missing.isEmpty() && notAFile.isEmpty())
            for (const TransferSlotFile* file : slot->Files)
                if (!slot->FilesDone.contains(file->FileGUID))
                    unknown << file->FileName;
    }
    if (unreadable.isEmpty() && changed.isEmpty() && changedUnsent.isEmpty() && missing.isEmpty() &&
        notAFile.isEmpty() && unknown.isEmpty())
        return;
    const QString told = FilesTold({unreadable, changed, changedUnsent, missing, notAFile, unknown});
    if (told == slot->SourcesTold)
        return;
    slot->SourcesTold = told;
    const QString peer = slot->PeerName;
    QStringList sentences;
    AddFilesSentence(sentences, unreadable,
                     tr("%1 could not be read and was not sent to %2. It is sent once it can be read."),
                     tr("%1 could not be read and were not sent to %2. They are sent once they can be read."),
                     peer);
    AddFilesSentence(sentences, changed,
                     tr("%1 changed while it was being sent to %2, so the transfer stopped. The changed file is not "
                        "sent in its place: send it again."),
                     tr("%1 changed while they were being sent to %2, so the transfer stopped. The changed files "
                        "are not sent in their place: send them again."),
                     peer);
    AddFilesSentence(sentences, changedUnsent,
                     tr("%1 changed before any of it was sent to %2 and is no longer the size offered, so the "
                        "transfer stopped. The changed file is not sent in its place: send it again."),
                     tr("%1 changed before any of them was sent to %2 and are no longer the sizes offered, so the "
                        "transfer stopped. The changed files are not sent in their place: send them again."),
                     peer);
    // Where to put a missing file back: the folder its shared name is in.
    const QString place = share ? QDir::toNativeSeparators(QDir::cleanPath(share->BaseFolder)) : QString();
    if (!missing.isEmpty())
        sentences << (place.isEmpty()
                          ? (missing.size() == 1
                                 ? tr("%1 is no longer there and was not sent to %2. It is sent once it is back in its "
                                      "place.")
                                 : tr("%1 are no longer there and were not sent to %2. They are sent once they are "
                                      "back in their place."))
                                .arg(Quoted(missing), peer)
                          : (missing.size() == 1
                                 ? tr("%1 is no longer in %3 and was not sent to %2. Put it back there, and it is sent.")
                                 : tr("%1 are no longer in %3 and were not sent to %2. Put them back there, and they "
                                      "are sent."))
                                .arg(Quoted(missing), peer, place));
    if (!notAFile.isEmpty())
        sentences << (notAFile.size() == 1
                          ? tr("%1 in %3 is no longer a file and was not sent to %2. Put the file back in its place, "
                               "and it is sent.")
                          : tr("%1 in %3 are no longer files and were not sent to %2. Put the files back in their "
                               "place, and they are sent."))
                         .arg(Quoted(notAFile), peer, place);
    AddFilesSentence(sentences, unknown,
                     tr("%1 was not sent to %2: it could not be read, or it changed while it was being sent. A file "
                        "that could not be read is sent once it can be; a changed file has to be sent again."),
                     tr("%1 were not sent to %2: they could not be read, or they changed while they were being "
                        "sent. A file that could not be read is sent once it can be; a changed file has to be sent "
                        "again."),
                     peer);
    qWarning() << "<MainWindow::TellSourceProblems>" << slot->TransferUID.toString() << "unreadable:" << unreadable
               << "changed:" << changed << "changed, nothing sent:" << changedUnsent << "missing:" << missing
               << "not a file:" << notAFile << "unknown:" << unknown;
    Notices()->RemoveNotifications(Notification::Warning, slot->TransferUID);
    Notices()->ShowNotification(TrayRect(), Notification::Warning, RichText::Escaped(sentences.join(" ")),
                                slot->TransferUID, QString(), -1);
}
