/*
 * Keeps one set of round-trip statistics for a connection and passes each protocol event to
 * whichever of four congestion algorithms the current priority selects. Init builds all four and
 * starts the active one; until then packet events return eInvalidParam. sendData and sendAck mark
 * outgoing packets, the matching ACK or ACK2 closes the mark, and UpdateRTO then turns the windows
 * into a smoothed RTT, its variation and the RTO. ackReceived also decides when a round ends,
 * which drives newRound and the sliding minimum RTT. The algorithms share m_common, so a priority
 * switch carries on from the same figures.
 */
#include "Ant/AntMultiFlowControlStrategy.h"

#include <algorithm>
#include <cstdint>
#include <new>

#include "Ant/AntPacketHeader.h"
#include "Ant/AntPackets.h"
#include "Ant/NewRenoFlowControlStrategy.h"
#include "Ant/NiceFlowControlStrategy.h"
#include "Ant/VegasAFlowControlStrategy.h"
#include "Ant/VegasFlowControlStrategy.h"

namespace {
constexpr int kStartingRTT = 200000;  // microseconds, before any estimate
constexpr int kMinRTOms = 50;
constexpr int kMaxRTOms = 1000;
}  // namespace

CAntMultiFlowControlStrategy::CAntMultiFlowControlStrategy(IAntFlowControlHost& engine,
                                                           EAntPriority priority)
    : IAntFlowControlStrategy(engine), m_priority(priority) {}

CAntMultiFlowControlStrategy::~CAntMultiFlowControlStrategy() = default;

// Gives null both for an index out of range and for a slot Init has not filled yet, so one null
// check in the event handlers covers both cases.
IMiniFlowControlStrategy* CAntMultiFlowControlStrategy::getStrategy(int index) const {
  if (index < 0 || index >= kStrategyCount) return nullptr;
  return m_strategies[index].get();
}

EStatus CAntMultiFlowControlStrategy::Init() {
  // The constructor stores the priority unchecked, so a bad value is refused here, before it
  // serves as an array index.
  if (!isValidAntPriority(m_priority)) return eInvalidParam;
  // The nothrow form turns a failed allocation into a null slot, which the loop below reports as
  // eNoMemory. Building all four now means that a later setPriority needs no allocation and cannot
  // fail for lack of memory.
  m_strategies[eAntPriorityNice].reset(new (std::nothrow) CNiceFlowControlStrategy(*this));
  m_strategies[eAntPriorityVegas].reset(new (std::nothrow) CVegasFlowControlStrategy(*this));
  m_strategies[eAntPriorityVegasA].reset(new (std::nothrow) CVegasAFlowControlStrategy(*this));
  m_strategies[eAntPriorityNewReno].reset(new (std::nothrow) CNewRenoFlowControlStrategy(*this));
  for (const auto& strategy : m_strategies)
    if (!strategy) return eNoMemory;

  // Fills in the RTT fields before the algorithms are initialised. With no samples and no peer
  // report both values are 200000, so the RTO is (200000 + 4 * 200000) / 1000 = 1000 ms, exactly
  // the upper limit.
  UpdateRTO();
  for (const auto& strategy : m_strategies) {
    EStatus status = strategy->Init();
    if (status != eSuccess) return status;
  }
  // Set before SetActive, so that the chosen algorithm takes over with slow start on and a fresh
  // round clock.
  m_common.slowStart = true;
  m_common.slowStartThreshold = 512;
  m_common.roundTimer.mark();
  return getActiveStrategy()->SetActive(m_common);
}

EStatus CAntMultiFlowControlStrategy::setPriority(EAntPriority priority) {
  if (!isValidAntPriority(priority)) return eInvalidParam;
  m_priority = priority;
  IMiniFlowControlStrategy* strategy = getActiveStrategy();
  // Before Init there is nothing to switch yet; Init activates the choice.
  return strategy ? strategy->SetActive(m_common) : eSuccess;
}

// Takes the first usable source and does not blend them: the data window, the ACK window, the
// peer's reported figures, then the fixed start value. A data estimate of 80000 microseconds last
// refreshed 90000 microseconds ago is stale, for instance, so the ACK window is tried next.
void CAntMultiFlowControlStrategy::UpdateRTO() {
  const CRTTWindow<TAntSeqNo>& data = m_common.dataRTTWindow;
  const CRTTWindow<TAntAckSeqNo>& acks = m_common.ackRTTWindow;
  bool fromSamples = true;
  // A window's estimate counts while it was refreshed within one RTT.
  if (data.getSampleCount() > 0 &&
      data.elapsedSinceUpdate().getMicroSec() < static_cast<unsigned long long>(data.getRTT())) {
    m_common.smoothedRTT = data.getRTT();
    m_common.rttVar = data.getRTTvar();
  } else if (acks.getSampleCount() > 0 &&
             acks.elapsedSinceUpdate().getMicroSec() <
                 static_cast<unsigned long long>(acks.getRTT())) {
    m_common.smoothedRTT = acks.getRTT();
    m_common.rttVar = acks.getRTTvar();
  } else if (m_common.peerRTT != -1) {
    m_common.smoothedRTT = m_common.peerRTT;
    m_common.rttVar = m_common.peerRTTVar;
  } else {
    m_common.smoothedRTT = kStartingRTT;
    m_common.rttVar = kStartingRTT;
    // Keeps the assumed 200 ms out of the minimum and maximum below, which should reflect measured
    // round trips.
    fromSamples = false;
  }

  // The sum is formed in 64 bits because four times the variation could overflow an int. An RTT of
  // 80000 with a variation of 10000 gives 120 ms; 10000 with 2000 gives 18 ms, which the next line
  // raises to 50.
  std::int64_t rto = (std::int64_t(m_common.smoothedRTT) + 4 * std::int64_t(m_common.rttVar)) / 1000;
  rto = std::max<std::int64_t>(kMinRTOms, std::min<std::int64_t>(kMaxRTOms, rto));
  m_common.rto = sti::TimeDiff(static_cast<int>(rto), sti::MILLISECONDS);

  // Comes from the data window even when the estimate above came from ACKs or from the peer. While
  // it is -1, the minimum and maximum stay as they are.
  m_common.lastRTT = data.getLastRTT();
  if (fromSamples && m_common.lastRTT != -1) {
    if (m_common.maxRTT == -1) m_common.maxRTT = m_common.smoothedRTT;
    const int smallest = std::min(m_common.smoothedRTT, m_common.lastRTT);
    // The slot collects the minimum of the current round only. The overall minRTT can fall here at
    // once, but it rises only in startMinRTTRound, when an old round drops out of the ring.
    int& roundMin = m_common.roundMinRTT[m_common.roundMinIndex];
    roundMin = roundMin == -1 ? smallest : std::min(roundMin, smallest);
    m_common.minRTT = m_common.minRTT == -1 ? smallest : std::min(m_common.minRTT, smallest);
    m_common.maxRTT = std::max({m_common.maxRTT, m_common.smoothedRTT, m_common.lastRTT});
  }
}

// Advancing the ring index reuses the slot of the oldest round. If that slot held 50000 and the
// remaining ones hold 60000 and 70000, minRTT rises to 60000, so a path that has become slower is
// noticed after a while.
void CAntMultiFlowControlStrategy::startMinRTTRound() {
  m_common.roundMinIndex = (m_common.roundMinIndex + 1) % SCommonFlowControlData::kMinRTTRounds;
  m_common.roundMinRTT[m_common.roundMinIndex] = -1;
  // The round that left the look-back may have held the minimum. Rounds
  // without samples keep the minimum as it was.
  int recent = -1;
  for (const int roundMin : m_common.roundMinRTT)
    if (roundMin != -1 && (recent == -1 || roundMin < recent)) recent = roundMin;
  if (recent != -1) m_common.minRTT = recent;
}

// Only stores the figures. UpdateRTO falls back on them when neither local window is fresh, and
// reads a peerRTT of -1 as no report.
void CAntMultiFlowControlStrategy::updatePeerRTT(int rtt, int rttVar) {
  m_common.peerRTT = rtt;
  m_common.peerRTTVar = rttVar;
}

// The order matters: the peer's figures and the new sample go in first, so the active algorithm
// sees the updated RTT, and the round check comes last, after the algorithm has handled the ACK.
EStatus CAntMultiFlowControlStrategy::ackReceived(const CAntPacketHeader& header,
                                                  const CAntACK& ack, int numAcked) {
  updatePeerRTT(static_cast<int>(ack.rtt), static_cast<int>(ack.rttVar));
  // Only an ACK sent at once for a first transmission times that packet.
  if (header.isImmediateAck() && !header.isRetransmit()) {
    // The cumulative number in the ACK is the key sendData marked: packet 100 is marked under 101,
    // and an ACK carrying 101 closes that mark.
    m_common.dataRTTWindow.markReply(ack.seqNum);
    UpdateRTO();
  }
  IMiniFlowControlStrategy* strategy = getActiveStrategy();
  if (!strategy) return eInvalidParam;
  EStatus status = strategy->ackReceived(m_common, header, ack, numAcked);
  if (status != eSuccess) return status;

  // A round ends after more than one smoothed RTT or once an ACK passes roundEnd, whichever comes
  // first. The max with 0 stops a negative RTT from turning into a huge unsigned limit.
  const unsigned long long roundMicros = m_common.roundTimer.time().getMicroSec();
  if (roundMicros > static_cast<unsigned long long>(std::max(m_common.smoothedRTT, 0)) ||
      ack.seqNum > m_common.roundEnd) {
    status = strategy->newRound(m_common);
    if (status != eSuccess) return status;
    m_common.roundTimer.mark();
    ++m_common.roundCount;
    // With 500 as the largest number sent, roundEnd becomes 501. sendData then asks for an
    // immediate ACK on packet 501, and the ACK carrying 502 exceeds 501 and closes the round, so a
    // round normally yields at least one timed packet.
    m_common.roundEnd = getLargestSeqSent() + 1u;
    startMinRTTRound();
  }
  return eSuccess;
}

EStatus CAntMultiFlowControlStrategy::sackReceived(TAntSeqNo seq) {
  IMiniFlowControlStrategy* strategy = getActiveStrategy();
  return strategy ? strategy->sackReceived(seq) : eInvalidParam;
}

EStatus CAntMultiFlowControlStrategy::ack2Received(const CAntPacketHeader& header,
                                                   const CAntACK2& ack2) {
  // Closes the mark sendAck set under the same ACK number. This gives a side that mostly receives
  // its own RTT samples, although it sends little data to time.
  m_common.ackRTTWindow.markReply(header.getAckSeqNum());
  updatePeerRTT(static_cast<int>(ack2.rtt), static_cast<int>(ack2.rttVar));
  UpdateRTO();
  IMiniFlowControlStrategy* strategy = getActiveStrategy();
  return strategy ? strategy->ack2Received(m_common, header, ack2) : eInvalidParam;
}

EStatus CAntMultiFlowControlStrategy::nakReceived(const CAntPacketHeader& header,
                                                  const CAntNAK& nak) {
  IMiniFlowControlStrategy* strategy = getActiveStrategy();
  return strategy ? strategy->nakReceived(m_common, header, nak) : eInvalidParam;
}

EStatus CAntMultiFlowControlStrategy::packetLoss(TAntSeqNo first, TAntSeqNo last) {
  IMiniFlowControlStrategy* strategy = getActiveStrategy();
  return strategy ? strategy->packetLoss(m_common, first, last) : eInvalidParam;
}

EStatus CAntMultiFlowControlStrategy::expTimeout() {
  IMiniFlowControlStrategy* strategy = getActiveStrategy();
  return strategy ? strategy->expTimeout(m_common) : eInvalidParam;
}

EStatus CAntMultiFlowControlStrategy::dataReceived(const CAntPacketHeader& header,
                                                   unsigned long size, bool& ackNow, bool gap) {
  // Cleared before the null check, so the caller gets a defined answer on the error path too.
  ackNow = false;
  IMiniFlowControlStrategy* strategy = getActiveStrategy();
  return strategy ? strategy->dataReceived(m_common, header, size, ackNow, gap) : eInvalidParam;
}

EStatus CAntMultiFlowControlStrategy::badDataReceived(const CAntPacketHeader& header,
                                                      unsigned long size, Reason reason) {
  IMiniFlowControlStrategy* strategy = getActiveStrategy();
  return strategy ? strategy->badDataReceived(m_common, header, size, reason) : eInvalidParam;
}

EStatus CAntMultiFlowControlStrategy::sendData(bool retransmission, TAntSeqNo seq,
                                               bool& immediateAck) {
  immediateAck = false;
  IMiniFlowControlStrategy* strategy = getActiveStrategy();
  if (!strategy) return eInvalidParam;
  EStatus status = strategy->sendData(m_common, retransmission, seq, immediateAck);
  if (status != eSuccess) return status;
  // The mark of a packet is keyed by the cumulative point its ACK will
  // carry, seq + 1; a retransmission must not be timed (its ACK cannot tell
  // which transmission it answers), so its first mark goes.
  if (retransmission) m_common.dataRTTWindow.removePacket(seq + 1u);
  // The packet that ends the round asks for an immediate ACK whatever the algorithm decided, and
  // this must come before the marking below, which depends on the flag.
  if (seq == m_common.roundEnd) immediateAck = true;
  if (immediateAck && !retransmission) m_common.dataRTTWindow.markPacket(seq + 1u);
  return eSuccess;
}

EStatus CAntMultiFlowControlStrategy::sendAck(TAntSeqNo seq, TAntAckSeqNo ackSeq, bool force,
                                              bool& askAck2) {
  // The default is to ask for an ACK2 unless the ACK is forced; the algorithm may change that.
  // Only an ACK that asks is marked, as no reply would close the mark of another.
  askAck2 = !force;
  IMiniFlowControlStrategy* strategy = getActiveStrategy();
  if (!strategy) return eInvalidParam;
  EStatus status = strategy->sendAck(m_common, seq, ackSeq, force, askAck2);
  if (status != eSuccess) return status;
  if (askAck2) m_common.ackRTTWindow.markPacket(ackSeq);
  return eSuccess;
}

sti::TimeDiff CAntMultiFlowControlStrategy::calcAckInterval() {
  IMiniFlowControlStrategy* strategy = getActiveStrategy();
  return strategy ? strategy->calcAckInterval(m_common) : m_common.rto;
}

// Copies the last computed values in microseconds without refreshing them. A minimum or maximum of
// -1 means that no sample has been taken yet.
EStatus CAntMultiFlowControlStrategy::getRTT(int& rtt, int& rttVar, int& minRTT, int& maxRTT) {
  rtt = m_common.smoothedRTT;
  rttVar = m_common.rttVar;
  minRTT = m_common.minRTT;
  maxRTT = m_common.maxRTT;
  return eSuccess;
}
