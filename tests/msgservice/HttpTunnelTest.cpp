// The HTTP socket handlers and the tunnel session: framing of replies,
// composition of requests, and the tunnel's ends against the stand-in.

#include <sys/socket.h>

#include <sstream>

#include <gtest/gtest.h>

#include "MsgTestSupport.h"
#include "VE2Service/HtcSession.h"
#include "VE2Service/HttpSocketHandler.h"
#include "net/ProxySocket.h"

namespace {

// Records each reply.
class RecordingClient : public CHttpClientSocketHandler {
 public:
  std::vector<std::pair<int, std::string>> replies;
  EStatus processReply(const sti::CHttpReplyHeader& reply, const sti::DynamicBuffer& body) override {
    replies.emplace_back(static_cast<int>(reply.getStatus()),
                         std::string(reinterpret_cast<const char*>(body.buffer()), body.getValidSize()));
    return eSuccess;
  }
  // The socket goes with the test, not with us.
  EStatus notifySocketDeleted() override { return eFail; }
};

// A handler on one end of a socket pair, the test on the other.
struct HttpPair {
  nettest::StreamPair pair;
  CHttpSocket* socket = new CHttpSocket;
  RecordingClient client;
  int peer = -1;
  HttpPair() {
    socket->AttachHandle(pair.release(0));
    socket->SetNonblocking();
    EXPECT_EQ(eSuccess, sti::Dispatcher()->RegisterSocket(socket, &client, sti::CDispatcher::eRead));
    peer = pair.fd[1];
  }
  ~HttpPair() {
    if (client.getSocket()) sti::Dispatcher()->UnregisterSocket(socket, false);
    sti::Dispatcher()->HandleEvents(0);
  }
  std::string readAvailable() {
    std::string text;
    char chunk[4096];
    ssize_t n;
    nettest::pumpUntil([] { return false; }, 3, 2);
    while ((n = ::recv(peer, chunk, sizeof(chunk), MSG_DONTWAIT)) > 0) text.append(chunk, static_cast<size_t>(n));
    return text;
  }
};

}  // namespace

// A reply whose blank line is split across reads is recognised when the
// rest arrives; a Base64 body is decoded, a plain one passed as it came.
TEST(HttpSocketHandlerTest, RepliesInPiecesAndBodies) {
  const struct {
    std::vector<std::string> pieces;
    int status;
    std::string body;
  } cases[] = {
      {{"HTTP/1.0 200 OK\r\ntransfer-encoding: base64\r\ncontent-length: 8\r\n\r", "\n", "aGVs", "bG8="}, 200, "hello"},
      {{"HTTP/1.0 200 OK\r\ncontent-length: 4\r\n\r\nab", "cd"}, 200, "abcd"},
      {{"HTTP/1.0 200 OK\r\nTransfer-Encoding: BASE64\r\ncontent-length: 4\r\n\r\nYWJj"}, 200, "abc"},
      {{"HTTP/1.0 404 Not Found\r\ncontent-length: 0\r\n\r\n"}, 404, ""},
      {{"HTTP/1.0 200 OK\r\n\r\n"}, 200, ""},
  };
  for (const auto& c : cases) {
    HttpPair http;
    for (size_t i = 0; i < c.pieces.size(); ++i) {
      EXPECT_TRUE(http.client.replies.empty());
      nettest::writeAll(http.peer, c.pieces[i]);
      nettest::pumpUntil([] { return false; }, 3, 2);
    }
    ASSERT_EQ(1u, http.client.replies.size()) << c.pieces[0];
    EXPECT_EQ(c.status, http.client.replies[0].first);
    EXPECT_EQ(c.body, http.client.replies[0].second);
  }
}

TEST(HttpSocketHandlerTest, OverlongHeaderEndsTheConnection) {
  HttpPair http;
  nettest::writeAll(http.peer, "HTTP/1.0 200 OK\r\nx: " + std::string(65400, 'a'));
  ASSERT_TRUE(nettest::pumpUntil([&] { return http.client.getSocket() == nullptr; }, 200, 5));
  EXPECT_TRUE(http.client.replies.empty());
}

// A length that is not a number the handler can take ends the connection
// before any body is framed: never a short body, never an empty one.
TEST(HttpSocketHandlerTest, LengthsOutOfRangeEndTheConnection) {
  for (const char* length : {"4294967301", "4294967296", "5x", "-1", "65337", "99999999999999999999"}) {
    HttpPair http;
    nettest::writeAll(http.peer, std::string("HTTP/1.0 200 OK\r\ncontent-length: ") + length +
                                     "\r\n\r\nhelloworld");
    ASSERT_TRUE(nettest::pumpUntil([&] { return http.client.getSocket() == nullptr; }, 200, 5)) << length;
    EXPECT_TRUE(http.client.replies.empty()) << length;
  }
}

TEST(HttpSocketHandlerTest, RequestsCarryTheirFields) {
  HttpPair http;
  http.client.setRequestParameters("tunnel.host", "10.0.0.1", 1864, "", "");
  const sti::URL get("http", "tunnel.host", 0, "/ve2get.php");
  ASSERT_EQ(eSuccess, http.client.writeGetRequest(get, 1, 0));
  EXPECT_EQ(
      "GET http://tunnel.host/ve2get.php HTTP/1.0\r\naccept: */*\r\naccept-language: en-us\r\ncontent-length: "
      "0\r\nhost: tunnel.host\r\npragma: no-cache\r\nuser-agent: Mozilla/4.0\r\n\r\n",
      http.readAvailable());
  const unsigned char abc[] = {'a', 'b', 'c'};
  ASSERT_EQ(eSuccess, http.client.writePostRequest(abc, 3, sti::URL("http", "tunnel.host", 0, "/ve2post.php"), 1, 0));
  const std::string post = http.readAvailable();
  EXPECT_EQ(0u, post.find("POST http://tunnel.host/ve2post.php HTTP/1.0\r\n"));
  EXPECT_NE(std::string::npos, post.find("content-length: 4\r\n"));
  EXPECT_EQ("\r\n\r\nYWJj", post.substr(post.size() - 8));
  EXPECT_EQ(std::string::npos, post.find("authorization"));
  http.client.setRequestParameters("tunnel.host", "", 0, "user", "secret");
  ASSERT_EQ(eSuccess, http.client.writeGetRequest(get, 1, 0));
  EXPECT_NE(std::string::npos, http.readAvailable().find("authorization: Basic dXNlcjpzZWNyZXQ=\r\n"));
}

namespace {

// The service stand-in with its tunnel; nodes reachable only through it.
struct TunnelService {
  testsupport::TempDir dir;
  std::unique_ptr<testsupport::ChildProcess> process;
  unsigned short tunnelPort = 0;
  unsigned short nodePort = 0;
  explicit TunnelService(const std::vector<std::string>& options) {
    std::vector<std::string> argv = {DROVANA_PYTHON, std::string(DROVANA_SOURCE_DIR) + "/tests/standins/service_node.py",
                                     "--role", "service", "--lifetime", "120", "--tunnel", "--node", "refuse-direct",
                                     "--encode-type", "0", "--poll-ms", "150"};
    argv.insert(argv.end(), options.begin(), options.end());
    process.reset(new testsupport::ChildProcess(argv, dir.file("out"), dir.file("err")));
    tunnelPort = static_cast<unsigned short>(std::atoi(process->waitForLine("TUNNEL ", 60000).c_str()));
    std::string node = process->waitForLine("NODE 1 ", 60000);
    nodePort = static_cast<unsigned short>(std::atoi(node.c_str()));
  }
  int gets() {
    std::istringstream text(process->out());
    std::string line;
    int n = 0;
    while (std::getline(text, line)) n += line.compare(0, 9, "HTTP GET ") == 0;
    return n;
  }
  EStatus connect(sti::CProxySocket& socket) {
    socket.SetProxy(sti::CProxySocket::eHttpTunnel, sti::CFullHostAddress("127.0.0.1", tunnelPort), "127.0.0.1",
                    "", "");
    return socket.Connect(sti::CFullHostAddress("127.0.0.1", nodePort), false);
  }
};

}  // namespace

// 408 and 404 on the first GET end the tunnel with 9 and 6.
TEST(HtcSessionTest, RefusedSessionsEndTheTunnel) {
  const struct {
    const char* status;
    EStatus expected;
  } cases[] = {{"408", eTimeout}, {"404", eNotFound}, {"500", eFail}};
  for (const auto& c : cases) {
    TunnelService service({"--tunnel-status", c.status});
    sti::CProxySocket socket;
    EXPECT_EQ(c.expected, service.connect(socket)) << c.status;
    EXPECT_FALSE(socket.IsAttached());
  }
}

// A frame travels both ways through the tunnel; once the caller closes its
// socket, no further GET is made.
TEST(HtcSessionTest, CarriesFramesAndStopsWhenTheCallerCloses) {
  TunnelService service({});
  std::unique_ptr<sti::CProxySocket> socket(new sti::CProxySocket);
  ASSERT_EQ(eSuccess, service.connect(*socket));
  const int fd = socket->GetHandle();
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // A login in clear gets its reply through the long poll.
  std::string login = msgtest::frame(1, std::string(22, 'G'));
  unsigned long written = 0;
  ASSERT_EQ(eSuccess, socket->Write(login.size(), reinterpret_cast<const unsigned char*>(login.data()), written));
  ASSERT_EQ(login.size(), written);
  std::string reply = msgtest::readExactly(socket->GetHandle(), 2);
  ASSERT_EQ(2u, reply.size());
  const unsigned length = static_cast<unsigned char>(reply[0]) | (static_cast<unsigned char>(reply[1]) << 8);
  reply += msgtest::readExactly(socket->GetHandle(), length - 2);
  ASSERT_EQ(length, reply.size());
  EXPECT_EQ(2, static_cast<unsigned char>(reply[14])) << msgtest::hex(msgtest::Bytes(reply.begin(), reply.end()));
  // Closing the socket ends the tunnel's thread before reset() returns;
  // only the GET then in flight may still reach the stand-in, however
  // slowly. A tunnel still polling would ask every 150 ms.
  socket.reset();
  const int atClose = service.gets();
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_LE(service.gets(), atClose + 1);
}
