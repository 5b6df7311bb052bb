#pragma once

#include <cstddef>
#include <deque>

#include "Ant/AntBuffer.h"
#include "net/Dispatcher.h"
#include "net/SockEventHandler.h"
#include "net/TCPSocket.h"
#include "sti/Status.h"
#include "sti/Time.h"

class CAntSession;

// The pump of one session: the transport's end of the session's loopback
// pair. It reads the user's bytes into packet buffers when the engine asks
// for them and writes the data the engine delivers back to the user,
// skipping each datagram's 8-byte header. Registered with the ANT thread's
// dispatcher, which owns and finally deletes it with its socket; it may
// outlive its session by a loop pass, so the session cuts the link first.
class CAntBackendHandler : public sti::CSocketAttachedEventHandler<sti::CTCPSocket>, public sti::IDeferredWork {
 public:
  // Buffers queued towards the user before the engine holds back delivery.
  static constexpr std::size_t kQueueLimit = 64;
  // Socket timer: queued data not written by then is given up.
  static constexpr int kDrainTimerId = 1;
  // Buffers handed to the kernel in one gathering write: a whole queue.
  static constexpr int kWriteBatch = 64;
  // Packets' worth of the user's bytes taken in one scattering read.
  static constexpr int kReadBatch = 64;

  explicit CAntBackendHandler(CAntSession* session);
  ~CAntBackendHandler() override;

  // One datagram of the user's bytes (at most 1264, after 8 free header
  // bytes): 0 with a buffer, 26 when nothing can be read now, 8 when the
  // user side is gone (the socket is then unregistered). room is how many
  // datagrams one read may fetch (at most kReadBatch; the session asks for
  // a whole batch): the read is split into 1264-byte datagrams, and the
  // following calls hand out the rest before the socket is read again.
  EStatus readPacket(TAntPacket*& buffer, int room = 1);
  // Tops the read-ahead up to a whole batch (run when the thread idles).
  // Data found here is reported to the session as the socket's readiness
  // would have been (the read took it out of the socket).
  void DoDeferredWork() override;
  // Datagrams read from the user and not handed out yet.
  std::size_t readAheadCount() const { return m_readAhead.size(); }
  // Nothing to hand out, and the socket was empty at the last read: the
  // next pull reads nothing until the socket reports input again.
  bool drained() const { return m_drained && m_readAhead.empty(); }
  // Queues a received datagram for the user; takes the buffer. The queue
  // is written once the ANT thread has nothing ready, or in a busy pass
  // after one that queued nothing more here (the data stopped coming), or
  // earlier by flushNow (the registry's flush of large queues): data that
  // the peer's user waits for never waits for other sessions' traffic.
  EStatus writePacket(TAntPacket* buffer);
  // Writes the queue now, as the socket's write readiness would; write
  // interest stays on only for what the socket could not take.
  void flushNow();
  // The network side ended: the user's stream ends once the queued data is
  // written, or when the drain time-out passes.
  EStatus notifyNetworkShutdown();
  // Ends the user side now.
  EStatus Shutdown();
  // The session is going away: forget it and end the socket.
  void abandonSession();

  bool isFull() const { return queuedCount() >= kQueueLimit; }
  std::size_t queuedCount() const { return m_queue.size() + (m_writing ? 1 : 0); }
  bool isDetached() const { return m_detached != 0; }

  EStatus notifySocketDetach(DetachReason reason) override;
  EStatus notifySocketDeleted(sti::CTCPSocket* socket) override;
  EStatus notifySocketDeleted() override;
  EStatus HandleOutput() override;
  EStatus HandleInput() override;
  EStatus HandleTimeoutEvent(const sti::Time& now, int id) override;
  EStatus HandleError(EStatus status) override { return status; }

 private:
  EStatus write();
  // One scattering read of up to room datagrams' worth onto the read-ahead;
  // the read's status.
  EStatus readAhead(int room);
  void releaseBuffers();
  // Closing a socket with unread input resets the connection, and the user
  // would read an error instead of the end of the stream: what the user
  // wrote and nobody will send is read and dropped first.
  static void discardInput(sti::CTCPSocket* socket);

  // The deferred write of the queue (the pump's own deferred work is the
  // read-ahead's top-up).
  struct SFlushWork : sti::IDeferredWork {
    explicit SFlushWork(CAntBackendHandler& owner) : pump(owner) {}
    void DoDeferredWork() override { pump.flushNow(); }
    CAntBackendHandler& pump;
  };
  // Forgets both kinds of deferred work (the pump is going away).
  void cancelDeferredWork();

  int m_detached = 0;
  SFlushWork m_flushWork{*this};
  CAntSession* m_session;
  TAntStream m_writeCursor;
  TAntPacket* m_writing = nullptr;
  std::deque<TAntPacket*> m_queue;
  // Read from the user, waiting for the engine's next pulls; never more
  // than a batch.
  std::deque<TAntPacket*> m_readAhead;
  // The queue reached its limit: the engine waits to hear that it drained.
  bool m_wasFull = false;
  // The last read emptied the socket (it came back short or found
  // nothing); cleared when the socket reports input. While set, read
  // interest stays on and pulls make no system call: every Ack pulls, and
  // most find nothing.
  bool m_drained = false;
};
