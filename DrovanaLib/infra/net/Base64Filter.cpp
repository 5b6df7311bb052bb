#include "net/Base64Filter.h"

#include <algorithm>

#include "sti/Base64.h"

unsigned long CBase64Filter::textLengthFor(unsigned long bytes) {
  // Four characters per three bytes; a final one or two bytes need two or
  // three characters.
  const unsigned long rest = bytes % 3;
  return bytes / 3 * 4 + (rest == 0 ? 0 : rest + 1);
}

EStatus CBase64Filter::flushPending() {
  while (m_pendingStart < m_pendingEnd) {
    unsigned long taken = 0;
    const EStatus status =
        writeNext(m_pendingEnd - m_pendingStart,
                  reinterpret_cast<const unsigned char*>(m_work + m_pendingStart), taken);
    if (status == eTryLater) return eMoreData;
    if (status != eSuccess) return status;
    if (taken == 0) return eMoreData;
    m_pendingStart += taken;
  }
  m_pendingStart = m_pendingEnd = 0;
  return eSuccess;
}

EStatus CBase64Filter::Write(unsigned long length, const unsigned char* data,
                             unsigned long& count) {
  count = 0;
  EStatus status = flushPending();
  if (status != eSuccess) return status;
  if (length == 0 || data == nullptr) return eSuccess;
  const unsigned long taken = std::min(length, kMaxData);
  unsigned long textLength = sizeof(m_work);
  sti::CBase64::encode(data, taken, m_work, textLength, false);
  if (textLength == 0 || textLength > sizeof(m_work)) return eInternalError;
  m_pendingStart = 0;
  m_pendingEnd = textLength - 1;  // without the terminator
  // The bytes are accepted; text the filter below could not take yet is
  // pending and the caller hears 7 so that it comes back.
  status = flushPending();
  if (status != eSuccess && status != eMoreData) {
    m_pendingStart = m_pendingEnd = 0;
    return status;
  }
  count = taken;
  return status;
}

EStatus CBase64Filter::Read(unsigned long max, unsigned char* buffer, unsigned long& count) {
  count = 0;
  if (max == 0) return eSuccess;
  const unsigned long want = std::min(kMaxText, textLengthFor(max));
  unsigned long got = 0;
  const EStatus status = readNext(want, reinterpret_cast<unsigned char*>(m_work), got);
  if (status != eSuccess) return status;
  // Decoded into the filter's own room, so the caller's buffer only ever
  // receives what fits.
  unsigned long produced = 0;
  sti::CBase64::decode(m_work, std::min(got, want), m_decoded, produced);
  count = std::min(produced, std::min(max, static_cast<unsigned long>(sizeof(m_decoded))));
  std::copy(m_decoded, m_decoded + count, buffer);
  return eSuccess;
}
