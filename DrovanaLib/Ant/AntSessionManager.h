#pragma once

#include <atomic>
#include <vector>

#include <boost/multi_index/mem_fun.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index/sequenced_index.hpp>
#include <boost/multi_index_container.hpp>

#include "Ant/AntBuffer.h"
#include "Ant/AntSession.h"
#include "net/Dispatcher.h"
#include "sti/Address.h"
#include "sti/Mutex.h"
#include "sti/Singleton.h"
#include "sti/Status.h"
#include "sti/Time.h"

class CAntUDPSockHandler;

// The registry of every Ant connection of the process and the demultiplexer
// of the one UDP socket they share: finds the session of each datagram,
// sends for the sessions, carries their timers as socket timers keyed
// (id << 16) | context, runs the send schedule that gives ready sessions
// their turn, and frees finished sessions between loop passes. Used only on
// the ANT thread (the live-session count excepted).
class CAntSessionManager {
 public:
  // Torn down early: the thread registry (0) has stopped the ANT thread,
  // the registry's only user, by then.
  typedef sti::CSingleton<CAntSessionManager, sti::CMutex, 100u> Singleton;

  struct BySchedule {};
  struct ByToken {};
  struct ByContext {};
  struct ByPeer {};

  typedef boost::multi_index_container<
      CAntSession*,
      boost::multi_index::indexed_by<
          boost::multi_index::sequenced<boost::multi_index::tag<BySchedule> >,
          boost::multi_index::ordered_unique<
              boost::multi_index::tag<ByToken>,
              boost::multi_index::const_mem_fun<CAntSession, unsigned long long,
                                                &CAntSession::getToken> >,
          boost::multi_index::ordered_unique<
              boost::multi_index::tag<ByContext>,
              boost::multi_index::const_mem_fun<CAntSession, unsigned short,
                                                &CAntSession::getContext> >,
          boost::multi_index::ordered_non_unique<
              boost::multi_index::tag<ByPeer>,
              boost::multi_index::const_mem_fun<CAntSession, const sti::CFullIPAddress&,
                                                &CAntSession::getPeerAddress> > > >
      SessionMap;

  static CAntSessionManager* instance() { return Singleton::Instance(); }

  CAntSessionManager();
  // Frees its containers only: sessions are ended by the ANT thread.
  virtual ~CAntSessionManager();
  CAntSessionManager(const CAntSessionManager&) = delete;
  CAntSessionManager& operator=(const CAntSessionManager&) = delete;

  // A new session with a free context, entered in the set and the socket
  // map; null when a session with that token exists already.
  CAntSession* newSession(unsigned int hsIP, unsigned short hsPort, unsigned long long token,
                          unsigned int peerID, int userSocket);
  CAntSession* findSessionByContext(unsigned short context) const;
  CAntSession* findSessionByToken(unsigned long long token) const;
  // 6 when no session has that context.
  EStatus removeSessionByContext(unsigned short context);
  // Called by every session's destructor.
  void notifySessionClosed(CAntSession& session);

  // Finds the datagram's session and lets it handle the datagram.
  EStatus dispatchPacket(const sti::CFullIPAddress& source, TAntPacket* buffer);
  EStatus dispatchConnReset(const sti::CFullIPAddress& address);

  EStatus sendPacket(CAntSession& session, TAntPacket* buffer);
  EStatus sendPacket(CAntSession& session, TAntPacket* buffer, const sti::CFullIPAddress& address);

  EStatus registerTimeout(CAntSession& session, int id, const sti::TimeDiff& interval);
  EStatus rescheduleTimeout(CAntSession& session, int id, const sti::TimeDiff& interval);
  EStatus cancelTimeout(CAntSession& session, int id);
  EStatus handleTimeout(int key);

  // Send schedule.
  EStatus notifyReadyToSend(CAntSession& session);
  EStatus notifyNotReadyToSend(CAntSession& session);
  // One send pass; 8 when no session has anything more to send.
  EStatus notifyReady();
  // Whether a session waits for a send pass (the ready ones lead the
  // schedule).
  bool hasReadySession() const;

  // Re-files the session under its new peer address.
  void setPeerAddress(CAntSession& session, const sti::CFullIPAddress& address);

  // Data was queued for the session's user. The session's pump writes it
  // once the ANT thread has nothing else ready, or once no more data comes
  // for it (see CAntBackendHandler::writePacket); a queue that holds a
  // large piece is written at the end of the UDP handler's step, so that
  // the user's side takes a stream in few large writes.
  void noteUserWrite(CAntSession& session);
  // Lets the datagrams collected so far leave now.
  void flushPendingDatagrams();
  // Writes the queues that hold at least kUserWriteBatch buffers now; the
  // others stay noted, empty ones are forgotten.
  void flushLargeUserWrites();
  // Queued buffers that make a write worth doing before the thread idles.
  static constexpr std::size_t kUserWriteBatch = 32;
  // The user side of the session has data: its send step runs now, in a
  // step of the UDP handler, instead of a loop pass later.
  void sendForUser(CAntSession& session);

  // Finished sessions are freed after the loop pass that finished them.
  void requestRelease(CAntSession& session);
  void releaseFinishedSessions();

  sti::CFullIPAddress getLocalAddress(bool refresh);
  bool getEnableLocalConnections() const { return m_enableLocalConnections.load(); }
  void setEnableLocalConnections(bool enable) { m_enableLocalConnections.store(enable); }
  unsigned int getMyID() const { return m_myID.load(); }
  void setMyID(unsigned int id) { m_myID.store(id); }
  std::size_t getSessionCount() const { return m_sessions.size(); }
  // Safe from any thread.
  long long getLiveSessionCount() const { return m_liveSessions.load(); }

  // Thread shut-down: close every session's user side; then destroy what
  // remains.
  void notifyShutdown();
  void shutdown();
  // During shut-down: destroys the sessions whose own close is done (their
  // Fin acknowledged, so nothing of theirs is left to send): TimeWait would
  // only answer a repeated Fin, FinWait2 only wait for the peer's Fin, and
  // either would hold the thread, and the process's exit, for up to the
  // whole closing bound.
  void releaseClosedSessions();

  EStatus setSocketPriority(int userSocket, int priority);
  void setUDPSocketHandler(CAntUDPSockHandler* handler) { m_udpHandler = handler; }
  CAntUDPSockHandler* getUDPSocketHandler() const { return m_udpHandler; }

  // The schedule from the front, for tests.
  std::vector<CAntSession*> getSchedule() const;

 protected:
  // Makes the session object newSession files (tests make their own).
  virtual CAntSession* createSession(unsigned int hsIP, unsigned short hsPort,
                                     unsigned long long token, unsigned int peerID, int userSocket);

 private:
  void forgetUserWrites(CAntSession* session);
  static int timerKey(const CAntSession& session, int id) {
    return (id << 16) | session.getContext();
  }

  SessionMap m_sessions;
  unsigned short m_nextContext = 1;
  bool m_inPass = false;
  CAntUDPSockHandler* m_udpHandler = nullptr;
  std::vector<CAntSession*> m_deferred;
  std::vector<CAntSession*> m_release;
  std::vector<CAntSession*> m_userWrites;
  // The list flushUserWrites works through, while it does.
  std::vector<CAntSession*>* m_flushing = nullptr;
  std::atomic<bool> m_enableLocalConnections{true};
  std::atomic<unsigned int> m_myID{0};
  std::atomic<long long> m_liveSessions{0};
};
