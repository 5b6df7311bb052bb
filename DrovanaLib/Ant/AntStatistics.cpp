#include "Ant/AntStatistics.h"

#include <sstream>

#include "Ant/AntTypes.h"

namespace ant {

CAntStatistics& CAntStatistics::instance() {
  // Never destroyed: counters stay readable during process exit.
  static CAntStatistics* statistics = new CAntStatistics();
  return *statistics;
}

int CAntStatistics::slotOf(int type) {
  if (type == eAntData) return kDataSlot;
  return type >= 0 && type <= eAntLatencyReply ? type : -1;
}

void CAntStatistics::datagramSent(int type, bool retransmission) {
  int slot = slotOf(type);
  if (slot >= 0) m_sent[slot].fetch_add(1, std::memory_order_relaxed);
  if (retransmission) m_retransmissions.fetch_add(1, std::memory_order_relaxed);
}

void CAntStatistics::datagramReceived(int type) {
  int slot = slotOf(type);
  if (slot >= 0) m_received[slot].fetch_add(1, std::memory_order_relaxed);
}

unsigned long long CAntStatistics::sent(int type) const {
  int slot = slotOf(type);
  return slot >= 0 ? m_sent[slot].load(std::memory_order_relaxed) : 0;
}

unsigned long long CAntStatistics::received(int type) const {
  int slot = slotOf(type);
  return slot >= 0 ? m_received[slot].load(std::memory_order_relaxed) : 0;
}

std::string CAntStatistics::summary() const {
  static const char* const names[kTypeSlots] = {
      "keepalive", "anths", "anthsreply", "syn",    "synack",     "ack",          "ack2",
      "nak",       "fin",   "finack",     "conwarn", "latencyreq", "latencyreply", "data"};
  std::ostringstream out;
  for (int i = 0; i < kTypeSlots; ++i) {
    out << names[i] << "_sent=" << m_sent[i].load() << ' ' << names[i]
        << "_recv=" << m_received[i].load() << ' ';
  }
  out << "retransmissions=" << m_retransmissions.load() << " sessions=" << m_liveSessions.load()
      << " created=" << m_sessionsCreated.load() << " orderly=" << m_orderlyCloses.load()
      << " failed=" << m_failedCloses.load();
  return out.str();
}

}  // namespace ant
