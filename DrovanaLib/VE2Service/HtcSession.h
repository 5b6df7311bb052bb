#pragma once

// One HTTP-tunnelled connection on its "HTC" thread: the caller's bytes go
// upstream as Base64 POST bodies to "/ve2post.php", the node's bytes come
// back in the replies to long-poll GETs of "/ve2get.php", one HTTP
// connection per request, at most one POST in flight. Everything here lives
// on the tunnel thread; nothing is locked.

#include <string>

#include "VE2Service/HttpSocketHandler.h"
#include "net/Htc.h"
#include "net/TCPSocket.h"

class CHtcSession;

// One HTTP request of the session on a connection of its own to the
// tunnel service.
class CHtcRequestHandler : public CHttpClientSocketHandler {
 public:
  explicit CHtcRequestHandler(CHtcSession* session);
  // Starts the connect; non-zero: no connection, the caller deletes us.
  EStatus start();
  void forgetSession() { m_session = nullptr; }
  // A failed connect leaves us without a socket, so nobody else deletes
  // us; a connect that timed out is followed by the socket's deletion.
  EStatus HandleConnectError(EStatus status) override;

 protected:
  virtual void onConnectFailed(EStatus status) = 0;
  CHtcSession* m_session;
};

// The downstream GET of the moment.
class CHtcNetworkHandler : public CHtcRequestHandler {
 public:
  using CHtcRequestHandler::CHtcRequestHandler;
  ~CHtcNetworkHandler() override;

  EStatus notifySocketDetach(DetachReason reason) override;
  EStatus notifySocketConnected() override;
  EStatus processReply(const sti::CHttpReplyHeader& reply, const sti::DynamicBuffer& body) override;
  void prepareRequestHeader(sti::CHttpRequestHeader& request) override;

 protected:
  void onConnectFailed(EStatus status) override;

 private:
  bool m_detached = false;
};

// The upstream POST of the moment.
class CHtcPosterHandler : public CHtcRequestHandler {
 public:
  using CHtcRequestHandler::CHtcRequestHandler;
  ~CHtcPosterHandler() override;
  bool isConnected() const { return m_connected; }
  bool isReady() const { return m_ready; }
  void setReady(bool ready) { m_ready = ready; }

  EStatus notifySocketDetach(DetachReason reason) override;
  EStatus notifySocketConnected() override;
  EStatus processReply(const sti::CHttpReplyHeader& reply, const sti::DynamicBuffer& body) override;
  void prepareRequestHeader(sti::CHttpRequestHeader& request) override;

 protected:
  void onConnectFailed(EStatus status) override;

 private:
  bool m_connected = false;
  bool m_ready = false;
};

// The tunnel's end of the loop-back connection to the caller's socket.
class CHtcBackendHandler : public sti::CSocketAttachedEventHandler<sti::CTCPSocket> {
 public:
  explicit CHtcBackendHandler(CHtcSession* session) : m_session(session) {}
  ~CHtcBackendHandler() override;
  void forgetSession() { m_session = nullptr; }

  EStatus notifySocketDetach(DetachReason reason) override;
  EStatus HandleOutput() override { return eNoMoreData; }
  EStatus HandleInput() override;
  EStatus HandleError(EStatus status) override { return status; }
  // Writes all of it to the caller, waiting 10 ms between attempts.
  EStatus write(const unsigned char* data, unsigned long length);

 private:
  CHtcSession* m_session;
  bool m_detached = false;
};

class CHtcSession : public IHtcSession {
 public:
  static const int kBackendWriteRetryMs = 10;

  CHtcSession() = default;
  ~CHtcSession() override;

  EStatus Connect(CHtcThread& thread, const SHtcRequest& request) override;
  void shutdown() override;

  unsigned int getID() const { return m_sessionId; }
  void setID(unsigned int id) { m_sessionId = id; }
  unsigned int getNextSeq() { return m_nextSeq++; }
  const std::string& getHtsHost() const { return m_hostName; }
  sti::CFullHostAddress getHost() const { return m_target; }
  const sti::CFullHostAddress& getProxy() const { return m_proxy; }
  const std::string& getUser() const { return m_user; }
  const std::string& getPassword() const { return m_password; }
  sti::URL url(const char* path) const { return sti::URL("http", m_hostName, 0, path); }

  // From the handlers.
  void onNetworkReply(CHtcNetworkHandler* handler, const sti::CHttpReplyHeader& reply, const sti::DynamicBuffer& body);
  void onNetworkDetached(CHtcNetworkHandler* handler);
  void onNetworkFailed(CHtcNetworkHandler* handler, EStatus status);
  void forgetNetwork(CHtcNetworkHandler* handler);
  void notifyBackendDataAvail();
  void onPosterConnected(CHtcPosterHandler* poster);
  void onPosterReply(CHtcPosterHandler* poster, const sti::CHttpReplyHeader& reply);
  void onPosterDetached(CHtcPosterHandler* poster);
  void forgetPoster(CHtcPosterHandler* poster);
  void onBackendDetached(CHtcBackendHandler* backend);
  void forgetBackend(CHtcBackendHandler* backend);

 private:
  template <class H>
  EStatus startRequest(H*& slot);
  EStatus startNetwork() { return startRequest(m_network); }
  EStatus startPoster() { return startRequest(m_poster); }
  EStatus startBackend();
  void fail(EStatus status);
  void shutdownBackend();

  sti::CTCPSocket* m_backendSocket = nullptr;
  CHtcBackendHandler* m_backend = nullptr;
  CHtcNetworkHandler* m_network = nullptr;
  CHtcPosterHandler* m_poster = nullptr;
  bool m_dataPending = false;
  sti::CFullHostAddress m_proxy;
  sti::CFullHostAddress m_target;
  std::string m_user;
  std::string m_password;
  unsigned int m_sessionId = 0;
  bool m_backendPending = false;
  unsigned int m_nextSeq = 0;
  std::string m_hostName;
  CHtcThread* m_thread = nullptr;
  bool m_closing = false;
  bool m_failed = false;
};
