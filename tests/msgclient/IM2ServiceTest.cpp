// The message-service client end to end against the service stand-in.

#include <sys/resource.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <fstream>

#include <gtest/gtest.h>

#include "../support/ShiftedWallClock.h"
#include "../support/ThreadSleeps.h"
#include "ClientTestSupport.h"
#include "TransportManager/TransportManagerLink.h"
#include "msgservice/ForkedNode.h"
#include "VE2Service/ServiceMessages.h"

using namespace clienttest;
using testsupport::linesStarting;
using VE2Service::CIM2Service;

namespace {

std::vector<int> uniqueStates(std::vector<int> states) {
  std::vector<int> result;
  for (int s : states)
    if (result.empty() || result.back() != s) result.push_back(s);
  return result;
}

// Records what the client hands to the transport manager.
class FakeTransportManager : public VE2Service::ITransportManagerLink {
 public:
  static std::mutex mutex;
  static std::vector<std::string> calls;
  static void add(const std::string& call) {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back(call);
  }
  static bool has(const std::string& call) {
    std::lock_guard<std::mutex> lock(mutex);
    for (const std::string& c : calls)
      if (c == call) return true;
    return false;
  }
  void OnConnectionRequestReply(unsigned int context, unsigned int token, unsigned char status) override {
    add("reply " + std::to_string(context) + " " + std::to_string(token) + " " + std::to_string(status));
  }
  void OnInitiateDownload(unsigned int context, const CMsgAddr& peer, unsigned long long token,
                          const sti::CFullIPAddress& hs) override {
    add("download " + std::to_string(context) + " " + std::to_string(static_cast<unsigned int>(peer)) + " " +
        std::to_string(token) + " " + std::to_string(hs.GetPort()));
  }
  void OnInitiateUpload(unsigned int, const CMsgAddr&, unsigned long long, IUploadCallback*,
                        const sti::CFullIPAddress&) override {
    add("upload");
  }
  void OnUserIDReply(const CServiceUID& user, const CServiceUID&, const CMsgAddr& userId) override {
    add("userid " + std::to_string(static_cast<unsigned int>(userId)));
  }
};
std::mutex FakeTransportManager::mutex;
std::vector<std::string> FakeTransportManager::calls;

VE2Service::ITransportManagerLink* makeFake(CIM2Service&) { return new FakeTransportManager; }

template <class T>
std::string bodyHex(const T& message) {
  CMessageBuffer buffer;
  CMessageStream stream(&buffer, sti::eStreamWrite, 0);
  message.Write(stream);
  return hex(std::string(reinterpret_cast<const char*>(buffer.getBuffer()), buffer.getValidSize()));
}

}  // namespace

// Node 1 refuses, node 2 accepts: the client's states in order, keep-alives
// every interval, an enciphered session that carries messages both ways.
TEST_F(ClientTest, SignInThroughTheSecondNodeAndKeepAlive) {
  Service service(m_dir, {"--node", "refuse", "--node", "ok", "--keepalive-interval", "2"});
  ASSERT_NE(0, service.lbPort());
  CIM2Service* client = startClient(service);
  ASSERT_TRUE(waitFor([&] { return client->GetPluginState() == VE2Service::PL_CONNECTED; }, 10000));
  // The events reach the sink just after the state changed; the login event
  // is the last of them.
  ASSERT_TRUE(waitFor([&] { return sink.has("login 1"); }, 15000));
  EXPECT_EQ(std::vector<int>({1, 2, 3, 4, 5, 8}), uniqueStates(loggedStates()));
  // One connection-state event per plugin-state change, in the mapping.
  {
    std::vector<std::string> states;
    for (const std::string& e : sink.events())
      if (e.compare(0, 6, "state ") == 0) states.push_back(e);
    EXPECT_EQ(std::vector<std::string>({"state 1", "state 1", "state 1", "state 1", "state 1", "state 3"}), states);
  }
  EXPECT_EQ(1000u, client->GetMyCID());
  // The host hears of the sign-in with the session's id in place: what it
  // asks or sends from that event (the engine sends waiting mails) carries it.
  EXPECT_EQ(1000u, sink.idWhenConnected.load());
  EXPECT_EQ(VE2Service::eConnected, client->GetConnectionState());
  EXPECT_TRUE(sink.has("login 1"));
  {
    // Connected (3) is reported before the login event.
    std::vector<std::string> events = sink.events();
    auto login = std::find(events.begin(), events.end(), "login 1");
    ASSERT_NE(events.end(), login);
    ASSERT_NE(events.begin(), login);
    EXPECT_EQ("state 3", *(login - 1));
  }
  // Keep-alives every 2 "seconds" (200 ms here), each answered.
  ASSERT_TRUE(service.waitLines("KEEPALIVE node2", 4, 5000));
  ASSERT_TRUE(waitFor([&] { return sink.count("users 7") >= 3; }, 15000));
  // A message to myself comes back through the node: both events arrive.
  ASSERT_TRUE(client->SendOnlineMessage(myGUID, 77, "<hello/>"));
  ASSERT_TRUE(waitFor([&] { return sink.has("online 77 <hello/>") && sink.has("onlinesent 77 1"); }, 15000));
  ASSERT_TRUE(client->SendUserMessage("note", myGUID, myGUID));
  ASSERT_TRUE(client->SendFileInfo(myGUID, "link-text", myGUID));
  ASSERT_TRUE(client->SendContactRequestMessage(myGUID, myGUID));
  ASSERT_TRUE(client->SendMail(5, "<mail/>"));
  ASSERT_TRUE(client->SendNotification(6, 2, myGUID, "<mail/>"));
  ASSERT_TRUE(client->UserIDRequest(myGUID, uid('f')));
  ASSERT_TRUE(waitFor([&] {
    return sink.has("usermsg note") && sink.has("link link-text") && sink.has("contactreq 4142") &&
           sink.has("mail 5 1") && sink.has("mail 6 1") && sink.has("contact 4142 1 6667");
  }, 15000));
  EXPECT_EQ(0, sink.misplaced());
  // The user id never reaches the log in clear.
  EXPECT_EQ(std::string::npos, log().find(hexOf(myGUID)));
  EXPECT_EQ(std::string::npos, log().find("ABCDEFGHIJKLMNOP"));
}

// The idle pause lasts a minute here: the sign-in's steps and every message
// both ways still follow their input, well inside the waits below, while
// the pause only paces the periodic work.
TEST_F(ClientTest, InputIsServedDuringTheIdlePause) {
  Service service(m_dir, {"--node", "ok"});
  CIM2Service* client = startClient(service, minutePauseTimings());
  ASSERT_TRUE(waitFor([&] { return client->GetPluginState() == VE2Service::PL_CONNECTED; }, 20000));
  EXPECT_EQ(std::vector<int>({1, 2, 3, 4, 5, 8}), uniqueStates(loggedStates()));
  for (unsigned round = 1; round <= 3; ++round) {
    const std::string text = "<round>" + std::to_string(round) + "</round>";
    ASSERT_TRUE(client->SendOnlineMessage(myGUID, round, text.c_str()));
    ASSERT_TRUE(waitFor([&] { return sink.has("online " + std::to_string(round) + " " + text); }, 20000)) << round;
  }
  ASSERT_TRUE(client->UserIDRequest(myGUID, uid('f')));
  EXPECT_TRUE(waitFor([&] { return sink.has("contact 4142 1 6667"); }, 20000));
  EXPECT_EQ(0, sink.misplaced());
}

// A stop asked for while the thread sits in a long idle pause ends it within
// the wait: the host's shut-down does not sit out the pause.
TEST_F(ClientTest, AShutDownEndsALongIdlePause) {
  Service service(m_dir, {"--node", "ok"});
  VE2Service::SClientTimings timings = fastTimings();
  timings.idleSleepMs = 120000;
  timings.failedIdleSleepMs = 120000;
  CIM2Service* client = startClient(service, timings);
  ASSERT_TRUE(waitFor([&] { return client->GetPluginState() == VE2Service::PL_CONNECTED; }, 20000));
  std::atomic<bool> ended{false};
  const auto askedAt = std::chrono::steady_clock::now();
  std::thread stopper([&] {
    client->shutdown();
    client->wait(0xFFFFFFFF);
    ended = true;
  });
  EXPECT_TRUE(waitFor([&] { return ended.load(); }, 30000));
  stopper.join();
  // For the reader of the results, not a bound.
  RecordProperty("shutdown_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                     std::chrono::steady_clock::now() - askedAt).count()));
}

// An idle client sleeps until its next periodic pass (a minute here) or
// until input comes; signed out, until it is asked to connect. Its thread
// is not woken in between to look for a stop. Over two seconds a thread
// that looks every 100 ms (or every 40 ms) sleeps 20 (or 50) times; an
// idle one a time or two at most, whatever the load.
struct IdleCase {
  const char* name;
  bool signedOut;
};

class IdleClient : public ClientTest, public ::testing::WithParamInterface<IdleCase> {};

TEST_P(IdleClient, SleepsWithoutWaking) {
  Service service(m_dir, {"--node", "ok"});
  CIM2Service* client = startClient(service, minutePauseTimings());
  ASSERT_TRUE(waitFor([&] { return client->GetPluginState() == VE2Service::PL_CONNECTED; }, 20000));
  ASSERT_TRUE(waitFor([&] { return sink.has("login 1"); }, 20000));
  if (GetParam().signedOut) {
    ASSERT_EQ(eSuccess, client->Disconnect());
    ASSERT_TRUE(waitFor([&] { return client->GetPluginState() == VE2Service::PL_DISCONNECTED; }, 20000));
  }
  // Settled first: the last step's input is served.
  const long slept =
      testsupport::sleepsOver("VE2Service", std::chrono::milliseconds(2000), std::chrono::milliseconds(300));
  ASSERT_GE(slept, 0) << "no client thread";
  EXPECT_LE(slept, 4) << "the idle client's thread was woken that often in two seconds";
  // Still served at once when something comes.
  if (GetParam().signedOut) {
    ASSERT_EQ(eSuccess, client->Connect());
    EXPECT_TRUE(waitFor([&] { return client->GetPluginState() == VE2Service::PL_CONNECTED; }, 20000));
  } else {
    ASSERT_TRUE(client->SendOnlineMessage(myGUID, 9, "<idle/>"));
    EXPECT_TRUE(waitFor([&] { return sink.has("online 9 <idle/>"); }, 20000));
  }
}

INSTANTIATE_TEST_SUITE_P(While, IdleClient,
                         ::testing::Values(IdleCase{"SignedIn", false}, IdleCase{"SignedOut", true}),
                         [](const ::testing::TestParamInfo<IdleCase>& info) { return std::string(info.param.name); });

// The node drops the session after sign-in: back to 4, and signed in again
// within the back-off range.
TEST_F(ClientTest, NodeLostAfterSignInReconnects) {
  Service service(m_dir, {"--node", "drop-first-session", "--node", "ok", "--sn-wait", "3"});
  CIM2Service* client = startClient(service);
  ASSERT_TRUE(service.waitLines("LOGIN node1", 1, 10000));
  ASSERT_TRUE(service.waitLines("LOGIN ", 2, 10000));
  ASSERT_TRUE(waitFor([&] { return client->GetPluginState() == VE2Service::PL_CONNECTED; }, 5000));
  std::vector<int> states = uniqueStates(loggedStates());
  ASSERT_GE(states.size(), 8u);
  EXPECT_EQ(std::vector<int>({1, 2, 3, 4, 5, 8, 4}), std::vector<int>(states.begin(), states.begin() + 7));
  EXPECT_EQ(8, states.back());
  EXPECT_EQ(0, sink.misplaced());
}

TEST_F(ClientTest, UpdateTypeThreeStopsConnecting) {
  Service service(m_dir, {"--node", "ok", "--lb-update-type", "3"});
  CIM2Service* client = startClient(service);
  ASSERT_TRUE(waitFor([&] { return sink.has("version 3"); }, 10000));
  ASSERT_TRUE(waitFor([&] { return uniqueStates(loggedStates()).back() == 0; }, 5000));
  EXPECT_EQ(std::vector<int>({1, 2, 3, 4, 0}), uniqueStates(loggedStates()));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(0, service.lines("LOGIN "));
  EXPECT_EQ(VE2Service::PL_DISCONNECTED, client->GetPluginState());
}

// An empty list fails at once (7); the retry timer starts a new attempt.
TEST_F(ClientTest, EmptyNodeListRetriesOnTheTimer) {
  Service service(m_dir, {"--node", "ok", "--lb-empty"});
  VE2Service::SClientTimings timings = fastTimings();
  timings.listFreshSeconds = 3;
  CIM2Service* client = startClient(service, timings);
  ASSERT_TRUE(service.waitLines("RECV lb cmd=9", 3, 10000));
  std::vector<int> states = uniqueStates(loggedStates());
  ASSERT_GE(states.size(), 6u);
  EXPECT_EQ(std::vector<int>({1, 2, 7, 4, 1, 2}), std::vector<int>(states.begin(), states.begin() + 6));
  EXPECT_TRUE(sink.has("state 2"));
  (void)client;
}

// The retry after an empty list signs in, although the load balancer keeps
// the first connection open: that connection must not stay a route that
// takes the login or later messages.
TEST_F(ClientTest, RetryAfterAnEmptyNodeListSignsIn) {
  Service service(m_dir, {"--node", "ok", "--lb-empty-first", "1"});
  VE2Service::SClientTimings timings = fastTimings();
  timings.listFreshSeconds = 3;
  CIM2Service* client = startClient(service, timings);
  ASSERT_TRUE(waitFor([&] { return client->GetPluginState() == VE2Service::PL_CONNECTED; }, 30000));
  std::vector<int> states = uniqueStates(loggedStates());
  ASSERT_GE(states.size(), 4u);
  EXPECT_EQ(std::vector<int>({1, 2, 7, 4}), std::vector<int>(states.begin(), states.begin() + 4));
  ASSERT_TRUE(client->SendStatistics("after"));
  ASSERT_TRUE(service.waitLines("RECV node1 cmd=36", 1, 10000));
  // The stand-in notes a login after its reply: read it once a later
  // message on that connection is in.
  EXPECT_EQ(1, service.lines("LOGIN node1"));
  EXPECT_EQ(0, service.lines("RECV lb cmd=1"));
  EXPECT_EQ(0, service.lines("RECV lb cmd=36"));
  EXPECT_EQ(VE2Service::PL_CONNECTED, client->GetPluginState());
}

// A Disconnect that lands while a retry is under way, after the retry looked
// for one and before its attempt, wins: the client stays offline, and the
// retry asks the service nothing more.
TEST_F(ClientTest, ADisconnectDuringARetryWins) {
  Service service(m_dir, {"--node", "ok", "--lb-empty-first", "1"});
  VE2Service::SClientTimings timings = fastTimings();
  timings.logoutWaitMs = 120000;
  CIM2Service* client = CIM2Service::Singleton::Instance();
  // Owned by the hook too, which the client keeps until it stops.
  auto retries = std::make_shared<std::atomic<int>>(0);
  VE2Service::CIM2ServiceTestSeam::BeforeRetryAttempt(*client, [client, retries] {
    if ((*retries)++ == 0) EXPECT_EQ(eSuccess, client->Disconnect());
  });
  startClient(service, timings);
  // State 0 comes only of the Disconnect's command, handled once the retry
  // has returned: whatever the retry posted is queued by then.
  ASSERT_TRUE(waitFor([&] { return sink.has("state 0"); }, 60000)) << log();
  // Logout's command is handled after everything posted before it.
  EXPECT_EQ(eSuccess, client->Logout());
  EXPECT_EQ(VE2Service::PL_DISCONNECTED, client->GetPluginState()) << log();
  EXPECT_EQ(1, retries->load());
  EXPECT_EQ(1, service.lines("RECV lb cmd=9"));
  EXPECT_EQ(0, service.lines("LOGIN "));
}

// A Disconnect while the retry timer runs, then a Connect that signs in:
// the old timer must not throw the new session away.
TEST_F(ClientTest, RetryTimerEndsWithDisconnectAndSignIn) {
  Service service(m_dir, {"--node", "ok", "--lb-empty-first", "1", "--keepalive-interval", "1"});
  VE2Service::SClientTimings timings = fastTimings();
  timings.listFreshSeconds = 1;
  timings.retryFirstMs = timings.retryLongestMs = 3000;
  CIM2Service* client = startClient(service, timings);
  ASSERT_TRUE(waitFor([&] { return client->GetPluginState() == VE2Service::PL_FAILED_SN_CONNECT; }, 10000));
  ASSERT_EQ(eSuccess, client->Disconnect());
  ASSERT_TRUE(waitFor([&] { return client->GetPluginState() == VE2Service::PL_DISCONNECTED; }, 10000));
  // Past the list's freshness (100 ms here): the Connect asks the load
  // balancer again, which now has a node.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_EQ(eSuccess, client->Connect());
  ASSERT_TRUE(waitFor([&] { return client->GetPluginState() == VE2Service::PL_CONNECTED; }, 10000));
  // A keep-alive goes out every 100 ms: forty of them outlast the timer
  // that was running when the client disconnected.
  ASSERT_TRUE(service.waitLines("KEEPALIVE node1", 40, 30000));
  EXPECT_EQ(VE2Service::PL_CONNECTED, client->GetPluginState());
  EXPECT_EQ(std::vector<int>({1, 2, 7, 0, 1, 2, 3, 4, 5, 8}), uniqueStates(loggedStates()));
  EXPECT_EQ(1, service.lines("LOGIN "));
}

// After an empty list the client waits in 7. A Disconnect and then a
// Connect while that list would still count as fresh: the Connect starts
// afresh and asks the load balancer again, which now has a node, and signs
// in with nothing else calling the client.
TEST_F(ClientTest, ConnectAfterDisconnectAsksForTheNodeListAgain) {
  Service service(m_dir, {"--node", "ok", "--lb-empty-first", "1"});
  VE2Service::SClientTimings timings = fastTimings();
  timings.listFreshSeconds = 600;  // a minute here
  timings.retryFirstMs = timings.retryLongestMs = 600000;  // no retry of the client's own in the test
  CIM2Service* client = startClient(service, timings);
  ASSERT_TRUE(waitFor([&] { return client->GetPluginState() == VE2Service::PL_FAILED_SN_CONNECT; }, 10000));
  ASSERT_EQ(eSuccess, client->Disconnect());
  ASSERT_TRUE(waitFor([&] { return client->GetPluginState() == VE2Service::PL_DISCONNECTED; }, 10000));
  ASSERT_EQ(eSuccess, client->Connect());
  ASSERT_TRUE(waitFor([&] { return client->GetPluginState() == VE2Service::PL_CONNECTED; }, 20000));
  EXPECT_EQ(2, service.lines("RECV lb cmd=9"));
  EXPECT_EQ(std::vector<int>({1, 2, 7, 0, 1, 2, 3, 4, 5, 8}), uniqueStates(loggedStates()));
}

// A logout (of Disconnect, or of Logout and then Disconnect) goes only on a
// node's connection, never on the load balancer's: not while its list is
// awaited, nor after it came empty.
struct LogoutCase {
  const char* name;
  std::vector<std::string> options;
  VE2Service::EPluginState state;
  bool logoutFirst;
  // Connections the stand-in sees end, and the logouts node 1 receives.
  int connections;
  int nodeLogouts;
};

void PrintTo(const LogoutCase& c, std::ostream* out) { *out << c.name; }

class LogoutRoute : public ClientTest, public ::testing::WithParamInterface<LogoutCase> {};

TEST_P(LogoutRoute, NeverToTheLoadBalancer) {
  const LogoutCase& c = GetParam();
  Service service(m_dir, c.options);
  VE2Service::SClientTimings timings = fastTimings();
  timings.listFreshSeconds = 600;
  timings.replyLimitSeconds = 600;
  timings.retryFirstMs = timings.retryLongestMs = 600000;
  CIM2Service* client = startClient(service, timings);
  ASSERT_TRUE(waitFor([&] { return client->GetPluginState() == c.state; }, 10000));
  ASSERT_TRUE(service.waitLines("RECV lb cmd=9", 1, 10000));
  if (c.logoutFirst) EXPECT_EQ(eSuccess, client->Logout());
  ASSERT_EQ(eSuccess, client->Disconnect());
  ASSERT_TRUE(waitFor([&] { return client->GetPluginState() == VE2Service::PL_DISCONNECTED; }, 10000));
  // The stand-in has read all the client sent once each connection ended.
  ASSERT_TRUE(service.waitLines("STATS ", c.connections, 10000));
  EXPECT_EQ(0, service.lines("RECV lb cmd=3"));
  EXPECT_EQ(0, service.lines("UNHANDLED lb "));
  EXPECT_EQ(c.nodeLogouts, service.lines("LOGOUT node1"));
}

INSTANTIATE_TEST_SUITE_P(
    WhileSigningIn, LogoutRoute,
    ::testing::Values(
        LogoutCase{"EmptyList", {"--node", "ok", "--lb-empty"}, VE2Service::PL_FAILED_SN_CONNECT, false, 1, 0},
        LogoutCase{"EmptyListLogout", {"--node", "ok", "--lb-empty"}, VE2Service::PL_FAILED_SN_CONNECT, true, 1, 0},
        LogoutCase{"ListAwaited", {"--node", "ok", "--lb-silent"}, VE2Service::PL_LB_ACCESS, true, 1, 0},
        LogoutCase{"NodeBeforeLogin", {"--node", "silent-login"}, VE2Service::PL_CONNECTED_BEFORE_LOGIN, true, 2, 2}),
    [](const ::testing::TestParamInfo<LogoutCase>& info) { return std::string(info.param.name); });

// The node closes the session as soon as the client logs out. The client,
// wanting no connection then, still forgets the socket the dispatcher
// frees: neither a Disconnect nor its own shut-down may touch it again.
class ClientClosedAfterLogout : public ClientTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ClientClosedAfterLogout, ForgetsTheClosedConnection) {
  const bool disconnect = GetParam();
  Service service(m_dir, {"--node", "close-after-logout"});
  CIM2Service* client = startClient(service);
  ASSERT_TRUE(waitFor([&] { return client->GetPluginState() == VE2Service::PL_CONNECTED; }, 10000));
  ASSERT_EQ(eSuccess, client->Logout());
  ASSERT_TRUE(service.waitLines("STATS ", 1, 10000));
  ASSERT_TRUE(waitFor([&] { return log().find("Connection to the service lost") != std::string::npos; }, 10000));
  if (disconnect) {
    ASSERT_EQ(eSuccess, client->Disconnect());
    ASSERT_TRUE(waitFor([&] { return client->GetPluginState() == VE2Service::PL_DISCONNECTED; }, 10000));
    // The client still works.
    ASSERT_EQ(eSuccess, client->Connect());
    ASSERT_TRUE(waitFor([&] { return client->GetPluginState() == VE2Service::PL_CONNECTED; }, 10000));
    // The stand-in notes a login just after its reply.
    EXPECT_TRUE(service.waitLines("LOGIN ", 2, 10000));
    EXPECT_EQ(2, service.lines("LOGIN "));
  }
  // TearDown stops the client's thread.
}

INSTANTIATE_TEST_SUITE_P(Then, ClientClosedAfterLogout, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Disconnect" : "ShutDown");
                         });

// Sends are refused while signing in; the body limit is 16384 bytes.
TEST_F(ClientTest, SendRulesAndBodyLimit) {
  Service service(m_dir, {"--node", "silent-login", "--node", "ok"});
  // The list stays fresh past node 1's reply limit, so node 2 comes next.
  VE2Service::SClientTimings timings = fastTimings();
  timings.replyLimitSeconds = 10;
  timings.listFreshSeconds = 60;
  CIM2Service* client = startClient(service, timings);
  ASSERT_TRUE(waitFor([&] { return client->GetPluginState() == VE2Service::PL_CONNECTED_BEFORE_LOGIN; }, 10000));
  EXPECT_FALSE(client->SendOnlineMessage(myGUID, 1, "early"));
  EXPECT_FALSE(client->SendStatistics("early"));
  // Node 1 never answers: after the reply limit the client moves on.
  ASSERT_TRUE(waitFor([&] { return client->GetPluginState() == VE2Service::PL_CONNECTED; }, 10000));
  EXPECT_TRUE(client->SendStatistics(std::string(16381, 's').c_str()));  // body 16384
  EXPECT_FALSE(client->SendStatistics(std::string(16382, 's').c_str()));  // body 16385
  ASSERT_TRUE(service.waitLines("RECV node2 cmd=36", 1, 15000));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(1, service.lines("RECV node2 cmd=36"));
  EXPECT_EQ(0, service.lines("RECV node1 cmd=53") + service.lines("RECV node1 cmd=36"));
}

// The engine fails an upload whose offer the client would refuse: the
// checks it asks agree with the sends, at the last text that fits and the
// first that does not.
TEST_F(ClientTest, TheOfferChecksAgreeWithTheSends) {
  Service service(m_dir, {"--node", "ok"});
  CIM2Service* client = startClient(service, fastTimings());
  ASSERT_TRUE(waitFor([&] { return client->GetPluginState() == VE2Service::PL_CONNECTED; }, 20000));
  const auto longest = [](bool (*fits)(const std::string&)) {
    std::size_t size = 0;
    while (fits(std::string(size + 1, 'x'))) ++size;
    return size;
  };
  const std::size_t offer = longest(&CIM2Service::OfferFitsMessages);
  const std::size_t notice = longest(&CIM2Service::NotificationFitsMessage);
  ASSERT_GT(offer, 16000u);
  ASSERT_GT(notice, 16000u);
  for (const std::size_t size : {offer, offer + 1}) {
    SCOPED_TRACE("offer of " + std::to_string(size));
    const std::string text(size, 'x');
    const bool fits = size == offer;
    EXPECT_EQ(fits, CIM2Service::OfferFitsMessages(text));
    const bool online = client->SendOnlineMessage(myGUID, 1, text.c_str());
    const bool queued = client->SendOfflineMessage(myGUID, myGUID, 1, text.c_str());
    EXPECT_EQ(fits, online && queued) << online << queued;
  }
  for (const std::size_t size : {notice, notice + 1}) {
    SCOPED_TRACE("notice of " + std::to_string(size));
    const std::string xml(size, 'x');
    EXPECT_EQ(size == notice, CIM2Service::NotificationFitsMessage(xml));
    EXPECT_EQ(size == notice, client->SendNotification(1, 0, myGUID, xml.c_str()));
  }
}

// Every service message of the node reaches the sink as its event, on the
// client's thread under serviceLock; the transport manager gets its part.
TEST_F(ClientTest, ServiceMessagesBecomeEvents) {
  VE2Service::SetTransportManagerFactory(&makeFake);
  CConnectionReqMsg request;
  request.PeerCID = 1000;
  request.RequestingGUID = uid('r');
  request.RequestingCID = 4242;
  request.ConnectionContext = 31;
  CUserIDReplyMsg offline;
  offline.UserGUID = uid('u');
  offline.FileID = uid('f');
  CSysMessageMsg system;
  system.Text = "maintenance";
  CHostUnreachableMsg unreachable;
  unreachable.DestinationAddr = CMsgAddr(2, 0xfffc);
  unreachable.Command = CommandID(0x8000 | 53);
  unreachable.SeqNumber = 9;
  CConnectionReqReplyMsg reply;
  reply.ConnectionContext = 12;
  reply.ConnectionToken = 0;
  reply.Status = 0;
  CInitiateUDPHandshake2 download;
  download.PeerCID = 4242;
  download.ConnectionContext = 12;
  download.ConnectionToken = 77;
  download.Download = true;
  download.HSAddr = sti::CFullIPAddress(0x7F000001u, static_cast<unsigned short>(4321));
  CInitiateUDPHandshake upload;
  upload.PeerCID = 4242;
  upload.ConnectionContext = 13;
  upload.Download = false;
  {
    std::ofstream push(m_dir.file("push.txt"));
    push << "4 " << bodyHex(request) << "\n30 " << bodyHex(offline) << "\n38 " << bodyHex(system) << "\n46 "
         << bodyHex(unreachable) << "\n5 " << bodyHex(reply) << "\n25 " << bodyHex(download) << "\n28 "
         << bodyHex(upload) << "\n30 00\n";
  }
  Service service(m_dir, {"--node", "ok", "--push", m_dir.file("push.txt")});
  CIM2Service* client = startClient(service);
  ASSERT_TRUE(waitFor([&] { return sink.has("upload 13"); }, 10000));
  EXPECT_TRUE(sink.has("connreq 4242 31"));
  EXPECT_TRUE(sink.has("contact 7576 0 6667"));
  EXPECT_TRUE(sink.has("sys maintenance"));
  EXPECT_TRUE(sink.has("unreachable 53 9"));
  EXPECT_EQ(0, sink.misplaced());
  // The refused request is answered with status 1 on behalf of the requester.
  ASSERT_TRUE(service.waitLines("CONNREPLY node1 client=4242 status=1", 1, 15000));
  EXPECT_TRUE(FakeTransportManager::has("userid 0"));
  EXPECT_TRUE(FakeTransportManager::has("reply 12 0 0"));
  EXPECT_TRUE(FakeTransportManager::has("download 12 4242 77 4321"));
  // A null upload callback starts nothing; a malformed body fires nothing.
  EXPECT_FALSE(FakeTransportManager::has("upload"));
  EXPECT_EQ(1, sink.count("contact "));
  EXPECT_EQ(client->GetTransportManager() != nullptr, true);
}

// Logout and Disconnect from another thread while the client runs.
TEST_F(ClientTest, LogoutAndDisconnectFromAnotherThread) {
  Service service(m_dir, {"--node", "ok", "--keepalive-interval", "1"});
  CIM2Service* client = startClient(service);
  ASSERT_TRUE(waitFor([&] { return client->GetPluginState() == VE2Service::PL_CONNECTED; }, 10000));
  std::thread other([&] {
    EXPECT_EQ(eSuccess, client->Logout());
    EXPECT_EQ(eSuccess, client->Disconnect());
  });
  other.join();
  ASSERT_TRUE(service.waitLines("LOGOUT node1 type=2", 1, 10000));
  ASSERT_TRUE(service.waitLines("LOGOUT node1 type=14", 1, 10000));
  ASSERT_TRUE(waitFor([&] { return client->GetPluginState() == VE2Service::PL_DISCONNECTED; }, 10000));
  EXPECT_TRUE(service.waitLines("STATS ", 1, 10000));
  EXPECT_FALSE(client->SendStatistics("after"));
  // Reconnect: a disconnect then a connect, signed in again.
  EXPECT_EQ(eSuccess, client->Reconnect());
  ASSERT_TRUE(waitFor([&] { return client->GetPluginState() == VE2Service::PL_CONNECTED; }, 10000));
  EXPECT_TRUE(service.waitLines("LOGIN ", 2, 10000));
  EXPECT_EQ(2, service.lines("LOGIN "));
}

namespace {

struct HttpLine {
  std::string method;
  int seq = -1;
  std::string session, host, port;
};

// The tunnel stand-in's record of every request (whole lines only: the
// stand-in may be writing the last one).
std::vector<HttpLine> httpLines(const std::string& out) {
  std::vector<HttpLine> lines;
  std::istringstream text(out.substr(0, out.rfind('\n') + 1));
  std::string line;
  while (std::getline(text, line)) {
    if (line.compare(0, 5, "HTTP ") != 0) continue;
    std::istringstream words(line.substr(5));
    HttpLine parsed;
    std::string path, target, word;
    words >> parsed.method >> path >> target;
    while (words >> word) {
      std::string::size_type eq = word.find('=');
      std::string key = word.substr(0, eq), value = word.substr(eq + 1);
      if (key == "seq") parsed.seq = value == "-" ? -1 : std::atoi(value.c_str());
      if (key == "sess") parsed.session = value;
      if (key == "host") parsed.host = value;
      if (key == "port") parsed.port = value;
    }
    lines.push_back(parsed);
  }
  return lines;
}

}  // namespace

// Every node refuses direct connections: the second pass goes through the
// HTTP tunnel, and the session works through it.
TEST_F(ClientTest, SecondPassGoesThroughTheTunnel) {
  Service service(m_dir, {"--node", "refuse-direct", "--node", "refuse-direct", "--tunnel", "--keepalive-interval",
                          "2", "--poll-ms", "300"});
  const std::string tunnelPort = service.process().waitForLine("TUNNEL ", 60000);
  ASSERT_FALSE(tunnelPort.empty());
  m_htsHost = "127.0.0.1:" + tunnelPort;
  VE2Service::SClientTimings timings = fastTimings();
  timings.listFreshSeconds = 100;
  timings.replyLimitSeconds = 100;
  CIM2Service* client = startClient(service, timings);
  ASSERT_TRUE(waitFor([&] { return client->GetPluginState() == VE2Service::PL_CONNECTED; }, 60000));
  ASSERT_TRUE(service.waitLines("KEEPALIVE node1", 2, 5000));
  ASSERT_TRUE(waitFor([&] { return sink.count("users 7") >= 2; }, 5000));
  const std::string big(16000, 'x');
  ASSERT_TRUE(client->SendOnlineMessage(myGUID, 88, big.c_str()));
  ASSERT_TRUE(waitFor([&] { return sink.has("online 88 " + big) && sink.has("onlinesent 88 1"); }, 10000));

  std::vector<HttpLine> lines = httpLines(service.process().out());
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ("GET", lines[0].method);
  EXPECT_EQ(0, lines[0].seq);
  EXPECT_EQ("-", lines[0].session);
  EXPECT_EQ("127.0.0.1", lines[0].host);
  EXPECT_NE("-", lines[0].port);
  bool sawPost = false;
  std::vector<int> seqs;
  for (size_t i = 1; i < lines.size(); ++i) {
    EXPECT_NE("-", lines[i].session) << i;
    EXPECT_EQ("-", lines[i].host) << i;
    EXPECT_EQ("-", lines[i].port) << i;
    sawPost = sawPost || lines[i].method == "POST";
    seqs.push_back(lines[i].seq);
  }
  EXPECT_TRUE(sawPost);
  // One counter numbers the requests of both kinds as they are written:
  // no number twice, and each kind (one request in flight at a time, logged
  // in arrival order) counts up. A request written into a connection that
  // then fails has used its number, so gaps are allowed.
  for (const char* method : {"GET", "POST"}) {
    int previous = -1;
    for (const HttpLine& line : lines) {
      if (line.method != method) continue;
      EXPECT_GT(line.seq, previous) << method;
      previous = line.seq;
    }
  }
  seqs.push_back(0);
  std::sort(seqs.begin(), seqs.end());
  EXPECT_EQ(seqs.end(), std::adjacent_find(seqs.begin(), seqs.end()));
  EXPECT_EQ(0, sink.misplaced());
}

// A node that never answers keep-alives is given up within interval +
// grace of sign-in, although no reply ever came; the client signs in anew.
TEST_F(ClientTest, SilentKeepAlivesAreNoticedBeforeTheFirstReply) {
  Service service(m_dir, {"--node", "no-keepalive", "--keepalive-interval", "1"});
  VE2Service::SClientTimings timings = fastTimings();
  timings.keepAliveGraceSeconds = 5;
  timings.listFreshSeconds = 100;
  startClient(service, timings);
  ASSERT_TRUE(service.waitLines("LOGIN node1", 2, 10000));
  std::vector<int> states = uniqueStates(loggedStates());
  ASSERT_GE(states.size(), 8u);
  EXPECT_EQ(std::vector<int>({1, 2, 3, 4, 5, 8, 4, 5}), std::vector<int>(states.begin(), states.begin() + 8));
  EXPECT_EQ(0, sink.count("users "));
}

// The id of a system message is the first 16 bytes of its Base64 text;
// a longer text is cut, a shorter one leaves zeros.
TEST_F(ClientTest, SystemMessageIdFromBase64) {
  Service service(m_dir, {"--node", "ok"});
  CIM2Service* client = startClient(service);
  ASSERT_TRUE(waitFor([&] { return client->GetPluginState() == VE2Service::PL_CONNECTED; }, 10000));
  // "ABCDEFGHIJKLMNOPQRSTUVWXYZ" and "ABC"
  ASSERT_TRUE(client->SendSysMessage("QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo=", "long"));
  ASSERT_TRUE(client->SendSysMessage("QUJD", "short"));
  ASSERT_TRUE(service.waitLines("RECV node1 cmd=38", 2, 15000));
  const std::string out = service.process().out();
  const std::string longId = hex("ABCDEFGHIJKLMNOP") + "05006c6f6e6700";
  const std::string shortId = hex(std::string("ABC") + std::string(13, '\0')) + "060073686f727400";
  EXPECT_NE(std::string::npos, out.find("RECV node1 cmd=38 client=0 body=" + longId));
  EXPECT_NE(std::string::npos, out.find("RECV node1 cmd=38 client=0 body=" + shortId));
}

// EncodeType 2 after sign-in, against a node played by a communicator in a
// child process (no outside stand-in speaks the compressor).
TEST_F(ClientTest, CompressedSessionAfterSignIn) {
  pid_t child = -1;
  const unsigned short port = forkednode::startNode(child);
  ASSERT_NE(0, port);
  const std::string lb = "127.0.0.1:" + std::to_string(port);
  setenv("DROVANA_LB_HOST", lb.c_str(), 1);
  CIM2Service* client = CIM2Service::Singleton::Instance();
  VE2Service::SClientTimings timings = fastTimings();
  client->SetTimings(timings);
  ASSERT_TRUE(client->Init(&sink, myGUID, 0, true, lb.c_str(), m_htsHost.c_str(), "127.0.0.1:1864", true));
  ASSERT_EQ(eSuccess, client->Connect());
  ASSERT_TRUE(waitFor([&] { return client->GetPluginState() == VE2Service::PL_CONNECTED; }, 10000));
  EXPECT_EQ(2000u, client->GetMyCID());
  std::string big(16000, ' ');
  for (size_t i = 0; i < big.size(); ++i) big[i] = "compressed both ways "[i % 21];
  for (int round = 0; round < 20; ++round) {
    const std::string text = std::to_string(round) + big.substr(0, 800 * round);
    ASSERT_TRUE(client->SendOnlineMessage(myGUID, static_cast<unsigned>(round), text.c_str()));
    ASSERT_TRUE(waitFor([&] { return sink.has("online " + std::to_string(round) + " " + text); }, 5000)) << round;
  }
  EXPECT_TRUE(client->SendOnlineMessage(myGUID, 99, big.c_str()));
  EXPECT_TRUE(waitFor([&] { return sink.has("online 99 " + big); }, 5000));
  EXPECT_EQ(0, sink.misplaced());
  client->shutdown();
  client->wait(0xFFFFFFFF);
  forkednode::stopNode(child);
}

// One bit spoiled on the line in a compressing session: the decompressor
// would fall behind the node's, so the client ends the connection and
// signs in anew rather than read wrong bytes from then on.
TEST_F(ClientTest, SpoiledFrameOfACompressedSessionSignsInAnew) {
  pid_t child = -1;
  const unsigned short port = forkednode::startNode(child, true);
  ASSERT_NE(0, port);
  const std::string lb = "127.0.0.1:" + std::to_string(port);
  setenv("DROVANA_LB_HOST", lb.c_str(), 1);
  CIM2Service* client = CIM2Service::Singleton::Instance();
  client->SetTimings(fastTimings());
  ASSERT_TRUE(client->Init(&sink, myGUID, 0, true, lb.c_str(), m_htsHost.c_str(), "127.0.0.1:1864", true));
  ASSERT_EQ(eSuccess, client->Connect());
  ASSERT_TRUE(waitFor([&] { return client->GetPluginState() == VE2Service::PL_CONNECTED; }, 10000));
  ASSERT_TRUE(client->SendStatistics("its answer comes back spoiled"));
  ASSERT_TRUE(waitFor([&] { return sink.count("login 1") == 2; }, 30000));
  ASSERT_TRUE(waitFor([&] { return client->GetPluginState() == VE2Service::PL_CONNECTED; }, 10000));
  // Connected, connecting again, connected (the node's process writes to
  // the same log, so the sink tells the states here).
  std::vector<std::string> states;
  for (const std::string& e : sink.events())
    if (e.compare(0, 6, "state ") == 0 && (states.empty() || states.back() != e)) states.push_back(e);
  auto firstSignIn = std::find(states.begin(), states.end(), "state 3");
  ASSERT_TRUE(firstSignIn != states.end() && firstSignIn + 1 != states.end());
  EXPECT_EQ("state 1", *(firstSignIn + 1));
  EXPECT_EQ("state 3", states.back());
  // The new session's codecs are in step.
  ASSERT_TRUE(client->SendOnlineMessage(myGUID, 5, "after"));
  EXPECT_TRUE(waitFor([&] { return sink.has("online 5 after"); }, 10000));
  client->shutdown();
  client->wait(0xFFFFFFFF);
  forkednode::stopNode(child);
}

// With the transport manager's link installed the client's start-up starts
// a transport manager, and the manager's look-ups reach the service through
// the client.
TEST_F(ClientTest, InstalledTransportManagerStartsWithTheClient) {
  CTransportManagerLink::Install();
  Service service(m_dir, {"--node", "ok"});
  CIM2Service* client = startClient(service);
  ASSERT_TRUE(waitFor([&] { return client->GetPluginState() == VE2Service::PL_CONNECTED; }, 10000));
  CTransportManagerLink* link = CTransportManagerLink::OfClient(*client);
  ASSERT_NE(nullptr, link);
  EXPECT_TRUE(link->Started());
  EXPECT_EQ(eSuccess, client->SetUploadPriority(uid('f'), CTransportManager::ePriority2));
  link->UserIDRequest(myGUID, uid('f'));
  ASSERT_TRUE(service.waitLines("RECV node1 cmd=29", 1, 15000));
  // The reply is handed on; the sink hears the contact online.
  ASSERT_TRUE(waitFor([&] { return sink.has("contact 4142 1 6667"); }, 15000));
}

// An unknown proxy type makes every attempt fail: the load balancer counts
// as unreachable. A second Init changes nothing.
TEST_F(ClientTest, UnknownProxyTypeFailsEveryConnection) {
  Service service(m_dir, {"--node", "ok"});
  CIM2Service* client = CIM2Service::Singleton::Instance();
  client->EnableProxy(static_cast<VE2Service::EProxyType>(4), sti::CFullHostAddress("127.0.0.1", 1));
  CIM2Service* started = startClient(service);
  ASSERT_EQ(client, started);
  ASSERT_TRUE(waitFor([&] { return client->GetPluginState() == VE2Service::PL_FAILED_LB_CONNECT; }, 5000));
  EXPECT_EQ(VE2Service::eFailed, client->GetConnectionState());
  EXPECT_TRUE(client->Init(nullptr, uid('Z'), 0, true, "", "", "", false));
  EXPECT_EQ(0, service.lines("RECV lb"));
  client->DisableProxy();
  // The retry timer (600 ms here) tries again, now directly.
  ASSERT_TRUE(waitFor([&] { return client->GetPluginState() == VE2Service::PL_CONNECTED; }, 10000));
  // The login event follows the state change on the client's thread.
  EXPECT_TRUE(waitFor([&] { return sink.has("login 1"); }, 15000));
}

// Proxy settings made on another thread while the client retries on its own
// reach its next attempt whole: the load balancer is asked through the
// SOCKS 5 proxy with the credentials given.
TEST_F(ClientTest, ProxySetWhileRetryingIsTakenByTheNextAttempt) {
  Service service(m_dir, {"--node", "ok"});
  testsupport::ChildProcess socks(
      {DROVANA_PYTHON, std::string(DROVANA_SOURCE_DIR) + "/tests/standins/socks_standin.py", "socks5-userpass"},
      m_dir.file("socks.out"), m_dir.file("socks.err"));
  const int socksPort = std::atoi(socks.waitForLine("PORT ", 60000).c_str());
  ASSERT_NE(0, socksPort);
  CIM2Service* client = CIM2Service::Singleton::Instance();
  // An unknown type fails every attempt: the client retries on its timer.
  client->EnableProxy(static_cast<VE2Service::EProxyType>(4), sti::CFullHostAddress("127.0.0.1", 1));
  startClient(service);
  ASSERT_TRUE(waitFor([&] { return client->GetPluginState() == VE2Service::PL_FAILED_LB_CONNECT; }, 10000));
  client->SetProxyAuth("alice", "secret");
  client->EnableProxy(VE2Service::eProxySocks5,
                      sti::CFullHostAddress("127.0.0.1", static_cast<unsigned short>(socksPort)));
  const std::string connect = socks.waitForLine("RECV connect ", 30000);
  ASSERT_FALSE(connect.empty()) << socks.err();
  EXPECT_EQ("0105" + hex("alice") + "06" + hex("secret"), socks.waitForLine("RECV auth ", 15000));
  char port[5];
  std::snprintf(port, sizeof port, "%04x", service.lbPort());
  EXPECT_EQ(port, connect.substr(connect.size() - 4));
}

// The service stops after the sign-in, while the sink asks for a connection
// after every failure as the transfer engine once did: the attempts keep to
// the back-off (100 ms doubling up to 400 ms here) and the asked-for ones
// to one per 200 ms, the waiting client uses next
// to no processor time and prints nothing for its attempts,
// and the service, back on its address, is signed in to again.
// The bounds leave a loaded machine room; an attempt at once after every
// failure makes thousands in the window.
double processorSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

TEST_F(ClientTest, StoppedServiceIsRetriedAtThePaceOfTheBackOffAndSignedInAgain) {
  std::vector<std::string> options = {"--node", "ok"};
  for (const std::string& option : testsupport::restartablePortOption()) options.push_back(option);
  std::unique_ptr<Service> service(new Service(m_dir, options));
  const unsigned short lbPort = service->lbPort();
  ASSERT_NE(0, lbPort);
  VE2Service::SClientTimings timings = fastTimings();
  timings.retryFirstMs = 100;
  timings.retryLongestMs = 400;
  timings.listFreshSeconds = 5;  // the list goes stale inside the window
  timings.connectAgainMs = 200;
  sink.connectAfterFailure = true;
  CIM2Service* client = startClient(*service, timings);
  ASSERT_TRUE(waitFor([&] { return client->GetPluginState() == VE2Service::PL_CONNECTED; }, 20000));
  service.reset();
  ::testing::internal::CaptureStdout();
  const size_t before = loggedStates().size();
  const double cpuBefore = processorSeconds();
  const int windowMs = 4000;
  std::this_thread::sleep_for(std::chrono::milliseconds(windowMs));
  const double cpu = processorSeconds() - cpuBefore;
  const std::vector<int> states = loggedStates();
  const std::string printed = ::testing::internal::GetCapturedStdout();
  int attempts = 0;
  for (size_t i = before; i < states.size(); ++i)
    attempts += states[i] == VE2Service::PL_LB_ACCESS_CONNECTING || states[i] == VE2Service::PL_CONNECTED_BEFORE_LOGIN;
  // Tried again, at that pace: about 4000 / 200 + 3 attempts. Each
  // resolves the service's name again, to what was said at the first
  // sign-in: the waiting client prints no line for it, nor anything else
  // per attempt.
  EXPECT_GE(attempts, 2);
  EXPECT_LE(attempts, 60);
  EXPECT_EQ(std::string(), printed);
  EXPECT_LT(cpu, 0.25 * windowMs / 1000) << "processor seconds while waiting";
  service.reset(new Service(m_dir, {"--node", "ok", "--port", std::to_string(lbPort)}));
  ASSERT_EQ(lbPort, service->lbPort());
  EXPECT_TRUE(waitFor([&] { return client->GetPluginState() == VE2Service::PL_CONNECTED; }, 20000));
  EXPECT_TRUE(service->waitLines("LOGIN ", 1, 5000));
}

// The service is down at the start, and the next attempt waits far off
// (ten minutes here). The service comes back and the user asks to connect:
// that is tried at once, not at the retry's time.
TEST_F(ClientTest, ConnectWhileARetryWaitsTriesAtOnce) {
  VE2Service::SClientTimings timings = fastTimings();
  timings.retryFirstMs = timings.retryLongestMs = 600000;
  timings.connectAgainMs = 100;
  CIM2Service* client = startWithTheServiceDown(timings);
  ASSERT_FALSE(HasFailure());
  Service& service = serviceBack();
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(eSuccess, client->Connect());
  EXPECT_TRUE(waitFor([&] { return client->GetPluginState() == VE2Service::PL_CONNECTED; }, 20000));
  // The stand-in notes a login just after its reply.
  EXPECT_TRUE(service.waitLines("LOGIN ", 1, 10000));
  EXPECT_EQ(1, service.lines("LOGIN "));
}

// The same, asked for right after the failed attempt: sooner than the
// client tries again (fifteen seconds here, time enough for the stand-in to
// start again on a busy machine), so it is tried once that time is up, not
// dropped for the back-off's retry ten minutes later.
TEST_F(ClientTest, ConnectRightAfterAFailedAttemptIsTriedOnceThePaceAllows) {
  VE2Service::SClientTimings timings = fastTimings();
  timings.retryFirstMs = timings.retryLongestMs = 600000;
  timings.connectAgainMs = 15000;
  CIM2Service* client = startWithTheServiceDown(timings);
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(eSuccess, client->Connect());
  Service& service = serviceBack();
  ASSERT_FALSE(HasFailure());
  EXPECT_TRUE(waitFor([&] { return client->GetPluginState() == VE2Service::PL_CONNECTED; }, 45000));
  // The stand-in notes a login just after its reply.
  EXPECT_TRUE(service.waitLines("LOGIN ", 1, 10000));
  EXPECT_EQ(1, service.lines("LOGIN "));
}

// The wall clock moves an hour or a day, either way, while the client waits
// to retry; it stays moved, or is put right half a second later. The
// service comes back: it is signed in to within the back-off's longest wait
// (three seconds here), with the idle pause of a minute in between.
struct RetryClockStep {
  long long micros;
  bool putRight;
};

class RetryAfterAClockStep : public ClientTest, public ::testing::WithParamInterface<RetryClockStep> {};

TEST_P(RetryAfterAClockStep, SignsInWithinTheLongestWait) {
  testsupport::ShiftedWallClock clock;
  VE2Service::SClientTimings timings = minutePauseTimings();
  timings.retryFirstMs = timings.retryLongestMs = 3000;
  CIM2Service* client = startWithTheServiceDown(timings);
  ASSERT_FALSE(HasFailure());
  clock.moveBy(GetParam().micros);
  if (GetParam().putRight) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    clock.putRight();
  }
  Service& service = serviceBack();
  ASSERT_FALSE(HasFailure());
  const auto back = std::chrono::steady_clock::now();
  // The longest wait, and time for the sign-in's steps on a loaded machine.
  EXPECT_TRUE(waitFor([&] { return client->GetPluginState() == VE2Service::PL_CONNECTED; }, 3000 + 7000))
      << "state " << client->GetPluginState() << " after "
      << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - back).count()
      << " ms";
  EXPECT_TRUE(service.waitLines("LOGIN ", 1, 10000));
}

INSTANTIATE_TEST_SUITE_P(
    Wall, RetryAfterAClockStep,
    ::testing::Values(RetryClockStep{-testsupport::kHourMicros, false},
                      RetryClockStep{-testsupport::kHourMicros, true},
                      RetryClockStep{-testsupport::kDayMicros, false},
                      RetryClockStep{-testsupport::kDayMicros, true},
                      RetryClockStep{testsupport::kHourMicros, false},
                      RetryClockStep{testsupport::kDayMicros, true}),
    [](const ::testing::TestParamInfo<RetryClockStep>& info) {
      const long long hours = info.param.micros / testsupport::kHourMicros;
      return std::string(hours < 0 ? "Back" : "Ahead") + std::to_string(hours < 0 ? -hours : hours) + "h" +
             (info.param.putRight ? "PutRight" : "Kept");
    });
