#pragma once

// The frame header of the message service and its two value types: the
// 32-bit service address and the 16-bit command word. Plain values, used by
// whichever thread holds them.

#include "sti/MemberList.h"
#include "sti/SmartBuffer.h"
#include "sti/Status.h"

// Largest frame on a message-service connection, length field included: the
// capacity of one message buffer.
static const unsigned long kMaxMessageSize = 18432;
// Bytes of the header in front of every body.
static const unsigned long kMessageHeaderSize = 24;

typedef sti::CSmartBuffer<kMaxMessageSize> CMessageBuffer;
typedef sti::CSmartBufferStream<kMaxMessageSize> CMessageStream;

// A service address: bit 31 says server, bits 30-16 the server type, bits
// 15-0 the server id. A client's address is its client id; 0 is invalid.
class CMsgAddr {
 public:
  static const unsigned int kServerFlag = 0x80000000u;
  static const unsigned int kMulticastId = 0xfffb;
  static const unsigned int kLoadBalanceId = 0xfffc;
  static const unsigned int kLastPlainServerId = 65530;

  CMsgAddr() : m_value(0) {}
  CMsgAddr(unsigned int value) : m_value(value) {}
  CMsgAddr(unsigned int serverType, unsigned int serverId) { SetAddr(serverType, serverId); }
  CMsgAddr& operator=(unsigned int value) {
    m_value = value;
    return *this;
  }

  // Callers pass a type below 32768 and an id below 65536; nothing is masked.
  void SetAddr(unsigned int serverType, unsigned int serverId) {
    m_value = kServerFlag | (serverType << 16) | serverId;
  }
  void SetAddr(unsigned int value) { m_value = value; }

  unsigned int GetServerType() const { return (m_value >> 16) & 0x7fff; }
  unsigned int GetServerID() const { return m_value & 0xffff; }
  bool IsServer() const { return (m_value & kServerFlag) != 0; }
  bool IsInvalid() const { return m_value == 0; }
  bool IsMulticast() const { return GetServerID() == kMulticastId; }
  bool IsLoadBalance() const { return GetServerID() == kLoadBalanceId; }
  bool IsSpecialServerID() const { return GetServerID() > kLastPlainServerId; }
  operator unsigned int() const { return m_value; }
  void Reset() { m_value = 0; }

  // A wildcard (this side only) matches every concrete server of its type.
  bool IsMatching(const CMsgAddr& other) const {
    if (m_value == other.m_value) return true;
    return IsServer() && other.IsServer() && GetServerType() == other.GetServerType() &&
           (IsMulticast() || IsLoadBalance());
  }

  template <typename Stream>
  EStatus Read(Stream& stream) {
    return Serialized::Read(stream, m_value);
  }
  template <typename Stream>
  EStatus Write(Stream& stream) const {
    return Serialized::Write(stream, m_value);
  }
  unsigned long SerializeSize() const { return 4; }

 private:
  unsigned int m_value;
};

// The command word: bits 14-0 the command id, bit 15 the primary flag of a
// message sent to several uplinks.
class CommandID {
 public:
  static const unsigned short kPrimaryFlag = 0x8000;

  CommandID() : m_word(0) {}
  CommandID(unsigned short word) : m_word(word) {}

  unsigned short Get() const { return m_word & 0x7fff; }
  operator unsigned short() const { return Get(); }
  unsigned short GetWord() const { return m_word; }
  bool IsPrimary() const { return (m_word & kPrimaryFlag) != 0; }
  void SetPrimary() { m_word = static_cast<unsigned short>(m_word | kPrimaryFlag); }
  void UnsetPrimary() { m_word = static_cast<unsigned short>(m_word & ~kPrimaryFlag); }
  void Reset() { m_word = 0; }

  template <typename Stream>
  EStatus Read(Stream& stream) {
    return Serialized::Read(stream, m_word);
  }
  template <typename Stream>
  EStatus Write(Stream& stream) const {
    return Serialized::Write(stream, m_word);
  }
  unsigned long SerializeSize() const { return 2; }

 private:
  unsigned short m_word;
};

// The 24 bytes in front of every message body, little-endian.
class CMessageHeader {
 public:
  CMessageHeader() { Reset(); }
  CMessageHeader(unsigned short messageLength, const CMsgAddr& sourceAddr, const CMsgAddr& destinationAddr,
                 unsigned short command, unsigned int seqNumber, const CMsgAddr& sourceClient)
      : MessageLength(messageLength),
        Checksum(0),
        SourceAddr(sourceAddr),
        DestinationAddr(destinationAddr),
        Command(command),
        SeqNumber(seqNumber),
        SourceClient(sourceClient) {}

  bool IsPrimary() const { return Command.IsPrimary(); }
  void SetPrimary() { Command.SetPrimary(); }
  void UnsetPrimary() { Command.UnsetPrimary(); }

  unsigned short MessageLength;
  unsigned int Checksum;
  CMsgAddr SourceAddr;
  CMsgAddr DestinationAddr;
  CommandID Command;
  unsigned int SeqNumber;
  CMsgAddr SourceClient;

  STI_MEMBER_LIST(CMessageHeader, MessageLength, Checksum, SourceAddr, DestinationAddr, Command, SeqNumber,
                  SourceClient)

  // 1 ("Fail") when the stream fails or runs out before the 24 bytes.
  template <typename Stream>
  EStatus Read(Stream& stream) {
    return __MemberList::Read(stream, *this) == eSuccess ? eSuccess : eFail;
  }
  template <typename Stream>
  EStatus Write(Stream& stream) const {
    return __MemberList::Write(stream, *this) == eSuccess ? eSuccess : eFail;
  }
  void Reset() { __MemberList::Reset(*this); }
  unsigned long SerializeSize() const { return kMessageHeaderSize; }
};

// A one-field header (the command id); part of the vocabulary, unused.
class CMinimalMessageHeader {
 public:
  explicit CMinimalMessageHeader(unsigned short command = 0) : Command(command) {}
  unsigned short Command;
  STI_SERIALIZABLE(CMinimalMessageHeader, Command)
};

// The frame length announced by the first two bytes is acceptable: more
// than 2 and at most one buffer. Anything else cannot be resynchronised.
inline EStatus CheckFrameLength(unsigned long length) {
  return length > 2 && length <= kMaxMessageSize ? eSuccess : eOutOfSync;
}
