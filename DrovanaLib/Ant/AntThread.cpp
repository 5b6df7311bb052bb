#include "Ant/AntThread.h"

#include "Ant/AntHelper.h"
#include "Ant/AntSession.h"
#include "Ant/AntSessionManager.h"
#include "Ant/AntTimings.h"
#include "Ant/AntUDPSockHandler.h"
#include "Ant/PacketPool.h"
#include "net/Dispatcher.h"
#include "net/UDPSocket.h"
#include "sti/CpuPairing.h"
#include "sti/Logger.h"

namespace {
constexpr int kLoopWaitMs = 5;
// With no session nothing runs at the loop's pace: the thread sleeps until
// its first timer, a command, a datagram or the stop, and at most this long
// (a safety net only: work wakes it).
constexpr int kIdleWaitMs = 60000;
// The longest idle wait when the stop cannot wake the thread.
constexpr int kIdleWaitUnwokenMs = 100;
std::atomic<unsigned int> gBindAddress{0};
}  // namespace

void CAntThread::setBindAddress(unsigned int address) { gBindAddress.store(address); }
unsigned int CAntThread::getBindAddress() { return gBindAddress.load(); }

// --- commands ------------------------------------------------------------------

EStatus CAntControlHandler::HandleMessage(const SAntInternalMsg& message) {
  CAntThread* thread = CAntThread::instance();
  switch (message.type) {
    case SAntInternalMsg::eInit:
      thread->setAntPort(message.body.init.port);
      CAntSessionManager::instance()->setEnableLocalConnections(message.body.init.enableLocal);
      return eSuccess;
    case SAntInternalMsg::eConnect: {
      const SAntInternalMsg::Connect& c = message.body.connect;
      thread->connectPeer(c.fd, c.hsIP, c.hsPort, c.peerID, c.token);
      return eSuccess;
    }
    case SAntInternalMsg::eUnused:
      return eSuccess;
    case SAntInternalMsg::eSetID:
      thread->setMyID(message.body.setID.id);
      return eSuccess;
    case SAntInternalMsg::eSetPriority:
      thread->setPriority(message.body.setPriority.fd, message.body.setPriority.priority);
      return eSuccess;
    default:
      // Ends the reading of commands: the dispatcher drops the queue.
      return eInternalError;
  }
}

// --- the thread ------------------------------------------------------------------

CAntThread::CAntThread() : sti::CThread("ANT") {}

CAntThread::~CAntThread() {
  // main() uses this object's members: stop and join before they go.
  shutdown();
  wait(0xFFFFFFFFu);
}

EStatus CAntThread::Init(sti::CPipe* farEnd) {
  m_farEnd.reset(farEnd);
  m_queue.reset(new (std::nothrow) sti::CMessageQueue<SAntInternalMsg>(farEnd));
  return m_queue ? eSuccess : eNoMemory;
}

EStatus CAntThread::onStartup() {
  EStatus status = sti::CThread::onStartup();
  if (status != eSuccess) return status;
  CPacketPool::instance()->Init(CPacketPool::kCapacity);
  CAntSessionManager::instance();
  if (!m_queue) return eInternalError;
  std::unique_ptr<CAntControlHandler> handler(new CAntControlHandler());
  status = sti::Dispatcher()->RegisterSocket(m_queue.get(), handler.get(), sti::CDispatcher::eRead);
  if (status != eSuccess) {
    LOG_ERROR << "The ANT thread cannot read its commands: status " << status;
    return status;
  }
  m_registeredQueue = m_queue.release();
  handler.release();  // deleted with the queue by the dispatcher
  m_wakeServed = m_wake.Attach() == eSuccess;
  if (!m_wakeServed) LOG_WARN << "The ANT thread wakes every " << kIdleWaitUnwokenMs << " ms: no wake for its stop";
  return eSuccess;
}

int CAntThread::main() {
  CAntSessionManager* registry = CAntSessionManager::instance();
  sti::CDispatcher* dispatcher = sti::Dispatcher();
  bool closing = false;
  sti::Time closingSince;
  int grace = ant::getTimings().shutdownGraceMs;
  EStatus status = eSuccess;
  sti::CCpuPairing::instance().Join(sti::CCpuPairing::eAntThread);
  while (status != eTerminateDaemon && (!stopAsked() || registry->getSessionCount() > 0)) {
    // A session's timers need the 5 ms pace; without one nothing does, and
    // waking 200 times a second would only cost an idle program power.
    const int waitMs = closing || registry->getSessionCount() > 0
                           ? kLoopWaitMs
                           : dispatcher->MsUntilNextWork(m_wakeServed ? kIdleWaitMs : kIdleWaitUnwokenMs);
    status = dispatcher->HandleEvents(waitMs);
    registry->releaseFinishedSessions();
    if (stopAsked() && !closing) {
      if (m_registeredQueue) {
        dispatcher->UnregisterSocket(m_registeredQueue, true);
        m_registeredQueue = nullptr;
      }
      registry->notifyShutdown();
      closing = true;
      closingSince = sti::Time::GetCurrentTime();
    }
    if (closing) registry->releaseClosedSessions();
    if (closing && sti::TimeDiff(sti::Time::GetCurrentTime(), closingSince).Get() > grace) {
      registry->shutdown();
    }
  }
  sti::CCpuPairing::instance().Leave(sti::CCpuPairing::eAntThread);
  return 0;
}

EStatus CAntThread::onBeforeShutdown() {
  m_stopAsked.store(true);
  m_wake.Wake();
  return sti::CThread::onBeforeShutdown();
}

bool CAntThread::stopAsked() { return m_stopAsked.load() || shouldShutdown(); }

EStatus CAntThread::onShutdown() {
  // Nothing may outlive the loop: sessions first, then the dispatcher
  // (closed with the thread's other per-thread objects) takes the sockets.
  CAntSessionManager::instance()->shutdown();
  if (m_registeredQueue) {
    sti::Dispatcher()->UnregisterSocket(m_registeredQueue, true);
    m_registeredQueue = nullptr;
  }
  m_queue.reset();
  return sti::CThread::onShutdown();
}

// --- command work ----------------------------------------------------------------

EStatus CAntThread::setAntPort(unsigned short port) {
  if (m_udpReady) return notifyDoneInit(m_port.load());  // bound already
  m_port.store(port);
  return setupUDP();
}

EStatus CAntThread::setupUDP() {
  std::unique_ptr<sti::CUDPSocket> socket(new sti::CUDPSocket());
  unsigned int address = getBindAddress();
  EStatus status = socket->Listen(m_port.load(), address);
  if (status != eSuccess) {
    // The port is taken: any port will do.
    socket.reset(new sti::CUDPSocket());
    status = socket->Listen(static_cast<unsigned short>(0), address);
  }
  if (status != eSuccess) {
    LOG_ERROR << "No UDP port for the Ant transport: status " << status;
    notifyInitFailed();
    return status;
  }
  socket->SetReuse();
  CAntSessionManager* registry = CAntSessionManager::instance();
  std::unique_ptr<CAntUDPSockHandler> handler(new CAntUDPSockHandler(*registry));
  sti::CUDPSocket* raw = socket.get();
  status = sti::Dispatcher()->RegisterSocket(raw, handler.get(), sti::CDispatcher::eRead);
  if (status != eSuccess) {
    LOG_ERROR << "Cannot serve the Ant UDP socket: status " << status;
    notifyInitFailed();
    return status;
  }
  socket.release();
  registry->setUDPSocketHandler(handler.release());
  sti::CFullIPAddress bound;
  status = raw->getSockAddr(bound);
  if (status != eSuccess) {
    notifyInitFailed();
    return status;
  }
  m_port.store(bound.GetPort());
  m_udpReady = true;
  return notifyDoneInit(bound.GetPort());
}

EStatus CAntThread::connectPeer(int fd, unsigned int hsIP, unsigned short hsPort,
                                unsigned int peerID, unsigned long long token) {
  CAntSessionManager* registry = CAntSessionManager::instance();
  CAntSession* session = registry->newSession(hsIP, hsPort, token, peerID, fd);
  EStatus status = eNoMemory;
  if (session) {
    status = session->Connect();
    // A session whose descriptor could not be joined serves nobody.
    if (status != eSuccess) delete session;
  } else {
    // The token has a connection already (or no context is free): the
    // user's stream simply ends, as for any connection that fails.
    LOG_WARN << "No session for descriptor " << fd;
    AntHelper::endUserStream(fd);
  }
  notifyDoneConnect(fd);
  return status;
}

EStatus CAntThread::setPriority(int fd, int priority) {
  CAntSessionManager::instance()->setSocketPriority(fd, priority);
  return eSuccess;
}

unsigned int CAntThread::getMyID() const { return CAntSessionManager::instance()->getMyID(); }

void CAntThread::setMyID(unsigned int id) { CAntSessionManager::instance()->setMyID(id); }

EStatus CAntThread::reply(const SAntInternalMsg& message) {
  sti::CMessageQueue<SAntInternalMsg>* queue = m_registeredQueue ? m_registeredQueue : m_queue.get();
  if (!queue) return eInvalidSocket;
  return queue->push(message);
}

EStatus CAntThread::notifyDoneInit(int port) {
  SAntInternalMsg message;
  message.type = SAntInternalMsg::eDoneInit;
  message.body.doneInit.port = port;
  return reply(message);
}

EStatus CAntThread::notifyInitFailed() {
  SAntInternalMsg message;
  message.type = SAntInternalMsg::eInitFailed;
  return reply(message);
}

EStatus CAntThread::notifyDoneConnect(int fd) {
  SAntInternalMsg message;
  message.type = SAntInternalMsg::eDoneConnect;
  message.body.doneConnect.fd = fd;
  return reply(message);
}
