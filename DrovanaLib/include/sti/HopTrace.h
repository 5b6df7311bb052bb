#pragma once

#include <atomic>

namespace sti {

// Timestamps of the steps a message takes between a data session's threads
// and its two processes, for the transport benchmark's per-hop report. Off
// unless DROVANA_HOP_TRACE names a file when the process first records;
// each process then keeps its records in memory and writes them to
// "<file>.<pid>" when it exits, one "nanoseconds hop thread value" line
// each (CLOCK_MONOTONIC, which every process of the machine shares).
enum EHop : unsigned {
  eHopSocketWrite = 1,   // the user of an Ant socket wrote to it (bytes)
  eHopSocketRead = 2,    // the user of an Ant socket read from it (bytes)
  eHopPumpRead = 3,      // the ANT thread read the user's bytes (bytes)
  eHopPumpWrite = 4,     // the ANT thread wrote to the user (bytes)
  eHopDatagramSent = 5,  // a datagram left (flags << 32 | op word)
  eHopDatagramRead = 6,  // the UDP socket was read (datagrams or runs)
  eHopDatagramTaken = 7, // a datagram went to its connection (flags << 32 | op word)
  eHopWake = 8,          // a dispatcher's wait that could sleep ended (nanoseconds waited)
};

namespace hoptrace {
// 0 not looked at yet, 1 off, 2 on.
extern std::atomic<int> g_state;
bool enabledSlow();
void record(EHop hop, unsigned long long ns, unsigned long long value);
}  // namespace hoptrace

// CLOCK_MONOTONIC in nanoseconds.
unsigned long long HopClockNs();

inline bool HopTraceOn() {
  int state = hoptrace::g_state.load(std::memory_order_relaxed);
  return state == 2 || (state == 0 && hoptrace::enabledSlow());
}

// A hop reached now: a read that returned, a datagram taken.
inline void RecordHop(EHop hop, unsigned long long value) {
  if (HopTraceOn()) hoptrace::record(hop, HopClockNs(), value);
}

// A hop reached at `ns`: a write or send is noted with the time it was
// called, since the other side may see the data before the call returns.
inline void RecordHopAt(EHop hop, unsigned long long ns, unsigned long long value) {
  if (HopTraceOn()) hoptrace::record(hop, ns, value);
}

// HopClockNs() while the trace is on, else 0 (no clock read).
inline unsigned long long HopTime() { return HopTraceOn() ? HopClockNs() : 0; }

}  // namespace sti
