#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "Ant/AntSessionLink.h"

// Process-wide counters of the Ant transport: datagrams by packet type in
// each direction, retransmissions, sessions alive, and how each connection
// ended (by token). Written on the ANT thread, read from any thread (tools
// and tests print them): relaxed atomics, and a lock for the outcomes.
namespace ant {

class CAntStatistics {
 public:
  // Packet types 0..12, then data.
  static constexpr int kTypeSlots = 14;
  static constexpr int kDataSlot = 13;

  static CAntStatistics& instance();

  // type: the header's packet type (20 for data).
  void datagramSent(int type, bool retransmission);
  void datagramReceived(int type);
  void sessionCreated() { ++m_sessionsCreated; ++m_liveSessions; }
  // The expiry timer found the peer silent and resent everything in flight.
  void expiry() { ++m_expiries; }
  unsigned long long expiries() const { return m_expiries.load(); }
  void sessionDestroyed() { --m_liveSessions; }
  // Buffers waiting in the pumps to be written to users.
  void userQueueChanged(long long delta) {
    long long now = m_userQueue.fetch_add(delta) + delta;
    long long peak = m_userQueuePeak.load();
    while (now > peak && !m_userQueuePeak.compare_exchange_weak(peak, now)) {
    }
  }
  long long userQueue() const { return m_userQueue.load(); }
  long long userQueuePeak() const { return m_userQueuePeak.load(); }
  void connectionEnded(unsigned long long token, const SAntConnectionOutcome& outcome);
  // False while the connection of that token has not ended.
  bool getOutcome(unsigned long long token, SAntConnectionOutcome& outcome) const;

  unsigned long long sent(int type) const;
  unsigned long long received(int type) const;
  unsigned long long retransmissions() const { return m_retransmissions.load(); }
  long long liveSessions() const { return m_liveSessions.load(); }
  unsigned long long sessionsCreated() const { return m_sessionsCreated.load(); }
  unsigned long long connectionsEnded() const { return m_ended.load(); }
  // Ended with every byte sent acknowledged.
  unsigned long long connectionsDelivered() const { return m_delivered.load(); }
  // Ended after the peer's Fin.
  unsigned long long connectionsPeerFinished() const { return m_peerFinished.load(); }

  // One line of "name=value" pairs.
  std::string summary() const;

 private:
  static int slotOf(int type);

  std::atomic<unsigned long long> m_sent[kTypeSlots] = {};
  std::atomic<unsigned long long> m_received[kTypeSlots] = {};
  std::atomic<unsigned long long> m_retransmissions{0};
  std::atomic<unsigned long long> m_expiries{0};
  std::atomic<long long> m_liveSessions{0};
  std::atomic<long long> m_userQueue{0};
  std::atomic<long long> m_userQueuePeak{0};
  std::atomic<unsigned long long> m_sessionsCreated{0};
  std::atomic<unsigned long long> m_ended{0};
  std::atomic<unsigned long long> m_delivered{0};
  std::atomic<unsigned long long> m_peerFinished{0};
  mutable std::mutex m_outcomeLock;
  std::map<unsigned long long, SAntConnectionOutcome> m_outcomes;
};

}  // namespace ant
