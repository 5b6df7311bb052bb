#pragma once

// The message router of the message service: numbers and sends messages
// over the route its strategy picks, dispatches received messages to the
// command handlers by id, and keeps the per-connection peer timers. One per
// process; it has no lock: every operation uses the calling thread's
// dispatcher (the client's "VE2Service" thread, and the application's
// thread for the logout at shut-down).

#include <set>

#include "VE2Service/MessageData.h"
#include "VE2Service/MsgSockHandler.h"
#include "sti/Mutex.h"
#include "sti/Singleton.h"
#include "sti/Time.h"

namespace sti {
class CDispatcher;
class IDispatcherVisitor;
class CTCPListenSocket;
}  // namespace sti

class CRoutingStrategy;
class CCommunicatorAcceptor;

// Handles one command id.
class CCommandHandler {
 public:
  virtual ~CCommandHandler() = default;
  // Unpacks the records and calls the second form.
  virtual EStatus HandleMessage(const CMessageData& message, const CSocketData& socket);
  // 15 ("Not Implemented") unless overridden.
  virtual EStatus HandleMessage(CMsgSockHandler* handler, const CMessageHeader& header, CMessageStream& body);
};

class CCommunicator : public sti::ITimeEventHandler {
 public:
  typedef sti::CSingleton<CCommunicator, sti::CMutex, 200u> Singleton;

  // Ids 0..511, with whether the table owns each handler.
  class CCommandDispatcher {
   public:
    static const unsigned short kCommandCount = 512;
    CCommandDispatcher();
    ~CCommandDispatcher();
    CCommandDispatcher(const CCommandDispatcher&) = delete;
    CCommandDispatcher& operator=(const CCommandDispatcher&) = delete;
    // eInvalidParam for an id of 512 or more.
    EStatus Register(unsigned short id, CCommandHandler* handler, bool owned, bool replace);
    // 6 ("Not Found") for an id outside the table or without a handler.
    EStatus DispatchCommand(const CMessageData& message, const CSocketData& socket) const;

   private:
    CCommandHandler* m_handlers[kCommandCount];
    bool m_owned[kCommandCount];
  };

  CCommunicator();
  CCommunicator(const CMsgAddr& myAddr, CMessageAllocator* allocator, CRoutingStrategy* strategy);
  ~CCommunicator() override;
  CCommunicator(const CCommunicator&) = delete;
  CCommunicator& operator=(const CCommunicator&) = delete;

  // Takes ownership of the strategy (a previous one is deleted).
  EStatus Init(const CMsgAddr& myAddr, bool trackPrimary, CMessageAllocator* allocator,
               CRoutingStrategy* strategy, bool keepFlag);
  EStatus Shutdown();

  const CMsgAddr& GetMyAddr() const { return m_myAddr; }
  void SetMyAddr(const CMsgAddr& address) { m_myAddr = address; }
  CMessageAllocator* GetAllocator() const { return m_bufferAllocator; }
  CRoutingStrategy* GetStrategy() const { return m_strategy; }
  unsigned int GetSeqCounter() const { return m_seqCounter; }
  bool IsInitialised() const { return m_initialised; }
  bool IsPrimary() const { return m_primary; }

  // --- command handlers ---------------------------------------------------------
  // eInvalidParam for an id of 512 or more (nothing is stored).
  EStatus RegisterCommandHandler(unsigned short id, CCommandHandler* handler, bool owned, bool replace);

  // --- sockets and routes -------------------------------------------------------
  EStatus RegisterDefaultRoute(sti::IRWPollableObject* socket, CMsgSockHandler* handler);
  EStatus RegisterSocket(sti::IRWPollableObject* socket, CMsgSockHandler* handler, const CMsgAddr& peer);
  EStatus AddDefaultRoute(CMsgSockHandler* handler);
  bool IsDefaultRoute(CMsgSockHandler* handler) const;
  CMsgSockHandler* GetDefaultRoute(const CMsgAddr& address, EPriority priority);
  EStatus UnregisterSocket(sti::IRWPollableObject* socket);
  EStatus UnregisterSocket(CMsgSockHandler* handler);
  EStatus NotifySocketDisconnect(CMsgSockHandler* handler);
  EStatus NotifySocketError(CMsgSockHandler* handler);
  EStatus NotifyPeerAddrChange(const CMsgAddr& oldAddr, const CMsgAddr& newAddr);
  EStatus CloseAfterWrite(CMsgSockHandler* handler);
  EStatus CloseAfterWrite(sti::IRWPollableObject* socket);
  bool ShouldDropMessage(const CMessageData& message, const CSocketData& socket);
  // Type 0 with ids 1..65529 in turn, process-wide.
  CMsgAddr AssignTemporaryAddr() const;
  EStatus RegisterAcceptor(sti::CTCPListenSocket* listenSocket, CCommunicatorAcceptor* acceptor);

  // --- timers ---------------------------------------------------------------------
  // A handler has at most one peer timer: registering again replaces it.
  EStatus RegisterTimeout(CMsgSockHandler* handler, const sti::Time& when);
  EStatus RescheduleTimeout(CMsgSockHandler* handler, const sti::Time& when);
  EStatus CancelTimeout(CMsgSockHandler* handler);
  EStatus HandleTimeout(int id, const sti::Time& now, void* userData) override;
  EStatus RegisterRecurringEvent(const sti::Time& start, const sti::TimeDiff& period,
                                 sti::ITimeEventHandler* handler, void* userData, int& id);
  EStatus UnregisterEvent(int id);

  // --- messages -------------------------------------------------------------------
  // A buffer with the 24 header bytes reserved; the stream writes the body.
  EStatus CreateNewMessageStream(CMessageStream& stream);
  EStatus ReleaseMessageStream(CMessageStream& stream);
  // No route: 0 and nothing sent. The caller keeps its buffer reference.
  EStatus SendMessage(const CMsgAddr& destination, const CMsgAddr& sourceClient, unsigned short command,
                      CMessageBuffer* buffer, EPriority priority);
  EStatus SendMessage(CMsgSockHandler* handler, const CMsgAddr& destination, const CMsgAddr& sourceClient,
                      unsigned short command, CMessageBuffer* buffer, EPriority priority);
  // 19 ("No Reach") without a route.
  EStatus ForwardMessage(const CMsgAddr& destination, const CMsgAddr& sourceClient, CMessageBuffer* buffer,
                         EPriority priority);
  // Always 0: a failing or missing command handler leaves the connection be.
  EStatus HandleMessage(const CMessageData& message, const CSocketData& socket);

  // One pass of the calling thread's loop with a 40 ms wait.
  EStatus HandleEvents();
  EStatus Dump();
  EStatus Traverse(sti::IDispatcherVisitor* visitor);

 private:
  CCommandDispatcher m_commands;
  CRoutingStrategy* m_strategy;
  CMessageAllocator* m_bufferAllocator;
  CMsgAddr m_myAddr;
  unsigned int m_seqCounter;
  bool m_keepFlag;
  bool m_initialised;
  bool m_primary;
  bool m_trackPrimary;
};
