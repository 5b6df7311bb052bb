/*
 * Turns calls from application threads into SAntInternalMsg commands for the ANT thread. Commands
 * go through post into the queue; init and connect use request, which also waits for the matching
 * reply, while setID and setPriority return without one. The constructor builds the pipe pair, the
 * queue and the thread, and a null m_queue afterwards marks the transport as unusable. The ant_
 * functions at the end forward to the singleton, and ant_connect adds a wait on the descriptor
 * itself.
 */
#include "Ant/Ant.h"

#include <poll.h>

#include <cerrno>

#include "Ant/AntSessionManager.h"
#include "Ant/AntSocketMap.h"
#include "Ant/PacketPool.h"
#include "Ant/AntThread.h"
#include "main/SVService.h"
#include "sti/Logger.h"
#include "sti/OS.h"

CAnt::CAnt() {
  sti::CPipe* nearEnd = nullptr;
  sti::CPipe* farEnd = nullptr;
  // Either end may be missing after a failure, so both are deleted; deleting a null pointer does
  // nothing.
  if (sti::CPipe::CreatePair(&nearEnd, &farEnd) != eSuccess || !nearEnd || !farEnd) {
    delete nearEnd;
    delete farEnd;
    LOG_ERROR << "No command queue for the Ant transport";
    return;
  }
  // The pipe end gets its owner before the queue is built on the raw pointer. The queue must
  // therefore go first whenever the two are released.
  m_nearEnd.reset(nearEnd);
  m_queue.reset(new (std::nothrow) sti::CMessageQueue<SAntInternalMsg>(nearEnd));
  // Everything process-wide the ANT thread uses exists before it runs: the
  // thread runs on into the teardown (this object stops it), and no object
  // may be created while the teardown takes them down.
  mylogger::CMyLogger::Singleton::Instance();
  CAntSessionManager::instance();
  CAntSocketMap::instance();
  CPacketPool::instance();
  CAntThread* thread = CAntThread::instance();
  // The order of the tests matters: the far end is handed over only when the queue exists, and the
  // thread starts only after its Init succeeded.
  if (!m_queue || thread->Init(farEnd) != eSuccess || thread->start() != eSuccess) {
    LOG_ERROR << "The ANT thread could not be started";
    m_queue.reset();
    m_nearEnd.reset();
  }
}

CAnt::~CAnt() {
  // Asking IsCreated first keeps the teardown from creating the thread object just to stop it. The
  // thread is waited for before the queue and pipe end go.
  if (CAntThread::Singleton::IsCreated()) {
    CAntThread* thread = CAntThread::instance();
    thread->shutdown();
    thread->wait(0xFFFFFFFFu);
  }
  m_queue.reset();
  m_nearEnd.reset();
}

bool CAnt::isRunning() const {
  return CAntThread::Singleton::IsCreated() && CAntThread::instance()->isRunning();
}

EStatus CAnt::post(const SAntInternalMsg& message) {
  if (!m_queue) return eInvalidSocket;
  // Held for the push alone, so setID or setPriority can post while another caller sits in request
  // waiting for its reply.
  sti::CGuard<sti::CMutex> guard(m_pushLock);
  return m_queue->push(message);
}

EStatus CAnt::waitReply(SAntInternalMsg& reply) {
  for (;;) {
    // An earlier pop may already have taken further records out of the pipe. Polling then would
    // wait for bytes that are no longer there, so buffered records are taken first.
    if (m_queue->bufferedRecords() == 0) {
      // The near end blocks in pop: wait here, bounded, for bytes first.
      struct pollfd entry = {m_queue->GetHandle(), POLLIN, 0};
      int ready = ::poll(&entry, 1, s_replyTimeoutMs.load());
      if (ready == 0) return eTimeout;
      if (ready < 0) {
        // An interrupted poll starts again with the full time-out, so the limit holds for one poll
        // and not for the whole call.
        if (errno == EINTR) continue;
        return eFail;
      }
    }
    EStatus status = m_queue->pop(reply);
    if (status != eTryLater) return status;
  }
}

EStatus CAnt::request(const SAntInternalMsg& message, SAntInternalMsg& reply) {
  if (!m_queue) return eInvalidSocket;
  // Taken before the push lock inside post; other code that needs both must keep this order.
  sti::CGuard<sti::CMutex> guard(m_requestLock);
  EStatus status = post(message);
  if (status != eSuccess) return status;
  for (;;) {
    status = waitReply(reply);
    // Example: caller A times out and the count becomes 1. Caller B then receives A's late reply,
    // lowers the count to 0, loops, and returns with the next reply, its own.
    if (status == eTimeout) ++m_unanswered;
    if (status != eSuccess) return status;
    if (m_unanswered == 0) return eSuccess;
    --m_unanswered;  // a late answer to an earlier caller: not ours
  }
}

int CAnt::init(unsigned short port, bool enableLocalConnections) {
  SAntInternalMsg message;
  message.type = SAntInternalMsg::eInit;
  message.body.init.port = port;
  message.body.init.enableLocal = enableLocalConnections;
  SAntInternalMsg reply;
  if (request(message, reply) != eSuccess || reply.type != SAntInternalMsg::eDoneInit) return 1;
  // Stored only after a good reply, so a failed init leaves the earlier port in place.
  m_localPort.store(static_cast<unsigned short>(reply.body.doneInit.port));
  return 0;
}

int CAnt::setID(unsigned int id) {
  SAntInternalMsg message;
  message.type = SAntInternalMsg::eSetID;
  message.body.setID.id = id;
  post(message);
  return 0;
}

int CAnt::createSocket() {
  int fd = -1;
  if (STI_OS::createTcpSocket(fd) != eSuccess) return -1;
  // An earlier connection may have used the same number.
  CAntSocketMap::instance()->RemoveSocket(fd);
  return fd;
}

int CAnt::connect(int fd, unsigned int hsIP, unsigned short hsPort, unsigned int peerID,
                  unsigned long long token) {
  SAntInternalMsg message;
  message.type = SAntInternalMsg::eConnect;
  message.body.connect.fd = fd;
  message.body.connect.peerID = peerID;
  message.body.connect.token = token;
  message.body.connect.hsIP = hsIP;
  message.body.connect.hsPort = hsPort;
  SAntInternalMsg reply;
  if (request(message, reply) != eSuccess) return -1;
  // The descriptor is compared as well as the type, so a reply about another connect is not taken
  // for this one.
  if (reply.type != SAntInternalMsg::eDoneConnect || reply.body.doneConnect.fd != fd) {
    LOG_WARN << "Unexpected reply " << reply.type << " to the connect of descriptor " << fd;
    return -1;
  }
  return 0;
}

int CAnt::setPriority(int fd, int priority) {
  // Priorities 0 to 3 pass; 4 or -1 is refused before a message is built.
  if (priority < 0 || priority > 3) return -1;
  SAntInternalMsg message;
  message.type = SAntInternalMsg::eSetPriority;
  message.body.setPriority.fd = fd;
  message.body.setPriority.priority = priority;
  post(message);
  return 0;
}

// --- the exported functions ------------------------------------------------------

int ant_init(unsigned short port, bool enableLocalConnections) {
  return CAnt::instance()->init(port, enableLocalConnections);
}

int ant_set_id(unsigned int id) { return CAnt::instance()->setID(id); }

int ant_get_local_port(void) {
  // Asking for the port must not start the transport: before the first real call the answer is 0.
  return CAnt::Singleton::IsCreated() ? CAnt::instance()->getLocalPort() : 0;
}

int ant_socket(void) { return CAnt::instance()->createSocket(); }

int ant_async_connect(int fd, unsigned int hsIP, unsigned short hsPort, unsigned int peerID,
                      unsigned long long token) {
  return CAnt::instance()->connect(fd, hsIP, hsPort, peerID, token);
}

int ant_connect(int fd, unsigned int hsIP, unsigned short hsPort, unsigned int peerID,
                unsigned long long token) {
  if (CAnt::instance()->connect(fd, hsIP, hsPort, peerID, token) != 0) return -1;
  // The descriptor stays non-blocking after this function returns.
  if (STI_OS::setSockOptNonblocking(fd, true) != eSuccess) return -1;
  struct pollfd entry = {fd, POLLOUT, 0};
  int ready = -1;
  do {
    ready = ::poll(&entry, 1, CAnt::kConnectWaitMs);
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return -1;
  EStatus status = STI_OS::peek(fd);
  // eTryLater counts as connected too: a fresh connection often has nothing to read yet.
  return status == eSuccess || status == eTryLater ? 0 : -1;
}

int ant_set_priority(int fd, int priority) { return CAnt::instance()->setPriority(fd, priority); }

int ant_get_socket_stats(int, ant_socket_stats_t*) { return 0; }
