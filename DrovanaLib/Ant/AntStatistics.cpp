/*
 * Counts datagrams by packet type and records how connections ended, in one process-wide object.
 * Sending and receiving code passes the raw packet type, which slotOf turns into an array index
 * for both writers and readers. Plain counts are atomics, while outcomes sit in a map by token
 * under m_outcomeLock.
 */
#include "Ant/AntStatistics.h"

#include <sstream>

#include "Ant/AntTypes.h"

namespace ant {

CAntStatistics& CAntStatistics::instance() {
  // Never destroyed: counters stay readable during process exit.
  static CAntStatistics* statistics = new CAntStatistics();
  return *statistics;
}

// Types 0 to 12 are their own slot and data, type 20, goes to slot 13; anything else, such as 13
// or -1, gives -1 and is not counted by type.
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

// The totals rise before the outcome is stored, so a thread that finds the outcome also sees it
// counted. A repeated token replaces its outcome but counts again.
void CAntStatistics::connectionEnded(unsigned long long token, const SAntConnectionOutcome& outcome) {
  ++m_ended;
  if (outcome.delivered) ++m_delivered;
  if (outcome.peerFinished) ++m_peerFinished;
  std::lock_guard<std::mutex> guard(m_outcomeLock);
  m_outcomes[token] = outcome;
}

bool CAntStatistics::getOutcome(unsigned long long token, SAntConnectionOutcome& outcome) const {
  std::lock_guard<std::mutex> guard(m_outcomeLock);
  auto it = m_outcomes.find(token);
  if (it == m_outcomes.end()) return false;
  outcome = it->second;
  return true;
}

// The names follow the packet type values, with data last. Counters are loaded one by one, so the
// line is no single snapshot.
std::string CAntStatistics::summary() const {
  static const char* const names[kTypeSlots] = {
      "keepalive", "anths", "anthsreply", "syn",    "synack",     "ack",          "ack2",
      "nak",       "fin",   "finack",     "conwarn", "latencyreq", "latencyreply", "data"};
  std::ostringstream out;
  for (int i = 0; i < kTypeSlots; ++i) {
    out << names[i] << "_sent=" << m_sent[i].load() << ' ' << names[i]
        << "_recv=" << m_received[i].load() << ' ';
  }
  out << "retransmissions=" << m_retransmissions.load() << " expiries=" << m_expiries.load()
      << " sessions=" << m_liveSessions.load()
      << " created=" << m_sessionsCreated.load() << " ended=" << m_ended.load()
      << " delivered=" << m_delivered.load() << " peer_finished=" << m_peerFinished.load();
  return out.str();
}

}  // namespace ant
