#pragma once

// The model of one upload or download as the transfers list shows it. It
// mirrors a library transfer (known by its package id and, once registered,
// by the library's id), keeps what the library does not (peer, files, pause
// reason, approval, list texts), turns the polled library status into the
// displayed one and stores itself in a "TransferSlot V1" file. GUI thread.

#include <QDataStream>
#include <QList>
#include <QObject>
#include <QPixmap>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QUuid>

#include "sv.h"

class QNetworkReply;
class QTreeWidgetItem;
class TransferLink;
class UserContact;

class TransferSlotFile
{
public:
    TransferSlotFile() = default;
    TransferSlotFile(const QString& fileGuid, const QString& fileName, unsigned long long fileSize);
    explicit TransferSlotFile(QDataStream& stream);

    // Where the library keeps this file's partial data of a download.
    QString GetIncomingFilePath() const;
    void Serialize(QDataStream& stream) const;

    QUuid FileGUID;
    QString FileName;
    unsigned long long FileSize = 0;
};

// Where the end of a transfer stands: which kind of end runs, the step it
// is at, and how far that step's write has come. The steps, in their order,
// are those of transferending.cpp's head comment.
struct TransferEnd {
    enum class Kind {
        // Completed: delivered (a download), recorded, the slot goes.
        Completed,
        // Ended otherwise (removed, corrupted): recorded, the slot goes.
        Finished,
        // Ended by the user: recorded as it stood, then the library's
        // transfer is cancelled and the slot goes.
        Cancelled,
        // A package stopped for a file its sender did not deliver: what
        // arrived is delivered and recorded, and the slot stays.
        Delivery,
    };
    enum class Step {
        None,               // no end runs
        ListFiles,          // 1
        PlaceFiles,         // 2
        NameFiles,          // 2, new names on disk before their data moves
        NoteWhereFilesAre,  // 3
        Record,             // 4
        NameRecipient,      // 4, an upload's share
        Close,              // 5
    };
    // The step's write: not asked yet, on the data files' writer (the end
    // goes on at its report), or on disk.
    enum class Write { NotYet, OnItsWay, Written };
    Kind kind = Kind::Completed;
    Step step = Step::None;
    Write write = Write::NotYet;
    // A write failed: how many supervision passes to wait before the step
    // is tried again.
    int retryPasses = 0;
};

QDataStream& operator<<(QDataStream& stream, const QList<TransferSlotFile*>& files);
QDataStream& operator>>(QDataStream& stream, QList<TransferSlotFile*>& files);

class TransferSlot : public QObject
{
    Q_OBJECT
public:
    TransferSlot();
    TransferSlot(TransferLink* link, SV::TransferType type, SV::PauseReasonState pauseReason, bool pendingApproval);
    explicit TransferSlot(QDataStream& stream);
    ~TransferSlot() override;

    void FillFromTransferLink(TransferLink* link);
    void Init();

    QString GetFormatedFileNamesString() const;
    bool HasFreeSlots() const;
    bool UpdateContactInfo(UserContact* contact);

    bool Pause();
    bool Resume();
    bool Cancel();
    // Lets the library go of the transfer; a download not completed loses
    // its partial data, except that of the files in `keep`.
    bool Finish(const QSet<QUuid>& keep = {});
    bool Relocate();
    void Reconnect(bool callLibrary);

    bool Update(bool force);
    virtual void OnTransferStatusChanged(SV::TransferStatus previous);
    void SendPeerStatusRequest();
    virtual void OnPeerStatusReceived(SV::TransferStatus status);

    void OnPausedByPeer(SV::PauseReasonState reason);
    void OnResumedByPeer();
    void OnCanceledByPeer();
    void OnReconnectByPeer();
    void OnPeerOnline();
    void OnPeerOffline();
    void OnPeerNoSlots();

    bool Save(const QString& path);
    void Serialize(QDataStream& stream);
    static TransferSlot* Load(const QString& path);

    static bool CreatedDateTimeLessThanComparer(TransferSlot* a, TransferSlot* b);
    static bool TransferNameLessThanComparer(TransferSlot* a, TransferSlot* b);
    static bool TransferDataTypeLessThanComparer(TransferSlot* a, TransferSlot* b);
    static bool TransferSizeLessThanComparer(TransferSlot* a, TransferSlot* b);
    static bool PeerNameLessThanComparer(TransferSlot* a, TransferSlot* b);
    static bool PeerAddressLessThanComparer(TransferSlot* a, TransferSlot* b);
    static bool TransferStatusLessThanComparer(TransferSlot* a, TransferSlot* b);

    qint64 CreatedDateTime = 0;
    SV::TransferType TransferType = SV::Upload;
    QUuid TransferUID;
    QUuid ShareUID;
    QString URL;
    QUuid PeerUID;
    QString PeerName;
    QString PeerAddress;
    QString Message;
    bool PendingApproval = false;
    bool ReservedFlag = false;
    SV::PauseReasonState PauseReason = SV::NoPauseReason;
    qint32 FileCount = 0;
    QString Folder;
    QList<TransferSlotFile*> Files;
    QString TransferName;
    QString TransferDataType;
    unsigned long long TransferSize = 0;
    QPixmap PeerPixmap;
    QPixmap FilePixmap;
    // StatusHoldTime, LastActionTime, InitTime, ReconnectTime and RateTime
    // are AppClock::MonotonicMs readings: they time waits, never dates.
    qint64 StatusHoldTime = 0;
    SV::TransferStatus NativeStatus = SV::UNKNOWN;
    SV::TransferStatus EffectiveStatus = SV::UNKNOWN;
    SV::TransferStatus DisplayedStatus = SV::UNKNOWN;
    unsigned long long TransferredSize = 0;
    double Progress = 0.0;
    QString FileNamesToolTip;
    QString StatusText;
    QString ProgressText;
    QString DetailsText;
    unsigned long long NativeID = 0;
    qint64 LastActionTime = 0;
    bool ActionsEnabled = false;
    qint64 InitTime = 0;
    qint64 ReconnectTime = 0;
    qint32 ReconnectCount = 0;
    bool ReconnectReported = false;
    int PeerState = 0;
    qint64 RateTime = 0;
    unsigned long long RateBytes = 0;
    double TransferRate = 0.0;
    QTreeWidgetItem* TreeItem = nullptr;
    bool NeedsRefresh = false;
    bool Dirty = false;
    bool NamesDirty = true;
    QPointer<QNetworkReply> PeerStatusReply;
    // The files the library reported done (received whole, or sent); kept
    // for this run only.
    QSet<QUuid> FilesDone;
    // A download: the user was told which files the sender did not deliver,
    // and of how many of them the library did not know why yet (told again
    // once it learns more, as after a restart before the sender answers).
    bool MissingFilesTold = false;
    int MissingCausesUnknown = 0;
    // Which files (and why) that notice names: a later stop for other files
    // is told anew, one for the same files leaves the notice as it is.
    QString MissingTold;
    // An upload: its sources were looked at for why they were not sent (once
    // a stop, as a large share is not opened on every pass), and which files
    // the user was told of.
    bool SourcesChecked = false;
    QString SourcesTold;
    // How far its end has come in this run (transferending.cpp); not
    // stored: a start runs the end again from what is on disk.
    TransferEnd End;

    static bool _Connected;
    static bool ForceRefresh;
    static bool ForceActivateTransfers;
    static bool HasFreeUploadSlots;
    static bool HasFreeDownloadSlots;

public slots:
    void OnPeerStatusReplyFinished();

private:
    bool IsDownload() const { return TransferType == SV::Download; }
    void ResetReconnectMark();
    void SetPeerState(int state);
    void MarkReconnectReported();
    void TakeDisplayedStatus(SV::TransferStatus status);
    void DropPeerStatusReply();
    QString BuildStatusText() const;
    QString BuildDetailsText() const;
    void AssignText(QString& field, const QString& text, bool& changed);
};
