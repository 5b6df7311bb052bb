#pragma once

#include <memory>

#include "Ant/AntBuffer.h"
#include "Ant/AntPacketHeader.h"
#include "Ant/AntSessionLink.h"
#include "Ant/AntTypes.h"
#include "sti/Address.h"
#include "sti/Status.h"

namespace sti {
class CTCPSocket;
}

class CAntBackendHandler;
class CAntNetworkHandler;
class CAntSessionManager;

// One Ant connection as its user sees it: a pair of connected loopback TCP
// sockets, one end the user's descriptor, the other (the backend) pumped on
// the ANT thread, tied to the connection's protocol engine. Tracks how far
// the user side, the pump and the network side have got, and is the
// engine's route to the registry for sending, timers and scheduling. Lives
// on the ANT thread; its registry decides when it is destroyed.
class CAntSession : public IAntSessionLink {
 public:
  enum EBackendState { eBackendNew = -1, eBackendNotStarted = 0, eBackendRunning = 1, eBackendDraining = 2, eBackendDetached = 3 };
  enum ENetworkState { eNetworkNew = -1, eNetworkConnecting = 1, eNetworkConnected = 2, eNetworkPeerClosed = 3, eNetworkFinished = 4 };

  CAntSession(CAntSessionManager& registry, int userSocket, unsigned int hsIP, unsigned short hsPort,
              unsigned int peerID, unsigned long long token);
  // Cancels the connection's timers, lets go of the pump (which may outlive
  // the session by a loop pass) and leaves the registry.
  virtual ~CAntSession();
  CAntSession(const CAntSession&) = delete;
  CAntSession& operator=(const CAntSession&) = delete;

  // Creates the engine, joins the user's descriptor to a loopback pair and
  // starts the handshake.
  EStatus Connect();
  virtual EStatus handlePacket(const sti::CFullIPAddress& source, const CAntPacketHeader& header,
                               TAntStream& stream);
  // The engine's send step (the registry's send pass).
  virtual EStatus sendPackets();
  virtual EStatus handleTimeout(int id);
  EStatus notifyConnReset();
  EStatus setPriority(EAntPriority priority);
  // Closes the user side, which starts the connection's orderly close.
  EStatus closeSession();
  // Ends everything at once (thread shut-down, failed pump start).
  EStatus shutdown();

  // --- IAntSessionLink --------------------------------------------------------
  EStatus sendPacket(TAntPacket* buffer) override;
  EStatus sendPacketTo(TAntPacket* buffer, const sti::CFullIPAddress& address) override;
  EStatus registerTimeout(int id, const sti::TimeDiff& interval) override;
  EStatus rescheduleTimeout(int id, const sti::TimeDiff& interval) override;
  EStatus cancelTimeout(int id) override;
  EStatus notifyReadyToSend() override;
  EStatus notifyNotReadyToSend() override;
  sti::CFullIPAddress getLocalAddress(bool refresh) override;
  unsigned int getMyID() const override;
  bool getEnableLocalConnections() const override;
  unsigned short getContext() const override { return m_context; }
  unsigned short getPeerContext() const override { return m_peerContext; }
  void setPeerContext(unsigned short context) override { m_peerContext = context; }
  const sti::CFullIPAddress& getPeerAddress() const override { return m_peerAddr; }
  void setPeerAddress(const sti::CFullIPAddress& address) override;
  const sti::CFullIPAddress& getPeerLocalAddress() const override { return m_peerLanAddr; }
  void setPeerLocalAddress(const sti::CFullIPAddress& address) override { m_peerLanAddr = address; }
  const sti::CFullIPAddress& getLastPacketSource() const override { return m_lastSource; }
  void setLastPacketSource(const sti::CFullIPAddress& address) override { m_lastSource = address; }
  int GetState() const override { return m_sessionState; }
  EStatus notifyNetworkConnected() override;
  void notifyNetworkDetached(const SAntConnectionOutcome& outcome) override;
  void notifyPeerClosed() override;
  EStatus readPacketFromUser(TAntPacket*& buffer) override;
  EStatus writePacketToUser(TAntPacket* buffer) override;
  bool canWriteToUser() const override;
  // Writes what is queued for the user now (the registry calls it at the
  // end of the step that delivered the data).
  void flushToUser();
  // Buffers queued towards the user and not written yet.
  std::size_t getUserQueueLength() const;

  // --- the pump's notices ---------------------------------------------------------
  // The user wrote: a session that can send sends at once.
  virtual void notifyBackendDataAvail();
  // The queue towards the user drained after it was full.
  virtual void notifyBackendWritable();
  void notifyBackendDetached();
  void notifyBackendDeleted();

  // --- registry bookkeeping -------------------------------------------------------
  void setContext(unsigned short context) { m_context = context; }
  unsigned long long getToken() const { return m_token; }
  int getUserSocket() const { return m_userSocket; }
  bool isReadyToSend() const { return m_readyToSend; }
  void setReadyToSend() { m_readyToSend = true; }
  void setNotReadyToSend() { m_readyToSend = false; }
  // Used by the registry's peer-address index only (see setPeerAddress).
  void storePeerAddress(const sti::CFullIPAddress& address) { m_peerAddr = address; }

  int getBackendState() const { return m_backendState; }
  int getNetworkState() const { return m_networkState; }
  CAntNetworkHandler* getEngine() const { return m_engine.get(); }
  CAntBackendHandler* getBackendHandler() const { return m_backendHandler; }

 private:
  EStatus connectBackend();
  EStatus startBackend();
  // Starts the pump if it never ran, so that the user side can be ended
  // through it.
  void ensureBackendStarted();

  CAntSessionManager& m_registry;
  std::unique_ptr<sti::CTCPSocket> m_backendSocket;  // until the dispatcher owns it
  sti::CTCPSocket* m_registeredBackend = nullptr;     // once the dispatcher owns it
  CAntBackendHandler* m_backendHandler = nullptr;
  std::unique_ptr<CAntNetworkHandler> m_engine;
  int m_userSocket;
  unsigned int m_hsIP;
  unsigned short m_hsPort;
  unsigned int m_peerID;
  unsigned long long m_token;
  int m_backendState = eBackendNew;
  int m_networkState = eNetworkNew;
  int m_sessionState = eSessionNew;
  sti::CFullIPAddress m_lastSource;
  sti::CFullIPAddress m_peerAddr;
  sti::CFullIPAddress m_peerLanAddr;
  unsigned short m_context = 0;
  unsigned short m_peerContext = 0;
  bool m_readyToSend = false;
};
