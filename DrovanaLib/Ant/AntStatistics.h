#pragma once

#include <atomic>
#include <string>

// Process-wide counters of the Ant transport: datagrams by packet type in
// each direction, retransmissions, sessions alive and how connections
// ended. Written on the ANT thread, read from any thread (tools and tests
// print them); plain relaxed atomics.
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
  void sessionDestroyed() { --m_liveSessions; }
  void connectionEnded(bool orderly) { ++(orderly ? m_orderlyCloses : m_failedCloses); }

  unsigned long long sent(int type) const;
  unsigned long long received(int type) const;
  unsigned long long retransmissions() const { return m_retransmissions.load(); }
  long long liveSessions() const { return m_liveSessions.load(); }
  unsigned long long sessionsCreated() const { return m_sessionsCreated.load(); }
  unsigned long long orderlyCloses() const { return m_orderlyCloses.load(); }
  unsigned long long failedCloses() const { return m_failedCloses.load(); }

  // One line of "name=value" pairs.
  std::string summary() const;

 private:
  static int slotOf(int type);

  std::atomic<unsigned long long> m_sent[kTypeSlots] = {};
  std::atomic<unsigned long long> m_received[kTypeSlots] = {};
  std::atomic<unsigned long long> m_retransmissions{0};
  std::atomic<long long> m_liveSessions{0};
  std::atomic<unsigned long long> m_sessionsCreated{0};
  std::atomic<unsigned long long> m_orderlyCloses{0};
  std::atomic<unsigned long long> m_failedCloses{0};
};

}  // namespace ant
