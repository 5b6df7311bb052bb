#pragma once

#include <map>
#include <string>

#include "sti/Address.h"
#include "sti/Status.h"

namespace sti {

extern const std::string CONTENT_TYPE_KEY;
extern const std::string CONTENT_LENGTH_KEY;
extern const std::string TRANSFER_ENCODING_KEY;
extern const std::string AUTHORIZATION_KEY;
extern const std::string BASIC_AUTH_TOKEN;

// Names of the transfer encodings, indexed by CHttpHeader::TransferEncoding.
extern const char* const transferEncodingStr[5];

// A set of HTTP header fields with a parser fed one character at a time and
// a writer. Field names are stored lower-cased, so lookups ignore case and
// every header written carries lower-case names. A plain value used by one
// thread (an HTTP-tunnel thread).
class CHttpHeader {
 public:
  // The HTTP status codes themselves.
  enum Status : int {
    eContinue = 100,
    eOK = 200,
    eBadRequest = 400,
    eUnauthorized = 401,
    eForbidden = 403,
    eNotFound = 404,
    eRequestTimeout = 408,
    eInternalServerError = 500,
  };

  enum TransferEncoding : int {
    eNoEncoding = -1,
    e7Bit = 0,
    e8Bit = 1,
    eBase64 = 2,
    eQuotedPrintable = 3,
    eBinary = 4,
    eUnknownEncoding = 5,
  };

  CHttpHeader() = default;
  // A copy takes the fields only; its parser starts afresh.
  CHttpHeader(const CHttpHeader& other);
  // Replaces the fields and leaves this header's parser as it was.
  CHttpHeader& operator=(const CHttpHeader& other);
  virtual ~CHttpHeader() = default;

  virtual void getVersion(int& major, int& minor) const = 0;

  // Feeds [begin, end) to the field parser. 0: the blank line ending the
  // header was reached and `next` points behind its LF; 26: every character
  // was used and the header is not finished (feed only the characters that
  // follow); 1: a malformed field line. After 1 the header is spent.
  virtual EStatus parse(const char* begin, const char* end, const char*& next);

  void setValue(const std::string& name, const std::string& value);
  void setValue(const std::string& name, unsigned int value);
  std::string getValue(const std::string& name) const;
  // The value as a decimal integer (blanks around it and a leading sign
  // allowed) when it is one and lies within [minimum, maximum]; false when
  // the field is absent, empty, holds anything else or lies outside.
  bool getNumericValue(const std::string& name, long long minimum, long long maximum, long long& value) const;
  // The same over int's range; 0 when the value is absent or not such a
  // number.
  int getNumericValue(const std::string& name) const;
  bool hasKey(const std::string& name) const;
  void removeValue(const std::string& name);

  void setContentType(const std::string& type);
  std::string getContentType() const;
  bool hasContentType() const;

  // 0 when absent or empty; -1 when the value is not digits (blanks
  // around allowed) or more than a long holds. An absurd length is the
  // caller's to refuse.
  long getContentLength() const;
  bool hasContentLength() const;
  void setContentLength(unsigned long length);

  TransferEncoding getTransferEncoding() const;
  bool hasTransferEncoding() const;
  void setTransferEncoding(TransferEncoding encoding);

  // "Basic" credentials; nothing is set when user and password together are
  // longer than 255 characters.
  void setAuthorization(const std::string& user, const std::string& password);
  EStatus getAuthorization(std::string& user, std::string& password) const;
  bool hasAuthorization() const;

  const std::map<std::string, std::string>& getFields() const { return m_fields; }

  // Writes "name: value" CR LF for each field in name order, then CR LF.
  // Works with any stream offering write(const char*, long) and good().
  template <class Stream>
  EStatus Write(Stream& stream) const {
    for (const auto& field : m_fields) {
      writeText(stream, field.first);
      writeText(stream, ": ");
      writeText(stream, field.second);
      writeText(stream, "\r\n");
    }
    writeText(stream, "\r\n");
    return stream.good() ? eSuccess : eFail;
  }

  // Longest field name, value or first line accepted from a peer.
  static constexpr std::size_t kMaxLineLength = 65536;
  // Most distinct fields accepted from a peer; real headers hold a few dozen.
  static constexpr std::size_t kMaxFields = 256;

 protected:
  template <class Stream>
  static void writeText(Stream& stream, const std::string& text) {
    stream.write(text.data(), static_cast<long>(text.size()));
  }

  static std::string lower(const std::string& text);

 private:
  EStatus parseChar(char c);

  std::map<std::string, std::string> m_fields;
  std::string m_parseName;
  std::string m_parseValue;
  int m_parseState = 0;
};

// An HTTP request header: request line (method, URL, version) and fields.
class CHttpRequestHeader : public CHttpHeader {
 public:
  CHttpRequestHeader();
  CHttpRequestHeader(const std::string& method, const URL& url, int major, int minor);
  CHttpRequestHeader(const CHttpRequestHeader& other);
  CHttpRequestHeader& operator=(const CHttpRequestHeader& other);

  void setRequest(const std::string& method, const URL& url, int major, int minor);
  const std::string& getMethod() const { return m_method; }
  const URL& getURL() const { return m_url; }
  void getVersion(int& major, int& minor) const override;

  // Sets the "host" field; a header with one writes the absolute URL.
  void setProxy(const std::string& host, unsigned short port);

  EStatus parseRequest(const std::string& line);
  // 7 while the request line has no LF yet (what came is kept: feed only
  // the new characters); then as CHttpHeader::parse.
  EStatus parse(const char* begin, const char* end, const char*& next) override;

  template <class Stream>
  EStatus Write(Stream& stream) const {
    const std::string target = hasKey("host") ? m_url.getURL() : m_url.getPath();
    writeText(stream, m_method + " " + target + " HTTP/" + std::to_string(m_major) + "." +
                          std::to_string(m_minor) + "\r\n");
    return CHttpHeader::Write(stream);
  }

 private:
  std::string m_method;
  URL m_url;
  int m_major = 0;
  int m_minor = 0;
  bool m_requestLineComplete = false;
  std::string m_requestLine;
};

// An HTTP reply header: status line (version, status, reason) and fields.
class CHttpReplyHeader : public CHttpHeader {
 public:
  CHttpReplyHeader() = default;
  CHttpReplyHeader(Status status, const std::string& reason, int major, int minor);
  CHttpReplyHeader(const CHttpReplyHeader& other);
  CHttpReplyHeader& operator=(const CHttpReplyHeader& other);

  Status getStatus() const { return m_status; }
  void getStatus(Status& status, std::string& reason) const;
  void getVersion(int& major, int& minor) const override;

  EStatus parseReply(const std::string& line);
  // 7 while the status line is incomplete; nothing is kept, so call again
  // from the same start with more data. Then as CHttpHeader::parse.
  EStatus parse(const char* begin, const char* end, const char*& next) override;

 private:
  Status m_status = eOK;
  std::string m_reason;
  int m_major = 0;
  int m_minor = 0;
  bool m_statusLineComplete = false;
};

// Index of the encoding name in transferEncodingStr, ignoring case; 5 for an
// unknown name, -1 for a null or empty text.
CHttpHeader::TransferEncoding parseEncoding(const char* text);

}  // namespace sti
