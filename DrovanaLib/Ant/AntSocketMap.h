#pragma once

#include <map>

#include "sti/Mutex.h"
#include "sti/Singleton.h"

class CAntSession;

// Which session serves each descriptor that ant_socket handed out. Used on
// the ANT thread and, by ant_socket, on callers' threads: every operation
// takes the map's own lock, alone.
class CAntSocketMap {
 public:
  // Outlives the registry (100), whose sessions leave the map as they go.
  typedef sti::CSingleton<CAntSocketMap, sti::CMutex, 200u> Singleton;
  static CAntSocketMap* instance() { return Singleton::Instance(); }

  // Inserts or replaces.
  void SetSession(int socket, CAntSession* session);
  CAntSession* FindSession(int socket);
  // Erases the descriptor's entry (absent entries are fine).
  void RemoveSocket(int socket);
  // Erases the entry only while it still names this session: the number
  // may serve a newer connection by now.
  void RemoveSocket(int socket, const CAntSession* session);
  std::size_t size();

 private:
  sti::CMutex m_lock;
  std::map<int, CAntSession*> m_sessions;
};
