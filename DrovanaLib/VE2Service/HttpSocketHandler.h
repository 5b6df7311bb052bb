#pragma once

// HTTP framing on a buffered TCP socket for the HTTP tunnel: one message
// (header up to the blank line, then a body of the announced length,
// Base64-decoded when so marked) in, raw or Base64-encoded bytes out; and
// the client side that composes the tunnel's GET and POST requests. Each
// handler lives on the tunnel thread that serves its socket.

#include <string>

#include "net/HttpHeader.h"
#include "net/SockEventHandler.h"
#include "net/SocketEncapsulator.h"
#include "net/TCPSocket.h"
#include "sti/DynamicBuffer.h"
#include "sti/Status.h"

class CHtcSession;

typedef sti::CBufferedEncapsulator<sti::CTCPSocket, 65336> CHttpSocket;

// Standard Base64 (no line breaks) of a source into a DynamicBuffer area.
struct Base64BufferEncoder {
  Base64BufferEncoder(const unsigned char* source, unsigned long length) : source(source), length(length) {}
  // 27 when the text does not fit.
  EStatus operator()(unsigned char* out, unsigned long capacity, unsigned long& outLength) const;
  const unsigned char* source;
  unsigned long length;
};

struct Base64BufferDecoder {
  Base64BufferDecoder(const unsigned char* source, unsigned long length) : source(source), length(length) {}
  EStatus operator()(unsigned char* out, unsigned long capacity, unsigned long& outLength) const;
  const unsigned char* source;
  unsigned long length;
};

class CHttpSocketHandler : public sti::CSocketAttachedEventHandler<CHttpSocket> {
 public:
  // The longest header we wait for (the input buffer less its blank line).
  static const unsigned long kMaxHeaderScan = 65333;

  EStatus HandleOutput() override;
  EStatus HandleInput() override;

  // Bytes go to the buffered socket; what it cannot send yet turns on write
  // interest.
  EStatus write(const unsigned char* data, unsigned long length);
  // The Base64 text of data, held in `encoded` until the next call.
  EStatus encodeBase64(const unsigned char* data, unsigned long length, unsigned char*& out,
                       unsigned long& outLength);

 protected:
  virtual sti::CHttpHeader& header() = 0;
  virtual EStatus processHttpMessage(const sti::CHttpHeader& header, const sti::DynamicBuffer& body) = 0;

 private:
  EStatus readHeader(CHttpSocket* socket, bool& complete);

  bool m_headerDone = false;
  unsigned long long m_scanPos = 0;
  sti::DynamicBuffer m_body;
  sti::DynamicBuffer m_encoded;
};

class CHttpClientSocketHandler : public CHttpSocketHandler {
 public:
  // Takes the tunnel host, the target and the credentials of a session.
  void setProxy(const CHtcSession* session);
  void setRequestParameters(const std::string& requestHost, const std::string& targetHost,
                            unsigned short targetPort, const std::string& user, const std::string& password);

  EStatus writeGetRequest(const sti::URL& url, int major, int minor);
  EStatus writePostRequest(const unsigned char* data, unsigned long length, const sti::URL& url, int major,
                           int minor);
  EStatus writeRequest(const unsigned char* data, unsigned long length, const std::string& method,
                       const sti::URL& url, int major, int minor);

 protected:
  sti::CHttpHeader& header() override { return m_reply; }
  EStatus processHttpMessage(const sti::CHttpHeader& header, const sti::DynamicBuffer& body) override;
  virtual EStatus processReply(const sti::CHttpReplyHeader& reply, const sti::DynamicBuffer& body) = 0;
  virtual EStatus encodeHeader(sti::DynamicBuffer& out, const sti::CHttpRequestHeader& request);
  // Sets "Host" to the tunnel host; subclasses add their own fields after.
  virtual void prepareRequestHeader(sti::CHttpRequestHeader& request);

 private:
  sti::CHttpReplyHeader m_reply;
  std::string m_user;
  std::string m_password;
  std::string m_targetHost;
  unsigned short m_targetPort = 0;
  std::string m_requestHost;
};
