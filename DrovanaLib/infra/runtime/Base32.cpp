/*
 * Turns bytes into Base32 text and back, five bits to a character, most significant bit first. The
 * encoding calls share EncodeBase32 and the decoding calls share decodeDigits, which does not
 * check the room in the output: each caller compares or allocates by DecodeLengthBase32 first. The
 * hash pair handles digests of exactly 20 bytes, which are 32 characters.
 */
#include "sti/Base32.h"

#include <cstring>
#include <vector>

namespace sti {

const char base32Chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// Indexed by character minus '0', covering '0' to 'Z' (90 - 48 + 1 = 43 entries); 255 marks a
// character that is no digit. Callers check the range and fold lower case first.
const Base32LookupEntry base32Lookup[43] = {
    {'0', 255}, {'1', 255}, {'2', 26},  {'3', 27},  {'4', 28},  {'5', 29},  {'6', 30},  {'7', 31},  {'8', 255},
    {'9', 255}, {':', 255}, {';', 255}, {'<', 255}, {'=', 255}, {'>', 255}, {'?', 255}, {'@', 255}, {'A', 0},
    {'B', 1},   {'C', 2},   {'D', 3},   {'E', 4},   {'F', 5},   {'G', 6},   {'H', 7},   {'I', 8},   {'J', 9},
    {'K', 10},  {'L', 11},  {'M', 12},  {'N', 13},  {'O', 14},  {'P', 15},  {'Q', 16},  {'R', 17},  {'S', 18},
    {'T', 19},  {'U', 20},  {'V', 21},  {'W', 22},  {'X', 23},  {'Y', 24},  {'Z', 25}};

// Rounds up, as leftover bits need a character of their own: 1 byte gives (8 + 4) / 5 = 2, 20
// bytes give 32. The long long product cannot overflow.
int CBase32::EncodeLengthBase32(int bytes) { return bytes <= 0 ? 0 : static_cast<int>((bytes * 8LL + 4) / 5); }

// Rounds down, since bits short of a byte are only filling: 2 characters hold 10 bits, so 1 byte.
int CBase32::DecodeLengthBase32(int characters) {
  return characters <= 0 ? 0 : static_cast<int>(characters * 5LL / 8);
}

std::string CBase32::EncodeBase32(const unsigned char* data, unsigned int length) {
  std::string text;
  if (data == nullptr) return text;
  text.reserve(static_cast<size_t>(EncodeLengthBase32(static_cast<int>(length))));
  unsigned int buffer = 0;
  int bits = 0;
  for (unsigned int i = 0; i < length; ++i) {
    buffer = (buffer << 8) | data[i];
    bits += 8;
    // At most 4 bits are left from the byte before, so the buffer never holds more than 12. For
    // the single byte 0xFF the top five bits give 31, '7'; the remaining 111 is filled up to
    // 11100, 28, '4'.
    while (bits >= 5) {
      text += base32Chars[(buffer >> (bits - 5)) & 31u];
      bits -= 5;
    }
    buffer &= (1u << bits) - 1u;
  }
  // A final group of fewer than 5 bits is filled with zero bits on the
  // right.
  if (bits > 0) text += base32Chars[(buffer << (5 - bits)) & 31u];
  return text;
}

// Characters that are no digits are skipped without moving the bit offset, so the result can be
// shorter than the length suggests: "74======" clears 5 bytes, but its two digits carry 10 bits
// and 1 is returned.
unsigned long CBase32::decodeDigits(const char* text, unsigned long length, unsigned char* output) {
  const unsigned long bytes = static_cast<unsigned long>(DecodeLengthBase32(static_cast<int>(length)));
  std::memset(output, 0, bytes);
  unsigned long bitOffset = 0;
  for (unsigned long i = 0; i < length; ++i) {
    char c = text[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c < '0' || c > 'Z') continue;
    const unsigned char value = base32Lookup[c - '0'].value;
    if (value == 255) continue;
    for (int b = 4; b >= 0; --b, ++bitOffset) {
      if (bitOffset / 8 >= bytes) continue;  // bits past the decoded length are dropped
      if ((value >> b) & 1u) output[bitOffset / 8] |= static_cast<unsigned char>(0x80u >> (bitOffset % 8));
    }
  }
  const unsigned long whole = bitOffset / 8;
  return whole < bytes ? whole : bytes;
}

int CBase32::DecodeBase32(const char* text, unsigned int length, unsigned char* output, unsigned int capacity) {
  const int needed = DecodeLengthBase32(static_cast<int>(length));
  // Too little room returns the size needed and leaves the output untouched.
  if (capacity < static_cast<unsigned int>(needed)) return needed;
  if (text == nullptr || output == nullptr) return 0;
  decodeDigits(text, length, output);
  return static_cast<int>(length);
}

void CBase32::encode(const unsigned char* data, unsigned long length, char* output, unsigned long& outputLength) {
  const unsigned long needed = static_cast<unsigned long>(EncodeLengthBase32(static_cast<int>(length)));
  // outputLength is the room on entry and the characters written on return, with no terminating
  // zero; 0 reports a refusal.
  if (outputLength < needed || output == nullptr || (data == nullptr && length > 0)) {
    outputLength = 0;
    return;
  }
  const std::string text = EncodeBase32(data, static_cast<unsigned int>(length));
  std::memcpy(output, text.data(), text.size());
  outputLength = text.size();
}

void CBase32::decode(const char* text, unsigned long length, unsigned char* output, unsigned long& outputLength) {
  const unsigned long needed = static_cast<unsigned long>(DecodeLengthBase32(static_cast<int>(length)));
  if (outputLength < needed || output == nullptr || (text == nullptr && length > 0)) {
    outputLength = 0;
    return;
  }
  outputLength = decodeDigits(text, length, output);
}

void CBase32::encodeHash(const sti::arrayx<unsigned char, 20>& digest, std::string& output) {
  output = EncodeBase32(digest.data(), 20);
}

bool CBase32::decodeHash(const std::string& input, sti::arrayx<unsigned char, 20>& digest) {
  std::memset(digest.data(), 0, 20);
  const unsigned long needed = static_cast<unsigned long>(DecodeLengthBase32(static_cast<int>(input.size())));
  // Long input may need more than 20 bytes, so it is decoded aside. The digest stays all zero
  // unless exactly 20 come out: 32 characters with one non-digit among them give 155 bits, 19
  // bytes, and fail.
  std::vector<unsigned char> bytes(needed > 20 ? needed : 20);
  const unsigned long decoded = decodeDigits(input.data(), input.size(), bytes.data());
  if (decoded != 20) return false;
  std::memcpy(digest.data(), bytes.data(), 20);
  return true;
}

}  // namespace sti
