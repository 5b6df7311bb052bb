#pragma once

// Every data session of the process and the scheduling of download
// connection attempts. Lives on the "TransportManager" thread: records,
// timers and socket events reach it only there, so nothing is locked.

#include <map>

#include "TransportManager/TransportCallback.h"
#include "TransportManager/TransportServiceLink.h"
#include "sti/Time.h"

class CDownloadHandler;
class CUploadHandler;
class CTransportManagerHandler;
class CSessionInfoBase;

class ISessionManagerBase : public sti::ITimeEventHandler {
 public:
  // Takes a session being destroyed out of the manager's tables.
  virtual EStatus deleteSession(CSessionInfoBase* session) = 0;
};

// One data session; owned by its manager's tables until its handler or the
// manager frees it.
class CSessionInfoBase {
 public:
  CSessionInfoBase(ISessionManagerBase& manager, const TransportUID& peer, const TransportUID& file,
                   ITransportCallback* callback);
  CSessionInfoBase(ISessionManagerBase& manager, ITransportCallback* callback);
  virtual ~CSessionInfoBase();
  CSessionInfoBase(const CSessionInfoBase&) = delete;
  CSessionInfoBase& operator=(const CSessionInfoBase&) = delete;

  const TransportUID& GetPeer() const { return m_peer; }
  void SetPeer(const TransportUID& peer) { m_peer = peer; }
  const TransportUID& GetFile() const { return m_file; }
  void SetFile(const TransportUID& file) { m_file = file; }
  ESVSessionState GetState() const { return m_state; }
  void SetState(ESVSessionState state);
  ITransportCallback* GetCallback() const { return m_callback; }
  void SetCallback(ITransportCallback* callback);
  CTransportManagerHandler* GetSessionHandler() const { return m_handler; }
  void SetSessionHandler(CTransportManagerHandler* handler) { m_handler = handler; }
  TransportPeerAddress GetPeerID() const { return m_peerAddress; }
  void SetPeerID(TransportPeerAddress address) { m_peerAddress = address; }
  int GetTries() const { return m_tries; }
  void SetTries(int tries) { m_tries = tries; }
  // True when this was the last try of the series.
  bool DecTries() { return m_tries-- == 1; }
  unsigned long long GetToken() const { return m_token; }
  void SetToken(unsigned long long token) { m_token = token; }
  int GetEventID() const { return m_eventID; }
  void SetEventID(int id) { m_eventID = id; }
  ISessionManagerBase& GetManager() const { return m_manager; }

  // One pending timer at most: 33 when one is already there.
  EStatus RegisterTimeout(sti::ITimeEventHandler* handler, const sti::Time& when);
  EStatus RescheduleTimeout(const sti::Time& when);
  void CancelTimeout();

  void sendXML(const std::string& text);
  void CloseSession(CCloseReason reason);
  EStatus SetPriority(int priority);
  // Ends the session: through its handler when connected, else at once
  // (the record is freed).
  void notifyCancel(CCloseReason reason);

 private:
  TransportUID m_peer;
  TransportUID m_file;
  int m_eventID = -1;
  ESVSessionState m_state = eSessionNew;
  TransportPeerAddress m_peerAddress = 0;
  int m_tries = 0;
  unsigned long long m_token = 0;
  CTransportManagerHandler* m_handler = nullptr;
  ITransportCallback* m_callback = nullptr;
  ISessionManagerBase& m_manager;
};

class CDownloadsManager;
class CUploadsManager;

class CDownloadSessionInfo : public CSessionInfoBase {
 public:
  CDownloadSessionInfo(CDownloadsManager& manager, const TransportUID& peer, const TransportUID& file,
                       IDownloadCallback* callback);

  IDownloadCallback* GetDownloader() const { return static_cast<IDownloadCallback*>(GetCallback()); }
  void SetDownloader(IDownloadCallback* callback) { SetCallback(callback); }
  CDownloadHandler* GetDownloadHandler() const;
  void markConnectAttempt() { m_lastConnectAttempt = sti::Time::GetCurrentTime(); }
  const sti::Time& getLastConnectAttempt() const { return m_lastConnectAttempt; }
  // The data socket went away: try again later unless the session was closed.
  void notifySocketDisconnect();

  EStatus RequestPackageDetails(const TransportUID& package);
  EStatus RequestFileDetails(const TransportUID& package, const TransportUID& file);
  EStatus RequestFileSegment(const TransportUID& file, unsigned long long start, unsigned long long end);
  EStatus SendFileError(const TransportUID& file, CCloseReason reason);

  CDownloadsManager& GetDownloadsManager() const { return m_downloads; }

 private:
  CDownloadsManager& m_downloads;
  sti::Time m_lastConnectAttempt;
};

class CUploadSessionInfo : public CSessionInfoBase {
 public:
  CUploadSessionInfo(CUploadsManager& manager, IUploadCallback* callback);
  IUploadCallback* GetUploader() const { return static_cast<IUploadCallback*>(GetCallback()); }
  void SetUploader(IUploadCallback* callback) { SetCallback(callback); }
  CUploadsManager& GetUploadsManager() const { return m_uploads; }

 private:
  CUploadsManager& m_uploads;
};

// Download sessions by timer id and by package; the timer handler of all
// of them.
class CDownloadsManager : public ISessionManagerBase {
 public:
  CDownloadsManager(ITransportServiceClient* service, IDataSessionStarter* starter, const STransportTimings& timings);
  ~CDownloadsManager() override;

  EStatus AddDownload(const TransportUID& peer, const TransportUID& file, IDownloadCallback* callback);
  EStatus CancelDownload(const TransportUID& file, CCloseReason reason);
  EStatus InitiateConnect(const TransportUID& peer, const TransportUID& file, TransportPeerAddress peerAddress);
  EStatus OnConnectionRequestReply(unsigned int context, unsigned int token, EConnectionReqStatus status);
  EStatus OnInitiateDownload(unsigned int context, TransportPeerAddress peer, unsigned long long token,
                             const sti::CFullIPAddress& handshakeServer);
  EStatus ReconnectDownloadSession(CDownloadSessionInfo* session);
  // A session whose data connect failed or timed out: try again after the
  // series back-off.
  EStatus OnDataConnectFailed(CDownloadSessionInfo* session);
  EStatus HandleTimeout(int eventId, const sti::Time& now, void* data) override;
  // A timer that ended without being rescheduled leaves the timer table.
  EStatus HandleCancelEvent(int eventId, void* data) override;
  EStatus deleteSession(CSessionInfoBase* session) override;
  void Close();

  const STransportTimings& Timings() const { return m_timings; }
  size_t SessionCount() const { return m_files.size(); }
  size_t TimerCount() const { return m_timers.size(); }
  CDownloadSessionInfo* FindByFile(const TransportUID& file) const;
  // True when a session has a data connection, open or being opened.
  bool HasDataConnection() const;

 private:
  EStatus scheduleConnect(CDownloadSessionInfo* session, int delayMs);
  sti::Time calcReconnectTime(const sti::Time& last, int delayMs) const;
  static sti::Time after(int ms);

  std::map<int, CDownloadSessionInfo*> m_timers;
  std::map<TransportUID, CDownloadSessionInfo*> m_files;
  ITransportServiceClient* m_service;
  IDataSessionStarter* m_starter;
  STransportTimings m_timings;
};

// Upload sessions by connection token and, once the peer named it, by
// package. Upload sessions have no timers.
class CUploadsManager : public ISessionManagerBase {
 public:
  explicit CUploadsManager(IDataSessionStarter* starter);
  ~CUploadsManager() override;

  EStatus OnInitiateUpload(unsigned int context, TransportPeerAddress peer, unsigned long long token,
                           IUploadCallback* callback, const sti::CFullIPAddress& handshakeServer);
  EStatus SetUploadFile(unsigned long long token, const TransportUID& file);
  EStatus SetUploadPriority(const TransportUID& file, int priority);
  EStatus CancelUpload(const TransportUID& file, CCloseReason reason);
  EStatus HandleTimeout(int, const sti::Time&, void*) override { return eSuccess; }
  EStatus deleteSession(CSessionInfoBase* session) override;
  void Close();

  size_t SessionCount() const { return m_tokens.size(); }
  size_t FileCount() const { return m_files.size(); }

 private:
  std::map<unsigned long long, CUploadSessionInfo*> m_tokens;
  std::map<TransportUID, CUploadSessionInfo*> m_files;
  IDataSessionStarter* m_starter;
};

class CTransportSessions {
 public:
  CTransportSessions(ITransportServiceClient* service, IDataSessionStarter* starter,
                     const STransportTimings& timings = STransportTimings());

  EStatus AddDownload(const TransportUID& peer, const TransportUID& file, IDownloadCallback* callback) {
    m_downloads.AddDownload(peer, file, callback);
    return eSuccess;
  }
  EStatus CancelDownload(const TransportUID& file, CCloseReason reason) {
    m_downloads.CancelDownload(file, reason);
    return eSuccess;
  }
  EStatus CancelUpload(const TransportUID& file, CCloseReason reason) {
    m_uploads.CancelUpload(file, reason);
    return eSuccess;
  }
  EStatus InitiateConnect(const TransportUID& peer, const TransportUID& file, TransportPeerAddress address) {
    return m_downloads.InitiateConnect(peer, file, address);
  }
  EStatus OnConnectionRequestReply(unsigned int context, unsigned int token, EConnectionReqStatus status) {
    return m_downloads.OnConnectionRequestReply(context, token, status);
  }
  EStatus OnInitiateDownload(unsigned int context, TransportPeerAddress peer, unsigned long long token,
                             const sti::CFullIPAddress& handshakeServer) {
    return m_downloads.OnInitiateDownload(context, peer, token, handshakeServer);
  }
  EStatus OnInitiateUpload(unsigned int context, TransportPeerAddress peer, unsigned long long token,
                           IUploadCallback* callback, const sti::CFullIPAddress& handshakeServer) {
    return m_uploads.OnInitiateUpload(context, peer, token, callback, handshakeServer);
  }
  EStatus SetUploadFile(unsigned long long token, const TransportUID& file) {
    return m_uploads.SetUploadFile(token, file);
  }
  EStatus SetUploadPriority(const TransportUID& file, int priority) {
    return m_uploads.SetUploadPriority(file, priority);
  }
  EStatus ReconnectDownloadSession(CDownloadSessionInfo* session) {
    return m_downloads.ReconnectDownloadSession(session);
  }
  // Tunnels have no behaviour in this system.
  EStatus OpenTunnel(TransportPeerAddress, TransportPeerAddress, unsigned long long) { return eSuccess; }
  EStatus Close() {
    m_uploads.Close();
    m_downloads.Close();
    return eSuccess;
  }

  // A data connection is open or being opened (every upload session has
  // one); sessions that only wait for a timer or the service have none.
  bool HasDataConnection() const { return m_uploads.SessionCount() > 0 || m_downloads.HasDataConnection(); }

  CDownloadsManager& Downloads() { return m_downloads; }
  CUploadsManager& Uploads() { return m_uploads; }

 private:
  CDownloadsManager m_downloads;
  CUploadsManager m_uploads;
};
