#pragma once

#include <atomic>
#include <memory>

#include "Ant/AntInternalMsg.h"
#include "net/MessageQueue.h"
#include "net/Pipe.h"
#include "sti/Mutex.h"
#include "sti/Singleton.h"
#include "sti/Status.h"

// The caller's side of the Ant transport, behind the ant_ functions: owns
// the near end of the command queue to the ANT thread and starts that
// thread when it is created (by the first ant_ call). Any thread may use
// it: pushes into the queue are serialised, and a request that waits for
// the thread's reply holds the request lock until the reply came, so
// replies cannot be taken by the wrong caller. A process-wide singleton;
// its destruction stops and joins the ANT thread.
class CAnt {
 public:
  typedef sti::CSingleton<CAnt, sti::CMutex, 1100u> Singleton;
  static CAnt* instance() { return Singleton::Instance(); }

  // How long a caller waits for the ANT thread's answer: a thread that
  // stopped answering must not hang the callers for ever.
  static constexpr int kReplyTimeoutMs = 30000;
  static void setReplyTimeout(int milliseconds) { s_replyTimeoutMs.store(milliseconds); }
  // How long ant_connect waits for the descriptor to become usable.
  static constexpr int kConnectWaitMs = 600000;

  CAnt();
  ~CAnt();
  CAnt(const CAnt&) = delete;
  CAnt& operator=(const CAnt&) = delete;

  // 0 when the thread bound a UDP port (stored for getLocalPort), else 1.
  int init(unsigned short port, bool enableLocalConnections);
  int setID(unsigned int id);
  int getLocalPort() const { return m_localPort.load(); }
  int createSocket();
  // 0 once the thread joined fd to a new session, -1 when it did not answer.
  int connect(int fd, unsigned int hsIP, unsigned short hsPort, unsigned int peerID,
              unsigned long long token);
  int setPriority(int fd, int priority);
  bool isRunning() const;
  // False when the queue or the thread could not be made.
  bool isUsable() const { return m_queue != nullptr; }

 private:
  EStatus post(const SAntInternalMsg& message);
  // Posts and waits for the thread's next reply.
  EStatus request(const SAntInternalMsg& message, SAntInternalMsg& reply);
  EStatus waitReply(SAntInternalMsg& reply);

  std::unique_ptr<sti::CPipe> m_nearEnd;
  std::unique_ptr<sti::CMessageQueue<SAntInternalMsg> > m_queue;
  std::atomic<unsigned short> m_localPort{0};
  static inline std::atomic<int> s_replyTimeoutMs{kReplyTimeoutMs};
  // Requests given up on whose replies are still to come (under m_requestLock):
  // the thread answers in order, so they are the next replies to arrive.
  unsigned int m_unanswered = 0;
  sti::CMutex m_pushLock;
  sti::CMutex m_requestLock;
};
