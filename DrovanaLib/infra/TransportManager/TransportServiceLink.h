#pragma once

// What the transport manager needs from outside its thread: the message
// service's peer look-ups and connection requests, and the opening of data
// connections. The message-service client implements the first; the
// transport thread the second. Tests put recording fakes in their place.

#include "TransportManager/TransportCallback.h"
#include "sti/Address.h"

class CTransportManagerHandler;

class ITransportServiceClient {
 public:
  virtual ~ITransportServiceClient() = default;
  // Asks the service for the peer's client address; the answer comes back
  // as a user-id reply record. Called on the "TransportManager" thread; the
  // client hands it to its own thread. False when it could not be sent
  // (the client is not signed in).
  virtual bool UserIDRequest(const TransportUID& peer, const TransportUID& file) = 0;
  // Asks the peer for a data connection; context comes back in the reply
  // and in the service's initiate message.
  virtual void RequestConnection(TransportPeerAddress peerAddress, unsigned int context) = 0;
};

class IDataSessionStarter {
 public:
  virtual ~IDataSessionStarter() = default;
  // Opens the data connection of a session's handler: 28 in progress, 0
  // connected at once, else the handler is not told.
  virtual EStatus StartDataSession(CTransportManagerHandler* handler, const sti::CFullIPAddress& handshakeServer,
                                   TransportPeerAddress peer, unsigned long long token) = 0;
};

// The scheduling times of download sessions, in milliseconds; tests shorten
// them.
struct STransportTimings {
  int firstAttemptMs = 50;
  int requestIntervalMs = 5000;
  int triesPerSeries = 3;
  int seriesBackoffMs = 30000;
  int addressReaskMs = 18000000;
  int minimumDelayMs = 3000;
  // No input for this long closes a download's data connection.
  int downloadIdleMs = 10000;
};
