#pragma once

// The time constants of Ant connections. The defaults are the protocol's;
// tests shorten them to watch slow paths (retries running out, idle
// close) in seconds instead of minutes. A connection copies the values when
// it is created, so a change applies to connections made afterwards.

namespace ant {

struct SAntTimings {
  int handshakeRetryMs = 5000;  // state timer of the handshake states and of the FinAck senders
  int idleTimeoutMs = 20000;    // Established without a packet from the peer
  int timeWaitMs = 10000;       // TimeWait's state timer
  int connectTimeoutMs = 60000; // whole opening, from connect to Established
  int keepAliveMs = 5000;
  int closingMs = 5000;         // bound of the close once the user side closed
  int finRetryMs = 1000;        // Fin repeated this often inside that bound
  int firstAckMs = 200;         // first periodic Ack after entering Established
  int resetGraceMs = 5000;
  int shutdownGraceMs = 5000;   // sessions left this long after shut-down are destroyed
  int pumpDrainMs = 5000;       // queued data for the user is given this long after the end
};

// Process-wide current values; safe to read and write from any thread.
SAntTimings getTimings();
void setTimings(const SAntTimings& timings);
// Back to the protocol's defaults.
void resetTimings();

}  // namespace ant
