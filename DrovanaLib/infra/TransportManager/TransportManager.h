#pragma once

// The transport manager: every data session of the process runs on its own
// thread, "TransportManager". Other threads only call the facade
// CTransportManager, which turns each call into one 208-byte record and
// pushes it (under one lock) into a loopback socket pair; the thread's loop
// reads the records in order and runs them through CTransportManagerThread
// and the session set.

#include <memory>
#include <mutex>

#include "TransportManager/TransportCallback.h"
#include "TransportManager/TransportManagerInternalMsg.h"
#include "TransportManager/TransportServiceLink.h"
#include "TransportManager/TransportSessions.h"
#include "net/MessageQueue.h"
#include "net/Pipe.h"
#include "sti/Address.h"
#include "sti/Mutex.h"
#include "sti/Singleton.h"
#include "sti/Thread.h"

class CTransportManagerImpl;

// Owned by the message-service client, which creates it on its thread and
// keeps it for its life; any thread may call it.
class CTransportManager {
 public:
  enum UploadPriority : int { ePriority0 = 0, ePriority1 = 1, ePriority2 = 2, ePriority3 = 3 };

  CTransportManager();
  ~CTransportManager();
  CTransportManager(const CTransportManager&) = delete;
  CTransportManager& operator=(const CTransportManager&) = delete;

  // Starts the thread; `service` receives the peer look-ups and connection
  // requests (it must outlive the thread). 5 when anything cannot be made.
  EStatus Init(ITransportServiceClient* service, const STransportTimings& timings = STransportTimings());
  // Stops the thread and waits for it.
  EStatus Done();

  EStatus AddDownloadFile(const TransportUID& peer, const TransportUID& file, IDownloadCallback* callback);
  EStatus CancelDownload(const TransportUID& file, CCloseReason reason);
  EStatus CancelUpload(const TransportUID& file, CCloseReason reason);
  // 10 for a priority above 3 (nothing is posted).
  EStatus SetUploadPriority(const TransportUID& file, UploadPriority priority);
  EStatus OnUserIDReply(const TransportUID& peer, const TransportUID& file, TransportPeerAddress peerAddress);
  EStatus OnConnectionRequestReply(unsigned int context, unsigned int token, EConnectionReqStatus status);
  EStatus OnInitiateDownload(unsigned int context, TransportPeerAddress peer, unsigned long long token,
                             const sti::CFullIPAddress& handshakeServer);
  EStatus OnInitiateUpload(unsigned int context, TransportPeerAddress peer, unsigned long long token,
                           IUploadCallback* callback, const sti::CFullIPAddress& handshakeServer);

  // Writes one record as it stands (also for tests of the thread's reader).
  EStatus Post(const STransportManagerInternalMsg& record);

 private:
  std::unique_ptr<CTransportManagerImpl> m_impl;
};

// The writing end of the record queue; pushes are serialised by its lock.
class CTransportManagerImpl {
 public:
  CTransportManagerImpl() = default;
  ~CTransportManagerImpl();
  EStatus Init(ITransportServiceClient* service, const STransportTimings& timings);
  EStatus Push(const STransportManagerInternalMsg& record);

 private:
  std::unique_ptr<sti::CPipe> m_writerEnd;
  std::unique_ptr<sti::CMessageQueue<STransportManagerInternalMsg> > m_queue;
  std::mutex m_pushLock;
};

// The "TransportManager" thread: a process-wide singleton that owns the
// session set and runs records, timers and data sockets on its loop.
class CTransportManagerThread : public sti::CThread, public IDataSessionStarter {
 public:
  typedef sti::CSingleton<CTransportManagerThread, sti::CMutex, 100u> Singleton;
  static CTransportManagerThread* instance() { return Singleton::Instance(); }
  // The OS limits thread names to 15 characters.
  static constexpr const char* kOsThreadName = "TransportManagr";

  CTransportManagerThread();
  ~CTransportManagerThread() override;

  // Takes the reading end; 5 when the queue or the session set cannot be made.
  EStatus Init(sti::CPipe* reader, ITransportServiceClient* service, const STransportTimings& timings);
  // Drops what Init took, for a thread that then did not start.
  void ForgetInit();

  int main() override;
  EStatus onStartup() override;
  EStatus onShutdown() override;

  EStatus Download(const TransportUID& peer, const TransportUID& file, IDownloadCallback* callback);
  EStatus CancelDownload(const TransportUID& file, CCloseReason reason);
  EStatus CancelUpload(const TransportUID& file, CCloseReason reason);
  EStatus OnUserIDReply(const TransportUID& peer, const TransportUID& file, TransportPeerAddress peerAddress);
  EStatus OnConnectionRequestReply(unsigned int context, unsigned int token, EConnectionReqStatus status);
  EStatus OnInitiateDownload(unsigned int context, TransportPeerAddress peer, unsigned long long token,
                             const sti::CFullIPAddress& handshakeServer);
  EStatus OnInitiateUpload(unsigned int context, TransportPeerAddress peer, unsigned long long token,
                           IUploadCallback* callback, const sti::CFullIPAddress& handshakeServer);
  EStatus SetUploadFile(unsigned long long token, const TransportUID& file);
  EStatus SetUploadPriority(const TransportUID& file, int priority);
  EStatus ReconnectDownload(CDownloadSessionInfo* session);
  EStatus StartDataSession(CTransportManagerHandler* handler, const sti::CFullIPAddress& handshakeServer,
                           TransportPeerAddress peer, unsigned long long token) override;

  // Runs one record (the control handler's work).
  EStatus Execute(const STransportManagerInternalMsg& record);

  // For tests: the session set (null outside Init..onShutdown) and the
  // number of records run. Read on the thread, or after it ended.
  CTransportSessions* Sessions() const { return m_sessions.get(); }
  unsigned long long RecordsRun() const { return m_recordsRun; }
  // Sessions in the tables as of the loop's last pass (any thread).
  int DownloadSessionCount() const { return m_downloadSessions.load(); }
  int UploadSessionCount() const { return m_uploadSessions.load(); }

 private:
  std::unique_ptr<sti::CPipe> m_readerEnd;
  std::unique_ptr<sti::CMessageQueue<STransportManagerInternalMsg> > m_queue;
  sti::CMessageQueue<STransportManagerInternalMsg>* m_registeredQueue = nullptr;
  std::unique_ptr<CTransportSessions> m_sessions;
  std::atomic<unsigned long long> m_recordsRun{0};
  std::atomic<int> m_downloadSessions{0};
  std::atomic<int> m_uploadSessions{0};
};

// Reads records off the queue on the thread and runs them.
class CTransportManagerControlHandler : public sti::CIPCEventHandler<STransportManagerInternalMsg> {
 public:
  explicit CTransportManagerControlHandler(CTransportManagerThread* thread) : m_thread(thread) {}
  EStatus HandleMessage(const STransportManagerInternalMsg& record) override;

 private:
  CTransportManagerThread* m_thread;
};
