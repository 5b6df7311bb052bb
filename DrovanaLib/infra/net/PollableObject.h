#pragma once

#include "sti/Status.h"

namespace sti {

class IBaseSockEventHandler;
class CSocketEventMap;

// Connect state of a pollable object. (Spelled as the rest of the library
// spells it.)
enum EConnnectState { eIdle = 0, eConnecting = 1, eConnected = 2 };

// Everything a thread's event loop watches: sockets, pipe ends, queues. The
// loop keeps its bookkeeping (handler, close-after-write, detached, socket
// timers) in the object; the object itself only reads and writes its
// connect state. Used only on the thread whose dispatcher it is registered
// with.
class IPollableObject {
 public:
  IPollableObject() = default;
  IPollableObject(const IPollableObject&) = delete;
  IPollableObject& operator=(const IPollableObject&) = delete;
  virtual ~IPollableObject() { m_handler = nullptr; }

  virtual int GetHandle() const = 0;
  virtual bool IsAttached() const = 0;
  virtual bool SetNonblocking() = 0;
  virtual bool IsNonBlocking() const = 0;
  virtual void Close() = 0;
  virtual void Verify() const = 0;
  virtual EStatus GetStatus() const = 0;
  virtual EConnnectState GetConnectState() const { return m_connectState; }

  void SetConnectState(EConnnectState state) { m_connectState = state; }

  // Loop bookkeeping (written by the dispatcher and the handlers it owns).
  IBaseSockEventHandler* getHandler() const { return m_handler; }
  void setHandler(IBaseSockEventHandler* handler) { m_handler = handler; }
  bool isCloseAfterWrite() const { return m_closeAfterWrite; }
  void setCloseAfterWrite(bool on) { m_closeAfterWrite = on; }
  bool isDetached() const { return m_detached; }
  void setDetached(bool on) { m_detached = on; }
  CSocketEventMap* getSocketTimers() const { return m_socketTimers; }
  void setSocketTimers(CSocketEventMap* timers) { m_socketTimers = timers; }

 private:
  IBaseSockEventHandler* m_handler = nullptr;
  bool m_closeAfterWrite = false;
  bool m_detached = false;
  EConnnectState m_connectState = eIdle;
  CSocketEventMap* m_socketTimers = nullptr;
};

// Reader and writer contract: the count is set to 0 first; a size of 0
// returns 0 at once; eTryLater when a non-blocking object can do nothing
// now; eConnectionWasClosed when a read finds the peer gone; a write may
// take fewer bytes than offered.
class IReader {
 public:
  virtual ~IReader() = default;
  virtual EStatus Read(unsigned long max, unsigned char* buffer, unsigned long& count) = 0;
};

class IWriter {
 public:
  virtual ~IWriter() = default;
  virtual EStatus Write(unsigned long length, const unsigned char* data, unsigned long& count) = 0;
};

// What the loop, the socket handlers and the framing read and write.
class IRWPollableObject : public IPollableObject, public IReader, public IWriter {};

}  // namespace sti
