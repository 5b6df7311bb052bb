#include "net/Htc.h"

#include <chrono>

#include "net/Dispatcher.h"
#include "net/Poll.h"
#include "sti/Logger.h"
#include "sti/OS.h"

namespace {

constexpr unsigned int kLoopback = 0x7F000001;

std::mutex& factoryMutex() {
  static std::mutex mutex;
  return mutex;
}

HtcSessionFactory& factory() {
  static HtcSessionFactory instance;
  return instance;
}

// Waits until `fd` is writable, at most `timeoutMs`: 0, eTimeout, or the
// failure of the wait.
EStatus waitWritable(int fd, int timeoutMs) {
  STI_OS::SPollFds set;
  EStatus status = STI_OS::pollInitMask(set);
  if (status != eSuccess) return status;
  status = STI_OS::pollRegisterSocket(set, fd, STI_OS::ePollWrite);
  if (status == eSuccess) status = STI_OS::poll(set, timeoutMs);
  STI_OS::pollDoneMask(set);
  return status;
}

}  // namespace

// ------------------------------------------------------------------ CHtcThread

CHtcThread::CHtcThread() : sti::CThread("HTC") {}

CHtcThread::~CHtcThread() {
  // The thread must be gone before the members it uses.
  shutdown();
  wait(0xFFFFFFFF);
}

EStatus CHtcThread::Init(int userSocket, const SHtcRequest& request) {
  m_userSocket = userSocket;
  m_request = request;
  return eSuccess;
}

void CHtcThread::reportOutcome(EStatus status) {
  std::lock_guard<std::mutex> lock(m_outcomeMutex);
  if (m_decided) return;
  m_decided = true;
  m_outcome = status;
  m_outcomeChanged.notify_all();
}

void CHtcThread::notifyTunnelFailed(EStatus status) {
  reportOutcome(status != eSuccess ? status : eConnectionWasClosed);
}

EStatus CHtcThread::waitOutcome(int timeoutMs) {
  std::unique_lock<std::mutex> lock(m_outcomeMutex);
  if (!m_outcomeChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                 [this] { return m_decided; }))
    return eTimeout;
  return m_outcome;
}

EStatus CHtcThread::startBackend(int& backend) {
  backend = -1;
  int listener = -1;
  unsigned int address = 0;
  unsigned short port = 0;
  EStatus status = STI_OS::createTcpSocket(listener);
  if (status == eSuccess) status = STI_OS::bind(listener, kLoopback, 0);
  if (status == eSuccess) status = STI_OS::getSockAddress(listener, address, port);
  if (status == eSuccess) status = STI_OS::listen(listener, 1);
  if (status == eSuccess) {
    // The caller's socket may already be non-blocking: a connect under way
    // is completed by the accept.
    status = STI_OS::connect(m_userSocket, kLoopback, port);
    if (status == eInProgress) status = eSuccess;
  }
  if (status == eSuccess) status = STI_OS::accept(listener, backend);
  STI_OS::closeSocket(listener);
  m_userSocket = -1;
  if (status != eSuccess) {
    STI_OS::closeSocket(backend);
    backend = -1;
  }
  reportOutcome(status);
  return status;
}

int CHtcThread::main() {
  HtcSessionFactory make = CHtc::GetSessionFactory();
  m_session = make ? make() : nullptr;
  if (!m_session) {
    reportOutcome(eNoMemory);
    return -1;
  }
  const EStatus status = m_session->Connect(*this, m_request);
  if (status != eSuccess) {
    LOG_WARN << "tunnel session did not start: " << gStatusStrings[status];
    reportOutcome(status);
    m_session.reset();
    return -1;
  }
  sti::CDispatcher* dispatcher = sti::Dispatcher();
  while (!shouldShutdown()) {
    if (dispatcher->HandleEvents(40) == eTerminateDaemon) break;
  }
  m_session->shutdown();
  // One more pass frees the sockets the session let go of, and their
  // handlers with them, while the session is still there.
  dispatcher->HandleEvents(0);
  m_session.reset();
  reportOutcome(eConnectionWasClosed);
  return 0;
}

// ------------------------------------------------------------------------ CHtc

CHtc::CHtc() : m_thread(new CHtcThread) {}

CHtc::~CHtc() { disconnect(); }

void CHtc::SetSessionFactory(HtcSessionFactory make) {
  std::lock_guard<std::mutex> lock(factoryMutex());
  factory() = std::move(make);
}

HtcSessionFactory CHtc::GetSessionFactory() {
  std::lock_guard<std::mutex> lock(factoryMutex());
  return factory();
}

EStatus CHtc::connect(int socket, const sti::CFullHostAddress& tunnelService,
                      const sti::CFullHostAddress& target, const std::string& tunnelHost,
                      const std::string& user, const std::string& password) {
  if (!tunnelService.GetIPAddress().IsValid()) return eNotFound;
  const SHtcRequest request{tunnelService, target, tunnelHost, user, password};
  EStatus status = m_thread->Init(socket, request);
  if (status == eSuccess) status = m_thread->start();
  if (status != eSuccess) return status;

  status = waitUntilUsable(socket);
  // The caller closes its descriptor on failure; the thread must be gone
  // first, or it could still connect a descriptor number that is reused.
  if (status != eSuccess) disconnect();
  return status;
}

EStatus CHtc::waitUntilUsable(int socket) {
  STI_OS::setSockOptNonblocking(socket, true);
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kConnectWaitMs);
  // A socket that is not connected yet also polls as writable, so the
  // thread's word that the loop-back connection exists comes first.
  EStatus status = m_thread->waitOutcome(kConnectWaitMs);
  if (status != eSuccess) return status;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
  status = waitWritable(socket, left > 0 ? static_cast<int>(left) : 0);
  if (status != eSuccess) return status;
  status = STI_OS::peek(socket);
  return status == eTryLater ? eSuccess : status;
}

EStatus CHtc::disconnect() {
  if (m_thread) {
    m_thread->shutdown();
    m_thread->wait(0xFFFFFFFF);
  }
  return eSuccess;
}
