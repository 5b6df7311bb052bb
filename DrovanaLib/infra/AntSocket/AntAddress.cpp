#include "AntSocket/AntAddress.h"

// The token is the connection's only secret: it does not linger in freed
// memory.
CAntAddress::~CAntAddress() {
  volatile unsigned int* peer = &m_peer;
  volatile unsigned long long* token = &m_token;
  *peer = 0;
  *token = 0;
}
