/*
 * Converts between raw bytes and text for the transfer engine: ids to hexadecimal or Base64,
 * strings to and from percent escapes, outside text to well-formed UTF-8. Two escaping styles live
 * side by side; they keep different characters and treat a bad escape differently, so text should
 * be decoded by the counterpart of its encoder. In the second style the string versions wrap the
 * C-buffer versions through a scratch buffer sized for the worst case. HexPairValue serves the id
 * reader and both decoders, and no call leaves state behind for the next.
 */
#include "FileTransfer/StringTools.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

#include "sti/Base64.h"
#include "sti/NumToStr.h"

namespace SVTools {

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";

// Byte positions of an id in the order its text shows them.
constexpr int kTextOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
// Offsets of the sixteen digit pairs inside an id text.
constexpr int kPairOffsets[16] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};

// 32 hexadecimal digits and four dashes; the terminating NUL is not counted.
constexpr size_t kIdTextLength = 36;
// 16 bytes in Base64 without fill are 22 characters, with fill 24.
constexpr size_t kMaxUidDigits = 24;

// The shift of the light scrambling of CodeStr/EncodeStr.
constexpr unsigned char kScrambleShift = 3;

// Small conversions run in a stack buffer, larger ones on the heap.
constexpr size_t kStackBufferSize = 64;

// Unlike KeptByUrlEncode, this set leaves out '-', '_' and '.', so "a-b" becomes "a%2db" in a link
// value.
bool KeptByURLEncode2(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
  return c == '~' || c == '!' || c == '*' || c == '(' || c == ')' || c == '\'';
}

bool KeptByUrlEncode(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
  // strchr also finds the NUL that ends its list, so without the first test a zero byte would
  // count as kept.
  return c != '\0' && std::strchr("-_.!~*'()", c) != nullptr;
}

// A buffer of n bytes that lives on the stack when n is small.
class ScratchBuffer {
 public:
  // The bytes start out unset, so they must be written before they are read. m_data may point at
  // m_stack inside this very object, so a buffer has to stay where it was built. A size of 64
  // still uses the stack array, 65 goes to the heap.
  explicit ScratchBuffer(size_t size) {
    if (size > kStackBufferSize) {
      m_heap.reset(new char[size]);
      m_data = m_heap.get();
    } else {
      m_data = m_stack;
    }
  }
  char* data() { return m_data; }

 private:
  char m_stack[kStackBufferSize];
  std::unique_ptr<char[]> m_heap;
  char* m_data;
};

}  // namespace

std::string char2hex(char value) {
  // Where char is signed, 0xE9 is negative and its shift would index before the table; the cast
  // makes it "e9".
  const unsigned char byte = static_cast<unsigned char>(value);
  std::string text(2, '0');
  text[0] = kLowerHex[byte >> 4];
  text[1] = kLowerHex[byte & 0x0f];
  return text;
}

// kTextOrder reverses the first four bytes and each of the next two pairs, so an id starting 00 01
// 02 03 04 05 06 07 prints as "03020100-0504-0706"; the last eight bytes keep their order.
std::string StringTools::fid2str(const UID& id) {
  char text[kIdTextLength + 1];
  std::snprintf(text, sizeof(text),
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                id[kTextOrder[0]], id[kTextOrder[1]], id[kTextOrder[2]], id[kTextOrder[3]],
                id[kTextOrder[4]], id[kTextOrder[5]], id[kTextOrder[6]], id[kTextOrder[7]],
                id[kTextOrder[8]], id[kTextOrder[9]], id[kTextOrder[10]], id[kTextOrder[11]],
                id[kTextOrder[12]], id[kTextOrder[13]], id[kTextOrder[14]], id[kTextOrder[15]]);
  return std::string(text, kIdTextLength);
}

bool StringTools::GUIDString2UID(const std::string& text, UID& id) {
  if (text.empty()) return false;
  const size_t offset = text[0] == '{' ? 1 : 0;
  // A leading brace demands room for a closing one too, 38 characters in all, but neither that
  // character nor the dashes are checked.
  if (text.size() < kIdTextLength + 2 * offset) return false;
  for (int i = 0; i < 16; ++i) {
    // A malformed pair stores the low byte of -1; callers compare the id.
    id[kTextOrder[i]] = static_cast<unsigned char>(HexPairValue(text.c_str() + offset + kPairOffsets[i]));
  }
  return true;
}

std::string StringTools::UID2String(const UID& id, bool urlSafe) {
  // Zero-filled and one byte longer than the 24 characters, so the text ends in a NUL even if the
  // encoder adds none.
  char text[kMaxUidDigits + 1] = {};
  unsigned long length = sizeof(text);
  sti::CBase64::encode(id.data(), id.size(), text, length, urlSafe);
  return std::string(text);
}

bool StringTools::String2UID(const std::string& text, UID& id) {
  // The decoder writes as much as the text yields, so only a text whose
  // digits (before the first "=") can make 16 bytes is decoded at all.
  const size_t digits = std::min(text.find('='), text.size());
  if (digits > kMaxUidDigits) return false;
  // The 24 digits let through above can yield 18 bytes, which is exactly this size.
  unsigned char bytes[kMaxUidDigits / 4 * 3] = {};
  unsigned long length = sizeof(bytes);
  sti::CBase64::decode(text.data(), digits, bytes, length);
  // Decoding went to a local array, so a text of the wrong length leaves id untouched.
  if (length != id.size()) return false;
  std::memcpy(id.data(), bytes, id.size());
  return true;
}

void StringTools::ByteArr2UID(const unsigned char* bytes16, UID& id) {
  std::memcpy(id.data(), bytes16, id.size());
}

void StringTools::UID2ByteArr(const UID& id, unsigned char* bytes16) {
  std::memcpy(bytes16, id.data(), id.size());
}

int StringTools::HexPairValue(const char* pair) {
  const int high = sti::HexDigitValue(pair[0]);
  // Stops before the second character is read, which matters when the first is the NUL that ends
  // the text.
  if (high < 0) return -1;
  const int low = sti::HexDigitValue(pair[1]);
  if (low < 0) return -1;
  return high * 16 + low;
}

// Letters are folded to upper case before 55 is taken off, so "3f" gives 16 * 3 + 15 = 63. Unlike
// HexPairValue there is no error result: the caller must pass two hexadecimal digits.
char StringTools::x2c(const unsigned char* pair) {
  auto digit = [](unsigned char c) -> int {
    if (c <= 64) return c - 48;
    return std::toupper(c) - 55;
  };
  return static_cast<char>(static_cast<unsigned char>(16 * digit(pair[0]) + digit(pair[1])));
}

std::string StringTools::hexEncode(const unsigned char& byte) {
  std::string text = "%";
  text += kUpperHex[byte >> 4];
  text += kUpperHex[byte & 0x0f];
  return text;
}

std::string StringTools::URLEncode2(const std::string& text) {
  std::string encoded;
  encoded.reserve(text.size() * 3);
  for (char c : text) {
    if (KeptByURLEncode2(static_cast<unsigned char>(c))) {
      encoded += c;
    } else {
      encoded += '%';
      encoded += char2hex(c);
    }
  }
  return encoded;
}

std::string StringTools::URLDecode(const std::string& text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Both digits must lie inside the text: in "%41" i + 2 is 2, below the size 3, and 'A'
    // results, while the "%" of "a%4" is copied as it stands.
    const int escaped = c == '%' && i + 2 < text.size() ? HexPairValue(text.c_str() + i + 1) : -1;
    if (c == '+') {
      decoded += ' ';
    } else if (escaped >= 0) {
      decoded += static_cast<char>(escaped);
      i += 2;
    } else {
      decoded += c;
    }
  }
  return decoded;
}

std::string StringTools::URLEncode(const std::string& text) { return text; }

void StringTools::UrlEncode(const char* source, char* buffer, unsigned size) {
  if (size == 0) return;
  unsigned used = 0;
  for (const char* p = source; *p != '\0'; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    // The extra 1 in the test below reserves the NUL. With size 5, "ab/" stops after "ab", because
    // 2 used + 3 needed + 1 is 6.
    const unsigned need = (c == ' ' || KeptByUrlEncode(c)) ? 1 : 3;
    // Cut rather than overrun: a character is written whole or not at all.
    if (used + need + 1 > size) break;
    if (c == ' ') {
      buffer[used++] = '+';
    } else if (need == 1) {
      buffer[used++] = static_cast<char>(c);
    } else {
      buffer[used++] = '%';
      buffer[used++] = kUpperHex[c >> 4];
      buffer[used++] = kUpperHex[c & 0x0f];
    }
  }
  buffer[used] = '\0';
}

int StringTools::UrlDecode(const char* source, char* buffer) {
  int written = 0;
  for (const char* p = source; *p != '\0'; ++p) {
    if (*p == '+') {
      buffer[written++] = ' ';
    } else if (*p == '%') {
      // Look at the next two characters only when both exist.
      int value = -1;
      if (p[1] != '\0' && p[2] != '\0') value = HexPairValue(p + 1);
      if (value >= 0) {
        buffer[written++] = static_cast<char>(value);
        p += 2;
      } else {
        // Only the "%" is replaced; the characters after it are read on their own, so "%zz"
        // becomes "?zz", where URLDecode keeps "%zz".
        buffer[written++] = '?';
      }
    } else {
      buffer[written++] = *p;
    }
  }
  buffer[written] = '\0';
  return written;
}

std::string StringTools::UrlEncodeString(const std::string& text) {
  // Every byte takes at most three characters, so this never cuts.
  const size_t size = 3 * text.size() + 3;
  ScratchBuffer buffer(size);
  // The source is read as a C string, so nothing after a zero byte in text is encoded.
  UrlEncode(text.c_str(), buffer.data(), static_cast<unsigned>(size));
  return std::string(buffer.data());
}

std::string StringTools::UrlDecodeString(const std::string& text) {
  size_t percents = 0;
  for (char c : text) percents += c == '%' ? 1 : 0;
  const size_t size = text.size() + 2 * percents + 10;
  ScratchBuffer buffer(size);
  UrlDecode(text.c_str(), buffer.data());
  // An escaped zero ends the result: "a%00b" gives "a", whereas URLDecode returns all three bytes.
  return std::string(buffer.data());
}

std::size_t StringTools::Utf8HeadLength(const std::string& text, std::size_t limit) {
  if (text.size() <= limit) return text.size();
  const auto continuation = [&](std::size_t at) { return (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80; };
  // text[end] is the first byte dropped; while it continues a sequence, the cut moves back to that
  // sequence's lead. For 61 C3 A9 with limit 2, A9 moves the cut to 1, where C3 stops it, and only
  // "a" is kept.
  std::size_t end = limit;
  while (end > 0 && limit - end < 3 && continuation(end)) --end;
  return continuation(end) ? limit : end;
}

std::string StringTools::Trim(const std::string& text) { return sti::Trimmed(text); }

// The lead byte is read unchecked, so pos must be below text.size(). The lead fixes the length
// and, for four values, tighter bounds on the second byte: ED A0 80 is refused because A0 exceeds
// 9F, while ED 9F BF passes.
std::size_t StringTools::Utf8SequenceLength(const std::string& text, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  if (lead < 0x80) return 1;
  std::size_t length;
  unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // past U+10FFFF
  } else {
    // 80 to BF only continue a sequence, C0 and C1 could only start overlong forms, and F5 upwards
    // lies past U+10FFFF.
    return 0;
  }
  // Has to come before the reads below; a sequence cut off by the end of the text counts as
  // malformed.
  if (text.size() - pos < length) return 0;
  if (byte(pos + 1) < low || byte(pos + 1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(pos + i) < 0x80 || byte(pos + i) > 0xBF) return 0;
  }
  return length;
}

bool StringTools::IsValidUtf8(const std::string& text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t length = Utf8SequenceLength(text, pos);
    if (length == 0) return false;
    pos += length;
  }
  return true;
}

std::string StringTools::MakeValidText(const std::string& text) {
  const std::string cut = text.substr(0, text.find('\0'));
  if (IsValidUtf8(cut)) return cut;
  std::string valid;
  valid.reserve(cut.size() + 8);
  for (std::size_t pos = 0; pos < cut.size();) {
    const std::size_t length = Utf8SequenceLength(cut, pos);
    if (length == 0) {
      valid += "\xEF\xBF\xBD";
      // Steps over one byte only, so a good character after a broken sequence survives: E2 82 41
      // becomes two replacements and "A". Each replacement takes three bytes, so the result can be
      // longer than the input.
      ++pos;
    } else {
      valid.append(cut, pos, length);
      pos += length;
    }
  }
  return valid;
}

// Any single character of delimiters separates, and empty pieces are kept: "a,,b" gives "a", ""
// and "b", and "a," gives "a" and "". An empty text never enters the loop and gives no pieces.
std::vector<std::string> StringTools::Split(const std::string& text, const std::string& delimiters) {
  std::vector<std::string> pieces;
  size_t start = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    pos = text.find_first_of(delimiters, start);
    if (pos == std::string::npos) {
      pieces.push_back(Trim(text.substr(start)));
      break;
    }
    pieces.push_back(Trim(text.substr(start, pos - start)));
    start = pos + 1;
  }
  return pieces;
}

// Every item, the last included, gets a and b before it and c after it: x and y with "<", "-" and
// ";" give "<-x;<-y;".
std::string StringTools::Join(const std::vector<std::string>& items, const char* a, const char* b,
                              const char* c) {
  std::string joined;
  for (const std::string& item : items) {
    joined += a;
    joined += b;
    joined += item;
    joined += c;
  }
  return joined;
}

std::string StringTools::FormatEx(const char* format, ...) {
  char buffer[kFormatBufferSize] = {};
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);
  return std::string(buffer);
}

std::string StringTools::LoadString2(unsigned) { return std::string(); }

bool StringTools::IsStringEmail(const char*) { return true; }

std::string StringTools::GetNameFromEmail(const char* address) {
  // Constructing a std::string from a null pointer is undefined, so null is read as empty text.
  const std::string text = address != nullptr ? address : "";
  const size_t at = text.find('@');
  return at == std::string::npos ? text : text.substr(0, at);
}

// Reverses the bytes and adds 3 to each, wrapping past 255: "abc" becomes "cba", then "fed".
std::string StringTools::CodeStr(const std::string& text) {
  std::string coded(text.rbegin(), text.rend());
  for (char& c : coded) c = static_cast<char>(static_cast<unsigned char>(c) + kScrambleShift);
  return coded;
}

// Undoes CodeStr, whatever its name suggests: "fed" is reversed to "def" and lowered by 3 to
// "abc". The shift must stay the same in both.
std::string StringTools::EncodeStr(const std::string& text) {
  std::string plain(text.rbegin(), text.rend());
  for (char& c : plain) c = static_cast<char>(static_cast<unsigned char>(c) - kScrambleShift);
  return plain;
}

}  // namespace SVTools
