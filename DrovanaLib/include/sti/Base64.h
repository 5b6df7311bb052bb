#pragma once

#include <string>

namespace sti {

// Base64 of RFC 4648 with "=" fill and no line breaks, in the standard or
// the URL-safe alphabet, and the short digit form of unsigned numbers in the
// same alphabets. Decoding accepts both alphabets and unpadded text.
// Stateless; usable from any thread.
class CBase64 {
 public:
  static const char Base64Table[];
  static const char Base64UrlTable[];
  // Digit value per character code: both alphabets, -1 for the rest.
  static const long long DecodeTable[256];

  // outputLength: the room in characters on entry. When the text and its
  // NUL fit, they are written and outputLength becomes the text length plus
  // one; otherwise the output stops where the room ends and outputLength
  // keeps its value.
  static void encode(const unsigned char* data, unsigned long length, char* output, unsigned long& outputLength,
                     bool urlSafe);
  // Decodes up to the first "=" or the end. outputLength receives the bytes
  // produced, 0 for an invalid text. The output must hold
  // 3 * ceil(length / 4) bytes.
  static void decode(const char* text, unsigned long length, unsigned char* output, unsigned long& outputLength);
  // The same, writing at most `capacity` bytes: a text that would need more
  // gives 0.
  static void decode(const char* text, unsigned long length, unsigned char* output, unsigned long capacity,
                     unsigned long& outputLength);

  // Most significant digit first, no leading zero digit, no fill; 0 gives
  // the empty text.
  static void encodeValue(unsigned long long value, std::string& output, bool urlSafe);
  // value * 64 + digit for each character, either alphabet; a character
  // outside both counts as -1 (wrapping). Not validated.
  static void decodeValue(const std::string& input, unsigned long long& value);
};

}  // namespace sti
