/*
 * Parses HTTP request and reply headers that may arrive in pieces, and keeps their fields under
 * lower-cased names. The request and reply classes read their first line themselves, set a flag
 * once it is accepted, and hand what follows to CHttpHeader::parse, which feeds the state machine
 * in parseChar. Progress lives in members, so one object parses one incoming header. An unfinished
 * first line is kept by a request but not by a reply, which decides what the caller has to feed
 * next. Numeric fields and Basic credentials are decoded only when asked for.
 */
#include "net/HttpHeader.h"

#include <strings.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sti/Base64.h"
#include "sti/NumToStr.h"

namespace sti {

// The field names have to be lower-case: getTransferEncoding and getAuthorization look them up in
// m_fields directly, without lower().
const std::string CONTENT_TYPE_KEY = "content-type";
const std::string CONTENT_LENGTH_KEY = "content-length";
const std::string TRANSFER_ENCODING_KEY = "transfer-encoding";
const std::string AUTHORIZATION_KEY = "authorization";
const std::string BASIC_AUTH_TOKEN = "basic";

// The order has to match the values e7Bit (0) to eBinary (4), since parseEncoding casts the index
// and setTransferEncoding indexes with the value.
const char* const transferEncodingStr[5] = {"7bit", "8bit", "base64", "quoted-printable",
                                            "binary"};

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// A decimal integer, blanks around it allowed, with a leading sign when
// signAllowed; false for anything else and for a value outside
// [minimum, maximum]. Peers' numbers are never read past what fits.
bool parseDecimal(const std::string& text, bool signAllowed, long long minimum, long long maximum,
                  long long& value) {
  std::string::size_type at = 0;
  while (at < text.size() && isBlank(text[at])) ++at;
  bool negative = false;
  if (signAllowed && at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  const std::string::size_type digitsStart = at;
  // The largest magnitude the range allows on this side of 0 (for a
  // minimum of LLONG_MIN one past LLONG_MAX).
  unsigned long long limit = 0;
  // A range without positive values leaves the limit at 0, so an unsigned text passes only as
  // zero.
  if (!negative && maximum > 0) limit = static_cast<unsigned long long>(maximum);
  // Adding 1 before negating avoids overflow for LLONG_MIN. For a minimum of -128 this gives 127 +
  // 1 = 128.
  if (negative && minimum < 0) limit = static_cast<unsigned long long>(-(minimum + 1)) + 1;
  unsigned long long magnitude = 0;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
    const unsigned digit = static_cast<unsigned>(text[at] - '0');
    // Tested before multiplying, so magnitude cannot wrap. With a limit of 255, "256" reaches
    // magnitude 25, equal to 255 / 10, and the digit 6 exceeds 255 % 10 = 5.
    if (magnitude > limit / 10 || (magnitude == limit / 10 && digit > limit % 10)) return false;
    magnitude = magnitude * 10 + digit;
  }
  // Empty text, blanks alone and a lone sign end here.
  if (at == digitsStart) return false;
  while (at < text.size() && isBlank(text[at])) ++at;
  if (at != text.size()) return false;
  if (negative) {
    // A magnitude of LLONG_MAX + 1 does not fit before negation, so 1 is taken off first and
    // subtracted again afterwards: 128 becomes -127 - 1.
    value = magnitude == 0 ? 0 : -static_cast<long long>(magnitude - 1) - 1;
  } else {
    value = static_cast<long long>(magnitude);
  }
  // The limit bounds only the distance from 0; this also refuses 5 for a range of 10 to 20.
  // `value` has been overwritten by then, so callers must not use it after false.
  return value >= minimum && value <= maximum;
}

// Splits at every single blank: two blanks in a row give an empty piece.
std::vector<std::string> splitAtBlanks(const std::string& text) {
  std::vector<std::string> pieces;
  std::string::size_type start = 0;
  for (;;) {
    const std::string::size_type blank = text.find(' ', start);
    if (blank == std::string::npos) {
      // The rest is added even when empty, so the result has at least one piece and parseReply may
      // read pieces[0] unchecked. A blank at the end of the text gives an empty last piece.
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, blank - start));
    start = blank + 1;
  }
}

// Exactly digit, '.', digit.
bool parseVersion(const std::string& text, int& major, int& minor) {
  if (text.size() != 3 || !std::isdigit(static_cast<unsigned char>(text[0])) ||
      text[1] != '.' || !std::isdigit(static_cast<unsigned char>(text[2])))
    return false;
  major = text[0] - '0';
  minor = text[2] - '0';
  return true;
}

// Cut from both ends of a header value: all white space, line ends too.
const char* const kValueBlanks = " \t\r\n\v\f";

// strchr also finds the terminating NUL of its string, so '\0' has to be ruled out first.
bool isBlankOrLineEnd(char c) { return c != '\0' && std::strchr(kValueBlanks, c) != nullptr; }

bool startsWithIgnoringCase(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() &&
         strncasecmp(text.c_str(), prefix.c_str(), prefix.size()) == 0;
}

}  // namespace

// The whole name has to match: "BASE64" gives eBase64, while "chunked" is not in the table and
// gives eUnknownEncoding.
CHttpHeader::TransferEncoding parseEncoding(const char* text) {
  if (text == nullptr || *text == '\0') return CHttpHeader::eNoEncoding;
  for (int i = 0; i < 5; ++i)
    if (strcasecmp(text, transferEncodingStr[i]) == 0)
      return static_cast<CHttpHeader::TransferEncoding>(i);
  return CHttpHeader::eUnknownEncoding;
}

// ----------------------------------------------------------------- CHttpHeader

CHttpHeader::CHttpHeader(const CHttpHeader& other) : m_fields(other.m_fields) {}

CHttpHeader& CHttpHeader::operator=(const CHttpHeader& other) {
  if (this != &other) m_fields = other.m_fields;
  return *this;
}

std::string CHttpHeader::lower(const std::string& text) {
  std::string result(text);
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF, which a plain char above 127 can be.
  for (char& c : result) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return result;
}

void CHttpHeader::setValue(const std::string& name, const std::string& value) {
  m_fields[lower(name)] = value;
}

void CHttpHeader::setValue(const std::string& name, unsigned int value) {
  setValue(name, std::to_string(value));
}

// An absent field and an empty one both give an empty string; hasKey tells them apart.
std::string CHttpHeader::getValue(const std::string& name) const {
  auto it = m_fields.find(lower(name));
  return it == m_fields.end() ? std::string() : it->second;
}

bool CHttpHeader::getNumericValue(const std::string& name, long long minimum, long long maximum,
                                  long long& value) const {
  return parseDecimal(getValue(name), true, minimum, maximum, value);
}

int CHttpHeader::getNumericValue(const std::string& name) const {
  long long value = 0;
  return getNumericValue(name, INT_MIN, INT_MAX, value) ? static_cast<int>(value) : 0;
}

bool CHttpHeader::hasKey(const std::string& name) const {
  return m_fields.count(lower(name)) != 0;
}

void CHttpHeader::removeValue(const std::string& name) { m_fields.erase(lower(name)); }

void CHttpHeader::setContentType(const std::string& type) { setValue(CONTENT_TYPE_KEY, type); }
std::string CHttpHeader::getContentType() const { return getValue(CONTENT_TYPE_KEY); }
bool CHttpHeader::hasContentType() const { return hasKey(CONTENT_TYPE_KEY); }

long CHttpHeader::getContentLength() const {
  const std::string text = getValue(CONTENT_LENGTH_KEY);
  if (text.empty()) return 0;
  long long length = 0;
  // Signs are refused, so "+5" gives -1 like other malformed text. A value of blanks alone gives
  // -1 too, as only an empty one counts as 0.
  return parseDecimal(text, false, 0, LONG_MAX, length) ? static_cast<long>(length) : -1;
}
bool CHttpHeader::hasContentLength() const { return hasKey(CONTENT_LENGTH_KEY); }

void CHttpHeader::setContentLength(unsigned long length) {
  setValue(CONTENT_LENGTH_KEY, std::to_string(length));
}

CHttpHeader::TransferEncoding CHttpHeader::getTransferEncoding() const {
  auto it = m_fields.find(TRANSFER_ENCODING_KEY);
  if (it == m_fields.end() || it->second.empty()) return eNoEncoding;
  return parseEncoding(it->second.c_str());
}

bool CHttpHeader::hasTransferEncoding() const { return hasKey(TRANSFER_ENCODING_KEY); }

void CHttpHeader::setTransferEncoding(TransferEncoding encoding) {
  // Keeps the index inside the table. eNoEncoding and eUnknownEncoding leave a field set earlier
  // as it is.
  if (encoding < e7Bit || encoding > eBinary) return;
  setValue(TRANSFER_ENCODING_KEY, transferEncodingStr[encoding]);
}

void CHttpHeader::setAuthorization(const std::string& user, const std::string& password) {
  if (user.size() + password.size() > 255) return;
  const std::string credentials = user + ":" + password;
  // Four characters for every three bytes begun, plus one. "user:pw" has 7 bytes, so (7 + 2) / 3 =
  // 3 groups and 13 characters of room.
  std::vector<char> text(4 * ((credentials.size() + 2) / 3) + 1);
  unsigned long length = text.size();
  CBase64::encode(reinterpret_cast<const unsigned char*>(credentials.data()), credentials.size(),
                  text.data(), length, false);
  // A length of 0 would wrap in `length - 1` below, and one beyond the buffer would read past its
  // end.
  if (length == 0 || length > text.size()) return;
  setValue(AUTHORIZATION_KEY, "Basic " + std::string(text.data(), length - 1));
}

EStatus CHttpHeader::getAuthorization(std::string& user, std::string& password) const {
  auto it = m_fields.find(AUTHORIZATION_KEY);
  if (it == m_fields.end()) return eFail;
  std::string value = Trimmed(it->second, kValueBlanks);
  if (!startsWithIgnoringCase(value, BASIC_AUTH_TOKEN)) return eFail;
  // The scheme is cut off by the token's length, then the blanks between it and the credentials
  // are trimmed.
  value = Trimmed(value.substr(BASIC_AUTH_TOKEN.size()), kValueBlanks);
  // Three bytes for every four characters begun, plus one: 12 characters give room for 10 bytes.
  std::vector<unsigned char> decoded(3 * ((value.size() + 3) / 4) + 1);
  unsigned long length = 0;
  CBase64::decode(value.data(), value.size(), decoded.data(), length);
  if (length > decoded.size()) return eFail;
  const std::string text(reinterpret_cast<const char*>(decoded.data()), length);
  // The first colon divides the two, so a password may contain colons: "a:b:c" gives user "a" and
  // password "b:c". The outputs are written only from here on, and stay unchanged on failure.
  const std::string::size_type colon = text.find(':');
  if (colon == std::string::npos) return eFail;
  user = text.substr(0, colon);
  password = text.substr(colon + 1);
  return eSuccess;
}

bool CHttpHeader::hasAuthorization() const { return hasKey(AUTHORIZATION_KEY); }

// Takes one character and returns eTryLater while the header goes on. For "A: b" CR LF the states
// run 0, 1, 2, 3, 4 and back to 0, where the field is stored; a further CR LF leads through 5 to 6
// and eSuccess. States 0 and 2 pass a character they do not use to the next state, so it is not
// lost.
EStatus CHttpHeader::parseChar(char c) {
  switch (m_parseState) {
    case 0:  // start of a line
      if (c == '\r') {
        m_parseState = 5;
        return eTryLater;
      }
      m_parseState = 1;
      return parseChar(c);
    case 1:  // name
      if (c == '\r' || c == '\n') return eFail;  // a line without ':'
      if (c == ':') {
        m_parseState = 2;
        return eTryLater;
      }
      if (m_parseName.size() >= kMaxLineLength) return eFail;
      m_parseName += c;
      return eTryLater;
    case 2:  // white space after the colon
      if (isBlankOrLineEnd(c)) return eTryLater;
      m_parseState = 3;
      return parseChar(c);
    case 3:  // value
      if (c == '\r') {
        m_parseState = 4;
        return eTryLater;
      }
      if (m_parseValue.size() >= kMaxLineLength) return eFail;
      m_parseValue += c;
      return eTryLater;
    case 4:  // after the CR of a field line
      if (c != '\n') return eFail;
      // The limit counts distinct names. A repeated name replaces the earlier value and adds no
      // entry, so it still passes when the map is full.
      if (m_fields.size() >= kMaxFields && !hasKey(m_parseName)) return eFail;
      setValue(m_parseName, m_parseValue);
      m_parseName.clear();
      m_parseValue.clear();
      m_parseState = 0;
      return eTryLater;
    case 5:  // CR of the blank line seen
      if (c != '\n') return eFail;
      m_parseState = 6;
      return eSuccess;
    default:  // done: the rest belongs to the body
      // Characters fed after the end are dropped and the answer is eTryLater again, so a caller
      // has to stop at the first eSuccess.
      return eTryLater;
  }
}

EStatus CHttpHeader::parse(const char* begin, const char* end, const char*& next) {
  next = begin;
  for (const char* p = begin; p < end; ++p) {
    const EStatus status = parseChar(*p);
    if (status != eTryLater) {
      // Steps past the character that decided the result, on failure as well as on success.
      next = p + 1;
      return status;
    }
  }
  next = end;
  return eTryLater;
}

// ---------------------------------------------------------- CHttpRequestHeader

CHttpRequestHeader::CHttpRequestHeader() = default;

CHttpRequestHeader::CHttpRequestHeader(const std::string& method, const URL& url, int major,
                                       int minor)
    : m_method(method), m_url(url), m_major(major), m_minor(minor) {}

// The request line collected so far and its flag are not copied, so the copy would parse from a
// request line again.
CHttpRequestHeader::CHttpRequestHeader(const CHttpRequestHeader& other)
    : CHttpHeader(other),
      m_method(other.m_method),
      m_url(other.m_url),
      m_major(other.m_major),
      m_minor(other.m_minor) {}

CHttpRequestHeader& CHttpRequestHeader::operator=(const CHttpRequestHeader& other) {
  if (this == &other) return *this;
  CHttpHeader::operator=(other);
  m_method = other.m_method;
  m_url = other.m_url;
  m_major = other.m_major;
  m_minor = other.m_minor;
  return *this;
}

void CHttpRequestHeader::setRequest(const std::string& method, const URL& url, int major,
                                    int minor) {
  m_method = method;
  m_url = url;
  m_major = major;
  m_minor = minor;
}

void CHttpRequestHeader::getVersion(int& major, int& minor) const {
  major = m_major;
  minor = m_minor;
}

void CHttpRequestHeader::setProxy(const std::string& host, unsigned short port) {
  // Port 0 means that no port is written: "proxy" instead of "proxy:8080".
  setValue("host", port == 0 ? host : host + ":" + std::to_string(port));
}

EStatus CHttpRequestHeader::parseRequest(const std::string& line) {
  const std::vector<std::string> pieces = splitAtBlanks(line);
  if (pieces.empty() || pieces[0].empty()) return eInvalidMessage;
  m_method = pieces[0];
  if (pieces.size() < 2) return eInvalidMessage;
  m_url.setUrl(pieces[1]);
  if (pieces.size() < 3) {
    // A line of method and URL alone, such as "GET /a", counts as HTTP/0.9.
    m_major = 0;
    m_minor = 9;
    return eSuccess;
  }
  std::string version = pieces[2];
  // The prefix is searched in an upper-cased copy, so "http/1.1" is accepted too. Both strings
  // have the same length, so the position found also fits `version`.
  const std::string upper = [&] {
    std::string u(version);
    for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return u;
  }();
  const std::string::size_type at = upper.find("HTTP/");
  if (at != std::string::npos) version.erase(at, 5);
  return parseVersion(version, m_major, m_minor) ? eSuccess : eInvalidMessage;
}

EStatus CHttpRequestHeader::parse(const char* begin, const char* end, const char*& next) {
  next = begin;
  const char* p = begin;
  // Skipped once the line is accepted; later calls go straight to the fields. CRs are dropped
  // while collecting, so the line may end in LF or CR LF.
  if (!m_requestLineComplete) {
    for (; p < end && *p != '\n'; ++p) {
      if (*p == '\r') continue;
      if (m_requestLine.size() >= kMaxLineLength) return eInvalidMessage;
      m_requestLine += *p;
    }
    if (p == end) {
      next = end;
      return eMoreData;
    }
    const EStatus status = parseRequest(m_requestLine);
    if (status != eSuccess) return status;
    m_requestLineComplete = true;
    ++p;  // the LF
  }
  return CHttpHeader::parse(p, end, next);
}

// ------------------------------------------------------------ CHttpReplyHeader

CHttpReplyHeader::CHttpReplyHeader(Status status, const std::string& reason, int major,
                                   int minor)
    : m_status(status), m_reason(reason), m_major(major), m_minor(minor) {}

CHttpReplyHeader::CHttpReplyHeader(const CHttpReplyHeader& other)
    : CHttpHeader(other),
      m_status(other.m_status),
      m_reason(other.m_reason),
      m_major(other.m_major),
      m_minor(other.m_minor) {}

CHttpReplyHeader& CHttpReplyHeader::operator=(const CHttpReplyHeader& other) {
  if (this == &other) return *this;
  CHttpHeader::operator=(other);
  m_status = other.m_status;
  m_reason = other.m_reason;
  m_major = other.m_major;
  m_minor = other.m_minor;
  return *this;
}

void CHttpReplyHeader::getStatus(Status& status, std::string& reason) const {
  status = m_status;
  reason = m_reason;
}

void CHttpReplyHeader::getVersion(int& major, int& minor) const {
  major = m_major;
  minor = m_minor;
}

// "HTTP/1.1 200 OK" loses its first five characters and splits into "1.1", "200" and "OK". The
// version members are set before the later checks and may have changed on failure.
EStatus CHttpReplyHeader::parseReply(const std::string& line) {
  if (!startsWithIgnoringCase(line, "HTTP/")) return eInvalidMessage;
  const std::vector<std::string> pieces = splitAtBlanks(line.substr(5));
  if (!parseVersion(pieces[0], m_major, m_minor)) return eInvalidMessage;
  if (pieces.size() < 2) return eInvalidMessage;
  // The leading decimal digits; none read as 0. A code too long for the
  // enumeration stops growing instead of wrapping.
  long long code = 0;
  for (char c : pieces[1]) {
    if (!std::isdigit(static_cast<unsigned char>(c))) break;
    code = code * 10 + (c - '0');
    if (code > 0x7FFFFFFF) {
      code = 0x7FFFFFFF;
      break;
    }
  }
  // Codes without an enumerator, such as 302, are kept as their number, so code that switches on
  // the status has to expect others.
  m_status = static_cast<Status>(code);
  // The blank after the code is required, but the reason may be empty: "HTTP/1.1 204 " with its
  // closing blank passes.
  if (pieces.size() < 3) return eInvalidMessage;
  m_reason = pieces[2];
  return eSuccess;
}

EStatus CHttpReplyHeader::parse(const char* begin, const char* end, const char*& next) {
  next = begin;
  const char* p = begin;
  if (!m_statusLineComplete) {
    while (p < end && *p != '\r' && *p != '\n') ++p;
    if (p == end) return eMoreData;
    const std::string line(begin, p);
    if (*p == '\r') {
      ++p;
      // Waits for the character after the CR. Otherwise an LF arriving with the next piece would
      // reach the field parser as the start of a line and fail there.
      if (p == end) return eMoreData;
    }
    if (*p == '\n') ++p;
    const EStatus status = parseReply(line);
    if (status != eSuccess) return status;
    m_statusLineComplete = true;
  }
  return CHttpHeader::parse(p, end, next);
}

}  // namespace sti
