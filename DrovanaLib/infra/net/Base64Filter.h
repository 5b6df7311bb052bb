#pragma once

#include "net/SocketFilter.h"

// Carries each message as one Base64 text: a write encodes the bytes it is
// given, a read decodes one text from below. Needs whole messages from the
// filter below. Used on its socket's loop thread.
class CBase64Filter : public sti::ISocketFilter {
 public:
  // Text of the largest message, and the bytes it carries.
  static constexpr unsigned long kMaxText = 27648;
  static constexpr unsigned long kMaxData = kMaxText / 4 * 3;

  CBase64Filter() = default;

  // Takes at most kMaxData bytes per call. Text the filter below did not
  // take waits and goes out first on the next call, which reports 7 (More
  // Data) until it has.
  EStatus Write(unsigned long length, const unsigned char* data, unsigned long& count) override;
  // Decodes at most as many characters as fit `max` bytes once decoded, so
  // a message too large for the caller stays below (the filter below
  // reports it) instead of overrunning the caller's buffer.
  EStatus Read(unsigned long max, unsigned char* buffer, unsigned long& count) override;
  bool providesMessage() const override { return true; }
  bool requiresMessage() const override { return true; }

  // Characters whose decoding can never exceed `bytes` bytes.
  static unsigned long textLengthFor(unsigned long bytes);

 private:
  EStatus flushPending();

  char m_work[kMaxText + 1];  // the text and the encoder's terminator
  unsigned char m_decoded[kMaxData + 3];
  unsigned long m_pendingStart = 0;
  unsigned long m_pendingEnd = 0;
};
