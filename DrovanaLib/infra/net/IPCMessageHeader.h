#pragma once

#include "net/MessageSocketHandler.h"
#include "sti/MemberList.h"
#include "sti/SmartBuffer.h"
#include "sti/Status.h"

namespace sti {

// Header of a network-thread message: the whole length in bytes (these 8
// included), then the command number; both u32 little-endian.
struct IPCMessageHeader {
  unsigned int length = 0;
  unsigned int cmd = 0;

  STI_SERIALIZABLE(IPCMessageHeader, length, cmd)
};

template <>
struct MessageHeaderTraits<IPCMessageHeader> {
  static const unsigned long kHeaderSize = 8;
  static const unsigned long kBufferSize = 8192;
  // The length word as it stands; the framing refuses what cannot be a
  // frame.
  static unsigned long ExtractLength(CSmartBuffer<kBufferSize>* buffer) {
    unsigned int length = 0;
    if (buffer->template getAt<unsigned int>(0, length) != eSuccess) return 0;
    return length;
  }
};

}  // namespace sti
