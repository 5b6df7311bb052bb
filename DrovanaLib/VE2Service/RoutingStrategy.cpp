/*
 * Picks the connection an outgoing message leaves by and keeps the set of default routes that
 * choice draws on. FindBestUplink tries an exact match first, for a server of the uplinks' own
 * type, and falls back to GetDefaultRoute, which picks by priority, by turn or by client address.
 * The multicast handler mirrors the route set, so routes must be added and removed through the
 * strategy for the two to stay equal. Routes may be added before Init, which hands them on.
 */
#include "VE2Service/RoutingStrategy.h"

#include "VE2Service/Communicator.h"
#include "sti/Logger.h"

// A cursor at end() means the next turn starts with the first route. The cursor is initialised
// from the route set, so the set must stay declared before it.
CRoutingStrategy::CRoutingStrategy()
    : m_communicator(nullptr), m_multicastUplink(nullptr), m_routeCursor(m_defaultRoutes.end()), m_uplinkServerType(0) {}

// Only the multicast handler is owned; the route handlers are left alone.
CRoutingStrategy::~CRoutingStrategy() { delete m_multicastUplink; }

EStatus CRoutingStrategy::Init(CCommunicator* communicator) {
  m_communicator = communicator;
  delete m_multicastUplink;
  m_multicastUplink = new CUplinkMulticastHandler(communicator);
  // Catches up on routes added while there was no multicast handler, as the
  // CNoForwardRoutingStrategy constructor does.
  for (CMsgSockHandler* handler : m_defaultRoutes) m_multicastUplink->AddUplink(handler);
  return eSuccess;
}

EStatus CRoutingStrategy::SocketTimeout(const CSocketData& socket) {
  if (!socket.handler) return eInvalidParam;
  socket.handler->HandleError(eTimeout);
  return m_communicator ? m_communicator->UnregisterSocket(socket.handler) : eSuccess;
}

EStatus CRoutingStrategy::AddDefaultRoute(CMsgSockHandler* handler) {
  if (!handler) return eInvalidParam;
  if (m_defaultRoutes.count(handler)) return eAlreadyExists;
  m_defaultRoutes.insert(handler);
  if (m_multicastUplink) m_multicastUplink->AddUplink(handler);
  // Read once, here, so the handler needs its peer address before it is added. The latest route
  // added decides the type for all.
  m_uplinkServerType = static_cast<int>(handler->GetPeerAddr().GetServerType());
  return eSuccess;
}

EStatus CRoutingStrategy::RemoveDefaultRoute(CMsgSockHandler* handler) {
  RouteSet::iterator found = m_defaultRoutes.find(handler);
  if (found == m_defaultRoutes.end()) return eNotFound;
  // Erasing invalidates iterators to the element, so the cursor steps past it first.
  if (m_routeCursor == found) ++m_routeCursor;
  m_defaultRoutes.erase(found);
  if (m_multicastUplink) m_multicastUplink->RemoveUplink(handler);
  return eSuccess;
}

CMsgSockHandler* CRoutingStrategy::GetDefaultRoute(const CMsgAddr& address, EPriority priority) {
  if (m_defaultRoutes.empty()) return nullptr;
  if (priority == ePriorityWriteThrough) return *m_defaultRoutes.begin();
  if (address.IsInvalid() || address.IsServer()) {
    // With two routes the calls return first, second, then wrap here to the first again.
    if (m_routeCursor == m_defaultRoutes.end()) m_routeCursor = m_defaultRoutes.begin();
    CMsgSockHandler* route = *m_routeCursor;
    ++m_routeCursor;
    return route;
  }
  RouteSet::iterator route = m_defaultRoutes.begin();
  // With three routes, client address 10 gives 10 % 3 = 1, the second route. The choice holds
  // while the set is unchanged.
  std::advance(route, static_cast<unsigned int>(address) % m_defaultRoutes.size());
  return *route;
}

EStatus CRoutingStrategy::FindBestUplink(const CMsgAddr& destination, const CMsgAddr& sourceClient,
                                         CMsgSockHandler*& route, EPriority priority) {
  route = nullptr;
  if (destination.IsServer() && static_cast<int>(destination.GetServerType()) == m_uplinkServerType) {
    if (destination.IsMulticast()) {
      // Still null before Init, in which case the default route below is used.
      route = m_multicastUplink;
    } else if (!destination.IsSpecialServerID()) {
      for (CMsgSockHandler* handler : m_defaultRoutes) {
        if (handler->GetPeerAddr() == destination) {
          route = handler;
          break;
        }
      }
    }
  }
  // Spread by the source client, not the destination. Without routes the result is null although
  // the status is success, so callers must check the route.
  if (!route) route = GetDefaultRoute(sourceClient, priority);
  return eSuccess;
}

// --- client strategy --------------------------------------------------------------

CNoForwardRoutingStrategy::CNoForwardRoutingStrategy(CMsgSockHandler* defaultHandler) {
  if (defaultHandler) AddDefaultRoute(defaultHandler);
}

EStatus CNoForwardRoutingStrategy::UnregisterSocket(CMsgSockHandler* handler) {
  // Handlers that are no default route are ignored, and the call still succeeds.
  if (IsDefaultRoute(handler)) RemoveDefaultRoute(handler);
  return eSuccess;
}

EStatus CNoForwardRoutingStrategy::FindBestRoute(const CMsgAddr& destination, const CMsgAddr& sourceClient,
                                                 CMsgSockHandler*& route, EPriority priority) {
  route = nullptr;
  return FindBestUplink(destination, sourceClient, route, priority);
}

// --- multicast --------------------------------------------------------------------

CUplinkMulticastHandler::CUplinkMulticastHandler(CCommunicator* communicator)
    : CMsgSockHandler(communicator, nullptr, nullptr, nullptr, nullptr, nullptr) {}

EStatus CUplinkMulticastHandler::AddUplink(CMsgSockHandler* handler) {
  // Adding the same handler twice leaves one entry.
  m_uplinks.insert(handler);
  return eSuccess;
}

EStatus CUplinkMulticastHandler::RemoveUplink(CMsgSockHandler* handler) {
  return m_uplinks.erase(handler) ? eSuccess : eNotFound;
}

// The first uplink gets the copy with the primary flag; the others the same
// frame without it.
EStatus CUplinkMulticastHandler::Write(CMessageBuffer* buffer, EPriority priority) {
  if (m_uplinks.empty()) return eNoReach;
  if (!buffer) return eInvalidParam;
  CMessageHeader header;
  CMessageStream reader(buffer, sti::eStreamRead, 0);
  EStatus status = header.Read(reader);
  // An unreadable header ends the call before any uplink is written to.
  if (status != eSuccess) return status;
  header.SetPrimary();
  CMessageStream writer(buffer, sti::eStreamWrite, 0);
  header.Write(writer);
  std::set<CMsgSockHandler*>::iterator uplink = m_uplinks.begin();
  (*uplink)->Write(buffer, priority);
  header.UnsetPrimary();
  writer.rewind(sti::eStreamWrite, 0);
  header.Write(writer);
  for (++uplink; uplink != m_uplinks.end(); ++uplink) (*uplink)->Write(buffer, priority);
  return eSuccess;
}
