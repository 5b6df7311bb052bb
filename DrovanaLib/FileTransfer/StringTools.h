#pragma once

#include <string>
#include <vector>

#include "sti/arrayx.h"

namespace SVTools {

// The two lower-case hexadecimal digits of a byte, high digit first.
std::string char2hex(char value);

// Stateless text helpers of the transfer engine: the id texts that name
// per-transfer files and travel in links, the URL encoders of link query
// strings and user messages, and general splitting and formatting.
// Every function is static and safe on any thread.
class StringTools {
 public:
  typedef sti::arrayx<unsigned char, 16> UID;

  // Id text: 36 lower-case hex characters in 8-4-4-4-12 groups; the first
  // three groups are the little-endian fields of the usual GUID layout.
  static std::string fid2str(const UID& id);
  // Reads an id text, optionally led by "{"; false only for a short text.
  static bool GUIDString2UID(const std::string& text, UID& id);
  // Base64 of the 16 bytes with "=" fill (24 characters).
  static std::string UID2String(const UID& id, bool urlSafe);
  // True only when the text decodes to exactly 16 bytes (either alphabet).
  static bool String2UID(const std::string& text, UID& id);
  static void ByteArr2UID(const unsigned char* bytes16, UID& id);
  static void UID2ByteArr(const UID& id, unsigned char* bytes16);

  // 0..255 for two hexadecimal digits, -1 when either is not one.
  static int HexPairValue(const char* pair);
  static char x2c(const unsigned char* pair);
  static std::string hexEncode(const unsigned char& byte);

  // Link values: keeps 0-9 A-Z a-z ~ ! * ( ) ', escapes the rest as %xx.
  static std::string URLEncode2(const std::string& text);
  // "+" is a space, %XX a byte (zero included); a bad "%" stays as it is.
  static std::string URLDecode(const std::string& text);
  static std::string URLEncode(const std::string& text);
  // User messages: space as "+", %XX upper-case, - _ . ! ~ * ' ( ) kept.
  // Writes at most size bytes, always NUL-terminated when size > 0.
  static void UrlEncode(const char* source, char* buffer, unsigned size);
  // Writes at most strlen(source) + 1 bytes; returns the bytes before NUL.
  static int UrlDecode(const char* source, char* buffer);
  static std::string UrlEncodeString(const std::string& text);
  static std::string UrlDecodeString(const std::string& text);

  // Length of the well-formed UTF-8 sequence at text[pos] (1 to 4), or 0
  // for a byte that starts none (overlong forms, surrogates and values past
  // U+10FFFF included).
  static std::size_t Utf8SequenceLength(const std::string& text, std::size_t pos);
  static bool IsValidUtf8(const std::string& text);
  // Text taken from outside as we store it: cut at its first NUL, every
  // byte that is not well-formed UTF-8 replaced with U+FFFD.
  static std::string MakeValidText(const std::string& text);
  // How many bytes of `text`, at most `limit`, to keep so that no UTF-8
  // sequence is cut apart. A sequence is at most four bytes: where more
  // continuation bytes stand in a row the text is not UTF-8, and it is cut
  // at `limit` (going back further could keep nothing).
  static std::size_t Utf8HeadLength(const std::string& text, std::size_t limit);

  static std::string Trim(const std::string& text);
  static std::vector<std::string> Split(const std::string& text, const std::string& delimiters);
  static std::string Join(const std::vector<std::string>& items, const char* a, const char* b,
                          const char* c);
  // printf-style; the result holds at most kFormatBufferSize - 1 characters.
  static std::string FormatEx(const char* format, ...) __attribute__((format(printf, 1, 2)));
  static std::string LoadString2(unsigned id);
  static bool IsStringEmail(const char* text);
  static std::string GetNameFromEmail(const char* address);
  static std::string CodeStr(const std::string& text);
  static std::string EncodeStr(const std::string& text);

  static constexpr unsigned kFormatBufferSize = 8096;
};

}  // namespace SVTools
