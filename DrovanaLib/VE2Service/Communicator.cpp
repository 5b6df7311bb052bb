/*
 * Sits between the socket dispatcher, a routing strategy and a table of command handlers: it
 * frames outgoing messages, and hands incoming ones to a handler or sends them on. Routing
 * decisions are left to the strategy, so without one the route lookups find nothing. An incoming
 * message passes the strategy's checks in HandleMessage, then goes either through the command
 * table or through ForwardMessage. Outgoing messages start in CreateNewMessageStream, which leaves
 * room for the header that SendMessage fills in later. Socket polling and timers run on the
 * dispatcher, and each socket handler carries the id of its one timeout.
 */
#include "VE2Service/Communicator.h"

#include <atomic>

#include "VE2Service/CommunicatorAcceptor.h"
#include "VE2Service/RoutingStrategy.h"
#include "net/Dispatcher.h"
#include "net/TCPSocket.h"
#include "sti/Logger.h"

namespace {

const int kLoopWaitMs = 40;
// Temporary ids run 1..65529, process-wide.
const unsigned int kTemporaryIdModulus = 65530;
// The next id to hand out, shared by all communicators in the process, hence atomic.
std::atomic<unsigned int> g_nextTemporaryId{1};

}  // namespace

// --- command handlers -------------------------------------------------------------

EStatus CCommandHandler::HandleMessage(const CMessageData& message, const CSocketData& socket) {
  // Both pointers are checked here because the overload below takes references.
  if (!message.header || !message.stream) return eInvalidParam;
  return HandleMessage(socket.handler, *message.header, *message.stream);
}

// The eNotImplemented given here travels back through DispatchCommand to
// CCommunicator::HandleMessage, which logs it.
EStatus CCommandHandler::HandleMessage(CMsgSockHandler*, const CMessageHeader&, CMessageStream&) {
  return eNotImplemented;
}

// Register reads both the slot and its ownership flag before writing them, so every slot must
// start out empty and unowned.
CCommunicator::CCommandDispatcher::CCommandDispatcher() {
  for (unsigned short i = 0; i < kCommandCount; ++i) {
    m_handlers[i] = nullptr;
    m_owned[i] = false;
  }
}

// Ownership is kept per slot, not per handler: a handler registered as owned under two ids would
// be deleted twice, so an owned handler belongs under one id only.
CCommunicator::CCommandDispatcher::~CCommandDispatcher() {
  for (unsigned short i = 0; i < kCommandCount; ++i)
    if (m_owned[i]) delete m_handlers[i];
}

EStatus CCommunicator::CCommandDispatcher::Register(unsigned short id, CCommandHandler* handler, bool owned,
                                                     bool replace) {
  if (id >= kCommandCount) return eInvalidParam;
  // An occupied slot without replace counts as success, yet the new handler is not stored and the
  // table takes no ownership of it.
  if (!replace && m_handlers[id]) return eSuccess;
  // Registering the same handler again only updates its ownership flag; deleting it here would
  // leave the slot pointing at freed memory.
  if (m_owned[id] && m_handlers[id] != handler) delete m_handlers[id];
  m_handlers[id] = handler;
  m_owned[id] = owned;
  return eSuccess;
}

EStatus CCommunicator::CCommandDispatcher::DispatchCommand(const CMessageData& message,
                                                            const CSocketData& socket) const {
  if (!message.header) return eInvalidParam;
  const unsigned short id = message.header->Command.Get();
  // The id comes from the received header, so it is checked against the table size before it is
  // used as an index.
  if (id >= kCommandCount || !m_handlers[id]) return eNotFound;
  return m_handlers[id]->HandleMessage(message, socket);
}

// --- set-up -----------------------------------------------------------------------

CCommunicator::CCommunicator()
    : m_strategy(nullptr),
      m_bufferAllocator(nullptr),
      m_seqCounter(0),
      m_keepFlag(false),
      m_initialised(false),
      m_primary(true),
      m_trackPrimary(false) {}

CCommunicator::CCommunicator(const CMsgAddr& myAddr, CMessageAllocator* allocator, CRoutingStrategy* strategy)
    : m_strategy(strategy),
      m_bufferAllocator(allocator),
      m_myAddr(myAddr),
      m_seqCounter(0),
      m_keepFlag(false),
      m_initialised(false),
      m_primary(true),
      m_trackPrimary(false) {
  if (m_strategy) m_strategy->Init(this);
}

// The strategy belongs to the communicator, whether it came through the constructor or Init, so it
// must be heap-allocated and not shared. The buffer allocator is only borrowed and is left alone.
CCommunicator::~CCommunicator() {
  Shutdown();
  delete m_strategy;
}

EStatus CCommunicator::Init(const CMsgAddr& myAddr, bool trackPrimary, CMessageAllocator* allocator,
                            CRoutingStrategy* strategy, bool keepFlag) {
  m_myAddr = myAddr;
  m_trackPrimary = trackPrimary;
  m_bufferAllocator = allocator;
  // Passing the current strategy again keeps it; a different one, or null, replaces and deletes
  // it.
  if (m_strategy != strategy) delete m_strategy;
  m_strategy = strategy;
  m_keepFlag = keepFlag;
  m_seqCounter = 0;
  m_initialised = true;
  // Runs last, so that the strategy finds the address and allocator already set when it is given
  // this communicator.
  return m_strategy ? m_strategy->Init(this) : eSuccess;
}

EStatus CCommunicator::Shutdown() { return eSuccess; }

EStatus CCommunicator::RegisterCommandHandler(unsigned short id, CCommandHandler* handler, bool owned,
                                              bool replace) {
  EStatus status = m_commands.Register(id, handler, owned, replace);
  if (status != eSuccess) LOG_ERROR << "command id " << id << " is outside the command table";
  return status;
}

// --- sockets and routes -----------------------------------------------------------

EStatus CCommunicator::RegisterDefaultRoute(sti::IRWPollableObject* socket, CMsgSockHandler* handler) {
  // The route is added only once the dispatcher watches the socket, so a failed registration
  // leaves no default route behind.
  EStatus status = sti::Dispatcher()->RegisterSocket(socket, handler, sti::CDispatcher::eRead);
  if (status != eSuccess) return status;
  return AddDefaultRoute(handler);
}

// Only tells the strategy which peer the handler reaches; the socket argument is unused and the
// dispatcher is not involved.
EStatus CCommunicator::RegisterSocket(sti::IRWPollableObject*, CMsgSockHandler* handler, const CMsgAddr& peer) {
  return m_strategy ? m_strategy->RegisterSocket(handler, peer) : eFail;
}

EStatus CCommunicator::AddDefaultRoute(CMsgSockHandler* handler) {
  return m_strategy ? m_strategy->AddDefaultRoute(handler) : eFail;
}

bool CCommunicator::IsDefaultRoute(CMsgSockHandler* handler) const {
  return m_strategy && m_strategy->IsDefaultRoute(handler);
}

CMsgSockHandler* CCommunicator::GetDefaultRoute(const CMsgAddr& address, EPriority priority) {
  return m_strategy ? m_strategy->GetDefaultRoute(address, priority) : nullptr;
}

EStatus CCommunicator::UnregisterSocket(sti::IRWPollableObject* socket) {
  if (socket) sti::Dispatcher()->UnregisterSocket(socket, true);
  return eSuccess;
}

EStatus CCommunicator::UnregisterSocket(CMsgSockHandler* handler) {
  if (!handler) return eInvalidParam;
  // The timer holds the bare handler pointer as its user data, so it is cancelled before the
  // socket is given up.
  CancelTimeout(handler);
  return UnregisterSocket(handler->getSocket());
}

// Takes the handler out of the strategy's routing and stops its timer; the dispatcher's
// registration of the socket is not touched here.
EStatus CCommunicator::NotifySocketDisconnect(CMsgSockHandler* handler) {
  CancelTimeout(handler);
  return m_strategy ? m_strategy->UnregisterSocket(handler) : eSuccess;
}

EStatus CCommunicator::NotifySocketError(CMsgSockHandler*) { return eSuccess; }

EStatus CCommunicator::NotifyPeerAddrChange(const CMsgAddr& oldAddr, const CMsgAddr& newAddr) {
  return m_strategy ? m_strategy->ChangePeerAddr(oldAddr, newAddr) : eFail;
}

EStatus CCommunicator::CloseAfterWrite(CMsgSockHandler* handler) {
  return handler ? CloseAfterWrite(handler->getSocket()) : eInvalidParam;
}

EStatus CCommunicator::CloseAfterWrite(sti::IRWPollableObject* socket) {
  if (socket) sti::Dispatcher()->CloseAfterWrite(socket);
  return eSuccess;
}

bool CCommunicator::ShouldDropMessage(const CMessageData& message, const CSocketData& socket) {
  return m_strategy && m_strategy->ShouldDropMessage(message, socket);
}

// Returns the id held before the step and advances the counter past it. After 65529 the sum 65530
// wraps to 0, which is skipped, so the next id is 1. When another thread gets in first, the failed
// exchange reloads id and next is worked out again, so two callers never take the same step. Ids
// do repeat after a full round.
CMsgAddr CCommunicator::AssignTemporaryAddr() const {
  unsigned int id = g_nextTemporaryId.load();
  unsigned int next;
  do {
    next = (id + 1) % kTemporaryIdModulus;
    if (next == 0) next = 1;
  } while (!g_nextTemporaryId.compare_exchange_weak(id, next));
  return CMsgAddr(0, id);
}

EStatus CCommunicator::RegisterAcceptor(sti::CTCPListenSocket* listenSocket, CCommunicatorAcceptor* acceptor) {
  // A listening socket turns readable when a connection is waiting, so read interest is enough for
  // the acceptor.
  return sti::Dispatcher()->RegisterSocket(listenSocket, acceptor, sti::CDispatcher::eRead);
}

// --- timers -----------------------------------------------------------------------

EStatus CCommunicator::RegisterTimeout(CMsgSockHandler* handler, const sti::Time& when) {
  if (!handler) return eInvalidParam;
  CancelTimeout(handler);  // one live timer per handler, so a firing one is always current
  int id = -1;
  EStatus status = sti::Dispatcher()->RegisterTimeoutEvent(when, this, handler, id);
  // Stored only on success; otherwise the handler keeps the -1 that stands for no timer.
  if (status == eSuccess) handler->setTimeoutID(id);
  return status;
}

// Moves an existing timer only. A handler without one gets eNotFound and needs RegisterTimeout
// instead.
EStatus CCommunicator::RescheduleTimeout(CMsgSockHandler* handler, const sti::Time& when) {
  if (!handler || handler->getTimeoutID() == -1) return eNotFound;
  return sti::Dispatcher()->RescheduleTimeoutEvent(handler->getTimeoutID(), when);
}

// Having no timer counts as success, so callers may cancel without asking first, and may do so
// twice.
EStatus CCommunicator::CancelTimeout(CMsgSockHandler* handler) {
  if (!handler || handler->getTimeoutID() == -1) return eSuccess;
  const int id = handler->getTimeoutID();
  handler->setTimeoutID(-1);
  sti::CDispatcher* dispatcher = sti::CurrentDispatcher();
  // With no current dispatcher, forgetting the id is all that is done.
  return dispatcher ? dispatcher->CancelEvent(id) : eSuccess;
}

// The timer is firing: forget its id first, so that the handler's
// unregistration does not cancel it under the dispatcher's feet.
EStatus CCommunicator::HandleTimeout(int, const sti::Time&, void* userData) {
  CMsgSockHandler* handler = static_cast<CMsgSockHandler*>(userData);
  if (!handler) return eInvalidParam;
  handler->setTimeoutID(-1);
  return m_strategy ? m_strategy->SocketTimeout(handler->GetSocketData()) : eSuccess;
}

EStatus CCommunicator::RegisterRecurringEvent(const sti::Time& start, const sti::TimeDiff& period,
                                              sti::ITimeEventHandler* handler, void* userData, int& id) {
  return sti::Dispatcher()->RegisterRecurringEvent(start, period, handler, userData, id);
}

EStatus CCommunicator::UnregisterEvent(int id) { return sti::Dispatcher()->CancelEvent(id); }

// --- messages ---------------------------------------------------------------------

EStatus CCommunicator::CreateNewMessageStream(CMessageStream& stream) {
  if (!m_bufferAllocator) return eNoMemory;
  CMessageBuffer* buffer = nullptr;
  EStatus status = m_bufferAllocator->Allocate(&buffer);
  if (status != eSuccess) return status;
  buffer->reset();
  stream.attachBuffer(buffer, sti::eStreamWrite, 0);
  // Skips the header's space so that the caller's payload lands behind it; SendMessage writes the
  // header there once the length is known.
  stream.advanceStreamWrite(kMessageHeaderSize);
  return eSuccess;
}

EStatus CCommunicator::ReleaseMessageStream(CMessageStream& stream) {
  // Fetched before the detach, after which the stream no longer leads to the buffer.
  CMessageBuffer* buffer = stream.getBuffer();
  stream.detachBuffer();
  if (!buffer || !m_bufferAllocator) return eSuccess;
  return m_bufferAllocator->Free(buffer);
}

// Picks the route through the strategy. With no strategy or no route nothing is sent and the
// result is still eSuccess, so success does not prove that a message left; ForwardMessage reports
// eNoReach in that case.
EStatus CCommunicator::SendMessage(const CMsgAddr& destination, const CMsgAddr& sourceClient,
                                   unsigned short command, CMessageBuffer* buffer, EPriority priority) {
  if (!m_strategy) return eSuccess;
  CMsgSockHandler* route = nullptr;
  EStatus status = m_strategy->FindBestRoute(destination, sourceClient, route, priority);
  if (status != eSuccess) return status;
  if (!route) return eSuccess;
  return SendMessage(route, destination, sourceClient, command, buffer, priority);
}

EStatus CCommunicator::SendMessage(CMsgSockHandler* handler, const CMsgAddr& destination,
                                   const CMsgAddr& sourceClient, unsigned short command, CMessageBuffer* buffer,
                                   EPriority priority) {
  if (!handler || !buffer) return eInvalidParam;
  unsigned long length = buffer->getValidSize();
  // The length in the header counts the header itself, so a buffer with less valid data than that
  // is announced as header-sized.
  if (length < kMessageHeaderSize) length = kMessageHeaderSize;
  CMessageHeader header(static_cast<unsigned short>(length), m_myAddr, destination, command, m_seqCounter,
                        sourceClient);
  // A second stream from offset 0 fills the space reserved at the front and leaves the payload
  // behind it as it is.
  CMessageStream stream(buffer, sti::eStreamWrite, 0);
  EStatus status = header.Write(stream);
  // Returning here leaves the sequence number unused, so the next message takes it.
  if (status != eSuccess) return status;
  status = handler->Write(buffer, priority);
  ++m_seqCounter;  // used up even when the write failed
  return status;
}

// Passes the buffer on with the header it arrived with: no new source address or sequence number
// is put in. The lookup's status is ignored, as only the presence of a route matters.
EStatus CCommunicator::ForwardMessage(const CMsgAddr& destination, const CMsgAddr& sourceClient,
                                      CMessageBuffer* buffer, EPriority priority) {
  CMsgSockHandler* route = nullptr;
  if (m_strategy) m_strategy->FindBestRoute(destination, sourceClient, route, priority);
  if (!route) return eNoReach;
  return route->Write(buffer, priority);
}

EStatus CCommunicator::HandleMessage(const CMessageData& message, const CSocketData& socket) {
  if (!m_strategy || !message.header) return eSuccess;
  EStatus status = m_strategy->OnMessageReceived(message, socket);
  // Any status but eSuccess from the strategy ends the message here, neither handled nor
  // forwarded.
  if (status != eSuccess) return status;
  bool handle = false;
  status = m_strategy->ShouldHandleMessage(message, socket, handle);
  if (status != eSuccess) return status;
  if (handle) {
    // Set before the dispatch, so a command handler already sees the new primary state. Unicast
    // and forwarded messages leave it unchanged.
    if (m_trackPrimary && message.header->DestinationAddr.IsMulticast()) m_primary = message.header->IsPrimary();
    m_strategy->OnMessageDispatched(message, socket);
    EStatus dispatched = m_commands.DispatchCommand(message, socket);
    if (dispatched != eSuccess)
      LOG_DEBUG << "command " << message.header->Command.Get() << " not handled, status "
                << static_cast<int>(dispatched);
    // A missing or failing command handler is only logged; the caller is not told, so it cannot
    // take this for a failed connection.
    return eSuccess;
  }
  // The starting value, which stands unless the strategy changes it in the next call.
  EPriority priority = ePriorityNormal;
  m_strategy->SetForwardPriority(message, socket, priority);
  m_strategy->OnMessageForwarded(message, socket, priority);
  // Only eNoReach, the answer when there is no route, reaches the strategy's failure hook; other
  // write errors go no further.
  if (ForwardMessage(message.header->DestinationAddr, message.header->SourceClient, message.buffer, priority) ==
      eNoReach)
    m_strategy->OnForwardMessageFailure(message.header->DestinationAddr, message.buffer, priority);
  return eSuccess;
}

// Makes a single dispatcher call with the 40 ms wait and does not loop, so the owner has to call
// it repeatedly to keep sockets and timers served.
EStatus CCommunicator::HandleEvents() { return sti::Dispatcher()->HandleEvents(kLoopWaitMs); }

namespace {
// Walks the sockets without reporting them.
class DumpSocket : public sti::IDispatcherVisitor {
 public:
  void Visit(const sti::IPollableObject*, const sti::IBaseSockEventHandler*) override {}
};
}  // namespace

EStatus CCommunicator::Dump() {
  DumpSocket visitor;
  return Traverse(&visitor);
}

EStatus CCommunicator::Traverse(sti::IDispatcherVisitor* visitor) {
  sti::Dispatcher()->Traverse(visitor);
  return eSuccess;
}
