/*
 * Frames HTTP messages on a socket and builds the client's requests. HandleInput buffers data
 * until readHeader finds the blank line, waits for the announced body length, undoes Base64 where
 * the header says so and passes the body to processHttpMessage. m_scanPos and m_headerDone keep
 * the progress between calls, so a message may arrive in pieces. On the way out writeRequest
 * encodes the body, lets prepareRequestHeader add fields and hands header and body to write;
 * HandleOutput sends what the socket could not take at once.
 */
#include "VE2Service/HttpSocketHandler.h"

#include <cstring>

#include "VE2Service/HtcSession.h"
#include "net/Dispatcher.h"
#include "sti/Base64.h"

EStatus Base64BufferEncoder::operator()(unsigned char* out, unsigned long capacity, unsigned long& outLength) const {
  outLength = 0;
  // Three bytes become four characters, rounded up, plus one that outLength leaves out: 10 bytes
  // need 4 groups of 4 and 1 more, 17.
  const unsigned long needed = (length + 2) / 3 * 4 + 1;
  if (capacity < needed) return eOutOfBounds;
  unsigned long room = capacity;
  sti::CBase64::encode(source, length, reinterpret_cast<char*>(out), room, false);
  outLength = room > 0 ? room - 1 : 0;
  return eSuccess;
}

EStatus Base64BufferDecoder::operator()(unsigned char* out, unsigned long capacity, unsigned long& outLength) const {
  outLength = 0;
  sti::CBase64::decode(reinterpret_cast<const char*>(source), length, out, capacity, outLength);
  return eSuccess;
}

// --- framing ------------------------------------------------------------------------------

EStatus CHttpSocketHandler::write(const unsigned char* data, unsigned long length) {
  CHttpSocket* socket = getSocket();
  if (!socket) return eSocketNotConnected;
  unsigned long written = 0;
  bool pending = false;
  EStatus status = socket->Write(data, length, written, pending);
  if (status != eSuccess) return status;
  // The rest stays with the socket; the dispatcher then calls HandleOutput until nothing is
  // pending.
  if (pending) sti::Dispatcher()->SetWriteMask(socket, true);
  return eSuccess;
}

EStatus CHttpSocketHandler::encodeBase64(const unsigned char* data, unsigned long length, unsigned char*& out,
                                         unsigned long& outLength) {
  m_encoded.clear();
  // Twice the length is too little for 1, 2 or 4 bytes (4 need 9, not 8); the floor of 32 covers
  // these.
  m_encoded.reserve(2 * length < 32 ? 32 : 2 * length);
  EStatus status = m_encoded.encodeAt(0, Base64BufferEncoder(data, length));
  // Points into m_encoded, so it is valid until the next call.
  out = m_encoded.buffer();
  outLength = m_encoded.getValidSize();
  return status;
}

EStatus CHttpSocketHandler::HandleOutput() {
  CHttpSocket* socket = getSocket();
  if (!socket) return eNoMoreData;
  bool pending = false;
  EStatus status = socket->Write(pending);
  if (status != eSuccess) return status;
  return pending ? eSuccess : eNoMoreData;
}

// Looks for the blank line from where the last scan stopped.
EStatus CHttpSocketHandler::readHeader(CHttpSocket* socket, bool& complete) {
  complete = false;
  const unsigned long buffered = socket->GetBufferedSize();
  if (buffered == 0) return eSuccess;
  const unsigned char* data = nullptr;
  unsigned long got = 0;
  // This read leaves the bytes in the buffer until CompleteRead, so data starts at the header on
  // every call and m_scanPos stays a valid index.
  EStatus status = socket->Read(&data, buffered, buffered, got);
  if (status != eSuccess) return status == eTryLater ? eSuccess : status;
  while (m_scanPos < got) {
    const void* found = std::memchr(data + m_scanPos, '\r', got - m_scanPos);
    if (!found) {
      m_scanPos = got;
      break;
    }
    m_scanPos = static_cast<const unsigned char*>(found) - data + 1;
    // The CR and three more bytes are needed. With the CR at 100 and 103 bytes received, m_scanPos
    // is 101 and 2 bytes follow, so it goes back to 100 and waits.
    if (got - m_scanPos < 3) {
      m_scanPos -= 1;  // look at this CR again when more has come
      break;
    }
    if (data[m_scanPos] == '\n' && data[m_scanPos + 1] == '\r' && data[m_scanPos + 2] == '\n') {
      m_scanPos += 3;
      const char* next = nullptr;
      const char* begin = reinterpret_cast<const char*>(data);
      status = header().parse(begin, begin + m_scanPos, next);
      // The blank line was seen, so a parser that asks for more has met a malformed header, not an
      // incomplete one.
      if (status != eSuccess) return status == eMoreData || status == eTryLater ? eFail : status;
      socket->CompleteRead(m_scanPos);
      m_scanPos = 0;
      complete = true;
      return eSuccess;
    }
  }
  if (m_scanPos >= kMaxHeaderScan) return eOutOfBounds;
  return eSuccess;
}

EStatus CHttpSocketHandler::HandleInput() {
  CHttpSocket* socket = getSocket();
  if (!socket) return eSuccess;
  unsigned long filled = 0;
  EStatus status = socket->fillBuffer(filled);
  if (status == eTryLater) return eSuccess;
  if (status != eSuccess) return status;
  if (!m_headerDone) {
    bool complete = false;
    status = readHeader(socket, complete);
    if (status != eSuccess || !complete) return status;
    m_headerDone = true;
  }
  const sti::CHttpHeader& parsed = header();
  // Without a Content-Length the body counts as empty and the message is passed on right after its
  // header.
  const long announced = parsed.hasContentLength() ? parsed.getContentLength() : 0;
  if (announced < 0 || static_cast<unsigned long>(announced) > 65336) return eOutOfBounds;
  const unsigned long length = static_cast<unsigned long>(announced);
  const unsigned char* data = nullptr;
  unsigned long got = 0;
  if (length > 0) {
    status = socket->Read(&data, length, length, got);
    // m_headerDone stays set, so the next call comes straight back to the body.
    if (status == eTryLater) return eSuccess;  // the rest of the body is awaited
    if (status != eSuccess) return status;
  }
  m_body.clear();
  if (length > 0) {
    if (parsed.getTransferEncoding() == sti::CHttpHeader::eBase64) {
      // Decoding shrinks the data, 16 characters giving at most 12 bytes, so this is always enough
      // room.
      m_body.reserve(length + 4);
      status = m_body.encodeAt(0, Base64BufferDecoder(data, length));
    } else {
      status = m_body.setAt(0, data, length);
    }
    if (status != eSuccess) return status;
  }
  status = processHttpMessage(parsed, m_body);
  // Processing may have disconnected the socket, as the tunnel's GET and POST handlers do, so the
  // local pointer is used only if one is still attached.
  if (getSocket()) socket->CompleteRead(length);
  m_headerDone = false;
  return status;
}

// --- client requests ---------------------------------------------------------------------

void CHttpClientSocketHandler::setProxy(const CHtcSession* session) {
  // What is passed on as target is the session's getHost(), not getProxy(), the address that
  // CHtcRequestHandler::start connects to.
  const sti::CFullHostAddress target = session->getHost();
  setRequestParameters(session->getHtsHost(), target.GetHost(), target.GetPort(), session->getUser(),
                       session->getPassword());
}

void CHttpClientSocketHandler::setRequestParameters(const std::string& requestHost, const std::string& targetHost,
                                                    unsigned short targetPort, const std::string& user,
                                                    const std::string& password) {
  m_requestHost = requestHost;
  m_targetHost = targetHost;
  m_targetPort = targetPort;
  m_user = user;
  m_password = password;
}

EStatus CHttpClientSocketHandler::writeGetRequest(const sti::URL& url, int major, int minor) {
  return writeRequest(nullptr, 0, "GET", url, major, minor);
}

EStatus CHttpClientSocketHandler::writePostRequest(const unsigned char* data, unsigned long length,
                                                   const sti::URL& url, int major, int minor) {
  return writeRequest(data, length, "POST", url, major, minor);
}

void CHttpClientSocketHandler::prepareRequestHeader(sti::CHttpRequestHeader& request) {
  request.setValue("Host", m_requestHost);
}

EStatus CHttpClientSocketHandler::encodeHeader(sti::DynamicBuffer& out, const sti::CHttpRequestHeader& request) {
  return request.Write(out);
}

EStatus CHttpClientSocketHandler::writeRequest(const unsigned char* data, unsigned long length,
                                               const std::string& method, const sti::URL& url, int major,
                                               int minor) {
  sti::CHttpRequestHeader request(method, url, major, minor);
  unsigned char* body = nullptr;
  unsigned long bodyLength = 0;
  if (data && length > 0) {
    EStatus status = encodeBase64(data, length, body, bodyLength);
    if (status != eSuccess) return status;
  }
  request.setValue("accept", "*/*");
  request.setValue("accept-language", "en-us");
  request.setValue("user-agent", "Mozilla/4.0");
  request.setValue("pragma", "no-cache");
  // Counts the Base64 characters, not the raw bytes, which is why the body is encoded first: 10
  // bytes are announced as 16.
  request.setContentLength(bodyLength);
  if (!m_user.empty()) request.setAuthorization(m_user, m_password);
  if (!m_targetHost.empty()) request.setProxy(m_targetHost, m_targetPort);
  // Called once per request, as the tunnel's overrides take a new sequence number here.
  prepareRequestHeader(request);
  sti::DynamicBuffer out;
  EStatus status = encodeHeader(out, request);
  if (status != eSuccess) return status;
  if (bodyLength > 0) out.write(reinterpret_cast<const char*>(body), static_cast<long>(bodyLength));
  if (!out.good()) return eFail;
  return write(out.buffer(), out.getValidSize());
}

EStatus CHttpClientSocketHandler::processHttpMessage(const sti::CHttpHeader&, const sti::DynamicBuffer& body) {
  return processReply(m_reply, body);
}
