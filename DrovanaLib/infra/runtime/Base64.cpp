/*
 * Converts bytes to Base64 text and back, and whole numbers to and from a short form with base-64
 * digits. Encoding picks the standard or the URL alphabet, while decoding reads both through one
 * table built at compile time. Both public decode calls end in decodeBounded and differ only in
 * the limit on the output. The number form has no padding and no byte grouping, so the two forms
 * cannot be mixed.
 */
#include "sti/Base64.h"

namespace sti {

const char CBase64::Base64Table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char CBase64::Base64UrlTable[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

namespace {

// Maps each byte value to its digit, or to -1 for none. '+' and '-' share 62, '/' and '_' share
// 63, so text in either alphabet decodes without being told which.
struct DecodeTableBuilder {
  long long values[256];
  constexpr DecodeTableBuilder() : values() {
    for (int i = 0; i < 256; ++i) values[i] = -1;
    for (int i = 0; i < 26; ++i) {
      values['A' + i] = i;
      values['a' + i] = 26 + i;
    }
    for (int i = 0; i < 10; ++i) values['0' + i] = 52 + i;
    values[static_cast<unsigned char>('+')] = 62;
    values[static_cast<unsigned char>('-')] = 62;
    values[static_cast<unsigned char>('/')] = 63;
    values[static_cast<unsigned char>('_')] = 63;
  }
};

constexpr DecodeTableBuilder kDecode;

// Decoding with an optional bound on the output: capacity == ~0ul means the
// caller sized the output for the whole text.
void decodeBounded(const char* text, unsigned long length, unsigned char* output, unsigned long capacity,
                   unsigned long& outputLength) {
  // Stays 0 on each early return, so bad text or a full output reports nothing even if some bytes
  // were already written.
  outputLength = 0;
  if (text == nullptr || output == nullptr) return;
  const long long* table = CBase64::DecodeTable;
  auto digit = [&](unsigned long i) -> long long {
    // Past the end counts as a bad digit, so a lone last character fails the whole text.
    return i < length ? table[static_cast<unsigned char>(text[i])] : -1;
  };
  unsigned long produced = 0;
  auto put = [&](long long value) -> bool {
    if (produced >= capacity) return false;
    output[produced++] = static_cast<unsigned char>(value & 0xFF);
    return true;
  };
  unsigned long i = 0;
  // Four digits give three bytes, and padding may be missing: "QQ" is 16 and 16, (16 << 2) | (16
  // >> 4) = 65, the same as "QQ==". A '=' in third or fourth place ends the text, and what follows
  // is not looked at.
  while (i < length && text[i] != '=') {
    const long long d0 = digit(i);
    const long long d1 = digit(i + 1);
    if (d0 < 0 || d1 < 0 || !put((d0 << 2) | (d1 >> 4))) return;
    if (i + 2 < length) {
      if (text[i + 2] == '=') break;
      const long long d2 = digit(i + 2);
      if (d2 < 0 || !put((d1 << 4) | (d2 >> 2))) return;
      if (i + 3 < length) {
        if (text[i + 3] == '=') break;
        const long long d3 = digit(i + 3);
        if (d3 < 0 || !put((d2 << 6) | d3)) return;
      }
    }
    i += 4;
  }
  outputLength = produced;
}

}  // namespace

// Each row copies 16 entries of kDecode. As those are compile-time constants, the table is filled
// before any constructor of a static object runs.
const long long CBase64::DecodeTable[256] = {
#define DROVANA_ROW(base)                                                                                     \
  kDecode.values[base + 0], kDecode.values[base + 1], kDecode.values[base + 2], kDecode.values[base + 3],     \
      kDecode.values[base + 4], kDecode.values[base + 5], kDecode.values[base + 6], kDecode.values[base + 7], \
      kDecode.values[base + 8], kDecode.values[base + 9], kDecode.values[base + 10],                          \
      kDecode.values[base + 11], kDecode.values[base + 12], kDecode.values[base + 13],                        \
      kDecode.values[base + 14], kDecode.values[base + 15]
    DROVANA_ROW(0),   DROVANA_ROW(16),  DROVANA_ROW(32),  DROVANA_ROW(48),  DROVANA_ROW(64),  DROVANA_ROW(80),
    DROVANA_ROW(96),  DROVANA_ROW(112), DROVANA_ROW(128), DROVANA_ROW(144), DROVANA_ROW(160), DROVANA_ROW(176),
    DROVANA_ROW(192), DROVANA_ROW(208), DROVANA_ROW(224), DROVANA_ROW(240)
#undef DROVANA_ROW
};

// outputLength is the room on entry and, on success, the count written including the terminating
// zero: 1 byte needs room for 4 characters and the zero, 5 in all.
void CBase64::encode(const unsigned char* data, unsigned long length, char* output, unsigned long& outputLength,
                     bool urlSafe) {
  const char* alphabet = urlSafe ? Base64UrlTable : Base64Table;
  const unsigned long room = outputLength;
  if (output == nullptr || (data == nullptr && length > 0)) return;
  unsigned long written = 0;
  auto put = [&](char c) -> bool {
    if (written >= room) return false;
    output[written++] = c;
    return true;
  };
  for (unsigned long i = 0; i < length; i += 3) {
    const unsigned int b0 = data[i];
    // Missing bytes of the last group count as zero bits and their characters become '='. The byte
    // 65 gives 65 >> 2 = 16 and (65 & 3) << 4 = 16, so "QQ==".
    const bool has1 = i + 1 < length;
    const bool has2 = i + 2 < length;
    const unsigned int b1 = has1 ? data[i + 1] : 0u;
    const unsigned int b2 = has2 ? data[i + 2] : 0u;
    if (!put(alphabet[b0 >> 2]) || !put(alphabet[((b0 & 0x03) << 4) | (b1 >> 4)]) ||
        !put(has1 ? alphabet[((b1 & 0x0F) << 2) | (b2 >> 6)] : '=') || !put(has2 ? alphabet[b2 & 0x3F] : '='))
      return;  // partial output; the length keeps its value
  }
  if (!put('\0')) return;
  outputLength = written;
}

void CBase64::decode(const char* text, unsigned long length, unsigned char* output, unsigned long& outputLength) {
  decodeBounded(text, length, output, ~0ul, outputLength);
}

void CBase64::decode(const char* text, unsigned long length, unsigned char* output, unsigned long capacity,
                     unsigned long& outputLength) {
  decodeBounded(text, length, output, capacity, outputLength);
}

// Digits come out lowest first and are turned round at the end: 64 gives 0, then 1, and reads
// "BA". Zero gives an empty text. A 64-bit value has at most 11 digits, so 16 places are enough.
void CBase64::encodeValue(unsigned long long value, std::string& output, bool urlSafe) {
  const char* alphabet = urlSafe ? Base64UrlTable : Base64Table;
  output.clear();
  char digits[16];
  int n = 0;
  while (value != 0) {
    digits[n++] = alphabet[value & 63u];
    value >>= 6;
  }
  while (n > 0) output += digits[--n];
}

// Takes the highest digit first, so "BA" is 1 * 64 + 0 = 64, and an empty text is 0. The input
// must hold digits alone, without padding.
void CBase64::decodeValue(const std::string& input, unsigned long long& value) {
  value = 0;
  for (char c : input)
    value = value * 64u + static_cast<unsigned long long>(DecodeTable[static_cast<unsigned char>(c)]);
}

}  // namespace sti
