/*
 * Numbers outgoing datagrams and follows each from acceptance to acknowledgement. addBuffer queues
 * a packet as pending, getNextPacket marks it sent, a Nak puts it on the lost list to be chosen
 * again, and an acknowledgement frees its buffer. m_packets holds consecutive numbers from
 * m_firstSeq, so a packet acknowledged out of order keeps its slot, with a null buffer, until the
 * front reaches it. m_inFlight counts sent packets that are neither lost nor acknowledged. Both
 * window limits start at -1, so nothing is accepted or sent until they are set.
 */
#include "Ant/AntSendWindow.h"

#include <cmath>
#include <new>

#include "Ant/AntNAK.h"
#include "Ant/AntPacketHeader.h"
#include "Ant/PacketPool.h"

// m_largestSent starts one before the initial number, so Ack's limit is then the initial number
// itself and an Ack arriving before the first send releases nothing.
CAntSendWindow::CAntSendWindow(const IAntPeerContext& session, TAntSeqNo initialSeqNum,
                               TAntPacketAllocator* pool)
    : m_firstSeq(initialSeqNum),
      m_largestSent(initialSeqNum.prev()),
      m_session(session),
      m_pool(pool ? pool : CPacketPool::instance()) {
  m_lost.next = m_lost.previous = &m_lost;
  m_pending.next = m_pending.previous = &m_pending;
}

CAntSendWindow::~CAntSendWindow() {
  m_maxWindowSize = -1;
  m_cwnd = -1;
  for (auto& holder : m_packets) {
    if (holder->buffer) m_pool->Free(holder->buffer);
    holder->buffer = nullptr;
  }
  m_packets.clear();
  m_lost.next = m_lost.previous = &m_lost;
  m_pending.next = m_pending.previous = &m_pending;
}

void CAntSendWindow::linkAtHead(TPacketHolder& sentinel, TPacketHolder* holder) {
  holder->previous = &sentinel;
  holder->next = sentinel.next;
  sentinel.next->previous = holder;
  sentinel.next = holder;
}

void CAntSendWindow::unlink(TPacketHolder* holder) {
  // A null next marks a holder on neither list; popFront relies on this for holders that left
  // their list when they were sent or released.
  if (!holder->next) return;
  holder->previous->next = holder->next;
  holder->next->previous = holder->previous;
  holder->next = holder->previous = nullptr;
}


EStatus CAntSendWindow::addBuffer(TAntPacket* buffer) {
  if (!buffer) return eInvalidParam;
  if (static_cast<int>(m_packets.size()) >= m_maxWindowSize) return eTryLater;
  // The number follows from the position: with m_firstSeq 100 and 3 packets held, the new one gets
  // 103. A failure below uses up no number and leaves the buffer with the caller.
  const TAntSeqNo seq = m_firstSeq + static_cast<unsigned int>(m_packets.size());

  CAntPacketHeader header;
  header.initData(m_session.getPeerContext(), seq, true, false, false);
  TAntStream stream(buffer, sti::eStreamWrite, 0);
  EStatus status = header.Write(stream);
  if (status != eSuccess) return status;

  std::unique_ptr<TPacketHolder> holder = takeHolder();
  if (!holder) return eNoMemory;
  holder->buffer = buffer;
  holder->seq = seq;
  holder->state = TPacketHolder::ePending;
  linkAtHead(m_pending, holder.get());
  ++m_pendingCount;
  m_packets.push_back(std::move(holder));
  return eSuccess;
}

std::unique_ptr<TPacketHolder> CAntSendWindow::takeHolder() {
  if (m_spare.empty()) return std::unique_ptr<TPacketHolder>(new (std::nothrow) TPacketHolder);
  std::unique_ptr<TPacketHolder> holder = std::move(m_spare.back());
  m_spare.pop_back();
  *holder = TPacketHolder();
  return holder;
}

void CAntSendWindow::popFront() {
  unlink(m_packets.front().get());
  if (m_spare.size() < static_cast<std::size_t>(kAntWindowSize)) {
    m_spare.push_back(std::move(m_packets.front()));
  }
  m_packets.pop_front();
  ++m_firstSeq;
}

EStatus CAntSendWindow::getNextPacket(TAntPacket*& buffer, bool& retransmission,
                                      TAntSeqNo& seq) {
  buffer = nullptr;
  retransmission = false;
  seq = TAntSeqNo();
  if (m_inFlight >= m_cwnd) return eNotFound;

  TPacketHolder* holder = nullptr;
  if (!listEmpty(m_lost)) {
    // linkAtHead inserts at the front, so the sentinel's previous is the packet queued longest.
    holder = m_lost.previous;
    retransmission = true;
  } else if (!listEmpty(m_pending)) {
    holder = m_pending.previous;
  } else {
    return eNotFound;
  }
  unlink(holder);
  if (holder->state == TPacketHolder::eLost)
    --m_lostCount;
  else
    --m_pendingCount;
  ++m_inFlight;
  holder->state = TPacketHolder::eSent;
  // A retransmission carries an older number and must not pull this mark back, because Ack clamps
  // to it.
  if (holder->seq > m_largestSent) m_largestSent = holder->seq;
  buffer = holder->buffer;
  seq = holder->seq;
  return eSuccess;
}

bool CAntSendWindow::release(TPacketHolder* holder) {
  // A pending holder was never sent: the peer cannot have it, so an
  // acknowledgement naming it is not believed.
  if (!holder->buffer || holder->state == TPacketHolder::ePending) return false;
  if (holder->state == TPacketHolder::eLost) {
    unlink(holder);
    --m_lostCount;
    // addToLost already took this packet out of m_inFlight; adding it back cancels the decrement
    // below.
    ++m_inFlight;
  }
  m_pool->Free(holder->buffer);
  holder->buffer = nullptr;
  holder->state = TPacketHolder::eSent;
  --m_inFlight;
  return true;
}

EStatus CAntSendWindow::Ack(TAntSeqNo seq, int& count) {
  count = 0;
  // Nothing beyond what was sent can have arrived.
  const TAntSeqNo limit = m_largestSent + 1u;
  // With 104 the largest sent, an Ack of 200 is cut to 105; otherwise the loop would pop pending
  // packets whose buffers release refuses to free.
  if (seq > limit) seq = limit;
  while (!m_packets.empty() && m_packets.front()->seq < seq) {
    if (release(m_packets.front().get())) ++count;
    popFront();
  }
  while (!m_packets.empty() && !m_packets.front()->buffer) {
    popFront();
    ++count;
  }
  return eSuccess;
}

EStatus CAntSendWindow::SAck(TAntSeqNo seq, int& count) { return SAck(seq, seq + 1u, count); }

EStatus CAntSendWindow::SAck(TAntSeqNo first, TAntSeqNo last, int& count) {
  count = 0;
  for (auto& holder : m_packets) {
    if (!(holder->seq < last)) break;
    if (!(holder->seq < first)) {
      if (release(holder.get())) ++count;
      break;
    }
  }
  return eSuccess;
}

TPacketHolder* CAntSendWindow::holderAt(TAntSeqNo seq) const {
  const unsigned int index = (seq - m_firstSeq).get();
  if (index >= m_packets.size()) return nullptr;
  return m_packets[index].get();
}

void CAntSendWindow::addToLost(TPacketHolder* holder) {
  // Only a sent packet can become lost, so a repeated loss report neither links it twice nor
  // lowers m_inFlight again.
  if (holder->state != TPacketHolder::eSent || holder->next) return;
  linkAtHead(m_lost, holder);
  holder->state = TPacketHolder::eLost;
  ++m_lostCount;
  --m_inFlight;
}

EStatus CAntSendWindow::Nak(TAntSeqNo seq) {
  if (seq < m_firstSeq) return eNotFound;
  TPacketHolder* holder = holderAt(seq);
  if (!holder || !holder->buffer) return eOutOfBounds;
  addToLost(holder);
  return eSuccess;
}

EStatus CAntSendWindow::Nak(TAntSeqNo first, TAntSeqNo last) {
  // Only the part of the range inside the window can matter; walking the
  // window instead of the range keeps a huge range cheap.
  const unsigned int length = (last - first).get();
  for (auto& holder : m_packets) {
    // The unsigned distance checks both ends at once: with first 5 and last 8, number 7 gives 2,
    // below the length 3, while 4 wraps to a huge value.
    if ((holder->seq - first).get() < length) Nak(holder->seq);
  }
  return eSuccess;
}

EStatus CAntSendWindow::Nak(const CAntNAK& nak) {
  nak.rewind();
  TAntSeqNo first, last;
  while (!nak.endOfList()) {
    EStatus status = nak.retrieve(first, last);
    // Ranges read before the failure have already been applied.
    if (status != eSuccess) return status;
    Nak(first, last);
  }
  return eSuccess;
}

EStatus CAntSendWindow::NakAll() {
  for (auto& holder : m_packets) {
    if (holder->buffer) addToLost(holder.get());
  }
  return eSuccess;
}

// Also true with nothing queued, as long as addBuffer would still find room; getNextPacket can
// then return eNotFound.
bool CAntSendWindow::canSend() const {
  if (m_inFlight >= m_cwnd) return false;
  // Pending packets already hold their place in the window.
  return !listEmpty(m_lost) || !listEmpty(m_pending) ||
         static_cast<int>(m_packets.size()) < m_maxWindowSize;
}

void CAntSendWindow::setCWnd(int n) {
  m_cwnd = n;
  adjustWindow();
}

void CAntSendWindow::incCWnd(int n) {
  // Summed in long long, so a large n cannot overflow int before the clamp.
  const long long sum = static_cast<long long>(m_cwnd) + n;
  m_cwnd = sum > m_maxWindowSize ? m_maxWindowSize : static_cast<int>(sum);
}

void CAntSendWindow::decCWnd(int n) {
  const long long difference = static_cast<long long>(m_cwnd) - n;
  m_cwnd = difference < 1 ? 1 : static_cast<int>(difference);
  adjustWindow();
}

void CAntSendWindow::scaleCWnd(float factor) {
  const float scaled = std::floor(static_cast<float>(m_cwnd) * factor);
  int n = 1;
  // Below the maximum, 7 scaled by 0.5 is floored to 3, and 1 scaled by 0.5 stays 1. Comparing as
  // float first keeps a product too large for int from being converted.
  if (scaled >= static_cast<float>(m_maxWindowSize))
    n = m_maxWindowSize;
  else if (scaled > 1.0f)
    n = static_cast<int>(scaled);
  if (n > m_maxWindowSize) n = m_maxWindowSize;
  m_cwnd = n;
  adjustWindow();
}

void CAntSendWindow::setMaxWindowSize(int n) {
  if (n < 1) n = 1;
  if (n > kAntWindowSize) n = kAntWindowSize;
  m_maxWindowSize = n;
}
