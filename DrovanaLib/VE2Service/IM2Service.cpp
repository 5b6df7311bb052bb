#include "VE2Service/IM2Service.h"

#include <climits>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "TransportManager/TransportManagerLink.h"
#include "VE2Service/ClientBufferAllocator.h"
#include "main/SVService.h"
#include "main/SettingsManager.h"
#include "net/Dispatcher.h"
#include "sti/Base64.h"
#include "sti/Logger.h"
#include "sti/OS.h"

namespace VE2Service {

namespace {

// Where the client's log lines say they come from.
#define LOG_CLIENT(level, function) LOG_STATEMENT(level, "VE2Service", __LINE__, function)

const unsigned int kAnyServer = 0xfffc;
const int kRetryTimer = 1;

std::mutex& factoryMutex() {
  static std::mutex mutex;
  return mutex;
}
TransportManagerFactory& factorySlot() {
  static TransportManagerFactory factory = nullptr;
  return factory;
}

// "host" or "host:port"; the default port when none is given.
sti::CFullHostAddress hostAndPort(const char* text, unsigned short defaultPort) {
  std::string host = text ? text : "";
  unsigned short port = defaultPort;
  const std::string::size_type colon = host.rfind(':');
  if (colon != std::string::npos) {
    const int value = std::atoi(host.c_str() + colon + 1);
    if (value > 0 && value < 65536) port = static_cast<unsigned short>(value);
    host.erase(colon);
  }
  return sti::CFullHostAddress(host, port);
}

}  // namespace

void SetTransportManagerFactory(TransportManagerFactory factory) {
  std::lock_guard<std::mutex> lock(factoryMutex());
  factorySlot() = factory;
}

const char* _p(int state) {
  static const char* const names[] = {"PL_DISCONNECTED",         "PL_LB_ACCESS_CONNECTING", "PL_LB_ACCESS",
                                      "PL_AFTER_LB_ACCESS",      "PL_CONNECTING",           "PL_CONNECTED_BEFORE_LOGIN",
                                      "PL_FAILED_LB_CONNECT",    "PL_FAILED_SN_CONNECT",    "PL_CONNECTED"};
  return state >= 0 && state <= PL_CONNECTED ? names[state] : "PL_UNKNOWN";
}

// --- connection helpers ---------------------------------------------------------------

CIM2SockHandler::CIM2SockHandler(CCommunicator* communicator, CIM2Service* client)
    : CMsgSockHandler(communicator, new CIM2ClientMsgSockVerifier, nullptr, nullptr, nullptr, nullptr),
      m_client(client) {}

CIM2SockHandler::~CIM2SockHandler() { m_client = nullptr; }

EStatus CIM2SockHandler::HandleError(EStatus) {
  if (m_client) m_client->HandleCommError(this);
  return eSuccess;
}

CClientRoutingStrategy::CClientRoutingStrategy(CIM2Service* client, CMsgSockHandler* defaultHandler)
    : CNoForwardRoutingStrategy(defaultHandler), m_client(client) {}

EStatus CClientRoutingStrategy::UnregisterSocket(CMsgSockHandler* handler) {
  if (m_client) m_client->HandleCommError(handler);
  return CNoForwardRoutingStrategy::UnregisterSocket(handler);
}

// --- life cycle ---------------------------------------------------------------------------

CIM2Service::CIM2Service(CCommunicator* communicator)
    : sti::CNetworkThread("VE2Service"), m_communicator(communicator) {
  sti::internal::InitSTI();
  std::srand(static_cast<unsigned int>(std::time(nullptr)));
  m_myGUID.Reset();
  if (!m_communicator) m_communicator = CCommunicator::Singleton::Instance();
}

CIM2Service::~CIM2Service() {
  shutdown();
  wait(0xFFFFFFFF);
}

bool CIM2Service::Init(CIM2ServiceEvents* events, const UID& myGUID, unsigned short antPort,
                       bool antLocalConnections, const char* lbHost, const char* htsHost, const char* hsHost,
                       bool autoReconnect) {
  if (m_initialised) return true;
  m_initialised = true;
  m_myGUID = myGUID;
  m_events = events;
  m_autoReconnect = autoReconnect;
  m_lbAddress = hostAndPort(lbHost, kLBPort);
  m_htsAddress = hostAndPort(htsHost, kHTSPort);
  // The handshake server of sign-in comes from the library's setting, as
  // the service fixes it; the argument is accepted for the callers' sake.
  (void)hsHost;
  m_hsHost = hostAndPort(CSettingsManager::Singleton::Instance()->m_HSHost.Get().c_str(), kHSPort);
  ant_init(antPort, antLocalConnections);
  if (initMessageQueue() != eSuccess) return false;
  return start() == eSuccess;
}

EStatus CIM2Service::onStartup() {
  EStatus status = sti::CNetworkThread::onStartup();
  TransportManagerFactory factory = nullptr;
  {
    std::lock_guard<std::mutex> lock(factoryMutex());
    factory = factorySlot();
  }
  if (factory) m_transportManager.reset(factory(*this));
  m_transportLink = m_transportManager.get();
  m_communicator->Init(CMsgAddr(0), false, ClientBufferAllocator<kMaxMessageSize>::Singleton::Instance(),
                       new CClientRoutingStrategy(this, nullptr), false);
  static const unsigned short commands[] = {2, 4, 5, 7, 10, 30, 28, 25, 35, 38, 46, 54, 55, 57, 59, 61};
  for (unsigned short command : commands) m_communicator->RegisterCommandHandler(command, this, false, true);
  return status;
}

EStatus CIM2Service::onShutdown() {
  // The connection goes with this thread's dispatcher; nothing may reach
  // back into the client from there.
  RealDisconnect();
  // Messages posted from other threads just before the stop may still wait
  // in the pipe; their buffers are freed here instead of being lost with it.
  KillTimer(kRetryTimer);
  m_retryScheduled = false;
  m_draining = true;
  sti::Dispatcher()->HandleEvents(0);
  EStatus status = sti::CNetworkThread::onShutdown();
  m_communicator->Shutdown();
  m_events = nullptr;
  return status;
}

long long CIM2Service::nowMs() const { return static_cast<long long>(STI_OS::getCurrentTicks()); }

EConnectionState CIM2Service::GetConnectionState() const {
  switch (m_pluginState.load()) {
    case PL_LB_ACCESS_CONNECTING:
    case PL_LB_ACCESS:
    case PL_AFTER_LB_ACCESS:
    case PL_CONNECTING:
    case PL_CONNECTED_BEFORE_LOGIN:
      return eConnecting;
    case PL_FAILED_LB_CONNECT:
    case PL_FAILED_SN_CONNECT:
      return eFailed;
    case PL_CONNECTED:
      return eConnected;
    default:
      return eDisconnected;
  }
}

int CIM2Service::GetAntLocalPort() const { return ant_get_local_port(); }

bool CIM2Service::IsHandlingMessage() const {
  return m_handlingDepth.load() > 0 && pthread_equal(pthread_self(), getThreadID());
}

void CIM2Service::EnableProxy(EProxyType type, const sti::CFullHostAddress& address) {
  std::lock_guard<std::mutex> lock(m_proxyMutex);
  m_proxy.type = type;
  m_proxy.address = address;
}

void CIM2Service::SetProxyAuth(const std::string& user, const std::string& password) {
  std::lock_guard<std::mutex> lock(m_proxyMutex);
  m_proxy.user = user;
  m_proxy.password = password;
}

void CIM2Service::DisableProxy() {
  std::lock_guard<std::mutex> lock(m_proxyMutex);
  m_proxy.type = eProxyNone;
}

// --- commands from other threads ------------------------------------------------------

EStatus CIM2Service::postCommand(EIM2ServiceCommand command) {
  std::lock_guard<std::mutex> lock(m_postMutex);
  return PostThreadMessage0(command);
}

EStatus CIM2Service::Connect() {
  m_disconnectRequested = false;
  m_connectWanted = 1;
  return postCommand(eConnectCommand);
}

EStatus CIM2Service::Disconnect() {
  m_disconnectRequested = true;
  m_connectWanted = 0;
  return postCommand(eDisconnectCommand);
}

EStatus CIM2Service::Reconnect() {
  m_disconnectRequested = false;
  m_connectWanted = 1;
  EStatus status = postCommand(eDisconnectCommand);
  if (status != eSuccess) return status;
  return postCommand(eConnectCommand);
}

EStatus CIM2Service::Logout() {
  m_disconnectRequested = true;
  m_connectWanted = 0;
  unsigned long before;
  {
    std::lock_guard<std::mutex> lock(m_logoutMutex);
    before = m_logoutsDone;
  }
  EStatus status = postCommand(eLogoutCommand);
  if (status != eSuccess) return status;
  std::unique_lock<std::mutex> lock(m_logoutMutex);
  if (!m_logoutDone.wait_for(lock, std::chrono::milliseconds(m_timings.logoutWaitMs),
                             [&] { return m_logoutsDone != before; }))
    return eTimeout;
  return m_logoutStatus;
}

EStatus CIM2Service::dispatchMessage(unsigned cmd, MessageStream* args) {
  if (m_draining) {
    unsigned int command = 0;
    unsigned int sourceClient = 0;
    sti::CObjAddr<CMessageBuffer> buffer;
    if (cmd == eSendMessageCommand && args && sti::ReadArgFromStream(*args, command) == eSuccess &&
        sti::ReadArgFromStream(*args, sourceClient) == eSuccess &&
        sti::ReadArgFromStream(*args, buffer) == eSuccess && buffer.get())
      m_communicator->GetAllocator()->Free(buffer.get());
    return eSuccess;
  }
  switch (cmd) {
    case eConnectCommand:
      ProcessOnConnect();
      break;
    case eDisconnectCommand:
      ProcessOnDisconnect();
      break;
    case eLogoutCommand:
      ProcessOnLogout();
      break;
    case eSendMessageCommand: {
      unsigned int command = 0;
      unsigned int sourceClient = 0;
      sti::CObjAddr<CMessageBuffer> buffer;
      if (args && sti::ReadArgFromStream(*args, command) == eSuccess &&
          sti::ReadArgFromStream(*args, sourceClient) == eSuccess &&
          sti::ReadArgFromStream(*args, buffer) == eSuccess && buffer.get())
        RealSendMessage(command, sourceClient, buffer.get());
      break;
    }
    default:
      break;
  }
  return eSuccess;
}

void CIM2Service::ProcessOnConnect() {
  m_connectWanted = 1;
  if (m_retryScheduled) {
    // Asked for while a retry waits: tried now, as a user's Connect
    // expects, or, when an attempt was just made, as soon as the pace
    // allows (never dropped: the back-off's retry may be far off). A
    // caller that asks again after every failure would otherwise make the
    // client spin against a service that refuses at once.
    const long long since = nowMs() - m_lastAttemptAt;
    KillTimer(kRetryTimer);
    m_retryScheduled = false;
    if (since < m_timings.connectAgainMs) {
      if (SetTimer(kRetryTimer, sti::TimeDiff(m_timings.connectAgainMs - since, sti::MILLISECONDS),
                   &CIM2Service::TryReconnect) == eSuccess)
        m_retryScheduled = true;
      return;
    }
    m_reconnectAt = 0;
    SetPluginState(PL_CONNECTING);
  }
  RealConnect();
}

void CIM2Service::ProcessOnDisconnect() {
  m_connectWanted = 0;
  // A retry still scheduled would undo what the caller asked for, or throw
  // away the session of a later Connect.
  KillTimer(kRetryTimer);
  m_retryScheduled = false;
  m_failedAttempts = 0;
  if (connectedToNode() &&
      SendDirect(CLogoutMsg{m_myGUID}, CMsgAddr(eServerTypeDisconnectLogout, kAnyServer)) == eSuccess && m_socket)
    // The logout goes out before the connection is let go. A close with
    // input still unread resets the connection, and drops what the system
    // still holds back of it (a small frame sent right after another).
    STI_OS::shutdownSocket(m_socket->GetHandle(), STI_OS::eShutdownSend);
  RealDisconnect();
  // The next Connect starts afresh: a list kept from before (an empty one
  // above all) would otherwise leave it waiting for a retry that no longer
  // runs.
  m_snList.clear();
  m_snListTime = 0;
  m_snIndex = 0;
  m_reconnectAt = 0;
  SetPluginState(PL_DISCONNECTED);
}

void CIM2Service::ProcessOnLogout() {
  // Without a node's connection there is no session to end.
  EStatus status = eSuccess;
  if (connectedToNode()) status = SendDirect(CLogoutMsg{m_myGUID}, CMsgAddr(eServerTypeRequests, kAnyServer));
  std::lock_guard<std::mutex> lock(m_logoutMutex);
  m_logoutStatus = status;
  ++m_logoutsDone;
  m_logoutDone.notify_all();
}

template <class T>
EStatus CIM2Service::SendDirect(const T& message, const CMsgAddr& destination) {
  CMessageStream stream;
  EStatus status = m_communicator->CreateNewMessageStream(stream);
  if (status != eSuccess) return status;
  status = message.Write(stream);
  if (status == eSuccess)
    status = m_communicator->SendMessage(destination, CMsgAddr(), T::kCommand, stream.getBuffer(), ePriorityNormal);
  m_communicator->ReleaseMessageStream(stream);
  return status;
}

bool CIM2Service::RealSendMessage(unsigned int command, unsigned int sourceClient, CMessageBuffer* buffer) {
  m_communicator->SendMessage(CMsgAddr(eServerTypeRequests, kAnyServer), CMsgAddr(sourceClient),
                              static_cast<unsigned short>(command), buffer, ePriorityNormal);
  m_communicator->GetAllocator()->Free(buffer);
  return true;
}

// --- connection steps -----------------------------------------------------------------------

bool CIM2Service::RealConnect() {
  const EPluginState noted = m_pluginState.load();
  sti::CGuard<sti::CRecursiveMutex> guard(m_connectMutex);
  if (m_pluginState.load() != noted) return true;
  if (m_disconnectRequested) return false;
  if (m_stopConnecting) {
    SetPluginState(PL_DISCONNECTED);
    return false;
  }
  const EPluginState state = m_pluginState.load();
  if (state == PL_CONNECTED_BEFORE_LOGIN || state == PL_CONNECTED || state == PL_LB_ACCESS ||
      state == PL_AFTER_LB_ACCESS)
    return true;
  if (m_snListTime == 0 || nowMs() - m_snListTime > secondsMs(m_timings.listFreshSeconds)) {
    m_snIndex = 0;
    m_firstPass = true;
    return GetAvailableSNList();
  }
  if (m_snList.empty()) return false;
  if (m_snIndex < 0 || static_cast<size_t>(m_snIndex) >= m_snList.size()) m_snIndex = 0;
  const bool connected = ConnectToSN(m_snList[static_cast<size_t>(m_snIndex)]);
  if (!connected) nextSN();
  return connected;
}

bool CIM2Service::GetAvailableSNList() {
  SetPluginState(PL_LB_ACCESS_CONNECTING);
  m_firstPass = true;
  if (!DoConnect(m_lbAddress, false)) {
    SetPluginState(PL_FAILED_LB_CONNECT);
    return false;
  }
  if (!RegisterConnection()) return false;
  m_connectionToNode = false;
  CAvailableSNListReqMsg request;
  request.SoftwareVersionMajor = 0;
  request.SoftwareVersionMinor = kSoftwareMinorVersion;
  const EStatus status = SendDirect(request, CMsgAddr(eServerTypeLoadBalancer, kAnyServer));
  SetPluginState(PL_LB_ACCESS);
  return status == eSuccess;
}

bool CIM2Service::ConnectToSN(const SSNInfo& node) {
  RealDisconnect();
  if (!DoConnect(sti::CFullHostAddress(node.IP.str(), node.PortNo.Get()), !m_firstPass)) return false;
  if (!RegisterConnection()) return false;
  m_connectionToNode = true;
  SetPluginState(PL_CONNECTED_BEFORE_LOGIN);
  CLoginMsg login;
  login.GUID = m_myGUID;
  login.SoftwareMajorVersion = 0;
  login.SoftwareMinorVersion = kSoftwareMinorVersion;
  login.TrasportVersion = CSettingsManager::Singleton::Instance()->GetOSType();
  return SendDirect(login, CMsgAddr(eServerTypeLogin, kAnyServer)) == eSuccess;
}

// The socket is ours until the dispatcher takes it; a failed registration
// leaves it (and the handler) with us to delete.
bool CIM2Service::RegisterConnection() {
  CIM2SockHandler* handler = new CIM2SockHandler(m_communicator, this);
  m_handler = nullptr;
  if (m_communicator->RegisterDefaultRoute(m_socket, handler) != eSuccess) {
    if (sti::Dispatcher()->IsRegistered(m_socket)) {
      m_socketHeld = false;  // the dispatcher has it and will free both
      m_communicator->UnregisterSocket(m_socket);
      m_socket = nullptr;
    } else {
      delete handler;
      dropHeldSocket();
    }
    return false;
  }
  m_socketHeld = false;
  m_handler = handler;
  m_socket->SetNonblocking();
  return true;
}

void CIM2Service::dropHeldSocket() {
  if (m_socket && m_socketHeld) delete m_socket;
  if (m_socketHeld) m_socket = nullptr;
  m_socketHeld = false;
}

bool CIM2Service::DoConnect(const sti::CFullHostAddress& target, bool tunnel) {
  // A connection still registered (the load balancer's after an empty
  // list, a node's after its reply limit) would stay a default route and
  // take later sends: it goes before the new one comes.
  RealDisconnect();
  m_lastAttemptAt = nowMs();
  m_socket = new sti::CProxySocket;
  m_socketHeld = true;
  static const sti::CProxySocket::ProxyType mapped[] = {
      sti::CProxySocket::eDirect, sti::CProxySocket::eSocks4, sti::CProxySocket::eSocks5,
      sti::CProxySocket::eHttpTunnel};
  SProxySettings proxy;
  {
    std::lock_guard<std::mutex> lock(m_proxyMutex);
    proxy = m_proxy;
  }
  if (proxy.type < 0 || proxy.type > eProxyHttpTunnel) {
    dropHeldSocket();
    return false;
  }
  const std::string tunnelHost = m_htsAddress.GetHost();
  if (proxy.type == eProxyNone && tunnel)
    m_socket->SetProxy(sti::CProxySocket::eHttpTunnel, m_htsAddress, tunnelHost, "", "");
  else
    m_socket->SetProxy(mapped[proxy.type], proxy.address, tunnelHost, proxy.user, proxy.password);
  if (m_socket->Connect(target, false) != eSuccess) {
    dropHeldSocket();
    return false;
  }
  return true;
}

bool CIM2Service::nextSN() {
  ++m_snIndex;
  if (static_cast<size_t>(m_snIndex) < m_snList.size()) return true;
  m_snIndex = 0;
  if (m_firstPass) {
    m_firstPass = false;
    return true;
  }
  SetPluginState(PL_FAILED_SN_CONNECT);
  return false;
}

void CIM2Service::HandleReconnection() {
  RealDisconnect();
  // After the loss of a session the service's own range spreads its
  // clients; once attempts fail, the back-off paces them.
  const int range = m_snMaxWaitTime > 0 ? m_snMaxWaitTime : 1;
  if (m_reconnectAt == 0)
    m_reconnectAt = nowMs() + (m_failedAttempts == 0 ? secondsMs(std::rand() % range) : retryDelayMs());
  if (nowMs() > m_reconnectAt) {
    m_reconnectAt = 0;
    // A failure that moved the state on (to 6 or 7) has its retry timer.
    if (!RealConnect() && m_pluginState.load() == PL_CONNECTING) {
      ++m_failedAttempts;
      m_reconnectAt = nowMs() + retryDelayMs();
    }
  }
}

long long CIM2Service::retryDelayMs() const {
  long long longest = m_timings.retryLongestMs > 0 ? m_timings.retryLongestMs : 1;
  long long delay = m_timings.retryFirstMs > 0 ? m_timings.retryFirstMs : 1;
  for (int i = 1; i < m_failedAttempts && delay < longest; ++i) delay *= 2;
  if (delay > longest) delay = longest;
  return delay - (delay / 2 > 0 ? std::rand() % (delay / 2 + 1) : 0);
}

void CIM2Service::ScheduleRetry() {
  if (m_retryScheduled) return;
  ++m_failedAttempts;
  const long long delay = retryDelayMs();
  if (SetTimer(kRetryTimer, sti::TimeDiff(delay, sti::MILLISECONDS), &CIM2Service::TryReconnect) == eSuccess)
    m_retryScheduled = true;
}

bool CIM2Service::RealDisconnect() {
  if (!m_socket) return true;
  if (m_socketHeld) {
    dropHeldSocket();
    return true;
  }
  // Forgotten first: the unregistration reports the connection's end, which
  // is then no longer ours to handle.
  sti::CProxySocket* socket = m_socket;
  m_socket = nullptr;
  m_handler = nullptr;
  return m_communicator->UnregisterSocket(socket) == eSuccess;
}

void CIM2Service::HandleCommError(CMsgSockHandler* handler) {
  // Only the current connection counts; one already let go changes nothing.
  if (!handler || handler != m_handler) return;
  // The dispatcher frees the socket: it is forgotten whatever follows, so
  // that no later step hands it back.
  m_socket = nullptr;
  m_handler = nullptr;
  LOG_CLIENT(::mylogger::LL_DEBUG, "HandleCommError") << "Connection to the service lost";
  if (m_stopRequested.load() || shouldShutdown()) return;
  if (m_connectWanted.load() == 0) return;
  switch (m_pluginState.load()) {
    case PL_CONNECTED:
      // A session that ends soon after its sign-in is one more failure: a
      // service that takes the login and drops it must not be asked again
      // at once, over and over.
      if (nowMs() - m_signedInAt < m_timings.retryLongestMs)
        ++m_failedAttempts;
      else
        m_failedAttempts = 0;
      m_reconnectAt = 0;
      SetPluginState(PL_CONNECTING);
      if (m_myCID.load() != 0) nextSN();
      m_myCID = 0;
      break;
    case PL_CONNECTED_BEFORE_LOGIN:
      ++m_failedAttempts;
      m_reconnectAt = 0;
      SetPluginState(PL_CONNECTING);
      m_myCID = 0;
      nextSN();
      break;
    case PL_LB_ACCESS:
      if (m_firstPass) ++m_failedAttempts;  // else 6, whose retry counts it
      m_reconnectAt = 0;
      SetPluginState(m_firstPass ? PL_CONNECTING : PL_FAILED_LB_CONNECT);
      break;
    default:
      break;
  }
}

void CIM2Service::SetPluginState(EPluginState state) {
  const EPluginState old = m_pluginState.load();
  if (state == old) return;
  LOG_CLIENT(::mylogger::LL_DEBUG, "SetPluginState")
      << "Changing plugin state from " << _p(old) << " to " << _p(state);
  m_pluginState = state;
  if (m_events) m_events->OnConnectionStateChange(GetConnectionState());
  m_stateEnteredAt = state == PL_LB_ACCESS || state == PL_CONNECTED_BEFORE_LOGIN ? nowMs() : 0;
  if (state == PL_CONNECTED) {
    KillTimer(kRetryTimer);
    m_retryScheduled = false;
  }
  if ((state == PL_FAILED_LB_CONNECT || state == PL_FAILED_SN_CONNECT) && m_autoReconnect) ScheduleRetry();
}

void CIM2Service::TryReconnect(int, const sti::Time&) {
  if (m_disconnectRequested) return;
  KillTimer(kRetryTimer);
  m_retryScheduled = false;
  m_reconnectAt = 0;
  // Only a client that has given up retries; any other state is already
  // on its way (or signed in).
  const EPluginState state = m_pluginState.load();
  if (state != PL_FAILED_LB_CONNECT && state != PL_FAILED_SN_CONNECT) return;
  if (m_beforeRetryAttempt) m_beforeRetryAttempt();
  // Attempted here, not through Connect(): that is the host's, and would
  // undo a Disconnect asked for since the look above. Such a Disconnect is
  // not attempted past (RealConnect looks again), and its command, handled
  // after this, ends whatever this started.
  SetPluginState(PL_CONNECTING);
  RealConnect();
}

void CIM2Service::onIdle() {
  EPluginState state = m_pluginState.load();
  if (state == PL_CONNECTING) HandleReconnection();
  if (m_pluginState.load() == PL_AFTER_LB_ACCESS) {
    RealDisconnect();
    SetPluginState(PL_CONNECTING);
    RealConnect();
  }
  bool overdue = false;
  if (m_stateEnteredAt != 0 && nowMs() - m_stateEnteredAt > secondsMs(m_timings.replyLimitSeconds)) {
    m_stateEnteredAt = 0;
    overdue = nextSN();
  }
  // Before the first reply, sign-in stands for it: a session that dies at
  // once is noticed as well.
  if (m_pluginState.load() == PL_CONNECTED && m_lastKeepAliveSent != 0) {
    const long long reference = m_lastKeepAliveReply != 0 ? m_lastKeepAliveReply : m_signedInAt;
    if (m_lastKeepAliveSent - reference > secondsMs(m_keepAliveInterval + m_timings.keepAliveGraceSeconds))
      overdue = true;
  }
  if (overdue) {
    ++m_failedAttempts;
    m_reconnectAt = 0;
    SetPluginState(PL_CONNECTING);
    HandleReconnection();
  }
  if (m_pluginState.load() == PL_CONNECTED && m_keepAliveInterval != 0 &&
      nowMs() - m_lastKeepAliveSent > secondsMs(m_keepAliveInterval)) {
    if (!m_disconnectRequested) {
      SendMessage(CKeepAliveMsg(), 0);
      m_lastKeepAliveSent = nowMs();
    }
  }
  state = m_pluginState.load();
  if (state == PL_FAILED_LB_CONNECT || state == PL_FAILED_SN_CONNECT)
    m_pauseFailed = !IdlePause(m_timings.failedIdleSleepMs);
  else if (state != PL_DISCONNECTED)
    m_pauseFailed = !IdlePause(m_timings.idleSleepMs);
  else
    // Nothing periodic to do until a Connect: that comes as input.
    m_pauseFailed = !IdlePause(-1);
}

int CIM2Service::main() {
  // The pause is the loop's only wait; the base loop's own short one would
  // wake an idle client 25 times a second.
  EStatus status = eSuccess;
  while (status != eTerminateDaemon && !m_stopRequested.load() && !shouldShutdown()) {
    status = sti::Dispatcher()->HandleEvents(m_pauseFailed ? kLoopWaitMs : 0);
    onIdle();
  }
  return 0;
}

EStatus CIM2Service::onBeforeShutdown() {
  m_stopRequested = true;
  // Wakes a pause; the thread may be gone already, or never have run,
  // and then the message is dropped with the pipe.
  if (isRunning()) postCommand(eWakeCommand);
  return sti::CNetworkThread::onBeforeShutdown();
}

// The pause keeps the periodic work above to its pace, but it does not hold
// up the thread's input: a message posted to the thread or a frame from the
// service is handled as it comes. A new state ends the pause, since its next
// step (the node after the list, the back-off after a loss) is onIdle's, and
// so does a stop, whose request comes with a wake-up message. The thread's
// timers fire on time: the wait never runs past the first of them. An idle
// client thus sleeps until its next periodic pass, with no wake in between.
bool CIM2Service::IdlePause(int ms) {
  const EPluginState state = m_pluginState.load();
  const long long until = ms < 0 ? 0 : nowMs() + ms;
  for (;;) {
    if (m_stopRequested.load() || m_pluginState.load() != state) return true;
    long long left = INT_MAX;
    if (ms >= 0) {
      left = until - nowMs();
      if (left <= 0) return true;
    }
    const int wait = sti::Dispatcher()->MsUntilFirstTimer(left < INT_MAX ? static_cast<int>(left) : INT_MAX);
    if (sti::Dispatcher()->HandleEvents(wait) != eSuccess) return false;
  }
}

// --- incoming messages -------------------------------------------------------------------------

namespace {
// Reads a body into a fresh message.
template <class T>
EStatus readBody(CMessageStream& body, T& message) {
  return message.Read(body);
}
}  // namespace

EStatus CIM2Service::HandleMessage(CMsgSockHandler* handler, const CMessageHeader& header, CMessageStream& body) {
  sti::CGuard<sti::CRecursiveMutex> guard(m_serviceLock);
  struct Depth {
    std::atomic<int>& depth;
    explicit Depth(std::atomic<int>& d) : depth(d) { ++depth; }
    ~Depth() { --depth; }
  } depth(m_handlingDepth);
  EStatus status = eSuccess;
  switch (header.Command.Get()) {
    case CLoginReplyMsg::kCommand:
      return OnLoginReply(handler, body);
    case CAvailableSNListReplyMsg::kCommand:
      return OnSNListReply(body);
    case CConnectionReqMsg::kCommand: {
      CConnectionReqMsg request;
      if ((status = readBody(body, request)) != eSuccess) return status;
      const bool accepted = m_events && m_events->OnConnectionReq(request.RequestingCID, request.RequestingGUID,
                                                                  request.ConnectionContext);
      ReplyToConnectionRequest(request.RequestingCID, request.ConnectionContext, 0,
                               accepted ? eConnectionReqAccepted : eConnectionReqRefused);
      return eSuccess;
    }
    case CConnectionReqReplyMsg::kCommand: {
      CConnectionReqReplyMsg reply;
      if ((status = readBody(body, reply)) != eSuccess) return status;
      if (m_transportManager)
        m_transportManager->OnConnectionRequestReply(reply.ConnectionContext, reply.ConnectionToken, reply.Status);
      return eSuccess;
    }
    case CKeepAliveReplyMsg::kCommand: {
      CKeepAliveReplyMsg reply;
      if ((status = readBody(body, reply)) != eSuccess) return status;
      m_lastKeepAliveReply = nowMs();
      if (m_events) m_events->OnNumberOfOnlineUsersChange(static_cast<int>(reply.OnlineUsers));
      return eSuccess;
    }
    case CInitiateUDPHandshake2::kCommand: {
      CInitiateUDPHandshake2 start;
      if ((status = readBody(body, start)) != eSuccess) return status;
      return OnInitiateHandshake(start.ConnectionContext, start.PeerCID, start.ConnectionToken, start.Download,
                                 start.HSAddr);
    }
    case CInitiateUDPHandshake::kCommand: {
      CInitiateUDPHandshake start;
      if ((status = readBody(body, start)) != eSuccess) return status;
      return OnInitiateHandshake(start.ConnectionContext, start.PeerCID, start.ConnectionToken, start.Download,
                                 m_hsAddress);
    }
    case CUserIDReplyMsg::kCommand: {
      CUserIDReplyMsg reply;
      if ((status = readBody(body, reply)) != eSuccess) return status;
      if (m_events) m_events->OnContactConnectionStateChanged(reply.UserGUID, !reply.UserID.IsInvalid(), reply.FileID);
      if (m_transportManager) m_transportManager->OnUserIDReply(reply.UserGUID, reply.FileID, reply.UserID);
      return eSuccess;
    }
    case CSendMailReplyMsg::kCommand: {
      CSendMailReplyMsg reply;
      if ((status = readBody(body, reply)) != eSuccess) return status;
      if (m_events) m_events->OnSendMail(reply.ContextID, reply.MailSent);
      return eSuccess;
    }
    case CSysMessageMsg::kCommand: {
      CSysMessageMsg message;
      if ((status = readBody(body, message)) != eSuccess) return status;
      if (m_events) m_events->OnSysMessage(message.Text);
      return eSuccess;
    }
    case CHostUnreachableMsg::kCommand: {
      CHostUnreachableMsg message;
      if ((status = readBody(body, message)) != eSuccess) return status;
      if (m_events) m_events->OnHostUnreachable(message.DestinationAddr, message.Command.Get(), message.SeqNumber);
      return eSuccess;
    }
    case CSendOnlineFileReplyMsg::kCommand: {
      CSendOnlineFileReplyMsg reply;
      if ((status = readBody(body, reply)) != eSuccess) return status;
      if (m_events) m_events->OnSendOnlineMessage(reply.UserGUID, reply.ContextID, reply.MessageSent);
      return eSuccess;
    }
    case COnlineFileNotifyMsg::kCommand: {
      COnlineFileNotifyMsg message;
      if ((status = readBody(body, message)) != eSuccess) return status;
      if (m_events) m_events->OnOnlineMessageRecieved(message.SenderGUID, message.ContextID, message.XML);
      return eSuccess;
    }
    case CFwdGetContactInfoMsg::kCommand: {
      CFwdGetContactInfoMsg message;
      if ((status = readBody(body, message)) != eSuccess) return status;
      if (m_events) m_events->OnContactRequestMessageRecieved(message.FromGUID);
      return eSuccess;
    }
    case CGetContactInfoReplyMsg::kCommand: {
      CGetContactInfoReplyMsg message;
      if ((status = readBody(body, message)) != eSuccess) return status;
      if (m_events) m_events->OnUserMessageRecieved(message.XML, message.FromGUID);
      return eSuccess;
    }
    case CFwdRegisterFileDownloadMsg::kCommand: {
      CFwdRegisterFileDownloadMsg message;
      if ((status = readBody(body, message)) != eSuccess) return status;
      if (m_events) m_events->OnFwdGetFileMessageRecieved(message.FileLink, message.FromGUID);
      return eSuccess;
    }
    default:
      return eSuccess;
  }
}

EStatus CIM2Service::OnInitiateHandshake(unsigned int context, unsigned int peerCID, unsigned long long token,
                                         bool download, const sti::CFullIPAddress& handshakeServer) {
  if (download) {
    if (m_transportManager) m_transportManager->OnInitiateDownload(context, CMsgAddr(peerCID), token, handshakeServer);
    return eSuccess;
  }
  IUploadCallback* callback = m_events ? m_events->OnInitiateUpload(context) : nullptr;
  if (callback && m_transportManager)
    m_transportManager->OnInitiateUpload(context, CMsgAddr(peerCID), token, callback, handshakeServer);
  return eSuccess;
}

EStatus CIM2Service::OnLoginReply(CMsgSockHandler* handler, CMessageStream& body) {
  CLoginReplyMsg reply;
  EStatus status = reply.Read(body);
  if (status != eSuccess) return status;
  if (reply.LoginStatus != 0) {
    m_reconnectAt = 0;
    return eSuccess;
  }
  // The session's identity first: the host hears of the sign-in inside
  // SetPluginState, and what it asks or sends then must carry this id.
  m_myCID = reply.CID;
  m_hsAddress.Set(m_hsHost.GetIPAddress(), m_hsHost.GetPort());
  ant_set_id(reply.CID);
  m_keepAliveInterval = reply.KeepAliveInterval;
  m_communicator->SetMyAddr(CMsgAddr(reply.CID));
  m_lastKeepAliveSent = m_lastKeepAliveReply = 0;
  m_signedInAt = nowMs();
  SetPluginState(PL_CONNECTED);
  if (m_events) m_events->OnLoginReply(true);
  if (reply.EncodeType == 0) return eSuccess;
  if (reply.RandomBuffer.getSize() != kSessionKeyMaterialSize) {
    LOG_CLIENT(::mylogger::LL_ERROR, "OnLoginReply") << "login reply without its key material; session uncoded";
    return eInvalidMessage;
  }
  std::unique_ptr<IMsgEncoder> encoder;
  std::unique_ptr<IMsgDecoder> decoder;
  status = CreateSessionCodecs(reply.EncodeType, reply.RandomBuffer.getBuffer(), reply.RandomBuffer.getSize(),
                               encoder, decoder);
  if (status != eSuccess) return status;
  if (handler) {
    handler->SetEncoder(encoder.release());
    handler->SetDecoder(decoder.release());
  }
  return eSuccess;
}

EStatus CIM2Service::OnSNListReply(CMessageStream& body) {
  m_snList.clear();
  CAvailableSNListReplyMsg reply;
  reply.SNList = &m_snList;
  EStatus status = reply.Read(body);
  if (status != eSuccess) return status;
  m_snListTime = nowMs();
  m_snIndex = 0;
  if (reply.NewVersionAvailable) {
    if (m_events) m_events->OnNewVersion(static_cast<EVersionUpdateType>(reply.VersionUpdateType));
    if (reply.VersionUpdateType == eVersionUpdateStopConnecting) m_stopConnecting = true;
  }
  m_snMaxWaitTime = reply.SNConnectMaxWaitTime != 0 ? reply.SNConnectMaxWaitTime : 1;
  SetPluginState(m_snList.empty() ? PL_FAILED_SN_CONNECT : PL_AFTER_LB_ACCESS);
  return eSuccess;
}

// --- send operations -------------------------------------------------------------------------

bool CIM2Service::OfferFitsMessages(const std::string& text) {
  CSendOnlineFileMsg online;
  online.XML = text;
  CMQAddMessageToQueue queued;
  queued.XML = text;
  return online.SerializeSize() <= kMaxBodySize && queued.SerializeSize() <= kMaxBodySize;
}

bool CIM2Service::NotificationFitsMessage(const std::string& xml) {
  CSendNotificationMsg message;
  message.XML = xml;
  return message.SerializeSize() <= kMaxBodySize;
}

bool CIM2Service::UserIDRequest(const UID& userGUID, const UID& fileID) {
  CUserIDRequestMsg message;
  message.UserGUID = userGUID;
  message.FileID = fileID;
  return SendMessage(message, 0);
}

bool CIM2Service::RequestConnection(unsigned int peerCID, unsigned int connectionContext) {
  const unsigned int mine = m_myCID.load();
  if (mine == 0 || peerCID == mine) return false;
  CConnectionReqMsg message;
  message.PeerCID = CMsgAddr(peerCID);
  message.RequestingGUID = m_myGUID;
  message.RequestingCID = CMsgAddr(mine);
  message.ConnectionContext = connectionContext;
  return SendMessage(message, 0);
}

bool CIM2Service::ReplyToConnectionRequest(unsigned int requestingCID, unsigned int connectionContext,
                                           unsigned int connectionToken, EConnectionReqStatus status) {
  CConnectionReqReplyMsg message;
  message.PeerCID = m_myCID.load();
  message.RequestingCID = requestingCID;
  message.ConnectionContext = connectionContext;
  message.ConnectionToken = connectionToken;
  message.Status = status;
  return SendMessage(message, requestingCID);
}

bool CIM2Service::SendMail(unsigned int contextID, const char* xml) {
  CSendMailMsg message;
  message.ContextID = contextID;
  message.XML = xml ? xml : "";
  return SendMessage(message, 0);
}

bool CIM2Service::SendNotification(unsigned int contextID, unsigned int deviceType, const UID& toUserGUID,
                                   const char* xml) {
  CSendNotificationMsg message;
  message.ContextID = contextID;
  message.DeviceType = deviceType;
  message.ToUserGUID = toUserGUID;
  message.XML = xml ? xml : "";
  return SendMessage(message, 0);
}

bool CIM2Service::SendOfflineMessage(UID userGUID, UID senderGUID, unsigned int contextID, const char* xml) {
  CMQAddMessageToQueue message;
  message.UserGUID = userGUID;
  message.SenderGUID = senderGUID;
  message.ContextID = contextID;
  message.XML = xml ? xml : "";
  return SendMessage(message, 0);
}

bool CIM2Service::SendOnlineMessage(UID userGUID, unsigned int contextID, const char* xml) {
  CSendOnlineFileMsg message;
  message.UserGUID = userGUID;
  message.ContextID = contextID;
  message.XML = xml ? xml : "";
  return SendMessage(message, 0);
}

bool CIM2Service::SendContactRequestMessage(UID toGUID, UID fromGUID) {
  CGetContactInfoMsg message;
  message.ToGUID = toGUID;
  message.FromGUID = fromGUID;
  return SendMessage(message, 0);
}

bool CIM2Service::SendUserMessage(const char* text, UID toGUID, UID fromGUID) {
  CFwdGetContactInfoReplyMsg message;
  message.ToGUID = toGUID;
  message.FromGUID = fromGUID;
  message.XML = text ? text : "";
  return SendMessage(message, 0);
}

bool CIM2Service::SendFileInfo(const UID& toGUID, const char* fileLink, const UID& fromGUID) {
  CRegisterFileDownloadMsg message;
  message.ToGUID = toGUID;
  message.FromGUID = fromGUID;
  message.FileLink = fileLink ? fileLink : "";
  return SendMessage(message, 0, pthread_equal(pthread_self(), getThreadID()) != 0);
}

bool CIM2Service::SendStatistics(const char* data) {
  CSendStatisticsMsg message;
  message.Data = data ? data : "";
  return SendMessage(message, 0);
}

// At most 16 bytes are decoded into the id; a longer text is cut there.
bool CIM2Service::SendSysMessage(const char* guidBase64, const char* text) {
  CSysMessageMsg message;
  unsigned char area[32] = {0};
  if (guidBase64) {
    const std::string encoded(guidBase64);
    unsigned long produced = 0;
    // 24 characters of Base64 carry 18 bytes at most: decode within the area.
    const std::string head = encoded.substr(0, 24);
    sti::CBase64::decode(head.c_str(), head.size(), area, sizeof(area), produced);
  }
  for (int i = 0; i < 16; ++i) message.GUID[i] = area[i];
  message.Text = text ? text : "";
  return SendMessage(message, 0);
}

CTransportManager* CIM2Service::transportManager() const {
  CTransportManagerLink* link = dynamic_cast<CTransportManagerLink*>(m_transportLink.load());
  return link ? &link->Manager() : nullptr;
}

EStatus CIM2Service::AddDownloadFile(const UID& peer, const UID& file, IDownloadCallback* callback) {
  CTransportManager* manager = transportManager();
  return manager ? manager->AddDownloadFile(peer, file, callback) : eNotFound;
}

EStatus CIM2Service::CancelDownload(const UID& file, CCloseReason reason) {
  CTransportManager* manager = transportManager();
  return manager ? manager->CancelDownload(file, reason) : eNotFound;
}

EStatus CIM2Service::CancelUpload(const UID& file, CCloseReason reason) {
  CTransportManager* manager = transportManager();
  return manager ? manager->CancelUpload(file, reason) : eNotFound;
}

EStatus CIM2Service::SetUploadPriority(const UID& file, CTransportManager::UploadPriority priority) {
  CTransportManager* manager = transportManager();
  return manager ? manager->SetUploadPriority(file, priority) : eNotFound;
}

void CIM2Service::NotifyUserOffline(const UID& userGUID, const UID& fileID) {
  if (m_events) m_events->OnNotifyUserOffline(userGUID, fileID);
}

}  // namespace VE2Service
