#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "sti/Address.h"
#include "sti/Status.h"
#include "sti/Thread.h"

class CHtcThread;

// What one tunnelled connection is to reach, and through which service.
struct SHtcRequest {
  sti::CFullHostAddress tunnelService;
  sti::CFullHostAddress target;
  std::string tunnelHost;
  std::string user;
  std::string password;
};

// The HTTP side of one tunnelled connection. It runs on the connection's
// "HTC" thread, opens the tunnel to the target through the tunnel service,
// asks the thread for the loop-back end once the service has accepted the
// session (CHtcThread::startBackend), and then carries bytes between that end
// and the tunnel. The message-service code registers its session
// (CHtc::SetSessionFactory) when the library loads.
class IHtcSession {
 public:
  virtual ~IHtcSession() = default;
  // Starts the tunnel on the calling thread's dispatcher; a failure ends the
  // thread and is what the waiting caller gets.
  virtual EStatus Connect(CHtcThread& thread, const SHtcRequest& request) = 0;
  // The thread was asked to stop: close what is open. Runs on the thread.
  virtual void shutdown() = 0;
};

typedef std::function<std::unique_ptr<IHtcSession>()> HtcSessionFactory;

// The "HTC" thread of one tunnelled connection: runs its session on a
// dispatcher loop of its own (40 ms per pass) until it is asked to stop.
// Owned by its CHtc; everything but the outcome lives on the thread.
class CHtcThread : public sti::CThread {
 public:
  CHtcThread();
  ~CHtcThread() override;

  // Stores what the thread works on; call before start().
  EStatus Init(int userSocket, const SHtcRequest& request);

  // Makes the loop-back connection: a listener on 127.0.0.1 (port chosen by
  // the system, backlog 1), the caller's socket connected to it, the
  // connection accepted and the listener closed. `backend` receives the
  // accepted end, owned by the caller (the session) from then on. Tells the
  // caller waiting in CHtc::connect how it went. Called once, on the thread.
  EStatus startBackend(int& backend);
  // The tunnel could not be opened: the waiting caller gets `status`.
  void notifyTunnelFailed(EStatus status);

  // On the caller's thread: waits until the tunnel is open (0) or has
  // failed, at most `timeoutMs`; eTimeout when neither happened.
  EStatus waitOutcome(int timeoutMs);

  int main() override;

 private:
  void reportOutcome(EStatus status);

  int m_userSocket = -1;
  SHtcRequest m_request;
  std::unique_ptr<IHtcSession> m_session;

  std::mutex m_outcomeMutex;
  std::condition_variable m_outcomeChanged;
  bool m_decided = false;  // under m_outcomeMutex
  EStatus m_outcome = eSuccess;
};

// The client of the HTTP tunnel for one connection: makes a descriptor of
// the caller a stream to the target that a thread of its own relays through
// the tunnel. Used by the proxy socket on its caller's thread.
class CHtc {
 public:
  static constexpr int kConnectWaitMs = 20000;

  // Creates the thread object; the thread starts with connect().
  CHtc();
  // Asks the thread to stop and waits for it without limit.
  ~CHtc();
  CHtc(const CHtc&) = delete;
  CHtc& operator=(const CHtc&) = delete;

  // `socket` is a new, unconnected TCP descriptor of the caller. 0: it is a
  // connected stream to the target, the caller's to use; otherwise the
  // caller closes it. 6 when the tunnel service does not resolve, 9 when no
  // tunnel opened within 20 s.
  EStatus connect(int socket, const sti::CFullHostAddress& tunnelService,
                  const sti::CFullHostAddress& target, const std::string& tunnelHost,
                  const std::string& user, const std::string& password);
  // Stops the thread and waits for it.
  EStatus disconnect();

  // The maker of tunnel sessions for every later connection, process-wide;
  // an empty factory removes it.
  static void SetSessionFactory(HtcSessionFactory factory);
  static HtcSessionFactory GetSessionFactory();

 private:
  EStatus waitUntilUsable(int socket);

  std::unique_ptr<CHtcThread> m_thread;
};
