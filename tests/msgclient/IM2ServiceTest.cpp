// The message-service client end to end against the service stand-in.

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "ClientTestSupport.h"
#include "VE2Service/ServiceMessages.h"

using namespace clienttest;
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

// Node 1 refuses, node 2 accepts: the Part's states in order, keep-alives
// every interval, an enciphered session that carries messages both ways.
TEST_F(ClientTest, SignInThroughTheSecondNodeAndKeepAlive) {
  Service service(m_dir, {"--node", "refuse", "--node", "ok", "--keepalive-interval", "2"});
  ASSERT_NE(0, service.lbPort());
  CIM2Service* client = startClient(service);
  ASSERT_TRUE(waitFor([&] { return client->GetPluginState() == VE2Service::PL_CONNECTED; }, 10000));
  EXPECT_EQ(std::vector<int>({1, 2, 3, 4, 5, 8}), uniqueStates(loggedStates()));
  EXPECT_EQ(1000u, client->GetMyCID());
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
  ASSERT_TRUE(waitFor([&] { return sink.count("users 7") >= 3; }, 3000));
  // A message to myself comes back through the node: both events arrive.
  ASSERT_TRUE(client->SendOnlineMessage(myGUID, 77, "<hello/>"));
  ASSERT_TRUE(waitFor([&] { return sink.has("online 77 <hello/>") && sink.has("onlinesent 77 1"); }, 3000));
  ASSERT_TRUE(client->SendUserMessage("note", myGUID, myGUID));
  ASSERT_TRUE(client->SendFileInfo(myGUID, "link-text", myGUID));
  ASSERT_TRUE(client->SendContactRequestMessage(myGUID, myGUID));
  ASSERT_TRUE(client->SendMail(5, "<mail/>"));
  ASSERT_TRUE(client->SendNotification(6, 2, myGUID, "<mail/>"));
  ASSERT_TRUE(client->UserIDRequest(myGUID, uid('f')));
  ASSERT_TRUE(waitFor([&] {
    return sink.has("usermsg note") && sink.has("link link-text") && sink.has("contactreq 4142") &&
           sink.has("mail 5 1") && sink.has("mail 6 1") && sink.has("contact 4142 1 6667");
  }, 3000));
  EXPECT_EQ(0, sink.misplaced());
  // The user id never reaches the log in clear.
  EXPECT_EQ(std::string::npos, log().find(hexOf(myGUID)));
  EXPECT_EQ(std::string::npos, log().find("ABCDEFGHIJKLMNOP"));
}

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
  ASSERT_TRUE(service.waitLines("RECV node2 cmd=36", 1, 3000));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(1, service.lines("RECV node2 cmd=36"));
  EXPECT_EQ(0, service.lines("RECV node1 cmd=53") + service.lines("RECV node1 cmd=36"));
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
  ASSERT_TRUE(service.waitLines("CONNREPLY node1 client=4242 status=1", 1, 3000));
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
  ASSERT_TRUE(service.waitLines("LOGOUT node1 type=2", 1, 3000));
  ASSERT_TRUE(service.waitLines("LOGOUT node1 type=14", 1, 3000));
  ASSERT_TRUE(waitFor([&] { return client->GetPluginState() == VE2Service::PL_DISCONNECTED; }, 3000));
  EXPECT_TRUE(service.waitLines("STATS ", 1, 3000));
  EXPECT_FALSE(client->SendStatistics("after"));
  // Reconnect: a disconnect then a connect, signed in again.
  EXPECT_EQ(eSuccess, client->Reconnect());
  ASSERT_TRUE(waitFor([&] { return client->GetPluginState() == VE2Service::PL_CONNECTED; }, 10000));
  EXPECT_EQ(2, service.lines("LOGIN "));
}
