#pragma once

#include "net/MessageSocketHandler.h"
#include "sti/MemberList.h"
#include "sti/SmartBuffer.h"
#include "sti/Status.h"

// Header of every data-session frame: a command byte and the length of the
// whole frame (these 4 bytes included). On the wire one u32 little-endian:
// length << 8 | command.
class CSVDataMessageHeader {
 public:
  static const unsigned long kSize = 4;
  static const unsigned long kLargestFrame = 66564;

  CSVDataMessageHeader() = default;
  CSVDataMessageHeader(unsigned char command, unsigned int length) : m_command(command), m_length(length) {}

  template <class Stream>
  EStatus Read(Stream& stream) {
    unsigned int word = 0;
    EStatus st = Serialized::Read(stream, word);
    if (st != eSuccess) return st;
    m_command = static_cast<unsigned char>(word & 0xFF);
    m_length = word >> 8;
    return eSuccess;
  }

  template <class Stream>
  EStatus Write(Stream& stream) const {
    return Serialized::Write(stream, word());
  }

  void SetCommand(unsigned char command) { m_command = command; }
  void SetLength(unsigned int length) { m_length = length; }
  unsigned char GetCommand() const { return m_command; }
  unsigned int GetLength() const { return m_length; }
  unsigned int word() const { return (m_length << 8) | m_command; }

 private:
  unsigned char m_command = 0;
  unsigned int m_length = 0;
};

namespace sti {

template <>
struct MessageHeaderTraits<CSVDataMessageHeader> {
  static const unsigned long kHeaderSize = CSVDataMessageHeader::kSize;
  static const unsigned long kBufferSize = CSVDataMessageHeader::kLargestFrame;
  // The announced length when it can be a frame (4 to 66564), else 0.
  static unsigned long ExtractLength(CSmartBuffer<kBufferSize>* buffer) {
    CSmartBufferStream<kBufferSize> cursor(buffer, eStreamRead, 0);
    CSVDataMessageHeader header;
    if (header.Read(cursor) != eSuccess) return 0;
    unsigned long length = header.GetLength();
    return length >= kHeaderSize && length <= kBufferSize ? length : 0;
  }
};

}  // namespace sti
