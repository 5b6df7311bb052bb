#pragma once

#include <cstdint>

#include "sti/ModInt.h"

// Moduli of the two sequence spaces of the Ant transport.
struct __MODULU_Ant_MaxSeqNo {
  static constexpr std::uint64_t value = std::uint64_t(1) << 29;
};
struct __MODULU_Ant_MaxAckSeqNo {
  static constexpr std::uint64_t value = std::uint64_t(1) << 16;
};

// 29-bit data sequence number and 16-bit acknowledgement sequence number.
typedef sti::ModInt<__MODULU_Ant_MaxSeqNo, unsigned int> TAntSeqNo;
typedef sti::ModInt<__MODULU_Ant_MaxAckSeqNo, unsigned int> TAntAckSeqNo;

// A datagram is one 1272-byte packet buffer: an 8-byte header, then data or
// one control payload.
constexpr unsigned long kAntPacketSize = 1272;
constexpr unsigned long kAntHeaderSize = 8;
constexpr unsigned long kAntMaxDataSize = kAntPacketSize - kAntHeaderSize;
// Receive window announced to peers, and the largest send window we accept.
constexpr int kAntWindowSize = 64;

enum EAntPacketType : int {
  eAntKeepalive = 0,
  eAntHS = 1,
  eAntHSReply = 2,
  eAntSyn = 3,
  eAntSynAck = 4,
  eAntAck = 5,
  eAntAck2 = 6,
  eAntNak = 7,
  eAntFin = 8,
  eAntFinAck = 9,
  eAntConWarn = 10,
  eAntLatencyRequest = 11,
  eAntLatencyReply = 12,
  // What the type of a data packet reads as.
  eAntData = 20,
};

// Priority of a connection: the index of its congestion strategy.
// A fixed underlying type: a value outside 0..3 from a caller is representable
// and can be refused.
enum EAntPriority : int {
  eAntPriorityNice = 0,
  eAntPriorityVegas = 1,
  eAntPriorityVegasA = 2,
  eAntPriorityNewReno = 3,
};
constexpr EAntPriority kAntDefaultPriority = eAntPriorityVegasA;

inline bool isValidAntPriority(int priority) { return priority >= 0 && priority <= 3; }
