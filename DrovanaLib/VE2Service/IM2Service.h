#pragma once

// The library's client of the central message service: finds a server node
// through the load balancer, connects directly or through the HTTP tunnel,
// signs in, keeps the session alive, reconnects after failures, sends the
// system's messages and delivers every service event to one sink. One per
// process; its "VE2Service" thread owns the connection and all connection
// state. Other threads reach it through thread commands; the fields they
// read are atomics.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "TransportManager/TransportManager.h"
#include "VE2Service/Communicator.h"
#include "main/SettingsManager.h"
#include "VE2Service/RoutingStrategy.h"
#include "VE2Service/ServiceMessages.h"
#include "net/NetworkThread.h"
#include "net/ProxySocket.h"
#include "sti/Mutex.h"
#include "sti/Singleton.h"
#include "sti/arrayx.h"

class IUploadCallback;

// The client takes every message its connection brings.
class CIM2ClientMsgSockVerifier : public IMessageVerifier {
 public:
  EStatus VerifyMessage(const CMessageData&, const CSocketData&) override { return eSuccess; }
};

// The service's hosts as "host:port" texts from the library settings (the
// environment overrides them). Each names a temporary: pass it straight to
// CIM2Service::Init, which copies it.
#define SARVEL_LB_HOST (CSettingsManager::Singleton::Instance()->m_LBHost.Get().c_str())
#define SARVEL_HTS_HOST (CSettingsManager::Singleton::Instance()->m_HTSHost.Get().c_str())
#define SARVEL_HS_HOST (CSettingsManager::Singleton::Instance()->m_HSHost.Get().c_str())

namespace VE2Service {

class CIM2Service;
// Defined by the tests alone: reaches the client's seams.
class CIM2ServiceTestSeam;

enum EPluginState : int {
  PL_DISCONNECTED = 0,
  PL_LB_ACCESS_CONNECTING = 1,
  PL_LB_ACCESS = 2,
  PL_AFTER_LB_ACCESS = 3,
  PL_CONNECTING = 4,
  PL_CONNECTED_BEFORE_LOGIN = 5,
  PL_FAILED_LB_CONNECT = 6,
  PL_FAILED_SN_CONNECT = 7,
  PL_CONNECTED = 8,
};

// The state's name; "PL_UNKNOWN" for any other value.
const char* _p(int state);

enum EConnectionState : int { eDisconnected = 0, eConnecting = 1, eFailed = 2, eConnected = 3 };

enum EProxyType : int { eProxyNone = 0, eProxySocks4 = 1, eProxySocks5 = 2, eProxyHttpTunnel = 3 };

// The client's clock rules. "Seconds" of the service (reply limits, list
// freshness, keep-alive interval and grace, back-off) last secondMs
// milliseconds; tests shorten them.
struct SClientTimings {
  int secondMs = 1000;
  int replyLimitSeconds = 30;
  int listFreshSeconds = 30;
  int keepAliveGraceSeconds = 200;
  // The wait before the next attempt after a failed one: the first, doubled
  // after every further failure up to the longest, each drawn between its
  // half and its whole so that clients spread out. A service that is back
  // is reached within the longest wait.
  int retryFirstMs = 1000;
  int retryLongestMs = 15000;
  // A Connect asked for while a retry waits tries at once, unless the last
  // attempt is more recent than this.
  int connectAgainMs = 1000;
  int idleSleepMs = 500;
  int failedIdleSleepMs = 1000;
  int logoutWaitMs = 2000;
};

// What the client hands to the transport manager. The transport manager's
// code implements it and registers a factory (SetTransportManagerFactory);
// the client's thread start-up calls the factory once and keeps the object
// for the client's life.
class ITransportManagerLink {
 public:
  virtual ~ITransportManagerLink() = default;
  virtual void OnConnectionRequestReply(unsigned int connectionContext, unsigned int connectionToken,
                                        unsigned char status) = 0;
  virtual void OnInitiateDownload(unsigned int connectionContext, const CMsgAddr& peer,
                                  unsigned long long connectionToken, const sti::CFullIPAddress& handshakeServer) = 0;
  virtual void OnInitiateUpload(unsigned int connectionContext, const CMsgAddr& peer,
                                unsigned long long connectionToken, IUploadCallback* callback,
                                const sti::CFullIPAddress& handshakeServer) = 0;
  virtual void OnUserIDReply(const CServiceUID& userGUID, const CServiceUID& fileID, const CMsgAddr& userID) = 0;
};

// Creates (and starts) the transport manager; runs on the "VE2Service"
// thread during its start-up. Null result: the client runs without one.
typedef ITransportManagerLink* (*TransportManagerFactory)(CIM2Service& client);
void SetTransportManagerFactory(TransportManagerFactory factory);

// Each connection's handler: a socket error is the client's to handle.
class CIM2SockHandler : public CMsgSockHandler {
 public:
  CIM2SockHandler(CCommunicator* communicator, CIM2Service* client);
  ~CIM2SockHandler() override;
  EStatus HandleError(EStatus status) override;

 private:
  CIM2Service* m_client;
};

class CClientRoutingStrategy : public CNoForwardRoutingStrategy {
 public:
  CClientRoutingStrategy(CIM2Service* client, CMsgSockHandler* defaultHandler);
  // A connection that goes away is a communication error first.
  EStatus UnregisterSocket(CMsgSockHandler* handler) override;

 private:
  CIM2Service* m_client;
};

class CIM2Service : public sti::CNetworkThread, public CCommandHandler {
 public:
  typedef sti::CSingleton<CIM2Service, sti::CMutex, 180u> Singleton;
  typedef sti::arrayx<unsigned char, 16ul> UID;

  enum EIM2ServiceCommand : unsigned int {
    eConnectCommand = 1,
    eDisconnectCommand = 2,
    eSendMessageCommand = 3,
    // Our own: the logout of Logout(), sent on this thread.
    eLogoutCommand = 4,
    // Our own: wakes the thread from its idle pause to see a stop request.
    eWakeCommand = 5,
  };

  // The receiver of the client's events; every event comes on the
  // "VE2Service" thread, those of incoming messages with serviceLock held.
  class CIM2ServiceEvents {
   public:
    virtual void OnInit() {}
    virtual void OnLoginReply(bool) {}
    virtual void OnContactConnectionStateChanged(UID userGUID, bool online, const UID& fileID) = 0;
    virtual void OnConnectionStateChange(EConnectionState state) = 0;
    virtual void OnNewVersion(EVersionUpdateType type) = 0;
    virtual bool OnConnectionReq(const CMsgAddr& requestingCID, const UID& requestingGUID,
                                 unsigned int connectionContext) = 0;
    virtual IUploadCallback* OnInitiateUpload(unsigned int connectionContext) = 0;
    virtual void OnSysMessage(const std::string&) {}
    virtual void OnSendMail(unsigned int contextID, bool mailSent) = 0;
    virtual void OnSendOnlineMessage(UID userGUID, unsigned int contextID, bool messageSent) = 0;
    virtual void OnOnlineMessageRecieved(UID senderGUID, unsigned int contextID, std::string xml) = 0;
    virtual void OnContactRequestMessageRecieved(UID fromGUID) = 0;
    virtual void OnFwdGetFileMessageRecieved(std::string fileLink, UID fromGUID) = 0;
    virtual void OnUserMessageRecieved(std::string xml, UID fromGUID) = 0;
    virtual void OnNotifyUserOffline(const UID& userGUID, const UID& fileID) = 0;
    virtual void OnNumberOfOnlineUsersChange(int users) = 0;
    virtual void OnHostUnreachable(const CMsgAddr&, unsigned short, unsigned int) {}

   protected:
    ~CIM2ServiceEvents() = default;
  };

  static const unsigned short kLBPort = 1864;
  static const unsigned short kHTSPort = 80;
  static const unsigned short kHSPort = 1864;
  static const unsigned short kSoftwareMinorVersion = 21;
  static const unsigned long kMaxBodySize = 16384;

  explicit CIM2Service(CCommunicator* communicator = nullptr);
  ~CIM2Service() override;

  // Host texts may carry ":port" to replace the default port.
  bool Init(CIM2ServiceEvents* events, const UID& myGUID, unsigned short antPort, bool antLocalConnections,
            const char* lbHost, const char* htsHost, const char* hsHost, bool autoReconnect);
  // Before Init only.
  void SetTimings(const SClientTimings& timings) { m_timings = timings; }

  EStatus Connect();
  EStatus Disconnect();
  // A disconnect, then a connect.
  EStatus Reconnect();
  // Posted to the client thread and awaited (at most logoutWaitMs).
  EStatus Logout();
  void SetAutoReconnect(bool on) { m_autoReconnect = on; }
  void EnableProxy(EProxyType type, const sti::CFullHostAddress& address);
  void SetProxyAuth(const std::string& user, const std::string& password);
  void DisableProxy();
  EConnectionState GetConnectionState() const;
  EPluginState GetPluginState() const { return m_pluginState.load(); }
  int GetAntLocalPort() const;
  unsigned int GetMyCID() const { return m_myCID.load(); }
  // Null until the client's thread has started.
  ITransportManagerLink* GetTransportManager() const { return m_transportLink.load(); }
  // --- transport forwarders (any thread; eNotFound without a transport
  // manager, or with one that is not the library's CTransportManagerLink) ---
  EStatus AddDownloadFile(const UID& peer, const UID& file, IDownloadCallback* callback);
  EStatus CancelDownload(const UID& file, CCloseReason reason);
  EStatus CancelUpload(const UID& file, CCloseReason reason);
  EStatus SetUploadPriority(const UID& file, CTransportManager::UploadPriority priority);
  // True on the client thread inside a message's handling (serviceLock held).
  bool IsHandlingMessage() const;

  // --- sending (any thread; false unless signed in) ------------------------------
  // `now`: written at once, on the client thread only.
  template <class T>
  bool SendMessage(const T& message, unsigned int sourceClient, bool now = false);
  // Whether a transfer's offer text fits the online and the queued message
  // that carry it, and whether a mail notice's text fits its own: a message
  // over kMaxBodySize is never sent, signed in or not, so a transfer that
  // needs one cannot go on.
  static bool OfferFitsMessages(const std::string& text);
  static bool NotificationFitsMessage(const std::string& xml);

  bool UserIDRequest(const UID& userGUID, const UID& fileID);
  bool RequestConnection(unsigned int peerCID, unsigned int connectionContext);
  bool ReplyToConnectionRequest(unsigned int requestingCID, unsigned int connectionContext,
                                unsigned int connectionToken, EConnectionReqStatus status);
  bool SendMail(unsigned int contextID, const char* xml);
  bool SendNotification(unsigned int contextID, unsigned int deviceType, const UID& toUserGUID, const char* xml);
  bool SendOfflineMessage(UID userGUID, UID senderGUID, unsigned int contextID, const char* xml);
  bool SendOnlineMessage(UID userGUID, unsigned int contextID, const char* xml);
  bool SendContactRequestMessage(UID toGUID, UID fromGUID);
  bool SendUserMessage(const char* text, UID toGUID, UID fromGUID);
  // On the client thread the request is handed to the connection before this
  // returns (written to the socket unless earlier bytes still wait there), not
  // queued behind the handler that asks: its caller forgets it once sent. On
  // any other thread it is queued as every message is.
  bool SendFileInfo(const UID& toGUID, const char* fileLink, const UID& fromGUID);
  bool SendStatistics(const char* data);
  bool SendSysMessage(const char* guidBase64, const char* text);
  void NotifyUserOffline(const UID& userGUID, const UID& fileID);

  // --- thread and message handling ----------------------------------------------------
  // The loop waits only in onIdle's pause (see IdlePause).
  int main() override;
  // Raises the stop for the pause and wakes the thread to see it.
  EStatus onBeforeShutdown() override;
  EStatus onStartup() override;
  EStatus onShutdown() override;
  void onIdle() override;
  EStatus dispatchMessage(unsigned cmd, MessageStream* args) override;
  EStatus HandleMessage(CMsgSockHandler* handler, const CMessageHeader& header, CMessageStream& body) override;
  using CCommandHandler::HandleMessage;

  // A connection failed or went away (socket handler, routing strategy);
  // `handler` is its socket handler.
  void HandleCommError(CMsgSockHandler* handler);

 private:
  bool RealConnect();
  bool RealDisconnect();
  bool GetAvailableSNList();
  bool ConnectToSN(const SSNInfo& node);
  bool DoConnect(const sti::CFullHostAddress& target, bool tunnel);
  bool RegisterConnection();
  bool nextSN();
  void HandleReconnection();
  // onIdle's pause between its passes, spent serving this thread's events;
  // ms < 0: no deadline (only input, a new state or a stop ends it). False
  // when the dispatcher failed and the pause could not wait.
  bool IdlePause(int ms);
  void SetPluginState(EPluginState state);
  // The wait before the next attempt, from the failures so far.
  long long retryDelayMs() const;
  void ScheduleRetry();
  void TryReconnect(int timer, const sti::Time& now);
  void ProcessOnConnect();
  void ProcessOnDisconnect();
  void ProcessOnLogout();
  bool RealSendMessage(unsigned int command, unsigned int sourceClient, CMessageBuffer* buffer);
  template <class T>
  EStatus SendDirect(const T& message, const CMsgAddr& destination);

  CTransportManager* transportManager() const;

  friend class CIM2ServiceTestSeam;
  // Set by tests before Init: runs on the client's thread in a retry,
  // after its look for a Disconnect and before its attempt, where a host's
  // Disconnect may land.
  std::function<void()> m_beforeRetryAttempt;

  EStatus OnLoginReply(CMsgSockHandler* handler, CMessageStream& body);
  EStatus OnSNListReply(CMessageStream& body);
  EStatus OnInitiateHandshake(unsigned int context, unsigned int peerCID, unsigned long long token, bool download,
                              const sti::CFullIPAddress& handshakeServer);

  bool connectedToNode() const { return m_handler != nullptr && m_connectionToNode; }
  long long nowMs() const;
  long long secondsMs(long long seconds) const { return seconds * m_timings.secondMs; }
  void dropHeldSocket();

  sti::CRecursiveMutex m_serviceLock;
  std::atomic<bool> m_disconnectRequested{false};
  // Set (before the thread's own stop request) by a shut-down: the pause
  // ends on it at once, where the polled request may lag.
  std::atomic<bool> m_stopRequested{false};
  // The last pause could not wait: the loop then waits a little itself.
  bool m_pauseFailed = false;
  std::atomic<unsigned int> m_myCID{0};
  CIM2ServiceEvents* m_events = nullptr;
  std::atomic<EPluginState> m_pluginState{PL_DISCONNECTED};
  bool m_initialised = false;
  sti::CProxySocket* m_socket = nullptr;
  // True while the socket is ours; false once the dispatcher owns it.
  bool m_socketHeld = false;
  // The handler of the registered socket; null while there is none.
  CMsgSockHandler* m_handler = nullptr;
  // Whether that socket leads to a service node (true) or to the load
  // balancer, which takes no logout.
  bool m_connectionToNode = false;
  // Set while the stopping thread empties its pipe: requests are dropped.
  bool m_draining = false;
  UID m_myGUID;
  long long m_lastKeepAliveSent = 0;
  long long m_lastKeepAliveReply = 0;
  long long m_signedInAt = 0;
  unsigned short m_keepAliveInterval = 0;
  long long m_reconnectAt = 0;
  // Attempts that failed since the last sign-in (or Disconnect): they set
  // the back-off.
  int m_failedAttempts = 0;
  // Timer 1 runs the next attempt.
  bool m_retryScheduled = false;
  // When the last connection was tried.
  long long m_lastAttemptAt = 0;
  long long m_snListTime = 0;
  CSNList m_snList;
  int m_snIndex = 0;
  bool m_stopConnecting = false;
  unsigned short m_snMaxWaitTime = 15;
  CCommunicator* m_communicator;
  long long m_stateEnteredAt = 0;
  // Written on the callers' threads, read by each connection attempt on the
  // client's: under m_proxyMutex, and taken as one copy per attempt.
  struct SProxySettings {
    int type = eProxyNone;
    sti::CFullHostAddress address;
    std::string user;
    std::string password;
  };
  std::mutex m_proxyMutex;
  SProxySettings m_proxy;
  std::unique_ptr<ITransportManagerLink> m_transportManager;
  // The same, for the forwarders on other threads.
  std::atomic<ITransportManagerLink*> m_transportLink{nullptr};
  bool m_firstPass = true;
  std::atomic<bool> m_autoReconnect{false};
  sti::CFullIPAddress m_hsAddress;
  sti::CFullHostAddress m_lbAddress;
  sti::CFullHostAddress m_htsAddress;
  sti::CFullHostAddress m_hsHost;
  std::atomic<int> m_connectWanted{0};
  sti::CRecursiveMutex m_connectMutex;
  std::atomic<int> m_handlingDepth{0};
  SClientTimings m_timings;

  // Posts come from any thread and must not interleave in the pipe.
  std::mutex m_postMutex;
  EStatus postCommand(EIM2ServiceCommand command);

  // Logout completion, awaited by the caller of Logout().
  std::mutex m_logoutMutex;
  std::condition_variable m_logoutDone;
  unsigned long m_logoutsDone = 0;
  EStatus m_logoutStatus = eSuccess;
};

template <class T>
bool CIM2Service::SendMessage(const T& message, unsigned int sourceClient, bool now) {
  if (m_pluginState.load() != PL_CONNECTED) return false;
  if (message.SerializeSize() > kMaxBodySize) return false;
  CMessageStream stream;
  if (m_communicator->CreateNewMessageStream(stream) != eSuccess) return false;
  if (message.Write(stream) != eSuccess || stream.fail()) {
    m_communicator->ReleaseMessageStream(stream);
    return false;
  }
  CMessageBuffer* buffer = stream.getBuffer();
  stream.detachBuffer();
  if (now) {
    // The queue is the client thread's own: what it holds waits for this
    // handler to return, so this one goes out ahead of it.
    if (m_draining) {
      m_communicator->GetAllocator()->Free(buffer);
      return false;
    }
    return RealSendMessage(static_cast<unsigned int>(T::kCommand), sourceClient, buffer);
  }
  EStatus status;
  {
    std::lock_guard<std::mutex> lock(m_postMutex);
    status = PostThreadMessage(eSendMessageCommand, static_cast<unsigned int>(T::kCommand), sourceClient,
                               sti::makePointerArgument(buffer));
  }
  // A post that did not get through would leave the buffer with nobody.
  if (status != eSuccess) m_communicator->GetAllocator()->Free(buffer);
  return true;
}

}  // namespace VE2Service
