/*
 * Carries calls from other threads to the one thread that runs the data sessions. A facade call
 * fills a zeroed record, naming a transfer object by handle, and Push writes it to a pipe under a
 * lock. The loop in main reads it through the control handler, and Execute turns it into a call on
 * m_sessions. Init builds the pipe, both queues and the session set before the thread starts;
 * onStartup hands the reading queue to the dispatcher, and onShutdown withdraws it before closing
 * the sessions. m_sessions has no lock, so the session methods belong on that thread.
 */
#include "TransportManager/TransportManager.h"

#include <pthread.h>

#include <chrono>
#include <cstring>
#include <new>

#include "AntSocket/AntAddress.h"
#include "AntSocket/AntSocket.h"
#include "TransportManager/TransportManagerHandler.h"
#include "net/Dispatcher.h"
#include "sti/CpuPairing.h"
#include "sti/Logger.h"

namespace {

// Zeroes the whole record, padding included, before the type is set. Fields that a caller does not
// fill therefore read as 0 on the other side, and no leftover stack bytes travel through the pipe.
STransportManagerInternalMsg freshRecord(int type) {
  STransportManagerInternalMsg record;
  std::memset(&record, 0, sizeof record);
  record.type = type;
  return record;
}

// The array is taken by reference, so passing a field of any size other than 16 bytes does not
// compile.
void copyID(unsigned char (&to)[16], const TransportUID& from) {
  for (size_t i = 0; i < 16; ++i) to[i] = from[i];
}

TransportUID idOf(const unsigned char (&bytes)[16]) {
  TransportUID id;
  for (size_t i = 0; i < 16; ++i) id[i] = bytes[i];
  return id;
}

// The braces fill the members by position: the address, the port, then a zero that unpackAddress
// does not read back.
STransportManagerInternalMsg::SIPAddress packAddress(const sti::CFullIPAddress& address) {
  STransportManagerInternalMsg::SIPAddress packed = {address.GetIP(), address.GetPort(), 0};
  return packed;
}

sti::CFullIPAddress unpackAddress(const STransportManagerInternalMsg::SIPAddress& packed) {
  return sti::CFullIPAddress(packed.address, packed.port);
}

}  // namespace

// --- facade ---------------------------------------------------------------------------

CTransportManager::CTransportManager() = default;
// Releases the writing end without waiting for the thread; stopping it and waiting for its end is
// Done's work.
CTransportManager::~CTransportManager() = default;

// A second call after a successful one changes nothing: its service and timings are ignored.
// m_impl is set only once everything has started, so after a failure Post still finds none and
// Init may be tried again.
EStatus CTransportManager::Init(ITransportServiceClient* service, const STransportTimings& timings) {
  if (m_impl) return eSuccess;
  std::unique_ptr<CTransportManagerImpl> impl(new (std::nothrow) CTransportManagerImpl);
  if (!impl) return eNoMemory;
  EStatus st = impl->Init(service, timings);
  if (st != eSuccess) return st;
  m_impl = std::move(impl);
  return eSuccess;
}

// IsCreated is asked first because instance() would otherwise create the thread object only to
// stop it.
EStatus CTransportManager::Done() {
  if (!CTransportManagerThread::Singleton::IsCreated()) return eSuccess;
  CTransportManagerThread* thread = CTransportManagerThread::instance();
  thread->shutdown();
  thread->wait(0xFFFFFFFFu);
  return eSuccess;
}

EStatus CTransportManager::Post(const STransportManagerInternalMsg& record) {
  // A record that cannot be written is lost; callers are not told.
  if (m_impl) m_impl->Push(record);
  // This is also the answer before Init, when there is no m_impl and the record is simply dropped.
  return eSuccess;
}

// The caller must keep its own share of the callback until the record has run, as the record holds
// only a number. A null callback is posted as handle 0, which no object has, so Execute ends it
// with eNotFound.
EStatus CTransportManager::AddDownloadFile(const TransportUID& peer, const TransportUID& file,
                                           IDownloadCallback* callback) {
  STransportManagerInternalMsg record = freshRecord(STransportManagerInternalMsg::eDownload);
  copyID(record.download.peer, peer);
  copyID(record.download.file, file);
  record.download.downloader = callback ? callback->GetHandle() : 0;
  return Post(record);
}

// Records run in the order they were pushed, so a cancel posted after AddDownloadFile on the same
// thread finds that download already handed to the session set.
EStatus CTransportManager::CancelDownload(const TransportUID& file, CCloseReason reason) {
  STransportManagerInternalMsg record = freshRecord(STransportManagerInternalMsg::eCancelDownload);
  copyID(record.cancel.file, file);
  record.cancel.reason = reason;
  return Post(record);
}

EStatus CTransportManager::CancelUpload(const TransportUID& file, CCloseReason reason) {
  STransportManagerInternalMsg record = freshRecord(STransportManagerInternalMsg::eCancelUpload);
  copyID(record.cancel.file, file);
  record.cancel.reason = reason;
  return Post(record);
}

// The cast lets one comparison refuse negative values too: -1 becomes 4294967295, which is above
// 3. The range is tested here, before a record is built, because Execute passes the value on
// unchanged.
EStatus CTransportManager::SetUploadPriority(const TransportUID& file, UploadPriority priority) {
  if (static_cast<unsigned int>(priority) > 3) return eInvalidParam;
  STransportManagerInternalMsg record = freshRecord(STransportManagerInternalMsg::eSetUploadPriority);
  copyID(record.setUploadPriority.file, file);
  record.setUploadPriority.priority = priority;
  return Post(record);
}

EStatus CTransportManager::OnUserIDReply(const TransportUID& peer, const TransportUID& file,
                                         TransportPeerAddress peerAddress) {
  STransportManagerInternalMsg record = freshRecord(STransportManagerInternalMsg::eUserIDReply);
  copyID(record.userIDReply.peer, peer);
  copyID(record.userIDReply.file, file);
  record.userIDReply.peerAddress = peerAddress;
  return Post(record);
}

EStatus CTransportManager::OnConnectionRequestReply(unsigned int context, unsigned int token,
                                                    EConnectionReqStatus status) {
  STransportManagerInternalMsg record = freshRecord(STransportManagerInternalMsg::eConnectionRequestReply);
  record.connectionRequestReply.context = context;
  record.connectionRequestReply.token = token;
  record.connectionRequestReply.status = status;
  return Post(record);
}

// The server address is flattened to plain numbers for the trip through the pipe, and Execute
// rebuilds the address object from them.
EStatus CTransportManager::OnInitiateDownload(unsigned int context, TransportPeerAddress peer,
                                              unsigned long long token, const sti::CFullIPAddress& handshakeServer) {
  STransportManagerInternalMsg record = freshRecord(STransportManagerInternalMsg::eInitiateDownload);
  record.initiateDownload.context = context;
  record.initiateDownload.peer = peer;
  record.initiateDownload.token = token;
  record.initiateDownload.handshakeServer = packAddress(handshakeServer);
  return Post(record);
}

EStatus CTransportManager::OnInitiateUpload(unsigned int context, TransportPeerAddress peer, unsigned long long token,
                                            IUploadCallback* callback, const sti::CFullIPAddress& handshakeServer) {
  STransportManagerInternalMsg record = freshRecord(STransportManagerInternalMsg::eInitiateUpload);
  record.initiateUpload.context = context;
  record.initiateUpload.peer = peer;
  record.initiateUpload.token = token;
  record.initiateUpload.uploader = callback ? callback->GetHandle() : 0;
  record.initiateUpload.handshakeServer = packAddress(handshakeServer);
  return Post(record);
}

// --- writing end ------------------------------------------------------------------------

CTransportManagerImpl::~CTransportManagerImpl() {
  // The queue was built on the bare pointer to the pipe, so it goes before the pipe it writes to.
  m_queue.reset();
  m_writerEnd.reset();
}

// Both ends are made here on the caller's thread. The writing end stays in this object; the
// reading end passes to the thread object, which owns it from its Init onwards.
EStatus CTransportManagerImpl::Init(ITransportServiceClient* service, const STransportTimings& timings) {
  sti::CPipe* writer = nullptr;
  sti::CPipe* reader = nullptr;
  // Either pointer may still be null here, and deleting a null pointer does nothing, so one branch
  // covers a pair that was only half made.
  if (sti::CPipe::CreatePair(&writer, &reader) != eSuccess || !writer || !reader) {
    delete writer;
    delete reader;
    return eNoMemory;
  }
  m_writerEnd.reset(writer);
  m_queue.reset(new (std::nothrow) sti::CMessageQueue<STransportManagerInternalMsg>(writer));
  // Everything process-wide the thread uses exists before it runs.
  mylogger::CMyLogger::Singleton::Instance();
  CTransportManagerThread* thread = CTransportManagerThread::instance();
  // The reader has not been handed over yet at this point, so this is the one later exit that must
  // close and delete it here.
  if (!m_queue) {
    reader->Close();
    delete reader;
    m_writerEnd.reset();
    return eNoMemory;
  }
  // The thread's Init takes the reader whatever it answers, deleting it when it fails, so only the
  // writing side is released here. Its eAlreadyExists also reaches the caller as eNoMemory.
  if (thread->Init(reader, service, timings) != eSuccess) {
    m_queue.reset();
    m_writerEnd.reset();
    return eNoMemory;
  }
  // The thread object runs once: after Done it stays ended until Finalize
  // makes a new one. Queueing records that no thread reads would lose each
  // one unseen, so the facade says it did not start.
  EStatus started = thread->start();
  // ForgetInit is needed because the thread object outlives this attempt: a session set left in it
  // would make the next Init answer eAlreadyExists.
  if (started != eSuccess) {
    LOG_ERROR << "The TransportManager thread did not start";
    thread->ForgetInit();
    m_queue.reset();
    m_writerEnd.reset();
    return started;
  }
  return eSuccess;
}

// The lock keeps records from different threads from mixing in the pipe, and the order in which
// callers get it is the order in which their records run.
EStatus CTransportManagerImpl::Push(const STransportManagerInternalMsg& record) {
  if (!m_queue) return eInvalidSocket;
  std::lock_guard<std::mutex> guard(m_pushLock);
  EStatus st = m_queue->push(record);
  if (st != eSuccess) LOG_ERROR << "Transport record of type " << record.type << " lost: " << static_cast<int>(st);
  return st;
}

// --- thread -------------------------------------------------------------------------------

CTransportManagerThread::CTransportManagerThread() : sti::CThread("TransportManager") {}

// The loop uses this object's members, so it must have ended before they are destroyed. Waiting
// here also keeps this class's overrides in place until then.
CTransportManagerThread::~CTransportManagerThread() {
  shutdown();
  wait(0xFFFFFFFFu);
}

// Owns the reader from the first line, on failure as well as success, so the caller must not touch
// it afterwards. It runs before start(), while no loop can yet see these members.
EStatus CTransportManagerThread::Init(sti::CPipe* reader, ITransportServiceClient* service,
                                      const STransportTimings& timings) {
  // One thread per process: a second start would pull its queue away.
  if (isRunning() || m_sessions) {
    reader->Close();
    delete reader;
    return eAlreadyExists;
  }
  m_readerEnd.reset(reader);
  m_queue.reset(new (std::nothrow) sti::CMessageQueue<STransportManagerInternalMsg>(reader));
  m_sessions.reset(new (std::nothrow) CTransportSessions(service, this, timings));
  // Both are dropped even if only one is missing, since a remaining m_sessions would count as an
  // earlier Init still in force.
  if (!m_queue || !m_sessions) {
    m_queue.reset();
    m_sessions.reset();
    m_readerEnd.reset();
    return eNoMemory;
  }
  return eSuccess;
}

// The queue goes before the pipe it reads from. Meant for a thread that is not running, since the
// loop uses m_sessions without a lock.
void CTransportManagerThread::ForgetInit() {
  m_sessions.reset();
  m_queue.reset();
  m_readerEnd.reset();
}

// Runs on the new thread, as pthread_self requires for the name to land on the right one. Until
// registration succeeds the queue and the handler stay in their unique_ptrs, so each early return
// frees the handler and leaves the queue with this object.
EStatus CTransportManagerThread::onStartup() {
  pthread_setname_np(pthread_self(), kOsThreadName);
  EStatus status = sti::CThread::onStartup();
  if (status != eSuccess) return status;
  // Null when the thread is started without an Init before it, as the queue of an earlier run was
  // given to the dispatcher.
  if (!m_queue) return eInternalError;
  std::unique_ptr<CTransportManagerControlHandler> handler(new (std::nothrow) CTransportManagerControlHandler(this));
  if (!handler) return eNoMemory;
  status = sti::Dispatcher()->RegisterSocket(m_queue.get(), handler.get(), sti::CDispatcher::eRead);
  if (status != eSuccess) {
    LOG_ERROR << "The TransportManager thread cannot read its commands: status " << static_cast<int>(status);
    return status;
  }
  // From here the dispatcher owns the queue; the bare pointer is kept only so that onShutdown can
  // name it when unregistering.
  m_registeredQueue = m_queue.release();
  handler.release();  // deleted with the queue by the dispatcher
  m_wakeServed = m_wake.Attach() == eSuccess;
  if (!m_wakeServed) LOG_WARN << "The TransportManager thread keeps its 40 ms wait: no wake for its stop";
  return eSuccess;
}

// Each pass handles events, then checks the pairing, then publishes the session counts. The stop
// is looked at between passes, so a record or event being handled is finished first.
int CTransportManagerThread::main() {
  EStatus status = eSuccess;
  sti::CDispatcher* dispatcher = sti::Dispatcher();
  sti::CCpuPairing& pairing = sti::CCpuPairing::instance();
  pairing.Join(sti::CCpuPairing::eTransportThread);
  while (status != eHangup && !stopAsked()) {
    // The pair is checked on every pass until it is let go, about a second
    // after the data stopped.
    const bool dataMayMove = !m_wakeServed || (m_sessions && m_sessions->HasDataConnection()) || pairing.Paired();
    // An open data connection, a pairing in force or a missing wake gives a 40 ms wait. With none
    // of them the dispatcher is asked for the time to its next work, with 60000 ms as the limit.
    status = dispatcher->HandleEvents(dataMayMove ? kBusyWaitMs : dispatcher->MsUntilNextWork(kIdleWaitLimitMs));
    // The steady clock is used so that a change of the system time cannot stretch or shorten the
    // pairing's timing.
    pairing.Check(std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now().time_since_epoch()).count());
    // The session tables may be read only on this thread, so their sizes are copied into atomics
    // for the others.
    if (m_sessions) {
      m_downloadSessions.store(static_cast<int>(m_sessions->Downloads().SessionCount()));
      m_uploadSessions.store(static_cast<int>(m_sessions->Uploads().SessionCount()));
    }
  }
  // Pairs with the Join above and is reached on both ways out of the loop, hang-up and stop.
  pairing.Leave(sti::CCpuPairing::eTransportThread);
  return 0;
}

// The flag must be set before the wake. The other way round, the loop could wake, find no stop and
// go back to a sleep of up to 60000 ms.
EStatus CTransportManagerThread::onBeforeShutdown() {
  m_stopAsked.store(true);
  m_wake.Wake();
  return sti::CThread::onBeforeShutdown();
}

// The queue is unregistered first, so no further record can arrive while the sessions are closing.
EStatus CTransportManagerThread::onShutdown() {
  if (m_registeredQueue) {
    sti::Dispatcher()->UnregisterSocket(m_registeredQueue, true);
    m_registeredQueue = nullptr;
  }
  if (m_sessions) {
    m_sessions->Close();
    m_sessions.reset();
  }
  m_downloadSessions.store(0);
  m_uploadSessions.store(0);
  // Still holds a queue only if onStartup ended before the dispatcher took it over.
  m_queue.reset();
  return sti::CThread::onShutdown();
}

// The null test, repeated in the methods below, covers the time outside Init to onShutdown. The
// callback is a bare pointer here: the share that Execute holds ends soon after this returns.
EStatus CTransportManagerThread::Download(const TransportUID& peer, const TransportUID& file,
                                          IDownloadCallback* callback) {
  if (!m_sessions) return eConnectionWasClosed;
  m_sessions->AddDownload(peer, file, callback);
  return eSuccess;
}

EStatus CTransportManagerThread::CancelDownload(const TransportUID& file, CCloseReason reason) {
  if (!m_sessions) return eConnectionWasClosed;
  m_sessions->CancelDownload(file, reason);
  return eSuccess;
}

EStatus CTransportManagerThread::CancelUpload(const TransportUID& file, CCloseReason reason) {
  if (!m_sessions) return eConnectionWasClosed;
  m_sessions->CancelUpload(file, reason);
  return eSuccess;
}

// An address of 0, meaning the peer is unknown or offline, is passed on like any other; the
// session set has to deal with it.
EStatus CTransportManagerThread::OnUserIDReply(const TransportUID& peer, const TransportUID& file,
                                               TransportPeerAddress peerAddress) {
  if (!m_sessions) return eConnectionWasClosed;
  m_sessions->InitiateConnect(peer, file, peerAddress);
  return eSuccess;
}

EStatus CTransportManagerThread::OnConnectionRequestReply(unsigned int context, unsigned int token,
                                                          EConnectionReqStatus status) {
  if (!m_sessions) return eConnectionWasClosed;
  m_sessions->OnConnectionRequestReply(context, token, status);
  return eSuccess;
}

// Returns the session set's own status, unlike the cancels above, which report eSuccess whenever a
// session set exists.
EStatus CTransportManagerThread::OnInitiateDownload(unsigned int context, TransportPeerAddress peer,
                                                    unsigned long long token,
                                                    const sti::CFullIPAddress& handshakeServer) {
  if (!m_sessions) return eConnectionWasClosed;
  return m_sessions->OnInitiateDownload(context, peer, token, handshakeServer);
}

EStatus CTransportManagerThread::OnInitiateUpload(unsigned int context, TransportPeerAddress peer,
                                                  unsigned long long token, IUploadCallback* callback,
                                                  const sti::CFullIPAddress& handshakeServer) {
  if (!m_sessions) return eConnectionWasClosed;
  return m_sessions->OnInitiateUpload(context, peer, token, callback, handshakeServer);
}

// Execute has no case that leads here or to ReconnectDownload, so a caller must already be on this
// thread.
EStatus CTransportManagerThread::SetUploadFile(unsigned long long token, const TransportUID& file) {
  if (!m_sessions) return eConnectionWasClosed;
  return m_sessions->SetUploadFile(token, file);
}

EStatus CTransportManagerThread::SetUploadPriority(const TransportUID& file, int priority) {
  if (!m_sessions) return eConnectionWasClosed;
  return m_sessions->SetUploadPriority(file, priority);
}

EStatus CTransportManagerThread::ReconnectDownload(CDownloadSessionInfo* session) {
  if (!m_sessions) return eConnectionWasClosed;
  return m_sessions->ReconnectDownloadSession(session);
}

// Only begins the connect; a later failure is reported to the handler through HandleConnectError.
// On eNoMemory the handler has not been touched and remains the caller's.
EStatus CTransportManagerThread::StartDataSession(CTransportManagerHandler* handler,
                                                  const sti::CFullIPAddress& handshakeServer,
                                                  TransportPeerAddress peer, unsigned long long token) {
  CAntSocket* socket = new (std::nothrow) CAntSocket();
  if (!socket) return eNoMemory;
  CAntAddress address(handshakeServer, peer, token);
  return sti::Dispatcher()->Connect<CAntSocket, CTransportManagerHandler>(handler, address, socket, true);
}

// Counts the record before looking at it, so unknown types and records that fail are included in
// RecordsRun.
EStatus CTransportManagerThread::Execute(const STransportManagerInternalMsg& record) {
  ++m_recordsRun;
  switch (record.type) {
    case STransportManagerInternalMsg::eDownload: {
      // The share keeps the object alive until the record has run.
      std::shared_ptr<ITransportCallback> owner = ITransportCallback::Resolve(record.download.downloader);
      // Casting a null owner gives null, so the one test below catches both an object that is gone
      // and a handle that belongs to an upload object.
      auto* callback = dynamic_cast<IDownloadCallback*>(owner.get());
      if (!callback) {
        LOG_ERROR << "Download record for a transfer object that is gone";
        return eNotFound;
      }
      return Download(idOf(record.download.peer), idOf(record.download.file), callback);
    }
    // Cancels carry only the file's id, so they work even when the transfer object has already
    // gone.
    case STransportManagerInternalMsg::eCancelDownload:
      return CancelDownload(idOf(record.cancel.file), static_cast<CCloseReason>(record.cancel.reason));
    case STransportManagerInternalMsg::eCancelUpload:
      return CancelUpload(idOf(record.cancel.file), static_cast<CCloseReason>(record.cancel.reason));
    case STransportManagerInternalMsg::eUserIDReply:
      return OnUserIDReply(idOf(record.userIDReply.peer), idOf(record.userIDReply.file),
                           record.userIDReply.peerAddress);
    case STransportManagerInternalMsg::eInitiateDownload:
      return OnInitiateDownload(record.initiateDownload.context, record.initiateDownload.peer,
                                record.initiateDownload.token, unpackAddress(record.initiateDownload.handshakeServer));
    case STransportManagerInternalMsg::eInitiateUpload: {
      std::shared_ptr<ITransportCallback> owner = ITransportCallback::Resolve(record.initiateUpload.uploader);
      // As for downloads, a handle of the wrong kind of object ends as null here and is treated
      // like one that is gone.
      auto* callback = dynamic_cast<IUploadCallback*>(owner.get());
      if (!callback) {
        LOG_ERROR << "Upload record for a transfer object that is gone";
        return eNotFound;
      }
      return OnInitiateUpload(record.initiateUpload.context, record.initiateUpload.peer, record.initiateUpload.token,
                              callback, unpackAddress(record.initiateUpload.handshakeServer));
    }
    case STransportManagerInternalMsg::eConnectionRequestReply:
      return OnConnectionRequestReply(record.connectionRequestReply.context, record.connectionRequestReply.token,
                                      static_cast<EConnectionReqStatus>(record.connectionRequestReply.status));
    case STransportManagerInternalMsg::eSetUploadPriority:
      return SetUploadPriority(idOf(record.setUploadPriority.file), record.setUploadPriority.priority);
    default:
      return eSuccess;  // an unknown record is ignored
  }
}

// The record's own status stops here. The dispatcher gets eSuccess each time, so a record whose
// transfer object is gone does not look like a failure of the queue.
EStatus CTransportManagerControlHandler::HandleMessage(const STransportManagerInternalMsg& record) {
  m_thread->Execute(record);
  return eSuccess;
}
