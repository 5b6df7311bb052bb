#pragma once

#include <string>

#include "sti/arrayx.h"

namespace sti {

// The RFC 4648 Base32 alphabet (values 0 to 31).
extern const char base32Chars[];
// Characters "0" to "Z" in code order with their values; 255 marks a
// character that is not a digit.
struct Base32LookupEntry {
  char character;
  unsigned char value;
};
extern const Base32LookupEntry base32Lookup[43];

// Base32 without "=" fill, for 20-byte digests and other data. Decoding
// ignores letter case and skips characters that are not digits. Stateless;
// usable from any thread.
class CBase32 {
 public:
  static int EncodeLengthBase32(int bytes);
  static int DecodeLengthBase32(int characters);

  static std::string EncodeBase32(const unsigned char* data, unsigned int length);
  // Returns the number of characters examined; when the capacity is below
  // DecodeLengthBase32(length), returns that length and decodes nothing.
  static int DecodeBase32(const char* text, unsigned int length, unsigned char* output, unsigned int capacity);

  // outputLength: room on entry; the characters written (no NUL), or 0 when
  // the room is too small.
  static void encode(const unsigned char* data, unsigned long length, char* output, unsigned long& outputLength);
  // outputLength: room on entry; the whole bytes the digits carry, or 0
  // when the room is below DecodeLengthBase32(length).
  static void decode(const char* text, unsigned long length, unsigned char* output, unsigned long& outputLength);

  static void encodeHash(const sti::arrayx<unsigned char, 20>& digest, std::string& output);
  // False, with the digest zeroed, unless the text carries exactly 20
  // bytes.
  static bool decodeHash(const std::string& input, sti::arrayx<unsigned char, 20>& digest);

 private:
  // Decodes into output (at least DecodeLengthBase32(length) bytes);
  // returns the number of whole bytes the digits carry.
  static unsigned long decodeDigits(const char* text, unsigned long length, unsigned char* output);
};

}  // namespace sti
