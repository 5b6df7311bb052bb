/*
 * Builds the 8-byte header of outgoing Ant datagrams and patches the flags of one already written
 * to a buffer. Data headers are filled by initData, while the named control initialisers go
 * through initControl, which clears the flags and leaves the op word to initOp. The version is set
 * at construction and no initialiser touches it, so a header object can be initialised again for
 * another packet.
 */
#include "Ant/AntPacketHeader.h"

// The op word starts at 0, so a header not yet initialised reads as data packet 0.
CAntPacketHeader::CAntPacketHeader() : m_version(kVersion), m_flags(0), m_context(0) {}

void CAntPacketHeader::initData(unsigned short context, TAntSeqNo seq, bool immediateAck,
                                bool options, bool retransmit) {
  m_flags = 0;
  if (immediateAck) setImmediateAck();
  if (options) setOptions();
  if (retransmit) setRetransmit();
  m_context = context;
  m_op = CAntOp::data(seq);
}

// Type 3 with ack sequence number 5 gives 0x83000005: control bit, type in bits 24..30, number in
// the low 16 bits.
void CAntPacketHeader::initOp(EAntPacketType type, TAntAckSeqNo ackSeq) {
  m_op = CAntOp::control(type, ackSeq);
}

void CAntPacketHeader::initControl(unsigned short context, EAntPacketType type,
                                   TAntAckSeqNo ackSeq) {
  m_flags = 0;
  m_context = context;
  initOp(type, ackSeq);
}

void CAntPacketHeader::initKeepalive(unsigned short context) {
  initControl(context, eAntKeepalive, 0u);
}
void CAntPacketHeader::initAntHS(unsigned short context, TAntAckSeqNo ackSeq) {
  initControl(context, eAntHS, ackSeq);
}
void CAntPacketHeader::initAntHSReply(unsigned short context, TAntAckSeqNo ackSeq) {
  initControl(context, eAntHSReply, ackSeq);
}
void CAntPacketHeader::initSyn(unsigned short context, TAntAckSeqNo ackSeq) {
  initControl(context, eAntSyn, ackSeq);
}
void CAntPacketHeader::initSynAck(unsigned short context, TAntAckSeqNo ackSeq) {
  initControl(context, eAntSynAck, ackSeq);
}
void CAntPacketHeader::initAck(unsigned short context, TAntAckSeqNo ackSeq, bool immediateAck,
                               bool retransmit, bool askAck2) {
  initControl(context, eAntAck, ackSeq);
  // Flags must be set after initControl, which zeroes them.
  if (immediateAck) setImmediateAck();
  if (retransmit) setRetransmit();
  if (askAck2) setAskAck2();
}
void CAntPacketHeader::initAck2(unsigned short context, TAntAckSeqNo ackSeq) {
  initControl(context, eAntAck2, ackSeq);
}
void CAntPacketHeader::initNak(unsigned short context) { initControl(context, eAntNak, 0u); }
void CAntPacketHeader::initFin(unsigned short context) { initControl(context, eAntFin, 0u); }
void CAntPacketHeader::initFinAck(unsigned short context) {
  initControl(context, eAntFinAck, 0u);
}
void CAntPacketHeader::initConWarn(unsigned short context) {
  initControl(context, eAntConWarn, 0u);
}
void CAntPacketHeader::initLatencyRequest(unsigned short context, TAntAckSeqNo ackSeq) {
  initControl(context, eAntLatencyRequest, ackSeq);
}
void CAntPacketHeader::initLatencyReply(unsigned short context, TAntAckSeqNo ackSeq) {
  initControl(context, eAntLatencyReply, ackSeq);
}

// Flags 0x09 with immediateAck false and retransmit true become 0x0A: Options survives, as do
// AskAck2, context and op word.
EStatus CAntPacketHeader::setPacketFlags(TAntPacket* buffer, bool immediateAck,
                                         bool retransmit) {
  if (!buffer) return eInvalidParam;
  CAntPacketHeader header;
  TAntStream reader(buffer, sti::eStreamRead, 0);
  EStatus status = header.Read(reader);
  if (status != eSuccess) return status;
  // Both flags are set or cleared explicitly, because the buffer still carries their earlier
  // values.
  if (immediateAck)
    header.setImmediateAck();
  else
    header.unsetImmediateAck();
  if (retransmit)
    header.setRetransmit();
  else
    header.unsetRetransmit();
  // A new stream at offset 0 overwrites the header just read instead of continuing into the
  // payload.
  TAntStream writer(buffer, sti::eStreamWrite, 0);
  return header.Write(writer);
}
