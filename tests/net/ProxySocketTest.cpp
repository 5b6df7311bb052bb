// The proxy socket: through real SOCKS servers (dante, microsocks) to a local
// echo server, against a scripted SOCKS stand-in for the exact bytes and the
// refusals, and through the tunnel client with a stand-in tunnel session.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "ProxyTestSupport.h"
#include "net/Dispatcher.h"
#include "net/Htc.h"
#include "net/ProxySocket.h"
#include "net/SockEventHandler.h"

namespace {

using proxytest::EchoServer;
using proxytest::Standin;
using sti::CFullHostAddress;
using sti::CProxySocket;

// CredentialsNeverReachTheLog searches the log for these exact strings, so they have to be words
// that a log line would not hold for another reason.
const char kUser[] = "alice";
const char kPassword[] = "s3cret-pw";

CFullHostAddress loopback(unsigned short port) { return CFullHostAddress("127.0.0.1", port); }

// Writes through the socket and reads the same bytes back.
void expectEcho(CProxySocket& socket, const std::string& text) {
  // Text sizes here are small enough for one Write to take them whole. A short write counts as a
  // failure and is not continued.
  unsigned long written = 0;
  ASSERT_EQ(eSuccess, socket.Write(text.size(), reinterpret_cast<const unsigned char*>(text.data()),
                                   written));
  ASSERT_EQ(text.size(), written);
  std::string back;
  // TCP may hand the echo back in pieces, so the loop collects until the length matches. Bytes
  // wrongly left in the stream from a handshake would come first and make the final comparison
  // fail.
  while (back.size() < text.size()) {
    unsigned char buffer[256];
    unsigned long count = 0;
    const EStatus status = socket.Read(sizeof(buffer), buffer, count);
    if (status == eTryLater) {  // the tunnel hands over a non-blocking socket
      // Waiting in poll avoids spinning on the non-blocking socket, and the 20 second limit turns
      // a lost echo into a failure instead of a hang.
      pollfd ready{socket.GetHandle(), POLLIN, 0};
      ASSERT_EQ(1, ::poll(&ready, 1, 20000));
      continue;
    }
    ASSERT_EQ(eSuccess, status);
    back.append(reinterpret_cast<const char*>(buffer), count);
  }
  EXPECT_EQ(text, back);
}

// Sets the proxy and then connects, because Connect uses the settings made by SetProxy. The result
// is the status of Connect alone. SetProxy is checked with EXPECT, since the ASSERT macros return
// without a value and cannot be used in a function that returns a status.
EStatus connectThrough(CProxySocket& socket, CProxySocket::ProxyType type, unsigned short proxyPort,
                       unsigned short targetPort, const std::string& user = "",
                       const std::string& password = "",
                       const std::string& targetHost = "127.0.0.1") {
  EXPECT_EQ(eSuccess, socket.SetProxy(type, loopback(proxyPort), "tunnel.invalid", user, password));
  return socket.Connect(CFullHostAddress(targetHost, targetPort), false);
}

// ------------------------------------------------------------ real servers

class RealProxies : public ::testing::Test {
 protected:
  void requireProgram(const char* path) {
    if (!proxytest::haveProgram(path)) GTEST_SKIP() << path << " is not installed";
  }
  // Daemons are locals of the test bodies, so they are stopped before this fixture member removes
  // the folder with their configuration and log files.
  proxytest::TempDir dir;
  EchoServer echo;
};

TEST_F(RealProxies, DirectConnection) {
  CProxySocket socket;
  // Port 0 is no usable proxy address, so the connection succeeds only because eDirect goes to the
  // target itself.
  ASSERT_EQ(eSuccess, connectThrough(socket, CProxySocket::eDirect, 0, echo.port()));
  EXPECT_EQ(sti::eConnected, socket.GetConnectState());
  expectEcho(socket, "straight");
}

TEST_F(RealProxies, DanteSocks4) {
  requireProgram(proxytest::kDanted);
  const unsigned short port = proxytest::freePort();
  auto dante = proxytest::startDante(dir, port, "127.0.0.2");
  CProxySocket socket;
  ASSERT_EQ(eSuccess, connectThrough(socket, CProxySocket::eSocks4, port, echo.port(), "me"));
  expectEcho(socket, "through SOCKS4");
}

TEST_F(RealProxies, DanteSocks5WithoutAuthentication) {
  requireProgram(proxytest::kDanted);
  const unsigned short port = proxytest::freePort();
  auto dante = proxytest::startDante(dir, port, "127.0.0.2");
  CProxySocket socket;
  ASSERT_EQ(eSuccess, connectThrough(socket, CProxySocket::eSocks5, port, echo.port()));
  expectEcho(socket, "through SOCKS5");
}

TEST_F(RealProxies, DanteRefusesBlockedTargets) {
  requireProgram(proxytest::kDanted);
  const unsigned short port = proxytest::freePort();
  auto dante = proxytest::startDante(dir, port, "127.0.0.2");
  CProxySocket socks4;
  EXPECT_EQ(eSocketError,
            connectThrough(socks4, CProxySocket::eSocks4, port, echo.port(), "", "", "127.0.0.2"));
  EXPECT_FALSE(socks4.IsAttached());
  CProxySocket socks5;
  EXPECT_EQ(eAuthFailed,
            connectThrough(socks5, CProxySocket::eSocks5, port, echo.port(), "", "", "127.0.0.2"));
  EXPECT_FALSE(socks5.IsAttached());
  EXPECT_EQ(0, echo.accepted());
}

TEST_F(RealProxies, MicrosocksWithUserAndPassword) {
  requireProgram(proxytest::kMicrosocks);
  const unsigned short port = proxytest::freePort();
  auto microsocks = proxytest::startMicrosocks(dir, port, kUser, kPassword);
  CProxySocket socket;
  ASSERT_EQ(eSuccess,
            connectThrough(socket, CProxySocket::eSocks5, port, echo.port(), kUser, kPassword));
  expectEcho(socket, "through SOCKS5 with a password");
}

TEST_F(RealProxies, MicrosocksRejectsAWrongPassword) {
  requireProgram(proxytest::kMicrosocks);
  const unsigned short port = proxytest::freePort();
  auto microsocks = proxytest::startMicrosocks(dir, port, kUser, kPassword);
  CProxySocket socket;
  EXPECT_EQ(eAuthFailed,
            connectThrough(socket, CProxySocket::eSocks5, port, echo.port(), kUser, "wrong"));
  EXPECT_FALSE(socket.IsAttached());
  // The refusal comes during authentication, before a target is requested, so the echo server must
  // not have seen a connection.
  EXPECT_EQ(0, echo.accepted());
}

TEST_F(RealProxies, MicrosocksWithoutAuthentication) {
  requireProgram(proxytest::kMicrosocks);
  const unsigned short port = proxytest::freePort();
  auto microsocks = proxytest::startMicrosocks(dir, port);
  CProxySocket socket;
  ASSERT_EQ(eSuccess, connectThrough(socket, CProxySocket::eSocks5, port, echo.port()));
  expectEcho(socket, "no password needed");
}

// Credentials go to the proxy and nowhere else: not into the log, even at
// the most detailed level.
TEST_F(RealProxies, CredentialsNeverReachTheLog) {
  requireProgram(proxytest::kMicrosocks);
  const std::string logFile = dir.file("drovana.log");
  // The configuration names the log by its absolute path, so the file can still be opened after
  // the working directory is changed back.
  dir.write("logger.cfg", "LogLevel=DEBUG\nLogType=FILE\nFileName=" + logFile + "\n");
  char previous[4096];
  ASSERT_NE(nullptr, ::getcwd(previous, sizeof(previous)));
  // The test enters the folder before it connects, so that a logger.cfg looked up by relative name
  // is the one written above.
  ASSERT_EQ(0, ::chdir(dir.file("").c_str()));
  const unsigned short port = proxytest::freePort();
  auto microsocks = proxytest::startMicrosocks(dir, port, kUser, kPassword);
  {
    CProxySocket good;
    // EXPECT rather than ASSERT in this block: a failed connection must not leave the test before
    // the working directory is restored below.
    EXPECT_EQ(eSuccess,
              connectThrough(good, CProxySocket::eSocks5, port, echo.port(), kUser, kPassword));
    CProxySocket bad;
    EXPECT_EQ(eAuthFailed,
              connectThrough(bad, CProxySocket::eSocks5, port, echo.port(), kUser, "wrong-pw"));
  }
  // The working directory belongs to the whole process, so it is put back before the temporary
  // folder is removed and before another test runs.
  ASSERT_EQ(0, ::chdir(previous));
  std::ifstream in(logFile);
  std::stringstream text;
  text << in.rdbuf();
  // This check gives the next three their meaning, because an empty or absent log would hold no
  // credentials either.
  EXPECT_NE(std::string::npos, text.str().find("SOCKS5")) << "the log was not written";
  EXPECT_EQ(std::string::npos, text.str().find(kPassword));
  EXPECT_EQ(std::string::npos, text.str().find("wrong-pw"));
  EXPECT_EQ(std::string::npos, text.str().find(kUser));
}

// ---------------------------------------------------------- scripted proxy

std::string hexOf(const std::string& bytes) { return proxytest::hex(bytes); }

// Gives the port as the two bytes sent on the wire, high byte first. For example, 4242 is 0x1092
// and becomes "1092".
std::string portHex(unsigned short port) {
  return hexOf(std::string{static_cast<char>(port >> 8), static_cast<char>(port & 0xFF)});
}

TEST(ScriptedSocks4, GrantedRequestBytesAndRelay) {
  Standin proxy("socks_standin.py", "socks4-grant");
  ASSERT_NE(0, proxy.port());
  CProxySocket socket;
  ASSERT_EQ(eSuccess, connectThrough(socket, CProxySocket::eSocks4, proxy.port(), 4242, "bob"));
  expectEcho(socket, "after 00 5A and six bytes");
  socket.Close();
  const auto messages = proxy.messages();
  ASSERT_EQ(1u, messages.size());
  EXPECT_EQ("request", messages[0].first);
  // SOCKS 4 puts the port before the address: version 4, command 1, two bytes of port, four of
  // address, then the user id and a closing zero. With "bob" that is 2 + 2 + 4 + 3 + 1 = 12 bytes.
  EXPECT_EQ("0401" + portHex(4242) + "7f000001" + hexOf("bob") + "00", messages[0].second);
}

TEST(ScriptedSocks4, RefusalGivesSocketErrorAndClosesTheSocket) {
  Standin proxy("socks_standin.py", "socks4-refuse");
  CProxySocket socket;
  EXPECT_EQ(eSocketError, connectThrough(socket, CProxySocket::eSocks4, proxy.port(), 80));
  EXPECT_FALSE(socket.IsAttached());
}

TEST(ScriptedSocks4, ShortReplyFails) {
  Standin proxy("socks_standin.py", "socks4-short");
  CProxySocket socket;
  // A reply that breaks off gives eFail, which tells it apart from the eSocketError of a complete
  // reply that refuses.
  EXPECT_EQ(eFail, connectThrough(socket, CProxySocket::eSocks4, proxy.port(), 80));
  EXPECT_FALSE(socket.IsAttached());
}

TEST(ScriptedSocks4, UserIdLimit) {
  Standin proxy("socks_standin.py", "socks4-grant");
  CProxySocket socket;
  // Eight fixed bytes before the user id and one zero after it leave 991 of 1000: 8 + 991 + 1.
  const std::string longest(991, 'u');
  ASSERT_EQ(eSuccess, connectThrough(socket, CProxySocket::eSocks4, proxy.port(), 80, longest));
  socket.Close();
  const auto messages = proxy.messages();
  ASSERT_EQ(1u, messages.size());
  EXPECT_EQ(2 * 1000u, messages[0].second.size());  // the request is 1000 bytes

  // One more byte: refused before any connection (nothing listens there,
  // so an attempt would have shown as a refused connection).
  CProxySocket tooLong;
  EXPECT_EQ(eOutOfBounds, connectThrough(tooLong, CProxySocket::eSocks4, proxytest::freePort(), 80,
                                         longest + "u"));
  EXPECT_FALSE(tooLong.IsAttached());
}

TEST(ScriptedSocks5, MethodNoneGoesStraightToTheConnectRequest) {
  Standin proxy("socks_standin.py", "socks5-noauth");
  CProxySocket socket;
  ASSERT_EQ(eSuccess,
            connectThrough(socket, CProxySocket::eSocks5, proxy.port(), 5151, "ignored", "pw"));
  expectEcho(socket, "granted");
  socket.Close();
  const auto messages = proxy.messages();
  // Two messages mean that no credentials were sent: the proxy chose the method without
  // authentication, although the caller had supplied a user and password.
  ASSERT_EQ(2u, messages.size());
  EXPECT_EQ("greeting", messages[0].first);
  // Version 5, then two methods offered: 00 for no authentication and 02 for user name and
  // password.
  EXPECT_EQ("05020002", messages[0].second);
  EXPECT_EQ("connect", messages[1].first);
  // Unlike in SOCKS 4, the port follows the address. The request is version, command, a reserved
  // zero, address type 1, four bytes of address and two of port; 5151 ends it as "141f".
  EXPECT_EQ("050100017f000001" + portHex(5151), messages[1].second);
}

TEST(ScriptedSocks5, UserAndPasswordMessage) {
  Standin proxy("socks_standin.py", "socks5-userpass");
  CProxySocket socket;
  ASSERT_EQ(eSuccess, connectThrough(socket, CProxySocket::eSocks5, proxy.port(), 80, "ab", "cde"));
  socket.Close();
  const auto messages = proxy.messages();
  ASSERT_EQ(3u, messages.size());
  EXPECT_EQ("auth", messages[1].first);
  // Each string follows its own length byte: 01, then 02 "ab", then 03 "cde".
  EXPECT_EQ("0102616203636465", messages[1].second);  // 8 bytes
}

TEST(ScriptedSocks5, LongestCredentialsAreSentLongerOnesRefusedBeforeConnecting) {
  Standin proxy("socks_standin.py", "socks5-userpass");
  CProxySocket socket;
  // A length is sent as one byte, so 255 is the most it can express and appears as "ff" in the
  // message.
  const std::string user(255, 'u');
  ASSERT_EQ(eSuccess, connectThrough(socket, CProxySocket::eSocks5, proxy.port(), 80, user, "p"));
  socket.Close();
  const auto messages = proxy.messages();
  ASSERT_EQ(3u, messages.size());
  EXPECT_EQ("01ff" + hexOf(user) + "0170", messages[1].second);

  // With no listener on this port, a connection attempt would end in a connect error. Getting
  // eInvalidParam shows that the lengths were checked first.
  const unsigned short nobody = proxytest::freePort();
  CProxySocket longUser;
  EXPECT_EQ(eInvalidParam,
            connectThrough(longUser, CProxySocket::eSocks5, nobody, 80, user + "u", "p"));
  CProxySocket longPassword;
  EXPECT_EQ(eInvalidParam,
            connectThrough(longPassword, CProxySocket::eSocks5, nobody, 80, "u", user + "p"));
  EXPECT_FALSE(longUser.IsAttached());
}

// One way for a SOCKS 5 proxy to refuse. An empty `after` means that the case makes no check of
// what the client sent once it was refused.
struct RefusalCase {
  const char* name;
  const char* scenario;
  std::string after;  // what the stand-in saw after its refusal
};

// Test names show the case name, not its bytes.
void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

class ScriptedSocks5Refusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(ScriptedSocks5Refusal, AuthFailedAndClosed) {
  Standin proxy("socks_standin.py", GetParam().scenario);
  CProxySocket socket;
  EXPECT_EQ(eAuthFailed,
            connectThrough(socket, CProxySocket::eSocks5, proxy.port(), 80, "user", "wrong"));
  EXPECT_FALSE(socket.IsAttached());
  const auto messages = proxy.messages();
  ASSERT_FALSE(messages.empty());
  if (!GetParam().after.empty()) {
    // The last entry must carry the expected label with no bytes behind it, so the client closed
    // without sending its credentials or a connect request.
    EXPECT_EQ(GetParam().after, messages.back().first);
    EXPECT_EQ("", messages.back().second);  // nothing more was sent
  }
}

// The names end up in the test names, so each must be unique and consist of letters and digits.
// The greeting offers only methods 00 and 02, which makes GSSAPI a choice the client never gave.
const RefusalCase kRefusals[] = {
    {"NoAcceptableMethod", "socks5-nomethod", "after-refusal"},
    {"MethodNeverOffered", "socks5-gssapi", "after-gssapi"},
    {"CredentialsRejected", "socks5-badpass", ""},
    {"ConnectRefused", "socks5-refuse", ""},
};

INSTANTIATE_TEST_SUITE_P(Table, ScriptedSocks5Refusal, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<RefusalCase>& info) {
                           // Without this function the cases would be numbered; with it a failure
                           // reads as AuthFailedAndClosed/ConnectRefused.
                           return std::string(info.param.name);
                         });

// The connect reply is read exactly as long as its address type makes it,
// also when it arrives a byte at a time: the first payload byte after it is
// the echo's, not left over from the reply.
class ScriptedSocks5Reply : public ::testing::TestWithParam<const char*> {};

TEST_P(ScriptedSocks5Reply, ReadExactlyThenRelay) {
  Standin proxy("socks_standin.py",
                std::string("socks5-noauth --dribble --bind-type ") + GetParam());
  CProxySocket socket;
  ASSERT_EQ(eSuccess, connectThrough(socket, CProxySocket::eSocks5, proxy.port(), 80));
  // An IPv4 reply has 4 + 4 + 2 = 10 bytes and an IPv6 reply 4 + 16 + 2 = 22. A client that read
  // ten in both cases would leave twelve in the stream, and they would show up here ahead of the
  // echo.
  expectEcho(socket, "first payload");
}

INSTANTIATE_TEST_SUITE_P(AddressTypes, ScriptedSocks5Reply,
                         ::testing::Values("ipv4", "domain", "ipv6"));

// A proxy that accepts the connection and then stops answering ends the
// handshake at the socket's handshake time with "Timeout".
TEST(ScriptedProxies, SilentProxyEndsAtTheHandshakeTime) {
  const struct {
    const char* scenario;
    CProxySocket::ProxyType type;
  } cases[] = {{"socks4-silent", CProxySocket::eSocks4}, {"socks5-silent", CProxySocket::eSocks5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    Standin proxy("socks_standin.py", c.scenario);
    ASSERT_NE(0, proxy.port());
    CProxySocket socket;
    EXPECT_EQ(CProxySocket::kDefaultHandshakeTimeoutMs, socket.GetHandshakeTimeout());
    // Must be set before connecting, as the limit covers the handshake that Connect performs.
    socket.SetHandshakeTimeout(300);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(eTimeout, connectThrough(socket, c.type, proxy.port(), 80));
    const auto waited = std::chrono::steady_clock::now() - start;
    // The lower bound leaves 10 ms for timer rounding. The upper one is wide so that a busy
    // machine does not fail the test, yet it still catches a handshake that ignores the limit.
    EXPECT_GE(waited, std::chrono::milliseconds(290));
    EXPECT_LT(waited, std::chrono::seconds(10));
    socket.Close();
  }
}

TEST(ProxySocketTypes, UnsupportedAndUnknownTypesMakeNoConnection) {
  CProxySocket unsupported;
  EXPECT_EQ(eNotImplemented, connectThrough(unsupported, CProxySocket::eNotSupported, 1, 1));
  EXPECT_FALSE(unsupported.IsAttached());
  CProxySocket unknown;
  // The cast passes a value meant to match no known type. It gets eInternalError, while a type
  // that is known but not supported gets eNotImplemented.
  EXPECT_EQ(eInternalError, connectThrough(unknown, static_cast<CProxySocket::ProxyType>(7), 1, 1));
  EXPECT_FALSE(unknown.IsAttached());
}

// The status a plain TCP connect gives for a port where nothing listens.
EStatus refusedConnectStatus(unsigned short port) {
  // Measured with a plain socket instead of written down, so the tests compare against whatever
  // status the TCP layer reports for a refused connection.
  sti::CTCPSocket plain;
  return plain.Connect(loopback(port), false);
}

TEST(ProxySocketTypes, ProxyThatIsNotThereGivesTheConnectStatus) {
  const unsigned short nobody = proxytest::freePort();
  const EStatus refused = refusedConnectStatus(nobody);
  // Guards the comparison below: if something did listen on the port, two equal successes would
  // prove nothing.
  ASSERT_NE(eSuccess, refused);
  CProxySocket socket;
  EXPECT_EQ(refused, connectThrough(socket, CProxySocket::eSocks5, nobody, 80));
  EXPECT_FALSE(socket.IsAttached());
}

// ------------------------------------------------------------- HTTP tunnel

// Stands in for the HTTP tunnel: reaches the target over a plain TCP
// connection and relays bytes between it and the loop-back end, on the
// tunnel thread's dispatcher.
class RelayTunnelSession : public IHtcSession {
 public:
  // The counter is borrowed from the fixture and must outlive the session. It is atomic because
  // the session may count on the tunnel thread while the test reads it.
  explicit RelayTunnelSession(std::atomic<int>* shutdowns) : m_shutdowns(shutdowns) {}

  EStatus Connect(CHtcThread& thread, const SHtcRequest& request) override {
    m_relay = std::make_shared<Relay>();
    m_relay->thread = &thread;
    auto tunnel = std::make_unique<sti::CTCPSocket>();
    // The target is tried before the loop-back end is started, so a failure returns its own status
    // with nothing else to undo.
    EStatus status = tunnel->Connect(request.target, false);
    if (status != eSuccess) return status;
    int backendFd = -1;
    status = thread.startBackend(backendFd);
    if (status != eSuccess) return status;
    auto backend = std::make_unique<sti::CTCPSocket>(backendFd);
    // Both slots are filled before either socket is registered, because a handler finds its peer
    // through them as soon as input arrives. They are plain pointers; ownership is given up by
    // release() at registration.
    m_relay->sockets[0] = tunnel.get();
    m_relay->sockets[1] = backend.get();
    sti::CDispatcher* dispatcher = sti::Dispatcher();
    status = dispatcher->RegisterSocket(tunnel.release(), new RelayHandler(m_relay, 0),
                                        sti::CDispatcher::eRead);
    if (status == eSuccess)
      status = dispatcher->RegisterSocket(backend.release(), new RelayHandler(m_relay, 1),
                                          sti::CDispatcher::eRead);
    return status;
  }

  void shutdown() override {
    ++*m_shutdowns;
    // Slots already cleared by notifySocketDetach are skipped, so a socket that is gone is not
    // unregistered again.
    for (auto*& socket : m_relay->sockets)
      if (socket != nullptr) sti::Dispatcher()->UnregisterSocket(socket, true);
  }

 private:
  // Shared by the session and both handlers, so it lives until the last of them is gone. Slot 0 is
  // the connection to the target and slot 1 the loop-back end.
  struct Relay {
    sti::CTCPSocket* sockets[2] = {nullptr, nullptr};
    CHtcThread* thread = nullptr;
  };

  class RelayHandler : public sti::CSocketAttachedEventHandler<sti::CTCPSocket> {
   public:
    RelayHandler(std::shared_ptr<Relay> relay, int side) : m_relay(relay), m_side(side) {}
    EStatus HandleInput() override {
      unsigned char buffer[4096];
      unsigned long count = 0;
      EStatus status = getSocket()->Read(sizeof(buffer), buffer, count);
      // Nothing to read yet is no error: reporting success keeps the session going.
      if (status == eTryLater) return eSuccess;
      if (status != eSuccess) {
        m_relay->thread->shutdown();  // either end gone: the session is over
        return status;
      }
      // With sides 0 and 1, `1 - m_side` is the other end. Its slot is null once that end has
      // detached, and the bytes just read are then dropped.
      sti::CTCPSocket* peer = m_relay->sockets[1 - m_side];
      // A write may take only part of the data. If 4 of 9 bytes went out, the next round sends 5
      // from buffer + 4; on eTryLater it simply tries again.
      for (unsigned long done = 0; peer != nullptr && done < count;) {
        unsigned long written = 0;
        status = peer->Write(count - done, buffer + done, written);
        if (status != eSuccess && status != eTryLater) return status;
        done += written;
      }
      return eSuccess;
    }
    EStatus HandleOutput() override { return eNoMoreData; }
    // Clears this side's slot, so that neither the other handler nor shutdown() goes on using the
    // pointer after the socket has detached.
    EStatus notifySocketDetach(DetachReason) override {
      m_relay->sockets[m_side] = nullptr;
      return eSuccess;
    }

   private:
    std::shared_ptr<Relay> m_relay;
    int m_side;
  };

  std::atomic<int>* m_shutdowns;
  std::shared_ptr<Relay> m_relay;
};

class HttpTunnelTest : public ::testing::Test {
 protected:
  // The library's own factory is set once, when it loads: a case that puts
  // in another one puts it back.
  ~HttpTunnelTest() override { CHtc::SetSessionFactory(m_libraryFactory); }
  void useRelaySessions() {
    // The factory is shared by the whole process and this lambda holds `this`. The fixture's
    // destructor replaces it before the counter it points to is gone.
    CHtc::SetSessionFactory(
        [this] { return std::unique_ptr<IHtcSession>(new RelayTunnelSession(&shutdowns)); });
  }
  std::atomic<int> shutdowns{0};

 private:
  // Taken while the fixture is constructed, hence before a test body can install another factory.
  const HtcSessionFactory m_libraryFactory = CHtc::GetSessionFactory();
};

TEST_F(HttpTunnelTest, SocketBecomesTheLoopbackEndAndDeletingItStopsTheThread) {
  useRelaySessions();
  EchoServer target;
  {
    CProxySocket socket;
    // The relay session connects straight to the requested target, so nothing has to listen on
    // port 1.
    ASSERT_EQ(eSuccess, socket.SetProxy(CProxySocket::eHttpTunnel, loopback(1), "tunnel.host", "",
                                        ""));
    ASSERT_EQ(eSuccess, socket.Connect(loopback(target.port()), false));
    EXPECT_EQ(proxytest::kLoopback, socket.GetPeerAddress());
    EXPECT_NE(target.port(), socket.GetPeerPort());  // the loop-back listener, not the target
    EXPECT_EQ(sti::eConnected, socket.GetConnectState());
    expectEcho(socket, "tunnelled");
    EXPECT_EQ(0, shutdowns.load());
  }
  // Read right after the block has destroyed the socket: by then the session must have been shut
  // down, and exactly once.
  EXPECT_EQ(1, shutdowns.load());
}

// The library's own tunnel session is there from the start.
TEST_F(HttpTunnelTest, TheLibraryRegistersItsTunnelSession) { EXPECT_TRUE(static_cast<bool>(CHtc::GetSessionFactory())); }

TEST_F(HttpTunnelTest, TunnelServiceThatDoesNotResolve) {
  useRelaySessions();
  CProxySocket socket;
  ASSERT_EQ(eSuccess,
            socket.SetProxy(CProxySocket::eHttpTunnel, CFullHostAddress("", 80), "t", "", ""));
  EXPECT_EQ(eNotFound, socket.Connect(loopback(2), false));
  // The failure comes before a session is in use, so there is none to shut down.
  EXPECT_EQ(0, shutdowns.load());
}

TEST_F(HttpTunnelTest, TunnelThatCannotReachItsTargetReportsWhy) {
  useRelaySessions();
  CProxySocket socket;
  ASSERT_EQ(eSuccess, socket.SetProxy(CProxySocket::eHttpTunnel, loopback(1), "t", "", ""));
  const unsigned short nobody = proxytest::freePort();
  // The relay session's own connect fails, and that status must come back unchanged through the
  // tunnel client to the caller of Connect.
  EXPECT_EQ(refusedConnectStatus(nobody), socket.Connect(loopback(nobody), false));
  EXPECT_FALSE(socket.IsAttached());
}

}  // namespace
