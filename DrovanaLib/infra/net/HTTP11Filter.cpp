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

typedef SHttpParseProgress Progress;

// The next complete line from p.pos: the offset of its LF, or npos (and
// the bytes searched are remembered, so none is searched twice).
std::size_t nextLine(const char* data, std::size_t valid, Progress& p) {
  const std::size_t from = std::max(p.pos, p.searched);
  const std::size_t lf = lineEnd(data, valid, from);
  if (lf == std::string::npos) p.searched = valid;
  return lf;
}

// Moves past the line ending at `lf`.
void takeLine(Progress& p, std::size_t lf) { p.pos = p.searched = lf + 1; }

// One field line: 22 when it is none or its length is not a number.
EStatus applyField(const std::string& line, Progress& p) {
  const std::size_t colon = line.find(':');
  if (colon == std::string::npos) return eInvalidMessage;
  const std::string name = Trimmed(line.substr(0, colon), kOptionalWhitespace);
  const std::string value = Trimmed(line.substr(colon + 1), kOptionalWhitespace);
  if (strcasecmp(name.c_str(), CONTENT_LENGTH) == 0) {
    if (!parseNumber(value, 10, p.contentLength)) return eInvalidMessage;
    p.hasContentLength = true;
  } else if (strcasecmp(name.c_str(), TRANSFER_ENCODING) == 0) {
    std::string lowered(value);
    for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    p.chunked = lowered.find("chunked") != std::string::npos;
  }
  return eSuccess;
}

// Each step takes one stage as far as it goes: 0 when the stage is done
// (the next one follows), 26 when more bytes are needed, else the failure.
// A failing step leaves the progress as it was, so it fails the same way
// when called again.

EStatus stepFields(const char* data, std::size_t valid, Progress& p) {
  for (;;) {
    const std::size_t lf = nextLine(data, valid, p);
    if (lf == std::string::npos) return eTryLater;
    const std::string line = lineText(data, p.pos, lf);
    if (line.empty()) {
      takeLine(p, lf);
      p.headerEnd = static_cast<unsigned long>(p.pos);
      p.stage = p.chunked ? Progress::eChunkSize : Progress::eBody;
      return eSuccess;
    }
    const EStatus status = applyField(line, p);
    if (status != eSuccess) return status;
    takeLine(p, lf);
  }
}

// A body of a given length or, for a reply without one, everything up to
// the end of the connection. A request with neither has an empty body.
EStatus stepBody(std::size_t valid, Progress& p, bool untilClose, bool closed) {
  if (!p.hasContentLength && untilClose) {
    if (!closed) return eTryLater;
    p.bodyLength = static_cast<unsigned long>(valid - p.headerEnd);
    p.end = static_cast<unsigned long>(valid);
  } else {
    if (p.contentLength > CHTTP11Filter::kBufferSize) return eOutOfBounds;
    if (valid - p.headerEnd < p.contentLength) return eTryLater;
    p.bodyLength = p.contentLength;
    p.end = p.headerEnd + p.contentLength;
  }
  p.stage = Progress::eComplete;
  return eSuccess;
}

EStatus stepChunkSize(const char* data, std::size_t valid, Progress& p) {
  const std::size_t lf = nextLine(data, valid, p);
  if (lf == std::string::npos) return eTryLater;
  std::string sizeText = lineText(data, p.pos, lf);
  sizeText = Trimmed(sizeText.substr(0, sizeText.find(';')), kOptionalWhitespace);
  unsigned long size = 0;
  if (!parseNumber(sizeText, 16, size)) return eInvalidMessage;
  if (size > CHTTP11Filter::kBufferSize) return eOutOfBounds;
  takeLine(p, lf);
  p.chunkSize = size;
  p.stage = size == 0 ? Progress::eTrailer : Progress::eChunkData;
  return eSuccess;
}

// With `out`, the chunk's data is copied there behind what came before.
EStatus stepChunkData(const char* data, std::size_t valid, Progress& p, unsigned char* out) {
  if (valid - p.pos < p.chunkSize + 2) return eTryLater;
  std::size_t pos = p.pos + p.chunkSize;
  if (data[pos] == '\r') ++pos;
  if (data[pos] != '\n') return eInvalidMessage;
  if (out != nullptr) std::memcpy(out + p.bodyLength, data + p.pos, p.chunkSize);
  p.bodyLength += p.chunkSize;
  p.pos = p.searched = pos + 1;
  p.stage = Progress::eChunkSize;
  return eSuccess;
}

// Trailer fields, if any, then the blank line.
EStatus stepTrailer(const char* data, std::size_t valid, Progress& p) {
  for (;;) {
    const std::size_t lf = nextLine(data, valid, p);
    if (lf == std::string::npos) return eTryLater;
    const bool blank = lineText(data, p.pos, lf).empty();
    takeLine(p, lf);
    if (blank) {
      p.end = static_cast<unsigned long>(p.pos);
      p.stage = Progress::eComplete;
      return eSuccess;
    }
  }
}

// The steps of a chunked body; `out` as for stepChunkData.
EStatus stepChunks(const char* data, std::size_t valid, Progress& p, unsigned char* out) {
  switch (p.stage) {
    case Progress::eChunkSize: return stepChunkSize(data, valid, p);
    case Progress::eChunkData: return stepChunkData(data, valid, p, out);
    case Progress::eTrailer: return stepTrailer(data, valid, p);
    default: return eInternalError;
  }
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

EStatus CHTTP11Filter::stepStartLine(const char* data, std::size_t valid) {
  Progress& p = m_progress;
  const std::size_t lf = nextLine(data, valid, p);
  if (lf == std::string::npos) return eTryLater;
  const std::string first = lineText(data, 0, lf);
  if (m_mode == eServer) {
    if (contains(first, GET1) && (contains(first, GET2) || contains(first, GET0))) {
      takeLine(p, lf);
      p.probe = true;
      p.headerEnd = p.end = static_cast<unsigned long>(p.pos);
      p.bodyLength = 0;
      p.stage = Progress::eComplete;
      return eSuccess;
    }
    if (!contains(first, POST1) || !(contains(first, POST2) || contains(first, POST0)))
      return eNotFound;
  } else {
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
  }
  takeLine(p, lf);
  p.stage = Progress::eFields;
  return eSuccess;
}

EStatus CHTTP11Filter::parse(bool closed) {
  const char* data = reinterpret_cast<const char*>(m_readBuffer.getBuffer());
  const std::size_t valid = m_readBuffer.getValidSize();
  Progress& p = m_progress;
  while (p.stage != Progress::eComplete) {
    EStatus status;
    switch (p.stage) {
      case Progress::eStartLine:
        status = stepStartLine(data, valid);
        break;
      case Progress::eFields:
        status = stepFields(data, valid, p);
        break;
      case Progress::eBody:
        status = stepBody(valid, p, m_mode == eClient, closed);
        break;
      default:
        status = stepChunks(data, valid, p, nullptr);
        break;
    }
    if (status != eSuccess) return status;
  }
  return eSuccess;
}

void CHTTP11Filter::copyBody(unsigned char* buffer) const {
  const char* data = reinterpret_cast<const char*>(m_readBuffer.getBuffer());
  if (!m_progress.chunked) {
    std::memcpy(buffer, data + m_progress.headerEnd, m_progress.bodyLength);
    return;
  }
  // The chunks were checked on the way in; walk them again to copy.
  Progress copy;
  copy.stage = Progress::eChunkSize;
  copy.pos = copy.searched = m_progress.headerEnd;
  while (copy.stage != Progress::eComplete &&
         stepChunks(data, m_readBuffer.getValidSize(), copy, buffer) == eSuccess) {
  }
}

EStatus CHTTP11Filter::Read(unsigned long max, unsigned char* buffer, unsigned long& count) {
  count = 0;
  const EStatus below = fillFromBelow();
  const bool closed = below == eConnectionWasClosed;
  EStatus status = parse(closed);
  if (status == eTryLater) {
    // A message already buffered is delivered before the filter below's
    // trouble is reported; a message that can never fit is refused.
    if (below != eSuccess) return below;
    return m_readBuffer.getValidSize() == kBufferSize ? eOutOfBounds : eTryLater;
  }
  const bool probe = m_progress.probe;
  if (status == eSuccess) {
    if (m_progress.bodyLength > max) return eOutOfBounds;
    if (m_progress.bodyLength > 0) copyBody(buffer);
    count = m_progress.bodyLength;
    m_readBuffer.moveToStart(m_progress.end);
    m_progress = Progress();
  }
  if (m_mode == eClient) return status;
  if (status == eSuccess && !probe) {
    m_replyOwed = true;
    return eSuccess;
  }
  if (status == eSuccess) return sendShortReply(OK1);
  if (status == eNotFound) {
    m_readBuffer.reset();
    m_progress = Progress();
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
