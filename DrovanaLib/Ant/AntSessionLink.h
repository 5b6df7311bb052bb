#pragma once

#include "Ant/AntBuffer.h"
#include "Ant/AntSendWindow.h"
#include "sti/Address.h"
#include "sti/Status.h"
#include "sti/Time.h"

// How a connection ended, as its engine reports it when the network side
// finishes.
struct SAntConnectionOutcome {
  bool established = false;   // the connection was open at some point
  bool delivered = false;     // open, and every byte sent was acknowledged
  bool peerFinished = false;  // the peer closed its side with a Fin
};

// What a connection's protocol engine needs of its session: the route to
// the UDP socket, the connection's timers and the send schedule, the
// addresses and contexts of both ends, the notices of the connection's
// progress and the data to and from the user. CAntSession implements it on
// the ANT thread; tests put a recording fake in its place.
class IAntSessionLink : public IAntPeerContext {
 public:
  // Session states as GetState reports them.
  enum ESessionState { eSessionNew = -1, eSessionConnecting = 1, eSessionConnected = 2, eSessionClosing = 3 };

  // To the peer's address; a failed send is not reported (always 0).
  virtual EStatus sendPacket(TAntPacket* buffer) = 0;
  virtual EStatus sendPacketTo(TAntPacket* buffer, const sti::CFullIPAddress& address) = 0;

  // Timers of this connection by id; registering a running timer re-arms it.
  virtual EStatus registerTimeout(int id, const sti::TimeDiff& interval) = 0;
  virtual EStatus rescheduleTimeout(int id, const sti::TimeDiff& interval) = 0;
  virtual EStatus cancelTimeout(int id) = 0;

  // The registry's send schedule.
  virtual EStatus notifyReadyToSend() = 0;
  virtual EStatus notifyNotReadyToSend() = 0;

  // This node's address and port as the UDP socket is bound (refreshed from
  // the socket when asked).
  virtual sti::CFullIPAddress getLocalAddress(bool refresh) = 0;
  virtual unsigned int getMyID() const = 0;
  virtual bool getEnableLocalConnections() const = 0;

  virtual unsigned short getContext() const = 0;
  virtual void setPeerContext(unsigned short context) = 0;
  virtual const sti::CFullIPAddress& getPeerAddress() const = 0;
  virtual void setPeerAddress(const sti::CFullIPAddress& address) = 0;
  virtual const sti::CFullIPAddress& getPeerLocalAddress() const = 0;
  virtual void setPeerLocalAddress(const sti::CFullIPAddress& address) = 0;
  virtual const sti::CFullIPAddress& getLastPacketSource() const = 0;
  virtual void setLastPacketSource(const sti::CFullIPAddress& address) = 0;
  virtual int GetState() const = 0;

  // Progress of the network side.
  virtual EStatus notifyNetworkConnected() = 0;
  // The network side is finished.
  virtual void notifyNetworkDetached(const SAntConnectionOutcome& outcome) = 0;
  virtual void notifyPeerClosed() = 0;

  // 0 with a datagram whose first 8 bytes are free for the header, 26 when
  // the user has nothing just now, 8 when the user side is gone.
  virtual EStatus readPacketFromUser(TAntPacket*& buffer) = 0;
  // Takes the datagram (header included) and queues its data for the user.
  virtual EStatus writePacketToUser(TAntPacket* buffer) = 0;
  // False while the queue towards the user is full: received data then
  // stays in the receive window.
  virtual bool canWriteToUser() const = 0;

 protected:
  ~IAntSessionLink() = default;
};
