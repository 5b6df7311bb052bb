/*
 * Schedules and tracks data sessions for downloads and uploads. A download waits on a timer, asks
 * for its peer's address, then requests a connection until an initiate message arrives, and only
 * then gets a handler; a failed or lost connection sends it back to waiting. The timer's id
 * doubles as the context sent with each request, so service answers find their session in
 * m_timers. An upload starts from an initiate message, is known by its token and is bound to a
 * file later. Sessions leave their manager's tables through deleteSession, called from the base
 * destructor.
 */
#include "TransportManager/TransportSessions.h"

#include <vector>

#include "FileTransfer/StringTools.h"
#include "TransportManager/DownloadHandler.h"
#include "TransportManager/UploadHandler.h"
#include "net/Dispatcher.h"
#include "sti/Logger.h"

namespace {

// A handler whose connect never started: nothing will ever come for it.
void dropUnstarted(CSessionInfoBase* session, CTransportManagerHandler* handler) {
  // Both links are cut before the delete, so neither the handler during its destruction nor the
  // session afterwards holds a pointer to the other.
  handler->unlinkSession();
  session->SetSessionHandler(nullptr);
  delete handler;
}

std::string idText(const TransportUID& id) { return SVTools::StringTools::fid2str(id); }

}  // namespace

// --- CSessionInfoBase -----------------------------------------------------------------

CSessionInfoBase::CSessionInfoBase(ISessionManagerBase& manager, const TransportUID& peer, const TransportUID& file,
                                   ITransportCallback* callback)
    : m_peer(peer), m_file(file), m_callback(callback), m_manager(manager) {
  // The link is set before OnAttachedSession, so the transfer object can already reach the session
  // there. Only the base part exists at this point: the derived constructor has not run and the
  // manager has not yet entered the session in its tables.
  if (m_callback) {
    m_callback->SetSession(this);
    m_callback->OnAttachedSession();
  }
}

CSessionInfoBase::CSessionInfoBase(ISessionManagerBase& manager, ITransportCallback* callback)
    : CSessionInfoBase(manager, TransportUID(), TransportUID(), callback) {}

CSessionInfoBase::~CSessionInfoBase() {
  ITransportCallback* callback = m_callback;
  // The transfer object may already belong to a newer session; its link is cleared only if it
  // still points here.
  if (callback && callback->GetSession() == this) callback->SetSession(nullptr);
  if (m_handler && m_handler->GetSession() == this) m_handler->unlinkSession();
  // The derived part is already gone, so deleteSession may use only base members. It must run
  // before the token is overwritten below, because the upload manager finds its entry by token.
  m_manager.deleteSession(this);
  m_state = eSessionNew;
  m_token = 0xDEAD;
  // The last touch of the transfer object: once it has heard this, another
  // thread may free it.
  if (callback) callback->OnDetachedSession();
}

// The transfer object is told on every call, even when the state does not change.
void CSessionInfoBase::SetState(ESVSessionState state) {
  LOG_DEBUG << "CSessionInfoBase::SetState from: " << static_cast<int>(m_state) << " to " << static_cast<int>(state);
  m_state = state;
  if (m_callback) m_callback->OnStateChange(state);
}

void CSessionInfoBase::SetCallback(ITransportCallback* callback) {
  m_callback = callback;
  if (m_callback) m_callback->SetSession(this);
}

// A session has at most one timer, and -1 means none. A second registration is refused, so a
// caller must cancel first, as scheduleConnect does.
EStatus CSessionInfoBase::RegisterTimeout(sti::ITimeEventHandler* handler, const sti::Time& when) {
  if (m_eventID != -1) return eAlreadyConnected;
  int id = -1;
  EStatus st = sti::Dispatcher()->RegisterTimeoutEvent(when, handler, this, id);
  if (st != eSuccess) return st;
  m_eventID = id;
  return eSuccess;
}

// Moves the timer but keeps its id, on which the m_timers key and the context of requests already
// sent depend. Without a timer this is a successful no-op.
EStatus CSessionInfoBase::RescheduleTimeout(const sti::Time& when) {
  if (m_eventID == -1) return eSuccess;
  return sti::Dispatcher()->RescheduleTimeoutEvent(m_eventID, when);
}

void CSessionInfoBase::CancelTimeout() {
  int id = m_eventID;
  // Cleared before the cancellation, so code that runs because of it finds the session without a
  // timer.
  m_eventID = -1;
  if (id != -1) sti::Dispatcher()->CancelEvent(id);
}

void CSessionInfoBase::sendXML(const std::string& text) {
  if (m_handler) m_handler->sendXML(text);
}

void CSessionInfoBase::CloseSession(CCloseReason reason) {
  if (m_handler) m_handler->closeSession(eDisconnectLocal, reason);
}

EStatus CSessionInfoBase::SetPriority(int priority) {
  return m_handler ? m_handler->SetPriority(priority) : eSocketNotConnected;
}

// With a handler, the end of the session is left to the closing of the connection. Without one the
// session deletes itself here, so callers must not touch it after this call.
void CSessionInfoBase::notifyCancel(CCloseReason reason) {
  if (m_handler) {
    m_handler->closeSession(eDisconnectLocal, reason);
    return;
  }
  SetState(eSessionClosed);
  delete this;
}

// --- CDownloadSessionInfo -----------------------------------------------------------

CDownloadSessionInfo::CDownloadSessionInfo(CDownloadsManager& manager, const TransportUID& peer,
                                           const TransportUID& file, IDownloadCallback* callback)
    : CSessionInfoBase(manager, peer, file, callback), m_downloads(manager) {}

CDownloadHandler* CDownloadSessionInfo::GetDownloadHandler() const {
  // The cast holds because OnInitiateDownload attaches a CDownloadHandler to download sessions;
  // null stays null.
  return static_cast<CDownloadHandler*>(GetSessionHandler());
}

void CDownloadSessionInfo::notifySocketDisconnect() {
  // The handler is forgotten first, so the session counts as unconnected while it waits again. A
  // session already closed was ended on purpose and is not reconnected.
  SetSessionHandler(nullptr);
  if (GetState() != eSessionClosed) m_downloads.ReconnectDownloadSession(this);
}

// Like the three requests below, this needs a live handler: without one it returns eFail and
// nothing is queued for later.
EStatus CDownloadSessionInfo::RequestPackageDetails(const TransportUID& package) {
  CDownloadHandler* handler = GetDownloadHandler();
  return handler ? handler->RequestPackageDetails(package) : eFail;
}

EStatus CDownloadSessionInfo::RequestFileDetails(const TransportUID& package, const TransportUID& file) {
  CDownloadHandler* handler = GetDownloadHandler();
  return handler ? handler->RequestFileDetails(package, file) : eFail;
}

EStatus CDownloadSessionInfo::RequestFileSegment(const TransportUID& file, unsigned long long start,
                                                 unsigned long long end) {
  CDownloadHandler* handler = GetDownloadHandler();
  return handler ? handler->RequestFileSegment(file, start, end) : eFail;
}

EStatus CDownloadSessionInfo::SendFileError(const TransportUID& file, CCloseReason reason) {
  CDownloadHandler* handler = GetDownloadHandler();
  return handler ? handler->SendFileError(file, reason) : eFail;
}

// Peer and file start as default ids; the file is filled in by SetUploadFile once it is known.
CUploadSessionInfo::CUploadSessionInfo(CUploadsManager& manager, IUploadCallback* callback)
    : CSessionInfoBase(manager, callback), m_uploads(manager) {}

// --- CDownloadsManager --------------------------------------------------------------

CDownloadsManager::CDownloadsManager(ITransportServiceClient* service, IDataSessionStarter* starter,
                                     const STransportTimings& timings)
    : m_service(service), m_starter(starter), m_timings(timings) {}

CDownloadsManager::~CDownloadsManager() {
  if (!m_files.empty()) Close();
  // Connected sessions outlive Close; none may keep a link to this manager.
  while (!m_files.empty()) m_files.begin()->second->notifyCancel(eCloseLocal);
}

sti::Time CDownloadsManager::after(int ms) {
  return sti::Time::GetCurrentTime() + sti::TimeDiff(ms, sti::MILLISECONDS);
}

// Counts the delay from the last attempt but never returns a time closer than minimumDelayMs from
// now. With a delay of 30000 and a minimum of 3000, an attempt 10 s ago gives 20 s from now; one
// 40 s ago would lie 10 s in the past, so the result is 3 s from now.
sti::Time CDownloadsManager::calcReconnectTime(const sti::Time& last, int delayMs) const {
  sti::Time when = last + sti::TimeDiff(delayMs, sti::MILLISECONDS);
  sti::Time earliest = after(m_timings.minimumDelayMs);
  return when < earliest ? earliest : when;
}

CDownloadSessionInfo* CDownloadsManager::FindByFile(const TransportUID& file) const {
  auto it = m_files.find(file);
  return it == m_files.end() ? nullptr : it->second;
}

// The handler is attached before the connection is opened, so a download that is still connecting
// counts too.
bool CDownloadsManager::HasDataConnection() const {
  for (const auto& entry : m_files)
    if (entry.second->GetSessionHandler()) return true;
  return false;
}

EStatus CDownloadsManager::AddDownload(const TransportUID& peer, const TransportUID& file,
                                       IDownloadCallback* callback) {
  LOG_DEBUG << "Add Download: peer = " << idText(peer) << ", file = " << idText(file);
  if (CDownloadSessionInfo* old = FindByFile(file)) {
    LOG_DEBUG << "Session already created for file";
    // The older session is ended, not forgotten: a forgotten record would
    // keep its handler and callback links alive.
    old->notifyCancel(eCloseLocal);
  }
  CDownloadSessionInfo* session = new CDownloadSessionInfo(*this, peer, file, callback);
  EStatus st = scheduleConnect(session, m_timings.firstAttemptMs);
  // Deleting the session also tells the transfer object that it is detached, in addition to the
  // returned status.
  if (st != eSuccess) {
    delete session;
    return st;
  }
  // May replace the entry of an older session that is still closing. That one's deleteSession
  // compares pointers and so leaves this entry alone.
  m_files[file] = session;
  return eSuccess;
}

EStatus CDownloadsManager::scheduleConnect(CDownloadSessionInfo* session, int delayMs) {
  if (session->GetEventID() != -1) {
    // The table entry goes first, because CancelTimeout resets the id needed to find it.
    m_timers.erase(session->GetEventID());
    session->CancelTimeout();
  }
  EStatus st = session->RegisterTimeout(this, after(delayMs));
  if (st != eSuccess) return st;
  // State and table change only once the timer exists; if registration fails, the caller gets the
  // status and the session keeps its old state.
  session->SetState(eSessionWaiting);
  m_timers[session->GetEventID()] = session;
  return eSuccess;
}

EStatus CDownloadsManager::HandleTimeout(int eventId, const sti::Time& now, void*) {
  auto it = m_timers.find(eventId);
  if (it == m_timers.end()) return eSuccess;
  CDownloadSessionInfo* session = it->second;
  switch (session->GetState()) {
    case eSessionWaiting: {
      // Marks the start of the attempt from which both back-offs are measured, including the one
      // after a series of requests has run out.
      session->markConnectAttempt();
      const bool asked = m_service && m_service->UserIDRequest(session->GetPeer(), session->GetFile());
      // A request that never left (not signed in) will get no answer: ask
      // again after the back-off, not after the long re-ask time.
      const int delayMs = asked ? m_timings.addressReaskMs : m_timings.seriesBackoffMs;
      // With the default timings the next look-up comes 5 hours after one that was sent, or 30 s
      // after one that was not. An address that arrives earlier moves this same timer in
      // InitiateConnect.
      return session->RescheduleTimeout(calcReconnectTime(session->getLastConnectAttempt(), delayMs));
    }
    case eSessionRequested:
      if (session->DecTries()) {
        // The series is used up. Back in the waiting state, the next expiry asks for the address
        // again, since the peer may have a new one.
        session->SetState(eSessionWaiting);
        return session->RescheduleTimeout(
            calcReconnectTime(session->getLastConnectAttempt(), m_timings.seriesBackoffMs));
      }
      // The timer id travels as the context, and both OnConnectionRequestReply and
      // OnInitiateDownload look the session up by it.
      if (m_service) m_service->RequestConnection(session->GetPeerID(), static_cast<unsigned int>(eventId));
      return session->RescheduleTimeout(after(m_timings.requestIntervalMs));
    default:
      // The one-shot timer ends here; its cancellation takes it out of the table.
      return eSuccess;
  }
}

EStatus CDownloadsManager::HandleCancelEvent(int eventId, void*) {
  auto it = m_timers.find(eventId);
  if (it == m_timers.end()) return eSuccess;
  // The session may have registered another timer since; its id is reset only if it is still the
  // cancelled one.
  if (it->second->GetEventID() == eventId) it->second->SetEventID(-1);
  m_timers.erase(it);
  return eSuccess;
}

EStatus CDownloadsManager::InitiateConnect(const TransportUID& peer, const TransportUID& file,
                                           TransportPeerAddress peerAddress) {
  LOG_DEBUG << "Initiate Connect: peer = " << idText(peer) << ", file = " << idText(file);
  CDownloadSessionInfo* session = FindByFile(file);
  if (!session) return eNotFound;
  // Address 0 means the peer is offline. The downloader is told, while state and timer stay as
  // they are, so the next look-up comes when the pending timer expires.
  if (peerAddress == 0) {
    if (session->GetDownloader()) session->GetDownloader()->OnConnectionRequestReply(eConnectionReqUserOffline);
    return eSuccess;
  }
  // Only a session still waiting for its peer takes an address: one that
  // is connecting or connected has no timer to carry the requests.
  if (session->GetEventID() == -1) return eNotFound;
  session->SetPeerID(peerAddress);
  // A repeated answer starts the series afresh with the full number of tries.
  session->SetTries(m_timings.triesPerSeries);
  session->SetState(eSessionRequested);
  session->RescheduleTimeout(after(m_timings.requestIntervalMs));
  if (m_service) m_service->RequestConnection(peerAddress, static_cast<unsigned int>(session->GetEventID()));
  return eSuccess;
}

// An accepted request leaves the timer running, so the request is repeated if no initiate message
// follows. Any other status moves the next step to one request interval from now, and an offline
// peer also has its remaining tries set to 1.
EStatus CDownloadsManager::OnConnectionRequestReply(unsigned int context, unsigned int, EConnectionReqStatus status) {
  auto it = m_timers.find(static_cast<int>(context));
  if (it == m_timers.end()) return eNotFound;
  CDownloadSessionInfo* session = it->second;
  if (session->GetDownloader()) session->GetDownloader()->OnConnectionRequestReply(status);
  if (status == eConnectionReqAccepted) return eSuccess;
  if (status == eConnectionReqUserOffline) session->SetTries(1);
  return session->RescheduleTimeout(after(m_timings.requestIntervalMs));
}

EStatus CDownloadsManager::OnInitiateDownload(unsigned int context, TransportPeerAddress peer,
                                              unsigned long long token, const sti::CFullIPAddress& handshakeServer) {
  auto it = m_timers.find(static_cast<int>(context));
  if (it == m_timers.end()) return eNotFound;
  CDownloadSessionInfo* session = it->second;
  // The context alone is not enough: the message must also name the peer that this session asked.
  if (session->GetPeerID() != peer) return eNotFound;
  // From here on the context no longer resolves, so a repeated initiate message gets eNotFound and
  // cannot start a second connection.
  m_timers.erase(it);
  session->CancelTimeout();
  CDownloadHandler* handler = new (std::nothrow) CDownloadHandler(session);
  if (!handler) return eNoMemory;
  session->SetState(eSessionConnecting);
  session->SetSessionHandler(handler);
  session->SetToken(token);
  // Handler, token and state are set before this call because the connection may be established
  // within it.
  EStatus st = m_starter ? m_starter->StartDataSession(handler, handshakeServer, peer, token) : eInvalidSocket;
  if (st != eSuccess && st != eInProgress) {
    LOG_ERROR << "Data connection could not be started: " << static_cast<int>(st);
    // The session must be without its handler before it is scheduled again. The caller still
    // receives the failure status although a retry is planned.
    dropUnstarted(session, handler);
    OnDataConnectFailed(session);
  }
  return st;
}

EStatus CDownloadsManager::ReconnectDownloadSession(CDownloadSessionInfo* session) {
  return scheduleConnect(session, m_timings.seriesBackoffMs);
}

EStatus CDownloadsManager::OnDataConnectFailed(CDownloadSessionInfo* session) {
  return scheduleConnect(session, m_timings.seriesBackoffMs);
}

EStatus CDownloadsManager::CancelDownload(const TransportUID& file, CCloseReason reason) {
  CDownloadSessionInfo* session = FindByFile(file);
  if (!session) return eNotFound;
  session->notifyCancel(reason);
  return eSuccess;
}

EStatus CDownloadsManager::deleteSession(CSessionInfoBase* session) {
  LOG_DEBUG << "delete session: peer = " << idText(session->GetPeer()) << ", file = " << idText(session->GetFile());
  // The pointer comparison protects a newer session that has taken over the same file id.
  auto file = m_files.find(session->GetFile());
  if (file != m_files.end() && file->second == session) m_files.erase(file);
  int id = session->GetEventID();
  if (id != -1) {
    auto timer = m_timers.find(id);
    if (timer != m_timers.end() && timer->second == session) m_timers.erase(timer);
    session->CancelTimeout();
  }
  return eSuccess;
}

void CDownloadsManager::Close() {
  // Works on a copy, because cancelling timers and deleting sessions both change m_timers.
  // Downloads that already got a handler have left that table and are not closed here.
  std::vector<CDownloadSessionInfo*> waiting;
  for (auto& entry : m_timers) waiting.push_back(entry.second);
  for (CDownloadSessionInfo* session : waiting) {
    session->CancelTimeout();
    if (session->GetSessionHandler())
      session->GetSessionHandler()->closeSession(eDisconnectLocal, eCloseLocal);
    else
      delete session;
  }
  m_timers.clear();
}

// --- CUploadsManager ----------------------------------------------------------------

CUploadsManager::CUploadsManager(IDataSessionStarter* starter) : m_starter(starter) {}

CUploadsManager::~CUploadsManager() {
  if (!m_tokens.empty()) Close();
}

EStatus CUploadsManager::OnInitiateUpload(unsigned int, TransportPeerAddress peer, unsigned long long token,
                                          IUploadCallback* callback, const sti::CFullIPAddress& handshakeServer) {
  // The token identifies an upload. A repeated one is refused before a session exists, so its
  // callback is not attached to anything.
  if (m_tokens.count(token)) return eAlreadyExists;
  CUploadSessionInfo* session = new (std::nothrow) CUploadSessionInfo(*this, callback);
  if (!session) return eNoMemory;
  CUploadHandler* handler = new (std::nothrow) CUploadHandler(session);
  if (!handler) {
    delete session;
    return eNoMemory;
  }
  session->SetSessionHandler(handler);
  session->SetToken(token);
  // Entered before the start, so the session can be found by its token even if the connection is
  // established at once.
  m_tokens[token] = session;
  EStatus st = m_starter ? m_starter->StartDataSession(handler, handshakeServer, peer, token) : eInvalidSocket;
  if (st != eSuccess && st != eInProgress) {
    LOG_ERROR << "Upload data connection could not be started: " << static_cast<int>(st);
    // Unlike a download, a failed upload is not retried: the handler goes, the uploader hears of
    // the failure and the closed state, and the session is deleted.
    dropUnstarted(session, handler);
    if (session->GetUploader()) session->GetUploader()->OnConnectFailed(peer, session->GetPeer());
    session->SetState(eSessionClosed);
    delete session;
  }
  return st;
}

// Keeps one file per session and one session per file. Binding the same pair again succeeds; a
// file held by another session gives eAlreadyExists.
EStatus CUploadsManager::SetUploadFile(unsigned long long token, const TransportUID& file) {
  auto it = m_tokens.find(token);
  if (it == m_tokens.end()) return eNotFound;
  CUploadSessionInfo* session = it->second;
  auto bound = m_files.find(file);
  if (bound != m_files.end()) return bound->second == session ? eSuccess : eAlreadyExists;
  auto earlier = m_files.find(session->GetFile());
  // When a session moves from file A to file B, A's entry must go now: deleteSession looks only
  // under the current file and would leave A pointing to a freed session.
  if (earlier != m_files.end() && earlier->second == session) m_files.erase(earlier);
  session->SetFile(file);
  m_files[file] = session;
  return eSuccess;
}

EStatus CUploadsManager::SetUploadPriority(const TransportUID& file, int priority) {
  auto it = m_files.find(file);
  if (it == m_files.end()) return eNotFound;
  // The handler's result is dropped, so eSuccess says only that an upload is bound to this file.
  it->second->SetPriority(priority);
  return eSuccess;
}

EStatus CUploadsManager::CancelUpload(const TransportUID& file, CCloseReason reason) {
  auto it = m_files.find(file);
  if (it == m_files.end()) return eNotFound;
  // The session may delete itself here and take its entry along, so the iterator must not be used
  // afterwards.
  it->second->notifyCancel(reason);
  return eSuccess;
}

EStatus CUploadsManager::deleteSession(CSessionInfoBase* session) {
  auto file = m_files.find(session->GetFile());
  if (file != m_files.end() && file->second == session) m_files.erase(file);
  // Relies on the session still holding its real token, which is why the base destructor
  // overwrites it only after this call.
  auto token = m_tokens.find(session->GetToken());
  if (token != m_tokens.end() && token->second == session) m_tokens.erase(token);
  return eSuccess;
}

void CUploadsManager::Close() {
  m_files.clear();
  // Takes the first entry afresh on each pass, because ending a session can remove entries and
  // invalidate a kept iterator.
  while (!m_tokens.empty()) {
    CUploadSessionInfo* session = m_tokens.begin()->second;
    size_t before = m_tokens.size();
    if (session->GetSessionHandler())
      session->GetSessionHandler()->closeSession(eDisconnectLocal, eCloseLocal);
    else
      delete session;
    // A session its handler could not free must not hold the loop.
    if (m_tokens.size() == before) m_tokens.erase(m_tokens.begin());
  }
}

// Uploads get neither the service nor the timings: they only answer initiate messages and have no
// schedule of their own.
CTransportSessions::CTransportSessions(ITransportServiceClient* service, IDataSessionStarter* starter,
                                       const STransportTimings& timings)
    : m_downloads(service, starter, timings), m_uploads(starter) {}
