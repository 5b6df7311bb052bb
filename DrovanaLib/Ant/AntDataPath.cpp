// The reliable data path of CAntNetworkHandler: what an Established
// connection does with the user's data, acknowledgements, loss reports and
// its data timers.

#include <algorithm>

#include "Ant/AntNAK.h"
#include "Ant/AntStatistics.h"
#include "Ant/AntNetworkHandler.h"
#include "Ant/PacketPool.h"
#include "sti/Logger.h"

namespace {

// Out-of-order packets reported in one Ack; a window never holds more.
constexpr std::size_t kMaxSAckEntries = 256;

}  // namespace

// --- sending data -------------------------------------------------------------

EStatus CAntNetworkHandler::handleOutput() {
  // Same answer as for a full window or a user without data; scheduleAfterSend shows how that
  // status takes a session off the send schedule.
  if (m_state != eEstablished || !m_strategy) return eNoMoreData;
  EStatus status = eSuccess;
  // The limit keeps one session from holding the thread. eSuccess after a full batch means there
  // may be more to send; otherwise the status that stopped the loop is returned.
  for (int i = 0; i < kPacketsPerOutput; ++i) {
    status = sendDataPacket();
    if (status != eSuccess) break;
  }
  return status;
}

// Sends one packet: what the send window has waiting goes first, and only when it has nothing is
// new data pulled from the user. handleOutput calls this in a loop, while processAck and
// processNak call it once to react without delay.
EStatus CAntNetworkHandler::sendDataPacket() {
  // With the window full the session leaves the send schedule; an Ack, a
  // loss report or the expiry timer puts it back, so nothing spins.
  if (!m_sendWindow->canSend()) return eNoMoreData;
  TAntPacket* buffer = nullptr;
  bool retransmission = false;
  TAntSeqNo seq;
  EStatus status = m_sendWindow->getNextPacket(buffer, retransmission, seq);
  if (status == eNotFound) {
    TAntPacket* fresh = nullptr;
    // No user data is not an error. The session leaves the schedule, and notifyBackendDataAvail
    // puts it back when the user writes again.
    if (m_session.readPacketFromUser(fresh) != eSuccess || !fresh) return eNoMoreData;
    status = m_sendWindow->addBuffer(fresh);
    if (status != eSuccess) {
      // A buffer the window refused still belongs to this method. Once addBuffer succeeded the
      // window keeps it for resending, so the error returns further down must not free it.
      CPacketPool::instance()->Free(fresh);
      return status;
    }
    status = m_sendWindow->getNextPacket(buffer, retransmission, seq);
  }
  if (status != eSuccess) return status;
  bool immediateAck = false;
  status = m_strategy->sendData(retransmission, seq, immediateAck);
  if (status != eSuccess) return status;
  // Flags are written at every send because the same buffer may go out again, then marked as a
  // retransmission.
  status = CAntPacketHeader::setPacketFlags(buffer, immediateAck, retransmission);
  if (status != eSuccess) return status;
  return m_session.sendPacket(buffer);
}

void CAntNetworkHandler::notifyBackendDataAvail() {
  // With the window full the data just stays on the user side: the next Ack that opens the window
  // calls sendDataPacket, which pulls it.
  if (m_state == eEstablished && m_sendWindow && m_sendWindow->canSend()) {
    m_session.notifyReadyToSend();
  }
}

EStatus CAntNetworkHandler::scheduleAfterSend(EStatus sendResult) {
  // Success keeps the session scheduled, because more may be waiting; eNoMoreData takes it off and
  // is reported as success. Real errors pass through unchanged.
  if (sendResult == eSuccess) return m_session.notifyReadyToSend(), eSuccess;
  if (sendResult == eNoMoreData) return m_session.notifyNotReadyToSend(), eSuccess;
  return sendResult;
}

// --- receiving data -------------------------------------------------------------

EStatus CAntNetworkHandler::processDataPacket(const CAntPacketHeader& header, TAntStream& stream) {
  // The steps below depend on their order: report a gap, store the packet, deliver what is in
  // sequence, note it for a selective Ack, then acknowledge. Each later step relies on the window
  // as the earlier ones left it.
  TAntPacket* buffer = stream.getBuffer();
  if (!buffer || !m_recvWindow || !m_strategy) return eInternalError;
  unsigned long size = buffer->getValidSize();
  TAntSeqNo seq = header.getSeqNum();
  // Counts duplicates and packets outside the window too; the Acks report the growth since the
  // last one as numRecvd.
  ++m_dataPacketsReceived;

  bool gap = false;
  if (m_recvWindow->checkForLoss(seq)) {
    gap = true;
    // The old expected number must be read before the update replaces it. Example: with 10
    // expected and 13 arriving, from is 10 and the loss is reported with 10 and 13.
    TAntSeqNo from = m_recvWindow->getNextExpectedSeqNum();
    m_recvWindow->updateNextExpectedSeqNum(seq);
    EStatus status = handlePacketLoss(from, seq);
    if (status != eSuccess) return status;
  }

  TAntSeqNo first = m_recvWindow->getFirstSeqNum();
  // The window is half open: with first 100 and a size of 32, numbers 100 to 131 are stored, 99
  // lies before it and 132 after it.
  TAntSeqNo end = first + static_cast<unsigned int>(m_recvWindow->getMaxWindowSize());
  bool inWindow = false;
  EStatus status = eSuccess;
  if (seq < first) {
    // The strategy decides whether a stray packet is an error. If it accepts, processing goes on,
    // so a repeated old packet can still draw an Ack in case the earlier one was lost.
    status = m_strategy->badDataReceived(header, size, IAntFlowControlStrategy::eBeforeWindow);
  } else if (!(seq < end)) {
    status = m_strategy->badDataReceived(header, size, IAntFlowControlStrategy::eAfterWindow);
  } else {
    inWindow = true;
    m_recvWindow->addPacket(header, buffer);
  }
  if (status != eSuccess) return status;

  // A packet that has just opened a gap cannot be next in sequence, so there is nothing new to
  // deliver.
  if (inWindow && !gap) {
    bool delivered = false;
    status = deliverReceived(delivered);
    if (status != eSuccess) return status;
  }
  // Only packets behind a gap are acknowledged selectively: one held back
  // by a full user queue is not delivered yet, and a selective Ack would let
  // the sender drop it from its window.
  if (inWindow && seq >= m_recvWindow->getFirstSeqNum() && m_recvWindow->hasLostPacket()) {
    // The test above asks the window for its first number again because delivery may have moved
    // it; the local first is from before. The search keeps a repeated packet from being listed
    // twice.
    std::vector<TAntSeqNo>& list = m_sackList.ackedSeq;
    if (list.size() < kMaxSAckEntries && std::find(list.begin(), list.end(), seq) == list.end()) {
      list.push_back(seq);
    }
  }

  bool ackNow = false;
  status = m_strategy->dataReceived(header, size, ackNow, gap);
  if (status != eSuccess) return status;
  if (ackNow || header.isImmediateAck()) {
    // Force marks the Ack as a repeat: these packets did not arrive as new data in order, so their
    // timing says little about the round trip.
    return doSendAck(!inWindow || gap || header.isRetransmit());
  }
  return eSuccess;
}

EStatus CAntNetworkHandler::deliverReceived(bool& delivered) {
  delivered = false;
  for (;;) {
    // A full queue towards the user leaves the data in the receive window,
    // which then stops the sender: memory stays bounded for a slow reader.
    if (!m_session.canWriteToUser()) {
      m_deliveryStalled = true;
      return eSuccess;
    }
    // From here the packet is out of the window and must be freed or handed on. That is why room
    // towards the user is checked first.
    TAntPacket* packet = m_recvWindow->getFirst();
    if (!packet) break;
    delivered = true;
    CAntPacketHeader header;
    // The packet was stored whole, so its header is parsed again from offset 0. The user's pump
    // skips those header bytes when it writes.
    TAntStream stream(packet, sti::eStreamRead, 0);
    EStatus status = header.Read(stream);
    // No option is defined: every options block is refused.
    if (status == eSuccess && header.isOptions()) status = eNotImplemented;
    if (status != eSuccess) {
      CPacketPool::instance()->Free(packet);
      return status;
    }
    m_session.writePacketToUser(packet);
  }
  m_deliveryStalled = false;
  return eSuccess;
}

void CAntNetworkHandler::notifyBackendWritable() {
  // The pump calls for this once a queue that had filled up is down to half. Without a stalled
  // delivery there is nothing to resume and no Ack to send.
  if (m_state != eEstablished || !m_recvWindow || !m_deliveryStalled) return;
  bool delivered = false;
  if (deliverReceived(delivered) != eSuccess || !delivered) return;
  // Tell the sender at once that the window moved; marked as a repeat so
  // that the stall does not count as a round-trip sample.
  doSendAck(true);
}

EStatus CAntNetworkHandler::handlePacketLoss(TAntSeqNo first, TAntSeqNo last) {
  EStatus status = m_strategy->packetLoss(first, last);
  if (status != eSuccess) return status;
  // The NAK is built in this stack buffer, which must stay in scope until notifyNAKsent is done
  // with it.
  unsigned char area[kAntMaxDataSize];
  CAntNAK nak(area, sizeof area);
  status = nak.append(first, last);
  if (status != eSuccess) return status;
  CAntPacketHeader header;
  header.initNak(m_session.getPeerContext());
  status = sendCtrl(header, nak);
  if (status != eSuccess) return status;
  // Noted only after sending succeeded, so the window does not record a report that never left.
  m_recvWindow->notifyNAKsent(nak);
  return eSuccess;
}

// --- acknowledging ---------------------------------------------------------------

EStatus CAntNetworkHandler::doSendAck(bool force) {
  TAntSeqNo first = m_recvWindow->getFirstSeqNum();
  // Example: last acknowledged 100, first now 104, 10 packets received in total and 5 at the last
  // Ack, giving numAcked 4 and numRecvd 5.
  int numAcked = static_cast<int>((first - m_lastAckedSeq).get());
  int numRecvd = m_dataPacketsReceived - m_dataPacketsAtLastAck;
  if (first > m_lastAckedSeq) {
    m_dataPacketsAtLastAck = m_dataPacketsReceived;
    m_lastAckedSeq = first;
  } else {
    // The cumulative point did not move, so this Ack is a repeat. The packet count is left alone
    // and keeps adding up for the next Ack that shows progress.
    force = true;
  }
  bool askAck2 = false;
  EStatus status = m_sackList.empty()
                       ? m_strategy->sendAck(first, m_ackSeq, force, askAck2)
                       : m_strategy->sendSAck(first, m_ackSeq, force, askAck2, m_sackList);
  if (status != eSuccess) return status;
  status = sendAck(first, numRecvd, numAcked, true, force, askAck2);
  if (status != eSuccess) return status;
  // List and Ack number change only after a successful send; after a failure the next attempt
  // reports the same packets under the same number.
  m_sackList.clear();
  ++m_ackSeq;
  return eSuccess;
}

EStatus CAntNetworkHandler::handleAckInterval() {
  if (m_state != eEstablished || !m_strategy) return eSuccess;
  // Armed before anything can fail, so an error while sending does not leave the connection
  // without its Ack timer.
  EStatus status = armTimer(eAckInterval, m_strategy->calcAckInterval().Get());
  if (status != eSuccess) return status;
  TAntSeqNo first = m_recvWindow->getFirstSeqNum();
  // Once an Ack2 confirmed the current cumulative point there is nothing
  // to repeat.
  if (first > m_lastAck2Seq) {
    int numAcked = static_cast<int>((first - m_lastAckedSeq).get());
    int numRecvd = m_dataPacketsReceived - m_dataPacketsAtLastAck;
    bool progress = first > m_lastAckedSeq;
    m_dataPacketsAtLastAck = m_dataPacketsReceived;
    m_lastAckedSeq = first;
    bool askAck2 = false;
    status = m_sackList.empty()
                 ? m_strategy->sendAck(first, m_ackSeq, progress, askAck2)
                 : m_strategy->sendSAck(first, m_ackSeq, progress, askAck2, m_sackList);
    if (status != eSuccess) return status;
    status = sendAck(first, numRecvd, numAcked, false, progress, askAck2);
    if (status != eSuccess) return status;
    m_sackList.clear();
    ++m_ackSeq;
  }
  return eMoreData;
}

EStatus CAntNetworkHandler::sendAck(TAntSeqNo seq, int numRecvd, int numAcked, bool immediateAck,
                                    bool retransmit, bool askAck2) {
  CAntPacketHeader header;
  header.initAck(m_session.getPeerContext(), m_ackSeq, immediateAck, retransmit, askAck2);
  CAntACK ack;
  ack.seqNum = seq;
  // The values start at -1, so one the strategy leaves alone goes out as -1. rttMax is fetched
  // only because getRTT asks for it; the Ack does not carry it.
  int rtt = -1, rttVar = -1, rttMin = -1, rttMax = -1;
  m_strategy->getRTT(rtt, rttVar, rttMin, rttMax);
  ack.rtt = rtt;
  ack.rttVar = rttVar;
  ack.rttMin = rttMin;
  ack.numRecvd = static_cast<unsigned int>(numRecvd);
  ack.numAcked = static_cast<unsigned int>(numAcked);

  TAntPacket* buffer = nullptr;
  EStatus status = CPacketPool::instance()->Allocate(&buffer);
  if (status != eSuccess || !buffer) return eNoMemory;
  TAntStream stream(buffer, sti::eStreamWrite, 0);
  status = header.Write(stream);
  if (status == eSuccess) status = ack.Write(stream);
  // The list has no flag of its own: processAck recognises it by the bytes left after the fixed
  // Ack, so it must come last.
  if (status == eSuccess && !m_sackList.empty()) status = m_sackList.Write(stream);
  if (status == eSuccess) status = m_session.sendPacket(buffer);
  // Freed whether or not the send worked, since sendPacket does not take the buffer over.
  CPacketPool::instance()->Free(buffer);
  return status;
}

EStatus CAntNetworkHandler::sendAck2(TAntAckSeqNo ackSeq, TAntSeqNo seq) {
  CAntPacketHeader header;
  // The Ack's own number is sent back, which lets the other side tell which of its Acks is being
  // confirmed.
  header.initAck2(m_session.getPeerContext(), ackSeq);
  CAntACK2 ack2;
  ack2.seqNum = seq;
  int rtt = -1, rttVar = -1, rttMin = -1, rttMax = -1;
  m_strategy->getRTT(rtt, rttVar, rttMin, rttMax);
  ack2.rtt = rtt;
  ack2.rttVar = rttVar;
  ack2.rttMin = rttMin;
  return sendCtrl(header, ack2);
}

// --- on the data sender ---------------------------------------------------------

EStatus CAntNetworkHandler::processAck(const CAntPacketHeader& header, TAntStream& stream) {
  CAntACK ack;
  EStatus status = ack.Read(stream);
  if (status != eSuccess) return status;
  // Nothing past what was sent can have arrived.
  TAntSeqNo afterLargest = m_sendWindow->getLargestSeqNumSent() + 1u;
  if (ack.seqNum > afterLargest) return eInvalidMessage;
  if (header.isAskAck2()) {
    status = sendAck2(header.getAckSeqNum(), ack.seqNum);
    if (status != eSuccess) return status;
  }
  bool progress = false;
  if (stream.getValidBytesLeft() > 0) {
    CAntSACK sack;
    status = sack.Read(stream);
    if (status != eSuccess) return status;
    for (TAntSeqNo seq : sack.ackedSeq) {
      // An entry for a packet never sent is skipped on its own; the rest of the list still counts.
      if (!(seq < afterLargest)) continue;
      int released = 0;
      m_sendWindow->SAck(seq, released);
      if (released > 0) progress = true;
      status = m_strategy->sackReceived(seq);
      if (status != eSuccess) return status;
    }
  }
  int count = 0;
  m_sendWindow->Ack(ack.seqNum, count);
  status = m_strategy->ackReceived(header, ack, count);
  if (status != eSuccess) return status;
  // The expiry back-off starts over when the peer took something new; Acks
  // that only repeat themselves (a receiver whose user does not read) keep
  // it growing.
  if (count > 0 || progress) m_expCount = 1;
  // Example with an RTO of 200 ms: a count of 1 gives 250 ms, a count of 3 gives 650 ms. An Ack
  // without news re-arms the timer but keeps the longer wait.
  status = armTimer(eExpTimer, m_expCount * m_strategy->getRTO().Get() + 50);
  if (status != eSuccess) return status;
  // One packet goes out at once into the space the Ack opened; on success the session stays
  // scheduled and handleOutput sends the rest.
  return scheduleAfterSend(sendDataPacket());
}

EStatus CAntNetworkHandler::processAck2(const CAntPacketHeader& header, TAntStream& stream) {
  CAntACK2 ack2;
  EStatus status = ack2.Read(stream);
  if (status != eSuccess) return status;
  status = m_strategy->ack2Received(header, ack2);
  if (status != eSuccess) return status;
  // A confirmation of more than we acknowledged would silence our Acks.
  if (ack2.seqNum > m_lastAck2Seq && !(ack2.seqNum > m_recvWindow->getFirstSeqNum())) {
    m_lastAck2Seq = ack2.seqNum;
  }
  return eSuccess;
}

EStatus CAntNetworkHandler::processNak(const CAntPacketHeader& header, TAntStream& stream) {
  CAntNAK nak;
  EStatus status = nak.Read(stream);
  if (status != eSuccess) return status;
  // The window takes the report first: if it refuses the NAK, the strategy hears of no loss. The
  // reported packets are then what sendDataPacket finds before any new data.
  status = m_sendWindow->Nak(nak);
  if (status != eSuccess) return status;
  status = m_strategy->nakReceived(header, nak);
  if (status != eSuccess) return status;
  return scheduleAfterSend(sendDataPacket());
}

EStatus CAntNetworkHandler::handleNAKTimeout() {
  if (m_state != eEstablished || !m_strategy) return eSuccess;
  // At least 50 ms between rounds: an RTO of 20 ms gives 50, one of 200 ms stays 200.
  int interval = std::max(50, m_strategy->getRTO().Get());
  EStatus status = armTimer(eNakTimer, interval);
  if (status != eSuccess) return status;
  if (m_recvWindow && m_recvWindow->hasLostPacket()) {
    unsigned char area[kAntMaxDataSize];
    CAntNAK nak(area, sizeof area);
    status = m_recvWindow->getLossList(nak, sti::TimeDiff(interval, sti::MILLISECONDS));
    if (status != eSuccess) return status;
    // Nothing is due for another report now, so no empty NAK is sent.
    if (!nak.empty()) {
      CAntPacketHeader header;
      header.initNak(m_session.getPeerContext());
      status = sendCtrl(header, nak);
      if (status != eSuccess) return status;
      m_recvWindow->notifyNAKsent(nak);
    }
  }
  return eMoreData;
}

EStatus CAntNetworkHandler::handleExpTimeout() {
  if (m_state != eEstablished || !m_strategy) return eSuccess;
  // Raised before the timer is armed, so each silent round waits longer: at an RTO of 200 ms a
  // count going from 1 to 2 arms 450 ms, the next expiry 650 ms. processAck sets it back to 1 on
  // progress.
  ++m_expCount;
  EStatus status = armTimer(eExpTimer, m_expCount * m_strategy->getRTO().Get() + 50);
  if (status != eSuccess) return status;
  // Must be read before NakAll changes the window. An expiry with nothing in flight is mere
  // idleness and stays out of the statistics.
  if (m_sendWindow->getNumInFlight() > 0) ant::CAntStatistics::instance().expiry();
  m_sendWindow->NakAll();
  status = m_strategy->expTimeout();
  if (status != eSuccess) return status;
  // A full window had taken the session off the schedule, and no Ack came to put it back.
  m_session.notifyReadyToSend();
  return eMoreData;
}

EStatus CAntNetworkHandler::processDataSynPacket(TAntStream& stream) {
  CAntSyn syn;
  EStatus status = syn.Read(stream);
  if (status != eSuccess) return status;
  // A Syn on an open connection must carry this connection's token and context. These checks, the
  // address and the IDs come before any change, so a refused Syn leaves the connection as it was.
  if (syn.token != m_token || syn.context != m_session.getPeerContext()) return eInvalidMessage;
  // Once open, only the peer itself may ask for the SynAck again.
  if (m_session.getLastPacketSource() != m_session.getPeerAddress()) return eInvalidMessage;
  if (!idsMatch(syn.myID, syn.peerID)) return eInvalidMessage;
  // A peer that still asks for the SynAck may not have taken the data sent so far, so what is in
  // flight is queued for sending again and the session is scheduled once the SynAck is out.
  m_sendWindow->NakAll();
  status = sendSynAck();
  if (status != eSuccess) return status;
  m_session.notifyReadyToSend();
  return eSuccess;
}
