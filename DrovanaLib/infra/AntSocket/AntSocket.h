#pragma once

#include "AntSocket/AntAddress.h"
#include "net/TCPSocket.h"
#include "sti/Status.h"

// A TCP socket whose descriptor is the user end of an Ant connection: it is
// connected through the Ant transport (to a peer met at a handshake
// server), and from then on read and written like any TCP socket. The
// transport manager connects it with its dispatcher's generic connect;
// it belongs to the thread that connects it.
class CAntSocket : public sti::CTCPSocket {
 public:
  typedef CAntAddress AddressType;

  CAntSocket() = default;
  ~CAntSocket() override = default;

  // The five-value connect with the address's parts.
  EStatus Connect(const CAntAddress& address, bool async);
  // 0 (connected, synchronous), 28 (in progress, asynchronous), 25 (no
  // descriptor) or 21 (the Ant connect failed; no descriptor is kept).
  EStatus Connect(unsigned int hsIP, unsigned short hsPort, unsigned int peerID,
                  unsigned long long token, bool async);
  // An Ant socket is connected only through a CAntAddress: 2.
  EStatus Connect(unsigned int address, unsigned short port, bool async);
  EStatus Connect(const sti::CIPAddress& address, const sti::CIPPort& port, bool async);

  // The priority (0..3) of the connection: 0, or 4 when refused.
  EStatus SetPriority(int priority);

  // As a TCP socket's; the benchmark's hop trace notes each transfer.
  EStatus Read(unsigned long max, unsigned char* buffer, unsigned long& count) override;
  EStatus Write(unsigned long length, const unsigned char* data, unsigned long& count) override;
};
