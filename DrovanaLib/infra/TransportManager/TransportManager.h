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
#include "net/LoopWake.h"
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
// session set and runs records, timers and data sockets on its loop. While
// a data connection is open or the data-path threads are paired the loop
// waits 40 ms at most; otherwise it sleeps until its next timer, a record,
// a socket event or the stop, so that an idle program does not keep waking.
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
  EStatus onBeforeShutdown() override;
  EStatus onShutdown() override;

  // The loop's wait while data may move; when none can, its longest sleep
  // (a safety net only: work wakes it).
  static constexpr int kBusyWaitMs = 40;
  static constexpr int kIdleWaitLimitMs = 60000;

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
  // Ends an idle wait at the stop; without it being served the loop keeps
  // to the 40 ms wait throughout.
  sti::CLoopWake m_wake;
  bool m_wakeServed = false;
  // Set by the stop, on the stopping thread: shouldShutdown() alone may
  // answer from a flag read up to 100 ms before the wake.
  std::atomic<bool> m_stopAsked{false};
  bool stopAsked() { return m_stopAsked.load() || shouldShutdown(); }
};

// Reads records off the queue on the thread and runs them.
class CTransportManagerControlHandler : public sti::CIPCEventHandler<STransportManagerInternalMsg> {
 public:
  explicit CTransportManagerControlHandler(CTransportManagerThread* thread) : m_thread(thread) {}
  EStatus HandleMessage(const STransportManagerInternalMsg& record) override;

 private:
  CTransportManagerThread* m_thread;
};
