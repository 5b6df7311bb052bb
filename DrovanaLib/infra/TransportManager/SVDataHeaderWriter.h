#pragma once

#include "TransportManager/SVDataMessageHeader.h"
#include "sti/SmartBuffer.h"

// Writes a data-session header in place at the stream's position (offset 0
// of a finished frame). Without state; the data-session handler uses it as
// its HeaderWriter.
class CSVDataHeaderWriter {
 public:
  void operator()(sti::CSmartBufferStream<CSVDataMessageHeader::kLargestFrame>& stream, unsigned long length,
                  unsigned char command) const {
    CSVDataMessageHeader header(command, static_cast<unsigned int>(length));
    header.Write(stream);
  }
};
