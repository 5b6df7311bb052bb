#pragma once

#include <cstdint>

#include "Ant/AntBuffer.h"
#include "Ant/AntTypes.h"
#include "sti/MemberList.h"
#include "sti/Status.h"

// The op word of an Ant header. Bit 31 clear: a data packet whose bits 0..28
// hold its data sequence number. Bit 31 set: a control packet with its type
// in bits 24..30 and its 16-bit ack sequence number in bits 0..15. A plain
// value.
class CAntOp {
 public:
  static constexpr std::uint32_t kCtrlBit = 0x80000000u;

  CAntOp() : m_value(0) {}
  explicit CAntOp(std::uint32_t value) : m_value(value) {}

  static CAntOp data(TAntSeqNo seq) { return CAntOp(seq.get()); }
  static CAntOp control(EAntPacketType type, TAntAckSeqNo ackSeq) {
    return CAntOp(kCtrlBit | ((std::uint32_t(type) & 0x7Fu) << 24) | (ackSeq.get() & 0xFFFFu));
  }

  std::uint32_t get() const { return m_value; }
  bool isData() const { return !(m_value & kCtrlBit); }
  bool isCtrl() const { return (m_value & kCtrlBit) != 0; }
  // 20 for a data packet.
  int getType() const { return isData() ? eAntData : int((m_value >> 24) & 0x7Fu); }
  // A reader takes the low 31 bits and reduces them to the 29-bit space.
  TAntSeqNo getSeqNum() const { return TAntSeqNo(m_value & 0x7FFFFFFFu); }
  TAntAckSeqNo getAckSeqNum() const { return TAntAckSeqNo(m_value & 0xFFFFu); }

  template <class Stream>
  EStatus Read(Stream& stream) {
    return Serialized::Read(stream, m_value);
  }
  template <class Stream>
  EStatus Write(Stream& stream) const {
    return Serialized::Write(stream, m_value);
  }
  void Reset() { m_value = 0; }
  unsigned long SerializeSize() const { return 4; }

 private:
  std::uint32_t m_value;
};

// The 8-byte header of every Ant datagram: version (2), flags, the receiving
// session's context and the op word. A plain value, used on the ANT thread.
class CAntPacketHeader {
 public:
  enum EFlag : unsigned char {
    eFlagImmediateAck = 0x01,
    eFlagRetransmit = 0x02,
    eFlagAskAck2 = 0x04,
    eFlagOptions = 0x08,
  };
  static constexpr unsigned char kVersion = 2;

  CAntPacketHeader();

  // A data header: flags cleared first, AskAck2 never set.
  void initData(unsigned short context, TAntSeqNo seq, bool immediateAck, bool options,
                bool retransmit);
  // A control op; context and flags are left as they are.
  void initOp(EAntPacketType type, TAntAckSeqNo ackSeq);

  // Control headers: flags cleared, the given context and ack sequence number.
  void initKeepalive(unsigned short context);
  void initAntHS(unsigned short context, TAntAckSeqNo ackSeq);
  void initAntHSReply(unsigned short context, TAntAckSeqNo ackSeq);
  void initSyn(unsigned short context, TAntAckSeqNo ackSeq);
  void initSynAck(unsigned short context, TAntAckSeqNo ackSeq);
  void initAck(unsigned short context, TAntAckSeqNo ackSeq, bool immediateAck, bool retransmit,
               bool askAck2);
  void initAck2(unsigned short context, TAntAckSeqNo ackSeq);
  void initNak(unsigned short context);
  void initFin(unsigned short context);
  void initFinAck(unsigned short context);
  void initConWarn(unsigned short context);
  void initLatencyRequest(unsigned short context, TAntAckSeqNo ackSeq);
  void initLatencyReply(unsigned short context, TAntAckSeqNo ackSeq);

  int getType() const { return m_op.getType(); }
  TAntSeqNo getSeqNum() const { return m_op.getSeqNum(); }
  TAntAckSeqNo getAckSeqNum() const { return m_op.getAckSeqNum(); }
  unsigned short getContext() const { return m_context; }
  unsigned char getVersion() const { return m_version; }
  unsigned char getFlags() const { return m_flags; }
  CAntOp getOp() const { return m_op; }
  bool isData() const { return m_op.isData(); }
  bool isCtrl() const { return m_op.isCtrl(); }

  bool isImmediateAck() const { return (m_flags & eFlagImmediateAck) != 0; }
  bool isRetransmit() const { return (m_flags & eFlagRetransmit) != 0; }
  bool isAskAck2() const { return (m_flags & eFlagAskAck2) != 0; }
  bool isOptions() const { return (m_flags & eFlagOptions) != 0; }
  void setImmediateAck() { m_flags |= eFlagImmediateAck; }
  void setRetransmit() { m_flags |= eFlagRetransmit; }
  void setAskAck2() { m_flags |= eFlagAskAck2; }
  void setOptions() { m_flags |= eFlagOptions; }
  void unsetImmediateAck() { m_flags &= static_cast<unsigned char>(~eFlagImmediateAck); }
  void unsetRetransmit() { m_flags &= static_cast<unsigned char>(~eFlagRetransmit); }
  void unsetAskAck2() { m_flags &= static_cast<unsigned char>(~eFlagAskAck2); }
  void unsetOptions() { m_flags &= static_cast<unsigned char>(~eFlagOptions); }

  // Rewrites ImmediateAck and Retransmit of the data packet at the start of
  // buffer, in place. A header that cannot be read leaves the buffer as it
  // was and returns the reader's status.
  static EStatus setPacketFlags(TAntPacket* buffer, bool immediateAck, bool retransmit);

 private:
  void initControl(unsigned short context, EAntPacketType type, TAntAckSeqNo ackSeq);

  unsigned char m_version;
  unsigned char m_flags;
  unsigned short m_context;
  CAntOp m_op;

  // Read, Write, Reset and SerializeSize (8) of the header.
  STI_SERIALIZABLE(CAntPacketHeader, m_version, m_flags, m_context, m_op)
};
