#pragma once

// Route choice of the communicator: which connection an outgoing message
// takes, and whether an incoming one is handled here. Owned by the
// communicator and used on its thread.

#include <set>

#include "VE2Service/MessageData.h"
#include "VE2Service/MsgSockHandler.h"

class CUplinkMulticastHandler;

class CRoutingStrategy {
 public:
  typedef std::set<CMsgSockHandler*> RouteSet;

  CRoutingStrategy();
  virtual ~CRoutingStrategy();
  CRoutingStrategy(const CRoutingStrategy&) = delete;
  CRoutingStrategy& operator=(const CRoutingStrategy&) = delete;

  virtual EStatus ShouldHandleMessage(const CMessageData& message, const CSocketData& socket, bool& handle) = 0;
  virtual EStatus RegisterSocket(CMsgSockHandler* handler, const CMsgAddr& peer) = 0;
  virtual EStatus UnregisterSocket(CMsgSockHandler* handler) = 0;
  virtual EStatus OnMessageReceived(const CMessageData&, const CSocketData&) { return eSuccess; }
  virtual EStatus OnMessageDispatched(const CMessageData&, const CSocketData&) { return eSuccess; }
  virtual EStatus OnMessageForwarded(const CMessageData&, const CSocketData&, EPriority) { return eSuccess; }
  virtual EStatus ChangePeerAddr(const CMsgAddr& oldAddr, const CMsgAddr& newAddr) = 0;
  // The handler hears 9 ("Timeout") and its socket is unregistered.
  virtual EStatus SocketTimeout(const CSocketData& socket);
  virtual EStatus SetForwardPriority(const CMessageData&, const CSocketData&, EPriority& priority) {
    priority = ePriorityNormal;
    return eSuccess;
  }
  virtual EStatus FindBestRoute(const CMsgAddr& destination, const CMsgAddr& sourceClient,
                                CMsgSockHandler*& route, EPriority priority) = 0;
  virtual bool ShouldDropMessage(const CMessageData&, const CSocketData&) { return false; }
  virtual void OnSendMessageFailure(const CMsgAddr&, const CMsgAddr&, unsigned short, CMessageBuffer*, EPriority) {}
  virtual void OnForwardMessageFailure(const CMsgAddr&, CMessageBuffer*, EPriority) {}

  EStatus Init(CCommunicator* communicator);
  // 31 ("Already exists") for a handler already present.
  EStatus AddDefaultRoute(CMsgSockHandler* handler);
  // 6 ("Not Found") for a handler not present.
  EStatus RemoveDefaultRoute(CMsgSockHandler* handler);
  bool IsDefaultRoute(CMsgSockHandler* handler) const { return m_defaultRoutes.count(handler) != 0; }
  // Priority 3: the first route; a client address: always the same route;
  // otherwise the routes in turn. Null without routes.
  CMsgSockHandler* GetDefaultRoute(const CMsgAddr& address, EPriority priority);
  CUplinkMulticastHandler* GetMulticastUplink() const { return m_multicastUplink; }
  EStatus FindBestUplink(const CMsgAddr& destination, const CMsgAddr& sourceClient, CMsgSockHandler*& route,
                         EPriority priority);
  unsigned long GetDefaultRouteCount() const { return m_defaultRoutes.size(); }

 protected:
  CCommunicator* m_communicator;

 private:
  CUplinkMulticastHandler* m_multicastUplink;
  RouteSet m_defaultRoutes;
  RouteSet::iterator m_routeCursor;
  int m_uplinkServerType;
};

// The client's strategy: everything received is for this process and
// nothing is forwarded.
class CNoForwardRoutingStrategy : public CRoutingStrategy {
 public:
  explicit CNoForwardRoutingStrategy(CMsgSockHandler* defaultHandler = nullptr);
  EStatus ShouldHandleMessage(const CMessageData&, const CSocketData&, bool& handle) override {
    handle = true;
    return eSuccess;
  }
  EStatus RegisterSocket(CMsgSockHandler*, const CMsgAddr&) override { return eSuccess; }
  EStatus UnregisterSocket(CMsgSockHandler* handler) override;
  EStatus ChangePeerAddr(const CMsgAddr&, const CMsgAddr&) override { return eInternalError; }
  EStatus FindBestRoute(const CMsgAddr& destination, const CMsgAddr& sourceClient, CMsgSockHandler*& route,
                        EPriority priority) override;
};

// Sends one frame over every uplink: the first copy carries the primary
// flag. Has no socket of its own.
class CUplinkMulticastHandler : public CMsgSockHandler {
 public:
  explicit CUplinkMulticastHandler(CCommunicator* communicator);
  EStatus Write(CMessageBuffer* buffer, EPriority priority) override;
  EStatus AddUplink(CMsgSockHandler* handler);
  EStatus RemoveUplink(CMsgSockHandler* handler);
  unsigned long GetUplinkCount() const { return m_uplinks.size(); }

 private:
  std::set<CMsgSockHandler*> m_uplinks;
};
