// The HTTP/1.1 filter on a real TCP socket against Python's http.server and
// http.client: requests and replies with a Content-Length, chunked replies,
// empty bodies, refusals and the probe.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ProxyTestSupport.h"
#include "net/FilteredSocket.h"
#include "net/HTTP11Filter.h"
#include "net/TCPSocket.h"

namespace {

using proxytest::Standin;
using sti::CFullHostAddress;
using sti::CHTTP11Filter;
using Socket = sti::CFilteredSocket<sti::CTCPSocket>;

// Turns two digits at a time into a byte, so "6162" gives "ab". An odd digit at the end is
// ignored, and text shorter than two characters gives an empty string.
std::string unhex(const std::string& text) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    bytes += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
  return bytes;
}

// A timeout and a failed poll both give false. A hang-up also counts as ready, so a closed
// connection wakes the caller, and the next read reports it.
bool waitReadable(int fd, int timeoutMs = 30000) {
  pollfd ready{fd, POLLIN, 0};
  return ::poll(&ready, 1, timeoutMs) == 1;
}

// One message through the socket's filter, waiting while it is incomplete.
EStatus readMessage(Socket& socket, std::string& body) {
  std::vector<unsigned char> buffer(CHTTP11Filter::kBufferSize);
  // Bounds the number of rounds, so a peer that keeps sending without completing a message cannot
  // hold the test forever.
  for (int i = 0; i < 500; ++i) {
    unsigned long count = 0;
    const EStatus status = socket.Read(buffer.size(), buffer.data(), count);
    // Replaces the body in each round instead of appending: the filter collects the parts, and the
    // last read delivers the whole message.
    body.assign(reinterpret_cast<const char*>(buffer.data()), count);
    if (status != eTryLater) return status;
    if (!waitReadable(socket.GetHandle())) return eTimeout;
  }
  return eTimeout;
}

// Writes and then flushes until the filter below has taken everything.
EStatus writeMessage(Socket& socket, const std::string& data) {
  // eMoreData means that the data was accepted but part of it is still waiting to go out. The loop
  // therefore passes no data again; a null pointer with length zero only pushes on what is left.
  unsigned long count = 0;
  EStatus status = socket.Write(data.size(), reinterpret_cast<const unsigned char*>(data.data()),
                                count);
  while (status == eMoreData) status = socket.Write(0, nullptr, count);
  return status;
}

class HTTP11ClientAgainstPython : public ::testing::Test {
 protected:
  // Connects a filtered socket to the Python server with a client filter.
  void connect(unsigned short port, const std::string& user = "",
               const std::string& password = "") {
    // The socket connects before the filter is added, and the host is set before the first write,
    // because the request line and the credentials are made from it.
    ASSERT_EQ(eSuccess, socket.Connect(CFullHostAddress("127.0.0.1", port), false));
    auto* filter = new CHTTP11Filter;
    ASSERT_EQ(eSuccess, socket.AddFilter(filter, true));
    ASSERT_EQ(eSuccess, filter->SetHost("127.0.0.1", port, user, password));
  }
  Socket socket;
};

TEST_F(HTTP11ClientAgainstPython, ContentLengthRepliesAndAnEmptyPost) {
  // The number is the count of requests the server is to answer, one for each exchange below.
  Standin server("http11_peer.py", "server 3");
  ASSERT_NE(0, server.port());
  connect(server.port());
  std::string body;
  ASSERT_EQ(eSuccess, writeMessage(socket, "hello"));
  ASSERT_EQ(eSuccess, readMessage(socket, body));
  EXPECT_EQ("echo:hello", body);

  // The explicit length keeps the leading zero byte, which would otherwise end the string at once.
  // The body also contains the blank line that ends an HTTP header, so the filter must go by the
  // length and not search for it.
  const std::string binary("\x00\x01\xff\r\n\r\n", 7);
  ASSERT_EQ(eSuccess, writeMessage(socket, binary));
  ASSERT_EQ(eSuccess, readMessage(socket, body));
  EXPECT_EQ("echo:" + binary, body);

  // A length of zero with a valid pointer sends an empty message, unlike the null pointer used for
  // flushing. The count starts at 1 and is not checked.
  unsigned long count = 1;
  const unsigned char nothing = 0;
  ASSERT_EQ(eSuccess, socket.Write(0, &nothing, count));
  ASSERT_EQ(eSuccess, readMessage(socket, body));
  EXPECT_EQ("echo:", body);

  // The request line carries the full URL with host and port, not just the path.
  const std::string target = "POST http://127.0.0.1:" + std::to_string(server.port()) +
                             "/ve2.php HTTP/1.1";
  EXPECT_EQ((std::vector<std::string>{target, target, target}), server.values("REQUEST"));
  // The lengths of "hello", the binary body and the empty post.
  EXPECT_EQ((std::vector<std::string>{"5", "7", "0"}), server.values("LENGTH"));
  EXPECT_TRUE(server.values("AUTH").empty());
}

TEST_F(HTTP11ClientAgainstPython, ChunkedReply) {
  Standin server("http11_peer.py", "server 1 --chunked");
  connect(server.port());
  const std::string data = "a body that arrives in many little chunks";
  ASSERT_EQ(eSuccess, writeMessage(socket, data));
  std::string body;
  ASSERT_EQ(eSuccess, readMessage(socket, body));
  // The chunk sizes and line ends are gone, and the pieces arrive as one message.
  EXPECT_EQ("echo:" + data, body);
}

TEST_F(HTTP11ClientAgainstPython, CredentialsLine) {
  Standin server("http11_peer.py", "server 1");
  connect(server.port(), "bob", "pw");
  ASSERT_EQ(eSuccess, writeMessage(socket, "x"));
  std::string body;
  ASSERT_EQ(eSuccess, readMessage(socket, body));
  EXPECT_EQ((std::vector<std::string>{"user  bob:pw"}), server.values("AUTH"));
}

// Pairs an HTTP status with the result that the read must give for it.
struct RefusedCase {
  const char* name;
  int status;
  EStatus result;
};

// Test names show the case name, not its bytes.
void PrintTo(const RefusedCase& c, std::ostream* out) { *out << c.name; }

class HTTP11ClientRefused : public ::testing::TestWithParam<RefusedCase> {};

// A reply other than 200 ends the exchange with an error at once.
TEST_P(HTTP11ClientRefused, EndsWithAnError) {
  Standin server("http11_peer.py", "server 1 --status " + std::to_string(GetParam().status));
  Socket socket;
  ASSERT_EQ(eSuccess, socket.Connect(CFullHostAddress("127.0.0.1", server.port()), false));
  auto* filter = new CHTTP11Filter;
  ASSERT_EQ(eSuccess, socket.AddFilter(filter, true));
  filter->SetHost("127.0.0.1", server.port(), "", "");
  ASSERT_EQ(eSuccess, writeMessage(socket, "ping"));
  std::string body;
  EXPECT_EQ(GetParam().result, readMessage(socket, body));
  // The caller gets the status alone; nothing of a refused reply is passed on as a body.
  EXPECT_EQ("", body);
}

// 404 and 408 have results of their own, while 403 and 500 share the general failure.
const RefusedCase kRefused[] = {
    {"NotFound", 404, eNotFound},
    {"RequestTimeout", 408, eTimeout},
    {"Forbidden", 403, eFail},
    {"ServerError", 500, eFail},
};

INSTANTIATE_TEST_SUITE_P(Table, HTTP11ClientRefused, ::testing::ValuesIn(kRefused),
                         [](const ::testing::TestParamInfo<RefusedCase>& info) {
                           // GoogleTest allows only letters, digits and underscores in these
                           // names, so the case names must keep to them and be unique.
                           return std::string(info.param.name);
                         });

// Our server, Python's client: a reply with a Content-Length, a chunked
// reply (segmented write), an empty request answered by an empty reply,
// then the probe and an unknown request on connections of their own.
TEST(HTTP11ServerAgainstPython, RepliesChunksAndProbe) {
  // Port 0 lets the system choose a free one. The listener must be ready and asked for its real
  // port before the client starts, as the client gets that port as an argument.
  sti::CTCPListenSocket listener;
  ASSERT_EQ(eSuccess, listener.Listen(sti::CFullIPAddress(proxytest::kLoopback, 0), 4));
  sti::CFullIPAddress bound;
  ASSERT_EQ(eSuccess, listener.getSockAddr(bound));
  const std::string first = "first body";
  const std::string second(300, 's');
  Standin client("http11_peer.py",
                 "client " + std::to_string(bound.GetPort()) + " " + proxytest::hex(first) + " " +
                     proxytest::hex(second) + " -",
                 false);

  // The keep-alive connection with the three POSTs.
  Socket connection;
  // Waits for the client to connect, so that Accept finds a connection.
  ASSERT_TRUE(waitReadable(listener.GetHandle()));
  ASSERT_EQ(eSuccess, listener.Accept(connection));
  auto* filter = new CHTTP11Filter;
  ASSERT_EQ(eSuccess, connection.AddFilter(filter, true));
  std::string body;
  ASSERT_EQ(eSuccess, readMessage(connection, body));
  EXPECT_EQ(first, body);
  ASSERT_EQ(eSuccess, writeMessage(connection, "whole:" + body));

  ASSERT_EQ(eSuccess, readMessage(connection, body));
  EXPECT_EQ(second, body);
  // Switches this reply to chunks, since its full length is not announced beforehand. It goes out
  // in three writes: the 8 bytes of "chunked:", then 200 bytes of the body and last the remaining
  // 100.
  ASSERT_EQ(eSuccess, filter->notifySegmentedWriteStart());
  ASSERT_EQ(eSuccess, writeMessage(connection, "chunked:"));
  unsigned long count = 0;
  ASSERT_EQ(eSuccess, connection.Write(body.size() - 100,
                                       reinterpret_cast<const unsigned char*>(body.data()), count));
  // Called on the filter itself, which writes the data and then ends the chunked reply. What is
  // left over is flushed through the socket as usual.
  EStatus status = filter->WriteLastSegment(
      100, reinterpret_cast<const unsigned char*>(body.data()) + body.size() - 100, count);
  while (status == eMoreData) status = connection.Write(0, nullptr, count);
  ASSERT_EQ(eSuccess, status);

  ASSERT_EQ(eSuccess, readMessage(connection, body));
  EXPECT_EQ("", body);
  const unsigned char nothing = 0;
  // Answers the empty request with an empty reply; the pointer is not null, so this is a message
  // and not a flush.
  ASSERT_EQ(eSuccess, connection.Write(0, &nothing, count));
  // After its third reply the client closes the connection, and the next read has to report that
  // instead of waiting.
  EXPECT_EQ(eConnectionWasClosed, readMessage(connection, body));

  // The probe, then an unknown request: short replies, then close.
  for (EStatus expected : {eCloseConnection, eCloseConnection}) {
    Socket probe;
    ASSERT_TRUE(waitReadable(listener.GetHandle()));
    ASSERT_EQ(eSuccess, listener.Accept(probe));
    ASSERT_EQ(eSuccess, probe.AddFilter(new CHTTP11Filter, true));
    EXPECT_EQ(expected, readMessage(probe, body));
    probe.Close();
  }

  // Three posts, the probe and the unknown request, in the order in which the client made them.
  EXPECT_EQ((std::vector<std::string>{"200", "200", "200", "200", "404"}),
            client.values("STATUS"));
  // Only the second reply was written in segments.
  EXPECT_EQ((std::vector<std::string>{"no", "yes", "no", "no", "no"}), client.values("CHUNKED"));
  const auto bodies = client.values("BODY");
  // Must hold before the entries are indexed below.
  ASSERT_EQ(5u, bodies.size());
  EXPECT_EQ("whole:" + first, unhex(bodies[0]));
  EXPECT_EQ("chunked:" + second, unhex(bodies[1]));
  EXPECT_EQ("", bodies[2]);
  EXPECT_EQ("", bodies[3]);
  EXPECT_EQ("", bodies[4]);
}

}  // namespace
