/*
 * Runs two real protocol engines against each other in simulated time, with no sockets or threads.
 * Events come off a heap and move the clock to their due time, and their actions queue further
 * events. An engine's datagram leaves through its link, is routed to a lossy channel or to the
 * handshake server, and arrives at the other engine as a later event. The links also stand in for
 * the timers, the send schedule and the user, whose bytes depend only on their stream position so
 * that the far end can check them. Both engines must be connected before the loop runs, as it
 * stops when the heap is empty.
 */
#include "AntSimulation.h"

#include <algorithm>

namespace antsim {

using anttest::Datagram;

// --- simulator -------------------------------------------------------------------

bool Simulator::run(const std::function<bool()>& done, const std::function<void()>& afterEvent,
                    std::uint64_t maxMicros, long long maxEvents) {
  // The limits are tested after an event has run, so the event that passes one still takes effect,
  // and the result is then false without asking done again. An emptied heap ends the loop too, and
  // done then decides the result.
  long long events = 0;
  while (!m_events.empty() && !done()) {
    // The event is moved out and removed before its action runs, because the action may push new
    // events and so reorder or reallocate the vector.
    std::pop_heap(m_events.begin(), m_events.end());
    Event event = std::move(m_events.back());
    m_events.pop_back();
    // Simulated time only moves forward: an event due now or earlier runs at the current time, so
    // an action with zero delay costs no time.
    if (event.when > m_now) {
      m_clock.advanceMicros(event.when - m_now);
      m_now = event.when;
    }
    event.action();
    if (afterEvent) afterEvent();
    if (m_now > maxMicros || ++events > maxEvents) return false;
  }
  return done();
}

// --- channel ---------------------------------------------------------------------

void Channel::send(const Datagram& datagram) {
  ++m_stats.sent;
  // A negative dropType turns the drop by type off. Otherwise every datagram of that type is lost,
  // whatever the loss rate.
  if ((m_config.dropType >= 0 && datagram.type() == m_config.dropType) || chance(m_config.loss)) {
    ++m_stats.lost;
    return;
  }
  const int copies = chance(m_config.duplicate) ? 2 : 1;
  if (copies == 2) ++m_stats.duplicated;
  // Datagrams whose exit time has passed have left the bottleneck, so removing them first leaves
  // in m_queueExits just those that still take up room.
  const std::uint64_t now = m_sim.now();
  while (!m_queueExits.empty() && m_queueExits.front() <= now) m_queueExits.pop_front();
  for (int copy = 0; copy < copies; ++copy) {
    std::uint64_t exit = now;
    // Zero bytesPerSecond means a link without a bottleneck: nothing queues and only the delay
    // applies. Otherwise each copy needs its own place in the queue, so one copy may pass while
    // its duplicate is dropped.
    if (m_config.bytesPerSecond) {
      if (m_queueExits.size() >= m_config.queueLimit) {
        ++m_stats.queueDrops;
        continue;
      }
      // Time on the wire in microseconds, begun when the link is free. For example, 1000 bytes at
      // 1000000 bytes per second take 1000 us; with the link busy until 5000 and the time now
      // 4000, the datagram exits at 6000.
      const std::uint64_t serialisation = datagram.bytes.size() * 1000000ull / m_config.bytesPerSecond;
      m_linkFreeAt = std::max(m_linkFreeAt, now) + serialisation;
      exit = m_linkFreeAt;
      m_queueExits.push_back(exit);
    }
    std::uint64_t arrival = exit + delayNow();
    if (m_config.jitterMicros)
      arrival += std::uniform_int_distribution<std::uint64_t>(0, m_config.jitterMicros)(m_random);
    // When the delay changes during a run, arrivals are held to the order of sending. If the delay
    // falls from 50 ms to 10 ms, the first datagrams on the shorter path would otherwise overtake
    // those still under way.
    if (!m_config.delaySteps.empty()) arrival = std::max(arrival, m_lastArrival);
    if (arrival < m_lastArrival) ++m_stats.reordered;
    m_lastArrival = std::max(m_lastArrival, arrival);
    // The event holds its own copies of the receiver and the datagram, since the caller's datagram
    // may be gone by the arrival time.
    Receiver destination = m_destination;
    m_sim.at(arrival, [destination, datagram]() { destination(datagram); });
  }
}

std::uint64_t Channel::delayNow() const {
  // The last step in list order whose time has come wins, so the steps must be listed by ascending
  // start time.
  std::uint64_t delay = m_config.delayMicros;
  for (const auto& step : m_config.delaySteps)
    if (step.first <= m_sim.now()) delay = step.second;
  return delay;
}

// --- the simulated session -----------------------------------------------------------

SimLink::SimLink(const sti::CFullIPAddress& local, Simulator& sim, const UserConfig& user,
                 std::uint32_t seed)
    : FakeLink(local), m_sim(sim), m_user(user), m_random(seed) {
  recordSent = false;
  // Sending is counted even while route is unset; the simulation sets route after both links are
  // built.
  onSend = [this](const Datagram& datagram) {
    noteSent(datagram);
    if (route) route(datagram);
  };
}

// Packets handed over by writePacketToUser belong to this link until they are read, so those still
// queued go back to the pool here.
SimLink::~SimLink() {
  for (TAntPacket* packet : m_userQueue) CPacketPool::instance()->Free(packet);
}

void SimLink::check(const char* call, EStatus status) {
  // More data and a closed connection are normal answers from an engine. Other failures are kept
  // as text with the simulated time, so a run goes on and the test can inspect them afterwards.
  if (status == eSuccess || status == eMoreData || status == eConnectionWasClosed) return;
  stats.errors.push_back(std::string(call) + " -> " + std::to_string(status) + " at " +
                         std::to_string(m_sim.now()) + " us");
}

void SimLink::noteSent(const Datagram& datagram) {
  const CAntPacketHeader header = datagram.header();
  const int type = header.getType();
  ++stats.sent[type];
  if (type == eAntData && header.isRetransmit()) ++stats.retransmissions;
  // Only first transmissions count here, as a retransmission repeats an old number. A new number
  // below the previous new one is taken as a wrap.
  if (type == eAntData && !header.isRetransmit()) {
    const unsigned int number = header.getSeqNum().get();
    if (m_lastNewData >= 0 && number < static_cast<unsigned int>(m_lastNewData)) ++stats.dataNumberWraps;
    m_lastNewData = number;
  }
  // An Ack longer than its fixed part carries selective entries.
  if (type == eAntAck) {
    TAntPacket* packet = datagram.toPacket();
    TAntStream stream(packet, sti::eStreamRead, kAntHeaderSize);
    CAntACK ack;
    if (ack.Read(stream) == eSuccess && stream.getValidBytesLeft() > 0) ++stats.selectiveAcks;
    CPacketPool::instance()->Free(packet);
  }
}

void SimLink::sample() {
  if (!m_engine || m_engine->getState() != CAntNetworkHandler::eEstablished) return;
  if (IAntFlowControlStrategy* strategy = m_engine->getStrategy()) {
    const int rto = strategy->getRTO().Get();
    stats.minRTO = std::min(stats.minRTO, rto);
    stats.maxRTO = std::max(stats.maxRTO, rto);
  }
  if (CAntSendWindow* window = m_engine->getSendWindow())
    stats.maxCWnd = std::max(stats.maxCWnd, window->getCWnd());
}

// Timers -----------------------------------------------------------------------------

void SimLink::arm(int id, int milliseconds) {
  // An event already queued in the simulator is not withdrawn, so each arming gets a fresh
  // generation. If a timer is armed as 7 and again as 8, the event for 7 finds 8 stored and does
  // nothing.
  const long long generation = ++m_generation;
  m_armed[id] = generation;
  m_sim.after(static_cast<std::uint64_t>(std::max(milliseconds, 0)) * 1000ull,
              [this, id, generation]() { fire(id, generation); });
}

void SimLink::fire(int id, long long generation) {
  auto it = m_armed.find(id);
  if (it == m_armed.end() || it->second != generation) return;
  // One-shot, as the dispatcher's: the engine re-arms what it wants again.
  m_armed.erase(it);
  // Counted before the engine handles the time-out, while the window still shows what was in
  // flight when the timer ran out. An expiry with nothing in flight is not counted.
  if (id == CAntNetworkHandler::eExpTimer && m_engine->getSendWindow() &&
      m_engine->getSendWindow()->getNumInFlight() > 0) {
    ++stats.expiries;
  }
  check("handleTimeout", m_engine->handleTimeout(id));
}

EStatus SimLink::registerTimeout(int id, const sti::TimeDiff& interval) {
  arm(id, interval.Get());
  return eSuccess;
}

EStatus SimLink::rescheduleTimeout(int id, const sti::TimeDiff& interval) {
  // Only an armed timer can be moved; one that fired or was cancelled must be registered anew.
  if (!m_armed.count(id)) return eNotFound;
  arm(id, interval.Get());
  return eSuccess;
}

// Forgetting the id is enough: the queued event later finds no matching entry in fire and returns.
EStatus SimLink::cancelTimeout(int id) { return m_armed.erase(id) ? eSuccess : eNotFound; }

// The send schedule ---------------------------------------------------------------------

EStatus SimLink::notifyReadyToSend() {
  ready = true;
  schedulePass();
  return eSuccess;
}

EStatus SimLink::notifyNotReadyToSend() {
  ready = false;
  return eSuccess;
}

void SimLink::schedulePass() {
  // At most one pass is pending, however often the engine reports that it is ready.
  if (m_passScheduled) return;
  m_passScheduled = true;
  m_sim.after(0, [this]() { sendPass(); });
}

// What the registry's pass does with one session: the session stays on the
// schedule until its engine answers that nothing more can leave.
void SimLink::sendPass() {
  // Cleared before the engine runs, so that a pass can be scheduled again from here on. If
  // readiness was withdrawn in the meantime, the pass ends without calling the engine.
  m_passScheduled = false;
  if (!ready) return;
  const EStatus status = m_engine->handleOutput();
  if (status == eSuccess || status == eMoreData || status == eTryLater) {
    schedulePass();
    return;
  }
  if (status != eNoMoreData) check("handleOutput", status);
  ready = false;
}

// Progress of the connection -------------------------------------------------------------

EStatus SimLink::notifyNetworkConnected() {
  FakeLink::notifyNetworkConnected();
  stats.establishedAt = m_sim.now();
  // The user's data is waiting: the pump reports it as soon as it runs.
  if (m_user.bytesToSend > 0) m_sim.after(0, [this]() { m_engine->notifyBackendDataAvail(); });
  return eSuccess;
}

void SimLink::notifyNetworkDetached(const SAntConnectionOutcome& result) {
  FakeLink::notifyNetworkDetached(result);
  stats.detachedAt = m_sim.now();
}

void SimLink::notifyPeerClosed() {
  FakeLink::notifyPeerClosed();
  // The user reads what is queued, then closes its side too.
  if (m_userQueue.empty()) {
    m_sim.after(0, [this]() { closeUser(); });
  } else {
    m_closeAfterDrain = true;
  }
}

void SimLink::closeUser() {
  // Both the end of the user's own stream and the peer's close lead here, and reads at the end of
  // the stream may post several calls; the engine is told once.
  if (m_userClosing) return;
  m_userClosing = true;
  stats.userClosedAt = m_sim.now();
  sessionState = eSessionClosing;
  check("notifyBackendClosed", m_engine->notifyBackendClosed());
}

// The user -------------------------------------------------------------------------------

EStatus SimLink::readPacketFromUser(TAntPacket*& buffer) {
  buffer = nullptr;
  // A user with nothing to send stays open and silent. Answering with the end of the stream would
  // close its side at once.
  if (m_user.bytesToSend == 0) return eTryLater;
  const std::uint64_t written = static_cast<std::uint64_t>(stats.bytesWritten);
  if (written == m_user.bytesToSend) {
    // End of the user's stream: its side closes once the pump sees it.
    if (!m_userClosing) m_sim.after(0, [this]() { closeUser(); });
    return eNoMoreData;
  }
  // Mostly full datagrams, now and then a short one, as a socket read gives.
  std::uint64_t size = kAntMaxDataSize;
  // About one read in ten gets a random size, and the size is then cut to what is left: with 300
  // bytes to go, a full-sized read yields 300.
  if (std::uniform_int_distribution<int>(0, 9)(m_random) == 0)
    size = std::uniform_int_distribution<std::uint64_t>(1, kAntMaxDataSize)(m_random);
  size = std::min<std::uint64_t>(size, m_user.bytesToSend - written);
  buffer = anttest::newPacket();
  unsigned char* data = buffer->getBuffer() + kAntHeaderSize;
  // Each byte follows from its absolute position in the stream, which lets the receiving link
  // verify it without a stored copy.
  for (std::uint64_t i = 0; i < size; ++i) data[i] = streamByte(written + i);
  buffer->resize(kAntHeaderSize + size);
  m_written.add(data, size);
  stats.writtenHash = m_written.value();
  stats.bytesWritten += static_cast<long long>(size);
  return eSuccess;
}

EStatus SimLink::writePacketToUser(TAntPacket* buffer) {
  const unsigned long size = buffer->getValidSize() - kAntHeaderSize;
  const unsigned char* data = buffer->getBuffer() + kAntHeaderSize;
  const std::uint64_t before = static_cast<std::uint64_t>(stats.bytesDelivered);
  for (unsigned long i = 0; i < size; ++i) {
    // The comparison goes by position, so a lost or repeated piece also shifts the bytes after it
    // and shows up as corruption from that point on.
    if (data[i] != streamByte(before + i)) {
      if (stats.firstCorruptAt < 0) stats.firstCorruptAt = static_cast<long long>(before + i);
      ++stats.corruptBytes;
    }
  }
  m_delivered.add(data, size);
  stats.deliveredHash = m_delivered.value();
  stats.bytesDelivered += static_cast<long long>(size);
  const std::uint64_t after = before + size;
  const std::uint64_t half = m_user.bytesExpected / 2;
  // Each mark is set by the one packet that crosses it. With 10000 bytes expected, a packet taking
  // the count from 4000 to 5264 crosses the half at 5000. With nothing expected, neither time is
  // set.
  if (before < half && after >= half) stats.halfDeliveredAt = m_sim.now();
  if (before < m_user.bytesExpected && after >= m_user.bytesExpected) stats.deliveredAt = m_sim.now();

  // A reading rate of zero stands for a user who takes everything at once, so nothing is queued
  // and the packet is freed here.
  if (m_user.readBytesPerSecond == 0) {
    CPacketPool::instance()->Free(buffer);
    return eSuccess;
  }
  m_userQueue.push_back(buffer);
  stats.maxUserQueue = std::max(stats.maxUserQueue, static_cast<int>(m_userQueue.size()));
  if (m_userQueue.size() >= m_user.queueLimit) m_wasFull = true;
  if (!m_reading) startReading();
  return eSuccess;
}

bool SimLink::canWriteToUser() const {
  // The limit is only advice to the caller: writePacketToUser queues a packet even when this is
  // false.
  return m_user.readBytesPerSecond == 0 || m_userQueue.size() < m_user.queueLimit;
}

void SimLink::startReading() {
  m_reading = true;
  // The queue must not be empty. The front packet stays queued while it is being read and so still
  // counts towards the limit. At 100000 bytes per second, 1264 bytes take 12640 us; the minimum is
  // 1 us.
  const std::uint64_t size = m_userQueue.front()->getValidSize() - kAntHeaderSize;
  m_sim.after(std::max<std::uint64_t>(1, size * 1000000ull / m_user.readBytesPerSecond),
              [this]() { finishReading(); });
}

// As the pump: once a full queue is down to half, the engine hears that it
// may deliver again.
void SimLink::finishReading() {
  m_reading = false;
  CPacketPool::instance()->Free(m_userQueue.front());
  m_userQueue.pop_front();
  // With a limit of 10, a queue that reached 10 gives notice at 5, not at 9, so the engine is not
  // woken for each packet read.
  if (m_wasFull && m_userQueue.size() <= m_user.queueLimit / 2) {
    m_wasFull = false;
    // What it delivers now may already have started the next read.
    m_engine->notifyBackendWritable();
  }
  // The notice above can reach writePacketToUser, which starts a read itself. A second start would
  // schedule two reads of the same front packet.
  if (m_reading) return;
  if (!m_userQueue.empty()) {
    startReading();
  } else if (m_closeAfterDrain) {
    closeUser();
  }
}

// --- the connection -----------------------------------------------------------------------

namespace {

constexpr unsigned int kLoopback = 0x7F000001u;
constexpr unsigned int kSenderID = 101;
constexpr unsigned int kReceiverID = 202;

UserConfig senderUser(const Scenario& scenario) {
  UserConfig user;
  user.bytesToSend = scenario.bytes;
  return user;
}

UserConfig receiverUser(const Scenario& scenario) {
  UserConfig user;
  user.bytesExpected = scenario.bytes;
  user.readBytesPerSecond = scenario.readBytesPerSecond;
  return user;
}

}  // namespace

// The two directions draw from different random seeds, and neighbouring scenarios share none of
// them: seed 3 gives 7 and 8, seed 4 gives 9 and 10. The same scenario therefore repeats the same
// channel behaviour.
Simulation::Simulation(const Scenario& scenario)
    : m_scenario(scenario),
      m_server(kLoopback, 1864),
      m_forward(m_sim, scenario.channel, scenario.seed * 2 + 1),
      m_backward(m_sim, scenario.channel, scenario.seed * 2 + 2),
      m_sender(sti::CFullIPAddress(kLoopback, 5001), kSenderID, kReceiverID, 11, m_server, kToken,
               scenario.timings, m_sim, senderUser(scenario), scenario.seed),
      m_receiver(sti::CFullIPAddress(kLoopback, 5002), kReceiverID, kSenderID, 22, m_server, kToken,
                 scenario.timings, m_sim, receiverUser(scenario), scenario.seed + 7) {
  // The callbacks keep pointers to this object and its nodes, so the simulation must stay at the
  // same address while they can be called.
  for (SimNode* node : {&m_sender, &m_receiver}) {
    node->link.attach(*node->engine);
    node->link.route = [this, node](const Datagram& datagram) { route(*node, datagram); };
    node->engine->setPriority(scenario.priority);
  }
  m_forward.connect([this](const Datagram& datagram) { deliver(m_receiver, datagram); });
  m_backward.connect([this](const Datagram& datagram) { deliver(m_sender, datagram); });
}

SimNode* Simulation::nodeAt(const sti::CFullIPAddress& address) {
  if (address == m_sender.link.local) return &m_sender;
  if (address == m_receiver.link.local) return &m_receiver;
  return nullptr;
}

void Simulation::route(SimNode& from, const Datagram& datagram) {
  if (datagram.to == m_server) {
    // The server is reached over a clean path.
    m_sim.after(m_scenario.channel.delayMicros, [this, datagram]() { serverReceive(datagram); });
    return;
  }
  SimNode* to = nodeAt(datagram.to);
  // A datagram to an unknown address or back to its sender enters no channel and is counted as
  // refused at the sender.
  if (!to || to == &from) {
    ++from.link.stats.refused;
    return;
  }
  (&from == &m_sender ? m_forward : m_backward).send(datagram);
}

void Simulation::deliver(SimNode& to, const Datagram& datagram) {
  if (!anttest::accepts(to.link, datagram, kToken)) {
    ++to.link.stats.refused;
    return;
  }
  const CAntPacketHeader header = datagram.header();
  CAntReceiveWindow* window = to.engine->getReceiveWindow();
  // Data numbered below the start of the receive window has been received before. This is checked
  // before the engine takes the packet, since that may move the window and make new data look old.
  if (header.getType() == eAntData && window && header.getSeqNum() < window->getFirstSeqNum())
    ++to.link.stats.duplicatesReceived;
  to.link.check("handlePacket", to.receive(datagram.bytes, datagram.from));
}

// The handshake server: once both ids registered, each registration is
// answered with the other's address as the server saw it.
void Simulation::serverReceive(const Datagram& datagram) {
  if (datagram.type() != eAntHS) return;
  const CAntHS hs = datagram.payload<CAntHS>();
  if (hs.token != kToken) return;
  // Worked out before the sender is recorded, as afterwards its id would always be found. It is
  // true just when this registration completes the pair.
  const bool peerWaiting = m_registered.count(hs.peerID) && !m_registered.count(hs.myID);
  m_registered[hs.myID] = datagram.from;
  auto reply = [this](const sti::CFullIPAddress& to, const sti::CFullIPAddress& about) {
    Datagram answer{anttest::hsReplyNaming(about, kToken), m_server, to};
    SimNode* node = nodeAt(to);
    if (!node) return;
    m_sim.after(m_scenario.channel.delayMicros, [this, node, answer]() { deliver(*node, answer); });
  };
  auto peer = m_registered.find(hs.peerID);
  // The first registration is stored without an answer. If 101 registers and then 202, the second
  // triggers replies to both; a later repeat from 101 is answered to 101 alone.
  if (peer == m_registered.end()) return;
  reply(datagram.from, peer->second);
  if (peerWaiting) reply(peer->second, datagram.from);
}

bool Simulation::run(std::uint64_t maxMicros, long long maxEvents) {
  // A negative initial number leaves the choice to the engine; any other value fixes it, for
  // instance to start close to a wrap.
  m_sender.link.check("connect", m_scenario.senderInitialSeq < 0
                                     ? m_sender.engine->connect()
                                     : m_sender.engine->connect(TAntSeqNo(
                                           static_cast<unsigned int>(m_scenario.senderInitialSeq))));
  m_receiver.link.check("connect", m_receiver.engine->connect());
  // The run succeeds once both links have been detached. The engines' time-outs and windows are
  // sampled after every event, so short peaks are caught as well.
  return m_sim.run([this]() { return m_sender.link.detached && m_receiver.link.detached; },
                   [this]() {
                     m_sender.link.sample();
                     m_receiver.link.sample();
                   },
                   maxMicros, maxEvents);
}

}  // namespace antsim
