/*
 * Carries a byte stream between a loop-back socket and an HTTP tunnel service. Connect starts a
 * GET, and its reply supplies the session id; after that the loop-back end is created and later
 * reply bodies are written to it. When a GET connection detaches, the next one is started. Data
 * arriving on the loop-back socket starts a POST, which reads the bytes once it is connected.
 * Session and handlers hold raw pointers to each other, so whichever goes first clears the other's
 * pointer, and shutdown unwinds them all.
 */
#include "VE2Service/HtcSession.h"

#include <climits>
#include <memory>
#include <new>

#include "net/Dispatcher.h"
#include "sti/Logger.h"
#include "sti/OS.h"

namespace {

const int kHttpMajor = 1;
const int kHttpMinor = 0;

// The library's tunnel sessions serve every tunnelled connection.
struct RegisterSessions {
  RegisterSessions() {
    CHtc::SetSessionFactory([] { return std::unique_ptr<IHtcSession>(new (std::nothrow) CHtcSession); });
  }
} registerSessions;

}  // namespace

// --- requests ---------------------------------------------------------------------------------

CHtcRequestHandler::CHtcRequestHandler(CHtcSession* session) : m_session(session) { setProxy(session); }

EStatus CHtcRequestHandler::start() {
  CHttpSocket* socket = new CHttpSocket;
  EStatus status = sti::Dispatcher()->Connect(this, m_session->getProxy(), socket, true);
  return status == eInProgress ? eSuccess : status;
}

EStatus CHtcRequestHandler::HandleConnectError(EStatus status) {
  // This makes the session drop its pointer to us and ours to it, so the delete below does not
  // call back into it.
  if (m_session) onConnectFailed(status);
  if (status != eTimeout) delete this;
  return eSuccess;
}

// --- downstream -------------------------------------------------------------------------------

CHtcNetworkHandler::~CHtcNetworkHandler() {
  if (m_session) m_session->forgetNetwork(this);
}

EStatus CHtcNetworkHandler::notifySocketConnected() {
  return writeGetRequest(m_session ? m_session->url("/ve2get.php") : sti::URL(), kHttpMajor, kHttpMinor);
}

void CHtcNetworkHandler::prepareRequestHeader(sti::CHttpRequestHeader& request) {
  CHttpClientSocketHandler::prepareRequestHeader(request);
  if (!m_session) return;
  // GET and POST draw from one counter that starts at 0. The first GET carries imseq 0 with imhost
  // and import; if its reply assigns imsess 7, the next request carries imseq 1 and imsess 7.
  request.setValue("imseq", m_session->getNextSeq());
  if (m_session->getID() != 0) {
    request.setValue("imsess", m_session->getID());
  } else {
    const sti::CFullHostAddress target = m_session->getHost();
    request.setValue("imhost", target.GetHost());
    request.setValue("import", static_cast<unsigned int>(target.GetPort()));
  }
}

EStatus CHtcNetworkHandler::processReply(const sti::CHttpReplyHeader& reply, const sti::DynamicBuffer& body) {
  if (m_session) m_session->onNetworkReply(this, reply, body);
  return eSuccess;
}

EStatus CHtcNetworkHandler::notifySocketDetach(DetachReason) {
  if (m_detached) return eSuccess;
  m_detached = true;
  if (m_session) m_session->onNetworkDetached(this);
  return eSuccess;
}

void CHtcNetworkHandler::onConnectFailed(EStatus status) { m_session->onNetworkFailed(this, status); }

// --- upstream ---------------------------------------------------------------------------------

CHtcPosterHandler::~CHtcPosterHandler() {
  if (m_session) m_session->forgetPoster(this);
}

EStatus CHtcPosterHandler::notifySocketConnected() {
  m_connected = true;
  m_ready = true;
  if (m_session) m_session->onPosterConnected(this);
  return eSuccess;
}

void CHtcPosterHandler::prepareRequestHeader(sti::CHttpRequestHeader& request) {
  CHttpClientSocketHandler::prepareRequestHeader(request);
  if (!m_session) return;
  request.setValue("imsess", m_session->getID());
  request.setValue("imseq", m_session->getNextSeq());
}

EStatus CHtcPosterHandler::processReply(const sti::CHttpReplyHeader& reply, const sti::DynamicBuffer&) {
  if (m_session) m_session->onPosterReply(this, reply);
  disconnectSocket();
  return eSuccess;
}

EStatus CHtcPosterHandler::notifySocketDetach(DetachReason) {
  m_connected = false;
  if (m_session) m_session->onPosterDetached(this);
  return eSuccess;
}

void CHtcPosterHandler::onConnectFailed(EStatus) { m_session->onPosterDetached(this); }

// --- loop-back end ------------------------------------------------------------------------------

CHtcBackendHandler::~CHtcBackendHandler() {
  if (m_session) m_session->forgetBackend(this);
}

EStatus CHtcBackendHandler::HandleInput() {
  sti::CTCPSocket* socket = getSocket();
  // Reading stays off until a connected POST has collected the data; onPosterConnected turns it on
  // again.
  if (socket) sti::Dispatcher()->UnsetReadMask(socket);
  if (m_session) m_session->notifyBackendDataAvail();
  return eSuccess;
}

EStatus CHtcBackendHandler::notifySocketDetach(DetachReason) {
  if (m_detached) return eSuccess;
  m_detached = true;
  if (m_session) m_session->onBackendDetached(this);
  return eSuccess;
}

EStatus CHtcBackendHandler::write(const unsigned char* data, unsigned long length) {
  sti::CTCPSocket* socket = getSocket();
  if (!socket) return eSocketNotConnected;
  unsigned long done = 0;
  EStatus status = eSuccess;
  // A short write is retried with the remainder: if 6000 of 10000 bytes are taken, the loop sleeps
  // 10 ms and offers the other 4000. The tunnel thread is blocked meanwhile.
  while (done < length && (status == eSuccess || status == eTryLater)) {
    unsigned long written = 0;
    status = socket->Write(length - done, data + done, written);
    done += written;
    if (done < length) STI_OS::sleep(CHtcSession::kBackendWriteRetryMs);
  }
  return done == length ? eSuccess : status;
}

// --- session ------------------------------------------------------------------------------------

CHtcSession::~CHtcSession() {
  // Handlers that outlive us (pending connects at thread exit) must not call back.
  if (m_network) m_network->forgetSession();
  if (m_poster) m_poster->forgetSession();
  if (m_backend) m_backend->forgetSession();
}

EStatus CHtcSession::Connect(CHtcThread& thread, const SHtcRequest& request) {
  m_thread = &thread;
  m_proxy = request.tunnelService;
  m_target = request.target;
  m_hostName = request.tunnelHost;
  m_user = request.user;
  m_password = request.password;
  // While this is set the caller still waits for its socket: fail() then reports the error to it,
  // and shutdown() without a failure hands one over.
  m_backendPending = true;
  return startNetwork();
}

template <class H>
EStatus CHtcSession::startRequest(H*& slot) {
  H* handler = new (std::nothrow) H(this);
  if (!handler) return eNoMemory;
  // Set before start() because the session's callbacks ignore a handler that is not the current
  // one.
  slot = handler;
  EStatus status = handler->start();
  if (status != eSuccess) {
    slot = nullptr;
    handler->forgetSession();
    delete handler;
  }
  return status;
}

EStatus CHtcSession::startBackend() {
  int fd = -1;
  EStatus status = m_thread->startBackend(fd);
  // Cleared whatever the outcome: the thread is asked for a socket once, and neither fail() nor
  // shutdown() acts on the waiting caller again.
  m_backendPending = false;
  if (status != eSuccess) return status;
  sti::CTCPSocket* socket = new sti::CTCPSocket(fd);
  // onPosterConnected reads until nothing is left and write() relies on short writes; a blocking
  // socket would stall the whole tunnel thread.
  socket->SetNonblocking();
  CHtcBackendHandler* backend = new CHtcBackendHandler(this);
  status = sti::Dispatcher()->RegisterSocket(socket, backend, sti::CDispatcher::eRead);
  if (status != eSuccess) {
    backend->forgetSession();
    delete backend;
    delete socket;
    return status;
  }
  m_backendSocket = socket;
  m_backend = backend;
  return eSuccess;
}

void CHtcSession::fail(EStatus status) {
  // A waiting caller is told once. m_failed must be set before shutdown(), which would otherwise
  // still hand that caller a socket.
  if (!m_failed && m_backendPending) m_thread->notifyTunnelFailed(status);
  m_failed = true;
  shutdown();
}

void CHtcSession::onNetworkReply(CHtcNetworkHandler* handler, const sti::CHttpReplyHeader& reply,
                                 const sti::DynamicBuffer& body) {
  // fail() ends in shutdown(), which disconnects this same handler, so the failing cases return
  // instead of reaching the disconnect at the end.
  switch (reply.getStatus()) {
    case sti::CHttpHeader::eOK:
      break;
    case sti::CHttpHeader::eRequestTimeout:
      LOG_WARN << "tunnel session timed out";
      fail(eTimeout);
      return;
    case sti::CHttpHeader::eNotFound:
      LOG_WARN << "tunnel service refused the session";
      fail(eNotFound);
      return;
    default:
      LOG_WARN << "tunnel service answered " << static_cast<int>(reply.getStatus());
      fail(eFail);
      return;
  }
  // The first reply just supplies the id and its body is not looked at; later ones carry the
  // node's data. An empty body is valid and merely leads to the next GET. An id of 0 is refused,
  // as 0 means that no session exists yet.
  if (m_sessionId != 0) {
    if (!body.empty() && m_backend && m_backend->write(body.buffer(), body.getValidSize()) != eSuccess) {
      shutdown();
      return;
    }
  } else {
    long long id = 0;
    if (!reply.getNumericValue("imsess", 1, UINT_MAX, id)) {
      fail(eFail);
      return;
    }
    m_sessionId = static_cast<unsigned int>(id);
    if (m_backendPending && startBackend() != eSuccess) {
      fail(eFail);
      return;
    }
  }
  // Closing this one opens the next GET: one is always outstanding.
  handler->disconnectSocket();
}

void CHtcSession::onNetworkDetached(CHtcNetworkHandler* handler) {
  if (m_network != handler) return;
  m_network = nullptr;
  handler->forgetSession();
  // A detach is the normal end of a GET, since onNetworkReply disconnects after a good reply. The
  // slot is empty by now, so startNetwork can fill it with the successor.
  if (!m_closing && m_backend && startNetwork() != eSuccess) shutdown();
}

void CHtcSession::onNetworkFailed(CHtcNetworkHandler* handler, EStatus status) {
  if (m_network != handler) return;
  // Cleared before fail(), so that shutdown() does not delete the handler whose method is still
  // running.
  m_network = nullptr;
  handler->forgetSession();
  fail(status != eSuccess ? status : eSocketError);
}

void CHtcSession::forgetNetwork(CHtcNetworkHandler* handler) {
  if (m_network == handler) m_network = nullptr;
}

void CHtcSession::notifyBackendDataAvail() {
  // With a POST in flight the flag alone records the new data, and onPosterReply or
  // onPosterDetached starts the next one. One POST at a time keeps the bytes in order.
  m_dataPending = true;
  if (!m_poster && !m_closing && startPoster() != eSuccess) shutdown();
}

// Everything the caller wrote so far goes into this POST.
void CHtcSession::onPosterConnected(CHtcPosterHandler* poster) {
  if (!m_backendSocket) return;
  sti::DynamicBuffer data;
  data.reserve(4096);
  unsigned long total = 0;
  EStatus status = eSuccess;
  for (;;) {
    // Keeps at least 1 KB free: with 3500 of 4096 bytes used, 596 remain, so 8192 are requested
    // and the next read may take up to 4692.
    if (data.capacity() - total < 1024 && data.prepareForWrite(data.capacity() * 2) != eSuccess) break;
    unsigned long got = 0;
    status = m_backendSocket->Read(data.capacity() - total, data.buffer() + total, got);
    if (status != eSuccess || got == 0) break;
    total += got;
    data.updateValidSize(total);
    // One POST carries at most what one reply body may hold on the way in.
    if (total >= 12288) break;
  }
  if (status == eConnectionWasClosed) {
    shutdown();  // the caller closed its socket
    return;
  }
  // Turned on before the empty check, so reading resumes either way. Bytes beyond this POST raise
  // HandleInput again and wait for the next one.
  sti::Dispatcher()->SetReadMask(m_backendSocket, true);
  if (total == 0) return;  // nothing to send: wait for more
  status = poster->writePostRequest(data.buffer(), total, url("/ve2post.php"), kHttpMajor, kHttpMinor);
  if (status == eSuccess) {
    poster->setReady(false);
    m_dataPending = false;
  }
}

void CHtcSession::onPosterReply(CHtcPosterHandler* poster, const sti::CHttpReplyHeader& reply) {
  if (m_poster == poster) m_poster = nullptr;
  poster->forgetSession();
  if (reply.getStatus() != sti::CHttpHeader::eOK) {
    LOG_WARN << "tunnel refused data: " << static_cast<int>(reply.getStatus());
    shutdownBackend();
    return;
  }
  if (m_dataPending && !m_closing && startPoster() != eSuccess) shutdown();
}

void CHtcSession::onPosterDetached(CHtcPosterHandler* poster) {
  if (m_poster != poster) return;
  m_poster = nullptr;
  poster->forgetSession();
  if (m_dataPending && !m_closing && startPoster() != eSuccess) shutdown();
}

void CHtcSession::forgetPoster(CHtcPosterHandler* poster) {
  if (m_poster == poster) m_poster = nullptr;
}

void CHtcSession::onBackendDetached(CHtcBackendHandler* backend) {
  if (m_backend != backend) return;
  m_backend = nullptr;
  m_backendSocket = nullptr;
  backend->forgetSession();
  shutdown();
}

void CHtcSession::forgetBackend(CHtcBackendHandler* backend) {
  if (m_backend == backend) {
    m_backend = nullptr;
    m_backendSocket = nullptr;
  }
}

void CHtcSession::shutdownBackend() {
  if (m_backend) m_backend->disconnectSocket();
  else shutdown();
}

void CHtcSession::shutdown() {
  if (m_closing) return;
  // Set first, because the disconnects below may lead back here and no new request may start
  // during them.
  m_closing = true;
  m_dataPending = false;
  // The caller still waiting in its connect gets its socket, and then sees
  // it closed.
  if (m_backendPending && !m_failed) {
    int fd = -1;
    if (m_thread->startBackend(fd) == eSuccess) STI_OS::closeSocket(fd);
    m_backendPending = false;
  }
  if (m_backend) {
    CHtcBackendHandler* backend = m_backend;
    m_backend = nullptr;
    m_backendSocket = nullptr;
    // Cutting the link before the disconnect keeps the detach from calling back into the session;
    // the other two handlers follow the same order.
    backend->forgetSession();
    backend->disconnectSocket();
  }
  if (m_network) {
    CHtcNetworkHandler* network = m_network;
    m_network = nullptr;
    network->forgetSession();
    // A handler with a socket is disposed of through the disconnect; without one nothing else
    // would free it.
    if (network->getSocket())
      network->disconnectSocket();
    else
      delete network;
  }
  if (m_poster) {
    CHtcPosterHandler* poster = m_poster;
    m_poster = nullptr;
    poster->forgetSession();
    if (poster->getSocket())
      poster->disconnectSocket();
    else
      delete poster;
  }
  if (m_thread) m_thread->shutdown();
}
