#pragma once

#include <vector>

#include "Ant/AntBuffer.h"
#include "net/Dispatcher.h"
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
//
// Where the system can, a run of equal-sized datagrams from one sender
// arrives as one piece (receive offload); the handler splits it and takes
// its datagrams, as it takes them from the socket, a few per step; the
// rest wait for the following passes, which do not sleep meanwhile.
//
// Datagrams a connection sends while the handler runs one of its own event
// steps (input, the send pass, a timer) are collected and leave together at
// the end of that step, with as few system calls as possible: Acks and
// Ack2s first, then the others in the order they were sent;
// outside those steps, and for datagrams whose send status matters to the
// caller, sendPacket sends at once.
class CAntUDPSockHandler : public sti::CSocketAttachedEventHandler<sti::CUDPSocket>,
                           private sti::IDeferredWork {
 public:
  static constexpr int kDatagramsPerInput = 3;

  explicit CAntUDPSockHandler(CAntSessionManager& registry);
  // Tells the registry it has no socket any more.
  ~CAntUDPSockHandler() override;

  // Datagrams collected before they leave together.
  static constexpr int kSendBatch = 64;

  // The buffer stays the caller's: sent now, with the send's status.
  EStatus sendPacket(const sti::CFullIPAddress& address, TAntPacket* buffer);
  // The same for a caller that does not need the status: inside an event
  // step the datagram joins the batch (holding its own reference to the
  // buffer), otherwise it is sent now.
  EStatus queuePacket(const sti::CFullIPAddress& address, TAntPacket* buffer);
  // Sends what the current step collected so far, ahead of slower work
  // in the same step.
  void flushPending() { flushBatch(); }
  EStatus dispatchPacket(const sti::CFullIPAddress& source, TAntPacket* buffer);
  EStatus dispatchConnReset(const sti::CFullIPAddress& address);

  EStatus registerTimeout(int key, const sti::TimeDiff& interval);
  EStatus rescheduleTimeout(int key, const sti::TimeDiff& interval);
  EStatus cancelTimeout(int key);
  // Turns on write interest: the send pass runs when the socket can take
  // datagrams.
  EStatus notifyReadyToSend();
  // Runs the send pass now, as a step of its own (for data the user side
  // has just made ready: the socket can take datagrams).
  void sendReadyNow();
  sti::CFullIPAddress getLocalAddress(bool refresh);

  // Marks one event step (the handler opens one around each of its own;
  // tests open one to look inside): the batch is sent when the outermost
  // step ends.
  class CBatchScope {
   public:
    explicit CBatchScope(CAntUDPSockHandler& handler) : m_handler(handler) { ++handler.m_batchDepth; }
    ~CBatchScope() { m_handler.endStep(); }
    CBatchScope(const CBatchScope&) = delete;
    CBatchScope& operator=(const CBatchScope&) = delete;

   private:
    CAntUDPSockHandler& m_handler;
  };

  EStatus notifySocketAttach() override;
  EStatus HandleOutput() override;
  EStatus HandleInput() override;
  EStatus HandleTimeoutEvent(const sti::Time& now, int key) override;

 private:
  struct SQueued {
    TAntPacket* buffer;
    sti::CFullIPAddress address;
    // The header as it was when the datagram was sent: a buffer sent again
    // in the same step has its header rewritten in place.
    unsigned char head[kAntHeaderSize];
  };

  // A run of datagrams read in one piece: the bytes from offset to end of
  // m_runRoom, segment bytes each.
  struct SRun {
    unsigned long offset;
    unsigned long end;
    unsigned long segment;
    sti::CFullIPAddress source;
  };
  // Room for one read's whole run.
  static constexpr unsigned long kRunRoom = 65536;

  // The end of an event step: the collected datagrams leave, then the
  // users get what the step delivered.
  void endStep();
  // Reads what is waiting: plain datagrams straight into packet buffers,
  // or, with receive offload, whole runs. Returns how many were handed on.
  int readPlain(sti::CUDPSocket* socket);
  void readRuns(sti::CUDPSocket* socket);
  // Hands on up to kDatagramsPerInput datagrams of the runs read before.
  int takeFromRuns();
  void deliver(TAntPacket* buffer, unsigned long size, const sti::CFullIPAddress& source);
  void afterInput(sti::CUDPSocket* socket, int received);
  // The send pass for the sessions that are ready, if any.
  void sendReady(sti::CUDPSocket* socket);
  // The next pass takes what the runs still hold.
  void DoDeferredWork() override;
  void flushBatch();
  // Counts a datagram that left; `called` is when its send was made (0
  // without the hop trace).
  void countSent(const TAntPacket* buffer, unsigned long long called);

  CAntSessionManager& m_registry;
  int m_batchDepth = 0;
  std::vector<SQueued> m_batch;
  sti::CFullIPAddress m_localAddress;
  bool m_coalescing = false;
  std::vector<unsigned char> m_runRoom;
  SRun m_runs[kDatagramsPerInput] = {};
  int m_runCount = 0;
  int m_runIndex = 0;
};
