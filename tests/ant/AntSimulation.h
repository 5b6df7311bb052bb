#pragma once

// A deterministic simulation of one Ant connection's data path: two
// endpoints, each with its send and receive windows and a
// CAntMultiFlowControlStrategy, exchange datagrams over a simulated channel
// with delay, jitter (reordering), loss, duplication and a bottleneck queue.
// Everything runs on a virtual clock driven by an event queue, so a run is a
// pure function of its parameters and seed.
//
// The endpoints carry the reliable data path the way the protocol engine
// does: every data packet acknowledged at once, ACK2 for every ACK, selective
// acknowledgements, loss reports on a gap and from the NAK timer, the EXP
// timer that resends everything in flight, periodic ACKs and keep-alives.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <queue>
#include <random>
#include <string>
#include <vector>

#include "Ant/AntMultiFlowControlStrategy.h"
#include "Ant/AntNAK.h"
#include "Ant/AntPacketHeader.h"
#include "Ant/AntPackets.h"
#include "AntTestSupport.h"

namespace antsim {

// The byte at position i of the simulated application stream.
inline unsigned char streamByte(std::uint64_t i) {
  std::uint64_t x = (i + 1) * 0x9E3779B97F4A7C15ull;
  x ^= x >> 31;
  x *= 0xBF58476D1CE4E5B9ull;
  return static_cast<unsigned char>(x >> 56);
}

struct ChannelConfig {
  double loss = 0.0;           // probability a datagram is dropped
  double duplicate = 0.0;      // probability a datagram arrives twice
  std::uint64_t delayMicros = 10000;
  std::uint64_t jitterMicros = 0;     // uniform extra delay: reorders
  std::uint64_t bytesPerSecond = 0;   // bottleneck rate, 0: unlimited
  std::size_t queueLimit = 200;       // bottleneck queue, datagrams
};

struct ChannelStats {
  long long sent = 0;
  long long lost = 0;
  long long duplicated = 0;
  long long reordered = 0;
  long long queueDrops = 0;
};

class Simulator;
class Endpoint;

// One direction of the path between the endpoints.
class Channel {
 public:
  Channel(Simulator& sim, const ChannelConfig& config, std::uint32_t seed)
      : m_sim(sim), m_config(config), m_random(seed) {}
  void connect(Endpoint* destination) { m_destination = destination; }
  void send(const unsigned char* bytes, unsigned long size);
  const ChannelStats& stats() const { return m_stats; }

 private:
  bool chance(double p) { return p > 0 && std::uniform_real_distribution<double>(0, 1)(m_random) < p; }
  void deliverLater(std::vector<unsigned char> bytes, std::uint64_t at);

  Simulator& m_sim;
  ChannelConfig m_config;
  std::mt19937 m_random;
  Endpoint* m_destination = nullptr;
  ChannelStats m_stats;
  std::uint64_t m_linkFreeAt = 0;        // when the bottleneck is idle again
  std::deque<std::uint64_t> m_queueExits;  // exit times of queued datagrams
  std::uint64_t m_lastArrival = 0;
};

// The event queue and the virtual clock behind it.
class Simulator {
 public:
  std::uint64_t now() const { return m_now; }  // microseconds of virtual time
  void at(std::uint64_t when, std::function<void()> action) {
    m_events.push(Event{when, m_order++, std::move(action)});
  }
  // Runs events until done() or the limits; false when a limit was hit.
  bool run(const std::function<bool()>& done, std::uint64_t maxMicros, long long maxEvents) {
    long long events = 0;
    while (!m_events.empty() && !done()) {
      Event event = m_events.top();
      m_events.pop();
      if (event.when > m_now) {
        m_clock.advanceMicros(event.when - m_now);
        m_now = event.when;
      }
      event.action();
      if (m_now > maxMicros || ++events > maxEvents) return false;
    }
    return done();
  }
  long long eventsPending() const { return static_cast<long long>(m_events.size()); }

 private:
  struct Event {
    std::uint64_t when;
    long long order;
    std::function<void()> action;
    bool operator<(const Event& other) const {
      return when != other.when ? when > other.when : order > other.order;
    }
  };

  anttest::VirtualClock m_clock;
  std::uint64_t m_now = 0;
  long long m_order = 0;
  std::priority_queue<Event> m_events;
};

struct EndpointStats {
  long long dataSent = 0;
  long long retransmissions = 0;
  long long acksSent = 0;
  long long ack2Sent = 0;
  long long naksSent = 0;
  long long expTimeouts = 0;
  long long bytesDelivered = 0;
  long long corruptBytes = 0;
  long long duplicatesReceived = 0;
  long long sacksReceived = 0;
  int minRTO = 1 << 30;
  int maxRTO = 0;
  int maxCWnd = 0;
};

// One side of the connection: windows, strategy and the data path.
class Endpoint : public IAntFlowControlHost, public IAntPeerContext {
 public:
  Endpoint(Simulator& sim, anttest::CountingAllocator& pool, unsigned short context,
           unsigned short peerContext, TAntSeqNo ownInitialSeq, TAntSeqNo peerInitialSeq,
           EAntPriority priority, std::uint64_t bytesToSend, std::uint32_t seed);
  ~Endpoint();

  void connect(Channel* outgoing) { m_out = outgoing; }
  // Enters the established state: strategy, windows and timers.
  void establish();
  // A datagram from the channel.
  void receive(const std::vector<unsigned char>& bytes);

  CAntSendWindow* getSendWindow() override { return m_send.get(); }
  CAntReceiveWindow* getReceiveWindow() override { return m_receive.get(); }
  unsigned short getPeerContext() const override { return m_peerContext; }

  CAntMultiFlowControlStrategy& strategy() { return *m_strategy; }
  const EndpointStats& stats() const { return m_stats; }
  bool allSentAndAcknowledged() const {
    return m_bytesRead == m_bytesToSend && m_send->getNumUnAcked() == 0;
  }
  long long bytesDelivered() const { return m_stats.bytesDelivered; }
  void shutdown();

 private:
  enum ETimer { eAckTimer = 4, eExpTimer = 5, eKeepAliveTimer = 6, eNakTimer = 7 };

  // Application side.
  EStatus readPacketFromUser(TAntPacket*& buffer);
  void writePacketToUser(TAntPacket* buffer);

  // Sending.
  void notifyReadyToSend();
  void sendPass();
  EStatus handleOutput(int& sent);
  EStatus sendDataPacket(bool& sentOne);
  void sendDatagram(TAntPacket* buffer);
  EStatus sendControl(const std::function<EStatus(TAntStream&)>& write);

  // Receiving.
  EStatus processDataPacket(const CAntPacketHeader& header, TAntPacket* buffer);
  EStatus processAck(const CAntPacketHeader& header, TAntStream& stream);
  EStatus processAck2(const CAntPacketHeader& header, TAntStream& stream);
  EStatus processNak(const CAntPacketHeader& header, TAntStream& stream);
  EStatus processKeepalive(TAntStream& stream);
  EStatus handlePacketLoss(TAntSeqNo first, TAntSeqNo last);
  EStatus doSendAck(bool force);
  EStatus sendAck(TAntSeqNo seq, unsigned int numRecvd, unsigned int numAcked, bool immediateAck,
                  bool retransmit, bool askAck2);
  void afterAckOrNak();

  // Timers.
  void arm(ETimer timer, int millis);
  void fire(ETimer timer, long long generation);
  void handleAckInterval();
  void handleExpTimeout();
  void handleNakTimeout();
  void handleKeepAlive();

  void noteWindow();

  Simulator& m_sim;
  anttest::CountingAllocator& m_pool;
  Channel* m_out = nullptr;
  unsigned short m_context;
  unsigned short m_peerContext;
  EAntPriority m_priority;
  std::unique_ptr<CAntSendWindow> m_send;
  std::unique_ptr<CAntReceiveWindow> m_receive;
  std::unique_ptr<CAntMultiFlowControlStrategy> m_strategy;

  // Data path state.
  int m_expCount = 1;
  TAntSeqNo m_lastAck2Confirmed;
  TAntSeqNo m_lastAcknowledged;
  long long m_dataReceived = 0;
  long long m_dataReceivedAtLastAck = 0;
  TAntAckSeqNo m_ackSeq;
  CAntSACK m_sackList;
  bool m_ready = false;
  bool m_passScheduled = false;
  bool m_closed = false;

  long long m_timerGeneration[8] = {};

  // Application stream.
  std::uint64_t m_bytesToSend;
  std::uint64_t m_bytesRead = 0;
  std::mt19937 m_random;

  EndpointStats m_stats;
};

}  // namespace antsim
