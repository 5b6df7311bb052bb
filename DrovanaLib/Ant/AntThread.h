#pragma once

#include <atomic>
#include <memory>

#include "Ant/AntInternalMsg.h"
#include "net/LoopWake.h"
#include "net/MessageQueue.h"
#include "net/Pipe.h"
#include "sti/Mutex.h"
#include "sti/Singleton.h"
#include "sti/Status.h"
#include "sti/Thread.h"

// Executes the command records that reach the ANT thread. Registered with
// the thread's dispatcher over the queue's far end; no state.
class CAntControlHandler : public sti::CIPCEventHandler<SAntInternalMsg> {
 public:
  EStatus HandleMessage(const SAntInternalMsg& message) override;
};

// The "ANT" thread: owns the UDP socket every connection shares, every
// session and every timer of the transport, and runs their dispatcher loop
// with a 5 ms wait while a session exists (without one it sleeps until its
// first timer, a command, a datagram or the stop). Commands arrive as
// records on its queue. At shut-down it closes every connection and ends
// once no session is left (sessions still there after the grace time are
// destroyed). The object is a process-wide singleton created by CAnt;
// everything but Init, the start and the stop runs on the thread itself.
class CAntThread : public sti::CThread {
 public:
  typedef sti::CSingleton<CAntThread, sti::CMutex, 1110u> Singleton;
  static CAntThread* instance() { return Singleton::Instance(); }

  CAntThread();
  ~CAntThread() override;

  // Takes the far pipe end and wraps it in the thread's queue; 5 when the
  // queue cannot be made. Called before the thread starts.
  EStatus Init(sti::CPipe* farEnd);

  int main() override;
  EStatus onStartup() override;
  EStatus onBeforeShutdown() override;
  EStatus onShutdown() override;

  // Command work, on the thread.
  EStatus setAntPort(unsigned short port);
  EStatus setupUDP();
  EStatus connectPeer(int fd, unsigned int hsIP, unsigned short hsPort, unsigned int peerID,
                      unsigned long long token);
  EStatus setPriority(int fd, int priority);
  EStatus notifyDoneInit(int port);
  EStatus notifyInitFailed();
  EStatus notifyDoneConnect(int fd);
  unsigned int getMyID() const;
  void setMyID(unsigned int id);
  unsigned short getAntPort() const { return m_port.load(); }

  // The IPv4 address the UDP socket binds to (host order; 0, the default:
  // every address). A setting read at start-up.
  static void setBindAddress(unsigned int address);
  static unsigned int getBindAddress();

 private:
  EStatus reply(const SAntInternalMsg& message);

  std::unique_ptr<sti::CMessageQueue<SAntInternalMsg> > m_queue;  // until registered
  sti::CMessageQueue<SAntInternalMsg>* m_registeredQueue = nullptr;
  sti::CMutex m_mutex;
  std::atomic<unsigned short> m_port{0};
  std::unique_ptr<sti::CPipe> m_farEnd;
  bool m_udpReady = false;
  // Ends an idle wait at the stop; without it being served an idle wait
  // lasts 100 ms at most, so that the stop is still seen.
  sti::CLoopWake m_wake;
  bool m_wakeServed = false;
  // Set by the stop, on the stopping thread: shouldShutdown() alone may
  // answer from a flag read up to 100 ms before the wake.
  std::atomic<bool> m_stopAsked{false};
  bool stopAsked();
};
