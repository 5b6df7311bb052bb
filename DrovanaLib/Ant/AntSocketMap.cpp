/*
 * Maps user descriptors to sessions, with one mutex held around each access; the pointers are
 * plain and keep no session alive.
 */
#include "Ant/AntSocketMap.h"

void CAntSocketMap::SetSession(int socket, CAntSession* session) {
  sti::CGuard<sti::CMutex> guard(m_lock);
  m_sessions[socket] = session;
}

CAntSession* CAntSocketMap::FindSession(int socket) {
  sti::CGuard<sti::CMutex> guard(m_lock);
  auto it = m_sessions.find(socket);
  return it != m_sessions.end() ? it->second : nullptr;
}

void CAntSocketMap::RemoveSocket(int socket) {
  sti::CGuard<sti::CMutex> guard(m_lock);
  m_sessions.erase(socket);
}

// Leaves the entry alone when the descriptor has since been set to another session.
void CAntSocketMap::RemoveSocket(int socket, const CAntSession* session) {
  sti::CGuard<sti::CMutex> guard(m_lock);
  auto it = m_sessions.find(socket);
  if (it != m_sessions.end() && it->second == session) m_sessions.erase(it);
}

std::size_t CAntSocketMap::size() {
  sti::CGuard<sti::CMutex> guard(m_lock);
  return m_sessions.size();
}
