#pragma once

// The transfer engine: knows every upload and download of the process,
// starts them through the transport manager, reports them to the
// application through its callbacks and keeps what must survive a restart.
// A process-wide singleton and the message-service client's event sink.
//
// Locks, always taken in this order: the engine lock (EngineLock(), held by
// every C export that touches transfers, every service event and every
// transport callback of a transfer object), then a storage lock, then
// m_Mutex. Nothing takes the engine lock while holding one of the others,
// and nothing waits for another thread while holding it.

#include <atomic>
#include <ctime>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "FileTransfer/DownloadFile.h"
#include "FileTransfer/EngineLinks.h"
#include "FileTransfer/FileLink.h"
#include "FileTransfer/PendingLinks.h"
#include "FileTransfer/TransferIndex.h"
#include "FileTransfer/TransferStorage.h"
#include "FileTransfer/UploadFile.h"
#include "VE2Service/IM2Service.h"
#include "main/SVService.h"
#include "sti/Mutex.h"
#include "sti/Singleton.h"

class CTransportManager;
class CCompletionNotice;

// The engine's millisecond tick from the monotonic clock, wrapping after
// 2^32 ms; differences are taken in unsigned 32-bit arithmetic.
unsigned int GetTickCount();
// Seconds on the monotonic clock, for the engine's ages and paces kept in
// memory; a date that is stored uses time().
time_t MonotonicSeconds();

sti::CRecursiveMutex& EngineLock();

// An id of sixteen zero bytes: no user, no package.
inline bool IsZeroUID(const sti::arrayx<unsigned char, 16>& id) { return id == sti::arrayx<unsigned char, 16>(); }

class CEngineGuard {
 public:
  CEngineGuard() { EngineLock().Grab(); }
  ~CEngineGuard() { EngineLock().Release(); }
  CEngineGuard(const CEngineGuard&) = delete;
  CEngineGuard& operator=(const CEngineGuard&) = delete;
};

// A link announced online to its receiver, re-sent once when the receiver
// has not asked for the package after 65 s.
struct CPrefetchOnlineTracker {
  CFileLink m_Link;
  time_t m_Time = 0;
  bool m_bDone = false;
};

class CTransferManager : public VE2Service::CIM2Service::CIM2ServiceEvents {
 public:
  typedef sti::CSingleton<CTransferManager, sti::CMutex, 170u> Singleton;
  typedef sti::arrayx<unsigned char, 16> UID;
  typedef CTransferStorage<CDownloadFile> DownloadStorage;
  typedef CTransferStorage<CUploadFile> UploadStorage;

  static CTransferManager* Instance() { return Singleton::Instance(); }
  // Null when no engine exists (before the first use, after Finalize).
  static CTransferManager* Existing();

  CTransferManager();
  ~CTransferManager();

  static unsigned int GetMyIP();
  unsigned long PackageUID2ID(const UID& package, TTransferType& kind) const;

  // Start-up and shut-down.
  void Init(const UID& myGuid, unsigned short localPort, bool localConnection);
  void Load();
  void Save();
  EStatus Connect();
  void Disconnect();
  void DeActivate();
  int GetConnectionState() const;
  void DeInit();
  bool IsInitialised() const { return m_Service != nullptr && !m_bDeInitialised; }

  // Activation, queries and clean-up.
  void Activate(bool force);
  bool CheckMyIPAndReconnect();
  void CheckUploads();
  void CheckUpload(unsigned long id, std::shared_ptr<CUploadFile>& upload);
  int GetStatus(unsigned long id);
  // Why the sender could not send a file of transfer `id` (a TD_FILE_PROBLEM).
  int GetFileProblem(unsigned long id, const UID& file);
  // Whether a file of transfer `id` is done (received, or sent and acknowledged).
  bool IsFileDone(unsigned long id, const UID& file);
  void SetStatus(unsigned long id, TD_STATUS status);
  double GetTransferSpeed(unsigned long id);
  unsigned long long GetTransferedSize(unsigned long id);
  long GetUploadsCount();
  long GetDownloadsCount();
  void ResetTransfer(unsigned long id);
  void ResetTransfer();
  UID FindUploadPackageByFile(const UID& file);
  void RemoveDisposedAccessors();
  void RemoveUploadAccessor(unsigned long id);
  void RemoveDownloadAccessor(unsigned long id);
  void KillLoad(unsigned long id, CCloseReason reason);

  // Downloads.
  bool AddDownloadFile(const CFileLink& link);
  bool HasFreeDownloadSlots(unsigned long id);
  bool WakeDownload(unsigned long id);
  // The data session of a download that is connecting: started now when the
  // service is connected, else as soon as it is.
  void StartDownloadSession(const std::shared_ptr<CDownloadFile>& download);

  // Uploads.
  unsigned long AddUploadFile(const CFileLink& link);
  bool AddUploadFileContinue(const CFileLink& link, unsigned long id, bool online);
  // Whether what the link's upload must send fits the service's messages:
  // to a receiver with an id its offer (the mail notice beside a queued
  // offer is left out when it cannot fit), to one known only by address its
  // mail notice. An upload whose offer does not fit is added failed
  // (TDS_ERROR) and nothing of it is sent.
  static bool OfferFits(const CFileLink& link);
  // The link's mail notice with as many of its first files listed as fit
  // the service's message; empty when even a notice that lists none does
  // not fit.
  static std::string MailNotice(const CFileLink& link);
  bool UploadFileByConnectionState(const CFileLink& link, const UID& user);
  bool HasFreeUploadSlots();
  bool WakeUpload(unsigned long id);
  bool ReplacePendingWithWaiting(CUploadFile* placeholder, unsigned long id);
  void SendOfflineQueueMessage(const CFileLink& link);
  bool SendEmailFromLinkAndSleepIfNot(const CFileLink& link);
  bool SendEmailFromLink(const CFileLink& link);
  void SendSleepingMails();

  // Events of the engine's own objects.
  void OnPeerOnline(const UID& user);
  void OnPeerOffline(const UID& user);
  void OnPeerTransferError(const UID& package);
  void OnDownloadFileCompleted(const UID& package, const UID& file, bool flag);
  void OnUploadFileCompleted(const UID& package, const UID& file, bool flag);
  void OnDownloadPackageCompleted(const UID& package, unsigned long id, bool flag);
  void OnUploadPackageCompleted(const UID& package, unsigned long id, bool flag);
  void OnTransferFileInfoRecieved(const UID& package, const UID& file, unsigned long long size,
                                  const std::string& name);
  bool CheckUserOnline(const UID& user);
  void SendOnlineStatusNotification(const UID& user, const UID& package, const char* code, int value);
  void SendOnlineOrOfflineNotifications(const char* code);

  // The message-service client's events (its thread).
  void OnLoginReply(bool ok) override;
  void OnContactConnectionStateChanged(UID userGUID, bool online, const UID& fileID) override;
  void OnConnectionStateChange(VE2Service::EConnectionState state) override;
  void OnNewVersion(EVersionUpdateType type) override;
  bool OnConnectionReq(const CMsgAddr& requestingCID, const UID& requestingGUID,
                       unsigned int connectionContext) override;
  IUploadCallback* OnInitiateUpload(unsigned int connectionContext) override;
  void OnSysMessage(const std::string& text) override;
  void OnSendMail(unsigned int contextID, bool mailSent) override;
  void OnSendOnlineMessage(UID userGUID, unsigned int contextID, bool messageSent) override;
  void OnOnlineMessageRecieved(UID senderGUID, unsigned int contextID, std::string xml) override;
  void OnContactRequestMessageRecieved(UID fromGUID) override;
  void OnFwdGetFileMessageRecieved(std::string fileLink, UID fromGUID) override;
  void OnUserMessageRecieved(std::string xml, UID fromGUID) override;
  void OnNotifyUserOffline(const UID& userGUID, const UID& fileID) override;
  void OnNumberOfOnlineUsersChange(int users) override;

  // Callback registration.
  void RegisterDownloadFileCompletedCallback(DownloadFileCompletedCallback callback) {
    m_DownloadFileCompletedCallback = callback;
  }
  void RegisterUploadFileCompletedCallback(UploadFileCompletedCallback callback) {
    m_UploadFileCompletedCallback = callback;
  }
  void RegisterDownloadPackageCompletedCallback(DownloadPackageCompletedCallback callback) {
    m_DownloadPackageCompletedCallback = callback;
  }
  void RegisterUploadPackageCompletedCallback(UploadPackageCompletedCallback callback) {
    m_UploadPackageCompletedCallback = callback;
  }
  void RegisterUserInfoRequestRecievedCallback(UserInfoRequestRecievedCallback callback) {
    m_UserInfoRequestRecievedCallback = callback;
  }
  void RegisterUserMessageRecievedCallback(UserMessageRecievedCallback callback) {
    m_UserMessageRecievedCallback = callback;
  }
  void RegisterUserStatusRecievedCallback(UserStatusRecievedCallback callback) {
    m_UserStatusRecievedCallback = callback;
  }
  void RegisterTransferRequestRecievedCallback(TransferRequestRecievedCallback callback) {
    m_TransferRequestRecievedCallback = callback;
  }
  void RegisterTransferLinkRecievedCallback(TransferLinkRecievedCallback callback) {
    m_TransferLinkRecievedCallback = callback;
  }
  void RegisterTransferUserStatusRecievedCallback(TransferUserStatusRecievedCallback callback) {
    m_TransferUserStatusRecievedCallback = callback;
  }
  void RegisterTransferFileInfoRecievedCallback(TransferFileInfoRecievedCallback callback) {
    m_TransferFileInfoRecievedCallback = callback;
  }
  void RegisterLog(LogCallback callback) { m_LogCallback = callback; }

  // What the engine sends to the service and the transport manager goes
  // through these links: the real client's unless a test rig set its own
  // (null restores the real ones).
  IEngineLinks& Links();
  void SetLinks(IEngineLinks* links) { m_TestLinks = links; }

  // Read by CXmlHelper::SaveTransfer/LoadTransfer.
  TPendingDirectLinks m_PendingDirectLinks;
  TPendingUploadLinks m_PendingUploadLinks;

 private:
  // The transport manager the client created, or null.
  CTransportManager* Transport() const;
  void FreeUnboundPlaceholders();

  class CServiceLinks : public IEngineLinks {
   public:
    explicit CServiceLinks(CTransferManager& engine) : m_engine(engine) {}
    bool HasClient() const override;
    bool UserIDRequest(const UID& user, const UID& package) override;
    bool SendUserMessage(const std::string& text, const UID& to, const UID& from) override;
    bool SendOnlineMessage(const UID& to, unsigned int context, const std::string& text) override;
    bool SendOfflineMessage(const UID& to, const UID& from, unsigned int context, const std::string& text) override;
    bool SendNotification(unsigned int context, unsigned int deviceType, const UID& to,
                          const std::string& xml) override;
    bool SendFileInfo(const UID& to, const std::string& link, const UID& from) override;
    bool SendContactRequest(const UID& to, const UID& from) override;
    void StartDownload(const UID& peer, const UID& package, IDownloadCallback* download) override;
    void CancelDownload(const UID& package, CCloseReason reason) override;
    void CancelUpload(const UID& package, CCloseReason reason) override;
    bool SetUploadPriority(const UID& package, int priority) override;

   private:
    CTransferManager& m_engine;
  };

  VE2Service::CIM2Service* m_Service = nullptr;
  CServiceLinks m_ServiceLinks{*this};
  std::atomic<IEngineLinks*> m_TestLinks{nullptr};
  std::atomic<LogCallback> m_LogCallback{nullptr};
  sti::CRecursiveMutex m_Mutex;
  std::atomic<DownloadFileCompletedCallback> m_DownloadFileCompletedCallback{nullptr};
  std::atomic<UploadFileCompletedCallback> m_UploadFileCompletedCallback{nullptr};
  std::atomic<DownloadPackageCompletedCallback> m_DownloadPackageCompletedCallback{nullptr};
  std::atomic<UploadPackageCompletedCallback> m_UploadPackageCompletedCallback{nullptr};
  std::atomic<UserInfoRequestRecievedCallback> m_UserInfoRequestRecievedCallback{nullptr};
  std::atomic<UserMessageRecievedCallback> m_UserMessageRecievedCallback{nullptr};
  std::atomic<UserStatusRecievedCallback> m_UserStatusRecievedCallback{nullptr};
  std::atomic<TransferRequestRecievedCallback> m_TransferRequestRecievedCallback{nullptr};
  std::atomic<TransferLinkRecievedCallback> m_TransferLinkRecievedCallback{nullptr};
  std::atomic<TransferUserStatusRecievedCallback> m_TransferUserStatusRecievedCallback{nullptr};
  std::atomic<TransferFileInfoRecievedCallback> m_TransferFileInfoRecievedCallback{nullptr};
  std::map<unsigned long, unsigned int> m_UploadCheckTicks;
  std::map<unsigned long, CPrefetchOnlineTracker> m_PrefetchTrackers;
  std::map<unsigned long, CFileLink> m_MailsInFlight;
  std::map<std::string, std::string> m_QueuedMessages;
  std::list<CFileLink> m_SleepingMails;
  std::set<UID> m_AskedPackages;
  std::map<std::string, bool> m_StatusQueries;
  std::atomic<unsigned long long> m_ConnectionState{0};
  std::atomic<bool> m_bActive{false};
  std::atomic<unsigned int> m_MyIP{0};
  std::atomic<bool> m_bShuttingDown{false};
  bool m_bLoaded = false;
  time_t m_LastDirectLinksTime;
  CTransferIndex m_Index;
  // Uploads handed to incoming sessions and not yet bound to a stored
  // upload, with the tick they were made at; freed once no session holds
  // them, or once they waited too long for a session that never came.
  struct CPlaceholder {
    std::shared_ptr<CUploadFile> m_Upload;
    unsigned int m_Made = 0;
  };
  std::map<CUploadFile*, CPlaceholder> m_Placeholders;
  std::atomic<unsigned int> m_PlaceholderTimeout{kPlaceholderTimeout};
  // Downloads set to connecting while the service was not connected: their
  // data sessions start once it is.
  std::set<unsigned long> m_DownloadsToStart;
  bool m_bDeInitialised = false;
  // Accepted connection requests: context -> the requesting user as the
  // service named it, until the session's set-up arrives.
  std::map<unsigned int, UID> m_AcceptedRequests;

  // ---- Operations on running transfers, peer notices, messages ----------
 public:
  // Downloads.
  bool CancelDownload(unsigned long id);
  bool NotifyCancelDownload(unsigned long id);
  bool PauseDownload(unsigned long id, int value, bool silent);
  bool SleepDownload(unsigned long id);
  bool ResumeDownload(unsigned long id, bool silent);
  bool RelocateDownload(unsigned long id);
  bool RetrieveDownloadFileList(unsigned long id);
  bool Reconnect(unsigned long id);

  // Uploads.
  bool CancelUpload(unsigned long id);
  void NotifyCancelUpload(unsigned long id);
  bool PauseUpload(unsigned long id, bool byPeer);
  bool ResumeUpload(unsigned long id, bool byPeer);
  bool SleepUpload(unsigned long id);
  static int GetUploadPriority(const UID& id);
  bool SetUploadPriority(const UID& id, int priority);

  // Peer notices received.
  bool NotifyPauseUpload(unsigned long id, int value);
  bool NotifyPauseDownload(unsigned long id, int value);
  bool NotifyResumeUpload(unsigned long id, int noFreeSlot);
  bool NotifyResumeDownload(unsigned long id, int noFreeSlot);
  bool NotifyReconnect(unsigned long id);
  bool NotifyOnlineUpload(unsigned long id);
  bool NotifyOnlineDownload(unsigned long id);
  bool NotifyOfflineUpload(unsigned long id);
  bool NotifyOfflineDownload(unsigned long id);
  void NotifyInReceiverQueue(unsigned long id);
  void NotifyInSenderQueue(unsigned long id);
  bool NotifyUploadStatus(unsigned long id, int status);
  bool NotifyDownloadStatus(unsigned long id, int status);
  // Acts on a peer event in a user message; false when the text is none.
  bool HandlePeerEvent(const std::string& text, const UID& from);

  // Packages received whole, kept until their sender is known to have heard
  // it: the close of the session that carried the last byte may never have
  // left (this side crashed, was killed, lost power or the connection right
  // at the end), and a sender not told waits for ever. Kept on disk beside
  // the download index, written before the application hears of the end;
  // told again at each sign-in and whenever the sender asks about the
  // package (CCompletionNotice), also after the download itself is gone.
  void RecordCompletion(const UID& package, const UID& sender);
  // A notice ended; `heard` when the sender took it or no longer has the
  // package: the package is forgotten. `senderHasNone`: the sender refused
  // the session, it has no upload for us at all; none of its packages is
  // left to tell.
  void CompletionNoticeEnded(const UID& package, CCompletionNotice* notice, bool heard, bool senderHasNone);
  // At sign-in: one notice per sender; each heard starts the next of its
  // sender.
  void TellCompletionsAtSignIn();
  // Starts the notice of a package unless one runs.
  void TellCompletion(const UID& package);
  static constexpr std::size_t kMaxCompletions = 64;
  static constexpr time_t kCompletionLifetime = 14 * 24 * 3600;

  // User messages.
  bool SendUserMessage(const UID& user, const std::string& text);
  bool SendUserQueuedMessage(const UID& user, const std::string& text);
  bool RequestContactInfo(const UID& user);
  // Sends or queues the waiting text of a user whose state just arrived.
  void DeliverQueuedMessage(const UID& user, bool online);

  // Transfer requests to users who may be offline.
  bool SendFileInfo(const UID& user, const CFileLink& link);
  void SendPendingDirectLinks();
  void RemovePendingMessage(const UID& package);
  // Sends the pending transfer request of a package whose sender is online.
  void SendPendingDirectLink(const UID& user, const UID& package);
  // Drops mail requests the service never confirmed.
  void ExpireMailsInFlight();

  static constexpr std::size_t kMaxQueuedMessageBytes = 2000;
  // How long an incoming session's placeholder may wait for its session (ms).
  // The transport makes the session within a pass of its loop after the
  // service's set-up message; what has none after a minute never gets one
  // (a set-up the transport refused, a duplicate token), and must not hold
  // one of the few places for incoming sessions.
  static constexpr unsigned int kPlaceholderTimeout = 60000;
  void SetPlaceholderTimeout(unsigned int milliseconds) { m_PlaceholderTimeout = milliseconds; }
  static constexpr time_t kMailInFlightLifetime = 3600;

 private:
  std::map<unsigned long, time_t> m_MailsInFlightSince;

  // Under the engine lock.
  struct CCompletion {
    UID m_Sender;
    time_t m_Time = 0;
    std::shared_ptr<CCompletionNotice> m_Notice;
  };
  std::map<UID, CCompletion> m_Completions;
  // Ended notices until no session holds them.
  std::vector<std::shared_ptr<CCompletionNotice>> m_RetiredNotices;
  void FreeEndedNotices();
  // The package was asked about by `from`: told when it is one received
  // whole from that user. False when it is none.
  bool AnswerWithCompletion(const UID& package, const UID& from);
  void ForgetCompletion(const UID& package);
  std::map<UID, CCompletion>::iterator EraseCompletion(std::map<UID, CCompletion>::iterator it);
  void LoadCompletions();
  void WriteCompletions();
  // Drops what is too old, then the oldest beyond the bound.
  void TrimCompletions();
};
