// A client connection against the Python service-node stand-in, which
// checks every coded frame on its own.

#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "MsgTestSupport.h"

using msgtest::ServiceClient;
using msgtest::ServiceNode;

namespace {

// Runs client sessions over TCP against a service node in a child process and compares what both
// ends saw. Each case registers the commands it wants recorded and sets onLogin before it calls
// login(), because the login reply installs the codecs and then fires that callback. Later
// messages are sent from callbacks while pumpUntil drives the dispatcher. Two cases finish by
// closing the session and checking the frame totals the node reports.
const unsigned short kEchoCommand = 500;

// Each case runs with a key mix of its own, which the stand-in inherits.
class ServiceNodeTest : public ::testing::Test {
 protected:
  // Set before the test body runs, since a child process gets the environment as it stands when it
  // is started.
  void SetUp() override { setenv("DROVANA_SERVICE_KEY_MIX", msgtest::randomKeyMix().c_str(), 1); }
  testsupport::TempDir m_dir;
};

}  // namespace

// Clear login, EncodeType 1, then 1000 enciphered keep-alive round trips;
// the stand-in decodes every frame independently and counts failures.
TEST_F(ServiceNodeTest, ThousandEncipheredKeepAlives) {
  ServiceNode node(m_dir, {"--encode-type", "1"});
  ASSERT_NE(0, node.port());
  ServiceClient session(node.port());
  // A failed connect sets socketGone and leaves socket and handler null, so the case must stop
  // before login() uses the connection.
  ASSERT_FALSE(session.socketGone);
  int replies = 0;
  unsigned int onlineUsers = 0;
  // The init capture copies the callback that ServiceClient installed before this assignment
  // replaces it. Without the call to that copy, the login reply would install no codecs and
  // onLogin would not run.
  session.client.recorder.onMessage = [&, login = session.client.recorder.onMessage](
                                          CMsgSockHandler* from, const CMessageHeader& header, CMessageStream& body) {
    login(from, header, body);
    if (header.Command.Get() != CKeepAliveReplyMsg::kCommand) return;
    CKeepAliveReplyMsg reply;
    reply.Read(body);
    onlineUsers = reply.OnlineUsers;
    if (++replies < 1000) session.send(CKeepAliveMsg(), CMsgAddr(eServerTypeRequests, 0xfffc));
  };
  session.client.record(CKeepAliveReplyMsg::kCommand);
  session.onLogin = [&] { session.send(CKeepAliveMsg(), CMsgAddr(eServerTypeRequests, 0xfffc)); };
  ASSERT_EQ(eSuccess, session.login());
  ASSERT_TRUE(nettest::pumpUntil([&] { return replies == 1000 || session.socketGone; }, 20000, 5));
  EXPECT_EQ(1, session.loginReply.EncodeType);
  EXPECT_EQ(40, session.loginReply.RandomBuffer.getSize());
  // This 1000 is the address taken from the reply's CID, not the number of round trips.
  EXPECT_EQ(1000u, static_cast<unsigned int>(session.client.communicator.GetMyAddr()));
  EXPECT_EQ(7u, onlineUsers);
  EXPECT_EQ(1001u, session.client.communicator.GetSeqCounter());
  session.close();
  // One login and 1000 keep-alives: the first is sent by onLogin, the other 999 by replies 1 to
  // 999. The sequence counter above reads 1001 for the same reason.
  EXPECT_EQ("ok=1001 bad=0", node.process().waitForLine("STATS ", 60000));
}

// A reply whose checksum the stand-in spoiled is dropped; the ones after it
// still decode. Nothing secret reaches the log at DEBUG level.
TEST_F(ServiceNodeTest, SpoiledReplyIsDroppedAndSecretsStayOutOfTheLog) {
  char previous[4096];
  ASSERT_NE(nullptr, getcwd(previous, sizeof(previous)));
  ASSERT_EQ(0, chdir(m_dir.path().c_str()));
  { std::ofstream(m_dir.file("logger.cfg")) << "LogLevel=DEBUG\nLogType=FILE\n"; }
  // The login reply is the first reply, "echo 0" the second and "echo 1" the third, so "echo 1" is
  // the one missing from the expected list below.
  ServiceNode node(m_dir, {"--encode-type", "1", "--corrupt-reply", "3"});
  ServiceClient session(node.port());
  ASSERT_FALSE(session.socketGone);
  session.client.record(kEchoCommand);
  session.onLogin = [&] {
    for (int i = 0; i < 5; ++i) {
      CMessageStream stream;
      session.client.communicator.CreateNewMessageStream(stream);
      std::string body = "echo " + std::to_string(i);
      stream.write(body.data(), static_cast<long>(body.size()));
      session.client.communicator.SendMessage(CMsgAddr(2, 0xfffc), CMsgAddr(), kEchoCommand, stream.getBuffer(),
                                              ePriorityNormal);
      session.client.communicator.ReleaseMessageStream(stream);
    }
  };
  ASSERT_EQ(eSuccess, session.login());
  // The recorder also holds the login reply, so the echoes have to be picked out by command.
  auto echoes = [&] {
    std::vector<std::string> bodies;
    for (const auto& seen : session.client.recorder.messages)
      if (seen.header.Command.Get() == kEchoCommand) bodies.push_back(seen.body);
    return bodies;
  };
  ASSERT_TRUE(nettest::pumpUntil([&] { return echoes().size() == 4; }, 2000, 5));
  EXPECT_EQ(std::vector<std::string>({"echo 0", "echo 2", "echo 3", "echo 4"}), echoes());
  EXPECT_FALSE(session.socketGone);

  SSessionSecrets secrets;
  // Derived from the same reply bytes that CreateSessionCodecs was given, so that the log can be
  // searched for the session's keys.
  ASSERT_EQ(eSuccess, DeriveSessionSecrets(session.loginReply.RandomBuffer.getBuffer(),
                                           session.loginReply.RandomBuffer.getSize(), secrets));
  session.close();
  const std::string log = testsupport::readFile(m_dir.file("drovana.log"));
  ASSERT_EQ(0, chdir(previous));
  // Without this check a log that holds no debug lines would pass the searches below and prove
  // nothing.
  EXPECT_NE(std::string::npos, log.find("DEBUG")) << "the log is not at DEBUG level";
  const msgtest::Bytes random(session.loginReply.RandomBuffer.getBuffer(),
                              session.loginReply.RandomBuffer.getBuffer() + 40);
  // Eight bytes of each value are enough: a longer unbroken dump of the same bytes contains them
  // too. Each is looked for as lower-case hex, upper-case hex and raw bytes.
  const std::vector<msgtest::Bytes> secretsSeen = {
      msgtest::Bytes(random.begin(), random.begin() + 8), msgtest::Bytes(random.begin() + 16, random.begin() + 24),
      msgtest::Bytes(secrets.decoderKey, secrets.decoderKey + 8), msgtest::Bytes(secrets.encoderKey, secrets.encoderKey + 8)};
  for (const msgtest::Bytes& secret : secretsSeen) {
    std::string hex = msgtest::hex(secret);
    std::string upper = hex;
    for (char& c : upper) c = static_cast<char>(toupper(c));
    EXPECT_EQ(std::string::npos, log.find(hex));
    EXPECT_EQ(std::string::npos, log.find(upper));
    EXPECT_EQ(std::string::npos, log.find(std::string(secret.begin(), secret.end())));
  }
}

TEST_F(ServiceNodeTest, PlainSessionWithEncodeTypeZero) {
  ServiceNode node(m_dir, {"--encode-type", "0"});
  ServiceClient session(node.port());
  ASSERT_FALSE(session.socketGone);
  session.client.record(kEchoCommand);
  session.onLogin = [&] { session.send(CKeepAliveMsg(), CMsgAddr(eServerTypeRequests, 0xfffc)); };
  session.client.record(CKeepAliveReplyMsg::kCommand);
  ASSERT_EQ(eSuccess, session.login());
  // The two messages are the login reply and the single keep-alive reply.
  ASSERT_TRUE(nettest::pumpUntil([&] { return session.client.recorder.messages.size() == 2; }, 2000, 5));
  EXPECT_EQ(0, session.loginReply.EncodeType);
  SCompressionStats stats;
  session.handler->getCompressionStats(stats);
  EXPECT_EQ(0u, stats.SentUncompressed + stats.ReceivedUncompressed);
  session.close();
  EXPECT_EQ("ok=2 bad=0", node.process().waitForLine("STATS ", 60000));
}
