#pragma once

#include "sti/Address.h"

// Where an Ant connection goes: the handshake server both peers meet at,
// the peer's Ant id and the token both were given. The address type of
// CAntSocket for the dispatcher's generic connect. A plain value.
class CAntAddress {
 public:
  CAntAddress(const sti::CFullIPAddress& handshakeServer, unsigned int peer, unsigned long long token)
      : m_hs(handshakeServer), m_peer(peer), m_token(token) {}
  ~CAntAddress();

  const sti::CFullIPAddress& GetHS() const { return m_hs; }
  unsigned int GetPeer() const { return m_peer; }
  void SetPeer(unsigned int peer) { m_peer = peer; }
  unsigned long long GetToken() const { return m_token; }
  void SetToken(unsigned long long token) { m_token = token; }

 private:
  sti::CFullIPAddress m_hs;
  unsigned int m_peer;
  unsigned long long m_token;
};
