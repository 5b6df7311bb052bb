#pragma once

#include "Ant/AntBuffer.h"
#include "Ant/AntTypes.h"
#include "sti/Address.h"
#include "sti/MemberList.h"
#include "sti/Status.h"

// Control payloads of the Ant datagrams, one class per payload, each a
// member list: members in declaration order, little-endian, without tags or
// padding; a read that runs past the datagram fails with 1 and leaves the
// members read so far. Plain values, used on the ANT thread.

// Keepalive (type 0).
class CAntKeepalive {
 public:
  TAntSeqNo largestSeqNum;  // the largest data sequence number sent so far

  STI_SERIALIZABLE(CAntKeepalive, largestSeqNum)
};

// AntHS (type 1), to the handshake server; peers never receive one.
class CAntHS {
 public:
  unsigned int myID = 0;
  unsigned int peerID = 0;
  unsigned long long token = 0;
  sti::CIPPort localPort;  // 0 when local connections are disabled
  sti::vector<sti::CIPAddress> localIPs;

  STI_SERIALIZABLE(CAntHS, myID, peerID, token, localPort, localIPs)
};

// AntHSReply (type 2), from the handshake server.
class CAntHSReply {
 public:
  sti::CFullIPAddress peerAddress;  // the other peer, as the server saw it
  unsigned short reserved = 0;
  unsigned long long token = 0;
  sti::CIPPort peerLocalPort;
  sti::vector<sti::CIPAddress> peerLocalIPs;  // only the first is used

  STI_SERIALIZABLE(CAntHSReply, peerAddress, reserved, token, peerLocalPort, peerLocalIPs)
};

// Syn (type 3).
class CAntSyn {
 public:
  unsigned long long token = 0;
  unsigned short reserved = 0;
  unsigned short context = 0;  // the sender's own session context
  TAntSeqNo initialSeqNum;
  unsigned int windowSize = 0;  // the sender's receive window in packets
  unsigned int myID = 0;
  unsigned int peerID = 0;

  STI_SERIALIZABLE(CAntSyn, token, reserved, context, initialSeqNum, windowSize, myID, peerID)

  // The announced window as our maximum send window: a peer may announce
  // anything, we never keep more than our own window size in flight.
  int getUsableWindowSize() const;
};

// SynAck (type 4).
class CAntSynAck {
 public:
  unsigned long long token = 0;
  unsigned int myID = 0;
  unsigned int peerID = 0;

  STI_SERIALIZABLE(CAntSynAck, token, myID, peerID)
};

// Ack (type 5): the cumulative point and the receiver's round-trip estimates
// in microseconds (-1, no estimate, travels as 0xFFFFFFFF).
class CAntACK {
 public:
  TAntSeqNo seqNum;  // everything before it has arrived
  int rtt = 0;
  int rttVar = 0;
  int rttMin = 0;
  unsigned int numRecvd = 0;
  unsigned int numAcked = 0;

  STI_SERIALIZABLE(CAntACK, seqNum, rtt, rttVar, rttMin, numRecvd, numAcked)
};

// Selective acknowledgement, after the CAntACK in the same datagram.
class CAntSACK {
 public:
  sti::vector<TAntSeqNo> ackedSeq;  // received out of order

  STI_SERIALIZABLE(CAntSACK, ackedSeq)

  unsigned long SerializeSize() const { return 2 + 4 * ackedSeq.size(); }
  bool empty() const { return ackedSeq.empty(); }
  void clear() { ackedSeq.clear(); }
};

// Ack2 (type 6): the data sender's confirmation of an Ack.
class CAntACK2 {
 public:
  TAntSeqNo seqNum;
  int rtt = 0;
  int rttVar = 0;
  int rttMin = 0;

  STI_SERIALIZABLE(CAntACK2, seqNum, rtt, rttVar, rttMin)
};

// LatencyRequest (type 11).
class CAntLatencyRequest {
 public:
  unsigned long long probTime = 0;  // the prober's clock, microseconds

  STI_SERIALIZABLE(CAntLatencyRequest, probTime)
};

// LatencyReply (type 12).
class CAntLatencyReply {
 public:
  unsigned long long probTime = 0;   // copied from the request
  unsigned long long replyTime = 0;  // the replier's clock, microseconds

  STI_SERIALIZABLE(CAntLatencyReply, probTime, replyTime)
};

// The payload of Fin, FinAck and ConWarn: nothing.
class EmptyClass {
 public:
  EStatus Read(TAntStream&) { return eSuccess; }
  EStatus Write(TAntStream&) const { return eSuccess; }
  static constexpr unsigned long SerializeSize() { return 0; }
};
