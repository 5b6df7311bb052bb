#pragma once

#include "Ant/AntBuffer.h"
#include "net/SockEventHandler.h"
#include "net/UDPSocket.h"
#include "sti/Address.h"
#include "sti/Status.h"
#include "sti/Time.h"

class CAntSessionManager;

// The event handler of the UDP socket that every Ant connection shares:
// reads datagrams (a few per readiness, so timers and sending get their
// turn) and hands them to the registry, sends datagrams, runs the
// registry's send pass when the socket is writable, and carries every
// connection timer as a socket timer. Owned by the ANT thread's dispatcher
// together with its socket.
class CAntUDPSockHandler : public sti::CSocketAttachedEventHandler<sti::CUDPSocket> {
 public:
  static constexpr int kDatagramsPerInput = 3;

  explicit CAntUDPSockHandler(CAntSessionManager& registry);
  // Tells the registry it has no socket any more.
  ~CAntUDPSockHandler() override;

  // The buffer stays the caller's.
  EStatus sendPacket(const sti::CFullIPAddress& address, TAntPacket* buffer);
  EStatus dispatchPacket(const sti::CFullIPAddress& source, TAntPacket* buffer);
  EStatus dispatchConnReset(const sti::CFullIPAddress& address);

  EStatus registerTimeout(int key, const sti::TimeDiff& interval);
  EStatus rescheduleTimeout(int key, const sti::TimeDiff& interval);
  EStatus cancelTimeout(int key);
  // Turns on write interest: the send pass runs when the socket can take
  // datagrams.
  EStatus notifyReadyToSend();
  sti::CFullIPAddress getLocalAddress(bool refresh);

  EStatus notifySocketAttach() override;
  EStatus HandleOutput() override;
  EStatus HandleInput() override;
  EStatus HandleTimeoutEvent(const sti::Time& now, int key) override;

 private:
  CAntSessionManager& m_registry;
  sti::CFullIPAddress m_localAddress;
};
