// HTTP headers against real HTTP peers: Python's http.server reads the
// requests we write and we parse its replies, tinyproxy accepts the
// absolute request target, and we parse the requests of Python's
// http.client.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>

#include "HttpHeaderText.h"
#include "ProxyTestSupport.h"
#include "net/HttpHeader.h"

namespace {

using nettest::written;
using proxytest::Standin;
using sti::CHttpHeader;
using sti::CHttpReplyHeader;
using sti::CHttpRequestHeader;

// Sends the request to 127.0.0.1:port and parses the whole reply; `body`
// gets what follows the header.
void exchange(unsigned short port, const std::string& request, CHttpReplyHeader& reply,
              std::string& body) {
  // The ASSERT macros return from this function only, which is why it is void. After a failure
  // here the calling test still runs on, with a reply that was not filled.
  const int fd = proxytest::connectLoopback(port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(proxytest::sendAll(fd, request));
  // The requests sent through here carry "Connection: close", so the peer ends the connection
  // after its reply and does not keep it open for another request.
  const std::string received = proxytest::receiveSome(fd, 1 << 20);
  ::close(fd);
  // On success this points into the received text, just behind the blank line, so that string has
  // to live until the body is copied out.
  const char* next = nullptr;
  ASSERT_EQ(eSuccess, reply.parse(received.data(), received.data() + received.size(), next))
      << received;
  body.assign(next, received.data() + received.size());
}

// Turns two hexadecimal digits into one byte, so "706f6e67" becomes "pong". A single digit left
// over at the end is ignored.
std::string unhexBody(const std::string& text) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    bytes += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
  return bytes;
}

TEST(HttpHeaderPeers, PythonServerUnderstandsOurRequestAndWeParseItsReply) {
  Standin server("http11_peer.py", "server 1");
  ASSERT_NE(0, server.port());
  // No proxy is set, so there is no Host field and the target is written as the path alone.
  CHttpRequestHeader request("GET", sti::URL("127.0.0.1", server.port(), "/hello?x=1"), 1, 1);
  request.setValue("User-Agent", "drovana-test");
  request.setValue("Connection", "close");
  const std::string text = written(request);
  EXPECT_EQ(0u, text.find("GET /hello?x=1 HTTP/1.1\r\n"));

  CHttpReplyHeader reply;
  std::string body;
  exchange(server.port(), text, reply, body);
  CHttpHeader::Status status;
  std::string reason;
  reply.getStatus(status, reason);
  EXPECT_EQ(200, status);
  EXPECT_EQ("OK", reason);
  int major = 0, minor = 0;
  reply.getVersion(major, minor);
  EXPECT_EQ(1, major);
  EXPECT_EQ(1, minor);
  EXPECT_EQ("text/plain", reply.getContentType());
  // Equal sizes show two things at once: the body arrived completely, and the parser stopped
  // exactly at its first byte.
  ASSERT_EQ(static_cast<long>(body.size()), reply.getContentLength());
  EXPECT_TRUE(reply.hasKey("Server"));
  // The server saw our target and our fields, names in lower case.
  EXPECT_EQ("GET /hello?x=1\nconnection: close\nuser-agent: drovana-test", body);
}

TEST(HttpHeaderPeers, TinyproxyAcceptsTheAbsoluteTarget) {
  if (!proxytest::haveProgram(proxytest::kTinyproxy)) GTEST_SKIP() << "tinyproxy not installed";
  Standin server("http11_peer.py", "server 1");
  ASSERT_NE(0, server.port());
  proxytest::TempDir dir;
  const unsigned short proxyPort = proxytest::freePort();
  auto proxy = proxytest::startTinyproxy(dir, proxyPort);

  CHttpRequestHeader request("GET", sti::URL("127.0.0.1", server.port(), "/via-proxy"), 1, 1);
  // This takes the origin server's address, not tinyproxy's. It sets the Host field, and with that
  // the target is written as an absolute URL. The way through the proxy comes only from connecting
  // to proxyPort below.
  request.setProxy("127.0.0.1", server.port());
  request.setValue("Connection", "close");
  const std::string text = written(request);
  const std::string absolute =
      "GET http://127.0.0.1:" + std::to_string(server.port()) + "/via-proxy HTTP/1.1\r\n";
  EXPECT_EQ(0u, text.find(absolute)) << text;

  CHttpReplyHeader reply;
  std::string body;
  exchange(proxyPort, text, reply, body);
  EXPECT_EQ(200, reply.getStatus());
  EXPECT_TRUE(reply.hasKey("via"));  // the proxy's mark
  ASSERT_EQ(static_cast<long>(body.size()), reply.getContentLength());
  // The server behind the proxy saw the bare path, so tinyproxy understood the absolute target and
  // took it apart.
  EXPECT_EQ(0u, body.find("GET /via-proxy\n")) << body;
}

TEST(HttpHeaderPeers, WeParsePythonClientRequestAndItReadsOurReply) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  // Port 0 lets the system choose a free port, which getsockname reads back below.
  sockaddr_in address = proxytest::loopbackAddress(0);
  ASSERT_EQ(0, ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
  // Listening starts before the client does, so its connection attempt cannot come too early.
  ASSERT_EQ(0, ::listen(listener, 1));
  socklen_t length = sizeof(address);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  const unsigned short port = ntohs(address.sin_port);

  Standin client("http11_peer.py", "get " + std::to_string(port) + " '/p?q=1'", false);
  const int fd = ::accept(listener, nullptr, nullptr);
  ::close(listener);
  ASSERT_GE(fd, 0);

  // Fed as the bytes come: the parser keeps its place between calls.
  CHttpRequestHeader request;
  EStatus status = eTryLater;
  // Both results mean "go on": eMoreData while the request line is incomplete, eTryLater while the
  // blank line after the fields is still to come.
  while (status == eTryLater || status == eMoreData) {
    // The small limit of 7 splits even the request line, which has 19 characters.
    const std::string piece = proxytest::receiveSome(fd, 7);
    // Without this stop a client that goes away in the middle would keep the loop running for
    // ever, since an empty piece never completes the header.
    ASSERT_FALSE(piece.empty());
    const char* next = nullptr;
    status = request.parse(piece.data(), piece.data() + piece.size(), next);
  }
  ASSERT_EQ(eSuccess, status);
  EXPECT_EQ("GET", request.getMethod());
  EXPECT_EQ("/p?q=1", request.getURL().getPath());
  int major = 0, minor = 0;
  request.getVersion(major, minor);
  EXPECT_EQ(1, major);
  EXPECT_EQ(1, minor);
  EXPECT_EQ("127.0.0.1:" + std::to_string(port), request.getValue("Host"));
  // The lookups here differ in case from one another on purpose, as names are matched without
  // regard to it.
  EXPECT_EQ("1", request.getValue("x-probe"));
  EXPECT_EQ("text/plain", request.getValue("ACCEPT"));

  CHttpReplyHeader reply(CHttpHeader::eOK, "OK", 1, 1);
  // Must match the four bytes of "pong" sent after the header, or the client would wait for more
  // or cut the body.
  reply.setContentLength(4);
  reply.setContentType("text/plain");
  reply.setValue("X-Answer", 42u);
  std::ostringstream out;
  // The status line is added by hand because Write on a reply header puts out only the fields and
  // the blank line.
  out << "HTTP/1.1 200 OK\r\n";
  ASSERT_EQ(eSuccess, reply.Write(out));
  out << "pong";
  ASSERT_TRUE(proxytest::sendAll(fd, out.str()));
  ::close(fd);

  // From here on the checks use what the Python client reports it has read, with the body passed
  // as hexadecimal digits.
  EXPECT_EQ(std::vector<std::string>{"200"}, client.values("STATUS"));
  EXPECT_EQ(std::vector<std::string>{"OK"}, client.values("REASON"));
  const auto headers = client.values("HEADER");
  EXPECT_NE(headers.end(), std::find(headers.begin(), headers.end(), "x-answer: 42"));
  EXPECT_NE(headers.end(), std::find(headers.begin(), headers.end(), "content-length: 4"));
  ASSERT_EQ(1u, client.values("BODY").size());
  EXPECT_EQ("pong", unhexBody(client.values("BODY")[0]));
}

}  // namespace
