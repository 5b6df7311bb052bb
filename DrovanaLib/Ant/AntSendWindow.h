#pragma once

#include <deque>
#include <memory>
#include <vector>

#include "Ant/AntBuffer.h"
#include "Ant/AntTypes.h"
#include "sti/Status.h"

class CAntNAK;

// What the windows need of their connection's session: the context number
// of the peer's session, which goes into every data header.
class IAntPeerContext {
 public:
  virtual unsigned short getPeerContext() const = 0;

 protected:
  ~IAntPeerContext() = default;
};

// One packet of the send window.
struct TPacketHolder {
  enum EState { ePending = 1, eSent = 2, eLost = 3 };

  TAntPacket* buffer = nullptr;  // the whole datagram; null once acknowledged
  TAntSeqNo seq;
  TPacketHolder* next = nullptr;  // links of the lost or pending list
  TPacketHolder* previous = nullptr;
  int state = ePending;
};

// The packets of user data accepted from the application's side and not yet
// acknowledged by the peer: numbers them, chooses what leaves next
// (retransmissions before new data), enforces the congestion window and the
// peer's window, and releases packets as acknowledgements arrive. Owned by a
// connection's protocol engine and used only on the ANT thread.
class CAntSendWindow {
 public:
  // pool: where buffers go back to; null means the process's packet pool.
  CAntSendWindow(const IAntPeerContext& session, TAntSeqNo initialSeqNum,
                 TAntPacketAllocator* pool = nullptr);
  ~CAntSendWindow();
  CAntSendWindow(const CAntSendWindow&) = delete;
  CAntSendWindow& operator=(const CAntSendWindow&) = delete;

  // Takes one datagram whose first 8 bytes are left for the header: 26 while
  // the window is full (the buffer stays the caller's).
  EStatus addBuffer(TAntPacket* buffer);
  // The next datagram to send (the window keeps it): 6 when nothing may or
  // can leave now.
  EStatus getNextPacket(TAntPacket*& buffer, bool& retransmission, TAntSeqNo& seq);

  // Everything before seq has arrived; count is the number of packets that
  // this call released.
  EStatus Ack(TAntSeqNo seq, int& count);
  EStatus SAck(TAntSeqNo seq, int& count);
  EStatus SAck(TAntSeqNo first, TAntSeqNo last, int& count);

  // Loss reports: 6 for a packet already cumulatively acknowledged, 27 for
  // one acknowledged selectively or outside the window.
  EStatus Nak(TAntSeqNo seq);
  EStatus Nak(TAntSeqNo first, TAntSeqNo last);
  EStatus Nak(const CAntNAK& nak);
  // Every packet in flight is to be sent again.
  EStatus NakAll();

  // Whether one more datagram (a retransmission or new data) may leave now.
  bool canSend() const;

  int getCWnd() const { return m_cwnd; }
  void setCWnd(int n);
  void incCWnd(int n);
  void decCWnd(int n);
  void scaleCWnd(float factor);
  int getMaxWindowSize() const { return m_maxWindowSize; }
  // The peer's announced window, kept within 1 .. kAntWindowSize.
  void setMaxWindowSize(int n);

  TAntSeqNo getFirstSeq() const { return m_firstSeq; }
  TAntSeqNo getLargestSeqNumSent() const { return m_largestSent; }
  int getNumInFlight() const { return m_inFlight; }
  int getNumLost() const { return m_lostCount; }
  // Accepted and never sent. (Not the list size minus the others: holders
  // acknowledged selectively stay in the list without being pending.)
  int getNumPending() const { return m_pendingCount; }
  int getNumUnAcked() const { return static_cast<int>(m_packets.size()); }

 private:
  void adjustWindow() {}

  static void linkAtHead(TPacketHolder& sentinel, TPacketHolder* holder);
  static void unlink(TPacketHolder* holder);
  static bool listEmpty(const TPacketHolder& sentinel) { return sentinel.next == &sentinel; }
  void addToLost(TPacketHolder* holder);
  // Frees the buffer of a sent or lost holder; false when there was nothing
  // to release.
  bool release(TPacketHolder* holder);
  TPacketHolder* holderAt(TAntSeqNo seq) const;
  // A slot for a new packet: one the window used before when there is one.
  std::unique_ptr<TPacketHolder> takeHolder();
  // An acknowledged slot goes back to the spare list for the next packet.
  void popFront();

  TAntSeqNo m_firstSeq;
  TAntSeqNo m_largestSent;
  std::deque<std::unique_ptr<TPacketHolder>> m_packets;
  // Slots of acknowledged packets, reused so that a full window costs no
  // allocation per packet; never more than a window's worth.
  std::vector<std::unique_ptr<TPacketHolder>> m_spare;
  TPacketHolder m_lost;     // sentinel of the lost list
  TPacketHolder m_pending;  // sentinel of the pending list
  int m_inFlight = 0;
  int m_lostCount = 0;
  int m_pendingCount = 0;
  int m_maxWindowSize = -1;
  int m_cwnd = -1;
  const IAntPeerContext& m_session;
  TAntPacketAllocator* m_pool;
};
