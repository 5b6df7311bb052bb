#pragma once

// A deterministic simulation of one Ant connection: two real protocol
// engines (CAntNetworkHandler), each behind a simulated session, register
// with a handshake server, open through Syn / SynAck, carry a stream from
// one user to the other over a seeded channel with delay, jitter
// (reordering), loss, duplication and a bottleneck queue, and close with
// Fin / FinAck. Timers, send passes, both users and the channel are events
// on a virtual clock, which is also the library clock that the engines,
// windows and strategies read while a simulation exists: a run is a pure
// function of its scenario. Single-threaded: all of it runs on the test's
// thread.

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "AntEngineHarness.h"
#include "AntTestSupport.h"
#include "Ant/AntTimings.h"
#include "Ant/AntTypes.h"

namespace antsim {

// The byte at position i of the simulated application stream.
inline unsigned char streamByte(std::uint64_t i) {
  std::uint64_t x = (i + 1) * 0x9E3779B97F4A7C15ull;
  x ^= x >> 31;
  x *= 0xBF58476D1CE4E5B9ull;
  return static_cast<unsigned char>(x >> 56);
}

// FNV-1a over a byte stream, to compare what was written with what arrived.
class StreamHash {
 public:
  void add(const unsigned char* bytes, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) m_value = (m_value ^ bytes[i]) * 0x100000001B3ull;
  }
  std::uint64_t value() const { return m_value; }

 private:
  std::uint64_t m_value = 0xCBF29CE484222325ull;
};

// The event queue and the virtual clock behind it. Owns the library clock
// while it exists.
class Simulator {
 public:
  std::uint64_t now() const { return m_now; }  // microseconds of virtual time
  void at(std::uint64_t when, std::function<void()> action) {
    m_events.push_back(Event{when, m_order++, std::move(action)});
    std::push_heap(m_events.begin(), m_events.end());
  }
  void after(std::uint64_t micros, std::function<void()> action) {
    at(m_now + micros, std::move(action));
  }
  // Runs events until done() or a limit, calling afterEvent after each;
  // false when a limit was hit or nothing was left to run.
  bool run(const std::function<bool()>& done, const std::function<void()>& afterEvent,
           std::uint64_t maxMicros, long long maxEvents);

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
  // A heap of its own rather than a priority_queue, whose top can only be
  // copied: an action holds a datagram, copied once per event otherwise.
  std::vector<Event> m_events;
};

struct ChannelConfig {
  double loss = 0.0;           // probability a datagram is dropped
  double duplicate = 0.0;      // probability a datagram arrives twice
  std::uint64_t delayMicros = 10000;
  std::uint64_t jitterMicros = 0;     // uniform extra delay: reorders
  std::uint64_t bytesPerSecond = 0;   // bottleneck rate, 0: unlimited
  std::size_t queueLimit = 200;       // bottleneck queue, datagrams
  int dropType = -1;                  // every datagram of this type is lost
  // From each given virtual time (microseconds, in rising order) on, the
  // one-way delay is the value paired with it, in place of delayMicros. A
  // path whose delay changes this way keeps its order, as a loopback does
  // whose round trips grow and shrink with the machine's load.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> delaySteps;
};

struct ChannelStats {
  long long sent = 0;
  long long lost = 0;
  long long duplicated = 0;
  long long reordered = 0;
  long long queueDrops = 0;
};

// One direction of the path between the engines.
class Channel {
 public:
  using Receiver = std::function<void(const anttest::Datagram&)>;

  Channel(Simulator& sim, const ChannelConfig& config, std::uint32_t seed)
      : m_sim(sim), m_config(config), m_random(seed) {}
  void connect(Receiver destination) { m_destination = std::move(destination); }
  void send(const anttest::Datagram& datagram);
  const ChannelStats& stats() const { return m_stats; }

 private:
  std::uint64_t delayNow() const;
  bool chance(double p) { return p > 0 && std::uniform_real_distribution<double>(0, 1)(m_random) < p; }

  Simulator& m_sim;
  ChannelConfig m_config;
  std::mt19937 m_random;
  Receiver m_destination;
  ChannelStats m_stats;
  std::uint64_t m_linkFreeAt = 0;          // when the bottleneck is idle again
  std::deque<std::uint64_t> m_queueExits;  // exit times of queued datagrams
  std::uint64_t m_lastArrival = 0;
};

// The user at one end of the connection.
struct UserConfig {
  // Written at once; the user closes its side once the engine took it all.
  // A user with nothing to write stays until the peer closes.
  std::uint64_t bytesToSend = 0;
  // What the peer sends, to note when half of it and all of it arrived.
  std::uint64_t bytesExpected = 0;
  // The reading speed; 0 reads everything at once.
  std::uint64_t readBytesPerSecond = 0;
  // Packets queued towards a slow reader before delivery must wait.
  std::size_t queueLimit = 64;
};

// What one end saw and did.
struct NodeStats {
  std::map<int, long long> sent;  // datagrams by type
  long long retransmissions = 0;  // data datagrams marked as repeats
  long long dataNumberWraps = 0;  // data numbered at the top, then from zero
  long long selectiveAcks = 0;    // Acks carrying selective entries
  long long duplicatesReceived = 0;  // data behind the receive window
  long long refused = 0;          // datagrams the registry would not hand on
  long long expiries = 0;         // expiry timer with data in flight
  long long bytesWritten = 0;     // taken by the engine from the user
  long long bytesDelivered = 0;   // handed by the engine to the user
  long long corruptBytes = 0;
  long long firstCorruptAt = -1;
  std::uint64_t writtenHash = 0;
  std::uint64_t deliveredHash = 0;
  int minRTO = 1 << 30;
  int maxRTO = 0;
  int maxCWnd = 0;
  int maxUserQueue = 0;
  std::uint64_t establishedAt = 0;
  std::uint64_t halfDeliveredAt = 0;
  std::uint64_t deliveredAt = 0;
  std::uint64_t userClosedAt = 0;
  std::uint64_t detachedAt = 0;
  std::vector<std::string> errors;  // engine calls that failed

  long long sentOf(int type) const {
    auto it = sent.find(type);
    return it == sent.end() ? 0 : it->second;
  }
};

// The session of one engine in the simulation: the engine's timers are
// simulator events that call handleTimeout, its send schedule runs
// handleOutput passes the way the registry does, and a simulated user
// writes and reads the stream.
class SimLink : public anttest::FakeLink {
 public:
  SimLink(const sti::CFullIPAddress& local, Simulator& sim, const UserConfig& user,
          std::uint32_t seed);
  ~SimLink();
  SimLink(const SimLink&) = delete;
  SimLink& operator=(const SimLink&) = delete;

  void attach(CAntNetworkHandler& engine) { m_engine = &engine; }

  EStatus registerTimeout(int id, const sti::TimeDiff& interval) override;
  EStatus rescheduleTimeout(int id, const sti::TimeDiff& interval) override;
  EStatus cancelTimeout(int id) override;
  EStatus notifyReadyToSend() override;
  EStatus notifyNotReadyToSend() override;
  EStatus notifyNetworkConnected() override;
  void notifyNetworkDetached(const SAntConnectionOutcome& outcome) override;
  void notifyPeerClosed() override;
  EStatus readPacketFromUser(TAntPacket*& buffer) override;
  EStatus writePacketToUser(TAntPacket* buffer) override;
  bool canWriteToUser() const override;

  // Records an engine call's answer unless it is one of the normal ones.
  void check(const char* call, EStatus status);
  // Notes the engine's window and RTO.
  void sample();

  // Where the engine's datagrams go.
  std::function<void(const anttest::Datagram&)> route;
  NodeStats stats;

 private:
  void noteSent(const anttest::Datagram& datagram);
  void arm(int id, int milliseconds);
  void fire(int id, long long generation);
  void schedulePass();
  void sendPass();
  void closeUser();
  void startReading();
  void finishReading();

  Simulator& m_sim;
  CAntNetworkHandler* m_engine = nullptr;
  long long m_lastNewData = -1;  // number of the last new data datagram sent
  UserConfig m_user;
  std::mt19937 m_random;
  StreamHash m_written;
  StreamHash m_delivered;
  // Timers by id: the generation of the armed one (a fired, cancelled or
  // re-armed timer's event finds another generation and does nothing).
  std::map<int, long long> m_armed;
  long long m_generation = 0;
  bool m_passScheduled = false;
  bool m_userClosing = false;
  bool m_closeAfterDrain = false;
  std::deque<TAntPacket*> m_userQueue;
  bool m_reading = false;
  bool m_wasFull = false;
};

using SimNode = anttest::BasicNode<SimLink>;

// A connection to simulate: a stream from the sender to the receiver.
struct Scenario {
  ChannelConfig channel;
  EAntPriority priority = kAntDefaultPriority;
  std::uint64_t bytes = 0;
  std::uint64_t readBytesPerSecond = 0;  // the receiving user; 0: at once
  std::uint32_t seed = 1;
  ant::SAntTimings timings;
  // The sender's first data sequence number; negative: the engine's own
  // random choice.
  long long senderInitialSeq = -1;
};

// Both engines, the channel in each direction and the handshake server.
class Simulation {
 public:
  static constexpr unsigned long long kToken = 0x5A5A00112233ABCDull;

  explicit Simulation(const Scenario& scenario);

  // Connects both engines and runs until both have ended; false when a
  // limit was hit first.
  bool run(std::uint64_t maxMicros, long long maxEvents);

  std::uint64_t now() const { return m_sim.now(); }
  // For probes a test schedules on the virtual clock.
  Simulator& simulator() { return m_sim; }
  SimNode& sender() { return m_sender; }
  SimNode& receiver() { return m_receiver; }
  const ChannelStats& forward() const { return m_forward.stats(); }
  const ChannelStats& backward() const { return m_backward.stats(); }

 private:
  void route(SimNode& from, const anttest::Datagram& datagram);
  // Hands a datagram to `to` as the registry would.
  void deliver(SimNode& to, const anttest::Datagram& datagram);
  void serverReceive(const anttest::Datagram& datagram);
  SimNode* nodeAt(const sti::CFullIPAddress& address);

  // First: the virtual clock is the library's before the engines exist and
  // until they are gone.
  Simulator m_sim;
  Scenario m_scenario;
  sti::CFullIPAddress m_server;
  Channel m_forward;
  Channel m_backward;
  SimNode m_sender;
  SimNode m_receiver;
  // The server's registrations: the address each id registered from.
  std::map<unsigned int, sti::CFullIPAddress> m_registered;
};

}  // namespace antsim
