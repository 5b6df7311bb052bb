/*
 * Files the sessions by schedule place, token, context and peer address, and hands each datagram,
 * timer and send turn of the shared UDP socket to the right one. Received datagrams pass through
 * dispatchPacket to a session's handlePacket; outgoing ones come back through sendPacket to the
 * UDP handler, without which sending and timers answer eInvalidSocket. Ready sessions stand in
 * front in the schedule, and notifyReady works through them, putting off moves to the back until
 * its pass ends. The set holds raw pointers, so a dying session must come through
 * notifySessionClosed to leave it and the pending lists.
 */
#include "Ant/AntSessionManager.h"

#include <algorithm>

#include "Ant/AntNetworkHandler.h"
#include "Ant/AntPacketHeader.h"
#include "Ant/AntPackets.h"
#include "Ant/AntSocketMap.h"
#include "Ant/AntUDPSockHandler.h"
#include "sti/Logger.h"

CAntSessionManager::CAntSessionManager() = default;

CAntSessionManager::~CAntSessionManager() = default;

// --- the session set --------------------------------------------------------------

CAntSession* CAntSessionManager::newSession(unsigned int hsIP, unsigned short hsPort,
                                            unsigned long long token, unsigned int peerID,
                                            int userSocket) {
  // One token is one connection: a second session for it could never tell
  // its Syn from the first one's.
  if (findSessionByToken(token)) return nullptr;
  // Contexts run 1 .. 65535 and wrap; one still in use is skipped.
  auto& byContext = m_sessions.get<ByContext>();
  // With all 65535 contexts taken the search below would never end.
  if (byContext.size() >= 65535) return nullptr;
  unsigned short context = m_nextContext;
  // The search starts behind the context given out last, so a freed one is not reused until the
  // numbers come round. With 65535 next but in use, and 1 free, it steps to 1 and the next search
  // starts at 2; 0 is never given out.
  while (byContext.find(context) != byContext.end()) {
    context = static_cast<unsigned short>(context == 65535 ? 1 : context + 1);
  }
  m_nextContext = static_cast<unsigned short>(context == 65535 ? 1 : context + 1);

  // Owned here until it is filed, so a refused insert deletes the session again.
  std::unique_ptr<CAntSession> session(createSession(hsIP, hsPort, token, peerID, userSocket));
  if (!session) return nullptr;
  // Must come before the insert: the context is an index key, and changing it in place afterwards
  // would leave that index out of order.
  session->setContext(context);
  if (!m_sessions.push_back(session.get()).second) return nullptr;
  // Counted only once filed, to match the decrement in removeSessionByContext.
  ++m_liveSessions;
  CAntSocketMap::instance()->SetSession(userSocket, session.get());
  return session.release();
}

CAntSession* CAntSessionManager::createSession(unsigned int hsIP, unsigned short hsPort,
                                              unsigned long long token, unsigned int peerID,
                                              int userSocket) {
  return new CAntSession(*this, userSocket, hsIP, hsPort, peerID, token);
}

CAntSession* CAntSessionManager::findSessionByContext(unsigned short context) const {
  auto& byContext = m_sessions.get<ByContext>();
  auto it = byContext.find(context);
  return it != byContext.end() ? *it : nullptr;
}

CAntSession* CAntSessionManager::findSessionByToken(unsigned long long token) const {
  auto& byToken = m_sessions.get<ByToken>();
  auto it = byToken.find(token);
  return it != byToken.end() ? *it : nullptr;
}

namespace {

void forget(std::vector<CAntSession*>& list, CAntSession* session) {
  list.erase(std::remove(list.begin(), list.end(), session), list.end());
}

}  // namespace

// The list being flushed gets a null instead of an erase: flushLargeUserWrites walks it by index,
// and a shifted entry would be passed over.
void CAntSessionManager::forgetUserWrites(CAntSession* session) {
  forget(m_userWrites, session);
  if (m_flushing) std::replace(m_flushing->begin(), m_flushing->end(), session, static_cast<CAntSession*>(nullptr));
}

// Takes the session out of the set and the pending lists but does not delete it.
EStatus CAntSessionManager::removeSessionByContext(unsigned short context) {
  auto& byContext = m_sessions.get<ByContext>();
  auto it = byContext.find(context);
  if (it == byContext.end()) return eNotFound;
  CAntSession* session = *it;
  // The session is passed along so that an entry which meanwhile names another session on the same
  // descriptor stays.
  CAntSocketMap::instance()->RemoveSocket(session->getUserSocket(), session);
  byContext.erase(it);
  --m_liveSessions;
  // A pointer left in one of these lists would be used after the session is gone, for instance by
  // notifyReady when it works off the deferred moves.
  m_deferred.erase(std::remove(m_deferred.begin(), m_deferred.end(), session), m_deferred.end());
  m_release.erase(std::remove(m_release.begin(), m_release.end(), session), m_release.end());
  forgetUserWrites(session);
  return eSuccess;
}

void CAntSessionManager::notifySessionClosed(CAntSession& session) {
  // Only this very session: its context may name another one by now.
  if (findSessionByContext(session.getContext()) == &session) {
    removeSessionByContext(session.getContext());
  } else {
    // Reached by a session that was never filed or was removed by context before. It may still
    // stand in the lists, but the live count must not drop for it again.
    m_deferred.erase(std::remove(m_deferred.begin(), m_deferred.end(), &session), m_deferred.end());
    m_release.erase(std::remove(m_release.begin(), m_release.end(), &session), m_release.end());
    forgetUserWrites(&session);
  }
}

// A session is noted once, however many writes arrive before the flush.
void CAntSessionManager::noteUserWrite(CAntSession& session) {
  if (std::find(m_userWrites.begin(), m_userWrites.end(), &session) == m_userWrites.end()) {
    m_userWrites.push_back(&session);
  }
}

void CAntSessionManager::flushPendingDatagrams() {
  if (m_udpHandler) m_udpHandler->flushPending();
}

void CAntSessionManager::flushLargeUserWrites() {
  // Writing may deliver more (a user queue that drained lets held data
  // through), which notes sessions again: those wait for the next time.
  std::vector<CAntSession*> sessions;
  // With a batch of 32, queues of 40, 5 and 0 buffers part ways here: the first is flushed below,
  // the second stays noted, the third is dropped.
  for (auto it = m_userWrites.begin(); it != m_userWrites.end();) {
    const std::size_t queued = (*it)->getUserQueueLength();
    if (queued >= kUserWriteBatch) sessions.push_back(*it);
    if (queued >= kUserWriteBatch || queued == 0) {
      it = m_userWrites.erase(it);
    } else {
      ++it;
    }
  }
  // Lets forgetUserWrites reach the local list when a flush ends a session that is still to come.
  m_flushing = &sessions;
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    // A session that went away meanwhile was blanked out.
    if (sessions[i]) sessions[i]->flushToUser();
  }
  // The list dies with this call, so the pointer to it must not stay behind.
  m_flushing = nullptr;
}

// During a send pass this returns at once, so that no second send step starts inside the running
// one.
void CAntSessionManager::sendForUser(CAntSession& session) {
  if (!session.isReadyToSend() || !m_udpHandler || m_inPass) return;
  m_udpHandler->sendReadyNow();
}

// The address is the key of the peer index, so a filed session changes it through modify, which
// moves it to its new place. A session outside the set just stores it.
void CAntSessionManager::setPeerAddress(CAntSession& session, const sti::CFullIPAddress& address) {
  auto& byContext = m_sessions.get<ByContext>();
  auto it = byContext.find(session.getContext());
  if (it == byContext.end() || *it != &session) {
    session.storePeerAddress(address);
    return;
  }
  byContext.modify(it, [&address](CAntSession* s) { s->storePeerAddress(address); });
}

// The front alone decides: sessions becoming ready move there, the others go to the end.
bool CAntSessionManager::hasReadySession() const {
  const auto& schedule = m_sessions.get<BySchedule>();
  return !schedule.empty() && (*schedule.begin())->isReadyToSend();
}

// A copy, so that callers can destroy sessions while they walk it.
std::vector<CAntSession*> CAntSessionManager::getSchedule() const {
  const auto& schedule = m_sessions.get<BySchedule>();
  return std::vector<CAntSession*>(schedule.begin(), schedule.end());
}

// --- datagrams --------------------------------------------------------------------

EStatus CAntSessionManager::dispatchPacket(const sti::CFullIPAddress& source, TAntPacket* buffer) {
  TAntStream stream(buffer, sti::eStreamRead, 0);
  CAntPacketHeader header;
  EStatus status = header.Read(stream);
  if (status != eSuccess) return status;
  CAntSession* session = nullptr;
  switch (header.getType()) {
    case eAntSyn: {
      // Before the handshake the peer's address and context are unknown:
      // Syn and AntHSReply find their session by token.
      TAntStream copy(stream);
      CAntSyn syn;
      status = syn.Read(copy);
      if (status != eSuccess) return status;
      session = findSessionByToken(syn.token);
      break;
    }
    case eAntHSReply: {
      // Reading from a copy leaves the stream behind the header, where handlePacket takes it up.
      TAntStream copy(stream);
      CAntHSReply reply;
      status = reply.Read(copy);
      if (status != eSuccess) return status;
      session = findSessionByToken(reply.token);
      break;
    }
    // Every other type needs both the context and the known peer address to match; a right context
    // from a different source counts as no session and gives eInvalidMessage.
    default:
      session = findSessionByContext(header.getContext());
      if (session && session->getPeerAddress() != source) session = nullptr;
      break;
  }
  if (!session) return eInvalidMessage;
  return session->handlePacket(source, header, stream);
}

EStatus CAntSessionManager::dispatchConnReset(const sti::CFullIPAddress& address) {
  auto& byPeer = m_sessions.get<ByPeer>();
  auto range = byPeer.equal_range(address);
  if (range.first == range.second) return eNotFound;
  // Copied first, because a session's reaction may change the index the range points into.
  std::vector<CAntSession*> affected(range.first, range.second);
  for (CAntSession* session : affected) session->notifyConnReset();
  return eSuccess;
}

EStatus CAntSessionManager::sendPacket(CAntSession& session, TAntPacket* buffer) {
  // The session reports no send status to its engine: the datagram may wait
  // for the rest of the current step's batch.
  if (!m_udpHandler) return eInvalidSocket;
  return m_udpHandler->queuePacket(session.getPeerAddress(), buffer);
}

// Unlike the overload above, this one does not queue, and the handler's status goes back to the
// caller.
EStatus CAntSessionManager::sendPacket(CAntSession&, TAntPacket* buffer,
                                       const sti::CFullIPAddress& address) {
  if (!m_udpHandler) return eInvalidSocket;
  return m_udpHandler->sendPacket(address, buffer);
}

// --- timers -----------------------------------------------------------------------

EStatus CAntSessionManager::registerTimeout(CAntSession& session, int id,
                                            const sti::TimeDiff& interval) {
  if (!m_udpHandler) return eInvalidSocket;
  return m_udpHandler->registerTimeout(timerKey(session, id), interval);
}

EStatus CAntSessionManager::rescheduleTimeout(CAntSession& session, int id,
                                              const sti::TimeDiff& interval) {
  if (!m_udpHandler) return eInvalidSocket;
  return m_udpHandler->rescheduleTimeout(timerKey(session, id), interval);
}

EStatus CAntSessionManager::cancelTimeout(CAntSession& session, int id) {
  if (!m_udpHandler) return eInvalidSocket;
  return m_udpHandler->cancelTimeout(timerKey(session, id));
}

// Undoes timerKey: id 3 of context 5 is registered as 3 * 65536 + 5 = 196613, whose low 16 bits
// give 5 and whose upper bits give 3. A timer whose context is no longer filed ends in eNotFound.
EStatus CAntSessionManager::handleTimeout(int key) {
  CAntSession* session = findSessionByContext(static_cast<unsigned short>(key & 0xFFFF));
  if (!session) return eNotFound;
  return session->handleTimeout(key >> 16);
}

// --- send schedule ------------------------------------------------------------------

EStatus CAntSessionManager::notifyReadyToSend(CAntSession& session) {
  // A session that is ready already keeps its place.
  if (session.isReadyToSend()) return eSuccess;
  auto& byToken = m_sessions.get<ByToken>();
  auto it = byToken.find(session.getToken());
  if (it == byToken.end() || *it != &session) return eNotFound;
  session.setReadyToSend();
  auto& schedule = m_sessions.get<BySchedule>();
  // The token lookup yields an iterator that project turns into the schedule position. The newly
  // ready session goes ahead of those already waiting.
  schedule.relocate(schedule.begin(), m_sessions.project<BySchedule>(it));
  if (m_udpHandler) m_udpHandler->notifyReadyToSend();
  return eSuccess;
}

EStatus CAntSessionManager::notifyNotReadyToSend(CAntSession& session) {
  if (!session.isReadyToSend()) return eSuccess;
  // Within a pass the session stays marked ready; notifyReady repeats the call once the pass is
  // over.
  if (m_inPass) {
    m_deferred.push_back(&session);
    return eSuccess;
  }
  auto& byToken = m_sessions.get<ByToken>();
  auto it = byToken.find(session.getToken());
  if (it == byToken.end() || *it != &session) return eNotFound;
  session.setNotReadyToSend();
  auto& schedule = m_sessions.get<BySchedule>();
  schedule.relocate(schedule.end(), m_sessions.project<BySchedule>(it));
  return eSuccess;
}

// Gives each ready session one send step. With A and B ready and C not, A answering eNoMoreData
// and B eMoreData, the schedule ends as B, C, A and the result is eSuccess, meaning that another
// pass is worthwhile.
EStatus CAntSessionManager::notifyReady() {
  m_inPass = true;
  bool nothingMore = true;
  // The ready sessions stand at the front; the pass works on a snapshot so
  // that sessions moving in the schedule meanwhile are neither skipped nor
  // visited twice.
  std::vector<CAntSession*> ready;
  for (CAntSession* session : m_sessions.get<BySchedule>()) {
    if (!session->isReadyToSend()) break;
    ready.push_back(session);
  }
  for (CAntSession* session : ready) {
    if (!session->isReadyToSend()) continue;
    EStatus status = session->sendPackets();
    if (status == eNoMoreData) {
      m_deferred.push_back(session);
    } else if (status == eSuccess || status == eMoreData || status == eTryLater) {
      nothingMore = false;
    } else {
      // One connection's failure must not stop the socket all share: it
      // leaves the schedule, the others go on.
      LOG_WARN << "Context " << session->getContext() << " failed to send: status " << status;
      m_deferred.push_back(session);
    }
  }
  // Must be cleared before the loop below, or notifyNotReadyToSend would only defer the sessions
  // again. One deferred twice does no harm: the second call finds it not ready and returns.
  m_inPass = false;
  std::vector<CAntSession*> deferred;
  deferred.swap(m_deferred);
  for (CAntSession* session : deferred) {
    EStatus status = notifyNotReadyToSend(*session);
    if (status != eSuccess) return status;
  }
  return nothingMore ? eNoMoreData : eSuccess;
}

// --- release and shut-down -----------------------------------------------------------

void CAntSessionManager::requestRelease(CAntSession& session) {
  if (std::find(m_release.begin(), m_release.end(), &session) == m_release.end()) {
    m_release.push_back(&session);
  }
}

// The list is read afresh each round, since the destructor comes back through notifySessionClosed
// and erases from it.
void CAntSessionManager::releaseFinishedSessions() {
  while (!m_release.empty()) {
    CAntSession* session = m_release.back();
    m_release.pop_back();
    LOG_DEBUG << "Releasing the session of context " << session->getContext();
    delete session;  // its destructor leaves the set
  }
}

sti::CFullIPAddress CAntSessionManager::getLocalAddress(bool refresh) {
  return m_udpHandler ? m_udpHandler->getLocalAddress(refresh) : sti::CFullIPAddress();
}

// Only starts the closing; the sessions stay filed until they are released or destroyed.
void CAntSessionManager::notifyShutdown() {
  std::vector<CAntSession*> sessions = getSchedule();
  for (CAntSession* session : sessions) session->closeSession();
}

namespace {
void destroyNow(CAntSession* session) {
  session->shutdown();
  delete session;  // its destructor leaves the set
}
}  // namespace

// Ends only because each destructor takes its session out of the set, which brings the next one to
// the front.
void CAntSessionManager::shutdown() {
  m_release.clear();
  while (!m_sessions.empty()) destroyNow(m_sessions.get<BySchedule>().front());
}

// Sessions in other states, or without an engine, are left alone.
void CAntSessionManager::releaseClosedSessions() {
  std::vector<CAntSession*> sessions = getSchedule();
  for (CAntSession* session : sessions) {
    const CAntNetworkHandler* engine = session->getEngine();
    if (!engine) continue;
    const CAntNetworkHandler::EState state = engine->getState();
    if (state == CAntNetworkHandler::eTimeWait || state == CAntNetworkHandler::eFinWait2) destroyNow(session);
  }
}

EStatus CAntSessionManager::setSocketPriority(int userSocket, int priority) {
  CAntSession* session = CAntSocketMap::instance()->FindSession(userSocket);
  if (!session) return eNotFound;
  // The map may still name a session that ended since; only a live one of
  // this registry is touched.
  if (findSessionByContext(session->getContext()) != session) return eNotFound;
  // Checked before the cast, so that only valid values become an EAntPriority.
  if (!isValidAntPriority(priority)) return eInvalidParam;
  return session->setPriority(static_cast<EAntPriority>(priority));
}
