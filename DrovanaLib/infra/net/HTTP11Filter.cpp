#include "net/HTTP11Filter.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "sti/NumToStr.h"
#include "sti/OS.h"

namespace sti {

namespace {

const char POST1[] = "POST ";
const char POST2[] = "/ve2.php HTTP/1.1";
const char POST0[] = "/ve2.php HTTP/1.0";
const char GET1[] = "GET ";
const char GET2[] = "/test.txt HTTP/1.1";
const char GET0[] = "/test.txt HTTP/1.0";
const char CONTENT_LENGTH[] = "Content-Length";
const char HOST[] = "Host";
const char OK1[] = "HTTP/1.1 200 OK";
const char NOT_FOUND1[] = "HTTP/1.1 404 Not Found";
const char TRANSFER_ENCODING[] = "Transfer-Encoding";

// Offset of the LF ending the line that starts at `pos`, or npos.
std::size_t lineEnd(const char* data, std::size_t valid, std::size_t pos) {
  const void* lf = pos < valid ? std::memchr(data + pos, '\n', valid - pos) : nullptr;
  return lf == nullptr ? std::string::npos
                       : static_cast<std::size_t>(static_cast<const char*>(lf) - data);
}

// The line from `pos` up to `lf`, without its CR LF.
std::string lineText(const char* data, std::size_t pos, std::size_t lf) {
  std::size_t end = lf;
  if (end > pos && data[end - 1] == '\r') --end;
  return std::string(data + pos, end - pos);
}

bool contains(const std::string& text, const char* part) {
  return text.find(part) != std::string::npos;
}

// HTTP optional white space: blanks and tabs only.
const char* const kOptionalWhitespace = " \t";

// Digits of `base` (10 or 16) making up the whole text; false for none, for
// any other character or for a value beyond what a message can hold.
bool parseNumber(const std::string& text, int base, unsigned long& value) {
  if (text.empty()) return false;
  unsigned long long result = 0;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    else
      return false;
    result = result * base + digit;
    if (result > 0xFFFFFFFFULL) return false;
  }
  value = static_cast<unsigned long>(result);
  return true;
}

struct HeaderFields {
  bool hasContentLength = false;
  unsigned long contentLength = 0;
  bool chunked = false;
  std::size_t end = 0;  // offset behind the blank line
};

// The field lines from `pos` up to and including the blank line. 26 while
// the blank line has not arrived; 22 for a line that is not a field or a
// length that is not a number.
EStatus parseFields(const char* data, std::size_t valid, std::size_t pos, HeaderFields& fields) {
  for (;;) {
    const std::size_t lf = lineEnd(data, valid, pos);
    if (lf == std::string::npos) return eTryLater;
    const std::string line = lineText(data, pos, lf);
    pos = lf + 1;
    if (line.empty()) {
      fields.end = pos;
      return eSuccess;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) return eInvalidMessage;
    const std::string name = Trimmed(line.substr(0, colon), kOptionalWhitespace);
    const std::string value = Trimmed(line.substr(colon + 1), kOptionalWhitespace);
    if (strcasecmp(name.c_str(), CONTENT_LENGTH) == 0) {
      if (!parseNumber(value, 10, fields.contentLength)) return eInvalidMessage;
      fields.hasContentLength = true;
    } else if (strcasecmp(name.c_str(), TRANSFER_ENCODING) == 0) {
      std::string lowered(value);
      for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      fields.chunked = lowered.find("chunked") != std::string::npos;
    }
  }
}

// Walks a chunked body from `pos`: its decoded length and the offset behind
// its last chunk and trailer. With `out`, the chunk data is copied there.
EStatus walkChunks(const char* data, std::size_t valid, std::size_t pos, unsigned long& length,
                   std::size_t& end, unsigned char* out) {
  length = 0;
  for (;;) {
    std::size_t lf = lineEnd(data, valid, pos);
    if (lf == std::string::npos) return eTryLater;
    std::string sizeText = lineText(data, pos, lf);
    sizeText = Trimmed(sizeText.substr(0, sizeText.find(';')), kOptionalWhitespace);
    unsigned long size = 0;
    if (!parseNumber(sizeText, 16, size)) return eInvalidMessage;
    pos = lf + 1;
    if (size == 0) {
      // Trailer fields, if any, then the blank line.
      for (;;) {
        lf = lineEnd(data, valid, pos);
        if (lf == std::string::npos) return eTryLater;
        const bool blank = lineText(data, pos, lf).empty();
        pos = lf + 1;
        if (blank) {
          end = pos;
          return eSuccess;
        }
      }
    }
    if (size > CHTTP11Filter::kBufferSize) return eOutOfBounds;
    if (valid - pos < size + 2) return eTryLater;
    if (out != nullptr) std::memcpy(out + length, data + pos, size);
    length += size;
    pos += size;
    if (data[pos] == '\r') ++pos;
    if (data[pos] != '\n') return eInvalidMessage;
    ++pos;
  }
}

// The body behind a header: chunked, of a given length, or (for a reply
// without either) everything up to the end of the connection.
EStatus locateBody(const char* data, std::size_t valid, const HeaderFields& fields,
                   bool untilClose, bool closed, unsigned long& bodyLength, std::size_t& end,
                   bool& chunked) {
  chunked = fields.chunked;
  if (fields.chunked) return walkChunks(data, valid, fields.end, bodyLength, end, nullptr);
  if (!fields.hasContentLength && untilClose) {
    if (!closed) return eTryLater;
    bodyLength = static_cast<unsigned long>(valid - fields.end);
    end = valid;
    return eSuccess;
  }
  bodyLength = fields.contentLength;
  if (bodyLength > CHTTP11Filter::kBufferSize) return eOutOfBounds;
  if (valid - fields.end < bodyLength) return eTryLater;
  end = fields.end + bodyLength;
  return eSuccess;
}

}  // namespace

CHTTP11Filter::CHTTP11Filter() : m_mode(eServer) {}

EStatus CHTTP11Filter::SetHost(const std::string& host, unsigned short port,
                               const std::string& user, const std::string& password) {
  m_mode = eClient;
  m_host = host;
  m_port = port;
  m_user = user;
  m_password = password;
  return eSuccess;
}

EStatus CHTTP11Filter::SetHost(unsigned int address, unsigned short port,
                               const std::string& user, const std::string& password) {
  return SetHost(STI_OS::getDottedIP(address), port, user, password);
}

EStatus CHTTP11Filter::fillFromBelow() {
  const unsigned long valid = m_readBuffer.getValidSize();
  const unsigned long room = kBufferSize - valid;
  if (room == 0) return eSuccess;
  unsigned long got = 0;
  const EStatus status = readNext(room, m_readBuffer.getBuffer() + valid, got);
  m_readBuffer.updateValidSize(valid + got);
  return status;
}

EStatus CHTTP11Filter::parseServer(Message& message, bool closed) const {
  const char* data = reinterpret_cast<const char*>(m_readBuffer.getBuffer());
  const std::size_t valid = m_readBuffer.getValidSize();
  const std::size_t lf = lineEnd(data, valid, 0);
  if (lf == std::string::npos) return eTryLater;
  const std::string first = lineText(data, 0, lf);
  if (contains(first, GET1) && (contains(first, GET2) || contains(first, GET0))) {
    message.probe = true;
    message.headerEnd = message.end = lf + 1;
    message.bodyLength = 0;
    return eSuccess;
  }
  if (!contains(first, POST1) || !(contains(first, POST2) || contains(first, POST0)))
    return eNotFound;
  HeaderFields fields;
  const EStatus status = parseFields(data, valid, lf + 1, fields);
  if (status != eSuccess) return status;
  // A request with neither length nor chunks has an empty body.
  std::size_t end = 0;
  const EStatus body =
      locateBody(data, valid, fields, false, closed, message.bodyLength, end, message.chunked);
  message.headerEnd = fields.end;
  message.end = end;
  return body;
}

EStatus CHTTP11Filter::parseClient(Message& message, bool closed) const {
  const char* data = reinterpret_cast<const char*>(m_readBuffer.getBuffer());
  const std::size_t valid = m_readBuffer.getValidSize();
  const std::size_t lf = lineEnd(data, valid, 0);
  if (lf == std::string::npos) return eTryLater;
  const std::string first = lineText(data, 0, lf);
  if (first.compare(0, 5, "HTTP/") != 0) return eInvalidMessage;
  const std::size_t blank = first.find(' ');
  unsigned long code = 0;
  const std::string codeText =
      blank == std::string::npos ? std::string() : first.substr(blank + 1, 3);
  if (!parseNumber(codeText, 10, code)) return eInvalidMessage;
  // Anything but success ends the exchange: no reply body will follow.
  if (code == 404) return eNotFound;
  if (code == 408) return eTimeout;
  if (code != 200) return eFail;
  HeaderFields fields;
  const EStatus status = parseFields(data, valid, lf + 1, fields);
  if (status != eSuccess) return status;
  std::size_t end = 0;
  const EStatus body =
      locateBody(data, valid, fields, true, closed, message.bodyLength, end, message.chunked);
  message.headerEnd = fields.end;
  message.end = end;
  return body;
}

void CHTTP11Filter::copyBody(const Message& message, unsigned char* buffer) const {
  const char* data = reinterpret_cast<const char*>(m_readBuffer.getBuffer());
  if (message.chunked) {
    unsigned long length = 0;
    std::size_t end = 0;
    walkChunks(data, m_readBuffer.getValidSize(), message.headerEnd, length, end, buffer);
    return;
  }
  std::memcpy(buffer, data + message.headerEnd, message.bodyLength);
}

EStatus CHTTP11Filter::Read(unsigned long max, unsigned char* buffer, unsigned long& count) {
  count = 0;
  const EStatus below = fillFromBelow();
  Message message;
  const bool closed = below == eConnectionWasClosed;
  EStatus status = m_mode == eServer ? parseServer(message, closed) : parseClient(message, closed);
  if (status == eTryLater) {
    // A message already buffered is delivered before the filter below's
    // trouble is reported; a message that can never fit is refused.
    if (below != eSuccess) return below;
    return m_readBuffer.getValidSize() == kBufferSize ? eOutOfBounds : eTryLater;
  }
  if (status == eSuccess) {
    if (message.bodyLength > max) return eOutOfBounds;
    if (message.bodyLength > 0) copyBody(message, buffer);
    count = message.bodyLength;
    m_readBuffer.moveToStart(message.end);
  }
  if (m_mode == eClient) return status;
  if (status == eSuccess && !message.probe) {
    m_replyOwed = true;
    return eSuccess;
  }
  if (status == eSuccess) return sendShortReply(OK1);
  if (status == eNotFound) {
    m_readBuffer.reset();
    return sendShortReply(NOT_FOUND1);
  }
  return status;
}

EStatus CHTTP11Filter::sendShortReply(const char* statusLine) {
  // Replaces whatever was pending; the connection ends after it anyway.
  m_writeBuffer.reset();
  m_sent = 0;
  append(std::string(statusLine) + "\r\n\r\n");
  sendPending();
  return eCloseConnection;
}

bool CHTTP11Filter::append(const unsigned char* data, unsigned long length) {
  return m_writeBuffer.setAt(m_writeBuffer.getValidSize(), data, length) == eSuccess;
}

bool CHTTP11Filter::append(const std::string& text) {
  return append(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

EStatus CHTTP11Filter::sendPending() {
  while (m_sent < m_writeBuffer.getValidSize()) {
    unsigned long taken = 0;
    const EStatus status = writeNext(m_writeBuffer.getValidSize() - m_sent,
                                     m_writeBuffer.getBuffer() + m_sent, taken);
    if (status == eTryLater) return eMoreData;
    if (status != eSuccess) return status;
    if (taken == 0) return eMoreData;
    m_sent += taken;
  }
  m_writeBuffer.reset();
  m_sent = 0;
  return eSuccess;
}

std::string CHTTP11Filter::replyHead() const {
  return std::string(OK1) +
         "\r\n"
         "Date: Fri, 31 Dec 1999 23:59:59 GMT\r\n"
         "Content-Type: text/xml\r\n"
         "Cache-Control: no-cache no-store\r\n";
}

EStatus CHTTP11Filter::Write(unsigned long length, const unsigned char* data,
                             unsigned long& count) {
  count = 0;
  EStatus status = sendPending();
  if (status != eSuccess) return status;
  m_writeBuffer.reset();
  m_sent = 0;
  if (data == nullptr) return eSuccess;
  if (m_mode == eServer && !m_replyOwed && !m_segmented) return eMoreData;

  std::string head;
  unsigned long taken = length;
  if (m_mode == eClient) {
    const std::string hostPort = m_host + ":" + std::to_string(m_port);
    auto request = [&](unsigned long n) {
      std::string text = std::string(POST1) + "http://" + hostPort + POST2 +
                         "\r\n"
                         "Accept: */*\r\n"
                         "Accept-Language: en-us\r\n"
                         "User-Agent: Mozilla/4.0\r\n"
                         "Pragma: no-cache\r\n";
      if (!m_user.empty()) text += "Authorization:  user  " + m_user + ":" + m_password + "\r\n";
      text += std::string(CONTENT_LENGTH) + ": " + std::to_string(n) + "\r\n";
      text += std::string(HOST) + ": " + hostPort + "\r\n\r\n";
      return text;
    };
    head = request(taken);
    if (head.size() >= kBufferSize) return eOutOfBounds;
    if (taken > kBufferSize - head.size()) {
      taken = kBufferSize - head.size();
      head = request(taken);
    }
  } else if (m_segmented) {
    if (!m_chunkHeaderSent) {
      head = replyHead() + TRANSFER_ENCODING + ": chunked\r\n\r\n";
      m_chunkHeaderSent = true;
    }
    if (taken > 0) {
      // Room for the size line and the CR LF behind the data.
      const unsigned long frame = 8 + 2 + 2;
      if (taken > kBufferSize - head.size() - frame) taken = kBufferSize - head.size() - frame;
      char size[17];
      std::snprintf(size, sizeof(size), "%lx", taken);
      head += std::string(size) + "\r\n";
    }
  } else {
    auto reply = [&](unsigned long n) {
      return replyHead() + CONTENT_LENGTH + ": " + std::to_string(n) + "\r\n\r\n";
    };
    head = reply(taken);
    if (taken > kBufferSize - head.size()) {
      taken = kBufferSize - head.size();
      head = reply(taken);
    }
  }
  append(head);
  if (taken > 0) append(data, taken);
  if (m_mode == eServer && m_segmented && taken > 0) append(std::string("\r\n"));
  // The reply is settled once composed, so that output still pending when
  // the caller comes back cannot make a second reply to the same request.
  if (m_mode == eServer) m_replyOwed = false;
  count = taken;

  status = sendPending();
  if (status != eSuccess) return status;
  return eSuccess;
}

EStatus CHTTP11Filter::notifySegmentedWriteStart() {
  m_segmented = true;
  return eSuccess;
}

EStatus CHTTP11Filter::notifySegmentedWriteEnd() {
  EStatus result = eSuccess;
  if (m_chunkHeaderSent) {
    append(std::string("0\r\n\r\n"));
    result = sendPending();
    if (result != eSuccess && result != eMoreData) return result;
  }
  m_segmented = false;
  m_chunkHeaderSent = false;
  return result;
}

}  // namespace sti
