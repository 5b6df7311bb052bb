#include "AntSimulation.h"

#include <algorithm>

namespace antsim {

// --- channel -------------------------------------------------------------------

void Channel::send(const unsigned char* bytes, unsigned long size) {
  ++m_stats.sent;
  if (chance(m_config.loss)) {
    ++m_stats.lost;
    return;
  }
  const int copies = chance(m_config.duplicate) ? 2 : 1;
  if (copies == 2) ++m_stats.duplicated;
  const std::uint64_t now = m_sim.now();
  while (!m_queueExits.empty() && m_queueExits.front() <= now) m_queueExits.pop_front();
  for (int copy = 0; copy < copies; ++copy) {
    std::uint64_t exit = now;
    if (m_config.bytesPerSecond) {
      if (m_queueExits.size() >= m_config.queueLimit) {
        ++m_stats.queueDrops;
        continue;
      }
      const std::uint64_t serialisation = size * 1000000ull / m_config.bytesPerSecond;
      m_linkFreeAt = std::max(m_linkFreeAt, now) + serialisation;
      exit = m_linkFreeAt;
      m_queueExits.push_back(exit);
    }
    std::uint64_t arrival = exit + m_config.delayMicros;
    if (m_config.jitterMicros)
      arrival += std::uniform_int_distribution<std::uint64_t>(0, m_config.jitterMicros)(m_random);
    if (arrival < m_lastArrival) ++m_stats.reordered;
    m_lastArrival = std::max(m_lastArrival, arrival);
    deliverLater(std::vector<unsigned char>(bytes, bytes + size), arrival);
  }
}

void Channel::deliverLater(std::vector<unsigned char> bytes, std::uint64_t at) {
  Endpoint* destination = m_destination;
  m_sim.at(at, [destination, bytes]() { destination->receive(bytes); });
}

// --- endpoint ------------------------------------------------------------------

Endpoint::Endpoint(Simulator& sim, anttest::CountingAllocator& pool, unsigned short context,
                   unsigned short peerContext, TAntSeqNo ownInitialSeq,
                   TAntSeqNo peerInitialSeq, EAntPriority priority, std::uint64_t bytesToSend,
                   std::uint32_t seed)
    : m_sim(sim),
      m_pool(pool),
      m_context(context),
      m_peerContext(peerContext),
      m_priority(priority),
      m_send(new CAntSendWindow(*this, ownInitialSeq, &pool)),
      m_receive(new CAntReceiveWindow(peerInitialSeq, kAntWindowSize, &pool)),
      m_lastAck2Confirmed(peerInitialSeq),
      m_lastAcknowledged(peerInitialSeq),
      // Close to the wrap, so a long run crosses it.
      m_ackSeq(65536u - 500u),
      m_bytesToSend(bytesToSend),
      m_random(seed) {
  // What the peer's Syn does to the send window.
  CAntSyn syn;
  syn.windowSize = kAntWindowSize;
  m_send->setMaxWindowSize(syn.getUsableWindowSize());
  m_send->setCWnd(1);
}

Endpoint::~Endpoint() { shutdown(); }

void Endpoint::shutdown() {
  m_closed = true;
  m_strategy.reset();
  m_send.reset();
  m_receive.reset();
}

void Endpoint::establish() {
  m_strategy.reset(new CAntMultiFlowControlStrategy(*this, m_priority));
  ASSERT_EQ(m_strategy->Init(), eSuccess);
  arm(eKeepAliveTimer, 5000);
  arm(eNakTimer, m_strategy->getRTO().Get());
  arm(eExpTimer, m_strategy->getRTO().Get() + 50);
  arm(eAckTimer, 200);
  if (m_send->canSend()) notifyReadyToSend();
}

// Application side ---------------------------------------------------------------

EStatus Endpoint::readPacketFromUser(TAntPacket*& buffer) {
  buffer = nullptr;
  if (m_bytesRead == m_bytesToSend) return eTryLater;
  // Mostly full datagrams, now and then a short one, as a socket read gives.
  std::uint64_t size = kAntMaxDataSize;
  if (std::uniform_int_distribution<int>(0, 9)(m_random) == 0)
    size = std::uniform_int_distribution<std::uint64_t>(1, kAntMaxDataSize)(m_random);
  size = std::min<std::uint64_t>(size, m_bytesToSend - m_bytesRead);
  EStatus status = m_pool.Allocate(&buffer);
  if (status != eSuccess) return status;
  unsigned char* data = buffer->getBuffer() + kAntHeaderSize;
  for (std::uint64_t i = 0; i < size; ++i) data[i] = streamByte(m_bytesRead + i);
  buffer->updateValidSize(kAntHeaderSize + size);
  m_bytesRead += size;
  return eSuccess;
}

void Endpoint::writePacketToUser(TAntPacket* buffer) {
  const unsigned long size = buffer->getValidSize() - kAntHeaderSize;
  const unsigned char* data = buffer->getBuffer() + kAntHeaderSize;
  for (unsigned long i = 0; i < size; ++i) {
    if (data[i] != streamByte(m_stats.bytesDelivered + i)) ++m_stats.corruptBytes;
  }
  m_stats.bytesDelivered += size;
  m_pool.Free(buffer);
}

// Sending ------------------------------------------------------------------------

void Endpoint::notifyReadyToSend() {
  m_ready = true;
  if (!m_passScheduled) {
    m_passScheduled = true;
    m_sim.at(m_sim.now(), [this]() { sendPass(); });
  }
}

void Endpoint::sendPass() {
  m_passScheduled = false;
  if (m_closed || !m_ready) return;
  int sent = 0;
  const EStatus status = handleOutput(sent);
  if (status == eNoMoreData) {
    m_ready = false;
  } else if (status != eSuccess) {
    ADD_FAILURE() << "send step failed with " << status;
    m_ready = false;
  } else if (sent > 0) {
    notifyReadyToSend();
  } else {
    // Nothing may leave until an acknowledgement, a loss report or the EXP
    // timer asks again.
    m_ready = false;
  }
}

EStatus Endpoint::handleOutput(int& sent) {
  sent = 0;
  EStatus status = eSuccess;
  for (int i = 0; i < 5 && status == eSuccess; ++i) {
    bool sentOne = false;
    status = sendDataPacket(sentOne);
    if (sentOne) ++sent;
  }
  return status;
}

EStatus Endpoint::sendDataPacket(bool& sentOne) {
  sentOne = false;
  if (!m_send->canSend()) return eSuccess;
  TAntPacket* buffer = nullptr;
  bool retransmission = false;
  TAntSeqNo seq;
  EStatus status = m_send->getNextPacket(buffer, retransmission, seq);
  if (status == eNotFound) {
    TAntPacket* fresh = nullptr;
    if (readPacketFromUser(fresh) != eSuccess) return eNoMoreData;
    status = m_send->addBuffer(fresh);
    if (status != eSuccess) {
      m_pool.Free(fresh);
      return status;
    }
    status = m_send->getNextPacket(buffer, retransmission, seq);
  }
  if (status != eSuccess) return status;
  bool immediateAck = false;
  status = m_strategy->sendData(retransmission, seq, immediateAck);
  if (status != eSuccess) return status;
  status = CAntPacketHeader::setPacketFlags(buffer, immediateAck, retransmission);
  if (status != eSuccess) return status;
  sendDatagram(buffer);
  ++m_stats.dataSent;
  if (retransmission) ++m_stats.retransmissions;
  sentOne = true;
  return eSuccess;
}

void Endpoint::sendDatagram(TAntPacket* buffer) {
  m_out->send(buffer->getBuffer(), buffer->getValidSize());
}

EStatus Endpoint::sendControl(const std::function<EStatus(TAntStream&)>& write) {
  TAntPacket* buffer = nullptr;
  EStatus status = m_pool.Allocate(&buffer);
  if (status != eSuccess) return status;
  TAntStream stream(buffer, sti::eStreamWrite, 0);
  status = write(stream);
  if (status == eSuccess) sendDatagram(buffer);
  m_pool.Free(buffer);
  return status;
}

// Receiving ----------------------------------------------------------------------

void Endpoint::receive(const std::vector<unsigned char>& bytes) {
  if (m_closed) return;
  TAntPacket* buffer = nullptr;
  ASSERT_EQ(m_pool.Allocate(&buffer), eSuccess);
  buffer->setAt(0, bytes.data(), bytes.size());
  TAntStream stream(buffer, sti::eStreamRead, 0);
  CAntPacketHeader header;
  EStatus status = header.Read(stream);
  if (status == eSuccess) {
    if (header.getContext() != m_context) ADD_FAILURE() << "datagram for another session";
    switch (header.getType()) {
      case eAntData: status = processDataPacket(header, buffer); break;
      case eAntAck: status = processAck(header, stream); break;
      case eAntAck2: status = processAck2(header, stream); break;
      case eAntNak: status = processNak(header, stream); break;
      case eAntKeepalive: status = processKeepalive(stream); break;
      default: status = eInvalidMessage; break;
    }
  }
  if (status != eSuccess) ADD_FAILURE() << "datagram type " << header.getType() << ": " << status;
  m_pool.Free(buffer);
  noteWindow();
}

EStatus Endpoint::processDataPacket(const CAntPacketHeader& header, TAntPacket* buffer) {
  const unsigned long size = buffer->getValidSize();
  const TAntSeqNo seq = header.getSeqNum();
  ++m_dataReceived;

  bool gap = false;
  if (m_receive->checkForLoss(seq)) {
    const TAntSeqNo from = m_receive->getNextExpectedSeqNum();
    m_receive->updateNextExpectedSeqNum(seq);
    gap = true;
    EStatus status = handlePacketLoss(from, seq);
    if (status != eSuccess) return status;
  }

  const TAntSeqNo first = m_receive->getFirstSeqNum();
  const bool beforeWindow = seq < first;
  const bool inWindow =
      !beforeWindow && seq < first + static_cast<unsigned int>(m_receive->getMaxWindowSize());
  bool stored = false;
  EStatus status = eSuccess;
  if (inWindow) {
    stored = m_receive->addPacket(header, buffer) == 0;
  } else {
    if (beforeWindow) ++m_stats.duplicatesReceived;
    status = m_strategy->badDataReceived(header, size,
                                         beforeWindow ? IAntFlowControlStrategy::eBeforeWindow
                                                      : IAntFlowControlStrategy::eAfterWindow);
  }
  if (status != eSuccess) return status;

  if (inWindow && !gap) {
    while (TAntPacket* ready = m_receive->getFirst()) {
      CAntPacketHeader readyHeader;
      TAntStream readyStream(ready, sti::eStreamRead, 0);
      status = readyHeader.Read(readyStream);
      if (status == eSuccess && readyHeader.isOptions()) status = eNotImplemented;
      if (status != eSuccess) {
        m_pool.Free(ready);
        return status;
      }
      writePacketToUser(ready);
    }
  }
  if (stored && !(seq < m_receive->getFirstSeqNum())) m_sackList.ackedSeq.push_back(seq);

  bool ackNow = false;
  status = m_strategy->dataReceived(header, size, ackNow, gap);
  if (status != eSuccess) return status;
  if (ackNow || header.isImmediateAck()) return doSendAck(!inWindow || gap || header.isRetransmit());
  return eSuccess;
}

EStatus Endpoint::handlePacketLoss(TAntSeqNo first, TAntSeqNo last) {
  EStatus status = m_strategy->packetLoss(first, last);
  if (status != eSuccess) return status;
  unsigned char area[kAntMaxDataSize];
  CAntNAK nak(area, sizeof area);
  status = nak.append(first, last);
  if (status != eSuccess) return status;
  status = sendControl([&](TAntStream& stream) {
    CAntPacketHeader header;
    header.initNak(m_peerContext);
    EStatus s = header.Write(stream);
    return s == eSuccess ? nak.Write(stream) : s;
  });
  if (status != eSuccess) return status;
  ++m_stats.naksSent;
  m_receive->notifyNAKsent(nak);
  return eSuccess;
}

EStatus Endpoint::sendAck(TAntSeqNo seq, unsigned int numRecvd, unsigned int numAcked,
                          bool immediateAck, bool retransmit, bool askAck2) {
  EStatus status = sendControl([&](TAntStream& stream) {
    CAntPacketHeader header;
    header.initAck(m_peerContext, m_ackSeq, immediateAck, retransmit, askAck2);
    CAntACK ack;
    ack.seqNum = seq;
    int maxRTT = 0;
    m_strategy->getRTT(ack.rtt, ack.rttVar, ack.rttMin, maxRTT);
    ack.numRecvd = numRecvd;
    ack.numAcked = numAcked;
    EStatus s = header.Write(stream);
    if (s == eSuccess) s = ack.Write(stream);
    if (s == eSuccess && !m_sackList.empty()) s = m_sackList.Write(stream);
    return s;
  });
  if (status == eSuccess) ++m_stats.acksSent;
  return status;
}

EStatus Endpoint::doSendAck(bool force) {
  const TAntSeqNo first = m_receive->getFirstSeqNum();
  const unsigned int numAcked = (first - m_lastAcknowledged).get();
  const unsigned int numRecvd = static_cast<unsigned int>(m_dataReceived - m_dataReceivedAtLastAck);
  if (first > m_lastAcknowledged) {
    m_dataReceivedAtLastAck = m_dataReceived;
    m_lastAcknowledged = first;
  } else {
    force = true;
  }
  bool askAck2 = false;
  EStatus status = m_sackList.empty()
                       ? m_strategy->sendAck(first, m_ackSeq, force, askAck2)
                       : m_strategy->sendSAck(first, m_ackSeq, force, askAck2, m_sackList);
  if (status != eSuccess) return status;
  status = sendAck(first, numRecvd, numAcked, true, force, askAck2);
  if (status == eSuccess) {
    m_sackList.clear();
    ++m_ackSeq;
  }
  return status;
}

EStatus Endpoint::processAck(const CAntPacketHeader& header, TAntStream& stream) {
  CAntACK ack;
  EStatus status = ack.Read(stream);
  if (status != eSuccess) return status;
  if (header.isAskAck2()) {
    status = sendControl([&](TAntStream& out) {
      CAntPacketHeader reply;
      reply.initAck2(m_peerContext, header.getAckSeqNum());
      CAntACK2 ack2;
      ack2.seqNum = ack.seqNum;
      int maxRTT = 0;
      m_strategy->getRTT(ack2.rtt, ack2.rttVar, ack2.rttMin, maxRTT);
      EStatus s = reply.Write(out);
      return s == eSuccess ? ack2.Write(out) : s;
    });
    if (status != eSuccess) return status;
    ++m_stats.ack2Sent;
  }
  if (stream.getValidSize() > stream.getPos()) {
    CAntSACK sack;
    status = sack.Read(stream);
    if (status != eSuccess) return status;
    for (const TAntSeqNo& seq : sack.ackedSeq) {
      int released = 0;
      m_send->SAck(seq, released);
      m_stats.sacksReceived += released;
      status = m_strategy->sackReceived(seq);
      if (status != eSuccess) return status;
    }
  }
  int count = 0;
  m_send->Ack(ack.seqNum, count);
  status = m_strategy->ackReceived(header, ack, count);
  if (status != eSuccess) return status;
  m_expCount = 1;
  arm(eExpTimer, m_strategy->getRTO().Get() + 50);
  afterAckOrNak();
  return eSuccess;
}

void Endpoint::afterAckOrNak() {
  bool sentOne = false;
  const EStatus status = sendDataPacket(sentOne);
  if (status == eSuccess)
    notifyReadyToSend();
  else if (status == eNoMoreData)
    m_ready = false;
  else
    ADD_FAILURE() << "send after acknowledgement failed with " << status;
}

EStatus Endpoint::processAck2(const CAntPacketHeader& header, TAntStream& stream) {
  CAntACK2 ack2;
  EStatus status = ack2.Read(stream);
  if (status != eSuccess) return status;
  status = m_strategy->ack2Received(header, ack2);
  if (status != eSuccess) return status;
  if (ack2.seqNum > m_lastAck2Confirmed) m_lastAck2Confirmed = ack2.seqNum;
  return eSuccess;
}

EStatus Endpoint::processNak(const CAntPacketHeader& header, TAntStream& stream) {
  CAntNAK nak;
  EStatus status = nak.Read(stream);
  if (status != eSuccess) return status;
  status = m_send->Nak(nak);
  if (status != eSuccess) return status;
  status = m_strategy->nakReceived(header, nak);
  if (status != eSuccess) return status;
  afterAckOrNak();
  return eSuccess;
}

EStatus Endpoint::processKeepalive(TAntStream& stream) {
  CAntKeepalive keepalive;
  EStatus status = keepalive.Read(stream);
  if (status != eSuccess) return status;
  if (m_receive->checkForLoss(keepalive.largestSeqNum)) {
    const TAntSeqNo from = m_receive->getNextExpectedSeqNum();
    m_receive->updateNextExpectedSeqNum(keepalive.largestSeqNum);
    return handlePacketLoss(from, keepalive.largestSeqNum + 1u);
  }
  return eSuccess;
}

// Timers -------------------------------------------------------------------------

void Endpoint::arm(ETimer timer, int millis) {
  const long long generation = ++m_timerGeneration[timer];
  m_sim.at(m_sim.now() + static_cast<std::uint64_t>(millis) * 1000ull,
           [this, timer, generation]() { fire(timer, generation); });
}

void Endpoint::fire(ETimer timer, long long generation) {
  if (m_closed || generation != m_timerGeneration[timer]) return;
  switch (timer) {
    case eAckTimer: handleAckInterval(); break;
    case eExpTimer: handleExpTimeout(); break;
    case eNakTimer: handleNakTimeout(); break;
    case eKeepAliveTimer: handleKeepAlive(); break;
  }
  noteWindow();
}

void Endpoint::handleAckInterval() {
  arm(eAckTimer, m_strategy->calcAckInterval().Get());
  const TAntSeqNo first = m_receive->getFirstSeqNum();
  if (!(first > m_lastAck2Confirmed)) return;
  const unsigned int numAcked = (first - m_lastAcknowledged).get();
  const unsigned int numRecvd = static_cast<unsigned int>(m_dataReceived - m_dataReceivedAtLastAck);
  const bool progress = first > m_lastAcknowledged;
  m_dataReceivedAtLastAck = m_dataReceived;
  m_lastAcknowledged = first;
  bool askAck2 = false;
  EStatus status = m_sackList.empty()
                       ? m_strategy->sendAck(first, m_ackSeq, progress, askAck2)
                       : m_strategy->sendSAck(first, m_ackSeq, progress, askAck2, m_sackList);
  if (status == eSuccess) status = sendAck(first, numRecvd, numAcked, false, progress, askAck2);
  if (status == eSuccess) {
    m_sackList.clear();
    ++m_ackSeq;
  }
}

void Endpoint::handleExpTimeout() {
  ++m_expCount;
  ++m_stats.expTimeouts;
  arm(eExpTimer, m_expCount * m_strategy->getRTO().Get() + 50);
  m_send->NakAll();
  EXPECT_EQ(m_strategy->expTimeout(), eSuccess);
  notifyReadyToSend();
}

void Endpoint::handleNakTimeout() {
  const int interval = std::max(m_strategy->getRTO().Get(), 50);
  arm(eNakTimer, interval);
  if (!m_receive->hasLostPacket()) return;
  unsigned char area[kAntMaxDataSize];
  CAntNAK nak(area, sizeof area);
  EStatus status = m_receive->getLossList(nak, sti::TimeDiff(interval, sti::MILLISECONDS));
  if (status != eSuccess || nak.empty()) return;
  status = sendControl([&](TAntStream& stream) {
    CAntPacketHeader header;
    header.initNak(m_peerContext);
    EStatus s = header.Write(stream);
    return s == eSuccess ? nak.Write(stream) : s;
  });
  if (status == eSuccess) {
    ++m_stats.naksSent;
    m_receive->notifyNAKsent(nak);
  }
}

void Endpoint::handleKeepAlive() {
  sendControl([&](TAntStream& stream) {
    CAntPacketHeader header;
    header.initKeepalive(m_peerContext);
    CAntKeepalive keepalive;
    keepalive.largestSeqNum = m_send->getLargestSeqNumSent();
    EStatus s = header.Write(stream);
    return s == eSuccess ? keepalive.Write(stream) : s;
  });
  arm(eKeepAliveTimer, 5000);
}

void Endpoint::noteWindow() {
  if (m_closed || !m_strategy) return;
  const int rto = m_strategy->getRTO().Get();
  m_stats.minRTO = std::min(m_stats.minRTO, rto);
  m_stats.maxRTO = std::max(m_stats.maxRTO, rto);
  m_stats.maxCWnd = std::max(m_stats.maxCWnd, m_send->getCWnd());
}

}  // namespace antsim
